// Writes small files that declare huge pictures, one or more for every format
// with a size field (tools/bomb_files.h), into a folder, and lists them:
//   make_bomb_files <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bomb_files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_bomb_files <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const BombFile& file : BombFiles()) {
        std::ofstream(folder / file.name, std::ios::binary) << file.bytes;
        std::printf("%-16s %7zu bytes  %s\n", file.name.c_str(), file.bytes.size(),
                    file.about.c_str());
    }
    return 0;
}
