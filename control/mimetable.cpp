/*
 * Unpacks the compiled-in media-type table and feeds it to a caller's routine. A walk inflates the
 * whole table into one temporary block, cuts it into lines, and lets one of two small readers
 * split each line into words. A routine's 0 travels back as false through reader and line loop,
 * and ends the walk with result 0. The block is freed either way.
 */
#include "control/mimetable.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/inflate.h"
#include "runtime/mempool.h"
#include "runtime/packed.h"

extern const uint8_t vorna_mime_table[];
extern const uint32_t vorna_mime_table_size;

namespace {

// Longest line read; the rest of a longer one is dropped.
constexpr size_t line_limit = 1023;

constexpr std::string_view blanks = " \t";

// The next word of the line, which loses it and the blanks before it.
std::string_view next_word(std::string_view& line) {
  size_t start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) return line = {}, std::string_view{};
  line.remove_prefix(start);
  size_t end = line.find_first_of(blanks);
  std::string_view word = line.substr(0, end);
  line.remove_prefix(word.size());
  return word;
}

// Words are copied out so that the routine gets NUL-terminated texts.
bool copy_word(std::string_view word, char (&out)[line_limit + 1]) {
  // A word always fits: lines are cut to 1023 characters before they get here, which leaves one
  // byte for the NUL.
  if (word.empty()) return false;
  word.copy(out, word.size());
  out[word.size()] = '\0';
  return true;
}

// Calls the routine once per extension: "text/html html htm" gives (html, text/html), then (htm,
// text/html). A line without extensions makes no call and the walk goes on.
struct per_extension {
  vorna_mimetable_fn routine;
  void* argument;
  bool operator()(std::string_view line) const {
    char media_type[line_limit + 1];
    char extension[line_limit + 1];
    if (!copy_word(next_word(line), media_type)) return true;
    while (copy_word(next_word(line), extension))
      if (!routine(argument, extension, media_type)) return false;
    return true;
  }
};

struct per_line {
  vorna_mimetable_line_fn routine;
  void* argument;
  bool operator()(std::string_view line) const {
    char media_type[line_limit + 1];
    if (!copy_word(next_word(line), media_type)) return true;
    std::string extensions;
    for (std::string_view word = next_word(line); !word.empty(); word = next_word(line))
      extensions += (extensions.empty() ? "" : " ") + std::string(word);
    // Empty extensions count as success, so a lone media type is skipped without stopping the
    // walk.
    return extensions.empty() || routine(argument, media_type, extensions.c_str());
  }
};

template <typename Reader>
bool read_table(std::string_view text, const Reader& read_line) {
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    // A "\r\n" ending is cut at the '\r'; the '\n' left over then yields an empty line, which both
    // readers pass over.
    if (!read_line(text.substr(0, end).substr(0, line_limit))) return false;
    // Needed for a last line without a line end: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

template <typename Reader>
int walk_table(const Reader& read_line) {
  uint64_t size = vorna_mime_table_size;
  void* block = vorna_inflate_zlib(nullptr, vorna_packed_stream(vorna_mime_table),
                                   vorna_packed_length(vorna_mime_table), &size);
  if (!block) return 0;
  bool whole = read_table(std::string_view(static_cast<const char*>(block), size), read_line);
  vorna_mempool_free(nullptr, block);
  return whole ? 1 : 0;
}

}  // namespace

int vorna_mimetable_each(vorna_mimetable_fn routine, void* argument) {
  if (!routine) return vorna_error_set(EINVAL), 0;
  return walk_table(per_extension{routine, argument});
}

int vorna_mimetable_each_line(vorna_mimetable_line_fn routine, void* argument) {
  if (!routine) return vorna_error_set(EINVAL), 0;
  return walk_table(per_line{routine, argument});
}
