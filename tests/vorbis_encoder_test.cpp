// The in-process encoder: the same bytes as oggenc 1.4.2 for a table of
// widths, signals, lengths, rates and qualities; the library's refusals, the
// stop flag and the time limit; the setup header alone; the choice between
// the two encoders in CompressSample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <thread>
#include <tuple>
#include <time.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/encode/EncodeOgg.h"
#include "core/encode/VorbisEncoder.h"

namespace fs = std::filesystem;

namespace {

// What `oggenc --version` says, or "" when it cannot be run.
std::string OggencVersion() {
    FILE* p = popen(("'" + EncoderPath() + "' --version 2>/dev/null").c_str(), "r");
    if (!p) return "";
    std::string text;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

enum class tSignal { Silence, Noise, Sine };

// Offset-binary values of a signal, `bytes` long (an odd 16-bit count ends in
// a byte that belongs to no value).
Bytes SignalBytes(tSignal signal, int64_t bytes, bool sixteenBit, unsigned seed) {
    Bytes out(static_cast<size_t>(bytes));
    uint32_t x = seed * 2654435761u + 1;
    const int bytesPerValue = sixteenBit ? 2 : 1;
    for (int64_t i = 0; i < bytes / bytesPerValue; ++i) {
        int v = 0;  // signed, full scale
        switch (signal) {
            case tSignal::Silence: break;
            case tSignal::Noise:
                x = x * 1664525u + 1013904223u;
                v = sixteenBit ? static_cast<int>(x >> 16) - 32768 : static_cast<int>(x >> 24) - 128;
                break;
            case tSignal::Sine:
                v = static_cast<int>(std::lround((sixteenBit ? 32767 : 127) * std::sin(0.031 * static_cast<double>(i))));
                break;
        }
        if (sixteenBit) {
            const int o = v + 32768;
            out[size_t(2 * i)] = static_cast<uint8_t>(o & 0xFF);
            out[size_t(2 * i + 1)] = static_cast<uint8_t>(o >> 8);
        } else {
            out[size_t(i)] = static_cast<uint8_t>(v + 128);
        }
    }
    if (bytes % bytesPerValue) out.back() = 0x5A;
    return out;
}

struct tCase {
    bool sixteenBit;
    tSignal signal;
    int64_t bytes;
    int rate;
    float quality;
    int lowpassRate = 0;  // the told LowpassRate: the low-pass moved for a lower played note
};

std::string Describe(const tCase& c) {
    static const char* names[] = {"silence", "noise", "sine"};
    char text[160];
    std::snprintf(text, sizeof text, "%d-bit %s, %lld bytes, %d Hz, q%g, low-pass of %d Hz", c.sixteenBit ? 16 : 8,
                  names[static_cast<int>(c.signal)], static_cast<long long>(c.bytes), c.rate, static_cast<double>(c.quality),
                  c.lowpassRate);
    return text;
}

// Every quality on the grid and 4.3, each with both widths and the three
// signals, twice, with lengths and rates drawn in turn from lists of edge
// values (around the feed of 1024 values, odd 16-bit byte counts, 1 Hz,
// odd rates, 200000 Hz); then a few cases several MiB long.
std::vector<tCase> Table() {
    std::vector<float> qualities;
    for (int step = 0; step < kQualitySteps; ++step) qualities.push_back(GridQuality(step));
    qualities.push_back(4.3f);
    const int64_t lengths[] = {0, 1, 2, 3, 5, 100, 1023, 1024, 1025, 2047, 2048, 2049, 2051, 4095, 4096, 4097,
                               6001, 8192, 9999, 12345, 16383, 19999, 20000, 777};
    const int rates[] = {1, 2, 3, 7, 50, 441, 1000, 4000, 8363, 11025, 16726, 22050, 22051, 32000, 44100, 48000, 55555,
                         96000, 123457, 176400, 199999, 200000, 8287, 33452, 65535};
    std::vector<tCase> table;
    size_t n = 0;
    for (int round = 0; round < 2; ++round)
        for (const float q : qualities)
            for (const bool sixteenBit : {false, true})
                for (const tSignal signal : {tSignal::Silence, tSignal::Noise, tSignal::Sine}) {
                    table.push_back({sixteenBit, signal, lengths[n % std::size(lengths)], rates[(n * 7 + round) % std::size(rates)], q});
                    ++n;
                }
    table.push_back({true, tSignal::Noise, (3 << 20) + 1, 44100, 0});
    table.push_back({false, tSignal::Sine, 4 << 20, 200000, 4.3f});
    table.push_back({true, tSignal::Sine, 5 << 20, 8363, -1});
    // A low-pass moved for a lower played note goes to oggenc as an advanced
    // option: kHz with three decimals, read back to the same double.
    for (const auto& [rate, lowpassRate, q] : {std::tuple{135754, 33939, 3.0f}, {67877, 16970, 0.5f}, {44100, 11025, 10.0f},
                                               {8363, 2091, -1.0f}, {200000, 8363, 6.5f}, {22050, 4181, 4.3f}})
        for (const tSignal signal : {tSignal::Noise, tSignal::Sine}) table.push_back({true, signal, 30001, rate, q, lowpassRate});
    return table;
}

class VorbisEncoder : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("vorbisenc"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(VorbisEncoder, WritesTheBytesOggenc142Writes) {
    const std::string version = OggencVersion();
    if (version.find("vorbis-tools 1.4.2") == std::string::npos)
        GTEST_SKIP() << "needs oggenc from vorbis-tools 1.4.2 to compare with; " << EncoderPath() << " says \"" << version
                     << "\"";
    const std::vector<tCase> table = Table();
    int differ = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const tCase& c = table[i];
        SCOPED_TRACE(Describe(c));
        tModSample s;
        FillSample(s, SignalBytes(c.signal, c.bytes, c.sixteenBit, static_cast<unsigned>(i)), c.sixteenBit, c.rate);
        const tToldRate told{s.SampleRate, c.lowpassRate};
        tEncoded external, inProcess;
        EncodeWithOggenc(s, dir_ + "/Encode", c.quality, told, std::chrono::seconds(120), external);
        EncodeWithLibvorbisenc(s, c.quality, told, {}, inProcess);
        const bool same = StreamBytes(external.Ogg) == StreamBytes(inProcess.Ogg);
        EXPECT_TRUE(same);
        differ += same ? 0 : 1;
        // The values it decodes to are checked and measured as oggenc's are.
        EXPECT_TRUE(StreamBytes(inProcess.Decoded) == StreamBytes(external.Decoded));
        EXPECT_EQ(inProcess.Snr.Kind, external.Snr.Kind);
    }
    EXPECT_EQ(differ, 0) << "of " << table.size() << " cases";
}

TEST_F(VorbisEncoder, TheSameInputGivesTheSameBytesAndTheSerialIsTheOnesGiven) {
    const Bytes values = SignalBytes(tSignal::Sine, 30001, true, 1);
    tMemoryStream a, b, c;
    EncodeVorbis(values.data(), int64_t(values.size()), true, 22050, 2.5f, 0, 1234567, {}, a);
    EncodeVorbis(values.data(), int64_t(values.size()), true, 22050, 2.5f, 0, 1234567, {}, b);
    EncodeVorbis(values.data(), int64_t(values.size()), true, 22050, 2.5f, 0, 7654321, {}, c);
    EXPECT_EQ(StreamBytes(a), StreamBytes(b));
    ASSERT_GT(a.GetSize(), 28);
    // The serial number stands at bytes 14-17 of every page header.
    const auto serialOf = [](const tMemoryStream& s) {
        const uint8_t* p = s.Memory() + 14;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    EXPECT_EQ(serialOf(a), 1234567u);
    EXPECT_EQ(serialOf(c), 7654321u);
    EXPECT_NE(StreamBytes(a), StreamBytes(c));
}

TEST(VorbisBaseQuality, IsTheQualityTimesATenthInDouble) {
    // oggenc reads "-q4.30000019073486" into a float and multiplies it by 0.1
    // in double: 0.43000001907348633, whose nearest float is not 4.3f * 0.1f.
    EXPECT_EQ(VorbisBaseQuality(4.3f), static_cast<float>(static_cast<double>(4.3f) * 0.1));
    EXPECT_NE(VorbisBaseQuality(4.3f), 4.3f * 0.1f);
    EXPECT_EQ(VorbisBaseQuality(0), 0.0f);
    EXPECT_EQ(VorbisBaseQuality(-1), -0.1f);
    EXPECT_EQ(VorbisBaseQuality(10), 1.0f);
    EXPECT_EQ(VorbisBaseQuality(12), 1.0f);
}

TEST(VorbisEncoderRefusal, GivesTheLibrarysReasonForTheSample) {
    const Bytes values = SignalBytes(tSignal::Sine, 5000, false, 2);
    struct Case {
        int rate;
        float quality;
        std::string message;
    };
    const std::vector<Case> cases = {
        {250000, 0, "Encoder failed: libvorbisenc refused 250000 Hz at q0 (OV_EIMPL)"},
        {200001, 4.3f, "Encoder failed: libvorbisenc refused 200001 Hz at q4.3 (OV_EIMPL)"},
        {0, -0.5f, "Encoder failed: libvorbisenc refused 0 Hz at q-0.5 (OV_EINVAL)"},
        {44100, -2, "Encoder failed: libvorbisenc refused 44100 Hz at q-2 (OV_EIMPL)"},
    };
    for (const auto& c : cases) {
        tMemoryStream out;
        out.WriteBuffer("old", 3);
        try {
            EncodeVorbis(values.data(), int64_t(values.size()), false, c.rate, c.quality, 0, 1, {}, out);
            ADD_FAILURE() << c.rate << " Hz was not refused";
        } catch (const tEncoderFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(ErrorOf([&] { VorbisSetupHeader(c.rate, c.quality); }), c.message);
    }
}

TEST_F(VorbisEncoder, ARefusalStaysWithItsSample) {
    // No module gives a rate of 0 Hz, but a sample made so shows the way a
    // refusal takes: the sample is kept with the library's reason, the pass
    // goes on.
    tModSample refused, fine;
    tSampleResult refusedResult, fineResult;
    FillSample(refused, TonePcm(5000, false, 1), false, 0);
    FillSample(fine, TonePcm(5000, false, 1), false, 8363);
    tCompressSettings settings;
    settings.Encoder = tEncoderKind::Libvorbisenc;
    for (const double target : {0.0, 10.0}) {
        settings.TargetSnr = target;
        CompressSample(refused, refusedResult, dir_ + "/Encode", settings);
        EXPECT_EQ(refusedResult.Outcome.Kind, tSampleOutcome::Kept);
        EXPECT_TRUE(refusedResult.Outcome.Failed);
        // A search stops at its first guess, whichever quality that is.
        const std::string& reason = ReasonText(refusedResult.Outcome);
        if (target > 0) {
            EXPECT_EQ(reason.rfind("encoder failed: libvorbisenc refused 0 Hz at q", 0), 0u) << reason;
            EXPECT_EQ(reason.substr(reason.size() - 12), " (OV_EINVAL)") << reason;
            EXPECT_EQ(refusedResult.Outcome.Encodes, 1);
        } else {
            EXPECT_EQ(reason, "encoder failed: libvorbisenc refused 0 Hz at q0 (OV_EINVAL)");
        }
        EXPECT_FALSE(Tickable(refused, refusedResult));
        CompressSample(fine, fineResult, dir_ + "/Encode", settings);
        EXPECT_EQ(fineResult.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(fineResult.Outcome);
    }
}

TEST(VorbisSetupHeader, IsTheThirdHeaderPacketOfEveryBitstreamAtThatRateAndQuality) {
    // The second page of a bitstream holds the comment and setup headers, and
    // nothing else: the setup header is its body's tail.
    for (const auto& [rate, quality] : std::vector<std::pair<int, float>>{{8363, 0}, {44100, 4.3f}, {200000, 10}}) {
        const std::vector<uint8_t> setup = VorbisSetupHeader(rate, quality);
        ASSERT_GT(setup.size(), 7u);
        EXPECT_EQ(std::string(setup.begin() + 1, setup.begin() + 7), "vorbis");
        EXPECT_EQ(setup[0], 5);  // the setup header's packet type
        for (const tSignal signal : {tSignal::Silence, tSignal::Noise}) {
            const Bytes values = SignalBytes(signal, 9000, true, 3);
            tMemoryStream out;
            EncodeVorbis(values.data(), int64_t(values.size()), true, rate, quality, 0, 9, {}, out);
            const Bytes ogg = StreamBytes(out);
            const size_t second = 27 + ogg[26] + [&] {
                size_t body = 0;
                for (int i = 0; i < ogg[26]; ++i) body += ogg[27 + size_t(i)];
                return body;
            }();
            ASSERT_LT(second + 27, ogg.size());
            const size_t segments = ogg[second + 26];
            size_t body = 0;
            for (size_t i = 0; i < segments; ++i) body += ogg[second + 27 + i];
            const size_t end = second + 27 + segments + body;
            ASSERT_LE(end, ogg.size());
            ASSERT_GE(body, setup.size());
            EXPECT_TRUE(std::equal(setup.begin(), setup.end(), ogg.begin() + std::ptrdiff_t(end - setup.size())))
                << rate << " Hz q" << quality;
        }
    }
}

// A sample long enough that its encoding takes a good while.
void FillLong(tModSample& s) { FillSample(s, SignalBytes(tSignal::Noise, 16 << 20, true, 4), true, 44100); }

TEST_F(VorbisEncoder, TheStopFlagEndsTheEncodingPartWay) {
    tModSample s;
    tSampleResult r;
    FillLong(s);
    std::atomic<bool> stop{true};
    tEncoded result;
    // Set before it starts: nothing is encoded.
    EXPECT_THROW(EncodeWithLibvorbisenc(s, 0, ToldRateOf(s, r), {std::chrono::milliseconds(0), &stop}, result), tEncodingStopped);
    EXPECT_EQ(result.Ogg.GetSize(), 0);
    // Set while it runs (once this thread has spent a tenth of a second on
    // it, of the seconds the whole would take): it ends between two blocks,
    // with a part written.
    stop = false;
    clockid_t encoderClock;
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &encoderClock), 0);
    const auto cpuNanoseconds = [encoderClock] {
        timespec t{};
        clock_gettime(encoderClock, &t);
        return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    };
    const int64_t from = cpuNanoseconds();
    std::thread stopper([&] {
        while (cpuNanoseconds() - from < 100'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
    });
    EXPECT_THROW(EncodeWithLibvorbisenc(s, 0, ToldRateOf(s, r), {std::chrono::milliseconds(0), &stop}, result), tEncodingStopped);
    stopper.join();
    EXPECT_GT(result.Ogg.GetSize(), 0);
    // Through CompressSample it ends the pass rather than failing the sample.
    tCompressSettings settings;
    settings.Encoder = tEncoderKind::Libvorbisenc;
    settings.Stop = &stop;
    EXPECT_THROW(CompressSample(s, r, dir_ + "/Encode", settings), tEncodingStopped);
    EXPECT_FALSE(r.Outcome.Failed);
}

TEST_F(VorbisEncoder, PastTheTimeLimitTheSampleFailsAlone) {
    tModSample s;
    tSampleResult r;
    FillLong(s);
    tEncoded result;
    try {
        EncodeWithLibvorbisenc(s, 0, ToldRateOf(s, r), {std::chrono::milliseconds(20), nullptr}, result);
        ADD_FAILURE() << "no time limit";
    } catch (const tEncoderFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Encoder failed: no result after 0.02 s; stopped");
    }
    tCompressSettings settings;
    settings.Encoder = tEncoderKind::Libvorbisenc;
    settings.TimeLimit = std::chrono::milliseconds(20);
    CompressSample(s, r, dir_ + "/Encode", settings);
    EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Kept);
    EXPECT_TRUE(r.Outcome.Failed);
    EXPECT_EQ(ReasonText(r.Outcome), "encoder failed: no result after 0.02 s; stopped");
    EXPECT_EQ(r.OggData.GetSize(), 0);
}

TEST_F(VorbisEncoder, CompressSampleGivesWhatOggencGivesWithoutWorkFiles) {
    // One quality and a target, on a loud tone and a quiet 16-bit one.
    struct Case {
        const char* name;
        Bytes pcm;
        bool sixteenBit;
        double target;
    };
    const std::vector<Case> cases = {
        {"8-bit at q0", TonePcm(40000, false, 1), false, 0},
        {"16-bit at 20 dB", TonePcm(30000, true, 2), true, 20},
        {"8-bit at 15 dB", TonePcm(50000, false, 3), false, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tModSample byOggenc, inProcess;
        tSampleResult byOggencResult, inProcessResult;
        FillSample(byOggenc, c.pcm, c.sixteenBit, 22050);
        FillSample(inProcess, c.pcm, c.sixteenBit, 22050);
        tCompressSettings settings;
        settings.TargetSnr = c.target;
        settings.Encoder = tEncoderKind::Oggenc;
        CompressSample(byOggenc, byOggencResult, dir_ + "/Encode", settings);
        settings.Encoder = tEncoderKind::Libvorbisenc;
        // A folder that is not there: the in-process encoder needs none.
        CompressSample(inProcess, inProcessResult, dir_ + "/none/Encode", settings);
        ASSERT_EQ(inProcessResult.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(inProcessResult.Outcome);
        EXPECT_EQ(StreamBytes(inProcessResult.OggData), StreamBytes(byOggencResult.OggData));
        EXPECT_EQ(inProcessResult.Outcome.Quality, byOggencResult.Outcome.Quality);
        EXPECT_EQ(inProcessResult.Outcome.Encodes, byOggencResult.Outcome.Encodes);
        EXPECT_EQ(inProcessResult.OggSnr.Db, byOggencResult.OggSnr.Db);
        EXPECT_FALSE(fs::exists(dir_ + "/none"));
    }
}

}  // namespace
