#include "limits_case.h"

#include <cstring>

namespace {

// Copies what is left of `size` bytes at `*at` into `field` (zeros beyond).
void Take(const uint8_t* data, size_t size, size_t* at, void* field, size_t length) {
    std::memset(field, 0, length);
    const size_t left = *at < size ? size - *at : 0;
    if (left > 0) {
        std::memcpy(field, data + *at, left < length ? left : length);
    }
    *at += length;
}

void Put(std::vector<uint8_t>* bytes, const void* field, size_t length) {
    const auto* start = static_cast<const uint8_t*>(field);
    bytes->insert(bytes->end(), start, start + length);
}

}  // namespace

LimitsCase ParseLimitsCase(const uint8_t* data, size_t size) {
    LimitsCase value{};
    size_t at = 0;
    Take(data, size, &at, value.first, sizeof value.first);
    Take(data, size, &at, &value.named, sizeof value.named);
    Take(data, size, &at, &value.file_bytes, sizeof value.file_bytes);
    Take(data, size, &at, &value.memory_available, sizeof value.memory_available);
    Take(data, size, &at, &value.caller_memory, sizeof value.caller_memory);
    Take(data, size, &at, &value.caller_file, sizeof value.caller_file);
    Take(data, size, &at, &value.caller_seconds, sizeof value.caller_seconds);
    if (at < size) {
        value.reports.assign(data + at, data + size);
    }
    return value;
}

std::vector<uint8_t> SerializeLimitsCase(const LimitsCase& value) {
    std::vector<uint8_t> bytes;
    Put(&bytes, value.first, sizeof value.first);
    Put(&bytes, &value.named, sizeof value.named);
    Put(&bytes, &value.file_bytes, sizeof value.file_bytes);
    Put(&bytes, &value.memory_available, sizeof value.memory_available);
    Put(&bytes, &value.caller_memory, sizeof value.caller_memory);
    Put(&bytes, &value.caller_file, sizeof value.caller_file);
    Put(&bytes, &value.caller_seconds, sizeof value.caller_seconds);
    bytes.insert(bytes.end(), value.reports.begin(), value.reports.end());
    return bytes;
}
