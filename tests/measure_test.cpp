// The perceptual measure on signals whose answer is known: identical forms,
// noise hidden under noise but not under a tone, a lost treble, and more
// noise never measuring better.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "XmBuilder.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/measure/SampleGrade.h"

namespace {

using Signal = std::vector<float>;

// Deterministic white noise from -1 to 1 (a small generator of our own, so
// the values do not depend on the standard library's distributions).
Signal Noise(size_t count, double amplitude, uint32_t seed) {
    Signal s(count);
    uint32_t x = seed * 2654435761u + 1;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * ((x >> 8) / double(1 << 24) * 2 - 1));
    }
    return s;
}

Signal Tone(size_t count, double hz, double amplitude, int rate) {
    Signal s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return s;
}

Signal Plus(const Signal& a, const Signal& b) {
    Signal s(a);
    for (size_t i = 0; i < s.size() && i < b.size(); ++i) s[i] += b[i];
    return s;
}

// Dies away by a factor of e every `decay` values: a drum hit.
Signal Burst(Signal s, double decay) {
    for (size_t i = 0; i < s.size(); ++i) s[i] *= static_cast<float>(std::exp(-double(i) / decay));
    return s;
}

// A windowed-sinc low-pass at cutoff Hz (127 taps, Blackman window).
Signal LowPass(const Signal& s, double cutoff, int rate) {
    constexpr int kTaps = 127, kHalf = kTaps / 2;
    std::vector<double> h(kTaps);
    const double fc = cutoff / rate;
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
        const int m = i - kHalf;
        const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
        h[i] = sinc * w;
        sum += h[i];
    }
    Signal out(s.size(), 0.0f);
    for (size_t n = 0; n < s.size(); ++n) {
        double y = 0;
        for (int i = 0; i < kTaps; ++i) {
            const long at = long(n) + i - kHalf;
            if (at >= 0 && size_t(at) < s.size()) y += h[i] / sum * s[at];
        }
        out[n] = static_cast<float>(y);
    }
    return out;
}

double SnrDb(const Signal& original, const Signal& decoded) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        signal += double(original[i]) * original[i];
        noise += double(original[i] - decoded[i]) * (original[i] - decoded[i]);
    }
    return 10 * std::log10(signal / noise);
}

// Offset-binary PCM of the values.
Bytes Pcm(const Signal& values, bool sixteenBit) {
    Bytes out;
    for (float v : values) {
        if (sixteenBit) {
            const int x = std::clamp(static_cast<int>(std::lround(v * 32768)), -32768, 32767) + 32768;
            out.push_back(static_cast<uint8_t>(x));
            out.push_back(static_cast<uint8_t>(x >> 8));
        } else {
            out.push_back(static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v * 128)), -128, 127) + 128));
        }
    }
    return out;
}

tPerceptual Measure(const Signal& original, const Signal& decoded, int rate) {
    return tPerceptualMeasure({original.data(), original.size()}, rate).Compare({decoded.data(), decoded.size()});
}

TEST(BandLayout, FramesOfAbout23MsAndBandsUpToTheNyquistFrequency) {
    struct Case {
        int rate, frameSize, bands;
    };
    for (const Case& c : {Case{44100, 1024, 26}, Case{22050, 512, 23}, Case{8363, 256, 18}, Case{33452, 1024, 25},
                          Case{135000, 4096, 30}, Case{200000, 4096, 31}, Case{1000, 256, 5}}) {
        SCOPED_TRACE(c.rate);
        const tBandLayout layout(c.rate);
        EXPECT_EQ(layout.FrameSize, c.frameSize);
        EXPECT_EQ(layout.Hop, c.frameSize);
        EXPECT_EQ(tBandLayout(c.rate, tFrameSpacing::HalfFrame).Hop, c.frameSize / 2);
        EXPECT_EQ(layout.Bands, c.bands);
        // Every band holds a bin; together they hold bins 1 to the Nyquist bin.
        EXPECT_EQ(layout.FirstBin.front(), 1);
        EXPECT_EQ(layout.FirstBin.back(), c.frameSize / 2 + 1);
        for (int b = 0; b < layout.Bands; ++b) EXPECT_LT(layout.FirstBin[b], layout.FirstBin[b + 1]);
    }
}

TEST(PerceptualMeasure, IdenticalFormsAreExactAndLoseNothing) {
    struct Case {
        const char* name;
        Signal values;
        int rate;
    };
    const Case cases[] = {
        {"tone", Tone(20000, 440, 0.5, 44100), 44100},
        {"noise", Noise(20000, 0.5, 1), 44100},
        {"silence", Signal(5000, 0.0f), 22050},
        {"shorter than a frame", Noise(100, 0.5, 2), 44100},
        {"one value", Signal{0.25f}, 8363},
        {"high rate", Noise(50000, 0.5, 3), 135000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tPerceptual p = Measure(c.values, c.values, c.rate);
        EXPECT_EQ(p.Kind, tPerceptual::Exact);
        EXPECT_EQ(p.BandLossDb, 0);
        EXPECT_EQ(p.FramesOver, 0);
        EXPECT_EQ(FormatNmr(p, '.'), "exact");
    }
    EXPECT_EQ(Measure({}, {}, 44100).Kind, tPerceptual::Empty);
    EXPECT_EQ(FormatNmr(Measure({}, {}, 44100), '.'), "-");
}

// Noise under noise hides; the same noise beside a tone, in bands the tone
// leaves empty, is heard. SNR calls both the same.
TEST(PerceptualMeasure, NoiseHidesUnderNoiseButNotBesideATone) {
    constexpr int kRate = 44100;
    const Signal error = Noise(44100, 0.02, 7);
    const Signal noise = Noise(44100, 0.5, 8);
    const Signal tone = Tone(44100, 1000, 0.5 * std::sqrt(2.0 / 3), kRate);  // same mean square as the noise
    const tPerceptual underNoise = Measure(noise, Plus(noise, error), kRate);
    const tPerceptual besideTone = Measure(tone, Plus(tone, error), kRate);
    EXPECT_NEAR(SnrDb(noise, Plus(noise, error)), SnrDb(tone, Plus(tone, error)), 0.2);
    ASSERT_EQ(underNoise.Kind, tPerceptual::Measured);
    ASSERT_EQ(besideTone.Kind, tPerceptual::Measured);
    EXPECT_LT(underNoise.MeanNmrDb, -15);
    EXPECT_EQ(underNoise.FramesOver, 0);
    EXPECT_GT(besideTone.MeanNmrDb, 0);
    EXPECT_GT(besideTone.MeanNmrDb, underNoise.MeanNmrDb + 20);
    EXPECT_GT(besideTone.FramesOver, 0.9);
    // Frames half a frame apart see the same in steady signals.
    for (const Signal* original : {&noise, &tone}) {
        const Signal decoded = Plus(*original, error);
        const tValueSource a{original->data(), original->size()}, b{decoded.data(), decoded.size()};
        EXPECT_NEAR(MeasurePerceptual(a, b, tBandLayout(kRate, tFrameSpacing::HalfFrame)).MeanNmrDb,
                    MeasurePerceptual(a, b, tBandLayout(kRate)).MeanNmrDb, 0.5);
    }
    // Adding noise loses no band (only chance correlation moves a band down).
    EXPECT_GT(underNoise.BandLossDb, -0.1);
    EXPECT_GT(besideTone.BandLossDb, -0.1);
}

// The two cases that SNR gets wrong: a noise-like snare coded as noise of
// the same spectrum reads a low SNR and passes; a hi-hat sampled at 135 kHz
// whose treble is gone fails, by its band loss.
TEST(PerceptualMeasure, IntactSnarePassesAndHiHatWithoutTrebleFails) {
    struct Case {
        const char* name;
        Signal original, decoded;
        int rate;
        bool passes;
    };
    const Signal snare = Burst(Plus(Noise(22050, 0.6, 11), Tone(22050, 180, 0.3, 44100)), 4000);
    // Coded with an error 8.8 dB under the signal, shaped like it.
    Signal snareError = Burst(Noise(22050, 0.3, 12), 4000);
    const float toSnr = static_cast<float>(std::pow(10, (SnrDb(snare, Plus(snare, snareError)) - 8.8) / 20));
    for (float& v : snareError) v *= toSnr;
    const Signal hiHat = Burst(Noise(60000, 0.7, 13), 9000);
    ASSERT_NEAR(SnrDb(snare, Plus(snare, snareError)), 8.8, 0.01);
    const Case cases[] = {
        {"snare 44.1 kHz, 8.8 dB SNR", snare, Plus(snare, snareError), 44100, true},
        {"hi-hat 135 kHz, low-passed at 20 kHz", hiHat, LowPass(hiHat, 20000, 135000), 135000, false},
        {"hi-hat 44.1 kHz, low-passed at 8 kHz", Burst(Noise(30000, 0.7, 14), 3000),
         LowPass(Burst(Noise(30000, 0.7, 14), 3000), 8000, 44100), 44100, false},
    };
    constexpr double kNmrLimit = 0, kBandLossLimit = -3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tPerceptual p = Measure(c.original, c.decoded, c.rate);
        ASSERT_EQ(p.Kind, tPerceptual::Measured);
        EXPECT_EQ(p.MeanNmrDb <= kNmrLimit && p.BandLossDb >= kBandLossLimit, c.passes)
            << "NMR " << p.MeanNmrDb << " dB, band loss " << p.BandLossDb << " dB, SNR "
            << SnrDb(c.original, c.decoded) << " dB";
        if (c.passes) {
            EXPECT_GT(p.BandLossDb, -0.5);
        } else {
            EXPECT_LT(p.BandLossDb, -10);
        }
    }
}

// More noise never measures better, in mean NMR, frames over 0 dB or band
// loss; on a tone, on noise and on a drum hit, at a low and a high rate.
TEST(PerceptualMeasure, MoreNoiseNeverMeasuresBetter) {
    struct Case {
        const char* name;
        Signal original;
        int rate;
    };
    const Case cases[] = {
        {"tone", Tone(30000, 523, 0.6, 22050), 22050},
        {"noise", Noise(30000, 0.4, 21), 44100},
        {"drum", Burst(Plus(Noise(30000, 0.5, 22), Tone(30000, 90, 0.4, 44100)), 5000), 44100},
        {"high rate", Burst(Noise(30000, 0.5, 23), 8000), 135000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tPerceptualMeasure measure({c.original.data(), c.original.size()}, c.rate);
        double lastNmr = -1e9, lastOver = 0;
        for (double errorDb = -50; errorDb <= 0; errorDb += 10) {
            const Signal decoded = Plus(c.original, Noise(c.original.size(), std::pow(10, errorDb / 20), 99));
            const tPerceptual p = measure.Compare({decoded.data(), decoded.size()});
            ASSERT_EQ(p.Kind, tPerceptual::Measured);
            EXPECT_GT(p.MeanNmrDb, lastNmr + 5) << "noise at " << errorDb << " dB";
            EXPECT_GE(p.FramesOver, lastOver);
            lastNmr = p.MeanNmrDb;
            lastOver = p.FramesOver;
        }
        EXPECT_GT(lastNmr, 0);
        // Less and less of the original survives: the band loss deepens.
        double lastLoss = 0;
        for (double keep = 0.9; keep > 0.05; keep -= 0.2) {
            Signal decoded = c.original;
            for (float& v : decoded) v *= static_cast<float>(keep);
            const tPerceptual p = measure.Compare({decoded.data(), decoded.size()});
            EXPECT_NEAR(p.BandLossDb, 20 * std::log10(keep), 0.01);
            EXPECT_LT(p.BandLossDb, lastLoss);
            lastLoss = p.BandLossDb;
        }
    }
}

TEST(PerceptualMeasure, EdgeCases) {
    // Noise where the original is silent is heard.
    const Signal silence(8000, 0.0f);
    const tPerceptual inSilence = Measure(silence, Noise(8000, 0.01, 31), 22050);
    ASSERT_EQ(inSilence.Kind, tPerceptual::Measured);
    EXPECT_GT(inSilence.MeanNmrDb, 20);
    EXPECT_EQ(inSilence.FramesOver, 1);
    EXPECT_EQ(inSilence.BandLossDb, 0);  // nothing to lose
    // A sample shorter than a frame is measured over the frames it touches:
    // the one centred on its start, and half a frame on, the next.
    const Signal shortNoise = Noise(300, 0.5, 32), shortDecoded = Plus(shortNoise, Noise(300, 0.005, 33));
    for (const tFrameSpacing spacing : {tFrameSpacing::WholeFrame, tFrameSpacing::HalfFrame}) {
        const tPerceptual shortOne = MeasurePerceptual({shortNoise.data(), shortNoise.size()},
                                                       {shortDecoded.data(), shortDecoded.size()}, tBandLayout(44100, spacing));
        ASSERT_EQ(shortOne.Kind, tPerceptual::Measured);
        EXPECT_EQ(shortOne.Frames, spacing == tFrameSpacing::WholeFrame ? 1 : 2);
        EXPECT_LT(shortOne.MeanNmrDb, -10);
    }
    // Values missing from the decoded form count as silence: the band loss
    // shows the half that is gone, and the frames over 0 dB where. (The mean
    // NMR, a mean of dB, weighs that half by its share of the frames.)
    const Signal tone = Tone(20000, 440, 0.5, 44100);
    const tPerceptual half = Measure(tone, Signal(tone.begin(), tone.begin() + 10000), 44100);
    EXPECT_NEAR(half.BandLossDb, -3, 0.2);
    EXPECT_NEAR(half.FramesOver, 0.5, 0.05);
    EXPECT_GT(half.MeanNmrDb, -30);
    // Error under the audible floor everywhere is still measured, far under the mask.
    const Signal faint = Noise(4000, 1e-5, 34);
    const tPerceptual tiny = Measure(faint, Plus(faint, Noise(4000, 1e-7, 35)), 44100);
    ASSERT_EQ(tiny.Kind, tPerceptual::Measured);
    EXPECT_LT(tiny.MeanNmrDb, -20);
}

// The offset-binary forms of 8 and 16 bits read as the numbers they stand
// for; a decoded form shorter than the original is silent at its end.
TEST(PerceptualMeasure, SampleValuesOfBothWidths) {
    struct Case {
        const char* name;
        bool sixteenBit;
        float step;  // one step of the width
    };
    double nmr8 = 0;
    for (const Case& c : {Case{"8-bit", false, 1 / 128.0f}, Case{"16-bit", true, 1 / 32768.0f}}) {
        SCOPED_TRACE(c.name);
        constexpr int kRate = 22050;
        // Values the width holds exactly, and four steps apart in every other value.
        Signal original = Plus(Tone(30000, 700, 0.5, kRate), Noise(30000, 0.1, 5));
        for (float& v : original) v = std::round(v / c.step) * c.step;
        Signal decoded = original;
        for (size_t i = 0; i < decoded.size(); i += 2) decoded[i] += 4 * c.step;
        tModSample s, d;
        FillSample(s, Pcm(original, c.sixteenBit), c.sixteenBit, kRate);
        FillSample(d, Pcm(decoded, c.sixteenBit), c.sixteenBit, kRate);
        const tPerceptual fromFloats = Measure(original, decoded, kRate);
        const tPerceptual fromBytes = MeasurePerceptual(s.RawData, d.RawData, c.sixteenBit, kRate);
        const tPerceptual fromAnalysis =
            tPerceptualMeasure({s.RawData, c.sixteenBit}, kRate).Compare({d.RawData, c.sixteenBit});
        ASSERT_EQ(fromBytes.Kind, tPerceptual::Measured);
        EXPECT_DOUBLE_EQ(fromAnalysis.MeanNmrDb, fromBytes.MeanNmrDb);
        EXPECT_DOUBLE_EQ(fromAnalysis.FramesOver, fromBytes.FramesOver);
        EXPECT_DOUBLE_EQ(fromAnalysis.BandLossDb, fromBytes.BandLossDb);
        EXPECT_DOUBLE_EQ(fromBytes.BandLossDb, fromFloats.BandLossDb);
        EXPECT_GT(fromBytes.BandLossDb, -0.1);
        if (c.sixteenBit) {
            // A 16-bit step is under the audible floor: the bytes read as the floats.
            EXPECT_DOUBLE_EQ(fromBytes.MeanNmrDb, fromFloats.MeanNmrDb);
            // The same error is 48 dB smaller at 16 bits.
            EXPECT_NEAR(fromFloats.MeanNmrDb, nmr8 - 48.2, 1);
        } else {
            // Where the error is a few 8-bit steps, the width's floor lowers it.
            EXPECT_LT(fromBytes.MeanNmrDb, fromFloats.MeanNmrDb);
            nmr8 = fromFloats.MeanNmrDb;
        }
        EXPECT_EQ(MeasurePerceptual(s.RawData, s.RawData, c.sixteenBit, kRate).Kind, tPerceptual::Exact);
        // Half the values missing: half the energy gone.
        tMemoryStream half;
        half.CopyFrom(s.RawData, 0);
        half.SetSize(s.RawData.GetSize() / 2);
        EXPECT_NEAR(MeasurePerceptual(s.RawData, half, c.sixteenBit, kRate).BandLossDb, -3, 0.2);
        // A 16-bit block of odd length: its last byte is no value.
        if (c.sixteenBit) {
            tMemoryStream odd;
            odd.CopyFrom(s.RawData, 0);
            const uint8_t extra = 0x7F;
            odd.WriteBuffer(&extra, 1);
            EXPECT_EQ(MeasurePerceptual(odd, s.RawData, true, kRate).Kind, tPerceptual::Exact);
        }
    }
    tMemoryStream empty, one;
    const uint8_t value = 200;
    one.WriteBuffer(&value, 1);
    EXPECT_EQ(MeasurePerceptual(empty, empty, false, 8363).Kind, tPerceptual::Empty);
    EXPECT_EQ(MeasurePerceptual(one, empty, false, 0).Kind, tPerceptual::Unknown);
    EXPECT_EQ(MeasurePerceptual(one, empty, false, 8363).Kind, tPerceptual::Measured);
}

// An 8-bit sample decodes to 8-bit values: a step of noise in its silent
// gaps is the width's, as coarse as its own steps, and is not counted; the
// same noise in a 16-bit sample (256 of its steps) is.
TEST(PerceptualMeasure, An8BitStepOfNoiseInSilenceCountsOnlyAt16Bits) {
    constexpr int kRate = 22050;
    const Signal hit = Burst(Noise(6000, 0.6, 51), 800);
    Signal original(24000, 0.0f);
    std::copy(hit.begin(), hit.end(), original.begin());
    std::copy(hit.begin(), hit.end(), original.begin() + 12000);
    for (const bool sixteenBit : {false, true}) {
        SCOPED_TRACE(sixteenBit ? "16-bit" : "8-bit");
        const float step = sixteenBit ? 1 / 32768.0f : 1 / 128.0f, noise = 1 / 128.0f;
        Signal quantized = original, decoded;
        for (float& v : quantized) v = std::round(v / step) * step;
        decoded = quantized;
        // An 8-bit step up or down in about half the values of the silent stretches.
        const Signal chance = Noise(decoded.size(), 1, 52);
        for (size_t i = 0; i < decoded.size(); ++i)
            if (quantized[i] == 0 && std::abs(chance[i]) > 0.5f) decoded[i] = chance[i] > 0 ? noise : -noise;
        tModSample s, d;
        FillSample(s, Pcm(quantized, sixteenBit), sixteenBit, kRate);
        FillSample(d, Pcm(decoded, sixteenBit), sixteenBit, kRate);
        const tPerceptual p = MeasurePerceptual(s.RawData, d.RawData, sixteenBit, kRate);
        ASSERT_EQ(p.Kind, tPerceptual::Measured);
        if (sixteenBit) {
            EXPECT_GT(p.FramesOver, 0.3);
        } else {
            EXPECT_EQ(p.FramesOver, 0);
            EXPECT_LT(p.MeanNmrDb, 0);
        }
    }
}

TEST(PerceptualMeasure, FeaturesTellNoiseFromToneAndHighFromLow) {
    const Signal noiseValues = Noise(40000, 0.5, 41), toneValues = Tone(40000, 440, 0.5, 44100);
    const tPerceptualMeasure noise({noiseValues.data(), noiseValues.size()}, 44100);
    const tPerceptualMeasure tone({toneValues.data(), toneValues.size()}, 44100);
    EXPECT_LT(noise.Features().Tonality, 0.1);
    EXPECT_GT(tone.Features().Tonality, 0.5);
    EXPECT_GT(noise.Features().FlatnessDb, -4);
    EXPECT_LT(tone.Features().FlatnessDb, -20);
    EXPECT_NEAR(tone.Features().CentroidHz, 440, 30);
    EXPECT_NEAR(noise.Features().CentroidHz, 11025, 500);
    EXPECT_NEAR(tone.Features().LevelDb, 10 * std::log10(0.125), 0.1);
    EXPECT_LT(tone.Features().HighShare, 1e-4);
    const tPerceptualMeasure high({noiseValues.data(), noiseValues.size()}, 135000);
    EXPECT_GT(high.Features().HighShare, 0.7);
}

}  // namespace

TEST(SampleGrade, APlayerReadsOnceThroughThenRoundTheLoop) {
    using K = tSamplePlayLoop;
    struct Case {
        const char* name;
        int64_t values;
        tSamplePlayLoop loop;
        int64_t count;
        std::vector<int64_t> played;
    };
    const std::vector<Case> cases = {
        {"no loop, cut", 10, {}, 5, {0, 1, 2, 3, 4}},
        {"no loop, once", 4, {}, 9, {0, 1, 2, 3}},
        {"forward", 8, {K::Forward, 4, 8}, 12, {0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}},
        {"forward, values past the loop not played", 10, {K::Forward, 2, 5}, 8, {0, 1, 2, 3, 4, 2, 3, 4}},
        {"ping-pong", 6, {K::PingPong, 3, 6}, 14, {0, 1, 2, 3, 4, 5, 5, 4, 3, 3, 4, 5, 5, 4}},
        {"a loop outside the values plays as none", 4, {K::Forward, 2, 9}, 8, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(PlayedIndices(c.values, c.loop, c.count), c.played) << c.name;
}

TEST(SampleGrade, GradesTheSampleAsPlayedAndItsLoopAsRepeated) {
    // A second of a tone at 22050 Hz; the decoded form is noisy in its last
    // quarter only.
    const int rate = 22050;
    std::vector<float> tone(rate), noisy(rate);
    uint32_t x = 1;
    for (int i = 0; i < rate; ++i) {
        tone[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
        x = x * 1664525u + 1013904223u;
        noisy[i] = tone[i] + (i >= 3 * rate / 4 ? 0.00003f * (static_cast<float>(x >> 8) / 8388608.0f - 1) : 0);
    }
    const tValueSource original(tone.data(), tone.size()), decoded(noisy.data(), noisy.size());
    const auto same = GradeSamplePlay(original, original, rate, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_GE(*same, 0);
    const auto once = GradeSamplePlay(original, decoded, rate, {});
    ASSERT_TRUE(once.has_value());
    EXPECT_LT(*once, *same);
    // Looping the noisy quarter for three seconds is graded worse than
    // hearing it once.
    const auto looped = GradeSamplePlay(original, decoded, rate, {tSamplePlayLoop::Forward, 3 * rate / 4, rate});
    ASSERT_TRUE(looped.has_value());
    EXPECT_LT(*looped, *once - 0.2);
    // Nothing to grade: no rate, no values, shorter than a frame of the measure.
    EXPECT_FALSE(GradeSamplePlay(original, decoded, 0, {}).has_value());
    EXPECT_FALSE(GradeSamplePlay(tValueSource(tone.data(), 0), decoded, rate, {}).has_value());
    EXPECT_FALSE(GradeSamplePlay(tValueSource(tone.data(), 200), decoded, rate, {}).has_value());
}
