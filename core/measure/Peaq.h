// PEAQ, the basic version of ITU-R BS.1387-1 (Perceptual Evaluation of Audio
// Quality): how much worse a test signal sounds than its reference, as a
// listening panel would grade it on the Objective Difference Grade (ODG):
//    0 imperceptible, -1 perceptible but not annoying, -2 slightly annoying,
//   -3 annoying, -4 very annoying.
//
// The ear model reads 2048-value Hann frames every 1024 values at 48 kHz:
// outer and middle ear weighting, 109 bands of a quarter Bark from 80 Hz to
// 18 kHz, internal noise, level-dependent spreading over frequency, spreading
// over time (forward masking). From the excitation, mask, loudness and
// modulation patterns of both signals, adapted to each other in level and
// spectral shape, come eleven model output variables (MOVs) that a small
// neural network turns into a distortion index and the ODG. Where the
// Recommendation leaves a detail open, P. Kabal's "An Examination and
// Interpretation of ITU-R BS.1387" (McGill, 2003) settles it.
//
// Values are floats at full scale 1.0 (a full-scale sine plays at 92 dB SPL),
// interleaved by channel, 48 kHz only. Several channels run the model each on
// its own; their MOVs are averaged, then the network runs once. Memory stays
// bounded by the block fed, whatever the length of the signals; the same
// values fed in any blocks give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/Streams.h"

inline constexpr int kPeaqRate = 48000;
// The values of one frame of the ear model: a shorter signal grades nothing.
inline constexpr int kPeaqFrameValues = 2048;

// The model output variables of the basic version, by the Recommendation's
// names.
struct tPeaqMovs {
    double BandwidthRef = 0;    // BandwidthRefB: mean bandwidth of the reference, in FFT bins (23.4 Hz)
    double BandwidthTest = 0;   // BandwidthTestB: the same of the test
    double TotalNmr = 0;        // Total NMRB: noise-to-mask ratio over all frames, dB
    double WinModDiff1 = 0;     // WinModDiff1B: change of modulation, windowed average
    double Adb = 0;             // ADBB: average distorted block
    double Ehs = 0;             // EHSB: harmonic structure of the error
    double AvgModDiff1 = 0;     // AvgModDiff1B: change of modulation, weighted average
    double AvgModDiff2 = 0;     // AvgModDiff2B: the same, new modulation weighing more
    double RmsNoiseLoud = 0;    // RmsNoiseLoudB: loudness of the noise, sone
    double Mfpd = 0;            // MFPDB: maximum filtered probability of detection
    double RelDistFrames = 0;   // RelDistFramesB: share of frames with a band's noise above its mask by 1.5 dB
};

struct tPeaqResult {
    double Odg = 0;              // Objective Difference Grade, -3.98 to +0.22
    double DistortionIndex = 0;  // the network's output before the mapping to the ODG
    tPeaqMovs Movs;
    int64_t Frames = 0;          // 1024-value frames graded (those within the reference's sound);
                                 // none: a silent reference, nothing graded, every value 0
};

// A stretch of the signals graded as an item of its own: values [First,
// End) of each channel, the grade of the frames whose middle lies there.
// Result.Frames is 0 where none of them counted (silence in the reference).
struct tPeaqPassage {
    int64_t First = 0, End = 0;
    tPeaqResult Result;
    double StartSeconds() const { return static_cast<double>(First) / kPeaqRate; }
    double EndSeconds() const { return static_cast<double>(End) / kPeaqRate; }
};

// Passages as long as the excerpts the Recommendation's listening tests
// graded (about 10 to 20 s; the shorter end, so that a damaged phrase is not
// averaged away), starting every half passage.
inline constexpr double kPeaqPassageSeconds = 10;
inline constexpr double kPeaqPassageHopSeconds = 5;

// The network of the basic version: the distortion index of eleven MOVs, and
// the ODG of a distortion index.
double PeaqDistortionIndex(const tPeaqMovs& movs);
double PeaqOdg(double distortionIndex);

struct tPeaqTables;
struct tPeaqRefFrame;
class tPeaqEar;
class tPeaqCompare;

// The reference's side of the model recorded once, for grading many test
// signals against it (a compression search): per frame and channel its
// spectrum (bins 0 to 920 in 16-bit steps of 1/256 dB), its excitation and
// modulation patterns (109 floats each) and a few values, 2,724 bytes. A
// minute of stereo song (46.875 frames a second) takes 15.3 MB, two thirds of
// the 23 MB of the song itself as float stereo. Records grow in chunks of 256
// frames, without copying. A finished reference is only read: graders on
// several threads may share it.
class tPeaqReference {
public:
    // Raises tError for a rate other than 48 kHz or no channels.
    tPeaqReference(int rate, int channels);
    ~tPeaqReference();
    tPeaqReference(tPeaqReference&&) noexcept;
    tPeaqReference& operator=(tPeaqReference&&) noexcept;

    // Interleaved values, any number of frames a call.
    void Add(const float* values, size_t frames);
    // The end of the reference: records the last frame, cut short (silence
    // after the end). Graders take a finished reference only.
    void Finish();

    int Channels() const { return channels_; }
    int64_t Frames() const { return frames_; }  // values fed per channel
    // The bytes held for the recorded frames.
    size_t MemoryBytes() const;

private:
    friend class tPeaqGrader;
    int channels_;
    int64_t frames_ = 0;
    // The frames' records in chunks of kChunkFrames frames (all channels of a
    // frame together), so that a long song grows without copying.
    static constexpr int64_t kChunkFrames = 256;
    const tPeaqRefFrame* Frame(int64_t frame) const;
    std::vector<std::unique_ptr<tPeaqEar>> ears_;
    std::vector<std::unique_ptr<tPeaqRefFrame[]>> chunks_;
    int64_t recorded_ = 0;  // frames recorded
    bool finished_ = false;
};

// Grades a test signal against a reference of the same rate and channels.
// One-off: feed both signals in blocks with Add; the reference's analysis is
// used frame by frame and kept no longer. Against a recorded reference:
// feed the test alone with AddTest; the grade is bit for bit the one-off
// grade of signals of the same length. The shorter signal ends the grading;
// Finish grades the last frame, cut short, with silence after the end.
class tPeaqGrader {
public:
    // One-off grading. Raises tError for a rate other than 48 kHz.
    tPeaqGrader(int rate, int channels);
    // Grading against a recorded and finished reference, which must outlive
    // the grader; raises tError for an unfinished one.
    explicit tPeaqGrader(const tPeaqReference& reference);
    ~tPeaqGrader();
    tPeaqGrader(const tPeaqGrader&) = delete;
    tPeaqGrader& operator=(const tPeaqGrader&) = delete;

    // One-off: interleaved reference and test values, `frames` of each.
    void Add(const float* reference, const float* test, size_t frames);
    // Against a recorded reference: interleaved test values.
    void AddTest(const float* test, size_t frames);
    tPeaqResult Finish();
    // After Finish: the graded signal in passages of `seconds`, one starting
    // every `hopSeconds` and the last ending where the signal ends, each
    // graded from the frames' figures the whole grade totalled (no second
    // run of the ear model). None when the signal is shorter than a passage.
    std::vector<tPeaqPassage> Passages(double seconds = kPeaqPassageSeconds,
                                       double hopSeconds = kPeaqPassageHopSeconds) const;

private:
    void CompareFrame(const tPeaqRefFrame* refFrames);
    int channels_;
    const tPeaqReference* recorded_ = nullptr;
    int64_t fed_ = 0;    // values fed per channel
    bool finished_ = false;
    int64_t frame_ = 0;  // frames compared so far
    std::vector<std::unique_ptr<tPeaqEar>> refEars_;
    std::vector<std::unique_ptr<tPeaqEar>> testEars_;
    std::unique_ptr<tPeaqCompare> compare_;
    std::vector<tPeaqRefFrame> refRecords_, testRecords_;  // the frame being compared
};
