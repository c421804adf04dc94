// Times Convolve3x3 on its own, for each numbered filter, on 8-bit and 24-bit
// bitmaps of a 24-megapixel photo size and of VGA size; then the box blur on
// each instruction set that the engine is built for and this processor runs;
// and, as the yardstick, FreeImage_Clone of the same bitmaps (allocation and
// copy). Throughput is counted in source pixel bytes per second.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cstdint>

#include "filter/catalogue.h"
#include "filter/convolve.h"
#include "synthetic_bitmaps.h"

// KERNPIX_BENCH_ENGINE_ONLY leaves out the benchmark per instruction set,
// for compare_peers.sh, which builds this file against the engines of earlier
// revisions, where the engine cannot be told which one to use.
#ifndef KERNPIX_BENCH_ENGINE_ONLY
// clang-format off
#include "filter/convolve_vector.h"
#include "filter/vector_targets.h"  // the engine's set of targets, before Highway's headers
#include <hwy/targets.h>
// clang-format on
#endif

namespace {

// A bitmap of pseudo-random bytes, so that no value is special; the caller
// releases it.
FIBITMAP* MakeNoiseBitmap(int width, int height, int bpp) {
    return MakeRandomBitmap(width, height, bpp, 1).release();
}

// Arguments: width, height, bits per pixel, filter number.
void BM_Convolve3x3(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int bpp = static_cast<int>(state.range(2));
    const NumberedFilter* filter = FindNumberedFilter(static_cast<int32_t>(state.range(3)));
    FIBITMAP* source = MakeNoiseBitmap(width, height, bpp);
    if (source == nullptr || filter == nullptr) {
        state.SkipWithError("cannot set up the source bitmap");
        FreeImage_Unload(source);
        return;
    }
    for (auto _ : state) {
        FIBITMAP* result = Convolve3x3(source, filter->weights, filter->divisor, filter->offset);
        benchmark::DoNotOptimize(result);
        FreeImage_Unload(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * bpp / 8);
    state.SetLabel(filter->effect);
    FreeImage_Unload(source);
}

void EngineArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"width", "height", "bpp", "filter"});
    for (const int bpp : {8, 24}) {
        for (const auto& size : {std::pair<int, int>{6000, 4000}, std::pair<int, int>{640, 480}}) {
            for (int number = 1; number <= 6; ++number) {
                benchmark->Args({size.first, size.second, bpp, number});
            }
        }
    }
}

#ifndef KERNPIX_BENCH_ENGINE_ONLY

// Arguments: width, height, bits per pixel, Highway target; filter 1.
void BM_Convolve3x3OnTarget(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int bpp = static_cast<int>(state.range(2));
    const NumberedFilter* filter = FindNumberedFilter(1);
    FIBITMAP* source = MakeNoiseBitmap(width, height, bpp);
    if (source == nullptr) {
        state.SkipWithError("cannot set up the source bitmap");
        return;
    }
    ForceVectorTarget(state.range(3));
    state.SetLabel(hwy::TargetName(state.range(3)));
    for (auto _ : state) {
        FIBITMAP* result = Convolve3x3(source, filter->weights, filter->divisor, filter->offset);
        benchmark::DoNotOptimize(result);
        FreeImage_Unload(result);
    }
    ForceVectorTarget(0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * bpp / 8);
    FreeImage_Unload(source);
}

void TargetArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"width", "height", "bpp", "target"});
    for (const int bpp : {8, 24}) {
        // Each bit is one target; Highway's lower bits are the better ones.
        for (int64_t left = RunnableVectorTargets(); left != 0; left &= left - 1) {
            benchmark->Args({6000, 4000, bpp, left & -left});
        }
    }
}

#endif  // KERNPIX_BENCH_ENGINE_ONLY

// Arguments: width, height, bits per pixel.
void BM_Clone(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int bpp = static_cast<int>(state.range(2));
    FIBITMAP* source = MakeNoiseBitmap(width, height, bpp);
    if (source == nullptr) {
        state.SkipWithError("cannot set up the source bitmap");
        return;
    }
    for (auto _ : state) {
        FIBITMAP* copy = FreeImage_Clone(source);
        benchmark::DoNotOptimize(copy);
        FreeImage_Unload(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * bpp / 8);
    state.SetLabel("FreeImage_Clone");
    FreeImage_Unload(source);
}

BENCHMARK(BM_Convolve3x3)->Apply(EngineArguments)->Unit(benchmark::kMillisecond);
#ifndef KERNPIX_BENCH_ENGINE_ONLY
BENCHMARK(BM_Convolve3x3OnTarget)->Apply(TargetArguments)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_Clone)
    ->ArgNames({"width", "height", "bpp"})
    ->Args({6000, 4000, 8})
    ->Args({6000, 4000, 24})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
