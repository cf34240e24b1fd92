// The FastCGI wire format on its own: record headers, the responder's
// BEGIN_REQUEST, name-value pairs in both length forms, and tables cut into
// records whole-pair by whole-pair.
#include "gateways/fastcgi/fcgi_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test pits the encoders against wire images spelled out byte by byte, then runs the decoders
// over the same bytes, so both directions are pinned to literals rather than just to each other.
// The table test builds on that: it encodes a whole table, cuts the output apart with
// split_records and reads the pairs back with decode_all. The tests share no state, so their order
// does not matter.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += char(value);
  return out;
}

// The pointer borrows the string's storage. A temporary argument lives until the end of the full
// expression, which is long enough for a decode call that returns its header by value.
const uint8_t* raw(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The wire image is version, type, id high and low, length high and low, padding, and a reserved
// byte. A length of 300 is therefore 1, 44, since 1 * 256 + 44 = 300.
struct header_case {
  uint8_t type;
  uint16_t id;
  uint16_t length;
  std::string wire;
};

TEST(fcgi_record, headers_are_big_endian_without_padding) {
  const header_case cases[] = {
      {VORNA_FCGI_PARAMS, 1, 0, bytes({1, 4, 0, 1, 0, 0, 0, 0})},
      {VORNA_FCGI_STDIN, 0x0102, 0x0304, bytes({1, 5, 1, 2, 3, 4, 0, 0})},
      {VORNA_FCGI_GET_VALUES, 0, 65535, bytes({1, 9, 0, 0, 0xFF, 0xFF, 0, 0})},
      {VORNA_FCGI_ALIASES, 7, 300, bytes({1, 12, 0, 7, 1, 44, 0, 0})},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(int(c.type));
    uint8_t out[VORNA_FCGI_HEADER_SIZE];
    vorna_fcgi_header_encode(out, c.type, c.id, c.length);
    // The explicit size matters: the image contains zero bytes, at which a C string would end.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), c.wire);
    vorna_fcgi_header header = vorna_fcgi_header_decode(raw(c.wire));
    EXPECT_EQ(header.version, VORNA_FCGI_VERSION);
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.request_id, c.id);
    EXPECT_EQ(header.content_length, c.length);
    EXPECT_EQ(header.padding_length, 0);
  }
  // Padding announced by an application is read as it stands.
  vorna_fcgi_header padded = vorna_fcgi_header_decode(raw(bytes({1, 6, 0, 1, 0, 5, 3, 0})));
  EXPECT_EQ(padded.content_length, 5);
  // Padding is counted apart from the content, so a reader has to skip 5 + 3 bytes to reach the
  // next header.
  EXPECT_EQ(padded.padding_length, 3);
}

TEST(fcgi_record, begin_request_is_one_sixteen_byte_record) {
  uint8_t out[VORNA_FCGI_BEGIN_REQUEST_SIZE];
  vorna_fcgi_begin_request_encode(out, 1, VORNA_FCGI_ROLE_RESPONDER, 0);
  // The header announces 8 bytes of content: the role as two bytes (0, 1), the flags byte, and
  // five reserved zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
            bytes({1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

struct pair_case {
  const char* what;
  size_t name_length;
  size_t value_length;
  std::string prefix;  // the two length fields
};

// The long form sets the top bit of the first byte and keeps the length in the other 31 bits, high
// byte first. 70000 is 0x11170, which gives 0x80, 1, 0x11, 0x70. Name and value choose their form
// independently, so the prefix is 2, 5 or 8 bytes.
TEST(fcgi_record, pair_lengths_take_one_byte_below_128_and_four_from_it) {
  const pair_case cases[] = {
      {"empty", 0, 0, bytes({0, 0})},
      {"short", 3, 127, bytes({3, 127})},
      {"128 takes the long form", 128, 1, bytes({0x80, 0, 0, 128, 1})},
      {"a long value", 4, 300, bytes({4, 0x80, 0, 1, 44})},
      {"both long", 65536, 70000, bytes({0x80, 1, 0, 0, 0x80, 1, 0x11, 0x70})},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name(c.name_length, 'n'), value(c.value_length, 'v');
    std::string wire;
    ASSERT_TRUE(vorna_fcgi_pair_append(wire, name, value));
    EXPECT_EQ(wire.size(), vorna_fcgi_pair_size(c.name_length, c.value_length));
    EXPECT_EQ(wire.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(wire.substr(c.prefix.size()), name + value);

    size_t offset = 0;
    vorna_fcgi_pair pair;
    ASSERT_TRUE(vorna_fcgi_pair_decode(raw(wire), wire.size(), &offset, &pair));
    // A successful decode moves the offset just past the pair, which lets callers walk a table by
    // calling again.
    EXPECT_EQ(offset, wire.size());
    EXPECT_EQ(pair.name, name);
    EXPECT_EQ(pair.value, value);
  }
  // Zero can stand for a length that cannot be encoded, because even an empty pair takes two
  // bytes.
  EXPECT_EQ(vorna_fcgi_pair_size(VORNA_FCGI_MAX_PAIR_LENGTH + 1, 0), 0u);
}

TEST(fcgi_record, a_pair_that_runs_past_the_content_is_not_read) {
  std::string wire;
  ASSERT_TRUE(vorna_fcgi_pair_append(wire, "SCRIPT_NAME", std::string(200, 'x')));
  ASSERT_TRUE(vorna_fcgi_pair_append(wire, "Z", "1"));
  // The second pair is 1 + 1 + 1 + 1 = 4 bytes; the first is 1 + 4 + 11 + 200 = 216. The cuts thus
  // leave nothing, the name length alone, one and three bytes of the value length, both lengths
  // without data, and one byte too few.
  const size_t whole_first = wire.size() - 4;
  // Every cut inside the first pair, including inside a long length field.
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(4), size_t(5), whole_first - 1}) {
    SCOPED_TRACE(cut);
    size_t offset = 0;
    vorna_fcgi_pair pair;
    EXPECT_FALSE(vorna_fcgi_pair_decode(raw(wire), cut, &offset, &pair));
    // A failed decode must leave the offset alone, so that a caller can still tell where the
    // unread pair begins.
    EXPECT_EQ(offset, 0u);
  }
  // A length field whose value reaches beyond the end.
  std::string lying = bytes({0x80, 0, 0x10, 0, 1}) + "abc";
  // This offset also serves the decodes of the intact wire below, which start at 0 because the
  // failed call does not move it.
  size_t offset = 0;
  vorna_fcgi_pair pair;
  EXPECT_FALSE(vorna_fcgi_pair_decode(raw(lying), lying.size(), &offset, &pair));
  // The whole first pair, then the second.
  ASSERT_TRUE(vorna_fcgi_pair_decode(raw(wire), wire.size(), &offset, &pair));
  EXPECT_EQ(pair.name, "SCRIPT_NAME");
  ASSERT_TRUE(vorna_fcgi_pair_decode(raw(wire), wire.size(), &offset, &pair));
  EXPECT_EQ(pair.name, "Z");
  EXPECT_EQ(pair.value, "1");
  // At the end of the content the decoder returns false, the condition that ends the loop in
  // decode_all.
  EXPECT_FALSE(vorna_fcgi_pair_decode(raw(wire), wire.size(), &offset, &pair));
}

struct record_view {
  vorna_fcgi_header header;
  std::string content;
};

// Walks by the announced lengths, padding included, and stops when less than a full header
// remains. The content is stored without its padding.
std::vector<record_view> split_records(const std::string& wire) {
  std::vector<record_view> records;
  for (size_t at = 0; at + VORNA_FCGI_HEADER_SIZE <= wire.size();) {
    record_view record{vorna_fcgi_header_decode(raw(wire) + at), ""};
    at += VORNA_FCGI_HEADER_SIZE;
    record.content = wire.substr(at, record.header.content_length);
    at += record.header.content_length + record.header.padding_length;
    records.push_back(record);
  }
  return records;
}

std::vector<std::pair<std::string, std::string>> decode_all(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t offset = 0;
  vorna_fcgi_pair pair;
  while (vorna_fcgi_pair_decode(raw(content), content.size(), &offset, &pair))
    pairs.emplace_back(std::string(pair.name), std::string(pair.value));
  // A pair cut by a record boundary stops the loop early and leaves the offset short of the end.
  // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(offset, content.size()) << "a pair runs into the next record";
  return pairs;
}

struct table_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t records;            // before the empty one
  bool pairs_stay_whole;     // every record decodes on its own
};

// With 4000-byte values a cookie pair takes 4018 bytes, or 4019 from index 10 on, so sixteen fit
// into a record of 65535. Twenty therefore need two records and forty need three. At 40000 bytes
// two pairs no longer fit together.
std::vector<std::pair<std::string, std::string>> cookies(size_t count, size_t size) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"SCRIPT_NAME", "/index.php"}};
  for (size_t i = 0; i < count; ++i) pairs.emplace_back("HTTP_COOKIE_" + std::to_string(i), std::string(size, 'c'));
  return pairs;
}

TEST(fcgi_record, tables_are_cut_into_records_between_pairs) {
  const table_case cases[] = {
      {"an empty table is the empty record alone", {}, 0, true},
      {"a small table is one record", {{"A", "1"}, {"REQUEST_METHOD", "GET"}}, 1, true},
      {"a table of exactly one record's content", {{"N", std::string(65535 - 6, 'v')}}, 1, true},
      {"a parameter block over 64 KiB (large cookies)", cookies(20, 4000), 2, true},
      {"a parameter block of three records", cookies(40, 4000), 3, true},
      {"pairs that fill most of a record take one each", cookies(4, 40000), 4, true},
      {"a pair larger than a record runs over records", {{"A", "1"}, {"HTTP_COOKIE", std::string(70000, 'c')}, {"B", "2"}},
       3, false},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<vorna_fcgi_pair> pairs;
    for (const auto& [name, value] : c.pairs) pairs.push_back({name, value});
    // Existing text shows that the encoder appends to the buffer instead of replacing it.
    std::string wire = "prefix";
    // A starting value that no case expects reveals a count that was never written, even for the
    // empty table, where the answer is 0.
    size_t records = 99;
    ASSERT_TRUE(vorna_fcgi_table_encode(wire, VORNA_FCGI_PARAMS, 3, pairs, &records));
    ASSERT_EQ(wire.substr(0, 6), "prefix");
    std::vector<record_view> seen = split_records(wire.substr(6));
    // The extra record is the empty one that ends the stream; the reported count leaves it out.
    ASSERT_EQ(seen.size(), c.records + 1);
    EXPECT_EQ(records, c.records);
    std::string content;
    std::vector<std::pair<std::string, std::string>> decoded;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].header.type, VORNA_FCGI_PARAMS);
      EXPECT_EQ(seen[i].header.request_id, 3);
      EXPECT_EQ(seen[i].header.content_length == 0, i + 1 == seen.size()) << "only the last record is empty";
      content += seen[i].content;
      // Decoding record by record proves that no pair crosses a boundary. The 70000-byte cookie
      // must cross one, so that case is decoded from the joined contents.
      if (c.pairs_stay_whole) {
        auto part = decode_all(seen[i].content);
        decoded.insert(decoded.end(), part.begin(), part.end());
      }
    }
    if (!c.pairs_stay_whole) decoded = decode_all(content);
    EXPECT_EQ(decoded, c.pairs);
  }
}

}  // namespace
