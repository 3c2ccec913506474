// The perceptual measure against the encoder run it follows, sample by
// sample: one encoding by the in-process encoder (libvorbisenc) at -q 3,
// decoded and its SNR taken, at the rate the encoder is told (the song's
// lowest played note, at most 22050 Hz), then the measure of the decoded
// values against the original at that rate. Goal: the measure takes at most
// 10% of the encoder run. Counters: both times in ms and their ratio in
// percent. A quality search measures several encodings of one sample; its
// share is given too (the original analysed once, then one comparison per
// encoding: "compare_percent").
//
// Samples: generated ones (a 16-bit tone with noise at 44.1 kHz, an 8-bit
// snare at 22 kHz, a 16-bit hi-hat at 135 kHz) and every sample of over
// 100 KB in the real modules of the corpus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "../tests/XmBuilder.h"
#include "core/decide/CompressSample.h"
#include "core/encode/EncodeOgg.h"
#include "core/encode/VorbisEncoder.h"
#include "core/measure/PerceptualMeasure.h"

namespace fs = std::filesystem;

namespace {

struct tBenchSample {
    std::string name;
    std::unique_ptr<tModSample> sample;
};

Bytes GeneratedPcm(int values, bool sixteenBit, int kind) {
    Bytes out;
    uint32_t x = 12345u + static_cast<uint32_t>(kind);
    for (int i = 0; i < values; ++i) {
        x = x * 1664525u + 1013904223u;
        const double noise = (x >> 8) / double(1 << 24) * 2 - 1;
        double v;
        switch (kind) {
            case 0: v = 0.5 * std::sin(i * 0.0627) + 0.2 * std::sin(i * 0.1881) + 0.02 * noise; break;  // tone
            case 1: v = (0.6 * noise + 0.3 * std::sin(i * 0.051)) * std::exp(-(i % 20000) / 3000.0); break;  // snare hits
            default: v = 0.7 * noise * std::exp(-(i % 40000) / 8000.0); break;  // hi-hat hits
        }
        const int q = sixteenBit ? std::clamp(static_cast<int>(v * 32767), -32768, 32767) + 32768
                                 : std::clamp(static_cast<int>(v * 127), -128, 127) + 128;
        out.push_back(static_cast<uint8_t>(q));
        if (sixteenBit) out.push_back(static_cast<uint8_t>(q >> 8));
    }
    return out;
}

std::vector<tBenchSample>& Samples() {
    static std::vector<tBenchSample> all;
    if (!all.empty()) return all;
    struct tGenerated {
        const char* name;
        int values, rate, kind;
        bool sixteenBit;
    };
    for (const tGenerated& g : {tGenerated{"tone 16-bit 44.1 kHz", 600000, 44100, 0, true},
                                tGenerated{"snare 8-bit 22 kHz", 400000, 22050, 1, false},
                                tGenerated{"hi-hat 16-bit 135 kHz", 800000, 135000, 2, true}}) {
        auto s = std::make_unique<tModSample>();
        FillSample(*s, GeneratedPcm(g.values, g.sixteenBit, g.kind), g.sixteenBit, g.rate);
        all.push_back({g.name, std::move(s)});
    }
    for (const std::string& file : CorpusFiles("real")) {
        tFileStream stream(file, tFileStream::OpenRead);
        tXMModule module;
        module.LoadFromStream(stream);
        for (size_t i = 0; i < module.Samples.size(); ++i)
            if (module.Samples[i]->RawData.GetSize() > 100000 && NeverEncodeReason(*module.Samples[i]).empty())
                all.push_back({fs::path(file).filename().string() + " #" + std::to_string(i), std::move(module.Samples[i])});
    }
    return all;
}

// CPU seconds of this process's finished children (the encoder runs).
double ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void MeasureAgainstEncoder(benchmark::State& state) {
    const tBenchSample& b = Samples()[static_cast<size_t>(state.range(0))];
    const tModSample& s = *b.sample;
    const int rate = EncoderRate(RuleToldRate(s, kDefaultRateRule).Rate);
    state.SetLabel(b.name + ", " + std::to_string(s.SixteenBit ? s.RawData.GetSize() / 2 : s.RawData.GetSize()) +
                   " values at " + std::to_string(rate) + " Hz");
    tEncoded encoded;
    double encodeMs = 0, measureMs = 0, compareMs = 0, encodeCpu = 0, measureCpu = 0, halfCpu = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpu = ChildrenCpu() + ThreadCpu();
        EncodeWithLibvorbisenc(s, 3, RuleToldRate(s, kDefaultRateRule), {}, encoded);
        encodeMs += Since(start);
        encodeCpu += ChildrenCpu() + ThreadCpu() - cpu;
        start = std::chrono::steady_clock::now();
        cpu = ThreadCpu();
        benchmark::DoNotOptimize(MeasurePerceptual(s.RawData, encoded.Decoded, s.SixteenBit, rate));
        measureCpu += ThreadCpu() - cpu;
        const double ms = Since(start);
        measureMs += ms;
        state.SetIterationTime(ms / 1000);
        const tPerceptualMeasure analysis({s.RawData, s.SixteenBit}, rate);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analysis.Compare({encoded.Decoded, s.SixteenBit}));
        compareMs += Since(start);
        cpu = ThreadCpu();
        benchmark::DoNotOptimize(MeasurePerceptual({s.RawData, s.SixteenBit}, {encoded.Decoded, s.SixteenBit},
                                                   tBandLayout(rate, tFrameSpacing::HalfFrame)));
        halfCpu += ThreadCpu() - cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["encode_ms"] = encodeMs / n;
    state.counters["measure_ms"] = measureMs / n;
    state.counters["percent"] = 100 * measureMs / encodeMs;
    state.counters["cpu_percent"] = 100 * measureCpu / encodeCpu;
    state.counters["half_frame_cpu_percent"] = 100 * halfCpu / encodeCpu;
    state.counters["compare_percent"] = 100 * compareMs / encodeMs;
}

void RegisterSamples() {
    for (size_t i = 0; i < Samples().size(); ++i)
        benchmark::RegisterBenchmark(("MeasureAgainstEncoder/" + std::to_string(i)).c_str(), MeasureAgainstEncoder)
            ->Arg(static_cast<int64_t>(i))
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(5);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RegisterSamples();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
