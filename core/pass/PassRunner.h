// Compression passes on worker threads: every sample of one module that is
// already loaded (the window), or a batch of files that are loaded a few at a
// time and handed back one by one, in their order, as each is done (the
// command-line tool). Each sample goes through CompressSample. A pass runs on
// the caller's thread (Run...) or on one of the runner's own (Start...).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/decide/SampleResult.h"
#include "core/pass/GradeReport.h"

// How far a pass has come. Samples and bytes count the modules loaded so far
// (a batch loads its files as it goes); Fraction is of the whole pass, each
// file weighted by its weight (see RunFiles) and, while it is being worked
// on, by the raw bytes of its samples done.
struct tPassProgress {
    size_t Files = 0;
    size_t FilesDone = 0;
    int64_t Samples = 0;
    int64_t SamplesDone = 0;
    int64_t Bytes = 0;
    int64_t BytesDone = 0;
    double Fraction = 0;
};

// One file of a pass, as FileDone sees it.
struct tPassFile {
    size_t Index = 0;
    // The module; null when it could not be loaded. In a batch the runner
    // owns it and frees it once FileDone has returned.
    tXMModule* Module = nullptr;
    // What the pass made of its samples, one result per sample, beside the
    // module (a batch's start as loaded, ResultsAsLoaded); owned as Module is.
    tSampleResults* Results = nullptr;
    // Why it could not be loaded, or a fault that ended its samples (the
    // work files cannot be written, the encoder cannot be started): the
    // samples after it were left as they were.
    std::string Error;
    size_t SamplesDone = 0;
    // From its first sample started to its last one done.
    double Seconds = 0;
    // A pass to a grade (SetModuleTask): what the module's search reports.
    std::optional<tGradeReport> Grade;
};

struct tPassResult {
    // Stop (or StopRequested) ended the pass before every file was done.
    bool Stopped = false;
    // Files handed to FileDone.
    size_t FilesDone = 0;
    int64_t SamplesDone = 0;
    // RunModule: the module's Error (see tPassFile).
    std::string Error;
};

// What the runner tells its caller. Every callback is optional. SampleStarted
// and SampleDone are called on the worker threads, the others on the thread
// that called Run (for a pass begun by Start, the runner's own thread); none
// is called with the runner's lock held, so each may call SetQuality or Stop.
// A window hands them on to its own thread. A callback that raises ends the
// pass, and Run (or Wait) raises the same once the workers are out.
struct tPassCallbacks {
    // A worker starts on sample `sample` of file `file` (0 for RunModule).
    std::function<void(size_t file, size_t sample)> SampleStarted;
    // That sample is done: its result is set, and no worker touches it
    // again in this pass.
    std::function<void(size_t file, size_t sample)> SampleDone;
    // After each sample, and every tenth of a second while waiting.
    std::function<void(const tPassProgress& progress)> Progress;
    // A file whose samples are all done (or that failed), in input order,
    // as soon as it and every file before it are done. Not called for files
    // left unfinished by a stop.
    std::function<void(tPassFile& file)> FileDone;
    // Asked every tenth of a second: true stops the pass as Stop does (a
    // flag that a signal handler sets, say).
    std::function<bool()> StopRequested;
    // A pass begun by Start is over: called last, on the runner's thread;
    // once it has returned, Wait returns at once. It must not call Wait.
    std::function<void()> Finished;
};

class tPassRunner {
public:
    // workers: encoders at once (at least 1).
    tPassRunner(const tCompressSettings& settings, int workers);
    ~tPassRunner();
    tPassRunner(const tPassRunner&) = delete;
    tPassRunner& operator=(const tPassRunner&) = delete;

    void SetCallbacks(tPassCallbacks callbacks) { callbacks_ = std::move(callbacks); }
    // A task that settles a whole module at once (a search to a grade),
    // run on a worker in place of the samples' tasks, for every file not
    // written as plain XM whatever its samples become. It gets the module
    // and its results, the settings (their Stop set to the runner's), the
    // worker's work files and the file, whose Grade it may set;
    // SampleStarted and SampleDone are called for every sample around it. A
    // stop gives every sample back the result it had.
    using tModuleTask = std::function<void(const tXMModule& module, tSampleResults& results,
                                           const tCompressSettings& settings, const std::string& basePath,
                                           tPassFile& file)>;
    void SetModuleTask(tModuleTask task) { moduleTask_ = std::move(task); }
    // The folder of the work files; EnsureWorkFolder's when not set. Each
    // worker has its own pair of work files there, named by the process and
    // the worker, removed when the pass ends.
    void SetWorkFolder(const std::string& folder) { workFolder_ = folder; }
    // A pass started with Start runs at a lower priority (LowerThreadPriority)
    // on its thread and every thread and encoder it starts, for the whole pass.
    void SetLowerPriority(bool lower) { lowerPriority_ = lower; }

    // A batch of `count` files. load(i) makes the module of file i; it runs
    // on a worker, and what it raises becomes the file's Error. At most
    // LookAhead() modules are held at once, and at most HeldBytesLimit()
    // bytes of them (HeldBytes) unless the next is the only one: a worker
    // loads the next file whenever both leave room for it, else takes the
    // largest sample waiting in any of them, and a module is freed as soon
    // as FileDone has returned. weigh(i), when given, tells what file i will
    // hold before it is loaded (a small file may decode to a gigabyte); it
    // runs on a worker, and one that raises counts the file as nothing.
    // weights (one per file, such as the file sizes) spread the progress
    // fraction; by default every file weighs the same. Blocks until every
    // file is done or the pass stops.
    using tLoader = std::function<std::unique_ptr<tXMModule>(size_t index)>;
    using tWeigher = std::function<int64_t(size_t index)>;
    tPassResult RunFiles(size_t count, const tLoader& load, const std::vector<double>& weights = {},
                         const tWeigher& weigh = {});
    // Every sample of a module the caller owns and keeps, into its results
    // (one per sample, also the caller's: ResultsAsLoaded before a first
    // pass). Blocks until done or stopped; FileDone is called once when
    // every sample is done.
    tPassResult RunModule(tXMModule& module, tSampleResults& results);
    // The same for the samples of those indices only (each once; the others
    // are left alone and not counted).
    tPassResult RunModule(tXMModule& module, tSampleResults& results, const std::vector<size_t>& samples);

    // The same passes on a thread of the runner's own: each returns at once
    // (the one module and its results, and the loader, must live until Wait
    // has returned).
    // One pass at a time: starting one while another was not waited for
    // raises tError, as a wrong sample index does.
    void StartFiles(size_t count, tLoader load, std::vector<double> weights = {}, tWeigher weigh = {});
    void StartModule(tXMModule& module, tSampleResults& results);
    void StartModule(tXMModule& module, tSampleResults& results, std::vector<size_t> samples);
    // A pass was started and not yet waited for.
    bool Started() const { return thread_.joinable(); }
    // The started pass is over (its Finished callback has returned).
    bool Finished() const { return finished_; }
    // Waits until the started pass is over, and gives its result or raises
    // what it raised. Never from a callback of the pass.
    tPassResult Wait();

    // The quality for samples started from now on (when there is no
    // target). Any thread, also while a pass runs.
    void SetQuality(float quality) { quality_ = quality; }
    float Quality() const { return quality_; }

    // Ends the pass from any thread: the running encoders are stopped, no
    // sample is started anymore, and Run returns once the workers are out
    // (a started pass ends the same way). Destroying the runner stops a
    // started pass and waits for it.
    // A sample whose encoder was stopped gets back the whole result it had
    // before the pass; every sample done keeps its new one.
    void Stop();
    bool Stopping() const { return stopping_; }

    // Modules a batch holds at once at most: eight per worker, so that the
    // largest samples of the files ahead are seen, and started, first (a
    // batch's tail is then short samples), and a slow file does not soon
    // stop the workers while the files after it wait, done, to be handed
    // back in their order.
    int LookAhead() const { return 8 * workers_; }
    // The bytes of modules a batch holds at once at most, unless one module
    // alone holds more (kHeldBytesPerWorker per worker by default).
    static constexpr int64_t kHeldBytesPerWorker = int64_t{256} << 20;
    int64_t HeldBytesLimit() const { return heldBytesLimit_; }
    void SetHeldBytesLimit(int64_t bytes) { heldBytesLimit_ = bytes; }
    // The most modules the last RunFiles held at once, and the most bytes
    // they held (by the weights before loading, then HeldBytes).
    size_t PeakHeld() const { return peakHeld_; }
    int64_t PeakHeldBytes() const { return peakHeldBytes_; }

private:
    struct tFileState;
    // Readies the runner for a pass: not stopping, no failure.
    void Begin();
    // The caller's module of RunModule and StartModule, with its results.
    struct tOneModule {
        tXMModule* Module = nullptr;
        tSampleResults* Results = nullptr;
    };
    void CheckSamples(const tXMModule& module, const tSampleResults& results, const std::vector<size_t>* samples) const;
    void Start(std::function<tPassResult()> pass);
    tPassResult Run(size_t count, const tLoader* load, tOneModule one, const std::vector<size_t>* only,
                    const std::vector<double>& weights, const tWeigher* weigh = nullptr);
    // Run's steps, with the lock held: a fresh pass's state; the caller's
    // one module as file 0, loaded (returns the workers it takes); the next
    // file in order handed back when it is done (false when it is not); the
    // caller's StopRequested asked.
    void ResetLocked(size_t count, const tLoader* load, const std::vector<double>& weights, const tWeigher* weigh);
    int HoldCallersModuleLocked(const tOneModule& one, const std::vector<size_t>* only);
    bool HandBackNextLocked(std::unique_lock<std::mutex>& lock, tPassResult& result);
    void AskStopRequestedLocked(std::unique_lock<std::mutex>& lock);
    void Work(int worker);
    bool NextTask(std::unique_lock<std::mutex>& lock, int worker);
    void RunSample(tFileState& file, size_t sample, const std::string& basePath);
    void RunModuleTask(tFileState& file, const std::string& basePath);
    void LoadFile(std::unique_lock<std::mutex>& lock, size_t index, int64_t weight);
    // Whether the next file may be loaded now; weighs it first when it must
    // (the lock is let go meanwhile), and says so in `worked`.
    bool MayLoadNext(std::unique_lock<std::mutex>& lock, bool& worked);
    bool Complete(const tFileState& file) const;
    tPassProgress ProgressLocked() const;
    std::string BasePath(int worker) const;
    void Guarded(const std::function<void()>& callback);

    const tCompressSettings settings_;
    const int workers_;
    std::atomic<float> quality_;
    std::atomic<bool> stopping_{false};
    tPassCallbacks callbacks_;
    tModuleTask moduleTask_;
    std::string workFolder_;
    bool lowerPriority_ = false;

    // The pass, under mutex_.
    std::mutex mutex_;
    std::condition_variable workChanged_;  // workers wait on it
    std::condition_variable fileChanged_;  // the calling thread waits on it
    const tLoader* load_ = nullptr;
    const tWeigher* weigh_ = nullptr;
    int64_t heldBytesLimit_;
    int64_t heldBytes_ = 0, peakHeldBytes_ = 0;  // of the modules held and handed back, not yet freed
    int64_t nextWeight_ = -1;                    // what file nextLoad_ will hold; -1: not weighed yet
    bool weighing_ = false;
    size_t count_ = 0;
    size_t nextLoad_ = 0;
    size_t nextFinish_ = 0;
    size_t loading_ = 0;
    size_t handingBack_ = 0;  // taken out of held_, its module not yet freed
    int activeWorkers_ = 0;
    std::map<size_t, std::unique_ptr<tFileState>> held_;  // loading or loaded, not yet handed back
    std::vector<double> weights_;
    double weightDone_ = 0, weightTotal_ = 0;
    int64_t samplesKnown_ = 0, samplesDone_ = 0, bytesKnown_ = 0, bytesDone_ = 0;
    size_t filesDone_ = 0;
    size_t peakHeld_ = 0;
    std::string activeFolder_;
    std::exception_ptr failure_;

    // A started pass: its thread, and what it gave once it is over (read
    // after the thread is joined).
    std::thread thread_;
    std::atomic<bool> finished_{false};
    tPassResult startedResult_;
    std::exception_ptr startedFailure_;
};
