/*
 * Builds, configures and tears down the server object, and ends every output filter chain by
 * writing its bytes to the connection or the HTTP/2 stream. Setup calls fill in hosts, limits and
 * routines first; starting the server then sorts the hook lists, so that serving threads only read
 * them. Changes to the host list take the server's lock and after it every stripe of the host list
 * lock, while a walk through host_list_lock in shared mode takes a single stripe. Hosts and slot
 * registries taken out of use are parked in arrays of their own rather than released at once,
 * since connections and transactions may still point at them.
 */
#include "http/server.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "http/conn.h"
#include "http/filter.h"
#include "http/idle.h"
#include "http/listener.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/types.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/token.h"

// A change of the host list takes all 32 locks one after another, while a choice of host takes
// one: the count trades the cost of rare changes for readers that seldom meet.
constexpr uint32_t host_list_stripe_count = 32;

// The alignment also rounds the size of a stripe up to a multiple of 64 bytes, so no two locks
// share a 64-byte cache line. Without it, readers on different stripes would still pass a line
// back and forth.
struct vorna_host_list_stripes {
  struct alignas(64) stripe {
    pthread_rwlock_t lock;
  };
  stripe stripes[host_list_stripe_count];
};

namespace {

// The exchange leaves hosts_lock null, so a second call finds nothing to do. No thread may hold or
// wait for a stripe at this point.
void destroy_hosts_lock(vorna_server* server) {
  vorna_host_list_stripes* stripes = std::exchange(server->hosts_lock, nullptr);
  if (!stripes) return;
  for (auto& stripe : stripes->stripes) pthread_rwlock_destroy(&stripe.lock);
  delete stripes;
}

constexpr uint32_t default_keepalive_header_timeout = 30000;
// A number of requests, not a time: the time belongs to the constant above, whose 30000
// milliseconds are 30 seconds.
constexpr uint32_t default_keepalive = 15;
constexpr uint32_t default_timeout = 10000;
constexpr uint32_t default_accept_wait = 1000;

// The largest uint32_t value, so no 32-bit length can exceed it.
constexpr uint32_t no_limit = 0xFFFFFFFFu;
// 262143 bytes, above the 65535 that HTTP/2 itself starts a stream with.
constexpr uint32_t default_h2_window = 0x3ffff;
constexpr uint32_t default_h2_streams = 40;

// Arrays and strings the server makes for itself belong to it alone.
constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;

// Also runs for a server whose parts were only partly made, because the destructor is registered
// before make_parts; hence the null checks and the exchanges.
void destroy_server(vorna_object* object) {
  auto* server = static_cast<vorna_server*>(object);
  vorna_hook_lists_release(server->hooks, VORNA_SERVER_HOOK_COUNT);
  vorna_drop(server->request_slots);
  vorna_drop(server->retired_slots);
  vorna_drop(server->connections);
  vorna_drop(server->listener_sockets);
  vorna_drop(server->listeners);
  vorna_drop(server->removed_hosts);
  vorna_drop(server->hosts);
  vorna_drop(server->software);
  vorna_drop(server->signature);
  // The callbacks are shared by the HTTP/2 sessions, so they go only after the connections array
  // has given up its references.
  if (server->h2_callbacks && server->h2_callbacks_free) server->h2_callbacks_free(server->h2_callbacks);
  server->h2_callbacks = nullptr;
  vorna_idle_set_close(server->idle);
  vorna_idle_set_release(std::exchange(server->idle, nullptr));
  destroy_hosts_lock(server);
}

// The first nonzero answer ends the walk and is handed up to the caller. The listeners array is
// left out because it holds plain records with a release routine of their own, not objects to
// visit.
uint32_t visit_server(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* server = static_cast<vorna_server*>(object);
  vorna_object* parts[] = {server->hosts, server->removed_hosts, server->connections, server->listener_sockets,
                           server->software, server->signature, server->request_slots, server->retired_slots};
  for (vorna_object* part : parts) {
    if (uint32_t result = vorna_object_visit(part, visitor, argument)) return result;
  }
  return 0;
}

// The array releases one reference for each element it drops. Whoever pushes an object must
// therefore retain it first or hand over a reference already held.
vorna_array* object_array(vorna_mempool* pool) {
  return vorna_array_create(pool, part_flags, vorna_array_release_object, nullptr);
}

void set_defaults(vorna_server* server, uint32_t maxconn) {
  server->keepalive_header_timeout = default_keepalive_header_timeout;
  server->keepalive = default_keepalive;
  server->timeout = default_timeout;
  server->maxconn = maxconn;
  server->min_body_rate = VORNA_SERVER_DEFAULT_MIN_BODY_RATE;
  server->accept_wait = default_accept_wait;
  server->shutdown_deadline = VORNA_SERVER_NO_DEADLINE;
  server->merge_server_header = 1;
  server->max_request_headers_length = no_limit;
  server->max_request_line_length = no_limit;
  server->h2_initial_window_size = default_h2_window;
  server->h2_max_concurrent_streams = default_h2_streams;
}

bool make_parts(vorna_server* server, vorna_mempool* pool) {
  server->hosts = object_array(pool);
  server->removed_hosts = object_array(pool);
  server->retired_slots = object_array(pool);
  server->listener_sockets = object_array(pool);
  server->connections = object_array(pool);
  server->listeners = vorna_array_create(pool, part_flags, vorna_listener_release, nullptr);
  server->software = vorna_string_create(pool, part_flags, nullptr);
  // May come back null without failing the server, which is why the result below does not test it:
  // connections then wait on their own threads.
  server->idle = vorna_idle_set_create();
  // The order matters, as each step after the array checks uses what an earlier one made: setting
  // the software text needs the string, and registering the writer needs the hook lists. Priority
  // LAST puts the writer behind the other output stages, so it sees the bytes as they leave the
  // filters.
  return server->hosts && server->removed_hosts && server->retired_slots && server->listener_sockets &&
         server->connections && server->listeners && server->software &&
         vorna_hook_lists_create(pool, part_flags, server->hooks, VORNA_SERVER_HOOK_COUNT) &&
         vorna_server_set_software(server, nullptr) &&
         vorna_hook_register(server->hooks[VORNA_SERVER_HOOK_OUTPUT], nullptr, VORNA_HOOK_PRIORITY_LAST,
                             vorna_server_write) >= 0;
}

// A change of the host list must not wait behind an endless stream of
// requests choosing hosts; readers never take the list twice (see
// held_host_list) and hold one stripe only, so preferring the writer cannot
// deadlock one of them.
bool init_hosts_lock(vorna_server* server) {
  auto* stripes = new (std::nothrow) vorna_host_list_stripes;
  if (!stripes) return false;
  pthread_rwlockattr_t attributes;
  if (pthread_rwlockattr_init(&attributes) != 0) {
    delete stripes;
    return false;
  }
  // The nonrecursive kind is needed: glibc lets readers overtake a waiting writer under the plain
  // PTHREAD_RWLOCK_PREFER_WRITER_NP as well. Its price is that a thread taking the same stripe for
  // reading twice could block behind a writer waiting in between.
  bool ok = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0;
  // Counts the locks that were initialised, so that a failure destroys exactly those. If the sixth
  // one fails, made is 5 and stripes 4 down to 0 are undone.
  uint32_t made = 0;
  while (ok && made < host_list_stripe_count && pthread_rwlock_init(&stripes->stripes[made].lock, &attributes) == 0)
    ++made;
  pthread_rwlockattr_destroy(&attributes);
  if (made < host_list_stripe_count) {
    while (made > 0) pthread_rwlock_destroy(&stripes->stripes[--made].lock);
    delete stripes;
    return false;
  }
  server->hosts_lock = stripes;
  return true;
}

// The stripe of the processor the thread runs on: readers running at the
// same moment run on different processors, whatever the number of threads.
// Where the processor cannot be told, threads take the stripes in turn.
uint32_t own_host_list_stripe() {
  // On processor 40 this gives stripe 8, which processor 8 uses too; sharing costs some speed but
  // is otherwise harmless. The thread may move to another processor right afterwards, so the
  // caller has to remember the stripe it locked.
  int processor = sched_getcpu();
  if (processor >= 0) return uint32_t(processor) % host_list_stripe_count;
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t index = next.fetch_add(1, std::memory_order_relaxed) % host_list_stripe_count;
  return index;
}

// The server whose host list this thread holds, either way.
thread_local const vorna_server* held_host_list = nullptr;

template <class T>
void set_unless_zero(T& field, T value) {
  if (value) field = value;
}

// Searches from the end, so of a host added twice the later entry is found. The signed 64-bit
// result keeps -1 apart from every 32-bit index.
int64_t find_host(vorna_array* hosts, vorna_vhost* host) {
  for (uint32_t i = vorna_array_count(hosts); i-- > 0;) {
    if (vorna_array_get(hosts, i) == host) return i;
  }
  return -1;
}

// Walks the connections array, so the caller must hold the server's lock.
bool host_in_use(vorna_server* server, vorna_vhost* host) {
  for (uint32_t i = 0; i < vorna_array_count(server->connections); ++i) {
    if (vorna_conn_uses_host(static_cast<vorna_conn*>(vorna_array_get(server->connections, i)), host)) return true;
  }
  return false;
}

// The stream of an HTTP/2 transaction goes its own way out: the head first
// when the body comes before it, then the bytes as stream data.
bool write_stream(vorna_trans* trans, const char* bytes, uint32_t count) {
  vorna_conn* conn = vorna_trans_connection(trans);
  const vorna_h2_ops* ops = conn ? conn->h2_ops : nullptr;
  if (!ops) return false;
  if (!trans->head_sent) {
    // head_sent is raised only after the head was accepted, so a failed attempt does not pass for
    // a sent head.
    if (!ops->send_head(trans->h2_stream)) return false;
    trans->head_sent = 1;
  }
  if (ops->stream_write(trans->h2_stream, bytes, count) < 0) return false;
  trans->body_bytes += count;
  return true;
}

bool write_connection(vorna_trans* trans, const char* bytes, uint32_t count) {
  // Bytes are counted only once the connection took them. Until head_sent is set they count as
  // head, afterwards as body: 200 bytes written before and 5000 after give head_bytes 200 and
  // body_bytes 5000.
  if (!vorna_conn_output(vorna_trans_connection(trans), bytes, count)) return false;
  (trans->head_sent ? trans->body_bytes : trans->head_bytes) += count;
  return true;
}

}  // namespace

// VORNA_OBJECT_LOCKED is added whatever the caller passes, because most functions here lock the
// server object itself.
vorna_server* vorna_server_create(vorna_mempool* pool, uint32_t flags, uint32_t maxconn) {
  auto* server = vorna_object_create_as<vorna_server>(pool, flags | VORNA_OBJECT_LOCKED);
  if (!server) return nullptr;
  // Fields that set_defaults leaves alone, such as the signature, the pipeline and the routine
  // pointers, rely on this clearing: null there means "not set".
  vorna_clear_payload(server);
  set_defaults(server, maxconn);
  if (!init_hosts_lock(server)) {
    vorna_object_release(server);
    // Set after the release, so that nothing done while releasing can replace the error code the
    // caller sees.
    vorna_error_set(ENOLCK);
    return nullptr;
  }
  // The destructor comes first, so that a failure in make_parts releases the parts already made
  // through destroy_server.
  if (!vorna_object_set_destructor(server, destroy_server, visit_server) || !make_parts(server, pool)) {
    vorna_object_release(server);
    return nullptr;
  }
  return server;
}

namespace vorna {

// When the thread already holds this server's list, nothing is locked and locked_ stays false, so
// the inner object's end leaves the outer hold alone. Otherwise outer_ keeps the previous holder,
// which the destructor puts back: a thread holding server A's list that takes B's is marked as
// holding A again once B's is let go.
host_list_lock::host_list_lock(vorna_server* server, mode_t mode) : server_(server), outer_(held_host_list) {
  if (!server_ || outer_ == server_) return;
  auto& stripes = server_->hosts_lock->stripes;
  exclusive_ = mode == exclusive;
  if (exclusive_) {
    // Always in the same order, so that two writers cannot hold a part each.
    uint32_t taken = 0;
    while (taken < host_list_stripe_count && pthread_rwlock_wrlock(&stripes[taken].lock) == 0) ++taken;
    locked_ = taken == host_list_stripe_count;
    if (!locked_) {
      while (taken > 0) pthread_rwlock_unlock(&stripes[--taken].lock);
    }
  } else {
    // Kept in the object because the destructor must unlock this very stripe; asking for the
    // processor again could name another one.
    stripe_ = own_host_list_stripe();
    locked_ = pthread_rwlock_rdlock(&stripes[stripe_].lock) == 0;
  }
  // Only a hold that succeeded is recorded; after a failed one the destructor has nothing to
  // unlock or restore.
  if (locked_) held_host_list = server_;
}

host_list_lock::~host_list_lock() {
  if (!locked_) return;
  held_host_list = outer_;
  auto& stripes = server_->hosts_lock->stripes;
  if (!exclusive_) {
    pthread_rwlock_unlock(&stripes[stripe_].lock);
    return;
  }
  for (uint32_t i = host_list_stripe_count; i > 0; --i) pthread_rwlock_unlock(&stripes[i - 1].lock);
}

}  // namespace vorna

int vorna_server_lock(vorna_server* server) { return server ? vorna_object_lock(server) : vorna_fail(EINVAL); }
int vorna_server_unlock(vorna_server* server) { return server ? vorna_object_unlock(server) : vorna_fail(EINVAL); }

// The text becomes the product, a space and the library's own token, so "Demo" gives "Demo
// VornaLib/" followed by the version.
int vorna_server_set_software(vorna_server* server, const char* product) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  // Lowered before the text is touched, so that a failure halfway leaves a partial text marked as
  // unfit for a header.
  server->software_fits_header = 0;
  if (!vorna_string_assign_text(server->software, product ? product : "") ||
      !vorna_string_append_text(server->software, " ") ||
      !vorna_string_append_text(server->software, VORNA_SERVER_PRODUCT))
    return 0;
  server->software_fits_header = vorna_httptoken_is_valid_value(vorna_string_text(server->software)) ? 1 : 0;
  return 1;
}

vorna_string* vorna_server_software(vorna_server* server) {
  return server ? server->software : (vorna_fail(EINVAL), nullptr);
}

// The string is made on first use and then kept. A null text later empties it instead of dropping
// it, so a pointer lent earlier still names the same object.
int vorna_server_set_signature(vorna_server* server, const char* text) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  if (!server->signature) {
    server->signature = vorna_string_create(server->pool, part_flags, nullptr);
    if (!server->signature) return 0;
  }
  return vorna_string_assign_text(server->signature, text ? text : "");
}

vorna_string* vorna_server_signature(vorna_server* server) {
  return server ? server->signature : (vorna_fail(EINVAL), nullptr);
}

int vorna_server_set_limits(vorna_server* server, uint32_t keepalive, uint32_t keepalive_header_timeout,
                            uint32_t maxconn, uint32_t timeout, uint32_t max_request_line_length,
                            uint32_t max_request_headers_length, uint32_t h2_disabled, uint32_t h2_initial_window_size,
                            uint32_t h2_max_concurrent_streams) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  set_unless_zero(server->keepalive, keepalive);
  set_unless_zero(server->keepalive_header_timeout, keepalive_header_timeout);
  set_unless_zero(server->maxconn, maxconn);
  set_unless_zero(server->timeout, timeout);
  set_unless_zero(server->max_request_line_length, max_request_line_length);
  set_unless_zero(server->max_request_headers_length, max_request_headers_length);
  // Assigned even when 0, since 0 is a meaningful value here: it switches HTTP/2 back on.
  server->h2_disabled = h2_disabled;
  set_unless_zero(server->h2_initial_window_size, h2_initial_window_size);
  set_unless_zero(server->h2_max_concurrent_streams, h2_max_concurrent_streams);
  return 1;
}

// The search ends at the routine's existing entry or at the first free place. With all 8 places
// taken, declaring the third routine again gives at = 2 and replaces it, while a new routine gives
// at = 8 and is refused. There is no lock, so this belongs to the time before connections are
// served.
int vorna_server_add_stage_bypass(vorna_server* server, const vorna_stage_bypass* bypass) {
  if (!server || !bypass || !bypass->routine || !bypass->passes) return vorna_fail(EINVAL);
  uint32_t at = 0;
  while (at < server->stage_bypass_count && server->stage_bypasses[at].routine != bypass->routine) ++at;
  if (at == VORNA_SERVER_MAX_BYPASSES) return vorna_fail(ENOSPC);
  server->stage_bypasses[at] = *bypass;
  // Raised only after the entry was filled in, and only for a new routine, not a replaced one.
  if (at == server->stage_bypass_count) ++server->stage_bypass_count;
  return 1;
}

const vorna_stage_bypass* vorna_server_stage_bypass(vorna_server* server, vorna_hook_routine routine) {
  if (!server) return nullptr;
  for (uint32_t i = 0; i < server->stage_bypass_count; ++i)
    if (server->stage_bypasses[i].routine == routine) return &server->stage_bypasses[i];
  return nullptr;
}

int vorna_server_set_request_slots(vorna_server* server, vorna_slot_registry* registry) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  // Without this check, setting the same registry again would retire it and add another entry to
  // retired_slots each time.
  if (server->request_slots == registry) return 1;
  // The server's reference passes to retired_slots, so the old registry is neither retained nor
  // released here. When the push fails, the old registry stays in use and nothing has changed.
  if (server->request_slots && !vorna_array_push(server->retired_slots, server->request_slots)) return 0;
  if (registry) vorna_object_retain(registry);
  server->request_slots = registry;
  return 1;
}

vorna_slot_registry* vorna_server_request_slots(vorna_server* server) {
  return server ? server->request_slots : (vorna_fail(EINVAL), nullptr);
}

// The structure is copied, so the caller's may go away afterwards; null puts back an empty
// pipeline with no routines.
int vorna_server_set_pipeline(vorna_server* server, const vorna_pipeline* pipeline) {
  if (!server) return vorna_fail(EINVAL);
  server->pipeline = pipeline ? *pipeline : vorna_pipeline{};
  return 1;
}

int vorna_server_set_listener_tls_setup(vorna_server* server, vorna_listener_tls_setup_fn setup) {
  if (!server) return vorna_fail(EINVAL);
  server->listener_tls_setup = setup;
  return 1;
}

int vorna_server_set_host_index(vorna_server* server, vorna_host_index_fn index) {
  if (!server) return vorna_fail(EINVAL);
  server->host_index = index;
  return 1;
}

int vorna_server_set_listener_failure(vorna_server* server, vorna_listener_failure_fn told) {
  if (!server) return vorna_fail(EINVAL);
  server->listener_failed = told;
  return 1;
}

// The old set is freed with the routine that came with it, before the new pair is stored. The new
// set must therefore not be the one the server already holds.
int vorna_server_set_h2_callbacks(vorna_server* server, void* callbacks, void (*free_callbacks)(void* callbacks)) {
  if (!server) return vorna_fail(EINVAL);
  if (server->h2_callbacks && server->h2_callbacks_free) server->h2_callbacks_free(server->h2_callbacks);
  server->h2_callbacks = callbacks;
  server->h2_callbacks_free = free_callbacks;
  return 1;
}

int vorna_server_add_host(vorna_server* server, vorna_vhost* host) {
  if (!server || !host) return vorna_fail(EINVAL);
  // The locks are taken in the order server, host list, host. Other code that needs more than one
  // of them has to keep this order, or two threads could wait for each other.
  vorna::object_lock server_lock(server);
  vorna::host_list_lock list_lock(server, vorna::host_list_lock::exclusive);
  vorna::object_lock host_lock(host);
  host->server = server;
  host->flags &= ~uint32_t(VORNA_VHOST_LISTENING);
  // This reference belongs to the hosts array, which releases it when the entry goes; if the push
  // fails it is given back at once.
  vorna_object_retain(host);
  if (!vorna_array_push(server->hosts, host)) {
    vorna_object_release(host);
    return 0;
  }
  return 1;
}

int vorna_server_remove_host(vorna_server* server, vorna_vhost* host) {
  if (!server || !host) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  vorna::host_list_lock list_lock(server, vorna::host_list_lock::exclusive);
  int64_t index = find_host(server->hosts, host);
  if (index < 0) return vorna_fail(ENOENT);
  // Done while the list is held exclusively, so no request choosing a host under the shared lock
  // sees the flags change halfway.
  vorna_vhost_set_flags(host, 0);
  // The host enters removed_hosts, with a reference for that array, before it leaves hosts. One of
  // the two arrays thus holds it at every moment, and connections still using it keep a valid
  // pointer.
  vorna_object_retain(host);
  if (!vorna_array_push(server->removed_hosts, host)) {
    vorna_object_release(host);
    return 0;
  }
  return vorna_array_remove(server->hosts, uint32_t(index));
}

uint32_t vorna_server_prune_hosts(vorna_server* server) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  // Runs from the end, so that removing an entry cannot make the walk skip one: with three hosts,
  // removing index 1 can only shift index 2, which was already judged.
  for (uint32_t i = vorna_array_count(server->removed_hosts); i-- > 0;) {
    auto* host = static_cast<vorna_vhost*>(vorna_array_get(server->removed_hosts, i));
    if (!host_in_use(server, host)) vorna_array_remove(server->removed_hosts, i);
  }
  return vorna_array_count(server->removed_hosts);
}

// The list lock ends with the call, but the host lives on through the array's reference. The
// pointer stays good until the host is removed and then pruned.
vorna_vhost* vorna_server_host_at(vorna_server* server, uint32_t index) {
  if (!server) return vorna_fail(EINVAL), nullptr;
  vorna::host_list_lock lock(server, vorna::host_list_lock::shared);
  if (index >= vorna_array_count(server->hosts)) return vorna_fail(ERANGE), nullptr;
  return static_cast<vorna_vhost*>(vorna_array_get(server->hosts, index));
}

vorna_vhost* vorna_server_host_by_id(vorna_server* server, uint32_t id) {
  if (!server) return vorna_fail(EINVAL), nullptr;
  if (id == 0 || !server->host_index) return vorna_fail(ENOENT), nullptr;
  // The server's lock is enough for this walk, because hosts are added and removed with it held as
  // well.
  vorna::object_lock lock(server);
  for (uint32_t i = 0; i < vorna_array_count(server->hosts); ++i) {
    auto* host = static_cast<vorna_vhost*>(vorna_array_get(server->hosts, i));
    // Compared in 64 bits, so the -1 of a host without an index matches no id; in 32 bits it would
    // equal the id 4294967295.
    if (server->host_index(host) == int64_t(id)) return host;
  }
  return vorna_fail(ENOENT), nullptr;
}

vorna_conn* vorna_server_connection_at(vorna_server* server, uint32_t index) {
  if (!server) return vorna_fail(EINVAL), nullptr;
  if (index >= vorna_array_count(server->connections)) return vorna_fail(ERANGE), nullptr;
  return static_cast<vorna_conn*>(vorna_array_get(server->connections, index));
}

uint32_t vorna_server_connection_count(vorna_server* server) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  return vorna_array_count(server->connections);
}

vorna_hook_list* vorna_server_hook_list(vorna_server* server, uint32_t number) {
  if (!server || number >= VORNA_SERVER_HOOK_COUNT) return vorna_fail(EINVAL), nullptr;
  return server->hooks[number];
}

int vorna_server_add_hook(vorna_server* server, uint32_t number, uint32_t priority, vorna_hook_routine routine) {
  if (!server) return vorna_fail(EINVAL);
  return vorna_hook_lists_add(server->hooks, VORNA_SERVER_HOOK_COUNT, number, priority, routine);
}

// A null server answers VORNA_HOOK_FAILED, since callers read the result as a hook result and not
// as 1 or 0.
uint32_t vorna_server_run_hook(vorna_server* server, uint32_t number, vorna_trans* trans, void* extra) {
  if (!server) {
    vorna_error_set(EINVAL);
    return VORNA_HOOK_FAILED;
  }
  return vorna_hook_lists_run(server->hooks, VORNA_SERVER_HOOK_COUNT, number, trans, extra);
}

int vorna_server_sort_hooks(vorna_server* server) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  // A list that fails to sort turns the result to 0, but the remaining hosts are still sorted.
  int sorted = vorna_hook_lists_sort(server->hooks, VORNA_SERVER_HOOK_COUNT);
  for (uint32_t i = 0; i < vorna_array_count(server->hosts); ++i) {
    auto* host = static_cast<vorna_vhost*>(vorna_array_get(server->hosts, i));
    if (!vorna_hook_lists_sort(host->hooks, VORNA_HOST_HOOK_COUNT)) sorted = 0;
  }
  return sorted;
}

int vorna_server_start(vorna_server* server) {
  if (!server) return vorna_fail(EINVAL);
  // vorna_server_sort_hooks takes this lock again on the same thread, so the object's lock has to
  // allow that.
  vorna::object_lock lock(server);
  // Connection threads then only read the lists.
  vorna_server_sort_hooks(server);
  server->running = 1;
  // Clears the deadline of an earlier stop; otherwise a server started again would still carry it.
  server->shutdown_deadline = VORNA_SERVER_NO_DEADLINE;
  return 1;
}

int vorna_server_stop(vorna_server* server, int64_t grace_ms) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  server->running = 0;
  // With the elapsed clock at 120000, a grace of 5000 sets the deadline to 125000. A grace of 0
  // makes it the present moment, and a negative one sets none.
  server->shutdown_deadline = grace_ms < 0 ? VORNA_SERVER_NO_DEADLINE : vorna_time_elapsed_ms() + grace_ms;
  return 1;
}

int vorna_server_is_running(vorna_server* server) {
  if (!server) return 0;
  vorna::object_lock lock(server);
  // After a stop with three connections open this stays 1 until the last of them has left the
  // array, so a caller can poll it to learn when the server is done.
  return server->running || vorna_array_count(server->connections) ? 1 : 0;
}

// Runs as a hook of the output list, with the filter chain as its extra argument. A failed write
// answers VORNA_HOOK_FINISH instead of VORNA_HOOK_CONTINUE, which is how the failure shows to
// whoever ran the chain.
uint32_t vorna_server_write(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!trans || !chain) return VORNA_HOOK_FINISH;
  vorna_filter_buffer* input = chain->stage_input;
  bool written = true;
  // VORNA_FILTER_END_OF_BODY is a marker carried in the length field, not a count. Taken as one,
  // it would send bytes that are not there.
  if (input->data && input->length != 0 && input->length != VORNA_FILTER_END_OF_BODY) {
    written = trans->h2_stream ? write_stream(trans, input->data, input->length)
                               : write_connection(trans, input->data, input->length);
  }
  // Both buffers are emptied even when the write failed, so that the same bytes are not offered
  // again on the next run.
  vorna_filter_buffer_consume(chain->stage_output);
  vorna_filter_buffer_consume(input);
  return written ? VORNA_HOOK_CONTINUE : VORNA_HOOK_FINISH;
}
