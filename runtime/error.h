// Last-error codes of the runtime, their texts, and diagnostic lines.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum vorna_error_code : uint32_t {
  VORNA_ERROR_OS = 0x20000001,
  VORNA_ERROR_TIMEOUT = 0x20000002,
  VORNA_ERROR_VHOST = 0x20000003,
  VORNA_ERROR_SESSION_PARAM = 0x20000004,
  VORNA_ERROR_SESSION = 0x20000005,
  VORNA_ERROR_UNKNOWN = 0x20000006,
  VORNA_ERROR_BAD_URI = 0x20000007,
  VORNA_ERROR_PARSE = 0x20000008,
  VORNA_ERROR_EXTERNAL_PROCESS = 0x20000009,
  VORNA_ERROR_HOST_NOT_FOUND = 0x2000000a,
  VORNA_ERROR_NO_SUITABLE_DATA = 0x2000000b,
};

void vorna_error_set(uint32_t code);
// Stores the code as the last error and answers 0, the failure value of
// most runtime calls: `return vorna_fail(EINVAL);`.
inline int vorna_fail(uint32_t code) {
  vorna_error_set(code);
  return 0;
}
uint32_t vorna_error_get();
// errno as it was when the last error was stored.
uint32_t vorna_error_saved_errno();
void vorna_error_text(uint32_t code, char* buffer, size_t size);
int vorna_error_own_text(uint32_t code, char* buffer, size_t size);
void vorna_error_system_text(uint32_t value, char* buffer, size_t size);
void vorna_error_last_text(char* buffer, size_t size);

using vorna_debuglog_sink = void (*)(const char* text);
void vorna_debuglog_set_sink(vorna_debuglog_sink sink);
void vorna_debuglog_vprintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
void vorna_debuglog_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
