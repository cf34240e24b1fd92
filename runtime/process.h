// Child processes: a program started with a chosen argument list,
// environment, working directory and standard streams; a process-wide
// reaper that ends the children asked to stop (SIGTERM, then SIGKILL at a
// deadline); and the one table of children that every reaping path shares,
// so that an exit status is kept whoever collects it and a signal never
// reaches a process that merely inherited a finished child's id.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_array;
struct vorna_file;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_socket;
struct vorna_string;

// What a child gets as one of its standard streams.
struct vorna_process_stdio : vorna_object {
  vorna_socket* socket;  // retained
  vorna_file* file;      // retained
  uint32_t closed;
};

enum vorna_process_stdio_kind_value : int32_t {
  // Input or output: a new pipe whose parent end is stored back as the
  // file. Standard error: closed in the child.
  VORNA_PROCESS_STDIO_NONE = 0,
  // The child keeps the stream it inherits from the server.
  VORNA_PROCESS_STDIO_CLOSED = 1,
  VORNA_PROCESS_STDIO_FILE = 2,
  VORNA_PROCESS_STDIO_SOCKET = 3,
};

struct vorna_process : vorna_object {
  int32_t pid;
  int32_t kill_deadline;  // process-clock second; -1 when not in the reaper's registry
  uint32_t terminating;   // 1 while a graceful stop is pending
  uint32_t exited;        // 1 once the child is known to have ended
  uint32_t grace;         // seconds between a repeated SIGTERM and the next look
  int32_t child_slot;     // entry in the table of children; -1 once collected
  int32_t outcome;        // how it ended, valid once collected
  int32_t exec_error;     // errno of a failed change of directory or program start; 0 once it runs
};

// Grace the reaper gives a child between a repeated SIGTERM and its next look.
constexpr uint32_t VORNA_PROCESS_DEFAULT_GRACE = 5;

vorna_process_stdio* vorna_process_stdio_create(vorna_mempool* pool, uint32_t flags);
vorna_process_stdio* vorna_process_stdio_new();
int vorna_process_stdio_set_file(vorna_process_stdio* stdio, vorna_file* file);
int vorna_process_stdio_set_socket(vorna_process_stdio* stdio, vorna_socket* socket);
int vorna_process_stdio_set_closed(vorna_process_stdio* stdio);
// Takes over the descriptor (wrapped in a file of the setup's pool
// that closes it); -1 means the closed kind.
int vorna_process_stdio_set_fd(vorna_process_stdio* stdio, int32_t fd);
// One of vorna_process_stdio_kind_value; -1 with EINVAL for null.
int32_t vorna_process_stdio_kind(const vorna_process_stdio* stdio);
// The file's descriptor, else the socket's, else -1.
int32_t vorna_process_stdio_fd(const vorna_process_stdio* stdio);
void vorna_process_stdio_clear(vorna_object* object);
uint32_t vorna_process_stdio_visit(vorna_object* object, vorna_visitor* visitor, void* argument);

// Starts arguments[0] (a string, made absolute against the current
// directory) with the other strings as its arguments and exactly the given
// environment, in the working directory (null: the current one). A null
// stream setup leaves the child the server's own stream. On failure
// null, with "Pipe creation failed - OS error N" or "Child process creation
// failed - OS error N" put into `error` (when given). A child that cannot
// change to the directory or run the program exits with status 127; the
// spawn learns why before it returns (vorna_process_exec_error), so that a
// missing program is told apart from a program that ends with 127.
vorna_process* vorna_process_spawn(vorna_mempool* pool, uint32_t flags, vorna_array* arguments,
                                   vorna_nvlist* environment, const char* working_directory,
                                   vorna_process_stdio* input, vorna_process_stdio* output,
                                   vorna_process_stdio* error_stream, vorna_string* error);

// Whether the child has ended, without waiting; collects it when it has.
// 1 for null.
int vorna_process_poll_exit(vorna_process* process);
// Waits at most the time for the child to end, without holding up other
// threads' children; 1 once it has ended (and is collected), else 0.
int vorna_process_wait_exit(vorna_process* process, uint32_t timeout_ms);
// A descriptor of the caller's own that becomes readable once the child has
// ended: whether it still runs is then told without the lock every look at
// a child shares. -1 when there is none to give (collected already, or its
// end came before one could be opened); the caller closes it.
int vorna_process_exit_watch(vorna_process* process);
// The errno with which the child failed to change to its working directory
// or to start its program; 0 when the program runs.
int32_t vorna_process_exec_error(vorna_process* process);
// Grace above 0: SIGTERM now and SIGKILL from the reaper once the grace has
// passed. Grace 0: SIGKILL now; the child counts as ended.
int vorna_process_terminate(vorna_process* process, uint32_t grace_seconds);
int vorna_process_is_terminating(vorna_process* process);
// The exit status of a child that ended by itself; -1 while it runs, when a
// signal ended it, or when someone else collected it without telling.
int32_t vorna_process_exit_code(vorna_process* process);
// The signal that ended the child; 0 otherwise.
int32_t vorna_process_exit_signal(vorna_process* process);
void vorna_process_destroy(vorna_object* object);

// The reaper's registry: a registered process is looked at once its
// deadline (now + seconds) has passed.
int vorna_process_register(vorna_process* process, uint32_t seconds);
int vorna_process_unregister(vorna_process* process);
void vorna_process_registry_init();
// Stops the reaper thread and gives up the registry.
void vorna_process_registry_exit();

// Collects every ended child of the process. Only async-signal-safe calls:
// the server's SIGCHLD handler calls it, and the exit statuses of the
// runtime's own children stay available to their objects.
void vorna_process_reap_children();
