#include "window/WaveformView.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "container/ModSampleU.h"
#include "vorbis/OggDecoder.h"

std::vector<float> ScaledValues(const uint8_t* data, int64_t bytes, bool sixteenBit) {
    // Sized first and filled by index: a plain loop the compiler vectorises
    // (a sample can hold millions of values, and the picture takes them all).
    const size_t width = sixteenBit ? 2 : 1;
    std::vector<float> out(bytes > 0 ? static_cast<size_t>(bytes) / width : 0);
    float* to = out.data();
    if (sixteenBit) {
        for (size_t i = 0; i < out.size(); ++i)
            to[i] = static_cast<float>((data[2 * i] | (data[2 * i + 1] << 8)) - 32768) * (1.0f / 32768.0f);
    } else {
        for (size_t i = 0; i < out.size(); ++i) to[i] = static_cast<float>(data[i] - 128) * (1.0f / 128.0f);
    }
    return out;
}

tWaveformView::tWaveformView(QWidget* parent) : QWidget(parent) { setObjectName("WaveformView"); }

const std::vector<tWaveformView::tLegendEntry>& tWaveformView::Legend() {
    static const std::vector<tLegendEntry> legend = {
        {"original", QColor(120, 160, 230)},
        {"decoded", QColor(230, 120, 20)},
        {"difference", QColor(200, 0, 0)},
    };
    return legend;
}

void tWaveformView::ShowSample(const tModSample* sample, bool withCompressed) {
    original_.clear();
    decoded_.clear();
    if (sample) {
        original_ = ScaledValues(sample->RawData.Memory(), sample->RawData.GetSize(), sample->SixteenBit);
        if (withCompressed && sample->OggData.GetSize() > 0) {
            tMemoryStream values;
            DecodeOggData(*sample, values);
            decoded_ = ScaledValues(values.Memory(), values.GetSize(), sample->SixteenBit);
            decoded_.resize(std::min(decoded_.size(), original_.size()));
        }
    }
    update();
}

void tWaveformView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(QColor(200, 200, 200));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    // The legend along the top: a short stroke of each colour and its name.
    const auto& legend = Legend();
    int x = 6;
    QFont font = p.font();
    font.setPixelSize(11);
    p.setFont(font);
    for (const auto& entry : legend) {
        p.fillRect(x, kLegendHeight / 2 - 1, 12, 3, entry.Colour);
        x += 16;
        p.setPen(QColor(60, 60, 60));
        const int width = p.fontMetrics().horizontalAdvance(entry.Name);
        p.drawText(QRect(x, 1, width + 2, kLegendHeight - 2), Qt::AlignLeft | Qt::AlignVCenter, entry.Name);
        x += width + 12;
    }
    // The plot: below the legend, full scale kMargin pixels inside its edges.
    const int left = 1, w = width() - 2;
    const int top = kLegendHeight + kMargin, h = height() - 1 - kMargin - top;
    if (w <= 0 || h <= 0 || original_.empty()) return;
    auto y = [&](double value) { return top + static_cast<int>(std::lround((1 - value) * 0.5 * h)); };
    p.setPen(QColor(220, 220, 220));
    p.drawLine(left, y(0), left + w - 1, y(0));
    const size_t n = original_.size();
    if (n < static_cast<size_t>(w)) {
        // Fewer values than columns: each value a point, joined to the next.
        p.setRenderHint(QPainter::Antialiasing);
        auto xAt = [&](size_t i) { return left + (n == 1 ? w / 2.0 : double(i) * (w - 1) / double(n - 1)); };
        auto line = [&](const std::vector<float>& v, const QColor& colour) {
            if (v.empty()) return;
            QPainterPath path;
            path.moveTo(xAt(0), y(v[0]));
            for (size_t i = 1; i < v.size(); ++i) path.lineTo(xAt(i), y(v[i]));
            p.setPen(QPen(colour, 1.5));
            p.drawPath(path);
            p.setBrush(colour);
            p.setPen(Qt::NoPen);
            for (size_t i = 0; i < v.size(); ++i) p.drawEllipse(QPointF(xAt(i), y(v[i])), 1.8, 1.8);
            p.setBrush(Qt::NoBrush);
        };
        line(original_, legend[0].Colour);
        QColor decoded = legend[1].Colour;
        decoded.setAlpha(160);
        line(decoded_, decoded);
        std::vector<float> difference;
        for (size_t i = 0; i < decoded_.size(); ++i) difference.push_back(original_[i] - decoded_[i]);
        line(difference, legend[2].Colour);
        return;
    }
    // One vertical stroke per column from the lowest to the highest value in it.
    auto strokes = [&](const std::vector<float>& v, const QColor& colour) {
        p.setPen(colour);
        for (int c = 0; c < w; ++c) {
            const size_t from = n * static_cast<size_t>(c) / static_cast<size_t>(w);
            const size_t to = std::max(from + 1, n * static_cast<size_t>(c + 1) / static_cast<size_t>(w));
            if (from >= v.size()) break;
            const auto [lo, hi] = std::minmax_element(v.begin() + static_cast<long>(from),
                                                      v.begin() + static_cast<long>(std::min(to, v.size())));
            p.drawLine(left + c, y(*hi), left + c, y(*lo));
        }
    };
    strokes(original_, legend[0].Colour);
    QColor decoded = legend[1].Colour;
    decoded.setAlpha(110);
    strokes(decoded_, decoded);
    // What the compression changed: the root mean square of the difference
    // in each column, on the same scale, around the centre line.
    p.setPen(legend[2].Colour);
    for (int c = 0; c < w; ++c) {
        const size_t from = n * static_cast<size_t>(c) / static_cast<size_t>(w);
        const size_t to = std::min(decoded_.size(), std::max(from + 1, n * static_cast<size_t>(c + 1) / static_cast<size_t>(w)));
        if (from >= to) break;
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += double(original_[i] - decoded_[i]) * (original_[i] - decoded_[i]);
        const double rms = std::sqrt(sum / double(to - from));
        p.drawLine(left + c, y(rms), left + c, y(-rms));
    }
}
