#include "http/body.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/chunk_reader.h"
#include "http/request.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "http/v2/h2.h"
#include "runtime/file.h"
#include "runtime/form.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

using namespace vorna::trans_parts;

namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr uint32_t form_piece = 512;
constexpr uint32_t unsized_piece = 16384;

uint32_t read_failed(uint32_t code) {
  vorna_error_set(code);
  return VORNA_TRANS_READ_ERROR;
}

uint32_t request_timeout(vorna_trans* trans) {
  vorna_server* server = vorna_trans_server(trans);
  return server ? server->timeout : 0;
}

bool header_is(vorna_trans* trans, const char* name, const char* value) {
  vorna_string* header = vorna_nvlist_peek(trans->request_headers, name);
  return header && vorna_string_compare_text(header, value, VORNA_STRING_NOCASE) == 0;
}

uint64_t body_left(const vorna_trans* trans) {
  if (!trans->memory_body && !trans->conn) return 0;
  return trans->body_length > trans->body_read ? trans->body_length - trans->body_read : 0;
}

// The first bytes of a decoded body are in memory, the rest in its spool.
uint32_t read_decoded(vorna_trans* trans, void* buffer, uint32_t count) {
  uint64_t held = trans->memory_body->length;
  if (trans->body_read < held) {
    count = uint32_t(std::min<uint64_t>(count, held - trans->body_read));
    std::memcpy(buffer, trans->memory_body->data + trans->body_read, count);
    return count;
  }
  if (!trans->body_spool) return read_failed(EIO);
  int64_t got = vorna_file_record_read_at(&trans->body_spool->record, buffer, count, trans->body_read - held);
  if (got <= 0) return read_failed(got < 0 ? uint32_t(errno) : EIO);
  return uint32_t(got);
}

// Only the end of the stream ends a body without a length; any other end
// of the input breaks it off.
bool stream_body_ended(vorna_trans* trans) {
  return trans->h2_stream && vorna_h2_stream_body_ended(trans->h2_stream);
}

uint32_t read_unsized(vorna_trans* trans, void* buffer, uint32_t n) {
  int64_t got = vorna_trans_read_input(trans, buffer, n, request_timeout(trans));
  if (got <= 0) return stream_body_ended(trans) ? 0 : VORNA_TRANS_READ_ERROR;
  if (trans->body_limit && trans->body_read + uint64_t(got) > trans->body_limit) return read_failed(ERANGE);
  trans->body_read += uint64_t(got);
  return uint32_t(got);
}

// The smaller of two limits where 0 means none.
uint64_t tighter(uint64_t a, uint64_t b) {
  if (!a) return b;
  return b ? std::min(a, b) : a;
}

int append_decoded(void* trans, const char* bytes, uint32_t length) {
  return vorna_trans_append_body(static_cast<vorna_trans*>(trans), bytes, length);
}

// What the chunk reader's refusals tell the client.
struct refusal {
  uint32_t reader_error;
  uint32_t status;
  uint32_t error;
};

constexpr refusal refusals[] = {
    {EINVAL, 400, VORNA_ERROR_SESSION},  // malformed coding
    {ERANGE, 413, E2BIG},                // a size beyond 64 bits or beyond the limit
};

// Whatever made the decoding stop, the connection holds an unknown rest of
// the body and must not carry another request.
int decoding_failed(vorna_trans* trans) {
  uint32_t error = vorna_error_get();
  for (const refusal& r : refusals) {
    if (r.reader_error != error) continue;
    vorna_trans_set_status(trans, r.status);
    vorna_error_set(r.error);
  }
  vorna_trans_disable_keepalive(trans);
  return 0;
}

// Trailer fields are read and dropped by the chunk reader: taken into the
// request headers after the head was checked, they would let a client set
// fields that the checks never saw.
int decode_chunked(vorna_trans* trans, uint64_t limit) {
  if (!vorna_trans_clear_body(trans)) return 0;
  if (!vorna_http_read_chunked_body(trans, append_decoded, trans, limit ? limit : UINT64_MAX,
                                    request_timeout(trans))) {
    return decoding_failed(trans);
  }
  vorna_nvlist_remove(trans->request_headers, "Trailer", VORNA_STRING_NOCASE);
  return 1;
}

// An HTTP/2 body without a length, read to the end of its stream.
int collect_unsized(vorna_trans* trans, uint64_t limit) {
  if (!vorna_trans_clear_body(trans)) return 0;
  char piece[unsized_piece];
  for (uint64_t taken = 0;;) {
    int64_t got = vorna_trans_read_input(trans, piece, sizeof piece, request_timeout(trans));
    if (got <= 0) return stream_body_ended(trans) ? 1 : decoding_failed(trans);
    taken += uint64_t(got);
    if (limit && taken > limit) {
      vorna_error_set(ERANGE);
      return decoding_failed(trans);
    }
    if (!vorna_trans_append_body(trans, piece, uint32_t(got))) return 0;
  }
}

void spaces_for_nuls(char* bytes, uint32_t count) { std::replace(bytes, bytes + count, '\0', ' '); }

}  // namespace

void vorna_trans_send_continue(vorna_trans* trans) {
  if (!trans || !trans->expects_continue || trans->continue_sent || trans->head_sent) return;
  trans->continue_sent = 1;
  if (trans->h2_stream) {
    vorna_h2_send_continue(trans->h2_stream);
    return;
  }
  // The client waits for this line before it sends the body, so it must not
  // stay in an output buffer.
  vorna_trans_write_raw(trans, continue_line.data(), continue_line.size());
  vorna_trans_flush_output(trans);
}

uint32_t vorna_trans_read(vorna_trans* trans, void* buffer, uint32_t n) {
  if (!trans || !buffer) return read_failed(EINVAL);
  vorna_trans_send_continue(trans);
  if (trans->body_unsized && !trans->memory_body && trans->conn) return read_unsized(trans, buffer, n);
  uint32_t count = uint32_t(std::min<uint64_t>(n, body_left(trans)));
  if (count == 0) return 0;
  if (trans->memory_body) {
    count = read_decoded(trans, buffer, count);
    if (count == VORNA_TRANS_READ_ERROR) return count;
  } else {
    int64_t got = vorna_trans_read_input(trans, buffer, count, request_timeout(trans));
    if (got <= 0) return VORNA_TRANS_READ_ERROR;
    count = uint32_t(got);
  }
  trans->body_read += count;
  return count;
}

int vorna_trans_read_body(vorna_trans* trans, uint64_t limit) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_trans_send_continue(trans);
  limit = tighter(limit, trans->body_limit);
  if (trans->body_unsized && !trans->memory_body) return collect_unsized(trans, limit);
  if (!header_is(trans, "Transfer-Encoding", "chunked")) return 1;
  return decode_chunked(trans, limit);
}

int vorna_trans_body_unsized(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  return (trans->body_unsized && !trans->memory_body) || header_is(trans, "Transfer-Encoding", "chunked");
}

int vorna_trans_read_form_body(vorna_trans* trans, vorna_string* out, uint32_t limit) {
  if (!trans || !out) return vorna_fail(EINVAL);
  if (!header_is(trans, "Content-Type", "application/x-www-form-urlencoded")) return 1;
  if (limit && trans->body_length > limit) return vorna_fail(E2BIG);
  char piece[form_piece];
  for (;;) {
    uint32_t got = vorna_trans_read(trans, piece, sizeof piece);
    if (got == VORNA_TRANS_READ_ERROR) return 0;
    if (got == 0) return 1;
    spaces_for_nuls(piece, got);
    if (!vorna_string_append_bytes(out, piece, got)) return 0;
  }
}

int vorna_trans_parse_parameters(vorna_trans* trans, vorna_nvlist* list, uint32_t, uint32_t limit) {
  if (!trans || !list) return vorna_fail(EINVAL);
  vorna_http_parse_form_decoded(list, trans->query);
  vorna::ref<vorna_string> form = vorna::ref<vorna_string>::adopt(make_string(trans, nullptr));
  if (!form || !vorna_trans_read_form_body(trans, form.get(), limit)) return 0;
  vorna_http_parse_form_decoded(list, form.get());
  return 1;
}
