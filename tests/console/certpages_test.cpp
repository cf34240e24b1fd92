#include "console/certpages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "acme/cert_fixture.h"
#include "acme/certtool.h"
#include "console/state_fixture.h"

namespace {

class certpages_test : public vorna_test::state_page_test {
 protected:
  void SetUp() override {
    state_page_test::SetUp();
    store_ = root_ + "/kcstore";
    std::filesystem::create_directories(store_);
    ASSERT_EQ(vorna_cert_set_store_path(store_.c_str()), 1);
  }

  std::string new_key_file() {
    EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
    std::string name = vorna_test::text_of(vorna_cert_save_key("", key));
    EVP_PKEY_free(key);
    return name;
  }

  // What openssl says of a certificate file of the store.
  std::string certificate_text(const std::string& file) {
    return vorna_test::run("openssl x509 -noout -text -in '" + store_ + "/" + file + "'");
  }

  std::string store_;
};

constexpr const char* references =
    "<root><server>"
    "<host><certificate>site</certificate></host>"
    "<host><certificatetype>store</certificatetype><certificate>site</certificate></host>"
    "<host><certificatetype>acme</certificatetype><certificate>site</certificate>"
    "<acme><account>le</account></acme></host>"
    "<host><certificatetype>store</certificatetype><acme><account>le</account></acme></host>"
    "</server><console><certificate>site</certificate></console>"
    "<certificates><certs><cert><name>site</name><pkey>main</pkey></cert><cert><name>b</name><pkey>other</pkey></cert>"
    "</certs><acme><accounts><account><name>le</name><pkey>main</pkey></account></accounts></acme></certificates>"
    "</root>";

TEST_F(certpages_test, references_by_name) {
  configure(references);
  EXPECT_EQ(vorna_sslpkey_references("main", std::nullopt), 2u);
  EXPECT_EQ(vorna_sslpkey_references("Main", std::nullopt), 0u) << "names compare exactly";
  EXPECT_EQ(vorna_sslcert_references("site"), 3u) << "two hosts that serve it (one by default) and the console";
  EXPECT_EQ(vorna_acmeaccount_references("le", std::nullopt), 1u) << "only hosts of certificate type acme";
  EXPECT_EQ(vorna_sslcert_references("b"), 0u);
}

TEST_F(certpages_test, renaming_follows_every_reference) {
  configure(references);
  vorna_sslcert_rename_references("site", "web");
  for (const char* at : {"root/server/host@0/certificate", "root/server/host@1/certificate",
                         "root/server/host@2/certificate", "root/console/certificate"})
    EXPECT_EQ(conf(at), "web") << at;
  EXPECT_EQ(vorna_sslpkey_references("main", std::string("primary")), 2u);
  EXPECT_EQ(conf("root/certificates/certs/cert@0/pkey"), "primary");
  EXPECT_EQ(conf("root/certificates/acme/accounts/account@0/pkey"), "primary");
  EXPECT_EQ(conf("root/certificates/certs/cert@1/pkey"), "other");
}

TEST_F(certpages_test, keys_by_type_text) {
  struct row {
    const char* type;
    const char* description;  // null: no key
  } rows[] = {
      {"rsa768", "RSA 768 bits"}, {"ec256", "EC 256 bits"}, {"ec384", "EC 384 bits"},
      {"x", "RSA 1024 bits"},     {"dsa1024", nullptr},
  };
  for (const row& r : rows) {
    std::string detail;
    std::optional<std::string> file = vorna_sslpkey_create("0", r.type, "", &detail);
    if (!r.description) {
      EXPECT_FALSE(file) << r.type;
      continue;
    }
    ASSERT_TRUE(file) << r.type << " " << detail;
    EXPECT_EQ(vorna_test::text_of(vorna_cert_describe_key(file->c_str())), r.description) << r.type;
  }
}

TEST_F(certpages_test, imported_keys_and_refused_texts) {
  std::string source = new_key_file();
  std::string pem = vorna_test::text_of(vorna_cert_key_file_text(source.c_str()));
  std::string detail;
  std::optional<std::string> imported = vorna_sslpkey_create("1", "", pem, &detail);
  ASSERT_TRUE(imported) << detail;
  EXPECT_NE(*imported, source);
  EXPECT_EQ(vorna_test::text_of(vorna_cert_key_file_text(imported->c_str())), pem);
  EXPECT_FALSE(vorna_sslpkey_create("1", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &detail));
  EXPECT_FALSE(detail.empty()) << "the TLS library's reason is kept for the page";
}

TEST_F(certpages_test, certificates_made_self_signed_or_imported_for_their_key) {
  std::string main_key = new_key_file(), other_key = new_key_file();
  configure("<root><certificates><pkeys><pkey><name>main</name><file>" + main_key +
            "</file></pkey><pkey><name>other</name><file>" + other_key + "</file></pkey></pkeys></certificates></root>");
  vorna_sslcert_request request;
  request.key_name = "main";
  request.type = "1";
  request.host_names = "a.test b.test";
  request.organization = "Org";
  std::string detail;
  std::optional<std::string> made = vorna_sslcert_create(request, &detail);
  ASSERT_TRUE(made) << detail;
  std::string text = certificate_text(*made);
  EXPECT_NE(text.find("CN = a.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.test, DNS:b.test"), std::string::npos) << text;

  request.host_names = " ";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "no host name, no certificate";

  request.type = "0";
  request.certificates[0] = content("kcstore/" + *made);
  std::optional<std::string> imported = vorna_sslcert_create(request, &detail);
  ASSERT_TRUE(imported) << detail;
  EXPECT_NE(certificate_text(*imported).find("CN = a.test"), std::string::npos);
  request.key_name = "other";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "the main certificate belongs to another key";
  request.key_name = "none";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "no such key";
}

TEST_F(certpages_test, only_files_of_the_store_are_removed) {
  std::string kept = root_ + "/outside.key";
  std::ofstream(kept) << "x";
  std::string stored = new_key_file();
  for (const std::string& name : {std::string("../outside.key"), kept, std::string(".."), std::string("")})
    EXPECT_FALSE(vorna_sslstore_remove(name)) << name;
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(vorna_sslstore_remove(stored));
  EXPECT_FALSE(std::filesystem::exists(store_ + "/" + stored));
}

}  // namespace
