// The vector engine. Highway compiles the per-target part of this file once
// for each instruction set of vector_targets.h; ConvolveWithVectors calls the
// best one that the processor supports (vector_dispatch.h tells which). Only
// Highway's headers are used: the program does not link libhwy.
//
// Shape of the loop (that of the scalar one, a vector of outputs at a time):
// one pass over the destination, source scanlines clamped once per scanline,
// and one loop body for every block of a scanline. A block is one vector of
// output bytes (16, or 32 with AVX2) on two neighbouring destination
// scanlines, which share their column indices and two of their source
// scanlines. The last block of a scanline is pulled back to end at the
// scanline's end, and the last pair of scanlines to end at the last one, so
// they rewrite a few bytes with the values they already have instead of
// taking other code.
//
// Each group of 8 outputs starting at byte o of a scanline (C bytes per
// pixel) gathers its taps from one 16-byte window of each source scanline,
// starting at s = clamp(o - C, 0, rowbytes - 16). The window never leaves the
// scanline, and as C <= 3 it holds every tap of the 8 outputs. The taps are
// picked with byte shuffles whose indices are clamped in the registers, tap
// by tap, exactly as the scalar loop clamps columns:
// - centre of output i: o + i - s;
// - left: centre - C, or the centre itself where o + i - C < 0 (an index
//   below the window wraps to 253..255, so an unsigned minimum picks the
//   centre, the same channel of the first pixel);
// - right: centre + C, or the centre itself where o + i + C > rowbytes - 1
//   (the same channel of the last pixel).
// The taps go into byte pairs that pmaddubsw multiplies by pairs of signed
// weights and adds into 16-bit sums: (left, centre) of each source scanline,
// then the right taps of the upper two and of the lower one.
//
// With AVX2 the shuffles, pmaddubsw and packuswb work within each 128-bit
// half, so one vector of sums holds groups 0 and 2 of a block and the other
// groups 1 and 3; packing the two puts all 32 bytes in order.
//
// On arm64 the same 128-bit code runs with NEON: tbl does the byte shuffles
// (every index is 0..15, where it gives what pshufb gives), the pair products
// are 16-bit multiplies of the even and the odd bytes by their weights, and
// the saturating pack is two sqxtun halves (DemoteTo, then Combine). No other
// arm64 target is compiled (see vector_targets.h): processors with SVE run
// the NEON code too.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/convolve_vector.cpp"
#include "filter/vector_targets.h"  // before Highway's headers
// clang-format off
#include <hwy/foreach_target.h>
// clang-format on
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "filter/convolve_vector.h"
#include "filter/lane_division-inl.h"
#include "filter/vector_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace kernpix {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128 || \
    !(HWY_ARCH_X86 || (HWY_ARCH_ARM_A64 && HWY_TARGET == HWY_NEON))

// No vector instructions (or none that this code is written for): the
// scalar loop does the work.
bool ConvolveRows(const VectorKernel&, const VectorPixels&) {
    return false;
}

#else

#if HWY_TARGET == HWY_AVX2
using Bytes = hn::Full256<uint8_t>;
#else
using Bytes = hn::Full128<uint8_t>;
#endif
using SignedBytes = hn::RebindToSigned<Bytes>;
using Sums = hn::Repartition<int16_t, Bytes>;
using ByteVector = hn::Vec<Bytes>;
using SumVector = hn::Vec<Sums>;

// Output bytes of one block: two vectors of 16-bit results packed together.
constexpr int64_t kBlockBytes = static_cast<int64_t>(hn::MaxLanes(Bytes()));
constexpr int64_t kWindowBytes = 16;
constexpr int64_t kGroupBytes = 8;

// What each instruction set does its own way: the products of byte pairs
// (unsigned bytes times signed weights, adjacent pairs added into int16_t),
// the pack of two vectors of 16-bit results into bytes with unsigned
// saturation, lane by lane, and the one place where the vector width shows:
// one 16-byte window per 128-bit half. On x86 these are the target
// intrinsics that Highway 1.0.3 has no operation for: pmaddubsw (which
// saturates, but the weight limit keeps that from ever applying) and the
// lane-local packuswb (psignw is in lane_division-inl.h).
#if HWY_TARGET == HWY_NEON

// The weights of a pair as 16-bit lanes: NEON has no multiply of unsigned by
// signed bytes into pair sums, so the even and the odd bytes of the taps are
// widened apart and multiplied by their own weights. Every product and pair
// sum fits int16_t (at most 255 * 127 in magnitude), so the 16-bit multiplies
// and additions are exact.
struct WeightVector {
    SumVector even;
    SumVector odd;
};

WeightVector WeightPairs(int8_t even, int8_t odd) {
    return WeightVector{hn::Set(Sums(), even), hn::Set(Sums(), odd)};
}

HWY_INLINE SumVector MultiplyAddPairs(ByteVector taps, const WeightVector& weights) {
    const hn::Repartition<uint16_t, Bytes> pairs;
    const auto both = hn::BitCast(pairs, taps);
    const SumVector even = hn::BitCast(Sums(), hn::And(both, hn::Set(pairs, 0xFF)));
    const SumVector odd = hn::BitCast(Sums(), hn::ShiftRight<8>(both));
    return hn::Add(hn::Mul(even, weights.even), hn::Mul(odd, weights.odd));
}

// packuswb's order: the even groups' bytes, then the odd ones'.
HWY_INLINE ByteVector PackToBytes(SumVector even_groups, SumVector odd_groups) {
    const hn::Rebind<uint8_t, Sums> half;
    return hn::Combine(Bytes(), hn::DemoteTo(half, odd_groups), hn::DemoteTo(half, even_groups));
}

HWY_INLINE ByteVector LoadWindows(const uint8_t* row, int64_t lower, int64_t) {
    return hn::LoadU(Bytes(), row + lower);
}

constexpr uint8_t kUpperHalfByte = 0;

#else

using WeightVector = hn::Vec<SignedBytes>;

WeightVector WeightPairs(int8_t even, int8_t odd) {
    const uint16_t pair =
        static_cast<uint16_t>(static_cast<uint8_t>(even) | static_cast<uint8_t>(odd) << 8);
    return hn::BitCast(SignedBytes(), hn::Set(hn::Repartition<uint16_t, Bytes>(), pair));
}

#endif

#if HWY_TARGET == HWY_AVX2

HWY_INLINE SumVector MultiplyAddPairs(ByteVector taps, WeightVector weights) {
    return SumVector{_mm256_maddubs_epi16(taps.raw, weights.raw)};
}

HWY_INLINE ByteVector PackToBytes(SumVector even_groups, SumVector odd_groups) {
    return ByteVector{_mm256_packus_epi16(even_groups.raw, odd_groups.raw)};
}

// The lower half from `row + lower`, the upper from `row + upper`: two
// broadcast loads and a blend, which keep the shuffle unit free.
HWY_INLINE ByteVector LoadWindows(const uint8_t* row, int64_t lower, int64_t upper) {
    return hn::ConcatUpperLower(Bytes(), hn::LoadDup128(Bytes(), row + upper),
                                hn::LoadDup128(Bytes(), row + lower));
}

// Which byte of a broadcast 32-bit word each half takes (see FilterGroups).
constexpr uint8_t kUpperHalfByte = 1;

#elif HWY_TARGET != HWY_NEON

HWY_INLINE SumVector MultiplyAddPairs(ByteVector taps, WeightVector weights) {
    return SumVector{_mm_maddubs_epi16(taps.raw, weights.raw)};
}

HWY_INLINE ByteVector PackToBytes(SumVector even_groups, SumVector odd_groups) {
    return ByteVector{_mm_packus_epi16(even_groups.raw, odd_groups.raw)};
}

HWY_INLINE ByteVector LoadWindows(const uint8_t* row, int64_t lower, int64_t) {
    return hn::LoadU(Bytes(), row + lower);
}

constexpr uint8_t kUpperHalfByte = 0;

#endif

// Everything that stays the same for a whole call, prepared once: GCC does
// not hoist these out of the loops by itself.
struct Invariants {
    ByteVector pair_index;     // 0, 0, 1, 1, ..., 7, 7 in each 16-byte half
    ByteVector left_step;      // C, 0, C, 0, ...: the left tap of each pair
    ByteVector step;           // C
    ByteVector odd_bytes;      // 0xFF in the odd bytes, to blend two gathers
    ByteVector pick_centre;    // spreads byte 0 (1 for the upper half) of each word
    ByteVector pick_last;      // spreads byte 2 (3 for the upper half)
    WeightVector above;        // (w0, w1) pairs
    WeightVector same;         // (w3, w4)
    WeightVector below;        // (w6, w7)
    WeightVector right_upper;  // (w2, w5)
    WeightVector right_lower;  // (w8, 0)
    LaneDivisorVector<Sums> division;
    SumVector offset;
};

Invariants Prepare(const VectorKernel& kernel, int64_t channels) {
    const Bytes d;
    const ByteVector lane = hn::Iota(d, 0);
    const ByteVector step = hn::Set(d, static_cast<uint8_t>(channels));
    const auto upper = hn::Gt(lane, hn::Set(d, 15));
    const ByteVector pair_index = hn::ShiftRight<1>(hn::And(lane, hn::Set(d, 15)));
    const auto odd = hn::Eq(hn::And(lane, hn::Set(d, 1)), hn::Set(d, 1));
    const ByteVector pick_centre = hn::IfThenElse(upper, hn::Set(d, kUpperHalfByte), hn::Zero(d));
    const int8_t* w = kernel.weights;
    return Invariants{pair_index,
                      hn::IfThenZeroElse(odd, step),
                      step,
                      hn::VecFromMask(d, odd),
                      pick_centre,
                      hn::Add(pick_centre, hn::Set(d, 2)),
                      WeightPairs(w[0], w[1]),
                      WeightPairs(w[3], w[4]),
                      WeightPairs(w[6], w[7]),
                      WeightPairs(w[2], w[5]),
                      WeightPairs(w[8], 0),
                      BroadcastLaneDivisor(Sums(), kernel.division),
                      hn::Set(Sums(), kernel.offset)};
}

// Where one group of outputs takes its taps from.
struct Group {
    int64_t window;  // s, the first byte of its window in the scanline
    uint8_t centre;  // o - s, where its first output lies in the window
    uint8_t last;    // rowbytes - 1 - s: the scanline's last byte, counted from the
                     // window's start (it may lie past the window), capped at 127
};

HWY_INLINE Group PlaceGroup(int64_t output, int64_t channels, int64_t row_bytes) {
    const int64_t window = std::clamp<int64_t>(output - channels, 0, row_bytes - kWindowBytes);
    return Group{window, static_cast<uint8_t>(output - window),
                 static_cast<uint8_t>(std::min<int64_t>(row_bytes - 1 - window, 127))};
}

// The source scanlines that two neighbouring destination scanlines y and
// y + 1 read: y - 1 .. y + 2, clamped into the image, as offsets from
// scanline y.
struct SourceRows {
    const uint8_t* same;  // scanline y
    int64_t up;           // to scanline y - 1
    int64_t down;         // to scanline y + 1
    int64_t down_twice;   // to scanline y + 2
};

// Results of two destination scanlines, as 16-bit lanes.
struct SumPair {
    SumVector first;
    SumVector second;
};

// The results of the groups `lower` and `upper` (the latter only with AVX2),
// one per 16-byte half, for destination scanlines y and y + 1: sums,
// quotient, offset, as 16-bit lanes. Both scanlines take their taps from the
// same columns, so the shuffle indices and the gathers of the two middle
// source scanlines serve both.
HWY_INLINE SumPair FilterGroups(const Invariants& k, const SourceRows& rows, Group lower,
                                Group upper) {
    // Both groups' placements in one word, spread over their halves.
    const uint32_t placement = uint32_t{lower.centre} | uint32_t{upper.centre} << 8 |
                               uint32_t{lower.last} << 16 | uint32_t{upper.last} << 24;
    const ByteVector word =
        hn::BitCast(Bytes(), hn::Set(hn::Repartition<uint32_t, Bytes>(), placement));
    // The centre of each pair relative to its window, then the clamped
    // left and right taps (see the top of the file).
    const ByteVector centre = hn::Add(k.pair_index, hn::TableLookupBytes(word, k.pick_centre));
    const ByteVector left_centre = hn::Min(hn::Sub(centre, k.left_step), centre);
    const ByteVector beyond = hn::Add(centre, k.step);
    const auto past_end = hn::RebindMask(
        Bytes(), hn::Gt(hn::BitCast(SignedBytes(), beyond),
                        hn::BitCast(SignedBytes(), hn::TableLookupBytes(word, k.pick_last))));
    const ByteVector right = hn::IfThenElse(past_end, centre, beyond);
    const auto odd = hn::MaskFromVec(k.odd_bytes);

    // (left, centre) pairs and right taps of each source scanline.
    const ByteVector window0 = LoadWindows(rows.same + rows.up, lower.window, upper.window);
    const ByteVector pairs0 = hn::TableLookupBytes(window0, left_centre);
    const ByteVector right0 = hn::TableLookupBytes(window0, right);
    const ByteVector window1 = LoadWindows(rows.same, lower.window, upper.window);
    const ByteVector pairs1 = hn::TableLookupBytes(window1, left_centre);
    const ByteVector right1 = hn::TableLookupBytes(window1, right);
    const ByteVector window2 = LoadWindows(rows.same + rows.down, lower.window, upper.window);
    const ByteVector pairs2 = hn::TableLookupBytes(window2, left_centre);
    const ByteVector right2 = hn::TableLookupBytes(window2, right);
    const ByteVector window3 = LoadWindows(rows.same + rows.down_twice, lower.window, upper.window);
    const ByteVector pairs3 = hn::TableLookupBytes(window3, left_centre);
    const ByteVector right3 = hn::TableLookupBytes(window3, right);

    // Scanline y: source scanlines 0, 1, 2; the right taps of the upper two
    // as (above, same) pairs, the lower one's as (below, unused).
    SumVector first = MultiplyAddPairs(pairs0, k.above);
    first = hn::Add(first, MultiplyAddPairs(pairs1, k.same));
    first = hn::Add(first, MultiplyAddPairs(pairs2, k.below));
    first = hn::Add(first, MultiplyAddPairs(hn::IfThenElse(odd, right1, right0), k.right_upper));
    first = hn::Add(first, MultiplyAddPairs(right2, k.right_lower));
    // Scanline y + 1: source scanlines 1, 2, 3.
    SumVector second = MultiplyAddPairs(pairs1, k.above);
    second = hn::Add(second, MultiplyAddPairs(pairs2, k.same));
    second = hn::Add(second, MultiplyAddPairs(pairs3, k.below));
    second = hn::Add(second, MultiplyAddPairs(hn::IfThenElse(odd, right2, right1), k.right_upper));
    second = hn::Add(second, MultiplyAddPairs(right3, k.right_lower));

    return SumPair{hn::SaturatedAdd(DivideLanes(Sums(), first, k.division), k.offset),
                   hn::SaturatedAdd(DivideLanes(Sums(), second, k.division), k.offset)};
}

// The pass over the destination, for C = kChannels bytes per pixel, two
// scanlines at a time. Like the last block of a scanline, the last pair is
// pulled back to end at the last scanline, so an odd number of scanlines
// rewrites one with the bytes it already has (an image one scanline high
// writes it twice).
template <int64_t kChannels>
void ConvolveScanlines(const Invariants& k, const VectorPixels& pixels) {
    const int64_t row_bytes = pixels.width * kChannels;
    const int64_t last_row = pixels.height - 1;
    const int64_t last_block = row_bytes - kBlockBytes;
    const int64_t pitch = pixels.source_pitch;
    // Groups 0 and 1 of a block, and with AVX2 groups 2 and 3 16 bytes
    // further on, in the upper halves.
    const int64_t upper = kBlockBytes > kWindowBytes ? kWindowBytes : 0;
    for (int64_t next_row = 0; next_row <= last_row; next_row += 2) {
        const int64_t y = std::max<int64_t>(std::min(next_row, last_row - 1), 0);
        const int64_t y_next = std::min(y + 1, last_row);
        const SourceRows rows{pixels.source + y * pitch, y > 0 ? -pitch : 0, (y_next - y) * pitch,
                              (std::min(y + 2, last_row) - y) * pitch};
        uint8_t* out = pixels.result + y * pixels.result_pitch;
        uint8_t* out_next = pixels.result + y_next * pixels.result_pitch;
        for (int64_t next = 0; next < row_bytes; next += kBlockBytes) {
            const int64_t block = std::min(next, last_block);
            const SumPair even = FilterGroups(k, rows, PlaceGroup(block, kChannels, row_bytes),
                                              PlaceGroup(block + upper, kChannels, row_bytes));
            const SumPair odd =
                FilterGroups(k, rows, PlaceGroup(block + kGroupBytes, kChannels, row_bytes),
                             PlaceGroup(block + kGroupBytes + upper, kChannels, row_bytes));
            hn::StoreU(PackToBytes(even.first, odd.first), Bytes(), out + block);
            hn::StoreU(PackToBytes(even.second, odd.second), Bytes(), out_next + block);
        }
    }
}

bool ConvolveRows(const VectorKernel& kernel, const VectorPixels& pixels) {
    if (pixels.width * pixels.channels < kBlockBytes) {
        return false;
    }
    const Invariants k = Prepare(kernel, pixels.channels);
    if (pixels.channels == 1) {
        ConvolveScanlines<1>(k, pixels);
    } else {
        ConvolveScanlines<3>(k, pixels);
    }
    return true;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace kernpix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace {

using ConvolveRowsFunction = bool (*)(const VectorKernel&, const VectorPixels&);

struct CompiledTarget {
    int64_t target;  // Highway's bit for the instruction set
    ConvolveRowsFunction convolve_rows;
};

// The per-target code above, best first, as Highway numbers its targets
// (a lower bit is better). The last is the compiler's baseline (Highway's
// fallback on x86, NEON on arm64), which every processor runs.
constexpr CompiledTarget kCompiledTargets[] = {
#if HWY_TARGETS & HWY_AVX2
    {HWY_AVX2, &kernpix::N_AVX2::ConvolveRows},
#endif
#if HWY_TARGETS & HWY_SSE4
    {HWY_SSE4, &kernpix::N_SSE4::ConvolveRows},
#endif
#if HWY_TARGETS & HWY_SSSE3
    {HWY_SSSE3, &kernpix::N_SSSE3::ConvolveRows},
#endif
#if HWY_TARGETS & HWY_NEON
    {HWY_NEON, &kernpix::N_NEON::ConvolveRows},
#endif
#if HWY_TARGETS & HWY_EMU128
    {HWY_EMU128, &kernpix::N_EMU128::ConvolveRows},
#endif
#if HWY_TARGETS & HWY_SCALAR
    {HWY_SCALAR, &kernpix::N_SCALAR::ConvolveRows},
#endif
};
static_assert((HWY_TARGETS & ~(HWY_AVX2 | HWY_SSE4 | HWY_SSSE3 | HWY_NEON | HWY_EMU128 |
                               HWY_SCALAR)) == 0,
              "vector_targets.h lets Highway compile a target that kCompiledTargets lacks");
static_assert(kCompiledTargets[std::size(kCompiledTargets) - 1].target == HWY_STATIC_TARGET,
              "the last of kCompiledTargets is not the baseline");

// The target that ForceVectorTarget set, or 0.
int64_t forced_target = 0;

// The best compiled target this processor runs; asked once per process.
const CompiledTarget& ChosenTarget() {
    static const CompiledTarget* const chosen = [] {
        const int64_t runnable = ProcessorTargets();
        for (const CompiledTarget& compiled : kCompiledTargets) {
            if (compiled.target & runnable) {
                return &compiled;
            }
        }
        return &kCompiledTargets[std::size(kCompiledTargets) - 1];
    }();
    if (forced_target != 0) {
        for (const CompiledTarget& compiled : kCompiledTargets) {
            if (compiled.target == forced_target) {
                return compiled;
            }
        }
    }
    return *chosen;
}

}  // namespace

bool PrepareVectorKernel(const KernelWeights& weights, int32_t divisor, int32_t offset,
                         VectorKernel* kernel) {
    const int64_t sign = divisor < 0 ? -1 : 1;
    int64_t magnitudes = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        const int64_t folded = sign * weights[i];
        magnitudes += folded < 0 ? -folded : folded;
        if (magnitudes > 127) {
            return false;
        }
        kernel->weights[i] = static_cast<int8_t>(folded);
    }
    kernel->division = PrepareLaneDivisor(static_cast<uint32_t>(sign * int64_t{divisor}));
    kernel->offset = static_cast<int16_t>(std::clamp<int32_t>(offset, INT16_MIN, INT16_MAX));
    return true;
}

bool ConvolveWithVectors(const VectorKernel& kernel, const VectorPixels& pixels) {
    return ChosenTarget().convolve_rows(kernel, pixels);
}

const char* VectorTargetName() {
    return hwy::TargetName(ChosenTarget().target);
}

int64_t RunnableVectorTargets() {
    const int64_t runnable = ProcessorTargets();
    int64_t targets = 0;
    for (const CompiledTarget& compiled : kCompiledTargets) {
        targets |= compiled.target & runnable;
    }
    return targets;
}

void ForceVectorTarget(int64_t target) {
    forced_target = target;
}

#endif  // HWY_ONCE
