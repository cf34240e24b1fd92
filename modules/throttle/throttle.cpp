/*
 * Holds response pieces back until bandwidth is free and limits the requests a client address has
 * in progress. The write gate asks vorna_throttle_allocate for bytes and sleeps until it gets
 * some; the accounting hook, at the other end of the output filters, gives part of the grant back
 * if later slots have begun. Flows share groups that count the bytes used in a slot, all under
 * flows_lock. Request counts are kept under the server object's lock: the request hook takes a
 * unit, and the done hook or the request record's destructor returns it.
 */
#include "modules/throttle/throttle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <random>
#include <thread>

#include <sys/socket.h>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "http/conn.h"
#include "http/filter.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

// What a flow without any group may take at once.
constexpr uint32_t unlimited_grant = 1u << 30;
// Below this, what is left of a second is not handed to a large piece.
constexpr uint32_t small_remainder = 256;
// The sleep after attempt n is a random 0 to n * 50 - 1 ms: at most 49 ms after the first attempt,
// at most 499 ms after the tenth.
constexpr uint32_t backoff_step_ms = 50;
constexpr uint32_t backoff_attempt_cap = 25;

// The 2 keeps real slots above the 0 that a new group and swept_slot start with, so a new group
// counts as one whose second is over.
uint32_t system_slot() { return vorna_time_elapsed_s() + 2; }
// Atomic because the clock can be replaced while request threads are reading it.
std::atomic<uint32_t (*)()> slot_clock{system_slot};

vorna::module_slot server_slot;
vorna::module_slot request_slot;

vorna_throttle_request* request_of(vorna_trans* trans) { return request_slot.get<vorna_throttle_request>(trans); }

// ---- Groups --------------------------------------------------------------------

float used_in(const vorna_throttle_group& group, uint32_t slot) {
  // A group last touched in another slot has used nothing in this one. The stale count stays in
  // place until add_to moves the group on.
  return slot == group.current_slot ? group.used : 0.0f;
}

// Serves both directions: a positive amount is a grant, a negative one gives bytes back.
void add_to(vorna_throttle_group& group, uint32_t slot, float amount) {
  // A caller with an older slot must not roll the group back and wipe out what the newer second
  // has used.
  if (slot < group.current_slot) return;
  if (slot > group.current_slot) {
    group.used = 0;
    group.current_slot = slot;
  }
  // Giving back more than is recorded stops at 0, so a group cannot save up credit and exceed its
  // rate later.
  group.used = std::max(group.used + amount, 0.0f);
}

std::shared_ptr<vorna_throttle_group> make_group(uint32_t rate, const vorna_ipaddr_value* address) {
  auto group = std::make_shared<vorna_throttle_group>();
  group->current_slot = 0;
  group->used = 0;
  group->rate = rate;
  group->address = address ? *address : vorna_ipaddr_value{};
  return group;
}

// A grant is given back over the slots since it was made. Only the
// group's own slot and the last one can change it: a slot before its own is
// ignored, and every slot after it starts from 0 and a share (never above
// 0) keeps it there, so the slots between need no visit.
void release_in(vorna_throttle_group& group, uint32_t grant_slot, uint32_t now, float share) {
  // The group has already moved past now; without this return, first would be that later slot and
  // the share would be taken off the wrong second.
  if (group.current_slot > now) return;
  uint32_t first = std::max(grant_slot, group.current_slot);
  add_to(group, first, share);
  if (now > first) add_to(group, now, share);
}

// Spreads the release by the slots gone by, d: the share is granted / ((1 + d) * d). With 6000
// bytes granted in slot 10 and now at 12, d is 2 and the share 1000, so a group still in slot 10
// falls from 6000 to 5000 and then moves to slot 12 with 0 used.
void release_grant(vorna_throttle_flow& flow, uint32_t now) {
  // Within the grant's own second nothing comes back, and d would be 0 in the division below.
  if (now <= flow.grant_slot) return;
  float d = float(now - flow.grant_slot);
  float share = -float(flow.granted) / ((1 + d) * d);
  for (auto& group : flow.groups) release_in(*group, flow.grant_slot, now, share);
}

// A grant of 0 is recorded too: it replaces the flow's previous grant and brings older groups
// forward to this slot.
void grant_to(vorna_throttle_flow& flow, uint32_t now, uint32_t grant) {
  flow.granted = grant;
  flow.grant_slot = now;
  for (auto& group : flow.groups) add_to(*group, now, float(grant));
}

// ---- Flows ---------------------------------------------------------------------

std::string address_key(const vorna_ipaddr_value& address) {
  // An IPv4 address fills just the first four bytes; taking the rest into the key could split one
  // client over several groups.
  size_t used = address.family == AF_INET ? 4 : sizeof address.address;
  std::string key(reinterpret_cast<const char*>(&address.family), sizeof address.family);
  key.append(reinterpret_cast<const char*>(address.address), used);
  return key;
}

// Once a slot: the groups only the table holds whose second is over.
void drop_idle_groups(vorna_throttle_state* state, uint32_t now) {
  if (now <= state->swept_slot) return;
  state->swept_slot = now;
  // A use count of 1 means that no flow holds the group. The caller has flows_lock, so no flow can
  // pick it up during the sweep. A group of the current second stays even when unused, because its
  // count still limits the address.
  std::erase_if(state->address_groups,
                [&](const auto& entry) { return entry.second.use_count() == 1 && entry.second->current_slot < now; });
}

std::shared_ptr<vorna_throttle_group> address_group(vorna_throttle_state* state, const vorna_ipaddr_value* address) {
  // The sweep runs before the lookup, because a group just looked up is held by the table alone
  // until the flow takes its reference.
  drop_idle_groups(state, vorna_throttle_slot_now());
  auto& group = state->address_groups[address_key(*address)];
  // The rate is fixed when the group is made; a group already in the table keeps the one it has.
  if (!group) group = make_group(state->max_speed_per_address, address);
  return group;
}

// The pointer leads into the flows vector, so it holds only while flows_lock is held and no flow
// is added or erased.
vorna_throttle_flow* find_flow(vorna_throttle_state* state, uint32_t id) {
  if (id == 0) return nullptr;
  for (vorna_throttle_flow& flow : state->flows)
    if (flow.id == id) return &flow;
  return nullptr;
}

vorna_throttle_flow* make_flow(vorna_throttle_state* state, vorna_trans* trans, vorna_throttle_request* request) {
  // Counting up before use makes the first id 1 and leaves 0 to mean that a request has no flow
  // yet.
  vorna_throttle_flow flow{++state->flow_counter, 0, 0, {}};
  // A limit of 0 must keep the total group out of the flow: set_limits makes that group even then,
  // with rate 0, and it would never have bytes left.
  if (state->max_speed && state->total_group) flow.groups.push_back(state->total_group);
  const vorna_ipaddr_value* client = vorna_trans_remote_address_ref(trans);
  if (state->max_speed_per_address && client) flow.groups.push_back(address_group(state, client));
  request->flow_id = flow.id;
  state->flows.push_back(std::move(flow));
  return &state->flows.back();
}

// What the flow's groups have left in the slot, and the smallest rate among
// them (the whole of a slot for the tightest group).
uint32_t available_to(const vorna_throttle_flow& flow, uint32_t now, uint32_t* tightest_rate) {
  // A flow without groups keeps this starting value, so it may take up to 1 GiB in one grant.
  float available = float(unlimited_grant);
  *tightest_rate = unlimited_grant;
  for (const auto& group : flow.groups) {
    float left = float(group->rate) - used_in(*group, now);
    // One exhausted group is enough to make the flow wait. The tightest rate may then be
    // incomplete, which does no harm because the answer is 0 either way.
    if (left <= 0) return 0;
    available = std::min(available, left);
    *tightest_rate = std::min(*tightest_rate, group->rate);
  }
  // Shares given back can leave fractions in the count; the cast rounds down, so the grant stays
  // within the rate.
  return uint32_t(available);
}

// ---- Per-address request counts ------------------------------------------------

vorna_throttle_ipcount* count_of(vorna_throttle_state* state, const vorna_ipaddr_value* address) {
  for (vorna_throttle_ipcount& count : state->request_counts)
    if (vorna_ipaddr_value_equal(&count.address, address)) return &count;
  return nullptr;
}

// Gives the request's unit back to its address; the record of an address
// with nothing in progress goes.
void return_unit(vorna_throttle_request* request) {
  if (!request->holds_unit) return;
  // Cleared first, so that the destructor's call after the done hook's does not return the same
  // unit twice.
  request->holds_unit = 0;
  vorna_throttle_state* state = vorna_throttle_state_of(request->server);
  if (!state) return;
  vorna::object_lock lock(request->server);
  if (!lock.locked()) return;
  vorna_throttle_ipcount* count = count_of(state, &request->address);
  // With a limit of 5 and two requests in progress, remaining is 3; the first end makes it 4, the
  // second 5, and the record is dropped.
  if (count && ++count->remaining >= state->max_requests_per_address)
    std::erase_if(state->request_counts, [&](const vorna_throttle_ipcount& c) {
      return vorna_ipaddr_value_equal(&c.address, &request->address);
    });
}

// Whichever hook comes first creates the record and later ones find it in the slot. Null means it
// could not be made, and the callers then let the request through without a limit.
vorna_throttle_request* make_request(vorna_trans* trans, vorna_throttle_state* state) {
  if (vorna_throttle_request* request = request_of(trans)) return request;
  auto* request = static_cast<vorna_throttle_request*>(vorna_mempool_alloc(trans->pool, sizeof(vorna_throttle_request)));
  if (!request) return nullptr;
  *request = vorna_throttle_request{state, 0, 0, 0, nullptr, {}};
  if (request_slot.set(trans, request)) return request;
  vorna_mempool_free(trans->pool, request);
  return nullptr;
}

// ---- Slots ---------------------------------------------------------------------

void free_state(uint64_t value, vorna_object*) { delete reinterpret_cast<vorna_throttle_state*>(value); }

void free_request(uint64_t value, vorna_object* trans) {
  auto* request = reinterpret_cast<vorna_throttle_request*>(value);
  if (!request) return;
  // Covers requests that ended without the done hook. It also releases the server's lock before
  // flows_lock is taken below, so the two are not held together.
  return_unit(request);
  if (vorna_throttle_state* state = request->state; state && request->flow_id) {
    std::lock_guard<std::recursive_mutex> hold(state->flows_lock);
    // Erasing the flow drops its references to the groups, which lets the next sweep remove an
    // idle address group.
    std::erase_if(state->flows, [&](const vorna_throttle_flow& flow) { return flow.id == request->flow_id; });
  }
  vorna_mempool_free(trans ? trans->pool : nullptr, request);
}

// Multiplies by 1024 in double and clamps, since converting an out-of-range value to an integer is
// undefined: 1.5 gives 1536, while 4194304 would be 2^32 and becomes 0xFFFFFFFF.
uint32_t speed_in_bytes(float kib_per_second) {
  double bytes = double(kib_per_second) * 1024.0;
  return bytes <= 0 ? 0 : bytes >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(bytes);
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t random_below(uint32_t bound) {
  // One generator per thread needs no lock, and separate seeds keep waiting threads from sleeping
  // in step.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return bound ? uint32_t(generator() % bound) : 0;
}

}  // namespace

void vorna_throttle_set_clock(uint32_t (*slot_now)()) { slot_clock = slot_now ? slot_now : system_slot; }

uint32_t vorna_throttle_slot_now() { return slot_clock.load()(); }

vorna_throttle_state* vorna_throttle_state_of(vorna_server* server) {
  return server_slot.get<vorna_throttle_state>(server);
}

int vorna_throttle_server_install(vorna_slot_registry* const* schemas) {
  // Both installs are attempted before the results are combined, so a failure of the first does
  // not skip the second.
  int state = server_slot.install(schemas ? schemas[VORNA_MODULE_SCHEMA_SERVER] : nullptr, "throttle", free_state);
  int request =
      request_slot.install(schemas ? schemas[VORNA_MODULE_SCHEMA_REQUEST] : nullptr, "throttle", free_request);
  return state && request ? 1 : 0;
}

int vorna_throttle_server_init(vorna_object* server) {
  if (!server) return vorna_fail(EINVAL);
  // The parentheses zero the plain members as well, among them swept_slot, which is not set below.
  auto* state = new (std::nothrow) vorna_throttle_state();
  if (!state) return vorna_fail(ENOMEM);
  state->flow_counter = 0;
  state->max_speed = state->max_speed_per_address = state->max_requests_per_address = 0;
  // From here the slot's destructor frees the state; if it could not be stored, it is still owned
  // here and deleted.
  if (server_slot.set(server, state)) return 1;
  delete state;
  return 0;
}

int vorna_throttle_server_configure(vorna_object* object, vorna_conf_cursor* cursor) {
  auto* server = static_cast<vorna_server*>(object);
  float speed = 0, per_address = 0;
  uint32_t requests = 0;
  if (!vorna_conf_get_double(cursor, "maxspeed", &speed, 0, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_double(cursor, "maxspeedperip", &per_address, 0, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_uint(cursor, "maxrequestsperip", &requests, 0, VORNA_CONF_SEVERITY_ERROR))
    return 0;
  // Without limits no hook is registered, so responses do not pass through this module at all.
  // Written as !(x > 0), the test also takes a NaN as not set.
  if (!(speed > 0) && !(per_address > 0) && requests == 0) return 1;
  vorna_throttle_set_limits(server, speed_in_bytes(speed), speed_in_bytes(per_address), requests);
  bool registered = true;
  if (requests) {
    registered = vorna_server_add_hook(server, VORNA_SERVER_HOOK_REQUEST, VORNA_HOOK_PRIORITY_FIRST,
                                       vorna_throttle_request_start) &&
                 vorna_server_add_hook(server, VORNA_SERVER_HOOK_DONE, VORNA_HOOK_PRIORITY_FIRST,
                                       vorna_throttle_request_end);
  }
  // The gate and the accounting enclose the other output filters: the gate cuts the piece before
  // they see it, and the accounting runs once they are through with it.
  return registered &&
                 vorna_server_add_hook(server, VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_FIRST,
                                       vorna_throttle_write_gate) &&
                 vorna_server_add_hook(server, VORNA_SERVER_HOOK_OUTPUT, VORNA_HOOK_PRIORITY_LAST,
                                       vorna_throttle_account)
             ? 1
             : 0;
}

void vorna_throttle_set_limits(vorna_server* server, uint32_t max_speed, uint32_t max_speed_per_address,
                               uint32_t max_requests_per_address) {
  vorna_throttle_state* state = vorna_throttle_state_of(server);
  // Without a state from vorna_throttle_server_init there is nowhere to keep limits, so init has
  // to come before configure.
  if (!state) return;
  std::lock_guard<std::recursive_mutex> hold(state->flows_lock);
  // Flows already running keep the old total group through their own references; flows made from
  // now on draw on the new one.
  state->total_group = make_group(max_speed, nullptr);
  state->max_speed = max_speed;
  state->max_speed_per_address = max_speed_per_address;
  state->max_requests_per_address = max_requests_per_address;
}

// A remainder of a second below the small limit waits for the next second,
// unless it is a whole second of the tightest group: a rate below the limit
// would otherwise never let a large piece through.
uint32_t vorna_throttle_allocate(vorna_throttle_state* state, vorna_trans* trans, uint32_t length) {
  if (!state || !trans) return length;
  vorna_throttle_request* request = make_request(trans, state);
  if (!request) return length;
  // Held from the release to the grant, so that two threads cannot both measure the same free
  // bytes and take them.
  std::lock_guard<std::recursive_mutex> hold(state->flows_lock);
  vorna_throttle_flow* flow = find_flow(state, request->flow_id);
  if (!flow) flow = make_flow(state, trans, request);
  uint32_t now = vorna_throttle_slot_now();
  // The other flows give back first, so that bytes freed by elapsed slots count as available to
  // this one.
  for (vorna_throttle_flow& other : state->flows)
    if (&other != flow) release_grant(other, now);
  uint32_t tightest = 0;
  uint32_t available = available_to(*flow, now, &tightest);
  // At rate 1000 with 900 used, 100 are left: a piece of 500 waits while one of 80 passes. At rate
  // 100 with nothing used, the 100 left equal the tightest rate, so the piece of 500 gets 100.
  if (available < small_remainder && length >= small_remainder && available < tightest) available = 0;
  uint32_t grant = length <= available ? length : available;
  grant_to(*flow, now, grant);
  return grant;
}

uint32_t vorna_throttle_request_start(vorna_trans* trans, void*) {
  vorna_server* server = trans ? vorna_trans_server(trans) : nullptr;
  vorna_throttle_state* state = vorna_throttle_state_of(server);
  const vorna_ipaddr_value* client = trans ? vorna_trans_remote_address_ref(trans) : nullptr;
  if (!state || !state->max_requests_per_address || !client || vorna_trans_is_internal(trans))
    return VORNA_HOOK_CONTINUE;
  vorna_throttle_request* request = make_request(trans, state);
  // A request whose start hook runs again keeps the unit it took the first time instead of taking
  // another.
  if (!request || request->started_once) return VORNA_HOOK_CONTINUE;
  request->started_once = 1;
  vorna::object_lock lock(server);
  if (!lock.locked()) return VORNA_HOOK_CONTINUE;
  vorna_throttle_ipcount* count = count_of(state, client);
  if (!count) {
    // The record starts with this request already taken off. With a limit of 2 the first request
    // leaves 1, the second 0, and a third at the same time is answered 429.
    state->request_counts.push_back({*client, state->max_requests_per_address - 1});
  } else if (count->remaining == 0) {
    vorna_trans_set_status(trans, 429);
    // holds_unit is still 0 here, so a refused request gives nothing back when it ends.
    return VORNA_HOOK_HANDLED;
  } else {
    --count->remaining;
  }
  // Set together with the server and address, which return_unit needs to find the record again.
  request->holds_unit = 1;
  request->server = server;
  request->address = *client;
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_throttle_request_end(vorna_trans* trans, void*) {
  if (vorna_throttle_request* request = trans ? request_of(trans) : nullptr) return_unit(request);
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_throttle_write_gate(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!chain) return VORNA_HOOK_CONTINUE;
  vorna_filter_buffer* input = chain->stage_input;
  vorna_filter_buffer* output = chain->stage_output;
  if (!input->data) {
    vorna_filter_buffer_set(output, nullptr, 0);
    return VORNA_HOOK_CONTINUE;
  }
  vorna_throttle_state* state = trans ? vorna_throttle_state_of(vorna_trans_server(trans)) : nullptr;
  // The end-of-body length is a marker and not a byte count, so it must not be charged to a group.
  if (!state || vorna_trans_is_internal(trans) || input->length == VORNA_FILTER_END_OF_BODY ||
      !make_request(trans, state)) {
    vorna_filter_buffer_pass(input, output);
    return VORNA_HOOK_CONTINUE;
  }
  uint32_t grant = 0;
  for (uint32_t attempt = 1;; ++attempt) {
    grant = std::min(vorna_throttle_allocate(state, trans, input->length), input->length);
    if (grant > 0) break;
    // The request's own thread sleeps here. flows_lock is free meanwhile, so other flows can go on
    // drawing and releasing.
    sleep_ms(random_below(attempt * backoff_step_ms));
    // After the loop's increment the attempt settles at 26, which limits a sleep to 1299 ms.
    if (attempt > backoff_attempt_cap) attempt = backoff_attempt_cap;
  }
  vorna_filter_buffer_set(output, input->data, grant);
  if (grant == input->length) {
    vorna_filter_buffer_set(input, nullptr, 0);
  } else {
    // The rest stays in the stage's input for a later call: of 10000 bytes with 4000 granted, the
    // output gets the first 4000 and the input keeps 6000.
    vorna_filter_buffer_set(input, input->data + grant, input->length - grant);
  }
  return VORNA_HOOK_CONTINUE;
}

uint32_t vorna_throttle_account(vorna_trans* trans, void* extra) {
  auto* chain = static_cast<vorna_filter_chain*>(extra);
  if (!chain) return VORNA_HOOK_CONTINUE;
  vorna_throttle_request* request = trans ? request_of(trans) : nullptr;
  if (request && request->state) {
    std::lock_guard<std::recursive_mutex> hold(request->state->flows_lock);
    if (vorna_throttle_flow* flow = find_flow(request->state, request->flow_id)) {
      release_grant(*flow, vorna_throttle_slot_now());
      // Zeroing the grant makes the releases that other flows trigger in vorna_throttle_allocate
      // take nothing more for this piece.
      flow->granted = 0;
    }
  }
  vorna_filter_buffer_pass(chain->stage_input, chain->stage_output);
  return VORNA_HOOK_CONTINUE;
}

const vorna_module vorna_throttle_server_module = {
    VORNA_MODULE_LEVEL_SERVER, "throttle_server", vorna_throttle_server_init, vorna_throttle_server_install,
    "throttle", vorna_throttle_server_configure, nullptr, nullptr, nullptr,
};
