#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The survey's readers, one a format: each reads what that format's header
// declares into HeaderFacts, starting from the facts its row of the format
// table gives (survey/format_table.h), which chooses the readers.

// What a header says, as far as it is read here.
struct HeaderFacts {
    uint64_t width;
    uint64_t height;
    unsigned bits;           // bits a pixel of the bitmap the library builds; 0: not known
    bool plain_bitmap;       // not 16-bit, floating point or complex samples
    double pixels_a_byte;    // the densest legitimate coding; 0: no bound
    double decoder_bitmaps;  // the decoder's working memory, in bitmaps
    double decoder_bytes;    // and in bytes a pixel
    double seconds_a_megapixel;
    bool counts_scans;       // progressive JPEG: each scan decodes every block again
    bool holds_file;         // the library reads the whole file into memory
    double decoder_buffer;   // and in bytes for the whole picture (JPEG, TIFF)
    double scan_components;  // progressive JPEG: the components of every scan
    double least_bytes;      // the fewest bytes that can code the picture
    double coded_bytes;      // the bytes that code the picture, when not the
                             // whole file (an icon's first image); 0: the file's
    double text_bytes;       // PNG: the most its text chunks inflate to
    const char* refusal;
};

// A reader of the first bytes of the file: `length` of them (up to 4096)
// in `bytes`. The sizes that formats without a header-only load declare,
// and the facts of the formats whose bound depends on their coding.
using FirstBytesReader = void (*)(const unsigned char* bytes, size_t length, HeaderFacts* header);

// A reader of the stream `input`, which stands at `start`, the file's first
// byte, of `file_size` bytes: headers that lie anywhere in the file, found
// by walking its blocks. It may leave the stream anywhere (the survey puts
// it back) and never reads past what it bounds.
using StreamReader = void (*)(std::FILE* input, long start, uint64_t file_size,
                              HeaderFacts* header);

// The first-bytes readers: JPEG-2000's codestream (SIZ), DDS, SGI, PICT,
// Sun raster, Targa, PCX, BMP, PNG (IHDR) and MNG (MHDR).
void ReadJ2kSiz(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadDdsHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadSgiHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadPictFrame(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadRasHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadTgaHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadPcxHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadBmpHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadPngHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);
void ReadMngHeader(const unsigned char* bytes, size_t length, HeaderFacts* header);

// The stream readers: JP2's boxes, IFF's chunks, an icon's first image, an
// animated WebP's frames, PNG's text chunks, GIF's first frame, JPEG's
// markers (survey/jpeg_header.h) and TIFF's layout (survey/tiff_layout.h).
void ReadJp2Boxes(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void ReadIffChunks(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void ReadIcoImage(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void CountWebPFrames(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void CountPngText(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void ReadGifFrame(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void ReadJpegMarkers(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);
void ReadTiffLayout(std::FILE* input, long start, uint64_t file_size, HeaderFacts* header);

// SurveyRefusal writes a refusal that gives figures, printf-style, into the
// survey's one buffer (one run surveys one file) and returns it.
const char* SurveyRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
