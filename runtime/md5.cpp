/*
 * Computes MD5 over input that may arrive in pieces. A context goes through init, then updates,
 * then final, and carries the running state, the length in bits and up to 63 bytes that do not yet
 * fill a block. Update folds whole 64-byte blocks into the state through transform, and final pads
 * by calling update itself. The hex function runs that sequence over one string and appends 32
 * digits to another.
 */
#include "runtime/md5.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/error.h"
#include "runtime/string.h"

namespace {

constexpr uint32_t block_size = 64;

// Per-step shift amounts, by round and step within a group of four.
constexpr uint32_t shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// bits must stay within 1 to 31, since a shift by 32 is undefined; the table holds 4 to 23.
uint32_t rotate_left(uint32_t value, uint32_t bits) { return value << bits | value >> (32 - bits); }

// Built byte by byte, so the block needs no alignment and the host's byte order does not matter.
uint32_t load_le32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void store_le32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// The round function and the message word of step i (0-63).
uint32_t mix(uint32_t i, uint32_t b, uint32_t c, uint32_t d, uint32_t& word) {
  // Rounds take the 16 words in different orders: step 17 uses word (5 * 17 + 1) % 16 = 6, step 33
  // word (3 * 33 + 5) % 16 = 8.
  switch (i / 16) {
    case 0: word = i; return (b & c) | (~b & d);
    case 1: word = (5 * i + 1) % 16; return (b & d) | (c & ~d);
    case 2: word = (3 * i + 5) % 16; return b ^ c ^ d;
    default: word = (7 * i) % 16; return c ^ (b | ~d);
  }
}

void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t word = 0;
    uint32_t f = mix(i, b, c, d, word);
    uint32_t rotated = b + rotate_left(a + f + x[word] + sines[i], shifts[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void vorna_md5_init(vorna_md5_context* context) {
  context->bit_count[0] = context->bit_count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void vorna_md5_update(vorna_md5_context* context, const void* bytes, uint64_t count) {
  auto* in = static_cast<const uint8_t*>(bytes);
  uint32_t used = (context->bit_count[0] >> 3) % block_size;
  // A low sum smaller than what was added has wrapped: 0xFFFFFFF8 plus 8 bits gives 0, and 0 < 8
  // carries 1 into the high word.
  uint32_t low_bits = uint32_t(count << 3);
  context->bit_count[0] += low_bits;
  context->bit_count[1] += uint32_t(count >> 29) + (context->bit_count[0] < low_bits ? 1 : 0);
  if (count == 0) return;
  uint64_t room = block_size - used;
  if (count < room) {
    std::memcpy(context->buffer + used, in, count);
    return;
  }
  // Input that exactly fills the buffer is transformed here too, so the buffer never stays full
  // between calls and used is at most 63.
  std::memcpy(context->buffer + used, in, room);
  transform(context->state, context->buffer);
  uint64_t i = room;
  for (; count - i >= block_size; i += block_size) transform(context->state, in + i);
  std::memcpy(context->buffer, in + i, count - i);
}

void vorna_md5_final(vorna_md5_context* context, uint8_t* digest) {
  // Saved before padding, because the padding update adds to bit_count as well.
  uint8_t length[8];
  store_le32(length, context->bit_count[0]);
  store_le32(length + 4, context->bit_count[1]);
  // Pad to 56 bytes modulo 64 with 0x80 and zeros, then the bit length.
  static constexpr uint8_t padding[block_size] = {0x80};
  uint32_t used = (context->bit_count[0] >> 3) % block_size;
  // With 10 bytes used, 46 are added. With 60 used the length no longer fits, so 60 are added and
  // the padding ends at 120, which is 56 in the next block. The most needed is 64, the size of the
  // array.
  vorna_md5_update(context, padding, used < 56 ? 56 - used : 120 - used);
  vorna_md5_update(context, length, sizeof length);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  std::memset(context, 0, sizeof *context);
}

int vorna_md5_append_hex(vorna_string* destination, const vorna_string* source) {
  if (!destination || destination == source) {
    vorna_error_set(EINVAL);
    return 0;
  }
  std::string_view text = vorna_string_view(source);
  vorna_md5_context context;
  vorna_md5_init(&context);
  vorna_md5_update(&context, text.data(), text.size());
  uint8_t digest[VORNA_MD5_DIGEST_SIZE];
  vorna_md5_final(&context, digest);
  static constexpr char hex[] = "0123456789abcdef";
  char spelled[2 * VORNA_MD5_DIGEST_SIZE];
  for (uint32_t i = 0; i < VORNA_MD5_DIGEST_SIZE; ++i) {
    spelled[2 * i] = hex[digest[i] >> 4];
    spelled[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return vorna_string_append_bytes(destination, spelled, sizeof spelled);
}
