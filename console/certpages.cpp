#include "console/certpages.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "acme/certtool.h"
#include "console/certs.h"
#include "console/console.h"
#include "console/conutil.h"
#include "console/widget.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

uint32_t bits_after(const std::string& type, size_t skip) {
  return type.size() < skip ? 0 : uint32_t(std::strtoul(type.c_str() + skip, nullptr, 10));
}

std::string errors_text() {
  string_ref text = string_ref::adopt(vorna_string_new(""));
  if (!text) return {};
  vorna_cert_append_errors(text.get());
  return std::string(vorna_string_view(text.get()));
}

std::optional<std::string> saved_name(vorna_string* name) {
  string_ref held = string_ref::adopt(name);
  if (!held) return std::nullopt;
  return std::string(vorna_string_view(held.get()));
}

vorna_recarray* signed_chain(const vorna_sslcert_request& request, EVP_PKEY* key) {
  std::string pem = request.certificates[0] + "\n" + request.certificates[1] + "\n" + request.certificates[2];
  vorna_recarray* chain = vorna_cert_parse_chain_text(pem.c_str());
  if (chain && vorna_cert_chain_matches_key(chain, key)) return chain;
  if (chain) vorna_object_release(chain);
  return nullptr;
}

vorna_recarray* self_signed_chain(const vorna_sslcert_request& request, const std::string& key_file) {
  string_ref typed = string_ref::adopt(vorna_string_new(request.host_names.c_str()));
  auto names = vorna::ref<vorna_array>::adopt(typed ? vorna_conutil_parse_host_names(typed.get()) : nullptr);
  if (!names || vorna_array_count(names.get()) == 0) return nullptr;
  std::string common_name(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(names.get(), 0))));
  return vorna_cert_make_self_signed(key_file.c_str(), common_name.c_str(), request.email.c_str(),
                                     request.organization.c_str(), request.organization_unit.c_str(),
                                     request.country.c_str(), request.locality.c_str(), request.state_province.c_str(),
                                     names.get(), request.digest.c_str());
}

}  // namespace

uint32_t vorna_sslref_scan(const vorna_sslref_list& list, const std::string& name,
                           const std::optional<std::string>& replacement) {
  uint32_t count = 0;
  for (uint32_t i = 0;; ++i) {
    std::string element = list.prefix + std::to_string(i);
    if (vorna_conf_exists(&vorna_console_conf, element.c_str()) != 1) return count;
    if (list.filter_suffix) {
      bool present = false;
      std::string filter = vorna_widget_conf_text(element + list.filter_suffix, &present);
      if (!present && list.filter_default) filter = list.filter_default;
      if (filter != list.filter_value) continue;
    }
    std::string field = element + list.suffix;
    bool present = false;
    if (vorna_widget_conf_text(field, &present) != name || !present) continue;
    ++count;
    if (replacement) vorna_conf_set(&vorna_console_conf, field.c_str(), replacement->c_str(), 0, 0);
  }
}

uint32_t vorna_sslpkey_references(const std::string& name, const std::optional<std::string>& replacement) {
  return vorna_sslref_scan({"root/certificates/certs/cert@", "/pkey"}, name, replacement) +
         vorna_sslref_scan({"root/certificates/acme/accounts/account@", "/pkey"}, name, replacement);
}

uint32_t vorna_sslcert_references(const std::string& name) {
  // A host without a certificate type serves a stored certificate: the
  // server reads the type as "store" then.
  return vorna_sslref_scan({"root/server/host@", "/certificate", "/certificatetype", "store", "store"}, name,
                           std::nullopt) +
         vorna_sslref_scan({"root/console@", "/certificate"}, name, std::nullopt);
}

void vorna_sslcert_rename_references(const std::string& name, const std::string& replacement) {
  vorna_sslref_scan({"root/server/host@", "/certificate"}, name, replacement);
  vorna_sslref_scan({"root/console@", "/certificate"}, name, replacement);
}

uint32_t vorna_acmeaccount_references(const std::string& name, const std::optional<std::string>& replacement) {
  return vorna_sslref_scan({"root/server/host@", "/acme/account", "/certificatetype", "acme"}, name, replacement);
}

EVP_PKEY* vorna_sslpkey_generate(const std::string& type) {
  if (starts_with(type, "ec")) return vorna_cert_generate_key(VORNA_CERT_KEY_EC, bits_after(type, 2));
  if (starts_with(type, "dsa")) return vorna_cert_generate_key(VORNA_CERT_KEY_DSA, bits_after(type, 3));
  uint32_t bits = type.size() < 3 ? 1024 : bits_after(type, 3);
  return vorna_cert_generate_key(VORNA_CERT_KEY_RSA, bits);
}

std::optional<std::string> vorna_sslpkey_create(const std::string& action, const std::string& type,
                                                const std::string& pem, std::string* detail) {
  vorna_cert_clear_errors();
  EVP_PKEY* key = action != "0" ? vorna_cert_parse_key_text(pem.c_str()) : vorna_sslpkey_generate(type);
  std::optional<std::string> name = key ? saved_name(vorna_cert_save_key("", key)) : std::nullopt;
  EVP_PKEY_free(key);
  if (!name && detail) *detail = errors_text();
  return name;
}

std::optional<std::string> vorna_sslcert_create(const vorna_sslcert_request& request, std::string* detail) {
  vorna_cert_clear_errors();
  std::optional<std::string> key_file = vorna_sslpkey_file_of(request.key_name);
  vorna_recarray* chain = nullptr;
  if (key_file && request.type == "0") {
    EVP_PKEY* key = vorna_cert_load_pkey(key_file->c_str());
    if (key) chain = signed_chain(request, key);
    EVP_PKEY_free(key);
  } else if (key_file && request.type == "1") {
    chain = self_signed_chain(request, *key_file);
  }
  std::optional<std::string> name = chain ? saved_name(vorna_cert_save_chain("", chain)) : std::nullopt;
  if (chain) vorna_object_release(chain);
  if (!name && detail) *detail = errors_text();
  return name;
}

bool vorna_sslstore_remove(const std::string& file) {
  // The stored value is configuration text: whatever it says, only a file
  // of the store itself may go.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos)
    return false;
  string_ref path = string_ref::adopt(vorna_string_new(""));
  if (!path || !vorna_cert_append_store_path(path.get(), file.c_str())) return false;
  return vorna_file_unlink(vorna_string_text(path.get())) == 1;
}
