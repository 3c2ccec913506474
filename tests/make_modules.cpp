// Writes generated modules into a folder: an example song to try the
// program on, and small modules of every shape the reader knows (fuzz seeds).
//   tarvex-make-modules example FILE
//   tarvex-make-modules seeds FOLDER
#include <cstdio>
#include <string>

#include "XmBuilder.h"

namespace {

XmPlan Example() {
    XmPlan plan;
    plan.title = "Tarvex example";
    Bytes pattern;
    for (int row = 0; row < 64; ++row)
        for (int ch = 0; ch < 4; ++ch) pattern.push_back(row % 8 == 0 && ch == 0 ? 49 : 0x80);  // C-4 every 8 rows
    plan.patterns = {{pattern}};
    InstrumentPlan lead;
    lead.samples = {ToneSample("Lead tone", 30000, true, 1, 12), ToneSample("Lead attack", 4000, false, 2)};
    InstrumentPlan bass;
    bass.samples = {ToneSample("Bass", 50000, false, 3, -12)};
    InstrumentPlan blank;
    InstrumentPlan hat;
    hat.samples = {ToneSample("", 800, false, 4), ToneSample("tiny", 3, false, 5)};
    plan.instruments = {lead, bass, blank, hat};
    plan.trailing = {'e', 'n', 'd'};
    return plan;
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
    WriteFileBytes(where + "/empty.xm", BuildXm(XmPlan{}));
    XmPlan shapes;
    shapes.headerSize = 22;
    shapes.patterns = {{Bytes{1, 2, 3}, 12}};
    InstrumentPlan odd;
    odd.sampleHeaderSize = 44;
    odd.samples = {ToneSample("a", 40, false, 1), {"odd16", true, {1, 2, 3, 4, 5}}, {"eight", false, {1, 2, 3, 4, 'O', 'g', 'g', 'S'}}};
    InstrumentPlan none;
    none.headerSize = 29;
    shapes.instruments = {odd, none, InstrumentPlan{{ToneSample("w", 30, true, 2)}}};
    shapes.trailing = {9, 9};
    WriteFileBytes(where + "/shapes.xm", BuildXm(shapes));
    XmPlan small = Example();
    for (auto& ins : small.instruments)
        for (auto& s : ins.samples) s.block.resize(std::min<size_t>(s.block.size(), 64));
    WriteFileBytes(where + "/small.xm", BuildXm(small));
    // One tone long enough that its Ogg form is smaller: compressed, it seeds the Ogg branch.
    XmPlan tone;
    tone.instruments = {InstrumentPlan{{ToneSample("tone", 12000, false, 6)}}};
    WriteFileBytes(where + "/tone.xm", BuildXm(tone));
    return 0;
}
