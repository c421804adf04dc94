#include "image_work.h"

#include <FreeImage.h>

#include <cstring>

#include "catalogue.h"
#include "exit_status.h"
#include "filter_number.h"
#include "library_messages.h"
#include "load_input.h"
#include "owned_bitmap.h"
#include "save_output.h"

namespace {

// The convolution handles standard bitmaps with one or three bytes per
// pixel; 32-bit pixels (RGBA) and every other layout are refused here, since
// the engine would take a 32-bit bitmap for a 24-bit one.
bool IsSupportedColorMode(FIBITMAP* bitmap) {
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

void Tell(const WorkReports& reports, WorkStage stage) {
    if (reports.stage != nullptr) {
        reports.stage(stage, reports.context);
    }
}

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

int FilterImageFile(const char* path, std::FILE* input, const char* number_text,
                    std::FILE* output, int output_error, const WorkReports& reports) {
    Tell(reports, kStageReading);
    const FREE_IMAGE_FORMAT format = IdentifyInput(path, input);
    if (format == FIF_UNKNOWN) {
        return kExitImageFailed;
    }
    if (reports.declared_pixels != nullptr) {
        const uint64_t pixels = DeclaredPixels(input, format);
        if (pixels != 0) {
            reports.declared_pixels(pixels, reports.context);
        }
    }
    // `image` is declared first so that it is released last, after `result`.
    const Bitmap image = Own(LoadIdentifiedInput(path, input, format, 0));
    const int32_t number = ReadFilterNumber(number_text);
    if (!image) {
        return kExitImageFailed;
    }
    if (!IsSupportedColorMode(image.get())) {
        std::printf("%s\n", "Unsupported color mode.");
        return kExitImageFailed;
    }
    const NumberedFilter* filter = FindNumberedFilter(number);
    if (filter == nullptr) {
        return kExitUsage;
    }
    const Bitmap result =
        Own(Convolve3x3(image.get(), filter->weights, filter->divisor, filter->offset));
    if (!result) {
        // The number is valid, so the engine could not allocate the result.
        std::printf("Not enough memory to filter the image.\n");
        return kExitImageFailed;
    }
    Tell(reports, kStageWriting);
    if (output == nullptr) {
        ReportWriteFailure(output_error);
        return kExitImageFailed;
    }
    return EncodeFilteredImage(result.get(), output) ? kExitWritten : kExitImageFailed;
}
