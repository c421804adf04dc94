#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <string_view>

#include "survey/format_readers.h"

// What kernpix knows of each format the library reads, one row a format:
// how its first bytes show it, the densest coding its bytes can carry, the
// decoder's memory and rate, what its header tells and which of the
// survey's readers size it. The header survey (survey/header_survey.h)
// starts each input from its format's row and refines it from the header;
// the supervisor's ceiling (survey/format_ceiling.h) takes the worst of
// the rows that the file's first bytes match. The figures and where they
// come from are described beside the table in format_table.cpp.

// How the library finds a format in a file.
enum class FoundBy {
    kSignature,    // its first bytes (the row's signatures)
    kOtherChecks,  // other checks of the content, or the name
    kNameOnly,     // the name alone; the survey is asked about it by that name
};

// How many pixels a byte of the file may code.
struct PixelsAByte {
    // The densest legitimate coding over every coding and bit depth the
    // format has, for the ceiling; 0: no bound.
    double densest;
    // The survey's bound before the header refines it (the readers and the
    // header-only load), for the codings and depths the survey lets through
    // to that point; 0: no bound.
    double surveyed;
    // `surveyed` counts pixels of one bit: the survey divides it by the
    // bits a pixel of the bitmap (uncompressed PNM).
    bool per_bit;
};

// The decoder's working memory beside the picture and its copy.
struct DecoderMemory {
    double bitmaps;        // in bitmaps of the picture
    double bytes_a_pixel;  // and in bytes a pixel
    bool holds_file;       // the library reads the whole file into memory
};

struct DecodingRate {
    double seconds_a_megapixel;
    // The scans that the survey counts when it has not read them (each scan
    // decodes every block again), and the most components of scans that the
    // ceiling counts for the format.
    bool counts_scans;
    double most_scan_components;
};

// What the header tells before anything is decoded, and what the format
// fixes whatever its header says.
struct DeclaredMode {
    // The header-only load gives the very bits and sample type of the full
    // load, so that a mode the filter refuses is refused before decoding.
    bool header_tells_mode;
    bool plain_bitmap;  // false: never a plain bitmap (floating-point formats)
    unsigned bits;      // the bitmap's bits a pixel whatever the header; 0: the header's
    uint64_t width;     // a size the format fixes; 0: the header's
    uint64_t height;
};

// Which readers size it: one of the first bytes, one of the stream (null
// where there is none), then the library's header-only load where it has
// one, unless the format's own reader replaces it.
struct HeaderReaders {
    FirstBytesReader first_bytes;
    StreamReader stream;
    bool library_header;
};

struct FormatRow {
    FREE_IMAGE_FORMAT format;
    FoundBy found_by;
    std::string_view signatures[6];  // '?' matches any byte; empty ones end the list
    PixelsAByte pixels_a_byte;
    DecoderMemory decoder;
    DecodingRate rate;
    DeclaredMode mode;
    HeaderReaders readers;
    // What else the library may make of bytes that carry this format's
    // signature, whose figures the ceiling takes in too (a camera's raw
    // file in a TIFF wrapper); FIF_UNKNOWN: nothing else.
    FREE_IMAGE_FORMAT also_read_as;
};

// The table (format_table.cpp), and its length.
extern const FormatRow kFormatRows[];
extern const size_t kFormatRowCount;

// The row of a format that the table does not know: no bound, the slowest
// rate, a bitmap of working memory.
extern const FormatRow kUnknownFormatRow;

// FormatRowOf: the row of `format`, by its own name or by another name the
// library gives the same coding (PNM's six), else kUnknownFormatRow.
const FormatRow& FormatRowOf(FREE_IMAGE_FORMAT format);

// FindFormatRow: the row whose `format` is `format` (no other name), or null.
const FormatRow* FindFormatRow(FREE_IMAGE_FORMAT format);

// The ceiling's three figures for one row (its own and those of what it is
// also read as are taken together by the ceiling): pixels a byte (0: no
// bound), seconds a megapixel with the scans at most, and the decoder's
// bytes a pixel for 32-bit bitmaps, the widest a decoder builds for a
// picture the filter takes.
double CeilingPixelsAByte(const FormatRow& row);
double CeilingSecondsAMegapixel(const FormatRow& row);
double CeilingDecoderBytesAPixel(const FormatRow& row);

// What the survey counts for each component of each scan of a progressive
// JPEG, a megapixel (three times the 0.095 ms measured: a 4096 x 4096
// colour picture in 10, 883 and 1500 scans, 0.6, 1.89 and 2.99 s for a
// whole run), and the scans it counts for 8 bits a pixel when it cannot
// read them: the most that one decoder library accepts.
constexpr double kScanMsAMegapixel = 0.3;
constexpr double kScansUnknown = 500;
