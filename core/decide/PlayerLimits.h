// What players make of a module as it would be written, and the choice of
// ticks that keeps a module whole for the players it is written for
// (compress --players, core/decide/Players.h): all its samples as Ogg, or none,
// for libxmp 4.5; plain XM for libmodplug and DUMB. Used by the window and
// the command-line tool alike.
#pragma once

#include <string>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/decide/Players.h"

// libxmp 4.5 refuses an instrument with more samples than this.
inline constexpr int kLibxmp45MostSamplesPerInstrument = 16;
// libxmp 4.5 refuses an OXM with a delta sample shorter than this (1-3
// bytes), and after an Ogg sample one shorter than the second (4-7 bytes).
inline constexpr int kLibxmp45ShortestDelta = 4;
inline constexpr int kLibxmp45ShortestDeltaAfterOgg = 8;

// How a module is written for the players it is written for, and why.
struct tWrittenFor {
    enum tForm {
        AsTicked,  // each sample as its own tick says (no player asks for more)
        AllOgg,    // every non-empty sample as Ogg, for libxmp 4.5
        Plain,     // every sample as deltas
    };
    tForm Form = AsTicked;
    std::string Players;  // the players that ask for the form: "libxmp 4.5", "libmodplug and DUMB"
    std::string Why;      // "they decode no Ogg samples", "instrument 1 has 17 samples; ..."
    // "Written as plain XM for libxmp 4.5: instrument 1 has 17 samples; ...",
    // "Written all as Ogg for libxmp 4.5: it misplays delta samples beside
    // Ogg ones", or "" as ticked.
    std::string Text() const;
};

// Whether the module is written as plain XM for the players whatever its
// samples become, which is known before anything is encoded: a listed
// player decodes no Ogg (libmodplug, DUMB); or libxmp 4.5 is listed and the
// module has an instrument of more than 16 samples, an ADPCM sample, a
// sample that never gets an Ogg form (stereo), or an instrument header the
// file ends inside. Form is Plain then, else AsTicked. Nothing of such a
// module need be encoded (KeepForPlainXm).
tWrittenFor PlainBeforeEncoding(const tXMModule& module, const tPlayers& players);

// The ticks a finished pass gives: each sample's TickAfterPass; for the
// players of settings.Players, every non-empty sample or none (libxmp 4.5),
// or none (libmodplug, DUMB). None as well for libxmp 4.5 when a sample has
// no Ogg form after all (the encoder refused it) or the Ogg samples together
// are not smaller than the deltas. `written` says which and why.
// The results are the module's, one per sample.
std::vector<bool> TicksAfterPass(const tXMModule& module, const tSampleResults& results, const tCompressSettings& settings,
                                 tWrittenFor& written);
// The same; `plainBecause` is the why of a plain module, else empty.
std::vector<bool> TicksAfterPass(const tXMModule& module, const tSampleResults& results, const tCompressSettings& settings,
                                 std::string& plainBecause);

// The samples a finished pass left without a bitstream that these players
// want one of, to be encoded as that pass would have: none for players of
// plain XM; for libxmp 4.5, those kept as deltas only because they would not
// shrink; for any others, those not encoded because the module was written
// as plain XM.
std::vector<size_t> SamplesToEncodeFor(const tXMModule& module, const tSampleResults& results, const tPlayers& players);

// Players that misplay or refuse the module as it would be written now (by
// the results' UseOgg flags), and why.
struct tPlayerTrouble {
    std::string Player;  // "libxmp 4.5", "libmodplug and DUMB"
    std::string Why;     // "misplays it: 1 delta sample beside Ogg ones (...)"
    // As messages say it: "libxmp 4.5 misplays it: ...", "played as noise
    // by libmodplug (SDL2_mixer in Debian 12) and DUMB: ...".
    std::string Text;
};
// Any module with an Ogg sample is played as noise by libmodplug and DUMB.
inline constexpr char kPlayedAsNoise[] = "played as noise by libmodplug (SDL2_mixer in Debian 12) and DUMB";
std::vector<tPlayerTrouble> PlayersThatMisplay(const tXMModule& module, const tSampleResults& results);
// The troubles' texts joined by "; ", or "".
std::string PlayerTroubleText(const std::vector<tPlayerTrouble>& troubles);
