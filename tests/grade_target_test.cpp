// Compressing to the song's grade: the song as stored grades what the search
// says and at least the target, samples the song never plays take the lowest
// quality, a song that misses even at q10 aims under its q10 grade, a stop
// ends the search; tarvex-cli's --target-odg and the pass runner's module
// task around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "XmBuilder.h"
#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"
#include "core/pass/PassRunner.h"
#include "render/CompressToGrade.h"
#include "render/SongGrade.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Signed 16-bit values of a tone with a few harmonics and a little noise,
// looping cleanly over `periods` cycles of `period` values.
std::vector<int> Tone(int periods, int period, int scale, unsigned seed) {
    std::vector<int> v;
    uint32_t x = seed;
    for (int i = 0; i < periods * period; ++i) {
        const double phase = 2 * M_PI * (i % period) / period;
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / 8388608.0 - 1) * 0.01;
        v.push_back(static_cast<int>((0.5 * std::sin(phase) + 0.2 * std::sin(3 * phase) + noise) * scale));
    }
    return v;
}

// A song of two played samples, a lead and a quieter pad, and one it never
// plays; about 8 seconds.
Bytes TwoSampleSong(bool eightBit = false) {
    XmPlan plan;
    plan.playable = true;
    const int scale = eightBit ? 120 : 26000;
    const auto block = [eightBit](const std::vector<int>& v) { return eightBit ? DeltaBlock8(v) : DeltaBlock16(v); };
    SamplePlan lead{"lead", !eightBit, block(Tone(400, 50, scale, 1))};
    SamplePlan pad{"pad", !eightBit, block(Tone(300, 80, scale / 3, 2))};
    SamplePlan never{"never", !eightBit, block(Tone(300, 60, scale, 3))};
    for (SamplePlan* s : {&lead, &pad, &never}) {
        s->loopStart = 0;
        s->loopLength = static_cast<uint32_t>(s->block.size());
    }
    plan.instruments = {InstrumentPlan{{lead}}, InstrumentPlan{{pad}}, InstrumentPlan{{never}}};
    plan.patterns = {{NotePattern({1, 2, 1, 2}, 64, 4, 16)}};
    return BuildXm(plan);
}

tCompressSettings ToGrade(double target) {
    tCompressSettings settings;
    settings.TargetOdg = target;
    settings.GradeSamples = false;
    return settings;
}

// Ticks each sample as a pass does, and the bytes its samples then take.
int64_t StoredBytes(const tXMModule& m, tSampleResults& results) {
    int64_t total = 0;
    for (size_t i = 0; i < m.Samples.size(); ++i) {
        tSampleResult& r = results[i];
        r.UseOgg = TickAfterPass(*m.Samples[i], r);
        total += r.UseOgg ? r.OggData.GetSize() : SizeWithoutOgg(*m.Samples[i]);
    }
    return total;
}

}  // namespace

TEST(CompressToGrade, TheStoredSongGradesWhatTheSearchSaysAndAtLeastTheTarget) {
    const Bytes song = TwoSampleSong();
    auto m = LoadBytes(song);
    ReadSongNotes(*m);
    tSampleResults results = ResultsAsLoaded(*m);
    // Each song rendered and graded is reported as it comes.
    std::vector<std::pair<int, std::optional<double>>> steps;
    const tGradeReport report =
        CompressToGrade(*m, results, ToGrade(-0.5), "", 2, kDefaultRenderSeconds,
                        [&](const tGradeReport& sofar, std::optional<double> grade) {
                            EXPECT_EQ(sofar.Target, -0.5);
                            steps.emplace_back(sofar.Renders, grade);
                        });
    ASSERT_TRUE(report.Graded);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().first, report.Renders);
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].first, steps[i - 1].first + 1);
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const auto& step) { return step.second == report.Grade; }));
    EXPECT_TRUE(report.Reached);
    EXPECT_GE(report.Grade, -0.5 + kGradeMargin);
    EXPECT_GE(report.Renders, 2);
    EXPECT_LE(report.Renders, kMaxRenders);
    EXPECT_GT(report.BytesAtQ3, 0);
    // The module as it will be saved grades so, graded anew.
    const int64_t bytes = StoredBytes(*m, results);
    const Bytes saved = SaveBytes(*m, results);
    const tSongGrade again = GradeModules(song.data(), song.size(), saved.data(), saved.size());
    EXPECT_EQ(again.Peaq.Odg, report.Grade);
    // The never played sample takes the lowest quality that decodes cleanly.
    EXPECT_EQ(report.Unplayed, 1);
    const tSampleResult& neverResult = results[2];
    EXPECT_EQ(neverResult.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(neverResult.Outcome);
    EXPECT_EQ(neverResult.Outcome.Quality, -1);
    EXPECT_NE(ReasonText(neverResult.Outcome).find("not played in the song"), std::string::npos);
    // Each played sample is stored at a quality of the grid.
    for (size_t i = 0; i < 2; ++i) {
        const tSampleResult& r = results[i];
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        EXPECT_EQ(std::fmod(r.Outcome.Quality * 2, 1), 0);
        EXPECT_GE(r.Outcome.Encodes, 1);
    }
    // Lower than the target's start for every sample: the search lowers.
    auto q6 = LoadBytes(song);
    ReadSongNotes(*q6);
    tCompressSettings six;
    six.Quality = 6;
    six.GradeSamples = false;
    tSampleResults q6Results = ResultsAsLoaded(*q6);
    for (size_t i = 0; i < q6->Samples.size(); ++i) CompressSample(*q6->Samples[i], q6Results[i], "", six);
    EXPECT_LT(bytes, StoredBytes(*q6, q6Results));
    // A lower target stores fewer bytes.
    auto low = LoadBytes(song);
    ReadSongNotes(*low);
    tSampleResults lowResults = ResultsAsLoaded(*low);
    const tGradeReport lowReport = CompressToGrade(*low, lowResults, ToGrade(-2), "", 2);
    EXPECT_TRUE(lowReport.Reached);
    EXPECT_LT(StoredBytes(*low, lowResults), bytes);
}

// 8-bit tones keep their quantisation noise: at q10 players still round
// new noise into them, and a target of 0 is out of reach. The search then
// aims under the q10 grade, and says so.
TEST(CompressToGrade, ASongThatMissesEvenAtQ10AimsUnderItsQ10Grade) {
    const Bytes song = TwoSampleSong(true);
    auto m = LoadBytes(song);
    ReadSongNotes(*m);
    tSampleResults results = ResultsAsLoaded(*m);
    const tGradeReport report = CompressToGrade(*m, results, ToGrade(0), "", 2);
    ASSERT_TRUE(report.Graded);
    ASSERT_TRUE(report.Q10Known);
    if (report.Q10Grade >= kGradeMargin) GTEST_SKIP() << "this build's q10 grades " << report.Q10Grade << ": reachable";
    EXPECT_FALSE(report.Reached);
    EXPECT_NEAR(report.Aim, report.Q10Grade - kUnreachableSlack, 1e-12);
    EXPECT_GE(report.Grade, report.Aim + kGradeMargin);
}

TEST(CompressToGrade, AStopEndsTheSearch) {
    auto m = LoadBytes(TwoSampleSong());
    ReadSongNotes(*m);
    std::atomic<bool> stop{true};
    tCompressSettings settings = ToGrade(-0.5);
    settings.Stop = &stop;
    tSampleResults results = ResultsAsLoaded(*m);
    EXPECT_THROW(CompressToGrade(*m, results, settings, "", 1), tEncodingStopped);
}

TEST(CompressToGrade, TheTargetTakesMinusThreeToZero) {
    EXPECT_TRUE(IsTargetOdg(-3));
    EXPECT_TRUE(IsTargetOdg(0));
    EXPECT_TRUE(IsTargetOdg(kDefaultTargetOdg));
    EXPECT_FALSE(IsTargetOdg(-3.01));
    EXPECT_FALSE(IsTargetOdg(0.1));
    EXPECT_EQ(TargetOdgRangeMessage(), "target grade must be from -3 to 0");
}

// The runner hands each module to the task on a worker, not its samples one
// by one, and a stop gives every sample back what it had.
TEST(CompressToGrade, TheRunnerRunsTheModuleTaskAndAStopGivesTheSamplesBack) {
    auto m = LoadBytes(TwoSampleSong());
    ReadSongNotes(*m);
    tPassRunner runner(ToGrade(-0.5), 2);
    int calls = 0;
    tSampleResults results = ResultsAsLoaded(*m);
    runner.SetModuleTask([&](const tXMModule& module, tSampleResults& taskResults, const tCompressSettings& now,
                             const std::string& base, tPassFile& file) {
        ++calls;
        EXPECT_EQ(&module, m.get());
        EXPECT_EQ(&taskResults, &results);
        EXPECT_NE(now.Stop, nullptr);
        file.Grade = CompressToGrade(module, taskResults, now, base, 1);
    });
    std::optional<tGradeReport> reported;
    tPassCallbacks callbacks;
    int done = 0;
    callbacks.SampleDone = [&](size_t, size_t) { ++done; };
    callbacks.FileDone = [&](tPassFile& file) { reported = file.Grade; };
    runner.SetCallbacks(callbacks);
    const tPassResult result = runner.RunModule(*m, results);
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(done, 3);
    ASSERT_TRUE(reported.has_value());
    EXPECT_TRUE(reported->Reached);

    auto fresh = LoadBytes(TwoSampleSong());
    ReadSongNotes(*fresh);
    tPassRunner stopped(ToGrade(-0.5), 1);
    tSampleResults freshResults = ResultsAsLoaded(*fresh);
    stopped.SetModuleTask([&](const tXMModule&, tSampleResults& taskResults, const tCompressSettings& now,
                              const std::string&, tPassFile&) {
        taskResults[0].OggData.WriteBuffer("half done", 9);
        taskResults[0].Outcome.Kind = tSampleOutcome::Encoded;
        stopped.Stop();
        if (now.Stop->load()) throw tEncodingStopped();
    });
    EXPECT_TRUE(stopped.RunModule(*fresh, freshResults).Stopped);
    EXPECT_EQ(freshResults[0].OggData.GetSize(), 0) << "given back what it had";
    EXPECT_EQ(freshResults[0].Outcome.Kind, tSampleOutcome::Pending) << "given back whole";
}

class GradeCliTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("grade-cli"); }
    void TearDown() override { fs::remove_all(dir_); }
    CommandRun Cli(const std::string& arguments) {
        return RunCommandLine(ShellQuoted(TARVEX_CLI_PATH) + " " + arguments + " 2>" + ShellQuoted(dir_ + "/err.txt"));
    }
    std::string dir_;
};

TEST_F(GradeCliTest, CompressToAGradeReportsTheGradeItReached) {
    const std::string in = dir_ + "/song.xm", out = dir_ + "/song.oxm";
    WriteFileBytes(in, TwoSampleSong());
    const CommandRun r = Cli("compress --json --target-odg -0.5 " + ShellQuoted(in) + " -o " + ShellQuoted(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const json j = json::parse(r.out);
    const json& g = j["grade"];
    EXPECT_EQ(g["target"], -0.5);
    EXPECT_TRUE(g["grade_reached"].get<bool>());
    EXPECT_GE(g["odg"].get<double>(), -0.5);
    EXPECT_GE(g["renders"].get<int>(), 2);
    EXPECT_EQ(g["unplayed"], 1);
    EXPECT_GT(g["bytes_at_q3"].get<int64_t>(), 0);
    // The output's song grades what the search said, by compare.
    const CommandRun c = Cli("compare --json " + ShellQuoted(in) + " " + ShellQuoted(out));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_NEAR(json::parse(c.out)["odg"].get<double>(), g["odg"].get<double>(), 0.006);
    // The text names it.
    const CommandRun text = Cli("compress --target-odg -1 " + ShellQuoted(in) + " -o " + ShellQuoted(out));
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("\nGrade: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" for a target of -1 (PEAQ, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" times the bytes of -q 3"), std::string::npos) << text.out;
    // One kind of target at a time, within its range.
    EXPECT_EQ(Cli("compress -q 3 --target-odg -0.5 " + ShellQuoted(in) + " -o " + ShellQuoted(out)).status, 2);
    EXPECT_EQ(Cli("compress --target-odg -4 " + ShellQuoted(in) + " -o " + ShellQuoted(out)).status, 2);
}

// What is not graded says why, the same in text and JSON: a silent song of
// any length is silent (not short), and a module with nothing to encode
// keeps the original's song, which meets the target.
TEST_F(GradeCliTest, WhatIsNotGradedSaysWhy) {
    XmPlan silent;
    silent.playable = true;
    silent.instruments = {InstrumentPlan{{{"quiet", true, DeltaBlock16(std::vector<int>(20000, 0))}}}};
    silent.patterns = {{NotePattern({1}, 64, 4, 16)}};
    const std::string song = dir_ + "/silent.xm";
    WriteFileBytes(song, BuildXm(silent));
    const CommandRun c = Cli("compare " + ShellQuoted(song) + " " + ShellQuoted(song));
    EXPECT_NE(c.out.find("Grade: not graded (the original is silent)\n"), std::string::npos) << c.out;

    XmPlan tiny;
    tiny.playable = true;
    tiny.instruments = {InstrumentPlan{{{"tiny", false, DeltaBlock8({0, 40, -40, 0})}}}};
    tiny.patterns = {{NotePattern({1}, 64, 4, 16)}};
    const std::string in = dir_ + "/tiny.xm", out = dir_ + "/tiny.oxm";
    WriteFileBytes(in, BuildXm(tiny));
    const CommandRun j = Cli("compress --json --target-odg -0.5 " + ShellQuoted(in) + " -o " + ShellQuoted(out));
    ASSERT_EQ(j.status, 0) << j.out;
    const json g = json::parse(j.out)["grade"];
    EXPECT_TRUE(g["odg"].is_null());
    EXPECT_TRUE(g["grade_reached"].get<bool>()) << "the song is the original's";
    const CommandRun text = Cli("compress --target-odg -0.5 " + ShellQuoted(in) + " -o " + ShellQuoted(out));
    EXPECT_NE(text.out.find("Grade: not graded (nothing of the song changed)"), std::string::npos) << text.out;
}
