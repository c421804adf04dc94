// The image work's BPF program, run by a small interpreter written here over
// every call number (and numbers past them, other architectures, the x32
// interface) with many argument values, against a plain model of what the
// work may do; and the builder against a plain reading of any rule table.
#include "confinement/bpf_program.h"
#include "confinement/syscall_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "confinement/confinement.h"

namespace {

// ---- A classic BPF interpreter, as much as seccomp programs use ----

struct Verdict {
    uint32_t action;
    int steps;          // instructions run
    int steps_to_args;  // instructions run before the first argument load, or all
    std::string fault;  // empty when the program ran well
};

Verdict Interpret(const FilterProgram& program, const seccomp_data& data) {
    unsigned char bytes[sizeof data];
    std::memcpy(bytes, &data, sizeof data);
    Verdict verdict{0, 0, -1, ""};
    uint32_t accumulator = 0;
    int pc = 0;
    while (pc >= 0 && pc < program.length) {
        const sock_filter& in = program.code[pc];
        ++verdict.steps;
        if (verdict.steps > program.length) {
            verdict.fault = "ran longer than the program";
            return verdict;
        }
        switch (BPF_CLASS(in.code)) {
            case BPF_LD:
                if (in.code != (BPF_LD | BPF_W | BPF_ABS) || in.k % 4 != 0 ||
                    in.k + 4 > sizeof data) {
                    verdict.fault = "bad load at " + std::to_string(pc);
                    return verdict;
                }
                if (in.k >= offsetof(seccomp_data, args) && verdict.steps_to_args < 0) {
                    verdict.steps_to_args = verdict.steps - 1;
                }
                std::memcpy(&accumulator, bytes + in.k, 4);
                ++pc;
                break;
            case BPF_ALU:
                if (in.code != (BPF_ALU | BPF_AND | BPF_K)) {
                    verdict.fault = "unknown arithmetic at " + std::to_string(pc);
                    return verdict;
                }
                accumulator &= in.k;
                ++pc;
                break;
            case BPF_JMP: {
                if (BPF_SRC(in.code) != BPF_K) {
                    verdict.fault = "jump against X";
                    return verdict;
                }
                bool taken = false;
                switch (BPF_OP(in.code)) {
                    case BPF_JA:
                        pc += 1 + static_cast<int>(in.k);
                        continue;
                    case BPF_JEQ:
                        taken = accumulator == in.k;
                        break;
                    case BPF_JGT:
                        taken = accumulator > in.k;
                        break;
                    case BPF_JGE:
                        taken = accumulator >= in.k;
                        break;
                    case BPF_JSET:
                        taken = (accumulator & in.k) != 0;
                        break;
                    default:
                        verdict.fault = "unknown jump";
                        return verdict;
                }
                pc += 1 + (taken ? in.jt : in.jf);
                break;
            }
            case BPF_RET:
                if (in.code != (BPF_RET | BPF_K)) {
                    verdict.fault = "return of A";
                    return verdict;
                }
                verdict.action = in.k;
                if (verdict.steps_to_args < 0) {
                    verdict.steps_to_args = verdict.steps;
                }
                return verdict;
            default:
                verdict.fault = "unknown instruction at " + std::to_string(pc);
                return verdict;
        }
    }
    verdict.fault = "ran off the program";
    return verdict;
}

seccomp_data Call(uint32_t arch, uint32_t number, const uint64_t (&args)[6]) {
    seccomp_data data{};
    data.arch = arch;
    data.nr = static_cast<int>(number);
    std::copy(args, args + 6, data.args);
    return data;
}

// ---- A plain model of what the image work may do ----

struct Grant {
    std::vector<int> readable;
    std::vector<int> writable;
    int self;
};

bool Holds(const std::vector<int>& descriptors, uint64_t value) {
    return value <= 0x7fffffffu &&
           std::find(descriptors.begin(), descriptors.end(), static_cast<int>(value)) !=
               descriptors.end();
}

constexpr uint32_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                  CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                  CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

uint32_t Expected(const Grant& grant, const seccomp_data& call) {
    const uint32_t allow = SECCOMP_RET_ALLOW;
    const uint32_t kill = SECCOMP_RET_KILL_PROCESS;
    const auto fail = [](int error) { return SECCOMP_RET_ERRNO | static_cast<uint32_t>(error); };
    if (call.arch != FilterArchitecture()) {
        return kill;
    }
    const auto number = static_cast<uint32_t>(call.nr);
#ifdef __x86_64__
    if (number & __X32_SYSCALL_BIT) {
        return kill;
    }
#endif
    const auto* args = call.args;
    const auto low = [&](int i) { return static_cast<uint32_t>(args[i]); };
    const uint32_t writing =
        O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
    const uint32_t plain_futex = low(1) & FUTEX_CMD_MASK;
    const uint32_t memory_kind = low(3) & (MAP_TYPE | MAP_ANONYMOUS | MAP_GROWSDOWN);
    switch (number) {
        case SYS_close: case SYS_munmap: case SYS_mremap: case SYS_brk:
        case SYS_set_robust_list: case SYS_rseq: case SYS_sched_yield: case SYS_sysinfo:
        case SYS_nanosleep: case SYS_getpid: case SYS_gettid:
        case SYS_rt_sigprocmask: case SYS_rt_sigaction: case SYS_rt_sigreturn:
        case SYS_sigaltstack: case SYS_exit: case SYS_exit_group: case SYS_getrandom:
            return allow;
        case SYS_clock_gettime: case SYS_clock_getres: case SYS_clock_nanosleep:
            return args[0] <= CLOCK_BOOTTIME ? allow : fail(EINVAL);
        case SYS_futex:
            return plain_futex == FUTEX_WAIT || plain_futex == FUTEX_WAKE ||
                           plain_futex == FUTEX_REQUEUE || plain_futex == FUTEX_CMP_REQUEUE ||
                           plain_futex == FUTEX_WAKE_OP || plain_futex == FUTEX_WAIT_BITSET ||
                           plain_futex == FUTEX_WAKE_BITSET
                       ? allow
                       : fail(ENOSYS);
        case SYS_sched_getaffinity:
            return args[0] == 0 || args[0] == static_cast<uint64_t>(grant.self) ? allow
                                                                                 : fail(EPERM);
        case SYS_read: case SYS_pread64: case SYS_readv: case SYS_lseek: case SYS_fstat:
            return Holds(grant.readable, args[0]) ? allow : kill;
        case SYS_write: case SYS_writev: case SYS_pwrite64:
            return Holds(grant.writable, args[0]) ? allow : kill;
        case SYS_newfstatat: case SYS_statx:
            return fail(EACCES);
        case SYS_mmap:
            return (low(2) & PROT_EXEC) == 0 && memory_kind == (MAP_PRIVATE | MAP_ANONYMOUS)
                       ? allow
                       : kill;
        case SYS_mprotect:
            return (low(2) & PROT_EXEC) == 0 ? allow : kill;
        case SYS_madvise:
            return args[2] == MADV_DONTNEED || args[2] == MADV_HUGEPAGE ? allow : fail(EINVAL);
        case SYS_clone:
            return (low(0) & CLONE_THREAD) != 0 && (low(0) & ~kThreadFlags) == 0 ? allow : kill;
        case SYS_clone3:
            return fail(ENOSYS);
        case SYS_tgkill:
            return args[0] == static_cast<uint64_t>(grant.self) ? allow : kill;
        case SYS_openat:
            return (low(2) & writing) == 0 ? fail(EACCES) : kill;
#ifdef SYS_open
        case SYS_open:
            return (low(1) & writing) == 0 ? fail(EACCES) : kill;
#endif
        default:
            return kill;
    }
}

// The processor clock of process `pid`, as clock_getcpuclockid makes it.
uint32_t OtherProcessClock(int pid) {
    return ~static_cast<uint32_t>(pid) << 3 | 2;
}

// Argument values that sit on each rule's edges.
std::vector<uint64_t> EdgeValues(const Grant& grant) {
    std::vector<uint64_t> values = {
        0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 15, 20, 25, 100, 1000,
        PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC, PROT_EXEC,
        MAP_PRIVATE | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED, MAP_PRIVATE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, MAP_SHARED_VALIDATE | MAP_ANONYMOUS,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB,
        0x08 | MAP_ANONYMOUS,  // MAP_DROPPABLE
        (1ull << 32) | MAP_PRIVATE | MAP_ANONYMOUS, kThreadFlags, kThreadFlags | CLONE_NEWUSER,
        kThreadFlags | CLONE_NEWNS, kThreadFlags | CLONE_NEWPID, kThreadFlags | CLONE_NEWNET,
        kThreadFlags | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC,
        kThreadFlags | CLONE_UNTRACED, kThreadFlags | SIGCHLD, kThreadFlags & ~CLONE_THREAD,
        CLONE_THREAD, SIGCHLD, O_RDONLY | O_CLOEXEC, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC,
        O_APPEND, O_TMPFILE, O_DIRECTORY, O_PATH, 0x7fffffff, 0x80000000u, 0xffffffffu,
        (1ull << 32) | 1, (1ull << 32) | 4, (1ull << 32) | MADV_DONTNEED, ~0ull,
        static_cast<uint64_t>(grant.self), static_cast<uint64_t>(grant.self) + 1,
        (1ull << 32) | static_cast<uint64_t>(grant.self),
        // Another process's processor clock, as a 32-bit and a 64-bit value.
        OtherProcessClock(grant.self), static_cast<uint64_t>(static_cast<int64_t>(
                                           static_cast<int32_t>(OtherProcessClock(grant.self)))),
        (1ull << 32) | 1};
    for (int command = 0; command <= 14; ++command) {
        for (const int flags : {0, FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME,
                                FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, 1 << 9}) {
            values.push_back(static_cast<uint64_t>(command | flags));
        }
    }
    for (const int d : grant.readable) {
        values.push_back(static_cast<uint64_t>(d));
        values.push_back((1ull << 32) | static_cast<uint64_t>(d));
    }
    for (const int d : grant.writable) {
        values.push_back(static_cast<uint64_t>(d));
        values.push_back(static_cast<uint64_t>(d) + 1);
    }
    return values;
}

// A small deterministic generator, so that a failure repeats.
uint64_t Next(uint64_t* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return *state >> 11 ^ *state << 29;
}

std::vector<uint32_t> CallNumbers() {
    std::vector<uint32_t> numbers;
    for (uint32_t number = 0; number <= 1100; ++number) {
        numbers.push_back(number);
    }
    for (const uint32_t number : {4000u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
        numbers.push_back(number);
    }
#ifdef __x86_64__
    for (const uint32_t number : {0u, 1u, 60u, 231u, 512u, 547u}) {
        numbers.push_back(__X32_SYSCALL_BIT | number);
    }
#endif
    return numbers;
}

TEST(ImageWorkFilter, ProgramGivesWhatThePlainRulesSayForEveryCall) {
    const Grant grants[] = {
        {{3, 4, 5}, {1, 2, 6, 4}, 4242},  // as the supervisor gives them
        {{}, {1}, 1},
        {{0}, {0}, 77},
        {{9}, {1, 2, 9}, 123456},
        {{1000, 7}, {2}, 0x7ffffff0},
    };
    const uint32_t other_architectures[] = {
        AUDIT_ARCH_I386, AUDIT_ARCH_ARM,
        FilterArchitecture() == AUDIT_ARCH_X86_64 ? AUDIT_ARCH_AARCH64 : AUDIT_ARCH_X86_64, 0};
    for (const Grant& grant : grants) {
        SCOPED_TRACE("grant of " + std::to_string(grant.readable.size()) + " readable, pid " +
                     std::to_string(grant.self));
        static RuleSet set;
        static FilterProgram program;
        ASSERT_EQ(ImageWorkRules(grant.readable.data(), static_cast<int>(grant.readable.size()),
                                 grant.writable.data(), static_cast<int>(grant.writable.size()),
                                 grant.self, &set),
                  FilterError::kNone);
        ASSERT_EQ(BuildFilterProgram(&set, &program), FilterError::kNone);
        const std::vector<uint64_t> values = EdgeValues(grant);
        uint64_t state = 19;
        int mismatches = 0;
        int longest_search = 0;
        const auto check = [&](const seccomp_data& data) {
            const Verdict verdict = Interpret(program, data);
            ASSERT_EQ(verdict.fault, "");
            longest_search = std::max(longest_search, verdict.steps_to_args);
            const uint32_t expected = Expected(grant, data);
            if (verdict.action != expected && ++mismatches <= 10) {
                ADD_FAILURE() << "call " << data.nr << " arch " << std::hex << data.arch
                              << " args " << data.args[0] << " " << data.args[1] << " "
                              << data.args[2] << " " << data.args[3] << ": got "
                              << verdict.action << ", the rules say " << expected;
            }
        };
        for (const uint32_t number : CallNumbers()) {
            uint64_t args[6] = {};
            check(Call(FilterArchitecture(), number, args));
            for (int index = 0; index < 4; ++index) {
                for (const uint64_t value : values) {
                    uint64_t one[6] = {};
                    one[index] = value;
                    check(Call(FilterArchitecture(), number, one));
                }
            }
            for (int round = 0; round < 40; ++round) {
                uint64_t mixed[6];
                for (uint64_t& arg : mixed) {
                    const uint64_t pick = Next(&state);
                    arg = pick % 3 == 0 ? Next(&state) : values[pick % values.size()];
                }
                check(Call(FilterArchitecture(), number, mixed));
            }
            for (const uint32_t arch : other_architectures) {
                check(Call(arch, number, args));
            }
        }
        EXPECT_EQ(mismatches, 0);
        // The binary search is what makes installing the filter cheap: the
        // kernel walks it once for each call number before it takes it.
        EXPECT_LE(longest_search, 20);
    }
}

// ---- The builder against a plain reading of any rule table ----

uint32_t ByTheTable(const RuleSet& set, const seccomp_data& call) {
    if (call.arch != FilterArchitecture()) {
        return SECCOMP_RET_KILL_PROCESS;
    }
#ifdef __x86_64__
    if (static_cast<uint32_t>(call.nr) & __X32_SYSCALL_BIT) {
        return SECCOMP_RET_KILL_PROCESS;
    }
#endif
    for (int r = 0; r < set.count; ++r) {
        const CallRule& rule = set.rules[r];
        if (static_cast<uint32_t>(rule.number) != static_cast<uint32_t>(call.nr)) {
            continue;
        }
        bool passes = true;
        for (int t = 0; t < rule.test_count; ++t) {
            const ArgumentTest& test = rule.tests[t];
            const uint64_t arg = call.args[test.index];
            switch (test.check) {
                case ArgumentCheck::kWithoutBits:
                    passes = passes && (static_cast<uint32_t>(arg) & test.mask) == 0;
                    break;
                case ArgumentCheck::kWithBits:
                    passes = passes && (static_cast<uint32_t>(arg) & test.mask) != 0;
                    break;
                case ArgumentCheck::kOneOf:
                    passes = passes && std::any_of(test.values, test.values + test.count,
                                                   [&](int v) { return arg == uint64_t(v); });
                    break;
                case ArgumentCheck::kMaskedOneOf:
                    passes = passes && std::any_of(test.values, test.values + test.count,
                                                   [&](int v) {
                                                       return (static_cast<uint32_t>(arg) &
                                                               test.mask) == uint32_t(v);
                                                   });
                    break;
            }
        }
        return passes ? rule.action : rule.refused;
    }
    return set.otherwise;
}

// Random tables of every size up to the limit, with shared and distinct
// checks, runs of every length and sparse and dense numbers.
TEST(FilterBuilder, ProgramMatchesAnyTableReadPlainly) {
    static const int kDescriptors[] = {0, 1, 2, 5, 9, 300, 70000};
    const uint32_t actions[] = {SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS,
                                SECCOMP_RET_ERRNO | EACCES, SECCOMP_RET_ERRNO | EINVAL};
    uint64_t state = 7;
    int built = 0;
    int far = 0;
    for (int table = 0; table < 300; ++table) {
        SCOPED_TRACE("table " + std::to_string(table));
        static RuleSet set;
        set.count = static_cast<int>(Next(&state) % (kMaxRules + 1));
        set.otherwise = actions[Next(&state) % 4];
        std::set<long> used;
        const uint64_t spread = kMaxRules + Next(&state) % 600;
        for (int r = 0; r < set.count; ++r) {
            long number = 0;
            do {
                number = static_cast<long>(Next(&state) % spread + (Next(&state) % 2) * 400);
            } while (!used.insert(number).second);
            CallRule& rule = set.rules[r];
            rule = CallRule{number, actions[Next(&state) % 4], actions[Next(&state) % 4], 0, {}};
            rule.test_count = static_cast<int>(Next(&state) % (kMaxTestsPerRule + 1));
            for (int t = 0; t < rule.test_count; ++t) {
                // Few distinct tests, so that many rules share a block.
                const uint64_t kind = Next(&state) % 4;
                const int index = static_cast<int>(Next(&state) % 3);
                if (kind >= 2) {
                    const int first = static_cast<int>(Next(&state) % 4);
                    rule.tests[t] = {kind == 2 ? ArgumentCheck::kOneOf : ArgumentCheck::kMaskedOneOf,
                                     index, 0xffu >> (Next(&state) % 5), kDescriptors + first,
                                     static_cast<int>(Next(&state) % (7 - first + 1))};
                } else {
                    rule.tests[t] = {kind == 0 ? ArgumentCheck::kWithoutBits
                                               : ArgumentCheck::kWithBits,
                                     index, 1u << (Next(&state) % 3), nullptr, 0};
                }
            }
        }
        static FilterProgram program;
        const FilterError error = BuildFilterProgram(&set, &program);
        if (error == FilterError::kTooManyInstructions) {
            continue;  // many distinct checks: refused, as the next test shows
        }
        ASSERT_EQ(error, FilterError::kNone);
        ++built;
        // Long programs reach far targets through unconditional jumps.
        far += std::any_of(program.code, program.code + program.length, [](sock_filter in) {
            return in.code == (BPF_JMP | BPF_JA);
        });
        for (uint32_t number = 0; number <= 1010; ++number) {
            for (int round = 0; round < 12; ++round) {
                uint64_t args[6];
                for (uint64_t& arg : args) {
                    const uint64_t pick = Next(&state);
                    arg = pick % 2 ? static_cast<uint64_t>(kDescriptors[pick % 7]) : pick % 8;
                }
                if (round == 11) {
                    args[0] |= 1ull << 32;
                }
                const seccomp_data data = Call(FilterArchitecture(), number, args);
                const Verdict verdict = Interpret(program, data);
                ASSERT_EQ(verdict.fault, "");
                ASSERT_EQ(verdict.action, ByTheTable(set, data))
                    << "call " << number << " with args " << args[0] << " " << args[1] << " "
                    << args[2];
            }
        }
    }
    EXPECT_GE(built, 200);
    EXPECT_GE(far, 20);
    EXPECT_GE(built - far, 20);
}

// A table the builder cannot turn into a correct program is refused, never
// built short or wrong.
TEST(FilterBuilder, RefusesWhatItCannotBuild) {
    static RuleSet set;
    static FilterProgram program;
    static int many[600];
    for (int i = 0; i < 600; ++i) {
        many[i] = i;
    }
    const int negative[] = {1, -1};
    const struct {
        const char* what;
        std::vector<CallRule> rules;
        FilterError error;
    } cases[] = {
        {"two rules for one call",
         {{1, SECCOMP_RET_ALLOW, SECCOMP_RET_ALLOW, 0, {}},
          {1, SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_PROCESS, 0, {}}},
         FilterError::kDuplicateRule},
        {"a negative value",
         {{0, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kOneOf, 0, 0, negative, 2}}}},
         FilterError::kNegativeValue},
        {"an argument no call has",
         {{0, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kWithBits, 6, 1, nullptr, 0}}}},
         FilterError::kNoSuchArgument},
        {"a block past a conditional jump's reach",
         {{0, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kOneOf, 0, 0, many, 300}}}},
         FilterError::kJumpTooLong},
        {"more instructions than the program holds",
         {{0, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kOneOf, 0, 0, many, 200}}},
          {1, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kOneOf, 0, 0, many + 1, 200}}},
          {2, SECCOMP_RET_ALLOW, SECCOMP_RET_KILL_PROCESS, 1,
           {{ArgumentCheck::kOneOf, 0, 0, many + 2, 200}}}},
         FilterError::kTooManyInstructions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set.count = static_cast<int>(c.rules.size());
        set.otherwise = SECCOMP_RET_KILL_PROCESS;
        std::copy(c.rules.begin(), c.rules.end(), set.rules);
        EXPECT_EQ(BuildFilterProgram(&set, &program), c.error);
        EXPECT_EQ(program.length, 0);
    }
    set.count = kMaxRules + 1;
    EXPECT_EQ(BuildFilterProgram(&set, &program), FilterError::kTooManyRules);

    const int readable[] = {3, -1};
    const int writable[] = {1, 2};
    EXPECT_EQ(ImageWorkRules(readable, 2, writable, 2, 100, &set), FilterError::kNegativeValue);
    EXPECT_EQ(ImageWorkRules(writable, 2, readable, 2, 100, &set), FilterError::kNegativeValue);
}

#ifndef KERNPIX_SANITIZED  // the sanitizer builds' rules take no descriptors
// Where the system takes a filter, a rule set that cannot be built stops the
// process instead of letting it go on unconfined.
TEST(Confinement, NegativeDescriptorAbortsInsteadOfRunningUnconfined) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "this system does not let a process install a system-call filter";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int readable[] = {-1};
        const int writable[] = {STDOUT_FILENO};
        // Say nothing on the test's standard error.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        ConfineThisProcess(readable, 1, writable, 1);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGABRT) << "status " << raw;
}
#endif

}  // namespace
