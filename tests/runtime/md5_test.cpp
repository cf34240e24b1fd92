/*
 * Checks the MD5 functions against known digests by two routes: one call that appends 32 hex
 * digits to a string object, and a context that takes raw bytes piece by piece. The context goes
 * through init, then update, then final, which writes a binary digest that is turned into hex for
 * comparison. The last test covers null and shared arguments.
 */
#include "runtime/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

using namespace std::string_literals;

std::string hex_of(const uint8_t* digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < VORNA_MD5_DIGEST_SIZE; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// Expected digests from md5sum.
struct digest_case {
  // A std::string keeps its length, so the NUL inside "a\0b" is hashed instead of ending the text.
  std::string text;
  const char* digest;
};

// Padding adds at least one marker byte and an 8-byte length, so 55 bytes still fit one block (55
// + 1 + 8 = 64) and 56 need a second; 119 and 120 repeat that edge one block later.
const digest_case digest_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"a\0b"s, "70350f6027bce3713f6b76473084309b"},
    {"h\xC3\xA9llo", "be50e8478cf24ff3595bc7307fb91b50"},
    // Lengths around the 56-byte padding limit and the 64-byte block.
    {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
    {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
    {std::string(57, 'x'), "693037871c4a9d3d8685018905cb530a"},
    {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
    {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    {std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
    {std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
    {std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
    {std::string(128, 'x'), "d69cb61a6ee87200676eb0d4b90edbcb"},
};

TEST(md5, append_hex_matches_md5sum) {
  for (const digest_case& c : digest_cases) {
    auto source = make_string(c.text);
    auto destination = make_string("token:");
    ASSERT_EQ(vorna_md5_append_hex(destination.get(), source.get()), 1) << c.digest;
    EXPECT_EQ(content(destination), "token:"s + c.digest);
  }
}

TEST(md5, updates_in_chunks_give_the_whole_digest) {
  const std::string text(200, 'x');
  for (uint64_t chunk : {1u, 3u, 55u, 63u, 64u, 65u, 129u}) {
    vorna_md5_context context;
    vorna_md5_init(&context);
    // Chunks of 63 or 65 straddle the block edge, so leftover bytes must carry over between calls.
    // With 129 the second call gets the remaining 71.
    for (uint64_t at = 0; at < text.size(); at += chunk)
      vorna_md5_update(&context, text.data() + at, std::min<uint64_t>(chunk, text.size() - at));
    vorna_md5_update(&context, nullptr, 0);
    uint8_t digest[VORNA_MD5_DIGEST_SIZE];
    vorna_md5_final(&context, digest);
    EXPECT_EQ(hex_of(digest), "30a83621ce5422fbdfdd539777458c78") << "chunks of " << chunk;
  }
}

TEST(md5, million_bytes) {
  const std::string block(1000, 'a');
  vorna_md5_context context;
  vorna_md5_init(&context);
  // 1000 is not a multiple of 64, so calls begin at shifting offsets within a block.
  for (int i = 0; i < 1000; ++i) vorna_md5_update(&context, block.data(), block.size());
  uint8_t digest[VORNA_MD5_DIGEST_SIZE];
  vorna_md5_final(&context, digest);
  EXPECT_EQ(hex_of(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(md5, null_source_and_bad_destinations) {
  auto destination = make_string("");
  EXPECT_EQ(vorna_md5_append_hex(destination.get(), nullptr), 1);
  EXPECT_EQ(vorna_string_view(destination.get()), "d41d8cd98f00b204e9800998ecf8427e");

  vorna_error_set(0);
  EXPECT_EQ(vorna_md5_append_hex(nullptr, destination.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_error_set(0);
  // Appending a digest to its own source is refused, and the length stays at the 32 digits of the
  // first call.
  EXPECT_EQ(vorna_md5_append_hex(destination.get(), destination.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_string_length(destination.get()), 32u);
}

}  // namespace
