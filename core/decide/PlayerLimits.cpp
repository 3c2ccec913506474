/*
 * Decides how a module is written for the players it targets: as plain XM, all as Ogg for libxmp
 * 4.5, or mixed. It also lists the players that would misplay what is written. PlainBeforeEncoding
 * settles what can be known before any encoding. TicksAfterPass repeats those checks and, once the
 * samples are done, also requires every non-empty sample to have an Ogg form and the bitstreams to
 * total fewer bytes than the deltas. SamplesToEncodeFor picks the samples a later pass must still
 * encode. Each entry point that takes results first checks that they belong to the module.
 */
#include "core/decide/PlayerLimits.h"

#include <algorithm>

#include "core/decide/Savings.h"

namespace {

// The index is printed as it stands, not plus one as the instrument numbers are.
std::string SampleLabel(const tXMModule& module, size_t i) {
    return "sample " + std::to_string(i) + " (" + module.Samples[i]->Name + ")";
}

// A count of 1 takes the singular: Counted(1, "delta sample", "delta samples") gives "1 delta
// sample", and a count of 3 gives "3 delta samples".
std::string Counted(int64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The first instrument with more samples than libxmp 4.5 takes, as text, or "".
std::string CrowdedInstrument(const tXMModule& module) {
    // Instruments are numbered from 1 in the text, and only the first one over the limit is named.
    for (size_t n = 0; n < module.Layout.Instruments.size(); ++n)
        if (const int count = module.Layout.Instruments[n].SampleCount; count > kLibxmp45MostSamplesPerInstrument)
            return "instrument " + std::to_string(n + 1) + " has " + std::to_string(count) + " samples";
    return "";
}

// The instrument whose header the file ends inside, as text, or "": one cut
// before its sample count (the instruments end there), or a sampleless one
// whose header runs past the end. Players load the plain XM; libxmp 4.5
// refuses it with any Ogg sample.
std::string CutInstrumentHeader(const tXMModule& module) {
    const auto& instruments = module.Layout.Instruments;
    const std::string ends = "the file ends inside the header of instrument ";
    // When the instruments stop before a sample count, the cut one is the one after the last
    // parsed: with 5 parsed, the text names instrument 6.
    if (module.Layout.InstrumentsCut) return ends + std::to_string(instruments.size() + 1);
    // The start and header size are summed in 64 bits so that the sum cannot overflow before it is
    // compared with the file's size.
    for (size_t n = 0; n < instruments.size(); ++n)
        if (int64_t{instruments[n].Start} + instruments[n].HeaderSize > module.FileImage.GetSize())
            return ends + std::to_string(n + 1);
    return "";
}

bool IsAdpcm(const tModSample& s) { return s.LoadedForm == tModSample::tForm::Adpcm; }

// A sample that cannot become Ogg, and why ("stereo: kept as deltas"), or
// "" when it can: known before any encoding. A stereo sample is never
// encoded; one that came as an Ogg stream keeps it.
std::string NoOggFormBeforeEncoding(const tXMModule& module, const tModSample& s) {
    // Empty and ADPCM samples give "" here: ADPCM is refused earlier in
    // WhyNotAllOggBeforeEncoding, and an empty sample needs no form.
    if (s.RawData.GetSize() == 0 || IsAdpcm(s)) return "";
    // A sample that arrived with a non-empty Ogg stream keeps that stream, so it has an Ogg form
    // whatever else holds.
    if (LoadedOggStream(module, s).second > 0) return "";
    // Of NeverEncodeReason's cases, only stereo can still reach this line.
    return s.Stereo ? NeverEncodeReason(s) : "";
}

// Why libxmp 4.5 cannot be given the module all as Ogg, known before any
// encoding, or "".
std::string WhyNotAllOggBeforeEncoding(const tXMModule& module) {
    // The checks run in a fixed order, and only the first reason found is returned.
    if (const std::string crowded = CrowdedInstrument(module); !crowded.empty())
        return crowded + "; libxmp 4.5 refuses more than " + std::to_string(kLibxmp45MostSamplesPerInstrument) +
               " in an OXM";
    for (size_t i = 0; i < module.Samples.size(); ++i)
        if (IsAdpcm(*module.Samples[i]))
            return SampleLabel(module, i) + " is ADPCM, which libxmp 4.5 loses its way over in an OXM";
    if (const std::string cut = CutInstrumentHeader(module); !cut.empty()) return cut + "; libxmp 4.5 refuses such an OXM";
    for (size_t i = 0; i < module.Samples.size(); ++i)
        if (const std::string none = NoOggFormBeforeEncoding(module, *module.Samples[i]); !none.empty())
            return SampleLabel(module, i) + " has no Ogg form (" + none +
                   "), and libxmp 4.5 misplays deltas beside Ogg samples";
    // Every sample as Ogg takes at least the smallest bitstream each: where
    // the deltas take no more, the module stays plain whatever is encoded.
    int64_t raw = 0, least = 0;
    // For example, three samples of 1000 bytes give raw 3000 and least at least 6900, so the
    // module stays plain before anything is encoded.
    for (const auto& s : module.Samples) {
        if (s->RawData.GetSize() == 0) continue;
        raw += s->RawData.GetSize();
        least += kSmallestBitstream + xm::kOggPrefixSize;
    }
    // A module whose samples are all empty is not refused by this size check.
    if (raw > 0 && least >= raw)
        return "all as Ogg it would take at least " + std::to_string(least) + " bytes of samples (no bitstream is under " +
               std::to_string(kSmallestBitstream) + "), as deltas " + std::to_string(raw);
    return "";
}

// Why the module cannot be written all as Ogg once its samples are done, or "".
std::string WhyNotAllOgg(const tXMModule& module, const tSampleResults& results) {
    // Nothing known before encoding changes with the results, so those checks come first.
    if (const std::string before = WhyNotAllOggBeforeEncoding(module); !before.empty()) return before;
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tModSample& s = *module.Samples[i];
        const tSampleResult& r = results[i];
        // Every non-empty sample must be tickable. The first that is not is named, with its
        // outcome's reasons or "not compressed" when it has none.
        if (s.RawData.GetSize() > 0 && !Tickable(s, r))
            return SampleLabel(module, i) + " has no Ogg form (" +
                   (r.Outcome.Reasons.empty() ? std::string("not compressed") : ReasonText(r.Outcome, '.')) +
                   "), and libxmp 4.5 misplays deltas beside Ogg samples";
    }
    int64_t raw = 0, ogg = 0;
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        if (module.Samples[i]->RawData.GetSize() == 0) continue;
        raw += module.Samples[i]->RawData.GetSize();
        // Each bitstream counts with its block's length prefix, and the sum is held in 64 bits.
        ogg += int64_t{results[i].OggData.GetSize()} + xm::kOggPrefixSize;
    }
    // A tie counts against Ogg, since it would save nothing.
    if (ogg >= raw)
        return "all as Ogg it would take " + std::to_string(ogg) + " bytes of samples, as deltas " + std::to_string(raw);
    return "";
}

// Results for another module are a caller's fault.
void CheckResults(const tXMModule& module, const tSampleResults& results) {
    // A count mismatch raises tError rather than indexing past either list.
    if (results.size() != module.Samples.size())
        throw tError("The results hold " + std::to_string(results.size()) + " samples, the module " +
                     std::to_string(module.Samples.size()));
}

tWrittenFor PlainFor(const std::string& players, const std::string& why) {
    tWrittenFor written;
    written.Form = tWrittenFor::Plain;
    written.Players = players;
    written.Why = why;
    return written;
}

}  // namespace

// Any other form gives an empty text.
std::string tWrittenFor::Text() const {
    switch (Form) {
        case Plain: return "Written as plain XM for " + Players + ": " + Why;
        case AllOgg: return "Written all as Ogg for " + Players + ": " + Why;
        default: return "";
    }
}

// Players that decode no Ogg win over libxmp 4.5: when they are asked for, nothing is encoded at
// all.
tWrittenFor PlainBeforeEncoding(const tXMModule& module, const tPlayers& players) {
    if (players.PlainXm()) {
        tPlayers noOgg;
        // Only the no-Ogg players actually asked for are named. Their number picks "they" or "it".
        for (tModulePlayer p : {tModulePlayer::Libmodplug, tModulePlayer::Dumb})
            if (players.Has(p)) noOgg.Add(p);
        const bool both = noOgg.List().size() > 1;
        return PlainFor(noOgg.Labels(), both ? "they decode no Ogg samples" : "it decodes no Ogg samples");
    }
    // The all-Ogg obstacles matter only when libxmp 4.5 is among the targets.
    if (players.AllOggOrNone())
        if (const std::string why = WhyNotAllOggBeforeEncoding(module); !why.empty())
            return PlainFor(PlayerLabel(tModulePlayer::Libxmp45), why);
    // No form is decided yet here; the result is a default-built tWrittenFor.
    return {};
}

// One flag per sample, true where it is written as Ogg; a plain module has none set.
std::vector<bool> TicksAfterPass(const tXMModule& module, const tSampleResults& results, const tCompressSettings& settings,
                                 tWrittenFor& written) {
    CheckResults(module, results);
    written = PlainBeforeEncoding(module, settings.Players);
    std::vector<bool> ticks;
    for (size_t i = 0; i < module.Samples.size(); ++i)
        ticks.push_back(written.Form != tWrittenFor::Plain && TickAfterPass(*module.Samples[i], results[i]));
    // The early return covers three cases: a plain module, no libxmp 4.5 target, or no sample
    // ticked. In the last case the module stays all deltas and there is nothing to reconcile.
    if (written.Form == tWrittenFor::Plain || !settings.AllOgg() ||
        std::none_of(ticks.begin(), ticks.end(), [](bool t) { return t; }))
        return ticks;
    if (const std::string why = WhyNotAllOgg(module, results); !why.empty()) {
        written = PlainFor(PlayerLabel(tModulePlayer::Libxmp45), why);
    } else {
        written.Form = tWrittenFor::AllOgg;
        written.Players = PlayerLabel(tModulePlayer::Libxmp45);
        written.Why = "it misplays delta samples beside Ogg ones";
    }
    // Under AllOgg, every Tickable sample is ticked, not only those TickAfterPass chose. Under the
    // plain form, every tick is cleared.
    for (size_t i = 0; i < ticks.size(); ++i)
        ticks[i] = written.Form == tWrittenFor::AllOgg && Tickable(*module.Samples[i], results[i]);
    return ticks;
}

// The plain reason is returned as text, which is empty unless the form is Plain.
std::vector<bool> TicksAfterPass(const tXMModule& module, const tSampleResults& results, const tCompressSettings& settings,
                                 std::string& plainBecause) {
    tWrittenFor written;
    std::vector<bool> ticks = TicksAfterPass(module, results, settings, written);
    plainBecause = written.Form == tWrittenFor::Plain ? written.Why : "";
    return ticks;
}

// Lists the samples still to encode. Kept samples qualify when they have not failed and may be
// encoded, and either all-Ogg is required or the only reason for keeping them was the plain XM
// note. As-loaded samples qualify only when that plain XM note was their only reason. The list is
// empty for plain XM players.
std::vector<size_t> SamplesToEncodeFor(const tXMModule& module, const tSampleResults& results, const tPlayers& players) {
    CheckResults(module, results);
    std::vector<size_t> samples;
    if (players.PlainXm()) return samples;
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tSampleOutcome& outcome = results[i].Outcome;
        const bool skipped = OnlyReason(outcome, tReasonCode::NotEncodedForPlainXm);
        if ((outcome.Kind == tSampleOutcome::Kept && !outcome.Failed && NeverEncodeReason(*module.Samples[i]).empty() &&
             (players.AllOggOrNone() || skipped)) ||
            (outcome.Kind == tSampleOutcome::AsLoaded && skipped))
            samples.push_back(i);
    }
    return samples;
}

// A module with no sample written as Ogg troubles none of these players.
std::vector<tPlayerTrouble> PlayersThatMisplay(const tXMModule& module, const tSampleResults& results) {
    CheckResults(module, results);
    std::vector<tPlayerTrouble> troubles;
    const auto& samples = module.Samples;
    std::vector<bool> ogg(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) ogg[i] = WritesOgg(*samples[i], results[i]);
    if (std::none_of(ogg.begin(), ogg.end(), [](bool o) { return o; })) return troubles;
    const std::string libxmp = PlayerLabel(tModulePlayer::Libxmp45);
    const auto add = [&](const std::string& why) { troubles.push_back({libxmp, why, libxmp + " " + why}); };
    if (const std::string crowded = CrowdedInstrument(module); !crowded.empty())
        add("refuses it: " + crowded + ", more than " + std::to_string(kLibxmp45MostSamplesPerInstrument));
    if (const std::string cut = CutInstrumentHeader(module); !cut.empty()) add("refuses it: " + cut);
    // At most one wide-residue entry is added: the loop stops at the first such stream.
    for (size_t i = 0; i < samples.size(); ++i)
        if (ogg[i] && HasWideResidues(results[i].OggData)) {
            add("refuses it: the stream of " + SampleLabel(module, i) + " has a residue range it cannot open");
            break;
        }
    // Delta samples beside Ogg ones, in the order of the file: libxmp 4.5
    // refuses the short ones and shifts the others by 4 bytes.
    int64_t shortDeltas = 0, deltas = 0;
    bool afterOgg = false;
    // afterOgg turns true at the first Ogg sample and stays true. Every later delta sample is
    // measured against the longer after-Ogg minimum. Ogg, ADPCM and empty samples are not counted.
    for (size_t i = 0; i < samples.size(); ++i) {
        const int64_t size = samples[i]->RawData.GetSize();
        if (ogg[i]) afterOgg = true;
        if (ogg[i] || IsAdpcm(*samples[i]) || size == 0) continue;
        if (size < (afterOgg ? kLibxmp45ShortestDeltaAfterOgg : kLibxmp45ShortestDelta)) ++shortDeltas;
        else ++deltas;
    }
    if (shortDeltas > 0)
        add("refuses it: " + Counted(shortDeltas, "delta sample", "delta samples") + " of 1-" +
            std::to_string(kLibxmp45ShortestDeltaAfterOgg - 1) + " bytes beside Ogg ones");
    // ADPCM samples count wherever they sit in the file, before or after the Ogg ones.
    const auto adpcm = std::count_if(samples.begin(), samples.end(), [](const auto& s) { return IsAdpcm(*s); });
    if (adpcm > 0) add("misplays or refuses it: ADPCM samples beside Ogg ones");
    if (deltas > 0)
        add("misplays it: " + Counted(deltas, "delta sample", "delta samples") +
            " beside Ogg ones (it shifts each delta block by 4 bytes)");
    // Whenever any sample is Ogg, libmodplug and DUMB are always added as the last entry.
    const std::string noise = std::string(kPlayedAsNoise) + ": they decode no Ogg samples";
    troubles.push_back({tPlayers{tModulePlayer::Libmodplug, tModulePlayer::Dumb}.Labels(), noise, noise});
    return troubles;
}

// The entries' texts are joined with "; " in the order they were added.
std::string PlayerTroubleText(const std::vector<tPlayerTrouble>& troubles) {
    std::string text;
    for (const auto& t : troubles) text += (text.empty() ? "" : "; ") + t.Text;
    return text;
}
