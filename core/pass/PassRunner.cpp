#include "core/pass/PassRunner.h"

#include "core/base/ThreadPriority.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <utility>
#include <thread>
#include <unistd.h>

#include "core/base/AppDir.h"
#include "core/decide/PlayerLimits.h"
#include "core/base/RunProcess.h"

namespace {

using tClock = std::chrono::steady_clock;

// How often the calling thread looks at StopRequested and draws progress
// while it waits.
constexpr auto kPollInterval = std::chrono::milliseconds(100);


// Signals meant for the program as a whole (Ctrl-C, a hang-up) go to the
// caller's threads, whose handlers decide what to do; the workers never take
// them.
void BlockProgramSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct tPassRunner::tFileState {
    tPassFile View;
    std::unique_ptr<tXMModule> Owned;
    tSampleResults OwnedResults;  // a batch's module's, beside it
    bool Loaded = false;
    std::vector<size_t> Pending;  // sample indices, largest first
    size_t Next = 0;              // the first of Pending not yet taken
    size_t Running = 0;
    size_t Done = 0;  // done or skipped
    int64_t Bytes = 0, BytesDone = 0;
    bool Started = false;
    tClock::time_point First, Last;
    // Written as plain XM for the players whatever its samples become: none
    // is encoded (PlainBeforeEncoding).
    bool Plain = false;
    int64_t HeldBytes = 0;  // counted in the runner's heldBytes_
};

tPassRunner::tPassRunner(const tCompressSettings& settings, int workers)
    : settings_(settings), workers_(std::max(1, workers)), quality_(settings.Quality),
      heldBytesLimit_(kHeldBytesPerWorker * std::max(1, workers)) {}

tPassRunner::~tPassRunner() {
    // The workers write into modules the caller owns: they end before the runner goes.
    if (thread_.joinable()) {
        if (!finished_) Stop();
        thread_.join();
    }
}

void tPassRunner::Guarded(const std::function<void()>& callback) {
    try {
        callback();
    } catch (...) {
        // A callback that fails ends the pass; Run raises it once the workers are out.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stopping_ = true;
        workChanged_.notify_all();
        fileChanged_.notify_all();
    }
}

void tPassRunner::Stop() {
    stopping_ = true;
    TerminateRunningProcesses();
    std::lock_guard<std::mutex> lock(mutex_);
    workChanged_.notify_all();
    fileChanged_.notify_all();
}

void tPassRunner::Begin() {
    if (thread_.joinable()) throw tError("A pass is running already");
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    failure_ = nullptr;
}

void tPassRunner::CheckSamples(const tXMModule& module, const tSampleResults& results,
                               const std::vector<size_t>* samples) const {
    if (results.size() != module.Samples.size())
        throw tError("RunModule: " + std::to_string(results.size()) + " results for " +
                     std::to_string(module.Samples.size()) + " samples");
    if (!samples) return;
    for (size_t i : *samples)
        if (i >= module.Samples.size()) throw tError("RunModule: no sample " + std::to_string(i));
}

tPassResult tPassRunner::RunFiles(size_t count, const tLoader& load, const std::vector<double>& weights,
                                  const tWeigher& weigh) {
    Begin();
    return Run(count, &load, {}, nullptr, weights, weigh ? &weigh : nullptr);
}

tPassResult tPassRunner::RunModule(tXMModule& module, tSampleResults& results) {
    CheckSamples(module, results, nullptr);
    Begin();
    return Run(1, nullptr, {&module, &results}, nullptr, {});
}

tPassResult tPassRunner::RunModule(tXMModule& module, tSampleResults& results, const std::vector<size_t>& samples) {
    CheckSamples(module, results, &samples);
    Begin();
    return Run(1, nullptr, {&module, &results}, &samples, {});
}

void tPassRunner::Start(std::function<tPassResult()> pass) {
    // Readied here, not on the thread: a Stop that comes before the thread
    // is under way still ends the pass.
    Begin();
    finished_ = false;
    startedResult_ = {};
    startedFailure_ = nullptr;
    thread_ = std::thread([this, pass = std::move(pass)] {
        if (lowerPriority_) LowerThreadPriority();
        try {
            startedResult_ = pass();
        } catch (...) {
            startedFailure_ = std::current_exception();
        }
        if (callbacks_.Finished) {
            try {
                callbacks_.Finished();
            } catch (...) {
                if (!startedFailure_) startedFailure_ = std::current_exception();
            }
        }
        finished_ = true;
    });
}

void tPassRunner::StartFiles(size_t count, tLoader load, std::vector<double> weights, tWeigher weigh) {
    Start([this, count, load = std::move(load), weights = std::move(weights), weigh = std::move(weigh)] {
        return Run(count, &load, {}, nullptr, weights, weigh ? &weigh : nullptr);
    });
}

void tPassRunner::StartModule(tXMModule& module, tSampleResults& results) {
    CheckSamples(module, results, nullptr);
    Start([this, &module, &results] { return Run(1, nullptr, {&module, &results}, nullptr, {}); });
}

void tPassRunner::StartModule(tXMModule& module, tSampleResults& results, std::vector<size_t> samples) {
    CheckSamples(module, results, &samples);
    Start([this, &module, &results, samples = std::move(samples)] {
        return Run(1, nullptr, {&module, &results}, &samples, {});
    });
}

tPassResult tPassRunner::Wait() {
    if (!thread_.joinable()) throw tError("No pass was started");
    thread_.join();
    if (startedFailure_) std::rethrow_exception(std::exchange(startedFailure_, nullptr));
    return startedResult_;
}

std::string tPassRunner::BasePath(int worker) const {
    if (activeFolder_.empty()) return "";  // the in-process encoder needs no work files
    return activeFolder_ + "/Encode-" + std::to_string(::getpid()) + "-" + std::to_string(worker + 1);
}

bool tPassRunner::Complete(const tFileState& f) const {
    return f.Loaded && f.Running == 0 && f.Done == f.Pending.size();
}

tPassProgress tPassRunner::ProgressLocked() const {
    tPassProgress p;
    p.Files = count_;
    p.FilesDone = filesDone_;
    p.Samples = samplesKnown_;
    p.SamplesDone = samplesDone_;
    p.Bytes = bytesKnown_;
    p.BytesDone = bytesDone_;
    double weight = weightDone_;
    for (const auto& [index, f] : held_) {
        if (!f->Loaded) continue;
        const double share = f->Bytes > 0 ? double(f->BytesDone) / double(f->Bytes)
                                          : f->Pending.empty() ? 1.0 : double(f->Done) / double(f->Pending.size());
        weight += weights_[index] * share;
    }
    p.Fraction = weightTotal_ > 0 ? std::min(1.0, weight / weightTotal_) : 1.0;
    return p;
}

void tPassRunner::LoadFile(std::unique_lock<std::mutex>& lock, size_t index, int64_t weight) {
    auto state = std::make_unique<tFileState>();
    tFileState& f = *state;
    f.View.Index = index;
    held_[index] = std::move(state);
    peakHeld_ = std::max(peakHeld_, held_.size() + handingBack_);
    // Its weight is taken before it is loaded, so that no other worker loads
    // beside it what both together would not leave room for.
    f.HeldBytes = weight;
    heldBytes_ += weight;
    peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
    ++loading_;
    lock.unlock();
    std::unique_ptr<tXMModule> module;
    std::string error;
    bool plain = false;
    try {
        module = (*load_)(index);
        if (!module) error = "not loaded";
        else plain = PlainBeforeEncoding(*module, settings_.Players).Form == tWrittenFor::Plain;
    } catch (const std::exception& e) {
        error = e.what();
        module.reset();
    }
    const int64_t held = module ? HeldBytes(*module) : 0;
    tSampleResults results = module ? ResultsAsLoaded(*module) : tSampleResults{};
    lock.lock();
    f.Plain = plain;
    heldBytes_ += held - f.HeldBytes;
    f.HeldBytes = held;
    peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
    --loading_;
    f.Owned = std::move(module);
    f.OwnedResults = std::move(results);
    f.View.Module = f.Owned.get();
    f.View.Results = &f.OwnedResults;
    f.View.Error = error;
    if (f.View.Module) {
        const auto& samples = f.View.Module->Samples;
        for (size_t i = 0; i < samples.size(); ++i) f.Pending.push_back(i);
        // The largest samples first, so that no worker is left with a long
        // one at the end while the others have nothing to do.
        std::stable_sort(f.Pending.begin(), f.Pending.end(), [&](size_t a, size_t b) {
            return samples[a]->RawData.GetSize() > samples[b]->RawData.GetSize();
        });
        for (const auto& s : samples) f.Bytes += s->RawData.GetSize();
        samplesKnown_ += static_cast<int64_t>(samples.size());
        bytesKnown_ += f.Bytes;
    }
    f.Loaded = true;
    workChanged_.notify_all();
    fileChanged_.notify_all();
}

bool tPassRunner::MayLoadNext(std::unique_lock<std::mutex>& lock, bool& worked) {
    worked = false;
    if (!load_ || nextLoad_ >= count_ || held_.size() + handingBack_ >= static_cast<size_t>(LookAhead())) return false;
    if (!weigh_) {
        nextWeight_ = 0;
    } else if (nextWeight_ < 0) {
        if (weighing_) return false;  // another worker weighs it
        weighing_ = true;
        const size_t index = nextLoad_;
        lock.unlock();
        int64_t weight = 0;
        try {
            weight = std::max<int64_t>(0, (*weigh_)(index));
        } catch (const std::exception&) {
            // The load will say what is wrong with the file.
        }
        lock.lock();
        weighing_ = false;
        nextWeight_ = weight;
        worked = true;
        workChanged_.notify_all();
        return false;
    }
    // A module that alone holds more than the limit is loaded when nothing else is held.
    return heldBytes_ + nextWeight_ <= heldBytesLimit_ || (held_.empty() && handingBack_ == 0);
}

// Takes and does one piece of work, false when there is none now. While
// the look-ahead has room, that is loading the next file: the more samples
// are held, the better the order below packs the workers' time. Otherwise it
// is the largest sample waiting in any file held (the earliest file's on a
// tie), so that no worker is left with a long one at the end while the
// others have nothing to do; a file still hands back in its order. One
// worker takes the earliest file's samples first: its order changes no
// total time, only how soon each file is done.
bool tPassRunner::NextTask(std::unique_lock<std::mutex>& lock, int worker) {
    bool weighed = false;
    if (MayLoadNext(lock, weighed)) {
        const int64_t weight = nextWeight_;
        nextWeight_ = -1;
        LoadFile(lock, nextLoad_++, weight);
        return true;
    }
    if (weighed) return true;
    tFileState* best = nullptr;
    int64_t bestSize = -1;
    for (auto& [index, state] : held_) {
        tFileState& f = *state;
        if (!f.Loaded || f.Next == f.Pending.size()) continue;
        if (!f.View.Error.empty()) {
            // A fault that would hit every sample: the rest stay as they are.
            const size_t skipped = f.Pending.size() - f.Next;
            f.Next = f.Pending.size();
            f.Done += skipped;
            samplesDone_ += static_cast<int64_t>(skipped);
            fileChanged_.notify_all();
            return true;
        }
        const int64_t size = f.View.Module->Samples[f.Pending[f.Next]]->RawData.GetSize();
        if (size > bestSize) {
            best = &f;
            bestSize = size;
        }
        if (workers_ == 1) break;
    }
    if (!best) return false;
    tFileState& f = *best;
    if (moduleTask_ && !f.Plain) {
        // The whole module at once: its samples are taken together.
        f.Next = f.Pending.size();
        ++f.Running;
        if (!f.Started) f.First = tClock::now();
        f.Started = true;
        lock.unlock();
        RunModuleTask(f, BasePath(worker));
        lock.lock();
        --f.Running;
        f.Last = tClock::now();
        fileChanged_.notify_all();
        return true;
    }
    const size_t sample = f.Pending[f.Next++];
    ++f.Running;
    if (!f.Started) f.First = tClock::now();
    f.Started = true;
    lock.unlock();
    RunSample(f, sample, BasePath(worker));
    lock.lock();
    --f.Running;
    f.Last = tClock::now();
    fileChanged_.notify_all();
    return true;
}

void tPassRunner::RunSample(tFileState& f, size_t index, const std::string& basePath) {
    const tModSample& s = *f.View.Module->Samples[index];
    tSampleResult& r = (*f.View.Results)[index];
    if (callbacks_.SampleStarted) Guarded([&] { callbacks_.SampleStarted(f.View.Index, index); });
    // What the sample had before, given back whole (bitstream, figures,
    // outcome and rates) when its encoder is stopped or fails on a fault.
    tSampleResult before = PassPartOf(r);
    tCompressSettings now = settings_;
    now.Quality = quality_;
    now.Stop = &stopping_;  // the in-process encoder stops within a block
    std::string fault;
    try {
        if (f.Plain) KeepForPlainXm(s, r, now);
        else CompressSample(s, r, basePath, now);
    } catch (const std::exception& e) {
        fault = e.what();
    }
    const bool stoppedHere = stopping_ && (r.Outcome.Failed || !fault.empty());
    if (stoppedHere) GiveBackPassPart(r, std::move(before));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stoppedHere) return;  // not done: the pass ends without it
        if (!fault.empty()) {
            GiveBackPassPart(r, std::move(before));
            if (f.View.Error.empty()) f.View.Error = fault;
        }
        ++f.Done;
        ++f.View.SamplesDone;
        ++samplesDone_;
        f.BytesDone += s.RawData.GetSize();
        bytesDone_ += s.RawData.GetSize();
    }
    if (fault.empty() && callbacks_.SampleDone) Guarded([&] { callbacks_.SampleDone(f.View.Index, index); });
}

void tPassRunner::RunModuleTask(tFileState& f, const std::string& basePath) {
    tXMModule& m = *f.View.Module;
    tSampleResults& results = *f.View.Results;
    const std::vector<size_t> samples = f.Pending;
    if (callbacks_.SampleStarted)
        for (size_t i : samples) Guarded([&] { callbacks_.SampleStarted(f.View.Index, i); });
    std::vector<tSampleResult> before;
    before.reserve(samples.size());
    for (size_t i : samples) before.push_back(PassPartOf(results[i]));
    tCompressSettings now = settings_;
    now.Quality = quality_;
    now.Stop = &stopping_;
    std::string fault;
    try {
        moduleTask_(m, results, now, basePath, f.View);
    } catch (const std::exception& e) {
        fault = e.what();
    }
    const bool stopped = stopping_ && !fault.empty();
    if (!fault.empty())
        for (size_t k = 0; k < samples.size(); ++k) GiveBackPassPart(results[samples[k]], std::move(before[k]));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped) return;  // not done: the pass ends without it
        if (!fault.empty() && f.View.Error.empty()) f.View.Error = fault;
        f.Done += samples.size();
        f.View.SamplesDone += samples.size();
        samplesDone_ += static_cast<int64_t>(samples.size());
        for (size_t i : samples) {
            f.BytesDone += m.Samples[i]->RawData.GetSize();
            bytesDone_ += m.Samples[i]->RawData.GetSize();
        }
    }
    if (fault.empty() && callbacks_.SampleDone)
        for (size_t i : samples) Guarded([&] { callbacks_.SampleDone(f.View.Index, i); });
}

void tPassRunner::Work(int worker) {
    BlockProgramSignals();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (NextTask(lock, worker)) continue;
        // Nothing now; more may come from a load under way or a file handed
        // back (which makes room to load the next).
        const bool more = loading_ > 0 || (load_ && nextLoad_ < count_);
        if (!more) break;
        workChanged_.wait(lock);
    }
    --activeWorkers_;
    fileChanged_.notify_all();
}

void tPassRunner::ResetLocked(size_t count, const tLoader* load, const std::vector<double>& weights,
                              const tWeigher* weigh) {
    load_ = load;
    weigh_ = weigh;
    count_ = count;
    heldBytes_ = peakHeldBytes_ = 0;
    nextWeight_ = -1;
    weighing_ = false;
    nextLoad_ = nextFinish_ = loading_ = filesDone_ = peakHeld_ = handingBack_ = 0;
    samplesKnown_ = samplesDone_ = bytesKnown_ = bytesDone_ = 0;
    held_.clear();
    weights_ = weights.size() == count ? weights : std::vector<double>(count, 1.0);
    weightTotal_ = 0;
    for (double w : weights_) weightTotal_ += w;
    weightDone_ = 0;
    // oggenc works through files; the in-process encoder makes none.
    activeFolder_ = settings_.Encoder != tEncoderKind::Oggenc ? ""
                    : workFolder_.empty()                      ? EnsureWorkFolder()
                                                               : workFolder_;
    // What runs that were killed left there goes first.
    if (!activeFolder_.empty()) RemoveStaleWorkFiles(activeFolder_);
}

int tPassRunner::HoldCallersModuleLocked(const tOneModule& one, const std::vector<size_t>* only) {
    // The one module is there already: it is file 0, loaded.
    nextLoad_ = 1;
    auto state = std::make_unique<tFileState>();
    state->View.Module = one.Module;
    state->View.Results = one.Results;
    tFileState& f = *state;
    f.Plain = PlainBeforeEncoding(*one.Module, settings_.Players).Form == tWrittenFor::Plain;
    held_[0] = std::move(state);
    const auto& samples = one.Module->Samples;
    if (only) f.Pending = *only;
    else
        for (size_t i = 0; i < samples.size(); ++i) f.Pending.push_back(i);
    std::stable_sort(f.Pending.begin(), f.Pending.end(), [&](size_t a, size_t b) {
        return samples[a]->RawData.GetSize() > samples[b]->RawData.GetSize();
    });
    for (size_t i : f.Pending) f.Bytes += samples[i]->RawData.GetSize();
    samplesKnown_ = static_cast<int64_t>(f.Pending.size());
    bytesKnown_ = f.Bytes;
    f.Loaded = true;
    peakHeld_ = 1;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(workers_), f.Pending.size()));
}

bool tPassRunner::HandBackNextLocked(std::unique_lock<std::mutex>& lock, tPassResult& result) {
    const auto at = held_.find(nextFinish_);
    if (at == held_.end() || !Complete(*at->second)) return false;
    std::unique_ptr<tFileState> file = std::move(at->second);
    held_.erase(at);
    ++handingBack_;  // held until its module is freed below
    if (file->Started) file->View.Seconds = std::chrono::duration<double>(file->Last - file->First).count();
    lock.unlock();
    if (callbacks_.FileDone) Guarded([&] { callbacks_.FileDone(file->View); });
    result.Error = file->View.Error;
    const int64_t held = file->HeldBytes;
    file.reset();  // the module goes here, before the next is loaded
    lock.lock();
    --handingBack_;
    heldBytes_ -= held;
    weightDone_ += weights_[nextFinish_];
    ++nextFinish_;
    ++filesDone_;
    workChanged_.notify_all();
    return true;
}

void tPassRunner::AskStopRequestedLocked(std::unique_lock<std::mutex>& lock) {
    if (stopping_ || !callbacks_.StopRequested) return;
    lock.unlock();
    bool stop = false;
    Guarded([&] { stop = callbacks_.StopRequested(); });
    lock.lock();
    if (stop) stopping_ = true;
}

tPassResult tPassRunner::Run(size_t count, const tLoader* load, tOneModule one, const std::vector<size_t>* only,
                             const std::vector<double>& weights, const tWeigher* weigh) {
    std::unique_lock<std::mutex> lock(mutex_);
    ResetLocked(count, load, weights, weigh);
    const int threads = one.Module ? HoldCallersModuleLocked(one, only) : workers_;
    activeWorkers_ = threads;
    lock.unlock();
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w) pool.emplace_back(&tPassRunner::Work, this, w);

    tPassResult result;
    lock.lock();
    while (nextFinish_ < count_) {
        AskStopRequestedLocked(lock);
        if (stopping_) {
            // Again at every turn: an encoder started just as the stop came
            // is ended too.
            TerminateRunningProcesses();
            workChanged_.notify_all();
            if (activeWorkers_ == 0) break;
        } else if (HandBackNextLocked(lock, result)) {
            continue;
        }
        const tPassProgress progress = ProgressLocked();
        if (callbacks_.Progress) {
            lock.unlock();
            Guarded([&] { callbacks_.Progress(progress); });
            lock.lock();
        }
        fileChanged_.wait_for(lock, kPollInterval);
    }
    result.Stopped = nextFinish_ < count_;
    result.FilesDone = filesDone_;
    result.SamplesDone = samplesDone_;
    if (one.Module && result.Stopped && !held_.empty()) result.Error = held_.begin()->second->View.Error;
    const tPassProgress last = ProgressLocked();
    lock.unlock();
    for (auto& t : pool) t.join();
    if (callbacks_.Progress && !result.Stopped) Guarded([&] { callbacks_.Progress(last); });
    lock.lock();
    held_.clear();  // what a stop left unfinished
    lock.unlock();
    for (int w = 0; w < workers_ && !activeFolder_.empty(); ++w) {
        ::unlink((BasePath(w) + ".tmp").c_str());
        ::unlink((BasePath(w) + ".ogg").c_str());
    }
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return result;
}
