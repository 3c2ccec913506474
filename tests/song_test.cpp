// Reading the song: packed pattern cells, the notes each sample is played
// with through the instruments' note maps, the rates of those notes in both
// frequency tables, the rate the encoder is told, and damaged song data,
// which only ever means fewer notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "XmBuilder.h"
#include "core/xm/SongPatterns.h"
#include "core/decide/CompressSample.h"
#include "core/base/AppDir.h"

namespace {

// Cells of packed pattern data.
Bytes Cell(uint8_t note, uint8_t instrument) {
    // In a packed cell the high bit marks packing, bit 0 means a note byte follows and bit 1 an
    // instrument byte; 0x80 alone is an empty cell. For example, Cell(49, 2) gives {0x83, 49, 2}
    // and Cell(0, 3) gives {0x82, 3}.
    if (note && instrument) return {0x83, note, instrument};
    if (note) return {0x81, note};
    if (instrument) return {0x82, instrument};
    return {0x80};
}
// Joins cells, in order, into one block of pattern data.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A pattern of `rows` rows on `channels` channels, empty but for the given
// cells (row, channel, cell bytes).
struct Put {
    // One cell placed at a row and channel of a Pattern.
    int row, channel;
    Bytes cell;
};
// Cells go out row by row, and channel by channel within a row. A position without a Put gets the
// empty cell 0x80; where two Puts share a position the later one wins.
Bytes Pattern(int rows, int channels, const std::vector<Put>& cells) {
    Bytes out;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < channels; ++c) {
            Bytes cell = {0x80};
            for (const auto& p : cells)
                if (p.row == r && p.channel == c) cell = p.cell;
            out.insert(out.end(), cell.begin(), cell.end());
        }
    return out;
}

SamplePlan Sample(const std::string& name, int8_t relativeNote = 0, int8_t finetune = 0) {
    // The relative note is passed on to ToneSample, and the finetune is set on the plan
    // afterwards.
    SamplePlan s = ToneSample(name, 400, false, 1, relativeNote);
    s.finetune = finetune;
    return s;
}

// A playable song plan on two channels unless told otherwise. An empty orders list is handed to
// BuildXm as it is.
XmPlan SongOf(std::vector<PatternPlan> patterns, std::vector<InstrumentPlan> instruments, std::vector<uint8_t> orders = {},
              uint16_t channels = 2) {
    XmPlan plan;
    plan.playable = true;
    plan.channels = channels;
    plan.patterns = std::move(patterns);
    plan.instruments = std::move(instruments);
    plan.orders = std::move(orders);
    return plan;
}

// The row count is given apart from the data, so a test can set rows that the data does not fill.
PatternPlan Rows(int rows, const Bytes& data) {
    PatternPlan p;
    p.data = data;
    p.rows = static_cast<uint16_t>(rows);
    return p;
}

// Loads and checks that the module still comes back byte for byte.
std::unique_ptr<tXMModule> Load(const Bytes& bytes) {
    auto m = LoadBytes(bytes);
    EXPECT_EQ(SaveBytes(*m), bytes);
    return m;
}

// Expected Played for a sample whose most used note is the lowest one. WeightedRate is set only
// when lowest equals highest, since for a range it depends on how often each note is played;
// callers that need it set it themselves.
tPlayedNotes Notes(uint8_t lowest, uint8_t highest, int count, int8_t relativeNote = 0, int8_t finetune = 0,
                   bool linear = true) {
    tPlayedNotes p;
    p.Count = count;
    p.Lowest = lowest;
    p.Highest = highest;
    p.LowestRate = NoteRate(lowest, relativeNote, finetune, linear);
    p.HighestRate = NoteRate(highest, relativeNote, finetune, linear);
    if (lowest == highest) p.WeightedRate = p.LowestRate;
    p.MostUsed = lowest;
    p.MostUsedRate = p.LowestRate;
    return p;
}

}  // namespace

TEST(PatternCells, PackedAndUnpackedCellsGiveTheirNotesAndChannels) {
    struct Case {
        const char* what;
        Bytes data;
        int channels, rows;
        std::vector<tNoteEvent> expected;
    };
    // The volume case works as follows: 0x9F sets all five flags, so note 50, instrument 1 and
    // three more bytes follow. 0x9C sets only volume, effect and parameter, so channel 1 holds no
    // note, and 0x81 52 puts note 52 on channel 2. A first byte below 0x80 starts a five-byte
    // unpacked cell, so {25, 4, 0x10, 0, 0} is note 25 with instrument 4.
    const std::vector<Case> cases = {
        {"empty packed cells", Bytes(8, 0x80), 2, 4, {}},
        {"note and instrument", Cat({Cell(0, 0), Cell(49, 2)}), 2, 1, {{1, 49, 2}}},
        {"note alone, instrument alone", Cat({Cell(61, 0), Cell(0, 3)}), 2, 1, {{0, 61, 0}, {1, 0, 3}}},
        {"volume, effect and parameter skipped", Bytes{0x9F, 50, 1, 0x40, 0x0C, 0x20, 0x9C, 0x30, 0x0A, 0x01, 0x81, 52}, 3, 1,
         {{0, 50, 1}, {2, 52, 0}}},
        {"unpacked cell", Bytes{25, 4, 0x10, 0, 0, 0x80}, 2, 1, {{0, 25, 4}}},
        {"key-off kept as a note value", Cat({Cell(97, 0)}), 1, 1, {{0, 97, 0}}},
        {"channels wrap into rows", Cat({Cell(1, 1), Cell(2, 1), Cell(3, 1)}), 2, 2, {{0, 1, 1}, {1, 2, 1}, {0, 3, 1}}},
        {"cells past rows x channels ignored", Cat({Cell(1, 1), Cell(2, 1), Cell(3, 1)}), 1, 2, {{0, 1, 1}, {0, 2, 1}}},
        {"a packed cell cut off is dropped", Bytes{0x83, 49, 1, 0x83, 50}, 1, 4, {{0, 49, 1}}},
        {"an unpacked cell cut off is dropped", Bytes{0x83, 49, 1, 60, 1, 0}, 1, 4, {{0, 49, 1}}},
        {"no channels", Cat({Cell(49, 1)}), 0, 4, {}},
        {"no rows", Cat({Cell(49, 1)}), 1, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadPatternEvents(c.data.data(), c.data.size(), c.channels, c.rows), c.expected) << c.what;
}

// The song reader takes 64 bytes of cells at a time where the processor can;
// it must find what the cell-by-cell reading finds, whatever the data: every
// mix of cell kinds (unpacked cells, packed ones with any flags, long runs of
// empty ones), cells that cross a window's end, data cut inside a cell, and
// fewer or more cells than rows x channels.
TEST(PatternCells, ReadingSixtyFourBytesAtATimeFindsWhatCellByCellReadingFinds) {
    // WideCellReading tells whether the 64-byte reader can run on this processor; without it the
    // comparison has nothing to test.
    if (!WideCellReading()) GTEST_SKIP() << "this processor has no AVX-512 byte permutes: cells are read one by one";
    struct Mix {
        const char* what;
        int emptyInTen;     // of ten cells, how many are empty
        int unpackedInTen;  // how many unpacked
    };
    const Mix mixes[] = {{"sparse, packed", 8, 0}, {"dense, packed", 1, 0}, {"mixed", 5, 2}, {"unpacked", 0, 10}, {"empty", 10, 0}};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run draws the same data. seed >>
    // 8 drops the low bits, which cycle quickly in such generators.
    auto random = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    int compared = 0;
    for (const Mix& mix : mixes)
        for (int channels : {1, 4, 24, 64, 100})
            for (int round = 0; round < 6; ++round) {
                // From 1 to 256 rows.
                const int rows = 1 + static_cast<int>(random() % 256);
                Bytes data;
                // Up to 39 cells past rows × channels, to check that reading stops at the grid's
                // end.
                const size_t cells = static_cast<size_t>(rows * channels) + random() % 40;  // sometimes more than fit
                for (size_t k = 0; k < cells; ++k) {
                    const unsigned kind = random() % 10;
                    if (static_cast<int>(kind) < mix.emptyInTen) {
                        data.push_back(0x80);
                    } else if (static_cast<int>(kind) < mix.emptyInTen + mix.unpackedInTen) {
                        // An unpacked cell: a first byte below 0x80 is its note, and the other
                        // four bytes take any value.
                        for (int f = 0; f < 5; ++f) data.push_back(static_cast<uint8_t>(f == 0 ? random() % 0x80 : random()));
                    } else {
                        // 0x80 with any of the five low flags set, followed by one byte per set
                        // flag. This gives cells from 1 to 6 bytes long, 0x80 alone included.
                        const uint8_t flags = static_cast<uint8_t>(0x80 | (random() & 0x1F));
                        data.push_back(flags);
                        for (int bit = 0; bit < 5; ++bit)
                            if (flags & (1 << bit)) data.push_back(static_cast<uint8_t>(random()));
                    }
                }
                if (round % 2 == 1) {  // cut inside a cell
                    // Odd rounds drop from 0 to 6 bytes at the end, fewer when the data is shorter
                    // than 7 bytes, so the data can end inside a cell of any size.
                    const size_t cut = static_cast<size_t>(random()) % std::min<size_t>(data.size(), 7);
                    data.erase(data.end() - static_cast<std::ptrdiff_t>(cut), data.end());
                }
                EXPECT_EQ(ReadPatternEventsWide(data.data(), data.size(), channels, rows),
                          ReadPatternEvents(data.data(), data.size(), channels, rows))
                    << mix.what << ", " << channels << " channels, " << rows << " rows, round " << round;
                ++compared;
            }
    // 5 mixes × 5 channel counts × 6 rounds = 150 comparisons, which shows that no loop was
    // skipped.
    EXPECT_EQ(compared, 150);
}

TEST(NoteRates, LinearTableAgreesWithTheHeaderRateAndAmigaStepsWithWholePeriods) {
    // C-4 is the note the header's rate belongs to, for every relative note and finetune.
    for (int r = -48; r <= 48; r += 7)
        for (int f = -128; f <= 127; f += 51)
            EXPECT_EQ(NoteRate(kBaseNote, static_cast<int8_t>(r), static_cast<int8_t>(f), true),
                      SampleRateFromNote(static_cast<int8_t>(r), static_cast<int8_t>(f)))
                << r << " " << f;
    // C-4 with no relative note or finetune is 8363 Hz. An octave up doubles it to 16726, an
    // octave down gives 4182, and one semitone up gives 8860.
    EXPECT_EQ(NoteRate(kBaseNote, 0, 0, true), 8363);
    EXPECT_EQ(NoteRate(kBaseNote + 12, 0, 0, true), 16726);
    EXPECT_EQ(NoteRate(kBaseNote - 12, 0, 0, true), 4182);
    EXPECT_EQ(NoteRate(kBaseNote + 1, 0, 0, true), 8860);
    // Amiga: C-4 is period 1712; an octave up halves the period exactly.
    EXPECT_EQ(NoteRate(kBaseNote, 0, 0, false), 8363);
    EXPECT_EQ(NoteRate(kBaseNote + 12, 0, 0, false), 16726);
    // B-7: period 1712 / 2^(47/12) = 113.4, taken as 113, against the linear 126,298 Hz.
    EXPECT_EQ(NoteRate(96, 0, 0, false), 126703);
    EXPECT_EQ(NoteRate(96, 0, 0, true), 126298);
    // Notes the tracker does not play once the relative note is added.
    EXPECT_EQ(NoteRate(1, -1, 0, true), 0);
    EXPECT_EQ(NoteRate(96, 25, 0, true), 0);
    EXPECT_GT(NoteRate(96, 24, 0, true), 0);
    EXPECT_EQ(NoteRate(0, 0, 0, true), 0);
    EXPECT_EQ(NoteRate(kKeyOffNote, 0, 0, true), 0);
    // Names are a letter, a sharp or dash, then the octave, with note 1 as C-0. Key-off has no
    // name.
    EXPECT_EQ(NoteName(1), "C-0");
    EXPECT_EQ(NoteName(kBaseNote), "C-4");
    EXPECT_EQ(NoteName(kBaseNote + 1), "C#4");
    EXPECT_EQ(NoteName(96), "B-7");
    EXPECT_EQ(NoteName(kKeyOffNote), "");
}

TEST(SongNotes, NotesReachTheirSamplesThroughInstrumentsAndTheChannelsLastInstrument) {
    // Instrument 1 has two samples: its map plays sample 1 from C-5 up.
    InstrumentPlan lead{{Sample("low"), Sample("high", 12, 16)}};
    // The map is indexed by note - 1 and holds the sample's number within the instrument. Notes
    // from kBaseNote + 12 up go to sample 1, "high".
    lead.noteMap = Bytes(96, 0);
    for (int n = kBaseNote + 12; n <= 96; ++n) lead.noteMap[static_cast<size_t>(n - 1)] = 1;
    InstrumentPlan bass{{Sample("bass", -12)}};
    InstrumentPlan unused{{Sample("never")}};
    // Pattern 0: channel 0 sets instrument 1 and plays C-4; channel 1 plays
    // instrument 2 at C-3, then a bare note (instrument 2 still), then a
    // key-off. Pattern 1 (played twice): bare notes on both channels, which
    // keep each channel's instrument from pattern 0.
    const Bytes p0 = Pattern(4, 2, {{0, 0, Cell(kBaseNote, 1)}, {0, 1, Cell(37, 2)}, {1, 1, Cell(39, 0)}, {2, 1, Cell(kKeyOffNote, 0)}});
    const Bytes p1 = Pattern(2, 2, {{0, 0, Cell(kBaseNote + 14, 0)}, {1, 1, Cell(40, 0)}});
    // Orders 0, 1, 1 play pattern 1 twice, so its notes count twice. Samples are numbered across
    // instruments: low 0, high 1, bass 2, never 3.
    const auto m = Load(BuildXm(SongOf({Rows(4, p0), Rows(2, p1)}, {lead, bass, unused}, {0, 1, 1})));
    ASSERT_EQ(m->Samples.size(), 4u);
    // C-4 on channel 0 with instrument 1 maps to entry 0, "low", once.
    EXPECT_EQ(m->Samples[0]->Played, (Notes(kBaseNote, kBaseNote, 1)));
    // D-5 reaches "high" (one octave up, finetune 16) through the map, twice.
    EXPECT_EQ(m->Samples[1]->Played.Count, 2);
    EXPECT_EQ(m->Samples[1]->Played.Lowest, kBaseNote + 14);
    EXPECT_EQ(m->Samples[1]->Played.LowestRate, NoteRate(kBaseNote + 14, 12, 16, true));
    EXPECT_EQ(m->Samples[2]->Played.Count, 4);  // C-3 and D-3 once, D#3 twice; the key-off is no note
    EXPECT_EQ(m->Samples[2]->Played.Lowest, 37);
    EXPECT_EQ(m->Samples[2]->Played.Highest, 40);
    EXPECT_EQ(m->Samples[2]->Played.LowestRate, NoteRate(37, -12, 0, true));
    EXPECT_EQ(m->Samples[2]->Played.HighestRate, NoteRate(40, -12, 0, true));
    // Notes 37, 39 and 40 played twice give a weighted rate strictly between C-3's and D#3's.
    EXPECT_GT(m->Samples[2]->Played.WeightedRate, m->Samples[2]->Played.LowestRate);
    EXPECT_LT(m->Samples[2]->Played.WeightedRate, m->Samples[2]->Played.HighestRate);
    EXPECT_EQ(m->Samples[3]->Played.Count, 0);
    EXPECT_EQ(PlayedNotesText(m->Samples[3]->Played), "not played in the song");
    // A range is written lowest–highest with an en dash, and a single note with "1 note".
    EXPECT_EQ(PlayedNotesText(m->Samples[2]->Played), "C-3\u2013D#3, 4 notes");
    EXPECT_EQ(PlayedNotesText(m->Samples[0]->Played), "C-4, 1 note");
    EXPECT_EQ(m->Samples[2]->Played.MostUsed, 40) << "D#3 twice";
    EXPECT_EQ(m->Samples[2]->Played.MostUsedRate, NoteRate(40, -12, 0, true));
    // The bass plays only below its header's rate: the encoder is told the
    // highest played rate, with the low-pass of the lowest; an unplayed
    // sample keeps its own.
    const auto told = [&m](size_t i) { return RuleToldRate(*m->Samples[i], kDefaultRateRule); };
    // Because every bass note plays below its header rate, the told rate is D#3's, the highest
    // played, and the low-pass rate is C-3's, the lowest.
    EXPECT_EQ(told(2).Rate, NoteRate(40, -12, 0, true));
    EXPECT_EQ(told(2).LowpassRate, NoteRate(37, -12, 0, true));
    // An empty tSampleResult means no pass has run, so EncoderRateOf falls back to the default
    // rule.
    EXPECT_EQ(EncoderRateOf(*m->Samples[2], tSampleResult{}), NoteRate(40, -12, 0, true)) << "before any pass: the default rule's";
    EXPECT_EQ(told(3).Rate, m->Samples[3]->SampleRate);
    EXPECT_EQ(told(3).LowpassRate, 0);
    // "high" plays above its header's rate: the encoder is told the header's.
    EXPECT_GT(m->Samples[1]->Played.LowestRate, m->Samples[1]->SampleRate);
    EXPECT_EQ(told(1).Rate, m->Samples[1]->SampleRate);
    EXPECT_EQ(told(1).LowpassRate, 0);
    // Pitch tables: the same song with Amiga periods plays the same notes at their periods' rates.
    XmPlan amiga = SongOf({Rows(4, p0), Rows(2, p1)}, {lead, bass, unused}, {0, 1, 1});
    amiga.amiga = true;
    const auto a = Load(BuildXm(amiga));
    EXPECT_EQ(a->Samples[1]->Played.LowestRate, NoteRate(kBaseNote + 14, 12, 16, false));
    // The Amiga rate differs from the linear one for the same note, which shows the flag reached
    // the note reader.
    EXPECT_NE(a->Samples[1]->Played.LowestRate, m->Samples[1]->Played.LowestRate);
}

TEST(SongNotes, NoteMapsDecideTheSampleAndAreReadOnlyWhereTheyAre) {
    const Bytes pattern = Pattern(2, 1, {{0, 0, Cell(kBaseNote, 1)}, {1, 0, Cell(kBaseNote + 12, 1)}});
    struct Case {
        const char* what;
        uint32_t headerSize;
        Bytes map;
        std::vector<int> counts;  // per sample
    };
    Bytes toSecond(96, 0), outside(96, 0);
    // toSecond sends the note an octave above C-4 to sample 1. outside sends C-4 to sample 2, past
    // the instrument's two samples.
    toSecond[kBaseNote + 12 - 1] = 1;
    outside[kBaseNote - 1] = 2;  // the instrument has two samples
    // A full instrument header is 263 bytes. The map starts 33 bytes in and holds 96 entries, so
    // 129 bytes hold it exactly and 128 do not; without a map every note plays sample 0.
    const std::vector<Case> cases = {
        {"map sends the upper note to the second sample", 263, toSecond, {1, 1}},
        {"a header too short for the map plays sample 0 for every note", 128, toSecond, {2, 0}},
        {"a header that just holds the map uses it", 129, toSecond, {1, 1}},
        {"a map entry past the instrument's samples plays nothing", 263, outside, {1, 0}},
    };
    for (const auto& c : cases) {
        InstrumentPlan ins{{Sample("a"), Sample("b")}};
        ins.headerSize = c.headerSize;
        ins.noteMap = c.map;
        // One channel, so the two cells fall on rows 0 and 1 of channel 0.
        const auto m = Load(BuildXm(SongOf({Rows(2, pattern)}, {ins}, {}, 1)));
        ASSERT_EQ(m->Samples.size(), 2u) << c.what;
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(m->Samples[i]->Played.Count, c.counts[i]) << c.what << ", sample " << i;
    }
}

TEST(SongNotes, DamagedSongDataGivesFewerNotesAndTheModuleStillLoadsWhole) {
    const Bytes good = Pattern(2, 2, {{0, 0, Cell(kBaseNote, 1)}, {1, 1, Cell(kBaseNote + 1, 1)}});
    InstrumentPlan ins{{Sample("a")}};
    struct Case {
        const char* what;
        Bytes bytes;
        int count;
    };
    // with builds the good song and applies change. If patchAt is nonzero it then zeroes two bytes
    // there, the 16-bit field starting at that offset.
    auto with = [&](auto change, size_t patchAt = 0) {
        XmPlan p = SongOf({Rows(2, good)}, {ins});
        change(p);
        Bytes b = BuildXm(p);
        if (patchAt) b[patchAt] = b[patchAt + 1] = 0;
        return b;
    };
    // Cutting 2 bytes leaves only the last cell's flag byte 0x83, so that note is dropped and one
    // remains. 0xFF cells give notes and instruments out of range. A song header size of 20 leaves
    // no room for the order table, so no order is played.
    const std::vector<Case> cases = {
        {"whole", with([](XmPlan&) {}), 2},
        {"pattern data cut inside the last note", with([&](XmPlan& p) { p.patterns[0].data.resize(good.size() - 2); }), 1},
        {"pattern data of garbage", with([](XmPlan& p) { p.patterns[0].data = Bytes(40, 0xFF); }), 0},
        {"no channels", with([](XmPlan& p) { p.channels = 0; }), 0},
        {"more channels than any tracker", with([](XmPlan& p) { p.channels = 1000; }), 0},
        {"an order naming a missing pattern", with([](XmPlan& p) { p.orders = {7, 0, 9}; }), 2},
        {"a song length of 0", with([](XmPlan&) {}, xm::kSongLengthOffset), 0},
        {"an instrument number past the instruments", with([](XmPlan& p) {
             // Instrument 5 does not exist in a one-instrument song. The bare note below keeps
             // channel 0's instrument 5, so neither note counts.
             p.patterns[0].data = Pattern(2, 2, {{0, 0, Cell(kBaseNote, 5)}, {1, 0, Cell(kBaseNote, 0)}});
         }), 0},
        {"a song header that ends where the order table begins", with([](XmPlan& p) { p.headerSize = 20; }), 0},
    };
    for (const auto& c : cases) {
        const Bytes& bytes = c.bytes;
        std::unique_ptr<tXMModule> m;
        // Every damaged case must load without error, save back unchanged and keep its single
        // sample.
        ASSERT_EQ(ErrorOf([&] { m = LoadBytes(bytes); }), "") << c.what;
        EXPECT_EQ(SaveBytes(*m), bytes) << c.what;
        ASSERT_EQ(m->Samples.size(), 1u) << c.what;
        EXPECT_EQ(m->Samples[0]->Played.Count, c.count) << c.what;
        if (c.count == 0) {
            // With no notes played, the encoder is told the header's own rate.
            EXPECT_EQ(EncoderRateOf(*m->Samples[0], tSampleResult{}), m->Samples[0]->SampleRate) << c.what;
        }
    }
}

TEST(SongNotes, ReaderRecordsWhereThePatternsAndInstrumentsLie) {
    const Bytes p0 = Pattern(3, 2, {{0, 0, Cell(kBaseNote, 1)}});
    InstrumentPlan a{{Sample("a"), Sample("b")}};
    InstrumentPlan none;
    InstrumentPlan c{{Sample("c")}};
    // Pattern 1 is ten 0x80 bytes: five rows of two empty cells. The instrument "none" has no
    // samples.
    XmPlan plan = SongOf({Rows(3, p0), Rows(5, Bytes(10, 0x80))}, {a, none, c});
    plan.patterns[1].headerLength = 12;
    const Bytes bytes = BuildXm(plan);
    const auto m = Load(bytes);
    const auto& patterns = m->Layout.Patterns;
    const auto& instruments = m->Layout.Instruments;
    ASSERT_EQ(patterns.size(), 2u);
    // The first pattern's data begins at 60 + 276 + 9 = 345: 60 bytes before the song header, a
    // 276-byte song header, then the 9-byte pattern header.
    EXPECT_EQ(patterns[0].Start + static_cast<int32_t>(patterns[0].HeaderLength), 60 + 276 + 9);
    EXPECT_EQ(patterns[0].PackedSize, p0.size());
    EXPECT_EQ(patterns[0].Rows, 3);
    // Pattern 1 starts right after pattern 0's 9 header bytes and its data.
    EXPECT_EQ(patterns[1].Start, patterns[0].Start + 9 + static_cast<int32_t>(p0.size()));
    EXPECT_EQ(patterns[1].HeaderLength, 12u);
    EXPECT_EQ(patterns[1].Rows, 5);
    ASSERT_EQ(instruments.size(), 3u);
    // The first instrument follows pattern 1's 12-byte header and its 10 bytes of data.
    EXPECT_EQ(instruments[0].Start, patterns[1].Start + 12 + 10);
    EXPECT_EQ(instruments[0].FirstSample, 0u);
    EXPECT_EQ(instruments[0].SampleCount, 2);
    EXPECT_EQ(instruments[1].SampleCount, 0);
    // FirstSample counts the samples of earlier instruments: 2 from "a" plus 0 from "none".
    EXPECT_EQ(instruments[2].FirstSample, 2u);
    EXPECT_EQ(instruments[2].HeaderSize, 263u);
    // The single sample's header follows its instrument's 263-byte header directly.
    EXPECT_EQ(instruments[2].Start, m->Samples[2]->HeaderStart - 263);
}

TEST(EncoderRate, RulesGiveTheRateTheEncoderIsToldAndNeverTheHeader) {
    tModSample s;
    s.SampleRate = 135754;
    // An unplayed sample gets its own rate from every rule, even Cap48000 when that rate is above
    // 48000.
    EXPECT_EQ(RuleRate(s, tRateRule::Lowest), 135754) << "not played: its own rate";
    EXPECT_EQ(RuleRate(s, tRateRule::Cap48000), 135754) << "not played: its own rate";
    s.Played = Notes(25, 49, 3);
    // Set by hand because Notes leaves the weighted rate unset for a range.
    s.Played.WeightedRate = 5000;
    EXPECT_EQ(RuleRate(s, tRateRule::Nominal), 135754);
    EXPECT_EQ(RuleRate(s, tRateRule::Lowest), NoteRate(25, 0, 0, true));
    EXPECT_EQ(RuleRate(s, tRateRule::Weighted), 5000);
    // Cap48000 here gives 48000 and not the header's 135754.
    EXPECT_EQ(RuleRate(s, tRateRule::Cap48000), 48000);
    EXPECT_EQ(RuleRate(s, tRateRule::LowestCap22050), NoteRate(25, 0, 0, true));
    EXPECT_EQ(RuleRate(s, tRateRule::HeaderOrLower), NoteRate(49, 0, 0, true)) << "played only lower: its highest note's";
    EXPECT_EQ(RuleLowpassRate(s, tRateRule::HeaderOrLower), NoteRate(25, 0, 0, true));
    s.Played.HighestRate = 150000;
    EXPECT_EQ(RuleRate(s, tRateRule::HeaderOrLower), 135754) << "played above its header's rate too: the header's";
    s.Played.LowestRate = 33939;  // the hi-hat at 135,754 Hz played two octaves lower
    s.Played.HighestRate = 67877;  // and one
    // The lowest played rate, 33939, is capped to 32000 and to 22050 by the capped rules.
    EXPECT_EQ(RuleRate(s, tRateRule::LowestCap32000), 32000);
    EXPECT_EQ(RuleRate(s, tRateRule::LowestCap22050), 22050);
    EXPECT_EQ(RuleRate(s, tRateRule::HeaderOrLower), 67877);
    EXPECT_EQ(RuleLowpassRate(s, tRateRule::HeaderOrLower), 33939);
    EXPECT_EQ(RuleRate(s, tRateRule::HighestOpen), 67877);
    EXPECT_EQ(RuleLowpassRate(s, tRateRule::Highest), 0) << "the plain rules keep the encoder's low-pass";
    EXPECT_EQ(RuleLowpassRate(s, tRateRule::Nominal), 0);
    tSampleResult r;
    // HeaderOrLower gives 67877 here, and EncoderRateOf matches it before any pass.
    EXPECT_EQ(EncoderRateOf(s, r), 67877) << "no pass yet: the default rule's";
    r.EncoderRate = 4000;
    // Once a pass has recorded an encoder rate, EncoderRateOf returns that rate instead.
    EXPECT_EQ(EncoderRateOf(s, r), 4000);
}

// The encoder is told the played rate: the Vorbis identification header
// carries it (the sample header keeps its own).
TEST(EncoderRate, TheBitstreamCarriesTheToldRateAndTheSavedHeaderKeepsItsOwn) {
    const std::string folder = MakeTempFolder("song-rate");
    InstrumentPlan ins{{ToneSample("hat", 30000, true, 4, 30)}};
    const Bytes pattern = Pattern(2, 1, {{0, 0, Cell(25, 1)}, {1, 0, Cell(37, 1)}});
    const Bytes original = BuildXm(SongOf({Rows(2, pattern)}, {ins}, {}, 1));
    // Each rule reloads the original bytes, so nothing from the previous pass carries over.
    for (const tRateRule rule : {tRateRule::Lowest, tRateRule::Nominal}) {
        auto m = LoadBytes(original);
        tModSample& s = *m->Samples[0];
        tSampleResults results = ResultsAsLoaded(*m);
        tSampleResult& r = results[0];
        ASSERT_EQ(s.SampleRate, SampleRateFromNote(30, 0));
        tCompressSettings settings;
        settings.Quality = 3;
        settings.RateRule = rule;
        CompressSample(s, r, folder + "/Encode", settings);
        ASSERT_EQ(r.Outcome.Kind, tSampleOutcome::Encoded) << ReasonText(r.Outcome);
        // Lowest tells the rate of note 25 with the sample's relative note 30; Nominal tells the
        // header's rate.
        const int32_t told = rule == tRateRule::Lowest ? NoteRate(25, 30, 0, true) : s.SampleRate;
        EXPECT_EQ(r.EncoderRate, told);
        // The first page holds the identification packet; its rate is at packet offset 12.
        ASSERT_GT(r.OggData.GetSize(), 44);
        // 28 skips the 27-byte Ogg page header and a one-entry segment table. In the
        // identification packet the rate follows the type byte, "vorbis", the version and the
        // channel count, at byte 12; 28 + 12 + 4 = 44 bytes are needed.
        EXPECT_EQ(le::U32At(r.OggData.Memory() + 28 + 12), static_cast<uint32_t>(told));
        r.UseOgg = true;
        // UseOgg makes the save store the Ogg stream, and the reloaded header must still carry its
        // own rate.
        const auto back = LoadBytes(SaveBytes(*m, results));
        ASSERT_EQ(back->Samples[0]->LoadedForm, tModSample::tForm::Ogg);
        EXPECT_EQ(back->Samples[0]->SampleRate, SampleRateFromNote(30, 0));
    }
    std::filesystem::remove_all(folder);
}

TEST(SongNotes, EveryRealModuleLoadsWithItsNotesAndComesBackByteForByte) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const auto files = CorpusFiles("real");
    ASSERT_FALSE(files.empty()) << "no .xm files in " << CorpusDir() << "/real";
    // Two test songs play notes without ever naming an instrument: players
    // play nothing for them, and no sample is played.
    const std::set<std::string> silent = {"openmpt_test.xm", "xmp_test.xm"};
    for (const auto& path : files) {
        const Bytes bytes = ReadFileBytes(path);
        const auto m = LoadBytes(bytes);
        EXPECT_EQ(SaveBytes(*m), bytes) << path;
        int notes = 0;
        // For every played sample the default encoder rate is the lower of the header's rate and
        // the highest played rate.
        for (const auto& s : m->Samples) {
            notes += s->Played.Count;
            if (s->Played.Count == 0) continue;
            EXPECT_LE(s->Played.Lowest, s->Played.Highest) << path;
            EXPECT_LE(s->Played.LowestRate, s->Played.WeightedRate) << path;
            EXPECT_LE(s->Played.WeightedRate, s->Played.HighestRate) << path;
            EXPECT_EQ(EncoderRateOf(*s, tSampleResult{}), std::min(s->SampleRate, s->Played.HighestRate)) << path;
        }
        // Every song except the two silent ones must have at least one played note.
        EXPECT_EQ(notes > 0, !silent.count(std::filesystem::path(path).filename().string())) << path;
    }
}

// The notes of every real song counted the plain way (every order entry's
// pattern cell by cell, the channel's last instrument, the note map) agree
// with what the reader found, which reads each pattern once.
TEST(SongNotes, RealSongsCountedCellByCellAgree) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const auto files = CorpusFiles("real");
    ASSERT_FALSE(files.empty()) << "no .xm files in " << CorpusDir() << "/real";
    for (const auto& path : files) {
        const auto m = LoadBytes(ReadFileBytes(path));
        const uint8_t* image = m->FileImage.Memory();
        // Channel count, frequency table and order count come straight from the file image and not
        // from the reader.
        const int channels = le::U16At(image + xm::kChannelCountOffset);
        const bool linear = (le::U16At(image + xm::kFlagsOffset) & xm::kLinearFrequencies) != 0;
        // The order table follows 20 bytes of song header fields, so header size - 20 bounds how
        // many order entries the header holds.
        const int orders = std::min<int>(le::U16At(image + xm::kSongLengthOffset),
                                         static_cast<int>(le::U32At(image + xm::kHeaderSizeOffset)) - 20);
        // The last instrument set on each channel, 0 for none yet. It carries across patterns in
        // play order, as the reader must do too.
        std::vector<int> last(static_cast<size_t>(channels), 0);
        std::vector<std::map<int, int>> notes(m->Samples.size());
        for (int o = 0; o < orders; ++o) {
            const size_t pattern = image[xm::kOrderTableOffset + o];
            // Order entries naming a pattern that does not exist are skipped.
            if (pattern >= m->Layout.Patterns.size()) continue;
            const tXMPatternPlace& p = m->Layout.Patterns[pattern];
            for (const tNoteEvent& e : ReadPatternEvents(image + p.Start + p.HeaderLength, p.PackedSize, channels, p.Rows)) {
                if (e.Instrument) last[e.Channel] = e.Instrument;
                // Skipped are notes outside the playable range, channels with no instrument yet,
                // and instrument numbers past the last instrument.
                if (e.Note < kLowestNote || e.Note > kHighestNote || last[e.Channel] < 1 ||
                    last[e.Channel] > static_cast<int>(m->Layout.Instruments.size()))
                    continue;
                const tXMInstrumentPlace& ins = m->Layout.Instruments[static_cast<size_t>(last[e.Channel] - 1)];
                // The note map lies 33 bytes into the instrument header, one byte per note from 1.
                // A header shorter than 129 bytes has no map, so sample 0 plays.
                const int within = ins.HeaderSize >= 129 ? image[ins.Start + 33 + e.Note - 1] : 0;
                if (ins.SampleCount == 0 || within >= ins.SampleCount) continue;
                const tModSample& s = *m->Samples[static_cast<size_t>(ins.FirstSample + within)];
                // Only notes with a rate above 0 count, since NoteRate gives 0 for notes the
                // tracker cannot play.
                if (NoteRate(e.Note, s.RelativeNote, s.Finetune, linear) > 0) ++notes[static_cast<size_t>(ins.FirstSample + within)][e.Note];
            }
        }
        for (size_t i = 0; i < m->Samples.size(); ++i) {
            const tPlayedNotes& found = m->Samples[i]->Played;
            int count = 0;
            // std::map keeps notes in order, so begin and rbegin give the lowest and highest
            // played note.
            for (const auto& [note, n] : notes[i]) count += n;
            EXPECT_EQ(found.Count, count) << path << ", sample " << i;
            if (count == 0) continue;
            EXPECT_EQ(found.Lowest, notes[i].begin()->first) << path << ", sample " << i;
            EXPECT_EQ(found.Highest, notes[i].rbegin()->first) << path << ", sample " << i;
        }
    }
}

TEST(SongNotes, MalformedCorpusModulesComeBackByteForByteOrAreRefused) {
    TARVEX_SKIP_WITHOUT_CORPUS("malformed");
    const auto files = CorpusFiles("malformed");
    ASSERT_FALSE(files.empty()) << "no .xm files in " << CorpusDir() << "/malformed";
    for (const auto& path : files) {
        const Bytes bytes = ReadFileBytes(path);
        std::unique_ptr<tXMModule> m;
        // Modules the loader refuses are skipped; every module it accepts must save back byte for
        // byte.
        if (!ErrorOf([&] { m = LoadBytes(bytes); }).empty()) continue;  // refused before the song is read
        EXPECT_EQ(SaveBytes(*m), bytes) << path;
    }
}
