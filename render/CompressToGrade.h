// Compressing a module to a grade: each sample's quality chosen so that the
// song, rendered by libopenmpt and graded by PEAQ against the original,
// grades at least a target, in as few bytes as the search finds.
//
// The search renders the original once, recording the measure's view of it
// and how much of the song's energy each sample carries (its share). It
// starts every sample the song plays at one quality expected to pass (q10
// when that fails), then lowers samples a batch at a time, the cheapest
// first: those whose coding noise at mix level (their share of the song's
// energy times their noise over their own energy) grows least per byte
// saved, until the song's noise reaches what the grades seen so far expect
// the target to take (between the passing song and the least noisy one that
// failed), and keeps each batch whose song still grades at the target; a
// batch that lowers as far as one that failed is halved before it is
// tried. Samples the song never plays take the lowest quality that decodes
// cleanly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/pass/GradeReport.h"
#include "render/SongRender.h"

// The target's default grade, and the range it may take.
inline constexpr double kDefaultTargetOdg = -0.5;
inline constexpr double kLowestTargetOdg = -3;
inline constexpr double kHighestTargetOdg = 0;
bool IsTargetOdg(double grade);
// "target grade must be from -3 to 0"
std::string TargetOdgRangeMessage();

// Grades stay this far above the target: another grader (or another build of
// libopenmpt) may read a song a few hundredths apart.
inline constexpr double kGradeMargin = 0.02;
// A song that does not reach the target with every sample at q10 aims this
// far under its q10 grade instead.
inline constexpr double kUnreachableSlack = 0.1;
// The most songs a search renders and grades, the original's included.
inline constexpr int kMaxRenders = 8;


// Chooses every sample's form and puts it in its result (the OggData,
// figures and Outcome, as CompressSample does; not the tick, which is the
// caller's, TicksAfterPass) for settings.TargetOdg, with
// settings.Quality ignored. The told-rate rule, the as-loaded rule, the loop
// join guard, the residue check of libxmp 4.5 and all-Ogg (AllOgg) work as
// for the other targets. `threads` encoders run at once. Raises what
// CompressSample raises for faults that hit every sample, tEncodingStopped
// when settings.Stop is set, and tError when libopenmpt refuses the module.
// `steps`, when given, hears of every song rendered and graded (on the
// search's thread): the report so far (Renders counts it, Aim is what the
// search aims at) and its grade (none for a song too short to grade).
using tGradeSteps = std::function<void(const tGradeReport& sofar, std::optional<double> grade)>;
tGradeReport CompressToGrade(const tXMModule& module, tSampleResults& results, const tCompressSettings& settings,
                             const std::string& basePath, int threads = 1, double maxSeconds = kDefaultRenderSeconds,
                             tGradeSteps steps = {});
