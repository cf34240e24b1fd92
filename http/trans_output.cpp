// The transaction's way out: the write buffer that gathers small body
// writes, the output buffer in front of the filter chain, and the passes of
// the chain itself (the host's filter list, then the server's).
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/chunked.h"
#include "http/conn.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/socket.h"

using namespace vorna::trans_parts;

namespace {

using sink_fn = int (*)(vorna_trans* trans, const void* bytes, uint64_t length);

// The chain measures its input in 32 bits and keeps the top value for the
// end of the body, so larger writes go through in pieces.
constexpr uint64_t largest_piece = uint64_t(1) << 30;

int release_held(vorna_trans* trans, vorna_trans_buffer& buffer, sink_fn sink) {
  if (!buffer.used) return 1;
  return sink(trans, buffer.data, std::exchange(buffer.used, 0));
}

// Both buffers follow one rule: what is held goes on as soon as the new
// bytes would fill the buffer; new bytes that fit are kept, larger ones go
// on at once behind the held ones, so the order of the bytes never changes.
int gather(vorna_trans* trans, vorna_trans_buffer& buffer, const void* bytes, uint64_t length, sink_fn sink) {
  if (!length) return 1;
  if (!buffer.size) return sink(trans, bytes, length);
  if (buffer.used + length >= buffer.size && !release_held(trans, buffer, sink)) return 0;
  if (length > buffer.size) return sink(trans, bytes, length);
  std::memcpy(buffer.data + buffer.used, bytes, length);
  buffer.used += length;
  return 1;
}

int resize(vorna_trans* trans, vorna_trans_buffer& buffer, uint64_t size) {
  free_area(trans, buffer);
  if (!size) return 1;
  buffer.data = static_cast<char*>(vorna_mempool_alloc(trans->pool, size));
  if (!buffer.data) return vorna_fail(ENOMEM);
  buffer.size = size;
  return 1;
}

vorna_filter_chain* chain_of(vorna_trans* trans) {
  if (!trans->filters) {
    auto* chain = static_cast<vorna_filter_chain*>(vorna_mempool_alloc(trans->pool, sizeof(vorna_filter_chain)));
    if (!chain) return vorna_fail(ENOMEM), nullptr;
    vorna_filter_chain_init(chain, trans->pool);
    trans->filters = chain;
  }
  return trans->filters;
}

int run_chain(vorna_trans* trans, const vorna_filter_buffer& input) {
  vorna_filter_chain* chain = chain_of(trans);
  if (!chain) return 0;
  // A stage that runs may change what its bypass answers.
  trans->stages_aside = 0;
  chain->input = input;
  uint32_t result = vorna_filter_run_for_host(trans->vhost, vorna_trans_server(trans), trans, chain);
  return result == VORNA_HOOK_CONTINUE || result == VORNA_HOOK_HANDLED ? 1 : 0;
}

// Bodies up to this size are copied: with the head they leave in one write.
constexpr uint64_t largest_copied_file = VORNA_CONN_HELD_CAPACITY;

// Whether a stage lets this transaction's body bytes go around it: the
// engine's own stage of the list, or a stage whose bypass says it would
// hand them on unchanged.
bool steps_aside(vorna_server* server, vorna_hook_routine routine, vorna_hook_routine own, vorna_trans* trans) {
  if (routine == own) return true;
  const vorna_stage_bypass* bypass = vorna_server_stage_bypass(server, routine);
  return bypass && bypass->passes(trans);
}

// The test runs several times per response, so the records are read in place.
bool every_stage_steps_aside(vorna_server* server, const vorna_hook_list* list, vorna_hook_routine own,
                             vorna_trans* trans) {
  const vorna_recarray* records = list ? list->entries : nullptr;
  if (!records) return true;
  auto* entries = reinterpret_cast<const vorna_hook_entry*>(records->data);
  for (uint32_t i = 0; i < records->count; ++i) {
    if (!steps_aside(server, entries[i].routine, own, trans)) return false;
  }
  return true;
}

bool every_stage_asked_steps_aside(vorna_trans* trans) {
  vorna_server* server = vorna_trans_server(trans);
  vorna_hook_list* host_filters = trans->vhost ? trans->vhost->hooks[VORNA_HOST_HOOK_FILTER] : nullptr;
  return server && every_stage_steps_aside(server, host_filters, vorna_http_chunked_filter, trans) &&
         every_stage_steps_aside(server, server->hooks[VORNA_SERVER_HOOK_OUTPUT], vorna_server_write, trans);
}

// The stages are asked once per response (the head, the body and the end
// each want the answer) and again only after the chain ran, the host
// changed or the head is about to be written.
bool every_stage_steps_aside_now(vorna_trans* trans) {
  if (!trans->stages_aside || trans->stages_host != trans->vhost) {
    trans->stages_host = trans->vhost;
    trans->stages_aside = every_stage_asked_steps_aside(trans) ? 1 : 2;
  }
  return trans->stages_aside == 1;
}

// Whether bytes may skip the filter chain: every stage would pass them as
// they are (the engine's own, and module stages that say so for this
// transaction; any other may change, count or pace them), the chunked coding
// stage would too, and the connection is a plain HTTP/1.x one. The head
// passes such stages unchanged and uncounted as well.
bool plain_way_out(vorna_trans* trans) {
  vorna_conn* conn = trans->conn;
  if (!conn || trans->parent || trans->body_routine || trans->h2_stream) return false;
  if (conn->h2_session || !conn->socket || conn->socket->record.tls) return false;
  if (trans->chunked && trans->chunking_allowed) return false;
  return every_stage_steps_aside_now(trans);
}

bool straight_to_socket(vorna_trans* trans) { return trans->head_sent && plain_way_out(trans); }

// The stages the bytes went around that count them.
void tell_counting_stages(vorna_trans* trans, uint64_t length) {
  vorna_server* server = vorna_trans_server(trans);
  for (uint32_t i = 0; server && i < server->stage_bypass_count; ++i) {
    if (server->stage_bypasses[i].count) server->stage_bypasses[i].count(trans, length);
  }
}

// Body bytes from memory take the way a file's take when every stage would
// pass them as they are, and none holds bytes of an earlier pass that they
// must follow: a pass over stages that change nothing costs more than the
// bytes' own write. A flush or the end of the body then has nothing to do.
// The head goes the same way before it counts as sent, as the last stage
// would write it.
bool around_chain(vorna_trans* trans) { return plain_way_out(trans) && vorna_filter_chain_is_idle(trans->filters); }

int write_around_chain(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!length) return 1;
  if (!vorna_conn_output(trans->conn, bytes, length)) return 0;
  if (!trans->head_sent) {
    trans->head_bytes += length;
    return 1;
  }
  trans->body_bytes += length;
  tell_counting_stages(trans, length);
  return 1;
}

int pass_end_of_body(vorna_trans* trans) {
  if (around_chain(trans)) return 1;
  vorna_filter_buffer end{};
  vorna_filter_buffer_set_end(&end);
  return run_chain(trans, end);
}

bool has_counting_stage(vorna_trans* trans) {
  vorna_server* server = vorna_trans_server(trans);
  for (uint32_t i = 0; server && i < server->stage_bypass_count; ++i) {
    if (server->stage_bypasses[i].count) return true;
  }
  return false;
}

// A counting stage hears of a long file piece by piece, so that what it
// shows of a download grows while the download runs.
constexpr uint64_t counted_file_piece = uint64_t(8) << 20;

int file_to_socket(vorna_trans* trans, vorna_file* file, uint64_t offset, uint64_t length) {
  if (!release_held(trans, trans->output_buffer, vorna_trans_filter_write)) return 0;
  uint64_t piece_limit = has_counting_stage(trans) ? counted_file_piece : length;
  int complete = 1;
  while (complete && length > 0) {
    uint64_t piece = length < piece_limit ? length : piece_limit, sent = 0;
    complete = vorna_conn_output_file(trans->conn, file->record.fd, offset, piece, &sent);
    trans->body_bytes += sent;
    if (sent) tell_counting_stages(trans, sent);
    offset += piece;
    length -= piece;
  }
  return complete;
}

// A small file's bytes are read straight into the connection's held output,
// behind the head they leave with, when they would pass every stage
// unchanged anyway: the copy through a buffer of the caller's is saved.
// -1 when there is no such room (the caller takes the usual way).
int file_behind_head(vorna_trans* trans, vorna_file* file, uint64_t length) {
  if (!trans->head_sent || !around_chain(trans)) return -1;
  if (!release_held(trans, trans->output_buffer, vorna_trans_filter_write)) return 0;
  char* room = vorna_conn_output_room(trans->conn, length);
  if (!room) return -1;
  uint64_t got = 0;
  while (got < length) {
    int64_t n = vorna_file_read(file, room + got, uint32_t(length - got));
    if (n <= 0) break;
    got += uint64_t(n);
  }
  vorna_conn_output_commit(trans->conn, got);
  trans->body_bytes += got;
  if (got) tell_counting_stages(trans, got);
  return got == length ? 1 : 0;
}

int file_through_chain(vorna_trans* trans, vorna_file* file, uint64_t length, char* buffer, uint32_t buffer_size) {
  while (length > 0) {
    int64_t n = vorna_file_read(file, buffer, length < buffer_size ? uint32_t(length) : buffer_size);
    if (n <= 0 || !vorna_trans_output_write(trans, buffer, uint64_t(n))) return 0;
    length -= uint64_t(n);
  }
  return 1;
}

}  // namespace

namespace vorna::trans_parts {

void free_area(vorna_trans* trans, vorna_trans_buffer& buffer) {
  if (buffer.data) vorna_mempool_free(trans->pool, std::exchange(buffer.data, nullptr));
  buffer.size = 0;
  buffer.used = 0;
}

void free_output(vorna_trans* trans) {
  free_area(trans, trans->output_buffer);
  free_area(trans, trans->write_buffer);
  if (vorna_filter_chain* chain = std::exchange(trans->filters, nullptr)) {
    vorna_filter_chain_free(chain);
    vorna_mempool_free(trans->pool, chain);
  }
}

}  // namespace vorna::trans_parts

uint32_t vorna_filter_run_for_host(vorna_vhost* host, vorna_server* server, vorna_trans* trans,
                                   vorna_filter_chain* chain) {
  vorna_hook_list* server_list = server ? vorna_server_hook_list(server, VORNA_SERVER_HOOK_OUTPUT) : nullptr;
  if (!server_list) {
    vorna_error_set(EINVAL);
    return VORNA_HOOK_FAILED;
  }
  return vorna_filter_run(host ? host->hooks[VORNA_HOST_HOOK_FILTER] : nullptr, server_list, trans, chain);
}

int vorna_trans_set_output_hooks(vorna_trans* trans, vorna_trans_head_fn head, vorna_trans_body_fn body,
                                 vorna_trans_finish_fn finish) {
  if (!trans) return vorna_fail(EINVAL);
  trans->head_routine = head;
  trans->body_routine = body;
  trans->finish_routine = finish;
  return 1;
}

int vorna_trans_set_output_buffer(vorna_trans* trans, uint64_t size) {
  if (!trans) return vorna_fail(EINVAL);
  int passed = release_held(trans, trans->output_buffer, vorna_trans_filter_write);
  return resize(trans, trans->output_buffer, size) && passed;
}

int vorna_trans_set_write_buffer(vorna_trans* trans, uint64_t size) {
  if (!trans) return vorna_fail(EINVAL);
  int flushed = vorna_trans_write_body(trans, nullptr, 0);
  return resize(trans, trans->write_buffer, size) && flushed;
}

int vorna_trans_write_raw(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans) return vorna_fail(EINVAL);
  if (!bytes || !length) return 1;
  return vorna_trans_output_write(trans, bytes, length);
}

int vorna_trans_write_body(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans || (!bytes && length)) return vorna_fail(EINVAL);
  if (!bytes) return release_held(trans, trans->write_buffer, vorna_trans_output_write);
  return gather(trans, trans->write_buffer, bytes, length, vorna_trans_output_write);
}

int vorna_trans_output_write(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans || (!bytes && length)) return vorna_fail(EINVAL);
  return gather(trans, trans->output_buffer, bytes, length, vorna_trans_filter_write);
}

int vorna_trans_filter_write(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans || (!bytes && length)) return vorna_fail(EINVAL);
  if (around_chain(trans)) return write_around_chain(trans, bytes, length);
  auto* at = static_cast<const char*>(bytes);
  do {
    uint64_t piece = length < largest_piece ? length : largest_piece;
    if (!run_chain(trans, vorna_filter_buffer{piece ? at : nullptr, uint32_t(piece), nullptr})) return 0;
    if (piece) at += piece;
    length -= piece;
  } while (length);
  return 1;
}

int vorna_trans_flush_output(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  if (!trans->head_sent) return release_held(trans, trans->output_buffer, vorna_trans_filter_write);
  return vorna_trans_write_body(trans, nullptr, 0) &&
         release_held(trans, trans->output_buffer, vorna_trans_filter_write) && pass_end_of_body(trans);
}

int vorna_trans_output_file(vorna_trans* trans, vorna_file* file, uint64_t offset, uint64_t length, char* buffer,
                            uint32_t buffer_size) {
  if (!trans || !file || !buffer || !buffer_size) return vorna_fail(EINVAL);
  if (length > largest_copied_file) {
    if (straight_to_socket(trans)) return file_to_socket(trans, file, offset, length);
  } else if (length > 0) {
    int held = file_behind_head(trans, file, length);
    if (held >= 0) return held;
  }
  return file_through_chain(trans, file, length, buffer, buffer_size);
}
