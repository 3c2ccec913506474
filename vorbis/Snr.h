// How close a compressed sample sounds to its original: the signal-to-noise
// ratio of the decoded values against the raw ones, in dB.
#pragma once

#include <string>

#include "container/Streams.h"

struct tSnr {
    enum tKind { Unknown, Empty, Exact, Measured } Kind = Unknown;
    double Db = 0;  // Measured only; -infinity for noise over pure silence
};

// raw: the sample's offset-binary values; pcm: the decoder's 16-bit
// offset-binary values, compared at the sample's width (8-bit samples by
// each decoded value's high byte, as they would be stored). Values missing
// from pcm count as silence.
tSnr MeasureSnr(const tMemoryStream& raw, const tMemoryStream& pcm, bool sixteenBit);

// "exact", "-" (empty or not measured), or the figure with one decimal and " dB".
std::string FormatSnr(const tSnr& snr, char decimalSeparator);
