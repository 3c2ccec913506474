// The song's grade in the window: the file Save would write now graded
// against the file as loaded (render/SongGrade.h), on a thread of its own so
// that the window stays free. A new start, or the end of the object, stops
// the grading under way.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class tSongGrading : public QObject {
    Q_OBJECT
public:
    explicit tSongGrading(QObject* parent = nullptr) : QObject(parent) {}
    ~tSongGrading() override;
    tSongGrading(const tSongGrading&) = delete;
    tSongGrading& operator=(const tSongGrading&) = delete;

    // Grades output against original (both whole module files, copied).
    void Start(std::vector<uint8_t> original, std::vector<uint8_t> output);
    // Stops the grading under way; no Graded follows for it.
    void Cancel();
    bool Running() const { return running_; }

signals:
    // On the object's thread. graded: false when the songs were too short
    // to grade or a player refused one (why says which).
    // odg: the song's grade, its worst passage where it has passages; place:
    // "worst passage 0:20–0:30; whole song -0.31", empty for a song graded whole.
    void Graded(bool graded, double odg, QString place, QString why);

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool running_ = false;
    uint64_t generation_ = 0;
};
