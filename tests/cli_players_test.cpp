// tarvex-cli's options for players: --for-libxmp-4.5, --allow-wide-residues,
// and what its rows and JSON say of the players that misplay an output.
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
    std::string command = ShellQuoted(TARVEX_CLI_PATH);
    for (const auto& a : args) command += " " + ShellQuoted(a);
    CommandRun run = RunCommandLine(command + " 2>/dev/null");
    status = run.status;
    return std::move(run.out);
}

class CliPlayers : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("cli-players"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string& name, const XmPlan& plan) {
        WriteFileBytes(dir_ + "/" + name, BuildXm(plan));
        return dir_ + "/" + name;
    }
    std::string dir_;
};

// A song of two tones and a 4-byte sample (no bitstream is that small).
XmPlan SongWithATinySample() {
    XmPlan plan;
    plan.playable = true;
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 16)}};
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 20000, false, 1), ToneSample("wide", 8000, true, 2)}},
                        InstrumentPlan{{{"tiny", false, DeltaBlock8({1, 2, 3, 4})}}}};
    return plan;
}

TEST_F(CliPlayers, TheRowAndTheJsonNameThePlayersThatMisplayAMixedOutput) {
    const std::string in = Write("song.xm", SongWithATinySample());
    int status = 0;
    const std::string text = RunCli({"compress", "-q", "3", in, "-o", dir_ + "/mixed.oxm"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("Misplayed by: libxmp 4.5 misplays it: 1 delta samples beside Ogg ones"), std::string::npos) << text;

    const auto json = nlohmann::json::parse(RunCli({"compress", "-q", "3", "--json", in, "-o", dir_ + "/mixed.oxm"}, status));
    ASSERT_EQ(json["players"]["misplayed_by"].size(), 1u) << json.dump();
    EXPECT_EQ(json["players"]["misplayed_by"][0]["player"], "libxmp 4.5");
    EXPECT_FALSE(json["players"].contains("plain_because"));
}

TEST_F(CliPlayers, ForLibxmp45StoresEverySampleAsOggAndLibopenmptPlaysIt) {
    const std::string in = Write("song.xm", SongWithATinySample());
    int status = 0;
    const auto json =
        nlohmann::json::parse(RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "--json", in, "-o", dir_ + "/all.oxm"}, status));
    EXPECT_EQ(status, 0);
    for (const auto& row : json["samples"]) EXPECT_EQ(row["stored"], "ogg") << row.dump();
    EXPECT_TRUE(json["players"]["misplayed_by"].empty()) << json.dump();
    const auto before = RenderWithLibopenmpt(ReadFileBytes(in), 10);
    const auto after = RenderWithLibopenmpt(ReadFileBytes(dir_ + "/all.oxm"), 10);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.size(), before.size());
}

TEST_F(CliPlayers, ForLibxmp45KeepsAModuleItCannotWriteAllAsOggPlainAndSaysWhy) {
    XmPlan plan;
    std::vector<SamplePlan> crowd;
    for (int i = 0; i < 17; ++i) crowd.push_back(ToneSample("crowd", 6000, false, static_cast<unsigned>(i)));
    plan.instruments = {InstrumentPlan{crowd}};
    const std::string in = Write("crowd.xm", plan);
    int status = 0;
    const std::string text = RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "-d", dir_ + "/out", in}, status);
    EXPECT_NE(status, 0);  // no such folder yet
    fs::create_directory(dir_ + "/out");
    const std::string written = RunCli({"compress", "-q", "3", "--for-libxmp-4.5", "-d", dir_ + "/out", in}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(written.find("Written as plain XM for libxmp 4.5: instrument 1 has 17 samples"), std::string::npos) << written;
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
    const auto checked = nlohmann::json::parse(RunCli({"compress", "-q", "-1", "--json", in, "-o", dir_ + "/a.oxm"}, status));
    const auto allowed = nlohmann::json::parse(
        RunCli({"compress", "-q", "-1", "--allow-wide-residues", "--json", in, "-o", dir_ + "/b.oxm"}, status));
    EXPECT_EQ(checked["samples"][0]["quality"], 0.0);
    EXPECT_EQ(allowed["samples"][0]["quality"], -1.0);
    EXPECT_TRUE(checked["players"]["misplayed_by"].empty());
    ASSERT_EQ(allowed["players"]["misplayed_by"].size(), 1u);
    EXPECT_NE(allowed["players"]["misplayed_by"][0]["why"].get<std::string>().find("residue range"), std::string::npos);
}

}  // namespace
