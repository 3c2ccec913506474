#include "window/Unit1.h"

#include <algorithm>

#include <QCloseEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include "container/NumberText.h"
#include "container/SafeFile.h"
#include "container/Savings.h"
#include "encoder/AppDir.h"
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

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(left, top);
    label->setFixedHeight(16);
    label->adjustSize();
    return label;
}

// Value labels size themselves to their text.
void SetText(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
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

// Layout of the window at its starting size; the list and the lower group
// box keep their distance to the bottom edge.
constexpr int kWidth = 550;
constexpr int kHeight = 613;
constexpr int kListBottomGap = kHeight - (80 + 487);
constexpr int kSongBoxBottomGap = kHeight - (272 + 297);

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

tFloatEdit::tFloatEdit(QWidget* parent) : QLineEdit(parent) { SetValue(0); }

double tFloatEdit::Value() const {
    double v = 0;
    ParseGeneral(text().toStdString(), Separator(), v);
    return v;
}

void tFloatEdit::SetValue(double value) { setText(FromCore(FormatGeneral(value, Separator()))); }

void tFloatEdit::focusInEvent(QFocusEvent* event) {
    remembered_ = Value();
    QLineEdit::focusInEvent(event);
}

void tFloatEdit::focusOutEvent(QFocusEvent* event) {
    double v;
    if (!ParseGeneral(text().toStdString(), Separator(), v)) SetValue(remembered_);
    QLineEdit::focusOutEvent(event);
}

// ---------------------------------------------------------------------------

tCheckList::tCheckList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (!programChange_) emit ClickCheck(row(item));
    });
}

void tCheckList::AddRow(const QString& text, tModSample* sample) {
    auto* item = new QListWidgetItem(text);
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
    SampleListBox->setGeometry(12, 80, 257, 487);

    SampleGroupBox = new QGroupBox("Sample Data", this);
    SampleGroupBox->setObjectName("SampleGroupBox");
    SampleGroupBox->setGeometry(284, 80, 249, 185);
    SampleGroupBox->hide();
    Label1 = MakeLabel(SampleGroupBox, "Label1", "Name:", 8, 24);
    NameLabel = MakeLabel(SampleGroupBox, "NameLabel", "NameLabel", 48, 24);
    Label2 = MakeLabel(SampleGroupBox, "Label2", "Length:", 8, 48);
    LengthLabel = MakeLabel(SampleGroupBox, "LengthLabel", "LengthLabel", 56, 48);
    Label4 = MakeLabel(SampleGroupBox, "Label4", "Ogged Data Size:", 8, 72);
    OggedDataSizeLabel = MakeLabel(SampleGroupBox, "OggedDataSizeLabel", "OggedDataSizeLabel", 112, 72);
    Label3 = MakeLabel(SampleGroupBox, "Label3", "Data Start Offset:", 8, 96);
    DataStartOffSetLabel = MakeLabel(SampleGroupBox, "DataStartOffSetLabel", "DataStartOffSetLabel", 112, 96);
    Label9 = MakeLabel(SampleGroupBox, "Label9", "Bits:", 8, 120);
    BitsLabel = MakeLabel(SampleGroupBox, "BitsLabel", "BitsLabel", 40, 120);
    Label10 = MakeLabel(SampleGroupBox, "Label10", "Sample Rate", 8, 144);
    SampleRateLabel = MakeLabel(SampleGroupBox, "SampleRateLabel", "SampleRateLabel", 88, 144);
    Label12 = MakeLabel(SampleGroupBox, "Label12", "Quality (SNR):", 8, 166);
    QualitySnrLabel = MakeLabel(SampleGroupBox, "QualitySnrLabel", "-", 96, 166);

    SongGroupBox = new QGroupBox(this);
    SongGroupBox->setObjectName("SongGroupBox");
    SongGroupBox->setGeometry(284, 272, 249, 297);
    SongGroupBox->hide();
    Label5 = MakeLabel(SongGroupBox, "Label5", "Total Raw Sample Data:", 8, 16);
    TotalSampleDataLabel = MakeLabel(SongGroupBox, "TotalSampleDataLabel", "", 152, 16);
    Label6 = MakeLabel(SongGroupBox, "Label6", "Total With Ogg", 8, 40);
    TotalWithOggLabel = MakeLabel(SongGroupBox, "TotalWithOggLabel", "", 112, 40);
    Label7 = MakeLabel(SongGroupBox, "Label7", "Percent Savings:", 8, 64);
    PercentSavingsLabel = MakeLabel(SongGroupBox, "PercentSavingsLabel", "PercentSavingsLabel", 109, 64);
    Label8 = MakeLabel(SongGroupBox, "Label8", "Quality Level:", 8, 88);
    QualityLevelLabel = MakeLabel(SongGroupBox, "QualityLevelLabel", "", 88, 88);
    RecompressButton = MakeButton(SongGroupBox, "RecompressButton", "Recompress at new quality", {6, 120, 167, 24});
    RecompressButton->setFont(ArialPx(12));
    Label11 = new QLabel(QString(QChar(0x2794)), SongGroupBox);  // heavy right arrow, button -> quality field
    Label11->setObjectName("Label11");
    Label11->setGeometry(174, 119, 25, 26);
    Label11->setFont(ArialPx(23));
    QualityEdit = new tFloatEdit(SongGroupBox);
    QualityEdit->setObjectName("QualityEdit");
    QualityEdit->setGeometry(200, 120, 41, 24);
    WaveformView = new tWaveformView(SongGroupBox);
    WaveformView->setGeometry(8, 152, 233, 297 - 152 - 8);

    setTabOrder(LoadModButton, SampleListBox);
    setTabOrder(SampleListBox, QualityEdit);
    setTabOrder(QualityEdit, RecompressButton);
    setTabOrder(RecompressButton, CheckAllButton);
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
    SongGroupBox->resize(SongGroupBox->width(), std::max(0, height() - 272 - kSongBoxBottomGap));
    WaveformView->resize(WaveformView->width(), std::max(0, SongGroupBox->height() - 152 - 8));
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
    ++moduleGeneration_;
    WaveformView->ShowSample(nullptr);
    FillSampleList();

    tFileStream file(PathToCore(path), tFileStream::OpenRead);
    ModuleFileName = path;
    setWindowTitle("Tarvex - " + FileNameOf(path));
    SampleGroupBox->show();
    SongGroupBox->show();
    Module = std::make_unique<tXMModule>();
    try {
        Module->LoadFromStream(file);
    } catch (...) {
        FillSampleList();  // the samples read before the failure, row i for sample i
        throw;
    }
    FillSampleList();
    EncodeAllSamples();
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
    if (withOggSize) SetText(OggedDataSizeLabel, QString::number(s.OggData.GetSize()));
    SetText(QualitySnrLabel, FromCore(FormatSnr(s.OggSnr, Separator())));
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

void TForm1::RecompressButtonClick() { EncodeAllSamples(); }

void TForm1::EncodeAllSamples() {
    SetText(QualityLevelLabel, FromCore(FormatGeneral(QualityEdit->Value(), Separator())));
    EnsureWorkFolder();
    if (!Module) return;
    const uint64_t generation = moduleGeneration_;
    ++passDepth_;
    struct tDepth {
        int& depth;
        ~tDepth() { --depth; }
    } depth{passDepth_};

    const int n = static_cast<int>(Module->Samples.size());
    for (int i = 0; i < n; ++i) {
        ShowSampleDetails(*Module->Samples[static_cast<size_t>(i)], false);
        SetText(OggedDataSizeLabel, "Encoding...");
        if (!HandlePendingEvents(generation, i)) return;
        tModSample& s = *Module->Samples[static_cast<size_t>(i)];
        const float quality = static_cast<float>(QualityEdit->Value());
        s.EncodeOgg(EncoderBasePath(), quality);
        SetText(OggedDataSizeLabel, QString::number(s.OggData.GetSize()));
        SetText(QualitySnrLabel, FromCore(FormatSnr(s.OggSnr, Separator())));
        SampleListBox->SetChecked(i, CompressedIsSmaller(s));
        UpdateTotals();
        if (!HandlePendingEvents(generation, i)) return;
    }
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
}

void TForm1::SampleListBoxClickCheck() { UpdateTotals(); }

void TForm1::SetTicks(const std::function<bool(const tModSample&)>& tick) {
    if (Module)
        for (int i = 0; i < static_cast<int>(Module->Samples.size()); ++i)
            SampleListBox->SetChecked(i, tick(*Module->Samples[static_cast<size_t>(i)]));
    UpdateTotals();
}

void TForm1::CheckAllButtonClick() {
    SetTicks([](const tModSample&) { return true; });
}

void TForm1::CheckNoneButtonClick() {
    SetTicks([](const tModSample&) { return false; });
}

void TForm1::CheckSmallestButtonClick() { SetTicks(CompressedIsSmaller); }

// ---------------------------------------------------------------------------
// Saving

int TForm1::CountChecked() const {
    int n = 0;
    for (int i = 0; i < SampleListBox->count(); ++i) n += SampleListBox->Checked(i) ? 1 : 0;
    return n;
}

void TForm1::SaveModButtonClick() {
    if (!Module) return;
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
