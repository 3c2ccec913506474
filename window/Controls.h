// Controls of the window beyond Qt's own: the number field, the label of a
// value, and the drop target.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QStringList>
#include <functional>

// A numeric field (the quality, the target): free text, and a value parsed
// from it with the user's decimal separator (0 when it does not parse).
// Values that Allowed refuses never stay: leaving the field with one, or
// taking its value for a pass (Accept), puts back the last good value and
// raises Refused. Leaving it with text that does not parse puts back the
// last good value quietly. Only a move of the focus within the window checks
// it: switching to another program leaves the text as it is. It takes no
// drops: a file dropped on it goes to the window. Its text is never left
// selected when the focus comes or goes, so that no key typed by the way
// replaces the value.
class tFloatEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit tFloatEdit(QWidget* parent);
    double Value() const;
    void SetValue(double value);
    // The value as it stands when it parses and is allowed, else the last
    // good one (what leaving the field would put back).
    double GoodValue() const;
    // Takes the value for use: false (after Refused) when it is refused.
    bool Accept();

    std::function<bool(double)> Allowed = [](double) { return true; };
    // The text last refused, as it was typed.
    QString RefusedText() const { return refused_; }

signals:
    void Refused();
    // A value was taken: by Accept, or on leaving the field with it.
    void Accepted(double value);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool Refuse();
    double good_ = 0;
    QString refused_;
};

// The text broken into the lines that fit the width (at word boundaries,
// inside a word when it alone is too long), at most maxLines of them; text
// beyond those ends the last one in an ellipsis (and sets *cut).
QString WrapToLines(const QString& text, const QFont& font, int width, int maxLines, bool* cut = nullptr);

// The label of a value: it asks its layout for no width of its own, and
// shows its text in up to MaxLines lines of the width it is given, the last
// one cut with an ellipsis when the text is longer. text() stays the whole
// text; a label whose text shows cut and that has no tooltip of its own
// shows the whole text as its tooltip. A label of more than one line is as
// tall as the lines its text takes at its width.
class tElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit tElidedLabel(QWidget* parent, int maxLines = 1);
    int MaxLines() const { return maxLines_; }
    // QLabel's, and for a label of more than one line the box it stands in
    // takes the height of its new text.
    void setText(const QString& text);
    // The text as it shows, its lines joined by "\n".
    QString Shown() const;
    // Whether the text shows cut.
    bool Elided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int Lines(int width) const;
    int maxLines_;
};

// Accepts files dropped on the window it is attached to.
class tDropTarget : public QObject {
    Q_OBJECT
public:
    explicit tDropTarget(QWidget* window);

signals:
    void Drop(const QStringList& paths, const QPoint& point);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
