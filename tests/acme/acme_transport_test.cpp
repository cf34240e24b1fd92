/*
 * Tests the protocol layer below certificate orders: JSON flattening and quoting, the signing of
 * requests, nonce handling, polling, logging and error texts. The transport tests run without a
 * network, because the fetch hook of the context leads to a fake authority that hands out queued
 * answers and records what was sent. Answers are taken in the order they were queued, so a test
 * has to queue the directory and the nonce before the reply it is about. Results are then read
 * from the return value, the two error fields, the context and the recorded requests.
 */
#include "acme/acme_transport.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acme/acme_json.h"
#include "acme/acme_log.h"
#include "cert_fixture.h"
#include "fake_authority.h"
#include "runtime/codec.h"
#include "runtime/nvlist.h"

using namespace vorna_test;

namespace {

// Parses into a fresh list and copies it out as pairs in list order, so a comparison also catches
// wrong order and duplicates. The result of the parser goes to ok when the caller wants it.
std::vector<std::pair<std::string, std::string>> flatten(const std::string& json, int* ok = nullptr) {
  vorna_nvlist* list = vorna_nvlist_new(1);
  int result = vorna_acme_json_parse(json.data(), json.size(), list);
  if (ok) *ok = result;
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    vorna_string* name = vorna_nvlist_name_at(list, i);
    out.emplace_back(vorna_string_text(name), vorna_string_text(vorna_nvlist_peek_value_at(list, i)));
    // The name is a reference of our own and is released each round; the value is only peeked at
    // and stays with the list.
    vorna_object_release(name);
  }
  vorna_object_release(list);
  return out;
}

using entries = std::vector<std::pair<std::string, std::string>>;

TEST(AcmeJson, FlattensIntoPaths) {
  struct row {
    const char* json;
    entries expected;
  } rows[] = {
      {R"({"a":{"b":1},"c":[true,"x"]})", {{"a.", ""}, {"a.b", "1"}, {"c@", ""}, {"c@0", "true"}, {"c@1", "x"}}},
      {R"({"challenges":[{"type":"http-01","error":{"detail":"d"}},{"type":"dns-01"}],"n":null})",
       {{"challenges@", ""},
        {"challenges@0.", ""},
        {"challenges@0.type", "http-01"},
        {"challenges@0.error.", ""},
        {"challenges@0.error.detail", "d"},
        {"challenges@1.", ""},
        {"challenges@1.type", "dns-01"},
        {"n", "null"}}},
      {R"({"e":[],"o":{}})", {{"e@", ""}, {"o.", ""}}},
      // Strings arrive unescaped, so a detail quoting a name shows it as sent.
      {R"({"detail":"say \"hi\"\\ \u00e9 \ud83d\ude00 \/ \n"})", {{"detail", "say \"hi\"\\ \xc3\xa9 \xf0\x9f\x98\x80 / \n"}}},
  };
  for (const auto& r : rows) {
    int ok = 0;
    EXPECT_EQ(flatten(r.json, &ok), r.expected) << r.json;
    EXPECT_EQ(ok, 1) << r.json;
  }
}

TEST(AcmeJson, RefusesWhatIsNotAnObject) {
  for (const char* json : {"[1,2]", "\"text\"", "", "{\"a\":", "42"}) {
    vorna_nvlist* list = vorna_nvlist_new(1);
    // An entry placed beforehand shows that a refused text leaves the list as it was, even when
    // the input breaks off after a name.
    vorna_nvlist_add(list, "kept", "1");
    EXPECT_EQ(vorna_acme_json_parse(json, strlen(json), list), 0) << json;
    EXPECT_EQ(vorna_nvlist_count(list), 1u) << json;
    vorna_object_release(list);
  }
}

TEST(AcmeJson, QuotesTextsPlacedIntoPayloads) {
  std::string out;
  vorna_acme_json_quote(out, "a\"b\\c\nd\x01");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\u0001\"");
  // What we write reads back as the same text.
  std::string json = "{\"v\":" + out + "}";
  EXPECT_EQ(flatten(json), (entries{{"v", "a\"b\\c\nd\x01"}}));
}

TEST(AcmeJws, ThumbprintOfTheKnownKey) {
  // The RSA key of RFC 7638's example and the thumbprint it gives.
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3o"
      "knjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHz"
      "u6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8"
      "awapJzKnqDKgw";
  // AQAB decodes to the bytes 01 00 01, the exponent 65537.
  std::string n_bytes = decode_b64url(n), e_bytes = decode_b64url("AQAB");
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes.data()), int(n_bytes.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes.data()), int(e_bytes.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // The builder keeps only pointers to the numbers, so they must live until the parameters are
  // built.
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(context), 1);
  // Modulus and exponent are all there is, hence the selection of a public key only; the JWK needs
  // nothing more.
  ASSERT_EQ(EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  std::string jwk = vorna_acme_jwk(key);
  // The thumbprint hashes these exact bytes, so the members must stay in alphabetical order and
  // without spaces. Any change of layout would give another thumbprint for the same key.
  EXPECT_EQ(jwk, "{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}");
  EXPECT_EQ(vorna_acme_sha256_b64url(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_n);
  BN_free(bn_e);
}

// Gives each test a context with an RSA account key whose requests end at ca_. Tests queue answers
// there, act through post or the library calls, and read ca_.sent and errors_ afterwards.
class AcmeTransport : public cert_folder_test {
 protected:
  void SetUp() override {
    cert_folder_test::SetUp();
    vorna_acme_log_init(&log_, nullptr);
    key_name_ = save_shared_rsa_key();
    ASSERT_EQ(vorna_acme_context_init(&context_, "https://ca.test/dir", key_name_.c_str(), &log_, "fr, en;q=0.5"), 1);
    context_.fetch = fake_authority::fetch;
  }
  void TearDown() override {
    vorna_acme_context_free(&context_);
    vorna_acme_log_free(&log_);
    cert_folder_test::TearDown();
  }

  // Takes the target either as the name of a directory entry or as a full URL, with the other one
  // null. Headers and body of the answer are dropped, so a test sees the outcome only through the
  // result, the status, errors_, context_ and ca_.
  int post(const char* entry, const char* url, const char* payload, uint16_t* status = nullptr) {
    uint16_t ignored = 0;
    vorna_nvlist* headers = vorna_nvlist_new(0);
    vorna_string* body = vorna_string_new(nullptr);
    int ok = vorna_acme_post(&context_, entry, url, payload, status ? status : &ignored, headers, body, &errors_);
    vorna_object_release(headers);
    vorna_object_release(body);
    return ok;
  }

  // Reads the whole file anew at each call, while the log is still open, so the tests depend on a
  // line being in the file once the write returns. A file that cannot be opened gives an empty
  // text.
  std::string log_text() {
    std::ifstream in(root_ + "/acme.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fake_authority ca_;
  vorna_acme_log log_;
  vorna_acme_context context_;
  vorna_acme_errors errors_;
  std::string key_name_;
};

TEST_F(AcmeTransport, RefusesAKeyThatIsNotRsa) {
  EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
  std::string name = text_of(vorna_cert_save_key("ec", key));
  EVP_PKEY_free(key);
  vorna_acme_context other;
  // Three causes make the set-up fail here: a key of the wrong type, no directory URL, and a key
  // file that does not exist.
  EXPECT_EQ(vorna_acme_context_init(&other, "https://ca.test/dir", name.c_str(), &log_, nullptr), 0);
  EXPECT_EQ(vorna_acme_context_is_usable(&other), 0);
  EXPECT_EQ(vorna_acme_context_init(&other, nullptr, key_name_.c_str(), &log_, nullptr), 0);
  EXPECT_EQ(vorna_acme_context_init(&other, "https://ca.test/dir", "missing.key", &log_, nullptr), 0);
}

TEST_F(AcmeTransport, DirectoryMustBeAnObjectWithTheThreeEntries) {
  // An array is valid JSON but has no named members, so it counts as bad JSON and not as a bad
  // directory.
  ca_.json(200, "[1]");
  EXPECT_EQ(vorna_acme_load_directory(&context_, &errors_), 0);
  EXPECT_EQ(errors_.acme, VORNA_ACME_ERROR_BAD_JSON);
  // Well-formed, but two of the entries are not enough, which gives the other error code.
  ca_.json(200, R"({"newNonce":"n","newOrder":"o"})");
  EXPECT_EQ(vorna_acme_load_directory(&context_, &errors_), 0);
  EXPECT_EQ(errors_.acme, VORNA_ACME_ERROR_BAD_DIRECTORY);
  // Each failure drops the document, so the next call asks again.
  ca_.directory();
  EXPECT_EQ(vorna_acme_load_directory(&context_, &errors_), 1);
  // Answered from the document already held: two failures and one success make the three requests
  // counted below.
  EXPECT_EQ(vorna_acme_load_directory(&context_, &errors_), 1);
  ASSERT_EQ(ca_.sent.size(), 3u);
  EXPECT_EQ(ca_.sent[2].method, "GET");
  EXPECT_EQ(ca_.sent[2].url, "https://ca.test/dir");
}

TEST_F(AcmeTransport, FirstSignedRequestFetchesANonceAndLaterOnesReuseTheLast) {
  // The queue follows the expected requests: GET for the directory, HEAD for a nonce, then the two
  // POSTs.
  ca_.directory();
  ca_.nonce("n1");
  ca_.json(201, "{}", {{"Replay-Nonce", "n2"}, {"Location", "https://ca.test/acct/1"}});
  ca_.json(200, "{}", {{"Replay-Nonce", "n3"}});
  ASSERT_EQ(post("newAccount", nullptr, "{\"a\": 1}"), 1);
  // With the account URL set, the next header names it as kid and leaves out the jwk.
  context_.kid = "https://ca.test/acct/1";
  ASSERT_EQ(post(nullptr, "https://ca.test/x", nullptr), 1);
  // No second HEAD is among the four, because the answer to the first POST already brought n2.
  ASSERT_EQ(ca_.sent.size(), 4u);
  EXPECT_EQ(ca_.sent[1].method, "HEAD");
  EXPECT_EQ(ca_.sent[1].url, "https://ca.test/nonce");
  EXPECT_EQ(ca_.sent[2].url, "https://ca.test/acct");
  // Before the account URL is known the key itself signs; afterwards the kid.
  std::string first = protected_header(ca_.sent[2].body);
  // The header is compared as text, so the order of its members is part of what is checked.
  EXPECT_EQ(first, "{\"alg\":\"RS256\",\"jwk\":" + context_.jwk +
                       ",\"nonce\":\"n1\",\"url\":\"https://ca.test/acct\"}");
  std::string second = protected_header(ca_.sent[3].body);
  EXPECT_EQ(second, "{\"alg\":\"RS256\",\"kid\":\"https://ca.test/acct/1\",\"nonce\":\"n2\",\"url\":\"https://ca.test/x\"}");
  // POST-as-GET carries an empty payload.
  EXPECT_TRUE(contains(ca_.sent[3].body, "\"payload\":\"\""));
  // The nonce of the latest answer waits in the context for the next request.
  EXPECT_EQ(context_.nonce, "n3");
  for (const auto& [name, value] : ca_.sent[2].headers) {
    if (name == "Content-Type") {
      EXPECT_EQ(value, "application/jose+json");
    }
    if (name == "User-Agent") {
      EXPECT_EQ(value, "VornaACMEClient/0.1");
    }
    if (name == "Accept-Language") {
      EXPECT_EQ(value, "fr, en;q=0.5");
    }
  }
  // The loop checks only headers that are present and would pass if one were absent; the count
  // closes that gap.
  EXPECT_EQ(ca_.sent[2].headers.size(), 3u);
}

TEST_F(AcmeTransport, SignatureVerifiesWithTheAccountKey) {
  ca_.directory();
  ca_.nonce("n1");
  ca_.json(200, "{}");
  ASSERT_EQ(post(nullptr, "https://ca.test/x", "{\"csr\":\"abc\"}"), 1);
  const std::string& jws = ca_.sent.back().body;
  auto member = [&](const std::string& name) { return jws_member(jws, name); };
  // The signature covers the two members as sent, still base64url encoded and joined by a dot, not
  // their decoded contents.
  std::string input = member("protected") + "." + member("payload");
  std::string signature = decode_b64url(member("signature"));
  EXPECT_EQ(decode_b64url(member("payload")), "{\"csr\":\"abc\"}");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // For an RSA key the default padding is PKCS #1 v1.5, which is what RS256 uses.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, context_.key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
}

TEST_F(AcmeTransport, BadNonceIsRetriedOnceWithTheNonceOfTheRefusal) {
  // A refusal with status 400 leads to one more POST, which may succeed or be refused for good.
  // With 403 the same problem type leads to no second attempt, so one POST is sent and the call
  // fails.
  struct row {
    uint16_t status;
    const char* content_type;
    bool second_refusal;
    size_t posts;
    int result;
  } rows[] = {
      {400, "application/problem+json", false, 2, 1},
      // Real authorities add parameters and may write the type in capitals.
      {400, "Application/Problem+JSON; charset=utf-8", false, 2, 1},
      {400, "application/problem+json", true, 2, 0},
      {403, "application/problem+json", false, 1, 0},
  };
  for (const auto& r : rows) {
    // A new authority for each row starts with no recorded requests and no leftover answers; the
    // 403 row, for one, never takes its queued 200.
    fake_authority ca;
    // A new context forgets the directory and the nonce of the row before. Otherwise those
    // requests would be skipped and the POST would receive the directory answer.
    vorna_acme_context_free(&context_);
    ASSERT_EQ(vorna_acme_context_init(&context_, "https://ca.test/dir", key_name_.c_str(), &log_, nullptr), 1);
    context_.fetch = fake_authority::fetch;
    ca.directory();
    ca.nonce("n1");
    ca.problem(r.status, "urn:ietf:params:acme:error:badNonce", "n2", r.content_type);
    if (r.second_refusal)
      ca.problem(400, "urn:ietf:params:acme:error:badNonce", "n3");
    else
      ca.json(200, "{}", {{"Replay-Nonce", "n4"}});
    EXPECT_EQ(post(nullptr, "https://ca.test/x", "{}"), r.result) << r.content_type;
    size_t posts = 0;
    // The comparison adds 1 for a POST and 0 for the directory GET and the nonce HEAD.
    for (const auto& sent : ca.sent) posts += sent.method == "POST";
    EXPECT_EQ(posts, r.posts) << r.status << " " << r.content_type;
    if (posts == 2) {
      // The second attempt is signed anew over n2; sending the first body again would repeat the
      // refused n1.
      EXPECT_TRUE(contains(protected_header(ca.sent.back().body), "\"nonce\":\"n2\""));
    }
    if (r.result == 0) {
      EXPECT_EQ(errors_.acme, VORNA_ACME_ERROR_OTHER);
      // After a failure the problem document stays readable in the context, here with the quotes
      // in its detail already unescaped.
      EXPECT_EQ(vorna_acme_json_get(context_.problem, "type"), "urn:ietf:params:acme:error:badNonce");
      EXPECT_EQ(vorna_acme_json_get(context_.problem, "detail"), "refused \"here\"");
    }
  }
}

TEST_F(AcmeTransport, AnAnswerWithoutProblemDocumentIsNoErrorHere) {
  ca_.directory();
  ca_.nonce("n1");
  ca_.answers.push_back({404, {{"Content-Type", "text/html"}}, "<p>no</p>"});
  uint16_t status = 0;
  // The result says only that an answer arrived and was no problem document, so a caller has to
  // look at the status itself.
  EXPECT_EQ(post(nullptr, "https://ca.test/x", "{}", &status), 1);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(errors_.acme, 0u);
}

TEST_F(AcmeTransport, TransportFailureKeepsTheRuntimeError) {
  // The very first request fails, so nothing else needs to be queued. The system error goes to the
  // transport field and the protocol field stays 0, which tells the two kinds of failure apart.
  ca_.answers.push_back({0, {}, "", ECONNREFUSED});
  EXPECT_EQ(vorna_acme_load_directory(&context_, &errors_), 0);
  EXPECT_EQ(errors_.transport, uint32_t(ECONNREFUSED));
  EXPECT_EQ(errors_.acme, 0u);
}

TEST_F(AcmeTransport, PollStatusAnswersOnlyOnceTheWaitingIsOver) {
  ca_.directory();
  ca_.nonce("n1");
  ca_.json(200, R"({"status":"pending"})");
  ca_.json(200, R"({"status":"valid","certificate":"https://ca.test/cert"})");
  ca_.json(200, R"({"nothing":1})");
  std::string status;
  vorna_nvlist* json = vorna_nvlist_new(1);
  // The answer is pending, one of the two waiting states passed in, so the result is 0.
  EXPECT_EQ(vorna_acme_poll_status(&context_, "https://ca.test/o", "pending", "processing", &status, json, &errors_), 0);
  // The status valid matches neither waiting state, which ends the wait and leaves both the status
  // and the whole document for the caller.
  EXPECT_EQ(vorna_acme_poll_status(&context_, "https://ca.test/o", "pending", "processing", &status, json, &errors_), 1);
  EXPECT_EQ(status, "valid");
  EXPECT_EQ(vorna_acme_json_get(json, "certificate"), "https://ca.test/cert");
  // An answer without a status also gives 0 and sets no protocol error, so from the result alone
  // it looks like more waiting. The second waiting state may be null.
  EXPECT_EQ(vorna_acme_poll_status(&context_, "https://ca.test/o", "pending", nullptr, &status, json, &errors_), 0);
  EXPECT_EQ(errors_.acme, 0u);
  vorna_object_release(json);
}

TEST_F(AcmeTransport, LogLevelsDecideWhichLinesAreWritten) {
  ASSERT_EQ(vorna_acme_log_open(&log_, (root_ + "/acme.log").c_str()), 1);
  vorna_acme_log_set_level(&log_, 10);
  ca_.directory();
  // While the scope lives, its name stands in brackets on the lines written to this log.
  vorna_acme_log_scope scope(&log_, "Order #1");
  ASSERT_EQ(vorna_acme_load_directory(&context_, &errors_), 1);
  // A line is written when its level equals that of the log; the URL lines are absent at 10 and
  // appear at 20.
  vorna_acme_log_write(&log_, 10, "Moved from state %s(%d)", "X", 1);
  EXPECT_FALSE(contains(log_text(), "URL: ["));
  EXPECT_TRUE(contains(log_text(), "\t[Order #1]\tMoved from state X(1)\n"));
  vorna_acme_log_set_level(&log_, 20);
  // The directory is already held, so without a new context the next load would send no request
  // and log no HTTP lines.
  vorna_acme_context_free(&context_);
  ASSERT_EQ(vorna_acme_context_init(&context_, "https://ca.test/dir", key_name_.c_str(), &log_, nullptr), 1);
  ca_.directory();
  ASSERT_EQ(vorna_acme_load_directory(&context_, &errors_), 1);
  // The HTTP steps extend the name of the enclosing scope instead of replacing it.
  EXPECT_TRUE(contains(log_text(), "[Order #1-HTTPRequest]\tURL: [https://ca.test/dir]\n"));
  EXPECT_TRUE(contains(log_text(), "[Order #1-HTTPResponse]\tStatus = 200\n"));
  vorna_acme_log_set_level(&log_, 0);
  size_t before = log_text().size();
  // At level 0 even a line of level 1 is dropped, so the file must not grow.
  vorna_acme_log_write(&log_, 1, "dropped");
  EXPECT_EQ(log_text().size(), before);
}

TEST(AcmeErrors, NamesAndTexts) {
  // Code 8 has a name of its own but no text, so it shows its number like the unknown code 5.
  struct row {
    uint32_t code;
    const char* name;
    const char* text;
  } rows[] = {
      {1, "ACME_ERROR_BAD_JSON", "Bad JSON"},
      {2, "ACME_ERROR_BAD_DIRECTORY", "Bad ACME directory - Possible ACME protocol version mismatch"},
      {3, "ACME_ERROR_BAD_POST_URL", "Bad POST resource URL"},
      {4, "ACME_ERROR_NO_KID", "No reported KID"},
      {8, "ACME_ERROR_OTHER", "Protocol Error #8"},
      {5, "ACME_ERROR_UNKNOWN", "Protocol Error #5"},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(vorna_acme_error_name(r.code), r.name);
    std::string text;
    vorna_acme_error_text(text, r.code);
    EXPECT_EQ(text, r.text);
    // An empty string receives the bare text, while existing text is kept and followed by the new
    // one in brackets, as in Connection refused[Bad JSON].
    text = "Connection refused";
    vorna_acme_error_text(text, r.code);
    EXPECT_EQ(text, std::string("Connection refused[") + r.text + "]");
  }
  std::string none;
  // Code 0 stands for no error and adds nothing, not even empty brackets.
  vorna_acme_error_text(none, 0);
  EXPECT_EQ(none, "");
}

}  // namespace
