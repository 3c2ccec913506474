#include "core/encode/VorbisEncoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <vorbis/vorbisenc.h>

#include "core/base/LittleEndian.h"
#include "core/xm/ModSampleU.h"
#include "core/base/NumberText.h"
#include "core/ogg/OggDecoder.h"

namespace {

using tClock = std::chrono::steady_clock;

// The library's state for one bitstream, released on every path.
class tVorbisState {
public:
    tVorbisState() {
        vorbis_info_init(&info_);
        vorbis_comment_init(&comment_);
    }
    ~tVorbisState() {
        if (streamOpen_) ogg_stream_clear(&stream_);
        if (blockOpen_) vorbis_block_clear(&block_);
        if (dspOpen_) vorbis_dsp_clear(&dsp_);
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
    }
    tVorbisState(const tVorbisState&) = delete;
    tVorbisState& operator=(const tVorbisState&) = delete;

    // oggenc's set-up for "-q": variable bit rate at the base quality, one
    // channel, and the low-pass of "--advanced-encode-option
    // lowpass_frequency" when one is given (lowpassHz above 0).
    void SetUp(int rate, float quality, int lowpassHz) {
        int result = vorbis_encode_setup_vbr(&info_, 1, rate, VorbisBaseQuality(quality));
        if (result == 0 && lowpassHz > 0) {
            double khz = LowpassKhz(lowpassHz);
            result = vorbis_encode_ctl(&info_, OV_ECTL_LOWPASS_SET, &khz);
        }
        if (result == 0) result = vorbis_encode_setup_init(&info_);
        if (result != 0) {
            char text[32];
            *std::to_chars(text, text + sizeof text - 1, quality).ptr = '\0';
            throw tEncoderFailure("libvorbisenc refused " + std::to_string(rate) + " Hz at q" + text + " (" +
                                  VorbisErrorName(result) + ")");
        }
        if (vorbis_analysis_init(&dsp_, &info_) != 0) throw tEncoderFailure("libvorbisenc could not start");
        dspOpen_ = true;
        vorbis_block_init(&dsp_, &block_);
        blockOpen_ = true;
    }

    // The three header packets; the comment header holds the library's
    // vendor string and no comments, as oggenc writes it when given none.
    void Headers(ogg_packet& identification, ogg_packet& comments, ogg_packet& setup) {
        vorbis_analysis_headerout(&dsp_, &comment_, &identification, &comments, &setup);
    }

    void StartStream(uint32_t serial) {
        ogg_stream_init(&stream_, static_cast<int>(serial));
        streamOpen_ = true;
    }

    vorbis_dsp_state& Dsp() { return dsp_; }
    vorbis_block& Block() { return block_; }
    ogg_stream_state& Stream() { return stream_; }

private:
    vorbis_info info_{};
    vorbis_comment comment_{};
    vorbis_dsp_state dsp_{};
    vorbis_block block_{};
    ogg_stream_state stream_{};
    bool dspOpen_ = false, blockOpen_ = false, streamOpen_ = false;
};

void WritePage(const ogg_page& page, tMemoryStream& out) {
    out.WriteBuffer(page.header, static_cast<int32_t>(page.header_len));
    out.WriteBuffer(page.body, static_cast<int32_t>(page.body_len));
}

// Raises when the stop flag is set or the time limit has passed.
class tWatch {
public:
    explicit tWatch(const tEncodeLimits& limits) : limits_(limits), start_(tClock::now()) {}
    void Check() const {
        if (limits_.Stop && limits_.Stop->load(std::memory_order_relaxed)) throw tEncodingStopped();
        if (limits_.TimeLimit.count() > 0 && tClock::now() - start_ > limits_.TimeLimit)
            throw tEncoderFailure("no result after " +
                                  FormatGeneral(static_cast<double>(limits_.TimeLimit.count()) / 1000, '.') +
                                  " s; stopped");
    }

private:
    const tEncodeLimits& limits_;
    tClock::time_point start_;
};

}  // namespace

const char* EncoderKindName(tEncoderKind kind) { return kind == tEncoderKind::Oggenc ? "oggenc" : "libvorbisenc"; }

float VorbisBaseQuality(float quality) {
    const float base = static_cast<float>(static_cast<double>(quality) * 0.1);
    return std::min(base, 1.0f);
}

double LowpassKhz(int lowpassHz) { return lowpassHz / 1000.0; }

int EncoderLowpassHz(int toldRate, int lowpassRate, float quality) {
    if (lowpassRate <= 0 || lowpassRate >= toldRate) return 0;
    // libvorbisenc's own low-pass for the lower rate, where it sits in the
    // values; told the higher rate, the same place lies higher by the ratio.
    vorbis_info info;
    vorbis_info_init(&info);
    double khz = 0;
    const bool known = vorbis_encode_setup_vbr(&info, 1, std::min(lowpassRate, kMaxEncoderRate), VorbisBaseQuality(quality)) == 0 &&
                       vorbis_encode_ctl(&info, OV_ECTL_LOWPASS_GET, &khz) == 0;
    vorbis_info_clear(&info);
    if (!known) return 0;
    const double nyquistKhz = lowpassRate / 2000.0;
    const double scaled = std::min(khz, nyquistKhz) * toldRate / lowpassRate;
    // The library takes 2 to 99 kHz; at or past the told rate's Nyquist
    // frequency it keeps everything.
    return static_cast<int>(std::lround(std::clamp(scaled, 2.0, std::min(99.0, toldRate / 2000.0)) * 1000));
}

void EncodeVorbis(const uint8_t* values, int64_t bytes, bool sixteenBit, int rate, float quality, int lowpassHz,
                  uint32_t serial, const tEncodeLimits& limits, tMemoryStream& out) {
    const tWatch watch(limits);
    watch.Check();
    out.Truncate();
    tVorbisState state;
    state.SetUp(rate, quality, lowpassHz);
    state.StartStream(serial);
    vorbis_dsp_state& dsp = state.Dsp();
    vorbis_block& block = state.Block();
    ogg_stream_state& stream = state.Stream();
    ogg_page page;

    // The identification header on a page of its own, then the comment and
    // setup headers; the audio starts on a fresh page.
    ogg_packet identification, comments, setup;
    state.Headers(identification, comments, setup);
    ogg_stream_packetin(&stream, &identification);
    while (ogg_stream_flush(&stream, &page)) WritePage(page, out);
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &setup);
    while (ogg_stream_flush(&stream, &page)) WritePage(page, out);

    // oggenc's loop: a buffer of kVorbisFeedValues, as many values as there
    // are (none signals the end), then every block the library has ready,
    // each packet into the stream and each finished page out.
    const int bytesPerValue = sixteenBit ? 2 : 1;
    const int64_t count = bytes / bytesPerValue;
    int64_t done = 0;
    bool ended = false;
    while (!ended) {
        watch.Check();
        float** buffer = vorbis_analysis_buffer(&dsp, kVorbisFeedValues);
        const int n = static_cast<int>(std::min<int64_t>(kVorbisFeedValues, count - done));
        if (n == 0) {
            vorbis_analysis_wrote(&dsp, 0);
        } else {
            float* to = buffer[0];
            const uint8_t* from = values + done * bytesPerValue;
            // The values as oggenc reads raw input: signed 16-bit over 32768,
            // unsigned 8-bit less 128 over 128.
            if (sixteenBit) {
                for (int i = 0; i < n; ++i) {
                    to[i] = static_cast<float>(le::S16At(from + 2 * i)) / 32768.0f;
                }
            } else {
                for (int i = 0; i < n; ++i) to[i] = static_cast<float>(static_cast<int>(from[i]) - 128) / 128.0f;
            }
            vorbis_analysis_wrote(&dsp, n);
            done += n;
        }
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (!ended && ogg_stream_pageout(&stream, &page)) {
                    WritePage(page, out);
                    ended = ogg_page_eos(&page) != 0;
                }
            }
        }
    }
    out.SetPosition(0);
}

std::vector<uint8_t> VorbisSetupHeader(int rate, float quality, int lowpassHz) {
    tVorbisState state;
    state.SetUp(rate, quality, lowpassHz);
    ogg_packet identification, comments, setup;
    state.Headers(identification, comments, setup);
    return std::vector<uint8_t>(setup.packet, setup.packet + setup.bytes);
}

void EncodeWithLibvorbisenc(const tModSample& sample, float quality, const tToldRate& told, const tEncodeLimits& limits,
                            tEncoded& result) {
    const tWatch watch(limits);
    const tMemoryStream& raw = sample.RawData;
    // The rate the song plays the sample at; the header's rate stays.
    const int rate = told.Rate;
    const int lowpass = EncoderLowpassHz(EncoderRate(rate), told.LowpassRate, quality);
    EncodeVorbis(raw.Memory(), raw.GetSize(), sample.SixteenBit, EncoderRate(rate), quality, lowpass,
                 EncoderSerial(raw, quality, rate, sample.SixteenBit), limits, result.Ogg);
    MeasureEncoding(sample, result, [&watch] { watch.Check(); });
}

void EncodeSample(const tModSample& sample, tEncoderKind encoder, const std::string& basePath, float quality,
                  const tToldRate& told, const tEncodeLimits& limits, tEncoded& result) {
    if (limits.Stop && limits.Stop->load()) throw tEncodingStopped();
    if (encoder == tEncoderKind::Libvorbisenc) {
        EncodeWithLibvorbisenc(sample, quality, told, limits, result);
        return;
    }
    const auto timeLimit = limits.TimeLimit.count() > 0 ? limits.TimeLimit : EncoderTimeLimit(sample.RawData.GetSize());
    // A run cut short by an interrupt (the encoder is sent SIGTERM) is no
    // failure of the sample's.
    const auto stopped = [&limits] { return limits.Stop && limits.Stop->load(); };
    try {
        EncodeWithOggenc(sample, basePath, quality, told, timeLimit, result);
    } catch (const tEncoderFailure&) {
        if (stopped()) throw tEncodingStopped();
        throw;
    }
    if (stopped()) throw tEncodingStopped();
}
