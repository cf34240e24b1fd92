/*
 * Exercises the certificate store against real files: how it loads a folder, picks a certificate
 * for a set of names and deletes expired ones. A test writes its files through the fixture, loads
 * them with one call, then looks at the entries, the list of bad files or what is left on disk.
 * One EC key signs each generated certificate, and a lookup is judged by the file name it returns.
 */
#include "acme/acme_store.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "acme/acme_log.h"
#include "cert_fixture.h"

using namespace vorna_test;

namespace {

constexpr long day = 86400;
const std::string authority = "https://ca.test/dir";

class AcmeStore : public cert_folder_test {
 protected:
  void SetUp() override {
    cert_folder_test::SetUp();
    key_ = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
    vorna_acme_log_init(&log_, nullptr);
    // The store is given the address of the log, so the log is set up before it and freed after
    // it.
    vorna_acme_store_init(&store_, nullptr, &log_);
  }
  void TearDown() override {
    vorna_acme_store_free(&store_);
    vorna_acme_log_free(&log_);
    EVP_PKEY_free(key_);
    cert_folder_test::TearDown();
  }

  static std::string pem_of(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the buffer of the BIO, so the text is copied before the BIO is freed.
    std::string text(data, size_t(length));
    BIO_free(bio);
    return text;
  }

  // A stored certificate file valid from `from` to `to` seconds from now;
  // `signer` signs it and is the key it carries unless `stored_key` differs.
  void store(const std::string& file, const std::string& names, long from, long to, EVP_PKEY* stored_key = nullptr,
             const std::string& directory = authority) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Both times are offsets from now, so -day lies one day in the past.
    X509_gmtime_adj(X509_getm_notBefore(certificate), from);
    X509_gmtime_adj(X509_getm_notAfter(certificate), to);
    X509_set_pubkey(certificate, key_);
    X509_sign(certificate, key_, EVP_sha256());
    auto key_text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    // The certificate carries key_ in every case; stored_key changes only the private key written
    // beside it, which yields a file whose two halves do not match.
    vorna_cert_key_to_pem(stored_key ? stored_key : key_, key_text.get());
    put(file, "ACMECERT1\r\n\r\n" + directory + "\n" + names + "\n" + pem_of(certificate) + "\n" +
                  std::string(vorna_string_view(key_text.get())));
    X509_free(certificate);
  }

  std::string find(const char* directory, const std::vector<std::string>& names) {
    std::string certificate, key;
    time_t expiry = 0;
    if (!vorna_acme_store_find(&store_, directory, names, &certificate, &key, &expiry, nullptr)) return "<none>";
    return certificate;
  }

  EVP_PKEY* key_ = nullptr;
  vorna_acme_log log_;
  vorna_acme_store store_;
};

TEST_F(AcmeStore, MatchesTheLatestCertificateHoldingEveryNameOfItsAuthority) {
  store("00000001.acme.crt", "a.test, www.a.test", -day, 30 * day);
  // Spaces around the commas must not end up in the names, as the comparison with entries[1]
  // shows.
  store("00000002.acme.crt", " a.test ,  www.a.test,b.test", -day, 60 * day);
  store("00000003.acme.crt", "a.test", -day, 90 * day, nullptr, "https://other.test/dir");
  ASSERT_EQ(vorna_acme_store_load(&store_), 1);
  ASSERT_EQ(store_.entries.size(), 3u);
  EXPECT_EQ(store_.entries[1].names, (std::vector<std::string>{"a.test", "www.a.test", "b.test"}));
  // Files 1 and 2 both hold the two names asked for, and 2 wins with 60 days against 30. Case and
  // order of the names do not matter. Without a directory any authority will do, so file 3 wins
  // a.test with 90 days.
  struct row {
    const char* directory;
    std::vector<std::string> names;
    const char* expected;
  } rows[] = {
      {authority.c_str(), {"WWW.A.TEST", "a.test"}, "00000002.acme.crt"},
      {authority.c_str(), {"a.test", "c.test"}, "<none>"},
      {"https://other.test/dir", {"a.test"}, "00000003.acme.crt"},
      {"https://third.test/dir", {"a.test"}, "<none>"},
      {nullptr, {"a.test"}, "00000003.acme.crt"},
  };
  for (const auto& r : rows) EXPECT_EQ(find(r.directory, r.names), r.expected) << r.names[0];
}

TEST_F(AcmeStore, FilesThatAreNotCertificatesOfTheirKeyAreListedAsBad) {
  EVP_PKEY* other = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
  // The private key in this file does not belong to the certificate, while the next two files fail
  // on their first line and on their empty list of names.
  store("00000001.acme.crt", "a.test", -day, 30 * day, other);
  EVP_PKEY_free(other);
  put("00000002.acme.crt", "ACMECERT2\nx\na.test\n");
  put("00000003.acme.crt", "ACMECERT1\n" + authority + "\n\n");
  store("00000004.acme.crt", "a.test", -day, 30 * day);
  // Without the .acme.crt ending the file is passed over: it is neither an entry nor a bad file.
  put("00000005.crt", "not a store file");
  ASSERT_EQ(vorna_acme_store_load(&store_), 1);
  EXPECT_EQ(store_.bad_files,
            (std::vector<std::string>{"00000001.acme.crt", "00000002.acme.crt", "00000003.acme.crt"}));
  ASSERT_EQ(store_.entries.size(), 1u);
}

TEST_F(AcmeStore, CleaningDeletesExpiredFilesNoHostUses) {
  store("00000001.acme.crt", "a.test", -10 * day, -day);
  store("00000002.acme.crt", "b.test", -10 * day, -day);
  store("00000003.acme.crt", "c.test", -day, 30 * day);
  ASSERT_EQ(vorna_acme_store_load(&store_), 1);
  // Files 1 and 2 expired alike a day ago. This lookup still finds the second, and having been
  // handed out is what keeps it through the cleaning.
  EXPECT_EQ(find(authority.c_str(), {"b.test"}), "00000002.acme.crt");
  vorna_acme_store_clean(&store_, 0);
  EXPECT_FALSE(exists("00000001.acme.crt"));
  EXPECT_TRUE(exists("00000002.acme.crt"));
  EXPECT_TRUE(exists("00000003.acme.crt"));
  EXPECT_EQ(store_.entries.size(), 2u);
}

}  // namespace
