#include "window/Player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <sched.h>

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

// Qt Multimedia's output, pulling on a thread of its own: the window's
// thread may be busy for a second (a pass's rows, the song's grade) and the
// card goes on all the same.
class tQtAudioSink : public tAudioSink {
public:
    tQtAudioSink() : device_(QMediaDevices::defaultAudioOutput()) {
        thread_.setObjectName("tarvex-audio");
        thread_.start(QThread::TimeCriticalPriority);
        context_ = new QObject;
        context_->moveToThread(&thread_);
    }
    ~tQtAudioSink() override {
        Stop();
        context_->deleteLater();
        thread_.quit();
        thread_.wait();
    }

    QString Unavailable() const override { return device_.isNull() ? QStringLiteral("No audio output device") : QString(); }

    void Start(tPull pull) override {
        Stop();
        if (device_.isNull()) return;
        const uint64_t generation = ++generation_;
        QMetaObject::invokeMethod(
            context_, [this, pull = std::move(pull), generation]() mutable { StartHere(std::move(pull), generation); },
            Qt::BlockingQueuedConnection);
    }

    void Stop() override {
        ++generation_;
        QMetaObject::invokeMethod(context_, [this] { StopHere(); }, Qt::BlockingQueuedConnection);
    }

private:
    // On the audio thread.
    void StartHere(tPull pull, uint64_t generation) {
        // Real-time scheduling where the system grants it (as it grants a
        // sound server); else the thread plays at the normal priority, above
        // a pass's lowered threads.
        sched_param realtime{};
        realtime.sched_priority = 5;
        pthread_setschedparam(pthread_self(), SCHED_RR, &realtime);
        QAudioFormat format;
        format.setSampleRate(kPlayRate);
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device_.isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Int16);
        io_ = std::make_unique<tPullDevice>(std::move(pull), format.sampleFormat());
        io_->open(QIODevice::ReadOnly);
        sink_ = std::make_unique<QAudioSink>(device_, format);
        // Short, so that A/B and Stop are heard at once: the frames are
        // rendered ahead (tRenderAhead), not held here.
        sink_->setBufferSize(format.bytesForDuration(kCardBufferUs));
        QObject::connect(sink_.get(), &QAudioSink::stateChanged, context_, [this, generation](QAudio::State state) {
            // Idle after the last frame: what was handed over has been played.
            if (state == QAudio::IdleState && io_ && io_->Ended())
                QMetaObject::invokeMethod(&gui_, [this, generation] {
                    if (generation == generation_ && Drained) Drained();
                }, Qt::QueuedConnection);
        });
        sink_->start(io_.get());
    }
    void StopHere() {
        if (sink_) {
            sink_->disconnect();
            sink_->stop();
        }
        sink_.reset();
        io_.reset();
    }

    static constexpr qint64 kCardBufferUs = 250'000;
    QAudioDevice device_;
    QThread thread_;
    QObject* context_ = nullptr;  // lives on thread_
    QObject gui_;                 // lives on the window's thread
    std::atomic<uint64_t> generation_{0};
    std::unique_ptr<tPullDevice> io_;
    std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

// ---------------------------------------------------------------------------

tRenderAhead::tRenderAhead(std::unique_ptr<tFrameSource> a, std::unique_ptr<tFrameSource> b, size_t capacity)
    : a_(std::move(a)), b_(std::move(b)), capacity_(std::max<size_t>(capacity, kChunk)),
      ring_(capacity_ * kValuesPerFrame) {
    thread_ = std::thread([this] { Render(); });
}

tRenderAhead::~tRenderAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    thread_.join();
}

void tRenderAhead::Render() {
    std::vector<float> a(kChunk * 2), b(kChunk * 2);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return stop_ || capacity_ - (written_ - read_) >= kChunk; });
            if (stop_) return;
        }
        // Both in step, outside the lock: the card reads what is there meanwhile.
        const size_t na = a_->Read(a.data(), kChunk);
        const size_t nb = b_ ? b_->Read(b.data(), kChunk) : 0;
        const size_t n = std::max(na, nb);
        std::fill(a.begin() + static_cast<long>(2 * na), a.begin() + static_cast<long>(2 * n), 0.0f);
        std::fill(b.begin() + static_cast<long>(2 * nb), b.begin() + static_cast<long>(2 * n), 0.0f);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t f = 0; f < n; ++f) {
                float* slot = &ring_[((written_ + f) % capacity_) * kValuesPerFrame];
                slot[0] = a[2 * f];
                slot[1] = a[2 * f + 1];
                slot[2] = b_ ? b[2 * f] : a[2 * f];
                slot[3] = b_ ? b[2 * f + 1] : a[2 * f + 1];
            }
            written_ += n;
            if (n == 0) ended_ = true;
        }
        frames_.notify_all();
        if (n == 0) return;
    }
}

size_t tRenderAhead::Read(float* out, size_t frames) {
    size_t n = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only at the start, or when the renderer fell behind: the card waits for it.
        frames_.wait(lock, [&] { return written_ > read_ || ended_ || stop_; });
        n = std::min<size_t>(frames, written_ - read_);
        const size_t channel = chooseB_ ? 2 : 0;
        for (size_t f = 0; f < n; ++f) {
            const float* slot = &ring_[((read_ + f) % capacity_) * kValuesPerFrame];
            out[2 * f] = slot[channel];
            out[2 * f + 1] = slot[channel + 1];
        }
        read_ += n;
    }
    room_.notify_all();
    return n;
}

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
    source_ = std::make_unique<tRenderAhead>(std::move(a), std::move(b), kRenderAheadFrames);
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
