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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {

// The filter is a classic BPF program that the kernel runs on every system
// call, written here directly: built in microseconds with no allocation,
// where a general-purpose library spends about half a millisecond building
// the same rules at run time.
//
// Layout: the architecture is checked first; then the call's number is
// looked up in a binary search over the rules, sorted by number, down to
// short runs of equality tests. Installing a filter costs the kernel time
// in proportion to the path it walks for each of the ~450 call numbers (it
// works out in advance which calls are always allowed), so a search that
// takes a dozen steps where a plain list took over a hundred is what makes
// installing it cheap. Each rule's block loads the arguments it checks and
// always ends by returning; a number that no rule names gets the default.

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

// What one rule looks at besides the call's number.
enum class Check {
    kNothing,      // every call with this number
    kWithoutBits,  // no bit of `mask` set in the low half of argument `index`
    kWithBits,     // some bit of `mask` set there
    kOneOf,        // argument `index`, all 64 bits, is one of `values`
};

// A call numbered `number` that passes `check` gets `action`; one that does
// not gets the rule set's default.
struct CallRule {
    long number;
    Check check;
    uint32_t action;
    int index;
    uint32_t mask;
    const int* values;  // never negative
    int count;
};

constexpr CallRule Any(long number, uint32_t action) {
    return {number, Check::kNothing, action, 0, 0, nullptr, 0};
}
constexpr CallRule WithoutBits(long number, int index, uint32_t mask, uint32_t action) {
    return {number, Check::kWithoutBits, action, index, mask, nullptr, 0};
}
constexpr CallRule WithBits(long number, int index, uint32_t mask, uint32_t action) {
    return {number, Check::kWithBits, action, index, mask, nullptr, 0};
}
constexpr CallRule OneOf(long number, int index, const int* values, int count,
                         uint32_t action) {
    return {number, Check::kOneOf, action, index, 0, values, count};
}

// Far more room than either rule set needs; the builders refuse to go past
// it, and ConfineThisProcess then fails instead of installing a short filter.
constexpr int kMaxRules = 64;
constexpr int kMaxInstructions = 512;

// Appends `item` to the first `*length` of `items`, or notes that it did
// not fit.
template <typename T, int N>
void Append(T (&items)[N], int* length, bool* overflowed, const T& item) {
    if (*length == N) {
        *overflowed = true;
        return;
    }
    items[(*length)++] = item;
}

struct RuleSet {
    CallRule rules[kMaxRules];
    int count;
    uint32_t otherwise;  // what a call that no rule allows gets
    bool overflowed;
};

void Add(RuleSet* set, CallRule rule) {
    Append(set->rules, &set->count, &set->overflowed, rule);
}

struct Program {
    sock_filter code[kMaxInstructions];
    int length;
    bool overflowed;
};

void Emit(Program* program, sock_filter instruction) {
    Append(program->code, &program->length, &program->overflowed, instruction);
}

void Load(Program* program, uint32_t offset) {
    Emit(program, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
}

void Return(Program* program, uint32_t action) {
    Emit(program, BPF_STMT(BPF_RET | BPF_K, action));
}

// A conditional jump: `test` against `value`, then `if_true` or `if_false`
// instructions on (at most 255 each).
void Jump(Program* program, uint16_t test, uint32_t value, int if_true, int if_false) {
    if (if_true > 255 || if_false > 255) {
        program->overflowed = true;
    }
    Emit(program, BPF_JUMP(BPF_JMP | test | BPF_K, value, static_cast<uint8_t>(if_true),
                           static_cast<uint8_t>(if_false)));
}

int BlockLength(const CallRule& rule) {
    switch (rule.check) {
        case Check::kNothing:
            return 1;
        case Check::kWithoutBits:
        case Check::kWithBits:
            return 4;
        case Check::kOneOf:
            return rule.count + 5;
    }
    return 0;
}

// The rule's block, entered with the call's number matched: its checks,
// then a return on every path.
void EmitBlock(Program* program, const CallRule& rule, uint32_t otherwise) {
    switch (rule.check) {
        case Check::kNothing:
            Return(program, rule.action);
            return;
        case Check::kWithoutBits:
        case Check::kWithBits: {
            const bool wanted = rule.check == Check::kWithBits;
            Load(program, ArgumentLow(rule.index));
            Jump(program, BPF_JSET, rule.mask, wanted ? 0 : 1, wanted ? 1 : 0);
            Return(program, rule.action);
            Return(program, otherwise);
            return;
        }
        case Check::kOneOf:
            // The values are descriptors and process numbers, never
            // negative: the high half must be zero, the low half one of them.
            Load(program, ArgumentHigh(rule.index));
            Jump(program, BPF_JEQ, 0, 0, rule.count + 1);
            Load(program, ArgumentLow(rule.index));
            for (int i = 0; i < rule.count; ++i) {
                if (rule.values[i] < 0) {
                    program->overflowed = true;
                }
                Jump(program, BPF_JEQ, static_cast<uint32_t>(rule.values[i]), rule.count - i, 0);
            }
            Return(program, otherwise);
            Return(program, rule.action);
            return;
    }
}

// Short runs of rules are tested one number after another.
constexpr int kRunLength = 6;

// A run: one equality test for each rule, then the default, then the
// rules' blocks; rules that return the same action whatever the arguments
// share one return.
void EmitRun(Program* program, const CallRule* rules, int first, int last, uint32_t otherwise) {
    int block_at[kRunLength];
    int blocks_length = 0;
    for (int i = first; i < last; ++i) {
        block_at[i - first] = -1;
        if (rules[i].check == Check::kNothing) {
            for (int j = first; j < i; ++j) {
                if (rules[j].check == Check::kNothing && rules[j].action == rules[i].action) {
                    block_at[i - first] = block_at[j - first];
                    break;
                }
            }
        }
        if (block_at[i - first] < 0) {
            block_at[i - first] = blocks_length;
            blocks_length += BlockLength(rules[i]);
        }
    }
    for (int i = first; i < last; ++i) {
        // Past the tests still to come and the default, to the block.
        Jump(program, BPF_JEQ, static_cast<uint32_t>(rules[i].number),
             (last - i - 1) + 1 + block_at[i - first], 0);
    }
    Return(program, otherwise);
    int emitted = 0;
    for (int i = first; i < last; ++i) {
        if (block_at[i - first] == emitted) {
            EmitBlock(program, rules[i], otherwise);
            emitted += BlockLength(rules[i]);
        }
    }
}

// The search over rules[first, last), sorted by number, with the call's
// number in the accumulator.
void EmitSearch(Program* program, const CallRule* rules, int first, int last,
                uint32_t otherwise) {
    if (last - first <= kRunLength) {
        EmitRun(program, rules, first, last, otherwise);
        return;
    }
    const int middle = first + (last - first) / 2;
    // Numbers from the middle rule's on are searched in the upper half,
    // reached through an unconditional jump, whose reach is not limited.
    Jump(program, BPF_JGE, static_cast<uint32_t>(rules[middle].number), 0, 1);
    const int over_lower_half = program->length;
    Emit(program, BPF_STMT(BPF_JMP | BPF_JA, 0));
    EmitSearch(program, rules, first, middle, otherwise);
    if (!program->overflowed) {
        program->code[over_lower_half].k =
            static_cast<uint32_t>(program->length - over_lower_half - 1);
    }
    EmitSearch(program, rules, middle, last, otherwise);
}

void BuildProgram(Program* program, RuleSet* set) {
    program->length = 0;
    program->overflowed = set->overflowed;
    // A call made with another architecture's numbers is never allowed.
    Load(program, kArchitectureOffset);
    Jump(program, BPF_JEQ, kArchitecture, 1, 0);
    Return(program, kKill);
    Load(program, kNumberOffset);
#if defined(__x86_64__)
    // Nor one through the x32 interface, which numbers calls differently.
    Jump(program, BPF_JSET, __X32_SYSCALL_BIT, 0, 1);
    Return(program, kKill);
#endif
    CallRule* const rules = set->rules;
    std::sort(rules, rules + set->count, [](const CallRule& a, const CallRule& b) {
        return static_cast<uint32_t>(a.number) < static_cast<uint32_t>(b.number);
    });
    for (int i = 1; i < set->count; ++i) {
        if (rules[i].number == rules[i - 1].number) {
            program->overflowed = true;  // a second rule for a number would never be reached
        }
    }
    EmitSearch(program, rules, 0, set->count, set->otherwise);
}

[[maybe_unused]] void AddRules(RuleSet* set, const int* writable, int count) {
    set->otherwise = kKill;
    // Reading the input (and the output file, which the TIFF encoder reads
    // back), memory, threads, time, and ending.
    for (const long call :
         {SYS_read, SYS_pread64, SYS_readv, SYS_lseek, SYS_fstat, SYS_newfstatat, SYS_close,
          SYS_munmap, SYS_mremap, SYS_brk, SYS_madvise, SYS_futex, SYS_set_robust_list,
          SYS_rseq, SYS_sched_getaffinity, SYS_sched_yield, SYS_sysinfo, SYS_clock_gettime,
          SYS_clock_nanosleep, SYS_nanosleep, SYS_getpid, SYS_gettid, SYS_rt_sigprocmask,
          SYS_rt_sigaction, SYS_rt_sigreturn, SYS_sigaltstack, SYS_exit, SYS_exit_group}) {
        Add(set, Any(call, kAllow));
    }
    // Memory that can be executed would let a corrupted decoder load code.
    Add(set, WithoutBits(SYS_mmap, 2, PROT_EXEC, kAllow));
    Add(set, WithoutBits(SYS_mprotect, 2, PROT_EXEC, kAllow));
    // Threads only, never a new process.
    Add(set, WithBits(SYS_clone, 0, CLONE_THREAD, kAllow));
    Add(set, Any(SYS_clone3, Fail(ENOSYS)));
    // abort() signals its own process, so that it ends by SIGABRT.
    static int self;
    self = getpid();
    Add(set, OneOf(SYS_tgkill, 0, &self, 1, kAllow));
    // Messages on stdout, libtiff's and glibc's on stderr, the result and the
    // supervisor's pipe.
    for (const long call : {SYS_write, SYS_writev, SYS_pwrite64}) {
        Add(set, OneOf(call, 0, writable, count, kAllow));
    }
    // A read-only open is refused without ending the process; one that could
    // write or create ends it (the default action), like every call not
    // listed here.
    const uint32_t kWriting =
        O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
    Add(set, WithoutBits(SYS_openat, 2, kWriting, Fail(EACCES)));
#ifdef SYS_open
    Add(set, WithoutBits(SYS_open, 1, kWriting, Fail(EACCES)));
#endif
}

#ifdef KERNPIX_SANITIZED
// The sanitizers' run time needs far more than the image work (a tracer
// process for the leak check, its own files): in those builds every call is
// allowed except the ones the tests check are stopped.
void AddSanitizedRules(RuleSet* set) {
    set->otherwise = kAllow;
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
        Add(set, Any(call, kKill));
    }
    Add(set, WithBits(SYS_openat, 2, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND, kKill));
}
#endif

}  // namespace

bool ConfineThisProcess(const int* readable, int readable_count, const int* writable,
                        int count) {
    (void)readable;
    (void)readable_count;
    static RuleSet set;
    set.count = 0;
    set.overflowed = false;
#ifdef KERNPIX_SANITIZED
    (void)writable;
    (void)count;
    AddSanitizedRules(&set);
#else
    AddRules(&set, writable, count);
#endif
    static Program program;
    BuildProgram(&program, &set);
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

bool ConfineThisProcess(const int*, int, const int*, int) {
    return false;
}

#endif

bool ConfinementWorksHere() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int writable[] = {STDOUT_FILENO};
        _exit(ConfineThisProcess(nullptr, 0, writable, 1) ? 0 : 1);
    }
    int raw = 0;
    return pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}
