// Link-time stand-ins for the server object and the connection, which the
// transaction and the virtual host ask about. The tests make no server and
// no connection, so none of these runs; they are weak, so the real ones
// take their place as soon as the library holds them, and this file can go.
#include <cstdlib>

#include "http/types.h"

#define VORNA_STAND_IN __attribute__((weak, noreturn))

namespace {

[[noreturn]] void not_expected() { std::abort(); }

}  // namespace

VORNA_STAND_IN vorna_string* vorna_server_signature(vorna_server*) { not_expected(); }
VORNA_STAND_IN vorna_slot_registry* vorna_server_request_slots(vorna_server*) { not_expected(); }
VORNA_STAND_IN vorna_hook_list* vorna_server_hook_list(vorna_server*, uint32_t) { not_expected(); }
VORNA_STAND_IN vorna_server* vorna_conn_server(vorna_conn*) { not_expected(); }
VORNA_STAND_IN int32_t vorna_conn_local_port(vorna_conn*) { not_expected(); }
VORNA_STAND_IN int vorna_conn_set_transaction(vorna_conn*, vorna_trans*) { not_expected(); }
VORNA_STAND_IN vorna_ipaddr* vorna_conn_remote_address(vorna_conn*) { not_expected(); }
VORNA_STAND_IN vorna_ipaddr* vorna_conn_local_address(vorna_conn*) { not_expected(); }
VORNA_STAND_IN const vorna_ipaddr_value* vorna_conn_remote_address_ref(vorna_conn*) { not_expected(); }
VORNA_STAND_IN const vorna_ipaddr_value* vorna_conn_local_address_ref(vorna_conn*) { not_expected(); }
