// MD5 digests (RFC 1321): the incremental context and the lower-case
// hexadecimal form used for stored passwords and download-link tokens.
#pragma once

#include <cstdint>

struct vorna_string;

struct vorna_md5_context {
  uint32_t bit_count[2];  // low word, high word
  uint32_t state[4];
  uint8_t buffer[64];
};

constexpr uint32_t VORNA_MD5_DIGEST_SIZE = 16;

void vorna_md5_init(vorna_md5_context* context);
void vorna_md5_update(vorna_md5_context* context, const void* bytes, uint64_t count);
// Writes the 16-byte digest and wipes the context.
void vorna_md5_final(vorna_md5_context* context, uint8_t* digest);
// A null source digests the empty text.
int vorna_md5_append_hex(vorna_string* destination, const vorna_string* source);
