#include "render/SongGrade.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/xm/SongPatterns.h"
#include "core/measure/Resample.h"

namespace {

// Frames rendered and fed at a time: 85 ms at 48 kHz.
constexpr size_t kGradeBlock = 4096;

tSongGrade Result(tPeaqGrader& grader, int64_t frames) {
    tSongGrade grade;
    grade.Peaq = grader.Finish();
    grade.Graded = grade.Peaq.Frames > 0;
    grade.Seconds = static_cast<double>(frames) / kPeaqRate;
    for (const tPeaqPassage& p : grader.Passages()) {
        if (p.Result.Frames == 0) continue;  // silence in the original
        if (!grade.HasPassage || p.Result.Odg < grade.WorstPassage.Result.Odg) grade.WorstPassage = p;
        grade.HasPassage = true;
    }
    return grade;
}

std::vector<float> At48k(const tPcm& pcm) {
    return Resample(pcm.Values.data(), static_cast<size_t>(pcm.Frames()), pcm.Channels, pcm.Rate, kPeaqRate);
}

}  // namespace

std::string PassagePlace(double startSeconds, double endSeconds) {
    const auto clock = [](double seconds) {
        const auto whole = static_cast<long long>(std::llround(seconds));
        char text[32];
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
        return std::string(text);
    };
    return clock(startSeconds) + "\u2013" + clock(endSeconds);
}

tSongGrade GradeRenders(const tPcm& reference, const tPcm& test) {
    if (reference.Rate != test.Rate || reference.Channels != test.Channels)
        throw tError("the renders differ in rate or channels");
    if (reference.Channels <= 0) throw tError("a render holds no channels");
    std::vector<float> resampledReference, resampledTest;
    const float* r = reference.Values.data();
    const float* t = test.Values.data();
    size_t frames = static_cast<size_t>(std::min(reference.Frames(), test.Frames()));
    if (reference.Rate != kPeaqRate) {
        resampledReference = At48k(reference);
        resampledTest = At48k(test);
        r = resampledReference.data();
        t = resampledTest.data();
        frames = std::min(resampledReference.size(), resampledTest.size()) / static_cast<size_t>(reference.Channels);
    }
    tPeaqGrader grader(kPeaqRate, reference.Channels);
    grader.Add(r, t, frames);
    return Result(grader, static_cast<int64_t>(frames));
}

namespace {

// Which sample each channel plays, from the cells of each row the player
// reaches, and each sample's energy in the song. libopenmpt's channel meter
// follows the channel's volume (the note's, the envelope's, fades) but not
// the sample's own level, and it grows with the rate the note plays at; so a
// channel's energy is its meter, taken back to the sample's base rate,
// squared, times the mean square of the sample's values.
class tSampleMeter {
public:
    tSampleMeter(const tXMModule& module, const tSongStream& song)
        : module_(module), linear_(LinearFrequencies(module)),
          instrument_(static_cast<size_t>(std::max(0, song.Channels())), 0), sample_(instrument_.size(), -1),
          scale_(instrument_.size(), 0), energy_(module.Samples.size(), 0), meanSquare_(module.Samples.size(), 0) {
        for (size_t i = 0; i < module.Samples.size(); ++i) meanSquare_[i] = MeanSquare(*module.Samples[i]);
    }

    void Read(const tSongStream& song, size_t frames) {
        const int pattern = song.Pattern(), row = song.Row();
        if (pattern != pattern_ || row != row_) {
            pattern_ = pattern;
            row_ = row;
            for (size_t c = 0; c < sample_.size(); ++c) NoteOn(song, c);
        }
        for (size_t c = 0; c < sample_.size(); ++c) {
            if (sample_[c] < 0) continue;
            const double level = song.ChannelLevel(static_cast<int>(c)) * scale_[c];
            energy_[static_cast<size_t>(sample_[c])] +=
                level * level * meanSquare_[static_cast<size_t>(sample_[c])] * static_cast<double>(frames);
        }
    }

    std::vector<double> Shares() const {
        double total = 0;
        for (double e : energy_) total += e;
        std::vector<double> shares(energy_.size(), 0);
        if (total > 0)
            for (size_t i = 0; i < shares.size(); ++i) shares[i] = energy_[i] / total;
        return shares;
    }

private:
    void NoteOn(const tSongStream& song, size_t c) {
        const int channel = static_cast<int>(c);
        const int instrument = song.CellInstrument(pattern_, row_, channel);
        if (instrument > 0) instrument_[c] = instrument;
        // libopenmpt numbers the module's notes 12 up; from 253 up a note
        // releases or cuts what plays, which the meter follows.
        const int note = song.CellNote(pattern_, row_, channel) - 12;
        if (note < 1 || note > 96) return;
        sample_[c] = SampleForNote(module_, instrument_[c], note);
        if (sample_[c] < 0) return;
        const tModSample& s = *module_.Samples[static_cast<size_t>(sample_[c])];
        const int32_t rate = NoteRate(note, s.RelativeNote, s.Finetune, linear_);
        scale_[c] = rate > 0 ? static_cast<double>(s.SampleRate) / rate : 0;
    }

    static double MeanSquare(const tModSample& s) {
        const int64_t count = s.SixteenBit ? s.RawData.GetSize() / 2 : s.RawData.GetSize();
        if (count <= 0) return 0;
        const uint8_t* v = s.RawData.Memory();
        double sum = 0;
        for (int64_t i = 0; i < count; ++i) {
            const double x = s.SixteenBit ? (v[2 * i] | v[2 * i + 1] << 8) / 32768.0 - 1 : v[i] / 128.0 - 1;
            sum += x * x;
        }
        return sum / static_cast<double>(count);
    }

    const tXMModule& module_;
    const bool linear_;
    std::vector<int> instrument_, sample_;
    std::vector<double> scale_;  // per channel: the sample's base rate over the note's
    std::vector<double> energy_, meanSquare_;
    int pattern_ = -1, row_ = -1;
};

// Frames read at a time while the channels are metered: about 11 ms, shorter
// than the shortest rows songs play.
constexpr size_t kMeterBlock = 512;

// Renders the output and feeds the measure block by block on this thread,
// up to limit frames; returns the frames fed.
size_t GradeOnOneThread(tSongStream& song, tPeaqGrader& grader, size_t limit) {
    std::vector<float> block(2 * kGradeBlock);
    size_t done = 0;
    while (done < limit) {
        const size_t n = song.Read(block.data(), std::min(kGradeBlock, limit - done));
        if (n == 0) break;
        grader.AddTest(block.data(), n);
        done += n;
    }
    return done;
}

// The blocks passed from the render's thread to the measure's: a ring of
// slots the render fills a few blocks ahead of the measure. A block of 0
// frames ends the song.
class tBlockRing {
public:
    tBlockRing() : slots_(kSlots, std::vector<float>(2 * kGradeBlock)), frames_(kSlots, 0) {}

    float* Block(size_t slot) { return slots_[slot].data(); }

    // The render's side: waits for a free slot (false when the measure has
    // stopped reading).
    bool WaitForFree(size_t& slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return produced_ - consumed_ < kSlots || ended_; });
        slot = produced_ % kSlots;
        return !ended_;
    }
    // Hands the slot's n frames to the measure.
    void Publish(size_t slot, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_[slot] = n;
        ++produced_;
        changed_.notify_all();
    }
    // Keeps what stopped the render, for the measure's thread to raise.
    void Fail(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::move(failure);
    }

    // The measure's side: waits for the next block and returns its frames.
    size_t WaitForFull(size_t& slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return produced_ > consumed_; });
        slot = consumed_ % kSlots;
        return frames_[slot];
    }
    // The block is measured: its slot is free again.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++consumed_;
        changed_.notify_all();
    }
    // The measure reads no more: the render ends.
    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // After the render's thread is joined.
    void RethrowFailure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr size_t kSlots = 8;
    std::vector<std::vector<float>> slots_;
    std::vector<size_t> frames_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t produced_ = 0, consumed_ = 0;
    bool ended_ = false;
    std::exception_ptr failure_;
};

// The render's thread: renders into the ring's free slots up to limit
// frames, then a block of 0 frames; a failure is kept and ends the song the
// same way.
void RenderInto(tBlockRing& ring, tSongStream& song, size_t limit) {
    size_t slot = 0;
    try {
        for (size_t done = 0;;) {
            if (!ring.WaitForFree(slot)) return;
            const size_t n = done < limit ? song.Read(ring.Block(slot), std::min(kGradeBlock, limit - done)) : 0;
            ring.Publish(slot, n);
            if (n == 0) return;
            done += n;
        }
    } catch (...) {
        ring.Fail(std::current_exception());
        if (ring.WaitForFree(slot)) ring.Publish(slot, 0);
    }
}

// The measure's side: feeds the ring's blocks to the grader until the song
// ends; returns the frames fed.
size_t MeasureFrom(tBlockRing& ring, tPeaqGrader& grader) {
    size_t done = 0;
    for (;;) {
        size_t slot;
        const size_t n = ring.WaitForFull(slot);
        if (n == 0) break;
        grader.AddTest(ring.Block(slot), n);
        done += n;
        ring.Release();
    }
    return done;
}

// The render on a thread of its own, a few blocks ahead of the measure: the
// two take about the same time, so the grade takes about the render's.
size_t GradeOnTwoThreads(tSongStream& song, tPeaqGrader& grader, size_t limit) {
    tBlockRing ring;
    std::thread renderer([&] { RenderInto(ring, song, limit); });
    // However the measure leaves, the renderer is told to end and joined.
    struct tJoin {
        std::thread& Thread;
        tBlockRing& Ring;
        ~tJoin() {
            Ring.End();
            Thread.join();
        }
    };
    size_t done = 0;
    {
        const tJoin join{renderer, ring};
        done = MeasureFrom(ring, grader);
    }
    ring.RethrowFailure();
    return done;
}

}  // namespace

tSongReference::tSongReference(const uint8_t* original, size_t size, double maxSeconds, const tXMModule* module)
    : reference_(kPeaqRate, 2) {
    tSongStream song(original, size);
    std::optional<tSampleMeter> meter;
    if (module) meter.emplace(*module, song);
    const size_t limit = static_cast<size_t>(std::max(0.0, maxSeconds) * kRenderRate);
    const size_t blockFrames = module ? kMeterBlock : kGradeBlock;
    std::vector<float> block(2 * blockFrames);
    for (size_t done = 0; done < limit;) {
        const size_t n = song.Read(block.data(), std::min(blockFrames, limit - done));
        if (n == 0) break;
        reference_.Add(block.data(), n);
        if (meter) meter->Read(song, n);
        done += n;
    }
    reference_.Finish();
    if (meter) shares_ = meter->Shares();
}

tSongGrade tSongReference::Grade(const uint8_t* output, size_t size, bool twoThreads) const {
    tSongStream song(output, size);
    tPeaqGrader grader(reference_);
    const size_t limit = static_cast<size_t>(reference_.Frames());
    const size_t done = twoThreads ? GradeOnTwoThreads(song, grader, limit) : GradeOnOneThread(song, grader, limit);
    return Result(grader, static_cast<int64_t>(done));
}

tSongGrade GradeModules(const uint8_t* original, size_t originalSize, const uint8_t* output, size_t outputSize,
                        double maxSeconds, const std::atomic<bool>* stop) {
    tSongStream a(original, originalSize), b(output, outputSize);
    tPeaqGrader grader(kPeaqRate, 2);
    const size_t limit = static_cast<size_t>(std::max(0.0, maxSeconds) * kRenderRate);
    std::vector<float> ra(2 * kGradeBlock), rb(2 * kGradeBlock);
    size_t done = 0;
    while (done < limit) {
        if (stop && stop->load(std::memory_order_relaxed)) return {};
        const size_t want = std::min(kGradeBlock, limit - done);
        const size_t na = a.Read(ra.data(), want), nb = b.Read(rb.data(), want);
        const size_t n = std::min(na, nb);
        if (n > 0) grader.Add(ra.data(), rb.data(), n);
        done += n;
        if (n < want) break;
    }
    return Result(grader, static_cast<int64_t>(done));
}
