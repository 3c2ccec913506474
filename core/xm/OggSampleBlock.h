// The reader's branch for Ogg sample blocks.
#pragma once

#include <cstdint>
#include <string>

#include "core/xm/ModSampleU.h"

// The reader's branch for an Ogg sample block of `length` bytes at `block`
// (prefix, then bitstream). The prefix claims the sample's length in bytes;
// at most that much is decoded, and no more than the module's sample data
// limit leaves (`used` of `limit` bytes are taken by earlier samples).
// Refuses a chained bitstream, a channel count the sample cannot take, a
// stream that gives less than half of what the prefix claims (a little less
// is a damaged page: the rest becomes silence) and a sample past the limit.
// `what` names the sample in messages; a decoder's result code is given with
// the block, its offset and what the code means. Decodes straight into
// RawData: the audio is held once. Leaves DataLength and RawData at the
// prefix's length; the bitstream stays in the file image (LoadedOggStream),
// so that saving the module again can write it back as it came instead of
// encoding lossy audio once more. Without keepValues the stream is decoded
// and checked the same way but nothing is kept: DataLength is set, RawData
// stays empty.
void LoadOggSampleBlock(tModSample& sample, const uint8_t* block, int32_t length, int64_t used, int64_t limit,
                        const std::string& what, bool keepValues = true);

// The bytes the values of an Ogg sample block of `length` bytes at `block`
// would take once loaded, found without decoding: the length its prefix
// declares, which the load allocates before it reads a page, whatever the
// stream's pages (their granule positions) say it holds. For weighing a
// module before it is loaded.
int64_t OggSampleBlockWeight(const tModSample& sample, const uint8_t* block, int32_t length);
