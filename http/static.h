// Static files: the handler that serves the file URL mapping chose, with
// conditional requests on its last-modified time and byte ranges, one or
// several (as a multipart body). Modules shape it through host list 12,
// which it runs twice with the options record below.
#pragma once

#include <cstdint>

struct vorna_datetime;
struct vorna_file;
struct vorna_trans;

// What host list 12 may change while a file is prepared.
struct vorna_static_options {
  uint32_t ranges;        // byte ranges are honoured
  uint32_t conditionals;  // if-range, if-modified-since and if-unmodified-since are honoured
  // The content type comes from host list 3; 0 keeps a "Content-Type" a
  // script gateway has set.
  uint32_t type_lookup;
  const char* content_type;  // null in the first run, the media type in the second
  uint32_t phase;            // 0 before the conditional checks, 1 once the type is known
};

// Bytes read from the file and handed on at a time.
constexpr uint32_t VORNA_STATIC_BLOCK = 32768;
// More ranges than this in one request are answered with the whole file.
constexpr uint32_t VORNA_STATIC_MAX_RANGES = 16;

// Host list 4: CONTINUE for a directory, ABORT when the content-type lookup
// was aborted, HANDLED otherwise (the response sent, or a status set for
// the error page).
uint32_t vorna_http_static_handler(vorna_trans* trans, void* extra);

// The later of the file's modification time (never later than the request
// time) and its status-change time; a new date-time the caller releases.
vorna_datetime* vorna_trans_last_modified(vorna_trans* trans);

// One range text ("A-B", "A-" or "-N") of a file of `size` bytes: true with
// the inclusive offsets when it is satisfiable.
bool vorna_http_range_parse(const char* text, uint64_t size, uint64_t* start, uint64_t* end);

// The boundary of a multipart body for the media type, at most 63 bytes
// and its NUL.
int vorna_http_range_boundary(vorna_trans* trans, const char* media_type, char out[64]);

// Writes the inclusive range of the file through the output step, in blocks
// of at most the buffer's size: true when every byte was written.
bool vorna_http_send_file_range(vorna_trans* trans, vorna_file* file, uint64_t start, uint64_t end, char* buffer,
                                uint32_t buffer_size);
