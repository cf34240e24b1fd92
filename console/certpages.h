// The console's pages of stored keys, certificates and ACME accounts: the
// making of a new key or certificate file from what a page holds, the
// references between the elements (a certificate names its key, a host its
// certificate or ACME account) and the removal of a file from the store.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>

// A list of elements referring to a name, for the reference scan: the
// elements prefix + "0", "1" ... whose field at `suffix` holds the name,
// optionally only those whose field at filter_suffix holds filter_value.
struct vorna_sslref_list {
  const char* prefix;  // "root/server/host@"
  const char* suffix;  // "/certificate"
  const char* filter_suffix = nullptr;
  const char* filter_value = nullptr;
  // The value the server reads when the filter field is absent.
  const char* filter_default = nullptr;
};

// How many elements of the list name the key; with a replacement, their
// field is set to it (without the change callback).
uint32_t vorna_sslref_scan(const vorna_sslref_list& list, const std::string& name,
                           const std::optional<std::string>& replacement);

// The elements that refer to a key (certificates, ACME accounts) and to an
// ACME account (hosts of certificate type acme) by name, renamed to the
// replacement when one is given.
uint32_t vorna_sslpkey_references(const std::string& name, const std::optional<std::string>& replacement);
uint32_t vorna_acmeaccount_references(const std::string& name, const std::optional<std::string>& replacement);
// The hosts that serve the stored certificate of that name, and the console.
uint32_t vorna_sslcert_references(const std::string& name);
// Every host and the console naming the certificate name it anew.
void vorna_sslcert_rename_references(const std::string& name, const std::string& replacement);

// A new key from a type text: "ec256", "ec384" (EC of that size), "rsa2048"
// and the like (RSA; 1024 bits for a text shorter than three characters),
// "dsa..." (refused). Null when none is made.
EVP_PKEY* vorna_sslpkey_generate(const std::string& type);

// The key a key page makes (generated when action is "0", else read from
// the PEM text) written into a new store file: its name, or none with the
// TLS library's error description in *detail.
std::optional<std::string> vorna_sslpkey_create(const std::string& action, const std::string& type,
                                                const std::string& pem, std::string* detail);

// What a certificate page holds for a new certificate.
struct vorna_sslcert_request {
  std::string key_name;  // the stored key it belongs to
  std::string type;      // "0": signed by an authority, "1": self-signed
  std::string certificates[3];  // type 0: main, intermediate, root (PEM)
  std::string host_names;       // type 1: space separated, the first is the CN
  std::string email, organization, organization_unit, country, locality, state_province, digest;
};

// The chain a certificate page makes, written into a new store file: its
// name, or none with the TLS library's error description in *detail.
std::optional<std::string> vorna_sslcert_create(const vorna_sslcert_request& request, std::string* detail);

// Removes a file of the key and certificate store. Only a bare file name
// is taken: a value that names anything outside the store is left alone.
bool vorna_sslstore_remove(const std::string& file);
