#include "confinement/child_bounds.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "system/process_stat.h"
#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace {

// Users from here on are taken by no account: each child takes its own.
constexpr uid_t kFirstOwnUser = 0x7ff00000;

// Whether this process may set the limits of a process of another user
// (CAP_SYS_RESOURCE, which a container's root often lacks): the supervisor,
// which has the same capabilities, must still set the work's limits once
// the work has a user of its own.
bool MaySetOthersLimits() {
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
#else
    return false;
#endif
}

// Gives up root for a user and group of this process's own, with no
// supplementary group; every capability goes with root.
bool TakeOwnUser() {
    const auto own = static_cast<uid_t>(kFirstOwnUser + static_cast<uid_t>(getpid()));
    return setgroups(0, nullptr) == 0 && setresgid(own, own, own) == 0 &&
           setresuid(own, own, own) == 0;
}

// A user namespace of its own (refused by some container profiles): its
// tasks there are counted apart from the caller's other processes.
bool EnterOwnNamespace() {
#if defined(__linux__) && defined(CLONE_NEWUSER)
    return unshare(CLONE_NEWUSER) == 0;
#else
    return false;
#endif
}

}  // namespace

void CapStack() {
    struct rlimit stack {};
    if (getrlimit(RLIMIT_STACK, &stack) != 0) {
        return;
    }
    const rlim_t most = static_cast<rlim_t>(kMostStackBytes);
    const rlim_t cap =
        stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur > most ? most : stack.rlim_cur;
    stack.rlim_cur = cap;
    stack.rlim_max = cap;
    setrlimit(RLIMIT_STACK, &stack);
}

uint64_t MostTasks() {
    long processors = 1;
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        processors = CPU_COUNT(&allowed);
    }
#else
    processors = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return static_cast<uint64_t>(processors > 0 ? processors : 1) + 2;
}

TaskBound BoundTasks(uint64_t most) {
    TaskBound bound = TaskBound::kNone;
    if (geteuid() == 0) {
        // In a namespace of its own root would still be root, never bounded.
        if (MaySetOthersLimits() && TakeOwnUser()) {
            bound = TaskBound::kOwnUser;
        }
    } else if (EnterOwnNamespace()) {
        bound = TaskBound::kOwnNamespace;
    }
    struct rlimit tasks {
        static_cast<rlim_t>(most), static_cast<rlim_t>(most)
    };
    if (bound != TaskBound::kNone && setrlimit(RLIMIT_NPROC, &tasks) != 0) {
        bound = TaskBound::kNone;
    }
    return bound;
}

long TasksHeld(pid_t pid) {
    unsigned long long threads = 0;
    return StatFields(pid, 20, 1, &threads) ? static_cast<long>(threads) : 0;
}

bool DieWithParent(pid_t parent) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    return getppid() == parent;
}
