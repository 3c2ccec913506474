// The song in tarvex-cli: played notes and encoder rates in info and the
// rows, --nominal-rate, compare, and compress --verify keeping an output
// that renders wrong from replacing anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "XmBuilder.h"
#include "core/xm/SongPatterns.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Result of one run of the program. status is its exit code, or -1 when the shell reports no
// normal exit, such as death by a signal. out and err hold the whole captured standard output and
// standard error.
struct CliResult {
    int status;
    std::string out, err;
};

// Runs tarvex-cli with the arguments, each quoted for the shell.
CliResult Cli(const std::vector<std::string>& args, const std::string& dir) {
    // TARVEX_CLI_PATH is a string literal, so it joins the quotes by literal concatenation.
    // Quoting it, like each argument, keeps a path with spaces as one shell word.
    std::string command = "'" TARVEX_CLI_PATH "'";
    for (const auto& a : args) command += " '" + a + "'";
    // Both streams go to files in the test's folder rather than to pipes, so they are read back
    // whole once the run has ended. Each run overwrites the previous run's two files.
    command += " >'" + dir + "/out.txt' 2>'" + dir + "/err.txt'";
    const int status = std::system(command.c_str());
    const Bytes out = ReadFileBytes(dir + "/out.txt"), err = ReadFileBytes(dir + "/err.txt");
    // std::system returns a wait status, not an exit code, so WIFEXITED and WEXITSTATUS unpack it
    // before the tests compare it with 0, 1 or 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
}

// A song that plays its first sample (stored an octave up, at 16726 Hz) at
// C-3 twice, so at 8363 Hz; the second sample is never played.
Bytes Song() {
    XmPlan plan;
    plan.title = "song check";
    plan.playable = true;
    plan.instruments = {InstrumentPlan{{ToneSample("played", 40000, true, 2, 12)}},
                        InstrumentPlan{{ToneSample("silent", 20000, true, 3)}}};
    plan.patterns = {{NotePattern({1, 1}, 64, 4, 32, 37)}};
    return BuildXm(plan);
}

// Fixture giving each test its own temporary folder and restoring PATH afterwards. FakeEncoder
// prepends to PATH, and later tests must find the real programs again.
class SongCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder("song-cli");
        // PATH is saved before any test changes it, so TearDown can put it back.
        oldPath_ = std::getenv("PATH");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        // Removes the folder along with every output, log and fake encoder written into it.
        fs::remove_all(dir_);
    }
    // Writes the bytes under the given name in the test folder and returns the full path, ready to
    // pass to the program.
    std::string Write(const std::string& name, const Bytes& b) {
        WriteFileBytes(dir_ + "/" + name, b);
        return dir_ + "/" + name;
    }
    // An oggenc first on PATH that runs `before`, then the real one.
    void FakeEncoder(const std::string& before) {
        fs::create_directories(dir_ + "/bin");
        // The script runs the given shell lines, then exec replaces it with /usr/bin/oggenc on the
        // same arguments. The real encoder still does the work and its exit status becomes the
        // script's. The fixed path keeps the script from finding itself again on PATH.
        const std::string body = "#!/bin/sh\n" + before + "exec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(dir_ + "/bin/oggenc", Bytes(body.begin(), body.end()));
        // owner_all gives the owner read, write and execute, which is enough for the shell to run
        // the script.
        fs::permissions(dir_ + "/bin/oggenc", fs::perms::owner_all);
        // Putting the bin folder first makes any lookup of oggenc by name find the script.
        // TearDown restores the saved PATH.
        setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
    }
    // Runs through the free Cli with this test's folder, so the captured streams land where
    // TearDown removes them.
    CliResult Cli(const std::vector<std::string>& args) { return ::Cli(args, dir_); }
    std::string dir_, oldPath_;
};

}  // namespace

TEST_F(SongCliTest, InfoGivesThePlayedNotesAndTheEncoderRate) {
    const std::string song = Write("song.xm", Song());
    const CliResult text = Cli({"info", song});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("enc rate  played"), std::string::npos) << text.out;
    // The played sample is stored at 16726 Hz but only played at C-3, so its encoder rate column
    // shows 8363, half the stored rate.
    EXPECT_NE(text.out.find("      8363  C-3, 2 notes\n"), std::string::npos) << text.out;
    // The second sample is never played, so it keeps its own rate, which is also 8363 in this
    // song.
    EXPECT_NE(text.out.find("      8363  not played in the song\n"), std::string::npos) << text.out;
    const CliResult j = Cli({"info", "--json", song});
    ASSERT_EQ(j.status, 0) << j.err;
    const json info = json::parse(j.out);
    // In JSON, rate is the sample header's rate and encoder_rate is the one the encoder is told.
    // They differ here by the octave the sample is stored above its played note.
    EXPECT_EQ(info["samples"][0]["rate"], 16726);
    EXPECT_EQ(info["samples"][0]["encoder_rate"], 8363);
    EXPECT_EQ(info["samples"][0]["played"],
              (json{{"notes", 2}, {"lowest", "C-3"}, {"highest", "C-3"}, {"lowest_rate", 8363}, {"highest_rate", 8363}}));
    EXPECT_EQ(info["samples"][1]["encoder_rate"], 8363);
    // An unplayed sample's played object holds only a count of 0 and a note text, with no note
    // names or rates.
    EXPECT_EQ(info["samples"][1]["played"], (json{{"notes", 0}, {"note", "not played in the song"}}));
}

TEST_F(SongCliTest, TheEncoderIsToldTheSongsRateUnlessNominalRateIsAsked) {
    const std::string song = Write("song.xm", Song());
    const std::string log = dir_ + "/rates.txt";
    // The script appends its fourth argument to the log on each call. The expected logs below show
    // that this argument is the -R rate option, one line per sample and in sample order with -j 1.
    FakeEncoder("echo \"$4\" >>'" + log + "'\n");
    struct Case {
        std::vector<std::string> extra;
        std::string rates;
        int encoderRate;
    };
    // Without options the played sample is encoded at 8363 Hz, while --nominal-rate hands it its
    // header's 16726 Hz. The unplayed second sample gets 8363 Hz either way, and the played rows
    // still count 2 notes.
    for (const Case& c : {Case{{}, "-R8363\n-R8363\n", 8363}, Case{{"--nominal-rate"}, "-R16726\n-R8363\n", 16726}}) {
        // The script appends, so the log is removed before each case and then holds only that
        // run's lines.
        fs::remove(log);
        std::vector<std::string> args = {"compress", "--encoder", "oggenc", "-j", "1", "--json", song, "-o", dir_ + "/song.oxm"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult r = Cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes rates = ReadFileBytes(log);
        EXPECT_EQ(std::string(rates.begin(), rates.end()), c.rates);
        const json row = json::parse(r.out)["samples"][0];
        EXPECT_EQ(row["encoder_rate"], c.encoderRate);
        EXPECT_EQ(row["played"]["notes"], 2);
        // The header keeps its rate whatever the encoder was told.
        EXPECT_EQ(LoadBytes(ReadFileBytes(dir_ + "/song.oxm"))->Samples[0]->SampleRate, 16726);
    }
    // This text run uses the default encoder rather than the fake one. It checks the rate, played
    // and form columns of each row; the spacing in the expected strings is part of the check.
    const CliResult text = Cli({"compress", song, "-o", dir_ + "/song.oxm"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("    8363  C-3, 2 notes            ogg"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("    8363  not played in the song  ogg"), std::string::npos) << text.out;
}

TEST_F(SongCliTest, CompareRendersBothSongsAndTakesWavRendersToo) {
    const std::string song = Write("song.xm", Song());
    // Builds the quality-3 output that the comparisons below read.
    ASSERT_EQ(Cli({"compress", "-q", "3", song, "-o", dir_ + "/song.oxm"}).status, 0);
    const CliResult same = Cli({"compare", song, song});
    ASSERT_EQ(same.status, 0) << same.err;
    // A song compared with itself has no difference, so its SNR prints as exact and its level
    // change as +0.00 dB.
    EXPECT_NE(same.out.find("Song SNR: exact (level +0.00 dB)\n"), std::string::npos) << same.out;
    // The song against itself grades as identical, at or above 0.
    const size_t grade = same.out.find("Grade: ");
    ASSERT_NE(grade, std::string::npos) << same.out;
    // Offset 7 is the length of "Grade: ", so stod reads the number that follows it.
    EXPECT_GE(std::stod(same.out.substr(grade + 7)), 0) << same.out;
    const CliResult r = Cli({"compare", "--json", song, dir_ + "/song.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = json::parse(r.out);
    EXPECT_EQ(c["original"], song);
    EXPECT_NEAR(c["seconds"].get<double>(), 7.78, 0.05);
    EXPECT_GT(c["snr_db"].get<double>(), 15);
    EXPECT_LT(c["snr_db"].get<double>(), 80);
    // The worst window may exceed the whole song's SNR by at most 1 dB, which allows for rounding.
    EXPECT_LE(c["worst_window_snr_db"].get<double>(), c["snr_db"].get<double>() + 1);
    ASSERT_FALSE(c["bands"].empty());
    // Every listed band holds at least 0.1% of the original's energy, the same floor the text
    // heading below names.
    for (const auto& b : c["bands"]) EXPECT_GE(b["share"].get<double>(), 0.001);
    EXPECT_FALSE(c.contains("fault"));
    // A lossy output grades below 0.25 and above -4, the bottom of the grade scale that --min-odg
    // also refuses to go below.
    EXPECT_LT(c["odg"].get<double>(), 0.25);
    EXPECT_GT(c["odg"].get<double>(), -4);
    EXPECT_TRUE(c["distortion_index"].is_number());
    // --seconds 2 limits the comparison to the first two seconds, and the Length line reports that
    // span.
    const CliResult text = Cli({"compare", "--seconds", "2", song, dir_ + "/song.oxm"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Length: 2.00 s\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Worst quarter second: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Octave bands holding at least 0.1% of the original's energy"), std::string::npos);
    // Two WAV renders (as players.sh hands over xmp's) compare the same way.
    if (std::system("command -v openmpt123 >/dev/null") == 0) {
        // openmpt123 writes each render next to its input, with .wav appended to the name. The
        // compare below reads those files.
        for (const std::string name : {"song.xm", "song.oxm"})
            ASSERT_EQ(std::system(("openmpt123 --render --output-type wav --force --no-progress --no-meters --samplerate 44100 "
                                   "--float -- '" + dir_ + "/" + name + "' >/dev/null 2>&1").c_str()),
                      0);
        const CliResult wav = Cli({"compare", "--json", dir_ + "/song.xm.wav", dir_ + "/song.oxm.wav"});
        ASSERT_EQ(wav.status, 0) << wav.err;
        // The WAV comparison may differ from the module comparison by at most 3 dB.
        EXPECT_NEAR(json::parse(wav.out)["snr_db"].get<double>(), c["snr_db"].get<double>(), 3);
        // At 44.1 kHz the renders are resampled to be graded (without the
        // band above 22.05 kHz a 48 kHz render holds, so the grade differs).
        EXPECT_TRUE(json::parse(wav.out)["odg"].is_number()) << wav.out;
        // A WAV render compared with itself must still grade at 0 or above.
        const CliResult itself = Cli({"compare", "--json", dir_ + "/song.xm.wav", dir_ + "/song.xm.wav"});
        EXPECT_GE(json::parse(itself.out)["odg"].get<double>(), 0) << itself.out;
    }
}

TEST_F(SongCliTest, CompareCatchesACorruptedOutput) {
    const std::string song = Write("song.xm", Song());
    ASSERT_EQ(Cli({"compress", "-q", "3", song, "-o", dir_ + "/song.oxm"}).status, 0);
    Bytes oxm = ReadFileBytes(dir_ + "/song.oxm");
    const auto m = LoadBytes(oxm);
    const tModSample& played = *m->Samples[0];
    // The corruption below needs the played sample stored as Ogg, so the test stops if it is not.
    ASSERT_EQ(played.LoadedForm, tModSample::tForm::Ogg);
    // The played sample's block zeroed, as a write that never reached the
    // disk leaves it: players take it for deltas of silence.
    const auto from = oxm.begin() + played.DataStart;
    // DataStart and StoredLength locate the sample's stored bytes in the file. Zeroing them in
    // place keeps the file's size and layout, so only the rendering can reveal the damage.
    std::fill(from, from + played.StoredLength, uint8_t{0});
    const std::string bad = Write("bad.oxm", oxm);
    const CliResult r = Cli({"compare", song, bad});
    // A file that reads but fails the comparison exits with 1, and the message names the output
    // file.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("tarvex-cli: " + bad + ": the output renders silent"), std::string::npos) << r.err;
    // What is no module at all is named as refused.
    const std::string junk = Write("junk.oxm", Bytes(300, 'j'));
    const CliResult refused = Cli({"compare", song, junk});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(junk + " (output): libopenmpt refuses the module"), std::string::npos) << refused.err;
    // Usage errors exit with 2, as with a missing second file or a zero length. A missing original
    // exits with 1, like other failures to read.
    EXPECT_EQ(Cli({"compare", song}).status, 2);
    EXPECT_EQ(Cli({"compare", "--seconds", "0", song, song}).status, 2);
    EXPECT_EQ(Cli({"compare", dir_ + "/none.xm", song}).status, 1);
}

TEST_F(SongCliTest, CompareRefusesAnOutputWhoseOggBlockTheDecoderFailsOn) {
    const std::string song = Write("song.xm", Song());
    ASSERT_EQ(Cli({"compress", "-q", "3", song, "-o", dir_ + "/song.oxm"}).status, 0);
    Bytes oxm = ReadFileBytes(dir_ + "/song.oxm");
    const auto m = LoadBytes(oxm);
    const tModSample& played = *m->Samples[0];
    ASSERT_EQ(played.LoadedForm, tModSample::tForm::Ogg);
    // A byte of a page in the middle of the played sample's stream: the
    // page's checksum no longer holds and the decoder finds a hole there,
    // which a player plays on over.
    oxm[size_t(played.DataStart) + size_t(played.StoredLength) / 2] ^= 0xFF;
    const std::string bad = Write("bad.oxm", oxm);
    // The reader names the damaged block by its sample and instrument number and its file offset.
    // Each path below must report this same text.
    const std::string block = "Ogg sample block of sample 0 of instrument 1 (at offset " + std::to_string(played.DataStart) + ")";
    const CliResult info = Cli({"info", bad});
    // info reads the module with the same reader, so it already fails.
    ASSERT_EQ(info.status, 1) << "the reader refuses it";
    EXPECT_NE(info.err.find(block), std::string::npos) << info.err;
    const CliResult r = Cli({"compare", song, bad});
    EXPECT_EQ(r.status, 1) << r.out;
    // rfind at position 0 is a starts-with check: the error must begin with the program name, the
    // file and "(output)".
    EXPECT_EQ(r.err.rfind("tarvex-cli: " + bad + " (output): ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(block), std::string::npos) << r.err;
    // A failed text-mode compare prints nothing to standard output.
    EXPECT_EQ(r.out, "");
    const CliResult j = Cli({"compare", "--json", song, bad});
    EXPECT_EQ(j.status, 1);
    // With --json the failure still goes to standard output, as an object holding the file and the
    // error, and the exit status stays 1.
    const json e = json::parse(j.out);
    EXPECT_EQ(e["file"], bad);
    EXPECT_NE(e["error"].get<std::string>().find(block), std::string::npos) << j.out;
    // The original is read the same way.
    EXPECT_EQ(Cli({"compare", bad, dir_ + "/song.oxm"}).status, 1);
}

TEST_F(SongCliTest, VerifyPrintsTheSongsFiguresAndStopsAnOutputThatRendersSilent) {
    const std::string song = Write("song.xm", Song());
    const std::string out = dir_ + "/song.oxm";
    // --verify with --json adds a song object holding the comparison's figures to the result.
    const CliResult good = Cli({"compress", "-q", "3", "--verify", "--json", song, "-o", out});
    ASSERT_EQ(good.status, 0) << good.err;
    const json result = json::parse(good.out);
    ASSERT_TRUE(result.contains("song")) << good.out;
    EXPECT_GT(result["song"]["snr_db"].get<double>(), 15);
    EXPECT_FALSE(result["song"]["bands"].empty());
    const double odg = result["song"]["odg"].get<double>();
    EXPECT_LT(odg, 0.25);
    // The text form of --verify prints a summary line with the grade, the SNR and the worst
    // quarter second. The last of these is checked further down.
    const CliResult text = Cli({"compress", "-q", "3", "--verify", "--seconds", "3", song, "-o", out});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nSong: grade "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(", SNR "), std::string::npos) << text.out;

    // --min-odg lets the output through at its grade and stops it above.
    ASSERT_EQ(Cli({"compress", "-q", "3", "--verify", "--min-odg", "-4", song, "-o", out}).status, 0);
    const Bytes kept = ReadFileBytes(out);
    // Quality -1 with --min-odg 0 asks for a grade this output is expected to miss. The run must
    // fail and leave the earlier file byte for byte.
    const CliResult low = Cli({"compress", "-q", "-1", "--verify", "--min-odg", "0", song, "-o", out});
    EXPECT_EQ(low.status, 1) << low.out;
    EXPECT_NE(low.err.find(": verify: the song grades "), std::string::npos) << low.err;
    EXPECT_NE(low.err.find(", below --min-odg 0\n"), std::string::npos) << low.err;
    EXPECT_EQ(ReadFileBytes(out), kept);
    // --min-odg without --verify, or below -4, is a usage error and exits with 2.
    EXPECT_EQ(Cli({"compress", "--min-odg", "-1", song, "-o", out}).status, 2) << "--min-odg needs --verify";
    EXPECT_EQ(Cli({"compress", "--verify", "--min-odg", "-5", song, "-o", out}).status, 2) << "below -4";
    EXPECT_NE(text.out.find(", worst quarter second "), std::string::npos) << text.out;

    // An encoder that is handed silence: its bitstream is small and ticked,
    // so the output plays nothing.
    FakeEncoder("for last; do :; done\nhead -c \"$(stat -c %s \"$last\")\" /dev/zero >\"$last\"\n");
    // A marker file at the output path shows whether a refused run replaced it.
    const Bytes previous = {'o', 'l', 'd'};
    WriteFileBytes(out, previous);
    const CliResult stopped = Cli({"compress", "--encoder", "oggenc", "-q", "3", "--verify", song, "-o", out});
    EXPECT_EQ(stopped.status, 1) << stopped.out;
    // Standard error holds exactly this one line, which names the input song.
    EXPECT_EQ(stopped.err, "tarvex-cli: " + song + ": verify: the output renders silent, the original does not\n");
    EXPECT_EQ(ReadFileBytes(out), previous);
    // A name starting with .tarvex- would be a leftover temporary file, and none may stay in the
    // folder after the refused run.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind(".tarvex-", 0), 0u) << "a temporary file left behind";
    // Without --verify that output is written: the check is what kept it out.
    ASSERT_EQ(Cli({"compress", "--encoder", "oggenc", "-q", "3", song, "-o", out}).status, 0);
    EXPECT_NE(ReadFileBytes(out), previous);
    // Once written, that silent output fails compare with exit status 1.
    EXPECT_EQ(Cli({"compare", song, out}).status, 1);
}
