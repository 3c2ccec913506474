// The pass runner on its own: files handed back in their order however the
// workers finish, a stop that ends the running encoders and keeps what is
// done, a quality changed while the pass runs, a batch that never holds
// more modules than its look-ahead, and a pass on the runner's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/pass/PassRunner.h"

namespace fs = std::filesystem;

namespace {

// The threads of this process.
size_t Threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Modules alive at once, counted as they are made and destroyed.
std::atomic<int> liveModules{0};
class tCountedModule : public tXMModule {
public:
    tCountedModule() { ++liveModules; }
    ~tCountedModule() override { --liveModules; }
};

// A module of `count` 8-bit samples of `values` values each, at a rate that
// names the file (8363 Hz times 2^(note/12)), so that a fake encoder can tell
// the files apart.
Bytes ModuleBytes(int count, int values, int8_t relativeNote, unsigned seed) {
    XmPlan plan;
    InstrumentPlan ins;
    for (int i = 0; i < count; ++i)
        ins.samples.push_back(ToneSample("s" + std::to_string(i), values, false, seed + unsigned(i), relativeNote));
    plan.instruments = {ins};
    return BuildXm(plan);
}

std::unique_ptr<tXMModule> Counted(const Bytes& bytes) {
    auto m = std::make_unique<tCountedModule>();
    tMemoryStream source;
    source.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    source.SetPosition(0);
    m->LoadFromStream(source);
    return m;
}

// An oggenc of our own first on PATH: it logs its arguments, runs the lines
// given, then hands over to the real encoder.
class PassRunner : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder("runner");
        fs::create_directory(dir_ + "/bin");
        fs::create_directory(dir_ + "/work");
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
        Fake("");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // $1 is the quality, $4 the rate.
    void Fake(const std::string& before) {
        const std::string body = "#!/bin/sh\necho \"$1 $4\" >> \"$(dirname \"$0\")/runs\"\n" + before +
                                 "exec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(dir_ + "/bin/oggenc", Bytes(body.begin(), body.end()));
        ::chmod((dir_ + "/bin/oggenc").c_str(), 0755);
    }
    // The lines of a fake that holds a sample of rate 16726 until the test
    // makes the file "go" (or, should that never come, for two minutes).
    static std::string HeldUntilGo() {
        return "if [ \"$4\" = -R16726 ]; then i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 6000 ]; do "
               "sleep 0.02; i=$((i+1)); done; fi\n";
    }
    void Go() { WriteFileBytes(dir_ + "/bin/go", {}); }
    // How many encoders have said they hang (a fake that logs its pid to "hung").
    size_t HungEncoders() const { return fs::exists(dir_ + "/bin/hung") ? FileLines(dir_ + "/bin/hung").size() : 0; }
    std::vector<std::string> Runs() const {
        return fs::exists(dir_ + "/bin/runs") ? FileLines(dir_ + "/bin/runs") : std::vector<std::string>{};
    }
    std::unique_ptr<tPassRunner> Runner(int workers, float quality = 0) {
        tCompressSettings settings;
        settings.Encoder = tEncoderKind::Oggenc;  // the fake oggenc first on PATH
        settings.Quality = quality;
        auto runner = std::make_unique<tPassRunner>(settings, workers);
        runner->SetWorkFolder(dir_ + "/work");
        return runner;
    }
    std::string dir_, oldPath_;
};

TEST_F(PassRunner, FilesComeBackInTheirOrderWhileLaterOnesEncode) {
    // File 0's one sample (rate 16726: relative note 12) is held until the
    // other files' eight samples are encoded: they are encoded meanwhile, but
    // handed back after it.
    Fake(HeldUntilGo());
    std::vector<Bytes> files = {ModuleBytes(1, 4000, 12, 1)};
    for (int i = 1; i < 5; ++i) files.push_back(ModuleBytes(2, 3000, 0, unsigned(10 * i)));
    tCompressSettings settings;
    settings.Encoder = tEncoderKind::Oggenc;
    tPassRunner runner(settings, 2);
    runner.SetWorkFolder(dir_ + "/work");
    std::vector<size_t> order;
    std::vector<size_t> samplesDoneWhenFirstCame;
    std::mutex mutex;
    size_t samplesDone = 0;
    tPassCallbacks callbacks;
    callbacks.SampleDone = [&](size_t, size_t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (++samplesDone == 8) Go();
    };
    callbacks.FileDone = [&](tPassFile& f) {
        order.push_back(f.Index);
        ASSERT_NE(f.Module, nullptr);
        EXPECT_EQ(f.Error, "");
        EXPECT_EQ(f.SamplesDone, f.Module->Samples.size());
        ASSERT_NE(f.Results, nullptr);
        ASSERT_EQ(f.Results->size(), f.Module->Samples.size());
        for (const tSampleResult& r : *f.Results) EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded);
        if (f.Index == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            samplesDoneWhenFirstCame.push_back(samplesDone);
        }
    };
    runner.SetCallbacks(callbacks);
    const tPassResult result = runner.RunFiles(files.size(), [&](size_t i) { return Counted(files[i]); });
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(result.FilesDone, 5u);
    EXPECT_EQ(result.SamplesDone, 9);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    // The other worker did not wait for the held sample.
    ASSERT_EQ(samplesDoneWhenFirstCame.size(), 1u);
    EXPECT_EQ(samplesDoneWhenFirstCame[0], 9u);
    // Each worker's work files are gone.
    EXPECT_TRUE(fs::is_empty(dir_ + "/work"));
}

TEST_F(PassRunner, ABatchHoldsNoMoreModulesThanItsLookAheadAndFreesEachOnceDone) {
    // File 0 is held until the other worker has gone through every later
    // file it may hold, none of which can be handed back before file 0.
    Fake(HeldUntilGo());
    constexpr size_t kFiles = 40;
    const Bytes slow = ModuleBytes(1, 3000, 12, 6);
    const Bytes bytes = ModuleBytes(2, 3000, 0, 7);
    auto runner = Runner(2);
    ASSERT_EQ(runner->LookAhead(), 16);
    int mostAlive = 0;
    size_t loads = 0;
    int samplesDone = 0;
    std::mutex mutex;
    tPassCallbacks callbacks;
    callbacks.SampleDone = [&](size_t, size_t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (++samplesDone == 2 * (runner->LookAhead() - 1)) Go();
    };
    callbacks.FileDone = [&](tPassFile& f) {
        EXPECT_EQ(f.Error, "");
        std::lock_guard<std::mutex> lock(mutex);
        mostAlive = std::max(mostAlive, liveModules.load());
    };
    runner->SetCallbacks(callbacks);
    liveModules = 0;
    const tPassResult result = runner->RunFiles(kFiles, [&](size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++loads;
        auto m = Counted(i == 0 ? slow : bytes);
        mostAlive = std::max(mostAlive, liveModules.load());
        return m;
    });
    EXPECT_EQ(result.FilesDone, kFiles);
    EXPECT_EQ(loads, kFiles);
    EXPECT_LE(mostAlive, runner->LookAhead());
    EXPECT_LE(runner->PeakHeld(), static_cast<size_t>(runner->LookAhead()));
    EXPECT_GE(runner->PeakHeld(), 2u);  // it does look ahead
    EXPECT_EQ(liveModules, 0);
}

// What a module holds, learned before it is loaded: a weighed load decodes
// nothing and counts an Ogg sample block by its prefix's claim, so that a small file
// whose streams decode to a gigabyte is known as such.
TEST_F(PassRunner, AWeighedModuleHoldsWhatItsLoadWouldWithoutDecoding) {
    const Bytes pcm = TonePcm(20000, true, 3);
    const Bytes stream = OggencBitstream(pcm, true, 1, dir_ + "/work");
    const auto weighed = [](const Bytes& file) {
        tMemoryStream source;
        source.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
        source.SetPosition(0);
        tXMModule m;
        m.KeepSampleData = false;
        m.WeighOnly = true;
        m.LoadFromStream(source);
        return HeldBytes(m);
    };
    const auto loaded = [](const Bytes& file) { return HeldBytes(*LoadBytes(file)); };
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("deltas", 5000, false, 1), {"ogg", true, OggBlock(40000, stream)}}}};
    const Bytes oxm = BuildXm(plan);
    EXPECT_EQ(weighed(oxm), loaded(oxm));
    // A prefix that claims more than the stream holds (its pages say 20,000
    // 16-bit values): the claim, which the load allocates before it decodes.
    plan.instruments[0].samples[1].block = OggBlock(400000000, stream);
    EXPECT_EQ(weighed(BuildXm(plan)), int64_t(BuildXm(plan).size()) + 5000 + 400000000 + int64_t(stream.size()));
}

// The look-ahead holds so many bytes as well as so many files: a batch of
// files that each decode to much never holds more of them than the limit
// takes, unless one alone holds more (then it is loaded by itself).
TEST_F(PassRunner, ABatchHoldsNoMoreBytesThanItsLimitUnlessOneFileAloneHoldsMore) {
    Fake(HeldUntilGo());
    constexpr size_t kFiles = 10;
    const Bytes slow = ModuleBytes(1, 3000, 12, 6);
    const Bytes bytes = ModuleBytes(2, 3000, 0, 7);
    const int64_t oneModule = HeldBytes(*LoadBytes(bytes));
    for (const auto& [limit, most] : {std::pair<int64_t, int>{5 * oneModule / 2, 2}, {1, 1}}) {
        SCOPED_TRACE(limit);
        // Two at once: file 0 is held until file 1's two samples are done.
        // One at a time: nothing else is loaded beside file 0, which goes on.
        fs::remove(dir_ + "/bin/go");
        if (most == 1) Go();
        auto runner = Runner(2);
        ASSERT_GE(runner->LookAhead(), 4);  // by the count alone, four at once or more
        runner->SetHeldBytesLimit(limit);
        int mostAlive = 0;
        std::mutex mutex;
        int samplesDone = 0;
        tPassCallbacks callbacks;
        callbacks.SampleDone = [&](size_t, size_t) {
            std::lock_guard<std::mutex> lock(mutex);
            if (++samplesDone == 2) Go();
        };
        callbacks.FileDone = [&](tPassFile&) {
            std::lock_guard<std::mutex> lock(mutex);
            mostAlive = std::max(mostAlive, liveModules.load());
        };
        runner->SetCallbacks(callbacks);
        liveModules = 0;
        const tPassResult result = runner->RunFiles(
            kFiles,
            [&](size_t i) {
                auto m = Counted(i == 0 ? slow : bytes);
                std::lock_guard<std::mutex> lock(mutex);
                mostAlive = std::max(mostAlive, liveModules.load());
                return m;
            },
            {}, [&](size_t i) { return HeldBytes(*LoadBytes(i == 0 ? slow : bytes)); });
        EXPECT_EQ(result.FilesDone, kFiles);
        EXPECT_EQ(mostAlive, most);
        EXPECT_LE(runner->PeakHeldBytes(), std::max(limit, oneModule));
        EXPECT_EQ(liveModules, 0);
    }
}

// Two workers take the largest sample of all the files held, not file by
// file, so that a long sample of a later file is not left for the end; one
// worker takes the earliest file's first (the order changes no total time
// there, only how soon each file is done). Files come back in their order.
TEST_F(PassRunner, WorkersTakeTheLargestSampleOfAllTheFilesHeld) {
    auto module = [](int first, int second, unsigned seed) {
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{ToneSample("a", first, false, seed), ToneSample("b", second, false, seed + 1)}}};
        return BuildXm(plan);
    };
    // File 0's long sample keeps one worker busy while the other chooses
    // between file 0's short sample and file 1's.
    const std::vector<Bytes> files = {module(1000, 100000, 1), module(5000, 2000, 3)};
    for (const int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        auto runner = Runner(workers);
        ASSERT_GE(runner->LookAhead(), 2);  // both files are held at once
        std::mutex mutex;
        std::condition_variable anotherStarted;
        std::vector<std::pair<size_t, size_t>> started;
        std::vector<size_t> handedBack;
        tPassCallbacks callbacks;
        callbacks.SampleStarted = [&](size_t file, size_t sample) {
            std::unique_lock<std::mutex> lock(mutex);
            started.emplace_back(file, sample);
            anotherStarted.notify_all();
            // With two workers, the first sample's worker waits until the
            // other has chosen: by then that one has loaded file 1 (or found
            // it loaded), so it chooses from both files, whoever loaded what.
            if (workers == 2 && started.size() == 1)
                anotherStarted.wait_for(lock, std::chrono::minutes(5), [&] { return started.size() >= 2; });
        };
        callbacks.FileDone = [&](tPassFile& f) { handedBack.push_back(f.Index); };
        runner->SetCallbacks(callbacks);
        const tPassResult result = runner->RunFiles(files.size(), [&](size_t i) { return Counted(files[i]); });
        EXPECT_EQ(result.FilesDone, files.size());
        EXPECT_EQ(handedBack, (std::vector<size_t>{0, 1}));
        ASSERT_EQ(started.size(), 4u);
        const auto at = [&](size_t file, size_t sample) {
            return std::find(started.begin(), started.end(), std::make_pair(file, sample)) - started.begin();
        };
        if (workers == 1) {
            const std::vector<std::pair<size_t, size_t>> fileByFile = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
            EXPECT_EQ(started, fileByFile);
        } else {
            EXPECT_LT(at(1, 0), at(0, 0));  // file 1's 5000 values before file 0's 1000
            EXPECT_LT(at(1, 1), at(0, 0));  // and its 2000
        }
    }
}

TEST_F(PassRunner, AFileThatCannotBeLoadedComesBackInItsPlaceWithItsError) {
    const Bytes bytes = ModuleBytes(1, 3000, 0, 3);
    auto runner = Runner(2);
    std::vector<std::string> seen;
    tPassCallbacks callbacks;
    callbacks.FileDone = [&](tPassFile& f) { seen.push_back(f.Module ? "ok" : f.Error); };
    runner->SetCallbacks(callbacks);
    const tPassResult result = runner->RunFiles(3, [&](size_t i) -> std::unique_ptr<tXMModule> {
        if (i == 1) throw tError("Not a valid XM header");
        return Counted(bytes);
    });
    EXPECT_EQ(result.FilesDone, 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "Not a valid XM header", "ok"}));
}

TEST_F(PassRunner, StopEndsTheRunningEncodersAndKeepsWhatIsDone) {
    // Samples of rate 8363 encode at once, those of 16726 hang.
    Fake("[ \"$4\" = -R16726 ] && { echo $$ >> \"$(dirname \"$0\")/hung\"; exec sleep 3600; }\n");
    XmPlan plan;
    InstrumentPlan ins;
    ins.samples = {ToneSample("quick", 6000, false, 1), ToneSample("hangs", 5000, false, 2, 12),
                   ToneSample("hangs too", 4000, false, 3, 12), ToneSample("never reached", 3000, false, 4, 12)};
    plan.instruments = {ins};
    const auto module = LoadBytes(BuildXm(plan));
    tSampleResults results = ResultsAsLoaded(*module);
    for (tSampleResult& r : results) r.OggData.WriteBuffer("old", 3);
    auto runner = Runner(2);
    std::atomic<int> hanging{0};
    tPassCallbacks callbacks;
    bool fileDone = false;
    callbacks.SampleStarted = [&](size_t, size_t sample) {
        if (sample == 1 || sample == 2) ++hanging;
    };
    callbacks.FileDone = [&](tPassFile&) { fileDone = true; };
    runner->SetCallbacks(callbacks);
    std::thread stopper([&] {
        // Both workers stuck in an encoder that runs until it is killed.
        EXPECT_TRUE(WaitUntil([&] { return hanging == 2 && HungEncoders() == 2; }));
        runner->Stop();
    });
    const tPassResult result = runner->RunModule(*module, results);
    stopper.join();
    EXPECT_TRUE(result.Stopped);
    EXPECT_FALSE(fileDone);
    EXPECT_EQ(result.Error, "");
    // The sample done keeps its result; the stopped and unreached ones keep
    // what they had, and count as no failure.
    EXPECT_EQ(results[0].Outcome.Kind, tSampleOutcome::Encoded);
    for (size_t i = 1; i < 4; ++i) {
        const tSampleResult& r = results[i];
        EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'})) << i;
        EXPECT_FALSE(r.Outcome.Failed) << i;
        EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Pending) << i;
    }
    EXPECT_EQ(result.SamplesDone, 1);
    for (const std::string& pid : FileLines(dir_ + "/bin/hung")) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid << " still runs";
    EXPECT_TRUE(fs::is_empty(dir_ + "/work"));
}

// The tick is the caller's: a stop gives everything else back as it was
// before the pass, and leaves the tick as the caller set it, also where the
// caller changed it while the pass ran (a row ticked in the window).
TEST_F(PassRunner, AStoppedSampleGetsItsWholeResultBackNotANewFigureBesideTheOldBitstream) {
    // The sample's encoder hangs (rate 16726) until the stop; the pass has
    // told it a rate of its own by then.
    Fake("[ \"$4\" = -R16726 ] && { echo $$ >> \"$(dirname \"$0\")/hung\"; exec sleep 3600; }\n");
    XmPlan plan;
    InstrumentPlan ins;
    ins.samples = {ToneSample("hangs", 5000, false, 2, 12)};
    plan.instruments = {ins};
    struct Case {
        const char* name;
        bool tickBefore;  // the caller's tick when the pass starts
        bool tickDuring;  // and what the caller sets it to while the encoder runs
    };
    const Case cases[] = {
        {"ticked throughout", true, true},
        {"ticked while the pass runs", false, true},
        {"unticked while the pass runs", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ + "/bin/hung");
        const auto module = LoadBytes(BuildXm(plan));
        tSampleResults results = ResultsAsLoaded(*module);
        tSampleResult& r = results[0];
        // What an earlier pass left: a bitstream and everything said of it.
        r.OggData.WriteBuffer("old", 3);
        r.OggSnr = {tSnr::Measured, 17.5};
        r.OggPerceptual.Kind = tPerceptual::Measured;
        r.OggPerceptual.MeanNmrDb = -4.25;
        r.OggOdg = -1.5;
        r.Outcome.Kind = tSampleOutcome::Encoded;
        r.Outcome.Quality = 2;
        r.Outcome.Encodes = 3;
        r.Outcome.Reasons = {tReason{tReasonCode::TargetMissed, {{tReasonFigure::Db, 17.5}}, ""}};
        r.EncoderRate = 8000;
        r.LowpassRate = 4000;
        r.UseOgg = c.tickBefore;
        auto runner = Runner(1);
        std::thread stopper([&] {
            EXPECT_TRUE(WaitUntil([&] { return HungEncoders() == 1; }));
            r.UseOgg = c.tickDuring;  // a pass never reads or writes the tick
            runner->Stop();
        });
        const tPassResult result = runner->RunModule(*module, results);
        stopper.join();
        ASSERT_TRUE(result.Stopped);
        EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(r.OggData.GetPosition(), 0);
        EXPECT_EQ(r.OggSnr.Kind, tSnr::Measured);
        EXPECT_EQ(r.OggSnr.Db, 17.5);
        EXPECT_EQ(r.OggPerceptual.Kind, tPerceptual::Measured);
        EXPECT_EQ(r.OggPerceptual.MeanNmrDb, -4.25);
        EXPECT_EQ(r.OggOdg, std::optional<double>(-1.5));
        EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded);
        EXPECT_EQ(r.Outcome.Quality, 2);
        EXPECT_EQ(r.Outcome.Encodes, 3);
        EXPECT_EQ(r.Outcome.Reasons, (std::vector<tReason>{{tReasonCode::TargetMissed, {{tReasonFigure::Db, 17.5}}, ""}}));
        EXPECT_EQ(r.EncoderRate, 8000) << "the rate the old bitstream was encoded at";
        EXPECT_EQ(r.LowpassRate, 4000);
        EXPECT_EQ(r.UseOgg, c.tickDuring) << "the tick is the caller's";
    }
}

TEST_F(PassRunner, StopRequestedIsAskedWhileThePassRuns) {
    Fake("exec sleep 3600\n");
    const auto module = LoadBytes(ModuleBytes(2, 3000, 0, 5));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(1);
    std::atomic<bool> flag{false};
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [&](size_t, size_t) { flag = true; };  // as a signal handler would set it
    callbacks.StopRequested = [&] { return flag.load(); };
    runner->SetCallbacks(callbacks);
    EXPECT_TRUE(runner->RunModule(*module, results).Stopped);
}

TEST_F(PassRunner, AQualitySetDuringThePassHoldsFromTheNextSampleOn) {
    const auto module = LoadBytes(ModuleBytes(4, 3000, 0, 9));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(1, 0);
    tPassCallbacks callbacks;
    std::vector<size_t> doneOrder;
    callbacks.SampleDone = [&](size_t, size_t sample) {
        doneOrder.push_back(sample);
        if (doneOrder.size() == 1) runner->SetQuality(5);  // from the window's thread, say
    };
    runner->SetCallbacks(callbacks);
    EXPECT_FALSE(runner->RunModule(*module, results).Stopped);
    const std::vector<std::string> runs = Runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], "-q0 -R8363");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(runs[i], "-q5 -R8363") << i;
    ASSERT_EQ(doneOrder.size(), 4u);
    EXPECT_EQ(results[doneOrder[0]].Outcome.Quality, 0.0f);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(results[doneOrder[i]].Outcome.Quality, 5.0f);
    EXPECT_EQ(runner->Quality(), 5.0f);
}

TEST_F(PassRunner, ASubsetOfAModulesSamplesLeavesTheOthersAlone) {
    const auto module = LoadBytes(ModuleBytes(4, 3000, 0, 17));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(2);
    std::vector<tPassProgress> seen;
    std::mutex mutex;
    std::vector<size_t> done;
    tPassCallbacks callbacks;
    callbacks.SampleDone = [&](size_t, size_t sample) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(sample);
    };
    callbacks.Progress = [&](const tPassProgress& p) { seen.push_back(p); };
    runner->SetCallbacks(callbacks);
    const tPassResult result = runner->RunModule(*module, results, {3, 1});
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(result.SamplesDone, 2);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<size_t>{1, 3}));
    EXPECT_EQ(Runs().size(), 2u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(results[i].Outcome.Kind, i % 2 ? tSampleOutcome::Encoded : tSampleOutcome::Pending) << i;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Samples, 2);
    EXPECT_EQ(seen.back().Bytes, 6000);
    EXPECT_EQ(ErrorOf([&] { runner->RunModule(*module, results, {4}); }), "RunModule: no sample 4");
}

// A module's results are one per sample: a pass given more or fewer is
// refused before anything runs, run or started, whole or a subset.
TEST_F(PassRunner, ResultsOfAnotherSizeThanTheModuleAreRefusedBeforeAnythingRuns) {
    const auto module = LoadBytes(ModuleBytes(3, 3000, 0, 29));
    auto runner = Runner(1);
    for (const size_t size : {size_t{0}, size_t{2}, size_t{4}}) {
        SCOPED_TRACE(size);
        tSampleResults results(size);
        for (tSampleResult& r : results) r.OggData.WriteBuffer("old", 3);
        const std::string expected = "RunModule: " + std::to_string(size) + " results for 3 samples";
        EXPECT_EQ(ErrorOf([&] { runner->RunModule(*module, results); }), expected);
        EXPECT_EQ(ErrorOf([&] { runner->RunModule(*module, results, {0}); }), expected);
        EXPECT_EQ(ErrorOf([&] { runner->StartModule(*module, results); }), expected);
        EXPECT_FALSE(runner->Started());
        EXPECT_EQ(ErrorOf([&] { runner->StartModule(*module, results, {0}); }), expected);
        EXPECT_FALSE(runner->Started());
        ASSERT_EQ(results.size(), size);
        for (const tSampleResult& r : results) {
            EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
            EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Pending);
        }
    }
    EXPECT_TRUE(Runs().empty());
    // One per sample, the same runner takes the pass.
    tSampleResults results = ResultsAsLoaded(*module);
    EXPECT_EQ(runner->RunModule(*module, results).SamplesDone, 3);
    for (const tSampleResult& r : results) EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded);
}

TEST_F(PassRunner, AFaultThatWouldHitEverySampleEndsTheModulesPass) {
    setenv("PATH", (dir_ + "/nothing").c_str(), 1);  // no encoder anywhere
    const auto module = LoadBytes(ModuleBytes(3, 3000, 0, 11));
    tSampleResults results = ResultsAsLoaded(*module);
    for (tSampleResult& r : results) r.OggData.WriteBuffer("old", 3);
    auto runner = Runner(1);
    const tPassResult result = runner->RunModule(*module, results);
    EXPECT_EQ(result.Error.rfind("Create Process Error #2: No such file or directory", 0), 0u) << result.Error;
    for (const tSampleResult& r : results) EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
}

TEST_F(PassRunner, ACallbackThatFailsEndsThePassAndRunRaisesIt) {
    const Bytes bytes = ModuleBytes(2, 3000, 0, 15);
    auto runner = Runner(2);
    size_t handedBack = 0;
    tPassCallbacks callbacks;
    callbacks.FileDone = [&](tPassFile&) {
        if (++handedBack == 2) throw tError("Stream write error");
    };
    runner->SetCallbacks(callbacks);
    liveModules = 0;
    EXPECT_EQ(ErrorOf([&] { runner->RunFiles(10, [&](size_t) { return Counted(bytes); }); }), "Stream write error");
    EXPECT_EQ(handedBack, 2u);
    EXPECT_EQ(liveModules, 0);
    EXPECT_TRUE(fs::is_empty(dir_ + "/work"));
}

TEST_F(PassRunner, ProgressCountsSamplesAndBytesAndEndsWhole) {
    const auto module = LoadBytes(ModuleBytes(3, 3000, 0, 13));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(2);
    std::vector<tPassProgress> seen;
    tPassCallbacks callbacks;
    callbacks.Progress = [&](const tPassProgress& p) { seen.push_back(p); };
    runner->SetCallbacks(callbacks);
    runner->RunModule(*module, results);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Samples, 3);
    EXPECT_EQ(seen.back().SamplesDone, 3);
    EXPECT_EQ(seen.back().Bytes, 9000);
    EXPECT_EQ(seen.back().BytesDone, 9000);
    EXPECT_DOUBLE_EQ(seen.back().Fraction, 1.0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].Fraction, seen[i - 1].Fraction);
}

// Start returns while the encoders still work; Finished comes once, from
// the runner's thread, and Wait gives what Run would have given.
TEST_F(PassRunner, AStartedPassRunsOnTheRunnersThreadUntilWaitedFor) {
    // Every encoder waits for the file "go".
    Fake("while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.02; done\n");
    const auto module = LoadBytes(ModuleBytes(3, 3000, 0, 19));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(2);
    std::atomic<int> finished{0};
    std::atomic<bool> finishedElsewhere{false};
    std::atomic<int> started{0};
    const auto caller = std::this_thread::get_id();
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [&](size_t, size_t) { ++started; };
    callbacks.Finished = [&] {
        ++finished;
        finishedElsewhere = std::this_thread::get_id() != caller;
    };
    runner->SetCallbacks(callbacks);
    runner->StartModule(*module, results);
    EXPECT_TRUE(runner->Started());
    ASSERT_TRUE(WaitUntil([&] { return started == 2; }));  // both workers in an encoder that waits
    EXPECT_FALSE(runner->Finished());
    EXPECT_EQ(finished, 0);
    // One pass at a time, started or run.
    EXPECT_EQ(ErrorOf([&] { runner->StartModule(*module, results); }), "A pass is running already");
    EXPECT_EQ(ErrorOf([&] { runner->RunModule(*module, results); }), "A pass is running already");
    WriteFileBytes(dir_ + "/bin/go", {});
    const tPassResult result = runner->Wait();
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(result.SamplesDone, 3);
    EXPECT_EQ(result.FilesDone, 1u);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(finishedElsewhere);
    EXPECT_TRUE(runner->Finished());
    EXPECT_FALSE(runner->Started());
    for (const tSampleResult& r : results) EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded);
    // Waited for, the runner takes the next pass: a subset, started, and a batch.
    runner->StartModule(*module, results, {2});
    EXPECT_EQ(runner->Wait().SamplesDone, 1);
    const Bytes bytes = ModuleBytes(1, 3000, 0, 21);
    runner->StartFiles(2, [&](size_t) { return Counted(bytes); });
    EXPECT_EQ(runner->Wait().FilesDone, 2u);
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(ErrorOf([&] { runner->Wait(); }), "No pass was started");
    EXPECT_EQ(ErrorOf([&] { runner->StartModule(*module, results, {3}); }), "RunModule: no sample 3");
    EXPECT_FALSE(runner->Started());
}

TEST_F(PassRunner, AStartedPassStopsAsARunOneDoes) {
    Fake("echo $$ >> \"$(dirname \"$0\")/hung\"; exec sleep 3600\n");
    const auto module = LoadBytes(ModuleBytes(3, 3000, 0, 23));
    tSampleResults results = ResultsAsLoaded(*module);
    for (tSampleResult& r : results) r.OggData.WriteBuffer("old", 3);
    auto runner = Runner(2);
    std::atomic<int> started{0};
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [&](size_t, size_t) { ++started; };
    runner->SetCallbacks(callbacks);
    runner->StartModule(*module, results);
    ASSERT_TRUE(WaitUntil([&] { return started == 2 && HungEncoders() == 2; }));
    runner->Stop();
    const tPassResult result = runner->Wait();
    EXPECT_TRUE(result.Stopped);
    EXPECT_EQ(result.SamplesDone, 0);
    for (const tSampleResult& r : results) EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
    for (const std::string& pid : FileLines(dir_ + "/bin/hung")) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid << " still runs";
    EXPECT_TRUE(fs::is_empty(dir_ + "/work"));

    // A stop that comes before the runner's thread is under way still holds:
    // no encoder is started.
    fs::remove(dir_ + "/bin/runs");
    runner->StartModule(*module, results);
    runner->Stop();
    EXPECT_TRUE(runner->Wait().Stopped);
    EXPECT_TRUE(Runs().empty());
}

// A runner destroyed while its pass runs stops it and waits for its thread:
// nothing is left running, and the module is left as it was.
TEST_F(PassRunner, ARunnerDestroyedMidPassLeavesNoThreadBehind) {
    Fake("echo $$ >> \"$(dirname \"$0\")/hung\"; exec sleep 3600\n");
    const auto module = LoadBytes(ModuleBytes(4, 3000, 0, 25));
    tSampleResults results = ResultsAsLoaded(*module);
    for (tSampleResult& r : results) r.OggData.WriteBuffer("old", 3);
    const size_t threadsBefore = Threads();
    auto runner = Runner(2);
    std::atomic<int> started{0};
    std::atomic<bool> finished{false};
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [&](size_t, size_t) { ++started; };
    callbacks.Finished = [&] { finished = true; };
    runner->SetCallbacks(callbacks);
    runner->StartModule(*module, results);
    ASSERT_TRUE(WaitUntil([&] { return started == 2 && HungEncoders() == 2; }));
    EXPECT_EQ(Threads(), threadsBefore + 3);  // the runner's and two workers
    runner.reset();
    EXPECT_TRUE(finished);
    EXPECT_EQ(Threads(), threadsBefore);
    for (const tSampleResult& r : results) EXPECT_EQ(StreamBytes(r.OggData), (Bytes{'o', 'l', 'd'}));
    for (const std::string& pid : FileLines(dir_ + "/bin/hung")) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid << " still runs";
    EXPECT_TRUE(fs::is_empty(dir_ + "/work"));
}

TEST_F(PassRunner, WaitRaisesWhatTheStartedPassRaised) {
    const auto module = LoadBytes(ModuleBytes(2, 3000, 0, 27));
    tSampleResults results = ResultsAsLoaded(*module);
    auto runner = Runner(1);
    tPassCallbacks callbacks;
    callbacks.SampleDone = [&](size_t, size_t) { throw tError("Stream write error"); };
    runner->SetCallbacks(callbacks);
    runner->StartModule(*module, results);
    EXPECT_EQ(ErrorOf([&] { runner->Wait(); }), "Stream write error");
    EXPECT_FALSE(runner->Started());
}

}  // namespace
