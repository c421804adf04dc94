#pragma once

#include <FreeImage.h>

#include <cstdio>

// Identifying and loading the input through the library, over the stream
// the caller opened (freeimage/stream_io.h). These print nothing of their
// own: a failure comes back as a read error, or as none where the library
// could not make sense of the bytes, and the caller prints it
// (messages/messages.h).

// IdentifyInput names the format of the input `file` (read from where it
// stands, which is left as it was) by its content, else by the name `path`.
// Returns FIF_UNKNOWN when neither gives a format the library can read.
// Where `read_error` is not null it gets the errno value of the first read
// of `file` that failed (0: none; a failed seek is none, stream_io.h).
FREE_IMAGE_FORMAT IdentifyInput(const char* path, std::FILE* file, int* read_error);

// LoadIdentifiedInput loads `file` from where it stands as `format` with the
// library's load `flags`. Returns the bitmap, which the caller releases with
// FreeImage_Unload, or nullptr when the load fails (an exception escaping
// the library's decoder included); `read_error` then gets the errno value of
// the first read of `file` that failed, or 0 where none did and the library
// could not decode what it read.
FIBITMAP* LoadIdentifiedInput(std::FILE* file, FREE_IMAGE_FORMAT format, int flags,
                              int* read_error);

// LoadFromStream is LoadIdentifiedInput for a caller that tells no read
// error apart from a failed load (the header survey's header-only load).
FIBITMAP* LoadFromStream(std::FILE* file, FREE_IMAGE_FORMAT format, int flags);
