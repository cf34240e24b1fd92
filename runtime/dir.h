// Directory iterators: positioned on the first entry when made, moved only
// forward, with the status of the current entry read along the way. The
// entries "." and ".." come like any other.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "runtime/file.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_mempool;
struct vorna_string;

constexpr uint32_t VORNA_DIR_PATH_MAX = 2048;

struct vorna_dir_record {
  uint32_t has_entry;
  vorna_stat_record entry_status;  // all zero when it could not be read
  char path[VORNA_DIR_PATH_MAX + 1];
  char entry_name[VORNA_DIR_PATH_MAX + 1];
  DIR* handle;
  const char* name;  // points at entry_name
};

struct vorna_dir : vorna_object {
  vorna_dir_record record;
};

// Records: no object and no last error. The out pointers may be null; the
// record's own fields are always kept up to date.
int vorna_dir_record_open(vorna_dir_record* record, const char* path, vorna_stat_record* status_out,
                          const char** name_out);
int vorna_dir_record_read(vorna_dir_record* record, vorna_stat_record* status_out, const char** name_out);
void vorna_dir_record_close(vorna_dir_record* record);

vorna_dir* vorna_dir_create(vorna_mempool* pool, uint32_t object_flags, const char* path);
vorna_dir* vorna_dir_new(const char* path);
void vorna_dir_destroy(vorna_object* object);
// New string in the current pool; null after the end.
vorna_string* vorna_dir_name(vorna_dir* iterator);
// New status object in the iterator's pool; null after the end.
vorna_stat* vorna_dir_stat(vorna_dir* iterator);
// Answers whether there is a current entry afterwards.
uint32_t vorna_dir_next(vorna_dir* iterator);
// Appends the file-system roots as new strings in the array's pool.
int vorna_dir_list_roots(vorna_array* array);

int vorna_dir_chdir(const char* path);
int vorna_dir_chdir_string(const vorna_string* path);
