/*
 * Converts interleaved float values from one rate to another with libsoxr's one-shot call, at its
 * high quality and on one thread. Equal rates copy the values straight through; otherwise the
 * output is sized to the rounded-up frame count, filled by libsoxr, then cut to the frames it
 * reports written.
 */
#include "core/measure/Resample.h"

#include <cmath>
#include <string>

#include <soxr.h>

#include "core/base/Streams.h"

std::vector<float> Resample(const float* values, size_t frames, int channels, double fromRate, double toRate) {
    if (channels <= 0 || !(fromRate > 0) || !(toRate > 0)) throw tError("resampling needs channels and rates above 0");
    if (fromRate == toRate) return std::vector<float>(values, values + frames * static_cast<size_t>(channels));
    // Rounded up so the buffer holds every frame libsoxr can give: 1000 frames from 44100 to 48000
    // Hz is 1088.4, so 1089 frames.
    const size_t outFrames = static_cast<size_t>(std::ceil(static_cast<double>(frames) * toRate / fromRate));
    std::vector<float> out(outFrames * static_cast<size_t>(channels));
    // No input frames gives an empty result without calling libsoxr.
    if (frames == 0) return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the same values give the same bits on every run.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t done = 0;
    const soxr_error_t error = soxr_oneshot(fromRate, toRate, static_cast<unsigned>(channels), values, frames, nullptr,
                                            out.data(), outFrames, &done, &io, &quality, &runtime);
    if (error) throw tError(std::string("libsoxr cannot resample: ") + error);
    // libsoxr may write fewer frames than the room given; only those are kept.
    out.resize(done * static_cast<size_t>(channels));
    return out;
}
