// How close a compressed sample sounds to its original: the signal-to-noise
// ratio of the decoded values against the raw ones, in dB.
#pragma once

#include <string>

#include "core/base/Streams.h"

struct tSnr {
    enum tKind { Unknown, Empty, Exact, Measured } Kind = Unknown;
    double Db = 0;  // Measured only; -infinity for noise over pure silence
};

// raw: the sample's offset-binary values; decoded: the values its compressed
// form decodes to, at the same width and in the same layout. Values missing
// from decoded count as silence.
tSnr MeasureSnr(const tMemoryStream& raw, const tMemoryStream& decoded, bool sixteenBit);

// "exact", "-" (empty or not measured), or the figure with one decimal and " dB".
std::string FormatSnr(const tSnr& snr, char decimalSeparator);
