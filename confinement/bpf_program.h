#pragma once

// The classic BPF program the kernel runs for a rule table
// (confinement/syscall_rules.h), built by a pure function (no system call,
// no allocation): instructions emitted with labels, jumps resolved once
// every label is placed, and the call's number found by a binary search.
// Linux on x86-64 and AArch64 only.

#include <linux/filter.h>

#include <cstdint>

#include "confinement/syscall_rules.h"

constexpr int kMaxInstructions = 512;

struct FilterProgram {
    sock_filter code[kMaxInstructions];
    int length;
};

// The architecture a call must be made with (AUDIT_ARCH_*).
uint32_t FilterArchitecture();

// BuildFilterProgram writes the program for `set` into `program`: it kills a
// call made with another architecture's numbers (and, on x86-64, through
// the x32 interface), then finds the call's number in a binary search over
// the rules sorted by number (runs of at most six equality tests), whose
// argument checks sit in blocks after the search, one for each distinct
// check, shared by the rules that make it; jumps go straight to their
// targets, or through unconditional jumps where a program is too long for
// that. Sorts `set`'s rules. Pure.
FilterError BuildFilterProgram(RuleSet* set, FilterProgram* program);
