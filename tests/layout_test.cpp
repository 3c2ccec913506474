// XM 1.02 and 1.03 modules: their layout read, written back unchanged, and
// written in the 1.04 order (the only one players read Ogg blocks in) once a
// sample is stored as Ogg; libopenmpt judges the rewritten file.
#include <gtest/gtest.h>

#include <filesystem>

#include "LibopenmptRender.h"
#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"

namespace {

// Two patterns (one of 32 rows, one with a longer header), an instrument of
// a 16-bit and an 8-bit sample (notes play the first), a sampleless one, one
// more sample, bytes after the last block: every kind of block the layouts
// order differently.
XmPlan OldStylePlan(uint16_t version) {
    XmPlan plan;
    plan.version = version;
    plan.playable = true;
    plan.patterns = {{NotePattern({1, 3, 1}, 32, 4, 8), 9, 32}, {NotePattern({3}, 64, 4, 16), 10, 64}};
    InstrumentPlan a;
    a.samples = {ToneSample("wide", 2500, true, 2, 5), ToneSample("low", 3000, false, 1)};
    InstrumentPlan c;
    c.samples = {ToneSample("last", 4000, false, 3, -3)};
    plan.instruments = {a, InstrumentPlan{}, c};
    plan.trailing = {'t', 'a', 'i', 'l'};
    return plan;
}

// The plan as a 1.04 file holds it: a 1.02 pattern header is one byte
// longer there (its row count takes two bytes).
XmPlan As104(XmPlan plan) {
    if (plan.version <= 0x0102)
        for (auto& p : plan.patterns)
            if (p.headerLength != 9) ++p.headerLength;
    plan.version = 0x0104;
    return plan;
}

class OldLayout : public ::testing::TestWithParam<uint16_t> {
protected:
    static void SetUpTestSuite() { folder_ = MakeTempFolder("layout"); }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    static std::string folder_;
};
std::string OldLayout::folder_;

TEST_P(OldLayout, LoadsTheSamplesOfThe104FileAndSavesItselfUnchanged) {
    const Bytes file = BuildXm(OldStylePlan(GetParam()));
    const auto old = LoadBytes(file);
    const auto modern = LoadBytes(BuildXm(As104(OldStylePlan(GetParam()))));
    EXPECT_EQ(old->Layout.Version, GetParam());
    ASSERT_EQ(old->Samples.size(), 3u);
    ASSERT_EQ(old->Samples.size(), modern->Samples.size());
    for (size_t i = 0; i < old->Samples.size(); ++i) {
        const tModSample& x = *old->Samples[i];
        const tModSample& y = *modern->Samples[i];
        EXPECT_EQ(x.Name, y.Name) << i;
        EXPECT_EQ(x.SixteenBit, y.SixteenBit) << i;
        EXPECT_EQ(x.SampleRate, y.SampleRate) << i;
        EXPECT_EQ(StreamBytes(x.RawData), StreamBytes(y.RawData)) << i;
        // Every block lies after both patterns, one after another.
        EXPECT_GT(x.DataStart, old->Layout.Patterns.back().Start) << i;
        if (i > 0) {
            const tModSample& before = *old->Samples[i - 1];
            EXPECT_EQ(x.DataStart, before.DataStart + before.StoredLength) << i;
        }
    }
    EXPECT_EQ(SaveBytes(*old), file);
}

TEST_P(OldLayout, SavedWithAnOggSampleIsWrittenInThe104Order) {
    const XmPlan plan = OldStylePlan(GetParam());
    const auto m = LoadBytes(BuildXm(plan));
    tModSample& wide = *m->Samples[0];
    tSampleResults results = ResultsAsLoaded(*m);
    tSampleResult& wideResult = results[0];
    const Bytes ogg = OggencBitstream(StreamBytes(wide.RawData), true, 1, folder_);
    wideResult.OggData.WriteBuffer(ogg.data(), static_cast<int32_t>(ogg.size()));
    wideResult.UseOgg = true;
    const Bytes saved = SaveBytes(*m, results);

    XmPlan expected = As104(plan);
    expected.instruments[0].samples[0].block = OggBlock(wide.RawData.GetSize(), ogg);
    EXPECT_EQ(saved, BuildXm(expected));
    const auto again = LoadBytes(saved);
    EXPECT_EQ(again->Layout.Version, 0x0104);
    EXPECT_EQ(again->Samples[0]->LoadedForm, tModSample::tForm::Ogg);
    EXPECT_EQ(StreamBytes(again->Samples[2]->RawData), StreamBytes(m->Samples[2]->RawData));

    // Without the Ogg sample it is the old file again.
    wideResult.UseOgg = false;
    EXPECT_EQ(SaveBytes(*m, results), BuildXm(plan));
}

// The song played from the 1.02/1.03 file and from its 1.04 rewrite sounds
// the same in libopenmpt: the Ogg sample's deltas are made from what its
// bitstream decodes to, so that only the layout differs.
TEST_P(OldLayout, LibopenmptRendersTheRewriteAsTheOriginal) {
    XmPlan plan = OldStylePlan(GetParam());
    const Bytes pcm = TonePcm(2500, true, 2);
    const Bytes ogg = OggencBitstream(pcm, true, 1, folder_, 8363 * 2);
    XmPlan carrier = As104(plan);
    carrier.instruments[0].samples[0].block = OggBlock(static_cast<int32_t>(pcm.size()), ogg);
    const Bytes decoded = StreamBytes(LoadBytes(BuildXm(carrier))->Samples[0]->RawData);
    plan.instruments[0].samples[0].block = DeltaBlockOf(decoded, true);
    const Bytes original = BuildXm(plan);

    const auto m = LoadBytes(original);
    tSampleResults results = ResultsAsLoaded(*m);
    results[0].OggData.WriteBuffer(ogg.data(), static_cast<int32_t>(ogg.size()));
    results[0].UseOgg = true;
    const Bytes rewritten = SaveBytes(*m, results);

    const auto before = RenderWithLibopenmpt(original, 20);
    const auto after = RenderWithLibopenmpt(rewritten, 20);
    ASSERT_FALSE(before.empty());
    const tRenderDifference d = CompareRenders(before, after);
    EXPECT_GT(d.Peak, 0.05);
    // libopenmpt decodes the bitstream with its own decoder: a last-bit difference at most.
    EXPECT_LT(d.Largest, 1e-3 * d.Peak) << d.Largest << " of " << d.Peak;
}

INSTANTIATE_TEST_SUITE_P(Versions, OldLayout, ::testing::Values(uint16_t{0x0102}, uint16_t{0x0103}),
                         [](const auto& info) { return info.param == 0x0102 ? "Xm102" : "Xm103"; });

}  // namespace
