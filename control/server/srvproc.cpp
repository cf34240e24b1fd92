#include "control/server/srvproc.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <string>

#include "acme/acme_bot.h"
#include "console/console.h"
#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_file.h"
#include "control/cursor_mark.h"
#include "control/install.h"
#include "control/module.h"
#include "control/periodic.h"
#include "control/server/acme_responder.h"
#include "control/server/builtin_modules.h"
#include "control/server/ctlserver.h"
#include "control/server/hostbuild.h"
#include "control/server/persist.h"
#include "control/signals.h"
#include "gateways/client/httpclient_fetch.h"
#include "gateways/client/upstream_pool.h"
#include "http/listener.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/tlsctx.h"
#include "http/vhost.h"
#include "modules/antihack/antihack.h"
#include "modules/host_id/host_id.h"
#include "modules/stats/monitoring.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/crash.h"
#include "runtime/dir.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/ownedfile.h"
#include "runtime/privileges.h"
#include "runtime/process.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "runtime/tls.h"
#include "runtime/version.h"

std::atomic<vorna_server*> vorna_srvproc_server{nullptr};
std::atomic<vorna_vhost*> vorna_console_host{nullptr};
std::atomic<vorna_acme_bot*>& vorna_srvproc_acme_bot = vorna_acme_current_bot;
std::atomic<uint32_t> vorna_srvproc_started{0};
std::atomic<uint32_t> vorna_srvproc_finished{1};
std::atomic<uint32_t> vorna_srvproc_restart{1};
std::atomic<uint32_t> vorna_srvproc_stopping{0};
std::atomic<uint32_t> vorna_srvproc_console_enabled{1};
std::atomic<uint32_t> vorna_srvproc_console_listen_failed{0};
std::atomic<uint32_t> vorna_srvproc_conf_created{0};
std::atomic<int32_t> vorna_srvproc_startup_seconds{0};
vorna_array* vorna_srvproc_tlsentries = nullptr;
vorna_string* vorna_srvproc_pid_path = nullptr;
vorna_slot_registry* vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_COUNT] = {};
void (*vorna_srvproc_on_startup_done)() = nullptr;

namespace {

using server_ref = vorna::ref<vorna_server>;
using string_ref = vorna::ref<vorna_string>;
using host_ref = vorna::ref<vorna_vhost>;

constexpr const char* signature_text = "<p><HR>Powered by <b><i>Vorna Web Server</i></b> R4</p>";
constexpr const char* crash_tag = VORNA_EDITION_TAG "-" VORNA_VERSION_TEXT;

// The product, its release and the system it runs on, as the Server header
// shows them.
std::string software_text() {
  return std::string("Vorna/" VORNA_VERSION_TEXT "-" VORNA_EDITION_TAG "-") + vorna_runtime_system_name();
}
// Connections waiting for their request hold no thread, so the default can
// let many slow clients in without turning others away.
constexpr uint32_t default_maxconn = 1024;
constexpr uint32_t default_console_port = 9999;
constexpr int32_t least_startup_seconds = 3;
constexpr uint32_t persist_period_ms = 30000;
constexpr int bot_retire_wait_rounds = 50;

// A bot whose thread outlived the stop; kept reachable until the process
// ends.
vorna_acme_bot* retired_bot = nullptr;
constexpr uint32_t removed_host_poll_ms = 500;
constexpr uint32_t keep_id = VORNA_CONF_KEEP_OWNER;

// Guards the published server against a stop request that comes while the
// stop sequence releases it, and against one that comes before the server
// runs: starting it would undo the stop, so the request is remembered.
std::mutex server_guard;
bool stop_requested = false;

// The account the server switches to, as the configuration chose it.
uint32_t configured_uid = keep_id;
uint32_t configured_gid = keep_id;

// ---- persistent data ----

vorna_object* persist_host_at(vorna_object* server, uint32_t position) {
  return vorna_server_host_at(static_cast<vorna_server*>(server), position);
}

int64_t persist_index(vorna_object* host) { return vorna_hostid_get_index(static_cast<vorna_vhost*>(host)); }

constexpr vorna_persist_hosts persist_walk{persist_host_at, persist_index};

int save_persistent_data(void* server) { return vorna_persist_save(static_cast<vorna_object*>(server), &persist_walk); }

// The console's TLS: the host TLS reader without host names or
// certificate client; the entry stays in the process's list.
int read_console_tls(vorna_conf_cursor* cursor, vorna_tlsctx** tls) {
  vorna_tlsentry* entry = nullptr;
  uint32_t sni = 0, acme = 0;
  if (!vorna_srvproc_apply_host_tls(cursor, nullptr, nullptr, nullptr, &entry, &sni, 1, &acme)) return 0;
  *tls = entry ? &entry->holder : nullptr;
  return 1;
}

// ---- small steps ----

std::string text(const string_ref& value) { return value ? std::string(vorna_string_view(value.get())) : ""; }

string_ref read_text(vorna_conf_cursor* cursor, const char* name) {
  vorna_string* value = nullptr;
  vorna_conf_get_string(cursor, name, &value, nullptr);
  return string_ref::adopt(value);
}

// The crash report goes next to the installation, as the command line
// named it.
void install_crash_handler() {
  static std::string report, dump;
  report = std::string(vorna_install_root()) + "crashrep.txt";
  dump = std::string(vorna_install_root()) + "mini.dump";
  vorna_crash_handler_install(0, report.c_str(), dump.c_str(), crash_tag);
}

void install_child_reaper() {
  struct sigaction action {};
  action.sa_handler = vorna_srvproc_reap_children;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

// Leftovers of the body's thread are collected by trackers of its own; new
// objects go to the process heap.
void set_up_thread_context() {
  auto shared = vorna::ref<vorna_object_tracker>::adopt(vorna_object_tracker_create(nullptr));
  auto current = vorna::ref<vorna_object_tracker>::adopt(vorna_object_tracker_create(nullptr));
  if (shared) vorna_context_set_tracker(shared.get(), VORNA_CONTEXT_SHARED);
  vorna_context_set_pool(nullptr, VORNA_CONTEXT_CURRENT);
  if (current) vorna_context_set_tracker(current.get(), VORNA_CONTEXT_CURRENT);
}

bool create_schemas() {
  for (vorna_slot_registry*& registry : vorna_srvproc_schemas) {
    if (registry) vorna_object_release(registry);
    registry = vorna_slot_registry_create(nullptr, VORNA_OBJECT_LOCKED);
    if (!registry) return false;
  }
  return true;
}

// A listener that cannot be bound leaves its hosts without clients; the
// user learns where and why.
void report_listener_failure(vorna_server*, const vorna_listener* listener, uint32_t error) {
  char address[VORNA_IPADDR_TEXT_SIZE] = "?";
  vorna_ipaddr_value_to_text(&listener->address, address);
  char reason[256];
  vorna_error_text(error, reason, sizeof reason);
  std::string message =
      std::string("Cannot listen on ") + address + " port " + std::to_string(listener->port) + ": " + reason;
  vorna_conferr_add(0, VORNA_CONF_SUBJECT_SERVER, VORNA_CONF_SEVERITY_ERROR, message.c_str(), nullptr, 0, 0, nullptr);
}

bool any_host_listening(vorna_server* server) {
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(server, i); ++i)
    if (vorna_vhost_flags(host) & VORNA_VHOST_LISTENING) return true;
  return false;
}

void host_stop_on_all(vorna_server* server, uint32_t restart) {
  for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(server, i);) {
    if (vorna_server_remove_host(server, host))
      i = 0;
    else
      ++i;
  }
  while (vorna_server_prune_hosts(server) > 0) vorna_thread_sleep_ms(removed_host_poll_ms);
  vorna_module_stop_all(server, VORNA_MODULE_LEVEL_SERVER, restart);
}

// ---- the body ----

// How a start-up step ended: go on, end start-up (the step recorded its own
// error) or fail fatally (the thread's last error is recorded).
enum class step { next, end, fatal };

step ends_if(bool failed) { return failed ? step::end : step::next; }
step fatal_if(bool failed) { return failed ? step::fatal : step::next; }

class server_body {
 public:
  server_body() = default;
  server_body(const server_body&) = delete;
  server_body& operator=(const server_body&) = delete;
  // A cursor whose load failed is open all the same.
  ~server_body() { vorna_conf_close(&cursor_); }

  // Start-up in its order; every way out of it goes through the stop
  // sequence.
  step start() {
    for (auto phase : {&server_body::open_configuration, &server_body::make_server, &server_body::read_console,
                       &server_body::read_server, &server_body::build_hosts, &server_body::listen,
                       &server_body::switch_account, &server_body::open_console, &server_body::start_modules}) {
      step result = (this->*phase)();
      if (result != step::next) return result;
    }
    return step::next;
  }

  void record_fatal() {
    if (cursor_open_) vorna_conf_report_last_error(&cursor_, VORNA_CONF_SEVERITY_CRITICAL);
  }

  void serve() {
    vorna_server* server = server_.get();
    while (!vorna_periodic_stopping() && vorna_server_is_running(server)) vorna_listener_accept_once(server);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(server_guard);
      if (bot_) vorna_acme_bot_stop(bot_.get());
      vorna_srvproc_acme_bot = nullptr;
      vorna_srvproc_server = nullptr;
    }
    vorna_periodic_stop();
    // A start that failed before the data was read would overwrite the
    // saved counters with nothing.
    if (server_ && persist_loaded_) save_persistent_data(server_.get());
    vorna_console_host = nullptr;
    console_ = host_ref();
    if (server_) vorna_srvproc_stop_hosts(server_.release(), vorna_srvproc_restart);
    vorna_console_shutdown();
    retire_bot();
    // The upstream connections close (TLS ones with their close-notify)
    // once nothing can take one any more; a bot still running keeps them.
    if (!retired_bot) vorna_httpclient_pool_free();
    vorna_srvproc_started = 1;
    vorna_srvproc_finished = 1;
  }

 private:
  step open_configuration() {
    bot_ = std::make_unique<vorna_acme_bot>();
    if (!vorna_acme_bot_init(bot_.get(), nullptr)) return step::fatal;
    bot_->fetch = vorna_httpclient_fetch;
    vorna_srvproc_acme_bot = bot_.get();
    uint32_t created = 0;
    cursor_open_ = vorna_conffile_open(&cursor_, &created) == 1;
    vorna_srvproc_conf_created = created;
    if (!cursor_open_) return step::end;
    vorna_conf_enter(&cursor_, "root", 0);
    if (!vorna_module_registry_create(nullptr) || !create_schemas()) return step::fatal;
    return fatal_if(!vorna_module_register_builtin() || !vorna_module_register_all(vorna_srvproc_schemas, &cursor_));
  }

  step make_server() {
    server_ = server_ref::adopt(vorna_server_create(nullptr, VORNA_OBJECT_LOCKED, default_maxconn));
    vorna_server* server = server_.get();
    return fatal_if(!server || !vorna_server_set_software(server, software_text().c_str()) ||
                    !vorna_server_set_signature(server, signature_text) ||
                    !vorna_object_set_attribute_schema(server, vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_SERVER]) ||
                    !vorna_server_set_request_slots(server, vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_REQUEST]) ||
                    !vorna_server_set_pipeline(server, vorna_http_pipeline()) ||
                    !vorna_server_set_host_index(server, vorna_hostid_get_index) ||
                    !vorna_server_set_listener_failure(server, report_listener_failure) ||
                    !vorna_server_set_listener_tls_setup(server, vorna_tlsctx_listener_setup));
  }

  step read_console() {
    vorna_conf_set_subject(&cursor_, 0, VORNA_CONF_SUBJECT_CONSOLE);
    vorna_console_tls_reader = read_console_tls;
    if (!vorna_console_init(&cursor_)) return step::fatal;
    vorna_conf_enter(&cursor_, "console", 0);
    uint32_t port = default_console_port;
    bool read = vorna_conf_get_uint(&cursor_, "port", &port, default_console_port, VORNA_CONF_SEVERITY_ERROR) == 1;
    vorna_srvproc_console_enabled = read && port == 0 ? 0 : 1;
    if (vorna_srvproc_console_enabled) {
      console_ = host_ref::adopt(
          vorna_console_create_host(&cursor_, vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_HOST]));
      vorna_console_host = console_.get();
    }
    vorna_conf_leave(&cursor_);
    if (!vorna_srvproc_console_enabled) return step::next;
    vorna_vhost* host = console_.get();
    return fatal_if(!host || !vorna_server_add_host(server_.get(), host) ||
                    !vorna_vhost_set_flags(host, vorna_vhost_flags(host) | VORNA_VHOST_ENABLED));
  }

  // A console that cannot listen can not be reached to mend the settings
  // that keep it from listening: start-up ends.
  step open_console() {
    if (!vorna_srvproc_console_enabled) return step::next;
    vorna_vhost* host = console_.get();
    if (!(vorna_vhost_flags(host) & VORNA_VHOST_LISTENING)) {
      vorna_conferr_add(0, 0, VORNA_CONF_SEVERITY_CRITICAL, "Cannot listen to the console port", nullptr, 0, 0,
                        nullptr);
      vorna_srvproc_console_listen_failed = 1;
      return step::end;
    }
    vorna_antihack_attach(server_.get(), host);
    vorna_console_number_host_ids();
    return step::next;
  }

  step read_server() {
    vorna_conf_set_subject(&cursor_, 0, VORNA_CONF_SUBJECT_SERVER);
    vorna_conf_enter(&cursor_, "server", 0);
    vorna_server* server = server_.get();
    if (!vorna_srvproc_apply_os_account(server, &cursor_)) return step::end;
    vorna_conf_chown_file(&cursor_);
    if (!vorna_srvproc_read_acme_settings(&cursor_, bot_.get()) || !vorna_acme_store_load(&bot_->store))
      return step::fatal;
    if (!vorna_srvproc_read_parameters(server, &cursor_)) return step::end;
    if (!vorna_module_create_all(server, VORNA_MODULE_LEVEL_SERVER, &cursor_)) return step::fatal;
    return ends_if(!vorna_module_configure_all(server, VORNA_MODULE_LEVEL_SERVER, &cursor_));
  }

  step build_hosts() {
    bool built = vorna_srvproc_build_hosts(server_.get(), bot_.get(), &cursor_) == 1;
    vorna_conf_leave(&cursor_);
    if (!built) return step::fatal;
    vorna_monitoring_attach(server_.get());
    vorna_persist_load(server_.get(), &persist_walk, &cursor_);
    persist_loaded_ = true;
    return fatal_if(!vorna_acme_responder_install(bot_.get(), server_.get()));
  }

  // Ports below 1024 need root, which the process keeps until the switch to
  // the configured account. A server with no listener at all, the
  // console's included, would run serving nobody and with no way to be
  // put right: it stops.
  step listen() {
    vorna_runtime_raise_privileges();
    vorna_listener_bind_all(server_.get());
    if (any_host_listening(server_.get())) return step::next;
    vorna_conferr_add(0, VORNA_CONF_SUBJECT_SERVER, VORNA_CONF_SEVERITY_CRITICAL,
                      "No host is listening and there is no console: the server stops", nullptr, 0, 0, nullptr);
    return step::end;
  }

  step switch_account() {
    vorna_conf_set_subject(&cursor_, 0, VORNA_CONF_SUBJECT_SERVER);
    vorna_conf_enter(&cursor_, "server", 0);
    bool written = vorna_srvproc_write_pid_and_drop(server_.get(), &cursor_) == 1;
    vorna_conf_leave(&cursor_);
    return ends_if(!written);
  }

  step start_modules() {
    vorna_server* server = server_.get();
    vorna_srvproc_started = 1;
    vorna_signal_stop_callback = vorna_srvproc_on_stop_signal;
    vorna_signal_restart_callback = vorna_srvproc_on_restart_signal;
    {
      std::lock_guard<std::mutex> hold(server_guard);
      vorna_srvproc_server = server;
    }
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at_);
    vorna_srvproc_startup_seconds = std::max<int32_t>(int32_t(took.count()), least_startup_seconds);
    vorna_console_startup_seconds = vorna_srvproc_startup_seconds.load();
    for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(server, i); ++i)
      if (!vorna_module_start_all(host, VORNA_MODULE_LEVEL_HOST, &cursor_)) return step::fatal;
    if (!vorna_module_start_all(server, VORNA_MODULE_LEVEL_SERVER, &cursor_)) return step::fatal;
    vorna_server_sort_hooks(server);
    vorna_periodic_add(save_persistent_data, server, persist_period_ms);
    // Without the pool outgoing requests fail one by one; the server still
    // serves everything else.
    vorna_httpclient_pool_init();
    vorna_periodic_add(vorna_httpclient_pool_expire, nullptr, VORNA_HTTPCLIENT_POOL_PERIOD_MS);
    vorna_periodic_start();
    std::lock_guard<std::mutex> hold(server_guard);
    if (!vorna_acme_bot_start(bot_.get()) || !vorna_server_start(server)) return step::fatal;
    if (stop_requested) vorna_server_stop(server, 0);
    return step::next;
  }

  // The bot's thread ends after its current exchange, which may wait on an
  // authority for a while; a bot still in use is left to the process's end.
  void retire_bot() {
    if (!bot_) return;
    for (int waited = 0; bot_->running && waited < bot_retire_wait_rounds; ++waited) vorna_thread_sleep_ms(100);
    if (bot_->running) {
      retired_bot = bot_.release();
      return;
    }
    vorna_acme_bot_free(bot_.get());
    bot_.reset();
  }

  std::unique_ptr<vorna_acme_bot> bot_;
  vorna_conf_cursor cursor_{};
  bool cursor_open_ = false;
  server_ref server_;
  host_ref console_;
  bool persist_loaded_ = false;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
};

// The steps before the configuration is read: TLS, the entry list, the
// thread's context, the working directory, crash reports and children.
// Request memory (stream pools of 16 KiB chunks) is often freed on another
// thread than the one that took it; glibc then gives the top of that arena's
// heap back to the kernel and the next request faults it in again. Keeping
// up to 64 MiB of freed top per arena spares those round trips under load.
// Fixing the trim threshold also stops glibc from raising the mmap threshold
// as large blocks are freed, so file buffers of a MiB would be mapped and
// unmapped afresh each time; 4 MiB keeps them in the heaps as before.
constexpr uint64_t most_open_files = 1 << 20;

void keep_freed_heap() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// Every connection holds a descriptor, and its request may open files,
// pipes to a CGI program or a socket to an upstream: the usual soft limit of
// 1024 would stop a server at its built-in `maxconn` of 1024 well before
// it. The hard limit is what the administrator allows; nothing here selects
// on descriptors, so the numbers past 1024 are safe to use.
void raise_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) == 0 || files.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  files.rlim_cur = rlim_t(most_open_files);
  setrlimit(RLIMIT_NOFILE, &files);
}

void prepare_process() {
  keep_freed_heap();
  raise_file_limit();
  vorna_tls_init(nullptr);
  if (!vorna_srvproc_tlsentries) vorna_srvproc_tlsentries = vorna_tlsentry_list_create(nullptr);
  if (!vorna_context_get() && !vorna_context_attach()) std::exit(1);
  if (*vorna_install_root()) vorna_dir_chdir(vorna_install_root());
  install_crash_handler();
  std::atexit(vorna_srvproc_clear_pid_file);
  std::at_quick_exit(vorna_srvproc_clear_pid_file);
  install_child_reaper();
  set_up_thread_context();
  vorna_srvproc_finished = 0;
  vorna_runtime_drop_privileges();
  vorna_periodic_init();
}

// ---- the account and the PID file ----

bool look_up_account(vorna_conf_cursor* cursor, const string_ref& user, const string_ref& group) {
  struct passwd* account = getpwnam(text(user).c_str());
  if (!account) vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Unknown operating system user name");
  struct group* named_group = nullptr;
  if (group && vorna_string_length(group.get())) {
    named_group = getgrnam(text(group).c_str());
    if (!named_group)
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Unknown operating system group name");
    if (!named_group) return false;
  }
  if (!account) return false;
  configured_uid = account->pw_uid;
  configured_gid = named_group ? named_group->gr_gid : account->pw_gid;
  vorna_conf_set_owner(cursor, configured_uid, configured_gid);
  vorna_file_set_owner_ids(configured_uid, configured_gid);
  return true;
}

bool write_pid(vorna_conf_cursor* cursor, const string_ref& path) {
  vorna_file* file = vorna_file_open_owned(nullptr, text(path).c_str(), VORNA_FILE_CREATE_TRUNCATE,
                                           VORNA_OBJECT_UNTRACKED);
  std::string digits = std::to_string(uint32_t(getpid()));
  bool written = file && vorna_file_write(file, digits.data(), digits.size());
  if (file) vorna_object_release(file);
  if (!written) {
    std::string message = "Cannot write the process ID to " + text(path);
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, message.c_str());
    return false;
  }
  if (vorna_srvproc_pid_path) vorna_object_release(vorna_srvproc_pid_path);
  vorna_srvproc_pid_path = vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, text(path).c_str());
  return true;
}

// The supplementary groups go too: root's would otherwise stay with the
// process after the switch. A switch that fails must not leave the server
// running as root unnoticed.
bool switch_ids(vorna_conf_cursor* cursor, uid_t uid, gid_t gid) {
  if (setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0) return true;
  vorna_error_set(uint32_t(errno));
  vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_CRITICAL);
  return false;
}

bool drop_root(vorna_conf_cursor* cursor) {
  bool keep_both = configured_uid == keep_id && configured_gid == keep_id;
  if (getuid() == 0) {
    if (keep_both && !vorna_install_allow_root()) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Cannot execute the server using root privileges");
      return false;
    }
    return keep_both || switch_ids(cursor, configured_uid, configured_gid);
  }
  return geteuid() != 0 || switch_ids(cursor, getuid(), getgid());
}

// ---- parameters ----

struct parameter_row {
  const char* name;
  uint32_t fallback;
};

constexpr uint32_t least_request_line = 128;
constexpr uint32_t most_request_line = 65535;

uint32_t read_number(vorna_conf_cursor* cursor, const parameter_row& row) {
  uint32_t value = row.fallback;
  vorna_conf_get_uint(cursor, row.name, &value, row.fallback, VORNA_CONF_SEVERITY_WARNING);
  return value;
}

bool change_to_root(vorna_conf_cursor* cursor) {
  string_ref root = read_text(cursor, "root");
  if (!root || !vorna_string_length(root.get()) || vorna_dir_chdir(vorna_string_text(root.get()))) return true;
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Bad path");
  return false;
}

}  // namespace

int vorna_srvproc_main(const char*) {
  prepare_process();
  server_body body;
  step result = body.start();
  if (result == step::fatal) body.record_fatal();
  if (vorna_srvproc_on_startup_done) vorna_srvproc_on_startup_done();
  if (result == step::next)
    body.serve();
  else
    vorna_srvproc_restart = 0;
  vorna_srvproc_stopping = 1;
  body.stop();
  if (vorna_srvproc_restart) std::exit(1);
  return result == step::next ? 0 : VORNA_SRVPROC_START_FAILED;
}

void vorna_srvproc_request_stop(uint32_t restart) {
  vorna_srvproc_restart = restart;
  vorna_srvproc_stopping = 1;
  {
    std::lock_guard<std::mutex> hold(server_guard);
    stop_requested = true;
    if (vorna_server* server = vorna_srvproc_server) vorna_server_stop(server, 0);
  }
  if (!vorna_srvproc_started) vorna_signal_quick_exit(0);
  if (!restart) vorna_control_end = 1;
}

void vorna_srvproc_on_stop_signal(int) { vorna_srvproc_request_stop(0); }

void vorna_srvproc_on_restart_signal(int) { vorna_srvproc_request_stop(1); }

void vorna_srvproc_host_stop_routine(vorna_vhost* host) {
  vorna_module_stop_all(host, VORNA_MODULE_LEVEL_HOST, vorna_srvproc_restart);
}

void vorna_srvproc_stop_hosts(vorna_server* server, uint32_t restart) {
  if (!server) return;
  host_stop_on_all(server, restart);
  vorna_object_release(server);
}

int vorna_srvproc_apply_os_account(vorna_server*, vorna_conf_cursor* cursor) {
  vorna_conf_enter(cursor, "parameters", 0);
  vorna_conf_enter(cursor, "opsys", 0);
  string_ref user = read_text(cursor, "sysuser");
  string_ref group = read_text(cursor, "sysgroup");
  bool ok = true;
  if (getuid() == 0) {
    if (user && vorna_string_length(user.get())) {
      ok = look_up_account(cursor, user, group);
    } else if (!vorna_install_allow_root()) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Cannot execute the server using root privileges");
      ok = false;
    }
  }
  vorna_conf_leave(cursor);
  vorna_conf_leave(cursor);
  return ok ? 1 : 0;
}

int vorna_srvproc_read_parameters(vorna_server* server, vorna_conf_cursor* cursor) {
  if (!vorna_conf_enter_existing(cursor, "parameters", 0)) return 1;
  if (!change_to_root(cursor)) {
    vorna_conf_leave(cursor);
    return 0;
  }
  uint32_t keepalive = read_number(cursor, {"keepalive", 0});
  uint32_t timeout_ms = read_number(cursor, {"timeout", 0}) * 1000;
  uint32_t maxconn = read_number(cursor, {"maxconn", 0});
  uint32_t line = std::clamp(read_number(cursor, {"maxrequestlinelength", 4096}), least_request_line, most_request_line);
  uint32_t headers = read_number(cursor, {"maxrequestheaderslength", 0});
  server->min_body_rate = read_number(cursor, {"minbodyrate", VORNA_SERVER_DEFAULT_MIN_BODY_RATE});
  vorna_conf_enter(cursor, "http2", 0);
  uint32_t h2_disabled = 0;
  vorna_conf_get_bool(cursor, "disabled", &h2_disabled, 0, VORNA_CONF_SEVERITY_WARNING);
  uint32_t window = read_number(cursor, {"initialwindowsize", 262143});
  uint32_t streams = read_number(cursor, {"maxconcurrentstreams", 40});
  vorna_conf_leave(cursor);
  vorna_conf_leave(cursor);
  return vorna_server_set_limits(server, keepalive, timeout_ms * keepalive / 2, maxconn, timeout_ms, line, headers,
                                 h2_disabled, window, streams);
}

int vorna_srvproc_write_pid_and_drop(vorna_server*, vorna_conf_cursor* cursor) {
  vorna_conf_enter(cursor, "parameters", 0);
  vorna_conf_enter(cursor, "opsys", 0);
  string_ref path = read_text(cursor, "pidfile");
  bool ok = true;
  if (path && vorna_string_length(path.get())) ok = write_pid(cursor, path);
  if (!drop_root(cursor)) ok = false;
  vorna_conf_leave(cursor);
  vorna_conf_leave(cursor);
  return ok ? 1 : 0;
}

namespace {

bool read_acme_proxy(vorna_conf_cursor* cursor, vorna_acme_bot* bot) {
  if (!vorna_conf_enter_existing(cursor, "proxy", 0)) return true;
  bool ok = true;
  if (text(read_text(cursor, "type")) == "http") {
    uint32_t port = 0;
    vorna_conf_get_port(cursor, "port", &port, 0, 0);
    string_ref address = read_text(cursor, "ip");
    ok = vorna_ipaddr_value_parse(&bot->proxy.address, text(address).c_str()) == 1;
    bot->proxy.port = ok ? port : 0;
  }
  vorna_conf_leave(cursor);
  return ok;
}

bool read_acme_accounts(vorna_conf_cursor* cursor, vorna_acme_bot* bot) {
  if (!vorna_conf_enter_existing(cursor, "accounts", 0)) return true;
  bool ok = true;
  for (uint32_t k = 0; ok && vorna_conf_enter_existing(cursor, "account", k); ++k) {
    std::string name = text(read_text(cursor, "name")), directory = text(read_text(cursor, "directory")),
                email = text(read_text(cursor, "email")), pkey = text(read_text(cursor, "pkey"));
    if (name.empty() || directory.empty() || email.empty() || pkey.empty()) {
      vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL,
                              "Missing information in an ACME account declaration");
      ok = false;
    } else {
      vorna_string* key_file = nullptr;
      ok = vorna_srvproc_read_pkeys(cursor, pkey.c_str(), &key_file) == 1;
      string_ref key = string_ref::adopt(key_file);
      auto account = std::make_unique<vorna_acme_account>();
      if (ok && (!vorna_acme_account_init(account.get(), nullptr, name.c_str(), directory.c_str(), email.c_str(),
                                          text(key).c_str()) ||
                 !vorna_acme_bot_add_account(bot, std::move(account)))) {
        vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Cannot add ACME account");
        ok = false;
      }
    }
    vorna_conf_leave(cursor);
  }
  vorna_conf_leave(cursor);
  return ok;
}

}  // namespace

int vorna_srvproc_read_acme_settings(vorna_conf_cursor* cursor, vorna_acme_bot* bot) {
  if (!cursor || !bot) return vorna_error_set(EINVAL), 0;
  vorna::conf::cursor_mark mark(cursor);
  vorna_conf_enter_path(cursor, "root/console", 0);
  string_ref language = read_text(cursor, "language");
  if (!text(language).empty()) vorna_acme_bot_set_language(bot, text(language).c_str());
  vorna_conf_enter_path(cursor, "root/certificates/acme", 0);
  uint32_t level = 0;
  if (!vorna_conf_get_uint(cursor, "debuglevel", &level, 0, VORNA_CONF_SEVERITY_ERROR)) return 0;
  string_ref log_file = read_text(cursor, "logfile");
  // Without its log the client still works; the error says why nothing is
  // written.
  if (!text(log_file).empty() && !vorna_acme_bot_set_log(bot, text(log_file).c_str(), level))
    vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_ERROR);
  if (!vorna_conf_get_uint(cursor, "restartdelta", &bot->restart_delta, 3600, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_uint(cursor, "renewaldelta", &bot->renewal_delta, 2592000, VORNA_CONF_SEVERITY_ERROR) ||
      !vorna_conf_get_uint(cursor, "retrydelta", &bot->retry_delta, 60, VORNA_CONF_SEVERITY_ERROR))
    return 0;
  return read_acme_proxy(cursor, bot) && read_acme_accounts(cursor, bot) ? 1 : 0;
}

int vorna_srvproc_read_pkeys(vorna_conf_cursor* cursor, const char* name, vorna_string** file) {
  if (!cursor || !name || !file) return vorna_error_set(EINVAL), 0;
  string_ref found;
  {
    vorna::conf::cursor_mark mark(cursor);
    vorna_conf_enter_path(cursor, "root/certificates/pkeys", 0);
    for (uint32_t k = 0; !found && vorna_conf_enter_existing(cursor, "pkey", k); ++k) {
      if (text(read_text(cursor, "name")) == name) found = read_text(cursor, "file");
      vorna_conf_leave(cursor);
    }
  }
  if (!found || !vorna_string_length(found.get())) {
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL, "Bad private key name");
    return 0;
  }
  *file = found.release();
  return 1;
}

// The runtime's table of children keeps the exit status of the children it
// started for whoever waits for them.
void vorna_srvproc_reap_children(int) { vorna_process_reap_children(); }

void vorna_srvproc_clear_pid_file() {
  vorna_string* path = vorna_srvproc_pid_path;
  if (!path) return;
  vorna_srvproc_pid_path = nullptr;
  int fd = open(vorna_string_text(path), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
  vorna_object_release(path);
}
