// A small picture of one sample: its original values and its decoded
// compressed form drawn over each other, and in red the difference, with a
// legend naming the three.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class tModSample;

// Offset-binary values of a sample's width (RawData's layout) scaled to -1..1.
std::vector<float> ScaledValues(const uint8_t* data, int64_t bytes, bool sixteenBit);

class tWaveformView : public QWidget {
    Q_OBJECT
public:
    explicit tWaveformView(QWidget* parent);
    // Shows the sample (decoding its compressed form, when it has one and
    // withCompressed); nullptr clears the picture.
    void ShowSample(const tModSample* sample, bool withCompressed = true);
    // The values shown, scaled to -1..1: the original, and the decoded form
    // (empty when the sample has no compressed form).
    const std::vector<float>& Original() const { return original_; }
    const std::vector<float>& Decoded() const { return decoded_; }

    struct tLegendEntry {
        QString Name;
        QColor Colour;
    };
    // What the colours stand for: "original", "decoded", "difference".
    static const std::vector<tLegendEntry>& Legend();
    // Rows of pixels kept free above and below full scale.
    static constexpr int kMargin = 4;
    // The height of the legend's line at the top.
    static constexpr int kLegendHeight = 16;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<float> original_, decoded_;
};
