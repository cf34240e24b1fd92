/*
 * Checks how a certificate chain is turned into a list of names and values. A certificate is built
 * in memory, exported with the prefix P_ and compared by position for the subject and by name for
 * the rest. The chain belongs to the test, which releases it, while exported() releases its own
 * list after copying the texts.
 */
#include "modules/certvars/certvars.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "acme/certtool.h"
#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// A certificate with the subject entries given, its own issuer, signed with
// SHA-256 and an RSA key.
vorna_recarray* chain_with(const entries& subject, long serial) {
  // Static, so the costly key generation runs once however many chains are built.
  static EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_RSA, 2048);
  X509* certificate = X509_new();
  // The version field counts from zero: 2 means version 3, the "3" expected of P_M_VERSION.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_NAME* name = X509_get_subject_name(certificate);
  // Position -1 with set 0 appends each value as a component of its own, which keeps the order and
  // the repeated OU.
  for (const auto& [field, value] : subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  // Signed last, since the signature covers the fields set above.
  X509_sign(certificate, key, EVP_sha256());
  vorna_recarray* chain = vorna_cert_chain_create();
  vorna_cert_chain_append(chain, certificate);
  return chain;
}

entries exported(vorna_recarray* chain) {
  vorna_nvlist* list = vorna_nvlist_new(0);
  // EXPECT, as ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(vorna_cert_export_vars(chain, list, "P_"), 1);
  entries out;
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    // The name is released below, the peeked value is not; both texts are copied before that.
    vorna_string* name = vorna_nvlist_name_at(list, i);
    out.emplace_back(vorna_string_text(name), vorna_string_text(vorna_nvlist_peek_value_at(list, i)));
    vorna_object_release(name);
  }
  vorna_object_release(list);
  return out;
}

// The first match wins, so a repeated name such as P_S_DN_OU would give "One".
std::string value_of(const entries& list, const std::string& name) {
  for (const auto& [n, v] : list)
    if (n == name) return v;
  return "<none>";
}

TEST(certvars, subject_components_in_order_and_only_known_ones) {
  vorna_recarray* chain =
      chain_with({{"O", "Org"}, {"OU", "One"}, {"OU", "Two"}, {"CN", "a.test"}, {"serialNumber", "42"}}, 0x0A1B);
  entries list = exported(chain);
  entries subject(list.begin(), list.begin() + 5);
  EXPECT_EQ(subject, (entries{{"P_S_DN", "/O=Org/OU=One/OU=Two/CN=a.test/serialNumber=42"},
                              {"P_S_DN_O", "Org"},
                              {"P_S_DN_OU", "One"},
                              {"P_S_DN_OU", "Two"},
                              {"P_S_DN_CN", "a.test"}}));
  EXPECT_EQ(value_of(list, "P_I_DN"), "/O=Org/OU=One/OU=Two/CN=a.test/serialNumber=42");
  EXPECT_EQ(value_of(list, "P_A_SIG"), "sha256");
  EXPECT_EQ(value_of(list, "P_A_KEY"), "rsaEncryption");
  EXPECT_EQ(value_of(list, "P_M_VERSION"), "3");
  EXPECT_EQ(value_of(list, "P_M_SERIAL"), "0A1B");
  // The end time depends on the clock, so only its zone is checked.
  EXPECT_NE(value_of(list, "P_V_END").find(" GMT"), std::string::npos);
  vorna_object_release(chain);
}

TEST(certvars, nothing_without_a_certificate) {
  vorna_nvlist* list = vorna_nvlist_new(0);
  EXPECT_EQ(vorna_cert_export_vars(nullptr, list, "P_"), 0);
  EXPECT_EQ(vorna_nvlist_count(list), 0u);
  vorna_object_release(list);
}

}  // namespace
