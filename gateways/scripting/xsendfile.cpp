// X-Sendfile: a script on a script path with an X-Sendfile root names a
// file below that root in its "X-Sendfile" header, and the server sends the
// file (with its own conditional and range rules) instead of the script's
// body.
#include <climits>
#include <cstdlib>
#include <string>

#include "gateways/scripting/scripting.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/response.h"
#include "http/static.h"
#include "http/trans.h"
#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// The header's value as a path below the root: leading "/", percent escapes
// decoded ("+" kept), UTF-8, "/" for "\", normalised without climbing above
// the root. False when any step fails.
bool relative_path(vorna_string* value) {
  if (vorna_string_char_at(value, 0) != '/') {
    string_ref copy = string_ref::adopt(vorna_string_new("/"));
    if (!copy || !vorna_string_append(copy.get(), value) || !vorna_string_assign(value, copy.get())) return false;
  }
  return vorna_codec_percent_decode(value) && vorna_utf_is_valid(value, 0) &&
         vorna_string_replace_char(value, '\\', '/') && vorna_http_normalize_path(value);
}

bool lies_below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root == "/" || path[root.size()] == '/');
}

// The file as the file system resolves it. A name that leads out of the
// root through a symbolic link is refused; one that does not resolve is
// left to the file's own examination (404, 403 or 500).
enum class resolved { inside, outside, unknown };

resolved resolve(const std::string& path, const vorna_string* root, std::string* real) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return resolved::unknown;
  *real = buffer;
  char root_buffer[PATH_MAX];
  if (!realpath(vorna_string_text(root), root_buffer)) return resolved::outside;
  return lies_below(*real, root_buffer) ? resolved::inside : resolved::outside;
}

uint32_t send_error(vorna_trans* trans, uint32_t status) {
  vorna_trans_set_status(trans, status);
  vorna_trans_send_error_page(trans);
  return VORNA_HOOK_ABORT;
}

}  // namespace

vorna_string* vorna_scripting_find_xsendfile_path(vorna_trans* trans) {
  vorna_scripting_host* record = trans ? vorna_scripting_host_get(vorna_trans_vhost(trans)) : nullptr;
  if (!record) return nullptr;
  string_ref url_path = string_ref::adopt(vorna_trans_script_path(trans));
  for (uint32_t i = 0; i < vorna_recarray_count(record->paths); ++i) {
    auto* path = static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, i));
    if (path->xsendfile_root && vorna_scope_path_matches(path->pattern, url_path.get())) return path->xsendfile_root;
  }
  return nullptr;
}

uint32_t vorna_scripting_hook_xsendfile(vorna_trans* trans, void*) {
  string_ref value = string_ref::adopt(vorna_trans_response_header(trans, "X-Sendfile"));
  if (!value) return VORNA_HOOK_CONTINUE;
  vorna_string* root = vorna_scripting_find_xsendfile_path(trans);
  if (!root) return VORNA_HOOK_CONTINUE;
  if (!relative_path(value.get())) {
    vorna_trans_set_status(trans, 500);
    return VORNA_HOOK_FINISH;
  }
  std::string file = std::string(vorna_string_view(root)) + std::string(vorna_string_view(value.get()));
  for (const char* name : {"X-Sendfile", "Content-Encoding", "Content-Range", "Last-Modified"})
    vorna_trans_remove_response_headers(trans, name);
  std::string real;
  switch (resolve(file, root, &real)) {
    case resolved::outside:
      return send_error(trans, 403);
    case resolved::inside:
      file = real;
      break;
    case resolved::unknown:
      break;
  }
  if (!vorna_trans_set_file(trans, file.c_str())) {
    vorna_trans_send_error_page(trans);
    return VORNA_HOOK_ABORT;
  }
  if (trans->file_status.attributes & VORNA_STAT_DIRECTORY) return send_error(trans, 403);
  if (vorna_http_static_handler(trans, nullptr) != VORNA_HOOK_HANDLED) return send_error(trans, 500);
  // The handler may only have chosen a status (a method it does not serve).
  if (!vorna_trans_head_sent(trans)) vorna_trans_send_error_page(trans);
  return VORNA_HOOK_ABORT;
}

uint32_t vorna_scripting_hook_xsendfile_filter(vorna_trans* trans, void* extra) {
  auto* options = static_cast<vorna_static_options*>(extra);
  if (options && options->phase == 0 && vorna_scripting_find_xsendfile_path(trans)) options->type_lookup = 0;
  return VORNA_HOOK_CONTINUE;
}
