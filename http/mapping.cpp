/*
 * Turns a transaction's URL path into a file path through strings the transaction holds:
 * trans->path is rewritten in place, then the host's mapping hooks or the document root fill
 * trans->file_path, and the split comes last. Aliases and the root both read trans->path as it
 * stands, so cleaning has to come first. Normalising cuts the path into views, and one classifier
 * decides each segment's fate for both the quick check and the full rebuild, which keeps the two
 * in agreement.
 */
#include "http/mapping.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "http/hook.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "http/vhost.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

int refuse(vorna_trans* trans, uint32_t status, uint32_t code) {
  vorna_trans_set_status(trans, status);
  return vorna_fail(code);
}

// Only the end is cut, so "a. :" becomes "a" while ".a" stays; a segment made up of nothing but
// these characters becomes empty.
std::string_view trimmed_segment(std::string_view segment) {
  size_t end = segment.find_last_not_of(" .:");
  return end == std::string_view::npos ? std::string_view() : segment.substr(0, end + 1);
}

// Calls visit(segment, first, last) on each piece between slashes, as long
// as it returns true.
template <class Visit>
bool each_segment(std::string_view path, Visit visit) {
  bool first = true;
  // The bound includes path.size() so that a trailing slash yields a last, empty segment: "/a/" is
  // visited as "", "a", "".
  for (size_t at = 0; at <= path.size(); first = false) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (!visit(path.substr(at, slash - at), first, slash == path.size())) return false;
    at = slash + 1;
  }
  return true;
}

enum class step { drop, climb, keep };

// What becomes of one segment; a kept one loses its trailing blanks, dots
// and colons.
step step_of(std::string_view& segment, bool first, bool last) {
  // Both dot names are compared before trimming, which would empty them. A segment such as ".. "
  // is therefore no climb: it trims to nothing and is dropped in mid-path.
  if (segment == ".") return step::drop;
  if (segment == "..") return step::climb;
  if (!first) segment = trimmed_segment(segment);
  // The empty first segment stands for the leading slash and an empty last one for the trailing
  // slash, so both must survive; "/a//b/" loses only the middle one.
  if (segment.empty() && !first && !last) return step::drop;
  return step::keep;
}

// The segments that stay, the root's empty one first. False when ".."
// would climb above the root.
bool walk_segments(std::string_view path, std::vector<std::string_view>& kept) {
  return each_segment(path, [&kept](std::string_view segment, bool first, bool last) {
    step what = step_of(segment, first, last);
    if (what == step::keep) kept.push_back(segment);
    if (what != step::climb) return true;
    // The one entry left is the root's: "/a/../../b" pops "a" at the first ".." and fails here at
    // the second.
    if (kept.size() <= 1) return false;
    kept.pop_back();
    return true;
  });
}

// Nearly every request's path keeps every segment as it is; it is then
// left alone without being taken apart and joined again.
bool already_normal(std::string_view path) {
  // The segment is a copy of the view, so trimming shows up only as a changed length and the path
  // itself is untouched.
  return each_segment(path, [](std::string_view segment, bool first, bool last) {
    size_t length = segment.size();
    return step_of(segment, first, last) == step::keep && segment.size() == length;
  });
}

// Clears the file path first, so a result from an earlier mapping does not outlast a failed one.
int set_file_path(vorna_trans* trans, uint32_t (*map)(vorna_trans*)) {
  vorna_string_clear(trans->file_path);
  return map(trans) ? 1 : 0;
}

uint32_t map_below_root(vorna_trans* trans) {
  return vorna_vhost_map_path(trans->vhost, vorna_string_text(trans->path), trans->file_path);
}

uint32_t map_through_aliases(vorna_trans* trans) {
  return vorna_vhost_map_alias(trans->vhost, vorna_string_text(trans->path), nullptr, trans->file_path, nullptr,
                               nullptr);
}

}  // namespace

int vorna_http_normalize_path(vorna_string* path) {
  if (!path) return vorna_fail(EINVAL);
  std::string_view text = vorna_string_view(path);
  if (text.empty() || text[0] != '/') return vorna_fail(ENOTDIR);
  // The NUL test also matters for the rebuild, which hands its result on as a C string that would
  // end at the first NUL.
  if (text.find('\0') != std::string_view::npos || !vorna_utf_is_valid(path, VORNA_UTF_STRICT)) return vorna_fail(ERANGE);
  if (already_normal(text)) return 1;
  std::vector<std::string_view> kept;
  if (!walk_segments(text, kept)) return vorna_fail(ENOTDIR);
  // The kept views point into the path's own buffer, so the result is built apart and assigned
  // only once complete.
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '/';
    joined += kept[i];
  }
  // "/a/.." leaves just the root's empty segment, which joins to nothing.
  if (joined.empty()) joined = "/";
  return vorna_string_assign_text(path, joined.c_str());
}

int vorna_http_clean_path(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_string_replace_char(trans->path, '\\', '/');
  return vorna_http_normalize_path(trans->path);
}

vorna_string* vorna_trans_rule_path(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  if (trans->script_path) return vorna::trans_parts::hand_out(trans->script_path);
  // Works on a copy, so trans->path keeps its spelling; the reference owns the copy until
  // release() hands it to the caller.
  auto path = vorna::ref<vorna_string>::adopt(vorna::trans_parts::make_string(trans, vorna_string_view(trans->path)));
  if (!path) return nullptr;
  vorna_string_replace_char(path.get(), '\\', '/');
  return vorna_http_normalize_path(path.get()) ? path.release() : nullptr;
}

int vorna_http_map_document_root(vorna_trans* trans) {
  if (!trans || !trans->vhost) return vorna_fail(EINVAL);
  if (vorna_string_length(vorna_vhost_document_root(trans->vhost, 0)) == 0) return refuse(trans, 404, ENOENT);
  if (!set_file_path(trans, map_below_root)) return refuse(trans, 414, ENAMETOOLONG);
  return 1;
}

int vorna_trans_map_url(vorna_trans* trans) {
  if (!trans || !trans->vhost) return vorna_fail(EINVAL);
  if (!vorna_http_clean_path(trans)) return refuse(trans, 400, VORNA_ERROR_BAD_URI);
  uint32_t result = vorna_vhost_run_hook(trans->vhost, VORNA_HOST_HOOK_MAP, trans, nullptr);
  // Only CONTINUE brings in the document root; HANDLED goes straight to the split with the file
  // path the hook left.
  if (result == VORNA_HOOK_CONTINUE) {
    if (!vorna_http_map_document_root(trans)) return 0;
  } else if (result == VORNA_HOOK_ABORT) {
    return vorna_fail(EINTR);
  } else if (result != VORNA_HOOK_HANDLED) {
    return vorna_fail(VORNA_ERROR_SESSION);
  }
  return vorna_trans_split_file(trans);
}

uint32_t vorna_http_alias_hook(vorna_trans* trans, void*) {
  if (!trans || !trans->vhost) return VORNA_HOOK_CONTINUE;
  // Most hosts have no alias: there is nothing to look for, and the root's
  // mapping that follows makes the file path anew.
  if (vorna_nvlist_count(vorna_vhost_aliases(trans->vhost)) == 0) return VORNA_HOOK_CONTINUE;
  if (set_file_path(trans, map_through_aliases)) return VORNA_HOOK_HANDLED;
  // Relies on the error the alias mapping has just recorded, so no call that could change it may
  // come in between.
  if (vorna_error_get() == ENOENT) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 500);
  return VORNA_HOOK_HANDLED;
}

uint32_t vorna_http_map_url_hook(vorna_trans* trans, void* extra) { return vorna_http_alias_hook(trans, extra); }
