// Compares a player's render of an OXM with its render of the original XM
// (two WAV files, 16-bit or float PCM) for scripts/players.sh, with the
// song comparison of tarvex-cli compare.
//   tarvex-render-compare [--min-snr DB] [--max-level-db DB] REFERENCE.wav TEST.wav
// Prints the signal-to-noise ratio of TEST against REFERENCE and its level
// difference, over the whole render and in the worst quarter second that
// holds sound, then "agree" (exit status 0) or "differ" (exit status 1).
// Exit status 2: a file could not be read; 3: REFERENCE is silent (the
// player plays the original as silence), and there is nothing to compare.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/Streams.h"
#include "render/SongCompare.h"

int main(int argc, char** argv) {
    double minSnr = 10, maxLevelDb = 1.5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--min-snr" || a == "--max-level-db") && i + 1 < argc) {
            const double v = std::atof(argv[++i]);
            (a == "--min-snr" ? minSnr : maxLevelDb) = v;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: tarvex-render-compare [--min-snr DB] [--max-level-db DB] REFERENCE.wav TEST.wav\n");
        return 2;
    }
    tSongComparison c;
    try {
        c = CompareRenders(ReadWavFile(files[0]), ReadWavFile(files[1]));
    } catch (const tError& e) {
        std::fprintf(stderr, "tarvex-render-compare: %s\n", e.what());
        return 2;
    }
    if (!c.Sounds) {
        std::printf("the reference is silent\n");
        return 3;
    }
    const bool agree = c.Sounds && c.Windows > 0 && c.SnrDb >= minSnr && std::fabs(c.LevelDb) <= maxLevelDb &&
                       c.WorstWindowSnrDb >= minSnr && std::fabs(c.WorstLevelDb) <= maxLevelDb;
    std::printf("length %.2f s; whole: SNR %.1f dB, level %+.2f dB; worst of %d windows: SNR %.1f dB at %.2f s, level %+.2f dB at %.2f s; %s\n",
                c.Seconds, c.SnrDb, c.LevelDb, c.Windows, c.WorstWindowSnrDb, c.WorstWindowAt, c.WorstLevelDb,
                c.WorstLevelAt, agree ? "agree" : "differ");
    return agree ? 0 : 1;
}
