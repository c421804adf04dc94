// Writes the seed corpora of the fuzz targets:
//   <folder>/convolve/       every catalogue filter and some extreme kernels
//                            on edge-case sizes (1 pixel wide or high, odd
//                            widths whose scanlines have slack), both depths
//   <folder>/filter_number/  argument texts around the reader's rules
//   <folder>/ceiling/,       files of several formats and sizes on machines
//   <folder>/records/        with and without caller limits, with a real
//                            run's records, forged needs and a flood
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "convolve_case.h"
#include "filter/catalogue.h"
#include "image_work/image_work.h"
#include "limits_case.h"
#include "protocol/work_records.h"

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

void PutRecord(std::vector<uint8_t>* reports, const WorkRecord& record) {
    unsigned char bytes[kRecordSize];
    EncodeRecord(record, bytes);
    reports->insert(reports->end(), bytes, bytes + kRecordSize);
}

// The same cases for both limit targets: the ceiling's reads the report
// bytes as one need, the records' as records.
void WriteLimitsSeeds(const fs::path& ceiling, const fs::path& records) {
    const std::string firsts[] = {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16),
                                  "GIF89a", "\xFF\xD8\xFF\xE0", std::string("II*\0", 4),
                                  "P5\n13 9\n255\n", "hello, world", ""};
    const uint64_t unlimited = kUnlimited;
    const struct {
        uint64_t memory, caller_memory, caller_file, caller_seconds;
    } machines[] = {{uint64_t{8} << 30, unlimited, unlimited, unlimited},
                    {uint64_t{23} << 30, uint64_t{2} << 30, uint64_t{5} << 20, 60},
                    {0, unlimited, unlimited, unlimited}};
    const WorkRecord confined{kRecordConfined, {1}};
    const WorkRecord reading{kRecordStage, {static_cast<uint64_t>(kStageReading)}};
    const WorkRecord writing{kRecordStage, {static_cast<uint64_t>(kStageWriting)}};
    const WorkRecord real = NeedRecord(PictureNeed{64, 64, 70 << 20, 1 << 20, 2001, nullptr, false});
    const WorkRecord zeros = NeedRecord(PictureNeed{0, 0, 0, 0, 0, nullptr, false});
    const WorkRecord huge = NeedRecord(PictureNeed{60000, 60000, 0, 0, 0, nullptr, false});
    const std::vector<std::vector<WorkRecord>> runs = {
        {confined, reading, real, writing},
        {confined, reading, zeros, real, writing},
        {confined, huge, reading, real, writing},
        {WorkRecord{kRecordConfined, {0}}, reading, real, writing},
        std::vector<WorkRecord>(20, reading),
    };
    int index = 0;
    for (size_t f = 0; f < sizeof firsts / sizeof firsts[0]; ++f) {
        for (const auto& machine : machines) {
            for (const auto& run : runs) {
                LimitsCase value{};
                std::memcpy(value.first, firsts[f].data(),
                            std::min(firsts[f].size(), sizeof value.first));
                value.named = static_cast<uint8_t>(f * 5 + 1);
                value.file_bytes = uint64_t{13900} << (f * 3);
                value.memory_available = machine.memory;
                value.caller_memory = machine.caller_memory;
                value.caller_file = machine.caller_file;
                value.caller_seconds = machine.caller_seconds;
                for (const WorkRecord& record : run) {
                    PutRecord(&value.reports, record);
                }
                char name[32];
                std::snprintf(name, sizeof name, "seed-%03d.bin", index++);
                WriteSeed(ceiling / name, SerializeLimitsCase(value));
                WriteSeed(records / name, SerializeLimitsCase(value));
            }
        }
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
    fs::create_directories(root / "ceiling");
    fs::create_directories(root / "records");
    WriteLimitsSeeds(root / "ceiling", root / "records");
    return 0;
}
