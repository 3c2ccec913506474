// The song comparison on signals whose answers are known, WAV renders read
// back, and libopenmpt's renders of generated songs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <random>

#include "XmBuilder.h"
#include "core/measure/Resample.h"
#include "render/SongCompare.h"
#include "render/SongGrade.h"

namespace {

// Stereo PCM at the render rate (or another): a sum of sines (frequency,
// amplitude), the same on both channels.
tPcm Tones(const std::vector<std::pair<double, double>>& tones, double seconds, int rate = kRenderRate) {
    tPcm pcm;
    pcm.Rate = rate;
    pcm.Channels = 2;
    const size_t frames = static_cast<size_t>(seconds * rate);
    pcm.Values.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double v = 0;
        for (const auto& [hz, amplitude] : tones) v += amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate);
        pcm.Values[2 * i] = pcm.Values[2 * i + 1] = static_cast<float>(v);
    }
    return pcm;
}

tPcm WithNoise(tPcm pcm, float level, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, level);
    for (float& v : pcm.Values) v += noise(rng);
    return pcm;
}

// A playable song of two tones, one after the other.
Bytes TwoToneSong() {
    XmPlan plan;
    plan.playable = true;
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 20000, true, 2)}}, InstrumentPlan{{ToneSample("low", 30000, true, 3, -12)}}};
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 16)}};
    return BuildXm(plan);
}

const tBandChange* BandHolding(const tSongComparison& c, double hz) {
    for (const auto& b : c.Bands)
        if (b.LowHz <= hz && hz < b.HighHz) return &b;
    return nullptr;
}

Bytes WavBytes(const tPcm& pcm, bool asFloat) {
    const uint32_t bytesPerValue = asFloat ? 4 : 2;
    const uint32_t data = static_cast<uint32_t>(pcm.Values.size()) * bytesPerValue;
    Bytes b;
    auto put = [&b](uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    auto tag = [&b](const char* t) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(t[k]));
    };
    tag("RIFF");
    put(4 + 8 + 16 + 8 + 6 + 8 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(asFloat ? 3 : 1, 2);
    put(static_cast<uint32_t>(pcm.Channels), 2);
    put(static_cast<uint32_t>(pcm.Rate), 4);
    put(static_cast<uint32_t>(pcm.Rate) * static_cast<uint32_t>(pcm.Channels) * bytesPerValue, 4);
    put(static_cast<uint32_t>(pcm.Channels) * bytesPerValue, 2);
    put(bytesPerValue * 8, 2);
    tag("LIST");  // a chunk the reader skips
    put(6, 4);
    b.insert(b.end(), {'I', 'N', 'F', 'O', 'x', 'y'});
    tag("data");
    put(data, 4);
    for (float v : pcm.Values) {
        if (asFloat) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            put(u, 4);
        } else {
            put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768) * 32768))), 2);
        }
    }
    return b;
}

}  // namespace

TEST(SongCompare, OctaveBandsAreSixteenKilohertzHalvedDownwards) {
    const std::vector<double> edges = OctaveBandEdges(44100);
    const std::vector<double> expected = {0, 31.25, 62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 22050};
    EXPECT_EQ(edges, expected);
}

TEST(SongCompare, KnownSignalsGiveKnownFigures) {
    // 440 Hz loud, 6 kHz at -20 dB, 18 kHz at -26 dB.
    const tPcm song = Tones({{440, 0.5}, {6000, 0.05}, {18000, 0.025}}, 3);
    const tSongComparison same = CompareRenders(song, song);
    EXPECT_EQ(same.SnrDb, 999);
    EXPECT_EQ(same.WorstWindowSnrDb, 999);
    EXPECT_EQ(same.WorstBandDb, 0);
    EXPECT_NEAR(same.Seconds, 3, 1e-9);
    // Three bands hold sound; the top one is 16 kHz to half the rate, reported first.
    ASSERT_EQ(same.Bands.size(), 3u);
    EXPECT_EQ(same.Bands[0].LowHz, 16000);
    EXPECT_EQ(same.Bands[0].HighHz, kRenderRate / 2);
    EXPECT_NEAR(BandHolding(same, 440)->Share, 0.25 / (0.25 + 0.0025 + 0.000625), 1e-3);

    // The treble gone: the top band loses everything, the others nothing.
    const tPcm dull = Tones({{440, 0.5}, {6000, 0.05}}, 3);
    const tSongComparison lost = CompareRenders(song, dull);
    EXPECT_LT(BandHolding(lost, 18000)->ChangeDb, -50);  // what is left is the window's leakage from below
    EXPECT_NEAR(BandHolding(lost, 6000)->ChangeDb, 0, 0.01);
    EXPECT_NEAR(BandHolding(lost, 440)->ChangeDb, 0, 0.01);
    EXPECT_EQ(lost.WorstBandLossDb, BandHolding(lost, 18000)->ChangeDb);
    // Signal power 0.125 + 0.00125 + 0.0003125 over noise 0.0003125: 26.1 dB.
    EXPECT_NEAR(lost.SnrDb, 10 * std::log10((0.125 + 0.00125 + 0.0003125) / 0.0003125), 0.05);

    // Half the level everywhere: -6.02 dB in every band.
    tPcm half = song;
    for (float& v : half.Values) v *= 0.5f;
    const tSongComparison quieter = CompareRenders(song, half);
    for (const auto& b : quieter.Bands) EXPECT_NEAR(b.ChangeDb, -6.02, 0.01);
    EXPECT_NEAR(quieter.LevelDb, -6.02, 0.01);
    EXPECT_NEAR(quieter.SnrDb, 6.02, 0.01);

    // Noise in one quarter second only: that window is the worst, at its time.
    tPcm spoilt = song;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    for (size_t i = 2 * kRenderRate * 2; i < 2 * kRenderRate * 2 + 2 * kRenderRate / 4; ++i) spoilt.Values[i] += noise(rng);
    const tSongComparison spot = CompareRenders(song, spoilt);
    EXPECT_NEAR(spot.WorstWindowAt, 2.0, 1e-9);
    EXPECT_LT(spot.WorstWindowSnrDb, spot.SnrDb - 5);
    EXPECT_EQ(spot.Windows, 12);
}

TEST(SongCompare, RefusedSilentAndShortenedRendersAreFaults) {
    const tPcm song = Tones({{440, 0.5}}, 2);
    EXPECT_EQ(RenderFault(song, song), "");
    tPcm silent = song;
    std::fill(silent.Values.begin(), silent.Values.end(), 0.0f);
    EXPECT_EQ(RenderFault(song, silent), "the output renders silent, the original does not");
    EXPECT_EQ(RenderFault(silent, silent), "") << "both silent: nothing lost";
    // Silent for one quarter second where the original sounds.
    tPcm gap = song;
    std::fill(gap.Values.begin() + kRenderRate, gap.Values.begin() + kRenderRate + kRenderRate / 2, 0.0f);
    EXPECT_EQ(RenderFault(song, gap), "the output renders silent at 0.50 s, where the original sounds");
    tPcm shorter = song;
    shorter.Values.resize(shorter.Values.size() - 20);
    EXPECT_EQ(RenderFault(song, shorter), "the output renders 95990 frames, the original 96000");
    tPcm mono = song;
    mono.Channels = 1;
    EXPECT_EQ(ErrorOf([&] { CompareRenders(song, mono); }), "the renders differ in rate or channels");
}

TEST(SongRender, WavFilesOf16BitAndFloatReadBackAsRenders) {
    const tPcm song = Tones({{440, 0.5}, {3000, 0.1}}, 0.5);
    for (const bool asFloat : {false, true}) {
        const Bytes wav = WavBytes(song, asFloat);
        ASSERT_TRUE(IsWav(wav.data(), wav.size()));
        const tPcm back = ReadWav(wav.data(), wav.size(), "song.wav");
        EXPECT_EQ(back.Rate, kRenderRate);
        EXPECT_EQ(back.Channels, 2);
        ASSERT_EQ(back.Values.size(), song.Values.size());
        const tSongComparison c = CompareRenders(song, back);
        if (asFloat) EXPECT_EQ(c.SnrDb, 999);
        else EXPECT_GT(c.SnrDb, 80);  // 16-bit rounding
    }
    Bytes cut = WavBytes(song, false);
    cut.resize(40);
    EXPECT_EQ(ErrorOf([&] { ReadWav(cut.data(), cut.size(), "cut.wav"); }), "cut.wav: no PCM data");
    const Bytes text(100, 'x');
    EXPECT_EQ(ErrorOf([&] { ReadWav(text.data(), text.size(), "x.wav"); }), "x.wav: not a WAV file");
}

// A WAV file is a render of one or two channels: a header that declares
// more (65,535 would make every frame take 65,535 buffers) is refused, as is
// a folder named as a WAV file.
TEST(SongRender, WavFilesOfOtherChannelCountsAndFoldersAreRefused) {
    tPcm pcm;
    pcm.Rate = kRenderRate;
    pcm.Values.assign(12, 0.25f);
    for (const auto& [channels, error] : std::vector<std::pair<int, std::string>>{
             {1, ""}, {2, ""}, {0, "x.wav: 0 channels; only 1 or 2 are read"}, {3, "x.wav: 3 channels; only 1 or 2 are read"},
             {65535, "x.wav: 65535 channels; only 1 or 2 are read"}}) {
        pcm.Channels = channels;
        const Bytes wav = WavBytes(pcm, false);
        EXPECT_EQ(ErrorOf([&] { ReadWav(wav.data(), wav.size(), "x.wav"); }), error) << channels;
    }
    const std::string dir = MakeTempFolder("wav-folder");
    EXPECT_EQ(ErrorOf([&] { ReadWavFile(dir); }), "Cannot open file " + dir + ": is a directory");
    std::filesystem::remove_all(dir);
}

// tarvex-peaq-grade refuses what it cannot grade, with exit status 2 and a
// reason, and says when the lengths differ.
TEST(SongRender, ThePeaqGraderRefusesWhatItCannotGrade) {
    const std::string dir = MakeTempFolder("peaq-grade");
    const auto wav = [&](const std::string& name, int frames, int channels) {
        tPcm pcm;
        pcm.Rate = 48000;
        pcm.Channels = channels;
        for (int i = 0; i < frames * channels; ++i) pcm.Values.push_back(0.3f * static_cast<float>(std::sin(i * 0.05)));
        WriteFileBytes(dir + "/" + name, WavBytes(pcm, true));
        return dir + "/" + name;
    };
    const std::string ref = wav("ref.wav", 48000, 2), same = wav("same.wav", 48000, 2), longer = wav("longer.wav", 52000, 2);
    struct Case {
        std::string test;
        int status;
        std::string said;  // in standard error
    };
    for (const Case& c : {Case{same, 0, ""}, Case{longer, 0, "the lengths differ (52000 frames against 48000)"},
                          Case{dir, 2, "Cannot open file " + dir + ": is a directory"},
                          Case{wav("empty.wav", 0, 2), 2, "0 frames, shorter than one PEAQ frame (2048); nothing to grade"},
                          Case{wav("short.wav", 1000, 2), 2, "1000 frames, shorter than one PEAQ frame (2048); nothing to grade"},
                          Case{wav("many.wav", 10, 3), 2, "3 channels; only 1 or 2 are read"}}) {
        SCOPED_TRACE(c.test);
        const CommandRun r = RunCommandLine(ShellQuoted(TARVEX_PEAQ_GRADE_PATH) + " " + ShellQuoted(ref) + " " +
                                            ShellQuoted(c.test) + " 2>" + ShellQuoted(dir + "/err"));
        EXPECT_EQ(r.status, c.status);
        const Bytes err = ReadFileBytes(dir + "/err");
        EXPECT_NE(std::string(err.begin(), err.end()).find(c.said), std::string::npos) << std::string(err.begin(), err.end());
        if (c.status == 0) {
            EXPECT_FALSE(r.out.empty());
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(SongRender, LibopenmptRendersASongAndRefusesWhatIsNoModule) {
    XmPlan plan;
    plan.playable = true;
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 20000, true, 2)}}};
    plan.patterns = {{NotePattern({1}, 64, 4, 64)}};
    const Bytes song = BuildXm(plan);
    const tPcm pcm = RenderModule(song.data(), song.size());
    EXPECT_EQ(pcm.Rate, kRenderRate);
    EXPECT_EQ(pcm.Channels, 2);
    // 64 rows at tempo 6 and 125 BPM: 7.68 s, and the last note's tail
    // (libopenmpt renders on while the song's end has not faded out).
    EXPECT_NEAR(ModuleSeconds(song.data(), song.size()), 7.68, 0.05);
    EXPECT_NEAR(pcm.Seconds(), 7.78, 0.05);
    EXPECT_EQ(RenderFault(pcm, pcm), "");
    // The limit cuts the render.
    EXPECT_EQ(RenderModule(song.data(), song.size(), 1.0).Frames(), kRenderRate);
    // Deterministic: a second render is the same.
    EXPECT_EQ(RenderModule(song.data(), song.size()).Values, pcm.Values);
    const Bytes junk(500, 7);
    EXPECT_EQ(ErrorOf([&] { RenderModule(junk.data(), junk.size()); }).rfind("libopenmpt refuses the module: ", 0), 0u);
}

TEST(Resample, KeepsATonesShapeAndTimeAndGivesTheSameRateBack) {
    const tPcm at44 = Tones({{1000, 0.5}}, 0.5, 44100);
    const tPcm at48 = Tones({{1000, 0.5}}, 0.5, 48000);
    const std::vector<float> up = Resample(at44.Values.data(), static_cast<size_t>(at44.Frames()), 2, 44100, 48000);
    ASSERT_NEAR(static_cast<double>(up.size()), at48.Values.size(), 4);
    // Away from the ends, where the filter has no values on one side, the
    // resampled tone is the tone made at 48 kHz, in level and in time.
    double error = 0, power = 0;
    for (size_t i = 2 * 2400; i < 2 * 21600; ++i) {
        error += (up[i] - at48.Values[i]) * (up[i] - at48.Values[i]);
        power += at48.Values[i] * at48.Values[i];
    }
    EXPECT_GT(10 * std::log10(power / error), 60);
    EXPECT_EQ(Resample(at44.Values.data(), 100, 2, 44100, 44100),
              std::vector<float>(at44.Values.begin(), at44.Values.begin() + 200));
    EXPECT_EQ(ErrorOf([&] { Resample(at44.Values.data(), 10, 2, 0, 48000); }), "resampling needs channels and rates above 0");
}

TEST(SongGrade, RendersGradeByTheMeasureAtAnyRate) {
    for (const int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        const tPcm song = Tones({{440, 0.3}, {2500, 0.1}, {7000, 0.03}}, 3, rate);
        const tSongGrade same = GradeRenders(song, song);
        ASSERT_TRUE(same.Graded);
        EXPECT_GE(same.Peaq.Odg, 0);
        EXPECT_NEAR(same.Seconds, 3, 0.01);
        const tSongGrade noisy = GradeRenders(song, WithNoise(song, 0.01f, 1));
        EXPECT_LT(noisy.Peaq.Odg, same.Peaq.Odg - 0.5);
    }
    tPcm other = Tones({{440, 0.3}}, 1, 44100);
    EXPECT_EQ(ErrorOf([&] { GradeRenders(Tones({{440, 0.3}}, 1), other); }), "the renders differ in rate or channels");
    const tPcm blip = Tones({{440, 0.3}}, 0.01);
    EXPECT_FALSE(GradeRenders(blip, blip).Graded) << "shorter than one frame of the measure";
}

// The original analysed once grades an output as both renders fed together
// do, bit for bit; the song against itself is graded as identical.
TEST(SongGrade, AReferenceGradesEachOutputAsAOneOffGradeDoes) {
    const Bytes original = TwoToneSong();
    auto changed = LoadBytes(original);
    Bytes noisy = TonePcm(20000, true, 9);
    changed->Samples[0]->RawData.SetPosition(0);
    changed->Samples[0]->RawData.WriteBuffer(noisy.data(), static_cast<int32_t>(noisy.size()));
    const Bytes output = SaveBytes(*changed);
    const tSongReference reference(original.data(), original.size());
    EXPECT_NEAR(reference.Seconds(), RenderModule(original.data(), original.size()).Seconds(), 1e-9);
    EXPECT_GT(reference.MemoryBytes(), 0u);
    const tSongGrade self = reference.Grade(original.data(), original.size());
    EXPECT_GE(self.Peaq.Odg, 0);
    const tSongGrade graded = reference.Grade(output.data(), output.size());
    const tSongGrade oneOff = GradeModules(original.data(), original.size(), output.data(), output.size());
    EXPECT_EQ(graded.Peaq.Odg, oneOff.Peaq.Odg);
    EXPECT_EQ(graded.Peaq.DistortionIndex, oneOff.Peaq.DistortionIndex);
    EXPECT_LT(graded.Peaq.Odg, self.Peaq.Odg);
    // Rendered on a second thread while the measure reads: the same grade.
    const tSongGrade piped = reference.Grade(output.data(), output.size(), /*twoThreads=*/true);
    EXPECT_EQ(piped.Peaq.Odg, graded.Peaq.Odg);
    EXPECT_EQ(piped.Seconds, graded.Seconds);
    // The renders held whole give the same grade.
    const tSongGrade whole = GradeRenders(RenderModule(original.data(), original.size()), RenderModule(output.data(), output.size()));
    EXPECT_EQ(whole.Peaq.Odg, oneOff.Peaq.Odg);
}

// The channels' meters, followed to the samples they play, give each
// sample's share of the song: a sample ten times quieter takes about a
// hundredth of the energy, one the song never plays none.
TEST(SongGrade, TheReferenceMetersEachSamplesShareOfTheSong) {
    XmPlan plan;
    plan.playable = true;
    std::vector<int> loud, quiet;
    for (int i = 0; i < 40000; ++i) {
        const double x = std::sin(2 * M_PI * i / 64.0);
        loud.push_back(static_cast<int>(20000 * x));
        quiet.push_back(static_cast<int>(2000 * x));
    }
    plan.instruments = {InstrumentPlan{{{"loud", true, DeltaBlock16(loud)}}}, InstrumentPlan{{{"quiet", true, DeltaBlock16(quiet)}}},
                        InstrumentPlan{{ToneSample("never", 3000, true, 5)}}};
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 32)}};
    const Bytes song = BuildXm(plan);
    const auto m = LoadBytes(song);
    const tSongReference reference(song.data(), song.size(), kDefaultRenderSeconds, m.get());
    const std::vector<double>& shares = reference.SampleShares();
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_NEAR(shares[0] + shares[1], 1, 1e-9);
    EXPECT_EQ(shares[2], 0);
    EXPECT_NEAR(shares[1] / shares[0], 0.01, 0.005);
    // Without the module nothing is metered.
    EXPECT_TRUE(tSongReference(song.data(), song.size()).SampleShares().empty());
}

namespace {
// A 46 s song: a tone plays throughout but for one pattern (23 to 30.7 s)
// where a second instrument takes the solo; `soloNoise` adds noise to that
// instrument's sample alone.
Bytes SoloSong(int soloNoise) {
    std::vector<int> tone, solo;
    uint32_t state = 12345;
    for (int i = 0; i < 40000; ++i) {
        tone.push_back(static_cast<int>(9000 * std::sin(2 * M_PI * i / 37.0) + 3000 * std::sin(2 * M_PI * i / 11.0)));
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 16) % (2 * soloNoise + 1) - soloNoise;
        solo.push_back(static_cast<int>(9000 * std::sin(2 * M_PI * i / 29.0)) + noise);
    }
    XmPlan plan;
    plan.playable = true;
    plan.instruments = {InstrumentPlan{{{"tone", true, DeltaBlock16(tone)}}},
                        InstrumentPlan{{{"solo", true, DeltaBlock16(solo)}}}};
    plan.patterns = {{NotePattern({1, 1, 1, 1}, 64, 4, 16)}, {NotePattern({2, 2, 2, 2}, 64, 4, 16)}};
    plan.orders = {0, 0, 0, 1, 0, 0};
    return BuildXm(plan);
}
}  // namespace

// A song whose one damaged passage (its solo) grades far below the whole
// song is graded by that passage, found at its place; the whole song's
// grade stays beside it, as the grade without passages gives it.
TEST(SongGrade, ASongGradesAsItsWorstPassage) {
    const Bytes original = SoloSong(0), output = SoloSong(2000);
    const tPcm before = RenderModule(original.data(), original.size());
    const tPcm after = RenderModule(output.data(), output.size());
    ASSERT_GT(before.Seconds(), 40);
    const tSongComparison c = CompareAndGradeRenders(before, after);
    ASSERT_TRUE(c.Graded);
    ASSERT_TRUE(c.HasPassage);
    EXPECT_EQ(c.WholeOdg, GradeRenders(before, after).Peaq.Odg);
    EXPECT_LT(c.Odg, c.WholeOdg - 0.5) << "worst passage " << c.Odg << ", whole " << c.WholeOdg;
    // One of the passages that hold most of the solo (23.04 to 30.72 s).
    EXPECT_TRUE(c.PassageStart == 20 || c.PassageStart == 25) << c.PassageStart;
    EXPECT_EQ(c.PassageEnd, c.PassageStart + 10);
    EXPECT_EQ(PassagePlace(c.PassageStart, c.PassageEnd), "0:" + std::to_string(static_cast<int>(c.PassageStart)) +
                                                               "\u20130:" + std::to_string(static_cast<int>(c.PassageEnd)));
    // The same through a recorded reference, as the grade target grades.
    const tSongGrade searched = tSongReference(original.data(), original.size()).Grade(output.data(), output.size());
    EXPECT_EQ(searched.Odg(), c.Odg);
    EXPECT_EQ(searched.WorstPassage.First, static_cast<int64_t>(std::llround(c.PassageStart * kPeaqRate)));
}
