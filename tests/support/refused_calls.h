#pragma once

// A system that refuses a process some of its calls, played by a seccomp
// filter the test installs in a process of its own (forked for it): the
// calls it names fail as the system would make them fail, every other call
// goes through. For the paths a real system takes only now and then: no
// pidfd_open, a limit that cannot be set.

#include "confinement/bpf_program.h"
#include "confinement/syscall_rules.h"

// Every call numbered `number` whose arguments pass `tests` (all of them)
// returns -1 with errno `error`.
struct RefusedCall {
    long number;
    int error;
    int test_count;
    ArgumentTest tests[kMaxTestsPerRule];
};

// RefuseCalls installs the filter for this process and every process it
// starts from now on; there is no taking it back. Returns false when it
// cannot be installed (no seccomp here).
bool RefuseCalls(const RefusedCall* calls, int count);
