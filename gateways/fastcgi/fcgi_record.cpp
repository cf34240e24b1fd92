#include "gateways/fastcgi/fcgi_record.h"

#include <algorithm>
#include <cstring>

namespace {

void put16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

uint16_t get16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

uint32_t length_size(uint64_t length) { return length < VORNA_FCGI_LONG_LENGTH ? 1 : 4; }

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

// Writes the length field at `at`; returns the byte behind it.
char* put_length(char* at, uint64_t length) {
  if (length < VORNA_FCGI_LONG_LENGTH) {
    *at = char(length);
    return at + 1;
  }
  at[0] = char(0x80 | (length >> 24));
  at[1] = char(length >> 16);
  at[2] = char(length >> 8);
  at[3] = char(length);
  return at + 4;
}

// Records of one table, written straight into memory the caller sized for
// the worst case: a header is reserved when a record opens and filled in
// when it closes. A table of a few dozen pairs goes by the request, so no
// byte is appended one at a time.
class record_writer {
 public:
  record_writer(char* out, uint8_t type, uint16_t request_id) : at_(out), type_(type), id_(request_id) {}

  // A record is closed before a pair that would not fit it; a pair larger
  // than a whole record streams over several.
  void put_pair(std::string_view name, std::string_view value) {
    size_t size = length_size(name.size()) + length_size(value.size()) + name.size() + value.size();
    if (size > room()) end();
    if (!open_) begin();
    if (size > room()) {
      char lengths[8];
      append(std::string_view(lengths, size_t(put_length(put_length(lengths, name.size()), value.size()) - lengths)));
      append(name);
      append(value);
      return;
    }
    // A pair that fits has its lengths written in place.
    at_ = copy(copy(put_length(put_length(at_, name.size()), value.size()), name), value);
    content_ += size;
    if (content_ == VORNA_FCGI_MAX_CONTENT) end();
  }

  // Closes the table with its empty record; returns the byte behind it.
  char* finish() {
    end();
    vorna_fcgi_header_encode(reinterpret_cast<uint8_t*>(at_), type_, id_, 0);
    return at_ + VORNA_FCGI_HEADER_SIZE;
  }

  size_t records() const { return records_; }

 private:
  size_t room() const { return open_ ? VORNA_FCGI_MAX_CONTENT - content_ : VORNA_FCGI_MAX_CONTENT; }

  static char* copy(char* to, std::string_view bytes) {
    // An empty view may hold no pointer at all.
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return to + bytes.size();
  }

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!open_) begin();
      size_t take = std::min(bytes.size(), room());
      at_ = copy(at_, bytes.substr(0, take));
      content_ += take;
      bytes.remove_prefix(take);
      if (content_ == VORNA_FCGI_MAX_CONTENT) end();
    }
  }

  void begin() {
    header_ = reinterpret_cast<uint8_t*>(at_);
    at_ += VORNA_FCGI_HEADER_SIZE;
    content_ = 0;
    open_ = true;
  }

  void end() {
    if (!open_) return;
    vorna_fcgi_header_encode(header_, type_, id_, uint16_t(content_));
    open_ = false;
    ++records_;
  }

  char* at_;
  uint8_t type_;
  uint16_t id_;
  uint8_t* header_ = nullptr;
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
  char lengths[8];
  out.append(lengths, size_t(put_length(put_length(lengths, name.size()), value.size()) - lengths));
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
  // At most one record per pair (a record closes before a pair that would
  // not fit it) plus one per full record's content, and the empty one.
  size_t most_records = pairs.size() + content / VORNA_FCGI_MAX_CONTENT + 2;
  size_t before = out.size();
  out.resize(before + content + most_records * VORNA_FCGI_HEADER_SIZE);
  record_writer writer(out.data() + before, type, request_id);
  for (const vorna_fcgi_pair& pair : pairs) writer.put_pair(pair.name, pair.value);
  out.resize(size_t(writer.finish() - out.data()));
  if (records) *records = writer.records();
  return true;
}
