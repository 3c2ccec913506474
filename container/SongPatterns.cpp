// Reading the song's notes from the recorded pattern and instrument blocks.
#include "container/SongPatterns.h"

#include <algorithm>
#include <cmath>
#include <optional>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace {

using le::U16At;
using le::U32At;

// Bits of a packed cell's first byte (the last three are skipped over by
// the cell sizes below, not read).
constexpr uint8_t kPackedCell = 0x80;
constexpr uint8_t kHasNote = 0x01;
constexpr uint8_t kHasInstrument = 0x02;
[[maybe_unused]] constexpr uint8_t kHasVolume = 0x04;
[[maybe_unused]] constexpr uint8_t kHasEffect = 0x08;
[[maybe_unused]] constexpr uint8_t kHasParameter = 0x10;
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

namespace {

// Packed cell sizes by first byte: one byte, plus one for each field flagged.
struct tCellSizes {
    uint8_t Size[256];
    constexpr tCellSizes() : Size{} {
        for (int b = 0; b < 256; ++b) {
            int n = 1;
            for (int bit = 0; bit < 5; ++bit) n += (b >> bit) & 1;
            Size[b] = static_cast<uint8_t>(b & kPackedCell ? n : kUnpackedCellSize);
        }
    }
};
constexpr tCellSizes kCellSizes;

// How many bytes from p (at most n) are empty packed cells (0x80). Songs
// rest for long runs of them, which are skipped 16 at a time.
inline size_t EmptyCells(const uint8_t* p, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i empty = _mm_set1_epi8(static_cast<char>(kPackedCell));
    for (; i + 16 <= n; i += 16) {
        const unsigned same = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), empty)));
        if (same != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~same));
    }
#endif
    while (i < n && p[i] == kPackedCell) ++i;
    return i;
}

// A pattern's cells that name a note or an instrument never outnumber half
// its data bytes (each takes two bytes at the least), plus one.
size_t MostNoteCells(size_t size) { return size / 2 + 1; }

// Writes the cells of the packed data that name a note or an instrument to
// out (room for MostNoteCells(size)), as ReadPatternEvents describes, and
// returns how many. Cells are taken apart without branching on their kind,
// which real songs mix too irregularly to predict; runs of empty cells are
// skipped whole.
size_t ReadNoteCells(const uint8_t* data, size_t size, int channels, int rows, tNoteEvent* out) {
    if (channels <= 0 || rows <= 0) return 0;
    const size_t width = static_cast<size_t>(channels);
    size_t cellsLeft = width * static_cast<size_t>(rows);
    size_t channel = 0;
    size_t at = 0;
    tNoteEvent* next = out;
    while (cellsLeft > 0 && at < size) {
        if (data[at] == kPackedCell && at + 1 < size && data[at + 1] == kPackedCell) {
            const size_t run = EmptyCells(data + at, std::min(size - at, cellsLeft));
            at += run;
            cellsLeft -= run;
            channel += run;
            while (channel >= width) channel -= width;
            continue;
        }
        const uint8_t first = data[at];
        const size_t need = kCellSizes.Size[first];
        if (size - at < need) break;  // the data cuts the cell off
        // The two bytes after the first (or 0 past the data).
        const uint8_t b1 = need > 1 ? data[at + 1] : 0;
        const uint8_t b2 = need > 2 ? data[at + 2] : 0;
        const bool packed = (first & kPackedCell) != 0;
        const uint8_t packedNote = (first & kHasNote) ? b1 : 0;
        const uint8_t packedInstrument = (first & kHasInstrument) ? ((first & kHasNote) ? b2 : b1) : 0;
        const uint8_t note = packed ? packedNote : first;
        const uint8_t instrument = packed ? packedInstrument : b1;
        *next = {static_cast<uint16_t>(channel), note, instrument};
        next += (note | instrument) != 0;
        at += need;
        --cellsLeft;
        channel = channel + 1 == width ? 0 : channel + 1;
    }
    return static_cast<size_t>(next - out);
}

}  // namespace

std::vector<tNoteEvent> ReadPatternEvents(const uint8_t* data, size_t size, int channels, int rows) {
    std::vector<tNoteEvent> events(MostNoteCells(size));
    events.resize(ReadNoteCells(data, size, channels, rows, events.data()));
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
        case tRateRule::LowestCap32000: return "lowest-cap32000";
        case tRateRule::LowestCap22050: return "lowest-cap22050";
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
        case tRateRule::LowestCap32000: return std::min(s.Played.LowestRate, 32000);
        case tRateRule::LowestCap22050: return std::min(s.Played.LowestRate, 22050);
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
int MappedSample(const tXMModule& module, const tXMInstrumentPlace& instrument, int note) {
    if (instrument.SampleCount <= 0) return -1;
    int within = 0;
    if (instrument.HeaderSize >= static_cast<uint32_t>(xm::kNoteMapOffset + xm::kNoteMapSize)) {
        const int64_t at = int64_t{instrument.Start} + xm::kNoteMapOffset + (note - kLowestNote);
        if (at < 0 || at >= module.FileImage.GetSize()) return -1;
        within = module.FileImage.Memory()[at];
    }
    if (within >= instrument.SampleCount) return -1;
    const int64_t index = static_cast<int64_t>(instrument.FirstSample) + within;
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
    const size_t channels = static_cast<size_t>(song->Channels);
    const size_t patternCount = module.Layout.Patterns.size();
    const int64_t imageSize = module.FileImage.GetSize();

    // How often the order table plays each pattern: each is read once.
    std::vector<uint32_t> plays(patternCount, 0);
    for (uint8_t order : song->Orders)
        if (order < patternCount) ++plays[order];  // players play a missing pattern as empty rows

    // Notes per instrument (a cell names 1 to 255) and note, over the song.
    const int instruments = static_cast<int>(std::min<size_t>(module.Layout.Instruments.size(), 255));
    std::vector<uint32_t> counts(static_cast<size_t>(instruments + 1) * kHighestNote, 0);
    auto count = [&](int instrument, uint8_t note, uint32_t times) {
        if (note < kLowestNote || note > kHighestNote || instrument < 1 || instrument > instruments) return;
        counts[static_cast<size_t>(instrument) * kHighestNote + (note - kLowestNote)] += times;
    };

    // A note without an instrument before the pattern names one on its
    // channel takes the instrument the channel came in with, which depends on
    // the patterns played before: such notes, and the instrument each channel
    // leaves a pattern with, are kept for a walk of the order table.
    struct tCarried {
        uint16_t Channel;
        uint8_t Note;
    };
    struct tLeft {
        uint16_t Channel;
        uint8_t Instrument;
    };
    std::vector<std::vector<tCarried>> carried(patternCount);
    std::vector<std::vector<tLeft>> left(patternCount);
    std::vector<int> named(channels);
    std::vector<tNoteEvent> cells;
    for (size_t p = 0; p < patternCount; ++p) {
        if (plays[p] == 0) continue;
        const tXMPatternPlace& block = module.Layout.Patterns[p];
        const int64_t dataStart = int64_t{block.Start} + block.HeaderLength;
        if (block.Start < 0 || dataStart + block.PackedSize > imageSize) continue;
        std::fill(named.begin(), named.end(), 0);
        const size_t size = block.PackedSize;
        if (cells.size() < MostNoteCells(size)) cells.resize(MostNoteCells(size));
        const size_t n = ReadNoteCells(module.FileImage.Memory() + dataStart, size, song->Channels, block.Rows, cells.data());
        for (size_t k = 0; k < n; ++k) {
            const tNoteEvent& e = cells[k];
            if (e.Instrument != 0) named[e.Channel] = e.Instrument;
            if (e.Note < kLowestNote || e.Note > kHighestNote) continue;  // none, or key-off
            if (named[e.Channel] == 0)
                carried[p].push_back({e.Channel, e.Note});
            else
                count(named[e.Channel], e.Note, plays[p]);
        }
        for (size_t c = 0; c < channels; ++c)
            if (named[c] != 0) left[p].push_back({static_cast<uint16_t>(c), static_cast<uint8_t>(named[c])});
    }
    std::vector<int> channelInstrument(channels, 0);
    for (uint8_t order : song->Orders) {
        if (order >= patternCount) continue;
        for (const tCarried& c : carried[order]) count(channelInstrument[c.Channel], c.Note, 1);
        for (const tLeft& l : left[order]) channelInstrument[l.Channel] = l.Instrument;
    }

    // Each instrument's notes reach its samples through its note map.
    std::vector<tNoteTally> tallies;
    std::vector<int> tallyOf(module.Samples.size(), -1);
    for (int i = 1; i <= instruments; ++i) {
        const tXMInstrumentPlace& instrument = module.Layout.Instruments[static_cast<size_t>(i - 1)];
        for (int note = kLowestNote; note <= kHighestNote; ++note) {
            const uint32_t n = counts[static_cast<size_t>(i) * kHighestNote + (note - kLowestNote)];
            if (n == 0) continue;
            const int sample = MappedSample(module, instrument, note);
            if (sample < 0 || !Playable(note, module.Samples[static_cast<size_t>(sample)]->RelativeNote)) continue;
            int& tally = tallyOf[static_cast<size_t>(sample)];
            if (tally < 0) {
                tally = static_cast<int>(tallies.size());
                tallies.emplace_back();
            }
            tallies[static_cast<size_t>(tally)].Counts[note - kLowestNote] += n;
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
