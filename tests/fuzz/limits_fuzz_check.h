#pragma once

#include <cstdio>
#include <cstdlib>

#include "limits_case.h"
#include "protocol/work_records.h"
#include "survey/format_ceiling.h"

// What both limit fuzz targets work out from a case, as the supervisor does.
struct CaseLimits {
    MachineBounds bounds;
    WorkLimits before;
    WorkLimits ceiling;
};

// Ends the run (a finding) when `holds` is false.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "limits fuzz: %s\n", what);
        std::abort();
    }
}

// `limits` within [`least`, `most`], figure by figure.
inline bool Within(const WorkLimits& limits, const WorkLimits& least, const WorkLimits& most) {
    return least.memory_bytes <= limits.memory_bytes && limits.memory_bytes <= most.memory_bytes &&
           least.file_bytes <= limits.file_bytes && limits.file_bytes <= most.file_bytes &&
           least.processor_seconds <= limits.processor_seconds &&
           limits.processor_seconds <= most.processor_seconds;
}

// The limits a case gives, as the supervisor works them out; a finding when
// the ceiling leaves the range from the limits before the header to the
// machine's bounds.
inline CaseLimits LimitsOfCase(const LimitsCase& value) {
    const MachineBounds bounds = BoundsOfThisMachine(value.memory_available, value.caller_memory,
                                                     value.caller_file, value.caller_seconds);
    const auto named = static_cast<FREE_IMAGE_FORMAT>(value.named % (FIF_JXR + 2) - 1);
    const FormatBound bound = BoundForInput(value.first, sizeof value.first, named);
    const CaseLimits limits{bounds, LimitsBeforeHeader(bounds),
                            CeilingForInput(bound, value.file_bytes, bounds)};
    const WorkLimits most{bounds.memory_bytes, bounds.file_bytes, bounds.processor_seconds};
    Require(Within(limits.ceiling, limits.before, most), "the ceiling leaves the machine's bounds");
    return limits;
}
