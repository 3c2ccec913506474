// The application and work folders, the process runner and sample encoding
// through oggenc (real, and fake encoders that misbehave).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/base/NumberText.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/measure/Snr.h"
#include "core/base/AppDir.h"
#include "core/encode/EncodeOgg.h"
#include "core/encode/VorbisEncoder.h"
#include "core/base/RunProcess.h"

namespace fs = std::filesystem;

namespace {

void WriteScript(const std::string& path, const std::string& body) {
    WriteFileBytes(path, Bytes(body.begin(), body.end()));
    ::chmod(path.c_str(), 0755);
}

TEST(AppDir, IsTheFolderOfTheRunningExecutable) {
    EXPECT_EQ(AppDirOf("/opt/tarvex/bin/tarvex"), "/opt/tarvex/bin");
    EXPECT_EQ(AppDirOf("/tarvex"), "");
    EXPECT_EQ(AppDirOf("tarvex"), "");
    EXPECT_EQ(fs::path(GetAppDir()), fs::canonical("/proc/self/exe").parent_path());
}

TEST(WorkFolder, IsTempsBesideTheProgramElseUnderTheUserCache) {
    const std::string dir = MakeTempFolder("work");
    EXPECT_EQ(ChooseWorkFolder(false, dir, "", "/home/x"), dir + "/Temps");
    EXPECT_TRUE(IsFolder(dir + "/Temps"));
    // A plain file named Temps blocks the folder: the cache folder takes over.
    const std::string blocked = dir + "/blocked";
    fs::create_directory(blocked);
    WriteFileBytes(blocked + "/Temps", {1});
    EXPECT_EQ(ChooseWorkFolder(false, blocked, dir + "/xdg", "/home/x"), dir + "/xdg/tarvex/Temps");
    EXPECT_TRUE(IsFolder(dir + "/xdg/tarvex/Temps"));
    fs::create_directory(dir + "/home");
    EXPECT_EQ(ChooseWorkFolder(false, blocked, "", dir + "/home"), dir + "/home/.cache/tarvex/Temps");
    // Nowhere to go: the folder beside the program, whose first write then fails.
    EXPECT_EQ(ChooseWorkFolder(false, blocked, "", ""), blocked + "/Temps");
    fs::remove_all(dir);
}

TEST(WorkFolder, AHomeFolderThatDoesNotExistIsNeverMade) {
    // A daemon account's HOME=/nonexistent, with the folder beside the
    // program unusable: nothing is made at the root of the system.
    const std::string dir = MakeTempFolder("nohome");
    const std::string blocked = dir + "/app";
    fs::create_directory(blocked);
    WriteFileBytes(blocked + "/Temps", {1});
    const std::string absent = dir + "/nonexistent";
    EXPECT_EQ(ChooseWorkFolder(false, blocked, "", absent), blocked + "/Temps");
    EXPECT_FALSE(fs::exists(absent));
    ChooseWorkFolder(true, blocked, "", absent);
    EXPECT_FALSE(fs::exists(absent));
    // XDG_CACHE_HOME itself may be made, in a folder that exists; not the folders above it.
    ChooseWorkFolder(true, blocked, absent + "/cache", "");
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(ChooseWorkFolder(true, blocked, dir + "/cache", ""), dir + "/cache/tarvex");
    EXPECT_TRUE(IsFolder(dir + "/cache/tarvex"));
    fs::remove_all(dir);
}

TEST(WorkFolder, PackagedIsUnderTheUserCacheAndNeverBesideTheProgram) {
    const std::string dir = MakeTempFolder("packaged");
    const std::string app = dir + "/usr/bin";
    fs::create_directories(app);
    struct Case {
        const char* name;
        std::string xdgCacheHome, home, expected;
    };
    const Case cases[] = {
        {"XDG_CACHE_HOME wins over HOME", dir + "/xdg", dir + "/home1", dir + "/xdg/tarvex"},
        {"a relative XDG_CACHE_HOME is ignored", "relative/cache", dir + "/home2", dir + "/home2/.cache/tarvex"},
        {"only HOME", "", dir + "/home3", dir + "/home3/.cache/tarvex"},
        {"an existing folder is kept", dir + "/xdg", "", dir + "/xdg/tarvex"},
    };
    for (const char* home : {"/home1", "/home2", "/home3"}) fs::create_directory(dir + home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created with every missing parent (home*/.cache does not exist yet).
        EXPECT_EQ(ChooseWorkFolder(true, app, c.xdgCacheHome, c.home), c.expected);
        EXPECT_TRUE(IsFolder(c.expected));
    }
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_TRUE(fs::is_empty(app));
    fs::remove_all(dir);
}

TEST(WorkFolder, WorkFilesNoProcessHoldsAreRemovedAndNoOthers) {
    const std::string dir = MakeTempFolder("stale"), work = dir + "/work";
    fs::create_directory(work);
    const auto file = [&](const std::string& name) {
        WriteFileBytes(work + "/" + name, {1, 2});
        return work + "/" + name;
    };
    // A killed run's pair, and its output alone (the input already gone).
    file("Encode-101-1.tmp");
    file("Encode-101-1.ogg");
    file("Encode-102-2.ogg");
    // A pair another run is encoding with at this moment: it holds the lock
    // (its process id is no guide: the folder may be shared between machines).
    const std::string held = file("Encode-103-1.tmp");
    file("Encode-103-1.ogg");
    const int lock = ::open(held.c_str(), O_RDWR);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Links are never followed nor removed; other names are left alone.
    WriteFileBytes(dir + "/precious", {9});
    fs::create_symlink(dir + "/precious", work + "/Encode-104-1.tmp");
    fs::create_symlink(dir + "/precious", work + "/Encode-105-1.ogg");
    file("Encode.tmp");
    file("notes.ogg");
    file("Encode-106-1.txt");
    if (::geteuid() == 0) {
        // Another user's work files in a shared folder stay.
        ::chown(file("Encode-107-1.tmp").c_str(), 65534, 65534);
        ::chown(file("Encode-107-1.ogg").c_str(), 65534, 65534);
    }
    RemoveStaleWorkFiles(work);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(work)) left.insert(e.path().filename().string());
    std::set<std::string> expected = {"Encode-103-1.tmp", "Encode-103-1.ogg", "Encode-104-1.tmp", "Encode-105-1.ogg",
                                      "Encode.tmp",       "notes.ogg",        "Encode-106-1.txt"};
    if (::geteuid() == 0) expected.insert({"Encode-107-1.tmp", "Encode-107-1.ogg"});
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFileBytes(dir + "/precious"), (Bytes{9}));
    // The run that holds its pair goes on with it; once it lets go, the pair
    // is stale too.
    ::close(lock);
    RemoveStaleWorkFiles(work);
    EXPECT_FALSE(fs::exists(work + "/Encode-103-1.tmp"));
    EXPECT_FALSE(fs::exists(work + "/Encode-103-1.ogg"));
    // A folder that is not there is no fault.
    RemoveStaleWorkFiles(dir + "/none");
    fs::remove_all(dir);
}

TEST(WorkFolder, AWorkFileRemovedWhileItsLockWasAwaitedIsMadeAnew) {
    const std::string dir = MakeTempFolder("relock"), path = dir + "/Encode-1-1.tmp";
    WriteFileBytes(path, {1});
    const int other = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::thread waiter([&] {
        tLockedWorkFile file(path);
        file.Append(reinterpret_cast<const unsigned char*>("ab"), 2);
    });
    // Once the waiter is queued behind our lock (the kernel lists a blocked
    // request as "->" in /proc/locks), the holder removes the file and lets
    // go, as the stale-file sweep does.
    ASSERT_TRUE(WaitUntil([] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos) return true;
        return false;
    }));
    ::unlink(path.c_str());
    ::close(other);
    waiter.join();
    EXPECT_EQ(ReadFileBytes(path), (Bytes{'a', 'b'})) << "written to a file no name leads to";
    fs::remove_all(dir);
}

TEST(RunProcess, ReportsAFailedStartWithTheSystemText) {
    EXPECT_EQ(ErrorOf([] { RunProcess({"/nonexistent/encoder"}, "", true); }),
              "Create Process Error #2: No such file or directory");
    EXPECT_EQ(ErrorOf([] { RunProcess({"/tmp"}, "", true); }), "Create Process Error #13: Permission denied");
}

TEST(RunProcess, PassesArgumentsVerbatimInTheWorkingFolder) {
    const std::string dir = MakeTempFolder("run");
    const std::string odd = dir + "/a folder with \"quotes\" and 'blanks'";
    fs::create_directory(odd);
    WriteScript(odd + "/tool", "#!/bin/sh\npwd > \"$1\"\nfor a in \"$@\"; do echo \"$a\" >> \"$1\"; done\nexit 7\n");
    const std::string log = dir + "/log";
    const int status = RunProcess({odd + "/tool", log, "two words", "; rm -rf /", "$(x)"}, odd, true);
    EXPECT_EQ(DescribeWaitStatus(status), "exit status 7");
    EXPECT_EQ(FileLines(log), (std::vector<std::string>{odd, log, "two words", "; rm -rf /", "$(x)"}));
    EXPECT_EQ(DescribeWaitStatus(RunProcess({"/bin/sh", "-c", "kill -9 $$"}, "", true)), "killed by signal 9");
    EXPECT_EQ(DescribeWaitStatus(RunProcess({"/bin/true"}, "", true)), "");
    // Without waiting the call returns at once, while the child waits for
    // "go"; the child still does its work.
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "while [ ! -e \"$0.go\" ]; do sleep 0.01; done; touch \"$0\"", dir + "/late"}, "", false), 0);
    EXPECT_FALSE(fs::exists(dir + "/late"));
    WriteFileBytes(dir + "/late.go", {});
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir + "/late"); }));
    fs::remove_all(dir);
}

TEST(NumberText, GeneralFormatWithFifteenDigits) {
    struct Row {
        double v;
        char sep;
        const char* text;
    };
    for (const Row& r : {Row{0, '.', "0"}, Row{5, '.', "5"}, Row{2.5, ',', "2,5"}, Row{double(4.3f), '.', "4.30000019073486"},
                         Row{double(0.1f), '.', "0.100000001490116"}, Row{3.3, '.', "3.3"}, Row{-2.5, '.', "-2.5"},
                         Row{100, '.', "100"}, Row{0.0001, '.', "0.0001"}, Row{0.00001, '.', "1E-5"},
                         Row{1e15, '.', "1E15"}, Row{123456789012345678.0, '.', "1.23456789012346E17"},
                         Row{999999999999999.0, '.', "999999999999999"}, Row{-0.000012345, ',', "-1,2345E-5"}})
        EXPECT_EQ(FormatGeneral(r.v, r.sep), r.text) << r.v;
}

TEST(NumberText, ParsesWithTheUserSeparatorOrGivesZero) {
    struct Row {
        const char* text;
        char sep;
        bool ok;
        double v;
    };
    for (const Row& r : {Row{" 3,3 ", ',', true, 3.3}, Row{"3.3", ',', false, 0}, Row{"-2.5", '.', true, -2.5},
                         Row{"+4", '.', true, 4}, Row{"1e3", '.', true, 1000}, Row{"1E-2", '.', true, 0.01},
                         Row{".5", '.', true, 0.5}, Row{"abc", '.', false, 0}, Row{"", '.', false, 0},
                         Row{"1.5.2", '.', false, 0}, Row{"1e", '.', false, 0}, Row{"-", '.', false, 0}}) {
        double v = 99;
        EXPECT_EQ(ParseGeneral(r.text, r.sep, v), r.ok) << r.text;
        EXPECT_DOUBLE_EQ(v, r.v) << r.text;
    }
}

TEST(NumberText, QualityAndDecibelsAsPeopleAndJsonReadThem) {
    struct QualityRow {
        float quality;
        char sep;
        const char* text;
        double number;  // what JSON prints
        const char* json;
    };
    for (const QualityRow& r : {QualityRow{3.3f, '.', "3.3", 3.3, "3.3"}, QualityRow{3.3f, ',', "3,3", 3.3, "3.3"},
                                QualityRow{-0.5f, ',', "-0,5", -0.5, "-0.5"}, QualityRow{10, '.', "10", 10, "10.0"},
                                QualityRow{0.1f, '.', "0.1", 0.1, "0.1"}, QualityRow{-1, ',', "-1", -1, "-1.0"},
                                QualityRow{0, ',', "0", 0, "0.0"}, QualityRow{-0.0f, '.', "0", 0, "0.0"},
                                QualityRow{4.35f, ',', "4,35", 4.35, "4.35"}}) {
        EXPECT_EQ(FormatQuality(r.quality, r.sep), r.text) << r.quality;
        EXPECT_EQ(QualityNumber(r.quality), r.number) << r.quality;
        EXPECT_EQ(nlohmann::json(QualityNumber(r.quality)).dump(), r.json) << r.quality;
    }
    struct DbRow {
        double db;
        char sep;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const DbRow& r : {DbRow{31.24, ',', "31,2 dB"}, DbRow{14.16, '.', "14.2 dB"}, DbRow{-6.04, ',', "-6,0 dB"},
                           DbRow{0, '.', "0.0 dB"}, DbRow{120, ',', "120,0 dB"}, DbRow{inf, ',', "exact"},
                           DbRow{-inf, '.', "-inf dB"}, DbRow{std::nan(""), '.', "-"}})
        EXPECT_EQ(FormatDb(r.db, r.sep), r.text) << r.db;
    // The SNR and NMR figures of the rows and the window are this one format.
    EXPECT_EQ(FormatSnr(tSnr{tSnr::Measured, 31.24}, ','), "31,2 dB");
    EXPECT_EQ(FormatSnr(tSnr{tSnr::Exact, 0}, ','), "exact");
    tPerceptual p;
    p.Kind = tPerceptual::Measured;
    p.MeanNmrDb = -6.04;
    EXPECT_EQ(FormatNmr(p, ','), "-6,0 dB");
    EXPECT_EQ(RoundTo(3.14159, 2), 3.14);
    EXPECT_EQ(nlohmann::json(RoundTo(-0.0004, 3)).dump(), "0.0");
}

TEST(EncoderInput, SixteenBitValuesTurnSignedAndTheOddByteStays) {
    Bytes wide = {0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x42};
    ToEncoderPcm(wide.data(), 7, true);
    EXPECT_EQ(wide, (Bytes{0x00, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x42}));
    Bytes narrow = {0, 128, 255};
    ToEncoderPcm(narrow.data(), 3, false);
    EXPECT_EQ(narrow, (Bytes{0, 128, 255}));
}

TEST(EncoderArguments, InTheEncodersOrder) {
    EXPECT_EQ(EncoderArguments("/usr/bin/oggenc", "/w/Temps/Encode", 4.3f, 8363, false, '.', 77),
              (std::vector<std::string>{"/usr/bin/oggenc", "-q4.30000019073486", "--raw", "-C1", "-R8363",
                                        "-o/w/Temps/Encode.ogg", "-B8", "-Q", "-s77", "/w/Temps/Encode.tmp"}));
    const auto wide = EncoderArguments("e", "b", 2.5f, 44100, true, ',', 0);
    EXPECT_EQ(wide[1], "-q2,5");
    EXPECT_EQ(wide[4], "-R44100");
    EXPECT_EQ(wide[6], "-B16");
    EXPECT_EQ(EncoderArguments("e", "b", 5.0f, 1, false, '.', 0)[1], "-q5");
    // oggenc refuses raw rates above 200000 Hz; the header keeps the true rate.
    for (const auto& [rate, given] : {std::pair{200000, "-R200000"}, {203402, "-R200000"}, {13581778, "-R200000"}, {5, "-R5"}})
        EXPECT_EQ(EncoderArguments("e", "b", 0, rate, false, '.', 0)[4], given) << rate;
    // A moved low-pass comes before the input file, in kHz to the Hz.
    const auto lowpass = EncoderArguments("e", "b", 3, 135754, true, ',', 9, 35061);
    ASSERT_EQ(lowpass.size(), 12u);
    EXPECT_EQ(lowpass[9], "--advanced-encode-option");
    EXPECT_EQ(lowpass[10], "lowpass_frequency=35,061");
    EXPECT_EQ(lowpass[11], "b.tmp");
    EXPECT_EQ(EncoderArguments("e", "b", 3, 44100, true, '.', 9, 7)[10], "lowpass_frequency=0.007");
}

TEST(EncoderLowpass, SitsWhereTheEncoderPutsItForTheLowestPlayedNote) {
    EXPECT_EQ(EncoderLowpassHz(44100, 0, 3), 0) << "no lower note: the encoder's own";
    EXPECT_EQ(EncoderLowpassHz(44100, 44100, 3), 0);
    EXPECT_EQ(EncoderLowpassHz(22050, 44100, 3), 0) << "a lower told rate keeps its own";
    // At 44.1 kHz and q3 libvorbisenc cuts near 18 kHz; told twice that rate
    // for the same values, the cut lies twice as high.
    const int at44 = EncoderLowpassHz(88200, 44100, 3);
    EXPECT_GT(at44, 2 * 15000);
    EXPECT_LT(at44, 2 * 21000);
    // Below 32 kHz the encoder keeps the whole band at q3: the cut moves to the told rate's Nyquist frequency.
    EXPECT_EQ(EncoderLowpassHz(135754, 22050, 3), 135754 / 2);
    EXPECT_EQ(EncoderLowpassHz(250000, 22050, 3), 99000) << "the library takes at most 99 kHz";
    // A quality that lowers the encoder's own cut lowers the moved one.
    EXPECT_LT(EncoderLowpassHz(88200, 44100, 0), at44);
}

TEST(EncoderSerial, FollowsTheContentAndTheSettingsAlone) {
    tMemoryStream a, b;
    a.WriteBuffer("\x01\x02\x03", 3);
    b.WriteBuffer("\x01\x02\x04", 3);
    const uint32_t base = EncoderSerial(a, 3, 8363, false);
    EXPECT_EQ(EncoderSerial(a, 3, 8363, false), base);
    EXPECT_LE(base, 0x7FFFFFFFu);
    for (uint32_t other : {EncoderSerial(b, 3, 8363, false), EncoderSerial(a, 3.5f, 8363, false),
                           EncoderSerial(a, 3, 8364, false), EncoderSerial(a, 3, 8363, true)})
        EXPECT_NE(other, base);
}

TEST(EncoderTimeLimit, AMinuteAndFiveSecondsPerMebibyte) {
    EXPECT_EQ(EncoderTimeLimit(0).count(), 60000);
    EXPECT_EQ(EncoderTimeLimit(1 << 20).count(), 65000);
    EXPECT_EQ(EncoderTimeLimit(int64_t{1} << 30).count(), 60000 + 1024 * 5000);
}

TEST(RunProcess, CapturedKeepsTheEndOfStandardErrorAndStopsAHang) {
    const tProcessResult said =
        RunProcessCaptured({"/bin/sh", "-c", "head -c 10000 /dev/zero | tr '\\0' x >&2; echo; echo last words >&2; exit 4"},
                           "", std::chrono::seconds(30), 64);
    EXPECT_EQ(DescribeWaitStatus(said.Status), "exit status 4");
    EXPECT_FALSE(said.TimedOut);
    EXPECT_EQ(said.ErrorTail.size(), 64u);
    EXPECT_EQ(said.ErrorTail.substr(said.ErrorTail.size() - 11), "last words\n");
    // A child that closes its standard error and then hangs is still stopped
    // (one that was waited for instead would hold the test until CTest ends it).
    const tProcessResult hung = RunProcessCaptured({"/bin/sh", "-c", "exec 2>&-; sleep 3600"}, "", std::chrono::milliseconds(300));
    EXPECT_TRUE(hung.TimedOut);
    EXPECT_EQ(DescribeWaitStatus(hung.Status), "killed by signal 9");
    EXPECT_EQ(ErrorOf([] { RunProcessCaptured({"/nonexistent/encoder"}, "", std::chrono::seconds(1)); }),
              "Create Process Error #2: No such file or directory");
}

TEST(RunProcess, CapturedSeesTheEndOfAChildWhenSigchldIsIgnored) {
    // A program started with SIGCHLD ignored (a disposition that survives
    // exec) has its children reaped by the kernel: waiting for them then
    // finds none. Such a child that ends at once must not be taken for a hang
    // (polled without pause until the time limit, then "no result").
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &old);
    const tProcessResult r = RunProcessCaptured({"/bin/sh", "-c", "echo refused >&2; exit 3"}, "", std::chrono::seconds(120));
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(DescribeWaitStatus(r.Status), "exit status 3");
    EXPECT_EQ(r.ErrorTail, "refused\n");
}

// Runs oggenc, as EncodeOggInto does, against a fake one put first on PATH.
class FakeEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder("fake");
        fs::create_directory(dir_ + "/bin");
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
        base_ = dir_ + "/Encode";
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void Fake(const std::string& body) { WriteScript(dir_ + "/bin/oggenc", "#!/bin/sh\n" + body); }
    // A sample, and a result that holds an earlier bitstream.
    static void Fill(tModSample& s, tSampleResult& r, const Bytes& raw, bool wide) {
        FillSample(s, raw, wide, 16726);
        r.OggData.WriteBuffer("old", 3);
    }
    std::string dir_, oldPath_, base_;
};

TEST_F(FakeEncoder, ReceivesTheRawFileAndTheArgumentList) {
    Fake("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncp \"$9\" \"$(dirname \"$0\")/input\"\nexit 3\n");
    tModSample s;
    tSampleResult r;
    const Bytes raw = {0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x42};
    Fill(s, r, raw, true);
    EXPECT_EQ(ErrorOf([&] { EncodeOggInto(s, r, base_, 4.3f); }), "Encoder failed: exit status 3");
    const std::string serial = "-s" + std::to_string(EncoderSerial(s.RawData, 4.3f, 16726, true));
    EXPECT_EQ(FileLines(dir_ + "/bin/args"), (std::vector<std::string>{"-q4.30000019073486", "--raw", "-C1", "-R16726",
                                                                    "-o" + base_ + ".ogg", "-B16", "-Q", serial,
                                                                    base_ + ".tmp"}));
    EXPECT_EQ(ReadFileBytes(dir_ + "/bin/input"), (Bytes{0x00, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x42}));
    EXPECT_EQ(StreamBytes(s.RawData), raw);
    EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
}

TEST_F(FakeEncoder, BadOutputNeverReachesOggData) {
    struct Case {
        const char* script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"exit 0\n", "Encoder failed: no output"},
        {": > \"${5#-o}\"\n", "Encoder failed: empty output"},
        {"head -c 3000 /dev/urandom > \"${5#-o}\"\n", "Encoder failed: output does not decode: OV_ENOTVORBIS"},
        {"echo partial > \"${5#-o}\"; kill -9 $$\n", "Encoder failed: killed by signal 9"},
        // What the encoder says on standard error is the reason.
        {"echo 'Opening with raw module...' >&2; echo 'Mode initialisation failed: invalid parameters for quality' >&2; exit 1\n",
         "Encoder failed: Opening with raw module... Mode initialisation failed: invalid parameters for quality"},
        // A real encoder given a shorter input than the sample holds.
        {"head -c 10 \"$9\" > \"$9.cut\"; exec /usr/bin/oggenc \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$7\" \"$8\" \"$9.cut\"\n",
         "Encoder failed: output is too short: "},
    };
    for (const auto& c : cases) {
        Fake(c.script);
        // What an earlier run left in the work folder must not pass for this run's output.
        WriteFileBytes(base_ + ".ogg", Bytes(5000, 'x'));
        tModSample s;
        tSampleResult r;
        Fill(s, r, TonePcm(3000, false, 1), false);
        const std::string message = ErrorOf([&] { EncodeOggInto(s, r, base_, 0); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.script;
        EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'})) << c.script;
    }
}

TEST_F(FakeEncoder, MissingEncoderFailsToStart) {
    setenv("PATH", (dir_ + "/bin").c_str(), 1);  // holds no oggenc
    tModSample s;
    tSampleResult r;
    Fill(s, r, {1, 2, 3}, false);
    EXPECT_EQ(ErrorOf([&] { EncodeOggInto(s, r, base_, 0); }),
              "Create Process Error #2: No such file or directory: oggenc not found beside encoder_test or on PATH");
    EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
}

TEST_F(FakeEncoder, AnUnwritableWorkFolderFailsBeforeTheEncoderRuns) {
    Fake("touch \"$(dirname \"$0\")/ran\"\n");
    tModSample s;
    tSampleResult r;
    Fill(s, r, {1, 2, 3}, false);
    EXPECT_EQ(ErrorOf([&] { EncodeOggInto(s, r, dir_ + "/missing/Encode", 0); }),
              "Cannot create file " + dir_ + "/missing/Encode.tmp: No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ + "/bin/ran"));
}

TEST(RealEncoder, ReplacesOggDataAndLeavesRawDataAlone) {
    const std::string dir = MakeTempFolder("real");
    tModSample s;
    tSampleResult r;
    s.SampleRate = 8363;
    const Bytes longRaw = TonePcm(40000, false, 9);
    s.SetDataLength(40000);
    std::memcpy(s.RawData.Memory(), longRaw.data(), 40000);
    EncodeOggInto(s, r, dir + "/Encode", 0);
    const int32_t longSize = r.OggData.GetSize();
    EXPECT_EQ(StreamBytes(r.OggData), ReadFileBytes(dir + "/Encode.ogg"));
    EXPECT_EQ(StreamBytes(s.RawData), longRaw);
    s.SetDataLength(100);
    EncodeOggInto(s, r, dir + "/Encode", 0);
    EXPECT_LT(r.OggData.GetSize(), longSize);
    EXPECT_EQ(StreamBytes(r.OggData), ReadFileBytes(dir + "/Encode.ogg"));
    // The encoder itself is still run for an empty sample (the pass never asks
    // for it): it makes a stream of no audio.
    tModSample empty;
    tSampleResult emptyResult;
    empty.SampleRate = 8363;
    EXPECT_NO_THROW(EncodeOggInto(empty, emptyResult, dir + "/Encode", 0));
    EXPECT_GT(emptyResult.OggData.GetSize(), 0);
    EXPECT_EQ(ReadFileBytes(dir + "/Encode.tmp").size(), 0u);
    fs::remove_all(dir);
}

}  // namespace
