// The chunked transfer coding of request bodies, read strictly: a size line
// of hexadecimal digits (with an optional extension after ";") ended by CR
// LF, exactly that many data bytes, CR LF, and after the zero-size chunk
// the trailer lines up to the empty line. Whatever strays from that ends
// the body as an error, so that no body byte is ever taken for the start
// of the next request.
#pragma once

#include <cstdint>

struct vorna_trans;

// Longest size line or trailer line accepted.
constexpr uint32_t VORNA_CHUNK_LINE_MAX = 4096;

// The chunk size at the start of a size line (without its CR LF): 1 with
// the size; 0 with EINVAL when the line is malformed, ERANGE when the size
// does not fit 64 bits.
int vorna_http_parse_chunk_size(const char* line, uint32_t length, uint64_t* size);

// Receives the data of each chunk in pieces; 0 stops the body.
using vorna_chunk_sink = int (*)(void* argument, const char* bytes, uint32_t length);

// Reads a whole chunked body from the transaction's connection, each read
// within the time-out, handing the data to the sink (null: dropped). At
// most `limit` data bytes are taken. 1 at the end of the trailer; 0 with
// EINVAL (malformed), ERANGE (a size beyond 64 bits or the limit) or the
// read's error.
int vorna_http_read_chunked_body(vorna_trans* trans, vorna_chunk_sink sink, void* argument, uint64_t limit,
                                 uint32_t timeout_ms);
