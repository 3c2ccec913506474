// The window's pass against tarvex-cli compress on the same workers, over
// the largest real module of the corpus (where the corpus is there) and a
// generated module of 48 large samples (where a second worker has work):
// from the open to the pass's end in the window (shown, on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise), from start to
// exit for the CLI (which also writes its output). Goal: the window takes at
// most 1.15 times the CLI's time. The processor time each takes (all
// threads; the CLI's as a child process) comes along: on a busy machine it
// tells the work done apart from time spent waiting for a core.
//   bench_window_pass [ROUNDS [MODULE...]]   (given modules replace both)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/XmBuilder.h"
#include "window/Unit1.h"

namespace fs = std::filesystem;

namespace {

// Processor time (user and system) of this process or of its waited-for children.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The largest module of the corpus's real folder, or "".
std::string LargestRealModule() {
    std::string best;
    if (!CorpusAbsence("real").empty()) return best;
    const fs::path real = fs::path(CorpusDir()) / "real";
    uintmax_t size = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(real, error))
        if (entry.is_regular_file() && entry.file_size() > size) {
            size = entry.file_size();
            best = entry.path().string();
        }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir work;
    std::vector<std::string> modules(argv + std::min(argc, 2), argv + argc);
    if (modules.empty()) {
        if (const std::string real = LargestRealModule(); !real.empty()) modules.push_back(real);
        else std::printf("%s: the generated module only\n", CorpusFilesAbsence("real").c_str());
        modules.push_back((work.path() + "/large.xm").toStdString());
        if (QProcess::execute(TARVEX_MAKE_MODULES_PATH, {"large", QString::fromStdString(modules.back())}) != 0)
            return 1;
    }

    TForm1 form;
    form.Dialogs.ShowError = [](const QString&, const QString& text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); };
    // Shown, as a user has it: the rows, the progress and the picture are
    // painted as the pass goes (into the offscreen platform's buffers).
    form.show();
    std::printf("| module | workers | window pass | tarvex-cli compress | window / CLI | processor time, window / CLI |\n"
                "| --- | ---: | ---: | ---: | ---: | ---: |\n");
    for (const std::string& module : modules) {
        for (const int workers : {1, std::max(1, QThread::idealThreadCount())}) {
            form.Workers = workers;
            std::vector<double> window, cli, windowCpu, cliCpu;
            for (int r = 0; r < rounds; ++r) {
                QElapsedTimer clock;
                QEventLoop loop;
                const auto ended = QObject::connect(&form, &TForm1::PassEnded, &loop, &QEventLoop::quit);
                double cpu = CpuSeconds(RUSAGE_SELF);
                clock.start();
                form.OpenModule(QString::fromStdString(module));
                if (form.PassRunning()) loop.exec();
                window.push_back(double(clock.nsecsElapsed()) / 1e9);
                windowCpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu);
                QObject::disconnect(ended);

                QProcess process;
                process.setStandardOutputFile(QProcess::nullDevice());
                cpu = CpuSeconds(RUSAGE_CHILDREN);
                clock.start();
                process.start(TARVEX_CLI_PATH, {"compress", "-j", QString::number(workers), QString::fromStdString(module),
                                                "-o", work.path() + "/out.oxm"});
                process.waitForFinished(-1);
                cli.push_back(double(clock.nsecsElapsed()) / 1e9);
                cliCpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - cpu);
                if (process.exitStatus() != QProcess::NormalExit || (process.exitCode() != 0 && process.exitCode() != 3)) {
                    std::fprintf(stderr, "tarvex-cli failed\n");
                    return 1;
                }
            }
            std::printf("| %s (%ju bytes) | %d | %.3f s | %.3f s | %.2f (goal: at most 1.15) | %.3f s / %.3f s |\n",
                        fs::path(module).filename().c_str(), static_cast<uintmax_t>(fs::file_size(module)), workers,
                        Median(window), Median(cli), Median(window) / Median(cli), Median(windowCpu), Median(cliCpu));
            std::fflush(stdout);
        }
    }
    std::printf("medians of %d rounds\n", rounds);
    return 0;
}
