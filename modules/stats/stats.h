// The stats and stats_server modules: counters of the responses of every
// host and of the whole server (total, errors, HTML pages, images,
// not-modified answers, bytes sent) and their uptime. Scripts see them as
// "X_VORNA_STATS_" variables, the persistent data keeps them across
// restarts, and the console reads and resets them. A host and its TLS twin
// share one record.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/module.h"

struct vorna_conf_cursor;
struct vorna_datetime;
struct vorna_server;
struct vorna_trans;
struct vorna_vhost;

struct vorna_stats_stripe;

// One host's or the server's counters, from the owner's pool. Counters are
// raised with atomic additions by any number of threads at once; a copy
// taken while they run may mix counts of neighbouring responses.
struct vorna_stats {
  uint64_t total;
  uint64_t error;        // status 400 and above
  uint64_t html;         // Content-Type exactly "text/html"
  uint64_t image;        // Content-Type matching "image/*"
  uint64_t notmodified;  // status 304
  uint64_t bytes;        // head and body sent
  uint32_t uptime_before;   // seconds carried over from earlier runs
  uint32_t current_uptime;  // seconds since the start mark
  uint32_t uptime;          // the two together
  uint32_t start_mark;      // elapsed-seconds clock at the last reset
  vorna_datetime* since;    // when counting began
  uint32_t share_count;     // further hosts using this record
  // What the request threads add, each group of threads on a cache line of
  // its own so that they do not take the line from one another on every
  // response; the counters above hold what was set or read back, and the
  // copies handed out hold both added up (and no stripes). Null: the
  // threads add to the counters above.
  vorna_stats_stripe* stripes;
};

// The elapsed milliseconds at the last response any host counted; the
// control protocol's status line reports the idle time since then.
extern std::atomic<uint32_t> vorna_stats_last_response_ms;

extern const vorna_module vorna_stats_module;
extern const vorna_module vorna_stats_server_module;

int vorna_stats_install(vorna_slot_registry* const* schemas);
int vorna_stats_server_install(vorna_slot_registry* const* schemas);
// Both slots' destructor: lowers the share count, or frees the record.
void vorna_stats_free(uint64_t value, vorna_object* owner);

// A new reset record in the owner's pool, or null.
vorna_stats* vorna_stats_create(vorna_object* owner);
int vorna_stats_init(vorna_object* host);
int vorna_stats_server_init(vorna_object* server);
int vorna_stats_configure(vorna_object* object, vorna_conf_cursor* cursor);
int vorna_stats_persist(vorna_object* host, vorna_conf_cursor* cursor);
int vorna_stats_server_persist(vorna_object* server, vorna_conf_cursor* cursor);

// The host takes the other host's record as its own (the TLS twin of a
// configured host shares the plain one's). 1 or 0.
int vorna_stats_share(vorna_vhost* host, vorna_vhost* other);

// Up-to-date copies; the copy's since is the record's, not retained.
int vorna_stats_get_host(vorna_vhost* host, vorna_stats* out);
int vorna_stats_get_server(vorna_server* server, vorna_stats* out);
void vorna_stats_reset_host(vorna_vhost* host);
// The server's record, then every host's.
void vorna_stats_reset_all(vorna_server* server);

// VORNA_HOST_HOOK_LOG: counts the response in the host's and the server's
// records.
uint32_t vorna_stats_count_response(vorna_trans* trans, void* extra);
// VORNA_HOST_HOOK_CGIENV (extra: the environment): the server's and then
// the host's variables.
uint32_t vorna_stats_export_variables(vorna_trans* trans, void* environment);
