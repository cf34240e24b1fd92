/*
 * Does file work in layers. Record functions act on a bare descriptor and report through errno;
 * file-object functions check their arguments, take the object's lock, call the record functions
 * and store errno as the last error. Status functions fill a record by path or descriptor and can
 * wrap it in an object. A file object holds the descriptor given to vorna_file_from_fd, and its
 * destroy routine closes it. The rest handles paths, directories, temporary files and a per-thread
 * split view of the process environment.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

extern char** environ;

namespace {

constexpr mode_t new_file_mode = 0600;
constexpr mode_t new_directory_mode = 0700;
constexpr size_t current_directory_buffer = 2048;

// The kernel moves at most this much in one write (2 GiB less a page), so a
// longer piece could never go out whole.
constexpr uint64_t largest_single_write = 0x7ffff000;

// Pairs a runtime open flag with the bits it adds to the mode for open.
struct open_flag_mode {
  uint32_t flag;
  int mode;
};

// Matching entries are or-ed together, so VORNA_FILE_CREATE with VORNA_FILE_TRUNCATE gives O_CREAT
// | O_TRUNC. VORNA_FILE_AT_END has no entry because it is carried out by a seek after the open.
constexpr open_flag_mode open_flag_modes[] = {
    {VORNA_FILE_CREATE_TRUNCATE, O_CREAT | O_TRUNC},
    {VORNA_FILE_CREATE, O_CREAT},
    {VORNA_FILE_TRUNCATE, O_TRUNC},
    {VORNA_FILE_CREATE_NEW, O_CREAT | O_EXCL},
};

int platform_open_mode(uint32_t open_flags) {
  int mode = (open_flags & VORNA_FILE_READ_ONLY) ? O_RDONLY : O_RDWR;
  for (const open_flag_mode& entry : open_flag_modes)
    if (open_flags & entry.flag) mode |= entry.mode;
  // Never let a descriptor leak into the scripts and helpers the server starts.
  return mode | O_CLOEXEC;
}

int platform_whence(uint32_t origin) {
  switch (origin) {
    case VORNA_FILE_SEEK_SET:
      return SEEK_SET;
    case VORNA_FILE_SEEK_END:
      return SEEK_END;
    default:
      return SEEK_CUR;
  }
}

// Reports a bad argument the way a failed system call would, so callers of the record functions
// find the cause in errno in both cases.
int fail_with_errno(int code) {
  errno = code;
  return 0;
}

// Stores errno as the last error and answers the failure value.
template <class T>
T fail_with_last_error(T result) {
  // Must run before any other call that could change errno, or the wrong cause is stored.
  vorna_error_set(uint32_t(errno));
  return result;
}

template <class T>
T fail_with(uint32_t code, T result) {
  vorna_error_set(code);
  return result;
}

uint32_t attributes_of(mode_t mode) {
  uint32_t attributes = S_ISDIR(mode) ? uint32_t(VORNA_STAT_DIRECTORY) : 0;
  // Looks at the owner's bits alone, whoever runs the process: mode 0444 counts as read-only, 0644
  // does not, and 0000 does not either because the owner cannot read.
  if ((mode & S_IRUSR) && !(mode & S_IWUSR)) attributes |= VORNA_STAT_READ_ONLY;
  return attributes;
}

void fill_record(const struct stat& status, vorna_stat_record* record) {
  record->attributes = attributes_of(status.st_mode);
  record->size = uint64_t(status.st_size);
  record->access_time = status.st_atim.tv_sec;
  record->modification_time = status.st_mtim.tv_sec;
  record->change_time = status.st_ctim.tv_sec;
}

// Gives a new object its routines; on failure it is released and null
// answered, as every constructor does.
template <class T>
T* finish(T* object, vorna_destroy_fn destroy) {
  if (vorna_object_set_destructor(object, destroy, nullptr)) return object;
  vorna_object_release(object);
  return nullptr;
}

// Shared body of the three time getters: the member pointer picks the time field, and a date-time
// that cannot take the value is released again.
vorna_datetime* datetime_of(const vorna_stat* status, int64_t vorna_stat_record::* field) {
  if (!status) return fail_with<vorna_datetime*>(EINVAL, nullptr);
  vorna_datetime* datetime = vorna_datetime_create(status->pool, VORNA_OBJECT_UNTRACKED);
  if (!datetime) return nullptr;
  time_t seconds = time_t(status->record.*field);
  if (vorna_datetime_set_time(datetime, &seconds)) return datetime;
  vorna_object_release(datetime);
  return nullptr;
}

// The process environment split into names and values, made again only
// when it changed: every CGI environment starts with it. The variables'
// texts are never changed in place (setenv and unsetenv put or take
// pointers), so the same pointers mean the same variables. Each thread
// keeps its own, which no other thread then rebuilds under it.
struct environment_pairs {
  // The value of environ at the last rebuild; a different array forces a new one.
  char** block = nullptr;
  // Every string pointer in environ's order, including those that give no pair, for is_current to
  // compare.
  std::vector<const char*> entries;
  // Views into the environment's own strings, not copies.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  bool distinct = true;  // no two names alike, case ignored
};

// Compares pointers, not texts, so a check costs one pass over the array. A grown environment
// fails inside the loop when i reaches the stored count; a shrunken one fails at the final
// comparison.
bool is_current(const environment_pairs& pairs) {
  if (pairs.block != environ) return false;
  size_t i = 0;
  for (char** entry = environ; entry && *entry; ++entry, ++i)
    if (i == pairs.entries.size() || pairs.entries[i] != *entry) return false;
  return i == pairs.entries.size();
}

// Compares every name with all later ones, so 40 distinct names take 780 comparisons. That is why
// the answer is kept in the pairs and worked out only on a rebuild.
bool any_alike(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i)
    for (size_t j = i + 1; j < pairs.size(); ++j)
      if (vorna_ascii_iequals(pairs[i].first, pairs[j].first)) return true;
  return false;
}

// The reference is to thread-local data that a later call on the same thread may rebuild, so views
// taken from it should not be kept across such a call.
const environment_pairs& current_environment() {
  thread_local environment_pairs made;
  if (is_current(made)) return made;
  made = environment_pairs{};
  made.block = environ;
  for (char** entry = environ; entry && *entry; ++entry) {
    made.entries.push_back(*entry);
    std::string_view text(*entry);
    size_t equals = text.find('=');
    std::string_view name = text.substr(0, equals);
    // Splits at the first equals sign: "A=b=c" gives "A" and "b=c". A string without one becomes a
    // name with an empty value.
    std::string_view value = equals == std::string_view::npos ? text.substr(text.size()) : text.substr(equals + 1);
    // A string that starts with an equals sign has no name and makes no pair, but its pointer is
    // already in entries, so is_current still matches.
    if (!name.empty()) made.pairs.emplace_back(name, value);
  }
  made.distinct = !any_alike(made.pairs);
  return made;
}

}  // namespace

int vorna_file_record_open(vorna_file_record* record, const char* path, uint32_t open_flags) {
  if (!record) return fail_with_errno(EINVAL);
  // Set ahead of the remaining checks, so that a failed open leaves -1 rather than a stale
  // descriptor number.
  record->fd = -1;
  if (!path) return fail_with_errno(EINVAL);
  int fd = open(path, platform_open_mode(open_flags), new_file_mode);
  if (fd < 0) return 0;
  // This positions once only. O_APPEND is not used, so a later seek or truncation decides where
  // the next write lands.
  if ((open_flags & (VORNA_FILE_CREATE | VORNA_FILE_AT_END)) && lseek(fd, 0, SEEK_END) < 0) {
    // close may change errno, so the cause of the failed seek is saved and put back.
    int cause = errno;
    close(fd);
    return fail_with_errno(cause);
  }
  record->fd = fd;
  return 1;
}

int vorna_file_record_seek(vorna_file_record* record, int64_t offset, uint32_t origin) {
  if (!record) return fail_with_errno(EINVAL);
  return lseek(record->fd, off_t(offset), platform_whence(origin)) >= 0;
}

int vorna_file_record_close(vorna_file_record* record) {
  if (!record) return fail_with_errno(EINVAL);
  // The descriptor is gone after close even when it reports an error; a
  // second close could hit a descriptor another thread has opened since.
  int fd = std::exchange(record->fd, -1);
  return close(fd) == 0;
}

int vorna_file_record_write(vorna_file_record* record, const void* bytes, uint32_t length) {
  if (!record || (!bytes && length)) return fail_with_errno(EINVAL);
  // A short write counts as a failure, although its bytes are in the file and the position has
  // moved.
  return write(record->fd, bytes, length) == ssize_t(length);
}

int64_t vorna_file_record_read(vorna_file_record* record, void* buffer, uint32_t length) {
  if (!record || (!buffer && length)) {
    errno = EINVAL;
    return -1;
  }
  // May give fewer bytes than asked for; 0 for a non-zero length means the end of the file.
  return read(record->fd, buffer, length);
}

int64_t vorna_file_record_read_at(vorna_file_record* record, void* buffer, uint32_t length, uint64_t offset) {
  // off_t is signed, so an offset above INT64_MAX would turn negative in the cast below.
  if (!record || (!buffer && length) || offset > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t count;
  do count = pread(record->fd, buffer, length, off_t(offset));
  while (count < 0 && errno == EINTR);
  return count;
}

int vorna_file_record_truncate(vorna_file_record* record) {
  if (!record) return fail_with_errno(EINVAL);
  const char zero = 0;
  // The steps run in order and stop at the first failure. ftruncate does not move the position, so
  // the byte goes in at the current one and the second cut removes it again. Without the final
  // lseek the next write would land at the old position and leave a gap of zeros before it.
  return ftruncate(record->fd, 0) == 0 && write(record->fd, &zero, 1) == 1 && ftruncate(record->fd, 0) == 0 &&
         lseek(record->fd, 0, SEEK_SET) == 0;
}

int vorna_stat_record_fill(const char* path, vorna_stat_record* record) {
  // AT_FDCWD makes a relative path start at the current directory.
  return vorna_stat_record_fill_at(AT_FDCWD, path, record);
}

int vorna_stat_record_fill_at(int directory_fd, const char* name, vorna_stat_record* record) {
  if (!name || !record) return fail_with_errno(EINVAL);
  struct stat status;
  if (fstatat(directory_fd, name, &status, 0) != 0) return 0;
  fill_record(status, record);
  return 1;
}

// Can succeed with *fd at -1, for example for a directory or for a file that may be examined but
// not opened, so callers must check *fd before reading from it.
int vorna_stat_record_open(const char* path, vorna_stat_record* record, int32_t* fd) {
  if (!path || !record || !fd) return fail_with_errno(EINVAL);
  // Non-blocking, so that a FIFO where a file was expected cannot hold the
  // thread; regular files ignore the flag.
  *fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) {
    // What cannot be opened may still be there (no read right, a socket, no
    // descriptor left): its status comes by path, as it always did.
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : vorna_stat_record_fill(path, record);
  }
  struct stat status;
  bool known = fstat(*fd, &status) == 0;
  if (known) fill_record(status, record);
  // For a directory or another non-regular file the record is already filled and only the
  // descriptor is given up. After a failed fstat the status is read by path instead.
  if (!known || !S_ISREG(status.st_mode)) {
    close(std::exchange(*fd, -1));
    if (!known) return vorna_stat_record_fill(path, record);
  }
  return 1;
}

vorna_file* vorna_file_open_ex(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags) {
  vorna_file_record record;
  if (!vorna_file_record_open(&record, path, open_flags)) return fail_with_last_error<vorna_file*>(nullptr);
  return vorna_file_from_fd(pool, object_flags, record.fd);
}

vorna_file* vorna_file_open(const char* path, uint32_t open_flags, uint32_t object_flags) {
  return vorna_file_open_ex(vorna_context_default_pool(), path, open_flags, object_flags);
}

vorna_file* vorna_file_from_fd(vorna_mempool* pool, uint32_t object_flags, int32_t fd) {
  auto* file = vorna_object_create_as<vorna_file>(pool, object_flags);
  if (!file) {
    // The caller has handed over the descriptor, so it is closed here when there is no object to
    // hold it.
    if (fd >= 0) close(fd);
    return nullptr;
  }
  file->record.fd = fd;
  return finish(file, vorna_file_destroy);
}

void vorna_file_destroy(vorna_object* object) {
  auto* file = static_cast<vorna_file*>(object);
  // A record that was closed earlier holds -1 and is left alone.
  if (file->record.fd >= 0) vorna_file_record_close(&file->record);
}

int vorna_file_write(vorna_file* file, const void* bytes, uint64_t length) {
  if (!file || (!bytes && length)) return fail_with(EINVAL, 0);
  // Held over the whole loop, so that the pieces of two long writes to a shared, locked object do
  // not mix.
  vorna::object_lock lock(file);
  if (!lock.locked()) return 0;
  auto* next = static_cast<const uint8_t*>(bytes);
  while (length) {
    // The minimum fits in 32 bits, so the cast loses nothing: 5,000,000,000 bytes go out as two
    // pieces of 2,147,479,552 and one of 705,040,896. If a later piece fails, the earlier ones
    // stay in the file.
    auto piece = uint32_t(std::min(length, largest_single_write));
    if (!vorna_file_record_write(&file->record, next, piece)) return fail_with_last_error(0);
    next += piece;
    length -= piece;
  }
  return 1;
}

int64_t vorna_file_read(vorna_file* file, void* buffer, uint32_t length) {
  if (!file || (!buffer && length)) return fail_with<int64_t>(EINVAL, -1);
  vorna::object_lock lock(file);
  if (!lock.locked()) return -1;
  int64_t count = vorna_file_record_read(&file->record, buffer, length);
  // A count of 0 is passed on as a success and stores no last error.
  return count < 0 ? fail_with_last_error<int64_t>(-1) : count;
}

int vorna_file_seek(vorna_file* file, int64_t offset, uint32_t origin) {
  if (!file) return fail_with(EINVAL, 0);
  vorna::object_lock lock(file);
  if (!lock.locked()) return 0;
  return vorna_file_record_seek(&file->record, offset, origin) ? 1 : fail_with_last_error(0);
}

int vorna_file_truncate(vorna_file* file) {
  if (!file) return fail_with(EINVAL, 0);
  vorna::object_lock lock(file);
  if (!lock.locked()) return 0;
  return vorna_file_record_truncate(&file->record) ? 1 : fail_with_last_error(0);
}

// Unlike the calls on file objects, this stores no last error; the cause is in errno.
int vorna_file_rename(const char* old_path, const char* new_path) {
  return vorna_file_record_rename(old_path, new_path);
}

vorna_stat* vorna_stat_create(vorna_mempool* pool, uint32_t object_flags, const char* path) {
  vorna_stat_record record;
  if (!vorna_stat_record_fill(path, &record)) return nullptr;
  return vorna_stat_create_from_record(pool, object_flags, &record);
}

vorna_stat* vorna_stat_create_from_record(vorna_mempool* pool, uint32_t object_flags,
                                          const vorna_stat_record* record) {
  if (!record) return fail_with<vorna_stat*>(EINVAL, nullptr);
  auto* status = vorna_object_create_as<vorna_stat>(pool, object_flags);
  if (!status) return nullptr;
  // The record is copied, so the caller's may live on the stack, as it does in vorna_stat_create.
  status->record = *record;
  return finish(status, nullptr);
}

vorna_stat* vorna_stat_new(const char* path) { return vorna_stat_create(vorna_context_default_pool(), 0, path); }

uint32_t vorna_stat_attributes(const vorna_stat* status) {
  // Failure cannot be 0, because 0 is the valid answer for an ordinary file its owner can write.
  return status ? status->record.attributes : fail_with(EINVAL, 0xFFFFFFFFu);
}

int64_t vorna_stat_size(const vorna_stat* status) {
  return status ? int64_t(status->record.size) : fail_with<int64_t>(EINVAL, -1);
}

vorna_datetime* vorna_stat_mtime(const vorna_stat* status) {
  return datetime_of(status, &vorna_stat_record::modification_time);
}

vorna_datetime* vorna_stat_atime(const vorna_stat* status) {
  return datetime_of(status, &vorna_stat_record::access_time);
}

vorna_datetime* vorna_stat_ctime(const vorna_stat* status) {
  return datetime_of(status, &vorna_stat_record::change_time);
}

int vorna_file_init() { return 1; }

int vorna_file_errno() { return errno; }

// Joins texts without resolving links or dots: "a/../b" with "/srv" as the current directory
// appends "/srv/a/../b". If an append fails, earlier parts may already be in the string.
int vorna_path_append_absolute(const char* path, vorna_string* string) {
  if (!path || !string) return 0;
  if (path[0] != '/') {
    char directory[current_directory_buffer];
    // Fails when the directory's path and its terminator do not fit in 2048 bytes; nothing has
    // been appended by then.
    if (!getcwd(directory, sizeof directory)) return 0;
    if (!vorna_string_append_text(string, directory) || !vorna_string_append_text(string, "/")) return 0;
  }
  return vorna_string_append_text(string, path);
}

int vorna_runtime_copy_environment(vorna_nvlist* list) {
  if (!list) return 0;
  const environment_pairs& pairs = current_environment();
  // Into an empty list, names that cannot meet need no look-up for an
  // entry of the same name.
  bool append = pairs.distinct && vorna_nvlist_count(list) == 0;
  for (const auto& [name, value] : pairs.pairs) {
    int copied = append ? vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size())
                        : vorna_nvlist_set_bytes(list, name.data(), name.size(), value.data(), value.size());
    if (!copied) return 0;
  }
  return 1;
}

vorna_string* vorna_runtime_getenv(const char* name, vorna_mempool* pool, uint32_t object_flags,
                                   const char* default_text) {
  // A variable that is set but empty counts as found. The default serves only a missing variable
  // or a null name, and a null default then gives a null result.
  const char* value = name ? getenv(name) : nullptr;
  if (!value) value = default_text;
  return value ? vorna_string_create(pool, object_flags, value) : nullptr;
}

// Reports through errno alone, whereas vorna_file_mkdir also stores the last error.
int vorna_file_unlink(const char* path) {
  if (!path) return fail_with_errno(EINVAL);
  return unlink(path) == 0;
}

int vorna_file_mkdir(const char* path) {
  if (!path) return fail_with(EINVAL, 0);
  return mkdir(path, new_directory_mode) == 0 ? 1 : fail_with_last_error(0);
}

int vorna_file_record_rename(const char* old_path, const char* new_path) {
  if (!old_path || !new_path) return fail_with_errno(EINVAL);
  return rename(old_path, new_path) == 0;
}

const char* vorna_file_temporary_directory() {
  // An empty variable is passed over: with TMPDIR empty and TMP set to /var/tmp the answer is
  // /var/tmp. The pointer is the environment's own text, so callers must neither free nor change
  // it.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "/tmp";
}

vorna_file* vorna_file_create_anonymous(vorna_mempool* pool, uint32_t object_flags) {
  const char* folder = vorna_file_temporary_directory();
  // With O_TMPFILE the path names the directory, and the new file gets no entry in it.
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = std::string(folder) + "/vnws-XXXXXX";
    // mkostemp writes the chosen name over the X characters in place, so it needs the string's own
    // buffer, and the unlink below then sees the real name.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return fail_with_last_error<vorna_file*>(nullptr);
  return vorna_file_from_fd(pool, object_flags, fd);
}
