/*
 * Connects the ACME bot to the running server. Installation first gives the bot a way to stop the
 * server, then, only if the bot needs it, adds a request hook and a catch-all host. The hook
 * answers a GET for which the bot has a challenge answer and lets other requests continue; those
 * that end up at the catch-all host get a 403.
 */
#include "control/server/acme_responder.h"

#include <string>

#include "acme/acme_bot.h"
#include "control/module.h"
#include "control/server/srvproc.h"
#include "http/hook.h"
#include "http/response.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

constexpr uint16_t challenge_port = 80;
constexpr int64_t restart_grace_ms = 5000;
constexpr const char* responder_id = "ACMEBot Challenge Responder";

void stop_for_restart(void* server) { vorna_server_stop(static_cast<vorna_server*>(server), restart_grace_ms); }

bool add_catch_all_host(vorna_server* server) {
  auto host = vorna::ref<vorna_vhost>::adopt(
      vorna_vhost_create(vorna_context_default_pool(), VORNA_OBJECT_LOCKED, nullptr, challenge_port, nullptr, ""));
  // The chain stops at the first step that fails, and a null host ends it before anything is
  // called on it.
  return host && vorna_vhost_add_bind_address(host.get(), "*") &&
         vorna_object_set_attribute_schema(host.get(), vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_HOST]) &&
         vorna_vhost_add_hook(host.get(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_LAST,
                              vorna_acme_responder_deny) &&
         vorna_server_add_host(server, host.get()) &&
         vorna_vhost_set_flags(host.get(), VORNA_VHOST_ENABLED | VORNA_VHOST_FALLBACK) &&
         vorna_vhost_set_id(host.get(), responder_id);
}

}  // namespace

int vorna_acme_responder_install(vorna_acme_bot* bot, vorna_server* server) {
  if (!bot) return 1;
  {
    // Routine and argument are written under one lock, so a reader holding it never sees one
    // without the other. The block releases the lock before the bot is queried below.
    std::lock_guard<std::recursive_mutex> locked(bot->lock);
    bot->restart = stop_for_restart;
    bot->restart_argument = server;
  }
  // The restart binding above stays in place even when no responder is needed.
  if (!vorna_acme_bot_needs_responder(bot)) return 1;
  return vorna_server_add_hook(server, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_FIRST,
                               vorna_acme_responder_hook) &&
                 add_catch_all_host(server)
             ? 1
             : 0;
}

uint32_t vorna_acme_responder_hook(vorna_trans* trans, void*) {
  vorna_acme_bot* bot = vorna_acme_current_bot;
  if (!bot || !trans || trans->method != VORNA_METHOD_GET || !trans->path) return VORNA_HOOK_CONTINUE;
  std::string answer = vorna_acme_bot_http01_answer(bot, trans->host ? vorna_string_text(trans->host) : "",
                                                    vorna_string_text(trans->path));
  // An empty answer means the bot has nothing for this host and path, so the request takes its
  // normal course.
  if (answer.empty()) return VORNA_HOOK_CONTINUE;
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_type(trans, "text/plain");
  vorna_trans_send(trans, answer.data(), answer.size());
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

uint32_t vorna_acme_responder_deny(vorna_trans* trans, void*) {
  vorna_trans_set_status(trans, 403);
  return VORNA_HOOK_HANDLED;
}
