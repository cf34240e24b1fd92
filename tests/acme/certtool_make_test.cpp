#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "acme/certtool.h"
#include "cert_fixture.h"
#include "runtime/datetime.h"

namespace {

using vorna_test::cert_folder_test;
using vorna_test::contains;
using vorna_test::name_list;
using vorna_test::text_of;

constexpr int64_t day = 86400;
// Seconds a test may take between making something and checking its time.
constexpr int64_t slack = 10;

// What `openssl ... -text` says after the subjectAltName heading: "critical"
// or "", a bar, then the names; empty without the extension.
std::string alternative_names(const std::string& text) {
  const std::string heading = "X509v3 Subject Alternative Name:";
  size_t at = text.find(heading);
  if (at == std::string::npos) return "";
  size_t line_end = text.find('\n', at);
  std::string flag = text.substr(at + heading.size(), line_end - at - heading.size());
  size_t names_end = text.find('\n', line_end + 1);
  std::string names = text.substr(line_end + 1, names_end - line_end - 1);
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  return trim(flag) + "|" + trim(names);
}

// `date -u -d "2029-12-31 23:59:59" +%s`
constexpr int64_t end_of_2029 = 1893455999;

int64_t seconds_from_now(const ASN1_TIME* time) {
  int days = 0, seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, time), 1);
  return days * day + seconds;
}

class cert_making : public cert_folder_test {
 protected:
  void SetUp() override {
    cert_folder_test::SetUp();
    EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
    ASSERT_NE(key, nullptr);
    key_.reset(key);
    key_name_ = text_of(vorna_cert_save_key("test key", key));
  }

  std::string write_request(X509_REQ* request, int form, const char* file) {
    auto out = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    EXPECT_EQ(vorna_cert_to_pem(out.get(), request, form), 1);
    put(file, vorna_string_view(out.get()));
    return std::string(vorna_string_view(out.get()));
  }

  struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, key_free> key_;
  std::string key_name_;
};

TEST_F(cert_making, requests_name_their_subject_and_alternatives_as_asked) {
  struct case_row {
    const char* common_name;
    std::initializer_list<const char*> names;
    const char* digest;
    const char* subject;  // null: no request
    const char* alternatives;
    const char* signature;
  };
  const case_row cases[] = {
      {nullptr,
       {"a.test", "b.test", "c.test"},
       "SHA-2",
       "subject=/CN=a.test",
       "critical|DNS:a.test, DNS:b.test, DNS:c.test",
       "ecdsa-with-SHA256"},
      {"x.test",
       {"a.test", "b.test"},
       "sha384",
       "subject=/CN=x.test",
       "critical|DNS:a.test, DNS:b.test",
       "ecdsa-with-SHA384"},
      {nullptr, {"a.test"}, "", "subject=/CN=a.test", "critical|DNS:a.test", "ecdsa-with-SHA256"},
      {"", {"", "a.test", "", "b.test"}, "SHA1", "subject=/CN=a.test", "critical|DNS:a.test, DNS:b.test",
       "ecdsa-with-SHA1"},
      {"x.test", {}, "sha512", "subject=/CN=x.test", "", "ecdsa-with-SHA512"},
      {nullptr, {}, nullptr, nullptr, nullptr, nullptr},
      {"", {"", ""}, nullptr, nullptr, nullptr, nullptr},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.subject ? row.subject : "refused");
    auto names = name_list(row.names);
    X509_REQ* request =
        vorna_cert_make_csr(key_.get(), row.common_name, "", "", "", "", "", "", names.get(), row.digest);
    if (!row.subject) {
      EXPECT_EQ(request, nullptr);
      continue;
    }
    ASSERT_NE(request, nullptr);
    write_request(request, VORNA_CERT_FORM_PEM, "request.pem");
    write_request(request, VORNA_CERT_FORM_DER, "request.der");
    X509_REQ_free(request);
    std::string text = openssl("req -in request.pem -noout -text -verify");
    EXPECT_TRUE(contains(text, "verify OK")) << text;
    EXPECT_TRUE(contains(text, "Version: 1 (0x0)"));
    EXPECT_TRUE(contains(text, std::string("Signature Algorithm: ") + row.signature));
    EXPECT_EQ(alternative_names(text), row.alternatives);
    EXPECT_EQ(openssl("req -in request.pem -noout -subject -nameopt compat"), row.subject + std::string("\n"));
    // The DER form is the same request.
    EXPECT_EQ(openssl("req -inform DER -in request.der -outform PEM"), content("request.pem"));
  }
  EXPECT_EQ(vorna_cert_make_csr(nullptr, "x.test", "", "", "", "", "", "", nullptr, nullptr), nullptr);
}

TEST_F(cert_making, subject_fields_go_in_their_fixed_order_and_empty_ones_are_left_out) {
  struct case_row {
    const char* fields[7];  // CN, e-mail, O, OU, C, L, ST
    const char* subject;
  };
  const case_row cases[] = {
      {{"x.test", "admin@x.test", "Org", "Unit", "DE", "Berlin", "BE"},
       "subject=/C=DE/L=Berlin/ST=BE/O=Org/OU=Unit/CN=x.test/emailAddress=admin@x.test"},
      {{"x.test", "", "Org", "", "", "", "BE"}, "subject=/ST=BE/O=Org/CN=x.test"},
      {{"x.test", "",
        "Gr\xc3\xbc"
        "ne",
        "", "", "", ""},
       "subject=/O=Gr\\xC3\\xBCne/CN=x.test"},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.subject);
    const char* const* f = row.fields;
    X509_REQ* request = vorna_cert_make_csr(key_.get(), f[0], f[1], f[2], f[3], f[4], f[5], f[6], nullptr, nullptr);
    ASSERT_NE(request, nullptr);
    write_request(request, VORNA_CERT_FORM_PEM, "request.pem");
    X509_REQ_free(request);
    EXPECT_EQ(openssl("req -in request.pem -noout -subject -nameopt compat"), row.subject + std::string("\n"));
  }
}

TEST_F(cert_making, self_signed_certificates_are_valid_now_and_carry_their_extensions) {
  struct case_row {
    std::initializer_list<const char*> names;
    const char* alternatives;
  };
  const case_row cases[] = {
      {{"www.a.test", "", "a.test"}, "critical|DNS:www.a.test, DNS:a.test"},
      {{}, ""},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.alternatives);
    auto names = name_list(row.names);
    auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_make_self_signed(
        key_name_.c_str(), "www.a.test", "admin@a.test", "Org", "", "DE", "", "", names.get(), "sha384"));
    ASSERT_TRUE(chain);
    ASSERT_EQ(vorna_recarray_count(chain.get()), 1u);
    EXPECT_EQ(vorna_cert_chain_matches_key(chain.get(), key_.get()), 1);
    std::string file = text_of(vorna_cert_save_chain("self", chain.get()));

    std::string text = openssl("x509 -in " + file + " -noout -text");
    EXPECT_TRUE(contains(text, "Version: 3 (0x2)"));
    EXPECT_TRUE(contains(text, "Signature Algorithm: ecdsa-with-SHA384"));
    EXPECT_EQ(alternative_names(text), row.alternatives);
    EXPECT_TRUE(contains(text, "X509v3 Subject Key Identifier"));
    EXPECT_TRUE(contains(text, "X509v3 Authority Key Identifier"));
    EXPECT_TRUE(contains(text, "DirName:/C=DE/O=Org/CN=www.a.test/emailAddress=admin@a.test"));
    EXPECT_TRUE(contains(text, "X509v3 Basic Constraints: \n                CA:FALSE")) << text;
    EXPECT_EQ(openssl("x509 -in " + file + " -noout -subject -issuer -nameopt compat"),
              "subject=/C=DE/O=Org/CN=www.a.test/emailAddress=admin@a.test\n"
              "issuer=/C=DE/O=Org/CN=www.a.test/emailAddress=admin@a.test\n");
    EXPECT_EQ(openssl("verify -CAfile " + file + " " + file), file + ": OK\n");
    EXPECT_EQ(openssl("x509 -in " + file + " -noout -pubkey"), openssl("pkey -in " + key_name_ + " -pubout"));
    // 64 random bits with the top one set.
    std::string serial = openssl("x509 -in " + file + " -noout -serial");
    ASSERT_EQ(serial.size(), std::string("serial=").size() + 16 + 1) << serial;
    EXPECT_GE(std::strtoul(serial.substr(7, 1).c_str(), nullptr, 16), 8ul);
    // Valid from a day before it was made (a client clock a little behind
    // still accepts it) until the end of 2029, and for a year at least.
    X509* made = vorna_cert_chain_at(chain.get(), 0);
    EXPECT_LE(seconds_from_now(X509_get0_notBefore(made)), -day);
    EXPECT_GE(seconds_from_now(X509_get0_notBefore(made)), -day - slack);
    int64_t end = std::max<int64_t>(end_of_2029 - time(nullptr), 365 * day);
    EXPECT_LE(seconds_from_now(X509_get0_notAfter(made)), end);
    EXPECT_GE(seconds_from_now(X509_get0_notAfter(made)), end - slack);
  }
}

TEST_F(cert_making, self_signing_needs_a_readable_key_and_a_valid_subject) {
  auto names = name_list({"a.test"});
  EXPECT_EQ(vorna_cert_make_self_signed("absent.key", "a.test", "", "", "", "", "", "", names.get(), nullptr), nullptr);
  // A country has two letters.
  EXPECT_EQ(
      vorna_cert_make_self_signed(key_name_.c_str(), "a.test", "", "", "", "Germany", "", "", names.get(), nullptr),
      nullptr);
}

// ---- Validity -------------------------------------------------------------------------

class cert_validity : public cert_making {
 protected:
  vorna::ref<vorna_recarray> chain_valid(int64_t from, int64_t to) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), long(from));
    X509_gmtime_adj(X509_getm_notAfter(certificate), long(to));
    X509_set_pubkey(certificate, key_.get());
    X509_sign(certificate, key_.get(), EVP_sha256());
    auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_chain_create());
    vorna_cert_chain_append(chain.get(), certificate);
    return chain;
  }
};

TEST_F(cert_validity, the_end_is_now_for_certificates_not_valid_now) {
  struct case_row {
    const char* what;
    int64_t from, to;
    int64_t end;  // from now
    uint32_t total;
  };
  const case_row cases[] = {
      {"valid", -day, 30 * day, 30 * day, 31 * day},
      {"expired yesterday", -10 * day, -day, 0, 9 * day},
      {"not yet valid", day, 10 * day, 0, 9 * day},
      {"inverted", 10 * day, -day, 0, 0},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.what);
    auto chain = chain_valid(row.from, row.to);
    auto end = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
    uint32_t total = 12345;
    int64_t now = time(nullptr);
    ASSERT_EQ(vorna_cert_chain_validity(chain.get(), end.get(), &total), 1);
    int64_t seconds = 0;
    ASSERT_EQ(vorna_datetime_record_to_time(&end->record, &seconds), 1);
    EXPECT_GE(seconds, now + row.end - slack);
    EXPECT_LE(seconds, now + row.end + slack);
    EXPECT_EQ(total, row.total);
    EXPECT_EQ(vorna_cert_chain_validity(chain.get(), end.get(), nullptr), 1);
  }
  uint32_t total = 7;
  auto end = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  EXPECT_EQ(vorna_cert_chain_validity(nullptr, end.get(), &total), 0);
  EXPECT_EQ(total, 0u);
}

}  // namespace
