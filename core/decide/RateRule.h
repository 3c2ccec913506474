// Which rate the encoder is told for a sample: the rate rules, from the
// notes the song plays it with (core/xm/SongPatterns.h). The header's rate,
// and so the pitch players give the sample, never changes.
#pragma once

#include <cstdint>

#include "core/xm/ModSampleU.h"
#include "core/encode/EncodeOgg.h"
#include "core/decide/SampleResult.h"

// Which rate each played sample gives the encoder. Samples the song never
// plays keep their header rate under every rule.
enum class tRateRule {
    Nominal,   // the header's rate, whatever the song does
    Lowest,    // the rate of the lowest note the song plays it with
    Weighted,  // the rate of its mean played note
    Cap48000,  // the header's rate, at most 48000 Hz
    LowestCap32000,  // the lowest played note's rate, at most 32000 Hz
    LowestCap22050,  // the lowest played note's rate, at most 22050 Hz
    Highest,         // the rate of the highest note the song plays it with
    HighestOpen,     // Highest, with the encoder's low-pass where it would sit for the lowest note
    HeaderOrLower,   // the header's rate, or Highest where that is lower; the low-pass as HighestOpen's
};
// The rule graded best over real and generated songs (see the rate table in
// docs/measurements.md, "The rate the encoder is told"), by the song's PEAQ
// grade at equal bytes:
// - the encoder judges what is heard by the rate it is told, so told a rate
//   far below the one a sample plays at (the lowest played note, 2,486 Hz for
//   a bass played two octaves higher) it drops bass a listener hears, and told
//   a rate above it (the header's 135 kHz of a hi-hat played an octave lower)
//   it cuts treble that is heard;
// - told the header's rate, unless the song plays the sample only lower, and
//   given the low-pass it would take at the lowest played note, it keeps both.
inline constexpr tRateRule kDefaultRateRule = tRateRule::HeaderOrLower;
inline constexpr tRateRule kRateRules[] = {tRateRule::Nominal,        tRateRule::Lowest,         tRateRule::Weighted,
                                           tRateRule::Cap48000,       tRateRule::LowestCap32000, tRateRule::LowestCap22050,
                                           tRateRule::Highest,        tRateRule::HighestOpen,    tRateRule::HeaderOrLower};
const char* RateRuleName(tRateRule rule);

// The rate a sample gives the encoder under the rule.
int32_t RuleRate(const tModSample& sample, tRateRule rule);
// Whether the rule moves the encoder's low-pass: the encoder is told a rate
// above the lowest played note's, and the low-pass is set where it would
// sit for that note, scaled to the told rate.
bool RuleOpensLowpass(tRateRule rule);
// The rate whose low-pass the encoder takes under the rule (LowpassRate).
int32_t RuleLowpassRate(const tModSample& sample, tRateRule rule);
// Sets every sample's EncoderRate and LowpassRate by the rule (RuleToldRate).
void ApplyRateRule(const tModule& module, tSampleResults& results, tRateRule rule);
// The rates the encoder is told for a sample under the rule: RuleRate (the
// header's rate where that gives none) and RuleLowpassRate.
tToldRate RuleToldRate(const tModSample& sample, tRateRule rule);
// The rate the encoder is told for this sample: EncoderRate as the last
// pass set it, else the default rule's (a sample not compressed yet).
int32_t EncoderRateOf(const tModSample& sample, const tSampleResult& result);
// The rates a pass tells the encoder for this sample: EncoderRateOf and
// LowpassRate.
inline tToldRate ToldRateOf(const tModSample& sample, const tSampleResult& result) {
    return {EncoderRateOf(sample, result), result.LowpassRate};
}
