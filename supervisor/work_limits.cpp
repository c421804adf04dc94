#include "supervisor/work_limits.h"

#include <sys/resource.h>

#include "confinement/limit_figures.h"

namespace {

// Sets `resource` of `pid` to `soft` and `hard`, each no higher than the
// hard limit it has. Returns false when that fails.
bool LowerLimit(pid_t pid, __rlimit_resource resource, uint64_t soft, uint64_t hard) {
    struct rlimit now {};
    if (prlimit(pid, resource, nullptr, &now) != 0) {
        return false;
    }
    struct rlimit limit {
        AsLimit(soft), AsLimit(hard)
    };
    if (now.rlim_max != RLIM_INFINITY &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > now.rlim_max)) {
        limit.rlim_max = now.rlim_max;
    }
    if (limit.rlim_max != RLIM_INFINITY &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)) {
        limit.rlim_cur = limit.rlim_max;
    }
    return prlimit(pid, resource, &limit, nullptr) == 0;
}

}  // namespace

bool ApplyLimits(pid_t pid, const WorkLimits& limits, bool confined) {
    bool applied = LowerLimit(pid, RLIMIT_FSIZE, limits.file_bytes, limits.file_bytes);
    if (confined) {
        const uint64_t seconds = limits.processor_seconds;
#ifndef KERNPIX_SANITIZED
        applied = LowerLimit(pid, RLIMIT_DATA, limits.memory_bytes, limits.memory_bytes) && applied;
#endif
        applied = LowerLimit(pid, RLIMIT_CPU, seconds,
                             seconds == kUnlimited ? kUnlimited : seconds + 1) &&
                  applied;
    }
    return applied;
}
