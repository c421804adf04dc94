#pragma once

#include <cstdint>
#include <cstdio>

// The layout of a TIFF file's first picture (the one the library loads),
// read from its first image file directory without touching the pixel
// data, and whether each strip or tile can hold what it declares.

struct TiffLayout {
    bool found;               // the first directory was read; when false the
                              // fields below are 0 and the library's own
                              // reader is left to say what is wrong
    bool big_tiff;            // BigTIFF (64-bit offsets)
    bool big_endian;          // "MM" byte order
    uint32_t width;
    uint32_t height;
    uint32_t samples_per_pixel;
    uint32_t bits_per_sample;  // of the first sample
    uint32_t sample_format;    // 1 unsigned, 2 signed, 3 floating point
    uint32_t photometric;      // 0 and 1 grey, 2 RGB, 3 palette, 5 CMYK, 6 YCbCr...;
                               // 0xFFFFFFFF when the directory has none
    uint32_t planar_config;    // 1 samples together, 2 a plane each
    uint32_t compression;      // 1 none, 5 LZW, 7 JPEG, 8 deflate, 32773 PackBits...
    bool tiled;
    uint32_t chunk_width;      // a tile's size, or the width and the rows a strip
    uint32_t chunk_height;
    uint64_t chunks;           // the strips or tiles the picture is made of
    uint64_t chunk_bytes;      // what one whole strip or tile decodes to: the
                               // buffer a reader holds beside the bitmap
    uint64_t largest_data;     // the largest byte count of a strip or tile
    uint64_t data_bytes;       // the byte counts added up (shared data counts
                               // once for every strip or tile that uses it)
    uint64_t bytes_read;       // the work done
};

// CheckTiffLayout reads the header and the first directory of the TIFF
// `file` from where it stands (both byte orders, classic TIFF and BigTIFF;
// offsets count from there and `file_size` bytes follow), fills `layout` and
// leaves the stream where it stood. The strips' or tiles' offsets and byte
// counts are read in turn, never the data itself.
//
// Returns null when the picture is plausible, else a short reason for the
// user: a strip or tile with no bytes, one that lies past the end of the
// file, or one whose bytes cannot hold what it declares, for the
// compressions whose expansion is bounded. A strip or tile may share its
// data with others (a 65536 x 65536 picture in 18.5 KB), so each is held to
// its own byte count, never the whole picture to the file's size. What one
// strip or tile of D decoded bytes needs at least:
// - no compression: D bytes;
// - PackBits: 2 bytes for every 128 (a repeat run);
// - LZW: D / 2560 (a 12-bit code stands for at most 3839 bytes once the
//   table is full and no clear code comes);
// - deflate: D / 1032 (a match of 258 bytes in 2 bits);
// - CCITT fax (modified Huffman, T.4, T.6): 1 bit a row (a row coded as
//   the one above it);
// - JPEG, and every other compression (LZMA, Zstandard, WebP, JBIG...): no
//   floor (arithmetic-coded JPEG and others have none).
// A file whose structure cannot be read (no TIFF header, the directory or
// the offset arrays past the end) gives null with `found` false: the
// library refuses it at once with its own message.
const char* CheckTiffLayout(std::FILE* file, uint64_t file_size, TiffLayout* layout);
