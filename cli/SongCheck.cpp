#include "cli/SongCheck.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "cli/JsonSchema.h"
#include "core/base/NumberText.h"
#include "core/pass/OutputCheck.h"
#include "core/xm/SongPatterns.h"
#include "render/SongGrade.h"

namespace {

double Round2(double x) { return RoundTo(x, 2); }

// Figures in the text take the user's decimal separator; JSON takes '.'.
std::string Fixed(double x, int decimals, bool sign = false) {
    char buf[48];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, x);
    std::string text(buf);
    const char separator = UserDecimalSeparator();
    for (char& c : text)
        if (c == '.') c = separator;
    return text;
}

std::string Db(double x) { return x >= 999 ? std::string("exact") : FormatDb(x, UserDecimalSeparator()); }

std::string BandName(const tBandChange& b) {
    return Fixed(b.LowHz, b.LowHz < 100 && b.LowHz != std::floor(b.LowHz) ? 2 : 0) + "-" + Fixed(b.HighHz, 0) + " Hz";
}

// Where the worst band change lies, for the one-line summary.
const tBandChange* WorstBand(const tSongComparison& c) {
    for (const auto& b : c.Bands)
        if (b.ChangeDb == c.WorstBandDb) return &b;
    return nullptr;
}

// The module's Ogg sample blocks decoded by Tarvex's own reader, as info and
// decompress read them: a block the decoder fails on (a damaged page) is
// refused with its sample and offset, where a player may play on over it.
// Anything but an XM (another format libopenmpt renders) is left to the render.
void CheckSampleBlocks(tMemoryStream& image) {
    if (image.GetSize() < xm::kMagicSize || std::memcmp(image.Memory(), xm::kMagic, xm::kMagicSize) != 0) return;
    tXMModule module;
    module.KeepSampleData = false;  // decoded and checked, not held
    module.LoadFromStream(image);
}

// A WAV file is a render already; anything else is rendered, and an XM's
// sample blocks are checked.
tPcm RenderOf(const std::string& path, double seconds) {
    tMemoryStream bytes;
    bytes.LoadFromFile(path);
    const uint8_t* data = bytes.Memory();
    const auto size = static_cast<size_t>(bytes.GetSize());
    if (IsWav(data, size)) return ReadWav(data, size, "the WAV render");
    tPcm pcm = RenderModule(data, size, seconds);
    CheckSampleBlocks(bytes);
    return pcm;
}

}  // namespace

tSongJson PlayedJson(const tPlayedNotes& p) {
    if (p.Count == 0) return {{"notes", 0}, {"note", kNotPlayedText}};
    return {{"notes", p.Count},
            {"lowest", NoteName(p.Lowest)},
            {"highest", NoteName(p.Highest)},
            {"lowest_rate", p.LowestRate},
            {"highest_rate", p.HighestRate}};
}

std::string PadRight(const std::string& text, size_t width) {
    size_t shown = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++shown;
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

tSongJson ComparisonJson(const tSongComparison& c) {
    tSongJson bands = tSongJson::array();
    for (const auto& b : c.Bands)
        bands.push_back({{"low_hz", Round2(b.LowHz)},
                         {"high_hz", Round2(b.HighHz)},
                         {"share", std::round(b.Share * 10000) / 10000},
                         {"change_db", Round2(b.ChangeDb)}});
    return {{"seconds", Round2(c.Seconds)},
            {"snr_db", Round2(c.SnrDb)},
            {"level_db", Round2(c.LevelDb)},
            {"worst_window_snr_db", Round2(c.WorstWindowSnrDb)},
            {"worst_window_at", Round2(c.WorstWindowAt)},
            {"worst_band_db", Round2(c.WorstBandDb)},
            {"worst_band_loss_db", Round2(c.WorstBandLossDb)},
            {"odg", c.Graded ? tSongJson(Round2(c.Odg)) : tSongJson(nullptr)},
            {"distortion_index", c.Graded ? tSongJson(Round2(c.DistortionIndex)) : tSongJson(nullptr)},
            {"whole_odg", c.Graded ? tSongJson(Round2(c.WholeOdg)) : tSongJson(nullptr)},
            {"worst_passage", c.Graded && c.HasPassage ? tSongJson{{"start", Round2(c.PassageStart)},
                                                                   {"end", Round2(c.PassageEnd)},
                                                                   {"odg", Round2(c.Odg)}}
                                                       : tSongJson(nullptr)},
            {"bands", std::move(bands)}};
}

// "worst passage 0:20–0:30: -0.61; whole song -0.31", or the whole song's
// grade alone where the song is shorter than a passage.
std::string GradeText(const tSongComparison& c) {
    if (!c.Graded)
        return c.Seconds * kPeaqRate < kPeaqFrameValues ? "not graded (shorter than 43 ms)"
                                                        : "not graded (the original is silent)";
    if (!c.HasPassage) return Fixed(c.Odg, 2);
    return "worst passage " + PassagePlace(c.PassageStart, c.PassageEnd) + ": " + Fixed(c.Odg, 2) + "; whole song " +
           Fixed(c.WholeOdg, 2);
}

void PrintComparison(const tSongComparison& c, std::ostream& out) {
    out << "Length: " << Fixed(c.Seconds, 2) << " s\n"
        << "Grade: " << GradeText(c)
        << (c.Graded ? " (PEAQ: 0 imperceptible, -1 perceptible, -2 slightly annoying, -3 annoying, -4 very annoying)" : "")
        << "\n"
        << "Song SNR: " << Db(c.SnrDb) << " (level " << Fixed(c.LevelDb, 2, true) << " dB)\n"
        << "Worst quarter second: " << Db(c.WorstWindowSnrDb) << " at " << Fixed(c.WorstWindowAt, 2) << " s\n"
        << "Octave bands holding at least 0.1% of the original's energy (level change, share):\n";
    for (const auto& b : c.Bands)
        out << "  " << PadRight(BandName(b), 18) << PadRight(Fixed(b.ChangeDb, 2, true) + " dB", 11)
            << Fixed(b.Share * 100, 1) << "%\n";
}

std::string SongLine(const tSongComparison& c) {
    std::string line = "Song: grade " + GradeText(c) + ", SNR " + Db(c.SnrDb) + ", worst quarter second " + Db(c.WorstWindowSnrDb) + " at " +
                       Fixed(c.WorstWindowAt, 2) + " s";
    if (const tBandChange* b = WorstBand(c)) line += ", worst band " + Fixed(b->ChangeDb, 2, true) + " dB (" + BandName(*b) + ")";
    return line;
}

int Compare(const tCompareOptions& a, std::ostream& out, std::ostream& err) {
    tPcm original, output;
    for (const auto& [path, role, pcm] : {std::tuple{a.original, "original", &original}, std::tuple{a.output, "output", &output}}) {
        try {
            *pcm = RenderOf(path, a.seconds);
        } catch (const std::exception& e) {
            err << "tarvex-cli: " << path << " (" << role << "): " << e.what() << "\n";
            if (a.json) out << ErrorJson(path, e.what()).dump(-1, ' ', false, tSongJson::error_handler_t::replace) << "\n";
            return 1;
        }
    }
    const tSongComparison c = CompareAndGradeRenders(original, output);
    const std::string fault = RenderFault(original, output);
    if (a.json) {
        tSongJson j = {{"schema_version", kJsonSchemaVersion}, {"original", a.original}, {"output", a.output}};
        j.update(ComparisonJson(c));
        if (!fault.empty()) j["fault"] = fault;
        out << j.dump(-1, ' ', false, tSongJson::error_handler_t::replace) << "\n";
    } else {
        PrintComparison(c, out);
    }
    if (fault.empty()) return 0;
    err << "tarvex-cli: " << a.output << ": " << fault << "\n";
    return 1;
}

tSongComparison VerifyOutput(const tXMModule& module, const tSampleResults& results, const tMemoryStream& output,
                             double seconds, std::optional<double> minOdg) {
    try {
        CheckWrittenSamples(module, results, output);
    } catch (const tError& e) {
        throw tError(std::string("verify: ") + e.what());
    }
    auto render = [seconds](const tMemoryStream& image, const char* role) {
        try {
            return RenderModule(image.Memory(), static_cast<size_t>(image.GetSize()), seconds);
        } catch (const tError& e) {
            std::string why = e.what();
            const std::string own = "libopenmpt refuses the module";
            if (why.rfind(own, 0) == 0) why = std::string("libopenmpt refuses the ") + role + why.substr(own.size());
            throw tError("verify: " + why);
        }
    };
    const tPcm before = render(module.FileImage, "original");
    const tPcm after = render(output, "output");
    if (const std::string fault = RenderFault(before, after); !fault.empty()) throw tError("verify: " + fault);
    tSongComparison c = CompareAndGradeRenders(before, after);
    if (minOdg && c.Graded && c.Odg < *minOdg)
        throw tError("verify: the song grades " + FormatGeneral(RoundTo(c.Odg, 2), '.') +
                     (c.HasPassage ? " in its worst passage, " + PassagePlace(c.PassageStart, c.PassageEnd) : "") +
                     ", below --min-odg " + FormatGeneral(*minOdg, '.'));
    return c;
}
