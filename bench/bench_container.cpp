// Load and save of a module with 64 MiB of sample data, beside a plain
// memcpy of the same size. The goals, for 8-bit and 16-bit samples alike:
// the median of ten repetitions within 4x of two memcpys, and steady (a
// coefficient of variation within 3% over the ten). And 8-bit delta
// decoding alone, by each of its paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../tests/XmBuilder.h"
#include "core/xm/DeltaPaths.h"

namespace {

constexpr size_t kSampleBytes = size_t{64} << 20;

const Bytes& Module(bool sixteenBit) {
    static Bytes cache[2];
    Bytes& m = cache[sixteenBit];
    if (m.empty()) {
        XmPlan plan;
        // 16 instruments of 4 MiB each: enough blocks to walk, long enough to stream.
        for (int i = 0; i < 16; ++i) {
            InstrumentPlan ins;
            Bytes block(kSampleBytes / 16);
            for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>((k * 2654435761u) >> 13);
            ins.samples = {{"s" + std::to_string(i), sixteenBit, std::move(block)}};
            plan.instruments.push_back(std::move(ins));
        }
        m = BuildXm(plan);
    }
    return m;
}

void LoadSave(benchmark::State& state) {
    const Bytes& file = Module(state.range(0) == 16);
    tMemoryStream source;
    source.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
    for (auto _ : state) {
        tXMModule module;
        module.LoadFromStream(source);
        tMemoryStream out;
        module.SaveToStream(out, {});
        benchmark::DoNotOptimize(out.Memory());
        if (out.GetSize() != static_cast<int32_t>(file.size())) state.SkipWithError("size changed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

void TwoMemcpys(benchmark::State& state) {
    const Bytes& file = Module(false);
    std::vector<uint8_t> a(file.size()), b(file.size());
    for (auto _ : state) {
        std::memcpy(a.data(), file.data(), file.size());
        std::memcpy(b.data(), a.data(), file.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

// 8-bit delta decoding alone, by each path (tDeltaPath: 0 the plain loop,
// 1 SSE2, 2 SSSE3) that this processor has, over 64 KiB (in the cache, as
// most samples are) and over 64 MiB (from memory).
void DecodeDelta8Path(benchmark::State& state) {
    const tDeltaPath path = static_cast<tDeltaPath>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1));
    const std::vector<tDeltaPath> paths = DeltaPaths();
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
        return state.SkipWithError("this build or processor lacks the path");
    Bytes deltas(bytes), values(bytes);
    for (size_t k = 0; k < deltas.size(); ++k) deltas[k] = static_cast<uint8_t>((k * 2654435761u) >> 13);
    for (auto _ : state) {
        DecodeDelta8By(path, deltas.data(), values.data(), values.size());
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(DecodeDelta8Path)
    ->ArgsProduct({{0, 1, 2}, {64 << 10, int64_t{kSampleBytes}}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(TwoMemcpys)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(LoadSave)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
