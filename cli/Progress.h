// The progress line of a compress run on a terminal.
#pragma once

#include <chrono>
#include <ostream>

#include "core/pass/PassRunner.h"

// Samples and bytes done of the files loaded so far, files done of all in a
// batch, time left: "[######------------------] 3/10 files  41/97 samples
// 2.1/6.0 MiB  0:42 left", drawn over itself on err.
class tProgress {
public:
    // enabled false: nothing is drawn (err is no terminal).
    tProgress(std::ostream& err, bool enabled);
    void Draw(const tPassProgress& p);
    // Takes the line away, where one is drawn, before anything else is printed.
    void Clear();

private:
    using tClock = std::chrono::steady_clock;
    std::ostream& err_;
    bool enabled_;
    bool drawn_ = false;
    tClock::time_point start_;
};
