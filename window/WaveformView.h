// A small picture of one sample: its original values and its decoded
// compressed form drawn over each other, and in red the difference.
#pragma once

#include <QWidget>
#include <vector>

class tModSample;

class tWaveformView : public QWidget {
    Q_OBJECT
public:
    explicit tWaveformView(QWidget* parent);
    // Shows the sample (decoding its compressed form, when it has one);
    // nullptr clears the picture.
    void ShowSample(const tModSample* sample);
    // The values shown, scaled to -1..1: the original, and the decoded form
    // (empty when the sample has no compressed form).
    const std::vector<float>& Original() const { return original_; }
    const std::vector<float>& Decoded() const { return decoded_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<float> original_, decoded_;
};
