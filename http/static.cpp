#include "http/static.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/hook.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/ascii.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "runtime/token.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Trimmed at both ends, inner runs of blanks made one.
std::string tidy(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (char c : text) {
    if (is_blank(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

// Decimal digits only; false on none or on overflow.
bool read_decimal(std::string_view& text, uint64_t& value) {
  size_t n = 0;
  uint32_t overflow = 0;
  std::string digits;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return false;
  digits.assign(text.substr(0, n));
  value = vorna_string_parse_ulong_strict(digits.c_str(), nullptr, 10, &overflow);
  text.remove_prefix(n);
  return !overflow;
}

uint32_t stamp_of(const vorna_datetime_record& r) {
  return uint32_t(r.second + 1) * uint32_t(r.minute + 1) * uint32_t(r.year) * uint32_t(r.day + 1) *
         uint32_t(r.month + 1);
}

// The request headers a static reply reads, found in one walk of the list:
// no hook runs between the first look and the last, so they stay as found.
enum asked_header : uint32_t {
  content_disposition,
  range,
  if_range,
  if_none_match,
  if_modified_since,
  if_unmodified_since,
  asked_header_count
};
constexpr std::string_view asked_header_names[asked_header_count] = {
    "Content-Disposition", "Range", "If-Range", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};

// The response headers a whole-file reply sets itself.
enum own_header : uint32_t { content_length, content_type, last_modified, own_header_count };
constexpr std::string_view own_header_names[own_header_count] = {"Content-Length", "Content-Type", "Last-Modified"};

bool header_date(const vorna_string* value, vorna_datetime_record* date) {
  return value && vorna_datetime_record_parse(date, vorna_string_text(value));
}

// Whether the stamp can be read as a calendar date; one between the epoch
// and the request time can, as the request time itself was one.
bool converts(time_t stamp, time_t request) {
  if (stamp >= 0 && stamp <= request) return true;
  vorna_datetime_record probe{};
  return vorna_datetime_record_from_time(&probe, &stamp, 0) != 0;
}

// The later of the file's two stamps, never after the request; false when
// the request has no time.
bool last_modified_time(vorna_trans* trans, time_t* out) {
  int64_t request = 0;
  if (!vorna_datetime_record_to_time(&trans->request_time, &request)) return false;
  time_t modified = time_t(trans->file_status.modification_time);
  time_t changed = time_t(trans->file_status.change_time);
  time_t chosen = time_t(request);
  if (converts(modified, chosen) && modified <= chosen) chosen = modified;
  // The status-change stamp may come from a finer clock than the request's
  // and so read a second ahead of it; a Last-Modified after Date is wrong.
  if (converts(changed, time_t(request)) && changed > chosen) chosen = std::min(changed, time_t(request));
  *out = chosen;
  return true;
}

// The header text of a file's date. A thread serves the same files again and
// again, so the last text it made is kept with the second it stands for.
bool http_date_of(time_t stamp, char* text) {
  thread_local time_t cached_stamp = -1;
  thread_local char cached[VORNA_DATETIME_HTTP_SIZE] = "";
  if (stamp != cached_stamp || stamp < 0) {
    vorna_datetime_record record{};
    char made[VORNA_DATETIME_HTTP_SIZE];
    if (!vorna_datetime_record_from_time(&record, &stamp, 0) || !vorna_datetime_record_format_http(&record, made))
      return false;
    std::memcpy(cached, made, VORNA_DATETIME_HTTP_SIZE);
    cached_stamp = stamp;
  }
  std::memcpy(text, cached, VORNA_DATETIME_HTTP_SIZE);
  return true;
}

// ---- One reply --------------------------------------------------------------------

// The working state of one static response; what it opened goes with it.
class static_reply {
 public:
  explicit static_reply(vorna_trans* trans) : trans_(trans), size_(trans->file_status.size) {}
  ~static_reply() {
    if (buffer_) vorna_mempool_free(vorna_context_default_pool(), buffer_);
  }
  static_reply(const static_reply&) = delete;
  static_reply& operator=(const static_reply&) = delete;

  uint32_t serve() {
    options_ = {1, 1, 1, nullptr, 0};
    if (!run_options()) return VORNA_HOOK_HANDLED;
    vorna_trans_peek_request_headers(trans_, asked_header_names, asked_, asked_header_count);
    read_ranges();
    if (!last_modified_time(trans_, &modified_)) return status(500);
    apply_if_range();
    if (!settle_ranges()) return VORNA_HOOK_HANDLED;
    if (!open()) return VORNA_HOOK_HANDLED;
    if (answered_by_conditionals()) return VORNA_HOOK_HANDLED;
    uint32_t typed = find_media_type();
    if (typed != VORNA_HOOK_CONTINUE) return typed;
    options_.phase = 1;
    options_.content_type = media_type_.c_str();
    if (!run_options()) return VORNA_HOOK_HANDLED;
    if (!prepare_head() || !vorna_trans_send_head(trans_)) return VORNA_HOOK_HANDLED;
    send_body();
    return VORNA_HOOK_HANDLED;
  }

 private:
  uint32_t status(uint32_t code) {
    vorna_trans_set_status(trans_, code);
    return VORNA_HOOK_HANDLED;
  }

  // The conditions compare calendar dates; most requests ask none, so the
  // date is made when one does.
  const vorna_datetime_record& modified_record() {
    if (!has_modified_record_) {
      vorna_datetime_record_from_time(&modified_record_, &modified_, 0);
      has_modified_record_ = true;
    }
    return modified_record_;
  }

  bool run_options() {
    if (!trans_->vhost) return true;
    return vorna_vhost_run_hook(trans_->vhost, VORNA_HOST_HOOK_RANGE, trans_, &options_) == VORNA_HOOK_CONTINUE;
  }

  // An internal request never gets ranges.
  void read_ranges() {
    if (!options_.ranges || vorna_trans_is_internal(trans_) || asked_[content_disposition]) return;
    std::string_view text = vorna_string_view(asked_[range]);
    if (!vorna_ascii_istarts_with(text, "bytes=")) return;
    text.remove_prefix(6);
    for (size_t comma; (comma = text.find(',')) != std::string_view::npos; text.remove_prefix(comma + 1))
      ranges_.emplace_back(text.substr(0, comma));
    ranges_.emplace_back(text);
  }

  // Ranges stand only while the client's copy is this file: a date that is
  // its modification time. This server sends no entity tags, so one in
  // If-Range names another copy, whose bytes must not be spliced with ours.
  void apply_if_range() {
    if (!options_.conditionals || ranges_.empty() || !asked_[if_range]) return;
    vorna_datetime_record date{};
    if (!header_date(asked_[if_range], &date) || vorna_datetime_record_compare(&date, &modified_record()) != 0)
      ranges_.clear();
  }

  // False once the response is decided: nothing satisfiable (416).
  bool settle_ranges() {
    uint64_t valid = 0, covered = 0;
    for (size_t i = ranges_.size(); i-- > 0;) {
      ranges_[i] = tidy(ranges_[i]);
      uint64_t start = 0, end = 0;
      if (ranges_[i].empty()) {
        ranges_.erase(ranges_.begin() + ptrdiff_t(i));
      } else if (vorna_http_range_parse(ranges_[i].c_str(), size_, &start, &end)) {
        ++valid;
        covered += end - start + 1;
      }
    }
    if (valid == 0 && !ranges_.empty()) {
      char text[48];
      std::snprintf(text, sizeof text, "bytes */%" PRIu64, size_);
      vorna_trans_set_kept_header(trans_, "Content-Range", text);
      status(416);
      return false;
    }
    // Many ranges, or overlapping ones that add up to more than the file,
    // would make a small request cost a large answer: the whole file is the
    // fair answer then.
    if (ranges_.size() > VORNA_STATIC_MAX_RANGES || covered > size_) ranges_.clear();
    return true;
  }

  bool open() {
    file_ = vorna::ref<vorna_file>::adopt(vorna_trans_take_mapped_file(trans_));
    if (!file_)
      file_ = vorna::ref<vorna_file>::adopt(
          vorna_file_open(vorna_string_text(trans_->file_path), VORNA_FILE_READ_ONLY | VORNA_FILE_READ, 0));
    if (!file_) {
      vorna_trans_set_status_from_errno(trans_, errno);
      return false;
    }
    buffer_ = static_cast<char*>(vorna_mempool_alloc(vorna_context_default_pool(), VORNA_STATIC_BLOCK));
    if (!buffer_) status(500);
    return buffer_ != nullptr;
  }

  bool answered_by_conditionals() {
    if (!options_.conditionals) return false;
    vorna_datetime_record date{};
    // If-None-Match decides alone when present; with no entity tag of ours
    // to match, the file is sent.
    bool asks_tags = asked_[if_none_match] != nullptr;
    if (!asks_tags && header_date(asked_[if_modified_since], &date) &&
        vorna_datetime_record_compare(&modified_record(), &date) <= 0) {
      status(304);
      return true;
    }
    if (header_date(asked_[if_unmodified_since], &date) && vorna_datetime_record_compare(&date, &modified_record()) < 0) {
      status(412);
      return true;
    }
    return false;
  }

  // CONTINUE when the media type is known.
  uint32_t find_media_type() {
    static constexpr std::string_view content_type = "Content-Type";
    vorna_string* present = nullptr;
    // Only a reply told not to look the type up takes the one it has.
    if (!options_.type_lookup) vorna_trans_peek_response_headers(trans_, &content_type, &present, 1);
    if (vorna_string_length(present)) {
      // A copy: setting the type replaces the value it is taken from.
      std::string text(vorna_string_view(present));
      vorna_trans_set_content_type(trans_, text.c_str());
    } else if (!vorna_trans_find_content_type(trans_)) {
      return vorna_error_get() == EINTR ? VORNA_HOOK_ABORT : VORNA_HOOK_HANDLED;
    }
    media_type_ = vorna_string_length(trans_->content_type) ? std::string(vorna_string_view(trans_->content_type))
                                                            : std::string(VORNA_VHOST_DEFAULT_TYPE);
    return VORNA_HOOK_CONTINUE;
  }

  // The date is our own text: it needs none of the checks a module's value gets.
  bool prepare_head() {
    vorna_string* present[own_header_count] = {};
    bool headers = ranges_.size() > 1 ? prepare_multipart() : prepare_single(present);
    char date[VORNA_DATETIME_HTTP_SIZE];
    return headers && http_date_of(modified_, date) && put(present[last_modified], "Last-Modified", date);
  }

  // Our own header text, which needs no check, into the response list. A
  // name the walk did not find there is appended without the search a set
  // would make; until a walk ran (walked_), every name is set.
  bool put(const vorna_string* present, std::string_view name, std::string_view value) {
    vorna_nvlist* list = trans_->response_headers;
    return walked_ && !present ? vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size())
                               : vorna_nvlist_set_bytes(list, name.data(), name.size(), value.data(), value.size());
  }

  // A multipart body carries no length: the connection's close ends it.
  bool prepare_multipart() {
    char boundary[64];
    vorna_http_range_boundary(trans_, media_type_.c_str(), boundary);
    boundary_ = boundary;
    std::string type = "multipart/byteranges; boundary=" + boundary_;
    vorna_trans_remove_response_headers(trans_, "Content-Length");
    vorna_trans_disable_chunked(trans_);
    vorna_trans_set_status(trans_, 206);
    return vorna_trans_set_response_header(trans_, "Content-Type", type.c_str());
  }

  bool prepare_single(vorna_string** present) {
    if (ranges_.size() == 1 && vorna_http_range_parse(ranges_[0].c_str(), size_, &start_, &end_)) {
      char text[96];
      std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, start_, end_, size_);
      vorna_trans_set_status(trans_, 206);
      return vorna_trans_set_kept_header(trans_, "Content-Range", text) &&
             vorna_trans_set_content_length(trans_, end_ - start_ + 1);
    }
    ranges_.clear();
    start_ = 0;
    end_ = size_ - 1;
    vorna_trans_set_status(trans_, 200);
    // Setting one of the three names leaves the others where the walk saw them.
    vorna_trans_peek_response_list(trans_, own_header_names, present, own_header_count);
    walked_ = true;
    char length[24];
    auto digits = std::to_chars(length, length + sizeof length, size_);
    if (!put(present[content_length], "Content-Length", std::string_view(length, size_t(digits.ptr - length))))
      return false;
    // The type its lookup set is in place, checked when it was set.
    vorna_string* type = present[content_type];
    if (type && vorna_string_view(type) == media_type_ && vorna_string_view(trans_->content_type) == media_type_)
      return true;
    return vorna_trans_set_content_type(trans_, media_type_.c_str());
  }

  void send_body() {
    if (trans_->no_body || trans_->finished || trans_->method == VORNA_METHOD_HEAD) return;
    bool complete = true;
    if (vorna_trans_is_internal(trans_)) {
      complete = send_internal();
    } else if (ranges_.size() > 1) {
      send_multipart();
    } else if (size_ > 0) {
      // A file just opened stands at its start already.
      complete = start_ == 0 ? vorna_trans_output_file(trans_, file_.get(), 0, end_ + 1, buffer_, VORNA_STATIC_BLOCK)
                             : vorna_http_send_file_range(trans_, file_.get(), start_, end_, buffer_, VORNA_STATIC_BLOCK);
    }
    // A file that shrank since its length was announced leaves the body
    // short: the client could only take what follows for the rest of it.
    for (vorna_trans* at = trans_; !complete && at; at = at->parent) vorna_trans_disable_keepalive(at);
  }

  // A subrequest's bytes take the way of every body write, so that its
  // output routines see them.
  bool send_internal() {
    uint64_t left = size_;
    while (left > 0) {
      int64_t n = vorna_file_read(file_.get(), buffer_, left < VORNA_STATIC_BLOCK ? uint32_t(left) : VORNA_STATIC_BLOCK);
      if (n <= 0 || !vorna_trans_send(trans_, buffer_, uint64_t(n))) break;
      left -= uint64_t(n);
    }
    vorna_trans_finish_response(trans_);
    return left == 0;
  }

  bool write(const std::string& text) { return vorna_trans_output_write(trans_, text.data(), text.size()); }

  void send_multipart() {
    for (const std::string& range : ranges_) {
      uint64_t start = 0, end = 0;
      if (!vorna_http_range_parse(range.c_str(), size_, &start, &end)) continue;
      if (!write("--" + boundary_ + "\r\n" + part_head(start, end)) ||
          !vorna_http_send_file_range(trans_, file_.get(), start, end, buffer_, VORNA_STATIC_BLOCK) || !write("\r\n"))
        return;
    }
    write("--" + boundary_ + "--\r\n");
  }

  std::string part_head(uint64_t start, uint64_t end) const {
    char text[128];
    std::snprintf(text, sizeof text,
                  "\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\nContent-Length: %" PRIu64 "\r\n\r\n",
                  start, end, size_, end - start + 1);
    return "Content-Type: " + media_type_ + text;
  }

  vorna_trans* trans_;
  uint64_t size_;
  vorna_static_options options_{};
  vorna_string* asked_[asked_header_count] = {};
  std::vector<std::string> ranges_;
  time_t modified_ = 0;
  vorna_datetime_record modified_record_{};
  bool has_modified_record_ = false;
  vorna::ref<vorna_file> file_;
  char* buffer_ = nullptr;
  std::string media_type_;
  bool walked_ = false;
  std::string boundary_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

uint32_t vorna_http_static_handler(vorna_trans* trans, void*) {
  if (!trans) return VORNA_HOOK_CONTINUE;
  if (trans->file_status.attributes & VORNA_STAT_DIRECTORY) return VORNA_HOOK_CONTINUE;
  if (trans->method != VORNA_METHOD_GET && trans->method != VORNA_METHOD_HEAD) {
    vorna_trans_set_kept_header(trans, "Allow", "OPTIONS, HEAD, GET");
    vorna_trans_set_status(trans, trans->method == VORNA_METHOD_OPTIONS ? 204 : 405);
    return VORNA_HOOK_HANDLED;
  }
  static_reply reply(trans);
  return reply.serve();
}

vorna_datetime* vorna_trans_last_modified(vorna_trans* trans) {
  if (!trans) return vorna_error_set(EINVAL), nullptr;
  time_t chosen = 0;
  if (!last_modified_time(trans, &chosen)) return nullptr;
  vorna_datetime* result = vorna_datetime_create(trans->pool, 0);
  if (result && !vorna_datetime_set_time(result, &chosen)) {
    vorna_object_release(result);
    return nullptr;
  }
  return result;
}

bool vorna_http_range_parse(const char* text, uint64_t size, uint64_t* start, uint64_t* end) {
  if (!text || !start || !end || size == 0) return false;
  std::string_view rest(text);
  uint64_t first = 0, last = size - 1;
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    uint64_t count = 0;
    if (!read_decimal(rest, count) || !rest.empty() || count == 0) return false;
    first = count > size ? 0 : size - count;
  } else {
    if (!read_decimal(rest, first) || rest.empty() || rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (!rest.empty()) {
      uint64_t bound = 0;
      if (!read_decimal(rest, bound) || !rest.empty() || bound < first) return false;
      last = bound < size ? bound : size - 1;
    }
  }
  if (first > last) return false;
  *start = first;
  *end = last;
  return true;
}

int vorna_http_range_boundary(vorna_trans* trans, const char* media_type, char out[64]) {
  if (!trans || !media_type || !out) return vorna_error_set(EINVAL), 0;
  std::string boundary(std::string_view(media_type).substr(0, 16));
  boundary.resize(18, '_');
  uint32_t host_stamp = trans->vhost ? stamp_of(trans->vhost->created) : 0;
  char numbers[24];
  std::snprintf(numbers, sizeof numbers, "%x_%x", host_stamp, stamp_of(trans->request_time));
  boundary += numbers;
  for (char& c : boundary) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) c = '_';
  }
  std::snprintf(out, 64, "%s", boundary.c_str());
  return 1;
}

bool vorna_http_send_file_range(vorna_trans* trans, vorna_file* file, uint64_t start, uint64_t end, char* buffer,
                                uint32_t buffer_size) {
  if (!trans || !file || !buffer || !buffer_size || end < start) return false;
  return vorna_file_seek(file, int64_t(start), VORNA_FILE_SEEK_SET) &&
         vorna_trans_output_file(trans, file, start, end - start + 1, buffer, buffer_size);
}
