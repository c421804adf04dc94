#include "freeimage/stream_io.h"

#include <cerrno>
#include <cstdio>

namespace {

NotedStream* StreamOf(fi_handle handle) {
    return static_cast<NotedStream*>(handle);
}

unsigned DLL_CALLCONV ReadBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    NotedStream* stream = StreamOf(handle);
    errno = 0;
    const size_t done = std::fread(buffer, size, count, stream->file);
    if (done != count && std::ferror(stream->file)) {
        const int error = errno != 0 ? errno : EIO;
        if (stream->read_error == 0) {
            stream->read_error = error;
        }
        NoteStreamError(stream, error);
    }
    return static_cast<unsigned>(done);
}

unsigned DLL_CALLCONV WriteBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    NotedStream* stream = StreamOf(handle);
    errno = 0;
    const size_t done = std::fwrite(buffer, size, count, stream->file);
    if (done != count) {
        NoteStreamError(stream, errno);
    }
    return static_cast<unsigned>(done);
}

int DLL_CALLCONV SeekBytes(fi_handle handle, long offset, int origin) {
    NotedStream* stream = StreamOf(handle);
    errno = 0;
    const int status = std::fseek(stream->file, offset, origin);
    if (status != 0) {
        NoteStreamError(stream, errno);
    }
    return status;
}

long DLL_CALLCONV TellBytes(fi_handle handle) {
    NotedStream* stream = StreamOf(handle);
    errno = 0;
    const long position = std::ftell(stream->file);
    if (position < 0) {
        NoteStreamError(stream, errno);
    }
    return position;
}

}  // namespace

FreeImageIO NotedStreamIO() {
    return FreeImageIO{ReadBytes, WriteBytes, SeekBytes, TellBytes};
}

void NoteStreamError(NotedStream* stream, int error) {
    if (stream->error == 0) {
        stream->error = error != 0 ? error : EIO;
    }
}
