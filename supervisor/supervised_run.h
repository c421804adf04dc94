#pragma once

// The run of kernpix after its command line has been read: the supervising
// process opens the files, a child process does the image work (image_work.h)
// confined (confinement.h) and bounded in memory, processor time and file
// size (work_records.h), and the supervisor relays what the child prints,
// puts the result in place or reports how the child ended.
//
// The child holds only what the work needs, from before it reads a byte of
// the input: the input (descriptor 3), the temporary output (4), the report
// pipe to the supervisor (5) and the answer pipe from it (6); standard input
// on /dev/null; standard output and error on pipes that the supervisor
// relays to its own, at most 64 KB in all, as fast as its caller takes them
// and shown harmlessly on a terminal (terminal_text.h); no environment.
//
// Nothing the child says is taken on its word: its exit status counts only
// where the supervisor's own reading of the filter number allows it, and
// the file it hands back is checked (output_file.h) before it gets its name.
//
// The run's steps: the input opened and its ceiling worked out, the pipes
// made, the child started (work_child.h, over the set-up steps of
// confinement/child_setup.h), watched (watch.h, relaying through relay.h),
// reaped, and the result concluded.

#include <cstdio>

#include "image_work/image_work.h"
#include "protocol/work_records.h"

enum class Confinement {
    kWhereAvailable,  // what the program does
    kNever,           // the same work in the same child, as where it cannot be had
};

// The most the image work may print, over its standard output and error;
// past it the supervisor prints kPrintedTooMuch (messages.h) and drops the
// rest.
constexpr unsigned long kMostPrinted = 64 * 1024;

// The image work as the child runs it (FilterImageFile's signature).
using ImageWork = int (*)(const char* path, std::FILE* input, const char* number_text,
                          std::FILE* output, int output_error, const WorkReports& reports);

// RunKernpix filters the image file `path` with the filter that `number_text`
// names and writes "filtered.tif" in the working folder, printing on stdout
// what the run has to say. Returns the exit status.
int RunKernpix(const char* path, const char* number_text, Confinement confinement);

// RunSupervised is RunKernpix with `work` in the child instead of
// FilterImageFile: the tests' way to make the confined work misbehave.
int RunSupervised(const char* path, const char* number_text, Confinement confinement,
                  ImageWork work);
