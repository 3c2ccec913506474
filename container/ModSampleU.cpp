// Reading and writing XM/OXM files, and the delta coding of sample data.
#include "container/ModSampleU.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Text of single-byte characters up to the first NUL, at most size bytes.
std::string FixedText(const uint8_t* p, int size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(size)));
    return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : static_cast<size_t>(size));
}

// A position plus sizes from the file: positions are signed 32-bit.
int32_t MoveTarget(int64_t position, int64_t a, int64_t b = 0) {
    const int64_t target = position + a + b;
    if (target > INT32_MAX) throw tError("Range check error");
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
void DecodeDelta8(const uint8_t* from, uint8_t* to, size_t count) {
    uint8_t running = 128;
    size_t i = 0;
#ifdef __SSE2__
    __m128i carry = _mm_set1_epi8(static_cast<char>(running));
    for (; i + 16 <= count; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        // The block's own total, broadcast: the carry then depends on one add per block.
        __m128i total = _mm_srli_si128(x, 15);
        total = _mm_unpacklo_epi8(total, total);
        total = _mm_unpacklo_epi16(total, total);
        total = _mm_shuffle_epi32(total, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_add_epi8(x, carry));
        carry = _mm_add_epi8(carry, total);
    }
    running = static_cast<uint8_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < count; ++i) {
        running = static_cast<uint8_t>(running + from[i]);
        to[i] = running;
    }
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
        to[2 * i] = static_cast<uint8_t>(running);
        to[2 * i + 1] = static_cast<uint8_t>(running >> 8);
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
    const uint16_t first = static_cast<uint16_t>(U16At(values) - previous);
    out[0] = static_cast<uint8_t>(first);
    out[1] = static_cast<uint8_t>(first >> 8);
    size_t i = 1;
#ifdef __SSE2__
    for (; i + 8 <= valueCount; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i - 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_sub_epi16(v, p));
    }
#endif
    for (; i < valueCount; ++i) {
        const uint16_t d = static_cast<uint16_t>(U16At(values + 2 * i) - U16At(values + 2 * i - 2));
        out[2 * i] = static_cast<uint8_t>(d);
        out[2 * i + 1] = static_cast<uint8_t>(d >> 8);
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

void tModSample::WriteDelta8(tStream& destination) const {
    const int32_t size = RawData.GetSize();
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(size, kDeltaChunk)));
    uint8_t previous = 128;
    for (int32_t done = 0; done < size;) {
        const int32_t n = std::min(size - done, kDeltaChunk);
        EncodeDelta8(RawData.Memory() + done, chunk.data(), static_cast<size_t>(n), previous);
        destination.WriteBuffer(chunk.data(), n);
        done += n;
    }
}

void tModSample::WriteDelta16(tStream& destination) const {
    const int32_t values = RawData.GetSize() / 2;
    constexpr int32_t kValuesPerChunk = kDeltaChunk / 2;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(values, kValuesPerChunk)) * 2);
    uint16_t previous = 32768;
    for (int32_t done = 0; done < values;) {
        const int32_t n = std::min(values - done, kValuesPerChunk);
        EncodeDelta16(RawData.Memory() + 2 * done, chunk.data(), static_cast<size_t>(n), previous);
        destination.WriteBuffer(chunk.data(), 2 * n);
        done += n;
    }
}

void tModSample::WriteData(tStream& destination) const {
    if (UseOgg) {
        uint8_t prefix[4];
        PutU32(prefix, static_cast<uint32_t>(RawData.GetSize()));
        destination.WriteBuffer(prefix, 4);
        destination.WriteBuffer(OggData.Memory(), OggData.GetSize());
    } else if (SixteenBit) {
        WriteDelta16(destination);
        // An odd final byte belongs to no value; the reader kept it as stored,
        // so writing it back keeps such files byte for byte.
        if (RawData.GetSize() % 2 != 0) destination.WriteBuffer(RawData.Memory() + RawData.GetSize() - 1, 1);
    } else {
        WriteDelta8(destination);
    }
}

// ---------------------------------------------------------------------------
// Reading

void tXMModule::LoadFromStream(tStream& source) {
    FileImage.CopyFrom(source, 0);
    FileImage.SetPosition(0);
    const tImage image(FileImage);

    if (!image.Has(0, xm::kMagicSize) || std::memcmp(image.Need(0, xm::kMagicSize, ""), xm::kMagic, xm::kMagicSize) != 0)
        throw tError("Not a valid XM header");
    const uint8_t* song = image.Need(0, xm::kSongHeaderUsed, "the song header");
    ModuleTitle = FixedText(song + xm::kTitleOffset, xm::kTitleSize);

    const uint16_t version = U16At(song + xm::kVersionOffset);
    if (version < xm::kOldestVersion) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%02d", version >> 8, version & 0xFF);
        throw tError(std::string("XM version ") + text +
                     " is not supported: files older than version 1.04 store their blocks in another order");
    }
    const uint32_t headerSize = U32At(song + xm::kHeaderSizeOffset);
    const int patternCount = U16At(song + xm::kPatternCountOffset);
    const int instrumentCount = U16At(song + xm::kInstrumentCountOffset);
    int32_t position = MoveTarget(xm::kHeaderSizeOffset, headerSize);

    for (int p = 0; p < patternCount; ++p) {
        const uint8_t* header = image.Need(position, xm::kPatternHeaderUsed, "the header of " + PatternName(p));
        const uint32_t headerLength = U32At(header + xm::kPatternHeaderLengthOffset);
        const uint16_t packedSize = U16At(header + xm::kPackedSizeOffset);
        const int32_t next = MoveTarget(position, headerLength, packedSize);
        image.Need(position, next - position, PatternName(p));
        position = next;
    }

    for (int n = 0; n < instrumentCount; ++n) {
        const int32_t start = position;
        const uint8_t* header = image.Need(start, xm::kInstrumentUsedNoSamples, "the header of " + InstrumentName(n));
        const uint32_t instrumentHeaderSize = U32At(header + xm::kInstrumentHeaderSizeOffset);
        const int sampleCount = U16At(header + xm::kSampleCountOffset);
        uint32_t sampleHeaderSize = 0;
        if (sampleCount != 0) {
            header = image.Need(start, xm::kInstrumentUsed, "the header of " + InstrumentName(n));
            sampleHeaderSize = U32At(header + xm::kSampleHeaderSizeOffset);
        }
        position = MoveTarget(start, instrumentHeaderSize);
        image.Need(start, position - start, "the header of " + InstrumentName(n));
        if (static_cast<int64_t>(Samples.size()) + sampleCount > xm::kMaxSamples)
            throw tError("Too many samples: the file declares more than " + std::to_string(xm::kMaxSamples));

        const size_t first = Samples.size();
        for (int s = 0; s < sampleCount; ++s) {
            const int32_t h = position;
            auto sample = std::make_unique<tModSample>();
            sample->HeaderStart = h;
            tModSample& smp = *sample;
            Samples.push_back(std::move(sample));
            const uint8_t* sh = image.Need(h, xm::kSampleHeaderUsed, "the header of " + SampleName(s, n));
            smp.Name = FixedText(sh + xm::kSampleNameOffset, xm::kSampleNameSize);
            smp.SetSixteenBit((sh[xm::kTypeOffset] & xm::kSixteenBitFlag) != 0);
            smp.SampleRate = SampleRateFromNote(static_cast<int8_t>(sh[xm::kRelativeNoteOffset]),
                                                static_cast<int8_t>(sh[xm::kFinetuneOffset]));
            position = MoveTarget(h, sampleHeaderSize);
            const uint32_t length = U32At(sh + xm::kSampleLengthOffset);
            if (length > static_cast<uint32_t>(INT32_MAX)) throw tError("Range check error");
            // The buffer is sized once the block is known to lie inside the file.
            smp.DataLength = static_cast<int32_t>(length);
            smp.StoredLength = static_cast<int32_t>(length);
        }

        for (int s = 0; s < sampleCount; ++s) {
            tModSample& smp = *Samples[first + static_cast<size_t>(s)];
            smp.DataStart = position;
            const int32_t length = smp.StoredLength;
            const bool ogg = IsOggSampleBlock(FileImage, position, length);
            if (!ogg && !smp.SixteenBit && image.Need(smp.HeaderStart, xm::kSampleHeaderUsed, "")[xm::kReservedOffset] == xm::kAdpcmMark)
                throw tError("The " + SampleName(s, n) + " is packed as 4-bit ADPCM, which is not supported");
            const uint8_t* block = image.Need(position, length, SampleName(s, n));
            position = MoveTarget(position, length);
            if (ogg) {
                smp.SetDataLength(static_cast<int32_t>(U32At(block)));
                // The byte after the last whole 16-bit value belongs to no value
                // the bitstream gives; keep it defined.
                if (smp.SixteenBit && smp.DataLength % 2 != 0) smp.RawData.Memory()[smp.DataLength - 1] = 0;
                tMemoryStream bitstream;
                bitstream.WriteBuffer(block + xm::kOggPrefixSize, length - xm::kOggPrefixSize);
                smp.DecodeOgg(bitstream);
            } else {
                smp.SetDataLength(length);
                uint8_t* raw = smp.RawData.Memory();
                if (smp.SixteenBit) {
                    DecodeDelta16(block, raw, static_cast<size_t>(length / 2));
                    if (length % 2 != 0) raw[length - 1] = block[length - 1];  // kept as stored
                } else {
                    DecodeDelta8(block, raw, static_cast<size_t>(length));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Writing

void tXMModule::SaveToStream(tStream& destination) {
    const int32_t imageSize = FileImage.GetSize();
    const uint8_t* image = FileImage.Memory();

    // The new length fields, laid over the image in sample order (a later
    // header written over an earlier one wins, as when patching a copy).
    std::map<int32_t, uint8_t> patched;
    for (const auto& s : Samples) {
        const int64_t length = s->UseOgg ? int64_t{s->OggData.GetSize()} + xm::kOggPrefixSize : s->RawData.GetSize();
        if (length > INT32_MAX) throw tError("Range check error");
        uint8_t field[4];
        PutU32(field, static_cast<uint32_t>(length));
        for (int k = 0; k < 4; ++k) patched[s->HeaderStart + k] = field[k];
    }

    // Writes image bytes [from, to) with the patched length fields.
    auto writeImage = [&](int64_t from, int64_t to) {
        to = std::min<int64_t>(to, imageSize);
        auto it = patched.lower_bound(static_cast<int32_t>(from));
        while (from < to) {
            if (it != patched.end() && it->first == from) {
                uint8_t run[4];
                int n = 0;
                while (it != patched.end() && it->first == from + n && from + n < to && n < 4) run[n++] = (it++)->second;
                destination.WriteBuffer(run, n);
                from += n;
                continue;
            }
            const int64_t stop = (it != patched.end() && it->first < to) ? it->first : to;
            destination.WriteBuffer(image + from, static_cast<int32_t>(stop - from));
            from = stop;
        }
    };

    // A memory destination gets its final size at once instead of growing.
    if (auto* memory = dynamic_cast<tMemoryStream*>(&destination)) {
        int64_t total = imageSize;
        for (const auto& s : Samples)
            total += (s->UseOgg ? int64_t{s->OggData.GetSize()} + xm::kOggPrefixSize : s->RawData.GetSize()) - s->StoredLength;
        if (total > 0 && total <= kMaxStreamSize) memory->Reserve(memory->GetPosition() + total);
    }

    int64_t position = 0;
    for (const auto& s : Samples) {
        if (s->DataStart > position) {
            writeImage(position, s->DataStart);
            position = s->DataStart;
        }
        s->WriteData(destination);
        position += s->StoredLength;
    }
    if (position < imageSize) writeImage(position, imageSize);
}
