// The sample picture, drawn offscreen: its legend, the loop's marks, zooming
// and scrolling, the per-column outline against a plain scan of the values,
// the difference lane and the playhead.
#include <QApplication>
#include <QWheelEvent>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "XmBuilder.h"
#include "window/WaveformView.h"

namespace {

// Values of a generated signal in -1..1: a tone with noise and a few
// spikes, so that no two neighbouring columns look alike.
std::vector<float> Signal(int64_t n, unsigned seed) {
    // Uniform noise of ±0.2 on a 0.6 sine keeps values within ±0.8. The spikes at 17, 9990, 19963,
    // … alternate between -1 and +1, starting with -1, and are the only values to reach ±1.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.6f * std::sin(static_cast<float>(i) * 0.013f) + noise(random);
    for (int64_t i = 17; i < n; i += 9973) v[static_cast<size_t>(i)] = (i / 9973) % 2 ? 1.0f : -1.0f;
    return v;
}

// A sample of n offset-binary values with the header's loop fields.
void MakeSample(tModSample& s, int64_t values, bool sixteenBit, bool stereo, int loopType, uint32_t loopStartBytes,
                uint32_t loopLengthBytes) {
    // The sine peaks at 20000 for 16-bit or 80 for 8-bit. Values are stored as offset binary, and
    // 16-bit values are written low byte first.
    Bytes pcm;
    for (int64_t i = 0; i < values; ++i) {
        const int v = static_cast<int>(std::lround(std::sin(static_cast<double>(i) * 0.05) * (sixteenBit ? 20000 : 80)));
        if (sixteenBit) {
            const int u = v + 32768;
            pcm.push_back(static_cast<uint8_t>(u & 0xff));
            pcm.push_back(static_cast<uint8_t>(u >> 8));
        } else {
            pcm.push_back(static_cast<uint8_t>(v + 128));
        }
    }
    // The loop fields are set after FillSample and keep the byte counts given.
    FillSample(s, pcm, sixteenBit, 8363);
    s.Stereo = stereo;
    s.LoopType = static_cast<uint8_t>(loopType);
    s.LoopStart = loopStartBytes;
    s.LoopLength = loopLengthBytes;
}

// Searches only the part of the area inside the image, so areas reaching past its edges can be
// passed as they are.
bool Has(const QImage& image, const QRect& area, const QColor& colour) {
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (image.pixelColor(x, y) == colour) return true;
    return false;
}

// The columns of one row of the image in the colour.
std::vector<int> ColumnsIn(const QImage& image, int y, int fromX, int toX, const QColor& colour) {
    std::vector<int> xs;
    for (int x = fromX; x < toX; ++x)
        if (image.pixelColor(x, y) == colour) xs.push_back(x);
    return xs;
}

// The column of the plot whose values hold value's place (the middle of
// its span), for the view as it stands.
int ExpectedColumn(const tWaveformView& view, int64_t value) {
    // Value v covers v .. v + 1 and its middle is v + 0.5. For example, with start 0, span 9000
    // and 298 columns, value 4321 maps to floor(4321.5 / 9000 · 298) = floor(143.09) = column 143.
    return static_cast<int>(
        std::floor((static_cast<double>(value) + 0.5 - view.ViewStart()) / view.ViewSpan() * view.Columns()));
}

// The wheel event is sent at height/2, with 120 units of vertical angle per notch. Positive
// notches turn the wheel up.
void Wheel(tWaveformView& view, double x, int notchesUp, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QPointF at(x, view.height() / 2.0);
    QWheelEvent event(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120 * notchesUp), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &event);
}

// Allowed drift in value units when checking that the value under the pointer stays put.
constexpr double kTolerance = 1e-6;

}  // namespace

// Qt Test cases for tWaveformView. Each slot builds its own view with no parent and inspects its
// state or an offscreen grab of its picture.
class WaveformTest : public QObject {
    Q_OBJECT

private slots:
    // Rows of what is shown, paired with the legend names expected. A loop type of 3 draws no loop
    // and so is not listed.
    void theLegendListsOnlyWhatIsDrawn_data() {
        QTest::addColumn<bool>("sample");
        QTest::addColumn<bool>("decoded");
        QTest::addColumn<int>("loopType");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("nothing shown") << false << false << 0 << QStringList{};
        QTest::newRow("original only") << true << false << 0 << QStringList{"original"};
        QTest::newRow("with its decoded form") << true << true << 0 << QStringList{"original", "decoded", "difference"};
        QTest::newRow("looped, not compressed") << true << false << 1 << QStringList{"original", "loop"};
        QTest::newRow("everything") << true << true << 2 << QStringList{"original", "decoded", "difference", "loop"};
        QTest::newRow("a loop type players ignore") << true << false << 3 << QStringList{"original"};
    }
    void theLegendListsOnlyWhatIsDrawn() {
        QFETCH(bool, sample);
        QFETCH(bool, decoded);
        QFETCH(int, loopType);
        QFETCH(QStringList, listed);
        tWaveformView view(nullptr);
        view.resize(500, 240);
        if (sample) {
            std::vector<float> values = Signal(4000, 1);
            std::vector<float> other;
            if (decoded) {
                other = values;
                for (float& v : other) v *= 0.9f;
            }
            // The decoded values are the original scaled by 0.9 when present, so a difference
            // exists to list.
            view.ShowValues(values, other, false, {loopType, 1000, 500});
        }
        QStringList names;
        for (const auto& entry : view.ShownLegend()) names << entry.Name;
        QCOMPARE(names, listed);
        // The legend's row shows the colours of those listed and no other.
        const QImage image = view.grab().toImage();
        const QRect row(0, 0, image.width(), tWaveformView::kLegendHeight);
        // Every colour of the full legend is checked: it appears in the legend row exactly when
        // its name is listed.
        for (const auto& entry : tWaveformView::Legend())
            QVERIFY2(Has(image, row, entry.Colour) == listed.contains(entry.Name), qPrintable(entry.Name));
        // What is not drawn has no lane: without a decoded form the waveform
        // reaches down to the margin.
        QCOMPARE(view.DifferenceLane().isEmpty(), !decoded);
        // With no difference lane, the wave lane ends at height − 2 − kMargin.
        if (!decoded) QCOMPARE(view.WaveLane(0).bottom(), view.height() - 2 - tWaveformView::kMargin);
    }

    // Loop fields in bytes are converted to values of one channel: halved for 16-bit and cut at
    // the 3000 values. For example, 16-bit start 1200 and length 1800 give values 600 .. 600 + 900
    // − 1 = 1499. A start of 2500 with length 2000 runs past 3000 and is cut to 2999.
    void theLoopsMarksSitInTheColumnsOfItsFirstAndLastValues_data() {
        QTest::addColumn<bool>("sixteenBit");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<int>("loopType");
        QTest::addColumn<int>("loopStartBytes");
        QTest::addColumn<int>("loopLengthBytes");
        QTest::addColumn<double>("zoom");    // the view's span, as a share of the sample
        QTest::addColumn<int>("firstValue");  // of the loop, of one channel; -1 for no loop drawn
        QTest::addColumn<int>("lastValue");
        // 3000 values of one channel in each case.
        QTest::newRow("8-bit forward") << false << false << 1 << 600 << 900 << 1.0 << 600 << 1499;
        QTest::newRow("16-bit: bytes are halved") << true << false << 1 << 1200 << 1800 << 1.0 << 600 << 1499;
        QTest::newRow("16-bit ping-pong") << true << false << 2 << 4000 << 1000 << 1.0 << 2000 << 2499;
        QTest::newRow("stereo: both halves") << true << true << 1 << 2000 << 2000 << 1.0 << 1000 << 1999;
        QTest::newRow("8-bit stereo") << false << true << 2 << 100 << 2900 << 1.0 << 100 << 2999;
        QTest::newRow("zoomed in on its start") << true << false << 1 << 1200 << 1800 << 0.1 << 600 << 1499;
        QTest::newRow("beyond the end: cut") << false << false << 1 << 2500 << 2000 << 1.0 << 2500 << 2999;
        QTest::newRow("no loop") << true << false << 0 << 1200 << 1800 << 1.0 << -1 << -1;
        QTest::newRow("no length") << true << false << 1 << 1200 << 0 << 1.0 << -1 << -1;
        QTest::newRow("starting past the end") << false << false << 2 << 3000 << 10 << 1.0 << -1 << -1;
    }
    void theLoopsMarksSitInTheColumnsOfItsFirstAndLastValues() {
        QFETCH(bool, sixteenBit);
        QFETCH(bool, stereo);
        QFETCH(int, loopType);
        QFETCH(int, loopStartBytes);
        QFETCH(int, loopLengthBytes);
        QFETCH(double, zoom);
        QFETCH(int, firstValue);
        QFETCH(int, lastValue);
        tModSample s;
        // Stereo samples get 6000 values, so each channel still holds 3000. The view's Length
        // counts the values of one channel.
        MakeSample(s, stereo ? 6000 : 3000, sixteenBit, stereo, loopType, uint32_t(loopStartBytes),
                   uint32_t(loopLengthBytes));
        tWaveformView view(nullptr);
        view.resize(457, 300);
        view.ShowSample(&s);
        QCOMPARE(view.Length(), int64_t{3000});
        QCOMPARE(view.Channels(), stereo ? 2 : 1);
        // Zoomed so that the loop's first value sits a fifth into the view.
        if (zoom < 1) view.SetView(firstValue - 0.2 * zoom * 3000, zoom * 3000);
        const QColor loop = tWaveformView::Legend()[3].Colour;
        const QImage image = view.grab().toImage();
        if (firstValue < 0) {
            QCOMPARE(view.LoopValues(), (std::pair<int64_t, int64_t>{0, 0}));
            QVERIFY(!Has(image, image.rect(), loop));
            return;
        }
        // The loop's values form a half-open range: the last value plus one.
        QCOMPARE(view.LoopValues(), (std::pair<int64_t, int64_t>{firstValue, lastValue + 1}));
        std::vector<int> expected;
        for (int value : {firstValue, lastValue}) {
            const int column = ExpectedColumn(view, value);
            if (column >= 0 && column < view.Columns()) expected.push_back(view.WaveLane(0).left() + column);
        }
        // Both marks can fall in the same column. The list is already in order, so unique keeps
        // that column once.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        QVERIFY(!expected.empty());
        if (zoom < 1) QCOMPARE(expected.size(), size_t(1));  // the end is out of view
        for (int channel = 0; channel < view.Channels(); ++channel) {
            const QRect lane = view.WaveLane(channel);
            // Below the flags, each row of the lane holds the marks' colour
            // in the marks' columns only.
            for (int y = lane.top() + 10; y <= lane.bottom(); y += 7)
                QCOMPARE(ColumnsIn(image, y, 0, image.width(), loop), expected);
        }
        // Nowhere below the lanes.
        QVERIFY(!Has(image, QRect(0, view.WaveLane(view.Channels() - 1).bottom() + 1, image.width(), image.height()), loop));
    }

    // Drives the view with wheel events and mouse drags over 10000 values and checks the shown
    // range after each step. The view must be shown for the mouse events to reach it.
    void theWheelZoomsAroundThePointerDragScrollsAndDoubleClickShowsTheWhole() {
        tWaveformView view(nullptr);
        view.resize(402, 200);
        view.show();
        const int64_t n = 10000;
        view.ShowValues(Signal(n, 2), {});
        const QRect lane = view.WaveLane(0);
        QCOMPARE(view.ViewStart(), 0.0);
        QCOMPARE(view.ViewSpan(), double(n));
        // Maps a widget x to the value at that place in the current view.
        auto valueAt = [&](double x) { return view.ViewStart() + (x - lane.left()) / lane.width() * view.ViewSpan(); };
        // Each notch up narrows the view; the value under the pointer stays there.
        const double x = lane.left() + 100.5;
        double under = valueAt(x);
        Wheel(view, x, 1);
        // One notch narrows the whole span to between 75 and 85 percent of it.
        QVERIFY(view.ViewSpan() < n * 0.85 && view.ViewSpan() > n * 0.75);
        QVERIFY(std::abs(valueAt(x) - under) < kTolerance);
        Wheel(view, x, 5);
        QVERIFY(std::abs(valueAt(x) - under) < kTolerance);
        const double narrow = view.ViewSpan();
        // Six notches in all leave less than 30 percent of the values in view.
        QVERIFY(narrow < n * 0.3);
        // The columns follow the view.
        QVERIFY(std::abs(double(view.ColumnValues(0).first) - view.ViewStart()) <= 1);
        QVERIFY(std::abs(double(view.ColumnValues(view.Columns() - 1).second) - (view.ViewStart() + view.ViewSpan())) <= 1);
        // Elsewhere: about the other pointer's value.
        const double x2 = lane.right() - 20.0;
        under = valueAt(x2);
        Wheel(view, x2, -2);
        QVERIFY(view.ViewSpan() > narrow * 1.5);
        QVERIFY(std::abs(valueAt(x2) - under) < kTolerance);
        // Dragging moves the values with the pointer.
        const double span = view.ViewSpan();
        const double start = view.ViewStart();
        // Moving the pointer 100 pixels left shifts the view start later by 100 / lane width of
        // the span. The span itself is unchanged.
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(300, 100));
        QTest::mouseMove(&view, QPoint(200, 100));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(200, 100));
        QCOMPARE(view.ViewSpan(), span);
        QVERIFY(std::abs(view.ViewStart() - (start + 100.0 / lane.width() * span)) < kTolerance);
        // Never past either end.
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(10, 100));
        QTest::mouseMove(&view, QPoint(400, 100));
        QTest::mouseMove(&view, QPoint(401, 100));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(401, 100));
        QCOMPARE(view.ViewStart(), 0.0);
        // Zoomed in all the way: kMinSpan values; out all the way: the whole.
        Wheel(view, x, 100);
        QCOMPARE(view.ViewSpan(), tWaveformView::kMinSpan);
        Wheel(view, x, -100);
        QCOMPARE(view.ViewSpan(), double(n));
        QCOMPARE(view.ViewStart(), 0.0);
        // A double-click shows the whole sample again.
        Wheel(view, x, 4);
        QVERIFY(view.ViewSpan() < n);
        QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(150, 100));
        QCOMPARE(view.ViewStart(), 0.0);
        QCOMPARE(view.ViewSpan(), double(n));
        // The whole view does not drag.
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(300, 100));
        QTest::mouseMove(&view, QPoint(100, 100));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(100, 100));
        QCOMPARE(view.ViewStart(), 0.0);
        // The picture shows the narrower view: its first columns draw other values.
        const QImage whole = view.grab().toImage();
        // Zooms with the pointer near the lane's left edge, so the first columns now hold other
        // values than before.
        Wheel(view, lane.left() + 1.0, 8);
        QVERIFY(view.grab().toImage() != whole);
        // Another sample shows whole.
        view.ShowValues(Signal(n / 2, 3), {});
        QCOMPARE(view.ViewSpan(), double(n / 2));
    }

    // Rows of views to check the outline in. A span of 3000 gives about 10 values per 298 columns.
    // A start of 1e9 is held at the end, where a span of 650 gives about 2 values per column.
    void theOutlineHoldsEachColumnsLowestAndHighestValue_data() {
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("span");  // 0: the whole
        QTest::newRow("whole") << false << 0.0 << 0.0;
        QTest::newRow("half, at a fraction") << false << 1234.5 << 50000.0;
        QTest::newRow("ten values a column") << false << 77777.25 << 3000.0;
        QTest::newRow("two values a column, at the end") << false << 1e9 << 650.0;
        QTest::newRow("stereo whole") << true << 0.0 << 0.0;
        QTest::newRow("stereo zoomed") << true << 5000.0 << 20011.0;
    }
    void theOutlineHoldsEachColumnsLowestAndHighestValue() {
        QFETCH(bool, stereo);
        QFETCH(double, start);
        QFETCH(double, span);
        // 100003 values fill no whole number of the pyramid's blocks, so the last block is
        // partial.
        const int64_t n = 100003;  // not a whole number of blocks
        // Stereo values are stored one channel after the other, so channel c starts at c · n (see
        // base below).
        const std::vector<float> original = Signal(stereo ? 2 * n : n, 4);
        std::vector<float> decoded = original;
        std::mt19937 random(5);
        std::uniform_real_distribution<float> error(-0.01f, 0.01f);
        for (float& v : decoded) v += error(random);
        tWaveformView view(nullptr);
        view.resize(300, 200);
        view.ShowValues(original, decoded, stereo);
        if (span > 0) view.SetView(start, span);
        const int columns = view.Columns();
        // A width of 300 gives 298 columns.
        QCOMPARE(columns, 298);
        // A span of at least one value per column leaves no column empty.
        QVERIFY(view.ViewSpan() >= columns);
        // The columns share out the values in view, each holding some.
        const auto first = static_cast<int64_t>(std::ceil(view.ViewStart() - 0.5));
        const auto end = static_cast<int64_t>(std::ceil(view.ViewStart() + view.ViewSpan() - 0.5));
        QCOMPARE(view.ColumnValues(0).first, first);
        QCOMPARE(view.ColumnValues(columns - 1).second, end);
        // Each column begins where the one before it ends, so every value in view lies in exactly
        // one column.
        for (int c = 0; c + 1 < columns; ++c) QCOMPARE(view.ColumnValues(c).second, view.ColumnValues(c + 1).first);
        // Each column against a plain scan of its values.
        for (int channel = 0; channel < view.Channels(); ++channel) {
            const auto& outline = view.Outline(channel);
            const auto& decodedOutline = view.DecodedOutline(channel);
            QCOMPARE(int(outline.size()), columns);
            for (int c = 0; c < columns; ++c) {
                const auto [from, to] = view.ColumnValues(c);
                QVERIFY(from < to);
                const size_t base = static_cast<size_t>(channel * n);
                const auto o = std::minmax_element(original.begin() + long(base + size_t(from)),
                                                   original.begin() + long(base + size_t(to)));
                const auto d = std::minmax_element(decoded.begin() + long(base + size_t(from)),
                                                   decoded.begin() + long(base + size_t(to)));
                QCOMPARE(outline[size_t(c)].Min, *o.first);
                QCOMPARE(outline[size_t(c)].Max, *o.second);
                QCOMPARE(decodedOutline[size_t(c)].Min, *d.first);
                QCOMPARE(decodedOutline[size_t(c)].Max, *d.second);
            }
        }
        // The difference: the peak over both channels, in dB.
        for (int c = 0; c < columns; ++c) {
            const auto [from, to] = view.ColumnValues(c);
            float peak = 0;
            for (int channel = 0; channel < view.Channels(); ++channel)
                for (int64_t i = from; i < to; ++i) {
                    const size_t at = size_t(channel * n + i);
                    peak = std::max(peak, std::fabs(original[at] - decoded[at]));
                }
            QVERIFY(std::abs(view.DifferenceDb()[size_t(c)] - 20 * std::log10(peak)) < 1e-4);
        }
    }

    // The pyramid's Range must give the same min, max and peak difference as a direct scan, for
    // any run of values. This is checked for a pyramid built with a decoded signal and for one
    // built without.
    void aRunsOutlineComesFromThePyramidAsFromAScan() {
        // Runs of every length around the blocks' edges, at every level.
        const int64_t n = 5000;
        const std::vector<float> a = Signal(n, 6), b = Signal(n, 7);
        tOutlinePyramid alone, both;
        alone.Build(a.data(), nullptr, n);
        both.Build(a.data(), b.data(), n);
        std::mt19937 random(8);
        // The block size in values is 2^kBlockShift. The fixed runs cover the whole, the first and
        // last value, a run across a block edge, exactly one block, and all but the two ends.
        const int64_t block = int64_t{1} << tOutlinePyramid::kBlockShift;
        std::vector<std::pair<int64_t, int64_t>> runs = {{0, n}, {0, 1}, {n - 1, n}, {block - 1, block + 1},
                                                         {block, 2 * block}, {1, n - 1}};
        for (int k = 0; k < 3000; ++k) {
            const int64_t from = std::uniform_int_distribution<int64_t>(0, n - 1)(random);
            // Odd k draws lengths up to n. Even k draws lengths up to three blocks, so short runs
            // near block edges are common. Ends are clipped to n.
            const int64_t length = std::uniform_int_distribution<int64_t>(1, k % 2 ? n : 3 * block)(random);
            runs.emplace_back(from, std::min(n, from + length));
        }
        for (const auto& [from, to] : runs) {
            const QString run = QString("%1..%2").arg(from).arg(to);
            const auto o = std::minmax_element(a.begin() + long(from), a.begin() + long(to));
            const auto d = std::minmax_element(b.begin() + long(from), b.begin() + long(to));
            float difference = 0;
            for (int64_t i = from; i < to; ++i) difference = std::max(difference, std::fabs(a[size_t(i)] - b[size_t(i)]));
            const tOutline got = both.Range(from, to);
            QVERIFY2(got.Original.Min == *o.first && got.Original.Max == *o.second, qPrintable(run));
            QVERIFY2(got.Decoded.Min == *d.first && got.Decoded.Max == *d.second, qPrintable(run));
            QVERIFY2(got.Difference == difference, qPrintable(run));
            const tOutline only = alone.Range(from, to);
            QVERIFY2(only.Original.Min == *o.first && only.Original.Max == *o.second, qPrintable(run));
            // Built without decoded values, the decoded outline is empty (Min above Max) and the
            // difference is 0.
            QVERIFY2(only.Decoded.Min > only.Decoded.Max && only.Difference == 0, qPrintable(run));
        }
        // An empty run, or one outside the values, holds nothing.
        for (const auto& [from, to] : {std::pair<int64_t, int64_t>{10, 10}, {n, n + 5}, {-5, 0}}) {
            const tOutline none = both.Range(from, to);
            QVERIFY(none.Original.Min > none.Original.Max && none.Difference == 0);
        }
    }

    // Worked levels: an offset of 0.01 gives 20·log10(0.01) = -40 dB, and -0.5 gives 20·log10(0.5)
    // = -6.0206 dB. An offset of 0.00002 gives about -93.98 dB, which lies at or below kFloorDb
    // and so is not drawn. An exact decode gives -inf.
    void theDifferenceLaneShowsTheDecodedFormsError_data() {
        QTest::addColumn<float>("offset");  // added to every decoded value; 0: an exact decode
        QTest::addColumn<double>("db");
        QTest::newRow("exact") << 0.0f << -std::numeric_limits<double>::infinity();
        QTest::newRow("-40 dB") << 0.01f << -40.0;
        QTest::newRow("-6 dB") << -0.5f << -6.0206;
        QTest::newRow("under the floor") << 0.00002f << -93.98;
    }
    void theDifferenceLaneShowsTheDecodedFormsError() {
        QFETCH(float, offset);
        QFETCH(double, db);
        // Values on a grid of 2^-10, so that adding the offset is exact enough.
        std::vector<float> original(20000);
        // i % 512 − 256 runs from -256 to 255, so the values lie on steps of 1/1024 from -0.25 to
        // about 0.249.
        for (size_t i = 0; i < original.size(); ++i) original[i] = float(int(i % 512) - 256) / 1024.0f;
        std::vector<float> decoded = original;
        for (float& v : decoded) v += offset;
        tWaveformView view(nullptr);
        view.resize(400, 300);
        view.ShowValues(original, decoded);
        const QRect lane = view.DifferenceLane();
        QVERIFY(lane.height() >= 40);
        QVERIFY(lane.top() > view.WaveLane(0).bottom());
        for (float value : view.DifferenceDb()) {
            if (std::isinf(db)) QVERIFY(std::isinf(value) && value < 0);
            else QVERIFY2(std::abs(value - db) < 0.01, qPrintable(QString::number(value)));
        }
        // In the picture: each column's peak in the difference's colour, as
        // far below the lane's top as the scale puts it; nothing under the floor.
        const QImage image = view.grab().toImage();
        const QColor colour = tWaveformView::Legend()[2].Colour;
        // The negated test also sends -inf to this branch, so an exact decode draws nothing in the
        // lane.
        if (!(db > tWaveformView::kFloorDb)) {
            QVERIFY(!Has(image, lane, colour));
            return;
        }
        // The scale is linear in dB, with 0 dB at the lane's top and kFloorDb at its bottom.
        const double expectedY = lane.top() + db / tWaveformView::kFloorDb * lane.height();
        // Every 37th column is checked, skipping the first 120 and last 60 pixels of the lane.
        for (int x = lane.left() + 120; x < lane.right() - 60; x += 37) {  // clear of the lane's labels
            int top = -1;
            for (int y = lane.top(); y <= lane.bottom() && top < 0; ++y)
                if (image.pixelColor(x, y) == colour) top = y;
            QVERIFY2(top >= 0 && std::abs(top - expectedY) <= 1.0, qPrintable(QString("%1: %2").arg(x).arg(top)));
        }
    }

    // One value changed by 0.1 gives 20·log10(0.1) = -20 dB in the column holding it. Every other
    // column has no difference and so -inf.
    void aDifferenceInOneValueShowsInItsColumnOnly() {
        std::vector<float> original = Signal(50000, 9);
        std::vector<float> decoded = original;
        const int64_t changed = 31337;
        decoded[size_t(changed)] += 0.1f;
        tWaveformView view(nullptr);
        view.resize(500, 300);
        view.ShowValues(original, decoded);
        const int column = ExpectedColumn(view, changed);
        for (int c = 0; c < view.Columns(); ++c) {
            const float value = view.DifferenceDb()[size_t(c)];
            if (c == column) QVERIFY(std::abs(value - -20.0) < 0.01);
            else QVERIFY(std::isinf(value));
        }
    }

    // The playhead draws in its own colour, in the column of its value. Before any SetPlayhead,
    // none is drawn.
    void thePlayheadStandsAtItsValuesColumn() {
        tWaveformView view(nullptr);
        view.resize(300, 200);
        view.ShowValues(Signal(9000, 10), {});
        const QColor colour = tWaveformView::PlayheadColour();
        const int y = view.WaveLane(0).center().y();
        const int left = view.WaveLane(0).left();
        QVERIFY(ColumnsIn(view.grab().toImage(), y, 0, view.width(), colour).empty());
        for (int64_t value : {int64_t{0}, int64_t{4321}, int64_t{8999}}) {
            view.SetPlayhead(value);
            QCOMPARE(view.Playhead(), value);
            QCOMPARE(ColumnsIn(view.grab().toImage(), y, 0, view.width(), colour),
                     std::vector<int>{left + ExpectedColumn(view, value)});
        }
        // Zoomed in on other values it is out of sight; -1 or a value past
        // the end takes it away.
        view.SetPlayhead(100);
        view.SetView(5000, 1000);
        QVERIFY(ColumnsIn(view.grab().toImage(), y, 0, view.width(), colour).empty());
        view.SetView(0, 1000);
        QCOMPARE(ColumnsIn(view.grab().toImage(), y, 0, view.width(), colour),
                 std::vector<int>{left + ExpectedColumn(view, 100)});
        // 9000 is one past the last value, so the playhead is cleared and reads back -1.
        view.SetPlayhead(9000);
        QCOMPARE(view.Playhead(), int64_t{-1});
        QVERIFY(ColumnsIn(view.grab().toImage(), y, 0, view.width(), colour).empty());
    }

    // Showing the same sample again keeps its view and playhead. A different sample shows whole
    // with no playhead, and nullptr clears the view and its legend.
    void theSameSampleShownAgainKeepsItsViewAndAnotherShowsWhole() {
        tModSample a, b;
        MakeSample(a, 8000, true, false, 0, 0, 0);
        MakeSample(b, 8000, true, false, 0, 0, 0);
        tWaveformView view(nullptr);
        view.resize(300, 200);
        view.ShowSample(&a);
        view.SetView(1000, 500);
        view.SetPlayhead(1200);
        const tMemoryStream kept;  // a pass hands it back kept as deltas: no bitstream
        view.ShowSample(&a, &kept);
        QCOMPARE(view.ViewStart(), 1000.0);
        QCOMPARE(view.ViewSpan(), 500.0);
        QCOMPARE(view.Playhead(), int64_t{1200});
        view.ShowSample(&b);
        QCOMPARE(view.ViewStart(), 0.0);
        QCOMPARE(view.ViewSpan(), 8000.0);
        QCOMPARE(view.Playhead(), int64_t{-1});
        view.ShowSample(nullptr);
        QCOMPARE(view.Length(), int64_t{0});
        QVERIFY(view.ShownLegend().empty());
    }

    void twiceTheScaleDrawsEveryDevicePixelColumn() {
        // ctest runs this once more with QT_SCALE_FACTOR=2.
        tWaveformView view(nullptr);
        // Only meaningful when the device pixel ratio is 2. Otherwise the test is skipped.
        if (view.devicePixelRatioF() != 2) QSKIP("needs QT_SCALE_FACTOR=2");
        view.resize(302, 200);
        view.ShowValues(Signal(20000, 11), Signal(20000, 11), false, {1, 5000, 5000});
        // The columns are device pixels: twice as many as the widget's.
        QCOMPARE(view.Columns(), 600);
        const QImage image = view.grab().toImage();
        QCOMPARE(image.width(), 604);
        // The marks, each a device pixel wide, in the columns of the loop's
        // first and last values.
        const QColor loop = tWaveformView::Legend()[3].Colour;
        const int y = 2 * view.WaveLane(0).center().y();
        // The loop runs from value 5000 to 9999 of 20000. Their columns are floor(5000.5 / 20000 ·
        // 600) = 150 and floor(9999.5 / 20000 · 600) = 299. Both are offset by the 2 device pixels
        // before the lane.
        QCOMPARE(ColumnsIn(image, y, 0, image.width(), loop), (std::vector<int>{2 + 150, 2 + 299}));
        for (int c = 0; c < view.Columns(); c += 7) {
            const auto [from, to] = view.ColumnValues(c);
            // 20000 values over 600 columns is 33.33 per column, so each column holds 33 or 34.
            QVERIFY(to - from == 33 || to - from == 34);
        }
    }
};

// Widgets need a QApplication to exist before any view is built. qExec then runs every private
// slot of the test object, passing the command line to Qt Test.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    WaveformTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "waveform_test.moc"
