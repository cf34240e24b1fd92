// Files the server creates on behalf of the configured operating-system
// account (logs, script error files, ACME files, the PID file): a new file
// is given to that account's user and group.
#pragma once

#include <cstdint>

struct vorna_file;
struct vorna_mempool;

// An owner id that leaves the file's id as it is.
constexpr uint32_t VORNA_OWNER_KEEP = 0xFFFFFFFFu;

// Stores the owner given to files created from now on, process-wide.
void vorna_file_set_owner_ids(uint32_t user, uint32_t group);

// Opens like vorna_file_open_ex; when the path did not exist before and an
// owner is stored, the new file is given to it. Opening to create makes the
// missing folders on the way first (mode 0700, given to the owner too). When that fails, 0 in
// ignore_owner_failure releases the file and answers null with errno as the
// last error; otherwise the file is kept with its first owner.
vorna_file* vorna_file_open_owned_ex(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags,
                                     int ignore_owner_failure);
vorna_file* vorna_file_open_owned(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags);
