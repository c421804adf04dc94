// The confinement on Linux: a seccomp filter (syscall_rules.h, bpf_program.h).
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "confinement/bpf_program.h"
#include "confinement/confinement.h"
#include "confinement/syscall_rules.h"
#include "messages/messages.h"

namespace {

// A fault of this program: the work must not go on unconfined. Says why on
// standard error, then aborts.
[[noreturn]] void AbortUnconfined(const char* why) {
    ReportUnconfinable(why);
    std::abort();
}

// The kernel or an emulator that has no filter to give answers EINVAL or
// ENOSYS; anything else is a fault.
bool NotOffered(int error) {
    return error == EINVAL || error == ENOSYS;
}

// Whether the system takes a filter at all, asked with one that allows
// every call (installing it changes nothing): EINVAL also answers a
// program the kernel finds wrong, which must not pass for no seccomp.
bool TakesAnyFilter() {
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

bool ConfineThisProcess(const int* readable, int readable_count, const int* writable,
                        int writable_count) {
    static RuleSet set;
    static FilterProgram program;
#ifdef KERNPIX_SANITIZED
    (void)readable;
    (void)readable_count;
    (void)writable;
    (void)writable_count;
    FilterError error = SanitizerBuildRules(&set);
#else
    FilterError error = ImageWorkRules(readable, readable_count, writable, writable_count,
                                       static_cast<int>(getpid()), &set);
#endif
    if (error == FilterError::kNone) {
        error = BuildFilterProgram(&set, &program);
    }
    if (error != FilterError::kNone) {
        AbortUnconfined(FilterErrorName(error));
    }
    // No program this process could start would gain privileges (it cannot
    // start one anyway once the filter is in place).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        if (NotOffered(errno)) {
            return false;
        }
        AbortUnconfined(std::strerror(errno));
    }
    sock_fprog filter{static_cast<unsigned short>(program.length), program.code};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        const int error = errno;
        if (NotOffered(error) && !TakesAnyFilter()) {
            return false;
        }
        AbortUnconfined(error == EINVAL ? "the kernel refused its program" : std::strerror(error));
    }
    return true;
}

bool ConfinementWorksHere() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int writable[] = {STDOUT_FILENO};
        _exit(ConfineThisProcess(nullptr, 0, writable, 1) ? 0 : 1);
    }
    int raw = 0;
    return pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}
