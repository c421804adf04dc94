#include "supervisor/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "protocol/output.h"
#include "supervisor/interrupt_cleanup.h"

namespace {

// A new temporary name beside "filtered.tif".
std::string TemporaryName(std::mt19937* generator) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>((*generator)()));
    return std::string(kOutputName) + suffix;
}

// The path that names the open file `descriptor` in /proc.
std::string ProcPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

int OpenUnnamedFile() {
#ifdef O_TMPFILE
    return open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Whether an unnamed file can be given a name at commit. linkat through
// /proc/self/fd with AT_SYMLINK_FOLLOW works for any process that may write
// the folder; linkat(descriptor, "", ..., AT_EMPTY_PATH) needs
// CAP_DAC_READ_SEARCH before Linux 6.10 (and saves about 5 us a run), so
// /proc is the one way taken, and without it (a chroot, a bare container)
// the file is named from the start.
bool CanBeLinked(int descriptor) {
    struct stat held {};
    struct stat through_proc {};
    return fstat(descriptor, &held) == 0 &&
           stat(ProcPath(descriptor).c_str(), &through_proc) == 0 &&
           held.st_dev == through_proc.st_dev && held.st_ino == through_proc.st_ino;
}

// Creates the temporary file under a new name (the fallback).
TemporaryOutput CreateNamedFile() {
    TemporaryOutput output{"", -1, 0};
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        output.name = TemporaryName(&generator);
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
    output.name.clear();
    return output;
}

// Gives the unnamed file `descriptor` the name `name`. Returns 0, or the
// errno value of the failure.
int LinkUnnamedFile(int descriptor, const char* name) {
    if (linkat(AT_FDCWD, ProcPath(descriptor).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    return errno != 0 ? errno : EIO;
}

// Closes the descriptor of a file already in place as "filtered.tif". A
// failure says that its bytes may not all be there: the file is removed if
// the name still holds it. Returns 0, or the errno value of the failure.
int CloseInPlace(TemporaryOutput* output) {
    struct stat placed {};
    const bool known = fstat(output->descriptor, &placed) == 0;
    const bool closed = close(output->descriptor) == 0;
    const int close_error = errno != 0 ? errno : EIO;
    output->descriptor = -1;
    if (closed) {
        return 0;
    }
    struct stat now {};
    if (known && lstat(kOutputName, &now) == 0 && now.st_dev == placed.st_dev &&
        now.st_ino == placed.st_ino) {
        unlink(kOutputName);
    }
    return close_error;
}

// Gives the unnamed file a new temporary name. Returns 0, or the errno value
// of the failure.
int LinkUnderTemporaryName(TemporaryOutput* output) {
    std::random_device seed;
    std::mt19937 generator(seed());
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::string name = TemporaryName(&generator);
        BeginTemporaryFileStep(name.c_str());
        error = LinkUnnamedFile(output->descriptor, name.c_str());
        const bool linked = error == 0;
        EndTemporaryFileStep(linked);
        if (linked) {
            output->name = name;
        }
    }
    return error;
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
    if (!output->name.empty()) {
        BeginTemporaryFileStep(output->name.c_str());
        unlink(output->name.c_str());
        EndTemporaryFileStep(false);
        output->name.clear();
    }
}

}  // namespace

OutputFault CheckWrittenOutput(const TemporaryOutput& output, uint64_t most_bytes) {
    struct stat written {};
    // A file that cannot be measured is taken for one too large.
    if (fstat(output.descriptor, &written) != 0 || written.st_size < 0 ||
        static_cast<uint64_t>(written.st_size) > most_bytes) {
        return OutputFault::kTooLarge;
    }
    // The first hole from the start is the end itself in a file without
    // any; EINVAL: the file system does not tell, ENXIO: an empty file.
    const off_t hole = lseek(output.descriptor, 0, SEEK_HOLE);
    if (hole >= 0 && hole != written.st_size) {
        return OutputFault::kHoles;
    }
    char header[4];
    if (pread(output.descriptor, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        (std::memcmp(header, "II*\0", 4) != 0 && std::memcmp(header, "MM\0*", 4) != 0)) {
        return OutputFault::kNotTiff;
    }
    return OutputFault::kNone;
}

TemporaryOutput CreateTemporaryOutput() {
    return CreateTemporaryOutputWith(OpenUnnamedFile);
}

TemporaryOutput CreateTemporaryOutputWith(UnnamedFileOpener open_unnamed) {
    const int descriptor = open_unnamed();
    if (descriptor >= 0) {
        if (CanBeLinked(descriptor)) {
            return TemporaryOutput{"", descriptor, 0};
        }
        close(descriptor);
    }
    // Whatever the reason: a file system without O_TMPFILE (EOPNOTSUPP; EISDIR
    // from a kernel without it) gets the named file, and a folder that takes
    // no file at all gives the reason the named create gives (O_TMPFILE says
    // EPERM where the folder was removed, for example, not ENOENT).
    return CreateNamedFile();
}

int CommitTemporaryOutput(TemporaryOutput* output) {
    struct stat existing {};
    bool replaces = lstat(kOutputName, &existing) == 0;
    int error = 0;
    if (output->name.empty() && !replaces) {
        // Nothing to replace: the file takes its own name at once and never
        // has another. EEXIST: a file of that name has appeared since it was
        // looked for, and is replaced as any other.
        error = LinkUnnamedFile(output->descriptor, kOutputName);
        if (error == 0) {
            return CloseInPlace(output);
        }
        replaces = error == EEXIST;
        error = replaces ? 0 : error;
    }
    if (error == 0 && replaces && FlushFailed(output->descriptor)) {
        error = errno;
    }
    if (error == 0 && output->name.empty()) {
        error = LinkUnderTemporaryName(output);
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
            output->name.clear();
            if (replaces) {
                // The new name must reach the disk too; the file is in place
                // whatever this says, so a failure changes nothing.
                const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder >= 0) {
                    fsync(folder);
                    close(folder);
                }
            }
            return 0;
        }
        error = rename_error != 0 ? rename_error : EIO;
    }
    RemoveTemporaryFile(output);
    return error;
}

void DiscardTemporaryOutput(TemporaryOutput* output) {
    // Only a file this process created has a descriptor; once committed or
    // removed it has none.
    if (output->descriptor >= 0) {
        RemoveTemporaryFile(output);
    }
}
