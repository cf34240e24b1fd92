/*
 * Walks a directory stream in two layers: plain record functions that answer through return
 * values, and object wrappers that add locking and the stored last error. Opening also performs
 * the first read, so name and status can be asked for before any advance, and a later successful
 * read overwrites both. The has_entry flag ties the layers together: a read sets or clears it,
 * closing clears it, and the name and status getters refuse to answer while it is 0.
 */
#include "runtime/dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// Copies at most VORNA_DIR_PATH_MAX bytes and always terminates.
void copy_cut(char (&field)[VORNA_DIR_PATH_MAX + 1], const char* text) {
  // The field has one byte more than the limit, so a 3000-byte text keeps 2048 bytes and the
  // terminator lands on index 2048, the last one.
  size_t length = strnlen(text, VORNA_DIR_PATH_MAX);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

void publish(const vorna_dir_record* record, vorna_stat_record* status_out, const char** name_out) {
  // The object wrappers pass the record's own status as the output, and the address test skips
  // that self-copy.
  if (status_out && status_out != &record->entry_status) *status_out = record->entry_status;
  if (name_out) *name_out = record->entry_name;
}

template <class T>
T* fail_with(uint32_t code) {
  vorna_error_set(code);
  return nullptr;
}

// The current entry of a live iterator, or null with the reason stored.
const vorna_dir_record* current_entry(const vorna_dir* iterator) {
  if (!iterator) return fail_with<const vorna_dir_record>(EINVAL);
  if (!iterator->record.has_entry) return fail_with<const vorna_dir_record>(ENOENT);
  return &iterator->record;
}

}  // namespace

int vorna_dir_record_open(vorna_dir_record* record, const char* path, vorna_stat_record* status_out,
                          const char** name_out) {
  if (!record) return 0;
  // Wipes the handle too, so a record that still holds an open stream must be closed before it is
  // opened again.
  std::memset(record, 0, sizeof *record);
  if (!path) {
    errno = EINVAL;
    return 0;
  }
  copy_cut(record->path, path);
  record->name = record->entry_name;
  // Opens the caller's full path, not the stored copy, which may be cut.
  record->handle = opendir(path);
  if (!record->handle) return 0;
  // A directory that yields no first entry counts as a failed open, and its stream is closed
  // again.
  if (vorna_dir_record_read(record, status_out, name_out)) return 1;
  vorna_dir_record_close(record);
  return 0;
}

int vorna_dir_record_read(vorna_dir_record* record, vorna_stat_record* status_out, const char** name_out) {
  if (!record || !record->handle) return 0;
  const dirent* entry = readdir(record->handle);
  // At the end entry_name keeps the last name, so only this flag tells whether it is current.
  record->has_entry = entry != nullptr;
  if (!entry) return 0;
  // Copied because a later readdir or closedir may invalidate the dirent.
  copy_cut(record->entry_name, entry->d_name);
  record->name = record->entry_name;
  // Looked up through the open stream rather than by joining path and name:
  // a joined path may be cut or, after a change of the current directory,
  // name a different file.
  if (!vorna_stat_record_fill_at(dirfd(record->handle), record->entry_name, &record->entry_status))
    record->entry_status = vorna_stat_record{};
  publish(record, status_out, name_out);
  return 1;
}

void vorna_dir_record_close(vorna_dir_record* record) {
  if (!record || !record->handle) return;
  closedir(record->handle);
  // A null handle turns a second close, or a read after closing, into a harmless no-op.
  record->handle = nullptr;
  record->has_entry = 0;
}

vorna_dir* vorna_dir_create(vorna_mempool* pool, uint32_t object_flags, const char* path) {
  if (!path) return fail_with<vorna_dir>(EINVAL);
  auto* iterator = vorna_object_create_as<vorna_dir>(pool, object_flags);
  if (!iterator) return nullptr;
  vorna_dir_record* record = &iterator->record;
  if (!vorna_dir_record_open(record, path, &record->entry_status, &record->name)) {
    // Saved first, since releasing the object may change errno.
    int cause = errno;
    vorna_object_release(iterator);
    return fail_with<vorna_dir>(uint32_t(cause));
  }
  // Registered only once the stream is open; if that fails, the stream has to be closed by hand
  // before the release.
  if (vorna_object_set_destructor(iterator, vorna_dir_destroy, nullptr)) return iterator;
  vorna_dir_record_close(record);
  vorna_object_release(iterator);
  return nullptr;
}

vorna_dir* vorna_dir_new(const char* path) { return vorna_dir_create(vorna_context_default_pool(), 0, path); }

void vorna_dir_destroy(vorna_object* object) { vorna_dir_record_close(&static_cast<vorna_dir*>(object)->record); }

vorna_string* vorna_dir_name(vorna_dir* iterator) {
  vorna::object_lock lock(iterator);
  const vorna_dir_record* entry = current_entry(iterator);
  return entry ? vorna_string_new(entry->entry_name) : nullptr;
}

vorna_stat* vorna_dir_stat(vorna_dir* iterator) {
  vorna::object_lock lock(iterator);
  const vorna_dir_record* entry = current_entry(iterator);
  return entry ? vorna_stat_create_from_record(iterator->pool, 0, &entry->entry_status) : nullptr;
}

uint32_t vorna_dir_next(vorna_dir* iterator) {
  if (!iterator) {
    vorna_error_set(EINVAL);
    return 0;
  }
  vorna::object_lock lock(iterator);
  vorna_dir_record* record = &iterator->record;
  // Reaching the end returns 0 without storing an error, unlike a null iterator.
  return uint32_t(vorna_dir_record_read(record, &record->entry_status, &record->name));
}

int vorna_dir_list_roots(vorna_array* array) {
  if (!array) {
    vorna_error_set(EINVAL);
    return 0;
  }
  // The array owns the root strings; a tracker must not release them too.
  vorna_string* root = vorna_string_create(array->pool, VORNA_OBJECT_UNTRACKED, "/");
  if (!root) return 0;
  if (vorna_array_push(array, root)) return 1;
  // The push failed, so the string still belongs to this function.
  vorna_object_release(root);
  return 0;
}

// Changes the working directory of the whole process, not just the calling thread.
int vorna_dir_chdir(const char* path) { return path && chdir(path) == 0; }

int vorna_dir_chdir_string(const vorna_string* path) { return path && vorna_dir_chdir(vorna_string_text(path)); }
