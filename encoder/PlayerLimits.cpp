#include "encoder/PlayerLimits.h"

#include <algorithm>

#include "container/Savings.h"

namespace {

std::string SampleLabel(const tXMModule& module, size_t i) {
    return "sample " + std::to_string(i) + " (" + module.Samples[i]->Name + ")";
}

// The first instrument with more samples than libxmp 4.5 takes, as text, or "".
std::string CrowdedInstrument(const tXMModule& module) {
    for (size_t n = 0; n < module.Layout.Instruments.size(); ++n)
        if (const int count = module.Layout.Instruments[n].SampleCount; count > kLibxmp45MostSamplesPerInstrument)
            return "instrument " + std::to_string(n + 1) + " has " + std::to_string(count) + " samples";
    return "";
}

bool IsAdpcm(const tModSample& s) { return s.LoadedForm == tModSample::tForm::Adpcm; }

// Why the module cannot be written all as Ogg, or "".
std::string WhyNotAllOgg(const tXMModule& module) {
    if (const std::string crowded = CrowdedInstrument(module); !crowded.empty())
        return crowded + "; libxmp 4.5 refuses more than " + std::to_string(kLibxmp45MostSamplesPerInstrument) +
               " in an OXM";
    for (size_t i = 0; i < module.Samples.size(); ++i)
        if (IsAdpcm(*module.Samples[i]))
            return SampleLabel(module, i) + " is ADPCM, which libxmp 4.5 loses its way over in an OXM";
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tModSample& s = *module.Samples[i];
        if (s.RawData.GetSize() > 0 && !Tickable(s))
            return SampleLabel(module, i) + " has no Ogg form (" +
                   (s.Outcome.Reason.empty() ? std::string("not compressed") : s.Outcome.Reason) +
                   "), and libxmp 4.5 misplays deltas beside Ogg samples";
    }
    int64_t raw = 0, ogg = 0;
    for (const auto& s : module.Samples) {
        if (s->RawData.GetSize() == 0) continue;
        raw += s->RawData.GetSize();
        ogg += int64_t{s->OggData.GetSize()} + xm::kOggPrefixSize;
    }
    if (ogg >= raw)
        return "all as Ogg it would take " + std::to_string(ogg) + " bytes of samples, as deltas " + std::to_string(raw);
    return "";
}

bool WritesOgg(const tModSample& s) { return s.UseOgg && !IsAdpcm(s) && s.RawData.GetSize() > 0; }

}  // namespace

std::vector<bool> TicksAfterPass(const tXMModule& module, const tCompressSettings& settings, std::string& plainBecause) {
    plainBecause.clear();
    std::vector<bool> ticks;
    for (const auto& s : module.Samples) ticks.push_back(TickAfterPass(*s));
    if (!settings.AllOgg || std::none_of(ticks.begin(), ticks.end(), [](bool t) { return t; })) return ticks;
    plainBecause = WhyNotAllOgg(module);
    for (size_t i = 0; i < ticks.size(); ++i) ticks[i] = plainBecause.empty() && Tickable(*module.Samples[i]);
    return ticks;
}

std::vector<tPlayerTrouble> PlayersThatMisplay(const tXMModule& module) {
    std::vector<tPlayerTrouble> troubles;
    const auto& samples = module.Samples;
    if (std::none_of(samples.begin(), samples.end(), [](const auto& s) { return WritesOgg(*s); })) return troubles;
    const std::string player = "libxmp 4.5";
    if (const std::string crowded = CrowdedInstrument(module); !crowded.empty())
        troubles.push_back({player, "refuses it: " + crowded + ", more than " +
                                        std::to_string(kLibxmp45MostSamplesPerInstrument)});
    for (size_t i = 0; i < samples.size(); ++i)
        if (WritesOgg(*samples[i]) && HasWideResidues(samples[i]->OggData)) {
            troubles.push_back({player, "refuses it: the stream of " + SampleLabel(module, i) +
                                            " has a residue range it cannot open"});
            break;
        }
    const auto adpcm = std::count_if(samples.begin(), samples.end(), [](const auto& s) { return IsAdpcm(*s); });
    const auto deltas = std::count_if(samples.begin(), samples.end(), [](const auto& s) {
        return !WritesOgg(*s) && !IsAdpcm(*s) && s->RawData.GetSize() > 0;
    });
    if (adpcm > 0) troubles.push_back({player, "misplays or refuses it: ADPCM samples beside Ogg ones"});
    if (deltas > 0)
        troubles.push_back({player, "misplays it: " + std::to_string(deltas) +
                                        " delta samples beside Ogg ones (it shifts each delta block by 4 bytes)"});
    return troubles;
}

std::string PlayerTroubleText(const std::vector<tPlayerTrouble>& troubles) {
    std::string text;
    for (const auto& t : troubles) text += (text.empty() ? "" : "; ") + t.Player + " " + t.Why;
    return text;
}
