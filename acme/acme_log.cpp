/*
 * Writes dated, prefixed lines to a file shared by several threads, with one mutex over level,
 * file and prefix stack. The mutex is not recursive, so functions here that call another one do so
 * before they lock.
 */
#include "acme/acme_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/ownedfile.h"

namespace {

constexpr size_t line_limit = 4095;

// "17/Dec/2026:14:05:09 +0100", the server's common-log form in local time.
std::string log_date() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buffer[64];
  size_t n = strftime(buffer, sizeof buffer, "%d/%b/%Y:%H:%M:%S %z", &local);
  return std::string(buffer, n);
}

}  // namespace

void vorna_acme_log_init(vorna_acme_log* log, vorna_mempool* pool) {
  log->pool = pool;
  log->file = nullptr;
  log->level = 0;
  log->prefixes.clear();
}

void vorna_acme_log_free(vorna_acme_log* log) {
  vorna_acme_log_close(log);
  std::lock_guard<std::mutex> guard(log->lock);
  log->prefixes.clear();
}

int vorna_acme_log_open(vorna_acme_log* log, const char* path) {
  vorna_acme_log_close(log);
  // The old file is closed by now, so when this fails the log has no file and later lines are
  // dropped.
  vorna_file* file = vorna_file_open_owned(log->pool, path, VORNA_FILE_CREATE | VORNA_FILE_AT_END, 0);
  if (!file) return 0;
  std::lock_guard<std::mutex> guard(log->lock);
  log->file = file;
  return 1;
}

void vorna_acme_log_close(vorna_acme_log* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  vorna_drop(log->file);
}

void vorna_acme_log_set_level(vorna_acme_log* log, uint32_t level) {
  std::lock_guard<std::mutex> guard(log->lock);
  log->level = level;
}

void vorna_acme_log_push(vorna_acme_log* log, const char* text) {
  if (!log) return;
  std::lock_guard<std::mutex> guard(log->lock);
  // A null text still takes a place, so the matching pop does not remove another prefix.
  log->prefixes.push_back(text ? text : "");
}

void vorna_acme_log_pop(vorna_acme_log* log) {
  if (!log) return;
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->prefixes.empty()) log->prefixes.pop_back();
}

int vorna_acme_log_write(vorna_acme_log* log, uint32_t level, const char* format, ...) {
  if (!log) return 1;
  std::lock_guard<std::mutex> guard(log->lock);
  // A log at level 5 keeps lines of levels 1 and 5 and drops those of level 10, before any
  // formatting is done.
  if (!log->file || level > log->level) return 1;
  std::string line = log_date() + "\t[";
  for (size_t i = 0; i < log->prefixes.size(); ++i) {
    if (i) line += '-';
    line += log->prefixes[i];
  }
  line += "]\t";
  char message[line_limit + 1];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  line += message;
  // Date and prefixes count towards the limit too: the line is cut to 4094 bytes, and the newline
  // makes 4095.
  if (line.size() > line_limit - 1) line.resize(line_limit - 1);
  line += '\n';
  vorna_file_write(log->file, line.data(), line.size());
  return 1;
}
