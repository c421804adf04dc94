#include "survey/jpeg_header.h"

#include <algorithm>
#include <cstring>

namespace {

// The file read forward in blocks, so that stepping over entropy-coded data
// looks for 0xFF with memchr instead of a call a byte.
struct ForwardReader {
    std::FILE* file;
    unsigned char block[65536];
    size_t at;
    size_t length;
    uint64_t bytes_read;
    bool failed;  // a read or a seek went wrong (the end of the file is not a failure)
};

// Refill brings the next block when the current one is used up; false at
// the end of the file or on a failure.
bool Refill(ForwardReader* reader) {
    if (reader->at < reader->length) {
        return true;
    }
    reader->at = 0;
    reader->length = std::fread(reader->block, 1, sizeof reader->block, reader->file);
    reader->bytes_read += reader->length;
    if (reader->length == 0 && std::ferror(reader->file)) {
        reader->failed = true;
    }
    return reader->length != 0;
}

// NextByte gives the next byte, or -1 at the end of the file.
int NextByte(ForwardReader* reader) {
    if (!Refill(reader)) {
        return -1;
    }
    return reader->block[reader->at++];
}

// Skip steps over `count` bytes; false when the file ends first.
bool Skip(ForwardReader* reader, uint64_t count) {
    const uint64_t buffered = reader->length - reader->at;
    if (count <= buffered) {
        reader->at += count;
        return true;
    }
    count -= buffered;
    reader->at = reader->length = 0;
    // Past the block, a seek; the read that follows tells whether the file
    // was that long. A segment is at most 65533 bytes, so the offset fits.
    if (std::fseek(reader->file, static_cast<long>(count), SEEK_CUR) != 0) {
        reader->failed = true;
        return false;
    }
    return true;
}

// ReadSegment reads the `length` bytes of a marker segment's body (after
// its two length bytes) into `body`, which holds 65533 bytes.
bool ReadSegment(ForwardReader* reader, size_t length, unsigned char* body) {
    for (size_t done = 0; done < length;) {
        if (!Refill(reader)) {
            return false;
        }
        const size_t part = std::min(length - done, reader->length - reader->at);
        std::memcpy(body + done, reader->block + reader->at, part);
        reader->at += part;
        done += part;
    }
    return true;
}

// SkipEntropyCodedData steps over a scan's data up to the marker that ends
// it and returns that marker's second byte, or -1 at the end of the file.
int SkipEntropyCodedData(ForwardReader* reader) {
    for (;;) {
        if (!Refill(reader)) {
            return -1;
        }
        const void* found =
            std::memchr(reader->block + reader->at, 0xFF, reader->length - reader->at);
        if (found == nullptr) {
            reader->at = reader->length;
            continue;
        }
        reader->at = static_cast<size_t>(static_cast<const unsigned char*>(found) - reader->block) + 1;
        int next = NextByte(reader);
        while (next == 0xFF) {  // fill bytes before a marker
            next = NextByte(reader);
        }
        if (next < 0) {
            return -1;
        }
        const bool stuffed = next == 0x00;
        const bool restart = next >= 0xD0 && next <= 0xD7;
        if (!stuffed && !restart) {
            return next;
        }
    }
}

// NextMarker finds the next marker between segments and returns its second
// byte, or -1 at the end of the file. Stray bytes before it are stepped
// over, as decoders do (with a warning).
int NextMarker(ForwardReader* reader) {
    int byte = NextByte(reader);
    while (byte >= 0 && byte != 0xFF) {
        byte = NextByte(reader);
    }
    while (byte == 0xFF) {
        byte = NextByte(reader);
    }
    return byte;
}

bool IsFrameMarker(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

// ReadFrame fills the frame's part of `layout` from the body of a SOFn
// segment; false when the body is too short for its components.
bool ReadFrame(int marker, const unsigned char* body, size_t length, JpegLayout* layout) {
    if (length < 6) {
        return false;
    }
    const uint32_t components = body[5];
    if (length < 6 + 3 * size_t{components}) {
        return false;
    }
    static const JpegCoding kCodings[4] = {kJpegBaseline, kJpegExtended, kJpegProgressive,
                                           kJpegLossless};
    const int process = marker & 0x07;
    layout->frame_marker = static_cast<uint8_t>(marker);
    layout->coding = process >= 4 ? kJpegHierarchical
                                  : marker == 0xC1 || marker == 0xC9 ? kJpegExtended
                                                                     : kCodings[process];
    layout->arithmetic = marker >= 0xC9;
    layout->precision = body[0];
    layout->height = uint32_t{body[1]} << 8 | body[2];
    layout->width = uint32_t{body[3]} << 8 | body[4];
    layout->components = components;
    layout->largest_h = layout->largest_v = 1;
    layout->blocks_per_mcu = 0;
    for (uint32_t c = 0; c < components; ++c) {
        const uint32_t h = body[6 + 3 * c + 1] >> 4, v = body[6 + 3 * c + 1] & 0x0F;
        layout->largest_h = std::max(layout->largest_h, h);
        layout->largest_v = std::max(layout->largest_v, v);
        layout->blocks_per_mcu += h * v;
    }
    return true;
}

// CoefficientBytes is the size of the coefficient buffer a decoder keeps
// for a file read in several scans: every component's blocks, padded to
// whole MCUs, 64 coefficients of 2 bytes each. `sampling` is the frame body
// past its six leading bytes.
uint64_t CoefficientBytes(const JpegLayout& layout, const unsigned char* sampling) {
    const uint64_t mcu_width = 8 * uint64_t{layout.largest_h};
    const uint64_t mcu_height = 8 * uint64_t{layout.largest_v};
    const uint64_t mcus_across = (layout.width + mcu_width - 1) / mcu_width;
    const uint64_t mcus_down = (layout.height + mcu_height - 1) / mcu_height;
    uint64_t bytes = 0;
    for (uint32_t c = 0; c < layout.components; ++c) {
        const uint64_t h = sampling[3 * c + 1] >> 4, v = sampling[3 * c + 1] & 0x0F;
        bytes += mcus_across * h * mcus_down * v * 64 * 2;
    }
    return bytes;
}

// FewestBlocks is the count of 8 x 8 blocks of the component that has the
// fewest, as a scan of that component alone covers them (its own size,
// rounded up to whole blocks).
uint64_t FewestBlocks(const JpegLayout& layout, const unsigned char* sampling) {
    uint64_t fewest = UINT64_MAX;
    for (uint32_t c = 0; c < layout.components; ++c) {
        const uint64_t h = sampling[3 * c + 1] >> 4, v = sampling[3 * c + 1] & 0x0F;
        const uint64_t across = (uint64_t{layout.width} * h + 8 * layout.largest_h - 1) /
                                (8 * uint64_t{layout.largest_h});
        const uint64_t down = (uint64_t{layout.height} * v + 8 * layout.largest_v - 1) /
                              (8 * uint64_t{layout.largest_v});
        fewest = std::min(fewest, across * down);
    }
    return layout.components == 0 ? 0 : fewest;
}

}  // namespace

bool ReadJpegLayout(std::FILE* file, JpegLayout* layout) {
    *layout = JpegLayout{};
    const long start = std::ftell(file);
    if (start < 0) {
        return false;
    }
    ForwardReader reader;
    reader.file = file;
    reader.at = reader.length = 0;
    reader.bytes_read = 0;
    reader.failed = false;
    unsigned char body[65536];

    bool framed = false;
    bool well_formed = NextByte(&reader) == 0xFF && NextByte(&reader) == 0xD8;
    unsigned char frame_sampling[3 * 255] = {};
    int marker = well_formed ? NextMarker(&reader) : -1;
    while (well_formed && marker >= 0) {
        if (marker == 0xD9) {
            layout->complete = true;
            break;
        }
        const bool standalone = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
        if (standalone) {
            marker = NextMarker(&reader);
            continue;
        }
        const int high = NextByte(&reader), low = NextByte(&reader);
        if (low < 0 || (high << 8 | low) < 2) {
            break;  // the file ends, or a length that cannot be: the walk stops there
        }
        const size_t length = static_cast<size_t>(high << 8 | low) - 2;
        layout->saved_segments += (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        const bool wanted = (IsFrameMarker(marker) && !framed) || marker == 0xDA;
        if (!wanted) {
            if (!Skip(&reader, length)) {
                break;
            }
            marker = NextMarker(&reader);
            continue;
        }
        if (!ReadSegment(&reader, length, body)) {
            break;
        }
        if (marker != 0xDA) {
            framed = ReadFrame(marker, body, length, layout);
            if (framed) {
                std::memcpy(frame_sampling, body + 6, 3 * size_t{layout->components});
            }
            marker = NextMarker(&reader);
            continue;
        }
        layout->scans += 1;
        layout->scan_components += length >= 1 ? body[0] : 0;
        const uint64_t before = reader.bytes_read - (reader.length - reader.at);
        marker = SkipEntropyCodedData(&reader);
        layout->scan_bytes += reader.bytes_read - (reader.length - reader.at) - before;
    }
    if (framed && (layout->scans > 1 || layout->coding == kJpegProgressive)) {
        layout->coefficient_bytes = CoefficientBytes(*layout, frame_sampling);
    }
    if (framed) {
        layout->fewest_blocks = FewestBlocks(*layout, frame_sampling);
    }
    layout->bytes_read = reader.bytes_read;
    // The stream goes back to where it stood, past whatever the reads met.
    std::clearerr(file);
    const bool restored = std::fseek(file, start, SEEK_SET) == 0;
    return well_formed && framed && !reader.failed && restored;
}
