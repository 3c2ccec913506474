#include "render/SongRender.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <iterator>
#include <sstream>

#include <libopenmpt/libopenmpt.hpp>

#include "core/base/Streams.h"

namespace {

// libopenmpt writes warnings about odd files to a log stream; they are not
// this program's to show.
class tNullLog : public std::ostream {
public:
    tNullLog() : std::ostream(nullptr) {}
};

openmpt::module OpenModule(const uint8_t* data, size_t size, std::ostream& log) {
    try {
        return openmpt::module(data, size, log);
    } catch (const std::exception& e) {
        throw tError(std::string("libopenmpt refuses the module: ") + e.what());
    }
}

uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
    return v;
}

}  // namespace

struct tSongStream::tImpl {
    tNullLog log;  // libopenmpt keeps writing to it
    openmpt::module module;
    tImpl(const uint8_t* data, size_t size) : module(OpenModule(data, size, log)) {}
};

tSongStream::tSongStream(const uint8_t* data, size_t size) : impl_(std::make_unique<tImpl>(data, size)) {}

tSongStream::~tSongStream() = default;

size_t tSongStream::Read(float* out, size_t frames) {
    try {
        return impl_->module.read_interleaved_stereo(kRenderRate, frames, out);
    } catch (const std::exception& e) {
        throw tError(std::string("libopenmpt fails to render the module: ") + e.what());
    }
}

double tSongStream::Seconds() const { return impl_->module.get_duration_seconds(); }

double tSongStream::Position() const { return impl_->module.get_position_seconds(); }

int tSongStream::Pattern() const { return impl_->module.get_current_pattern(); }
int tSongStream::Row() const { return impl_->module.get_current_row(); }
int tSongStream::Channels() const { return impl_->module.get_num_channels(); }
float tSongStream::ChannelLevel(int channel) const { return impl_->module.get_current_channel_vu_mono(channel); }
int tSongStream::CellNote(int pattern, int row, int channel) const {
    return impl_->module.get_pattern_row_channel_command(pattern, row, channel, openmpt::module::command_note);
}
int tSongStream::CellInstrument(int pattern, int row, int channel) const {
    return impl_->module.get_pattern_row_channel_command(pattern, row, channel, openmpt::module::command_instrument);
}

tPcm RenderModule(const uint8_t* data, size_t size, double maxSeconds) {
    tSongStream song(data, size);
    tPcm pcm;
    pcm.Rate = kRenderRate;
    pcm.Channels = 2;
    const size_t limit = static_cast<size_t>(std::max(0.0, maxSeconds) * kRenderRate);
    // The song's length says how much room the render takes.
    const double expected = std::min(song.Seconds(), maxSeconds);
    pcm.Values.reserve(static_cast<size_t>(std::max(0.0, expected) * kRenderRate + 1) * 2);
    constexpr size_t kBlock = 4096;
    std::vector<float> block(kBlock * 2);
    for (size_t done = 0; done < limit;) {
        const size_t n = song.Read(block.data(), std::min(kBlock, limit - done));
        if (n == 0) break;
        pcm.Values.insert(pcm.Values.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
        done += n;
    }
    return pcm;
}

double ModuleSeconds(const uint8_t* data, size_t size) {
    tNullLog log;
    return OpenModule(data, size, log).get_duration_seconds();
}

bool IsWav(const uint8_t* data, size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
}

tPcm ReadWav(const uint8_t* b, size_t size, const std::string& what) {
    if (!IsWav(b, size)) throw tError(what + ": not a WAV file");
    tPcm pcm;
    unsigned format = 0, bits = 0;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= size;) {
        const size_t length = std::min<size_t>(Le(b + at + 4, 4), size - at - 8);
        const uint8_t* body = b + at + 8;
        if (std::memcmp(b + at, "fmt ", 4) == 0 && length >= 16) {
            format = Le(body, 2);
            pcm.Channels = static_cast<int>(Le(body + 2, 2));
            pcm.Rate = static_cast<int>(Le(body + 4, 4));
            bits = Le(body + 14, 2);
            if (format == 0xFFFE && length >= 26) format = Le(body + 24, 2);  // extensible: the sub-format's tag
            haveFormat = true;
        } else if (std::memcmp(b + at, "data", 4) == 0) {
            if (!haveFormat || pcm.Rate <= 0) break;
            // A render is mono or stereo; a header that declares more would
            // have every frame take as many buffers as it has channels.
            if (pcm.Channels != 1 && pcm.Channels != 2)
                throw tError(what + ": " + std::to_string(pcm.Channels) + " channels; only 1 or 2 are read");
            if (format == 1 && bits == 16) {
                pcm.Values.reserve(length / 2);
                for (size_t i = 0; i + 2 <= length; i += 2)
                    pcm.Values.push_back(static_cast<float>(static_cast<int16_t>(Le(body + i, 2)) / 32768.0));
            } else if (format == 3 && bits == 32) {
                pcm.Values.resize(length / 4);
                if (!pcm.Values.empty()) std::memcpy(pcm.Values.data(), body, pcm.Values.size() * 4);
            } else {
                throw tError(what + ": only 16-bit or float PCM is read");
            }
            // A last frame cut short belongs to no time.
            pcm.Values.resize(pcm.Values.size() / static_cast<size_t>(pcm.Channels) * static_cast<size_t>(pcm.Channels));
            return pcm;
        }
        at += 8 + length + (length & 1);
    }
    throw tError(what + ": no PCM data");
}

tPcm ReadWavFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw tError(CannotOpenFileMessage(path) + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw tError(CannotOpenFileMessage(path));
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadWav(b.data(), b.size(), path);
}
