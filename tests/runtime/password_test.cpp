/*
 * Checks the password digest of the runtime against digests worked out with Python, and its
 * refusal of missing or malformed arguments. Each table row is turned into runtime strings, passed
 * to the digest call and judged by the returned text, or by a null result together with the error
 * code.
 */
#include "runtime/password.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/error.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

// Expected digests from python3: hashlib.md5(base64.b64encode(
// (user + ":" + password).encode("latin1", "replace"))).hexdigest()
struct digest_case {
  std::string user;
  std::string password;
  const char* digest;
};

const digest_case digest_cases[] = {
    {"admin", "secret", "1fb965e7ff4fa6bc8bc3fb4d2636c0a9"},
    {"admin", "", "efbce2d4c69e46b93480a65d355d38ca"},  // base64 of "admin:"
    {"", "", "a0f5da6d856fa6712e82194901f8f965"},
    {"José", "pässwörd", "de7f3c1384ae93cef6d01a1a754a41ea"},  // Latin-1 bytes, not UTF-8
    {"user", "日本", "a6f42234085b84dc86d90113b73fba34"},      // "user:??"
    {"u", "\xf0\x9f\x98\x80x", "703aaf0ae21c59194acf54503bc11be5"},  // one "?" for a 4-byte character
    {std::string(40, 'a'), std::string(40, 'b'), "6c757d9cb384eb3478cb647bdec9e2eb"},
};

TEST(password_digest, matches_the_stored_form) {
  for (const digest_case& c : digest_cases) {
    auto user = make_string(c.user);
    auto password = make_string(c.password);
    // The returned string already carries a reference for the caller; adopt takes that one over
    // and gives it back at the end of the round.
    auto digest = vorna::ref<vorna_string>::adopt(vorna_codec_password_digest(user.get(), password.get()));
    ASSERT_TRUE(digest) << c.user;
    EXPECT_EQ(content(digest), c.digest) << c.user << ":" << c.password;
  }
}

TEST(password_digest, refuses_bad_arguments) {
  auto good = make_string("admin");
  // The byte c3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
  auto broken = make_string("b\xc3");
  struct bad_case {
    const char* name;
    vorna_string* user;
    vorna_string* password;
    uint32_t error;
  };
  const bad_case cases[] = {
      {"null user", nullptr, good.get(), EINVAL},
      {"null password", good.get(), nullptr, EINVAL},
      {"cut UTF-8 sequence", good.get(), broken.get(), ERANGE},
  };
  for (const bad_case& c : cases) {
    // Cleared in each round, so that the code read below cannot be left over from the row before.
    vorna_error_set(0);
    EXPECT_EQ(vorna_codec_password_digest(c.user, c.password), nullptr) << c.name;
    EXPECT_EQ(vorna_error_get(), c.error) << c.name;
  }
}

}  // namespace
