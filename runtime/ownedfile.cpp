#include "runtime/ownedfile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/error.h"
#include "runtime/file.h"

namespace {

std::atomic<uint32_t> owner_user{VORNA_OWNER_KEEP};
std::atomic<uint32_t> owner_group{VORNA_OWNER_KEEP};

bool path_exists(vorna_mempool* pool, const char* path) {
  vorna_stat* status = vorna_stat_create(pool, VORNA_OBJECT_UNTRACKED, path);
  if (!status) return false;
  vorna_object_release(status);
  return true;
}

// Through the descriptor, not the path: the path may have been replaced by
// a link to some other file since it was opened, and the server runs this
// as root.
bool give_to_owner(vorna_file* file, uint32_t user, uint32_t group) {
  return fchown(file->record.fd, uid_t(user), gid_t(group)) == 0;
}

}  // namespace

void vorna_file_set_owner_ids(uint32_t user, uint32_t group) {
  owner_user = user;
  owner_group = group;
}

vorna_file* vorna_file_open_owned_ex(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags,
                                     int ignore_owner_failure) {
  bool existed = path_exists(pool, path);
  vorna_file* file = vorna_file_open_ex(pool, path, open_flags, object_flags);
  if (!file || existed) return file;
  uint32_t user = owner_user, group = owner_group;
  if (user == VORNA_OWNER_KEEP && group == VORNA_OWNER_KEEP) return file;
  if (give_to_owner(file, user, group) || ignore_owner_failure) return file;
  int cause = errno;
  vorna_object_release(file);
  errno = cause;
  vorna_error_set(uint32_t(cause));
  return nullptr;
}

vorna_file* vorna_file_open_owned(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags) {
  return vorna_file_open_owned_ex(pool, path, open_flags, object_flags, 0);
}
