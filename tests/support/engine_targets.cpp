#include "engine_targets.h"

#include "filter/convolve_vector.h"
// The same set of targets as the engine: this header comes before Highway's.
// clang-format off
#include "filter/vector_targets.h"
#include <hwy/targets.h>
// clang-format on

std::vector<int64_t> EngineTargets() {
    std::vector<int64_t> targets;
    // Highway's lower bits are the better targets.
    for (int64_t left = RunnableVectorTargets(); left != 0; left &= left - 1) {
        targets.push_back(left & -left);
    }
    return targets;
}

const char* EngineTargetName(int64_t target) {
    return hwy::TargetName(target);
}

const char* FallbackTargetName() {
    return hwy::TargetName(HWY_STATIC_TARGET);
}

void ForceEngineTarget(int64_t target) {
    ForceVectorTarget(target);
}
