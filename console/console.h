// The administration console: its state for the life of the server process,
// its own virtual host on the console port, and the request routine that
// checks access (first run, Basic authentication, the form token), builds
// the page's widgets from the UI description and saves what the request
// changed.
//
// Access has three states, read from the console's copy of the
// configuration: without a language only "/console/language" is served;
// with a language but without credentials "/console/language" and
// "/console/credentials"; with both, every page asks for the credentials.
// Until credentials exist the console answers loopback clients only:
// whoever sets them first becomes the administrator.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "control/conf_cursor.h"

struct vorna_slot_registry;
struct vorna_tlsctx;
struct vorna_trans;
struct vorna_vhost;
struct vorna_xml_node;

// The console's cursor, bound to the server's configuration file.
extern vorna_conf_cursor vorna_console_conf;
// The "root" element of the UI description; null when it does not parse.
extern vorna_xml_node* vorna_console_ui_root;
// Console port given on the command line; 0 when none.
extern uint32_t vorna_console_port_override;
// Set by the host delete page while it deletes a host. Each request runs on
// a thread of its own, so the flag is the deleting request's alone: changes
// other requests make meanwhile still mark their hosts.
extern thread_local uint32_t vorna_console_deleting_host;
// Outcome of the last save (1 at start); 0 makes every page show the error.
extern std::atomic<uint32_t> vorna_console_save_ok;
// Whole seconds the server process took to start (at least 3), set by the
// server body; the restart page waits after it.
extern std::atomic<int32_t> vorna_console_startup_seconds;

// The ACME activity signature as the ACME page last showed it: the page
// banner stays away while the bot's signature equals it.
struct vorna_console_locked_text {
  std::mutex lock;
  std::string text;
};
extern vorna_console_locked_text vorna_console_acme_seen;

// Reads the console's TLS settings at the cursor (on root/console) into a
// context: *tls stays null without a certificate. 1, or 0 when the settings
// fail. The server body supplies it, since it owns the hosts' TLS contexts.
using vorna_console_tls_reader_fn = int (*)(vorna_conf_cursor* cursor, vorna_tlsctx** tls);
extern vorna_console_tls_reader_fn vorna_console_tls_reader;

// Set-up at server start: the UI description, the languages, the cursor on
// the same file as the server's, the pending values and the form token.
int vorna_console_init(vorna_conf_cursor* server_cursor);
// Reloads the file into the console's cursor, empties the changed hosts and
// the pending values, and draws a new form token. 1.
int vorna_console_reset();
// Releases what the set-up made (the server process ends after it).
void vorna_console_shutdown();
// The console host from root/console (the cursor is entered there); null
// after recording "Can't initialize the console".
vorna_vhost* vorna_console_create_host(vorna_conf_cursor* cursor, vorna_slot_registry* host_schema);
// Writes id 2i+1 into every host element of the console's copy.
void vorna_console_number_host_ids();

// Host list VORNA_HOST_HOOK_ACCESS of the console host.
uint32_t vorna_console_handle_request(vorna_trans* trans, void* extra);
// Host list VORNA_HOST_HOOK_HANDLER: style sheets with their direction
// words replaced.
uint32_t vorna_console_serve_css(vorna_trans* trans, void* extra);
// 1 when the request carries the credentials of the stored digest; else 0
// with the answer (401 or 500) set.
int vorna_console_check_basic_auth(vorna_trans* trans, const char* realm, const char* login, const char* digest);
// The change callback of the console's cursor.
void vorna_console_on_conf_change(vorna_conf_cursor* cursor, vorna_array* components);
void vorna_console_mark_host_changed(uint32_t id);
int vorna_console_host_changed(uint32_t id);
// Rebuilds the console host's IP rule from root/console/ipcontrol, loopback
// clients always allowed. 0 when the rule cannot be rebuilt.
int vorna_console_reload_ipcontrol(vorna_conf_cursor* cursor, vorna_trans* trans);

// The form token every console form carries in "$$ajqzl".
std::string vorna_console_token();
// Pending values: what a form showed or took and has not stored yet, by
// widget URL path.
void vorna_console_pending_set(const std::string& key, const std::string& text);
bool vorna_console_pending_get(const std::string& key, std::string* text);
// Forgets the key and every key below it ("/" forgets all).
void vorna_console_pending_forget(const std::string& key);
// Forgets every pending value of a field of that name (the key's last
// part) that names the element: the whole value, or one of its lines for
// fields that hold several names. A renamed element must not come back
// through a page that showed its old name.
void vorna_console_pending_forget_name(std::string_view field_name, std::string_view element_name);
// The plain host id stored for the configured host at the index (plus 1
// for the TLS variant); 0 when the element is absent.
uint32_t vorna_widget_host_id(uint32_t index, int secure);
// 1 when the address is a loopback address (127.0.0.0/8, ::1, or either
// mapped into IPv6).
int vorna_console_is_loopback(const struct vorna_ipaddr_value* address);
// The page digest of Basic credentials: lower-case hexadecimal MD5 of the
// token text.
std::string vorna_console_token_digest(const std::string& token);
