/*
 * Switches the effective user id alone: the real id stays untouched, which is what lets a drop
 * find its way back.
 */
#include "runtime/privileges.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/error.h"

namespace {

int switch_effective_user(uid_t user) {
  if (seteuid(user) == 0) return 1;
  vorna_error_set(uint32_t(errno));
  return 0;
}

}  // namespace

int vorna_runtime_raise_privileges() { return switch_effective_user(0); }

int vorna_runtime_drop_privileges() { return geteuid() == 0 ? switch_effective_user(getuid()) : 1; }
