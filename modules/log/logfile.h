// Log files: a process-wide table of open log files shared by path, the
// handle each host's access log keeps, appending finished lines under the
// file's own lock, and rotation by size or by calendar period into archive
// files. Several handles naming one path share its file, size, reference
// time and lock, each with its own header, archive prefix and rotation.
//
// An archive is made by renaming the live file and opening it anew, so that
// lines keep flowing while a large file is archived; only when the archive
// already exists (a single archive, a period seen twice) are the renamed
// bytes appended to it, after the file's lock is let go. An archive folder on
// another file system gets a copy of the live file, which is then emptied.
// Live files and archives are appended to atomically (O_APPEND).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <cstdint>
#include <mutex>
#include <string>

struct vorna_file;
struct vorna_mempool;
struct vorna_string;

enum : uint32_t {
  VORNA_LOGFILE_ROTATE_NONE = 0,
  VORNA_LOGFILE_ROTATE_SIZE = 1,
  VORNA_LOGFILE_ROTATE_HOURLY = 8,
  VORNA_LOGFILE_ROTATE_DAILY = 9,
  VORNA_LOGFILE_ROTATE_WEEKLY = 10,
  VORNA_LOGFILE_ROTATE_MONTHLY = 11,
  VORNA_LOGFILE_ROTATE_YEARLY = 12,
};

constexpr uint32_t VORNA_LOGFILE_NO_INDEX = 0xFFFFFFFFu;
// Seconds a failed rotation waits before it is tried again.
constexpr uint32_t VORNA_LOGFILE_RETRY_DELAY = 300;

// One open file of the table. Entries are only ever appended, so an index
// and an entry's address stay valid for the life of the process.
struct vorna_logfile_record {
  std::string path;  // absolute, canonical; the key, compared as the file system does
  vorna_file* file;  // null when the open failed
  // The open file's identity: another spelling of its path (a link, a
  // doubled slash) finds this entry instead of opening the file again.
  bool has_identity = false;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size;     // bytes in the file as far as the table knows, header included
  bool has_reference;
  time_t reference;  // the file's status-change time, read when first needed
  uint32_t retry_not_before;  // elapsed seconds; 0 = none
  std::recursive_mutex lock;  // every change of the fields above, and the writes

  vorna_logfile_record() = default;
  vorna_logfile_record(const vorna_logfile_record&) = delete;
  vorna_logfile_record& operator=(const vorna_logfile_record&) = delete;
  // At the end of the process.
  ~vorna_logfile_record();
};

struct vorna_logfile {
  vorna_string* header;  // written at the start of every new or emptied file
  vorna_string* archive_prefix;
  uint64_t max_size;  // bytes; 0 = no limit
  uint32_t rotation;
  uint32_t file_index;
  uint32_t archive_count;  // numbered archives kept by size rotation
  uint32_t local_time;     // period tests and archive dates in local time
};

// The clocks rotation reads; tests put their own in. A null clock restores
// the system's.
struct vorna_logfile_clock {
  time_t (*now)();
  uint32_t (*elapsed_s)();
};
void vorna_logfile_set_clock(const vorna_logfile_clock* clock);

void vorna_logfile_init(vorna_logfile* handle);
void vorna_logfile_clear(vorna_logfile* handle);
// Binds the handle to the path's entry; prefix null means the path and ".".
// 0 when the path has no open file.
int vorna_logfile_setup(vorna_mempool* pool, vorna_logfile* handle, const char* path, uint32_t kind,
                        const char* prefix, uint64_t max_size, uint32_t count, uint32_t local_time);
// Index of the path's entry, made (and the file opened) when missing; an
// entry is made also when the open fails. VORNA_LOGFILE_NO_INDEX when none
// could be made.
uint32_t vorna_logfile_open(vorna_mempool* pool, const char* path);
// Null with ERANGE past the end.
vorna_logfile_record* vorna_logfile_entry(uint32_t index);
int vorna_logfile_set_header(vorna_logfile* handle, const char* text);
int vorna_logfile_lock(vorna_logfile* handle);
// Appends to existing archives what a rotation under the lock left to do,
// once this thread holds no log file's lock any more.
int vorna_logfile_unlock(vorna_logfile* handle);
// Locks, rotates when the bytes call for it, appends them, unlocks. The
// caller supplies the line end. A failed write is not reported.
int vorna_logfile_write(vorna_logfile* handle, const char* bytes, uint64_t length);
// Under the lock: the header into an empty file, then the bytes.
int vorna_logfile_put(vorna_logfile* handle, const char* bytes, uint64_t length);
int vorna_logfile_refresh(vorna_logfile* handle);
// Under the lock: rotates when extra more bytes or the time call for it.
int vorna_logfile_check_rotation(vorna_logfile* handle, uint64_t extra);
int vorna_logfile_rotate(vorna_logfile* handle);
int vorna_logfile_archive(vorna_logfile* handle, const char* archive_path);

// Whether the period of the reference time has ended by now (both broken
// down in the same zone); seconds is now minus the reference.
bool vorna_logfile_period_ended(uint32_t kind, const struct tm& now, const struct tm& reference, int64_t seconds);
// The number of archive i of a size rotation keeping count archives ("" when
// there is only one).
std::string vorna_logfile_archive_number(uint32_t count, uint32_t i);
