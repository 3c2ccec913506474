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
