// Calibration data for the perceptual measure and a target by it.
//
// For every sample that a quality search would try (mono, neither empty nor
// ADPCM, more than a bitstream's headers) of the real modules in the corpus,
// and for a set of generated samples of known kinds (drums, tones, samples
// above 48 kHz; among them the two cases SNR gets wrong: an intact
// noise-like snare and a 135 kHz hi-hat), it encodes at every quality of the
// 0.5 grid from -1 to 10 and records the bytes, SNR, mean NMR, share of
// frames over 0 dB and band loss (also with frames half a frame apart),
// the loop join, and the times. The data goes to a tab-separated file (kept
// out of the repository); the report (Markdown, on standard output) answers:
//   (a) does mean NMR ever rise from one grid step to the next (samples over 20 KB)?
//   (b) what would targets (mean NMR limit, band-loss limit) pick, in total bytes,
//       against --target-snr 20, and how do they rank the known cases?
//   (c) SNR against the new figure by kind of sample;
//   (d) how well the quality a target needs is predicted from the original's
//       features, and how many encoder runs a search from that guess takes.
//
//   measure_calibration [--data FILE] [--analyse-only] [-j WORKERS] [--nmr DB --loss DB --snr-floor DB]
// (the limits default to those of --target-nmr's default).
// The data goes beside the program unless --data names a file; --analyse-only
// reports on data written before. It takes a few minutes on two cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/XmBuilder.h"
#include "core/base/AppDir.h"
#include "core/decide/CompressSample.h"
#include "core/encode/EncodeOgg.h"
#include "core/encode/VorbisEncoder.h"
#include "core/measure/PerceptualMeasure.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSmallestSearched = 2304;  // bytes; smaller samples never shrink (a bitstream's headers)
constexpr int64_t kMonotonicBytes = 20000;
constexpr double kHighRate = 48000;

// ---------------------------------------------------------------------------
// Samples

struct tCase {
    std::string source;  // "real" or "generated"
    std::string name;
    std::string known;   // "snare" / "hihat" for the known cases, else ""
    std::unique_ptr<tModSample> sample;
};

struct tNoise {
    uint32_t x;
    double Next() {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) / double(1 << 24) * 2 - 1;
    }
};

Bytes ToPcm(const std::vector<double>& v, bool sixteenBit) {
    Bytes out;
    for (double x : v) {
        if (sixteenBit) {
            const int q = std::clamp(static_cast<int>(std::lround(x * 32767)), -32768, 32767) + 32768;
            out.push_back(static_cast<uint8_t>(q));
            out.push_back(static_cast<uint8_t>(q >> 8));
        } else {
            out.push_back(static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(x * 127)), -128, 127) + 128));
        }
    }
    return out;
}

// One-pole filters, in place.
void LowPass(std::vector<double>& v, double hz, int rate) {
    const double a = std::exp(-2 * M_PI * hz / rate);
    double y = 0;
    for (double& x : v) x = y = (1 - a) * x + a * y;
}
void HighPass(std::vector<double>& v, double hz, int rate) {
    std::vector<double> low = v;
    LowPass(low, hz, rate);
    for (size_t i = 0; i < v.size(); ++i) v[i] -= low[i];
}
// A recording's anti-alias filter: a windowed-sinc low-pass (127 taps,
// Blackman window) at cutoff Hz, about 70 dB down a few hundred Hz above it.
void AntiAlias(std::vector<double>& v, double cutoff, int rate) {
    constexpr int kTaps = 127, kHalf = kTaps / 2;
    std::vector<double> h(kTaps);
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
        const int m = i - kHalf;
        const double fc = cutoff / rate;
        const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        h[i] = sinc * (0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1)));
        sum += h[i];
    }
    const std::vector<double> in = v;
    for (size_t n = 0; n < v.size(); ++n) {
        double y = 0;
        for (int i = 0; i < kTaps; ++i) {
            const long at = long(n) + i - kHalf;
            if (at >= 0 && size_t(at) < in.size()) y += h[i] * in[size_t(at)];
        }
        v[n] = y / sum;
    }
}

void Normalise(std::vector<double>& v, double peak) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    if (m > 0)
        for (double& x : v) x *= peak / m;
}

struct tGenerated {
    const char* name;
    const char* known;
    int rate;
    bool sixteenBit;
    double seconds;
    int kind;
};

std::vector<double> Generate(const tGenerated& g, uint32_t seed) {
    const int n = static_cast<int>(g.seconds * g.rate);
    std::vector<double> v(n, 0.0);
    tNoise noise{seed};
    const double r = g.rate;
    switch (g.kind) {
        case 0: {  // snare: wires (noise, mostly 1 to 10 kHz) over a 180 Hz body, a quick decay
            std::vector<double> wires(n);
            for (int i = 0; i < n; ++i) wires[i] = noise.Next() * std::exp(-i / (0.09 * r));
            HighPass(wires, 1000, g.rate);
            for (int pass = 0; pass < 2; ++pass) LowPass(wires, 9000, g.rate);
            Normalise(wires, 1);
            for (int i = 0; i < n; ++i) v[i] = 0.8 * wires[i] + 0.5 * std::sin(2 * M_PI * 180 * i / r) * std::exp(-i / (0.04 * r));
            break;
        }
        case 1:  // hi-hat: high-passed noise, quick decay
            for (int i = 0; i < n; ++i) v[i] = noise.Next() * std::exp(-i / (0.05 * r));
            HighPass(v, 6000, g.rate);
            break;
        case 2:  // kick: a falling sine and a click
            for (double i = 0, phase = 0; i < n; ++i) {
                phase += 2 * M_PI * (45 + 120 * std::exp(-i / (0.03 * r))) / r;
                v[size_t(i)] = std::sin(phase) * std::exp(-i / (0.25 * r)) + 0.3 * noise.Next() * std::exp(-i / (0.003 * r));
            }
            break;
        case 3:  // crash: long noise, bright
            for (int i = 0; i < n; ++i) v[i] = noise.Next() * std::exp(-i / (0.6 * r));
            HighPass(v, 3000, g.rate);
            break;
        case 4:  // pad: detuned saws, low-passed, slow swell
            for (int i = 0; i < n; ++i) {
                double s = 0;
                for (double f : {220.0, 220.9, 219.2, 330.4, 329.5}) s += std::fmod(f * i / r, 1.0) * 2 - 1;
                v[i] = s * std::min(1.0, i / (0.3 * r));
            }
            LowPass(v, 2500, g.rate);
            break;
        case 5:  // pluck: decaying harmonics of 262 Hz
            for (int i = 0; i < n; ++i)
                for (int h = 1; h <= 12; ++h)
                    v[i] += std::sin(2 * M_PI * 261.6 * h * i / r) / h * std::exp(-i * h / (0.8 * r));
            break;
        case 6:  // bass: a saw at 55 Hz, filtered
            for (int i = 0; i < n; ++i) v[i] = std::fmod(55.0 * i / r, 1.0) * 2 - 1;
            LowPass(v, 800, g.rate);
            break;
        case 7:  // flute-like: a sine with vibrato and a little breath
            for (double i = 0, phase = 0; i < n; ++i) {
                phase += 2 * M_PI * 880 * (1 + 0.006 * std::sin(2 * M_PI * 5 * i / r)) / r;
                v[size_t(i)] = std::sin(phase) + 0.02 * noise.Next();
            }
            break;
        case 8:  // organ: odd harmonics of 196 Hz, steady
            for (int i = 0; i < n; ++i)
                for (int h = 1; h <= 9; h += 2) v[i] += std::sin(2 * M_PI * 196 * h * i / r) / h;
            break;
        case 9:  // shaker: band of noise in bursts
            for (int i = 0; i < n; ++i) v[i] = noise.Next() * std::exp(-(i % int(0.125 * r)) / (0.02 * r));
            HighPass(v, 4000, g.rate);
            LowPass(v, 16000, g.rate);
            break;
    }
    // Recorded through an anti-alias filter: nothing near the Nyquist
    // frequency (at 44.1 kHz, nothing above 20 kHz).
    AntiAlias(v, 0.43 * g.rate, g.rate);
    Normalise(v, 0.9);
    return v;
}

// The known cases and samples of each kind, at the rates and widths trackers use.
const std::vector<tGenerated>& GeneratedPlan() {
    static const std::vector<tGenerated> plan = {
        {"snare 44.1 kHz 16-bit (known: intact, noise-like)", "snare", 44100, true, 0.6, 0},
        {"hi-hat 135 kHz 16-bit (known: treble gone)", "hihat", 135000, true, 0.4, 1},
        {"snare 22 kHz 8-bit", "", 22050, false, 0.6, 0},
        {"hi-hat 44.1 kHz 8-bit", "", 44100, false, 0.4, 1},
        {"kick 44.1 kHz 16-bit", "", 44100, true, 0.7, 2},
        {"kick 16.7 kHz 8-bit", "", 16726, false, 0.7, 2},
        {"crash 44.1 kHz 16-bit", "", 44100, true, 2.0, 3},
        {"shaker 33 kHz 8-bit", "", 33452, false, 1.0, 9},
        {"pad 44.1 kHz 16-bit", "", 44100, true, 2.0, 4},
        {"pad 22 kHz 8-bit", "", 22050, false, 2.0, 4},
        {"pluck 44.1 kHz 16-bit", "", 44100, true, 1.5, 5},
        {"pluck 16.7 kHz 8-bit", "", 16726, false, 1.5, 5},
        {"bass 8363 Hz 8-bit", "", 8363, false, 1.5, 6},
        {"bass 44.1 kHz 16-bit", "", 44100, true, 1.0, 6},
        {"flute 44.1 kHz 16-bit", "", 44100, true, 1.5, 7},
        {"organ 22 kHz 16-bit", "", 22050, true, 1.5, 8},
        {"hi-hat 96 kHz 16-bit", "", 96000, true, 0.4, 1},
        {"shaker 88.2 kHz 16-bit", "", 88200, true, 0.8, 9},
        {"crash 135 kHz 8-bit", "", 135000, false, 1.0, 3},
        {"pluck 96 kHz 16-bit", "", 96000, true, 0.8, 5},
        {"organ 88.2 kHz 16-bit", "", 88200, true, 0.8, 8},
    };
    return plan;
}

std::vector<tCase> CollectCases() {
    std::vector<tCase> cases;
    uint32_t seed = 1;
    for (const tGenerated& g : GeneratedPlan()) {
        auto s = std::make_unique<tModSample>();
        FillSample(*s, ToPcm(Generate(g, seed++), g.sixteenBit), g.sixteenBit, g.rate);
        cases.push_back({"generated", g.name, g.known, std::move(s)});
    }
    for (const std::string& file : CorpusFiles("real")) {
        tFileStream stream(file, tFileStream::OpenRead);
        tXMModule module;
        module.LoadFromStream(stream);
        for (size_t i = 0; i < module.Samples.size(); ++i) {
            tModSample& s = *module.Samples[i];
            if (!NeverEncodeReason(s).empty() || s.RawData.GetSize() <= kSmallestSearched) continue;
            cases.push_back({"real", fs::path(file).filename().string() + " #" + std::to_string(i) +
                                         (s.Name.find_first_not_of(' ') == std::string::npos ? "" : " " + s.Name),
                             "", std::move(module.Samples[i])});
        }
    }
    return cases;
}

// ---------------------------------------------------------------------------
// Records

struct tRecord {
    std::string source, name, known;
    int bits = 8, rate = 0, rawBytes = 0;
    int toldRate = 0;  // the rate the encoder is told (the song's lowest played note, at most 22050 Hz)
    double centroid = 0, tonality = 0, flatness = 0, highShare = 0, level = 0, brightness = 0;
    int step = 0;
    int bytes = 0;
    double snr = 0, nmr = 0, over = 0, loss = 0, nmrHop = 0, overHop = 0, lossHop = 0;
    bool joinOk = true;
    double encodeMs = 0, measureMs = 0;
};

constexpr double kExactDb = 999;  // an exact encoding's SNR, and -999 its NMR, in the file

double Brightness(const tModSample& s) {
    // As the SNR search's first guess takes it: the energy of the differences
    // between neighbouring values over the energy of the values.
    const int64_t count = s.SixteenBit ? s.RawData.GetSize() / 2 : s.RawData.GetSize();
    const uint8_t* v = s.RawData.Memory();
    auto at = [&](int64_t i) { return s.SixteenBit ? (v[2 * i] | (v[2 * i + 1] << 8)) - 32768 : v[i] - 128; };
    double energy = 0, change = 0;
    for (int64_t i = 0; i < count; ++i) {
        energy += double(at(i)) * at(i);
        if (i > 0) change += double(at(i) - at(i - 1)) * (at(i) - at(i - 1));
    }
    return energy > 0 ? change / energy : 0;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<tRecord> Encode(const tCase& c, const std::string& base) {
    const tModSample& s = *c.sample;
    // Measured at the rate the encoder is told: the song's lowest played
    // note, at most 22050 Hz (a generated sample, played by no song, at its
    // own rate).
    const int rate = EncoderRate(RuleToldRate(s, kDefaultRateRule).Rate);
    const tValueSource original(s.RawData, s.SixteenBit);
    const tPerceptualMeasure measure(original, rate);
    const tPerceptualMeasure half(original, tBandLayout(rate, tFrameSpacing::HalfFrame));
    const int originalJump = LoopJoinJump(s, s.RawData);
    const int allowance = originalJump + static_cast<int>(kLoopJoinTolerance * (s.SixteenBit ? 65535 : 255));
    tRecord common;
    common.source = c.source;
    common.name = c.name;
    common.known = c.known;
    common.bits = s.SixteenBit ? 16 : 8;
    common.rate = s.SampleRate;
    common.rawBytes = s.RawData.GetSize();
    common.toldRate = rate;
    const tSignalFeatures& f = measure.Features();
    common.centroid = f.CentroidHz;
    common.tonality = f.Tonality;
    common.flatness = f.FlatnessDb;
    common.highShare = f.HighShare;
    common.level = f.LevelDb;
    common.brightness = Brightness(s);
    std::vector<tRecord> out;
    tEncoded encoded;
    for (int step = 0; step < kQualitySteps; ++step) {
        tRecord r = common;
        r.step = step;
        auto start = std::chrono::steady_clock::now();
        EncodeSample(s, tEncoderKind::Libvorbisenc, base, GridQuality(step), RuleToldRate(s, kDefaultRateRule),
                     {EncoderTimeLimit(s.RawData.GetSize())}, encoded);
        r.encodeMs = Seconds(start);
        r.bytes = encoded.Ogg.GetSize();
        r.snr = encoded.Snr.Kind == tSnr::Exact ? kExactDb : encoded.Snr.Db;
        start = std::chrono::steady_clock::now();
        const tPerceptual p = measure.Compare({encoded.Decoded, s.SixteenBit});
        r.measureMs = Seconds(start);
        const tPerceptual q = half.Compare({encoded.Decoded, s.SixteenBit});
        r.nmr = p.Kind == tPerceptual::Measured ? p.MeanNmrDb : -kExactDb;
        r.over = p.FramesOver;
        r.loss = p.BandLossDb;
        r.nmrHop = q.Kind == tPerceptual::Measured ? q.MeanNmrDb : -kExactDb;
        r.overHop = q.FramesOver;
        r.lossHop = q.BandLossDb;
        r.joinOk = originalJump < 0 || LoopJoinJump(s, encoded.Decoded) <= allowance;
        out.push_back(r);
    }
    return out;
}

const char* kColumns =
    "source\tname\tknown\tbits\trate\traw_bytes\tcentroid_hz\ttonality\tflatness_db\thigh_share\tlevel_db\tbrightness\t"
    "step\tquality\tbytes\tsnr_db\tnmr_db\tframes_over\tband_loss_db\tnmr_db_half\tframes_over_half\t"
    "band_loss_db_half\tjoin_ok\tencode_ms\tmeasure_ms\ttold_rate";

void Write(std::ostream& out, const tRecord& r) {
    out << r.source << '\t' << r.name << '\t' << r.known << '\t' << r.bits << '\t' << r.rate << '\t' << r.rawBytes << '\t'
        << r.centroid << '\t' << r.tonality << '\t' << r.flatness << '\t' << r.highShare << '\t' << r.level << '\t'
        << r.brightness << '\t' << r.step << '\t' << GridQuality(r.step) << '\t' << r.bytes << '\t' << r.snr << '\t'
        << r.nmr << '\t' << r.over << '\t' << r.loss << '\t' << r.nmrHop << '\t' << r.overHop << '\t' << r.lossHop
        << '\t' << (r.joinOk ? 1 : 0) << '\t' << r.encodeMs << '\t' << r.measureMs << '\t' << r.toldRate << '\n';
}

std::vector<tRecord> Read(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<tRecord> all;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        if (f.size() < 26) f.resize(26);
        tRecord r;
        r.source = f[0];
        r.name = f[1];
        r.known = f[2];
        r.bits = std::atoi(f[3].c_str());
        r.rate = std::atoi(f[4].c_str());
        r.rawBytes = std::atoi(f[5].c_str());
        r.centroid = std::atof(f[6].c_str());
        r.tonality = std::atof(f[7].c_str());
        r.flatness = std::atof(f[8].c_str());
        r.highShare = std::atof(f[9].c_str());
        r.level = std::atof(f[10].c_str());
        r.brightness = std::atof(f[11].c_str());
        r.step = std::atoi(f[12].c_str());
        r.bytes = std::atoi(f[14].c_str());
        r.snr = std::atof(f[15].c_str());
        r.nmr = std::atof(f[16].c_str());
        r.over = std::atof(f[17].c_str());
        r.loss = std::atof(f[18].c_str());
        r.nmrHop = std::atof(f[19].c_str());
        r.overHop = std::atof(f[20].c_str());
        r.lossHop = std::atof(f[21].c_str());
        r.joinOk = f[22] == "1";
        r.encodeMs = std::atof(f[23].c_str());
        r.measureMs = std::atof(f[24].c_str());
        r.toldRate = f[25].empty() ? std::min(r.rate, kMaxEncoderRate) : std::atoi(f[25].c_str());
        all.push_back(r);
    }
    return all;
}

// ---------------------------------------------------------------------------
// Analysis

struct tSample {
    std::vector<tRecord> steps;  // by step
    const tRecord& At(int step) const { return steps[size_t(step)]; }
    const tRecord& Info() const { return steps.front(); }
};

std::vector<tSample> Group(const std::vector<tRecord>& all) {
    std::vector<tSample> out;
    std::map<std::string, size_t> index;
    for (const tRecord& r : all) {
        const std::string key = r.source + "\t" + r.name;
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, out.size()).first;
            out.push_back({});
        }
        out[it->second].steps.push_back(r);
    }
    for (tSample& s : out)
        std::sort(s.steps.begin(), s.steps.end(), [](const tRecord& a, const tRecord& b) { return a.step < b.step; });
    return out;
}

// Noise-like samples (drums, cymbals) have a spectral flatness above about
// -5 dB, tones (even low, dense ones: bass, pads) under about -7 dB.
constexpr double kNoiseLikeFlatnessDb = -7;

std::string Kind(const tRecord& r) {
    if (r.rate > kHighRate) return "high-rate";
    return r.flatness > kNoiseLikeFlatnessDb ? "drums/noise-like" : "tonal";
}

// A rule for a step: meets or not.
struct tRule {
    std::string name;
    double snr = 0;            // SNR floor (0: none)
    bool perceptual = false;   // with an NMR limit and a band-loss limit:
    double nmr = 0, loss = 0;
    bool half = false;         // the figures of frames half a frame apart
    bool Meets(const tRecord& r) const {
        if (!r.joinOk) return false;
        if (snr > 0 && r.snr < snr) return false;
        return !perceptual || ((half ? r.nmrHop : r.nmr) <= nmr && (half ? r.lossHop : r.loss) >= -loss);
    }
};

// The lowest step meeting the rule, or -1.
int Pick(const tSample& s, const tRule& rule) {
    for (const tRecord& r : s.steps)
        if (rule.Meets(r)) return r.step;
    return -1;
}

// What the sample is stored as under the rule: the bitstream (+ 4 bytes of
// prefix) when one meets and is smaller than the deltas, else the deltas.
int64_t StoredBytes(const tSample& s, int pick) {
    const int64_t raw = s.Info().rawBytes;
    if (pick < 0) return raw;
    return std::min<int64_t>(raw, s.At(pick).bytes + 4);
}

std::string Fixed(double v, int decimals = 1) {
    if (v >= kExactDb) return "exact";
    if (v <= -kExactDb) return "exact";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string QualityOf(int step) { return step < 0 ? "kept" : "q" + Fixed(GridQuality(step), step % 2 ? 1 : 0); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Least squares: coefficients b for y ~ X b (X with a leading column of ones).
std::vector<double> Fit(const std::vector<std::vector<double>>& x, const std::vector<double>& y) {
    const size_t k = x.empty() ? 0 : x[0].size();
    std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t p = 0; p < k; ++p) {
            for (size_t q = 0; q < k; ++q) a[p][q] += x[i][p] * x[i][q];
            a[p][k] += x[i][p] * y[i];
        }
    for (size_t p = 0; p < k; ++p) a[p][p] += 1e-6;  // a touch of ridge keeps it solvable
    for (size_t p = 0; p < k; ++p) {
        size_t best = p;
        for (size_t q = p + 1; q < k; ++q)
            if (std::abs(a[q][p]) > std::abs(a[best][p])) best = q;
        std::swap(a[p], a[best]);
        for (size_t q = 0; q < k; ++q)
            if (q != p) {
                const double f = a[q][p] / a[p][p];
                for (size_t c = p; c <= k; ++c) a[q][c] -= f * a[p][c];
            }
    }
    std::vector<double> b(k);
    for (size_t p = 0; p < k; ++p) b[p] = a[p][k] / a[p][p];
    return b;
}

// The features a prediction may use, by name.
struct tFeature {
    const char* name;
    double (*of)(const tRecord&);
};
const tFeature kFeatures[] = {
    {"log2(centroid / 1 kHz)", [](const tRecord& r) { return std::log2(std::max(r.centroid, 50.0) / 1000); }},
    {"share above 16 kHz", [](const tRecord& r) { return r.highShare; }},
    {"tonality", [](const tRecord& r) { return r.tonality; }},
    {"log2(told rate / 44.1 kHz)", [](const tRecord& r) { return std::log2(std::max(r.toldRate, 1000) / 44100.0); }},
    {"level dB / 10", [](const tRecord& r) { return r.level / 10; }},
    {"16-bit", [](const tRecord& r) { return r.bits == 16 ? 1.0 : 0.0; }},
};

// A set of features (indexes into kFeatures) and the constant.
using tFeatureSet = std::vector<int>;

std::vector<double> Features(const tRecord& r, const tFeatureSet& set) {
    std::vector<double> x = {1.0};
    for (int i : set) x.push_back(kFeatures[i].of(r));
    return x;
}

double Predict(const std::vector<double>& b, const tRecord& r, const tFeatureSet& set) {
    const std::vector<double> x = Features(r, set);
    double y = 0;
    for (size_t i = 0; i < b.size(); ++i) y += b[i] * x[i];
    return y;
}

// Encoder runs a search takes from a first guess: it walks down while the
// step meets and up while it does not, until it holds a meeting step next to
// a failing one (or the end of the grid).
int SearchRuns(const tSample& s, const tRule& rule, int first) {
    int step = std::clamp(first, 0, kQualitySteps - 1), runs = 1;
    if (rule.Meets(s.At(step))) {
        while (step > 0) {
            ++runs;
            if (!rule.Meets(s.At(--step))) break;
        }
    } else {
        while (step < kQualitySteps - 1) {
            ++runs;
            if (rule.Meets(s.At(++step))) break;
        }
    }
    return runs;
}

void Report(const std::vector<tRecord>& all, double nmrLimit, double lossLimit, double snrFloor) {
    const std::vector<tSample> samples = Group(all);
    auto inSource = [&](const std::string& source) {
        std::vector<const tSample*> v;
        for (const tSample& s : samples)
            if (source.empty() || s.Info().source == source) v.push_back(&s);
        return v;
    };
    const auto real = inSource("real"), generated = inSource("generated"), every = inSource("");
    std::printf("# Perceptual measure: calibration\n\n%zu samples: %zu from the real modules of the corpus, %zu generated; "
                "%d qualities each (-1 to 10 by 0.5).\n\n",
                samples.size(), real.size(), generated.size(), kQualitySteps);

    // (a) monotonic
    std::printf("## (a) Mean NMR from one grid step to the next (samples over %lld bytes)\n\n", (long long)kMonotonicBytes);
    int pairs = 0, rises = 0, risesHalf = 0;
    double worst = 0;
    std::string worstAt;
    for (const tSample& s : samples) {
        if (s.Info().rawBytes <= kMonotonicBytes) continue;
        for (int step = 1; step < kQualitySteps; ++step) {
            ++pairs;
            const double rise = s.At(step).nmr - s.At(step - 1).nmr;
            if (rise > 0) {
                ++rises;
                if (rise > worst) {
                    worst = rise;
                    worstAt = s.Info().name + " " + QualityOf(step - 1) + " to " + QualityOf(step);
                }
                std::printf("- rises %.2f dB: %s, %s (%s dB) to %s (%s dB); SNR %s to %s dB\n", rise, s.Info().name.c_str(),
                            QualityOf(step - 1).c_str(), Fixed(s.At(step - 1).nmr, 2).c_str(), QualityOf(step).c_str(),
                            Fixed(s.At(step).nmr, 2).c_str(), Fixed(s.At(step - 1).snr).c_str(), Fixed(s.At(step).snr).c_str());
            }
            if (s.At(step).nmrHop - s.At(step - 1).nmrHop > 0) ++risesHalf;
        }
    }
    std::printf("\n%d of %d steps raise the mean NMR%s (frames half a frame apart: %d).\n\n", rises, pairs,
                rises ? (", the most " + Fixed(worst, 2) + " dB at " + worstAt).c_str() : "", risesHalf);

    // (b) targets
    std::printf("## (b) Targets against --target-snr 20\n\n");
    const tRule snr20{"--target-snr 20", 20};
    auto perceptualRule = [](const std::string& name, double nmr, double loss, double snr = 0) {
        tRule rule{name, snr, true, nmr, loss};
        return rule;
    };
    auto total = [&](const std::vector<const tSample*>& set, const tRule& rule, int* kept = nullptr) {
        int64_t sum = 0;
        for (const tSample* s : set) {
            const int pick = Pick(*s, rule);
            if (kept && (pick < 0 || StoredBytes(*s, pick) >= s->Info().rawBytes)) ++*kept;
            sum += StoredBytes(*s, pick);
        }
        return sum;
    };
    int64_t rawReal = 0, rawGenerated = 0;
    for (const tSample* s : real) rawReal += s->Info().rawBytes;
    for (const tSample* s : generated) rawGenerated += s->Info().rawBytes;
    std::printf("Stored bytes of the searched samples (raw: real %lld, generated %lld). A sample whose pick does not "
                "shrink, or that no quality meets, stays as deltas (kept).\n\n",
                (long long)rawReal, (long long)rawGenerated);
    std::printf("| Rule | Real: bytes | kept | Generated: bytes | kept | Known snare | Known hi-hat |\n| --- | ---: | ---: | ---: | ---: | --- | --- |\n");
    auto knownPick = [&](const tRule& rule, const std::string& known) {
        for (const tSample& s : samples)
            if (s.Info().known == known) return QualityOf(Pick(s, rule));
        return std::string("-");
    };
    auto row = [&](const tRule& rule) {
        int keptReal = 0, keptGenerated = 0;
        const int64_t r = total(real, rule, &keptReal), g = total(generated, rule, &keptGenerated);
        std::printf("| %s | %lld | %d | %lld | %d | %s | %s |\n", rule.name.c_str(), (long long)r, keptReal, (long long)g,
                    keptGenerated, knownPick(rule, "snare").c_str(), knownPick(rule, "hihat").c_str());
    };
    row(snr20);
    for (double l : {-12.0, -9.0, -6.0, -3.0, 0.0, 3.0})
        for (double b : {1.0, 3.0, 6.0}) {
            char name[64];
            std::snprintf(name, sizeof name, "NMR <= %g dB, loss <= %g dB", l, b);
            row(perceptualRule(name, l, b));
        }
    const tRule proposed = perceptualRule("proposed", nmrLimit, lossLimit);
    char proposedName[96];
    std::snprintf(proposedName, sizeof proposedName, "**NMR <= %g dB, loss <= %g dB (proposed)**", nmrLimit, lossLimit);
    tRule shown = proposed;
    shown.name = proposedName;
    row(shown);
    tRule half = proposed;
    half.half = true;
    half.name = "the same, frames half a frame apart";
    row(half);
    // A guard for the song's SNR: never under 19 dB where --target-snr 20 reaches 20.
    // The song's SNR (tarvex-cli compare) asks for a floor beside the figure:
    // the default of --target-nmr.
    char floorName[96];
    std::snprintf(floorName, sizeof floorName, "the same, and SNR at least %g dB (--target-nmr's default)", snrFloor);
    const tRule withFloor = perceptualRule(floorName, nmrLimit, lossLimit, snrFloor);
    row(withFloor);
    row(perceptualRule("the same, and SNR at least 19 dB", nmrLimit, lossLimit, 19));
    row(tRule{"--target-snr 19", 19});

    std::printf("\nPer sample, the proposed target against --target-snr 20 (quality picked, stored bytes, and at the pick: "
                "SNR; for the proposed one also NMR, frames over 0 dB, band loss):\n\n| Sample | Kind | SNR 20: pick | bytes | SNR "
                "| Proposed: pick | bytes | SNR | NMR | over | loss |\n| --- | --- | --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |\n");
    for (const tSample& s : samples) {
        const int a = Pick(s, snr20), b = Pick(s, proposed);
        std::printf("| %s%s | %s | %s | %lld | %s | %s | %lld | ", s.Info().source == "real" ? "" : "(gen) ", s.Info().name.c_str(),
                    Kind(s.Info()).c_str(), QualityOf(a).c_str(), (long long)StoredBytes(s, a),
                    a >= 0 ? Fixed(s.At(a).snr).c_str() : "-", QualityOf(b).c_str(), (long long)StoredBytes(s, b));
        if (b >= 0)
            std::printf("%s | %s | %.0f%% | %s |\n", Fixed(s.At(b).snr).c_str(), Fixed(s.At(b).nmr).c_str(),
                        100 * s.At(b).over, Fixed(s.At(b).loss).c_str());
        else
            std::printf("- | - | - | - |\n");
    }

    // Known cases
    std::printf("\n## The known cases at q3 and q0\n\n| Sample | q | bytes | SNR | NMR | over | band loss | proposed: passes | "
                "with the SNR floor: passes |\n| --- | --- | ---: | ---: | ---: | ---: | ---: | --- | --- |\n");
    for (const tSample& s : samples) {
        if (s.Info().known.empty()) continue;
        for (int step : {2, 8}) {
            const tRecord& r = s.At(step);
            std::printf("| %s | %s | %d | %s dB | %s dB | %.0f%% | %s dB | %s | %s |\n", s.Info().name.c_str(), QualityOf(step).c_str(),
                        r.bytes, Fixed(r.snr).c_str(), Fixed(r.nmr).c_str(), 100 * r.over, Fixed(r.loss).c_str(),
                        proposed.Meets(r) ? "yes" : "no", withFloor.Meets(r) ? "yes" : "no");
        }
    }

    // (c) by kind
    std::printf("\n## (c) SNR against the new figure by kind of sample, at q3\n\nKinds: high-rate when the rate is above "
                "48 kHz; else drums/noise-like when the spectral flatness (energy-weighted over frames and bands) "
                "is above -7 dB; else tonal. Medians; picks over the samples some quality meets.\n\n| Kind | Samples | SNR | mean NMR | frames over 0 dB | band loss | "
                "SNR 20 picks | proposed picks | SNR 20 bytes | proposed bytes |\n| --- | ---: | ---: | ---: | ---: | ---: | --- | --- | ---: | ---: |\n");
    for (const std::string kind : {"drums/noise-like", "tonal", "high-rate"}) {
        std::vector<double> snr, nmr, over, loss, pickSnr, pickNmr;
        int64_t bytesSnr = 0, bytesNmr = 0;
        int n = 0;
        for (const tSample& s : samples) {
            if (Kind(s.Info()) != kind) continue;
            ++n;
            const tRecord& r = s.At(8);
            snr.push_back(std::min(r.snr, 200.0));
            nmr.push_back(r.nmr);
            over.push_back(r.over);
            loss.push_back(r.loss);
            const int a = Pick(s, snr20), b = Pick(s, proposed);
            if (a >= 0) pickSnr.push_back(GridQuality(a));
            if (b >= 0) pickNmr.push_back(GridQuality(b));
            bytesSnr += StoredBytes(s, a);
            bytesNmr += StoredBytes(s, b);
        }
        auto picks = [n](const std::vector<double>& v) {
            std::string text = v.empty() ? "-" : "q" + Fixed(Median(v));
            if (static_cast<int>(v.size()) < n) text += " (" + std::to_string(n - static_cast<int>(v.size())) + " kept)";
            return text;
        };
        std::printf("| %s | %d | %.1f dB | %.1f dB | %.0f%% | %.2f dB | %s | %s | %lld | %lld |\n", kind.c_str(), n,
                    Median(snr), Median(nmr), 100 * Median(over), Median(loss), picks(pickSnr).c_str(),
                    picks(pickNmr).c_str(), (long long)bytesSnr, (long long)bytesNmr);
    }

    // (d) prediction
    std::printf("\n## (d) Predicting the quality the proposed target needs\n\n");
    std::vector<const tSample*> fitted;
    for (const tSample& s : samples)
        if (Pick(s, proposed) >= 0) fitted.push_back(&s);
    std::printf("Least squares over the %zu samples that some quality meets, for the step on the grid (0 = q-1, 8 = "
                "q3); each sample predicted by the fit over the others (leave one out). A search starts at the rounded "
                "prediction and walks down while the step meets, up while it does not.\n\n"
                "| Features | mean error (steps) | within one step | runs per sample | samples in 1 run | in 1-2 runs |\n"
                "| --- | ---: | ---: | ---: | ---: | ---: |\n",
                fitted.size());
    const std::vector<std::pair<std::string, tFeatureSet>> sets = {
        {"none (start at q3)", {}},
        {"centroid, share above 16 kHz", {0, 1}},
        {"centroid, tonality, rate", {0, 2, 3}},
        {"centroid, share above 16 kHz, tonality, rate", {0, 1, 2, 3}},
        {"all six", {0, 1, 2, 3, 4, 5}},
    };
    std::vector<std::pair<std::string, std::string>> fits;
    for (const auto& [label, set] : sets) {
        std::vector<std::vector<double>> x;
        std::vector<double> y;
        for (const tSample* s : fitted) {
            x.push_back(Features(s->Info(), set));
            y.push_back(Pick(*s, proposed));
        }
        double absError = 0;
        int within1 = 0, runs = 0, one = 0, two = 0;
        for (size_t i = 0; i < fitted.size(); ++i) {
            double p = 8;
            if (!set.empty()) {
                std::vector<std::vector<double>> xo;
                std::vector<double> yo;
                for (size_t j = 0; j < fitted.size(); ++j)
                    if (j != i) {
                        xo.push_back(x[j]);
                        yo.push_back(y[j]);
                    }
                p = Predict(Fit(xo, yo), fitted[i]->Info(), set);
            }
            const int guess = std::clamp(static_cast<int>(std::lround(p)), 0, kQualitySteps - 1);
            absError += std::abs(std::clamp(p, 0.0, kQualitySteps - 1.0) - y[i]);
            within1 += std::abs(guess - int(y[i])) <= 1;
            const int r = SearchRuns(*fitted[i], proposed, guess);
            runs += r;
            one += r == 1;
            two += r <= 2;
        }
        const double n = std::max<size_t>(fitted.size(), 1);
        std::printf("| %s | %.2f | %d of %zu | %.2f | %d | %d |\n", label.c_str(), absError / n, within1, fitted.size(),
                    runs / n, one, two);
        if (set.size() == 2 || set.size() == 4) {
            const std::vector<double> b = Fit(x, y);
            std::string text = "step = " + Fixed(b[0], 3);
            for (size_t i = 1; i < b.size(); ++i)
                text += (b[i] < 0 ? " - " : " + ") + Fixed(std::abs(b[i]), 3) + " * " + kFeatures[set[i - 1]].name;
            fits.push_back({label, text});
        }
    }
    std::printf("\nThe fits over all of them:\n\n");
    for (const auto& [label, text] : fits) std::printf("- by %s: %s\n", label.c_str(), text.c_str());

    // Hop comparison and speed
    double diff = 0, diffMax = 0, lossDiff = 0;
    int count = 0;
    double encodeMs = 0, measureMs = 0;
    for (const tRecord& r : all) {
        encodeMs += r.encodeMs;
        measureMs += r.measureMs;
        if (r.nmr <= -kExactDb || r.nmrHop <= -kExactDb) continue;
        ++count;
        diff += std::abs(r.nmr - r.nmrHop);
        diffMax = std::max(diffMax, std::abs(r.nmr - r.nmrHop));
        lossDiff = std::max(lossDiff, std::abs(r.loss - r.lossHop));
    }
    std::printf("\n## Frames a whole frame apart against half a frame apart\n\nMean NMR differs by %.2f dB on average, at most "
                "%.2f dB; band loss by at most %.2f dB (%d encodings; large differences in band loss come from a band "
                "near the 1%% share, where both fail).\n",
                count ? diff / count : 0, diffMax, lossDiff, count);
    std::printf("\n## Time\n\nAll encoder runs (write, oggenc, read, decode, SNR): %.1f s; comparisons with the analysed "
                "original: %.1f s (%.1f%%).\n",
                encodeMs / 1000, measureMs / 1000, encodeMs > 0 ? 100 * measureMs / encodeMs : 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Beside the program (in the build folder), never in the sources.
    std::string data = GetAppDir() + "/measure-calibration.tsv";
    bool analyseOnly = false;
    int workers = 2;
    double nmrLimit = kDefaultTargetNmr, lossLimit = kDefaultBandLossLimit, snrFloor = kNmrSnrFloor;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data" && i + 1 < argc) data = argv[++i];
        else if (a == "--analyse-only") analyseOnly = true;
        else if (a == "-j" && i + 1 < argc) workers = std::max(1, std::atoi(argv[++i]));
        else if (a == "--nmr" && i + 1 < argc) nmrLimit = std::atof(argv[++i]);
        else if (a == "--loss" && i + 1 < argc) lossLimit = std::atof(argv[++i]);
        else if (a == "--snr-floor" && i + 1 < argc) snrFloor = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: measure_calibration [--data FILE] [--analyse-only] [-j WORKERS] [--nmr DB --loss DB --snr-floor DB]\n");
            return 2;
        }
    }
    if (!analyseOnly) {
        if (const std::string absence = CorpusFilesAbsence("real"); !absence.empty())
            std::fprintf(stderr, "measure_calibration: %s; generated samples only\n", absence.c_str());
        const std::vector<tCase> cases = CollectCases();
        std::vector<std::vector<tRecord>> results(cases.size());
        std::atomic<size_t> next{0};
        std::mutex print;
        const std::string dir = MakeTempFolder("calibration");
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                const std::string base = dir + "/Encode" + std::to_string(w);
                for (size_t i; (i = next++) < cases.size();) {
                    results[i] = Encode(cases[i], base);
                    std::lock_guard<std::mutex> lock(print);
                    std::fprintf(stderr, "%zu/%zu %s\n", i + 1, cases.size(), cases[i].name.c_str());
                }
            });
        for (auto& t : threads) t.join();
        fs::remove_all(dir);
        std::ofstream out(data);
        out << kColumns << '\n';
        for (const auto& r : results)
            for (const tRecord& x : r) Write(out, x);
    }
    Report(Read(data), nmrLimit, lossLimit, snrFloor);
    return 0;
}
