// What players make of a module as it would be written, and the choice of
// ticks that keeps a module whole for libxmp 4.5 (--for-libxmp-4.5): all its
// samples as Ogg, or none. Used by the window and the command-line tool alike.
#pragma once

#include <string>
#include <vector>

#include "container/ModSampleU.h"
#include "encoder/CompressSample.h"

// libxmp 4.5 refuses an instrument with more samples than this.
inline constexpr int kLibxmp45MostSamplesPerInstrument = 16;

// The ticks a finished pass gives: each sample's TickAfterPass; under
// settings.AllOgg, every non-empty sample or none. None (a plain XM) when an
// instrument has more than 16 samples, a sample is ADPCM or has no Ogg form,
// or the Ogg samples together are not smaller than the deltas; `plainBecause`
// then says why (it is left empty otherwise).
std::vector<bool> TicksAfterPass(const tXMModule& module, const tCompressSettings& settings, std::string& plainBecause);

// A player that misplays or refuses the module as it would be written now
// (by the samples' UseOgg flags), and why.
struct tPlayerTrouble {
    std::string Player;  // "libxmp 4.5"
    std::string Why;     // "mixed Ogg and delta samples: libxmp 4.5 shifts the deltas"
};
std::vector<tPlayerTrouble> PlayersThatMisplay(const tXMModule& module);
// "libxmp 4.5 (mixed Ogg and delta samples ...)", joined by "; ", or "".
std::string PlayerTroubleText(const std::vector<tPlayerTrouble>& troubles);
