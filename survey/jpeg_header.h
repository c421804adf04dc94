#pragma once

#include <cstdint>
#include <cstdio>

// The layout of a JPEG file as its markers tell it, read without decoding:
// the frame (SOFn) and the number of scans, counted by stepping over each
// scan's entropy-coded data.

// Which coding the frame marker names (SOF0 to SOF15, but for DHT, JPG and
// DAC, which are not frames).
enum JpegCoding : uint8_t {
    kJpegBaseline,     // SOF0: Huffman, 8-bit, sequential
    kJpegExtended,     // SOF1 (Huffman) or SOF9 (arithmetic): sequential
    kJpegProgressive,  // SOF2 (Huffman) or SOF10 (arithmetic)
    kJpegLossless,     // SOF3 (Huffman) or SOF11 (arithmetic)
    kJpegHierarchical  // SOF5-SOF7 and SOF13-SOF15: differential frames
};

struct JpegLayout {
    uint8_t frame_marker;     // the SOF marker's second byte, 0xC0 to 0xCF
    JpegCoding coding;
    bool arithmetic;          // SOF9 to SOF15: arithmetic-coded
    uint32_t width;           // as the frame declares them (a height of 0
    uint32_t height;          // is left to a DNL marker, which is not read)
    uint32_t components;
    uint32_t precision;       // bits a sample
    uint32_t largest_h;       // the largest sampling factors of the components
    uint32_t largest_v;
    uint32_t blocks_per_mcu;     // the sum of h * v over the components
    uint64_t scans;              // SOS markers met
    uint64_t scan_components;    // the components of every scan, added up
    uint64_t scan_bytes;         // the entropy-coded data of every scan, added up
    uint64_t saved_segments;     // APP0-APP15 and COM segments, which a decoder
                                 // that keeps them builds a list of
    uint64_t fewest_blocks;      // the 8 x 8 blocks of the component that has fewest
    uint64_t coefficient_bytes;  // the decoder's whole-picture coefficient
                                 // buffer when the file has more than one scan
                                 // (2 bytes a coefficient), else 0
    bool complete;               // the walk reached EOI; false when the file
                                 // ends before (a decoder then warns and fills)
    uint64_t bytes_read;         // the work done: every byte was read once
};

// ReadJpegLayout walks the markers of `file` from where it stands, which
// must be the SOI marker, to EOI or the end of the file, and fills
// `layout`. Entropy-coded data is stepped over (a 0xFF byte is stuffed as
// 0xFF 0x00 and restart markers RST0-RST7 lie inside it), never decoded, so
// the work is one read of the file's bytes. The stream is left where it
// stood. Returns false when the file does not start with SOI, holds no
// frame marker before its end, or cannot be read or put back.
//
// Bounds for the caller, from measurements on this machine (libjpeg-turbo
// 2.1 through the library):
// - Scans. A progressive decoder keeps every coefficient and goes over the
//   picture once a scan, so the scans multiply the work without needing
//   bytes: each scan of a component can be a handful of bytes (one EOB run
//   codes 32767 empty blocks). A script in which every scan brings one more
//   bit of some coefficient has at most 14 scans (a first and 13
//   refinements) for each of the 64 coefficients of each component:
//   scans <= 896 * components keeps every such file (the 883-scan
//   8192x8192 grey picture among them) and refuses the bombs that repeat
//   scans by the thousand. A flat cap of 500, as one decoder library
//   uses, would refuse that valid 883-scan file.
// - Processor time. A progressive file costs on top of a sequential one
//   about 0.00045 s per megapixel for each component of each scan, that is
//   scan_components * megapixels * 0.00045 s (883 scans of one component
//   over 67 megapixels: about 27 s); a sequential file about 0.08 s a
//   megapixel (a noisy photograph).
// - Memory. coefficient_bytes comes on top of the bitmap for a file with
//   more than one scan.
// - Pixels per byte. A Huffman-coded sequential scan spends at least 2
//   bits on every 8x8 block (a DC code and an end of block), a progressive
//   one at least 1 bit a block in its first DC scan; arithmetic coding has
//   no such floor (a flat 16000x16000 picture fits in about 125 bytes), so
//   only the processor-time bound above holds it.
// - Segments kept. The library asks the decoder to keep every APPn and COM
//   segment, in a list that takes a time growing with the square of their
//   count: 4000 empty comments in a 64 x 64 picture 0.03 s for the whole
//   run, 16,000 0.25 s, 100,000 past 5 s. A picture carries a few (Exif,
//   ICC in at most 255 parts, XMP): more than 4096 is refused.
bool ReadJpegLayout(std::FILE* file, JpegLayout* layout);

// The most scans a component that a valid script can use (the bound on
// scans above): each of its 64 coefficients brought in a first scan and 13
// refinements.
constexpr uint64_t kMostJpegScansAComponent = 64 * 14;

