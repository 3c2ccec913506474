// A picture of one sample and of what compressing it changed: the original
// as a filled outline (its lowest and highest value in each pixel column),
// the decoded compressed form as a line over it and, in a lane of its own
// below, the peak difference between the two per column in dB. The loop's
// ends are marked and a playhead follows the sample while it plays. The
// wheel zooms around the pointer, dragging scrolls, a double-click shows the
// whole sample again.
#pragma once

#include <QColor>
#include <QFontMetricsF>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <utility>
#include <vector>

#include "render/PlaybackSources.h"

class tModSample;
class tMemoryStream;

struct tMinMax {
    float Min, Max;
};

// What a run of a channel's values holds: the original's lowest and highest
// value, the decoded form's, and the largest difference between the two.
// An empty run holds {+inf, -inf} and a difference of 0.
struct tOutline {
    tMinMax Original, Decoded;
    float Difference;
};

// The outline of any run of a channel's values without reading the run:
// the outline of each block of 2^kBlockShift values, then of each pair of
// blocks, and so on up to the whole. A run reads at most two part-blocks of
// values and two blocks of each level. The three figures sit together, so
// that a run costs one walk over the levels.
class tOutlinePyramid {
public:
    static constexpr int kBlockShift = 6;
    // The channel's n values, and its decoded form's (n too, or null for
    // none). The values are read again by Range and must outlive the
    // pyramid's use.
    void Build(const float* original, const float* decoded, int64_t n);
    // Values [from, to), cut to 0..n.
    tOutline Range(int64_t from, int64_t to) const;

private:
    tOutline Scan(int64_t from, int64_t to) const;
    const float* original_ = nullptr;
    const float* decoded_ = nullptr;
    int64_t n_ = 0;
    std::vector<std::vector<tOutline>> levels_;
};

// A loop as the sample's header gives it (type 1 forward, 2 ping-pong), its
// start and length counted in values of one channel.
struct tWaveformLoop {
    int Type = 0;
    int64_t Start = 0, Length = 0;
};

class tWaveformView : public QWidget {
    Q_OBJECT
public:
    explicit tWaveformView(QWidget* parent);
    // Shows the sample, and over it `compressed` decoded when it is given
    // and not empty; nullptr clears the picture. The same sample shown again
    // keeps the zoom and the playhead.
    void ShowSample(const tModSample* sample, const tMemoryStream* compressed = nullptr);

    using tLoop = tWaveformLoop;
    // Shows values scaled to -1..1 laid out as RawData holds them (a stereo
    // sample's left half, then its right half); decoded empty for none. The
    // whole sample is shown, without a playhead.
    void ShowValues(std::vector<float> original, std::vector<float> decoded, bool stereo = false, tLoop loop = {});

    // The values shown, scaled to -1..1: the original, and the decoded form
    // (empty when the sample has no compressed form, else as long as the
    // original: a decoded form that stops short goes on as silence), as
    // RawData lays them out.
    const std::vector<float>& Original() const { return original_; }
    const std::vector<float>& Decoded() const { return decoded_; }
    int Channels() const { return stereo_ ? 2 : 1; }
    // What the picture says in place of a waveform: that the sample shown
    // holds no values; empty otherwise.
    QString Message() const;
    // Values of one channel.
    int64_t Length() const { return length_; }
    // The loop's values [start, end) of one channel, or {0, 0} when none is drawn.
    std::pair<int64_t, int64_t> LoopValues() const;

    struct tLegendEntry {
        QString Name;
        QColor Colour;
    };
    // Everything the picture can draw: "original", "decoded", "difference", "loop".
    static const std::vector<tLegendEntry>& Legend();
    // What it draws now, in that order, as the legend lists it.
    std::vector<tLegendEntry> ShownLegend() const;
    static QColor PlayheadColour();
    // Rows of pixels kept free above and below full scale.
    static constexpr int kMargin = 4;
    // The height of the legend's line at the top.
    static constexpr int kLegendHeight = 16;
    // The difference lane's scale: 0 dBFS at its top, this at its bottom.
    static constexpr double kFloorDb = -90;

    // The values in view, of one channel: from ViewStart on, ViewSpan of them
    // (both fractional while zooming). A value's place is the middle of its
    // span: value i is in view when ViewStart <= i + 0.5 < ViewStart + ViewSpan.
    double ViewStart() const { return viewStart_; }
    double ViewSpan() const { return viewSpan_; }
    // Sets the view, kept within the sample and to at least kMinSpan values.
    void SetView(double start, double span);
    void ShowWhole() { SetView(0, static_cast<double>(length_)); }
    static constexpr double kMinSpan = 16;

    // Where the lanes lie, in the widget's coordinates: a channel's
    // waveform, and the difference (empty when there is no decoded form).
    QRect WaveLane(int channel) const;
    QRect DifferenceLane() const;
    // The plot's pixel columns (device pixels, across the lanes' width) and,
    // for each, the values [first, end) whose place lies in it (empty when
    // zoomed in beyond a value per column). Computed once per sample, view
    // and width.
    int Columns() const;
    std::pair<int64_t, int64_t> ColumnValues(int column) const;
    // Per column: the lowest and highest original and decoded value of a
    // channel ({+inf, -inf} for an empty column), and the peak difference
    // of both channels in dBFS (-inf where the two agree).
    const std::vector<tMinMax>& Outline(int channel) const;
    const std::vector<tMinMax>& DecodedOutline(int channel) const;
    const std::vector<float>& DifferenceDb() const;
    // The difference lane's scale labels as drawn: every 30 dB from 0 down
    // to the floor, at the right, those that would overlap another left out.
    struct tScaleLabel {
        int Db;
        QString Text;
        QRectF Box;
    };
    std::vector<tScaleLabel> DifferenceLabels() const;
    // The column a value's place falls in (may lie outside 0..Columns()-1).
    int ColumnOf(int64_t value) const;

    int64_t Playhead() const { return playhead_; }

public slots:
    // The value (of one channel) playing now, or -1 for none.
    void SetPlayhead(int64_t value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void Show(const void* identity, std::vector<float> original, std::vector<float> decoded, bool stereo, tLoop loop);
    void Changed();
    void UpdateCursor();
    double DevicePixelRatio() const;
    QRectF Plot() const;
    bool Zoomed() const { return viewSpan_ < static_cast<double>(length_); }
    bool ByColumns() const { return viewSpan_ >= Columns(); }
    void EnsureColumns() const;
    void DrawPicture(QImage& image) const;
    void DrawLegend(QPainter& p) const;
    void DrawGrid(QPainter& p, int channel) const;
    void DrawWave(QImage& image, int channel) const;
    void DrawLoop(QPainter& p) const;
    double DifferenceY(double db) const;
    void DrawDifferenceScale(QPainter& p, bool labels) const;
    void DrawDifference(QImage& image) const;
    void DrawPlayhead(QPainter& p) const;

    std::vector<float> original_, decoded_;
    bool stereo_ = false;
    int64_t length_ = 0;
    tLoop loop_;
    const void* identity_ = nullptr;
    std::vector<tOutlinePyramid> pyramids_;  // one a channel
    double viewStart_ = 0, viewSpan_ = 0;
    int64_t playhead_ = -1;
    // The columns of the last view and width they were computed for.
    struct tColumnCache {
        double Start = -1, Span = -1;
        int Count = -1;
        uint64_t Data = 0;
        std::vector<int64_t> Bounds;  // Count + 1 values: column c holds [Bounds[c], Bounds[c + 1])
        std::vector<tMinMax> Outline[2], Decoded[2];
        std::vector<float> DifferenceDb;
    };
    mutable tColumnCache columns_;
    uint64_t data_ = 1;  // counts the samples shown, for the column cache
    // Everything but the playhead, drawn once per change.
    QImage picture_;
    bool pictureValid_ = false;
    // Dragging: where the press was, and the view's start then.
    bool dragging_ = false;
    double pressX_ = 0, pressStart_ = 0;
};
