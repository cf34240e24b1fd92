/*
 * Runs tables of inputs through the functions that decode a Basic token, rewrite it in Latin-1,
 * split the Authorization header and store a challenge or a user. Each row gets new strings or a
 * new transaction, so it sees nothing an earlier row left behind. Output strings are mostly
 * preloaded with marker text, which tells appended, replaced and untouched results apart. The
 * error code is shared between calls, so it is set to 0 before a call whose error is checked.
 */
#include "http/credentials.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/list_util.h"
#include "http/trans.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;
using string_ref = vorna::ref<vorna_string>;
using vorna_test::text;

trans_ref make_trans() { return trans_ref::adopt(vorna_trans_create(nullptr, 0, nullptr, 0)); }
string_ref make_string(const std::string& bytes) {
  string_ref string = string_ref::adopt(vorna_string_new(nullptr));
  vorna_string_append_bytes(string.get(), bytes.data(), bytes.size());
  return string;
}

// Expected tokens come from base64(1).
struct decode_case {
  const char* name;
  const char* token;
  // Doubles as the expected return value, 1 or 0. The two strings below are compared only when it
  // is true.
  bool decoded;
  std::string user;
  std::string password;
};

TEST(credentials, basic_token_decoding) {
  const std::vector<decode_case> cases = {
      {"plain pair", "dXNlcjpwYXNz", true, "user", "pass"},
      {"padded, blank in the password", "QWgmTVQrizupeAZnTFYvy4DjXS==", true, "Aladdin", "open sesame"},
      {"the password keeps later colons", "YTpiOmM=", true, "a", "b:c"},
      {"empty user name", "OnB3", true, "", "pw"},
      {"no colon is no credentials", "dXNlcg==", false, "", ""},
      {"a NUL byte is no credentials", "YQA6Yg==", false, "", ""},
      {"a byte outside the alphabet", "dXNl*jpwYXNz", false, "", ""},
      {"a blank inside the token", "dXNl cjpwYXNz", false, "", ""},
      {"missing padding", "YTpiOmM", false, "", ""},
      {"padding before the end", "dX=lcjpwYXNz", false, "", ""},
      {"three padding characters", "Y===", false, "", ""},
      {"only padding", "====", false, "", ""},
      {"empty token", "", false, "", ""},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    string_ref token = make_string(c.token);
    // A success must append: user "a" has to read "<a" afterwards. A refusal must leave the bare
    // "<", which catches a decoder that writes the user before it finds the token bad.
    string_ref user = make_string("<"), password = make_string("<");
    // Without this reset, an EINVAL left by an earlier refused row could pass for the error of
    // this call.
    vorna_error_set(0);
    EXPECT_EQ(vorna_http_basic_decode(token.get(), user.get(), password.get()), c.decoded ? 1 : 0);
    if (c.decoded) {
      EXPECT_EQ(text(user.get()), "<" + c.user);
      EXPECT_EQ(text(password.get()), "<" + c.password);
    } else {
      EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
      EXPECT_EQ(text(user.get()), "<");
      EXPECT_EQ(text(password.get()), "<");
    }
  }
}

// Two kinds of refusal are covered: a token that cannot be decoded, and one that decodes to bytes
// that are not UTF-8. For these only the return value is checked, not the output string.
TEST(credentials, latin1_form_of_a_token) {
  struct latin1_case {
    const char* name;
    const char* token;
    const char* expected;  // null: refused
  };
  const std::vector<latin1_case> cases = {
      {"ASCII stays the same token", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"UTF-8 umlauts become single bytes", "asO8cmdlbjpww6Rzc3dvcmQ=", "avxyZ2VuOnDkc3N3b3Jk"},
      {"a character above 255 becomes a question mark", "eDrigqw=", "eDo/"},
      {"a token that is no base64", "a$b=", nullptr},
      {"bytes that are no UTF-8", "//46YQ==", nullptr},
  };
  for (const latin1_case& c : cases) {
    SCOPED_TRACE(c.name);
    string_ref out = make_string("");
    // The temporary from make_string lives until the end of the full expression, so the raw
    // pointer stays valid during the call.
    EXPECT_EQ(vorna_http_basic_latin1_token(make_string(c.token).get(), out.get()), c.expected ? 1 : 0);
    if (c.expected) {
      EXPECT_EQ(text(out.get()), c.expected);
    }
  }
}

// Only the first run of blanks or tabs after the scheme separates, so "a=1, b=2" keeps its inner
// blank. A missing header still returns 1 and shows only in the untouched strings.
TEST(credentials, authorization_header_split) {
  struct split_case {
    const char* name;
    const char* header;  // null: no header
    std::string scheme;
    std::string credentials;
  };
  const std::vector<split_case> cases = {
      {"scheme and token", "Basic dXNlcjpwYXNz", "Basic", "dXNlcjpwYXNz"},
      {"several blanks between them", "Basic   \t dXNlcjpwYXNz", "Basic", "dXNlcjpwYXNz"},
      {"leading blanks, inner blanks kept", "  Digest a=1, b=2", "Digest", "a=1, b=2"},
      {"scheme alone", "Bearer", "Bearer", ""},
      {"blanks only", "   ", "", ""},
      {"no header leaves the strings alone", nullptr, "keep", "keep"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = make_trans();
    if (c.header) {
      ASSERT_TRUE(vorna_nvlist_add(trans->request_headers, "Authorization", c.header));
    }
    // With "keep" preloaded, a header of blanks must empty both strings, while no header must
    // leave both as they are.
    string_ref scheme = make_string("keep"), credentials = make_string("keep");
    EXPECT_EQ(vorna_trans_authorization(trans.get(), scheme.get(), credentials.get()), 1);
    EXPECT_EQ(text(scheme.get()), c.scheme);
    EXPECT_EQ(text(credentials.get()), c.credentials);
  }
  // A null output string is a caller's error and returns 0 with EINVAL, unlike a missing header.
  vorna_error_set(0);
  EXPECT_EQ(vorna_trans_authorization(make_trans().get(), nullptr, make_string("").get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

// The same UTF-8 text serves as realm and as user name. The two bytes C3 AB must come out as the
// single byte EB, and the three bytes E2 82 AC as one question mark.
TEST(credentials, challenge_and_user_are_latin1) {
  struct latin1_case {
    const char* name;
    const char* utf8;
    std::string latin1;
  };
  const std::vector<latin1_case> cases = {
      {"ASCII", "Staff", "Staff"},
      {"e with diaeresis is one byte", "Zo\xC3\xAB", "Zo\xEB"},
      {"a character above 255 shows a question mark", "x\xE2\x82\xACy", "x?y"},
  };
  for (const latin1_case& c : cases) {
    SCOPED_TRACE(c.name);
    trans_ref trans = make_trans();
    ASSERT_EQ(vorna_trans_basic_challenge(trans.get(), c.utf8), 1);
    EXPECT_EQ(vorna_trans_status(trans.get()), 401);
    EXPECT_EQ(text(vorna_nvlist_peek(trans->kept_headers, "WWW-Authenticate")), "Basic Realm=\"" + c.latin1 + "\"");
    // Uses the transaction that already holds the challenge; the scheme name must be stored in the
    // case it was given.
    ASSERT_EQ(vorna_trans_set_auth(trans.get(), "basic", c.utf8), 1);
    EXPECT_EQ(text(trans->auth_type), "basic");
    EXPECT_EQ(text(trans->user), c.latin1);
  }
}

}  // namespace
