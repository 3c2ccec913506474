// What a player plays, frame by frame: a sample stepped through as a tracker
// plays a note, a song rendered as it plays, and two of them read in step so
// that the one heard can be switched in place (A: as it was, B: as it will
// be saved). Plain float frames; the sound card is the front end's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/SongRender.h"

class tModSample;
struct tSampleResult;

// Everything is played as 48 kHz stereo float frames (the rate songs are
// rendered at): a sample at another rate is stepped through to it.
inline constexpr int kPlayRate = kRenderRate;

// Offset-binary values of a sample's width (RawData's layout) scaled to -1..1.
std::vector<float> ScaledValues(const uint8_t* data, int64_t bytes, bool sixteenBit);

// A sample's values scaled to -1..1, a stereo sample's halves one after the
// other: as loaded (its RawData), and as Save would store it now (its
// result's decoded Ogg form, as long as the original, when it is stored as
// Ogg; else its values as loaded).
std::vector<float> LoadedValues(const tModSample& s);
std::vector<float> SavedValues(const tModSample& s, const tSampleResult& r);

// Where the frames come from: interleaved stereo, kPlayRate.
class tFrameSource {
public:
    virtual ~tFrameSource() = default;
    // Up to `frames` frames into out; fewer at the end, 0 after it.
    virtual size_t Read(float* out, size_t frames) = 0;
};

// One sample played at one rate, as trackers play it: its values stepped
// through at rate / kPlayRate with linear interpolation between neighbours,
// looping as its header says (forward, or to and fro between the loop's
// ends), else ending after its last value. A stereo sample gives its left
// half to the left channel and its right half to the right; a mono one goes
// to both.
class tSampleVoice : public tFrameSource {
public:
    enum tLoop { NoLoop = 0, Forward = 1, PingPong = 2 };
    // left (and right for a stereo sample) scaled to -1..1; loop start and
    // length in values of one channel. A loop that lies outside the values or
    // has no length plays as none.
    tSampleVoice(std::vector<float> left, std::vector<float> right, int loop, int64_t loopStart, int64_t loopLength,
                 double rate);
    size_t Read(float* out, size_t frames) override;
    // The value (of one channel) the next frame starts from, within the
    // loop once it has turned; -1 once the sample has ended.
    double Position() const { return ended_ ? -1 : position_; }

private:
    double Value(const std::vector<float>& v, int64_t i) const;
    std::vector<float> left_, right_;
    int loop_;
    int64_t loopStart_, loopEnd_;
    double step_;
    double position_ = 0;  // in values, counting on through the loop's turns
    bool ended_ = false;
};

// The voice of sample s played at `rate`, from `values` (ScaledValues of its
// RawData or of its decoded Ogg form, a stereo sample's halves one after the
// other): the halves split, the header's loop (counted in bytes) taken in
// values of one channel. A rate of 0 or less plays at the sample's own rate.
std::unique_ptr<tSampleVoice> MakeSampleVoice(const tModSample& s, std::vector<float> values, double rate);

// A song as libopenmpt renders it (render/SongRender.h).
class tSongSource : public tFrameSource {
public:
    explicit tSongSource(std::unique_ptr<tSongStream> song) : song_(std::move(song)) {}
    size_t Read(float* out, size_t frames) override { return song_->Read(out, frames); }
    double Seconds() const { return song_->Seconds(); }

private:
    std::unique_ptr<tSongStream> song_;
};

// Two sources read in step: both advance by every frame read, and Read gives
// the chosen one's frames, so that switching keeps the place exactly. Where
// one ends before the other it gives silence until both have ended. Without
// a b, a alone is read.
class tABSource : public tFrameSource {
public:
    tABSource(std::unique_ptr<tFrameSource> a, std::unique_ptr<tFrameSource> b) : a_(std::move(a)), b_(std::move(b)) {}
    size_t Read(float* out, size_t frames) override;
    void ChooseB(bool b) { chooseB_ = b; }
    bool ChoosesB() const { return chooseB_; }

private:
    std::unique_ptr<tFrameSource> a_, b_;
    std::vector<float> other_;
    bool chooseB_ = false;
};
