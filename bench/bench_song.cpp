// What reading the song costs a load: a generated module with a full song
// (128 orders of 64 patterns of 64 rows on 16 channels; a fifth of the
// cells a note with its instrument, volume and effect, a tenth an effect
// alone, the rest empty; 32 instruments with note maps and 4 samples each,
// 8 MiB of sample data), and every real module of the corpus (also split
// into the one module that is nearly all patterns and the others). Each pair
// times the whole load (which reads the song) and the song reading alone; the
// goal is a song reading within 5% of the rest of the load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "../tests/XmBuilder.h"
#include "core/xm/SongPatterns.h"

namespace {

const Bytes& FullSong() {
    static Bytes module;
    if (!module.empty()) return module;
    XmPlan plan;
    plan.playable = true;
    plan.channels = 16;
    std::mt19937 rng(7);
    for (int p = 0; p < 64; ++p) {
        PatternPlan pattern;
        for (int cell = 0; cell < 64 * 16; ++cell) {
            const unsigned kind = rng() % 10;
            if (kind < 2) {
                // Note, instrument, volume, effect and parameter, packed as trackers write them.
                pattern.data.insert(pattern.data.end(), {0x9F, static_cast<uint8_t>(13 + rng() % 72),
                                                         static_cast<uint8_t>(1 + rng() % 32), 0x40, 0x0C, 0x20});
            } else if (kind < 3) {
                pattern.data.insert(pattern.data.end(), {0x98, 0x0A, 0x01});  // a volume slide
            } else {
                pattern.data.push_back(0x80);
            }
        }
        plan.patterns.push_back(std::move(pattern));
    }
    for (int o = 0; o < 128; ++o) plan.orders.push_back(static_cast<uint8_t>(rng() % 64));
    for (int i = 0; i < 32; ++i) {
        InstrumentPlan ins;
        ins.noteMap = Bytes(96);
        for (int n = 0; n < 96; ++n) ins.noteMap[static_cast<size_t>(n)] = static_cast<uint8_t>(n / 24);
        for (int s = 0; s < 4; ++s) {
            Bytes block(64 << 10);
            for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>((k * 2654435761u) >> 13);
            ins.samples.push_back({"s", s % 2 == 1, std::move(block)});
        }
        plan.instruments.push_back(std::move(ins));
    }
    module = BuildXm(plan);
    return module;
}

const std::vector<Bytes>& Corpus() {
    static std::vector<Bytes> modules;
    if (modules.empty())
        for (const auto& path : CorpusFiles("real")) modules.push_back(ReadFileBytes(path));
    return modules;
}

// The share of a module's file that is pattern data.
double PatternShare(const Bytes& file) {
    const auto m = LoadBytes(file);
    int64_t patterns = 0;
    for (const auto& p : m->Layout.Patterns) patterns += p.PackedSize;
    return double(patterns) / double(file.size());
}

// 0: the generated song; 1: the corpus; 2: the corpus module that is most
// nearly all patterns; 3: the corpus without it.
std::vector<Bytes> Modules(int which) {
    if (which == 0) return {FullSong()};
    const std::vector<Bytes>& corpus = Corpus();
    if (which == 1 || corpus.empty()) return corpus;
    const auto most = std::max_element(corpus.begin(), corpus.end(),
                                       [](const Bytes& a, const Bytes& b) { return PatternShare(a) < PatternShare(b); });
    if (which == 2) return {*most};
    std::vector<Bytes> rest;
    for (auto f = corpus.begin(); f != corpus.end(); ++f)
        if (f != most) rest.push_back(*f);
    return rest;
}

void Load(benchmark::State& state) {
    const std::vector<Bytes> files = Modules(static_cast<int>(state.range(0)));
    if (files.empty()) return state.SkipWithError(CorpusFilesAbsence("real").c_str());
    std::vector<std::unique_ptr<tMemoryStream>> sources;
    for (const auto& f : files) {
        sources.push_back(std::make_unique<tMemoryStream>());
        sources.back()->WriteBuffer(f.data(), static_cast<int32_t>(f.size()));
    }
    for (auto _ : state)
        for (auto& source : sources) {
            tXMModule module;
            module.LoadFromStream(*source);
            benchmark::DoNotOptimize(module.Samples.data());
        }
}

void ReadSong(benchmark::State& state) {
    const std::vector<Bytes> files = Modules(static_cast<int>(state.range(0)));
    if (files.empty()) return state.SkipWithError(CorpusFilesAbsence("real").c_str());
    std::vector<std::unique_ptr<tXMModule>> modules;
    int64_t notes = 0;
    for (const auto& f : files) {
        modules.push_back(LoadBytes(f));
        for (const auto& s : modules.back()->Samples) notes += s->Played.Count;
    }
    for (auto _ : state)
        for (auto& m : modules) ReadSongNotes(*m);
    state.counters["notes"] = static_cast<double>(notes);
}

}  // namespace

// Argument 0: the generated full song; 1: the real modules of the corpus; 2:
// the one of them that is most nearly all patterns (examples_xmprocdemo_mus.xm:
// 119 KB of patterns in 144 KB); 3: the other real modules.
BENCHMARK(Load)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(ReadSong)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
