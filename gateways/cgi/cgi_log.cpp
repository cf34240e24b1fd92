/*
 * Formats one line about a gateway event in a fixed stack buffer and writes it to an error file or
 * to standard error. The command line and URI are built as temporary strings that are released on
 * return; if one cannot be had, its place in the line stays empty.
 */
#include "gateways/cgi/cgi_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/trans.h"
#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"

// A marker compared by address in write_line and never dereferenced; it must not be passed to the
// file functions.
vorna_file* const VORNA_CGI_LOG_STDERR = reinterpret_cast<vorna_file*>(uintptr_t(1));

namespace {

using string_ref = vorna::ref<vorna_string>;

void write_line(vorna_file* error_file, const char* line, size_t length) {
  if (error_file == VORNA_CGI_LOG_STDERR) {
    (void)!write(STDERR_FILENO, line, length);
    return;
  }
  vorna_file_write(error_file, line, length);
}

}  // namespace

void vorna_cgi_log_error(vorna_trans* trans, vorna_file* error_file, vorna_array* arguments, const char* format, ...) {
  if (!error_file) return;
  char when[VORNA_DATETIME_LOG_SIZE] = "";
  // Without a transaction the time stays the empty text set above, and the line opens with "[]".
  if (trans) vorna_datetime_record_format_log(&trans->request_time, when);
  string_ref command = string_ref::adopt(vorna_cgi_command_line(arguments));
  string_ref uri = string_ref::adopt(trans ? vorna_trans_uri(trans) : nullptr);
  char line[VORNA_CGI_LOG_LINE];
  // One byte is held back from both formatting calls for the line end, so at most 1022 bytes of
  // text come before it.
  int used = std::snprintf(line, sizeof line - 1, "[%s]\tCGI: [%s]\tURI: %s\t", when,
                           command ? vorna_string_text(command.get()) : "", uri ? vorna_string_text(uri.get()) : "");
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // length is measured on what was stored.
  size_t length = used < 0 ? 0 : std::strlen(line);
  if (length < sizeof line - 1) {
    va_list list;
    va_start(list, format);
    std::vsnprintf(line + length, sizeof line - 1 - length, format, list);
    va_end(list);
    length = std::strlen(line);
  }
  // This overwrites the terminating NUL; from here the text is valid only together with its
  // length.
  line[length++] = '\n';
  write_line(error_file, line, length);
}

vorna_string* vorna_cgi_command_line(vorna_array* arguments) {
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  if (!text) return nullptr;
  for (uint32_t i = 0; i < vorna_array_count(arguments); ++i) {
    auto* argument = static_cast<vorna_string*>(vorna_array_get(arguments, i));
    bool quoted = argument && vorna_string_find_char(argument, 0, ' ', 0) != VORNA_STRING_NPOS;
    // The arguments "php" and "a b" give php "a b" with a blank after the closing quote. A null or
    // empty argument adds just its blank. Any failed append gives up the whole text, which the
    // reference then releases.
    if ((quoted && !vorna_string_append_text(text.get(), "\"")) ||
        (argument && vorna_string_length(argument) && !vorna_string_append(text.get(), argument)) ||
        !vorna_string_append_text(text.get(), quoted ? "\" " : " "))
      return nullptr;
  }
  return text.release();
}
