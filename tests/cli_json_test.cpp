// tarvex-cli's JSON output checked against docs/tarvex-cli.schema.json with
// python3-jsonschema: the real output of every command, and outputs with a
// key renamed or a type changed, which the schema must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "XmBuilder.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each value checked against docs/tarvex-cli.schema.json by
// python3-jsonschema (tests/validate_json.py): against the whole schema and,
// for a named command's object, against its $defs entry. One answer per
// value, in order: "ok" or "fault: " and where.
std::vector<std::string> SchemaFaults(const std::vector<std::pair<std::string, json>>& values) {
    const std::string dir = MakeTempFolder("schema");
    std::string cases;
    for (const auto& [def, value] : values) cases += def + "\t" + value.dump() + "\n";
    WriteFileBytes(dir + "/cases", Bytes(cases.begin(), cases.end()));
    const CommandRun run = RunCommandLine(ShellQuoted(TARVEX_PYTHON) + " " + ShellQuoted(TARVEX_VALIDATE_JSON) + " " +
                                          ShellQuoted(TARVEX_SCHEMA_PATH) + " < " + ShellQuoted(dir + "/cases"));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> answers;
    std::stringstream ss(run.out);
    for (std::string line; std::getline(ss, line);) answers.push_back(line);
    EXPECT_EQ(answers.size(), values.size()) << run.out;
    answers.resize(values.size(), "no answer");
    return answers;
}

struct CliRun {
    int status;
    std::string out;
};

CliRun Cli(const std::vector<std::string>& args) {
    std::string command = ShellQuoted(TARVEX_CLI_PATH);
    for (const auto& a : args) command += " " + ShellQuoted(a);
    const CommandRun run = RunCommandLine(command + " 2>/dev/null");
    return {run.status, run.out};
}

std::vector<json> Lines(const std::string& out) {
    std::vector<json> lines;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) lines.push_back(json::parse(line));
    return lines;
}

// A song with every kind of sample a row can report: a tone that shrinks,
// a 16-bit tone, one too small for a bitstream, an ADPCM sample and an
// empty one.
XmPlan EveryKindPlan() {
    XmPlan plan;
    plan.title = "json song";
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 16)}};
    InstrumentPlan a;
    a.samples = {ToneSample("tone 8", 20000, false, 1), ToneSample("tone 16", 8000, true, 2, 12)};
    InstrumentPlan b;
    b.samples = {{"tiny", false, DeltaBlock8({1, 2, 3, 4})}, AdpcmSample("packed", 101), {"empty", false, {}}};
    plan.instruments = {a, b};
    return plan;
}

class CliJson : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("cli-json"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(CliJson, EveryCommandsOutputFollowsTheSchema) {
    const std::string song = dir_ + "/song.xm";
    WriteFileBytes(song, BuildXm(EveryKindPlan()));
    const std::string noise = dir_ + "/noise.xm";
    WriteFileBytes(noise, Bytes(300, 'z'));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> defs;  // one per line printed
        std::vector<std::string> failed = {};  // the file each error object names, in order
    };
    const std::string oxm = dir_ + "/song.oxm";
    const std::vector<Case> cases = {
        {{"info", "--json", song}, 0, {"info"}},
        {{"compress", "--json", "-q", "3.3", song, "-o", oxm}, 0, {"compress_file"}},
        // The Ogg samples come as they are; the song is rendered and compared.
        {{"info", "--json", oxm}, 0, {"info"}},
        {{"compress", "--json", "--verify", "--seconds", "2", oxm, "-o", dir_ + "/again.oxm"}, 0, {"compress_file"}},
        {{"compress", "--json", "--target-snr", "200", "-d", dir_ + "/out", song, noise}, 1, {"compress_file", "error"}, {noise}},
        {{"compress", "--json", "--target-nmr", "-6", "--for-libxmp-4.5", song, "-o", dir_ + "/nmr.oxm"}, 0, {"compress_file"}},
        {{"compress", "--json", "--players", "libxmp-4.5,libmodplug", song, "-o", dir_ + "/plain.xm"}, 0, {"compress_file"}},
        {{"compress", "--json", "--target-odg", "-1", song, "-o", dir_ + "/graded.oxm"}, 0, {"compress_file"}},
        {{"decompress", "--json", oxm, "-o", dir_ + "/back.xm"}, 0, {"decompress"}},
        {{"compare", "--json", "--seconds", "2", song, oxm}, 0, {"compare"}},
        // Every command prints the error object for a file it fails on.
        {{"info", "--json", noise}, 1, {"error"}, {noise}},
        {{"info", "--json", dir_ + "/none.xm"}, 1, {"error"}, {dir_ + "/none.xm"}},
        {{"decompress", "--json", noise, "-o", dir_ + "/noise.out.xm"}, 1, {"error"}, {noise}},
        {{"decompress", "--json", oxm, "-o", oxm}, 1, {"error"}, {oxm}},
        {{"compare", "--json", song, noise}, 1, {"error"}, {noise}},
        {{"compare", "--json", dir_ + "/none.xm", song}, 1, {"error"}, {dir_ + "/none.xm"}},
        // No file of a batch can be written: each says so.
        {{"compress", "--json", "-d", dir_ + "/missing", song, noise}, 1, {"error", "error"}, {song, noise}},
    };
    fs::create_directory(dir_ + "/out");
    std::set<std::string> seen;
    std::vector<std::pair<std::string, json>> printed;  // each line with the object its command prints
    std::vector<std::string> printedBy;
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        const std::vector<json> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), c.defs.size()) << shown << "\n" << r.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            printed.emplace_back(c.defs[i], lines[i]);
            printedBy.push_back(shown);
            EXPECT_EQ(lines[i]["schema_version"], 3) << shown;
            seen.insert(c.defs[i]);
            if (c.defs[i] == "error") {
                // The file named is the one that failed, as the command line names it.
                const size_t k = size_t(std::count(c.defs.begin(), c.defs.begin() + long(i), "error"));
                ASSERT_LT(k, c.failed.size()) << shown;
                EXPECT_EQ(lines[i]["file"], c.failed[k]) << shown;
                EXPECT_FALSE(lines[i]["error"].get<std::string>().empty()) << shown;
            }
            if (c.defs[i] != "compress_file") continue;
            for (const json& row : lines[i]["samples"]) seen.insert(row["stored"].get<std::string>() + " " + row["figures"].get<std::string>());
            if (lines[i].contains("song")) seen.insert("song");
            if (lines[i].contains("grade")) seen.insert("grade");
        }
    }
    const std::vector<std::string> faults = SchemaFaults(printed);
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "ok") << printedBy[i] << "\n" << printed[i].second.dump();
    // What the cases were written to reach, so that each part of the schema meets real output.
    for (const char* part : {"info", "decompress", "compress_file", "error", "compare", "song", "grade", "ogg measured",
                                    "adpcm none", "delta none", "ogg as loaded"})
        EXPECT_TRUE(seen.count(part)) << part;
}

TEST_F(CliJson, RowsSayWhatTheFileStoresWithTheQualityAsTyped) {
    const std::string song = dir_ + "/song.xm";
    WriteFileBytes(song, BuildXm(EveryKindPlan()));
    const CliRun r = Cli({"compress", "--json", "-q", "3.3", song, "-o", dir_ + "/song.oxm"});
    ASSERT_EQ(r.status, 0);
    // The quality prints as the table shows it, not as the float's double.
    EXPECT_NE(r.out.find("\"quality\":3.3,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3.299999"), std::string::npos) << r.out;
    const json file = json::parse(r.out);
    ASSERT_EQ(file["sample_count"], 5);
    ASSERT_EQ(file["samples"].size(), 5u);
    const json& tone = file["samples"][0];
    EXPECT_EQ(tone["stored"], "ogg");
    EXPECT_EQ(tone["figures"], "measured");
    EXPECT_TRUE(tone["snr_db"].is_number());
    EXPECT_EQ(tone["failed"], false);
    EXPECT_TRUE(tone["reason"].is_null());
    EXPECT_TRUE(tone["reason_code"].is_null());
    const json& adpcm = file["samples"][3];
    EXPECT_EQ(adpcm["name"], "packed");
    EXPECT_EQ(adpcm["stored"], "adpcm");
    EXPECT_TRUE(adpcm["quality"].is_null());
    EXPECT_TRUE(adpcm["snr_db"].is_null());
    // The stored total counts each sample stored as Ogg at its bitstream's
    // size, the ADPCM one at its block's (16 bytes of table, two values a
    // byte) and every other at its values' size.
    int64_t stored = 0;
    for (const json& row : file["samples"]) {
        const int64_t raw = row["raw_length"].get<int64_t>();
        stored += row["stored"] == "ogg" ? row["ogg_length"].get<int64_t>()
                  : row["stored"] == "adpcm" ? 16 + (raw + 1) / 2
                                             : raw;
    }
    EXPECT_EQ(file["stored_total"], stored);
    EXPECT_EQ(file["failed_count"], 0);
}

TEST_F(CliJson, EachKeyMeansOneThingInEveryCommand) {
    const std::string song = dir_ + "/song.xm", oxm = dir_ + "/song.oxm";
    WriteFileBytes(song, BuildXm(EveryKindPlan()));
    const CliRun c = Cli({"compress", "--json", "-q", "2", song, "-o", oxm});
    ASSERT_EQ(c.status, 0);
    const json file = json::parse(c.out);
    const CliRun i = Cli({"info", "--json", oxm});
    ASSERT_EQ(i.status, 0);
    const json info = json::parse(i.out);
    ASSERT_EQ(info["samples"].size(), file["samples"].size());
    int64_t blocks = 0;
    for (size_t k = 0; k < file["samples"].size(); ++k) {
        SCOPED_TRACE(k);
        const json& row = file["samples"][k];
        const json& listed = info["samples"][k];
        // "stored": how the file stores the sample, in the file compress
        // wrote and in that file as info reads it.
        EXPECT_EQ(listed["stored"], row["stored"]);
        EXPECT_FALSE(listed.contains("form"));
        // info counts a block's bytes; an Ogg block holds a 4-byte prefix
        // before the bitstream compress counts.
        if (row["stored"] == "ogg") {
            EXPECT_EQ(listed["block_length"], row["ogg_length"].get<int64_t>() + 4);
        }
        blocks += listed["block_length"].get<int64_t>();
    }
    // stored_total follows the window's rule: bitstreams without prefixes.
    int64_t prefixes = 0;
    for (const json& row : file["samples"]) prefixes += row["stored"] == "ogg" ? 4 : 0;
    EXPECT_EQ(file["stored_total"].get<int64_t>() + prefixes, blocks);
    // "seconds" is a render's length; compress's time is elapsed_seconds.
    EXPECT_FALSE(file.contains("seconds"));
    EXPECT_TRUE(file["elapsed_seconds"].is_number());
    const CliRun r = Cli({"compare", "--json", "--seconds", "0.05", song, oxm});
    ASSERT_EQ(r.status, 0);
    EXPECT_NEAR(json::parse(r.out)["seconds"].get<double>(), 0.05, 0.001);
}

// The schema is strict enough to tell a renamed key or a changed type.
TEST_F(CliJson, TheSchemaRefusesARenamedKeyOrAChangedType) {
    const std::string song = dir_ + "/song.xm";
    WriteFileBytes(song, BuildXm(EveryKindPlan()));
    const CliRun r = Cli({"compress", "--json", "-q", "2", song, "-o", dir_ + "/song.oxm"});
    ASSERT_EQ(r.status, 0);
    const json good = json::parse(r.out);
    std::vector<std::pair<std::string, json>> values = {{"compress_file", good}};
    struct Mutation {
        const char* what;
        std::function<void(json&)> change;
    };
    const auto rename = [](json& object, const std::string& from, const std::string& to) {
        object[to] = object[from];
        object.erase(from);
    };
    const std::vector<Mutation> mutations = {
        {"stored_total renamed to ogg_total", [&](json& j) { rename(j, "stored_total", "ogg_total"); }},
        {"samples renamed to details", [&](json& j) { rename(j, "samples", "details"); }},
        {"a row's snr_db renamed to snr", [&](json& j) { rename(j["samples"][0], "snr_db", "snr"); }},
        {"failed_count a boolean", [](json& j) { j["failed_count"] = false; }},
        {"a row's failed a number", [](json& j) { j["samples"][0]["failed"] = 0; }},
        {"sample_count an array", [](json& j) { j["sample_count"] = json::array(); }},
        {"a quality as text", [](json& j) { j["samples"][0]["quality"] = "q2"; }},
        {"stored said as delta for adpcm under another name", [](json& j) { j["samples"][3]["stored"] = "packed"; }},
        {"schema_version missing", [](json& j) { j.erase("schema_version"); }},
        {"schema_version of another version", [](json& j) { j["schema_version"] = 1; }},
        {"elapsed_seconds renamed to seconds", [&](json& j) { rename(j, "elapsed_seconds", "seconds"); }},
        {"unchanged a number", [](json& j) { j["unchanged"] = 0; }},
        {"a played note's key renamed", [&](json& j) { rename(j["samples"][0]["played"], "notes", "count"); }},
        {"a key added", [](json& j) { j["ogg_total"] = 1; }},
    };
    for (const Mutation& m : mutations) {
        json bad = good;
        m.change(bad);
        // Against the whole schema alone ("-") and as what compress prints.
        values.emplace_back("-", bad);
        values.emplace_back("compress_file", bad);
    }
    const std::vector<std::string> faults = SchemaFaults(values);
    EXPECT_EQ(faults[0], "ok");
    for (size_t i = 1; i < faults.size(); ++i)
        EXPECT_EQ(faults[i].rfind("fault: ", 0), 0u) << mutations[(i - 1) / 2].what << ": " << faults[i];
}

}  // namespace
