// Changing the rate of interleaved float values with libsoxr (its high
// quality), for grading what plays at another rate than the measure reads:
// a WAV render at 44.1 kHz, a sample at the rate a song plays it.
#pragma once

#include <cstddef>
#include <vector>

// `frames` frames of `channels` interleaved values at fromRate, as values at
// toRate: about frames * toRate / fromRate frames (the filter's delay taken
// out, so the two line up in time). Both rates above 0; the same rate gives
// the values back. Raises tError with libsoxr's message when it fails.
std::vector<float> Resample(const float* values, size_t frames, int channels, double fromRate, double toRate);
