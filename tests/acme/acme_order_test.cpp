#include "acme/acme_order.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "acme/acme_account.h"
#include "acme/acme_bot.h"
#include "cert_fixture.h"
#include "fake_authority.h"
#include "runtime/nvlist.h"

using namespace vorna_test;

namespace {

const std::string base = "https://ca.test";

// An authority that answers by URL: one order for a.test whose
// authorization offers DNS-01, TLS-ALPN-01 and HTTP-01 challenges. A
// challenge it is asked to validate fails, while the others stay pending
// (authorities that mark the whole authorization invalid are gentler).
// It refuses a newAccount signed with an account URL, as RFC 8555 says.
struct scripted_authority {
  int new_orders = 0;
  uint32_t cut_updates = 0;       // account updates that get no answer
  uint32_t refused_orders = 0;    // new orders refused with a problem
  std::set<std::string> failed;  // tokens of validated challenges
  std::function<void(const sent_request&)> on_request;
  uint32_t nonce = 0;

  canned_answer json(uint16_t status, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", status >= 400 ? "application/problem+json" : "application/json");
    headers.emplace_back("Replay-Nonce", "s" + std::to_string(++nonce));
    return {status, std::move(headers), body};
  }
  std::string challenge(const std::string& type, const std::string& token) const {
    bool bad = failed.count(token) > 0;
    return "{\"type\":\"" + type + "\",\"status\":\"" + (bad ? "invalid" : "pending") + "\",\"token\":\"" + token +
           "\",\"url\":\"" + base + "/chall/" + token + "\"" +
           (bad ? ",\"error\":{\"type\":\"urn:x:connection\",\"detail\":\"no answer for " + token + "\"}" : "") +
           "}";
  }
  canned_answer operator()(const sent_request& request) {
    if (on_request) on_request(request);
    std::string path = request.url.substr(base.size());
    if (path == "/dir")
      return json(200, "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base + "/acct\",\"newOrder\":\"" +
                           base + "/order\"}");
    if (path == "/nonce") return json(200, "");
    if (path == "/acct") {
      if (contains(protected_header(request.body), "\"kid\""))
        return json(400, "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"kid\"}");
      return json(201, "{\"status\":\"valid\"}", {{"Location", base + "/acct/1"}});
    }
    if (path == "/acct/1") {
      if (cut_updates && cut_updates--) return {0, {}, "", 0x2000000a};
      return json(200, "{\"status\":\"valid\"}");
    }
    if (path == "/order") {
      if (refused_orders && refused_orders--)
        return json(429, "{\"type\":\"urn:ietf:params:acme:error:rateLimited\",\"detail\":\"later\"}");
      ++new_orders;
      return json(201,
                  "{\"status\":\"pending\",\"authorizations\":[\"" + base + "/authz/a\"],\"finalize\":\"" + base +
                      "/finalize\"}",
                  {{"Location", base + "/order/1"}});
    }
    if (path == "/authz/a")
      return json(200, std::string("{\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"},\"status\":\"") +
                           (failed.empty() ? "pending" : "invalid") + "\",\"challenges\":[" +
                           challenge("dns-01", "d") + "," + challenge("tls-alpn-01", "t") + "," +
                           challenge("http-01", "h") + "]}");
    if (path.rfind("/chall/", 0) == 0) {
      failed.insert(path.substr(7));
      return json(200, "{\"status\":\"processing\"}");
    }
    return json(404, "{\"type\":\"urn:x:notfound\"}");
  }
};


class AcmeOrder : public cert_folder_test {
 protected:
  void SetUp() override {
    cert_folder_test::SetUp();
    ASSERT_EQ(vorna_acme_bot_init(&bot_, nullptr), 1);
    bot_.fetch = fake_authority::fetch;
    auto account = std::make_unique<vorna_acme_account>();
    key_name_ = save_shared_rsa_key();
    ASSERT_EQ(vorna_acme_account_init(account.get(), nullptr, "main", (base + "/dir").c_str(), "ad\"min@a.test",
                                      key_name_.c_str()),
              1);
    ASSERT_EQ(vorna_acme_bot_add_account(&bot_, std::move(account)), 1);
    auto order = std::make_unique<vorna_acme_order>();
    ASSERT_EQ(vorna_acme_order_init(order.get(), nullptr), 1);
    ASSERT_EQ(vorna_acme_order_bind_account(order.get(), &bot_, "main"), 1);
    vorna_acme_order_add_name(order.get(), "a.test");
    vorna_acme_order_add_name(order.get(), "b.test");
    order->http01.mode = VORNA_ACME_MODE_AUTO;
    order->dns01.mode = VORNA_ACME_MODE_MANUAL;
    ASSERT_EQ(vorna_acme_bot_add_order(&bot_, std::move(order), "", ""), 1);
    order_ = bot_.orders.front().get();
  }
  void TearDown() override {
    vorna_acme_bot_free(&bot_);
    cert_folder_test::TearDown();
  }

  // Steps until the order leaves its state (bounded), ignoring waits.
  uint32_t step_once() {
    order_->next_step = 0;
    vorna_acme_order_step(order_, time(nullptr), nullptr);
    return order_->state;
  }

  void registered_account() {
    ca_.directory();
    ca_.nonce("n0");
    ca_.json(201, "{\"status\":\"valid\"}", {{"Location", base + "/acct/1"}, {"Replay-Nonce", "n1"}});
    ca_.json(200, "{\"status\":\"valid\"}", {{"Replay-Nonce", "n2"}});
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_ACCOUNT);  // QUEUED: due now
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_ACCOUNT);  // the account queued -> registering
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_ACCOUNT);  // registered
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_NEWORDER);
  }

  std::string authorization(const std::string& name, const std::string& http_status = "pending") {
    return "{\"identifier\":{\"type\":\"dns\",\"value\":\"" + name +
           "\"},\"status\":\"pending\",\"challenges\":["
           "{\"type\":\"dns-01\",\"status\":\"pending\",\"token\":\"d-" +
           name + "\",\"url\":\"" + base + "/chall/d-" + name +
           "\"},"
           "{\"type\":\"http-01\",\"status\":\"" +
           http_status + "\",\"token\":\"h-" + name + "\",\"url\":\"" + base + "/chall/h-" + name + "\"}]}";
  }

  // A certificate for the order's key, as an authority would sign it.
  std::string certificate_for_order_key() {
    auto name = vorna::ref<vorna_string>::adopt(vorna_cert_save_key("order", order_->key));
    auto names = name_list({"a.test", "b.test"});
    auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_make_self_signed(
        vorna_string_text(name.get()), "a.test", "", "", "", "", "", "", names.get(), "sha256"));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, vorna_cert_chain_at(chain.get(), 0));
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(length));
    BIO_free(bio);
    return pem;
  }

  // From NEWORDER through both authorizations to the certificate request.
  void up_to_finalize() {
    ca_.json(201,
             "{\"status\":\"pending\",\"authorizations\":[\"" + base + "/authz/a\",\"" + base +
                 "/authz/b\"],\"finalize\":\"" + base + "/finalize/1\"}",
             {{"Location", base + "/order/1"}});
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_AUTHZ);
    std::string new_order = jws_payload(ca_.sent.back().body);
    EXPECT_EQ(new_order,
              "{\"identifiers\": [{\"type\": \"dns\", \"value\": \"a.test\"},{\"type\": \"dns\", \"value\": "
              "\"b.test\"}]}");
    for (const char* name : {"a.test", "b.test"}) {
      ca_.json(200, authorization(name));
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHALLENGES_REQUEST);
      EXPECT_EQ(order_->identifier, name);
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHALLENGES_READY);
      EXPECT_EQ(order_->http01.index, 1);
      EXPECT_EQ(order_->http01.value, std::string("h-") + name + "." + order_->context.thumbprint);
      EXPECT_EQ(order_->dns01.value, vorna_acme_sha256_b64url(std::string("d-") + name + "." +
                                                              order_->context.thumbprint));
      // The responder answers only the order's current name and token.
      EXPECT_EQ(vorna_acme_bot_http01_answer(&bot_, "other.test",
                                             (std::string("/.well-known/acme-challenge/h-") + name).c_str()),
                "");
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHALLENGE_TEST);
      ca_.json(200, "{\"status\":\"pending\"}");
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHALLENGE_WAITING);
      EXPECT_EQ(vorna_acme_bot_http01_answer(&bot_, name,
                                             (std::string("/.well-known/acme-challenge/h-") + name).c_str()),
                order_->http01.value);
      ca_.json(200, "{\"status\":\"valid\"}");
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHALLENGE_VALID);
      EXPECT_EQ(step_once(), VORNA_ACME_ORDER_AUTHZ);
    }
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CHECK_PKEY);
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CSR_SUBMIT);
    ASSERT_NE(order_->key, nullptr);
  }

  // Steps the order on a clock that moves 10 seconds a step, whatever
  // pauses it asks for, as the bot would over many passes.
  void run_steps(time_t& now, int steps) {
    for (int i = 0; i < steps; ++i) {
      now = std::max(now + 10, order_->next_step);
      vorna_acme_order_step(order_, now, nullptr);
    }
  }

  scripted_authority authority_;
  fake_authority ca_;
  vorna_acme_bot bot_;
  vorna_acme_order* order_ = nullptr;
  std::string key_name_;
};

TEST_F(AcmeOrder, ObtainsAndStoresACertificateForEveryName) {
  registered_account();
  EXPECT_EQ(jws_payload(ca_.sent[2].body),
            "{\"termsOfServiceAgreed\": true, \"contact\": [\"mailto:ad\\\"min@a.test\"]}");
  EXPECT_EQ(bot_.accounts[0]->kid, base + "/acct/1");
  EXPECT_EQ(bot_.accounts[0]->terms_url, base + "/tos");
  up_to_finalize();
  ca_.json(200, "{\"status\":\"processing\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_WAITING);
  // The request names both hosts in its subjectAltName.
  std::string csr_json = jws_payload(ca_.sent.back().body);
  ASSERT_EQ(csr_json.rfind("{\"csr\":\"", 0), 0u) << csr_json;
  std::string der = decode_b64url(csr_json.substr(8, csr_json.size() - 10));
  put("request.der", der);
  std::string text = openssl("req -inform DER -in request.der -noout -text");
  EXPECT_TRUE(contains(text, "DNS:a.test, DNS:b.test")) << text;
  EXPECT_TRUE(contains(text, "CN = a.test")) << text;
  ca_.json(200, "{\"status\":\"processing\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_WAITING);
  EXPECT_EQ(order_->next_step, time(nullptr) + 3);
  ca_.json(200, "{\"status\":\"valid\",\"certificate\":\"" + base + "/cert/1\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_GET);
  std::string pem = certificate_for_order_key();
  ca_.answers.push_back({200, {{"Content-Type", "application/pem-certificate-chain"}}, pem});
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_READY);
  EXPECT_EQ(ca_.sent.back().url, base + "/cert/1");
  ASSERT_FALSE(order_->file_name.empty());
  std::string stored = content(order_->file_name);
  EXPECT_EQ(stored.rfind("ACMECERT1\n" + base + "/dir\na.test,b.test\n" + pem + "\n-----BEGIN PRIVATE KEY-----", 0),
            0u);
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_RESTART_REQUIRED);
}

TEST_F(AcmeOrder, ACertificateThatIsNotForTheOrderKeyIsNotStoredAndAsksNoRestart) {
  registered_account();
  up_to_finalize();
  ca_.json(200, "{\"status\":\"valid\",\"certificate\":\"" + base + "/cert/1\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_WAITING);
  ca_.json(200, "{\"status\":\"valid\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_GET);
  EVP_PKEY* other = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
  EVP_PKEY* mine = order_->key;
  order_->key = other;
  std::string foreign = certificate_for_order_key();
  order_->key = mine;
  EVP_PKEY_free(other);
  for (const std::string& body : {std::string("<html>not a certificate</html>"), foreign}) {
    order_->state = VORNA_ACME_ORDER_CERT_GET;
    ca_.answers.push_back({200, {}, body});
    EXPECT_EQ(step_once(), VORNA_ACME_ORDER_PROTOCOL_ERROR);
    EXPECT_TRUE(order_->file_name.empty());
  }
  EXPECT_EQ(run("cd '" + root_ + "' && ls | grep -c acme.crt"), "0\n");
}

TEST_F(AcmeOrder, AFailedChallengeTriesTheOthersAndNeverOrdersAgain) {
  vorna_acme_bot_set_log(&bot_, path("acme.log").c_str(), VORNA_ACME_LOG_ERRORS);
  ca_.route = std::ref(authority_);
  order_->retry_delay = 60;
  struct row {
    uint32_t dns_mode;
    uint32_t after_http;  // where the failed HTTP-01 challenge leads
  } rows[] = {{VORNA_ACME_MODE_MANUAL, VORNA_ACME_ORDER_CHALLENGES_READY},
              {VORNA_ACME_MODE_DISABLED, VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED}};
  time_t now = time(nullptr);
  for (const row& r : rows) {
    order_->state = VORNA_ACME_ORDER_QUEUED;
    order_->dns01.mode = r.dns_mode;
    authority_.new_orders = 0;
    authority_.failed.clear();
    now += 3600;
    run_steps(now, 40);
    EXPECT_EQ(order_->state, r.after_http) << r.dns_mode;
    EXPECT_EQ(authority_.new_orders, 1) << r.dns_mode;
    if (r.dns_mode != VORNA_ACME_MODE_MANUAL) continue;
    EXPECT_EQ(order_->http01.index, -1);
    // The DNS-01 challenge waits for the console; when it fails as well,
    // nothing is left to try.
    EXPECT_EQ(order_->dns01.index, 0);
    EXPECT_EQ(vorna_acme_order_choose_challenge(order_, order_->dns01.index), 1);
    run_steps(now, 20);
    EXPECT_EQ(order_->state, VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED);
    EXPECT_EQ(authority_.new_orders, 1);
  }
  // The log says what the authority said of the challenge, even when it
  // lists the failed one after a pending one.
  std::string log = content("acme.log");
  EXPECT_TRUE(contains(log, "Error: no answer for h (urn:x:connection)")) << log;
  EXPECT_TRUE(contains(log, "Error: no answer for d (urn:x:connection)")) << log;
  EXPECT_FALSE(contains(log, "Error: \n")) << log;
}

TEST_F(AcmeOrder, ANewOrderWaitsTheRetryDelayAfterTheLast) {
  ca_.route = std::ref(authority_);
  order_->retry_delay = 60;
  order_->dns01.mode = VORNA_ACME_MODE_DISABLED;
  time_t now = time(nullptr);
  std::vector<time_t> posted;
  authority_.on_request = [&](const sent_request& request) {
    if (request.url == base + "/order") posted.push_back(now);
  };
  run_steps(now, 30);
  ASSERT_EQ(order_->state, VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED);
  // Retried from the console at once: the order is asked for again only
  // after the delay.
  vorna_acme_order_restart(order_);
  run_steps(now, 30);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_GE(posted[1] - posted[0], 60);
  // The bot does not spin over an order that waits.
  authority_.on_request = nullptr;
  order_->state = VORNA_ACME_ORDER_NEWORDER;
  order_->last_new_order = time(nullptr);
  order_->next_step = 0;
  size_t sent = ca_.sent.size();
  bool restart = false;
  EXPECT_FALSE(vorna_acme_bot_pass(&bot_, &restart));
  EXPECT_EQ(ca_.sent.size(), sent);
  EXPECT_GT(order_->next_step, time(nullptr) + 30);
}

TEST_F(AcmeOrder, ARegistrationCutBeforeItsUpdateStartsAgainFromTheKey) {
  ca_.route = std::ref(authority_);
  order_->retry_delay = 60;
  authority_.cut_updates = 1;
  time_t now = time(nullptr);
  run_steps(now, 30);
  EXPECT_EQ(bot_.accounts[0]->state, VORNA_ACME_ACCOUNT_READY);
  EXPECT_EQ(authority_.new_orders, 1);
  std::vector<std::string> headers;
  for (const sent_request& request : ca_.sent)
    if (request.url == base + "/acct") headers.push_back(protected_header(request.body));
  ASSERT_EQ(headers.size(), 2u);
  for (const std::string& header : headers) {
    EXPECT_TRUE(contains(header, "\"jwk\":")) << header;
    EXPECT_FALSE(contains(header, "\"kid\":")) << header;
  }
}

TEST_F(AcmeOrder, ALanguageChosenLaterReachesTheNextExchange) {
  ca_.route = std::ref(authority_);
  time_t now = time(nullptr);
  run_steps(now, 5);
  ASSERT_EQ(order_->state, VORNA_ACME_ORDER_AUTHZ);
  vorna_acme_bot_set_language(&bot_, "de");
  order_->next_step = 0;
  bool restart = false;
  vorna_acme_bot_pass(&bot_, &restart);
  ASSERT_EQ(ca_.sent.back().url, base + "/authz/a");
  std::string language;
  for (const auto& [name, value] : ca_.sent.back().headers)
    if (name == "Accept-Language") language = value;
  EXPECT_EQ(language, "de, en;q=0.5");
}

TEST_F(AcmeOrder, AnAbortDuringAStepWinsOverTheStep) {
  ca_.route = std::ref(authority_);
  struct row {
    uint32_t state;
    const char* path;  // asked for while the step runs
  } rows[] = {{VORNA_ACME_ORDER_NEWORDER, "/order"}, {VORNA_ACME_ORDER_CHALLENGE_WAITING, "/authz/a"}};
  time_t now = time(nullptr);
  for (const row& r : rows) {
    order_->state = VORNA_ACME_ORDER_QUEUED;
    authority_.failed.clear();
    for (int i = 0; i < 20 && order_->state != r.state; ++i) run_steps(now, 1);
    ASSERT_EQ(order_->state, r.state);
    authority_.on_request = [&](const sent_request& request) {
      if (request.url == base + r.path) vorna_acme_order_abort(order_);
    };
    run_steps(now, 1);
    authority_.on_request = nullptr;
    EXPECT_EQ(order_->state, VORNA_ACME_ORDER_USER_ABORT) << r.path;
    EXPECT_LT(order_->next_step, time(nullptr));
  }
}

TEST_F(AcmeOrder, ACertificateThatCannotBeWrittenIsAnErrorWithoutRestart) {
  std::string missing_folder = path("missing/copy.pem");
  struct row {
    const char* name;
    rlim_t size_limit;
    std::string key_copy, cert_copy;
    uint32_t state, then;
    bool stored;
  } rows[] = {
      {"file cut short", 64, "", "", VORNA_ACME_ORDER_PROTOCOL_ERROR, VORNA_ACME_ORDER_PROTOCOL_ERROR, false},
      {"copy refused", RLIM_INFINITY, missing_folder, "", VORNA_ACME_ORDER_PROTOCOL_ERROR,
       VORNA_ACME_ORDER_PROTOCOL_ERROR, true},
      {"all written", RLIM_INFINITY, path("both.pem"), path("BOTH.pem"), VORNA_ACME_ORDER_CERT_READY,
       VORNA_ACME_ORDER_RESTART_REQUIRED, true},
  };
  registered_account();
  up_to_finalize();
  ca_.json(200, "{\"status\":\"valid\",\"certificate\":\"" + base + "/cert/1\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_WAITING);
  ca_.json(200, "{\"status\":\"valid\"}");
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_CERT_GET);
  std::string pem = certificate_for_order_key();
  for (const row& r : rows) {
    run("rm -f '" + root_ + "'/*.acme.crt");
    order_->state = VORNA_ACME_ORDER_CERT_GET;
    order_->key_copies = {r.key_copy};
    order_->cert_copies = {r.cert_copy};
    ca_.answers.push_back({200, {{"Content-Type", "application/pem-certificate-chain"}}, pem});
    {
      file_size_limit limit(r.size_limit);
      step_once();
    }
    EXPECT_EQ(order_->state, r.state) << r.name;
    EXPECT_EQ(step_once(), r.then) << r.name;
    EXPECT_EQ(run("cd '" + root_ + "' && ls | grep -c 'acme.crt'"), r.stored ? "1\n" : "0\n") << r.name;
    EXPECT_EQ(order_->file_name.empty(), !r.stored) << r.name;
    EXPECT_EQ(run("cd '" + root_ + "' && ls -R | grep -c '[.]new$'"), "0\n") << r.name;
    if (r.stored) {
      EXPECT_TRUE(contains(content(order_->file_name), pem)) << r.name;
    }
    if (r.state != VORNA_ACME_ORDER_CERT_READY) {
      std::string text;
      vorna_acme_order_challenge_text(order_, text);
      EXPECT_FALSE(text.empty()) << r.name;
      continue;
    }
    struct stat status {};
    ASSERT_EQ(stat(path("both.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(contains(content("both.pem"), "-----BEGIN PRIVATE KEY-----")) << r.name;
    EXPECT_TRUE(contains(content("both.pem"), pem)) << r.name;
  }
}

TEST_F(AcmeOrder, TheConsoleReadsWhileTheBotWorks) {
  ca_.route = std::ref(authority_);
  authority_.cut_updates = 2;
  authority_.refused_orders = 2;
  order_->retry_delay = 60;
  std::atomic<bool> done{false};
  std::thread console([&] {
    for (int i = 0; i < 100000 && !done; ++i) {
      vorna_acme_bot_lock(&bot_);
      std::string text;
      vorna_acme_order_challenge_text(order_, text);
      vorna_acme_order_error_code(order_);
      vorna_acme_order_transport_error(order_);
      vorna_acme_order_state_text(order_);
      vorna_acme_account_error_text(bot_.accounts[0].get(), text);
      vorna_acme_bot_unlock(&bot_);
    }
  });
  time_t now = time(nullptr);
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard<std::recursive_mutex> locked(order_->lock);
      order_->state = VORNA_ACME_ORDER_QUEUED;
    }
    authority_.failed.clear();
    run_steps(now, 40);
  }
  done = true;
  console.join();
  EXPECT_EQ(order_->state, VORNA_ACME_ORDER_CHALLENGES_READY);
}

TEST_F(AcmeOrder, PollingPausesGrowAndStayWithinTheRetryDelay) {
  struct row {
    uint32_t retry;
    std::vector<uint32_t> pauses;
  } rows[] = {{0, {3, 3, 3, 8, 8, 13, 13, 13, 18}}, {5, {3, 3, 3, 5, 5, 5}}};
  for (const auto& r : rows) {
    order_->state = VORNA_ACME_ORDER_CHALLENGE_WAITING;
    order_->steps_in_state = 0;
    order_->retry_delay = r.retry;
    order_->authz_url = base + "/authz/a";
    vorna_acme_context_init(&order_->context, (base + "/dir").c_str(), key_name_.c_str(), &bot_.log, nullptr);
    order_->context.kid = base + "/acct/1";
    ca_.directory();
    ca_.nonce("n");
    for (uint32_t expected : r.pauses) {
      ca_.json(200, "{\"status\":\"pending\"}");
      time_t now = time(nullptr);
      order_->next_step = 0;
      vorna_acme_order_step(order_, now, nullptr);
      EXPECT_EQ(order_->next_step - now, time_t(expected)) << r.retry;
    }
  }
}

TEST_F(AcmeOrder, AccountErrors) {
  // A missing Location: the authority's answer is unusable.
  ca_.directory();
  ca_.nonce("n0");
  ca_.json(201, "{}");
  step_once();
  step_once();
  step_once();
  EXPECT_EQ(step_once(), VORNA_ACME_ORDER_ACCOUNT_ISSUE);
  EXPECT_EQ(bot_.accounts[0]->state, VORNA_ACME_ACCOUNT_PROTOCOL_ERROR);
  EXPECT_EQ(bot_.accounts[0]->acme_error, VORNA_ACME_ERROR_NO_KID);
  EXPECT_STREQ(vorna_acme_order_state_text(order_), "ACME_ACCOUNT_STATE_PROTOCOL_ERROR");
  // An EC account key cannot sign.
  EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
  std::string ec = text_of(vorna_cert_save_key("ec", key));
  EVP_PKEY_free(key);
  vorna_acme_account account;
  vorna_acme_account_init(&account, nullptr, "ec", (base + "/dir").c_str(), "a@b", ec.c_str());
  vorna_acme_context context;
  EXPECT_EQ(vorna_acme_account_step(&account, &context, nullptr), 1);
  EXPECT_EQ(account.state, VORNA_ACME_ACCOUNT_PKEY_ERROR);
  vorna_acme_account_free(&account);
  vorna_acme_context_free(&context);
}

TEST_F(AcmeOrder, OrdersForTheSameFirstNameMerge) {
  auto second = std::make_unique<vorna_acme_order>();
  ASSERT_EQ(vorna_acme_order_init(second.get(), nullptr), 1);
  vorna_acme_order_add_name(second.get(), "A.TEST");
  ASSERT_EQ(vorna_acme_bot_add_order(&bot_, std::move(second), "/k2", "/c2"), 1);
  ASSERT_EQ(bot_.orders.size(), 1u);
  EXPECT_EQ(order_->key_copies, (std::vector<std::string>{"", "/k2"}));
  EXPECT_EQ(order_->cert_copies, (std::vector<std::string>{"", "/c2"}));
  EXPECT_EQ(order_->log_name, "Order #1");
  vorna_acme_bot_set_language(&bot_, "fr");
  EXPECT_EQ(bot_.accept_language, "fr, en;q=0.5");
  vorna_acme_bot_set_language(&bot_, "en");
  EXPECT_EQ(bot_.accept_language, "en");
}

}  // namespace
