// The song in tarvex-cli: the played notes and encoder rate in the rows,
// `compare ORIGINAL OUTPUT`, and the check of `compress --verify`.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/xm/ModSampleU.h"
#include "core/decide/SampleResult.h"
#include "render/SongCompare.h"

using tSongJson = nlohmann::ordered_json;

struct tCompareOptions {
    std::string original, output;
    double seconds = kDefaultRenderSeconds;
    bool json = false;
};

// The played-notes object of a sample's row: {"notes": 42, "lowest": "C-3",
// "highest": "G-5", "lowest_rate": ..., "highest_rate": ...}, or {"notes":
// 0, "note": "not played in the song"}.
tSongJson PlayedJson(const tPlayedNotes& played);
// Text padded with blanks to `width` characters (UTF-8 counted as shown).
std::string PadRight(const std::string& text, size_t width);

tSongJson ComparisonJson(const tSongComparison& comparison);
// The comparison as lines of text: length, song SNR, worst quarter second,
// and each octave band that holds sound.
void PrintComparison(const tSongComparison& comparison, std::ostream& out);
// One line for a compressed file's row: "Song: SNR 28.4 dB, worst quarter
// second 21.3 dB at 12.25 s, worst band -0.42 dB (16000-22050 Hz)".
std::string SongLine(const tSongComparison& comparison);

// Renders both (a WAV file is taken as a render) and compares them. Exit
// status 1 when the output is refused, silent where the original sounds or
// of another length; 0 otherwise.
int Compare(const tCompareOptions& options, std::ostream& out, std::ostream& err);

// compress --verify, on a module's output image before it is put in place:
// 1. every sample of the output read back and compared with the module's
//    (CheckWrittenSamples: each Ogg block decoded by Tarvex's own decoder,
//    its SNR against the sample it replaces);
// 2. the original (the module's file image) and the output rendered for up
//    to `seconds` and compared: libopenmpt must take both, and the output
//    must not render silent where the original sounds, nor at another length;
// 3. the song graded by PEAQ on the two renders: below minOdg, where one is
//    given, it fails ("verify: the song grades -1.23, below --min-odg -1").
// Raises tError ("verify: ...") on the first that fails; returns the
// comparison of the renders with their grade.
tSongComparison VerifyOutput(const tXMModule& module, const tSampleResults& results, const tMemoryStream& output,
                             double seconds, std::optional<double> minOdg = std::nullopt);
