// The antihack module (server level): every host counts its 4xx answers per
// client address in a sliding window; an address whose weighted count
// passes the threshold is banned for the ban period, and its connections
// are closed without an answer before a request is read. 400 and 401 weigh
// twice as much as 403, 404, 405 and 408; other 4xx answers keep an
// address watched without counting. The ban list survives restarts in the
// persistent data. Exempt ranges, always including 127.0.0.1 and ::1, are
// never counted nor banned.
//
// Both tables are bounded: an attacker who rotates addresses (a whole IPv6
// prefix is cheap) fills them with entries that live a whole window or ban
// period. A full watch table makes room for a new address by dropping the
// entry closest to its expiry; a full ban list makes room by dropping the
// ban that ends first.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "control/module.h"
#include "modules/ipcontrol/iprange_list.h"
#include "runtime/ipaddr.h"

struct vorna_conf_cursor;
struct vorna_datetime;
struct vorna_server;
struct vorna_trans;
struct vorna_vhost;

// Most addresses watched and banned at one time, unless a server's record
// says otherwise.
constexpr uint32_t VORNA_ANTIHACK_MAX_WATCHED = 16384;
constexpr uint32_t VORNA_ANTIHACK_MAX_BANS = 16384;

// Times are seconds since 1970 (UTC).
struct vorna_antihack_event {
  int64_t expiry;  // recorded time plus the monitor period
  uint32_t status;
};

struct vorna_antihack_watch {
  vorna_ipaddr_value address;
  // Only answers of the two weighed classes: an answer of neither class
  // would leave the counts alone when it expires, so it only moves
  // last_expiry on.
  std::vector<vorna_antihack_event> events;
  int64_t last_expiry;  // of the newest answer of any 4xx status; 0 while none
  uint32_t class_a;     // 400 and 401
  uint32_t class_b;     // 403, 404, 405 and 408
};

struct vorna_antihack_ban_entry {
  vorna_ipaddr_value address;
  int64_t until;
};

// Kept in the server slot "antihack". Counting holds the watch lock and,
// when it bans, takes the ban lock inside it; nothing takes them the other
// way round. Settings and exempt ranges are written only while configuring.
struct vorna_antihack_blacklist {
  std::recursive_mutex watch_lock;
  std::vector<vorna_antihack_watch> watch;
  std::recursive_mutex ban_lock;
  std::vector<vorna_antihack_ban_entry> bans;
  uint32_t ban_period = 300;
  uint32_t threshold = 15;
  uint32_t monitor_period = 120;
  uint32_t enabled = 0;
  vorna_iprange_list exempt;
  uint32_t max_watched = VORNA_ANTIHACK_MAX_WATCHED;
  uint32_t max_bans = VORNA_ANTIHACK_MAX_BANS;
};

extern const vorna_module vorna_antihack_module;

int vorna_antihack_install(vorna_slot_registry* const* schemas);
// The server's record (its tables and settings), or null.
vorna_antihack_blacklist* vorna_antihack_list(vorna_server* server);
int vorna_antihack_init(vorna_object* server);
// "enabled" (a bad value is critical and fails), then when enabled
// "banperiod", "threshold", "monitorperiod" (bad values only warn),
// "denied/ip" as exempt ranges, 127.0.0.1 and ::1, and the accept filter.
int vorna_antihack_configure(vorna_object* server, vorna_conf_cursor* cursor);
int vorna_antihack_add_exempt(vorna_server* server, const char* text);
// Puts the response counter on the host's VORNA_HOST_HOOK_LOG list when
// the server's module is enabled; 1 otherwise.
int vorna_antihack_attach(vorna_server* server, vorna_vhost* host);

// VORNA_SERVER_HOOK_CONNECTION, for each connection and again before each
// HTTP/1.x request on it: ABORT for a banned peer.
uint32_t vorna_antihack_accept_filter(vorna_trans* trans, void* conn);
// VORNA_SERVER_HOOK_RECEIVED, after the forwarded address: ABORT when a
// trusted proxy names a banned client for the request.
uint32_t vorna_antihack_request_filter(vorna_trans* trans, void* extra);
// VORNA_HOST_HOOK_LOG: counts a 4xx answer against the client.
uint32_t vorna_antihack_count_response(vorna_trans* trans, void* extra);

// Counts one answer with the status for the address, received at the time
// (seconds since 1970); bans it once it has passed the threshold. 1 when
// the address was banned by this answer.
int vorna_antihack_record_answer(vorna_server* server, const vorna_ipaddr_value* address, uint32_t status,
                                 int64_t received);
// Bans the address until the time; null means now plus the ban period. A
// longer ban of the same address stays.
int vorna_antihack_ban(vorna_server* server, const vorna_ipaddr_value* address, const vorna_datetime* until);
// 1 when a ban of the address is in force (expired bans met on the way go).
int vorna_antihack_banned(vorna_server* server, const vorna_ipaddr_value* address);
// Writes or reads the ban list: "blackip" elements with "ip" and "until".
int vorna_antihack_persist(vorna_object* server, vorna_conf_cursor* cursor);
