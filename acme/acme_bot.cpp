/*
 * Runs the server's ACME work on a background thread that steps the orders one after another and
 * sleeps between passes unless an order can go on at once. Other threads add orders or fetch a
 * challenge answer under the bot's lock, which the thread gives up around each step. An added
 * order raises a generation counter, which ends the running pass and makes the next one sort
 * again. Shutdown sets the stop flag and waits for the running flag to clear before it releases
 * anything.
 */
#include "acme/acme_bot.h"

#include <algorithm>
#include <cstring>

#include "runtime/ascii.h"
#include "runtime/object.h"
#include "runtime/thread.h"

std::atomic<vorna_acme_bot*> vorna_acme_current_bot{nullptr};

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t round_ms = 1000;
// Counted in sleeps, not passes: the store is cleaned after the first sleep and again 362 sleeps
// later, about six minutes at 1000 ms each.
constexpr uint32_t clean_every = 362;
constexpr const char* challenge_prefix = "/.well-known/acme-challenge/";

void bot_thread(void* argument) {
  auto* bot = static_cast<vorna_acme_bot*>(argument);
  vorna_acme_log_write(&bot->log, VORNA_ACME_LOG_STATES, "ACME Bot is starting");
  uint32_t cycle = 0;
  for (;;) {
    bool restart = false;
    bool again = vorna_acme_bot_pass(bot, &restart);
    bool stopping;
    {
      guard locked(bot->lock);
      stopping = bot->stop || restart;
      // A restart request stops the thread as well; the restart routine is then called with the
      // bot's lock released.
      if (stopping) bot->stop = 1;
    }
    if (restart) {
      vorna_acme_log_write(&bot->log, VORNA_ACME_LOG_STATES, "ACME Bot is requesting a server restart");
      if (bot->restart) bot->restart(bot->restart_argument);
    }
    if (stopping) break;
    if (again) continue;
    vorna_thread_sleep_ms(round_ms);
    if (cycle == 0) {
      guard locked(bot->lock);
      vorna_acme_store_clean(&bot->store, 0);
    }
    cycle = cycle + 1 >= clean_every ? 0 : cycle + 1;
  }
  vorna_acme_log_write(&bot->log, VORNA_ACME_LOG_STATES, "ACME Bot is stopping");
  vorna_acme_log_close(&bot->log);
  // Must stay the last access to the bot, because vorna_acme_bot_free starts releasing it once
  // this reads 0.
  bot->running = 0;
}

}  // namespace

int vorna_acme_bot_init(vorna_acme_bot* bot, vorna_mempool* pool) {
  bot->pool = pool;
  vorna_acme_log_init(&bot->log, pool);
  vorna_acme_store_init(&bot->store, pool, &bot->log);
  return 1;
}

void vorna_acme_bot_free(vorna_acme_bot* bot) {
  vorna_acme_bot_stop(bot);
  // The thread reads the bot until its pass ends.
  while (bot->running) vorna_thread_sleep_ms(50);
  vorna_drop(bot->thread);
  // Orders point at their accounts, so they go first. The log goes last because the store was
  // given its address.
  for (auto& order : bot->orders) vorna_acme_order_free(order.get());
  bot->orders.clear();
  for (auto& account : bot->accounts) vorna_acme_account_free(account.get());
  bot->accounts.clear();
  vorna_acme_store_free(&bot->store);
  vorna_acme_log_free(&bot->log);
}

// A null bot gives 0 and takes no lock; unlock belongs only after an answer of 1.
int vorna_acme_bot_lock(vorna_acme_bot* bot) {
  if (!bot) return 0;
  bot->lock.lock();
  return 1;
}

void vorna_acme_bot_unlock(vorna_acme_bot* bot) { bot->lock.unlock(); }

void vorna_acme_bot_set_language(vorna_acme_bot* bot, const char* language) {
  guard locked(bot->lock);
  if (!language || !*language) {
    bot->accept_language.clear();
    return;
  }
  bot->accept_language = language;
  // "de" becomes "de, en;q=0.5", which keeps English as second choice; "en" stays alone.
  if (std::strcmp(language, "en") != 0) bot->accept_language += ", en;q=0.5";
}

int vorna_acme_bot_set_log(vorna_acme_bot* bot, const char* path, uint32_t level) {
  vorna_acme_log_set_level(&bot->log, level);
  return vorna_acme_log_open(&bot->log, path);
}

int vorna_acme_bot_add_account(vorna_acme_bot* bot, std::unique_ptr<vorna_acme_account> account) {
  if (!account) return 0;
  guard locked(bot->lock);
  bot->accounts.push_back(std::move(account));
  return 1;
}

int vorna_acme_bot_add_order(vorna_acme_bot* bot, std::unique_ptr<vorna_acme_order> order, const char* key_copy,
                             const char* cert_copy) {
  if (!order) return 0;
  guard locked(bot->lock);
  vorna_acme_order* target = order.get();
  for (auto& existing : bot->orders)
    if (vorna_acme_order_same_host(existing.get(), order.get())) target = existing.get();
  // Both lists grow by one entry, blank for a null path, so that a key path and its certificate
  // path are added as a pair.
  target->key_copies.emplace_back(key_copy ? key_copy : "");
  target->cert_copies.emplace_back(cert_copy ? cert_copy : "");
  if (target != order.get()) {
    vorna_acme_order_free(order.get());
    return 1;
  }
  // The number comes from the list size at this moment and stays when sorting moves the order: the
  // third one added remains "Order #3".
  order->log_name = "Order #" + std::to_string(bot->orders.size() + 1);
  bot->orders.push_back(std::move(order));
  ++bot->generation;
  return 1;
}

int vorna_acme_bot_start(vorna_acme_bot* bot) {
  guard locked(bot->lock);
  if (bot->thread) return 1;
  // Set before the thread exists: a thread that ended early would otherwise have its 0
  // overwritten, and vorna_acme_bot_free would wait without end.
  bot->running = 1;
  bot->thread = vorna_thread_create(nullptr, bot_thread, bot, 0);
  if (!bot->thread) bot->running = 0;
  return bot->thread ? 1 : 0;
}

void vorna_acme_bot_stop(vorna_acme_bot* bot) {
  guard locked(bot->lock);
  bot->stop = 1;
  // Ends the round's sleep at once.
  if (bot->thread) vorna_thread_cancel(bot->thread);
}

// The caller must not hold the bot's lock. It is recursive, so the unlock in the loop would
// release one level and the step would still run under it.
bool vorna_acme_bot_pass(vorna_acme_bot* bot, bool* restart) {
  bool again = false;
  guard locked(bot->lock);
  if (bot->sorted_generation != bot->generation) {
    std::stable_sort(bot->orders.begin(), bot->orders.end(), [](const auto& a, const auto& b) {
      return vorna_acme_order_compare_due(a.get(), b.get()) < 0;
    });
    bot->sorted_generation = bot->generation;
  }
  uint32_t generation = bot->generation;
  for (size_t i = 0; i < bot->orders.size() && !bot->stop && generation == bot->generation; ++i) {
    vorna_acme_order* order = bot->orders[i].get();
    // Copied while locked, since vorna_acme_bot_set_language can change it during the step.
    std::string language = bot->accept_language;
    bot->lock.unlock();
    time_t now = time(nullptr);
    int settled = vorna_acme_order_step(order, now, language.empty() ? nullptr : language.c_str());
    // An order that stalls waits for its time, not for the next pass.
    if (!settled && !vorna_acme_order_is_idle(order) && !vorna_acme_order_has_error(order) &&
        vorna_acme_order_is_due(order, now))
      again = true;
    if (settled && vorna_acme_order_needs_restart(order)) *restart = true;
    bot->lock.lock();
  }
  // If an order added during a step moves the generation from 3 to 4, the loop ends and the answer
  // is true, so the next pass sorts and starts over without a sleep.
  return again || generation != bot->generation;
}

// Appends a letter and list position for orders in a notable state: CHALLENGES_READY at 0 and
// CERT_READY at 2 give "t0r2". Errors add "e", except CHALLENGE_FAILED, which adds nothing.
int vorna_acme_activity_signature(vorna_acme_bot* bot, std::string& out) {
  if (!bot) return 0;
  guard locked(bot->lock);
  for (size_t i = 0; i < bot->orders.size(); ++i) {
    vorna_acme_order* order = bot->orders[i].get();
    uint32_t state;
    {
      guard order_locked(order->lock);
      state = order->state;
    }
    if (state == VORNA_ACME_ORDER_CHALLENGES_READY)
      out += "t" + std::to_string(i);
    else if (state >= VORNA_ACME_ORDER_FIRST_ERROR && state != VORNA_ACME_ORDER_CHALLENGE_FAILED)
      out += "e" + std::to_string(i);
    else if (state == VORNA_ACME_ORDER_CERT_READY)
      out += "r" + std::to_string(i);
  }
  return 1;
}

bool vorna_acme_bot_needs_responder(vorna_acme_bot* bot) {
  guard locked(bot->lock);
  return std::any_of(bot->orders.begin(), bot->orders.end(),
                     [](const auto& order) { return order->http01.mode == VORNA_ACME_MODE_AUTO; });
}

std::string vorna_acme_bot_http01_answer(vorna_acme_bot* bot, const char* host, const char* path) {
  std::string_view request_path = path ? path : "";
  // Both tests must hold, so a prefix in another letter case gets the empty answer.
  if (!vorna_ascii_istarts_with(request_path, challenge_prefix) ||
      request_path.compare(0, strlen(challenge_prefix), challenge_prefix) != 0)
    return {};
  guard locked(bot->lock);
  for (auto& owned : bot->orders) {
    vorna_acme_order* order = owned.get();
    if (!vorna_acme_order_is_challenging(order)) continue;
    std::string value, identifier;
    int32_t index;
    {
      guard order_locked(order->lock);
      // Index -1 means there is no challenge to answer. The matching values are copied out under
      // the order's lock, and the log line and the choice follow after its release.
      if (order->http01.index == -1 || !vorna_ascii_iequals(order->identifier, host ? host : "") ||
          request_path != challenge_prefix + order->http01.token)
        continue;
      value = order->http01.value;
      identifier = order->identifier;
      index = order->http01.index;
    }
    vorna_acme_log_scope scope(&bot->log, order->log_name.c_str());
    vorna_acme_log_scope inner(&bot->log, "HTTPResponder");
    vorna_acme_log_write(&bot->log, VORNA_ACME_LOG_STATES, "Got a hit for the HTTP challenge on domain [%s]",
                         identifier.c_str());
    vorna_acme_order_choose_challenge(order, index);
    return value;
  }
  return {};
}
