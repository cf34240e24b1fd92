/*
 * Runs an ACME order as a state machine. vorna_acme_order_step takes a due order's state, lets act
 * do that state's work on a step record, then publishes the resulting state, delay and errors. A
 * successful run goes through account, new order, one challenge round per authorization, key and
 * CSR, polling, download and storage. Handlers make their requests without the order's lock and
 * take it to store what the console reads, so a console action can land in the middle of a step,
 * and its state then wins. An order must be initialised and bound to a bot before it is stepped.
 */
#include "acme/acme_order.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>

#include "acme/acme_account.h"
#include "acme/acme_bot.h"
#include "acme/acme_json.h"
#include "acme/acme_log.h"
#include "acme/certtool.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t certificate_key_bits = 2048;
// Seconds between two polls of an order whose certificate is not issued yet. Challenge polls use
// the growing polling_delay instead.
constexpr uint32_t cert_poll_delay = 3;

// One row per state an order can hold between steps. The settled flag is what
// vorna_acme_order_step returns for that state. VORNA_ACME_ORDER_EXCHANGE_FAILED has no row
// because the step turns it into another state before publishing.
struct state_row {
  uint32_t value;
  const char* name;
  bool settled;
};
constexpr state_row state_table[] = {
    {VORNA_ACME_ORDER_QUEUED, "ACME_ORDER_STATE_QUEUED", false},
    {VORNA_ACME_ORDER_ACCOUNT, "ACME_ORDER_STATE_ACCOUNT", false},
    {VORNA_ACME_ORDER_NEWORDER, "ACME_ORDER_STATE_NEWORDER", false},
    {VORNA_ACME_ORDER_AUTHZ, "ACME_ORDER_STATE_AUTHZ", false},
    {VORNA_ACME_ORDER_CHALLENGES_REQUEST, "ACME_ORDER_STATE_CHALLENGES_REQUEST", false},
    {VORNA_ACME_ORDER_CHALLENGES_READY, "ACME_ORDER_STATE_CHALLENGES_READY", false},
    {VORNA_ACME_ORDER_CHALLENGE_TEST, "ACME_ORDER_STATE_CHALLENGE_TEST", false},
    {VORNA_ACME_ORDER_CHALLENGE_WAITING, "ACME_ORDER_STATE_CHALLENGE_WAITING", false},
    {VORNA_ACME_ORDER_CHALLENGE_VALID, "ACME_ORDER_STATE_CHALLENGE_VALID", false},
    {VORNA_ACME_ORDER_CHALLENGE_FAILED, "ACME_ORDER_STATE_CHALLENGE_FAILED", false},
    {VORNA_ACME_ORDER_CHECK_PKEY, "ACME_ORDER_STATE_CHECK_PKEY", false},
    {VORNA_ACME_ORDER_CSR_SUBMIT, "ACME_ORDER_STATE_CSR_SUBMIT", false},
    {VORNA_ACME_ORDER_CERT_WAITING, "ACME_ORDER_STATE_CERT_WAITING", false},
    {VORNA_ACME_ORDER_CERT_GET, "ACME_ORDER_STATE_CERT_GET", false},
    {VORNA_ACME_ORDER_CERT_READY, "ACME_ORDER_STATE_CERT_READY", true},
    {VORNA_ACME_ORDER_RESTART_REQUIRED, "ACME_ORDER_STATE_RESTART_REQUIRED", true},
    {VORNA_ACME_ORDER_ACCOUNT_ISSUE, "ACME_ORDER_STATE_ACCOUNT_ISSUE", true},
    {VORNA_ACME_ORDER_NETWORK_ERROR, "ACME_ORDER_STATE_NETWORK_ERROR", true},
    {VORNA_ACME_ORDER_PROTOCOL_ERROR, "ACME_ORDER_STATE_PROTOCOL_ERROR", true},
    {VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED, "ACME_ORDER_STATE_ALL_CHALLENGES_FAILED", true},
    {VORNA_ACME_ORDER_NO_SUITABLE_CHALLENGES, "ACME_ORDER_STATE_NO_SUITABLE_CHALLENGES", true},
    {VORNA_ACME_ORDER_USER_ABORT, "ACME_ORDER_STATE_USER_ABORT", true},
};

// A linear search by value, since the state numbers have gaps (15 is followed by 32) and cannot
// index the table. Null for a value without a row, which both callers check.
const state_row* state_row_of(uint32_t state) {
  for (const auto& row : state_table)
    if (row.value == state) return &row;
  return nullptr;
}

std::string indexed(const char* format, uint32_t index, const char* rest = "") {
  char path[96];
  snprintf(path, sizeof path, format, index);
  return std::string(path) + rest;
}

// Replaces the document in the field with an empty one, releasing the old one first. Pointers
// taken from the old document must not be used afterwards. Returns null when the new one cannot be
// made.
vorna_nvlist* fresh_document(vorna_nvlist*& field) {
  vorna_drop(field);
  field = vorna_nvlist_new(1);
  return field;
}

// The receiving side of one exchange: status, headers and body are handed to the transport to fill
// and are released when the handler returns. Whatever must outlive the step has to be copied into
// the order.
struct answer {
  uint16_t status = 0;
  vorna::ref<vorna_nvlist> headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  vorna::ref<vorna_string> body = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  std::string header(const char* name) const {
    vorna_string* value = vorna_nvlist_peek(headers.get(), name);
    return value ? std::string(vorna_string_view(value)) : std::string();
  }
  // The old document is dropped before the body is parsed, so after a failed parse the field no
  // longer holds the previous answer.
  bool parse_into(vorna_nvlist*& field) const {
    return fresh_document(field) &&
           vorna_acme_json_parse(vorna_string_text(body.get()), vorna_string_length(body.get()), field);
  }
};

// The work of one state: sets the new state and the delay.
struct step {
  vorna_acme_order* order;
  time_t now;
  const char* accept_language;
  // Starts as the order's current state. A handler that leaves it alone keeps the order where it
  // is, to be worked on again at a later step.
  uint32_t next;
  // Seconds until the next step; 0 leaves next_step as it was, so the order stays due.
  uint32_t delay = 0;
  vorna_acme_errors errors;  // published to the order when the step ends
};

// Posts the order and keeps the three URLs later states use. The order's own URL comes from the
// Location header, the other two from the body.
void new_order(step& s) {
  vorna_acme_order* o = s.order;
  // An authority counts orders against its limits: whatever led back
  // here, a repeated order waits the retry delay after the last one.
  time_t allowed = o->last_new_order + time_t(o->retry_delay);
  // Stays in this state for the rest of the wait. With the last order at 1000, a retry delay of
  // 300 and now at 1100, the delay is 200 seconds. A zero last_new_order means nothing was posted
  // yet, so there is no wait.
  if (o->last_new_order && s.now < allowed) {
    s.delay = uint32_t(allowed - s.now);
    return;
  }
  // Recorded before the post, so an attempt that fails also counts and the next one waits.
  o->last_new_order = s.now;
  o->failed_challenges.clear();
  {
    // What the last order's challenges said no longer describes this one.
    guard locked(o->lock);
    o->challenge_error_type.clear();
    o->challenge_error_detail.clear();
  }
  answer got;
  std::string payload = vorna_acme_order_new_order_payload(o->names);
  if (!vorna_acme_post(&o->context, "newOrder", nullptr, payload.c_str(), &got.status, got.headers.get(),
                       got.body.get(), &s.errors)) {
    s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    return;
  }
  got.parse_into(o->order_document);
  o->finalize_url = vorna_acme_json_get(o->order_document, "finalize");
  o->order_url = got.header("Location");
  o->certificate_url = vorna_acme_json_get(o->order_document, "certificate");
  // A new order brings its own list of authorizations, so the walk starts again at the first.
  o->authz_index = 0;
  s.next = VORNA_ACME_ORDER_AUTHZ;
}

// Fetches the authorization at authz_index. The index moves on in
// VORNA_ACME_ORDER_CHALLENGE_VALID, which leads back here, so each name of the order gets its
// turn.
void authorization(step& s) {
  vorna_acme_order* o = s.order;
  std::string path = indexed("authorizations@%u", o->authz_index);
  // An index past the end of the list means every authorization has been passed. With two of them,
  // indexes 0 and 1 are fetched and index 2 leads on to the key.
  if (!vorna_acme_json_has(o->order_document, path.c_str())) {
    s.next = VORNA_ACME_ORDER_CHECK_PKEY;
    return;
  }
  o->authz_url = vorna_acme_json_get(o->order_document, path.c_str());
  answer got;
  if (!vorna_acme_post_as_get(&o->context, o->authz_url.c_str(), &got.status, got.headers.get(), got.body.get(),
                              &s.errors)) {
    s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    return;
  }
  // Taken after the exchange, so the console does not wait on the network while it reads the
  // order.
  guard locked(o->lock);
  got.parse_into(o->authz_document);
  // The list holds positions within one authorization's challenges, which mean nothing in the next
  // one. A retry within the same authorization goes back to VORNA_ACME_ORDER_CHALLENGES_REQUEST,
  // not here, and so keeps the list.
  o->failed_challenges.clear();
  if (vorna_acme_json_get(o->authz_document, "identifier.type") != "dns") {
    s.next = VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED;
    return;
  }
  o->identifier = vorna_acme_json_get(o->authz_document, "identifier.value");
  s.next = VORNA_ACME_ORDER_CHALLENGES_REQUEST;
}

// The record a pending challenge of the authorization would fill: one of a
// kind this order answers, with a token, that has not failed already.
vorna_acme_challenge* offered_challenge(vorna_acme_order* o, uint32_t i) {
  vorna_nvlist* doc = o->authz_document;
  if (vorna_acme_json_get(doc, indexed("challenges@%u", i, ".status").c_str()) != "pending") return nullptr;
  std::string type = vorna_acme_json_get(doc, indexed("challenges@%u", i, ".type").c_str());
  bool http = type == "http-01";
  if ((!http && type != "dns-01") || !vorna_acme_json_has(doc, indexed("challenges@%u", i, ".token").c_str()))
    return nullptr;
  vorna_acme_challenge& record = http ? o->http01 : o->dns01;
  // A kind that is disabled in the configuration counts as not offered, here and when
  // after_failed_challenge looks for an alternative.
  if (record.mode == VORNA_ACME_MODE_DISABLED) return nullptr;
  for (int32_t failed : o->failed_challenges)
    if (failed == int32_t(i)) return nullptr;
  return &record;
}

// Either field is enough, as an authority may give a type without a detail or the reverse.
bool has_error(vorna_nvlist* doc, uint32_t i) {
  return vorna_acme_json_has(doc, indexed("challenges@%u", i, ".error.type").c_str()) ||
         vorna_acme_json_has(doc, indexed("challenges@%u", i, ".error.detail").c_str());
}

// Copies the type and detail out of the document, because the document is replaced by later
// answers while the texts are still wanted for describe_error. The caller holds the order's lock.
void keep_challenge_error(vorna_acme_order* o, uint32_t i) {
  vorna_nvlist* doc = o->authz_document;
  o->challenge_error_type = vorna_acme_json_get(doc, indexed("challenges@%u", i, ".error.type").c_str());
  o->challenge_error_detail = vorna_acme_json_get(doc, indexed("challenges@%u", i, ".error.detail").c_str());
}

// Prepares the answers for the challenges of the current authorization. It runs for a fresh
// authorization and again after a failed challenge, when offered_challenge leaves the failed one
// out.
void scan_challenges(step& s) {
  vorna_acme_order* o = s.order;
  guard locked(o->lock);
  // An index of -1 marks a record as not offered. Without this reset, a record from the previous
  // authorization or round would look ready and block the new one from being filled.
  o->http01.index = -1;
  o->dns01.index = -1;
  o->selected_challenge = -1;
  // The outcome if the loop finds nothing to use; a valid or usable challenge overrides it.
  s.next = VORNA_ACME_ORDER_NO_SUITABLE_CHALLENGES;
  vorna_nvlist* doc = o->authz_document;
  for (uint32_t i = 0; vorna_acme_json_has(doc, indexed("challenges@%u", i, ".type").c_str()); ++i) {
    std::string status = vorna_acme_json_get(doc, indexed("challenges@%u", i, ".status").c_str());
    // One valid challenge proves the name, so nothing is left to answer. This also covers an
    // authorization that was already valid when it was fetched.
    if (status == "valid") {
      o->selected_challenge = int32_t(i);
      s.next = VORNA_ACME_ORDER_CHALLENGE_VALID;
      return;
    }
    // A challenge that is neither valid nor pending cannot be answered any more. Its error is kept
    // for the console, and the last such challenge in the list wins.
    if (status != "pending") {
      keep_challenge_error(o, i);
      continue;
    }
    vorna_acme_challenge* offered = offered_challenge(o, i);
    // The first usable challenge of each kind is taken. A second http-01 entry finds the record's
    // index already set and is skipped.
    if (!offered || offered->index != -1) continue;
    vorna_acme_challenge& record = *offered;
    bool http = &record == &o->http01;
    record.token = vorna_acme_json_get(doc, indexed("challenges@%u", i, ".token").c_str());
    record.index = int32_t(i);
    // The key authorization that ACME defines: the token, a dot and the account key's thumbprint,
    // so token "abc" and thumbprint "xyz" give "abc.xyz". It depends on the account, so the
    // context's thumbprint must be set before this state.
    std::string authorization = record.token + "." + o->context.thumbprint;
    if (http) {
      record.value = authorization;
      vorna_acme_log_write(o->context.log, VORNA_ACME_LOG_PROTOCOL, "%s /.well-known/acme-challenge/%s => %s",
                           o->identifier.c_str(), record.token.c_str(), record.value.c_str());
    } else {
      // A DNS record carries the base64url SHA-256 digest of the key authorization rather than its
      // text; HTTP serves the text itself.
      record.value = vorna_acme_sha256_b64url(authorization);
      vorna_acme_log_write(o->context.log, VORNA_ACME_LOG_PROTOCOL, "_acme-challenge.%s. 300 IN TXT \"%s\"\n",
                           o->identifier.c_str(), record.value.c_str());
    }
    record.kind = http ? VORNA_ACME_CHALLENGE_HTTP01 : VORNA_ACME_CHALLENGE_DNS01;
    s.next = VORNA_ACME_ORDER_CHALLENGES_READY;
  }
}

// Tells the authority to check the selected challenge. The answer must already be in place on the
// web server or in DNS, because the authority may look as soon as this post arrives.
void test_challenge(step& s) {
  vorna_acme_order* o = s.order;
  // vorna_acme_order_choose_challenge stores its index unchecked, so a negative one is caught here
  // and one past the list by the missing URL below.
  if (o->selected_challenge < 0) {
    s.next = VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED;
    return;
  }
  std::string url_path = indexed("challenges@%u", uint32_t(o->selected_challenge), ".url");
  if (!vorna_acme_json_has(o->authz_document, url_path.c_str())) {
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  std::string url = vorna_acme_json_get(o->authz_document, url_path.c_str());
  answer got;
  // An empty JSON object is how ACME signals that the client is ready for validation. The verdict
  // comes later, by polling the authorization.
  s.next = vorna_acme_post(&o->context, nullptr, url.c_str(), "{}", &got.status, got.headers.get(), got.body.get(),
                           &s.errors)
               ? VORNA_ACME_ORDER_CHALLENGE_WAITING
               : VORNA_ACME_ORDER_EXCHANGE_FAILED;
}

// Grows with the polls made in this state: 3 seconds for steps 1 to 3, 8 for steps 4 and 5, 13 for
// steps 6 to 8. At step 4 that is 3 * 2 / 5 = 1, times 5, plus 3. The integer division makes the
// plateaus, so the factors must not be reordered. A nonzero retry delay caps the result.
// steps_in_state must be at least 1, which vorna_acme_order_step ensures by counting before it
// acts.
uint32_t polling_delay(const vorna_acme_order* o) {
  uint32_t delay = ((o->steps_in_state - 1) * 2 / 5) * 5 + 3;
  return o->retry_delay > 0 && delay > o->retry_delay ? o->retry_delay : delay;
}

// The authorization failed. What the authority said of the challenge is
// kept wherever the authority lists it (else the first error it gave),
// and the challenge is never tried again: only another one still offered
// leaves something to try.
uint32_t after_failed_challenge(vorna_acme_order* o) {
  vorna_nvlist* doc = o->authz_document;
  // Must come before the loop: offered_challenge consults this list, and without the entry the
  // challenge that just failed could still count as one left to try.
  o->failed_challenges.push_back(o->selected_challenge);
  bool other_left = false;
  int32_t error_of = -1;
  for (uint32_t j = 0; vorna_acme_json_has(doc, indexed("challenges@%u", j, ".type").c_str()); ++j) {
    if (offered_challenge(o, j)) other_left = true;
    // The first error found is taken, and the selected challenge's error replaces it. With errors
    // at 0 and 2 and challenge 2 selected, error_of goes from 0 to 2; with 0 selected it stays 0.
    if (has_error(doc, j) && (error_of < 0 || int32_t(j) == o->selected_challenge)) error_of = int32_t(j);
  }
  if (error_of >= 0) keep_challenge_error(o, uint32_t(error_of));
  return other_left ? VORNA_ACME_ORDER_CHALLENGE_FAILED : VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED;
}

// Polls the authorization, not the challenge, since its status settles the name and its document
// lists every challenge with its error.
void wait_for_challenge(step& s) {
  vorna_acme_order* o = s.order;
  std::string status;
  // The poll fills a private document, because it runs without the lock while the console may be
  // reading the order's own one.
  auto scratch = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  int done = vorna_acme_poll_status(&o->context, o->authz_url.c_str(), "pending", nullptr, &status, scratch.get(),
                                    &s.errors);
  guard locked(o->lock);
  // An empty result, as after a failed exchange, leaves the previous document in place. Otherwise
  // ownership passes to the order through release.
  if (scratch && vorna_nvlist_count(scratch.get())) {
    vorna_drop(o->authz_document);
    o->authz_document = scratch.release();
  }
  // Not done has two meanings: the exchange failed, which the errors show, or the authorization is
  // still pending and is polled again after a delay.
  if (!done) {
    if (s.errors.transport || s.errors.acme)
      s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    else
      s.delay = polling_delay(o);
    return;
  }
  if (status == "valid") {
    s.next = VORNA_ACME_ORDER_CHALLENGE_VALID;
    return;
  }
  s.next = after_failed_challenge(o);
}

// Builds the body of the finalize request: a CSR for all names of the order, signed with the
// order's key, in DER form and base64url encoded as ACME wants it. The key must exist, which is
// why VORNA_ACME_ORDER_CHECK_PKEY comes first.
std::string csr_payload(vorna_acme_order* o) {
  auto names = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  for (const auto& name : o->names) vorna_array_push(names.get(), vorna_string_new(name.c_str()));
  std::string email = o->account ? o->account->email : std::string();
  X509_REQ* request = vorna_cert_make_csr(o->key, nullptr, email.c_str(), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, names.get(), "SHA-2");
  auto der = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (request) vorna_cert_to_pem(der.get(), request, VORNA_CERT_FORM_DER);
  // OpenSSL accepts null here, so a request that could not be made needs no check.
  X509_REQ_free(request);
  return "{\"csr\":\"" + vorna_acme_b64url(vorna_string_view(der.get())) + "\"}";
}

void submit_csr(step& s) {
  vorna_acme_order* o = s.order;
  std::string payload = csr_payload(o);
  answer got;
  if (!vorna_acme_post(&o->context, nullptr, o->finalize_url.c_str(), payload.c_str(), &got.status,
                       got.headers.get(), got.body.get(), &s.errors)) {
    s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    return;
  }
  // The exchange itself went through but the authority refused the request. Polling an order that
  // was not finalized would not bring a certificate.
  if (got.status == 400) {
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  guard locked(o->lock);
  // From here on authz_document holds the answer to the finalize request, not an authorization.
  // The challenges are over by now, so nothing in this run reads them again.
  got.parse_into(o->authz_document);
  o->certificate_url = vorna_acme_json_get(o->authz_document, "certificate");
  s.next = VORNA_ACME_ORDER_CERT_WAITING;
}

// Polls the order's own URL until its status is neither "pending" nor "processing". Any final
// status but "valid" ends the order with a protocol error.
void wait_for_certificate(step& s) {
  vorna_acme_order* o = s.order;
  std::string status;
  auto polled = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  if (!vorna_acme_poll_status(&o->context, o->order_url.c_str(), "pending", "processing", &status, polled.get(),
                              &s.errors)) {
    if (s.errors.transport || s.errors.acme)
      s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    else
      s.delay = cert_poll_delay;
    return;
  }
  if (status != "valid") {
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  // The URL often appears once the certificate is issued. If the poll does not give one, the URL
  // from the finalize answer stays; get_certificate rejects an empty one.
  if (vorna_acme_json_has(polled.get(), "certificate"))
    o->certificate_url = vorna_acme_json_get(polled.get(), "certificate");
  s.next = VORNA_ACME_ORDER_CERT_GET;
}

// What the authority sent is stored only when it is a certificate chain
// for the key this order made; anything else would be served as garbage
// after the restart.
bool usable_chain(vorna_acme_order* o) {
  auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_parse_chain_text(o->certificate_chain.c_str()));
  return chain && vorna_cert_chain_matches_key(chain.get(), o->key) == 1;
}

void get_certificate(step& s) {
  vorna_acme_order* o = s.order;
  if (o->certificate_url.empty()) {
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  answer got;
  if (!vorna_acme_post_as_get(&o->context, o->certificate_url.c_str(), &got.status, got.headers.get(),
                              got.body.get(), &s.errors)) {
    s.next = VORNA_ACME_ORDER_EXCHANGE_FAILED;
    return;
  }
  guard locked(o->lock);
  // Stored before the check because usable_chain and vorna_acme_write_certificate both read the
  // chain from the order.
  o->certificate_chain = std::string(vorna_string_view(got.body.get()));
  vorna_cert_clear_errors();
  if (!usable_chain(o)) {
    vorna_acme_log_write(o->context.log, VORNA_ACME_LOG_ERRORS,
                         "The certificate received does not belong to the order's key");
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  // A certificate that is not on the disk whole is worth no restart: the
  // new process would find nothing and order again.
  if (!vorna_acme_write_certificate(o, &o->file_name)) {
    // An I/O error stands in when no cause was recorded, so the failure is not published with a
    // transport code of 0, which describe_error would leave out.
    s.errors.transport = vorna_error_get() ? vorna_error_get() : uint32_t(EIO);
    s.errors.acme = VORNA_ACME_ERROR_OTHER;
    s.next = VORNA_ACME_ORDER_PROTOCOL_ERROR;
    return;
  }
  s.next = VORNA_ACME_ORDER_CERT_READY;
}

// One automatic challenge kind is enough. An order without any stays in
// VORNA_ACME_ORDER_CERT_READY and does not ask for a restart.
bool automatic(const vorna_acme_order* o) {
  return o->http01.mode == VORNA_ACME_MODE_AUTO || o->dns01.mode == VORNA_ACME_MODE_AUTO;
}

// Takes the account's lock. Elsewhere in this code that lock is taken while the order's is held,
// so code holding an account's lock must not go on to take an order's lock, or the two could
// deadlock.
bool account_in_network_error(vorna_acme_order* o) {
  if (!o->account) return false;
  guard locked(o->account->lock);
  return o->account->state == VORNA_ACME_ACCOUNT_NETWORK_ERROR;
}

// After a network error with a retry delay, both the account and the order
// start again.
void retry_after_network_error(step& s) {
  vorna_acme_order* o = s.order;
  // Without a retry delay there is no automatic retry: the order stays in its error state until
  // vorna_acme_order_restart.
  if (o->retry_delay == 0) return;
  if (o->account) vorna_acme_account_reset_network_error(o->account);
  s.next = VORNA_ACME_ORDER_QUEUED;
}

// Does the work of the current state and sets the next one in the step. It is called without the
// order's lock, and the order's state itself is changed by the caller afterwards.
void act(step& s) {
  vorna_acme_order* o = s.order;
  switch (s.next) {
    case VORNA_ACME_ORDER_QUEUED:
      // Before its due time the order stays queued with no delay, so the time is checked again at
      // each step.
      if (o->due <= s.now) s.next = VORNA_ACME_ORDER_ACCOUNT;
      break;
    case VORNA_ACME_ORDER_ACCOUNT:
      // A new attempt starts clean; otherwise the codes of the previous one, which the step copied
      // from the order, would be published again.
      s.errors = {};
      if (!o->account) {
        s.next = VORNA_ACME_ORDER_ACCOUNT_ISSUE;
      } else if (vorna_acme_account_step(o->account, &o->context, s.accept_language)) {
        s.next = vorna_acme_account_has_error(o->account) ? VORNA_ACME_ORDER_ACCOUNT_ISSUE : VORNA_ACME_ORDER_NEWORDER;
      }
      break;
    case VORNA_ACME_ORDER_NEWORDER: new_order(s); break;
    case VORNA_ACME_ORDER_AUTHZ: authorization(s); break;
    case VORNA_ACME_ORDER_CHALLENGES_REQUEST: scan_challenges(s); break;
    case VORNA_ACME_ORDER_CHALLENGES_READY: {
      guard locked(o->lock);
      // An automatic http-01 challenge goes ahead by itself. In other cases the order waits here
      // until vorna_acme_order_choose_challenge names one.
      if (o->http01.index != -1 && o->http01.mode == VORNA_ACME_MODE_AUTO) {
        o->selected_challenge = o->http01.index;
        s.next = VORNA_ACME_ORDER_CHALLENGE_TEST;
      }
      break;
    }
    case VORNA_ACME_ORDER_CHALLENGE_TEST: test_challenge(s); break;
    case VORNA_ACME_ORDER_CHALLENGE_WAITING: wait_for_challenge(s); break;
    case VORNA_ACME_ORDER_CHALLENGE_VALID:
      vorna_acme_log_write(o->context.log, VORNA_ACME_LOG_PROTOCOL, "Challenge validated");
      ++o->authz_index;
      s.next = VORNA_ACME_ORDER_AUTHZ;
      break;
    case VORNA_ACME_ORDER_CHALLENGE_FAILED: s.next = VORNA_ACME_ORDER_CHALLENGES_REQUEST; break;
    case VORNA_ACME_ORDER_CHECK_PKEY:
      // The key is made once and kept, so a repeated order asks for a certificate for the same
      // key.
      if (!o->key) o->key = vorna_cert_generate_key(VORNA_CERT_KEY_RSA, certificate_key_bits);
      s.next = VORNA_ACME_ORDER_CSR_SUBMIT;
      break;
    case VORNA_ACME_ORDER_CSR_SUBMIT: submit_csr(s); break;
    case VORNA_ACME_ORDER_CERT_WAITING: wait_for_certificate(s); break;
    case VORNA_ACME_ORDER_CERT_GET: get_certificate(s); break;
    case VORNA_ACME_ORDER_CERT_READY:
      // Only a stored certificate is worth a restart; without one the new
      // process would order again and again.
      if (automatic(o) && !o->file_name.empty() && s.now >= o->restart_time)
        s.next = VORNA_ACME_ORDER_RESTART_REQUIRED;
      break;
    case VORNA_ACME_ORDER_ACCOUNT_ISSUE:
      if (account_in_network_error(o)) retry_after_network_error(s);
      break;
    case VORNA_ACME_ORDER_NETWORK_ERROR: retry_after_network_error(s); break;
    // States without a case stay as they are. An order in a protocol error, out of challenges or
    // aborted leaves that state through vorna_acme_order_restart.
    default: break;
  }
}

// Appends the cause of an error state to out. It judges by the published state and errors, so
// vorna_acme_order_step stores both before calling it. Account trouble is described by the
// account.
void describe_error(vorna_acme_order* o, std::string& out) {
  if (o->state == VORNA_ACME_ORDER_ACCOUNT_ISSUE) {
    if (o->account) vorna_acme_account_error_text(o->account, out);
    return;
  }
  std::string type = o->challenge_error_type, detail = o->challenge_error_detail;
  // A challenge's own error says more than the last problem document, which is used when the
  // challenge gave no error type.
  if (type.empty()) {
    type = o->problem_type;
    detail = o->problem_detail;
  }
  uint32_t transport = vorna_acme_order_transport_error(o);
  if (transport) {
    char text[256];
    vorna_error_text(transport, text, sizeof text);
    out += text;
    if (!type.empty() || !detail.empty()) out += " - ";
  }
  // Detail "no record" with type "dns" reads "no record (dns)"; with no detail the type stands
  // alone.
  out += detail.empty() ? type : detail + " (" + type + ")";
}

int settled(uint32_t state) {
  const state_row* row = state_row_of(state);
  return row && row->settled ? 1 : 0;
}

// Reads the state under the lock, as the bot thread may be changing it. The value is a snapshot,
// so a caller testing several states must read once and compare the copy.
uint32_t read_state(vorna_acme_order* o) {
  guard locked(o->lock);
  return o->state;
}

}  // namespace

const char* vorna_acme_order_state_name(uint32_t state) {
  const state_row* row = state_row_of(state);
  return row ? row->name : "acme_order_unknown_state";
}

int vorna_acme_order_init(vorna_acme_order* order, vorna_mempool* pool) {
  order->pool = pool;
  time_t now = time(nullptr);
  // Everything starts at now, so an order whose times are not set afterwards is due, and may ask
  // for its restart, at once.
  order->due = order->restart_time = order->next_step = now;
  order->order_document = vorna_nvlist_new(1);
  order->authz_document = vorna_nvlist_new(1);
  if (!order->order_document || !order->authz_document) {
    vorna_acme_order_free(order);
    return 0;
  }
  vorna_acme_context_init(&order->context, nullptr, nullptr, nullptr, nullptr);
  return 1;
}

// Releases what the order holds but not the order itself. The account is let go first so that its
// count of orders stays right.
void vorna_acme_order_free(vorna_acme_order* order) {
  vorna_acme_order_set_account(order, nullptr);
  if (order->key) EVP_PKEY_free(order->key);
  order->key = nullptr;
  vorna_drop(order->order_document);
  vorna_drop(order->authz_document);
  vorna_acme_context_free(&order->context);
}

// Moves the order from one account's count to the other's. Assigning the account field directly
// would leave the counts wrong. Null detaches the order.
void vorna_acme_order_set_account(vorna_acme_order* order, vorna_acme_account* account) {
  vorna_acme_account_add_orders(order->account, -1);
  order->account = account;
  vorna_acme_account_add_orders(order->account, 1);
}

int vorna_acme_order_bind_account(vorna_acme_order* order, vorna_acme_bot* bot, const char* account_name) {
  // The context points into the bot and the order will point at one of its accounts, neither of
  // them owned, so the bot must outlive the order. The context is bound even when no account
  // matches.
  order->context.log = &bot->log;
  order->context.proxy = &bot->proxy;
  order->context.fetch = bot->fetch;
  if (!account_name) return 0;
  for (auto& account : bot->accounts) {
    if (account->name == account_name) {
      vorna_acme_order_set_account(order, account.get());
      return 1;
    }
  }
  return 0;
}

int vorna_acme_order_add_name(vorna_acme_order* order, const char* name) {
  if (!name) return 0;
  // The first name added is the primary one, by which vorna_acme_order_same_host compares orders.
  order->names.emplace_back(name);
  return 1;
}

void vorna_acme_order_set_time_a(vorna_acme_order* order, time_t due) { order->due = due; }
// Earliest time an order with a stored certificate moves on to ask for a restart.
void vorna_acme_order_set_time_b(vorna_acme_order* order, time_t restart_time) { order->restart_time = restart_time; }
void vorna_acme_order_set_expiry(vorna_acme_order* order, time_t expiry) {
  order->current_expiry = expiry;
  order->has_expiry = 1;
}

int vorna_acme_order_same_host(const vorna_acme_order* a, const vorna_acme_order* b) {
  return !a->names.empty() && !b->names.empty() && vorna_ascii_iequals(a->names[0], b->names[0]) ? 1 : 0;
}

int vorna_acme_order_compare_due(const vorna_acme_order* a, const vorna_acme_order* b) {
  // Compared instead of subtracted, since a difference of two time_t values may not fit in an int.
  return a->due < b->due ? -1 : a->due > b->due ? 1 : 0;
}

int vorna_acme_order_step(vorna_acme_order* order, time_t now, const char* accept_language) {
  uint32_t old_state;
  {
    // Held just long enough to read the state. The lock is free while act runs, so the console can
    // read or abort the order during a slow exchange.
    guard locked(order->lock);
    if (order->next_step > now) return 0;
    old_state = order->state;
  }
  // Counted before act, so the first step in a state sees 1, the lowest value polling_delay can
  // take.
  ++order->steps_in_state;
  // The console's language reaches the exchanges of a context made earlier.
  order->context.accept_language = accept_language ? accept_language : "";
  vorna_acme_log_scope scope(order->context.log, order->log_name.c_str());
  // Begins with the last published errors, so a state that makes no exchange publishes them
  // unchanged instead of wiping them.
  step s{order, now, accept_language, old_state, 0, order->errors};
  act(s);
  // Handlers report a failed exchange with one value. An ACME error code makes it a protocol
  // error, which stays; without one it is a network error, which can be retried.
  if (s.next == VORNA_ACME_ORDER_EXCHANGE_FAILED)
    s.next = s.errors.acme ? VORNA_ACME_ORDER_PROTOCOL_ERROR : VORNA_ACME_ORDER_NETWORK_ERROR;
  // Both forms of network trouble wait the retry delay before act returns the order to the queue.
  // With a delay of 600 and now at 1000, the retry comes at 1600.
  if (s.next == VORNA_ACME_ORDER_NETWORK_ERROR ||
      (s.next == VORNA_ACME_ORDER_ACCOUNT_ISSUE && account_in_network_error(order)))
    s.delay = order->retry_delay;
  guard locked(order->lock);
  order->errors = s.errors;
  order->problem_type = vorna_acme_json_get(order->context.problem, "type");
  order->problem_detail = vorna_acme_json_get(order->context.problem, "detail");
  // The console moved the order while the step ran (an abort, a retry):
  // its word is the last, the step's outcome is dropped.
  if (order->state != old_state) return settled(old_state);
  if (s.next != old_state) {
    vorna_acme_log_write(order->context.log, VORNA_ACME_LOG_PROTOCOL, "Moved from state %s(%d) to %s(%d)",
                         vorna_acme_order_state_name(old_state), int(old_state), vorna_acme_order_state_name(s.next),
                         int(s.next));
    // Set before describe_error, which picks the account's or the order's errors by this field.
    // That call locks the order again through vorna_acme_order_transport_error, which works
    // because the mutex is recursive.
    order->state = s.next;
    order->steps_in_state = 0;
    if (s.next >= VORNA_ACME_ORDER_FIRST_ERROR) {
      std::string text;
      describe_error(order, text);
      vorna_acme_error_text(text, order->errors.acme);
      vorna_acme_log_write(order->context.log, VORNA_ACME_LOG_ERRORS, "Error: %s", text.c_str());
    }
  }
  if (s.delay > 0) {
    order->next_step = now + s.delay;
    vorna_acme_log_write(order->context.log, VORNA_ACME_LOG_PROTOCOL, "Stalling in state %s(%d) for %d seconds",
                         vorna_acme_order_state_name(order->state), int(order->state), int(s.delay));
  }
  // Judged by the state the step began in: the step that enters a settled state still returns 0,
  // and the next due one returns 1. A caller looping until 1 thus gives the new state its turn in
  // act.
  return settled(old_state);
}

// Accepted just while the order waits for a choice, so a late or repeated click returns 0 and
// cannot disturb a running challenge.
int vorna_acme_order_choose_challenge(vorna_acme_order* order, int32_t index) {
  guard locked(order->lock);
  if (order->state != VORNA_ACME_ORDER_CHALLENGES_READY) return 0;
  order->selected_challenge = index;
  order->state = VORNA_ACME_ORDER_CHALLENGE_TEST;
  return 1;
}

// Returns 1 even when there was nothing to retry. The bot thread makes the same move at its next
// step.
int vorna_acme_order_retry(vorna_acme_order* order) {
  guard locked(order->lock);
  if (order->state == VORNA_ACME_ORDER_CHALLENGE_FAILED) order->state = VORNA_ACME_ORDER_CHALLENGES_REQUEST;
  return 1;
}

int vorna_acme_order_restart(vorna_acme_order* order) {
  guard locked(order->lock);
  // next_step and last_new_order are left alone, so a restarted order still sits out a pending
  // stall and the wait between two new orders.
  if (order->state >= VORNA_ACME_ORDER_FIRST_ERROR) order->state = VORNA_ACME_ORDER_QUEUED;
  return 1;
}

int vorna_acme_order_abort(vorna_acme_order* order) {
  guard locked(order->lock);
  // An order that already ended in an error keeps that error instead of having it replaced by the
  // abort.
  if (order->state < VORNA_ACME_ORDER_FIRST_ERROR) {
    order->state = VORNA_ACME_ORDER_USER_ABORT;
    // A time in the past makes the order due at once, even if it was stalling between polls.
    order->next_step = time(nullptr) - 60;
  }
  return 1;
}

int vorna_acme_order_is_ready(vorna_acme_order* order) {
  return read_state(order) == VORNA_ACME_ORDER_CHALLENGES_READY;
}
int vorna_acme_order_is_challenging(vorna_acme_order* order) {
  uint32_t state = read_state(order);
  return state == VORNA_ACME_ORDER_CHALLENGES_READY || state == VORNA_ACME_ORDER_CHALLENGE_TEST ||
         state == VORNA_ACME_ORDER_CHALLENGE_WAITING;
}
int vorna_acme_order_is_waiting(vorna_acme_order* order) {
  return read_state(order) == VORNA_ACME_ORDER_CHALLENGE_WAITING;
}
int vorna_acme_order_challenge_failed(vorna_acme_order* order) {
  return read_state(order) == VORNA_ACME_ORDER_CHALLENGE_FAILED;
}
int vorna_acme_order_has_certificate(vorna_acme_order* order) {
  return read_state(order) == VORNA_ACME_ORDER_CERT_READY;
}
int vorna_acme_order_needs_restart(vorna_acme_order* order) {
  return read_state(order) == VORNA_ACME_ORDER_RESTART_REQUIRED;
}
int vorna_acme_order_has_error(vorna_acme_order* order) {
  return read_state(order) >= VORNA_ACME_ORDER_FIRST_ERROR;
}
int vorna_acme_order_is_due(vorna_acme_order* order, time_t now) {
  guard locked(order->lock);
  return order->next_step <= now ? 1 : 0;
}

// The states in which the order waits: for its due time, for a choice, or for the authority
// between polls.
int vorna_acme_order_is_idle(vorna_acme_order* order) {
  uint32_t state = read_state(order);
  return state == VORNA_ACME_ORDER_QUEUED || state == VORNA_ACME_ORDER_CHALLENGES_READY ||
         state == VORNA_ACME_ORDER_CHALLENGE_WAITING || state == VORNA_ACME_ORDER_CERT_WAITING;
}

const char* vorna_acme_order_state_text(vorna_acme_order* order) {
  uint32_t state = read_state(order);
  // In these two states the order's own state name says little, so the account tells how far it
  // got or what went wrong.
  if ((state == VORNA_ACME_ORDER_ACCOUNT || state == VORNA_ACME_ORDER_ACCOUNT_ISSUE) && order->account)
    return vorna_acme_account_state_text(order->account);
  return vorna_acme_order_state_name(state);
}

// While the account is the trouble, its code is the one reported, read under its own lock;
// otherwise the code the last step published.
uint32_t vorna_acme_order_error_code(vorna_acme_order* order) {
  guard locked(order->lock);
  if (order->state == VORNA_ACME_ORDER_ACCOUNT_ISSUE && order->account) {
    guard locked(order->account->lock);
    return order->account->acme_error;
  }
  return order->errors.acme;
}

uint32_t vorna_acme_order_transport_error(vorna_acme_order* order) {
  guard locked(order->lock);
  if (order->state == VORNA_ACME_ORDER_ACCOUNT_ISSUE && order->account) {
    guard locked(order->account->lock);
    return order->account->transport_error;
  }
  return order->errors.transport;
}

// Appends to out in an error state and leaves it untouched in any other; the result is 1 either
// way.
int vorna_acme_order_challenge_text(vorna_acme_order* order, std::string& out) {
  guard locked(order->lock);
  if (order->state >= VORNA_ACME_ORDER_FIRST_ERROR) describe_error(order, out);
  return 1;
}

// For names a and b this gives {"identifiers": [{"type": "dns", "value": "a"},{"type": "dns",
// "value": "b"}]}. The quoting helper supplies the quotes around each name.
std::string vorna_acme_order_new_order_payload(const std::vector<std::string>& names) {
  std::string payload = "{\"identifiers\": [";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) payload += ',';
    payload += "{\"type\": \"dns\", \"value\": ";
    vorna_acme_json_quote(payload, names[i]);
    payload += '}';
  }
  return payload + "]}";
}

namespace {

// Logs a file that could not be written; false then.
bool written(vorna_acme_order* o, bool ok, const std::string& path) {
  if (ok) return true;
  // Saved before logging and set again after it, because writing the log may change the last error
  // that the caller goes on to read.
  uint32_t code = vorna_error_get();
  char text[256];
  vorna_error_text(code, text, sizeof text);
  vorna_acme_log_write(o->context.log, VORNA_ACME_LOG_ERRORS, "Cannot write the file %s: %s", path.c_str(), text);
  vorna_error_set(code);
  return false;
}

bool write_copy(vorna_acme_order* o, const std::string& path, const std::string& text) {
  // An empty path means no copy is wanted and counts as success.
  return path.empty() || written(o, vorna_cert_replace_file(path.c_str(), text.data(), text.size()) == 1, path);
}

}  // namespace

int vorna_acme_write_certificate(vorna_acme_order* order, std::string* name) {
  // Cleared first, so after a failure the order does not keep the name of an earlier file, which
  // would count as a stored certificate.
  name->clear();
  auto key_pem = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!key_pem || !vorna_cert_key_to_pem(order->key, key_pem.get())) return vorna_error_set(EINVAL), 0;
  std::string key_text(vorna_string_view(key_pem.get()));
  // The file starts with a marker line, the account's directory URL (an empty line without an
  // account) and the names joined by commas. The chain and then the private key follow, so the
  // file must be kept as private as the key.
  std::string text = "ACMECERT1\n" + (order->account ? order->account->directory_url : std::string()) + "\n";
  for (size_t i = 0; i < order->names.size(); ++i) text += (i ? "," : "") + order->names[i];
  text += "\n" + order->certificate_chain + "\n" + key_text;
  auto saved = vorna::ref<vorna_string>::adopt(
      vorna_cert_save_new_text(VORNA_CERT_ACME_SUFFIX, text.data(), text.size()));
  // The file has no name yet when saving fails, so the log shows a pattern with the suffix
  // instead.
  if (!written(order, bool(saved), std::string("*") + VORNA_CERT_ACME_SUFFIX)) return 0;
  *name = std::string(vorna_string_view(saved.get()));
  // Every copy is tried; the first failure is the one the order reports.
  bool all = true;
  uint32_t first_error = 0;
  // Must be called right after each write, while the last error still belongs to it. The code is
  // kept for the first failure alone, as all is false from then on.
  auto note = [&](bool ok) {
    if (!ok && all) first_error = vorna_error_get();
    all = all && ok;
  };
  for (size_t i = 0; i < order->key_copies.size(); ++i) {
    const std::string& key_path = order->key_copies[i];
    // Key and certificate paths are paired by position; a key without a partner gets an empty
    // certificate path, which write_copy skips.
    std::string cert_path = i < order->cert_copies.size() ? order->cert_copies[i] : std::string();
    // When both paths name the same file, key and chain go into it together. Two separate writes
    // would leave just the chain, since the second replaces the first.
    if (!key_path.empty() && vorna_ascii_iequals(cert_path, key_path)) {
      note(write_copy(order, key_path, key_text + "\n" + order->certificate_chain));
      continue;
    }
    note(write_copy(order, key_path, key_text));
    note(write_copy(order, cert_path, order->certificate_chain));
  }
  // Later copies may have changed the last error, so the first cause is put back for the caller to
  // report.
  if (!all) vorna_error_set(first_error);
  return all ? 1 : 0;
}
