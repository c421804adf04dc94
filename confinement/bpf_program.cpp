#include "confinement/bpf_program.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstddef>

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

}  // namespace

uint32_t FilterArchitecture() {
    return kNativeArchitecture;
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
