#pragma once

#include <cstdint>
#include <cstdio>

#include "survey/header_survey.h"

// The image work: everything that reads the image's bytes. It runs in the
// confined process and touches no name in the file system; the files are
// opened for it.

// How far the work has gone, told to whoever supervises it.
enum WorkStage : char {
    kStageReading = 'r',  // identifying, loading, checking and filtering
    kStageWriting = 'w',  // encoding the result
};

// What the work tells its supervisor as it goes (the callbacks may be null).
struct WorkReports {
    void (*stage)(WorkStage stage, void* context);
    // What the picture needs, from its header, before anything is decoded;
    // returns once the limits that follow from it are in force.
    void (*need)(const PictureNeed& need, void* context);
    void* context;
    // The memory the machine had available when the run started, in bytes
    // (0: not known).
    uint64_t memory_available;
};

// FilterImageFile identifies and loads `input` (open for reading at its
// start; `path` is the name as typed), checks that it holds 8- or 24-bit
// pixels, applies the filter whose number `number_text` gives and encodes
// the result as TIFF into `output` (null when the temporary file could not
// be created; `output_error` then says why). Prints every message a run
// prints on the way. Returns the exit status of the run: kExitWritten once
// `output` holds the whole result, kExitImageFailed or kExitUsage otherwise.
int FilterImageFile(const char* path, std::FILE* input, const char* number_text,
                    std::FILE* output, int output_error, const WorkReports& reports);
