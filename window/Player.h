// Listening in the window: the sources of render/PlaybackSources.h (a
// sample played as a tracker plays a note, a song rendered as it plays, each
// as it was (A) and as it will be saved (B), switched in place) to the sound
// card through Qt Multimedia, rendered ahead on a thread of their own and
// pulled by the card on another, so that neither a busy window nor a pass
// on every core makes the sound drop out.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "render/PlaybackSources.h"

// The sound card, as the player sees it; tests put a recorder in its place.
class tAudioSink {
public:
    using tPull = std::function<size_t(float* out, size_t frames)>;
    virtual ~tAudioSink() = default;
    // Why nothing can be played ("No audio output device"), or "" when the
    // sink can play.
    virtual QString Unavailable() const = 0;
    // Plays the frames pull gives (interleaved stereo float, kPlayRate) until
    // Stop; once pull has given 0 frames and what came before is heard, it
    // calls Drained (later, from the event loop).
    virtual void Start(tPull pull) = 0;
    virtual void Stop() = 0;
    std::function<void()> Drained;
};

// The default audio output of Qt Multimedia (QAudioSink, pulling).
std::unique_ptr<tAudioSink> MakeQtAudioSink();

// Two sources rendered ahead of the sound card, in step, on a thread of
// their own, into a ring of `capacity` frames of each: the card reads the
// chosen one's frames, so A/B switches at the very frame the card is at,
// however far ahead the rendering is. A busy machine delays the renderer by
// up to the ring's length before the card runs short. Without b, a alone.
class tRenderAhead {
public:
    tRenderAhead(std::unique_ptr<tFrameSource> a, std::unique_ptr<tFrameSource> b, size_t capacity);
    ~tRenderAhead();
    tRenderAhead(const tRenderAhead&) = delete;
    tRenderAhead& operator=(const tRenderAhead&) = delete;
    // The card's: the next frames (waiting for the renderer while it has
    // none); 0 once both sources have ended.
    size_t Read(float* out, size_t frames);
    void ChooseB(bool b) { chooseB_ = b; }

private:
    static constexpr size_t kChunk = 2048;
    static constexpr size_t kValuesPerFrame = 4;  // A left, A right, B left, B right
    void Render();
    std::unique_ptr<tFrameSource> a_, b_;
    const size_t capacity_;
    std::vector<float> ring_;
    std::mutex mutex_;  // the renderer's and the card's only
    std::condition_variable room_, frames_;
    uint64_t written_ = 0, read_ = 0;
    bool ended_ = false, stop_ = false;
    std::atomic<bool> chooseB_{false};
    std::thread thread_;
};

// What the window plays: a sample or the song, A or B, one at a time.
class tPlayer : public QObject {
    Q_OBJECT
public:
    enum class tWhat { Nothing, Sample, Song };

    explicit tPlayer(QObject* parent);
    ~tPlayer() override;
    // Replaces the sink (tests); stops what plays.
    void SetSink(std::unique_ptr<tAudioSink> sink);
    tAudioSink& Sink() { return *sink_; }
    QString Unavailable() const { return sink_->Unavailable(); }

    // Plays a and b in step, the one ChooseB chose heard. b may be null:
    // then there is no B, and A is heard.
    void Play(tWhat what, std::unique_ptr<tFrameSource> a, std::unique_ptr<tFrameSource> b);
    void Stop();
    tWhat Playing() const { return what_; }
    bool HasB() const { return hasB_; }
    // Switches in place while it plays, and sets the choice for what is played next.
    void ChooseB(bool b);
    bool ChoosesB() const { return chooseB_; }
    // Frames handed to the sink since Play.
    int64_t FramesPlayed() const { return frames_; }
    // Frames rendered ahead of the card: four seconds ride out a machine
    // busy with other work.
    static constexpr size_t kRenderAheadFrames = 4 * kPlayRate;

signals:
    // What played has ended (its sound is out) or was stopped.
    void Stopped();

private:
    size_t Pull(float* out, size_t frames);
    std::unique_ptr<tAudioSink> sink_;
    std::unique_ptr<tRenderAhead> source_;
    tWhat what_ = tWhat::Nothing;
    bool hasB_ = false;
    bool chooseB_ = false;
    std::atomic<int64_t> frames_{0};
};
