#include "gateways/fastcgi/fcgi_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "control/periodic.h"
#include "gateways/cgi/cgi_log.h"
#include "gateways/fastcgi/fcgi_trace.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/path.h"
#include "runtime/process.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using stdio_ref = vorna::ref<vorna_process_stdio>;

// A period of 1000 ms would run the upkeep every other tick of the
// periodic-task thread; it is to run every second.
constexpr uint32_t upkeep_period_ms = 0;
constexpr uint32_t upkeep_grace_ms = 5000;
// The stop kills at once (below one second), looks again a second later.
constexpr uint32_t shutdown_grace_ms = 900;
constexpr uint32_t shutdown_pause_ms = 1000;
constexpr uint16_t first_port = 1024;
constexpr uint16_t last_port = 5000;
constexpr int listen_backlog = 1024;
constexpr uint32_t least_idle_limit_s = 5;
constexpr uint32_t least_local_io_timeout_ms = 1000;
constexpr uint32_t least_remote_io_timeout_ms = 20000;
constexpr uint32_t remote_io_timeout_share = 20;
constexpr uint32_t longest_expiry_s = 30;
constexpr uint32_t pressure_limit = 10;
// Number given to the sockets of an application started for a script path
// without an interpreter, which names no socket path.
constexpr uint32_t unnamed_socket_base = 0xFFFFFFFFu;

std::atomic<uint32_t> accepting{0};
std::atomic<uint32_t> next_suid{0};
std::atomic<uint32_t> next_puid{0};
std::atomic<uint32_t> next_socket{0};

// ---- the private socket folder ----

// One folder per server process holds every local application's Unix-domain
// socket. Its name is random and it is made with mode 0700 before the first
// bind, by the account that binds: no other local user can connect to an
// application, or put a file or a link where a socket is to be bound.
struct socket_folder {
  std::mutex lock;
  std::string path;
  bool ready = false;
  bool made_here = false;
};

socket_folder& folder() {
  static socket_folder instance;
  return instance;
}

std::string random_hex() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
    std::random_device device;
    value = (uint64_t(device()) << 32) ^ device();
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string folder_path() {
  socket_folder& f = folder();
  std::lock_guard hold(f.lock);
  if (f.path.empty()) f.path = std::string(vorna_file_temporary_directory()) + "/vnws-fcgi-" + random_hex();
  return f.path;
}

// A folder that already stands there is used only when it is a real folder
// of this account that nobody else may enter.
bool folder_is_private(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 077) == 0;
}

bool make_folder() {
  std::string path = folder_path();
  socket_folder& f = folder();
  std::lock_guard hold(f.lock);
  if (f.ready) return true;
  if (mkdir(path.c_str(), 0700) == 0) {
    f.made_here = true;
  } else if (errno != EEXIST || !folder_is_private(path)) {
    vorna_error_set(errno == EEXIST ? EACCES : errno);
    return false;
  }
  f.ready = true;
  return true;
}

bool in_private_folder(const std::string& socket_path) {
  std::string folder = folder_path() + "/";
  return socket_path.compare(0, folder.size(), folder) == 0;
}

void remove_folder() {
  socket_folder& f = folder();
  std::lock_guard hold(f.lock);
  if (f.made_here) rmdir(f.path.c_str());
  f.made_here = false;
  f.ready = false;
}

// ---- records ----

std::vector<vorna_fcgi_application*>& applications(vorna_fcgi_pool* pool) { return *pool->applications; }

std::string_view string_at(vorna_array* array, uint32_t index) {
  auto* string = static_cast<vorna_string*>(vorna_array_get(array, index));
  return string ? vorna_string_view(string) : std::string_view();
}

bool is_remote(const vorna_fcgi_application* application) { return !application->arguments; }

bool same_arguments(vorna_array* a, vorna_array* b) {
  uint32_t count = vorna_array_count(a);
  if (!a || !b || count == 0 || count != vorna_array_count(b)) return false;
  // Requests of one thread bring the vector their application was made with.
  if (a == b) return true;
  if (!vorna_ascii_iequals(string_at(a, 0), string_at(b, 0))) return false;
  for (uint32_t i = 1; i < count; ++i)
    if (string_at(a, i) != string_at(b, i)) return false;
  return true;
}

// Every request asks whether its process still runs: the child's own
// descriptor answers that without the lock that every look at any child
// takes (one call, as the collecting look costs), which under load had
// the pool's threads queue behind each other. Only an ended child is
// collected under that lock.
bool child_may_have_ended(const vorna_fcgi_process* process) {
  if (process->exit_watch < 0) return true;
  pollfd entry{process->exit_watch, POLLIN, 0};
  return poll(&entry, 1, 0) != 0;
}

bool has_ended(vorna_fcgi_process* process) {
  return !process->child || (child_may_have_ended(process) && vorna_process_poll_exit(process->child));
}

// What the pool knows of whether the process can take one more request:
// whether its child still runs is asked by the caller, outside the lock.
// Only the pool stops its children, and it marks them when it does, so a
// child being terminated is told by the record too.
bool is_usable(const vorna_fcgi_process* process) {
  return process->occupied && !process->starting && !process->stop_requested && !process->found_ended &&
         process->remaining > 0 && process->in_flight < process->max_requests;
}

// A connection slot of a remote application with room.
bool is_free_slot(const vorna_fcgi_process* process) {
  return process->occupied && process->remaining > 0 && process->in_flight < process->max_requests;
}

template <class Test>
vorna_fcgi_process* first_process(vorna_fcgi_application* application, Test test) {
  for (vorna_fcgi_process* process : application->processes)
    if (test(process)) return process;
  return nullptr;
}

template <class Test>
bool has_busy(vorna_fcgi_application* application, Test test) {
  return std::any_of(application->processes.begin(), application->processes.end(),
                     [&](vorna_fcgi_process* process) { return !test(process); });
}

void add_user(vorna_fcgi_application* application, vorna_vhost* host) {
  if (std::find(application->users.begin(), application->users.end(), host) == application->users.end())
    application->users.push_back(host);
  // Written only when it changes: every request of every thread passes
  // here, and a store would take the application's line from the others.
  if (application->expiry) application->expiry = 0;
}

void free_process(vorna_fcgi_process* process) {
  if (process->exit_watch >= 0) close(process->exit_watch);
  vorna_drop(process->child);
  delete process;
}

// Closing the listening socket removes a Unix-domain socket's file.
void close_application(vorna_fcgi_application* application) {
  vorna_fcgi_trace(application, VORNA_FCGI_TRACE_DETAIL, "server_close()");
  for (vorna_fcgi_process* process : application->processes) free_process(process);
  vorna_drop(application->listener);
  vorna_drop(application->arguments);
  vorna_drop(application->environment);
  vorna_drop(application->trace_file);
  delete application;
}

vorna_fcgi_application* new_application(vorna_server* owner, const vorna_fcgi_settings* settings) {
  auto* application = new vorna_fcgi_application{};
  application->owner = owner;
  application->suid = next_suid.fetch_add(1);
  application->idle_limit = std::max(settings->timeout_ms / 1000, least_idle_limit_s);
  application->trace_file = settings->error_file;
  if (application->trace_file) vorna_object_retain(application->trace_file);
  application->debug_level = settings->debug_level;
  application->alias = (settings->type & VORNA_FCGI_TYPE_ALIASES) ? 1 : 0;
  application->capacity = 1;
  return application;
}

// ---- local applications ----

bool bind_unix(vorna_fcgi_application* application, const vorna_fcgi_settings* settings) {
  string_ref base = string_ref::adopt(vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, settings->socket_path));
  if (!base || (!settings->socket_path && !vorna_fcgi_socket_path(base.get(), unnamed_socket_base))) return false;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", next_socket.fetch_add(1));
  application->socket_path = std::string(vorna_string_view(base.get())) + suffix;
  const char* path = application->socket_path.c_str();
  return (!in_private_folder(application->socket_path) || make_folder()) &&
         vorna_socket_bind_unix(application->listener, path) &&
         vorna_socket_listen(application->listener, listen_backlog) &&
         vorna_nvlist_set(application->environment, "_FCGI_X_PIPE_", path);
}

// The first port of the range that binds and listens.
bool bind_port(vorna_fcgi_application* application) {
  vorna_ipaddr_value_set_ipv4(&application->address, 127, 0, 0, 1);
  for (uint32_t port = first_port; port <= last_port; ++port) {
    if (vorna_socket_bind(application->listener, &application->address, uint16_t(port)) &&
        vorna_socket_listen(application->listener, listen_backlog)) {
      application->port = uint16_t(port);
      return true;
    }
  }
  return false;
}

bool server_bind(vorna_fcgi_application* application, const vorna_fcgi_settings* settings) {
  application->listener = vorna_socket_create(nullptr, VORNA_OBJECT_UNTRACKED);
  if (!application->listener) return false;
  if (settings->local_sockets) {
    if (!bind_unix(application, settings)) return false;
    vorna_fcgi_trace(application, VORNA_FCGI_TRACE_DETAIL, "server_bind() = {pipe=\"%s\"}",
                     application->socket_path.c_str());
    return true;
  }
  if (!bind_port(application)) return false;
  vorna_fcgi_trace(application, VORNA_FCGI_TRACE_DETAIL, "server_bind() = {port=%u}", unsigned(application->port));
  return true;
}

// The children's environment: the server's own with the configured
// variables over it.
vorna_nvlist* child_environment(vorna_nvlist* configured) {
  vorna_nvlist* environment = vorna_nvlist_create(nullptr, VORNA_OBJECT_UNTRACKED, 0);
  if (!environment || !vorna_runtime_copy_child_env(environment) ||
      (configured && !vorna_nvlist_set_all(environment, configured)))
    vorna_drop(environment);
  return environment;
}

vorna_fcgi_application* make_local(vorna_fcgi_pool* pool, vorna_server* owner, vorna_array* arguments,
                                   const vorna_fcgi_settings* settings, vorna_fcgi_pool_params* params) {
  std::string_view program = string_at(arguments, 0);
  size_t slash = program.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  vorna_fcgi_application* application = new_application(owner, settings);
  application->working_directory = std::string(program.substr(0, slash ? slash : 1));
  application->io_timeout = std::max(settings->io_timeout_ms, least_local_io_timeout_ms);
  if (settings->monitored_file) application->monitored_path = settings->monitored_file;
  vorna_object_retain(arguments);
  application->arguments = arguments;
  application->environment = child_environment(settings->environment);
  if (!application->environment || !server_bind(application, settings)) {
    vorna_fcgi_trace(application, VORNA_FCGI_TRACE_ERROR, "server_bind() = Failed");
    close_application(application);
    return nullptr;
  }
  application->key = settings->key;
  application->params = params;
  applications(pool).push_back(application);
  return application;
}

// The first fitting application with a usable process (*usable set) or
// with room for one.
vorna_fcgi_application* find_local(vorna_fcgi_pool* pool, vorna_server* owner, vorna_array* arguments,
                                   const vorna_fcgi_settings* settings, const vorna_fcgi_pool_params* params,
                                   vorna_fcgi_process** usable) {
  bool unix_sockets = settings->local_sockets != 0;
  *usable = nullptr;
  for (vorna_fcgi_application* application : applications(pool)) {
    if (application->owner != owner || is_remote(application)) continue;
    if (application->socket_path.empty() == unix_sockets) continue;
    if (params && params->maxprocesses > 0 && application->key != settings->key) continue;
    // Under load most applications are busy: that is told before their
    // command lines are compared.
    vorna_fcgi_process* process = first_process(application, is_usable);
    if (!process && !application->processes.empty()) continue;
    if (!same_arguments(application->arguments, arguments)) continue;
    *usable = process;
    return application;
  }
  return nullptr;
}

// Whether one more application (hence process) may be made for the key.
bool may_grow(const vorna_fcgi_pool_params* params, bool later_attempt) {
  if (!params) return true;
  if (params->maxprocesses > 0 && params->process_count >= params->maxprocesses) return false;
  bool under_pressure = params->pressure >= pressure_limit && params->conservativethreshold > 0 &&
                        params->process_count >= params->conservativethreshold;
  return !(under_pressure && !later_attempt);
}

// The child's standard input and output are the listening socket; its
// standard error is the trace file, else /dev/null, so that no socket it
// opens can become its descriptor 2.
vorna_process* spawn(vorna_fcgi_application* application, vorna_string* reason) {
  stdio_ref input = stdio_ref::adopt(vorna_process_stdio_new());
  stdio_ref output = stdio_ref::adopt(vorna_process_stdio_new());
  stdio_ref error = stdio_ref::adopt(vorna_process_stdio_new());
  if (!input || !output || !error) return nullptr;
  vorna_process_stdio_set_socket(input.get(), application->listener);
  vorna_process_stdio_set_socket(output.get(), application->listener);
  if (application->trace_file) {
    vorna_process_stdio_set_file(error.get(), application->trace_file);
  } else {
    int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device < 0 || !vorna_process_stdio_set_fd(error.get(), null_device)) {
      vorna_string_assign_text(reason, "Cannot open /dev/null");
      return nullptr;
    }
  }
  vorna_process* child =
      vorna_process_spawn(nullptr, VORNA_OBJECT_UNTRACKED, application->arguments, application->environment,
                          application->working_directory.c_str(), input.get(), output.get(), error.get(), reason);
  if (child && vorna_process_exec_error(child)) {
    char text[256];
    vorna_error_system_text(uint32_t(vorna_process_exec_error(child)), text, sizeof text);
    vorna_string_assign_text(reason, text);
    vorna_drop(child);
  }
  return child;
}

void trace_start(vorna_fcgi_process* process, vorna_string* reason, bool started) {
  uint32_t level = started ? VORNA_FCGI_TRACE_DETAIL : VORNA_FCGI_TRACE_ERROR;
  if (!vorna_fcgi_tracing(process->application, level)) return;
  string_ref command = string_ref::adopt(vorna_cgi_command_line(process->application->arguments));
  const char* outcome = reason && vorna_string_length(reason) ? vorna_string_text(reason) : started ? "OK" : "Unknown";
  vorna_fcgi_trace_process(process, level, "process_start(cmdline=\"%s\") = %s",
                           command ? vorna_string_text(command.get()) : "", outcome);
}

void remove_process(vorna_fcgi_application* application, vorna_fcgi_process* process) {
  auto& list = application->processes;
  list.erase(std::remove(list.begin(), list.end(), process), list.end());
  if (application->params && application->params->process_count) --application->params->process_count;
  free_process(process);
}

// The record joins the application (and the count) at once, marked as
// starting; the child is started with the pool lock let go.
vorna_fcgi_process* start_process(vorna_fcgi_pool* pool, vorna_fcgi_application* application, uint32_t* started) {
  const vorna_fcgi_pool_params* params = application->params;
  auto* process = new vorna_fcgi_process{};
  process->application = application;
  process->starting = 1;
  process->remaining = params && params->maxrequests ? params->maxrequests : VORNA_FCGI_UNLIMITED;
  process->maximum_age = params && params->maxage ? params->maxage : VORNA_FCGI_UNLIMITED;
  process->idle_limit = application->idle_limit;
  process->puid = next_puid.fetch_add(1);
  application->processes.push_back(process);
  if (application->params) ++application->params->process_count;

  string_ref reason = string_ref::adopt(vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, nullptr));
  vorna_fcgi_pool_unlock(pool);
  vorna_process* child = reason ? spawn(application, reason.get()) : nullptr;
  vorna_fcgi_pool_lock(pool);

  trace_start(process, reason.get(), child != nullptr);
  process->starting = 0;
  // The pools stopped meanwhile: the stop's passes did not see this child.
  if (child && !vorna_fcgi_pool_accepting()) {
    vorna_process_terminate(child, 0);
    vorna_drop(child);
  }
  if (!child) {
    remove_process(application, process);
    return nullptr;
  }
  process->child = child;
  process->exit_watch = vorna_process_exit_watch(child);
  process->started = vorna_time_elapsed_s();
  *started = 1;
  return process;
}

// ---- remote applications ----

bool same_remote(const vorna_fcgi_application* application, const vorna_fcgi_settings* settings) {
  if (!is_remote(application)) return false;
  if (settings->socket_path && *settings->socket_path)
    return vorna_ascii_iequals(application->socket_path, settings->socket_path);
  return application->socket_path.empty() && settings->address &&
         vorna_ipaddr_value_equal(&application->address, settings->address) && application->port == settings->port;
}

vorna_fcgi_application* make_remote(vorna_fcgi_pool* pool, vorna_server* owner, const vorna_fcgi_settings* settings) {
  vorna_fcgi_application* application = new_application(owner, settings);
  application->io_timeout =
      std::max(settings->timeout_ms / remote_io_timeout_share, least_remote_io_timeout_ms);
  if (settings->socket_path && *settings->socket_path) {
    application->socket_path = settings->socket_path;
    vorna_fcgi_trace(application, VORNA_FCGI_TRACE_DETAIL, "server_remote() = {pipe=\"%s\"}", settings->socket_path);
  } else {
    if (settings->address) application->address = *settings->address;
    application->port = settings->port;
    char text[64] = "";
    vorna_ipaddr_value_to_text(&application->address, text);
    vorna_fcgi_trace(application, VORNA_FCGI_TRACE_DETAIL, "server_remote() = {server=\"%s:%u\"}", text,
                     unsigned(application->port));
  }
  applications(pool).push_back(application);
  return application;
}

vorna_fcgi_process* new_slot(vorna_fcgi_application* application) {
  auto* slot = new vorna_fcgi_process{};
  slot->application = application;
  slot->values_known = 1;
  slot->idle_limit = application->idle_limit;
  slot->puid = next_puid.fetch_add(1);
  application->processes.push_back(slot);
  return slot;
}

// ---- the reaper ----

bool is_idle(const vorna_fcgi_process* process, uint32_t now) {
  return process->last_use && now >= uint64_t(process->last_use) + process->idle_limit;
}

bool is_too_old(const vorna_fcgi_process* process, uint32_t now) {
  return process->maximum_age != VORNA_FCGI_UNLIMITED && now - process->started >= process->maximum_age;
}

// One application's processes, from the last to the first; true when the
// pass is to end here (an unforced stop).
// A process that ended and serves nothing leaves its application (and the
// count); true when it did.
bool forget_if_ended(vorna_fcgi_application* application, vorna_fcgi_process* process) {
  if (process->starting || process->in_flight > 0 || !has_ended(process)) return false;
  if (!process->stop_requested) {
    vorna_fcgi_trace_process(process, VORNA_FCGI_TRACE_ERROR, "Found dead");
    if (application->params) ++application->params->pressure;
  }
  remove_process(application, process);
  return true;
}

// The processes of the key that have ended (php-cgi ends by itself after
// its quota) leave the count at once rather than at the reaper's next pass:
// a request waiting for room would otherwise wait that long, and longer at
// each of its tries.
void forget_ended(vorna_fcgi_pool* pool, const vorna_fcgi_pool_params* params) {
  for (vorna_fcgi_application* application : applications(pool)) {
    if (application->params != params) continue;
    auto& list = application->processes;
    for (size_t i = list.size(); i-- > 0;) forget_if_ended(application, list[i]);
  }
}

bool reap_processes(vorna_fcgi_application* application, uint32_t now, uint32_t grace_s, bool forced, bool expired) {
  auto& list = application->processes;
  for (size_t i = list.size(); i-- > 0;) {
    vorna_fcgi_process* process = list[i];
    if (process->starting) continue;
    bool changed = process->seen_identity && process->seen_identity != application->monitored_identity;
    process->seen_identity = application->monitored_identity;
    if (forget_if_ended(application, process)) continue;
    bool stays = !forced && !changed &&
                 (process->in_flight > 0 ||
                  (!expired && process->remaining > 0 && !is_idle(process, now) && !is_too_old(process, now)));
    if (stays) continue;
    vorna_fcgi_process_shutdown(process, grace_s);
    if (!forced && !expired) return true;
  }
  return false;
}

void destroy_pool(vorna_object* object) {
  auto* pool = static_cast<vorna_fcgi_pool*>(object);
  if (!pool->applications) return;
  for (vorna_fcgi_application* application : applications(pool)) close_application(application);
  delete std::exchange(pool->applications, nullptr);
}

}  // namespace

vorna_fcgi_pool* vorna_fcgi_pool_create(vorna_mempool* memory) {
  auto* pool = vorna_object_create_as<vorna_fcgi_pool>(memory, VORNA_OBJECT_LOCKED | VORNA_OBJECT_UNTRACKED);
  if (!pool) return nullptr;
  pool->applications = new std::vector<vorna_fcgi_application*>();
  if (!vorna_object_set_destructor(pool, destroy_pool, nullptr)) {
    delete std::exchange(pool->applications, nullptr);
    vorna_object_release(pool);
    return nullptr;
  }
  vorna_periodic_add(vorna_fcgi_pool_tick, pool, upkeep_period_ms);
  accepting.store(1);
  return pool;
}

void vorna_fcgi_pool_shutdown(vorna_fcgi_pool* pool) {
  accepting.store(0);
  if (!pool) return;
  vorna_fcgi_pool_reap(pool, shutdown_grace_ms, 1);
  vorna_thread_sleep_ms(shutdown_pause_ms);
  vorna_fcgi_pool_reap(pool, 0, 1);
  remove_folder();
}

void vorna_fcgi_pool_close_host(vorna_fcgi_pool* pool, vorna_vhost* host) {
  if (!pool || !vorna_fcgi_pool_lock(pool)) return;
  uint32_t now = vorna_time_elapsed_s();
  auto& list = applications(pool);
  for (size_t i = list.size(); i-- > 0;) {
    vorna_fcgi_application* application = list[i];
    auto& users = application->users;
    auto found = std::find(users.begin(), users.end(), host);
    if (found == users.end()) continue;
    users.erase(found);
    if (users.empty()) application->expiry = now + std::min(application->idle_limit, longest_expiry_s);
  }
  vorna_fcgi_pool_unlock(pool);
}

int vorna_fcgi_pool_accepting() { return accepting.load() ? 1 : 0; }

int vorna_fcgi_pool_lock(vorna_fcgi_pool* pool) { return vorna_object_lock(pool); }

int vorna_fcgi_pool_unlock(vorna_fcgi_pool* pool) { return vorna_object_unlock(pool); }

int vorna_fcgi_socket_path(vorna_string* out, uint32_t number) {
  if (!out) return vorna_fail(EINVAL);
  char name[64];
  std::snprintf(name, sizeof name, "/vnws-fcgi-%08x-%08x%08x", number, unsigned(getppid()),
                unsigned(uint32_t(vorna_time_elapsed_ms())));
  return vorna_string_append_text(out, (folder_path() + name).c_str());
}

vorna_fcgi_process* vorna_fcgi_get_local(vorna_fcgi_pool* pool, vorna_recarray* params, vorna_array* arguments,
                                         const vorna_fcgi_settings* settings, vorna_vhost* host, int later_attempt,
                                         int prestart, uint32_t* started) {
  *started = 0;
  if (!pool || !settings || vorna_array_count(arguments) == 0) return nullptr;
  vorna_fcgi_pool_params* record = vorna_fcgi_pool_params_find(params, settings->key);
  if (prestart && (!record || record->process_count >= record->minprocesses)) return nullptr;
  vorna_server* owner = host ? host->server : nullptr;
  vorna_fcgi_process* process = nullptr;
  if (!prestart && record && !may_grow(record, true)) forget_ended(pool, record);
  vorna_fcgi_application* application =
      prestart ? nullptr : find_local(pool, owner, arguments, settings, record, &process);
  if (!application) {
    if (!may_grow(record, later_attempt != 0)) return nullptr;
    application = make_local(pool, owner, arguments, settings, record);
    if (!application) return nullptr;
  }
  add_user(application, host);
  // Without a usable process, only an application without any (so none
  // busy) starts one.
  if (!process && application->processes.empty()) process = start_process(pool, application, started);
  return process && process->remaining > 0 ? process : nullptr;
}

vorna_fcgi_process* vorna_fcgi_get_remote(vorna_fcgi_pool* pool, const vorna_fcgi_settings* settings,
                                          vorna_trans* trans) {
  vorna_vhost* host = vorna_trans_vhost(trans);
  if (!pool || !settings || !host) return nullptr;
  vorna_server* owner = host->server;
  vorna_fcgi_application* found = nullptr;
  for (vorna_fcgi_application* application : applications(pool)) {
    if (application->owner != owner || !same_remote(application, settings)) continue;
    if (first_process(application, is_free_slot) || !has_busy(application, is_free_slot)) {
      found = application;
      break;
    }
  }
  if (!found) found = make_remote(pool, owner, settings);
  add_user(found, host);
  if (vorna_fcgi_process* slot = first_process(found, is_free_slot)) return slot;
  return has_busy(found, is_free_slot) ? nullptr : new_slot(found);
}

int vorna_fcgi_process_has_ended(vorna_fcgi_process* process) {
  return process && process->child && has_ended(process) ? 1 : 0;
}

void vorna_fcgi_process_shutdown(vorna_fcgi_process* process, uint32_t grace_seconds) {
  if (!process) return;
  process->stop_requested = 1;
  vorna_process* child = process->child;
  if (!child || vorna_process_is_terminating(child) || child->exited) return;
  if (grace_seconds)
    vorna_fcgi_trace_process(process, VORNA_FCGI_TRACE_ERROR, "process_shutdown(timeout=%u s)", grace_seconds);
  else
    vorna_fcgi_trace_process(process, VORNA_FCGI_TRACE_ERROR, "process_shutdown_now()");
  vorna_process_terminate(child, grace_seconds);
}

vorna_fcgi_pool_params* vorna_fcgi_pool_params_find(vorna_recarray* params, uint32_t key) {
  for (uint32_t i = 0; i < vorna_recarray_count(params); ++i) {
    auto* record = static_cast<vorna_fcgi_pool_params*>(vorna_recarray_get(params, i));
    if (record && record->key == key) return record;
  }
  return nullptr;
}

int vorna_fcgi_pool_tick(void* pool) {
  vorna_fcgi_pool_reap(static_cast<vorna_fcgi_pool*>(pool), upkeep_grace_ms, 0);
  return 0;
}

void vorna_fcgi_pool_reap(vorna_fcgi_pool* pool, uint32_t grace_ms, int forced) {
  if (!pool || !vorna_fcgi_pool_lock(pool)) return;
  uint32_t now = vorna_time_elapsed_s();
  auto& list = applications(pool);
  for (size_t i = list.size(); i-- > 0;) {
    vorna_fcgi_application* application = list[i];
    bool expired = application->expiry && application->expiry <= now;
    application->monitored_identity =
        application->monitored_path.empty() ? 0 : vorna_path_file_identity(application->monitored_path.c_str());
    if (application->params && application->params->pressure) --application->params->pressure;
    bool ends_pass = reap_processes(application, now, grace_ms / 1000, forced != 0, expired);
    if (application->processes.empty()) {
      list.erase(list.begin() + ptrdiff_t(i));
      close_application(application);
    }
    if (ends_pass) break;
  }
  vorna_fcgi_pool_unlock(pool);
}
