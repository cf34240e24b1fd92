#include "runtime/path.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/token.h"
#include "runtime/wildcard.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Replaces an optional out string's content by bytes from outside it.
int assign(vorna_string* out, std::string_view bytes) {
  if (!out) return 1;
  vorna_string_clear(out);
  return vorna_string_append_bytes(out, bytes.data(), bytes.size());
}

using path_parts = vorna_path_parts;

path_parts parts_of(std::string_view path, bool trim_directory) {
  path_parts parts;
  size_t root_length = !path.empty() && path[0] == '/' ? 1 : 0;
  parts.root = path.substr(0, root_length);
  size_t last_slash = path.rfind('/');
  if (last_slash != npos && last_slash > root_length)
    parts.directory = path.substr(root_length, last_slash - root_length);
  if (trim_directory)
    parts.directory.remove_prefix(std::min(parts.directory.find_first_not_of("/\\"), parts.directory.size()));
  parts.name = last_slash == npos ? path : path.substr(last_slash + 1);
  size_t dot = parts.name.rfind('.');
  if (dot != npos) parts.extension = parts.name.substr(dot + 1);
  return parts;
}

std::vector<std::string_view> pieces_of(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == npos ? npos : slash - start));
    if (slash == npos) return pieces;
    start = slash + 1;
  }
}

// The first piece of an absolute path is the empty one before its "/": it
// stands for the root, which no ".." may take away. A ".." with nothing
// left before it is dropped rather than kept, so that the result never
// points above where the path started.
std::string normalized(std::string path, char separator) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::vector<std::string_view> pieces = pieces_of(path);
  bool absolute = pieces.size() > 1 && pieces[0].empty();
  size_t last = pieces.size() - 1;
  std::vector<std::string_view> kept;
  for (size_t i = absolute ? 1 : 0; i <= last; ++i) {
    std::string_view piece = pieces[i];
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (piece != "." && (!piece.empty() || i == last)) {
      kept.push_back(piece);
    }
  }
  std::string result = absolute ? std::string(1, separator) : std::string();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += separator;
    result += kept[i];
  }
  return result;
}

// An absolute path that normalising leaves as it is: no backslash, no
// empty piece but a last one, no "." or ".." piece.
bool is_canonical_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\\') != npos) return false;
  for (size_t start = 1; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view piece = path.substr(start, slash - start);
    if ((piece.empty() && slash != path.size()) || piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return true;
}

int append(vorna_string* out, std::string_view bytes) {
  return vorna_string_append_bytes(out, bytes.data(), bytes.size());
}

}  // namespace

int vorna_path_split(const vorna_string* path, vorna_string* root, vorna_string* directory, vorna_string* name,
                     vorna_string* extension) {
  if (!path) return vorna_fail(EINVAL);
  // A copy only when an out is the path itself: the parts are views of it.
  std::string copy;
  std::string_view text = vorna_string_view(path);
  if (root == path || directory == path || name == path || extension == path) text = copy.assign(text);
  path_parts parts = parts_of(text, root != nullptr);
  return assign(root, parts.root) && assign(directory, parts.directory) && assign(name, parts.name) &&
         assign(extension, parts.extension);
}

vorna_path_parts vorna_path_parts_of(std::string_view path) { return parts_of(path, true); }

int vorna_path_normalize(vorna_string* out, const vorna_string* path, char separator) {
  if (!out || !path) return vorna_fail(EINVAL);
  return append(out, normalized(std::string(vorna_string_view(path)), separator));
}

int vorna_path_canonical(vorna_string* out, const vorna_string* path) {
  if (!out || !path) return vorna_fail(EINVAL);
  std::string text(vorna_string_view(path));
  path_parts parts = parts_of(text, true);
  std::string below_root(parts.directory);
  if (!below_root.empty()) below_root += '/';
  below_root += parts.name;
  return append(out, std::string(parts.root) + normalized(std::move(below_root), '/'));
}

int vorna_path_absolute(const char* path, vorna_string* out) {
  if (!out) return vorna_fail(EINVAL);
  // Mapped files come absolute and clean already: every CGI environment
  // asks for one, and the canonical form would be the same bytes.
  if (path && is_canonical_absolute(path)) return vorna_string_append_text(out, path);
  auto absolute = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  return absolute && vorna_path_append_absolute(path, absolute.get()) && vorna_path_canonical(out, absolute.get());
}

uint32_t vorna_path_file_identity(const char* path) {
  vorna_stat_record status;
  if (!path || !vorna_stat_record_fill(path, &status)) return 0;
  return vorna_string_hash(path) ^ status.attributes ^ uint32_t(status.size) ^ uint32_t(status.access_time) ^
         uint32_t(status.modification_time) ^ uint32_t(status.change_time);
}

int vorna_runtime_copy_child_env(vorna_nvlist* list) { return vorna_runtime_copy_environment(list); }

vorna_string* vorna_path_at_name(vorna_string* element) {
  if (!element) return vorna_fail(EINVAL), nullptr;
  size_t at = vorna_string_view(element).find('@');
  if (at != npos) return vorna_string_new_substring(element, 0, at);
  vorna_object_retain(element);
  return element;
}

int32_t vorna_path_at_index(const vorna_string* element) {
  size_t at = vorna_string_view(element).rfind('@');
  if (at == npos) return 0;
  const char* number = element->data + at + 1;
  if (*number == '-') return -1;
  uint32_t overflow = 0;
  uint64_t value = vorna_string_parse_ulong(number, nullptr, 10, &overflow);
  if (value <= INT32_MAX) return int32_t(value);
  vorna_error_set(ERANGE);
  return INT32_MAX;
}
