// The FastCGI gateway's trace file: the host's FastCGI "errorfile", which
// also receives the applications' STDERR output. A line is written when the
// application's debug level (0 to 2) is at least the message's; each line is
// one write, so lines of concurrent requests never mix:
//   date \t SUID: n \t [PUID: n \t [RUID: n \t [URI: path \t]]] message
// The URI appears at debug level 1 only. Lines are cut at 8191 bytes.
#pragma once

#include <cstdint>

struct vorna_fcgi_application;
struct vorna_fcgi_process;
struct vorna_fcgi_request;

// Levels of the messages.
constexpr uint32_t VORNA_FCGI_TRACE_ERROR = 1;
constexpr uint32_t VORNA_FCGI_TRACE_DETAIL = 2;
constexpr uint32_t VORNA_FCGI_TRACE_LINE = 8191;

// Whether a message of the level would be written: callers skip building
// costly arguments otherwise.
bool vorna_fcgi_tracing(const vorna_fcgi_application* application, uint32_t level);

void vorna_fcgi_trace(const vorna_fcgi_application* application, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vorna_fcgi_trace_process(const vorna_fcgi_process* process, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vorna_fcgi_trace_request(const vorna_fcgi_request* request, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
