#include "system/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads /proc/PID/stat (`pid` 0: this process) into `text` of `size` bytes
// and returns where its field 2, the name, ends: "pid (name) state ...",
// whose name may hold spaces and parentheses, so fields are counted from the
// last parenthesis. Null when it cannot be read.
const char* ReadStat(pid_t pid, char* text, size_t size) {
    char name[40];
    if (pid == 0) {
        std::snprintf(name, sizeof name, "/proc/self/stat");
    } else {
        std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    }
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return nullptr;
    }
    const ssize_t got = read(file, text, size - 1);
    close(file);
    if (got <= 0) {
        return nullptr;
    }
    text[got] = '\0';
    return std::strrchr(text, ')');
}

}  // namespace

bool StatFields(pid_t pid, int first, int count, unsigned long long* values) {
    if (first < 3) {
        return false;
    }
    char text[1024];
    const char* field = ReadStat(pid, text, sizeof text);
    for (int number = 2; field != nullptr && number < first; ++number) {
        field = std::strchr(field + 1, ' ');
    }
    for (int i = 0; i < count; ++i) {
        if (field == nullptr) {
            return false;
        }
        char* end = nullptr;
        values[i] = std::strtoull(field + 1, &end, 10);
        if (end == field + 1) {
            return false;
        }
        field = std::strchr(end, ' ');
    }
    return true;
}

char ProcessState(pid_t pid) {
    char text[1024];
    const char* closing = ReadStat(pid, text, sizeof text);
    return closing != nullptr && closing[1] == ' ' ? closing[2] : '\0';
}
