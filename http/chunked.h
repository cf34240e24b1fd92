// The chunked transfer coding, as the output filter stage that every virtual
// host runs last on its filter list.
#pragma once

#include <cstdint>

struct vorna_trans;

// Filter routine (host list 7): codes each body piece as a size line, the
// bytes and a line end, and the end of the body as "0\r\n\r\n", while the
// response is chunked; passes everything else through unchanged.
uint32_t vorna_http_chunked_filter(vorna_trans* trans, void* chain);
