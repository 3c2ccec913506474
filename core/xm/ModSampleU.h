// The in-memory module: a byte-for-byte image of the loaded file plus one
// tModSample per sample, with its PCM in offset-binary form. Reading and
// writing XM/OXM files, and the delta coding of stored sample data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/LittleEndian.h"
#include "core/base/Streams.h"
#include "core/xm/XmLayout.h"

// The notes a song triggers a sample with, as its patterns and its
// instrument's note-to-sample map say. Pitch-bending effects (portamento,
// arpeggio, vibrato, pitch envelopes) are not followed.
struct tPlayedNotes {
    int Count = 0;  // note triggers; 0 when the song never plays the sample
    uint8_t Lowest = 0, Highest = 0;  // pattern notes, 1 (C-0) to 96 (B-7)
    int32_t LowestRate = 0, HighestRate = 0;  // Hz, at those notes
    int32_t WeightedRate = 0;  // the rate of the mean played note (geometric mean of the rates)
    uint8_t MostUsed = 0;      // the note played most often (the lowest of equals)
    int32_t MostUsedRate = 0;
    bool operator==(const tPlayedNotes&) const = default;
};

class tModSample {
public:
    tModSample() = default;
    tModSample(const tModSample&) = delete;
    tModSample& operator=(const tModSample&) = delete;

    bool SixteenBit = false;
    int32_t DataLength = 0;
    int32_t SampleRate = 0;
    int32_t DataStart = 0;
    int32_t StoredLength = 0;
    int32_t HeaderStart = 0;
    tMemoryStream RawData;  // offset-binary values; size == DataLength
    std::string Name;

    // The header's pitch fields, from which SampleRate (the rate of C-4) and
    // the rate of every other note follow.
    int8_t RelativeNote = 0;
    int8_t Finetune = 0;
    // The notes the song plays this sample with (core/xm/SongPatterns.h).
    tPlayedNotes Played;

    // Header values beyond the few above, read for the rules about what may
    // be compressed and how well; the writer never changes them.
    bool Stereo = false;      // left half then right half, each delta-coded on its own
    uint8_t LoopType = 0;     // 0 none, 1 forward, 2 ping-pong
    uint32_t LoopStart = 0;   // in bytes, as the header stores it
    uint32_t LoopLength = 0;  // in bytes
    // How the block was stored in the loaded file. An ADPCM block is written
    // back as it came: players size it by the header's mark, not its length.
    // An Ogg sample block's bitstream stays in the file image
    // (LoadedOggStream).
    enum class tForm : uint8_t { Delta, Ogg, Adpcm } LoadedForm = tForm::Delta;

    void SetDataLength(int32_t length);
    void SetSixteenBit(bool flag) { SixteenBit = flag; }
    void WriteDelta8(tStream& destination) const;
    void WriteDelta16(tStream& destination) const;
    // The stored data block: an Ogg sample block of `ogg` when it is given
    // and the sample holds values, else deltas.
    void WriteData(tStream& destination, const tMemoryStream* ogg) const;
    // Fills RawData (already sized) from one Ogg Vorbis bitstream, as
    // StoreDecodedValues lays values out.
    void DecodeOgg(tMemoryStream& source);
};

// Puts decoded values of the sample's width into its RawData (sized to
// DataLength). One channel: value by value. Two channels (a stereo sample):
// the left values into the first half and the right ones into the second,
// each half floor(DataLength / (2 * bytes per value)) values. Values beyond
// the room are ignored; when the values are short, the rest of each part
// becomes silence. Bytes after the last whole value are left alone.
void StoreDecodedValues(const tMemoryStream& values, int channels, tModSample& sample);

// The values a bitstream of the sample decodes to, laid out as RawData is
// (see StoreDecodedValues); empty when the bitstream is. Returns the count of
// values the stream really gave. For the display and the quality figure.
int64_t DecodeOggData(const tModSample& sample, const tMemoryStream& ogg, tMemoryStream& values);

// What the writer stores for each sample, by index: the bitstream of its Ogg
// sample block, or null (or no entry) for deltas. An ADPCM block goes back
// as it came and an empty sample is an empty block, whatever their entry.
using tOggBlocks = std::vector<const tMemoryStream*>;

class tModule {
public:
    tModule() = default;
    virtual ~tModule() = default;
    tModule(const tModule&) = delete;
    tModule& operator=(const tModule&) = delete;

    virtual void LoadFromStream(tStream& source) = 0;
    virtual void SaveToStream(tStream& destination, const tOggBlocks& ogg) const = 0;

    std::string ModuleTitle;
    std::vector<std::unique_ptr<tModSample>> Samples;
    tMemoryStream FileImage;
};

class tXMModule : public tModule {
public:
    void LoadFromStream(tStream& source) override;
    void SaveToStream(tStream& destination, const tOggBlocks& ogg) const override;
    // The number of bytes SaveToStream writes; fails as it would.
    int64_t SavedSize(const tOggBlocks& ogg) const;

    // Most bytes of sample data (RawData, all samples together) a load may
    // produce; see xm::kMaxSampleDataBytes.
    int64_t SampleDataLimit;
    // Set to false before a load to list a module without holding its
    // audio: every block is read and checked as usual (an Ogg sample block
    // is decoded to learn its length), but each sample keeps only its
    // fields; DataLength is its length, RawData stays empty.
    // Such a module cannot be saved.
    bool KeepSampleData = true;
    // Set with KeepSampleData false to learn only how much a load would
    // hold, without decoding (a batch weighs a file before it loads it): an
    // Ogg sample block's DataLength is then its prefix's claim, what the
    // load would allocate (OggSampleBlockWeight); the block is not checked
    // beyond that.
    bool WeighOnly = false;
    tXMModule();

    // The file the module was read from, as it was when it was opened (not
    // Known for a module read from memory): a save over that file checks
    // that nobody changed it meanwhile (see SaveFileAtomically).
    tFileIdentity ReadFrom;

    // Where the loaded file's blocks lie, and its version. The song reader
    // (core/xm/SongPatterns.h) reads notes from the patterns and
    // instruments recorded here and never walks the file itself.
    tXMLayout Layout;
};

// The bytes a loaded module holds: its file image and every sample's values,
// and a copy of each bitstream it came with (what a pass's results start
// from). Of a module loaded to be weighed (WeighOnly), what its load would
// hold.
int64_t HeldBytes(const tXMModule& module);

// "Sample data passes the limit of N bytes per module at <what>".
std::string SampleDataLimitMessage(const std::string& what, int64_t limit);

// Delta coding of stored sample data, in place. The running value starts at
// the offset-binary zero (128 / 32768) and wraps at the sample width, so any
// byte sequence decodes and encodes back to itself.
// Decoding reads deltas from `from` and writes values to `to`, which may be
// the same buffer.
void DecodeDelta8(const uint8_t* from, uint8_t* to, size_t count);
void DecodeDelta16(const uint8_t* from, uint8_t* to, size_t valueCount);  // little-endian values
inline void DecodeDelta8(uint8_t* data, size_t count) { DecodeDelta8(data, data, count); }
inline void DecodeDelta16(uint8_t* data, size_t valueCount) { DecodeDelta16(data, data, valueCount); }
void EncodeDelta8(const uint8_t* values, uint8_t* out, size_t count, uint8_t& previous);
void EncodeDelta16(const uint8_t* values, uint8_t* out, size_t valueCount, uint16_t& previous);

// 4-bit ADPCM as some trackers pack 8-bit samples: a table of 16 signed
// deltas, then one 4-bit index into it per value, low nibble first. The value
// starts at 0 and each index adds its delta (wrapping at 8 bits). Writes
// `count` offset-binary values; the block holds AdpcmBlockSize(count) bytes.
void DecodeAdpcm(const uint8_t* block, uint8_t* to, size_t count);
inline int64_t AdpcmBlockSize(int64_t count) { return 16 + (count + 1) / 2; }

// The bitstream of the sample's Ogg sample block in the module's file image
// (after the length prefix); empty when the block held none or the module
// does not hold its values (KeepSampleData).
std::pair<const uint8_t*, int64_t> LoadedOggStream(const tXMModule& module, const tModSample& sample);

// A block is an Ogg sample block when it is longer than 8 bytes and its
// bytes 4 to 7 are "OggS"; any other block holds deltas.
bool IsOggSampleBlock(const tMemoryStream& image, int64_t start, int64_t length);

// The playback rate of a sample's base note from its header's relative note
// and finetune (both signed bytes).
int32_t SampleRateFromNote(int8_t relativeNote, int8_t finetune);

// Byte layout of the XM file, as far as this program interprets it.
namespace xm {
// Multi-byte integers are little-endian (core/base/LittleEndian.h).
inline constexpr char kMagic[] = "Extended Module: ";
inline constexpr int kMagicSize = 17;
// What a file without that start is refused with, before the reason ("the
// file is empty", "it does not start with 'Extended Module: '"); callers may
// match it.
inline constexpr char kNotXmMessage[] = "Not a valid XM header";
// Song header.
inline constexpr int kTitleOffset = 17;
inline constexpr int kTitleSize = 20;
inline constexpr int kVersionOffset = 58;
inline constexpr int kHeaderSizeOffset = 60;
inline constexpr int kPatternCountOffset = 70;
inline constexpr int kInstrumentCountOffset = 72;
inline constexpr int kSongHeaderUsed = 74;  // every byte the reader interprets lies before this
// Read by the song reader only (core/xm/SongPatterns.h).
inline constexpr int kSongLengthOffset = 64;   // u16: entries of the order table that play
inline constexpr int kChannelCountOffset = 68;  // u16
inline constexpr int kFlagsOffset = 74;        // u16
inline constexpr uint16_t kLinearFrequencies = 0x0001;  // else Amiga periods
inline constexpr int kOrderTableOffset = 80;   // one pattern number per byte
inline constexpr int kOrderTableSize = 256;
// Pattern block.
inline constexpr int kPatternHeaderLengthOffset = 0;
inline constexpr int kPackedSizeOffset = 7;
inline constexpr int kPatternHeaderUsed = 9;
// Instrument block.
inline constexpr int kInstrumentHeaderSizeOffset = 0;
inline constexpr int kSampleCountOffset = 27;
inline constexpr int kSampleHeaderSizeOffset = 29;
inline constexpr int kInstrumentUsedNoSamples = 29;  // the sample header size is read only when there are samples
inline constexpr int kInstrumentUsed = 33;
// The note-to-sample map: one sample number (within the instrument) per
// note from C-0 to B-7, right after the sample header size field.
inline constexpr int kNoteMapOffset = 33;
inline constexpr int kNoteMapSize = 96;
// Sample header.
inline constexpr int kSampleLengthOffset = 0;
inline constexpr int kFinetuneOffset = 13;
inline constexpr int kTypeOffset = 14;
inline constexpr int kLoopStartOffset = 4;
inline constexpr int kLoopLengthOffset = 8;
inline constexpr uint8_t kLoopTypeMask = 0x03;
inline constexpr uint8_t kSixteenBitFlag = 0x10;
inline constexpr uint8_t kStereoFlag = 0x20;
inline constexpr int kRelativeNoteOffset = 16;
inline constexpr int kReservedOffset = 17;
// Some trackers mark an 8-bit sample packed with their 4-bit ADPCM by this
// reserved byte; such a block is shorter than its length field says.
inline constexpr uint8_t kAdpcmMark = 0xAD;
inline constexpr int kAdpcmTableSize = 16;
inline constexpr int kSampleNameOffset = 18;
inline constexpr int kSampleNameSize = 22;
inline constexpr int kSampleHeaderUsed = 40;
// Ogg sample block: 4-byte uncompressed length, then the bitstream.
inline constexpr int kOggPrefixSize = 4;
inline constexpr char kOggCapture[] = "OggS";
// Header sizes from 1 to 39 let sample headers overlap, so a small file can
// declare any number of samples; no tracker writes more than a few thousand.
inline constexpr int64_t kMaxSamples = 65536;
// An Ogg sample block's prefix claims a length that only decoding can
// confirm, and a small bitstream can decode to gigabytes. No real module
// comes near a gigabyte of sample data; a load stops there, well before the
// machine's memory.
inline constexpr int64_t kMaxSampleDataBytes = int64_t{1} << 30;
}  // namespace xm
