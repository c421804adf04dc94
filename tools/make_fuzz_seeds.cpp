// Writes the seed corpora of the fuzz targets:
//   <folder>/convolve/       every catalogue filter and some extreme kernels
//                            on edge-case sizes (1 pixel wide or high, odd
//                            widths whose scanlines have slack), both depths
//   <folder>/filter_number/  argument texts around the reader's rules
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "catalogue.h"
#include "convolve_case.h"

namespace {

namespace fs = std::filesystem;

void WriteSeed(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Pattern(size_t count, unsigned seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 37u + seed * 101u) ^ (i >> 3));
    }
    return bytes;
}

void WriteConvolveSeeds(const fs::path& folder) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Kernel {
        KernelWeights weights;
        int32_t divisor;
        int32_t offset;
        int32_t number;
    };
    std::vector<Kernel> kernels;
    for (int32_t number = 1; number <= 6; ++number) {
        const NumberedFilter* filter = FindNumberedFilter(number);
        kernels.push_back({filter->weights, filter->divisor, filter->offset, number});
    }
    kernels.push_back({{kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax}, 1, kMax, 7});
    kernels.push_back({{kMin, kMin, kMin, kMin, kMin, kMin, kMin, kMin, kMin}, -1, kMin, 0});
    kernels.push_back({{1, -2, 3, -4, 5, -6, 7, -8, 9}, -3, -7, -1});
    kernels.push_back({{0, 0, 0, 0, 1, 0, 0, 0, 0}, kMin, 255, kMax});

    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 3}, {13, 11}, {64, 64}};
    int index = 0;
    for (const Kernel& kernel : kernels) {
        for (const auto& size : sizes) {
            for (const int bpp : {8, 24}) {
                const ConvolveCase value{size[0],
                                         size[1],
                                         bpp,
                                         kernel.weights,
                                         kernel.divisor,
                                         kernel.offset,
                                         kernel.number,
                                         Pattern(static_cast<size_t>(size[0] * 3 + 5), index)};
                char name[32];
                std::snprintf(name, sizeof name, "seed-%03d.bin", index++);
                WriteSeed(folder / name, SerializeConvolveCase(value));
            }
        }
    }
}

void WriteFilterNumberSeeds(const fs::path& folder) {
    const std::string texts[] = {"1",
                                 "6",
                                 "0",
                                 "7",
                                 "+3",
                                 "-3",
                                 "  2",
                                 "\t\n\v\f\r5",
                                 "2abc",
                                 "abc",
                                 "",
                                 "+",
                                 "-",
                                 "+-2",
                                 "00000000000000000004",
                                 "2147483647",
                                 "2147483648",
                                 "-2147483648",
                                 "-2147483649",
                                 "4294967297",
                                 "99999999999999999999999",
                                 " +0004x"};
    int index = 0;
    for (const std::string& text : texts) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%02d.txt", index++);
        WriteSeed(folder / name, std::vector<uint8_t>(text.begin(), text.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_fuzz_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    fs::create_directories(root / "convolve");
    fs::create_directories(root / "filter_number");
    WriteConvolveSeeds(root / "convolve");
    WriteFilterNumberSeeds(root / "filter_number");
    return 0;
}
