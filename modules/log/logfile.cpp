/*
 * Appends lines to log files that several handles may share and moves finished files into
 * archives. A handle holds settings and an index, which entry_of turns into the shared record. A
 * write takes the record's lock; for a handle that rotates, check_rotation loads size and
 * reference time through refresh and, when rotation is due, calls rotate, which picks an archive
 * name for vorna_logfile_archive. The line is appended last. Long copies into existing archives
 * wait in a per-thread list until the thread's last unlock. The table guard is taken while a
 * record's lock is held, so no record's lock may be taken under the guard.
 */
#include "modules/log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ownedfile.h"
#include "runtime/path.h"
#include "runtime/string.h"

namespace {

time_t system_now() { return time(nullptr); }

vorna_logfile_clock clock_in_use{system_now, vorna_time_elapsed_s};

// Entries are appended while the configuration is applied; the guard keeps
// a lookup from seeing the deque while it grows all the same.
std::mutex table_guard;
// Each entry has its own allocation, so a pointer from vorna_logfile_entry outlives the guard, and
// a filled entry can be moved in although its mutex cannot.
std::deque<std::unique_ptr<vorna_logfile_record>> table;

// A rotation that must append its renamed file to an existing archive
// leaves that here; the thread does it once it holds no log lock.
struct pending_append {
  std::string staged;
  std::string archive;
};
thread_local std::vector<pending_append> pending;
thread_local uint32_t locks_held = 0;

constexpr uint32_t copy_block = 16384;
constexpr uint32_t live_flags = VORNA_FILE_CREATE;

vorna_logfile_record* entry_of(const vorna_logfile* handle) {
  return handle && handle->file_index != VORNA_LOGFILE_NO_INDEX ? vorna_logfile_entry(handle->file_index) : nullptr;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string text_of(const vorna_string* string) { return string ? vorna_string_text(string) : ""; }

// The copy is made before the old string goes, so a failed allocation leaves the field as it was
// and text may point into the old string.
bool replace_string(vorna_string*& field, const char* text) {
  vorna_string* copy = vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, text);
  if (!copy) return false;
  vorna_drop(field);
  field = copy;
  return true;
}

// Every write lands at the end of the file as it is then, whichever
// descriptor or process wrote last: two writers never share an offset.
vorna_file* append_only(vorna_file* file) {
  // Takes over the file: it comes back in append mode or is dropped. After a truncation in place,
  // append mode also makes the next line start at offset 0, not at the old end.
  int fd = file ? file->record.fd : -1;
  int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_APPEND) == 0) return file;
  vorna_drop(file);
  return nullptr;
}

vorna_file* open_live(const std::string& path, int ignore_owner_failure) {
  return append_only(
      vorna_file_open_owned_ex(nullptr, path.c_str(), live_flags, VORNA_OBJECT_UNTRACKED, ignore_owner_failure));
}

vorna_file* open_archive(const std::string& path) {
  return append_only(vorna_file_open_owned_ex(nullptr, path.c_str(), VORNA_FILE_CREATE, VORNA_OBJECT_UNTRACKED, 1));
}

// The file's device and inode, which every spelling of its path shares.
void read_identity(vorna_logfile_record* entry) {
  struct stat status {};
  entry->has_identity = entry->file && fstat(entry->file->record.fd, &status) == 0;
  entry->device = entry->has_identity ? status.st_dev : 0;
  entry->inode = entry->has_identity ? status.st_ino : 0;
}

// Under the table guard: the entry of the file the path names, whatever its
// spelling (links, doubled slashes).
int64_t index_of_file(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  for (size_t i = 0; i < table.size(); ++i) {
    const vorna_logfile_record& entry = *table[i];
    if (entry.has_identity && entry.device == status.st_dev && entry.inode == status.st_ino) return int64_t(i);
  }
  return -1;
}

// Appends the whole of the file, read from its start, to the archive.
bool copy_to_archive(vorna_file* from, const std::string& archive) {
  vorna_file* to = open_archive(archive);
  bool copied = from && to;
  char block[copy_block];
  // A read of 0 bytes is the end and success, a negative count a failure. With full reads, 40000
  // bytes arrive as 16384, 16384 and 7232, then 0.
  for (uint64_t offset = 0; copied;) {
    int64_t n = vorna_file_record_read_at(&from->record, block, copy_block, offset);
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = vorna_file_write(to, block, uint64_t(n)) == 1;
    offset += uint64_t(n);
  }
  vorna_drop(to);
  return copied;
}

bool broken_down(time_t instant, bool local, struct tm& out) {
  return (local ? localtime_r(&instant, &out) : gmtime_r(&instant, &out)) != nullptr;
}

const char* archive_date_format(uint32_t kind) {
  switch (kind) {
    case VORNA_LOGFILE_ROTATE_HOURLY:
      return "%Y_%m_%d_%H";
    case VORNA_LOGFILE_ROTATE_MONTHLY:
      return "%Y_%m";
    case VORNA_LOGFILE_ROTATE_YEARLY:
      return "%Y";
    default:
      return "%Y_%m_%d";
  }
}

// Appends the staged file to the archive and removes it; a failure leaves
// the staged file where it is, so that no line is lost.
void append_staged(const pending_append& job) {
  vorna_file* from = vorna_file_open(job.staged.c_str(), VORNA_FILE_READ_ONLY, VORNA_OBJECT_UNTRACKED);
  bool copied = copy_to_archive(from, job.archive);
  vorna_drop(from);
  if (copied) vorna_file_unlink(job.staged.c_str());
}

void finish_pending() {
  // The swap empties the list before the slow copying, so each job is tried once; one that fails
  // is not queued again.
  std::vector<pending_append> jobs;
  jobs.swap(pending);
  for (const pending_append& job : jobs) append_staged(job);
}

// A name beside the archive that no other rotation uses.
std::string staging_name(const std::string& archive) {
  static std::atomic<uint32_t> counter{0};
  return archive + ".part" + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// The name comes from the reference time, not the present: a monthly rotation in April of a file
// whose reference lies in March gets March's name.
bool rotate_by_period(vorna_logfile* handle, vorna_logfile_record* entry) {
  struct tm reference {};
  if (!broken_down(entry->reference, handle->local_time != 0, reference)) return false;
  char date[64];
  if (!vorna_datetime_strftime(date, sizeof date, archive_date_format(handle->rotation), &reference,
                               reference.tm_zone ? reference.tm_zone : ""))
    return false;
  return vorna_logfile_archive(handle, (text_of(handle->archive_prefix) + date).c_str()) == 1;
}

// Archive 0 is the newest. The first loop finds the lowest free number; the second shifts the
// archives below it up by one, highest first, so that none lands on a file still to be moved. With
// a count of 3 and archives 0 and 1 present, last is 2: 1 becomes 2, 0 becomes 1 and the live file
// takes 0. With none free, last stays 2 and archive 1 is renamed onto the oldest.
bool rotate_by_size(vorna_logfile* handle) {
  std::string prefix = text_of(handle->archive_prefix);
  uint32_t count = handle->archive_count;
  // A count of 0 or 1 means one archive without a number: nothing is shifted, and if it exists the
  // live file's bytes are appended to it.
  uint32_t last = count > 0 ? count - 1 : 0;
  auto name = [&](uint32_t i) { return prefix + vorna_logfile_archive_number(count, i); };
  for (uint32_t i = 0; i <= last; ++i) {
    if (!exists(name(i))) {
      last = i;
      break;
    }
  }
  for (uint32_t i = last; i >= 1; --i) {
    if (exists(name(i - 1)) && !vorna_file_rename(name(i - 1).c_str(), name(i).c_str())) return false;
  }
  return vorna_logfile_archive(handle, name(0).c_str()) == 1;
}

}  // namespace

vorna_logfile_record::~vorna_logfile_record() { vorna_drop(file); }

void vorna_logfile_set_clock(const vorna_logfile_clock* clock) {
  clock_in_use = clock ? *clock : vorna_logfile_clock{system_now, vorna_time_elapsed_s};
}

void vorna_logfile_init(vorna_logfile* handle) {
  if (!handle) return;
  *handle = vorna_logfile{nullptr, nullptr, 0, VORNA_LOGFILE_ROTATE_NONE, VORNA_LOGFILE_NO_INDEX, 0, 1};
}

void vorna_logfile_clear(vorna_logfile* handle) {
  if (!handle) return;
  vorna_drop(handle->header);
  vorna_drop(handle->archive_prefix);
}

int vorna_logfile_setup(vorna_mempool* pool, vorna_logfile* handle, const char* path, uint32_t kind,
                        const char* prefix, uint64_t max_size, uint32_t count, uint32_t local_time) {
  if (!handle || !path) return vorna_fail(EINVAL);
  vorna_logfile_init(handle);
  // A failed open does not end the setup here: the prefix is still stored, so a handle that gets 0
  // may own a string and needs clearing.
  handle->file_index = vorna_logfile_open(pool, path);
  handle->rotation = kind;
  handle->max_size = max_size;
  handle->archive_count = count;
  handle->local_time = local_time;
  std::string fallback = std::string(path) + ".";
  if (!replace_string(handle->archive_prefix, prefix ? prefix : fallback.c_str())) return 0;
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry) return 0;
  if (!entry->file) return vorna_fail(ENOENT);
  return 1;
}

uint32_t vorna_logfile_open(vorna_mempool*, const char* path) {
  if (!path) return vorna_error_set(EINVAL), VORNA_LOGFILE_NO_INDEX;
  vorna::ref<vorna_string> absolute = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!absolute || !vorna_path_absolute(path, absolute.get())) return VORNA_LOGFILE_NO_INDEX;
  std::string key = vorna_string_text(absolute.get());
  // Held from the search to the insertion, so two threads naming the same new path cannot both add
  // an entry.
  std::lock_guard<std::mutex> hold(table_guard);
  // Both searches come before the open, which would create a missing file. An entry whose open
  // failed is found by its path too, and the open is not tried again.
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i]->path == key) return uint32_t(i);
  if (int64_t same = index_of_file(key); same >= 0) return uint32_t(same);
  auto entry = std::make_unique<vorna_logfile_record>();
  entry->path = key;
  entry->file = open_live(key, 0);
  // Kept at once, because the later steps may overwrite the error.
  int open_error = vorna_error_get();
  read_identity(entry.get());
  entry->size = 0;
  entry->has_reference = false;
  entry->reference = 0;
  entry->retry_not_before = 0;
  table.push_back(std::move(entry));
  // The caller reports the open's own error.
  if (!table.back()->file) vorna_error_set(uint32_t(open_error));
  return uint32_t(table.size() - 1);
}

vorna_logfile_record* vorna_logfile_entry(uint32_t index) {
  std::lock_guard<std::mutex> hold(table_guard);
  if (index >= table.size()) return vorna_fail(ERANGE), nullptr;
  return table[index].get();
}

int vorna_logfile_set_header(vorna_logfile* handle, const char* text) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry || !entry->file) return vorna_fail(ENOENT);
  return replace_string(handle->header, text ? text : "") ? 1 : 0;
}

// The mutex is recursive, so a thread may lock the same file again. Each success needs one unlock,
// or locks_held stays above 0 and this thread's pending appends do not run.
int vorna_logfile_lock(vorna_logfile* handle) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry) return vorna_fail(ENOENT);
  entry->lock.lock();
  ++locks_held;
  return 1;
}

int vorna_logfile_unlock(vorna_logfile* handle) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry) return vorna_fail(ENOENT);
  entry->lock.unlock();
  if (--locks_held == 0 && !pending.empty()) finish_pending();
  return 1;
}

int vorna_logfile_write(vorna_logfile* handle, const char* bytes, uint64_t length) {
  if (!vorna_logfile_lock(handle)) return 0;
  // Rotation comes first so that a line which would pass the limit goes into the new file; if it
  // fails, the line goes into the old one.
  vorna_logfile_check_rotation(handle, length);
  vorna_logfile_put(handle, bytes, length);
  vorna_logfile_unlock(handle);
  return 1;
}

int vorna_logfile_put(vorna_logfile* handle, const char* bytes, uint64_t length) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry || !entry->file) return vorna_fail(ENOENT);
  // A size of 0 puts the header first, and counting its length keeps the next put from repeating
  // it. A failed header write leaves the size at 0, so the next put tries again.
  if (entry->size == 0 && handle->header) {
    uint64_t header_length = vorna_string_length(handle->header);
    if (header_length && !vorna_file_write(entry->file, vorna_string_text(handle->header), header_length)) return 0;
    entry->size = header_length;
  }
  if (length && !vorna_file_write(entry->file, bytes, length)) return 0;
  entry->size += length;
  return 1;
}

int vorna_logfile_refresh(vorna_logfile* handle) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry || !entry->file) return 0;
  // Read once per live file. From then on put counts the size, and since every append moves
  // st_ctime, reading it again would drag the reference time towards the present.
  if (entry->has_reference) return 1;
  struct stat status {};
  if (fstat(entry->file->record.fd, &status) == 0) {
    entry->size = uint64_t(status.st_size);
    entry->reference = status.st_ctime;
    entry->has_reference = true;
  } else {
    entry->size = 0;
  }
  return 1;
}

bool vorna_logfile_period_ended(uint32_t kind, const struct tm& now, const struct tm& reference, int64_t seconds) {
  constexpr int64_t week = 604800;
  switch (kind) {
    case VORNA_LOGFILE_ROTATE_HOURLY:
      return now.tm_hour != reference.tm_hour;
    case VORNA_LOGFILE_ROTATE_DAILY:
      return now.tm_mday != reference.tm_mday;
    case VORNA_LOGFILE_ROTATE_MONTHLY:
      return now.tm_mon != reference.tm_mon || now.tm_year != reference.tm_year;
    case VORNA_LOGFILE_ROTATE_YEARLY:
      return now.tm_year != reference.tm_year;
    case VORNA_LOGFILE_ROTATE_WEEKLY:
      // Weeks start on Sunday: from Friday (5) to Monday (1) the weekday falls, so the week has
      // ended. From Tuesday to the Wednesday eight days later it rises, but 691200 seconds exceed
      // 604800.
      return now.tm_wday < reference.tm_wday || seconds > week;
    default:
      return false;
  }
}

int vorna_logfile_check_rotation(vorna_logfile* handle, uint64_t extra) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry || handle->rotation == VORNA_LOGFILE_ROTATE_NONE) return 1;
  if (!vorna_logfile_refresh(handle)) return 1;
  bool due = false;
  if (handle->rotation == VORNA_LOGFILE_ROTATE_SIZE) {
    // The coming bytes count too: with a limit of 1000 and 990 bytes in the file, 10 more fit and
    // 11 cause a rotation.
    due = handle->max_size != 0 && entry->size + extra > handle->max_size;
  } else if (entry->has_reference) {
    time_t now = clock_in_use.now();
    struct tm current {}, reference {};
    bool local = handle->local_time != 0;
    due = broken_down(now, local, current) && broken_down(entry->reference, local, reference) &&
          vorna_logfile_period_ended(handle->rotation, current, reference, int64_t(now) - int64_t(entry->reference));
  }
  if (due) vorna_logfile_rotate(handle);
  return 1;
}

int vorna_logfile_rotate(vorna_logfile* handle) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry) return vorna_fail(ENOENT);
  uint32_t now = clock_in_use.elapsed_s();
  // The delay belongs to the entry and so holds for all its handles. A failure at second 1000 sets
  // 1300: calls up to 1299 return 1 without rotating, and one at 1300 tries again.
  if (entry->retry_not_before) {
    if (entry->retry_not_before > now) return 1;
    entry->retry_not_before = 0;
  }
  bool rotated = handle->rotation == VORNA_LOGFILE_ROTATE_SIZE ? rotate_by_size(handle)
                                                              : entry->has_reference && rotate_by_period(handle, entry);
  if (!rotated) entry->retry_not_before = now + VORNA_LOGFILE_RETRY_DELAY;
  return rotated ? 1 : 0;
}

// The live file is renamed into the archive (or beside an existing one, to
// be appended to it later) and opened anew; a new live file that cannot be
// made puts the old one back. An archive on another file system cannot be
// renamed into: the live file is copied there and emptied in place, under
// the lock, so that no line written meanwhile is lost.
int vorna_logfile_archive(vorna_logfile* handle, const char* archive_path) {
  vorna_logfile_record* entry = entry_of(handle);
  if (!entry || !entry->file || !archive_path) return vorna_fail(EINVAL);
  // An empty file makes no archive. The test trusts entry->size, so refresh must have loaded it,
  // or put counted it, before this call.
  if (entry->size == 0) {
    if (!vorna_file_truncate(entry->file)) return 0;
  } else {
    std::string archive = archive_path;
    bool append = exists(archive);
    std::string staged = append ? staging_name(archive) : archive;
    if (!vorna_file_rename(entry->path.c_str(), staged.c_str())) {
      // Only EXDEV leads to the copy, which goes to the archive itself even if a staging name was
      // chosen. The file is emptied last, after a complete copy, because its lines then exist
      // nowhere else.
      if (errno != EXDEV || !copy_to_archive(entry->file, archive) || !vorna_file_truncate(entry->file)) return 0;
    } else {
      vorna_file* fresh = open_live(entry->path, 1);
      if (!fresh) {
        // entry->file still refers to the renamed file, so giving the name back is enough for
        // writing to go on.
        vorna_file_rename(staged.c_str(), entry->path.c_str());
        return 0;
      }
      // The new file is a different inode, so its identity must be read again, or another spelling
      // of the path would no longer find this entry.
      vorna_object_release(std::exchange(entry->file, fresh));
      read_identity(entry);
      if (append) pending.push_back({staged, archive});
    }
  }
  // Size 0 makes the next put write the header; the cleared reference makes the next refresh read
  // the file's size and time afresh.
  entry->size = 0;
  entry->has_reference = false;
  return 1;
}

std::string vorna_logfile_archive_number(uint32_t count, uint32_t i) {
  uint32_t last = count > 0 ? count - 1 : 0;
  if (last == 0) return "";
  uint32_t width = 1;
  // The limit needs 64 bits: a last number above 1000000000 takes it to 10000000000. With a count
  // of 12, last is 11, the width 2 and archive 3 becomes "03".
  for (uint64_t limit = 10; last > limit; limit *= 10) ++width;
  char text[16];
  std::snprintf(text, sizeof text, "%0*u", int(width), i);
  return text;
}
