// Request bodies. The engine never reads a body on its own: handlers and
// modules pull it through these operations when they need it. A body with
// a "Content-Length" is read straight from the connection (or the HTTP/2
// stream); a chunked body is decoded into memory first, on request, after
// which it looks like a body with a length. Query strings and URL-encoded
// form bodies are parsed into name-value lists here as well.
#pragma once

#include <cstdint>

struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;

// What vorna_trans_read answers on failure.
constexpr uint32_t VORNA_TRANS_READ_ERROR = 0xFFFFFFFFu;

// The most bytes of a decoded body held in memory; the rest waits in a
// temporary file.
constexpr uint64_t VORNA_BODY_MEMORY_BOUND = 1024 * 1024;

// 1 when the request brings a body whose length no head field gives: the
// chunked coding, or an HTTP/2 stream that runs until its end.
int vorna_trans_body_unsized(vorna_trans* trans);

// The interim "100 Continue", once, for a request that asked for it and
// only while no final response head has gone out.
void vorna_trans_send_continue(vorna_trans* trans);

// Up to n bytes of the body into the buffer: the count, 0 at the end of the
// body, VORNA_TRANS_READ_ERROR on failure (a body that broke off before its
// end, as well). Sends the interim response first. An HTTP/2 body without
// a length is read as it comes, up to the transaction's body limit (ERANGE
// past it).
uint32_t vorna_trans_read(vorna_trans* trans, void* buffer, uint32_t n);

// Gives a body of unknown length a length: a chunked body is decoded, an
// HTTP/2 body without a length read to its end, at most `limit` data bytes
// (0: no limit) and never more than the transaction's body limit. The
// first VORNA_BODY_MEMORY_BOUND bytes stay in memory, the rest goes to a
// temporary file. Afterwards the request carries "Content-Length" with the
// size and no "Transfer-Encoding". Any other request only gets the interim
// response, and 1. A malformed coding sets 400, a body beyond the limit or
// beyond 64 bits 413; every failure leaves the connection to be closed
// after the response, since the rest of the body is unread.
int vorna_trans_read_body(vorna_trans* trans, uint64_t limit);

// Appends an "application/x-www-form-urlencoded" body (that exact type, no
// parameters) to out, NUL bytes turned into spaces; any other body is left
// unread and the result is 1. With a non-zero limit, a longer body gives
// E2BIG and is not read.
int vorna_trans_read_form_body(vorna_trans* trans, vorna_string* out, uint32_t limit);

// The query string's pairs, then the form body's, percent-decoded into the
// list, duplicates kept. A pair that does not decode is left out. The third
// argument is unused; limit 0 reads a form body of any length.
int vorna_trans_parse_parameters(vorna_trans* trans, vorna_nvlist* list, uint32_t unused, uint32_t limit);
