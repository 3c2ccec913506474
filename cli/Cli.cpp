#include "cli/Cli.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/JsonSchema.h"
#include "cli/SongCheck.h"
#include "render/CompressToGrade.h"
#include "core/xm/ModSampleU.h"
#include "core/base/NumberText.h"
#include "core/base/SafeFile.h"
#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"
#include "core/base/AppDir.h"
#include "core/decide/CompressSample.h"
#include "core/encode/EncodeOgg.h"
#include "core/decide/PlayerLimits.h"
#include "core/base/RunProcess.h"
#include "core/pass/PassRunner.h"
#include "core/measure/PerceptualMeasure.h"
#include "core/measure/Snr.h"

namespace {

// Keys stay in the order they are added.
using tJson = nlohmann::ordered_json;

// The message of what f raises, "" when it raises nothing.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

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

// keepSampleData false: the module is listed, not held (see tXMModule).
std::unique_ptr<tXMModule> LoadModule(const std::string& path, bool keepSampleData = true) {
    tFileStream file(path, tFileStream::OpenRead);
    auto module = std::make_unique<tXMModule>();
    module->KeepSampleData = keepSampleData;
    module->LoadFromStream(file);
    return module;
}

// source: the file the module was read from; a new output takes none of the
// permission bits it lacks.
void SaveModule(tXMModule& module, const std::string& path, const std::string& source,
                const std::function<void()>& renamed = {}) {
    SaveFileAtomically(path, [&](tStream& out) { module.SaveToStream(out); }, renamed, source);
}

// ---------------------------------------------------------------------------
// Signals. One handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT in every
// command: it removes the temporary file of a save under way, then ends a
// one-file command at once (status 130), or lets compress stop its pass and
// report what is done. Once every output is written there is nothing to
// undo and the run ends as it would have.

volatile sig_atomic_t caughtSignal = 0;
// Set once a write error on standard output has been reported.
bool writeErrorReported = false;
volatile sig_atomic_t stopsItself = 0;    // compress: the pass polls caughtSignal
volatile sig_atomic_t outputsWritten = 0;

void OnSignal(int signal) {
    caughtSignal = signal;
    if (outputsWritten) return;
    RemoveTemporaryFiles();
    if (!stopsItself) {
        static const char text[] = "tarvex-cli: interrupted\n";
        const ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        ::_exit(130);
    }
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Installs the handler, and ignores SIGPIPE: a reader that goes away (| head)
// shows as a write error, reported, instead of a silent end. They stay to the
// end of the program, so that an interrupt that comes as it ends, with every
// output written, changes nothing.
void HandleSignals() {
    caughtSignal = 0;
    stopsItself = 0;
    outputsWritten = 0;
    writeErrorReported = false;
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// "write error on standard output: <reason>" once out has failed.
std::string WriteErrorMessage(int error) {
    return std::string("write error on standard output: ") + std::strerror(error != 0 ? error : EIO);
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

// How the written file stores a sample (core/decide/Savings.h).
const char* StoredFormName(const tModSample& s) { return StoredFormName(StoredForm(s)); }

tJson VersionedJson() { return {{"schema_version", kJsonSchemaVersion}}; }

tJson SampleInfoJson(const tXMModule& module, size_t index) {
    const tModSample& s = *module.Samples[index];
    return {{"index", index},
            {"name", Latin1ToUtf8(s.Name)},
            {"bits", s.SixteenBit ? 16 : 8},
            {"rate", s.SampleRate},
            {"raw_length", s.DataLength},
            {"block_length", s.StoredLength},
            {"stored", FormName(s)},
            {"channels", s.Stereo ? 2 : 1},
            {"data_offset", s.DataStart},
            {"encoder_rate", EncoderRateOf(s)},
            {"played", PlayedJson(s)}};
}

tJson ModuleInfoJson(const tXMModule& module) {
    tJson samples = tJson::array();
    for (size_t i = 0; i < module.Samples.size(); ++i) samples.push_back(SampleInfoJson(module, i));
    tJson j = VersionedJson();
    j["title"] = Latin1ToUtf8(module.ModuleTitle);
    j["sample_count"] = module.Samples.size();
    j["samples"] = std::move(samples);
    return j;
}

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

// A file as the system knows it, to tell when two names are one file.
struct tFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const tFileId& o) const { return device != o.device ? device < o.device : inode < o.inode; }
    bool operator==(const tFileId& o) const { return device == o.device && inode == o.inode; }
};

// The identity of the file at path, links followed; false when there is none.
bool IdOf(const std::string& path, tFileId& id) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool SameFile(const std::string& a, const std::string& b) {
    tFileId x, y;
    return IdOf(a, x) && IdOf(b, y) && x == y;
}

// Why output may not be written for input: it is the input itself (after
// links) and --in-place was not given. `instead` names the way out.
std::string SameFileRefusal(const std::string& input, const std::string& output, bool inPlace, const std::string& instead) {
    if (inPlace || !SameFile(input, output)) return "";
    return CannotCreateFileMessage(output) + ": it is the input " + input + " itself; " + instead +
           ", or --in-place to replace it";
}

// What a file in which no sample shrinks is reported as: it is left as it is.
constexpr const char* kUnchangedText = "unchanged: no sample shrinks";

// A batch's input names, one after another in one block: ten thousand
// names take their own bytes and an offset each, not a string object and a
// heap block each.
class tNames {
public:
    void Add(const std::string& name) {
        text_ += name;
        ends_.push_back(text_.size());
    }
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string operator[](size_t i) const {
        const size_t start = i == 0 ? 0 : ends_[i - 1];
        return text_.substr(start, ends_[i] - start);
    }

private:
    std::string text_;
    std::vector<size_t> ends_;
};

struct tInfoOptions {
    std::string file;
    bool json = false;
};

struct tDecompressOptions {
    std::string input, output;
    bool inPlace = false;  // --in-place: the output may be the input itself
    bool json = false;
};

struct tCompressOptions {
    tNames inputs;
    CLI::Option* files = nullptr;  // where the parser holds the names until they are taken into inputs
    std::string output;  // -o: the one output of a single input
    std::string outDir;  // -d: where a batch goes (default: beside each input)
    float quality = 0;
    double targetSnr = 0;  // --target-snr: a floor per sample instead of one quality
    std::optional<double> targetNmr;  // --target-nmr: a perceptual floor per sample
    std::optional<double> targetOdg;  // --target-odg: a grade for the whole song
    // The perceptual target's other floors when not the calibrated ones (for measuring them).
    std::optional<double> nmrSnrFloor, bandLossLimit;
    bool reencode = false;  // --reencode: samples that came as Ogg are encoded again
    bool noSampleGrades = false;  // --no-sample-grades: no PEAQ grade per sample
    tPlayers players;                // --players: the players the files are written for
    bool forLibxmp45 = false;        // --for-libxmp-4.5: libxmp 4.5 among them
    bool allowWideResidues = false;  // --allow-wide-residues: streams libxmp 4.5 refuses are kept
    tEncoderKind encoder = tEncoderKind::Libvorbisenc;  // --encoder
    tRateRule rateRule = kDefaultRateRule;  // --nominal-rate: tRateRule::Nominal
    bool verify = false;  // --verify: each output is rendered and compared before it is put in place
    double seconds = kDefaultRenderSeconds;  // --seconds: how much of the song --verify renders
    std::optional<double> minOdg;  // --min-odg: an output whose song grades lower fails --verify
    bool inPlace = false;   // --in-place: an output may replace its own input
    int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));  // -j
    bool json = false;
};

// A command's failure on one file: "tarvex-cli: FILE: MESSAGE" on stderr,
// and with --json the error object on stdout. Exit status 1.
int FileFailed(const std::string& file, const std::string& error, bool json, std::ostream& out, std::ostream& err) {
    err << "tarvex-cli: " << file << ": " << error << "\n";
    if (json) PrintJson(ErrorJson(file, error), out);
    return 1;
}

int Info(const tInfoOptions& a, std::ostream& out, std::ostream& err) {
    // Listed without holding the audio: a small file may decode to a gigabyte.
    std::unique_ptr<tXMModule> module;
    if (const std::string error = ErrorOf([&] { module = LoadModule(a.file, false); }); !error.empty())
        return FileFailed(a.file, error, a.json, out, err);
    if (a.json) {
        PrintJson(ModuleInfoJson(*module), out);
        return 0;
    }
    out << "Title: " << PrintableName(module->ModuleTitle) << "\n";
    out << std::left << std::setw(6) << "index" << std::setw(24) << "name" << std::right << std::setw(5) << "bits"
        << std::setw(10) << "rate" << std::setw(12) << "raw" << std::setw(12) << "stored" << std::setw(7) << "form"
        << std::setw(12) << "offset" << std::setw(10) << "enc rate" << "  played" << "\n";
    for (size_t i = 0; i < module->Samples.size(); ++i) {
        const tModSample& s = *module->Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(5)
            << (s.SixteenBit ? 16 : 8) << std::setw(10) << s.SampleRate << std::setw(12) << s.DataLength
            << std::setw(12) << s.StoredLength << std::setw(7) << FormName(s)
            << std::setw(12) << s.DataStart << std::setw(10) << EncoderRateOf(s) << "  " << PlayedNotesText(s.Played)
            << "\n";
    }
    return 0;
}

int Decompress(const tDecompressOptions& a, std::ostream& out, std::ostream& err) {
    std::unique_ptr<tXMModule> module;
    const std::string error = ErrorOf([&] {
        // The output is checked before the input is read: its folder, its
        // links, and that it is not the input itself.
        CheckFolderTakesFile(FolderOf(a.output), a.output);
        ResolveSaveTarget(a.output);
        if (const std::string refusal = SameFileRefusal(a.input, a.output, a.inPlace, "give another -o OUT"); !refusal.empty())
            throw tError(refusal);
        module = LoadModule(a.input);
        SaveModule(*module, a.output, a.input, [] { outputsWritten = 1; });
    });
    if (!error.empty()) return FileFailed(a.input, error, a.json, out, err);
    if (a.json) {
        tJson j = VersionedJson();
        j["file"] = a.input;
        j["output"] = a.output;
        j["sample_count"] = module->Samples.size();
        PrintJson(j, out);
    }
    return 0;
}

using tClock = std::chrono::steady_clock;

// One input file of a batch.
struct tBatchFile {
    std::string input;
    std::string output;  // fixed by -o, else chosen once the ticks are known
    std::string error;   // found before it was loaded: it is not loaded
    // Nothing shrinks and the plain XM would be the input itself, as it is:
    // nothing is written. earlierOutput: an OXM of that name from an earlier run.
    bool unchanged = false;
    std::string earlierOutput;
    // While the file is finished: its module and the seconds its samples took.
    tXMModule* module = nullptr;
    double seconds = 0;
    double verifySeconds = 0;  // --verify: how much of the song to render; 0: no check
    std::optional<double> minOdg;  // --min-odg: the least grade --verify lets through
    std::optional<tSongComparison> song;  // --verify's figures
    std::optional<tGradeReport> grade;     // --target-odg's search
};

// A folder with its links, "." and ".." resolved; as given when it does not exist.
std::string ResolvedFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

std::string FormatDuration(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The progress line on a terminal: samples and bytes done of the files
// loaded so far, files done of all in a batch, time left.
class tProgress {
public:
    explicit tProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled), start_(tClock::now()) {}
    void Draw(const tPassProgress& p) {
        if (!enabled_) return;
        constexpr int kWidth = 24;
        const double fraction = p.Fraction;
        const int filled = static_cast<int>(fraction * kWidth);
        const double elapsed = std::chrono::duration<double>(tClock::now() - start_).count();
        char files[48] = "";
        if (p.Files > 1) std::snprintf(files, sizeof files, "%zu/%zu files  ", p.FilesDone, p.Files);
        char line[200];
        std::snprintf(line, sizeof line, "\r[%s%s] %s%lld/%lld samples  %.1f/%.1f MiB  %s left\x1b[K",
                      std::string(static_cast<size_t>(filled), '#').c_str(),
                      std::string(static_cast<size_t>(kWidth - filled), '-').c_str(), files,
                      static_cast<long long>(p.SamplesDone), static_cast<long long>(p.Samples), p.BytesDone / 1048576.0,
                      p.Bytes / 1048576.0, fraction > 0 ? FormatDuration(elapsed / fraction - elapsed).c_str() : "?:??");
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
    if ((s.Outcome.Kind == tSampleOutcome::Encoded || s.Outcome.Kind == tSampleOutcome::AsLoaded) && !s.UseOgg)
        return "no smaller than its deltas";
    return "";
}

// What a row's figures are: "measured", "exact" (the decoded form is the
// original), "as loaded" (a bitstream that came with the file, not measured)
// or "none" (no compressed form).
const char* FiguresName(const tModSample& s) {
    if (s.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (s.Outcome.Kind != tSampleOutcome::Encoded) return "none";
    if (s.OggSnr.Kind == tSnr::Exact) return "exact";
    return s.OggSnr.Kind == tSnr::Measured ? "measured" : "none";
}

// A figure rounded for JSON, or null where there is none.
tJson FigureJson(bool known, double value, int decimals) {
    return known && std::isfinite(value) ? tJson(RoundTo(value, decimals)) : tJson(nullptr);
}

// A sample's row. Every key is always there; a figure the sample does not
// have is null (an SNR of noise over pure silence, -infinity, too).
tJson SampleResultJson(const tModSample& s, size_t index) {
    const bool encoded = s.Outcome.Kind == tSampleOutcome::Encoded;
    const bool snr = encoded && s.OggSnr.Kind == tSnr::Measured;
    const tPerceptual& p = s.OggPerceptual;
    const bool perceptual = encoded && p.Kind == tPerceptual::Measured;
    const std::string note = RowNote(s);
    return {{"index", index},
            {"name", Latin1ToUtf8(s.Name)},
            {"raw_length", s.RawData.GetSize()},
            {"ogg_length", s.OggData.GetSize()},
            {"stored", StoredFormName(s)},
            {"quality", encoded ? tJson(QualityNumber(s.Outcome.Quality)) : tJson(nullptr)},
            {"figures", FiguresName(s)},
            {"odg", FigureJson(s.OggOdg.has_value(), s.OggOdg.value_or(0), 2)},
            {"snr_db", FigureJson(snr, s.OggSnr.Db, 2)},
            {"nmr_db", FigureJson(perceptual, p.MeanNmrDb, 2)},
            {"nmr_frames_over", FigureJson(perceptual, p.FramesOver, 3)},
            {"band_loss_db", FigureJson(perceptual, p.BandLossDb, 2)},
            {"encodes", s.Outcome.Encodes},
            {"encoder_rate", EncoderRateOf(s)},
            {"played", PlayedJson(s)},
            {"reason", note.empty() ? tJson(nullptr) : tJson(note)},
            {"failed", s.Outcome.Failed}};
}

// What players make of the written file, and why it was written as plain XM.
struct tPlayerNotes {
    tPlayers writtenFor;  // --players
    tWrittenFor written;  // all Ogg or plain XM for them, and why
    std::vector<tPlayerTrouble> troubles;
};

tJson PlayerNotesJson(const tPlayerNotes& notes) {
    tJson misplayed = tJson::array();
    for (const auto& t : notes.troubles) misplayed.push_back({{"player", t.Player}, {"why", t.Why}});
    tJson out = {{"misplayed_by", std::move(misplayed)}};
    if (notes.written.Form == tWrittenFor::Plain) {
        out["plain_because"] = Latin1ToUtf8(notes.written.Why);
        out["plain_for"] = notes.written.Players;
    }
    out["written_for"] = notes.writtenFor.Names();
    return out;
}

// The result of a finished file: sizes, savings and the time its samples took.
// What --target-odg's search says of a file.
tJson GradeReportJson(const tGradeReport& g) {
    return {{"target", g.Target},
            {"odg", g.Graded ? tJson(RoundTo(g.Grade, 3)) : tJson(nullptr)},
            {"grade_reached", g.Reached},
            {"aim", RoundTo(g.Aim, 3)},
            {"q10_odg", g.Q10Known ? tJson(RoundTo(g.Q10Grade, 3)) : tJson(nullptr)},
            {"renders", g.Renders},
            {"encodes", g.Encodes},
            {"unplayed", g.Unplayed},
            {"graded_seconds", RoundTo(g.Seconds, 2)},
            {"bytes_at_q3", g.BytesAtQ3}};
}

// "Grade: -0.43 for a target of -0.5 (PEAQ, 263.2 s graded, 7 renders); 0.93
// times the bytes of -q 3, 61% of the original's"
std::string GradeLine(const tGradeReport& g, const tTotals& totals) {
    const char sep = UserDecimalSeparator();
    const auto fixed = [sep](double x, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, x);
        std::string out(text);
        for (char& c : out)
            if (c == '.') c = sep;
        return out;
    };
    std::string line = "Grade: ";
    if (!g.Graded) line += "not graded (nothing of the song changed, or no sound to grade)";
    else if (g.Reached) line += fixed(g.Grade, 2) + " for a target of " + FormatGeneral(g.Target, sep);
    else
        line += fixed(g.Grade, 2) + ", short of the target " + FormatGeneral(g.Target, sep) + " even at q10 (" +
                fixed(g.Q10Grade, 2) + " there): the fewest bytes within " + FormatGeneral(kUnreachableSlack, sep) +
                " of it";
    line += " (PEAQ, " + fixed(g.Seconds, 1) + " s graded, " + std::to_string(g.Renders) + " renders)";
    if (g.BytesAtQ3 > 0) line += "; " + fixed(double(totals.WithOgg) / double(g.BytesAtQ3), 2) + " times the bytes of -q 3";
    if (totals.Raw > 0) line += ", " + std::to_string(int64_t{totals.WithOgg} * 100 / totals.Raw) + "% of the original's";
    if (g.Unplayed > 0)
        line += "; " + std::to_string(g.Unplayed) + (g.Unplayed == 1 ? " sample" : " samples") + " the song never plays";
    return line;
}

tJson FileResultJson(const tBatchFile& f, const tTotals& totals, const tPlayerNotes& notes) {
    const double seconds = f.seconds;
    tJson details = tJson::array();
    for (size_t i = 0; i < f.module->Samples.size(); ++i) details.push_back(SampleResultJson(*f.module->Samples[i], i));
    tJson result = VersionedJson();
    result.update(tJson{{"file", f.input},
                        {"output", f.output},
                        {"sample_count", f.module->Samples.size()},
                        {"raw_total", totals.Raw},
                        {"stored_total", totals.WithOgg},
                        {"percent_saved", PercentSavings(totals.Raw, totals.WithOgg)},
                        {"failed_count", FailedSamples(*f.module)},
                        {"elapsed_seconds", RoundTo(seconds, 3)},
                        {"players", PlayerNotesJson(notes)},
                        {"unchanged", f.unchanged}});
    if (!f.earlierOutput.empty()) result["earlier_output"] = f.earlierOutput;
    result["samples"] = std::move(details);
    if (f.song) result["song"] = ComparisonJson(*f.song);
    if (f.grade) result["grade"] = GradeReportJson(*f.grade);
    return result;
}

void PrintFileResult(const tBatchFile& f, const tTotals& totals, const tPlayerNotes& notes, bool json, bool header,
                     std::ostream& out) {
    const tXMModule& m = *f.module;
    if (json) {
        PrintJson(FileResultJson(f, totals, notes), out);
        return;
    }
    if (f.unchanged) {
        out << f.input << ": " << kUnchangedText;
        if (!f.earlierOutput.empty()) out << "; " << f.earlierOutput << " is left from an earlier run";
        out << "\n";
    } else if (header) {
        out << f.input << " -> " << f.output << "\n";
    }
    // Figures people read take their decimal separator (3,5 in de_DE).
    const char sep = UserDecimalSeparator();
    for (size_t i = 0; i < m.Samples.size(); ++i) {
        const tModSample& s = *m.Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(12)
            << s.RawData.GetSize() << std::setw(12) << s.OggData.GetSize() << std::setw(11)
            << StoredQualityText(s, sep) << std::setw(7) << GradeText(s, sep) << std::setw(11) << SnrText(s, sep)
            << std::setw(11) << NmrText(s, sep) << std::setw(8) << EncoderRateOf(s) << "  "
            << PadRight(PlayedNotesText(s.Played), 22) << "  ";
        const std::string note = RowNote(s);
        if (note.empty()) out << StoredFormName(s);
        else out << std::left << std::setw(5) << StoredFormName(s) << std::right << "  " << note;
        out << "\n";
    }
    out << "Total Raw Sample Data: " << totals.Raw << "\n"
        << "Total With Ogg: " << totals.WithOgg << "\n"
        << "Percent Savings: " << PercentSavings(totals.Raw, totals.WithOgg) << "\n";
    if (const int failed = FailedSamples(m)) out << "Samples the encoder failed on: " << failed << "\n";
    if (const std::string written = notes.written.Text(); !written.empty()) out << PrintableName(written) << "\n";
    if (!notes.troubles.empty()) out << "Misplayed by: " << PrintableName(PlayerTroubleText(notes.troubles)) << "\n";
    if (f.grade) out << GradeLine(*f.grade, totals) << "\n";
    if (f.song) out << SongLine(*f.song) << "\n";
}

// True when saving the module writes its file back byte for byte: no sample
// goes out as Ogg and none came in as Ogg (every other block passes through).
bool WritesItselfBack(const tXMModule& m) {
    return std::none_of(m.Samples.begin(), m.Samples.end(),
                        [](const auto& s) { return s->UseOgg || s->LoadedForm == tModSample::tForm::Ogg; });
}

// Writes a finished file's output; with --verify only once its render has
// passed (VerifyOutput), so that a failing output never replaces anything.
void SaveOutput(tBatchFile& f) {
    if (f.verifySeconds <= 0) {
        SaveModule(*f.module, f.output, f.input);
        return;
    }
    tMemoryStream image;
    f.module->SaveToStream(image);
    f.song = VerifyOutput(*f.module, image, f.verifySeconds, f.minOdg);
    SaveFileAtomically(f.output, [&](tStream& out) { out.WriteBuffer(image.Memory(), image.GetSize()); }, {}, f.input);
}

// The inputs of a batch by identity, so that no output is written over one.
struct tInputs {
    const tNames& names;
    bool inPlace = false;  // --in-place: a file may replace its own input
    // The first input of each file, by identity (sorted).
    std::vector<std::pair<tFileId, size_t>> byId;

    tInputs(const tNames& inputNames, bool inPlaceAllowed) : names(inputNames), inPlace(inPlaceAllowed) {
        for (size_t i = 0; i < names.size(); ++i)
            if (tFileId id; IdOf(names[i], id)) byId.emplace_back(id, i);
        const auto byFile = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(byId.begin(), byId.end(), byFile);
        const auto sameFile = [&](const auto& a, const auto& b) { return !byFile(a, b) && !byFile(b, a); };
        byId.erase(std::unique(byId.begin(), byId.end(), sameFile), byId.end());
        byId.shrink_to_fit();
    }

    // Why output may not be written for input `index`, or "" when it may.
    std::string Refusal(size_t index, const std::string& output) const {
        tFileId id;
        if (!IdOf(output, id)) return "";
        const std::string input = names[index];
        if (SameFile(input, output)) return SameFileRefusal(input, output, inPlace, "give -o OUT or -d OUTDIR");
        const auto at = std::lower_bound(byId.begin(), byId.end(), std::make_pair(id, size_t{0}),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
        if (at == byId.end() || id < at->first) return "";
        return CannotCreateFileMessage(output) + ": it is " + names[at->second] + ", an input of this run";
    }
};

// Ticks, totals and the output file of a file whose samples are all done.
// Returns false when the file failed (already reported).
bool FinishFile(tBatchFile& f, size_t index, const tInputs& inputs, const tCompressSettings& settings, const std::string& outDir, bool json, bool header, std::ostream& out,
                std::ostream& err) {
    const auto failed = [&] {
        err << "tarvex-cli: " << f.input << ": " << f.error << "\n";
        if (json) PrintJson(ErrorJson(f.input, f.error), out);
        return false;
    };
    if (!f.error.empty()) return failed();
    try {
        tPlayerNotes notes;
        notes.writtenFor = settings.Players;
        const std::vector<bool> ticks = TicksAfterPass(*f.module, settings, notes.written);
        const tTotals totals = UpdateUseOgg(*f.module, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
        if (f.output.empty()) {
            const bool anyOgg = std::any_of(f.module->Samples.begin(), f.module->Samples.end(), [](const auto& s) { return s->UseOgg; });
            const std::string base = (outDir.empty() ? FolderOf(f.input) : outDir) + "/" + StemOf(f.input);
            f.output = base + (anyOgg ? ".oxm" : ".xm");
            f.unchanged = !anyOgg && SameFile(f.input, f.output) && WritesItselfBack(*f.module);
            struct stat st{};
            if (f.unchanged && ::lstat((base + ".oxm").c_str(), &st) == 0) f.earlierOutput = base + ".oxm";
        }
        if (!f.unchanged) {
            if (const std::string refusal = inputs.Refusal(index, f.output); !refusal.empty()) throw tError(refusal);
            SaveOutput(f);
        }
        notes.troubles = PlayersThatMisplay(*f.module);
        // A sample the encoder refused stays as deltas; the file is written all the same.
        for (size_t i = 0; i < f.module->Samples.size(); ++i) {
            const tModSample& s = *f.module->Samples[i];
            if (!s.Outcome.Failed) continue;
            err << "tarvex-cli: " << f.input << ": sample " << i;
            if (!s.Name.empty()) err << " (" << PrintableName(s.Name) << ")";
            err << ": " << s.Outcome.Reason << "\n";
        }
        PrintFileResult(f, totals, notes, json, header, out);
        return true;
    } catch (const std::exception& e) {
        f.error = e.what();
        // A save that an interrupt cut short is no failure of the file.
        if (caughtSignal) return false;
        return failed();
    }
}

// What is found before anything is encoded: a folder that cannot take the
// outputs, an output that is an input or a link that may not be followed.
// Returns the errors by file (only files refused have one).
std::map<size_t, std::string> CheckOutputs(const tCompressOptions& a, const tInputs& inputs) {
    std::map<size_t, std::string> refused;
    std::map<std::string, std::string> folders;  // folder -> why it cannot take a file ("" when it can)
    const auto folderRefusal = [&](const std::string& folder, const std::string& path) -> std::string {
        const auto at = folders.find(folder);
        if (at != folders.end()) return at->second.empty() ? "" : CannotCreateFileMessage(path) + at->second;
        const std::string message = ErrorOf([&] { CheckFolderTakesFile(folder, path); });
        folders[folder] = message.empty() ? "" : message.substr(CannotCreateFileMessage(path).size());
        return message;
    };
    for (size_t i = 0; i < a.inputs.size(); ++i) {
        const std::string input = a.inputs[i];
        // The output: the one given, or the OXM that the file becomes when any
        // sample shrinks (a plain XM is checked when it is known).
        const std::string output = !a.output.empty() ? a.output
                                                     : (a.outDir.empty() ? FolderOf(input) : a.outDir) + "/" +
                                                           StemOf(input) + ".oxm";
        std::string error = folderRefusal(FolderOf(output), output);
        if (error.empty()) error = ErrorOf([&] { ResolveSaveTarget(output); });
        if (error.empty()) error = inputs.Refusal(i, output);
        if (!error.empty()) refused.emplace(i, std::move(error));
    }
    return refused;
}

// The settings of a compress run, from its options.
tCompressSettings SettingsFrom(const tCompressOptions& a) {
    tCompressSettings settings;
    settings.Quality = a.quality;
    settings.TargetSnr = a.targetSnr;
    if (a.targetNmr) {
        SetNmrTarget(settings, *a.targetNmr);
        if (a.nmrSnrFloor) settings.TargetSnr = *a.nmrSnrFloor;
        if (a.bandLossLimit) settings.BandLossLimit = *a.bandLossLimit;
    }
    settings.TargetOdg = a.targetOdg;
    settings.Reencode = a.reencode;
    settings.GradeSamples = !a.noSampleGrades;
    settings.Players = a.players;
    if (a.forLibxmp45) settings.Players.Add(tModulePlayer::Libxmp45);
    settings.AllowWideResidues = a.allowWideResidues;
    settings.Encoder = a.encoder;
    settings.RateRule = a.rateRule;
    // The notes go into JSON with '.', into the table as the user writes numbers.
    settings.DecimalSeparator = a.json ? '.' : UserDecimalSeparator();
    return settings;
}

// Checked before anything is encoded: a run of minutes must not learn at its
// end that its outputs or work files cannot be written. Returns the work
// folder ("" when the encoder needs none).
std::string CheckFoldersBeforeWork(const tCompressOptions& a, const tCompressSettings& settings) {
    if (!a.outDir.empty()) CheckFolderTakesFile(a.outDir, a.outDir + "/" + StemOf(a.inputs[0]) + ".oxm");
    // Only oggenc works through files; the in-process encoder makes none.
    std::string workFolder;
    if (settings.Encoder == tEncoderKind::Oggenc) {
        workFolder = EnsureWorkFolder();
        CheckFolderTakesFile(workFolder, workFolder + "/Encode.tmp");
    }
    return workFolder;
}

// Progress goes by the files' sizes: a module's sample data is most of it.
std::vector<double> FileWeights(const tNames& files) {
    std::vector<double> weights(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat st{};
        weights[i] = ::stat(files[i].c_str(), &st) == 0 ? std::max<double>(1, double(st.st_size)) : 1;
    }
    return weights;
}

// What a batch has met so far, for its summary and exit status.
struct tBatchTally {
    bool anyFailed = false;
    int failedSamples = 0;
    int filesWithFailures = 0;
    int writeError = 0;  // errno of a failed write on standard output; 0: none
};

// One batch of compress: its options, what was found before the work, and
// what it has met. The runner's callbacks finish each file here.
struct tCompressBatch {
    const tCompressOptions& a;
    const tInputs& inputs;
    const tCompressSettings& settings;
    std::map<size_t, std::string>& refused;  // errors by file, taken as each is reported
    std::ostream& out;
    std::ostream& err;
    tBatchTally tally;
};

// Finishes and reports a file the runner is done with. Returns false when
// writing the report failed: the batch then stops as an interrupt does.
bool ReportFinishedFile(tCompressBatch& batch, tPassFile& done) {
    const tCompressOptions& a = batch.a;
    tBatchFile f;
    f.input = a.inputs[done.Index];
    f.output = a.output;
    if (a.verify) f.verifySeconds = a.seconds;
    f.minOdg = a.minOdg;
    if (const auto at = batch.refused.find(done.Index); at != batch.refused.end()) {
        f.error = std::move(at->second);
        batch.refused.erase(at);
    } else {
        f.error = done.Error;
    }
    f.module = done.Module;
    f.seconds = done.Seconds;
    f.grade = done.Grade;
    const bool header = true;
    tBatchTally& tally = batch.tally;
    if (FinishFile(f, done.Index, batch.inputs, batch.settings, a.outDir, a.json, header, batch.out, batch.err)) {
        if (const int failed = FailedSamples(*f.module)) {
            tally.failedSamples += failed;
            ++tally.filesWithFailures;
        }
    } else if (!caughtSignal) {
        tally.anyFailed = true;
    }
    // The report is only as good as its delivery: a reader that went
    // away (| head) or a full disk stops the batch as an interrupt does.
    errno = 0;
    batch.out.flush();
    if (!batch.out && !tally.writeError) {
        tally.writeError = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

// The last words of a batch and its exit status: 130 when interrupted, 1 when
// a file failed or the report could not be written, 3 when only samples
// failed, else 0.
int FinishBatch(const tPassResult& result, size_t count, const tBatchTally& tally, std::ostream& err) {
    if (result.Stopped && caughtSignal) {
        err << "tarvex-cli: interrupted; " << result.FilesDone << " of " << count << " files finished\n";
        return 130;
    }
    if (tally.writeError) {
        writeErrorReported = true;
        err << "tarvex-cli: " << WriteErrorMessage(tally.writeError) << "; " << result.FilesDone << " of " << count
            << " files finished\n";
        return 1;
    }
    const int failedSamples = tally.failedSamples, filesWithFailures = tally.filesWithFailures;
    if (failedSamples > 0)
        err << "tarvex-cli: the encoder failed on " << failedSamples << (failedSamples == 1 ? " sample" : " samples")
            << " in " << filesWithFailures << (filesWithFailures == 1 ? " file" : " files")
            << "; they stay as deltas\n";
    if (tally.anyFailed) return 1;
    return failedSamples > 0 ? 3 : 0;
}

int Compress(tCompressOptions& a, std::ostream& out, std::ostream& err) {
    const tCompressSettings settings = SettingsFrom(a);
    std::string workFolder;
    if (const std::string error = ErrorOf([&] { workFolder = CheckFoldersBeforeWork(a, settings); }); !error.empty()) {
        // No file can be written: each fails for the same reason, said once.
        err << "tarvex-cli: " << error << "\n";
        if (a.json)
            for (size_t i = 0; i < a.inputs.size(); ++i) PrintJson(ErrorJson(a.inputs[i], error), out);
        return 1;
    }
    // A batch of any length holds little per file: its name (in a.inputs),
    // its identity, its weight, and an error only when it was refused.
    const size_t count = a.inputs.size();
    const tInputs inputs(a.inputs, a.inPlace);
    const std::vector<double> weights = FileWeights(a.inputs);
    std::map<size_t, std::string> refused = CheckOutputs(a, inputs);

    // The files are loaded a few at a time on the workers, encoded sample by
    // sample, and finished here in input order as soon as each is done; the
    // module is freed once it is written.
    stopsItself = 1;
    tPassRunner runner(settings, a.workers);
    runner.SetWorkFolder(workFolder);
    tProgress progress(err, ::isatty(STDERR_FILENO) == 1);
    tCompressBatch batch{a, inputs, settings, refused, out, err, {}};
    tPassCallbacks callbacks;
    callbacks.Progress = [&](const tPassProgress& p) { progress.Draw(p); };
    callbacks.StopRequested = [] { return caughtSignal != 0; };
    callbacks.FileDone = [&](tPassFile& done) {
        progress.Clear();
        if (!ReportFinishedFile(batch, done)) runner.Stop();
    };
    runner.SetCallbacks(callbacks);
    if (settings.TargetOdg)
        runner.SetModuleTask([workers = a.workers](tXMModule& m, const tCompressSettings& now, const std::string& base,
                                                   tPassFile& file) {
            file.Grade = CompressToGrade(m, now, base, workers);
        });
    // Each file is weighed before it is loaded: a small OXM may decode to a
    // gigabyte, and the look-ahead holds only so many bytes (see tPassRunner).
    const auto weigh = [&](size_t i) -> int64_t {
        tFileStream file(a.inputs[i], tFileStream::OpenRead);
        tXMModule module;
        module.KeepSampleData = false;
        module.WeighOnly = true;
        module.LoadFromStream(file);
        return HeldBytes(module);
    };
    const tPassResult result = runner.RunFiles(count, [&](size_t i) {
        if (const auto at = refused.find(i); at != refused.end()) throw tError(at->second);
        return LoadModule(a.inputs[i]);
    }, weights, weigh);
    progress.Clear();
    return FinishBatch(result, count, batch.tally, err);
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

// Text broken at blanks into lines of at most `width` characters (UTF-8
// counted as shown); a word longer than that stands on a line of its own.
// Line breaks already in the text stay.
std::string Wrapped(const std::string& text, size_t width) {
    std::string out, line;
    size_t lineWidth = 0;
    const auto shown = [](const std::string& word) {
        return static_cast<size_t>(std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    std::istringstream lines(text);
    std::string paragraph;
    bool firstParagraph = true;
    while (std::getline(lines, paragraph)) {
        if (!firstParagraph) out += '\n';
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        line.clear();
        lineWidth = 0;
        while (words >> word) {
            const size_t w = shown(word);
            if (lineWidth > 0 && lineWidth + 1 + w > width) {
                out += line + '\n';
                line.clear();
                lineWidth = 0;
            }
            if (lineWidth > 0) {
                line += ' ';
                ++lineWidth;
            }
            line += word;
            lineWidth += w;
        }
        out += line;
    }
    return out;
}

// CLI11's help with its texts wrapped to 80 columns, the commands in one
// section "Commands", and the top level's usage given as the synopsis of
// each command.
class tHelpFormatter : public CLI::Formatter {
public:
    static constexpr size_t kWidth = 80;
    static constexpr size_t kNameColumn = 28;

    explicit tHelpFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) { column_width(kNameColumn); }

    std::string make_option_desc(const CLI::Option* option) const override {
        return Wrapped(CLI::Formatter::make_option_desc(option), kWidth - kNameColumn);
    }
    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        CLI::detail::format_help(out, command->get_display_name(true),
                                 Wrapped(command->get_description(), kWidth - kNameColumn), kNameColumn);
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        const std::string description = CLI::Formatter::make_description(app);
        return description.empty() ? description : Wrapped(description, kWidth) + "\n";
    }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
        return synopsis_;
    }

private:
    std::string synopsis_;
};

// The command line. Each command reads its options into its own struct;
// the checks CLI11 cannot express run in the command's callback, so that
// every usage error leaves the parser as a CLI::ParseError.
struct tCommandLine {
    CLI::App app{"Inspects, compresses and decompresses the samples of XM modules.", "tarvex-cli"};
    CLI::App* info = nullptr;
    CLI::App* decompress = nullptr;
    CLI::App* compress = nullptr;
    CLI::App* compare = nullptr;
    tCompareOptions compareOptions;
    tInfoOptions infoOptions;
    tDecompressOptions decompressOptions;
    tCompressOptions compressOptions;

    tCommandLine() {
        app.set_version_flag("--version", std::string("tarvex-cli ") + TARVEX_VERSION, "Print the version and exit");
        app.require_subcommand(1);
        // Set before the commands are added: they take the formatter of the app.
        app.formatter(std::make_shared<tHelpFormatter>(
            "Usage: tarvex-cli info [--json] FILE\n"
            "       tarvex-cli decompress [--json] [--in-place] IN -o OUT\n"
            "       tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB]\n"
            "                           [OPTIONS] (IN -o OUT | [-d OUTDIR] FILE...)\n"
            "       tarvex-cli compare [--seconds S] [--json] ORIGINAL OUTPUT\n"));
        // An option given twice keeps its last value.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        AddInfo();
        AddDecompress();
        AddCompress();
        AddCompare();
        for (CLI::App* command : {info, decompress, compress, compare}) command->group("Commands");
        app.footer("Run 'tarvex-cli COMMAND --help' for the options of a command.\n\n"
                   "Example:\n"
                   "  tarvex-cli compress -q 3 song.xm -o song.oxm");
    }

    // A usage error and where to look. Words the top level could not place
    // (before the command, or instead of one) are named first.
    std::string Message(const CLI::ParseError& e) const {
        const std::vector<std::string> left = app.remaining();
        if (!left.empty())
            return (left[0][0] == '-' ? "unknown option " : "unknown command ") + left[0] +
                   "\nRun 'tarvex-cli --help' for more information.";
        for (const CLI::App* command : {info, decompress, compress, compare})
            if (command->parsed())
                return e.what() + std::string("\nRun 'tarvex-cli ") + command->get_name() + " --help' for more information.";
        return e.what() + std::string("\nRun 'tarvex-cli --help' for more information.");
    }

    void AddInfo() {
        info = app.add_subcommand("info", "List the title and every sample: bits, rate, sizes, form, offset");
        info->add_flag("--json", infoOptions.json, "Print one JSON object instead of the table");
        info->add_option("FILE", infoOptions.file, "The module (XM or OXM)")->required()->type_name("");
        info->footer("Examples:\n"
                     "  tarvex-cli info song.oxm\n"
                     "  tarvex-cli info --json song.oxm");
    }

    // How much of a song a render takes: more than 0 seconds, at most a day.
    static bool IsRenderSeconds(double s) { return s > 0 && s <= 86400; }
    static bool IsGrade(double g) { return g >= -4 && g <= 0; }
    static std::string GradeRangeMessage() { return "a grade must be from -4 to 0"; }
    static std::string RenderSecondsMessage() { return "seconds must be above 0 and at most 86400"; }

    // The song's options of compress: the rate the encoder is told, and the
    // check of each output by its render.
    void AddSongOptions(tCompressOptions& o) {
        compress->add_flag_callback(
            "--nominal-rate", [&o] { o.rateRule = tRateRule::Nominal; },
            "Tell the encoder each sample's header rate (the rate of C-4) instead of the rate of the lowest note "
            "the song plays it with (at most 22050 Hz)");
        // The other rules, for measuring them (scripts/song-table.sh).
        compress
            ->add_option_function<std::string>(
                "--rate-rule",
                [&o](const std::string& name) {
                    for (tRateRule r : kRateRules)
                        if (name == RateRuleName(r)) o.rateRule = r;
                },
                "")
            ->check([](const std::string& name) {
                for (tRateRule r : kRateRules)
                    if (name == RateRuleName(r)) return std::string();
                return name + " is no rate rule";
            })
            ->group("");
        CLI::Option* verify = compress->add_flag(
            "--verify", o.verify,
            "Before an output is put in place, decode each of its Ogg sample blocks and compare it with the sample "
            "it replaces, then render it and the original with libopenmpt; an output with a block that fails to "
            "decode or lies far below the SNR its row shows, or that is refused, silent where the original "
            "sounds, or of another length, fails");
        AddNumberOption(*compress, "--seconds", o.seconds, "S",
                        "How much of the song --verify renders (default 600)", IsRenderSeconds, RenderSecondsMessage)
            ->needs(verify);
        AddNumberOption(*compress, "--min-odg", o.minOdg, "G",
                        "With --verify, an output whose song PEAQ grades below G (0 imperceptible down to -4 very "
                        "annoying) fails",
                        IsGrade, GradeRangeMessage)
            ->needs(verify);
    }

    void AddCompare() {
        tCompareOptions& o = compareOptions;
        compare = app.add_subcommand(
            "compare",
            "Render both songs with libopenmpt (48 kHz stereo) and print the song's signal-to-noise ratio, its "
            "worst quarter second and the level change of each octave band; a WAV file is taken as a render");
        AddNumberOption(*compare, "--seconds", o.seconds, "S", "Render at most S seconds of each song (default 600)",
                        IsRenderSeconds, RenderSecondsMessage);
        compare->add_flag("--json", o.json, "Print one JSON object instead of the text");
        compare->add_option("ORIGINAL", o.original, "The original module (or its render as WAV)")->required()->type_name("");
        compare->add_option("OUTPUT", o.output, "The compressed module (or its render as WAV)")->required()->type_name("");
        compare->footer("Example:\n"
                        "  tarvex-cli compare --seconds 60 song.xm song.oxm");
    }

    void AddDecompress() {
        decompress = app.add_subcommand("decompress", "Store every sample as deltas again (an XM gives itself back)");
        decompress->add_option("IN", decompressOptions.input, "The module to read")->required()->type_name("");
        decompress->add_option("-o", decompressOptions.output, "The file to write")->required()->type_name("OUT");
        decompress->add_flag("--in-place", decompressOptions.inPlace,
                             "Let the output replace the input (m.xm -o m.xm); refused otherwise");
        decompress->add_flag("--json", decompressOptions.json, "Print one JSON object with the output once it is written");
        decompress->footer("Example:\n"
                           "  tarvex-cli decompress song.oxm -o song.xm");
    }

    // compress: one quality, or a target of one kind with its floors.
    void AddQualityOptions(tCompressOptions& o) {
        CLI::Option* quality =
            AddNumberOption(*compress, "-q", o.quality, "QUALITY", "Encoder quality, -1 to 10, fractions allowed (default 0)",
                            IsEncoderQuality, QualityRangeMessage);
        CLI::Option* snr = AddNumberOption(
            *compress, "--target-snr", o.targetSnr, "DB",
            "Per sample, the lowest quality (-1 to 10 in steps of 0.5) whose decoded form reaches DB dB "
            "signal-to-noise ratio and keeps a forward loop's join clean; a sample that cannot, or does "
            "not shrink, stays as deltas",
            IsTargetSnr, TargetRangeMessage);
        CLI::Option* nmr = AddNumberOption(
            *compress, "--target-nmr", o.targetNmr, "DB",
            "Per sample, the lowest quality (-1 to 10 in steps of 0.5) whose decoded form, heard at the rate the "
            "encoder is told, has a mean noise-to-mask ratio of at most DB dB (-60 to 30; " +
                FormatGeneral(kDefaultTargetNmr, '.') + " is the calibrated default), loses no band by more than " +
                FormatGeneral(kDefaultBandLossLimit, '.') +
                " dB and keeps a forward loop's join clean; a sample that cannot, or does not shrink, stays as deltas",
            IsTargetNmr, TargetNmrRangeMessage);
        CLI::Option* odg = AddNumberOption(
            *compress, "--target-odg", o.targetOdg, "G",
            "Per module, the qualities (-1 to 10 in steps of 0.5) for which the song, rendered by libopenmpt and "
            "graded by PEAQ against the original (0 imperceptible down to -4 very annoying), grades at least G "
            "(-3 to 0; " + FormatGeneral(kDefaultTargetOdg, '.') + ", imperceptible to most, is the window's default) "
            "in the fewest bytes the search finds; samples the song never plays take the lowest quality that decodes "
            "cleanly. A song that misses G even at q10 takes the fewest bytes within 0.1 of its q10 grade, and says so",
            IsTargetOdg, TargetOdgRangeMessage);
        // One quality, or a target of one kind.
        quality->excludes(snr)->excludes(nmr)->excludes(odg);
        snr->excludes(nmr)->excludes(odg);
        nmr->excludes(odg);
        // The perceptual target's other floors, for measuring them
        // (bench/measure_calibration, scripts/song-table.sh).
        compress->add_option("--nmr-snr-floor", o.nmrSnrFloor, "")->group("")->needs(nmr);
        compress->add_option("--band-loss-limit", o.bandLossLimit, "")->group("")->needs(nmr);
    }

    void AddCompress() {
        tCompressOptions& o = compressOptions;
        compress = app.add_subcommand("compress", "Compress every sample to Ogg Vorbis; keep the Ogg form where it is smaller");
        AddQualityOptions(o);
        compress
            ->add_option_function<std::string>(
                "--encoder",
                [&o](const std::string& name) {
                    o.encoder = name == EncoderKindName(tEncoderKind::Oggenc) ? tEncoderKind::Oggenc : tEncoderKind::Libvorbisenc;
                },
                "libvorbisenc (default): encode in this process; oggenc: run the external encoder through work "
                "files. Both write the same bytes")
            ->type_name("ENCODER")
            ->check(CLI::IsMember({EncoderKindName(tEncoderKind::Libvorbisenc), EncoderKindName(tEncoderKind::Oggenc)}));
        compress->add_flag("--no-sample-grades", o.noSampleGrades,
                           "Do not grade each sample's bitstream by PEAQ (played at its most used note, 3 s at "
                           "most): a batch takes about half the processor time at -q 3");
        compress->add_flag("--reencode", o.reencode,
                           "Encode samples that arrived as Ogg again from their decoded values (by default they keep "
                           "their bitstream)");
        compress
            ->add_option_function<std::string>(
                "--players", [&o](const std::string& list) { o.players = ParsePlayers(list); },
                "Write each file for these players (a list of libopenmpt, libxmp, libxmp-4.5, libmodplug and dumb, "
                "separated by commas): every sample as Ogg or none for libxmp-4.5 (4.5 misplays deltas beside Ogg "
                "samples), plain XM for libmodplug or dumb (they decode no Ogg); libopenmpt and libxmp (4.6 on) play "
                "every file Tarvex writes")
            ->type_name("LIST")
            ->check(CLI::Validator(
                [](std::string& list) { return ErrorOf([&] { ParsePlayers(list); }); }, ""));
        compress->add_flag_callback(
            "--for-libxmp-4.5", [&o] { o.forLibxmp45 = true; },
            "The same as --players libxmp-4.5: every non-empty sample as Ogg (at q10 where a target is missed) or "
            "none. The smaller of the two is written; a module with an instrument of more than 16 samples, ADPCM "
            "samples or a cut instrument header stays plain XM");
        compress->add_flag("--allow-wide-residues", o.allowWideResidues,
                           "Keep streams whose residue ranges libxmp 4.5 cannot open (qualities below 0 at rates from "
                           "about 30 kHz); by default such a sample takes the next quality on the 0.5 grid it opens");
        compress->add_option("-j", o.workers, "Encoders at once, 1 to 256 (default: one per core)")
            ->type_name("WORKERS")
            ->transform(WholeNumber(1, 256, "a number of workers"));
        compress->add_option("-d", o.outDir, "Folder for a batch's outputs (default: beside each input)")
            ->type_name("OUTDIR")
            ->check(CLI::Validator(
                [](std::string& text) { return text.empty() ? std::string("names no folder (an empty value)") : std::string(); },
                ""));
        compress->add_flag("--in-place", o.inPlace,
                           "Let an output replace the input it comes from (m.oxm compressed again); refused otherwise");
        compress->add_option("-o", o.output, "The output of a single input")->type_name("OUT");
        compress->add_flag("--json", o.json, "Print one JSON object per file instead of the table");
        AddSongOptions(o);
        // The names stay with the parser until the check below takes them
        // into one block (see tNames), and go with it when it is cleared.
        o.files = compress->add_option("FILE", "The modules to compress (IN with -o)")
                      ->expected(CLI::detail::expected_max_vector_size)
                      ->required()
                      ->type_name("");
        compress->footer(
            "One module: tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB]\n"
            "                                [OPTIONS] IN -o OUT\n"
            "A batch:    tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB]\n"
            "                                [OPTIONS] [-d OUTDIR] FILE...\n"
            "            each FILE becomes OUTDIR/NAME.oxm (NAME.xm when no sample shrinks;\n"
            "            a FILE that would be NAME.xm itself is left as it is)\n\n"
            "Examples:\n"
            "  tarvex-cli compress -q 3 song.xm -o song.oxm\n"
            "  tarvex-cli compress --target-nmr -1 -d out *.xm\n"
            "  tarvex-cli compress --verify --seconds 60 --in-place song.oxm");
        compress->callback([&o] { TakeCompressInputs(o); });
    }

    // compress's inputs, taken from the parser once it has read them all:
    // -o with one input and no -d, and no two inputs written as one output.
    static void TakeCompressInputs(tCompressOptions& o) {
        for (const std::string& name : o.files->results()) o.inputs.Add(name);
        if (!o.output.empty() && (o.inputs.size() != 1 || !o.outDir.empty()))
            throw CLI::ValidationError("-o", "takes a single input and no -d");
        // Two inputs of one name would be written one over the other.
        // Folders are compared as the system resolves them (".", links).
        if (!o.output.empty()) return;
        std::map<std::string, std::string> resolved;  // folder as given -> as the system resolves it
        // Resolved folder and stem of each output, as a hash and the input
        // (16 bytes a file); only equal hashes are compared as names.
        auto outputOf = [&](size_t i) {
            const std::string input = o.inputs[i];
            const std::string folder = o.outDir.empty() ? FolderOf(input) : o.outDir;
            auto known = resolved.find(folder);
            if (known == resolved.end()) known = resolved.emplace(folder, ResolvedFolder(folder)).first;
            return known->second + "/" + StemOf(input);
        };
        std::vector<std::pair<size_t, size_t>> outputs(o.inputs.size());
        for (size_t i = 0; i < o.inputs.size(); ++i) outputs[i] = {std::hash<std::string>{}(outputOf(i)), i};
        std::sort(outputs.begin(), outputs.end());
        for (size_t k = 1; k < outputs.size(); ++k) {
            if (outputs[k].first != outputs[k - 1].first) continue;
            // The same hash: the first input of that output, if it is one.
            for (size_t j = k; j-- > 0 && outputs[j].first == outputs[k].first;) {
                const size_t first = outputs[j].second, input = outputs[k].second;
                if (outputOf(first) != outputOf(input)) continue;
                const std::string name = o.inputs[input];
                throw CLI::ValidationError("FILE", o.inputs[first] + " and " + name + " would both be written as " +
                                                       (o.outDir.empty() ? FolderOf(name) : o.outDir) + "/" +
                                                       StemOf(name) + ".oxm (or .xm)");
            }
        }
    }
};

}  // namespace

namespace {

int RunCommand(tCommandLine& line, std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    try {
        // CLI11 takes the arguments last first, and uses them up.
        std::reverse(arguments.begin(), arguments.end());
        line.app.parse(arguments);
        std::vector<std::string>().swap(arguments);  // used up: its room goes too
        const bool info = line.info->parsed(), decompress = line.decompress->parsed(),
                   compare = line.compare->parsed();
        // The options hold their values; CLI11's own copies of a batch's ten
        // thousand names are let go.
        line.app.clear();
        if (info) return Info(line.infoOptions, out, err);
        if (decompress) return Decompress(line.decompressOptions, out, err);
        if (compare) return Compare(line.compareOptions, out, err);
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

}  // namespace

int RunCli(std::vector<std::string> arguments, std::ostream& out, std::ostream& err) {
    HandleSignals();
    tCommandLine line;
    int status = RunCommand(line, arguments, out, err);
    // Whatever was printed must have arrived: a report lost to a full disk
    // or a closed pipe is a failure, not a success.
    errno = 0;
    out.flush();
    if (!out && status != 130) {
        const int error = errno;
        if (!writeErrorReported) err << "tarvex-cli: " << WriteErrorMessage(error) << "\n";
        status = 1;
    }
    // Done: whatever comes now has nothing left to stop or undo.
    outputsWritten = 1;
    return status;
}
