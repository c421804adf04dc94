#pragma once

// The limits the supervisor puts in force for the image work once it knows
// its picture's need (work_records.h), set from outside (prlimit(2)): the
// work itself may not call setrlimit.

#include <sys/types.h>

#include "protocol/work_records.h"

// ApplyLimits puts `limits` in force for `pid`, each no higher than the
// hard limit the process has: file size soft = hard, and where it is
// `confined` memory soft = hard too (the child cannot call setrlimit, and
// now nobody can raise them) and processor time with the hard limit a
// second past the soft one, so that a process ignoring SIGXCPU is killed by
// the system too. Returns false when any of them could not be set.
bool ApplyLimits(pid_t pid, const WorkLimits& limits, bool confined);
