#include "survey/header_survey.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "survey/format_readers.h"
#include "survey/format_table.h"
#include "system/checked_math.h"

// How the figures are derived (W x H declared pixels, B bits a pixel of the
// bitmap the library builds, 32 when the header does not say, S the file's
// size in bytes, MP = W x H / 10^6):
//
//   bitmap  = H x (W x B / 8 rounded up to 4 bytes), the library's layout
//   memory  = 2 x bitmap (the picture and its filtered copy)
//             + the decoder's working memory (the table)
//             + S where the library reads the whole file (WebP, XPM)
//             + bitmap / 16 + 64 MiB (the libraries, the encoder's strip and
//             tables, the process)
//   output  = W x H x B / 8 x 3 / 2 + 1 MiB (LZW codes of at most 12 bits a
//             byte; the library's LZW made 1.27 times the bytes of noise;
//             the strip tables and the tags)
//   time    = 2 s + (the format's decoding rate + 0.15 s for the filter and
//             the encoder) x MP; a JPEG of more than one scan 0.3 ms more a
//             megapixel for each component of each scan
//
// A header that declares more pixels than the file's bytes can hold at the
// format's densest legitimate coding (the "pixels a byte" column) is refused
// before anything is decoded, so the time above counts declared pixels only
// as far as the bytes hold them. Formats that may legitimately hold far more
// than their data (TIFF strips and tiles that share one block, arithmetic-
// coded JPEG, JPEG-2000's empty packets, lossless WebP's zero-bit codes,
// BMP run-length deltas and end of picture, SGI rows that share their data)
// have no such bound: their memory bound still holds, and their time is
// counted over every declared pixel.
//
// The per-format figures (pixels a byte, the decoder's memory, the rates)
// and the readers that refine them are the format table's
// (survey/format_table.cpp).

namespace {

constexpr uint64_t kMebibyte = uint64_t{1} << 20;
constexpr uint64_t kFloorMs = 2000;
constexpr double kFilterAndEncodeMsPerMegapixel = 150;

// PNG text (CountPngText): about 9 ms a megabyte inflated (ten chunks of
// 7.9 MB: 0.72 s), counted three times over.
constexpr double kTextInflateMsPerMegabyte = 27;

// The first bytes of the input, which is left where it was. False when the
// stream cannot be put back.
bool ReadFirstBytes(std::FILE* input, long start, unsigned char* bytes, size_t size,
                    size_t* length) {
    *length = std::fread(bytes, 1, size, input);
    std::clearerr(input);
    return std::fseek(input, start, SEEK_SET) == 0;
}

// The facts the survey starts from for a format: its row of the table,
// before its header adds what it knows.
HeaderFacts StartingFacts(const FormatRow& row) {
    return HeaderFacts{row.mode.width,
                       row.mode.height,
                       row.mode.bits,
                       row.mode.plain_bitmap,
                       row.pixels_a_byte.surveyed,
                       row.decoder.bitmaps,
                       row.decoder.bytes_a_pixel,
                       row.rate.seconds_a_megapixel,
                       row.rate.counts_scans,
                       row.decoder.holds_file,
                       0,
                       0,
                       0,
                       0,
                       0,
                       nullptr};
}

// The size and the mode from the library's header-only load. The library's
// messages are held back meanwhile: the real load gives them.
void LoadHeader(std::FILE* input, FREE_IMAGE_FORMAT format, HeaderLoad load,
                HeaderFacts* header) {
    HoldBackLibraryMessages(true);
    FIBITMAP* bitmap = load(input, format);
    if (bitmap != nullptr) {
        header->width = FreeImage_GetWidth(bitmap);
        header->height = FreeImage_GetHeight(bitmap);
        header->bits = FreeImage_GetBPP(bitmap);
        header->plain_bitmap = FreeImage_GetImageType(bitmap) == FIT_BITMAP;
        FreeImage_Unload(bitmap);
    }
    HoldBackLibraryMessages(false);
    std::clearerr(input);
}

// The refusal of a stream the survey cannot put back at its start.
const char* const kCannotReadAgain = "it cannot be read again from its start";

// RunReaders runs the readers the format's row chooses over the input that
// stands at `start`: the first bytes', the stream's, then the library's
// header-only load where it has one, until one of them refuses the file.
// The stream is put back at `start` after each; false when it cannot be.
bool RunReaders(std::FILE* input, long start, const unsigned char* bytes, size_t length,
                FREE_IMAGE_FORMAT format, uint64_t file_size, const FormatRow& row,
                HeaderLoad load, HeaderFacts* header) {
    if (row.readers.first_bytes != nullptr) {
        row.readers.first_bytes(bytes, length, header);
    }
    if (header->refusal != nullptr) {
        return true;
    }
    bool restored = true;
    if (row.readers.stream != nullptr) {
        row.readers.stream(input, start, file_size, header);
        std::clearerr(input);
        restored = std::fseek(input, start, SEEK_SET) == 0;
    }
    if (restored && header->refusal == nullptr && row.readers.library_header &&
        FreeImage_FIFSupportsNoPixels(format)) {
        LoadHeader(input, format, load, header);
        restored = std::fseek(input, start, SEEK_SET) == 0;
    }
    return restored;
}

// Whether the header tells a colour mode the filter does not take: samples
// that are not plain bytes, or pixels of other than 8 or 24 bits, in a
// format whose header tells the mode.
bool HasUnsupportedMode(const FormatRow& row, const HeaderFacts& header) {
    return row.mode.header_tells_mode &&
           (!header.plain_bitmap || (header.bits != 0 && header.bits != 8 && header.bits != 24));
}

// The bits a pixel of the bitmap the figures count: at least 8, and where
// the header does not say, the widest bitmap a decoder builds before it is
// refused.
double BitmapBits(const HeaderFacts& header) {
    return header.bits != 0 ? std::max(header.bits, 8u) : 32;
}

// Why the header declares more pixels than the file's bytes can hold at the
// format's densest legitimate coding, or null. Figures in floating point: a
// header may declare 2^32 x 2^32 pixels.
const char* DeclaredPixelsRefusal(const FormatRow& row, const HeaderFacts& header,
                                  uint64_t file_size) {
    const double bits = BitmapBits(header);
    const double width = static_cast<double>(header.width);
    const double height = static_cast<double>(header.height);
    const double size = static_cast<double>(file_size);
    const double coded = header.coded_bytes > 0 ? header.coded_bytes : size;
    const double pixels_a_byte =
        row.pixels_a_byte.per_bit ? header.pixels_a_byte / bits : header.pixels_a_byte;
    if ((pixels_a_byte > 0 && width * height > pixels_a_byte * coded + 4096) ||
        header.least_bytes > size) {
        char figure[32];
        DescribeBytes(static_cast<uint64_t>(coded), figure, sizeof figure);
        return SurveyRefusal("its header declares %" PRIu64 " x %" PRIu64
                             " pixels, more than its %s can hold",
                             header.width, header.height, figure);
    }
    return nullptr;
}

// FigureNeed sets the memory, output and processor time `need` allows a
// picture of the header's size and mode (the formulas above).
void FigureNeed(const HeaderFacts& header, uint64_t file_size, PictureNeed* need) {
    const double bits = BitmapBits(header);
    const double width = static_cast<double>(header.width);
    const double height = static_cast<double>(header.height);
    const double size = static_cast<double>(file_size);
    const double pixels = width * height;
    const double bitmap = std::ceil(width * bits / 32) * 4 * height;
    const double decoder = header.decoder_bitmaps * bitmap + header.decoder_bytes * pixels +
                           header.decoder_buffer;
    need->memory_bytes = FigureFromDouble(2 * bitmap + decoder + (header.holds_file ? size : 0) +
                                          bitmap / 16 + 64 * static_cast<double>(kMebibyte));
    need->output_bytes =
        FigureFromDouble(pixels * bits / 8 * 3 / 2 + static_cast<double>(kMebibyte));
    const double scans_ms =
        kScanMsAMegapixel *
        (header.counts_scans ? kScansUnknown * bits / 8 : header.scan_components);
    need->processor_ms = FigureFromDouble(
        kFloorMs + kTextInflateMsPerMegabyte * header.text_bytes / 1e6 +
        (header.seconds_a_megapixel * 1000 + scans_ms + kFilterAndEncodeMsPerMegapixel) *
            pixels / 1e6);
}

}  // namespace

void DescribeBytes(uint64_t bytes, char* text, size_t size) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1000 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0) {
        std::snprintf(text, size, "%" PRIu64 " %s", bytes, bytes == 1 ? "byte" : "bytes");
    } else {
        std::snprintf(text, size, value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    }
}

FIBITMAP* LoadLibraryHeader(std::FILE* input, FREE_IMAGE_FORMAT format) {
    return LoadFromStream(input, format, FIF_LOAD_NOPIXELS);
}

PictureNeed SurveyInput(std::FILE* input, FREE_IMAGE_FORMAT format, uint64_t file_size) {
    return SurveyInputWith(input, format, file_size, LoadLibraryHeader);
}

PictureNeed SurveyInputWith(std::FILE* input, FREE_IMAGE_FORMAT format, uint64_t file_size,
                            HeaderLoad load) {
    PictureNeed need{0, 0, 0, 0, 0, nullptr, false};
    // The first bytes, the stream left at its start.
    const long start = std::ftell(input);
    unsigned char bytes[4096];
    size_t length = 0;
    if (start < 0 || !ReadFirstBytes(input, start, bytes, sizeof bytes, &length)) {
        need.refusal = kCannotReadAgain;
        return need;
    }
    // What the format's row and its readers make of the header.
    const FormatRow& row = FormatRowOf(format);
    HeaderFacts header = StartingFacts(row);
    if (!RunReaders(input, start, bytes, length, format, file_size, row, load, &header)) {
        need.refusal = kCannotReadAgain;
        return need;
    }
    if (header.refusal != nullptr) {
        need.refusal = header.refusal;
        return need;
    }
    // The refusals: the colour mode, then more pixels than the bytes hold.
    need.width = header.width;
    need.height = header.height;
    if (HasUnsupportedMode(row, header)) {
        need.unsupported_color_mode = true;
        return need;
    }
    need.refusal = DeclaredPixelsRefusal(row, header, file_size);
    if (need.refusal != nullptr) {
        return need;
    }
    if (static_cast<double>(header.width) * static_cast<double>(header.height) == 0) {
        // A header that says nothing: bytes that are not the ones expected,
        // which the library's load refuses at once with its own message.
        return need;
    }
    FigureNeed(header, file_size, &need);
    return need;
}
