// Golden dumps of the model the reader builds: for generated modules of
// unusual shapes and, when it is there, for every module of the corpus. A
// reader change that alters any field of any sample (a loop read from the
// wrong field, a rate, a length, a position, a value) changes a dump.
//
// The expected dumps live in tests/golden/. After a change that is meant to
// alter them, write them anew and review the difference before committing:
//   TARVEX_UPDATE_GOLDEN=1 build/tests/golden_test
//   git diff tests/golden/
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"

namespace {

std::string GoldenPath(const std::string& name) { return std::string(TARVEX_GOLDEN_DIR) + "/" + name; }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One section per module: its name, then its model or the reader's refusal.
std::string Section(const std::string& name, const Bytes& file) {
    std::unique_ptr<tXMModule> m;
    const std::string message = ErrorOf([&] { m = LoadBytes(file); });
    return "== " + name + "\n" + (message.empty() ? DescribeModel(*m) : "refused: " + message + "\n");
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
    std::string dump;
    for (const std::string subfolder : {"real", "malformed"})
        for (const auto& path : CorpusFiles(subfolder))
            dump += Section(subfolder + "/" + std::filesystem::path(path).filename().string(), ReadFileBytes(path));
    ExpectGolden("corpus.txt", dump);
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
