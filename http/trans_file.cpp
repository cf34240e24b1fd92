// The file a transaction's URL maps to: its path, status and parts.
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "http/pathinfo.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "runtime/context.h"
#include "runtime/path.h"

using namespace vorna::trans_parts;

namespace {

int fail_with_status(vorna_trans* trans, uint32_t status) {
  uint32_t code = vorna_error_get();
  vorna_trans_set_status(trans, status);
  return vorna_fail(code ? code : ENOMEM);
}

// The script path is the URL path less as many trailing bytes as PATH_INFO
// has; an alias can make PATH_INFO longer than the URL path, and then
// nothing of it is left.
int set_script_path(vorna_trans* trans) {
  std::string_view path = vorna_string_view(trans->path);
  uint64_t cut = vorna_string_length(trans->path_info);
  std::string_view script = path.substr(0, cut < path.size() ? path.size() - cut : 0);
  vorna_drop(trans->script_path);
  trans->script_path = make_string(trans, script);
  return trans->script_path != nullptr;
}

// Notes the path whose status the PATH_INFO search saw, or that there is
// none.
bool note_mapped_path(vorna_trans* trans, int found) {
  if (!found) {
    if (trans->mapped_path) vorna_string_clear(trans->mapped_path);
    return true;
  }
  if (!trans->mapped_path) return (trans->mapped_path = make_string(trans, vorna_string_view(trans->file_path))) != nullptr;
  return vorna_string_assign(trans->mapped_path, trans->file_path);
}

// The string becomes the pieces one after the other.
bool assign_pieces(vorna_string* out, std::initializer_list<std::string_view> pieces) {
  vorna_string_clear(out);
  for (std::string_view piece : pieces) {
    if (!piece.empty() && !vorna_string_append_bytes(out, piece.data(), piece.size())) return false;
  }
  return true;
}

// The root and the directory, one copy when they lie side by side in the
// path, as they do unless slashes after the root were skipped.
bool assign_directory(vorna_string* out, const vorna_path_parts& parts) {
  if (parts.directory.empty() || parts.root.data() + parts.root.size() == parts.directory.data())
    return assign_pieces(out, {std::string_view(parts.root.data(), parts.root.size() + parts.directory.size())});
  return assign_pieces(out, {parts.root, parts.directory});
}

// The directory keeps its root, so that it names the same place as the
// file path does. The parts are views of the file path, which none of the
// three strings is.
int split_parts(vorna_trans* trans) {
  vorna_path_parts parts = vorna_path_parts_of(vorna_string_view(trans->file_path));
  return assign_directory(trans->file_dir, parts) && assign_pieces(trans->file_name, {parts.name}) &&
         assign_pieces(trans->file_extension, {parts.extension});
}

}  // namespace

int vorna_trans_set_file(vorna_trans* trans, const char* path) {
  if (!trans || !path) return vorna_fail(EINVAL);
  if (!vorna_string_assign_text(trans->file_path, path)) return fail_with_status(trans, 500);
  if (!vorna_stat_record_fill(path, &trans->file_status)) {
    int error = errno;
    vorna_trans_set_status_from_errno(trans, error);
    return vorna_fail(uint32_t(error));
  }
  return vorna_trans_split_file(trans);
}

int vorna_trans_split_file(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_drop(trans->mapped_file);
  int found = 0;
  int32_t fd = -1;
  if (!vorna_http_split_path_info_status(trans->path_info, trans->file_path, trans->path_info_patterns,
                                         &trans->mapped_status, &found, &fd) ||
      !note_mapped_path(trans, found) || !split_parts(trans) || !set_script_path(trans)) {
    if (fd >= 0) close(fd);
    return fail_with_status(trans, 500);
  }
  // Without an object for it the file is merely opened again by its path.
  if (fd >= 0) trans->mapped_file = vorna_file_from_fd(trans->pool, VORNA_OBJECT_UNTRACKED, fd);
  return 1;
}

int vorna_trans_take_mapped_status(vorna_trans* trans) {
  if (!trans || !trans->mapped_path || vorna_string_length(trans->mapped_path) == 0) {
    if (trans) vorna_drop(trans->mapped_file);
    return 0;
  }
  bool same = vorna_string_view(trans->mapped_path) == vorna_string_view(trans->file_path);
  vorna_string_clear(trans->mapped_path);
  if (!same) {
    vorna_drop(trans->mapped_file);
    return 0;
  }
  trans->file_status = trans->mapped_status;
  return 1;
}

vorna_file* vorna_trans_take_mapped_file(vorna_trans* trans) {
  return trans ? std::exchange(trans->mapped_file, nullptr) : nullptr;
}

vorna_string* vorna_trans_file_path(vorna_trans* trans) { return hand_out_field<&vorna_trans::file_path>(trans); }
vorna_string* vorna_trans_file_dir(vorna_trans* trans) { return hand_out_field<&vorna_trans::file_dir>(trans); }
vorna_string* vorna_trans_file_name(vorna_trans* trans) { return hand_out_field<&vorna_trans::file_name>(trans); }
vorna_string* vorna_trans_file_extension(vorna_trans* trans) {
  return hand_out_field<&vorna_trans::file_extension>(trans);
}

vorna_stat* vorna_trans_file_info(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return vorna_stat_create_from_record(vorna_context_default_pool(), 0, &trans->file_status);
}
