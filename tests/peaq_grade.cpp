// Grades a test WAV file against its reference with PEAQ, the basic version
// of ITU-R BS.1387-1 (core/measure/Peaq.h), for scripts/peaq-agreement.sh.
//   tarvex-peaq-grade REFERENCE.wav TEST.wav [--movs]
// Prints the Objective Difference Grade; with --movs first the eleven model
// output variables and the distortion index, one "name: value" a line.
// Both files at 48 kHz with the same channels (one or two); the shorter ends
// the grading, and lengths that differ are reported. Exit status 2: a file
// could not be read or graded (a folder, a test shorter than one PEAQ frame).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/Streams.h"
#include "core/measure/Peaq.h"
#include "render/SongRender.h"

int main(int argc, char** argv) {
    bool movs = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--movs")
            movs = true;
        else
            files.push_back(a);
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: tarvex-peaq-grade REFERENCE.wav TEST.wav [--movs]\n");
        return 2;
    }
    tPeaqResult r;
    try {
        const tPcm ref = ReadWavFile(files[0]);
        const tPcm test = ReadWavFile(files[1]);
        if (ref.Rate != test.Rate || ref.Channels != test.Channels)
            throw tError("the two files differ in rate or channels");
        // The ear model reads frames of 2048 values: less is no signal to grade.
        constexpr int64_t kPeaqFrame = 2048;
        if (test.Frames() < kPeaqFrame || ref.Frames() < kPeaqFrame)
            throw tError(std::string(test.Frames() < kPeaqFrame ? files[1] : files[0]) + ": " +
                         std::to_string(std::min(test.Frames(), ref.Frames())) +
                         " frames, shorter than one PEAQ frame (2048); nothing to grade");
        if (ref.Frames() != test.Frames())
            std::fprintf(stderr, "tarvex-peaq-grade: the lengths differ (%lld frames against %lld); the shorter ends the grading\n",
                         static_cast<long long>(test.Frames()), static_cast<long long>(ref.Frames()));
        tPeaqGrader grader(ref.Rate, ref.Channels);
        const int64_t frames = std::min(ref.Frames(), test.Frames());
        // In blocks, as a caller that streams the signals would.
        constexpr int64_t kBlock = 4096;
        for (int64_t at = 0; at < frames; at += kBlock) {
            const int64_t n = std::min(kBlock, frames - at);
            grader.Add(ref.Values.data() + at * ref.Channels, test.Values.data() + at * test.Channels,
                       static_cast<size_t>(n));
        }
        r = grader.Finish();
    } catch (const tError& e) {
        std::fprintf(stderr, "tarvex-peaq-grade: %s\n", e.what());
        return 2;
    }
    if (movs) {
        const tPeaqMovs& m = r.Movs;
        std::printf("BandwidthRefB: %f\n", m.BandwidthRef);
        std::printf("BandwidthTestB: %f\n", m.BandwidthTest);
        std::printf("Total NMRB: %f\n", m.TotalNmr);
        std::printf("WinModDiff1B: %f\n", m.WinModDiff1);
        std::printf("ADBB: %f\n", m.Adb);
        std::printf("EHSB: %f\n", m.Ehs);
        std::printf("AvgModDiff1B: %f\n", m.AvgModDiff1);
        std::printf("AvgModDiff2B: %f\n", m.AvgModDiff2);
        std::printf("RmsNoiseLoudB: %f\n", m.RmsNoiseLoud);
        std::printf("MFPDB: %f\n", m.Mfpd);
        std::printf("RelDistFramesB: %f\n", m.RelDistFrames);
        std::printf("Distortion index: %f\n", r.DistortionIndex);
        std::printf("Objective Difference Grade: %.3f\n", r.Odg);
    } else {
        std::printf("%.3f\n", r.Odg);
    }
    return 0;
}
