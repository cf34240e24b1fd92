/*
 * Wraps dlopen, dlsym and dlclose, and hands failures back as text in the caller's buffer. Opens
 * and symbol look-ups run under one process-wide mutex, held by a scope guard until the error text
 * has been copied out, so another thread's open or look-up cannot come in between. A failure to
 * make or take the mutex is reported through the same buffer.
 */
#include "runtime/dynlib.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "runtime/mutex.h"

namespace {

pthread_mutex_t library_lock;
std::once_flag library_lock_once;
bool library_lock_created = false;

void copy_text(const char* text, char* error, size_t size) {
  // Without this check, size - 1 below would wrap for a zero size.
  if (!error || size == 0) return;
  // One byte is kept for the terminator: with size 8, at most 7 characters are copied. A null text
  // gives an empty string.
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(error, text, n);
  error[n] = '\0';
}

// Holds the loader lock for a scope; ok() tells whether it was taken.
class loader_guard {
 public:
  loader_guard(char* error, size_t size) : locked_(vorna_dl_lock(error, size) == 1) {}
  ~loader_guard() {
    if (locked_) vorna_dl_unlock();
  }
  loader_guard(const loader_guard&) = delete;
  loader_guard& operator=(const loader_guard&) = delete;
  bool ok() const { return locked_; }

 private:
  bool locked_;
};

}  // namespace

void vorna_dl_init() {}

int vorna_dl_lock(char* error, size_t size) {
  // Creation is tried once; if it fails, the flag stays false and later calls report the failure
  // again.
  std::call_once(library_lock_once, [] { library_lock_created = vorna_mutex_raw_init(&library_lock) == 1; });
  if (!library_lock_created) {
    copy_text("Can't create the DLL mutex", error, size);
    return 0;
  }
  if (!vorna_mutex_raw_lock(&library_lock)) {
    copy_text("Can't lock the DLL mutex", error, size);
    return 0;
  }
  return 1;
}

void vorna_dl_unlock() {
  if (library_lock_created) vorna_mutex_raw_unlock(&library_lock);
}

int vorna_dl_open(void** handle, const char* path, char* error, size_t size) {
  loader_guard guard(error, size);
  if (!guard.ok()) return 0;
  *handle = dlopen(path, RTLD_NOW);
  if (*handle) return 1;
  vorna_dl_copy_error(error, size);
  return 0;
}

void* vorna_dl_symbol(void* handle, const char* name, char* error, size_t size) {
  loader_guard guard(error, size);
  if (!guard.ok()) return nullptr;
  dlerror();  // a stale text must not pass for this look-up's
  void* address = dlsym(handle, name);
  if (!address) vorna_dl_copy_error(error, size);
  return address;
}

void vorna_dl_close(void* handle) {
  if (handle) dlclose(handle);
}

void vorna_dl_copy_error(char* error, size_t size) { copy_text(dlerror(), error, size); }
