/*
 * Lends upstream connections to exchanges from one lock-guarded array and makes new ones on
 * demand. A get marks a matching idle record busy under the lock, probes its stream outside it,
 * and falls back to connecting (TCP, optional CONNECT tunnel, optional TLS) and appending a new
 * record. A release finds the record by its stream pointer and either starts its idle time or
 * takes the stream out, leaving an empty record for the periodic expiry to remove. Init must run
 * before a get or a secure connect, because both the array and the client TLS context are made
 * there.
 */
#include "gateways/client/upstream_pool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateways/client/clientstream.h"
#include "gateways/client/httpclient_head.h"
#include "http/tlsctx.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/string.h"

namespace {

// Null means there is no pool: init publishes the array here last, and free takes it away first.
std::atomic<vorna_recarray*> pool_records{nullptr};
// Room for a head and a small body that arrive together, taken in one
// receive; heads themselves stay within VORNA_HTTPCLIENT_HEAD_LIMIT.
constexpr uint32_t pooled_stream_size = 16384;
// Written by init before pool_records is stored, so a thread that sees the array also sees a
// complete context.
vorna_tlsctx client_tls{};

struct resolver_error {
  int code;
  uint32_t error;
};

// Codes not listed here, EAI_FAIL for example, end as VORNA_ERROR_UNKNOWN.
constexpr resolver_error resolver_errors[] = {
    {EAI_AGAIN, EAGAIN},
    {EAI_BADFLAGS, EINVAL},
    {EAI_FAMILY, EINVAL},
    {EAI_SERVICE, EINVAL},
    {EAI_SOCKTYPE, EINVAL},
    {EAI_MEMORY, ENOMEM},
    {EAI_NODATA, VORNA_ERROR_NO_SUITABLE_DATA},
    {EAI_NONAME, VORNA_ERROR_HOST_NOT_FOUND},
};

// What a resolution that found only other families leaves behind.
constexpr uint32_t no_usable_family = E2BIG;

uint32_t error_of_resolver(int code) {
  for (const resolver_error& e : resolver_errors)
    if (e.code == code) return e.error;
  return VORNA_ERROR_UNKNOWN;
}

// The caller passes only AF_INET and AF_INET6 entries, so whatever is not IPv4 is read as a
// 16-byte IPv6 address. An IPv4 value fills the first 4 bytes and the rest stay zero.
bool append_address(vorna_recarray* addresses, const addrinfo* entry) {
  vorna_ipaddr_value value{};
  value.family = uint16_t(entry->ai_family);
  if (entry->ai_family == AF_INET)
    std::memcpy(value.address, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
  else
    std::memcpy(value.address, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
  return vorna_recarray_append(addresses, &value);
}

// The name a certificate must carry: an IPv6 literal without its brackets,
// so that the check compares addresses rather than names.
std::string server_name(const char* host) {
  std::string name(host ? host : "");
  // "[::1]" has 5 characters and becomes "::1"; a bare "[]" is left as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

// Requests and small bodies leave at once instead of waiting for the
// acknowledgement of what went before.
void send_without_delay(vorna_socket* socket) {
  int on = 1;
  setsockopt(vorna_socket_record_fd(&socket->record), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// CONNECT through the proxy; its answer is read a byte at a time, so the
// TLS handshake that may follow starts right after it.
int open_tunnel(vorna_socket* socket, const char* host, uint32_t port, uint32_t io_timeout_ms) {
  // This stream serves the CONNECT exchange only. The pooled stream is made later on the same
  // socket, so bytes buffered here would be lost to it.
  auto stream = vorna::ref<vorna_clientstream>::adopt(
      vorna_clientstream_create(nullptr, VORNA_OBJECT_UNTRACKED, socket, VORNA_CLIENTSTREAM_DEFAULT_SIZE));
  if (!stream) return 0;
  vorna_clientstream_set_bytewise(stream.get());
  std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
  vorna_httpclient_status status{};
  if (!vorna_clientstream_write(stream.get(), request.data(), request.size()) ||
      !vorna_httpclient_read_status(stream.get(), &status, nullptr, io_timeout_ms))
    return 0;
  // Any 2xx answer opens the tunnel; another, such as 407, is reported as a refused connection.
  return status.code >= 200 && status.code <= 299 ? 1 : vorna_fail(ECONNREFUSED);
}

// A proxy record with port 0 counts as no proxy.
bool has_proxy(const vorna_httpclient_proxy* proxy) { return proxy && proxy->port; }

int open_socket(vorna_socket* socket, const vorna_ipaddr_value* address, uint32_t port, const char* host,
                uint32_t io_timeout_ms, const vorna_httpclient_proxy* proxy) {
  bool proxied = has_proxy(proxy);
  if (!vorna_socket_connect(socket, proxied ? &proxy->address : address, uint16_t(proxied ? proxy->port : port)))
    return 0;
  // The caller set the connect time-out on the socket. From here the I/O time-out applies, so it
  // also bounds the tunnel exchange and the TLS handshake.
  vorna_socket_set_timeout(socket, io_timeout_ms);
  send_without_delay(socket);
  return proxied ? open_tunnel(socket, host, port, io_timeout_ms) : 1;
}

// The TLS flag is reduced to 0 or 1 before comparing, since records store it that way and callers
// may pass any nonzero value. Host names match without regard to case.
bool same_target(const vorna_upstream_conn* record, const vorna_ipaddr_value* address, uint32_t port, uint32_t secure,
                 const char* host) {
  return record->port == port && record->secure == (secure ? 1u : 0u) &&
         vorna_ipaddr_value_equal(&record->address, address) && strcasecmp(vorna_string_text(record->host), host) == 0;
}

// An idle connection with anything to read (its peer's close, a TLS alert,
// bytes no request asked for) would fail or confuse the next exchange.
bool still_quiet(vorna_clientstream* stream) {
  vorna_socket* socket = vorna_clientstream_socket(stream);
  // Bytes already in the stream's buffer would not show up in a wait on the socket, so they are
  // looked for first.
  if (!socket || vorna_clientstream_unread(stream)) return false;
  int timed_out = 0;
  // A zero-length wait that times out is the good result: nothing is readable. A failed wait
  // counts as not quiet.
  return vorna_socket_record_wait(&socket->record, 1, 0, &timed_out, nullptr, VORNA_SOCKET_WAIT_TLS_BUFFERED) &&
         timed_out;
}

// The newest idle connection to the target, marked busy; its check for a
// closed peer happens after the lock is given back.
vorna_clientstream* take_idle(vorna_recarray* records, const vorna_ipaddr_value* address, uint32_t port,
                              uint32_t secure, const char* host) {
  vorna::object_lock lock(records);
  if (!lock.locked()) return nullptr;
  for (uint32_t i = vorna_recarray_count(records); i-- > 0;) {
    auto* record = vorna_recarray_at<vorna_upstream_conn>(records, i);
    // A record without a stream was closed and only waits for the expiry to remove it.
    if (record->busy || !record->stream || !same_target(record, address, port, secure, host)) continue;
    // Set under the lock, this keeps other takers and the expiry away from the stream once the
    // lock is gone.
    record->busy = 1;
    return record->stream;
  }
  return nullptr;
}

// On success the array's record owns the stream and host; on failure they are freed here, after
// the lock's scope has ended.
vorna_clientstream* add_record(vorna_recarray* records, vorna_upstream_conn* record) {
  {
    vorna::object_lock lock(records);
    if (lock.locked() && vorna_recarray_append(records, record)) return record->stream;
  }
  vorna_upstream_conn_clear(record);
  return nullptr;
}

}  // namespace

int vorna_httpclient_pool_init() {
  if (pool_records.load()) return 1;
  // Both parts are made locally and published only when both exist, so a failure leaves the
  // globals untouched and init can be called again.
  vorna_tlsctx context{};
  if (!vorna_tlsctx_create_client(&context)) return 0;
  vorna_recarray* records = vorna_recarray_create(nullptr, VORNA_OBJECT_LOCKED | VORNA_OBJECT_UNTRACKED,
                                                  sizeof(vorna_upstream_conn), vorna_upstream_conn_clear, nullptr);
  if (!records) {
    vorna_tlsctx_free(&context);
    return 0;
  }
  client_tls = context;
  pool_records.store(records);
  return 1;
}

void vorna_httpclient_pool_free() {
  // Taking the pointer out first makes a second call return at once and later gets and releases
  // find no pool.
  vorna_recarray* records = pool_records.exchange(nullptr);
  if (!records) return;
  vorna_object_release(records);
  vorna_tlsctx_free(&client_tls);
}

int vorna_httpclient_pool_expire(void*) {
  vorna_recarray* records = pool_records.load();
  if (!records) return 0;
  // Streams are gathered here and released after the lock's scope, so closing them holds up no
  // other exchange.
  std::vector<vorna_clientstream*> closed;
  uint32_t now = vorna_time_elapsed_s();
  {
    vorna::object_lock lock(records);
    if (!lock.locked()) return 0;
    // Going from the end, a removal does not disturb the indexes still to be visited.
    for (uint32_t i = vorna_recarray_count(records); i-- > 0;) {
      auto* record = vorna_recarray_at<vorna_upstream_conn>(records, i);
      // The sum is taken in 64 bits so that it cannot wrap. With last_use 100 and keepalive 30 the
      // record stays at second 130 and goes at 131.
      bool expired = !record->busy && uint64_t(record->last_use) + record->keepalive < now;
      if (record->stream && !expired) continue;
      if (record->stream) closed.push_back(std::exchange(record->stream, nullptr));
      vorna_recarray_remove(records, i);
    }
  }
  for (vorna_clientstream* stream : closed) vorna_object_release(stream);
  return 0;
}

vorna_clientstream* vorna_httpclient_pool_get(const vorna_ipaddr_value* address, uint32_t port, uint32_t secure,
                                              const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                              const vorna_httpclient_proxy* proxy) {
  vorna_recarray* records = pool_records.load();
  if (!address || !host) return vorna_fail(EINVAL), nullptr;
  if (!records) return vorna_fail(ENOENT), nullptr;
  // Each stream that fails the probe is released with the close flag, which empties its record.
  // The next search cannot find it again, so the loop ends.
  while (vorna_clientstream* stream = take_idle(records, address, port, secure, host)) {
    if (still_quiet(stream)) {
      vorna_clientstream_compact(stream);
      return stream;
    }
    vorna_httpclient_pool_release(stream, 1);
  }
  vorna_upstream_conn record{};
  if (!vorna_httpclient_connect(&record, address, port, secure, host, connect_timeout_ms, io_timeout_ms, proxy))
    return nullptr;
  // The record is already marked busy by the connect, so no other thread can take it between the
  // append and this return.
  return add_record(records, &record);
}

int vorna_httpclient_pool_release(vorna_clientstream* stream, uint32_t close) {
  vorna_recarray* records = pool_records.load();
  if (!stream || !records) return vorna_fail(EINVAL);
  vorna_clientstream* closed = nullptr;
  {
    vorna::object_lock lock(records);
    if (!lock.locked()) return 0;
    for (uint32_t i = vorna_recarray_count(records); i-- > 0;) {
      auto* record = vorna_recarray_at<vorna_upstream_conn>(records, i);
      // The stream pointer identifies the record. If none matches, nothing changes and the answer
      // is still 1.
      if (record->stream != stream) continue;
      record->busy = 0;
      record->last_use = vorna_time_elapsed_s();
      // The emptied record stays in the array, and in the pool's count, until the next expiry.
      if (close) closed = std::exchange(record->stream, nullptr);
      break;
    }
  }
  if (closed) vorna_object_release(closed);
  return 1;
}

int vorna_httpclient_resolve(vorna_recarray* addresses, const char* host, uint32_t port) {
  if (!addresses || !host) return vorna_fail(EINVAL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type and protocol the resolver could list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int code = getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
  if (code != 0) return vorna_fail(error_of_resolver(code));
  bool any = false;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (!append_address(addresses, entry)) {
      freeaddrinfo(found);
      return 0;
    }
    any = true;
  }
  freeaddrinfo(found);
  // The call still succeeds, so a caller that needs an address must look at the array as well as
  // the result.
  if (!any) vorna_error_set(no_usable_family);
  return 1;
}

int vorna_httpclient_connect(vorna_upstream_conn* record, const vorna_ipaddr_value* address, uint32_t port,
                             uint32_t secure, const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                             const vorna_httpclient_proxy* proxy) {
  if (!record || !address || !host) return vorna_fail(EINVAL);
  // The reference frees the socket on each early return. The record is not touched until the
  // connection, with any handshake, is complete.
  auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_create(nullptr, VORNA_OBJECT_UNTRACKED));
  if (!socket) return 0;
  vorna_socket_set_timeout(socket.get(), connect_timeout_ms);
  if (!open_socket(socket.get(), address, port, host, io_timeout_ms, proxy)) return 0;
  if (secure && !vorna_socket_tls_connect(socket.get(), &client_tls, server_name(host).c_str())) return 0;
  *record = {};
  record->address = *address;
  record->port = port;
  record->busy = 1;
  record->secure = secure ? 1 : 0;
  // Whole seconds, rounded down: 30000 ms allows 30 idle seconds, 999 ms allows 0.
  record->keepalive = io_timeout_ms / 1000;
  record->stream = vorna_clientstream_create(nullptr, VORNA_OBJECT_UNTRACKED, socket.get(), pooled_stream_size);
  record->host = vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, host);
  if (record->stream && record->host) return 1;
  // Either of the two may have been created when the other failed, so both are dropped.
  vorna_upstream_conn_clear(record);
  return 0;
}

// Takes a void pointer because the array gets this function as its callback for records.
void vorna_upstream_conn_clear(void* record) {
  auto* conn = static_cast<vorna_upstream_conn*>(record);
  if (!conn) return;
  vorna_drop(conn->stream);
  vorna_drop(conn->host);
}

uint32_t vorna_httpclient_pool_count(uint32_t* idle) {
  if (idle) *idle = 0;
  vorna_recarray* records = pool_records.load();
  if (!records) return 0;
  vorna::object_lock lock(records);
  uint32_t count = vorna_recarray_count(records);
  // The records are walked only when the caller asked for the idle number; the total includes busy
  // and emptied ones.
  for (uint32_t i = 0; idle && i < count; ++i) {
    auto* record = vorna_recarray_at<vorna_upstream_conn>(records, i);
    if (!record->busy && record->stream) ++*idle;
  }
  return count;
}
