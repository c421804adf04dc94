#include "system/write_all.h"

#include <unistd.h>

#include <cerrno>

void WriteAll(int descriptor, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t done = write(descriptor, bytes, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes += done;
        length -= static_cast<std::size_t>(done);
    }
}
