#include "render/PlaybackSources.h"

#include <algorithm>
#include <cmath>

#include "core/xm/ModSampleU.h"
#include "core/decide/SampleResult.h"

std::vector<float> ScaledValues(const uint8_t* data, int64_t bytes, bool sixteenBit) {
    // Sized first and filled by index: a plain loop the compiler vectorises
    // (a sample can hold millions of values, and the picture takes them all).
    const size_t width = sixteenBit ? 2 : 1;
    std::vector<float> out(bytes > 0 ? static_cast<size_t>(bytes) / width : 0);
    float* to = out.data();
    if (sixteenBit) {
        for (size_t i = 0; i < out.size(); ++i)
            to[i] = static_cast<float>((data[2 * i] | (data[2 * i + 1] << 8)) - 32768) * (1.0f / 32768.0f);
    } else {
        for (size_t i = 0; i < out.size(); ++i) to[i] = static_cast<float>(data[i] - 128) * (1.0f / 128.0f);
    }
    return out;
}

std::vector<float> LoadedValues(const tModSample& s) {
    return ScaledValues(s.RawData.Memory(), s.RawData.GetSize(), s.SixteenBit);
}

std::vector<float> SavedValues(const tModSample& s, const tSampleResult& r) {
    if (!r.UseOgg || r.OggData.GetSize() == 0) return LoadedValues(s);
    tMemoryStream decoded;
    DecodeOggData(s, r.OggData, decoded);
    std::vector<float> values = ScaledValues(decoded.Memory(), decoded.GetSize(), s.SixteenBit);
    values.resize(static_cast<size_t>(s.RawData.GetSize()) / (s.SixteenBit ? 2 : 1));
    return values;
}

// ---------------------------------------------------------------------------

tSampleVoice::tSampleVoice(std::vector<float> left, std::vector<float> right, int loop, int64_t loopStart,
                           int64_t loopLength, double rate)
    : left_(std::move(left)), right_(std::move(right)), loop_(loop), step_(rate / kPlayRate) {
    if (!right_.empty()) right_.resize(left_.size());
    const auto n = static_cast<int64_t>(left_.size());
    loopStart_ = std::max<int64_t>(0, loopStart);
    loopEnd_ = std::min(n, loopStart_ + std::max<int64_t>(0, loopLength));
    if ((loop_ != Forward && loop_ != PingPong) || loopEnd_ - loopStart_ < 1) loop_ = NoLoop;
    // A ping-pong loop of one value stands still on it.
    if (loop_ == PingPong && loopEnd_ - loopStart_ < 2) loop_ = Forward;
    if (!(step_ > 0) || n == 0) ended_ = true;
}

// The value at step i of the sample played on and on: past a loop's end the
// loop goes on (a forward loop from its start again; a ping-pong loop back to
// its start and forward again, its end values played once each turn); past
// the end of a sample that does not loop, silence.
double tSampleVoice::Value(const std::vector<float>& v, int64_t i) const {
    const auto n = static_cast<int64_t>(v.size());
    if (loop_ == NoLoop) return i < n ? v[static_cast<size_t>(i)] : 0.0;
    if (i < loopEnd_) return v[static_cast<size_t>(i)];
    const int64_t length = loopEnd_ - loopStart_;
    if (loop_ == Forward) return v[static_cast<size_t>(loopStart_ + (i - loopStart_) % length)];
    const int64_t period = 2 * length - 2;
    const int64_t u = (i - loopStart_) % period;
    return v[static_cast<size_t>(u < length ? loopStart_ + u : loopStart_ + period - u)];
}

size_t tSampleVoice::Read(float* out, size_t frames) {
    size_t done = 0;
    const bool stereo = !right_.empty();
    const auto n = static_cast<double>(left_.size());
    while (done < frames && !ended_) {
        const auto i = static_cast<int64_t>(position_);
        const double frac = position_ - static_cast<double>(i);
        auto at = [&](const std::vector<float>& v) {
            const double a = Value(v, i);
            return static_cast<float>(frac == 0 ? a : a + (Value(v, i + 1) - a) * frac);
        };
        const float l = at(left_);
        out[2 * done] = l;
        out[2 * done + 1] = stereo ? at(right_) : l;
        ++done;
        position_ += step_;
        // Kept within one turn of the loop, where Value gives the same values.
        if (loop_ == NoLoop) {
            if (position_ >= n) ended_ = true;
        } else if (position_ >= static_cast<double>(loopEnd_)) {
            const auto length = static_cast<double>(loopEnd_ - loopStart_);
            const double period = loop_ == Forward ? length : 2 * length - 2;
            position_ = static_cast<double>(loopStart_) + std::fmod(position_ - static_cast<double>(loopStart_), period);
        }
    }
    return done;
}

std::unique_ptr<tSampleVoice> MakeSampleVoice(const tModSample& s, std::vector<float> values, double rate) {
    // Loop points count bytes; a stereo sample's halves each hold half the values.
    const int width = s.SixteenBit ? 2 : 1;
    std::vector<float> right;
    if (s.Stereo) {
        const size_t half = values.size() / 2;
        right.assign(values.begin() + static_cast<long>(half), values.end());
        values.resize(half);
    }
    return std::make_unique<tSampleVoice>(std::move(values), std::move(right), s.LoopType & 3,
                                          int64_t{s.LoopStart} / width, int64_t{s.LoopLength} / width,
                                          rate > 0 ? rate : s.SampleRate);
}

// ---------------------------------------------------------------------------

size_t tABSource::Read(float* out, size_t frames) {
    if (!b_) return a_->Read(out, frames);
    other_.resize(frames * 2);
    tFrameSource& heard = chooseB_ ? *b_ : *a_;
    tFrameSource& silent = chooseB_ ? *a_ : *b_;
    const size_t h = heard.Read(out, frames);
    const size_t s = silent.Read(other_.data(), frames);
    const size_t n = std::max(h, s);
    std::fill(out + 2 * h, out + 2 * n, 0.0f);
    return n;
}
