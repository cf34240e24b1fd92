/*
 * Splits a mapped path into the file it names and the text behind that file. The full path is
 * looked up first; only when that fails are its prefixes tried, shortest first, until one is no
 * directory. A return of 1 means the split ran, with or without a result, and 0 means an error.
 */
#include "http/pathinfo.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

enum class prefix_kind { directory, file, missing };

// Any failed look-up counts as missing, whatever its cause.
prefix_kind kind_of(const std::string& prefix) {
  vorna_stat_record status;
  if (!vorna_stat_record_fill(prefix.c_str(), &status)) return prefix_kind::missing;
  return (status.attributes & VORNA_STAT_DIRECTORY) ? prefix_kind::directory : prefix_kind::file;
}

bool pattern_takes(vorna_array* patterns, const std::string& name) {
  for (uint32_t i = 0; i < vorna_array_count(patterns); ++i) {
    const char* pattern = vorna_string_text(static_cast<vorna_string*>(vorna_array_get(patterns, i)));
    if (!pattern) continue;
    if (std::string_view(pattern) == "**" || vorna_wildcard_matches(pattern, name.c_str(), 1)) return true;
  }
  return false;
}

}  // namespace

int vorna_http_split_path_info(vorna_string* path_info, vorna_string* file_path, vorna_array* patterns) {
  vorna_stat_record status;
  int found = 0;
  return vorna_http_split_path_info_status(path_info, file_path, patterns, &status, &found);
}

int vorna_http_split_path_info_status(vorna_string* path_info, vorna_string* file_path, vorna_array* patterns,
                                      vorna_stat_record* status, int* found, int32_t* fd) {
  *found = 0;
  if (fd) *fd = -1;
  if (!path_info || !file_path) {
    vorna_error_set(EINVAL);
    return 0;
  }
  vorna_string_clear(path_info);
  // A path that exists runs through directories only, so it holds no
  // PATH_INFO: one look at it spares a look at each of its prefixes.
  const char* whole = vorna_string_text(file_path);
  if (fd ? vorna_stat_record_open(whole, status, fd) : vorna_stat_record_fill(whole, status)) {
    *found = 1;
    return 1;
  }
  std::string path(vorna_string_view(file_path));
  // Starting at 1 keeps a leading "/" from giving an empty prefix. For /scripts/run.cgi/more/info,
  // end is 8 (a directory), then 16 (the file), so path_info becomes "/more/info".
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    prefix_kind kind = kind_of(prefix);
    if (kind == prefix_kind::directory) continue;
    // Without a "/" in the prefix, rfind gives npos, and adding 1 wraps to 0: the whole prefix is
    // matched.
    if (kind == prefix_kind::missing && !pattern_takes(patterns, prefix.substr(prefix.rfind('/') + 1))) return 1;
    // The append comes first, so if it fails the file path is still uncut.
    return vorna_string_append_bytes(path_info, path.data() + end, path.size() - end) &&
           vorna_string_set_length(file_path, end);
  }
  // Only the last segment is missing here, and no pattern is asked about it.
  return 1;
}
