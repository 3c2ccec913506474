#include "cli/Cli.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>

#include "container/ModSampleU.h"
#include "container/NumberText.h"
#include "container/SafeFile.h"
#include "container/Savings.h"
#include "encoder/AppDir.h"
#include "encoder/RunProcess.h"
#include "vorbis/Snr.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvex-cli info [--json] FILE\n"
    "       tarvex-cli decompress IN -o OUT\n"
    "       tarvex-cli compress [-q QUALITY] [-j WORKERS] [--json] IN -o OUT\n"
    "       tarvex-cli compress [-q QUALITY] [-j WORKERS] [-d OUTDIR] [--json] FILE...\n";

struct tUsageError {
    std::string message;
};

// Names in module files are single-byte text; show them as Latin-1.
std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : Latin1ToUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Control characters in names would garble a terminal.
std::string PrintableName(const std::string& name) {
    std::string out = Latin1ToUtf8(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::unique_ptr<tXMModule> LoadModule(const std::string& path) {
    tFileStream file(path, tFileStream::OpenRead);
    auto module = std::make_unique<tXMModule>();
    module->LoadFromStream(file);
    return module;
}

void SaveModule(tXMModule& module, const std::string& path) {
    SaveFileAtomically(path, [&](tStream& out) { module.SaveToStream(out); });
}

// Splits arguments into options (with their values) and positional ones.
// valued: the options that take a value; -q and -j also take it attached (-q5, -j2).
struct tArgs {
    std::vector<std::string> positional;
    std::string output, quality, jobs, outDir;
    bool json = false;
};

tArgs ParseArgs(const std::vector<std::string>& args, const std::string& valued, bool allowJson) {
    tArgs parsed;
    auto slot = [&](char option) -> std::string* {
        if (valued.find(option) == std::string::npos) return nullptr;
        switch (option) {
            case 'o': return &parsed.output;
            case 'q': return &parsed.quality;
            case 'j': return &parsed.jobs;
            case 'd': return &parsed.outDir;
            default: return nullptr;
        }
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* target = a.size() >= 2 && a[0] == '-' ? slot(a[1]) : nullptr;
        if (target && a.size() == 2) {
            if (i + 1 >= args.size()) throw tUsageError{"option " + a + " needs a value"};
            *target = args[++i];
        } else if (target && (a[1] == 'q' || a[1] == 'j')) {
            *target = a.substr(2);
        } else if (allowJson && a == "--json") {
            parsed.json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            throw tUsageError{"unknown option " + a};
        } else {
            parsed.positional.push_back(a);
        }
    }
    return parsed;
}

int Info(const std::vector<std::string>& args, std::ostream& out) {
    const tArgs a = ParseArgs(args, "", true);
    if (a.positional.size() != 1) throw tUsageError{"info takes one FILE"};
    const auto module = LoadModule(a.positional[0]);
    if (a.json) {
        out << "{\"title\":" << JsonString(module->ModuleTitle) << ",\"samples\":[";
        for (size_t i = 0; i < module->Samples.size(); ++i) {
            const tModSample& s = *module->Samples[i];
            out << (i ? "," : "") << "{\"index\":" << i << ",\"name\":" << JsonString(s.Name)
                << ",\"bits\":" << (s.SixteenBit ? 16 : 8) << ",\"rate\":" << s.SampleRate
                << ",\"raw_length\":" << s.RawData.GetSize() << ",\"stored_length\":" << s.StoredLength
                << ",\"form\":\"" << (IsStoredAsOgg(*module, s) ? "ogg" : "delta") << "\""
                << ",\"data_offset\":" << s.DataStart << "}";
        }
        out << "]}\n";
        return 0;
    }
    out << "Title: " << PrintableName(module->ModuleTitle) << "\n";
    out << std::left << std::setw(6) << "index" << std::setw(24) << "name" << std::right << std::setw(5) << "bits"
        << std::setw(10) << "rate" << std::setw(12) << "raw" << std::setw(12) << "stored" << std::setw(7) << "form"
        << std::setw(12) << "offset" << "\n";
    for (size_t i = 0; i < module->Samples.size(); ++i) {
        const tModSample& s = *module->Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(5)
            << (s.SixteenBit ? 16 : 8) << std::setw(10) << s.SampleRate << std::setw(12) << s.RawData.GetSize()
            << std::setw(12) << s.StoredLength << std::setw(7) << (IsStoredAsOgg(*module, s) ? "ogg" : "delta")
            << std::setw(12) << s.DataStart << "\n";
    }
    return 0;
}

int Decompress(const std::vector<std::string>& args) {
    const tArgs a = ParseArgs(args, "o", false);
    if (a.positional.size() != 1 || a.output.empty()) throw tUsageError{"decompress takes IN and -o OUT"};
    const auto module = LoadModule(a.positional[0]);
    SaveModule(*module, a.output);
    return 0;
}

float ParseQuality(const std::string& text) {
    if (text.empty()) return 0;
    double q = 0;
    if (!ParseGeneral(text, '.', q) && !ParseGeneral(text, UserDecimalSeparator(), q))
        throw tUsageError{"quality must be a number: " + text};
    return static_cast<float>(q);
}

int ParseWorkers(const std::string& text) {
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < 1 || n > 256) throw tUsageError{"-j takes a number of workers from 1 to 256"};
    return static_cast<int>(n);
}

// Set by SIGINT / SIGTERM: the workers stop and nothing half-done is written.
std::atomic<bool> interrupted{false};
void OnInterrupt(int) { interrupted = true; }

using tClock = std::chrono::steady_clock;

// One input file of a batch.
struct tBatchFile {
    std::string input;
    std::string output;  // fixed by -o, else chosen once the ticks are known
    std::unique_ptr<tXMModule> module;
    std::mutex mutex;
    std::string error;  // the first failure; the file is then skipped
    int samplesDone = 0;
    bool started = false;
    tClock::time_point first, last;
    bool finished = false;
};

struct tTask {
    tBatchFile* file;
    size_t fileIndex;
    size_t sample;
    int32_t size;
};

std::string StemOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string FormatDuration(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The progress line on a terminal: samples and bytes done of all, time left.
class tProgress {
public:
    explicit tProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled), start_(tClock::now()) {}
    void Draw(int64_t samplesDone, int64_t samples, int64_t bytesDone, int64_t bytes) {
        if (!enabled_) return;
        constexpr int kWidth = 24;
        const double fraction = bytes > 0 ? double(bytesDone) / double(bytes) : (samples > 0 ? double(samplesDone) / samples : 1);
        const int filled = static_cast<int>(fraction * kWidth);
        const double elapsed = std::chrono::duration<double>(tClock::now() - start_).count();
        char line[160];
        std::snprintf(line, sizeof line, "\r[%s%s] %lld/%lld samples  %.1f/%.1f MiB  %s left\x1b[K",
                      std::string(static_cast<size_t>(filled), '#').c_str(),
                      std::string(static_cast<size_t>(kWidth - filled), '-').c_str(), static_cast<long long>(samplesDone),
                      static_cast<long long>(samples), bytesDone / 1048576.0, bytes / 1048576.0,
                      fraction > 0 ? FormatDuration(elapsed / fraction - elapsed).c_str() : "?:??");
        err_ << line << std::flush;
        drawn_ = true;
    }
    void Clear() {
        if (drawn_) err_ << "\r\x1b[K" << std::flush;
        drawn_ = false;
    }

private:
    std::ostream& err_;
    bool enabled_;
    bool drawn_ = false;
    tClock::time_point start_;
};

void PrintFileResult(const tBatchFile& f, const tTotals& totals, bool json, bool header, std::ostream& out) {
    const tXMModule& m = *f.module;
    const double seconds = f.started ? std::chrono::duration<double>(f.last - f.first).count() : 0.0;
    if (json) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", seconds);
        out << "{\"file\":" << JsonString(f.input) << ",\"output\":" << JsonString(f.output)
            << ",\"samples\":" << m.Samples.size() << ",\"raw_total\":" << totals.Raw
            << ",\"ogg_total\":" << totals.WithOgg << ",\"percent_saved\":" << PercentSavings(totals.Raw, totals.WithOgg)
            << ",\"seconds\":" << secs << "}\n";
        return;
    }
    if (header) out << f.input << " -> " << f.output << "\n";
    for (size_t i = 0; i < m.Samples.size(); ++i) {
        const tModSample& s = *m.Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(12)
            << s.RawData.GetSize() << std::setw(12) << s.OggData.GetSize() << std::setw(10)
            << FormatSnr(s.OggSnr, '.') << "  " << (s.UseOgg ? "ogg" : "delta") << "\n";
    }
    out << "Total Raw Sample Data: " << totals.Raw << "\n"
        << "Total With Ogg: " << totals.WithOgg << "\n"
        << "Percent Savings: " << PercentSavings(totals.Raw, totals.WithOgg) << "\n";
}

// Ticks, totals and the output file of a file whose samples are all done.
// Returns false when the file failed (already reported).
bool FinishFile(tBatchFile& f, const std::string& outDir, bool json, bool header, std::ostream& out, std::ostream& err) {
    f.finished = true;
    if (!f.error.empty()) {
        err << "tarvex-cli: " << f.input << ": " << f.error << "\n";
        if (json) out << "{\"file\":" << JsonString(f.input) << ",\"error\":" << JsonString(f.error) << "}\n";
        return false;
    }
    try {
        std::vector<bool> ticks;
        for (const auto& s : f.module->Samples) ticks.push_back(CompressedIsSmaller(*s));
        const tTotals totals = UpdateUseOgg(*f.module, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
        if (f.output.empty()) {
            const bool anyOgg = std::any_of(f.module->Samples.begin(), f.module->Samples.end(), [](const auto& s) { return s->UseOgg; });
            f.output = (outDir.empty() ? FolderOf(f.input) : outDir) + "/" + StemOf(f.input) + (anyOgg ? ".oxm" : ".xm");
        }
        SaveModule(*f.module, f.output);
        PrintFileResult(f, totals, json, header, out);
        return true;
    } catch (const std::exception& e) {
        f.error = e.what();
        err << "tarvex-cli: " << f.input << ": " << f.error << "\n";
        if (json) out << "{\"file\":" << JsonString(f.input) << ",\"error\":" << JsonString(f.error) << "}\n";
        return false;
    }
}

int Compress(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const tArgs a = ParseArgs(args, "oqjd", true);
    const std::string& outDir = a.outDir;
    if (a.positional.empty()) throw tUsageError{"compress takes one FILE or more"};
    if (!a.output.empty() && (a.positional.size() != 1 || !outDir.empty()))
        throw tUsageError{"-o takes a single input and no -d"};
    const float quality = ParseQuality(a.quality);
    const int workers = ParseWorkers(a.jobs);
    if (!outDir.empty() && !IsFolder(outDir)) throw tError("No such folder: " + outDir);

    std::vector<std::unique_ptr<tBatchFile>> files;
    for (const auto& input : a.positional) {
        files.push_back(std::make_unique<tBatchFile>());
        files.back()->input = input;
        files.back()->output = a.output;
    }
    // The inputs are read on the workers too.
    {
        std::atomic<size_t> nextFile{0};
        auto load = [&] {
            for (size_t i; (i = nextFile++) < files.size();) {
                try {
                    files[i]->module = LoadModule(files[i]->input);
                } catch (const std::exception& e) {
                    files[i]->error = e.what();
                }
            }
        };
        std::vector<std::thread> loaders;
        for (int w = 1; w < std::min<int>(workers, static_cast<int>(files.size())); ++w) loaders.emplace_back(load);
        load();
        for (auto& t : loaders) t.join();
    }
    std::vector<tTask> tasks;
    int64_t totalBytes = 0;
    for (size_t n = 0; n < files.size(); ++n)
        if (files[n]->module)
            for (size_t i = 0; i < files[n]->module->Samples.size(); ++i) {
                const int32_t size = files[n]->module->Samples[i]->RawData.GetSize();
                tasks.push_back({files[n].get(), n, i, size});
                totalBytes += size;
            }

    // Files in order, so that each is finished and written while the later
    // ones encode; within a file the largest samples first, so that no worker
    // is left with a long one at the end while the others have nothing to do.
    std::stable_sort(tasks.begin(), tasks.end(), [](const tTask& x, const tTask& y) {
        return x.fileIndex != y.fileIndex ? x.fileIndex < y.fileIndex : x.size > y.size;
    });

    interrupted = false;
    struct sigaction action{}, oldInt{}, oldTerm{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    // Each worker has its own work files (and lock) in the work folder.
    const std::string workFolder = EnsureWorkFolder();
    std::atomic<size_t> next{0};
    std::atomic<int64_t> samplesDone{0}, bytesDone{0};
    std::atomic<int> activeWorkers{0};
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    auto work = [&](int worker) {
        const std::string base = workFolder + (worker == 0 ? "/Encode" : "/Encode-" + std::to_string(worker + 1));
        for (size_t t; !interrupted && (t = next++) < tasks.size();) {
            tBatchFile& f = *tasks[t].file;
            tModSample& s = *f.module->Samples[tasks[t].sample];
            bool skip;
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                skip = !f.error.empty();
                if (!f.started) f.first = tClock::now();
                f.started = true;
            }
            if (!skip) {
                try {
                    s.EncodeOgg(base, quality);
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(f.mutex);
                    if (f.error.empty()) f.error = e.what();
                }
            }
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                ++f.samplesDone;
                f.last = tClock::now();
            }
            ++samplesDone;
            bytesDone += s.RawData.GetSize();
            doneChanged.notify_all();
        }
        --activeWorkers;
        doneChanged.notify_all();
    };
    std::vector<std::thread> threads;
    const int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), std::max<size_t>(tasks.size(), 1)));
    activeWorkers = count;
    for (int w = 0; w < count; ++w) threads.emplace_back(work, w);

    tProgress progress(err, ::isatty(STDERR_FILENO) == 1);
    bool anyFailed = false;
    size_t finishedFiles = 0;
    const bool header = files.size() > 1;
    while (true) {
        // Files are finished in input order as soon as their samples are done.
        while (!interrupted && finishedFiles < files.size()) {
            tBatchFile& f = *files[finishedFiles];
            bool ready;
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                ready = !f.module || f.samplesDone == static_cast<int>(f.module->Samples.size());
            }
            if (!ready) break;
            progress.Clear();
            anyFailed |= !FinishFile(f, outDir, a.json, header, out, err);
            ++finishedFiles;
        }
        if (finishedFiles == files.size()) break;
        if (interrupted) {
            TerminateRunningProcesses();
            if (activeWorkers == 0) break;
        }
        progress.Draw(samplesDone, static_cast<int64_t>(tasks.size()), bytesDone, totalBytes);
        std::unique_lock<std::mutex> lock(doneMutex);
        doneChanged.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (interrupted) TerminateRunningProcesses();
    for (auto& t : threads) t.join();
    progress.Clear();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    if (interrupted) {
        err << "tarvex-cli: interrupted; " << finishedFiles << " of " << files.size() << " files finished\n";
        return 130;
    }
    return anyFailed ? 1 : 0;
}

}  // namespace

int RunCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    try {
        if (arguments.empty()) throw tUsageError{"no command given"};
        const std::string& command = arguments[0];
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (command == "info") return Info(rest, out);
        if (command == "decompress") return Decompress(rest);
        if (command == "compress") return Compress(rest, out, err);
        if (command == "-h" || command == "--help") {
            out << kUsage;
            return 0;
        }
        throw tUsageError{"unknown command " + command};
    } catch (const tUsageError& e) {
        err << "tarvex-cli: " << e.message << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        err << "tarvex-cli: " << e.what() << "\n";
        return 1;
    }
}
