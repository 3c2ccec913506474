// A compressed sample graded as a song plays it: the original and the
// decoded values played from their start at the rate of the note the song
// plays the sample with most, looping as the sample loops, resampled to
// 48 kHz and graded by PEAQ (core/measure/Peaq.h), one channel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/measure/PerceptualMeasure.h"

// How the sample loops, in values.
struct tSamplePlayLoop {
    enum tKind : uint8_t { None, Forward, PingPong } Kind = None;
    int64_t Start = 0;
    int64_t End = 0;  // one past the loop's last value
};

// How long a sample is played to be graded: a sample without a loop plays
// once, up to this; a looping one plays on to it.
inline constexpr double kSampleGradeSeconds = 3;

// The values a player reads, from the start, for `count` values: once through
// to the loop's end, then round the loop (forward, or back and forth).
// A loop that does not lie within the values plays as none.
std::vector<int64_t> PlayedIndices(int64_t values, const tSamplePlayLoop& loop, int64_t count);

// The grade of decoded against original played at `rate` Hz. Nothing when
// the rate is not above 0, the sample is empty, or too short for one of the
// measure's frames. The decoded values past their end count as silence.
std::optional<double> GradeSamplePlay(const tValueSource& original, const tValueSource& decoded, int rate,
                                      const tSamplePlayLoop& loop, double seconds = kSampleGradeSeconds);
