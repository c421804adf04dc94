#include "bomb_files.h"

#include <FreeImage.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "freeimage/owned_bitmap.h"
#include "handmade_images.h"
#include "synthetic_bitmaps.h"

namespace {

void SetBig(std::string* bytes, size_t at, uint64_t value, int length) {
    for (int i = 0; i < length; ++i) {
        (*bytes)[at + i] = static_cast<char>(value >> (8 * (length - 1 - i)));
    }
}

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

void PutPngChunk(std::string* out, const std::string& type, const std::string& data) {
    PutBig(out, data.size(), 4);
    *out += type + data;
    PutBig(out, Crc32(type + data), 4);
}

std::string Png(uint32_t width, uint32_t height) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBig(&header, width, 4);
    PutBig(&header, height, 4);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no interlace
    PutPngChunk(&out, "IHDR", header);
    PutPngChunk(&out, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    PutPngChunk(&out, "IEND", "");
    return out;
}

std::string Gif(uint16_t width, uint16_t height) {
    std::string out = "GIF89a";
    PutLittle(&out, width, 2);
    PutLittle(&out, height, 2);
    out += std::string("\x80\x00\x00", 3);              // a global table of 2 colours
    out += std::string("\x00\x00\x00\xff\xff\xff", 6);
    out.push_back(0x2C);
    PutLittle(&out, 0, 4);
    PutLittle(&out, width, 2);
    PutLittle(&out, height, 2);
    out.push_back(0);
    out += std::string("\x02\x02\x4c\x01\x00\x3b", 6);  // code size 2, one sub-block, end
    return out;
}

std::string Pnm(const char* magic, int width, int height) {
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) +
           (magic[1] == '4' ? "\n" : "\n255\n") + std::string(64, '\0');
}

// A PCX of `planes` 8-bit planes, run-length encoded, with a few runs of zeros.
std::string Pcx(uint16_t width, uint16_t height, int planes, int run_bytes) {
    std::string out;
    out += std::string("\x0a\x05\x01\x08", 4);  // version 5, run-length, 8 bits a plane
    PutLittle(&out, 0, 4);
    PutLittle(&out, width - 1u, 2);
    PutLittle(&out, height - 1u, 2);
    PutLittle(&out, 72, 2);
    PutLittle(&out, 72, 2);
    out.append(48, '\0');
    out.push_back(0);
    out.push_back(static_cast<char>(planes));
    PutLittle(&out, width + (width & 1u), 2);
    PutLittle(&out, 1, 2);
    out.append(58, '\0');
    for (int i = 0; i < run_bytes / 2; ++i) {
        out += std::string("\xff\x00", 2);
    }
    return out;
}

std::string RunLengthRas(uint32_t width, uint32_t height, int runs) {
    std::string out;
    PutBig(&out, 0x59a66a95, 4);
    PutBig(&out, width, 4);
    PutBig(&out, height, 4);
    PutBig(&out, 8, 4);
    PutBig(&out, 0, 4);
    PutBig(&out, 2, 4);  // run-length
    PutBig(&out, 0, 4);
    PutBig(&out, 0, 4);
    for (int i = 0; i < runs; ++i) {
        out += std::string("\x80\xff\x00", 3);
    }
    return out;
}

std::string RunLengthTga(uint16_t width, uint16_t height) {
    std::string out("\x00\x00\x0b", 3);  // run-length grey
    out.append(9, '\0');
    PutLittle(&out, width, 2);
    PutLittle(&out, height, 2);
    out += std::string("\x08\x00", 2);
    out += std::string("\xff\x00\xff\x00", 4);
    return out;
}

std::string Psd(uint32_t width, uint32_t height) {
    std::string out = "8BPS";
    PutBig(&out, 1, 2);
    out.append(6, '\0');
    PutBig(&out, 3, 2);  // channels
    PutBig(&out, height, 4);
    PutBig(&out, width, 4);
    PutBig(&out, 8, 2);
    PutBig(&out, 3, 2);  // RGB
    PutBig(&out, 0, 4);
    PutBig(&out, 0, 4);
    PutBig(&out, 0, 4);
    PutBig(&out, 1, 2);  // run-length
    out.append(64, '\0');
    return out;
}

std::string Iff(uint16_t width, uint16_t height) {
    std::string header;
    PutBig(&header, width, 2);
    PutBig(&header, height, 2);
    PutBig(&header, 0, 4);
    header += std::string("\x08\x00\x01\x00", 4);  // 8 planes, no mask, ByteRun1
    PutBig(&header, 0, 2);
    header += std::string("\x01\x01", 2);
    PutBig(&header, width, 2);
    PutBig(&header, height, 2);
    std::string body = "ILBMBMHD";
    PutBig(&body, header.size(), 4);
    body += header + "BODY";
    PutBig(&body, 4, 4);
    body += std::string("\x81\x00\x81\x00", 4);
    std::string out = "FORM";
    PutBig(&out, body.size(), 4);
    return out + body;
}

std::string Pict(uint16_t width, uint16_t height) {
    std::string out(512, '\0');
    PutBig(&out, 0, 2);
    PutBig(&out, 0, 4);
    PutBig(&out, height, 2);
    PutBig(&out, width, 2);
    out += std::string("\x00\x11\x02\xff\x0c\x00", 6);
    out.append(24, '\0');
    out.append(32, '\0');
    return out;
}

std::string Sgi(uint16_t width, uint16_t height, bool run_length) {
    std::string out;
    PutBig(&out, 474, 2);
    out.push_back(run_length ? 1 : 0);
    out.push_back(1);
    PutBig(&out, 2, 2);
    PutBig(&out, width, 2);
    PutBig(&out, height, 2);
    PutBig(&out, 1, 2);
    PutBig(&out, 0, 4);
    PutBig(&out, 255, 4);
    out.append(488, '\0');
    // Run-length: every row's start and length point at one short run.
    out.append(64, '\0');
    return out;
}

std::string Hdr(int width, int height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
           std::to_string(width) + "\n" + std::string(16, '\0');
}

std::string Dds(uint32_t width, uint32_t height) {
    std::string out = "DDS ";
    PutLittle(&out, 124, 4);
    PutLittle(&out, 0x1007, 4);
    PutLittle(&out, height, 4);
    PutLittle(&out, width, 4);
    out.append(12 + 44, '\0');
    PutLittle(&out, 32, 4);
    PutLittle(&out, 0x4, 4);
    out += "DXT1";
    out.append(20, '\0');
    PutLittle(&out, 0x1000, 4);
    out.append(16 + 64, '\0');
    return out;
}

std::string Cut(uint16_t width, uint16_t height) {
    std::string out;
    PutLittle(&out, width, 2);
    PutLittle(&out, height, 2);
    PutLittle(&out, 0, 2);
    out += std::string("\x02\x00\x81\x00\x00", 5);
    return out;
}

std::string Xpm(int width, int height) {
    return "/* XPM */\nstatic char *b[] = {\n\"" + std::to_string(width) + " " +
           std::to_string(height) + " 1 1\",\n\"  c #000000\",\n\"  \"\n};\n";
}

std::string Tiff(uint32_t width, uint32_t height) {
    std::string out("II*\0", 4);
    PutLittle(&out, 8, 4);
    const struct {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
    } entries[] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, 1},  {262, 3, 1},
        {273, 4, 8},     {277, 3, 1},      {278, 4, height}, {279, 4, 16},
    };
    PutLittle(&out, sizeof entries / sizeof entries[0], 2);
    for (const auto& entry : entries) {
        PutLittle(&out, entry.tag, 2);
        PutLittle(&out, entry.type, 2);
        PutLittle(&out, 1, 4);
        PutLittle(&out, entry.value, 4);
    }
    PutLittle(&out, 0, 4);
    return out;
}

// A small picture saved by the library as `format`, or empty.
std::string Saved(FREE_IMAGE_FORMAT format, int side, unsigned bits, int flags) {
    const Bitmap picture = MakeRandomBitmap(side, side, bits, 7);
    FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
    const bool saved = FreeImage_SaveToMemory(format, picture.get(), memory, flags) == TRUE;
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    std::string bytes = saved ? std::string(reinterpret_cast<const char*>(data), size) : "";
    FreeImage_CloseMemory(memory);
    return bytes;
}

// The JPEG saved by the library with the size in its frame header replaced.
std::string Jpeg(uint16_t width, uint16_t height, bool progressive) {
    std::string bytes = Saved(FIF_JPEG, 16, 24, progressive ? JPEG_PROGRESSIVE : 0);
    const char marker = progressive ? '\xc2' : '\xc0';
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == '\xff' && bytes[at + 1] == marker) {
            SetBig(&bytes, at + 5, height, 2);
            SetBig(&bytes, at + 7, width, 2);
            return bytes;
        }
    }
    return "";
}

// The JPEG-2000 code stream (or JP2 file) saved by the library with one tile
// of `side` x `side` pixels declared.
std::string Jpeg2000(FREE_IMAGE_FORMAT format, uint32_t side) {
    std::string bytes = Saved(format, 32, 24, 0);
    const size_t siz = bytes.find("\xff\x51");
    if (bytes.empty() || siz == std::string::npos) {
        return "";
    }
    SetBig(&bytes, siz + 6, side, 4);
    SetBig(&bytes, siz + 10, side, 4);
    SetBig(&bytes, siz + 22, side, 4);
    SetBig(&bytes, siz + 26, side, 4);
    const size_t ihdr = bytes.find("ihdr");
    if (format == FIF_JP2 && ihdr != std::string::npos) {
        SetBig(&bytes, ihdr + 4, side, 4);
        SetBig(&bytes, ihdr + 8, side, 4);
    }
    return bytes;
}

// The lossy WebP saved by the library, declaring 16383 x 16383 pixels.
std::string WebP() {
    std::string bytes = Saved(FIF_WEBP, 16, 24, 0);
    const size_t start = bytes.find("\x9d\x01\x2a");
    if (start == std::string::npos) {
        return "";
    }
    bytes[start + 3] = '\xff';
    bytes[start + 4] = '\x3f';
    bytes[start + 5] = '\xff';
    bytes[start + 6] = '\x3f';
    return bytes;
}

// The EXR saved by the library with its data and display windows widened.
std::string Exr() {
    const Bitmap colour = MakeRandomBitmap(8, 8, 24, 3);
    const Bitmap floats = Own(FreeImage_ConvertToRGBF(colour.get()));
    FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
    const bool saved = FreeImage_SaveToMemory(FIF_EXR, floats.get(), memory, 0) == TRUE;
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    std::string bytes = saved ? std::string(reinterpret_cast<const char*>(data), size) : "";
    FreeImage_CloseMemory(memory);
    for (const char* window : {"dataWindow", "displayWindow"}) {
        const size_t at = bytes.find(std::string(window) + std::string("\0box2i\0", 7));
        if (at == std::string::npos) {
            return "";
        }
        const size_t box = at + std::strlen(window) + 7 + 4;
        for (const size_t corner : {box + 8, box + 12}) {
            bytes[corner] = '\x3f';
            bytes[corner + 1] = '\x9c';
            bytes[corner + 2] = '\0';
            bytes[corner + 3] = '\0';
        }
    }
    return bytes;
}

std::string Wbmp(uint32_t width, uint32_t height) {
    std::string out("\x00\x00", 2);
    for (const uint32_t value : {width, height}) {
        out.push_back(static_cast<char>(0x80 | (value >> 14)));
        out.push_back(static_cast<char>(0x80 | ((value >> 7) & 0x7f)));
        out.push_back(static_cast<char>(value & 0x7f));
    }
    return out + std::string(16, '\0');
}

std::string Xbm(int width, int height) {
    return "#define b_width " + std::to_string(width) + "\n#define b_height " +
           std::to_string(height) + "\nstatic char b_bits[] = {\n0x00 };\n";
}

// An icon whose one image is a BMP (its height counting the mask) declaring
// `side` x `side` 8-bit pixels, with 64 bytes of them.
std::string IcoOfBmp(uint32_t side) {
    std::string out;
    PutLittle(&out, 0, 2);
    PutLittle(&out, 1, 2);                      // an icon
    PutLittle(&out, 1, 2);                      // of one image
    out += std::string("\x00\x00\x00\x00", 4);  // 256 x 256 or more, a full palette
    PutLittle(&out, 1, 2);
    PutLittle(&out, 8, 2);
    PutLittle(&out, 40 + 1024 + 64, 4);
    PutLittle(&out, 22, 4);
    PutLittle(&out, 40, 4);
    PutLittle(&out, side, 4);
    PutLittle(&out, 2 * side, 4);
    PutLittle(&out, 1, 2);
    PutLittle(&out, 8, 2);
    out += std::string(24, '\0');
    for (uint32_t i = 0; i < 256; ++i) {
        PutLittle(&out, i * 0x010101u, 4);
    }
    return out + std::string(64, '\0');
}

// The JPEG saved by the library with `count` empty comments after SOI.
std::string Comments(int count) {
    std::string bytes = Saved(FIF_JPEG, 16, 8, 0);
    std::string comments;
    for (int i = 0; i < count; ++i) {
        comments += std::string("\xff\xfe\x00\x02", 4);
    }
    return bytes.empty() ? "" : bytes.insert(2, comments);
}

// The lossy WebP saved by the library made an animation of its one frame
// followed by `count` empty frame chunks.
std::string Frames(int count) {
    const std::string still = Saved(FIF_WEBP, 16, 24, 0);
    if (still.size() < 20 || still.compare(12, 4, "VP8 ") != 0) {
        return "";
    }
    std::string body = "WEBPVP8X";
    PutLittle(&body, 10, 4);
    body += std::string("\x02\x00\x00\x00", 4);  // animated
    PutLittle(&body, 15, 3);
    PutLittle(&body, 15, 3);
    body += "ANIM";
    PutLittle(&body, 6, 4);
    body += std::string(6, '\0');
    std::string frame;
    PutLittle(&frame, 0, 6);
    PutLittle(&frame, 15, 3);
    PutLittle(&frame, 15, 3);
    PutLittle(&frame, 100, 3);
    frame.push_back(0);
    frame += still.substr(12);
    body += "ANMF";
    PutLittle(&body, frame.size(), 4);
    body += frame;
    for (int i = 0; i < count; ++i) {
        body += std::string("ANMF\0\0\0\0", 8);
    }
    std::string out = "RIFF";
    PutLittle(&out, body.size(), 4);
    return out + body;
}

// A 16 x 16 PNG with `count` compressed text chunks, each of `bytes` bytes.
std::string Texts(int count, size_t bytes) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBig(&header, 16, 4);
    PutBig(&header, 16, 4);
    header += std::string("\x08\x00\x00\x00\x00", 5);
    PutPngChunk(&out, "IHDR", header);
    for (int i = 0; i < count; ++i) {
        PutPngChunk(&out, "zTXt", std::string("Comment\0\0", 9) + std::string(bytes - 9, 'x'));
    }
    // 16 rows of a filter byte and 16 zeros, stored.
    std::string rows(16 * 17, '\0');
    std::string stored("\x78\x01\x01", 3);
    PutLittle(&stored, rows.size(), 2);
    PutLittle(&stored, ~rows.size() & 0xFFFF, 2);
    stored += rows;
    PutBig(&stored, adler32(1, reinterpret_cast<const Bytef*>(rows.data()), rows.size()), 4);
    PutPngChunk(&out, "IDAT", stored);
    PutPngChunk(&out, "IEND", "");
    return out;
}

}  // namespace

std::vector<BombFile> BombFiles() {
    std::vector<BombFile> files = {
        {"deflate.png", Png(100000, 100000), "8-bit grey PNG, 100000 x 100000"},
        {"lzw.gif", Gif(65535, 65535), "GIF, 65535 x 65535"},
        {"icon.ico", IcoOfBmp(60000), "ICO of an 8-bit BMP, 60000 x 60000"},
        {"comments.jpg", Comments(5000), "JPEG, 16 x 16, 5000 comments"},
        {"frames.webp", Frames(20000), "animated WebP, 16 x 16, 20001 frames"},
        {"text.png", Texts(40, 8000), "PNG, 16 x 16, 40 zTXt chunks of 8000 bytes"},
        {"baseline.jpg", Jpeg(65500, 65500, false), "baseline JPEG, 65500 x 65500"},
        {"progressive.jpg", Jpeg(65500, 65500, true), "progressive JPEG, 65500 x 65500"},
        {"raw.bmp", BmpHeaderOnly(100000, 100000), "8-bit BMP, 100000 x 100000"},
        {"planes.pcx", Pcx(65408, 65535, 3, 8216), "run-length PCX, 3 planes, 65408 x 65535"},
        {"tall.ras", RunLengthRas(13, 16777225, 300), "run-length RAS, 13 x 16777225"},
        {"rows.ras", RunLengthRas(13, 65536, 4), "run-length RAS, 13 x 65536"},
        {"square.ras", RunLengthRas(40000, 40000, 5), "run-length RAS, 40000 x 40000"},
        {"runs.tga", RunLengthTga(65535, 65535), "run-length TGA, 65535 x 65535"},
        {"grey.pgm", Pnm("P5", 40000, 40000), "PGM, 40000 x 40000"},
        {"colour.ppm", Pnm("P6", 40000, 40000), "PPM, 40000 x 40000"},
        {"bits.pbm", Pnm("P4", 40000, 40000), "PBM, 40000 x 40000"},
        {"layers.psd", Psd(30000, 30000), "run-length PSD, 30000 x 30000"},
        {"planes.iff", Iff(65535, 65535), "IFF ILBM, 65535 x 65535"},
        {"frame.pct", Pict(32000, 32000), "PICT, 32000 x 32000"},
        {"verbatim.sgi", Sgi(65535, 65535, false), "SGI, 65535 x 65535"},
        {"runs.sgi", Sgi(65535, 65535, true), "run-length SGI, 65535 x 65535"},
        {"radiance.hdr", Hdr(40000, 40000), "HDR, 40000 x 40000"},
        {"texture.dds", Dds(65536, 65536), "DXT1 DDS, 65536 x 65536"},
        {"runs.cut", Cut(65535, 65535), "CUT, 65535 x 65535"},
        {"text.xpm", Xpm(60000, 60000), "XPM, 60000 x 60000"},
        {"missing.tif", Tiff(100000, 100000), "TIFF, 100000 x 100000, 16 bytes of strip"},
        {"stream.j2k", Jpeg2000(FIF_J2K, 60000), "JPEG-2000 code stream, 60000 x 60000"},
        {"boxes.jp2", Jpeg2000(FIF_JP2, 60000), "JP2, 60000 x 60000"},
        {"lossy.webp", WebP(), "lossy WebP, 16383 x 16383"},
        {"floats.exr", Exr(), "EXR, 40000 x 40000"},
        {"bits.wbmp", Wbmp(60000, 60000), "WBMP, 60000 x 60000"},
        {"bits.xbm", Xbm(60000, 60000), "XBM, 60000 x 60000"},
    };
    std::vector<BombFile> made;
    for (BombFile& file : files) {
        if (!file.bytes.empty()) {
            made.push_back(file);
        }
    }
    return made;
}

std::string SharedTileTiff(unsigned side) {
    constexpr unsigned kTile = 256;
    const unsigned across = (side + kTile - 1) / kTile;
    const uint64_t tiles = uint64_t{across} * across;
    // One flat tile, deflate-compressed by the library's own zlib.
    const std::string flat(kTile * kTile, '\x60');
    std::string block(flat.size() + 1024, '\0');
    const DWORD packed = FreeImage_ZLibCompress(
        reinterpret_cast<BYTE*>(block.data()), static_cast<DWORD>(block.size()),
        reinterpret_cast<BYTE*>(const_cast<char*>(flat.data())), static_cast<DWORD>(flat.size()));
    block.resize(packed);

    const uint32_t block_at = 8;
    const uint32_t offsets_at = block_at + static_cast<uint32_t>(block.size() + (block.size() & 1));
    const uint32_t counts_at = offsets_at + static_cast<uint32_t>(4 * tiles);
    const uint32_t ifd_at = counts_at + static_cast<uint32_t>(4 * tiles);
    std::string out("II*\0", 4);
    PutLittle(&out, ifd_at, 4);
    out += block;
    if (block.size() & 1) {
        out.push_back(0);
    }
    for (uint64_t i = 0; i < tiles; ++i) {
        PutLittle(&out, block_at, 4);
    }
    for (uint64_t i = 0; i < tiles; ++i) {
        PutLittle(&out, block.size(), 4);
    }
    const struct {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint32_t value;
    } entries[] = {
        {256, 4, 1, side},      {257, 4, 1, side},  {258, 3, 1, 8},
        {259, 3, 1, 8},         {262, 3, 1, 1},     {277, 3, 1, 1},
        {284, 3, 1, 1},         {322, 4, 1, kTile}, {323, 4, 1, kTile},
        // A single tile's offset and count stand in the entries themselves.
        {324, 4, static_cast<uint32_t>(tiles), tiles == 1 ? block_at : offsets_at},
        {325, 4, static_cast<uint32_t>(tiles),
         tiles == 1 ? static_cast<uint32_t>(block.size()) : counts_at},
    };
    PutLittle(&out, sizeof entries / sizeof entries[0], 2);
    for (const auto& entry : entries) {
        PutLittle(&out, entry.tag, 2);
        PutLittle(&out, entry.type, 2);
        PutLittle(&out, entry.count, 4);
        PutLittle(&out, entry.value, 4);
    }
    PutLittle(&out, 0, 4);
    return out;
}

std::string FlatPng(unsigned width, unsigned height) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBig(&header, width, 4);
    PutBig(&header, height, 4);
    header += std::string("\x08\x00\x00\x00\x00", 5);
    PutPngChunk(&out, "IHDR", header);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::string row(width + 1, '\x60');
    row[0] = 0;  // no filter
    std::string data;
    std::string chunk(1 << 16, '\0');
    for (unsigned y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            data.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    PutPngChunk(&out, "IDAT", data);
    PutPngChunk(&out, "IEND", "");
    return out;
}

namespace {

// Bits written least significant first, as lossless WebP reads them.
struct BitWriter {
    std::string bytes;
    unsigned used = 0;
    void Put(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used % 8 == 0) {
                bytes.push_back(0);
            }
            if ((value >> i) & 1) {
                bytes.back() = static_cast<char>(bytes.back() | (1 << (used % 8)));
            }
            ++used;
        }
    }
};

}  // namespace

std::string FlatLosslessWebP(unsigned width, unsigned height) {
    BitWriter bits;
    bits.Put(0x2f, 8);  // the signature
    bits.Put(width - 1, 14);
    bits.Put(height - 1, 14);
    bits.Put(0, 1);  // no alpha
    bits.Put(0, 3);  // version 0
    bits.Put(0, 1);  // no transform
    bits.Put(0, 1);  // no colour cache
    bits.Put(0, 1);  // one group of prefix codes
    // Green, red, blue, alpha and distance: each a simple code of one
    // 8-bit symbol, which costs no bits a pixel.
    for (const uint32_t symbol : {0x60u, 0x60u, 0x60u, 0xffu, 0u}) {
        bits.Put(1, 1);  // simple code
        bits.Put(0, 1);  // one symbol
        bits.Put(1, 1);  // of 8 bits
        bits.Put(symbol, 8);
    }
    std::string chunk = bits.bytes;
    std::string out = "RIFF";
    const size_t padded = chunk.size() + (chunk.size() & 1);
    PutLittle(&out, 4 + 8 + padded, 4);
    out += "WEBPVP8L";
    PutLittle(&out, chunk.size(), 4);
    out += chunk;
    if (chunk.size() & 1) {
        out.push_back(0);
    }
    return out;
}
