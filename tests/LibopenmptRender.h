// Renders a module with libopenmpt, for tests that judge a written file by
// how an independent player plays it.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <libopenmpt/libopenmpt.h>

#include "XmBuilder.h"

// Mono floats at 44100 Hz, at most `seconds` long; empty when libopenmpt
// refuses the file.
inline std::vector<float> RenderWithLibopenmpt(const Bytes& file, double seconds) {
    openmpt_module* mod = openmpt_module_create_from_memory2(file.data(), file.size(), nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr);
    if (!mod) return {};
    std::vector<float> out(static_cast<size_t>(seconds * 44100));
    size_t done = 0;
    while (done < out.size()) {
        const size_t n = openmpt_module_read_float_mono(mod, 44100, std::min<size_t>(4096, out.size() - done), out.data() + done);
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    openmpt_module_destroy(mod);
    return out;
}

// The largest difference between two renders of equal length (infinity when
// their lengths differ), and the peak of the first.
struct tRenderDifference {
    double Largest = 0;
    double Peak = 0;
};
inline tRenderDifference CompareRenders(const std::vector<float>& a, const std::vector<float>& b) {
    tRenderDifference d;
    if (a.size() != b.size()) d.Largest = INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        d.Largest = std::max(d.Largest, std::fabs(double(a[i]) - b[i]));
        d.Peak = std::max(d.Peak, std::fabs(double(a[i])));
    }
    return d;
}
