#include "cli/Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/Help.h"
#include "cli/JsonSchema.h"
#include "cli/Outputs.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/Signals.h"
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

// keepSampleData false: the module is listed, not held (see tXMModule).
std::unique_ptr<tXMModule> LoadModule(const std::string& path, bool keepSampleData = true) {
    tFileStream file(path, tFileStream::OpenRead);
    auto module = std::make_unique<tXMModule>();
    module->KeepSampleData = keepSampleData;
    module->LoadFromStream(file);
    return module;
}

// source: the file the module was read from; a new output takes none of the
// permission bits it lacks, and that file, when it is replaced, must still
// be as the module read it.
void SaveModuleFile(const tXMModule& module, const tSampleResults& results, const std::string& path,
                    const std::string& source, const std::function<void()>& renamed = {}) {
    SaveFileAtomically(path, [&](tStream& out) { SaveModule(module, results, out); }, renamed,
                       tSaveSource(source, module.ReadFrom));
}

// A module whose file ends inside its last sample is read as players read
// it; the user learns what is missing.
void NoteReadInPart(const std::string& file, const tXMModule& module, std::ostream& err) {
    if (!module.Layout.SampleCutNote.empty()) err << "tarvex-cli: " << file << ": read in part: " << module.Layout.SampleCutNote << "\n";
}

// Set once a write error on standard output has been reported.
bool writeErrorReported = false;

// "write error on standard output: <reason>" once out has failed.
std::string WriteErrorMessage(int error) {
    return std::string("write error on standard output: ") + std::strerror(error != 0 ? error : EIO);
}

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

int Info(const tInfoOptions& a, std::ostream& out, std::ostream& err) {
    // Listed without holding the audio: a small file may decode to a gigabyte.
    std::unique_ptr<tXMModule> module;
    if (const std::string error = ErrorOf([&] { module = LoadModule(a.file, false); }); !error.empty())
        return FileFailed(a.file, error, a.json, out, err);
    NoteReadInPart(a.file, *module, err);
    PrintModuleInfo(ModuleInfoOf(*module), a.json, out);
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
        ResolveSaveTarget(a.output, a.input);
        module = LoadModule(a.input);
        // No results: every sample goes out as deltas.
        SaveModuleFile(*module, {}, a.output, a.input, [] { MarkOutputsWritten(); });
    });
    if (!error.empty()) return FileFailed(a.input, error, a.json, out, err);
    NoteReadInPart(a.input, *module, err);
    if (a.json) {
        tJson j = VersionedJson();
        j["file"] = a.input;
        j["output"] = a.output;
        j["sample_count"] = module->Samples.size();
        PrintJson(j, out);
    }
    return 0;
}

int FailedSamples(const tSampleResults& results) {
    return static_cast<int>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.Outcome.Failed; }));
}

// True when saving the module writes its file back byte for byte: no sample
// goes out as Ogg and none came in as Ogg (every other block passes through).
bool WritesItselfBack(const tXMModule& m, const tSampleResults& results) {
    return !AnyStoredAsOgg(m, results) &&
           std::none_of(m.Samples.begin(), m.Samples.end(),
                        [](const auto& s) { return s->LoadedForm == tModSample::tForm::Ogg; });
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

// Writes a finished file's output; with --verify only once its render has
// passed (VerifyOutput), so that a failing output never replaces anything.
void SaveOutput(tBatchFile& f, const tCompressOptions& a) {
    if (!a.verify) {
        SaveModuleFile(*f.module, *f.results, f.output, f.input);
        return;
    }
    tMemoryStream image;
    SaveModule(*f.module, *f.results, image);
    f.song = VerifyOutput(*f.module, *f.results, image, a.seconds, a.minOdg);
    SaveFileAtomically(f.output, [&](tStream& out) { out.WriteBuffer(image.Memory(), image.GetSize()); }, {},
                       tSaveSource(f.input, f.module->ReadFrom));
}

// Ticks the samples of a file whose samples are all done, names and writes
// its output (unless it is left unchanged), and reports it.
tFileReport WriteOutput(const tCompressBatch& batch, tBatchFile& f, size_t index) {
    tPlayerNotes notes;
    notes.writtenFor = batch.settings.Players;
    const std::vector<bool> ticks = TicksAfterPass(*f.module, *f.results, batch.settings, notes.written);
    const tTotals totals =
        UpdateUseOgg(*f.module, *f.results, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
    if (f.output.empty()) {
        const bool anyOgg = AnyStoredAsOgg(*f.module, *f.results);
        tBatchOutput chosen = BatchOutputOf(f.input, batch.a.outDir, anyOgg, WritesItselfBack(*f.module, *f.results));
        f.output = std::move(chosen.output);
        f.unchanged = chosen.unchanged;
        f.earlierOutput = std::move(chosen.earlierOutput);
    }
    if (!f.unchanged) {
        if (const std::string refusal = batch.inputs.Refusal(index, f.output); !refusal.empty()) throw tError(refusal);
        SaveOutput(f, batch.a);
    }
    notes.troubles = PlayersThatMisplay(*f.module, *f.results);
    return FileReportOf(f, totals, std::move(notes));
}

// Ticks, totals and the output file of a file whose samples are all done,
// and its report. Returns false when the file failed (already reported).
bool FinishFile(tCompressBatch& batch, tBatchFile& f, size_t index) {
    const bool json = batch.a.json;
    if (f.error.empty()) {
        try {
            const tFileReport report = WriteOutput(batch, f, index);
            NoteReadInPart(f.input, *f.module, batch.err);
            // A sample the encoder refused stays as deltas; the file is written all the same.
            PrintFailedSamples(report, batch.err);
            const bool header = true;
            PrintFileReport(report, json, header, batch.out);
            return true;
        } catch (const std::exception& e) {
            f.error = e.what();
            // A save that an interrupt cut short is no failure of the file.
            if (CaughtSignal()) return false;
        }
    }
    FileFailed(f.input, f.error, json, batch.out, batch.err);
    return false;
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
    return settings;
}

// Checked before anything is encoded: a run of minutes must not learn at its
// end that its outputs or work files cannot be written. Returns the work
// folder ("" when the encoder needs none).
std::string CheckFoldersBeforeWork(const tCompressOptions& a, const tCompressSettings& settings) {
    if (!a.outDir.empty()) CheckFolderTakesFile(a.outDir, OutputBase(a.inputs[0], a.outDir) + kOxmExtension);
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

// Finishes and reports a file the runner is done with. Returns false when
// writing the report failed: the batch then stops as an interrupt does.
bool ReportFinishedFile(tCompressBatch& batch, tPassFile& done) {
    const tCompressOptions& a = batch.a;
    tBatchFile f;
    f.input = a.inputs[done.Index];
    f.output = a.output;
    if (const auto at = batch.refused.find(done.Index); at != batch.refused.end()) {
        f.error = std::move(at->second);
        batch.refused.erase(at);
    } else {
        f.error = done.Error;
    }
    f.module = done.Module;
    f.results = done.Results;
    f.seconds = done.Seconds;
    f.grade = done.Grade;
    tBatchTally& tally = batch.tally;
    if (FinishFile(batch, f, done.Index)) {
        if (const int failed = FailedSamples(*f.results)) {
            tally.failedSamples += failed;
            ++tally.filesWithFailures;
        }
    } else if (!CaughtSignal()) {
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
    if (result.Stopped && CaughtSignal()) {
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

// No file can be written: each fails for the same reason. A folder of -d
// that cannot take a file is named with each file's own output there.
int RefuseEveryFile(const tCompressOptions& a, const std::string& error, std::ostream& out, std::ostream& err) {
    const std::string first = a.outDir.empty() ? "" : CannotCreateFileMessage(OutputBase(a.inputs[0], a.outDir) + kOxmExtension);
    const bool perOutput = !first.empty() && error.rfind(first, 0) == 0;
    for (size_t i = 0; i < a.inputs.size(); ++i) {
        const std::string own =
            perOutput ? CannotCreateFileMessage(OutputBase(a.inputs[i], a.outDir) + kOxmExtension) + error.substr(first.size())
                      : error;
        if (i == 0 || perOutput) err << "tarvex-cli: " << own << "\n";
        if (a.json) PrintJson(ErrorJson(a.inputs[i], own), out);
    }
    return 1;
}

// What the module at path holds once loaded, read without its sample data.
int64_t HeldBytesOf(const std::string& path) {
    tFileStream file(path, tFileStream::OpenRead);
    tXMModule module;
    module.KeepSampleData = false;
    module.WeighOnly = true;
    module.LoadFromStream(file);
    return HeldBytes(module);
}

// The runner's callbacks: the progress line, a stop on a signal, and each
// file finished and reported as soon as it is done.
tPassCallbacks BatchCallbacks(tCompressBatch& batch, tPassRunner& runner, tProgress& progress) {
    tPassCallbacks callbacks;
    callbacks.Progress = [&progress](const tPassProgress& p) { progress.Draw(p); };
    callbacks.StopRequested = [] { return CaughtSignal() != 0; };
    callbacks.FileDone = [&](tPassFile& done) {
        progress.Clear();
        if (!ReportFinishedFile(batch, done)) runner.Stop();
    };
    return callbacks;
}

// The files are loaded a few at a time on the workers, encoded sample by
// sample, and finished in input order as soon as each is done; the module
// is freed once it is written.
tPassResult RunBatch(tCompressBatch& batch, const std::string& workFolder, const std::vector<double>& weights) {
    const tCompressOptions& a = batch.a;
    LetPassStopItself();
    tPassRunner runner(batch.settings, a.workers);
    runner.SetWorkFolder(workFolder);
    tProgress progress(batch.err, ::isatty(STDERR_FILENO) == 1);
    runner.SetCallbacks(BatchCallbacks(batch, runner, progress));
    if (batch.settings.TargetOdg) {
        // The search's steps on the progress line: each song it renders and grades.
        const tGradeSteps steps = [&progress](const tGradeReport& sofar, std::optional<double> grade) {
            progress.Step(sofar.Renders, sofar.Aim, grade);
        };
        runner.SetModuleTask([workers = a.workers, steps](const tXMModule& m, tSampleResults& results,
                                                          const tCompressSettings& now, const std::string& base,
                                                          tPassFile& file) {
            file.Grade = CompressToGrade(m, results, now, base, workers, kDefaultRenderSeconds, steps);
        });
    }
    // Each file is weighed before it is loaded: a small OXM may decode to a
    // gigabyte, and the look-ahead holds only so many bytes (see tPassRunner).
    const tPassResult result = runner.RunFiles(
        a.inputs.size(),
        [&](size_t i) {
            if (const auto at = batch.refused.find(i); at != batch.refused.end()) throw tError(at->second);
            return LoadModule(a.inputs[i]);
        },
        weights, [&](size_t i) { return HeldBytesOf(a.inputs[i]); });
    progress.Clear();
    return result;
}

int Compress(tCompressOptions& a, std::ostream& out, std::ostream& err) {
    const tCompressSettings settings = SettingsFrom(a);
    std::string workFolder;
    if (const std::string error = ErrorOf([&] { workFolder = CheckFoldersBeforeWork(a, settings); }); !error.empty())
        return RefuseEveryFile(a, error, out, err);
    // A batch of any length holds little per file: its name (in a.inputs),
    // its identity, its weight, and an error only when it was refused.
    const tInputs inputs(a.inputs, a.inPlace);
    const std::vector<double> weights = FileWeights(a.inputs);
    std::map<size_t, std::string> refused = CheckOutputs(inputs, a.output, a.outDir);
    tCompressBatch batch{a, inputs, settings, refused, out, err, {}};
    const tPassResult result = RunBatch(batch, workFolder, weights);
    return FinishBatch(result, a.inputs.size(), batch.tally, err);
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
            "       tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB\n"
            "                           | --target-odg G] [OPTIONS]\n"
            "                           (IN -o OUT | [-d OUTDIR] FILE...)\n"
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
            "Tell the encoder each sample's header rate (the rate of C-4), even where the song plays the sample only "
            "lower (by default it is told the rate of the highest note the song plays it with there)");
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

    // compress: the encoder, and how much it does.
    void AddEncoderOptions(tCompressOptions& o) {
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
    }

    // compress: the players the files are written for.
    void AddPlayerOptions(tCompressOptions& o) {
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
    }

    // compress: how many encoders at once, where the outputs go, and what is printed.
    void AddBatchOptions(tCompressOptions& o) {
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
    }

    void AddCompress() {
        tCompressOptions& o = compressOptions;
        compress = app.add_subcommand("compress", "Compress every sample to Ogg Vorbis; keep the Ogg form where it is smaller");
        // Added in the order the help lists them.
        AddQualityOptions(o);
        AddEncoderOptions(o);
        AddPlayerOptions(o);
        AddBatchOptions(o);
        AddSongOptions(o);
        // The names stay with the parser until the check below takes them
        // into one block (see tNames), and go with it when it is cleared.
        o.files = compress->add_option("FILE", "The modules to compress (IN with -o)")
                      ->expected(CLI::detail::expected_max_vector_size)
                      ->required()
                      ->type_name("");
        compress->footer(
            "One module: tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB\n"
            "                                | --target-odg G] [OPTIONS] IN -o OUT\n"
            "A batch:    tarvex-cli compress [-q QUALITY | --target-snr DB | --target-nmr DB\n"
            "                                | --target-odg G] [OPTIONS] [-d OUTDIR] FILE...\n"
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
        if (!o.output.empty()) return;
        if (const std::string collision = CollidingOutputs(o.inputs, o.outDir); !collision.empty())
            throw CLI::ValidationError("FILE", collision);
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
    writeErrorReported = false;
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
    MarkOutputsWritten();
    return status;
}
