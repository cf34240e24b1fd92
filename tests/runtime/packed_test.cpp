#include "runtime/packed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/inflate.h"
#include "runtime/mempool.h"

extern const uint8_t vorna_test_packed_sample[];
extern const uint32_t vorna_test_packed_sample_size;

namespace {

std::string sample_text() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / "packed_sample.xml", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  EXPECT_EQ(std::string(static_cast<const char*>(block), size), text);
  vorna_mempool_free(nullptr, block);
}

}  // namespace
