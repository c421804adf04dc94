#pragma once

#include <cstdint>
#include <string>

// JPEG files written through libjpeg with choices the image library's own
// saver does not offer: arithmetic coding and progressive scan scripts of a
// chosen length. For the tests of the marker walk and the benchmarks of the
// header read.

struct ScanScriptJpeg {
    int width;
    int height;
    int components;  // 1 (grey) or 3 (RGB, stored as YCbCr 4:2:0)
    int scans;       // 1: sequential; more: a progressive script of exactly that many
    bool arithmetic; // arithmetic coding instead of Huffman's
    bool flat;       // every pixel mid-grey, else a ramp with fine grain
    int restart_interval;  // MCUs between restart markers, 0 for none
};

// The most scans ScanScriptJpeg can ask for with `components` components:
// a first DC scan with up to 10 refinements, and a first scan with up to 10
// refinements for each of the 63 AC coefficients of each component (the
// encoder takes at most 10 bits of successive approximation for 8-bit
// samples).
int MostScriptedScans(int components);

// WriteScanScriptJpeg encodes the picture `jpeg` describes. Each scan of the
// progressive script brings new bits of some coefficient, so the file is
// valid and every decoder reads it without a warning. The rows are made one
// at a time, so a huge picture needs little memory. Returns the file's
// bytes, or an empty text when libjpeg refuses (a scan count outside
// 1 + components .. MostScriptedScans, or a missing arithmetic coder).
std::string WriteScanScriptJpeg(const ScanScriptJpeg& jpeg);
