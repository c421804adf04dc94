#include "survey/header_survey.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "survey/jpeg_header.h"
#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "survey/tiff_layout.h"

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
// | BMP            | 8 / file's bits, run-length   | 0                   | 0.00     | 0.03   |
// |                |   none                        |                     |          |        |
// | PCX            | 31.5 x 8 / bits / planes      | 0                   | 0.00     | 0.03   |
// | RAS            | 256 / 3 x 8 / file's bits     | 0                   | 0.01     | 0.03   |
// |                |   (RLE; 85.16 made)           |                     |          |        |
// | TGA            | 128 / (1 + bytes) (RLE)       | 0                   | 0.00     | 0.03   |
// | PSD            | 64 (PackBits 128:2)           | 1 bitmap            | 0.01     | 0.03   |
// | IFF, PICT, CUT | 64 (PackBits 128:2)           | 0                   |   -      | 0.03   |
// | SGI            | 1 / channels, run-length none | 0                   | 0.06     | 0.18   |
// | PNM            | 8 / B (uncompressed)          | 0                   | 0.07     | 0.21   |
// | XPM            | 1 (a character a pixel)       | the file            | 0.06     | 0.18   |
// | DDS            | 1 uncompressed, DXT refused   | 0                   |   -      | 0.03   |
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

namespace {

void Quiet(FREE_IMAGE_FORMAT, const char*) {}

// The text of a refusal that gives figures: one run surveys one file.
char refusal_text[160];

constexpr uint64_t kMebibyte = uint64_t{1} << 20;
constexpr uint64_t kFloorMs = 2000;
constexpr double kFilterAndEncodeMsPerMegapixel = 150;
// Each scan of a progressive JPEG, a megapixel and a component of the scan:
// three times the 0.095 ms measured (a 4096 x 4096 colour picture in 10,
// 883 and 1500 scans: 0.6, 1.89 and 2.99 s for a whole run). And the scans
// counted when the markers cannot be walked (the library then refuses the
// file at once): the most that one decoder library accepts.
constexpr double kScanMsPerMegapixel = 0.3;
constexpr double kScansUnknown = 500;

// JPEG: the APPn and COM segments kept (jpeg_header.h), and the scans of
// each component that need no bytes (ReadJpeg).
constexpr uint64_t kMostJpegSegments = 4096;
constexpr unsigned kFreeScansAComponent = 14;

// GIF: a code of 12 bits stands for at most 4096 pixels (each of the 4096
// entries of the table is one pixel longer than the one it extends), so
// 4096 pixels in 12 bits at best. A one-colour picture coded with 2-bit
// codes and no clear code once the table is full reaches 4091 pixels a
// code, 2727 a byte (tools/handmade_images.h, DensestGif: 2623 a byte for
// the whole of a 16000 x 16000 file).
constexpr double kGifPixelsAByte = 4096.0 * 8 / 12;

// Headers found by walking a container's boxes or chunks: at most this many
// are walked (a file holds a handful before its header), so that a file of
// empty boxes costs little.
constexpr int kMostBoxesWalked = 4096;

// An animated WebP: the library's reader parses every frame of the
// container before it decodes the first, in a time that grows with the
// square of their count (10,000 frames 0.27 s, 30,000 frames 2.1 s,
// 100,000 beyond 5 s on the machine of the table).
constexpr uint64_t kMostWebPFrames = 16384;

// PNG text: the library inflates every zTXt and iTXt chunk, each up to the
// 8 MB that libpng allows a chunk (a chunk declaring more stops there),
// about 9 ms a megabyte inflated (ten chunks of 7.9 MB: 0.72 s). Counted
// three times over in the time, and refused beyond 256 MB in all, 32 such
// chunks: a picture's text is a few kilobytes.
constexpr double kTextInflateMsPerMegabyte = 27;
constexpr double kMostTextInflated = 256e6;
constexpr double kLargestInflatedChunk = 8e6;
constexpr double kDeflateRatio = 1032;

uint64_t BigEndian16(const unsigned char* bytes) {
    return uint64_t{bytes[0]} << 8 | bytes[1];
}

uint64_t BigEndian32(const unsigned char* bytes) {
    return uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 |
           bytes[3];
}

uint64_t LittleEndian16(const unsigned char* bytes) {
    return bytes[0] | uint64_t{bytes[1]} << 8;
}

uint64_t LittleEndian32(const unsigned char* bytes) {
    return LittleEndian16(bytes) | LittleEndian16(bytes + 2) << 16;
}

// What a header says, as far as it is read here.
struct Header {
    uint64_t width;
    uint64_t height;
    unsigned bits;          // bits a pixel of the bitmap the library builds; 0: not known
    bool plain_bitmap;      // not 16-bit, floating point or complex samples
    double pixels_a_byte;   // the densest legitimate coding; 0: no bound
    double decoder_bitmaps;  // the decoder's working memory, in bitmaps
    double decoder_bytes;    // and in bytes a pixel
    double seconds_a_megapixel;
    bool counts_scans;      // progressive JPEG: each scan decodes every block again
    bool holds_file;        // the library reads the whole file into memory
    double decoder_buffer;  // and in bytes for the whole picture (JPEG, TIFF)
    double scan_components; // progressive JPEG: the components of every scan
    double least_bytes;     // the fewest bytes that can code the picture
    double coded_bytes;     // the bytes that code the picture, when not the
                            // whole file (an icon's first image); 0: the file's
    double text_bytes;      // PNG: the most its text chunks inflate to
    const char* refusal;
};

// The first bytes of the input, which is left where it was. False when the
// stream cannot be put back.
bool ReadFirstBytes(std::FILE* input, long start, unsigned char* bytes, size_t size,
                    size_t* length) {
    *length = std::fread(bytes, 1, size, input);
    std::clearerr(input);
    return std::fseek(input, start, SEEK_SET) == 0;
}

// GIF: the first image's size (the library decodes that one frame, not the
// logical screen), found by walking the blocks before it in the stream.
// Returns false when the stream cannot be put back.
bool ReadGifFrameSize(std::FILE* input, long start, Header* header) {
    unsigned char screen[13];
    bool found = false;
    if (std::fread(screen, 1, sizeof screen, input) == sizeof screen) {
        long skip = (screen[10] & 0x80) != 0 ? 3L << ((screen[10] & 7) + 1) : 0;
        bool walking = std::fseek(input, skip, SEEK_CUR) == 0;
        while (walking) {
            const int introducer = std::fgetc(input);
            if (introducer == 0x2C) {
                unsigned char descriptor[8];
                if (std::fread(descriptor, 1, sizeof descriptor, input) == sizeof descriptor) {
                    header->width = LittleEndian16(descriptor + 4);
                    header->height = LittleEndian16(descriptor + 6);
                    found = true;
                }
                break;
            }
            // An extension: its label, then sub-blocks up to an empty one.
            if (introducer != 0x21 || std::fgetc(input) == EOF) {
                break;
            }
            for (;;) {
                const int length = std::fgetc(input);
                if (length <= 0) {
                    walking = length == 0;
                    break;
                }
                if (std::fseek(input, length, SEEK_CUR) != 0) {
                    walking = false;
                    break;
                }
            }
        }
    }
    if (!found) {
        header->width = header->height = 0;
    }
    std::clearerr(input);
    return std::fseek(input, start, SEEK_SET) == 0;
}

// The bits a pixel of the bitmap the library builds for JPEG-2000 pixels of
// `components` samples of `depth` bits; 0 when that is not known here.
unsigned BitsOfComponents(uint64_t components, unsigned depth) {
    if (depth > 8 || components == 0 || components > 4) {
        return 0;
    }
    return static_cast<unsigned>(components == 2 ? 0 : components * 8);
}

// Reads `size` bytes at `offset` past the stream's `start`; false when the
// file holds fewer there.
bool ReadAt(std::FILE* input, long start, uint64_t offset, unsigned char* bytes, size_t size) {
    if (offset > static_cast<uint64_t>(LONG_MAX - start)) {
        return false;
    }
    return std::fseek(input, start + static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(bytes, 1, size, input) == size;
}

// A box of an ISO container (JP2) or a chunk of a RIFF or IFF file: its
// type, where its contents start and how long they are.
struct Box {
    char type[4];
    uint64_t contents;
    uint64_t length;
};

// The box or chunk at `offset` of the stream, within `end`. JP2 boxes
// (kIso): the type after a 32-bit big-endian length that counts the box's
// own 8 bytes (1: a 64-bit length follows; 0: up to the end). IFF and RIFF
// chunks: the type, then a 32-bit length of the contents only (big-endian
// for IFF, little-endian for RIFF), padded to an even length. False when no
// whole box header is there.
enum class Boxes { kIso, kIff, kRiff };
bool ReadBox(std::FILE* input, long start, uint64_t offset, uint64_t end, Boxes kind, Box* box) {
    unsigned char bytes[16];
    if (offset + 8 > end || !ReadAt(input, start, offset, bytes, 8)) {
        return false;
    }
    box->contents = offset + 8;
    if (kind == Boxes::kRiff || kind == Boxes::kIff) {
        // The type, then the length.
        std::memcpy(box->type, bytes, 4);
        box->length = kind == Boxes::kRiff ? LittleEndian32(bytes + 4) : BigEndian32(bytes + 4);
        return true;
    }
    std::memcpy(box->type, bytes + 4, 4);
    const uint64_t length = BigEndian32(bytes);
    if (length == 0) {
        box->length = end - box->contents;
    } else if (length == 1) {
        if (offset + 16 > end || !ReadAt(input, start, offset + 8, bytes + 8, 8)) {
            return false;
        }
        const uint64_t wide = BigEndian32(bytes + 8) << 32 | BigEndian32(bytes + 12);
        box->contents = offset + 16;
        if (wide < 16) {
            return false;
        }
        box->length = wide - 16;
    } else if (length < 8) {
        return false;
    } else {
        box->length = length - 8;
    }
    return true;
}

// The offset of the box or chunk after `box`.
uint64_t AfterBox(const Box& box, Boxes kind) {
    const uint64_t padding = kind == Boxes::kIso ? 0 : box.length & 1;
    return box.contents + std::min<uint64_t>(box.length, UINT64_MAX / 4) + padding;
}

// Finds the first box of `type` among those from `offset` to `end`; false
// when there is none among the first kMostBoxesWalked.
bool FindBox(std::FILE* input, long start, uint64_t offset, uint64_t end, Boxes kind,
             const char* type, Box* found) {
    for (int walked = 0; walked < kMostBoxesWalked; ++walked) {
        if (!ReadBox(input, start, offset, end, kind, found)) {
            return false;
        }
        if (std::memcmp(found->type, type, 4) == 0) {
            return true;
        }
        offset = AfterBox(*found, kind);
    }
    return false;
}

// JP2: the image header box ("ihdr": the height, the width, the components
// and their bits) in the header box ("jp2h"), wherever it lies in the file.
void ReadJp2Header(std::FILE* input, long start, uint64_t file_size, Header* header) {
    Box jp2h{}, ihdr{};
    unsigned char bytes[11];
    if (FindBox(input, start, 0, file_size, Boxes::kIso, "jp2h", &jp2h) &&
        FindBox(input, start, jp2h.contents, std::min(file_size, AfterBox(jp2h, Boxes::kIso)),
                Boxes::kIso, "ihdr", &ihdr) &&
        ihdr.length >= sizeof bytes && ReadAt(input, start, ihdr.contents, bytes, sizeof bytes)) {
        header->height = BigEndian32(bytes);
        header->width = BigEndian32(bytes + 4);
        header->bits = BitsOfComponents(BigEndian16(bytes + 8), (bytes[10] & 0x7F) + 1u);
    }
}

// IFF: FORM, its size and its type (ILBM or PBM), then chunks; the bitmap
// header ("BMHD") gives the width and the height.
void ReadIffHeader(std::FILE* input, long start, uint64_t file_size, Header* header) {
    Box bmhd{};
    unsigned char bytes[4];
    if (FindBox(input, start, 12, file_size, Boxes::kIff, "BMHD", &bmhd) && bmhd.length >= 4 &&
        ReadAt(input, start, bmhd.contents, bytes, sizeof bytes)) {
        header->width = BigEndian16(bytes);
        header->height = BigEndian16(bytes + 2);
    }
}

// ICO: the library loads the first image of the directory, a PNG file or a
// BMP without its file header, whose height counts its mask too. Its bound
// is its own format's, over the bytes from its start to the end of the file.
void ReadIcoImage(std::FILE* input, long start, uint64_t file_size, Header* header) {
    unsigned char entry[16], image[32];
    if (!ReadAt(input, start, 6, entry, sizeof entry)) {
        return;
    }
    const uint64_t offset = LittleEndian32(entry + 12);
    if (offset >= file_size || !ReadAt(input, start, offset, image, sizeof image)) {
        return;
    }
    header->coded_bytes = static_cast<double>(file_size - offset);
    if (std::memcmp(image, "\x89PNG", 4) == 0) {
        const int channels[] = {1, 0, 3, 1, 2, 0, 4};
        const int type = image[25];
        const int bits = image[24] * (type <= 6 ? channels[type] : 0);
        header->pixels_a_byte = kDeflateRatio * 8 / std::max(bits, 1);
        return;
    }
    const double bits = std::max<uint64_t>(LittleEndian16(image + 14), 1);
    const uint64_t compression = LittleEndian32(image + 16);
    header->pixels_a_byte = compression == 1 || compression == 2 ? 0 : 8 / bits;
}

// An animated WebP: its frames ("ANMF" chunks of the RIFF container),
// counted up to one past kMostWebPFrames (and up to kMostBoxesWalked other
// chunks); a reason when there are more.
void CountWebPFrames(std::FILE* input, long start, uint64_t file_size, Header* header) {
    uint64_t frames = 0;
    int others = 0;
    Box chunk{};
    for (uint64_t offset = 12; frames <= kMostWebPFrames && others < kMostBoxesWalked &&
                               ReadBox(input, start, offset, file_size, Boxes::kRiff, &chunk);
         offset = AfterBox(chunk, Boxes::kRiff)) {
        const bool frame = std::memcmp(chunk.type, "ANMF", 4) == 0;
        frames += frame;
        others += !frame;
    }
    if (frames > kMostWebPFrames) {
        std::snprintf(refusal_text, sizeof refusal_text, "it has more than %" PRIu64 " frames",
                      kMostWebPFrames);
        header->refusal = refusal_text;
    }
}

// PNG: the most that its text chunks inflate to, over every chunk of the
// file; a reason when that is more than kMostTextInflated.
void CountPngText(std::FILE* input, long start, uint64_t file_size, Header* header) {
    unsigned char bytes[8];
    for (uint64_t offset = 8; offset + 12 <= file_size;) {
        if (!ReadAt(input, start, offset, bytes, sizeof bytes)) {
            break;
        }
        const double length = static_cast<double>(BigEndian32(bytes));
        if (std::memcmp(bytes + 4, "tEXt", 4) == 0) {
            header->text_bytes += length;
        } else if (std::memcmp(bytes + 4, "zTXt", 4) == 0 ||
                   std::memcmp(bytes + 4, "iTXt", 4) == 0) {
            header->text_bytes += std::min(length * kDeflateRatio, kLargestInflatedChunk);
        } else if (std::memcmp(bytes + 4, "IEND", 4) == 0) {
            break;
        }
        offset += 12 + BigEndian32(bytes);
    }
    if (header->text_bytes > kMostTextInflated) {
        char figure[32];
        DescribeBytes(static_cast<uint64_t>(kMostTextInflated), figure, sizeof figure);
        std::snprintf(refusal_text, sizeof refusal_text,
                      "its text chunks can inflate to more than %s", figure);
        header->refusal = refusal_text;
    }
}

// The sizes that formats without a header-only load declare, from their first
// bytes; also the facts of the formats whose bound depends on their coding.
void ReadFirstBytesHeader(const unsigned char* bytes, size_t length, FREE_IMAGE_FORMAT format,
                          Header* header) {
    switch (format) {
    case FIF_J2K:
        // SOC, then SIZ: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, ..., Csiz.
        if (length >= 43 && bytes[2] == 0xFF && bytes[3] == 0x51) {
            const uint64_t width = BigEndian32(bytes + 8), height = BigEndian32(bytes + 12);
            const uint64_t left = BigEndian32(bytes + 16), top = BigEndian32(bytes + 20);
            if (width > left && height > top) {
                header->width = width - left;
                header->height = height - top;
            }
            header->bits = BitsOfComponents(BigEndian16(bytes + 40), (bytes[42] & 0x7F) + 1u);
        }
        break;
    case FIF_DDS:
        if (length >= 92) {
            header->height = LittleEndian32(bytes + 12);
            header->width = LittleEndian32(bytes + 16);
            const bool compressed = (LittleEndian32(bytes + 80) & 4) != 0;
            // The library builds 32-bit pixels for DXT textures.
            header->bits = compressed ? 32 : static_cast<unsigned>(LittleEndian32(bytes + 88));
            header->pixels_a_byte = compressed ? 0 : 1;
        }
        break;
    case FIF_SGI:
        // Magic, storage (1: run-length), bytes a channel, dimensions, x, y, z.
        if (length >= 12) {
            header->width = BigEndian16(bytes + 6);
            header->height = BigEndian16(bytes + 8);
            const uint64_t channels = std::max<uint64_t>(BigEndian16(bytes + 10), 1);
            header->pixels_a_byte = bytes[2] == 1 ? 0 : 1.0 / static_cast<double>(channels);
        }
        break;
    case FIF_PICT:
        // A 512-byte preamble, the picture's size, then its frame.
        if (length >= 522) {
            const uint64_t top = BigEndian16(bytes + 514), left = BigEndian16(bytes + 516);
            const uint64_t bottom = BigEndian16(bytes + 518), right = BigEndian16(bytes + 520);
            if (bottom > top && right > left) {
                header->width = right - left;
                header->height = bottom - top;
            }
        }
        break;
    case FIF_RAS:
        // Magic, width, height, depth, length, type (2: run-length).
        if (length >= 24) {
            header->height = BigEndian32(bytes + 8);
            const unsigned depth = static_cast<unsigned>(BigEndian32(bytes + 12));
            const double bits = std::max(depth, 8u);
            // A run 0x80 n v codes up to 256 bytes in 3.
            header->pixels_a_byte =
                BigEndian32(bytes + 20) == 2 ? 256.0 / 3 * 8 / bits : 8 / bits;
            if (header->height >= 65536) {
                header->refusal = "the library cannot read a Sun raster of 65536 rows or more";
            }
        }
        break;
    case FIF_TARGA:
        // Image type 9, 10, 11: run-length; then the bits a pixel.
        if (length >= 18) {
            const double bytes_a_pixel = std::max(bytes[16] / 8, 1);
            header->pixels_a_byte =
                bytes[2] >= 9 ? 128 / (1 + bytes_a_pixel) : 1 / bytes_a_pixel;
        }
        break;
    case FIF_PCX:
        // Encoding (1: run-length), bits a plane, ..., planes.
        if (length >= 66) {
            const double bits = std::max<int>(bytes[3], 1), planes = std::max<int>(bytes[65], 1);
            header->pixels_a_byte = (bytes[2] == 1 ? 31.5 : 1) * 8 / bits / planes;
        }
        break;
    case FIF_BMP:
        // Compression 1 and 2 are run-length, whose deltas may skip any pixel.
        if (length >= 34) {
            const uint64_t compression = LittleEndian32(bytes + 30);
            const double bits = std::max<uint64_t>(LittleEndian16(bytes + 28), 1);
            header->pixels_a_byte = compression == 1 || compression == 2 ? 0 : 8 / bits;
        }
        break;
    case FIF_PNG:
        // The signature, then IHDR: width, height, bits a sample, colour type.
        if (length >= 26 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
            const int channels[] = {1, 0, 3, 1, 2, 0, 4};
            const int type = bytes[25];
            const int bits = bytes[24] * (type <= 6 ? channels[type] : 0);
            if (bits > 0) {
                // Deflate's 1032:1, over the bits of the file's own pixels.
                header->pixels_a_byte = 1032.0 * 8 / bits;
            }
        }
        break;
    case FIF_MNG:
        // The signature, then MHDR: the frame's width and height.
        if (length >= 24 && std::memcmp(bytes + 12, "MHDR", 4) == 0) {
            header->width = BigEndian32(bytes + 16);
            header->height = BigEndian32(bytes + 20);
        }
        break;
    case FIF_GIF:
    default:
        break;
    }
}

// The table beside the comment above: the bound, the decoder's memory and
// time of `format`, before its header adds what it knows. The times are
// three times those measured, for slower machines.
Header FormatDefaults(FREE_IMAGE_FORMAT format) {
    Header header{0, 0, 0, true, 0, 0, 0, 0.03, false, false, 0, 0, 0, 0, 0, nullptr};
    switch (format) {
    case FIF_PNG:
        header.pixels_a_byte = 1032 / 4.0;  // 32-bit pixels, until the header says
        header.seconds_a_megapixel = 0.06;
        break;
    case FIF_GIF:
        header.pixels_a_byte = kGifPixelsAByte;
        header.bits = 8;
        header.seconds_a_megapixel = 0.06;
        break;
    case FIF_JPEG:
    case FIF_JNG:
        header.decoder_bitmaps = 2;  // the coefficients of a progressive file
        header.seconds_a_megapixel = 0.09;
        header.counts_scans = true;
        break;
    case FIF_PSD:
        header.pixels_a_byte = 64;
        header.decoder_bitmaps = 1;
        break;
    case FIF_IFF:
    case FIF_PICT:
    case FIF_CUT:
        header.pixels_a_byte = 64;
        break;
    case FIF_PBM:  // the library names every PNM file by this one
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
        header.pixels_a_byte = 8;  // divided by the bits a pixel below
        header.seconds_a_megapixel = 0.21;
        break;
    case FIF_XPM:
        header.pixels_a_byte = 1;  // at least one character a pixel
        header.holds_file = true;
        header.seconds_a_megapixel = 0.18;
        break;
    case FIF_SGI:
        header.seconds_a_megapixel = 0.18;
        break;
    case FIF_TIFF:
        header.decoder_bitmaps = 1;  // a single strip
        header.seconds_a_megapixel = 0.1;
        break;
    case FIF_J2K:
    case FIF_JP2:
        header.decoder_bitmaps = 5;
        header.seconds_a_megapixel = 1.5;
        break;
    case FIF_WEBP:
        header.decoder_bytes = 4;
        header.holds_file = true;
        header.seconds_a_megapixel = 0.09;
        break;
    case FIF_RAW:
        header.decoder_bytes = 10;
        header.seconds_a_megapixel = 1;
        break;
    case FIF_KOALA:
        // A Commodore 64 picture: always 320 x 200.
        header.width = 320;
        header.height = 200;
        break;
    case FIF_PCD:
        // A Photo CD picture as the library loads it by default: the base size.
        header.width = 768;
        header.height = 512;
        header.bits = 24;
        break;
    case FIF_XBM:
    case FIF_WBMP:
    case FIF_FAXG3:
        // Always one bit a pixel.
        header.bits = 1;
        break;
    case FIF_HDR:
    case FIF_EXR:
    case FIF_PFM:
        header.plain_bitmap = false;
        break;
    default:
        header.decoder_bitmaps = 1;
        header.seconds_a_megapixel = 0.3;
        break;
    }
    return header;
}

// The bits a pixel in the table that are counted per bit of the bitmap.
bool CountedPerBit(FREE_IMAGE_FORMAT format) {
    switch (format) {
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
        return true;
    default:
        return false;
    }
}

// Whether the bits a pixel and the sample type that the header gives are
// those of the bitmap the library's full load builds, so that a mode the
// filter refuses can be refused before decoding. Checked format by format
// against full loads of each mode; not TIFF, whose header-only load gives
// 32 bits for CMYK pixels that the full load turns into 24, nor JPEG, whose
// size comes from its markers (CMYK is turned into 24 bits too).
bool HeaderTellsTheMode(FREE_IMAGE_FORMAT format) {
    switch (format) {
    case FIF_BMP:
    case FIF_JNG:
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
    case FIF_PCX:
    case FIF_PNG:
    case FIF_RAS:
    case FIF_TARGA:
    case FIF_PSD:
    case FIF_XPM:
    case FIF_HDR:
    case FIF_EXR:
    case FIF_PFM:
    case FIF_DDS:
    case FIF_XBM:
    case FIF_WBMP:
    case FIF_FAXG3:
    case FIF_WEBP:
    case FIF_GIF:
        return true;
    default:
        return false;
    }
}

// JPEG: the frame and the scans from the markers (the library's header-only
// load of a progressive file would decode every scan). False when the
// stream cannot be put back.
bool ReadJpeg(std::FILE* input, long start, Header* header) {
    JpegLayout layout{};
    const bool read = ReadJpegLayout(input, &layout);
    std::clearerr(input);
    if (std::fseek(input, start, SEEK_SET) != 0) {
        return false;
    }
    if (!read || layout.height == 0) {
        return true;  // the library says what is wrong
    }
    header->width = layout.width;
    header->height = layout.height;
    header->bits = layout.components == 1 ? 8 : layout.components == 4 ? 32 : 24;
    header->decoder_bitmaps = 0;
    header->decoder_buffer = static_cast<double>(layout.coefficient_bytes);
    header->counts_scans = false;
    header->scan_components = layout.scans > 1 ? static_cast<double>(layout.scan_components) : 0;
    // A valid script brings each bit of each of the 64 coefficients of a
    // component at most once: a first scan and 13 refinements.
    const uint64_t most_scans = uint64_t{896} * std::max<uint32_t>(layout.components, 1);
    if (layout.scans > most_scans) {
        std::snprintf(refusal_text, sizeof refusal_text,
                      "it has %" PRIu64 " scans, more than the %" PRIu64
                      " that a picture of %u components can use",
                      layout.scans, most_scans, static_cast<unsigned>(layout.components));
        header->refusal = refusal_text;
        return true;
    }
    if (layout.saved_segments > kMostJpegSegments) {
        std::snprintf(refusal_text, sizeof refusal_text,
                      "it has %" PRIu64 " APP and COM segments, more than the %" PRIu64
                      " a picture can use",
                      layout.saved_segments, kMostJpegSegments);
        header->refusal = refusal_text;
        return true;
    }
    // Scans past the first 14 of each component (libjpeg's own scripts use
    // at most 14 in all) are paid for by bytes: a scan of a component codes
    // all its blocks, and Huffman coding spends at least 15 bits on every
    // 32767 of them (the longest end-of-band run). Arithmetic coding has no
    // such floor, yet costs the decoder as much a block: it pays the same.
    const uint64_t free_scans = uint64_t{kFreeScansAComponent} * layout.components;
    if (layout.scan_components > free_scans) {
        const double paid = static_cast<double>(layout.scan_components - free_scans) *
                            std::floor(static_cast<double>(layout.fewest_blocks) / 32767) * 15 / 8;
        if (paid > static_cast<double>(layout.scan_bytes)) {
            char figure[32];
            DescribeBytes(layout.scan_bytes, figure, sizeof figure);
            std::snprintf(refusal_text, sizeof refusal_text,
                          "it has %" PRIu64 " scans, more than its %s of coded data can carry",
                          layout.scans, figure);
            header->refusal = refusal_text;
            return true;
        }
    }
    const bool huffman = !layout.arithmetic && (layout.coding == kJpegBaseline ||
                                                layout.coding == kJpegExtended ||
                                                layout.coding == kJpegProgressive);
    if (huffman && layout.largest_h != 0 && layout.largest_v != 0) {
        // Every 8 x 8 block costs a DC code and an end of block (2 bits), or
        // 1 bit in the first DC scan of a progressive file.
        const double across = std::ceil(layout.width / (8.0 * layout.largest_h));
        const double down = std::ceil(layout.height / (8.0 * layout.largest_v));
        const double blocks = across * down * layout.blocks_per_mcu;
        header->least_bytes = blocks * (layout.coding == kJpegProgressive ? 1 : 2) / 8;
    }
    return true;
}

// TIFF: each strip or tile against its own byte count, and the buffer of
// one whole strip or tile beside the bitmap.
void ReadTiff(std::FILE* input, uint64_t file_size, Header* header) {
    TiffLayout layout{};
    const char* reason = CheckTiffLayout(input, file_size, &layout);
    if (reason != nullptr) {
        header->refusal = reason;
        return;
    }
    if (layout.found) {
        header->decoder_bitmaps = 0;
        header->decoder_buffer = static_cast<double>(layout.chunk_bytes);
        if (layout.photometric > 3 && layout.photometric != 5) {
            // Read as a whole RGBA raster, then converted.
            header->decoder_bytes = 4;
        }
        if (layout.compression == 6 || layout.compression == 7) {
            header->seconds_a_megapixel = FormatDefaults(FIF_JPEG).seconds_a_megapixel;
        }
    }
}

// The size and the mode from the library's header-only load. The library's
// messages are held back meanwhile: the real load gives them.
void LoadHeader(std::FILE* input, FREE_IMAGE_FORMAT format, HeaderLoad load, Header* header) {
    FreeImage_SetOutputMessage(Quiet);
    FIBITMAP* bitmap = load(input, format);
    if (bitmap != nullptr) {
        header->width = FreeImage_GetWidth(bitmap);
        header->height = FreeImage_GetHeight(bitmap);
        header->bits = FreeImage_GetBPP(bitmap);
        header->plain_bitmap = FreeImage_GetImageType(bitmap) == FIT_BITMAP;
        FreeImage_Unload(bitmap);
    }
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    std::clearerr(input);
}

// `value` in whole units, at most 2^62.
uint64_t Saturated(double value) {
    constexpr double kMost = 4611686018427387904.0;
    return static_cast<uint64_t>(std::min(std::max(value, 0.0), kMost));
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
    const long start = std::ftell(input);
    unsigned char bytes[4096];
    size_t length = 0;
    if (start < 0 || !ReadFirstBytes(input, start, bytes, sizeof bytes, &length)) {
        need.refusal = "it cannot be read again from its start";
        return need;
    }
    Header header = FormatDefaults(format);
    ReadFirstBytesHeader(bytes, length, format, &header);
    if (header.refusal != nullptr) {
        need.refusal = header.refusal;
        return need;
    }
    bool restored = true;
    // Headers that lie anywhere in the file, found by walking its blocks.
    const struct {
        FREE_IMAGE_FORMAT format;
        void (*read)(std::FILE*, long, uint64_t, Header*);
    } kWalks[] = {
        {FIF_JP2, ReadJp2Header},    {FIF_IFF, ReadIffHeader}, {FIF_ICO, ReadIcoImage},
        {FIF_WEBP, CountWebPFrames}, {FIF_PNG, CountPngText},
    };
    for (const auto& walk : kWalks) {
        if (walk.format == format) {
            walk.read(input, start, file_size, &header);
            std::clearerr(input);
            restored = std::fseek(input, start, SEEK_SET) == 0;
        }
    }
    if (!restored || header.refusal != nullptr) {
        // Told below.
    } else if (format == FIF_GIF) {
        restored = ReadGifFrameSize(input, start, &header);
    } else if (format == FIF_JPEG) {
        restored = ReadJpeg(input, start, &header);
    } else if (FreeImage_FIFSupportsNoPixels(format)) {
        if (format == FIF_TIFF) {
            ReadTiff(input, file_size, &header);
            restored = std::fseek(input, start, SEEK_SET) == 0;
        }
        if (header.refusal == nullptr && restored) {
            LoadHeader(input, format, load, &header);
            restored = std::fseek(input, start, SEEK_SET) == 0;
        }
    }
    if (!restored) {
        need.refusal = "it cannot be read again from its start";
        return need;
    }
    if (header.refusal != nullptr) {
        need.refusal = header.refusal;
        return need;
    }
    need.width = header.width;
    need.height = header.height;
    if (HeaderTellsTheMode(format) &&
        (!header.plain_bitmap || (header.bits != 0 && header.bits != 8 && header.bits != 24))) {
        need.unsupported_color_mode = true;
        return need;
    }

    // Unknown bits: the widest bitmap a decoder builds before it is refused.
    // Figures in floating point: a header may declare 2^32 x 2^32 pixels.
    const double bits = header.bits != 0 ? std::max(header.bits, 8u) : 32;
    double width = static_cast<double>(header.width);
    double height = static_cast<double>(header.height);
    const double size = static_cast<double>(file_size);
    const double coded = header.coded_bytes > 0 ? header.coded_bytes : size;
    const double pixels_a_byte =
        CountedPerBit(format) ? header.pixels_a_byte / bits : header.pixels_a_byte;
    if ((pixels_a_byte > 0 && width * height > pixels_a_byte * coded + 4096) ||
        header.least_bytes > size) {
        char figure[32];
        DescribeBytes(static_cast<uint64_t>(coded), figure, sizeof figure);
        std::snprintf(refusal_text, sizeof refusal_text,
                      "its header declares %" PRIu64 " x %" PRIu64
                      " pixels, more than its %s can hold",
                      header.width, header.height, figure);
        need.refusal = refusal_text;
        return need;
    }
    if (width * height == 0) {
        // A header that says nothing: bytes that are not the ones expected,
        // which the library's load refuses at once with its own message.
        return need;
    }
    const double pixels = width * height;
    const double bitmap = std::ceil(width * bits / 32) * 4 * height;
    const double decoder = header.decoder_bitmaps * bitmap + header.decoder_bytes * pixels +
                           header.decoder_buffer;
    need.memory_bytes = Saturated(2 * bitmap + decoder + (header.holds_file ? size : 0) +
                                  bitmap / 16 + 64 * static_cast<double>(kMebibyte));
    need.output_bytes =
        Saturated(pixels * bits / 8 * 3 / 2 + static_cast<double>(kMebibyte));
    const double scans_ms =
        kScanMsPerMegapixel *
        (header.counts_scans ? kScansUnknown * bits / 8 : header.scan_components);
    need.processor_ms = Saturated(
        kFloorMs + kTextInflateMsPerMegabyte * header.text_bytes / 1e6 +
        (header.seconds_a_megapixel * 1000 + scans_ms + kFilterAndEncodeMsPerMegapixel) *
            pixels / 1e6);
    return need;
}
