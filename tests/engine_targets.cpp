#include "engine_targets.h"

// The same set of targets as the engine: this header comes before Highway's.
// clang-format off
#include "vector_targets.h"
#include <hwy/targets.h>
// clang-format on

std::vector<int64_t> EngineTargets() {
    return hwy::SupportedAndGeneratedTargets();
}

const char* EngineTargetName(int64_t target) {
    return hwy::TargetName(target);
}

void ForceEngineTarget(int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
}
