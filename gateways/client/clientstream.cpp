/*
 * Buffers what a client sends, so that lines can be read in place and the rest as raw bytes, and
 * writes answers to the same socket. Unread data lies between `position` and `filled`, with a NUL
 * at `filled` so that it can be searched as text. Refilling only appends; space is regained when a
 * read drains the buffer or when the stream is compacted, and both may overwrite lines handed out
 * earlier.
 */
#include "gateways/client/clientstream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/socket.h"

namespace {

// All bits set marks "no answer", as a count of 0 is a valid one.
constexpr uint64_t unknown_count = ~uint64_t(0);

int64_t fail_count(uint32_t code) {
  vorna_error_set(code);
  return -1;
}

// Relies on `position` never passing `filled`; the subtraction would wrap otherwise.
uint32_t unread(const vorna_clientstream* stream) { return stream->filled - stream->position; }

void empty(vorna_clientstream* stream) {
  stream->filled = stream->position = 0;
  stream->buffer[0] = '\0';
}

// Time still allowed of a time-out that began at start; 0 once it is over.
uint32_t time_left(int64_t start, uint32_t timeout_ms) {
  int64_t spent = vorna_time_elapsed_ms() - start;
  return spent >= int64_t(timeout_ms) ? 0 : uint32_t(timeout_ms - spent);
}

// Exactly at the limit this is still false while time_left gives 0, so a time-out of 0 can still
// make one attempt within the same millisecond.
bool expired(int64_t start, uint32_t timeout_ms) { return vorna_time_elapsed_ms() - start > int64_t(timeout_ms); }

// One receive that waits at most the time-out: the count, or 0 with EPIPE
// when the peer ended (remembered) or stayed silent the whole time, or -1
// with the socket's error. The socket layer bounds the wait by the socket's
// own receive time-out, so a waiting stream costs one call, not a poll, a
// count and a receive.
int64_t receive(vorna_clientstream* stream, char* destination, uint32_t n, uint32_t timeout_ms) {
  // Once the peer has ended, the socket is not asked again. Data already buffered can still be
  // taken.
  if (stream->peer_ended) return vorna_fail(EPIPE);
  int timed_out = 0;
  int64_t got = vorna_socket_recv_within(stream->socket, destination, n, timeout_ms, &timed_out);
  if (got > 0) return got;
  if (got == 0) stream->peer_ended = 1;
  if (got == 0 || timed_out) return vorna_fail(EPIPE);
  return -1;
}

void count(uint64_t& counter, int64_t bytes) {
  // The counters order no other data, so relaxed atomic access is enough, and count itself takes
  // no lock.
  std::atomic_ref<uint64_t>(counter).fetch_add(uint64_t(bytes), std::memory_order_relaxed);
}

uint64_t counter_of(vorna_clientstream* stream, uint64_t vorna_clientstream::*counter) {
  if (!stream) return unknown_count;
  vorna::object_lock lock(stream);
  if (!lock.locked()) return unknown_count;
  return std::atomic_ref<uint64_t>(stream->*counter).load(std::memory_order_relaxed);
}

// One receive at the end of the data.
int refill(vorna_clientstream* stream, uint32_t timeout_ms) {
  // One byte stays free for the NUL. With a size of 4096 the limit is 4095, and an empty buffer
  // has room for 4094 bytes. The comparison comes first because the unsigned subtraction would
  // wrap in a full buffer.
  uint32_t room = stream->limit > stream->filled + 1 ? stream->limit - stream->filled - 1 : 0;
  // Nothing is moved to make room: a caller that meets ENOSPC has to read or compact before more
  // can arrive.
  if (room == 0) return vorna_fail(ENOSPC);
  uint32_t wanted = stream->refill_cap ? std::min(room, stream->refill_cap) : room;
  int64_t got = receive(stream, stream->buffer + stream->filled, wanted, timeout_ms);
  if (got <= 0) return 0;
  count(stream->received, got);
  stream->filled += uint32_t(got);
  stream->buffer[stream->filled] = '\0';
  return 1;
}

uint32_t take_buffered(vorna_clientstream* stream, char* destination, uint32_t n) {
  uint32_t taken = std::min(n, unread(stream));
  std::memcpy(destination, stream->buffer + stream->position, taken);
  stream->position += taken;
  // Starting over at the front gives the next refill the whole buffer.
  if (stream->position == stream->filled) empty(stream);
  return taken;
}

// The data is searched as text: a NUL before the LF hides it.
char* find_lf(vorna_clientstream* stream, uint32_t from) { return std::strchr(stream->buffer + from, '\n'); }

bool line_complete(const vorna_clientstream* stream, uint32_t start, const char* lf, int any_lf) {
  char first = stream->buffer[start];
  // Without any_lf, a line that is not empty waits until a byte follows its LF: "Host: a\n" fills
  // 8 bytes with the LF at 7 and is held back until a ninth arrives. A line opening with CR or LF
  // is exempt, since nothing may follow it.
  return first == '\r' || first == '\n' || any_lf || uint32_t(lf - stream->buffer) + 1 < stream->filled;
}

// Also run by hand when creation fails, hence the buffer pointer is cleared after the free.
void destroy(vorna_object* object) {
  auto* stream = static_cast<vorna_clientstream*>(object);
  if (stream->buffer) vorna_mempool_free(stream->pool, stream->buffer);
  stream->buffer = nullptr;
  vorna_drop(stream->socket);
}

uint32_t visit(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_clientstream*>(object)->socket, visitor, argument);
}

}  // namespace

vorna_clientstream* vorna_clientstream_create(vorna_mempool* pool, uint32_t flags, vorna_socket* socket,
                                              uint32_t size) {
  if (!socket) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  if (size == 0) size = VORNA_CLIENTSTREAM_DEFAULT_SIZE;
  // The lock flag is added to whatever the caller asked for, because the counter functions lock
  // the stream.
  auto* stream = vorna_object_create_as<vorna_clientstream>(pool, flags | VORNA_OBJECT_LOCKED);
  if (!stream) return nullptr;
  stream->filled = stream->position = 0;
  stream->limit = size - 1;
  stream->received = stream->sent = 0;
  stream->socket = nullptr;
  stream->refill_cap = 0;
  stream->peer_ended = 0;
  stream->buffer = static_cast<char*>(vorna_mempool_alloc(pool, size));
  if (!stream->buffer || !vorna_object_set_destructor(stream, destroy, visit)) {
    destroy(stream);
    vorna_object_release(stream);
    return nullptr;
  }
  stream->buffer[0] = '\0';
  // The socket is retained only after all that can fail has succeeded, so the failure path above
  // has no reference to give back.
  vorna_object_retain(socket);
  stream->socket = socket;
  return stream;
}

void vorna_clientstream_set_bytewise(vorna_clientstream* stream) {
  // The cap binds refill, and so line reading, which then takes no byte from the socket beyond
  // those it needs. A direct receive in vorna_clientstream_read still asks for the full count.
  if (stream) stream->refill_cap = 1;
}

void vorna_clientstream_compact(vorna_clientstream* stream) {
  if (!stream) return;
  uint32_t left = unread(stream);
  if (left == 0) {
    empty(stream);
  } else {
    // The old and new places can overlap, which memmove allows. Line pointers handed out before
    // are no longer valid after this.
    std::memmove(stream->buffer, stream->buffer + stream->position, left);
    stream->position = 0;
    stream->filled = left;
    stream->buffer[left] = '\0';
  }
  // Compacting also starts both counts again from zero.
  std::atomic_ref<uint64_t>(stream->received).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(stream->sent).store(0, std::memory_order_relaxed);
}

// Short reads are normal: what the buffer holds, else what one receive
// brings.
int64_t vorna_clientstream_read(vorna_clientstream* stream, void* destination, uint32_t n, uint32_t timeout_ms) {
  if (!stream || (!destination && n)) return fail_count(EINVAL);
  auto* out = static_cast<char*>(destination);
  uint32_t got = take_buffered(stream, out, n);
  if (got || n == 0) return got;
  // With nothing buffered, the bytes go straight to the caller's memory without passing the
  // buffer. The end of the stream is reported as -1 with EPIPE, so 0 is returned only when 0 bytes
  // were asked for.
  int64_t received = receive(stream, out, n, timeout_ms);
  return received > 0 ? received : -1;
}

int vorna_clientstream_write(vorna_clientstream* stream, const void* bytes, uint64_t n) {
  if (!stream || (!bytes && n)) return vorna_fail(EINVAL);
  const auto* next = static_cast<const char*>(bytes);
  while (n > 0) {
    // The cap of 2^30 keeps the conversion to 32 bits from losing high bits; longer data takes
    // more rounds.
    int64_t sent = vorna_socket_send(stream->socket, next, uint32_t(std::min<uint64_t>(n, 1u << 30)));
    if (sent <= 0) {
      // An interrupted send is tried again with the same bytes. Other failures are all reported as
      // EPIPE, though part of the data may have gone out by then.
      if (sent < 0 && vorna_error_get() == EINTR) continue;
      return vorna_fail(EPIPE);
    }
    count(stream->sent, sent);
    next += sent;
    n -= uint64_t(sent);
  }
  return 1;
}

int vorna_clientstream_read_line(vorna_clientstream* stream, char** line, int any_lf, uint32_t timeout_ms) {
  if (!stream || !line) return vorna_fail(EINVAL);
  int64_t start = vorna_time_elapsed_ms();
  // `position` stays here until a line is complete, so after a time-out the partial line is still
  // unread and the next call takes it up again.
  uint32_t first = stream->position;
  for (bool first_pass = true;; first_pass = false) {
    if (expired(start, timeout_ms)) return vorna_fail(VORNA_ERROR_TIMEOUT);
    // Buffered data is searched before the first receive, which lets several lines from one
    // receive be returned without waiting. Each refill gets only what remains of the time-out, so
    // it bounds the whole line.
    if ((!first_pass || unread(stream) == 0) && !refill(stream, time_left(start, timeout_ms))) return 0;
    char* lf = find_lf(stream, first);
    if (!lf || !line_complete(stream, first, lf, any_lf)) continue;
    uint32_t end = uint32_t(lf - stream->buffer);
    stream->position = end + 1;
    *lf = '\0';
    // For "GET /\r\n" at the start, the LF at 6 and the CR at 5 both become NUL, the line reads
    // "GET /" and `position` is 7. The test against `first` keeps an empty line from touching the
    // byte before it.
    if (end > first && stream->buffer[end - 1] == '\r') stream->buffer[end - 1] = '\0';
    *line = stream->buffer + first;
    return 1;
  }
}

uint32_t vorna_clientstream_unread(const vorna_clientstream* stream) { return stream ? unread(stream) : 0; }

vorna_socket* vorna_clientstream_socket(vorna_clientstream* stream) {
  if (!stream) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  // The stream keeps its reference and adds none for the caller, who must retain the socket to use
  // it beyond the stream's life.
  return stream->socket;
}

uint64_t vorna_clientstream_bytes_read(vorna_clientstream* stream) {
  return counter_of(stream, &vorna_clientstream::received);
}

uint64_t vorna_clientstream_bytes_written(vorna_clientstream* stream) {
  return counter_of(stream, &vorna_clientstream::sent);
}
