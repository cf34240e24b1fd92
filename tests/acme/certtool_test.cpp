#include "acme/certtool.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <ctime>
#include <string>

#include "cert_fixture.h"
#include "runtime/error.h"
#include "runtime/file.h"

namespace {

using vorna_test::cert_folder_test;
using vorna_test::contains;
using vorna_test::text_of;

std::string hex_name(uint32_t counter, const char* suffix) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08" PRIx32, counter);
  return digits + std::string(suffix);
}

class cert_files : public cert_folder_test {};

TEST_F(cert_files, new_names_skip_every_existing_one_and_make_private_files) {
  // Names for the next few seconds are taken already; the one made now is
  // the first free number after them.
  auto now = uint32_t(time(nullptr));
  for (uint32_t i = 0; i < 6; ++i) put(hex_name(now + i, ".key"), "taken");
  auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto file = vorna::ref<vorna_file>::adopt(vorna_cert_new_file(".key", name.get()));
  ASSERT_TRUE(file);
  EXPECT_EQ(vorna_string_view(name.get()), hex_name(now + 6, ".key"));
  auto second_name = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto second = vorna::ref<vorna_file>::adopt(vorna_cert_new_file(".key", second_name.get()));
  ASSERT_TRUE(second);
  EXPECT_EQ(vorna_string_view(second_name.get()), hex_name(now + 7, ".key"));
  struct stat status;
  ASSERT_EQ(stat(path(vorna_string_text(name.get())).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(cert_files, a_folder_that_cannot_exist_fails_at_once_with_the_system_error) {
  put("plain-file", "x");
  struct case_row {
    const char* folder;
    uint32_t error;
  };
  const case_row cases[] = {
      {"plain-file/kcstore/", ENOTDIR},
      {"missing/kcstore/", ENOENT},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.folder);
    ASSERT_EQ(vorna_cert_set_store_path(path(row.folder).c_str()), 1);
    auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    EXPECT_EQ(vorna_cert_new_file(".crt", name.get()), nullptr);
    EXPECT_EQ(vorna_error_get(), row.error);
  }
}

TEST_F(cert_files, a_file_that_cannot_be_written_whole_gives_no_name_and_leaves_nothing) {
  EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
  ASSERT_NE(key, nullptr);
  vorna_string* name;
  {
    vorna_test::file_size_limit limit(64);
    name = vorna_cert_save_key("", key);
  }
  EVP_PKEY_free(key);
  EXPECT_EQ(name, nullptr) << text_of(name);
  EXPECT_NE(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_test::run("ls -A '" + root_ + "'"), "");
}

TEST_F(cert_files, a_replaced_file_is_private_and_whole_or_untouched) {
  put("copy.pem", "old");
  chmod(path("copy.pem").c_str(), 0644);
  EXPECT_EQ(vorna_cert_replace_file(path("copy.pem").c_str(), "new text", 8), 1);
  EXPECT_EQ(content("copy.pem"), "new text");
  struct stat status {};
  ASSERT_EQ(stat(path("copy.pem").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string long_text(4096, 'x');
  {
    vorna_test::file_size_limit limit(64);
    EXPECT_EQ(vorna_cert_replace_file(path("copy.pem").c_str(), long_text.data(), long_text.size()), 0);
  }
  EXPECT_EQ(content("copy.pem"), "new text");
  EXPECT_FALSE(exists("copy.pem.new"));
}

TEST_F(cert_files, the_folder_gets_its_separator) {
  ASSERT_EQ(vorna_cert_set_store_path((root_ + "/sub").c_str()), 1);
  auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto file = vorna::ref<vorna_file>::adopt(vorna_cert_new_file(".crt", name.get()));
  ASSERT_TRUE(file);
  EXPECT_TRUE(exists("sub/" + std::string(vorna_string_view(name.get()))));
  EXPECT_EQ(vorna_cert_set_store_path(""), 0);
  EXPECT_EQ(vorna_cert_read_file("no-such-file"), nullptr);
}

// A FIFO would hold the reader until some writer came, a device or a huge
// file be read without end: only regular files within the bound are read.
TEST_F(cert_files, only_regular_files_within_the_bound_are_read) {
  put("huge.crt", std::string(VORNA_CERT_FILE_MOST_BYTES + 1, 'A'));
  put("largest.crt", std::string(VORNA_CERT_FILE_MOST_BYTES, 'A'));
  ASSERT_EQ(symlink("/dev/zero", path("zero.crt").c_str()), 0);
  ASSERT_EQ(mkfifo(path("pipe.crt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("folder.crt").c_str(), 0700), 0);
  struct case_row {
    const char* name;
    uint32_t error;  // 0: read
  };
  const case_row cases[] = {
      {"largest.crt", 0}, {"huge.crt", EFBIG}, {"zero.crt", EINVAL},
      {"pipe.crt", EINVAL}, {"folder.crt", EINVAL}, {"missing.crt", ENOENT},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.name);
    BIO* bio = vorna_cert_read_file(row.name);
    EXPECT_EQ(bio != nullptr, row.error == 0);
    if (bio) {
      EXPECT_EQ(uint64_t(BIO_pending(bio)), VORNA_CERT_FILE_MOST_BYTES);
      BIO_free(bio);
    } else {
      EXPECT_EQ(vorna_error_get(), row.error);
    }
  }
}

// ---- Keys ---------------------------------------------------------------------

class cert_keys : public cert_folder_test {};

TEST_F(cert_keys, generated_keys_are_saved_as_pkcs8_that_openssl_accepts) {
  struct case_row {
    uint32_t type;
    uint32_t bits;
    const char* description;  // null: no key
    const char* detail;       // in `openssl pkey -text`
  };
  const case_row cases[] = {
      {VORNA_CERT_KEY_RSA, 2048, "RSA 2048 bits", "publicExponent: 65537 (0x10001)"},
      {VORNA_CERT_KEY_EC, 256, "EC 256 bits", "ASN1 OID: prime256v1"},
      {VORNA_CERT_KEY_EC, 384, "EC 384 bits", "ASN1 OID: secp384r1"},
      {VORNA_CERT_KEY_EC, 521, "EC 256 bits", "NIST CURVE: P-256"},
      {VORNA_CERT_KEY_EC, 0, "EC 256 bits", "NIST CURVE: P-256"},
      {VORNA_CERT_KEY_DSA, 2048, nullptr, nullptr},
      {7, 2048, nullptr, nullptr},
      {VORNA_CERT_KEY_RSA, 100, nullptr, nullptr},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(testing::Message() << row.type << "/" << row.bits);
    EVP_PKEY* key = vorna_cert_generate_key(row.type, row.bits);
    if (!row.description) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    std::string name = text_of(vorna_cert_save_key("display name", key));
    EVP_PKEY_free(key);
    std::string pem = content(name);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;
    EXPECT_TRUE(contains(openssl("pkey -in " + name + " -check -noout"), "Key is valid"));
    EXPECT_TRUE(contains(openssl("pkey -in " + name + " -text -noout"), row.detail));
    EXPECT_EQ(text_of(vorna_cert_describe_key(name.c_str())), row.description);
    // The key's text is the file's text: PKCS#8 both ways.
    EXPECT_EQ(text_of(vorna_cert_key_file_text(name.c_str())), pem);
  }
}

TEST_F(cert_keys, every_unencrypted_pem_form_reads_and_encrypted_ones_do_not) {
  struct case_row {
    const char* command;  // writes key.pem
    const char* description;
  };
  const case_row cases[] = {
      {"genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem", "RSA 1024 bits"},
      {"genrsa -traditional -out key.pem 1024", "RSA 1024 bits"},
      // The parameters block ahead of the key is skipped.
      {"ecparam -name secp384r1 -genkey -out key.pem", "EC 384 bits"},
      {"ecparam -name prime256v1 -genkey -noout -out key.pem", "EC 256 bits"},
      {"genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret -out key.pem", "Bad key"},
      {"genpkey -algorithm ED25519 -out key.pem", "Unknown 256 bits"},
  };
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.command);
    std::remove(path("key.pem").c_str());
    openssl(row.command);
    ASSERT_TRUE(exists("key.pem"));
    EXPECT_EQ(text_of(vorna_cert_describe_key("key.pem")), row.description);
    EVP_PKEY* parsed = vorna_cert_parse_key_text(content("key.pem").c_str());
    EXPECT_EQ(parsed != nullptr, std::string(row.description) != "Bad key");
    if (!parsed) continue;
    // Always written back as unencrypted PKCS#8, as openssl converts it.
    auto pem = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
    EXPECT_EQ(vorna_cert_key_to_pem(parsed, pem.get()), 1);
    EXPECT_EQ(vorna_string_view(pem.get()), openssl("pkcs8 -topk8 -nocrypt -in key.pem"));
    EVP_PKEY_free(parsed);
  }
  EXPECT_EQ(text_of(vorna_cert_describe_key("absent.key")), "Bad key");
  EXPECT_EQ(vorna_cert_key_file_text("absent.key"), nullptr);
  EXPECT_EQ(vorna_cert_parse_key_text("not a key"), nullptr);
  EXPECT_EQ(vorna_cert_key_to_pem(nullptr, nullptr), 0);
  EXPECT_EQ(vorna_cert_save_key("none", nullptr), nullptr);
}

// ---- Chains ---------------------------------------------------------------------

class cert_chains : public cert_folder_test {
 protected:
  void SetUp() override {
    cert_folder_test::SetUp();
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj '/CN=Test Root' -days 30");
    openssl(
        "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj '/O=Shop/CN=www.shop.test'");
    openssl("x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 20 -out leaf.crt");
    // Leaf first, a key block in between, then the issuer.
    put("chain.crt", content("leaf.crt") + content("leaf.key") + content("ca.crt"));
    put("empty.crt", "no certificate in here\n" + content("leaf.key"));
  }
};

TEST_F(cert_chains, a_file_gives_its_certificates_in_order_skipping_other_blocks) {
  auto chain = load_chain("chain.crt");
  ASSERT_TRUE(chain);
  ASSERT_EQ(vorna_recarray_count(chain.get()), 2u);
  auto chain_name = vorna::ref<vorna_string>::adopt(vorna_string_new("chain.crt"));
  EXPECT_EQ(text_of(vorna_cert_describe(chain_name.get(), VORNA_CERT_DESCRIBE_COMMON_NAME)), "www.shop.test");
  std::string not_after = openssl("x509 -in leaf.crt -noout -enddate");
  EXPECT_EQ("notAfter=" + text_of(vorna_cert_describe(chain_name.get(), VORNA_CERT_DESCRIBE_NOT_AFTER)) + "\n",
            not_after);
  EXPECT_EQ(text_of(vorna_cert_describe(chain_name.get(), 2)), "");
  EXPECT_EQ(text_of(vorna_cert_chain_text(chain_name.get())),
            openssl("x509 -in leaf.crt -noout -text -nameopt compat") +
                openssl("x509 -in ca.crt -noout -text -nameopt compat"));
  // Saved again: exactly the two certificates.
  std::string saved = text_of(vorna_cert_save_chain("display name", chain.get()));
  EXPECT_EQ(saved.size(), 12u);
  EXPECT_EQ(saved.substr(8), ".crt");
  EXPECT_EQ(content(saved), content("leaf.crt") + content("ca.crt"));
  // The same from text.
  auto parsed = vorna::ref<vorna_recarray>::adopt(vorna_cert_parse_chain_text(content("chain.crt").c_str()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(vorna_recarray_count(parsed.get()), 2u);
  EXPECT_EQ(X509_cmp(vorna_cert_chain_at(parsed.get(), 1), vorna_cert_chain_at(chain.get(), 1)), 0);
}

TEST_F(cert_chains, no_certificate_gives_no_chain_and_empty_texts) {
  const char* names[] = {"empty.crt", "absent.crt"};
  for (const char* file : names) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(load_chain(file));
    auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(file));
    EXPECT_EQ(text_of(vorna_cert_chain_text(name.get())), "");
    EXPECT_EQ(text_of(vorna_cert_describe(name.get(), VORNA_CERT_DESCRIBE_NOT_AFTER)), "");
    EXPECT_EQ(text_of(vorna_cert_describe(name.get(), VORNA_CERT_DESCRIBE_COMMON_NAME)), "");
  }
  EXPECT_EQ(vorna_cert_parse_chain_text(""), nullptr);
  EXPECT_EQ(vorna_cert_save_chain("none", nullptr), nullptr);
}

TEST_F(cert_chains, a_chain_matches_only_the_key_of_its_first_certificate) {
  auto chain = load_chain("chain.crt");
  ASSERT_TRUE(chain);
  struct case_row {
    const char* key;
    int matches;
  };
  const case_row cases[] = {{"leaf.key", 1}, {"ca.key", 0}};
  for (const case_row& row : cases) {
    SCOPED_TRACE(row.key);
    EVP_PKEY* key = vorna_cert_load_pkey(row.key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(vorna_cert_chain_matches_key(chain.get(), key), row.matches);
    EXPECT_EQ(vorna_cert_chain_matches_key(nullptr, key), 0);
    EVP_PKEY_free(key);
  }
  // The key behind the certificates of the same file, as certificate files
  // with their key appended hold them.
  EVP_PKEY* appended = vorna_cert_load_pkey("chain.crt");
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(vorna_cert_chain_matches_key(chain.get(), appended), 1);
  EVP_PKEY_free(appended);
}

// ---- The error queue ---------------------------------------------------------------

TEST(cert_errors, only_the_most_recent_error_is_described_and_the_queue_emptied) {
  vorna_cert_clear_errors();
  auto out = vorna::ref<vorna_string>::adopt(vorna_string_new("Bad certificate: "));
  vorna_cert_append_errors(out.get());
  EXPECT_EQ(vorna_string_view(out.get()), "Bad certificate: ");

  struct raised {
    int library, reason;
    const char* function;
  };
  const raised errors[] = {
      {ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ, "earlier_function"},
      {ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH, "X509_check_private_key"},
  };
  for (const raised& error : errors) {
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, error.function);
    ERR_set_error(error.library, error.reason, nullptr);
  }
  unsigned long last = ERR_peek_last_error();
  vorna_cert_append_errors(out.get());
  EXPECT_EQ(ERR_peek_error(), 0ul);
  char code[32];
  std::snprintf(code, sizeof code, "%lx", last);
  // The reason as openssl names it, then this function, then the code.
  std::string described = vorna_test::run("openssl errstr " + std::string(code));
  std::string reason = described.substr(described.rfind(':') + 1);
  reason.pop_back();
  EXPECT_EQ(reason, "key values mismatch");
  EXPECT_EQ(vorna_string_view(out.get()), "Bad certificate: " + reason + " - X509_check_private_key - " + code);
}

}  // namespace
