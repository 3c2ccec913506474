// tarvex-cli as a user runs it: info, decompress, compress, errors, and the
// files it writes judged by libopenmpt.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <libopenmpt/libopenmpt.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LibopenmptRender.h"
#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the keys in the order printed

namespace {

// The outcome of one run of the command line: the exit status as RunCommandLine reports it,
// everything written to stdout, and everything written to stderr, read back from a file.
struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// Copies the bytes one for one into a string, with no check of any encoding, so file names and
// messages that are not UTF-8 pass through unchanged.
std::string StringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds one shell command line from the program path and each quoted argument, sends stderr to a
// temporary file, and then reads that file back and removes it.
CliRun Cli(const std::vector<std::string>& args) {
    static int counter = 0;
    // The process id and a counter that rises on each call make the stderr file name unique, so
    // two calls, or two test processes running at once, never share one file.
    const std::string errFile = fs::temp_directory_path() / ("tarvex-cli-err-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::string command = ShellQuoted(TARVEX_CLI_PATH);
    for (const auto& a : args) command += " " + ShellQuoted(a);
    // Stdout comes back from the run itself, while stderr goes to the file; this keeps the two
    // streams apart, so the tests can require an empty stdout on errors and an empty stderr on
    // help.
    const CommandRun run = RunCommandLine(command + " 2>" + ShellQuoted(errFile));
    CliRun r;
    r.status = run.status;
    r.out = run.out;
    const Bytes err = ReadFileBytes(errFile);
    r.err.assign(err.begin(), err.end());
    fs::remove(errFile);
    return r;
}

// A small module of three instruments, the middle one with no samples, so it holds three samples
// in all (indices 0, 1 and 2): an 8-bit tone of 20000 values, a 16-bit tone of 8000 values and a
// 4-byte sample. That gives 20000 + 2·8000 + 4 = 36004 bytes of raw sample data.
XmPlan SongPlan() {
    XmPlan plan;
    plan.title = "cli song";
    plan.patterns = {{Bytes(64, 0x80)}};
    InstrumentPlan a;
    // The 12 passed with the 16-bit tone raises its rate by an octave above 8363 Hz, to 16726 Hz,
    // the figure that info prints and that the fake encoder below looks for.
    a.samples = {ToneSample("tone 8", 20000, false, 1), ToneSample("tone 16", 8000, true, 2, 12)};
    InstrumentPlan empty;
    InstrumentPlan b;
    // Four delta values are too few for any Ogg bitstream, so this sample always stays as deltas
    // and gives a fixed stored length of 4.
    b.samples = {{"tiny", false, DeltaBlock8({1, 2, 3, 4})}};
    plan.instruments = {a, empty, b};
    // Bytes after the last sample's data, so the tests can check that what follows the samples
    // comes back unchanged.
    plan.trailing = {'e', 'n', 'd'};
    return plan;
}

// Each test gets a fresh temporary folder, which is removed afterwards; Write puts a file there
// and returns its full path for use on the command line.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempFolder("cli"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string& name, const Bytes& b) {
        WriteFileBytes(dir_ + "/" + name, b);
        return dir_ + "/" + name;
    }
    std::string dir_;
};

// Text and JSON output of info on the three-sample song.
TEST_F(CliTest, InfoListsEverySample) {
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    const CliRun r = Cli({"info", song});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Title: cli song"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tone 16"), std::string::npos);
    // 16726 is the rate of "tone 16" (8363 Hz one octave up), so the text output shows each
    // sample's rate.
    EXPECT_NE(r.out.find("16726"), std::string::npos);
    const CliRun j = Cli({"info", "--json", song});
    ASSERT_EQ(j.status, 0);
    // rfind with a start of 0 only matches at position 0, so this checks the start of the JSON:
    // the schema version, then the keys in their printed order, up to data_offset, whose value
    // depends on the layout and is left out.
    EXPECT_EQ(j.out.rfind("{\"schema_version\":3,\"title\":\"cli song\",\"sample_count\":3,\"samples\":[{\"index\":0,\"name\":\"tone 8\",\"bits\":8,\"rate\":8363,"
                          "\"raw_length\":20000,\"block_length\":20000,\"stored\":\"delta\",\"channels\":1,\"data_offset\":",
                          0),
              0u)
        << j.out;
    EXPECT_NE(j.out.find("\"index\":2,\"name\":\"tiny\""), std::string::npos);
}

TEST_F(CliTest, DecompressGivesRealModulesBackByteForByte) {
    // Skipped where no "real" corpus is present; with one present, at least 20 modules are needed
    // so that the loop covers enough files.
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const auto files = CorpusFiles("real");
    ASSERT_GE(files.size(), 20u) << "too few modules in " << CorpusDir() << "/real";
    for (const auto& path : files) {
        const std::string out = dir_ + "/out.xm";
        // Each real module must come back byte for byte, the whole file and not only its samples.
        const CliRun r = Cli({"decompress", path, "-o", out});
        ASSERT_EQ(r.status, 0) << path << r.err;
        EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(path)) << path;
    }
}

// The shapes the corpus teaches, without the corpus.
TEST_F(CliTest, DecompressGivesUnusualModulesBackByteForByte) {
    // Each unusual module is written under its own name, and its output gets a distinct name, so a
    // failure can be traced to one module.
    for (const auto& u : UnusualModules()) {
        SCOPED_TRACE(u.name);
        const std::string in = Write(u.name + ".xm", u.file), out = dir_ + "/" + u.name + ".out.xm";
        const CliRun r = Cli({"decompress", in, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFileBytes(out), u.file);
    }
}

// Runtime errors exit 1 with one line that names the file, and usage errors exit 2 with a line
// that points to the help.
TEST_F(CliTest, ErrorsAndUsage) {
    const std::string target = Write("keep.xm", {'o', 'l', 'd'});
    const std::string bad = Write("bad.xm", Bytes(100, 'x'));
    // A decompress that fails must leave an existing output untouched: the file that held "old"
    // still does afterwards.
    CliRun r = Cli({"decompress", bad, "-o", target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: " + bad + ": Not a valid XM header: it does not start with 'Extended Module: '\n");
    EXPECT_EQ(ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
    // Every command names the file, and says why it is no module.
    const std::string empty = Write("empty.xm", {});
    // The same empty input goes to all three commands, and each must give the same message after
    // the file name.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", empty}, {"decompress", empty, "-o", target}, {"compress", empty, "-o", dir_ + "/empty.oxm"}}) {
        r = Cli(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "tarvex-cli: " + empty + ": Not a valid XM header: the file is empty\n") << args[0];
    }
    r = Cli({"info", bad});
    EXPECT_EQ(r.err, "tarvex-cli: " + bad + ": Not a valid XM header: it does not start with 'Extended Module: '\n");
    r = Cli({"info", dir_ + "/none.xm"});
    EXPECT_EQ(r.status, 1);
    // A missing input gives the message with the path twice: once as the file being processed,
    // once inside the open error.
    EXPECT_EQ(r.err, "tarvex-cli: " + dir_ + "/none.xm: Cannot open file " + dir_ + "/none.xm: No such file or directory\n");
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    // The output's parent folders do not exist, so the error names the output and then the folder
    // that could not be found.
    r = Cli({"decompress", song, "-o", dir_ + "/no/such/folder.xm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: " + song + ": Cannot create file " + dir_ + "/no/such/folder.xm: " + dir_ +
                         "/no/such: No such file or directory\n");
    // Usage errors: exit 2, nothing on stdout, one line naming the fault and
    // one pointing to the help of the command at hand.
    const std::string out = dir_ + "/out.oxm";
    // One usage error: the arguments, a piece of text that must appear in the first stderr line,
    // and the command whose help the second line names.
    struct UsageCase {
        std::vector<std::string> args;
        std::string says;  // in the first line
        std::string help;  // the help the second line points to
    };
    for (const UsageCase& c : std::vector<UsageCase>{
             {{}, "subcommand is required", "tarvex-cli --help"},
             {{"frobnicate", song}, "unknown command frobnicate", "tarvex-cli --help"},
             {{"--bogus"}, "unknown option --bogus", "tarvex-cli --help"},
             {{"-q", "5", "compress", song}, "unknown option -q", "tarvex-cli --help"},
             {{"info"}, "FILE is required", "tarvex-cli info --help"},
             {{"info", "--bogus", song}, "not expected: --bogus", "tarvex-cli info --help"},
             {{"info", song, song}, "not expected: " + song, "tarvex-cli info --help"},
             {{"decompress", song}, "-o is required", "tarvex-cli decompress --help"},
             {{"decompress", song, "-o"}, "-o: 1 required", "tarvex-cli decompress --help"},
             {{"compress"}, "FILE is required", "tarvex-cli compress --help"},
             {{"compress", song, "-o"}, "-o: 1 required", "tarvex-cli compress --help"},
             {{"compress", song, "-q"}, "-q: 1 required", "tarvex-cli compress --help"},
             {{"compress", "-q", "loud", song, "-o", out}, "-q: not a number: loud", "tarvex-cli compress --help"},
             {{"compress", "-q", "", song, "-o", out}, "-q: not a number", "tarvex-cli compress --help"},
             {{"compress", "-q", "1.5.2", song, "-o", out}, "-q: not a number: 1.5.2", "tarvex-cli compress --help"},
             {{"compress", "-q", "-2", song, "-o", out}, "-q: quality must be from -1 to 10", "tarvex-cli compress --help"},
             {{"compress", "-q11", song, "-o", out}, "-q: quality must be from -1 to 10", "tarvex-cli compress --help"},
             {{"compress", "--target-snr", "0", song, "-o", out}, "--target-snr: target must be above 0 and at most 200 dB", "tarvex-cli compress --help"},
             {{"compress", "--target-snr", "x", song, "-o", out}, "--target-snr: not a number: x", "tarvex-cli compress --help"},
             {{"compress", "--target-nmr", "31", song, "-o", out}, "--target-nmr: target NMR must be from -60 to 30 dB", "tarvex-cli compress --help"},
             {{"compress", "--target-nmr", "-61", song, "-o", out}, "--target-nmr: target NMR must be from -60 to 30 dB", "tarvex-cli compress --help"},
             {{"compress", "--target-nmr", song, "-o", out}, "--target-nmr: not a number: " + song, "tarvex-cli compress --help"},
             // One quality, or one target.
             {{"compress", "-q", "3", "--target-snr", "20", song, "-o", out}, "-q excludes --target-snr", "tarvex-cli compress --help"},
             {{"compress", "--target-nmr", "0", "-q", "3", song, "-o", out}, "excludes", "tarvex-cli compress --help"},
             {{"compress", "--target-snr", "20", "--target-nmr", "0", song, "-o", out}, "--target-snr excludes --target-nmr", "tarvex-cli compress --help"},
             {{"compress", "-j", "0", song, "-o", out}, "-j: takes a number of workers from 1 to 256", "tarvex-cli compress --help"},
             {{"compress", "-j257", song, "-o", out}, "-j: takes a number of workers", "tarvex-cli compress --help"},
             {{"compress", "-j", "-1", song, "-o", out}, "-j: takes a number of workers", "tarvex-cli compress --help"},
             {{"compress", "-j", "abc", song, "-o", out}, "-j: takes a number of workers", "tarvex-cli compress --help"},
             {{"compress", "-j", "2.5", song, "-o", out}, "-j: takes a number of workers", "tarvex-cli compress --help"},
             {{"compress", "-j", "0x10", song, "-o", out}, "-j: takes a number of workers", "tarvex-cli compress --help"},
             {{"compress", "--encoder", "lame", song, "-o", out}, "--encoder: lame not in {libvorbisenc,oggenc}", "tarvex-cli compress --help"},
             {{"compress", song, song, "-o", out}, "-o: takes a single input and no -d", "tarvex-cli compress --help"},
             {{"compress", song, "-d", dir_, "-o", out}, "-o: takes a single input and no -d", "tarvex-cli compress --help"},
             {{"compress", "--version", song}, "not expected: --version", "tarvex-cli compress --help"},
             {{"compress", "--seconds", "5", song, "-o", out}, "--seconds requires --verify", "tarvex-cli compress --help"},
             {{"compress", "-d", dir_, song, dir_ + "/./song.oxm"}, "song.xm and " + dir_ + "/./song.oxm would both be written as",
              "tarvex-cli compress --help"},
         }) {
        // The arguments joined with spaces, used only to label each failure.
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        r = Cli(c.args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // Stderr must have at least one newline, and the text after the first newline is compared
        // whole, so there are exactly two lines.
        const size_t newline = r.err.find('\n');
        ASSERT_NE(newline, std::string::npos) << shown << ": " << r.err;
        const std::string first = r.err.substr(0, newline);
        // A starts-with check: the first line begins with the program's prefix.
        EXPECT_EQ(first.rfind("tarvex-cli: ", 0), 0u) << shown << ": " << r.err;
        EXPECT_NE(first.find(c.says), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(r.err.substr(newline + 1), "Run '" + c.help + "' for more information.\n") << shown;
    }
    // No usage error may create the output named by -o, not even the cases that name it.
    EXPECT_FALSE(fs::exists(out));
    // Nothing half-written stays behind.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Help and version are not errors: each goes to stdout with exit 0 and leaves stderr empty.
TEST_F(CliTest, HelpAndVersionGoToStdoutAndExitZero) {
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> names;  // what the text must name
    };
    // Each case pairs the arguments with pieces of text the help must contain; the last case puts
    // --help after other arguments, one of them a file that does not exist, and still expects the
    // help.
    for (const HelpCase& c : std::vector<HelpCase>{
             {{"--help"},
              {"Usage: tarvex-cli", "info", "decompress", "compress", "--version", "--help", "| --target-odg G] [OPTIONS]",
               "\nExample:\n  tarvex-cli compress "}},
             {{"-h"}, {"Usage: tarvex-cli", "info", "decompress", "compress"}},
             {{"info", "--help"}, {"Usage: tarvex-cli info", "--json", "FILE", "\nExamples:\n  tarvex-cli info song.oxm\n"}},
             {{"decompress", "--help"},
              {"Usage: tarvex-cli decompress", "IN", "-o OUT", "--in-place", "\nExample:\n  tarvex-cli decompress song.oxm -o song.xm\n"}},
             {{"compress", "--help"},
              {"Usage: tarvex-cli compress", "-q QUALITY", "-j WORKERS", "-d OUTDIR", "-o OUT", "--json", "FILE...",
               "| --target-odg G] [OPTIONS] IN -o OUT", "| --target-odg G] [OPTIONS] [-d OUTDIR] FILE...",
               "\nExamples:\n  tarvex-cli compress -q 3 song.xm -o song.oxm\n"}},
             {{"compare", "--help"}, {"Usage: tarvex-cli compare", "\nExample:\n  tarvex-cli compare --seconds 60 song.xm song.oxm\n"}},
             // Help wins over whatever else stands on the line.
             {{"compress", "-j", "2", "nothing.xm", "--help"}, {"Usage: tarvex-cli compress"}},
         }) {
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_EQ(r.err, "") << c.args[0];
        // Each name is a substring check, so the order within the help is not fixed, except where
        // one piece holds several words.
        for (const auto& name : c.names) EXPECT_NE(r.out.find(name), std::string::npos) << name << " in\n" << r.out;
    }
    // compress --help is the help of compress only.
    EXPECT_EQ(Cli({"compress", "--help"}).out.find("decompress"), std::string::npos);
    // The top level lists the commands in one section, and every help fits
    // a terminal of 80 columns.
    const std::string top = Cli({"--help"}).out;
    EXPECT_EQ(top.find("Subcommands"), std::string::npos) << top;
    ASSERT_NE(top.find("Commands:\n"), std::string::npos) << top;
    // The search starts one character after the first "Commands:\n", so a second "Commands:"
    // anywhere later fails the check.
    EXPECT_EQ(top.find("Commands:", top.find("Commands:\n") + 1), std::string::npos) << top;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"info", "--help"}, {"decompress", "--help"}, {"compress", "--help"}, {"compare", "--help"}}) {
        std::stringstream text(Cli(args).out);
        for (std::string line; std::getline(text, line);) {
            size_t shown = 0;
            // Counts characters and not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so
            // "é" (0xC3 0xA9) counts as one column of the 80.
            for (unsigned char c : line) shown += (c & 0xC0) != 0x80;
            EXPECT_LE(shown, 80u) << args[0] << ": " << line;
        }
    }
    const CliRun v = Cli({"--version"});
    EXPECT_EQ(v.status, 0);
    // TARVEX_VERSION comes from the build, so the expected version line follows the built program.
    EXPECT_EQ(v.out, std::string("tarvex-cli ") + TARVEX_VERSION + "\n");
    EXPECT_EQ(v.err, "");
}

// The quality the CLI passes to oggenc, checked through a wrapper script that logs its first
// argument.
TEST_F(CliTest, NumbersMayStartWithAMinusOrStickToTheirOption) {
    // An encoder that notes its quality argument and hands over to the real one.
    fs::create_directory(dir_ + "/bin");
    const std::string log = dir_ + "/quality";
    // The wrapper logs $1 and then restores the test's own PATH before exec, so exec finds the
    // real oggenc and not the wrapper again, which would call itself without end.
    const std::string script = "#!/bin/sh\necho \"$1\" >> " + ShellQuoted(log) + "\nPATH=" + ShellQuoted(getenv("PATH")) +
                               " exec oggenc \"$@\"\n";
    WriteFileBytes(dir_ + "/bin/oggenc", Bytes(script.begin(), script.end()));
    // Without the execute bit the shell could not run the wrapper in place of oggenc.
    fs::permissions(dir_ + "/bin/oggenc", fs::perms::owner_all);
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    struct QualityCase {
        std::vector<std::string> options;
        std::string encoderGets;
    };
    for (const QualityCase& c : std::vector<QualityCase>{
             {{}, "-q0"},
             {{"-q", "-1"}, "-q-1"},
             {{"-q-0.5"}, "-q-0.5"},
             {{"-q", "-0.5", "-j", "1"}, "-q-0.5"},
             {{"-q5"}, "-q5"},
             {{"-j2", "-q", "2.5"}, "-q2.5"},
             {{"-q", "1", "-q", "3"}, "-q3"},  // the last one counts
         }) {
        std::vector<std::string> args = {"compress", "--encoder", "oggenc"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {song, "-o", dir_ + "/song.oxm"});
        // The log is removed before each case so that only that case's encoder runs are counted.
        fs::remove(log);
        // The wrapper's folder goes first on PATH for this one command only, so that an oggenc
        // looked up by name resolves to the wrapper.
        std::string line = "PATH=" + ShellQuoted(dir_ + "/bin") + ":\"$PATH\" " + ShellQuoted(TARVEX_CLI_PATH);
        for (const auto& a : args) line += " " + ShellQuoted(a);
        line += " >/dev/null 2>" + ShellQuoted(dir_ + "/err");
        // std::system gives 0 only when the command exits with status 0; on failure, the CLI's
        // stderr is shown.
        EXPECT_EQ(std::system(line.c_str()), 0) << c.encoderGets << " " << StringOf(ReadFileBytes(dir_ + "/err"));
        std::stringstream seen(StringOf(ReadFileBytes(log)));
        int runs = 0;
        // Each encoder run appends one line, so the count of lines is the count of runs, and every
        // run must have received the same quality.
        for (std::string q; std::getline(seen, q); ++runs) EXPECT_EQ(q, c.encoderGets);
        EXPECT_EQ(runs, 2) << c.encoderGets;  // the 4-byte sample is too small for any bitstream
    }
}

// Names and titles with bytes above 0x7F, quotes, a backslash and control bytes must come out as
// valid JSON that parses back.
TEST_F(CliTest, InfoJsonIsUtf8AndParsesBack) {
    XmPlan plan = SongPlan();
    plan.title = "caf\xE9 \"q\"";
    plan.instruments[0].samples[0].name = "d\xE9j\xE0 vu";
    plan.instruments[0].samples[1].name = "say \"hi\"\x01\\ \x7F";
    const Bytes bytes = BuildXm(plan);
    const std::string song = Write("song.xm", bytes);
    const CliRun r = Cli({"info", "--json", song});
    ASSERT_EQ(r.status, 0) << r.err;
    // The only newline must be the last character: the whole object is on a single line.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const json j = json::parse(r.out);
    // The title byte 0xE9 comes out as the two UTF-8 bytes C3 A9 (é), and the quotes survive the
    // escaping.
    EXPECT_EQ(j["title"], "caf\xC3\xA9 \"q\"");
    const auto m = LoadBytes(bytes);
    ASSERT_EQ(j["samples"].size(), m->Samples.size());
    EXPECT_EQ(j["samples"][0]["name"], "d\xC3\xA9j\xC3\xA0 vu");
    // The quote, backslash, 0x01 and 0x7F must all round-trip through the JSON escaping to the
    // exact bytes of the name.
    EXPECT_EQ(j["samples"][1]["name"], "say \"hi\"\x01\\ \x7F");
    EXPECT_EQ(j["samples"][2]["name"], "tiny");
    // Every row's fields must match what LoadBytes reads from the same bytes, so info and the
    // loader agree on each sample.
    for (size_t i = 0; i < m->Samples.size(); ++i) {
        const tModSample& s = *m->Samples[i];
        const json& js = j["samples"][i];
        EXPECT_EQ(js["index"], i);
        EXPECT_EQ(js["bits"], s.SixteenBit ? 16 : 8);
        EXPECT_EQ(js["rate"], s.SampleRate);
        EXPECT_EQ(js["raw_length"], s.RawData.GetSize());
        EXPECT_EQ(js["block_length"], s.StoredLength);
        EXPECT_EQ(js["stored"], "delta");
        EXPECT_EQ(js["data_offset"], s.DataStart);
    }
}

// With an NMR target, each row reports the figures the quality was chosen by, and the text table
// shows the same NMR.
TEST_F(CliTest, APerceptualTargetsRowsCarryTheFigureItPickedBy) {
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    for (const std::string target : {"-3", "-12"}) {
        SCOPED_TRACE(target);
        const CliRun r = Cli({"compress", "--target-nmr", target, "--json", song, "-o", dir_ + "/out.oxm"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json file = json::parse(r.out);
        const json& tone = file["samples"][0];
        ASSERT_EQ(tone["stored"], "ogg") << tone;
        const double quality = tone["quality"].get<double>();
        // Twice the quality must be whole, so the quality lies on a grid of halves, e.g. 2.5 → 5.
        EXPECT_EQ(quality * 2, std::round(quality * 2));  // on the grid
        ASSERT_TRUE(tone["nmr_db"].is_number()) << tone;
        // The reported NMR meets the target, within a small tolerance of 0.005 dB.
        EXPECT_LE(tone["nmr_db"].get<double>(), std::stod(target) + 0.005);
        EXPECT_GE(tone["band_loss_db"].get<double>(), -kDefaultBandLossLimit - 0.005);
        EXPECT_GE(tone["snr_db"].get<double>(), kNmrSnrFloor - 0.005);
        EXPECT_GE(tone["encodes"].get<int>(), 1);
        // The table shows the same figure in its NMR column.
        const CliRun rows = Cli({"compress", "--target-nmr", target, song, "-o", dir_ + "/rows.oxm"});
        ASSERT_EQ(rows.status, 0) << rows.err;
        char figure[32];
        // The text table shows the NMR with one decimal, so the JSON figure is formatted the same
        // way, e.g. -3.27 → "-3.3 dB".
        std::snprintf(figure, sizeof figure, "%.1f dB", tone["nmr_db"].get<double>());
        EXPECT_NE(rows.out.find(figure), std::string::npos) << rows.out;
    }
}

// A sample kept as stored (an ADPCM block, written back as it came) counts
// in both totals at the size of its block, not of the values it unpacks to.
TEST_F(CliTest, TotalsCountASampleKeptAsStoredAtItsStoredSize) {
    // 1516 bytes of block; with the reserved byte and length field set as here, the test expects
    // the sample to be read as ADPCM with a length field of 3000 values.
    SamplePlan adpcm{"packed", false, Bytes(16 + 1500, 0x21)};
    adpcm.reserved = 0xAD;
    adpcm.lengthField = 3000;
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 6000, false, 1), adpcm}}};
    const std::string in = Write("packed.xm", BuildXm(plan));
    const CliRun r = Cli({"compress", "--json", in, "-o", dir_ + "/packed.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["samples"][1]["stored"], "adpcm");
    EXPECT_EQ(j["samples"][1]["raw_length"], 3000);
    // The raw total counts the ADPCM sample at its 1516-byte block and not at its 3000 values:
    // 6000 + 1516.
    EXPECT_EQ(j["raw_total"], 6000 + 1516);
    // The stored total is the tone's Ogg length plus the same 1516, since the kept block does not
    // change size.
    EXPECT_EQ(j["stored_total"], int64_t(j["samples"][0]["ogg_length"]) + 1516);
    // Without ticks the total with Ogg is the plain module's sample data.
    const CliRun text = Cli({"compress", in, "-o", dir_ + "/again.oxm"});
    // 6000 + 1516 = 7516 in the text report as well.
    EXPECT_NE(text.out.find("Total Raw Sample Data: 7516\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("adpcm  ADPCM: kept as stored"), std::string::npos) << text.out;
}

TEST_F(CliTest, CompressJsonParsesBackWhateverBytesThePathsHold) {
    // 0xFF and a lone 0xC3 do not form valid UTF-8, so the path cannot go into JSON as it stands.
    const std::string odd = Write("odd\xFF\xC3.xm", BuildXm(SongPlan()));  // not UTF-8
    const std::string bad = Write("bad\xE9.xm", Bytes(300, 'z'));
    const std::string good = Write("good.xm", BuildXm(SongPlan()));
    fs::create_directory(dir_ + "/out");
    // Three inputs into one output folder: one good file with an odd name, one that is not a
    // module, and one good file.
    const CliRun r = Cli({"compress", "--json", "-d", dir_ + "/out", odd, bad, good});
    // One failing file makes the exit 1, yet the good files are still written.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir_ + "/out/odd\xFF\xC3.oxm"));
    std::vector<json> lines;
    std::stringstream ss(r.out);
    // Each input gives exactly one line, and each line is a JSON object of its own.
    for (std::string line; std::getline(ss, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Bytes that are no UTF-8 come out as U+FFFD.
    EXPECT_EQ(lines[0]["file"], dir_ + "/odd\xEF\xBF\xBD\xEF\xBF\xBD.xm");
    EXPECT_EQ(lines[0]["output"], dir_ + "/out/odd\xEF\xBF\xBD\xEF\xBF\xBD.oxm");
    EXPECT_EQ(lines[1], (json{{"schema_version", 3},
                              {"file", dir_ + "/bad\xEF\xBF\xBD.xm"},
                              {"error", "Not a valid XM header: it does not start with 'Extended Module: '"}}));
    const json& g = lines[2];
    std::vector<std::string> keys;
    for (const auto& item : g.items()) keys.push_back(item.key());
    // ordered_json keeps the keys in the order they were parsed, so this fixes the order of the
    // top-level keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "file", "output", "sample_count", "raw_total",
                                              "stored_total", "percent_saved", "failed_count", "elapsed_seconds",
                                              "players", "unchanged", "samples"}));
    EXPECT_EQ(g["failed_count"], 0);
    // One row per sample: what it is stored as, at which quality, and why not.
    ASSERT_EQ(g["samples"].size(), 3u);
    const json& tone = g["samples"][0];
    EXPECT_EQ(tone["name"], "tone 8");
    EXPECT_EQ(tone["stored"], "ogg");
    // With no -q or target, the tone is encoded at quality 0.
    EXPECT_EQ(tone["quality"], 0);
    EXPECT_TRUE(tone["snr_db"].is_number());
    // The perceptual figure beside it: under the mask at q0, no band lost.
    ASSERT_TRUE(tone["nmr_db"].is_number()) << tone;
    EXPECT_LT(tone["nmr_db"].get<double>(), 0);
    EXPECT_GE(tone["nmr_frames_over"].get<double>(), 0);
    EXPECT_LE(tone["nmr_frames_over"].get<double>(), 1);
    EXPECT_GT(tone["band_loss_db"].get<double>(), -3);
    EXPECT_LE(tone["band_loss_db"].get<double>(), 0);
    EXPECT_EQ(tone["encodes"], 1);
    const json& tiny = g["samples"][2];
    EXPECT_EQ(tiny["stored"], "delta");
    EXPECT_EQ(tiny["reason"], "does not shrink: too small for a bitstream");
    EXPECT_EQ(tiny["reason_code"], "too_small");
    EXPECT_EQ(tiny["encodes"], 0);
    EXPECT_EQ(g["file"], good);
    EXPECT_EQ(g["output"], dir_ + "/out/good.oxm");
    EXPECT_EQ(g["sample_count"], 3);
    // 20000 + 16000 + 4 bytes of raw sample data for the three samples of SongPlan.
    EXPECT_EQ(g["raw_total"], 36004);
    ASSERT_TRUE(g["stored_total"].is_number_integer());
    const int ogg = g["stored_total"];
    EXPECT_GT(ogg, 0);
    EXPECT_LT(ogg, 36004);
    // Integer arithmetic, as the CLI must do it: for a stored total of 9001, 900100 / 36004 = 25,
    // so 75 percent is saved.
    EXPECT_EQ(g["percent_saved"], 100 - int64_t(ogg) * 100 / 36004);
    ASSERT_TRUE(g["elapsed_seconds"].is_number());
    const double seconds = g["elapsed_seconds"];
    EXPECT_GE(seconds, 0.0);
    // seconds·1000 within 1e-6 of a whole number means the value carries at most three decimals.
    EXPECT_NEAR(seconds * 1000, std::round(seconds * 1000), 1e-6) << "three decimals";
    // The JSON of the good file matches what the module holds: per row the
    // name, the length of its values, how it is stored and the stored size,
    // and the totals summed over the rows.
    const auto written = LoadBytes(ReadFileBytes(dir_ + "/out/good.oxm"));
    ASSERT_EQ(written->Samples.size(), 3u);
    int64_t raw = 0, withOgg = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& row = g["samples"][i];
        const tModSample& s = *written->Samples[i];
        EXPECT_EQ(row["index"], i);
        EXPECT_EQ(row["name"], s.Name);
        EXPECT_EQ(row["raw_length"], s.DataLength);
        const bool ogg = s.LoadedForm == tModSample::tForm::Ogg;
        EXPECT_EQ(row["stored"], ogg ? "ogg" : "delta");
        // An Ogg sample's stored block is 4 bytes longer than its ogg_length, while a delta sample
        // stores exactly its data length.
        if (ogg) EXPECT_EQ(int64_t(row["ogg_length"]) + 4, s.StoredLength);
        else EXPECT_EQ(s.StoredLength, s.DataLength);
        raw += s.DataLength;
        // The sum leaves out those 4 bytes per Ogg sample, which is how the JSON's stored_total
        // must count.
        withOgg += ogg ? s.StoredLength - 4 : s.DataLength;
    }
    EXPECT_EQ(g["raw_total"], raw);
    EXPECT_EQ(g["stored_total"], withOgg);
}

// Loads a file with libopenmpt and returns its sample count (-1 when it refuses it).
int OpenmptSampleCount(const Bytes& file, std::string* type = nullptr) {
    // Loads from memory with no log or error callbacks and no control settings; a null result
    // means libopenmpt refused the file.
    openmpt_module* mod = openmpt_module_create_from_memory2(file.data(), file.size(), nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr);
    if (!mod) return -1;
    const int n = openmpt_module_get_num_samples(mod);
    if (type) {
        // The metadata string is copied into *type and then freed with openmpt_free_string, since
        // libopenmpt owns it.
        const char* t = openmpt_module_get_metadata(mod, "type");
        *type = t;
        openmpt_free_string(t);
    }
    // Render a little audio: the samples must decode.
    float buffer[2 * 1024];
    // Renders 1024 stereo frames at 44100 Hz into 2·1024 floats. The result is ignored; the point
    // is that the samples get decoded.
    openmpt_module_read_interleaved_float_stereo(mod, 44100, 1024, buffer);
    openmpt_module_destroy(mod);
    return n;
}

TEST_F(CliTest, CompressWritesAnOxmThatLibopenmptReadsAndDecompressRestores) {
    const Bytes original = BuildXm(SongPlan());
    const std::string song = Write("song.xm", original);
    const std::string oxm = dir_ + "/song.oxm";
    const CliRun r = Cli({"compress", "-q", "2", song, "-o", oxm});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tone 8"), std::string::npos) << r.out;
    // 36004 is the raw sample data of SongPlan, so the text report must print that total.
    EXPECT_NE(r.out.find("Total Raw Sample Data: 36004"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Percent Savings: "), std::string::npos);

    const Bytes compressed = ReadFileBytes(oxm);
    EXPECT_LT(compressed.size(), original.size());
    std::string type;
    // libopenmpt must open the compressed file, find three samples and name its type "oxm".
    EXPECT_EQ(OpenmptSampleCount(compressed, &type), 3);
    EXPECT_EQ(type, "oxm");

    const auto a = LoadBytes(original);
    const auto c = LoadBytes(compressed);
    ASSERT_EQ(c->Samples.size(), 3u);
    // The tone samples shrink and are stored as Ogg; the 4-byte one stays deltas.
    EXPECT_NE(c->Samples[0]->StoredLength, c->Samples[0]->DataLength);
    EXPECT_NE(c->Samples[1]->StoredLength, c->Samples[1]->DataLength);
    EXPECT_EQ(c->Samples[2]->StoredLength, 4);

    const std::string back = dir_ + "/back.xm";
    ASSERT_EQ(Cli({"decompress", oxm, "-o", back}).status, 0);
    const Bytes restored = ReadFileBytes(back);
    // The Ogg samples decode lossily, so their values may differ; only the sizes and the positions
    // of headers and data are compared.
    ASSERT_EQ(restored.size(), original.size());
    const auto d = LoadBytes(restored);
    for (size_t i = 0; i < 3; ++i) {
        const tModSample& x = *a->Samples[i];
        const tModSample& y = *d->Samples[i];
        EXPECT_EQ(x.DataLength, y.DataLength);
        EXPECT_EQ(x.HeaderStart, y.HeaderStart);
        EXPECT_EQ(x.DataStart, y.DataStart);
    }
    // Outside the sample blocks the files are identical.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + a->Samples[0]->DataStart, restored.begin()));
    // The last 7 bytes are the 4 delta bytes of the tiny sample, which was never encoded, followed
    // by the trailing "end".
    EXPECT_TRUE(std::equal(original.end() - 7, original.end(), restored.end() - 7));
    EXPECT_EQ(OpenmptSampleCount(restored), 3);
}

TEST_F(CliTest, RealModuleCompressesAndLibopenmptPlaysIt) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    // One named module of the corpus; the test is skipped where the corpus lacks it.
    const std::string path = CorpusDir() + "/real/ompt_Arpeggio.xm";
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not in this corpus";
    const CliRun r = Cli({"compress", path, "-o", dir_ + "/a.oxm"});
    ASSERT_EQ(r.status, 0) << path << ": " << r.err;
    const Bytes out = ReadFileBytes(dir_ + "/a.oxm");
    EXPECT_LT(out.size(), fs::file_size(path));
    // The compressed file must be smaller and hold as many samples, as libopenmpt counts them, as
    // the original.
    EXPECT_EQ(OpenmptSampleCount(out), OpenmptSampleCount(ReadFileBytes(path)));
}

// Renders a module with libopenmpt (LibopenmptRender.h).
std::vector<float> Render(const Bytes& file, double seconds) { return RenderWithLibopenmpt(file, seconds); }

// The signal-to-noise ratio of one render against another, in dB.
double RenderSnr(const std::vector<float>& reference, const std::vector<float>& other) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double y = i < other.size() ? other[i] : 0;
        signal += double(reference[i]) * reference[i];
        noise += (reference[i] - y) * (reference[i] - y);
    }
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}

// An oggenc of the test's own, first on PATH for the runs of the command.
class FakeEncoderOnPath {
public:
    // Writes a script that runs the shell text in before and then execs /usr/bin/oggenc with all
    // its arguments, and puts its folder first on PATH in this process, so every command run from
    // here finds it as oggenc.
    FakeEncoderOnPath(const std::string& dir, const std::string& before) : old_(std::getenv("PATH")) {
        fs::create_directories(dir + "/bin");
        const std::string body = "#!/bin/sh\n" + before + "exec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(dir + "/bin/oggenc", Bytes(body.begin(), body.end()));
        fs::permissions(dir + "/bin/oggenc", fs::perms::owner_all);
        setenv("PATH", (dir + "/bin:" + old_).c_str(), 1);
    }
    // Restores the PATH held at construction, so the fake is used only while the object lives.
    ~FakeEncoderOnPath() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// The fake refuses only when its fourth argument is -R16726, the rate of "tone 16", so the other
// tone still encodes.
TEST_F(CliTest, ASampleTheEncoderRefusesStaysDeltasAndTheRestIsCompressed) {
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    // The second sample (16726 Hz) is refused, with the encoder's own words.
    const FakeEncoderOnPath fake(dir_, "[ \"$4\" = -R16726 ] && { echo 'Mode initialisation failed: invalid parameters for quality' >&2; exit 1; }\n");
    for (const bool asJson : {false, true}) {
        std::vector<std::string> args = {"compress", "--encoder", "oggenc", song, "-o", dir_ + "/song.oxm"};
        if (asJson) args.push_back("--json");
        const CliRun r = Cli(args);
        // Written all the same, but not reported as a plain success.
        ASSERT_EQ(r.status, 3) << r.err;
        const std::string reason = "encoder failed: Mode initialisation failed: invalid parameters for quality";
        // One line per failed sample, with its index, name and the encoder's own message, then a
        // summary count.
        EXPECT_EQ(r.err, "tarvex-cli: " + song + ": sample 1 (tone 16): " + reason +
                             "\ntarvex-cli: the encoder failed on 1 sample in 1 file; they stay as deltas\n");
        const auto m = LoadBytes(ReadFileBytes(dir_ + "/song.oxm"));
        EXPECT_EQ(m->Samples[0]->LoadedForm, tModSample::tForm::Ogg);
        EXPECT_EQ(m->Samples[1]->LoadedForm, tModSample::tForm::Delta);
        if (asJson) {
            const json j = json::parse(r.out);
            EXPECT_EQ(j["failed_count"], 1);
            EXPECT_EQ(j["samples"][1]["reason"], reason);
            EXPECT_EQ(j["samples"][1]["failed"], true);
            EXPECT_EQ(j["samples"][0]["failed"], false);
            EXPECT_EQ(j["samples"][1]["stored"], "delta");
        } else {
            std::stringstream rows(r.out);
            std::string line;
            // Reads until the row that names "tone 16"; the loop body is empty because the
            // condition does the work.
            while (std::getline(rows, line) && line.find("tone 16") == std::string::npos) {
            }
            EXPECT_NE(line.find("delta  " + reason), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Samples the encoder failed on: 1\n"), std::string::npos) << r.out;
        }
    }
}

TEST_F(CliTest, ASampleAboveTheEncodersRateStillPlaysAtItsPitch) {
    // A drum at relative note 55, finetune 32: 203402 Hz, which oggenc refuses.
    XmPlan plan;
    // A playable module with a note in its pattern, so that libopenmpt renders sound from the
    // drum.
    plan.playable = true;
    SamplePlan drum = ToneSample("drum", 60000, true, 3, 55);
    drum.finetune = 32;
    drum.loopType = 0;
    plan.instruments = {InstrumentPlan{{drum}}};
    plan.patterns = {{NotePattern({1}, 64, 4, 64)}};
    const Bytes original = BuildXm(plan);
    // The drum's rate is checked first, so the test really covers a rate above the encoder's
    // range.
    ASSERT_EQ(LoadBytes(original)->Samples[0]->SampleRate, 203402);
    const std::string song = Write("drum.xm", original);
    const CliRun r = Cli({"compress", "-q", "4", song, "-o", dir_ + "/drum.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes compressed = ReadFileBytes(dir_ + "/drum.oxm");
    ASSERT_EQ(LoadBytes(compressed)->Samples[0]->LoadedForm, tModSample::tForm::Ogg);
    // The header keeps the rate: libopenmpt plays it at the original's pitch.
    const auto a = Render(original, 0.5), b = Render(compressed, 0.5);
    ASSERT_GT(a.size(), 10000u);
    EXPECT_GT(RenderSnr(a, b), 15);
}

TEST_F(CliTest, AStereoSampleIsKeptAndPlaysExactlyAsBefore) {
    XmPlan plan;
    plan.playable = true;
    // A 16-bit stereo block built from two different tones, one per channel.
    SamplePlan pad{"stereo pad", true, StereoDeltaBlock(TonePcm(40000, true, 1), TonePcm(40000, true, 2), true)};
    pad.stereo = true;
    pad.loopType = 0;
    // A mono sample beside it shrinks, so the output is an OXM.
    plan.instruments = {InstrumentPlan{{pad}}, InstrumentPlan{{ToneSample("mono", 30000, false, 3)}}};
    plan.patterns = {{NotePattern({1}, 64, 4, 64)}};
    const Bytes original = BuildXm(plan);
    const std::string song = Write("pad.xm", original);
    const CliRun r = Cli({"compress", song, "-o", dir_ + "/pad.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("stereo: kept as deltas"), std::string::npos) << r.out;
    const Bytes compressed = ReadFileBytes(dir_ + "/pad.oxm");
    const auto m = LoadBytes(compressed);
    EXPECT_EQ(m->Samples[0]->LoadedForm, tModSample::tForm::Delta);
    EXPECT_EQ(m->Samples[1]->LoadedForm, tModSample::tForm::Ogg);
    const auto a = Render(original, 1.0), b = Render(compressed, 1.0);
    ASSERT_GT(a.size(), 10000u);
    // The render must be loud enough that equality is not just two silences.
    EXPECT_GT(*std::max_element(a.begin(), a.end()), 0.05f);  // it sounds
    // The stereo sample keeps its deltas and the mono one, though lossy, does not sound at all in
    // this pattern, so the two renders must match exactly.
    EXPECT_EQ(a, b);
}

TEST_F(CliTest, EveryRealModuleCompressesAndLibopenmptOpensIt) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const auto files = CorpusFiles("real");
    ASSERT_GE(files.size(), 20u) << "too few modules in " << CorpusDir() << "/real";
    fs::create_directory(dir_ + "/out");
    // All corpus files in one run at quality 0 into one folder.
    std::vector<std::string> args = {"compress", "-q", "0", "-d", dir_ + "/out"};
    args.insert(args.end(), files.begin(), files.end());
    const CliRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& path : files) {
        const std::string stem = fs::path(path).stem().string();
        // A module where nothing shrank keeps the .xm extension, so whichever of the two names
        // exists is read.
        const std::string out = dir_ + "/out/" + stem + (fs::exists(dir_ + "/out/" + stem + ".oxm") ? ".oxm" : ".xm");
        SCOPED_TRACE(out);
        const Bytes written = ReadFileBytes(out);
        ASSERT_FALSE(written.empty());
        // The output must load in libopenmpt with as many samples as the input.
        EXPECT_EQ(OpenmptSampleCount(written), OpenmptSampleCount(ReadFileBytes(path)));
    }
}

TEST_F(CliTest, EveryUnusualModuleCompressesAndLibopenmptOpensIt) {
    fs::create_directory(dir_ + "/out");
    std::vector<std::string> args = {"compress", "-q", "0", "-d", dir_ + "/out"};
    const auto modules = UnusualModules();
    for (const auto& u : modules) args.push_back(Write(u.name + ".xm", u.file));
    const CliRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& u : modules) {
        const std::string stem = dir_ + "/out/" + u.name;
        const std::string out = stem + ".oxm";
        SCOPED_TRACE(out);
        const Bytes written = ReadFileBytes(out);
        ASSERT_FALSE(written.empty());
        // A sample count above 0 guards against both counts being -1, which would make the next
        // check pass on two refusals.
        const int samples = OpenmptSampleCount(u.file);
        EXPECT_GT(samples, 0);
        EXPECT_EQ(OpenmptSampleCount(written), samples);
        // The samples that shrink are stored as Ogg; what stays keeps its values.
        const auto before = LoadBytes(u.file), after = LoadBytes(written);
        ASSERT_EQ(after->Samples.size(), before->Samples.size());
        int ogg = 0;
        for (size_t i = 0; i < before->Samples.size(); ++i) {
            if (after->Samples[i]->LoadedForm == tModSample::tForm::Ogg) ++ogg;
            else EXPECT_EQ(StreamBytes(after->Samples[i]->RawData), StreamBytes(before->Samples[i]->RawData)) << i;
        }
        // Each unusual module must have at least one sample stored as Ogg, so that each one
        // exercises the compressed path.
        EXPECT_GT(ogg, 0);
    }
}

TEST_F(CliTest, TwoProcessesEncodingAtOnceGetTheirOwnResults) {
    // oggenc's runs share the work folder beside the program; the lock keeps them apart.
    XmPlan other = SongPlan();
    // The second module's first sample becomes 30000 values of 3, so its output differs from the
    // first, and a mix-up between the two runs would show.
    other.instruments[0].samples[0].block = DeltaBlock8(std::vector<int>(30000, 3));
    const std::string a = Write("a.xm", BuildXm(SongPlan()));
    const std::string b = Write("b.xm", BuildXm(other));
    // The results of each file run alone serve as the reference for the parallel runs.
    ASSERT_EQ(Cli({"compress", "--encoder", "oggenc", a, "-o", dir_ + "/a-seq.oxm"}).status, 0);
    ASSERT_EQ(Cli({"compress", "--encoder", "oggenc", b, "-o", dir_ + "/b-seq.oxm"}).status, 0);
    for (int round = 0; round < 3; ++round) {
        // The first run goes into the background with &, the second runs in the foreground, and
        // wait holds the shell until the background run ends, so both files are complete before
        // they are compared.
        const std::string cmd = ShellQuoted(TARVEX_CLI_PATH) + " compress --encoder oggenc " + ShellQuoted(a) + " -o " +
                                ShellQuoted(dir_ + "/a-par.oxm") + " >/dev/null & " + ShellQuoted(TARVEX_CLI_PATH) +
                                " compress --encoder oggenc " + ShellQuoted(b) + " -o " +
                                ShellQuoted(dir_ + "/b-par.oxm") + " >/dev/null; wait";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Each parallel output must equal its sequential one byte for byte; three rounds give the
        // runs more chances to overlap.
        for (const char* name : {"a", "b"})
            EXPECT_EQ(ReadFileBytes(dir_ + "/" + name + "-par.oxm"), ReadFileBytes(dir_ + "/" + name + "-seq.oxm")) << name;
    }
}

}  // namespace

namespace {

// SongPlan with an extra sample whose bit depth follows the parity of the seed and whose length
// grows with it, e.g. seed 3 gives a 16-bit tone of 3000 + 1500 = 4500 values, so each module
// differs and holds four samples.
XmPlan Varied(unsigned seed) {
    XmPlan plan = SongPlan();
    plan.title = "batch " + std::to_string(seed);
    plan.instruments[2].samples.push_back({"extra", seed % 2 == 1, TonePcm(3000 + 500 * int(seed), seed % 2 == 1, seed)});
    return plan;
}

TEST_F(CliTest, BatchOnTwoWorkersWritesWhatASequentialRunWrites) {
    std::vector<std::string> inputs;
    for (unsigned i = 0; i < 4; ++i) inputs.push_back(Write("m" + std::to_string(i) + ".xm", BuildXm(Varied(i))));
    XmPlan tiny;
    tiny.instruments = {InstrumentPlan{{{"short", false, DeltaBlock8({1, 2, 3})}}}};
    inputs.push_back(Write("tiny.xm", BuildXm(tiny)));  // nothing shrinks: stays .xm
    fs::create_directory(dir_ + "/par");
    fs::create_directory(dir_ + "/seq");
    // The same inputs are run with two workers and with one, each into its own folder, so that the
    // outputs can be compared.
    std::vector<std::string> par = {"compress", "-j", "2", "-d", dir_ + "/par"}, seq = {"compress", "-j", "1", "-d", dir_ + "/seq"};
    par.insert(par.end(), inputs.begin(), inputs.end());
    seq.insert(seq.end(), inputs.begin(), inputs.end());
    const CliRun p = Cli(par);
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(Cli(seq).status, 0);
    // Stderr goes to a file here and not to a terminal, so it must stay empty.
    EXPECT_EQ(p.err, "");  // no progress bar when stderr is no terminal
    for (const char* name : {"m0.oxm", "m1.oxm", "m2.oxm", "m3.oxm", "tiny.xm"}) {
        const Bytes a = ReadFileBytes(dir_ + "/par/" + name), b = ReadFileBytes(dir_ + "/seq/" + name);
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, b) << name;
    }
    // A module where nothing shrinks is written back exactly as it came, under its .xm name.
    EXPECT_EQ(ReadFileBytes(dir_ + "/par/tiny.xm"), BuildXm(tiny));
    // Each file gets a line of the form "input -> output".
    EXPECT_NE(p.out.find(inputs[0] + " -> " + dir_ + "/par/m0.oxm"), std::string::npos) << p.out;
    // Without -d each output lands beside its input.
    ASSERT_EQ(Cli({"compress", inputs[1]}).status, 0);
    EXPECT_EQ(ReadFileBytes(dir_ + "/m1.oxm"), ReadFileBytes(dir_ + "/seq/m1.oxm"));
}

TEST_F(CliTest, AFailingFileIsReportedAndTheOthersAreWritten) {
    const std::string good1 = Write("good1.xm", BuildXm(Varied(1)));
    const std::string bad = Write("bad.xm", Bytes(300, 'z'));
    const std::string good2 = Write("good2.xm", BuildXm(Varied(2)));
    // Four inputs: two good ones, one that is not a module, and one that does not exist. Outputs
    // go to dir_, beside the inputs.
    const CliRun r = Cli({"compress", "--json", "-d", dir_, good1, bad, dir_ + "/none.xm", good2});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarvex-cli: " + bad + ": Not a valid XM header: it does not start with 'Extended Module: '\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarvex-cli: " + dir_ + "/none.xm: Cannot open file " + dir_ + "/none.xm: No such file or directory\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ + "/good1.oxm"));
    EXPECT_TRUE(fs::exists(dir_ + "/good2.oxm"));
    // One JSON object per file, in input order.
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // sample_count is 4 because Varied adds one sample to the three of SongPlan.
    EXPECT_EQ(lines[0].rfind("{\"schema_version\":3,\"file\":\"" + good1 + "\",\"output\":\"" + dir_ + "/good1.oxm\",\"sample_count\":4,", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"percent_saved\":"), std::string::npos);
    EXPECT_NE(lines[0].find("\"elapsed_seconds\":"), std::string::npos);
    EXPECT_EQ(lines[1], "{\"schema_version\":3,\"file\":\"" + bad + "\",\"error\":\"Not a valid XM header: it does not start with 'Extended Module: '\"}");
    // -o names one output for one input only.
    EXPECT_EQ(Cli({"compress", good1, good2, "-o", dir_ + "/x.oxm"}).status, 2);
}

TEST_F(CliTest, ProgressBarOnATerminalOnly) {
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    // A grade search adds its steps: each song it renders and grades.
    for (const std::string options : {"-q 3", "--target-odg -0.5"}) {
        SCOPED_TRACE(options);
        // script runs the command under a pseudo-terminal and writes its typescript to /dev/null,
        // so the CLI sees a terminal on stderr; the command is quoted twice, once inside and once
        // as the single argument of -c.
        const std::string cmd = "script -qec " +
                                ShellQuoted(ShellQuoted(TARVEX_CLI_PATH) + " compress " + options + " -d " + ShellQuoted(dir_) + " " + ShellQuoted(song)) +
                                " /dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        std::string screen;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) screen.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
        // "\r[" is a bar redrawn in place after a carriage return.
        EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
        EXPECT_NE(screen.find(" samples  "), std::string::npos);
        EXPECT_NE(screen.find(" left"), std::string::npos);
        // Both step markers must appear together, and only for the grade search.
        const bool steps = screen.find(" of at most 8") != std::string::npos && screen.find(" left  render ") != std::string::npos;
        EXPECT_EQ(steps, options != "-q 3") << screen;
    }
}

TEST_F(CliTest, InterruptStopsTheEncodersAndWritesNothingHalfDone) {
    // A slow encoder that says who it is, first on PATH.
    fs::create_directory(dir_ + "/bin");
    const std::string fake = dir_ + "/bin/oggenc";
    // $$ is the wrapper shell's pid, and exec sleep keeps that pid, so each logged pid is a
    // sleeping encoder that can be checked later.
    const std::string script = "#!/bin/sh\necho $$ >> " + ShellQuoted(dir_ + "/pids") + "\nexec sleep 3600\n";
    WriteFileBytes(fake, Bytes(script.begin(), script.end()));
    fs::permissions(fake, fs::perms::owner_all);
    fs::create_directory(dir_ + "/out");
    const std::string a = Write("a.xm", BuildXm(SongPlan())), b = Write("b.xm", BuildXm(SongPlan()));
    // exec replaces the shell by tarvex-cli, so the forked pid is the CLI itself and the SIGINT
    // reaches it directly.
    const std::string cmd = "PATH=" + ShellQuoted(dir_ + "/bin") + ":$PATH exec " + ShellQuoted(TARVEX_CLI_PATH) + " compress --encoder oggenc -j 2 -d " +
                            ShellQuoted(dir_ + "/out") + " " + ShellQuoted(a) + " " + ShellQuoted(b) + " 2>" + ShellQuoted(dir_ + "/err");
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // _exit with 127 only if execl fails; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    // Both workers' encoders have said who they are.
    ASSERT_TRUE(WaitUntil([&] { return FileLines(dir_ + "/pids").size() >= 2; })) << "the encoders did not start";
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 plus the number of SIGINT (2), the usual status for a program stopped by an
    // interrupt.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const Bytes err = ReadFileBytes(dir_ + "/err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "tarvex-cli: interrupted; 0 of 2 files finished\n");
    const Bytes pidText = ReadFileBytes(dir_ + "/pids");
    std::stringstream pids(std::string(pidText.begin(), pidText.end()));
    // Signal 0 only checks whether the process exists; a non-zero result means that encoder is
    // gone.
    for (int encoder; pids >> encoder;) EXPECT_NE(kill(encoder, 0), 0) << "encoder " << encoder << " still runs";
    // Neither file may be written, whole or in part.
    EXPECT_TRUE(fs::is_empty(dir_ + "/out"));
}

// Runs a copy of tarvex-cli from a folder of its own, with HOME there too,
// so that the work folder it makes (or not) is seen.
int CopiedCli(const std::string& dir, const std::string& args) {
    // A copy of the program in its own folder, so that a work folder made beside the program shows
    // up inside this test's folder.
    fs::create_directories(dir + "/app");
    fs::create_directories(dir + "/home");
    fs::copy_file(TARVEX_CLI_PATH, dir + "/app/tarvex-cli", fs::copy_options::overwrite_existing);
    // HOME points to an empty folder and XDG_CACHE_HOME is set empty, so any file written under
    // the home or a cache folder would be seen.
    const std::string cmd = "HOME=" + ShellQuoted(dir + "/home") + " XDG_CACHE_HOME= " + ShellQuoted(dir + "/app/tarvex-cli") + " " + args +
                            " >/dev/null 2>" + ShellQuoted(dir + "/err");
    return std::system(cmd.c_str());
}

TEST_F(CliTest, BothEncodersWriteTheSameFilesAndOnlyOggencUsesAWorkFolder) {
    const std::string song = Write("song.xm", BuildXm(SongPlan()));
    for (const std::string options : {"-q 0", "-q 3", "--target-snr 20", "--target-nmr 0", "-q 4.3 -j 1"}) {
        SCOPED_TRACE(options);
        const std::string run = dir_ + "/run";
        fs::remove_all(run);
        ASSERT_EQ(CopiedCli(run, "compress " + options + " " + ShellQuoted(song) + " -o " + ShellQuoted(dir_ + "/in.oxm")), 0)
            << StringOf(ReadFileBytes(run + "/err"));
        // The in-process encoder leaves no Temps folder beside the program and nothing in HOME.
        EXPECT_FALSE(fs::exists(run + "/app/Temps"));
        EXPECT_TRUE(fs::is_empty(run + "/home"));
        ASSERT_EQ(CopiedCli(run, "compress --encoder oggenc " + options + " " + ShellQuoted(song) + " -o " + ShellQuoted(dir_ + "/out.oxm")), 0)
            << StringOf(ReadFileBytes(run + "/err"));
        // Running oggenc makes the Temps work folder beside the copied program.
        EXPECT_TRUE(fs::is_directory(run + "/app/Temps"));
        const Bytes inProcess = ReadFileBytes(dir_ + "/in.oxm");
        EXPECT_EQ(LoadBytes(inProcess)->Samples[0]->LoadedForm, tModSample::tForm::Ogg);
        // For every option set, both encoders must produce the same file byte for byte.
        EXPECT_EQ(inProcess, ReadFileBytes(dir_ + "/out.oxm"));
    }
}

// The processor time a process has taken so far, in seconds: unlike the
// time on the clock, it does not grow while a busy machine runs others.
double CpuSeconds(pid_t pid) {
    const std::string stat = StringOf(ReadFileBytes("/proc/" + std::to_string(pid) + "/stat"));
    // The last ')' ends the command name, which may hold spaces or ')'; after ") " the fields
    // start at the third, e.g. "42 (tarvex-cli) S ..." leaves "S ...".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::stringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);  // user and system time
    // Ticks are converted with the clock-tick rate, e.g. 250 ticks at 100 per second give 2.5 s.
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}
double CpuSeconds(const rusage& usage) {
    // User plus system time, seconds and microseconds, e.g. 1.5 s user and 0.25 s system give
    // 1.75.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(CliTest, AnInterruptStopsTheInProcessEncoderPartWay) {
    // The first module is written; the second holds a sample long enough to
    // be still encoding when the interrupt comes, and is not written.
    XmPlan big;
    // 16 << 20 = 16777216 values of a 16-bit tone.
    big.instruments = {InstrumentPlan{{ToneSample("long", 16 << 20, true, 7)}}};  // about 2.5 s of processor time
    const std::string a = Write("a.xm", BuildXm(SongPlan())), b = Write("b.xm", BuildXm(big));
    fs::create_directory(dir_ + "/out");
    fs::create_directory(dir_ + "/whole");
    // Starts the CLI with one worker in the background and returns its pid; exec makes that pid
    // the CLI's own.
    const auto start = [&](const std::string& inputs, const std::string& out) {
        const std::string cmd = "exec " + ShellQuoted(TARVEX_CLI_PATH) + " compress -j 1 -d " + ShellQuoted(out) + " " + inputs +
                                " >/dev/null 2>" + ShellQuoted(dir_ + "/err");
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // What the second module takes alone, to its end, in this build.
    int status = 0;
    rusage usage{};
    pid_t pid = start(ShellQuoted(b), dir_ + "/whole");
    // wait4 reports the processor time of the finished child, which is the cost of the long module
    // alone.
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StringOf(ReadFileBytes(dir_ + "/err"));
    const double whole = CpuSeconds(usage);
    // The first file is in place (renamed there only when whole) while the
    // one worker has just begun the long sample: the interrupt comes there.
    pid = start(ShellQuoted(a) + " " + ShellQuoted(b), dir_ + "/out");
    bool ended = false;
    // waitpid is polled only while a.oxm is missing, and ended records whether the CLI exited
    // first, which would leave nothing to interrupt.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ + "/out/a.oxm") || (ended = waitpid(pid, &status, WNOHANG) == pid); }));
    ASSERT_FALSE(ended) << "it ended before the interrupt: " << StringOf(ReadFileBytes(dir_ + "/err"));
    // /proc can only be read while the process lives, so the processor time at the interrupt is
    // taken before the signal; after wait4 the total comes from rusage.
    const double atInterrupt = CpuSeconds(pid);
    kill(pid, SIGINT);
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // It stopped part way rather than finishing the sample first: what it
    // took after the interrupt is a small part of what the module takes
    // whole (how soon, in seconds, bench_encoders measures as stop latency).
    EXPECT_LT(CpuSeconds(usage) - atInterrupt, whole / 2) << whole << " s of processor time for the module alone";
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // The first module counts as finished and the second does not, so "1 of 2".
    EXPECT_EQ(StringOf(ReadFileBytes(dir_ + "/err")), "tarvex-cli: interrupted; 1 of 2 files finished\n");
    EXPECT_TRUE(fs::exists(dir_ + "/out/a.oxm"));
    EXPECT_FALSE(fs::exists(dir_ + "/out/b.oxm"));
    // No output of any kind, .oxm or .xm, may be left for the interrupted module.
    EXPECT_FALSE(fs::exists(dir_ + "/out/b.xm"));
}

}  // namespace
