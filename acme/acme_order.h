// An ACME order: obtains one certificate for the names of one configured
// host, step by step on the bot thread (account, new order, authorizations
// and their challenges, the certificate request, polling, download), and
// stores it with its key as a ".acme.crt" file of the certificates folder,
// plus the configured copies.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acme_transport.h"

struct vorna_acme_account;
struct vorna_acme_bot;
struct vorna_mempool;
struct vorna_nvlist;

// Order states; 32 and above are error states.
enum : uint32_t {
  VORNA_ACME_ORDER_QUEUED = 0,
  VORNA_ACME_ORDER_ACCOUNT = 1,
  VORNA_ACME_ORDER_NEWORDER = 2,
  VORNA_ACME_ORDER_AUTHZ = 3,
  VORNA_ACME_ORDER_CHALLENGES_REQUEST = 4,
  VORNA_ACME_ORDER_CHALLENGES_READY = 5,
  VORNA_ACME_ORDER_CHALLENGE_TEST = 6,
  VORNA_ACME_ORDER_CHALLENGE_WAITING = 7,
  VORNA_ACME_ORDER_CHALLENGE_VALID = 8,
  VORNA_ACME_ORDER_CHALLENGE_FAILED = 9,
  VORNA_ACME_ORDER_CHECK_PKEY = 10,
  VORNA_ACME_ORDER_CSR_SUBMIT = 11,
  VORNA_ACME_ORDER_CERT_WAITING = 12,
  VORNA_ACME_ORDER_CERT_GET = 13,
  VORNA_ACME_ORDER_CERT_READY = 14,
  VORNA_ACME_ORDER_RESTART_REQUIRED = 15,
  VORNA_ACME_ORDER_ACCOUNT_ISSUE = 32,
  VORNA_ACME_ORDER_NETWORK_ERROR = 33,
  VORNA_ACME_ORDER_PROTOCOL_ERROR = 34,
  VORNA_ACME_ORDER_ALL_CHALLENGES_FAILED = 35,
  VORNA_ACME_ORDER_NO_SUITABLE_CHALLENGES = 36,
  VORNA_ACME_ORDER_EXCHANGE_FAILED = 48,  // within a step only
  VORNA_ACME_ORDER_USER_ABORT = 64,
};
constexpr uint32_t VORNA_ACME_ORDER_FIRST_ERROR = 32;

// Challenge kinds and modes.
enum : uint32_t {
  VORNA_ACME_CHALLENGE_NONE = 0,
  VORNA_ACME_CHALLENGE_HTTP01 = 1,
  VORNA_ACME_CHALLENGE_DNS01 = 2,
};
enum : uint32_t {
  VORNA_ACME_MODE_DISABLED = 0,
  VORNA_ACME_MODE_AUTO = 1,
  VORNA_ACME_MODE_MANUAL = 2,
};

struct vorna_acme_challenge {
  uint32_t kind = VORNA_ACME_CHALLENGE_NONE;
  std::string token;
  std::string value;  // HTTP-01: key authorization; DNS-01: record value
  int32_t index = -1;
  uint32_t mode = VORNA_ACME_MODE_DISABLED;
};

struct vorna_acme_order {
  vorna_mempool* pool = nullptr;
  // Guards the state and what the console and the responder read.
  std::recursive_mutex lock;
  vorna_acme_account* account = nullptr;
  EVP_PKEY* key = nullptr;
  std::string file_name;  // last ".acme.crt" written
  std::vector<std::string> names;
  time_t due = 0;
  time_t restart_time = 0;
  time_t current_expiry = 0;
  uint32_t has_expiry = 0;
  uint32_t state = VORNA_ACME_ORDER_QUEUED;
  uint32_t steps_in_state = 0;
  int32_t selected_challenge = -1;
  std::string identifier;
  std::string finalize_url, order_url, certificate_url;
  vorna_nvlist* order_document = nullptr;
  uint32_t authz_index = 0;
  std::string authz_url;
  vorna_nvlist* authz_document = nullptr;
  std::string certificate_chain;
  vorna_acme_context context;
  vorna_acme_challenge http01;
  vorna_acme_challenge dns01;
  std::string challenge_error_type, challenge_error_detail;
  // Challenges of the current authorization that failed: never tried again.
  std::vector<int32_t> failed_challenges;
  std::string log_name;
  // The last exchange's errors and the type and detail of the authority's
  // last problem, as the console reads them: a step publishes them under
  // the lock when it ends (the context's own problem document changes
  // during every exchange).
  vorna_acme_errors errors;
  std::string problem_type, problem_detail;
  time_t next_step = 0;
  time_t last_new_order = 0;  // when newOrder was last posted, 0 for never
  uint32_t retry_delay = 0;
  std::vector<std::string> key_copies, cert_copies;
};

int vorna_acme_order_init(vorna_acme_order* order, vorna_mempool* pool);
void vorna_acme_order_free(vorna_acme_order* order);
// Binds the context to the bot's log, proxy and fetch routine, then the
// first account of that name; 0 when there is none.
int vorna_acme_order_bind_account(vorna_acme_order* order, vorna_acme_bot* bot, const char* account_name);
void vorna_acme_order_set_account(vorna_acme_order* order, vorna_acme_account* account);
int vorna_acme_order_add_name(vorna_acme_order* order, const char* name);
void vorna_acme_order_set_time_a(vorna_acme_order* order, time_t due);
void vorna_acme_order_set_time_b(vorna_acme_order* order, time_t restart_time);
void vorna_acme_order_set_expiry(vorna_acme_order* order, time_t expiry);
// Same primary name, ignoring case.
int vorna_acme_order_same_host(const vorna_acme_order* a, const vorna_acme_order* b);

// One step; 1 in a settled state, else 0 (also when not due).
int vorna_acme_order_step(vorna_acme_order* order, time_t now, const char* accept_language);

// Console actions and questions; the caller holds the bot's lock.
int vorna_acme_order_choose_challenge(vorna_acme_order* order, int32_t index);
int vorna_acme_order_retry(vorna_acme_order* order);
int vorna_acme_order_restart(vorna_acme_order* order);
int vorna_acme_order_abort(vorna_acme_order* order);
int vorna_acme_order_is_ready(vorna_acme_order* order);
int vorna_acme_order_is_challenging(vorna_acme_order* order);
int vorna_acme_order_is_waiting(vorna_acme_order* order);
int vorna_acme_order_challenge_failed(vorna_acme_order* order);
int vorna_acme_order_has_certificate(vorna_acme_order* order);
int vorna_acme_order_needs_restart(vorna_acme_order* order);
int vorna_acme_order_has_error(vorna_acme_order* order);
int vorna_acme_order_is_idle(vorna_acme_order* order);
// Whether its next-step time has come.
int vorna_acme_order_is_due(vorna_acme_order* order, time_t now);
const char* vorna_acme_order_state_name(uint32_t state);
const char* vorna_acme_order_state_text(vorna_acme_order* order);
uint32_t vorna_acme_order_error_code(vorna_acme_order* order);
uint32_t vorna_acme_order_transport_error(vorna_acme_order* order);
int vorna_acme_order_challenge_text(vorna_acme_order* order, std::string& out);
int vorna_acme_order_compare_due(const vorna_acme_order* a, const vorna_acme_order* b);

// The payloads the order sends.
std::string vorna_acme_order_new_order_payload(const std::vector<std::string>& names);
// Writes the ".acme.crt" file, then every copy, each whole or not at all
// (mode 0600). The file's bare name goes into *name, empty when it could not
// be written. 1 when every file was written; else 0 with the cause of the
// first failure as the last error, each failure logged with its path.
int vorna_acme_write_certificate(vorna_acme_order* order, std::string* name);
