// Switching the effective user of the process for work that needs root,
// such as binding privileged ports after the switch to the configured user.
#pragma once

// Sets the effective user id to root. 1, or 0 with the system's errno.
int vorna_runtime_raise_privileges();
// When the effective user is root, sets it back to the real user id. 1
// (also when there was nothing to drop), or 0 with the system's errno.
int vorna_runtime_drop_privileges();
