// The server process body: brings one server up from the configuration
// file, runs the accept loop until a stop or a restart is asked for, and
// takes everything down again in a fixed order. A process runs it at most
// once; a restart is always a new process, asked for by ending with exit
// status 1, which the master answers by starting the server process again.
//
// It runs on the main thread of a process started with "--slave" alone, or
// on a thread the control loop starts. The state below is published for
// the control loop and the console, which read it from their own threads.
#pragma once

#include <atomic>
#include <cstdint>

struct vorna_acme_bot;
struct vorna_array;
struct vorna_conf_cursor;
struct vorna_server;
struct vorna_slot_registry;
struct vorna_string;
struct vorna_vhost;

// The server between the end of start-up and the stop; null otherwise.
extern std::atomic<vorna_server*> vorna_srvproc_server;
// The console's own host while the body runs; null without a console.
extern std::atomic<vorna_vhost*> vorna_console_host;
// The certificate client of this process while the body runs; null while
// the process has none.
// The same variable as vorna_acme_current_bot.
extern std::atomic<vorna_acme_bot*>& vorna_srvproc_acme_bot;
// Set once the server is configured and listening, just before the modules
// start; stays set after the body ended.
extern std::atomic<uint32_t> vorna_srvproc_started;
// 0 while the body runs, 1 before and after.
extern std::atomic<uint32_t> vorna_srvproc_finished;
// 1: the process ends with status 1 after the stop (a restart). A stop
// request clears it, a restart request sets it; it starts at 1 so that a
// stop of the server object that did not come through a request (the
// console's restart page) restarts.
extern std::atomic<uint32_t> vorna_srvproc_restart;
// Set when a stop is asked or the body's serving ends; with
// vorna_srvproc_restart still set, the process is ending for a restart.
extern std::atomic<uint32_t> vorna_srvproc_stopping;
// 0 when the configuration sets the console port to 0.
extern std::atomic<uint32_t> vorna_srvproc_console_enabled;
extern std::atomic<uint32_t> vorna_srvproc_console_listen_failed;
// Set when the configuration file was written from the built-in default.
extern std::atomic<uint32_t> vorna_srvproc_conf_created;
// Whole seconds start-up took, never below 3; 0 before.
extern std::atomic<int32_t> vorna_srvproc_startup_seconds;
// The TLS entries built for the hosts (hostbuild.h), made at start-up.
extern vorna_array* vorna_srvproc_tlsentries;
// The PID file once written; emptied at exit.
extern vorna_string* vorna_srvproc_pid_path;

// The slot registries of the three levels, in the order the modules'
// register routines get them (VORNA_MODULE_SCHEMA_*); made at start-up.
extern vorna_slot_registry* vorna_srvproc_schemas[3];

// The status a server process ends with when its start-up failed, so that
// nothing is served: a broken configuration, no listener that could be
// bound, an account it cannot switch to.
constexpr int VORNA_SRVPROC_START_FAILED = 2;

// Called on the body's thread once start-up is over, whether it succeeded
// or not, before the server serves; null: nothing is called. The server
// process run alone ("--slave") prints the configuration errors there.
extern void (*vorna_srvproc_on_startup_done)();

// The body. Returns 0 after a stop, VORNA_SRVPROC_START_FAILED after a
// start-up that failed; ends the process with exit(1) when a restart is
// due, or when the thread cannot get a runtime context. The argument is
// not used.
int vorna_srvproc_main(const char* argv0);

// The stop (0) and restart (1) request of the signal callbacks and the
// control commands: remembers which, stops the server object at once when
// there is one, ends the process with status 0 when start-up has not got
// as far as the modules' start routines, and sets the control loop's end
// flag after a stop.
void vorna_srvproc_request_stop(uint32_t restart);
// The signal callbacks the body installs (signals.h).
void vorna_srvproc_on_stop_signal(int signal_number);
void vorna_srvproc_on_restart_signal(int signal_number);

// Runs the host-level modules' stop routines on the host, last module
// first; installed as every configured host's stop routine, so it runs when
// the host's last reference goes.
void vorna_srvproc_host_stop_routine(vorna_vhost* host);
// Takes every host off the server, waits (polling every 500 ms) until no
// connection uses a removed host any more, runs the server-level modules'
// stop routines and releases the server.
void vorna_srvproc_stop_hosts(vorna_server* server, uint32_t restart);

// The steps of start-up that read the configuration, the cursor standing
// on "root/server". 1, or 0 after recording the reason on the cursor.
//
// The operating-system account: "parameters/opsys/sysuser" and "sysgroup"
// give the owner of saved configuration files and of files the server
// creates, and the account the server switches to; only when running as
// root, where a missing user is an error unless root is allowed.
int vorna_srvproc_apply_os_account(vorna_server* server, vorna_conf_cursor* cursor);
// The limits of "parameters"; "root" there becomes the working directory.
int vorna_srvproc_read_parameters(vorna_server* server, vorna_conf_cursor* cursor);
// Writes the process id into "parameters/opsys/pidfile" (its folder made
// when missing) and switches to the configured group and user.
int vorna_srvproc_write_pid_and_drop(vorna_server* server, vorna_conf_cursor* cursor);
// "root/certificates/acme" (and the console's language) into the bot: log,
// delays, proxy and accounts. The cursor returns to where it stood.
int vorna_srvproc_read_acme_settings(vorna_conf_cursor* cursor, vorna_acme_bot* bot);
// The file of the private key named so in "root/certificates/pkeys"; the
// cursor returns to where it stood.
int vorna_srvproc_read_pkeys(vorna_conf_cursor* cursor, const char* name, vorna_string** file);

// SIGCHLD handler: collects every child that has ended.
void vorna_srvproc_reap_children(int signal_number);
// Empties the PID file (it stays in place) and forgets its path; runs at
// exit.
void vorna_srvproc_clear_pid_file();
