// tarvex-cli's options for players: --players (and --for-libxmp-4.5, its
// libxmp-4.5), --allow-wide-residues, and what its rows and JSON say of the
// players that misplay an output.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "LibopenmptRender.h"
#include "XmBuilder.h"

namespace fs = std::filesystem;

namespace {

// Runs tarvex-cli; returns its standard output, and its exit status in `status`.
std::string RunCli(const std::vector<std::string>& args, int& status) {
    // Each argument is shell-quoted so that it reaches the program as one word, even when it holds
    // spaces or commas (as the --players lists below do); standard error goes to /dev/null, so the
    // returned text is standard output only and a --json run parses as one document.
    std::string command = ShellQuoted(TARVEX_CLI_PATH);
    for (const auto& a : args) command += " " + ShellQuoted(a);
    CommandRun run = RunCommandLine(command + " 2>/dev/null");
    status = run.status;
    return std::move(run.out);
}

// Each test gets a fresh temporary folder in SetUp, and TearDown removes it with everything in it;
// every input and output path below lies inside dir_.
class CliPlayers : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("cli-players"); }
    void TearDown() override { fs::remove_all(dir_); }
    // Builds the XM bytes from the plan, writes them under dir_, and returns the full path for use
    // as a CLI input.
    std::string Write(const std::string& name, const XmPlan& plan) {
        WriteFileBytes(dir_ + "/" + name, BuildXm(plan));
        return dir_ + "/" + name;
    }
    std::string dir_;
};

// A song of two tones and a 4-byte sample (no bitstream is that small).
XmPlan SongWithATinySample() {
    // The first instrument's two tones are samples that get encoded; the second instrument's
    // 4-byte delta sample is too small for any bitstream, so with default options the output mixes
    // Ogg and delta samples.
    XmPlan plan;
    plan.playable = true;
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 16)}};
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 20000, false, 1), ToneSample("wide", 8000, true, 2)}},
                        InstrumentPlan{{{"tiny", false, DeltaBlock8({1, 2, 3, 4})}}}};
    return plan;
}

// The "why" checks below test only that the text begins with this string (rfind at position 0
// matches only there), so the clause after it can change without breaking them.
const char kNoise[] = "played as noise by libmodplug (SDL2_mixer in Debian 12) and DUMB";

TEST_F(CliPlayers, TheRowAndTheJsonNameThePlayersThatMisplayAMixedOutput) {
    const std::string in = Write("song.xm", SongWithATinySample());
    int status = 0;
    // The plain run prints the per-file rows; the same output path is written again by the --json
    // run below.
    const std::string text = RunCli({"compress", "-q", "3", in, "-o", dir_ + "/mixed.oxm"}, status);
    EXPECT_EQ(status, 0);
    // libxmp 4.5 refuses a delta sample of 1-7 bytes after an Ogg one (it misplays longer ones).
    EXPECT_NE(text.find("Misplayed by: libxmp 4.5 refuses it: 1 delta sample of 1-7 bytes beside Ogg ones; " +
                        std::string(kNoise) + ": they decode no Ogg samples\n"),
              std::string::npos)
        << text;

    // nlohmann::json::parse throws on anything but one JSON document, so stray text on standard
    // output fails the test here.
    const auto json = nlohmann::json::parse(RunCli({"compress", "-q", "3", "--json", in, "-o", dir_ + "/mixed.oxm"}, status));
    // ASSERT, not EXPECT, so that the [0] and [1] lookups below only run on an array of exactly
    // two entries.
    ASSERT_EQ(json["players"]["misplayed_by"].size(), 2u) << json.dump();
    EXPECT_EQ(json["players"]["misplayed_by"][0]["player"], "libxmp 4.5");
    EXPECT_EQ(json["players"]["misplayed_by"][1]["player"], "libmodplug and DUMB");
    EXPECT_EQ(json["players"]["misplayed_by"][1]["why"].get<std::string>().rfind(kNoise, 0), 0u);
    // plain_because appears only when the module is kept as plain XM, and written_for is an empty
    // array when no players were named.
    EXPECT_FALSE(json["players"].contains("plain_because"));
    EXPECT_EQ(json["players"]["written_for"], nlohmann::json::array());
}

TEST_F(CliPlayers, ForLibxmp45StoresEverySampleAsOggAndLibopenmptPlaysIt) {
    const std::string in = Write("song.xm", SongWithATinySample());
    int status = 0;
    const auto json =
        nlohmann::json::parse(RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "--json", in, "-o", dir_ + "/all.oxm"}, status));
    EXPECT_EQ(status, 0);
    // Every row includes the 4-byte sample that the default run keeps as deltas.
    for (const auto& row : json["samples"]) EXPECT_EQ(row["stored"], "ogg") << row.dump();
    EXPECT_EQ(json["players"]["written_for"], nlohmann::json::array({"libxmp-4.5"}));
    // libxmp 4.5 plays it; the players that decode no Ogg do not.
    ASSERT_EQ(json["players"]["misplayed_by"].size(), 1u) << json.dump();
    EXPECT_EQ(json["players"]["misplayed_by"][0]["player"], "libmodplug and DUMB");
    EXPECT_EQ(json["players"]["misplayed_by"][0]["why"].get<std::string>().rfind(kNoise, 0), 0u);
    const std::string text = RunCli({"compress", "-q", "3", "--for-libxmp-4.5", in, "-o", dir_ + "/all.oxm"}, status);
    EXPECT_NE(text.find("Written all as Ogg for libxmp 4.5: it misplays delta samples beside Ogg ones\nMisplayed by: " +
                        std::string(kNoise) + ": they decode no Ogg samples\n"),
              std::string::npos)
        << text;
    // Both renders pass the same second argument, 10; only their lengths are compared, because the
    // Ogg samples are lossy and their audio differs from the original's.
    const auto before = RenderWithLibopenmpt(ReadFileBytes(in), 10);
    const auto after = RenderWithLibopenmpt(ReadFileBytes(dir_ + "/all.oxm"), 10);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.size(), before.size());
}

TEST_F(CliPlayers, ForLibxmp45KeepsAModuleItCannotWriteAllAsOggPlainAndSaysWhy) {
    XmPlan plan;
    // Seeds 0 to 16 give 17 samples in one instrument, a count whose refusal by libxmp 4.5 is
    // named in the messages below.
    std::vector<SamplePlan> crowd;
    for (int i = 0; i < 17; ++i) crowd.push_back(ToneSample("crowd", 6000, false, static_cast<unsigned>(i)));
    plan.instruments = {InstrumentPlan{crowd}};
    const std::string in = Write("crowd.xm", plan);
    int status = 0;
    // The first run names an -d folder that does not exist yet and must fail; the second, after
    // the folder is made, must succeed.
    const std::string text = RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "-d", dir_ + "/out", in}, status);
    EXPECT_NE(status, 0);  // no such folder yet
    fs::create_directory(dir_ + "/out");
    const std::string written = RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "-d", dir_ + "/out", in}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(written.find("Written as plain XM for libxmp 4.5: instrument 1 has 17 samples"), std::string::npos) << written;
    // Under the mode the output keeps the input's .xm name and is a byte-for-byte copy of it.
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/crowd.xm"), ReadFileBytes(in));
    // Without the mode the samples shrink, and the row says libxmp 4.5 refuses the file.
    const std::string own = RunCli({"compress", "-q", "3", in, "-o", dir_ + "/crowd.oxm"}, status);
    EXPECT_NE(own.find("Misplayed by: libxmp 4.5 refuses it: instrument 1 has 17 samples"), std::string::npos) << own;
}

TEST_F(CliPlayers, AllowWideResiduesKeepsTheStreamOfTheQualityAsked) {
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("wide", 30000, true, 3, 29)}}};
    const std::string in = Write("wide.xm", plan);
    int status = 0;
    // Both runs ask for quality -1: without --allow-wide-residues the stream is written at 0.0,
    // and with it the asked -1 is kept.
    const auto checked = nlohmann::json::parse(RunCli({"compress", "-q", "-1", "--json", in, "-o", dir_ + "/a.oxm"}, status));
    const auto allowed = nlohmann::json::parse(
        RunCli({"compress", "-q", "-1", "--allow-wide-residues", "--json", in, "-o", dir_ + "/b.oxm"}, status));
    EXPECT_EQ(checked["samples"][0]["quality"], 0.0);
    EXPECT_EQ(allowed["samples"][0]["quality"], -1.0);
    // Every Ogg output is noise to libmodplug and DUMB; the wide stream is refused by libxmp 4.5 besides.
    ASSERT_EQ(checked["players"]["misplayed_by"].size(), 1u);
    EXPECT_EQ(checked["players"]["misplayed_by"][0]["player"], "libmodplug and DUMB");
    // The extra entry is libxmp 4.5's refusal, listed first, whose reason mentions the residue
    // range.
    ASSERT_EQ(allowed["players"]["misplayed_by"].size(), 2u);
    EXPECT_NE(allowed["players"]["misplayed_by"][0]["why"].get<std::string>().find("residue range"), std::string::npos);
}

// A game that plays its music through SDL2_mixer from Debian 12 (libmodplug)
// ships plain XM: Tarvex keeps the file as it is and says why.
TEST_F(CliPlayers, ForLibmodplugAModuleStaysPlainXmAndTheLineSaysWhy) {
    const std::string in = Write("song.xm", SongWithATinySample());
    fs::create_directory(dir_ + "/out");
    int status = 0;
    // Naming only libmodplug keeps the module plain: the -d output is song.xm, identical to the
    // input, and no .oxm is made.
    const std::string text = RunCli({"compress", "-q", "3", "--players", "libmodplug", "-d", dir_ + "/out", in}, status);
    EXPECT_EQ(status, 0);
    // The newlines on both sides make this its own whole line of the output.
    EXPECT_NE(text.find("\nWritten as plain XM for libmodplug: it decodes no Ogg samples\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Misplayed by"), std::string::npos) << text;
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/song.xm"), ReadFileBytes(in));
    EXPECT_FALSE(fs::exists(dir_ + "/out/song.oxm"));

    const auto json = nlohmann::json::parse(
        RunCli({"compress", "-q", "3", "--players", "DUMB, libopenmpt,libmodplug", "--json", in, "-o", dir_ + "/p.xm"}, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json["players"]["written_for"], nlohmann::json::array({"libopenmpt", "libmodplug", "dumb"}));
    EXPECT_EQ(json["players"]["plain_for"], "libmodplug and DUMB");
    EXPECT_EQ(json["players"]["plain_because"], "they decode no Ogg samples");
    EXPECT_TRUE(json["players"]["misplayed_by"].empty());
    for (const auto& row : json["samples"]) {
        EXPECT_EQ(row["stored"], "delta") << row.dump();
        // encodes 0 means no sample was sent to the encoder at all, not merely that the encoded
        // result was discarded.
        EXPECT_EQ(row["encodes"], 0) << row.dump();
    }
    EXPECT_EQ(json["samples"][0]["reason"], "not encoded: the module is written as plain XM");
    EXPECT_EQ(json["samples"][0]["reason_code"], "not_encoded_for_plain_xm");
}

TEST_F(CliPlayers, ForLibxmp45IsPlayersLibxmp45) {
    const std::string in = Write("song.xm", SongWithATinySample());
    int status = 0;
    RunCli({"compress", "-q", "3", "--for-libxmp-4.5", in, "-o", dir_ + "/a.oxm"}, status);
    EXPECT_EQ(status, 0);
    // The same input under the two spellings must give byte-identical outputs, and those outputs
    // must differ from the input, so the module was not kept plain.
    RunCli({"compress", "-q", "3", "--players", "libxmp-4.5", in, "-o", dir_ + "/b.oxm"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFileBytes(dir_ + "/a.oxm"), ReadFileBytes(dir_ + "/b.oxm"));
    EXPECT_NE(ReadFileBytes(dir_ + "/a.oxm"), ReadFileBytes(in));
}

// libxmp 4.5 refuses the OXM of a module whose file ends inside an
// instrument header (a tracker that stopped writing): under the option such
// a module stays plain, and without it the row says libxmp 4.5 refuses it.
TEST_F(CliPlayers, ForLibxmp45KeepsAModuleWithACutInstrumentHeaderPlain) {
    XmPlan plan = SongWithATinySample();
    // The empty instrument pushed here is instrument 3, the one named in the messages below.
    plan.instruments.push_back(InstrumentPlan{});
    Bytes file = BuildXm(plan);
    file.resize(file.size() - 200);  // 63 of the last instrument's 263 header bytes are there
    WriteFileBytes(dir_ + "/cut.xm", file);
    int status = 0;
    const auto json = nlohmann::json::parse(
        RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "--json", dir_ + "/cut.xm", "-o", dir_ + "/cut.out"}, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json["players"]["plain_because"],
              "the file ends inside the header of instrument 3; libxmp 4.5 refuses such an OXM");
    for (const auto& row : json["samples"]) EXPECT_EQ(row["encodes"], 0) << row.dump();
    // The plain output is the truncated file as it stands, with nothing restored.
    EXPECT_EQ(ReadFileBytes(dir_ + "/cut.out"), file);
    const std::string own = RunCli({"compress", "-q", "3", dir_ + "/cut.xm", "-o", dir_ + "/cut.oxm"}, status);
    EXPECT_NE(own.find("Misplayed by: libxmp 4.5 refuses it: the file ends inside the header of instrument 3"),
              std::string::npos)
        << own;
}

TEST_F(CliPlayers, PlayersTakesOnlyTheNamesOfKnownPlayers) {
    const std::string in = Write("song.xm", SongWithATinySample());
    // Each list fails in its own way: a name missing its hyphen, a shortened name, only a
    // separator, and nothing at all.
    for (const char* list : {"libxmp4.5", "modplug", ",", ""}) {
        SCOPED_TRACE(list);
        // RunCommandLine is called directly with 2>&1 because the usage message goes to standard
        // error, which RunCli discards.
        CommandRun run = RunCommandLine(ShellQuoted(TARVEX_CLI_PATH) + " compress --players " + ShellQuoted(list) + " " +
                                        ShellQuoted(in) + " -o " + ShellQuoted(dir_ + "/x.oxm") + " 2>&1");
        // Exit status 2 for a bad --players list; the check below shows that no output file is
        // created either.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find("takes a list of libopenmpt, libxmp, libxmp-4.5, libmodplug and dumb"), std::string::npos)
            << run.out;
        EXPECT_FALSE(fs::exists(dir_ + "/x.oxm"));
    }
}

}  // namespace
