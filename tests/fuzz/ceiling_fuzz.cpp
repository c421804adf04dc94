// Fuzz target for the ceiling and the limits within it: for any first
// bytes, name, size, machine and caller, the ceiling lies between the limits
// before the header and the machine's bounds and never falls as the file
// grows; any need (the report bytes as its five figures) gives limits
// within the ceiling, and a need of zeros the limits before the header.
#include <cstdint>
#include <cstring>

#include "limits_case.h"
#include "limits_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LimitsCase value = ParseLimitsCase(data, size);
    const CaseLimits limits = LimitsOfCase(value);

    const auto named = static_cast<FREE_IMAGE_FORMAT>(value.named % (FIF_JXR + 2) - 1);
    const FormatBound bound = BoundForInput(value.first, sizeof value.first, named);
    const WorkLimits smaller = CeilingForInput(bound, value.file_bytes / 2, limits.bounds);
    Require(Within(smaller, limits.before, limits.ceiling), "a smaller file has a higher ceiling");

    uint64_t figures[5] = {};
    if (!value.reports.empty()) {
        std::memcpy(figures, value.reports.data(),
                    value.reports.size() < sizeof figures ? value.reports.size() : sizeof figures);
    }
    const PictureNeed need{figures[0], figures[1], figures[2], figures[3],
                           figures[4], nullptr,    false};
    const WorkLimits confined = LimitsForNeed(need, limits.ceiling, true);
    Require(Within(confined, limits.before, limits.ceiling), "a limit outside the ceiling");
    const WorkLimits unconfined = LimitsForNeed(need, limits.ceiling, false);
    Require(unconfined.file_bytes <= limits.ceiling.file_bytes, "output past the ceiling");
    if (need.width == 0 && need.height == 0 && need.memory_bytes == 0 && need.output_bytes == 0 &&
        need.processor_ms == 0) {
        Require(Within(confined, limits.before, limits.before) && unconfined.file_bytes == 0,
                "a need of zeros lifted the limits before the header");
    }
    return 0;
}
