#include "runtime/inflate.h"

#include <cerrno>
#include <cstring>

#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

constexpr uint32_t max_code_bits = 15;
constexpr uint32_t max_literal_codes = 286;
constexpr uint32_t max_distance_codes = 30;
constexpr uint32_t fixed_literal_codes = 288;
constexpr uint32_t code_length_codes = 19;
constexpr int end_of_block = 256;

// Length symbols 257-285 and distance symbols 0-29: base value and extra bits.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic block lists the code-length code's lengths.
constexpr uint8_t code_length_order[code_length_codes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical prefix code: how many codes have each length (count[0]: the
// unused symbols) and the symbols in code order.
struct prefix_code {
  uint16_t count[max_code_bits + 1];
  uint16_t symbol[fixed_literal_codes];
};

// Builds the canonical code of the lengths. 0 for a complete code (or no
// code at all), a positive number of missing codes for an incomplete one,
// negative for an over-subscribed one.
int build_code(prefix_code& code, const uint8_t* lengths, uint32_t n) {
  std::memset(code.count, 0, sizeof code.count);
  for (uint32_t symbol = 0; symbol < n; ++symbol) ++code.count[lengths[symbol]];
  if (code.count[0] == n) return 0;
  int left = 1;
  for (uint32_t length = 1; length <= max_code_bits; ++length) {
    left = left * 2 - code.count[length];
    if (left < 0) return left;
  }
  uint16_t offsets[max_code_bits + 1] = {0, 0};
  for (uint32_t length = 1; length < max_code_bits; ++length) offsets[length + 1] = offsets[length] + code.count[length];
  for (uint32_t symbol = 0; symbol < n; ++symbol)
    if (lengths[symbol]) code.symbol[offsets[lengths[symbol]]++] = uint16_t(symbol);
  return left;
}

struct fixed_codes {
  prefix_code literal;
  prefix_code distance;
};

fixed_codes build_fixed_codes() {
  uint8_t lengths[fixed_literal_codes];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 256 - 144);
  std::memset(lengths + 256, 7, 280 - 256);
  std::memset(lengths + 280, 8, fixed_literal_codes - 280);
  fixed_codes codes;
  build_code(codes.literal, lengths, fixed_literal_codes);
  std::memset(lengths, 5, max_distance_codes);
  build_code(codes.distance, lengths, max_distance_codes);
  return codes;
}

// Built on first use; the static's guarded initialisation keeps a second
// first user from racing the build.
const fixed_codes& fixed() {
  static const fixed_codes codes = build_fixed_codes();
  return codes;
}

// Running out of input may happen at any bit of any block and always ends
// the whole call, so it unwinds straight to the entry point.
struct input_ended {};

struct inflater {
  uint8_t* output;
  uint64_t output_size;
  uint64_t output_count;
  const uint8_t* input;
  uint64_t input_length;
  uint64_t input_count;
  uint32_t bit_buffer;
  uint32_t bit_count;

  // The next need (at most 16) bits, least significant first.
  uint32_t bits(uint32_t need) {
    uint64_t value = bit_buffer;
    while (bit_count < need) {
      if (input_count >= input_length) throw input_ended{};
      value |= uint64_t(input[input_count++]) << bit_count;
      bit_count += 8;
    }
    bit_buffer = uint32_t(value >> need);
    bit_count -= need;
    return uint32_t(value & ((uint64_t(1) << need) - 1));
  }

  // Walks the canonical code one bit at a time; -1 for a bit string that is
  // no code (possible only in an incomplete code).
  int decode(const prefix_code& code) {
    int value = 0, first = 0, index = 0;
    for (uint32_t length = 1; length <= max_code_bits; ++length) {
      value |= int(bits(1));
      int count = code.count[length];
      if (value - count < first) return code.symbol[index + (value - first)];
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return -1;
  }

  int32_t put_literal(uint8_t byte) {
    if (output) {
      if (output_count >= output_size) return VORNA_INFLATE_OUTPUT_FULL;
      output[output_count] = byte;
    }
    ++output_count;
    return VORNA_INFLATE_DONE;
  }

  // Copies byte by byte so that a match overlapping its own output repeats.
  int32_t put_match(uint32_t length, uint32_t distance) {
    if (distance > output_count) return VORNA_INFLATE_DISTANCE_TOO_FAR;
    if (output) {
      if (output_size - output_count < length) return VORNA_INFLATE_OUTPUT_FULL;
      for (uint32_t i = 0; i < length; ++i, ++output_count) output[output_count] = output[output_count - distance];
    } else {
      output_count += length;
    }
    return VORNA_INFLATE_DONE;
  }

  int32_t stored_block() {
    bit_buffer = 0;
    bit_count = 0;
    if (input_length - input_count < 4) throw input_ended{};
    const uint8_t* head = input + input_count;
    uint32_t length = head[0] | uint32_t(head[1]) << 8;
    uint32_t complement = head[2] | uint32_t(head[3]) << 8;
    input_count += 4;
    if (length != (~complement & 0xffff)) return VORNA_INFLATE_BAD_STORED_LENGTH;
    if (input_length - input_count < length) throw input_ended{};
    if (output) {
      if (output_size - output_count < length) return VORNA_INFLATE_OUTPUT_FULL;
      std::memcpy(output + output_count, input + input_count, length);
    }
    output_count += length;
    input_count += length;
    return VORNA_INFLATE_DONE;
  }

  int32_t coded_block(const prefix_code& literal, const prefix_code& distance) {
    for (;;) {
      int symbol = decode(literal);
      if (symbol < 0) return VORNA_INFLATE_BAD_SYMBOL;
      if (symbol == end_of_block) return VORNA_INFLATE_DONE;
      int32_t result;
      if (symbol < end_of_block) {
        result = put_literal(uint8_t(symbol));
      } else {
        uint32_t length_symbol = uint32_t(symbol) - (end_of_block + 1);
        if (length_symbol >= sizeof length_base / sizeof length_base[0]) return VORNA_INFLATE_BAD_SYMBOL;
        uint32_t length = length_base[length_symbol] + bits(length_extra[length_symbol]);
        int distance_symbol = decode(distance);
        if (distance_symbol < 0 || distance_symbol >= int(max_distance_codes)) return VORNA_INFLATE_BAD_SYMBOL;
        result = put_match(length, distance_base[distance_symbol] + bits(distance_extra[distance_symbol]));
      }
      if (result != VORNA_INFLATE_DONE) return result;
    }
  }

  // Reads the literal/length and distance code lengths of a dynamic block
  // into lengths; count is their total.
  int32_t read_code_lengths(uint8_t* lengths, uint32_t count) {
    uint8_t code_lengths[code_length_codes] = {};
    uint32_t listed = bits(4) + 4;
    for (uint32_t i = 0; i < listed; ++i) code_lengths[code_length_order[i]] = uint8_t(bits(3));
    prefix_code code;
    // An empty code counts as complete for build_code but decodes nothing.
    if (build_code(code, code_lengths, code_length_codes) != 0 || code.count[0] == code_length_codes)
      return VORNA_INFLATE_BAD_CODE_LENGTH_CODE;
    for (uint32_t index = 0; index < count;) {
      // A complete code decodes every bit string.
      int symbol = decode(code);
      if (symbol < 16) {
        lengths[index++] = uint8_t(symbol);
        continue;
      }
      uint8_t repeated = 0;
      uint32_t times;
      if (symbol == 16) {
        if (index == 0) return VORNA_INFLATE_REPEAT_WITHOUT_LENGTH;
        repeated = lengths[index - 1];
        times = 3 + bits(2);
      } else {
        times = symbol == 17 ? 3 + bits(3) : 11 + bits(7);
      }
      if (times > count - index) return VORNA_INFLATE_REPEAT_TOO_LONG;
      std::memset(lengths + index, repeated, times);
      index += times;
    }
    return VORNA_INFLATE_DONE;
  }

  int32_t dynamic_block() {
    uint32_t literal_count = bits(5) + 257;
    uint32_t distance_count = bits(5) + 1;
    if (literal_count > max_literal_codes || distance_count > max_distance_codes)
      return VORNA_INFLATE_TOO_MANY_CODES;
    uint8_t lengths[max_literal_codes + max_distance_codes];
    int32_t result = read_code_lengths(lengths, literal_count + distance_count);
    if (result != VORNA_INFLATE_DONE) return result;
    prefix_code literal, distance;
    if (!usable(literal, build_code(literal, lengths, literal_count), literal_count))
      return VORNA_INFLATE_BAD_LITERAL_CODE;
    if (!usable(distance, build_code(distance, lengths + literal_count, distance_count), distance_count))
      return VORNA_INFLATE_BAD_DISTANCE_CODE;
    return coded_block(literal, distance);
  }

  // An incomplete code is allowed only when it is a single code.
  static bool usable(const prefix_code& code, int left, uint32_t n) {
    return left == 0 || (left > 0 && n - code.count[0] == 1);
  }

  int32_t run() {
    try {
      for (;;) {
        uint32_t last = bits(1);
        int32_t result;
        switch (bits(2)) {
          case 0: result = stored_block(); break;
          case 1: result = coded_block(fixed().literal, fixed().distance); break;
          case 2: result = dynamic_block(); break;
          default: result = VORNA_INFLATE_BAD_BLOCK_TYPE; break;
        }
        if (result != VORNA_INFLATE_DONE || last) return result;
      }
    } catch (const input_ended&) {
      return VORNA_INFLATE_INPUT_ENDED;
    }
  }
};

}  // namespace

int32_t vorna_inflate_raw(uint8_t* output, uint64_t* output_size, const uint8_t* input, uint64_t* input_length) {
  if (!output_size || !input_length) {
    vorna_error_set(EINVAL);
    return VORNA_INFLATE_INPUT_ENDED;
  }
  inflater state{output, *output_size, 0, input, input ? *input_length : 0, 0, 0, 0};
  int32_t result = state.run();
  if (result <= VORNA_INFLATE_DONE) {
    *output_size = state.output_count;
    *input_length = state.input_count;
  }
  return result;
}

void* vorna_inflate_zlib(vorna_mempool* pool, const void* data, uint32_t packed_length, uint64_t* size) {
  constexpr uint32_t header_size = 2;
  // A known length shorter than the header would make the stream's length
  // wrap round to "unbounded".
  if (!data || (packed_length != 0 && packed_length < header_size)) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  const uint8_t* stream = static_cast<const uint8_t*>(data) + header_size;
  const uint64_t stream_length = packed_length ? packed_length - header_size : UINT64_MAX;

  uint64_t inflated = size ? *size : 0;
  uint64_t consumed = stream_length;
  if (inflated == 0 && vorna_inflate_raw(nullptr, &inflated, stream, &consumed) != VORNA_INFLATE_DONE) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  // An empty document still gets a block of its own.
  auto* block = static_cast<uint8_t*>(vorna_mempool_alloc(pool, inflated ? inflated : 1));
  if (!block) return nullptr;
  consumed = stream_length;
  if (vorna_inflate_raw(block, &inflated, stream, &consumed) != VORNA_INFLATE_DONE) {
    vorna_mempool_free(pool, block);
    vorna_error_set(EINVAL);
    return nullptr;
  }
  if (size) *size = inflated;
  return block;
}
