/*
 * Works out, under each rate rule, the rate the encoder is told for a sample and the rate whose
 * low-pass it takes. Both come from the header rate and the Played figures of the notes the song
 * plays the sample with. ApplyRateRule writes both into every result. EncoderRateOf reads the rate
 * back, and uses kDefaultRateRule when no pass has set one.
 */
#include "core/decide/RateRule.h"

#include <algorithm>

const char* RateRuleName(tRateRule rule) {
    switch (rule) {
        case tRateRule::Nominal: return "nominal";
        case tRateRule::Lowest: return "lowest";
        case tRateRule::Weighted: return "weighted";
        case tRateRule::Cap48000: return "cap48000";
        case tRateRule::LowestCap32000: return "lowest-cap32000";
        case tRateRule::LowestCap22050: return "lowest-cap22050";
        case tRateRule::Highest: return "highest";
        case tRateRule::HighestOpen: return "highest-open";
        case tRateRule::HeaderOrLower: return "header-or-lower";
    }
    return "";
}

int32_t RuleRate(const tModSample& s, tRateRule rule) {
    // An unplayed sample has no played notes to go by, so every rule gives its header rate.
    if (s.Played.Count == 0) return s.SampleRate;
    switch (rule) {
        case tRateRule::Nominal: return s.SampleRate;
        case tRateRule::Lowest: return s.Played.LowestRate;
        case tRateRule::Weighted: return s.Played.WeightedRate;
        case tRateRule::Cap48000: return std::min(s.SampleRate, 48000);
        case tRateRule::LowestCap32000: return std::min(s.Played.LowestRate, 32000);
        case tRateRule::LowestCap22050: return std::min(s.Played.LowestRate, 22050);
        case tRateRule::Highest:
        case tRateRule::HighestOpen: return s.Played.HighestRate;
        // Header 135000 Hz with highest played 67500 gives 67500. Header 8363 with highest played
        // 16726 keeps 8363.
        case tRateRule::HeaderOrLower: return std::min(s.SampleRate, s.Played.HighestRate);
    }
    return s.SampleRate;
}

bool RuleOpensLowpass(tRateRule rule) { return rule == tRateRule::HighestOpen || rule == tRateRule::HeaderOrLower; }

int32_t RuleLowpassRate(const tModSample& s, tRateRule rule) {
    // 0 here means the encoder's own low-pass is left alone.
    if (s.Played.Count == 0 || !RuleOpensLowpass(rule)) return 0;
    // The low-pass moves only when some note is lower than the told rate. Told 67500 with lowest
    // 33750 gives 33750. A sample played at a single pitch has lowest equal to the told rate and
    // gets 0.
    return s.Played.LowestRate < RuleRate(s, rule) ? s.Played.LowestRate : 0;
}


tToldRate RuleToldRate(const tModSample& sample, tRateRule rule) {
    const int32_t rate = RuleRate(sample, rule);
    // A rule giving 0 or less, such as played figures of zero, falls back to the header rate.
    return {rate > 0 ? rate : sample.SampleRate, RuleLowpassRate(sample, rule)};
}

void ApplyRateRule(const tModule& module, tSampleResults& results, tRateRule rule) {
    // Makes one result per sample. Existing results keep their other fields, and added ones start
    // default.
    results.resize(module.Samples.size());
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tToldRate told = RuleToldRate(*module.Samples[i], rule);
        results[i].EncoderRate = told.Rate;
        results[i].LowpassRate = told.LowpassRate;
    }
}

int32_t EncoderRateOf(const tModSample& sample, const tSampleResult& result) {
    // An EncoderRate of 0 marks a sample no pass has set, such as one not compressed yet.
    if (result.EncoderRate > 0) return result.EncoderRate;
    const int32_t rate = RuleRate(sample, kDefaultRateRule);
    return rate > 0 ? rate : sample.SampleRate;
}
