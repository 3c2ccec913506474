/*
 * Measures the signal-to-noise ratio of decoded values against raw ones over the raw sample's
 * length, and formats the result. Both streams are read at the same width: 8-bit values centred by
 * subtracting 128, 16-bit ones through le::S16At. Positions past the decoded stream's end count as
 * 0, so a short decode adds the original's whole tail as noise.
 */
#include "core/measure/Snr.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base/LittleEndian.h"
#include "core/base/NumberText.h"

tSnr MeasureSnr(const tMemoryStream& raw, const tMemoryStream& decodedValues, bool sixteenBit) {
    // In 16-bit form an odd trailing byte is ignored.
    const int64_t values = sixteenBit ? raw.GetSize() / 2 : raw.GetSize();
    if (values == 0) return {tSnr::Empty, 0};
    const uint8_t* r = raw.Memory();
    const uint8_t* p = decodedValues.Memory();
    const int64_t decoded = sixteenBit ? decodedValues.GetSize() / 2 : decodedValues.GetSize();
    double signal = 0, noise = 0;
    for (int64_t i = 0; i < values; ++i) {
        double x, y;
        if (sixteenBit) {
            x = le::S16At(r + 2 * i);
            y = i < decoded ? le::S16At(p + 2 * i) : 0.0;
        } else {
            x = r[i] - 128.0;
            y = i < decoded ? p[i] - 128.0 : 0.0;
        }
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    // Checked before signal, so all-silent values decoded as silence count as exact.
    if (noise == 0) return {tSnr::Exact, 0};
    // Noise over a silent original has no finite ratio.
    if (signal == 0) return {tSnr::Measured, -std::numeric_limits<double>::infinity()};
    // Signal energy 1000 against noise 1 gives 30 dB.
    return {tSnr::Measured, 10 * std::log10(signal / noise)};
}

std::string FormatSnr(const tSnr& snr, char decimalSeparator) {
    switch (snr.Kind) {
        case tSnr::Exact: return "exact";
        // FormatDb cannot be handed infinity, so that case is spelled out.
        case tSnr::Measured: return std::isinf(snr.Db) ? "-inf dB" : FormatDb(snr.Db, decimalSeparator);
        default: return "-";
    }
}
