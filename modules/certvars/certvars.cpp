/*
 * Publishes a host's certificate and the connection's TLS parameters as CGI variables. The
 * certificate part is worked out once by vorna_certvars_prepare_host and kept as a list in a host
 * slot; the hook copies that list into each environment and adds the values of the current
 * connection. Registration has to come first, since it obtains the slot number that storing and
 * reading the list both depend on.
 */
#include "modules/certvars/certvars.h"

#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "acme/certtool.h"
#include "http/conn.h"
#include "http/hook.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

constexpr const char* slot_name = "certvars";

// Negative until registration succeeds. Preparing a host then fails, and record_of finds no list.
// Relaxed order is enough for the number alone; it does not publish other data.
std::atomic<int64_t> slot_id{-1};

struct component_row {
  const char* suffix;
  int nid;
};
// Entries of a name whose type is not in this table get no variable of their own, but they still
// appear in the one-line form.
constexpr component_row components[] = {
    {"C", NID_countryName},
    {"ST", NID_stateOrProvinceName},
    {"L", NID_localityName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"CN", NID_commonName},
    {"T", NID_title},
    {"I", NID_initials},
    {"G", NID_givenName},
    {"S", NID_surname},
    {"D", NID_description},
    {"Email", NID_pkcs9_emailAddress},
};

const char* suffix_of(int nid) {
  for (const auto& row : components)
    if (row.nid == nid) return row.suffix;
  return nullptr;
}

// The data belongs to the BIO and has no terminating zero, so it is copied by length, and this has
// to happen before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, size_t(length)) : std::string();
}

void add(vorna_nvlist* list, const std::string& name, const std::string& value) {
  vorna_nvlist_add(list, name.c_str(), value.c_str());
}

void export_name(vorna_nvlist* list, const std::string& variable, X509_NAME* name) {
  // With a null buffer OpenSSL allocates the line itself, so it has to be given back with
  // OPENSSL_free.
  char* line = X509_NAME_oneline(name, nullptr, 0);
  add(list, variable, line ? line : "");
  OPENSSL_free(line);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const char* suffix = suffix_of(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    unsigned char* utf8 = nullptr;
    // The suffix is tested first, so an unknown type allocates nothing, and a failed conversion
    // leaves no buffer to free before going on.
    if (!suffix || ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) < 0) continue;
    add(list, variable + "_" + suffix, reinterpret_cast<const char*>(utf8));
    OPENSSL_free(utf8);
  }
}

std::string time_text(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  // A missing time gives an empty text, so the variable is still set.
  if (time) ASN1_TIME_print(bio, time);
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

// The text is hexadecimal with two digits per byte: serial 10 becomes "0A" and 255 becomes "FF".
std::string serial_text(const ASN1_INTEGER* serial) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  i2a_ASN1_INTEGER(bio, serial);
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

vorna_nvlist* record_of(vorna_vhost* host) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return nullptr;
  return reinterpret_cast<vorna_nvlist*>(vorna_object_get_attribute(host, uint32_t(id)));
}

// The slot holds the list's pointer as a plain number, with 0 for none. This gives up the
// reference that vorna_certvars_prepare_host stored.
void release_record(uint64_t value, vorna_object*) {
  if (value) vorna_object_release(reinterpret_cast<vorna_nvlist*>(value));
}

void copy_if_present(vorna_nvlist* list, const char* from, const char* to) {
  vorna_string* value = vorna_nvlist_peek(list, from);
  if (value) vorna_nvlist_add(list, to, vorna_string_text(value));
}

}  // namespace

int vorna_cert_export_vars(vorna_recarray* chain, vorna_nvlist* variables, const char* prefix) {
  X509* certificate = chain ? vorna_cert_chain_at(chain, 0) : nullptr;
  if (!certificate || !variables) return 0;
  std::string p = prefix ? prefix : "";
  export_name(variables, p + "S_DN", X509_get_subject_name(certificate));
  export_name(variables, p + "I_DN", X509_get_issuer_name(certificate));
  int digest = NID_undef, key = NID_undef;
  // Splits the signature algorithm into digest and key type: sha256WithRSAEncryption gives sha256
  // and rsaEncryption. Ed25519 has no separate digest, so its A_SIG is "UNKNOWN" while A_KEY is
  // named.
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest, &key)) digest = key = NID_undef;
  add(variables, p + "A_SIG", digest != NID_undef ? OBJ_nid2ln(digest) : "UNKNOWN");
  add(variables, p + "A_KEY", key != NID_undef ? OBJ_nid2ln(key) : "UNKNOWN");
  char version[24];
  // The encoded version counts from zero, so a stored 2 is written as "3".
  snprintf(version, sizeof version, "%lu", static_cast<unsigned long>(X509_get_version(certificate) + 1));
  add(variables, p + "M_VERSION", version);
  add(variables, p + "V_START", time_text(X509_get0_notBefore(certificate)));
  add(variables, p + "V_END", time_text(X509_get0_notAfter(certificate)));
  add(variables, p + "M_SERIAL", serial_text(X509_get0_serialNumber(certificate)));
  return 1;
}

int vorna_certvars_register(vorna_slot_registry* const* schemas) {
  vorna_slot_registry* hosts = schemas ? schemas[VORNA_MODULE_SCHEMA_HOST] : nullptr;
  int64_t id = vorna_slot_register(hosts, slot_name, release_record);
  slot_id.store(id, std::memory_order_relaxed);
  return id >= 0 ? 1 : 0;
}

int vorna_certvars_create(vorna_object* object) {
  auto* host = static_cast<vorna_vhost*>(object);
  if (!vorna_vhost_is_secure(host)) return 1;
  return vorna_vhost_add_hook(host, VORNA_HOST_HOOK_CGIENV, VORNA_HOOK_PRIORITY_LAST, vorna_certvars_hook);
}

int vorna_certvars_prepare_host(vorna_vhost* host, vorna_recarray* chain) {
  int64_t id = slot_id.load(std::memory_order_relaxed);
  if (!host || id < 0) return vorna_fail(EINVAL);
  vorna_nvlist* list = vorna_nvlist_create(host->pool, 0, 0);
  if (!list) return 0;
  // The result is not tested: without a certificate the list stays empty, the two copies below
  // find nothing, and the empty list is stored.
  vorna_cert_export_vars(chain, list, "SSL_SERVER_");
  copy_if_present(list, "SSL_SERVER_I_DN", "HTTPS_SERVER_ISSUER");
  copy_if_present(list, "SSL_SERVER_S_DN", "HTTPS_SERVER_SUBJECT");
  // Once stored, the list belongs to the slot and release_record frees it. Only when storing fails
  // does it have to be released here.
  if (vorna_object_set_attribute(host, uint32_t(id), reinterpret_cast<uint64_t>(list))) return 1;
  vorna_object_release(list);
  return 0;
}

uint32_t vorna_certvars_hook(vorna_trans* trans, void* environment) {
  auto* env = static_cast<vorna_nvlist*>(environment);
  if (!trans || !env) return VORNA_HOOK_CONTINUE;
  // Comes before the TLS test, so the certificate variables are added even when the connection has
  // no TLS object.
  if (vorna_nvlist* precomputed = record_of(trans->vhost)) vorna_nvlist_add_all(env, precomputed);
  vorna_conn* conn = vorna_trans_connection(trans);
  SSL* tls = conn ? vorna_conn_ssl(conn) : nullptr;
  if (!tls) return VORNA_HOOK_CONTINUE;
  vorna_nvlist_add(env, "SSL_PROTOCOL", SSL_get_version(tls));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(tls)) {
    int algorithm_bits = 0;
    // The return value is the effective strength, and the argument receives the key's nominal
    // size. Triple DES gives 112 and 168, AES-128 gives 128 for both.
    int secret_bits = SSL_CIPHER_get_bits(cipher, &algorithm_bits);
    char number[16];
    vorna_nvlist_add(env, "SSL_CIPHER", SSL_CIPHER_get_name(cipher));
    vorna_nvlist_add(env, "SSL_CIPHER_EXPORT", secret_bits < 56 ? "true" : "false");
    snprintf(number, sizeof number, "%u", unsigned(secret_bits));
    vorna_nvlist_add(env, "SSL_CIPHER_USEKEYSIZE", number);
    snprintf(number, sizeof number, "%u", unsigned(algorithm_bits));
    vorna_nvlist_add(env, "SSL_CIPHER_ALGKEYSIZE", number);
  }
  // These aliases read what was just added to the environment, so they have to come last. Without
  // a current cipher, a source that is absent adds no alias.
  copy_if_present(env, "SSL_CIPHER_ALGKEYSIZE", "HTTPS_KEYSIZE");
  copy_if_present(env, "SSL_CIPHER_USEKEYSIZE", "HTTPS_SECRETKEYSIZE");
  copy_if_present(env, "SSL_CIPHER", "HTTPS_CIPHER");
  return VORNA_HOOK_CONTINUE;
}

// The module has no configure function, and vorna_certvars_prepare_host has to be called
// separately, once the host's certificate chain is at hand.
const vorna_module vorna_certvars_module = {
    VORNA_MODULE_LEVEL_HOST, "certvars", vorna_certvars_create, vorna_certvars_register, nullptr, nullptr, nullptr,
    nullptr, nullptr,
};
