// tarvex-cli as a user runs it: info, decompress, compress, errors, and the
// files it writes judged by libopenmpt.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <libopenmpt/libopenmpt.h>
#include <sys/wait.h>

#include "XmBuilder.h"
#include "container/ModSampleU.h"

namespace fs = std::filesystem;

namespace {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CliRun Cli(const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string errFile = fs::temp_directory_path() / ("tarvex-cli-err-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::string command = Quote(TARVEX_CLI_PATH);
    for (const auto& a : args) command += " " + Quote(a);
    command += " 2>" + Quote(errFile);
    CliRun r;
    FILE* p = popen(command.c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes err = ReadFileBytes(errFile);
    r.err.assign(err.begin(), err.end());
    fs::remove(errFile);
    return r;
}

XmSpec SongSpec() {
    XmSpec spec;
    spec.title = "cli song";
    spec.patterns = {{Bytes(64, 0x80)}};
    InstrumentSpec a;
    a.samples = {{"tone 8", false, DeltaBlock8({}), 0, 0}, {"tone 16", true, {}, 12, 0}};
    a.samples[0].block.clear();
    {
        // 8-bit: 20000 values; 16-bit: 8000 values; both stored as deltas.
        Bytes pcm8 = TonePcm(20000, false, 1);
        std::vector<int> v8;
        for (uint8_t b : pcm8) v8.push_back(int(b) - 128);
        a.samples[0].block = DeltaBlock8(v8);
        Bytes pcm16 = TonePcm(8000, true, 2);
        std::vector<int> v16;
        for (size_t i = 0; i < pcm16.size(); i += 2) v16.push_back((pcm16[i] | (pcm16[i + 1] << 8)) - 32768);
        a.samples[1].block = DeltaBlock16(v16);
    }
    InstrumentSpec empty;
    InstrumentSpec b;
    b.samples = {{"tiny", false, DeltaBlock8({1, 2, 3, 4})}};
    spec.instruments = {a, empty, b};
    spec.trailing = {'e', 'n', 'd'};
    return spec;
}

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

TEST_F(CliTest, InfoListsEverySample) {
    const std::string song = Write("song.xm", BuildXm(SongSpec()));
    const CliRun r = Cli({"info", song});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Title: cli song"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tone 16"), std::string::npos);
    EXPECT_NE(r.out.find("16726"), std::string::npos);
    const CliRun j = Cli({"info", "--json", song});
    ASSERT_EQ(j.status, 0);
    EXPECT_EQ(j.out.rfind("{\"title\":\"cli song\",\"samples\":[{\"index\":0,\"name\":\"tone 8\",\"bits\":8,\"rate\":8363,"
                          "\"raw_length\":20000,\"stored_length\":20000,\"form\":\"delta\",\"data_offset\":",
                          0),
              0u)
        << j.out;
    EXPECT_NE(j.out.find("\"index\":2,\"name\":\"tiny\""), std::string::npos);
}

TEST_F(CliTest, DecompressGivesRealModulesBackByteForByte) {
    const auto files = CorpusFiles("real");
    ASSERT_GE(files.size(), 20u) << "corpus not found at " << CorpusDir();
    for (const auto& path : files) {
        const std::string out = dir_ + "/out.xm";
        const CliRun r = Cli({"decompress", path, "-o", out});
        ASSERT_EQ(r.status, 0) << path << r.err;
        EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(path)) << path;
    }
}

TEST_F(CliTest, ErrorsAndUsage) {
    const std::string target = Write("keep.xm", {'o', 'l', 'd'});
    const std::string bad = Write("bad.xm", Bytes(100, 'x'));
    CliRun r = Cli({"decompress", bad, "-o", target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: Not a valid XM header\n");
    EXPECT_EQ(ReadFileBytes(target), (Bytes{'o', 'l', 'd'}));
    r = Cli({"info", dir_ + "/none.xm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: Cannot open file " + dir_ + "/none.xm\n");
    const std::string song = Write("song.xm", BuildXm(SongSpec()));
    r = Cli({"decompress", song, "-o", dir_ + "/no/such/folder.xm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: Cannot create file " + dir_ + "/no/such/folder.xm\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"info"}, {"decompress", song}, {"compress", "-q", "loud", song, "-o", "x"}, {"info", "--bogus", song}}) {
        r = Cli(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage: tarvex-cli"), std::string::npos);
    }
    // Nothing half-written stays behind.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Loads a file with libopenmpt and returns its sample count (-1 when it refuses it).
int OpenmptSampleCount(const Bytes& file, std::string* type = nullptr) {
    openmpt_module* mod = openmpt_module_create_from_memory2(file.data(), file.size(), nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr);
    if (!mod) return -1;
    const int n = openmpt_module_get_num_samples(mod);
    if (type) {
        const char* t = openmpt_module_get_metadata(mod, "type");
        *type = t;
        openmpt_free_string(t);
    }
    // Render a little audio: the samples must decode.
    float buffer[2 * 1024];
    openmpt_module_read_interleaved_float_stereo(mod, 44100, 1024, buffer);
    openmpt_module_destroy(mod);
    return n;
}

TEST_F(CliTest, CompressWritesAnOxmThatLibopenmptReadsAndDecompressRestores) {
    const Bytes original = BuildXm(SongSpec());
    const std::string song = Write("song.xm", original);
    const std::string oxm = dir_ + "/song.oxm";
    const CliRun r = Cli({"compress", "-q", "2", song, "-o", oxm});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tone 8"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total Raw Sample Data: 36004"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Percent Savings: "), std::string::npos);

    const Bytes compressed = ReadFileBytes(oxm);
    EXPECT_LT(compressed.size(), original.size());
    std::string type;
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
    EXPECT_TRUE(std::equal(original.end() - 7, original.end(), restored.end() - 7));
    EXPECT_EQ(OpenmptSampleCount(restored), 3);
}

TEST_F(CliTest, RealModuleCompressesAndLibopenmptPlaysIt) {
    const std::string path = CorpusDir() + "/real/ompt_Arpeggio.xm";
    const CliRun r = Cli({"compress", path, "-o", dir_ + "/a.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = ReadFileBytes(dir_ + "/a.oxm");
    EXPECT_LT(out.size(), fs::file_size(path));
    EXPECT_EQ(OpenmptSampleCount(out), OpenmptSampleCount(ReadFileBytes(path)));
}

TEST_F(CliTest, TwoProcessesEncodingAtOnceGetTheirOwnResults) {
    // Both runs share the work folder beside the program; the lock keeps them apart.
    XmSpec other = SongSpec();
    other.instruments[0].samples[0].block = DeltaBlock8(std::vector<int>(30000, 3));
    const std::string a = Write("a.xm", BuildXm(SongSpec()));
    const std::string b = Write("b.xm", BuildXm(other));
    ASSERT_EQ(Cli({"compress", a, "-o", dir_ + "/a-seq.oxm"}).status, 0);
    ASSERT_EQ(Cli({"compress", b, "-o", dir_ + "/b-seq.oxm"}).status, 0);
    for (int round = 0; round < 3; ++round) {
        const std::string cmd = Quote(TARVEX_CLI_PATH) + " compress " + Quote(a) + " -o " + Quote(dir_ + "/a-par.oxm") +
                                " >/dev/null & " + Quote(TARVEX_CLI_PATH) + " compress " + Quote(b) + " -o " +
                                Quote(dir_ + "/b-par.oxm") + " >/dev/null; wait";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // oggenc gives every stream a random serial number, so the files
        // differ in serials and page checksums only: same sizes, same audio.
        for (const char* name : {"a", "b"}) {
            const Bytes par = ReadFileBytes(dir_ + "/" + name + "-par.oxm");
            const Bytes seq = ReadFileBytes(dir_ + "/" + name + "-seq.oxm");
            ASSERT_EQ(par.size(), seq.size()) << name;
            const auto p = LoadBytes(par), q = LoadBytes(seq);
            for (size_t i = 0; i < q->Samples.size(); ++i)
                EXPECT_EQ(StreamBytes(p->Samples[i]->RawData), StreamBytes(q->Samples[i]->RawData)) << name << i;
        }
    }
}

}  // namespace
