// The Ogg sample blocks of a module: decoding one into its sample's values
// as the file is read, and a sample's bitstream back into values.
#include "core/xm/OggSampleBlock.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/base/LittleEndian.h"
#include "core/ogg/OggDecoder.h"

namespace {

// Whole values the sample's RawData holds per channel of a stream with this
// many channels: the whole length for one, each half for two.
int64_t ValuesPerChannel(const tModSample& s, int channels) {
    const int64_t bytesPerValue = s.SixteenBit ? 2 : 1;
    const int64_t length = std::min<int64_t>(s.DataLength, s.RawData.GetSize());
    return channels == 2 ? length / (2 * bytesPerValue) : length / bytesPerValue;
}

}  // namespace

void StoreDecodedValues(const tMemoryStream& values, int channels, tModSample& sample) {
    const int64_t bytesPerValue = sample.SixteenBit ? 2 : 1;
    const uint8_t* in = values.Memory();
    uint8_t* out = sample.RawData.Memory();
    const int64_t perChannel = ValuesPerChannel(sample, channels);
    if (channels != 2) {
        const int64_t copied = std::min(perChannel, values.GetSize() / bytesPerValue);
        if (copied > 0) std::memcpy(out, in, static_cast<size_t>(copied * bytesPerValue));
        FillLayoutSilence(1, sample.SixteenBit, out, perChannel, copied);
        return;
    }
    // Interleaved frames into a left half and a right half.
    const int64_t frames = std::min(perChannel, values.GetSize() / (2 * bytesPerValue));
    uint8_t* right = out + perChannel * bytesPerValue;
    for (int64_t f = 0; f < frames; ++f) {
        std::memcpy(out + f * bytesPerValue, in + 2 * f * bytesPerValue, static_cast<size_t>(bytesPerValue));
        std::memcpy(right + f * bytesPerValue, in + (2 * f + 1) * bytesPerValue, static_cast<size_t>(bytesPerValue));
    }
    FillLayoutSilence(2, sample.SixteenBit, out, perChannel, 2 * frames);
}

void LoadOggSampleBlock(tModSample& sample, const uint8_t* block, int32_t length, int64_t used, int64_t limit,
                        const std::string& what, bool keepValues) {
    const int64_t budget = limit - used;
    const auto claimed = static_cast<int32_t>(le::U32At(block));
    if (claimed < 0) throw tError(kOutOfMemoryMessage);
    const std::string name = "Ogg sample block of " + what;
    // A decoder's result code, with the block it came from and what it means.
    const auto placed = [&](const tVorbisError& e) {
        return tError(std::string(e.what()) + ": " + name + " (at offset " + std::to_string(sample.DataStart) +
                      "): " + VorbisErrorReason(e.Code));
    };
    std::unique_ptr<tVorbisStream> opened;
    try {
        opened = std::make_unique<tVorbisStream>(block + 4, length - 4);
    } catch (const tBitstreamRefusal& e) {
        throw tError(name + " " + e.what());
    } catch (const tVorbisError& e) {
        throw placed(e);
    }
    tVorbisStream& stream = *opened;
    const int channels = stream.Channels();
    if (channels != 1 && !(channels == 2 && sample.Stereo))
        throw tError(name + " has " + std::to_string(channels) + " channels; a " +
                     (sample.Stereo ? "stereo sample takes 1 or 2" : "mono sample takes 1"));

    const int64_t bytesPerValue = sample.SixteenBit ? 2 : 1;
    const int64_t perChannel = channels == 2 ? claimed / (2 * bytesPerValue) : claimed / bytesPerValue;
    const int64_t wanted = channels * perChannel;
    int64_t got = 0;
    try {
        if (keepValues && claimed <= budget) {
            // Straight into RawData: no second copy of the audio. The pages
            // of a claim that the stream does not fill are touched only by
            // the silence after it, and only once the claim holds.
            sample.SetDataLength(claimed);
            got = DecodeIntoLayout(stream, channels, sample.SixteenBit, sample.RawData.Memory(), perChannel);
        } else {
            // Counted and let go. One value past the budget tells a stream
            // that would pass it.
            const int64_t cap = std::min(wanted, std::max<int64_t>(budget, 0) / bytesPerValue + 1);
            got = stream.ReadValues(sample.SixteenBit, cap, [](const uint8_t*, int) {});
        }
    } catch (const tVorbisError& e) {
        throw placed(e);
    }
    if (got * bytesPerValue > budget) throw tError(SampleDataLimitMessage(what, limit));
    if (2 * got < wanted)
        throw tError(name + " claims " + std::to_string(claimed) + " bytes but decodes to " +
                     std::to_string(got * bytesPerValue));
    if (claimed > budget) throw tError(SampleDataLimitMessage(what, limit));
    sample.DataLength = claimed;
    if (!keepValues) return;
    FillLayoutSilence(channels, sample.SixteenBit, sample.RawData.Memory(), perChannel, got);
    // Bytes after the last whole value belong to no value; keep them defined.
    const int64_t valueBytes = wanted * bytesPerValue;
    if (claimed > valueBytes) std::memset(sample.RawData.Memory() + valueBytes, 0, static_cast<size_t>(claimed - valueBytes));
}

int64_t OggSampleBlockWeight(const tModSample&, const uint8_t* block, int32_t) {
    // What the load allocates before it decodes a page (SetDataLength of the
    // claim): a stream whose pages say less may still be loaded at that size.
    return le::U32At(block);
}

int64_t DecodeOggData(const tModSample& sample, const tMemoryStream& ogg, tMemoryStream& values) {
    values.Truncate();
    if (ogg.GetSize() == 0) return 0;
    tVorbisStream stream(ogg.Memory(), ogg.GetSize());
    const int channels = stream.Channels() == 2 ? 2 : 1;
    // Laid out as RawData is, so that the two compare value by value.
    const int64_t perChannel = ValuesPerChannel(sample, channels);
    values.SetSize(perChannel * channels * (sample.SixteenBit ? 2 : 1));
    const int64_t got = DecodeIntoLayout(stream, channels, sample.SixteenBit, values.Memory(), perChannel);
    FillLayoutSilence(channels, sample.SixteenBit, values.Memory(), perChannel, got);
    return got;
}

void tModSample::DecodeOgg(tMemoryStream& source) {
    source.SetPosition(source.GetSize());
    // As many values as RawData holds at one channel: for two, at most one
    // value more than its halves take, which StoreDecodedValues leaves out.
    const tDecodedAudio decoded = DecodeBitstream(source.Memory(), source.GetSize(), SixteenBit, ValuesPerChannel(*this, 1));
    StoreDecodedValues(decoded.Values, decoded.Channels == 2 && Stereo ? 2 : 1, *this);
}
