// Compressing to a grade against its floor, over the game songs of the corpus
// (songs/, when it is there) and generated songs (tarvex-make-modules
// rate-cases and large-song), on two workers:
//  - the floor: one render of the original and of its -q 3 output and one
//    PEAQ grade of every song, the songs shared between two threads;
//  - the pass: tarvex-cli compress --target-odg -0.5 -j 2 over the same
//    songs (goal: at most 3 times the floor; stretch: 2 times).
// Five rounds, the two taken in turn in each; medians. Also the renders per
// module, the encodes per sample and the seconds of the pass per minute of
// song, from the pass's JSON. Not Google Benchmark: each round is one run of
// a whole batch.
//   bench_grade_target [ROUNDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../tests/XmBuilder.h"
#include "render/SongGrade.h"

namespace fs = std::filesystem;

namespace {

using tClock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> Songs(const std::string& folder) {
    std::vector<std::string> songs;
    for (const std::string& f : CorpusFiles("songs")) songs.push_back(f);
    fs::create_directories(folder);
    if (std::system((ShellQuoted(TARVEX_MAKE_MODULES_PATH) + " rate-cases " + ShellQuoted(folder)).c_str()) != 0 ||
        std::system((ShellQuoted(TARVEX_MAKE_MODULES_PATH) + " large-song " + ShellQuoted(folder + "/large-song.xm")).c_str()) != 0)
        throw tError("tarvex-make-modules failed");
    for (const char* name : {"hats.xm", "bass.xm", "eight-bit.xm", "large-song.xm"}) songs.push_back(folder + "/" + name);
    return songs;
}

// Renders and grades every song's original against its -q 3 output, the
// songs shared between two threads.
double Floor(const std::vector<std::string>& songs, const std::vector<std::string>& outputs) {
    const auto start = tClock::now();
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < songs.size();) {
            const Bytes a = ReadFileBytes(songs[i]), b = ReadFileBytes(outputs[i]);
            GradeModules(a.data(), a.size(), b.data(), b.size());
        }
    };
    std::thread other(work);
    work();
    other.join();
    return std::chrono::duration<double>(tClock::now() - start).count();
}

std::string Quoted(const std::vector<std::string>& files) {
    std::string line;
    for (const auto& f : files) line += " " + ShellQuoted(f);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string folder = MakeTempFolder("bench-grade");
    const std::vector<std::string> songs = Songs(folder + "/in");
    const std::string cli = ShellQuoted(TARVEX_CLI_PATH);
    // The -q 3 outputs the floor grades.
    fs::create_directories(folder + "/q3");
    if (std::system((cli + " compress -q 3 --no-sample-grades -j 2 -d " + ShellQuoted(folder + "/q3") + Quoted(songs) +
                     " >/dev/null 2>&1").c_str()) > 256)
        return 1;
    std::vector<std::string> outputs;
    for (const auto& s : songs) {
        const std::string stem = fs::path(s).stem().string();
        const std::string oxm = folder + "/q3/" + stem + ".oxm";
        outputs.push_back(fs::exists(oxm) ? oxm : s);
    }
    std::vector<double> floors, passes;
    nlohmann::json last;
    for (int r = 0; r < rounds; ++r) {
        floors.push_back(Floor(songs, outputs));
        fs::remove_all(folder + "/out");
        fs::create_directories(folder + "/out");
        const auto start = tClock::now();
        const CommandRun pass = RunCommandLine(cli + " compress --target-odg -0.5 --no-sample-grades -j 2 --json -d " +
                                               ShellQuoted(folder + "/out") + Quoted(songs) + " 2>/dev/null");
        passes.push_back(std::chrono::duration<double>(tClock::now() - start).count());
        last = nlohmann::json::array();
        for (size_t at = 0, end; (end = pass.out.find('\n', at)) != std::string::npos; at = end + 1)
            last.push_back(nlohmann::json::parse(pass.out.substr(at, end - at)));
        std::printf("round %d: floor %.2f s, pass %.2f s\n", r + 1, floors.back(), passes.back());
    }
    double renders = 0, encodes = 0, samples = 0, seconds = 0;
    for (const auto& f : last) {
        if (!f.contains("grade")) continue;
        renders += f["grade"]["renders"].get<double>();
        encodes += f["grade"]["encodes"].get<double>();
        samples += f["sample_count"].get<double>();
        seconds += f["grade"]["graded_seconds"].get<double>();
    }
    const double floor = Median(floors), passTime = Median(passes);
    std::printf("%zu songs, %.1f minutes graded\n", songs.size(), seconds / 60);
    std::printf("floor (render and grade every song, 2 threads): %.2f s (median of %d)\n", floor, rounds);
    std::printf("--target-odg -0.5 on 2 workers: %.2f s, %.2f times the floor (goal 3, stretch 2)\n", passTime,
                passTime / floor);
    std::printf("renders per module %.2f, encodes per sample %.2f, %.2f s per minute of song\n",
                renders / std::max<size_t>(1, last.size()), encodes / std::max(1.0, samples), passTime / (seconds / 60));
    fs::remove_all(folder);
    return 0;
}
