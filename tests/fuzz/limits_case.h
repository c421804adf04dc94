#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One input of the limit fuzz targets: what the supervisor checks itself
// (the file's first bytes and size, the format its name gives, the machine
// and the caller's limits) and the bytes the image work then sends on its
// report pipe. Laid out as the fields in order (figures in the machine's
// byte order), the report bytes last; a short input leaves the rest 0.
struct LimitsCase {
    unsigned char first[16];
    uint8_t named;  // a FREE_IMAGE_FORMAT, taken modulo the formats' count
    uint64_t file_bytes;
    uint64_t memory_available;
    uint64_t caller_memory;
    uint64_t caller_file;
    uint64_t caller_seconds;
    std::vector<uint8_t> reports;
};

LimitsCase ParseLimitsCase(const uint8_t* data, size_t size);
std::vector<uint8_t> SerializeLimitsCase(const LimitsCase& value);
