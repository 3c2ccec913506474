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
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "container/ModSampleU.h"
#include "container/NumberText.h"
#include "container/SafeFile.h"
#include "container/Savings.h"
#include "encoder/AppDir.h"
#include "encoder/CompressSample.h"
#include "encoder/EncodeOgg.h"
#include "encoder/RunProcess.h"
#include "measure/PerceptualMeasure.h"
#include "vorbis/Snr.h"

namespace {

// Keys stay in the order they are added.
using tJson = nlohmann::ordered_json;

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

// One JSON object per line. File paths may hold any bytes: what is not UTF-8
// is replaced (U+FFFD) rather than failing the output.
void PrintJson(const tJson& object, std::ostream& out) {
    out << object.dump(-1, ' ', false, tJson::error_handler_t::replace) << "\n";
}

// How a sample's block is stored in the file: "ogg", "delta" or "adpcm".
const char* FormName(const tModSample& s) {
    switch (s.LoadedForm) {
        case tModSample::tForm::Ogg: return "ogg";
        case tModSample::tForm::Adpcm: return "adpcm";
        default: return "delta";
    }
}

tJson SampleInfoJson(const tXMModule& module, size_t index) {
    const tModSample& s = *module.Samples[index];
    return {{"index", index},
            {"name", Latin1ToUtf8(s.Name)},
            {"bits", s.SixteenBit ? 16 : 8},
            {"rate", s.SampleRate},
            {"raw_length", s.RawData.GetSize()},
            {"stored_length", s.StoredLength},
            {"form", FormName(s)},
            {"channels", s.Stereo ? 2 : 1},
            {"data_offset", s.DataStart}};
}

tJson ModuleInfoJson(const tXMModule& module) {
    tJson samples = tJson::array();
    for (size_t i = 0; i < module.Samples.size(); ++i) samples.push_back(SampleInfoJson(module, i));
    return {{"title", Latin1ToUtf8(module.ModuleTitle)}, {"samples", std::move(samples)}};
}

struct tInfoOptions {
    std::string file;
    bool json = false;
};

struct tDecompressOptions {
    std::string input, output;
};

struct tCompressOptions {
    std::vector<std::string> inputs;
    std::string output;  // -o: the one output of a single input
    std::string outDir;  // -d: where a batch goes (default: beside each input)
    float quality = 0;
    double targetSnr = 0;  // --target-snr: a floor per sample instead of one quality
    bool reencode = false;  // --reencode: samples that came as Ogg are encoded again
    int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));  // -j
    bool json = false;
};

int Info(const tInfoOptions& a, std::ostream& out) {
    const auto module = LoadModule(a.file);
    if (a.json) {
        PrintJson(ModuleInfoJson(*module), out);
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
            << std::setw(12) << s.StoredLength << std::setw(7) << FormName(s)
            << std::setw(12) << s.DataStart << "\n";
    }
    return 0;
}

int Decompress(const tDecompressOptions& a) {
    const auto module = LoadModule(a.input);
    SaveModule(*module, a.output);
    return 0;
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

int FailedSamples(const tXMModule& m) {
    return static_cast<int>(std::count_if(m.Samples.begin(), m.Samples.end(), [](const auto& s) { return s->Outcome.Failed; }));
}

// What became of a sample, for its row: why it is kept as deltas, or a note.
std::string RowNote(const tModSample& s) {
    if (!s.Outcome.Reason.empty()) return s.Outcome.Reason;
    if (s.Outcome.Kind == tSampleOutcome::Encoded && !s.UseOgg) return "no smaller than its deltas";
    return "";
}

// The perceptual figure: mean NMR, share of frames over 0 dB, band loss
// ("nmr": "exact" or "-" when there is no figure).
void AddPerceptualJson(const tPerceptual& p, tJson& row) {
    if (p.Kind != tPerceptual::Measured) {
        row["nmr"] = FormatNmr(p, '.');
        return;
    }
    row["nmr_db"] = std::round(p.MeanNmrDb * 100) / 100;
    row["nmr_frames_over"] = std::round(p.FramesOver * 1000) / 1000;
    row["band_loss_db"] = std::round(p.BandLossDb * 100) / 100;
}

tJson SampleResultJson(const tModSample& s, size_t index) {
    tJson row = {{"index", index},
                 {"name", Latin1ToUtf8(s.Name)},
                 {"raw_length", s.RawData.GetSize()},
                 {"ogg_length", s.OggData.GetSize()},
                 {"stored", s.UseOgg ? "ogg" : "delta"}};
    if (s.Outcome.Kind == tSampleOutcome::Encoded) {
        row["quality"] = s.Outcome.Quality;
        if (s.OggSnr.Kind == tSnr::Measured && std::isfinite(s.OggSnr.Db)) row["snr_db"] = std::round(s.OggSnr.Db * 100) / 100;
        else row["snr"] = SnrText(s, '.');
        AddPerceptualJson(s.OggPerceptual, row);
    } else if (s.Outcome.Kind == tSampleOutcome::AsLoaded) {
        row["snr"] = "as loaded";
    }
    row["encodes"] = s.Outcome.Encodes;
    if (const std::string note = RowNote(s); !note.empty()) row["reason"] = note;
    if (s.Outcome.Failed) row["failed"] = true;
    return row;
}

// The result of a finished file: sizes, savings and the time its samples took.
tJson FileResultJson(const tBatchFile& f, const tTotals& totals) {
    const double seconds = f.started ? std::chrono::duration<double>(f.last - f.first).count() : 0.0;
    tJson details = tJson::array();
    for (size_t i = 0; i < f.module->Samples.size(); ++i) details.push_back(SampleResultJson(*f.module->Samples[i], i));
    return {{"file", f.input},
            {"output", f.output},
            {"samples", f.module->Samples.size()},
            {"raw_total", totals.Raw},
            {"ogg_total", totals.WithOgg},
            {"percent_saved", PercentSavings(totals.Raw, totals.WithOgg)},
            {"failed", FailedSamples(*f.module)},
            {"seconds", std::round(seconds * 1000) / 1000},
            {"details", std::move(details)}};
}

tJson FileErrorJson(const tBatchFile& f) { return {{"file", f.input}, {"error", f.error}}; }

void PrintFileResult(const tBatchFile& f, const tTotals& totals, bool json, bool header, std::ostream& out) {
    const tXMModule& m = *f.module;
    if (json) {
        PrintJson(FileResultJson(f, totals), out);
        return;
    }
    if (header) out << f.input << " -> " << f.output << "\n";
    for (size_t i = 0; i < m.Samples.size(); ++i) {
        const tModSample& s = *m.Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(12)
            << s.RawData.GetSize() << std::setw(12) << s.OggData.GetSize() << std::setw(11)
            << StoredQualityText(s, '.') << std::setw(11) << SnrText(s, '.') << std::setw(11) << NmrText(s, '.') << "  ";
        const std::string note = RowNote(s);
        if (note.empty()) out << (s.UseOgg ? "ogg" : "delta");
        else out << std::left << std::setw(5) << (s.UseOgg ? "ogg" : "delta") << std::right << "  " << note;
        out << "\n";
    }
    out << "Total Raw Sample Data: " << totals.Raw << "\n"
        << "Total With Ogg: " << totals.WithOgg << "\n"
        << "Percent Savings: " << PercentSavings(totals.Raw, totals.WithOgg) << "\n";
    if (const int failed = FailedSamples(m)) out << "Samples the encoder failed on: " << failed << "\n";
}

// Ticks, totals and the output file of a file whose samples are all done.
// Returns false when the file failed (already reported).
bool FinishFile(tBatchFile& f, const std::string& outDir, bool json, bool header, std::ostream& out, std::ostream& err) {
    f.finished = true;
    const auto failed = [&] {
        err << "tarvex-cli: " << f.input << ": " << f.error << "\n";
        if (json) PrintJson(FileErrorJson(f), out);
        return false;
    };
    if (!f.error.empty()) return failed();
    try {
        std::vector<bool> ticks;
        for (const auto& s : f.module->Samples) ticks.push_back(TickAfterPass(*s));
        const tTotals totals = UpdateUseOgg(*f.module, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
        if (f.output.empty()) {
            const bool anyOgg = std::any_of(f.module->Samples.begin(), f.module->Samples.end(), [](const auto& s) { return s->UseOgg; });
            f.output = (outDir.empty() ? FolderOf(f.input) : outDir) + "/" + StemOf(f.input) + (anyOgg ? ".oxm" : ".xm");
        }
        SaveModule(*f.module, f.output);
        // A sample the encoder refused stays as deltas; the file is written all the same.
        for (size_t i = 0; i < f.module->Samples.size(); ++i) {
            const tModSample& s = *f.module->Samples[i];
            if (s.Outcome.Failed)
                err << "tarvex-cli: " << f.input << ": sample " << i << " (" << PrintableName(s.Name) << "): " << s.Outcome.Reason
                    << "\n";
        }
        PrintFileResult(f, totals, json, header, out);
        return true;
    } catch (const std::exception& e) {
        f.error = e.what();
        return failed();
    }
}

int Compress(const tCompressOptions& a, std::ostream& out, std::ostream& err) {
    const std::string& outDir = a.outDir;
    tCompressSettings settings;
    settings.Quality = a.quality;
    settings.TargetSnr = a.targetSnr;
    settings.Reencode = a.reencode;
    const int workers = a.workers;
    if (!outDir.empty() && !IsFolder(outDir)) throw tError("No such folder: " + outDir);

    std::vector<std::unique_ptr<tBatchFile>> files;
    for (const auto& input : a.inputs) {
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
                    CompressSample(s, base, settings);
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

// Numbers on the command line are typed with '.' or the user's decimal
// separator, as in the window.
bool ParseNumber(const std::string& text, double& value) {
    return ParseGeneral(text, '.', value) || ParseGeneral(text, UserDecimalSeparator(), value);
}

// An option whose value is such a number, within what allowed() takes
// (rangeMessage says what that is). CLI11 hands an option the next argument
// whatever it starts with, so "-q -1" and "-q-0.5" are negative values, not
// options.
template <class T>
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, T& target, const std::string& typeName,
                             const std::string& description, bool (*allowed)(double), std::string (*rangeMessage)()) {
    const CLI::Validator check(
        [allowed, rangeMessage](std::string& text) {
            double value;
            if (!ParseNumber(text, value)) return "not a number: " + text;
            return allowed(value) ? std::string() : rangeMessage();
        },
        "", typeName);
    return command
        .add_option_function<std::string>(
            name,
            [&target](const std::string& text) {
                double value = 0;
                ParseNumber(text, value);
                target = static_cast<T>(value);
            },
            description)
        ->type_name(typeName)
        ->check(check);
}

// A whole decimal number from low to high. (CLI11 alone would also read
// 0x10, and 010 as octal.)
CLI::Validator WholeNumber(long low, long high, const std::string& what) {
    return CLI::Validator(
        [=](std::string& text) {
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || n < low || n > high)
                return "takes " + what + " from " + std::to_string(low) + " to " + std::to_string(high);
            text = std::to_string(n);
            return std::string();
        },
        "");
}

// The command line. Each command reads its options into its own struct;
// the checks CLI11 cannot express run in the command's callback, so that
// every usage error leaves the parser as a CLI::ParseError.
struct tCommandLine {
    CLI::App app{"Inspects, compresses and decompresses the samples of XM modules.", "tarvex-cli"};
    CLI::App* info = nullptr;
    CLI::App* decompress = nullptr;
    CLI::App* compress = nullptr;
    tInfoOptions infoOptions;
    tDecompressOptions decompressOptions;
    tCompressOptions compressOptions;

    tCommandLine() {
        app.set_version_flag("--version", std::string("tarvex-cli ") + TARVEX_VERSION, "Print the version and exit");
        app.require_subcommand(1);
        // An option given twice keeps its last value.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        AddInfo();
        AddDecompress();
        AddCompress();
        app.footer(
            "Commands:\n"
            "  tarvex-cli info [--json] FILE\n"
            "  tarvex-cli decompress IN -o OUT\n"
            "  tarvex-cli compress [-q QUALITY | --target-snr DB] [--reencode] [-j WORKERS] [--json] IN -o OUT\n"
            "  tarvex-cli compress [-q QUALITY | --target-snr DB] [--reencode] [-j WORKERS] [-d OUTDIR] [--json] FILE...\n"
            "Run 'tarvex-cli COMMAND --help' for the options of a command.");
    }

    // A usage error and where to look. Words the top level could not place
    // (before the command, or instead of one) are named first.
    std::string Message(const CLI::ParseError& e) const {
        const std::vector<std::string> left = app.remaining();
        if (!left.empty())
            return (left[0][0] == '-' ? "unknown option " : "unknown command ") + left[0] +
                   "\nRun 'tarvex-cli --help' for more information.";
        for (const CLI::App* command : {info, decompress, compress})
            if (command->parsed())
                return e.what() + std::string("\nRun 'tarvex-cli ") + command->get_name() + " --help' for more information.";
        return e.what() + std::string("\nRun 'tarvex-cli --help' for more information.");
    }

    void AddInfo() {
        info = app.add_subcommand("info", "List the title and every sample: bits, rate, sizes, form, offset");
        info->add_flag("--json", infoOptions.json, "Print one JSON object instead of the table");
        info->add_option("FILE", infoOptions.file, "The module (XM or OXM)")->required()->type_name("");
    }

    void AddDecompress() {
        decompress = app.add_subcommand("decompress", "Store every sample as deltas again (an XM gives itself back)");
        decompress->add_option("IN", decompressOptions.input, "The module to read")->required()->type_name("");
        decompress->add_option("-o", decompressOptions.output, "The file to write")->required()->type_name("OUT");
    }

    void AddCompress() {
        tCompressOptions& o = compressOptions;
        compress = app.add_subcommand("compress", "Compress every sample with oggenc; keep the Ogg form where it is smaller");
        AddNumberOption(*compress, "-q", o.quality, "QUALITY", "Encoder quality, -1 to 10, fractions allowed (default 0)",
                        IsEncoderQuality, QualityRangeMessage);
        AddNumberOption(*compress, "--target-snr", o.targetSnr, "DB",
                        "Per sample, the lowest quality (-1 to 10 in steps of 0.5) whose decoded form reaches DB dB "
                        "signal-to-noise ratio and keeps a forward loop's join clean; a sample that cannot, or does "
                        "not shrink, stays as deltas. -q is then ignored",
                        IsTargetSnr, TargetRangeMessage);
        compress->add_flag("--reencode", o.reencode,
                           "Encode samples that arrived as Ogg again from their decoded values (by default they keep "
                           "their bitstream)");
        compress->add_option("-j", o.workers, "Encoders at once, 1 to 256 (default: one per core)")
            ->type_name("WORKERS")
            ->transform(WholeNumber(1, 256, "a number of workers"));
        compress->add_option("-d", o.outDir, "Folder for a batch's outputs (default: beside each input)")->type_name("OUTDIR");
        compress->add_option("-o", o.output, "The output of a single input")->type_name("OUT");
        compress->add_flag("--json", o.json, "Print one JSON object per file instead of the table");
        compress->add_option("FILE", o.inputs, "The modules to compress (IN with -o)")->required()->type_name("");
        compress->footer(
            "One module: tarvex-cli compress [-q QUALITY | --target-snr DB] [--reencode] [-j WORKERS] [--json] IN -o OUT\n"
            "A batch:    tarvex-cli compress [-q QUALITY | --target-snr DB] [--reencode] [-j WORKERS] [-d OUTDIR] [--json] FILE...\n"
            "            each FILE becomes OUTDIR/NAME.oxm (NAME.xm when no sample shrinks)");
        compress->callback([&o] {
            if (!o.output.empty() && (o.inputs.size() != 1 || !o.outDir.empty()))
                throw CLI::ValidationError("-o", "takes a single input and no -d");
            // Two inputs of one name would be written one over the other.
            std::map<std::string, std::string> outputs;
            for (const auto& input : o.output.empty() ? o.inputs : std::vector<std::string>{}) {
                const std::string stem = (o.outDir.empty() ? FolderOf(input) : o.outDir) + "/" + StemOf(input);
                const auto [at, fresh] = outputs.emplace(stem, input);
                if (!fresh)
                    throw CLI::ValidationError("FILE", at->second + " and " + input + " would both be written as " + stem +
                                                           ".oxm (or .xm)");
            }
        });
    }
};

}  // namespace

int RunCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    tCommandLine line;
    try {
        // CLI11 takes the arguments last first.
        line.app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
        if (line.info->parsed()) return Info(line.infoOptions, out);
        if (line.decompress->parsed()) return Decompress(line.decompressOptions);
        return Compress(line.compressOptions, out, err);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            line.app.exit(e, out, err);  // --help, --version
            return 0;
        }
        err << "tarvex-cli: " << line.Message(e) << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "tarvex-cli: " << e.what() << "\n";
        return 1;
    }
}
