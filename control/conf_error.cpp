/*
 * Keeps configuration error records in one shared list reached through an atomic pointer. Adding
 * copies the texts into the list's pool, then takes the list's lock to append; reading a record
 * takes the same lock and hands out retained references. The list has to be created before records
 * can be added, and without one the readers report nothing.
 */
#include "control/conf_error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// The list is made once at start-up, before any thread reads it; the atomic
// only keeps a late reader from seeing a half-published pointer.
std::atomic<vorna_recarray*> error_list{nullptr};

// Nulls the pointer as it releases, so a second pass over the same record does nothing.
void release_text(vorna_string*& text) {
  if (text) vorna_object_release(std::exchange(text, nullptr));
}

// Serves as the list's element destructor, and also drops records that were not appended and
// copies handed out by vorna_conferr_get.
void destroy_record(void* element) {
  auto* record = static_cast<vorna_conf_error*>(element);
  release_text(record->message);
  release_text(record->key);
  release_text(record->file);
}

uint32_t visit_record(void* element, vorna_visitor* visitor, void* argument) {
  auto* record = static_cast<vorna_conf_error*>(element);
  for (vorna_string* text : {record->message, record->key, record->file})
    if (text && !vorna_object_visit(text, visitor, argument)) return 0;
  return 1;
}

// Record texts belong to the list: made in its pool and kept out of the
// creating thread's tracker, whose scope may end long before the list's.
bool copy_text(vorna_recarray* list, const char* text, vorna_string** out) {
  // An absent text counts as success and leaves the field null.
  if (!text) return true;
  *out = vorna_string_create(list->pool, VORNA_OBJECT_UNTRACKED, text);
  return *out != nullptr;
}

vorna_string* retained(vorna_string* text) {
  if (text) vorna_object_retain(text);
  return text;
}

}  // namespace

int vorna_conferr_list_create() {
  vorna_recarray* list =
      vorna_recarray_create(vorna_context_pool(VORNA_CONTEXT_SHARED), VORNA_OBJECT_LOCKED | VORNA_OBJECT_UNTRACKED,
                            sizeof(vorna_conf_error), destroy_record, visit_record);
  if (!list) return 0;
  if (vorna_recarray* former = error_list.exchange(list)) vorna_object_release(former);
  return 1;
}

void vorna_conferr_list_free() {
  if (vorna_recarray* list = error_list.exchange(nullptr)) vorna_object_release(list);
}

int vorna_conferr_add(uint32_t scope, uint32_t subject, uint32_t severity, const char* message, const char* file,
                      uint32_t line, uint32_t column, const char* key) {
  vorna_recarray* list = error_list.load();
  if (!list) return vorna_error_set(ENOENT), 0;
  vorna_conf_error record{nullptr, nullptr, subject, scope, severity, nullptr, line, column};
  // A null message is stored as empty text, while key and file may stay null. The chain stops at
  // the first failed copy; the fields after it are still null, so destroy_record can handle the
  // half-filled record.
  bool made = copy_text(list, message ? message : "", &record.message) && copy_text(list, key, &record.key) &&
              copy_text(list, file, &record.file);
  vorna::object_lock lock(list);
  // Once appended, the texts belong to the list, hence the return before destroy_record.
  if (made && lock.locked() && vorna_recarray_append(list, &record)) return 1;
  destroy_record(&record);
  return 0;
}

int vorna_conferr_get(uint32_t index, vorna_conf_error* copy) {
  vorna_recarray* list = error_list.load();
  if (!list || !copy) return vorna_error_set(list ? EINVAL : ENOENT), 0;
  vorna::object_lock lock(list);
  if (!lock.locked()) return 0;
  auto* record = vorna_recarray_at<vorna_conf_error>(list, index);
  if (!record) return 0;
  *copy = *record;
  // Retained while the lock is held. Old texts in the copy are overwritten without release, so
  // clear a used copy before filling it again.
  copy->message = retained(record->message);
  copy->key = retained(record->key);
  copy->file = retained(record->file);
  return 1;
}

uint32_t vorna_conferr_count() {
  vorna_recarray* list = error_list.load();
  if (!list) return 0;
  vorna::object_lock lock(list);
  return list->count;
}

uint32_t vorna_conferr_max_severity(uint32_t scope, uint32_t subject) {
  vorna_recarray* list = error_list.load();
  if (!list) return 0;
  vorna::object_lock lock(list);
  if (!lock.locked()) return 0;
  uint32_t highest = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    auto* record = vorna_recarray_at<vorna_conf_error>(list, i);
    // Severities 4 and 16 for one scope and subject give 16; records of other subjects are passed
    // over.
    if (record->scope == scope && record->subject == subject) highest = std::max(highest, record->severity);
  }
  return highest;
}

void vorna_conf_error_clear(vorna_conf_error* copy) {
  if (!copy) return;
  destroy_record(copy);
  *copy = vorna_conf_error{};
}
