/*
 * Keeps the last error code, together with the errno of that moment, in the context that
 * vorna_context_get returns, and turns codes into text. A code in the runtime's own range picks
 * its text from a table; other codes are treated as system error numbers. Without a context,
 * storing does nothing and reading gives 0. Diagnostic lines are formatted into a fixed buffer and
 * go to a replaceable sink, or to stderr when none is set.
 */
#include "runtime/error.h"

#include <cstdio>
#include <cstring>

#include "runtime/context.h"

namespace {

// Indexed by code minus first_own_code, so the order must follow vorna_error_code:
// VORNA_ERROR_PARSE, 0x20000008, gives index 7, "Parsing error".
constexpr const char* own_texts[] = {
    "Operating system related error",
    "Operation timed out",
    "Cannot perorfm operation on a virtual host",
    "Bad internal session parameter",
    "Internal session error",
    "Unknown error",
    "Bad URI",
    "Parsing error",
    "Error in external process",
    "Host not found",
    "Host found but no suitable data found",
};

constexpr uint32_t first_own_code = VORNA_ERROR_OS;
constexpr uint32_t last_own_code = VORNA_ERROR_NO_SUITABLE_DATA;

vorna_debuglog_sink debuglog_sink = nullptr;

}  // namespace

// Storing the code touches nothing that could change errno, so errno is
// only read.
void vorna_error_set(uint32_t code) {
  if (vorna_context* context = vorna_context_get()) {
    context->last_error = code;
    context->saved_errno = uint32_t(errno);
  }
}

uint32_t vorna_error_get() {
  vorna_context* context = vorna_context_get();
  return context ? context->last_error : 0;
}

uint32_t vorna_error_saved_errno() {
  vorna_context* context = vorna_context_get();
  return context ? context->saved_errno : 0;
}

int vorna_error_own_text(uint32_t code, char* buffer, size_t size) {
  if (code < first_own_code || code > last_own_code) return 0;
  // With a null buffer or zero size nothing is copied, but the result still tells whether the code
  // is an own one.
  if (buffer && size) std::strncpy(buffer, own_texts[code - first_own_code], size);
  return 1;
}

void vorna_error_system_text(uint32_t value, char* buffer, size_t size) {
  if (!buffer || !size) return;
  // glibc's strerror_r always answers something; strerrordesc_np tells
  // whether the system really knows the value.
  const char* text = value <= 0x7fffffffu ? strerrordesc_np(int(value)) : nullptr;
  if (text)
    std::snprintf(buffer, size, "%s", text);
  else
    std::snprintf(buffer, size, "Error #%u", value);
}

void vorna_error_text(uint32_t code, char* buffer, size_t size) {
  if (!vorna_error_own_text(code, buffer, size)) vorna_error_system_text(code, buffer, size);
  // Own texts are copied like strncpy; keep every text terminated anyway.
  if (buffer && size) buffer[size - 1] = '\0';
}

void vorna_error_last_text(char* buffer, size_t size) { vorna_error_text(vorna_error_get(), buffer, size); }

void vorna_debuglog_set_sink(vorna_debuglog_sink sink) { debuglog_sink = sink; }

void vorna_debuglog_vprintf(const char* format, va_list arguments) {
  char text[1024];
  // The limit of 1023 includes the terminator, so a line is cut after 1022 characters.
  std::vsnprintf(text, 1023, format, arguments);
  if (debuglog_sink)
    debuglog_sink(text);
  else
    std::fprintf(stderr, "%s\n", text);
}

void vorna_debuglog_printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vorna_debuglog_vprintf(format, arguments);
  va_end(arguments);
}
