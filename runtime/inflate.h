// Raw DEFLATE decoding (RFC 1951) for the documents the server carries
// packed inside the program, and the zlib-wrapped form they are stored in.
// The decoder takes any bytes: a damaged stream ends in one of the negative
// results below, never in a read or write outside the buffers given.
#pragma once

#include <cstdint>

struct vorna_mempool;

// Results of vorna_inflate_raw.
enum : int32_t {
  VORNA_INFLATE_DONE = 0,
  VORNA_INFLATE_OUTPUT_FULL = 1,
  VORNA_INFLATE_INPUT_ENDED = 2,
  VORNA_INFLATE_BAD_BLOCK_TYPE = -1,
  VORNA_INFLATE_BAD_STORED_LENGTH = -2,
  VORNA_INFLATE_TOO_MANY_CODES = -3,
  VORNA_INFLATE_BAD_CODE_LENGTH_CODE = -4,
  VORNA_INFLATE_REPEAT_WITHOUT_LENGTH = -5,
  VORNA_INFLATE_REPEAT_TOO_LONG = -6,
  VORNA_INFLATE_BAD_LITERAL_CODE = -7,
  VORNA_INFLATE_BAD_DISTANCE_CODE = -8,
  VORNA_INFLATE_BAD_SYMBOL = -9,
  VORNA_INFLATE_DISTANCE_TOO_FAR = -10,
};

// Decodes one raw stream up to the end of its last block. A null output
// only counts the bytes the stream would produce. On DONE and on the
// negative results *output_size and *input_length become the bytes produced
// and consumed; on OUTPUT_FULL and INPUT_ENDED they are left alone.
int32_t vorna_inflate_raw(uint8_t* output, uint64_t* output_size, const uint8_t* input, uint64_t* input_length);

// Inflates a zlib-wrapped buffer into a new block of the pool. The two
// header bytes are skipped unread and the checksum after the stream is not
// checked. packed_length 0 means the stream's end is not known: the data is
// then trusted to hold a whole stream. A non-zero *size is taken as the
// inflated size and spares the counting pass; the block's size is stored
// back. Null with EINVAL for null or damaged data.
void* vorna_inflate_zlib(vorna_mempool* pool, const void* data, uint32_t packed_length, uint64_t* size);
