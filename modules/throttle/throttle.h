// The throttle_server module: the bandwidth of all responses together, the
// bandwidth towards each client address, and how many requests one client
// address may have in progress. Bandwidth is handed out in one-second
// slots: a piece of a response body that reaches the server's output
// filters waits, with a growing random back-off, until the groups it draws
// on have bytes left in the current second, and goes on in a piece no
// larger than what is left. Requests beyond the per-address limit are
// answered 429.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/module.h"
#include "runtime/ipaddr.h"

struct vorna_server;
struct vorna_trans;

// A bandwidth group: the total one or one client address's. Shared by the
// flows drawing on it.
struct vorna_throttle_group {
  uint32_t current_slot;
  float used;     // bytes granted in the current slot, never below 0
  uint32_t rate;  // bytes per second
  vorna_ipaddr_value address;
};

// One response being throttled.
struct vorna_throttle_flow {
  uint32_t id;
  uint32_t granted;     // its latest grant, 0 after accounting
  uint32_t grant_slot;  // the slot of that grant
  std::vector<std::shared_ptr<vorna_throttle_group>> groups;
};

struct vorna_throttle_ipcount {
  vorna_ipaddr_value address;
  uint32_t remaining;  // requests the address may still start
};

// The server slot "throttle".
struct vorna_throttle_state {
  std::recursive_mutex flows_lock;  // the flows, the counter and every group
  std::vector<vorna_throttle_flow> flows;
  uint32_t flow_counter;
  uint32_t max_speed;           // bytes per second; 0 = no total limit
  uint32_t max_speed_per_address;
  uint32_t max_requests_per_address;
  std::shared_ptr<vorna_throttle_group> total_group;
  // Keyed by the address's family and bytes. A group no flow draws on is
  // dropped once its second has passed: an address that comes back starts
  // afresh anyway, and one kept for every address ever seen would grow
  // without bound.
  std::unordered_map<std::string, std::shared_ptr<vorna_throttle_group>> address_groups;
  uint32_t swept_slot;  // the slot of the latest drop of idle groups
  std::vector<vorna_throttle_ipcount> request_counts;  // under the server object's lock
};

// The request slot "throttle".
struct vorna_throttle_request {
  vorna_throttle_state* state;
  uint32_t flow_id;       // 0: no flow yet
  uint32_t holds_unit;    // its start took one of its address's requests
  uint32_t started_once;  // its first start ran
  // Where the unit goes back to: a request dropped before the request-done
  // list gives it back when its record goes.
  vorna_server* server;
  vorna_ipaddr_value address;
};

// The slot clock: the seconds-since-start clock plus 2. Tests put their own
// in; null restores it.
void vorna_throttle_set_clock(uint32_t (*slot_now)());
uint32_t vorna_throttle_slot_now();

extern const vorna_module vorna_throttle_server_module;

int vorna_throttle_server_install(vorna_slot_registry* const* schemas);
int vorna_throttle_server_init(vorna_object* server);
int vorna_throttle_server_configure(vorna_object* server, vorna_conf_cursor* cursor);
void vorna_throttle_set_limits(vorna_server* server, uint32_t max_speed, uint32_t max_speed_per_address,
                               uint32_t max_requests_per_address);
vorna_throttle_state* vorna_throttle_state_of(vorna_server* server);

// The bytes a piece of `length` bytes of the request may go on with now;
// 0 when it must wait.
uint32_t vorna_throttle_allocate(vorna_throttle_state* state, vorna_trans* trans, uint32_t length);

uint32_t vorna_throttle_request_start(vorna_trans* trans, void* extra);
uint32_t vorna_throttle_request_end(vorna_trans* trans, void* extra);
uint32_t vorna_throttle_write_gate(vorna_trans* trans, void* chain);
uint32_t vorna_throttle_account(vorna_trans* trans, void* chain);
