#include "core/decide/Savings.h"

bool CompressedIsSmaller(const tModSample& sample) {
    return int64_t{sample.OggData.GetSize()} + 4 < int64_t{sample.RawData.GetSize()};
}

namespace {
int32_t CheckedAdd(int32_t a, int32_t b) {
    int32_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw tError("Integer overflow");
    return sum;
}
}  // namespace

int32_t SizeWithoutOgg(const tModSample& sample) {
    return sample.LoadedForm == tModSample::tForm::Adpcm ? sample.StoredLength : sample.RawData.GetSize();
}

void AddToTotals(tTotals& totals, int32_t withoutOgg, int32_t oggSize, bool useOgg) {
    totals.Raw = CheckedAdd(totals.Raw, withoutOgg);
    totals.WithOgg = CheckedAdd(totals.WithOgg, useOgg ? oggSize : withoutOgg);
}

tStoredSizes StoredSizes(const tModSample& sample) { return {SizeWithoutOgg(sample), sample.OggData.GetSize()}; }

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

tTotals UpdateUseOgg(tModule& module, const std::function<bool(int)>& ticked) {
    std::vector<tStoredSizes> sizes;
    sizes.reserve(module.Samples.size());
    for (const auto& s : module.Samples) sizes.push_back(StoredSizes(*s));
    std::vector<bool> useOgg;
    // The flags are set up to the sample whose sum fails, as the sums go.
    const auto tick = [&](int i) {
        const bool stores = StoresOgg(sizes[static_cast<size_t>(i)].Ogg, ticked(i));
        module.Samples[static_cast<size_t>(i)]->UseOgg = stores;
        return stores;
    };
    return StoredTotals(sizes, tick, useOgg);
}

bool Tickable(const tModSample& s) { return s.OggData.GetSize() > 0 && s.RawData.GetSize() > 0; }

bool TickAfterPass(const tModSample& s) {
    // A bitstream that came with the file too: one larger than its deltas
    // (some files hold such) is not worth keeping either.
    return Tickable(s) && CompressedIsSmaller(s);
}

tStoredForm StoredForm(const tModSample& s) {
    if (s.LoadedForm == tModSample::tForm::Adpcm) return tStoredForm::Adpcm;
    return s.UseOgg && s.RawData.GetSize() > 0 ? tStoredForm::Ogg : tStoredForm::Delta;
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
    return static_cast<int32_t>(100 - (int64_t{withOgg} * 100) / raw);
}

bool IsStoredAsOgg(const tModule& module, const tModSample& sample) {
    return IsOggSampleBlock(module.FileImage, sample.DataStart, sample.StoredLength);
}
