// make_scan_script_jpeg OUTPUT WIDTH HEIGHT COMPONENTS SCANS [arithmetic] [flat]
//
// Writes a JPEG through libjpeg with a progressive script of exactly SCANS
// scans (1: sequential), optionally arithmetic-coded and of one flat grey,
// for the benchmarks of the header read. The extreme valid files:
//
//   make_scan_script_jpeg progressive-883.jpg 8192 8192 3 883
//   make_scan_script_jpeg arithmetic-16000.jpg 16000 16000 1 1 arithmetic flat
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan_script_jpeg.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: make_scan_script_jpeg OUTPUT WIDTH HEIGHT COMPONENTS SCANS "
                     "[arithmetic] [flat]\n");
        return 2;
    }
    ScanScriptJpeg jpeg{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        std::atoi(argv[5]), false, false, 0};
    for (int i = 6; i < argc; ++i) {
        jpeg.arithmetic = jpeg.arithmetic || std::strcmp(argv[i], "arithmetic") == 0;
        jpeg.flat = jpeg.flat || std::strcmp(argv[i], "flat") == 0;
    }
    const std::string file = WriteScanScriptJpeg(jpeg);
    std::FILE* out = file.empty() ? nullptr : std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "make_scan_script_jpeg: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
