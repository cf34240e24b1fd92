#include "runtime/ownedfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

bool creates(uint32_t open_flags) {
  return (open_flags & (VORNA_FILE_CREATE_TRUNCATE | VORNA_FILE_CREATE | VORNA_FILE_CREATE_NEW)) != 0;
}

// Files named in the configuration ("log/access.log", the PID file) may lie
// in folders nobody has made yet. The missing ones are made private to the
// owner; a folder that cannot be made leaves the open to fail on its own.
void make_missing_folders(const char* path, uint32_t user, uint32_t group) {
  std::string folder(path);
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    if (folder[slash - 1] == '/') continue;
    folder[slash] = '\0';
    if (mkdir(folder.c_str(), 0700) == 0 && (user != VORNA_OWNER_KEEP || group != VORNA_OWNER_KEEP))
      [[maybe_unused]] int ignored = lchown(folder.c_str(), uid_t(user), gid_t(group));
    folder[slash] = '/';
  }
}

}  // namespace

void vorna_file_set_owner_ids(uint32_t user, uint32_t group) {
  owner_user = user;
  owner_group = group;
}

vorna_file* vorna_file_open_owned_ex(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags,
                                     int ignore_owner_failure) {
  bool existed = path_exists(pool, path);
  uint32_t user = owner_user, group = owner_group;
  if (!existed && path && creates(open_flags)) make_missing_folders(path, user, group);
  vorna_file* file = vorna_file_open_ex(pool, path, open_flags, object_flags);
  if (!file || existed) return file;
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
