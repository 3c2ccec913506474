// The in-process encoder against what it replaces and against what it cannot
// beat, over the real modules of the corpus, each comparison in one run:
//  - PassAgainstReference/N/Q: a `-q Q` pass of tarvex-cli on N workers
//    against a reference that does nothing but encode the same samples at Q
//    with libvorbisenc and decode them with libvorbisfile on the same N
//    threads (goal: at most 1.15 times the reference at `-q 0`, at most 1.12
//    at `-q 3` on every core; system time at most 5% of the pass), and
//    against the same pass with `--encoder oggenc` (goal: at least 1.8 times
//    faster). N = 1 and N = cores, Q = 0 and 3; medians of the rounds. The
//    cores kept busy (processor time over wall time) of both come with them.
//  - EncodersWriteTheSameFiles: every output at `-q 0`, `-q 3`,
//    `--target-snr 20` and `--target-nmr` at its default from both encoders,
//    compared byte for byte (goal: all identical; a difference fails the
//    benchmark).
//  - StopLatency: how soon the stop flag ends a long encoding (goal: within
//    100 ms), and the processor time the encoder still spends on it.
//  - MemoryOfOneEncoding: what one encoding of a 64 MiB sample holds beyond
//    the sample (goal: its two results, bitstream and decoded values, and a
//    fixed amount; no float copy of the sample).
//  - QualityIndependentWork: what a target search could save by computing
//    once what does not depend on the quality, against one encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include "../tests/XmBuilder.h"
#include "core/decide/CompressSample.h"
#include "core/encode/VorbisEncoder.h"
#include "core/measure/Snr.h"

namespace fs = std::filesystem;

namespace {

using tClock = std::chrono::steady_clock;

double Seconds(tClock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// ---------------------------------------------------------------------------
// The reference: libvorbisenc and libvorbisfile alone, as a small program
// that knows nothing of modules would use them.

// A private copy of the real modules: the reader locks each file it opens,
// and others may be reading the shared corpus at the same moment.
const std::vector<std::string>& CorpusCopy() {
    static struct tCopy {
        std::string dir = MakeTempFolder("bench-corpus");
        std::vector<std::string> files;
        ~tCopy() { fs::remove_all(dir); }
    } copy;
    if (copy.files.empty())
        for (const auto& f : CorpusFiles("real")) {
            copy.files.push_back(copy.dir + "/" + fs::path(f).filename().string());
            fs::copy_file(f, copy.files.back());
        }
    return copy.files;
}

struct tCorpus {
    std::vector<std::unique_ptr<tXMModule>> modules;
    std::vector<const tModSample*> samples;  // those a -q 0 pass encodes (not those too small to shrink), largest first
    int64_t bytes = 0;
};

const tCorpus& Corpus() {
    static tCorpus c;
    if (c.modules.empty()) {
        for (const auto& path : CorpusCopy()) {
            tFileStream file(path, tFileStream::OpenRead);
            auto m = std::make_unique<tXMModule>();
            m->LoadFromStream(file);
            for (const auto& s : m->Samples)
                if (NeverEncodeReason(*s).empty() && !TooSmallToShrink(*s) && s->LoadedForm != tModSample::tForm::Ogg) {
                    c.samples.push_back(s.get());
                    c.bytes += s->RawData.GetSize();
                }
            c.modules.push_back(std::move(m));
        }
        std::stable_sort(c.samples.begin(), c.samples.end(),
                         [](const tModSample* a, const tModSample* b) { return a->RawData.GetSize() > b->RawData.GetSize(); });
    }
    return c;
}

void AppendPage(const ogg_page& page, std::vector<uint8_t>& out) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

void ReferenceEncode(const tModSample& s, float quality, std::vector<uint8_t>& out) {
    out.clear();
    vorbis_info vi;
    vorbis_info_init(&vi);
    // The rate the pass gives the encoder: the one the song plays it at.
    vorbis_encode_init_vbr(&vi, 1, std::min(RuleToldRate(s, kDefaultRateRule).Rate, 200000), quality / 10);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    ogg_packet a, b, c, op;
    ogg_page og;
    vorbis_analysis_headerout(&vd, &vc, &a, &b, &c);
    ogg_stream_packetin(&os, &a);
    ogg_stream_packetin(&os, &b);
    ogg_stream_packetin(&os, &c);
    while (ogg_stream_flush(&os, &og)) AppendPage(og, out);
    const uint8_t* v = s.RawData.Memory();
    const int64_t count = s.SixteenBit ? s.RawData.GetSize() / 2 : s.RawData.GetSize();
    bool eos = false;
    for (int64_t done = 0; !eos;) {
        const int n = static_cast<int>(std::min<int64_t>(1024, count - done));
        float** buffer = vorbis_analysis_buffer(&vd, 1024);
        for (int i = 0; i < n; ++i) {
            const int64_t k = done + i;
            buffer[0][i] = s.SixteenBit ? ((v[2 * k] | (v[2 * k + 1] << 8)) - 32768) / 32768.0f : (v[k] - 128) / 128.0f;
        }
        vorbis_analysis_wrote(&vd, n);
        done += n;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                while (!eos && ogg_stream_pageout(&os, &og)) {
                    AppendPage(og, out);
                    eos = ogg_page_eos(&og) != 0;
                }
            }
        }
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
}

struct tMemorySource {
    const std::vector<uint8_t>* data;
    size_t at;
};

size_t ReadMemory(void* to, size_t size, size_t n, void* source) {
    auto* m = static_cast<tMemorySource*>(source);
    const size_t take = std::min(size * n, m->data->size() - m->at) / size;
    std::memcpy(to, m->data->data() + m->at, take * size);
    m->at += take * size;
    return take;
}

int64_t ReferenceDecode(const std::vector<uint8_t>& ogg, std::vector<char>& pcm) {
    const ov_callbacks callbacks = {ReadMemory, nullptr, nullptr, nullptr};
    tMemorySource source{&ogg, 0};
    OggVorbis_File vf;
    if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return -1;
    int64_t total = 0;
    int section = 0;
    pcm.resize(65536);
    for (long got; (got = ov_read(&vf, pcm.data(), static_cast<int>(pcm.size()), 0, 2, 0, &section)) > 0;) total += got;
    ov_clear(&vf);
    return total;
}

double ProcessorSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every sample encoded and decoded on `threads` threads, largest first.
// Returns the time it took; cpu gets the processor time.
double RunReference(int threads, float quality, double* cpu = nullptr) {
    const double cpuBefore = ProcessorSeconds();
    const tCorpus& c = Corpus();
    std::atomic<size_t> next{0};
    const auto start = tClock::now();
    auto work = [&] {
        std::vector<uint8_t> ogg;
        std::vector<char> pcm;
        for (size_t i; (i = next++) < c.samples.size();) {
            ReferenceEncode(*c.samples[i], quality, ogg);
            benchmark::DoNotOptimize(ReferenceDecode(ogg, pcm));
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (cpu) *cpu = ProcessorSeconds() - cpuBefore;
    return Seconds(tClock::now() - start);
}

// ---------------------------------------------------------------------------
// tarvex-cli as a user runs it, timed from outside, with its system time.

struct tRun {
    double wall = -1, user = 0, system = 0;
    std::string error;  // what it said when it failed
};

// The tarvex-cli timed: the build's, or another build's named by
// TARVEX_BENCH_CLI (to time two builds against the same reference).
std::string CliPath() {
    const char* other = std::getenv("TARVEX_BENCH_CLI");
    return other && *other ? other : TARVEX_CLI_PATH;
}

tRun RunCli(const std::vector<std::string>& args) {
    static const std::string errors = fs::path(CorpusCopy().front()).parent_path().string() + "/errors";
    std::vector<char*> argv;
    std::string program = CliPath();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = tClock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    tRun r;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const Bytes said = ReadFileBytes(errors);
        r.error = "tarvex-cli failed: " + std::string(said.begin(), said.end());
        return r;
    }
    r.wall = Seconds(tClock::now() - start);
    r.user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    r.system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    return r;
}

std::vector<std::string> PassArgs(const std::string& encoder, int workers, const std::vector<std::string>& options,
                                  const std::string& out) {
    std::vector<std::string> args = {"compress", "--encoder", encoder, "-j", std::to_string(workers), "-d", out};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), CorpusCopy().begin(), CorpusCopy().end());
    return args;
}

void PassAgainstReference(benchmark::State& state) {
    if (const std::string absence = CorpusFilesAbsence("real"); !absence.empty()) {
        state.SkipWithError(absence.c_str());
        return;
    }
    const int workers = state.range(0) == 0 ? Cores() : static_cast<int>(state.range(0));
    const float quality = static_cast<float>(state.range(1));
    const std::string q = std::to_string(state.range(1));
    const std::string dir = MakeTempFolder("bench-encoders");
    fs::create_directory(dir + "/in");
    fs::create_directory(dir + "/ext");
    Corpus();
    RunReference(workers, quality);  // warm-up: files in the page cache, libraries loaded
    std::vector<double> reference, pass, oggenc, passSystem, oggencSystem, referenceCpu, passCpu, oggencCpu;
    std::vector<double> referenceBusy, passBusy, ratios;
    for (auto _ : state) {
        // One after the other in each round, so that a slower spell hits all three.
        double cpu = 0;
        reference.push_back(RunReference(workers, quality, &cpu));
        referenceCpu.push_back(cpu);
        const tRun p = RunCli(PassArgs("libvorbisenc", workers, {"-q", q}, dir + "/in"));
        const tRun o = RunCli(PassArgs("oggenc", workers, {"-q", q}, dir + "/ext"));
        if (p.wall < 0 || o.wall < 0) {
            state.SkipWithError((p.error + o.error).c_str());
            break;
        }
        pass.push_back(p.wall);
        oggenc.push_back(o.wall);
        referenceBusy.push_back(cpu / reference.back());
        passBusy.push_back((p.user + p.system) / p.wall);
        ratios.push_back(p.wall / reference.back());
        passSystem.push_back(p.system / p.wall);
        oggencSystem.push_back(o.system / o.wall);
        passCpu.push_back(p.user + p.system);
        oggencCpu.push_back(o.user + o.system);
        state.SetIterationTime(p.wall);
    }
    fs::remove_all(dir);
    state.counters["workers"] = workers;
    state.counters["quality"] = quality;
    // Cores kept busy: processor time over wall time, medians of the rounds.
    state.counters["reference_cores_busy"] = Median(referenceBusy);
    state.counters["pass_cores_busy"] = Median(passBusy);
    // The pass over the reference of the same round (the machine's load
    // changes between rounds less than within one), median and range.
    state.counters["round_ratio_median"] = Median(ratios);
    state.counters["round_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["round_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["reference_s"] = Median(reference);
    state.counters["pass_s"] = Median(pass);
    state.counters["oggenc_pass_s"] = Median(oggenc);
    state.counters["pass_over_reference"] = Median(pass) / Median(reference);
    state.counters["speedup_over_oggenc"] = Median(oggenc) / Median(pass);
    state.counters["pass_system_share"] = Median(passSystem);
    state.counters["oggenc_system_share"] = Median(oggencSystem);
    // The same in processor time (the pass's includes oggenc's), which a
    // machine busy with other work disturbs less.
    state.counters["reference_cpu_s"] = Median(referenceCpu);
    state.counters["pass_cpu_s"] = Median(passCpu);
    state.counters["oggenc_pass_cpu_s"] = Median(oggencCpu);
    state.counters["corpus_MiB"] = double(Corpus().bytes) / 1048576;
    state.counters["samples"] = static_cast<double>(Corpus().samples.size());
}

// ---------------------------------------------------------------------------

// The files of a folder, by name.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void EncodersWriteTheSameFiles(benchmark::State& state) {
    if (const std::string absence = CorpusFilesAbsence("real"); !absence.empty()) {
        state.SkipWithError(absence.c_str());
        return;
    }
    const std::vector<std::vector<std::string>> settings = {{"-q", "0"}, {"-q", "3"}, {"--target-snr", "20"},
                                                                {"--target-nmr", "-1"}};
    int64_t files = 0, differing = 0;
    std::string first;
    for (auto _ : state) {
        files = differing = 0;
        for (const auto& options : settings) {
            const std::string dir = MakeTempFolder("bench-same");
            fs::create_directory(dir + "/in");
            fs::create_directory(dir + "/ext");
            const tRun in = RunCli(PassArgs("libvorbisenc", Cores(), options, dir + "/in"));
            const tRun ext = in.wall < 0 ? in : RunCli(PassArgs("oggenc", Cores(), options, dir + "/ext"));
            if (ext.wall < 0) {
                state.SkipWithError(ext.error.c_str());
                return;
            }
            const auto names = Names(dir + "/in");
            if (names != Names(dir + "/ext")) {
                state.SkipWithError(("the two passes wrote other file names at " + options[0] + " " + options[1]).c_str());
                return;
            }
            for (const auto& name : names) {
                ++files;
                if (ReadFileBytes(dir + "/in/" + name) != ReadFileBytes(dir + "/ext/" + name)) {
                    ++differing;
                    if (first.empty()) first = name + " at " + options[0] + " " + options[1];
                }
            }
            fs::remove_all(dir);
        }
    }
    state.counters["files_compared"] = double(files);
    state.counters["differing"] = double(differing);
    if (differing > 0) state.SkipWithError(("outputs differ, first " + first).c_str());
}

// ---------------------------------------------------------------------------

const tModSample& LongSample() {
    static tModSample s;
    if (s.RawData.GetSize() == 0) {
        Bytes pcm(size_t{64} << 20);
        uint32_t x = 1;
        for (auto& b : pcm) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        FillSample(s, pcm, true, 44100);
    }
    return s;
}

double ThreadCpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// From the moment the flag is set to the encoder's return: in time, and in
// the encoder thread's own processor time (what it still did, whatever else
// the machine was running).
void StopLatency(benchmark::State& state) {
    const tModSample& s = LongSample();
    std::vector<double> latencies, work;
    int stopped = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        tClock::time_point ended;
        double cpuAtEnd = 0;
        std::thread encoder([&] {
            tEncoded result;
            try {
                EncodeWithLibvorbisenc(s, 0, RuleToldRate(s, kDefaultRateRule), {std::chrono::milliseconds(0), &stop}, result);
            } catch (const tEncodingStopped&) {
                ++stopped;
            }
            ended = tClock::now();
            cpuAtEnd = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
        clockid_t encoderClock;
        pthread_getcpuclockid(encoder.native_handle(), &encoderClock);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * static_cast<int>(latencies.size())));
        const double cpuAtSet = ThreadCpuSeconds(encoderClock);
        const auto set = tClock::now();
        stop = true;
        encoder.join();
        latencies.push_back(Seconds(ended - set) * 1000);
        work.push_back((cpuAtEnd - cpuAtSet) * 1000);
        state.SetIterationTime(Seconds(ended - set));
    }
    state.counters["median_ms"] = Median(latencies);
    state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["encoder_cpu_median_ms"] = Median(work);
    state.counters["encoder_cpu_max_ms"] = *std::max_element(work.begin(), work.end());
    state.counters["stopped"] = stopped;
}

// The peak resident size of this process (kB) since it was last reset.
long PeakKb() {
    for (const auto& line : FileLines("/proc/self/status"))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Measured in a child process whose peak is reset once its sample is made.
void MemoryOfOneEncoding(benchmark::State& state) {
    double figures[4] = {};  // sample, peak beyond it, bitstream, decoded values (MiB)
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            tModSample s;
            s.SetSixteenBit(true);
            s.SampleRate = 44100;
            s.SetDataLength(64 << 20);
            uint32_t x = 2;
            for (int32_t i = 0; i < s.RawData.GetSize(); ++i) s.RawData.Memory()[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
            WriteFileBytes("/proc/self/clear_refs", {'5'});
            const long before = PeakKb();
            tEncoded result;
            EncodeWithLibvorbisenc(s, 0, RuleToldRate(s, kDefaultRateRule), {}, result);
            const long after = PeakKb();
            if (before < 0 || after < 0) _exit(1);
            const double out[4] = {double(s.RawData.GetSize()) / 1048576, double(after - before) / 1024,
                                   double(result.Ogg.GetSize()) / 1048576, double(result.Decoded.GetSize()) / 1048576};
            if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        const bool read = ::read(fds[0], figures, sizeof figures) == sizeof figures;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!read) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    state.counters["sample_MiB"] = figures[0];
    state.counters["peak_beyond_sample_MiB"] = figures[1];
    state.counters["bitstream_MiB"] = figures[2];
    state.counters["decoded_MiB"] = figures[3];
    state.counters["rest_MiB"] = figures[1] - figures[2] - figures[3];
}

// ---------------------------------------------------------------------------

// The original's energy: what the SNR could take from a search instead of
// summing it again at every quality.
double Energy(const tModSample& s) {
    const uint8_t* v = s.RawData.Memory();
    const int64_t n = s.SixteenBit ? s.RawData.GetSize() / 2 : s.RawData.GetSize();
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double x = s.SixteenBit ? (v[2 * i] | (v[2 * i + 1] << 8)) - 32768.0 : v[i] - 128.0;
        sum += x * x;
    }
    return sum;
}

// Over the corpus's samples: one encoding at q0 with its check, against the
// work of a target search that does not depend on the quality (the
// original's energy within the SNR, the serial's hash of the values, the
// brightness of the first guess, the loop join).
void QualityIndependentWork(benchmark::State& state) {
    const tCorpus& c = Corpus();
    if (c.samples.empty()) {
        state.SkipWithError(("no samples to search: " + CorpusFilesAbsence("real")).c_str());
        return;
    }
    std::vector<tEncoded> encoded(c.samples.size());
    double encode = 0, snr = 0, energy = 0, hash = 0, rest = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const tModSample& s = *c.samples[i];
            auto t0 = tClock::now();
            EncodeWithLibvorbisenc(s, 0, RuleToldRate(s, kDefaultRateRule), {}, encoded[i]);
            auto t1 = tClock::now();
            benchmark::DoNotOptimize(MeasureSnr(s.RawData, encoded[i].Decoded, s.SixteenBit));
            auto t2 = tClock::now();
            benchmark::DoNotOptimize(Energy(s));
            auto t3 = tClock::now();
            benchmark::DoNotOptimize(EncoderSerial(s.RawData, 0, s.SampleRate, s.SixteenBit));
            auto t4 = tClock::now();
            benchmark::DoNotOptimize(LoopJoinJump(s, s.RawData));
            auto t5 = tClock::now();
            encode += Seconds(t1 - t0);
            snr += Seconds(t2 - t1);
            energy += Seconds(t3 - t2);
            hash += Seconds(t4 - t3);
            rest += Seconds(t5 - t4);
        }
    }
    const double n = double(state.iterations());
    state.counters["encode_and_check_s"] = encode / n;
    state.counters["snr_s"] = snr / n;
    state.counters["energy_share_pct"] = 100 * energy / encode;
    state.counters["serial_hash_share_pct"] = 100 * hash / encode;
    state.counters["loop_join_share_pct"] = 100 * rest / encode;
}

}  // namespace

BENCHMARK(PassAgainstReference)
    ->ArgNames({"workers", "q"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 3})
    ->Args({0, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(EncodersWriteTheSameFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StopLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(MemoryOfOneEncoding)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(QualityIndependentWork)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
