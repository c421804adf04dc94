#include "scan_script_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int kMostRefinements = 10;  // successive approximation bits for 8-bit samples

struct Failure {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

void LeaveOnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Failure*>(info->err)->back, 1);
}

void Quiet(j_common_ptr, int) {}

jpeg_scan_info Scan(int component, int first, int last, int high, int low) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1;
    scan.component_index[0] = component;
    scan.Ss = first;
    scan.Se = last;
    scan.Ah = high;
    scan.Al = low;
    return scan;
}

// ProgressiveScript builds a script of exactly `scans` scans: a DC scan of
// every component, then the AC coefficients of each component in bands (up
// to one coefficient a band), then successive-approximation refinements
// shared out over the bands and the DC. Empty when `scans` is out of reach.
std::vector<jpeg_scan_info> ProgressiveScript(int scans, int components) {
    if (scans < 1 + components || scans > MostScriptedScans(components)) {
        return {};
    }
    struct Band {
        int component, first, last, refinements;
    };
    std::vector<Band> bands;
    const int first_scans = std::min(scans - 1, 63 * components);
    for (int c = 0; c < components; ++c) {
        // Component c's share of the bands, each a run of coefficients.
        const int count = first_scans / components + (c < first_scans % components ? 1 : 0);
        for (int b = 0; b < count; ++b) {
            bands.push_back(Band{c, 1 + 63 * b / count, 63 * (b + 1) / count, 0});
        }
    }
    int refinements = scans - 1 - first_scans, dc_refinements = 0;
    for (int round = 0; round < kMostRefinements && refinements > 0; ++round) {
        for (Band& band : bands) {
            if (refinements > 0) {
                band.refinements += 1;
                refinements -= 1;
            }
        }
    }
    dc_refinements = refinements;
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc{};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) {
        dc.component_index[c] = c;
    }
    dc.Al = dc_refinements;
    script.push_back(dc);
    for (const Band& band : bands) {
        script.push_back(Scan(band.component, band.first, band.last, 0, band.refinements));
    }
    for (int low = kMostRefinements - 1; low >= 0; --low) {
        if (dc_refinements > low) {
            jpeg_scan_info refine = dc;
            refine.Ah = low + 1;
            refine.Al = low;
            script.push_back(refine);
        }
        for (const Band& band : bands) {
            if (band.refinements > low) {
                script.push_back(Scan(band.component, band.first, band.last, low + 1, low));
            }
        }
    }
    return script;
}

// The sample of component c at (x, y): a ramp with a fine grain, so that
// the AC coefficients carry bits in every scan.
JSAMPLE Sample(const ScanScriptJpeg& jpeg, int x, int y, int c) {
    if (jpeg.flat) {
        return 128;
    }
    const uint32_t grain = (uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(c) * 97u) >> 27;
    const int64_t ramp = (int64_t{x} + y) * 200 / (int64_t{jpeg.width} + jpeg.height);
    return static_cast<JSAMPLE>(ramp + 20 * c % 40 + grain);
}

}  // namespace

int MostScriptedScans(int components) {
    return 1 + kMostRefinements + 63 * components * (1 + kMostRefinements);
}

std::string WriteScanScriptJpeg(const ScanScriptJpeg& jpeg) {
    std::vector<jpeg_scan_info> script;
    if (jpeg.scans > 1) {
        script = ProgressiveScript(jpeg.scans, jpeg.components);
        if (script.empty()) {
            return {};
        }
    }
    std::vector<JSAMPLE> row(size_t(jpeg.width) * jpeg.components);
    unsigned char* bytes = nullptr;
    unsigned long length = 0;
    jpeg_compress_struct info{};
    Failure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = LeaveOnError;
    failure.manager.emit_message = Quiet;
    if (setjmp(failure.back) != 0) {
        jpeg_destroy_compress(&info);
        std::free(bytes);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &bytes, &length);
    info.image_width = static_cast<JDIMENSION>(jpeg.width);
    info.image_height = static_cast<JDIMENSION>(jpeg.height);
    info.input_components = jpeg.components;
    info.in_color_space = jpeg.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    info.arith_code = jpeg.arithmetic ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned>(jpeg.restart_interval);
    if (!script.empty()) {
        info.scan_info = script.data();
        info.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < jpeg.height; ++y) {
        for (int x = 0; x < jpeg.width; ++x) {
            for (int c = 0; c < jpeg.components; ++c) {
                row[size_t(x) * jpeg.components + c] = Sample(jpeg, x, y, c);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string file(reinterpret_cast<const char*>(bytes), length);
    std::free(bytes);
    return file;
}
