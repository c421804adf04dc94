#include "confinement.h"

#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    defined(KERNPIX_HAVE_SECCOMP)

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {

// The filter is a classic BPF program that the kernel runs on every system
// call, written here directly: a few dozen instructions, built in
// microseconds with no allocation, where a general-purpose library spends
// about half a millisecond building the same rules at run time.
//
// Layout: the architecture is checked first, then each rule is a block that
// starts by comparing the call's number. A block that checks an argument
// loads it into the accumulator, so it ends by loading the number again;
// every jump out of a block lands on that reload, and the next block starts
// there. A call that no block returns for meets the default action at the end.

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#else
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif

constexpr uint32_t kNumberOffset = offsetof(struct seccomp_data, nr);
constexpr uint32_t kArchitectureOffset = offsetof(struct seccomp_data, arch);

// Each argument is 64 bits wide; BPF compares 32 at a time.
constexpr uint32_t ArgumentLow(int index) {
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * index) +
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
           0;
#else
           4;
#endif
}
constexpr uint32_t ArgumentHigh(int index) {
    return ArgumentLow(index) ^ 4;
}

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// Ends every thread of the process, not only the one that asked.
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t Fail(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}

// Far more room than either rule set needs; Emit refuses to go past it.
constexpr int kMaxInstructions = 256;

struct Program {
    sock_filter code[kMaxInstructions];
    int length;
    bool overflowed;
};

void Emit(Program* program, sock_filter instruction) {
    if (program->length == kMaxInstructions) {
        program->overflowed = true;
        return;
    }
    program->code[program->length++] = instruction;
}

void Load(Program* program, uint32_t offset) {
    Emit(program, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
}

void Return(Program* program, uint32_t action) {
    Emit(program, BPF_STMT(BPF_RET | BPF_K, action));
}

// Jumps `skip` instructions on when the accumulator differs from `value`.
void SkipUnlessEqual(Program* program, uint32_t value, int skip) {
    if (skip > 255) {
        program->overflowed = true;
    }
    Emit(program, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, static_cast<uint8_t>(skip)));
}

// Jumps `skip` instructions on when the accumulator has any bit of `mask`.
[[maybe_unused]] void SkipIfAnyBit(Program* program, uint32_t mask, int skip) {
    Emit(program, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, static_cast<uint8_t>(skip), 0));
}

// Jumps `skip` instructions on when the accumulator lacks a bit of `mask`
// (`mask` is one bit).
void SkipUnlessBit(Program* program, uint32_t mask, int skip) {
    Emit(program, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, static_cast<uint8_t>(skip)));
}

void Begin(Program* program) {
    program->length = 0;
    program->overflowed = false;
    // A call made with another architecture's numbers is never allowed.
    Load(program, kArchitectureOffset);
    Emit(program, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
    Return(program, kKill);
    Load(program, kNumberOffset);
#if defined(__x86_64__)
    // Nor one through the x32 interface, which numbers calls differently.
    Emit(program, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    Return(program, kKill);
#endif
}

// The call `number`, whatever its arguments, gets `action`.
void Rule(Program* program, long number, uint32_t action) {
    SkipUnlessEqual(program, static_cast<uint32_t>(number), 1);
    Return(program, action);
}

void Rules(Program* program, std::initializer_list<long> numbers, uint32_t action) {
    for (const long number : numbers) {
        Rule(program, number, action);
    }
}

// The call `number` gets `action` when no bit of `mask` is set in the low
// half of argument `index` (the high half of these flags is always unused).
[[maybe_unused]] void RuleWithoutBits(Program* program, long number, int index, uint32_t mask, uint32_t action) {
    SkipUnlessEqual(program, static_cast<uint32_t>(number), 3);
    Load(program, ArgumentLow(index));
    SkipIfAnyBit(program, mask, 1);
    Return(program, action);
    Load(program, kNumberOffset);
}

// The call `number` gets `action` when some bit of `mask` is set in the low
// half of argument `index`.
void RuleWithBits(Program* program, long number, int index, uint32_t mask, uint32_t action) {
    SkipUnlessEqual(program, static_cast<uint32_t>(number), 3);
    Load(program, ArgumentLow(index));
    SkipUnlessBit(program, mask, 1);
    Return(program, action);
    Load(program, kNumberOffset);
}

// The call `number` gets `action` when argument `index`, all 64 bits of it,
// is one of `values` (an int, as the kernel sees it: sign-extended).
[[maybe_unused]] void RuleForValues(Program* program, long number, int index, const int* values,
                                    int count, uint32_t action) {
    SkipUnlessEqual(program, static_cast<uint32_t>(number), 5 * count);
    for (int i = 0; i < count; ++i) {
        const auto value = static_cast<uint64_t>(static_cast<int64_t>(values[i]));
        Load(program, ArgumentLow(index));
        SkipUnlessEqual(program, static_cast<uint32_t>(value), 3);
        Load(program, ArgumentHigh(index));
        SkipUnlessEqual(program, static_cast<uint32_t>(value >> 32), 1);
        Return(program, action);
    }
    Load(program, kNumberOffset);
}

[[maybe_unused]] void AddRules(Program* program, const int* writable, int count) {
    // Reading the input (and the output file, which the TIFF encoder reads
    // back), memory, threads, time, and ending.
    Rules(program,
          {SYS_read, SYS_pread64, SYS_readv, SYS_lseek, SYS_fstat, SYS_newfstatat, SYS_close,
           SYS_munmap, SYS_mremap, SYS_brk, SYS_madvise, SYS_futex, SYS_set_robust_list,
           SYS_rseq, SYS_sched_getaffinity, SYS_sched_yield, SYS_sysinfo, SYS_clock_gettime,
           SYS_clock_nanosleep, SYS_nanosleep, SYS_getpid, SYS_gettid, SYS_rt_sigprocmask,
           SYS_rt_sigaction, SYS_rt_sigreturn, SYS_sigaltstack, SYS_exit, SYS_exit_group},
          kAllow);
    // Memory that can be executed would let a corrupted decoder load code.
    RuleWithoutBits(program, SYS_mmap, 2, PROT_EXEC, kAllow);
    RuleWithoutBits(program, SYS_mprotect, 2, PROT_EXEC, kAllow);
    // Threads only, never a new process.
    RuleWithBits(program, SYS_clone, 0, CLONE_THREAD, kAllow);
    Rule(program, SYS_clone3, Fail(ENOSYS));
    // abort() signals its own process, so that it ends by SIGABRT.
    const int self = getpid();
    RuleForValues(program, SYS_tgkill, 0, &self, 1, kAllow);
    // Messages on stdout, libtiff's and glibc's on stderr, the result and the
    // supervisor's pipe.
    for (const long call : {SYS_write, SYS_writev, SYS_pwrite64}) {
        RuleForValues(program, call, 0, writable, count, kAllow);
    }
    // A read-only open is refused without ending the process; one that could
    // write or create ends it (the default action), like every call not
    // listed here.
    const uint32_t kWriting =
        O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
    RuleWithoutBits(program, SYS_openat, 2, kWriting, Fail(EACCES));
#ifdef SYS_open
    RuleWithoutBits(program, SYS_open, 1, kWriting, Fail(EACCES));
#endif
    Return(program, kKill);
}

#ifdef KERNPIX_SANITIZED
// The sanitizers' run time needs far more than the image work (a tracer
// process for the leak check, its own files): in those builds every call is
// allowed except the ones the tests check are stopped.
void AddSanitizedRules(Program* program) {
    Rules(program,
          {SYS_execve, SYS_execveat, SYS_socket, SYS_connect, SYS_unlinkat, SYS_renameat2,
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
          },
          kKill);
    RuleWithBits(program, SYS_openat, 2, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND,
                 kKill);
    Return(program, kAllow);
}
#endif

}  // namespace

bool ConfineThisProcess(const int* writable, int count) {
    static Program program;
    Begin(&program);
#ifdef KERNPIX_SANITIZED
    (void)writable;
    (void)count;
    AddSanitizedRules(&program);
#else
    AddRules(&program, writable, count);
#endif
    if (program.overflowed) {
        return false;
    }
    // No program this process could start would gain privileges (it cannot
    // start one anyway once the filter is in place).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    sock_fprog filter{static_cast<unsigned short>(program.length), program.code};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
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
