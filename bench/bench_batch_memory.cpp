// The peak memory of a batch against the number of files it holds: tarvex-cli
// compress -j 2 over 100, 1,000 and 10,000 modules of real size (180 KB of
// sample data each, about what a real module holds, so 0.36 MB with its file
// image). Goal: the workers' look-ahead, not the number of files, bounds
// what is held: each file beyond 100 adds less than 2 KiB to the peak (its
// name and a few fields; a module held costs about 360 KiB). Loading every
// module first, as tarvex-cli did, took 44 MiB for 100 files and 394 MiB for
// 1,000 (3.9 GB for 10,000).
//
// The inputs are hard links to one module. The encoder is a stand-in
// (fake_oggenc) that copies the bitstream the real oggenc made for each
// sample beforehand: 40,000 real encoder runs would take an hour and measure
// the encoder, not tarvex-cli. Counters: the peak resident memory of
// tarvex-cli (its own, from wait4) in MiB, its ratio to the peak of 100
// files, the KiB each further file adds, and the seconds taken.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/XmBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMostFiles = 10000;

struct tFixture {
    std::string dir;
    std::vector<std::string> inputs;
};

const tFixture& Fixture() {
    static tFixture f;
    if (!f.dir.empty()) return f;
    f.dir = MakeTempFolder("bench-batch-memory");
    // Ten thousand links and the outputs go with the run.
    std::atexit([] { fs::remove_all(Fixture().dir); });
    XmPlan plan;
    plan.title = "batch memory";
    plan.instruments = {InstrumentPlan{{ToneSample("bass", 50000, true, 1), ToneSample("lead", 50000, false, 2),
                                        ToneSample("hat", 20000, false, 3), ToneSample("snare", 10000, false, 4)}}};
    const Bytes module = BuildXm(plan);
    WriteFileBytes(f.dir + "/module.xm", module);
    // The bitstreams the stand-in hands out, made by the real encoder.
    fs::create_directories(f.dir + "/fake/prepared");
    const auto loaded = LoadBytes(module);
    for (auto& s : loaded->Samples) {
        s->EncodeOgg(f.dir + "/Encode", 0);
        WriteFileBytes(f.dir + "/fake/prepared/" + std::to_string(s->RawData.GetSize()) + "-" + (s->SixteenBit ? "16" : "8") +
                           ".ogg",
                       StreamBytes(s->OggData));
    }
    fs::copy_file(TARVEX_FAKE_OGGENC_PATH, f.dir + "/fake/oggenc");
    fs::create_directory(f.dir + "/in");
    for (int i = 0; i < kMostFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/in/%05d.xm", i);
        fs::create_hard_link(f.dir + "/module.xm", f.dir + name);
        f.inputs.push_back(f.dir + name);
    }
    return f;
}

struct tRun {
    bool ok = false;
    double peakMiB = 0;
    double seconds = 0;
};

tRun CompressBatch(int files) {
    const tFixture& f = Fixture();
    const std::string out = f.dir + "/out";
    fs::remove_all(out);
    fs::create_directory(out);
    std::vector<std::string> args = {TARVEX_CLI_PATH, "compress", "-j", "2", "-d", out};
    args.insert(args.end(), f.inputs.begin(), f.inputs.begin() + files);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = f.dir + "/fake:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("PATH", path.c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    tRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             static_cast<int>(std::distance(fs::directory_iterator(out), {})) == files;
    run.peakMiB = usage.ru_maxrss / 1024.0;
    fs::remove_all(out);
    return run;
}

double peakOfHundred = 0;

void BatchPeakMemory(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    tRun run;
    for (auto _ : state) run = CompressBatch(files);
    if (!run.ok) {
        state.SkipWithError("tarvex-cli failed or wrote too few files");
        return;
    }
    if (files == 100) peakOfHundred = run.peakMiB;
    state.counters["peak_MiB"] = run.peakMiB;
    state.counters["seconds"] = run.seconds;
    if (peakOfHundred > 0) {
        state.counters["vs_100_files"] = run.peakMiB / peakOfHundred;
        if (files > 100) {
            const double kibPerFile = (run.peakMiB - peakOfHundred) * 1024 / (files - 100);
            state.counters["KiB_per_file"] = kibPerFile;
            state.counters["goal_met"] = kibPerFile < 2.0 ? 1 : 0;
        }
    }
}

}  // namespace

BENCHMARK(BatchPeakMemory)->Arg(100)->Arg(1000)->Arg(kMostFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
