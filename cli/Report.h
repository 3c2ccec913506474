// What tarvex-cli reports of a module: a row per sample and the figures of
// the file, built once from the module and its results, then printed as the
// table or written as one JSON object (docs/tarvex-cli.schema.json). `info`
// lists a module as it is read; compress reports what became of each sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decide/PlayerLimits.h"
#include "core/decide/Savings.h"
#include "core/pass/GradeReport.h"
#include "core/xm/ModSampleU.h"
#include "render/SongCompare.h"

// Keys stay in the order they are added.
using tJson = nlohmann::ordered_json;

// Names in module files are single-byte text; shown as Latin-1.
std::string Latin1ToUtf8(const std::string& text);
// The same with control characters, which would garble a terminal, as '?'.
std::string PrintableName(const std::string& name);
// One JSON object per line. File paths may hold any bytes: what is not UTF-8
// is replaced (U+FFFD) rather than failing the output.
void PrintJson(const tJson& object, std::ostream& out);
// {"schema_version": kJsonSchemaVersion}, the start of every object.
tJson VersionedJson();
// A command's failure on one file: "tarvex-cli: FILE: MESSAGE" on stderr,
// and with --json the error object on stdout. Returns exit status 1.
int FileFailed(const std::string& file, const std::string& error, bool json, std::ostream& out, std::ostream& err);

// ---------------------------------------------------------------------------
// info: a module as it is read.

// A sample's row in `info`.
struct tSampleInfoRow {
    size_t index = 0;
    std::string name;  // as the file holds it (Latin-1)
    int bits = 8;
    int channels = 1;
    int32_t rate = 0;         // of C-4
    int32_t rawLength = 0;    // bytes of its values
    int32_t blockLength = 0;  // bytes of its block in the file
    const char* form = "";    // how the block is stored: "ogg", "delta" or "adpcm"
    int32_t dataOffset = 0;   // where the block starts in the file
    int32_t encoderRate = 0;
    tPlayedNotes played;
};

struct tModuleInfo {
    std::string title;  // Latin-1
    std::vector<tSampleInfoRow> samples;
};

tModuleInfo ModuleInfoOf(const tXMModule& module);
// The title and a table of the samples, or one JSON object.
void PrintModuleInfo(const tModuleInfo& info, bool json, std::ostream& out);

// ---------------------------------------------------------------------------
// compress: what became of a file and each of its samples.

// What a file in which no sample shrinks is reported as: it is left as it is.
inline constexpr const char* kUnchangedText = "unchanged: no sample shrinks";

// What players make of the written file, and why it was written as plain XM.
struct tPlayerNotes {
    tPlayers writtenFor;  // --players
    tWrittenFor written;  // all Ogg or plain XM for them, and why
    std::vector<tPlayerTrouble> troubles;
};

// What became of one sample.
struct tSampleRow {
    size_t index = 0;
    std::string name;       // as the file holds it (Latin-1)
    int32_t rawLength = 0;  // bytes of its values
    int32_t oggLength = 0;  // bytes of its compressed form, 0 without one
    const char* stored = "";  // how the written file stores it: "ogg", "delta" or "adpcm"
    std::optional<double> quality;  // the quality it was encoded at
    // What the figures are: "measured", "exact" (the decoded form is the
    // original), "as loaded" (a bitstream that came with the file, not
    // measured) or "none" (no compressed form).
    const char* figures = "none";
    // Each figure where the sample has it and it is finite (an SNR of noise
    // over pure silence, -infinity, is none).
    std::optional<double> odg, snrDb, nmrDb, nmrFramesOver, bandLossDb;
    int encodes = 0;  // encoder runs it took
    int32_t encoderRate = 0;
    tPlayedNotes played;
    // Why it is kept as deltas, or a note; "" when none. In the user's
    // decimal separator, and with '.' for JSON.
    std::string note, jsonNote;
    // The note's code for JSON (ReasonCodeName of its first reason, or
    // "no_smaller_than_its_deltas"); "" when there is no note.
    std::string reasonCode;
    bool failed = false;  // the encoder failed on it: it stays as deltas
    // The figures as the table shows them, in the user's decimal separator.
    std::string qualityText, gradeText, snrText, nmrText;
};

// A sample's row, from the sample and the result the pass left it; the
// table's texts take `separator`.
tSampleRow SampleRowOf(const tModSample& sample, const tSampleResult& result, size_t index, char separator);

// One input file of a batch, as it is finished.
struct tBatchFile {
    std::string input;
    std::string output;  // fixed by -o, else chosen once the ticks are known
    std::string error;   // found before it was loaded: it is not loaded
    // Nothing shrinks and the plain XM would be the input itself, as it is:
    // nothing is written. earlierOutput: an OXM of that name from an earlier run.
    bool unchanged = false;
    std::string earlierOutput;
    // While the file is finished: its module, what the pass made of its
    // samples, and the seconds they took.
    tXMModule* module = nullptr;
    tSampleResults* results = nullptr;
    double seconds = 0;
    std::optional<tSongComparison> song;  // --verify's figures
    std::optional<tGradeReport> grade;     // --target-odg's search
};

// What compress reports of a finished file.
struct tFileReport {
    std::string input, output;
    bool unchanged = false;
    std::string earlierOutput;
    tTotals totals;
    double seconds = 0;  // the time its samples took
    tPlayerNotes players;
    std::vector<tSampleRow> samples;
    std::optional<tSongComparison> song;
    std::optional<tGradeReport> grade;

    // Samples the encoder failed on.
    int FailedCount() const;
};

// The report of a finished file, its rows built by SampleRowOf with the
// user's decimal separator.
tFileReport FileReportOf(const tBatchFile& file, const tTotals& totals, tPlayerNotes players);
// The table (headed "IN -> OUT" when header is set) and the file's lines
// below it, or one JSON object.
void PrintFileReport(const tFileReport& report, bool json, bool header, std::ostream& out);
// "tarvex-cli: FILE: sample 3 (NAME): REASON" on err for each sample the
// encoder failed on.
void PrintFailedSamples(const tFileReport& report, std::ostream& err);
