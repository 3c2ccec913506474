// The progress line of a compress run on a terminal.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "core/pass/PassRunner.h"

// Samples and bytes done of the files loaded so far, files done of all in a
// batch, time left: "[######------------------] 3/10 files  41/97 samples
// 2.1/6.0 MiB  0:42 left", drawn over itself on err. A grade search adds its
// latest step: "  render 3 of at most 8 · song -0.61, aiming at -0.5". The
// workers draw it from their threads.
class tProgress {
public:
    // enabled false: nothing is drawn (err is no terminal).
    tProgress(std::ostream& err, bool enabled);
    void Draw(const tPassProgress& p);
    // A step of a grade search: the songs rendered so far, the aim, and the
    // grade of the latest where it has one.
    void Step(int renders, double aim, std::optional<double> grade);
    // Takes the line away, where one is drawn, before anything else is printed.
    void Clear();

private:
    using tClock = std::chrono::steady_clock;
    std::ostream& err_;
    bool enabled_;
    void DrawLocked();
    std::mutex mutex_;
    bool drawn_ = false;
    tClock::time_point start_;
    std::optional<tPassProgress> last_;
    std::string step_;
};
