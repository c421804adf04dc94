#pragma once

#include <FreeImage.h>

#include <cstdio>

// The library's reading and writing procedures over a stdio stream, as it
// uses for a file it opens itself, which also note the first I/O error: the
// library itself takes a failed read for the end of the file and a failed
// write for nothing at all, so without the note a read error would show as
// a damaged picture and a full disk as a written one.

// A stdio stream, the first I/O error seen on it and the first failed read
// (errno values; 0 while none). A failed seek or tell counts as an error of
// the stream but not as a read error: the library's decoders probe the
// stream with seeks a damaged file's offsets send out of it, which is the
// file's damage, not the stream's.
struct NotedStream {
    std::FILE* file;
    int error;
    int read_error;
};

// NotedStreamIO gives the procedures; their handle is a NotedStream*. A read
// that stops short with the stream's error flag set, a short write, and a
// failed seek or tell each note errno (EIO where the call left none) unless
// an error is noted already; a failed read is noted as the read error too.
FreeImageIO NotedStreamIO();

// NoteStreamError notes `error` on `stream` as the procedures do: the first
// error is kept, and 0 (a failure that left no errno) is noted as EIO.
void NoteStreamError(NotedStream* stream, int error);
