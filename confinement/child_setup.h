#pragma once

// The steps that prepare the image work's child process, in the order it
// takes them, before the work reads a byte of its input: the descriptors
// it holds, its environment, the bounds that hold whatever the picture
// (stack, core files, tasks), and the limits before the header with the
// filter (confinement.h). Each is run in the forked child, single-threaded.

#include <sys/types.h>

#include "protocol/work_records.h"

// The child's descriptors, whatever numbers they had in the supervisor.
constexpr int kChildInput = 3;
constexpr int kChildOutput = 4;
constexpr int kChildReports = 5;
constexpr int kChildAnswers = 6;
constexpr int kChildDescriptors = 7;

// HoldOnly makes `wanted[i]` descriptor i (none where -1) and closes every
// other descriptor of this process. Returns false when one of them could
// not be moved or closed.
bool HoldOnly(const int (&wanted)[kChildDescriptors]);

// ForgetEnvironment clears the environment and overwrites its strings, so
// that the work can find no variable of the caller's, neither by name nor
// in memory: those environ lists, and all the process started with, where
// the kernel says they lie, those no longer listed among them (the loader
// lists its own copy of GLIBC_TUNABLES in place of the original; unsetenv
// leaves a string where it was).
void ForgetEnvironment();

// SetFixedBounds puts in force the bounds that do not depend on the
// picture: the stack cap (CapStack), no core file, and SIGXFSZ ignored, so
// that a file-size limit makes the write fail (EFBIG) instead of ending the
// work, which then says why.
void SetFixedBounds();

// BoundTasksUnderParent bounds the tasks this process may hold
// (BoundTasks(MostTasks())), then sets the death signal again, which a
// change of credentials clears. Returns whether `parent` is still this
// process's parent (DieWithParent).
bool BoundTasksUnderParent(pid_t parent);

// ConfineWithLimits puts the limits before the header in force for this
// process, where only the supervisor can change them afterwards: the soft
// limits low, the hard ones at `bounds` (the machine's, within the
// caller's hard limits), so that the supervisor can raise the soft ones as
// far as the picture's need and no further; then it confines the process
// (ConfineThisProcess, with the descriptors it may read and write).
// Returns false where the system offers no filter: the soft limits are
// then raised to the hard ones again, as the work ran before. A limit that
// cannot be set stops the process: it says which on standard error
// (ReportUnconfinable) and aborts, so the work never runs past a bound it
// was meant to have; so does a filter that cannot be made.
bool ConfineWithLimits(const MachineBounds& bounds, const int* readable, int readable_count,
                       const int* writable, int writable_count);
