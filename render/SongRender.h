// Rendering a whole song to PCM with libopenmpt, and reading a player's WAV
// render, so that a module can be judged by how it sounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Interleaved PCM, full scale 1.0.
struct tPcm {
    int Rate = 0;
    int Channels = 0;
    std::vector<float> Values;
    int64_t Frames() const { return Channels > 0 ? static_cast<int64_t>(Values.size()) / Channels : 0; }
    double Seconds() const { return Rate > 0 ? static_cast<double>(Frames()) / Rate : 0; }
};

// Every song is rendered the same way: 48 kHz stereo float (the rate the
// PEAQ measure reads), libopenmpt's default mixer settings, the song played
// once (up to a limit).
inline constexpr int kRenderRate = 48000;
// How much of a song a render holds by default: ten minutes covers nearly
// every song played once; longer ones are judged on their start.
inline constexpr double kDefaultRenderSeconds = 600;

// A song rendered as it is played, a block at a time: the same frames,
// in the same way, as RenderModule gives (48 kHz stereo float, played
// once). The window's player reads it while the sound card asks for more.
class tSongStream {
public:
    // Works from its own copy of the image. Raises tError as RenderModule does.
    tSongStream(const uint8_t* data, size_t size);
    ~tSongStream();
    tSongStream(const tSongStream&) = delete;
    tSongStream& operator=(const tSongStream&) = delete;

    // Up to `frames` interleaved stereo frames into out; fewer at the song's
    // end, 0 after it.
    size_t Read(float* out, size_t frames);
    // The song's length, and how far it has been read, in seconds.
    double Seconds() const;
    double Position() const;

    // What plays now, for following the song as it is read: the pattern
    // and row the player is at, its channels, a channel's level (libopenmpt's
    // meter, 0 to about 1) and a cell's note (libopenmpt's numbering: the
    // module's note plus 12; 0 none, 253 and up a release or cut) and
    // instrument (1 upwards; 0 none).
    int Pattern() const;
    int Row() const;
    int Channels() const;
    float ChannelLevel(int channel) const;
    int CellNote(int pattern, int row, int channel) const;
    int CellInstrument(int pattern, int row, int channel) const;

private:
    struct tImpl;
    std::unique_ptr<tImpl> impl_;
};

// Renders a module image (XM, OXM, anything libopenmpt reads) for at most
// maxSeconds. Raises tError with libopenmpt's message when it refuses the
// module ("libopenmpt refuses the module: ...").
tPcm RenderModule(const uint8_t* data, size_t size, double maxSeconds = kDefaultRenderSeconds);
// The song's length in seconds as libopenmpt counts it (played once), or a
// raised tError as above.
double ModuleSeconds(const uint8_t* data, size_t size);

// Whether the bytes are a RIFF WAVE file.
bool IsWav(const uint8_t* data, size_t size);
// Reads the fmt and data chunks of a WAV file of 16-bit or float PCM, one or
// two channels; other chunks are skipped. Raises tError naming the path when
// it cannot (a folder: "is a directory"; other channel counts are refused).
tPcm ReadWavFile(const std::string& path);
// The same from bytes in memory; `what` names them in errors.
tPcm ReadWav(const uint8_t* data, size_t size, const std::string& what);
