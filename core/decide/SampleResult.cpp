/*
 * Saves and restores the part of a sample's result that a pass writes, and builds the results a
 * freshly loaded module starts with. PassPartOf copies every field but UseOgg before a pass, and
 * GiveBackPassPart moves them back when the pass stops, leaving the tick as it is.
 */
#include "core/decide/SampleResult.h"

#include <utility>

tSampleResult PassPartOf(const tSampleResult& result) {
    tSampleResult copy;
    // The bitstream is copied byte by byte, and an empty one writes nothing; the position is reset
    // so that readers start at the front.
    if (result.OggData.GetSize() > 0) copy.OggData.WriteBuffer(result.OggData.Memory(), result.OggData.GetSize());
    copy.OggData.SetPosition(0);
    copy.OggSnr = result.OggSnr;
    copy.OggPerceptual = result.OggPerceptual;
    copy.OggOdg = result.OggOdg;
    copy.Outcome = result.Outcome;
    copy.EncoderRate = result.EncoderRate;
    copy.LowpassRate = result.LowpassRate;
    return copy;
}

void GiveBackPassPart(tSampleResult& result, tSampleResult&& before) {
    // Field by field: the tick is not touched, not even rewritten.
    result.OggData = std::move(before.OggData);
    result.OggData.SetPosition(0);
    result.OggSnr = before.OggSnr;
    result.OggPerceptual = before.OggPerceptual;
    result.OggOdg = before.OggOdg;
    result.Outcome = std::move(before.Outcome);
    result.EncoderRate = before.EncoderRate;
    result.LowpassRate = before.LowpassRate;
}

tSampleResults ResultsAsLoaded(const tXMModule& module) {
    tSampleResults results(module.Samples.size());
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const auto [bytes, size] = LoadedOggStream(module, *module.Samples[i]);
        if (size > 0) results[i].OggData.WriteBuffer(bytes, static_cast<int32_t>(size));
        results[i].OggData.SetPosition(0);
    }
    return results;
}
