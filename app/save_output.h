#pragma once

#include <FreeImage.h>

#include <cstdio>
#include <string>

// Writing "filtered.tif" in the working folder. The file is streamed into a
// new temporary file beside it and renamed over "filtered.tif" only once
// every byte has been written and flushed, so a failed run never truncates or
// removes an existing "filtered.tif". The steps are apart because the process
// that encodes (the confined image work) is not the one that owns the folder.

// The temporary file: its name, its descriptor (-1 when it could not be
// created) and the reason it could not be (an errno value, else 0).
struct TemporaryOutput {
    std::string name;
    int descriptor;
    int error;
};

// CreateTemporaryOutput creates a new, uniquely named file beside
// "filtered.tif" for reading and writing (exclusively: an existing name is
// never reused), with permissions from the umask. With
// InstallInterruptCleanup in place, a run stopped by a signal removes it.
// Returns it; on failure its descriptor is -1 and its error says why.
TemporaryOutput CreateTemporaryOutput();

// EncodeFilteredImage writes `bitmap` through `file` in the library's TIFF
// format with its default flags and flushes it. Returns true when every byte
// was written; otherwise prints the write-failure line and returns false.
// Touches no name in the file system: it runs in the confined image work.
bool EncodeFilteredImage(FIBITMAP* bitmap, std::FILE* file);

// CommitTemporaryOutput puts the written temporary file in place as
// "filtered.tif". When that replaces an existing "filtered.tif", the file's
// bytes are flushed to the disk first and the folder after the rename, so
// that a power loss leaves the old file or the new one, whole. Closes the
// descriptor. Returns true when renamed; otherwise removes the file, prints
// the write-failure line and returns false.
bool CommitTemporaryOutput(TemporaryOutput* output);

// DiscardTemporaryOutput closes and removes the temporary file, if any.
void DiscardTemporaryOutput(TemporaryOutput* output);

// ReportWriteFailure prints `Cannot write "filtered.tif": <reason>.`, the
// reason being strerror(error), or that the library could not encode the
// image when `error` is 0.
void ReportWriteFailure(int error);

// ReportWriteFailureBecause prints `Cannot write "filtered.tif": <reason>.`
void ReportWriteFailureBecause(const char* reason);
