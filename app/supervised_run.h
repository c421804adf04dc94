#pragma once

// The run of kernpix after its command line has been read: the supervising
// process opens the files, a child process does the image work (image_work.h)
// confined (confinement.h) and under a processor-time limit, and the
// supervisor puts the result in place or reports how the child ended.

enum class Confinement {
    kWhereAvailable,  // what the program does
    kNever,           // the same work in the same child, as where it cannot be had
};

// The limit on the image work's processor time for a picture of `pixels`
// pixels (the header's size, else an estimate from the file's size), in
// whole seconds: a floor for the small ones plus a margin of three times
// the slowest decoder measured per megapixel.
long ProcessorSecondsFor(unsigned long long pixels);

#include <cstdio>

#include "image_work.h"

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
