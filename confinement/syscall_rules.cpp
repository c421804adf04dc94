#include "confinement/syscall_rules.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the system-call filter is written for x86-64 and AArch64 only"
#endif

namespace {

CallRule Any(long number, uint32_t action) {
    return {number, action, action, 0, {}};
}

ArgumentTest WithoutBits(int index, uint32_t mask) {
    return {ArgumentCheck::kWithoutBits, index, mask, nullptr, 0};
}
ArgumentTest WithBits(int index, uint32_t mask) {
    return {ArgumentCheck::kWithBits, index, mask, nullptr, 0};
}
ArgumentTest OneOf(int index, const int* values, int count) {
    return {ArgumentCheck::kOneOf, index, 0, values, count};
}
ArgumentTest MaskedOneOf(int index, uint32_t mask, const int* values, int count) {
    return {ArgumentCheck::kMaskedOneOf, index, mask, values, count};
}

CallRule If(long number, ArgumentTest test, uint32_t action, uint32_t refused) {
    return {number, action, refused, 1, {test}};
}
CallRule If(long number, ArgumentTest test, ArgumentTest and_test, uint32_t action,
            uint32_t refused) {
    return {number, action, refused, 2, {test, and_test}};
}

bool Add(RuleSet* set, const CallRule& rule) {
    if (set->count == kMaxRules) {
        return false;
    }
    set->rules[set->count++] = rule;
    return true;
}

bool AnyNegative(const int* values, int count) {
    return std::any_of(values, values + count, [](int value) { return value < 0; });
}

}  // namespace

const char* FilterErrorName(FilterError error) {
    switch (error) {
        case FilterError::kNone:
            return "no error";
        case FilterError::kTooManyRules:
            return "too many rules";
        case FilterError::kDuplicateRule:
            return "two rules for one call";
        case FilterError::kNegativeValue:
            return "a negative descriptor";
        case FilterError::kTooManyTests:
            return "too many tests in a rule";
        case FilterError::kNoSuchArgument:
            return "a test of an argument no call has";
        case FilterError::kTooManyInstructions:
            return "too many instructions";
        case FilterError::kJumpTooLong:
            return "a jump too long";
        case FilterError::kUnresolvedJump:
            return "a jump to nowhere";
    }
    return "unknown error";
}

uint32_t FilterAllow() {
    return SECCOMP_RET_ALLOW;
}
uint32_t FilterKill() {
    return SECCOMP_RET_KILL_PROCESS;
}
uint32_t FilterFail(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}
FilterError ImageWorkRules(const int* readable, int readable_count, const int* writable,
                           int writable_count, int self, RuleSet* set) {
    const uint32_t allow = FilterAllow();
    const uint32_t kill = FilterKill();
    set->count = 0;
    set->otherwise = kill;
    set->self[0] = self;
    set->own[0] = 0;
    set->own[1] = self;
    if (readable_count < 0 || writable_count < 0 || AnyNegative(readable, readable_count) ||
        AnyNegative(writable, writable_count) || self < 0) {
        return FilterError::kNegativeValue;
    }
    bool fits = true;
    // Memory, threads, signals and ending.
    for (const long call :
         {SYS_close, SYS_munmap, SYS_brk, SYS_set_robust_list, SYS_rseq, SYS_sched_yield,
          SYS_sysinfo, SYS_nanosleep, SYS_getpid, SYS_gettid, SYS_rt_sigprocmask, SYS_rt_sigaction,
          SYS_rt_sigreturn, SYS_sigaltstack, SYS_exit, SYS_exit_group,
          // glibc's allocator seeds its heap checks on its first allocation.
          SYS_getrandom,
          // Grows only what mmap below made, or the heap: no mapping the work
          // holds is shared, so every byte it adds counts as its data.
          SYS_mremap}) {
        fits = fits && Add(set, Any(call, allow));
    }
    // The system's clocks (CLOCK_REALTIME to CLOCK_BOOTTIME, its own
    // process's and thread's processor time among them); never another
    // process's processor clock, whose number names that process.
    static const int kSystemClocks[] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (const long call : {SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep}) {
        fits = fits && Add(set, If(call, OneOf(0, kSystemClocks, 8), allow, FilterFail(EINVAL)));
    }
    // Futexes without priority inheritance, which would look up the task
    // whose number is in the futex word; the rest fail as on a kernel
    // without them.
    static const int kPlainFutexes[] = {FUTEX_WAIT,        FUTEX_WAKE,    FUTEX_REQUEUE,
                                        FUTEX_CMP_REQUEUE, FUTEX_WAKE_OP, FUTEX_WAIT_BITSET,
                                        FUTEX_WAKE_BITSET};
    fits = fits && Add(set, If(SYS_futex, MaskedOneOf(1, FUTEX_CMD_MASK, kPlainFutexes, 7), allow,
                               FilterFail(ENOSYS)));
    // Its own processors only (the camera-raw decoder's thread pool asks).
    fits = fits &&
           Add(set, If(SYS_sched_getaffinity, OneOf(0, set->own, 2), allow, FilterFail(EPERM)));
    // Reading and seeking only the input, the output file (the TIFF encoder
    // reads it back) and the supervisor's replies.
    for (const long call : {SYS_read, SYS_pread64, SYS_readv, SYS_lseek, SYS_fstat}) {
        fits = fits && Add(set, If(call, OneOf(0, readable, readable_count), allow, kill));
    }
    // No file is looked at by name. glibc's fstat asks newfstatat with an
    // empty name, which a filter cannot read: refused, and stdio's seek to
    // the end then falls back to lseek.
    for (const long call : {SYS_newfstatat, SYS_statx}) {
        fits = fits && Add(set, Any(call, FilterFail(EACCES)));
    }
    // Memory that maps no file, is private and can never be executed:
    // executable memory would let a corrupted decoder load code, a file
    // mapping would read or write a file behind the filter's back, and
    // shared or grows-down memory is not counted as data by RLIMIT_DATA.
    // No decoder maps its input.
    static const int kPrivateMemory[] = {MAP_PRIVATE | MAP_ANONYMOUS};
    fits = fits &&
           Add(set, If(SYS_mmap, WithoutBits(2, PROT_EXEC),
                       MaskedOneOf(3, MAP_TYPE | MAP_ANONYMOUS | MAP_GROWSDOWN, kPrivateMemory, 1),
                       allow, kill));
    fits = fits && Add(set, If(SYS_mprotect, WithoutBits(2, PROT_EXEC), allow, kill));
    // glibc gives back a finished thread's stack and a thread heap's top
    // with MADV_DONTNEED, and asks for huge pages with MADV_HUGEPAGE when
    // its hugetlb tunable is set; any other advice is refused as a kernel
    // without it would refuse it.
    static const int kAdvice[] = {MADV_DONTNEED, MADV_HUGEPAGE};
    fits = fits && Add(set, If(SYS_madvise, OneOf(2, kAdvice, 2), allow, FilterFail(EINVAL)));
    // Threads only, with exactly the flags glibc's pthread_create passes:
    // never a new process, a namespace, or a thread hidden from a tracer.
    constexpr uint32_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                      CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    fits = fits && Add(set, If(SYS_clone, WithBits(0, CLONE_THREAD), WithoutBits(0, ~kThreadFlags),
                               allow, kill));
    // Its arguments are in memory, which a filter cannot read; glibc falls
    // back to clone.
    fits = fits && Add(set, Any(SYS_clone3, FilterFail(ENOSYS)));
    // abort() signals its own process, so that it ends by SIGABRT.
    fits = fits && Add(set, If(SYS_tgkill, OneOf(0, set->self, 1), allow, kill));
    // Messages on stdout, libtiff's and glibc's on stderr, the result and the
    // supervisor's pipe.
    for (const long call : {SYS_write, SYS_writev, SYS_pwrite64}) {
        fits = fits && Add(set, If(call, OneOf(0, writable, writable_count), allow, kill));
    }
    // A read-only open is refused without ending the process (the camera-raw
    // decoder's thread pool asks how many processors there are); one that
    // could write or create ends it.
    const uint32_t kWriting =
        O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
    fits = fits && Add(set, If(SYS_openat, WithoutBits(2, kWriting), FilterFail(EACCES), kill));
#ifdef SYS_open
    fits = fits && Add(set, If(SYS_open, WithoutBits(1, kWriting), FilterFail(EACCES), kill));
#endif
    return fits ? FilterError::kNone : FilterError::kTooManyRules;
}

FilterError SanitizerBuildRules(RuleSet* set) {
    const uint32_t kill = FilterKill();
    set->count = 0;
    set->otherwise = FilterAllow();
    set->self[0] = 0;
    set->own[0] = 0;
    set->own[1] = 0;
    bool fits = true;
    for (const long call : {
             SYS_execve, SYS_execveat, SYS_socket, SYS_connect, SYS_unlinkat, SYS_renameat2,
             SYS_linkat, SYS_truncate,
#ifdef SYS_unlink
             SYS_unlink,
#endif
#ifdef SYS_rename
             SYS_rename,
#endif
#ifdef SYS_renameat
             SYS_renameat,
#endif
#ifdef SYS_link
             SYS_link,
#endif
#ifdef SYS_symlink
             SYS_symlink,
#endif
#ifdef SYS_mkdir
             SYS_mkdir,
#endif
#ifdef SYS_rmdir
             SYS_rmdir,
#endif
         }) {
        fits = fits && Add(set, Any(call, kill));
    }
    fits = fits && Add(set, If(SYS_openat,
                               WithBits(2, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND),
                               kill, FilterAllow()));
    return fits ? FilterError::kNone : FilterError::kTooManyRules;
}
