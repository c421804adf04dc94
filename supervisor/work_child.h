#pragma once

// The child process that does the image work: what the supervisor gives it,
// and its entry, which prepares the process (child_setup.h) and runs the
// work, reporting its stages and its picture's need on the report pipe.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "protocol/work_records.h"
#include "supervisor/output_file.h"
#include "supervisor/supervised_run.h"

// A pipe's two ends.
struct Pipe {
    int read;
    int write;
};

// What the child is given: the files, the pipes, what to do and within what.
struct WorkChild {
    const char* path;
    const char* number_text;
    int input;
    const TemporaryOutput* output;
    Pipe reports, answers, out, err;
    Confinement confinement;
    pid_t parent;
    const sigset_t* mask;  // the signal mask to give back
    ImageWork work;
    MachineBounds bounds;  // its hard limits
    uint64_t memory_available;
};

// RunWorkInChild is the forked child's whole life: it dies with its
// parent, holds only the descriptors of the layout in child_setup.h (input,
// output, the pipes; standard input on /dev/null), forgets the
// environment, sets its fixed bounds, opens its streams, confines itself
// with the limits before the header where `child.confinement` asks, tells
// the supervisor whether it is confined, runs `child.work` and exits with
// its status. A step that fails ends it with kExitImageFailed.
[[noreturn]] void RunWorkInChild(const WorkChild& child);
