// What a pass that compresses a module to a grade (render/CompressToGrade.h)
// reports of each module, for the rows, the JSON and the window's totals.
#pragma once

#include <cstdint>

struct tGradeReport {
    double Target = 0;      // the grade asked for
    double Aim = 0;         // what was aimed at: Target, or under the q10 grade where that is lower
    bool Graded = false;    // false: the song has no sound to grade, or no sample was searched
    bool Unchanged = false; // nothing to encode: the song stays the original's (not graded, Reached)
    double Grade = 0;       // the song's grade as stored: its worst passage, or the whole song where shorter
    double WholeGrade = 0;  // the whole song's grade as stored
    bool HasPassage = false;  // Grade is a passage's, from PassageStart to PassageEnd seconds
    double PassageStart = 0, PassageEnd = 0;
    bool Reached = false;   // Grade is at least Target
    bool Q10Known = false;  // the grade with every sample the song plays at q10
    double Q10Grade = 0;
    int Renders = 0;        // songs rendered and graded, the original's included
    int Encodes = 0;        // encoder runs
    int Unplayed = 0;       // samples the song never plays
    double Seconds = 0;     // how much of the song was graded
    int64_t BytesAtQ3 = 0;  // what a uniform -q 3 would store (the totals' rule: prefixes not counted)
};
