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
//
// DecodedSizePeak/N: the same batch, -j 2, of N hard links to a crafted OXM
// of about 0.5 MB whose Ogg streams of silence decode to nearly 1 GiB, the
// most a module may hold (a crafted file, not a real one). Goal: 3 and 20
// copies peak alike, at most 1.2 GB above one copy's: the look-ahead holds
// so many decoded bytes, not so many files (each counted before it is
// decoded, from its pages). Counters: the peak in MiB, its excess over one
// copy's, the seconds.
//
// LyingGranulePeak/N: -j 4 over N hard links to a crafted OXM of one Ogg
// stream of silence that decodes to 1 GiB, the most a module may hold, but
// whose last page's granule position says 4096 values: a file weighed by
// its pages would pass for a small one, and four loaded at once would hold
// 4 GiB. Goal: 4 copies peak at most 1.2 GB (one alone: about 1.06 GB): a
// block is weighed by the length its prefix declares, which the load
// allocates. Counters: the peak in MiB and in GB, the seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ogg/ogg.h>

#include "../tests/XmBuilder.h"
#include "core/encode/VorbisEncoder.h"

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
        tSampleResult encoded;
        EncodeOggInto(*s, encoded, f.dir + "/Encode", 0);
        WriteFileBytes(f.dir + "/fake/prepared/" + std::to_string(s->RawData.GetSize()) + "-" + (s->SixteenBit ? "16" : "8") +
                           ".ogg",
                       StreamBytes(encoded.OggData));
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

// tarvex-cli compress -j `workers` over the inputs into dir/out, with the
// stand-in encoder first on the PATH.
tRun CompressFiles(const std::string& dir, const std::vector<std::string>& inputs, int workers = 2) {
    const int files = static_cast<int>(inputs.size());
    const tFixture& f = Fixture();
    const std::string out = dir + "/out";
    fs::remove_all(out);
    fs::create_directory(out);
    std::vector<std::string> args = {TARVEX_CLI_PATH, "compress", "-j", std::to_string(workers), "-d", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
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

tRun CompressBatch(int files) {
    const tFixture& f = Fixture();
    return CompressFiles(f.dir, std::vector<std::string>(f.inputs.begin(), f.inputs.begin() + files));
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

// The bitstream of `bytes` bytes of 16-bit silence at 8363 Hz: a few KiB
// that decode to all of it.
Bytes SilentStream(int32_t bytes) {
    tModSample silence;
    silence.SetSixteenBit(true);
    silence.SampleRate = 8363;
    silence.SetDataLength(bytes);
    for (int32_t i = 0; i < bytes; i += 2) {
        silence.RawData.Memory()[i] = 0x00;
        silence.RawData.Memory()[i + 1] = 0x80;
    }
    tEncoded encoded;
    EncodeWithLibvorbisenc(silence, -1, {silence.SampleRate, 0}, {}, encoded);
    return StreamBytes(encoded.Ogg);
}

// The crafted OXM: 15 samples, each the same Ogg stream of 16-bit silence
// whose prefix claims 64 MiB (960 MiB in all, under the 1 GiB a module may
// hold), and 20 hard links to it.
struct tCrafted {
    std::string dir;
    std::vector<std::string> inputs;
    int64_t fileBytes = 0;
};

// Writes file as c.dir/name and `copies` hard links to it as c's inputs.
void LinkCopies(tCrafted& c, const std::string& name, const Bytes& file, int copies) {
    c.fileBytes = static_cast<int64_t>(file.size());
    WriteFileBytes(c.dir + "/" + name, file);
    fs::create_directory(c.dir + "/in");
    for (int i = 0; i < copies; ++i) {
        c.inputs.push_back(c.dir + "/in/" + std::to_string(i) + ".oxm");
        fs::create_hard_link(c.dir + "/" + name, c.inputs.back());
    }
}

const tCrafted& Crafted() {
    static tCrafted c;
    if (!c.dir.empty()) return c;
    c.dir = MakeTempFolder("bench-decoded-size");
    std::atexit([] { fs::remove_all(Crafted().dir); });
    constexpr int32_t kClaim = 64 << 20;
    const Bytes stream = SilentStream(kClaim);
    XmPlan plan;
    plan.title = "decodes to 960 MiB";
    InstrumentPlan ins;
    for (int i = 0; i < 15; ++i) ins.samples.push_back({"silence", true, OggBlock(kClaim, stream)});
    plan.instruments = {ins};
    LinkCopies(c, "crafted.oxm", BuildXm(plan), 20);
    return c;
}

double peakOfOneCopy = 0;

void DecodedSizePeak(benchmark::State& state) {
    const tCrafted& c = Crafted();
    const int copies = static_cast<int>(state.range(0));
    tRun run;
    for (auto _ : state) run = CompressFiles(c.dir, std::vector<std::string>(c.inputs.begin(), c.inputs.begin() + copies));
    if (!run.ok) {
        state.SkipWithError("tarvex-cli failed or wrote too few files");
        return;
    }
    if (copies == 1) peakOfOneCopy = run.peakMiB;
    state.counters["file_KiB"] = double(c.fileBytes) / 1024;
    state.counters["peak_MiB"] = run.peakMiB;
    state.counters["seconds"] = run.seconds;
    if (peakOfOneCopy > 0 && copies > 1) {
        const double excessGB = (run.peakMiB - peakOfOneCopy) * 1048576 / 1e9;
        state.counters["over_one_copy_GB"] = excessGB;
        state.counters["goal_met"] = excessGB <= 1.2 ? 1 : 0;
    }
}

// The stream with its last page's granule position set to `granule` (and
// the page's checksum made right again).
Bytes WithLastGranule(Bytes stream, int64_t granule) {
    size_t last = 0;
    for (size_t at = 0; at + 27 <= stream.size(); ++at)
        if (std::memcmp(stream.data() + at, "OggS", 4) == 0) last = at;
    unsigned char* page = stream.data() + last;
    for (int i = 0; i < 8; ++i) page[6 + i] = static_cast<unsigned char>(granule >> (8 * i));
    ogg_page og{};
    og.header = page;
    og.header_len = 27 + page[26];
    og.body = page + og.header_len;
    og.body_len = static_cast<long>(stream.size() - last) - og.header_len;
    ogg_page_checksum_set(&og);
    return stream;
}

const tCrafted& Lying() {
    static tCrafted c;
    if (!c.dir.empty()) return c;
    c.dir = MakeTempFolder("bench-lying-granule");
    std::atexit([] { fs::remove_all(Lying().dir); });
    constexpr int32_t kClaim = 1 << 30;
    XmPlan plan;
    plan.title = "1 GiB, says 4096";
    plan.instruments = {InstrumentPlan{{{"silence", true, OggBlock(kClaim, WithLastGranule(SilentStream(kClaim), 4096))}}}};
    LinkCopies(c, "lying.oxm", BuildXm(plan), 4);
    return c;
}

void LyingGranulePeak(benchmark::State& state) {
    const tCrafted& c = Lying();
    const int copies = static_cast<int>(state.range(0));
    tRun run;
    for (auto _ : state) run = CompressFiles(c.dir, std::vector<std::string>(c.inputs.begin(), c.inputs.begin() + copies), 4);
    if (!run.ok) {
        state.SkipWithError("tarvex-cli failed or wrote too few files");
        return;
    }
    const double peakGB = run.peakMiB * 1048576 / 1e9;
    state.counters["file_KiB"] = double(c.fileBytes) / 1024;
    state.counters["peak_MiB"] = run.peakMiB;
    state.counters["peak_GB"] = peakGB;
    state.counters["seconds"] = run.seconds;
    if (copies > 1) state.counters["goal_met"] = peakGB <= 1.2 ? 1 : 0;
}

}  // namespace

BENCHMARK(LyingGranulePeak)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(DecodedSizePeak)->Arg(1)->Arg(3)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BatchPeakMemory)->Arg(100)->Arg(1000)->Arg(kMostFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
