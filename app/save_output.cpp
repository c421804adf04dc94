#include "save_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "interrupt_cleanup.h"

namespace {

const char kOutputName[] = "filtered.tif";

// The temporary file and the first I/O error seen on it (0 while none).
struct OutputStream {
    std::FILE* file;
    int error;
};

// Keeps the first error: `error` is the errno value the failed call left, or
// 0 where it left none (an I/O failure then).
void NoteError(OutputStream* stream, int error) {
    // ENOSPC from a write followed by EINVAL from a seek stays ENOSPC.
    if (stream->error == 0) {
        stream->error = error != 0 ? error : EIO;
    }
}

unsigned DLL_CALLCONV ReadBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    // Successful calls need not reset errno, so a stale value could otherwise be noted as this
    // call's.
    errno = 0;
    const size_t done = std::fread(buffer, size, count, stream->file);
    // A short count at end of file is no error; only the stream's error flag makes it one.
    if (done != count && std::ferror(stream->file)) {
        NoteError(stream, errno);
    }
    return static_cast<unsigned>(done);
}

unsigned DLL_CALLCONV WriteBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const size_t done = std::fwrite(buffer, size, count, stream->file);
    if (done != count) {
        NoteError(stream, errno);
    }
    return static_cast<unsigned>(done);
}

int DLL_CALLCONV SeekBytes(fi_handle handle, long offset, int origin) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const int status = std::fseek(stream->file, offset, origin);
    if (status != 0) {
        NoteError(stream, errno);
    }
    return status;
}

long DLL_CALLCONV TellBytes(fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const long position = std::ftell(stream->file);
    if (position < 0) {
        NoteError(stream, errno);
    }
    return position;
}

// Errors of fsync that mean the bytes may not be on the disk; others (EINVAL,
// ENOTSUP, EROFS) mean the file system does not do it for this file.
bool FlushFailed(int descriptor) {
    if (fsync(descriptor) == 0) {
        return false;
    }
    return errno == EIO || errno == ENOSPC || errno == EDQUOT;
}

void RemoveTemporaryFile(TemporaryOutput* output) {
    if (output->descriptor >= 0) {
        close(output->descriptor);
        output->descriptor = -1;
    }
    BeginTemporaryFileStep(output->name.c_str());
    unlink(output->name.c_str());
    EndTemporaryFileStep(false);
}

}  // namespace

TemporaryOutput CreateTemporaryOutput() {
    TemporaryOutput output{"", -1, 0};
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(generator()));
        output.name = std::string(kOutputName) + suffix;
        BeginTemporaryFileStep(output.name.c_str());
        const int descriptor =
            open(output.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        const int open_error = errno;
        EndTemporaryFileStep(descriptor >= 0);
        if (descriptor >= 0) {
            output.descriptor = descriptor;
            return output;
        }
        output.error = open_error != 0 ? open_error : EEXIST;
        if (open_error != EEXIST) {
            break;
        }
    }
    return output;
}

bool EncodeFilteredImage(FIBITMAP* bitmap, std::FILE* file) {
    // The extension in kOutputName picks the encoder.
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(kOutputName);
    if (format == FIF_UNKNOWN) {
        ReportWriteFailure(0);
        return false;
    }
    OutputStream stream{file, 0};
    FreeImageIO io{ReadBytes, WriteBytes, SeekBytes, TellBytes};
    const bool encoded = FreeImage_SaveToHandle(format, bitmap, &io, &stream, 0) == TRUE;
    errno = 0;
    // Bytes may still sit in stdio's buffer, so a full disk can first show here.
    if (std::fflush(file) != 0) {
        NoteError(&stream, errno);
    }
    if (encoded && stream.error == 0) {
        return true;
    }
    // Still 0 when the encoder failed without an I/O error.
    ReportWriteFailure(stream.error);
    return false;
}

bool CommitTemporaryOutput(TemporaryOutput* output) {
    struct stat existing {};
    const bool replaces = lstat(kOutputName, &existing) == 0;
    int error = 0;
    if (replaces && FlushFailed(output->descriptor)) {
        error = errno;
    }
    if (close(output->descriptor) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    output->descriptor = -1;
    if (error == 0) {
        BeginTemporaryFileStep(output->name.c_str());
        const bool renamed = std::rename(output->name.c_str(), kOutputName) == 0;
        const int rename_error = errno;
        EndTemporaryFileStep(!renamed);
        if (renamed) {
            if (replaces) {
                // The new name must reach the disk too; the file is in place
                // whatever this says, so a failure changes nothing.
                const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder >= 0) {
                    fsync(folder);
                    close(folder);
                }
            }
            return true;
        }
        error = rename_error != 0 ? rename_error : EIO;
    }
    RemoveTemporaryFile(output);
    ReportWriteFailure(error);
    return false;
}

void DiscardTemporaryOutput(TemporaryOutput* output) {
    // Only a file this process created has a descriptor; once committed or
    // removed it has none.
    if (output->descriptor >= 0) {
        RemoveTemporaryFile(output);
    }
}

void ReportWriteFailure(int error) {
    if (error != 0) {
        std::printf("Cannot write \"%s\": %s.\n", kOutputName, std::strerror(error));
    } else {
        ReportWriteFailureBecause("the image library could not encode the image");
    }
}

void ReportWriteFailureBecause(const char* reason) {
    std::printf("Cannot write \"%s\": %s.\n", kOutputName, reason);
}
