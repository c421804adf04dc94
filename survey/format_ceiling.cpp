#include "survey/format_ceiling.h"

#include <cmath>

namespace {

// A progressive JPEG's scans on top of its decoding rate, as the survey
// counts them: 0.3 ms a megapixel for each component of each scan, at most
// 896 scans a component, of up to 4 components each. (A file of more
// components has a rate whose time is the machine's bound anyway.)
constexpr double kJpegSecondsAMegapixel = 0.09 + 0.3e-3 * 896 * 4 * 4;
// A JNG's, whose scans are not counted: 500 scans of a 32-bit picture.
constexpr double kJngSecondsAMegapixel = 0.09 + 0.3e-3 * 500 * 4;

}  // namespace

// Pixels a byte: each format's densest legitimate coding over its bit
// depths; the rate and the decoder's memory are the survey's for that
// format (its default row: 0.3 s and one bitmap, where it has no row of its
// own), the most over what the library may make of those bytes.
const FormatCeilingRow kFormatCeilingRows[] = {
    // Deflate's 1032:1 at one bit a pixel.
    {FIF_PNG, "\x89PNG\r\n\x1a\n", 8, 1032 * 8, 0.06, 0},
    {FIF_MNG, "\x8AMNG\r\n\x1a\n", 8, 0, 0.3, 4},
    {FIF_JNG, "\x8BJNG\r\n\x1a\n", 8, 0, kJngSecondsAMegapixel, 8},
    // 4096 pixels in a 12-bit code (2730.7 a byte), rounded up.
    {FIF_GIF, "GIF8", 4, 2731, 0.06, 0},
    // Arithmetic coding: no bound; the coefficients of a progressive file.
    {FIF_JPEG, "\xFF\xD8", 2, 0, kJpegSecondsAMegapixel, 8},
    // Strips and tiles that share a block: no bound. The library reads a
    // camera's raw file in a TIFF wrapper as such (10 bytes a pixel, 1 s).
    {FIF_TIFF, "II*\0", 4, 0, 1, 10},
    {FIF_TIFF, "MM\0*", 4, 0, 1, 10},
    {FIF_TIFF, "II+\0", 4, 0, 1, 10},
    {FIF_TIFF, "MM\0+", 4, 0, 1, 10},
    {FIF_JXR, "II\xBC", 3, 0, 0.3, 4},
    // Run-length deltas skip any pixel: no bound. OS/2's kinds too.
    {FIF_BMP, "BM", 2, 0, 0.3, 4},
    {FIF_BMP, "BA", 2, 0, 0.3, 4},
    {FIF_BMP, "CI", 2, 0, 0.3, 4},
    {FIF_BMP, "CP", 2, 0, 0.3, 4},
    {FIF_BMP, "IC", 2, 0, 0.3, 4},
    {FIF_BMP, "PT", 2, 0, 0.3, 4},
    // Lossless WebP's zero-bit codes: no bound.
    {FIF_WEBP, "RIFF????WEBP", 12, 0, 0.09, 4},
    // Empty packets: no bound; five bitmaps of working memory.
    {FIF_JP2, "\0\0\0\x0CjP  \r\n\x87\n", 12, 0, 1.5, 20},
    {FIF_J2K, "\xFF\x4F\xFF\x51", 4, 0, 1.5, 20},
    // PackBits 128:2 at one bit a pixel.
    {FIF_PSD, "8BPS", 4, 64 * 8, 0.03, 4},
    {FIF_IFF, "FORM", 4, 64 * 8, 0.03, 0},
    // Runs of 63 in 2 bytes, one bit a pixel, one plane.
    {FIF_PCX, "\x0A", 1, 31.5 * 8, 0.3, 4},
    // Run-length 0x80 n v: 256 pixels in 3 bytes, one bit a pixel.
    {FIF_RAS, "\x59\xA6\x6A\x95", 4, 256.0 / 3 * 8, 0.3, 4},
    // Rows that share their data: no bound.
    {FIF_SGI, "\x01\xDA", 2, 0, 0.18, 0},
    // Uncompressed, one bit a pixel at the densest.
    {FIF_PBM, "P1", 2, 8, 0.21, 0},
    {FIF_PBM, "P2", 2, 8, 0.21, 0},
    {FIF_PBM, "P3", 2, 8, 0.21, 0},
    {FIF_PBM, "P4", 2, 8, 0.21, 0},
    {FIF_PBM, "P5", 2, 8, 0.21, 0},
    {FIF_PBM, "P6", 2, 8, 0.21, 0},
    {FIF_PFM, "PF", 2, 1, 0.03, 0},
    {FIF_PFM, "Pf", 2, 1, 0.03, 0},
    // DXT1: 4 bits a pixel.
    {FIF_DDS, "DDS ", 4, 2, 0.3, 4},
    // Runs of 127 in 2 bytes on each of 4 channels.
    {FIF_HDR, "#?RADIANCE", 10, 16, 0.03, 0},
    {FIF_HDR, "#?RGBE", 6, 16, 0.03, 0},
    {FIF_EXR, "\x76\x2F\x31\x01", 4, 0, 0.03, 0},
    // An icon may hold a PNG of any size.
    {FIF_ICO, "\0\0\1\0", 4, 0, 0.3, 4},
    // At least a character a pixel.
    {FIF_XPM, "/* XPM */", 9, 1, 0.18, 0},
    // Found by other checks of the content, or by the name.
    {FIF_TARGA, "", 0, 64, 0.3, 4},  // run-length: 128 8-bit pixels in 2 bytes
    {FIF_PICT, "", 0, 64 * 8, 0.03, 0},
    {FIF_CUT, "", 0, 64, 0.03, 0},
    {FIF_WBMP, "", 0, 8, 0.03, 0},
    {FIF_XBM, "", 0, 8, 0.03, 0},
    {FIF_KOALA, "", 0, 8, 0.03, 0},  // always 320 x 200
    {FIF_PCD, "", 0, 1, 0.03, 0},    // the base picture, 768 x 512
    // A camera's raw file without a TIFF wrapper: at least a bit a photosite.
    {FIF_RAW, "", 0, 8, 1, 10},
};

const size_t kFormatCeilingRowCount = sizeof kFormatCeilingRows / sizeof kFormatCeilingRows[0];

namespace {

bool Matches(const FormatCeilingRow& row, const unsigned char* first, size_t length) {
    if (row.signature_length == 0 || row.signature_length > length) {
        return false;
    }
    for (size_t i = 0; i < row.signature_length; ++i) {
        const char expected = row.signature[i];
        if (expected != '?' && static_cast<unsigned char>(expected) != first[i]) {
            return false;
        }
    }
    return true;
}

// `bound` widened to take `row` in as well.
void TakeIn(const FormatCeilingRow& row, bool* any, FormatBound* bound) {
    if (!*any) {
        *bound = FormatBound{row.pixels_a_byte, row.seconds_a_megapixel, row.decoder_bytes_a_pixel};
        *any = true;
        return;
    }
    bound->pixels_a_byte = bound->pixels_a_byte == 0 || row.pixels_a_byte == 0
                               ? 0
                               : std::fmax(bound->pixels_a_byte, row.pixels_a_byte);
    bound->seconds_a_megapixel = std::fmax(bound->seconds_a_megapixel, row.seconds_a_megapixel);
    bound->decoder_bytes_a_pixel =
        std::fmax(bound->decoder_bytes_a_pixel, row.decoder_bytes_a_pixel);
}

// A figure in whole units, rounded up; kUnlimited from 2^63 on.
uint64_t Figure(double value) {
    if (!(value < 9223372036854775808.0)) {
        return kUnlimited;
    }
    return value <= 0 ? 0 : static_cast<uint64_t>(std::ceil(value));
}

double Amount(uint64_t figure) {
    return figure == kUnlimited ? HUGE_VAL : static_cast<double>(figure);
}

uint64_t Between(uint64_t least, uint64_t value, uint64_t most) {
    const uint64_t within = value < most ? value : most;
    return within > least ? within : least;
}

}  // namespace

FormatBound BoundForInput(const unsigned char* first, size_t length, FREE_IMAGE_FORMAT named) {
    FormatBound bound{0, 0, 0};
    bool any = false;
    for (size_t i = 0; i < kFormatCeilingRowCount; ++i) {
        if (Matches(kFormatCeilingRows[i], first, length)) {
            TakeIn(kFormatCeilingRows[i], &any, &bound);
        }
    }
    if (any) {
        return bound;
    }
    bool named_has_row = named == FIF_UNKNOWN;
    for (size_t i = 0; i < kFormatCeilingRowCount; ++i) {
        const FormatCeilingRow& row = kFormatCeilingRows[i];
        if (row.format == named) {
            named_has_row = true;
        }
        if (row.format == named || row.signature_length == 0) {
            TakeIn(row, &any, &bound);
        }
    }
    if (!named_has_row) {
        // A format the table does not know: no bound, the slowest rate.
        TakeIn(FormatCeilingRow{named, "", 0, 0, 0.3, 4}, &any, &bound);
    }
    return bound;
}

WorkLimits CeilingForInput(const FormatBound& bound, uint64_t file_bytes,
                           const MachineBounds& bounds) {
    constexpr double kMebibyte = 1 << 20;
    // Headers, palettes and pictures of a fixed size.
    constexpr double kPixelsBeyondTheData = 1 << 20;
    const double size = static_cast<double>(file_bytes);
    double pixels = 0, bitmap = 0, memory = 0;
    if (bound.pixels_a_byte > 0) {
        pixels = bound.pixels_a_byte * size + kPixelsBeyondTheData;
        bitmap = 4 * pixels;
        memory =
            2 * bitmap + bound.decoder_bytes_a_pixel * pixels + size + bitmap / 16 + 64 * kMebibyte;
    } else {
        // As many pixels as the memory holds twice at a byte each.
        memory = Amount(bounds.memory_bytes);
        pixels = memory / 2;
        bitmap = memory / 2;
    }
    const double output = 1.5 * bitmap + kMebibyte;
    const double seconds = 2 + (bound.seconds_a_megapixel + 0.15) * pixels / 1e6;
    const WorkLimits before = LimitsBeforeHeader(bounds);
    return WorkLimits{Between(before.memory_bytes, Figure(memory), bounds.memory_bytes),
                      Between(before.file_bytes, Figure(output), bounds.file_bytes),
                      Between(before.processor_seconds, Figure(seconds), bounds.processor_seconds)};
}
