// The sample table: a row per sample of the module with the tick that stores
// it as Ogg, its index, name, length, rate, the notes the song plays it
// with, the bytes it takes as it would be saved, its quality and its grade.
// Any column sorts it; the rows stay bound to their samples (row i of the
// model is sample i) whatever the order shown.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTableView>
#include <cstdint>
#include <string>
#include <vector>

class tModSample;

// A sample's name as the window shows it: "[Unnamed Sample]" where blanks and
// control characters (codes up to 32) alone make no name.
QString ShownSampleName(const std::string& name);

// What the window shows of one sample, taken from the sample only while no
// pass works on it: a running pass's workers write the samples it has not
// handed back yet, so the window shows and counts those by what they had
// when it started (or, once a worker has one, as being encoded).
struct tRowView {
    QString Name;
    int32_t Length = 0;      // bytes of values (RawData)
    int32_t SampleRate = 0;  // the header's
    QString PlayedNotes;     // "C-3–G-5, 42 notes", "not played in the song", or why it is not known
    int PlayedCount = -1;    // notes played; -1 when not known
    int32_t WithoutOgg = 0;  // SizeWithoutOgg
    int32_t OggSize = 0;
    bool Tickable = false;
    bool Smaller = false;  // CompressedIsSmaller
    int32_t EncoderRate = 0;
    QString Quality;         // the quality it is stored at: "q3", "as loaded", "-"
    double QualityOrder = 0;  // for sorting: the quality; as loaded above any, none below any
    QString Grade;           // its PEAQ grade: "-0.42", "-"
    double GradeOrder = 0;   // for sorting: the grade, none below any
    QString Snr, Nmr;        // "31.2 dB", "exact", "as loaded", "-"
    QString QualityLine;     // "q3 · grade -0.42 · 31.2 dB SNR"
    QString Note;            // why it stays as deltas, or that it was not read
    bool InPass = false;     // a running pass has not handed it back
    bool Encoding = false;   // and a worker has started on it
    bool InSearch = false;   // and its quality follows the song's grade search
};

class tSampleTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum tColumn {
        TickColumn,
        IndexColumn,
        NameColumn,
        LengthColumn,
        RateColumn,
        PlayedColumn,
        StoredColumn,
        QualityColumn,
        GradeColumn,
        kColumns
    };
    // The value a column sorts by; whether the row takes a tick; whether a
    // worker encodes its sample.
    static constexpr int kSortRole = Qt::UserRole + 1;
    static constexpr int kAvailableRole = Qt::UserRole + 2;
    static constexpr int kBusyRole = Qt::UserRole + 3;

    explicit tSampleTableModel(QObject* parent);

    // Rows for the samples, with their views, none ticked.
    void SetRows(std::vector<tModSample*> samples, std::vector<tRowView> views);
    int Count() const { return static_cast<int>(samples_.size()); }
    tModSample* Sample(int row) const { return samples_.at(static_cast<size_t>(row)); }
    const tRowView& View(int row) const { return views_.at(static_cast<size_t>(row)); }
    // The row's view, to be changed; RowChanged shows the change.
    tRowView& EditView(int row) { return views_.at(static_cast<size_t>(row)); }
    void RowChanged(int row);
    void AllChanged();
    // Setting a tick from the program raises no Toggled.
    bool Checked(int row) const { return ticks_.at(static_cast<size_t>(row)); }
    void SetChecked(int row, bool checked);
    // Whether the user may tick the row: it has a compressed form (and the
    // module was read whole).
    bool Available(int row) const { return readWhole_ && View(row).Tickable; }
    void SetReadWhole(bool whole);
    // The bytes the sample's block takes as it would be saved now.
    int32_t StoredSize(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

signals:
    // The user ticked or unticked the row, after the change.
    void Toggled(int row);

private:
    QString ToolTip(int row, int column) const;
    std::vector<tModSample*> samples_;
    std::vector<tRowView> views_;
    std::vector<bool> ticks_;
    bool readWhole_ = true;
};

// The table's view, rows named by their sample's index (the model's row)
// whatever the order shown. A row that cannot be ticked is drawn greyed and
// keeps no tick; it can still be selected, so that its details can be
// read, and its note is the tooltip of its cells. A row being encoded is
// drawn highlighted, the current cell framed. The space bar and Enter ask
// to play (and to stop); T ticks and unticks the current row. Tab and
// Shift+Tab leave the table, the arrows move within it.
class tSampleTable : public QTableView {
    Q_OBJECT
public:
    explicit tSampleTable(QWidget* parent);
    tSampleTableModel* Model() const { return model_; }
    QSortFilterProxyModel* Proxy() const { return proxy_; }

    int count() const { return model_->Count(); }
    // Selects the row of the sample (-1: none) and makes it current.
    void setCurrentRow(int row);
    int SelectedRow() const;
    bool Checked(int row) const;
    void SetChecked(int row, bool checked);
    bool Available(int row) const;
    bool Busy(int row) const;
    tModSample* Sample(int row) const;
    // The view's index of a sample's cell.
    QModelIndex IndexOf(int row, int column) const;
    void ScrollToRow(int row);
    // The sample of the row shown at a place (0: the top).
    int RowShownAt(int place) const;
    // While held, the rows keep their places when their figures change;
    // let go, they take the order of the sorted column again.
    void HoldOrder(bool hold);
    // Column widths that show their headers and typical values whole.
    void SetDefaultWidths();
    // What the empty table says.
    void SetPlaceholder(const QString& text);

signals:
    // The user toggled a row's tick (mouse or T), after the change.
    void ClickCheck(int row);
    // Enter on a row, or the space bar.
    void PlayRequested();
    void SelectionChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A click on a row's check box also selects the row.
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void CheckRow(int row) const;
    tSampleTableModel* model_;
    QSortFilterProxyModel* proxy_;
    QString placeholder_;
};
