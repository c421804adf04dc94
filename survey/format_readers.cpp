#include "survey/format_readers.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "survey/format_table.h"
#include "survey/header_survey.h"
#include "survey/jpeg_header.h"
#include "survey/tiff_layout.h"
#include "system/checked_math.h"

namespace {

// The text of a refusal that gives figures: one run surveys one file.
char refusal_text[160];

// JPEG: the APPn and COM segments kept (jpeg_header.h), and the scans of
// each component that need no bytes (ReadJpegMarkers).
constexpr uint64_t kMostJpegSegments = 4096;
constexpr unsigned kFreeScansAComponent = 14;

// Headers found by walking a container's boxes or chunks: at most this many
// are walked (a file holds a handful before its header), so that a file of
// empty boxes costs little.
constexpr int kMostBoxesWalked = 4096;

// An animated WebP: the library's reader parses every frame of the
// container before it decodes the first, in a time that grows with the
// square of their count (10,000 frames 0.27 s, 30,000 frames 2.1 s,
// 100,000 beyond 5 s on the machine of the format table's rates).
constexpr uint64_t kMostWebPFrames = 16384;

// PNG text: the library inflates every zTXt and iTXt chunk, each up to the
// 8 MB that libpng allows a chunk (a chunk declaring more stops there),
// about 9 ms a megabyte inflated (ten chunks of 7.9 MB: 0.72 s). Counted
// three times over in the time, and refused beyond 256 MB in all, 32 such
// chunks: a picture's text is a few kilobytes.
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
    if (SaturatingAdd(offset, 8) > end || !ReadAt(input, start, offset, bytes, 8)) {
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
        if (SaturatingAdd(offset, 16) > end || !ReadAt(input, start, offset + 8, bytes + 8, 8)) {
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
    return box.contents + Least(box.length, UINT64_MAX / 4) + padding;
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

}  // namespace

// GIF: the first image's size (the library decodes that one frame, not the
// logical screen), found by walking the blocks before it in the stream.
void ReadGifFrame(std::FILE* input, long, uint64_t, HeaderFacts* header) {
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
}

// JP2: the image header box ("ihdr": the height, the width, the components
// and their bits) in the header box ("jp2h"), wherever it lies in the file.
void ReadJp2Boxes(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header) {
    Box jp2h{}, ihdr{};
    unsigned char bytes[11];
    if (FindBox(input, start, 0, file_size, Boxes::kIso, "jp2h", &jp2h) &&
        FindBox(input, start, jp2h.contents, Least(file_size, AfterBox(jp2h, Boxes::kIso)),
                Boxes::kIso, "ihdr", &ihdr) &&
        ihdr.length >= sizeof bytes && ReadAt(input, start, ihdr.contents, bytes, sizeof bytes)) {
        header->height = BigEndian32(bytes);
        header->width = BigEndian32(bytes + 4);
        header->bits = BitsOfComponents(BigEndian16(bytes + 8), (bytes[10] & 0x7F) + 1u);
    }
}

// IFF: FORM, its size and its type (ILBM or PBM), then chunks; the bitmap
// header ("BMHD") gives the width and the height.
void ReadIffChunks(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header) {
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
void ReadIcoImage(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header) {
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
    const double bits = static_cast<double>(Most(LittleEndian16(image + 14), 1));
    const uint64_t compression = LittleEndian32(image + 16);
    header->pixels_a_byte = compression == 1 || compression == 2 ? 0 : 8 / bits;
}

// An animated WebP: its frames ("ANMF" chunks of the RIFF container),
// counted up to one past kMostWebPFrames (and up to kMostBoxesWalked other
// chunks); a reason when there are more.
void CountWebPFrames(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header) {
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
        header->refusal = SurveyRefusal("it has more than %" PRIu64 " frames", kMostWebPFrames);
    }
}

// PNG: the most that its text chunks inflate to, over every chunk of the
// file; a reason when that is more than kMostTextInflated.
void CountPngText(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header) {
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
        header->refusal = SurveyRefusal("its text chunks can inflate to more than %s", figure);
    }
}



// JPEG-2000's codestream: SOC, then SIZ: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz,
// YOsiz, ..., Csiz.
void ReadJ2kSiz(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 43 && bytes[2] == 0xFF && bytes[3] == 0x51) {
        const uint64_t width = BigEndian32(bytes + 8), height = BigEndian32(bytes + 12);
        const uint64_t left = BigEndian32(bytes + 16), top = BigEndian32(bytes + 20);
        if (width > left && height > top) {
            header->width = width - left;
            header->height = height - top;
        }
        header->bits = BitsOfComponents(BigEndian16(bytes + 40), (bytes[42] & 0x7F) + 1u);
    }
}

// DDS: the height, the width, and the pixel format's flags and bits.
void ReadDdsHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 92) {
        header->height = LittleEndian32(bytes + 12);
        header->width = LittleEndian32(bytes + 16);
        const bool compressed = (LittleEndian32(bytes + 80) & 4) != 0;
        // The library builds 32-bit pixels for DXT textures.
        header->bits = compressed ? 32 : static_cast<unsigned>(LittleEndian32(bytes + 88));
        header->pixels_a_byte = compressed ? 0 : 1;
    }
}

// SGI: magic, storage (1: run-length), bytes a channel, dimensions, x, y, z.
void ReadSgiHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 12) {
        header->width = BigEndian16(bytes + 6);
        header->height = BigEndian16(bytes + 8);
        const uint64_t channels = Most(BigEndian16(bytes + 10), 1);
        header->pixels_a_byte = bytes[2] == 1 ? 0 : 1.0 / static_cast<double>(channels);
    }
}

// PICT: a 512-byte preamble, the picture's size, then its frame.
void ReadPictFrame(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 522) {
        const uint64_t top = BigEndian16(bytes + 514), left = BigEndian16(bytes + 516);
        const uint64_t bottom = BigEndian16(bytes + 518), right = BigEndian16(bytes + 520);
        if (bottom > top && right > left) {
            header->width = right - left;
            header->height = bottom - top;
        }
    }
}

// Sun raster: magic, width, height, depth, length, type (2: run-length).
void ReadRasHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 24) {
        header->height = BigEndian32(bytes + 8);
        const unsigned depth = static_cast<unsigned>(BigEndian32(bytes + 12));
        const double bits = std::max(depth, 8u);
        // A run 0x80 n v codes up to 256 bytes in 3.
        header->pixels_a_byte = BigEndian32(bytes + 20) == 2 ? 256.0 / 3 * 8 / bits : 8 / bits;
        if (header->height >= 65536) {
            header->refusal = "the library cannot read a Sun raster of 65536 rows or more";
        }
    }
}

// Targa: image type 9, 10, 11: run-length; then the bits a pixel.
void ReadTgaHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 18) {
        const double bytes_a_pixel = std::max(bytes[16] / 8, 1);
        header->pixels_a_byte = bytes[2] >= 9 ? 128 / (1 + bytes_a_pixel) : 1 / bytes_a_pixel;
    }
}

// PCX: encoding (1: run-length), bits a plane, ..., planes.
void ReadPcxHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 66) {
        const double bits = std::max<int>(bytes[3], 1), planes = std::max<int>(bytes[65], 1);
        header->pixels_a_byte = (bytes[2] == 1 ? 31.5 : 1) * 8 / bits / planes;
    }
}

// BMP: compression 1 and 2 are run-length, whose deltas may skip any pixel.
void ReadBmpHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 34) {
        const uint64_t compression = LittleEndian32(bytes + 30);
        const double bits = static_cast<double>(Most(LittleEndian16(bytes + 28), 1));
        header->pixels_a_byte = compression == 1 || compression == 2 ? 0 : 8 / bits;
    }
}

// PNG: the signature, then IHDR: width, height, bits a sample, colour type.
void ReadPngHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 26 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        const int channels[] = {1, 0, 3, 1, 2, 0, 4};
        const int type = bytes[25];
        const int bits = bytes[24] * (type <= 6 ? channels[type] : 0);
        if (bits > 0) {
            // Deflate's 1032:1, over the bits of the file's own pixels.
            header->pixels_a_byte = 1032.0 * 8 / bits;
        }
    }
}

// MNG: the signature, then MHDR: the frame's width and height.
void ReadMngHeader(const unsigned char* bytes, size_t length, HeaderFacts* header) {
    if (length >= 24 && std::memcmp(bytes + 12, "MHDR", 4) == 0) {
        header->width = BigEndian32(bytes + 16);
        header->height = BigEndian32(bytes + 20);
    }
}

// JPEG: the frame and the scans from the markers (the library's header-only
// load of a progressive file would decode every scan).
void ReadJpegMarkers(std::FILE* input, long, uint64_t, HeaderFacts* header) {
    JpegLayout layout{};
    if (!ReadJpegLayout(input, &layout) || layout.height == 0) {
        return;  // the library says what is wrong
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
    const uint64_t most_scans = kMostJpegScansAComponent * Most(layout.components, 1);
    if (layout.scans > most_scans) {
        header->refusal = SurveyRefusal("it has %" PRIu64 " scans, more than the %" PRIu64
                                        " that a picture of %u components can use",
                                        layout.scans, most_scans,
                                        static_cast<unsigned>(layout.components));
        return;
    }
    if (layout.saved_segments > kMostJpegSegments) {
        header->refusal = SurveyRefusal("it has %" PRIu64 " APP and COM segments, more than the %" PRIu64
                                        " a picture can use",
                                        layout.saved_segments, kMostJpegSegments);
        return;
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
            header->refusal = SurveyRefusal(
                "it has %" PRIu64 " scans, more than its %s of coded data can carry", layout.scans,
                figure);
            return;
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
}

// TIFF: each strip or tile against its own byte count, and the buffer of
// one whole strip or tile beside the bitmap.
void ReadTiffLayout(std::FILE* input, long, uint64_t file_size, HeaderFacts* header) {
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
            header->seconds_a_megapixel = FormatRowOf(FIF_JPEG).rate.seconds_a_megapixel;
        }
    }
}

const char* SurveyRefusal(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(refusal_text, sizeof refusal_text, format, arguments);
    va_end(arguments);
    return refusal_text;
}
