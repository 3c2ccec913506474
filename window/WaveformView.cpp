#include "window/WaveformView.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/xm/ModSampleU.h"
#include "core/ogg/OggDecoder.h"

// ---------------------------------------------------------------------------

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr tMinMax kNone{kInf, -kInf};
constexpr tOutline kEmpty{kNone, kNone, 0};

void Take(tMinMax& into, const tMinMax& m) {
    into.Min = std::min(into.Min, m.Min);
    into.Max = std::max(into.Max, m.Max);
}

void Take(tOutline& into, const tOutline& o) {
    Take(into.Original, o.Original);
    Take(into.Decoded, o.Decoded);
    into.Difference = std::max(into.Difference, o.Difference);
}

}  // namespace

void tOutlinePyramid::Build(const float* original, const float* decoded, int64_t n) {
    original_ = original;
    decoded_ = decoded;
    n_ = std::max<int64_t>(0, n);
    levels_.clear();
    if (n_ == 0) return;
    constexpr int64_t block = int64_t{1} << kBlockShift;
    std::vector<tOutline> level(static_cast<size_t>((n_ + block - 1) >> kBlockShift));
    for (size_t k = 0; k < level.size(); ++k) {
        const auto from = static_cast<int64_t>(k) << kBlockShift;
        level[k] = Scan(from, std::min(n_, from + block));
    }
    levels_.push_back(std::move(level));
    while (levels_.back().size() > 1) {
        const std::vector<tOutline>& below = levels_.back();
        std::vector<tOutline> up((below.size() + 1) / 2);
        for (size_t k = 0; k < up.size(); ++k) {
            up[k] = below[2 * k];
            if (2 * k + 1 < below.size()) Take(up[k], below[2 * k + 1]);
        }
        levels_.push_back(std::move(up));
    }
}

tOutline tOutlinePyramid::Scan(int64_t from, int64_t to) const {
    // Two running minima and maxima each, so that the loop does not wait on
    // one comparison after another.
    tOutline r[2] = {kEmpty, kEmpty};
    int64_t i = from;
    if (!decoded_) {
        for (; i + 2 <= to; i += 2)
            for (int k = 0; k < 2; ++k) {
                const float v = original_[i + k];
                r[k].Original.Min = std::min(r[k].Original.Min, v);
                r[k].Original.Max = std::max(r[k].Original.Max, v);
            }
        for (; i < to; ++i) Take(r[0].Original, {original_[i], original_[i]});
    } else {
        auto take = [&](tOutline& o, float v, float d) {
            o.Original.Min = std::min(o.Original.Min, v);
            o.Original.Max = std::max(o.Original.Max, v);
            o.Decoded.Min = std::min(o.Decoded.Min, d);
            o.Decoded.Max = std::max(o.Decoded.Max, d);
            o.Difference = std::max(o.Difference, std::fabs(v - d));
        };
        for (; i + 2 <= to; i += 2)
            for (int k = 0; k < 2; ++k) take(r[k], original_[i + k], decoded_[i + k]);
        for (; i < to; ++i) take(r[0], original_[i], decoded_[i]);
    }
    Take(r[0], r[1]);
    return r[0];
}

tOutline tOutlinePyramid::Range(int64_t from, int64_t to) const {
    from = std::max<int64_t>(0, from);
    to = std::min(n_, to);
    if (from >= to) return kEmpty;
    // The whole blocks [i, j) of level 0 come from the levels; the values
    // before and after them are read.
    int64_t i = (from + (int64_t{1} << kBlockShift) - 1) >> kBlockShift;
    int64_t j = to >> kBlockShift;
    if (i >= j) return Scan(from, to);
    tOutline r = kEmpty;
    if (from < (i << kBlockShift)) Take(r, Scan(from, i << kBlockShift));
    if ((j << kBlockShift) < to) Take(r, Scan(j << kBlockShift, to));
    // Each level takes the odd block at either end; what is left pairs up
    // into whole blocks of the next level.
    for (size_t level = 0; i < j; ++level, i >>= 1, j >>= 1) {
        const std::vector<tOutline>& blocks = levels_[level];
        if (i & 1) Take(r, blocks[static_cast<size_t>(i++)]);
        if (j & 1) Take(r, blocks[static_cast<size_t>(--j)]);
    }
    return r;
}

// ---------------------------------------------------------------------------

namespace {

// A neutral light panel; each series in a colour of its own.
const QColor kPanel(241, 242, 245);
const QColor kLaneFill(252, 252, 253);
const QColor kLaneEdge(218, 221, 228);
const QColor kGrid(232, 234, 239);
const QColor kAxis(196, 201, 210);
const QColor kText(84, 90, 102);
const QColor kFaintText(128, 134, 146);

constexpr int kLaneGap = 6;         // between the two channels' lanes
constexpr int kDifferenceGap = 10;  // above the difference lane

}  // namespace

tWaveformView::tWaveformView(QWidget* parent) : QWidget(parent) {
    setObjectName("WaveformView");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip("Wheel: zoom around the pointer. Drag: scroll. Double-click: the whole sample.");
}

const std::vector<tWaveformView::tLegendEntry>& tWaveformView::Legend() {
    static const std::vector<tLegendEntry> legend = {
        {"original", QColor(92, 138, 230)},
        {"decoded", QColor(236, 106, 20)},
        {"difference", QColor(208, 48, 110)},
        {"loop", QColor(28, 150, 96)},
    };
    return legend;
}

QColor tWaveformView::PlayheadColour() { return QColor(32, 36, 44); }

std::vector<tWaveformView::tLegendEntry> tWaveformView::ShownLegend() const {
    std::vector<tLegendEntry> shown;
    if (length_ == 0) return shown;
    const auto& legend = Legend();
    shown.push_back(legend[0]);
    if (!decoded_.empty()) {
        shown.push_back(legend[1]);
        shown.push_back(legend[2]);
    }
    if (LoopValues().second > 0) shown.push_back(legend[3]);
    return shown;
}

std::pair<int64_t, int64_t> tWaveformView::LoopValues() const {
    // As a player takes it: a loop that lies outside the values or has no
    // length is none.
    if (loop_.Type != 1 && loop_.Type != 2) return {0, 0};
    const int64_t start = std::max<int64_t>(0, loop_.Start);
    const int64_t end = std::min(length_, start + std::max<int64_t>(0, loop_.Length));
    if (end - start < 1) return {0, 0};
    return {start, end};
}

void tWaveformView::ShowSample(const tModSample* sample, const tMemoryStream* compressed) {
    if (!sample) {
        Show(nullptr, {}, {}, false, {});
        return;
    }
    std::vector<float> original = ScaledValues(sample->RawData.Memory(), sample->RawData.GetSize(), sample->SixteenBit);
    std::vector<float> decoded;
    if (compressed && compressed->GetSize() > 0) {
        tMemoryStream values;
        DecodeOggData(*sample, *compressed, values);
        decoded = ScaledValues(values.Memory(), values.GetSize(), sample->SixteenBit);
        decoded.resize(std::min(decoded.size(), original.size()));
    }
    // The header counts the loop in bytes.
    const int width = sample->SixteenBit ? 2 : 1;
    const tLoop loop{sample->LoopType & 3, int64_t{sample->LoopStart} / width, int64_t{sample->LoopLength} / width};
    Show(sample, std::move(original), std::move(decoded), sample->Stereo, loop);
}

QString tWaveformView::Message() const {
    return identity_ && length_ == 0 ? QString("Empty sample: it holds no values") : QString();
}

void tWaveformView::ShowValues(std::vector<float> original, std::vector<float> decoded, bool stereo, tLoop loop) {
    Show(nullptr, std::move(original), std::move(decoded), stereo, loop);
}

void tWaveformView::Show(const void* identity, std::vector<float> original, std::vector<float> decoded, bool stereo,
                         tLoop loop) {
    const int64_t length = static_cast<int64_t>(original.size()) / (stereo ? 2 : 1);
    const bool same = identity != nullptr && identity == identity_ && length == length_;
    identity_ = identity;
    original_ = std::move(original);
    decoded_ = std::move(decoded);
    stereo_ = stereo;
    length_ = length;
    loop_ = loop;
    // A decoded form that stops short goes on as silence, as a player stores it.
    if (!decoded_.empty()) decoded_.resize(original_.size(), 0.0f);
    const int channels = Channels();
    pyramids_.assign(static_cast<size_t>(channels), {});
    for (int c = 0; c < channels; ++c)
        pyramids_[static_cast<size_t>(c)].Build(original_.data() + c * length_,
                                                 decoded_.empty() ? nullptr : decoded_.data() + c * length_, length_);
    ++data_;
    if (same) {
        SetView(viewStart_, viewSpan_);
    } else {
        viewStart_ = 0;
        viewSpan_ = static_cast<double>(length_);
        playhead_ = -1;
        dragging_ = false;
    }
    UpdateCursor();
    Changed();
}

// ---------------------------------------------------------------------------
// The view.

void tWaveformView::SetView(double start, double span) {
    const auto n = static_cast<double>(length_);
    span = std::clamp(span, std::min(n, kMinSpan), n);
    start = std::clamp(start, 0.0, n - span);
    if (start == viewStart_ && span == viewSpan_) return;
    viewStart_ = start;
    viewSpan_ = span;
    UpdateCursor();
    Changed();
}

void tWaveformView::SetPlayhead(int64_t value) {
    if (value < 0 || value >= length_) value = -1;
    if (value == playhead_) return;
    playhead_ = value;
    update();
}

void tWaveformView::Changed() {
    pictureValid_ = false;
    update();
}

void tWaveformView::UpdateCursor() {
    if (dragging_) setCursor(Qt::ClosedHandCursor);
    else if (Zoomed()) setCursor(Qt::OpenHandCursor);
    else unsetCursor();
}

void tWaveformView::wheelEvent(QWheelEvent* event) {
    const QRectF plot = Plot();
    if (length_ == 0 || plot.width() <= 0) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    const bool sideways = delta.x() != 0 || (event->modifiers() & Qt::ShiftModifier);
    if (sideways) {
        // A tilt, or Shift with the wheel: a tenth of the view a notch.
        const int notches = delta.x() != 0 ? delta.x() : delta.y();
        SetView(viewStart_ - notches / 120.0 * viewSpan_ / 10, viewSpan_);
    } else if (delta.y() != 0) {
        // The value under the pointer stays under it.
        const double at = std::clamp((event->position().x() - plot.left()) / plot.width(), 0.0, 1.0);
        const double value = viewStart_ + at * viewSpan_;
        const auto n = static_cast<double>(length_);
        const double span = std::clamp(viewSpan_ * std::pow(0.8, delta.y() / 120.0), std::min(n, kMinSpan), n);
        SetView(value - at * span, span);
    }
    event->accept();
}

void tWaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && Zoomed()) {
        dragging_ = true;
        pressX_ = event->position().x();
        pressStart_ = viewStart_;
        UpdateCursor();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void tWaveformView::mouseMoveEvent(QMouseEvent* event) {
    const QRectF plot = Plot();
    if (dragging_ && plot.width() > 0) {
        SetView(pressStart_ - (event->position().x() - pressX_) / plot.width() * viewSpan_, viewSpan_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void tWaveformView::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        UpdateCursor();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void tWaveformView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
        ShowWhole();
        UpdateCursor();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void tWaveformView::resizeEvent(QResizeEvent* event) {
    pictureValid_ = false;
    QWidget::resizeEvent(event);
}

void tWaveformView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::EnabledChange)
        pictureValid_ = false;
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// Geometry and the columns.

double tWaveformView::DevicePixelRatio() const { return std::max(1.0, devicePixelRatioF()); }

QRectF tWaveformView::Plot() const {
    const int top = kLegendHeight + kMargin;
    return QRectF(1, top, std::max(0, width() - 2), std::max(0, height() - 1 - kMargin - top));
}

QRect tWaveformView::DifferenceLane() const {
    if (decoded_.empty()) return {};
    const QRect plot = Plot().toRect();
    // About a third of the height, enough for its scale.
    const int lane = plot.height() < 120 ? plot.height() / 3 : std::clamp(plot.height() * 3 / 10, 40, 150);
    return QRect(plot.left(), plot.bottom() + 1 - lane, plot.width(), lane);
}

QRect tWaveformView::WaveLane(int channel) const {
    QRect area = Plot().toRect();
    if (!decoded_.empty()) area.setBottom(DifferenceLane().top() - kDifferenceGap - 1);
    if (!stereo_) return area;
    const int lane = (area.height() - kLaneGap) / 2;
    return QRect(area.left(), channel == 0 ? area.top() : area.bottom() + 1 - lane, area.width(), lane);
}

int tWaveformView::Columns() const {
    return std::max(0, static_cast<int>(std::lround(Plot().width() * DevicePixelRatio())));
}

void tWaveformView::EnsureColumns() const {
    const int count = Columns();
    tColumnCache& k = columns_;
    if (k.Count == count && k.Start == viewStart_ && k.Span == viewSpan_ && k.Data == data_) return;
    k.Count = count;
    k.Start = viewStart_;
    k.Span = viewSpan_;
    k.Data = data_;
    k.Bounds.assign(static_cast<size_t>(count) + 1, 0);
    const int channels = Channels();
    for (int c = 0; c < 2; ++c) {
        k.Outline[c].assign(c < channels ? static_cast<size_t>(count) : 0, kNone);
        k.Decoded[c].assign(c < channels && !decoded_.empty() ? static_cast<size_t>(count) : 0, kNone);
    }
    k.DifferenceDb.assign(decoded_.empty() ? 0 : static_cast<size_t>(count), -kInf);
    if (count == 0 || length_ == 0) return;
    // Column c holds the values whose place (the middle of their span) lies
    // in [start + c * perColumn, start + (c + 1) * perColumn).
    const double perColumn = viewSpan_ / count;
    for (int c = 0; c <= count; ++c)
        k.Bounds[static_cast<size_t>(c)] =
            std::clamp(static_cast<int64_t>(std::ceil(viewStart_ + c * perColumn - 0.5)), int64_t{0}, length_);
    for (int c = 0; c < count; ++c) {
        const auto i = static_cast<size_t>(c);
        const int64_t from = k.Bounds[i], to = k.Bounds[i + 1];
        if (from >= to) continue;
        float peak = 0;
        for (int ch = 0; ch < channels; ++ch) {
            const auto h = static_cast<size_t>(ch);
            const tOutline o = pyramids_[h].Range(from, to);
            k.Outline[ch][i] = o.Original;
            if (decoded_.empty()) continue;
            k.Decoded[ch][i] = o.Decoded;
            peak = std::max(peak, o.Difference);
        }
        if (!decoded_.empty() && peak > 0) k.DifferenceDb[i] = 20 * std::log10(peak);
    }
}

std::pair<int64_t, int64_t> tWaveformView::ColumnValues(int column) const {
    EnsureColumns();
    if (column < 0 || column >= columns_.Count) return {0, 0};
    return {columns_.Bounds[static_cast<size_t>(column)], columns_.Bounds[static_cast<size_t>(column) + 1]};
}

const std::vector<tMinMax>& tWaveformView::Outline(int channel) const {
    EnsureColumns();
    return columns_.Outline[std::clamp(channel, 0, 1)];
}

const std::vector<tMinMax>& tWaveformView::DecodedOutline(int channel) const {
    EnsureColumns();
    return columns_.Decoded[std::clamp(channel, 0, 1)];
}

const std::vector<float>& tWaveformView::DifferenceDb() const {
    EnsureColumns();
    return columns_.DifferenceDb;
}

int tWaveformView::ColumnOf(int64_t value) const {
    EnsureColumns();
    const auto& bounds = columns_.Bounds;
    if (columns_.Count > 0 && value >= bounds.front() && value < bounds.back())
        return static_cast<int>(std::upper_bound(bounds.begin(), bounds.end(), value) - bounds.begin()) - 1;
    if (viewSpan_ <= 0) return -1;
    return static_cast<int>(std::floor((static_cast<double>(value) + 0.5 - viewStart_) / viewSpan_ * columns_.Count));
}

// ---------------------------------------------------------------------------
// Drawing. Everything but the playhead is drawn once per change into
// picture_: with QPainter the panel, the lanes and their grids; then the
// series, one run of pixels per device pixel column written straight into
// the picture (QPainter fills a run one pixel wide a row at a time, tens of
// times slower: a redraw would take tens of milliseconds); then with
// QPainter again the marks and the labels over them.

namespace {

// Rows of one device pixel column, in device pixels; none when Top > Bottom.
struct tSpan {
    double Top = 1, Bottom = 0;
    bool Drawn() const { return Top <= Bottom; }
    void Take(double y) {
        if (!Drawn()) Top = Bottom = y;
        Top = std::min(Top, y);
        Bottom = std::max(Bottom, y);
    }
};

// Each span made to reach halfway to a neighbour that does not overlap it,
// so that a signal moving faster than a column stays joined up.
void Join(std::vector<tSpan>& spans) {
    const std::vector<tSpan> own = spans;
    for (size_t c = 0; c < own.size(); ++c) {
        const tSpan& s = own[c];
        if (!s.Drawn()) continue;
        for (size_t n : {c - 1, c + 1}) {
            if (n >= own.size() || !own[n].Drawn()) continue;
            if (own[n].Top > s.Bottom) spans[c].Bottom = std::max(spans[c].Bottom, (s.Bottom + own[n].Top) / 2);
            if (own[n].Bottom < s.Top) spans[c].Top = std::min(spans[c].Top, (s.Top + own[n].Bottom) / 2);
        }
    }
}

// Each span widened to those of the columns within reach on either side: a
// line drawn with a pen that many columns wider.
void Widen(std::vector<tSpan>& spans, int reach) {
    const std::vector<tSpan> own = spans;
    const auto n = static_cast<int>(own.size());
    for (int c = 0; c < n; ++c) {
        if (!own[static_cast<size_t>(c)].Drawn()) continue;
        for (int k = std::max(0, c - reach); k <= std::min(n - 1, c + reach); ++k)
            if (own[static_cast<size_t>(k)].Drawn()) {
                spans[static_cast<size_t>(c)].Take(own[static_cast<size_t>(k)].Top);
                spans[static_cast<size_t>(c)].Take(own[static_cast<size_t>(k)].Bottom);
            }
    }
}

// The pixels of a picture, for runs down its device pixel columns.
class tPixels {
public:
    explicit tPixels(QImage& image)
        : bits_(image.bits()), stride_(image.bytesPerLine()), width_(image.width()), height_(image.height()) {}
    // Column left + c of each span, from pad above it to pad below, at least
    // thick rows, within rows [clipTop, clipEnd); alpha under 255 blends.
    void Runs(int left, const std::vector<tSpan>& spans, double pad, int thick, int clipTop, int clipEnd,
              QColor colour, int alpha = 255) {
        colour.setAlpha(alpha);
        const QRgb source = qPremultiply(colour.rgba());
        const uint keep = 255 - static_cast<uint>(alpha);
        clipTop = std::max(0, clipTop);
        clipEnd = std::min(height_, clipEnd);
        for (size_t c = 0; c < spans.size(); ++c) {
            const int x = left + static_cast<int>(c);
            if (!spans[c].Drawn() || x < 0 || x >= width_) continue;
            const double top = spans[c].Top - pad, bottom = spans[c].Bottom + pad;
            auto from = static_cast<int>(std::floor(top)), to = static_cast<int>(std::ceil(bottom));
            if (to - from < thick) {
                from = static_cast<int>(std::lround((top + bottom - thick) / 2));
                to = from + thick;
            }
            from = std::max(from, clipTop);
            to = std::min(to, clipEnd);
            uchar* at = bits_ + static_cast<qsizetype>(from) * stride_ + static_cast<qsizetype>(x) * 4;
            for (int y = from; y < to; ++y, at += stride_) {
                auto* pixel = reinterpret_cast<QRgb*>(at);
                *pixel = keep == 0 ? source : source + Scaled(*pixel, keep);
            }
        }
    }

private:
    // Each channel of a premultiplied pixel times k / 256.
    static QRgb Scaled(QRgb p, uint k) {
        const uint rb = ((p & 0xff00ffu) * k >> 8) & 0xff00ffu;
        const uint ag = ((p >> 8 & 0xff00ffu) * k) & 0xff00ff00u;
        return rb | ag;
    }
    uchar* bits_;
    qsizetype stride_;
    int width_, height_;
};

// The straight lines between the values in view through the columns they
// cross: value i's place lies (i + 0.5 - start) * count / span columns in;
// row gives a value's row.
template <class tRow>
std::vector<tSpan> LineSpans(const float* values, int64_t length, double start, double span, int count, tRow row) {
    std::vector<tSpan> spans(static_cast<size_t>(std::max(0, count)));
    const double perValue = count / span;
    auto x = [&](int64_t i) { return (static_cast<double>(i) + 0.5 - start) * perValue; };
    auto take = [&](int c, double y) {
        if (c >= 0 && c < count) spans[static_cast<size_t>(c)].Take(y);
    };
    const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(std::floor(start - 0.5)));
    const int64_t to = std::min(length, static_cast<int64_t>(std::ceil(start + span + 0.5)) + 1);
    for (int64_t i = from; i < to; ++i) {
        const double x0 = x(i), y0 = row(values[i]);
        take(static_cast<int>(std::floor(x0)), y0);
        if (i + 1 >= to) break;
        // Where the line to the next value crosses the columns' edges.
        const double x1 = x(i + 1), y1 = row(values[i + 1]);
        const int last = std::min(count, static_cast<int>(std::ceil(x1)) - 1);
        for (int c = std::max(0, static_cast<int>(std::floor(x0)) + 1); c <= last; ++c) {
            const double y = y0 + (y1 - y0) * (c - x0) / (x1 - x0);
            take(c - 1, y);
            take(c, y);
        }
    }
    return spans;
}

QFont SmallFont(QFont font) {
    font.setPixelSize(11);
    return font;
}

// Text over a lane, on a patch of the lane's colour so grid and signal do
// not cross it.
void Label(QPainter& p, const QRectF& box, int align, const QString& text, const QColor& colour) {
    const QRectF r = p.fontMetrics().boundingRect(box.toRect(), align, text).toRectF().adjusted(-3, 0, 3, 0);
    QColor patch = kLaneFill;
    patch.setAlpha(220);
    p.setPen(Qt::NoPen);
    p.setBrush(patch);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawRoundedRect(r, 3, 3);
    p.setPen(colour);
    p.drawText(box, align, text);
}

QString Count(int64_t n) { return QLocale().toString(static_cast<qlonglong>(n)); }

// Rows [first, end) of device pixels a rectangle covers.
std::pair<int, int> DeviceRows(const QRect& r, double dpr) {
    return {static_cast<int>(std::lround(r.top() * dpr)), static_cast<int>(std::lround((r.top() + r.height()) * dpr))};
}

}  // namespace

void tWaveformView::paintEvent(QPaintEvent*) {
    const double dpr = DevicePixelRatio();
    const QSize pixels(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
    if (!pictureValid_ || picture_.size() != pixels || picture_.devicePixelRatio() != dpr) {
        if (picture_.size() != pixels) picture_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        picture_.setDevicePixelRatio(dpr);
        DrawPicture(picture_);
        pictureValid_ = true;
    }
    QPainter p(this);
    p.drawImage(0, 0, picture_);
    DrawPlayhead(p);
}

void tWaveformView::DrawPicture(QImage& image) const {
    const QRectF plot = Plot();
    const bool drawn = length_ > 0 && plot.width() > 0 && plot.height() > 0;
    {
        QPainter p(&image);
        p.fillRect(rect(), kPanel);
        p.setFont(SmallFont(font()));
        DrawLegend(p);
        if (plot.width() <= 0 || plot.height() <= 0) return;
        auto lane = [&](const QRect& r) {
            p.fillRect(r, kLaneFill);
            p.setPen(QPen(kLaneEdge, 0));
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(r).adjusted(-0.5, -0.5, 0.5, 0.5));
        };
        for (int c = 0; c < Channels(); ++c) lane(WaveLane(c));
        if (!decoded_.empty()) lane(DifferenceLane());
        if (!Message().isEmpty())
            Label(p, QRectF(WaveLane(0)), Qt::AlignCenter, Message(), kText);
        if (!drawn) return;
        for (int c = 0; c < Channels(); ++c) DrawGrid(p, c);
        if (!decoded_.empty()) DrawDifferenceScale(p, false);
    }
    EnsureColumns();
    for (int c = 0; c < Channels(); ++c) DrawWave(image, c);
    if (!decoded_.empty()) DrawDifference(image);
    QPainter p(&image);
    p.setFont(SmallFont(font()));
    if (stereo_)
        for (int c = 0; c < Channels(); ++c)
            Label(p, QRectF(WaveLane(c)).adjusted(5, 2, -5, -2), Qt::AlignLeft | Qt::AlignTop, c == 0 ? "L" : "R", kText);
    DrawLoop(p);
    if (!decoded_.empty()) DrawDifferenceScale(p, true);
}

void tWaveformView::DrawLegend(QPainter& p) const {
    int x = 6;
    const QFontMetrics metrics = p.fontMetrics();
    for (const auto& entry : ShownLegend()) {
        p.fillRect(x, kLegendHeight / 2 - 2, 12, 5, entry.Colour);
        x += 16;
        p.setPen(kText);
        const int width = metrics.horizontalAdvance(entry.Name);
        p.drawText(QRect(x, 1, width + 2, kLegendHeight - 2), Qt::AlignLeft | Qt::AlignVCenter, entry.Name);
        x += width + 12;
    }
    if (length_ == 0) return;
    // At the right: which values are in view, where there is room.
    QString range;
    if (!Zoomed()) {
        range = Count(length_) + (length_ == 1 ? " value" : " values");
    } else {
        const auto first = static_cast<int64_t>(std::ceil(viewStart_ - 0.5));
        const auto end = static_cast<int64_t>(std::ceil(viewStart_ + viewSpan_ - 0.5));
        range = Count(first) + QString::fromUtf8("\u2013") + Count(end - 1) + " of " + Count(length_);
    }
    const int right = width() - 6;
    if (right - metrics.horizontalAdvance(range) > x) {
        p.setPen(kFaintText);
        p.drawText(QRect(x, 1, right - x, kLegendHeight - 2), Qt::AlignRight | Qt::AlignVCenter, range);
    }
}

void tWaveformView::DrawGrid(QPainter& p, int channel) const {
    // Half scale both ways, and the centre line.
    const QRect lane = WaveLane(channel);
    const QRectF plot = Plot();
    auto y = [&](double v) { return lane.top() + (1 - v) * 0.5 * lane.height(); };
    p.setPen(QPen(kGrid, 0));
    for (double v : {0.5, -0.5}) p.drawLine(QPointF(plot.left(), y(v)), QPointF(plot.right(), y(v)));
    p.setPen(QPen(kAxis, 0));
    p.drawLine(QPointF(plot.left(), y(0)), QPointF(plot.right(), y(0)));
    // The loop's values, shaded.
    const auto [start, end] = LoopValues();
    if (end <= start) return;
    const double dpr = DevicePixelRatio();
    const int count = Columns();
    const int first = std::max(0, ColumnOf(start)), last = std::min(count - 1, ColumnOf(end - 1));
    if (first > last) return;
    QColor shade = Legend()[3].Colour;
    shade.setAlpha(22);
    p.fillRect(QRectF(plot.left() + first / dpr, lane.top(), (last + 1 - first) / dpr, lane.height()), shade);
}

void tWaveformView::DrawWave(QImage& image, int channel) const {
    const QRect lane = WaveLane(channel);
    if (lane.height() <= 0) return;
    const double dpr = DevicePixelRatio();
    const int left = static_cast<int>(std::lround(Plot().left() * dpr));
    const auto [rowFrom, rowEnd] = DeviceRows(lane, dpr);
    auto y = [&](double v) { return (lane.top() + (1 - v) * 0.5 * lane.height()) * dpr; };
    const int line = std::max(1, static_cast<int>(std::lround(dpr)));
    const QColor original = Legend()[0].Colour, decoded = Legend()[1].Colour;
    const float* values = original_.data() + channel * length_;
    const float* decodedValues = decoded_.empty() ? nullptr : decoded_.data() + channel * length_;
    tPixels pixels(image);
    // Per column the rows from its value high down to its value low.
    auto spansOf = [&](const std::vector<tMinMax>& m, float tMinMax::*high, float tMinMax::*low) {
        std::vector<tSpan> spans(m.size());
        for (size_t c = 0; c < m.size(); ++c)
            if (m[c].Min <= m[c].Max) spans[c] = {y(m[c].*high), y(m[c].*low)};
        return spans;
    };
    if (ByColumns()) {
        // The original: per column a run from the lowest value to the highest,
        // joined to its neighbours, a pixel more each way so that the decoded
        // line over it leaves it in sight. Where a column holds few values
        // the signal reads as a line, and each run takes in its neighbours'
        // too: a line of a wider pen.
        std::vector<tSpan> spans = spansOf(columns_.Outline[channel], &tMinMax::Max, &tMinMax::Min);
        Join(spans);
        if (viewSpan_ < 16.0 * Columns()) Widen(spans, line);
        pixels.Runs(left, spans, line, 1, rowFrom, rowEnd, original);
        if (!decodedValues) return;
        // The decoded form: its highest and its lowest value per column, each
        // a line a pixel wide.
        for (float tMinMax::*edge : {&tMinMax::Max, &tMinMax::Min}) {
            spans = spansOf(columns_.Decoded[channel], edge, edge);
            Join(spans);
            pixels.Runs(left, spans, 0, line, rowFrom, rowEnd, decoded);
        }
        return;
    }
    // Fewer values than columns: the straight lines between them, the
    // original's area down to the centre line shaded, and where a value has
    // room, a dot on it.
    auto lineSpans = [&](const float* v) {
        return LineSpans(v, length_, viewStart_, viewSpan_, Columns(), [&](float value) { return y(value); });
    };
    const double centre = y(0);
    std::vector<tSpan> spans = lineSpans(values);
    std::vector<tSpan> area(spans.size());
    for (size_t c = 0; c < spans.size(); ++c)
        if (spans[c].Drawn()) {
            const double middle = (spans[c].Top + spans[c].Bottom) / 2;
            area[c] = {std::min(middle, centre), std::max(middle, centre)};
        }
    pixels.Runs(left, area, 0, 0, rowFrom, rowEnd, original, 64);
    Widen(spans, line);
    pixels.Runs(left, spans, 0.6 * line, 1, rowFrom, rowEnd, original);
    const double perValue = Plot().width() / viewSpan_;
    const bool dots = perValue >= 6;
    const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(std::floor(viewStart_)));
    const int64_t to = std::min(length_, static_cast<int64_t>(std::ceil(viewStart_ + viewSpan_)));
    auto drawDots = [&](const float* v, const QColor& colour, double radius) {
        QPainter p(&image);
        p.setClipRect(lane);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        for (int64_t i = from; i < to; ++i)
            p.drawEllipse(QPointF(Plot().left() + (static_cast<double>(i) + 0.5 - viewStart_) * perValue, y(v[i]) / dpr),
                          radius, radius);
    };
    if (dots) drawDots(values, original, 2.8);
    if (!decodedValues) return;
    pixels = tPixels(image);
    pixels.Runs(left, lineSpans(decodedValues), 0, line, rowFrom, rowEnd, decoded);
    if (dots) drawDots(decodedValues, decoded, 1.6);
}

void tWaveformView::DrawLoop(QPainter& p) const {
    const auto [start, end] = LoopValues();
    if (end <= start) return;
    const double px = 1 / DevicePixelRatio();
    const QRectF plot = Plot();
    const int count = Columns();
    // The marks sit in the columns of the loop's first and last values.
    const int first = ColumnOf(start), last = ColumnOf(end - 1);
    if (last < 0 || first >= count) return;
    const QColor colour = Legend()[3].Colour;
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int c = 0; c < Channels(); ++c) {
        const QRect lane = WaveLane(c);
        for (int column : {first, last})
            if (column >= 0 && column < count)
                p.fillRect(QRectF(plot.left() + column * px, lane.top(), px, lane.height()), colour);
        // Flags at the top, pointing into the loop.
        p.save();
        p.setClipRect(lane);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const double top = lane.top();
        if (first >= 0) {
            const double x = plot.left() + first * px;
            p.drawPolygon(QPolygonF({QPointF(x, top), QPointF(x + 7, top), QPointF(x, top + 7)}));
        }
        if (last < count) {
            const double x = plot.left() + (last + 1) * px;
            p.drawPolygon(QPolygonF({QPointF(x, top), QPointF(x - 7, top), QPointF(x, top + 7)}));
        }
        p.restore();
    }
}

double tWaveformView::DifferenceY(double db) const {
    const QRect lane = DifferenceLane();
    return lane.top() + std::min(1.0, db / kFloorDb) * lane.height();
}

void tWaveformView::DrawDifferenceScale(QPainter& p, bool labels) const {
    const QRect lane = DifferenceLane();
    const QRectF plot = Plot();
    if (!labels) {
        // A line every 10 dB where there is room, else every 30 dB.
        const bool fine = lane.height() >= 90;
        for (int db = -10; db > kFloorDb; db -= 10) {
            if (!fine && db % 30 != 0) continue;
            p.setPen(QPen(db % 30 == 0 ? kAxis : kGrid, 0));
            p.drawLine(QPointF(plot.left(), DifferenceY(db)), QPointF(plot.right(), DifferenceY(db)));
        }
        return;
    }
    // Every 30 dB labelled at the right, and the lane named at the left.
    (void)plot;
    for (const tScaleLabel& label : DifferenceLabels())
        Label(p, label.Box, Qt::AlignRight | Qt::AlignVCenter, label.Text, kFaintText);
    Label(p, QRectF(lane).adjusted(5, 1, -5, -1), Qt::AlignLeft | Qt::AlignTop, "peak difference", kText);
}

std::vector<tWaveformView::tScaleLabel> tWaveformView::DifferenceLabels() const {
    std::vector<tScaleLabel> labels;
    const QRect lane = DifferenceLane();
    if (decoded_.empty() || lane.height() <= 0) return labels;
    const QRectF plot = Plot();
    const QFontMetricsF metrics(SmallFont(font()));
    const double half = metrics.height() / 2.0;
    // Where the lane is too short for all four, those that would overlap the
    // one above are left out; the floor's goes before the ones between.
    for (int db = 0; db >= kFloorDb; db -= 30) {
        const QString text = db == 0 ? QString("0 dB") : QString::fromUtf8("\u2212") + QString::number(-db);
        const double at = std::clamp(DifferenceY(db), lane.top() + half, lane.top() + lane.height() - half);
        const QRectF box(plot.left(), at - half, plot.width() - 5, 2 * half);
        const auto overlaps = [&] { return !labels.empty() && box.top() < labels.back().Box.bottom() + 1; };
        while (db == kFloorDb && labels.size() > 1 && overlaps()) labels.pop_back();
        if (!overlaps()) labels.push_back({db, text, box});
    }
    return labels;
}

void tWaveformView::DrawDifference(QImage& image) const {
    const QRect lane = DifferenceLane();
    if (lane.height() <= 0) return;
    const double dpr = DevicePixelRatio();
    const int left = static_cast<int>(std::lround(Plot().left() * dpr));
    const auto [rowFrom, rowEnd] = DeviceRows(lane, dpr);
    const int count = Columns();
    // Per column its peak difference in dB: zoomed in beyond a value per
    // column, that of the value whose span the column's middle is in.
    std::vector<float> db(static_cast<size_t>(count), -kInf);
    if (ByColumns()) {
        db = columns_.DifferenceDb;
    } else {
        for (int c = 0; c < count; ++c) {
            const auto i = static_cast<int64_t>(std::floor(viewStart_ + (c + 0.5) * viewSpan_ / count));
            if (i < 0 || i >= length_) continue;
            float peak = 0;
            for (const auto& pyramid : pyramids_) peak = std::max(peak, pyramid.Range(i, i + 1).Difference);
            if (peak > 0) db[static_cast<size_t>(c)] = 20 * std::log10(peak);
        }
    }
    // From the floor up to the peak, shaded, the peak itself a pixel of the full colour.
    std::vector<tSpan> bars(db.size()), peaks(db.size());
    for (size_t c = 0; c < db.size(); ++c) {
        if (!(db[c] > kFloorDb)) continue;
        const double top = std::floor(DifferenceY(db[c]) * dpr);
        bars[c] = {top, rowEnd - 0.5};
        peaks[c] = {top, top};
    }
    const QColor colour = Legend()[2].Colour;
    const int line = std::max(1, static_cast<int>(std::lround(dpr)));
    tPixels pixels(image);
    pixels.Runs(left, bars, 0, 1, rowFrom, rowEnd, colour, 96);
    pixels.Runs(left, peaks, 0, line, rowFrom, rowEnd, colour);
}

void tWaveformView::DrawPlayhead(QPainter& p) const {
    if (playhead_ < 0 || length_ == 0) return;
    const int column = ColumnOf(playhead_);
    if (column < 0 || column >= Columns()) return;
    const QRectF plot = Plot();
    const double x = plot.left() + (column + 0.5) / DevicePixelRatio();
    const QColor colour = PlayheadColour();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.5));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const double top = plot.top() - kMargin;
    p.drawPolygon(QPolygonF({QPointF(x - 4.5, top), QPointF(x + 4.5, top), QPointF(x, top + 6)}));
}
