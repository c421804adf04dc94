#include "system/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool StatFields(pid_t pid, int first, int count, unsigned long long* values) {
    char name[40];
    if (pid == 0) {
        std::snprintf(name, sizeof name, "/proc/self/stat");
    } else {
        std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    }
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0 || first < 3) {
        if (file >= 0) {
            close(file);
        }
        return false;
    }
    char text[1024];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // "pid (name) state ...": the name may hold spaces and parentheses, so
    // fields are counted from the last parenthesis, which ends field 2.
    const char* field = std::strrchr(text, ')');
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
