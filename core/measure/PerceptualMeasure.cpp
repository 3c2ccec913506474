#include "core/measure/PerceptualMeasure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include <kiss_fftr.h>

#include "core/base/LittleEndian.h"
#include "core/base/NumberText.h"

namespace {

// Band edges in Hz: the 24 critical bands (Zwicker) up to 15.5 kHz, then
// bands about a third wider each up to 100 kHz, the Nyquist frequency of the
// highest rate the encoder takes.
constexpr double kBandEdges[] = {0,    100,  200,  300,  400,   510,   630,   770,   920,   1080,  1270,
                                 1480, 1720, 2000, 2320, 2700,  3150,  3700,  4400,  5300,  6400,  7700,
                                 9500, 12000, 15500, 20000, 26000, 34000, 44000, 57000, 74000, 100000};
constexpr int kMaxBands = static_cast<int>(std::size(kBandEdges)) - 1;

// Frames of about this long: long enough to tell the lowest bands apart
// (bins about 43 Hz wide), short enough to see an attack.
constexpr double kFrameSeconds = 1024.0 / 44100;
constexpr int kSmallestFrame = 256, kLargestFrame = 4096;
// A band's spectral flatness is taken over at least this many bins (about
// 1.4 kHz at 43 Hz a bin): over fewer, the main lobe of a windowed tone fills
// the band and the tone looks half like noise.
constexpr int kFlatnessBins = 32;
// Flatness at which a band counts as a pure tone (Johnston's -60 dB).
constexpr double kTonalFlatnessDb = -60;
// How far under the masker's level noise stays hidden: about 5.5 dB under
// noise, 14.5 dB plus the band number under a tone.
constexpr double kNoiseOffsetDb = 5.5;
constexpr double kToneOffsetDb = 14.5;
// Energy per value (full scale = 1) under which a band is inaudible at any
// sensible playback level: 90 dB under a full-scale square wave.
constexpr float kAudibleFloor = 1e-9f;
// Power added to every bin before its logarithm is taken (about 150 dB
// under full scale), so that exact zeros have one.
constexpr float kFlatnessEpsilon = 1e-15f;
// A band takes part in the band loss when it holds this share of the energy.
constexpr double kBandLossShare = 0.01;
// Lowest figure reported: a band gone entirely, a ratio of no error at all.
constexpr double kFloorDb = -150;
// Lowest figure a frame adds to the mean NMR: far enough under the mask that
// a better encoding still lowers the mean, and one frame without error does
// not outweigh the others.
constexpr double kFrameFloorDb = -60;
// Energy above this frequency counts as high.
constexpr double kHighHz = 16000;

// Spreading of masking across bands (Schroeder), dz = masked - masker in
// bands: about 25 dB per band downwards, 10 dB per band upwards.
double SpreadingDb(double dz) {
    const double x = dz + 0.474;
    return 15.81 + 7.5 * x - 17.5 * std::sqrt(1 + x * x);
}

double Db(double ratio) { return ratio > 0 ? std::max(kFloorDb, 10 * std::log10(ratio)) : kFloorDb; }

// log2 to within 0.005 (0.015 dB of power), a few times faster than the
// library's: the flatness takes one per bin.
inline float FastLog2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float exponent = static_cast<float>(static_cast<int>((bits >> 23) & 0xFF) - 127);
    bits = (bits & 0x007FFFFF) | 0x3F800000;
    float mantissa;
    std::memcpy(&mantissa, &bits, sizeof mantissa);
    const float t = mantissa - 1.0f;
    return exponent +
           t * (1.4425f + t * (-0.7181452f + t * (0.4575485f + t * (-0.27423773f + t * (0.121797f + t * -0.0248046f)))));
}

int FrameSizeFor(int rate) {
    const double wanted = rate * kFrameSeconds;
    int best = kSmallestFrame;
    for (int n = kSmallestFrame; n <= kLargestFrame; n *= 2)
        if (std::abs(std::log(n / wanted)) < std::abs(std::log(best / wanted))) best = n;
    return best;
}

// The first frame is centred on the first value, so that an attack is seen
// whole; frames go on until one starts past the last value.
long FrameStart(int f, const tBandLayout& layout) { return static_cast<long>(f) * layout.Hop - layout.FrameSize / 2; }
int FrameCount(size_t values, const tBandLayout& layout) {
    if (values == 0) return 0;
    return static_cast<int>((values - 1 + static_cast<size_t>(layout.FrameSize / 2)) / static_cast<size_t>(layout.Hop)) + 1;
}

// The value at i of a source, as a number from -1 to 1.
template <tValueSource::tForm Form>
inline float ValueAt(const void* data, size_t i) {
    if constexpr (Form == tValueSource::Float) {
        return static_cast<const float*>(data)[i];
    } else if constexpr (Form == tValueSource::Unsigned8) {
        return static_cast<float>(static_cast<const uint8_t*>(data)[i] - 128) * (1.0f / 128);
    } else {
        const uint8_t* v = static_cast<const uint8_t*>(data);
        return static_cast<float>(le::S16At(v + 2 * i)) * (1.0f / 32768);
    }
}

// Calls put(i, value) for the values of the source from first to last - 1
// (all within the source).
template <class Put>
void ForValues(const tValueSource& s, size_t first, size_t last, Put put) {
    switch (s.Form) {
        case tValueSource::Float:
            for (size_t i = first; i < last; ++i) put(i, ValueAt<tValueSource::Float>(s.Data, i));
            break;
        case tValueSource::Unsigned8:
            for (size_t i = first; i < last; ++i) put(i, ValueAt<tValueSource::Unsigned8>(s.Data, i));
            break;
        case tValueSource::Unsigned16:
            for (size_t i = first; i < last; ++i) put(i, ValueAt<tValueSource::Unsigned16>(s.Data, i));
            break;
    }
}

// The energy in each band under which nothing counts: the audible floor, or
// an error of one step of the sample's width on every value (spread evenly
// over the bins), whichever is higher. Decoded values are rounded to the
// width, so an error of about a step is the format's, not the encoder's: an
// 8-bit sample's own steps are that coarse.
std::vector<float> BandFloors(const tBandLayout& layout, tValueSource::tForm form) {
    const double step = form == tValueSource::Unsigned8 ? 1.0 / 128 : form == tValueSource::Unsigned16 ? 1.0 / 32768 : 0;
    std::vector<float> floors(layout.Bands);
    for (int b = 0; b < layout.Bands; ++b) {
        const double share = double(layout.FirstBin[b + 1] - layout.FirstBin[b]) / (layout.FrameSize / 2);
        floors[b] = static_cast<float>(std::max<double>(kAudibleFloor, step * step * share));
    }
    return floors;
}

bool SameValues(const tValueSource& a, const tValueSource& b) {
    if (a.Count > b.Count) return false;
    if (a.Count == 0) return true;
    if (a.Form == b.Form && a.Form != tValueSource::Float)
        return std::memcmp(a.Data, b.Data, a.Count * (a.Form == tValueSource::Unsigned16 ? 2 : 1)) == 0;
    std::vector<float> first(a.Count);
    ForValues(a, 0, a.Count, [&](size_t i, float v) { first[i] = v; });
    bool same = true;
    ForValues(b, 0, a.Count, [&](size_t i, float v) { same &= first[i] == v; });
    return same;
}

// The windowed frames of the original and of the difference (original -
// decoded), turned into the power of each frequency bin: the original's, the
// difference's and the decoded form's. When the frame size is a power of 4,
// where KissFFT's complex transform is at its fastest, both frames go
// through one complex transform (the original as the real part, the
// difference as the imaginary part) and are told apart by their symmetry:
// about a quarter faster than two real transforms.
class tFrameTransform {
public:
    explicit tFrameTransform(const tBandLayout& layout)
        : layout_(layout), n_(layout.FrameSize), paired_(IsPowerOf4(n_)), window_(n_), original_(n_), difference_(n_),
          spectrum_(n_), other_(n_ / 2 + 1), OriginalPower(n_ / 2 + 1), ErrorPower(n_ / 2 + 1), DecodedPower(n_ / 2 + 1) {
        real_ = kiss_fftr_alloc(n_, 0, nullptr, nullptr);
        if (paired_) {
            complex_ = kiss_fft_alloc(n_, 0, nullptr, nullptr);
            packed_.resize(n_);
        }
        if (!real_ || (paired_ && !complex_)) {
            Free();
            throw std::bad_alloc();
        }
        double windowEnergy = 0;
        for (int i = 0; i < n_; ++i) {
            window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n_));  // periodic Hann: overlaps sum to 1
            windowEnergy += double(window_[i]) * window_[i];
        }
        // A stationary signal's one-sided bin powers, doubled and scaled so,
        // add up to its mean square (Parseval).
        scale_ = static_cast<float>(2.0 / (n_ * windowEnergy));
    }
    ~tFrameTransform() { Free(); }
    tFrameTransform(const tFrameTransform&) = delete;
    tFrameTransform& operator=(const tFrameTransform&) = delete;

    // Frame f of the original: OriginalPower.
    void Transform(int f, const tValueSource& original) {
        const long start = Start(f);
        float* __restrict frame = original_.data();
        std::fill(frame, frame + n_, 0.0f);
        ForFrame(original, start, original.Count, [&](long j, float v) { frame[j] = v; });
        Window(frame);
        kiss_fftr(real_, frame, spectrum_.data());
        Powers(spectrum_.data(), OriginalPower.data());
    }

    // Frame f of the original and of the difference: all three powers.
    void Transform(int f, const tValueSource& original, const tValueSource& decoded) {
        const long start = Start(f);
        float* __restrict a = original_.data();
        float* __restrict e = difference_.data();
        if (start >= 0 && static_cast<size_t>(start + n_) <= std::min(original.Count, decoded.Count) &&
            original.Form == decoded.Form) {
            // Inside both: the common case, in one pass.
            switch (original.Form) {
                case tValueSource::Float: Fill<tValueSource::Float>(original, decoded, start); break;
                case tValueSource::Unsigned8: Fill<tValueSource::Unsigned8>(original, decoded, start); break;
                case tValueSource::Unsigned16: Fill<tValueSource::Unsigned16>(original, decoded, start); break;
            }
        } else {
            std::fill(a, a + n_, 0.0f);
            ForFrame(original, start, original.Count, [&](long j, float v) { a[j] = v; });
            std::copy(a, a + n_, e);
            ForFrame(decoded, start, original.Count, [&](long j, float v) { e[j] -= v; });
        }
        Window(a);
        Window(e);
        if (paired_) {
            for (int j = 0; j < n_; ++j) packed_[j] = {a[j], e[j]};
            kiss_fft(complex_, packed_.data(), spectrum_.data());
            // X[k] = (Z[k] + conj Z[n - k]) / 2, D[k] = (Z[k] - conj Z[n - k]) / 2i.
            float* __restrict xp = OriginalPower.data();
            float* __restrict dp = ErrorPower.data();
            float* __restrict yp = DecodedPower.data();
            for (int k = 1; k <= n_ / 2; ++k) {
                const kiss_fft_cpx z = spectrum_[k], m = spectrum_[n_ - k];
                const float xr = z.r + m.r, xi = z.i - m.i, dr = z.i + m.i, di = m.r - z.r;
                const float yr = xr - dr, yi = xi - di;
                const float quarter = 0.25f * scale_;  // the halves, squared
                xp[k] = (xr * xr + xi * xi) * quarter;
                dp[k] = (dr * dr + di * di) * quarter;
                yp[k] = (yr * yr + yi * yi) * quarter;
            }
            return;
        }
        kiss_fftr(real_, a, spectrum_.data());
        kiss_fftr(real_, e, other_.data());
        float* __restrict xp = OriginalPower.data();
        float* __restrict dp = ErrorPower.data();
        float* __restrict yp = DecodedPower.data();
        for (int k = 1; k <= n_ / 2; ++k) {
            const kiss_fft_cpx x = spectrum_[k], d = other_[k];
            const float yr = x.r - d.r, yi = x.i - d.i;
            xp[k] = (x.r * x.r + x.i * x.i) * scale_;
            dp[k] = (d.r * d.r + d.i * d.i) * scale_;
            yp[k] = (yr * yr + yi * yi) * scale_;
        }
    }

private:
    static bool IsPowerOf4(int n) { return (n & (n - 1)) == 0 && (n & 0x55555555) != 0; }

    void Free() {
        kiss_fftr_free(real_);
        kiss_fft_free(complex_);
    }

    long Start(int f) const { return FrameStart(f, layout_); }

    void Window(float* __restrict frame) const {
        const float* __restrict w = window_.data();
        for (int j = 0; j < n_; ++j) frame[j] *= w[j];
    }

    void Powers(const kiss_fft_cpx* spectrum, float* __restrict power) const {
        for (int k = 1; k <= n_ / 2; ++k) power[k] = (spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i) * scale_;
    }

    template <tValueSource::tForm Form>
    void Fill(const tValueSource& original, const tValueSource& decoded, long start) {
        float* __restrict a = original_.data();
        float* __restrict e = difference_.data();
        for (int j = 0; j < n_; ++j) {
            const float v = ValueAt<Form>(original.Data, static_cast<size_t>(start + j));
            a[j] = v;
            e[j] = v - ValueAt<Form>(decoded.Data, static_cast<size_t>(start + j));
        }
    }

    // Calls put(j, value) for the values of the source that frame position j
    // (0 to n - 1) holds, up to value limit - 1.
    template <class Put>
    void ForFrame(const tValueSource& s, long start, size_t limit, Put put) const {
        const size_t first = static_cast<size_t>(std::max(start, 0L));
        const size_t last = std::min({s.Count, limit, static_cast<size_t>(start + n_)});
        if (first < last) ForValues(s, first, last, [&](size_t i, float v) { put(long(i) - start, v); });
    }

    const tBandLayout& layout_;
    int n_;
    bool paired_;
    float scale_ = 0;
    kiss_fftr_cfg real_ = nullptr;
    kiss_fft_cfg complex_ = nullptr;
    std::vector<float> window_, original_, difference_;
    std::vector<kiss_fft_cpx> packed_, spectrum_, other_;

public:
    // Per bin (1 to n / 2; bin 0, DC, is left out), in energy per value.
    std::vector<float> OriginalPower, ErrorPower, DecodedPower;
};

// Sums over the frames for the features.
struct tFeatureSums {
    double total = 0, centroid = 0, tonal = 0, flatness = 0, high = 0;
};

// The original's frame: its band energies and its mask, and whether it is
// audible at all.
class tFrameAnalysis {
public:
    tFrameAnalysis(const tBandLayout& layout, const std::vector<float>& floors)
        : layout_(layout), floors_(floors), powerSums_(layout.FrameSize / 2 + 2, 0.0), logSums_(layout.FrameSize / 2 + 2, 0.0f),
          masker_(layout.Bands) {}

    bool Analyse(const float* power, float* energy, float* mask, tFeatureSums* sums) {
        const int bins = layout_.FrameSize / 2 + 1, bands = layout_.Bands;
        // Running sums of the bin powers and of their logarithms: a band's
        // flatness from two differences each.
        double powerSum = 0;
        float logSum = 0;
        for (int k = 1; k < bins; ++k) {
            powerSum += power[k] + kFlatnessEpsilon;
            logSum += FastLog2(power[k] + kFlatnessEpsilon);
            powerSums_[k + 1] = powerSum;
            logSums_[k + 1] = logSum;
        }
        bool audible = false;
        for (int b = 0; b < bands; ++b) {
            float e = 0;
            for (int k = layout_.FirstBin[b]; k < layout_.FirstBin[b + 1]; ++k) e += power[k];
            energy[b] = e;
            audible |= e > floors_[b];
            // Flatness: the geometric over the arithmetic mean of the bin powers.
            const int from = layout_.FlatnessFrom[b], to = layout_.FlatnessTo[b];
            const double meanLog = (logSums_[to] - logSums_[from]) / (to - from);
            const double mean = (powerSums_[to] - powerSums_[from]) / (to - from);
            const double flatDb = 3.0103 * (meanLog - std::log2(mean));
            const double alpha = std::clamp(flatDb / kTonalFlatnessDb, 0.0, 1.0);
            const double offsetDb = alpha * (kToneOffsetDb + (b + 1)) + (1 - alpha) * kNoiseOffsetDb;
            masker_[b] = static_cast<float>(e * std::exp2(-offsetDb / 3.0103));
            if (sums) {
                sums->tonal += alpha * e;
                sums->flatness += flatDb * e;
            }
        }
        for (int b = 0; b < bands; ++b) {
            float m = 0;
            for (int j = 0; j < bands; ++j) m += masker_[j] * layout_.Spreading[j * bands + b];
            mask[b] = std::max(m, floors_[b]);
        }
        if (sums) {
            const int highBin = static_cast<int>(std::ceil(kHighHz * layout_.FrameSize / layout_.Rate));
            const double hzPerBin = double(layout_.Rate) / layout_.FrameSize;
            for (int k = 1; k < bins; ++k) {
                sums->total += power[k];
                sums->centroid += power[k] * k * hzPerBin;
                if (k >= highBin) sums->high += power[k];
            }
        }
        return audible;
    }

private:
    const tBandLayout& layout_;
    const std::vector<float>& floors_;
    std::vector<double> powerSums_;  // [k]: the sum over bins 1 .. k - 1
    std::vector<float> logSums_;
    std::vector<float> masker_;
};

// Sums over the frames of a comparison.
class tComparison {
public:
    tComparison(const tBandLayout& layout, const std::vector<float>& floors)
        : layout_(layout), floors_(floors), bandDecoded_(layout.Bands, 0.0) {}

    void AddFrame(const float* errorPower, const float* decodedPower, const float* mask, bool originalAudible) {
        const int bands = layout_.Bands;
        bool audible = originalAudible;
        double ratio = 0;
        for (int b = 0; b < bands; ++b) {
            float error = 0, decoded = 0;
            for (int k = layout_.FirstBin[b]; k < layout_.FirstBin[b + 1]; ++k) {
                error += errorPower[k];
                decoded += decodedPower[k];
            }
            audible |= error > floors_[b];
            ratio += error / mask[b];
            bandDecoded_[b] += decoded;
        }
        ratio /= bands;
        ++frames_;
        // Each frame counts by its figure in dB: a few frames far over their
        // mask raise the mean by their share of the frames, not by the
        // hundredfold of their error.
        const double db = std::max(kFrameFloorDb, Db(ratio));
        dbSumAll_ += db;
        overAll_ += ratio > 1;
        if (audible) {
            ++audible_;
            dbSum_ += db;
            over_ += ratio > 1;
        }
    }

    tPerceptual Result(const std::vector<double>& bandOriginal) const {
        tPerceptual p;
        p.Kind = tPerceptual::Measured;
        // Error that stays under the audible floor everywhere is still error:
        // it is then measured over every frame.
        const bool any = audible_ > 0;
        p.Frames = any ? audible_ : frames_;
        p.MeanNmrDb = (any ? dbSum_ : dbSumAll_) / p.Frames;
        p.FramesOver = static_cast<double>(any ? over_ : overAll_) / p.Frames;
        double total = 0;
        for (double e : bandOriginal) total += e;
        for (int b = 0; b < layout_.Bands; ++b)
            if (total > 0 && bandOriginal[b] >= kBandLossShare * total)
                p.BandLossDb = std::min(p.BandLossDb, Db(bandDecoded_[b] / bandOriginal[b]));
        return p;
    }

private:
    const tBandLayout& layout_;
    const std::vector<float>& floors_;
    std::vector<double> bandDecoded_;
    double dbSum_ = 0, dbSumAll_ = 0;
    int frames_ = 0, audible_ = 0, over_ = 0, overAll_ = 0;
};

}  // namespace

tBandLayout::tBandLayout(int rate, tFrameSpacing spacing)
    : Rate(std::max(rate, 1)), FrameSize(FrameSizeFor(Rate)),
      Hop(spacing == tFrameSpacing::HalfFrame ? FrameSize / 2 : FrameSize) {
    const int half = FrameSize / 2;
    const double nyquist = Rate / 2.0;
    Bands = 1;
    while (Bands < kMaxBands && kBandEdges[Bands] < nyquist) ++Bands;
    FirstBin.resize(static_cast<size_t>(Bands) + 1);
    for (int b = 0; b < Bands; ++b)
        FirstBin[b] = std::clamp(static_cast<int>(std::ceil(kBandEdges[b] * FrameSize / Rate)), 1, half + 1);
    FirstBin[Bands] = half + 1;
    // At rates far under any a sample plays at, a band can be narrower than
    // a bin; it then takes a bin of its own.
    for (int b = 1; b < Bands; ++b) FirstBin[b] = std::max(FirstBin[b], std::min(FirstBin[b - 1] + 1, half));
    FlatnessFrom.resize(Bands);
    FlatnessTo.resize(Bands);
    for (int b = 0; b < Bands; ++b) {
        int from = FirstBin[b], to = FirstBin[b + 1];
        if (to - from < kFlatnessBins) {
            const int centre = (from + to) / 2;
            to = std::min(half + 1, std::max(from, centre - kFlatnessBins / 2) + kFlatnessBins);
            from = std::max(1, to - kFlatnessBins);
        }
        FlatnessFrom[b] = from;
        FlatnessTo[b] = to;
    }
    Spreading.resize(static_cast<size_t>(Bands) * Bands);
    for (int masker = 0; masker < Bands; ++masker)
        for (int masked = 0; masked < Bands; ++masked) {
            const double db = SpreadingDb(masked - masker);
            Spreading[masker * Bands + masked] = db < -100 ? 0.0f : static_cast<float>(std::pow(10.0, db / 10));
        }
}

tPerceptualMeasure::tPerceptualMeasure(const tValueSource& original, const tBandLayout& layout)
    : layout_(layout), original_(original), frames_(FrameCount(original.Count, layout_)) {
    const int bands = layout_.Bands;
    mask_.resize(static_cast<size_t>(frames_) * bands);
    audible_.resize(static_cast<size_t>(frames_));
    bandEnergy_.assign(bands, 0.0);
    tFrameTransform transform(layout_);
    const std::vector<float> floors = BandFloors(layout_, original_.Form);
    tFrameAnalysis analysis(layout_, floors);
    tFeatureSums sums;
    std::vector<float> energy(bands);
    for (int f = 0; f < frames_; ++f) {
        transform.Transform(f, original_);
        audible_[f] = analysis.Analyse(transform.OriginalPower.data(), energy.data(), &mask_[static_cast<size_t>(f) * bands], &sums);
        for (int b = 0; b < bands; ++b) bandEnergy_[b] += energy[b];
    }
    if (sums.total > 0) {
        features_.CentroidHz = sums.centroid / sums.total;
        features_.Tonality = sums.tonal / sums.total;
        features_.FlatnessDb = sums.flatness / sums.total;
        features_.HighShare = sums.high / sums.total;
    }
    double meanSquare = 0;
    ForValues(original_, 0, original_.Count, [&](size_t, float v) { meanSquare += double(v) * v; });
    features_.LevelDb = original_.Count > 0 ? Db(meanSquare / double(original_.Count)) : kFloorDb;
}

tPerceptual tPerceptualMeasure::Compare(const tValueSource& decoded) const {
    if (frames_ == 0) return {tPerceptual::Empty};
    if (SameValues(original_, decoded)) return {tPerceptual::Exact};
    tFrameTransform transform(layout_);
    const std::vector<float> floors = BandFloors(layout_, original_.Form);
    tComparison comparison(layout_, floors);
    for (int f = 0; f < frames_; ++f) {
        transform.Transform(f, original_, decoded);
        comparison.AddFrame(transform.ErrorPower.data(), transform.DecodedPower.data(), &mask_[static_cast<size_t>(f) * layout_.Bands], audible_[f]);
    }
    return comparison.Result(bandEnergy_);
}

tPerceptual MeasurePerceptual(const tMemoryStream& raw, const tMemoryStream& decoded, bool sixteenBit, int rate) {
    if (rate <= 0 && raw.GetSize() > (sixteenBit ? 1 : 0)) return {};
    return MeasurePerceptual({raw, sixteenBit}, {decoded, sixteenBit}, tBandLayout(rate));
}

tPerceptual MeasurePerceptual(const tValueSource& original, const tValueSource& other, const tBandLayout& layout) {
    if (original.Count == 0) return {tPerceptual::Empty};
    if (SameValues(original, other)) return {tPerceptual::Exact};
    const int bands = layout.Bands, frames = FrameCount(original.Count, layout);
    tFrameTransform transform(layout);
    const std::vector<float> floors = BandFloors(layout, original.Form);
    tFrameAnalysis analysis(layout, floors);
    tComparison comparison(layout, floors);
    std::vector<float> energy(bands), mask(bands);
    std::vector<double> bandEnergy(bands, 0.0);
    for (int f = 0; f < frames; ++f) {
        transform.Transform(f, original, other);
        const bool audible = analysis.Analyse(transform.OriginalPower.data(), energy.data(), mask.data(), nullptr);
        for (int b = 0; b < bands; ++b) bandEnergy[b] += energy[b];
        comparison.AddFrame(transform.ErrorPower.data(), transform.DecodedPower.data(), mask.data(), audible);
    }
    return comparison.Result(bandEnergy);
}

std::string FormatNmr(const tPerceptual& p, char decimalSeparator) {
    switch (p.Kind) {
        case tPerceptual::Exact: return "exact";
        case tPerceptual::Measured: return FormatDb(p.MeanNmrDb, decimalSeparator);
        default: return "-";
    }
}
