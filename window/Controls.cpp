#include "window/Controls.h"

#include <QDropEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>
#include <QUrl>
#include <algorithm>

#include "core/base/NumberText.h"

namespace {

char Separator() { return UserDecimalSeparator(); }

}  // namespace

// ---------------------------------------------------------------------------

tFloatEdit::tFloatEdit(QWidget* parent) : QLineEdit(parent) {
    // A file dropped on the field opens as if dropped anywhere on the window.
    setAcceptDrops(false);
    SetValue(0);
}

double tFloatEdit::Value() const {
    double v = 0;
    ParseGeneral(text().toStdString(), Separator(), v);
    return v;
}

void tFloatEdit::SetValue(double value) {
    setText(QString::fromLocal8Bit(FormatGeneral(value, Separator()).c_str()));
    good_ = value;
}

double tFloatEdit::GoodValue() const {
    double v;
    return ParseGeneral(text().toStdString(), Separator(), v) && Allowed(v) ? v : good_;
}

bool tFloatEdit::Refuse() {
    refused_ = text();
    SetValue(good_);
    emit Refused();
    return false;
}

bool tFloatEdit::Accept() {
    const double v = Value();
    if (!Allowed(v)) return Refuse();
    double parsed;
    if (ParseGeneral(text().toStdString(), Separator(), parsed)) good_ = v;
    emit Accepted(v);
    return true;
}

void tFloatEdit::focusInEvent(QFocusEvent* event) {
    double v;
    if (ParseGeneral(text().toStdString(), Separator(), v) && Allowed(v)) good_ = v;
    QLineEdit::focusInEvent(event);
    // Tab selects a field's whole text, ready to be typed over; here the
    // cursor goes to its end instead.
    if (hasSelectedText()) {
        deselect();
        end(false);
    }
}

void tFloatEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    deselect();
    // Another program's window, or a menu, took the focus: the user has not
    // left the field, and a box popped up now would refuse a drop.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    double v;
    if (!ParseGeneral(text().toStdString(), Separator(), v)) {
        SetValue(good_);
    } else if (!Allowed(v)) {
        Refuse();
    } else {
        good_ = v;
        emit Accepted(v);
    }
}

// ---------------------------------------------------------------------------

QString WrapToLines(const QString& text, const QFont& font, int width, int maxLines, bool* cut) {
    if (cut) *cut = false;
    if (text.isEmpty() || maxLines < 1) return {};
    const QFontMetrics metrics(font);
    if (maxLines == 1 || width <= 0) {
        const QString line = metrics.elidedText(text.simplified(), Qt::ElideRight, std::max(width, 0));
        if (cut) *cut = line != text.simplified();
        return line;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    int lastStart = 0, end = 0;
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lastStart = line.textStart();
        end = lastStart + line.textLength();
        lines << text.mid(lastStart, line.textLength()).trimmed();
    }
    layout.endLayout();
    if (end < text.size() && !text.mid(end).trimmed().isEmpty() && !lines.isEmpty()) {
        lines.last() = metrics.elidedText(text.mid(lastStart).simplified(), Qt::ElideRight, width);
        if (cut) *cut = true;
    }
    return lines.join('\n');
}

tElidedLabel::tElidedLabel(QWidget* parent, int maxLines) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    QSizePolicy policy(QSizePolicy::Ignored, maxLines_ > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(maxLines_ > 1);
    setSizePolicy(policy);
    setAlignment(Qt::AlignLeft | (maxLines_ > 1 ? Qt::AlignTop : Qt::AlignVCenter));
}

void tElidedLabel::setText(const QString& text) {
    if (text == this->text()) return;
    QLabel::setText(text);
    // The label's own layout learns of it; the widget that layout lays out
    // must ask its parent's layout again.
    if (maxLines_ > 1 && parentWidget()) parentWidget()->updateGeometry();
}

QString tElidedLabel::Shown() const { return WrapToLines(text(), font(), contentsRect().width(), maxLines_); }

bool tElidedLabel::Elided() const {
    bool cut = false;
    WrapToLines(text(), font(), contentsRect().width(), maxLines_, &cut);
    return cut;
}

int tElidedLabel::Lines(int width) const {
    if (maxLines_ == 1 || text().isEmpty()) return 1;
    const QMargins m = contentsMargins();
    const QString shown = WrapToLines(text(), font(), width - m.left() - m.right(), maxLines_);
    return std::clamp(static_cast<int>(shown.count('\n')) + 1, 1, maxLines_);
}

QSize tElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2;
    return {width, (maxLines_ > 1 ? heightForWidth(this->width()) : fontMetrics().height() + m.top() + m.bottom())};
}

QSize tElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {0, fontMetrics().height() + m.top() + m.bottom()};
}

int tElidedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return Lines(width) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

bool tElidedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (Elided()) QToolTip::showText(help->globalPos(), text(), this);
        else QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void tElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), Shown(),
                          foregroundRole());
}

// ---------------------------------------------------------------------------

tDropTarget::tDropTarget(QWidget* window) : QObject(window) {
    setObjectName("JvDragDrop1");
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

bool tDropTarget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        auto* e = static_cast<QDropEvent*>(event);
        if (e->mimeData()->hasUrls()) {
            e->acceptProposedAction();
            return true;
        }
    } else if (event->type() == QEvent::Drop) {
        auto* e = static_cast<QDropEvent*>(event);
        QStringList paths;
        for (const QUrl& url : e->mimeData()->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
        e->acceptProposedAction();
        emit Drop(paths, e->position().toPoint());
        return true;
    }
    return QObject::eventFilter(watched, event);
}
