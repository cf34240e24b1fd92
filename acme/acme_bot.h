// The ACME client of the server process ("ACME Bot"): the accounts, the
// orders, the certificate store, the shared log and the thread that steps
// the orders once a second. The server body creates it, hands it the
// outgoing HTTP client's fetch routine and a routine that stops the server
// for a restart, and publishes it in vorna_acme_current_bot.
//
// Lock order: bot, then order, then account. No exchange with an authority
// happens under the bot's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acme_account.h"
#include "acme/acme_log.h"
#include "acme/acme_order.h"
#include "acme/acme_store.h"
#include "http/outgoing.h"

struct vorna_mempool;
struct vorna_thread;

// Asks the server to stop so that its master starts a new process.
using vorna_acme_restart_fn = void (*)(void* argument);

struct vorna_acme_bot {
  std::recursive_mutex lock;
  // Held through pointers: orders point at their account, the console and
  // the responder at both, across appends.
  std::vector<std::unique_ptr<vorna_acme_account>> accounts;
  std::vector<std::unique_ptr<vorna_acme_order>> orders;  // earliest due first
  vorna_thread* thread = nullptr;
  std::atomic<uint32_t> running{0};
  uint32_t stop = 0;
  uint32_t generation = 0;
  uint32_t sorted_generation = 0;  // the bot thread's last sort
  uint32_t renewal_delta = 2592000;
  uint32_t restart_delta = 3600;
  vorna_acme_store store;
  vorna_acme_restart_fn restart = nullptr;
  void* restart_argument = nullptr;
  vorna_acme_log log;
  std::string accept_language;
  uint32_t retry_delta = 0;
  vorna_httpclient_proxy proxy{};
  vorna_httpclient_fetch_fn fetch = nullptr;
  vorna_mempool* pool = nullptr;
};

// The bot of this process, or null; read by the console and the responder.
extern std::atomic<vorna_acme_bot*> vorna_acme_current_bot;

int vorna_acme_bot_init(vorna_acme_bot* bot, vorna_mempool* pool);
// Waits for the thread to end, then releases everything.
void vorna_acme_bot_free(vorna_acme_bot* bot);
int vorna_acme_bot_lock(vorna_acme_bot* bot);
void vorna_acme_bot_unlock(vorna_acme_bot* bot);
void vorna_acme_bot_set_language(vorna_acme_bot* bot, const char* language);
int vorna_acme_bot_set_log(vorna_acme_bot* bot, const char* path, uint32_t level);
int vorna_acme_bot_add_account(vorna_acme_bot* bot, std::unique_ptr<vorna_acme_account> account);
// Takes the order over, or merges its copy paths into the order that has the
// same primary name and frees it; 1 on success.
int vorna_acme_bot_add_order(vorna_acme_bot* bot, std::unique_ptr<vorna_acme_order> order, const char* key_copy,
                             const char* cert_copy);
int vorna_acme_bot_start(vorna_acme_bot* bot);
void vorna_acme_bot_stop(vorna_acme_bot* bot);
// One pass over the orders (what the thread does each round); answers
// whether another pass is wanted at once, and sets *restart when an order
// asks for one.
bool vorna_acme_bot_pass(vorna_acme_bot* bot, bool* restart);
int vorna_acme_activity_signature(vorna_acme_bot* bot, std::string& out);
// Whether some order answers HTTP-01 challenges by itself.
bool vorna_acme_bot_needs_responder(vorna_acme_bot* bot);
// The key authorization the responder sends for a host and a request path,
// or empty when no order waits for it; a hit lets an order in
// CHALLENGES_READY choose that challenge.
std::string vorna_acme_bot_http01_answer(vorna_acme_bot* bot, const char* host, const char* path);
