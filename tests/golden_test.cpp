// Golden dumps of the model the reader builds: for generated modules of
// unusual shapes and, when it is there, for every module of the corpus. A
// reader change that alters any field of any sample (a loop read from the
// wrong field, a rate, a length, a position, a value) changes a dump.
// Corpus files are known by their bytes' hash, not their names: a corpus
// with other files checks the ones it shares with tests/golden/corpus.txt
// and says which it skips.
//
// The expected dumps live in tests/golden/. After a change that is meant to
// alter them, write them anew and review the difference before committing:
//   TARVEX_UPDATE_GOLDEN=1 build/tests/golden_test
//   git diff tests/golden/
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"

namespace {

std::string GoldenPath(const std::string& name) { return std::string(TARVEX_GOLDEN_DIR) + "/" + name; }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A module's model or the reader's refusal.
std::string Model(const Bytes& file) {
    std::unique_ptr<tXMModule> m;
    const std::string message = ErrorOf([&] { m = LoadBytes(file); });
    return message.empty() ? DescribeModel(*m) : "refused: " + message + "\n";
}

// One section per module: its name, then its model.
std::string Section(const std::string& name, const Bytes& file) { return "== " + name + "\n" + Model(file); }

// What a corpus file is known by: the FNV-1a hash of its bytes and their count.
std::string FileKey(const Bytes& file) {
    char key[40];
    std::snprintf(key, sizeof key, "%016llx-%zu",
                  static_cast<unsigned long long>(Fnv1a(file.data(), file.size())), file.size());
    return key;
}

// The models of a corpus dump by file key: each section starts with a line
// "== KEY NAME" (the name only for the reader of the file).
std::map<std::string, std::string> ModelsByKey(const std::string& dump) {
    std::map<std::string, std::string> models;
    std::istringstream in(dump);
    std::string* model = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0) model = &models[line.substr(3, line.find(' ', 3) - 3)];
        else if (model) *model += line + "\n";
        else ADD_FAILURE() << "a line before the first section: " << line;
    }
    return models;
}

// Compares `actual` with the golden file, or writes it there when asked to.
void ExpectGolden(const std::string& name, const std::string& actual) {
    const std::string path = GoldenPath(name);
    const char* update = std::getenv("TARVEX_UPDATE_GOLDEN");
    if (update && *update && std::string(update) != "0") {
        WriteFileBytes(path, Bytes(actual.begin(), actual.end()));
        std::printf("wrote %s\n", path.c_str());
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; TARVEX_UPDATE_GOLDEN=1 writes it";
    EXPECT_EQ(actual, Text(ReadFileBytes(path)))
        << "the model differs from " << path
        << "; if the change is meant, TARVEX_UPDATE_GOLDEN=1 build/tests/golden_test writes it anew";
}

TEST(Golden, GeneratedModules) {
    std::string dump;
    for (const auto& m : UnusualModules()) dump += Section(m.name, m.file);
    ExpectGolden("generated.txt", dump);
}

TEST(Golden, CorpusModules) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    struct File {
        std::string name, key, model;
    };
    std::vector<File> files;
    std::string dump;
    for (const std::string subfolder : {"real", "malformed"})
        for (const auto& path : CorpusFiles(subfolder)) {
            const Bytes bytes = ReadFileBytes(path);
            files.push_back({subfolder + "/" + std::filesystem::path(path).filename().string(), FileKey(bytes), Model(bytes)});
            dump += "== " + files.back().key + " " + files.back().name + "\n" + files.back().model;
        }
    const std::string path = GoldenPath("corpus.txt");
    const char* update = std::getenv("TARVEX_UPDATE_GOLDEN");
    if (update && *update && std::string(update) != "0") {
        WriteFileBytes(path, Bytes(dump.begin(), dump.end()));
        std::printf("wrote %s\n", path.c_str());
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; TARVEX_UPDATE_GOLDEN=1 writes it";
    const std::map<std::string, std::string> known = ModelsByKey(Text(ReadFileBytes(path)));
    size_t checked = 0;
    std::string unknown;
    for (const File& f : files) {
        const auto model = known.find(f.key);
        if (model == known.end()) {
            unknown += "\n  " + f.name + " (" + f.key + ")";
            continue;
        }
        ++checked;
        EXPECT_EQ(f.model, model->second)
            << f.name << " (" << f.key << "): the model differs from its section in " << path
            << "; if the change is meant, TARVEX_UPDATE_GOLDEN=1 build/tests/golden_test writes it anew";
    }
    if (!unknown.empty())
        std::printf("skipped, not in %s (another corpus or changed files):%s\n", path.c_str(), unknown.c_str());
    if (checked == 0)
        GTEST_SKIP() << "none of the " << files.size() << " modules in " << CorpusDir() << " is in " << path;
    std::printf("checked %zu of %zu corpus modules against %s\n", checked, files.size(), path.c_str());
}

// The dump itself: every field it claims to show is there, so that a reader
// fault cannot hide behind a dump that leaves it out.
TEST(Golden, TheDumpShowsEveryField) {
    SamplePlan s = ToneSample("name", 10, true, 1, 12);
    s.stereo = true;
    s.loopType = 2;
    s.loopStart = 4;
    s.loopLength = 8;
    XmPlan plan;
    plan.title = "t\"it\xE9";
    plan.instruments = {InstrumentPlan{{s}}};
    const auto m = LoadBytes(BuildXm(plan));
    const tModSample& x = *m->Samples[0];
    char values[17];
    std::snprintf(values, sizeof values, "%016llx",
                  static_cast<unsigned long long>(Fnv1a(x.RawData.Memory(), static_cast<size_t>(x.RawData.GetSize()))));
    EXPECT_EQ(DescribeModel(*m), "title \"t\\x22it\\xE9\"\nsamples 1\n0 \"name\" bits 16 channels 2 loop 2 4 8 rate 16726 length 20 "
                                 "raw 20 stored 20 header " + std::to_string(x.HeaderStart) + " data " +
                                     std::to_string(x.DataStart) + " form delta values " + values + "\n");
    // The hash follows every byte.
    const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_NE(Fnv1a(a, 3), Fnv1a(b, 3));
    EXPECT_EQ(Fnv1a(a, 0), 14695981039346656037ull);
}

TEST(Reader, LoopTypeStartAndLengthComeFromTheirOwnFields) {
    for (uint8_t type : {0, 1, 2, 3}) {
        SamplePlan s = ToneSample("loop", 100, type % 2 == 1, 1);
        s.loopType = type;
        s.loopStart = 0x01020304;
        s.loopLength = 0x0A0B0C0D;
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{s}}};
        const auto m = LoadBytes(BuildXm(plan));
        EXPECT_EQ(m->Samples[0]->LoopType, type);
        EXPECT_EQ(m->Samples[0]->LoopStart, 0x01020304u);
        EXPECT_EQ(m->Samples[0]->LoopLength, 0x0A0B0C0Du);
    }
}

// What the corpus teaches, without the corpus: each unusual shape loads,
// comes back byte for byte, and a second load gives the same model.
TEST(UnusualModules, LoadAndComeBackByteForByte) {
    const auto modules = UnusualModules();
    ASSERT_GE(modules.size(), 8u);
    for (const auto& u : modules) {
        SCOPED_TRACE(u.name);
        std::unique_ptr<tXMModule> m;
        ASSERT_EQ(ErrorOf([&] { m = LoadBytes(u.file); }), "");
        const Bytes saved = SaveBytes(*m);
        EXPECT_EQ(saved, u.file);
        EXPECT_EQ(DescribeModel(*LoadBytes(saved)), DescribeModel(*m));
    }
}

}  // namespace
