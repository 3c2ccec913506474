// What each sample is stored as: the samples never encoded, the encoder's
// failures kept to their sample, bitstreams that came with the file, and the
// search for the lowest quality that reaches a target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/decide/Savings.h"
#include "core/decide/CompressSample.h"
#include "core/encode/EncodeOgg.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/ogg/OggDecoder.h"

namespace fs = std::filesystem;

namespace {

void Fill(tModSample& s, const Bytes& pcm, bool sixteenBit, int rate = 22050) { FillSample(s, pcm, sixteenBit, rate); }

// 8-bit white noise, the same bytes every run.
Bytes WhiteNoise8(size_t values) {
    Bytes noise(values);
    unsigned x = 1;
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return noise;
}

// Settings that run the external oggenc (the fake one of the fixture), for
// the tests that count its runs or make it fail.
tCompressSettings Oggenc() {
    tCompressSettings settings;
    settings.Encoder = tEncoderKind::Oggenc;
    return settings;
}

// An oggenc of our own first on PATH: a shell script that may log, fail or
// hang, and otherwise hands over to the real encoder.
class Compress : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder("compress");
        fs::create_directory(dir_ + "/bin");
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
        base_ = dir_ + "/Encode";
        Fake("");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // before: shell lines run first (the arguments are "$@": $1 the quality,
    // $4 the rate, $9 the input file).
    void Fake(const std::string& before) {
        const std::string body = "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/runs\"\n" + before + "exec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(dir_ + "/bin/oggenc", Bytes(body.begin(), body.end()));
        ::chmod((dir_ + "/bin/oggenc").c_str(), 0755);
    }
    std::vector<std::string> Runs() const { return fs::exists(dir_ + "/bin/runs") ? FileLines(dir_ + "/bin/runs") : std::vector<std::string>{}; }
    std::string dir_, oldPath_, base_;
};

TEST_F(Compress, SamplesThatAreNeverEncodedSayWhyAndRunNoEncoder) {
    struct Case {
        const char* name;
        std::function<void(tModSample&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty", [](tModSample& s) { Fill(s, {}, false); }, "empty"},
        {"stereo", [](tModSample& s) { Fill(s, TonePcm(20000, false, 1), false); s.Stereo = true; }, "stereo: kept as deltas"},
        {"ADPCM", [](tModSample& s) { Fill(s, TonePcm(20000, false, 2), false); s.LoadedForm = tModSample::tForm::Adpcm; },
         "ADPCM: kept as stored"},
    };
    for (const auto& c : cases) {
        for (const double target : {0.0, 20.0}) {
            tModSample s;
            tSampleResult r;
            c.make(s);
            r.OggData.WriteBuffer("old", 3);
            tCompressSettings settings;
            settings.TargetSnr = target;
            CompressSample(s, r, base_, settings);
            EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Kept) << c.name;
            EXPECT_EQ(ReasonText(r.Outcome), c.reason) << c.name;
            EXPECT_FALSE(r.Outcome.Failed) << c.name;
            EXPECT_EQ(r.OggData.GetSize(), 0) << c.name;
            EXPECT_FALSE(Tickable(s, r)) << c.name;
            EXPECT_FALSE(TickAfterPass(s, r)) << c.name;
        }
    }
    EXPECT_TRUE(Runs().empty());
}

TEST_F(Compress, AnEncoderFailureStaysWithItsSample) {
    // The encoder refuses one rate, says why on standard error, and hangs at another.
    Fake("case \"$4\" in\n"
         "  -R11111) echo 'Mode initialisation failed: invalid parameters for quality' >&2; exit 1;;\n"
         "  -R22222) exec sleep 3600;;\n"
         "esac\n");
    // Only the hang is given a short time limit: a busy machine may take
    // longer than that over an encoder that works.
    struct Case {
        int rate;
        tSampleOutcome::tKind kind;
        std::string reason;
        std::chrono::milliseconds timeLimit = std::chrono::minutes(5);
    };
    const std::vector<Case> cases = {
        {8363, tSampleOutcome::Encoded, ""},
        {11111, tSampleOutcome::Kept, "encoder failed: Mode initialisation failed: invalid parameters for quality"},
        {22222, tSampleOutcome::Kept, "encoder failed: no result after 0.5 s; stopped", std::chrono::milliseconds(500)},
        {16726, tSampleOutcome::Encoded, ""},
    };
    tCompressSettings settings = Oggenc();
    for (const auto& c : cases) {
        settings.TimeLimit = c.timeLimit;
        tModSample s;
        tSampleResult r;
        Fill(s, TonePcm(20000, false, 3), false, c.rate);
        CompressSample(s, r, base_, settings);
        EXPECT_EQ(r.Outcome.Kind, c.kind) << c.rate;
        EXPECT_EQ(ReasonText(r.Outcome), c.reason) << c.rate;
        EXPECT_EQ(r.Outcome.Failed, c.kind == tSampleOutcome::Kept) << c.rate;
        EXPECT_EQ(Tickable(s, r), c.kind == tSampleOutcome::Encoded) << c.rate;
        EXPECT_EQ(TickAfterPass(s, r), c.kind == tSampleOutcome::Encoded) << c.rate;
    }
}

TEST_F(Compress, FaultsThatWouldHitEverySampleEndThePass) {
    tModSample s;
    tSampleResult r;
    Fill(s, TonePcm(5000, false, 4), false);
    EXPECT_EQ(ErrorOf([&] { CompressSample(s, r, dir_ + "/missing/Encode", Oggenc()); }),
              "Cannot create file " + dir_ + "/missing/Encode.tmp: No such file or directory");
    setenv("PATH", (dir_ + "/nothing").c_str(), 1);
    EXPECT_EQ(ErrorOf([&] { CompressSample(s, r, base_, Oggenc()); }),
              "Create Process Error #2: No such file or directory: oggenc not found beside compress_test or on PATH");
}

TEST_F(Compress, RatesAboveWhatTheEncoderTakesAreClampedForItAlone) {
    SamplePlan drum = ToneSample("drum", 20000, false, 5, 55);
    drum.finetune = 32;
    auto m = LoadBytes(BuildXm([&] {
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{drum}}};
        return plan;
    }()));
    tModSample& s = *m->Samples[0];
    tSampleResults results = ResultsAsLoaded(*m);
    tSampleResult& r = results[0];
    ASSERT_EQ(s.SampleRate, 203402);
    CompressSample(s, r, base_, Oggenc());
    EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_NE(Runs()[0].find(" -R200000 "), std::string::npos) << Runs()[0];
    EXPECT_EQ(s.SampleRate, 203402);
}

// The perceptual figure goes with the stored bitstream as the SNR does: that
// of its decoded values at the rate the encoder was given, in the quality
// line after the quality; a sample kept as deltas has none.
TEST_F(Compress, ThePerceptualFigureGoesWithTheStoredBitstream) {
    struct Case {
        const char* name;
        tCompressSettings settings;
        bool sixteenBit;
        int rate;
    };
    tCompressSettings target;
    target.TargetSnr = 20;
    for (const Case& c : {Case{"one quality, 8-bit", {}, false, 8363}, Case{"a target, 16-bit", target, true, 44100}}) {
        SCOPED_TRACE(c.name);
        tModSample s;
        tSampleResult r;
        Fill(s, TonePcm(40000, c.sixteenBit, 7), c.sixteenBit, c.rate);
        CompressSample(s, r, base_, c.settings);
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        tMemoryStream decoded;
        DecodeOggData(s, r.OggData, decoded);
        const tPerceptual expected = MeasurePerceptual(s.RawData, decoded, c.sixteenBit, EncoderRate(c.rate));
        ASSERT_EQ(r.OggPerceptual.Kind, tPerceptual::Measured);
        EXPECT_EQ(r.OggPerceptual.MeanNmrDb, expected.MeanNmrDb);
        EXPECT_EQ(r.OggPerceptual.BandLossDb, expected.BandLossDb);
        EXPECT_EQ(NmrText(r, ','), FormatNmr(expected, ','));
        // The grade is the stored bitstream's too.
        ASSERT_TRUE(r.OggOdg.has_value());
        EXPECT_EQ(*r.OggOdg, GradeStoredSample(s, r).value());
        EXPECT_LE(*r.OggOdg, 0.25);
        EXPECT_EQ(QualityLine(r, '.'), StoredQualityText(r, '.') + " \u00B7 grade " + GradeText(r, '.') + " \u00B7 " +
                                           SnrText(r, '.') + " SNR");
        // Without a grade the line gives the noise-to-mask ratio.
        tModSample ungraded;
        tSampleResult ungradedResult;
        Fill(ungraded, TonePcm(40000, c.sixteenBit, 7), c.sixteenBit, c.rate);
        tCompressSettings quiet = c.settings;
        quiet.GradeSamples = false;
        CompressSample(ungraded, ungradedResult, base_, quiet);
        EXPECT_FALSE(ungradedResult.OggOdg.has_value());
        EXPECT_EQ(QualityLine(ungradedResult, '.'), StoredQualityText(ungradedResult, '.') + " \u00B7 NMR " + FormatNmr(expected, '.') +
                                                  " \u00B7 " + SnrText(ungradedResult, '.') + " SNR");
        // Kept: no figure, and the line says only that.
        s.Stereo = true;
        CompressSample(s, r, base_, c.settings);
        EXPECT_EQ(r.OggPerceptual.Kind, tPerceptual::Unknown);
        EXPECT_FALSE(r.OggOdg.has_value());
        EXPECT_EQ(GradeText(r, '.'), "-");
        EXPECT_EQ(NmrText(r, '.'), "-");
        EXPECT_EQ(QualityLine(r, '.'), "-");
    }
}

TEST_F(Compress, TheSameSampleAndQualityGiveTheSameBytes) {
    tModSample a, b;
    tSampleResult aResult, bResult;
    Fill(a, TonePcm(30000, true, 6), true);
    Fill(b, TonePcm(30000, true, 6), true);
    tCompressSettings settings;
    settings.Quality = 2.5f;
    CompressSample(a, aResult, base_, settings);
    CompressSample(b, bResult, dir_ + "/Encode-2", settings);
    EXPECT_GT(aResult.OggData.GetSize(), 0);
    EXPECT_EQ(StreamBytes(aResult.OggData), StreamBytes(bResult.OggData));
}

TEST_F(Compress, BitstreamsThatCameWithTheFileStayUnlessReencoded) {
    const std::string work = MakeTempFolder("loaded");
    const Bytes pcm = TonePcm(20000, false, 7);
    const Bytes ogg = OggencBitstream(pcm, false, 1, work);
    SamplePlan mono{"mono", false, OggBlock(20000, ogg)};
    SamplePlan stereo{"stereo", false, OggBlock(20000, ogg)};
    stereo.stereo = true;
    SamplePlan none{"none", false, OggBlock(0, ogg)};
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{mono, stereo, none}}};
    const Bytes file = BuildXm(plan);
    for (const bool reencode : {false, true}) {
        auto m = LoadBytes(file);
        tCompressSettings settings;
        settings.Reencode = reencode;
        tSampleResults results = ResultsAsLoaded(*m);
        for (size_t i = 0; i < m->Samples.size(); ++i) CompressSample(*m->Samples[i], results[i], base_, settings);
        const tSampleResult& aResult = results[0];
        const tSampleResult& bResult = results[1];
        EXPECT_EQ(aResult.Outcome.Kind, reencode ? tSampleOutcome::Encoded : tSampleOutcome::AsLoaded);
        EXPECT_EQ(StreamBytes(aResult.OggData) == ogg, !reencode);
        // A stereo sample is never encoded anew: its bitstream passes through.
        EXPECT_EQ(bResult.Outcome.Kind, tSampleOutcome::AsLoaded);
        EXPECT_EQ(StreamBytes(bResult.OggData), ogg);
        EXPECT_EQ(SnrText(bResult, '.'), "as loaded");
        // An empty sample is an empty block, whatever it arrived as.
        EXPECT_EQ(ReasonText(results[2].Outcome), "empty");
        std::vector<bool> ticks;
        for (size_t i = 0; i < m->Samples.size(); ++i) ticks.push_back(TickAfterPass(*m->Samples[i], results[i]));
        EXPECT_EQ(ticks, (std::vector<bool>{true, true, false}));
        UpdateUseOgg(*m, results, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
        const Bytes saved = SaveBytes(*m, results);
        if (!reencode) {
            // Opened and saved unchanged: every Ogg block comes back byte for
            // byte; only the empty one becomes an empty block.
            auto again = LoadBytes(saved);
            EXPECT_EQ(StreamBytes(ResultsAsLoaded(*again)[0].OggData), ogg);
            EXPECT_EQ(again->Samples[2]->StoredLength, 0);
            EXPECT_EQ(saved.size(), file.size() - (ogg.size() + 4));
        }
    }
    fs::remove_all(work);
}

TEST_F(Compress, SamplesTooSmallForAnyBitstreamRunNoEncoderUnlessEverySampleMustBeOgg) {
    // 2304 bytes: 2300 of the smallest bitstream's headers and the block's
    // 4-byte prefix. Such a sample can never shrink.
    struct Case {
        int32_t bytes;
        bool skip;
        tSampleOutcome::tKind kind;
        int encodes;
    };
    for (const Case& c : std::vector<Case>{{1, true, tSampleOutcome::Kept, 0},
                                           {2304, true, tSampleOutcome::Kept, 0},
                                           {2305, true, tSampleOutcome::Encoded, 1},
                                           {1, false, tSampleOutcome::Encoded, 1},
                                           {2304, false, tSampleOutcome::Encoded, 1}}) {
        for (const double target : {0.0, 20.0}) {
            fs::remove(dir_ + "/bin/runs");
            tModSample s;
            tSampleResult r;
            Fill(s, TonePcm(c.bytes, false, 3), false);
            tCompressSettings settings = Oggenc();
            settings.SkipTinySamples = c.skip;
            settings.TargetSnr = target;
            CompressSample(s, r, base_, settings);
            SCOPED_TRACE(std::to_string(c.bytes) + (c.skip ? " skipped" : " not skipped") + (target > 0 ? " target" : ""));
            if (target > 0 && c.encodes > 0) {
                // Searched, then kept or stored.
                EXPECT_GT(r.Outcome.Encodes, 0);
                EXPECT_EQ(Runs().size(), static_cast<size_t>(r.Outcome.Encodes));
                continue;
            }
            EXPECT_EQ(r.Outcome.Kind, c.kind);
            EXPECT_EQ(r.Outcome.Encodes, c.encodes);
            EXPECT_EQ(Runs().size(), static_cast<size_t>(c.encodes));
            if (c.kind == tSampleOutcome::Kept) {
                EXPECT_EQ(ReasonText(r.Outcome), "does not shrink: too small for a bitstream");
            }
        }
    }
}

TEST_F(Compress, ABitstreamThatCameWithTheFileIsTickedOnlyWhenItIsSmaller) {
    const std::string work = MakeTempFolder("larger");
    // 600 values whose bitstream takes several times their 600 bytes.
    const Bytes pcm = TonePcm(600, false, 8);
    const Bytes ogg = OggencBitstream(pcm, false, 1, work);
    ASSERT_GT(ogg.size() + 4, pcm.size());
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{SamplePlan{"short", false, OggBlock(600, ogg)}}}};
    auto m = LoadBytes(BuildXm(plan));
    tModSample& s = *m->Samples[0];
    tSampleResults results = ResultsAsLoaded(*m);
    tSampleResult& r = results[0];
    CompressSample(s, r, base_, tCompressSettings{});
    EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::AsLoaded);
    EXPECT_TRUE(Tickable(s, r));
    EXPECT_FALSE(TickAfterPass(s, r));
    fs::remove_all(work);
}

// ---------------------------------------------------------------------------
// Quality by target

double SnrAt(const tModSample& s, const tSampleResult& r, float quality, const std::string& base) {
    tEncoded e;
    EncodeWithOggenc(s, base, quality, ToldRateOf(s, r), std::chrono::seconds(60), e);
    return e.Snr.Kind == tSnr::Exact ? INFINITY : e.Snr.Db;
}

TEST_F(Compress, ATargetGetsTheLowestQualityThatMeetsIt) {
    struct Case {
        const char* name;
        Bytes pcm;
        bool sixteenBit;
        double target;
    };
    const std::vector<Case> cases = {
        {"8-bit tone at 18 dB", TonePcm(40000, false, 1), false, 18},
        {"16-bit tone at 25 dB", TonePcm(30000, true, 2), true, 25},
        {"16-bit tone at 12 dB", TonePcm(30000, true, 3), true, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tModSample s;
        tSampleResult r;
        Fill(s, c.pcm, c.sixteenBit);
        s.LoopType = 0;
        tCompressSettings settings;
        settings.TargetSnr = c.target;
        CompressSample(s, r, base_, settings);
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        EXPECT_GE(r.OggSnr.Db, c.target);
        EXPECT_LE(r.Outcome.Encodes, 6);
        // The step below does not meet it (or the chosen one is the lowest).
        if (r.Outcome.Quality > -1) {
            EXPECT_LT(SnrAt(s, r, r.Outcome.Quality - 0.5f, dir_ + "/Check"), c.target);
        }
        EXPECT_TRUE(CompressedIsSmaller(s, r));
    }
}

TEST_F(Compress, ATargetNoQualityMeetsOrThatDoesNotShrinkKeepsTheDeltas) {
    // White noise cannot reach 60 dB at any quality.
    const Bytes noise = WhiteNoise8(40000);
    tModSample loud;
    tSampleResult loudResult;
    Fill(loud, noise, false);
    tCompressSettings settings;
    settings.TargetSnr = 60;
    CompressSample(loud, loudResult, base_, settings);
    EXPECT_EQ(loudResult.Outcome.Kind, tSampleOutcome::Kept);
    EXPECT_EQ(ReasonText(loudResult.Outcome).rfind("best ", 0), 0u) << ReasonText(loudResult.Outcome);
    EXPECT_NE(ReasonText(loudResult.Outcome).find(" dB at q10"), std::string::npos) << ReasonText(loudResult.Outcome);
    EXPECT_EQ(loudResult.OggData.GetSize(), 0);
    // Noise of a few kilobytes reaches 10 dB only in a bitstream larger than itself.
    tModSample small;
    tSampleResult smallResult;
    Fill(small, Bytes(noise.begin(), noise.begin() + 4000), false);
    settings.TargetSnr = 10;
    CompressSample(small, smallResult, base_, settings);
    EXPECT_EQ(smallResult.Outcome.Kind, tSampleOutcome::Kept);
    EXPECT_EQ(ReasonText(smallResult.Outcome).rfind("does not shrink", 0), 0u) << ReasonText(smallResult.Outcome);
    // Below the size of the bitstream headers nothing is tried.
    const size_t runs = Runs().size();
    tModSample tiny;
    tSampleResult tinyResult;
    Fill(tiny, Bytes(noise.begin(), noise.begin() + 2000), false);
    CompressSample(tiny, tinyResult, base_, settings);
    EXPECT_EQ(ReasonText(tinyResult.Outcome), "does not shrink: too small for a bitstream");
    EXPECT_EQ(Runs().size(), runs);
}

TEST_F(Compress, TheNoteWritesItsFiguresWithTheSeparatorItIsGiven) {
    // The window shows the note beside its quality line: both take the
    // user's separator. JSON takes '.' (the default).
    const Bytes noise = WhiteNoise8(40000);
    for (const char separator : {',', '.'}) {
        tModSample loud;
        tSampleResult loudResult;
        Fill(loud, noise, false);
        tCompressSettings settings;
        settings.TargetSnr = 60;
        CompressSample(loud, loudResult, base_, settings);
        const std::string note = ReasonText(loudResult.Outcome, separator);
        const std::string other = separator == ',' ? "." : ",";
        ASSERT_EQ(note.rfind("best ", 0), 0u) << note;
        const size_t unit = note.find(" dB at q10");
        ASSERT_NE(unit, std::string::npos) << note;
        // "best 12,3 dB at q10": one decimal after the separator.
        EXPECT_EQ(note[unit - 2], separator) << note;
        EXPECT_EQ(note.find(other), std::string::npos) << note;
    }
}

TEST_F(Compress, AForwardLoopsJoinCountsTowardsTheTarget) {
    // A sine of period 100 looped from a trough over whole periods: the
    // original join is smooth. Below quality 3 this encoder is given the loop's
    // last 100 values as a loud step, so its decoded join jumps while the
    // figure over the whole sample stays above the target; from quality 3 on,
    // the true input.
    const int loopStart = 1075, loopEnd = 30075;
    Bytes pcm(40000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<uint8_t>(128 + std::lround(60 * std::sin(2 * M_PI * static_cast<double>(i) / 100)));
    Fake("case \"$1\" in\n"
         "  -q-1|-q-0.5|-q0|-q0.5|-q1|-q1.5|-q2|-q2.5)\n"
         "    cp \"$9\" \"$9.x\"; head -c 100 /dev/zero | tr '\\0' '\\377' | dd of=\"$9.x\" bs=1 seek=" +
         std::to_string(loopEnd - 100) + " conv=notrunc 2>/dev/null\n"
         "    exec /usr/bin/oggenc \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$7\" \"$8\" \"$9.x\";;\n"
         "esac\n");
    for (const uint8_t loopType : {uint8_t{1}, uint8_t{2}}) {
        tModSample s;
        tSampleResult r;
        Fill(s, pcm, false);
        s.LoopType = loopType;
        s.LoopStart = loopStart;
        s.LoopLength = loopEnd - loopStart;
        ASSERT_LE(LoopJoinJump(s, s.RawData), 1);
        tCompressSettings settings = Oggenc();
        settings.TargetSnr = 10;
        CompressSample(s, r, base_, settings);
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        if (loopType == 1) {
            EXPECT_EQ(r.Outcome.Quality, 3.0f);  // the first quality whose join is clean
        } else {
            EXPECT_EQ(r.Outcome.Quality, -1.0f);  // a ping-pong loop has no such join
        }
    }
}

// ---------------------------------------------------------------------------
// Quality by the perceptual target

// 16-bit noise-like drums, offset-binary: a snare (wires from 1 to 9 kHz over
// a 180 Hz body) and a hi-hat (noise above 6 kHz), each decaying fast.
Bytes DrumPcm(bool hiHat, int rate, double seconds) {
    const int n = static_cast<int>(rate * seconds);
    std::vector<double> v(static_cast<size_t>(n));
    uint32_t x = hiHat ? 7u : 3u;
    auto noise = [&x] { return ((x = x * 1664525u + 1013904223u) >> 8) / double(1 << 24) * 2 - 1; };
    auto onePole = [rate](std::vector<double>& w, double hz) {  // low-pass in place
        const double a = std::exp(-2 * M_PI * hz / rate);
        double y = 0;
        for (double& e : w) e = y = (1 - a) * e + a * y;
    };
    for (int i = 0; i < n; ++i) v[size_t(i)] = noise() * std::exp(-i / ((hiHat ? 0.05 : 0.09) * rate));
    std::vector<double> low = v;
    onePole(low, hiHat ? 6000 : 1000);
    for (size_t i = 0; i < v.size(); ++i) v[i] -= low[i];
    if (!hiHat) {
        // Recorded through an anti-alias filter: next to nothing above 16 kHz.
        for (int pass = 0; pass < 6; ++pass) onePole(v, 9000);
        for (int i = 0; i < n; ++i) v[size_t(i)] = 4 * v[size_t(i)] + 0.5 * std::sin(2 * M_PI * 180 * i / rate) * std::exp(-i / (0.04 * rate));
    }
    double peak = 0;
    for (double e : v) peak = std::max(peak, std::abs(e));
    Bytes pcm;
    for (double e : v) {
        const int q = std::clamp(static_cast<int>(std::lround(e / peak * 0.9 * 32767)), -32768, 32767) + 32768;
        pcm.push_back(static_cast<uint8_t>(q));
        pcm.push_back(static_cast<uint8_t>(q >> 8));
    }
    return pcm;
}

// The perceptual figure of the sample encoded at a quality, as the search measures it.
tPerceptual PerceptualAt(const tModSample& s, const tSampleResult& r, float quality, const std::string& base) {
    tEncoded e;
    EncodeWithOggenc(s, base, quality, ToldRateOf(s, r), std::chrono::seconds(60), e);
    return tPerceptualMeasure({s.RawData, s.SixteenBit}, EncoderRate(EncoderRateOf(s, r))).Compare({e.Decoded, s.SixteenBit});
}

bool MeetsFloor(const tPerceptual& p, double nmr, double loss) {
    return p.Kind == tPerceptual::Exact || (p.Kind == tPerceptual::Measured && p.MeanNmrDb <= nmr && p.BandLossDb >= -loss);
}

TEST_F(Compress, APerceptualTargetPassesIntactDrumsLowAndNotATrebleThatIsGone) {
    tCompressSettings settings;
    settings.TargetNmr = kDefaultTargetNmr;  // the figure alone, no SNR floor
    // A snare at 44.1 kHz: coded as similar noise at a low quality, which SNR
    // calls broken.
    tModSample snare;
    tSampleResult snareResult;
    Fill(snare, DrumPcm(false, 44100, 0.6), true, 44100);
    CompressSample(snare, snareResult, base_, settings);
    ASSERT_EQ(snareResult.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(snareResult.Outcome);
    EXPECT_LE(snareResult.Outcome.Quality, 2.0f);
    EXPECT_LT(snareResult.OggSnr.Db, 15);
    EXPECT_TRUE(MeetsFloor(snareResult.OggPerceptual, kDefaultTargetNmr, kDefaultBandLossLimit));
    EXPECT_LE(snareResult.Outcome.Encodes, 4);
    // A hi-hat at 135 kHz: at q3 the encoder cuts its treble, and the band
    // loss says so; the pick keeps it.
    tModSample hat;
    tSampleResult hatResult;
    Fill(hat, DrumPcm(true, 135000, 0.4), true, 135000);
    const tPerceptual atQ3 = PerceptualAt(hat, hatResult, 3, dir_ + "/Check");
    EXPECT_LT(atQ3.BandLossDb, -kDefaultBandLossLimit);
    CompressSample(hat, hatResult, base_, settings);
    ASSERT_EQ(hatResult.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(hatResult.Outcome);
    EXPECT_GE(hatResult.Outcome.Quality, 5.0f);
    EXPECT_TRUE(MeetsFloor(hatResult.OggPerceptual, kDefaultTargetNmr, kDefaultBandLossLimit));
    EXPECT_FALSE(MeetsFloor(PerceptualAt(hat, hatResult, hatResult.Outcome.Quality - 0.5f, dir_ + "/Check"), kDefaultTargetNmr,
                            kDefaultBandLossLimit));
}

TEST_F(Compress, APerceptualTargetGetsTheLowestQualityThatMeetsItsFloors) {
    struct Case {
        const char* name;
        Bytes pcm;
        bool sixteenBit;
        double nmr;
        double snrFloor;
    };
    const std::vector<Case> cases = {
        {"8-bit tone at 0 dB", TonePcm(40000, false, 1), false, 0, 0},
        {"16-bit tone at -6 dB", TonePcm(30000, true, 2), true, -6, 0},
        {"16-bit tone at 0 dB and 30 dB SNR", TonePcm(30000, true, 3), true, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tModSample s;
        tSampleResult r;
        Fill(s, c.pcm, c.sixteenBit);
        s.LoopType = 0;
        tCompressSettings settings;
        settings.TargetNmr = c.nmr;
        settings.TargetSnr = c.snrFloor;
        CompressSample(s, r, base_, settings);
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        EXPECT_TRUE(MeetsFloor(r.OggPerceptual, c.nmr, kDefaultBandLossLimit));
        // The figure stored is the one of the stored bitstream.
        tMemoryStream decoded;
        DecodeOggData(s, r.OggData, decoded);
        const tPerceptual stored = MeasurePerceptual(s.RawData, decoded, c.sixteenBit, EncoderRate(EncoderRateOf(s, r)));
        EXPECT_NEAR(r.OggPerceptual.MeanNmrDb, stored.MeanNmrDb, 1e-9);
        if (c.snrFloor > 0) {
            EXPECT_GE(r.OggSnr.Db, c.snrFloor);
        }
        EXPECT_LE(r.Outcome.Encodes, 6);
        if (r.Outcome.Quality > -1) {
            const float below = r.Outcome.Quality - 0.5f;
            const bool belowMeets = MeetsFloor(PerceptualAt(s, r, below, dir_ + "/Check"), c.nmr, kDefaultBandLossLimit) &&
                                    (c.snrFloor <= 0 || SnrAt(s, r, below, dir_ + "/Check") >= c.snrFloor);
            EXPECT_FALSE(belowMeets);
        }
    }
}

TEST_F(Compress, APerceptualTargetNoQualityMeetsKeepsTheDeltasAndSaysWhy) {
    // 8-bit white noise: its own quantisation is the mask's floor, and no
    // encoding gets 40 dB under it.
    const Bytes noise = WhiteNoise8(40000);
    tModSample loud;
    tSampleResult loudResult;
    Fill(loud, noise, false);
    tCompressSettings settings;
    settings.TargetNmr = -40;
    CompressSample(loud, loudResult, base_, settings);
    EXPECT_EQ(loudResult.Outcome.Kind, tSampleOutcome::Kept);
    EXPECT_EQ(loudResult.OggPerceptual.Kind, tPerceptual::Unknown);
    EXPECT_TRUE(ReasonText(loudResult.Outcome).rfind("best NMR ", 0) == 0 || ReasonText(loudResult.Outcome).rfind("does not shrink", 0) == 0)
        << ReasonText(loudResult.Outcome);
    // For libxmp 4.5 it is stored all the same, at the top quality.
    settings.Players.Add(tModulePlayer::Libxmp45);
    CompressSample(loud, loudResult, base_, settings);
    EXPECT_EQ(loudResult.Outcome.Kind, tSampleOutcome::Encoded);
    EXPECT_EQ(loudResult.Outcome.Quality, 10.0f);
    EXPECT_NE(ReasonText(loudResult.Outcome).find("to be all Ogg"), std::string::npos) << ReasonText(loudResult.Outcome);
}

TEST_F(Compress, ABitstreamThatCameWithTheFileIsNotCheckedAgainstEitherTargetUnlessReencoded) {
    const std::string work = MakeTempFolder("loaded-target");
    const Bytes pcm = TonePcm(20000, false, 7);
    const Bytes ogg = OggencBitstream(pcm, false, 1, work);
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{SamplePlan{"mono", false, OggBlock(20000, ogg)}}}};
    const Bytes file = BuildXm(plan);
    tCompressSettings snr, nmr;
    snr.TargetSnr = 60;
    SetNmrTarget(nmr, -20);
    for (const tCompressSettings& target : {snr, nmr}) {
        auto m = LoadBytes(file);
        tModSample& s = *m->Samples[0];
        tSampleResults results = ResultsAsLoaded(*m);
        tSampleResult& r = results[0];
        const size_t runs = Runs().size();
        CompressSample(s, r, base_, target);
        EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::AsLoaded);
        EXPECT_EQ(ReasonText(r.Outcome), "as loaded: not checked against the target");
        EXPECT_EQ(StreamBytes(r.OggData), ogg);
        EXPECT_EQ(r.OggPerceptual.Kind, tPerceptual::Unknown);
        EXPECT_EQ(Runs().size(), runs);
        // Encoded again, it is searched like any other sample.
        tCompressSettings again = target;
        again.Reencode = true;
        CompressSample(s, r, base_, again);
        EXPECT_NE(r.Outcome.Kind, tSampleOutcome::AsLoaded);
        EXPECT_GT(r.Outcome.Encodes, 0);
    }
    fs::remove_all(work);
}

TEST(PerceptualTarget, SetNmrTargetBringsItsCalibratedFloorsAndTheRangeIsChecked) {
    tCompressSettings settings;
    EXPECT_FALSE(settings.HasTarget());
    SetNmrTarget(settings, -2);
    EXPECT_TRUE(settings.HasTarget());
    EXPECT_EQ(settings.TargetNmr, -2.0);
    EXPECT_EQ(settings.BandLossLimit, kDefaultBandLossLimit);
    EXPECT_EQ(settings.TargetSnr, kNmrSnrFloor);
    for (const double db : {-60.0, -6.0, 0.0, 30.0}) EXPECT_TRUE(IsTargetNmr(db)) << db;
    for (const double db : {-60.5, 30.5, std::nan("")}) EXPECT_FALSE(IsTargetNmr(db)) << db;
    // Brighter samples, and those with treble above 16 kHz, are expected to need more.
    tSignalFeatures dull, bright, airy;
    dull.CentroidHz = 300;
    bright.CentroidHz = 6000;
    airy.CentroidHz = 6000;
    airy.HighShare = 0.3;
    EXPECT_LT(PredictedNmrStep(dull, 22050, 0), PredictedNmrStep(bright, 22050, 0));
    EXPECT_LT(PredictedNmrStep(bright, 22050, 0), PredictedNmrStep(airy, 22050, 0));
    EXPECT_LT(PredictedNmrStep(bright, 22050, 0), PredictedNmrStep(bright, 22050, -6));  // a stricter target
}

TEST(LoopJoin, MeasuresTheJumpFromTheLoopsLastValueToItsFirst) {
    tModSample s;
    Fill(s, {128, 140, 150, 160, 100, 128}, false);
    s.LoopType = 1;
    s.LoopStart = 1;
    s.LoopLength = 3;  // values 1 to 3: 140 .. 160
    EXPECT_EQ(LoopJoinJump(s, s.RawData), 20);
    s.LoopType = 2;
    EXPECT_EQ(LoopJoinJump(s, s.RawData), -1);
    s.LoopType = 1;
    s.LoopLength = 10;  // past the data
    EXPECT_EQ(LoopJoinJump(s, s.RawData), -1);
    tModSample w;
    Fill(w, {0x00, 0x80, 0x10, 0x80, 0x00, 0x90}, true);  // 32768, 32784, 36864
    w.LoopType = 1;
    w.LoopStart = 2;
    w.LoopLength = 4;  // in bytes: values 1 and 2
    EXPECT_EQ(LoopJoinJump(w, w.RawData), 36864 - 32784);
}

TEST(StoredQuality, ShowsTheQualityAsTyped) {
    struct Case {
        float quality;
        char separator;
        std::string text;
    };
    const std::vector<Case> cases = {
        {3.3f, '.', "q3.3"}, {3.3f, ',', "q3,3"}, {-0.5f, '.', "q-0.5"}, {10, '.', "q10"}, {0.1f, '.', "q0.1"}, {-1, '.', "q-1"},
    };
    for (const auto& c : cases) {
        tModSample s;
        tSampleResult r;
        r.Outcome.Kind = tSampleOutcome::Encoded;
        r.Outcome.Quality = c.quality;
        EXPECT_EQ(StoredQualityText(r, c.separator), c.text) << c.quality;
    }
}

// The one decision of how a sample is stored, which the writer, the player
// checks, the window's totals and the command line's "stored" all follow.
TEST(StoredForm, FollowsTheTickOnlyWhereThereIsACompressedFormAndTheBlockCanTakeIt) {
    struct Case {
        const char* what;
        int values;
        int oggBytes;
        tModSample::tForm loaded;
        bool ticked;
        tStoredForm form;
    };
    const std::vector<Case> cases = {
        {"ticked with a bitstream", 100, 40, tModSample::tForm::Delta, true, tStoredForm::Ogg},
        {"unticked", 100, 40, tModSample::tForm::Delta, false, tStoredForm::Delta},
        {"ticked without a bitstream", 100, 0, tModSample::tForm::Delta, true, tStoredForm::Delta},
        {"an ADPCM block goes back as it came", 100, 0, tModSample::tForm::Adpcm, true, tStoredForm::Adpcm},
        {"an empty sample is an empty delta block", 0, 0, tModSample::tForm::Ogg, true, tStoredForm::Delta},
    };
    for (const auto& c : cases) {
        tXMModule m;
        m.Samples.push_back(std::make_unique<tModSample>());
        tModSample& s = *m.Samples[0];
        tSampleResults results(1);
        tSampleResult& r = results[0];
        Fill(s, Bytes(static_cast<size_t>(c.values), 0x80), false);
        s.LoadedForm = c.loaded;
        s.StoredLength = 30;
        r.OggData.SetSize(c.oggBytes);
        const tTotals totals = UpdateUseOgg(m, results, [&](int) { return c.ticked; });
        EXPECT_EQ(StoredForm(s, r), c.form) << c.what;
        EXPECT_EQ(WritesOgg(s, r), c.form == tStoredForm::Ogg) << c.what;
        EXPECT_EQ(r.UseOgg, c.ticked && c.oggBytes > 0) << c.what;
        // The totals count a sample as Ogg exactly when its flag says so.
        EXPECT_EQ(totals.WithOgg, r.UseOgg ? c.oggBytes : SizeWithoutOgg(s)) << c.what;
        // Whatever its flag says, the block's own form wins, and a tick
        // without a bitstream stores deltas (never a bare length prefix).
        r.UseOgg = true;
        EXPECT_EQ(StoredForm(s, r), c.loaded == tModSample::tForm::Adpcm     ? tStoredForm::Adpcm
                                 : c.values == 0 || c.oggBytes == 0 ? tStoredForm::Delta
                                                                      : tStoredForm::Ogg)
            << c.what;
    }
    EXPECT_STREQ(StoredFormName(tStoredForm::Delta), "delta");
    EXPECT_STREQ(StoredFormName(tStoredForm::Ogg), "ogg");
    EXPECT_STREQ(StoredFormName(tStoredForm::Adpcm), "adpcm");
}

// The core keeps a code and its figures; the words, and the figures in the
// separator each front end asks for, come from ReasonText.
TEST(ReasonText, WordsEachCodeWithItsFiguresInTheSeparatorAsked) {
    struct Case {
        tReason reason;
        char separator;
        std::string text;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{tReasonCode::TooSmall, {}, {}}, '.', "does not shrink: too small for a bitstream", "too_small"},
        {{tReasonCode::EncoderFailed, {}, "exit status 3"}, ',', "encoder failed: exit status 3", "encoder_failed"},
        {{tReasonCode::DoesNotShrinkAt, {QualityFigure(3.5), NmrFigure(-6.2), DbFigure(21)}, {}},
         ',', "does not shrink at q3,5 (NMR -6,2 dB, 21,0 dB)", "does_not_shrink_at"},
        {{tReasonCode::DoesNotShrinkAt, {QualityFigure(-0.5)}, {}}, '.', "does not shrink at q-0.5", "does_not_shrink_at"},
        {{tReasonCode::GrowsPastDeltas, {QualityFigure(2), DbFigure(12.5), CountFigure(4100)}, {}},
         '.', "does not shrink: q2 gives 12.5 dB in 4100 bytes", "grows_past_deltas"},
        {{tReasonCode::TargetMissed, {NmrFigure(-INFINITY), QualityFigure(10)}, {}}, '.', "best exact at q10",
         "target_missed"},
        {{tReasonCode::NarrowedStream, {QualityFigure(4.5), QualityFigure(4), CountFigure(12), CountFigure(10)}, {}},
         ',', "q4,5: libxmp 4.5 refuses the stream of q4 (residue range 12, it opens 10)", "narrowed_stream"},
        {{tReasonCode::NotEncodedForPlainXm, {}, {}}, '.', kNotEncodedForPlainXm, "not_encoded_for_plain_xm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReasonText(c.reason, c.separator), c.text) << c.code;
        EXPECT_STREQ(ReasonCodeName(c.reason.Code), c.code.c_str());
    }
    tSampleOutcome outcome;
    EXPECT_EQ(ReasonText(outcome), "");
    outcome.Reasons = {cases[5].reason, {tReasonCode::StoredAtTopForAllOgg, {QualityFigure(10)}, {}}};
    EXPECT_EQ(ReasonText(outcome), "best exact at q10; stored at q10 to be all Ogg");
}

// A report after a pass says why a compressed form is not stored where the
// outcome itself gives no reason.
TEST(ReportedOutcome, NotesAnUnstoredCompressedFormOnlyWhereTheOutcomeSaysNothing) {
    struct Case {
        const char* what;
        tSampleOutcome::tKind kind;
        bool ticked;
        std::vector<tReason> reasons;
        std::string text;
    };
    const tReason narrowed{tReasonCode::NarrowedStream, {QualityFigure(4.5), QualityFigure(4), CountFigure(12), CountFigure(10)}, {}};
    const std::vector<Case> cases = {
        {"encoded, not ticked", tSampleOutcome::Encoded, false, {}, "no smaller than its deltas"},
        {"as loaded, not ticked", tSampleOutcome::AsLoaded, false, {}, "no smaller than its deltas"},
        {"encoded and ticked", tSampleOutcome::Encoded, true, {}, ""},
        {"a reason of its own", tSampleOutcome::Encoded, false, {narrowed}, ReasonText(narrowed, '.')},
        {"kept as deltas", tSampleOutcome::Kept, false, {{tReasonCode::Stereo, {}, {}}}, "stereo: kept as deltas"},
        {"not compressed yet", tSampleOutcome::Pending, false, {}, ""},
    };
    for (const auto& c : cases) {
        tSampleResult r;
        r.Outcome.Kind = c.kind;
        r.Outcome.Reasons = c.reasons;
        r.UseOgg = c.ticked;
        const tSampleOutcome reported = ReportedOutcome(r);
        EXPECT_EQ(ReasonText(reported), c.text) << c.what;
        if (c.text == "no smaller than its deltas") {
            EXPECT_STREQ(ReasonCodeName(reported.Reasons.front().Code), "no_smaller_than_its_deltas") << c.what;
        }
    }
}

}  // namespace
