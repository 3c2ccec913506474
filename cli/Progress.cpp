/*
 * Draws one status line on err for a compress run, overwritten in place and shared by worker
 * threads. Draw stores the latest pass figures and redraws. Step stores a grade-search text that
 * is appended to the line. Clear erases both the line and that text. Each of the three takes the
 * mutex, and DrawLocked relies on it being held and on last_ being set.
 */
#include "cli/Progress.h"

#include "core/base/NumberText.h"
#include "render/CompressToGrade.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// "m:ss"
std::string FormatDuration(double seconds) {
    // Negative time counts as 0, and seconds are rounded: 61.6 gives "1:02". Minutes do not roll
    // into hours: 3725 s gives "62:05".
    const long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

tProgress::tProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled), start_(tClock::now()) {}

void tProgress::Draw(const tPassProgress& p) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    last_ = p;
    DrawLocked();
}

void tProgress::Step(int renders, double aim, std::optional<double> grade) {
    if (!enabled_) return;
    // Rounds to two decimals first: -0.614 shows as "-0.61".
    const auto number = [](double v) { return FormatGeneral(std::round(v * 100) / 100, '.'); };
    std::string text = "render " + std::to_string(renders) + " of at most " + std::to_string(kMaxRenders);
    if (grade) text += " \u00B7 song " + number(*grade) + ", aiming at " + number(aim);
    const std::lock_guard<std::mutex> lock(mutex_);
    step_ = text;
    // Until some figures are stored there is no bar, so the step shows at the next Draw.
    if (last_) DrawLocked();
}

void tProgress::DrawLocked() {
    const tPassProgress& p = *last_;
    constexpr int kWidth = 24;
    const double fraction = p.Fraction;
    // The fill is truncated: a fraction of 0.5 gives 12 '#' and 12 '-'.
    const int filled = static_cast<int>(fraction * kWidth);
    const double elapsed = std::chrono::duration<double>(tClock::now() - start_).count();
    char files[48] = "";
    if (p.Files > 1) std::snprintf(files, sizeof files, "%zu/%zu files  ", p.FilesDone, p.Files);
    char line[200];
    std::snprintf(line, sizeof line, "\r[%s%s] %s%lld/%lld samples  %.1f/%.1f MiB  %s left",
                  std::string(static_cast<size_t>(filled), '#').c_str(),
                  std::string(static_cast<size_t>(kWidth - filled), '-').c_str(), files,
                  static_cast<long long>(p.SamplesDone), static_cast<long long>(p.Samples), p.BytesDone / 1048576.0,
                  p.Bytes / 1048576.0, fraction > 0 ? FormatDuration(elapsed / fraction - elapsed).c_str() : "?:??");
    // The erase-to-end-of-line sequence removes what a longer earlier line left behind.
    err_ << line << (step_.empty() ? "" : "  " + step_) << "\x1b[K" << std::flush;
    drawn_ = true;
}

void tProgress::Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    step_.clear();  // a finished file's search says no more
    // Erases only what was drawn, so a disabled progress prints nothing here either.
    if (drawn_) err_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
}
