// The monitoring module: a small live record per request (host, URI,
// method, latest status, start time, body bytes sent so far) that the
// console's live view reads while the request runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/module.h"
#include "runtime/datetime.h"

struct vorna_server;
struct vorna_trans;

// In the request slot "monitoring", from the transaction's pool. Written and
// read under the lock of the transaction's connection, but for the status
// and the byte count (see vorna_monitoring_progress). The texts are copies
// in a block of the record's own (text_block), which later changes of the
// request do not reach.
struct vorna_monitoring_record {
  std::string_view host;
  std::string_view uri;  // raw
  std::string_view method;
  uint32_t status;
  vorna_datetime_record start_time;
  uint64_t bytes;  // body bytes as they leave the host's output filters
  char* text_block;
};

// The latest status and the body bytes sent so far. Only the request's own
// thread writes them, as each piece of the body leaves, and each is one
// word written and read atomically: their writes take no lock.
void vorna_monitoring_progress(vorna_monitoring_record* record, uint32_t* status, uint64_t* bytes);

extern const vorna_module vorna_monitoring_module;

int vorna_monitoring_init(vorna_object* server);
int vorna_monitoring_install(vorna_slot_registry* const* schemas);
int vorna_monitoring_configure(vorna_object* server, vorna_conf_cursor* cursor);
void vorna_monitoring_free(uint64_t value, vorna_object* trans);

// Puts the request-start and output routines on the server, whatever the
// configuration; the server body calls it once the hosts are built. The
// output stage steps aside for file bodies sent straight to the socket and
// is told their length instead.
int vorna_monitoring_attach(vorna_server* server);

// The transaction's record (made empty when it has none) with the
// transaction's connection locked; null when there is none to be had.
// Every caller hands it back with vorna_monitoring_release.
vorna_monitoring_record* vorna_monitoring_get(vorna_trans* trans);
void vorna_monitoring_release(vorna_trans* trans, vorna_monitoring_record* record);

// VORNA_SERVER_HOOK_REQUEST: host, URI, method and start time.
uint32_t vorna_monitoring_request_start(vorna_trans* trans, void* extra);
// VORNA_SERVER_HOOK_OUTPUT, first stage: hands its input on, noting the
// status and the body bytes.
uint32_t vorna_monitoring_output(vorna_trans* trans, void* chain);
