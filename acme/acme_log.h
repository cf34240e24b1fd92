// The ACME client's debug log: one file shared by the bot, every order's
// protocol work, the certificate store and the HTTP-01 responder. Lines
// carry the date, a stack of prefixes naming the work in progress, and the
// message; a line above the log's level, or any line while no file is open,
// is dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct vorna_file;
struct vorna_mempool;

// Levels, as the console names them.
enum : uint32_t {
  VORNA_ACME_LOG_NONE = 0,
  VORNA_ACME_LOG_ERRORS = 1,
  VORNA_ACME_LOG_STATES = 5,
  VORNA_ACME_LOG_PROTOCOL = 10,
  VORNA_ACME_LOG_HTTP = 20,
  VORNA_ACME_LOG_JWS = 25,
};

struct vorna_acme_log {
  vorna_mempool* pool = nullptr;
  // Guards the prefixes and the file: connection threads (the responder)
  // write lines while the bot thread does.
  std::mutex lock;
  vorna_file* file = nullptr;
  uint32_t level = 0;
  std::vector<const char*> prefixes;  // borrowed texts
};

void vorna_acme_log_init(vorna_acme_log* log, vorna_mempool* pool);
void vorna_acme_log_free(vorna_acme_log* log);
// Appends to the file (created for the server's user and group when
// missing); 1 when it is open.
int vorna_acme_log_open(vorna_acme_log* log, const char* path);
void vorna_acme_log_close(vorna_acme_log* log);
void vorna_acme_log_set_level(vorna_acme_log* log, uint32_t level);
// The text must outlive its place on the stack.
void vorna_acme_log_push(vorna_acme_log* log, const char* text);
void vorna_acme_log_pop(vorna_acme_log* log);
// One line of at most 4095 bytes, written with one write; 1 also when the
// line is dropped.
int vorna_acme_log_write(vorna_acme_log* log, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Pushes a prefix for a scope.
class vorna_acme_log_scope {
 public:
  vorna_acme_log_scope(vorna_acme_log* log, const char* text) : log_(log) { vorna_acme_log_push(log_, text); }
  ~vorna_acme_log_scope() { vorna_acme_log_pop(log_); }
  vorna_acme_log_scope(const vorna_acme_log_scope&) = delete;
  vorna_acme_log_scope& operator=(const vorna_acme_log_scope&) = delete;

 private:
  vorna_acme_log* log_;
};
