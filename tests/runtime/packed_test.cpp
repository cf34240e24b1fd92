/*
 * Checks documents that the build embeds in compressed form: unpacking must give the source file
 * back, and the XML reader must accept packed and plain text through the same call. The first test
 * unpacks by hand, the second runs good and broken input through the parser, and the last covers
 * null arguments. Strings, readers and nodes are held in adopting references, so they are released
 * at the end of each scope.
 */
#include "runtime/packed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/error.h"
#include "runtime/inflate.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/xml.h"

// The embedded document and the length of its text before packing, not of the packed bytes.
extern const uint8_t vorna_test_packed_sample[];
extern const uint32_t vorna_test_packed_sample_size;

namespace {

using namespace std::string_literals;

std::string sample_text() {
  // Binary mode keeps the bytes as they are, since they are compared one for one with the unpacked
  // text.
  std::ifstream in(VORNA_PACKED_SAMPLE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_at(vorna_xml_node* document, const char* path) {
  auto text = vorna::ref<vorna_string>::adopt(vorna_xml_node_get(document, path, '/'));
  return text ? std::string(vorna_string_view(text.get())) : "<none>";
}

// The build packs the sample; unpacking gives the file back.
TEST(packed_document, unpacks_to_the_packed_file) {
  const std::string text = sample_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(vorna_test_packed_sample_size, text.size());
  const uint8_t* document = vorna_test_packed_sample;
  uint64_t size = 0;
  void* block = vorna_inflate_zlib(nullptr, vorna_packed_stream(document), vorna_packed_length(document), &size);
  ASSERT_NE(block, nullptr);
  // The length comes from the unpacker, so the comparison does not rely on a terminating zero.
  EXPECT_EQ(std::string(static_cast<const char*>(block), size), text);
  // Freed against the same null pool that the block was requested from.
  vorna_mempool_free(nullptr, block);
}

TEST(xml_parse_buffer, packed_and_plain_documents) {
  const uint8_t* sample = vorna_test_packed_sample;
  // python3: zlib.compress(b"<root><a></b></root>")
  const std::string packed_mismatch =
      "\x78\x9c\xb3\x29\xca\xcf\x2f\xb1\xb3\x49\xb4\xb3\xd1\x4f\x02\x62\x30\x0f\x00\x45\x59\x06\x92"s;
  struct parse_case {
    const char* name;
    const void* text;
    uint32_t packed_length;
    int result;
    const char* path;  // read back after a successful parse
    const char* value;
  };
  // A packed length of 0 marks plain, zero-terminated text; any other value is the size of the
  // compressed stream. The packed mismatch contains a zero byte, which the s suffix keeps, so its
  // size() is the full length.
  const parse_case cases[] = {
      {"packed document", vorna_packed_stream(sample), vorna_packed_length(sample), 1,
       "root/server/host/names/text()", "www.example.com bücher.example"},
      {"plain document", "<root><a>1</a></root>", 0, 1, "root/a/text()", "1"},
      // Only one chunk goes in: an unclosed document is not yet an error.
      {"plain document still open", "<root><a>1</a>", 0, 1, "root/a/text()", "1"},
      {"plain mismatched tags", "<root><a></b></root>", 0, 0, nullptr, nullptr},
      {"packed mismatched tags", packed_mismatch.data(), uint32_t(packed_mismatch.size()), 0, nullptr, nullptr},
      {"packed stream cut short", vorna_packed_stream(sample), 40, 0, nullptr, nullptr},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new());
    ASSERT_TRUE(reader);
    EXPECT_EQ(vorna_xml_parse_buffer(reader.get(), c.text, c.packed_length), c.result);
    // The failing rows have no path or value to compare.
    if (!c.result) continue;
    auto document = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader.get()));
    ASSERT_TRUE(document);
    EXPECT_EQ(text_at(document.get(), c.path), c.value);
  }
}

TEST(xml_parse_buffer, refuses_missing_arguments) {
  auto reader = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_new());
  vorna_error_set(0);
  // The nonzero length announces packed input, but the missing text is refused before anything is
  // unpacked.
  EXPECT_EQ(vorna_xml_parse_buffer(reader.get(), nullptr, 10), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  EXPECT_EQ(vorna_xml_parse_buffer(nullptr, "<r/>", 0), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

}  // namespace
