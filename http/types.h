// The engine's records that point at one another, and the few questions the
// transaction and the virtual host put to the server object and the
// connection. Those two answer them in their own sources; nothing here
// reaches into their fields.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_conn;
struct vorna_h2_stream;
struct vorna_hook_list;
struct vorna_ipaddr;
struct vorna_ipaddr_value;
struct vorna_server;
struct vorna_slot_registry;
struct vorna_string;
struct vorna_tlsctx;
struct vorna_trans;
struct vorna_vhost;

// Server object.
// HTML signature appended to generated pages, or null; lent.
vorna_string* vorna_server_signature(vorna_server* server);
// Registry of the per-request slots, or null while none was handed over; lent.
vorna_slot_registry* vorna_server_request_slots(vorna_server* server);
// One of the server's 8 hook lists; null with EINVAL for another number.
vorna_hook_list* vorna_server_hook_list(vorna_server* server, uint32_t number);

// Connection.
vorna_server* vorna_conn_server(vorna_conn* conn);
// -1 for a null connection.
int32_t vorna_conn_local_port(vorna_conn* conn);
// Makes the transaction (or none) the connection's current one.
int vorna_conn_set_transaction(vorna_conn* conn, vorna_trans* trans);
// New address objects.
vorna_ipaddr* vorna_conn_remote_address(vorna_conn* conn);
vorna_ipaddr* vorna_conn_local_address(vorna_conn* conn);
// The address values inside the connection; lent for the connection's life.
const vorna_ipaddr_value* vorna_conn_remote_address_ref(vorna_conn* conn);
const vorna_ipaddr_value* vorna_conn_local_address_ref(vorna_conn* conn);

// Zeroes what a type derived from vorna_object adds to the header, so that a
// half-built object can be destroyed safely.
template <class T>
void vorna_clear_payload(T* object) {
  static_assert(sizeof(T) > sizeof(vorna_object));
  auto* payload = reinterpret_cast<unsigned char*>(static_cast<vorna_object*>(object)) + sizeof(vorna_object);
  __builtin_memset(payload, 0, sizeof(T) - sizeof(vorna_object));
}
