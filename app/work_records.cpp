/*
 * Turns the records that the image work reports into resource limits, using saturating arithmetic
 * in which kUnlimited stands for both overflow and no limit. BoundsOfThisMachine sets the
 * ceilings, and NothingSeen starts the state with the limits before the header. TakeRecord then
 * consumes records in arrival order: the first settles confinement, and the first need record
 * after it goes through LimitsForNeed. All progress lives in the caller's RecordsSeen.
 */
#include "work_records.h"

#include <cstring>

namespace {

uint64_t Least(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

uint64_t Most(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

// a * b, or kUnlimited where that does not fit.
uint64_t Times(uint64_t a, uint64_t b) {
    // Dividing first detects the overflow without causing it; the zero test keeps the division
    // defined.
    return a != 0 && b > kUnlimited / a ? kUnlimited : a * b;
}

uint64_t Plus(uint64_t a, uint64_t b) {
    return b > kUnlimited - a ? kUnlimited : a + b;
}

// The largest TIFF the library's encoder writes for a picture of `pixels`
// when the header survey gives no figure: three bytes a pixel, LZW's worst
// case of 12 bits a byte, and a megabyte of tags and strip tables.
uint64_t TiffBytesForPixels(uint64_t pixels) {
    // Three bytes at 1.5 each make 9/2 a pixel: 1,000,000 pixels give 4,500,000 + 1,048,576 =
    // 5,548,576 bytes.
    return Plus(Times(pixels, 9) / 2, uint64_t{1} << 20);
}

}  // namespace

uint64_t ProcessorSecondsFor(uint64_t pixels) {
    // The remainder test rounds up without an addition that could wrap: 2,500,000 pixels give 5 +
    // 2 + 1 = 8 seconds.
    return Plus(kProcessorSecondsBeforeHeader, pixels / 1000000 + (pixels % 1000000 != 0));
}

void EncodeRecord(const WorkRecord& record, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(record.kind);
    // The figures start at offset 1, unaligned, so they are copied bytewise, in the host's byte
    // order; `bytes` must have room for kRecordSize.
    std::memcpy(bytes + 1, record.figures, sizeof record.figures);
}

WorkRecord DecodeRecord(const unsigned char* bytes) {
    WorkRecord record{static_cast<char>(bytes[0]), {}};
    std::memcpy(record.figures, bytes + 1, sizeof record.figures);
    return record;
}

WorkRecord NeedRecord(const PictureNeed& need) {
    return WorkRecord{
        kRecordNeed,
        {need.width, need.height, need.memory_bytes, need.output_bytes, need.processor_ms}};
}

MachineBounds BoundsOfThisMachine(uint64_t memory_available, uint64_t caller_memory,
                                  uint64_t caller_file, uint64_t caller_seconds) {
    MachineBounds bounds{};
    // Zero means unknown, so it becomes kUnlimited first; otherwise Least would pick 0 and allow
    // no memory.
    bounds.memory_bytes =
        Least(memory_available != 0 ? memory_available : kUnlimited, caller_memory);
    bounds.file_bytes = caller_file;
    bounds.processor_seconds = Least(
        memory_available != 0 ? ProcessorSecondsFor(memory_available) : kUnlimited, caller_seconds);
    return bounds;
}

WorkLimits LimitsBeforeHeader(const MachineBounds& bounds) {
    return WorkLimits{Least(kMemoryBytesBeforeHeader, bounds.memory_bytes),
                      Least(kFileBytesBeforeHeader, bounds.file_bytes),
                      Least(kProcessorSecondsBeforeHeader, bounds.processor_seconds)};
}

WorkLimits LimitsForNeed(const PictureNeed& need, const MachineBounds& bounds, bool confined) {
    const WorkLimits before = LimitsBeforeHeader(bounds);
    const uint64_t pixels = Times(need.width, need.height);
    const uint64_t output = need.output_bytes != 0 ? need.output_bytes
                            : pixels != 0          ? TiffBytesForPixels(pixels)
                                                   : kUnlimited;
    WorkLimits limits{kUnlimited, Least(output, bounds.file_bytes), kUnlimited};
    if (!confined) {
        return limits;
    }
    const uint64_t memory = need.memory_bytes != 0 ? need.memory_bytes : kUnlimited;
    // Raised to the early figure first and capped last, so the machine's bound wins where the two
    // conflict.
    limits.memory_bytes = Least(Most(memory, before.memory_bytes), bounds.memory_bytes);
    // Milliseconds round up to whole seconds: 12,001 becomes 13, while 2,000 becomes 2 and is then
    // lifted to 5 if the bounds allow.
    const uint64_t seconds = need.processor_ms != 0
                                 ? need.processor_ms / 1000 + (need.processor_ms % 1000 != 0)
                             : pixels != 0 ? ProcessorSecondsFor(pixels)
                                           : before.processor_seconds;
    limits.processor_seconds =
        Least(Most(seconds, before.processor_seconds), bounds.processor_seconds);
    return limits;
}

RecordsSeen NothingSeen(const MachineBounds& bounds) {
    return RecordsSeen{false, false, false, 0, LimitsBeforeHeader(bounds)};
}

bool TakeRecord(const WorkRecord& record, const MachineBounds& bounds, RecordsSeen* seen) {
    if (!seen->told_confined) {
        // The child's set-up sends this one before it reads the input; the
        // first record is never anything else.
        seen->told_confined = true;
        // Any other first record counts as unconfined, and with told_confined already set, a later
        // confinement record cannot change this.
        seen->confined = record.kind == kRecordConfined && record.figures[0] == 1;
        if (!seen->confined) {
            seen->limits.memory_bytes = kUnlimited;
            seen->limits.processor_seconds = kUnlimited;
        }
        return false;
    }
    if (record.kind == kRecordStage) {
        seen->stage = static_cast<char>(record.figures[0]);
        return false;
    }
    if (record.kind != kRecordNeed || seen->told_need) {
        return false;
    }
    seen->told_need = true;
    PictureNeed need{record.figures[0], record.figures[1], record.figures[2],
                     record.figures[3], record.figures[4], nullptr, false};
    seen->limits = LimitsForNeed(need, bounds, seen->confined);
    return true;
}
