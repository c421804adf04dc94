#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/picture_need.h"

// What the image work tells its supervisor over the report pipe, and what
// the supervisor makes of it: which records it trusts and which limits
// follow. No system call here: the supervisor (supervised_run.cpp) reads the
// records and puts the limits in force.
//
// Trust: the first record comes from the child's own set-up, before it has
// read a byte of the input. Everything after it may come from a decoder
// taken over by a crafted file (the library identifies the file and reads
// its header before kernpix's own survey sends its need), so a later record
// can only choose limits within the ceiling the supervisor worked out from
// the file itself (format_ceiling.h), only the first need record counts,
// and a run sends only a few records.

enum RecordKind : char {
    kRecordConfined = 'c',  // figures[0]: 1 when the system-call filter is in place
    kRecordStage = 's',     // figures[0]: the WorkStage
    kRecordNeed = 'n',      // figures: width, height, memory, output, processor ms
};

// Every record has the same size (far below PIPE_BUF, so each write is whole).
constexpr size_t kRecordSize = 1 + 5 * sizeof(uint64_t);

struct WorkRecord {
    char kind;
    uint64_t figures[5];
};

void EncodeRecord(const WorkRecord& record, unsigned char* bytes);
WorkRecord DecodeRecord(const unsigned char* bytes);
WorkRecord NeedRecord(const PictureNeed& need);

// A figure meaning "no limit".
constexpr uint64_t kUnlimited = ~uint64_t{0};

// What this machine and the caller allow whatever a picture declares.
struct MachineBounds {
    uint64_t memory_bytes;       // available when the run started, within the caller's limit
    uint64_t file_bytes;         // the caller's own file-size limit
    uint64_t processor_seconds;  // the most any picture that fits in memory may take,
                                 // within the caller's own limit
};

// The limits on the image work. Memory is the child's RLIMIT_DATA (soft and
// hard), file bytes its RLIMIT_FSIZE, processor seconds what the supervisor
// counts (and RLIMIT_CPU: the soft limit there, the hard one a second on).
struct WorkLimits {
    uint64_t memory_bytes;
    uint64_t file_bytes;
    uint64_t processor_seconds;
};

// Before the header is read, and whenever the work says it knows nothing of
// the picture (a need of zeros, or none): a few seconds, enough memory to
// identify the format and read a header, no file.
constexpr uint64_t kProcessorSecondsBeforeHeader = 5;
constexpr uint64_t kMemoryBytesBeforeHeader = uint64_t{128} << 20;
constexpr uint64_t kFileBytesBeforeHeader = 0;

// The processor time a picture of `pixels` may take when its header
// survey gives no figure: 1 s per megapixel, rounded up, on top of the
// figure before the header (three times the slowest decoder measured,
// JPEG-2000 at 0.34 s per megapixel).
uint64_t ProcessorSecondsFor(uint64_t pixels);

// BoundsOfThisMachine: `memory_available` bytes (0: not known), the
// caller's soft limits on data, file size and processor seconds
// (kUnlimited: none). A picture gets at most 1 s of processor time per
// megapixel that the memory could hold at one byte a pixel, plus the
// figure before the header.
MachineBounds BoundsOfThisMachine(uint64_t memory_available, uint64_t caller_memory,
                                  uint64_t caller_file, uint64_t caller_seconds);

// The limits before the header is known, within `bounds`.
WorkLimits LimitsBeforeHeader(const MachineBounds& bounds);

// The limits that follow from what a picture declares, `need` (0 in a
// figure: not known, as much as `ceiling` allows), never above `ceiling`
// (the most this input may be given, format_ceiling.h) and never below the
// limits before the header (which the work has had anyway). A need of zeros
// (nothing known) keeps the limits before the header. Unconfined (under an
// emulator or valgrind, many times slower and with memory of their own),
// only the file-size limit is set.
WorkLimits LimitsForNeed(const PictureNeed& need, const WorkLimits& ceiling, bool confined);

// The most records a run may send: a real one sends four (confined, the
// stages reading and writing, its need).
constexpr unsigned kMostRecords = 16;

// What the supervisor has learnt from the records so far.
struct RecordsSeen {
    bool told_confined;  // the first record has come
    bool confined;
    bool told_need;     // the first need record has come (later ones count for nothing)
    char stage;         // the last WorkStage told, 0 before any
    unsigned records;   // how many have come
    WorkLimits limits;  // in force once applied
};

// Before any record: the limits before the header, within `ceiling`.
RecordsSeen NothingSeen(const WorkLimits& ceiling);

// What the supervisor does with a record.
enum class RecordAction {
    kNone,
    kApplyAndAnswer,  // the first need: put `limits` in force, then answer
    kAnswer,          // a later need: answer (the limits in force stay)
    kTooMany,         // past kMostRecords: end the work
};

// TakeRecord updates `seen` with `record` within `ceiling` and says what to
// do. Every need record is answered, so that the work's own need is
// answered even after records a decoder forged (whose answers it may have
// read itself); each answer only ever stands for the limits in force after
// the first.
RecordAction TakeRecord(const WorkRecord& record, const WorkLimits& ceiling, RecordsSeen* seen);

// How the image work ended, as the supervisor saw it.
enum class Ending {
    kExited,        // by itself, with a status or a signal (`raw`)
    kOverLimit,     // used up its processor time
    kOverDeadline,  // outlived the wall-clock backstop without using it up
    kLeftThread,    // its main thread ended, another one went on
    kUnlimitable,   // the limits for its picture could not be put in force
    kUnanswered,    // closed the channel its answer goes to, and was ended
    kUnwatchable,   // the supervisor's wait for it failed (`error`)
    kTooManyTasks,  // held more threads than it may (MostTasks)
    kTooManyRecords,  // sent more than kMostRecords records
};

struct WorkEnd {
    int raw;  // wait status
    Ending ending;
    char stage;              // last WorkStage reported, 0 before any
    uint64_t limit_seconds;  // the processor-time limit
    long deadline_seconds;   // the wall-clock backstop
    uint64_t file_bytes;     // the file-size limit in force at the end
    int error;               // the errno value of a failed wait, else 0
};
