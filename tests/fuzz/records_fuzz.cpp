// Fuzz target for the report pipe's records: whatever bytes the image work
// sends, read record by record as the supervisor reads them, no limit ever
// leaves the range from the limits before the header to the ceiling worked
// out from the file, only the first need applies limits, every later need
// is answered, and past kMostRecords nothing but the end is taken.
#include <cstdint>
#include <cstring>

#include "limits_case.h"
#include "limits_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LimitsCase value = ParseLimitsCase(data, size);
    const CaseLimits limits = LimitsOfCase(value);

    RecordsSeen seen = NothingSeen(limits.ceiling);
    bool applied = false, too_many = false;
    for (size_t at = 0; at + kRecordSize <= value.reports.size(); at += kRecordSize) {
        const unsigned char* bytes = value.reports.data() + at;
        const WorkRecord record = DecodeRecord(bytes);
        unsigned char again[kRecordSize];
        EncodeRecord(record, again);
        Require(std::memcmp(again, bytes, kRecordSize) == 0, "a record changed on the way");

        const RecordAction action = TakeRecord(record, limits.ceiling, &seen);
        Require(!too_many || action == RecordAction::kTooMany, "a record taken past the cap");
        too_many = action == RecordAction::kTooMany;
        Require(seen.records <= kMostRecords, "more records counted than the cap");
        if (action == RecordAction::kApplyAndAnswer) {
            Require(!applied && record.kind == kRecordNeed, "limits applied twice");
            applied = true;
        }
        if (action == RecordAction::kAnswer) {
            Require(applied && record.kind == kRecordNeed, "an answer before the limits");
        }
        Require(seen.limits.file_bytes <= limits.ceiling.file_bytes, "output past the ceiling");
        if (seen.confined) {
            Require(Within(seen.limits, limits.before, limits.ceiling),
                    "a limit outside the ceiling");
        } else {
            Require(seen.limits.memory_bytes == kUnlimited &&
                        seen.limits.processor_seconds == kUnlimited,
                    "an unconfined work limited as a confined one");
        }
    }
    return 0;
}
