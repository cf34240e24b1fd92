#include "control/server/hostbuild.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_bot.h"
#include "acme/certtool.h"
#include "control/conf_convert.h"
#include "control/conf_cursor.h"
#include "control/cursor_mark.h"
#include "control/module.h"
#include "control/mimetable.h"
#include "control/server/srvproc.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/tlsctx.h"
#include "http/vhost.h"
#include "modules/ac/ac.h"
#include "modules/certvars/certvars.h"
#include "modules/antihack/antihack.h"
#include "modules/host_id/host_id.h"
#include "modules/http/httpopts.h"
#include "modules/stats/stats.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/idn.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;
using array_ref = vorna::ref<vorna_array>;
using host_ref = vorna::ref<vorna_vhost>;
using chain_ref = vorna::ref<vorna_recarray>;
using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr uint16_t placeholder_port = 65535;
constexpr uint32_t default_port = 80;
constexpr uint32_t default_secure_port = 443;

// ---- configuration walks ----

// Runs `each` with the cursor standing on every `item` element below it,
// in order.
template <class Each>
void for_each_child(vorna_conf_cursor* cursor, const char* item, Each each) {
  for (uint32_t k = 0; vorna_conf_enter_existing(cursor, item, k); ++k) {
    each();
    vorna_conf_leave(cursor);
  }
}

// The same for the items of the `group` element below the cursor.
template <class Each>
void for_each_item(vorna_conf_cursor* cursor, const char* group, const char* item, Each each) {
  if (!vorna_conf_enter_existing(cursor, group, 0)) return;
  for_each_child(cursor, item, each);
  vorna_conf_leave(cursor);
}

string_ref read_text(vorna_conf_cursor* cursor, const char* name, const char* fallback = nullptr) {
  vorna_string* text = nullptr;
  vorna_conf_get_string(cursor, name, &text, fallback);
  return string_ref::adopt(text);
}

bool has_text(const string_ref& text) { return text && vorna_string_length(text.get()) > 0; }

const char* text_of(const string_ref& text) { return vorna_string_text(text.get()); }

// ---- cipher profiles ----

constexpr const char* modern_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

constexpr const char* compatible_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA";

// SSL 3 is off in every profile; the 2 has no effect on the context.
constexpr uint32_t base_mask = 2 | VORNA_TLS_NO_SSL3;

struct profile_row {
  const char* name;
  const char* ciphers;
  uint32_t disable_mask;
  uint32_t server_cipher_order;
};

// The first row is also the profile of unknown names.
constexpr profile_row fixed_profiles[] = {
    {"standard", modern_ciphers, base_mask | VORNA_TLS_NO_TLS1_0 | VORNA_TLS_NO_TLS1_1, 0},
    {"modern", "", base_mask | VORNA_TLS_NO_TLS1_0 | VORNA_TLS_NO_TLS1_1 | VORNA_TLS_NO_TLS1_2, 0},
    {"old", compatible_ciphers, base_mask, 1},
    {"ssl3", compatible_ciphers, base_mask, 1},
};

// The protocol switches of the "custom" profile: the setting, its default,
// and the bit that switches the protocol off.
struct protocol_switch {
  const char* name;
  uint32_t fallback;
  uint32_t disable_bit;
};

constexpr protocol_switch custom_protocols[] = {
    {"tls10", 0, VORNA_TLS_NO_TLS1_0},
    {"tls11", 0, VORNA_TLS_NO_TLS1_1},
    {"tls12", 1, VORNA_TLS_NO_TLS1_2},
    {"tls13", 1, VORNA_TLS_NO_TLS1_3},
};

uint32_t read_flag(vorna_conf_cursor* cursor, const char* name, uint32_t fallback) {
  uint32_t value = fallback;
  vorna_conf_get_bool(cursor, name, &value, fallback, VORNA_CONF_SEVERITY_WARNING);
  return value;
}

// The cursor stands on "securelayer/custom".
void read_custom_profile(vorna_conf_cursor* cursor, vorna_tls_profile* profile) {
  profile->custom = read_text(cursor, "ciphers", modern_ciphers).release();
  profile->ciphers = vorna_string_text(profile->custom);
  profile->disable_mask = base_mask;
  vorna_conf_enter(cursor, "protocols", 0);
  // SSL 3 itself stays off; asking for it lets at least TLS 1.0 through.
  uint32_t ssl30 = read_flag(cursor, "ssl30", 0);
  for (const protocol_switch& p : custom_protocols) {
    uint32_t on = read_flag(cursor, p.name, p.fallback);
    if (p.disable_bit == VORNA_TLS_NO_TLS1_0 && ssl30) on = 1;
    if (!on) profile->disable_mask |= p.disable_bit;
  }
  vorna_conf_leave(cursor);
  profile->server_cipher_order = read_flag(cursor, "servercipherorder", 0);
}

void apply_fixed_profile(const profile_row& row, vorna_tls_profile* profile) {
  profile->ciphers = row.ciphers;
  profile->disable_mask = row.disable_mask;
  profile->server_cipher_order = row.server_cipher_order;
}

const profile_row& fixed_profile(const string_ref& name) {
  for (const profile_row& row : fixed_profiles)
    if (has_text(name) && strcasecmp(text_of(name), row.name) == 0) return row;
  return fixed_profiles[0];
}

// ---- TLS settings ----

std::string store_file(const string_ref& name);

// "acme/challenges/<kind>/mode" as a mode value: HTTP-01 answers by itself
// unless disabled or manual; DNS-01 is always manual unless disabled.
uint32_t challenge_mode(vorna_conf_cursor* cursor, const char* kind, const char* fallback) {
  vorna_conf_enter(cursor, "challenges", 0);
  vorna_conf_enter(cursor, kind, 0);
  string_ref mode = read_text(cursor, "mode", fallback);
  vorna_conf_leave(cursor);
  vorna_conf_leave(cursor);
  std::string_view text = text_of(mode);
  if (text == "disabled") return VORNA_ACME_MODE_DISABLED;
  if (text == "manual" || std::string_view(kind) == "dns01") return VORNA_ACME_MODE_MANUAL;
  return VORNA_ACME_MODE_AUTO;
}

std::vector<std::string> names_of(vorna_array* names) {
  std::vector<std::string> out;
  for (uint32_t i = 0; names && i < vorna_array_count(names); ++i)
    out.emplace_back(vorna_string_text(static_cast<vorna_string*>(vorna_array_get(names, i))));
  return out;
}

struct acme_files {
  string_ref certificate_file;
  string_ref key_file;
  string_ref entry_name;
};

// The host's order for its certificate, handed to the bot when the host
// runs; the newest stored certificate for its names, when there is one,
// becomes the host's certificate meanwhile. The cursor stands on the host.
int prepare_acme_order(vorna_conf_cursor* cursor, vorna_acme_bot* bot, vorna_array* acme_names, uint32_t running,
                       acme_files& files) {
  vorna_conf_enter(cursor, "acme", 0);
  uint32_t http01 = challenge_mode(cursor, "http01", "auto");
  uint32_t dns01 = challenge_mode(cursor, "dns01", "manual");
  string_ref account_name = read_text(cursor, "account");
  string_ref key_copy = read_text(cursor, "pkeycopy", "");
  string_ref cert_copy = read_text(cursor, "certcopy", "");
  auto order = std::make_unique<vorna_acme_order>();
  int ok = vorna_acme_order_init(order.get(), vorna_context_default_pool());
  if (ok && (!bot || !has_text(account_name) || !vorna_acme_order_bind_account(order.get(), bot, text_of(account_name)))) {
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Cannot find ACME account");
    ok = 0;
  }
  if (ok) {
    std::vector<std::string> names = names_of(acme_names);
    std::string certificate, key;
    time_t expiry = 0, now = time(nullptr);
    bool found = !names.empty() && vorna_acme_store_find(&bot->store, order->account->directory_url.c_str(), names,
                                                         &certificate, &key, &expiry, nullptr);
    if (found) {
      files.certificate_file = string_ref::adopt(vorna_string_new(certificate.c_str()));
      files.key_file = string_ref::adopt(vorna_string_new(key.c_str()));
      files.entry_name = string_ref::adopt(vorna_string_new(store_file(files.certificate_file).c_str()));
    }
    vorna_acme_order_set_time_a(order.get(), found ? expiry - time_t(bot->renewal_delta) : now);
    vorna_acme_order_set_time_b(order.get(), found ? expiry - time_t(bot->restart_delta) : now);
    if (running && names.empty()) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR,
                              "ACME order cannot be prepared for a host with no name");
      ok = 0;
    } else if (running) {
      for (const auto& name : names) vorna_acme_order_add_name(order.get(), name.c_str());
      if (found) vorna_acme_order_set_expiry(order.get(), expiry);
      order->http01.mode = http01;
      order->dns01.mode = dns01;
      order->retry_delay = bot->retry_delta;
      if (!vorna_acme_bot_add_order(bot, std::move(order), text_of(key_copy), text_of(cert_copy)))
        vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, "Cannot prepare ACME order");
    }
  }
  if (order) vorna_acme_order_free(order.get());
  vorna_conf_leave(cursor);
  return ok;
}

// The certificate named by the host; a name that matches no certificate
// would leave the host without TLS unnoticed, so it is reported.
void find_store_files(vorna_conf_cursor* cursor, const string_ref& name, string_ref& certificate_file,
                      string_ref& key_file) {
  vorna_string* certificate = nullptr;
  vorna_string* key = nullptr;
  if (!vorna_srvproc_read_cert_files(cursor, text_of(name), &certificate, &key)) return;
  certificate_file = string_ref::adopt(certificate);
  key_file = string_ref::adopt(key);
  if (!certificate_file)
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, "Unknown certificate name");
}

// The reason the TLS library gave for the last failure, else the
// system's (a file that could not be read), else why the file was not read.
std::string failure_reason() {
  string_ref errors = string_ref::adopt(vorna_string_new(nullptr));
  if (errors) vorna_cert_append_errors(errors.get());
  if (vorna_string_length(errors.get())) return text_of(errors);
  if (vorna_error_get() == EINVAL) return "it is not a regular file";
  if (vorna_error_get() == EFBIG)
    return "it holds more than " + std::to_string(VORNA_CERT_FILE_MOST_BYTES) + " bytes";
  char text[256];
  vorna_error_last_text(text, sizeof text);
  return text;
}

std::string store_file(const string_ref& name) {
  string_ref path = string_ref::adopt(vorna_string_new(nullptr));
  if (!path || !has_text(name) || !vorna_cert_append_store_path(path.get(), text_of(name))) return text_of(name);
  return text_of(path);
}

// Recorded under the host, at its "certificate" element: which certificate,
// which of its files and what the TLS library made of them.
void report_bad_certificate(vorna_conf_cursor* cursor, const string_ref& name, const std::string& problem) {
  read_text(cursor, "certificate");
  std::string message = "Bad certificate \"" + std::string(text_of(name)) + "\": " + problem;
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, message.c_str());
}

// The host's server context, made from its key and chain files in the
// certificates folder and the profile of "securelayer". The context goes to
// a new entry of the process's list, the one owner that frees it; the hosts
// and listeners only point at the entry's holder. Key and chain that make
// no context leave the settings sound but the host without an entry, so
// that a plain variant is still built.
bool make_tls_entry(vorna_conf_cursor* cursor, const string_ref& name, const string_ref& certificate_file,
                    const string_ref& key_file, vorna_tlsentry** entry) {
  std::string problem;
  vorna_cert_clear_errors();
  key_ptr key(vorna_cert_load_pkey(text_of(key_file)), EVP_PKEY_free);
  if (!key) problem = "its key file " + store_file(key_file) + " holds no usable key: " + failure_reason();
  // What reading the key left in the queue is no reason for the chain.
  vorna_cert_clear_errors();
  chain_ref chain = chain_ref::adopt(has_text(certificate_file) ? vorna_cert_load_chain(text_of(certificate_file))
                                                                : nullptr);
  if (key && !chain)
    problem = "its certificate file " + store_file(certificate_file) + " holds no certificate: " + failure_reason();
  vorna_tls_profile profile;
  vorna_srvproc_read_tls_profile(cursor, &profile);
  string_ref custom_ciphers = string_ref::adopt(profile.custom);
  vorna_tlsctx made{};
  vorna_cert_clear_errors();
  if (problem.empty() && !vorna_tlsctx_create_server_mem(&made, key.get(), chain.get()))
    problem = "its certificate file " + store_file(certificate_file) + " and key file " + store_file(key_file) +
              " make no TLS context: " + failure_reason();
  if (!problem.empty()) {
    report_bad_certificate(cursor, name, problem);
    return true;
  }
  vorna_tlsentry* added = vorna_tlsentry_add(vorna_srvproc_tlsentries, has_text(name) ? text_of(name) : "");
  if (!added) {
    vorna_tlsctx_free(&made);
    return false;
  }
  added->chain = chain.release();
  vorna_tlsctx_adopt(&added->holder, &made);
  *entry = added;
  return vorna_tlsctx_set_ciphers(&added->holder, profile.ciphers) &&
         vorna_tlsctx_disable_protocols(&added->holder, profile.disable_mask) &&
         vorna_tlsctx_server_cipher_order(&added->holder, int(profile.server_cipher_order));
}

// ---- host building ----

struct host_settings {
  uint32_t port = 0;
  uint32_t secure_port = 0;
  string_ref path;
  string_ref bind_address;
  array_ref names;
  array_ref acme_names;
  uint32_t running = 0;
  uint32_t tls_only = 0;
  vorna_tlsentry* entry = nullptr;
  uint32_t sni = 1;
  uint32_t acme = 0;
};

array_ref new_string_list() {
  return array_ref::adopt(
      vorna_array_create(vorna_context_default_pool(), 0, vorna_array_release_object, vorna_array_visit_object));
}

// Names the host answers to, in their ASCII form; "*" stays out of the
// names a certificate is ordered for.
bool read_names(vorna_conf_cursor* cursor, host_settings& s) {
  s.names = new_string_list();
  s.acme_names = new_string_list();
  if (!s.names || !s.acme_names) return false;
  for_each_item(cursor, "names", "name", [&] {
    string_ref name = read_text(cursor, nullptr);
    string_ref ascii = string_ref::adopt(vorna_string_new(""));
    if (!has_text(name) || !ascii) return;
    if (!vorna_idn_host_to_ascii(ascii.get(), text_of(name))) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, "Invalid host name");
      return;
    }
    if (std::string_view(text_of(ascii)) != "*") vorna_array_push(s.acme_names.get(), vorna::ref(ascii).release());
    vorna_array_push(s.names.get(), ascii.release());
  });
  return true;
}

// An absent port, or 0, is no port; a value that is no port number is an
// error, never a default (it would put the host on port 80). Both variants
// of a host read it; the plain one tells.
bool port_of(vorna_conf_cursor* cursor, const char* name, uint32_t* port, bool tell) {
  uint32_t severity = tell ? uint32_t(VORNA_CONF_SEVERITY_ERROR) : 0u;
  uint32_t value = 0;
  if (!vorna_conf_get_uint(cursor, name, &value, 0, severity)) return false;
  if (value > 65535) {
    vorna_conf_report_error(cursor, severity, "Bad port value");
    return false;
  }
  *port = value;
  return true;
}

// Steps that decide whether the variant exists and on which port. The
// returned flag is the TLS settings' verdict.
bool read_settings(vorna_conf_cursor* cursor, bool tls_variant, vorna_acme_bot* bot, host_settings& s) {
  bool ports_read = port_of(cursor, "port", &s.port, !tls_variant);
  if (!port_of(cursor, "secureport", &s.secure_port, !tls_variant) || !ports_read) return false;
  if (s.port == placeholder_port || s.secure_port == placeholder_port) return false;
  if (tls_variant && (!s.port || !s.secure_port)) return false;
  s.path = read_text(cursor, "path");
  if (!s.path) return false;
  s.bind_address = read_text(cursor, "bindip", "*");
  if (!read_names(cursor, s)) return false;
  if (!vorna_conf_get_bool(cursor, "running", &s.running, 0, VORNA_CONF_SEVERITY_ERROR)) return false;
  s.tls_only = (s.port == 0 && s.secure_port != 0) || tls_variant;
  int ok = vorna_srvproc_apply_host_tls(cursor, s.names.get(), s.acme_names.get(), bot, &s.entry, &s.sni, s.running,
                                        &s.acme);
  if (s.tls_only) {
    // A secure port never serves plain text: without a context there is no
    // host on it.
    if (!s.entry) ok = 0;
  } else if (s.port) {
    s.entry = nullptr;  // the plain variant of a host with both ports has no TLS
  }
  if (!s.secure_port) s.secure_port = default_secure_port;
  if (s.tls_only) s.port = s.secure_port;
  if (s.acme) ok = 1;  // waits for its certificate
  if (!s.port) s.port = default_port;
  return ok != 0;
}

bool add_names_and_paths(vorna_conf_cursor* cursor, vorna_vhost* host, const host_settings& s) {
  bool ok = true;
  for (uint32_t i = 0; i < vorna_array_count(s.names.get()); ++i)
    ok = ok && vorna_vhost_add_name(host, vorna_string_text(static_cast<vorna_string*>(vorna_array_get(s.names.get(), i))));
  for_each_item(cursor, "indexes", "index", [&] {
    string_ref index = read_text(cursor, nullptr);
    if (has_text(index)) ok = ok && vorna_vhost_add_index_file(host, text_of(index));
  });
  for_each_item(cursor, "aliases", "alias", [&] {
    vorna_string* virtual_text = nullptr;
    vorna_conf_get_vpath(cursor, "virtual", &virtual_text, nullptr);
    string_ref virtual_path = string_ref::adopt(virtual_text);
    string_ref real_path = read_text(cursor, "real");
    if (has_text(virtual_path) && has_text(real_path))
      ok = ok && vorna_vhost_set_alias(host, text_of(virtual_path), text_of(real_path));
  });
  return ok;
}

uint32_t http2_disabled(vorna_conf_cursor* cursor) {
  uint32_t disabled = 0;
  if (vorna_conf_exists(cursor, "http2")) {
    vorna_conf_enter(cursor, "http2", 0);
    vorna_conf_get_bool(cursor, "disabled", &disabled, 0, VORNA_CONF_SEVERITY_ERROR);
    vorna_conf_leave(cursor);
  }
  return disabled;
}

host_ref make_host(vorna_conf_cursor* cursor, const host_settings& s) {
  host_ref host = host_ref::adopt(vorna_vhost_create(vorna_context_default_pool(), VORNA_OBJECT_LOCKED, nullptr,
                                                     uint16_t(s.port), s.entry ? &s.entry->holder : nullptr,
                                                     text_of(s.path)));
  if (!host) return {};
  vorna_vhost_add_bind_address(host.get(), text_of(s.bind_address));
  vorna_object_set_attribute_schema(host.get(), vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_HOST]);
  vorna_vhost_set_sni(host.get(), int(s.sni));
  vorna_vhost_set_http2(host.get(), !http2_disabled(cursor));
  // Without them the host still serves; its scripts only miss the variables.
  if (s.entry) vorna_certvars_prepare_host(host.get(), s.entry->chain);
  uint32_t flags = 0;
  if (s.running) flags |= VORNA_VHOST_ENABLED;
  if (s.acme && s.tls_only && !s.entry) flags |= VORNA_VHOST_AWAITING_CERT;
  vorna_vhost_set_flags(host.get(), flags);
  if (!add_names_and_paths(cursor, host.get(), s)) return {};
  if (!vorna_http_register_core_routines(host.get(), 0)) return {};
  return host;
}

// Keeps the indexes of the later host elements in step when the plain
// variant of one could not be built.
bool add_placeholder(vorna_server* server, uint32_t element) {
  host_ref host = host_ref::adopt(
      vorna_vhost_create(vorna_context_default_pool(), VORNA_OBJECT_LOCKED, nullptr, placeholder_port, nullptr, ""));
  if (!host) return false;
  vorna_vhost_set_flags(host.get(), vorna_vhost_flags(host.get()) & ~VORNA_VHOST_ENABLED);
  vorna_object_set_attribute_schema(host.get(), vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_HOST]);
  vorna_hostid_set(host.get(), 2 * element + 1, element);
  return vorna_server_add_host(server, host.get()) == 1;
}

// The host has just joined the server. false only when its modules could
// not be created on it.
bool set_up_modules(vorna_server* server, vorna_vhost* host, vorna_conf_cursor* cursor) {
  vorna_antihack_attach(server, host);
  if (!vorna_module_create_all(host, VORNA_MODULE_LEVEL_HOST, cursor)) return false;
  vorna_vhost_set_refresh_routine(host, vorna_srvproc_host_stop_routine);
  uint32_t flags = vorna_vhost_flags(host);
  // The access rules name the host's users and groups, so those come first.
  if ((flags & VORNA_VHOST_ENABLED) &&
      (!vorna_ac_read_users(host, cursor) || !vorna_module_configure_all(host, VORNA_MODULE_LEVEL_HOST, cursor)))
    vorna_vhost_set_flags(host, flags & ~VORNA_VHOST_ENABLED);
  return true;
}

// Both variants of host element N; the cursor stands on it.
bool build_element(vorna_server* server, vorna_acme_bot* bot, vorna_conf_cursor* cursor, uint32_t element) {
  vorna_vhost* plain = nullptr;
  for (uint32_t variant = 0; variant < 2; ++variant) {
    uint32_t index = 2 * element + 1 + variant;
    vorna_conf_set_subject(cursor, 0, VORNA_CONF_SUBJECT_HOST + index);
    host_ref host = host_ref::adopt(vorna_srvproc_build_host(cursor, variant == 1, bot));
    if (!host) {
      if (variant == 0 && !add_placeholder(server, element)) return false;
      continue;
    }
    if (!vorna_server_add_host(server, host.get())) continue;
    vorna_vhost* added = host.get();
    host.reset();  // the server holds it now
    vorna_hostid_set(added, index, element);
    if (!set_up_modules(server, added, cursor)) return false;
    if (variant == 0) {
      plain = added;
    } else if (plain) {
      // The TLS twin counts into the plain host's statistics, and forced
      // HTTPS sends the plain host's clients to the twin.
      vorna_stats_share(added, plain);
      vorna_httpopts_set_https_port(plain, vorna_vhost_port(added));
    }
  }
  return true;
}

// ---- MIME maps ----

int add_to_every_host(void* server, const char* extension, const char* media_type) {
  auto* s = static_cast<vorna_server*>(server);
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(s, i); ++i)
    vorna_vhost_add_mime_type(host, extension, media_type);
  return 1;
}

// The cursor stands on "mimes".
void read_configured_mimes(vorna_server* server, vorna_conf_cursor* cursor) {
  for_each_child(cursor, "file", [&] {
    string_ref path = read_text(cursor, nullptr);
    if (has_text(path)) vorna_conffile_load_mime_types(text_of(path), add_to_every_host, server);
  });
  for_each_child(cursor, "mime", [&] {
    string_ref type = read_text(cursor, "type");
    if (!has_text(type)) return;
    for_each_child(cursor, "ext", [&] {
      string_ref extension = read_text(cursor, nullptr);
      if (has_text(extension)) add_to_every_host(server, text_of(extension), text_of(type));
    });
  });
}

}  // namespace

// ---- TLS entries ----

vorna_array* vorna_tlsentry_list_create(vorna_mempool* pool) {
  return vorna_array_create(pool, VORNA_OBJECT_LOCKED, vorna_tlsentry_free, vorna_tlsentry_visit);
}

vorna_tlsentry* vorna_tlsentry_add(vorna_array* list, const char* name) {
  if (!list || !name) return vorna_error_set(EINVAL), nullptr;
  vorna_mempool* pool = list->pool;
  auto* entry = static_cast<vorna_tlsentry*>(vorna_mempool_alloc(pool, sizeof(vorna_tlsentry)));
  if (!entry) return nullptr;
  *entry = vorna_tlsentry{};
  entry->pool = pool;
  entry->name = vorna_string_create(pool, VORNA_OBJECT_UNTRACKED, name);
  if (!entry->name || !vorna_array_push(list, entry)) {
    vorna_tlsentry_free(entry);
    return nullptr;
  }
  return entry;
}

void vorna_tlsentry_free(void* element) {
  auto* entry = static_cast<vorna_tlsentry*>(element);
  if (!entry) return;
  if (entry->name) vorna_object_release(entry->name);
  if (entry->chain) vorna_object_release(entry->chain);
  vorna_tlsctx_free(&entry->holder);
  vorna_mempool_free(entry->pool, entry);
}

uint32_t vorna_tlsentry_visit(void* element, vorna_visitor* visitor, void* argument) {
  auto* entry = static_cast<vorna_tlsentry*>(element);
  if (!entry || !visitor) return 1;
  if (entry->name && !visitor->callback(entry->name, visitor, argument)) return 0;
  if (entry->chain && !visitor->callback(entry->chain, visitor, argument)) return 0;
  return 1;
}

// ---- TLS settings ----

int vorna_srvproc_read_tls_profile(vorna_conf_cursor* cursor, vorna_tls_profile* profile) {
  *profile = vorna_tls_profile{};
  vorna_conf_enter(cursor, "securelayer", 0);
  string_ref name = read_text(cursor, "profile");
  if (has_text(name) && strcasecmp(text_of(name), "custom") == 0) {
    vorna_conf_enter(cursor, "custom", 0);
    read_custom_profile(cursor, profile);
    vorna_conf_leave(cursor);
  } else {
    apply_fixed_profile(fixed_profile(name), profile);
  }
  vorna_conf_leave(cursor);
  return 1;
}

int vorna_srvproc_read_cert_files(vorna_conf_cursor* cursor, const char* name, vorna_string** certificate_file,
                                  vorna_string** key_file) {
  if (!cursor || !name || !certificate_file || !key_file) return vorna_error_set(EINVAL), 0;
  *certificate_file = nullptr;
  *key_file = nullptr;
  string_ref file, key_name;
  bool found = false;
  {
    vorna::conf::cursor_mark mark(cursor);
    vorna_conf_enter_path(cursor, "root/certificates", 0);
    for_each_item(cursor, "certs", "cert", [&] {
      if (found) return;
      string_ref cert_name = read_text(cursor, "name");
      if (!cert_name || vorna_string_compare_text(cert_name.get(), name, 0) != 0) return;
      found = true;
      file = read_text(cursor, "file");
      key_name = read_text(cursor, "pkey");
    });
    if (found && !has_text(file)) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Bad certificate name");
      return 0;
    }
  }
  if (!found) return 1;
  vorna_string* key = nullptr;
  if (!vorna_srvproc_read_pkeys(cursor, has_text(key_name) ? text_of(key_name) : "", &key)) return 0;
  *certificate_file = file.release();
  *key_file = key;
  return 1;
}

int vorna_srvproc_apply_host_tls(vorna_conf_cursor* cursor, vorna_array* names, vorna_array* acme_names,
                                 vorna_acme_bot* bot, vorna_tlsentry** entry, uint32_t* sni, uint32_t running,
                                 uint32_t* acme) {
  *entry = nullptr;
  *sni = 1;
  *acme = 0;
  int ok = 1;
  string_ref type = read_text(cursor, "certificatetype", "store");
  string_ref entry_name, certificate_file, key_file;
  if (std::string_view(text_of(type)) == "acme") {
    acme_files files;
    ok = prepare_acme_order(cursor, bot, acme_names, running, files);
    *acme = uint32_t(ok);
    certificate_file = files.certificate_file;
    key_file = files.key_file;
    entry_name = files.entry_name;
  } else if (std::string_view(text_of(type)) == "store") {
    entry_name = read_text(cursor, "certificate");
    if (has_text(entry_name)) find_store_files(cursor, entry_name, certificate_file, key_file);
  } else {
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Bad value for certificatetype");
  }
  if (ok && has_text(key_file)) ok = make_tls_entry(cursor, entry_name, certificate_file, key_file, entry);
  vorna_conf_enter(cursor, "securelayer", 0);
  vorna_conf_get_bool(cursor, "snienabled", sni, 1, VORNA_CONF_SEVERITY_WARNING);
  vorna_conf_leave(cursor);
  return ok;
}

// ---- host building ----

vorna_vhost* vorna_srvproc_build_host(vorna_conf_cursor* cursor, int tls_variant, vorna_acme_bot* bot) {
  if (!cursor) return vorna_error_set(EINVAL), nullptr;
  host_settings settings;
  if (!read_settings(cursor, tls_variant != 0, bot, settings)) return nullptr;
  return make_host(cursor, settings).release();
}

int vorna_srvproc_build_hosts(vorna_server* server, vorna_acme_bot* bot, vorna_conf_cursor* cursor) {
  if (!server || !cursor) return vorna_error_set(EINVAL), 0;
  for (uint32_t element = 0; vorna_conf_enter_existing(cursor, "host", element); ++element) {
    bool built = build_element(server, bot, cursor, element);
    vorna_conf_leave(cursor);
    if (!built) return 0;
  }
  vorna_srvproc_read_host_mimes(server, cursor);
  return 1;
}

int vorna_srvproc_read_host_mimes(vorna_server* server, vorna_conf_cursor* cursor) {
  if (!server || !cursor) return vorna_error_set(EINVAL), 0;
  uint32_t use_internal = 1;
  if (vorna_conf_enter_existing(cursor, "mimes", 0)) {
    read_configured_mimes(server, cursor);
    vorna_conf_get_bool(cursor, "useinternal", &use_internal, 1, VORNA_CONF_SEVERITY_WARNING);
    vorna_conf_leave(cursor);
  }
  return use_internal ? vorna_mimetable_each(add_to_every_host, server) : 1;
}
