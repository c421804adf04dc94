/*
 * Converts fuzzer bytes to a convolution case and back. Parsing moves one pointer and remaining
 * size through the head, the int32 values and the pixels, so input of any length gives a case.
 * Serializing writes the same order, so both must change together.
 */
#include "convolve_case.h"

#include <cstring>

namespace {

// Reads the next little-endian int32, or 0 once the bytes run out.
int32_t TakeInt32(const uint8_t** data, size_t* size) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    // A short tail fills the low bytes: 01 02 alone reads as 513.
    const size_t count = *size < 4 ? *size : 4;
    std::memcpy(bytes, *data, count);
    *data += count;
    *size -= count;
    // Widened before the shift, since a byte of 128 or more would reach an int's sign bit.
    const uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    int32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

void PutInt32(std::vector<uint8_t>* out, int32_t value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<uint8_t>(bits >> shift));
    }
}

}  // namespace

ConvolveCase ParseConvolveCase(const uint8_t* data, size_t size) {
    uint8_t head[3] = {0, 0, 0};
    const size_t head_size = size < 3 ? size : 3;
    std::memcpy(head, data, head_size);
    data += head_size;
    size -= head_size;

    ConvolveCase value;
    // The remainder keeps sides within 1 to kMaxSide: byte 200 gives 1 + 200 % 64 = 9.
    value.width = 1 + head[0] % kMaxSide;
    value.height = 1 + head[1] % kMaxSide;
    value.bpp = head[2] % 2 == 1 ? 24 : 8;
    for (int32_t& weight : value.weights) {
        weight = TakeInt32(&data, &size);
    }
    value.divisor = TakeInt32(&data, &size);
    value.offset = TakeInt32(&data, &size);
    value.number = TakeInt32(&data, &size);
    value.pixels.assign(data, data + size);
    return value;
}

std::vector<uint8_t> SerializeConvolveCase(const ConvolveCase& value) {
    // Only sides up to kMaxSide survive the round trip: 65 would be stored as 64 and read back as
    // 1.
    std::vector<uint8_t> out = {static_cast<uint8_t>(value.width - 1),
                                static_cast<uint8_t>(value.height - 1),
                                static_cast<uint8_t>(value.bpp == 24 ? 1 : 0)};
    for (const int32_t weight : value.weights) {
        PutInt32(&out, weight);
    }
    PutInt32(&out, value.divisor);
    PutInt32(&out, value.offset);
    PutInt32(&out, value.number);
    out.insert(out.end(), value.pixels.begin(), value.pixels.end());
    return out;
}
