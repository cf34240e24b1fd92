// The CGI runner: one program run for one request. The program gets the
// request's environment and body; its output is read as a CGI response
// head followed by the body, and streamed to the client as it comes. The
// script dispatcher runs CGI scripts through it; server-side includes run
// "exec cmd" commands through its raw mode, whose output passes unread.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_file;
struct vorna_file_record;
struct vorna_nvlist;
struct vorna_trans;

// Bytes taken from the child per read, and given to it per write.
constexpr uint32_t VORNA_CGI_READ_SIZE = 4095;
// A line of the head keeps at most this many bytes; the rest is dropped.
constexpr uint32_t VORNA_CGI_LINE_LIMIT = 1023;
// After the output ended, a child that still runs gets SIGTERM and this
// long to end, then SIGKILL.
constexpr uint32_t VORNA_CGI_STOP_WAIT_MS = 2000;

// Runs arguments[0] (made absolute) with the arguments, exactly the
// environment given (NAME=VALUE per entry) and the working directory; the
// child's standard error is the error file when one is given. Always 1: the
// outcome is the transaction's status and what was sent.
//
// The request body is fed to the child while its output is read, so that
// neither side can wait on the other. The time-out (ms, -1 none) bounds
// each wait for output: silence before the head is complete gives 500,
// silence later ends the response there.
//
// Without `raw`, the head is read (a first line opening with "HTTP/" makes
// the whole output pass unchanged, which an HTTP/2 stream cannot carry: the
// client is then told to use HTTP/1.1). With `raw`, the response counts as
// written by the caller and the whole output goes to the transaction's
// body writer. A program that cannot be started gives 503; pipes or a child
// that cannot be made give 500. The child never outlives the call.
int vorna_cgi_run(vorna_trans* trans, vorna_array* arguments, vorna_nvlist* environment, const char* working_directory,
                  vorna_file* error_file, int raw, int32_t timeout_ms);

// One read of at most `maximum` bytes once the descriptor is readable or
// the time-out (ms, -1 none) has passed: the count; 0 on time-out or at the
// end of the output; -1 when the read fails.
int64_t vorna_cgi_read(vorna_file_record* record, void* buffer, uint32_t maximum, int32_t timeout_ms);
