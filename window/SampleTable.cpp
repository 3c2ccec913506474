/*
 * Backs the window's sample list: the model keeps one sample pointer, one tRowView and one tick
 * per row, and serves them under Qt's roles plus three of its own. A QSortFilterProxyModel sorts
 * by kSortRole, so the view's rows are proxy rows, while every public method of tSampleTable takes
 * and returns model rows (sample indices) and maps through the proxy. A tick changed by the user
 * goes through setData, which emits Toggled, forwarded as the table's ClickCheck. tRowDelegate
 * reads kAvailableRole and kBusyRole to grey or highlight a row.
 */
#include "window/SampleTable.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <algorithm>
#include <string>

#include "core/decide/Savings.h"
#include "core/base/Streams.h"

// An empty name also counts as unnamed, since all_of holds on an empty range; the bytes are read
// as Latin-1 up to the first NUL.
QString ShownSampleName(const std::string& name) {
    const bool unnamed =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
    return unnamed ? QString("[Unnamed Sample]") : QString::fromLatin1(name.c_str());
}

namespace {

// The colour of a row being encoded.
const QColor kBusyRowColour(255, 236, 160);

// Texts for one column: header and tip feed headerData, and typical feeds SetDefaultWidths; the
// tick column's empty typical leaves its width to the header alone.
struct tColumnText {
    const char* header;
    const char* tip;
    const char* typical;  // a value as wide as most, for the first widths
};

// Indexed by tColumn, so the entries must stay in the enum's order.
const tColumnText kColumnTexts[tSampleTableModel::kColumns] = {
    {"Ogg", "Ticked: stored as Ogg Vorbis when saved. Only a sample with an Ogg form takes a tick", ""},
    {"#", "The sample's index in the module", "999"},
    {"Name", "The sample's name", "Lead tone attack"},
    {"Length", "The sample's values in bytes", "99999999"},
    {"Rate", "The rate in Hz its header gives it (its C-4)", "999999"},
    {"Played notes", "The notes the song plays it with: lowest\u2013highest, how many", "C-3\u2013G-5, 99 notes"},
    {"Stored", "The bytes its block takes as it would be saved now: its Ogg form when ticked, else its deltas",
     "99999999"},
    {"Quality", "The quality its Ogg form is stored at", "as loaded"},
    {"Grade",
     "Its PEAQ grade, played as the song plays it most (0 imperceptible, -1 perceptible but not annoying, "
     "-4 very annoying); its SNR and NMR in the tooltip",
     "-3.99"},
};

// Right-aligns these columns, in the cells and in their headers alike.
bool Numeric(int column) {
    switch (column) {
        case tSampleTableModel::IndexColumn:
        case tSampleTableModel::LengthColumn:
        case tSampleTableModel::RateColumn:
        case tSampleTableModel::StoredColumn:
        case tSampleTableModel::GradeColumn: return true;
        default: return false;
    }
}

// Draws the rows that cannot be ticked as disabled ones (text and check box
// greyed; they stay selectable), and the rows being encoded on a highlight.
class tRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Works on a copy of the option, so clearing State_Enabled greys only the drawing; flags still
    // leave the row enabled and selectable. The busy fill comes before the base paint, so text and
    // check box are drawn over it, and it is skipped on a selected row so the selection colour
    // shows.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        if (!index.data(tSampleTableModel::kAvailableRole).toBool()) o.state &= ~QStyle::State_Enabled;
        if (index.data(tSampleTableModel::kBusyRole).toBool() && !(o.state & QStyle::State_Selected))
            painter->fillRect(o.rect, kBusyRowColour);
        QStyledItemDelegate::paint(painter, o, index);
        // The current cell, where T ticks and the arrows start from, framed
        // while the table has the focus.
        if (o.state & QStyle::State_HasFocus) {
            painter->save();
            painter->setPen(QPen(o.palette.color(QPalette::Text), 1, Qt::DotLine));
            painter->setBrush(Qt::NoBrush);
            // Inset by half a pixel so the 1-pixel dotted pen falls inside the cell.
            painter->drawRect(QRectF(o.rect).adjusted(0.5, 0.5, -0.5, -0.5));
            painter->restore();
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------

tSampleTableModel::tSampleTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// The views are resized to the sample count, so missing views come in as defaults and extra ones
// are dropped; every tick is cleared.
void tSampleTableModel::SetRows(std::vector<tModSample*> samples, std::vector<tRowView> views) {
    beginResetModel();
    samples_ = std::move(samples);
    views_ = std::move(views);
    views_.resize(samples_.size());
    ticks_.assign(samples_.size(), false);
    endResetModel();
}

void tSampleTableModel::RowChanged(int row) {
    // Repaints every column of the row, the Stored column included, whose value depends on the
    // tick.
    emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

void tSampleTableModel::AllChanged() {
    // Guarded because an empty model has no index(0, 0) to name.
    if (Count() > 0) emit dataChanged(index(0, 0), index(Count() - 1, kColumns - 1));
}

void tSampleTableModel::SetChecked(int row, bool checked) {
    // at() throws for a row out of range; an unchanged tick emits nothing, and no path here emits
    // Toggled.
    if (ticks_.at(static_cast<size_t>(row)) == checked) return;
    ticks_[static_cast<size_t>(row)] = checked;
    RowChanged(row);
}

void tSampleTableModel::SetReadWhole(bool whole) {
    // readWhole_ enters Available for every row, so every row is repainted.
    if (readWhole_ == whole) return;
    readWhole_ = whole;
    AllChanged();
}

// Runs this one row through AddToTotals, as a total of a single sample, so the column sums the
// same way the totals do.
int32_t tSampleTableModel::StoredSize(int row) const {
    const tRowView& v = View(row);
    tTotals one;
    AddToTotals(one, v.WithoutOgg, v.OggSize, StoresOgg(v.OggSize, Checked(row)));
    return one.WithOgg;
}

// Rows and columns exist only under the invisible root: a flat table.
int tSampleTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int tSampleTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

// Precedence: a row in the grade search, then one being encoded, then the Grade column's SNR and
// NMR, then the Stored column's two sizes, else the note; an empty result gives no tooltip at all.
QString tSampleTableModel::ToolTip(int row, int column) const {
    const tRowView& v = View(row);
    if (v.InPass && v.InSearch)
        return "Its quality follows the song's grade: the search tries qualities, renders the song and grades it "
               "(the bar names the step)";
    if (v.Encoding) return "Encoding...";
    if (column == GradeColumn && v.Snr != "-") {
        if (v.Snr == "as loaded") return "As loaded: its bitstream came with the file";
        return "SNR " + v.Snr + " \u00B7 NMR " + v.Nmr;
    }
    if (column == StoredColumn && v.OggSize != 0)
        return QString("%1 bytes as Ogg, %2 as deltas").arg(v.OggSize).arg(v.WithoutOgg);
    return v.Note;
}

QVariant tSampleTableModel::data(const QModelIndex& index, int role) const {
    // Also guards against a stale index past the rows SetRows left.
    if (!index.isValid() || index.row() >= Count()) return {};
    const int row = index.row(), column = index.column();
    const tRowView& v = View(row);
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                // The model row, which is the sample's index, so it stays right in any sorted
                // order.
                case IndexColumn: return QString::number(row);
                case NameColumn: return v.Name;
                case LengthColumn: return QString::number(v.Length);
                case RateColumn: return QString::number(v.SampleRate);
                case PlayedColumn: return v.PlayedNotes;
                // Computed on each call from the current tick, so ticking changes it once
                // RowChanged repaints.
                case StoredColumn: return QString::number(StoredSize(row));
                case QualityColumn:
                    // "in search" wins over "encoding", which wins over the stored quality.
                    return v.InPass && v.InSearch ? QString("in search") : v.Encoding ? QString("encoding") : v.Quality;
                case GradeColumn: return v.Encoding ? QString() : v.Grade;
                default: return {};
            }
        case Qt::CheckStateRole:
            if (column == TickColumn) return Checked(row) ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::ToolTipRole: {
            const QString tip = ToolTip(row, column);
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Numeric(column) ? Qt::AlignRight : Qt::AlignLeft) |
                                       Qt::AlignVCenter);
        // Numbers where a column is numeric, so they sort as numbers rather than text; names
        // lowercased so case is ignored. Played sorts by count, so an unknown (-1) goes first
        // ascending; Quality by QualityOrder, e.g. none at -100, q3 at 3, as loaded at 100.
        case kSortRole:
            switch (column) {
                case TickColumn: return Checked(row) ? 1 : 0;
                case IndexColumn: return row;
                case NameColumn: return v.Name.toLower();
                case LengthColumn: return v.Length;
                case RateColumn: return v.SampleRate;
                case PlayedColumn: return v.PlayedCount;
                case StoredColumn: return StoredSize(row);
                case QualityColumn: return v.QualityOrder;
                case GradeColumn: return v.GradeOrder;
                default: return {};
            }
        case kAvailableRole: return Available(row);
        case kBusyRole: return v.Encoding;
        default: return {};
    }
}

QVariant tSampleTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(kColumnTexts[section].header);
    if (role == Qt::ToolTipRole) return QString::fromUtf8(kColumnTexts[section].tip);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Numeric(section) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

// Every cell is enabled and selectable; only an available row's tick cell is checkable, so the
// view offers no toggle on the others.
Qt::ItemFlags tSampleTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == TickColumn && Available(index.row())) f |= Qt::ItemIsUserCheckable;
    return f;
}

// The only writable data is the tick's check state; Qt::Checked is compared as an int, so any
// other value unticks.
bool tSampleTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != TickColumn) return false;
    const int row = index.row();
    // A row that cannot be ticked keeps no tick.
    if (!Available(row)) return false;
    // The tick is set first, so Toggled's receivers read the new state.
    SetChecked(row, value.toInt() == Qt::Checked);
    emit Toggled(row);
    return true;
}

// ---------------------------------------------------------------------------

tSampleTable::tSampleTable(QWidget* parent)
    : QTableView(parent), model_(new tSampleTableModel(this)), proxy_(new QSortFilterProxyModel(this)) {
    // The view sees only proxy rows; mapping back to model rows happens in IndexOf, SelectedRow
    // and RowShownAt.
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(tSampleTableModel::kSortRole);
    setModel(proxy_);
    setItemDelegate(new tRowDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Name takes whatever width the other, user-sized columns leave.
    horizontalHeader()->setSectionResizeMode(tSampleTableModel::NameColumn, QHeaderView::Stretch);
    SetDefaultWidths();
    // Tab leaves the table; the arrows move within it.
    setTabKeyNavigation(false);
    setSortingEnabled(true);
    // Starts in the module's own order, by index ascending.
    sortByColumn(tSampleTableModel::IndexColumn, Qt::AscendingOrder);
    // Signal to signal: each user tick, by mouse or by T, reaches the table's ClickCheck.
    connect(model_, &tSampleTableModel::Toggled, this, &tSampleTable::ClickCheck);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &tSampleTable::SelectionChanged);
}

// Each column gets the wider of its header as the style draws it and its typical text plus 10
// pixels; rows are the font's height plus 6.
void tSampleTable::SetDefaultWidths() {
    const QFontMetrics metrics(font());
    verticalHeader()->setDefaultSectionSize(metrics.height() + 6);
    QHeaderView* header = horizontalHeader();
    for (int c = 0; c < tSampleTableModel::kColumns; ++c) {
        // The header's text beside its sort arrow, as the style draws them.
        QStyleOptionHeader option;
        option.initFrom(header);
        option.text = QString::fromUtf8(kColumnTexts[c].header);
        // A sort arrow is assumed on every header, so a column keeps room for it whichever one is
        // sorted.
        option.sortIndicator = QStyleOptionHeader::SortDown;
        const int title = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header).width();
        const int typical = metrics.horizontalAdvance(QString::fromUtf8(kColumnTexts[c].typical)) + 10;
        setColumnWidth(c, std::max(title, typical));
    }
}

void tSampleTable::SetPlaceholder(const QString& text) {
    placeholder_ = text;
    viewport()->update();
}

void tSampleTable::CheckRow(int row) const {
    // Throws tError naming the row; the model's own accessors would throw std::out_of_range
    // instead.
    if (row < 0 || row >= count()) throw tError("List index out of bounds (" + std::to_string(row) + ")");
}

QModelIndex tSampleTable::IndexOf(int row, int column) const {
    return proxy_->mapFromSource(model_->index(row, column));
}

void tSampleTable::setCurrentRow(int row) {
    if (row < 0) {
        clearSelection();
        return;
    }
    CheckRow(row);
    // The current column stays where the user left it; at first, the ticks'.
    const int column = currentIndex().isValid() ? currentIndex().column() : int(tSampleTableModel::TickColumn);
    const QModelIndex at = IndexOf(row, column);
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(at);
}

int tSampleTable::SelectedRow() const {
    const QModelIndexList rows = selectionModel()->selectedRows();
    // The first selected proxy row mapped back to its sample; -1 when nothing is selected.
    return rows.isEmpty() ? -1 : proxy_->mapToSource(rows.first()).row();
}

bool tSampleTable::Checked(int row) const {
    CheckRow(row);
    return model_->Checked(row);
}

void tSampleTable::SetChecked(int row, bool checked) {
    CheckRow(row);
    model_->SetChecked(row, checked);
}

bool tSampleTable::Available(int row) const {
    CheckRow(row);
    return model_->Available(row);
}

bool tSampleTable::Busy(int row) const {
    CheckRow(row);
    return model_->View(row).Encoding;
}

tModSample* tSampleTable::Sample(int row) const {
    CheckRow(row);
    return model_->Sample(row);
}

void tSampleTable::ScrollToRow(int row) {
    if (row >= 0 && row < count()) scrollTo(IndexOf(row, tSampleTableModel::NameColumn));
}

int tSampleTable::RowShownAt(int place) const {
    // A place past the last row maps to an invalid index, giving -1.
    return proxy_->mapToSource(proxy_->index(place, 0)).row();
}

void tSampleTable::HoldOrder(bool hold) {
    // With dynamic sorting off, dataChanged no longer moves rows; on release a sort is redone
    // explicitly, unless no column is sorted (sortColumn -1).
    proxy_->setDynamicSortFilter(!hold);
    if (!hold && proxy_->sortColumn() >= 0) proxy_->sort(proxy_->sortColumn(), proxy_->sortOrder());
}

void tSampleTable::keyPressEvent(QKeyEvent* event) {
    // A keypad-only modifier still counts as plain, so keypad Enter and keys alike act.
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    // Enter with nothing selected falls through to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && SelectedRow() >= 0) {
        emit PlayRequested();
        return;
    }
    // Space is consumed even when auto-repeated, so holding it neither replays nor reaches the
    // base class.
    if (event->key() == Qt::Key_Space && plain) {
        if (!event->isAutoRepeat()) emit PlayRequested();
        return;
    }
    // Goes through the model's setData, so an unavailable row is refused and Toggled is emitted as
    // for a mouse click; auto-repeat is ignored so a held T does not flicker.
    if (event->key() == Qt::Key_T && plain) {
        const int row = SelectedRow();
        if (row >= 0 && !event->isAutoRepeat())
            model_->setData(model_->index(row, tSampleTableModel::TickColumn), Checked(row) ? Qt::Unchecked : Qt::Checked,
                            Qt::CheckStateRole);
        return;
    }
    QTableView::keyPressEvent(event);
}

void tSampleTable::mousePressEvent(QMouseEvent* event) {
    // The base class runs first; a plain left press then selects the row if it is not already,
    // while Ctrl-presses keep the base behaviour.
    QTableView::mousePressEvent(event);
    // A press on a check box is the delegate's, for the tick alone; the row
    // is selected all the same, so that the details follow.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ControlModifier) && index.isValid() &&
        !selectionModel()->isRowSelected(index.row(), QModelIndex()))
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void tSampleTable::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // The placeholder shows only when the table is empty and a text was set; it is drawn over the
    // base paint, inset 12 pixels and wrapped, in the disabled text colour.
    if (count() > 0 || placeholder_.isEmpty()) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
}
