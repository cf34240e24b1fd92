// Dynamic libraries (extension hosts load theirs through this): a thin
// wrapper over the platform loader whose opens and symbol look-ups are
// serialised, so that the loader's error text read after a failure is that
// failure's own.
//
// Every routine that can fail takes an error buffer and its size; a failure
// puts a text there, cut to the buffer and terminated. None of them stores a
// last error.
#pragma once

#include <cstddef>

// Start-up hook of the loader layer; nothing to prepare.
void vorna_dl_init();

// Takes the process-wide loader lock (made on first use); 1 on success.
int vorna_dl_lock(char* error, size_t size);
void vorna_dl_unlock();

// Loads the library with every symbol bound at once. 1 with *handle set;
// 0 when the load failed (*handle null, the loader's text in the buffer) or
// the lock could not be taken (*handle untouched).
int vorna_dl_open(void** handle, const char* path, char* error, size_t size);
// The symbol's address, or null with the loader's text in the buffer.
void* vorna_dl_symbol(void* handle, const char* name, char* error, size_t size);
void vorna_dl_close(void* handle);
// Copies the loader's pending error text (empty when there is none).
void vorna_dl_copy_error(char* error, size_t size);
