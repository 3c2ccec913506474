/*
 * Turns tReason values into message text and into snake_case code names. A reason carries a code,
 * a Detail string used by EncoderFailed, and a list of typed figures. FigureText formats one
 * figure by its kind, with the caller's decimal separator. ReasonText places figures by position
 * for each code. Its outcome overload joins all reasons with "; ". ReportedOutcome adds
 * NoSmallerThanDeltas to an encoded or as-loaded sample that stayed as deltas without a stated
 * reason, so its report still says why.
 */
#include "core/decide/Reason.h"

#include <cmath>

#include "core/base/NumberText.h"

namespace {

std::string FigureText(const tReasonFigure& f, char sep) {
    switch (f.Kind) {
        case tReasonFigure::Quality: return "q" + FormatQuality(static_cast<float>(f.Value), sep);
        case tReasonFigure::Db: return FormatDb(f.Value, sep);
        case tReasonFigure::Nmr:
            // An infinite NMR is not printed as a number: negative infinity reads "exact" and
            // positive infinity reads "-".
            if (std::isinf(f.Value)) return f.Value < 0 ? "exact" : "-";
            return "NMR " + FormatDb(f.Value, sep);
        // Count figures, and any other kind, print as whole numbers, truncated toward zero.
        default: return std::to_string(static_cast<int64_t>(f.Value));
    }
}

// The figures from `first` on, short of `end` from the back, joined by ", ".
std::string Figures(const tReason& r, char sep, size_t first, size_t end = 0) {
    std::string text;
    // Stops `end` short of the back: with five figures, first=1 and end=1 take indexes 1 to 3. A
    // range that is empty gives "".
    for (size_t i = first; i + end < r.Figures.size(); ++i)
        text += (text.empty() ? "" : ", ") + FigureText(r.Figures[i], sep);
    return text;
}

}  // namespace

std::string ReasonText(const tReason& r, char sep) {
    // An index past the figures gives "", so a reason with too few figures prints with gaps
    // instead of reading past the vector.
    const auto figure = [&](size_t i) { return i < r.Figures.size() ? FigureText(r.Figures[i], sep) : std::string(); };
    switch (r.Code) {
        case tReasonCode::Empty: return "empty";
        case tReasonCode::Adpcm: return "ADPCM: kept as stored";
        case tReasonCode::Stereo: return "stereo: kept as deltas";
        case tReasonCode::TooSmall: return "does not shrink: too small for a bitstream";
        case tReasonCode::EncoderFailed: return "encoder failed: " + r.Detail;
        case tReasonCode::NotEncodedForPlainXm: return kNotEncodedForPlainXm;
        case tReasonCode::AsLoadedUnchecked: return "as loaded: not checked against the target";
        case tReasonCode::NarrowedStream:
            // Takes four figures in order: the quality, the refused stream's, the residue range
            // and what libxmp 4.5 opens.
            return figure(0) + ": libxmp 4.5 refuses the stream of " + figure(1) + " (residue range " + figure(2) +
                   ", it opens " + figure(3) + ")";
        case tReasonCode::NoNarrowStream: return "no quality gives a stream libxmp 4.5 opens";
        case tReasonCode::GrowsPastDeltas:
            // The first figure is the quality, the last is the byte count, and those between are
            // listed. With a single figure the last index is 0 and repeats the first. With none
            // the index wraps, and figure() returns "".
            return "does not shrink: " + figure(0) + " gives " + Figures(r, sep, 1, 1) + " in " +
                   figure(r.Figures.size() - 1) + " bytes";
        case tReasonCode::TargetMissed: return "best " + figure(0) + " at " + figure(1);
        case tReasonCode::BandLossEvenAtTop: return "a band loses " + figure(0) + " even at q10";
        case tReasonCode::LoopClicksEvenAtTop: return "loop join clicks even at q10";
        case tReasonCode::StoredAtTopForAllOgg: return "stored at " + figure(0) + " to be all Ogg";
        case tReasonCode::DoesNotShrinkAt: {
            // The parenthesis appears only when figures follow the quality.
            const std::string figures = Figures(r, sep, 1);
            return "does not shrink at " + figure(0) + (figures.empty() ? "" : " (" + figures + ")");
        }
        case tReasonCode::UnplayedLowestClean: return "not played in the song: the lowest quality that decodes cleanly";
        case tReasonCode::UnplayedDoesNotShrink: return "not played in the song; does not shrink at " + figure(0);
        case tReasonCode::UnplayedNoCleanQuality: return "not played in the song; no quality decodes cleanly";
        case tReasonCode::NoCleanQuality: return "no quality decodes cleanly";
        case tReasonCode::NotHeard: return "not heard in the graded stretch: kept at the start quality";
        case tReasonCode::NoSmallerThanDeltas: return "no smaller than its deltas";
    }
    return "";
}

std::string ReasonText(const tSampleOutcome& outcome, char sep) {
    std::string text;
    for (const tReason& r : outcome.Reasons) text += (text.empty() ? "" : "; ") + ReasonText(r, sep);
    return text;
}

bool OnlyReason(const tSampleOutcome& outcome, tReasonCode code) {
    // True only when the code is the single reason, not merely one of several.
    return outcome.Reasons.size() == 1 && outcome.Reasons[0].Code == code;
}

// Most names are the enumerator in snake_case. NoSmallerThanDeltas reads
// "no_smaller_than_its_deltas".
const char* ReasonCodeName(tReasonCode code) {
    switch (code) {
        case tReasonCode::Empty: return "empty";
        case tReasonCode::Adpcm: return "adpcm";
        case tReasonCode::Stereo: return "stereo";
        case tReasonCode::TooSmall: return "too_small";
        case tReasonCode::EncoderFailed: return "encoder_failed";
        case tReasonCode::NotEncodedForPlainXm: return "not_encoded_for_plain_xm";
        case tReasonCode::AsLoadedUnchecked: return "as_loaded_unchecked";
        case tReasonCode::NarrowedStream: return "narrowed_stream";
        case tReasonCode::NoNarrowStream: return "no_narrow_stream";
        case tReasonCode::GrowsPastDeltas: return "grows_past_deltas";
        case tReasonCode::TargetMissed: return "target_missed";
        case tReasonCode::BandLossEvenAtTop: return "band_loss_even_at_top";
        case tReasonCode::LoopClicksEvenAtTop: return "loop_clicks_even_at_top";
        case tReasonCode::StoredAtTopForAllOgg: return "stored_at_top_for_all_ogg";
        case tReasonCode::DoesNotShrinkAt: return "does_not_shrink_at";
        case tReasonCode::UnplayedLowestClean: return "unplayed_lowest_clean";
        case tReasonCode::UnplayedDoesNotShrink: return "unplayed_does_not_shrink";
        case tReasonCode::UnplayedNoCleanQuality: return "unplayed_no_clean_quality";
        case tReasonCode::NoCleanQuality: return "no_clean_quality";
        case tReasonCode::NotHeard: return "not_heard";
        case tReasonCode::NoSmallerThanDeltas: return "no_smaller_than_its_deltas";
    }
    return "";
}

tReasonFigure QualityFigure(double quality) { return {tReasonFigure::Quality, quality}; }
tReasonFigure DbFigure(double db) { return {tReasonFigure::Db, db}; }
tReasonFigure NmrFigure(double db) { return {tReasonFigure::Nmr, db}; }
// The count is held as a double in Value and cast back to an integer when printed.
tReasonFigure CountFigure(int64_t count) { return {tReasonFigure::Count, static_cast<double>(count)}; }

tSampleOutcome ReportedOutcome(const tSampleResult& r) {
    tSampleOutcome reported = r.Outcome;
    // Only these kinds have a stored form whose choice between Ogg and deltas needs explaining.
    const bool hasForm = r.Outcome.Kind == tSampleOutcome::Encoded || r.Outcome.Kind == tSampleOutcome::AsLoaded;
    // Adds a reason only when none was given, so reasons a pass recorded are never joined by this
    // one.
    if (reported.Reasons.empty() && hasForm && !r.UseOgg) reported.Reasons.push_back({tReasonCode::NoSmallerThanDeltas, {}, {}});
    return reported;
}
