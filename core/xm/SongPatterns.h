// Reading the song: which notes the patterns play each sample with, and the
// rate each note plays at. Works from the pattern and instrument blocks the
// reader recorded (tXMModule::Patterns, Instruments) and the song header in
// FileImage; reads nothing else of the file and changes nothing in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/xm/ModSampleU.h"

// Pattern notes: 1 is C-0, 49 is C-4 (the note a sample's header rate is
// the rate of), 96 is B-7; 97 releases the key.
inline constexpr int kLowestNote = 1;
inline constexpr int kHighestNote = 96;
inline constexpr int kBaseNote = 49;
inline constexpr int kKeyOffNote = 97;

// A cell of packed pattern data that names a note or an instrument.
struct tNoteEvent {
    uint16_t Channel = 0;
    uint8_t Note = 0;        // 0: none
    uint8_t Instrument = 0;  // 0: none (the channel's last one plays)
    bool operator==(const tNoteEvent&) const = default;
};

// The cells of one pattern's packed data that name a note or an instrument,
// in row order. A cell whose first byte has bit 7 set packs: bits 0 to 4
// say whether note, instrument, volume, effect and parameter follow; any
// other first byte is the note, and the four others follow. Reading stops
// at rows x channels cells, at the end of the data, or at a cell the data
// cuts off (that cell is dropped).
std::vector<tNoteEvent> ReadPatternEvents(const uint8_t* data, size_t size, int channels, int rows);
// The same events, read as the song reader reads them: 64 bytes of cells at
// a time where the processor has byte permutes (WideCellReading: AVX-512
// VBMI), one by one for the rest and elsewhere.
std::vector<tNoteEvent> ReadPatternEventsWide(const uint8_t* data, size_t size, int channels, int rows);
bool WideCellReading();

// The rate in Hz at which a sample with this relative note and finetune
// plays a pattern note, in the module's frequency table (linear, or Amiga
// periods); 0 when the note lies outside what the tracker plays (below C-0
// or above B-9 once the relative note is added).
int32_t NoteRate(int note, int8_t relativeNote, int8_t finetune, bool linear);

// "C-4", "C#4", ... for pattern notes 1 to 96; "" for others.
std::string NoteName(int note);

// What a sample's details say of its notes: "C-3–G-5, 42 notes", "C-4, 1
// note", or kNotPlayedText.
inline constexpr const char* kNotPlayedText = "not played in the song";
std::string PlayedNotesText(const tPlayedNotes& played);

// Fills every sample's Played from the song (the order table's patterns,
// each note mapped through its instrument, a note without an instrument
// taking the channel's last one). The rate the encoder is told follows from
// it (core/decide/RateRule.h).
// Never fails: song data that is cut or malformed gives no notes, or only
// the notes of the cells before the fault.
void ReadSongNotes(tXMModule& module) noexcept;

// The sample (an index into the module's Samples) that instrument
// `instrument` (1 upwards) plays pattern note `note` (1 to 96) with, through
// its note map; -1 when it plays none.
int SampleForNote(const tXMModule& module, int instrument, int note) noexcept;

// Whether the module's notes play in linear frequencies (the header flags'
// bit 0), else in Amiga periods. A header too short to hold the flags counts
// as linear.
bool LinearFrequencies(const tXMModule& module) noexcept;
