// Arbitrary bytes as a raw DEFLATE stream. Besides the sanitizers' findings
// it stops when the counting pass and a fill into a buffer of exactly the
// counted size disagree, or when a result claims more input than there was.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the input is a sanitizer report.
  std::vector<uint8_t> input(data, data + size);
  uint64_t counted = 0, consumed = size;
  int32_t result = vorna_inflate_raw(nullptr, &counted, input.data(), &consumed);
  if (result == VORNA_INFLATE_OUTPUT_FULL) abort();
  if (result > VORNA_INFLATE_DONE || counted > (uint64_t(1) << 24)) return 0;
  if (consumed > size) abort();

  std::vector<uint8_t> output(counted);
  uint64_t filled = counted, filled_consumed = size;
  int32_t again = vorna_inflate_raw(output.data(), &filled, input.data(), &filled_consumed);
  if (again != result || filled != counted || filled_consumed != consumed) abort();
  if (counted > 0) {
    uint64_t short_size = counted - 1, short_consumed = size;
    // One spare byte keeps the buffer non-null (a null one only counts)
    // without letting the decoder use it.
    std::vector<uint8_t> short_output(short_size + 1);
    int32_t short_result = vorna_inflate_raw(short_output.data(), &short_size, input.data(), &short_consumed);
    // A damaged stream may fail before or after the last byte fits.
    if (result == VORNA_INFLATE_DONE && short_result != VORNA_INFLATE_OUTPUT_FULL) abort();
  }
  return 0;
}
