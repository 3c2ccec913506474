// What a pass makes of each sample, held beside the module: the bitstream,
// how close it decodes, its grade, the outcome and why, and the rates the
// encoder was told. The module keeps what the file holds; a pass writes here
// only, so a stop gives a sample back its whole result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Streams.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/measure/Snr.h"
#include "core/xm/ModSampleU.h"

// Why a sample is kept as deltas, or a note on how it was stored: a code and
// the figures that go with it, in the order the words give them. The words
// and the figures' decimal separator are the front ends' (ReasonText,
// core/decide/Reason.h).
enum class tReasonCode : uint8_t {
    Empty,                  // the sample holds no values
    Adpcm,                  // an ADPCM block, kept as stored
    Stereo,                 // stereo, kept as deltas
    TooSmall,               // no bitstream is that small
    EncoderFailed,          // Detail: the encoder's words
    NotEncodedForPlainXm,   // the module is written as plain XM
    AsLoadedUnchecked,      // a bitstream from the file, not checked against the target
    NarrowedStream,         // quality, the refused quality, its residue range, the widest libxmp 4.5 opens
    NoNarrowStream,         // no quality gives a stream libxmp 4.5 opens
    GrowsPastDeltas,        // quality, its figures, its bytes: larger than the deltas while short of the target
    TargetMissed,           // the best figure, the quality it came at
    BandLossEvenAtTop,      // the band loss at q10
    LoopClicksEvenAtTop,    // the loop join clicks even at q10
    StoredAtTopForAllOgg,   // quality: stored anyway, to be all Ogg
    DoesNotShrinkAt,        // quality, its figures: meets the target but is no smaller
    UnplayedLowestClean,    // not played: the lowest quality that decodes cleanly
    UnplayedDoesNotShrink,  // not played; quality: no smaller
    UnplayedNoCleanQuality, // not played; no quality decodes cleanly
    NoCleanQuality,         // no quality decodes cleanly
    NotHeard,               // not heard in the graded stretch: kept at the start quality
    NoSmallerThanDeltas,    // a compressed form, not stored: no smaller than the deltas (ReportedReasons)
};
struct tReasonFigure {
    enum tKind : uint8_t {
        Quality,  // "q3", "q-0.5"
        Db,       // "12.3 dB"
        Nmr,      // "NMR -6.2 dB", "exact" (-infinity), "-" (+infinity)
        Count,    // a whole number
    } Kind = Count;
    double Value = 0;
    bool operator==(const tReasonFigure&) const = default;
};
struct tReason {
    tReasonCode Code = tReasonCode::Empty;
    std::vector<tReasonFigure> Figures;
    std::string Detail;
    bool operator==(const tReason&) const = default;
};

// What compressing a sample made of it, and why: shown per sample by the
// window and the command-line tool.
struct tSampleOutcome {
    enum tKind : uint8_t {
        Pending,   // not compressed yet
        Encoded,   // OggData is the encoder's, at Quality
        AsLoaded,  // OggData is the bitstream the opened file held
        Kept,      // no OggData: it stays as deltas, for Reason
    };
    tKind Kind = Pending;
    float Quality = 0;    // Encoded: the quality it was stored at
    int Encodes = 0;      // encoder runs it took
    bool Failed = false;  // Kept because the encoder failed on it
    // Why it is kept, or notes on the others, in the order they arose.
    std::vector<tReason> Reasons;
};

struct tSampleResult {
    // The bitstream: the encoder's, or the one the opened file held; empty
    // when there is none.
    tMemoryStream OggData;
    // Stored as Ogg when the module is written: the tick, the caller's
    // (UpdateUseOgg, core/decide/Savings.h). A pass never reads or writes it,
    // so a window may tick rows while a pass runs.
    bool UseOgg = false;
    tSnr OggSnr;                // how OggData decodes against the values
    tPerceptual OggPerceptual;  // how audible that difference is; set with OggSnr
    // The PEAQ grade of OggData played as the song plays the sample most
    // (core/measure/SampleGrade.h); none where it was not graded.
    std::optional<double> OggOdg;
    tSampleOutcome Outcome;
    // The rate the encoder is told: the rate the song plays the sample at,
    // by the rate rule (core/decide/RateRule.h); 0 means the header's rate.
    // The header's rate, and so the pitch players give the sample, never
    // changes.
    int32_t EncoderRate = 0;
    // The rate whose low-pass the encoder takes (scaled to EncoderRate): the
    // rate of the lowest played note when the rule opens the low-pass for
    // it; 0 leaves the encoder's own for the told rate.
    int32_t LowpassRate = 0;
};

// One result per sample of a module, by index.
using tSampleResults = std::vector<tSampleResult>;

// A copy of what a pass writes of a result: all of it but the tick (left
// false), bitstream and all.
tSampleResult PassPartOf(const tSampleResult& result);
// Gives a result back what a pass had made of it (taken by PassPartOf),
// whole: a stopped sample never shows a new figure beside its old
// bitstream. The tick stays as it is.
void GiveBackPassPart(tSampleResult& result, tSampleResult&& before);

// The results of a module before any pass: each sample that came as an Ogg
// sample block has that bitstream (not ticked, outcome pending); the others
// have none.
tSampleResults ResultsAsLoaded(const tXMModule& module);
