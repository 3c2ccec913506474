// Reading the song's notes from the recorded pattern and instrument blocks.
#include "container/SongPatterns.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

using xm::U16At;
using xm::U32At;

// Bits of a packed cell's first byte.
constexpr uint8_t kPackedCell = 0x80;
constexpr uint8_t kHasNote = 0x01;
constexpr uint8_t kHasInstrument = 0x02;
constexpr uint8_t kHasVolume = 0x04;
constexpr uint8_t kHasEffect = 0x08;
constexpr uint8_t kHasParameter = 0x10;
// An unpacked cell: note, instrument, volume, effect, parameter.
constexpr size_t kUnpackedCellSize = 5;

// The tracker plays notes from C-0 to B-9 once the relative note is added
// (ten octaves); others are dropped.
constexpr int kPlayableNotes = 120;
// No tracker writes more channels than this; a larger count is damage.
constexpr int kMaxChannels = 256;
// The periods of the Amiga table, in the units where C-4 is 1712.
constexpr double kAmigaBasePeriod = 1712;

// One played sample's notes as they are found: how often each note plays it.
struct tNoteTally {
    uint32_t Counts[kHighestNote] = {};
};

}  // namespace

std::vector<tNoteEvent> ReadPatternEvents(const uint8_t* data, size_t size, int channels, int rows) {
    std::vector<tNoteEvent> events;
    if (channels <= 0 || rows <= 0) return events;
    const size_t cells = static_cast<size_t>(channels) * static_cast<size_t>(rows);
    size_t at = 0;
    for (size_t cell = 0; cell < cells && at < size; ++cell) {
        uint8_t note = 0, instrument = 0;
        const uint8_t first = data[at];
        if (first & kPackedCell) {
            size_t need = 1;
            for (uint8_t bit : {kHasNote, kHasInstrument, kHasVolume, kHasEffect, kHasParameter})
                if (first & bit) ++need;
            if (size - at < need) break;
            size_t field = at + 1;
            if (first & kHasNote) note = data[field++];
            if (first & kHasInstrument) instrument = data[field];
            at += need;
        } else {
            if (size - at < kUnpackedCellSize) break;
            note = first;
            instrument = data[at + 1];
            at += kUnpackedCellSize;
        }
        if (note != 0 || instrument != 0)
            events.push_back({static_cast<uint16_t>(cell % static_cast<size_t>(channels)), note, instrument});
    }
    return events;
}

namespace {
bool Playable(int note, int8_t relativeNote) {
    const int realNote = note - 1 + relativeNote;  // 0 is C-0
    return note >= kLowestNote && note <= kHighestNote && realNote >= 0 && realNote < kPlayableNotes;
}
}  // namespace

int32_t NoteRate(int note, int8_t relativeNote, int8_t finetune, bool linear) {
    if (!Playable(note, relativeNote)) return 0;
    const int realNote = note - 1 + relativeNote;
    if (linear) {
        // Linear periods: 64 per semitone, half a finetune step (truncated)
        // each; C-4 at finetune 0 plays 8363 Hz. The same arithmetic as the
        // header's rate, whose relative note is a note's distance from C-4.
        const int period = 7680 - 64 * realNote - finetune / 2;
        const float x = static_cast<float>((4608 - period) / 768.0);
        const float y = static_cast<float>(std::exp2(static_cast<double>(x)));
        return static_cast<int32_t>(std::nearbyint(static_cast<double>(y) * 8363.0));
    }
    // Amiga periods are whole numbers: the rate steps with them, which
    // tells at the top notes, where a period is a few dozen units.
    const double exact = kAmigaBasePeriod * std::exp2(-((realNote - 48) + finetune / 128.0) / 12.0);
    const double period = std::max(1.0, std::round(exact));
    return static_cast<int32_t>(std::lround(8363.0 * kAmigaBasePeriod / period));
}

std::string NoteName(int note) {
    static const char* const kNames[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    if (note < kLowestNote || note > kHighestNote) return "";
    return kNames[(note - 1) % 12] + std::to_string((note - 1) / 12);
}

std::string PlayedNotesText(const tPlayedNotes& played) {
    if (played.Count == 0) return kNotPlayedText;
    std::string range = NoteName(played.Lowest);
    if (played.Highest != played.Lowest) range += "\u2013" + NoteName(played.Highest);  // en dash
    return range + ", " + std::to_string(played.Count) + (played.Count == 1 ? " note" : " notes");
}

const char* RateRuleName(tRateRule rule) {
    switch (rule) {
        case tRateRule::Nominal: return "nominal";
        case tRateRule::Lowest: return "lowest";
        case tRateRule::Weighted: return "weighted";
        case tRateRule::Cap48000: return "cap48000";
    }
    return "";
}

int32_t RuleRate(const tModSample& s, tRateRule rule) {
    if (s.Played.Count == 0) return s.SampleRate;
    switch (rule) {
        case tRateRule::Nominal: return s.SampleRate;
        case tRateRule::Lowest: return s.Played.LowestRate;
        case tRateRule::Weighted: return s.Played.WeightedRate;
        case tRateRule::Cap48000: return std::min(s.SampleRate, 48000);
    }
    return s.SampleRate;
}

void ApplyRateRule(tModule& module, tRateRule rule) {
    for (auto& s : module.Samples) s->EncoderRate = RuleRate(*s, rule);
}

namespace {

// The song header's fields the song reader needs, or nothing when the
// image is too short to hold them.
struct tSongHeader {
    int Channels = 0;
    bool Linear = true;
    std::vector<uint8_t> Orders;
};

std::optional<tSongHeader> ReadSongHeader(const tMemoryStream& image) {
    const int64_t size = image.GetSize();
    if (size < xm::kOrderTableOffset) return std::nullopt;
    const uint8_t* p = image.Memory();
    tSongHeader song;
    song.Channels = U16At(p + xm::kChannelCountOffset);
    song.Linear = (U16At(p + xm::kFlagsOffset) & xm::kLinearFrequencies) != 0;
    // The order table lies inside the header (whose size counts from its
    // size field) and inside the file.
    const int64_t headerEnd = int64_t{xm::kHeaderSizeOffset} + U32At(p + xm::kHeaderSizeOffset);
    const int64_t tableEnd = std::min<int64_t>({headerEnd, size, xm::kOrderTableOffset + xm::kOrderTableSize});
    const int64_t length = std::min<int64_t>(U16At(p + xm::kSongLengthOffset), tableEnd - xm::kOrderTableOffset);
    if (length > 0) song.Orders.assign(p + xm::kOrderTableOffset, p + xm::kOrderTableOffset + length);
    return song;
}

// The sample (an index into Samples) an instrument plays a note with, or -1.
// Without a note map inside the file every note plays its first sample.
int MappedSample(const tXMModule& module, const tInstrumentBlock& instrument, int note) {
    if (instrument.SampleCount <= 0) return -1;
    int within = 0;
    if (instrument.HeaderSize >= static_cast<uint32_t>(xm::kNoteMapOffset + xm::kNoteMapSize)) {
        const int64_t at = int64_t{instrument.Start} + xm::kNoteMapOffset + (note - kLowestNote);
        if (at < 0 || at >= module.FileImage.GetSize()) return -1;
        within = module.FileImage.Memory()[at];
    }
    if (within >= instrument.SampleCount) return -1;
    const int64_t index = int64_t{instrument.FirstSample} + within;
    return index < static_cast<int64_t>(module.Samples.size()) ? static_cast<int>(index) : -1;
}

void Summarise(tModSample& s, const tNoteTally& tally, bool linear) {
    tPlayedNotes played;
    double noteSum = 0;
    for (int i = 0; i < kHighestNote; ++i) {
        const uint32_t n = tally.Counts[i];
        if (n == 0) continue;
        const int note = i + kLowestNote;
        if (played.Count == 0) played.Lowest = static_cast<uint8_t>(note);
        played.Highest = static_cast<uint8_t>(note);
        played.Count += static_cast<int>(n);
        noteSum += double(n) * note;
    }
    if (played.Count == 0) return;
    played.LowestRate = NoteRate(played.Lowest, s.RelativeNote, s.Finetune, linear);
    played.HighestRate = NoteRate(played.Highest, s.RelativeNote, s.Finetune, linear);
    // Rates grow by the same factor per semitone, so the geometric mean of
    // the played rates is the rate of the mean note (between table steps).
    const double mean = noteSum / played.Count;
    const double meanRate = 8363.0 * std::exp2((mean - kBaseNote + s.RelativeNote) / 12.0 + s.Finetune / 1536.0);
    played.WeightedRate = static_cast<int32_t>(
        std::clamp(std::lround(meanRate), long{played.LowestRate}, long{played.HighestRate}));
    s.Played = played;
}

void ReadNotes(tXMModule& module) {
    const auto song = ReadSongHeader(module.FileImage);
    if (!song || song->Channels <= 0 || song->Channels > kMaxChannels) return;
    const size_t patternCount = module.Patterns.size();
    const int64_t imageSize = module.FileImage.GetSize();

    // Each pattern's events are read once, however often the order plays it.
    std::vector<std::optional<std::vector<tNoteEvent>>> events(patternCount);
    std::vector<int> lastInstrument(static_cast<size_t>(song->Channels), 0);
    std::vector<tNoteTally> tallies;
    std::vector<int> tallyOf(module.Samples.size(), -1);

    for (uint8_t order : song->Orders) {
        if (order >= patternCount) continue;  // players play a missing pattern as empty rows
        auto& list = events[order];
        if (!list) {
            const tPatternBlock& p = module.Patterns[order];
            if (p.DataStart < 0 || p.DataSize < 0 || int64_t{p.DataStart} + p.DataSize > imageSize)
                list.emplace();
            else
                list = ReadPatternEvents(module.FileImage.Memory() + p.DataStart, static_cast<size_t>(p.DataSize),
                                         song->Channels, p.Rows);
        }
        for (const tNoteEvent& e : *list) {
            int& instrument = lastInstrument[e.Channel];
            if (e.Instrument != 0) instrument = e.Instrument;
            if (e.Note < kLowestNote || e.Note > kHighestNote) continue;  // none, key-off, or no note at all
            if (instrument < 1 || instrument > static_cast<int>(module.Instruments.size())) continue;
            const int sample = MappedSample(module, module.Instruments[static_cast<size_t>(instrument - 1)], e.Note);
            if (sample < 0) continue;
            const tModSample& s = *module.Samples[static_cast<size_t>(sample)];
            if (!Playable(e.Note, s.RelativeNote)) continue;
            int& tally = tallyOf[static_cast<size_t>(sample)];
            if (tally < 0) {
                tally = static_cast<int>(tallies.size());
                tallies.emplace_back();
            }
            ++tallies[static_cast<size_t>(tally)].Counts[e.Note - kLowestNote];
        }
    }
    for (size_t i = 0; i < module.Samples.size(); ++i)
        if (tallyOf[i] >= 0) Summarise(*module.Samples[i], tallies[static_cast<size_t>(tallyOf[i])], song->Linear);
}

}  // namespace

void ReadSongNotes(tXMModule& module) noexcept {
    for (auto& s : module.Samples) s->Played = tPlayedNotes{};
    try {
        ReadNotes(module);
    } catch (...) {
        // Out of memory on a crafted song: no notes, as for any damage.
        for (auto& s : module.Samples) s->Played = tPlayedNotes{};
    }
    ApplyRateRule(module, kDefaultRateRule);
}
