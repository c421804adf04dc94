#pragma once

#include <string>
#include <vector>

// Small files that declare huge pictures, one or more for every format whose
// header has a size field, written byte by byte (or a small picture saved by
// the library with its size fields rewritten). Each is a few bytes to a few
// kilobytes; decoded as declared, each would need gigabytes of memory or
// minutes of processor time.

struct BombFile {
    std::string name;   // <what>.<extension>
    std::string bytes;
    std::string about;  // what it declares, for a person
};

// BombFiles returns every such file. Files the library cannot make on this
// system (its own encoder failing) are left out.
std::vector<BombFile> BombFiles();

// Legitimate pictures far larger than their files, which kernpix must still
// filter where they fit in memory; each is a flat grey of level 0x60.
// SharedTileTiff: an 8-bit tiled TIFF of `side` x `side` pixels whose tiles
// all point at one deflate-compressed block of a flat tile of 256 x 256.
std::string SharedTileTiff(unsigned side);
// FlatPng: an 8-bit grey PNG, deflate at its best (about 1030 pixels a
// byte), compressed row by row.
std::string FlatPng(unsigned width, unsigned height);
// FlatLosslessWebP: a lossless WebP (at most 16384 pixels a side) whose
// prefix codes each hold one symbol, so that its pixels cost no bits: about
// 30 bytes for any size.
std::string FlatLosslessWebP(unsigned width, unsigned height);
