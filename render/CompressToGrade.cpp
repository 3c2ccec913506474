#include "render/CompressToGrade.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/base/NumberText.h"
#include "core/decide/Savings.h"
#include "core/encode/EncodeOgg.h"
#include "core/encode/VorbisEncoder.h"
#include "render/SongGrade.h"

bool IsTargetOdg(double grade) { return grade >= kLowestTargetOdg && grade <= kHighestTargetOdg; }

std::string TargetOdgRangeMessage() { return "target grade must be from -3 to 0"; }

namespace {

// Removes a pair of work files (base path + ".tmp" and ".ogg") when it goes;
// nothing for an empty base path.
class tWorkFilesRemoved {
public:
    explicit tWorkFilesRemoved(std::string basePath) : basePath_(std::move(basePath)) {}
    ~tWorkFilesRemoved() {
        if (basePath_.empty()) return;
        ::unlink((basePath_ + ".tmp").c_str());
        ::unlink((basePath_ + ".ogg").c_str());
    }
    tWorkFilesRemoved(const tWorkFilesRemoved&) = delete;
    tWorkFilesRemoved& operator=(const tWorkFilesRemoved&) = delete;

private:
    std::string basePath_;
};

constexpr int kTopStep = kQualitySteps - 1;  // q10
constexpr int kQ3Step = 8;
// ODG per dB of the song's coding noise, until a song's own grades tell
// better: about what the corpus songs lose between -q 3 and -q 4.
constexpr double kDefaultSlope = -0.05;
// Slopes a song's grades are trusted to give, per dB.
constexpr double kFlattestSlope = -0.005, kSteepestSlope = -1;
// A batch is sized for this share of the headroom: aimed a little short, it
// passes more often than not.
constexpr double kHeadroomUsed = 0.8;
// Rounds of lowering a batch may take from one sample: up to 4 qualities.
constexpr int kMostRounds = 4;

int StepOf(double quality) {
    return std::clamp(static_cast<int>(std::lround((quality + 1) * 2)), 0, kTopStep);
}

// Where every sample the song plays starts: a quality the song is expected
// to pass at (q6 for -0.5: over the corpus's songs the median grade there is
// about -0.3), two steps less per grade below.
int StartStep(double target) { return StepOf(std::clamp(6 + 2 * (target - kDefaultTargetOdg), -1.0, 10.0)); }

// One encoding of a sample at one step of the grid.
struct tTry {
    bool Done = false;
    bool Usable = false;  // encoded, its loop's join clean, its residues opened by libxmp 4.5 when that is asked
    tMemoryStream Ogg;
    tSnr Snr;
};

struct tSampleState {
    size_t Index = 0;
    bool Searched = false;  // heard in the graded song: its quality follows the grade
    bool Frozen = false;    // played, not heard in the graded stretch: kept where it starts
    double Share = 0;
    int Step = 0;          // the step tried now
    int PassStep = 0;      // the step in the passing assignment
    std::vector<tTry> Tries = std::vector<tTry>(kQualitySteps);
};

class tGradeSearch {
public:
    tGradeSearch(const tXMModule& module, tSampleResults& results, const tCompressSettings& settings,
                 const std::string& basePath, int threads, double maxSeconds, tGradeSteps steps)
        : m_(module), r_(results), settings_(settings), basePath_(basePath), threads_(std::max(1, threads)),
          maxSeconds_(maxSeconds), limits_{settings.TimeLimit, settings.Stop}, steps_(std::move(steps)) {
        report_.Target = *settings.TargetOdg;
        report_.Aim = report_.Target;
    }

    tGradeReport Run() {
        SettleTheOthers();
        if (searched_.empty() && !AnyOgg()) {
            // Nothing to encode: the song stays the original's, which meets
            // any target.
            report_.Unchanged = true;
            report_.Reached = true;
            FinishBytesAtQ3();
            return report_;
        }
        Listen();
        Start();
        Lower();
        StoreChosen();
        FinishBytesAtQ3();
        return report_;
    }

private:
    const tModSample& Sample(const tSampleState& st) const { return *m_.Samples[st.Index]; }
    tSampleResult& Result(const tSampleState& st) { return r_[st.Index]; }

    void CheckStop() const {
        if (settings_.Stop && settings_.Stop->load()) throw tEncodingStopped();
    }

    // Samples that are not searched take their forms as a pass would give
    // them; the rest are listed for the search.
    void SettleTheOthers() {
        tCompressSettings plain = settings_;
        plain.TargetOdg.reset();
        plain.TargetSnr = 0;
        plain.TargetNmr.reset();
        states_.resize(m_.Samples.size());
        candidate_.assign(m_.Samples.size(), nullptr);
        for (size_t i = 0; i < m_.Samples.size(); ++i) {
            const tModSample& s = *m_.Samples[i];
            tSampleResult& r = r_[i];
            tSampleState& st = states_[i];
            st.Index = i;
            r.Outcome = tSampleOutcome{};
            const tToldRate told = RuleToldRate(s, settings_.RateRule);
            r.EncoderRate = told.Rate;
            r.LowpassRate = told.LowpassRate;
            const bool loaded = s.LoadedForm == tModSample::tForm::Ogg && r.OggData.GetSize() > 0;
            const bool tiny = settings_.SkipTinySamples && !settings_.AllOgg() && TooSmallToShrink(s);
            if ((loaded && (!settings_.Reencode || !NeverEncodeReason(s).empty())) || !NeverEncodeReason(s).empty() ||
                tiny || s.RawData.GetSize() == 0) {
                // As loaded, never encoded, or too small: as any pass does.
                plain.GradeSamples = false;
                CompressSample(s, r, basePath_, plain);
                continue;
            }
            if (s.Played.Count == 0) {
                StoreUnplayed(st);
                continue;
            }
            searched_.push_back(&st);
        }
        // What the others store in the songs rendered is settled: a
        // bitstream worth it, or all of them in all-Ogg mode.
        for (tSampleState& st : states_) {
            const tModSample& s = Sample(st);
            tSampleResult& r = Result(st);
            const bool stored = settings_.AllOgg() ? Tickable(s, r) : TickAfterPass(s, r);
            if (std::find(searched_.begin(), searched_.end(), &st) == searched_.end() && stored)
                candidate_[st.Index] = &r.OggData;
        }
    }

    // A sample the song never plays: the lowest quality that decodes
    // cleanly, or deltas when that is no smaller.
    void StoreUnplayed(tSampleState& st) {
        ++report_.Unplayed;
        const tModSample& s = Sample(st);
        tSampleResult& r = Result(st);
        for (int step = 0; step <= kTopStep; ++step) {
            if (!Encode(st, step)) continue;
            Store(st, step);
            r.Outcome.Reasons = {{tReasonCode::UnplayedLowestClean, {}, {}}};
            if (!settings_.AllOgg() && !CompressedIsSmaller(s, r))
                KeepAsDeltas(r, {tReasonCode::UnplayedDoesNotShrink, {QualityFigure(GridQuality(step))}, {}});
            return;
        }
        KeepAsDeltas(r, {tReasonCode::UnplayedNoCleanQuality, {}, {}});
    }

    // The original rendered once: the measure's record of it and each
    // sample's share of its energy.
    void Listen() {
        CheckStop();
        reference_ = std::make_unique<tSongReference>(m_.FileImage.Memory(), static_cast<size_t>(m_.FileImage.GetSize()),
                                                      maxSeconds_, &m_);
        ++report_.Renders;
        report_.Seconds = reference_->Seconds();
        const std::vector<double>& shares = reference_->SampleShares();
        double heard = 0;
        for (tSampleState* st : searched_) heard += st->Index < shares.size() ? shares[st->Index] : 0;
        for (tSampleState* st : searched_) {
            // Without a meter's reading every played sample counts alike.
            st->Share = heard > 0 ? shares[st->Index] : 1.0 / static_cast<double>(searched_.size());
            st->Frozen = st->Share <= 0;
            st->Searched = !st->Frozen;
        }
    }

    // Every played sample at the start quality; when the song misses there,
    // at q10, and when it misses even there, the aim moves under that grade.
    void Start() {
        const int startStep = StartStep(report_.Target);
        for (tSampleState* st : searched_) st->Step = startStep;
        EncodeAssignment();
        const double startGrade = GradeNow(), startNoise = Noise();
        const tSongGrade startSong = last_;
        if (startGrade >= report_.Aim + kGradeMargin) {
            Pass(startGrade, startNoise);
            return;
        }
        for (tSampleState* st : searched_) st->Step = kTopStep;
        EncodeAssignment();
        const double grade = GradeNow();
        report_.Q10Known = true;
        report_.Q10Grade = grade;
        if (grade < report_.Aim + kGradeMargin) report_.Aim = grade - kUnreachableSlack;
        Pass(grade, Noise());
        if (startGrade < report_.Aim + kGradeMargin) {
            failedAt_.push_back({NoiseDb(startNoise), startGrade});
            return;
        }
        // The aim moved under the start's grade: the start passes, and is smaller.
        for (tSampleState* st : searched_) st->Step = startStep;
        ApplyAssignment();
        last_ = startSong;
        Pass(startGrade, startNoise);
    }

    // Lowers samples a batch at a time while the renders last. A batch
    // takes, one step of the grid's pair at a time, the lowering that adds
    // the least noise per byte saved, from any sample (so a cheap sample may
    // go down several times), while the song's noise stays within what the
    // headroom is expected to take. A batch that fails is remembered, and a
    // later one that lowers as far or further is cut in half before it is
    // tried.
    void Lower() {
        while (report_.Renders < kMaxRenders && graded_) {
            CheckStop();
            const double headroom = grade_ - (report_.Aim + kGradeMargin);
            if (headroom <= kGradeMargin / 4) break;
            std::vector<int> steps = Batch(NextNoiseDb());
            while (!SameAsPassing(steps) && PredictedToFail(steps)) steps = Halved(steps);
            if (SameAsPassing(steps)) break;
            for (size_t i = 0; i < searched_.size(); ++i) searched_[i]->Step = steps[i];
            ApplyAssignment();
            const double grade = GradeNow();
            const double noise = Noise();
            if (grade >= report_.Aim + kGradeMargin) {
                Pass(grade, noise);
                continue;
            }
            failedAt_.push_back({NoiseDb(noise), grade});
            failed_.push_back(steps);
            for (tSampleState* st : searched_) st->Step = st->PassStep;
            ApplyAssignment();
        }
        for (tSampleState* st : searched_) st->Step = st->PassStep;
        ApplyAssignment();
    }

    // The steps a batch sets, from the passing ones (in searched_'s order).
    std::vector<int> Batch(double noiseDb) {
        std::vector<int> steps;
        for (const tSampleState* st : searched_) steps.push_back(st->PassStep);
        const double limit = std::pow(10.0, noiseDb / 10);
        double noise = noise_;
        bool first = true;
        for (int round = 0; round < kMostRounds; ++round) {
            // The next lowering of each sample still open, encoded together.
            std::vector<std::pair<tSampleState*, int>> wanted;
            for (size_t i = 0; i < searched_.size(); ++i)
                if (searched_[i]->Searched && steps[i] > 0) wanted.push_back({searched_[i], std::max(0, steps[i] - 2)});
            EncodeAll(wanted);
            struct tMove {
                size_t At;
                int To;
                double Up;
                int64_t Saving;
            };
            std::vector<tMove> moves;
            for (size_t i = 0; i < searched_.size(); ++i) {
                tSampleState& st = *searched_[i];
                if (!st.Searched || steps[i] <= 0) continue;
                const int to = std::max(0, steps[i] - 2);
                const int64_t saving = Stored(st, steps[i]) - Stored(st, to);
                if (!st.Tries[static_cast<size_t>(to)].Usable || saving <= 0) continue;
                moves.push_back({i, to, NoiseOf(st, to) - NoiseOf(st, steps[i]), saving});
            }
            if (moves.empty()) break;
            std::stable_sort(moves.begin(), moves.end(), [](const tMove& a, const tMove& b) {
                return a.Up * static_cast<double>(b.Saving) < b.Up * static_cast<double>(a.Saving);
            });
            bool took = false;
            for (const tMove& move : moves) {
                if (!first && noise + move.Up > limit) break;
                // A lowering that makes a batch known to fail is left out.
                const int from = steps[move.At];
                steps[move.At] = move.To;
                if (PredictedToFail(steps)) {
                    steps[move.At] = from;
                    continue;
                }
                noise += std::max(0.0, move.Up);
                took = true;
                first = false;
            }
            if (!took || noise >= limit) break;
        }
        return steps;
    }

    bool SameAsPassing(const std::vector<int>& steps) const {
        for (size_t i = 0; i < searched_.size(); ++i)
            if (steps[i] != searched_[i]->PassStep) return false;
        return true;
    }

    // A batch that lowers every sample at least as far as one that failed.
    bool PredictedToFail(const std::vector<int>& steps) const {
        for (const auto& failed : failed_) {
            bool asLow = true;
            for (size_t i = 0; i < steps.size() && asLow; ++i) asLow = steps[i] <= failed[i];
            if (asLow) return true;
        }
        return false;
    }

    // Half of each sample's lowering, rounded towards none.
    std::vector<int> Halved(const std::vector<int>& steps) const {
        std::vector<int> half(steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            const int from = searched_[i]->PassStep, down = from - steps[i];
            int to = from - down / 2;
            // Steps are tried in pairs; a half of one pair keeps the pair.
            if (down == 2) to = from;
            half[i] = to;
        }
        // Nothing left to halve: one sample's lowering alone, the first not
        // known to fail.
        if (SameAsPassing(half))
            for (size_t i = 0; i < steps.size(); ++i)
                if (steps[i] != searched_[i]->PassStep) {
                    half[i] = steps[i];
                    if (!PredictedToFail(half)) break;
                    half[i] = searched_[i]->PassStep;
                }
        return half;
    }

    struct tObservation {
        double NoiseDb;  // the song's estimated coding noise (Noise) in dB
        double Grade;
    };

    static double NoiseDb(double noise) { return 10 * std::log10(std::max(noise, 1e-12)); }

    // The song's noise the next batch aims at. Between the passing
    // assignment and the least noisy one known to fail, where the line
    // between their grades meets the aim (a little short of it); with no
    // failure above, as far as the steepest slope seen between passing
    // grades (or a typical one) expects the headroom to take.
    double NextNoiseDb() const {
        const double pass = NoiseDb(noise_), want = report_.Aim + kGradeMargin;
        const tObservation* fail = nullptr;
        for (const tObservation& f : failedAt_)
            if (f.NoiseDb > pass + 0.05 && (!fail || f.NoiseDb < fail->NoiseDb)) fail = &f;
        if (fail && fail->Grade < grade_) {
            const double t = std::clamp((grade_ - want) / (grade_ - fail->Grade), 0.0, 1.0);
            return pass + kHeadroomUsed * t * (fail->NoiseDb - pass);
        }
        double slope = kDefaultSlope;
        for (size_t i = 1; i < observed_.size(); ++i) {
            const double db = observed_[i].NoiseDb - observed_[i - 1].NoiseDb;
            if (std::abs(db) >= 0.1)
                slope = std::min(slope, std::clamp((observed_[i].Grade - observed_[i - 1].Grade) / db, kSteepestSlope, kFlattestSlope));
        }
        return pass + kHeadroomUsed * (grade_ - want) / -slope;
    }

    void Pass(double grade, double noise) {
        graded_ = true;
        grade_ = grade;
        passing_ = last_;
        noise_ = noise;
        observed_.push_back({NoiseDb(noise), grade});
        for (tSampleState* st : searched_) st->PassStep = st->Step;
    }

    // The song's coding noise as a share of its energy: each sample's share
    // times its noise over its own energy.
    double Noise() const {
        double n = 0;
        for (const tSampleState* st : searched_) n += NoiseOf(*st, st->Step);
        return n;
    }

    double NoiseOf(const tSampleState& st, int step) const {
        const tTry& t = st.Tries[static_cast<size_t>(step)];
        if (!t.Usable || !UsesOgg(st, t) || t.Snr.Kind != tSnr::Measured) return 0;
        return st.Share * std::pow(10.0, -std::max(t.Snr.Db, -60.0) / 10);
    }

    bool UsesOgg(const tSampleState& st, const tTry& t) const {
        return settings_.AllOgg() || int64_t{t.Ogg.GetSize()} + xm::kOggPrefixSize < m_.Samples[st.Index]->RawData.GetSize();
    }

    // Bytes the sample takes in the file at this step.
    int64_t Stored(const tSampleState& st, int step) const {
        const tTry& t = st.Tries[static_cast<size_t>(step)];
        const int64_t raw = m_.Samples[st.Index]->RawData.GetSize();
        if (!t.Usable || !UsesOgg(st, t)) return raw;
        return t.Ogg.GetSize() + xm::kOggPrefixSize;
    }

    // Encodes each sample at its step, moving up to the first usable one.
    void EncodeAssignment() {
        std::vector<std::pair<tSampleState*, int>> wanted;
        for (tSampleState* st : searched_) wanted.push_back({st, st->Step});
        EncodeAll(wanted);
        for (tSampleState* st : searched_) {
            while (st->Step < kTopStep && !st->Tries[static_cast<size_t>(st->Step)].Usable) {
                ++st->Step;
                Encode(*st, st->Step);
            }
        }
        ApplyAssignment();
    }

    // Puts each searched sample's bitstream at its step into the song to
    // be rendered, as Save would write it.
    void ApplyAssignment() {
        for (tSampleState* st : searched_) {
            const tTry& t = st->Tries[static_cast<size_t>(st->Step)];
            candidate_[st->Index] = t.Usable && UsesOgg(*st, t) ? &t.Ogg : nullptr;
        }
    }

    bool AnyOgg() const {
        return std::any_of(r_.begin(), r_.end(), [](const tSampleResult& r) { return r.OggData.GetSize() > 0; });
    }

    double GradeNow() {
        CheckStop();
        tMemoryStream image;
        m_.SaveToStream(image, candidate_);
        // With lanes to spare, the song renders on one while the measure reads.
        const tSongGrade grade =
            reference_->Grade(image.Memory(), static_cast<size_t>(image.GetSize()), /*twoThreads=*/threads_ >= 2);
        ++report_.Renders;
        if (steps_) steps_(report_, grade.Graded ? std::optional<double>(grade.Peaq.Odg) : std::nullopt);
        // A song too short to grade passes as it is.
        last_ = grade;
        if (!grade.Graded) return report_.Target + 1;
        report_.Graded = true;
        // The song's grade is its worst passage.
        return grade.Odg();
    }

    bool Encode(tSampleState& st, int step) { return Encode(st, step, basePath_); }

    bool Encode(tSampleState& st, int step, const std::string& workPath) {
        tTry& t = st.Tries[static_cast<size_t>(step)];
        if (t.Done) return t.Usable;
        t.Done = true;
        const tModSample& s = Sample(st);
        const tSampleResult& r = Result(st);
        const float quality = GridQuality(step);
        if (!settings_.AllowWideResidues && WideResiduesAt(EncoderRateOf(s, r), r.LowpassRate, quality)) return false;
        thread_local tEncoded encoded;
        try {
            EncodeSample(s, settings_.Encoder, workPath, quality, ToldRateOf(s, r), limits_, encoded);
        } catch (const tEncoderFailure&) {
            ++encodes_;
            return false;
        }
        ++encodes_;
        ++encodesOf_[st.Index];
        if (const int limit = LoopJoinLimit(s); limit >= 0 && LoopJoinJump(s, encoded.Decoded) > limit) return false;
        if (!settings_.AllowWideResidues && HasWideResidues(encoded.Ogg)) return false;
        t.Ogg.Swap(encoded.Ogg);
        t.Snr = encoded.Snr;
        t.Usable = true;
        return true;
    }

    // Encodes the (sample, step) pairs not yet encoded, `threads_` at a time.
    void EncodeAll(const std::vector<std::pair<tSampleState*, int>>& wanted) {
        std::vector<std::pair<tSampleState*, int>> todo;
        for (const auto& w : wanted)
            if (!w.first->Tries[static_cast<size_t>(w.second)].Done) todo.push_back(w);
        // The largest samples first, so that no encoder is left with a long one at the end.
        std::stable_sort(todo.begin(), todo.end(), [this](const auto& a, const auto& b) {
            return Sample(*a.first).RawData.GetSize() > Sample(*b.first).RawData.GetSize();
        });
        const int lanes = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads_), todo.size()));
        if (lanes <= 1) {
            for (const auto& [st, step] : todo) Encode(*st, step);
            return;
        }
        std::atomic<size_t> next{0};
        std::exception_ptr failure;
        std::mutex failureMutex;
        std::vector<std::thread> pool;
        for (int lane = 0; lane < lanes; ++lane)
            pool.emplace_back([&, lane] {
                // Each encoder its own work files (oggenc's; libvorbisenc needs
                // none). The extra lanes' go with the lane, however it ends;
                // the first lane's are the pass's, which removes them.
                const std::string path = basePath_.empty() || lane == 0 ? basePath_ : basePath_ + "-" + std::to_string(lane);
                const tWorkFilesRemoved removed(lane == 0 ? std::string() : path);
                try {
                    for (size_t i; (i = next++) < todo.size();) Encode(*todo[i].first, todo[i].second, path);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                    next = todo.size();
                }
            });
        for (auto& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
    }

    // The sample stored at the step: its bitstream measured as a pass
    // measures it.
    void Store(tSampleState& st, int step) {
        const tModSample& s = Sample(st);
        tSampleResult& r = Result(st);
        tEncoded encoded;
        encoded.Ogg.WriteBuffer(st.Tries[static_cast<size_t>(step)].Ogg.Memory(), st.Tries[static_cast<size_t>(step)].Ogg.GetSize());
        encoded.Ogg.SetPosition(0);
        MeasureEncoding(s, encoded);
        StoreEncoded(s, r, encoded, GridQuality(step));
        r.Outcome.Encodes = encodesOf_[st.Index];
        if (settings_.GradeSamples) r.OggOdg = GradeStoredSample(s, r);
    }

    void StoreChosen() {
        for (tSampleState* st : searched_) {
            st->Step = st->PassStep;
            const tModSample& s = Sample(*st);
            tSampleResult& r = Result(*st);
            if (!st->Tries[static_cast<size_t>(st->Step)].Usable) {
                KeepAsDeltas(r, {tReasonCode::NoCleanQuality, {}, {}});
                continue;
            }
            Store(*st, st->Step);
            if (st->Frozen) r.Outcome.Reasons = {{tReasonCode::NotHeard, {}, {}}};
            if (!settings_.AllOgg() && !CompressedIsSmaller(s, r))
                KeepAsDeltas(r, {tReasonCode::DoesNotShrinkAt, {QualityFigure(GridQuality(st->Step))}, {}});
        }
        report_.Grade = grade_;
        report_.WholeGrade = passing_.Peaq.Odg;
        report_.HasPassage = passing_.HasPassage;
        report_.PassageStart = passing_.WorstPassage.StartSeconds();
        report_.PassageEnd = passing_.WorstPassage.EndSeconds();
        report_.Reached = report_.Graded ? grade_ >= report_.Target : true;
        report_.Encodes = encodes_;
    }

    // What a uniform -q 3 would store, for the report: by the totals' rule.
    void FinishBytesAtQ3() {
        std::vector<std::pair<tSampleState*, int>> wanted;
        for (tSampleState* st : searched_) wanted.push_back({st, kQ3Step});
        EncodeAll(wanted);
        int64_t total = 0;
        for (tSampleState& st : states_) {
            const tModSample& s = Sample(st);
            const tSampleResult& r = Result(st);
            const int64_t without = SizeWithoutOgg(s);
            if (std::find(searched_.begin(), searched_.end(), &st) != searched_.end()) {
                const tTry& t = st.Tries[kQ3Step];
                total += t.Usable && int64_t{t.Ogg.GetSize()} + xm::kOggPrefixSize < s.RawData.GetSize() ? t.Ogg.GetSize()
                                                                                                          : without;
            } else {
                total += r.OggData.GetSize() > 0 && TickAfterPass(s, r) ? r.OggData.GetSize() : without;
            }
        }
        report_.BytesAtQ3 = total;
        report_.Encodes = encodes_;
    }

    const tXMModule& m_;
    tSampleResults& r_;
    // What the song being rendered stores for each sample.
    tOggBlocks candidate_;
    const tCompressSettings& settings_;
    const std::string basePath_;
    const int threads_;
    const double maxSeconds_;
    const tEncodeLimits limits_;
    std::vector<tSampleState> states_;
    std::vector<tSampleState*> searched_;
    std::unique_ptr<tSongReference> reference_;
    tGradeReport report_;
    std::atomic<int> encodes_{0};
    tGradeSteps steps_;
    std::vector<std::atomic<int>> encodesOf_ = std::vector<std::atomic<int>>(m_.Samples.size());
    bool graded_ = false;
    std::vector<std::vector<int>> failed_;  // batches whose songs failed
    double grade_ = 0, noise_ = 0;
    // The last song graded, and the one the passing grade is of.
    tSongGrade last_, passing_;
    std::vector<tObservation> observed_;  // the passing assignments, in order
    std::vector<tObservation> failedAt_;  // the failing ones
};

}  // namespace

tGradeReport CompressToGrade(const tXMModule& module, tSampleResults& results, const tCompressSettings& settings,
                             const std::string& basePath, int threads, double maxSeconds, tGradeSteps steps) {
    if (!settings.TargetOdg) throw tError("CompressToGrade: no target grade");
    if (results.size() != module.Samples.size()) throw tError("CompressToGrade: the results are not the module's");
    return tGradeSearch(module, results, settings, basePath, threads, maxSeconds, std::move(steps)).Run();
}
