// Decoding the Ogg Vorbis bitstream of a compressed sample through
// libvorbisfile, reading the bitstream from a memory stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vorbis/vorbisfile.h>

#include "container/Streams.h"

// The library's name for one of its result codes, "Unknown" for any other.
std::string VorbisErrorName(int32_t code);

// The adapter through which the library reads a tStream (its data source).
size_t StreamRead(void* destination, size_t itemSize, size_t itemCount, void* dataSource);
int StreamSeek(void* dataSource, ogg_int64_t offset, int origin);
int StreamClose(void* dataSource);  // destroys the stream
long StreamTell(void* dataSource);
extern const ov_callbacks StreamCallbacks;

// Size of the transfer buffer that decoded PCM passes through.
inline constexpr int kDecodeBufferSize = 4096;

// Decodes the whole bitstream held in source (read from its first byte,
// left at its end) into pcm: 16-bit little-endian offset-binary values in
// the order the library delivers them. Fails with the result code's name.
void DecodeVorbisPcm(tMemoryStream& source, tMemoryStream& pcm);

class tModSample;
// Puts decoded PCM into the sample's RawData (sized to DataLength) in the
// sample's width: 16-bit values as they are, 8-bit as each value's high
// byte. Values beyond DataLength are ignored; when the PCM is short, the
// rest becomes silence. The odd final byte of a 16-bit sample is left alone.
void StoreDecodedPcm(const tMemoryStream& pcm, tModSample& sample);
