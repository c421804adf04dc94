#include "confinement.h"

#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__) && defined(KERNPIX_HAVE_SECCOMP)

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

bool Allow(scmp_filter_ctx filter, int call) {
    return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

bool AllowAll(scmp_filter_ctx filter, std::initializer_list<int> calls) {
    for (const int call : calls) {
        if (!Allow(filter, call)) {
            return false;
        }
    }
    return true;
}

[[maybe_unused]] bool AddRules(scmp_filter_ctx filter, const int* writable, int count) {
    // Reading the input (and the output file, which the TIFF encoder reads
    // back), memory, threads, time, and ending.
    if (!AllowAll(filter, {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek),
                           SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(close),
                           SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                           SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
                           SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_yield),
                           SCMP_SYS(sysinfo), SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep),
                           SCMP_SYS(nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid),
                           SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
                           SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(exit),
                           SCMP_SYS(exit_group)})) {
        return false;
    }
    // Memory that can be executed would let a corrupted decoder load code.
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) != 0) {
            return false;
        }
    }
    // Threads only, never a new process.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) != 0 ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
        return false;
    }
    // abort() signals its own process, so that it ends by SIGABRT.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                         SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))) != 0) {
        return false;
    }
    // Messages on stdout, libtiff's and glibc's on stderr, the result and the
    // supervisor's pipe.
    for (int i = 0; i < count; ++i) {
        const auto descriptor = static_cast<scmp_datum_t>(writable[i]);
        for (const int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64)}) {
            if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                 SCMP_A0(SCMP_CMP_EQ, descriptor)) != 0) {
                return false;
            }
        }
    }
    // A read-only open is refused without ending the process; one that could
    // write or create ends it (the default action), like every call not
    // listed here.
    const scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND |
                                 (O_TMPFILE & ~O_DIRECTORY);
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0 &&
           seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0;
}

#ifdef KERNPIX_SANITIZED
// The sanitizers' run time needs far more than the image work (a tracer
// process for the leak check, its own files): in those builds every call is
// allowed except the ones the tests check are stopped.
bool AddSanitizedRules(scmp_filter_ctx filter) {
    for (const int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(socket),
                           SCMP_SYS(connect), SCMP_SYS(unlink), SCMP_SYS(unlinkat),
                           SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
                           SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
                           SCMP_SYS(mkdir), SCMP_SYS(rmdir), SCMP_SYS(truncate)}) {
        if (seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0) != 0) {
            return false;
        }
    }
    for (const scmp_datum_t writing : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND}) {
        if (seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(openat), 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, writing, writing)) != 0) {
            return false;
        }
    }
    return true;
}
#endif

}  // namespace

bool ConfineThisProcess(const int* writable, int count) {
#ifdef KERNPIX_SANITIZED
    (void)writable;
    (void)count;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return false;
    }
    const bool rules = AddSanitizedRules(filter);
#else
    // SCMP_ACT_KILL_PROCESS ends every thread, not only the one that asked.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return false;
    }
    const bool rules = AddRules(filter, writable, count);
#endif
    // No program this process could start would gain privileges (it cannot
    // start one anyway once the filter is in place).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        seccomp_release(filter);
        return false;
    }
    const bool confined = rules && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return confined;
}

#else

bool ConfineThisProcess(const int*, int) {
    return false;
}

#endif

bool ConfinementWorksHere() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int writable[] = {STDOUT_FILENO};
        _exit(ConfineThisProcess(writable, 1) ? 0 : 1);
    }
    int raw = 0;
    return pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}
