// Quality by target against one quality for every sample, over the real
// modules of the corpus, in the same run: `tarvex-cli compress --target-snr 20`
// (goal: at most 2.5 times its time) and `--target-nmr` at its default (goal:
// at most 1.5 times, stretch 1.2) against `tarvex-cli compress -q 3`. Each
// iteration runs all three, one after the other, so that a slower spell of
// the machine hits each; the counters give the times, their ratios, the bytes
// each saves and the encoder runs each target pass spends per sample.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/XmBuilder.h"
#include "core/decide/CompressSample.h"

namespace fs = std::filesystem;

namespace {

struct tPass {
    double seconds = 0;
    int64_t saved = 0;
    int64_t encodes = 0, samples = 0, searched = 0;
};

// Runs tarvex-cli compress with the options over every real module.
tPass RunPass(const std::string& options, const std::string& out) {
    std::string cmd = std::string(TARVEX_CLI_PATH) + " compress --json " + options + " -d " + out;
    for (const auto& f : CorpusFiles("real")) cmd += " '" + f + "'";
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = p ? pclose(p) : -1;
    tPass pass;
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) pass.seconds = -1;
    size_t from = 0;
    for (size_t eol; (eol = text.find('\n', from)) != std::string::npos; from = eol + 1) {
        const auto file = nlohmann::json::parse(text.substr(from, eol - from));
        if (!file.contains("samples")) continue;
        pass.saved += file["raw_total"].get<int64_t>() - file["stored_total"].get<int64_t>();
        for (const auto& row : file["samples"]) {
            ++pass.samples;
            pass.encodes += row["encodes"].get<int64_t>();
            pass.searched += row["encodes"].get<int64_t>() > 0 ? 1 : 0;
        }
    }
    return pass;
}

void TargetAgainstUniform(benchmark::State& state) {
    if (const std::string absence = CorpusFilesAbsence("real"); !absence.empty()) {
        state.SkipWithError(absence.c_str());
        return;
    }
    const std::string dir = MakeTempFolder("bench-target");
    fs::create_directory(dir + "/q3");
    fs::create_directory(dir + "/t20");
    fs::create_directory(dir + "/nmr");
    double uniform = 0, target = 0, perceptual = 0;
    tPass u, t, p;
    for (auto _ : state) {
        u = RunPass("-q 3", dir + "/q3");
        t = RunPass("--target-snr 20", dir + "/t20");
        p = RunPass("--target-nmr " + std::to_string(kDefaultTargetNmr), dir + "/nmr");
        if (u.seconds < 0 || t.seconds < 0 || p.seconds < 0) {
            state.SkipWithError("tarvex-cli failed");
            break;
        }
        uniform += u.seconds;
        target += t.seconds;
        perceptual += p.seconds;
        state.SetIterationTime(t.seconds);
    }
    fs::remove_all(dir);
    state.counters["uniform_q3_s"] = uniform / double(state.iterations());
    state.counters["target20_s"] = target / double(state.iterations());
    state.counters["ratio"] = uniform > 0 ? target / uniform : 0;
    state.counters["saved_q3"] = double(u.saved);
    state.counters["saved_t20"] = double(t.saved);
    state.counters["encodes_per_sample"] = t.samples ? double(t.encodes) / double(t.samples) : 0;
    state.counters["encodes_per_searched"] = t.searched ? double(t.encodes) / double(t.searched) : 0;
    state.counters["nmr_s"] = perceptual / double(state.iterations());
    state.counters["nmr_ratio"] = uniform > 0 ? perceptual / uniform : 0;
    state.counters["saved_nmr"] = double(p.saved);
    state.counters["nmr_encodes_per_searched"] = p.searched ? double(p.encodes) / double(p.searched) : 0;
}

}  // namespace

BENCHMARK(TargetAgainstUniform)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
