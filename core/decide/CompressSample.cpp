#include "core/decide/CompressSample.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/base/NumberText.h"
#include "core/decide/Savings.h"
#include "core/encode/EncodeOgg.h"
#include "core/measure/SampleGrade.h"
#include "core/ogg/OggDecoder.h"

namespace {

// A bitstream never weighs less than its three header packets: oggenc's
// identification, comment and setup headers for one channel take 2378 bytes
// at the least (measured over rates from 1 to 200000 Hz and every quality).
// A sample whose deltas are no larger cannot shrink.

// The figure an encoding reached, +infinity for an exact one.
double Decibels(const tSnr& snr) {
    if (snr.Kind == tSnr::Exact) return std::numeric_limits<double>::infinity();
    if (snr.Kind == tSnr::Measured) return snr.Db;
    return -std::numeric_limits<double>::infinity();
}

// The quality as typed: the shortest decimal that reads back as the same
// float ("q3.3", not the double nearest the float, "q3.29999995231628").
std::string QualityName(float quality, char separator) { return "q" + FormatQuality(quality, separator); }

int ValueAt(const uint8_t* values, int64_t i, bool sixteenBit) {
    return sixteenBit ? le::U16At(values + 2 * i) : values[i];
}

void Keep(tSampleResult& r, const tReason& reason, bool failed = false) {
    r.OggData.Clear();
    r.OggSnr = tSnr{};
    r.OggPerceptual = tPerceptual{};
    r.OggOdg.reset();
    r.Outcome.Kind = tSampleOutcome::Kept;
    r.Outcome.Failed = failed;
    r.Outcome.Reasons = {reason};
}

// measured: the perceptual figure of this encoding when the caller has it.
void Store(const tModSample& s, tSampleResult& r, tEncoded& encoded, float quality,
           const tPerceptual* measured = nullptr) {
    r.OggData.Swap(encoded.Ogg);
    r.OggData.SetPosition(0);
    r.OggSnr = encoded.Snr;
    r.OggPerceptual = measured ? *measured
                               : MeasurePerceptual(s.RawData, encoded.Decoded, s.SixteenBit, EncoderRate(EncoderRateOf(s, r)));
    r.Outcome.Kind = tSampleOutcome::Encoded;
    r.Outcome.Quality = quality;
}

// The first quality of the grid above q.
float NextGridQuality(float q) {
    const float up = std::floor(q * 2 + 1e-4f) / 2 + 0.5f;
    return std::max(up, GridQuality(0));
}

// Whether the encoder's streams at this rate, low-pass and quality are too
// wide for libxmp 4.5. The setup header comes from the encoder's tables for
// those alone, so a few values of silence tell, once for each.
bool WideAt(int rate, int lowpassRate, float quality) {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, float>, bool> known;
    rate = std::min(rate, kMaxEncoderRate);
    const int lowpass = EncoderLowpassHz(rate, lowpassRate, quality);
    const std::tuple<int, int, float> key{rate, lowpass, quality};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = known.find(key); it != known.end()) return it->second;
    }
    const std::vector<uint8_t> setup = VorbisSetupHeader(rate, quality, lowpass);
    const bool wide = SetupHeaderWidestResidue(setup.data(), static_cast<int32_t>(setup.size())) > kLibxmp45WidestResidue;
    std::lock_guard<std::mutex> lock(mutex);
    known[key] = wide;
    return wide;
}

// When the stored stream is one libxmp 4.5 refuses, encodes the sample again
// at the next higher quality of the grid whose streams it opens, and says so
// in the note. Returns false (and keeps the sample as deltas) when none does.
bool NarrowResidues(const tModSample& s, tSampleResult& r, const std::string& basePath, const tEncodeLimits& limits,
                    const tCompressSettings& settings) {
    if (settings.AllowWideResidues || !HasWideResidues(r.OggData)) return true;
    const float wide = r.Outcome.Quality;
    const int64_t range = InspectBitstream(r.OggData.Memory(), r.OggData.GetSize()).WidestResidue;
    thread_local tEncoded encoded;
    for (float q = NextGridQuality(wide); q <= static_cast<float>(kHighestQuality); q = NextGridQuality(q)) {
        if (WideAt(EncoderRateOf(s, r), r.LowpassRate, q)) continue;
        ++r.Outcome.Encodes;
        EncodeSample(s, settings.Encoder, basePath, q, ToldRateOf(s, r), limits, encoded);
        if (HasWideResidues(encoded.Ogg)) continue;
        const int encodes = r.Outcome.Encodes;
        Store(s, r, encoded, q);
        r.Outcome.Encodes = encodes;
        r.Outcome.Reasons.push_back({tReasonCode::NarrowedStream,
                                     {QualityFigure(q), QualityFigure(wide), CountFigure(range),
                                      CountFigure(kLibxmp45WidestResidue)},
                                     {}});
        return true;
    }
    Keep(r, {tReasonCode::NoNarrowStream, {}, {}});
    return false;
}

// Mean NMR falls by about this much per step of the grid (the median over
// the corpus's samples, bench/measure_calibration).
constexpr double kNmrDbPerStep = 0.65;

// What a target asks of an encoding, as figures in dB that grow with the
// quality and the level each must reach: the SNR, the perceptual figure
// (its mean noise-to-mask ratio, negated, and its band loss) and a forward
// loop's join (the jump across it, negated).
enum tFloorKind { kSnrFloor, kNmrFloor, kBandLossFloor, kJoinFloor, kFloorKinds };

// The lowest quality on the grid whose decoded form meets every floor of the
// target. The figures grow with the quality nearly monotonically, so the
// search predicts each floor's crossing from the figures it has (linearly
// between two, from a typical slope with one), tries the highest of those,
// and stops once it holds a step that meets the target next to one that does
// not, or one whose figures leave the step below clearly short: a few
// encodes instead of a sweep of the grid. The first guess comes from the
// original's own features.
class tTargetSearch {
public:
    tTargetSearch(const tModSample& s, tSampleResult& r, const std::string& basePath, const tCompressSettings& settings,
                  const tEncodeLimits& limits)
        : s_(s), r_(r), basePath_(basePath), encoder_(settings.Encoder), limits_(limits), allOgg_(settings.AllOgg()) {
        if (settings.TargetSnr > 0) Activate(kSnrFloor, settings.TargetSnr, kSnrDbPerStep);
        if (settings.TargetNmr) {
            Activate(kNmrFloor, -*settings.TargetNmr, kNmrDbPerStep);
            Activate(kBandLossFloor, -settings.BandLossLimit, 0);
            const tValueSource original(s.RawData, s.SixteenBit);
            measure_.emplace(original, EncoderRate(EncoderRateOf(s, r)));
        }
        const int originalJump = LoopJoinJump(s, s.RawData);
        if (originalJump >= 0) {
            const int fullScale = s.SixteenBit ? 65535 : 255;
            Activate(kJoinFloor, -(originalJump + static_cast<int>(kLoopJoinTolerance * fullScale)), 0);
        }
    }

    void Run() {
        int failing = -1, meeting = kQualitySteps;  // steps known to fail / to meet
        int step = FirstGuess();
        while (true) {
            if (Try(step)) {
                meeting = step;
                // Trust the figures: when the step below is expected to miss
                // a floor by a clear margin, it is not encoded to confirm.
                if (meeting - failing > 1 && BelowClearlyMisses(failing, meeting)) failing = meeting - 1;
            } else {
                failing = step;
                // Bitstreams grow with the quality (give or take a few bytes):
                // when one that falls short is already clearly larger than
                // the deltas, none that meets is smaller.
                const int64_t raw = s_.RawData.GetSize();
                if (!allOgg_ && int64_t{scratch_.Ogg.GetSize()} + xm::kOggPrefixSize >= raw + raw / kSizeMargin) {
                    std::vector<tReasonFigure> figures = Figures(step);
                    figures.push_back(CountFigure(scratch_.Ogg.GetSize()));
                    Keep(r_, {tReasonCode::GrowsPastDeltas, figures, {}});
                    return;
                }
            }
            if (meeting - failing <= 1) break;
            step = Next(failing, meeting);
        }
        if (meeting == kQualitySteps) {
            const tReason why = Missed();
            if (!allOgg_) {
                Keep(r_, why);
                return;
            }
            // Every sample is Ogg in this mode: one that misses the target is stored at the top quality.
            const int top = kQualitySteps - 1;
            ++r_.Outcome.Encodes;
            EncodeSample(s_, encoder_, basePath_, GridQuality(top), ToldRateOf(s_, r_), limits_, best_);
            Store(s_, r_, best_, GridQuality(top));
            r_.Outcome.Reasons = {why, {tReasonCode::StoredAtTopForAllOgg, {QualityFigure(GridQuality(top))}, {}}};
            return;
        }
        Store(s_, r_, best_, GridQuality(meeting), measure_ ? &bestPerceptual_ : nullptr);
        if (!CompressedIsSmaller(s_, r_) && !allOgg_)
            Keep(r_, {tReasonCode::DoesNotShrinkAt, Figures(meeting), {}});
    }

private:
    struct tFloor {
        bool Active = false;
        double Target = 0;     // the figure must be at least this
        double DbPerStep = 0;  // its typical growth per step; 0: no steady growth (the search halves the gap)
        double Figure[kQualitySteps] = {};
        bool Meets(int step) const { return !Active || Figure[step] >= Target; }
    };

    void Activate(tFloorKind kind, double target, double dbPerStep) {
        floors_[kind].Active = true;
        floors_[kind].Target = target;
        floors_[kind].DbPerStep = dbPerStep;
    }

    // The first guess: the highest step any floor is expected to need.
    int FirstGuess() const {
        double step = 0;
        if (floors_[kSnrFloor].Active) {
            // At the lowest quality a smooth sample comes out far better than
            // a bright one: over real samples the SNR is about 6.5 dB less
            // 7.8 dB per decade of the brightness (the energy of the
            // differences between neighbouring values over the energy of the
            // values), within a few dB; each step of the grid then adds about
            // 0.75 dB.
            const double expected = kDbAtLowest - kDbPerDecade * std::log10(std::max(Brightness(), 1e-4));
            step = std::max(step, std::ceil((floors_[kSnrFloor].Target - expected) / kSnrDbPerStep - 1e-9));
        }
        if (measure_) step = std::max(step, std::round(PredictedNmrStep(measure_->Features(), EncoderRate(EncoderRateOf(s_, r_)),
                                                                         -floors_[kNmrFloor].Target)));
        return ClampStep(step, 0);
    }

    double Brightness() const {
        const int64_t count = s_.SixteenBit ? s_.RawData.GetSize() / 2 : s_.RawData.GetSize();
        const uint8_t* v = s_.RawData.Memory();
        double energy = 0, change = 0;
        int previous = count > 0 ? ValueAt(v, 0, s_.SixteenBit) : 0;
        const int zero = s_.SixteenBit ? 32768 : 128;
        for (int64_t i = 0; i < count; ++i) {
            const int x = ValueAt(v, i, s_.SixteenBit);
            energy += double(x - zero) * (x - zero);
            change += double(x - previous) * (x - previous);
            previous = x;
        }
        return energy > 0 ? change / energy : 0;
    }

    static int ClampStep(double step, int low) {
        return static_cast<int>(std::clamp(step, static_cast<double>(low), static_cast<double>(kQualitySteps - 1)));
    }

    // Where one floor is expected to be met first, between the highest step
    // known to fail and the lowest known to meet (kQualitySteps: none yet).
    static double Crossing(const tFloor& f, int failing, int meeting) {
        const double none = failing + 1;  // this floor asks for no more than the next step
        if (!f.Active) return none;
        if (failing < 0) {
            // Nothing failed yet: walk down from the meeting step by the slope.
            const double high = f.Figure[meeting];
            if (f.DbPerStep <= 0 || !std::isfinite(high)) return none;
            return meeting - std::max(0.0, (high - f.Target) / f.DbPerStep);
        }
        const double low = f.Figure[failing];
        if (low >= f.Target) return none;
        const double high = meeting < kQualitySteps ? f.Figure[meeting] : std::numeric_limits<double>::quiet_NaN();
        if (f.DbPerStep > 0 && std::isfinite(low) && std::isfinite(high) && high > low)
            return failing + (f.Target - low) / (high - low) * (meeting - failing);
        if (f.DbPerStep > 0 && std::isfinite(low) && meeting == kQualitySteps)
            return failing + std::max(1.0, (f.Target - low) / f.DbPerStep);
        return (failing + meeting) / 2.0;
    }

    // Whether the step below the meeting one is expected to miss a floor
    // that grows steadily by more than kTrustMarginDb: its figure there
    // taken as the meeting step's less the slope measured from the highest
    // failing step (the typical slope when none failed yet). Over the
    // corpus's samples and the generated ones (bench/measure_calibration's
    // data) this never skips a step that meets on a sample whose figures
    // grow with the quality.
    bool BelowClearlyMisses(int failing, int meeting) const {
        for (const tFloor& f : floors_) {
            if (!f.Active || f.DbPerStep <= 0) continue;
            const double high = f.Figure[meeting];
            if (!std::isfinite(high)) continue;
            double slope = f.DbPerStep;
            if (failing >= 0 && std::isfinite(f.Figure[failing]) && high > f.Figure[failing])
                slope = (high - f.Figure[failing]) / (meeting - failing);
            if (high - slope < f.Target - kTrustMarginDb) return true;
        }
        return false;
    }

    int Next(int failing, int meeting) const {
        double crossing = failing + 1;
        for (const tFloor& f : floors_) crossing = std::max(crossing, Crossing(f, failing, meeting));
        return static_cast<int>(std::clamp(std::ceil(crossing - 1e-9), failing + 1.0, meeting - 1.0));
    }

    bool Try(int step) {
        const float quality = GridQuality(step);
        ++r_.Outcome.Encodes;
        EncodeSample(s_, encoder_, basePath_, quality, ToldRateOf(s_, r_), limits_, scratch_);
        const double db = Decibels(scratch_.Snr);
        floors_[kSnrFloor].Figure[step] = db;
        if (db >= bestDb_) {
            bestDb_ = db;
            bestDbStep_ = step;
        }
        tPerceptual perceptual;
        if (measure_) {
            perceptual = measure_->Compare({scratch_.Decoded, s_.SixteenBit});
            const double nmr = NmrDb(perceptual);
            floors_[kNmrFloor].Figure[step] = -nmr;
            floors_[kBandLossFloor].Figure[step] = perceptual.Kind == tPerceptual::Measured ? perceptual.BandLossDb : 0;
            if (nmr <= bestNmr_) {
                bestNmr_ = nmr;
                bestNmrStep_ = step;
            }
        }
        if (floors_[kJoinFloor].Active) floors_[kJoinFloor].Figure[step] = -LoopJoinJump(s_, scratch_.Decoded);
        const bool meets = std::all_of(std::begin(floors_), std::end(floors_), [step](const tFloor& f) { return f.Meets(step); });
        if (meets) {
            best_.Ogg.Swap(scratch_.Ogg);
            best_.Decoded.Swap(scratch_.Decoded);
            std::swap(best_.Snr, scratch_.Snr);
            bestPerceptual_ = perceptual;
        }
        return meets;
    }

    // The mean NMR, -infinity for an exact encoding.
    static double NmrDb(const tPerceptual& p) {
        if (p.Kind == tPerceptual::Measured) return p.MeanNmrDb;
        return p.Kind == tPerceptual::Exact || p.Kind == tPerceptual::Empty ? -std::numeric_limits<double>::infinity()
                                                                           : std::numeric_limits<double>::infinity();
    }

    // The figures a note gives for a step: its quality, then those of the
    // target's floors.
    std::vector<tReasonFigure> Figures(int step) const {
        std::vector<tReasonFigure> figures{QualityFigure(GridQuality(step))};
        if (floors_[kNmrFloor].Active) figures.push_back(NmrFigure(-floors_[kNmrFloor].Figure[step]));
        if (floors_[kSnrFloor].Active) figures.push_back(DbFigure(floors_[kSnrFloor].Figure[step]));
        return figures;
    }

    // Why no step met the target: the first floor the top quality misses.
    tReason Missed() const {
        const int top = kQualitySteps - 1;
        if (!floors_[kNmrFloor].Meets(top))
            return {tReasonCode::TargetMissed, {NmrFigure(bestNmr_), QualityFigure(GridQuality(bestNmrStep_))}, {}};
        if (!floors_[kSnrFloor].Meets(top))
            return {tReasonCode::TargetMissed, {DbFigure(bestDb_), QualityFigure(GridQuality(bestDbStep_))}, {}};
        if (!floors_[kBandLossFloor].Meets(top))
            return {tReasonCode::BandLossEvenAtTop, {DbFigure(-floors_[kBandLossFloor].Figure[top])}, {}};
        return {tReasonCode::LoopClicksEvenAtTop, {}, {}};
    }

    // The share of the deltas' size (1/50) by which a bitstream that falls
    // short must pass them before the search gives up on the sample.
    static constexpr int64_t kSizeMargin = 50;
    static constexpr double kDbAtLowest = 6.5;
    static constexpr double kDbPerDecade = 7.8;
    static constexpr double kSnrDbPerStep = 0.75;
    // How far below a floor the step under a meeting one must be expected
    // to fall for the search to take it as failing without an encode.
    static constexpr double kTrustMarginDb = 0.3;

    const tModSample& s_;
    tSampleResult& r_;
    const std::string& basePath_;
    tEncoderKind encoder_;
    tEncodeLimits limits_;
    bool allOgg_;
    tFloor floors_[kFloorKinds];
    std::optional<tPerceptualMeasure> measure_;
    double bestDb_ = -std::numeric_limits<double>::infinity();
    int bestDbStep_ = 0;
    double bestNmr_ = std::numeric_limits<double>::infinity();
    int bestNmrStep_ = 0;
    tEncoded scratch_, best_;
    tPerceptual bestPerceptual_;
};

}  // namespace

bool IsTargetSnr(double db) { return db > 0 && db <= 200; }

std::string TargetRangeMessage() { return "target must be above 0 and at most 200 dB"; }

bool IsTargetNmr(double db) { return db >= -60 && db <= 30; }

std::string TargetNmrRangeMessage() { return "target NMR must be from -60 to 30 dB"; }

void SetNmrTarget(tCompressSettings& settings, double db) {
    settings.TargetNmr = db;
    settings.BandLossLimit = kDefaultBandLossLimit;
    settings.TargetSnr = kNmrSnrFloor;
}

double PredictedNmrStep(const tSignalFeatures& f, int rate, double targetNmr) {
    // Least squares over the calibration samples (the corpus's and generated
    // ones) for the figure alone at the default target, measured at the rate
    // the encoder is told (bench/measure_calibration, section d); other
    // targets move it by the typical slope.
    const double centroid = std::log2(std::max(f.CentroidHz, 50.0) / 1000);
    const double told = std::log2(std::max(rate, 1000) / 44100.0);
    const double atDefault = 2.659 + 0.996 * centroid + 11.051 * f.HighShare + 0.702 * f.Tonality + 0.253 * told;
    return atDefault + (kDefaultTargetNmr - targetNmr) / kNmrDbPerStep;
}

int LoopJoinJump(const tModSample& s, const tMemoryStream& values) {
    if ((s.LoopType & xm::kLoopTypeMask) != 1) return -1;
    const int64_t bytesPerValue = s.SixteenBit ? 2 : 1;
    const int64_t start = s.LoopStart / bytesPerValue;
    const int64_t end = (int64_t{s.LoopStart} + s.LoopLength) / bytesPerValue;
    const int64_t count = values.GetSize() / bytesPerValue;
    if (end - start < 2 || end > count) return -1;
    return std::abs(ValueAt(values.Memory(), end - 1, s.SixteenBit) - ValueAt(values.Memory(), start, s.SixteenBit));
}

std::optional<tReasonCode> NeverEncodeCode(const tModSample& s) {
    if (s.RawData.GetSize() == 0) return tReasonCode::Empty;
    if (s.LoadedForm == tModSample::tForm::Adpcm) return tReasonCode::Adpcm;
    if (s.Stereo) return tReasonCode::Stereo;
    return std::nullopt;
}

std::string NeverEncodeReason(const tModSample& s) {
    const std::optional<tReasonCode> code = NeverEncodeCode(s);
    return code ? ReasonText(tReason{*code, {}, {}}, '.') : "";
}

bool TooSmallToShrink(const tModSample& s) { return s.RawData.GetSize() <= kSmallestBitstream + xm::kOggPrefixSize; }

void CompressSample(const tModSample& s, tSampleResult& r, const std::string& basePath, const tCompressSettings& settings) {
    r.Outcome = tSampleOutcome{};
    const tToldRate told = RuleToldRate(s, settings.RateRule);
    r.EncoderRate = told.Rate;
    r.LowpassRate = told.LowpassRate;
    if (settings.Players.PlainXm()) {
        KeepForPlainXm(s, r, settings);
        return;
    }
    // A bitstream that came with the file stays as it came, stereo ones too,
    // unless the user asks for new encodings.
    const bool loaded = s.LoadedForm == tModSample::tForm::Ogg && r.OggData.GetSize() > 0;
    const std::optional<tReasonCode> never = NeverEncodeCode(s);
    if (loaded && s.RawData.GetSize() > 0 && (!settings.Reencode || never)) {
        r.OggSnr = tSnr{};
        r.OggPerceptual = tPerceptual{};
        r.OggOdg.reset();
        r.Outcome.Kind = tSampleOutcome::AsLoaded;
        if (settings.HasTarget()) r.Outcome.Reasons = {{tReasonCode::AsLoadedUnchecked, {}, {}}};
        return;
    }
    if (never) {
        Keep(r, {*never, {}, {}});
        return;
    }
    const tEncodeLimits limits{
        settings.TimeLimit.count() > 0 ? settings.TimeLimit : EncoderTimeLimit(s.RawData.GetSize()), settings.Stop};
    // No bitstream is smaller than its headers: such a sample cannot shrink,
    // and an encoder run would only cost time (a module of 65,535 one-byte
    // samples took 19 minutes). For libxmp 4.5 every sample becomes Ogg all
    // the same.
    if (settings.SkipTinySamples && !settings.AllOgg() && TooSmallToShrink(s)) {
        Keep(r, {tReasonCode::TooSmall, {}, {}});
        return;
    }
    try {
        if (settings.HasTarget()) {
            tTargetSearch(s, r, basePath, settings, limits).Run();
        } else {
            thread_local tEncoded encoded;
            ++r.Outcome.Encodes;
            EncodeSample(s, settings.Encoder, basePath, settings.Quality, ToldRateOf(s, r), limits, encoded);
            Store(s, r, encoded, settings.Quality);
        }
        if (r.Outcome.Kind == tSampleOutcome::Encoded && NarrowResidues(s, r, basePath, limits, settings) &&
            settings.GradeSamples)
            r.OggOdg = GradeStoredSample(s, r);
    } catch (const tEncoderFailure& e) {
        Keep(r, {tReasonCode::EncoderFailed, {}, e.Detail}, true);
    }
}

int LoopJoinLimit(const tModSample& s) {
    const int originalJump = LoopJoinJump(s, s.RawData);
    if (originalJump < 0) return -1;
    return originalJump + static_cast<int>(kLoopJoinTolerance * (s.SixteenBit ? 65535 : 255));
}

void StoreEncoded(const tModSample& s, tSampleResult& r, tEncoded& encoded, float quality) { Store(s, r, encoded, quality); }

void KeepAsDeltas(tSampleResult& r, const tReason& reason, bool failed) { Keep(r, reason, failed); }

bool WideResiduesAt(int rate, int lowpassRate, float quality) { return WideAt(rate, lowpassRate, quality); }

tSamplePlayLoop PlayLoopOf(const tModSample& s) {
    tSamplePlayLoop loop;
    const uint8_t type = s.LoopType & xm::kLoopTypeMask;
    if (type == 0 || type == 3 || s.LoopLength == 0) return loop;
    const int64_t bytesPerValue = s.SixteenBit ? 2 : 1;
    loop.Kind = type == 1 ? tSamplePlayLoop::Forward : tSamplePlayLoop::PingPong;
    loop.Start = int64_t{s.LoopStart} / bytesPerValue;
    loop.End = (int64_t{s.LoopStart} + s.LoopLength) / bytesPerValue;
    return loop;
}

int32_t GradeRate(const tModSample& s) { return s.Played.Count > 0 ? s.Played.MostUsedRate : s.SampleRate; }

std::optional<double> GradeStoredSample(const tModSample& s, const tSampleResult& r) {
    if (r.OggData.GetSize() == 0 || s.RawData.GetSize() == 0 || s.Stereo) return std::nullopt;
    tMemoryStream decoded;
    DecodeOggData(s, r.OggData, decoded);
    return GradeSamplePlay({s.RawData, s.SixteenBit}, {decoded, s.SixteenBit}, GradeRate(s), PlayLoopOf(s));
}

void KeepForPlainXm(const tModSample& s, tSampleResult& r, const tCompressSettings& settings) {
    r.Outcome = tSampleOutcome{};
    r.EncoderRate = RuleToldRate(s, settings.RateRule).Rate;
    const bool loaded = s.LoadedForm == tModSample::tForm::Ogg && r.OggData.GetSize() > 0;
    if (loaded && s.RawData.GetSize() > 0) {
        r.OggSnr = tSnr{};
        r.OggPerceptual = tPerceptual{};
        r.Outcome.Kind = tSampleOutcome::AsLoaded;
        r.Outcome.Reasons = {{tReasonCode::NotEncodedForPlainXm, {}, {}}};
        return;
    }
    Keep(r, {NeverEncodeCode(s).value_or(tReasonCode::NotEncodedForPlainXm), {}, {}});
}

bool HasWideResidues(const tMemoryStream& ogg) {
    return InspectBitstream(ogg.Memory(), ogg.GetSize()).WidestResidue > kLibxmp45WidestResidue;
}

std::string StoredQualityText(const tSampleResult& r, char separator) {
    switch (r.Outcome.Kind) {
        case tSampleOutcome::Encoded: return QualityName(r.Outcome.Quality, separator);
        case tSampleOutcome::AsLoaded: return "as loaded";
        default: return "-";
    }
}

std::string SnrText(const tSampleResult& r, char separator) {
    if (r.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (r.Outcome.Kind != tSampleOutcome::Encoded) return "-";
    return FormatSnr(r.OggSnr, separator);
}

std::string NmrText(const tSampleResult& r, char separator) {
    if (r.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (r.Outcome.Kind != tSampleOutcome::Encoded) return "-";
    return FormatNmr(r.OggPerceptual, separator);
}

std::string GradeText(const tSampleResult& r, char separator) {
    if (!r.OggOdg) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *r.OggOdg);
    std::string out(text);
    for (char& c : out)
        if (c == '.') c = separator;
    return out == "-0" + std::string(1, separator) + "00" ? "0" + std::string(1, separator) + "00" : out;
}

std::string QualityLine(const tSampleResult& r, char separator) {
    const std::string quality = StoredQualityText(r, separator);
    if (r.Outcome.Kind != tSampleOutcome::Encoded) return quality;
    const std::string snr = SnrText(r, separator), nmr = NmrText(r, separator);
    if (r.OggSnr.Kind == tSnr::Exact) return quality + " \u00B7 exact";
    // The grade says how it sounds; the noise-to-mask ratio stands in where
    // there is none.
    const std::string heard = r.OggOdg ? " \u00B7 grade " + GradeText(r, separator) : nmr == "-" ? "" : " \u00B7 NMR " + nmr;
    return quality + heard + " \u00B7 " + snr + " SNR";
}
