#include "window/SongGrading.h"

#include "core/base/ThreadPriority.h"

#include <QMetaObject>
#include <QString>
#include <exception>

#include "render/SongGrade.h"

tSongGrading::~tSongGrading() { Cancel(); }

void tSongGrading::Cancel() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    running_ = false;
    ++generation_;
}

void tSongGrading::Start(std::vector<uint8_t> original, std::vector<uint8_t> output) {
    Cancel();
    running_ = true;
    const uint64_t generation = generation_;
    thread_ = std::thread([this, generation, original = std::move(original), output = std::move(output)] {
        // Below playing, as a pass is.
        LowerThreadPriority();
        bool graded = false;
        double odg = 0;
        QString place, why;
        try {
            const tSongGrade grade = GradeModules(original.data(), original.size(), output.data(), output.size(),
                                                  kDefaultRenderSeconds, &stop_);
            graded = grade.Graded;
            // The song's grade is its worst passage; the label names where.
            odg = grade.Odg();
            if (grade.HasPassage)
                place = QString::fromStdString("worst passage " +
                                               PassagePlace(grade.WorstPassage.StartSeconds(),
                                                            grade.WorstPassage.EndSeconds())) +
                        "; whole song " + QString::number(grade.Peaq.Odg, 'f', 2);
        } catch (const std::exception& e) {
            why = QString::fromUtf8(e.what());
        }
        if (stop_) return;
        // Handed to the object's thread, where a later start or a cancel
        // has moved the generation on if this result is stale.
        QMetaObject::invokeMethod(
            this,
            [this, generation, graded, odg, place, why] {
                if (generation != generation_) return;
                if (thread_.joinable()) thread_.join();
                running_ = false;
                emit Graded(graded, odg, place, why);
            },
            Qt::QueuedConnection);
    });
}
