#include "render/SongGrade.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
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
    return grade;
}

std::vector<float> At48k(const tPcm& pcm) {
    return Resample(pcm.Values.data(), static_cast<size_t>(pcm.Frames()), pcm.Channels, pcm.Rate, kPeaqRate);
}

}  // namespace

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
    if (!twoThreads) {
        std::vector<float> block(2 * kGradeBlock);
        size_t done = 0;
        while (done < limit) {
            const size_t n = song.Read(block.data(), std::min(kGradeBlock, limit - done));
            if (n == 0) break;
            grader.AddTest(block.data(), n);
            done += n;
        }
        return Result(grader, static_cast<int64_t>(done));
    }
    // The render on a thread of its own, a few blocks ahead of the measure:
    // the two take about the same time, so the grade takes about the
    // render's.
    constexpr size_t kSlots = 8;
    std::vector<std::vector<float>> slots(kSlots, std::vector<float>(2 * kGradeBlock));
    std::vector<size_t> frames(kSlots, 0);
    std::mutex mutex;
    std::condition_variable changed;
    size_t produced = 0, consumed = 0;
    bool ended = false;
    std::exception_ptr failure;
    // Waits for a free slot (false when the measure has stopped reading),
    // then renders into it; a block of 0 frames ends the song.
    const auto next = [&](size_t& slot) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return produced - consumed < kSlots || ended; });
        slot = produced % kSlots;
        return !ended;
    };
    const auto publish = [&](size_t slot, size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        frames[slot] = n;
        ++produced;
        changed.notify_all();
    };
    std::thread renderer([&] {
        size_t slot = 0;
        try {
            for (size_t done = 0;;) {
                if (!next(slot)) return;
                const size_t n = done < limit ? song.Read(slots[slot].data(), std::min(kGradeBlock, limit - done)) : 0;
                publish(slot, n);
                if (n == 0) return;
                done += n;
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                failure = std::current_exception();
            }
            if (next(slot)) publish(slot, 0);
        }
    });
    // However the measure leaves, the renderer is told to end and joined.
    struct tJoin {
        std::thread& Thread;
        std::mutex& Mutex;
        std::condition_variable& Changed;
        bool& Ended;
        ~tJoin() {
            {
                std::lock_guard<std::mutex> lock(Mutex);
                Ended = true;
                Changed.notify_all();
            }
            Thread.join();
        }
    };
    size_t done = 0;
    {
        const tJoin join{renderer, mutex, changed, ended};
        for (;;) {
            size_t slot, n;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return produced > consumed; });
                slot = consumed % kSlots;
                n = frames[slot];
            }
            if (n == 0) break;
            grader.AddTest(slots[slot].data(), n);
            done += n;
            std::lock_guard<std::mutex> lock(mutex);
            ++consumed;
            changed.notify_all();
        }
    }
    if (failure) std::rethrow_exception(failure);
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
