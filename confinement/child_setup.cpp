#include "confinement/child_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "confinement/child_bounds.h"
#include "confinement/confinement.h"
#include "confinement/limit_figures.h"
#include "messages/messages.h"
#include "system/checked_math.h"
#include "system/process_stat.h"

extern char** environ;

namespace {

// What the line says of a limit that could not be set, by resource.
const struct {
    int resource;
    const char* why;
} kUnsetLimits[] = {
    {RLIMIT_DATA, "its memory limit could not be set"},
    {RLIMIT_CPU, "its processor-time limit could not be set"},
    {RLIMIT_FSIZE, "its file-size limit could not be set"},
};

// A limit the work was meant to have could not be set: the work must not
// go on without it. Says which on standard error, then aborts.
[[noreturn]] void AbortUnlimited(__rlimit_resource resource) {
    const char* why = "a limit could not be set";
    for (const auto& limit : kUnsetLimits) {
        if (limit.resource == resource) {
            why = limit.why;
        }
    }
    ReportUnconfinable(why);
    std::abort();
}

void SetLimit(__rlimit_resource resource, uint64_t soft, uint64_t hard) {
    struct rlimit limit {
        AsLimit(soft), AsLimit(hard)
    };
    if (setrlimit(resource, &limit) != 0) {
        AbortUnlimited(resource);
    }
}

}  // namespace

bool HoldOnly(const int (&wanted)[kChildDescriptors]) {
    int moved[kChildDescriptors];
    for (int i = 0; i < kChildDescriptors; ++i) {
        // Out of the way first, so that no dup2 below closes one still wanted.
        moved[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD, kChildDescriptors);
        if (wanted[i] >= 0 && moved[i] < 0) {
            return false;
        }
    }
    for (int i = 0; i < kChildDescriptors; ++i) {
        if (moved[i] >= 0 ? dup2(moved[i], i) != i : close(i) != 0 && errno != EBADF) {
            return false;
        }
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, kChildDescriptors, ~0u, 0) == 0) {
        return true;
    }
#endif
    struct rlimit open_files {};
    getrlimit(RLIMIT_NOFILE, &open_files);
    const rlim_t last = open_files.rlim_cur == RLIM_INFINITY || open_files.rlim_cur > 1 << 20
                            ? 1 << 20
                            : open_files.rlim_cur;
    for (rlim_t descriptor = kChildDescriptors; descriptor < last; ++descriptor) {
        close(static_cast<int>(descriptor));
    }
    return true;
}

void ForgetEnvironment() {
    // Where the first variable's text lies: the area is cleared only when it
    // holds it (under valgrind the program's environment is a copy elsewhere,
    // and the area the kernel names is valgrind's own).
    const auto first = reinterpret_cast<uintptr_t>(
        environ != nullptr && environ[0] != nullptr ? environ[0] : nullptr);
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        std::memset(*variable, 0, std::strlen(*variable));
    }
    clearenv();
    unsigned long long area[2];  // env_start, env_end
    if (StatFields(0, 50, 2, area) && area[0] != 0 && area[0] <= first && first < area[1]) {
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(area[0])), 0,
                    static_cast<size_t>(area[1] - area[0]));
    }
}

void SetFixedBounds() {
    CapStack();
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_IGN);
}

bool BoundTasksUnderParent(pid_t parent) {
    BoundTasks(MostTasks());
    return DieWithParent(parent);
}

bool ConfineWithLimits(const MachineBounds& bounds, const int* readable, int readable_count,
                       const int* writable, int writable_count) {
    const WorkLimits before = LimitsBeforeHeader(bounds);
    const uint64_t cpu_hard = CallerHardLimit(RLIMIT_CPU);
    const uint64_t processor_hard =
        Least(bounds.processor_seconds == kUnlimited ? kUnlimited : bounds.processor_seconds + 1,
              cpu_hard);
#ifndef KERNPIX_SANITIZED  // the sanitizers' shadow memory counts as data
    SetLimit(RLIMIT_DATA, before.memory_bytes, bounds.memory_bytes);
#endif
    SetLimit(RLIMIT_CPU, before.processor_seconds, processor_hard);
    const uint64_t file_hard = CallerHardLimit(RLIMIT_FSIZE);
    SetLimit(RLIMIT_FSIZE, before.file_bytes, file_hard);
    if (ConfineThisProcess(readable, readable_count, writable, writable_count)) {
        return true;
    }
    // Unconfined means as before: under an emulator or valgrind the work is
    // many times slower and takes memory of its own. The hard limits stay
    // at the machine's bounds (they cannot be raised again).
#ifndef KERNPIX_SANITIZED
    SetLimit(RLIMIT_DATA, bounds.memory_bytes, bounds.memory_bytes);
#endif
    SetLimit(RLIMIT_CPU, processor_hard, processor_hard);
    SetLimit(RLIMIT_FSIZE, bounds.file_bytes, file_hard);
    return false;
}
