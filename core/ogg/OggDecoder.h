// Decoding the Ogg Vorbis bitstream of a compressed sample through
// libvorbisfile, reading the bitstream from a memory stream. It knows bytes
// and values, not modules: the container stores what it decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <vorbis/vorbisfile.h>

#include "core/base/Streams.h"

// The library's name for one of its result codes, "Unknown" for any other.
std::string VorbisErrorName(int32_t code);
// What a result code means, in a few words ("the Vorbis headers are damaged").
std::string VorbisErrorReason(int32_t code);

// A decode that failed with one of the library's result codes; the message
// is the code's name.
class tVorbisError : public tError {
public:
    explicit tVorbisError(int32_t code) : tError(VorbisErrorName(code)), Code(code) {}
    int32_t Code;
};

// The adapter through which the library reads a tStream (its data source).
size_t StreamRead(void* destination, size_t itemSize, size_t itemCount, void* dataSource);
int StreamSeek(void* dataSource, ogg_int64_t offset, int origin);
int StreamClose(void* dataSource);  // destroys the stream
long StreamTell(void* dataSource);
extern const ov_callbacks StreamCallbacks;

// Size of the transfer buffer that decoded PCM passes through.
inline constexpr int kDecodeBufferSize = 4096;

// What a bitstream declares before any audio, read from its pages and its
// setup header without setting up a decoder.
struct tBitstreamLayout {
    int Streams = 0;              // logical streams: beginning-of-stream pages
    bool Interleaved = false;     // a stream began while another was still open
    int64_t CodebookEntries = 0;  // entries of all codebooks the setup header declares
    // The widest residue range (end - begin) the setup header declares, -1
    // when it could not be read that far.
    int64_t WidestResidue = -1;
};
tBitstreamLayout InspectBitstream(const uint8_t* data, int32_t size);
// The widest residue range a setup header packet declares, -1 when it
// cannot be read that far.
int64_t SetupHeaderWidestResidue(const uint8_t* packet, int32_t size);

// What a bitstream's pages say of its audio without decoding it: its
// channels, from the identification header on its first page, and its
// length in frames, the granule position of its last whole page (the
// stream's end). -1 where the pages do not say. A damaged or crafted stream
// may decode to other lengths: this only weighs it.
struct tPagedLength {
    int Channels = -1;
    int64_t Frames = -1;
};
tPagedLength PagedLength(const uint8_t* data, int32_t size);

// The decoder sets up every codebook a setup header declares, at some bytes
// per entry, before it finds a header cut short: a few hundred bytes can ask
// for gigabytes. The encoders' own books have a few thousand entries all
// told; a bitstream that declares more than this is refused.
inline constexpr int64_t kMaxCodebookEntries = int64_t{1} << 20;

// The decoder that libxmp 4.5 (Debian 12's, and many games') bundles refuses
// a stream whose setup header declares a residue range wider than this;
// oggenc writes such ranges at qualities below 0 for rates from about 30 kHz.
inline constexpr int64_t kLibxmp45WidestResidue = 1024;

// A bitstream refused before decoding (chained streams, codebooks beyond
// kMaxCodebookEntries); the message says why without naming the sample.
class tBitstreamRefusal : public tError {
public:
    using tError::tError;
};

// One opened bitstream. The constructor copies the bytes into a memory
// stream of its own, which the library reads through the adapter, and opens
// it; a failed open raises the result code's name. A bitstream of chained
// streams or of codebooks beyond the limit raises tBitstreamRefusal first.
class tVorbisStream {
public:
    tVorbisStream(const uint8_t* bitstream, int32_t size);
    ~tVorbisStream();
    tVorbisStream(const tVorbisStream&) = delete;
    tVorbisStream& operator=(const tVorbisStream&) = delete;

    int Channels() const { return channels_; }
    // Decodes up to maxValues more values (the channels interleaved, as the
    // library delivers them) and appends them to out at the given width:
    // 16-bit little-endian offset-binary, or 8-bit offset-binary (the high
    // byte of each decoded value). Stops at the end of the stream or once
    // maxValues are out, so nothing beyond the limit is ever decoded or held.
    // Returns the number of values appended. A decode error raises the
    // result code's name.
    int64_t ReadValues(tMemoryStream& out, bool sixteenBit, int64_t maxValues);
    // The same, handing each chunk of values (at most kDecodeBufferSize / 2,
    // whole frames) to sink instead of keeping them.
    using tValueSink = std::function<void(const uint8_t* values, int count)>;
    int64_t ReadValues(bool sixteenBit, int64_t maxValues, const tValueSink& sink);

private:
    OggVorbis_File handle_{};
    int channels_ = 0;
};

// Decodes the stream straight into out, laid out as a sample's RawData is:
// one channel value by value, two channels as a left half then a right half
// of perChannel values each, without a copy in between. Returns the values
// the stream gave; FillLayoutSilence then makes the rest of each channel
// silence.
int64_t DecodeIntoLayout(tVorbisStream& stream, int channels, bool sixteenBit, uint8_t* out, int64_t perChannel);
void FillLayoutSilence(int channels, bool sixteenBit, uint8_t* out, int64_t perChannel, int64_t got);

// A bitstream decoded: its channel count, and up to the values asked for
// as the library delivers them (the channels interleaved, at the width
// asked for; see tVorbisStream::ReadValues).
struct tDecodedAudio {
    int Channels = 0;
    tMemoryStream Values;
};
tDecodedAudio DecodeBitstream(const uint8_t* bitstream, int32_t size, bool sixteenBit, int64_t maxValues);
