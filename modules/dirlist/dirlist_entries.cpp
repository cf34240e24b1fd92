/*
 * Collects the entries of a folder that a listing may show. The read walks the folder once, passes
 * each name through the dot rules, the hidden patterns and the path scope, gives the survivors a
 * media type and sorts them at the end. The filter is borrowed and left unchanged. A separate
 * function turns the finished entries into the tabbed text sent to a listing script.
 */
#include "modules/dirlist/dirlist_entries.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "http/vhost.h"
#include "modules/scope/scope.h"
#include "modules/ssi/ssi_state.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/dir.h"
#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

using dir_ref = vorna::ref<vorna_dir>;
using string_ref = vorna::ref<vorna_string>;

// True for ".." too, which places it in the dot group before the sort moves it to the front.
bool is_dot_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool lists(const vorna_dirlist_filter& filter, const std::string& name) {
  if (name == "." || (name == ".." && filter.script_path == "/")) return false;
  if (vorna_dirlist_hides(filter, name)) return false;
  // The scope is tested on the entry's full URL path: "/a" and "/a/" with the name "b" both give
  // "/a/b", and an empty path gives "/b".
  std::string path(filter.script_path);
  if (path.empty() || path.back() != '/') path += '/';
  return vorna_dirlist_in_scope(filter, path + name);
}

std::string media_type_of(const vorna_dirlist_filter& filter, const vorna_dirlist_entry& entry) {
  if (entry.is_directory() || !filter.host) return {};
  return std::string(vorna_string_view(vorna_vhost_mime_type_for_path(filter.host, entry.name.c_str(), 1)));
}

// Gives "1970-01-02 00:00:00" for 86400. On failure the text is empty, but the caller still writes
// the tabs, so the columns keep their places.
std::string utc_text(int64_t seconds) {
  vorna::ref<vorna_datetime> datetime =
      vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(vorna_context_default_pool(), 0));
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  time_t time = time_t(seconds);
  if (!datetime || !text || !vorna_datetime_record_from_time(&datetime->record, &time, 0) ||
      !vorna_datetime_append_formatted(datetime.get(), text.get(), "%Y-%m-%d %H:%M:%S"))
    return {};
  return std::string(vorna_string_view(text.get()));
}

}  // namespace

bool vorna_dirlist_in_scope(const vorna_dirlist_filter& filter, std::string_view path) {
  string_ref text = string_ref::adopt(vorna_string_new_view(path));
  // A path that cannot be turned into a string counts as outside the scope.
  return text && vorna_scope_allows(text.get(), filter.deny, filter.allow, filter.order) == 1;
}

bool vorna_dirlist_hides(const vorna_dirlist_filter& filter, std::string_view name) {
  // The parent link is exempt, so a pattern such as ".*" hides dot names without removing the way
  // up.
  if (name == "..") return false;
  std::string text(name);
  for (uint32_t i = 0; i < vorna_array_count(filter.hidden); ++i) {
    auto* pattern = static_cast<vorna_string*>(vorna_array_get(filter.hidden, i));
    if (vorna_wildcard_matches(vorna_string_text(pattern), text.c_str(), 1)) return true;
  }
  return false;
}

int vorna_dirlist_read(const char* folder, const vorna_dirlist_filter& filter, std::vector<vorna_dirlist_entry>& out) {
  out.clear();
  dir_ref iterator = dir_ref::adopt(vorna_dir_create(vorna_context_default_pool(), 0, folder));
  if (!iterator) return 0;
  // The iterator already stands on its first entry after creation, so has_entry is tested before
  // any step. An empty folder yields an empty list and still returns 1.
  for (bool more = iterator->record.has_entry; more; more = vorna_dir_next(iterator.get()) != 0) {
    std::string name = iterator->record.entry_name;
    if (!lists(filter, name)) continue;
    vorna_dirlist_entry entry{name, std::string(), iterator->record.entry_status};
    // The status must already be in the entry, since the media type depends on whether it is a
    // folder.
    entry.media_type = media_type_of(filter, entry);
    out.push_back(std::move(entry));
  }
  vorna_dirlist_sort(out);
  return 1;
}

void vorna_dirlist_sort(std::vector<vorna_dirlist_entry>& entries) {
  // Each test decides only when the two sides differ, as std::sort needs a strict order. Folders
  // "src", ".git", ".." and files "b", "A", ".env" come out as "..", ".git", "src", ".env", "A",
  // "b".
  std::sort(entries.begin(), entries.end(), [](const vorna_dirlist_entry& a, const vorna_dirlist_entry& b) {
    if (a.is_directory() != b.is_directory()) return a.is_directory();
    if (is_dot_name(a.name) != is_dot_name(b.name)) return is_dot_name(a.name);
    if ((a.name == "..") != (b.name == "..")) return a.name == "..";
    int order = strcasecmp(a.name.c_str(), b.name.c_str());
    // Names that differ only in case keep one order from listing to listing.
    return order != 0 ? order < 0 : a.name < b.name;
  });
}

std::string vorna_dirlist_url_name(std::string_view name) { return vorna_ssi_encoded(name, VORNA_SSI_ENCODING_URL); }

std::string vorna_dirlist_files_text(const std::vector<vorna_dirlist_entry>& entries) {
  std::string text;
  for (const vorna_dirlist_entry& entry : entries) {
    if (!text.empty()) text += '\n';
    std::string slash = entry.is_directory() ? "/" : "";
    // Room enough: the largest 64-bit size has 20 digits plus the closing zero.
    char size[32];
    std::snprintf(size, sizeof size, "%" PRIu64, entry.is_directory() ? uint64_t(0) : entry.status.size);
    text += entry.name + slash + '\t' + vorna_dirlist_url_name(entry.name) + slash + '\t' + size + '\t' +
            utc_text(entry.status.modification_time) + '\t' + entry.media_type;
  }
  return text;
}
