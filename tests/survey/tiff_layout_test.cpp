// The TIFF strip and tile check (survey/tiff_layout.h) on files the library and
// libtiff write here, and on hand-made directories: the hostile ones that
// declare more than their bytes can hold, and the legitimate ones whose
// tiles share their data.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "survey/tiff_layout.h"
#include "synthetic_bitmaps.h"
#include "test_images.h"

namespace {

namespace fs = std::filesystem;
// The check over `bytes`, which must leave the stream where it stood.
const char* Check(const std::string& bytes, TiffLayout* layout) {
    File file = StreamOf(bytes);
    const char* reason = CheckTiffLayout(file.get(), bytes.size(), layout);
    EXPECT_EQ(std::ftell(file.get()), 5);
    return reason;
}

std::string Text(const char* reason) {
    return reason != nullptr ? reason : "(plausible)";
}

// Whether the library loads `bytes` as a TIFF, and the size it finds.
// (The library's TIFF reader takes offsets from the start of the file,
// not from where the stream stands.)
bool LibraryLoads(const std::string& bytes, unsigned* width = nullptr, unsigned* height = nullptr) {
    File file = StreamOf(bytes, "");
    FIBITMAP* bitmap = LoadFromStream(file.get(), FIF_TIFF, 0);
    if (bitmap != nullptr) {
        if (width != nullptr) {
            *width = FreeImage_GetWidth(bitmap);
            *height = FreeImage_GetHeight(bitmap);
        }
        FreeImage_Unload(bitmap);
    }
    return bitmap != nullptr;
}

std::string LibraryTiff(int width, int height, int bpp, int flags) {
    return EncodeInMemory(FIF_TIFF, MakeRandomBitmap(width, height, bpp, 11).get(), flags);
}

// --- A TIFF written byte by byte -------------------------------------------

struct Field {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG, 16 LONG8
    std::vector<uint64_t> values;
};

void Put(std::string* out, uint64_t value, size_t length, bool big_endian) {
    for (size_t i = 0; i < length; ++i) {
        const size_t shift = 8 * (big_endian ? length - 1 - i : i);
        out->push_back(static_cast<char>(value >> shift & 0xFF));
    }
}

size_t SizeOf(uint16_t type) {
    return type == 3 ? 2 : type == 4 ? 4 : 8;
}

// A TIFF of `payload` (at offset 8, or 16 in BigTIFF) and one directory of
// `fields` after it, in tag order as given, their long values after the
// directory. Offsets into the payload are written by the caller as
// PayloadAt(big_tiff) + n.
std::string HandMadeTiff(const std::string& payload, const std::vector<Field>& fields,
                         bool big_endian = false, bool big_tiff = false) {
    const size_t header = big_tiff ? 16 : 8, field = big_tiff ? 8 : 4;
    const size_t entry = big_tiff ? 20 : 12, count = big_tiff ? 8 : 2;
    const uint64_t directory = header + payload.size();
    uint64_t values_at = directory + count + fields.size() * entry + field;
    std::string out = big_endian ? "MM" : "II";
    Put(&out, big_tiff ? 43 : 42, 2, big_endian);
    if (big_tiff) {
        Put(&out, 8, 2, big_endian);
        Put(&out, 0, 2, big_endian);
    }
    Put(&out, directory, field, big_endian);
    out += payload;
    Put(&out, fields.size(), count, big_endian);
    std::string values;
    for (const Field& f : fields) {
        Put(&out, f.tag, 2, big_endian);
        Put(&out, f.type, 2, big_endian);
        Put(&out, f.values.size(), field, big_endian);
        std::string packed;
        for (const uint64_t v : f.values) {
            Put(&packed, v, SizeOf(f.type), big_endian);
        }
        if (packed.size() <= field) {
            packed.resize(field, '\0');
            out += packed;
        } else {
            Put(&out, values_at + values.size(), field, big_endian);
            values += packed;
        }
    }
    Put(&out, 0, field, big_endian);  // no next directory
    return out + values;
}

uint64_t PayloadAt(bool big_tiff = false) {
    return big_tiff ? 16 : 8;
}

// The fields of a grey 8-bit picture in strips (or tiles when tile_size
// is not 0) at the given offsets with the given byte counts.
std::vector<Field> GreyFields(uint64_t width, uint64_t height, uint16_t compression,
                              uint64_t rows_or_tile, bool tiled,
                              const std::vector<uint64_t>& offsets,
                              const std::vector<uint64_t>& counts, uint16_t array_type = 4) {
    std::vector<Field> fields = {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8}},
                                 {259, 3, {compression}}, {262, 3, {1}}};
    if (tiled) {
        fields.push_back({277, 3, {1}});
        fields.push_back({322, 4, {rows_or_tile}});
        fields.push_back({323, 4, {rows_or_tile}});
        fields.push_back({324, array_type, offsets});
        fields.push_back({325, array_type, counts});
    } else {
        fields.push_back({273, array_type, offsets});
        fields.push_back({277, 3, {1}});
        fields.push_back({278, 4, {rows_or_tile}});
        fields.push_back({279, array_type, counts});
    }
    return fields;
}

// A picture of constant bytes deflated, as zlib writes it.
std::string Deflated(size_t size) {
    std::vector<BYTE> plain(size, 0);
    std::vector<BYTE> packed(size / 100 + 1024);
    const DWORD length = FreeImage_ZLibCompress(packed.data(), DWORD(packed.size()), plain.data(),
                                                DWORD(plain.size()));
    return std::string(reinterpret_cast<const char*>(packed.data()), length);
}

// --- Files the library writes ----------------------------------------------

TEST(TiffLayout, FilesTheLibraryWrites) {
    SilenceLibtiffConsole();
    struct Case {
        const char* name;
        int bpp, flags;
        uint32_t compression;
    } const cases[] = {
        {"grey, none", 8, TIFF_NONE, 1},      {"colour, none", 24, TIFF_NONE, 1},
        {"colour, LZW", 24, TIFF_LZW, 5},     {"grey, deflate", 8, TIFF_ADOBE_DEFLATE, 8},
        {"colour, deflate", 24, TIFF_DEFLATE, 32946},
        {"grey, PackBits", 8, TIFF_PACKBITS, 32773},
        {"colour, JPEG", 24, TIFF_JPEG, 7},   {"bilevel, fax", 1, TIFF_CCITTFAX4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Odd sizes, and tall enough for several strips with a short last one.
        const int width = 301, height = c.bpp == 1 ? 1203 : 157;
        const std::string bytes = LibraryTiff(width, height, c.bpp, c.flags);
        ASSERT_FALSE(bytes.empty());
        TiffLayout layout{};
        EXPECT_EQ(Text(Check(bytes, &layout)), "(plausible)");
        EXPECT_TRUE(layout.found);
        EXPECT_EQ(layout.width, unsigned(width));
        EXPECT_EQ(layout.height, unsigned(height));
        EXPECT_EQ(layout.samples_per_pixel * layout.bits_per_sample, unsigned(c.bpp));
        EXPECT_EQ(layout.compression, c.compression);
        EXPECT_FALSE(layout.tiled);
        EXPECT_EQ(layout.chunks, (uint64_t(height) + layout.chunk_height - 1) / layout.chunk_height);
        EXPECT_GT(layout.data_bytes, 0u);
        EXPECT_LE(layout.data_bytes, bytes.size());
        EXPECT_GT(layout.bytes_read, 0u);
        EXPECT_TRUE(LibraryLoads(bytes));
    }
}

// --- Files libtiff writes: tiles, planes, byte orders, BigTIFF ----------------

std::string LibtiffFile(const char* mode, bool tiled, bool separate, uint16_t compression,
                        uint32_t width, uint32_t height) {
    char name[] = "/tmp/kernpix-tiff-XXXXXX";
    const int descriptor = mkstemp(name);
    if (descriptor < 0) {
        return {};
    }
    close(descriptor);
    TIFF* tiff = TIFFOpen(name, mode);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    const uint32_t samples = separate ? 1 : 3;
    std::vector<unsigned char> block;
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 32);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        block.resize(TIFFTileSize(tiff));
        for (uint32_t tile = 0; tile < TIFFNumberOfTiles(tiff); ++tile) {
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<unsigned char>(i * 7 + tile);
            }
            TIFFWriteEncodedTile(tiff, tile, block.data(), block.size());
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5);
        block.resize(size_t(width) * samples * 5);
        for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<unsigned char>(i * 5 + strip);
            }
            TIFFWriteEncodedStrip(tiff, strip, block.data(), TIFFVStripSize(tiff, 5));
        }
    }
    TIFFClose(tiff);
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(name);
    return bytes;
}

TEST(TiffLayout, TilesPlanesByteOrdersAndBigTiff) {
    SilenceLibtiffConsole();
    struct Case {
        const char* mode;
        bool tiled, separate;
        uint16_t compression;
        uint64_t chunks;
    } const cases[] = {
        {"w", true, false, COMPRESSION_NONE, 4 * 4},
        {"wb", true, false, COMPRESSION_ADOBE_DEFLATE, 4 * 4},
        {"w8", true, false, COMPRESSION_LZW, 4 * 4},
        {"w8b", false, false, COMPRESSION_PACKBITS, 12},
        {"w", false, true, COMPRESSION_NONE, 3 * 12},
        {"wb", true, true, COMPRESSION_LZW, 3 * 16},
        {"w8", false, true, COMPRESSION_ADOBE_DEFLATE, 3 * 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << (c.tiled ? " tiled" : " strips")
                                        << (c.separate ? " planes" : "") << " " << c.compression);
        const std::string bytes = LibtiffFile(c.mode, c.tiled, c.separate, c.compression, 101, 57);
        ASSERT_FALSE(bytes.empty());
        TiffLayout layout{};
        EXPECT_EQ(Text(Check(bytes, &layout)), "(plausible)");
        EXPECT_TRUE(layout.found);
        EXPECT_EQ(layout.big_tiff, std::string(c.mode).find('8') != std::string::npos);
        EXPECT_EQ(layout.big_endian, std::string(c.mode).find('b') != std::string::npos);
        EXPECT_EQ(layout.width, 101u);
        EXPECT_EQ(layout.height, 57u);
        EXPECT_EQ(layout.samples_per_pixel, 3u);
        EXPECT_EQ(layout.planar_config, c.separate ? 2u : 1u);
        EXPECT_EQ(layout.tiled, c.tiled);
        EXPECT_EQ(layout.chunks, c.chunks);
        EXPECT_EQ(layout.chunk_bytes, c.tiled ? 32u * 16 * (c.separate ? 1 : 3)
                                              : 101u * 5 * (c.separate ? 1 : 3));
        // The library reads tiles only with their samples together.
        if (!(c.tiled && c.separate)) {
            unsigned width = 0, height = 0;
            EXPECT_TRUE(LibraryLoads(bytes, &width, &height));
            EXPECT_EQ(width, 101u);
        }
    }
}

// --- Hand-made directories --------------------------------------------------

TEST(TiffLayout, SharedTilesAreLegitimate) {
    SilenceLibtiffConsole();
    // Every tile of the picture points at one deflated block of a flat tile:
    // the whole file is far smaller than the picture, each tile is not.
    const std::string tile = Deflated(256 * 256);
    for (const uint64_t side : {1024u, 65536u}) {
        SCOPED_TRACE(side);
        const uint64_t tiles = (side / 256) * (side / 256);
        const std::vector<uint64_t> offsets(tiles, PayloadAt()), counts(tiles, tile.size());
        const std::string bytes = HandMadeTiff(tile, GreyFields(side, side, 8, 256, true, offsets, counts));
        TiffLayout layout{};
        EXPECT_EQ(Text(Check(bytes, &layout)), "(plausible)");
        EXPECT_EQ(layout.chunks, tiles);
        EXPECT_EQ(layout.chunk_bytes, 256u * 256);
        EXPECT_EQ(layout.largest_data, tile.size());
        EXPECT_EQ(layout.data_bytes, tiles * tile.size());
        if (side == 1024) {
            unsigned width = 0, height = 0;
            EXPECT_TRUE(LibraryLoads(bytes, &width, &height));  // the construction is valid
            EXPECT_EQ(width, 1024u);
        }
    }
}

TEST(TiffLayout, RefusesStripsAndTilesThatCannotHoldTheirPixels) {
    SilenceLibtiffConsole();
    const std::string ten(10, 'x');
    const uint64_t at = PayloadAt();
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } const cases[] = {
        {"a zero byte count", HandMadeTiff(ten, GreyFields(4, 4, 1, 2, false, {at, at + 8}, {8, 0})),
         "a strip of the picture is empty"},
        {"a zero tile byte count", HandMadeTiff(ten, GreyFields(16, 16, 8, 16, true, {at}, {0})),
         "a tile of the picture is empty"},
        {"fewer byte counts than strips",
         HandMadeTiff(ten, GreyFields(4, 6, 1, 2, false, {at, at, at}, {8, 8})),
         "a strip of the picture is empty"},
        {"a strip past the end", HandMadeTiff(ten, GreyFields(4, 4, 1, 4, false, {at}, {1000})),
         "a strip of the picture lies past the end of the file"},
        {"a strip starting past the end",
         HandMadeTiff(ten, GreyFields(2, 2, 1, 2, false, {100000}, {4})),
         "a strip of the picture lies past the end of the file"},
        {"a huge picture in one strip of 10 bytes",
         HandMadeTiff(ten, GreyFields(100000, 100000, 1, 100000, false, {at}, {10})),
         "a strip of the picture is too short for its pixels"},
        {"a huge deflated picture", HandMadeTiff(ten, GreyFields(100000, 100000, 8, 100000, false, {at}, {10})),
         "a strip of the picture is too short for its pixels"},
        {"a huge LZW picture", HandMadeTiff(ten, GreyFields(60000, 60000, 5, 60000, false, {at}, {10})),
         "a strip of the picture is too short for its pixels"},
        {"a huge PackBits tile", HandMadeTiff(ten, GreyFields(4096, 4096, 32773, 4096, true, {at}, {10})),
         "a tile of the picture is too short for its pixels"},
        {"uncompressed, one byte short", HandMadeTiff(ten, GreyFields(3, 3, 1, 3, false, {at}, {8})),
         "a strip of the picture is too short for its pixels"},
        {"the last strip one byte short",
         HandMadeTiff(ten, GreyFields(2, 5, 1, 2, false, {at, at + 4, at + 8}, {4, 4, 1})),
         "a strip of the picture is too short for its pixels"},
        // Plausible: the last strip holds only the rows that are left, and
        // compressed data may be as small as its compression allows.
        {"a short last strip", HandMadeTiff(ten, GreyFields(2, 5, 1, 2, false, {at, at + 4, at + 8}, {4, 4, 2})),
         nullptr},
        {"deflate at 1032:1", HandMadeTiff(ten, GreyFields(1032, 10, 8, 10, false, {at}, {10})), nullptr},
        {"LZW at 2560:1", HandMadeTiff(ten, GreyFields(2560, 10, 5, 10, false, {at}, {10})), nullptr},
        {"PackBits at 64:1", HandMadeTiff(ten, GreyFields(64, 10, 32773, 10, false, {at}, {10})), nullptr},
        {"JPEG has no floor", HandMadeTiff(ten, GreyFields(60000, 60000, 7, 60000, false, {at}, {10})), nullptr},
        {"no byte counts", HandMadeTiff(ten, {{256, 4, {2}}, {257, 4, {2}}, {273, 4, {at}}}), nullptr},
        {"short offsets", HandMadeTiff(ten, GreyFields(2, 2, 1, 2, false, {at}, {4}, 3)), nullptr},
        {"64-bit offsets", HandMadeTiff(ten, GreyFields(100000, 100000, 8, 100000, false, {PayloadAt(true)}, {10}, 16), false, true),
         "a strip of the picture is too short for its pixels"},
        {"big-endian", HandMadeTiff(ten, GreyFields(4, 4, 1, 2, false, {at, at + 8}, {8, 0}), true),
         "a strip of the picture is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout layout{};
        EXPECT_EQ(Text(Check(c.bytes, &layout)), Text(c.reason));
        EXPECT_TRUE(layout.found);
    }
}

TEST(TiffLayout, LeavesWhatIsNoReadableTiffToTheLibrary) {
    SilenceLibtiffConsole();
    const std::string picture = LibraryTiff(31, 17, 8, TIFF_LZW);
    const std::string ten(10, 'x');
    std::string directory_past_end = picture;
    directory_past_end[4] = '\xFF';
    directory_past_end[5] = '\xFF';
    directory_past_end[6] = '\xFF';
    // Four strips: their offsets and byte counts, 16 bytes each, follow the
    // directory at the end of the file.
    const std::string with_arrays = HandMadeTiff(ten, GreyFields(2, 4, 1, 1, false, {8, 8, 8, 8}, {1, 1, 1, 1}));
    const std::string without_arrays = with_arrays.substr(0, with_arrays.size() - 32);
    const std::vector<std::string> cases = {
        "",
        "II*",
        std::string("\x89PNG\r\n\x1A\n", 8),
        picture.substr(0, picture.size() * 2 / 3),  // the directory, written last, is cut off
        directory_past_end,
        HandMadeTiff(ten, {{256, 4, {2}}, {257, 4, {2}}}),  // no strip offsets
        HandMadeTiff(ten, {{256, 4, {0}}, {257, 4, {2}}, {273, 4, {8}}}),  // no width
        without_arrays,  // the strip offsets' and byte counts' values lie past the end
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        TiffLayout layout{};
        EXPECT_EQ(Text(Check(cases[i], &layout)), "(plausible)");
        EXPECT_FALSE(layout.found);
        EXPECT_FALSE(LibraryLoads(cases[i]));
    }
}

}  // namespace
