#include "gateways/fastcgi/fcgi_record.h"

#include <algorithm>

namespace {

void put16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

uint16_t get16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

uint32_t length_size(uint64_t length) { return length < VORNA_FCGI_LONG_LENGTH ? 1 : 4; }

void append_length(std::string& out, uint64_t length) {
  if (length < VORNA_FCGI_LONG_LENGTH) {
    out += char(length);
    return;
  }
  out += char(0x80 | (length >> 24));
  out += char(length >> 16);
  out += char(length >> 8);
  out += char(length);
}

bool read_length(const uint8_t* content, size_t length, size_t* at, uint64_t* value) {
  if (*at >= length) return false;
  uint8_t first = content[*at];
  if (first < VORNA_FCGI_LONG_LENGTH) {
    *value = first;
    *at += 1;
    return true;
  }
  if (length - *at < 4) return false;
  const uint8_t* bytes = content + *at;
  *value = (uint64_t(first & 0x7F) << 24) | (uint64_t(bytes[1]) << 16) | (uint64_t(bytes[2]) << 8) | bytes[3];
  *at += 4;
  return true;
}

// Records of one table, written straight into the caller's buffer: a
// header is reserved when a record opens and filled in when it closes.
class record_writer {
 public:
  record_writer(std::string& out, uint8_t type, uint16_t request_id) : out_(out), type_(type), id_(request_id) {}

  size_t room() const { return open_ ? VORNA_FCGI_MAX_CONTENT - content_ : VORNA_FCGI_MAX_CONTENT; }

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!open_) begin();
      size_t take = std::min(bytes.size(), room());
      out_.append(bytes.substr(0, take));
      content_ += take;
      bytes.remove_prefix(take);
      if (content_ == VORNA_FCGI_MAX_CONTENT) end();
    }
  }

  void end() {
    if (!open_) return;
    vorna_fcgi_header_encode(reinterpret_cast<uint8_t*>(out_.data() + header_at_), type_, id_, uint16_t(content_));
    open_ = false;
    ++records_;
  }

  void finish() {
    end();
    uint8_t last[VORNA_FCGI_HEADER_SIZE];
    vorna_fcgi_header_encode(last, type_, id_, 0);
    out_.append(reinterpret_cast<const char*>(last), sizeof last);
  }

  size_t records() const { return records_; }

 private:
  void begin() {
    header_at_ = out_.size();
    out_.append(VORNA_FCGI_HEADER_SIZE, '\0');
    content_ = 0;
    open_ = true;
  }

  std::string& out_;
  uint8_t type_;
  uint16_t id_;
  size_t header_at_ = 0;
  size_t content_ = 0;
  bool open_ = false;
  size_t records_ = 0;
};

}  // namespace

void vorna_fcgi_header_encode(uint8_t* out, uint8_t type, uint16_t request_id, uint16_t content_length) {
  out[0] = VORNA_FCGI_VERSION;
  out[1] = type;
  put16(out + 2, request_id);
  put16(out + 4, content_length);
  out[6] = 0;
  out[7] = 0;
}

vorna_fcgi_header vorna_fcgi_header_decode(const uint8_t* in) {
  return vorna_fcgi_header{in[0], in[1], get16(in + 2), get16(in + 4), in[6]};
}

void vorna_fcgi_begin_request_encode(uint8_t* out, uint16_t request_id, uint16_t role, uint8_t flags) {
  vorna_fcgi_header_encode(out, VORNA_FCGI_BEGIN_REQUEST, request_id, 8);
  uint8_t* body = out + VORNA_FCGI_HEADER_SIZE;
  put16(body, role);
  body[2] = flags;
  std::fill(body + 3, body + 8, uint8_t(0));
}

uint64_t vorna_fcgi_pair_size(uint64_t name_length, uint64_t value_length) {
  if (name_length > VORNA_FCGI_MAX_PAIR_LENGTH || value_length > VORNA_FCGI_MAX_PAIR_LENGTH) return 0;
  return length_size(name_length) + length_size(value_length) + name_length + value_length;
}

bool vorna_fcgi_pair_append(std::string& out, std::string_view name, std::string_view value) {
  if (!vorna_fcgi_pair_size(name.size(), value.size())) return false;
  append_length(out, name.size());
  append_length(out, value.size());
  out.append(name);
  out.append(value);
  return true;
}

bool vorna_fcgi_pair_decode(const uint8_t* content, size_t length, size_t* offset, vorna_fcgi_pair* pair) {
  size_t at = *offset;
  uint64_t name_length = 0, value_length = 0;
  if (!read_length(content, length, &at, &name_length) || !read_length(content, length, &at, &value_length))
    return false;
  if (name_length > length - at || value_length > length - at - name_length) return false;
  const char* bytes = reinterpret_cast<const char*>(content) + at;
  pair->name = std::string_view(bytes, name_length);
  pair->value = std::string_view(bytes + name_length, value_length);
  *offset = at + name_length + value_length;
  return true;
}

bool vorna_fcgi_table_encode(std::string& out, uint8_t type, uint16_t request_id,
                             const std::vector<vorna_fcgi_pair>& pairs, size_t* records) {
  size_t content = 0;
  for (const vorna_fcgi_pair& pair : pairs) {
    uint64_t size = vorna_fcgi_pair_size(pair.name.size(), pair.value.size());
    if (!size) return false;
    content += size;
  }
  out.reserve(out.size() + content + (content / VORNA_FCGI_MAX_CONTENT + 2) * VORNA_FCGI_HEADER_SIZE);
  record_writer writer(out, type, request_id);
  // Each pair streams straight into the records; only its lengths are
  // encoded apart.
  std::string lengths;
  for (const vorna_fcgi_pair& pair : pairs) {
    lengths.clear();
    append_length(lengths, pair.name.size());
    append_length(lengths, pair.value.size());
    if (lengths.size() + pair.name.size() + pair.value.size() > writer.room()) writer.end();
    writer.append(lengths);
    writer.append(pair.name);
    writer.append(pair.value);
  }
  writer.finish();
  if (records) *records = writer.records();
  return true;
}
