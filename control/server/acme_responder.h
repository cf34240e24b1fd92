// The HTTP-01 challenge responder of the ACME bot: a server hook that
// answers "/.well-known/acme-challenge/<token>" for the names of orders
// that wait for the authority's check, before any host's own lists run,
// and a catch-all host on port 80 that refuses whatever else arrives there
// for a name no configured host has.
#pragma once

#include <cstdint>

struct vorna_acme_bot;
struct vorna_server;
struct vorna_trans;

// Binds the bot to the server (its restart request stops that server) and,
// when some order answers HTTP-01 challenges by itself, installs the hook
// and the catch-all host. 1 when nothing was needed or all was installed.
int vorna_acme_responder_install(vorna_acme_bot* bot, vorna_server* server);
uint32_t vorna_acme_responder_hook(vorna_trans* trans, void* extra);
uint32_t vorna_acme_responder_deny(vorna_trans* trans, void* extra);
