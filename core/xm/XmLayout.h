// Where the blocks of a loaded XM file lie: the reader records them, and the
// writer needs them to lay an XM 1.02/1.03 file out again in the 1.04 order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xm {
// Versions 1.02 and 1.03 store every instrument (its header and its sample
// headers) before the patterns, and every sample's data after the patterns.
// From 1.04 on the patterns come first and each instrument is followed by
// its samples' data. Players read Ogg sample blocks in the 1.04 order only.
inline constexpr uint16_t kVersion102 = 0x0102;
inline constexpr uint16_t kVersion104 = 0x0104;
// The oldest version read: earlier ones are known from no tracker's files.
inline constexpr uint16_t kOldestVersion = kVersion102;
inline bool HasOldLayout(uint16_t version) { return version < kVersion104; }

// Pattern header. 1.02 keeps the row count less one in one byte, so its
// header has 8 bytes and the packed size stands at offset 6; from 1.03 on
// the row count is a u16 and the header has 9 bytes.
inline constexpr int kPackingOffset = 4;
inline constexpr int kRowsOffset = 5;
inline constexpr int kPackedSizeOffset102 = 6;
inline constexpr int kPatternHeaderUsed102 = 8;
}  // namespace xm

// One pattern block: its header (HeaderLength bytes as the length field
// says) at Start, then PackedSize bytes of pattern data.
struct tXMPatternPlace {
    int32_t Start = 0;
    uint32_t HeaderLength = 0;
    uint16_t PackedSize = 0;
    int Rows = 0;  // as the header says (1.02: the byte plus one)
};

// One instrument: its header at Start, HeaderSize bytes, then SampleCount
// sample headers SampleHeaderSize bytes apart (the header's field, or 40
// where the field holds less, as players read it); its samples are Samples[
// FirstSample ...] of the module.
struct tXMInstrumentPlace {
    int32_t Start = 0;
    uint32_t HeaderSize = 0;
    int SampleCount = 0;
    uint32_t SampleHeaderSize = 0;
    size_t FirstSample = 0;
};

struct tXMLayout {
    uint16_t Version = xm::kVersion104;
    int32_t SongHeaderEnd = 0;  // the first block after the song header
    std::vector<tXMPatternPlace> Patterns;
    std::vector<tXMInstrumentPlace> Instruments;
    // The file ends inside an instrument header, before its sample count:
    // the instruments end there and the bytes pass through.
    bool InstrumentsCut = false;
    // The file ends inside the data block of its last sample (deltas of
    // one channel), as a tracker or a transfer that stopped writing leaves
    // it: the bytes missing there, which the sample holds as silence, and
    // what that note says ("the file ends N bytes short of the end of sample
    // S of instrument I: they are read as silence"). 0 and empty otherwise.
    int32_t SampleBytesMissing = 0;
    std::string SampleCutNote;
    // Where the blocks the headers declare end: what follows is trailing
    // bytes (or, after a cut instrument, the rest of the file).
    int32_t BlocksEnd = 0;
};
