// Writes generated modules into a folder: an example song to try the
// program on, and small modules of every shape the reader knows (fuzz seeds).
//   tarvex-make-modules example FILE
//   tarvex-make-modules seeds FOLDER
#include <cstdio>
#include <string>

#include "XmBuilder.h"

namespace {

std::vector<int> Signed(const Bytes& pcm, bool sixteenBit) {
    std::vector<int> v;
    if (sixteenBit)
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) v.push_back((pcm[i] | (pcm[i + 1] << 8)) - 32768);
    else
        for (uint8_t b : pcm) v.push_back(int(b) - 128);
    return v;
}

SampleSpec Tone(const std::string& name, int values, bool sixteenBit, unsigned seed, int8_t note = 0) {
    const Bytes pcm = TonePcm(values, sixteenBit, seed);
    return {name, sixteenBit, sixteenBit ? DeltaBlock16(Signed(pcm, true)) : DeltaBlock8(Signed(pcm, false)), note, 0};
}

XmSpec Example() {
    XmSpec spec;
    spec.title = "Tarvex example";
    Bytes pattern;
    for (int row = 0; row < 64; ++row)
        for (int ch = 0; ch < 4; ++ch) pattern.push_back(row % 8 == 0 && ch == 0 ? 49 : 0x80);  // C-4 every 8 rows
    spec.patterns = {{pattern}};
    InstrumentSpec lead;
    lead.samples = {Tone("Lead tone", 30000, true, 1, 12), Tone("Lead attack", 4000, false, 2)};
    InstrumentSpec bass;
    bass.samples = {Tone("Bass", 50000, false, 3, -12)};
    InstrumentSpec blank;
    InstrumentSpec hat;
    hat.samples = {Tone("", 800, false, 4), Tone("tiny", 3, false, 5)};
    spec.instruments = {lead, bass, blank, hat};
    spec.trailing = {'e', 'n', 'd'};
    return spec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarvex-make-modules example FILE | seeds FOLDER\n");
        return 2;
    }
    const std::string what = argv[1], where = argv[2];
    if (what == "example") {
        WriteFileBytes(where, BuildXm(Example()));
        return 0;
    }
    if (what != "seeds") return 2;
    WriteFileBytes(where + "/empty.xm", BuildXm(XmSpec{}));
    XmSpec shapes;
    shapes.headerSize = 22;
    shapes.patterns = {{Bytes{1, 2, 3}, 12}};
    InstrumentSpec odd;
    odd.sampleHeaderSize = 44;
    odd.samples = {Tone("a", 40, false, 1), {"odd16", true, {1, 2, 3, 4, 5}}, {"eight", false, {1, 2, 3, 4, 'O', 'g', 'g', 'S'}}};
    InstrumentSpec none;
    none.headerSize = 29;
    shapes.instruments = {odd, none, InstrumentSpec{{Tone("w", 30, true, 2)}}};
    shapes.trailing = {9, 9};
    WriteFileBytes(where + "/shapes.xm", BuildXm(shapes));
    XmSpec small = Example();
    for (auto& ins : small.instruments)
        for (auto& s : ins.samples) s.block.resize(std::min<size_t>(s.block.size(), 64));
    WriteFileBytes(where + "/small.xm", BuildXm(small));
    // One tone long enough that its Ogg form is smaller: compressed, it seeds the Ogg branch.
    XmSpec tone;
    tone.instruments = {InstrumentSpec{{Tone("tone", 12000, false, 6)}}};
    WriteFileBytes(where + "/tone.xm", BuildXm(tone));
    return 0;
}
