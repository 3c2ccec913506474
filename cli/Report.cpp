/*
 * Turns loaded modules and their compress results into reports, printed as fixed-width tables or
 * as one compact JSON object per line. For info, ModuleInfoOf makes a row per sample, which
 * PrintModuleInfo prints. For compress, FileReportOf builds a tFileReport of rows from
 * SampleRowOf, and PrintFileReport prints it, while PrintFailedSamples lists the encoder's
 * failures on err. Rows keep texts in the user's decimal separator for tables and plain numbers
 * for JSON. Titles and names are read as Latin-1 and converted to UTF-8 before they are printed.
 */
#include "cli/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <utility>

#include "cli/JsonSchema.h"
#include "cli/SongCheck.h"
#include "core/base/NumberText.h"
#include "core/decide/CompressSample.h"
#include "core/decide/Reason.h"
#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"
#include "render/CompressToGrade.h"
#include "render/SongGrade.h"

// Each byte is taken as a Latin-1 character; one of 0x80 or more becomes two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9.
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

std::string PrintableName(const std::string& name) {
    std::string out = Latin1ToUtf8(name);
    // Runs after conversion, so only control bytes below 0x20 and DEL become '?'. Multi-byte
    // sequences are all 0x80 or more and stay, and a name cannot break a table row or move the
    // cursor.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

void PrintJson(const tJson& object, std::ostream& out) {
    // Prints one line with no indent and keeps non-ASCII characters as they are. Invalid UTF-8 is
    // replaced rather than raising.
    out << object.dump(-1, ' ', false, tJson::error_handler_t::replace) << "\n";
}

tJson VersionedJson() { return {{"schema_version", kJsonSchemaVersion}}; }

// The message always goes to err. With json, the error object also goes to out, so each file still
// gives one JSON line. 1 is the exit status of a failed file.
int FileFailed(const std::string& file, const std::string& error, bool json, std::ostream& out, std::ostream& err) {
    err << "tarvex-cli: " << file << ": " << error << "\n";
    if (json) PrintJson(ErrorJson(file, error), out);
    return 1;
}

// ---------------------------------------------------------------------------
// info

namespace {

// How a sample's block is stored in the file: "ogg", "delta" or "adpcm".
const char* FormName(const tModSample& s) {
    switch (s.LoadedForm) {
        case tModSample::tForm::Ogg: return "ogg";
        case tModSample::tForm::Adpcm: return "adpcm";
        // Any form other than Ogg or ADPCM is reported as "delta".
        default: return "delta";
    }
}

tSampleInfoRow SampleInfoRowOf(const tModSample& s, size_t index) {
    tSampleInfoRow row;
    row.index = index;
    row.name = s.Name;
    row.bits = s.SixteenBit ? 16 : 8;
    row.channels = s.Stereo ? 2 : 1;
    row.rate = s.SampleRate;
    row.rawLength = s.DataLength;
    row.blockLength = s.StoredLength;
    row.form = FormName(s);
    row.dataOffset = s.DataStart;
    // The rate the default rule gives this sample, worked out here rather than read from the file.
    row.encoderRate = RuleToldRate(s, kDefaultRateRule).Rate;
    row.played = s.Played;
    return row;
}

tJson ModuleInfoJson(const tModuleInfo& info) {
    tJson samples = tJson::array();
    for (const tSampleInfoRow& r : info.samples)
        samples.push_back({{"index", r.index},
                           {"name", Latin1ToUtf8(r.name)},
                           {"bits", r.bits},
                           {"rate", r.rate},
                           {"raw_length", r.rawLength},
                           {"block_length", r.blockLength},
                           {"stored", r.form},
                           {"channels", r.channels},
                           {"data_offset", r.dataOffset},
                           {"encoder_rate", r.encoderRate},
                           {"played", PlayedJson(r.played)}});
    tJson j = VersionedJson();
    j["title"] = Latin1ToUtf8(info.title);
    j["sample_count"] = info.samples.size();
    j["samples"] = std::move(samples);
    return j;
}

void PrintModuleInfoTable(const tModuleInfo& info, std::ostream& out) {
    out << "Title: " << PrintableName(info.title) << "\n";
    // The header uses the same widths as the rows. Names are left-aligned in 24 columns and
    // numbers right-aligned. setw pads but does not cut, so a longer name pushes its row's columns
    // over.
    out << std::left << std::setw(6) << "index" << std::setw(24) << "name" << std::right << std::setw(5) << "bits"
        << std::setw(10) << "rate" << std::setw(12) << "raw" << std::setw(12) << "stored" << std::setw(7) << "form"
        << std::setw(12) << "offset" << std::setw(10) << "enc rate" << "  played" << "\n";
    for (const tSampleInfoRow& r : info.samples)
        out << std::left << std::setw(6) << r.index << std::setw(24) << PrintableName(r.name) << std::right
            << std::setw(5) << r.bits << std::setw(10) << r.rate << std::setw(12) << r.rawLength << std::setw(12)
            << r.blockLength << std::setw(7) << r.form << std::setw(12) << r.dataOffset << std::setw(10)
            << r.encoderRate << "  " << PlayedNotesText(r.played) << "\n";
}

}  // namespace

tModuleInfo ModuleInfoOf(const tXMModule& module) {
    tModuleInfo info;
    info.title = module.ModuleTitle;
    info.samples.reserve(module.Samples.size());
    for (size_t i = 0; i < module.Samples.size(); ++i) info.samples.push_back(SampleInfoRowOf(*module.Samples[i], i));
    return info;
}

void PrintModuleInfo(const tModuleInfo& info, bool json, std::ostream& out) {
    if (json) PrintJson(ModuleInfoJson(info), out);
    else PrintModuleInfoTable(info, out);
}

// ---------------------------------------------------------------------------
// compress

namespace {

// How the written file stores a sample (core/decide/Savings.h).
const char* StoredFormName(const tModSample& s, const tSampleResult& r) { return StoredFormName(StoredForm(s, r)); }

// What became of a sample, for its row: why it is kept as deltas, or a note.
std::string RowNote(const tSampleResult& r, char separator) { return ReasonText(ReportedOutcome(r), separator); }

std::string RowReasonCode(const tSampleResult& r) {
    const tSampleOutcome reported = ReportedOutcome(r);
    // Only the first reason's code is given; "" when there is none, which SampleRowJson prints as
    // null.
    return reported.Reasons.empty() ? "" : ReasonCodeName(reported.Reasons.front().Code);
}

const char* FiguresName(const tSampleResult& r) {
    // Samples kept in their loaded form are "as loaded". Other samples that were not encoded have
    // no figures. Encoded ones are "exact" or "measured" by their SNR kind, else "none".
    if (r.Outcome.Kind == tSampleOutcome::AsLoaded) return "as loaded";
    if (r.Outcome.Kind != tSampleOutcome::Encoded) return "none";
    if (r.OggSnr.Kind == tSnr::Exact) return "exact";
    return r.OggSnr.Kind == tSnr::Measured ? "measured" : "none";
}

// A figure where it is known and finite.
std::optional<double> Figure(bool known, double value) {
    // A NaN or infinite value counts as unknown, so its JSON key is null.
    return known && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// A figure rounded for JSON, or null where there is none.
tJson FigureJson(const std::optional<double>& figure, int decimals) {
    return figure ? tJson(RoundTo(*figure, decimals)) : tJson(nullptr);
}

// A sample's row. Every key is always there; a figure the sample does not
// have is null.
tJson SampleRowJson(const tSampleRow& r) {
    return {{"index", r.index},
            {"name", Latin1ToUtf8(r.name)},
            {"raw_length", r.rawLength},
            {"ogg_length", r.oggLength},
            {"stored", r.stored},
            {"quality", r.quality ? tJson(*r.quality) : tJson(nullptr)},
            {"figures", r.figures},
            {"odg", FigureJson(r.odg, 2)},
            {"snr_db", FigureJson(r.snrDb, 2)},
            {"nmr_db", FigureJson(r.nmrDb, 2)},
            {"nmr_frames_over", FigureJson(r.nmrFramesOver, 3)},
            {"band_loss_db", FigureJson(r.bandLossDb, 2)},
            {"encodes", r.encodes},
            {"encoder_rate", r.encoderRate},
            {"played", PlayedJson(r.played)},
            {"reason", r.jsonNote.empty() ? tJson(nullptr) : tJson(r.jsonNote)},
            {"reason_code", r.reasonCode.empty() ? tJson(nullptr) : tJson(r.reasonCode)},
            {"failed", r.failed}};
}

tJson PlayerNotesJson(const tPlayerNotes& notes) {
    tJson misplayed = tJson::array();
    for (const auto& t : notes.troubles) misplayed.push_back({{"player", t.Player}, {"why", t.Why}});
    tJson out = {{"misplayed_by", std::move(misplayed)}};
    // plain_because and plain_for appear only when the file is written in plain form.
    if (notes.written.Form == tWrittenFor::Plain) {
        out["plain_because"] = Latin1ToUtf8(notes.written.Why);
        out["plain_for"] = notes.written.Players;
    }
    out["written_for"] = notes.writtenFor.Names();
    return out;
}

// What --target-odg's search says of a file.
tJson GradeReportJson(const tGradeReport& g) {
    return {{"target", g.Target},
            {"odg", g.Graded ? tJson(RoundTo(g.Grade, 3)) : tJson(nullptr)},
            {"grade_reached", g.Reached},
            {"whole_odg", g.Graded ? tJson(RoundTo(g.WholeGrade, 3)) : tJson(nullptr)},
            {"worst_passage", g.Graded && g.HasPassage ? tJson{{"start", RoundTo(g.PassageStart, 2)},
                                                               {"end", RoundTo(g.PassageEnd, 2)},
                                                               {"odg", RoundTo(g.Grade, 3)}}
                                                       : tJson(nullptr)},
            {"aim", RoundTo(g.Aim, 3)},
            {"q10_odg", g.Q10Known ? tJson(RoundTo(g.Q10Grade, 3)) : tJson(nullptr)},
            {"renders", g.Renders},
            {"encodes", g.Encodes},
            {"unplayed", g.Unplayed},
            {"graded_seconds", RoundTo(g.Seconds, 2)},
            {"bytes_at_q3", g.BytesAtQ3}};
}

// The result of a finished file: sizes, savings, the time its samples took,
// its rows, and what --verify and --target-odg found.
tJson FileReportJson(const tFileReport& r) {
    tJson details = tJson::array();
    for (const tSampleRow& row : r.samples) details.push_back(SampleRowJson(row));
    tJson result = VersionedJson();
    result.update(tJson{{"file", r.input},
                        {"output", r.output},
                        {"sample_count", r.samples.size()},
                        {"raw_total", r.totals.Raw},
                        {"stored_total", r.totals.WithOgg},
                        {"percent_saved", PercentSavings(r.totals.Raw, r.totals.WithOgg)},
                        {"failed_count", r.FailedCount()},
                        {"elapsed_seconds", RoundTo(r.seconds, 3)},
                        {"players", PlayerNotesJson(r.players)},
                        {"unchanged", r.unchanged}});
    // earlier_output, song and grade appear only when there is something to show; samples always
    // appears.
    if (!r.earlierOutput.empty()) result["earlier_output"] = r.earlierOutput;
    result["samples"] = std::move(details);
    if (r.song) result["song"] = ComparisonJson(*r.song);
    if (r.grade) result["grade"] = GradeReportJson(*r.grade);
    return result;
}

// "Grade: -0.43 for a target of -0.5 (PEAQ, 263.2 s graded, 7 renders); 0.93
// times the bytes of -q 3, 61% of the original's"
std::string GradeLine(const tGradeReport& g, const tTotals& totals) {
    const char sep = UserDecimalSeparator();
    // Swaps the '.' of the formatted number for the user's separator: 3.14159 at 2 decimals with
    // ',' gives "3,14".
    const auto fixed = [sep](double x, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, x);
        std::string out(text);
        for (char& c : out)
            if (c == '.') c = sep;
        return out;
    };
    std::string line = "Grade: ";
    // The song's grade is its worst passage: "worst passage 0:20–0:30: -0.43
    // for a target of -0.5; whole song -0.31".
    const std::string grade =
        (g.HasPassage ? "worst passage " + PassagePlace(g.PassageStart, g.PassageEnd) + ": " : "") + fixed(g.Grade, 2);
    const std::string whole = g.HasPassage ? "; whole song " + fixed(g.WholeGrade, 2) : "";
    // One of three texts: not graded (with why), target reached, or short of it even at q10, then
    // the smallest output within the slack.
    if (!g.Graded) line += g.Unchanged ? "not graded (nothing of the song changed)" : "not graded (no sound to grade)";
    else if (g.Reached) line += grade + " for a target of " + FormatGeneral(g.Target, sep) + whole;
    else
        line += grade + ", short of the target " + FormatGeneral(g.Target, sep) + " even at q10 (" +
                fixed(g.Q10Grade, 2) + " there): the fewest bytes within " + FormatGeneral(kUnreachableSlack, sep) +
                " of it" + whole;
    line += " (PEAQ, " + fixed(g.Seconds, 1) + " s graded, " + std::to_string(g.Renders) + " renders)";
    // Stored bytes over the bytes at -q 3: 930 over 1000 gives "0.93". Skipped when no -q 3 size
    // is known.
    if (g.BytesAtQ3 > 0) line += "; " + fixed(double(totals.WithOgg) / double(g.BytesAtQ3), 2) + " times the bytes of -q 3";
    // Multiplied in 64 bits and truncated: 619 of 1000 gives 61900 / 1000 = "61%". Skipped when
    // the raw total is 0.
    if (totals.Raw > 0) line += ", " + std::to_string(int64_t{totals.WithOgg} * 100 / totals.Raw) + "% of the original's";
    if (g.Unplayed > 0)
        line += "; " + std::to_string(g.Unplayed) + (g.Unplayed == 1 ? " sample" : " samples") + " the song never plays";
    return line;
}

void PrintSampleRow(const tSampleRow& r, std::ostream& out) {
    out << std::left << std::setw(6) << r.index << std::setw(24) << PrintableName(r.name) << std::right
        << std::setw(12) << r.rawLength << std::setw(12) << r.oggLength << std::setw(11) << r.qualityText
        << std::setw(7) << r.gradeText << std::setw(11) << r.snrText << std::setw(11) << r.nmrText << std::setw(8)
        << r.encoderRate << "  " << PadRight(PlayedNotesText(r.played), 22) << "  ";
    // With a note, the stored form is padded to 5 so notes line up; without one, nothing follows
    // it.
    if (r.note.empty()) out << r.stored;
    else out << std::left << std::setw(5) << r.stored << std::right << "  " << r.note;
    out << "\n";
}

void PrintFileTable(const tFileReport& r, bool header, std::ostream& out) {
    // An unchanged file prints its own line instead of "input -> output", whatever header says.
    if (r.unchanged) {
        out << r.input << ": " << kUnchangedText;
        if (!r.earlierOutput.empty()) out << "; " << r.earlierOutput << " is left from an earlier run";
        out << "\n";
    } else if (header) {
        out << r.input << " -> " << r.output << "\n";
    }
    for (const tSampleRow& row : r.samples) PrintSampleRow(row, out);
    out << "Total Raw Sample Data: " << r.totals.Raw << "\n"
        << "Total With Ogg: " << r.totals.WithOgg << "\n"
        << "Percent Savings: " << PercentSavings(r.totals.Raw, r.totals.WithOgg) << "\n";
    // Printed only when some sample failed.
    if (const int failed = r.FailedCount()) out << "Samples the encoder failed on: " << failed << "\n";
    if (const std::string written = r.players.written.Text(); !written.empty()) out << PrintableName(written) << "\n";
    if (!r.players.troubles.empty())
        out << "Misplayed by: " << PrintableName(PlayerTroubleText(r.players.troubles)) << "\n";
    if (r.grade) out << GradeLine(*r.grade, r.totals) << "\n";
    if (r.song) out << SongLine(*r.song) << "\n";
}

}  // namespace

tSampleRow SampleRowOf(const tModSample& s, const tSampleResult& r, size_t index, char separator) {
    const bool encoded = r.Outcome.Kind == tSampleOutcome::Encoded;
    // Perceptual figures count only for encoded samples where they were measured.
    const bool perceptual = encoded && r.OggPerceptual.Kind == tPerceptual::Measured;
    tSampleRow row;
    row.index = index;
    row.name = s.Name;
    // Lengths are the sizes of the raw and Ogg data, not the file's stored block lengths that info
    // shows.
    row.rawLength = s.RawData.GetSize();
    row.oggLength = r.OggData.GetSize();
    row.stored = StoredFormName(s, r);
    if (encoded) row.quality = QualityNumber(r.Outcome.Quality);
    row.figures = FiguresName(r);
    // ODG is shown whenever it is present, whatever the outcome.
    row.odg = Figure(r.OggOdg.has_value(), r.OggOdg.value_or(0));
    row.snrDb = Figure(encoded && r.OggSnr.Kind == tSnr::Measured, r.OggSnr.Db);
    row.nmrDb = Figure(perceptual, r.OggPerceptual.MeanNmrDb);
    row.nmrFramesOver = Figure(perceptual, r.OggPerceptual.FramesOver);
    row.bandLossDb = Figure(perceptual, r.OggPerceptual.BandLossDb);
    row.encodes = r.Outcome.Encodes;
    row.encoderRate = EncoderRateOf(s, r);
    row.played = s.Played;
    // The table's note uses the user's separator; the JSON note always uses '.', so JSON output
    // does not depend on the locale.
    row.note = RowNote(r, separator);
    row.jsonNote = RowNote(r, '.');
    row.reasonCode = RowReasonCode(r);
    row.failed = r.Outcome.Failed;
    row.qualityText = StoredQualityText(r, separator);
    row.gradeText = GradeText(r, separator);
    row.snrText = SnrText(r, separator);
    row.nmrText = NmrText(r, separator);
    return row;
}

int tFileReport::FailedCount() const {
    return static_cast<int>(std::count_if(samples.begin(), samples.end(), [](const tSampleRow& r) { return r.failed; }));
}

tFileReport FileReportOf(const tBatchFile& file, const tTotals& totals, tPlayerNotes players) {
    tFileReport report;
    report.input = file.input;
    report.output = file.output;
    report.unchanged = file.unchanged;
    report.earlierOutput = file.earlierOutput;
    report.totals = totals;
    report.seconds = file.seconds;
    report.players = std::move(players);
    // Figures people read take their decimal separator (3,5 in de_DE).
    const char separator = UserDecimalSeparator();
    const tXMModule& module = *file.module;
    report.samples.reserve(module.Samples.size());
    for (size_t i = 0; i < module.Samples.size(); ++i)
        report.samples.push_back(SampleRowOf(*module.Samples[i], file.results->at(i), i, separator));
    report.song = file.song;
    report.grade = file.grade;
    return report;
}

void PrintFileReport(const tFileReport& report, bool json, bool header, std::ostream& out) {
    // header matters only for the table.
    if (json) PrintJson(FileReportJson(report), out);
    else PrintFileTable(report, header, out);
}

void PrintFailedSamples(const tFileReport& report, std::ostream& err) {
    for (const tSampleRow& row : report.samples) {
        if (!row.failed) continue;
        // One line per failed sample; the name in parentheses only when it has one, then the note
        // saying what happened.
        err << "tarvex-cli: " << report.input << ": sample " << row.index;
        if (!row.name.empty()) err << " (" << PrintableName(row.name) << ")";
        err << ": " << row.note << "\n";
    }
}
