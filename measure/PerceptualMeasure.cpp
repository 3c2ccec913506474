#include "measure/PerceptualMeasure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <kiss_fftr.h>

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
// sensible playback level: about 90 dB under a full-scale tone.
constexpr double kAudibleFloor = 1e-9;
// Power added to every bin before its logarithm is taken (about 150 dB
// under full scale), so that exact zeros have one.
constexpr float kFlatnessEpsilon = 1e-15f;
// A band takes part in the band loss when it holds this share of the energy.
constexpr double kBandLossShare = 0.01;
// Lowest figure reported: a band gone entirely, a ratio of no error at all.
constexpr double kFloorDb = -150;
// Energy above this frequency counts as high.
constexpr double kHighHz = 16000;

// Spreading of masking across bands (Schroeder), dz = masked - masker in
// bands: about 25 dB per band downwards, 10 dB per band upwards.
double SpreadingDb(double dz) {
    const double x = dz + 0.474;
    return 15.81 + 7.5 * x - 17.5 * std::sqrt(1 + x * x);
}

double Db(double ratio) { return ratio > 0 ? std::max(kFloorDb, 10 * std::log10(ratio)) : kFloorDb; }

struct tFftConfig {
    explicit tFftConfig(int n) : cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr)) {
        if (!cfg) throw std::bad_alloc();
    }
    ~tFftConfig() { kiss_fftr_free(cfg); }
    tFftConfig(const tFftConfig&) = delete;
    tFftConfig& operator=(const tFftConfig&) = delete;
    kiss_fftr_cfg cfg;
};

int FrameSizeFor(int rate) {
    const double wanted = rate * kFrameSeconds;
    int best = kSmallestFrame;
    for (int n = kSmallestFrame; n <= kLargestFrame; n *= 2)
        if (std::abs(std::log(n / wanted)) < std::abs(std::log(best / wanted))) best = n;
    return best;
}

}  // namespace

tBandLayout::tBandLayout(int rate) : Rate(std::max(rate, 1)), FrameSize(FrameSizeFor(Rate)), Hop(FrameSize / 2) {
    const int half = FrameSize / 2;  // bins 1 .. half; the DC bin 0 is never looked at
    const double nyquist = Rate / 2.0;
    Bands = 1;
    while (Bands < kMaxBands && kBandEdges[Bands] < nyquist) ++Bands;
    FirstBin.resize(static_cast<size_t>(Bands) + 1);
    for (int b = 0; b < Bands; ++b)
        FirstBin[b] = std::clamp(static_cast<int>(std::ceil(kBandEdges[b] * FrameSize / Rate)), 1, half + 1);
    FirstBin[Bands] = half + 1;
    // Bins narrower than a band's edges leave a low band empty only at rates
    // far under any a sample plays at; such a band takes a bin of its own.
    for (int b = 1; b <= Bands; ++b) FirstBin[b] = std::max(FirstBin[b], std::min(FirstBin[b - 1] + 1, half + 1));
    FlatnessFrom.resize(Bands);
    FlatnessTo.resize(Bands);
    for (int b = 0; b < Bands; ++b) {
        int from = FirstBin[b], to = FirstBin[b + 1];
        if (to - from < kFlatnessBins) {
            const int centre = (from + to) / 2;
            from = std::max(1, centre - kFlatnessBins / 2);
            to = std::min(half + 1, from + kFlatnessBins);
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

tPerceptualMeasure::tPerceptualMeasure(const float* values, size_t count, int rate) : layout_(rate) {
    const int n = layout_.FrameSize, hop = layout_.Hop, bins = n / 2 + 1, bands = layout_.Bands;
    window_.resize(n);
    double windowEnergy = 0;
    for (int i = 0; i < n; ++i) {
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));  // periodic Hann: overlaps sum to 1
        windowEnergy += double(window_[i]) * window_[i];
    }
    // Two-sided Parseval: a stationary signal's one-sided bin powers, doubled
    // and scaled so, add up to its mean square.
    scale_ = static_cast<float>(2.0 / (n * windowEnergy));
    // Frames start half a frame before the first value, so the attack is
    // seen whole, and go on until one starts past the last value.
    frames_ = count == 0 ? 0 : static_cast<int>((count - 1) / hop) + 2;
    spectra_.resize(static_cast<size_t>(frames_) * bins * 2);
    energy_.assign(static_cast<size_t>(frames_) * bands, 0.0f);
    mask_.assign(static_cast<size_t>(frames_) * bands, 0.0f);
    audible_.assign(static_cast<size_t>(frames_), 0);

    tFftConfig fft(n);
    std::vector<float> frame(n);
    std::vector<kiss_fft_cpx> out(bins);
    std::vector<float> power(bins), logPower(bins), masker(bands), tonality(bands);
    double total = 0, centroid = 0, tonal = 0, flatness = 0, high = 0, meanSquare = 0;
    for (size_t i = 0; i < count; ++i) meanSquare += double(values[i]) * values[i];
    const int highBin = static_cast<int>(std::ceil(kHighHz * n / layout_.Rate));
    for (int f = 0; f < frames_; ++f) {
        const long start = static_cast<long>(f) * hop - hop;
        for (int i = 0; i < n; ++i) {
            const long at = start + i;
            frame[i] = at >= 0 && static_cast<size_t>(at) < count ? values[at] * window_[i] : 0.0f;
        }
        kiss_fftr(fft.cfg, frame.data(), out.data());
        std::memcpy(&spectra_[static_cast<size_t>(f) * bins * 2], out.data(), sizeof(float) * 2 * bins);
        for (int k = 1; k < bins; ++k) {
            power[k] = (out[k].r * out[k].r + out[k].i * out[k].i) * scale_;
            logPower[k] = std::log2(power[k] + kFlatnessEpsilon);
        }
        float* energy = &energy_[static_cast<size_t>(f) * bands];
        bool audible = false;
        for (int b = 0; b < bands; ++b) {
            double e = 0;
            for (int k = layout_.FirstBin[b]; k < layout_.FirstBin[b + 1]; ++k) e += power[k];
            energy[b] = static_cast<float>(e);
            audible |= e > kAudibleFloor;
            // Flatness: the geometric over the arithmetic mean of the bin powers.
            const int from = layout_.FlatnessFrom[b], to = layout_.FlatnessTo[b];
            double logSum = 0, sum = 0;
            for (int k = from; k < to; ++k) {
                logSum += logPower[k];
                sum += power[k] + kFlatnessEpsilon;
            }
            const double flatDb = 10 * std::log10(2.0) * logSum / (to - from) - 10 * std::log10(sum / (to - from));
            const double alpha = std::clamp(flatDb / kTonalFlatnessDb, 0.0, 1.0);
            tonality[b] = static_cast<float>(alpha);
            const double offsetDb = alpha * (kToneOffsetDb + (b + 1)) + (1 - alpha) * kNoiseOffsetDb;
            masker[b] = static_cast<float>(e * std::pow(10.0, -offsetDb / 10));
            tonal += alpha * e;
            flatness += flatDb * e;
        }
        audible_[f] = audible;
        float* mask = &mask_[static_cast<size_t>(f) * bands];
        for (int b = 0; b < bands; ++b) {
            double m = 0;
            for (int j = 0; j < bands; ++j) m += masker[j] * layout_.Spreading[j * bands + b];
            mask[b] = static_cast<float>(std::max(m, kAudibleFloor));
        }
        for (int k = 1; k < bins; ++k) {
            total += power[k];
            centroid += power[k] * (double(k) * layout_.Rate / n);
            if (k >= highBin) high += power[k];
        }
    }
    if (total > 0) {
        features_.CentroidHz = centroid / total;
        features_.Tonality = tonal / total;
        features_.FlatnessDb = flatness / total;
        features_.HighShare = high / total;
    }
    features_.LevelDb = count > 0 ? Db(meanSquare / double(count)) : kFloorDb;
}

tPerceptual tPerceptualMeasure::Compare(const float* decoded, size_t count) const {
    if (frames_ == 0) return {tPerceptual::Empty};
    const int n = layout_.FrameSize, hop = layout_.Hop, bins = n / 2 + 1, bands = layout_.Bands;
    tFftConfig fft(n);
    std::vector<float> frame(n);
    std::vector<kiss_fft_cpx> out(bins);
    std::vector<double> bandOriginal(bands, 0.0), bandDecoded(bands, 0.0);
    std::vector<float> error(bands), level(bands);
    double ratioSum = 0, anyError = 0;
    int audibleFrames = 0, over = 0;
    double ratioSumAll = 0;
    int overAll = 0;
    for (int f = 0; f < frames_; ++f) {
        const long start = static_cast<long>(f) * hop - hop;
        for (int i = 0; i < n; ++i) {
            const long at = start + i;
            frame[i] = at >= 0 && static_cast<size_t>(at) < count ? decoded[at] * window_[i] : 0.0f;
        }
        kiss_fftr(fft.cfg, frame.data(), out.data());
        const float* x = &spectra_[static_cast<size_t>(f) * bins * 2];
        const float* energy = &energy_[static_cast<size_t>(f) * bands];
        const float* mask = &mask_[static_cast<size_t>(f) * bands];
        bool audible = audible_[f];
        double ratio = 0;
        for (int b = 0; b < bands; ++b) {
            float e = 0, d = 0;
            for (int k = layout_.FirstBin[b]; k < layout_.FirstBin[b + 1]; ++k) {
                const float dr = x[2 * k] - out[k].r, di = x[2 * k + 1] - out[k].i;
                e += dr * dr + di * di;
                d += out[k].r * out[k].r + out[k].i * out[k].i;
            }
            e *= scale_;
            d *= scale_;
            audible |= e > kAudibleFloor;
            anyError += e;
            ratio += e / mask[b];
            bandOriginal[b] += energy[b];
            bandDecoded[b] += d;
        }
        ratio /= bands;
        ratioSumAll += ratio;
        overAll += ratio > 1;
        if (audible) {
            ++audibleFrames;
            ratioSum += ratio;
            over += ratio > 1;
        }
    }
    if (anyError == 0) return {tPerceptual::Exact};
    tPerceptual result;
    result.Kind = tPerceptual::Measured;
    // Error that stays under the audible floor everywhere is still error: it
    // is then measured over every frame.
    if (audibleFrames == 0) {
        audibleFrames = frames_;
        ratioSum = ratioSumAll;
        over = overAll;
    }
    result.Frames = audibleFrames;
    result.MeanNmrDb = Db(ratioSum / audibleFrames);
    result.FramesOver = static_cast<double>(over) / audibleFrames;
    double total = 0;
    for (double e : bandOriginal) total += e;
    for (int b = 0; b < bands; ++b)
        if (total > 0 && bandOriginal[b] >= kBandLossShare * total)
            result.BandLossDb = std::min(result.BandLossDb, Db(bandDecoded[b] / bandOriginal[b]));
    return result;
}

std::vector<float> SampleValues(const tMemoryStream& values, bool sixteenBit, size_t count) {
    std::vector<float> out(count, 0.0f);
    const uint8_t* p = values.Memory();
    const size_t have = std::min(count, static_cast<size_t>(sixteenBit ? values.GetSize() / 2 : values.GetSize()));
    if (sixteenBit)
        for (size_t i = 0; i < have; ++i) out[i] = static_cast<float>((p[2 * i] | (p[2 * i + 1] << 8)) - 32768) / 32768.0f;
    else
        for (size_t i = 0; i < have; ++i) out[i] = static_cast<float>(p[i] - 128) / 128.0f;
    return out;
}

tPerceptual MeasurePerceptual(const tMemoryStream& raw, const tMemoryStream& decoded, bool sixteenBit, int rate) {
    const size_t count = static_cast<size_t>(sixteenBit ? raw.GetSize() / 2 : raw.GetSize());
    if (count == 0) return {tPerceptual::Empty};
    if (rate <= 0) return {};
    const std::vector<float> original = SampleValues(raw, sixteenBit, count);
    const std::vector<float> values = SampleValues(decoded, sixteenBit, count);
    return tPerceptualMeasure(original.data(), count, rate).Compare(values.data(), count);
}

std::string FormatNmr(const tPerceptual& p, char decimalSeparator) {
    switch (p.Kind) {
        case tPerceptual::Exact: return "exact";
        case tPerceptual::Measured: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f dB", p.MeanNmrDb);
            std::string text(buf);
            for (char& c : text)
                if (c == '.') c = decimalSeparator;
            return text;
        }
        default: return "-";
    }
}
