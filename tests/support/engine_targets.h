#pragma once

#include <cstdint>
#include <vector>

// The instruction sets (Highway targets) that the engine is built for and
// that this processor runs, best first; the last is the fallback, on which the
// engine takes its scalar loop.
std::vector<int64_t> EngineTargets();

// Highway's name for a target: "AVX2", "SSE4", "SSSE3", "SCALAR", ...
const char* EngineTargetName(int64_t target);

// Highway's name for the fallback, the target on which the engine takes its
// scalar loop (the compiler's baseline target).
const char* FallbackTargetName();

// Makes the engine dispatch to `target` (one of EngineTargets()) from now on;
// 0 gives it back its own choice.
void ForceEngineTarget(int64_t target);
