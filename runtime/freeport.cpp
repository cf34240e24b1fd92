#include "runtime/freeport.h"

#include <cerrno>

#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/socket.h"

namespace {

bool can_listen_on(uint16_t port) {
  vorna_socket* trial = vorna_socket_new(VORNA_OBJECT_UNTRACKED);
  if (!trial) return false;
  vorna_ipaddr_value any;
  vorna_ipaddr_value_set_ipv4(&any, 0, 0, 0, 0);
  bool listening = vorna_socket_bind(trial, &any, port) && vorna_socket_listen(trial, 1);
  if (listening) vorna_socket_close(trial);
  // Releasing closes whatever a failed trial left open.
  vorna_object_release(trial);
  return listening;
}

}  // namespace

int vorna_socket_find_free_port(uint16_t first, uint16_t last, uint16_t excluded, uint16_t* port) {
  if (!port) {
    vorna_error_set(EINVAL);
    return 0;
  }
  // The start is taken inside the range so that the walk comes back to it,
  // and the walk counts in 32 bits so that it cannot wrap past 65535 to 0.
  uint32_t start = *port < first || *port > last ? first : *port;
  for (uint32_t tried = 0, candidate = start; first <= last && tried <= uint32_t(last - first); ++tried) {
    if (candidate != excluded && candidate != 0 && can_listen_on(uint16_t(candidate))) {
      *port = uint16_t(candidate);
      return 1;
    }
    candidate = candidate == last ? first : candidate + 1;
  }
  vorna_error_set(EADDRINUSE);
  return 0;
}
