// An ACME account: the client's identity at one certificate authority (a
// directory URL, an RSA key file of the certificates folder and a contact
// address). It is registered lazily by the first order that needs it, on
// that order's protocol context; later orders copy its account URL and
// directory instead of registering again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "acme/acme_transport.h"

struct vorna_mempool;
struct vorna_nvlist;
struct vorna_string;

// Account states; 16 and above are error states.
enum : uint32_t {
  VORNA_ACME_ACCOUNT_QUEUED = 0,
  VORNA_ACME_ACCOUNT_NEWPKEY = 1,
  VORNA_ACME_ACCOUNT_NEWACCOUNT = 2,
  VORNA_ACME_ACCOUNT_READY = 3,
  VORNA_ACME_ACCOUNT_NEW_TERMSOFSERVICE = 16,
  VORNA_ACME_ACCOUNT_EXTERNAL_ACCOUNT_REQUIRED = 17,
  VORNA_ACME_ACCOUNT_NETWORK_ERROR = 18,
  VORNA_ACME_ACCOUNT_PROTOCOL_ERROR = 19,
  VORNA_ACME_ACCOUNT_PKEY_ERROR = 20,
};
constexpr uint32_t VORNA_ACME_ACCOUNT_FIRST_ERROR = 16;

struct vorna_acme_account {
  vorna_mempool* pool = nullptr;
  // Guards state, errors, problem fields, kid, terms URL and the order
  // count against the console's threads.
  std::recursive_mutex lock;
  std::string name;  // also the log prefix of its work
  std::string directory_url;
  std::string email;
  std::string key_file;
  std::string kid;
  vorna_nvlist* saved_directory = nullptr;
  std::string terms_url;
  uint32_t state = VORNA_ACME_ACCOUNT_QUEUED;
  uint32_t transport_error = 0;
  std::string problem_detail;
  std::string problem_type;
  uint32_t acme_error = 0;
  int32_t order_count = 0;
};

int vorna_acme_account_init(vorna_acme_account* account, vorna_mempool* pool, const char* name,
                            const char* directory_url, const char* email, const char* key_file);
void vorna_acme_account_free(vorna_acme_account* account);
// One step on the context of the order that needs the account: 1 when it is
// settled (READY or an error), 0 when it must be stepped again.
int vorna_acme_account_step(vorna_acme_account* account, vorna_acme_context* context, const char* accept_language);
int vorna_acme_account_has_error(vorna_acme_account* account);
const char* vorna_acme_account_state_text(vorna_acme_account* account);
const char* vorna_acme_account_state_name(uint32_t state);
int vorna_acme_account_error_text(vorna_acme_account* account, std::string& out);
void vorna_acme_account_reset_network_error(vorna_acme_account* account);
void vorna_acme_account_add_orders(vorna_acme_account* account, int32_t delta);
int32_t vorna_acme_account_use_count(vorna_acme_account* account);

// The new-account payload for an address, JSON-escaped.
std::string vorna_acme_account_payload(const std::string& email);
