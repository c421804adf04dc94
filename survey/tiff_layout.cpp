#include "survey/tiff_layout.h"

#include <algorithm>

#include "system/checked_math.h"

namespace {

// The file as the directory's reader sees it: offsets from `start`, `size`
// bytes, in one byte order.
struct TiffSource {
    std::FILE* file;
    long start;
    uint64_t size;
    bool big_endian;
    bool big_tiff;
    uint64_t bytes_read;
};

// One directory entry: a tag, its type, its count, and either its values
// (when they fit in the entry) or where they are.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    unsigned char inline_values[8];
    uint64_t values_at;  // where the values are, when they are not inline
    bool present;
};

uint64_t CeilDivide(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

uint64_t Decode(const unsigned char* bytes, size_t length, bool big_endian) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = big_endian ? bytes[i] : bytes[length - 1 - i];
        value = value << 8 | byte;
    }
    return value;
}

// ReadAt reads `length` bytes at `offset`; false when they are not all in
// the file or a seek or a read fails.
bool ReadAt(TiffSource* source, uint64_t offset, void* buffer, size_t length) {
    if (offset > source->size || length > source->size - offset ||
        offset > static_cast<uint64_t>(std::numeric_limits<long>::max() - source->start)) {
        return false;
    }
    if (std::fseek(source->file, source->start + static_cast<long>(offset), SEEK_SET) != 0) {
        return false;
    }
    const size_t got = std::fread(buffer, 1, length, source->file);
    source->bytes_read += got;
    return got == length;
}

// The size in bytes of one value of a field type; 0 for an unknown type.
size_t TypeSize(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;      // bytes and text
        case 3: case 8: return 2;                      // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;    // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

bool IsInteger(uint16_t type) {
    return type == 1 || type == 3 || type == 4 || type == 13 || type == 16 || type == 18;
}

// ReadValues decodes `count` integer values of `entry` from `first` on
// into `values`; false when they are not in the file.
bool ReadValues(TiffSource* source, const Entry& entry, uint64_t first, size_t count,
                uint64_t* values) {
    const size_t size = TypeSize(entry.type);
    unsigned char bytes[8 * 1024];
    const unsigned char* from = entry.inline_values + first * size;
    if (entry.values_at != kMostFigure) {
        if (!ReadAt(source, entry.values_at + first * size, bytes, count * size)) {
            return false;
        }
        from = bytes;
    }
    for (size_t i = 0; i < count; ++i) {
        values[i] = Decode(from + i * size, size, source->big_endian);
    }
    return true;
}

// The first value of an integer field, or `absent` when the file lacks it
// (or it cannot be read).
uint64_t FirstValue(TiffSource* source, const Entry& entry, uint64_t absent) {
    uint64_t value = absent;
    if (entry.present && entry.count >= 1 && IsInteger(entry.type) &&
        !ReadValues(source, entry, 0, 1, &value)) {
        return absent;
    }
    return value;
}

// ReadEntry reads the directory entry at `offset`; false when it is not in
// the file. An entry whose values lie outside the file is marked absent.
bool ReadEntry(TiffSource* source, uint64_t offset, Entry* entry) {
    unsigned char bytes[20];
    const size_t entry_size = source->big_tiff ? 20 : 12, field = source->big_tiff ? 8 : 4;
    if (!ReadAt(source, offset, bytes, entry_size)) {
        return false;
    }
    entry->tag = static_cast<uint16_t>(Decode(bytes, 2, source->big_endian));
    entry->type = static_cast<uint16_t>(Decode(bytes + 2, 2, source->big_endian));
    entry->count = Decode(bytes + 4, field, source->big_endian);
    std::copy(bytes + 4 + field, bytes + 4 + 2 * field, entry->inline_values);
    entry->present = true;
    const uint64_t length = SaturatingMultiply(entry->count, TypeSize(entry->type));
    entry->values_at = kMostFigure;
    if (length > field) {
        entry->values_at = Decode(bytes + 4 + field, field, source->big_endian);
        entry->present = entry->values_at <= source->size && length <= source->size - entry->values_at;
    }
    return true;
}

// The fields of the first directory that the check reads.
enum Field { kWidth, kHeight, kBitsPerSample, kCompression, kPhotometric, kStripOffsets,
             kSamplesPerPixel, kRowsPerStrip, kStripByteCounts, kPlanarConfig, kTileWidth,
             kTileLength, kTileOffsets, kTileByteCounts, kYCbCrSubsampling, kSampleFormat,
             kFields };

int FieldOfTag(uint16_t tag) {
    static const uint16_t kTags[kFields] = {256, 257, 258, 259, 262, 273, 277, 278,
                                            279, 284, 322, 323, 324, 325, 530, 339};
    for (int field = 0; field < kFields; ++field) {
        if (kTags[field] == tag) {
            return field;
        }
    }
    return -1;
}

// ReadHeader reads the file's header: its byte order, whether it is BigTIFF,
// and where its first directory is; false when it is not a TIFF header.
bool ReadHeader(TiffSource* source, uint64_t* directory) {
    unsigned char header[16];
    if (!ReadAt(source, 0, header, 8) || header[0] != header[1] ||
        (header[0] != 'I' && header[0] != 'M')) {
        return false;
    }
    source->big_endian = header[0] == 'M';
    const uint64_t version = Decode(header + 2, 2, source->big_endian);
    if (version == 42) {
        *directory = Decode(header + 4, 4, source->big_endian);
        return true;
    }
    if (version == 43) {
        source->big_tiff = true;
        if (!ReadAt(source, 0, header, 16) || Decode(header + 4, 2, source->big_endian) != 8) {
            return false;
        }
        *directory = Decode(header + 8, 8, source->big_endian);
        return true;
    }
    return false;
}

// ReadEntries reads the entries of the directory at `directory` that the
// check uses into `entries` (the first of each tag); false when the
// directory cannot be read or a field the picture needs has its values
// outside the file.
bool ReadEntries(TiffSource* source, uint64_t directory, Entry* entries) {
    unsigned char count_bytes[8];
    const size_t count_size = source->big_tiff ? 8 : 2;
    if (!ReadAt(source, directory, count_bytes, count_size)) {
        return false;
    }
    // A reader takes at most 65535 entries (the classic format's limit).
    const uint64_t count = Decode(count_bytes, count_size, source->big_endian);
    if (count > 0xFFFF) {
        return false;
    }
    const uint64_t entry_size = source->big_tiff ? 20 : 12;
    for (uint64_t i = 0; i < count; ++i) {
        Entry entry{};
        if (!ReadEntry(source, directory + count_size + i * entry_size, &entry)) {
            return false;
        }
        const int field = FieldOfTag(entry.tag);
        if (field >= 0 && !entries[field].present) {
            if (!entry.present) {
                return false;  // a field the picture needs, whose values are not in the file
            }
            entries[field] = entry;
        }
    }
    return true;
}

// ReadFirstDirectory reads the header and the entries of the first
// directory that the check uses into `entries`; false when the file's
// structure cannot be read.
bool ReadFirstDirectory(TiffSource* source, Entry* entries) {
    uint64_t directory = 0;
    return ReadHeader(source, &directory) && ReadEntries(source, directory, entries);
}

// What one strip or tile decodes to: `rows` rows of `columns` pixels of
// `samples` samples (samples packed by their own sampling blocks for
// subsampled YCbCr).
uint64_t DecodedBytes(const TiffLayout& layout, uint64_t columns, uint64_t rows, uint64_t samples,
                      uint64_t h, uint64_t v) {
    if (h != 0) {
        const uint64_t block_samples = h * v + 2;
        const uint64_t row_of_blocks =
            CeilDivide(SaturatingMultiply(SaturatingMultiply(CeilDivide(columns, h), block_samples),
                                          layout.bits_per_sample),
                       8);
        return SaturatingMultiply(CeilDivide(rows, v), row_of_blocks);
    }
    const uint64_t row_bits =
        SaturatingMultiply(SaturatingMultiply(columns, samples), layout.bits_per_sample);
    return SaturatingMultiply(rows, CeilDivide(row_bits, 8));
}

// The fewest bytes that can hold `decoded` bytes of `rows` rows in the
// file's compression; 0 where it has no floor.
uint64_t FewestBytes(uint32_t compression, uint64_t decoded, uint64_t rows) {
    switch (compression) {
        case 1: return decoded;
        case 32773: return 2 * CeilDivide(decoded, 128);  // PackBits
        case 5: return decoded / 2560;                    // LZW
        case 8: case 32946: return decoded / 1032;        // deflate
        case 2: case 3: case 4: return rows / 8;          // CCITT fax
        default: return 0;
    }
}

// How the picture's data is cut, as the check of each strip or tile needs
// it: the strips or tiles of one plane, the samples of a pixel in one, and
// the YCbCr sampling block (h x v; 0 x 0 when the pixels are not subsampled).
struct ChunkGeometry {
    uint64_t per_plane;
    uint64_t samples;
    uint64_t h;
    uint64_t v;
};

// The reasons a strip or a tile is refused, in the words for the one the
// file has.
struct ChunkReasons {
    const char* empty;
    const char* outside;
    const char* short_data;
};

const ChunkReasons kStripReasons = {"a strip of the picture is empty",
                                    "a strip of the picture lies past the end of the file",
                                    "a strip of the picture is too short for its pixels"};
const ChunkReasons kTileReasons = {"a tile of the picture is empty",
                                   "a tile of the picture lies past the end of the file",
                                   "a tile of the picture is too short for its pixels"};

// ReadPictureFields fills `layout` with the picture's fields and its strip
// or tile size from the directory's entries, each with its default where
// the file lacks it.
void ReadPictureFields(TiffSource* source, const Entry* entries, TiffLayout* layout) {
    layout->big_tiff = source->big_tiff;
    layout->big_endian = source->big_endian;
    layout->width = static_cast<uint32_t>(FirstValue(source, entries[kWidth], 0));
    layout->height = static_cast<uint32_t>(FirstValue(source, entries[kHeight], 0));
    layout->samples_per_pixel = static_cast<uint32_t>(FirstValue(source, entries[kSamplesPerPixel], 1));
    layout->bits_per_sample = static_cast<uint32_t>(FirstValue(source, entries[kBitsPerSample], 1));
    layout->sample_format = static_cast<uint32_t>(FirstValue(source, entries[kSampleFormat], 1));
    layout->photometric =
        static_cast<uint32_t>(FirstValue(source, entries[kPhotometric], kMostFigure));
    layout->planar_config = static_cast<uint32_t>(FirstValue(source, entries[kPlanarConfig], 1));
    layout->compression = static_cast<uint32_t>(FirstValue(source, entries[kCompression], 1));
    layout->tiled = entries[kTileWidth].present && entries[kTileLength].present;
    const uint64_t rows_per_strip = FirstValue(source, entries[kRowsPerStrip], 0);
    layout->chunk_width = layout->tiled ? static_cast<uint32_t>(FirstValue(source, entries[kTileWidth], 0))
                                        : layout->width;
    layout->chunk_height = layout->tiled ? static_cast<uint32_t>(FirstValue(source, entries[kTileLength], 0))
                           : rows_per_strip == 0 || rows_per_strip > layout->height
                               ? layout->height
                               : static_cast<uint32_t>(rows_per_strip);
}

// Whether the fields describe a picture with data: a size, a strip or tile
// size, samples, and integer offsets (and integer byte counts where the file
// has them).
bool HasPicture(const TiffLayout& layout, const Entry& offsets, const Entry& counts) {
    return layout.width != 0 && layout.height != 0 && layout.chunk_width != 0 &&
           layout.chunk_height != 0 && layout.samples_per_pixel != 0 && offsets.present &&
           IsInteger(offsets.type) && (!counts.present || IsInteger(counts.type));
}

// ReadSubsampling sets the YCbCr sampling block of `geometry` (2 x 2 where
// the file does not say, each side within 1 to 4). Subsampled YCbCr is
// stored in blocks of h x v pixels, but for JPEG, which the codec upsamples;
// every other picture is left at 0 x 0.
void ReadSubsampling(TiffSource* source, const Entry& entry, const TiffLayout& layout,
                     bool separate, ChunkGeometry* geometry) {
    if (layout.photometric == 6 && !separate && layout.samples_per_pixel == 3 &&
        layout.compression != 6 && layout.compression != 7) {
        uint64_t sampling[2] = {2, 2};
        if (entry.present && entry.count >= 2 && IsInteger(entry.type) &&
            !ReadValues(source, entry, 0, 2, sampling)) {
            sampling[0] = sampling[1] = 2;
        }
        geometry->h = std::clamp<uint64_t>(sampling[0], 1, 4);
        geometry->v = std::clamp<uint64_t>(sampling[1], 1, 4);
    }
}

// MeasureChunks works out how the picture is cut into strips or tiles: sets
// their number and what a whole one decodes to in `layout`, and returns the
// geometry the check of each one uses.
ChunkGeometry MeasureChunks(TiffSource* source, const Entry* entries, TiffLayout* layout) {
    const bool separate = layout->planar_config == 2;
    const uint64_t planes = separate ? layout->samples_per_pixel : 1;
    ChunkGeometry geometry{0, separate ? 1 : layout->samples_per_pixel, 0, 0};
    const uint64_t across = CeilDivide(layout->width, layout->chunk_width);
    const uint64_t down = CeilDivide(layout->height, layout->chunk_height);
    geometry.per_plane = layout->tiled ? SaturatingMultiply(across, down) : down;
    layout->chunks = SaturatingMultiply(geometry.per_plane, planes);
    ReadSubsampling(source, entries[kYCbCrSubsampling], *layout, separate, &geometry);
    layout->chunk_bytes = DecodedBytes(*layout, layout->chunk_width, layout->chunk_height,
                                       geometry.samples, geometry.h, geometry.v);
    return geometry;
}

// The rows of the strip or tile numbered `chunk`: a tile's height, or a
// strip's rows, fewer in the last strip of a plane.
uint64_t RowsOfChunk(const TiffLayout& layout, const ChunkGeometry& geometry, uint64_t chunk) {
    const uint64_t index = chunk % geometry.per_plane;
    return layout.tiled ? layout.chunk_height
                        : std::min<uint64_t>(layout.chunk_height,
                                             layout.height - index * layout.chunk_height);
}

// ChunkReason tells why the strip or tile at `at`, `bytes` long, of `rows`
// rows, is refused: empty, past the end of the file, or (where the file
// gives byte counts) too short for its pixels in the file's compression;
// null when it passes.
const char* ChunkReason(const TiffLayout& layout, const ChunkGeometry& geometry,
                        const ChunkReasons& reasons, bool counted, uint64_t at, uint64_t bytes,
                        uint64_t rows, uint64_t file_size) {
    const uint64_t decoded =
        DecodedBytes(layout, layout.chunk_width, rows, geometry.samples, geometry.h, geometry.v);
    if (bytes == 0 || at >= file_size) {
        return bytes == 0 ? reasons.empty : reasons.outside;
    }
    if (bytes > file_size - at) {
        return reasons.outside;
    }
    if (counted && bytes < FewestBytes(layout.compression, decoded, rows)) {
        return reasons.short_data;
    }
    return nullptr;
}

// CheckChunks reads the offsets and byte counts of the strips or tiles in
// batches, checks each against the file, adds their byte counts up in
// `layout` (up to the first that fails), and returns why that one is
// refused, or null.
const char* CheckChunks(TiffSource* source, const Entry& offsets, const Entry& counts,
                        const ChunkGeometry& geometry, uint64_t file_size, TiffLayout* layout) {
    const ChunkReasons& reasons = layout->tiled ? kTileReasons : kStripReasons;
    const char* reason = nullptr;
    const uint64_t listed_chunks =
        std::min(offsets.count, counts.present ? counts.count : kMostFigure);
    constexpr size_t kBatch = 1024;
    uint64_t offset_values[kBatch], count_values[kBatch];
    for (uint64_t first = 0; first < layout->chunks && reason == nullptr; first += kBatch) {
        const size_t batch = static_cast<size_t>(std::min<uint64_t>(kBatch, layout->chunks - first));
        // A directory with fewer offsets or counts than chunks leaves the
        // rest without data.
        const size_t listed =
            first < listed_chunks ? static_cast<size_t>(std::min<uint64_t>(batch, listed_chunks - first))
                                  : 0;
        if (!ReadValues(source, offsets, first, listed, offset_values) ||
            (counts.present && !ReadValues(source, counts, first, listed, count_values))) {
            return "the file cannot be read";
        }
        for (size_t i = 0; i < batch && reason == nullptr; ++i) {
            if (i >= listed) {
                reason = reasons.empty;
                break;
            }
            const uint64_t at = offset_values[i];
            // Without byte counts a reader takes the data up to the end of the file.
            const uint64_t bytes = counts.present ? count_values[i] : file_size - std::min(at, file_size);
            reason = ChunkReason(*layout, geometry, reasons, counts.present, at, bytes,
                                 RowsOfChunk(*layout, geometry, first + i), file_size);
            layout->largest_data = std::max(layout->largest_data, bytes);
            layout->data_bytes = SaturatingAdd(layout->data_bytes, bytes);
        }
    }
    return reason;
}

// PutBack notes the work done in `layout` and puts the file back where the
// check found it; returns `reason`, or the read failure when the file
// cannot be put back.
const char* PutBack(std::FILE* file, const TiffSource& source, const char* reason,
                    TiffLayout* layout) {
    layout->bytes_read = source.bytes_read;
    std::clearerr(file);
    if (std::fseek(file, source.start, SEEK_SET) != 0) {
        return "the file cannot be read";
    }
    return reason;
}

}  // namespace

const char* CheckTiffLayout(std::FILE* file, uint64_t file_size, TiffLayout* layout) {
    *layout = TiffLayout{};
    TiffSource source{file, std::ftell(file), file_size, false, false, 0};
    if (source.start < 0) {
        return nullptr;
    }
    // The first directory's entries, then the picture's fields from them.
    Entry entries[kFields] = {};
    const bool readable = ReadFirstDirectory(&source, entries);
    ReadPictureFields(&source, entries, layout);
    const Entry& offsets = entries[layout->tiled ? kTileOffsets : kStripOffsets];
    const Entry& counts = entries[layout->tiled ? kTileByteCounts : kStripByteCounts];
    layout->found = readable && HasPicture(*layout, offsets, counts);
    std::clearerr(file);
    if (!layout->found) {
        // No picture to check: an empty layout, and the file put back.
        *layout = TiffLayout{};
        return PutBack(file, source, nullptr, layout);
    }
    // The strips' or tiles' geometry, then each one against the file.
    const ChunkGeometry geometry = MeasureChunks(&source, entries, layout);
    const char* reason = CheckChunks(&source, offsets, counts, geometry, file_size, layout);
    return PutBack(file, source, reason, layout);
}
