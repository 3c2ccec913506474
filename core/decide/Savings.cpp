/*
 * Decides, from each sample's bitstream size and tick, whether the written file stores it as Ogg,
 * as deltas or as its ADPCM block, and sums the byte totals behind the savings figure.
 * UpdateUseOgg gathers the sizes, then StoredTotals walks them in index order, setting each
 * result's UseOgg as it adds. StoredForm turns those flags into what the save and size functions
 * write, through StoredOggBlocks.
 */
#include "core/decide/Savings.h"

bool CompressedIsSmaller(const tModSample& sample, const tSampleResult& result) {
    // The 4 is the length prefix of an Ogg sample block, and the sum is widened to 64 bits so it
    // cannot overflow. For example, 96 bytes of Ogg against 100 of deltas gives 100 < 100, which
    // is false, so it is not smaller.
    return int64_t{result.OggData.GetSize()} + 4 < int64_t{sample.RawData.GetSize()};
}

namespace {
int32_t CheckedAdd(int32_t a, int32_t b) {
    int32_t sum;
    // A sum that leaves the signed 32-bit range throws, so the totals stay exact instead of
    // wrapping.
    if (__builtin_add_overflow(a, b, &sum)) throw tError("Integer overflow");
    return sum;
}
}  // namespace

int32_t SizeWithoutOgg(const tModSample& sample) {
    // An ADPCM sample is written back as its stored block, so its stored length counts, not its
    // decoded values.
    return sample.LoadedForm == tModSample::tForm::Adpcm ? sample.StoredLength : sample.RawData.GetSize();
}

void AddToTotals(tTotals& totals, int32_t withoutOgg, int32_t oggSize, bool useOgg) {
    totals.Raw = CheckedAdd(totals.Raw, withoutOgg);
    totals.WithOgg = CheckedAdd(totals.WithOgg, useOgg ? oggSize : withoutOgg);
}

tStoredSizes StoredSizes(const tModSample& sample, const tSampleResult& result) {
    return {SizeWithoutOgg(sample), result.OggData.GetSize()};
}

tTotals StoredTotals(const std::vector<tStoredSizes>& sizes, const std::function<bool(int)>& ticked,
                     std::vector<bool>& useOgg) {
    tTotals totals;
    useOgg.assign(sizes.size(), false);
    for (size_t i = 0; i < sizes.size(); ++i) {
        useOgg[i] = StoresOgg(sizes[i].Ogg, ticked(static_cast<int>(i)));
        AddToTotals(totals, sizes[i].WithoutOgg, sizes[i].Ogg, useOgg[i]);
    }
    return totals;
}

tTotals UpdateUseOgg(const tModule& module, tSampleResults& results, const std::function<bool(int)>& ticked) {
    results.resize(module.Samples.size());
    std::vector<tStoredSizes> sizes;
    sizes.reserve(module.Samples.size());
    for (size_t i = 0; i < module.Samples.size(); ++i) sizes.push_back(StoredSizes(*module.Samples[i], results[i]));
    std::vector<bool> useOgg;
    // The flags are set up to the sample whose sum fails, as the sums go.
    const auto tick = [&](int i) {
        // The tick goes through the StoresOgg rule, so a ticked sample without a bitstream gets
        // UseOgg false.
        const bool stores = StoresOgg(sizes[static_cast<size_t>(i)].Ogg, ticked(i));
        results[static_cast<size_t>(i)].UseOgg = stores;
        return stores;
    };
    return StoredTotals(sizes, tick, useOgg);
}

bool Tickable(const tModSample& s, const tSampleResult& r) { return r.OggData.GetSize() > 0 && s.RawData.GetSize() > 0; }

bool TickAfterPass(const tModSample& s, const tSampleResult& r) {
    // A bitstream that came with the file too: one larger than its deltas
    // (some files hold such) is not worth keeping either.
    return Tickable(s, r) && CompressedIsSmaller(s, r);
}

tStoredForm StoredForm(const tModSample& s, const tSampleResult& r) {
    if (s.LoadedForm == tModSample::tForm::Adpcm) return tStoredForm::Adpcm;
    // A tick without a bitstream has nothing to store: deltas.
    return StoresOgg(r.OggData.GetSize(), r.UseOgg) && s.RawData.GetSize() > 0 ? tStoredForm::Ogg : tStoredForm::Delta;
}

bool AnyStoredAsOgg(const tXMModule& module, const tSampleResults& results) {
    // Only indices present in both the module and results are checked; a sample beyond the end of
    // results counts as not stored as Ogg.
    for (size_t i = 0; i < module.Samples.size() && i < results.size(); ++i)
        if (WritesOgg(*module.Samples[i], results[i])) return true;
    return false;
}

tOggBlocks StoredOggBlocks(const tXMModule& module, const tSampleResults& results) {
    // Null marks a sample that keeps its non-Ogg form; the pointers refer into results, which must
    // outlive the blocks.
    tOggBlocks blocks(module.Samples.size(), nullptr);
    for (size_t i = 0; i < module.Samples.size() && i < results.size(); ++i)
        if (WritesOgg(*module.Samples[i], results[i])) blocks[i] = &results[i].OggData;
    return blocks;
}

void SaveModule(const tXMModule& module, const tSampleResults& results, tStream& destination) {
    module.SaveToStream(destination, StoredOggBlocks(module, results));
}

int64_t SavedModuleSize(const tXMModule& module, const tSampleResults& results) {
    return module.SavedSize(StoredOggBlocks(module, results));
}

const char* StoredFormName(tStoredForm form) {
    switch (form) {
        case tStoredForm::Ogg: return "ogg";
        case tStoredForm::Adpcm: return "adpcm";
        default: return "delta";
    }
}

int32_t PercentSavings(int32_t raw, int32_t withOgg) {
    if (raw == 0) return 0;
    // For example, raw 1000 and withOgg 640 give 100 - 64000/1000 = 36; a withOgg above raw gives
    // a negative figure.
    return static_cast<int32_t>(100 - (int64_t{withOgg} * 100) / raw);
}

bool IsStoredAsOgg(const tModule& module, const tModSample& sample) {
    return IsOggSampleBlock(module.FileImage, sample.DataStart, sample.StoredLength);
}
