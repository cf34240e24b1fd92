#include "control/server/persist.h"

#include <time.h>

#include <cerrno>
#include <string>

#include "control/conf_cursor.h"
#include "control/module.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"

namespace {

constexpr const char* persist_file_name = "persist.data";
constexpr uint32_t most_aside_attempts = 100;

// A cursor of its own over the file, bound to it in the configuration root;
// closed with the scope.
class persist_cursor {
 public:
  persist_cursor() : open_(vorna_conf_open(&cursor_, vorna_context_default_pool()) == 1) {}
  ~persist_cursor() {
    if (open_) vorna_conf_close(&cursor_);
  }
  persist_cursor(const persist_cursor&) = delete;
  persist_cursor& operator=(const persist_cursor&) = delete;

  bool opened() const { return open_; }
  bool bind() { return open_ && vorna_conf_set_file(&cursor_, persist_file_name, 1) == 1; }
  vorna_conf_cursor* get() { return &cursor_; }

 private:
  vorna_conf_cursor cursor_{};
  bool open_;
};

bool file_exists(vorna_conf_cursor* cursor) {
  vorna_stat_record status{};
  return vorna_stat_record_fill(vorna_conf_file_name(cursor), &status) == 1;
}

// The empty document, so that the file is there, with the owner the
// configuration gives the server's files.
int create_empty(vorna_conf_cursor* cursor, vorna_conf_cursor* main_cursor) {
  if (!vorna_conf_save_file(cursor)) return 0;
  if (main_cursor) vorna_conf_set_owner(cursor, main_cursor->owner_uid, main_cursor->owner_gid);
  return vorna_conf_chown_file(cursor);
}

// Where a file that cannot be read back is kept: its name, ".damaged-" and
// the time in UTC, numbered on when that name is taken.
std::string aside_name(const char* file, uint32_t attempt) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string name = std::string(file) + ".damaged-" + stamp;
  return attempt ? name + "-" + std::to_string(attempt) : name;
}

// A file that does not parse, or a folder or other thing that is no file,
// would be lost to the empty file written in its place: it is moved beside
// it, and told. False when it could not be moved.
bool keep_aside(vorna_conf_cursor* cursor) {
  const char* file = vorna_conf_file_name(cursor);
  for (uint32_t attempt = 0; attempt < most_aside_attempts; ++attempt) {
    std::string kept = aside_name(file, attempt);
    vorna_stat_record status{};
    if (vorna_stat_record_fill(kept.c_str(), &status)) continue;
    if (!vorna_file_rename(file, kept.c_str())) break;
    std::string message = "The persistent data could not be read and was kept as " +
                          kept.substr(kept.find_last_of('/') + 1);
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, message.c_str());
    return true;
  }
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING,
                          "The persistent data could not be read nor kept aside, and is left as it is");
  return false;
}

vorna_object* host_with_index(vorna_object* server, const vorna_persist_hosts* hosts, uint32_t index) {
  for (uint32_t i = 0;; ++i) {
    vorna_object* host = hosts->host_at(server, i);
    if (!host || hosts->configured_index(host) == index) return host;
  }
}

// The cursor stands at root/server.
bool read_sections(vorna_object* server, const vorna_persist_hosts* hosts, vorna_conf_cursor* cursor) {
  bool ok = vorna_module_persist_all(server, VORNA_MODULE_LEVEL_SERVER, cursor);
  for (uint32_t k = 0; vorna_conf_enter_existing(cursor, "host", k); ++k) {
    uint32_t index = 0;
    vorna_conf_get_uint(cursor, "id", &index, 0, 0);
    vorna_object* host = index > 0 ? host_with_index(server, hosts, index) : nullptr;
    if (host && !vorna_module_persist_all(host, VORNA_MODULE_LEVEL_HOST, cursor)) ok = false;
    vorna_conf_leave(cursor);
  }
  return ok;
}

// The cursor stands at root/server, on levels that do not exist yet: the
// writes make them.
void write_sections(vorna_object* server, const vorna_persist_hosts* hosts, vorna_conf_cursor* cursor) {
  vorna_module_persist_all(server, VORNA_MODULE_LEVEL_SERVER, cursor);
  uint32_t k = 0;
  for (uint32_t i = 0; vorna_object* host = hosts->host_at(server, i); ++i) {
    int64_t index = hosts->configured_index(host);
    if (index <= 0) continue;
    vorna_conf_enter(cursor, "host", k++);
    vorna_conf_set_uint(cursor, "id", uint32_t(index), 0, 0);
    vorna_module_persist_all(host, VORNA_MODULE_LEVEL_HOST, cursor);
    vorna_conf_leave(cursor);
  }
}

}  // namespace

int vorna_persist_load(vorna_object* server, const vorna_persist_hosts* hosts, vorna_conf_cursor* main_cursor) {
  if (!server || !hosts) return vorna_error_set(EINVAL), 0;
  persist_cursor file;
  if (!file.bind()) return 0;
  vorna_conf_cursor* cursor = file.get();
  if (!file_exists(cursor)) return create_empty(cursor, main_cursor);
  if (!vorna_conf_load_file(cursor)) return keep_aside(cursor) ? create_empty(cursor, main_cursor) : 0;
  if (!vorna_conf_enter_existing(cursor, "root", 0) || !vorna_conf_enter_existing(cursor, "server", 0)) return 1;
  return read_sections(server, hosts, cursor) ? 1 : 0;
}

int vorna_persist_save(vorna_object* server, const vorna_persist_hosts* hosts) {
  if (!server || !hosts) return vorna_error_set(EINVAL), 0;
  vorna::object_lock lock(server);
  if (!lock.locked()) return 0;
  persist_cursor file;
  if (!file.opened()) return 0;
  vorna_conf_cursor* cursor = file.get();
  if (file.bind()) {
    vorna_conf_set_writing(cursor, VORNA_CONF_WRITE);
    vorna_conf_enter(cursor, "root", 0);
    vorna_conf_enter(cursor, "server", 0);
    write_sections(server, hosts, cursor);
    vorna_conf_leave(cursor);
    vorna_conf_leave(cursor);
  }
  if (vorna_conf_save_file(cursor)) return 1;
  vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_WARNING);
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, "Cannot save the persistant data");
  return 0;
}
