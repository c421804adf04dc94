#include "picture_need.h"

#include <cstring>

#include "library_messages.h"
#include "load_input.h"

namespace {

void Quiet(FREE_IMAGE_FORMAT, const char*) {}

uint64_t BigEndian32(const unsigned char* bytes) {
    return uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 |
           bytes[3];
}

// The size that the headers of the formats whose reader cannot stop before
// the pixels declare, from their first bytes: JPEG-2000 (the slowest
// decoder, whose files can be very small for their size) and GIF. 0 when
// the bytes say nothing.
uint64_t SizeFromFirstBytes(const unsigned char* bytes, size_t length, FREE_IMAGE_FORMAT format) {
    if (format == FIF_J2K && length >= 24 && bytes[2] == 0xFF && bytes[3] == 0x51) {
        // SOC, then SIZ: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz.
        const uint64_t width = BigEndian32(bytes + 8), height = BigEndian32(bytes + 12);
        const uint64_t left = BigEndian32(bytes + 16), top = BigEndian32(bytes + 20);
        return width > left && height > top ? (width - left) * (height - top) : 0;
    }
    if (format == FIF_JP2) {
        // The image header box: "ihdr", then the height and the width.
        for (size_t at = 0; at + 12 <= length; ++at) {
            if (std::memcmp(bytes + at, "ihdr", 4) == 0) {
                return BigEndian32(bytes + at + 4) * BigEndian32(bytes + at + 8);
            }
        }
        return 0;
    }
    if (format == FIF_GIF && length >= 10) {
        // The logical screen's width and height, little-endian.
        const uint64_t width = bytes[6] + uint64_t{bytes[7]} * 256;
        const uint64_t height = bytes[8] + uint64_t{bytes[9]} * 256;
        return width * height;
    }
    return 0;
}

// The picture's size as declared by its header, read without decoding the
// pixels; 0 where that cannot be had. The library's messages are held back
// meanwhile: the real load gives them.
uint64_t DeclaredPixels(std::FILE* input, FREE_IMAGE_FORMAT format) {
    const long start = std::ftell(input);
    if (!FreeImage_FIFSupportsNoPixels(format)) {
        unsigned char bytes[4096];
        const size_t length = std::fread(bytes, 1, sizeof bytes, input);
        std::clearerr(input);
        std::fseek(input, start, SEEK_SET);
        return SizeFromFirstBytes(bytes, length, format);
    }
    FreeImage_SetOutputMessage(Quiet);
    FIBITMAP* header = LoadFromStream(input, format, FIF_LOAD_NOPIXELS);
    uint64_t pixels = 0;
    if (header != nullptr) {
        pixels = uint64_t{FreeImage_GetWidth(header)} * FreeImage_GetHeight(header);
        FreeImage_Unload(header);
    }
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    std::clearerr(input);
    std::fseek(input, start, SEEK_SET);
    return pixels;
}

}  // namespace

PictureNeed SurveyInput(std::FILE* input, FREE_IMAGE_FORMAT format, uint64_t) {
    PictureNeed need{0, 0, 0, 0, 0, nullptr};
    const uint64_t pixels = DeclaredPixels(input, format);
    need.width = pixels;
    need.height = pixels != 0 ? 1 : 0;
    return need;
}
