/*
 * Runs the web console: its configuration cursor, its virtual host and the requests made to it.
 * Set-up opens the cursor, and the function that creates the host hooks in the request handler and
 * the style sheet handler. A request passes the test for static paths, the access check, the token
 * check for POST and then the page code; after that a changed configuration is saved and the
 * address rule rebuilt. Changed host ids are guarded by the cursor's lock, pending texts and the
 * form token by a mutex each. Set-up has to precede requests, since they depend on the cursor and
 * the token.
 */
#include "console/console.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "console/conutil.h"
#include "console/dico.h"
#include "console/logindelay.h"
#include "console/page.h"
#include "console/xmlnode.h"
#include "control/conf_error.h"
#include "control/cursor_mark.h"
#include "control/install.h"
#include "http/body.h"
#include "http/conn.h"
#include "http/credentials.h"
#include "http/slot.h"
#include "http/hook.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/static.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "modules/ipcontrol/ipcontrol.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/ipaddr.h"
#include "runtime/md5.h"
#include "runtime/nvlist.h"
#include "runtime/packed.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "runtime/xml.h"

// The UI description, packed at build time.
extern const uint8_t vorna_console_ui_packed[];

vorna_conf_cursor vorna_console_conf{};
vorna_xml_node* vorna_console_ui_root = nullptr;
// A value other than 0 replaces the configured port, which is then not read at all.
uint32_t vorna_console_port_override = 0;
// While this is not 0, changes made by the same thread mark no host as changed; other threads are
// not affected.
thread_local uint32_t vorna_console_deleting_host = 0;
std::atomic<uint32_t> vorna_console_save_ok{1};
std::atomic<int32_t> vorna_console_startup_seconds{3};
vorna_console_tls_reader_fn vorna_console_tls_reader = nullptr;
vorna_console_locked_text vorna_console_acme_seen;

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr const char* realm = "Vorna Web Server Console";
constexpr const char* token_field = "$$ajqzl";
constexpr uint32_t default_port = 9999;
constexpr uint64_t page_buffer_size = 8192;

std::atomic<uint32_t> save_reported{0};
bool console_open = false;

// The UI description's tree lives in the reader's pool for the process.
vorna_xml_reader* ui_reader = nullptr;
vorna_xml_node* ui_document = nullptr;

// Ids of running hosts the console changed; guarded by the console
// cursor's lock, under which the change callback runs.
std::vector<uint32_t> changed_hosts;

std::mutex pending_lock;
// Texts by slash-separated key. The map has to be ordered: forgetting a subtree relies on keys
// with the same start lying next to each other.
std::map<std::string, std::string> pending;

std::mutex token_lock;
std::string form_token;

// A missing setting and an empty one both give an empty text, which the access check counts as not
// set.
std::string conf_text(const char* path) {
  string_ref value = string_ref::adopt(vorna_conf_get(&vorna_console_conf, path, nullptr));
  return value ? std::string(vorna_string_view(value.get())) : std::string();
}

void draw_token() {
  uint32_t number = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) != 1) {
    // Without the random source no token can be trusted: an empty one
    // matches no form, so every POST is refused until the next start.
    number = 0;
  }
  std::lock_guard<std::mutex> hold(token_lock);
  // A drawn 0 is treated like a failed draw, since 0 is the mark for having no number.
  form_token = number ? std::to_string(number) : std::string();
}

bool parse_ui_description() {
  ui_reader = vorna_xml_reader_create(vorna_context_pool(VORNA_CONTEXT_SHARED), VORNA_OBJECT_LOCKED);
  if (!ui_reader) return false;
  if (!vorna_xml_parse_buffer(ui_reader, vorna_packed_stream(vorna_console_ui_packed),
                              vorna_packed_length(vorna_console_ui_packed)))
    return false;
  ui_document = vorna_xml_reader_document(ui_reader);
  vorna_console_ui_root = vorna::console::first_child_element(ui_document, "root");
  return vorna_console_ui_root != nullptr;
}

void load_languages() {
  vorna_dico_langset_init(&vorna_dico_langset_global);
  vorna_dico_langset_add(&vorna_dico_langset_global, vorna_dico_load_builtin());
  for (std::string folder : {std::string(vorna_install_resources_path()), std::string(vorna_install_root())}) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    vorna_dico_langset_load_folder(&vorna_dico_langset_global, (folder + "lang").c_str(), "*.lng");
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- access ----

enum class access_state { open_first_run, redirected, refused, authenticated };

bool answer_redirect(vorna_trans* trans, const char* location) {
  return vorna_trans_redirect(trans, location, 0, 1, 0) == 1;
}

bool names_loopback_host(vorna_trans* trans) {
  vorna_string* host = vorna_nvlist_peek(trans->request_headers, "Host");
  return host && vorna::console::host_names_loopback(vorna_string_view(host), trans->port,
                                                     vorna_conn_ssl(trans->conn) != nullptr);
}

// A request that brings credentials while its address must still wait
// is answered at once, unchecked; one that brings wrong ones closes the
// window further. A request without credentials only asks for them.
access_state check_login(vorna_trans* trans) {
  const vorna_ipaddr_value* address = vorna_trans_remote_address_ref(trans);
  bool brings_credentials = vorna_nvlist_peek(trans->request_headers, "Authorization") != nullptr;
  vorna::console::login_delay& delay = vorna::console::console_login_delay();
  auto now = vorna::console::login_delay::clock::now();
  // The wait is 0 without an address or without credentials, so a browser's first, bare request
  // gets the login prompt even while its address is being held back.
  if (int64_t wait = address && brings_credentials ? delay.wait_seconds(*address, now) : 0) {
    vorna_trans_set_status(trans, 429);
    vorna_trans_set_kept_header(trans, "Retry-After", std::to_string(wait).c_str());
    return access_state::refused;
  }
  std::string login = conf_text("root/console/login");
  std::string digest = conf_text("root/console/password");
  // Answers a failed check itself with the challenge, so the refused state needs no further
  // response.
  bool passed = vorna_console_check_basic_auth(trans, realm, login.c_str(), digest.c_str());
  if (address && passed) delay.record_success(*address);
  if (address && !passed && brings_credentials) delay.record_failure(*address, now);
  return passed ? access_state::authenticated : access_state::refused;
}

// Chooses between first run and login. Until language, login and password are all set, the request
// must come from this machine and is led through two steps: without a language "/" goes to
// "/console/language", with one it goes to "/console/credentials". With all three set, the login
// alone decides.
access_state check_access(vorna_trans* trans, std::string_view path) {
  bool has_language = !conf_text("root/console/language").empty();
  bool has_credentials = !conf_text("root/console/login").empty() && !conf_text("root/console/password").empty();
  if (has_language && has_credentials) return check_login(trans);
  // Whoever sets the credentials first owns the console; that must be
  // somebody at this machine.
  if (!vorna_console_is_loopback(vorna_trans_remote_address_ref(trans))) {
    vorna_trans_set_status(trans, 403);
    return access_state::refused;
  }
  // A page of any site can make this machine's browser send requests here
  // under that site's name (DNS rebinding): only a request that names the
  // loopback interface comes from someone who typed the console's address.
  if (!names_loopback_host(trans)) {
    vorna_trans_set_status(trans, 403);
    return access_state::refused;
  }
  if (!has_language) {
    if (path == "/console/language") return access_state::open_first_run;
    answer_redirect(trans, "/console/language");
    return access_state::redirected;
  }
  if (path == "/console/language" || path == "/console/credentials") return access_state::open_first_run;
  answer_redirect(trans, "/console/credentials");
  return access_state::redirected;
}

// These paths skip the login, because the request handler tests them before the access check:
// nothing that needs protection belongs below them.
bool is_static_path(std::string_view path) {
  std::string text(path);
  return vorna_wildcard_matches("/rsrc/*", text.c_str(), 1) || vorna_wildcard_matches("/doc/*", text.c_str(), 1) ||
         vorna_ascii_iequals(path, "/favicon.ico");
}

bool token_matches(vorna_nvlist* parameters) {
  vorna_string* sent = vorna_nvlist_peek(parameters, token_field);
  std::string token = vorna_console_token();
  // The test for an empty token is needed: without it a form sending an empty field would match
  // when no token could be drawn.
  return sent && !token.empty() && vorna_string_view(sent) == token;
}

void save_if_modified() {
  if (!vorna_conf_is_modified(&vorna_console_conf)) return;
  if (vorna_conf_save_file(&vorna_console_conf)) {
    vorna_console_save_ok = 1;
    save_reported = 0;
    return;
  }
  vorna_console_save_ok = 0;
  // exchange returns the former value: 0 on the first failure, which goes on to the reports, and 1
  // on later ones, which return. A successful save sets it back, so a lasting failure is reported
  // only once.
  if (save_reported.exchange(1)) return;
  vorna_conf_report_last_error(&vorna_console_conf, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_report_error(&vorna_console_conf, VORNA_CONF_SEVERITY_ERROR, "Cannot save the configuration file");
}

// ---- credentials ----

std::string md5_hex(const std::string& text) {
  // An empty result means failure. The password check cannot take it for a match, because it rules
  // out an empty stored digest beforehand.
  string_ref source = string_ref::adopt(vorna_string_new(text.c_str()));
  string_ref digest = string_ref::adopt(vorna_string_new(""));
  if (!source || !digest || !vorna_md5_append_hex(digest.get(), source.get())) return {};
  return std::string(vorna_string_view(digest.get()));
}

// Browsers that send UTF-8 credentials: the same token re-encoded from
// ISO-8859-1.
std::string latin1_token(vorna_string* credentials) {
  string_ref decoded = string_ref::adopt(vorna_string_new(""));
  string_ref latin1 = string_ref::adopt(vorna_string_new(""));
  string_ref encoded = string_ref::adopt(vorna_string_new(""));
  if (!decoded || !latin1 || !encoded || !vorna_codec_base64_decode(decoded.get(), credentials)) return {};
  // The two bytes C3 A9 of a UTF-8 "é" become the single byte E9, which changes the base64 text
  // and so the digest.
  if (!vorna_utf_append_latin1(latin1.get(), vorna_string_text(decoded.get()), vorna_string_length(decoded.get()), 0,
                               '?'))
    return {};
  if (!vorna_codec_base64_encode(encoded.get(), latin1.get())) return {};
  return std::string(vorna_string_view(encoded.get()));
}

// ---- style sheets ----

int status_for_open_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return 404;
  if (error == EACCES || error == EPERM) return 403;
  return 500;
}

// False for a missing header as well as an unreadable date, so a condition that cannot be
// understood is ignored.
bool header_time(vorna_trans* trans, const char* name, int64_t* seconds) {
  vorna_string* value = vorna_nvlist_peek(trans->request_headers, name);
  vorna_datetime_record record{};
  return value && vorna_datetime_record_parse(&record, vorna_string_text(value)) &&
         vorna_datetime_record_to_time(&record, seconds);
}

// In a right-to-left language "float:%left%" becomes "float:right", otherwise "float:left". The
// inserted words contain no percent sign, so the second pass cannot swap back what the first one
// wrote.
std::string swap_directions(std::string text, bool rtl) {
  for (auto [mark, word] : {std::pair{"%right%", rtl ? "left" : "right"}, std::pair{"%left%", rtl ? "right" : "left"}}) {
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
      text.replace(at, std::string_view(mark).size(), word);
      at += std::string_view(word).size();
    }
  }
  return text;
}

// Under the host's rule lock: the rule for "/" that the element describes
// (none: a rule without ranges), then the loopback addresses as always
// allowed, so that a rule can never lock this machine out.
bool rebuild_ip_rule(vorna_vhost* host, vorna_xml_node* element) {
  if (!vorna_ipcontrol_lock(host)) return false;
  vorna_ipcontrol_clear(host);
  // A negative index is a failure. It is kept in ok and not returned at once, so that the lock is
  // released either way.
  int64_t index = vorna_ipcontrol_read_rule(host, "/", element);
  bool ok = index >= 0 && vorna_ipcontrol_add_range(host, index, "::1", 1, 1) &&
            vorna_ipcontrol_add_range(host, index, "127.0.0.1", 1, 1);
  vorna_ipcontrol_unlock(host);
  return ok;
}

}  // namespace

// ---- set-up ----

int vorna_console_init(vorna_conf_cursor* server_cursor) {
  // A repeated set-up starts by closing the previous one, so the cursor is not opened twice and
  // the old UI tree is released.
  if (console_open) vorna_console_shutdown();
  parse_ui_description();
  load_languages();
  if (!vorna_conf_open(&vorna_console_conf, nullptr)) return 0;
  console_open = true;
  if (server_cursor) vorna_conf_set_file(&vorna_console_conf, vorna_conf_file_name(server_cursor), 0);
  vorna_console_conf.change_callback = vorna_console_on_conf_change;
  return vorna_console_reset();
}

int vorna_console_reset() {
  vorna_conf_load_file(&vorna_console_conf);
  // When the load leaves no root element, for example because there is no file yet, an empty one
  // is made, so that settings have a place to go.
  if (!vorna_conf_node(&vorna_console_conf) || !vorna_conf_exists(&vorna_console_conf, "root"))
    vorna_conf_set(&vorna_console_conf, "root", nullptr, 0, 0);
  vorna_conf_lock(&vorna_console_conf);
  // Cleared after the load, so that marks made before or during it do not count as changes.
  changed_hosts.clear();
  vorna_conf_unlock(&vorna_console_conf);
  vorna_console_pending_forget("/");
  // Pages drawn before the reset hold the old token, so their forms are refused from now on.
  draw_token();
  return 1;
}

void vorna_console_shutdown() {
  if (console_open) vorna_conf_close(&vorna_console_conf);
  console_open = false;
  vorna_console_ui_root = nullptr;
  if (ui_document) vorna_object_release(ui_document);
  if (ui_reader) vorna_object_release(ui_reader);
  ui_document = nullptr;
  ui_reader = nullptr;
  vorna_dico_langset_free(&vorna_dico_langset_global);
}

// Builds the console's host from the element the cursor stands on and gives the caller its
// reference. A step that fails goes through the fail helper, which releases the host if there is
// one, reports a critical error and returns null.
vorna_vhost* vorna_console_create_host(vorna_conf_cursor* cursor, vorna_slot_registry* host_schema) {
  std::string resources = vorna_install_resources_path();
  if (!resources.empty() && resources.back() != '/') resources += '/';
  std::string document_root = resources + "console";
  std::string favicon = document_root + "/favicon.ico";
  std::string help = resources + "Vorna Web Server.help/Contents/Resources/en.lproj";
  auto fail = [&](vorna_vhost* host) -> vorna_vhost* {
    if (host) vorna_object_release(host);
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Can't initialize the console");
    return nullptr;
  };
  string_ref bind = string_ref::adopt(nullptr);
  {
    vorna_string* text = nullptr;
    vorna_conf_get_string(cursor, "bindip", &text, "*");
    bind = string_ref::adopt(text);
  }
  vorna_tlsctx* tls = nullptr;
  if (vorna_console_tls_reader && !vorna_console_tls_reader(cursor, &tls)) return fail(nullptr);
  uint32_t port = vorna_console_port_override;
  if (!port && !vorna_conf_get_port(cursor, "port", &port, default_port, VORNA_CONF_SEVERITY_CRITICAL))
    return fail(nullptr);
  vorna_vhost* host = vorna_vhost_create(vorna_context_default_pool(), VORNA_OBJECT_LOCKED, nullptr, uint16_t(port),
                                         tls, document_root.c_str());
  if (!host) return fail(nullptr);
  uint32_t h2_disabled = 0;
  if (vorna_conf_enter_existing(cursor, "http2", 0)) {
    vorna_conf_get_bool(cursor, "disabled", &h2_disabled, 0, VORNA_CONF_SEVERITY_ERROR);
    vorna_conf_leave(cursor);
  }
  // The setting says "disabled", so it is inverted; without an "http2" element HTTP/2 stays on.
  vorna_vhost_set_http2(host, !h2_disabled);
  vorna_vhost_set_id(host, "Console");
  vorna_vhost_set_console(host, 1);
  vorna_vhost_add_bind_address(host, bind ? vorna_string_text(bind.get()) : "*");
  if (host_schema) vorna_object_set_attribute_schema(host, host_schema);
  static const std::pair<const char*, const char*> media_types[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},  {"html", "text/html"},
      {"htm", "text/html"}, {"txt", "text/plain"}, {"css", "text/css"},   {"ico", "image/x-icon"},
      {"js", "text/javascript"}};
  for (auto [extension, type] : media_types) vorna_vhost_add_mime_type(host, extension, type);
  // The chain stops at the first failed step. The request handler runs in the access phase and
  // answers pages there, so the handler phase gets the static paths it let through and what the
  // page code did not serve. The style sheet handler has first priority in that phase, because it
  // must replace the direction marks before a .css file is sent as it stands.
  bool ok = vorna_vhost_set_alias(host, "/favicon.ico", favicon.c_str()) &&
            vorna_vhost_set_alias(host, "/rsrc", document_root.c_str()) &&
            vorna_vhost_set_alias(host, "/doc", help.c_str()) && vorna_http_register_core_routines(host, 1) &&
            vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_LAST, vorna_console_handle_request) &&
            vorna_vhost_add_hook(host, VORNA_HOST_HOOK_HANDLER, VORNA_HOOK_PRIORITY_FIRST, vorna_console_serve_css) &&
            vorna_ipcontrol_create(host, 1) && vorna_ipcontrol_attach_early(host);
  if (!ok) return fail(host);
  // The rule for "/" from the configuration, loopback clients always let in.
  bool has_rule = vorna_conf_enter_existing(cursor, "ipcontrol", 0);
  bool read = rebuild_ip_rule(host, has_rule ? vorna_conf_node(cursor) : nullptr);
  if (has_rule) vorna_conf_leave(cursor);
  if (!read) return fail(host);
  return host;
}

void vorna_console_number_host_ids() {
  vorna_conf_lock(&vorna_console_conf);
  for (uint32_t i = 0;; ++i) {
    std::string element = "root/server/host@" + std::to_string(i);
    if (!vorna_conf_exists(&vorna_console_conf, element.c_str())) break;
    // Host 0 gets id 1, host 1 id 3, host 2 id 5. The even number after each is left for the
    // host's secure side, which vorna_widget_host_id derives by adding 1, and 0 stays free to mean
    // no id.
    vorna_conf_set_uint(&vorna_console_conf, (element + "/id").c_str(), 2 * i + 1, 0, 0);
  }
  vorna_conf_unlock(&vorna_console_conf);
}

// ---- requests ----

uint32_t vorna_console_handle_request(vorna_trans* trans, void*) {
  std::string path(vorna_string_view(trans->path));
  if (is_static_path(path)) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_write_buffer(trans, page_buffer_size);
  access_state granted = check_access(trans, path);
  if (granted == access_state::refused || granted == access_state::redirected) return VORNA_HOOK_HANDLED;
  string_ref normalised = string_ref::adopt(vorna_string_new(path.c_str()));
  if (!normalised || !vorna_http_normalize_path(normalised.get())) {
    vorna_trans_set_status(trans, 400);
    return VORNA_HOOK_HANDLED;
  }
  std::vector<vorna::console::path_pair> pairs = vorna::console::split_console_path(vorna_string_view(normalised.get()));
  vorna_dico_langset_select(&vorna_dico_langset_global, &vorna_console_conf);
  auto parameters = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  if (!parameters) {
    vorna_trans_set_status(trans, 500);
    return VORNA_HOOK_HANDLED;
  }
  if (trans->method == VORNA_METHOD_POST) {
    vorna_trans_parse_parameters(trans, parameters.get(), 0, 0);
    // This holds for the first-run pages too. A POST without the current token is sent to "/" and
    // changes no setting, since the page code has not run yet.
    if (!token_matches(parameters.get())) {
      answer_redirect(trans, "/");
      return VORNA_HOOK_HANDLED;
    }
  }
  bool served = vorna_console_serve_page(trans, pairs, parameters.get(), granted == access_state::open_first_run);
  save_if_modified();
  // Runs after the page code, so that an edited address rule takes effect without a restart of the
  // console.
  vorna_console_reload_ipcontrol(&vorna_console_conf, trans);
  return served ? VORNA_HOOK_HANDLED : VORNA_HOOK_CONTINUE;
}

// The stored digest is the MD5 of the base64 text as sent, which encodes login and password
// together. That is why the login is not compared on its own and serves only as the name recorded
// for the request. Returns 1 on a match; otherwise the challenge is sent, or status 500 set when
// that fails, and 0 is returned.
int vorna_console_check_basic_auth(vorna_trans* trans, const char* realm_text, const char* login, const char* digest) {
  string_ref scheme = string_ref::adopt(vorna_string_new(""));
  string_ref credentials = string_ref::adopt(vorna_string_new(""));
  bool matched = false;
  if (scheme && credentials && vorna_trans_authorization(trans, scheme.get(), credentials.get()) &&
      vorna_ascii_iequals(vorna_string_view(scheme.get()), "basic") && digest && *digest) {
    std::string token(vorna_string_view(credentials.get()));
    matched = vorna_ascii_iequals(vorna_console_token_digest(token), digest);
    if (!matched) {
      std::string converted = latin1_token(credentials.get());
      matched = !converted.empty() && vorna_ascii_iequals(vorna_console_token_digest(converted), digest);
    }
  }
  if (matched) {
    vorna_trans_set_auth(trans, "basic", login);
    return 1;
  }
  if (!vorna_trans_basic_challenge(trans, realm_text)) vorna_trans_set_status(trans, 500);
  return 0;
}

std::string vorna_console_token_digest(const std::string& token) { return md5_hex(token); }

uint32_t vorna_console_serve_css(vorna_trans* trans, void*) {
  if (!trans->file_path || (trans->file_status.attributes & VORNA_STAT_DIRECTORY)) return VORNA_HOOK_CONTINUE;
  std::string file(vorna_string_view(trans->file_path));
  size_t dot = file.rfind('.');
  // The dot has to lie in the last path component: "/a.css/readme" has a slash after it and is
  // left to other handlers, while "/main.CSS" is taken.
  if (dot == std::string::npos || file.find('/', dot) != std::string::npos ||
      !vorna_ascii_iequals(std::string_view(file).substr(dot + 1), "css"))
    return VORNA_HOOK_CONTINUE;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    vorna_trans_set_status(trans, uint32_t(status_for_open_error(errno)));
    return VORNA_HOOK_HANDLED;
  }
  int64_t modified = trans->file_status.modification_time, since = 0;
  // The conditions come after the file was opened, so a file that is gone gives 404 and not 304.
  // Equal times count as unchanged.
  if (header_time(trans, "If-Modified-Since", &since) && since >= modified) {
    vorna_trans_set_status(trans, 304);
    return VORNA_HOOK_HANDLED;
  }
  if (header_time(trans, "If-Unmodified-Since", &since) && since < modified) {
    vorna_trans_set_status(trans, 412);
    return VORNA_HOOK_HANDLED;
  }
  vorna_datetime_record record{};
  time_t stamp = time_t(modified);
  char formatted[64] = {};
  if (vorna_datetime_record_from_time(&record, &stamp, 0) && vorna_datetime_record_format_http(&record, formatted))
    vorna_trans_set_response_header(trans, "Last-Modified", formatted);
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_type(trans, "text/css");
  vorna_trans_set_kept_header(trans, "Cache-Control", "no-cache");
  vorna_trans_set_kept_header(trans, "Pragma", "no-cache");
  if (trans->method != VORNA_METHOD_HEAD) {
    std::ostringstream whole;
    whole << in.rdbuf();
    // The length has to be taken after the exchange, which shortens the text: "%left%" has six
    // characters, "left" four and "right" five.
    std::string body = swap_directions(whole.str(), vorna_dico_langset_is_rtl(&vorna_dico_langset_global) != 0);
    vorna_trans_set_content_length(trans, body.size());
    vorna_trans_send(trans, body.data(), body.size());
  }
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

// ---- change tracking ----

void vorna_console_on_conf_change(vorna_conf_cursor*, vorna_array* components) {
  auto component = [&](uint32_t i) -> std::string_view {
    auto* text = static_cast<vorna_string*>(components ? vorna_array_get(components, i) : nullptr);
    return text ? vorna_string_view(text) : std::string_view();
  };
  if (!components || vorna_array_count(components) < 3) return;
  std::string_view host = component(2);
  if (component(0) != "root" || component(1) != "server" || host.substr(0, host.find('@')) != "host") return;
  size_t at = host.find('@');
  uint32_t index = 0;
  for (size_t i = at == std::string_view::npos ? host.size() : at + 1; i < host.size() && host[i] >= '0' &&
                                                                      host[i] <= '9';
       ++i)
    index = index * 10 + uint32_t(host[i] - '0');
  vorna_console_mark_host_changed(vorna_widget_host_id(index, 0));
}

void vorna_console_mark_host_changed(uint32_t id) {
  if (vorna_console_deleting_host) return;
  // The change callback already runs under this lock, so it has to be one that the same thread can
  // take again.
  vorna_conf_lock(&vorna_console_conf);
  if (std::find(changed_hosts.begin(), changed_hosts.end(), id) == changed_hosts.end()) changed_hosts.push_back(id);
  vorna_conf_unlock(&vorna_console_conf);
}

int vorna_console_host_changed(uint32_t id) {
  vorna_conf_lock(&vorna_console_conf);
  bool found = std::find(changed_hosts.begin(), changed_hosts.end(), id) != changed_hosts.end();
  vorna_conf_unlock(&vorna_console_conf);
  return found ? 1 : 0;
}

int vorna_console_reload_ipcontrol(vorna_conf_cursor* cursor, vorna_trans* trans) {
  vorna_vhost* host = trans ? trans->vhost : nullptr;
  if (!cursor || !host) return 0;
  vorna_conf_lock(cursor);
  vorna_xml_node* element = nullptr;
  {
    vorna::conf::cursor_mark mark(cursor);
    vorna_conf_enter_path(cursor, "root/console/ipcontrol", 0);
    element = vorna_conf_node(cursor);
    // The name is checked because the cursor may stand on another element when the path does not
    // exist. Without an element the rule has no configured ranges, and loopback clients are still
    // let in.
    if (element && vorna_string_view(element->name) != "ipcontrol") element = nullptr;
  }
  bool ok = rebuild_ip_rule(host, element);
  vorna_conf_unlock(cursor);
  return ok ? 1 : 0;
}

// ---- shared values ----

std::string vorna_console_token() {
  std::lock_guard<std::mutex> hold(token_lock);
  // A copy is returned, since a reset can replace the token while requests are running.
  return form_token;
}

void vorna_console_pending_set(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> hold(pending_lock);
  pending[key] = text;
}

bool vorna_console_pending_get(const std::string& key, std::string* text) {
  std::lock_guard<std::mutex> hold(pending_lock);
  auto found = pending.find(key);
  if (found == pending.end()) return false;
  *text = found->second;
  return true;
}

void vorna_console_pending_forget(const std::string& key) {
  std::lock_guard<std::mutex> hold(pending_lock);
  if (key == "/" || key.empty()) {
    pending.clear();
    return;
  }
  for (auto it = pending.lower_bound(key); it != pending.end() && starts_with(it->first, key);) {
    // Only the key itself or a key that goes on with a slash is erased: forgetting
    // "root/server/host@1" takes "root/server/host@1/port" along but leaves
    // "root/server/host@10/port".
    if (it->first.size() == key.size() || it->first[key.size()] == '/')
      it = pending.erase(it);
    else
      ++it;
  }
}

namespace {

// Compares whole lines: a value with the lines "ab" and "cd" names each of these but not "a". An
// empty value counts as a single empty line.
bool names_element(std::string_view value, std::string_view element_name) {
  for (size_t start = 0; start <= value.size();) {
    size_t end = value.find('\n', start);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(start, end - start) == element_name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Forgets the pending texts of fields with this name, wherever they stand, that list the element
// on a line of its own. The key "a/b/users" has the field name "users"; a key without a slash is
// compared whole.
void vorna_console_pending_forget_name(std::string_view field_name, std::string_view element_name) {
  std::lock_guard<std::mutex> hold(pending_lock);
  std::erase_if(pending, [&](const auto& entry) {
    const std::string& key = entry.first;
    size_t slash = key.rfind('/');
    std::string_view last = std::string_view(key).substr(slash == std::string::npos ? 0 : slash + 1);
    return last == field_name && names_element(entry.second, element_name);
  });
}

// A host whose stored id is 5 gives 5, or 6 for its secure side. 0 means that no id is stored at
// that index.
uint32_t vorna_widget_host_id(uint32_t index, int secure) {
  std::string id = conf_text(("root/server/host@" + std::to_string(index) + "/id").c_str());
  if (id.empty()) return 0;
  return uint32_t(std::strtoul(id.c_str(), nullptr, 10)) + (secure ? 1 : 0);
}

int vorna_console_is_loopback(const vorna_ipaddr_value* address) { return vorna_ipaddr_value_is_loopback(address); }
