/*
 * Builds each trace line in a stack buffer and hands it to the application's trace file. The three
 * variadic entry points share one path: they check for null pointers and test the level, build the
 * prefix for their scope, then let one function format and write the line. Prefixes nest, the
 * request's extending the process's. Because the level is tested first, a silenced message costs
 * no string building.
 */
#include "gateways/fastcgi/fcgi_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "gateways/fastcgi/fcgi_client.h"
#include "gateways/fastcgi/fcgi_pool.h"
#include "http/trans.h"
#include "runtime/datetime.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

// The prefix is formatted first, the message fills the room left, and the
// line goes out in one write.
void write_line(const vorna_fcgi_application* application, const std::string& prefix, const char* format,
                va_list arguments) {
  vorna_datetime_record now{};
  char date[VORNA_DATETIME_LOG_SIZE] = "";
  if (vorna_datetime_record_now(&now)) vorna_datetime_record_format_log(&now, date);
  char line[VORNA_FCGI_TRACE_LINE + 1];
  int used = std::snprintf(line, VORNA_FCGI_TRACE_LINE, "%s\tSUID: %u\t%s", date, application->suid, prefix.c_str());
  // snprintf returns the length the text would have had uncut, so it is clamped to what the buffer
  // holds. With a 60-byte prefix and a 9000-byte message, length goes from 60 to min(9060, 8190) =
  // 8190; the newline takes index 8190 and 8191 bytes are written.
  size_t length = used < 0 ? 0 : std::min(size_t(used), size_t(VORNA_FCGI_TRACE_LINE - 1));
  int message = std::vsnprintf(line + length, VORNA_FCGI_TRACE_LINE - length, format, arguments);
  if (message > 0) length = std::min(length + size_t(message), size_t(VORNA_FCGI_TRACE_LINE - 1));
  line[length++] = '\n';
  vorna_file_write(application->trace_file, line, length);
}

std::string process_prefix(const vorna_fcgi_process* process) {
  return "PUID: " + std::to_string(process->puid) + "\t";
}

std::string request_prefix(const vorna_fcgi_request* request) {
  std::string prefix = process_prefix(request->process) + "RUID: " + std::to_string(request->id) + "\t";
  if (request->process->application->debug_level != VORNA_FCGI_TRACE_ERROR) return prefix;
  // The reference is adopted, so it is released on return. Without a transaction the URI field
  // stays, but empty.
  auto uri = vorna::ref<vorna_string>::adopt(request->trans ? vorna_trans_script_path(request->trans) : nullptr);
  return prefix + "URI: " + std::string(uri ? vorna_string_view(uri.get()) : "") + "\t";
}

}  // namespace

bool vorna_fcgi_tracing(const vorna_fcgi_application* application, uint32_t level) {
  return application && application->trace_file && application->debug_level >= level;
}

void vorna_fcgi_trace(const vorna_fcgi_application* application, uint32_t level, const char* format, ...) {
  if (!vorna_fcgi_tracing(application, level)) return;
  va_list arguments;
  va_start(arguments, format);
  write_line(application, "", format, arguments);
  va_end(arguments);
}

void vorna_fcgi_trace_process(const vorna_fcgi_process* process, uint32_t level, const char* format, ...) {
  if (!process || !vorna_fcgi_tracing(process->application, level)) return;
  va_list arguments;
  va_start(arguments, format);
  write_line(process->application, process_prefix(process), format, arguments);
  va_end(arguments);
}

void vorna_fcgi_trace_request(const vorna_fcgi_request* request, uint32_t level, const char* format, ...) {
  if (!request || !request->process || !vorna_fcgi_tracing(request->process->application, level)) return;
  va_list arguments;
  va_start(arguments, format);
  write_line(request->process->application, request_prefix(request), format, arguments);
  va_end(arguments);
}
