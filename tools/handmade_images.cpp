#include "handmade_images.h"

#include <FreeImage.h>

#include <algorithm>

#include "freeimage/owned_bitmap.h"
#include "synthetic_bitmaps.h"

void PutLittle(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>(value >> (8 * i)));
    }
}

void PutBig(std::string* out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out->push_back(static_cast<char>(value >> (8 * i)));
    }
}

namespace {

char Grey(int x, int y) {
    return static_cast<char>((x * 16 + y * 8) & 0xff);
}

// The file header, info header and grey palette of an uncompressed 8-bit
// BMP of `width` x `height` pixels (a negative height: stored top row first)
// whose pixel data, `data_bytes` long, follows them.
std::string GreyBmpHeaders(int32_t width, int32_t height, uint32_t data_bytes) {
    const uint32_t data_offset = 14 + 40 + 256 * 4;
    std::string out = "BM";
    PutLittle(&out, data_offset + data_bytes, 4);
    PutLittle(&out, 0, 4);
    PutLittle(&out, data_offset, 4);
    PutLittle(&out, 40, 4);
    PutLittle(&out, static_cast<uint32_t>(width), 4);
    PutLittle(&out, static_cast<uint32_t>(height), 4);
    PutLittle(&out, 1, 2);  // planes
    PutLittle(&out, 8, 2);  // bits per pixel
    PutLittle(&out, 0, 4);  // uncompressed
    PutLittle(&out, 0, 4);
    PutLittle(&out, 2835, 4);
    PutLittle(&out, 2835, 4);
    PutLittle(&out, 256, 4);
    PutLittle(&out, 0, 4);
    for (int i = 0; i < 256; ++i) {
        PutLittle(&out, static_cast<uint32_t>(i) * 0x010101u, 4);
    }
    return out;
}

}  // namespace

std::string DdsFile(uint32_t width, uint32_t height, bool dxt1) {
    std::string out = "DDS ";
    PutLittle(&out, 124, 4);     // header size
    PutLittle(&out, 0x1007, 4);  // caps, height, width and pixel format are set
    PutLittle(&out, height, 4);
    PutLittle(&out, width, 4);
    PutLittle(&out, 0, 4);   // pitch or linear size
    PutLittle(&out, 0, 4);   // depth
    PutLittle(&out, 0, 4);   // mipmap count
    out.append(44, '\0');    // reserved
    PutLittle(&out, 32, 4);  // pixel format size
    if (dxt1) {
        PutLittle(&out, 0x4, 4);  // four-character code follows
        out += "DXT1";
        out.append(20, '\0');
    } else {
        PutLittle(&out, 0x40, 4);  // uncompressed RGB
        PutLittle(&out, 0, 4);
        PutLittle(&out, 24, 4);
        PutLittle(&out, 0xff0000, 4);
        PutLittle(&out, 0x00ff00, 4);
        PutLittle(&out, 0x0000ff, 4);
        PutLittle(&out, 0, 4);
    }
    PutLittle(&out, 0x1000, 4);  // a plain texture
    out.append(16, '\0');
    for (int i = 0; i < 8 * 8 * 3; ++i) {
        out.push_back(Grey(i % 8, i / 8));
    }
    return out;
}

std::string BmpHeaderOnly(int32_t width, int32_t height) {
    std::string out = GreyBmpHeaders(width, height, 64);
    for (int i = 0; i < 64; ++i) {
        out.push_back(Grey(i, 0));
    }
    return out;
}

std::string PgmHeaderOnly(int32_t width, int32_t height) {
    std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < 64; ++i) {
        out.push_back(Grey(i, 0));
    }
    return out;
}

std::string TopRowFirstPgm(const std::vector<std::vector<int>>& rows) {
    std::string out =
        "P5\n" + std::to_string(rows[0].size()) + " " + std::to_string(rows.size()) + "\n255\n";
    for (const std::vector<int>& row : rows) {
        for (const int value : row) {
            out.push_back(static_cast<char>(value));
        }
    }
    return out;
}

std::string TopDownBmp(const std::vector<std::vector<int>>& rows) {
    const int32_t width = static_cast<int32_t>(rows[0].size());
    const int32_t height = static_cast<int32_t>(rows.size());
    const int32_t line_bytes = (width + 3) / 4 * 4;  // scanlines end on 4-byte boundaries
    std::string out = GreyBmpHeaders(width, -height, static_cast<uint32_t>(line_bytes * height));
    for (const std::vector<int>& row : rows) {
        for (int32_t x = 0; x < line_bytes; ++x) {
            out.push_back(static_cast<char>(x < width ? row[x] : 0));
        }
    }
    return out;
}

std::string PcxFile(int width, int height) {
    const int line_bytes = width + width % 2;  // scanlines have an even length
    std::string out;
    out.push_back(10);  // manufacturer
    out.push_back(5);   // version
    out.push_back(1);   // run-length encoding
    out.push_back(8);   // bits per pixel per plane
    PutLittle(&out, 0, 2);
    PutLittle(&out, 0, 2);
    PutLittle(&out, static_cast<uint32_t>(width - 1), 2);
    PutLittle(&out, static_cast<uint32_t>(height - 1), 2);
    PutLittle(&out, 72, 2);
    PutLittle(&out, 72, 2);
    out.append(48, '\0');  // 16-colour palette, unused
    out.push_back(0);
    out.push_back(1);  // planes
    PutLittle(&out, static_cast<uint32_t>(line_bytes), 2);
    PutLittle(&out, 1, 2);  // grey palette
    out.append(58, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < line_bytes; ++x) {
            const unsigned char value = static_cast<unsigned char>(Grey(x, y));
            // A run of 3 equal bytes, or a run of 1 for values that look like counts.
            if (x % 5 == 0 && x + 3 <= line_bytes) {
                out.push_back(static_cast<char>(0xc3));
                out.push_back(static_cast<char>(value));
                x += 2;
            } else {
                if (value >= 0xc0) {
                    out.push_back(static_cast<char>(0xc1));
                }
                out.push_back(static_cast<char>(value));
            }
        }
    }
    out.push_back(12);  // 256-colour palette follows
    for (int i = 0; i < 256; ++i) {
        out.append(3, static_cast<char>(i));
    }
    return out;
}

std::string RasFile(int width, int height) {
    const int line_bytes = width + width % 2;  // scanlines have an even length
    std::string out;
    PutBig(&out, 0x59a66a95, 4);
    PutBig(&out, static_cast<uint32_t>(width), 4);
    PutBig(&out, static_cast<uint32_t>(height), 4);
    PutBig(&out, 8, 4);  // depth
    PutBig(&out, static_cast<uint32_t>(line_bytes * height), 4);
    PutBig(&out, 1, 4);  // standard type
    PutBig(&out, 1, 4);  // RGB colour map
    // 255 entries: the library refuses a colour map that fills all 256.
    PutBig(&out, 765, 4);
    for (int plane = 0; plane < 3; ++plane) {
        for (int i = 0; i < 255; ++i) {
            out.push_back(static_cast<char>(i));
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < line_bytes; ++x) {
            out.push_back(Grey(x, y));
        }
    }
    return out;
}

std::string SgiFile(int width, int height) {
    std::string out;
    PutBig(&out, 474, 2);  // magic
    out.push_back(0);      // verbatim storage
    out.push_back(1);      // one byte per channel
    PutBig(&out, 2, 2);    // dimension: one channel
    PutBig(&out, static_cast<uint32_t>(width), 2);
    PutBig(&out, static_cast<uint32_t>(height), 2);
    PutBig(&out, 1, 2);
    PutBig(&out, 0, 4);    // minimum value
    PutBig(&out, 255, 4);  // maximum value
    out.append(4, '\0');
    out.append(80, '\0');  // name
    PutBig(&out, 0, 4);    // normal colour map
    out.append(404, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(Grey(x, y));
        }
    }
    return out;
}

std::string XbmFile(int width, int height) {
    std::string out = "#define t_width " + std::to_string(width) + "\n#define t_height " +
                      std::to_string(height) + "\nstatic char t_bits[] = {\n";
    const int line_bytes = (width + 7) / 8;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < line_bytes * height; ++i) {
        const unsigned value = static_cast<unsigned>(i * 37) & 0xffu;
        out += "0x";
        out.push_back(kHex[value >> 4]);
        out.push_back(kHex[value & 15]);
        out += i + 1 < line_bytes * height ? ", " : "\n";
    }
    return out + "};\n";
}

std::string CrashingPsd() {
    const Bitmap colour = MakeRandomBitmap(13, 9, 24, 2);
    FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
    const bool saved = FreeImage_SaveToMemory(FIF_PSD, colour.get(), memory, 0) == TRUE;
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FreeImage_CloseMemory(memory);
    // The first row's first run-length count, in the blue channel.
    const size_t kCount = 380;
    if (!saved || bytes.size() != 534 || bytes[kCount] != 12) {
        return "";
    }
    bytes[kCount] = static_cast<char>(140);
    return bytes;
}

std::string EndlessPict() {
    // 512 bytes of unused header, the picture's size field and its frame
    // (0, 0, 8, 8), and nothing more.
    return std::string(512, '\0') + std::string("\0\0" "\0\0\0\0\0\x08\0\x08", 10);
}

std::string DensestGif(int width, int height) {
    std::string out = "GIF89a";
    PutLittle(&out, static_cast<uint32_t>(width), 2);
    PutLittle(&out, static_cast<uint32_t>(height), 2);
    // A global table of 256 colours (an 8-bit picture), of which the codes
    // name the first 4.
    out += std::string("\x87\x00\x00", 3);
    for (int i = 0; i < 256; ++i) {
        out += std::string(3, static_cast<char>(i == 0 ? 0x60 : i));
    }
    out.push_back(0x2C);
    PutLittle(&out, 0, 4);
    PutLittle(&out, static_cast<uint32_t>(width), 2);
    PutLittle(&out, static_cast<uint32_t>(height), 2);
    out.push_back(0);
    out.push_back(2);  // the least code size
    // The codes as the decoder reads them: 4 is clear, 5 the end, and each
    // code from the second on adds an entry one pixel longer than the last,
    // until the table holds 4096; the width grows when the next entry needs
    // one bit more. Code k (k >= 6) then stands for k - 4 pixels.
    std::string data;
    uint64_t bits = 0;
    int held = 0, width_bits = 3, next = 6;
    bool first = true;
    const auto put = [&](uint32_t code) {
        bits |= uint64_t{code} << held;
        held += width_bits;
        while (held >= 8) {
            data.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            held -= 8;
        }
        if (!first && next < 4096) {
            ++next;
        }
        first = false;
        if (next == (1 << width_bits) && width_bits < 12) {
            ++width_bits;
        }
    };
    uint64_t left = uint64_t(width) * uint64_t(height);
    put(0);  // one pixel of colour 0
    --left;
    while (left > 0) {
        // The longest entry there is: the decoder's next one (a code that
        // is one step ahead of the table) while it grows, then 4095.
        const uint64_t longest = next < 4096 ? uint64_t(next) - 4 : 4091;
        const uint64_t pixels = std::min(left, longest);
        put(pixels == 1 ? 0 : static_cast<uint32_t>(pixels + 4));
        left -= pixels;
    }
    put(5);
    if (held > 0) {
        data.push_back(static_cast<char>(bits & 0xFF));
    }
    for (size_t at = 0; at < data.size(); at += 255) {
        const size_t part = std::min<size_t>(255, data.size() - at);
        out.push_back(static_cast<char>(part));
        out += data.substr(at, part);
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

std::string DensestRas(int width, int height) {
    std::string out;
    PutBig(&out, 0x59a66a95, 4);
    PutBig(&out, static_cast<uint32_t>(width), 4);
    PutBig(&out, static_cast<uint32_t>(height), 4);
    PutBig(&out, 8, 4);  // depth
    const uint64_t pixels = uint64_t(width + width % 2) * uint64_t(height);
    const uint64_t runs = (pixels + 255) / 256;
    PutBig(&out, static_cast<uint32_t>(runs * 3), 4);
    PutBig(&out, 2, 4);  // run-length
    PutBig(&out, 1, 4);  // RGB colour map
    PutBig(&out, 765, 4);
    for (int plane = 0; plane < 3; ++plane) {
        for (int i = 0; i < 255; ++i) {
            out.push_back(static_cast<char>(i));
        }
    }
    for (uint64_t left = pixels; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, 256);
        // 0x80 n v: n + 1 bytes of v (n of 0 is a literal 0x80).
        if (run < 3) {
            out += std::string(run, '\x60');
        } else {
            out += std::string("\x80", 1);
            out.push_back(static_cast<char>(run - 1));
            out.push_back(0x60);
        }
        left -= run;
    }
    return out;
}

std::string Jp2WithBoxFirst(const std::string& type, size_t bytes) {
    const Bitmap picture = MakeRandomBitmap(32, 32, 24, 7);
    FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
    BYTE* data = nullptr;
    DWORD size = 0;
    std::string file;
    if (FreeImage_SaveToMemory(FIF_JP2, picture.get(), memory, 0) &&
        FreeImage_AcquireMemory(memory, &data, &size)) {
        file.assign(reinterpret_cast<const char*>(data), size);
    }
    FreeImage_CloseMemory(memory);
    const size_t jp2h = file.find("jp2h");
    if (jp2h < 4 || jp2h == std::string::npos) {
        return "";
    }
    std::string box;
    PutBig(&box, bytes + 8, 4);
    box += type.substr(0, 4);
    box += std::string(bytes, ' ');
    return file.insert(jp2h - 4, box);
}
