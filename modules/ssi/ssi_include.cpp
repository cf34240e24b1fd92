/*
 * Makes the internal requests and commands behind four directives and brings their results into
 * the document. A subrequest finds its document through its parent's include_context, and the
 * hooks set on it write there while it runs. What the hooks do is steered by two fields of the
 * document's state, subrequest_output_on and output_encoding, which are set before a run and put
 * back after it so that nested runs do not disturb each other. The size and time directives only
 * probe their target with HEAD and discard its output. A CGI directive just chooses a URL and then
 * takes the same road as an include.
 */
#include "modules/ssi/ssi_include.h"

#include <cerrno>
#include <cstring>

#include "gateways/cgi/cgi.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/status.h"
#include "http/trans.h"
#include "modules/ssi/ssi_directives.h"
#include "modules/ssi/ssi_state.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using array_ref = vorna::ref<vorna_array>;
using trans_ref = vorna::ref<vorna_trans>;

bool is_success(int32_t status) { return status >= 200 && status <= 299; }
bool is_redirection(int32_t status) { return status >= 300 && status <= 399; }

void report_status(vorna_ssi_state* state, int32_t status) {
  vorna_ssi_report_error(state, vorna_status_reason_text(uint32_t(status)));
}

// The state of the document a subrequest was made for.
vorna_ssi_state* document_of(vorna_trans* sub) {
  // Null when the request has no parent or the parent carries no document; the hooks then do
  // nothing.
  return sub && sub->parent ? static_cast<vorna_ssi_state*>(sub->parent->include_context) : nullptr;
}

// Decides from the status whether the body that follows is copied. vorna_ssi_include_url has
// closed subrequest_output_on beforehand and only a 2xx opens it, so the body of a redirection or
// an error page never reaches the document. Returns 1 in every case, since a failed include must
// not stop the document.
int included_head(vorna_trans* sub, int) {
  vorna_ssi_state* state = document_of(sub);
  if (!state) return 1;
  int32_t status = vorna_trans_status(sub);
  if (is_success(status)) {
    state->subrequest_output_on = 1;
  } else if (is_redirection(status)) {
    vorna_string* location = vorna_nvlist_peek(sub->response_headers, "Location");
    if (!location) {
      vorna_ssi_report_error(state, "Redirection without a Location header");
    } else {
      std::string link = "<A HREF=\"" + std::string(vorna_string_view(location)) + "\">" +
                         std::string(vorna_string_view(location)) + "</A>";
      vorna_ssi_write(state, link.data(), link.size());
    }
  } else {
    report_status(state, status);
  }
  return 1;
}

int included_body(vorna_trans* sub, const void* bytes, uint64_t length) {
  vorna_ssi_state* state = document_of(sub);
  // Unwanted bytes are dropped with the result 1, as if they had been written.
  if (!state || !state->subrequest_output_on) return 1;
  return vorna_ssi_write_encoded(state, std::string_view(static_cast<const char*>(bytes), length),
                                 state->output_encoding);
}

// The state of the request's outermost document, where the includes of all
// its documents are counted.
vorna_ssi_state* outermost_document(vorna_ssi_state* state) {
  // Keeps the last document found on the way up, and steps over parents that carry none. If page A
  // includes B and B includes C, the walk from C ends with A's state.
  vorna_ssi_state* outermost = state;
  for (vorna_trans* at = state->trans; at; at = at->parent)
    if (at->include_context) outermost = static_cast<vorna_ssi_state*>(at->include_context);
  return outermost;
}

// Hooks that swallow the output of a request made only for its status and file data, or whose head
// must not reach the document.
int quietly_head(vorna_trans*, int) { return 1; }
int quietly_body(vorna_trans*, const void*, uint64_t) { return 1; }
int quietly_finish(vorna_trans*, int) { return 1; }

// An internal request of the document's host with the document's request
// as its parent and its request headers; null (error reported) when it
// cannot be made.
trans_ref subrequest(vorna_ssi_state* state, const char* method, const std::string& uri) {
  vorna_trans* document = state->trans;
  if (!document || !document->vhost) {
    vorna_ssi_report_error(state, "Out of memory");
    return {};
  }
  trans_ref sub = trans_ref::adopt(vorna_trans_create_internal(vorna_context_default_pool(), 0, method, uri.c_str(),
                                                               nullptr, 0, document->vhost, nullptr));
  if (!sub) {
    // Any failure other than lack of memory is shown with the reason text of status 400.
    if (vorna_error_get() == ENOMEM)
      vorna_ssi_report_error(state, "Out of memory");
    else
      report_status(state, 400);
    return {};
  }
  // Must come before the request runs: the hooks reach the document through this parent.
  vorna_trans_set_parent(sub.get(), document);
  vorna_trans_inherit_request_headers(sub.get(), document);
  return sub;
}

// The folder of the document's URL, as a URL path without its last "/".
std::string document_folder(vorna_ssi_state* state) {
  vorna_trans* trans = state->trans;
  // script_path wins over path when it is set. "/docs/page.shtml" gives "/docs", and "/page.shtml"
  // gives an empty text, to which relative_target still adds its "/". A path without a slash is
  // kept whole.
  std::string_view path =
      trans ? vorna_string_view(trans->script_path ? trans->script_path : trans->path) : std::string_view();
  return vorna_ssi_encoded(path.substr(0, path.rfind('/')), VORNA_SSI_ENCODING_URL);
}

// A value taken relative to the document's folder; false (error reported)
// when it would climb out of it.
bool relative_target(vorna_ssi_state* state, const char* value, std::string& uri) {
  // Looks for "../" anywhere, so even "a/../b", which would stay inside the folder, is refused.
  if (std::strstr(value, "../")) {
    vorna_ssi_report_error(state, "Bad file path");
    return false;
  }
  // Only the folder has been URL-encoded; the value is appended as the document gave it.
  uri = document_folder(state) + "/" + value;
  return true;
}

// The URL named by "virtual" or "file".
bool target_of(vorna_ssi_state* state, std::string& uri) {
  // "virtual" wins over "file" when both are given, and only "virtual" may start from the root. A
  // "file" of "/x" in a document under "/docs" becomes "/docs//x".
  const char* virtual_path = vorna_ssi_attribute(state, "virtual");
  if (virtual_path && virtual_path[0] == '/') {
    uri = virtual_path;
    return true;
  }
  const char* value = virtual_path ? virtual_path : vorna_ssi_attribute(state, "file");
  if (!value) {
    vorna_ssi_report_error(state, "Missing 'virtual' or 'file' attribute");
    return false;
  }
  return relative_target(state, value, uri);
}

// Runs a HEAD request for the target; its transaction when it answered
// 2xx for something that is not a folder (errors reported otherwise).
trans_ref probe_target(vorna_ssi_state* state) {
  std::string uri;
  if (!target_of(state, uri)) return {};
  trans_ref sub = subrequest(state, "HEAD", uri);
  if (!sub) return {};
  // The hooks have to be in place before the request is processed, or its output would not be
  // discarded.
  vorna_trans_set_output_hooks(sub.get(), quietly_head, quietly_body, quietly_finish);
  vorna_trans_process(sub.get());
  int32_t status = vorna_trans_status(sub.get());
  if (!is_success(status)) {
    report_status(state, status);
    return {};
  }
  if (sub->file_status.attributes & VORNA_STAT_DIRECTORY) {
    vorna_ssi_report_error(state, "Operation not allowed on a directory");
    return {};
  }
  // The caller's reference keeps the transaction alive while its file_status is read.
  return sub;
}

// Whether the URI maps to a file that exists and is no folder.
bool names_a_file(vorna_ssi_state* state, const std::string& uri) {
  // Made directly instead of through subrequest, because a miss here is normal while exec_cgi
  // tries its candidates and must not be reported. The URL is only mapped to a path and looked up;
  // the request is never processed. state->trans must not be null.
  trans_ref probe = trans_ref::adopt(vorna_trans_create_internal(vorna_context_default_pool(), 0, "HEAD", uri.c_str(),
                                                                 nullptr, 0, state->trans->vhost, nullptr));
  if (!probe) return false;
  vorna_trans_set_parent(probe.get(), state->trans);
  vorna_stat_record status{};
  return vorna_trans_map_url(probe.get()) && vorna_stat_record_fill(vorna_string_text(probe->file_path), &status) &&
         !(status.attributes & VORNA_STAT_DIRECTORY);
}

// For "count.cgi" in a document under "/docs" with "/cgi-bin" as the only CGI folder,
// "/docs/count.cgi" is tried first and "/cgi-bin/count.cgi" second. The first that exists is
// included.
void exec_cgi(vorna_ssi_state* state, const char* value, uint32_t encoding) {
  if (value[0] == '/') return vorna_ssi_include_url(state, value, encoding);
  std::string relative;
  if (!relative_target(state, value, relative)) return;
  // names_a_file needs a request with a host. Without one the include is attempted at once and
  // reports the error itself.
  if (!state->trans || !state->trans->vhost || names_a_file(state, relative))
    return vorna_ssi_include_url(state, relative, encoding);
  for (uint32_t i = 0; i < vorna_array_count(state->exec_cgi_paths); ++i) {
    auto* folder = static_cast<vorna_string*>(vorna_array_get(state->exec_cgi_paths, i));
    std::string candidate = std::string(vorna_string_view(folder)) + "/" + value;
    if (names_a_file(state, candidate)) return vorna_ssi_include_url(state, candidate, encoding);
  }
  // Nothing was found: the URL in the document's own folder is requested anyway, so that its
  // status produces the error text.
  vorna_ssi_include_url(state, relative, encoding);
}

// The words of the command line: the shell runs the command text.
array_ref command_words(vorna_ssi_state* state, const char* command) {
  array_ref words = array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  // The command stays one word, as the shell expects after "-c" and splits it itself.
  for (const char* word : {state->shell.c_str(), "-c", command}) {
    vorna_string* text = words ? vorna_string_new(word) : nullptr;
    if (!text || !vorna_array_push(words.get(), text)) {
      // The array releases the words it has accepted; one it refused must be released here.
      if (text) vorna_object_release(text);
      return {};
    }
  }
  return words;
}

// The command runs in the document's folder with the document's variables
// as its environment, on a request of its own whose body writer copies what
// the command prints into the document.
void exec_command(vorna_ssi_state* state, const char* command, uint32_t encoding) {
  // Both are needed: the permission and a configured shell.
  if (!state->exec_cmd_allowed || state->shell.empty()) return vorna_ssi_report_error(state, "#exec cmd is disabled");
  // This request is never processed. It carries the output hooks, the inherited headers and the
  // link to the document for the CGI run. Once it exists, state->trans is known not to be null.
  trans_ref sub = subrequest(state, "HEAD", "/");
  if (!sub) return;
  array_ref words = command_words(state, command);
  if (!words) return vorna_ssi_report_error(state, "Out of memory");
  vorna_trans_set_output_hooks(sub.get(), quietly_head, included_body, quietly_finish);
  vorna::ref<vorna_string> folder = vorna::ref<vorna_string>::adopt(vorna_trans_file_dir(state->trans));
  uint32_t copying = state->subrequest_output_on, outer_encoding = state->output_encoding;
  // Opened by hand, because quietly_head, unlike included_head, does not open it.
  state->subrequest_output_on = 1;
  state->output_encoding = encoding;
  vorna_cgi_run(sub.get(), words.get(), state->variables, folder ? vorna_string_text(folder.get()) : nullptr, nullptr,
                1, int32_t(state->exec_timeout_ms));
  // Put back right after the run, so the command's output has to arrive during the call above.
  state->subrequest_output_on = copying;
  state->output_encoding = outer_encoding;
}

}  // namespace

void vorna_ssi_include_url(vorna_ssi_state* state, const std::string& uri, uint32_t encoding) {
  if (!state) return;
  // Stops a page that includes itself, directly or through others, before the chain of parents
  // grows without end.
  if (state->trans && vorna_trans_depth(state->trans) >= VORNA_SSI_NESTING_LIMIT)
    return vorna_ssi_report_error(state, "Too many nested inclusions");
  // The nesting limit does not bound the width: a page that includes itself twice would make 1024
  // requests at the tenth level alone. The count is therefore kept in one place for all nested
  // documents, and goes up even when the include then fails.
  if (++outermost_document(state)->includes_made > VORNA_SSI_INCLUDE_LIMIT)
    return vorna_ssi_report_error(state, "Too many inclusions");
  // Declared before `sub` so that it is destroyed after it: the request is let go while the
  // include's own pool still exists.
  vorna_ssi_piece_scope piece;
  trans_ref sub = subrequest(state, "GET", uri);
  if (!sub) return;
  vorna_trans_set_output_hooks(sub.get(), included_head, included_body, quietly_finish);
  uint32_t copying = state->subrequest_output_on, outer_encoding = state->output_encoding;
  uint32_t including = state->include_in_progress;
  // Closed until included_head has seen a 2xx status.
  state->subrequest_output_on = 0;
  state->output_encoding = encoding;
  state->include_in_progress = 1;
  vorna_trans_process(sub.get());
  state->subrequest_output_on = copying;
  state->output_encoding = outer_encoding;
  // The earlier value is restored instead of 0, since this include may itself run inside another.
  state->include_in_progress = including;
}

void vorna_ssi_run_include(vorna_ssi_state* state) {
  // The default copies the body unchanged, as included markup must stay markup. An unknown
  // encoding ends the directive before any request is made.
  uint32_t encoding = VORNA_SSI_ENCODING_NONE;
  std::string uri;
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_NONE, &encoding) || !target_of(state, uri)) return;
  vorna_ssi_include_url(state, uri, encoding);
}

void vorna_ssi_run_fsize(vorna_ssi_state* state) {
  // Size and time are plain text, so they are escaped as entities unless the directive asks
  // otherwise.
  uint32_t encoding = VORNA_SSI_ENCODING_ENTITY;
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_ENTITY, &encoding)) return;
  if (trans_ref sub = probe_target(state))
    vorna_ssi_write_encoded(state, vorna_ssi_size_text(state, sub->file_status.size), encoding);
}

void vorna_ssi_run_flastmod(vorna_ssi_state* state) {
  uint32_t encoding = VORNA_SSI_ENCODING_ENTITY;
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_ENTITY, &encoding)) return;
  // The final 0 asks for GMT, not local time. When the probe fails it has already reported why,
  // and nothing more is written.
  if (trans_ref sub = probe_target(state))
    vorna_ssi_write_encoded(state, vorna_ssi_time_text(state, sub->file_status.modification_time, 0), encoding);
}

void vorna_ssi_run_exec(vorna_ssi_state* state) {
  uint32_t encoding = VORNA_SSI_ENCODING_NONE;
  if (!vorna_ssi_encoding_attribute(state, VORNA_SSI_ENCODING_NONE, &encoding)) return;
  // "cgi" wins when both attributes are present.
  if (const char* cgi = vorna_ssi_attribute(state, "cgi")) return exec_cgi(state, cgi, encoding);
  if (const char* command = vorna_ssi_attribute(state, "cmd")) return exec_command(state, command, encoding);
  vorna_ssi_report_error(state, "Missing 'cgi' or 'cmd' attribute");
}
