// The engine on an 8-bit bitmap whose pixel bytes pass 2^31: any 32-bit
// index arithmetic would show in the last scanlines. The source's memory is
// mapped but left untouched outside its two bands (untouched pages read as
// zero and take no memory), so the test needs little more than the result's
// 2.15 GB; it skips itself when the machine has less to spare.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "banded_image.h"
#include "filter/convolve.h"
#include "test_images.h"

namespace {

constexpr int kWidth = 50000;
constexpr int kHeight = 43000;
constexpr int64_t kBytes = int64_t{kWidth} * kHeight;
static_assert(int64_t{kWidth} * (kHeight - kBandScanlines) > (int64_t{1} << 31),
              "the last band must lie beyond 2^31 bytes");

// The result, the crops and their references, with room to spare.
constexpr int64_t kNeeded = kBytes + (int64_t{512} << 20);

// The memory the kernel could give without swapping (MemAvailable), in
// bytes, or -1 when it does not say.
int64_t AvailableMemory() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            std::istringstream fields(line.substr(13));
            int64_t kilobytes = -1;
            fields >> kilobytes;
            return kilobytes < 0 ? -1 : kilobytes * 1024;
        }
    }
    return -1;
}

TEST(Convolve3x3, EightBitBitmapBeyondTwoGigabytesIsFilteredToItsLastScanline) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "a 2 GB pass under the sanitizers takes minutes";
#endif
    const int64_t available = AvailableMemory();
    if (available < kNeeded) {
        GTEST_SKIP() << "needs " << (kNeeded >> 20) << " MB of available memory, has "
                     << (available >> 20) << " MB";
    }
    void* memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    BYTE* bits = static_cast<BYTE*>(memory);
    for (int i = 0; i < 2 * kBandScanlines; ++i) {
        const int y = i < kBandScanlines ? i : kHeight - 2 * kBandScanlines + i;
        for (int x = 0; x < kWidth; ++x) {
            bits[int64_t{y} * kWidth + x] = BandPatternByte(x, y);
        }
    }
    {
        // A bitmap header over the mapped bytes: the library copies nothing.
        const Bitmap source = Own(FreeImage_ConvertFromRawBitsEx(
            FALSE, bits, FIT_BITMAP, kWidth, kHeight, kWidth, 8, 0, 0, 0, FALSE));
        ASSERT_NE(source, nullptr);
        SetGreyPalette(source.get());

        // All nine weights differ, so a tap that meets the wrong pixel shows.
        const KernelWeights weights = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        const Bitmap result = Own(Convolve3x3(source.get(), weights, 45, 0));
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(FreeImage_GetWidth(result.get()), unsigned{kWidth});
        ASSERT_EQ(FreeImage_GetHeight(result.get()), unsigned{kHeight});
        ExpectBandsMatchReference(result.get(), weights, 45, 0);
    }
    munmap(memory, kBytes);
}

}  // namespace
