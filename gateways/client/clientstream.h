// The buffered stream over one outgoing socket (plain or TLS): status,
// header and chunk-size lines come out of a fixed buffer, bulk body bytes
// are handed out from the buffer first and then straight from the socket,
// and whole requests go out in one call. Every wait is bounded by a
// time-out in milliseconds on the process clock. It knows nothing of HTTP.
//
// One thread uses a stream at a time; the object's lock guards only the two
// counters for readers on other threads.
//
// Failures leave the reason as the thread's last error: EINVAL, ENOSPC (the
// line does not fit), EPIPE (the peer closed, or stayed silent for the whole
// time-out), VORNA_ERROR_TIMEOUT (bytes kept arriving past the time-out) or
// the socket layer's own code.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_socket;

// Size of a stream's buffer when none is given.
constexpr uint32_t VORNA_CLIENTSTREAM_DEFAULT_SIZE = 4096;

struct vorna_clientstream : vorna_object {
  uint32_t filled;       // data bytes held in the buffer
  uint32_t position;     // first unread byte; position <= filled
  uint32_t limit;        // buffer size minus one; at most limit - 1 data bytes are held
  uint64_t received;     // bytes refills took in since the last compaction
  uint64_t sent;         // bytes written since the last compaction
  vorna_socket* socket;  // retained
  char* buffer;          // limit + 1 bytes from the object's pool, 0 after the data
  // 0: a refill takes whatever fits; else the most one refill may take, so
  // that 1 never reads beyond the end of a line.
  uint32_t refill_cap;
  // The peer's orderly end came in behind bytes still handed out: a TLS
  // close-notify leaves nothing on the socket to wait for afterwards.
  uint32_t peer_ended;
};

// Retains the socket; size 0 gives the default. Null on failure, and the
// socket keeps only the caller's reference.
vorna_clientstream* vorna_clientstream_create(vorna_mempool* pool, uint32_t flags, vorna_socket* socket, uint32_t size);
// Refills take one byte at a time: reading a proxy's answer to CONNECT then
// leaves the first byte after it in the socket, for the TLS handshake.
void vorna_clientstream_set_bytewise(vorna_clientstream* stream);
// Moves the unread bytes to the start of the buffer and restarts both
// counters.
void vorna_clientstream_compact(vorna_clientstream* stream);
// 1 to n bytes into the destination: what the buffer holds, else what one
// receive brings within the time-out; -1 on failure. Short counts are
// normal.
int64_t vorna_clientstream_read(vorna_clientstream* stream, void* destination, uint32_t n, uint32_t timeout_ms);
// 1 when all n bytes went out, else 0 with EPIPE. Each send is bounded by
// the socket's own time-out.
int vorna_clientstream_write(vorna_clientstream* stream, const void* bytes, uint64_t n);
// The next line, inside the buffer, without its LF and a CR before it;
// valid until the next operation on the stream. Without any_lf a line that
// is not empty is taken only once a byte follows its LF. Lines are kept in
// the buffer until a compaction or a read that empties it, so every line
// since then must fit. 1 or 0.
int vorna_clientstream_read_line(vorna_clientstream* stream, char** line, int any_lf, uint32_t timeout_ms);
// Bytes buffered and not read yet; 0 for a null stream.
uint32_t vorna_clientstream_unread(const vorna_clientstream* stream);
// Lent; null with EINVAL for a null stream.
vorna_socket* vorna_clientstream_socket(vorna_clientstream* stream);
// The counters, read under the stream's lock; all bits set when the stream
// is null or cannot be locked.
uint64_t vorna_clientstream_bytes_read(vorna_clientstream* stream);
uint64_t vorna_clientstream_bytes_written(vorna_clientstream* stream);
