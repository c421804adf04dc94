#pragma once

// The image work's system-call rules as data: for each call number allowed
// or refused, the action and the tests of its arguments, in a table that
// confinement/bpf_program.h turns into the program the kernel runs, and that
// the tests read against a plain model of what the work may do. Linux on
// x86-64 and AArch64 only (confinement_linux.cpp installs them).

#include <cstdint>

// What one rule tests in one of the call's arguments.
enum class ArgumentCheck {
    kWithoutBits,  // no bit of `mask` set in the argument's low 32 bits
    kWithBits,     // some bit of `mask` set there
    kOneOf,        // the argument, all 64 bits, is one of `values`
    kMaskedOneOf,  // the argument's low 32 bits, only those of `mask` kept,
                   // is one of `values` (for a call that reads an int)
};

struct ArgumentTest {
    ArgumentCheck check;
    int index;  // 0-5
    uint32_t mask;
    const int* values;  // for kOneOf and kMaskedOneOf: never negative
    int count;
};

constexpr int kMaxTestsPerRule = 2;

// A call numbered `number` whose arguments pass every test gets `action`;
// one that fails any gets `refused`. A number that no rule names gets the
// rule set's `otherwise`.
struct CallRule {
    long number;
    uint32_t action;
    uint32_t refused;
    int test_count;
    ArgumentTest tests[kMaxTestsPerRule];
};

// Room for far more rules than either rule set below has.
constexpr int kMaxRules = 64;

struct RuleSet {
    CallRule rules[kMaxRules];
    int count;
    uint32_t otherwise;
    int self[1];  // this process's number, for the rules that name it
    int own[2];   // 0 (the calling thread) and this process's number
};

// Why a rule set or its program could not be made. Each is a fault of this
// program, never of the input or the system: the work must not go on.
enum class FilterError {
    kNone,
    kTooManyRules,
    kDuplicateRule,     // a second rule for one number would never be reached
    kNegativeValue,     // a descriptor or process number below zero
    kTooManyTests,
    kNoSuchArgument,    // an argument index outside 0-5, or a negative count
    kTooManyInstructions,
    kJumpTooLong,       // a conditional jump past 255 instructions
    kUnresolvedJump,    // a jump to a label never placed, or backwards
};

// A short English name of `error`, for the line that reports it.
const char* FilterErrorName(FilterError error);

// The actions the rules use (SECCOMP_RET_* values).
uint32_t FilterAllow();
uint32_t FilterKill();  // ends every thread of the process with SIGSYS
uint32_t FilterFail(int error);  // the call returns -1 with errno `error`

// ImageWorkRules fills `set` with the image work's rules: `readable` are
// the descriptors it may read, seek and fstat, `writable` those it may
// write, `self` its process number; every call not named ends the process.
// No call it allows reaches another process: the clocks are the system's
// and its own, futexes never take part in priority inheritance (which
// looks a task up by the number in the futex word), signals and processor
// affinity are its own. Pure. kTooManyRules or kNegativeValue when the
// table cannot be made.
FilterError ImageWorkRules(const int* readable, int readable_count, const int* writable,
                           int writable_count, int self, RuleSet* set);

// SanitizerBuildRules fills `set` with the rules of builds with the
// sanitizers, whose run time needs far more than the image work: every call
// is allowed except programs, sockets, removing, renaming or linking names
// and opening for writing, which end the process.
FilterError SanitizerBuildRules(RuleSet* set);
