// The master's end of the control protocol: the one record through which
// the master starts its server process with two pipes, exchanges command
// and reply lines with it, keeps what the last STATUS line said, and starts
// it again when it asks for a restart or dies.
//
// Every exchange holds the controller's lock, so that a signal callback and
// the status loop never interleave their lines.
#pragma once

#include <cstdint>

#include "control/ctlproto.h"

struct vorna_mutex;

enum : uint32_t {
  VORNA_MESSAGE_INFO = 2,
  VORNA_MESSAGE_WARNING = 4,
  VORNA_MESSAGE_ERROR = 8,
  VORNA_MESSAGE_CRITICAL = 16,
};

using vorna_control_message_fn = void (*)(uint32_t level, void* argument, const char* text);

// How the next start of a server process is paced. A server that ends soon
// after its start (a program that cannot run, a start-up that fails at
// once) is started again later and later, so that it never spins.
struct vorna_restart_pacing {
  uint32_t quick_ends;  // children in a row that ended soon after their start
};

// A child that ran at least this long ends the run of quick ends.
constexpr int64_t VORNA_RESTART_QUICK_MS = 10000;
constexpr uint32_t VORNA_RESTART_FIRST_DELAY_MS = 1000;
constexpr uint32_t VORNA_RESTART_MAX_DELAY_MS = 30000;

// Milliseconds to wait before the next start after a child that ran ran_ms:
// none after a long run or the first quick end, then 1 s, doubling up to
// 30 s.
uint32_t vorna_restart_delay(vorna_restart_pacing* pacing, int64_t ran_ms);

enum vorna_restart_kind : uint32_t {
  VORNA_RESTART_NONE = 0,
  VORNA_RESTART_REQUESTED,  // exit status 1
  VORNA_RESTART_CRASHED,    // another end while the console listened
};

// What an ended child calls for: its exit status (-1 when a signal ended
// it), the console port its last STATUS line reported, whether restarts
// are allowed now.
vorna_restart_kind vorna_control_restart_kind(int32_t exit_status, int32_t console_port, uint32_t auto_restart);

struct vorna_controller {
  // The last STATUS line.
  int32_t console_port;
  int32_t console_tls;
  int32_t hosts_problem;
  int32_t idle_time;
  int32_t instance;
  int32_t conf_created;
  int32_t reserved;
  int32_t field3;
  int32_t reserved2[2];
  // Copies taken after each display; -1 forces the next display.
  int32_t previous_console_port;
  int32_t previous_console_tls;
  int32_t previous_hosts_problem;
  int32_t console_listen_failed;
  int32_t previous_conf_created;
  int32_t previous_instance;
  uint32_t auto_restart;
  char** argv;
  vorna_mutex* lock;  // made at the first spawn
  int32_t child_pid;  // -1 while no server process runs
  int32_t write_fd;   // the child's standard input
  int32_t read_fd;    // the child's standard output
  char reply[VORNA_CONTROL_REPLY_SIZE];
  char error_text[VORNA_CONTROL_REPLY_SIZE];  // the last non-empty STATUS text reported
  vorna_control_message_fn message;
  void* message_argument;
  // Configuration errors below this index were shown already; kept across
  // restarts, since the error list lives in each new server process anew.
  uint32_t next_error;
  vorna_restart_pacing pacing;
  int64_t child_started_ms;  // monotonic
  uint32_t restart_pending;  // a new server process is due at restart_due_ms
  int64_t restart_due_ms;
  int32_t exit_status;  // the master's, once its loop has ended
};

int vorna_control_init(vorna_controller* controller, char** argv);
// Closes the pipes and releases the lock; the child is left alone.
void vorna_control_free(vorna_controller* controller);
// Reports a text at a level through the message callback.
void vorna_control_notify(vorna_controller* controller, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Starts argv with "--slave" and "--interactive" after argv[0], on two
// pipes. 1 when a child runs afterwards.
int vorna_control_spawn(vorna_controller* controller);
// Writes the text and "\n", reads one reply line into controller->reply.
// A failed exchange reaps the child. 1 or 0.
int vorna_control_send(vorna_controller* controller, const char* text);
// Sends the text and reads the reply as a STATUS line.
int vorna_control_command(vorna_controller* controller, const char* text);
// Reads controller->reply as a STATUS line into the controller; a new
// non-empty text is reported as an error. Without a child the numbers are
// cleared.
void vorna_control_parse_status(vorna_controller* controller);
// "HOST i": the text is lent from controller->reply until the next exchange.
int vorna_control_query_host(vorna_controller* controller, int32_t order, vorna_control_host_reply* host);

// One configuration error as the master received it.
struct vorna_control_error_answer {
  vorna_control_error_reply record;  // texts point into the buffers below
  char message[VORNA_CONTROL_REPLY_SIZE];
  char key[VORNA_CONTROL_REPLY_SIZE];
  char file[VORNA_CONTROL_REPLY_SIZE];
};
// "GETERROR n": 1 when the record exists (scope not -1) and all four lines
// came.
int vorna_control_query_error(vorna_controller* controller, int32_t index, vorna_control_error_answer* answer);
// "LONGVERSION" then "YEAR".
int vorna_control_query_version(vorna_controller* controller, char* long_version, size_t size, int32_t* year);

// Collects the ended child and decides: a restart is reported (a crash with
// its message) and scheduled after the pacing's delay; otherwise the console
// fields are cleared. Either way the next display shows everything.
void vorna_control_reap(vorna_controller* controller);
// Starts the scheduled server process once it is due: spawn, then "START".
// 1 when a child runs afterwards.
int vorna_control_restart_due(vorna_controller* controller);
// Milliseconds until the scheduled restart (0 when due or none).
uint32_t vorna_control_restart_wait_ms(vorna_controller* controller);

// The process side of a spawn: starts argv (argv[0] run from the path it
// names, or this program's own file when it names none) with the child's
// standard input and output on new pipes unless without_pipes, standard
// error on error_fd when that is not -1. Every other descriptor stays
// closed-on-exec. The child's pid, or -1.
int32_t vorna_master_spawn(char** argv, int without_pipes, int32_t* write_fd, int32_t* read_fd, int32_t error_fd);
// The exit status of the child, or -1 when a signal ended it or the wait
// failed.
int32_t vorna_master_wait(int32_t pid);
