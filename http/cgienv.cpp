/*
 * Builds the list of name-value variables that describes a transaction and caches it on the
 * transaction. vorna_cgienv_get has server_vars fill a new list, passes it to the host's hook,
 * then adds what the transaction and its parents set themselves and the list still lacks. Two
 * steps of server_vars go back through vorna_cgienv_add_request_vars: one for the transaction with
 * plain names, one for its direct parent with "REDIRECT_" names. One scratch string serves for
 * prefixed names throughout a build, while request_vars owns a second one for values, so a view of
 * a value must be added before that string is used again.
 */
#include "http/cgienv.h"

#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/conn.h"
#include "http/hook.h"
#include "http/response.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "http/v2/h2.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/path.h"
#include "runtime/string.h"

using namespace vorna::trans_parts;

namespace {

using string_ref = vorna::ref<vorna_string>;

std::string_view view(const vorna_string* string) { return vorna_string_view(string); }

std::string decimal(uint64_t value) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
  // error code needs no check.
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A string of the transaction's pool for the builder's own use.
string_ref scratch_string(vorna_trans* trans) { return string_ref::adopt(make_string(trans, nullptr)); }

// With a prefix, the full name is joined in scratch: "REDIRECT_" and "URL" give "REDIRECT_URL".
// Scratch is cleared first, so neither name nor value may be a view of it. Without a prefix,
// scratch is not touched.
int add_bytes(vorna_nvlist* list, vorna_string* scratch, const char* prefix, std::string_view name,
              std::string_view value) {
  if (!prefix) return vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size());
  vorna_string_clear(scratch);
  if ((prefix && !vorna_string_append_text(scratch, prefix)) ||
      !vorna_string_append_bytes(scratch, name.data(), name.size())) {
    return 0;
  }
  return vorna_nvlist_add_bytes(list, scratch->data, scratch->length, value.data(), value.size());
}

// The texts below are made in a string the builder keeps for values and
// lent until its next use: one string per environment, not one per value.
std::string_view percent_encoded(vorna_string* out, std::initializer_list<const vorna_string*> texts) {
  // Null texts are skipped, which lets callers pass an optional part such as the path info
  // unchecked. A failed encoding gives an empty view, which the callers pass on as the value
  // instead of ending their block.
  vorna_string_clear(out);
  for (const vorna_string* text : texts)
    if (text && !vorna_codec_percent_encode(out, text)) return std::string_view();
  return view(out);
}

std::string_view absolute_path(vorna_string* out, const char* path) {
  vorna_string_clear(out);
  return vorna_path_absolute(path, out) ? view(out) : std::string_view();
}

std::string address_text(const vorna_ipaddr_value* value) {
  // The buffer starts zeroed, so a null address gives an empty text.
  char text[VORNA_IPADDR_TEXT_SIZE] = {0};
  if (value) vorna_ipaddr_value_to_text(value, text);
  return text;
}

std::string_view document_root(vorna_trans* trans) {
  return trans->vhost ? view(vorna_vhost_document_root(trans->vhost, 1)) : std::string_view();
}

// Header names that can be exported: any other byte could make two
// different names meet in one variable ("Content_Length" and
// "Content-Length" would both be HTTP_CONTENT_LENGTH).
bool exportable_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // The ranges are spelled out so that the answer does not depend on the locale and bytes above
    // 127 are refused.
    bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-') return false;
  }
  return true;
}

// Made in the caller's string, which serves every header of a request.
void make_variable_name(std::string_view header, std::string& name) {
  // Assigning drops the previous header's name. "Accept-Language" becomes "HTTP_ACCEPT_LANGUAGE";
  // digits and capitals stay as they are.
  name.assign("HTTP_");
  for (char c : header) name += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool is_proxy_header(const vorna_string* name) {
  return vorna_string_compare_text(name, "proxy", VORNA_STRING_NOCASE) == 0;
}

// ---- Request variables -------------------------------------------------------------

// Appends one transaction's request variables under a prefix; each step
// answers false when a variable could not be appended, which ends the block.
class request_vars {
 public:
  request_vars(vorna_trans* trans, vorna_nvlist* list, const char* prefix, vorna_string* scratch)
      : trans_(trans), list_(list), prefix_(prefix), scratch_(scratch), value_(scratch_string(trans)) {}

  bool run() {
    // The constructor cannot report that value_ was not made, so this check has to come before the
    // steps, which use it unchecked.
    if (!value_) return false;
    using step = bool (request_vars::*)();
    static constexpr step steps[] = {
        &request_vars::application_paths, &request_vars::url,          &request_vars::script_uri,
        &request_vars::script_url,        &request_vars::path_info,    &request_vars::script_name,
        &request_vars::script_filename,   &request_vars::method,       &request_vars::query,
        &request_vars::content,           &request_vars::authentication, &request_vars::headers,
    };
    for (step s : steps) {
      // Variables added by earlier steps stay in the list, so a false result means a partial
      // block, not an empty one.
      if (!(this->*s)()) return false;
    }
    return true;
  }

 private:
  bool add(std::string_view name, std::string_view value) {
    return add_bytes(list_, scratch_, prefix_, name, value) == 1;
  }

  std::string_view first_uri() const { return view(trans_->first_uri); }

  bool application_paths() {
    // Most hosts name no alias: their lookup needs no strings made.
    if (trans_->vhost && vorna_nvlist_count(vorna_vhost_aliases(trans_->vhost)) > 0) {
      string_ref virtual_path = scratch_string(trans_), real = scratch_string(trans_);
      if (!virtual_path || !real) return false;
      // Only the virtual and the real path are used on a match; whatever the call leaves in value_
      // is ignored, and the next step is free to overwrite it.
      if (vorna_vhost_map_alias(trans_->vhost, vorna_string_text(trans_->path), nullptr, value_.get(),
                                virtual_path.get(), real.get())) {
        return add("APPL_MD_PATH", view(virtual_path.get())) && add("APPL_PHYSICAL_PATH", view(real.get()));
      }
    }
    // Without a matching alias the whole host counts as one application: "/" mapped to the
    // document root, which is empty when the transaction has no host.
    return add("APPL_MD_PATH", "/") && add("APPL_PHYSICAL_PATH", document_root(trans_));
  }

  bool url() {
    // The URL is put together from script path and path info only for a request that has a script
    // and was not redirected. In the other cases first_uri goes out as it stands, without another
    // round of encoding.
    if (!trans_->script_path || trans_->redirect_count) return add("URL", first_uri());
    return add("URL", percent_encoded(value_.get(), {trans_->script_path, trans_->path_info}));
  }

  bool script_uri() {
    vorna_string* host = vorna_nvlist_peek(trans_->request_headers, "host");
    // A request without a Host header simply lacks this variable; answering false here would cut
    // off all the steps after it.
    if (!host) return true;
    // Comparing with 1 makes any other answer, an error included, count as plain HTTP.
    std::string_view scheme = vorna_vhost_is_secure(trans_->vhost) == 1 ? "https://" : "http://";
    std::string uri;
    uri.reserve(scheme.size() + vorna_string_length(host) + first_uri().size());
    uri.append(scheme).append(view(host)).append(first_uri());
    return add("SCRIPT_URI", uri);
  }

  bool script_url() { return add("SCRIPT_URL", first_uri()); }

  bool path_info() {
    std::string_view info = view(trans_->path_info);
    if (info.empty()) return true;
    std::string joined(document_root(trans_));
    // The separator is added only when the info lacks its own: root "/srv/www" with "a/b" gives
    // "/srv/www/a/b", and "/a/b" gives the same.
    if (info.front() != '/') joined += '/';
    joined += info;
    return add("PATH_INFO", info) && add("PATH_TRANSLATED", absolute_path(value_.get(), joined.c_str()));
  }

  bool script_name() {
    return add("SCRIPT_NAME",
               percent_encoded(value_.get(), {trans_->script_path ? trans_->script_path : trans_->path}));
  }

  bool script_filename() {
    // Both variables share one view into value_. That works because adding the first can overwrite
    // only scratch_, never value_.
    std::string_view name = mapped_file_name();
    return add("SCRIPT_FILENAME", name) && add("REQUEST_FILENAME", name);
  }

  // Without a mapped file, the request's own path stands for it.
  std::string_view mapped_file_name() {
    // The fallback below needs a URI that begins with "/". For one such as "*" there is no path to
    // stand in, so the file path is used even when it is empty.
    if (vorna_string_length(trans_->file_path) > 0 || !first_uri().starts_with('/')) {
      return absolute_path(value_.get(), vorna_string_text(trans_->file_path));
    }
    vorna_string* path = value_.get();
    vorna_string_clear(path);
    // Starting at 1 drops the leading slash, and the decoding then works in place: "/a%20b" ends
    // up as "a b".
    if (!vorna_string_append_substring(path, trans_->first_path, 1, VORNA_STRING_NPOS)) return std::string_view();
    vorna_codec_percent_decode_ex(path, 0);
    return view(path);
  }

  bool method() { return add("REQUEST_METHOD", view(trans_->method_text)); }

  // An empty query counts as success, so the variable is left out and the block goes on.
  bool query() { return view(trans_->query).empty() || add("QUERY_STRING", view(trans_->query)); }

  bool content() {
    std::string_view type = view(vorna_nvlist_peek(trans_->request_headers, "content-type"));
    // The length is added even when it is 0, unlike the type. It is the body length known at this
    // moment; a body decoded after the list was cached does not change it.
    return (type.empty() || add("CONTENT_TYPE", type)) && add("CONTENT_LENGTH", decimal(trans_->body_length));
  }

  bool authentication() {
    // The type is independent of the user: it can appear alone, while the two user variables come
    // together or not at all.
    if (trans_->auth_type && !add("AUTH_TYPE", view(trans_->auth_type))) return false;
    if (!trans_->user) return true;
    return add("AUTH_USER", view(trans_->user)) && add("REMOTE_USER", view(trans_->user));
  }

  bool headers() {
    std::string all_http, all_raw, exported;
    vorna_nvlist* fields = trans_->request_headers;
    // Both listings in one allocation each: a line is the field, ": ", the
    // line end and at most "HTTP_".
    size_t listed = 0;
    for (uint32_t i = 0; i < vorna_nvlist_count(fields); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(fields->entries, i);
      // The 8 is 5 for "HTTP_", 2 for ": " and 1 for the line end. "Host" with a value of 3 bytes
      // counts 15, exactly the length of its line in ALL_HTTP; its line in ALL_RAW is 5 shorter.
      listed += vorna_string_length(entry->name) + vorna_string_length(entry->value) + 8;
    }
    all_raw.reserve(listed);
    all_http.reserve(listed);
    for (uint32_t i = 0; i < vorna_nvlist_count(fields); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(fields->entries, i);
      std::string_view name = view(entry->name), value = view(entry->value);
      all_raw.append(name).append(": ").append(value).append("\n");
      // A header refused here is still listed in ALL_RAW, which keeps names as they were received,
      // but gets neither a line in ALL_HTTP nor a variable.
      if (!exportable_name(name)) continue;
      make_variable_name(name, exported);
      all_http.append(exported).append(": ").append(value).append("\n");
      // The proxy header loses only its own variable; its lines in both listings are already
      // written.
      if (!is_proxy_header(entry->name) && !add(exported, value)) return false;
    }
    return add("ALL_HTTP", all_http) && add("ALL_RAW", all_raw);
  }

  vorna_trans* trans_;
  vorna_nvlist* list_;
  const char* prefix_;
  // Lent by the caller and overwritten by each prefixed add. The string below belongs to this
  // object and holds values, so name and value never share a buffer.
  vorna_string* scratch_;
  string_ref value_;
};

// ---- Server, connection and protocol variables -----------------------------------

// The steps are independent: one that cannot append leaves its variables
// out and the others still run.
class server_vars {
 public:
  server_vars(vorna_trans* trans, vorna_nvlist* list, vorna_string* scratch)
      : trans_(trans), list_(list), scratch_(scratch) {}

  void run() {
    using step = void (server_vars::*)();
    static constexpr step steps[] = {
        &server_vars::process_environment, &server_vars::software,      &server_vars::protocol,
        &server_vars::switches,            &server_vars::cookie,        &server_vars::server_address,
        &server_vars::connection,          &server_vars::gateway,       &server_vars::own_request,
        &server_vars::redirect_status,     &server_vars::parent_request,
    };
    for (step s : steps) (this->*s)();
  }

 private:
  // The result is dropped on purpose, which is what lets the remaining steps run. Names here have
  // no prefix, so scratch_ is carried only for the two steps that add request variables.
  void add(std::string_view name, std::string_view value) { add_bytes(list_, scratch_, nullptr, name, value); }

  void process_environment() { vorna_runtime_copy_child_env(list_); }

  void software() {
    const char* text = vorna_trans_server_software(trans_);
    if (text) add("SERVER_SOFTWARE", text);
  }

  void protocol() {
    if (trans_->h2_stream) return add("SERVER_PROTOCOL", "HTTP/2.0");
    add("SERVER_PROTOCOL", "HTTP/" + decimal(trans_->major_version) + "." + decimal(trans_->minor_version));
  }

  void switches() {
    auto on_off = [](bool on) { return on ? "on" : "off"; };
    add("HTTPS", on_off(vorna_vhost_is_secure(trans_->vhost) == 1));
    add("IS_SUBREQ", trans_->parent ? "true" : "false");
    add("HTTP2", on_off(trans_->h2_stream != nullptr));
    // The stream variables exist only for HTTP/2. The tag joins connection and stream number:
    // connection 7 with stream 3 gives "7-3".
    if (!trans_->h2_stream) return;
    std::string stream_id = decimal(vorna_h2_stream_id(trans_->h2_stream));
    add("H2_STREAM_ID", stream_id);
    add("H2_STREAM_TAG", decimal(vorna_h2_stream_connection_id(trans_->h2_stream)) + "-" + stream_id);
  }

  void cookie() {
    // The nearest transaction with a Cookie header wins, so a subrequest without one shows its
    // parent's. If none has it, the variable is left out.
    for (vorna_trans* at = trans_; at; at = at->parent) {
      if (vorna_string* value = vorna_nvlist_peek(at->request_headers, "Cookie")) return add("COOKIE", view(value));
    }
  }

  void server_address() {
    add("SERVER_PORT", decimal(trans_->port));
    // The reference takes over the returned string and releases it at the end of the step. Without
    // a name only the port is added.
    string_ref name = string_ref::adopt(vorna_trans_host_name(trans_));
    if (name) add("SERVER_NAME", view(name.get()));
  }

  void connection() {
    // A subrequest may have no connection of its own, so the search goes up to the nearest
    // transaction that has one. Port, local address and REQUEST_URI come from there, while the
    // remote address is asked of the transaction itself. The first match ends the whole step.
    for (vorna_trans* at = trans_; at; at = at->parent) {
      if (!at->conn) continue;
      std::string local = address_text(vorna_conn_local_address_ref(at->conn));
      add("SERVER_ADDR", local);
      add("LOCAL_ADDR", local);
      add("REMOTE_ADDR", address_text(vorna_trans_remote_address_ref(trans_)));
      add("REMOTE_PORT", decimal(at->conn->remote_port));
      return add("REQUEST_URI", view(at->first_uri));
    }
    // Reached only when no transaction in the chain has a connection: the address variables stay
    // out, and the nearest non-empty URI is used.
    for (vorna_trans* at = trans_; at; at = at->parent) {
      if (!view(at->first_uri).empty()) return add("REQUEST_URI", view(at->first_uri));
    }
  }

  void gateway() {
    add("GATEWAY_INTERFACE", "CGI/1.1");
    std::string_view root = document_root(trans_);
    if (!root.empty()) add("DOCUMENT_ROOT", root);
  }

  // The result is ignored: if the block stops early, what it added so far stays and the later
  // steps still run.
  void own_request() { vorna_cgienv_add_request_vars(trans_, list_, nullptr, scratch_); }

  void redirect_status() {
    if (!trans_->parent) return;
    // The status is the parent's, not this transaction's: a page produced for a parent with status
    // 404 sees "404" in both variables.
    std::string status = std::to_string(trans_->parent->status);
    add("REDIRECT_STATUS", status);
    add("REDIRECT_STATUS_CODE", status);
  }

  void parent_request() {
    // Only the direct parent is described, so no name gets the prefix twice.
    if (trans_->parent) vorna_cgienv_add_request_vars(trans_->parent, list_, "REDIRECT_", scratch_);
  }

  vorna_trans* trans_;
  vorna_nvlist* list_;
  vorna_string* scratch_;
};

// Writes the digits on the stack and adds them directly, avoiding the string that decimal would
// make for each counter.
int add_decimal(vorna_nvlist* list, std::string_view name, uint64_t value) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return vorna_nvlist_add_bytes(list, name.data(), name.size(), digits, uint64_t(end - digits));
}

// About what a request to a host with the usual modules gets.
constexpr uint32_t expected_variables = 80;

bool accepted(uint32_t result) { return result == VORNA_HOOK_CONTINUE || result == VORNA_HOOK_HANDLED; }

uint32_t run_module_additions(vorna_trans* trans, vorna_nvlist* list) {
  // Without a host there is no hook to run, and CONTINUE lets the list be accepted as it is.
  if (!trans->vhost) return VORNA_HOOK_CONTINUE;
  return vorna_vhost_run_hook(trans->vhost, VORNA_HOST_HOOK_CGIENV, trans, list);
}

}  // namespace

vorna_nvlist* vorna_cgienv_get(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  // Once cached, the list is returned unchanged: headers or variables set on the transaction later
  // do not reach it by themselves.
  if (trans->cgi_env) return trans->cgi_env;
  // On the heap, as the request's variables are: documents and listings set
  // variables again and again, and each replaced value would otherwise stay
  // in the request's pool until the request ends.
  auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_create(nullptr, part_flags, 0));
  // The list is made whole at once (the statistics alone add two dozen
  // variables): room made once spares the copies of growing it step by step.
  if (!list || !vorna_recarray_reserve(list->entries, expected_variables) ||
      !vorna_cgienv_add_server_vars(trans, list.get()))
    return nullptr;
  if (!accepted(run_module_additions(trans, list.get()))) return nullptr;
  // Variables set on the request win over its parents'; what the server and
  // the modules set wins over both.
  for (vorna_trans* at = trans; at; at = at->parent) {
    // Only missing names are added and the walk starts at the transaction itself, so the order
    // decides: X=1 here and X=2 on the parent leaves X=1.
    if (at->variables) vorna_nvlist_add_all_missing(list.get(), at->variables);
  }
  // The cache is set last, so a failed build leaves nothing behind. It also means that a hook
  // function must work on the list it is given: calling vorna_cgienv_get from there would find no
  // cache and start another build.
  trans->cgi_env = list.release();
  return trans->cgi_env;
}

int vorna_cgienv_add_server_vars(vorna_trans* trans, vorna_nvlist* list) {
  if (!trans || !list) return vorna_fail(EINVAL);
  // The list is emptied before anything can fail, so a 0 for a missing scratch string leaves it
  // empty, without its old entries.
  if (uint32_t count = vorna_nvlist_count(list)) vorna_nvlist_remove_range(list, 0, count);
  string_ref scratch = scratch_string(trans);
  if (!scratch) return 0;
  server_vars(trans, list, scratch.get()).run();
  return 1;
}

int vorna_cgienv_add_request_vars(vorna_trans* trans, vorna_nvlist* list, const char* prefix, vorna_string* scratch) {
  // The prefix may be null, but the scratch string is required even then.
  if (!trans || !list || !scratch) return vorna_fail(EINVAL);
  return request_vars(trans, list, prefix, scratch).run() ? 1 : 0;
}

int vorna_cgienv_add(vorna_nvlist* list, vorna_string* scratch, const char* prefix, const char* name,
                     const char* value) {
  if (!list || !scratch || !name) return vorna_fail(EINVAL);
  // A null value is added as an empty one, since a string view must not be made from a null
  // pointer.
  return add_bytes(list, scratch, prefix, name, value ? value : "");
}

int vorna_cgienv_add_number(vorna_nvlist* list, std::initializer_list<std::string_view> name_pieces, uint64_t value) {
  if (!list) return vorna_fail(EINVAL);
  char name[128];
  size_t length = 0;
  std::string long_name;
  // A name joined already is taken as it is.
  if (name_pieces.size() == 1) return add_decimal(list, *name_pieces.begin(), value);
  for (std::string_view piece : name_pieces) {
    // Pieces gather on the stack until one does not fit; from then on all go to long_name, even
    // those that would fit, or their order would break. With pieces of 100, 40 and 5 bytes, the
    // second would reach 140, so the first 100 are moved over and both others appended.
    if (long_name.empty() && length + piece.size() <= sizeof name) {
      piece.copy(name + length, piece.size());
      length += piece.size();
    } else {
      if (long_name.empty()) long_name.assign(name, length);
      long_name.append(piece);
    }
  }
  return add_decimal(list, long_name.empty() ? std::string_view(name, length) : std::string_view(long_name), value);
}
