/*
 * Compresses response bodies with gzip while they pass through a host's output filters, and counts
 * the bytes before and after. Configuration fills a host record with the level, scope patterns and
 * media types, and registers the hooks. For a response, vorna_compress_decide runs first; when the
 * response qualifies, it starts a zlib stream in the request slot and changes the headers.
 * vorna_compress_filter then feeds the body through that stream into a fixed buffer, and passes
 * bytes on untouched when no stream was started. When a stream ends, the host's and the server's
 * counters are raised together under one lock.
 */
#include "modules/compress/compress.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "http/cgienv.h"
#include "http/filter.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/counter.h"
#include "runtime/error.h"
#include "runtime/mediatype.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

constexpr uint32_t default_level = 6;
constexpr uint32_t highest_level = 9;
// One call of the filter hands on at most this many bytes; the rest of a larger result waits in
// zlib or in the unread input for the next calls.
constexpr uint32_t output_room = 4096;
constexpr int gzip_window_bits = 31;  // a 32 KiB window with the gzip wrapper
// With a 32 KiB window, deflate then holds about (1 << 17) + (1 << 17) bytes, 256 KiB, for each
// response being compressed, taken from the transaction's pool.
constexpr int memory_level = 8;
constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;

vorna::module_slot host_slot;
vorna::module_slot server_slot;
vorna::module_slot request_slot;

// The three accessors give null when the object has no record, and their callers test for it.
vorna_compress_host* host_record(vorna_vhost* host) { return host_slot.get<vorna_compress_host>(host); }
vorna_compress_counters* server_record(vorna_server* server) {
  return server_slot.get<vorna_compress_counters>(server);
}
vorna_compress_request* request_record(vorna_trans* trans) { return request_slot.get<vorna_compress_request>(trans); }

// The three counters of either record, by their common order.
struct counter_refs {
  uint64_t& total;
  uint64_t& original;
  uint64_t& compressed;
};
// Initialization goes by position and all three fields are uint64_t, so a swapped pair would
// compile and silently mix up the counters.
counter_refs counters_of(vorna_compress_host* h) { return {h->total, h->original, h->compressed}; }
counter_refs counters_of(vorna_compress_counters* c) { return {c->total, c->original, c->compressed}; }

// Saving and loading share this loop. The cursor works on a local copy, so the live counter is
// touched only through the counter calls. The result of the cursor call is ignored: a count that
// cannot be read does not fail the configuration.
int persist_counters(counter_refs c, vorna_conf_cursor* cursor) {
  bool writing = vorna_conf_is_writing(cursor) == VORNA_CONF_WRITE;
  // The names are the keys of the saved state; renaming one leaves counts saved earlier unread.
  const struct {
    const char* name;
    uint64_t& counter;
  } rows[] = {{"total", c.total}, {"original", c.original}, {"compressed", c.compressed}};
  for (const auto& row : rows) {
    uint64_t value = vorna_counter_load(row.counter);
    vorna_conf_io_u64(cursor, row.name, &value, 0, 0, 0);
    // Storing while saving could undo work: if 10 was loaded and another thread then made it 11,
    // writing back 10 would lose that response.
    if (!writing) vorna_counter_store(row.counter, value);
  }
  return 1;
}

void reset_counters(counter_refs c) {
  vorna_counter_store(c.total, 0);
  vorna_counter_store(c.original, 0);
  vorna_counter_store(c.compressed, 0);
}

// ---- Slots -----------------------------------------------------------------------

void free_host(uint64_t value, vorna_object* host) {
  // The arrays go before the record, because their pointers live in it. vorna_compress_init also
  // calls this for a half-built record, whose arrays may still be null.
  auto* record = reinterpret_cast<vorna_compress_host*>(value);
  if (!record) return;
  vorna_drop(record->deny);
  vorna_drop(record->allow);
  vorna_drop(record->mime_types);
  vorna_mempool_free(host ? host->pool : nullptr, record);
}

void free_counters(uint64_t value, vorna_object* server) {
  if (value) vorna_mempool_free(server ? server->pool : nullptr, reinterpret_cast<void*>(value));
}

void free_request(uint64_t value, vorna_object* trans) {
  auto* record = reinterpret_cast<vorna_compress_request*>(value);
  if (!record) return;
  // Has to come before the record is freed: the stream lies inside it, and deflateEnd gives zlib's
  // blocks back through pool_free. A stream that did not start has nothing to end.
  if (record->started) deflateEnd(&record->stream);
  vorna_mempool_free(trans ? trans->pool : nullptr, record);
}

vorna_slot_registry* registry(vorna_slot_registry* const* schemas, uint32_t level) {
  return schemas ? schemas[level] : nullptr;
}

// ---- zlib's memory from the transaction's pool -------------------------------------

voidpf pool_alloc(voidpf opaque, uInt items, uInt size) {
  // Widened before multiplying, since 65536 items of 65536 bytes would wrap to 0 in 32 bits. A
  // null result makes deflateInit2 fail, and the response then goes out uncompressed.
  return vorna_mempool_alloc(static_cast<vorna_mempool*>(opaque), uint64_t(items) * size);
}

void pool_free(voidpf opaque, voidpf block) { vorna_mempool_free(static_cast<vorna_mempool*>(opaque), block); }

// ---- The decision ----------------------------------------------------------------

std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // Text of blanks alone ends here; substr with npos as its start would throw.
  if (start == text.npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The quality of one element of the list ("coding;q=0.5"); 1 without one.
double quality_of(std::string_view parameters) {
  // Walks the parameters until one is named q. For "level=1; q=0.5" the first turn skips "level=1"
  // and the second returns 0.5. A q whose value is no number gives 0, which the caller takes as a
  // refusal.
  while (!parameters.empty()) {
    size_t next = parameters.find(';');
    std::string_view parameter = trimmed(parameters.substr(0, next));
    parameters = next == parameters.npos ? std::string_view() : parameters.substr(next + 1);
    size_t equals = parameter.find('=');
    if (equals == parameter.npos || !vorna_ascii_iequals(trimmed(parameter.substr(0, equals)), "q")) continue;
    // strtod needs a terminated string, and a view into the middle of the header has no terminator
    // of its own.
    std::string value(trimmed(parameter.substr(equals + 1)));
    return std::strtod(value.c_str(), nullptr);
  }
  return 1;
}

std::string request_header_text(vorna_trans* trans, const char* name, bool* present = nullptr) {
  vorna_string* value = vorna_nvlist_peek(trans->request_headers, name);
  if (present) *present = value != nullptr;
  return value ? vorna_string_text(value) : "";
}

// 1.1 and 2.0 pass, 1.0 does not, and a version that cannot be determined counts as too old.
bool at_least_http11(vorna_trans* trans) {
  uint32_t major = 0, minor = 0;
  if (!vorna_trans_version(trans, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 1);
}

// A Content-Range counts the bytes of the file as it is, so a partial
// answer cannot be coded anew.
bool status_allows(uint32_t status, const vorna_compress_host* host) {
  // So 206 and 304 are left alone, and 404 is compressed only when errorpages is set.
  return status == 200 || (status >= 400 && host->errorpages);
}

bool type_allowed(vorna_trans* trans, const vorna_compress_host* host, bool old_mozilla) {
  vorna_string* header = vorna_nvlist_peek(trans->response_headers, "Content-Type");
  if (!header) return false;
  vorna::ref<vorna_mediatype> type = vorna::ref<vorna_mediatype>::adopt(vorna_mediatype_new(vorna_string_text(header)));
  if (!type) return false;
  // Tested on the raw header; the trailing star also catches a value with parameters, such as
  // "text/html; charset=utf-8".
  if (old_mozilla && vorna_wildcard_matches("text/html*", vorna_string_text(header), 1)) return false;
  // An empty pattern list admits nothing, so a host without configured media types compresses no
  // response. A match is reported as 0.
  for (uint32_t i = 0; i < vorna_array_count(host->mime_types); ++i) {
    auto* pattern = static_cast<vorna_mediatype*>(vorna_array_get(host->mime_types, i));
    if (vorna_mediatype_match(pattern, type.get(), VORNA_STRING_NOCASE | VORNA_STRING_WILDCARD) == 0) return true;
  }
  return false;
}

// Browsers of the Mozilla/4.06 to 4.08 line break on compressed bodies;
// other Mozilla/4 ones on compressed pages only.
bool browser_allows(const std::string& agent, bool* old_mozilla) {
  *old_mozilla = false;
  // Has to be tested first: Internet Explorer also calls itself Mozilla/4, as in "Mozilla/4.0
  // (compatible; MSIE 6.0)", and would otherwise be held back from compressed pages. "Mozilla/4.5"
  // without MSIE passes with old_mozilla set.
  if (agent.find("MSIE") != std::string::npos) return true;
  if (vorna_wildcard_matches("Mozilla/4.0[678]*", agent.c_str(), 0)) return false;
  *old_mozilla = vorna_wildcard_matches("Mozilla/4*", agent.c_str(), 0) == 1;
  return true;
}

bool should_compress(vorna_trans* trans, const vorna_compress_host* host, bool* old_mozilla) {
  // A HEAD answer has no body to deflate. A nested transaction may write its body into a parent's,
  // as the customerrors pages do, so coding it here would put gzip data inside the outer body.
  if (trans->method == VORNA_METHOD_HEAD || !at_least_http11(trans) || vorna_trans_depth(trans) != 0) return false;
  if (!status_allows(trans->status, host)) return false;
  // A body that is already coded must not be coded again. This also turns away a response whose
  // stream was started before, since set_headers adds Content-Encoding.
  if (vorna_trans_has_response_header(trans, "Transfer-Encoding") ||
      vorna_trans_has_response_header(trans, "Content-Encoding"))
    return false;
  if (!vorna_compress_accepts_gzip(request_header_text(trans, "Accept-Encoding").c_str())) return false;
  if (!browser_allows(request_header_text(trans, "User-Agent"), old_mozilla)) return false;
  // Depends on browser_allows having run, which fills in old_mozilla.
  if (!type_allowed(trans, host, *old_mozilla)) return false;
  vorna_string* path = trans->script_path ? trans->script_path : trans->path;
  // Only a result of exactly 1 allows; a denial or another result leaves the response as it is.
  return path && vorna_scope_allows(path, host->deny, host->allow, host->order) == 1;
}

vorna_compress_request* make_request_record(vorna_trans* trans) {
  if (vorna_compress_request* record = request_record(trans)) return record;
  auto* record = static_cast<vorna_compress_request*>(vorna_mempool_alloc(trans->pool, sizeof(vorna_compress_request)));
  if (!record) return nullptr;
  *record = vorna_compress_request{};
  // Once the slot holds the record, free_request disposes of it with the transaction; when the
  // slot refuses it, it has to be freed here.
  if (request_slot.set(trans, record)) return record;
  vorna_mempool_free(trans->pool, record);
  return nullptr;
}

bool start_stream(vorna_trans* trans, const vorna_compress_host* host) {
  vorna_compress_request* record = make_request_record(trans);
  if (!record) return false;
  // Zeroing leaves avail_out at 0, which deflate_piece reads as "no buffer yet". From deflateInit2
  // on, zlib's state points back to this z_stream, so the record must not be moved or copied.
  record->stream = z_stream{};
  record->stream.zalloc = pool_alloc;
  record->stream.zfree = pool_free;
  record->stream.opaque = trans->pool;
  if (deflateInit2(&record->stream, int(host->level), Z_DEFLATED, gzip_window_bits, memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // Set only after zlib accepted the settings. The filter, the bypass test and free_request go by
  // this flag, so a failed start leaves a record that they treat as idle.
  record->started = 1;
  return true;
}

void set_headers(vorna_trans* trans) {
  bool msie = request_header_text(trans, "User-Agent").find("MSIE") != std::string::npos;
  // Internet Explorer asking directly gets "Vary: User-Agent" alone. When a Via header shows a
  // proxy on the way, it gets both values, like other browsers, as a shared cache may serve
  // clients that do not accept gzip.
  if (!msie || vorna_trans_has_request_header(trans, "Via"))
    vorna_trans_append_response_header(trans, "Vary", "Accept-Encoding");
  vorna_trans_append_response_header(trans, "Vary", "User-Agent");
  vorna_trans_set_response_header(trans, "Content-Encoding", "gzip");
  // The length counted the uncoded body, and the coded size is not known until the stream ends,
  // long after the head has gone out.
  vorna_trans_remove_response_headers(trans, "Content-Length");
}

// ---- The filter stage ----------------------------------------------------------------

struct stage_state {
  // The output buffer points straight into this array, so its bytes must stay until the following
  // stages have taken them.
  char buffer[output_room];
  // Set when the stream has ended or failed; the next call then goes to after_end instead of
  // deflate.
  uint32_t finished;
  // Counts what deflate consumed, not what it was offered, so input left over for the next call is
  // not counted twice.
  uint64_t bytes_in;
  uint64_t bytes_out;
};

// The state hangs on the stage's output buffer and is found there again on later calls. Pool
// memory is not assumed to be zeroed, so the fields are set by hand; the character buffer needs no
// clearing.
stage_state* state_of(vorna_trans* trans, vorna_filter_buffer* output) {
  if (!output->stage_state) {
    auto* state = static_cast<stage_state*>(vorna_mempool_alloc(trans->pool, sizeof(stage_state)));
    if (!state) return nullptr;
    state->finished = 0;
    state->bytes_in = state->bytes_out = 0;
    output->stage_state = state;
  }
  return static_cast<stage_state*>(output->stage_state);
}

// Readers of the statistics take the bytes before and after compression
// together: one seen without the other makes savings out of nothing.
std::mutex statistics_lock;

// Called once per stream, when it has ended, so broken or abandoned responses do not count. The
// functions for the console take the same lock and see either none or all of one response's
// additions.
void count_finished(vorna_trans* trans, const stage_state* state) {
  std::lock_guard<std::mutex> hold(statistics_lock);
  if (vorna_compress_host* host = host_record(trans->vhost)) {
    vorna_counter_add(host->total, 1);
    vorna_counter_add(host->original, state->bytes_in);
    vorna_counter_add(host->compressed, state->bytes_out);
  }
  if (vorna_compress_counters* server = server_record(vorna_trans_server(trans))) {
    vorna_counter_add(server->total, 1);
    vorna_counter_add(server->original, state->bytes_in);
    vorna_counter_add(server->compressed, state->bytes_out);
  }
}

// Once the stream ended, bytes after it are dropped and the end of the body
// goes on.
void after_end(vorna_trans* trans, vorna_filter_buffer* input, vorna_filter_buffer* output) {
  // Read before the input is consumed, because the branch below still has to know whether the end
  // had arrived.
  bool end = vorna_filter_buffer_is_end(input);
  vorna_filter_buffer_consume(input);
  vorna_mempool_free(trans->pool, std::exchange(output->stage_state, nullptr));
  if (end) {
    vorna_filter_buffer_set_end(output);
  } else {
    vorna_filter_buffer_set(output, nullptr, 0);
  }
}

// Deflates what the input holds into the state's buffer, leaving in the
// input what did not fit; the end of the body finishes the stream.
int deflate_piece(z_stream& stream, vorna_filter_buffer* input, stage_state* state, bool* ended) {
  bool end = vorna_filter_buffer_is_end(input);
  // At the end there are no new bytes, only those zlib still holds. The cast drops const for
  // zlib's interface; deflate only reads its input.
  stream.next_in = end ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(input->data));
  stream.avail_in = end ? 0 : input->length;
  if (stream.avail_out == 0) {
    stream.next_out = reinterpret_cast<Bytef*>(state->buffer);
    stream.avail_out = output_room;
  }
  int flush = end ? Z_FINISH : Z_NO_FLUSH;
  // Runs until zlib can do no more. For a piece of 1000 bytes, the first turn typically takes them
  // all and returns Z_OK with room left; the second finds nothing to do, gets Z_BUF_ERROR, and the
  // call returns.
  for (;;) {
    uInt before = stream.avail_in;
    int result = deflate(&stream, flush);
    // An end mark stays in the input, so that a Z_FINISH which fills the buffer is continued on
    // the next call.
    if (!end) {
      state->bytes_in += before - stream.avail_in;
      if (stream.avail_in == 0) {
        vorna_filter_buffer_set(input, nullptr, 0);
      } else {
        vorna_filter_buffer_set(input, reinterpret_cast<const char*>(stream.next_in), stream.avail_in);
      }
    }
    *ended = result == Z_STREAM_END;
    // Z_BUF_ERROR only says that no progress was possible and leaves the stream usable. A full
    // buffer also stops the loop, with ended still false, so the caller can hand the bytes on
    // first.
    if (result == Z_BUF_ERROR || result == Z_STREAM_END || stream.avail_out == 0) return Z_OK;
    if (result != Z_OK) return result;
  }
}

// The test for the stage bypass registered in vorna_compress_configure: nonzero when this
// transaction has no running stream, so the filter would merely pass its bytes on.
int always_when_idle(vorna_trans* trans) {
  vorna_compress_request* record = request_record(trans);
  return !record || !record->started;
}

bool read_mime_types(vorna_conf_cursor* cursor, vorna_compress_host* host) {
  if (!vorna_conf_enter_existing(cursor, "mimes", 0)) return true;
  bool read = true;
  if (vorna_conf_enter_existing(cursor, "allow", 0)) {
    // read is tested before entering the next item, so a failure cannot leave an entered item
    // without its leave. The drop and the leave below run for a bad item too.
    for (uint32_t i = 0; read && vorna_conf_enter_existing(cursor, "mime", i); ++i) {
      vorna_string* text = nullptr;
      vorna_conf_get_string(cursor, nullptr, &text, nullptr);
      if (text && vorna_string_length(text)) {
        vorna_mediatype* type = vorna_mediatype_create(host->mime_types->pool, part_flags, vorna_string_text(text));
        if (!type) {
          vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Bad media type");
          read = false;
        } else if (!vorna_array_push(host->mime_types, type)) {
          // The array did not take the type, so the reference is still held here. After a
          // successful push, the array releases it.
          vorna_object_release(type);
          read = false;
        }
      }
      vorna_drop(text);
      vorna_conf_leave(cursor);
    }
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return read;
}

// add_variables pairs these names with its values by index, so both lists must keep the same
// order: total, compressed, original. The records keep original before compressed.
constexpr std::array<std::string_view, 3> variable_names = {"COMPRESS_TOTAL", "COMPRESS_OUTPUT",
                                                             "COMPRESS_ORIGINAL_OUTPUT"};
using scope_names = std::array<std::string, variable_names.size()>;

void add_variables(vorna_nvlist* environment, const scope_names& names, counter_refs c) {
  const uint64_t values[] = {vorna_counter_load(c.total), vorna_counter_load(c.compressed),
                             vorna_counter_load(c.original)};
  for (size_t i = 0; i < names.size(); ++i) vorna_cgienv_add_number(environment, {names[i]}, values[i]);
}

}  // namespace

bool vorna_compress_accepts_gzip(const char* accept_encoding) {
  std::string_view list = accept_encoding ? accept_encoding : "";
  // Takes one element per turn. In "deflate, gzip;q=0.5" the first has no gzip and is skipped; the
  // second has quality 0.5 and is accepted. A gzip with q=0 does not end the search, so "gzip;q=0,
  // x-gzip" is still accepted. A lone "*" does not count.
  while (!list.empty()) {
    size_t next = list.find(',');
    std::string_view element = list.substr(0, next);
    list = next == list.npos ? std::string_view() : list.substr(next + 1);
    size_t semicolon = element.find(';');
    std::string_view coding = element.substr(0, semicolon);
    if (coding.find("gzip") == coding.npos) continue;
    if (semicolon == element.npos || quality_of(element.substr(semicolon + 1)) > 0) return true;
  }
  return false;
}

// ---- Module routines -------------------------------------------------------------------

int vorna_compress_server_init(vorna_object* server) {
  if (!server) return vorna_fail(EINVAL);
  auto* counters = static_cast<vorna_compress_counters*>(vorna_mempool_alloc(server->pool, sizeof(vorna_compress_counters)));
  if (!counters) return 0;
  *counters = vorna_compress_counters{};
  // The slot frees the counters with the server from here on; only a refused record is freed by
  // hand.
  if (server_slot.set(server, counters)) return 1;
  vorna_mempool_free(server->pool, counters);
  return 0;
}

int vorna_compress_server_install(vorna_slot_registry* const* schemas) {
  return server_slot.install(registry(schemas, VORNA_MODULE_SCHEMA_SERVER), "compress_server", free_counters);
}

int vorna_compress_server_configure(vorna_object*, vorna_conf_cursor*) { return 1; }

int vorna_compress_server_persist(vorna_object* server, vorna_conf_cursor* cursor) {
  vorna_compress_counters* counters = server_record(static_cast<vorna_server*>(server));
  // A server without a record has nothing to save or load, which is not an error.
  return counters ? persist_counters(counters_of(counters), cursor) : 1;
}

int vorna_compress_init(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!host) return vorna_fail(EINVAL);
  auto* record = static_cast<vorna_compress_host*>(vorna_mempool_alloc(host->pool, sizeof(vorna_compress_host)));
  if (!record) return 0;
  *record = vorna_compress_host{};
  record->order = VORNA_SCOPE_ALLOW_DENY;
  record->level = default_level;
  record->deny = vorna_array_create(host->pool, part_flags, vorna_array_release_object, nullptr);
  record->allow = vorna_array_create(host->pool, part_flags, vorna_array_release_object, nullptr);
  record->mime_types = vorna_array_create(host->pool, part_flags, vorna_array_release_object, nullptr);
  if (!record->deny || !record->allow || !record->mime_types ||
      !host_slot.set(host, record)) {
    // The record was zeroed on creation, so arrays that could not be made are null here and those
    // that were made are released.
    free_host(reinterpret_cast<uint64_t>(record), host);
    return 0;
  }
  // Added whatever the configuration says, so scripts see the counters even on a host whose level
  // is 0.
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CGIENV, VORNA_HOOK_PRIORITY_LAST, vorna_compress_export_variables);
}

int vorna_compress_install(vorna_slot_registry* const* schemas) {
  // Both slots are called "compress" but live in different registries, one for hosts and one for
  // requests.
  return host_slot.install(registry(schemas, VORNA_MODULE_SCHEMA_HOST), "compress", free_host) &&
         request_slot.install(registry(schemas, VORNA_MODULE_SCHEMA_REQUEST), "compress", free_request);
}

int vorna_compress_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* host = static_cast<vorna_vhost*>(object);
  vorna_compress_host* record = host_record(host);
  if (!record || !cursor) return vorna_fail(EINVAL);
  uint32_t level = default_level, errorpages = 0;
  if (!vorna_conf_get_uint(cursor, "level", &level, default_level, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_bool(cursor, "errorpages", &errorpages, 0, VORNA_CONF_SEVERITY_ERROR))
    return 0;
  // A level above the range is lowered, not refused: 12 becomes 9.
  record->level = level < highest_level ? level : highest_level;
  record->errorpages = errorpages;
  bool read = vorna_scope_read(cursor, record->deny, record->allow, &record->order) == 1 &&
              read_mime_types(cursor, record);
  // Level 0 registers neither hook, so no stream is ever started for this host. Scope and media
  // types were read all the same, so mistakes in them still fail the configuration.
  if (record->level == 0) return read ? 1 : 0;
  // The decision runs last in its stage and judges the headers as the earlier hooks left them. The
  // filter relies on it, doing nothing until it has started a stream.
  bool registered = vorna_vhost_add_hook(host, VORNA_HOST_HOOK_FILTER, VORNA_HOOK_PRIORITY_MIDDLE, vorna_compress_filter) &&
                    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_PREHEADERS, VORNA_HOOK_PRIORITY_LAST,
                                         vorna_compress_decide);
  // Files this host leaves uncompressed may still go straight to the socket.
  if (host->server) {
    const vorna_stage_bypass bypass{vorna_compress_filter, always_when_idle, nullptr};
    vorna_server_add_stage_bypass(host->server, &bypass);
  }
  return read && registered ? 1 : 0;
}

int vorna_compress_persist(vorna_object* host, vorna_conf_cursor* cursor) {
  vorna_compress_host* record = host_record(static_cast<vorna_vhost*>(host));
  return record ? persist_counters(counters_of(record), cursor) : 1;
}

uint32_t vorna_compress_decide(vorna_trans* trans, void*) {
  vorna_compress_host* host = trans ? host_record(trans->vhost) : nullptr;
  bool old_mozilla = false;
  if (!host || !should_compress(trans, host, &old_mozilla)) return VORNA_HOOK_CONTINUE;
  // The headers may change only after the stream has started; otherwise a plain body would go out
  // marked as gzip. A failed start is no error for the response, which simply stays uncompressed.
  if (!start_stream(trans, host)) return VORNA_HOOK_CONTINUE;
  set_headers(trans);
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_compress_filter(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!trans || !chain) return VORNA_HOOK_CONTINUE;
  vorna_filter_buffer* input = chain->stage_input;
  vorna_filter_buffer* output = chain->stage_output;
  vorna_compress_request* record = request_record(trans);
  // What passes before head_sent is set must stay plain, since the client has to read the head to
  // learn of the coding.
  if (!record || !record->started || vorna_trans_is_internal(trans) || !trans->head_sent) {
    vorna_filter_buffer_pass(input, output);
    return VORNA_HOOK_CONTINUE;
  }
  if (!input->data) {
    vorna_filter_buffer_set(output, nullptr, 0);
    return VORNA_HOOK_CONTINUE;
  }
  stage_state* state = state_of(trans, output);
  if (!state) {
    vorna_filter_buffer_pass(input, output);
    return VORNA_HOOK_CONTINUE;
  }
  if (state->finished) {
    after_end(trans, input, output);
    return VORNA_HOOK_CONTINUE;
  }
  z_stream& stream = record->stream;
  bool ended = false;
  // Room and start are taken before deflating, which moves next_out and avail_out. On a fresh
  // stream the room is 4096; if 3000 is left afterwards, 1096 bytes were produced, beginning at
  // start.
  uInt room_before = stream.avail_out == 0 ? output_room : stream.avail_out;
  const char* start = stream.avail_out == 0 ? state->buffer : reinterpret_cast<const char*>(stream.next_out);
  if (deflate_piece(stream, input, state, &ended) != Z_OK) {
    // A broken stream takes nothing more; the end of the body still goes on.
    state->finished = 1;
    if (!vorna_filter_buffer_is_end(input)) vorna_filter_buffer_consume(input);
    vorna_filter_buffer_set(output, nullptr, 0);
    return VORNA_HOOK_CONTINUE;
  }
  uint32_t produced = room_before - stream.avail_out;
  // Deflate may absorb a small piece and give nothing back yet; the output is then set to null.
  vorna_filter_buffer_set(output, produced ? start : nullptr, produced);
  state->bytes_out += produced;
  if (ended) {
    // Comes after bytes_out has taken in the last piece, trailer included. The end mark itself
    // goes on with the next call, through after_end, because the output now carries these bytes.
    count_finished(trans, state);
    state->finished = 1;
  } else {
    // The stages behind have taken the buffer before this one runs again.
    stream.next_out = reinterpret_cast<Bytef*>(state->buffer);
    stream.avail_out = output_room;
  }
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_compress_export_variables(vorna_trans* trans, void* environment) {
  if (!trans || !environment) return VORNA_HOOK_CONTINUE;
  auto* list = static_cast<vorna_nvlist*>(environment);
  // Every CGI environment gets these: their names are joined once.
  static const scope_names host_names = vorna_cgienv_names("X_VORNA_STATS_HOST_", variable_names);
  static const scope_names server_names = vorna_cgienv_names("X_VORNA_STATS_SERVER_", variable_names);
  if (vorna_compress_host* host = host_record(trans->vhost)) add_variables(list, host_names, counters_of(host));
  if (vorna_compress_counters* server = server_record(vorna_trans_server(trans)))
    add_variables(list, server_names, counters_of(server));
  return VORNA_HOOK_CONTINUE;
}

// The copy shares the record's deny, allow and mime_types arrays without taking references: the
// caller must not release them or use them after the host is gone. Without a record, out is left
// untouched.
int vorna_compress_get_host_stats(vorna_vhost* host, vorna_compress_host* out) {
  vorna_compress_host* record = host_record(host);
  if (!record || !out) return 0;
  std::lock_guard<std::mutex> hold(statistics_lock);
  *out = *record;
  counter_refs counters = counters_of(record);
  out->total = vorna_counter_load(counters.total);
  out->original = vorna_counter_load(counters.original);
  out->compressed = vorna_counter_load(counters.compressed);
  return 1;
}

int vorna_compress_get_server_stats(vorna_server* server, vorna_compress_counters* out) {
  vorna_compress_counters* record = server_record(server);
  if (!record || !out) return 0;
  std::lock_guard<std::mutex> hold(statistics_lock);
  *out = vorna_compress_counters{vorna_counter_load(record->total), vorna_counter_load(record->original), vorna_counter_load(record->compressed)};
  return 1;
}

// Settings stay as they are. The server's sum keeps what this host added to it, so after a reset
// the hosts' counters no longer add up to the server's.
void vorna_compress_reset_host_stats(vorna_vhost* host) {
  if (vorna_compress_host* record = host_record(host)) reset_counters(counters_of(record));
}

void vorna_compress_reset_server_stats(vorna_server* server) {
  if (vorna_compress_counters* record = server_record(server)) reset_counters(counters_of(record));
}

const vorna_module vorna_compress_module = {
    VORNA_MODULE_LEVEL_HOST,   "compress", vorna_compress_init, vorna_compress_install, "compress",
    vorna_compress_configure,  nullptr,    vorna_compress_persist, nullptr,
};

const vorna_module vorna_compress_server_module = {
    VORNA_MODULE_LEVEL_SERVER,        "compress_server", vorna_compress_server_init, vorna_compress_server_install,
    "compress",                       vorna_compress_server_configure, nullptr, vorna_compress_server_persist,
    nullptr,
};
