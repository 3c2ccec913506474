/*
 * Reads a saved module image back through the module reader and checks each sample against the one
 * in memory. Header fields and length must match. A sample that is not stored as Ogg must match
 * byte for byte. A sample stored as Ogg is measured by SNR against the original values and
 * compared with the figure the pass recorded. The first sample that fails raises tError naming it.
 */
#include "core/pass/OutputCheck.h"

#include <cmath>
#include <cstring>

#include "core/measure/Snr.h"

namespace {

// Builds the label every error uses: index 2 named "hat" gives "sample 2 (hat)", and an unnamed
// sample gives just "sample 2".
std::string SampleText(size_t index, const tModSample& s) {
    return "sample " + std::to_string(index) + (s.Name.empty() ? std::string() : " (" + s.Name + ")");
}

// The header fields a save never changes, "" when they agree.
std::string HeaderDifference(const tModSample& a, const tModSample& b) {
    // Checked in this order and the first difference wins, so a sample with both a new name and a
    // new loop reports only "its name".
    if (a.Name != b.Name) return "its name";
    if (a.SixteenBit != b.SixteenBit || a.Stereo != b.Stereo) return "its width or channels";
    if (a.LoopType != b.LoopType || a.LoopStart != b.LoopStart || a.LoopLength != b.LoopLength) return "its loop";
    if (a.RelativeNote != b.RelativeNote || a.Finetune != b.Finetune) return "its pitch";
    if (a.RawData.GetSize() != b.RawData.GetSize()) return "its length";
    return "";
}

bool SameValues(const tMemoryStream& a, const tMemoryStream& b) {
    // Two empty streams compare equal without memcmp reading either buffer.
    return a.GetSize() == b.GetSize() && (a.GetSize() == 0 || std::memcmp(a.Memory(), b.Memory(), static_cast<size_t>(a.GetSize())) == 0);
}

}  // namespace

void CheckWrittenSamples(const tXMModule& module, const tSampleResults& results, const tMemoryStream& written) {
    tMemoryStream image;
    // A fresh copy gives the reader a stream of its own to move through from position 0.
    image.WriteBuffer(written.Memory(), written.GetSize());
    image.SetPosition(0);
    tXMModule back;
    back.LoadFromStream(image);  // decodes every Ogg block; a decoder error raises here
    if (back.Samples.size() != module.Samples.size())
        throw tError("the output holds " + std::to_string(back.Samples.size()) + " samples, the module " +
                     std::to_string(module.Samples.size()));
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tModSample& s = *module.Samples[i];
        const tModSample& w = *back.Samples[i];
        const tSampleResult& r = results.at(i);
        if (const std::string differs = HeaderDifference(s, w); !differs.empty())
            throw tError(SampleText(i, s) + ": " + differs + " differs in the output");
        if (w.LoadedForm != tModSample::tForm::Ogg) {
            if (!SameValues(s.RawData, w.RawData)) throw tError(SampleText(i, s) + ": its values differ in the output");
            continue;
        }
        // Written as Ogg: measured against the values it replaces.
        const tSnr snr = MeasureSnr(s.RawData, w.RawData, s.SixteenBit);
        const bool measured = r.Outcome.Kind == tSampleOutcome::Encoded && r.OggSnr.Kind == tSnr::Measured;
        // Passes if the pass measured an encoded figure and the readback is exact, empty, the
        // figure is infinite, or the readback is within the margin. For example, with a pass
        // figure of 24.1 dB, 23.7 passes (the floor is 23.6) and 23.5 fails.
        if (measured && (snr.Kind == tSnr::Exact || snr.Kind == tSnr::Empty || std::isinf(r.OggSnr.Db) ||
                         snr.Db >= r.OggSnr.Db - kWrittenSnrMarginDb))
            continue;
        // Without a measured figure from the pass, only a readback that is exact or empty passes.
        if (!measured && snr.Kind != tSnr::Measured) continue;  // exact, as the pass found it
        throw tError(SampleText(i, s) + ": its Ogg block decodes to " + FormatSnr(snr, '.') + " SNR; the pass measured " +
                     (measured ? FormatSnr(r.OggSnr, '.') : std::string("exact")));
    }
}
