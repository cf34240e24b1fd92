/*
 * Drives the registration of an ACME account as a small state machine on a protocol context lent
 * by the caller. Repeated steps take it from QUEUED through NEWACCOUNT to READY or an error state,
 * and a further step then hands the saved URL and directory to the caller's context. The account's
 * lock is held for short reads and writes of shared fields but not during the exchanges with the
 * authority, so the console's threads can read state and errors meanwhile.
 */
#include "acme/acme_account.h"

#include "acme/acme_json.h"
#include "acme/acme_log.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

struct state_row {
  uint32_t value;
  const char* name;
};
// Searched by value from the front, so the order of rows is free; a state without a row is shown
// as unknown.
constexpr state_row state_table[] = {
    {VORNA_ACME_ACCOUNT_QUEUED, "ACME_ACCOUNT_STATE_QUEUED"},
    {VORNA_ACME_ACCOUNT_NEWPKEY, "ACME_ACCOUNT_STATE_NEWPKEY"},
    {VORNA_ACME_ACCOUNT_NEWACCOUNT, "ACME_ACCOUNT_STATE_NEWACCOUNT"},
    {VORNA_ACME_ACCOUNT_READY, "ACME_ACCOUNT_STATE_READY"},
    {VORNA_ACME_ACCOUNT_NEW_TERMSOFSERVICE, "ACME_ACCOUNT_STATE_NEW_TERMSOFSERVICE"},
    {VORNA_ACME_ACCOUNT_EXTERNAL_ACCOUNT_REQUIRED, "ACME_ACCOUNT_STATE_EXTERNAL_ACCOUNT_REQUIRED"},
    {VORNA_ACME_ACCOUNT_NETWORK_ERROR, "ACME_ACCOUNT_STATE_NETWORK_ERROR"},
    {VORNA_ACME_ACCOUNT_PROTOCOL_ERROR, "ACME_ACCOUNT_STATE_PROTOCOL_ERROR"},
    {VORNA_ACME_ACCOUNT_PKEY_ERROR, "ACME_ACCOUNT_STATE_PKEY_ERROR"},
};

// Answers a new list for the caller to drop: empty when the source is null, null when no list
// could be created.
vorna_nvlist* copy_list(vorna_nvlist* source) {
  vorna_nvlist* copy = vorna_nvlist_new(1);
  if (copy && source) vorna_nvlist_add_all(copy, source);
  return copy;
}

// The caller holds the account's lock. Text is appended, transport part first: a transport text T,
// type P and detail D give "T - P (D)".
void error_description(vorna_acme_account* account, std::string& out) {
  if (account->transport_error) {
    char text[256];
    vorna_error_text(account->transport_error, text, sizeof text);
    out += text;
    if (!account->problem_detail.empty() || !account->problem_type.empty()) out += " - ";
  }
  if (!account->problem_detail.empty()) out += account->problem_type + " (" + account->problem_detail + ")";
}

// The console reads the transport error while the bot registers.
void keep_errors(vorna_acme_account* account, const vorna_acme_errors& errors, uint32_t* acme_error) {
  // The transport code goes to the shared account, the client error code to the caller. Calling
  // this before the result is tested records a failed exchange too.
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  account->transport_error = errors.transport;
  *acme_error = errors.acme;
}

// Registration: 1 on success; the client error code decides how a failure
// is classed. It starts from the key alone: newAccount is signed with the
// JWK, also after an attempt that got as far as the account URL.
bool register_account(vorna_acme_account* account, vorna_acme_context* context, uint32_t* acme_error) {
  context->kid.clear();
  vorna_acme_errors errors;
  bool ok = vorna_acme_load_directory(context, &errors) == 1;
  keep_errors(account, errors, acme_error);
  if (!ok) return false;
  {
    std::lock_guard<std::recursive_mutex> guard(account->lock);
    account->terms_url = vorna_acme_json_get(context->directory, "meta.termsOfService");
  }
  std::string payload = vorna_acme_account_payload(account->email);
  uint16_t status = 0;
  auto headers = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
  auto body = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  ok = vorna_acme_post(context, "newAccount", nullptr, payload.c_str(), &status, headers.get(), body.get(), &errors);
  keep_errors(account, errors, acme_error);
  if (!ok) return false;
  vorna_string* location = vorna_nvlist_peek(headers.get(), "Location");
  // Copied at once because the next request reuses the header list. A reply without the URL counts
  // as a failure, since the refresh below is addressed to it.
  context->kid = location ? std::string(vorna_string_view(location)) : std::string();
  if (context->kid.empty()) {
    *acme_error = VORNA_ACME_ERROR_NO_KID;
    return false;
  }
  // Refreshes the contact of an account that existed already.
  ok = vorna_acme_post(context, nullptr, context->kid.c_str(), payload.c_str(), &status, headers.get(), body.get(),
                       &errors);
  keep_errors(account, errors, acme_error);
  if (!ok) context->kid.clear();
  return ok;
}

}  // namespace

// The quoting covers the whole contact string, prefix included, so a quote or backslash in the
// address cannot end the JSON string early.
std::string vorna_acme_account_payload(const std::string& email) {
  std::string payload = "{\"termsOfServiceAgreed\": true, \"contact\": [";
  vorna_acme_json_quote(payload, "mailto:" + email);
  return payload + "]}";
}

// Null texts become empty strings, so later c_str() calls need no null test. The result is 0 when
// the directory list cannot be created; the empty list stands for "nothing registered yet".
int vorna_acme_account_init(vorna_acme_account* account, vorna_mempool* pool, const char* name,
                            const char* directory_url, const char* email, const char* key_file) {
  account->pool = pool;
  account->name = name ? name : "";
  account->directory_url = directory_url ? directory_url : "";
  account->email = email ? email : "";
  account->key_file = key_file ? key_file : "";
  account->saved_directory = vorna_nvlist_new(1);
  return account->saved_directory ? 1 : 0;
}

void vorna_acme_account_free(vorna_acme_account* account) { vorna_drop(account->saved_directory); }

const char* vorna_acme_account_state_name(uint32_t state) {
  for (const auto& row : state_table)
    if (row.value == state) return row.name;
  return "acme_account_unknown_state";
}

// The lock covers the reading of the state; the answer is a literal and stays valid after the
// release.
const char* vorna_acme_account_state_text(vorna_acme_account* account) {
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  return vorna_acme_account_state_name(account->state);
}

// One comparison finds the errors: READY (3) gives 0, NETWORK_ERROR (18) gives 1.
int vorna_acme_account_has_error(vorna_acme_account* account) {
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  return account->state >= VORNA_ACME_ACCOUNT_FIRST_ERROR ? 1 : 0;
}

// Answers 1 with or without an error; without one, the output text is left as it was.
int vorna_acme_account_error_text(vorna_acme_account* account, std::string& out) {
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  if (account->state >= VORNA_ACME_ACCOUNT_FIRST_ERROR) error_description(account, out);
  return 1;
}

// The step after this starts over from QUEUED. PROTOCOL_ERROR and PKEY_ERROR stay as they are.
void vorna_acme_account_reset_network_error(vorna_acme_account* account) {
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  if (account->state == VORNA_ACME_ACCOUNT_NETWORK_ERROR) account->state = VORNA_ACME_ACCOUNT_QUEUED;
}

void vorna_acme_account_add_orders(vorna_acme_account* account, int32_t delta) {
  if (!account) return;
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  // The count stops at zero: 1 with a delta of -3 gives 0, not -2.
  account->order_count = account->order_count + delta < 0 ? 0 : account->order_count + delta;
}

int32_t vorna_acme_account_use_count(vorna_acme_account* account) {
  if (!account) return 0;
  std::lock_guard<std::recursive_mutex> guard(account->lock);
  return account->order_count;
}

// With a usable context, a queued account that registers well answers 0 from QUEUED, 0 from
// NEWACCOUNT and 1 from READY. The step that reaches READY does not settle yet.
int vorna_acme_account_step(vorna_acme_account* account, vorna_acme_context* context, const char* accept_language) {
  auto init_context = [&] {
    return vorna_acme_context_init(context, account->directory_url.c_str(), account->key_file.c_str(), context->log,
                                   accept_language) == 1;
  };
  // A context that cannot be set up settles the account at once as PKEY_ERROR, whatever state it
  // was in.
  if (!vorna_acme_context_is_usable(context) && !init_context()) {
    std::lock_guard<std::recursive_mutex> guard(account->lock);
    account->state = VORNA_ACME_ACCOUNT_PKEY_ERROR;
    return 1;
  }
  uint32_t old_state;
  {
    std::lock_guard<std::recursive_mutex> guard(account->lock);
    // The switch works from this snapshot, so no lock is held across its requests.
    old_state = account->state;
  }
  uint32_t new_state = old_state;
  int settled = 0;
  vorna_acme_log_scope scope(context->log, account->name.c_str());
  switch (old_state) {
    case VORNA_ACME_ACCOUNT_QUEUED: {
      uint32_t ignored = 0;
      keep_errors(account, {}, &ignored);
      new_state = vorna_acme_context_is_usable(context) || init_context() ? VORNA_ACME_ACCOUNT_NEWACCOUNT
                                                                          : VORNA_ACME_ACCOUNT_PKEY_ERROR;
      break;
    }
    case VORNA_ACME_ACCOUNT_NEWPKEY:
      new_state = VORNA_ACME_ACCOUNT_NEWACCOUNT;
      break;
    case VORNA_ACME_ACCOUNT_NEWACCOUNT: {
      uint32_t acme_error = 0;
      if (register_account(account, context, &acme_error)) {
        std::lock_guard<std::recursive_mutex> guard(account->lock);
        new_state = VORNA_ACME_ACCOUNT_READY;
        // The account needs its own copy, because the context belongs to the order that happened
        // to trigger the registration.
        vorna_drop(account->saved_directory);
        account->saved_directory = copy_list(context->directory);
        account->kid = context->kid;
      } else if (acme_error) {
        std::lock_guard<std::recursive_mutex> guard(account->lock);
        // Chosen by a nonzero client error code, such as the one for a missing account URL; a zero
        // code means NETWORK_ERROR.
        new_state = VORNA_ACME_ACCOUNT_PROTOCOL_ERROR;
        account->problem_detail = vorna_acme_json_get(context->problem, "detail");
        account->problem_type = vorna_acme_json_get(context->problem, "type");
        account->acme_error = acme_error;
      } else {
        new_state = VORNA_ACME_ACCOUNT_NETWORK_ERROR;
      }
      break;
    }
    default: {
      // Ready or failed: the order works with what the registration left.
      // A failed registration left no directory; an empty one in the
      // context would pass for loaded and spoil the next attempt.
      vorna_drop(context->directory);
      // A copy, not the account's own list: the drop above would otherwise release the account's
      // list on a later step.
      if (vorna_nvlist_count(account->saved_directory)) context->directory = copy_list(account->saved_directory);
      std::lock_guard<std::recursive_mutex> guard(account->lock);
      if (!account->kid.empty()) {
        context->kid = account->kid;
        vorna_acme_log_write(context->log, VORNA_ACME_LOG_PROTOCOL, "Account kid is %s", account->kid.c_str());
      }
      settled = 1;
      break;
    }
  }
  // A settled step writes no state, so a console reset from NETWORK_ERROR to QUEUED that arrives
  // meanwhile is not overwritten.
  if (new_state != old_state) {
    std::lock_guard<std::recursive_mutex> guard(account->lock);
    vorna_acme_log_write(context->log, VORNA_ACME_LOG_PROTOCOL, "Moved from state %s(%d) to %s(%d)",
                         vorna_acme_account_state_name(old_state), int(old_state),
                         vorna_acme_account_state_name(new_state), int(new_state));
    account->state = new_state;
    if (new_state >= VORNA_ACME_ACCOUNT_FIRST_ERROR) {
      std::string text;
      error_description(account, text);
      vorna_acme_error_text(text, account->acme_error);
      vorna_acme_log_write(context->log, VORNA_ACME_LOG_ERRORS, "Error: %s", text.c_str());
    }
  }
  return settled;
}
