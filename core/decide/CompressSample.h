// What each sample is stored as: the one place that decides whether a sample
// is compressed, at which quality, and why not. The window's pass and the
// command-line tool both compress through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/xm/ModSampleU.h"
#include "core/xm/SongPatterns.h"
#include "core/decide/RateRule.h"
#include "core/decide/SampleResult.h"
#include "core/decide/Reason.h"
#include "core/decide/Savings.h"
#include "core/decide/Players.h"
#include "core/encode/VorbisEncoder.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/measure/SampleGrade.h"

// The perceptual target's default mean noise-to-mask ratio in dB, and the
// most a band holding a fair share of the energy may lose (calibrated over
// the corpus, see docs/perceptual.md).
inline constexpr double kDefaultTargetNmr = -1;
inline constexpr double kDefaultBandLossLimit = 3;
// The SNR in dB that a pick by the perceptual target keeps as well: the
// songs' SNR (tarvex-cli compare) stays within about a dB of
// --target-snr 20's, which the perceptual figure alone lets noise-like drums
// fall 10 dB under (see docs/perceptual.md).
inline constexpr double kNmrSnrFloor = 19.5;

// No Ogg Vorbis bitstream of a sample is smaller than this many bytes
// (headers and one page): a sample whose deltas take no more, with the
// block's length prefix, can never shrink.
inline constexpr int32_t kSmallestBitstream = 2300;

struct tCompressSettings {
    // One quality for every sample (-1 to 10), used when there is no target.
    float Quality = 0;
    // A floor in dB: each sample gets the lowest quality on the grid whose
    // decoded form reaches it (and keeps a forward loop's join clean); 0
    // means none.
    double TargetSnr = 0;
    // A perceptual floor in dB: each sample gets the lowest quality on the
    // grid whose decoded form has a mean noise-to-mask ratio of at most this,
    // loses no band by more than BandLossLimit dB, and keeps a forward
    // loop's join clean. With TargetSnr too, both must hold.
    std::optional<double> TargetNmr;
    double BandLossLimit = kDefaultBandLossLimit;
    // Samples that arrived as Ogg sample blocks are encoded again from their
    // decoded values instead of keeping their bitstream.
    bool Reencode = false;
    // Which rate the encoder is told for a sample the song plays: by
    // default the rate the song plays it at; Nominal keeps the header's.
    tRateRule RateRule = kDefaultRateRule;
    // How long one encoder run may take; 0 means EncoderTimeLimit's.
    std::chrono::milliseconds TimeLimit{0};
    // Streams whose setup header declares a residue range wider than libxmp
    // 4.5 opens are stored as they come (for those who target libopenmpt
    // only). By default such a sample takes the next higher quality on the
    // grid whose stream it opens.
    bool AllowWideResidues = false;
    // The players the module is written for (core/decide/Players.h); empty:
    // any that reads OXM as libopenmpt does. For libxmp 4.5, which misplays
    // delta samples beside Ogg ones, every non-empty sample gets a
    // bitstream, also where it is larger than its deltas or misses the
    // target (then at quality 10), and the module is stored all as Ogg or
    // all as deltas (TicksAfterPass). For libmodplug or DUMB, which decode
    // no Ogg, the module is stored as plain XM and nothing is encoded.
    tPlayers Players;
    // The encoder: libvorbisenc in this process, unless the external oggenc
    // is asked for (the window's setting, the command line's --encoder).
    tEncoderKind Encoder = tEncoderKind::Libvorbisenc;
    // Set from another thread to stop: the encoding under way ends within a
    // block and CompressSample raises tEncodingStopped.
    const std::atomic<bool>* Stop = nullptr;
    // Samples no larger than the smallest bitstream (2304 bytes with the
    // block's length prefix) are kept as deltas without running the encoder:
    // they can never shrink. AllOgg, which needs every sample as Ogg, sends
    // them all the same.
    bool SkipTinySamples = true;
    // Each stored bitstream is graded as the song plays its sample
    // (GradeStoredSample); off, the result's OggOdg stays empty.
    bool GradeSamples = true;

    // A grade for the whole song (render/CompressToGrade.h): each sample's
    // quality is chosen so that the song, rendered and graded by PEAQ
    // against the original, grades at least this. CompressSample does not
    // take it: the whole module is searched at once.
    std::optional<double> TargetOdg;

    bool HasTarget() const { return TargetSnr > 0 || TargetNmr.has_value(); }
    // Every non-empty sample is encoded, for libxmp 4.5 (see Players).
    bool AllOgg() const { return Players.AllOggOrNone(); }
};

// The floors a target search takes: above 0 and at most 200 dB (more than
// any 16-bit sample can reach short of an exact copy).
bool IsTargetSnr(double db);
// "target must be above 0 and at most 200 dB"
std::string TargetRangeMessage();

// Sets a perceptual target of db dB with the floors calibrated to go with it
// (kDefaultBandLossLimit, and an SNR of at least kNmrSnrFloor).
void SetNmrTarget(tCompressSettings& settings, double db);

// The perceptual floors a target search takes: from -60 dB (the lowest a
// frame's figure counts) to 30 dB.
bool IsTargetNmr(double db);
// "target NMR must be from -60 to 30 dB"
std::string TargetNmrRangeMessage();

// The quality grid of a target search: -1 to 10 in steps of 0.5.
inline constexpr int kQualitySteps = 23;
inline float GridQuality(int step) { return -1.0f + 0.5f * static_cast<float>(step); }

// The step of the grid a perceptual target of targetNmr dB is expected to
// need, from what the original sounds like (its features, measured at the
// rate the encoder is told): brighter samples, and those with treble above
// 16 kHz, need more. Not rounded or clamped.
double PredictedNmrStep(const tSignalFeatures& features, int rate, double targetNmr);

// A forward loop clicks when its decoded values jump across the join (from
// the loop's last value to its first) much more than the original's do.
// "Much" is this share of the sample's full scale.
inline constexpr double kLoopJoinTolerance = 1.0 / 32;

// The jump across a forward loop's join in values of the sample's width
// (offset-binary, RawData's layout), or -1 when the sample has no forward
// loop inside its data.
int LoopJoinJump(const tModSample& sample, const tMemoryStream& values);

// The largest jump across a forward loop's join a decoded form may make:
// the original's own plus kLoopJoinTolerance of full scale; -1 when the
// sample has no forward loop inside its data.
int LoopJoinLimit(const tModSample& sample);

// A sample's result after a pass, for searches that choose its quality
// themselves: StoreEncoded takes the encoding (its bitstream, SNR and
// perceptual figure) as stored at `quality`; KeepAsDeltas drops any
// bitstream and says why.
void StoreEncoded(const tModSample& sample, tSampleResult& result, tEncoded& encoded, float quality);
void KeepAsDeltas(tSampleResult& result, const tReason& reason, bool failed = false);
// Whether the encoder's streams at this told rate, low-pass rate
// (tSampleResult::LowpassRate) and quality are too wide for libxmp 4.5.
bool WideResiduesAt(int rate, int lowpassRate, float quality);

// Why a sample is never newly compressed ("empty", "stereo: kept as deltas",
// "ADPCM: kept as stored"), or "" when it may be.
std::string NeverEncodeReason(const tModSample& sample);
// The same as a code (Empty, Adpcm, Stereo), or none.
std::optional<tReasonCode> NeverEncodeCode(const tModSample& sample);
// Whether the sample is no larger than the smallest bitstream with its
// block's length prefix: it can never shrink (SkipTinySamples).
bool TooSmallToShrink(const tModSample& sample);

// Compresses one sample by the settings (oggenc through the work files at
// basePath, libvorbisenc in this process) into its result: sets EncoderRate
// (by the rate rule), OggData (or empties it), the figures and Outcome. When
// the encoder fails on this sample, the result keeps no OggData and Outcome
// says why; a fault that would hit every sample (the work files cannot be
// written, oggenc cannot be started) is raised, and so is tEncodingStopped.
void CompressSample(const tModSample& sample, tSampleResult& result, const std::string& basePath,
                    const tCompressSettings& settings);

// The sample's loop as a player plays it, in values.
tSamplePlayLoop PlayLoopOf(const tModSample& sample);
// The rate a sample is graded at: that of the note the song plays it with
// most, or its header's when the song does not play it.
int32_t GradeRate(const tModSample& sample);
// The PEAQ grade of the result's OggData against the sample's values, played
// at GradeRate as it loops (core/measure/SampleGrade.h); none for a sample
// without both, a stereo one, or one too short to grade.
std::optional<double> GradeStoredSample(const tModSample& sample, const tSampleResult& result);
// What a sample of a module that is written as plain XM whatever its
// samples become (PlainBeforeEncoding) is given instead of CompressSample:
// no encoding, only the rate the encoder would be told. A bitstream that
// came with the file stays in the result (unused); any other sample is kept
// as deltas with the note NotEncodedForPlainXm, unless it is never encoded
// anyway (empty, stereo, ADPCM: that reason).
void KeepForPlainXm(const tModSample& sample, tSampleResult& result, const tCompressSettings& settings);

// Whether libxmp 4.5 refuses the bitstream: its setup header declares a
// residue range wider than kLibxmp45WidestResidue.
bool HasWideResidues(const tMemoryStream& ogg);

// Tickable and TickAfterPass: core/decide/Savings.h.

// The quality a sample is stored at, for the rows: "q3", "q-0.5", "as
// loaded", or "-" when it has no compressed form.
std::string StoredQualityText(const tSampleResult& result, char decimalSeparator);
// Its quality figure: the SNR, "as loaded", or "-".
std::string SnrText(const tSampleResult& result, char decimalSeparator);
// Its perceptual figure, the mean noise-to-mask ratio: "-6.2 dB", "exact",
// "as loaded", or "-".
std::string NmrText(const tSampleResult& result, char decimalSeparator);
// Its PEAQ grade (OggOdg) with two decimals, or "-".
std::string GradeText(const tSampleResult& result, char decimalSeparator);
// The figures after the quality, as the window shows them (UTF-8): "q3 ·
// grade -0.42 · 31.2 dB SNR" (the NMR, "NMR -6.2 dB", where the sample was
// not graded), "q10 · exact", "as loaded", "-".
std::string QualityLine(const tSampleResult& result, char decimalSeparator);
