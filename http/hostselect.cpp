#include "http/hostselect.h"

#include <cerrno>

#include "http/conn.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/socket.h"
#include "runtime/string.h"

namespace {

constexpr uint32_t served_flags = VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING;

// A wildcard listener accepted the connection: the host is chosen by the
// address the client actually reached.
int resolve_local_address(vorna_conn* conn) {
  if (!vorna_ipaddr_value_is_any(vorna_conn_local_address_ref(conn))) return 1;
  vorna_ipaddr_value actual{};
  if (!vorna_socket_record_local_address(&conn->socket->record, &actual)) return vorna_fail(VORNA_ERROR_SESSION);
  return vorna_conn_set_local_address(conn, &actual);
}

bool is_candidate(vorna_vhost* host, const vorna_trans* trans, const vorna_ipaddr_value* local) {
  if ((host->flags & served_flags) != served_flags) return false;
  if (host->port != 0 && host->port != trans->port) return false;
  return vorna_vhost_binds_address(host, local) == 1;
}

// The host list is held by the caller: its array is read as it stands.
vorna_vhost* listed_host(vorna_server* server, uint32_t index) {
  return index < vorna_array_count(server->hosts) ? static_cast<vorna_vhost*>(vorna_array_get(server->hosts, index))
                                                   : nullptr;
}

// Walks the hosts once: a named host that matches ends the walk; among the
// nameless ones a later host takes the place of an earlier one, except that
// a fallback host never displaces one.
vorna_vhost* choose_host(vorna_server* server, vorna_trans* trans, const vorna_ipaddr_value* local) {
  const char* requested = vorna_string_length(trans->host) ? vorna_string_text(trans->host) : nullptr;
  vorna_vhost* choice = nullptr;
  for (uint32_t i = 0; vorna_vhost* host = listed_host(server, i); ++i) {
    if (!is_candidate(host, trans, local)) continue;
    if (vorna_array_count(host->names) > 0) {
      if (requested && vorna_vhost_matches_name(host, requested) == 1) return host;
      continue;
    }
    if (!choice || !(host->flags & VORNA_VHOST_FALLBACK)) choice = host;
  }
  return choice;
}

// An HTTP/1.0 client that names no host gets the first host; the
// administration console is never anybody's fallback.
vorna_vhost* first_public_host(vorna_server* server) {
  for (uint32_t i = 0; vorna_vhost* host = listed_host(server, i); ++i) {
    if (!vorna_vhost_is_console(host)) return host;
  }
  return nullptr;
}

vorna_vhost* fallback_host(vorna_server* server, vorna_trans* trans, uint32_t* status) {
  bool named = vorna_string_length(trans->host) > 0;
  bool http11 = trans->major_version > 1 || (trans->major_version == 1 && trans->minor_version >= 1);
  *status = named || !http11 ? 403 : 400;
  return named || http11 ? nullptr : first_public_host(server);
}

}  // namespace

int vorna_http_select_vhost(vorna_trans* trans) {
  if (!trans || !trans->conn) return vorna_fail(VORNA_ERROR_VHOST);
  if (trans->vhost) return 1;
  vorna_conn* conn = trans->conn;
  vorna_server* server = vorna_conn_server(conn);
  if (!server) return vorna_fail(VORNA_ERROR_SESSION_PARAM);
  if (!resolve_local_address(conn)) return 0;
  vorna_ipaddr_value local = *vorna_conn_local_address_ref(conn);
  uint32_t status = 0;
  vorna_vhost* host = nullptr;
  {
    vorna::host_list_lock lock(server, vorna::host_list_lock::shared);
    host = choose_host(server, trans, &local);
    if (!host) host = fallback_host(server, trans, &status);
  }
  if (host) return vorna_trans_set_vhost(trans, host);
  vorna_trans_set_status(trans, status);
  return vorna_fail(VORNA_ERROR_SESSION);
}

vorna_vhost* vorna_http_address_owner(vorna_trans* trans) {
  vorna_server* server = trans && trans->conn ? vorna_conn_server(trans->conn) : nullptr;
  if (!server || !resolve_local_address(trans->conn)) return nullptr;
  vorna_ipaddr_value local = *vorna_conn_local_address_ref(trans->conn);
  vorna::host_list_lock lock(server, vorna::host_list_lock::shared);
  for (uint32_t i = 0; vorna_vhost* host = listed_host(server, i); ++i)
    if (is_candidate(host, trans, &local)) return host;
  return nullptr;
}
