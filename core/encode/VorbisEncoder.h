// Compressing one sample in this process through libvorbisenc. For the same
// values, rate, width, quality and serial it writes the very bytes that
// oggenc (vorbis-tools 1.4.2) writes for the arguments EncoderArguments
// gives, without work files or a child process. Which of the two encoders a
// sample goes through is chosen here too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Streams.h"
#include "core/encode/EncodeOgg.h"

class tModSample;

enum class tEncoderKind {
    Libvorbisenc,  // in this process
    Oggenc,        // the external program, through the work files
};

// "libvorbisenc" or "oggenc", as the command line names them.
const char* EncoderKindName(tEncoderKind kind);

// What may end an encoding early. Past the time limit the sample fails
// ("Encoder failed: no result after N s; stopped"); a stop flag set by
// another thread (Stop in the window, Ctrl-C) ends it with
// tEncodingStopped. Both are looked at between blocks of
// kVorbisFeedValues values, a few milliseconds apart at most.
struct tEncodeLimits {
    std::chrono::milliseconds TimeLimit{0};  // 0: none
    const std::atomic<bool>* Stop = nullptr;
};

// An encoding ended by the stop flag: no sample failed, the pass was
// stopped, so it is raised past the sample.
class tEncodingStopped : public tError {
public:
    tEncodingStopped() : tError("Stopped") {}
};

// oggenc hands its input to libvorbis this many values at a time, and the
// bytes of a bitstream depend on it: the same feed gives the same bytes.
inline constexpr int kVorbisFeedValues = 1024;

// The base quality libvorbisenc is given for an encoder quality: oggenc reads
// "-q" into a float and multiplies it by 0.1 in double; above 1 it gives 1.
float VorbisBaseQuality(float quality);

// Encodes `bytes` bytes of offset-binary values (8-bit, or 16-bit
// little-endian whose odd last byte belongs to no value) as one mono
// bitstream at this rate and quality with this stream serial number, into
// out (replaced). libvorbisenc refusing the rate or quality raises
// tEncoderFailure ("libvorbisenc refused 250000 Hz at q0 (OV_EIMPL)").
// Holds no float copy of the values: they go in kVorbisFeedValues at a time.
void EncodeVorbis(const uint8_t* values, int64_t bytes, bool sixteenBit, int rate, float quality, int lowpassHz,
                  uint32_t serial, const tEncodeLimits& limits, tMemoryStream& out);

// The low-pass in Hz of the told rate that puts the encoder's cut where it
// would sit were it told lowpassRate instead (the rate of the lowest note a
// song plays the sample with), so that the treble heard at that note stays;
// 0 (the encoder's own) when lowpassRate is 0 or not below the told rate.
// Both encoders are given it: libvorbisenc through OV_ECTL_LOWPASS_SET,
// oggenc through "--advanced-encode-option lowpass_frequency=" (in kHz,
// which LowpassKhz gives and oggenc's atof reads back to the same double).
int EncoderLowpassHz(int toldRate, int lowpassRate, float quality);
double LowpassKhz(int lowpassHz);

// The setup header (the third header packet) of every bitstream at this
// rate, quality and low-pass: it depends on nothing else, so its codebooks
// and residue ranges can be looked at before any audio is encoded. Raises as
// EncodeVorbis does when libvorbisenc refuses them.
std::vector<uint8_t> VorbisSetupHeader(int rate, float quality, int lowpassHz = 0);

// The sample's RawData through EncodeVorbis, at the told rate (at most
// kMaxEncoderRate) with EncoderSerial's serial, then checked and measured as
// EncodeWithOggenc's output is: one mono bitstream that decodes to every
// value, and its SNR.
void EncodeWithLibvorbisenc(const tModSample& sample, float quality, const tToldRate& told, const tEncodeLimits& limits,
                            tEncoded& result);

// One encoding of the sample by the chosen encoder. oggenc works through the
// work files at basePath (libvorbisenc needs none) and may raise what
// EncodeWithOggenc raises; both raise tEncoderFailure for this sample's
// failures and tEncodingStopped once the stop flag is set.
void EncodeSample(const tModSample& sample, tEncoderKind encoder, const std::string& basePath, float quality,
                  const tToldRate& told, const tEncodeLimits& limits, tEncoded& result);
