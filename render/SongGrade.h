// Grading a compressed song as a listener would, by PEAQ (core/measure/Peaq.h):
// the original's and the output's renders by libopenmpt at 48 kHz, or two
// WAV renders at any rate (resampled to 48 kHz), through the measure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/measure/Peaq.h"
#include "render/SongRender.h"

// A song is graded whole and in passages (core/measure/Peaq.h: 10 s every
// 5 s); its grade is its worst passage, as a listener hears a damaged phrase
// however good the rest. A song shorter than one passage is graded whole.
struct tSongGrade {
    // False when nothing could be graded: no sound in the original, or a
    // render shorter than one of the measure's frames.
    bool Graded = false;
    tPeaqResult Peaq;    // the whole song
    double Seconds = 0;  // how much of the songs was graded
    // The lowest-graded passage that holds sound; none in a song shorter
    // than a passage.
    bool HasPassage = false;
    tPeaqPassage WorstPassage;

    // The song's grade: its worst passage, or the whole where it has none.
    double Odg() const { return HasPassage ? WorstPassage.Result.Odg : Peaq.Odg; }
};

// Where a passage lies, in minutes and seconds: "0:20–0:30".
std::string PassagePlace(double startSeconds, double endSeconds);

// Grades test against reference. The renders must share rate and channels
// (tError otherwise); at a rate other than 48 kHz both are resampled. The
// shorter render ends the grade.
tSongGrade GradeRenders(const tPcm& reference, const tPcm& test);

// An original song's render analysed once, for grading any number of
// outputs against it (a search for the qualities a song needs). It renders
// the original in blocks and keeps the measure's record of it, not the
// render (core/measure/Peaq.h gives its size: about 15 MB a minute).
class tSongReference {
public:
    // Raises tError as RenderModule does. Given the module the image holds,
    // it also follows which sample each channel plays (the patterns' notes
    // through the instruments' note maps) and meters the channels as the
    // song is read, for SampleShares.
    tSongReference(const uint8_t* original, size_t size, double maxSeconds = kDefaultRenderSeconds,
                   const tXMModule* module = nullptr);

    // Each sample's share of the song's energy over the render, 0 to 1 (by
    // the channels' meters, squared, while the sample plays on them); 0 for
    // a sample not heard in it. Empty without the module.
    const std::vector<double>& SampleShares() const { return shares_; }

    // Renders the output in blocks, up to the original's length, and grades
    // it; twoThreads renders on a second thread while the measure reads (the
    // same grade, in about the render's time). Raises tError as
    // RenderModule does. Safe to call from several threads at once.
    tSongGrade Grade(const uint8_t* output, size_t size, bool twoThreads = false) const;

    double Seconds() const { return static_cast<double>(reference_.Frames()) / kRenderRate; }
    size_t MemoryBytes() const { return reference_.MemoryBytes(); }

private:
    tPeaqReference reference_;
    std::vector<double> shares_;
};

// Both modules rendered and graded block by block, neither render held
// whole: for one grade without a search. A stop flag set from another
// thread ends it within a block, ungraded.
tSongGrade GradeModules(const uint8_t* original, size_t originalSize, const uint8_t* output, size_t outputSize,
                        double maxSeconds = kDefaultRenderSeconds, const std::atomic<bool>* stop = nullptr);
