#include "confinement/seccomp_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the system-call filter is written for x86-64 and AArch64 only"
#endif

namespace {

// The program is written here directly rather than by a library: it is
// built in microseconds with no allocation. Building and loading these
// rules took libseccomp 2.5.4 278 us with its optimizer
// (SCMP_FLTATR_CTL_OPTIMIZE 2) and 425 us without, this code 133 us
// (docs/confinement.md has how).
//
// Installing a filter costs the kernel time in proportion to the path it
// walks for each of the ~450 call numbers (it works out in advance which
// calls are always allowed), so the number is looked up in a binary search
// that takes a dozen steps where a plain list took over a hundred.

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

// ---- Emitting with labels ----
//
// Jumps name labels; Resolve turns them into offsets once every label is
// placed, so no block's length is counted by hand.

constexpr int kNext = -1;  // a jump target: the next instruction
constexpr int kMaxLabels = 2 * kMaxInstructions;

struct Emitter {
    FilterProgram* program;
    FilterError error;
    int label_at[kMaxLabels];  // instruction index, -1 until placed
    int label_count;
    // For each instruction that jumps: the label of each way (kNext when it
    // goes on); an unconditional jump's label is in `if_true`.
    int16_t if_true[kMaxInstructions];
    int16_t if_false[kMaxInstructions];
};

void Fail(Emitter* e, FilterError error) {
    if (e->error == FilterError::kNone) {
        e->error = error;
    }
}

int NewLabel(Emitter* e) {
    if (e->label_count == kMaxLabels) {
        Fail(e, FilterError::kTooManyInstructions);
        return kNext;
    }
    e->label_at[e->label_count] = -1;
    return e->label_count++;
}

void Place(Emitter* e, int label) {
    if (label != kNext) {
        e->label_at[label] = e->program->length;
    }
}

void Emit(Emitter* e, sock_filter instruction, int if_true = kNext, int if_false = kNext) {
    FilterProgram* program = e->program;
    if (program->length == kMaxInstructions) {
        Fail(e, FilterError::kTooManyInstructions);
        return;
    }
    e->if_true[program->length] = static_cast<int16_t>(if_true);
    e->if_false[program->length] = static_cast<int16_t>(if_false);
    program->code[program->length++] = instruction;
}

void Load(Emitter* e, uint32_t offset) {
    Emit(e, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
}

void Return(Emitter* e, uint32_t action) {
    Emit(e, BPF_STMT(BPF_RET | BPF_K, action));
}

// `test` (BPF_JEQ, BPF_JGE, BPF_JSET) of the accumulator against `value`.
void JumpIf(Emitter* e, uint16_t test, uint32_t value, int if_true, int if_false) {
    Emit(e, BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), if_true, if_false);
}

void And(Emitter* e, uint32_t mask) {
    Emit(e, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
}

void JumpTo(Emitter* e, int label) {
    Emit(e, BPF_STMT(BPF_JMP | BPF_JA, 0), label);
}

// The offset from instruction `at` to `label`; fails for one that is not
// placed or lies behind (BPF jumps only forwards).
int Distance(Emitter* e, int at, int label) {
    if (label == kNext) {
        return 0;
    }
    const int target = e->label_at[label];
    if (target < at + 1) {
        Fail(e, FilterError::kUnresolvedJump);
        return 0;
    }
    return target - (at + 1);
}

void Resolve(Emitter* e) {
    FilterProgram* program = e->program;
    for (int i = 0; i < program->length; ++i) {
        sock_filter& instruction = program->code[i];
        if (BPF_CLASS(instruction.code) != BPF_JMP) {
            continue;
        }
        if (BPF_OP(instruction.code) == BPF_JA) {
            instruction.k = static_cast<uint32_t>(Distance(e, i, e->if_true[i]));
            continue;
        }
        const int if_true = Distance(e, i, e->if_true[i]);
        const int if_false = Distance(e, i, e->if_false[i]);
        if (if_true > 255 || if_false > 255) {
            Fail(e, FilterError::kJumpTooLong);
        }
        instruction.jt = static_cast<uint8_t>(if_true);
        instruction.jf = static_cast<uint8_t>(if_false);
    }
}

// ---- The program's shape ----

// Rules whose checks are the same share one block.
bool SameChecks(const CallRule& a, const CallRule& b) {
    if (a.action != b.action || a.refused != b.refused || a.test_count != b.test_count) {
        return false;
    }
    for (int t = 0; t < a.test_count; ++t) {
        const ArgumentTest& x = a.tests[t];
        const ArgumentTest& y = b.tests[t];
        if (x.check != y.check || x.index != y.index || x.mask != y.mask || x.count != y.count ||
            !std::equal(x.values, x.values + x.count, y.values)) {
            return false;
        }
    }
    return true;
}

struct Layout {
    Emitter* e;
    const CallRule* rules;
    int count;
    uint32_t otherwise;
    // Whether every conditional jump reaches its target directly (the
    // program is short); else far targets are reached through a jump that
    // is not limited.
    bool near;
    // For each rule with checks: the index of the first rule with the same
    // ones (whose block it uses), and that block's label.
    int block_owner[kMaxRules];
    int block_label[kMaxRules];
};

// One test of a block: falls through when the argument passes, jumps to
// `refused` when it does not.
void EmitTest(Emitter* e, const ArgumentTest& test, int refused) {
    switch (test.check) {
        case ArgumentCheck::kWithoutBits:
            Load(e, ArgumentLow(test.index));
            JumpIf(e, BPF_JSET, test.mask, refused, kNext);
            return;
        case ArgumentCheck::kWithBits:
            Load(e, ArgumentLow(test.index));
            JumpIf(e, BPF_JSET, test.mask, kNext, refused);
            return;
        case ArgumentCheck::kOneOf:
        case ArgumentCheck::kMaskedOneOf: {
            if (test.check == ArgumentCheck::kOneOf) {
                // The values are never negative: the high half must be zero.
                Load(e, ArgumentHigh(test.index));
                JumpIf(e, BPF_JEQ, 0, kNext, refused);
                Load(e, ArgumentLow(test.index));
            } else {
                Load(e, ArgumentLow(test.index));
                And(e, test.mask);
            }
            if (test.count == 0) {
                JumpTo(e, refused);
                return;
            }
            const int passed = NewLabel(e);
            for (int i = 0; i < test.count; ++i) {
                if (test.values[i] < 0) {
                    Fail(e, FilterError::kNegativeValue);
                }
                const bool last = i == test.count - 1;
                JumpIf(e, BPF_JEQ, static_cast<uint32_t>(test.values[i]), last ? kNext : passed,
                       last ? refused : kNext);
            }
            Place(e, passed);
            return;
        }
    }
}

// A rule's block, entered with the call's number matched: its tests, then
// a return on every way out.
void EmitBlock(Emitter* e, const CallRule& rule) {
    const int refused = NewLabel(e);
    for (int t = 0; t < rule.test_count; ++t) {
        EmitTest(e, rule.tests[t], refused);
    }
    Return(e, rule.action);
    Place(e, refused);
    Return(e, rule.refused);
}

// Short runs of rules are tested one number after another.
constexpr int kRunLength = 6;

// A run: one equality test for each rule, then the default; then, for each
// rule, its return (rules that return the same whatever the arguments share
// one) or, when its block after the search is far, a jump to it.
void EmitRun(Layout* layout, int first, int last) {
    Emitter* e = layout->e;
    const CallRule* rules = layout->rules;
    int target[kRunLength];
    for (int i = first; i < last; ++i) {
        target[i - first] = kNext;
        if (layout->near && rules[i].test_count != 0) {
            const int block = layout->block_label[layout->block_owner[i]];
            JumpIf(e, BPF_JEQ, static_cast<uint32_t>(rules[i].number), block, kNext);
            continue;
        }
        for (int j = first; j < i && target[i - first] == kNext; ++j) {
            const bool same_return = rules[i].test_count == 0 && rules[j].test_count == 0 &&
                                     rules[i].action == rules[j].action;
            const bool same_block = rules[i].test_count != 0 && rules[j].test_count != 0 &&
                                    layout->block_owner[i] == layout->block_owner[j];
            if (same_return || same_block) {
                target[i - first] = target[j - first];
            }
        }
        const bool shares = target[i - first] != kNext;
        if (!shares) {
            target[i - first] = NewLabel(e);
        }
        JumpIf(e, BPF_JEQ, static_cast<uint32_t>(rules[i].number), target[i - first], kNext);
    }
    Return(e, layout->otherwise);
    for (int i = first; i < last; ++i) {
        if (layout->near && rules[i].test_count != 0) {
            continue;
        }
        bool first_with_target = true;
        for (int j = first; j < i; ++j) {
            first_with_target = first_with_target && target[j - first] != target[i - first];
        }
        if (!first_with_target) {
            continue;
        }
        Place(e, target[i - first]);
        if (rules[i].test_count == 0) {
            Return(e, rules[i].action);
        } else {
            JumpTo(e, layout->block_label[layout->block_owner[i]]);
        }
    }
}

// The search over rules[first, last), sorted by number, with the call's
// number in the accumulator: the lower half follows, the upper half is
// reached directly, or through an unconditional jump when it is far.
void EmitSearch(Layout* layout, int first, int last) {
    if (last - first <= kRunLength) {
        EmitRun(layout, first, last);
        return;
    }
    Emitter* e = layout->e;
    const int middle = first + (last - first) / 2;
    const int upper = NewLabel(e);
    const auto middle_number = static_cast<uint32_t>(layout->rules[middle].number);
    if (layout->near) {
        JumpIf(e, BPF_JGE, middle_number, upper, kNext);
    } else {
        const int lower = NewLabel(e);
        JumpIf(e, BPF_JGE, middle_number, kNext, lower);
        JumpTo(e, upper);
        Place(e, lower);
    }
    EmitSearch(layout, first, middle);
    Place(e, upper);
    EmitSearch(layout, middle, last);
}

constexpr uint32_t kNativeArchitecture =
#if defined(__x86_64__)
    AUDIT_ARCH_X86_64;
#else
    AUDIT_ARCH_AARCH64;
#endif

// ---- Making the tables ----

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
uint32_t FilterArchitecture() {
    return kNativeArchitecture;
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

namespace {

// The program for `set`'s sorted rules, with every jump direct (`near`) or
// far targets reached through unconditional jumps.
FilterError BuildWithJumps(const RuleSet* set, bool near, FilterProgram* program) {
    const CallRule* const rules = set->rules;
    Emitter emitter;
    Emitter* e = &emitter;
    e->program = program;
    e->error = FilterError::kNone;
    e->label_count = 0;
    program->length = 0;
    Layout layout{e, rules, set->count, set->otherwise, near, {}, {}};
    for (int i = 0; i < set->count; ++i) {
        layout.block_owner[i] = i;
        for (int j = 0; j < i; ++j) {
            if (rules[i].test_count != 0 && rules[j].test_count != 0 &&
                SameChecks(rules[i], rules[j])) {
                layout.block_owner[i] = layout.block_owner[j];
                break;
            }
        }
        layout.block_label[i] = layout.block_owner[i] == i && rules[i].test_count != 0
                                    ? NewLabel(e)
                                    : kNext;
    }

    // A call made with another architecture's numbers is never allowed.
    const int native = NewLabel(e);
    Load(e, kArchitectureOffset);
    JumpIf(e, BPF_JEQ, kNativeArchitecture, native, kNext);
    Return(e, FilterKill());
    Place(e, native);
    Load(e, kNumberOffset);
#if defined(__x86_64__)
    // Nor one through the x32 interface, which numbers calls differently.
    const int not_x32 = NewLabel(e);
    JumpIf(e, BPF_JSET, __X32_SYSCALL_BIT, kNext, not_x32);
    Return(e, FilterKill());
    Place(e, not_x32);
#endif
    EmitSearch(&layout, 0, set->count);
    for (int i = 0; i < set->count; ++i) {
        if (layout.block_label[i] != kNext) {
            Place(e, layout.block_label[i]);
            EmitBlock(e, rules[i]);
        }
    }
    Resolve(e);
    if (e->error != FilterError::kNone) {
        program->length = 0;
    }
    return e->error;
}

}  // namespace

FilterError BuildFilterProgram(RuleSet* set, FilterProgram* program) {
    program->length = 0;
    if (set->count < 0 || set->count > kMaxRules) {
        return FilterError::kTooManyRules;
    }
    CallRule* const rules = set->rules;
    std::sort(rules, rules + set->count, [](const CallRule& a, const CallRule& b) {
        return static_cast<uint32_t>(a.number) < static_cast<uint32_t>(b.number);
    });
    for (int i = 0; i < set->count; ++i) {
        if (i > 0 && rules[i].number == rules[i - 1].number) {
            return FilterError::kDuplicateRule;
        }
        if (rules[i].test_count < 0 || rules[i].test_count > kMaxTestsPerRule) {
            return FilterError::kTooManyTests;
        }
        for (int t = 0; t < rules[i].test_count; ++t) {
            const ArgumentTest& test = rules[i].tests[t];
            if (test.index < 0 || test.index > 5 || test.count < 0) {
                return FilterError::kNoSuchArgument;
            }
        }
    }
    // Direct jumps make the program shorter and each call's path a step a
    // level shorter, which is what installing it costs; a long program
    // needs the far form.
    const FilterError error = BuildWithJumps(set, true, program);
    return error == FilterError::kJumpTooLong ? BuildWithJumps(set, false, program) : error;
}
