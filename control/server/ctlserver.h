// The server end of the control protocol: with --slave and --interactive
// the process reads commands on its standard input, starts the server body
// on a thread at "START" and answers queries about the server, its hosts and
// the configuration errors on its standard output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The STATUS line reports the time since vorna_stats_last_response_ms.
#include "modules/stats/stats.h"

struct vorna_vhost;

// Runs the loop until the end of input or an end request, then waits for the
// server body to finish. argv is kept for the body. Answers 0.
int vorna_control_serve(char** argv);
// The loop's end flag: once set (HALT, a stop request from the server
// body), the loop ends after its current reply.
extern std::atomic<uint32_t> vorna_control_end;
// Empties the text sent as the last STATUS field.
void vorna_control_clear_message();

// The reply to one command line (without its newline), ending with "\n";
// runs the command's effects. Answers the reply's length.
size_t vorna_control_answer(const char* line, char* reply, size_t size);

// Reply builders and host look-ups of the commands.
size_t vorna_control_status_line(char* out, size_t size);
size_t vorna_control_host_line(int32_t order, char* out, size_t size);
// Sets "running" of the host's configuration element; 1 when saved.
int vorna_control_set_host_running(int32_t order, int stop);
// Position of the host's configuration element, -1 when none; *count gets
// the number of host elements.
int32_t vorna_control_host_conf_index(int32_t order, int32_t* count);
// The order-th host of the running server, the console's left out; lent,
// null past the end or without a server.
vorna_vhost* vorna_control_host_by_order(int32_t order);
// Its configured index; 0 or less when it has none.
int64_t vorna_control_host_index(int32_t order);
