/*
 * Checks raw and zlib-wrapped inflate against fixed streams, zlib's own output and damaged input.
 * Most raw streams are decoded twice, into a buffer by inflate_into() and without one by
 * count_only(), and the two answers are compared. The stream_cases table drives three tests: full
 * decoding, every shorter cut, and a buffer one byte too small. The zlib-wrapped tests share a
 * fixture that runs them on the heap and on a pool and frees their blocks.
 */
#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

using namespace std::string_literals;
using bytes = std::vector<uint8_t>;

bytes bytes_of(const std::string& text) { return bytes(text.begin(), text.end()); }
std::string text_of(const uint8_t* data, uint64_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Both counts go into the call as limits and come back as results, so they are recorded as the
// call left them.
struct outcome {
  int32_t result;
  uint64_t produced;  // output size after the call
  uint64_t consumed;  // input length after the call
  std::string output;
};

// The input is held in a block of exactly its size, and the output buffer
// too, so that a read or write past either is a sanitizer report.
outcome inflate_into(const bytes& input, uint64_t output_size) {
  bytes in(input);
  std::vector<uint8_t> out(output_size);
  uint64_t produced = output_size, consumed = in.size();
  int32_t result = vorna_inflate_raw(out.data(), &produced, in.data(), &consumed);
  // Only a finished stream yields text. After a failure the output is "", which is what the
  // damaged rows of stream_cases expect.
  return {result, produced, consumed, result == VORNA_INFLATE_DONE ? text_of(out.data(), produced) : ""};
}

outcome count_only(const bytes& input) {
  bytes in(input);
  // With a null output the size is no limit: streams of 200000 bytes still count to the end. The
  // odd number makes it visible whether the call wrote to it.
  uint64_t produced = 12345, consumed = in.size();
  int32_t result = vorna_inflate_raw(nullptr, &produced, in.data(), &consumed);
  return {result, produced, consumed, ""};
}

// Hand-built and python3-zlib streams (raw, wbits -15) with the decoder's
// answer. consumed is the whole stream except where trailing bytes follow
// the last block.
struct stream_case {
  const char* name;
  std::string stream;
  int32_t result;
  std::string output;
  uint64_t consumed;
};

// Bits are read from the low end of each byte. In "\x03\x00" they give final = 1, type = 1 (fixed
// codes), then the seven zero bits of the end code: 10 bits, so 2 bytes consumed. A stored block
// takes 1 byte for the header, 4 for the length and its complement, then the data: 5 + 5 = 10 for
// "hello". In "\xf5" the five bits after the header hold 30, and 257 + 30 = 287 codes, over the
// limit of 286.
const std::vector<stream_case> stream_cases = {
    // Well-formed streams.
    {"empty fixed block", "\x03\x00"s, VORNA_INFLATE_DONE, "", 2},
    {"stored block", "\x01\x05\x00\xfa\xff\x68\x65\x6c\x6c\x6f"s, VORNA_INFLATE_DONE, "hello", 10},
    {"fixed block", "\xcb\x48\xcd\xc9\xc9\x07\x00"s, VORNA_INFLATE_DONE, "hello", 7},
    {"overlapping match repeats", "\x4b\x4c\x4a\x4e\x24\x17\x01\x00"s, VORNA_INFLATE_DONE,
     "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc", 8},
    {"stored then final fixed", "\x00\x02\x00\xfd\xff\x61\x62\x4b\x02\x00"s, VORNA_INFLATE_DONE, "abb", 10},
    {"bytes after the last block stay unread", "\xcb\x48\xcd\xc9\xc9\x07\x00\xff\xff"s, VORNA_INFLATE_DONE, "hello", 7},
    {"single incomplete distance code is allowed",
     "\x0d\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfd\x3f\x91\xc6"s, VORNA_INFLATE_DONE, "aaaa", 14},
    // Damaged streams.
    {"block type 3", "\x07"s, VORNA_INFLATE_BAD_BLOCK_TYPE, "", 1},
    {"stored length without its complement", "\x01\x05\x00\x00\x00hello"s, VORNA_INFLATE_BAD_STORED_LENGTH, "", 5},
    {"287 literal/length codes", "\xf5\x00\x00\x00\x00"s, VORNA_INFLATE_TOO_MANY_CODES, "", 2},
    {"31 distance codes", "\x05\x1e\x00\x00\x00"s, VORNA_INFLATE_TOO_MANY_CODES, "", 2},
    {"incomplete code-length code", "\x05\x00\x00\x04\x00\x00"s, VORNA_INFLATE_BAD_CODE_LENGTH_CODE, "", 4},
    {"empty code-length code", "\x05\x00\x00\x00\x00\x00\x00"s, VORNA_INFLATE_BAD_CODE_LENGTH_CODE, "", 4},
    {"over-subscribed code-length code", "\x05\x20\x80\x24\x00\x00"s, VORNA_INFLATE_BAD_CODE_LENGTH_CODE, "", 4},
    {"repeat before any length", "\x05\x20\x04\x49\x01\x00\x00"s, VORNA_INFLATE_REPEAT_WITHOUT_LENGTH, "", 5},
    {"repeats past the code count", "\x05\x20\x04\x49\xff\xff\x03\x00\x00"s, VORNA_INFLATE_REPEAT_TOO_LONG, "", 7},
    {"incomplete literal/length code", "\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xfe\xaf\x4e\x00\x00"s,
     VORNA_INFLATE_BAD_LITERAL_CODE, "", 12},
    {"over-subscribed distance code", "\x05\xc2\x01\x09\x00\x00\x00\x80\x20\xff\xaf\x56\x05\x00\x00"s,
     VORNA_INFLATE_BAD_DISTANCE_CODE, "", 13},
    {"incomplete distance code of several codes", "\x05\xc3\x01\x09\x00\x00\x00\x80\x20\xff\xaf\x56\x09\x00\x00"s,
     VORNA_INFLATE_BAD_DISTANCE_CODE, "", 13},
    {"fixed length symbol 286", "\x1b\x03\x00"s, VORNA_INFLATE_BAD_SYMBOL, "", 2},
    {"fixed distance symbol 30", "\x4b\x04\x3e\x00\x00\x00"s, VORNA_INFLATE_BAD_SYMBOL, "", 5},
    {"bit string outside an incomplete distance code",
     "\x0d\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfd\x3f\x91\xe6\x00\x00"s, VORNA_INFLATE_BAD_SYMBOL, "", 16},
    {"match reaching one byte before the start", "\x4b\x04\x42\x00"s, VORNA_INFLATE_DISTANCE_TOO_FAR, "", 3},
    {"match before any output", "\x03\x02\x00"s, VORNA_INFLATE_DISTANCE_TOO_FAR, "", 2},
};

TEST(inflate_raw, streams_decode_to_their_results) {
  for (const stream_case& c : stream_cases) {
    SCOPED_TRACE(c.name);
    bytes input = bytes_of(c.stream);
    for (const outcome& got : {inflate_into(input, 256), count_only(input)}) {
      EXPECT_EQ(got.result, c.result);
      EXPECT_EQ(got.consumed, c.consumed);
      // produced is compared only for finished streams, as the table holds no expected size for
      // the damaged ones.
      if (c.result == VORNA_INFLATE_DONE) {
        EXPECT_EQ(got.produced, c.output.size());
      }
    }
    EXPECT_EQ(inflate_into(input, 256).output, c.output);
  }
}

TEST(inflate_raw, every_cut_of_a_stream_reports_the_input_ended) {
  for (const stream_case& c : stream_cases) {
    if (c.result != VORNA_INFLATE_DONE) continue;
    // The cuts stop before consumed, not before the stream's size: the row with trailing bytes is
    // complete at 7 of its 9 bytes and would decode. Cut 0 passes an empty input.
    for (uint64_t cut = 0; cut < c.consumed; ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      bytes input = bytes_of(c.stream.substr(0, cut));
      outcome filled = inflate_into(input, 256), counted = count_only(input);
      EXPECT_EQ(filled.result, VORNA_INFLATE_INPUT_ENDED);
      EXPECT_EQ(counted.result, VORNA_INFLATE_INPUT_ENDED);
      // The counts are left as the caller gave them.
      EXPECT_EQ(filled.produced, 256u);
      EXPECT_EQ(counted.produced, 12345u);
      EXPECT_EQ(filled.consumed, cut);
    }
  }
}

TEST(inflate_raw, output_one_byte_short_reports_a_full_buffer) {
  for (const stream_case& c : stream_cases) {
    // Empty outputs are skipped because size() - 1 would wrap round to a huge buffer size.
    if (c.result != VORNA_INFLATE_DONE || c.output.empty()) continue;
    SCOPED_TRACE(c.name);
    bytes input = bytes_of(c.stream);
    outcome exact = inflate_into(input, c.output.size());
    EXPECT_EQ(exact.result, VORNA_INFLATE_DONE);
    EXPECT_EQ(exact.output, c.output);
    outcome short_by_one = inflate_into(input, c.output.size() - 1);
    EXPECT_EQ(short_by_one.result, VORNA_INFLATE_OUTPUT_FULL);
    EXPECT_EQ(short_by_one.produced, c.output.size() - 1);
    // A full buffer leaves the input count as given too: the row with trailing bytes reports 9
    // here, not the 7 it would consume.
    EXPECT_EQ(short_by_one.consumed, input.size());
  }
}

TEST(inflate_raw, missing_counts_and_null_input) {
  uint64_t size = 4, length = 0;
  vorna_error_set(0);
  EXPECT_EQ(vorna_inflate_raw(nullptr, nullptr, nullptr, &length), VORNA_INFLATE_INPUT_ENDED);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_inflate_raw(nullptr, &size, nullptr, nullptr), VORNA_INFLATE_INPUT_ENDED);
  // A null input with a nonzero length must be answered as ended input, not read.
  length = 100;
  EXPECT_EQ(vorna_inflate_raw(nullptr, &size, nullptr, &length), VORNA_INFLATE_INPUT_ENDED);
}

// Texts of several shapes compressed by zlib with each of its strategies:
// stored, fixed and dynamic blocks, long distances and several blocks.
bytes sample(const std::string& shape, size_t size) {
  // The seed depends only on the size and the length of the shape's name, so each sample is the
  // same on every run.
  std::mt19937 random(uint32_t(size) * 31 + uint32_t(shape.size()));
  bytes data(size);
  const std::string words[] = {"server ", "host ", "<path>", "index.html ", "\r\n", "application/xml "};
  // The loop has no step of its own; each branch must advance i or it would never end.
  for (size_t i = 0; i < size;) {
    if (shape == "random") {
      data[i++] = uint8_t(random());
    } else if (shape == "words") {
      // A word may run past the end of the data, so the bound is checked for each character.
      for (char ch : words[random() % 6])
        if (i < size) data[i++] = uint8_t(ch);
    } else {
      // Gives runs of 1000 equal bytes. At the largest size used, 200000, the last value is 199,
      // which still fits a byte.
      data[i] = uint8_t(i / 1000);
      ++i;
    }
  }
  return data;
}

bytes deflate_raw(const bytes& data, int level, int strategy) {
  z_stream stream{};
  // Negative window bits make zlib write a bare deflate stream, without header or checksum, over a
  // 32 KB window.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  // The buffer must hold the whole result, since a single deflate call with Z_FINISH has to reach
  // the stream's end.
  bytes packed(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = uInt(data.size());
  stream.next_out = packed.data();
  stream.avail_out = uInt(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

TEST(inflate_raw, inflates_what_zlib_deflates) {
  struct strategy_case {
    int level;
    int strategy;
  };
  // Level 0 stores the data, Z_FIXED rules out dynamic codes, Z_HUFFMAN_ONLY finds no matches and
  // Z_RLE matches only at distance one.
  const strategy_case strategies[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
                                      {9, Z_FIXED},            {9, Z_HUFFMAN_ONLY},      {9, Z_RLE}};
  for (const char* shape : {"random", "words", "runs"}) {
    // The two large sizes exceed the 65535 bytes one stored block can hold, so at level 0 they
    // need several blocks.
    for (size_t size : {1u, 100u, 70000u, 200000u}) {
      bytes data = sample(shape, size);
      for (const strategy_case& s : strategies) {
        SCOPED_TRACE(std::string(shape) + " " + std::to_string(size) + " level " + std::to_string(s.level) +
                     " strategy " + std::to_string(s.strategy));
        bytes packed = deflate_raw(data, s.level, s.strategy);
        outcome counted = count_only(packed);
        ASSERT_EQ(counted.result, VORNA_INFLATE_DONE);
        EXPECT_EQ(counted.produced, size);
        EXPECT_EQ(counted.consumed, packed.size());
        // The buffer is exactly as large as the data, so a correct decoder must finish without
        // spare room.
        outcome filled = inflate_into(packed, size);
        ASSERT_EQ(filled.result, VORNA_INFLATE_DONE);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 bytes.
        EXPECT_TRUE(filled.output == text_of(data.data(), data.size()));
      }
    }
  }
}

// Damaged input of any kind ends in a defined result, with counts that stay
// inside the buffers.
TEST(inflate_raw, damaged_streams_end_in_a_defined_result) {
  bytes packed = deflate_raw(sample("words", 5000), 9, Z_DEFAULT_STRATEGY);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    bytes damaged = packed;
    // The first 1000 rounds flip one bit of a real stream, which reaches deep into the decoder.
    // The other 2000 feed 1 to 64 random bytes, which mostly test the headers.
    if (round < 1000) {
      damaged[random() % damaged.size()] ^= uint8_t(1u << (random() % 8));
    } else {
      damaged.resize(1 + random() % 64);
      for (uint8_t& byte : damaged) byte = uint8_t(random());
    }
    // 6000 leaves 1000 bytes of room over the intact text, so damage may lengthen the output
    // somewhat before the buffer is full.
    outcome filled = inflate_into(damaged, 6000);
    outcome counted = count_only(damaged);
    // This range check relies on the numeric order of the result codes, with DISTANCE_TOO_FAR the
    // lowest and INPUT_ENDED the highest.
    EXPECT_GE(filled.result, VORNA_INFLATE_DISTANCE_TOO_FAR);
    EXPECT_LE(filled.result, VORNA_INFLATE_INPUT_ENDED);
    // Without an output limit only the output-full answer differs.
    if (filled.result != VORNA_INFLATE_OUTPUT_FULL) {
      EXPECT_EQ(counted.result, filled.result);
    }
    // Only results up to DONE carry real counts. Ended input leaves them as given, 6000 here and
    // 12345 in count_only(), and those would never match.
    if (filled.result <= VORNA_INFLATE_DONE) {
      EXPECT_LE(filled.produced, 6000u);
      EXPECT_LE(filled.consumed, damaged.size());
      EXPECT_EQ(counted.produced, filled.produced);
    }
  }
}

// zlib form of "hello" from python3's zlib.compress.
const std::string zlib_hello = "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15"s;

// Runs each test with and without a pool. Tests that expect a block get it through inflate(),
// which remembers it for TearDown().
class inflate_zlib : public testing::TestWithParam<bool> {
 protected:
  // Each case runs on the heap and on a pool of its own.
  void SetUp() override {
    if (GetParam()) pool_ = vorna_mempool_create(nullptr, 0, 0);
  }
  void TearDown() override {
    // Blocks go back before the pool is released, as they are freed through it. A null pool_
    // stands for the heap.
    for (void* block : blocks_) vorna_mempool_free(pool_, block);
    if (pool_) vorna_object_release(pool_);
  }
  void* inflate(const std::string& data, uint32_t packed_length, uint64_t* size) {
    void* block = vorna_inflate_zlib(pool_, data.data(), packed_length, size);
    if (block) blocks_.push_back(block);
    return block;
  }
  vorna_mempool* pool_ = nullptr;
  std::vector<void*> blocks_;
};

TEST_P(inflate_zlib, measures_then_fills_a_block) {
  uint64_t size = 0;
  // A size of 0 means the output size is unknown, so it is measured first; on return it holds the
  // 5 bytes of "hello".
  void* block = inflate(zlib_hello, uint32_t(zlib_hello.size()), &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(text_of(static_cast<uint8_t*>(block), size), "hello");
  // Without a size to report, and with the stream's end unknown.
  block = inflate(zlib_hello, 0, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(text_of(static_cast<uint8_t*>(block), 5), "hello");
}

TEST_P(inflate_zlib, size_given_in_advance_is_trusted) {
  // A nonzero size is the room to allow for, and it is replaced by the real length: 64 goes in, 5
  // comes out.
  uint64_t size = 64;
  void* block = inflate(zlib_hello, uint32_t(zlib_hello.size()), &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 5u);
  // Too small a size is not corrected by a counting pass.
  size = 4;
  vorna_error_set(0);
  EXPECT_EQ(inflate(zlib_hello, uint32_t(zlib_hello.size()), &size), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST_P(inflate_zlib, empty_document_gets_a_block) {
  const std::string empty = "\x78\x9c\x03\x00\x00\x00\x00\x01"s;
  uint64_t size = 0;
  // Even with no output the result must not be null, because null is how a failure is told apart.
  EXPECT_NE(inflate(empty, uint32_t(empty.size()), &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_P(inflate_zlib, bad_data_fails_with_einval) {
  struct bad_case {
    const char* name;
    std::string data;
    uint32_t packed_length;
    uint64_t size;
  };
  // zlib_hello is 2 header bytes, 7 of deflate data and a 4-byte checksum. A length of 6 therefore
  // leaves 4 of the 7 deflate bytes, 2 leaves none, and 1 cuts the header itself.
  const bad_case cases[] = {
      {"cut inside the block", zlib_hello, 6, 0},
      {"cut inside the block, size known", zlib_hello, 6, 5},
      {"only the header", zlib_hello, 2, 0},
      {"shorter than the header", zlib_hello, 1, 0},
      {"damaged block type", "\x78\x9c\x07\x00"s, 4, 0},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call may write to the size, so each case works on a copy.
    uint64_t size = c.size;
    vorna_error_set(0);
    // substr drops the bytes after the cut, so the decoder cannot finish by reading past the
    // stated length.
    EXPECT_EQ(inflate(c.data.substr(0, c.packed_length), c.packed_length, &size), nullptr);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
  vorna_error_set(0);
  // Called directly because inflate() takes a std::string and cannot pass null data.
  EXPECT_EQ(vorna_inflate_zlib(pool_, nullptr, 10, nullptr), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// Bool() supplies false for the heap and true for the pool.
INSTANTIATE_TEST_SUITE_P(heap_and_pool, inflate_zlib, testing::Bool());

}  // namespace
