// Loads arbitrary bytes as a module; when that succeeds, saves it twice:
// once as loaded (which must give the input back when it held no Ogg
// sample blocks and was read whole) and once with every other sample stored as an Ogg block.
#include <cstdlib>
#include <cstring>

#include "core/xm/ModSampleU.h"
#include "core/decide/Savings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return 0;
    tMemoryStream source;
    source.WriteBuffer(data, static_cast<int32_t>(size));
    tXMModule module;
    // Far below the real limit, so that a bitstream that decodes to much more
    // than it weighs shows as a slow input rather than passing unnoticed.
    module.SampleDataLimit = int64_t{64} << 20;
    try {
        module.LoadFromStream(source);
    } catch (const tError&) {
        return 0;
    }
    bool anyOgg = false;
    for (const auto& s : module.Samples) anyOgg = anyOgg || s->LoadedForm == tModSample::tForm::Ogg;
    // As loaded, nothing ticked: every sample goes out as deltas.
    tSampleResults results = ResultsAsLoaded(module);
    tMemoryStream out;
    SaveModule(module, results, out);
    // A file cut inside its last sample is written whole again (the rest of
    // that sample as silence): only a module read whole comes back as it was.
    const bool whole = module.Layout.SampleBytesMissing == 0;
    if (!anyOgg && whole && (out.GetSize() != static_cast<int32_t>(size) || std::memcmp(out.Memory(), data, size) != 0)) std::abort();

    for (size_t i = 0; i < module.Samples.size(); i += 2) {
        results[i].OggData.WriteBuffer("OggS-not-really", 15);
        results[i].UseOgg = true;
    }
    tMemoryStream again;
    SaveModule(module, results, again);
    return 0;
}
