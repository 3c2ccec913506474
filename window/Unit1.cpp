#include "window/Unit1.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <tuple>

#include <QCloseEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QUrl>

#include "container/NumberText.h"
#include "container/SafeFile.h"
#include "container/Savings.h"
#include "container/SongPatterns.h"
#include "encoder/AppDir.h"
#include "encoder/EncodeOgg.h"
#include "encoder/PlayerLimits.h"
#include "vorbis/Snr.h"

TForm1* Form1 = nullptr;

namespace {

// Module files name things in single-byte text; paths are in the local encoding.
QString FromCore(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }
std::string PathToCore(const QString& path) { return QFile::encodeName(path).toStdString(); }

char Separator() { return UserDecimalSeparator(); }

QFont ArialPx(int pixels) {
    QFont f("Arial");
    f.setPixelSize(pixels);
    return f;
}

// Labels have a fixed place: a caption reaches to its value's left edge, a
// value to the group box's right margin.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, QRect geometry) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    return label;
}

constexpr int kRowHeight = 16;
constexpr int kBoxMargin = 8;

// A caption at the left of a group box row and its value label at valueLeft.
std::pair<QLabel*, QLabel*> MakeRow(QGroupBox* box, const QString& captionName, const QString& caption,
                                    const QString& valueName, int top, int valueLeft) {
    return {MakeLabel(box, captionName, caption, {kBoxMargin, top, valueLeft - kBoxMargin, kRowHeight}),
            MakeLabel(box, valueName, "", {valueLeft, top, box->width() - kBoxMargin - valueLeft, kRowHeight})};
}

void SetText(QLabel* label, const QString& text) { label->setText(text); }

// The text broken into the lines that fit the width (at word boundaries,
// inside a word when it alone is too long), at most maxLines of them; text
// beyond those ends the last one in an ellipsis.
QString WrapToLines(const QString& text, const QFont& font, int width, int maxLines) {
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
    if (end < text.size() && !lines.isEmpty())
        lines.last() = QFontMetrics(font).elidedText(text.mid(lastStart).simplified(), Qt::ElideRight, width);
    return lines.join('\n');
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, QRect geometry) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setGeometry(geometry);
    return b;
}

QString DefaultRunFileDialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

void DefaultShowError(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, Form1);
    box.exec();
}

// Layout of the window at its starting size. The list and the lower group
// box are anchored to the bottom edge; the lower box ends as far above it as
// the buttons start below the top, and the list 2 px higher.
constexpr int kWidth = 550;
constexpr int kTopMargin = 8;
constexpr QRect kSampleBox{284, 80, 249, 293};
constexpr int kSongBoxTop = kSampleBox.bottom() + 1 + 7;
constexpr int kSongBoxHeight = 320;
constexpr int kSongBoxBottomGap = kTopMargin;
constexpr int kListBottomGap = kSongBoxBottomGap + 2;
constexpr int kHeight = kSongBoxTop + kSongBoxHeight + kSongBoxBottomGap;
constexpr int kWaveformTop = 244;
// The note row: up to three lines of 15 px.
constexpr int kNoteLines = 3;
constexpr int kNoteHeight = kNoteLines * 15;

// The first letter in upper case: core messages start lower case, the error box's text does not.
QString Sentence(const std::string& text) {
    QString s = FromCore(text);
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

// A quality as typed: the shortest decimal that reads back as the same float.
QString QualityText(float quality) { return FromCore(FormatQuality(quality, Separator())); }

// Why a sample stays as deltas, or a note on its compressed form, as the core gives it.
QString OutcomeNote(const tModSample& s) { return FromCore(s.Outcome.Reason); }

}  // namespace

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > '.') return message + ".";
    return message;
}

QString ApplicationTitle(const QString& executablePath) {
    QString name = QFileInfo(executablePath).fileName();
    const int dot = name.indexOf('.');
    if (dot >= 0) name.truncate(dot);
    if (name.isEmpty()) return name;
    return name.left(1) + name.mid(1).toLower();
}

QString FileNameOf(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

QString ChangeFileExt(const QString& name, const QString& extension) {
    const int dot = name.lastIndexOf('.');
    return (dot >= 0 ? name.left(dot) : name) + extension;
}

QString FolderOf(const QString& path) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) return {};
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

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
    setText(FromCore(FormatGeneral(value, Separator())));
    good_ = value;
}

bool tFloatEdit::Refuse() {
    SetValue(good_);
    emit Refused();
    return false;
}

bool tFloatEdit::Accept() {
    const double v = Value();
    if (!Allowed(v)) return Refuse();
    double parsed;
    if (ParseGeneral(text().toStdString(), Separator(), parsed)) good_ = v;
    return true;
}

void tFloatEdit::focusInEvent(QFocusEvent* event) {
    double v;
    if (ParseGeneral(text().toStdString(), Separator(), v) && Allowed(v)) good_ = v;
    QLineEdit::focusInEvent(event);
}

void tFloatEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    double v;
    if (!ParseGeneral(text().toStdString(), Separator(), v))
        SetValue(good_);
    else if (!Allowed(v))
        Refuse();
    else
        good_ = v;
}

// ---------------------------------------------------------------------------

namespace {

// A row of the sample list; its tooltip is the list's note on its sample.
class tSampleRow : public QListWidgetItem {
public:
    tSampleRow(const QString& text, const tCheckList& list) : QListWidgetItem(text), list_(list) {}
    QVariant data(int role) const override {
        if (role == Qt::ToolTipRole) {
            const auto* sample = static_cast<const tModSample*>(QListWidgetItem::data(Qt::UserRole).value<void*>());
            const QString note = sample ? list_.RowNote(*sample) : QString();
            return note.isEmpty() ? QVariant() : QVariant(note);
        }
        return QListWidgetItem::data(role);
    }

private:
    const tCheckList& list_;
};

// Draws the rows that cannot be ticked as disabled ones (text and check box
// greyed); they stay selectable.
class tRowDelegate : public QStyledItemDelegate {
public:
    explicit tRowDelegate(tCheckList* list) : QStyledItemDelegate(list), list_(list) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        if (!list_->Available(index.row())) o.state &= ~QStyle::State_Enabled;
        QStyledItemDelegate::paint(painter, o, index);
    }

private:
    tCheckList* list_;
};

}  // namespace

tCheckList::tCheckList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setItemDelegate(new tRowDelegate(this));
    connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (programChange_) return;
        const int r = row(item);
        // A tick on a row that cannot be ticked goes back off at once.
        if (item->checkState() == Qt::Checked && !Available(r)) {
            SetChecked(r, false);
            return;
        }
        emit ClickCheck(r);
    });
}

void tCheckList::mousePressEvent(QMouseEvent* event) {
    QListWidget::mousePressEvent(event);
    // A press on a check box is the delegate's, for the tick alone; the row
    // is selected all the same, so that the details follow.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ControlModifier) && index.isValid() &&
        !selectionModel()->isSelected(index))
        setCurrentRow(index.row());
}

bool tCheckList::Available(int row) const { return CanTick(*Sample(row)); }

void tCheckList::AddRow(const QString& text, tModSample* sample) {
    auto* item = new tSampleRow(text, *this);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(sample)));
    item->setSizeHint(QSize(0, 16));
    programChange_ = true;
    addItem(item);
    programChange_ = false;
}

void tCheckList::CheckRow(int row) const {
    if (row < 0 || row >= count()) throw tError("List index out of bounds (" + std::to_string(row) + ")");
}

void tCheckList::SetChecked(int row, bool checked) {
    CheckRow(row);
    programChange_ = true;
    item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    programChange_ = false;
}

bool tCheckList::Checked(int row) const {
    CheckRow(row);
    return item(row)->checkState() == Qt::Checked;
}

tModSample* tCheckList::Sample(int row) const {
    CheckRow(row);
    return static_cast<tModSample*>(item(row)->data(Qt::UserRole).value<void*>());
}

int tCheckList::SelectedRow() const {
    const auto selected = selectedItems();
    return selected.isEmpty() ? -1 : row(selected.first());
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

// ---------------------------------------------------------------------------

// Every handler reports an error that escapes it in the error box, so that
// handlers run in the middle of a pass never end the pass.
template <class F>
auto TForm1::Handler(F f) {
    return [this, f](auto&&... args) {
        try {
            // Signals may carry more than the handler takes (clicked(bool)).
            if constexpr (std::is_invocable_v<F, TForm1*, decltype(args)...>)
                (this->*f)(std::forward<decltype(args)>(args)...);
            else
                (this->*f)();
        } catch (const std::exception& e) {
            ReportError(FromCore(e.what()));
        }
    };
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    Form1 = this;
    setObjectName("Form1");
    setWindowTitle("Tarvex");
    setFont(ArialPx(13));
    move(232, 180);
    resize(kWidth, kHeight);
    setMinimumWidth(kWidth);
    setMaximumWidth(kWidth);

    LoadModButton = MakeButton(this, "LoadModButton", "Load", {12, 8, 75, 25});
    SaveModButton = MakeButton(this, "SaveModButton", "Save", {128, 8, 65, 25});
    CheckAllButton = MakeButton(this, "CheckAllButton", "Check all", {12, 56, 79, 21});
    CheckNoneButton = MakeButton(this, "CheckNoneButton", "Check none", {93, 56, 79, 21});
    CheckSmallestButton = MakeButton(this, "CheckSmallestButton", "Check Smallest", {174, 56, 95, 21});
    for (auto* b : {CheckAllButton, CheckNoneButton, CheckSmallestButton}) b->setFont(ArialPx(12));

    SampleListBox = new tCheckList(this);
    SampleListBox->setObjectName("SampleListBox");
    SampleListBox->setGeometry(12, 80, 257, kHeight - kListBottomGap - 80);
    SampleListBox->CanTick = Tickable;
    SampleListBox->RowNote = OutcomeNote;

    // Value labels stand a few pixels right of their captions' ends in Arial
    // 13 px (and its metric twin Liberation Sans).
    SampleGroupBox = new QGroupBox("Sample Data", this);
    SampleGroupBox->setObjectName("SampleGroupBox");
    SampleGroupBox->setGeometry(kSampleBox);
    SampleGroupBox->hide();
    std::tie(Label1, NameLabel) = MakeRow(SampleGroupBox, "Label1", "Name:", "NameLabel", 24, 53);
    std::tie(Label2, LengthLabel) = MakeRow(SampleGroupBox, "Label2", "Length:", "LengthLabel", 48, 58);
    std::tie(Label4, OggedDataSizeLabel) =
        MakeRow(SampleGroupBox, "Label4", "Ogged Data Size:", "OggedDataSizeLabel", 72, 117);
    std::tie(Label3, DataStartOffSetLabel) =
        MakeRow(SampleGroupBox, "Label3", "Data Start Offset:", "DataStartOffSetLabel", 96, 117);
    std::tie(Label9, BitsLabel) = MakeRow(SampleGroupBox, "Label9", "Bits:", "BitsLabel", 120, 40);
    std::tie(Label10, SampleRateLabel) = MakeRow(SampleGroupBox, "Label10", "Sample Rate", "SampleRateLabel", 144, 90);
    std::tie(Label15, PlayedNotesLabel) = MakeRow(SampleGroupBox, "Label15", "Played notes:", "PlayedNotesLabel", 168, 94);
    std::tie(Label16, EncoderRateLabel) = MakeRow(SampleGroupBox, "Label16", "Encoder rate:", "EncoderRateLabel", 192, 94);
    std::tie(Label12, QualitySnrLabel) = MakeRow(SampleGroupBox, "Label12", "Quality (SNR):", "QualitySnrLabel", 216, 98);
    std::tie(Label13, NoteLabel) = MakeRow(SampleGroupBox, "Label13", "Note:", "NoteLabel", 240, 53);
    NoteLabel->resize(NoteLabel->width(), kNoteHeight);
    NoteLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    SongGroupBox = new QGroupBox(this);
    SongGroupBox->setObjectName("SongGroupBox");
    SongGroupBox->setGeometry(284, kSongBoxTop, 249, kSongBoxHeight);
    SongGroupBox->hide();
    std::tie(Label5, TotalSampleDataLabel) =
        MakeRow(SongGroupBox, "Label5", "Total Raw Sample Data:", "TotalSampleDataLabel", 16, 154);
    std::tie(Label6, TotalWithOggLabel) = MakeRow(SongGroupBox, "Label6", "Total With Ogg", "TotalWithOggLabel", 40, 112);
    std::tie(Label7, PercentSavingsLabel) =
        MakeRow(SongGroupBox, "Label7", "Percent Savings:", "PercentSavingsLabel", 64, 113);
    std::tie(Label8, QualityLevelLabel) = MakeRow(SongGroupBox, "Label8", "Quality Level:", "QualityLevelLabel", 88, 93);
    RecompressButton = MakeButton(SongGroupBox, "RecompressButton", "Recompress at new quality", {6, 120, 167, 24});
    RecompressButton->setFont(ArialPx(12));
    Label11 = new QLabel(QString(QChar(0x2794)), SongGroupBox);  // heavy right arrow, button -> quality field
    Label11->setObjectName("Label11");
    Label11->setGeometry(174, 119, 25, 26);
    Label11->setFont(ArialPx(23));
    QualityEdit = new tFloatEdit(SongGroupBox);
    QualityEdit->setObjectName("QualityEdit");
    QualityEdit->setGeometry(200, 120, 41, 24);
    QualityEdit->Allowed = IsEncoderQuality;
    // Quality by target: the floor's field under the quality field, its button under the recompress button.
    Label14 = MakeLabel(SongGroupBox, "Label14", "Target SNR (dB)", {kBoxMargin, 156, 184, kRowHeight});
    TargetSnrEdit = new tFloatEdit(SongGroupBox);
    TargetSnrEdit->setObjectName("TargetSnrEdit");
    TargetSnrEdit->setGeometry(200, 152, 41, 24);
    TargetSnrEdit->Allowed = IsTargetSnr;
    TargetSnrEdit->SetValue(30);
    TargetButton = MakeButton(SongGroupBox, "TargetButton", "Compress to target", {6, 182, 167, 24});
    TargetButton->setFont(ArialPx(12));
    // Quality by the perceptual target: its button under the SNR target's, its field beside it.
    TargetNmrButton = MakeButton(SongGroupBox, "TargetNmrButton", "Compress to NMR (dB)", {6, 214, 167, 24});
    TargetNmrButton->setFont(ArialPx(12));
    TargetNmrButton->setToolTip("Per sample, the lowest quality whose noise stays this far under what the sample masks "
                                "(mean noise-to-mask ratio), with no band lost");
    TargetNmrEdit = new tFloatEdit(SongGroupBox);
    TargetNmrEdit->setObjectName("TargetNmrEdit");
    TargetNmrEdit->setGeometry(200, 214, 41, 24);
    TargetNmrEdit->Allowed = IsTargetNmr;
    TargetNmrEdit->SetValue(kDefaultTargetNmr);
    WaveformView = new tWaveformView(SongGroupBox);
    WaveformView->setGeometry(kBoxMargin, kWaveformTop, 233, kSongBoxHeight - kWaveformTop - kBoxMargin);

    // Beside the buttons, right of the list: the mode, and what players make of the module.
    ForLibxmp45CheckBox = new QCheckBox("For libxmp 4.5: all Ogg or none", this);
    ForLibxmp45CheckBox->setObjectName("ForLibxmp45CheckBox");
    ForLibxmp45CheckBox->setGeometry(284, 8, 249, 25);
    ForLibxmp45CheckBox->setToolTip("libxmp 4.5 (Debian 12's, and many games') misplays delta samples beside Ogg ones: "
                                    "store every sample as Ogg, or the module as plain XM where that is smaller");
    PlayersLabel = MakeLabel(this, "PlayersLabel", "", {284, 56, 249, 21});
    PlayersLabel->setStyleSheet("color: #a00000");

    setTabOrder(LoadModButton, ForLibxmp45CheckBox);
    setTabOrder(ForLibxmp45CheckBox, SampleListBox);
    setTabOrder(SampleListBox, QualityEdit);
    setTabOrder(QualityEdit, RecompressButton);
    setTabOrder(RecompressButton, TargetSnrEdit);
    setTabOrder(TargetSnrEdit, TargetButton);
    setTabOrder(TargetButton, TargetNmrEdit);
    setTabOrder(TargetNmrEdit, TargetNmrButton);
    setTabOrder(TargetNmrButton, CheckAllButton);
    setTabOrder(CheckAllButton, CheckNoneButton);
    setTabOrder(CheckNoneButton, CheckSmallestButton);
    setTabOrder(CheckSmallestButton, SaveModButton);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setNameFilters(
        {"All Modules (*.xm *.oxm)", "FastTracker Modules (*.xm)", "Ogged FastTracker Modules (*.oxm)"});
    OpenDialog1->setDefaultSuffix("xm");
    auto makeSaveDialog = [this](const char* name, const char* filter) {
        auto* d = new QFileDialog(this);
        d->setObjectName(name);
        d->setAcceptMode(QFileDialog::AcceptSave);
        d->setFileMode(QFileDialog::AnyFile);
        d->setNameFilter(filter);  // no default suffix: a name typed without one is used as typed
        return d;
    };
    SaveOXMDialog = makeSaveDialog("SaveOXMDialog", "Ogged FastTracker Module (*.oxm)");
    SaveXMDialog = makeSaveDialog("SaveXMDialog", "FastTracker Module (*.xm)");

    JvDragDrop1 = new tDropTarget(this);
    Dialogs.RunFileDialog = DefaultRunFileDialog;
    Dialogs.ShowError = DefaultShowError;

    connect(LoadModButton, &QPushButton::clicked, this, Handler(&TForm1::LoadModButtonClick));
    connect(SaveModButton, &QPushButton::clicked, this, Handler(&TForm1::SaveModButtonClick));
    connect(CheckAllButton, &QPushButton::clicked, this, Handler(&TForm1::CheckAllButtonClick));
    connect(CheckNoneButton, &QPushButton::clicked, this, Handler(&TForm1::CheckNoneButtonClick));
    connect(CheckSmallestButton, &QPushButton::clicked, this, Handler(&TForm1::CheckSmallestButtonClick));
    connect(RecompressButton, &QPushButton::clicked, this, Handler(&TForm1::RecompressButtonClick));
    connect(TargetButton, &QPushButton::clicked, this, Handler(&TForm1::TargetButtonClick));
    connect(TargetNmrButton, &QPushButton::clicked, this, Handler(&TForm1::TargetNmrButtonClick));
    connect(ForLibxmp45CheckBox, &QCheckBox::clicked, this, Handler(&TForm1::ForLibxmp45CheckBoxClick));
    connect(QualityEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(QualityRangeMessage())); });
    connect(TargetSnrEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(TargetRangeMessage())); });
    connect(TargetNmrEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(TargetNmrRangeMessage())); });
    connect(SampleListBox, &QListWidget::itemSelectionChanged, this, Handler(&TForm1::SampleListBoxClick));
    connect(SampleListBox, &tCheckList::ClickCheck, this, Handler(&TForm1::SampleListBoxClickCheck));
    connect(JvDragDrop1, &tDropTarget::Drop, this, Handler(&TForm1::JvDragDrop1Drop));
}

TForm1::~TForm1() {
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    SampleListBox->resize(SampleListBox->width(), std::max(0, height() - 80 - kListBottomGap));
    SongGroupBox->resize(SongGroupBox->width(), std::max(0, height() - kSongBoxTop - kSongBoxBottomGap));
    WaveformView->resize(WaveformView->width(), std::max(0, SongGroupBox->height() - kWaveformTop - kBoxMargin));
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A running pass ends at its next event-handling point; the program ends after it.
    closing_ = true;
    QWidget::closeEvent(event);
}

void TForm1::ReportError(const QString& message) {
    Dialogs.ShowError(ApplicationTitle(QCoreApplication::applicationFilePath()), ErrorBoxText(message));
}

// ---------------------------------------------------------------------------
// Opening and the sample list

void TForm1::LoadModButtonClick() {
    // The dialog starts in the folder of the module last opened, with an
    // empty name box: Qt's own dialog (used where the desktop offers none)
    // keeps the last choice in its "fileNameEdit", and a typed path would be
    // appended to it.
    if (!ModuleFileName.isEmpty()) OpenDialog1->setDirectory(FolderOf(ModuleFileName));
    if (auto* name = OpenDialog1->findChild<QLineEdit*>("fileNameEdit")) name->clear();
    const QString path = Dialogs.RunFileDialog(*OpenDialog1);
    if (!path.isEmpty()) OpenModule(path);
}

void TForm1::JvDragDrop1Drop(const QStringList& paths, const QPoint&) {
    if (paths.size() == 1) OpenModule(paths.first());
}

void TForm1::OpenModule(const QString& path) {
    // The previous module goes first, and with it every row bound to its
    // samples; a pass working on it ends at its next event-handling point.
    Module.reset();
    lastPass_.reset();
    readFailure_.clear();
    plainBecause_.clear();
    ++moduleGeneration_;
    WaveformView->ShowSample(nullptr);
    FillSampleList();
    ClearSampleDetails();
    UpdateTotals();

    tFileStream file(PathToCore(path), tFileStream::OpenRead);
    ModuleFileName = path;
    setWindowTitle("Tarvex - " + FileNameOf(path));
    SampleGroupBox->show();
    SongGroupBox->show();
    Module = std::make_unique<tXMModule>();
    try {
        Module->LoadFromStream(file);
    } catch (const std::exception& e) {
        // The samples read before the failure are listed, row i for sample i,
        // but such a module is never saved: it would lose the rest.
        readFailure_ = FromCore(e.what());
        FillSampleList();
        UpdateTotals();
        throw;
    }
    FillSampleList();
    UpdateTotals();
    // A bitstream that came with the file stays as it came.
    AcceptQuality();  // a refused value goes back to the last good one, which the pass then uses
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    EncodeAllSamples(settings);
}  // the file stays open, and closed to others, until the pass has ended

void TForm1::FillSampleList() {
    SampleListBox->clear();
    if (!Module) return;
    int i = 0;
    for (const auto& s : Module->Samples) {
        // Blanks and control characters (codes up to 32) alone make no name.
        if (std::all_of(s->Name.begin(), s->Name.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; }))
            s->Name = "[Unnamed Sample]";
        SampleListBox->AddRow(QString::number(i) + ". " + QString::fromLatin1(s->Name.c_str()), s.get());
        ++i;
    }
}

void TForm1::ShowSampleDetails(const tModSample& s, bool withOggSize) {
    SetText(NameLabel, QString::fromLatin1(s.Name.c_str()));
    SetText(LengthLabel, QString::number(s.RawData.GetSize()));
    SetText(DataStartOffSetLabel, QString::number(s.DataStart));
    SetText(BitsLabel, s.SixteenBit ? "16" : "8");
    SetText(SampleRateLabel, QString::number(s.SampleRate));
    SetText(PlayedNotesLabel, QString::fromStdString(PlayedNotesText(s.Played)));
    SetText(EncoderRateLabel, QString::number(EncoderRateOf(s)));
    if (withOggSize) SetText(OggedDataSizeLabel, QString::number(s.OggData.GetSize()));
    // "q3 · NMR -6.2 dB · 31.2 dB SNR", shortened with an ellipsis where it
    // does not fit; the whole line in the tooltip.
    const QString line = QString::fromUtf8(QualityLine(s, Separator()));
    SetText(QualitySnrLabel,
            QualitySnrLabel->fontMetrics().elidedText(line, Qt::ElideRight, QualitySnrLabel->width()));
    QualitySnrLabel->setToolTip(line);
    const QString note = OutcomeNote(s);
    SetText(NoteLabel, note.isEmpty() ? "-" : WrapToLines(note, NoteLabel->font(), NoteLabel->width(), kNoteLines));
    NoteLabel->setToolTip(note);
}

void TForm1::ClearSampleDetails() {
    for (QLabel* l : {NameLabel, LengthLabel, OggedDataSizeLabel, DataStartOffSetLabel, BitsLabel, SampleRateLabel,
                      PlayedNotesLabel, EncoderRateLabel, QualitySnrLabel, NoteLabel})
        SetText(l, "");
    NoteLabel->setToolTip("");
    QualitySnrLabel->setToolTip("");
}

void TForm1::SampleListBoxClick() {
    const int row = SampleListBox->SelectedRow();
    if (row < 0) return;
    const tModSample& sample = *SampleListBox->Sample(row);
    ShowSampleDetails(sample, true);
    WaveformView->ShowSample(&sample);
}

// ---------------------------------------------------------------------------
// The compression pass

bool TForm1::HandlePendingEvents(uint64_t generation, int sample) {
    if (OnPassEvents) OnPassEvents(sample);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return generation == moduleGeneration_ && Module && !closing_;
}

bool TForm1::AcceptQuality() { return QualityEdit->Accept(); }

// The user asks for new encodings: samples that came as Ogg are encoded again too.
void TForm1::RecompressButtonClick() {
    if (!AcceptQuality()) return;
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    settings.Reencode = true;
    EncodeAllSamples(settings);
}

void TForm1::TargetButtonClick() {
    if (!TargetSnrEdit->Accept()) return;
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    settings.TargetSnr = TargetSnrEdit->Value();
    settings.Reencode = true;
    EncodeAllSamples(settings);
}

void TForm1::TargetNmrButtonClick() {
    if (!TargetNmrEdit->Accept()) return;
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    SetNmrTarget(settings, TargetNmrEdit->Value());
    settings.Reencode = true;
    EncodeAllSamples(settings);
}

void TForm1::EncodeAllSamples(const tCompressSettings& settings) {
    SetText(QualityLevelLabel,
            settings.TargetNmr ? "target NMR " + FromCore(FormatGeneral(*settings.TargetNmr, Separator())) + " dB"
            : settings.HasTarget() ? "target " + FromCore(FormatGeneral(settings.TargetSnr, Separator())) + " dB"
                                   : QualityText(settings.Quality));
    EnsureWorkFolder();
    if (!Module) return;
    lastPass_ = settings;
    const uint64_t generation = moduleGeneration_;
    ++passDepth_;
    struct tDepth {
        int& depth;
        ~tDepth() { --depth; }
    } depth{passDepth_};

    const int n = static_cast<int>(Module->Samples.size());
    int i = 0;
    try {
        for (; i < n; ++i) {
            ShowSampleDetails(*Module->Samples[static_cast<size_t>(i)], false);
            SetText(OggedDataSizeLabel, "Encoding...");
            if (!HandlePendingEvents(generation, i)) return;
            tModSample& s = *Module->Samples[static_cast<size_t>(i)];
            // The quality field is read anew for every sample: an edit made
            // during the pass holds from the next sample on (a value out of
            // range keeps the one before).
            tCompressSettings now = settings;
            now.DecimalSeparator = Separator();  // the notes as the quality line writes figures
            now.AllOgg = ForLibxmp45CheckBox->isChecked();
            if (!settings.HasTarget() && IsEncoderQuality(QualityEdit->Value()))
                now.Quality = static_cast<float>(QualityEdit->Value());
            // One sample's encoder failure stays with it (its note says why);
            // faults that would hit every sample end the pass here.
            CompressSample(s, EncoderBasePath(), now);
            ShowSampleDetails(s, true);
            SampleListBox->SetChecked(i, TickAfterPass(s));
            UpdateTotals();
            if (!HandlePendingEvents(generation, i)) return;
        }
    } catch (...) {
        if (generation == moduleGeneration_ && Module) ShowPassEnd(i);
        throw;
    }
    // All Ogg or none is known once every sample is done.
    if (ForLibxmp45CheckBox->isChecked()) TickAsAPassWould();
    ShowPassEnd(n - 1);
}

void TForm1::ShowPassEnd(int lastSample) {
    SampleListBox->viewport()->update();  // rows that became (un)available
    const int row = SampleListBox->SelectedRow();
    if (row >= 0) {
        SampleListBoxClick();
        return;
    }
    WaveformView->ShowSample(nullptr);
    if (lastSample >= 0 && lastSample < SampleListBox->count())
        ShowSampleDetails(*SampleListBox->Sample(lastSample), true);
    else
        ClearSampleDetails();
}

// ---------------------------------------------------------------------------
// Selection and savings

void TForm1::UpdateTotals() {
    tTotals totals;
    if (Module) totals = UpdateUseOgg(*Module, [this](int i) { return SampleListBox->Checked(i); });
    SetText(TotalSampleDataLabel, QString::number(totals.Raw));
    SetText(TotalWithOggLabel, QString::number(totals.WithOgg));
    // Nothing to save from nothing: a raw total of 0 shows 0.
    SetText(PercentSavingsLabel, QString::number(PercentSavings(totals.Raw, totals.WithOgg)));
    ShowPlayers();
}

void TForm1::ShowPlayers() {
    const std::vector<tPlayerTrouble> troubles = Module ? PlayersThatMisplay(*Module) : std::vector<tPlayerTrouble>();
    QString text, tip;
    if (!troubles.empty()) {
        // "Saved mixed: libxmp 4.5 misplays it"; the reasons in the tooltip.
        const std::string& why = troubles.front().Why;
        text = "Saved mixed: " + FromCore(troubles.front().Player + " " + why.substr(0, why.find(':')));
        tip = FromCore(PlayerTroubleText(troubles));
    } else if (!plainBecause_.empty()) {
        text = "All deltas for libxmp 4.5: " + FromCore(plainBecause_);
        tip = FromCore(plainBecause_);
    }
    SetText(PlayersLabel, QFontMetrics(PlayersLabel->font()).elidedText(text, Qt::ElideRight, PlayersLabel->width()));
    PlayersLabel->setToolTip(tip);
}

void TForm1::TickAsAPassWould() {
    plainBecause_.clear();
    if (!Module) {
        UpdateTotals();
        return;
    }
    tCompressSettings settings;
    settings.AllOgg = ForLibxmp45CheckBox->isChecked();
    const std::vector<bool> ticks = TicksAfterPass(*Module, settings, plainBecause_);
    for (int i = 0; i < static_cast<int>(ticks.size()); ++i) SampleListBox->SetChecked(i, ticks[static_cast<size_t>(i)]);
    UpdateTotals();
}

void TForm1::ForLibxmp45CheckBoxClick() {
    // Under the box every sample becomes Ogg: those the last pass kept as
    // deltas only because they would not shrink are encoded now, as that
    // pass would have encoded them.
    if (Module && lastPass_ && ForLibxmp45CheckBox->isChecked()) {
        tCompressSettings settings = *lastPass_;
        settings.DecimalSeparator = Separator();
        settings.AllOgg = true;
        for (const auto& s : Module->Samples)
            if (s->Outcome.Kind == tSampleOutcome::Kept && !s->Outcome.Failed && NeverEncodeReason(*s).empty())
                CompressSample(*s, EncoderBasePath(), settings);
    }
    TickAsAPassWould();
}

void TForm1::SampleListBoxClickCheck() {
    plainBecause_.clear();
    UpdateTotals();
}

void TForm1::SetTicks(const std::function<bool(const tModSample&)>& tick) {
    plainBecause_.clear();
    if (Module)
        for (int i = 0; i < static_cast<int>(Module->Samples.size()); ++i)
            SampleListBox->SetChecked(i, tick(*Module->Samples[static_cast<size_t>(i)]));
    UpdateTotals();
}

void TForm1::CheckAllButtonClick() { SetTicks(Tickable); }

void TForm1::CheckNoneButtonClick() {
    SetTicks([](const tModSample&) { return false; });
}

void TForm1::CheckSmallestButtonClick() {
    SetTicks([](const tModSample& s) { return Tickable(s) && CompressedIsSmaller(s); });
}

// ---------------------------------------------------------------------------
// Saving

int TForm1::CountChecked() const {
    int n = 0;
    for (int i = 0; i < SampleListBox->count(); ++i) n += SampleListBox->Checked(i) ? 1 : 0;
    return n;
}

void TForm1::SaveModButtonClick() {
    if (!Module) return;
    if (!readFailure_.isEmpty())
        throw tError(("Cannot save " + FileNameOf(ModuleFileName) + ": it could not be read whole (" + readFailure_ +
                      "), and saving it would lose what was not read")
                         .toLocal8Bit()
                         .toStdString());
    const bool ogg = CountChecked() > 0;
    QFileDialog* dialog = ogg ? SaveOXMDialog : SaveXMDialog;
    dialog->setDirectory(FolderOf(ModuleFileName));
    dialog->selectFile(ChangeFileExt(FileNameOf(ModuleFileName), ogg ? ".oxm" : ".xm"));
    const QString path = Dialogs.RunFileDialog(*dialog);
    if (path.isEmpty()) return;
    // Written beside the target and renamed into place: a failed save never
    // damages the file that was there.
    SaveFileAtomically(PathToCore(path), [this](tStream& out) { Module->SaveToStream(out); });
}

// ---------------------------------------------------------------------------

tApplication::tApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The desktop entry tarvex.desktop names the same icon for launchers.
    setWindowIcon(QIcon(":/tarvex.svg"));
    setDesktopFileName("tarvex");
}

bool tApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        if (Form1) Form1->ReportError(FromCore(e.what()));
        return true;
    }
}
