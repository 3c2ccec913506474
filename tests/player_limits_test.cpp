// Files for every player: new streams libxmp 4.5 opens (the residue ranges of
// their setup headers), the all-or-nothing choice of --for-libxmp-4.5, and
// what the tools say of the players that misplay a module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/decide/Savings.h"
#include "core/pass/PassRunner.h"
#include "core/decide/PlayerLimits.h"
#include "core/ogg/OggDecoder.h"

namespace {

class PlayerLimits : public ::testing::Test {
protected:
    void SetUp() override { folder_ = MakeTempFolder("limits"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Base() const { return folder_ + "/Encode"; }

    // A loaded module and what compressing its samples made of them.
    struct tCompressed {
        std::unique_ptr<tXMModule> module;
        tSampleResults results;
    };
    // Loads the file and compresses every sample by the settings.
    tCompressed Compressed(const Bytes& file, const tCompressSettings& settings) {
        tCompressed done{LoadBytes(file), {}};
        done.results = ResultsAsLoaded(*done.module);
        for (size_t i = 0; i < done.module->Samples.size(); ++i)
            CompressSample(*done.module->Samples[i], done.results[i], Base(), settings);
        return done;
    }
    tCompressed Compressed(const XmPlan& plan, const tCompressSettings& settings) {
        return Compressed(BuildXm(plan), settings);
    }
    std::string folder_;
};

tCompressSettings Quality(float q) {
    tCompressSettings s;
    s.Quality = q;
    return s;
}

// The plan's file with a sampleless instrument after the others whose
// header the file ends inside, `kept` bytes into it (263 in whole; 29 hold
// the sample count), as trackers that stopped writing left them.
Bytes CutInstrumentHeader(XmPlan plan, size_t kept) {
    plan.instruments.push_back(InstrumentPlan{});
    Bytes file = BuildXm(plan);
    file.resize(file.size() - (plan.instruments.back().headerSize - kept));
    return file;
}

XmPlan Instruments(std::vector<std::vector<SamplePlan>> instruments) {
    XmPlan plan;
    for (auto& samples : instruments) plan.instruments.push_back(InstrumentPlan{std::move(samples)});
    return plan;
}

TEST_F(PlayerLimits, AStreamLibxmpRefusesTakesTheNextQualityOfTheGridItOpens) {
    struct Case {
        const char* name;
        int8_t note;  // the rate from the note: 17 is 22.3 kHz, 29 is 44.6 kHz
        tCompressSettings settings;
        float stored;
        std::string note_;  // the start of the note, "" for none
    };
    tCompressSettings allow = Quality(-1);
    allow.AllowWideResidues = true;
    tCompressSettings target = Quality(0);
    target.TargetSnr = 3;
    const std::vector<Case> cases = {
        {"44 kHz at q-1", 29, Quality(-1), 0, "q0: libxmp 4.5 refuses the stream of q-1 (residue range 1280, it opens 1024)"},
        {"44 kHz between the steps", 29, Quality(-0.7f), 0, "q0: libxmp 4.5 refuses the stream of q-0.7"},
        {"44 kHz, wide ranges allowed", 29, allow, -1, ""},
        {"22 kHz at q-1 is narrow enough", 17, Quality(-1), -1, ""},
        {"44 kHz at q3", 29, Quality(3), 3, ""},
        {"a target met at q-1", 29, target, 0, "q0: libxmp 4.5 refuses the stream of q-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto done = Compressed(Instruments({{ToneSample("tone", 20000, true, 4, c.note)}}), c.settings);
        const tSampleResult& r = done.results[0];
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        EXPECT_EQ(r.Outcome.Quality, c.stored);
        EXPECT_EQ(ReasonText(r.Outcome).substr(0, c.note_.size()), c.note_);
        if (c.note_.empty()) {
            EXPECT_EQ(ReasonText(r.Outcome), "");
        }
        EXPECT_EQ(HasWideResidues(r.OggData), c.settings.AllowWideResidues);
    }
}

// At the lowest quality every real module's samples told 30-48 kHz would
// give streams libxmp 4.5 refuses; none that is stored does. (Told the rate
// the song plays them at, at most 22050 Hz, no stream is that wide: the
// header's rate shows the check at work.)
TEST_F(PlayerLimits, NoNewStreamOfTheRealModulesIsOneLibxmp45Refuses) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    int raised = 0;
    for (const auto& path : CorpusFiles("real")) {
        SCOPED_TRACE(path);
        for (const tRateRule rule : {tRateRule::Nominal, kDefaultRateRule}) {
            auto m = LoadBytes(ReadFileBytes(path));
            tSampleResults results = ResultsAsLoaded(*m);
            tCompressSettings settings = Quality(-1);
            settings.RateRule = rule;
            for (size_t i = 0; i < m->Samples.size(); ++i) {
                const tModSample& s = *m->Samples[i];
                tSampleResult& r = results[i];
                CompressSample(s, r, Base(), settings);
                if (r.Outcome.Kind != tSampleOutcome::Encoded) continue;
                EXPECT_FALSE(HasWideResidues(r.OggData)) << s.Name;
                raised += r.Outcome.Quality > -1;
            }
        }
    }
    EXPECT_GT(raised, 0);
}

TEST_F(PlayerLimits, AllOggStoresEveryNonEmptySampleOrNoneAndSaysWhy) {
    const SamplePlan big = ToneSample("big", 30000, false, 1);
    const SamplePlan tiny{"tiny", false, DeltaBlock8({1, 2, 3})};
    const SamplePlan one{"one", false, DeltaBlock8({7})};
    const SamplePlan empty{"empty", false, {}};
    SamplePlan adpcm{"packed", false, Bytes(16 + 50, 3)};
    adpcm.reserved = 0xAD;
    adpcm.lengthField = 100;
    SamplePlan stereo = ToneSample("stereo", 20000, false, 5);
    stereo.stereo = true;
    std::vector<SamplePlan> crowd;
    for (int i = 0; i < 17; ++i) crowd.push_back(ToneSample("crowd", 3000, false, static_cast<unsigned>(i)));
    std::vector<SamplePlan> smallOnes{big};
    for (int i = 0; i < 12; ++i) smallOnes.push_back(ToneSample("small", 900, false, static_cast<unsigned>(i)));

    struct Case {
        const char* name;
        Bytes file;
        std::vector<bool> ticks;  // with --for-libxmp-4.5
        std::string plainBecause;
    };
    const std::vector<Case> cases = {
        {"tiny samples too", BuildXm(Instruments({{big, tiny}, {empty, one}})), {true, true, false, true}, ""},
        {"an instrument of 17 samples", BuildXm(Instruments({{big}, crowd})), std::vector<bool>(18, false),
         "instrument 2 has 17 samples; libxmp 4.5 refuses more than 16 in an OXM"},
        {"an ADPCM sample", BuildXm(Instruments({{big, adpcm}})), {false, false}, "sample 1 (packed) is ADPCM"},
        {"a stereo sample", BuildXm(Instruments({{big}, {stereo}})), {false, false},
         "sample 1 (stereo) has no Ogg form (stereo: kept as deltas)"},
        {"all as Ogg larger than as deltas", BuildXm(Instruments({smallOnes})), std::vector<bool>(13, false),
         "all as Ogg it would take "},
        // libxmp 4.5 refuses the OXM of a file that ends inside an instrument header.
        {"a cut instrument header", CutInstrumentHeader(Instruments({{big}}), 113), {false},
         "the file ends inside the header of instrument 2; libxmp 4.5 refuses such an OXM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tCompressSettings settings = Quality(2);
        settings.Players.Add(tModulePlayer::Libxmp45);
        const auto done = Compressed(c.file, settings);
        std::string why;
        EXPECT_EQ(TicksAfterPass(*done.module, done.results, settings, why), c.ticks);
        EXPECT_EQ(why.substr(0, c.plainBecause.size()), c.plainBecause) << why;
        if (c.plainBecause.empty()) {
            EXPECT_EQ(why, "");
        }
        // Without the mode each sample goes its own way: the big one alone.
        tCompressSettings plain = Quality(2);
        const std::vector<bool> own = TicksAfterPass(*done.module, done.results, plain, why);
        EXPECT_TRUE(own[0]);
        EXPECT_EQ(std::count(own.begin(), own.end(), true), 1);
        EXPECT_EQ(why, "");
    }
}

// What the players a module is written for decide before anything is
// encoded: plain XM for those that decode no Ogg, and for libxmp 4.5 where a
// module cannot be all Ogg whatever its samples become. The pass then runs
// no encoder on it (a module of 65,535 one-byte samples in crowded
// instruments took 301 s for nothing), and the rows and the file's line say why.
TEST_F(PlayerLimits, APassDecidesPlainXmForThePlayersFirstAndEncodesNothingThen) {
    const SamplePlan big = ToneSample("big", 30000, false, 1), other = ToneSample("other", 20000, true, 2);
    std::vector<SamplePlan> crowd;
    for (int i = 0; i < 17; ++i) crowd.push_back({"one byte", false, DeltaBlock8({i})});
    // An OXM: its first sample comes as an Ogg stream.
    const auto oxm = LoadBytes(BuildXm(Instruments({{big, other}})));
    tSampleResults oxmResults = ResultsAsLoaded(*oxm);
    CompressSample(*oxm->Samples[0], oxmResults[0], Base(), Quality(3));
    oxmResults[0].UseOgg = true;
    const Bytes oxmFile = SaveBytes(*oxm, oxmResults);

    struct Case {
        const char* name;
        tPlayers players;
        Bytes file;
        tWrittenFor::tForm form;
        std::string text;  // the file's line (its start)
    };
    const std::vector<Case> cases = {
        {"libmodplug", {tModulePlayer::Libmodplug}, BuildXm(Instruments({{big, other}})), tWrittenFor::Plain,
         "Written as plain XM for libmodplug: it decodes no Ogg samples"},
        {"DUMB and libmodplug, an OXM", {tModulePlayer::Dumb, tModulePlayer::Libmodplug, tModulePlayer::Libxmp45}, oxmFile,
         tWrittenFor::Plain, "Written as plain XM for libmodplug and DUMB: they decode no Ogg samples"},
        {"libxmp 4.5, 17 one-byte samples in an instrument", {tModulePlayer::Libxmp45}, BuildXm(Instruments({crowd})),
         tWrittenFor::Plain,
         "Written as plain XM for libxmp 4.5: instrument 1 has 17 samples; libxmp 4.5 refuses more than 16 in an OXM"},
        {"libxmp 4.5, samples that together take less than a bitstream each", {tModulePlayer::Libxmp45},
         BuildXm(Instruments({{ToneSample("a", 3000, false, 5), ToneSample("b", 1000, false, 6), ToneSample("c", 1200, true, 7)}})),
         tWrittenFor::Plain,
         "Written as plain XM for libxmp 4.5: all as Ogg it would take at least 6912 bytes of samples (no bitstream is under "
         "2300), as deltas 6400"},
        {"libxmp 4.5, a cut instrument header", {tModulePlayer::Libxmp45}, CutInstrumentHeader(Instruments({{big}}), 20),
         tWrittenFor::Plain, "Written as plain XM for libxmp 4.5: the file ends inside the header of instrument 2"},
        {"libxmp 4.5, an ADPCM sample", {tModulePlayer::Libxmp45}, BuildXm(Instruments({{big, AdpcmSample("packed", 200)}})),
         tWrittenFor::Plain, "Written as plain XM for libxmp 4.5: sample 1 (packed) is ADPCM"},
        {"libxmp 4.5, all Ogg", {tModulePlayer::Libxmp45, tModulePlayer::Libopenmpt}, BuildXm(Instruments({{big, other}})),
         tWrittenFor::AllOgg, "Written all as Ogg for libxmp 4.5: it misplays delta samples beside Ogg ones"},
        {"libopenmpt and libxmp", {tModulePlayer::Libopenmpt, tModulePlayer::Libxmp}, BuildXm(Instruments({{big, other}})),
         tWrittenFor::AsTicked, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tCompressSettings settings = Quality(3);
        settings.Players = c.players;
        auto m = LoadBytes(c.file);
        tSampleResults results = ResultsAsLoaded(*m);
        EXPECT_EQ(PlainBeforeEncoding(*m, c.players).Form,
                  c.form == tWrittenFor::Plain ? tWrittenFor::Plain : tWrittenFor::AsTicked);
        tPassRunner runner(settings, 2);
        runner.RunModule(*m, results);
        tWrittenFor written;
        const std::vector<bool> ticks = TicksAfterPass(*m, results, settings, written);
        EXPECT_EQ(written.Form, c.form);
        EXPECT_EQ(written.Text().substr(0, c.text.size()), c.text);
        if (c.text.empty()) {
            EXPECT_EQ(written.Text(), "");
        }
        int encodes = 0;
        for (size_t i = 0; i < m->Samples.size(); ++i) {
            const tModSample& s = *m->Samples[i];
            const tSampleResult& r = results[i];
            encodes += r.Outcome.Encodes;
            if (c.form != tWrittenFor::Plain) continue;
            EXPECT_FALSE(ticks[i]);
            if (s.LoadedForm == tModSample::tForm::Ogg) {
                // The stream that came with the file stays in the result, unused.
                EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::AsLoaded);
                EXPECT_GT(r.OggData.GetSize(), 0);
            }
            if (s.LoadedForm != tModSample::tForm::Adpcm) {
                EXPECT_EQ(ReasonText(r.Outcome), kNotEncodedForPlainXm);
            }
        }
        if (c.form == tWrittenFor::Plain) {
            EXPECT_EQ(encodes, 0);
            // Saved by the ticks, every sample is deltas (or ADPCM as it came).
            UpdateUseOgg(*m, results, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
            const auto saved = LoadBytes(SaveBytes(*m, results));
            for (const auto& s : saved->Samples) EXPECT_NE(s->LoadedForm, tModSample::tForm::Ogg) << s->Name;
        } else {
            EXPECT_GT(encodes, 0);
        }
    }
}

TEST_F(PlayerLimits, AllOggWithATargetEncodesSmallSamplesAndStoresAMissedTargetAtTheTop) {
    tCompressSettings settings = Quality(0);
    settings.TargetSnr = 60;  // more than 8-bit noise reaches
    settings.Players.Add(tModulePlayer::Libxmp45);
    XmPlan plan = Instruments({{ToneSample("big", 20000, false, 1), {"tiny", false, DeltaBlock8({100, -90, 70})}}});
    const auto done = Compressed(plan, settings);
    ASSERT_EQ(done.results.size(), 2u);
    for (size_t i = 0; i < done.results.size(); ++i) {
        SCOPED_TRACE(done.module->Samples[i]->Name);
        const tSampleResult& r = done.results[i];
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        EXPECT_EQ(r.Outcome.Quality, 10);
        EXPECT_NE(ReasonText(r.Outcome).find("stored at q10 to be all Ogg"), std::string::npos) << ReasonText(r.Outcome);
    }
    // Without the mode neither is stored.
    settings.Players = {};
    const auto own = Compressed(plan, settings);
    EXPECT_EQ(own.results[0].Outcome.Kind, tSampleOutcome::Kept);
    EXPECT_EQ(ReasonText(own.results[1].Outcome), "does not shrink: too small for a bitstream");
}

TEST_F(PlayerLimits, ThePlayersThatMisplayTheFileAsItWouldBeWritten) {
    tCompressSettings allow = Quality(-1);
    allow.AllowWideResidues = true;
    const SamplePlan wide = ToneSample("wide", 20000, true, 3, 29);
    const SamplePlan b = ToneSample("b", 9000, false, 2);
    std::vector<SamplePlan> crowd;
    for (int i = 0; i < 17; ++i) crowd.push_back(ToneSample("crowd", 3000, false, static_cast<unsigned>(i)));
    const SamplePlan three{"three", false, DeltaBlock8({1, 2, 3})};
    const SamplePlan five{"five", false, DeltaBlock8({1, 2, 3, 4, 5})};
    const std::string libxmp = "libxmp 4.5", noise = "libmodplug and DUMB";
    struct Case {
        const char* name;
        Bytes file;
        tCompressSettings settings;
        std::vector<bool> ogg;
        std::vector<std::pair<std::string, std::string>> troubles;  // player, the start of the why
    };
    const std::vector<Case> cases = {
        {"all Ogg", BuildXm(Instruments({{wide, b}})), Quality(3), {true, true}, {{noise, kPlayedAsNoise}}},
        {"all deltas", BuildXm(Instruments({{wide, b}})), Quality(3), {false, false}, {}},
        {"mixed", BuildXm(Instruments({{wide, b}})), Quality(3), {true, false},
         {{libxmp, "misplays it: 1 delta sample beside Ogg ones ("}, {noise, kPlayedAsNoise}}},
        {"wide residues kept", BuildXm(Instruments({{wide}})), allow, {true},
         {{libxmp, "refuses it: the stream of sample 0 (wide)"}, {noise, kPlayedAsNoise}}},
        {"17 samples", BuildXm(Instruments({crowd})), Quality(3), std::vector<bool>(17, true),
         {{libxmp, "refuses it: instrument 1 has 17 samples"}, {noise, kPlayedAsNoise}}},
        // libxmp 4.5 refuses a delta sample of 1-3 bytes anywhere, of 4-7
        // bytes after an Ogg sample; one of 4-7 bytes before any it shifts.
        {"a 3-byte delta sample before the Ogg one", BuildXm(Instruments({{three, b}})), Quality(3), {false, true},
         {{libxmp, "refuses it: 1 delta sample of 1-7 bytes beside Ogg ones"}, {noise, kPlayedAsNoise}}},
        {"5- and 3-byte delta samples after the Ogg one", BuildXm(Instruments({{b, five, three}})), Quality(3),
         {true, false, false},
         {{libxmp, "refuses it: 2 delta samples of 1-7 bytes beside Ogg ones"}, {noise, kPlayedAsNoise}}},
        {"a 5-byte delta sample before the Ogg one", BuildXm(Instruments({{five, b, wide}})), Quality(3),
         {false, true, false},
         {{libxmp, "misplays it: 2 delta samples beside Ogg ones"}, {noise, kPlayedAsNoise}}},
        {"the file ends before the last instrument's sample count", CutInstrumentHeader(Instruments({{b}}), 20), Quality(3),
         {true}, {{libxmp, "refuses it: the file ends inside the header of instrument 2"}, {noise, kPlayedAsNoise}}},
        {"the file ends inside the last instrument's header", CutInstrumentHeader(Instruments({{b}}), 113), Quality(3),
         {true}, {{libxmp, "refuses it: the file ends inside the header of instrument 2"}, {noise, kPlayedAsNoise}}},
        {"a cut header, saved plain", CutInstrumentHeader(Instruments({{b}}), 113), Quality(3), {false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = Compressed(c.file, c.settings);
        for (size_t i = 0; i < c.ogg.size(); ++i) done.results[i].UseOgg = c.ogg[i];
        const auto troubles = PlayersThatMisplay(*done.module, done.results);
        ASSERT_EQ(troubles.size(), c.troubles.size()) << PlayerTroubleText(troubles);
        for (size_t i = 0; i < troubles.size(); ++i) {
            EXPECT_EQ(troubles[i].Player, c.troubles[i].first);
            EXPECT_EQ(troubles[i].Why.substr(0, c.troubles[i].second.size()), c.troubles[i].second);
        }
        // The text names the player, and libmodplug and DUMB as the sentence the tools show.
        const std::string text = PlayerTroubleText(troubles);
        if (!c.troubles.empty()) {
            EXPECT_EQ(text.substr(text.rfind("; ") == std::string::npos ? 0 : text.rfind("; ") + 2),
                      std::string(kPlayedAsNoise) + ": they decode no Ogg samples");
            EXPECT_EQ(std::string(kPlayedAsNoise), "played as noise by libmodplug (SDL2_mixer in Debian 12) and DUMB");
        }
        if (c.troubles.size() > 1) {
            EXPECT_EQ(text.rfind("libxmp 4.5 " + c.troubles[0].second, 0), 0u) << text;
        }
    }
}

// A change of players sends back to the encoder the samples the last pass
// left without a bitstream those players want: none for players of plain XM,
// for libxmp 4.5 those kept only for not shrinking, and for any others those
// not encoded because the module was written as plain XM.
TEST(SamplesToEncodeFor, TakesTheSamplesThePlayersWantABitstreamOf) {
    const SamplePlan tone = ToneSample("tone", 20000, false, 1);
    SamplePlan stereo = ToneSample("stereo", 20000, false, 2);
    stereo.stereo = true;
    const auto m = LoadBytes(BuildXm(Instruments({{tone, tone, tone, stereo, tone, tone}})));
    tSampleResults results(m->Samples.size());
    const auto kept = [](tReasonCode code, bool failed = false) {
        tSampleOutcome o;
        o.Kind = tSampleOutcome::Kept;
        o.Failed = failed;
        o.Reasons = {{code, {}, {}}};
        return o;
    };
    results[0].Outcome = kept(tReasonCode::DoesNotShrinkAt);
    results[1].Outcome = kept(tReasonCode::EncoderFailed, true);
    results[2].Outcome = kept(tReasonCode::NotEncodedForPlainXm);
    results[3].Outcome = kept(tReasonCode::NotEncodedForPlainXm);  // stereo: never encoded
    results[4].Outcome.Kind = tSampleOutcome::AsLoaded;
    results[4].Outcome.Reasons = {{tReasonCode::NotEncodedForPlainXm, {}, {}}};
    results[5].Outcome.Kind = tSampleOutcome::Encoded;
    struct Case {
        const char* what;
        tPlayers players;
        std::vector<size_t> samples;
    };
    const std::vector<Case> cases = {
        {"any player", {}, {2, 4}},
        {"libxmp 4.5", {tModulePlayer::Libxmp45}, {0, 2, 4}},
        {"libmodplug", {tModulePlayer::Libmodplug}, {}},
        {"libmodplug and libxmp 4.5", {tModulePlayer::Libmodplug, tModulePlayer::Libxmp45}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SamplesToEncodeFor(*m, results, c.players), c.samples) << c.what;
    tSampleResults tooFew(2);
    EXPECT_THROW(SamplesToEncodeFor(*m, tooFew, {}), tError);
}

}  // namespace
