// The FastCGI client: one HTTP request run through a FastCGI application
// with the responder role, and the front door through which script
// dispatch and the pre-start of interpreters hand work to FastCGI. It
// takes a process or connection slot from the pools (retrying while none
// is free), sends the request's CGI environment as PARAMS and its body as
// STDIN, reads the response head with the shared CGI head parser, relays
// STDOUT to the client as it comes and STDERR to the trace file, and asks
// each new process for its limits with the management exchange.
//
// Every request gets a connection of its own; the application is asked to
// close it after the request. Local redirects in an application's answer
// are never followed inside the server: its "Location" reaches the client.
#pragma once

#include <cstdint>
#include <vector>

#include "gateways/fastcgi/fcgi_pool.h"
#include "gateways/fastcgi/fcgi_record.h"

struct vorna_file;
struct vorna_recarray;
struct vorna_socket;
struct vorna_trans;
struct vorna_vhost;

// One request in flight on a process (a management exchange has none).
struct vorna_fcgi_request {
  vorna_fcgi_process* process;
  vorna_socket* socket;          // the exchange's connection; null when none
  vorna_trans* trans;            // null for a management exchange
  uint16_t id;                   // requests in flight on the process when it was added; 0 in management
  uint32_t sequence;             // process-wide count from 0
  uint32_t io_timeout;           // ms, the application's
  uint32_t connect_timed_out;    // the last connect failed with ETIMEDOUT
  uint32_t query_values_first;   // the process's limits are not known yet
  // The process ended while the request waited, unread, in its listening
  // socket's queue (php-cgi ends by itself after PHP_FCGI_MAX_REQUESTS):
  // the application never saw it.
  uint32_t unanswered;
  // The answer broke off (a time-out, the connection's end or a head past
  // its bound) before the end of the request: the process cannot be
  // trusted with another.
  uint32_t broken;
};

// Runs the transaction through the application the settings name: 1 when
// the request was delivered (whatever the application answered), 0 after
// setting 500 (the pool cannot be locked), 503 (the exchange failed before
// the request was sent) or 504 (no process or slot after the last
// attempt, or the pools stopped). Without a transaction (the pre-start)
// only a local process is made ready: 1 when it is, 0 at once otherwise;
// *started tells whether a process was started.
int vorna_fcgi_run(vorna_trans* trans, vorna_vhost* host, vorna_fcgi_pool* pool, vorna_recarray* params,
                   const vorna_fcgi_settings* settings, uint32_t* started);

// Under the pool lock: the record is added to the process's requests in
// flight, and taken out (and freed) again.
vorna_fcgi_request* vorna_fcgi_request_create(vorna_fcgi_process* process, vorna_trans* trans);
void vorna_fcgi_request_free(vorna_fcgi_request* request);

// The exchange itself, outside the pool lock: 1 once the request went out
// (whatever the application then answered), 0 when sending it failed. The
// application's STDERR output goes to the error file (when given).
int vorna_fcgi_request_process(vorna_fcgi_request* request, const std::vector<vorna_fcgi_pair>& parameters,
                               vorna_file* error_file, vorna_fcgi_pool* pool);
// Asks the process's application for FCGI_MAX_CONNS, FCGI_MAX_REQS and
// FCGI_MPXS_CONNS (and its alias with the alias bit) on a connection of
// its own, and publishes them under the pool lock. 0 when the connect or
// the first write failed: the process then takes no more requests.
int vorna_fcgi_get_values(vorna_fcgi_process* process, vorna_fcgi_pool* pool);

int vorna_fcgi_connect(vorna_fcgi_request* request, vorna_fcgi_application* application, vorna_trans* trans);
void vorna_fcgi_disconnect(vorna_fcgi_request* request);
