#include "control/server/ctlserver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_file.h"
#include "control/ctlproto.h"
#include "control/server/srvproc.h"
#include "http/server.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/freeport.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "runtime/version.h"

std::atomic<uint32_t> vorna_control_end{0};

namespace {

// Set once when the loop starts; tells the master that a new server process
// answers.
uint32_t instance_number = 0;

// Sent as the last STATUS field; nothing writes it after the start, so it
// stays empty, but the field keeps its place in the line.
char last_message[1024];

// The server body's thread, once "START" made it.
vorna_thread* body_thread = nullptr;
char** serve_argv = nullptr;

void run_body(void*) { vorna_srvproc_main(serve_argv ? serve_argv[0] : nullptr); }

uint32_t host_severity(vorna_vhost* host) {
  vorna_server* server = vorna_srvproc_server;
  int64_t index = server && server->host_index ? server->host_index(host) : -1;
  return vorna_conferr_max_severity(0, uint32_t(int64_t(VORNA_CONF_SUBJECT_HOST) + index));
}

bool console_listening(vorna_vhost* console) {
  return console && (vorna_vhost_flags(console) & VORNA_VHOST_LISTENING);
}

// Field 6: a host that cannot be reached through a listening console, or a
// host with errors.
int32_t hosts_problem(bool console_up) {
  for (int32_t order = 0;; ++order) {
    vorna_vhost* host = vorna_control_host_by_order(order);
    if (!host) return 0;
    if (!console_up || host_severity(host) >= VORNA_CONF_SEVERITY_ERROR) return 1;
  }
}

// A configuration cursor on a fresh copy of the file, for the commands
// that edit it; closed with the scope.
class conf_edit {
 public:
  conf_edit() {
    uint32_t created = 0;
    open_ = vorna_conffile_open(&cursor_, &created);
  }
  ~conf_edit() { vorna_conf_close(&cursor_); }
  conf_edit(const conf_edit&) = delete;
  conf_edit& operator=(const conf_edit&) = delete;
  bool ok() const { return open_; }
  vorna_conf_cursor* cursor() { return &cursor_; }
  int save() { return vorna_conf_save_file(&cursor_); }
  uint32_t host_count() { return vorna_conf_count(&cursor_, "root/server/host"); }
  // The "id" of host element k, or -1 when it has none.
  int64_t host_id(uint32_t k) {
    std::string path = "root/server/host@" + std::to_string(k) + "/id";
    vorna::ref<vorna_string> id = vorna::ref<vorna_string>::adopt(vorna_conf_get(&cursor_, path.c_str(), nullptr));
    if (!id) return -1;
    const char* end = nullptr;
    uint64_t value = vorna_conf_parse_u64(vorna_string_text(id.get()), &end);
    return end == vorna_string_text(id.get()) ? -1 : int64_t(value);
  }
  // A host element belongs to the configured index of the plain variant
  // (2N+1) and of its TLS twin (2N+2).
  bool host_matches(uint32_t k, int64_t index) {
    int64_t id = host_id(k);
    return id >= 0 && (id == index || id == index - 1);
  }

 private:
  vorna_conf_cursor cursor_{};
  bool open_ = false;
};

// ---- one routine per command ----

using command_fn = size_t (*)(const char* argument, char* reply, size_t size);

size_t reply_text(char* reply, size_t size, const char* text) {
  int n = snprintf(reply, size, "%s\n", text);
  return n < 0 ? 0 : std::min(size_t(n), size - 1);
}

size_t reply_number(char* reply, size_t size, int64_t value) {
  return reply_text(reply, size, std::to_string(value).c_str());
}

size_t on_host(const char* argument, char* reply, size_t size) {
  return vorna_control_host_line(atoi(argument), reply, size);
}

size_t on_hconfindex(const char* argument, char* reply, size_t size) {
  int32_t count = 0;
  int32_t k = vorna_control_host_conf_index(atoi(argument), &count);
  int n = snprintf(reply, size, "%d %d\n", k, count);
  return n < 0 ? 0 : std::min(size_t(n), size - 1);
}

size_t set_running_and_restart(const char* argument, char* reply, size_t size, int stop) {
  vorna_control_set_host_running(atoi(argument), stop);
  vorna_srvproc_request_stop(1);
  return vorna_control_status_line(reply, size);
}

size_t on_hstart(const char* argument, char* reply, size_t size) {
  return set_running_and_restart(argument, reply, size, 0);
}

size_t on_hstop(const char* argument, char* reply, size_t size) {
  return set_running_and_restart(argument, reply, size, 1);
}

size_t on_start(const char*, char* reply, size_t size) {
  if (body_thread) {
    vorna_srvproc_request_stop(1);
    return vorna_control_status_line(reply, size);
  }
  body_thread = vorna_thread_new(run_body, nullptr);
  while (body_thread && !vorna_thread_has_ended(body_thread) && !vorna_srvproc_started) vorna_thread_sleep_ms(100);
  return vorna_control_status_line(reply, size);
}

size_t on_status(const char*, char* reply, size_t size) { return vorna_control_status_line(reply, size); }

// Host errors are recorded under 15 + the host's configured index, while the
// master shows the errors of subject 16 + i below the i-th host it lists.
// The two agree only while every host element gives both variants; after a
// plain-only host they part and later hosts' errors would be shown under
// the wrong host or not at all. So a host's errors are answered in the
// listing's numbering, and those of a host that was not built (a secure
// host without a usable certificate) among the server's own.
int32_t listed_subject(uint32_t subject) {
  if (subject <= VORNA_CONF_SUBJECT_HOST) return int32_t(subject);
  const int64_t index = int64_t(subject) - VORNA_CONF_SUBJECT_HOST;
  for (int32_t order = 0; vorna_control_host_by_order(order); ++order)
    if (vorna_control_host_index(order) == index) return VORNA_CONF_SUBJECT_HOST + 1 + order;
  return VORNA_CONF_SUBJECT_SERVER;
}

size_t on_geterror(const char* argument, char* reply, size_t size) {
  int index = -1;
  sscanf(argument, "%d", &index);
  vorna_conf_error record{};
  vorna_control_error_reply line{-1, -1, -1, 0, 0, nullptr, nullptr, nullptr};
  bool found = index >= 0 && vorna_conferr_get(uint32_t(index), &record);
  if (found)
    line = vorna_control_error_reply{int32_t(record.scope),
                                     listed_subject(record.subject),
                                     int32_t(record.severity),
                                     int32_t(record.line),
                                     int32_t(record.column),
                                     record.message ? vorna_string_text(record.message) : nullptr,
                                     record.key ? vorna_string_text(record.key) : nullptr,
                                     record.file ? vorna_string_text(record.file) : nullptr};
  size_t n = vorna_control_encode_error(&line, reply, size);
  if (found) vorna_conf_error_clear(&record);
  return n;
}

size_t on_version(const char*, char* reply, size_t size) { return reply_text(reply, size, VORNA_VERSION_TEXT); }

size_t on_longversion(const char*, char* reply, size_t size) {
  return reply_text(reply, size, VORNA_CONTROL_LONGVERSION_REPLY);
}

size_t on_year(const char*, char* reply, size_t size) { return reply_text(reply, size, VORNA_CONTROL_YEAR_REPLY); }

size_t on_updateurl(const char*, char* reply, size_t size) {
  vorna::ref<vorna_string> url = vorna::ref<vorna_string>::adopt(vorna_runtime_update_check_url());
  char line[VORNA_CONTROL_COMMAND_SIZE];
  vorna_control_copy_line_safe(line, sizeof line, url ? vorna_string_text(url.get()) : "", size - 2);
  return reply_text(reply, size, line);
}

size_t on_halt(const char*, char* reply, size_t size) {
  // Before the body has started this ends the process at once, unanswered.
  vorna_srvproc_request_stop(0);
  vorna_control_end = 1;
  return reply_text(reply, size, VORNA_CONTROL_BYE_REPLY);
}

size_t on_freeport(const char* argument, char* reply, size_t size) {
  int from = 0, to = 0, start = 0;
  sscanf(argument, "%d %d %d", &from, &to, &start);
  uint16_t port = uint16_t(start);
  if (!vorna_socket_find_free_port(uint16_t(from), uint16_t(to), 0, &port)) port = 0;
  return reply_number(reply, size, port);
}

size_t on_consoleport(const char* argument, char* reply, size_t size) {
  int port = atoi(argument);
  int saved = 0;
  if (port >= 1 && port <= 65535) {
    conf_edit edit;
    saved = edit.ok() && vorna_conf_set_uint(edit.cursor(), "root/console/port", uint32_t(port), 0, 0) && edit.save();
  }
  return reply_number(reply, size, saved);
}

size_t on_unknown(const char*, char* reply, size_t size) {
  return reply_text(reply, size, VORNA_CONTROL_UNKNOWN_REPLY);
}

struct command_row {
  vorna_control_command_id id;
  command_fn routine;
};

constexpr command_row command_routines[] = {
    {VORNA_CONTROL_HOST, on_host},
    {VORNA_CONTROL_HCONFINDEX, on_hconfindex},
    {VORNA_CONTROL_HSTART, on_hstart},
    {VORNA_CONTROL_HSTOP, on_hstop},
    {VORNA_CONTROL_START, on_start},
    {VORNA_CONTROL_STATUS, on_status},
    {VORNA_CONTROL_GETERROR, on_geterror},
    {VORNA_CONTROL_VERSION, on_version},
    {VORNA_CONTROL_LONGVERSION, on_longversion},
    {VORNA_CONTROL_YEAR, on_year},
    {VORNA_CONTROL_UPDATEURL, on_updateurl},
    {VORNA_CONTROL_HALT, on_halt},
    {VORNA_CONTROL_FREEPORT, on_freeport},
    {VORNA_CONTROL_CONSOLEPORT, on_consoleport},
};

// A server process ending for a restart takes no more commands: what it
// would answer describes hosts already being taken down, which a master
// took for a server with nothing to serve and stopped for good. Its end
// (status 1) answers the next command instead, and the master starts the
// next process.
bool ending_for_restart() {
  return vorna_srvproc_stopping && vorna_srvproc_restart && body_thread && !vorna_thread_has_ended(body_thread);
}

// Waits for the next command, or for an end request made meanwhile (a stop
// signal), whichever comes first. 1 when a line was read.
int next_command(char* line, size_t size) {
  pollfd input{0, POLLIN, 0};
  while (!vorna_control_end) {
    if (ending_for_restart()) {
      vorna_thread_sleep_ms(100);
      continue;
    }
    int ready = poll(&input, 1, 200);
    if (ready > 0) return vorna_control_read_line(0, line, size);
    if (ready < 0 && errno != EINTR) return 0;
  }
  return 0;
}

}  // namespace

size_t vorna_control_answer(const char* line, char* reply, size_t size) {
  const char* argument = nullptr;
  vorna_control_command_id id = vorna_control_match(line, &argument);
  for (const command_row& row : command_routines)
    if (row.id == id) return row.routine(argument, reply, size);
  return on_unknown(argument, reply, size);
}

void vorna_control_clear_message() { last_message[0] = '\0'; }

vorna_vhost* vorna_control_host_by_order(int32_t order) {
  vorna_server* server = vorna_srvproc_server;
  if (!server || order < 0) return nullptr;
  int32_t seen = 0;
  for (uint32_t k = 0;; ++k) {
    vorna_vhost* host = vorna_server_host_at(server, k);
    if (!host) return nullptr;
    if (vorna_vhost_is_console(host)) continue;
    if (seen++ == order) return host;
  }
}

int64_t vorna_control_host_index(int32_t order) {
  vorna_server* server = vorna_srvproc_server;
  vorna_vhost* host = vorna_control_host_by_order(order);
  return host && server && server->host_index ? server->host_index(host) : -1;
}

size_t vorna_control_status_line(char* out, size_t size) {
  vorna_vhost* console = vorna_console_host;
  bool console_up = console_listening(console);
  vorna_control_status status{};
  status.instance = instance_number;
  status.conf_created = int32_t(vorna_srvproc_conf_created.load());
  status.console_tls = console_up && vorna_vhost_is_secure(console) ? 1 : 0;
  status.console_port = console_up ? vorna_vhost_port(console) : 0;
  status.hosts_problem = hosts_problem(console_up);
  status.idle_ms = uint32_t(vorna_time_elapsed_ms()) - vorna_stats_last_response_ms.load() + 1;
  status.console_listen_failed = int32_t(vorna_srvproc_console_listen_failed.load());
  return vorna_control_encode_status(&status, last_message, out, size);
}

size_t vorna_control_host_line(int32_t order, char* out, size_t size) {
  vorna_control_host_reply line{0, -1, VORNA_VHOST_NO_FLAGS, 0, 0, ""};
  std::string text;
  if (vorna_vhost* host = vorna_control_host_by_order(order)) {
    vorna_string* id = vorna_vhost_id(host);
    if (id && vorna_string_length(id) > 0) {
      text = vorna_string_text(id);
      line.named = 1;
    } else if (vorna_array* names = vorna_vhost_names(host); names && vorna_array_count(names) > 0) {
      text = vorna_string_text(static_cast<vorna_string*>(vorna_array_get(names, 0)));
    }
    line.tls = vorna_vhost_is_secure(host) ? 1 : 0;
    line.port = vorna_vhost_port(host);
    line.flags = vorna_vhost_flags(host);
    line.severity = host_severity(host);
    line.text = text.c_str();
  }
  return vorna_control_encode_host(&line, out, size);
}

int32_t vorna_control_host_conf_index(int32_t order, int32_t* count) {
  *count = 0;
  conf_edit edit;
  if (!edit.ok()) return -1;
  int64_t index = vorna_control_host_index(order);
  uint32_t hosts = edit.host_count();
  *count = int32_t(hosts);
  int32_t found = -1;
  for (uint32_t k = 0; k < hosts && found < 0; ++k)
    if (edit.host_matches(k, index)) found = int32_t(k);
  edit.save();
  return found;
}

int vorna_control_set_host_running(int32_t order, int stop) {
  conf_edit edit;
  if (!edit.ok()) return 0;
  int64_t index = vorna_control_host_index(order);
  uint32_t hosts = edit.host_count();
  for (uint32_t k = 0; k < hosts; ++k) {
    if (!edit.host_matches(k, index)) continue;
    std::string path = "root/server/host@" + std::to_string(k) + "/running";
    vorna_conf_set(edit.cursor(), path.c_str(), stop ? "no" : "yes", 0, 0);
  }
  return edit.save();
}

int vorna_control_serve(char** argv) {
  vorna_control_end = 0;
  if (!vorna_context_get() && !vorna_context_attach()) exit(1);
  instance_number = uint32_t(time(nullptr) / 4) * 2;
  vorna_srvproc_finished = 1;
  serve_argv = argv;
  char line[VORNA_CONTROL_COMMAND_SIZE];
  char reply[VORNA_CONTROL_COMMAND_SIZE];
  while (next_command(line, sizeof line)) {
    size_t n = vorna_control_answer(line, reply, sizeof reply);
    if (!vorna_control_write_all(1, reply, n) || vorna_control_end) break;
  }
  while (!vorna_srvproc_finished) vorna_thread_sleep_ms(100);
  if (body_thread) vorna_object_release(std::exchange(body_thread, nullptr));
  return 0;
}
