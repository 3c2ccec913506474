/*
 * Compares a compressed song's render with the original's: CompareRenders sums energies over the
 * whole song and over quarter-second windows (WindowEnergies) to find the worst window, then sums
 * FFT energy per octave band (BandEnergies over OctaveBandEdges). RenderFault reuses the window
 * sums to reject a render whose length differs or that falls silent where the original sounds.
 * CompareAndGradeRenders runs CompareRenders first and then copies in the PEAQ grade from
 * GradeRenders. Both renders are interleaved float values of the same layout.
 */
#include "render/SongCompare.h"

#include "render/SongGrade.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <kiss_fftr.h>

#include "core/base/Streams.h"

namespace {

// Sums of squares of the reference, the test and their difference, from which the SNR and level
// change in dB are derived.
struct tEnergies {
    double Reference = 0, Test = 0, Difference = 0;
    void Add(double r, double t) {
        Reference += r * r;
        Test += t * t;
        Difference += (r - t) * (r - t);
    }
    // 999 stands for renders that do not differ at all; for example Reference 1 and Difference
    // 0.01 give 20 dB.
    double Snr() const { return Difference > 0 ? 10 * std::log10(Reference / Difference) : 999; }
    // The 1e-12 added to both keeps the level finite when either side is silent.
    double LevelDb() const { return 10 * std::log10((Test + 1e-12) / (Reference + 1e-12)); }
};

// Octave bands are measured on frames of this many values per channel
// (about 85 ms at 48 kHz: 11.7 Hz per bin, enough for the 31-62 Hz band),
// Hann-windowed, half overlapping.
constexpr int kBandFrame = 4096;
// The lowest edge: 16 kHz halved nine times, 31.25 Hz; below it one band.
constexpr double kTopEdge = 16000;
// With kTopEdge this gives the edges 31.25, 62.5, 125 and so on up to 16000 Hz.
constexpr int kOctavesBelowTop = 9;

// Deleter that frees the KissFFT state whenever BandEnergies leaves, including by the
// out-of-memory throw.
struct tFftFree {
    void operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }
};

// Energy per octave band of every channel of both renders, summed.
void BandEnergies(const tPcm& reference, const tPcm& test, size_t values, const std::vector<double>& edges,
                  std::vector<double>& refBands, std::vector<double>& testBands) {
    // edges has one more entry than there are bands.
    const size_t bands = edges.size() - 1;
    refBands.assign(bands, 0);
    testBands.assign(bands, 0);
    const std::unique_ptr<kiss_fftr_state, tFftFree> fft(kiss_fftr_alloc(kBandFrame, 0, nullptr, nullptr));
    if (!fft) throw tError(kOutOfMemoryMessage);
    std::vector<float> window(kBandFrame), frame(kBandFrame);
    // Hann window, so that the half-overlapping frames sum to an even weight.
    for (int i = 0; i < kBandFrame; ++i) window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kBandFrame));
    std::vector<kiss_fft_cpx> spectrum(kBandFrame / 2 + 1);
    // The band of each bin.
    std::vector<int> bandOf(spectrum.size());
    // Bin k lies at k * rate / 4096 Hz; at 48 kHz bin 3 is about 35.2 Hz, which falls in band 1
    // (31.25 to 62.5 Hz). Bins at or above the last inner edge all go to the top band, the Nyquist
    // bin included.
    for (size_t k = 0; k < spectrum.size(); ++k) {
        const double hz = static_cast<double>(k) * reference.Rate / kBandFrame;
        size_t b = 0;
        while (b + 1 < bands && hz >= edges[b + 1]) ++b;
        bandOf[k] = static_cast<int>(b);
    }
    // values counts interleaved values, so frames is the count per channel.
    const size_t channels = static_cast<size_t>(reference.Channels);
    const size_t frames = values / channels;
    auto add = [&](const tPcm& pcm, size_t channel, size_t start, std::vector<double>& out) {
        for (size_t i = 0; i < kBandFrame; ++i) {
            const size_t at = (start + i) * channels + channel;
            // Reading past a render's end gives zeros, so the shorter render counts as silent
            // there.
            frame[i] = at < pcm.Values.size() ? pcm.Values[at] * window[i] : 0.0f;
        }
        kiss_fftr(fft.get(), frame.data(), spectrum.data());
        for (size_t k = 0; k < spectrum.size(); ++k)
            out[static_cast<size_t>(bandOf[k])] += double(spectrum[k].r) * spectrum[k].r + double(spectrum[k].i) * spectrum[k].i;
    };
    // Steps by half a frame (2048 values per channel); every channel of both renders is added to
    // the same band sums.
    for (size_t start = 0; start < frames; start += kBandFrame / 2)
        for (size_t c = 0; c < channels; ++c) {
            add(reference, c, start, refBands);
            add(test, c, start, testBands);
        }
}

// Energies per window of both renders, the shorter taken as silent past its end.
std::vector<tEnergies> WindowEnergies(const tPcm& reference, const tPcm& test, size_t values, size_t perWindow,
                                      tEnergies& whole) {
    // Rounded up so that a last, partial window is kept: 25000 values at 24000 per window make 2
    // windows.
    std::vector<tEnergies> windows((values + perWindow - 1) / perWindow);
    for (size_t i = 0; i < values; ++i) {
        const double r = i < reference.Values.size() ? reference.Values[i] : 0.0;
        const double t = i < test.Values.size() ? test.Values[i] : 0.0;
        whole.Add(r, t);
        windows[i / perWindow].Add(r, t);
    }
    return windows;
}

// At 48 kHz stereo this is 12000 frames times 2 channels, 24000 values; at least one frame, even
// at very low rates.
size_t ValuesPerWindow(const tPcm& pcm) {
    return std::max<size_t>(1, static_cast<size_t>(kCompareWindowSeconds * pcm.Rate)) * static_cast<size_t>(pcm.Channels);
}

}  // namespace

std::vector<double> OctaveBandEdges(int rate) {
    std::vector<double> edges = {0};
    for (int k = kOctavesBelowTop; k >= 0; --k) edges.push_back(kTopEdge / std::exp2(k));
    // The top band runs from 16 kHz to half the rate; at 48 kHz the last edge is 24000.
    edges.push_back(std::max(kTopEdge, rate / 2.0));
    return edges;
}

tSongComparison CompareRenders(const tPcm& reference, const tPcm& test) {
    if (reference.Rate != test.Rate || reference.Channels != test.Channels || reference.Channels <= 0 || reference.Rate <= 0)
        throw tError("the renders differ in rate or channels");
    tSongComparison c;
    // The longer render sets the length; the shorter is padded with silence.
    const size_t values = std::max(reference.Values.size(), test.Values.size());
    c.Seconds = static_cast<double>(values / static_cast<size_t>(reference.Channels)) / reference.Rate;
    tEnergies whole;
    const std::vector<tEnergies> windows = WindowEnergies(reference, test, values, ValuesPerWindow(reference), whole);
    c.SnrDb = whole.Snr();
    c.LevelDb = whole.LevelDb();
    double loudest = 0;
    for (const auto& w : windows) loudest = std::max(loudest, w.Reference);
    c.Sounds = loudest > 0;
    // When the reference is silent throughout, the floor is 0 and no window is skipped.
    const double floor = loudest * kQuietWindowShare;
    for (size_t k = 0; k < windows.size(); ++k) {
        const auto& w = windows[k];
        // A window is left out only when both renders are quiet in it.
        if (w.Reference < floor && w.Test < floor) continue;
        ++c.Windows;
        // The window's index times a quarter second gives its start: window 6 starts at 1.5 s.
        if (w.Snr() < c.WorstWindowSnrDb) c.WorstWindowSnrDb = w.Snr(), c.WorstWindowAt = k * kCompareWindowSeconds;
        if (std::fabs(w.LevelDb()) > std::fabs(c.WorstLevelDb)) c.WorstLevelDb = w.LevelDb(), c.WorstLevelAt = k * kCompareWindowSeconds;
    }

    const std::vector<double> edges = OctaveBandEdges(reference.Rate);
    std::vector<double> refBands, testBands;
    BandEnergies(reference, test, values, edges, refBands, testBands);
    double total = 0;
    for (double e : refBands) total += e;
    // Walks from the top band down, which is the order Bands is listed in.
    for (size_t b = refBands.size(); b-- > 0;) {
        const double share = total > 0 ? refBands[b] / total : 0;
        if (share < kAudibleBandShare) continue;
        // Halving a band's energy gives about -3 dB.
        const double change = 10 * std::log10((testBands[b] + 1e-12) / (refBands[b] + 1e-12));
        c.Bands.push_back({edges[b], edges[b + 1], share, change});
        if (std::fabs(change) > std::fabs(c.WorstBandDb)) c.WorstBandDb = change;
        // Starts at 0, so it stays 0 unless some reported band loses energy.
        c.WorstBandLossDb = std::min(c.WorstBandLossDb, change);
    }
    return c;
}

std::string RenderFault(const tPcm& reference, const tPcm& test) {
    // Length is checked first, so a shorter render is reported by its frame count, not as silence.
    if (reference.Frames() != test.Frames())
        return "the output renders " + std::to_string(test.Frames()) + " frames, the original " +
               std::to_string(reference.Frames());
    if (reference.Rate != test.Rate || reference.Channels != test.Channels) return "the renders differ in rate or channels";
    tEnergies whole;
    const size_t perWindow = ValuesPerWindow(reference);
    const std::vector<tEnergies> windows = WindowEnergies(reference, test, reference.Values.size(), perWindow, whole);
    // At least 1, so an empty reference divides safely.
    const double values = static_cast<double>(std::max<size_t>(1, reference.Values.size()));
    if (whole.Reference / values > kSilentMeanSquare && whole.Test / values <= kSilentMeanSquare)
        return "the output renders silent, the original does not";
    double loudest = 0;
    for (const auto& w : windows) loudest = std::max(loudest, w.Reference);
    for (size_t k = 0; k < windows.size(); ++k) {
        const double n = static_cast<double>(perWindow);
        // The window must sound in the original both against the loudest window and in absolute
        // level, while the test stays below the silence level.
        if (windows[k].Reference >= loudest * kQuietWindowShare && windows[k].Reference / n > kSilentMeanSquare &&
            windows[k].Test / n <= kSilentMeanSquare) {
            char at[32];
            std::snprintf(at, sizeof at, "%.2f", k * kCompareWindowSeconds);
            return std::string("the output renders silent at ") + at + " s, where the original sounds";
        }
    }
    // No fault found.
    return "";
}

tSongComparison CompareAndGradeRenders(const tPcm& reference, const tPcm& test) {
    tSongComparison c = CompareRenders(reference, test);
    const tSongGrade grade = GradeRenders(reference, test);
    c.Graded = grade.Graded;
    c.WholeOdg = grade.Peaq.Odg;
    c.Odg = grade.Odg();
    c.HasPassage = grade.HasPassage;
    // The distortion index follows the grade: the worst passage's when there is one, else the
    // whole song's.
    c.DistortionIndex = grade.HasPassage ? grade.WorstPassage.Result.DistortionIndex : grade.Peaq.DistortionIndex;
    c.PassageStart = grade.WorstPassage.StartSeconds();
    c.PassageEnd = grade.WorstPassage.EndSeconds();
    return c;
}
