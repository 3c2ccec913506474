// A compression pass as the window runs it: the runner (core/pass), which
// runs it on a thread of its own, and what the window has heard of it.
#pragma once

#include <QElapsedTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/pass/PassRunner.h"
#include "window/Unit1.h"

struct TForm1::tWindowPass {
    uint64_t Id = 0;
    tCompressSettings Settings;
    bool EverySample = true;
    // The pass an open runs: what it leaves is no change of the user's.
    bool FromOpen = false;
    std::vector<size_t> Samples;
    // The order the workers finished the samples in, for the notices still
    // on their way when the pass ends: 1 up by sample, 0 while not done. Each
    // worker writes its own samples' places; read once the runner is waited for.
    std::vector<int> DoneOrder;
    std::atomic<int> DoneCount{0};
    // A pass to a grade: what the search reports, set when the module is done.
    std::optional<tGradeReport> Grade;
    // The window's own.
    std::vector<bool> Applied;
    int AppliedCount = 0;
    bool StopAsked = false;
    // Since the pass started, for the time a grade search has left.
    QElapsedTimer Clock;
    // The quality was changed on the way: the samples differ in quality.
    bool QualityChanged = false;
    // Last, so that it goes first: its workers write into the members above
    // until the runner has stopped its pass and waited for it.
    std::unique_ptr<tPassRunner> Runner;
};
