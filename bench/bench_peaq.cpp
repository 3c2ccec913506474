// PEAQ (core/measure/Peaq.h) on a 60 s stereo pair at 48 kHz: a generated song
// (notes of a few harmonics over a hi-hat and a noise floor) against itself
// with noise added, fed in blocks of 4096 frames.
//   one_off:    both signals analysed, as tarvex-peaq-grade does;
//   reused:     against a reference recorded once, as a compression search
//               grades each candidate (the test's side alone);
//   record:     recording the reference.
// Goal: one_off at most the time the judge (another implementation of the
// same Recommendation) takes on such a pair on one core, about 1.2 s; stretch
// goal half of that. Counter: seconds of song graded per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/measure/Peaq.h"

namespace {

constexpr int kSeconds = 60;
constexpr size_t kFrames = static_cast<size_t>(kSeconds) * kPeaqRate;
constexpr size_t kBlock = 4096;

struct tPair {
    std::vector<float> Ref, Test;  // interleaved stereo
};

const tPair& Pair() {
    static const tPair pair = [] {
        tPair p;
        p.Ref.resize(kFrames * 2);
        p.Test.resize(kFrames * 2);
        uint32_t x = 1;
        auto noise = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<float>(x / 4294967296.0 * 2.0 - 1.0);
        };
        const double notes[] = {220.0, 330.0, 277.2, 440.0, 246.9, 392.0, 329.6, 523.3};
        for (size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kPeaqRate;
            const int note = static_cast<int>(t / 0.25);
            const double since = t - note * 0.25;
            for (int c = 0; c < 2; ++c) {
                const double f = notes[(note + 3 * c) % 8];
                double s = 0;
                for (int h = 1; h <= 6; ++h) s += std::sin(2 * M_PI * f * h * t) / h;
                s = 0.2 * s * std::exp(-since * 6.0) + 0.08 * std::exp(-since * 60.0) * noise() + 0.01 * noise();
                p.Ref[2 * i + c] = static_cast<float>(s);
                p.Test[2 * i + c] = static_cast<float>(s + 0.002 * noise());
            }
        }
        return p;
    }();
    return pair;
}

void BM_PeaqOneOff(benchmark::State& state) {
    const tPair& p = Pair();
    for (auto _ : state) {
        tPeaqGrader grader(kPeaqRate, 2);
        for (size_t at = 0; at < kFrames; at += kBlock)
            grader.Add(p.Ref.data() + 2 * at, p.Test.data() + 2 * at, std::min(kBlock, kFrames - at));
        benchmark::DoNotOptimize(grader.Finish());
    }
    state.counters["song_seconds_per_second"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PeaqReused(benchmark::State& state) {
    const tPair& p = Pair();
    tPeaqReference reference(kPeaqRate, 2);
    for (size_t at = 0; at < kFrames; at += kBlock) reference.Add(p.Ref.data() + 2 * at, std::min(kBlock, kFrames - at));
    reference.Finish();
    for (auto _ : state) {
        tPeaqGrader grader(reference);
        for (size_t at = 0; at < kFrames; at += kBlock)
            grader.AddTest(p.Test.data() + 2 * at, std::min(kBlock, kFrames - at));
        benchmark::DoNotOptimize(grader.Finish());
    }
    state.counters["song_seconds_per_second"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["reference_MB"] = static_cast<double>(reference.MemoryBytes()) / 1e6;
}

void BM_PeaqRecord(benchmark::State& state) {
    const tPair& p = Pair();
    for (auto _ : state) {
        tPeaqReference reference(kPeaqRate, 2);
        for (size_t at = 0; at < kFrames; at += kBlock)
            reference.Add(p.Ref.data() + 2 * at, std::min(kBlock, kFrames - at));
        reference.Finish();
        benchmark::DoNotOptimize(reference.MemoryBytes());
    }
}

}  // namespace

BENCHMARK(BM_PeaqOneOff)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);
BENCHMARK(BM_PeaqReused)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);
BENCHMARK(BM_PeaqRecord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);
BENCHMARK_MAIN();
