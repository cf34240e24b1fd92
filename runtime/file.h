// Files and file status: bare descriptor records (usable where no object may
// be made, such as inside the crash writer), file objects that own one
// descriptor and serialise its use through their lock, status records and
// objects, and the process-wide file-system operations.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_mempool;
struct vorna_nvlist;
struct vorna_string;
struct vorna_datetime;

// Open flags; or-ed together. Without VORNA_FILE_READ_ONLY a file opens for
// reading and writing.
enum : uint32_t {
  VORNA_FILE_READ_ONLY = 2,
  VORNA_FILE_CREATE_TRUNCATE = 4,
  VORNA_FILE_CREATE = 8,  // also positions at the end
  VORNA_FILE_TRUNCATE = 16,
  VORNA_FILE_READ = 32,  // documents intent only
  VORNA_FILE_AT_END = 64,
  VORNA_FILE_CREATE_NEW = 128,
};

// Seek origins; any other value counts from the current position.
enum : uint32_t {
  VORNA_FILE_SEEK_SET = 1,
  VORNA_FILE_SEEK_END = 2,
  VORNA_FILE_SEEK_CURRENT = 3,
};

enum : uint32_t {
  VORNA_STAT_READ_ONLY = 2,  // the owner may read but not write
  VORNA_STAT_DIRECTORY = 64,
};

struct vorna_file_record {
  int32_t fd;  // -1 when closed or when the open failed
};

struct vorna_file : vorna_object {
  vorna_file_record record;
};

// Status of a path, symbolic links followed. Times are seconds since 1970.
struct vorna_stat_record {
  uint32_t attributes;
  uint64_t size;
  int64_t access_time;
  int64_t modification_time;
  int64_t change_time;
};

struct vorna_stat : vorna_object {
  vorna_stat_record record;
};

// Descriptor records: no object, no lock and no last error; errno tells why.
int vorna_file_record_open(vorna_file_record* record, const char* path, uint32_t open_flags);
int vorna_file_record_seek(vorna_file_record* record, int64_t offset, uint32_t origin);
int vorna_file_record_close(vorna_file_record* record);
int vorna_file_record_write(vorna_file_record* record, const void* bytes, uint32_t length);
int64_t vorna_file_record_read(vorna_file_record* record, void* buffer, uint32_t length);
// Reads at offset without moving the record's position; an interrupted read
// is tried again.
int64_t vorna_file_record_read_at(vorna_file_record* record, void* buffer, uint32_t length, uint64_t offset);
int vorna_file_record_truncate(vorna_file_record* record);
int vorna_stat_record_fill(const char* path, vorna_stat_record* record);
// The same for a name inside an open directory, whatever the length of the
// directory's path and wherever the current directory has moved since.
int vorna_stat_record_fill_at(int directory_fd, const char* name, vorna_stat_record* record);
// The same status, with a regular file left open read-only in *fd (else -1
// there): whoever reads the file next takes the descriptor instead of
// walking the path again, and reads the very file whose status it has.
int vorna_stat_record_open(const char* path, vorna_stat_record* record, int32_t* fd);

// File objects. Created with VORNA_OBJECT_LOCKED they may be shared between
// threads: every operation holds the lock for its whole duration.
vorna_file* vorna_file_open_ex(vorna_mempool* pool, const char* path, uint32_t open_flags, uint32_t object_flags);
vorna_file* vorna_file_open(const char* path, uint32_t open_flags, uint32_t object_flags);
vorna_file* vorna_file_from_fd(vorna_mempool* pool, uint32_t object_flags, int32_t fd);
void vorna_file_destroy(vorna_object* object);
int vorna_file_write(vorna_file* file, const void* bytes, uint64_t length);
int64_t vorna_file_read(vorna_file* file, void* buffer, uint32_t length);
int vorna_file_seek(vorna_file* file, int64_t offset, uint32_t origin);
int vorna_file_truncate(vorna_file* file);
int vorna_file_rename(const char* old_path, const char* new_path);

// File status objects. A failed status read stores no last error;
// vorna_file_errno() gives its cause.
vorna_stat* vorna_stat_create(vorna_mempool* pool, uint32_t object_flags, const char* path);
vorna_stat* vorna_stat_create_from_record(vorna_mempool* pool, uint32_t object_flags, const vorna_stat_record* record);
vorna_stat* vorna_stat_new(const char* path);
uint32_t vorna_stat_attributes(const vorna_stat* status);
int64_t vorna_stat_size(const vorna_stat* status);
// New UTC date-times in the status object's pool, untracked.
vorna_datetime* vorna_stat_mtime(const vorna_stat* status);
vorna_datetime* vorna_stat_atime(const vorna_stat* status);
vorna_datetime* vorna_stat_ctime(const vorna_stat* status);

// Process-wide operations: 1 on success, 0 on failure; no last error unless
// said.
int vorna_file_init();
int vorna_file_errno();
int vorna_path_append_absolute(const char* path, vorna_string* string);
// Stops at the first failure and answers 0.
int vorna_runtime_copy_environment(vorna_nvlist* list);
vorna_string* vorna_runtime_getenv(const char* name, vorna_mempool* pool, uint32_t object_flags,
                                   const char* default_text);
int vorna_file_unlink(const char* path);
// The folder for temporary files: TMPDIR, TMP or TEMP when set, else /tmp.
const char* vorna_file_temporary_directory();
// A file without a name in that folder, open for reading and writing, that
// is gone once its object is; null with the system's error on failure.
vorna_file* vorna_file_create_anonymous(vorna_mempool* pool, uint32_t object_flags);
// Mode 0700; on failure errno is the last error (EEXIST for an existing one).
int vorna_file_mkdir(const char* path);
int vorna_file_record_rename(const char* old_path, const char* new_path);
