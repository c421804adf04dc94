#pragma once

// The supervisor's watch over the image work's child, from its start to its
// end: what the child prints is relayed (relay.h), its records are taken
// and its needs answered, its processor time, wall-clock time, threads and
// main thread are checked on a tick, and it is killed on the first bound
// it passes.

#include <sys/types.h>

#include "protocol/work_records.h"

// What the supervisor reads from: the report pipe, the child's standard
// output and error; -1 once closed. And the answer pipe it writes to.
struct Watched {
    int reports;
    int out;
    int err;
    int answers;  // written to
};

// Watch watches the child `pid` until it ends or is ended: relays what it
// prints, takes its records (within the input's `ceiling`, ending the work
// past the most a run sends) and answers every need, the first once its
// limits are in force, counts its processor time and keeps the wall-clock
// backstop. It learns of the child's end from a pidfd, or where the system
// has none (pidfd_open fails: older kernels, valgrind) by asking waitid on
// every tick, without reaping it. Returns how the work ended, its wait
// status not yet known (the caller reaps it). What the caller did not take
// in time is dropped: `unread` says whether any was, and `line_open`
// whether standard output was left within a line. Descriptors of
// `watched` that end are closed and set to -1; the others stay open.
WorkEnd Watch(pid_t pid, Watched* watched, const WorkLimits& ceiling, bool* unread,
              bool* line_open);
