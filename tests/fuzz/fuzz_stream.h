#pragma once

#include <cstdint>
#include <cstdio>

// The fuzzer's bytes as a read-only stdio stream, as the parsers read a file;
// null for no bytes (fmemopen needs a buffer of at least one) or when the
// stream cannot be made. The caller closes it.
inline std::FILE* OpenFuzzBytes(const uint8_t* data, size_t size) {
    return size == 0 ? nullptr : fmemopen(const_cast<uint8_t*>(data), size, "rb");
}
