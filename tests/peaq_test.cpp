// PEAQ (core/measure/Peaq.h) on small generated signals: the grades keep the
// order a listener would give them, and feeding the signals in blocks or
// grading against a recorded reference changes no bit of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/base/Streams.h"
#include "core/measure/Peaq.h"

namespace {

constexpr int kRate = kPeaqRate;

// Deterministic white noise from -1 to 1.
class tNoise {
public:
    explicit tNoise(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    float Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(state_ / 4294967296.0 * 2.0 - 1.0);
    }

private:
    uint32_t state_;
};

// A mono signal with some life in it: notes of a few harmonics that start
// every 0.25 s and decay, over a quiet noise floor, broadband up to 20 kHz.
std::vector<float> Music(double seconds, uint32_t seed = 1) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> v(n);
    tNoise noise(seed);
    const double notes[] = {220.0, 330.0, 277.2, 440.0, 246.9, 392.0, 329.6, 523.3};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int note = static_cast<int>(t / 0.25);
        const double since = t - note * 0.25;
        const double f = notes[(note + seed) % 8];
        double s = 0;
        for (int h = 1; h <= 12; ++h) s += std::sin(2 * M_PI * f * h * t) / h;
        s *= 0.15 * std::exp(-since * 6.0);
        // A hi-hat on every note, and a noise floor for the treble.
        s += 0.08 * std::exp(-since * 60.0) * noise.Next() + 0.01 * noise.Next();
        v[i] = static_cast<float>(s);
    }
    return v;
}

// White noise at a level below full scale.
std::vector<float> WhiteNoise(size_t n, double level, uint32_t seed) {
    std::vector<float> v(n);
    tNoise noise(seed);
    for (float& x : v) x = static_cast<float>(level * noise.Next());
    return v;
}

std::vector<float> Plus(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> v(a.size());
    for (size_t i = 0; i < a.size(); ++i) v[i] = a[i] + b[i];
    return v;
}

// A windowed-sinc low-pass of 1023 taps: more than 80 dB down an octave
// above the cut-off.
std::vector<float> LowPass(const std::vector<float>& x, double cutoffHz) {
    constexpr int kTaps = 1023, kHalf = kTaps / 2;
    std::vector<double> h(kTaps);
    const double fc = cutoffHz / kRate;
    for (int i = 0; i < kTaps; ++i) {
        const int m = i - kHalf;
        const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        const double blackman = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
        h[i] = sinc * blackman;
    }
    std::vector<float> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double s = 0;
        for (int i = 0; i < kTaps; ++i) {
            const int64_t at = static_cast<int64_t>(n) + kHalf - i;
            if (at >= 0 && at < static_cast<int64_t>(x.size())) s += h[i] * x[at];
        }
        y[n] = static_cast<float>(s);
    }
    return y;
}

std::vector<float> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> v(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        v[2 * i] = left[i];
        v[2 * i + 1] = right[i];
    }
    return v;
}

tPeaqResult Grade(const std::vector<float>& ref, const std::vector<float>& test, int channels = 1,
                  size_t block = 0) {
    tPeaqGrader grader(kRate, channels);
    const size_t frames = ref.size() / channels;
    if (block == 0) block = frames;
    for (size_t at = 0; at < frames; at += block) {
        const size_t n = std::min(block, frames - at);
        grader.Add(ref.data() + at * channels, test.data() + at * channels, n);
    }
    return grader.Finish();
}

// Every value of two results, bit for bit.
void ExpectSameBits(const tPeaqResult& a, const tPeaqResult& b) {
    const double va[] = {a.Odg, a.DistortionIndex, a.Movs.BandwidthRef, a.Movs.BandwidthTest, a.Movs.TotalNmr,
                         a.Movs.WinModDiff1, a.Movs.Adb, a.Movs.Ehs, a.Movs.AvgModDiff1, a.Movs.AvgModDiff2,
                         a.Movs.RmsNoiseLoud, a.Movs.Mfpd, a.Movs.RelDistFrames};
    const double vb[] = {b.Odg, b.DistortionIndex, b.Movs.BandwidthRef, b.Movs.BandwidthTest, b.Movs.TotalNmr,
                         b.Movs.WinModDiff1, b.Movs.Adb, b.Movs.Ehs, b.Movs.AvgModDiff1, b.Movs.AvgModDiff2,
                         b.Movs.RmsNoiseLoud, b.Movs.Mfpd, b.Movs.RelDistFrames};
    for (size_t i = 0; i < std::size(va); ++i) EXPECT_EQ(std::memcmp(&va[i], &vb[i], sizeof(double)), 0) << "value " << i << ": " << va[i] << " vs " << vb[i];
    EXPECT_EQ(a.Frames, b.Frames);
}

TEST(Peaq, IdenticalSignalsGradeImperceptible) {
    const std::vector<float> music = Music(4);
    const std::vector<float> noise = WhiteNoise(4 * kRate, 0.2, 7);
    for (const std::vector<float>* signal : {&music, &noise}) {
        const tPeaqResult r = Grade(*signal, *signal);
        EXPECT_GE(r.Odg, 0.0);
        EXPECT_LE(r.Odg, 0.25);
        EXPECT_EQ(r.Movs.RmsNoiseLoud, 0.0);
        EXPECT_EQ(r.Movs.AvgModDiff1, 0.0);
        EXPECT_EQ(r.Movs.RelDistFrames, 0.0);
        EXPECT_GT(r.Frames, 180);
    }
}

TEST(Peaq, MoreNoiseGradesLower) {
    const std::vector<float> music = Music(4);
    // From inaudible to loud: each level grades below the one before.
    const double levels[] = {0.0001, 0.0005, 0.002, 0.008, 0.03, 0.1};
    double previous = 1;
    for (const double level : levels) {
        const tPeaqResult r = Grade(music, Plus(music, WhiteNoise(music.size(), level, 3)));
        EXPECT_LT(r.Odg, previous) << "noise at " << level;
        EXPECT_GE(r.Odg, -3.98);
        previous = r.Odg;
    }
    EXPECT_LT(previous, -3.0) << "noise at a tenth of full scale over the music is very annoying";
}

TEST(Peaq, LowPassOnBroadbandGradesAnnoying) {
    const std::vector<float> noise = WhiteNoise(3 * kRate, 0.2, 11);
    const tPeaqResult r = Grade(noise, LowPass(noise, 4000));
    EXPECT_LT(r.Odg, -2.0);
    // The reference reaches the top; the test stops where the filter's
    // stop band meets its floor, some way above 4 kHz (bin 171).
    EXPECT_GT(r.Movs.BandwidthRef, 800);
    EXPECT_LT(r.Movs.BandwidthTest, 400);
    EXPECT_GT(r.Movs.BandwidthTest, 171);
}

TEST(Peaq, BlocksOfAnySizeGiveTheSameBits) {
    const std::vector<float> ref = Music(3);
    const std::vector<float> test = Plus(ref, WhiteNoise(ref.size(), 0.003, 5));
    const tPeaqResult whole = Grade(ref, test);
    for (const size_t block : {size_t{1}, size_t{7}, size_t{1000}, size_t{1024}, size_t{4097}})
        ExpectSameBits(Grade(ref, test, 1, block), whole);
}

TEST(Peaq, RecordedReferenceGivesTheOneOffGrade) {
    const std::vector<float> left = Music(3, 1), right = Music(3, 2);
    const std::vector<float> ref = Interleave(left, right);
    const std::vector<std::vector<float>> tests = {
        Interleave(Plus(left, WhiteNoise(left.size(), 0.001, 1)), Plus(right, WhiteNoise(right.size(), 0.001, 2))),
        Interleave(LowPass(left, 6000), right),
        ref,
    };
    tPeaqReference recorded(kRate, 2);
    // The reference in blocks of its own size.
    for (size_t at = 0; at < left.size(); at += 3000)
        recorded.Add(ref.data() + at * 2, std::min<size_t>(3000, left.size() - at));
    EXPECT_EQ(recorded.Frames(), static_cast<int64_t>(left.size()));
    EXPECT_THROW(tPeaqGrader{recorded}, tError) << "an unfinished reference lacks its last frame";
    recorded.Finish();
    for (const std::vector<float>& test : tests) {
        tPeaqGrader grader(recorded);
        for (size_t at = 0; at < left.size(); at += 777)
            grader.AddTest(test.data() + at * 2, std::min<size_t>(777, left.size() - at));
        ExpectSameBits(grader.Finish(), Grade(ref, test, 2, 2048));
    }
}

// Passages are graded from the figures the whole grade totalled: on a song
// whose last third is damaged the clean passages grade as clean, the damaged
// one below the whole, the frames of passages that do not
// overlap add up to the whole's, and a recorded reference gives the same
// bits.
TEST(Peaq, PassagesTotalTheFramesTheyHold) {
    const std::vector<float> ref = Music(31);
    std::vector<float> test = ref;
    const std::vector<float> hiss = WhiteNoise(ref.size(), 0.001, 3);
    for (size_t i = 21 * static_cast<size_t>(kRate); i < test.size(); ++i) test[i] += hiss[i];
    tPeaqGrader grader(kRate, 1);
    grader.Add(ref.data(), test.data(), ref.size());
    const tPeaqResult whole = grader.Finish();
    const std::vector<tPeaqPassage> passages = grader.Passages();
    // Every 5 s a passage of 10 s, and the last one ending with the song.
    const double starts[] = {0, 5, 10, 15, 20, 21};
    ASSERT_EQ(passages.size(), std::size(starts));
    for (size_t i = 0; i < passages.size(); ++i) {
        EXPECT_DOUBLE_EQ(passages[i].StartSeconds(), starts[i]);
        EXPECT_DOUBLE_EQ(passages[i].EndSeconds(), starts[i] + 10);
    }
    const double identical = Grade(Music(10), Music(10)).Odg;
    EXPECT_NEAR(passages[0].Result.Odg, identical, 0.05);
    EXPECT_NEAR(passages[1].Result.Odg, identical, 0.05);
    EXPECT_NEAR(passages[2].Result.Odg, identical, 0.05);
    EXPECT_LT(passages[5].Result.Odg, whole.Odg - 0.2);
    // 0-10, 10-20 and 21-31 s: every counted frame but the 20 s between.
    const int64_t frames = passages[0].Result.Frames + passages[2].Result.Frames + passages[5].Result.Frames;
    EXPECT_EQ(frames + 47, whole.Frames);
    EXPECT_NEAR(static_cast<double>(passages[0].Result.Frames), 10 * 46.875, 1);

    tPeaqReference recorded(kRate, 1);
    recorded.Add(ref.data(), ref.size());
    recorded.Finish();
    tPeaqGrader against(recorded);
    against.AddTest(test.data(), test.size());
    ExpectSameBits(against.Finish(), whole);
    const std::vector<tPeaqPassage> same = against.Passages();
    ASSERT_EQ(same.size(), passages.size());
    for (size_t i = 0; i < same.size(); ++i) ExpectSameBits(same[i].Result, passages[i].Result);
}

TEST(Peaq, ASignalShorterThanAPassageHasNone) {
    const std::vector<float> ref = Music(9.9);
    tPeaqGrader grader(kRate, 1);
    EXPECT_THROW((void)grader.Passages(), tError) << "passages come after the whole grade";
    grader.Add(ref.data(), ref.data(), ref.size());
    EXPECT_GT(grader.Finish().Frames, 0);
    EXPECT_TRUE(grader.Passages().empty());
    EXPECT_EQ(grader.Passages(4, 2).size(), 4u) << "0, 2, 4 s and the last 4 s";
}

TEST(Peaq, ReferenceMemoryPerFrame) {
    // 513 blocks of 1024 stereo values: 512 frames, two chunks of records.
    const std::vector<float> left = Music(513 * 1024.0 / kRate);
    ASSERT_EQ(left.size(), 513u * 1024u);
    const std::vector<float> ref = Interleave(left, left);
    tPeaqReference recorded(kRate, 2);
    recorded.Add(ref.data(), left.size());
    recorded.Finish();
    // The figure the header gives for a minute of song.
    EXPECT_LE(static_cast<double>(recorded.MemoryBytes()) / (512 * 2), 2724.0);
    EXPECT_GT(recorded.MemoryBytes(), 512u * 2u * 2000u);
}

TEST(Peaq, StereoAveragesTheChannelsButDetectsBinaurally) {
    const std::vector<float> music = Music(3);
    const std::vector<float> noisy = Plus(music, WhiteNoise(music.size(), 0.01, 9));
    // Both channels alike grade as the one channel alone.
    const tPeaqResult mono = Grade(music, noisy);
    const tPeaqResult both = Grade(Interleave(music, music), Interleave(noisy, noisy), 2);
    EXPECT_NEAR(both.Odg, mono.Odg, 1e-9);
    EXPECT_NEAR(both.Movs.AvgModDiff1, mono.Movs.AvgModDiff1, 1e-9);
    // Noise in one channel only is between none and noise in both.
    const tPeaqResult one = Grade(Interleave(music, music), Interleave(noisy, music), 2);
    EXPECT_GT(one.Odg, both.Odg);
    EXPECT_LT(one.Odg, Grade(music, music).Odg);
    EXPECT_NEAR(one.Movs.AvgModDiff1, mono.Movs.AvgModDiff1 / 2, 1e-9);
    // Detection is binaural: the probability and the steps above the
    // threshold are the louder channel's, so ADB and MFPD are those of the
    // noisy channel alone.
    EXPECT_NEAR(one.Movs.Adb, mono.Movs.Adb, 1e-9);
    EXPECT_NEAR(one.Movs.Mfpd, mono.Movs.Mfpd, 1e-9);
}

TEST(Peaq, SilenceAroundTheSoundIsNotGraded) {
    // The same sound with a second of silence before and after: the frames
    // within the silence count for nothing.
    const std::vector<float> music = Music(3);
    const std::vector<float> noisy = Plus(music, WhiteNoise(music.size(), 0.003, 4));
    std::vector<float> ref(kRate, 0.0f), test(kRate, 0.0f);
    ref.insert(ref.end(), music.begin(), music.end());
    test.insert(test.end(), noisy.begin(), noisy.end());
    ref.resize(ref.size() + kRate, 0.0f);
    test.resize(test.size() + kRate, 0.0f);
    const tPeaqResult padded = Grade(ref, test), plain = Grade(music, noisy);
    // 3 s: 140 frames, the last cut short. With the silence the sound takes
    // samples 48000 to 191999, blocks 46 to 187 of 1024 values; the frames
    // of two blocks that reach into them are frames 45 to 187.
    EXPECT_EQ(plain.Frames, 140);
    EXPECT_EQ(padded.Frames, 143);
    EXPECT_NEAR(padded.Odg, plain.Odg, 0.05);
    EXPECT_NEAR(padded.Movs.RelDistFrames, plain.Movs.RelDistFrames, 0.02);
    // The reference's silence sets the boundaries: noise the test adds in
    // its last half second, after the last graded frame, changes nothing.
    std::vector<float> noisyTail = test;
    const std::vector<float> hiss = WhiteNoise(kRate / 2, 0.01, 8);
    std::copy(hiss.begin(), hiss.end(), noisyTail.end() - kRate / 2);
    ExpectSameBits(Grade(ref, noisyTail), padded);
}

TEST(Peaq, SilentReferenceGradesNothing) {
    // Digital silence, or a hiss below the data boundary's threshold, against
    // noise: no frame is graded.
    const std::vector<float> silence(2 * kRate, 0.0f), hiss = WhiteNoise(2 * kRate, 0.001, 2);
    for (const std::vector<float>* ref : {&silence, &hiss}) {
        const tPeaqResult r = Grade(*ref, WhiteNoise(2 * kRate, 0.1, 3));
        EXPECT_EQ(r.Frames, 0);
        EXPECT_EQ(r.Odg, 0.0);
        EXPECT_EQ(r.Movs.TotalNmr, 0.0);
    }
}

TEST(Peaq, OtherRatesAreRefused) {
    for (const int rate : {44100, 96000, 0}) {
        EXPECT_THROW(tPeaqGrader(rate, 2), tError);
        EXPECT_THROW(tPeaqReference(rate, 2), tError);
    }
    EXPECT_THROW(tPeaqGrader(kRate, 0), tError);
}

TEST(Peaq, NetworkMapsTheIndexOntoTheGradeScale) {
    // The ODG is a logistic of the distortion index between -3.98 and 0.22.
    EXPECT_NEAR(PeaqOdg(0), (-3.98 + 0.22) / 2, 1e-12);
    EXPECT_NEAR(PeaqOdg(50), 0.22, 1e-9);
    EXPECT_NEAR(PeaqOdg(-50), -3.98, 1e-9);
    // More noise loudness, more distortion: the index falls.
    tPeaqMovs m;
    m.BandwidthRef = 800;
    m.BandwidthTest = 780;
    m.TotalNmr = -10;
    double previous = 1e9;
    for (const double loud : {0.1, 0.5, 1.0, 2.0}) {
        m.RmsNoiseLoud = loud;
        const double di = PeaqDistortionIndex(m);
        EXPECT_LT(di, previous);
        previous = di;
    }
}

}  // namespace
