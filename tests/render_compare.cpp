// Compares a player's render of an OXM with its render of the original XM
// (two WAV files, 16-bit or float PCM) for scripts/players.sh.
//   tarvex-render-compare [--window SECONDS] [--min-snr DB] [--max-level-db DB] REFERENCE.wav TEST.wav
// Prints the signal-to-noise ratio of TEST against REFERENCE and its level
// difference, over the whole render and in the worst window that holds sound,
// then "agree" (exit status 0) or "differ" (exit status 1). Exit status 2: a
// file could not be read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct tPcm {
    unsigned rate = 0, channels = 0;
    std::vector<double> values;  // interleaved, full scale 1.0
};

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(b[at + static_cast<size_t>(k)]) << (8 * k);
    return v;
}

// Reads the fmt and data chunks of a RIFF WAVE file; other chunks are skipped.
bool ReadWav(const std::string& path, tPcm& pcm, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a WAV file";
        return false;
    }
    unsigned format = 0, bits = 0;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const size_t size = std::min<size_t>(Le(b, at + 4, 4), b.size() - at - 8);
        const size_t body = at + 8;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = Le(b, body, 2);
            pcm.channels = Le(b, body + 2, 2);
            pcm.rate = Le(b, body + 4, 4);
            bits = Le(b, body + 14, 2);
            if (format == 0xFFFE && size >= 26) format = Le(b, body + 24, 2);  // extensible: the sub-format's tag
            haveFormat = true;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            if (!haveFormat || pcm.channels == 0) break;
            if (format == 1 && bits == 16) {
                for (size_t i = body; i + 2 <= body + size; i += 2)
                    pcm.values.push_back(static_cast<int16_t>(Le(b, i, 2)) / 32768.0);
            } else if (format == 3 && bits == 32) {
                for (size_t i = body; i + 4 <= body + size; i += 4) {
                    const uint32_t u = Le(b, i, 4);
                    float f;
                    std::memcpy(&f, &u, 4);
                    pcm.values.push_back(f);
                }
            } else {
                error = path + ": only 16-bit or float PCM is read";
                return false;
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    error = path + ": no PCM data";
    return false;
}

struct tEnergies {
    double reference = 0, test = 0, difference = 0;
    void Add(double r, double t) {
        reference += r * r;
        test += t * t;
        difference += (r - t) * (r - t);
    }
    double Snr() const { return difference > 0 ? 10 * std::log10(reference / difference) : 999; }
    double LevelDb() const { return 10 * std::log10((test + 1e-12) / (reference + 1e-12)); }
};

}  // namespace

int main(int argc, char** argv) {
    double window = 0.25, minSnr = 10, maxLevelDb = 1.5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--window" || a == "--min-snr" || a == "--max-level-db") && i + 1 < argc) {
            const double v = std::atof(argv[++i]);
            (a == "--window" ? window : a == "--min-snr" ? minSnr : maxLevelDb) = v;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2 || window <= 0) {
        std::fprintf(stderr, "usage: tarvex-render-compare [--window S] [--min-snr DB] [--max-level-db DB] REFERENCE.wav TEST.wav\n");
        return 2;
    }
    tPcm ref, test;
    std::string error;
    if (!ReadWav(files[0], ref, error) || !ReadWav(files[1], test, error)) {
        std::fprintf(stderr, "tarvex-render-compare: %s\n", error.c_str());
        return 2;
    }
    if (ref.rate != test.rate || ref.channels != test.channels) {
        std::fprintf(stderr, "tarvex-render-compare: the renders differ in rate or channels\n");
        return 2;
    }
    // The shorter render counts as silent past its end.
    const size_t n = std::max(ref.values.size(), test.values.size());
    ref.values.resize(n, 0.0);
    test.values.resize(n, 0.0);
    const size_t perWindow = std::max<size_t>(1, static_cast<size_t>(window * ref.rate) * ref.channels);
    tEnergies whole;
    std::vector<tEnergies> windows((n + perWindow - 1) / perWindow);
    for (size_t i = 0; i < n; ++i) {
        whole.Add(ref.values[i], test.values[i]);
        windows[i / perWindow].Add(ref.values[i], test.values[i]);
    }
    // Windows quieter than 30 dB below the loudest reference window, in both
    // renders, are left out: there the coding noise of a fade outweighs the sound.
    double loudest = 0;
    for (const auto& w : windows) loudest = std::max(loudest, w.reference);
    const double floor = loudest * 1e-3;
    size_t worstSnrAt = 0, worstLevelAt = 0, counted = 0;
    double worstSnr = 999, worstLevel = 0;
    for (size_t k = 0; k < windows.size(); ++k) {
        const auto& w = windows[k];
        if (w.reference < floor && w.test < floor) continue;
        ++counted;
        if (w.Snr() < worstSnr) worstSnr = w.Snr(), worstSnrAt = k;
        if (std::fabs(w.LevelDb()) > std::fabs(worstLevel)) worstLevel = w.LevelDb(), worstLevelAt = k;
    }
    const double seconds = static_cast<double>(n / ref.channels) / ref.rate;
    const bool agree = loudest > 0 && counted > 0 && whole.Snr() >= minSnr && std::fabs(whole.LevelDb()) <= maxLevelDb &&
                       worstSnr >= minSnr && std::fabs(worstLevel) <= maxLevelDb;
    std::printf("length %.2f s; whole: SNR %.1f dB, level %+.2f dB; worst of %zu windows: SNR %.1f dB at %.2f s, level %+.2f dB at %.2f s; %s\n",
                seconds, whole.Snr(), whole.LevelDb(), counted, worstSnr, worstSnrAt * window, worstLevel,
                worstLevelAt * window, agree ? "agree" : "differ");
    return agree ? 0 : 1;
}
