// How audible the difference between a sample and its compressed form is:
// a noise-to-mask ratio over short frames in critical bands, and the largest
// loss of level in any band that holds a fair share of the sample's energy.
// SNR weighs every error alike; this weighs an error by what the original
// plays around it in time and frequency, so that noise-like drums coded as
// similar noise pass and a lost treble does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Streams.h"

struct tPerceptual {
    enum tKind {
        Unknown,   // not measured
        Empty,     // no values
        Exact,     // the decoded values are the original's
        Measured,
    } Kind = Unknown;
    // Measured: the mean, over the audible frames, of each frame's
    // noise-to-mask ratio in dB (10·log10 of its bands' error energy over
    // their mask, averaged over the bands; at least -60 dB a frame). Below
    // 0 dB the error hides under the mask.
    double MeanNmrDb = 0;
    // Measured: the share (0 to 1) of the audible frames whose ratio is above
    // 0 dB.
    double FramesOver = 0;
    // Measured: the most negative change of level, 10·log10(decoded /
    // original) over the whole sample, among the bands that hold at least 1%
    // of the original's energy; 0 when no such band lost level.
    double BandLossDb = 0;
    int Frames = 0;  // audible frames
};

// What the original alone sounds like, for predicting the quality a sample
// needs (energy-weighted over its frames and bands).
struct tSignalFeatures {
    double CentroidHz = 0;   // spectral centre of gravity
    double Tonality = 0;     // 0 noise to 1 pure tones, from the spectral flatness of each band
    double FlatnessDb = 0;   // spectral flatness in dB (about -2.5 for white noise, far below for tones)
    double HighShare = 0;    // share of the energy above 16 kHz
    double LevelDb = 0;      // mean square of the values, dB under full scale
};

// How far apart the frames start. A whole frame apart takes half the work
// of half a frame apart, and weighs the values near the frames' ends little:
// on the real modules of the corpus the mean NMR of the two differs by 0.2 dB
// on average (bench/measure_calibration). A whole frame apart costs 5 to 11%
// of the encoder run that it follows, half a frame apart 9 to 21%
// (bench/bench_measure).
enum class tFrameSpacing { WholeFrame, HalfFrame };

// The frames and bands used at a rate: Hann frames of about 23 ms (a power
// of two from 256 to 4096 values, 1024 at 44.1 kHz); 24 critical bands up
// to 15.5 kHz, then wider bands up to the Nyquist frequency (at most 100 kHz,
// that of the highest rate the encoder takes). Bands above the audible range
// count: a sample played lower than its rate brings them down.
struct tBandLayout {
    explicit tBandLayout(int rate, tFrameSpacing spacing = tFrameSpacing::WholeFrame);
    int Rate;
    int FrameSize;
    int Hop;
    int Bands;                      // bands below the Nyquist frequency
    std::vector<int> FirstBin;      // band b holds bins FirstBin[b] .. FirstBin[b + 1] - 1 (bin 0, DC, none)
    std::vector<int> FlatnessFrom;  // bins over which band b's flatness is taken
    std::vector<int> FlatnessTo;
    std::vector<float> Spreading;   // [masker * Bands + masked]: the share of a band's energy that masks another
};

// A sample's values as the measure reads them: numbers from -1 to 1, or a
// sample's offset-binary bytes (8 or 16 bits, little-endian). It refers to
// the values; they must outlive it.
struct tValueSource {
    enum tForm { Float, Unsigned8, Unsigned16 };
    tValueSource(const float* values, size_t count) : Data(values), Count(count), Form(Float) {}
    tValueSource(const tMemoryStream& values, bool sixteenBit)
        : Data(values.Memory()),
          Count(static_cast<size_t>(sixteenBit ? values.GetSize() / 2 : values.GetSize())),
          Form(sixteenBit ? Unsigned16 : Unsigned8) {}
    const void* Data;
    size_t Count;
    tForm Form;
};

// The original's analysis (its masks, band energies and features), made once
// and compared with any number of decoded forms: a quality search compares
// several. It refers to the original's values, which must outlive it and
// stay unchanged.
class tPerceptualMeasure {
public:
    // rate: the rate the sample is heard at, in Hz (above 0). One channel: a
    // stereo sample's halves are measured one at a time.
    tPerceptualMeasure(const tValueSource& original, int rate) : tPerceptualMeasure(original, tBandLayout(rate)) {}
    tPerceptualMeasure(const tValueSource& original, const tBandLayout& layout);

    // Values of the decoded form past its end count as silence; values past
    // the original's end are not looked at.
    tPerceptual Compare(const tValueSource& decoded) const;

    const tSignalFeatures& Features() const { return features_; }
    const tBandLayout& Layout() const { return layout_; }

private:
    tBandLayout layout_;
    tValueSource original_;
    int frames_ = 0;
    std::vector<float> mask_;    // per frame and band: the energy of noise the original hides
    std::vector<char> audible_;  // per frame: the original rises above the audible floor
    std::vector<double> bandEnergy_;  // per band: the original's energy over all frames
    tSignalFeatures features_;
};

// The one-off form, analysis and comparison in one pass: raw and decoded in
// a sample's offset-binary layout (one channel), heard at rate Hz. Unknown
// when the rate is not above 0.
tPerceptual MeasurePerceptual(const tMemoryStream& raw, const tMemoryStream& decoded, bool sixteenBit, int rate);
tPerceptual MeasurePerceptual(const tValueSource& original, const tValueSource& decoded, const tBandLayout& layout);

// "exact", "-" (empty or not measured), or the mean NMR with one decimal and
// " dB" ("-6.2 dB").
std::string FormatNmr(const tPerceptual& p, char decimalSeparator);
