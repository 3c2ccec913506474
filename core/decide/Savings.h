// Which samples are stored compressed, and what that saves.
#pragma once

#include <cstdint>
#include <functional>

#include "core/xm/ModSampleU.h"

// The compressed form is worth storing when it, plus the 4-byte length
// prefix of an Ogg sample block, is strictly smaller than the raw data.
bool CompressedIsSmaller(const tModSample& sample);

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

// Sets each sample's UseOgg (it has a compressed form and ticked(i) says so)
// and sums the sizes without Ogg (SizeWithoutOgg) and the sizes as they
// would be stored (the prefix not counted). A sum beyond the signed 32-bit
// range fails with "Integer overflow" at the sample where it happens.
tTotals UpdateUseOgg(tModule& module, const std::function<bool(int)>& ticked);

// 100 - withOgg * 100 / raw, truncated toward zero, computed wide enough
// never to overflow; 0 when raw is 0 (nothing to save).
int32_t PercentSavings(int32_t raw, int32_t withOgg);

// True when the sample's stored block in the file image is an Ogg sample block.
bool IsStoredAsOgg(const tModule& module, const tModSample& sample);
