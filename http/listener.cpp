#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/conn.h"
#include "http/idle.h"
#include "http/server.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/socket.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "runtime/tls.h"

namespace {

constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;
// The most clients one pass of the accept loop takes.
constexpr uint32_t accept_batch = 64;
constexpr std::string_view protocol_h2 = "h2";
constexpr std::string_view protocol_http1 = "http/1.1";

// ---- Listener records -------------------------------------------------

void destroy_name_entry(void* record) {
  auto* entry = static_cast<vorna_listener_name_entry*>(record);
  if (entry->name) vorna_object_release(std::exchange(entry->name, nullptr));
  if (entry->protocol) vorna_object_release(std::exchange(entry->protocol, nullptr));
}

vorna_listener* make_listener(vorna_server* server, const vorna_ipaddr_value& address, uint16_t port,
                              vorna_tlsctx* tls) {
  auto* listener = static_cast<vorna_listener*>(vorna_mempool_alloc(server->pool, sizeof(vorna_listener)));
  if (!listener) return nullptr;
  std::memset(listener, 0, sizeof *listener);
  listener->address = address;
  listener->port = port;
  listener->tls = tls;
  listener->pool = server->pool;
  listener->names = vorna_recarray_create(server->pool, part_flags, sizeof(vorna_listener_name_entry),
                                          destroy_name_entry, nullptr);
  if (!listener->names || !vorna_array_push(server->listeners, listener)) {
    vorna_listener_release(listener);
    return nullptr;
  }
  return listener;
}

vorna_listener* listener_at(vorna_server* server, uint32_t index) {
  return static_cast<vorna_listener*>(vorna_array_get(server->listeners, index));
}

void empty_listeners(vorna_server* server) {
  vorna_array_remove_range(server->listeners, 0, vorna_array_count(server->listeners));
}

vorna_vhost* host_at(vorna_server* server, uint32_t index) {
  return static_cast<vorna_vhost*>(vorna_array_get(server->hosts, index));
}

bool is_tls_host(const vorna_vhost* host) { return host->tls != nullptr; }

bool same_context(const vorna_tlsctx* a, const vorna_tlsctx* b) {
  return a == b || (a && b && a->context && a->context == b->context);
}

// ---- ALPN protocol lists ------------------------------------------------

bool lists_protocol(const vorna_listener* listener, std::string_view protocol) {
  for (uint32_t at = 0; at < listener->protocols_length; at += 1u + listener->protocols[at]) {
    std::string_view name(reinterpret_cast<const char*>(listener->protocols + at + 1), listener->protocols[at]);
    if (name == protocol) return true;
  }
  return false;
}

int append_protocol(vorna_listener* listener, std::string_view protocol) {
  if (protocol.empty() || lists_protocol(listener, protocol)) return 1;
  if (listener->protocols_length + 1 + protocol.size() > VORNA_LISTENER_PROTOCOLS_SIZE) return vorna_fail(ENOENT);
  listener->protocols[listener->protocols_length] = uint8_t(protocol.size());
  std::memcpy(listener->protocols + listener->protocols_length + 1, protocol.data(), protocol.size());
  listener->protocols_length = uint8_t(listener->protocols_length + 1 + protocol.size());
  return 1;
}

// ---- Name entries ---------------------------------------------------------

int add_name_entry(vorna_listener* listener, vorna_string* name, vorna_tlsctx* tls, std::string_view protocol) {
  vorna_listener_name_entry entry{vorna_string_create(listener->pool, part_flags, vorna_string_text(name)), tls,
                                  nullptr};
  if (!entry.name) return 0;
  if (!protocol.empty()) {
    entry.protocol = vorna_string_create(listener->pool, part_flags, nullptr);
    if (!entry.protocol || !vorna_string_append_bytes(entry.protocol, protocol.data(), protocol.size())) {
      destroy_name_entry(&entry);
      return 0;
    }
  }
  if (!vorna_recarray_append(listener->names, &entry)) {
    destroy_name_entry(&entry);
    return 0;
  }
  return 1;
}

// One pass per protocol the host offers: an entry per host name, then the
// protocol joins the listener's list.
int add_name_entries(vorna_server* server, vorna_listener* listener, vorna_vhost* host) {
  bool h2 = !host->http2_disabled && !server->h2_disabled;
  const std::string_view with_h2[] = {protocol_h2, protocol_http1};
  const std::string_view without_h2[] = {std::string_view()};
  const std::string_view* protocols = h2 ? with_h2 : without_h2;
  size_t passes = h2 ? 2 : 1;
  vorna_array* names = vorna_vhost_names(host);
  int result = 1;
  for (size_t pass = 0; pass < passes; ++pass) {
    for (uint32_t i = 0; i < vorna_array_count(names); ++i) {
      if (!add_name_entry(listener, static_cast<vorna_string*>(vorna_array_get(names, i)), host->tls,
                          protocols[pass]))
        result = 0;
    }
    if (!append_protocol(listener, protocols[pass])) result = 0;
  }
  return result;
}

// ---- Grouping hosts into records -------------------------------------------

bool shares_listener(vorna_vhost* host, const vorna_listener* listener) {
  return listener->port == host->port &&
         (vorna_ipaddr_value_is_any(&listener->address) || vorna_vhost_binds_address(host, &listener->address));
}

// The context a listener will present to clients that name no host: its
// own, or once hosts with SNI have joined, the first name entry's.
const vorna_tlsctx* default_context(const vorna_listener* listener) {
  if (listener->tls || !vorna_recarray_count(listener->names)) return listener->tls;
  return vorna_recarray_at<vorna_listener_name_entry>(listener->names, 0)->tls;
}

// A TLS host without SNI can only share a listener whose certificate is its
// own.
bool conflicts(const vorna_vhost* host, const vorna_listener* listener) {
  return is_tls_host(host) && !host->sni && !same_context(default_context(listener), host->tls);
}

int join_existing(vorna_server* server, vorna_vhost* host, bool* joined) {
  int result = 1;
  *joined = false;
  for (uint32_t i = 0; i < vorna_array_count(server->listeners); ++i) {
    vorna_listener* listener = listener_at(server, i);
    if (!shares_listener(host, listener)) continue;
    *joined = true;
    if (conflicts(host, listener)) {
      host->flags |= VORNA_VHOST_CERT_CONFLICT;
    } else if (is_tls_host(host) && !add_name_entries(server, listener, host)) {
      result = 0;
    }
  }
  return result;
}

int open_records(vorna_server* server, vorna_vhost* host) {
  // With SNI the listener's default comes from its first name entry, once
  // every host has joined.
  bool by_name = is_tls_host(host) && host->sni && vorna_array_count(vorna_vhost_names(host)) > 0;
  int result = 1;
  for (uint32_t i = 0; i < vorna_recarray_count(host->bind_addresses); ++i) {
    auto* address = vorna_recarray_at<vorna_ipaddr_value>(host->bind_addresses, i);
    vorna_listener* listener = make_listener(server, *address, host->port, by_name ? nullptr : host->tls);
    if (!listener) {
      result = 0;
      continue;
    }
    if (is_tls_host(host) && !add_name_entries(server, listener, host)) result = 0;
  }
  return result;
}

int group_hosts(vorna_server* server) {
  int result = 1;
  for (uint32_t i = 0; i < vorna_array_count(server->hosts); ++i) {
    vorna_vhost* host = host_at(server, i);
    host->flags &= ~uint32_t(VORNA_VHOST_LISTENING);
    if (!(host->flags & VORNA_VHOST_ENABLED)) continue;
    bool joined = false;
    if (!join_existing(server, host, &joined)) result = 0;
    if (!joined && !open_records(server, host)) result = 0;
  }
  return result;
}

// ---- Binding ------------------------------------------------------------------

bool serves(vorna_vhost* host, const vorna_listener* listener) {
  constexpr uint32_t not_served = VORNA_VHOST_CERT_CONFLICT | VORNA_VHOST_AWAITING_CERT;
  return !(host->flags & not_served) && shares_listener(host, listener);
}

void mark_listening(vorna_server* server, const vorna_listener* listener) {
  for (uint32_t i = 0; i < vorna_array_count(server->hosts); ++i) {
    vorna_vhost* host = host_at(server, i);
    if (serves(host, listener)) host->flags |= VORNA_VHOST_LISTENING;
  }
}

bool is_any_of_family(const vorna_ipaddr_value& address, uint16_t family) {
  return address.family == family && vorna_ipaddr_value_is_any(&address);
}

// Where the IPv6 wildcard is bound dual-stack, the IPv4 wildcard of the same
// port is already served by it and cannot be bound a second time.
bool covered_by_dual_stack(vorna_server* server, const vorna_listener* listener) {
  if (!is_any_of_family(listener->address, AF_INET) || vorna_error_get() != EADDRINUSE) return false;
  for (uint32_t i = 0; i < vorna_array_count(server->listener_sockets); ++i) {
    const vorna_listener* bound = listener_at(server, i);
    if (bound->port == listener->port && is_any_of_family(bound->address, AF_INET6)) return true;
  }
  return false;
}

vorna_socket* bind_listener(vorna_server* server, const vorna_listener* listener) {
  auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_create(nullptr, part_flags));
  if (!socket || !vorna_socket_bind(socket.get(), &listener->address, listener->port) ||
      !vorna_socket_listen(socket.get(), int(server->maxconn)) || !vorna_socket_set_blocking(socket.get(), 0))
    return nullptr;
  return socket.release();
}

// Records and sockets stand at the same index; a record that cannot be
// bound goes.
int bind_records(vorna_server* server) {
  vorna_array_remove_range(server->listener_sockets, 0, vorna_array_count(server->listener_sockets));
  int result = 1;
  for (uint32_t i = 0; i < vorna_array_count(server->listeners);) {
    vorna_listener* listener = listener_at(server, i);
    vorna_socket* socket = bind_listener(server, listener);
    if (socket && vorna_array_push(server->listener_sockets, socket)) {
      mark_listening(server, listener);
      ++i;
      continue;
    }
    uint32_t error = vorna_error_get();
    if (socket) vorna_object_release(socket);
    vorna_error_set(error);
    if (!covered_by_dual_stack(server, listener)) {
      result = 0;
      if (server->listener_failed) server->listener_failed(server, listener, error);
    }
    vorna_array_remove(server->listeners, i);
  }
  return result;
}

int set_up_tls(vorna_server* server) {
  int result = 1;
  for (uint32_t i = 0; i < vorna_array_count(server->listeners); ++i) {
    vorna_listener* listener = listener_at(server, i);
    uint32_t names = vorna_recarray_count(listener->names);
    if (!listener->tls && names)
      listener->tls = vorna_recarray_at<vorna_listener_name_entry>(listener->names, 0)->tls;
    if (!server->listener_tls_setup) continue;
    if (listener->tls && !server->listener_tls_setup(listener->tls, listener)) result = 0;
    for (uint32_t n = 0; n < names; ++n) {
      vorna_tlsctx* tls = vorna_recarray_at<vorna_listener_name_entry>(listener->names, n)->tls;
      if (tls && !server->listener_tls_setup(tls, listener)) result = 0;
    }
  }
  return result;
}

// ---- The accept loop ---------------------------------------------------------

vorna_conn* connection_at(vorna_server* server, uint32_t index) {
  return static_cast<vorna_conn*>(vorna_array_get(server->connections, index));
}

void drop_finished(vorna_server* server) {
  for (uint32_t i = vorna_array_count(server->connections); i-- > 0;) {
    if (!vorna_conn_is_running(connection_at(server, i))) vorna_array_remove(server->connections, i);
  }
}

void cut_connections(vorna_server* server) {
  for (uint32_t i = vorna_array_count(server->connections); i-- > 0;) {
    vorna_conn_abort(connection_at(server, i));
    vorna_array_remove(server->connections, i);
  }
}

// A client of the IPv4 wildcard that reached a dual-stack IPv6 socket is
// still an IPv4 client.
void unmap_ipv4(vorna_ipaddr_value& address) {
  static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.family != AF_INET6 || std::memcmp(address.address, mapped_prefix, sizeof mapped_prefix) != 0) return;
  uint8_t v4[4];
  std::memcpy(v4, address.address + 12, 4);
  vorna_ipaddr_value_set_ipv4(&address, v4[0], v4[1], v4[2], v4[3]);
}

// Responses are written head and body together, so small writes need not
// wait for the acknowledgement of the previous one.
void send_without_delay(vorna_socket* socket) {
  int on = 1;
  setsockopt(vorna_socket_record_fd(&socket->record), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Lets go of the server's lock for a scope and takes it again at its end.
class server_unlocked {
 public:
  explicit server_unlocked(vorna_server* server) : server_(server) { vorna_object_unlock(server_); }
  ~server_unlocked() { vorna_object_lock(server_); }
  server_unlocked(const server_unlocked&) = delete;
  server_unlocked& operator=(const server_unlocked&) = delete;

 private:
  vorna_server* server_;
};

// A new connection, waiting for its first bytes; null when none was waiting
// or it could not be set up.
vorna_conn* take_client(vorna_server* server, vorna_socket* listening, vorna_listener* listener) {
  auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_accept(nullptr, listening));
  if (!socket) return nullptr;
  vorna_socket_set_timeout(socket.get(), server->timeout);
  send_without_delay(socket.get());
  // TLS works on the descriptor itself: kept non-blocking, it need not be
  // switched around every read and write.
  if (listener->tls) vorna_socket_set_blocking(socket.get(), 0);
  vorna_ipaddr_value peer = socket->peer_address;
  unmap_ipv4(peer);
  // Only the accept loop counts connections.
  uint64_t id = ++server->next_connection_id;
  return vorna_conn_accept(part_flags, server, socket.get(), listener, &peer, socket->peer_port, id);
}

// ---- Room for new clients at the limit ---------------------------------------

// A request body that has fallen behind the server's minimum rate for this
// long is treated, when a new client needs a place, like a connection
// without a request in progress; a brief stall of a sound upload is not.
constexpr int64_t behind_allowance_ms = 1000;

std::string address_key(const vorna_ipaddr_value& address) {
  size_t length = address.family == AF_INET ? 4 : sizeof address.address;
  std::string key(reinterpret_cast<const char*>(address.address), length);
  key.push_back(char(address.family));
  return key;
}

bool client_waiting(vorna_socket* listening) {
  pollfd watched{vorna_socket_record_fd(&listening->record), POLLIN, 0};
  return poll(&watched, 1, 0) > 0;
}

// At the connection limit a new client takes the place of a connection
// that has no request in progress (kept alive, or its head still coming)
// or whose request body lags behind the minimum rate: first one of the
// client address that holds the most connections, so that one address
// cannot keep every other client out, and among those the one waiting
// longest. With none of them the new client waits, as it always did. The
// connections are counted per address once per pass of the accept loop,
// and only when the limit is reached.
class room_maker {
 public:
  explicit room_maker(vorna_server* server) : server_(server) {}
  room_maker(const room_maker&) = delete;
  room_maker& operator=(const room_maker&) = delete;

  // Closes one connection; false when none may go.
  bool make_room() {
    if (!counted_) count_all();
    vorna_idle_rank lagging_rank{0, std::numeric_limits<int64_t>::max()};
    vorna_conn* lagging = most_lagging_body(&lagging_rank);
    vorna_idle_rank rank;
    vorna_ipaddr_value address;
    if (vorna_idle_evict(server_->idle, weigh, this, lagging_rank, &rank, &address)) {
      forget(address);
    } else if (lagging) {
      forget(lagging->remote_address);
      vorna_conn_abort(lagging);
    } else {
      return false;
    }
    drop_stopped();
    return true;
  }

  void count_new(const vorna_conn* conn) {
    if (counted_) ++held_[address_key(conn->remote_address)];
  }

 private:
  void count_all() {
    counted_ = true;
    for (uint32_t i = 0; i < vorna_array_count(server_->connections); ++i) count_new(at(i));
  }

  void forget(const vorna_ipaddr_value& address) {
    auto found = held_.find(address_key(address));
    if (found != held_.end() && found->second) --found->second;
  }

  uint32_t held_by(const vorna_ipaddr_value& address) const {
    auto found = held_.find(address_key(address));
    return found == held_.end() ? 0 : found->second;
  }

  // Under a shard's lock of the idle set: only reads the fixed address.
  static uint32_t weigh(void* self, const vorna_conn* conn) {
    return static_cast<const room_maker*>(self)->held_by(conn->remote_address);
  }

  vorna_conn* most_lagging_body(vorna_idle_rank* rank) const {
    vorna_conn* chosen = nullptr;
    int64_t now = vorna_time_coarse_ms();
    for (uint32_t i = 0; i < vorna_array_count(server_->connections); ++i) {
      vorna_conn* conn = at(i);
      int64_t due = vorna_conn_body_due(conn);
      if (!due || now - due < behind_allowance_ms || !vorna_conn_is_running(conn)) continue;
      vorna_idle_rank candidate{held_by(conn->remote_address), due};
      if (!vorna_idle_rank_before(candidate, *rank)) continue;
      *rank = candidate;
      chosen = conn;
    }
    return chosen;
  }

  // The closed connection stops running at once: its place is free now.
  void drop_stopped() {
    for (uint32_t i = vorna_array_count(server_->connections); i-- > 0;) {
      if (!vorna_conn_is_running(at(i))) vorna_array_remove(server_->connections, i);
    }
  }

  vorna_conn* at(uint32_t index) const {
    return static_cast<vorna_conn*>(vorna_array_get(server_->connections, index));
  }

  vorna_server* server_;
  bool counted_ = false;
  std::unordered_map<std::string, uint32_t> held_;
};

bool at_limit(vorna_server* server) { return vorna_array_count(server->connections) >= server->maxconn; }

// The accepts run with the server unlocked: connection threads take the
// server's lock for every request, and a busy accept loop would otherwise
// keep them waiting. Clients that arrive together (thousands at once when
// a load begins) are taken in one pass, up to a batch, so that the listen
// queue empties as fast as they come. At the limit a place is made for a
// client only when one waits (the first time, the wait said so). Answers
// how many were taken.
uint32_t accept_ready(vorna_server* server, uint32_t index, room_maker& room) {
  if (index >= vorna_array_count(server->listener_sockets)) return 0;
  auto listening = vorna::ref<vorna_socket>::borrow(
      static_cast<vorna_socket*>(vorna_array_get(server->listener_sockets, index)));
  vorna_listener* listener = listener_at(server, index);
  uint32_t taken = 0;
  for (; taken < accept_batch; ++taken) {
    if (at_limit(server) && !((taken == 0 || client_waiting(listening.get())) && room.make_room())) break;
    vorna_conn* conn = nullptr;
    {
      server_unlocked unlocked(server);
      conn = take_client(server, listening.get(), listener);
    }
    if (!conn) break;
    if (!vorna_array_push(server->connections, conn)) {
      vorna_conn_abort(conn);
      vorna_object_release(conn);
      continue;
    }
    room.count_new(conn);
  }
  return taken;
}

// Waits up to `wait` for a client on any listener with the server unlocked,
// then takes it with the server locked again; the count taken, or -1 when
// no client came.
int64_t accept_waiting(vorna_server* server, uint32_t wait) {
  int64_t ready = -1;
  {
    server_unlocked unlocked(server);
    ready = vorna_socket_wait_readable(server->listener_sockets, wait);
  }
  if (ready < 0) return -1;
  room_maker room(server);
  return accept_ready(server, uint32_t(ready), room);
}

void sleep_unlocked(vorna_server* server, uint32_t milliseconds) {
  server_unlocked unlocked(server);
  vorna_thread_sleep_ms(milliseconds);
}

}  // namespace

void vorna_listener_release(void* element) {
  auto* listener = static_cast<vorna_listener*>(element);
  if (listener->names) vorna_object_release(std::exchange(listener->names, nullptr));
  vorna_mempool_free(listener->pool, listener);
}

int vorna_listener_bind_all(vorna_server* server) {
  if (!server) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  // Binding clears and sets the hosts' listening flags: no request chooses
  // a host in between.
  vorna::host_list_lock hosts(server, vorna::host_list_lock::exclusive);
  empty_listeners(server);
  int grouped = group_hosts(server);
  int bound = bind_records(server);
  int tls = set_up_tls(server);
  return grouped && bound && tls ? 1 : 0;
}

int vorna_listener_accept_once(vorna_server* server) {
  auto held = vorna::ref<vorna_server>::borrow(server);
  if (!held) return vorna_fail(EINVAL);
  vorna::object_lock lock(server);
  if (!lock.locked()) return 0;
  drop_finished(server);
  vorna_idle_set_check(server->idle);
  if (!server->running) {
    if (vorna_time_elapsed_ms() >= server->shutdown_deadline) {
      cut_connections(server);
      return 1;
    }
    if (vorna_array_count(server->connections) == 0) return 1;
  }
  if (!at_limit(server)) {
    accept_waiting(server, server->accept_wait);
  } else if (accept_waiting(server, server->accept_wait / 5) == 0) {
    // A client waits, but every connection has a request in progress.
    sleep_unlocked(server, server->accept_wait / 5);
  }
  return 1;
}
