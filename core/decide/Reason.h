// The words of the reasons the core gives for what became of a sample
// (tReason in core/decide/SampleResult.h). Only the front ends word them: the
// window and the command-line tool in the user's decimal separator, JSON in
// '.'. The sentences are the same in both.
#pragma once

#include <string>
#include <vector>

#include "core/decide/SampleResult.h"

// One reason as a sentence: "does not shrink at q3 (NMR -6.2 dB, 21.0 dB)".
std::string ReasonText(const tReason& reason, char decimalSeparator);
// The outcome's reasons joined by "; ", or "" when it has none.
std::string ReasonText(const tSampleOutcome& outcome, char decimalSeparator = '.');
// Whether the outcome's one reason is this code.
bool OnlyReason(const tSampleOutcome& outcome, tReasonCode code);
// The words of NotEncodedForPlainXm.
inline constexpr char kNotEncodedForPlainXm[] = "not encoded: the module is written as plain XM";
// A stable snake_case name of the code for JSON: "does_not_shrink_at".
const char* ReasonCodeName(tReasonCode code);
// What a report after a pass says of a sample: its outcome, or, where that
// gives no reason and the pass's tick leaves a compressed form unstored, the
// outcome with NoSmallerThanDeltas.
tSampleOutcome ReportedOutcome(const tSampleResult& result);

// A reason of figures for the core to give.
tReasonFigure QualityFigure(double quality);
tReasonFigure DbFigure(double db);
tReasonFigure NmrFigure(double db);
tReasonFigure CountFigure(int64_t count);
