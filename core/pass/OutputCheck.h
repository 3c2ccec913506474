// Checking an output before it is put in place (compress --verify): the
// image is read back with the module reader, so that every Ogg sample block
// is decoded by Tarvex's own decoder, and each sample is compared with the
// one it replaces.
#pragma once

#include "core/xm/ModSampleU.h"
#include "core/decide/SampleResult.h"

// How far below the SNR its row shows (the figure the pass measured) a
// written Ogg block may decode. The decoder gives the same values every time,
// so a written block decodes to that figure exactly; the margin only keeps
// rounding from failing a file.
inline constexpr double kWrittenSnrMarginDb = 0.5;

// Reads `written` (module as saved with results) back and compares every
// sample with module's: the same header fields, the same length, and
// - a sample written as Ogg must decode without a decoder error, to values
//   whose SNR against the sample's is at most kWrittenSnrMarginDb below the
//   figure the pass measured (the result's OggSnr of an encoded sample), or exactly to
//   the sample's values where that figure is exact or the bitstream came
//   with the file (as loaded: its values were decoded from it);
// - every other sample must come back value for value.
// Raises tError naming the first sample that fails ("sample 2 (hat): its Ogg
// block decodes to -4.9 dB SNR; the pass measured 24.1 dB"), or the reader's
// own error (which names the block, its offset and the decoder's code).
void CheckWrittenSamples(const tXMModule& module, const tSampleResults& results, const tMemoryStream& written);
