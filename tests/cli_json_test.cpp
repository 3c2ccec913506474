// tarvex-cli's JSON output checked against docs/tarvex-cli.schema.json: the
// real output of every command, and the check itself on outputs with a key
// renamed or a type changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "XmBuilder.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The part of JSON Schema the file uses: $ref within the file, oneOf, type
// (a name or a list), enum, properties, required, additionalProperties false
// and items. A keyword outside that part is a fault of the schema, so that
// nothing in it goes unchecked.
class tSchemaCheck {
public:
    explicit tSchemaCheck(json root) : root_(std::move(root)) {}

    // The first place where value breaks schema, "" when it conforms.
    std::string Fault(const json& value, const json& schema, const std::string& at = "$") const {
        static const std::set<std::string> known = {"$schema", "$id",      "title",    "description",
                                                    "$defs",   "$ref",     "oneOf",    "type",
                                                    "enum",    "properties", "required", "additionalProperties",
                                                    "items"};
        for (const auto& item : schema.items())
            if (!known.count(item.key())) return at + ": the schema uses " + item.key() + ", which is not checked";
        if (schema.contains("$ref")) {
            const std::string ref = schema["$ref"];
            const std::string prefix = "#/$defs/";
            if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size())))
                return at + ": unknown reference " + ref;
            if (const std::string f = Fault(value, root_["$defs"][ref.substr(prefix.size())], at); !f.empty()) return f;
        }
        if (schema.contains("oneOf")) {
            int matches = 0;
            std::string faults;
            for (const json& option : schema["oneOf"]) {
                const std::string f = Fault(value, option, at);
                if (f.empty()) ++matches;
                else faults += "\n  " + f;
            }
            if (matches != 1) return at + ": matches " + std::to_string(matches) + " of oneOf" + faults;
        }
        if (schema.contains("type")) {
            const json& type = schema["type"];
            bool any = false;
            for (const json& name : type.is_array() ? type : json::array({type})) any = any || IsType(value, name);
            if (!any) return at + ": " + value.dump() + " is not of type " + type.dump();
        }
        if (schema.contains("enum")) {
            bool listed = false;
            for (const json& allowed : schema["enum"]) listed = listed || allowed == value;
            if (!listed) return at + ": " + value.dump() + " is not one of " + schema["enum"].dump();
        }
        if (value.is_object()) {
            if (schema.contains("required"))
                for (const json& key : schema["required"])
                    if (!value.contains(key.get<std::string>())) return at + ": no key " + key.get<std::string>();
            const json properties = schema.value("properties", json::object());
            if (schema.contains("additionalProperties") && schema["additionalProperties"] != false)
                return at + ": only additionalProperties false is checked";
            for (const auto& item : value.items()) {
                if (properties.contains(item.key())) {
                    if (const std::string f = Fault(item.value(), properties[item.key()], at + "." + item.key()); !f.empty())
                        return f;
                } else if (schema.contains("additionalProperties")) {
                    return at + ": unknown key " + item.key();
                }
            }
        }
        if (value.is_array() && schema.contains("items"))
            for (size_t i = 0; i < value.size(); ++i)
                if (const std::string f = Fault(value[i], schema["items"], at + "[" + std::to_string(i) + "]"); !f.empty())
                    return f;
        return "";
    }

    // Against the whole file (any command's object).
    std::string Fault(const json& value) const { return Fault(value, root_); }
    // Against one command's object, named in $defs.
    std::string FaultAs(const json& value, const std::string& def) const {
        return Fault(value, json{{"$ref", "#/$defs/" + def}});
    }

private:
    static bool IsType(const json& value, const json& name) {
        if (name == "object") return value.is_object();
        if (name == "array") return value.is_array();
        if (name == "string") return value.is_string();
        if (name == "integer") return value.is_number_integer();
        if (name == "number") return value.is_number();
        if (name == "boolean") return value.is_boolean();
        if (name == "null") return value.is_null();
        ADD_FAILURE() << "unknown type " << name;
        return false;
    }

    json root_;
};

json Schema() {
    std::ifstream in(TARVEX_SCHEMA_PATH);
    EXPECT_TRUE(in) << TARVEX_SCHEMA_PATH;
    return json::parse(in);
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
    tSchemaCheck check_{Schema()};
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
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        const std::vector<json> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), c.defs.size()) << shown << "\n" << r.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(check_.FaultAs(lines[i], c.defs[i]), "") << shown;
            EXPECT_EQ(check_.Fault(lines[i]), "") << shown;
            EXPECT_EQ(lines[i]["schema_version"], 2) << shown;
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
        }
    }
    // What the cases were written to reach, so that each part of the schema meets real output.
    for (const char* part : {"info", "decompress", "compress_file", "error", "compare", "song", "ogg measured",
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

TEST_F(CliJson, TheCheckFailsWhenAKeyIsRenamedOrATypeChanges) {
    const std::string song = dir_ + "/song.xm";
    WriteFileBytes(song, BuildXm(EveryKindPlan()));
    const CliRun r = Cli({"compress", "--json", "-q", "2", song, "-o", dir_ + "/song.oxm"});
    ASSERT_EQ(r.status, 0);
    const json good = json::parse(r.out);
    ASSERT_EQ(check_.FaultAs(good, "compress_file"), "");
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
        EXPECT_NE(check_.FaultAs(bad, "compress_file"), "") << m.what;
        EXPECT_NE(check_.Fault(bad), "") << m.what;
    }
    // A keyword the check does not read is refused rather than passed over.
    EXPECT_NE(check_.Fault(json(1), json{{"minimum", 0}}), "");
}

}  // namespace
