// Compressing one sample through the external Ogg Vorbis encoder (oggenc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/Streams.h"
#include "core/measure/Snr.h"

class tModSample;

// oggenc refuses raw input above this rate at every quality ("Mode
// initialisation failed"). XM samples pass it through their relative note
// and finetune, and no reader takes the rate from the stream (the sample
// header gives it), so the encoder is given at most this rate.
inline constexpr int kMaxEncoderRate = 200000;
// The rate the encoder is given for a sample, and that its perceptual figure
// is measured at.
inline int EncoderRate(int sampleRate) { return sampleRate < kMaxEncoderRate ? sampleRate : kMaxEncoderRate; }

// What the encoder is told of a sample's rate, as its caller decides
// (core/decide/RateRule.h): the rate it encodes at (given at most
// kMaxEncoderRate), and the rate whose low-pass it takes (see
// EncoderLowpassHz; 0 leaves the encoder's own).
struct tToldRate {
    int32_t Rate = 0;
    int32_t LowpassRate = 0;
};

// The qualities oggenc takes: it refuses less than -1 and treats more than
// 10 as 10.
inline constexpr double kLowestQuality = -1;
inline constexpr double kHighestQuality = 10;
bool IsEncoderQuality(double quality);
// "quality must be from -1 to 10"
std::string QualityRangeMessage();

// How long one encoder run may take before it is given up on: a minute, and
// five seconds more per MiB of sample data (oggenc needs well under a second
// per MiB).
std::chrono::milliseconds EncoderTimeLimit(int64_t rawBytes);

// A failure of the encoder on one sample: it ended badly, or its output is
// not a whole bitstream of the sample. The other samples may still encode.
// The message is "Encoder failed: " + Detail.
class tEncoderFailure : public tError {
public:
    explicit tEncoderFailure(const std::string& detail) : tError("Encoder failed: " + detail), Detail(detail) {}
    std::string Detail;
};

// The encoder to run: oggenc in the application folder when one stands
// there, else the oggenc found on PATH, else the application folder's path
// (whose start then fails with "No such file or directory").
std::string EncoderPath();

// The stream serial number for a sample's encoding: a hash of what the
// encoder is given, so that the same sample at the same quality always
// gives the same bytes (oggenc would pick one at random).
uint32_t EncoderSerial(const tMemoryStream& raw, float quality, int sampleRate, bool sixteenBit);

// The encoder's arguments for one sample, in the order it receives them.
// A low-pass (lowpassHz above 0, see EncoderLowpassHz) goes in as an
// advanced encoder option.
std::vector<std::string> EncoderArguments(const std::string& encoder, const std::string& basePath, float quality,
                                          int sampleRate, bool sixteenBit, char decimalSeparator, uint32_t serial,
                                          int lowpassHz = 0);

// The raw input file's bytes for a sample: 8-bit values unchanged, 16-bit
// values with their top bit inverted (offset-binary to signed), an odd final
// byte as it is. Works in place.
void ToEncoderPcm(unsigned char* data, int size, bool sixteenBit);

// One encoding of a sample: the bitstream, the values it decodes to (the
// sample's width and layout) and how close those are to the original.
struct tEncoded {
    tMemoryStream Ogg;
    tMemoryStream Decoded;
    tSnr Snr;
};

// Runs the encoder on the sample's RawData through the work files at
// basePath (".tmp" in, ".ogg" out) and checks what it wrote: one mono
// bitstream that decodes to every value. Failures of this sample raise
// tEncoderFailure; work files that cannot be written and an encoder that
// cannot be started raise tError ("Cannot create file %s", "Create Process
// Error #...") as they would for every sample.
void EncodeWithOggenc(const tModSample& sample, const std::string& basePath, float quality, const tToldRate& told,
                      std::chrono::milliseconds timeLimit, tEncoded& result);

// Checks an encoder's output in result.Ogg: one mono bitstream that decodes
// to every value of the sample (raising tEncoderFailure when it is not). Puts
// the values in result.Decoded and their SNR in result.Snr. `between` runs
// before each piece of the decoding and may raise to end it.
void MeasureEncoding(const tModSample& sample, tEncoded& result, const std::function<void()>& between = {});
