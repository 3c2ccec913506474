/*
 * Grades a sample as a player would hear it. PlayedIndices lists the value positions a player
 * reads, once through and then round the loop. GradeSamplePlay gathers original and decoded values
 * at those positions through ValueOf, resamples both to the PEAQ rate and grades them with one
 * tPeaqGrader. ValueOf reads any position outside a source as 0, which is how a decoded form
 * shorter than the original counts as silence.
 */
#include "core/measure/SampleGrade.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/LittleEndian.h"
#include "core/measure/Peaq.h"
#include "core/measure/Resample.h"

namespace {

// Maps each form onto about -1 to 1: the byte 0 gives -1 and 255 gives 127/128.
float ValueOf(const tValueSource& s, int64_t i) {
    if (i < 0 || static_cast<size_t>(i) >= s.Count) return 0;
    switch (s.Form) {
        case tValueSource::Float: return static_cast<const float*>(s.Data)[i];
        case tValueSource::Unsigned8: return static_cast<float>(static_cast<const uint8_t*>(s.Data)[i] - 128) * (1.0f / 128);
        case tValueSource::Unsigned16:
            return static_cast<float>(le::S16At(static_cast<const uint8_t*>(s.Data) + 2 * i)) * (1.0f / 32768);
    }
    return 0;
}

}  // namespace

std::vector<int64_t> PlayedIndices(int64_t values, const tSamplePlayLoop& loop, int64_t count) {
    std::vector<int64_t> played;
    // A loop counts only when it lies inside the values and is at least one value long; otherwise
    // the sample plays once and stops, possibly before count.
    const bool loops = loop.Kind != tSamplePlayLoop::None && loop.Start >= 0 && loop.End <= values && loop.End - loop.Start >= 1;
    const int64_t once = loops ? loop.End : values;
    played.reserve(static_cast<size_t>(std::max<int64_t>(0, loops ? count : std::min(count, once))));
    // A looping sample's first pass stops at the loop's end, not the sample's end; values after
    // the loop are never played.
    for (int64_t i = 0; i < once && i < count; ++i) played.push_back(i);
    if (!loops) return played;
    const int64_t length = loop.End - loop.Start;
    // k counts the values played after the first pass, so each step adds exactly one index until
    // count is reached.
    for (int64_t k = 0; static_cast<int64_t>(played.size()) < count; ++k) {
        if (loop.Kind == tSamplePlayLoop::Forward) {
            played.push_back(loop.Start + k % length);
            continue;
        }
        // Ping-pong turns at the loop's end, then at its start, playing each
        // end value once each way.
        const int64_t step = k % (2 * length);
        played.push_back(step < length ? loop.End - 1 - step : loop.Start + (step - length));
    }
    return played;
}

std::optional<double> GradeSamplePlay(const tValueSource& original, const tValueSource& decoded, int rate,
                                      const tSamplePlayLoop& loop, double seconds) {
    if (rate <= 0 || original.Count == 0) return std::nullopt;
    // Three seconds at 8363 Hz is 25089 played values.
    const auto count = static_cast<int64_t>(std::ceil(seconds * rate));
    const std::vector<int64_t> played = PlayedIndices(static_cast<int64_t>(original.Count), loop, count);
    std::vector<float> a(played.size()), b(played.size());
    for (size_t k = 0; k < played.size(); ++k) {
        a[k] = ValueOf(original, played[k]);
        b[k] = ValueOf(decoded, played[k]);
    }
    const std::vector<float> ra = Resample(a.data(), a.size(), 1, rate, kPeaqRate);
    const std::vector<float> rb = Resample(b.data(), b.size(), 1, rate, kPeaqRate);
    tPeaqGrader grader(kPeaqRate, 1);
    // Only the length both resampled runs share is graded.
    grader.Add(ra.data(), rb.data(), std::min(ra.size(), rb.size()));
    const tPeaqResult result = grader.Finish();
    // No frames means the play was too short for one of PEAQ's frames.
    if (result.Frames == 0) return std::nullopt;
    return result.Odg;
}
