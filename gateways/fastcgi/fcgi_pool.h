// FastCGI application pools. One pool per server process holds the
// applications requests are sent to: local ones, whose processes the
// server starts from an interpreter's command line and feeds through a
// listening socket of its own (a Unix-domain socket in a private folder,
// or a TCP port of 127.0.0.1), and remote ones, reached at a configured
// address and port or socket path. The pool decides when a process may
// start (maxprocesses, and conservativethreshold while processes keep
// dying), hands each request a process with room for it, and retires
// processes that are idle, too old, used up, dead, or whose monitored file
// changed. Its upkeep runs every second on the periodic-task thread; the
// server's stop kills what is left.
//
// Every read or change of the pool, its applications and processes happens
// under the pool lock (recursive), with two exceptions, so that no system
// call holds up the other FastCGI requests: a process is started outside
// it (meanwhile its record is marked as starting and counts as busy), and
// whether a chosen process's child still runs is asked outside it, by the
// request that holds a place on the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ipaddr.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_file;
struct vorna_fcgi_request;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_process;
struct vorna_recarray;
struct vorna_server;
struct vorna_socket;
struct vorna_string;
struct vorna_trans;
struct vorna_vhost;

// Pool parameters of one interpreter key, shared by the plain and the TLS
// host of one configured host. The two counters are kept by the pool under
// its lock.
struct vorna_fcgi_pool_params {
  uint32_t maxprocesses;           // 0 unlimited
  uint32_t minprocesses;           // kept running by the pre-start
  uint32_t conservativethreshold;  // process limit under pressure, 0 none
  uint32_t conservativetimeout;    // ms between the front door's looks
  uint32_t process_count;          // started and not yet found ended
  uint32_t pressure;               // raised by each death, lowered each second
  uint32_t maxrequests;            // before a process is recycled, 0 unlimited
  uint32_t maxage;                 // seconds before a process is recycled, 0 unlimited
  uint32_t key;
};

// What an interpreter and its host's "fastcgi" settings say about the
// application a request goes to.
struct vorna_fcgi_settings {
  const char* file;             // program of a local application; null or "" for a remote one
  const char* arguments;        // argument template, or null
  uint32_t type;                // 1 PHP style; bit 4: the application names aliases; bit 0x1000: parent paths
  vorna_nvlist* environment;    // the host's variables, or null
  uint32_t timeout_ms;          // idle limit of local processes; remote I/O limit (a twentieth)
  uint32_t io_timeout_ms;       // each wait of a local application's exchange
  uint32_t debug_level;         // 0 to 2
  vorna_file* error_file;       // trace file, or null
  uint32_t local_sockets;       // Unix-domain sockets rather than TCP
  const vorna_ipaddr_value* address;  // remote TCP address, or null
  uint16_t port;
  const char* socket_path;      // local: base of its sockets' paths; remote: the socket; or null
  uint32_t key;                 // the interpreter's application key
  const char* monitored_file;   // or null
};

constexpr uint32_t VORNA_FCGI_UNLIMITED = 0xFFFFFFFFu;
// Interpreter type bits the gateway reads.
constexpr uint32_t VORNA_FCGI_TYPE_ALIASES = 0x10;
constexpr uint32_t VORNA_FCGI_TYPE_PARENT_PATHS = 0x1000;

struct vorna_fcgi_application;

// A started process of a local application, or a connection slot of a
// remote one (no child).
struct vorna_fcgi_process {
  vorna_fcgi_application* application;
  vorna_process* child;  // null for a remote slot
  int exit_watch = -1;   // readable once the child has ended; -1 when none
  std::vector<vorna_fcgi_request*> requests;  // in flight
  uint16_t max_requests = 1;     // FCGI_MAX_REQS as learned
  uint16_t max_connections = 1;  // FCGI_MAX_CONNS as learned
  uint16_t in_flight = 0;
  uint32_t remaining = VORNA_FCGI_UNLIMITED;  // requests still allowed; 0 used up
  uint32_t occupied = 1;
  uint32_t multiplexing = 0;
  uint32_t last_use = 0;  // s; 0 until a client request finished on it
  uint32_t started = 0;   // s
  uint32_t maximum_age = VORNA_FCGI_UNLIMITED;
  uint32_t idle_limit = 0;  // s
  uint32_t puid = 0;
  std::string alias_path, real_path;
  uint32_t stop_requested = 0;
  uint32_t values_known = 0;
  uint32_t seen_identity = 0;
  uint32_t starting = 0;  // its child is being started outside the pool lock
  // A request found its child ended before using it: it takes no more
  // requests, and the upkeep removes it ("Found dead").
  uint32_t found_ended = 0;
};

// A local or remote FastCGI application ("server" in the trace lines).
struct vorna_fcgi_application {
  vorna_server* owner;            // of the host that made it; compared, not held
  std::string working_directory;  // local: folder of the program
  vorna_array* arguments;         // local: the command line; null for a remote application
  vorna_nvlist* environment;      // local: the children's; remote: the configured variables
  vorna_socket* listener;         // local only
  vorna_ipaddr_value address;     // 127.0.0.1 for local TCP; the configured one for remote TCP
  uint16_t port;
  std::string socket_path;        // empty for TCP
  std::vector<vorna_fcgi_process*> processes;
  uint32_t idle_limit;            // s
  uint32_t io_timeout;            // ms
  vorna_file* trace_file;         // retained, or null
  uint32_t debug_level;
  uint32_t suid;
  uint32_t alias;
  uint32_t capacity;
  uint32_t key;
  vorna_fcgi_pool_params* params;  // local: the interpreter's, or null
  std::string monitored_path;      // empty for none
  uint32_t monitored_identity;
  std::vector<vorna_vhost*> users;  // hosts that use it; compared, not held
  uint32_t expiry;                  // s; 0 while a host uses it
};

// A runtime object created locked: its mutex is the pool lock.
struct vorna_fcgi_pool : vorna_object {
  std::vector<vorna_fcgi_application*>* applications;
};

// The pool, its upkeep (vorna_fcgi_pool_tick) scheduled every second; from
// now on the pools accept work. Null when it cannot be made.
vorna_fcgi_pool* vorna_fcgi_pool_create(vorna_mempool* pool);
// No more work; every process is killed and what ended is removed, the
// private socket folder too.
void vorna_fcgi_pool_shutdown(vorna_fcgi_pool* pool);
// The host stops using the applications: those it was the last user of
// expire after their idle limit, 30 s at most.
void vorna_fcgi_pool_close_host(vorna_fcgi_pool* pool, vorna_vhost* host);
// Whether the pools accept work (from creation until the shutdown).
int vorna_fcgi_pool_accepting();
int vorna_fcgi_pool_lock(vorna_fcgi_pool* pool);
int vorna_fcgi_pool_unlock(vorna_fcgi_pool* pool);

// Appends the base path of a local interpreter's sockets: the process's
// private socket folder and "/vnws-fcgi-%08x-%08x%08x" (the number, the
// parent process id, the milliseconds since start-up). Each application
// adds "-%08x". The folder's name is random; the folder itself (mode 0700)
// is made before the first bind.
int vorna_fcgi_socket_path(vorna_string* out, uint32_t number);

// Under the pool lock. A process of a local application with room for a
// request (started when needed: *started set), or null. `later_attempt`
// lifts the conservative threshold; `prestart` always makes a new
// application while the key has fewer than minprocesses processes. The
// lock is let go while a process starts. Whether a process that was
// already running still does is not asked here, where it would hold up
// every other request: the caller asks outside the lock
// (vorna_fcgi_process_has_ended) and gives an ended one back.
vorna_fcgi_process* vorna_fcgi_get_local(vorna_fcgi_pool* pool, vorna_recarray* params, vorna_array* arguments,
                                         const vorna_fcgi_settings* settings, vorna_vhost* host, int later_attempt,
                                         int prestart, uint32_t* started);
// Under the pool lock. A connection slot of a remote application, or null
// while every slot is busy.
vorna_fcgi_process* vorna_fcgi_get_remote(vorna_fcgi_pool* pool, const vorna_fcgi_settings* settings,
                                          vorna_trans* trans);
// Outside the pool lock, for a process the caller has a request in flight
// on: whether its child has ended (a remote slot has none: never).
int vorna_fcgi_process_has_ended(vorna_fcgi_process* process);
// SIGTERM now and SIGKILL once the grace (whole seconds) has passed; 0
// kills at once. A remote slot only learns that it is to stop.
void vorna_fcgi_process_shutdown(vorna_fcgi_process* process, uint32_t grace_seconds);
// The interpreter's record, lent, or null.
vorna_fcgi_pool_params* vorna_fcgi_pool_params_find(vorna_recarray* params, uint32_t key);

// Periodic task, argument the pool: a reaper pass with a grace of 5 s.
int vorna_fcgi_pool_tick(void* pool);
// Removes ended processes and emptied or expired applications, and stops
// processes that are idle, too old, used up or see a changed monitored
// file: one per pass unless forced or expired.
void vorna_fcgi_pool_reap(vorna_fcgi_pool* pool, uint32_t grace_ms, int forced);
