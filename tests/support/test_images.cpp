#include "test_images.h"

#include <gtest/gtest.h>

#include <sstream>

Bitmap MakeBitmapFromRows(const Rows& rows) {
    const int height = static_cast<int>(rows.size());
    const int width = static_cast<int>(rows[0].size());
    Bitmap bitmap = MakeBitmap(width, height, 8);
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), y);
        for (int x = 0; x < width; ++x) {
            line[x] = static_cast<BYTE>(rows[y][x]);
        }
    }
    return bitmap;
}

std::vector<BYTE> ScanlineBytes(FIBITMAP* bitmap, int y) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, y);
    return std::vector<BYTE>(line,
                             line + FreeImage_GetWidth(bitmap) * FreeImage_GetBPP(bitmap) / 8);
}

Rows PixelRows(FIBITMAP* bitmap) {
    Rows rows;
    for (int y = 0; y < static_cast<int>(FreeImage_GetHeight(bitmap)); ++y) {
        const std::vector<BYTE> bytes = ScanlineBytes(bitmap, y);
        rows.emplace_back(bytes.begin(), bytes.end());
    }
    return rows;
}

Bitmap ReferenceConvolve(FIBITMAP* source, const KernelWeights& weights, int divisor, int offset) {
    const int width = static_cast<int>(FreeImage_GetWidth(source));
    const int height = static_cast<int>(FreeImage_GetHeight(source));
    const int bpp = static_cast<int>(FreeImage_GetBPP(source));
    const int channels = bpp / 8;
    Bitmap result = MakeBitmap(width, height, bpp);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int e = 0; e < channels; ++e) {
                long long sum = 0;
                for (int tap = 0; tap < 9; ++tap) {
                    int sy = y + tap / 3 - 1;
                    int sx = x + tap % 3 - 1;
                    if (sy < 0)
                        sy = 0;
                    if (sy > height - 1)
                        sy = height - 1;
                    if (sx < 0)
                        sx = 0;
                    if (sx > width - 1)
                        sx = width - 1;
                    const BYTE* line = FreeImage_GetScanLine(source, sy);
                    sum += static_cast<long long>(line[sx * channels + e]) * weights[tap];
                }
                long long value = sum / divisor + offset;  // '/' truncates toward zero
                if (value < 0)
                    value = 0;
                if (value > 255)
                    value = 255;
                FreeImage_GetScanLine(result.get(), y)[x * channels + e] = static_cast<BYTE>(value);
            }
        }
    }
    return result;
}

std::string PixelDifference(FIBITMAP* expected, FIBITMAP* actual) {
    if (actual == nullptr) {
        return "no bitmap";
    }
    const auto shape = [](FIBITMAP* bitmap) {
        std::ostringstream out;
        out << FreeImage_GetWidth(bitmap) << "x" << FreeImage_GetHeight(bitmap) << " at "
            << FreeImage_GetBPP(bitmap) << " bits per pixel";
        return out.str();
    };
    if (shape(actual) != shape(expected)) {
        return shape(actual) + ", expected " + shape(expected);
    }
    const int height = static_cast<int>(FreeImage_GetHeight(expected));
    for (int y = 0; y < height; ++y) {
        const std::vector<BYTE> want = ScanlineBytes(expected, y);
        const std::vector<BYTE> got = ScanlineBytes(actual, y);
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] != got[i]) {
                std::ostringstream text;
                text << "scanline " << y << ", byte " << i << ": " << int{got[i]} << ", expected "
                     << int{want[i]};
                return text.str();
            }
        }
    }
    return "";
}

void ExpectSamePixels(FIBITMAP* expected, FIBITMAP* actual) {
    const std::string difference = PixelDifference(expected, actual);
    if (!difference.empty()) {
        ADD_FAILURE() << difference;
    }
}

std::string EncodeInMemory(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    std::string bytes;
    if (FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
        BYTE* data = nullptr;
        DWORD size = 0;
        FreeImage_AcquireMemory(memory, &data, &size);
        bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    FreeImage_CloseMemory(memory);
    return bytes;
}

File StreamOf(const std::string& bytes, const std::string& junk) {
    File file(std::tmpfile(), std::fclose);
    const std::string all = junk + bytes;
    EXPECT_EQ(std::fwrite(all.data(), 1, all.size(), file.get()), all.size());
    EXPECT_EQ(std::fseek(file.get(), static_cast<long>(junk.size()), SEEK_SET), 0);
    return file;
}
