/*
 * Feeds an in-memory XML document to a reader, inflating it first into a pool block when a packed
 * length is given.
 */
#include "runtime/packed.h"

#include <cerrno>
#include <cstring>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/inflate.h"
#include "runtime/mempool.h"
#include "runtime/xml.h"

int vorna_xml_parse_buffer(vorna_xml_reader* reader, const void* text, uint32_t packed_length) {
  if (!reader || !text) {
    vorna_error_set(EINVAL);
    return 0;
  }
  if (packed_length == 0)
    return vorna_xml_reader_parse(reader, text, std::strlen(static_cast<const char*>(text))) == 1;
  vorna_mempool* pool = vorna_context_default_pool();
  uint64_t size = 0;
  void* document = vorna_inflate_zlib(pool, text, packed_length, &size);
  if (!document) return 0;
  // The result waits in parsed, so that a failed parse also goes through the wipe and the free
  // below.
  int parsed = vorna_xml_reader_parse(reader, document, size);
  // Packed documents may hold what should not linger in a reused pool block.
  explicit_bzero(document, size);
  vorna_mempool_free(pool, document);
  return parsed == 1;
}
