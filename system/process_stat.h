#pragma once

// Figures the kernel gives about a process in /proc/PID/stat.

#include <sys/types.h>

// StatFields reads `count` numeric fields of /proc/PID/stat into `values`,
// from field `first` on, numbered as proc(5) numbers them (the process
// number is 1, the state 3); `pid` 0 is this process. Returns false when
// they cannot be read.
bool StatFields(pid_t pid, int first, int count, unsigned long long* values);

// ProcessState is the state letter of process `pid` (field 3: 'R', 'S',
// 'Z' for a zombie...; `pid` 0 is this process), or '\0' when it cannot be
// read.
char ProcessState(pid_t pid);
