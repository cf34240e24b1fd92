#include "control/master/master.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_file.h"
#include "control/master/cmdline.h"
#include "control/master/display.h"
#include "control/server/ctlserver.h"
#include "control/server/srvproc.h"
#include "control/signals.h"
#include "http/vhost.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/startup.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

// The one controller of a master; the signal callbacks reach it here.
vorna_controller master_controller;

// ---- the controller's signal callbacks ----

void stop_server(int number) {
  vorna_controller* c = &master_controller;
  vorna_debuglog_printf("Signal #%d received. Shutting down the server...", number);
  vorna_control_send(c, "HALT");
  vorna_control_reap(c);
  vorna_control_free(c);
  exit(0);
}

// Automatic restarts stay on throughout: a restart asked of the new server
// process before its START was answered ends it with status 1, which is
// honoured like any other, after this one.
void restart_server(int number) {
  vorna_controller* c = &master_controller;
  vorna_debuglog_printf("Signal #%d received. Restarting the server...", number);
  vorna_control_send(c, "HALT");
  vorna_control_reap(c);
  if (vorna_control_spawn(c)) vorna_control_command(c, "START");
}

int run_controller(char** argv, vorna_control_message_fn printer) {
  vorna_controller* c = &master_controller;
  vorna_signal_stop_callback = stop_server;
  vorna_signal_restart_callback = restart_server;
  vorna_control_init(c, argv);
  c->message = printer;
  int status = vorna_master_loop(c);
  vorna_control_free(c);
  return status;
}

// The server process run alone has no master to show its configuration
// errors: it shows them itself once start-up is over.
void print_startup_errors() { vorna_master_print_conf_errors(stderr); }

// Runs the recorded signals' actions; between exchanges only, so that a
// callback never cuts into a line the loop is reading.
void wait_for_signals(uint32_t timeout_ms) {
  if (vorna_signal_wait(timeout_ms)) vorna_signal_dispatch();
}

// --interactive alone: the server process with the control loop, on this
// terminal; started again when a signal ended it.
int run_interactive_wrapper(char** argv) {
  std::vector<char*> child_argv{argv[0], const_cast<char*>("--slave")};
  for (char** a = argv + 1; *a; ++a) child_argv.push_back(*a);
  child_argv.push_back(nullptr);
  for (;;) {
    int32_t pid = vorna_master_spawn(child_argv.data(), 1, nullptr, nullptr, -1);
    if (pid < 0) return 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) wait_for_signals(200);
    if (WIFEXITED(status)) return 0;
  }
}

// ---- --stop and --restart ----

std::string text_at(vorna_conf_cursor* cursor, const char* path) {
  vorna::ref<vorna_string> value = vorna::ref<vorna_string>::adopt(vorna_conf_get(cursor, path, nullptr));
  return value ? std::string(vorna_string_view(value.get())) : std::string();
}

// The PID file's path as the configuration names it ("" when it names
// none), read after changing to the server's root folder, from which a
// relative path is taken. 0 when the configuration cannot be read. The
// file is only read: a command that signals a server never rewrites it.
int read_pid_file_path(std::string* pid_file) {
  vorna_conf_cursor cursor{};
  int opened = vorna_conffile_read(&cursor);
  if (opened) {
    std::string root = text_at(&cursor, "root/server/parameters/root");
    // A folder that cannot be entered leaves a relative PID file path to
    // the current one, where opening it reports the problem.
    [[maybe_unused]] int changed = chdir(root.empty() ? vorna_master_options.root_path.c_str() : root.c_str());
    *pid_file = text_at(&cursor, "root/server/parameters/opsys/pidfile");
  }
  vorna_conf_close(&cursor);
  return opened;
}

std::string executable_name(const char* link) {
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  std::string path(target, size_t(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path.substr(path.find_last_of('/') + 1);
}

// The name of the process's program from its first argument, for processes
// whose executable link cannot be read (another user's).
std::string command_name(int32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[4096] = {};
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return std::string();
  std::string first(buffer);
  return first.substr(first.find_last_of('/') + 1);
}

}  // namespace

// ---- the master ----

int32_t vorna_master_format_conf_error(vorna_controller* c, int32_t start, int32_t scope, int32_t subject) {
  for (int32_t index = start;; ++index) {
    vorna_control_error_answer answer;
    if (!vorna_control_query_error(c, index, &answer)) return index;
    const vorna_control_error_reply& r = answer.record;
    if ((scope != -1 && r.scope != scope) || (subject != -1 && r.subject != subject)) continue;
    char text[4 * VORNA_CONTROL_REPLY_SIZE];
    vorna_master_conf_error_text(&r, text, sizeof text);
    vorna_control_notify(c, uint32_t(r.severity), "%s", text);
  }
}

namespace {

// True when some host of the new server process listens.
bool show_new_instance(vorna_controller* c) {
  int32_t start = int32_t(c->next_error);
  int32_t server_end = vorna_master_format_conf_error(c, start, 0, VORNA_CONF_SUBJECT_SERVER);
  int32_t console_end = vorna_master_format_conf_error(c, start, 0, VORNA_CONF_SUBJECT_CONSOLE);
  c->next_error = uint32_t(std::max(server_end, console_end));
  if (c->conf_created) {
    if (c->console_port)
      vorna_control_notify(c, VORNA_MESSAGE_INFO,
                           "A configuration file was created.\nYou should now browse http%s://127.0.0.1:%d to "
                           "continue with the console access configuration.\n",
                           c->console_tls ? "s" : "", c->console_port);
    else
      vorna_control_notify(c, VORNA_MESSAGE_INFO, "A configuration file was created.\n");
  }
  vorna_control_host_reply host{};
  bool listening = false;
  for (int32_t order = 0; vorna_control_query_host(c, order, &host) && host.port >= 0; ++order) {
    char line[2 * VORNA_CONTROL_REPLY_SIZE];
    vorna_control_host_info(&host, order, line, sizeof line);
    vorna_control_notify(c, VORNA_MESSAGE_INFO, "%s", line);
    vorna_master_format_conf_error(c, start, 0, int32_t(VORNA_CONF_SUBJECT_HOST) + 1 + order);
    if (host.flags & VORNA_VHOST_LISTENING) listening = true;
  }
  vorna_control_notify(c, VORNA_MESSAGE_INFO, "%s", "");
  char console[256];
  vorna_master_console_text(c->console_port, c->console_tls, console, sizeof console);
  vorna_control_notify(c, VORNA_MESSAGE_INFO, "%s", console);
  return listening;
}

// A server process that serves nothing and has no console to be put right
// from would run for nothing: it is stopped, and the master ends with the
// status of a failed start.
int stop_idle_server(vorna_controller* c) {
  c->auto_restart = 0;
  c->exit_status = VORNA_SRVPROC_START_FAILED;
  vorna_control_send(c, "HALT");
  vorna_control_reap(c);
  return 0;
}

}  // namespace

int vorna_master_show_status(vorna_controller* c) {
  if (!c->lock) return 1;
  vorna_mutex_lock(c->lock);
  if (c->instance != c->previous_instance && !show_new_instance(c) && c->console_port == 0) {
    // A server process that ended while it was being shown (a restart it
    // was asked for) is not idle: the loop brings up the next one.
    if (c->child_pid < 0) {
      vorna_mutex_unlock(c->lock);
      return 1;
    }
    stop_idle_server(c);
    vorna_mutex_unlock(c->lock);
    return 0;
  }
  c->previous_console_port = c->console_port;
  c->previous_console_tls = c->console_tls;
  c->previous_hosts_problem = c->hosts_problem;
  c->previous_conf_created = c->conf_created;
  c->previous_instance = c->instance;
  vorna_control_command(c, "STATUS");
  vorna_mutex_unlock(c->lock);
  return 1;
}

int vorna_master_start_server(vorna_controller* c) {
  if (!vorna_control_spawn(c)) {
    vorna_control_notify(c, VORNA_MESSAGE_INFO, "Cannot launch the server process.");
    return 0;
  }
  char long_version[VORNA_CONTROL_REPLY_SIZE];
  int32_t year = 0;
  if (vorna_control_query_version(c, long_version, sizeof long_version, &year)) {
    vorna_control_notify(c, VORNA_MESSAGE_INFO, "%s", long_version);
    vorna_control_notify(c, VORNA_MESSAGE_INFO, "%s", "");
  }
  vorna_control_command(c, "START");
  return 1;
}

int vorna_master_loop(vorna_controller* c) {
  if (!vorna_master_start_server(c)) return VORNA_SRVPROC_START_FAILED;
  for (;;) {
    if (c->child_pid < 0) {
      if (!c->restart_pending) break;
      wait_for_signals(vorna_control_restart_wait_ms(c));
      vorna_control_restart_due(c);
      continue;
    }
    if (!vorna_master_show_status(c)) break;
    wait_for_signals(1000);
  }
  return c->exit_status;
}

int vorna_master_run_foreground(char** argv) { return run_controller(argv, vorna_master_print_console); }

int vorna_master_run_daemon(uint32_t no_detach, char** argv) {
  openlog("Vorna Web Server", LOG_CONS | LOG_PID, LOG_DAEMON);
  if (!no_detach && daemon(1, 0) != 0) {
    char reason[256];
    vorna_error_system_text(uint32_t(errno), reason, sizeof reason);
    syslog(LOG_ERR, "Cannot start the application as a daemon (daemon failed - %s).", reason);
    closelog();
    return 1;
  }
  int status = run_controller(argv, vorna_master_print_syslog);
  closelog();
  return status;
}

int vorna_master_is_instance(int32_t pid) {
  if (pid <= 0) return 0;
  std::string own = executable_name("/proc/self/exe");
  if (own.empty()) return 0;
  std::string other = executable_name(("/proc/" + std::to_string(pid) + "/exe").c_str());
  if (other.empty()) other = command_name(pid);
  return other == own;
}

int vorna_master_signal_instance(int stop) {
  constexpr int nothing_done = 1;
  std::string path;
  if (!read_pid_file_path(&path)) {
    vorna_master_print_conf_errors(stderr);
    fprintf(stderr, "Cannot read the configuration file.\n");
    return nothing_done;
  }
  if (path.empty()) {
    fprintf(stderr, "PID file is not set in the configuration.\n");
    return nothing_done;
  }
  char reason[256];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    vorna_error_system_text(uint32_t(errno), reason, sizeof reason);
    fprintf(stderr, "Cannot open file %s: %s\n.", path.c_str(), reason);
    return nothing_done;
  }
  char digits[16] = {};
  ssize_t n = read(fd, digits, 15);
  int saved = errno;
  close(fd);
  if (n < 0) {
    vorna_error_system_text(uint32_t(saved), reason, sizeof reason);
    fprintf(stderr, "Cannot read from file %s: %s\n.", path.c_str(), reason);
    return nothing_done;
  }
  int pid = atoi(digits);
  // A PID file left behind may name a process that is no server any more.
  if (pid < 1 || !vorna_master_is_instance(pid)) {
    fprintf(stderr, "It seems that no Vorna Web Server instance is currently running.\n");
    return nothing_done;
  }
  if (kill(pid, stop ? SIGTERM : SIGUSR1) != 0) {
    fprintf(stderr, "Cannot send a signal to process %u.\n", unsigned(pid));
    return nothing_done;
  }
  if (stop) usleep(5000 * 1000);
  return 0;
}

void vorna_master_init_server_side(const char* argv0, const char* root_path) {
  vorna_conferr_list_create();
  vorna_control_clear_message();
  vorna_master_set_paths(argv0, root_path);
}

int vorna_master_run(int argc, char** argv) {
  if (!vorna_runtime_init()) return 1;
  if (!vorna_master_parse_args(argc, argv)) {
    vorna_master_usage(argv[0]);
    return 1;
  }
  const vorna_master_settings& options = vorna_master_options;
  if (options.signal_mode != VORNA_SIGNAL_MODE_NONE) {
    vorna_master_install_signals();
    vorna_master_set_paths(argv[0], options.root_path.c_str());
    // The configuration's errors are shown when it cannot be read.
    vorna_conferr_list_create();
    exit(vorna_master_signal_instance(options.signal_mode == VORNA_SIGNAL_MODE_STOP));
  }
  if (options.slave) {
    // The server body's thread and the control loop keep the main thread
    // busy, so signals are dispatched by a thread of their own.
    if (!vorna_signal_install()) return 1;
    vorna_master_init_server_side(argv[0], options.root_path.c_str());
    if (options.interactive) {
      vorna_control_serve(argv);
      return 0;
    }
    vorna_srvproc_on_startup_done = print_startup_errors;
    return vorna_srvproc_main(argv[0]);
  }
  vorna_master_install_signals();
  if (options.daemon) return vorna_master_run_daemon(options.no_detach, argv);
  if (!options.interactive) return vorna_master_run_foreground(argv);
  return run_interactive_wrapper(argv);
}
