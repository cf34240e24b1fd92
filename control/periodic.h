// Housekeeping on one thread: routines that run again and again at whole-
// second periods (saving the persistent data, expiring idle upstream
// connections, log and process upkeep).
//
// The thread ticks once a second. A task runs when the clock has gone
// strictly past its due time, and is then due again its period after the
// moment it finished, so a task of period p runs about every p + 1 seconds
// and a slow task delays the ones after it. Tasks run one after the other in
// the order they were added, never two at once.
#pragma once

#include <cstdint>

// What the routine answers is not used.
using vorna_periodic_routine = int (*)(void* argument);

struct vorna_periodic_task {
  vorna_periodic_routine routine;
  void* argument;
  uint32_t period;    // whole seconds
  uint32_t next_due;  // on the elapsed-seconds clock; 0 when added
};

// Forgets every task and marks the thread as not running. Once per server
// process, before anything adds a task.
void vorna_periodic_init();
// Appends a task that is due at once. A period below 1000 ms becomes 0:
// such a task runs on every tick. Tasks are never removed.
void vorna_periodic_add(vorna_periodic_routine routine, void* argument, uint32_t period_ms);
// Starts the thread. 0 when it cannot be started; the tasks then never run
// and vorna_periodic_stop returns at once.
int vorna_periodic_start();
// Asks the thread to end and waits until it has. The request stays for the
// rest of the process: the accept loop reads it as its own end signal.
void vorna_periodic_stop();
// 1 once a stop was asked for.
uint32_t vorna_periodic_stopping();

// One tick of the thread: runs every due task against the clock given, in
// order, as long as no stop was asked for.
void vorna_periodic_run_due(uint32_t (*clock)());
