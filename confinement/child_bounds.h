#pragma once

// The bounds the image work's child puts on itself before its filter is
// installed, beside the memory, processor-time and file-size limits the
// supervisor sets: its stack, and the tasks (threads) it may hold at once.
// Each is an rlimit the work cannot raise: the filter lets it call neither
// setrlimit nor prlimit. And the supervisor's count of those tasks, for
// where the limit cannot count them.

#include <sys/types.h>

#include <cstdint>

// The most stack the work's main thread may grow to, whatever the caller's
// `ulimit -s`: stack is not data, so RLIMIT_DATA does not count it.
constexpr uint64_t kMostStackBytes = uint64_t{8} << 20;

// CapStack sets RLIMIT_STACK, soft and hard, to the lower of this process's
// soft limit and kMostStackBytes.
void CapStack();

// The most tasks the work may hold at once: one for each processor this
// process may run on (the camera-raw decoder's thread pool starts one for
// each, and ends the process when it cannot) and two more (lossy WebP
// decodes on one thread of its own).
uint64_t MostTasks();

// How the task bound holds, if it does.
enum class TaskBound {
    kOwnUser,       // root gave up its user for one no other process has
    kOwnNamespace,  // in a user namespace of its own, where only its tasks count
    kNone,          // neither could be had: RLIMIT_NPROC counts every process
                    // of the caller's user (root: none), so it is not set; the
                    // supervisor's count of the work's threads is what holds
};

// BoundTasks puts RLIMIT_NPROC at `most` (soft and hard) where it counts
// only this process's tasks, even for root, whose processes it never
// bounds: run by root with CAP_SYS_RESOURCE (without it the supervisor could
// no longer set the limits of a process of another user), the process
// first drops every group and takes a user and group of its own
// (0x7ff00000 plus its process number); anyone else enters a user
// namespace of its own (where root would still count as root).
// Its descriptors stay open either way, and the supervisor (root or the
// same user) can still lower its limits, read its processor clock and kill
// it. Since a change of credentials clears the death signal, the caller
// must set it again (DieWithParent). Run single-threaded, before the filter.
TaskBound BoundTasks(uint64_t most);

// TasksHeld is how many tasks process `pid` holds now, from
// /proc/PID/stat; 0 when that cannot be read.
long TasksHeld(pid_t pid);

// DieWithParent sets the death signal SIGKILL for this process and tells
// whether `parent` is still its parent (it is not once the parent has
// died, and the signal would then never come).
bool DieWithParent(pid_t parent);
