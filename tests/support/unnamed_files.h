#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

// Whether the file system of `folder` makes files without a name (O_TMPFILE),
// which is where the output file has no name until it is put in place.
inline bool MakesUnnamedFiles(const std::filesystem::path& folder) {
    const int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return false;
    }
    close(descriptor);
    return true;
}
