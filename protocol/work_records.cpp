#include "protocol/work_records.h"

#include <cstring>

#include "system/checked_math.h"

namespace {

// The largest TIFF the library's encoder writes for a picture of `pixels`
// when the header survey gives no figure: three bytes a pixel, LZW's worst
// case of 12 bits a byte, and a megabyte of tags and strip tables.
uint64_t TiffBytesForPixels(uint64_t pixels) {
    return SaturatingAdd(SaturatingMultiply(pixels, 9) / 2, uint64_t{1} << 20);
}

}  // namespace

uint64_t ProcessorSecondsFor(uint64_t pixels) {
    return SaturatingAdd(kProcessorSecondsBeforeHeader,
                         pixels / 1000000 + (pixels % 1000000 != 0));
}

void EncodeRecord(const WorkRecord& record, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(record.kind);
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

namespace {

// The limits before the header within `ceiling` (which is never below them
// where the machine's bounds allow them).
WorkLimits BeforeHeaderWithin(const WorkLimits& ceiling) {
    return WorkLimits{Least(kMemoryBytesBeforeHeader, ceiling.memory_bytes),
                      Least(kFileBytesBeforeHeader, ceiling.file_bytes),
                      Least(kProcessorSecondsBeforeHeader, ceiling.processor_seconds)};
}

}  // namespace

WorkLimits LimitsForNeed(const PictureNeed& need, const WorkLimits& ceiling, bool confined) {
    const WorkLimits before = BeforeHeaderWithin(ceiling);
    const bool nothing_known = need.width == 0 && need.height == 0 && need.memory_bytes == 0 &&
                               need.output_bytes == 0 && need.processor_ms == 0;
    if (nothing_known) {
        return confined ? before
                        : WorkLimits{kUnlimited, before.file_bytes, kUnlimited};
    }
    const uint64_t pixels = SaturatingMultiply(need.width, need.height);
    const uint64_t output = need.output_bytes != 0 ? need.output_bytes
                            : pixels != 0          ? TiffBytesForPixels(pixels)
                                                   : kUnlimited;
    WorkLimits limits{kUnlimited, Least(output, ceiling.file_bytes), kUnlimited};
    if (!confined) {
        return limits;
    }
    const uint64_t memory = need.memory_bytes != 0 ? need.memory_bytes : kUnlimited;
    limits.memory_bytes = Least(Most(memory, before.memory_bytes), ceiling.memory_bytes);
    const uint64_t seconds = need.processor_ms != 0
                                 ? need.processor_ms / 1000 + (need.processor_ms % 1000 != 0)
                             : pixels != 0 ? ProcessorSecondsFor(pixels)
                                           : before.processor_seconds;
    limits.processor_seconds =
        Least(Most(seconds, before.processor_seconds), ceiling.processor_seconds);
    return limits;
}

RecordsSeen NothingSeen(const WorkLimits& ceiling) {
    return RecordsSeen{false, false, false, 0, 0, BeforeHeaderWithin(ceiling)};
}

RecordAction TakeRecord(const WorkRecord& record, const WorkLimits& ceiling, RecordsSeen* seen) {
    if (seen->records >= kMostRecords) {
        return RecordAction::kTooMany;
    }
    ++seen->records;
    if (!seen->told_confined) {
        // The child's set-up sends this one before it reads the input; the
        // first record is never anything else.
        seen->told_confined = true;
        seen->confined = record.kind == kRecordConfined && record.figures[0] == 1;
        if (!seen->confined) {
            seen->limits.memory_bytes = kUnlimited;
            seen->limits.processor_seconds = kUnlimited;
        }
        return RecordAction::kNone;
    }
    if (record.kind == kRecordStage) {
        seen->stage = static_cast<char>(record.figures[0]);
        return RecordAction::kNone;
    }
    if (record.kind != kRecordNeed) {
        return RecordAction::kNone;
    }
    if (seen->told_need) {
        return RecordAction::kAnswer;
    }
    seen->told_need = true;
    PictureNeed need{record.figures[0], record.figures[1], record.figures[2],
                     record.figures[3], record.figures[4], nullptr, false};
    seen->limits = LimitsForNeed(need, ceiling, seen->confined);
    return RecordAction::kApplyAndAnswer;
}
