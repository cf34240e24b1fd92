/*
 * Turns listing entries into a response in one of two ways. Rendering opens a server-side-include
 * state, sets the head, then feeds the header, the line template once per entry and the footer,
 * with the entry's values passed as variables. Posting builds a form body and runs a child request
 * whose status, output and end are handed to the listing request. Templates reach the values by
 * variable name alone, so a renamed variable must change in both places.
 */
#include "modules/dirlist/dirlist_render.h"

#include <memory>
#include <new>
#include <string>

#include "http/pipeline.h"
#include "http/response.h"
#include "http/trans.h"
#include "modules/ssi/ssi.h"
#include "modules/ssi/ssi_parser.h"
#include "runtime/context.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

// The title shows the folder's path as text: DIRLIST_PATH is the decoded
// path, and echo escapes it, so no URL can put markup into the page.
const std::string_view vorna_dirlist_builtin_header =
    "<!-- #config sizefmt=\"abbrev\" --><!-- #config timefmt=\"%b %d, %Y %X\" -->"
    "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\">"
    "<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">"
    "<TITLE>Index of <!-- #echo var=\"DIRLIST_PATH\" --></TITLE></HEAD>"
    "<BODY><H2>Index of <!-- #echo var=\"DIRLIST_PATH\" --></H2><HR>"
    "<TABLE BORDER=0 STYLE=\"font-family: monospace; font-size: smaller;\">"
    "<TR><TH>Name</TH><TH>Size</TH><TH>Date</TH><TH>MIME Type</TH></TR>";

// The link is relative, such as "docs/" or "../", so the browser resolves it against the listing's
// own address. The name in it is already percent-encoded when the variable is set.
const std::string_view vorna_dirlist_builtin_line =
    "<TR><TD STYLE=\"padding-right: 1em\"><A HREF=\"<!-- #echo var=\"DIRLIST_FILE_URL\" -->\">"
    "<!-- #echo var=\"DIRLIST_FILE_NAME\" --></A></TD>"
    "<TD NOWRAP ALIGN=\"RIGHT\" STYLE=\"padding-right: 1em\"><!-- #echo var=\"DIRLIST_FILE_SIZE\" --></TD>"
    "<TD NOWRAP STYLE=\"padding-right: 1em\"><!-- #echo var=\"DIRLIST_FILE_LOCAL_DATE\" --></TD>"
    "<TD><!-- #echo var=\"DIRLIST_FILE_MIME_TYPE\" --></TD></TR>";

const std::string_view vorna_dirlist_builtin_footer = "</TABLE>";

// Holds no directives, so the caller can send it directly, without the engine.
const std::string_view vorna_dirlist_builtin_closing = "<P><HR></P></BODY></HTML>";

namespace {

using trans_ref = vorna::ref<vorna_trans>;

constexpr const char* default_media_type = "text/html; charset=UTF-8";
constexpr uint64_t write_buffer_size = 4096;

std::string percent_encoded(std::string_view text) { return vorna_ssi_encoded(text, VORNA_SSI_ENCODING_URL); }

void set(vorna_ssi_state* state, const char* name, const std::string& value) {
  vorna_ssi_set_variable(state, name, value.c_str());
}

// Sizes and times are formatted through the state, so the sizefmt and timefmt directives of the
// header, which is fed earlier, apply to every line.
void set_entry_variables(vorna_ssi_state* state, const vorna_dirlist_entry& entry, uint32_t index) {
  bool folder = entry.is_directory();
  std::string slash = folder ? "/" : "";
  std::string type = folder ? "Directory" : entry.media_type;
  // "text/html" splits at 4 into "text" and "html". "Directory" has no slash, so the main type is
  // the whole word and the sub type is empty.
  size_t mark = type.find('/');
  set(state, "DIRLIST_FILE_NAME", entry.name + slash);
  set(state, "DIRLIST_FILE_URL", vorna_dirlist_url_name(entry.name) + slash);
  set(state, "DIRLIST_FILE_SIZE", folder ? std::string("-") : vorna_ssi_size_text(state, entry.status.size));
  set(state, "DIRLIST_FILE_DATE", vorna_ssi_time_text(state, entry.status.modification_time, 0));
  set(state, "DIRLIST_FILE_LOCAL_DATE", vorna_ssi_time_text(state, entry.status.modification_time, 1));
  set(state, "DIRLIST_FILE_MIME_TYPE", type);
  set(state, "DIRLIST_FILE_MIME_MAIN_TYPE", type.substr(0, mark));
  set(state, "DIRLIST_FILE_MIME_SUB_TYPE", mark == std::string::npos ? std::string() : type.substr(mark + 1));
  set(state, "DIRLIST_FILE_TYPE", !folder ? "file" : entry.name == ".." ? "parentdir" : "dir");
  set(state, "DIRLIST_FILE_INDEX", std::to_string(index));
}

void feed(vorna_ssi_state* state, std::string_view text) { vorna_ssi_feed(state, text.data(), text.size()); }

// The path the request was first received with, decoded (as received when
// it does not decode).
std::string first_path(vorna_trans* trans) {
  return vorna_ssi_encoded(vorna_string_view(trans->first_path ? trans->first_path : trans->path),
                           VORNA_SSI_ENCODING_REVERSE_URL);
}

// The second field is encoded twice, so that one form decoding still leaves an encoded path: a "%"
// in the folder's path is sent as "%25" in path and as "%2525" in encoded_path. The file text is
// encoded as a whole because its tabs, line breaks and "&" would otherwise break the form.
std::string form_body(vorna_trans* trans, const std::vector<vorna_dirlist_entry>& entries) {
  std::string path = percent_encoded(first_path(trans));
  return "path=" + path + "&encoded_path=" + percent_encoded(path) +
         "&files=" + percent_encoded(vorna_dirlist_files_text(entries));
}

}  // namespace

void vorna_dirlist_render(vorna_trans* trans, const std::vector<vorna_dirlist_entry>& entries,
                          std::string_view media_type, std::string_view header, std::string_view line,
                          std::string_view footer) {
  // On the heap: a listing may be rendered deep inside included documents.
  std::unique_ptr<vorna_ssi_state> state(new (std::nothrow) vorna_ssi_state);
  // The nothrow allocation gives null instead of an exception, so both failures end in the same
  // 500. The caller sees that status and adds no closing markup.
  if (!state || !vorna_ssi_begin(state.get(), trans)) {
    vorna_trans_set_status(trans, 500);
    return;
  }
  // Copied into a string because a view need not end in the zero that c_str() provides.
  std::string type(media_type.empty() ? std::string_view(default_media_type) : media_type);
  vorna_trans_set_content_type(trans, type.c_str());
  vorna_trans_add_kept_header(trans, "Cache-Control", "no-cache");
  vorna_trans_add_kept_header(trans, "Pragma", "no-cache");
  vorna_trans_set_status(trans, 200);
  // HEAD gets the same status and headers as GET, but no template is fed, so no body is produced.
  if (trans->method != VORNA_METHOD_HEAD) {
    // Set before the first feed, since the templates yield many small pieces of output.
    vorna_trans_set_write_buffer(trans, write_buffer_size);
    set(state.get(), "DIRLIST_FILES_COUNT", std::to_string(entries.size()));
    set(state.get(), "DIRLIST_PATH",
        std::string(vorna_string_view(trans->script_path ? trans->script_path : trans->path)));
    feed(state.get(), header);
    for (size_t i = 0; i < entries.size(); ++i) {
      vorna_ssi_piece_scope piece;
      // Numbering starts at 1: the first entry has DIRLIST_FILE_INDEX 1 and the last one equals
      // DIRLIST_FILES_COUNT.
      set_entry_variables(state.get(), entries[i], uint32_t(i + 1));
      feed(state.get(), line);
    }
    feed(state.get(), footer);
  }
  // Reached for HEAD as well, because every state that began must be finished. The flush comes
  // first, while the state is still in use.
  vorna_ssi_flush(state.get(), 1);
  vorna_ssi_finish(state.get());
}

void vorna_dirlist_post(vorna_trans* trans, const std::vector<vorna_dirlist_entry>& entries, std::string_view script) {
  // Bounds the nesting of internal requests: at the limit the listing fails with 500 and no child
  // is created.
  if (vorna_trans_depth(trans) >= VORNA_SSI_NESTING_LIMIT) {
    vorna_trans_set_status(trans, 500);
    return;
  }
  std::string url(script);
  std::string_view query = vorna_string_view(trans->query);
  // The listing's query is passed on to the script: "/list?x=1" with the query "sort=n" becomes
  // "/list?x=1&sort=n", while plain "/list" becomes "/list?sort=n".
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(query);
  trans_ref sub = trans_ref::adopt(vorna_trans_create_internal(vorna_context_default_pool(), 0, "POST", url.c_str(),
                                                               nullptr, 0, trans->vhost, nullptr));
  std::string body = form_body(trans, entries);
  // The steps run in order and stop at the first failure; a child that could not be created ends
  // in the same 500 below.
  bool made = sub && vorna_trans_set_parent(sub.get(), trans) && vorna_trans_copy_request_headers(sub.get(), trans);
  if (made) {
    // The listing request's own body headers would describe another body.
    vorna_trans_remove_request_headers(sub.get(), "Content-*");
    vorna_trans_remove_request_headers(sub.get(), "Transfer-Encoding");
    // The form's type is set after the removal above, whose "Content-*" pattern would otherwise
    // take it away again.
    made = vorna_trans_append_body(sub.get(), body.data(), body.size()) &&
           vorna_trans_set_request_header(sub.get(), "Content-type", "application/x-www-form-urlencoded");
  }
  if (!made) {
    vorna_trans_set_status(trans, 500);
    return;
  }
  // The hooks must be in place before the child runs, as they carry its status, its output and its
  // end to the listing request. That is why nothing finishes the response here.
  vorna_trans_set_output_hooks(sub.get(), vorna_trans_copy_status_to_parent, vorna_trans_send_to_parent,
                               vorna_trans_finish_parent);
  vorna_trans_process(sub.get());
}
