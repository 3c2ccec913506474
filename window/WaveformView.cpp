#include "window/WaveformView.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "container/ModSampleU.h"
#include "vorbis/OggDecoder.h"

namespace {
// Offset-binary values of the sample's width, scaled to -1..1.
std::vector<float> Scaled(const uint8_t* data, int64_t bytes, bool sixteenBit) {
    std::vector<float> out;
    if (sixteenBit) {
        out.reserve(static_cast<size_t>(bytes / 2));
        for (int64_t i = 0; i + 1 < bytes; i += 2) out.push_back(((data[i] | (data[i + 1] << 8)) - 32768) / 32768.0f);
    } else {
        out.reserve(static_cast<size_t>(bytes));
        for (int64_t i = 0; i < bytes; ++i) out.push_back((data[i] - 128) / 128.0f);
    }
    return out;
}
}  // namespace

tWaveformView::tWaveformView(QWidget* parent) : QWidget(parent) { setObjectName("WaveformView"); }

void tWaveformView::ShowSample(const tModSample* sample) {
    original_.clear();
    decoded_.clear();
    if (sample) {
        original_ = Scaled(sample->RawData.Memory(), sample->RawData.GetSize(), sample->SixteenBit);
        if (sample->OggData.GetSize() > 0) {
            tMemoryStream values;
            DecodeOggData(*sample, values);
            decoded_ = Scaled(values.Memory(), values.GetSize(), sample->SixteenBit);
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
    const int w = width() - 2, h = height() - 2;
    if (w <= 0 || h <= 0 || original_.empty()) return;
    p.drawLine(1, 1 + h / 2, 1 + w, 1 + h / 2);
    // One vertical stroke per column from the lowest to the highest value in it.
    auto draw = [&](const std::vector<float>& v, const QColor& colour) {
        p.setPen(colour);
        const size_t n = original_.size();
        for (int x = 0; x < w; ++x) {
            const size_t from = n * static_cast<size_t>(x) / static_cast<size_t>(w);
            const size_t to = std::max(from + 1, n * static_cast<size_t>(x + 1) / static_cast<size_t>(w));
            if (from >= v.size()) break;
            const auto [lo, hi] = std::minmax_element(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(std::min(to, v.size())));
            auto y = [&](float value) { return 1 + static_cast<int>((1 - value) * 0.5f * static_cast<float>(h - 1)); };
            p.drawLine(1 + x, y(*hi), 1 + x, y(*lo));
        }
    };
    draw(original_, QColor(120, 160, 230));
    draw(decoded_, QColor(230, 120, 20, 110));
    // What the compression changed: the root mean square of the difference
    // in each column, on the same scale, around the centre line.
    p.setPen(QColor(200, 0, 0));
    const size_t n = original_.size();
    for (int x = 0; x < w; ++x) {
        const size_t from = n * static_cast<size_t>(x) / static_cast<size_t>(w);
        const size_t to = std::min(decoded_.size(), std::max(from + 1, n * static_cast<size_t>(x + 1) / static_cast<size_t>(w)));
        if (from >= to) break;
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += double(original_[i] - decoded_[i]) * (original_[i] - decoded_[i]);
        const int half = static_cast<int>(std::sqrt(sum / double(to - from)) * 0.5 * (h - 1));
        p.drawLine(1 + x, 1 + h / 2 - half, 1 + x, 1 + h / 2 + half);
    }
}
