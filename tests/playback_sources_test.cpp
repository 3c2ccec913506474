// What the window's player plays, without the sound card: a sample stepped
// through as trackers play it, a sample's voice from its header, two sources
// in step for A/B listening.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "XmBuilder.h"
#include "core/decide/CompressSample.h"
#include "core/xm/ModSampleU.h"
#include "render/PlaybackSources.h"

namespace {

// A fixed list of frames, for the A/B source.
class tListSource : public tFrameSource {
public:
    explicit tListSource(std::vector<float> frames) : frames_(std::move(frames)) {}
    size_t Read(float* out, size_t frames) override {
        const size_t n = std::min(frames, (frames_.size() - at_) / 2);
        std::copy_n(frames_.begin() + static_cast<long>(at_), 2 * n, out);
        at_ += 2 * n;
        return n;
    }

private:
    std::vector<float> frames_;
    size_t at_ = 0;
};

// n frames whose left and right values are base + i.
std::vector<float> Ramp(float base, size_t n) {
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) v.insert(v.end(), {base + float(i), base + float(i)});
    return v;
}

std::vector<float> ReadFrames(tFrameSource& source, size_t frames) {
    std::vector<float> out(frames * 2);
    out.resize(source.Read(out.data(), frames) * 2);
    return out;
}

struct tVoiceCase {
    const char* Name;
    std::vector<float> Values;
    int Loop, Start, Length, Rate;
    std::vector<float> Heard;  // the left channel, until it ends or 10 frames
};

}  // namespace

TEST(PlaybackSources, aSampleVoiceStepsAndLoopsAsTrackersPlay) {
    const std::vector<float> v{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const tVoiceCase cases[] = {
        {"at the play rate: the values themselves", v, 0, 0, 0, kPlayRate, v},
        {"forward loop", v, 1, 1, 2, kPlayRate, {0.1f, 0.2f, 0.3f, 0.2f, 0.3f, 0.2f, 0.3f, 0.2f, 0.3f, 0.2f}},
        {"ping-pong loop", v, 2, 1, 3, kPlayRate, {0.1f, 0.2f, 0.3f, 0.4f, 0.3f, 0.2f, 0.3f, 0.4f, 0.3f, 0.2f}},
        {"half the rate: between values", {0, 1}, 0, 0, 0, kPlayRate / 2, {0, 0.5f, 1, 0.5f}},
        {"a loop outside the values plays none", v, 1, 7, 3, kPlayRate, v},
    };
    for (const tVoiceCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<float> right;
        for (float x : c.Values) right.push_back(-x);
        tSampleVoice voice(c.Values, right, c.Loop, c.Start, c.Length, c.Rate);
        std::vector<float> out(20);
        const size_t n = voice.Read(out.data(), 10);
        ASSERT_EQ(n, c.Heard.size());
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(out[2 * i], c.Heard[i], 1e-6f) << i;
            EXPECT_NEAR(out[2 * i + 1], -c.Heard[i], 1e-6f) << i;  // the right half on the right
        }
    }
}

// The header counts the loop in bytes and holds a stereo sample's halves one
// after the other: the voice loops over the same values of each channel.
TEST(PlaybackSources, aSamplesVoiceTakesItsHeadersLoopInValuesOfOneChannel) {
    tModSample s;
    s.SixteenBit = true;
    s.Stereo = true;
    s.LoopType = 1;
    s.LoopStart = 2 * 1;   // value 1
    s.LoopLength = 2 * 2;  // values 1 and 2
    s.SampleRate = kPlayRate;
    // Left 0.1 .. 0.4, right -0.1 .. -0.4.
    const std::vector<float> values{0.1f, 0.2f, 0.3f, 0.4f, -0.1f, -0.2f, -0.3f, -0.4f};
    auto voice = MakeSampleVoice(s, values, 0);  // 0: the sample's own rate
    const std::vector<float> out = ReadFrames(*voice, 6);
    const float left[] = {0.1f, 0.2f, 0.3f, 0.2f, 0.3f, 0.2f};
    ASSERT_EQ(out.size(), 12u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(out[2 * i], left[i], 1e-6f) << i;
        EXPECT_NEAR(out[2 * i + 1], -left[i], 1e-6f) << i;
    }
    // At twice the rate it steps two values a frame.
    auto fast = MakeSampleVoice(s, values, 2 * kPlayRate);
    EXPECT_NEAR(ReadFrames(*fast, 2)[2], 0.3f, 1e-6f);
}

TEST(PlaybackSources, scaledValuesReadOffsetBinaryOfEitherWidth) {
    const uint8_t eight[] = {0, 128, 255};
    EXPECT_EQ(ScaledValues(eight, 3, false), (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f}));
    const uint8_t sixteen[] = {0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0x01};  // an odd byte left over
    EXPECT_EQ(ScaledValues(sixteen, 7, true), (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
}

// B is the sample as Save would store it: its decoded Ogg form while it is
// ticked for Ogg, else its values as loaded.
TEST(PlaybackSources, savedValuesAreTheOggFormOnlyWhileTheSampleIsStoredAsOgg) {
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 3001, true, 7)}}};
    const auto module = LoadBytes(BuildXm(plan));
    tModSample& s = *module->Samples[0];
    tSampleResult r;
    const std::vector<float> loaded = LoadedValues(s);
    ASSERT_EQ(loaded.size(), 3001u);
    EXPECT_EQ(loaded, ScaledValues(s.RawData.Memory(), s.RawData.GetSize(), true));
    EXPECT_EQ(SavedValues(s, r), loaded);  // nothing encoded yet
    tCompressSettings settings;
    settings.Quality = -1;
    CompressSample(s, r, "", settings);
    ASSERT_GT(r.OggData.GetSize(), 0);
    r.UseOgg = false;
    EXPECT_EQ(SavedValues(s, r), loaded);
    r.UseOgg = true;
    tMemoryStream decoded;
    DecodeOggData(s, r.OggData, decoded);
    std::vector<float> expected = ScaledValues(decoded.Memory(), decoded.GetSize(), true);
    expected.resize(loaded.size());
    const std::vector<float> saved = SavedValues(s, r);
    EXPECT_EQ(saved, expected);
    EXPECT_NE(saved, loaded);
}

// Switching keeps the place: both sources advance with every read, and the
// chosen one's frames are heard; where one ends first, silence until both end.
TEST(PlaybackSources, abSourceReadsBothInStepAndSwitchesInPlace) {
    tABSource ab(std::make_unique<tListSource>(Ramp(0, 10)), std::make_unique<tListSource>(Ramp(100, 8)));
    EXPECT_EQ(ReadFrames(ab, 3), Ramp(0, 3));
    ab.ChooseB(true);
    EXPECT_TRUE(ab.ChoosesB());
    EXPECT_EQ(ReadFrames(ab, 2), Ramp(103, 2));
    ab.ChooseB(false);
    EXPECT_EQ(ReadFrames(ab, 2), Ramp(5, 2));
    ab.ChooseB(true);
    // B has one frame left, A three: B's frame, then silence while A goes on.
    std::vector<float> expected = Ramp(107, 1);
    expected.resize(6, 0.0f);
    EXPECT_EQ(ReadFrames(ab, 5), expected);
    EXPECT_EQ(ReadFrames(ab, 5).size(), 0u);

    tABSource alone(std::make_unique<tListSource>(Ramp(0, 4)), nullptr);
    alone.ChooseB(true);  // no B: A is read
    EXPECT_EQ(ReadFrames(alone, 8), Ramp(0, 4));
}
