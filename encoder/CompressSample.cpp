#include "encoder/CompressSample.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "container/NumberText.h"
#include "container/Savings.h"
#include "encoder/EncodeOgg.h"
#include "vorbis/OggDecoder.h"

namespace {

// A bitstream never weighs less than its three header packets: oggenc's
// identification, comment and setup headers for one channel take 2378 bytes
// at the least (measured over rates from 1 to 200000 Hz and every quality).
// A sample whose deltas are no larger cannot shrink.
constexpr int32_t kSmallestBitstream = 2300;

// The figure an encoding reached, +infinity for an exact one.
double Decibels(const tSnr& snr) {
    if (snr.Kind == tSnr::Exact) return std::numeric_limits<double>::infinity();
    if (snr.Kind == tSnr::Measured) return snr.Db;
    return -std::numeric_limits<double>::infinity();
}

// The quality as typed: the shortest decimal that reads back as the same
// float ("q3.3", not the double nearest the float, "q3.29999995231628").
std::string QualityName(float quality, char separator) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf - 1, quality).ptr;
    *end = '\0';
    return "q" + FormatGeneral(std::strtod(buf, nullptr), separator);
}

std::string DbText(double db) {
    if (std::isinf(db)) return db > 0 ? "exact" : "-inf dB";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dB", db);
    return buf;
}

int ValueAt(const uint8_t* values, int64_t i, bool sixteenBit) {
    return sixteenBit ? (values[2 * i] | (values[2 * i + 1] << 8)) : values[i];
}

void Keep(tModSample& s, const std::string& reason, bool failed = false) {
    s.OggData.Clear();
    s.OggSnr = tSnr{};
    s.OggPerceptual = tPerceptual{};
    s.Outcome.Kind = tSampleOutcome::Kept;
    s.Outcome.Failed = failed;
    s.Outcome.Reason = reason;
}

void Store(tModSample& s, tEncoded& encoded, float quality) {
    s.OggData.Swap(encoded.Ogg);
    s.OggData.SetPosition(0);
    s.OggSnr = encoded.Snr;
    s.OggPerceptual = MeasurePerceptual(s.RawData, encoded.Decoded, s.SixteenBit, EncoderRate(EncoderRateOf(s)));
    s.Outcome.Kind = tSampleOutcome::Encoded;
    s.Outcome.Quality = quality;
}

// The first quality of the grid above q.
float NextGridQuality(float q) {
    const float up = std::floor(q * 2 + 1e-4f) / 2 + 0.5f;
    return std::max(up, GridQuality(0));
}

// Whether the encoder's streams at this rate and quality are too wide for
// libxmp 4.5. The setup header comes from the encoder's tables for the rate
// and the quality alone, so a few values of silence tell, once per pair.
bool WideAt(int rate, float quality) {
    static std::mutex mutex;
    static std::map<std::pair<int, float>, bool> known;
    const std::pair<int, float> key{std::min(rate, kMaxEncoderRate), quality};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = known.find(key); it != known.end()) return it->second;
    }
    const std::vector<uint8_t> setup = VorbisSetupHeader(key.first, quality);
    const bool wide = SetupHeaderWidestResidue(setup.data(), static_cast<int32_t>(setup.size())) > kLibxmp45WidestResidue;
    std::lock_guard<std::mutex> lock(mutex);
    known[key] = wide;
    return wide;
}

// When the stored stream is one libxmp 4.5 refuses, encodes the sample again
// at the next higher quality of the grid whose streams it opens, and says so
// in the note. Returns false (and keeps the sample as deltas) when none does.
bool NarrowResidues(tModSample& s, const std::string& basePath, const tEncodeLimits& limits,
                    const tCompressSettings& settings) {
    if (settings.AllowWideResidues || !HasWideResidues(s.OggData)) return true;
    const float wide = s.Outcome.Quality;
    const int64_t range = InspectBitstream(s.OggData.Memory(), s.OggData.GetSize()).WidestResidue;
    thread_local tEncoded encoded;
    for (float q = NextGridQuality(wide); q <= static_cast<float>(kHighestQuality); q = NextGridQuality(q)) {
        if (WideAt(EncoderRateOf(s), q)) continue;
        ++s.Outcome.Encodes;
        EncodeSample(s, settings.Encoder, basePath, q, limits, encoded);
        if (HasWideResidues(encoded.Ogg)) continue;
        const int encodes = s.Outcome.Encodes;
        Store(s, encoded, q);
        s.Outcome.Encodes = encodes;
        const std::string note = QualityName(q, '.') + ": libxmp 4.5 refuses the stream of " + QualityName(wide, '.') +
                                 " (residue range " + std::to_string(range) + ", it opens " +
                                 std::to_string(kLibxmp45WidestResidue) + ")";
        s.Outcome.Reason = s.Outcome.Reason.empty() ? note : s.Outcome.Reason + "; " + note;
        return true;
    }
    Keep(s, "no quality gives a stream libxmp 4.5 opens");
    return false;
}

// The lowest quality on the grid whose decoded form reaches the target and
// keeps a forward loop's join within the tolerance. The figure grows with
// the quality nearly monotonically, so the search predicts the crossing from
// the figures it has (linearly between two, from a typical slope with one)
// and stops once it holds a step that meets the target next to one that does
// not: a few encodes instead of a sweep of the grid.
class tTargetSearch {
public:
    tTargetSearch(tModSample& s, const std::string& basePath, const tCompressSettings& settings,
                  const tEncodeLimits& limits)
        : s_(s), basePath_(basePath), target_(settings.TargetSnr), encoder_(settings.Encoder), limits_(limits),
          allOgg_(settings.AllOgg) {
        originalJump_ = LoopJoinJump(s, s.RawData);
        const int fullScale = s.SixteenBit ? 65535 : 255;
        joinAllowance_ = originalJump_ + static_cast<int>(kLoopJoinTolerance * fullScale);
    }

    void Run() {
        int failing = -1, meeting = kQualitySteps;  // steps known to fail / to meet
        int step = FirstGuess();
        while (true) {
            if (Try(step)) {
                meeting = step;
            } else {
                failing = step;
                // Bitstreams grow with the quality (give or take a few bytes):
                // when one that falls short is already clearly larger than
                // the deltas, none that meets is smaller.
                const int64_t raw = s_.RawData.GetSize();
                if (!allOgg_ && int64_t{scratch_.Ogg.GetSize()} + xm::kOggPrefixSize >= raw + raw / kSizeMargin) {
                    Keep(s_, "does not shrink: " + QualityName(GridQuality(step), '.') + " gives " +
                                 DbText(db_[step]) + " in " + std::to_string(scratch_.Ogg.GetSize()) + " bytes");
                    return;
                }
            }
            if (meeting - failing <= 1) break;
            step = Next(failing, meeting);
        }
        if (meeting == kQualitySteps) {
            const std::string why = joinFailed_ ? "loop join clicks even at q10"
                                                : "best " + DbText(bestDb_) + " at " + QualityName(GridQuality(bestDbStep_), '.');
            if (!allOgg_) {
                Keep(s_, why);
                return;
            }
            // Every sample is Ogg in this mode: one that misses the target is stored at the top quality.
            const int top = kQualitySteps - 1;
            ++s_.Outcome.Encodes;
            EncodeSample(s_, encoder_, basePath_, GridQuality(top), limits_, best_);
            Store(s_, best_, GridQuality(top));
            s_.Outcome.Reason = why + "; stored at " + QualityName(GridQuality(top), '.') + " to be all Ogg";
            return;
        }
        Store(s_, best_, GridQuality(meeting));
        if (!CompressedIsSmaller(s_) && !allOgg_)
            Keep(s_, "does not shrink at " + QualityName(GridQuality(meeting), '.') + " (" + DbText(Decibels(s_.OggSnr)) + ")");
    }

private:
    // A first guess from the sample's own figures. At the lowest quality a
    // smooth sample comes out far better than a bright one: over real
    // samples the figure is about 6.5 dB less 7.8 dB per decade of the
    // brightness (the energy of the differences between neighbouring values
    // over the energy of the values), within a few dB; each step of the grid
    // then adds about 0.75 dB.
    int FirstGuess() const {
        const double expected = kDbAtLowest - kDbPerDecade * std::log10(std::max(Brightness(), 1e-4));
        return ClampStep(std::ceil((target_ - expected) / kDbPerStep - 1e-9), 0);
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

    int Next(int failing, int meeting) const {
        const double dbLow = failing >= 0 ? db_[failing] : std::numeric_limits<double>::quiet_NaN();
        const double dbHigh = meeting < kQualitySteps ? db_[meeting] : std::numeric_limits<double>::quiet_NaN();
        double crossing;
        if (std::isfinite(dbLow) && std::isfinite(dbHigh) && dbHigh > dbLow && !joinBlocked_[meeting] && !joinBlocked_[failing])
            crossing = failing + (target_ - dbLow) / (dbHigh - dbLow) * (meeting - failing);
        else if (std::isfinite(dbLow) && !joinBlocked_[failing] && meeting == kQualitySteps)
            crossing = failing + std::max(1.0, (target_ - dbLow) / kDbPerStep);
        else if (std::isfinite(dbHigh) && failing < 0)
            crossing = meeting - std::max(0.0, (dbHigh - target_) / kDbPerStep);
        else
            crossing = (failing + meeting) / 2.0;
        return static_cast<int>(std::clamp(std::ceil(crossing - 1e-9), failing + 1.0, meeting - 1.0));
    }

    bool Try(int step) {
        const float quality = GridQuality(step);
        ++s_.Outcome.Encodes;
        EncodeSample(s_, encoder_, basePath_, quality, limits_, scratch_);
        const double db = Decibels(scratch_.Snr);
        db_[step] = db;
        if (db >= bestDb_) {
            bestDb_ = db;
            bestDbStep_ = step;
        }
        bool meets = db >= target_;
        if (meets && originalJump_ >= 0 && LoopJoinJump(s_, scratch_.Decoded) > joinAllowance_) {
            meets = false;
            joinBlocked_[step] = true;
            joinFailed_ = true;
        } else if (meets) {
            joinFailed_ = false;
        }
        if (meets) {
            best_.Ogg.Swap(scratch_.Ogg);
            best_.Decoded.Swap(scratch_.Decoded);
            std::swap(best_.Snr, scratch_.Snr);
        }
        return meets;
    }

    // The share of the deltas' size (1/50) by which a bitstream that falls
    // short must pass them before the search gives up on the sample.
    static constexpr int64_t kSizeMargin = 50;
    static constexpr double kDbAtLowest = 6.5;
    static constexpr double kDbPerDecade = 7.8;
    static constexpr double kDbPerStep = 0.75;

    tModSample& s_;
    const std::string& basePath_;
    double target_;
    tEncoderKind encoder_;
    tEncodeLimits limits_;
    bool allOgg_;
    int originalJump_ = -1;
    int joinAllowance_ = 0;
    double db_[kQualitySteps] = {};
    bool joinBlocked_[kQualitySteps] = {};
    bool joinFailed_ = false;
    double bestDb_ = -std::numeric_limits<double>::infinity();
    int bestDbStep_ = 0;
    tEncoded scratch_, best_;
};

}  // namespace

bool IsTargetSnr(double db) { return db > 0 && db <= 200; }

std::string TargetRangeMessage() { return "target must be above 0 and at most 200 dB"; }

int LoopJoinJump(const tModSample& s, const tMemoryStream& values) {
    if ((s.LoopType & xm::kLoopTypeMask) != 1) return -1;
    const int64_t bytesPerValue = s.SixteenBit ? 2 : 1;
    const int64_t start = s.LoopStart / bytesPerValue;
    const int64_t end = (int64_t{s.LoopStart} + s.LoopLength) / bytesPerValue;
    const int64_t count = values.GetSize() / bytesPerValue;
    if (end - start < 2 || end > count) return -1;
    return std::abs(ValueAt(values.Memory(), end - 1, s.SixteenBit) - ValueAt(values.Memory(), start, s.SixteenBit));
}

std::string NeverEncodeReason(const tModSample& s) {
    if (s.RawData.GetSize() == 0) return "empty";
    if (s.LoadedForm == tModSample::tForm::Adpcm) return "ADPCM: kept as stored";
    if (s.Stereo) return "stereo: kept as deltas";
    return "";
}

bool TooSmallToShrink(const tModSample& s) { return s.RawData.GetSize() <= kSmallestBitstream + xm::kOggPrefixSize; }

void CompressSample(tModSample& s, const std::string& basePath, const tCompressSettings& settings) {
    s.Outcome = tSampleOutcome{};
    s.EncoderRate = RuleRate(s, settings.RateRule);
    // A bitstream that came with the file stays as it came, stereo ones too,
    // unless the user asks for new encodings.
    const bool loaded = s.LoadedForm == tModSample::tForm::Ogg && s.OggData.GetSize() > 0;
    const std::string never = NeverEncodeReason(s);
    if (loaded && s.RawData.GetSize() > 0 && (!settings.Reencode || !never.empty())) {
        s.OggSnr = tSnr{};
        s.OggPerceptual = tPerceptual{};
        s.Outcome.Kind = tSampleOutcome::AsLoaded;
        if (settings.HasTarget()) s.Outcome.Reason = "as loaded: not checked against the target";
        return;
    }
    if (!never.empty()) {
        Keep(s, never);
        return;
    }
    const tEncodeLimits limits{
        settings.TimeLimit.count() > 0 ? settings.TimeLimit : EncoderTimeLimit(s.RawData.GetSize()), settings.Stop};
    // No bitstream is smaller than its headers: such a sample cannot shrink,
    // and an encoder run would only cost time (a module of 65,535 one-byte
    // samples took 19 minutes). For libxmp 4.5 every sample becomes Ogg all
    // the same.
    if (settings.SkipTinySamples && !settings.AllOgg && TooSmallToShrink(s)) {
        Keep(s, "does not shrink: too small for a bitstream");
        return;
    }
    try {
        if (settings.HasTarget()) {
            tTargetSearch(s, basePath, settings, limits).Run();
        } else {
            thread_local tEncoded encoded;
            ++s.Outcome.Encodes;
            EncodeSample(s, settings.Encoder, basePath, settings.Quality, limits, encoded);
            Store(s, encoded, settings.Quality);
        }
        if (s.Outcome.Kind == tSampleOutcome::Encoded) NarrowResidues(s, basePath, limits, settings);
    } catch (const tEncoderFailure& e) {
        Keep(s, "encoder failed: " + e.Detail, true);
    }
}

bool HasWideResidues(const tMemoryStream& ogg) {
    return InspectBitstream(ogg.Memory(), ogg.GetSize()).WidestResidue > kLibxmp45WidestResidue;
}

bool Tickable(const tModSample& s) { return s.OggData.GetSize() > 0 && s.RawData.GetSize() > 0; }

bool TickAfterPass(const tModSample& s) {
    // A bitstream that came with the file too: one larger than its deltas
    // (some files hold such) is not worth keeping either.
    return Tickable(s) && CompressedIsSmaller(s);
}

std::string StoredQualityText(const tModSample& s, char separator) {
    switch (s.Outcome.Kind) {
        case tSampleOutcome::Encoded: return QualityName(s.Outcome.Quality, separator);
        case tSampleOutcome::AsLoaded: return "as loaded";
        default: return "-";
    }
}

std::string SnrText(const tModSample& s, char separator) {
    if (s.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (s.Outcome.Kind != tSampleOutcome::Encoded) return "-";
    return FormatSnr(s.OggSnr, separator);
}

std::string NmrText(const tModSample& s, char separator) {
    if (s.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (s.Outcome.Kind != tSampleOutcome::Encoded) return "-";
    return FormatNmr(s.OggPerceptual, separator);
}

std::string QualityLine(const tModSample& s, char separator) {
    const std::string quality = StoredQualityText(s, separator);
    if (s.Outcome.Kind != tSampleOutcome::Encoded) return quality;
    const std::string snr = SnrText(s, separator), nmr = NmrText(s, separator);
    if (s.OggSnr.Kind == tSnr::Exact) return quality + " \u00B7 exact";
    return quality + (nmr == "-" ? "" : " \u00B7 NMR " + nmr) + " \u00B7 " + snr + " SNR";
}
