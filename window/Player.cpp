#include "window/Player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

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

// ---------------------------------------------------------------------------

namespace {

// The QIODevice a pulling QAudioSink reads: frames from the player, in the
// sample format the device takes.
class tPullDevice : public QIODevice {
public:
    tPullDevice(tAudioSink::tPull pull, QAudioFormat::SampleFormat format) : pull_(std::move(pull)), format_(format) {}
    bool isSequential() const override { return true; }
    bool Ended() const { return ended_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const int bytesPerFrame = format_ == QAudioFormat::Float ? 8 : 4;
        const auto frames = static_cast<size_t>(maxSize / bytesPerFrame);
        if (frames == 0 || ended_) return 0;
        buffer_.resize(frames * 2);
        const size_t n = pull_(buffer_.data(), frames);
        if (n == 0) {
            ended_ = true;
            return 0;
        }
        if (format_ == QAudioFormat::Float) {
            std::memcpy(data, buffer_.data(), n * 8);
        } else {
            auto* out = reinterpret_cast<int16_t*>(data);
            for (size_t i = 0; i < 2 * n; ++i)
                out[i] = static_cast<int16_t>(std::lround(std::clamp(buffer_[i], -1.0f, 1.0f) * 32767.0f));
        }
        return static_cast<qint64>(n) * bytesPerFrame;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    tAudioSink::tPull pull_;
    QAudioFormat::SampleFormat format_;
    std::vector<float> buffer_;
    bool ended_ = false;
};

class tQtAudioSink : public tAudioSink {
public:
    tQtAudioSink() : device_(QMediaDevices::defaultAudioOutput()) {}
    ~tQtAudioSink() override { Stop(); }

    QString Unavailable() const override { return device_.isNull() ? QStringLiteral("No audio output device") : QString(); }

    void Start(tPull pull) override {
        Stop();
        if (device_.isNull()) return;
        QAudioFormat format;
        format.setSampleRate(kPlayRate);
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device_.isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Int16);
        io_ = std::make_unique<tPullDevice>(std::move(pull), format.sampleFormat());
        io_->open(QIODevice::ReadOnly);
        sink_ = std::make_unique<QAudioSink>(device_, format);
        QObject::connect(sink_.get(), &QAudioSink::stateChanged, sink_.get(), [this](QAudio::State state) {
            // Idle after the last frame: what was handed over has been played.
            if (state == QAudio::IdleState && io_ && io_->Ended() && Drained)
                QTimer::singleShot(0, sink_.get(), [this] {
                    if (Drained) Drained();
                });
        });
        sink_->start(io_.get());
    }

    void Stop() override {
        if (sink_) {
            sink_->disconnect();
            sink_->stop();
        }
        sink_.reset();
        io_.reset();
    }

private:
    QAudioDevice device_;
    std::unique_ptr<tPullDevice> io_;
    std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

std::unique_ptr<tAudioSink> MakeQtAudioSink() { return std::make_unique<tQtAudioSink>(); }

// ---------------------------------------------------------------------------

tPlayer::tPlayer(QObject* parent) : QObject(parent) { SetSink(MakeQtAudioSink()); }

tPlayer::~tPlayer() {
    if (sink_) sink_->Stop();
}

void tPlayer::SetSink(std::unique_ptr<tAudioSink> sink) {
    Stop();
    sink_ = std::move(sink);
    sink_->Drained = [this] {
        if (what_ != tWhat::Nothing) Stop();
    };
}

void tPlayer::Play(tWhat what, std::unique_ptr<tFrameSource> a, std::unique_ptr<tFrameSource> b) {
    Stop();
    if (!sink_->Unavailable().isEmpty() || what == tWhat::Nothing || !a) return;
    hasB_ = b != nullptr;
    source_ = std::make_unique<tABSource>(std::move(a), std::move(b));
    source_->ChooseB(hasB_ && chooseB_);
    what_ = what;
    frames_ = 0;
    sink_->Start([this](float* out, size_t frames) { return Pull(out, frames); });
}

size_t tPlayer::Pull(float* out, size_t frames) {
    if (!source_) return 0;
    const size_t n = source_->Read(out, frames);
    frames_ += static_cast<int64_t>(n);
    return n;
}

void tPlayer::Stop() {
    if (what_ == tWhat::Nothing) return;
    what_ = tWhat::Nothing;
    sink_->Stop();
    source_.reset();
    hasB_ = false;
    emit Stopped();
}

void tPlayer::ChooseB(bool b) {
    chooseB_ = b;
    if (source_) source_->ChooseB(hasB_ && b);
}
