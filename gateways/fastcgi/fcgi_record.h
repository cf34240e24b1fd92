// The FastCGI 1.0 wire format: 8-byte record headers, the responder's
// BEGIN_REQUEST body and name-value pairs, and name-value tables cut into
// records. Bytes in, bytes out: nothing here knows of sockets, requests or
// the HTTP engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Record types the client sends or reads; 12 carries the host alias table
// to applications that asked for it.
enum vorna_fcgi_type : uint8_t {
  VORNA_FCGI_BEGIN_REQUEST = 1,
  VORNA_FCGI_END_REQUEST = 3,
  VORNA_FCGI_PARAMS = 4,
  VORNA_FCGI_STDIN = 5,
  VORNA_FCGI_STDOUT = 6,
  VORNA_FCGI_STDERR = 7,
  VORNA_FCGI_GET_VALUES = 9,
  VORNA_FCGI_GET_VALUES_RESULT = 10,
  VORNA_FCGI_ALIASES = 12,
};

constexpr uint8_t VORNA_FCGI_VERSION = 1;
constexpr uint16_t VORNA_FCGI_ROLE_RESPONDER = 1;
constexpr uint32_t VORNA_FCGI_HEADER_SIZE = 8;
constexpr uint32_t VORNA_FCGI_BEGIN_REQUEST_SIZE = VORNA_FCGI_HEADER_SIZE + 8;
// The content length field is 16 bits wide.
constexpr uint32_t VORNA_FCGI_MAX_CONTENT = 65535;
// A length from this on takes the four-byte form.
constexpr uint32_t VORNA_FCGI_LONG_LENGTH = 128;
// Longest name or value a pair can carry (31 bits).
constexpr uint64_t VORNA_FCGI_MAX_PAIR_LENGTH = 0x7FFFFFFFu;

struct vorna_fcgi_header {
  uint8_t version;
  uint8_t type;
  uint16_t request_id;
  uint16_t content_length;
  uint8_t padding_length;
};

struct vorna_fcgi_pair {
  std::string_view name;
  std::string_view value;
};

// Header with no padding, big-endian fields.
void vorna_fcgi_header_encode(uint8_t* out, uint8_t type, uint16_t request_id, uint16_t content_length);
vorna_fcgi_header vorna_fcgi_header_decode(const uint8_t* in);
// Header and body of BEGIN_REQUEST: VORNA_FCGI_BEGIN_REQUEST_SIZE bytes.
void vorna_fcgi_begin_request_encode(uint8_t* out, uint16_t request_id, uint16_t role, uint8_t flags);

// Bytes the pair takes on the wire; 0 when a length does not fit 31 bits.
uint64_t vorna_fcgi_pair_size(uint64_t name_length, uint64_t value_length);
// Appends the pair's length fields and bytes; false when a length does
// not fit 31 bits (nothing is appended then).
bool vorna_fcgi_pair_append(std::string& out, std::string_view name, std::string_view value);
// Reads the pair at *offset of the content: true with the views into the
// content and *offset moved behind it; false when it would run past the
// end (*offset unchanged).
bool vorna_fcgi_pair_decode(const uint8_t* content, size_t length, size_t* offset, vorna_fcgi_pair* pair);

// Appends the table as records of the type, each followed directly by the
// next, and the empty record that ends the table. Pairs go into a record
// whole, in order: a record is closed before a pair that would not fit it
// (peers such as php-cgi read each record's pairs on their own and drop a
// connection whose pair runs into the next record). Only a pair larger
// than one record's content runs over several records, as the stream form
// allows. false (nothing appended) when a name or value is longer than 31
// bits can tell. *records, when given, gets the number of records before
// the empty one.
bool vorna_fcgi_table_encode(std::string& out, uint8_t type, uint16_t request_id,
                             const std::vector<vorna_fcgi_pair>& pairs, size_t* records = nullptr);
