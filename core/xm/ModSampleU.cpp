// Reading and writing XM/OXM files, and the delta coding of sample data.
#include "core/xm/ModSampleU.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "core/xm/DeltaPaths.h"
#include "core/xm/OggSampleBlock.h"
#include "core/xm/SongPatterns.h"

namespace {

using le::PutU16;
using le::PutU32;
using le::U16At;
using le::U32At;

// Text of single-byte characters up to the first NUL, at most size bytes.
std::string FixedText(const uint8_t* p, int size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(size)));
    return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : static_cast<size_t>(size));
}

// A position plus sizes from the file: positions are signed 32-bit. `what`
// names the sizes' field for the message.
int32_t MoveTarget(const std::string& what, int64_t position, int64_t a, int64_t b = 0) {
    const int64_t target = position + a + b;
    if (target > INT32_MAX)
        throw tError("Range check error: " + what + " leads from offset " + std::to_string(position) + " to " +
                     std::to_string(target) + ", past the largest offset of a module (2147483647)");
    return static_cast<int32_t>(target);
}

// The file image with bounds checks: every access names what it needs and
// where, and fails cleanly when the file ends early.
class tImage {
public:
    explicit tImage(const tMemoryStream& image) : data_(image.Memory()), size_(image.GetSize()) {}
    int32_t size() const { return size_; }
    bool Has(int64_t position, int64_t count) const { return position >= 0 && count >= 0 && position + count <= size_; }
    const uint8_t* Need(int64_t position, int64_t count, const std::string& what) const {
        if (!Has(position, count))
            throw tError("Unexpected end of file: " + what + " needs " + std::to_string(count) + " bytes at offset " +
                         std::to_string(position) + ", the file has " + std::to_string(size_));
        return data_ + position;
    }

private:
    const uint8_t* data_;
    int32_t size_;
};

// Error texts count as trackers show them: patterns from 0, instruments from 1,
// samples within an instrument from 0.
std::string PatternName(int n) { return "pattern " + std::to_string(n); }
std::string InstrumentName(int n) { return "instrument " + std::to_string(n + 1); }
std::string SampleName(int s, int n) { return "sample " + std::to_string(s) + " of " + InstrumentName(n); }

constexpr int32_t kDeltaChunk = 1 << 16;

}  // namespace

bool IsOggSampleBlock(const tMemoryStream& image, int64_t start, int64_t length) {
    return length > 8 && start >= 0 && start + 8 <= image.GetSize() &&
           std::memcmp(image.Memory() + start + xm::kOggPrefixSize, xm::kOggCapture, 4) == 0;
}

// ---------------------------------------------------------------------------
// Delta coding

// The running value is a prefix sum of the deltas. With SSE2 it is taken 16
// bytes at a time: log-step shifted adds inside the register, then the
// carry of the previous block added to every lane.
namespace {

uint8_t DecodeDelta8Tail(const uint8_t* from, uint8_t* to, size_t i, size_t count, uint8_t running) {
    for (; i < count; ++i) {
        running = static_cast<uint8_t>(running + from[i]);
        to[i] = running;
    }
    return running;
}

#ifdef __SSE2__
// In-block prefix sums of 16 deltas.
inline __m128i PrefixSum8(__m128i x) {
    x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    return _mm_add_epi8(x, _mm_slli_si128(x, 8));
}

void DecodeDelta8Sse2(const uint8_t* from, uint8_t* to, size_t count) {
    size_t i = 0;
    __m128i carry = _mm_set1_epi8(static_cast<char>(128));
    for (; i + 16 <= count; i += 16) {
        const __m128i x = PrefixSum8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        // The block's own total, broadcast: the carry then depends on one add per block.
        __m128i total = _mm_srli_si128(x, 15);
        total = _mm_unpacklo_epi8(total, total);
        total = _mm_unpacklo_epi16(total, total);
        total = _mm_shuffle_epi32(total, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_add_epi8(x, carry));
        carry = _mm_add_epi8(carry, total);
    }
    DecodeDelta8Tail(from, to, i, count, static_cast<uint8_t>(_mm_cvtsi128_si32(carry)));
}

// The same with one byte shuffle for the broadcast (three SSE2 shuffles
// made 8-bit samples a third slower to load than 16-bit ones), two blocks
// a step.
__attribute__((target("ssse3"))) void DecodeDelta8Ssse3(const uint8_t* from, uint8_t* to, size_t count) {
    size_t i = 0;
    __m128i carry = _mm_set1_epi8(static_cast<char>(128));
    const __m128i last = _mm_set1_epi8(15);
    for (; i + 32 <= count; i += 32) {
        const __m128i x = PrefixSum8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        const __m128i y = PrefixSum8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16)));
        const __m128i middle = _mm_add_epi8(carry, _mm_shuffle_epi8(x, last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_add_epi8(x, carry));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), _mm_add_epi8(y, middle));
        carry = _mm_add_epi8(middle, _mm_shuffle_epi8(y, last));
    }
    DecodeDelta8Tail(from, to, i, count, static_cast<uint8_t>(_mm_cvtsi128_si32(carry)));
}
#endif

}  // namespace

std::vector<tDeltaPath> DeltaPaths() {
    std::vector<tDeltaPath> paths = {tDeltaPath::Plain};
#ifdef __SSE2__
    paths.push_back(tDeltaPath::Sse2);
    if (__builtin_cpu_supports("ssse3")) paths.push_back(tDeltaPath::Ssse3);
#endif
    return paths;
}

void DecodeDelta8By([[maybe_unused]] tDeltaPath path, const uint8_t* from, uint8_t* to, size_t count) {
#ifdef __SSE2__
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (path == tDeltaPath::Ssse3 && ssse3) return DecodeDelta8Ssse3(from, to, count);
    if (path == tDeltaPath::Sse2) return DecodeDelta8Sse2(from, to, count);
#endif
    DecodeDelta8Tail(from, to, 0, count, 128);
}

void DecodeDelta8(const uint8_t* from, uint8_t* to, size_t count) {
    static const tDeltaPath fastest = DeltaPaths().back();
    DecodeDelta8By(fastest, from, to, count);
}

void DecodeDelta16(const uint8_t* from, uint8_t* to, size_t valueCount) {
    uint16_t running = 32768;
    size_t i = 0;
#ifdef __SSE2__
    __m128i carry = _mm_set1_epi16(static_cast<short>(running));
    for (; i + 8 <= valueCount; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * i));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        const __m128i total = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i), _mm_add_epi16(x, carry));
        carry = _mm_add_epi16(carry, total);
    }
    running = static_cast<uint16_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < valueCount; ++i) {
        running = static_cast<uint16_t>(running + U16At(from + 2 * i));
        PutU16(to + 2 * i, running);
    }
}

// Each delta is a value minus the one before it: with SSE2, 16 bytes at a
// time against the same bytes loaded one value earlier.
void EncodeDelta8(const uint8_t* values, uint8_t* out, size_t count, uint8_t& previous) {
    if (count == 0) return;
    out[0] = static_cast<uint8_t>(values[0] - previous);
    size_t i = 1;
#ifdef __SSE2__
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, p));
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<uint8_t>(values[i] - values[i - 1]);
    previous = values[count - 1];
}

void EncodeDelta16(const uint8_t* values, uint8_t* out, size_t valueCount, uint16_t& previous) {
    if (valueCount == 0) return;
    PutU16(out, static_cast<uint16_t>(U16At(values) - previous));
    size_t i = 1;
#ifdef __SSE2__
    for (; i + 8 <= valueCount; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i - 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_sub_epi16(v, p));
    }
#endif
    for (; i < valueCount; ++i) {
        PutU16(out + 2 * i, static_cast<uint16_t>(U16At(values + 2 * i) - U16At(values + 2 * i - 2)));
    }
    previous = U16At(values + 2 * valueCount - 2);
}

int32_t SampleRateFromNote(int8_t relativeNote, int8_t finetune) {
    const int h = finetune / 2;  // truncates toward zero
    const int period = 4608 - 64 * relativeNote - h;
    const float x = static_cast<float>((4608 - period) / 768.0);
    const float y = static_cast<float>(std::exp2(static_cast<double>(x)));
    // y * 8363 is exact in double; nearbyint rounds halves to even.
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(y) * 8363.0));
}

// ---------------------------------------------------------------------------
// tModSample

void tModSample::SetDataLength(int32_t length) {
    if (length < 0) throw tError(kOutOfMemoryMessage);
    DataLength = length;
    RawData.SetSize(length);
}

namespace {

// Encodes `values` values of RawData from byte `from` as deltas, starting
// against the offset-binary zero, in pieces of kDeltaChunk bytes.
void WriteDeltaRun(const tMemoryStream& raw, int32_t from, int32_t values, bool sixteenBit, tStream& destination) {
    const int32_t bytesPerValue = sixteenBit ? 2 : 1;
    const int32_t valuesPerChunk = kDeltaChunk / bytesPerValue;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(values, valuesPerChunk)) * static_cast<size_t>(bytesPerValue));
    uint8_t previous8 = 128;
    uint16_t previous16 = 32768;
    for (int32_t done = 0; done < values;) {
        const int32_t n = std::min(values - done, valuesPerChunk);
        const uint8_t* in = raw.Memory() + from + done * bytesPerValue;
        if (sixteenBit) EncodeDelta16(in, chunk.data(), static_cast<size_t>(n), previous16);
        else EncodeDelta8(in, chunk.data(), static_cast<size_t>(n), previous8);
        destination.WriteBuffer(chunk.data(), n * bytesPerValue);
        done += n;
    }
}

}  // namespace

void tModSample::WriteDelta8(tStream& destination) const {
    WriteDeltaRun(RawData, 0, RawData.GetSize(), false, destination);
}

void tModSample::WriteDelta16(tStream& destination) const {
    WriteDeltaRun(RawData, 0, RawData.GetSize() / 2, true, destination);
}

void tModSample::WriteData(tStream& destination, const tMemoryStream* ogg) const {
    const int32_t size = RawData.GetSize();
    // An empty sample is an empty block, whatever it is ticked for.
    if (ogg && size > 0) {
        uint8_t prefix[4];
        PutU32(prefix, static_cast<uint32_t>(size));
        destination.WriteBuffer(prefix, 4);
        destination.WriteBuffer(ogg->Memory(), ogg->GetSize());
        return;
    }
    // A stereo sample is two runs, each starting again from zero.
    const int32_t bytesPerValue = SixteenBit ? 2 : 1;
    const int32_t run = size / (bytesPerValue * (Stereo ? 2 : 1));
    WriteDeltaRun(RawData, 0, run, SixteenBit, destination);
    int32_t done = run * bytesPerValue;
    if (Stereo) {
        WriteDeltaRun(RawData, done, run, SixteenBit, destination);
        done += run * bytesPerValue;
    }
    // Bytes after the last whole value belong to no value; the reader kept
    // them as stored, so writing them back keeps such files byte for byte.
    if (done < size) destination.WriteBuffer(RawData.Memory() + done, size - done);
}

// ---------------------------------------------------------------------------
// Reading

tXMModule::tXMModule() : SampleDataLimit(xm::kMaxSampleDataBytes) {}

std::string SampleDataLimitMessage(const std::string& what, int64_t limit) {
    return "Sample data passes the limit of " + std::to_string(limit) + " bytes per module at " + what;
}

void DecodeAdpcm(const uint8_t* block, uint8_t* to, size_t count) {
    const uint8_t* table = block;
    const uint8_t* nibbles = block + xm::kAdpcmTableSize;
    uint8_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t pair = nibbles[i / 2];
        value = static_cast<uint8_t>(value + table[i % 2 == 0 ? pair & 0x0F : pair >> 4]);
        to[i] = static_cast<uint8_t>(value + 128);
    }
}

namespace {

// Delta-coded values of one run (a mono sample, or one half of a stereo one).
void DecodeDeltaRun(const uint8_t* from, uint8_t* to, size_t values, bool sixteenBit) {
    if (sixteenBit) DecodeDelta16(from, to, values);
    else DecodeDelta8(from, to, values);
}

// Whole values per run of a delta block of `length` bytes: a stereo sample
// holds two runs, its left half then its right half. Bytes after the last
// run belong to no value and are kept as stored.
int64_t ValuesPerRun(int64_t length, bool sixteenBit, bool stereo) {
    return length / ((sixteenBit ? 2 : 1) * (stereo ? 2 : 1));
}

// A delta block of DataLength bytes into the sample's RawData (sized to it).
void DecodeDeltaBlock(const uint8_t* block, tModSample& smp) {
    const int64_t length = smp.DataLength;
    uint8_t* raw = smp.RawData.Memory();
    const int64_t run = ValuesPerRun(length, smp.SixteenBit, smp.Stereo);
    const int64_t runBytes = run * (smp.SixteenBit ? 2 : 1);
    DecodeDeltaRun(block, raw, static_cast<size_t>(run), smp.SixteenBit);
    int64_t done = runBytes;
    if (smp.Stereo) {
        DecodeDeltaRun(block + runBytes, raw + runBytes, static_cast<size_t>(run), smp.SixteenBit);
        done += runBytes;
    }
    if (length > done) std::memcpy(raw + done, block + done, static_cast<size_t>(length - done));  // kept as stored
}

}  // namespace

namespace {

// What a load has read so far.
struct tLoad {
    const tImage& image;
    tXMModule& module;
    int64_t sampleBytes = 0;  // RawData of every sample so far, against SampleDataLimit
    const tModSample* last = nullptr;  // the file's last sample, once its instrument is reached
};

// The pattern blocks from `position` on; returns where they end.
int32_t ReadPatterns(tLoad& load, int32_t position, int patternCount) {
    const bool v102 = load.module.Layout.Version <= xm::kVersion102;
    const int used = v102 ? xm::kPatternHeaderUsed102 : xm::kPatternHeaderUsed;
    const int sizeOffset = v102 ? xm::kPackedSizeOffset102 : xm::kPackedSizeOffset;
    for (int p = 0; p < patternCount; ++p) {
        const uint8_t* header = load.image.Need(position, used, "the header of " + PatternName(p));
        // 1.02 keeps the row count less one in one byte.
        const int rows = v102 ? header[xm::kRowsOffset] + 1 : U16At(header + xm::kRowsOffset);
        tXMPatternPlace place{position, U32At(header + xm::kPatternHeaderLengthOffset), U16At(header + sizeOffset), rows};
        const int32_t next = MoveTarget("the sizes in the header of " + PatternName(p), position, place.HeaderLength,
                                        place.PackedSize);
        load.image.Need(position, next - position, PatternName(p));
        load.module.Layout.Patterns.push_back(place);
        position = next;
    }
    return position;
}

// The header of sample s of instrument n at h.
void ReadSampleHeader(tLoad& load, int32_t h, int s, int n) {
    auto sample = std::make_unique<tModSample>();
    sample->HeaderStart = h;
    tModSample& smp = *sample;
    load.module.Samples.push_back(std::move(sample));
    const uint8_t* sh = load.image.Need(h, xm::kSampleHeaderUsed, "the header of " + SampleName(s, n));
    smp.Name = FixedText(sh + xm::kSampleNameOffset, xm::kSampleNameSize);
    const uint8_t type = sh[xm::kTypeOffset];
    smp.SetSixteenBit((type & xm::kSixteenBitFlag) != 0);
    smp.Stereo = (type & xm::kStereoFlag) != 0;
    smp.LoopType = type & xm::kLoopTypeMask;
    smp.LoopStart = U32At(sh + xm::kLoopStartOffset);
    smp.LoopLength = U32At(sh + xm::kLoopLengthOffset);
    smp.RelativeNote = static_cast<int8_t>(sh[xm::kRelativeNoteOffset]);
    smp.Finetune = static_cast<int8_t>(sh[xm::kFinetuneOffset]);
    smp.SampleRate = SampleRateFromNote(smp.RelativeNote, smp.Finetune);
    const uint32_t length = U32At(sh + xm::kSampleLengthOffset);
    if (length > static_cast<uint32_t>(INT32_MAX))
        throw tError("Range check error: the length of " + SampleName(s, n) + " (at offset " + std::to_string(h) +
                     ") is " + std::to_string(length) + ", past the largest a module holds (2147483647)");
    // The buffer is sized once the block is known to lie inside the file.
    smp.DataLength = static_cast<int32_t>(length);
    smp.StoredLength = static_cast<int32_t>(length);
}

// The block of the file's last sample where the file ends inside it (or
// right before it): players play what is there, so the values there are
// read and the rest of the block is silence (the offset-binary zero); the
// sample keeps the length its header declares, and the module notes what is
// missing. Returns the end of the file.
int32_t ReadCutSampleBlock(tLoad& load, tModSample& smp, int32_t position, const std::string& what) {
    const int32_t length = smp.StoredLength;
    const int32_t present = load.image.size() - position;
    tXMLayout& layout = load.module.Layout;
    layout.SampleBytesMissing = length - present;
    layout.SampleCutNote = "the file ends " + std::to_string(length - present) + " bytes short of the end of " + what +
                           ": they are read as silence";
    const int64_t limit = load.module.SampleDataLimit;
    if (length > limit - load.sampleBytes) throw tError(SampleDataLimitMessage(what, limit));
    load.sampleBytes += length;
    if (!load.module.KeepSampleData) {
        smp.DataLength = length;
        return load.image.size();
    }
    smp.SetDataLength(length);
    uint8_t* raw = smp.RawData.Memory();
    const int width = smp.SixteenBit ? 2 : 1;
    const int64_t values = present / width;
    DecodeDeltaRun(load.image.Need(position, present, what), raw, static_cast<size_t>(values), smp.SixteenBit);
    for (int64_t at = values * width; at < length; ++at) raw[at] = (width == 1 || at % 2 == 1) ? 0x80 : 0x00;
    if (smp.SixteenBit && length % 2 == 1) raw[length - 1] = 0;  // the odd byte after the last value
    return load.image.size();
}

// The data block of a sample whose header is read, at `position`; returns
// where it ends. Players read Ogg sample blocks in the 1.04 layout only.
int32_t ReadSampleBlock(tLoad& load, tModSample& smp, int32_t position, const std::string& what) {
    const tImage& image = load.image;
    const int64_t limit = load.module.SampleDataLimit;
    smp.DataStart = position;
    const int32_t length = smp.StoredLength;
    const bool ogg = !xm::HasOldLayout(load.module.Layout.Version) && IsOggSampleBlock(load.module.FileImage, position, length);
    // Players unpack ADPCM for 8-bit mono samples only.
    const bool adpcm = !ogg && !smp.SixteenBit && !smp.Stereo && length > 0 &&
                       image.Need(smp.HeaderStart, xm::kSampleHeaderUsed, "")[xm::kReservedOffset] == xm::kAdpcmMark;
    // An ADPCM block is shorter than the values its length field counts.
    const int64_t blockSize = adpcm ? AdpcmBlockSize(length) : length;
    if (&smp == load.last && !ogg && !adpcm && !smp.Stereo && position <= image.size() && !image.Has(position, blockSize))
        return ReadCutSampleBlock(load, smp, position, what);
    const uint8_t* block = image.Need(position, blockSize, what);
    position = MoveTarget("the length of " + what, position, blockSize);
    if (ogg && load.module.WeighOnly && !load.module.KeepSampleData) {
        smp.LoadedForm = tModSample::tForm::Ogg;
        smp.DataLength = static_cast<int32_t>(std::min<int64_t>(OggSampleBlockWeight(smp, block, length), INT32_MAX));
    } else if (ogg) {
        smp.LoadedForm = tModSample::tForm::Ogg;
        LoadOggSampleBlock(smp, block, length, load.sampleBytes, limit, what, load.module.KeepSampleData);
    } else {
        if (length > limit - load.sampleBytes) throw tError(SampleDataLimitMessage(what, limit));
        if (!load.module.KeepSampleData) {
            // Listed, not held: the length is all that is wanted.
            smp.DataLength = length;
            if (adpcm) {
                smp.LoadedForm = tModSample::tForm::Adpcm;
                smp.StoredLength = static_cast<int32_t>(blockSize);
            }
            load.sampleBytes += length;
            return position;
        }
        smp.SetDataLength(length);
        if (adpcm) {
            smp.LoadedForm = tModSample::tForm::Adpcm;
            smp.StoredLength = static_cast<int32_t>(blockSize);
            DecodeAdpcm(block, smp.RawData.Memory(), static_cast<size_t>(length));
        } else {
            DecodeDeltaBlock(block, smp);
        }
    }
    load.sampleBytes += smp.DataLength;
    return position;
}

// The data blocks of the instrument's samples, one after another from `position`.
// `lastInstrument`: the file's last, whose last sample may be cut.
int32_t ReadSampleBlocks(tLoad& load, const tXMInstrumentPlace& instrument, int n, int32_t position, bool lastInstrument) {
    if (lastInstrument && instrument.SampleCount > 0)
        load.last = load.module.Samples[instrument.FirstSample + static_cast<size_t>(instrument.SampleCount) - 1].get();
    for (int s = 0; s < instrument.SampleCount; ++s)
        position = ReadSampleBlock(load, *load.module.Samples[instrument.FirstSample + static_cast<size_t>(s)], position,
                                   SampleName(s, n));
    return position;
}

// The instrument blocks from `position` on, each with its samples' data when
// `withData` (the 1.04 layout); returns where they end.
int32_t ReadInstruments(tLoad& load, int32_t position, int instrumentCount, bool withData) {
    tXMModule& module = load.module;
    for (int n = 0; n < instrumentCount; ++n) {
        tXMInstrumentPlace place;
        place.Start = position;
        place.FirstSample = module.Samples.size();
        // A file that ends before an instrument's sample count (a tracker
        // that stopped writing) has no more instruments; players load it.
        // One that ends inside the song header is refused as they refuse it.
        if (!load.image.Has(position, xm::kInstrumentUsedNoSamples) && (n > 0 || position <= load.image.size())) {
            module.Layout.InstrumentsCut = true;
            return position;
        }
        const uint8_t* header = load.image.Need(position, xm::kInstrumentUsedNoSamples, "the header of " + InstrumentName(n));
        place.HeaderSize = U32At(header + xm::kInstrumentHeaderSizeOffset);
        place.SampleCount = U16At(header + xm::kSampleCountOffset);
        if (place.SampleCount != 0) {
            header = load.image.Need(position, xm::kInstrumentUsed, "the header of " + InstrumentName(n));
            place.SampleHeaderSize = U32At(header + xm::kSampleHeaderSizeOffset);
            // Some trackers wrote 0 there; players (libopenmpt, libxmp) read
            // any size below 40 as 40, the bytes every sample header holds.
            if (place.SampleHeaderSize < xm::kSampleHeaderUsed) place.SampleHeaderSize = xm::kSampleHeaderUsed;
        }
        // Only the bytes read above must be there: the rest of the header
        // (envelopes and the like) passes through as far as the file has it,
        // as players load a file that ends inside a sampleless instrument.
        position = MoveTarget("the header size of " + InstrumentName(n), place.Start, place.HeaderSize);
        if (static_cast<int64_t>(module.Samples.size()) + place.SampleCount > xm::kMaxSamples)
            throw tError("Too many samples: the file declares more than " + std::to_string(xm::kMaxSamples));
        for (int s = 0; s < place.SampleCount; ++s) {
            ReadSampleHeader(load, position, s, n);
            position = MoveTarget("the sample header size of " + InstrumentName(n), position, place.SampleHeaderSize);
        }
        module.Layout.Instruments.push_back(place);
        if (withData) position = ReadSampleBlocks(load, place, n, position, n == instrumentCount - 1);
    }
    return position;
}

// The counts of the blocks that follow the song header.
struct tBlockCounts {
    int Patterns = 0;
    int Instruments = 0;
};

// The song header: the title, the version and where the header ends.
tBlockCounts ReadSongHeader(tLoad& load) {
    const tImage& image = load.image;
    tXMModule& module = load.module;
    if (image.size() == 0) throw tError(std::string(xm::kNotXmMessage) + ": the file is empty");
    if (!image.Has(0, xm::kMagicSize) || std::memcmp(image.Need(0, xm::kMagicSize, ""), xm::kMagic, xm::kMagicSize) != 0)
        throw tError(std::string(xm::kNotXmMessage) + ": it does not start with '" + xm::kMagic + "'");
    const uint8_t* song = image.Need(0, xm::kSongHeaderUsed, "the song header");
    module.ModuleTitle = FixedText(song + xm::kTitleOffset, xm::kTitleSize);

    module.Layout = tXMLayout{};
    module.Layout.Version = U16At(song + xm::kVersionOffset);
    if (module.Layout.Version < xm::kOldestVersion) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%02d", module.Layout.Version >> 8, module.Layout.Version & 0xFF);
        throw tError(std::string("XM version ") + text + " is not supported: the oldest version read is 1.02");
    }
    const uint32_t headerSize = U32At(song + xm::kHeaderSizeOffset);
    const tBlockCounts counts{U16At(song + xm::kPatternCountOffset), U16At(song + xm::kInstrumentCountOffset)};
    module.Layout.SongHeaderEnd = MoveTarget("the song header's size (offset 60)", xm::kHeaderSizeOffset, headerSize);
    return counts;
}

// The blocks after the song header, in the order of the file's version;
// returns where they end.
int32_t ReadBlocks(tLoad& load, const tBlockCounts& counts) {
    tXMLayout& layout = load.module.Layout;
    int32_t position = layout.SongHeaderEnd;
    if (!xm::HasOldLayout(layout.Version)) {
        position = ReadPatterns(load, position, counts.Patterns);
        return ReadInstruments(load, position, counts.Instruments, true);
    }
    // 1.02/1.03: instruments, patterns, then the data of every sample.
    position = ReadInstruments(load, position, counts.Instruments, false);
    position = ReadPatterns(load, position, counts.Patterns);
    for (size_t n = 0; n < layout.Instruments.size(); ++n)
        position = ReadSampleBlocks(load, layout.Instruments[n], static_cast<int>(n), position, n + 1 == layout.Instruments.size());
    return position;
}

}  // namespace

void tXMModule::LoadFromStream(tStream& source) {
    // The size comes first: nothing is read of a file no module can be.
    const int64_t fileSize = source.Size();
    if (fileSize > kMaxStreamSize)
        throw tError("The file is " + std::to_string(fileSize) + " bytes long; a module is at most " +
                     std::to_string(kMaxStreamSize) + " bytes");
    if (const auto* file = dynamic_cast<const tFileStream*>(&source)) ReadFrom = file->Opened();
    FileImage.CopyFrom(source, 0);
    FileImage.SetPosition(0);
    const tImage image(FileImage);

    tLoad load{image, *this};
    const tBlockCounts counts = ReadSongHeader(load);
    Layout.BlocksEnd = ReadBlocks(load, counts);
    // The notes the song plays each sample with; it never fails the load.
    // A module only weighed holds no samples to play.
    if (!WeighOnly) ReadSongNotes(*this);
}

std::pair<const uint8_t*, int64_t> LoadedOggStream(const tXMModule& module, const tModSample& sample) {
    // An empty sample keeps no bitstream: it is always an empty block.
    if (sample.LoadedForm != tModSample::tForm::Ogg || sample.RawData.GetSize() == 0 ||
        sample.StoredLength <= xm::kOggPrefixSize ||
        int64_t{sample.DataStart} + sample.StoredLength > module.FileImage.GetSize())
        return {nullptr, 0};
    return {module.FileImage.Memory() + sample.DataStart + xm::kOggPrefixSize, sample.StoredLength - xm::kOggPrefixSize};
}

int64_t HeldBytes(const tXMModule& module) {
    int64_t bytes = module.FileImage.GetSize();
    for (const auto& s : module.Samples) {
        // Listed or weighed, a sample holds nothing yet: its length is what a
        // load would, with the bitstream of an Ogg sample block.
        if (module.KeepSampleData) {
            bytes += int64_t{s->RawData.GetSize()} + LoadedOggStream(module, *s).second;
        } else {
            bytes += s->DataLength;
            if (s->LoadedForm == tModSample::tForm::Ogg && s->DataLength > 0) bytes += s->StoredLength - xm::kOggPrefixSize;
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The bitstream the caller gives sample i, if any.
const tMemoryStream* OggOf(const tOggBlocks& ogg, size_t i) { return i < ogg.size() ? ogg[i] : nullptr; }

// A loaded ADPCM block goes back as it came; an empty sample is always an
// empty delta block; anything else is an Ogg sample block when it is given a
// bitstream.
bool WritesAdpcm(const tModSample& s) { return s.LoadedForm == tModSample::tForm::Adpcm; }
bool WritesOgg(const tModSample& s, const tMemoryStream* ogg) {
    return ogg && ogg->GetSize() > 0 && !WritesAdpcm(s) && s.RawData.GetSize() > 0;
}

int64_t WrittenBlockSize(const tModSample& s, const tMemoryStream* ogg) {
    if (WritesAdpcm(s)) return s.StoredLength;
    return WritesOgg(s, ogg) ? int64_t{ogg->GetSize()} + xm::kOggPrefixSize : s.RawData.GetSize();
}

// What the header's length field says of the written block.
int64_t WrittenLengthField(const tModSample& s, const tMemoryStream* ogg) {
    return WritesAdpcm(s) ? s.RawData.GetSize() : WrittenBlockSize(s, ogg);
}

// The file image with every sample's new length field laid over it (a later
// header written over an earlier one wins, as when patching a copy).
class tPatchedImage {
public:
    tPatchedImage(const tXMModule& module, const tOggBlocks& ogg)
        : image_(module.FileImage.Memory()), size_(module.FileImage.GetSize()) {
        for (size_t i = 0; i < module.Samples.size(); ++i) {
            const tModSample* s = module.Samples[i].get();
            const int64_t length = WrittenLengthField(*s, OggOf(ogg, i));
            if (length > INT32_MAX) throw tError("Range check error");
            uint8_t field[4];
            PutU32(field, static_cast<uint32_t>(length));
            for (int k = 0; k < 4; ++k) patched_[s->HeaderStart + k] = field[k];
        }
    }
    int32_t Size() const { return size_; }
    const uint8_t* At(int64_t position) const { return image_ + position; }

    // Writes image bytes [from, to) with the patched length fields; nothing
    // beyond the image.
    void Write(tStream& destination, int64_t from, int64_t to) const {
        to = std::min<int64_t>(to, size_);
        auto it = patched_.lower_bound(static_cast<int32_t>(std::clamp<int64_t>(from, INT32_MIN, INT32_MAX)));
        while (from < to) {
            if (it != patched_.end() && it->first == from) {
                uint8_t run[4];
                int n = 0;
                while (it != patched_.end() && it->first == from + n && from + n < to && n < 4) run[n++] = (it++)->second;
                destination.WriteBuffer(run, n);
                from += n;
                continue;
            }
            const int64_t stop = (it != patched_.end() && it->first < to) ? it->first : to;
            destination.WriteBuffer(image_ + from, static_cast<int32_t>(stop - from));
            from = stop;
        }
    }

private:
    const uint8_t* image_;
    int32_t size_;
    std::map<int32_t, uint8_t> patched_;
};

void CheckModuleSize(int64_t total) {
    if (total > kMaxStreamSize)
        throw tError("Range check error: the module would be " + std::to_string(total) +
                     " bytes long, more than a module file can hold (" + std::to_string(kMaxStreamSize) + ")");
}

// A memory destination gets its final size at once instead of growing.
void ReserveFor(tStream& destination, int64_t total) {
    if (auto* memory = dynamic_cast<tMemoryStream*>(&destination))
        if (total > 0) memory->Reserve(std::min<int64_t>(memory->GetPosition() + total, kMaxStreamSize));
}

void WriteBlock(const tPatchedImage& image, const tModSample& s, const tMemoryStream* ogg, tStream& destination) {
    if (WritesAdpcm(s)) destination.WriteBuffer(image.At(s.DataStart), s.StoredLength);
    else s.WriteData(destination, WritesOgg(s, ogg) ? ogg : nullptr);
}

// One piece of the saved file. The list of them, in file order, both sizes
// the file and writes it, so that the two never disagree.
struct tSegment {
    enum tKind : uint8_t {
        Image,  // the image's bytes [From, To) with the patched length fields, clipped to the image
        Bytes,  // Count bytes of Data: a field the writer puts in place of the image's
        Block,  // Sample's data block as written
    } Kind = Image;
    int64_t From = 0, To = 0;
    uint8_t Data[xm::kPatternHeaderUsed] = {};
    int Count = 0;
    const tModSample* Sample = nullptr;
    const tMemoryStream* Ogg = nullptr;  // Block: its bitstream, if it is given one
};

tSegment ImageSegment(int64_t from, int64_t to) { return {tSegment::Image, from, to}; }
tSegment BlockSegment(const tXMModule& module, const tOggBlocks& ogg, size_t i) {
    tSegment segment{tSegment::Block};
    segment.Sample = module.Samples[i].get();
    segment.Ogg = OggOf(ogg, i);
    return segment;
}

int64_t SegmentSize(const tSegment& segment, const tPatchedImage& image) {
    switch (segment.Kind) {
        case tSegment::Image: return std::max<int64_t>(0, std::min<int64_t>(segment.To, image.Size()) - segment.From);
        case tSegment::Bytes: return segment.Count;
        case tSegment::Block: return WrittenBlockSize(*segment.Sample, segment.Ogg);
    }
    return 0;
}

void WriteSegment(const tSegment& segment, const tPatchedImage& image, tStream& destination) {
    switch (segment.Kind) {
        case tSegment::Image: image.Write(destination, segment.From, segment.To); break;
        case tSegment::Bytes: destination.WriteBuffer(segment.Data, segment.Count); break;
        case tSegment::Block: WriteBlock(image, *segment.Sample, segment.Ogg, destination); break;
    }
}

// The file as it was loaded, each sample's block in its place.
std::vector<tSegment> SegmentsAsLoaded(const tXMModule& module, const tOggBlocks& ogg, const tPatchedImage& image) {
    std::vector<tSegment> segments;
    int64_t position = 0;
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tModSample* s = module.Samples[i].get();
        if (s->DataStart > position) {
            segments.push_back(ImageSegment(position, s->DataStart));
            position = s->DataStart;
        }
        segments.push_back(BlockSegment(module, ogg, i));
        position += s->StoredLength;
    }
    if (position < image.Size()) segments.push_back(ImageSegment(position, image.Size()));
    return segments;
}

// An XM 1.02/1.03 module in the 1.04 order: the song header with version
// 1.04, the patterns (a 1.02 pattern header gains a byte: its row count
// becomes a u16), then each instrument's header and sample headers followed
// by its samples' blocks, then the bytes after the last block.
std::vector<tSegment> SegmentsIn104Layout(const tXMModule& module, const tOggBlocks& ogg, const tPatchedImage& image) {
    const tXMLayout& layout = module.Layout;
    const bool v102 = layout.Version <= xm::kVersion102;
    std::vector<tSegment> segments;
    segments.push_back(ImageSegment(0, xm::kVersionOffset));
    tSegment version{tSegment::Bytes};
    PutU16(version.Data, xm::kVersion104);
    version.Count = 2;
    segments.push_back(version);
    segments.push_back(ImageSegment(xm::kVersionOffset + 2, layout.SongHeaderEnd));

    for (const auto& p : layout.Patterns) {
        const int64_t data = int64_t{p.Start} + p.HeaderLength;
        if (!v102) {
            segments.push_back(ImageSegment(p.Start, data + p.PackedSize));
            continue;
        }
        const uint8_t* old = image.At(p.Start);
        const int64_t extra = std::max<int64_t>(0, int64_t{p.HeaderLength} - xm::kPatternHeaderUsed102);
        tSegment header{tSegment::Bytes};
        PutU32(header.Data, static_cast<uint32_t>(xm::kPatternHeaderUsed + extra));
        header.Data[xm::kPackingOffset] = old[xm::kPackingOffset];
        PutU16(header.Data + xm::kRowsOffset, static_cast<uint16_t>(old[xm::kRowsOffset] + 1));
        header.Data[xm::kPackedSizeOffset] = old[xm::kPackedSizeOffset102];
        header.Data[xm::kPackedSizeOffset + 1] = old[xm::kPackedSizeOffset102 + 1];
        header.Count = xm::kPatternHeaderUsed;
        segments.push_back(header);
        segments.push_back(ImageSegment(int64_t{p.Start} + xm::kPatternHeaderUsed102, int64_t{p.Start} + xm::kPatternHeaderUsed102 + extra));
        segments.push_back(ImageSegment(data, data + p.PackedSize));
    }

    for (const auto& n : layout.Instruments) {
        segments.push_back(ImageSegment(n.Start, int64_t{n.Start} + n.HeaderSize + int64_t{n.SampleCount} * n.SampleHeaderSize));
        for (int k = 0; k < n.SampleCount; ++k) segments.push_back(BlockSegment(module, ogg, n.FirstSample + static_cast<size_t>(k)));
    }
    segments.push_back(ImageSegment(layout.BlocksEnd, image.Size()));
    return segments;
}

// The pieces SaveToStream writes. Players read Ogg sample blocks in the 1.04
// layout only: an older module with one is laid out anew.
std::vector<tSegment> SavedSegments(const tXMModule& module, const tOggBlocks& ogg, const tPatchedImage& image) {
    bool anyOgg = false;
    for (size_t i = 0; i < module.Samples.size(); ++i) anyOgg = anyOgg || WritesOgg(*module.Samples[i], OggOf(ogg, i));
    if (xm::HasOldLayout(module.Layout.Version) && anyOgg) return SegmentsIn104Layout(module, ogg, image);
    return SegmentsAsLoaded(module, ogg, image);
}

void RefuseWithoutSampleData(const tXMModule& module) {
    if (!module.KeepSampleData) throw tError("The module was read without its sample data and cannot be saved");
}

int64_t TotalSize(const std::vector<tSegment>& segments, const tPatchedImage& image) {
    int64_t total = 0;
    for (const tSegment& segment : segments) total += SegmentSize(segment, image);
    return total;
}

}  // namespace

int64_t tXMModule::SavedSize(const tOggBlocks& ogg) const {
    RefuseWithoutSampleData(*this);
    const tPatchedImage image(*this, ogg);
    return TotalSize(SavedSegments(*this, ogg, image), image);
}

void tXMModule::SaveToStream(tStream& destination, const tOggBlocks& ogg) const {
    RefuseWithoutSampleData(*this);
    const tPatchedImage image(*this, ogg);
    const std::vector<tSegment> segments = SavedSegments(*this, ogg, image);
    // A module file holds at most 2^31 - 1 bytes.
    const int64_t total = TotalSize(segments, image);
    CheckModuleSize(total);
    ReserveFor(destination, total);
    for (const tSegment& segment : segments) WriteSegment(segment, image, destination);
}
