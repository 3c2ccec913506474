// Ogg decoding and the compression pass against their plain counterparts,
// each pair measured in the same run:
//  - DecodeOgg over a few MiB of Ogg samples, against libvorbisfile decoding
//    the same streams into a plain buffer (goal: ratio within 1.2);
//  - tarvex-cli compress on a module of many small and a few large samples,
//    against oggenc run directly on the same raw samples one after another
//    from a shell loop (goal: ratio within 1.15);
//  - a batch of eight modules on two workers against one (goal: speed-up of
//    at least 1.8 on two cores);
//  - the quality figure (SNR) against the encoding it follows (goal: at most
//    10% added to a pass).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/XmBuilder.h"
#include "core/encode/EncodeOgg.h"
#include "core/ogg/OggDecoder.h"
#include "core/measure/Snr.h"

namespace fs = std::filesystem;

namespace {

struct Stream {
    Bytes ogg;
    int32_t length;
    bool sixteenBit;
};

const std::vector<Stream>& Streams() {
    static std::vector<Stream> streams;
    if (streams.empty()) {
        const std::string dir = MakeTempFolder("bench-ogg");
        for (int i = 0; i < 6; ++i) {
            tModSample s;
            s.SetSixteenBit(i % 2 == 1);
            s.SampleRate = 22050;
            const Bytes pcm = TonePcm(300000 + 50000 * i, s.SixteenBit, static_cast<unsigned>(i));
            s.SetDataLength(static_cast<int32_t>(pcm.size()));
            std::memcpy(s.RawData.Memory(), pcm.data(), pcm.size());
            tSampleResult encoded;
            EncodeOggInto(s, encoded, dir + "/Encode", 4);
            streams.push_back({StreamBytes(encoded.OggData), s.DataLength, s.SixteenBit});
        }
        fs::remove_all(dir);
    }
    return streams;
}

int64_t PcmBytes() {
    int64_t n = 0;
    for (const auto& s : Streams()) n += s.sixteenBit ? s.length : 2 * int64_t{s.length};
    return n;
}

void DecodeOggSamples(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& st : Streams()) {
            tModSample s;
            s.SetSixteenBit(st.sixteenBit);
            s.SetDataLength(st.length);
            tMemoryStream source;
            source.WriteBuffer(st.ogg.data(), static_cast<int32_t>(st.ogg.size()));
            s.DecodeOgg(source);
            benchmark::DoNotOptimize(s.RawData.Memory());
        }
    }
    state.SetBytesProcessed(state.iterations() * PcmBytes());
}

// libvorbisfile on its own: the streams from memory into a plain buffer.
struct MemorySource {
    const Bytes* data;
    size_t position;
};
size_t ReadMem(void* p, size_t size, size_t n, void* src) {
    auto* m = static_cast<MemorySource*>(src);
    const size_t take = std::min(size * n, m->data->size() - m->position);
    std::memcpy(p, m->data->data() + m->position, take);
    m->position += take;
    return take / size;
}

void PlainLibvorbisfile(benchmark::State& state) {
    const ov_callbacks callbacks = {ReadMem, nullptr, nullptr, nullptr};
    std::vector<char> pcm(size_t{32} << 20);
    for (auto _ : state) {
        for (const auto& st : Streams()) {
            MemorySource source{&st.ogg, 0};
            OggVorbis_File vf;
            if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) state.SkipWithError("open");
            size_t filled = 0;
            int section = 0;
            long got;
            while ((got = ov_read(&vf, pcm.data() + filled, 4096, 0, 2, 0, &section)) > 0) filled += size_t(got);
            ov_clear(&vf);
            benchmark::DoNotOptimize(pcm.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * PcmBytes());
}

// The pass: a module of 40 small samples and 3 large ones, and its raw samples.
struct PassFixture {
    std::string dir, module;
    std::vector<std::string> raws;
    std::vector<std::pair<int, bool>> rates;
};

const PassFixture& Pass() {
    static PassFixture f;
    if (f.dir.empty()) {
        f.dir = MakeTempFolder("bench-pass");
        XmPlan plan;
        InstrumentPlan small, large;
        for (int i = 0; i < 40; ++i) small.samples.push_back({"s", i % 2 == 1, TonePcm(2000 + 100 * i, i % 2 == 1, unsigned(i))});
        for (int i = 0; i < 3; ++i) large.samples.push_back({"l", i == 1, TonePcm(400000, i == 1, unsigned(100 + i))});
        plan.instruments = {small, large};
        f.module = f.dir + "/pass.xm";
        WriteFileBytes(f.module, BuildXm(plan));
        tFileStream file(f.module, tFileStream::OpenRead);
        tXMModule m;
        m.LoadFromStream(file);
        for (size_t i = 0; i < m.Samples.size(); ++i) {
            tModSample& s = *m.Samples[i];
            Bytes raw = StreamBytes(s.RawData);
            ToEncoderPcm(raw.data(), static_cast<int>(raw.size()), s.SixteenBit);
            f.raws.push_back(f.dir + "/raw" + std::to_string(i) + ".tmp");
            WriteFileBytes(f.raws.back(), raw);
            f.rates.push_back({s.SampleRate, s.SixteenBit});
        }
    }
    return f;
}

void TarvexCliCompress(benchmark::State& state) {
    const PassFixture& f = Pass();
    const std::string cmd = std::string(TARVEX_CLI_PATH) + " compress " + f.module + " -o " + f.dir + "/out.oxm >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tarvex-cli failed");
}

void OggencShellLoop(benchmark::State& state) {
    const PassFixture& f = Pass();
    std::string script = "set -e; cd " + f.dir + "; ";
    for (size_t i = 0; i < f.raws.size(); ++i)
        script += EncoderPath() + " -q0 --raw -C1 -R" + std::to_string(f.rates[i].first) + " -oloop.ogg -B" +
                  (f.rates[i].second ? "16 " : "8 ") + f.raws[i] + " >/dev/null 2>&1; ";
    const std::string cmd = "sh -c '" + script + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("oggenc failed");
}

// Eight modules of six samples; large: 400,000 to 650,000 values per sample,
// else 20,000 to 95,000 (many short encoder runs, whose start-up costs
// weigh more when two run at once).
const std::string& BatchFolder(bool large) {
    static std::string dirs[2];
    std::string& dir = dirs[large];
    if (dir.empty()) {
        dir = MakeTempFolder(large ? "bench-batch-large" : "bench-batch");
        for (int m = 0; m < 8; ++m) {
            XmPlan plan;
            InstrumentPlan ins;
            const int base = large ? 400000 : 20000, step = large ? 50000 : 15000;
            for (int i = 0; i < 6; ++i)
                ins.samples.push_back({"s", i % 2 == 1, TonePcm(base + step * i + 1000 * m, i % 2 == 1, unsigned(m * 10 + i))});
            plan.instruments = {ins};
            WriteFileBytes(dir + "/m" + std::to_string(m) + ".xm", BuildXm(plan));
        }
        fs::create_directory(dir + "/out");
    }
    return dir;
}

void BatchOfEight(benchmark::State& state) {
    const std::string& dir = BatchFolder(state.range(1) != 0);
    const std::string cmd = std::string(TARVEX_CLI_PATH) + " compress -j " + std::to_string(state.range(0)) + " -d " + dir +
                            "/out " + dir + "/m*.xm >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tarvex-cli failed");
}

// The samples of the pass fixture, each encoded once, with its decoded PCM.
struct Encoded {
    std::unique_ptr<tModSample> sample;
    tMemoryStream pcm;
};
std::vector<Encoded>& EncodedSamples() {
    static std::vector<Encoded> all;
    if (all.empty()) {
        tFileStream file(Pass().module, tFileStream::OpenRead);
        tXMModule m;
        m.LoadFromStream(file);
        for (auto& s : m.Samples) {
            tSampleResult encoded;
            EncodeOggInto(*s, encoded, Pass().dir + "/Encode", 0);
            Encoded e{std::move(s), {}};
            DecodeOggData(*e.sample, encoded.OggData, e.pcm);
            all.push_back(std::move(e));
        }
    }
    return all;
}

void EncodeEverySample(benchmark::State& state) {
    auto& all = EncodedSamples();
    for (auto _ : state)
        for (auto& e : all) {
            tSampleResult encoded;
            EncodeOggInto(*e.sample, encoded, Pass().dir + "/Encode", 0);
        }
}

void SnrOfEverySample(benchmark::State& state) {
    auto& all = EncodedSamples();
    for (auto _ : state)
        for (auto& e : all) benchmark::DoNotOptimize(MeasureSnr(e.sample->RawData, e.pcm, e.sample->SixteenBit));
}

}  // namespace

BENCHMARK(DecodeOggSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainLibvorbisfile)->Unit(benchmark::kMillisecond);
BENCHMARK(TarvexCliCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(OggencShellLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Workers 1 and 2 alternate, so that a slower spell of the machine hits both.
BENCHMARK(BatchOfEight)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(EncodeEverySample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SnrOfEverySample)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
