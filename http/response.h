// Response writers: every response, whatever produced it, leaves through
// these. They build the head from the status and the two response header
// lists, decide between keep-alive, chunked coding and closing the
// connection, pass the body through the output filter chain, finish it, and
// make the built-in page for errors and redirections.
//
// A response has three moments (head, body bytes, finish), each of which a
// transaction's output hooks may take over; a subrequest uses them to route
// its output into its parent. A transaction is used by one thread at a time
// and none of these lock. A null transaction gives EINVAL and 0.
#pragma once

#include <cstdint>

struct vorna_trans;

// Sends the head once: 1 also when it was already sent; 0 when host list 11
// asked for the error page instead (which has then been sent).
int vorna_trans_send_head(vorna_trans* trans);
// The head first, then the body bytes through the output filters. Bytes
// for a response without body, or after it was finished, are dropped and
// the result is still 1.
int vorna_trans_send(vorna_trans* trans, const void* bytes, uint64_t length);
int vorna_trans_send_text(vorna_trans* trans, const char* text);
// Sends the head when it was not sent yet and ends the body.
int vorna_trans_finish_response(vorna_trans* trans);
// The body broke off after its head: the client is left without the
// body's end (HTTP/1.x: the connection closes
// with no last chunk; HTTP/2: the stream is reset), so that it cannot take
// the part for the whole. So for every parent whose response this one is.
int vorna_trans_cut_response(vorna_trans* trans);
// The error or redirection page for the current status (0 becomes 500); a
// routine of host list 5 may produce it instead. 0 with EINTR when such a
// routine aborted: nothing was sent.
int vorna_trans_send_error_page(vorna_trans* trans);
// The software text of the server the request's host (or its nearest
// parent's) belongs to; null when there is none.
const char* vorna_trans_server_software(vorna_trans* trans);

// Output routines of a subrequest whose response becomes its parent's; each
// answers 1 when there is no parent.
int vorna_trans_write_to_parent(vorna_trans* trans, const void* bytes, uint64_t length);
int vorna_trans_send_to_parent(vorna_trans* trans, const void* bytes, uint64_t length);
int vorna_trans_finish_parent(vorna_trans* trans, int flag);
