#include "core/measure/Peaq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <kiss_fftr.h>

namespace {

constexpr int kFrame = 2048;           // values a frame
constexpr int kHop = 1024;             // frames start this far apart
constexpr int kBins = kFrame / 2 + 1;  // 0 Hz to 24 kHz, 23.4375 Hz apart
constexpr int kBands = 109;            // quarter-Bark bands, 80 Hz to 18 kHz
constexpr double kBandWidth = 0.25;    // Bark
constexpr int kStoredBins = 921;       // bins 0..920: the reference's bandwidth is searched below 921
constexpr int kZeroFrom = 921;         // bins 921..1023 (21.6 kHz up) set the test's floor for the bandwidths
constexpr int kEhsLags = 256;          // lags of the error's autocorrelation
constexpr int kDelayFrames = 24;       // the first 0.5 s of the modulation and noise loudness MOVs is left out
constexpr double kFrameRate = static_cast<double>(kPeaqRate) / kHop;  // 46.875 frames a second
// The spectrum as the reference stores it: 10·log10 of a bin's power in
// steps of 1/256 dB (±128 dB, 92 dB being full scale).
constexpr double kDbSteps = 256;
// Data boundaries: sound starts where five successive values add up (in
// magnitude) to more than 200 of 32768; a frame's second half holds too
// little energy for the harmonic structure below 8000 of 32768².
constexpr float kActivity = 200.0f / 32768.0f;
constexpr double kEnergyThreshold = 8000.0 / (32768.0 * 32768.0);
constexpr double kPi = 3.14159265358979323846;

// The frame-to-frame smoothing coefficient of a band centred at fc whose
// time constant is τ = τmin + 100 Hz / fc · (τ100 − τmin).
double Smoothing(double fc, double tau100, double tauMin) {
    const double tau = tauMin + 100.0 / fc * (tau100 - tauMin);
    return std::exp(-1.0 / (kFrameRate * tau));
}

// log2 of 1 + i/256, i = 0..256, for QuantizeDb.
const std::array<float, 257>& Log2Mantissa() {
    static const std::array<float, 257> table = [] {
        std::array<float, 257> t;
        for (int i = 0; i <= 256; ++i) t[i] = static_cast<float>(std::log2(1.0 + i / 256.0));
        return t;
    }();
    return table;
}

// 10·log10(power) in steps of 1/256 dB, from the float's exponent and its
// mantissa's logarithm interpolated in a table (within 1e-5 dB of the exact
// value, far inside a step).
int16_t QuantizeDb(float power, const float* log2Mantissa) {
    if (!(power >= std::numeric_limits<float>::min())) return -32768;  // zero, denormal (under -376 dB), NaN
    uint32_t bits;
    std::memcpy(&bits, &power, sizeof bits);
    const int exponent = static_cast<int>(bits >> 23) - 127;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    const uint32_t at = mantissa >> 15;
    const float fraction = static_cast<float>(mantissa & 0x7FFFu) * (1.0f / 32768.0f);
    const float log2 = static_cast<float>(exponent) + log2Mantissa[at] + (log2Mantissa[at + 1] - log2Mantissa[at]) * fraction;
    // 256 steps a dB: 2560 log10(2) steps per octave of power.
    const float steps = log2 * static_cast<float>(2560.0 * 0.30102999566398119521);
    if (steps <= -32768.0f) return -32768;
    if (steps >= 32767.0f) return 32767;
    // Rounded to the nearest step (floor of a positive value by truncation).
    return static_cast<int16_t>(static_cast<int>(steps + 32768.5f) - 32768);
}

}  // namespace

// Everything that depends on the bins and bands alone, made once.
struct tPeaqTables {
    std::array<float, kFrame> Window;
    double PowerGain;                    // |FFT|² to the power of the level-scaled spectrum
    std::array<float, kBins> EarWeight;  // outer and middle ear, on power
    std::array<int, kBands> FirstBin, LastBin;
    std::array<int, kBands> WeightAt;    // offset into BinWeights of FirstBin's share
    std::vector<float> BinWeights;       // the share of a bin's width inside a band
    int NoiseBins;                       // bins that reach into a band
    std::array<double, kBands> Centre;
    std::array<double, kBands> InternalNoise;  // PThres
    std::array<double, kBands> Threshold;      // EThres, excitation at the threshold in quiet, for the loudness
    std::array<double, kBands> InternalNoise03;  // PThres^0.3, for the weights of the modulation differences
    std::array<double, kBands> LoudnessIndex;  // s
    std::array<double, kBands> LoudnessScale;  // c (EThres / (s E0))^0.23
    std::array<double, kBands> NoiseLoudnessBase;  // PThres^0.23: the noise's loudness counts above the internal noise
    std::array<double, kBands> Spread30, Spread50;  // smoothing of time constants 30 ms and 50 ms
    std::array<double, kBands> MaskFactor;     // 10^(-m/10)
    std::array<double, kBands> SpreadNorm;     // the spreading of unit bands, to normalise with
    std::array<double, kBands> UpperBase;      // 24 + 230 Hz / fc, the upper slope at 0 dB
    double LowerRatio;                         // the lower slope a band down, on power^0.4
    std::array<double, kBands> LowerSum;       // a masker's spread below it, at unit energy
    std::vector<float> Amplitude;              // a stored dB step's amplitude, by step + 32768
    std::array<double, kEhsLags> EhsWindow;

    tPeaqTables();

private:
    void MakeWindows();
    void MeasureLevel();
    void MakeEarWeights();
    void MakeBands();
    void MakeBandConstants(int i);
    void MakeSpreading();
    void MakeAmplitudes();
};

namespace {

const tPeaqTables& Tables() {
    static const tPeaqTables tables;
    return tables;
}

// Spreading over frequency: each band's energy spreads 27 dB/Bark downwards
// and 24 + 230 Hz/fc − 0.2 L dB/Bark upwards (L its level in dB), each
// masker's spread normalised to unit sum; the spread parts add in the power
// 0.4 domain. `out` gets the spread energies before the final normalisation.
void SpreadBands(const tPeaqTables& t, const double* energy, double* out) {
    // A slope of S dB/Bark is a factor of 10^(-S dz / 10) a band: exp(k S).
    constexpr double kSlopeToLog = -kBandWidth / 10.0 * 2.302585092994045684;
    constexpr double kDbPerLog = 10.0 / 2.302585092994045684;
    std::array<double, kBands> part;
    std::array<double, kBands> upper;
    for (int j = 0; j < kBands; ++j) {
        const double logEnergy = std::log(energy[j]);
        const double slope = t.UpperBase[j] - 0.2 * kDbPerLog * logEnergy;  // dB/Bark
        const double q = std::exp(kSlopeToLog * slope);
        // Sum of the masker's spread over all bands: below it j steps of the
        // lower slope, from it up Z - j steps of the upper one.
        const double above = (1.0 - std::exp(kSlopeToLog * slope * (kBands - j))) / (1.0 - q);
        part[j] = std::exp(0.4 * (logEnergy - std::log(t.LowerSum[j] + above)));
        upper[j] = std::exp(0.4 * kSlopeToLog * slope);
    }
    // Downward spread (towards lower bands) with the constant slope: a
    // running sum from the top.
    std::array<double, kBands> sum;
    double running = 0;
    for (int i = kBands - 1; i >= 0; --i) {
        sum[i] = running;
        running = (running + part[i]) * t.LowerRatio;
    }
    // Upward spread, each masker with its own slope, four bands a step so
    // that the products do not wait on each other.
    for (int j = 0; j < kBands; ++j) {
        const double r = upper[j], r2 = r * r, r4 = r2 * r2;
        double v0 = part[j], v1 = v0 * r, v2 = v0 * r2, v3 = v1 * r2;
        int i = j;
        for (; i + 3 < kBands; i += 4) {
            sum[i] += v0;
            sum[i + 1] += v1;
            sum[i + 2] += v2;
            sum[i + 3] += v3;
            v0 *= r4;
            v1 *= r4;
            v2 *= r4;
            v3 *= r4;
        }
        const double rest[3] = {v0, v1, v2};
        for (int k = 0; i < kBands; ++i, ++k) sum[i] += rest[k];
    }
    for (int i = 0; i < kBands; ++i) out[i] = sum[i];
}

}  // namespace

tPeaqTables::tPeaqTables() {
    MakeWindows();
    MeasureLevel();
    MakeEarWeights();
    MakeBands();
    MakeSpreading();
    MakeAmplitudes();
}

// The frame's Hann window and that of the error's autocorrelation, both
// scaled to unit power.
void tPeaqTables::MakeWindows() {
    for (int n = 0; n < kFrame; ++n)
        Window[n] = static_cast<float>(0.5 * std::sqrt(8.0 / 3.0) * (1.0 - std::cos(2.0 * kPi * n / (kFrame - 1))));
    for (int l = 0; l < kEhsLags; ++l)
        EhsWindow[l] = 0.5 * std::sqrt(8.0 / 3.0) * (1.0 - std::cos(2.0 * kPi * l / (kEhsLags - 1)));
}

// Level: a full-scale sine at 1019.5 Hz peaks at 92 dB SPL in the spectrum
// (|X| of the windowed frame over N).
void tPeaqTables::MeasureLevel() {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(kFrame, 0, nullptr, nullptr);
    std::vector<float> in(kFrame);
    std::vector<kiss_fft_cpx> out(kBins);
    for (int n = 0; n < kFrame; ++n)
        in[n] = static_cast<float>(std::sin(2.0 * kPi * 1019.5 * n / kPeaqRate)) * Window[n];
    kiss_fftr(cfg, in.data(), out.data());
    kiss_fft_free(cfg);
    double peak = 0;
    for (const kiss_fft_cpx& c : out) peak = std::max(peak, std::hypot(double(c.r), double(c.i)) / kFrame);
    const double gain = std::pow(10.0, 92.0 / 20.0) / peak / kFrame;
    PowerGain = gain * gain;
}

// The outer and middle ear's weighting of each bin.
void tPeaqTables::MakeEarWeights() {
    const double binHz = static_cast<double>(kPeaqRate) / kFrame;
    EarWeight[0] = 0;
    for (int k = 1; k < kBins; ++k) {
        const double f = k * binHz / 1000.0;
        const double db = -0.6 * 3.64 * std::pow(f, -0.8) + 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) -
                          1e-3 * std::pow(f, 3.6);
        EarWeight[k] = static_cast<float>(std::pow(10.0, db / 10.0));
    }
}

// Bands: z = 7 asinh(f / 650 Hz), a quarter Bark wide from 80 Hz; the last
// ends at 18 kHz. Each band's bins and their shares, and what depends on
// its centre frequency.
void tPeaqTables::MakeBands() {
    const double binHz = static_cast<double>(kPeaqRate) / kFrame;
    const double zLow = 7.0 * std::asinh(80.0 / 650.0), zHigh = 7.0 * std::asinh(18000.0 / 650.0);
    NoiseBins = 0;
    for (int i = 0; i < kBands; ++i) {
        const double zl = zLow + i * kBandWidth;
        const double zu = std::min(zLow + (i + 1) * kBandWidth, zHigh);
        const double fl = 650.0 * std::sinh(zl / 7.0), fu = 650.0 * std::sinh(zu / 7.0);
        Centre[i] = 650.0 * std::sinh((zl + zu) / 2.0 / 7.0);
        // Bin k spans (k - 1/2, k + 1/2) bins.
        const int first = static_cast<int>(std::floor(fl / binHz + 0.5));
        const int last = std::min(kBins - 1, static_cast<int>(std::floor(fu / binHz + 0.5)));
        FirstBin[i] = first;
        LastBin[i] = last;
        WeightAt[i] = static_cast<int>(BinWeights.size());
        for (int k = first; k <= last; ++k) {
            const double lo = std::max(fl, (k - 0.5) * binHz), hi = std::min(fu, (k + 0.5) * binHz);
            BinWeights.push_back(static_cast<float>(std::max(0.0, hi - lo) / binHz));
        }
        NoiseBins = std::max(NoiseBins, last + 1);
        MakeBandConstants(i);
    }
}

// What depends on band i's centre frequency alone.
void tPeaqTables::MakeBandConstants(int i) {
    const double f = Centre[i] / 1000.0;
    InternalNoise[i] = std::pow(10.0, 0.4 * 0.364 * std::pow(f, -0.8));
    Threshold[i] = std::pow(10.0, 0.364 * std::pow(f, -0.8));
    InternalNoise03[i] = std::pow(InternalNoise[i], 0.3);
    LoudnessIndex[i] = std::pow(10.0, 0.1 * (-2.0 - 2.05 * std::atan(f / 4.0) - 0.75 * std::atan(f * f / 2.56)));
    LoudnessScale[i] = 1.07664 * std::pow(Threshold[i] / (LoudnessIndex[i] * 1e4), 0.23);
    NoiseLoudnessBase[i] = std::pow(InternalNoise[i], 0.23);
    Spread30[i] = Smoothing(Centre[i], 0.030, 0.008);
    Spread50[i] = Smoothing(Centre[i], 0.050, 0.008);
    const double m = i <= 12.0 / kBandWidth ? 3.0 : 0.25 * i * kBandWidth;
    MaskFactor[i] = std::pow(10.0, -m / 10.0);
    UpperBase[i] = 24.0 + 230.0 / Centre[i];
}

// The lower slope's constants and the spreading of unit bands (after the
// bands: SpreadBands reads UpperBase).
void tPeaqTables::MakeSpreading() {
    LowerRatio = std::pow(10.0, -2.7 * kBandWidth * 0.4);
    const double lower = std::pow(10.0, -2.7 * kBandWidth);
    double sum = 0, power = 1;
    for (int j = 0; j < kBands; ++j) {
        LowerSum[j] = sum;
        power *= lower;
        sum += power;
    }
    std::array<double, kBands> ones, spread;
    ones.fill(1.0);
    SpreadBands(*this, ones.data(), spread.data());
    for (int i = 0; i < kBands; ++i) SpreadNorm[i] = std::pow(spread[i], 2.5);
}

// A stored dB step's amplitude; step -32768 (nothing) is silence.
void tPeaqTables::MakeAmplitudes() {
    Amplitude.resize(65536);
    Amplitude[0] = 0;
    for (int q = 1; q < 65536; ++q)
        Amplitude[q] = static_cast<float>(std::pow(10.0, (q - 32768) / kDbSteps / 20.0));
}

// One frame of the reference as the test's side needs it.
struct tPeaqRefFrame {
    int16_t Db[kStoredBins];       // the spectrum, dB in 1/256 steps
    int16_t HighDb;                // the highest of bins 921 to 1023: the floor for the bandwidths
    float Excitation[kBands];      // E, spread over frequency and time
    float Modulation[kBands];
    float ModulationWeight;        // the frame's weight in the averages of the modulation differences
    uint8_t Flags;
};

namespace {
enum : uint8_t {
    kSoundInFirstHalf = 1,   // sound (data boundary) in the frame's first 1024 values
    kSoundInSecondHalf = 2,  // ... in its last 1024
    kEnergetic = 4,          // the last 1024 values hold enough energy for the harmonic structure
    kLoud = 8,               // the frame's loudness is above 0.1 sone
};
// 0.1 sone as the sum over the bands of their specific loudness (the total
// is 24/Z of it).
constexpr double kLoudEnough = 0.1 * kBands / 24.0;
}  // namespace

// The ear model of one channel of one signal, fed value by value, analysing
// a frame every 1024 values.
class tPeaqEar {
public:
    tPeaqEar() : t_(Tables()) {
        fft_ = kiss_fftr_alloc(kFrame, 0, nullptr, nullptr);
        if (!fft_) throw tError("PEAQ: no memory for the FFT");
        buffer_.fill(0);
        smeared_.fill(0);
        derivative_.fill(0);
        average_.fill(0);
        previous03_.fill(0);
        tail_.fill(0);
        Power.fill(0);
        Db.fill(-32768);
        Excitation.fill(0);
        Modulation.fill(0);
        Average.fill(0);
    }
    ~tPeaqEar() { kiss_fft_free(fft_); }
    tPeaqEar(const tPeaqEar&) = delete;
    tPeaqEar& operator=(const tPeaqEar&) = delete;

    // Appends `count` values from every `stride`-th float of `values`.
    void Push(const float* values, size_t stride, size_t count) {
        float* to = buffer_.data() + kHop + fill_;
        for (size_t i = 0; i < count; ++i) to[i] = values[i * stride];
        fill_ += static_cast<int>(count);
    }

    // The block of 1024 values is complete: notes its sound and energy, and
    // with a previous block analyses the frame of both.
    void EndBlock(bool analyse) {
        const float* block = buffer_.data() + kHop;
        // Windows of five values that end in this block: the magnitudes of
        // the previous block's last four, then of this block.
        alignas(32) std::array<float, kHop + 4> magnitude;
        std::copy(tail_.begin(), tail_.end(), magnitude.begin());
        double energy = 0;
        for (int i = 0; i < kHop; ++i) {
            magnitude[i + 4] = std::fabs(block[i]);
            energy += static_cast<double>(block[i]) * block[i];
        }
        int sound = 0;
        for (int i = 0; i < kHop; ++i)
            sound |= (magnitude[i] + magnitude[i + 1] + magnitude[i + 2] + magnitude[i + 3] + magnitude[i + 4]) > kActivity;
        std::copy(magnitude.end() - 4, magnitude.end(), tail_.begin());
        soundBefore_ = soundNow_;
        soundNow_ = sound != 0;
        energetic_ = energy >= kEnergyThreshold;
        if (analyse) Analyse();
        std::memmove(buffer_.data(), buffer_.data() + kHop, kHop * sizeof(float));
        fill_ = 0;
    }

    int Fill() const { return fill_; }
    // The signal ended within the block: the rest is silence.
    void PadBlock() {
        std::fill(buffer_.begin() + kHop + fill_, buffer_.end(), 0.0f);
        fill_ = kHop;
    }

    // The frame's results.
    std::array<float, kBins> Power;        // |X|², level-scaled, before the ear's weighting
    std::array<int16_t, kBins> Db;         // the same in dB steps
    std::array<double, kBands> Excitation;  // E
    std::array<double, kBands> Modulation;
    std::array<double, kBands> Average;     // the modulation's mean of E^0.3
    uint8_t Flags = 0;

    // The frame as the reference stores it.
    void Record(tPeaqRefFrame& r) const {
        std::memcpy(r.Db, Db.data(), sizeof r.Db);
        r.HighDb = *std::max_element(Db.begin() + kZeroFrom, Db.begin() + kFrame / 2);
        double weight = 0;
        for (int i = 0; i < kBands; ++i) {
            r.Excitation[i] = static_cast<float>(Excitation[i]);
            r.Modulation[i] = static_cast<float>(Modulation[i]);
            weight += Average[i] / (Average[i] + 100.0 * t_.InternalNoise03[i]);
        }
        r.ModulationWeight = static_cast<float>(weight);
        r.Flags = Flags;
    }

private:
    void Analyse() {
        alignas(32) std::array<float, kFrame> in;
        for (int n = 0; n < kFrame; ++n) in[n] = buffer_[n] * t_.Window[n];
        std::array<kiss_fft_cpx, kBins> out;
        kiss_fftr(fft_, in.data(), out.data());
        const float gain = static_cast<float>(t_.PowerGain);
        for (int k = 0; k < kBins; ++k) Power[k] = (out[k].r * out[k].r + out[k].i * out[k].i) * gain;
        const float* log2Mantissa = Log2Mantissa().data();
        for (int k = 0; k < kBins; ++k) Db[k] = QuantizeDb(Power[k], log2Mantissa);

        // Outer and middle ear, bands, internal noise.
        std::array<double, kBands> pattern;
        const float* w = t_.BinWeights.data();
        for (int i = 0; i < kBands; ++i) {
            double sum = 0;
            const float* wi = w + t_.WeightAt[i];
            for (int k = t_.FirstBin[i]; k <= t_.LastBin[i]; ++k)
                sum += static_cast<double>(wi[k - t_.FirstBin[i]]) * Power[k] * t_.EarWeight[k];
            pattern[i] = std::max(sum, 1e-12) + t_.InternalNoise[i];
        }
        // Spreading over frequency: the unsmeared excitation.
        std::array<double, kBands> spread;
        SpreadBands(t_, pattern.data(), spread.data());
        double loudness = 0;
        for (int i = 0; i < kBands; ++i) {
            const double e2 = spread[i] * spread[i] * std::sqrt(spread[i]) / t_.SpreadNorm[i];
            // Spreading over time (forward masking).
            smeared_[i] = t_.Spread30[i] * smeared_[i] + (1.0 - t_.Spread30[i]) * e2;
            const double e = std::max(smeared_[i], e2);
            Excitation[i] = e;
            // Loudness, as far as it takes to know whether it reaches 0.1 sone.
            if (loudness <= kLoudEnough) {
                const double s = t_.LoudnessIndex[i];
                const double n = t_.LoudnessScale[i] * (std::pow(1.0 - s + s * e / t_.Threshold[i], 0.23) - 1.0);
                if (n > 0) loudness += n;
            }
            // Modulation, of the unsmeared excitation.
            const double e03 = std::pow(e2, 0.3);
            const double a = t_.Spread50[i];
            derivative_[i] = a * derivative_[i] + (1.0 - a) * kFrameRate * std::fabs(e03 - previous03_[i]);
            average_[i] = a * average_[i] + (1.0 - a) * e03;
            previous03_[i] = e03;
            Modulation[i] = derivative_[i] / (1.0 + average_[i] / 0.3);
            Average[i] = average_[i];
        }
        Flags = static_cast<uint8_t>((soundBefore_ ? kSoundInFirstHalf : 0) | (soundNow_ ? kSoundInSecondHalf : 0) |
                                     (energetic_ ? kEnergetic : 0) | (loudness > kLoudEnough ? kLoud : 0));
    }

    const tPeaqTables& t_;
    kiss_fftr_cfg fft_ = nullptr;
    std::array<float, kFrame> buffer_;
    int fill_ = 0;
    std::array<float, 4> tail_;
    bool soundBefore_ = false, soundNow_ = false, energetic_ = false;
    std::array<double, kBands> smeared_, derivative_, average_, previous03_;
};

namespace {

// What a channel adds up over the frames that count.
struct tChannelSums {
    double BandwidthFrames = 0, BandwidthRef = 0, BandwidthTest = 0;
    double NmrFrames = 0, Nmr = 0, DistortedFrames = 0;
    double EhsFrames = 0, Ehs = 0;
    double ModWeight = 0, ModDiff1 = 0, ModDiff2 = 0;
    double WindowFrames = 0, Window = 0;
    double NoiseFrames = 0, NoiseSquares = 0;

    void Add(const tChannelSums& o) {
        BandwidthFrames += o.BandwidthFrames;
        BandwidthRef += o.BandwidthRef;
        BandwidthTest += o.BandwidthTest;
        NmrFrames += o.NmrFrames;
        Nmr += o.Nmr;
        DistortedFrames += o.DistortedFrames;
        EhsFrames += o.EhsFrames;
        Ehs += o.Ehs;
        ModWeight += o.ModWeight;
        ModDiff1 += o.ModDiff1;
        ModDiff2 += o.ModDiff2;
        WindowFrames += o.WindowFrames;
        Window += o.Window;
        NoiseFrames += o.NoiseFrames;
        NoiseSquares += o.NoiseSquares;
    }
};

struct tChannelState {
    std::array<double, kBands> LevelRef{}, LevelTest{};      // level adaptation's smoothed patterns
    std::array<double, kBands> CorrNum{}, CorrDen{};         // pattern adaptation's correlations
    std::array<double, kBands> CorrectRef{}, CorrectTest{};  // its smoothed correction factors
    std::array<double, 3> RootDiffs{};                       // the last three √ModDiff1 for the windowed average
    int DelayedFrames = 0;
    bool Loud = false;  // both signals have passed 0.1 sone
    tChannelSums Committed, Pending;
};

// The autocorrelation of the error spectrum and the power spectrum of that.
class tEhs {
public:
    tEhs() {
        forward_ = kiss_fftr_alloc(2 * kEhsLags, 0, nullptr, nullptr);
        inverse_ = kiss_fftr_alloc(2 * kEhsLags, 1, nullptr, nullptr);
        spectrum_ = kiss_fftr_alloc(kEhsLags, 0, nullptr, nullptr);
        if (!forward_ || !inverse_ || !spectrum_) throw tError("PEAQ: no memory for the FFT");
    }
    ~tEhs() {
        kiss_fft_free(forward_);
        kiss_fft_free(inverse_);
        kiss_fft_free(spectrum_);
    }
    tEhs(const tEhs&) = delete;
    tEhs& operator=(const tEhs&) = delete;

    // d: the log ratio of test to reference power, 2·kEhsLags bins.
    double Value(const float* d) {
        constexpr int n = 2 * kEhsLags;
        std::array<float, n> a, b;
        bool any = false;
        for (int k = 0; k < n; ++k) {
            b[k] = d[k];
            a[k] = k < kEhsLags ? d[k] : 0.0f;
            any |= d[k] != 0;
        }
        if (!any) return 0;
        // c[l] = Σ_{k<M} d[k] d[k+l], by the spectra of the first half and of
        // the whole.
        std::array<kiss_fft_cpx, n / 2 + 1> fa, fb;
        kiss_fftr(forward_, a.data(), fa.data());
        kiss_fftr(forward_, b.data(), fb.data());
        for (int k = 0; k <= n / 2; ++k) {
            const float re = fa[k].r * fb[k].r + fa[k].i * fb[k].i;
            const float im = fa[k].r * fb[k].i - fa[k].i * fb[k].r;
            fa[k].r = re;
            fa[k].i = im;
        }
        std::array<float, n> corr;
        kiss_fftri(inverse_, fa.data(), corr.data());
        // Energies of d[l .. l + M - 1].
        double e0 = 0;
        for (int k = 0; k < kEhsLags; ++k) e0 += static_cast<double>(d[k]) * d[k];
        double el = e0;
        std::array<double, kEhsLags> c;
        double mean = 0;
        for (int l = 0; l < kEhsLags; ++l) {
            if (l > 0) el += static_cast<double>(d[l + kEhsLags - 1]) * d[l + kEhsLags - 1] - static_cast<double>(d[l - 1]) * d[l - 1];
            const double den = std::sqrt(e0 * std::max(el, 0.0));
            c[l] = den > 0 ? corr[l] / n / den : 0.0;
            mean += c[l];
        }
        mean /= kEhsLags;
        std::array<float, kEhsLags> windowed;
        for (int l = 0; l < kEhsLags; ++l) windowed[l] = static_cast<float>(t_.EhsWindow[l] * (c[l] - mean));
        std::array<kiss_fft_cpx, kEhsLags / 2 + 1> s;
        kiss_fftr(spectrum_, windowed.data(), s.data());
        std::array<double, kEhsLags / 2 + 1> power;
        for (int k = 0; k <= kEhsLags / 2; ++k)
            power[k] = (static_cast<double>(s[k].r) * s[k].r + static_cast<double>(s[k].i) * s[k].i) /
                       (static_cast<double>(kEhsLags) * kEhsLags);
        // The largest peak after the first valley.
        int k = 0;
        while (k < kEhsLags / 2 && power[k + 1] < power[k]) ++k;
        double peak = 0;
        for (; k <= kEhsLags / 2; ++k) peak = std::max(peak, power[k]);
        return peak;
    }

private:
    const tPeaqTables& t_ = Tables();
    kiss_fftr_cfg forward_ = nullptr, inverse_ = nullptr, spectrum_ = nullptr;
};


// The bandwidths of one frame in bins: the reference's ends at its highest
// bin 10 dB above the test's floor, the test's at its highest bin below that
// 5 dB above it. The test's floor is its highest bin above 21.6 kHz.
struct tBandwidths {
    int Ref = 0, Test = 0;
};

tBandwidths Bandwidths(const tPeaqRefFrame& r, const tPeaqRefFrame& test) {
    const int zero = test.HighDb;
    const int refAbove = zero + static_cast<int>(10 * kDbSteps);
    const int testAbove = zero + static_cast<int>(5 * kDbSteps);
    tBandwidths bw;
    for (int k = kStoredBins - 1; k >= 0; --k)
        if (r.Db[k] > refAbove) {
            bw.Ref = k + 1;
            break;
        }
    for (int k = bw.Ref - 1; k >= 0; --k)
        if (test.Db[k] >= testAbove) {
            bw.Test = k + 1;
            break;
        }
    return bw;
}

// The noise pattern: the difference of the weighted magnitudes, in bands.
std::array<double, kBands> NoisePattern(const tPeaqTables& t, const int16_t* rdb, const int16_t* tdb) {
    std::array<float, kBins> diff;
    const float* amp = t.Amplitude.data() + 32768;
    for (int k = 0; k < t.NoiseBins; ++k) {
        const float d = amp[rdb[k]] - amp[tdb[k]];
        diff[k] = d * d * t.EarWeight[k];
    }
    std::array<double, kBands> noise;
    const float* w = t.BinWeights.data();
    for (int i = 0; i < kBands; ++i) {
        double v = 0;
        const float* wi = w + t.WeightAt[i];
        for (int k = t.FirstBin[i]; k <= t.LastBin[i]; ++k) v += static_cast<double>(wi[k - t.FirstBin[i]]) * diff[k];
        noise[i] = std::max(v, 1e-12);
    }
    return noise;
}

// The noise-to-mask ratio of one frame, the mask the reference's: its mean
// over the bands and whether its largest passes 1.5 dB.
void AddNoiseToMask(const tPeaqTables& t, const std::array<double, kBands>& noise, const tPeaqRefFrame& r,
                    tChannelSums& sum) {
    double total = 0, largest = 0;
    for (int i = 0; i < kBands; ++i) {
        const double ratio = noise[i] / (r.Excitation[i] * t.MaskFactor[i]);
        total += ratio;
        largest = std::max(largest, ratio);
    }
    sum.NmrFrames += 1;
    sum.Nmr += total / kBands;
    if (10.0 * std::log10(largest) > 1.5) sum.DistortedFrames += 1;
}

// The error whose harmonic structure is measured: the log ratio of test to
// reference power over the 2·kEhsLags bins from bin 1.
std::array<float, 2 * kEhsLags> ErrorSpectrum(const int16_t* rdb, const int16_t* tdb) {
    std::array<float, 2 * kEhsLags> d;
    for (int k = 0; k < 2 * kEhsLags; ++k)
        d[k] = static_cast<float>(tdb[k + 1] - rdb[k + 1]) * static_cast<float>(1.0 / kDbSteps);
    return d;
}

// The excitations after level and pattern adaptation.
struct tAdapted {
    std::array<double, kBands> Ref, Test;
};

// Level adaptation: the factor that brings the test's smoothed excitation
// to the reference's level (the smoothed patterns move on a frame).
double LevelCorrection(const tPeaqTables& t, tChannelState& s, const std::array<double, kBands>& er,
                       const std::array<double, kBands>& et) {
    double num = 0, den = 0;
    for (int i = 0; i < kBands; ++i) {
        const double a = t.Spread50[i];
        s.LevelRef[i] = a * s.LevelRef[i] + (1.0 - a) * er[i];
        s.LevelTest[i] = a * s.LevelTest[i] + (1.0 - a) * et[i];
        num += std::sqrt(s.LevelTest[i] * s.LevelRef[i]);
        den += s.LevelTest[i];
    }
    return den > 0 ? (num / den) * (num / den) : 1.0;
}

// Pattern adaptation: the excitations, level-corrected by cl, each scaled by
// its smoothed correction factors, the mean over up to eight neighbouring
// bands of the ratios of the two signals' correlations.
tAdapted AdaptPatterns(const tPeaqTables& t, tChannelState& s, double cl, std::array<double, kBands> er,
                       std::array<double, kBands> et) {
    std::array<double, kBands> ratioRef, ratioTest;
    for (int i = 0; i < kBands; ++i) {
        if (cl > 1.0)
            er[i] /= cl;
        else
            et[i] *= cl;
        const double a = t.Spread50[i];
        s.CorrNum[i] = a * s.CorrNum[i] + et[i] * er[i];
        s.CorrDen[i] = a * s.CorrDen[i] + er[i] * er[i];
        if (s.CorrNum[i] >= s.CorrDen[i]) {
            ratioRef[i] = 1.0;
            ratioTest[i] = s.CorrNum[i] > 0 ? s.CorrDen[i] / s.CorrNum[i] : 1.0;
        } else {
            ratioRef[i] = s.CorrNum[i] / s.CorrDen[i];
            ratioTest[i] = 1.0;
        }
    }
    tAdapted adapted;
    for (int i = 0; i < kBands; ++i) {
        const int lo = std::max(0, i - 3), hi = std::min(kBands - 1, i + 4);
        double sr = 0, st = 0;
        for (int j = lo; j <= hi; ++j) {
            sr += ratioRef[j];
            st += ratioTest[j];
        }
        const double m = hi - lo + 1;
        const double a = t.Spread50[i];
        s.CorrectRef[i] = a * s.CorrectRef[i] + (1.0 - a) * sr / m;
        s.CorrectTest[i] = a * s.CorrectTest[i] + (1.0 - a) * st / m;
        adapted.Ref[i] = er[i] * s.CorrectRef[i];
        adapted.Test[i] = et[i] * s.CorrectTest[i];
    }
    return adapted;
}

// Level and pattern adaptation of one frame's excitations.
tAdapted Adapt(const tPeaqTables& t, tChannelState& s, const tPeaqRefFrame& r, const tPeaqRefFrame& test) {
    std::array<double, kBands> er, et;
    for (int i = 0; i < kBands; ++i) {
        er[i] = r.Excitation[i];
        et[i] = test.Excitation[i];
    }
    const double cl = LevelCorrection(t, s, er, et);
    return AdaptPatterns(t, s, cl, er, et);
}

// One frame's modulation differences (1 and 2, in percent) and the loudness
// of the noise, from the modulations and the adapted excitations.
struct tModulationFrame {
    double Diff1 = 0, Diff2 = 0, NoiseLoudness = 0;
};

tModulationFrame ModulationFrame(const tPeaqTables& t, const tPeaqRefFrame& r, const tPeaqRefFrame& test,
                                 const tAdapted& adapted) {
    const std::array<double, kBands>& epr = adapted.Ref;
    const std::array<double, kBands>& ept = adapted.Test;
    double d1 = 0, d2 = 0, loud = 0;
    for (int i = 0; i < kBands; ++i) {
        const double mr = r.Modulation[i], mt = test.Modulation[i];
        d1 += std::fabs(mt - mr) / (1.0 + mr);
        d2 += mt > mr ? (mt - mr) / (0.01 + mr) : 0.1 * (mr - mt) / (0.01 + mr);
        const double sr = 0.15 * mr + 0.5, st = 0.15 * mt + 0.5;
        const double excess = st * ept[i] - sr * epr[i];
        if (excess > 0) {
            const double beta = std::exp(-1.5 * (ept[i] - epr[i]) / epr[i]);
            loud += t.NoiseLoudnessBase[i] * std::pow(1.0 / st, 0.23) *
                    (std::pow(1.0 + excess / (t.InternalNoise[i] + sr * epr[i] * beta), 0.23) - 1.0);
        }
    }
    d1 *= 100.0 / kBands;
    d2 *= 100.0 / kBands;
    loud *= 24.0 / kBands;
    if (loud < 0) loud = 0;
    return {d1, d2, loud};
}

// Adds a frame's modulation differences, weighted by the reference's
// modulation weight, the windowed average of the first (the mean of the
// last four √ModDiff1, to the fourth) and, once both signals are loud, the
// noise loudness.
void AddModulation(tChannelState& s, tChannelSums& sum, double weight, const tModulationFrame& f) {
    sum.ModWeight += weight;
    sum.ModDiff1 += weight * f.Diff1;
    sum.ModDiff2 += weight * f.Diff2;
    const double root = std::sqrt(f.Diff1);
    if (s.DelayedFrames >= 3) {
        const double mean = (root + s.RootDiffs[0] + s.RootDiffs[1] + s.RootDiffs[2]) / 4.0;
        sum.WindowFrames += 1;
        sum.Window += mean * mean * mean * mean;
    }
    s.RootDiffs[2] = s.RootDiffs[1];
    s.RootDiffs[1] = s.RootDiffs[0];
    s.RootDiffs[0] = root;
    ++s.DelayedFrames;
    if (s.Loud) {
        sum.NoiseFrames += 1;
        sum.NoiseSquares += f.NoiseLoudness * f.NoiseLoudness;
    }
}

// One channel's probability of detecting the difference in a frame and the
// steps above the threshold it lies, from the excitations in dB.
struct tDetection {
    double Probability = 0, Steps = 0;
};

tDetection Detection(const tPeaqRefFrame& r, const tPeaqRefFrame& test) {
    constexpr double kDbPerLog = 10.0 / 2.302585092994045684;
    // 10^(log10(log10 2) / b) for b = 4 and 6: a step of the threshold is
    // detected with probability 1/2.
    static const double kA4 = std::pow(std::log10(2.0), 0.25), kA6 = std::pow(std::log10(2.0), 1.0 / 6.0);
    double notDetected = 1.0, q = 0;
    for (int i = 0; i < kBands; ++i) {
        const double lr = kDbPerLog * std::log(static_cast<double>(r.Excitation[i]));
        const double lt = kDbPerLog * std::log(static_cast<double>(test.Excitation[i]));
        const double l = 0.3 * std::max(lr, lt) + 0.7 * lt;
        const double l2 = l * l;
        const double sl = l > 0 ? 5.95072 * std::exp(1.71332 * std::log(6.39468 / l)) + 9.01033e-11 * l2 * l2 +
                                      5.05622e-6 * l2 * l - 0.00102438 * l2 + 0.0550197 * l - 0.198719
                                : 1e30;
        const double e = lr - lt;
        const double x = (e > 0 ? kA4 : kA6) / sl * std::fabs(e);
        const double x2 = x * x;
        const double power = e > 0 ? x2 * x2 : x2 * x2 * x2;
        const double p = 1.0 - std::exp(-2.302585092994045684 * power);
        notDetected *= 1.0 - p;
        q += std::trunc(std::fabs(e)) / sl;
    }
    return {1.0 - notDetected, q};
}

// Frames counted, those whose difference is detected, and their steps above
// the threshold, for ADBB.
struct tDetectionSums {
    double Frames = 0, Distorted = 0, Steps = 0;
};

// The MOVs of the channels' sums and the detection's, and the network's
// grade of them (none where no frame counted).
tPeaqResult ResultOf(const tChannelSums* channels, int count, const tDetectionSums& detection, double peak) {
    tPeaqResult r;
    tPeaqMovs& m = r.Movs;
    for (int c = 0; c < count; ++c) {
        const tChannelSums& a = channels[c];
        if (a.BandwidthFrames > 0) {
            m.BandwidthRef += a.BandwidthRef / a.BandwidthFrames;
            m.BandwidthTest += a.BandwidthTest / a.BandwidthFrames;
        }
        if (a.NmrFrames > 0) {
            m.TotalNmr += 10.0 * std::log10(std::max(a.Nmr / a.NmrFrames, 1e-30));
            m.RelDistFrames += a.DistortedFrames / a.NmrFrames;
        }
        if (a.EhsFrames > 0) m.Ehs += 1000.0 * a.Ehs / a.EhsFrames;
        if (a.ModWeight > 0) {
            m.AvgModDiff1 += a.ModDiff1 / a.ModWeight;
            m.AvgModDiff2 += a.ModDiff2 / a.ModWeight;
        }
        if (a.WindowFrames > 0) m.WinModDiff1 += std::sqrt(a.Window / a.WindowFrames);
        if (a.NoiseFrames > 0) m.RmsNoiseLoud += std::sqrt(a.NoiseSquares / a.NoiseFrames);
    }
    const double n = count;
    m.BandwidthRef /= n;
    m.BandwidthTest /= n;
    m.TotalNmr /= n;
    m.RelDistFrames /= n;
    m.Ehs /= n;
    m.AvgModDiff1 /= n;
    m.AvgModDiff2 /= n;
    m.WinModDiff1 /= n;
    m.RmsNoiseLoud /= n;
    if (detection.Distorted == 0)
        m.Adb = 0;
    else if (detection.Steps > 0)
        m.Adb = std::log10(detection.Steps / detection.Distorted);
    else
        m.Adb = -0.5;
    m.Mfpd = peak;
    r.Frames = static_cast<int64_t>(detection.Frames);
    // A reference without sound: nothing to grade.
    if (r.Frames == 0) return r;
    r.DistortionIndex = PeaqDistortionIndex(m);
    r.Odg = PeaqOdg(r.DistortionIndex);
    return r;
}
}  // namespace

// The comparison of the two signals, frame by frame, and the sums for the
// MOVs.
class tPeaqCompare {
public:
    explicit tPeaqCompare(int channels) : channels_(channels), t_(Tables()), state_(channels) {}

    void Frame(const tPeaqRefFrame* refs, const tPeaqRefFrame* tests) {
        // Data boundaries: where the reference sounds in any channel. Noise
        // the test adds to the reference's silence before or after it is
        // not graded.
        uint8_t sound = 0;
        for (int c = 0; c < channels_; ++c) sound |= refs[c].Flags;
        const bool soundNow = (sound & (kSoundInFirstHalf | kSoundInSecondHalf)) != 0;
        started_ = started_ || soundNow;
        const bool counts = started_;
        const bool delayed = started_ && dataFrames_ >= kDelayFrames;
        double detection = 0, steps = 0;
        // Binaural detection: the probability of detection and the steps
        // above the threshold are each the larger of the channels'.
        for (int c = 0; c < channels_; ++c) {
            tChannelSums frame;
            const tDetection d = Channel(c, refs[c], tests[c], counts, delayed, frame);
            state_[c].Pending.Add(frame);
            channelFrames_.push_back(frame);
            detection = std::max(detection, d.Probability);
            steps = std::max(steps, d.Steps);
        }
        frames_.push_back({counts, detection, steps});
        if (!counts) return;
        ++dataFrames_;
        pending_.Frames += 1;
        if (detection > 0.5) {
            pending_.Distorted += 1;
            pending_.Steps += steps;
        }
        // MFPD: the probability smoothed over frames (0.9 of the previous
        // frame's), its largest value over the signal.
        filtered_ = 0.1 * detection + 0.9 * filtered_;
        peak_ = std::max(peak_, filtered_);
        if (soundNow) Commit();
    }

    tPeaqResult Result() const {
        std::vector<tChannelSums> sums;
        for (const tChannelState& s : state_) sums.push_back(s.Committed);
        return ResultOf(sums.data(), channels_, committed_, committedPeak_);
    }

    // The grade of the counted frames whose middle lies in [first, end)
    // values: their figures totalled as the whole signal's are, the
    // detection's smoothing started afresh at the first of them.
    tPeaqResult Passage(int64_t first, int64_t end) const {
        std::vector<tChannelSums> sums(channels_);
        tDetectionSums detection;
        double filtered = 0, peak = 0;
        // Frame i's middle lies (i + 1) hops in.
        const int64_t from = std::max<int64_t>(0, (first + kHop - 1) / kHop - 1);
        const int64_t to = std::min<int64_t>(static_cast<int64_t>(committedEnd_), (end + kHop - 1) / kHop - 1);
        for (int64_t i = from; i < to; ++i) {
            if (!frames_[i].Counts) continue;
            for (int c = 0; c < channels_; ++c) sums[c].Add(channelFrames_[static_cast<size_t>(i * channels_ + c)]);
            detection.Frames += 1;
            if (frames_[i].Detection > 0.5) {
                detection.Distorted += 1;
                detection.Steps += frames_[i].Steps;
            }
            filtered = 0.1 * frames_[i].Detection + 0.9 * filtered;
            peak = std::max(peak, filtered);
        }
        return ResultOf(sums.data(), channels_, detection, peak);
    }

private:
    // One frame's figures beside the channels' sums, kept for passages.
    struct tFrameFigures {
        bool Counts = false;
        double Detection = 0, Steps = 0;
    };

    void Commit() {
        committedEnd_ = frames_.size();
        for (tChannelState& s : state_) {
            s.Committed.Add(s.Pending);
            s.Pending = tChannelSums();
        }
        committed_.Frames += pending_.Frames;
        committed_.Distorted += pending_.Distorted;
        committed_.Steps += pending_.Steps;
        pending_ = tDetectionSums();
        committedPeak_ = peak_;
    }

    // One channel's frame: puts what counts in `sum` and returns its
    // probability of detection.
    tDetection Channel(int c, const tPeaqRefFrame& r, const tPeaqRefFrame& test, bool counts, bool delayed,
                       tChannelSums& sum) {
        tChannelState& s = state_[c];
        const tBandwidths bw = Bandwidths(r, test);
        if (counts && bw.Ref > 346) {
            sum.BandwidthFrames += 1;
            sum.BandwidthRef += bw.Ref;
            sum.BandwidthTest += bw.Test;
        }
        if (counts) AddNoiseToMask(t_, NoisePattern(t_, r.Db, test.Db), r, sum);
        // Harmonic structure of the error.
        if (counts && ((r.Flags | test.Flags) & kEnergetic)) {
            sum.EhsFrames += 1;
            sum.Ehs += ehs_.Value(ErrorSpectrum(r.Db, test.Db).data());
        }
        const tAdapted adapted = Adapt(t_, s, r, test);
        s.Loud = s.Loud || (r.Flags & test.Flags & kLoud);
        if (delayed) AddModulation(s, sum, r.ModulationWeight, ModulationFrame(t_, r, test, adapted));
        return Detection(r, test);
    }

    int channels_;
    const tPeaqTables& t_;
    std::vector<tChannelState> state_;
    tEhs ehs_;
    bool started_ = false;
    int64_t dataFrames_ = 0;
    tDetectionSums pending_, committed_;
    double filtered_ = 0, peak_ = 0, committedPeak_ = 0;
    // Every compared frame's figures (channel by channel in channelFrames_),
    // and how many of them the last sound committed.
    std::vector<tFrameFigures> frames_;
    std::vector<tChannelSums> channelFrames_;
    size_t committedEnd_ = 0;
};

double PeaqDistortionIndex(const tPeaqMovs& m) {
    // Scaling of the inputs to the network (minimum, maximum).
    static constexpr double kMin[11] = {393.916656, 361.965332, -24.045116, 1.110661, -0.206623, 0.074318,
                                        1.113683,   0.950345,   0.029985,   0.000101, 0.0};
    static constexpr double kMax[11] = {921.0,     881.131226, 16.212030,   107.137772, 2.886017, 13.933351,
                                        63.257874, 1145.018555, 14.819740, 1.0,        1.0};
    // Input weights [input][hidden node], the hidden nodes' biases, the
    // output weights and the output bias.
    static constexpr double kInput[11][3] = {
        {-0.502657, 0.436333, 1.219602},  {4.307481, 3.246017, 1.123743},    {4.984241, -2.211189, -0.192096},
        {0.051056, -1.762424, 4.331315},  {2.321580, 1.789971, -0.754560},   {-5.303901, -3.452257, -10.814982},
        {2.730991, -6.111805, 1.519223},  {0.624950, -1.331523, -5.955151},  {3.102889, 0.871260, -5.922878},
        {-1.051468, -0.939882, -0.142913}, {-1.804679, -0.503610, -0.620456}};
    static constexpr double kHiddenBias[3] = {-2.518254, 0.654841, -2.207228};
    static constexpr double kOutput[3] = {-3.817048, 4.107138, 4.629582};
    static constexpr double kOutputBias = -0.307594;
    const double x[11] = {m.BandwidthRef, m.BandwidthTest, m.TotalNmr,    m.WinModDiff1, m.Adb,          m.Ehs,
                          m.AvgModDiff1,  m.AvgModDiff2,   m.RmsNoiseLoud, m.Mfpd,       m.RelDistFrames};
    double di = kOutputBias;
    for (int j = 0; j < 3; ++j) {
        double arg = kHiddenBias[j];
        for (int i = 0; i < 11; ++i) arg += kInput[i][j] * (x[i] - kMin[i]) / (kMax[i] - kMin[i]);
        di += kOutput[j] / (1.0 + std::exp(-arg));
    }
    return di;
}

double PeaqOdg(double distortionIndex) {
    return -3.98 + (0.22 + 3.98) / (1.0 + std::exp(-distortionIndex));
}

namespace {
void CheckFormat(int rate, int channels) {
    if (rate != kPeaqRate)
        throw tError("PEAQ grades signals at 48000 Hz only, not " + std::to_string(rate) + " Hz: resample them first");
    if (channels < 1) throw tError("PEAQ needs at least one channel");
}
}  // namespace

tPeaqReference::tPeaqReference(int rate, int channels) : channels_(channels) {
    CheckFormat(rate, channels);
    for (int c = 0; c < channels; ++c) ears_.push_back(std::make_unique<tPeaqEar>());
}
tPeaqReference::~tPeaqReference() = default;
tPeaqReference::tPeaqReference(tPeaqReference&&) noexcept = default;
tPeaqReference& tPeaqReference::operator=(tPeaqReference&&) noexcept = default;

void tPeaqReference::Add(const float* values, size_t frames) {
    if (finished_) throw tError("PEAQ: the reference is finished; it takes no more values");
    while (frames > 0) {
        const size_t take = std::min(frames, static_cast<size_t>(kHop - ears_[0]->Fill()));
        for (int c = 0; c < channels_; ++c) ears_[c]->Push(values + c, channels_, take);
        values += take * channels_;
        frames -= take;
        frames_ += static_cast<int64_t>(take);
        if (ears_[0]->Fill() == kHop) {
            const bool analyse = frames_ >= kFrame;
            if (analyse && recorded_ % kChunkFrames == 0)
                chunks_.push_back(std::make_unique<tPeaqRefFrame[]>(static_cast<size_t>(kChunkFrames * channels_)));
            tPeaqRefFrame* records =
                analyse ? chunks_.back().get() + (recorded_ % kChunkFrames) * channels_ : nullptr;
            for (int c = 0; c < channels_; ++c) {
                ears_[c]->EndBlock(analyse);
                if (analyse) ears_[c]->Record(records[c]);
            }
            if (analyse) ++recorded_;
        }
    }
}

void tPeaqReference::Finish() {
    if (finished_) return;
    finished_ = true;
    // A last frame whose second half is cut short is graded with silence
    // after the end.
    if (ears_[0]->Fill() == 0 || frames_ < kHop) return;
    for (int c = 0; c < channels_; ++c) ears_[c]->PadBlock();
    if (recorded_ % kChunkFrames == 0)
        chunks_.push_back(std::make_unique<tPeaqRefFrame[]>(static_cast<size_t>(kChunkFrames * channels_)));
    tPeaqRefFrame* records = chunks_.back().get() + (recorded_ % kChunkFrames) * channels_;
    for (int c = 0; c < channels_; ++c) {
        ears_[c]->EndBlock(true);
        ears_[c]->Record(records[c]);
    }
    ++recorded_;
}

const tPeaqRefFrame* tPeaqReference::Frame(int64_t frame) const {
    if (frame >= recorded_) return nullptr;
    return chunks_[static_cast<size_t>(frame / kChunkFrames)].get() + (frame % kChunkFrames) * channels_;
}

size_t tPeaqReference::MemoryBytes() const {
    return chunks_.size() * static_cast<size_t>(kChunkFrames * channels_) * sizeof(tPeaqRefFrame);
}

tPeaqGrader::tPeaqGrader(int rate, int channels) : channels_(channels) {
    CheckFormat(rate, channels);
    for (int c = 0; c < channels; ++c) {
        refEars_.push_back(std::make_unique<tPeaqEar>());
        testEars_.push_back(std::make_unique<tPeaqEar>());
    }
    compare_ = std::make_unique<tPeaqCompare>(channels);
    refRecords_.resize(channels);
    testRecords_.resize(channels);
}

tPeaqGrader::tPeaqGrader(const tPeaqReference& reference) : channels_(reference.Channels()), recorded_(&reference) {
    if (!reference.finished_) throw tError("PEAQ: the reference must be finished before grading against it");
    for (int c = 0; c < channels_; ++c) testEars_.push_back(std::make_unique<tPeaqEar>());
    compare_ = std::make_unique<tPeaqCompare>(channels_);
    testRecords_.resize(channels_);
}

tPeaqGrader::~tPeaqGrader() = default;

void tPeaqGrader::Add(const float* reference, const float* test, size_t frames) {
    if (finished_) throw tError("PEAQ: the grading is finished; it takes no more values");
    if (recorded_) throw tError("PEAQ: this grader has a recorded reference; feed the test alone");
    while (frames > 0) {
        const size_t take = std::min(frames, static_cast<size_t>(kHop - testEars_[0]->Fill()));
        for (int c = 0; c < channels_; ++c) {
            refEars_[c]->Push(reference + c, channels_, take);
            testEars_[c]->Push(test + c, channels_, take);
        }
        reference += take * channels_;
        test += take * channels_;
        frames -= take;
        fed_ += static_cast<int64_t>(take);
        if (testEars_[0]->Fill() == kHop) {
            const bool analyse = fed_ >= kFrame;
            for (int c = 0; c < channels_; ++c) {
                refEars_[c]->EndBlock(analyse);
                testEars_[c]->EndBlock(analyse);
                if (analyse) refEars_[c]->Record(refRecords_[c]);
            }
            if (analyse) CompareFrame(refRecords_.data());
        }
    }
}

void tPeaqGrader::AddTest(const float* test, size_t frames) {
    if (finished_) throw tError("PEAQ: the grading is finished; it takes no more values");
    if (!recorded_) throw tError("PEAQ: this grader grades against no recorded reference; feed both signals");
    while (frames > 0) {
        const size_t take = std::min(frames, static_cast<size_t>(kHop - testEars_[0]->Fill()));
        for (int c = 0; c < channels_; ++c) testEars_[c]->Push(test + c, channels_, take);
        test += take * channels_;
        frames -= take;
        fed_ += static_cast<int64_t>(take);
        if (testEars_[0]->Fill() == kHop) {
            const bool analyse = fed_ >= kFrame;
            for (int c = 0; c < channels_; ++c) testEars_[c]->EndBlock(analyse);
            // Where the reference ended first the rest of the test is not graded.
            if (analyse)
                if (const tPeaqRefFrame* refs = recorded_->Frame(frame_)) CompareFrame(refs);
        }
    }
}

void tPeaqGrader::CompareFrame(const tPeaqRefFrame* refFrames) {
    for (int c = 0; c < channels_; ++c) testEars_[c]->Record(testRecords_[c]);
    compare_->Frame(refFrames, testRecords_.data());
    ++frame_;
}

tPeaqResult tPeaqGrader::Finish() {
    if (!finished_) {
        finished_ = true;
        // The last frame, cut short, with silence after the end (as the
        // reference records it).
        if (testEars_[0]->Fill() > 0 && fed_ >= kHop) {
            for (int c = 0; c < channels_; ++c) {
                testEars_[c]->PadBlock();
                testEars_[c]->EndBlock(true);
            }
            if (recorded_) {
                if (const tPeaqRefFrame* refs = recorded_->Frame(frame_)) CompareFrame(refs);
            } else {
                for (int c = 0; c < channels_; ++c) {
                    refEars_[c]->PadBlock();
                    refEars_[c]->EndBlock(true);
                    refEars_[c]->Record(refRecords_[c]);
                }
                CompareFrame(refRecords_.data());
            }
        }
    }
    return compare_->Result();
}

std::vector<tPeaqPassage> tPeaqGrader::Passages(double seconds, double hopSeconds) const {
    if (!finished_) throw tError("PEAQ: passages are graded once the grading is finished");
    const auto length = static_cast<int64_t>(std::llround(seconds * kPeaqRate));
    const auto hop = std::max<int64_t>(1, static_cast<int64_t>(std::llround(hopSeconds * kPeaqRate)));
    // The values compared: the shorter signal.
    const int64_t graded = recorded_ ? std::min(fed_, recorded_->Frames()) : fed_;
    std::vector<tPeaqPassage> passages;
    if (length <= 0 || graded < length) return passages;
    auto add = [&](int64_t first) {
        tPeaqPassage p;
        p.First = first;
        p.End = first + length;
        p.Result = compare_->Passage(p.First, p.End);
        passages.push_back(p);
    };
    int64_t first = 0;
    for (; first + length <= graded; first += hop) add(first);
    // The end of the signal, where the hops do not reach it.
    if (passages.back().End < graded) add(graded - length);
    return passages;
}
