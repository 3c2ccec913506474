#include "vorbis/OggDecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "container/ModSampleU.h"

namespace {
// Each thread has its own transfer buffer, so decodes on several threads
// (the encoder's output check runs on worker threads) never share one.
thread_local uint8_t DecodeBuffer[kDecodeBufferSize];

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

std::string VorbisErrorName(int32_t code) {
    switch (code) {
        case OV_FALSE: return "OV_FALSE";
        case OV_EOF: return "OV_EOF";
        case OV_HOLE: return "OV_HOLE";
        case OV_EREAD: return "OV_EREAD";
        case OV_EFAULT: return "OV_EFAULT";
        case OV_EIMPL: return "OV_EIMPL";
        case OV_EINVAL: return "OV_EINVAL";
        case OV_ENOTVORBIS: return "OV_ENOTVORBIS";
        case OV_EBADHEADER: return "OV_EBADHEADER";
        case OV_EVERSION: return "OV_EVERSION";
        case OV_ENOTAUDIO: return "OV_ENOTAUDIO";
        case OV_EBADPACKET: return "OV_EBADPACKET";
        case OV_EBADLINK: return "OV_EBADLINK";
        case OV_ENOSEEK: return "OV_ENOSEEK";
        default: return "Unknown";
    }
}

size_t StreamRead(void* destination, size_t itemSize, size_t itemCount, void* dataSource) {
    if (itemSize == 0 || itemCount == 0) return 0;
    if (itemCount > static_cast<size_t>(INT32_MAX) / itemSize) return 0;
    try {
        const int32_t n = static_cast<tStream*>(dataSource)->Read(destination, static_cast<int32_t>(itemSize * itemCount));
        return n > 0 ? static_cast<size_t>(n) / itemSize : 0;
    } catch (...) {
        return 0;
    }
}

int StreamSeek(void* dataSource, ogg_int64_t offset, int origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    try {
        auto* stream = static_cast<tStream*>(dataSource);
        int64_t target;
        switch (origin) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = stream->Position() + offset; break;
            case SEEK_END: target = stream->Size() + offset; break;
            default: return 0;
        }
        if (target < INT32_MIN || target > INT32_MAX) return -1;
        stream->SetPosition(target);
        return 0;
    } catch (...) {
        return -1;
    }
}

int StreamClose(void* dataSource) {
    try {
        delete static_cast<tStream*>(dataSource);
        return 0;
    } catch (...) {
        return -1;
    }
}

long StreamTell(void* dataSource) {
    try {
        return static_cast<long>(static_cast<int32_t>(static_cast<tStream*>(dataSource)->Position()));
    } catch (...) {
        return -1;
    }
}

const ov_callbacks StreamCallbacks = {StreamRead, StreamSeek, StreamClose, StreamTell};

void DecodeVorbisPcm(tMemoryStream& source, tMemoryStream& pcm) {
    auto input = std::make_unique<tMemoryStream>();
    input->CopyFrom(source, 0);
    input->SetPosition(0);
    pcm.Truncate();

    OggVorbis_File handle;
    const int opened = ov_open_callbacks(input.get(), &handle, nullptr, 0, StreamCallbacks);
    // A failed open leaves the data source to us; a successful one hands it
    // to the library, which destroys it through StreamClose in ov_clear.
    if (opened < 0) throw tError(VorbisErrorName(opened));
    input.release();
    struct tClear {
        OggVorbis_File* h;
        ~tClear() { ov_clear(h); }
    } clear{&handle};

    // The stream's own length, when it gives one, sizes the PCM at once.
    const ogg_int64_t total = ov_pcm_total(&handle, -1);
    if (total > 0 && total * 2 <= kMaxStreamSize) pcm.Reserve(total * 2);

    std::memset(DecodeBuffer, 0, sizeof DecodeBuffer);
    int bitstream = 0;
    for (;;) {
        int filled = 0;
        while (filled < kDecodeBufferSize) {
            const long got = ov_read(&handle, reinterpret_cast<char*>(DecodeBuffer) + filled, kDecodeBufferSize - filled,
                                     0, 2, 0, &bitstream);
            if (got < 0) throw tError(VorbisErrorName(static_cast<int32_t>(got)));
            if (got == 0) break;
            filled += static_cast<int>(got);
        }
        if (filled == 0) break;
        pcm.WriteBuffer(DecodeBuffer, filled);
    }
}

void StoreDecodedPcm(const tMemoryStream& pcm, tModSample& sample) {
    const uint8_t* in = pcm.Memory();
    uint8_t* out = sample.RawData.Memory();
    const int64_t decodedValues = pcm.GetSize() / 2;
    // DataLength and RawData's size agree; never write past the buffer if not.
    const int64_t length = std::min<int64_t>(sample.DataLength, sample.RawData.GetSize());
    if (sample.SixteenBit) {
        const int64_t n = length / 2;
        const int64_t copied = std::min(n, decodedValues);
        if (copied > 0) std::memcpy(out, in, static_cast<size_t>(copied) * 2);
        // A stream that decodes short leaves the rest as silence.
        for (int64_t i = copied; i < n; ++i) PutU16(out + 2 * i, 32768);
    } else {
        const int64_t n = length;
        const int64_t copied = std::min(n, decodedValues);
        for (int64_t i = 0; i < copied; ++i) out[i] = in[2 * i + 1];  // high byte of the 16-bit value
        if (copied < n) std::memset(out + copied, 128, static_cast<size_t>(n - copied));
    }
}

void tModSample::DecodeOgg(tMemoryStream& source) {
    tMemoryStream pcm;
    DecodeVorbisPcm(source, pcm);
    StoreDecodedPcm(pcm, *this);
}
