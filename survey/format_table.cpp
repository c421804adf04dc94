#include "survey/format_table.h"

#include <cmath>

#include "survey/jpeg_header.h"

using namespace std::string_view_literals;

// The figures of each row, for the survey (survey/header_survey.cpp, which
// gives the formulas that use them) and for the supervisor's ceiling
// (survey/format_ceiling.h).
//
// The rates are three times those measured for a whole run (decoding,
// filter 1, encoding) on a 4000 x 3000 noisy picture written by the
// library or by GraphicsMagick, less the 0.05 s a megapixel of the filter
// and the encoder (a 24-bit BMP), on a 15-core x86-64 machine; the
// bounds follow from each format's coding:
//
// | format         | pixels a byte                 | decoder memory      | measured | s a MP |
// |----------------|-------------------------------|---------------------|----------|--------|
// | PNG            | 1032 x 8 / file's bits (*)    | 0                   | 0.02     | 0.06   |
// |                |   text: 256 MB inflated (**)  |                     |          | + text |
// | GIF            | 2730.7: 4096 pixels a 12-bit  | 0                   | 0.02     | 0.06   |
// |                |   LZW code (2623 made)        |                     |          |        |
// | JPEG           | Huffman: 2 bits a block, 1 in | the coefficients    | 0.00     | 0.09   |
// |                |   a progressive file; none    |   (2 bytes each) of | 0.03     | + scans|
// |                |   arithmetic; at most 896     |   a file of several |          |        |
// |                |   scans a component, those    |   scans             |          |        |
// |                |   past 14 paid by 15 bits a   |                     |          |        |
// |                |   32767 blocks; 4096 APP/COM  |                     |          |        |
// | JNG            | none                          | 2 bitmaps           |   -      | 0.09   |
// | BMP            | 8 / file's bits, run-length   | 1 bitmap            | 0.00     | 0.3    |
// |                |   none                        |                     |          |        |
// | PCX            | 31.5 x 8 / bits / planes      | 1 bitmap            | 0.00     | 0.3    |
// | RAS            | 256 / 3 x 8 / file's bits     | 1 bitmap            | 0.01     | 0.3    |
// |                |   (RLE; 85.16 made)           |                     |          |        |
// | TGA            | 128 / (1 + bytes) (RLE)       | 1 bitmap            | 0.00     | 0.3    |
// | PSD            | 64 (PackBits 128:2)           | 1 bitmap            | 0.01     | 0.03   |
// | IFF, PICT, CUT | 64 (PackBits 128:2)           | 0                   |   -      | 0.03   |
// | SGI            | 1 / channels, run-length none | 0                   | 0.06     | 0.18   |
// | PNM            | 8 / B (uncompressed)          | 0                   | 0.07     | 0.21   |
// | XPM            | 1 (a character a pixel)       | the file            | 0.06     | 0.18   |
// | DDS            | 1 uncompressed, DXT refused   | 1 bitmap            |   -      | 0.3    |
// | TIFF           | each strip or tile against    | one strip or tile;  | 0.01     | 0.1    |
// |                |   its own byte count          |   4 bytes a pixel   |          |        |
// |                |   (tiff_layout.h)             |   for YCbCr, LAB... |          |        |
// | JPEG-2000      | none (empty packets); JP2's   | 5 bitmaps           | 0.50     | 1.5    |
// |                |   header box found anywhere   |                     |          |        |
// | WebP           | none (zero-bit codes); at     | 4 bytes a pixel     | 0.03     | 0.09   |
// |                |   most 16384 frames           |   and the file      |          |        |
// | ICO            | the first image's own format  | 1 bitmap            |   -      | 0.3    |
// |                |   over its own bytes          |                     |          |        |
// | camera RAW     | none                          | 10 bytes a pixel    |   -      | 1      |
// | other          | none                          | 1 bitmap            |   -      | 0.3    |
//
// (**) Each zTXt or iTXt chunk counted as 1032 times its bytes, at most the
// 8 MB libpng inflates a chunk to; 27 ms a megabyte of that in the time.
// The densities marked "made" are those of whole files tools/handmade_images.h
// writes at each coding's densest (DensestGif of 16000 x 16000, DensestRas of
// 8192 x 4096, headers and the GIF's first 4090 growing codes included),
// which filter.
// Each other bound is its coding's own limit: PCX runs of 63 in 2 bytes a
// plane, TGA 128 pixels in a packet byte and one pixel, PackBits 128 bytes
// in 2, deflate 258 bytes in a match of about 2 bits, one byte or character
// a sample where nothing is compressed.
//
// (*) The bits of a pixel as the file stores it (1 to 64), not as decoded;
// likewise for PCX, RAS, TGA and BMP, whose headers give them. JPEG-2000
// was measured lossless (the library's default rate decodes at 0.04). A
// JPEG's frame and scans come from its markers (jpeg_header.h), never from
// the library's header-only load, which decodes every scan.
//
// Refused at once whatever the size: modes the filter refuses after
// decoding, where the header-only load gives the very bits and type of the
// full load (the header's bits a pixel other than 8 and 24, or not a plain
// bitmap: 1-bit PBM, XBM, WBMP and fax, 16-bit, floating-point HDR, EXR and
// PFM, DXT-compressed DDS, RGBA), and Sun rasters of 65536 rows or more,
// which the library's reader never finishes.

//
// A format without a rate of its own (BMP, PCX, RAS, TGA, DDS, ICO, MNG,
// JXR) takes the slowest rate, 0.3 s, and a bitmap of working memory.
//
// The ceiling's pixels a byte (the "densest" column) is each format's
// densest legitimate coding over every coding and bit depth it has, where
// the survey's ("surveyed") is the bound before the header refines it:
// PNG's 1032 x 8 at one bit a pixel against 1032 / 4 until IHDR gives the
// bits; PackBits at one bit a pixel (64 x 8) against the survey's 64; GIF's
// 2731, 4096 pixels in a 12-bit code rounded up, against the survey's exact
// 2730.67. The ceiling counts a JPEG's scans at their most (896 scans a
// component, of up to 4 components each) and a JNG's at the survey's 500
// for 32 bits; a TIFF's bytes may be read as a camera's raw file (10 bytes
// a pixel, 1 s).

namespace {

constexpr double kGifPixelsAByte = 4096.0 * 8 / 12;  // 4096 pixels in a 12-bit code

// The rows share these columns where a format has nothing of its own.
constexpr DeclaredMode kModeNotTold{false, true, 0, 0, 0};
constexpr DeclaredMode kModeTold{true, true, 0, 0, 0};
constexpr DeclaredMode kNeverPlain{true, false, 0, 0, 0};
constexpr DeclaredMode kOneBit{true, true, 1, 0, 0};
constexpr DecoderMemory kNoDecoderMemory{0, 0, false};
constexpr DecoderMemory kOneBitmap{1, 0, false};
constexpr HeaderReaders kLibraryHeader{nullptr, nullptr, true};

constexpr DecodingRate Rate(double seconds_a_megapixel) {
    return DecodingRate{seconds_a_megapixel, false, 0};
}

}  // namespace

// format, found by, signatures,
//   pixels a byte {densest (ceiling), surveyed (before the header), per bit},
//   decoder memory, rate, declared mode, readers, also read as
const FormatRow kFormatRows[] = {
    // Deflate's 1032:1 at one bit a pixel; 32-bit pixels until IHDR says.
    {FIF_PNG, FoundBy::kSignature, {"\x89PNG\r\n\x1a\n"sv},
     {1032 * 8, 1032 / 4.0, false}, kNoDecoderMemory, Rate(0.06), kModeTold,
     {ReadPngHeader, CountPngText, true}, FIF_UNKNOWN},
    {FIF_MNG, FoundBy::kSignature, {"\x8AMNG\r\n\x1a\n"sv},
     {0, 0, false}, kOneBitmap, Rate(0.3), kModeNotTold,
     {ReadMngHeader, nullptr, true}, FIF_UNKNOWN},
    // Its JPEG's scans are not read: counted as kScansUnknown for 32 bits.
    {FIF_JNG, FoundBy::kSignature, {"\x8BJNG\r\n\x1a\n"sv},
     {0, 0, false}, {2, 0, false}, {0.09, true, kScansUnknown * 4}, kModeTold,
     kLibraryHeader, FIF_UNKNOWN},
    {FIF_GIF, FoundBy::kSignature, {"GIF8"sv},
     {2731, kGifPixelsAByte, false}, kNoDecoderMemory, Rate(0.06), {true, true, 8, 0, 0},
     {nullptr, ReadGifFrame, false}, FIF_UNKNOWN},
    // Arithmetic coding: no bound. The coefficients of a progressive file;
    // its frame and scans from the markers, never the library's header-only
    // load, which decodes every scan.
    {FIF_JPEG, FoundBy::kSignature, {"\xFF\xD8"sv},
     {0, 0, false}, {2, 0, false}, {0.09, true, kMostJpegScansAComponent * 4 * 4.0}, kModeNotTold,
     {nullptr, ReadJpegMarkers, false}, FIF_UNKNOWN},
    // Strips and tiles that share a block: no bound. The library reads a
    // camera's raw file in a TIFF wrapper as such.
    {FIF_TIFF, FoundBy::kSignature, {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv},
     {0, 0, false}, kOneBitmap, Rate(0.1), kModeNotTold,
     {nullptr, ReadTiffLayout, true}, FIF_RAW},
    {FIF_JXR, FoundBy::kSignature, {"II\xBC"sv},
     {0, 0, false}, kOneBitmap, Rate(0.3), kModeNotTold, kLibraryHeader, FIF_UNKNOWN},
    // Run-length deltas skip any pixel: no bound. OS/2's kinds too.
    {FIF_BMP, FoundBy::kSignature, {"BM"sv, "BA"sv, "CI"sv, "CP"sv, "IC"sv, "PT"sv},
     {0, 0, false}, kOneBitmap, Rate(0.3), kModeTold,
     {ReadBmpHeader, nullptr, true}, FIF_UNKNOWN},
    // Lossless WebP's zero-bit codes: no bound.
    {FIF_WEBP, FoundBy::kSignature, {"RIFF????WEBP"sv},
     {0, 0, false}, {0, 4, true}, Rate(0.09), kModeTold,
     {nullptr, CountWebPFrames, true}, FIF_UNKNOWN},
    // Empty packets: no bound; five bitmaps of working memory.
    {FIF_JP2, FoundBy::kSignature, {"\0\0\0\x0CjP  \r\n\x87\n"sv},
     {0, 0, false}, {5, 0, false}, Rate(1.5), kModeNotTold,
     {nullptr, ReadJp2Boxes, true}, FIF_UNKNOWN},
    {FIF_J2K, FoundBy::kSignature, {"\xFF\x4F\xFF\x51"sv},
     {0, 0, false}, {5, 0, false}, Rate(1.5), kModeNotTold,
     {ReadJ2kSiz, nullptr, true}, FIF_UNKNOWN},
    // PackBits 128:2, at one bit a pixel for the ceiling.
    {FIF_PSD, FoundBy::kSignature, {"8BPS"sv},
     {64 * 8, 64, false}, kOneBitmap, Rate(0.03), kModeTold, kLibraryHeader, FIF_UNKNOWN},
    {FIF_IFF, FoundBy::kSignature, {"FORM"sv},
     {64 * 8, 64, false}, kNoDecoderMemory, Rate(0.03), kModeNotTold,
     {nullptr, ReadIffChunks, true}, FIF_UNKNOWN},
    // Runs of 63 in 2 bytes, one bit a pixel, one plane.
    {FIF_PCX, FoundBy::kSignature, {"\x0A"sv},
     {31.5 * 8, 0, false}, kOneBitmap, Rate(0.3), kModeTold,
     {ReadPcxHeader, nullptr, true}, FIF_UNKNOWN},
    // Run-length 0x80 n v: 256 pixels in 3 bytes, one bit a pixel.
    {FIF_RAS, FoundBy::kSignature, {"\x59\xA6\x6A\x95"sv},
     {256.0 / 3 * 8, 0, false}, kOneBitmap, Rate(0.3), kModeTold,
     {ReadRasHeader, nullptr, true}, FIF_UNKNOWN},
    // Rows that share their data: no bound.
    {FIF_SGI, FoundBy::kSignature, {"\x01\xDA"sv},
     {0, 0, false}, kNoDecoderMemory, Rate(0.18), kModeNotTold,
     {ReadSgiHeader, nullptr, true}, FIF_UNKNOWN},
    // Uncompressed, one bit a pixel at the densest: 8 over the bitmap's bits.
    {FIF_PBM, FoundBy::kSignature, {"P1"sv, "P2"sv, "P3"sv, "P4"sv, "P5"sv, "P6"sv},
     {8, 8, true}, kNoDecoderMemory, Rate(0.21), kModeTold, kLibraryHeader, FIF_UNKNOWN},
    {FIF_PFM, FoundBy::kSignature, {"PF"sv, "Pf"sv},
     {1, 0, false}, kNoDecoderMemory, Rate(0.03), kNeverPlain, kLibraryHeader, FIF_UNKNOWN},
    // DXT1: 4 bits a pixel; the survey refuses DXT (32 bits).
    {FIF_DDS, FoundBy::kSignature, {"DDS "sv},
     {2, 0, false}, kOneBitmap, Rate(0.3), kModeTold,
     {ReadDdsHeader, nullptr, true}, FIF_UNKNOWN},
    // Runs of 127 in 2 bytes on each of 4 channels.
    {FIF_HDR, FoundBy::kSignature, {"#?RADIANCE"sv, "#?RGBE"sv},
     {16, 0, false}, kNoDecoderMemory, Rate(0.03), kNeverPlain, kLibraryHeader, FIF_UNKNOWN},
    {FIF_EXR, FoundBy::kSignature, {"\x76\x2F\x31\x01"sv},
     {0, 0, false}, kNoDecoderMemory, Rate(0.03), kNeverPlain, kLibraryHeader, FIF_UNKNOWN},
    // An icon may hold a PNG of any size; the survey bounds its first image
    // by that image's own format.
    {FIF_ICO, FoundBy::kSignature, {"\0\0\1\0"sv},
     {0, 0, false}, kOneBitmap, Rate(0.3), kModeNotTold,
     {nullptr, ReadIcoImage, true}, FIF_UNKNOWN},
    // At least a character a pixel.
    {FIF_XPM, FoundBy::kSignature, {"/* XPM */"sv},
     {1, 1, false}, {0, 0, true}, Rate(0.18), kModeTold, kLibraryHeader, FIF_UNKNOWN},
    // Found by other checks of the content, or by the name. Targa's
    // run-length: 128 8-bit pixels in 2 bytes.
    {FIF_TARGA, FoundBy::kOtherChecks, {},
     {64, 0, false}, kOneBitmap, Rate(0.3), kModeTold,
     {ReadTgaHeader, nullptr, true}, FIF_UNKNOWN},
    {FIF_PICT, FoundBy::kOtherChecks, {},
     {64 * 8, 64, false}, kNoDecoderMemory, Rate(0.03), kModeNotTold,
     {ReadPictFrame, nullptr, true}, FIF_UNKNOWN},
    {FIF_CUT, FoundBy::kOtherChecks, {},
     {64, 64, false}, kNoDecoderMemory, Rate(0.03), kModeNotTold, kLibraryHeader, FIF_UNKNOWN},
    {FIF_WBMP, FoundBy::kOtherChecks, {},
     {8, 0, false}, kNoDecoderMemory, Rate(0.03), kOneBit, kLibraryHeader, FIF_UNKNOWN},
    {FIF_XBM, FoundBy::kOtherChecks, {},
     {8, 0, false}, kNoDecoderMemory, Rate(0.03), kOneBit, kLibraryHeader, FIF_UNKNOWN},
    // A Commodore 64 picture: always 320 x 200.
    {FIF_KOALA, FoundBy::kOtherChecks, {},
     {8, 0, false}, kNoDecoderMemory, Rate(0.03), {false, true, 0, 320, 200},
     kLibraryHeader, FIF_UNKNOWN},
    // A Photo CD picture as the library loads it by default: the base
    // picture, 768 x 512.
    {FIF_PCD, FoundBy::kOtherChecks, {},
     {1, 0, false}, kNoDecoderMemory, Rate(0.03), {false, true, 24, 768, 512},
     kLibraryHeader, FIF_UNKNOWN},
    // A camera's raw file without a TIFF wrapper: at least a bit a photosite.
    {FIF_RAW, FoundBy::kOtherChecks, {},
     {8, 0, false}, {0, 10, false}, Rate(1), kModeNotTold, kLibraryHeader, FIF_UNKNOWN},
    // Fax: a row may be coded as the one above it in a bit; no bound.
    {FIF_FAXG3, FoundBy::kNameOnly, {},
     {0, 0, false}, kNoDecoderMemory, Rate(0.03), kOneBit, kLibraryHeader, FIF_UNKNOWN},
};

const size_t kFormatRowCount = sizeof kFormatRows / sizeof kFormatRows[0];

const FormatRow kUnknownFormatRow{
    FIF_UNKNOWN, FoundBy::kNameOnly, {}, {0, 0, false}, kOneBitmap, Rate(0.3), kModeNotTold,
    kLibraryHeader, FIF_UNKNOWN};

namespace {

// The other names the library gives a row's coding: it names every PNM file
// by its content FIF_PBM, and by its name any of the six.
const struct {
    FREE_IMAGE_FORMAT name;
    FREE_IMAGE_FORMAT row;
} kOtherNames[] = {
    {FIF_PBMRAW, FIF_PBM}, {FIF_PGM, FIF_PBM}, {FIF_PGMRAW, FIF_PBM},
    {FIF_PPM, FIF_PBM},    {FIF_PPMRAW, FIF_PBM},
};

}  // namespace

const FormatRow* FindFormatRow(FREE_IMAGE_FORMAT format) {
    for (const FormatRow& row : kFormatRows) {
        if (row.format == format) {
            return &row;
        }
    }
    return nullptr;
}

const FormatRow& FormatRowOf(FREE_IMAGE_FORMAT format) {
    for (const auto& other : kOtherNames) {
        if (other.name == format) {
            format = other.row;
        }
    }
    const FormatRow* row = FindFormatRow(format);
    return row != nullptr ? *row : kUnknownFormatRow;
}

double CeilingPixelsAByte(const FormatRow& row) {
    return row.pixels_a_byte.densest;
}

double CeilingSecondsAMegapixel(const FormatRow& row) {
    return row.rate.seconds_a_megapixel + kScanMsAMegapixel / 1000 * row.rate.most_scan_components;
}

double CeilingDecoderBytesAPixel(const FormatRow& row) {
    return 4 * row.decoder.bitmaps + row.decoder.bytes_a_pixel;
}

