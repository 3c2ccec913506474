// Comparing two renders of a song (the original's and a compressed copy's)
// as a listener would: the noise over the whole song, the worst quarter
// second, and how much each octave band gains or loses.
#pragma once

#include <string>
#include <vector>

#include "render/SongRender.h"

// Quarter-second windows: about the shortest stretch a listener notices.
inline constexpr double kCompareWindowSeconds = 0.25;
// Windows quieter than this share of the loudest window, in both renders,
// are left out of the worst window: there the coding noise of a fade or a
// silence outweighs the sound.
inline constexpr double kQuietWindowShare = 1e-3;
// Octave bands below this share of the original's energy are not reported:
// a change there is not heard.
inline constexpr double kAudibleBandShare = 1e-3;
// A render is silent where its level stays below this (about -100 dBFS RMS).
inline constexpr double kSilentMeanSquare = 1e-10;

// One octave band: its edges in Hz, its share of the original's energy and
// its level in the test render against the original (negative: lost).
struct tBandChange {
    double LowHz = 0, HighHz = 0;
    double Share = 0;
    double ChangeDb = 0;
};

struct tSongComparison {
    double Seconds = 0;       // the longer render's length
    bool Sounds = false;      // the reference is not all silence
    double SnrDb = 0;         // the whole song; 999 when the renders are equal
    double LevelDb = 0;       // the test render's level against the original's
    int Windows = 0;          // windows that hold sound
    double WorstWindowSnrDb = 999;
    double WorstWindowAt = 0;  // seconds
    double WorstLevelDb = 0;   // the window whose level changes most
    double WorstLevelAt = 0;
    // The bands holding at least kAudibleBandShare of the original's
    // energy, from the top band (16 kHz to half the render rate) down.
    std::vector<tBandChange> Bands;
    // Of those bands, the change farthest from 0 dB, and the largest loss
    // (0 when no band loses).
    double WorstBandDb = 0;
    double WorstBandLossDb = 0;
    // The song's PEAQ grade (render/SongGrade.h), where it was graded: its
    // worst passage (from PassageStart to PassageEnd seconds) where it is
    // long enough to have passages, else the whole song's. The whole song's
    // grade beside it.
    bool Graded = false;
    double Odg = 0;
    double DistortionIndex = 0;
    bool HasPassage = false;
    double PassageStart = 0, PassageEnd = 0;
    double WholeOdg = 0;
};

// Compares test against reference. The renders must share rate and
// channels (tError otherwise); the shorter counts as silent past its end.
tSongComparison CompareRenders(const tPcm& reference, const tPcm& test);
// The same, with the song's PEAQ grade.
tSongComparison CompareAndGradeRenders(const tPcm& reference, const tPcm& test);

// What makes a compressed song's render unusable, judged against the
// original's: a different length, or silence where the original sounds (the
// whole render, or a window that holds sound in the original). "" when none.
std::string RenderFault(const tPcm& reference, const tPcm& test);

// The octave band edges: 16 kHz halved downwards, a top band from 16 kHz to
// half the rate, and a bottom band from 0 Hz.
std::vector<double> OctaveBandEdges(int rate);
