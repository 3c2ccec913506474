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

tTotals UpdateUseOgg(tModule& module, const std::function<bool(int)>& ticked) {
    tTotals totals;
    int i = 0;
    for (const auto& s : module.Samples) {
        const int32_t withoutOgg = SizeWithoutOgg(*s);
        totals.Raw = CheckedAdd(totals.Raw, withoutOgg);
        s->UseOgg = s->OggData.GetSize() != 0 && ticked(i);
        totals.WithOgg = CheckedAdd(totals.WithOgg, s->UseOgg ? s->OggData.GetSize() : withoutOgg);
        ++i;
    }
    return totals;
}

int32_t PercentSavings(int32_t raw, int32_t withOgg) {
    if (raw == 0) return 0;
    return static_cast<int32_t>(100 - (int64_t{withOgg} * 100) / raw);
}

bool IsStoredAsOgg(const tModule& module, const tModSample& sample) {
    return IsOggSampleBlock(module.FileImage, sample.DataStart, sample.StoredLength);
}
