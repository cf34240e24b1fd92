// The console's pages of stored keys, certificates and ACME accounts: the
// making of a new key or certificate file from what a page holds, the
// references between the elements (a certificate names its key, a host its
// certificate or ACME account) and the removal of a file from the store.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/lists.h"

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

// ---- the pages ----

// Which element a page edits.
enum class vorna_sslpage_kind { key, certificate, account };

// The edit pages of a key, a certificate and an ACME account: a new key or
// certificate is made into a new store file; a renamed element takes the
// references to its name along.
struct vorna_wsslpkeyitemautoform : vorna_wlistitemautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslpkeyitemautoform" || vorna_wlistitemautoform::is_a(class_name);
  }
};

struct vorna_wsslcertautoform : vorna_wlistitemautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcertautoform" || vorna_wlistitemautoform::is_a(class_name);
  }
};

struct vorna_wacmeaccountautoform : vorna_wlistitemautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wacmeaccountautoform" || vorna_wlistitemautoform::is_a(class_name);
  }
};

// The settings of a certificate request; the request itself is shown on a
// page below it.
struct vorna_wsslcsrautoform : vorna_wautoform {
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcsrautoform" || vorna_wautoform::is_a(class_name);
  }
};

// The rows: Delete only for an element nothing refers to.
struct vorna_sslstore_item : vorna_wlistitem {
  bool unreferenced = false;

  // Also notes whether the element is unreferenced.
  std::vector<std::string> summary_values() override;
  std::vector<vorna_widget*> buttons() override;
  uint32_t action_count() override { return 2; }
  // How many elements name this one.
  virtual uint32_t references(const std::string& name) = 0;
};

struct vorna_wsslpkeyitem : vorna_sslstore_item {
  std::vector<std::string> summary_captions() override;
  std::vector<std::string> summary_values() override;
  uint32_t references(const std::string& name) override { return vorna_sslpkey_references(name, std::nullopt); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslpkeyitem" || vorna_wlistitem::is_a(class_name);
  }
};

struct vorna_wsslcertitem : vorna_sslstore_item {
  uint32_t references(const std::string& name) override { return vorna_sslcert_references(name); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcertitem" || vorna_wlistitem::is_a(class_name);
  }
};

struct vorna_wacmeaccountitem : vorna_sslstore_item {
  uint32_t references(const std::string& name) override {
    return vorna_acmeaccount_references(name, std::nullopt);
  }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wacmeaccountitem" || vorna_wlistitem::is_a(class_name);
  }
};

// Deleting a key or a certificate also removes its file from the store.
// An element still in use is not deleted: the row offers no Delete, and
// this page, reached by hand or from a stale page, says why and refuses.
struct vorna_wsslpkeycertdellistitemform : vorna_wdellistitemform {
  bool serve() override;
  void buttons() override;
  bool in_use();
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslpkeycertdellistitemform" || vorna_wdellistitemform::is_a(class_name);
  }
};
