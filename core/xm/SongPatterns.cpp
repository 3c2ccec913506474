// Reading the song's notes from the recorded pattern and instrument blocks.
#include "core/xm/SongPatterns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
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

// Where a reading of one pattern's packed data stands.
struct tCellCursor {
    size_t At = 0;         // the first byte of the next cell
    size_t CellsLeft = 0;  // of rows x channels
    size_t Channel = 0;    // the next cell's
    tNoteEvent* Next = nullptr;  // where the next cell that names something goes
};

// Reads cells one by one from where the cursor stands to the end, as
// ReadPatternEvents describes. Cells are taken apart without branching on
// their kind, which real songs mix too irregularly to predict; runs of empty
// cells are skipped whole.
void ReadCellsOneByOne(const uint8_t* data, size_t size, size_t width, tCellCursor& c) {
    while (c.CellsLeft > 0 && c.At < size) {
        const size_t at = c.At;
        if (data[at] == kPackedCell && at + 1 < size && data[at + 1] == kPackedCell) {
            const size_t run = EmptyCells(data + at, std::min(size - at, c.CellsLeft));
            c.At += run;
            c.CellsLeft -= run;
            c.Channel += run;
            while (c.Channel >= width) c.Channel -= width;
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
        *c.Next = {static_cast<uint16_t>(c.Channel), note, instrument};
        c.Next += (note | instrument) != 0;
        c.At += need;
        --c.CellsLeft;
        c.Channel = c.Channel + 1 == width ? 0 : c.Channel + 1;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TARVEX_WIDE_CELLS 1

// A cell's size depends on its first byte, so reading cells one by one is a
// chain of dependent loads, a few nanoseconds a cell: most of a song's
// reading. This takes 64 bytes at a time with byte permutes (AVX-512 VBMI):
//  - step[j], where a cell starting at byte j of the window ends, and by
//    composing that map with itself, where the 2nd, 4th, ... 32nd cell on
//    from j begins (past the window: 0xFF);
//  - starts[k], where the window's k-th cell begins: lane k applies the
//    composed maps of the bits of k to 0;
//  - each cell's first byte and the two after it, hence its note and
//    instrument, for all of them at once.
// Only the composing waits on the window before (for where this one
// starts). It stops where a window could hold more cells than are left or
// run past the data; ReadCellsOneByOne reads the rest. channelOf[i] is i
// modulo the channel count, for i up to channels + 64.
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,popcnt"))) void ReadCellsWide(const uint8_t* data, size_t size,
                                                                                      const uint16_t* channelOf,
                                                                                      tCellCursor& c) {
    constexpr size_t kWindow = 64;
    constexpr size_t kLongestCell = 6;  // a packed cell with every field
    constexpr uint64_t kAll = ~uint64_t{0};
    alignas(64) static constexpr uint8_t kLanes[kWindow] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const __m512i lanes = _mm512_load_si512(kLanes);
    const __m512i windowSize = _mm512_set1_epi8(static_cast<char>(kWindow));
    const __m512i empty = _mm512_set1_epi8(static_cast<char>(kPackedCell));
    const __m512i one = _mm512_set1_epi8(1), two = _mm512_set1_epi8(2), lowNibble = _mm512_set1_epi8(0x0F);
    const __m512i unpackedSize = _mm512_set1_epi8(static_cast<char>(kUnpackedCellSize));
    const __m512i bitsSet = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m512i outside = _mm512_set1_epi8(static_cast<char>(0xFF));
    alignas(64) uint8_t after[kWindow], notes[kWindow], instruments[kWindow];
    // kBits[i]: the lanes whose number has bit i set.
    static constexpr uint64_t kBits[6] = {0xAAAAAAAAAAAAAAAA, 0xCCCCCCCCCCCCCCCC, 0xF0F0F0F0F0F0F0F0,
                                          0xFF00FF00FF00FF00, 0xFFFF0000FFFF0000, 0xFFFFFFFF00000000};
    while (c.CellsLeft >= kWindow && size - c.At >= kWindow + kLongestCell) {
        const uint8_t* p = data + c.At;
        const __m512i w = _mm512_loadu_si512(p);
        if (_mm512_cmpeq_epi8_mask(w, empty) == kAll) {  // 64 empty cells
            c.At += kWindow;
            c.CellsLeft -= kWindow;
            c.Channel = channelOf[c.Channel + kWindow];
            continue;
        }
        // The bytes after the window that its last cells may reach.
        const size_t past = std::min(size - c.At - kWindow, kWindow);
        const __m512i w2 = _mm512_maskz_loadu_epi8(past == kWindow ? ~uint64_t{0} : (uint64_t{1} << past) - 1, p + kWindow);
        // step1[j]: where a cell starting at j ends (1 + its flags when packed, else 5).
        const __m512i flags = _mm512_add_epi8(_mm512_shuffle_epi8(bitsSet, _mm512_and_si512(w, lowNibble)),
                                              _mm512_and_si512(_mm512_srli_epi16(w, 4), one));
        const __m512i size1 = _mm512_mask_mov_epi8(unpackedSize, _mm512_movepi8_mask(w), _mm512_add_epi8(flags, one));
        const __m512i step1 = _mm512_add_epi8(lanes, size1);
        // steps: where the 2^i-th cell on begins; starts[k]: where the k-th begins.
        __m512i steps = step1, starts = _mm512_setzero_si512();
        for (int i = 0; i < 6; ++i) {
            starts = _mm512_mask2_permutex2var_epi8(steps, starts, kBits[i], outside);
            if (i < 5) steps = _mm512_permutex2var_epi8(steps, steps, outside);
        }
        const uint64_t inWindow = _mm512_cmplt_epu8_mask(starts, windowSize);
        const size_t cells = static_cast<size_t>(__builtin_popcountll(inWindow));
        // Each cell's first byte and the two after it.
        const __m512i first = _mm512_maskz_permutexvar_epi8(kAll, starts, w);
        const __m512i b1 = _mm512_permutex2var_epi8(w, _mm512_add_epi8(starts, one), w2);
        const __m512i b2 = _mm512_permutex2var_epi8(w, _mm512_add_epi8(starts, two), w2);
        const uint64_t packed = _mm512_movepi8_mask(first);
        const uint64_t hasNote = _mm512_test_epi8_mask(first, one);
        const uint64_t hasInstrument = _mm512_test_epi8_mask(first, two);
        const __m512i note = _mm512_mask_mov_epi8(first, packed, _mm512_maskz_mov_epi8(hasNote, b1));
        const __m512i instrument =
            _mm512_mask_mov_epi8(b1, packed, _mm512_maskz_mov_epi8(hasInstrument, _mm512_mask_mov_epi8(b1, hasNote, b2)));
        const __m512i either = _mm512_or_si512(note, instrument);
        uint64_t named = _mm512_test_epi8_mask(either, either) & inWindow;
        _mm512_store_si512(after, _mm512_maskz_permutexvar_epi8(kAll, starts, step1));
        _mm512_store_si512(notes, note);
        _mm512_store_si512(instruments, instrument);
        for (; named != 0; named &= named - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(named));
            *c.Next++ = {channelOf[c.Channel + k], notes[k], instruments[k]};
        }
        c.At += after[cells - 1];
        c.CellsLeft -= cells;
        c.Channel = channelOf[c.Channel + cells];
    }
}

bool HasWideCells() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}
#else
bool HasWideCells() { return false; }
#endif

// i modulo the channel count for i up to channels + 64: the channel a cell
// some way on from another's has.
std::vector<uint16_t> ChannelTable(size_t channels) {
    std::vector<uint16_t> table(channels + 65);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i % channels);
    return table;
}

// Writes the cells of the packed data that name a note or an instrument to
// out (room for MostNoteCells(size)), as ReadPatternEvents describes, and
// returns how many: 64 bytes at a time where channelOf (ChannelTable) is
// given and the processor can, else one by one.
size_t ReadNoteCells(const uint8_t* data, size_t size, int channels, int rows, tNoteEvent* out,
                     const uint16_t* channelOf = nullptr) {
    if (channels <= 0 || rows <= 0) return 0;
    tCellCursor c;
    c.CellsLeft = static_cast<size_t>(channels) * static_cast<size_t>(rows);
    c.Next = out;
#ifdef TARVEX_WIDE_CELLS
    if (channelOf && HasWideCells()) ReadCellsWide(data, size, channelOf, c);
#else
    (void)channelOf;
#endif
    ReadCellsOneByOne(data, size, static_cast<size_t>(channels), c);
    return static_cast<size_t>(c.Next - out);
}

}  // namespace

std::vector<tNoteEvent> ReadPatternEvents(const uint8_t* data, size_t size, int channels, int rows) {
    std::vector<tNoteEvent> events(MostNoteCells(size));
    events.resize(ReadNoteCells(data, size, channels, rows, events.data()));
    return events;
}

bool WideCellReading() { return HasWideCells(); }

std::vector<tNoteEvent> ReadPatternEventsWide(const uint8_t* data, size_t size, int channels, int rows) {
    if (channels <= 0) return {};
    const std::vector<uint16_t> channelOf = ChannelTable(static_cast<size_t>(channels));
    std::vector<tNoteEvent> events(MostNoteCells(size));
    events.resize(ReadNoteCells(data, size, channels, rows, events.data(), channelOf.data()));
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


namespace {

// The song header's fields the song reader needs, or nothing when the
// image is too short to hold them.
struct tSongHeader {
    int Channels = 0;
    bool Linear = true;
    std::span<const uint8_t> Orders;  // in the image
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
    if (length > 0) song.Orders = {p + xm::kOrderTableOffset, static_cast<size_t>(length)};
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
    uint32_t mostUsed = 0;
    for (int i = 0; i < kHighestNote; ++i) {
        const uint32_t n = tally.Counts[i];
        if (n == 0) continue;
        const int note = i + kLowestNote;
        if (played.Count == 0) played.Lowest = static_cast<uint8_t>(note);
        played.Highest = static_cast<uint8_t>(note);
        if (n > mostUsed) {  // the lowest of equally used notes
            mostUsed = n;
            played.MostUsed = static_cast<uint8_t>(note);
        }
        played.Count += static_cast<int>(n);
        noteSum += double(n) * note;
    }
    if (played.Count == 0) return;
    played.LowestRate = NoteRate(played.Lowest, s.RelativeNote, s.Finetune, linear);
    played.HighestRate = NoteRate(played.Highest, s.RelativeNote, s.Finetune, linear);
    played.MostUsedRate = NoteRate(played.MostUsed, s.RelativeNote, s.Finetune, linear);
    // Rates grow by the same factor per semitone, so the geometric mean of
    // the played rates is the rate of the mean note (between table steps).
    const double mean = noteSum / played.Count;
    const double meanRate = 8363.0 * std::exp2((mean - kBaseNote + s.RelativeNote) / 12.0 + s.Finetune / 1536.0);
    played.WeightedRate = static_cast<int32_t>(
        std::clamp(std::lround(meanRate), long{played.LowestRate}, long{played.HighestRate}));
    s.Played = played;
}

// How often the order table plays each pattern (of the first patternCount):
// each is read once.
std::array<uint32_t, 256> OrderPlays(std::span<const uint8_t> orders, size_t patternCount) {
    std::array<uint32_t, 256> plays{};
    for (uint8_t order : orders)
        if (order < patternCount) ++plays[order];  // players play a missing pattern as empty rows
    return plays;
}

// Notes per instrument (a cell names 1 to 255) and note, over the song.
// Row 0 and column 0 take what counts for nothing (no instrument, an
// instrument the module lacks; no note, key-off), so that a cell is counted
// without a branch on what it holds; the rows counted in are marked for the
// note maps.
class tInstrumentNotes {
public:
    explicit tInstrumentNotes(size_t instruments) : instruments_(instruments), counts_((instruments + 1) * kRow, 0) {}

    void Count(size_t instrument, uint8_t note, uint32_t times) {
        instrument = instrument <= instruments_ ? instrument : 0;
        rowUsed_[instrument] = true;
        counts_[instrument * kRow + (note <= kHighestNote ? note : 0)] += times;
    }

    size_t Instruments() const { return instruments_; }
    bool Used(size_t instrument) const { return rowUsed_[instrument]; }
    uint32_t Times(size_t instrument, int note) const { return counts_[instrument * kRow + static_cast<size_t>(note)]; }

private:
    static constexpr size_t kRow = kHighestNote + 1;
    size_t instruments_;
    std::vector<uint32_t> counts_;
    bool rowUsed_[256] = {};
};

// A note without an instrument before the pattern names one on its channel
// takes the instrument the channel came in with, which depends on the
// patterns played before: such notes, and the instrument each channel leaves
// a pattern with, are kept (each pattern's in a stretch of one list) for a
// walk of the order table.
struct tCarried {
    uint16_t Channel;
    uint8_t Note;
};
struct tLeft {
    uint16_t Channel;
    uint8_t Instrument;
};
struct tCarriedNotes {
    struct tStretch {
        uint32_t CarriedBegin = 0, CarriedEnd = 0, LeftBegin = 0, LeftEnd = 0;
    };
    std::vector<tCarried> Carried;
    std::vector<tLeft> Left;
    tStretch Stretches[256];
};

// Counts the n note cells of a pattern played `times` times whose
// instrument is known: named in the cell or before it on its channel (named,
// by channel, follows the pattern's cells). Every note is written to
// pending, and kept there by moving on past it when it is carried; returns
// how many are.
size_t CountPatternNotes(const tNoteEvent* cells, size_t n, uint32_t times, uint8_t* named, tCarried* pending,
                         tInstrumentNotes& notes) {
    size_t carriedHere = 0;
    for (size_t k = 0; k < n; ++k) {
        const tNoteEvent e = cells[k];
        uint8_t& instrument = named[e.Channel];
        instrument = e.Instrument != 0 ? e.Instrument : instrument;
        const bool note = e.Note >= kLowestNote && e.Note <= kHighestNote;  // not none, not key-off
        pending[carriedHere] = {e.Channel, e.Note};
        carriedHere += note && instrument == 0;
        notes.Count(instrument, e.Note, times);
    }
    return carriedHere;
}

// Reads each played pattern once, counting its notes of known instrument as
// often as it plays and keeping the carried ones.
tCarriedNotes ReadPlayedPatterns(const tXMModule& module, int songChannels, const std::array<uint32_t, 256>& plays,
                                 size_t patternCount, tInstrumentNotes& notes) {
    const size_t channels = static_cast<size_t>(songChannels);
    const int64_t imageSize = module.FileImage.GetSize();
    tCarriedNotes kept;
    std::unique_ptr<tCarried[]> pending;
    size_t pendingRoom = 0;
    uint8_t named[kMaxChannels];
    // Room for the cells of the largest pattern played.
    size_t largest = 0;
    for (size_t p = 0; p < patternCount; ++p)
        if (plays[p] != 0) largest = std::max<size_t>(largest, module.Layout.Patterns[p].PackedSize);
    std::vector<tNoteEvent> cells(MostNoteCells(largest));
    uint16_t channelOf[kMaxChannels + 65];
    for (size_t i = 0, c = 0; i < channels + 65; ++i, c = c + 1 == channels ? 0 : c + 1) channelOf[i] = static_cast<uint16_t>(c);
    for (size_t p = 0; p < patternCount; ++p) {
        tCarriedNotes::tStretch& stretch = kept.Stretches[p];
        stretch.CarriedBegin = stretch.CarriedEnd = static_cast<uint32_t>(kept.Carried.size());
        stretch.LeftBegin = stretch.LeftEnd = static_cast<uint32_t>(kept.Left.size());
        if (plays[p] == 0) continue;
        const tXMPatternPlace& block = module.Layout.Patterns[p];
        const int64_t dataStart = int64_t{block.Start} + block.HeaderLength;
        if (block.Start < 0 || dataStart + block.PackedSize > imageSize) continue;
        std::fill(named, named + channels, 0);
        const size_t size = block.PackedSize;
        const size_t n = ReadNoteCells(module.FileImage.Memory() + dataStart, size, songChannels, block.Rows, cells.data(),
                                       channelOf);
        if (pendingRoom < n) {
            pendingRoom = MostNoteCells(size);
            pending.reset(new tCarried[pendingRoom]);
        }
        const size_t carriedHere = CountPatternNotes(cells.data(), n, plays[p], named, pending.get(), notes);
        kept.Carried.insert(kept.Carried.end(), pending.get(), pending.get() + carriedHere);
        for (size_t c = 0; c < channels; ++c)
            if (named[c] != 0) kept.Left.push_back({static_cast<uint16_t>(c), named[c]});
        stretch.CarriedEnd = static_cast<uint32_t>(kept.Carried.size());
        stretch.LeftEnd = static_cast<uint32_t>(kept.Left.size());
    }
    return kept;
}

// The walk of the order table: each carried note takes the instrument its
// channel came into the pattern with.
void CountCarriedNotes(std::span<const uint8_t> orders, size_t patternCount, const tCarriedNotes& kept,
                       tInstrumentNotes& notes) {
    uint8_t channelInstrument[kMaxChannels] = {};
    for (uint8_t order : orders) {
        if (order >= patternCount) continue;
        const tCarriedNotes::tStretch& stretch = kept.Stretches[order];
        for (size_t i = stretch.CarriedBegin; i < stretch.CarriedEnd; ++i)
            notes.Count(channelInstrument[kept.Carried[i].Channel], kept.Carried[i].Note, 1);
        for (size_t i = stretch.LeftBegin; i < stretch.LeftEnd; ++i)
            channelInstrument[kept.Left[i].Channel] = kept.Left[i].Instrument;
    }
}

// Each instrument's notes reach its samples through its note map; each
// sample played gets the summary of its notes.
void SummariseSamples(tXMModule& module, const tInstrumentNotes& notes, bool linear) {
    std::vector<tNoteTally> tallies;
    tallies.reserve(std::min<size_t>(module.Samples.size(), 64));
    std::vector<int> tallyOf(module.Samples.size(), -1);
    for (size_t i = 1; i <= notes.Instruments(); ++i) {
        if (!notes.Used(i)) continue;
        const tXMInstrumentPlace& instrument = module.Layout.Instruments[i - 1];
        for (int note = kLowestNote; note <= kHighestNote; ++note) {
            const uint32_t n = notes.Times(i, note);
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
        if (tallyOf[i] >= 0) Summarise(*module.Samples[i], tallies[static_cast<size_t>(tallyOf[i])], linear);
}

void ReadNotes(tXMModule& module) {
    const auto song = ReadSongHeader(module.FileImage);
    if (!song || song->Channels <= 0 || song->Channels > kMaxChannels) return;
    // An order names a pattern by one byte: no pattern past the 256th plays.
    const size_t patternCount = std::min<size_t>(module.Layout.Patterns.size(), 256);
    const std::array<uint32_t, 256> plays = OrderPlays(song->Orders, patternCount);
    tInstrumentNotes notes(std::min<size_t>(module.Layout.Instruments.size(), 255));
    const tCarriedNotes kept = ReadPlayedPatterns(module, song->Channels, plays, patternCount, notes);
    CountCarriedNotes(song->Orders, patternCount, kept, notes);
    SummariseSamples(module, notes, song->Linear);
}

}  // namespace

int SampleForNote(const tXMModule& module, int instrument, int note) noexcept {
    if (instrument < 1 || static_cast<size_t>(instrument) > module.Layout.Instruments.size() || note < kLowestNote ||
        note > kHighestNote)
        return -1;
    return MappedSample(module, module.Layout.Instruments[static_cast<size_t>(instrument - 1)], note);
}

bool LinearFrequencies(const tXMModule& module) noexcept {
    if (module.FileImage.GetSize() < xm::kFlagsOffset + 2) return true;
    return (U16At(module.FileImage.Memory() + xm::kFlagsOffset) & xm::kLinearFrequencies) != 0;
}

void ReadSongNotes(tXMModule& module) noexcept {
    for (auto& s : module.Samples) s->Played = tPlayedNotes{};
    try {
        ReadNotes(module);
    } catch (...) {
        // Out of memory on a crafted song: no notes, as for any damage.
        for (auto& s : module.Samples) s->Played = tPlayedNotes{};
    }
}
