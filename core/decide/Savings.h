// Which samples are stored compressed, and what that saves: the one place
// that decides how the written file stores a sample. The window, the
// command-line tool and the player checks (core/decide/PlayerLimits.h) all
// ask here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/decide/SampleResult.h"

// The compressed form is worth storing when it, plus the 4-byte length
// prefix of an Ogg sample block, is strictly smaller than the raw data.
bool CompressedIsSmaller(const tModSample& sample, const tSampleResult& result);

// A sample can be ticked when it has a compressed form.
bool Tickable(const tModSample& sample, const tSampleResult& result);
// The tick a pass gives a sample: ticked when its compressed form, encoded
// or as it arrived in the file, is smaller than the deltas.
bool TickAfterPass(const tModSample& sample, const tSampleResult& result);

// Whether a sample whose compressed form takes oggSize bytes (0: it has
// none) is stored as Ogg under its tick.
inline bool StoresOgg(int64_t oggSize, bool ticked) { return oggSize != 0 && ticked; }

// How the written file stores a sample: an ADPCM block goes back as it came,
// an empty sample is always an empty delta block, any other is an Ogg sample
// block when its result has a bitstream and its UseOgg flag (UpdateUseOgg)
// says so, else deltas.
enum class tStoredForm : uint8_t { Delta, Ogg, Adpcm };
tStoredForm StoredForm(const tModSample& sample, const tSampleResult& result);
inline bool WritesOgg(const tModSample& sample, const tSampleResult& result) {
    return StoredForm(sample, result) == tStoredForm::Ogg;
}
// Whether any sample of the module is stored as Ogg (StoredForm).
bool AnyStoredAsOgg(const tXMModule& module, const tSampleResults& results);
// The name extension of a saved module: ".oxm" when it stores any sample as
// Ogg, else ".xm".
inline constexpr char kOxmExtension[] = ".oxm";
inline constexpr char kXmExtension[] = ".xm";
inline const char* SavedExtension(bool anyOgg) { return anyOgg ? kOxmExtension : kXmExtension; }

// The bitstreams the writer stores, by StoredForm.
tOggBlocks StoredOggBlocks(const tXMModule& module, const tSampleResults& results);
// Writes the module with each sample in its StoredForm; the bytes that takes.
void SaveModule(const tXMModule& module, const tSampleResults& results, tStream& destination);
int64_t SavedModuleSize(const tXMModule& module, const tSampleResults& results);
// "delta", "ogg", "adpcm".
const char* StoredFormName(tStoredForm form);

struct tTotals {
    int32_t Raw = 0;
    int32_t WithOgg = 0;
};

// The bytes a sample's block takes when it is not stored as Ogg: its deltas
// (as many bytes as its values), or, for a sample kept as stored (an ADPCM
// block, written back as it came), that block.
int32_t SizeWithoutOgg(const tModSample& sample);

// Adds one sample to the totals: withoutOgg to the raw total, and to the
// total with Ogg oggSize when it is stored as Ogg, else withoutOgg again.
// "Integer overflow" when a sum leaves the signed 32-bit range.
void AddToTotals(tTotals& totals, int32_t withoutOgg, int32_t oggSize, bool useOgg);

// What a sample's two forms take: SizeWithoutOgg, and its compressed form
// (0: none; the prefix not counted).
struct tStoredSizes {
    int32_t WithoutOgg = 0;
    int32_t Ogg = 0;
};
tStoredSizes StoredSizes(const tModSample& sample, const tSampleResult& result);

// Which samples are stored as Ogg (StoresOgg: it has a compressed form and
// ticked(i) says so), into useOgg, and the sums of the sizes without Ogg and
// of the sizes as they would be stored. A sum beyond the signed 32-bit range
// fails with "Integer overflow" at the sample where it happens.
tTotals StoredTotals(const std::vector<tStoredSizes>& sizes, const std::function<bool(int)>& ticked,
                     std::vector<bool>& useOgg);
// The same for the module's samples, setting each one's UseOgg in results.
tTotals UpdateUseOgg(const tModule& module, tSampleResults& results, const std::function<bool(int)>& ticked);

// 100 - withOgg * 100 / raw, truncated toward zero, computed wide enough
// never to overflow; 0 when raw is 0 (nothing to save).
int32_t PercentSavings(int32_t raw, int32_t withOgg);

// True when the sample's stored block in the file image is an Ogg sample block.
bool IsStoredAsOgg(const tModule& module, const tModSample& sample);
