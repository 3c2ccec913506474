#include "window/Unit1.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>

#include <QCloseEvent>
#include <QCompleter>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QThread>
#include <QUrl>

#include "core/base/NumberText.h"
#include "core/base/SafeFile.h"
#include "core/decide/Reason.h"
#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"
#include "core/base/AppDir.h"
#include "core/encode/EncodeOgg.h"
#include "core/pass/PassRunner.h"
#include "core/decide/PlayerLimits.h"
#include "render/CompressToGrade.h"
#include "core/ogg/OggDecoder.h"
#include "core/measure/Snr.h"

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

void SetText(QLabel* label, const QString& text) { label->setText(text); }
void SetText(tElidedLabel* label, const QString& text) { label->setText(text); }

QString DefaultRunFileDialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

void DefaultShowError(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, Form1);
    box.exec();
}

tUnsavedAnswer DefaultAskUnsaved(const QString& text) {
    QMessageBox box(QMessageBox::Question, kApplicationTitle, text,
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, Form1);
    box.setDefaultButton(QMessageBox::Save);
    switch (box.exec()) {
        case QMessageBox::Save: return tUnsavedAnswer::Save;
        case QMessageBox::Discard: return tUnsavedAnswer::Discard;
        default: return tUnsavedAnswer::Cancel;
    }
}

// Qt's own file dialog leaves its name box's completion list standing over
// the window when Enter accepts a name while the list shows.
void HideCompletion(QFileDialog& dialog) {
    for (auto* edit : dialog.findChildren<QLineEdit*>())
        if (edit->completer() && edit->completer()->popup()) edit->completer()->popup()->hide();
}

// "0:07" and "12:31".
QString Clock(double seconds) {
    const int s = static_cast<int>(seconds);
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// The first letter in upper case: core messages start lower case, the error box's text does not.
QString Sentence(const std::string& text) {
    QString s = FromCore(text);
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

// A quality as typed: the shortest decimal that reads back as the same float.
QString QualityText(float quality) { return FromCore(FormatQuality(quality, Separator())); }

// Why a sample stays as deltas, or a note on its compressed form, as the core gives it.
QString OutcomeNote(const tModSample& s) { return FromCore(ReasonText(s.Outcome, Separator())); }

// A player's line in the players menu.
const char* PlayerChoiceText(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt: return "libopenmpt (and libopenmpt-modplug)";
        case tModulePlayer::Libxmp: return "libxmp 4.6 or later";
        case tModulePlayer::Libxmp45: return "For libxmp &4.5: all Ogg or none";
        case tModulePlayer::Libmodplug: return "libmodplug (SDL2_mixer in Debian 12): plain XM";
        case tModulePlayer::Dumb: return "DUMB: plain XM";
    }
    return "";
}

const char* PlayerChoiceTip(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt:
        case tModulePlayer::Libxmp: return "Plays every sample as Ogg or deltas: nothing changes for it";
        case tModulePlayer::Libxmp45:
            return "libxmp 4.5 (Debian 12's, and many games') misplays delta samples beside Ogg ones: "
                   "store every sample as Ogg, or the module as plain XM where that is smaller";
        case tModulePlayer::Libmodplug:
            return "libmodplug decodes no Ogg samples and plays them as noise: the module is saved as plain XM "
                   "(or link libopenmpt-modplug instead)";
        case tModulePlayer::Dumb:
            return "DUMB decodes no Ogg samples and plays them as noise: the module is saved as plain XM";
    }
    return "";
}

QString PlayersButtonTip() {
    return "The players you ship the module with: Tarvex writes what every one of them plays right "
           "(libxmp 4.5: every sample as Ogg or none; libmodplug and DUMB: plain XM)";
}

}  // namespace

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > '.') return message + ".";
    return message;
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

// Every handler reports an error that escapes it in the error box.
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

// A pass on the workers: the runner, the thread that waits for it, and what
// the window has heard of it so far.
struct TForm1::tWindowPass {
    uint64_t Id = 0;
    tCompressSettings Settings;
    bool EverySample = true;
    std::vector<size_t> Samples;
    std::unique_ptr<tPassRunner> Runner;
    std::thread Thread;
    // Written by the workers, read once they are out.
    std::mutex Mutex;
    std::vector<size_t> Done;
    tPassResult Result;
    std::exception_ptr Failure;
    // A pass to a grade: what the search reports, set when the module is done.
    std::optional<tGradeReport> Grade;
    // The window's own.
    std::vector<bool> Applied;
    int AppliedCount = 0;
    int LastApplied = -1;
    bool StopAsked = false;
    // The quality was changed on the way: the samples differ in quality.
    bool QualityChanged = false;
};

// The smallest the window is made, and the size it starts at.
constexpr int kMinWidth = 981, kMinHeight = 708;

TForm1::TForm1(QWidget* parent) : QWidget(parent), Workers(std::max(1, QThread::idealThreadCount())) {
    Form1 = this;
    setObjectName("Form1");
    setWindowTitle("Tarvex");
    setFont(ArialPx(13));
    move(232, 180);
    resize(kMinWidth, kMinHeight);
    setMinimumSize(kMinWidth, kMinHeight);

    BuildControls();
    SetUpControls();
    SetTabOrder();
    MakeDialogs();
    ConnectSignals();
    RestoreLayout();
    UpdateControls();
    UpdatePlayer();
}

// What the controls do and hold beyond their place and text.
void TForm1::SetUpControls() {
    PassProgressBar->setRange(0, 1);
    PassProgressBar->setValue(0);
    PassProgressBar->setFormat("");
    PassProgressBar->setAlignment(Qt::AlignCenter);
    // Shown only while a pass runs.
    PassProgressBar->hide();
    StopButton->hide();
    Choose(RecompressButton);
    // A choice's mnemonic chooses it and runs its pass; a click only chooses it.
    for (QRadioButton* choice : {RecompressButton, TargetButton, TargetNmrButton, GradeButton})
        choice->installEventFilter(this);
    // The space bar plays on the player's box and the picture, once a click gave them the focus.
    PlayerGroupBox->setFocusPolicy(Qt::ClickFocus);
    WaveformView->setFocusPolicy(Qt::ClickFocus);
    PlayerGroupBox->installEventFilter(this);
    WaveformView->installEventFilter(this);
    QualityEdit->Allowed = IsEncoderQuality;
    TargetSnrEdit->Allowed = IsTargetSnr;
    TargetSnrEdit->SetValue(30);
    TargetNmrEdit->Allowed = IsTargetNmr;
    TargetNmrEdit->SetValue(kDefaultTargetNmr);
    GradeEdit->Allowed = IsTargetOdg;
    GradeEdit->SetValue(kDefaultTargetOdg);
    QPalette warning = PlayersLabel->palette();
    warning.setColor(QPalette::WindowText, QColor(0xa0, 0x00, 0x00));
    PlayersLabel->setPalette(warning);
    // One action a player, ticked for the players the module is written for.
    PlayersMenu = new QMenu(PlayersButton);
    PlayersMenu->setObjectName("PlayersMenu");
    PlayersMenu->setToolTipsVisible(true);
    for (size_t i = 0; i < std::size(kPlayers); ++i) {
        const tModulePlayer player = kPlayers[i];
        QAction* action = PlayersMenu->addAction(QString::fromUtf8(PlayerChoiceText(player)));
        action->setObjectName(QString("PlayerAction-") + PlayerName(player));
        action->setCheckable(true);
        action->setToolTip(QString::fromUtf8(PlayerChoiceTip(player)));
        PlayerActions[i] = action;
        if (player == tModulePlayer::Libxmp45) ForLibxmp45Action = action;
    }
    PlayersButton->setMenu(PlayersMenu);
    ShowChosenPlayers();
    PitchCaption->setBuddy(NoteComboBox);
    ABButtonA->setCheckable(true);
    ABButtonB->setCheckable(true);
    ABButtonA->setChecked(true);
    Player = new tPlayer(this);
    Player->setObjectName("Player");
    playerClock_.setInterval(250);
    SongGrading = new tSongGrading(this);
    songGradeDelay_.setSingleShot(true);
    songGradeDelay_.setInterval(300);
    playheadClock_.setInterval(30);
}

// The file dialogs, the drop target and the seams tests replace.
void TForm1::MakeDialogs() {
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
    Dialogs.AskUnsaved = DefaultAskUnsaved;
}

void TForm1::ConnectSignals() {
    connect(LoadModButton, &QPushButton::clicked, this, Handler(&TForm1::LoadModButtonClick));
    connect(SaveModButton, &QPushButton::clicked, this, Handler(&TForm1::SaveModButtonClick));
    connect(CheckAllButton, &QPushButton::clicked, this, Handler(&TForm1::CheckAllButtonClick));
    connect(CheckNoneButton, &QPushButton::clicked, this, Handler(&TForm1::CheckNoneButtonClick));
    connect(CheckSmallestButton, &QPushButton::clicked, this, Handler(&TForm1::CheckSmallestButtonClick));
    for (QRadioButton* choice : {RecompressButton, TargetButton, TargetNmrButton, GradeButton})
        connect(choice, &QRadioButton::toggled, this, [this, choice](bool on) {
            if (on) Choose(choice);
        });
    connect(CompressButton, &QPushButton::clicked, this, Handler(&TForm1::CompressButtonClick));
    for (QAction* action : PlayerActions) connect(action, &QAction::triggered, this, Handler(&TForm1::PlayersChosen));
    // The libxmp 4.5 choice keeps the shortcut of the check box it was.
    connect(new QShortcut(QKeySequence(Qt::ALT | Qt::Key_4), this), &QShortcut::activated, this, [this] {
        if (!PlayersButton->isEnabled()) return;
        ForLibxmp45Action->toggle();
        Handler(&TForm1::PlayersChosen)();
    });
    connect(StopButton, &QPushButton::clicked, this, Handler(&TForm1::StopButtonClick));
    connect(PlaySampleButton, &QPushButton::clicked, this, Handler(&TForm1::PlaySampleButtonClick));
    connect(PlaySongButton, &QPushButton::clicked, this, Handler(&TForm1::PlaySongButtonClick));
    connect(ABButtonA, &QPushButton::clicked, this, [this] {
        Player->ChooseB(false);
        UpdatePlayer();
    });
    connect(ABButtonB, &QPushButton::clicked, this, [this] {
        Player->ChooseB(true);
        UpdatePlayer();
    });
    connect(Player, &tPlayer::Stopped, this, [this] { UpdatePlayer(); });
    connect(&playerClock_, &QTimer::timeout, this, [this] { UpdatePlayer(); });
    connect(&songGradeDelay_, &QTimer::timeout, this, Handler(&TForm1::StartSongGrade));
    connect(SongGrading, &tSongGrading::Graded, this, &TForm1::ShowSongGrade);
    connect(&playheadClock_, &QTimer::timeout, this, [this] { UpdatePlayhead(); });
    connect(NoteComboBox, &QComboBox::activated, this, [this] {
        // A new pitch is heard at once.
        if (Player->Playing() == tPlayer::tWhat::Sample) Handler(&TForm1::PlaySelectedSample)();
    });
    connect(QualityEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(QualityRangeMessage())); });
    connect(TargetSnrEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(TargetRangeMessage())); });
    connect(TargetNmrEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(TargetNmrRangeMessage())); });
    connect(GradeEdit, &tFloatEdit::Refused, this, [this] { ReportError(Sentence(TargetOdgRangeMessage())); });
    // A quality taken during a pass holds from the pass's next sample on.
    connect(QualityEdit, &tFloatEdit::Accepted, this, [this](double value) {
        if (pass_ && !pass_->Settings.HasTarget() && IsEncoderQuality(value)) {
            pass_->Runner->SetQuality(static_cast<float>(value));
            if (static_cast<float>(value) != pass_->Settings.Quality) pass_->QualityChanged = true;
        }
    });
    // Enter runs the field's pass; during a pass it only takes the value.
    connect(QualityEdit, &QLineEdit::returnPressed, this, [this] {
        if (pass_) QualityEdit->Accept();
        else Handler(&TForm1::RecompressButtonClick)();
    });
    connect(TargetSnrEdit, &QLineEdit::returnPressed, this, [this] {
        if (pass_) TargetSnrEdit->Accept();
        else Handler(&TForm1::TargetButtonClick)();
    });
    connect(TargetNmrEdit, &QLineEdit::returnPressed, this, [this] {
        if (pass_) TargetNmrEdit->Accept();
        else Handler(&TForm1::TargetNmrButtonClick)();
    });
    connect(GradeEdit, &QLineEdit::returnPressed, this, [this] {
        if (pass_) GradeEdit->Accept();
        else Handler(&TForm1::GradeButtonClick)();
    });
    connect(SampleListBox, &tSampleTable::SelectionChanged, this, Handler(&TForm1::SampleListBoxClick));
    connect(SampleListBox, &tSampleTable::ClickCheck, this, Handler(&TForm1::SampleListBoxClickCheck));
    connect(SampleListBox, &tSampleTable::PlayRequested, this, Handler(&TForm1::PlayOrStop));
    connect(JvDragDrop1, &tDropTarget::Drop, this, Handler(&TForm1::JvDragDrop1Drop));
    connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this, Handler(&TForm1::LoadModButtonClick));
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, [this] {
        if (SaveModButton->isEnabled()) Handler(&TForm1::SaveModButtonClick)();
    });
    connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, this, [this] {
        if (pass_) Handler(&TForm1::StopButtonClick)();
        else Player->Stop();
    });
}

TForm1::~TForm1() {
    SaveLayout();
    // The workers write into the module: they end before it goes.
    if (pass_) {
        pass_->Runner->Stop();
        if (pass_->Thread.joinable()) pass_->Thread.join();
    }
    Player->Stop();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!MayDiscard("closing")) {
        event->ignore();
        return;
    }
    // The encoders end now and take their work files with them.
    try {
        StopPass();
    } catch (const std::exception& e) {
        ReportError(FromCore(e.what()));
    }
    Player->Stop();
    SongGrading->Cancel();
    QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // A choice's mnemonic: chosen, and its pass run.
    if (event->type() == QEvent::Shortcut) {
        auto* choice = qobject_cast<QRadioButton*>(watched);
        if (choice && choice->isEnabled()) {
            choice->setChecked(true);
            Handler(&TForm1::CompressButtonClick)();
            return true;
        }
    }
    // The space bar on the player's box or the picture plays and stops.
    if (event->type() == QEvent::KeyPress && (watched == PlayerGroupBox || watched == WaveformView)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            if (!key->isAutoRepeat()) Handler(&TForm1::PlayOrStop)();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::ReportError(const QString& message) { Dialogs.ShowError(kApplicationTitle, ErrorBoxText(message)); }

bool TForm1::MayDiscard(const QString& before) {
    if (!unsaved_ || !Module) return true;
    const QString text = "The changes to " + FileNameOf(ModuleFileName) + " are not saved. Save them before " + before + "?";
    switch (Dialogs.AskUnsaved(text)) {
        case tUnsavedAnswer::Discard: return true;
        case tUnsavedAnswer::Cancel: return false;
        case tUnsavedAnswer::Save:
            try {
                SaveModButtonClick();
            } catch (const std::exception& e) {
                ReportError(FromCore(e.what()));
            }
            return !unsaved_;  // a cancelled or failed save keeps the work
    }
    return false;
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
    HideCompletion(*OpenDialog1);
    if (path.isEmpty() || !MayDiscard("opening " + FileNameOf(path))) return;
    OpenModule(path);
}

void TForm1::JvDragDrop1Drop(const QStringList& paths, const QPoint&) {
    if (paths.size() != 1) return;
    // The drop is accepted and its event returns before anything is opened:
    // the open (and the question before it) runs from the event loop.
    ++pendingOpens_;
    QMetaObject::invokeMethod(this, [this, path = paths.first()] {
        --pendingOpens_;
        try {
            OpenDropped(path);
        } catch (const std::exception& e) {
            ReportError(FromCore(e.what()));
        }
    }, Qt::QueuedConnection);
}

void TForm1::OpenDropped(const QString& path) {
    if (MayDiscard("opening " + FileNameOf(path))) OpenModule(path);
}

void TForm1::OpenModule(const QString& path) {
    // A pass over the module that goes ends first; so does what plays of it.
    try {
        StopPass();
    } catch (const std::exception& e) {
        ReportError(FromCore(e.what()));
    }
    Player->Stop();
    // The previous module goes first, and with it every row bound to its samples.
    Module.reset();
    lastPass_.reset();
    readFailure_.clear();
    written_ = {};
    unsaved_ = false;
    shownSample_ = -1;
    ResetForOpen();
    FillSampleList();
    ClearSampleDetails();
    UpdateTotals();
    UpdateControls();

    std::optional<tFileStream> file;
    try {
        file.emplace(PathToCore(path), tFileStream::OpenRead);
    } catch (...) {
        // No module is open now: the title names none.
        setWindowTitle("Tarvex");
        throw;
    }
    ModuleFileName = path;
    setWindowTitle("Tarvex - " + FileNameOf(path));
    Module = std::make_unique<tXMModule>();
    try {
        Module->LoadFromStream(*file);
    } catch (const std::exception& e) {
        // The samples read before the failure are listed, row i for sample i,
        // but such a module is never saved or compressed: it would lose the rest.
        readFailure_ = FromCore(e.what());
        FillSampleList();
        UpdateTotals();
        UpdateControls();
        throw;
    }
    file.reset();  // the module works from its own copy of the file
    FillSampleList();
    UpdateTotals();
    UpdateControls();
    // A bitstream that came with the file stays as it came.
    AcceptQuality();  // a refused value goes back to the last good one, which the pass then uses
    StartPass(PassSettings(), {}, true);
}

void TForm1::ResetForOpen() {
    PassProgressBar->setRange(0, 1);
    PassProgressBar->setValue(0);
    PassProgressBar->setFormat("");
    PassProgressBar->hide();
    StopButton->hide();
    PlayersLabel->show();
    SetText(QualityLevelLabel, "");
    NoteComboBox->clear();
    WaveformView->ShowSample(nullptr);
}

void TForm1::FillSampleList() {
    tSampleTableModel& model = *SampleListBox->Model();
    model.SetReadWhole(readFailure_.isEmpty());
    if (!Module) {
        model.SetRows({}, {});
        return;
    }
    std::vector<tModSample*> samples;
    for (const auto& s : Module->Samples) {
        // Blanks and control characters (codes up to 32) alone make no name.
        if (std::all_of(s->Name.begin(), s->Name.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; }))
            s->Name = "[Unnamed Sample]";
        samples.push_back(s.get());
    }
    model.SetRows(std::move(samples), std::vector<tRowView>(Module->Samples.size()));
    for (int i = 0; i < model.Count(); ++i) RefreshRow(i);
}

void TForm1::RefreshRow(int row) {
    tSampleTableModel& model = *SampleListBox->Model();
    tRowView& v = model.EditView(row);
    if (v.InPass) return;
    const tModSample& s = *Module->Samples.at(static_cast<size_t>(row));
    const char separator = Separator();
    v.Name = QString::fromLatin1(s.Name.c_str());
    v.Length = s.RawData.GetSize();
    v.SampleRate = s.SampleRate;
    v.PlayedNotes = QString::fromUtf8(PlayedNotesText(s.Played));
    v.PlayedCount = s.Played.Count;
    v.WithoutOgg = SizeWithoutOgg(s);
    v.OggSize = s.OggData.GetSize();
    v.Tickable = Tickable(s);
    v.Smaller = CompressedIsSmaller(s);
    v.EncoderRate = EncoderRateOf(s);
    v.Quality = QString::fromUtf8(StoredQualityText(s, separator));
    v.QualityOrder = s.Outcome.Kind == tSampleOutcome::Encoded    ? static_cast<double>(s.Outcome.Quality)
                     : s.Outcome.Kind == tSampleOutcome::AsLoaded ? 100.0
                                                                  : -100.0;
    v.Grade = QString::fromUtf8(GradeText(s, separator));
    v.GradeOrder = s.OggOdg ? *s.OggOdg : -100.0;
    v.Snr = QString::fromUtf8(SnrText(s, separator));
    v.Nmr = QString::fromUtf8(NmrText(s, separator));
    v.QualityLine = QString::fromUtf8(QualityLine(s, separator));
    v.Note = OutcomeNote(s);
    v.Encoding = false;
    if (!readFailure_.isEmpty()) {
        // The song's notes are read once the whole file is: in a module read
        // in part they are not known.
        const bool cut = readFailure_.startsWith("Unexpected end of file");
        v.PlayedNotes = cut ? "not known: the file ends early" : "not known: " + readFailure_;
        v.PlayedCount = -1;
        // A block the reader never reached (the file ends before it, or a
        // fault came first) has no values to show.
        if (s.DataStart <= 0 || s.RawData.GetSize() != s.DataLength)
            v.Note = cut ? "not read: the file ends early" : "not read: " + readFailure_;
    }
    model.RowChanged(row);
}

void TForm1::ShowSampleDetails(int row, bool withOggSize) {
    const tModSample& s = *Module->Samples.at(static_cast<size_t>(row));
    const tRowView& v = RowView(row);
    SetText(NameLabel, v.Name);
    SetText(LengthLabel, QString::number(v.Length));
    SetText(DataStartOffSetLabel, QString::number(s.DataStart));
    SetText(BitsLabel, s.SixteenBit ? "16" : "8");
    SetText(SampleRateLabel, QString::number(v.SampleRate));
    SetText(PlayedNotesLabel, v.PlayedNotes);
    SetText(EncoderRateLabel, QString::number(v.EncoderRate));
    if (v.Encoding) {
        // A worker has it: its figures come when it is done.
        SetText(OggedDataSizeLabel, "Encoding...");
        SetText(QualitySnrLabel, "");
        QualitySnrLabel->setToolTip("");
        SetText(NoteLabel, "");
        NoteLabel->setToolTip("");
        return;
    }
    if (withOggSize) SetText(OggedDataSizeLabel, QString::number(v.OggSize));
    // "q3 · grade -0.42 · 31.2 dB SNR"; the tooltip holds the whole line too.
    SetText(QualitySnrLabel, v.QualityLine);
    QualitySnrLabel->setToolTip(v.QualityLine);
    SetText(NoteLabel, v.Note.isEmpty() ? "-" : v.Note);
    NoteLabel->setToolTip(v.Note);
}

void TForm1::ClearSampleDetails() {
    for (tElidedLabel* l : {NameLabel, LengthLabel, OggedDataSizeLabel, DataStartOffSetLabel, BitsLabel, SampleRateLabel,
                            PlayedNotesLabel, EncoderRateLabel, QualitySnrLabel, NoteLabel})
        SetText(l, "");
    NoteLabel->setToolTip("");
    QualitySnrLabel->setToolTip("");
}

void TForm1::SampleListBoxClick() {
    const int row = SampleListBox->SelectedRow();
    if (row < 0) return;
    RefreshRow(row);
    ShowSampleDetails(row, true);
    // A sample a pass has not handed back is drawn without its compressed form.
    WaveformView->ShowSample(Module->Samples[static_cast<size_t>(row)].get(), !RowView(row).InPass);
    FillNotes();
    UpdatePlayer();
}

// ---------------------------------------------------------------------------
// The compression pass

bool TForm1::AcceptQuality() { return QualityEdit->Accept(); }

tCompressSettings TForm1::PassSettings() const {
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    settings.Players = ChosenPlayers();
    settings.Encoder = ExternalEncoderCheckBox->isChecked() ? tEncoderKind::Oggenc : tEncoderKind::Libvorbisenc;
    return settings;
}

// The user asks for new encodings: samples that came as Ogg are encoded again too.
void TForm1::RecompressButtonClick() {
    if (pass_ || !AcceptQuality()) return;
    tCompressSettings settings = PassSettings();
    settings.Reencode = true;
    EncodeAllSamples(settings);
    if (Module) unsaved_ = true;
}

void TForm1::TargetButtonClick() {
    if (pass_ || !TargetSnrEdit->Accept()) return;
    tCompressSettings settings = PassSettings();
    settings.TargetSnr = TargetSnrEdit->Value();
    settings.Reencode = true;
    EncodeAllSamples(settings);
    if (Module) unsaved_ = true;
}

void TForm1::TargetNmrButtonClick() {
    if (pass_ || !TargetNmrEdit->Accept()) return;
    tCompressSettings settings = PassSettings();
    SetNmrTarget(settings, TargetNmrEdit->Value());
    settings.Reencode = true;
    EncodeAllSamples(settings);
    if (Module) unsaved_ = true;
}

void TForm1::GradeButtonClick() {
    if (pass_ || !GradeEdit->Accept()) return;
    tCompressSettings settings = PassSettings();
    settings.TargetOdg = GradeEdit->Value();
    settings.Reencode = true;
    EncodeAllSamples(settings);
    if (Module) unsaved_ = true;
}

QRadioButton* TForm1::CompressChoice() const {
    for (QRadioButton* choice : {TargetButton, TargetNmrButton, GradeButton})
        if (choice->isChecked()) return choice;
    return RecompressButton;
}

void TForm1::Choose(QRadioButton* choice) {
    if (!choice->isChecked()) choice->setChecked(true);  // comes back here through its toggle
    tFloatEdit* field = choice == TargetButton      ? TargetSnrEdit
                        : choice == TargetNmrButton ? TargetNmrEdit
                        : choice == GradeButton     ? GradeEdit
                                                    : QualityEdit;
    const bool hadFocus = CompressFields->currentWidget() && CompressFields->currentWidget()->hasFocus();
    CompressFields->setCurrentWidget(field);
    SetText(CompressValueLabel, choice == TargetButton      ? "Target SNR (dB)"
                                : choice == TargetNmrButton ? "Target NMR (dB)"
                                : choice == GradeButton     ? "Target grade (-3 to 0)"
                                                            : "Quality (-1 to 10)");
    CompressValueLabel->setBuddy(field);
    if (hadFocus) field->setFocus();
}

void TForm1::CompressButtonClick() {
    QRadioButton* choice = CompressChoice();
    if (choice == TargetButton) TargetButtonClick();
    else if (choice == TargetNmrButton) TargetNmrButtonClick();
    else if (choice == GradeButton) GradeButtonClick();
    else RecompressButtonClick();
}

void TForm1::EncodeAllSamples(const tCompressSettings& settings) { StartPass(settings, {}, true); }

void TForm1::StartPass(const tCompressSettings& settings, std::vector<size_t> samples, bool everySample) {
    if (pass_) throw tError("A pass is running already");
    if (everySample)
        SetText(QualityLevelLabel,
                settings.TargetOdg ? "target grade " + FromCore(FormatGeneral(*settings.TargetOdg, Separator()))
                : settings.TargetNmr ? "target NMR " + FromCore(FormatGeneral(*settings.TargetNmr, Separator())) + " dB"
                : settings.HasTarget() ? "target " + FromCore(FormatGeneral(settings.TargetSnr, Separator())) + " dB"
                                       : QualityText(settings.Quality));
    if (settings.Encoder == tEncoderKind::Oggenc) EnsureWorkFolder();
    if (!Module || !readFailure_.isEmpty()) return;
    if (everySample) {
        lastPass_ = settings;
        samples.clear();
        for (size_t i = 0; i < Module->Samples.size(); ++i) samples.push_back(i);
    }
    if (samples.empty()) return;

    auto pass = std::make_unique<tWindowPass>();
    tWindowPass& p = *pass;
    p.Id = ++passCount_;
    p.Settings = settings;
    p.EverySample = everySample;
    p.Samples = samples;
    p.Applied.assign(Module->Samples.size(), false);
    p.Runner = std::make_unique<tPassRunner>(settings, Workers);
    for (size_t i : samples) SampleListBox->Model()->EditView(static_cast<int>(i)).InPass = true;
    const uint64_t id = p.Id;
    const auto workerHook = OnWorkerSampleDone;
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [this, id](size_t, size_t sample) {
        QMetaObject::invokeMethod(this, [this, id, sample] { OnSampleStarted(id, sample); }, Qt::QueuedConnection);
    };
    callbacks.SampleDone = [this, id, &p, workerHook](size_t, size_t sample) {
        {
            std::lock_guard<std::mutex> lock(p.Mutex);
            p.Done.push_back(sample);
        }
        if (workerHook) workerHook(sample);
        QMetaObject::invokeMethod(this, [this, id, sample] {
            try {
                OnSampleDone(id, sample);
            } catch (const std::exception& e) {
                ReportError(FromCore(e.what()));
            }
        }, Qt::QueuedConnection);
    };
    callbacks.FileDone = [&p](tPassFile& file) { p.Grade = file.Grade; };
    p.Runner->SetCallbacks(callbacks);
    if (settings.TargetOdg)
        p.Runner->SetModuleTask([workers = Workers](tXMModule& m, const tCompressSettings& now, const std::string& base,
                                                    tPassFile& file) { file.Grade = CompressToGrade(m, now, base, workers); });

    PassProgressBar->setRange(0, static_cast<int>(samples.size()));
    PassProgressBar->setValue(0);
    PassProgressBar->setFormat("%v of %m");
    PlayersLabel->hide();
    PassProgressBar->show();
    StopButton->show();
    pass_ = std::move(pass);
    // The focus goes to Stop before the controls it may be on are turned off
    // (Qt would hand it on to the next field, its text selected).
    StopButton->setEnabled(true);
    StopButton->setFocus(Qt::OtherFocusReason);
    UpdateControls();
    UpdatePlayer();
    tXMModule* module = Module.get();
    p.Thread = std::thread([this, &p, module, id] {
        try {
            p.Result = p.EverySample ? p.Runner->RunModule(*module) : p.Runner->RunModule(*module, p.Samples);
        } catch (...) {
            p.Failure = std::current_exception();
        }
        QMetaObject::invokeMethod(this, [this, id] {
            try {
                OnPassEnded(id);
            } catch (const std::exception& e) {
                ReportError(FromCore(e.what()));
            }
        }, Qt::QueuedConnection);
    });
}

void TForm1::OnSampleStarted(uint64_t pass, size_t sample) {
    if (!pass_ || pass_->Id != pass || pass_->Applied[sample]) return;
    const int row = static_cast<int>(sample);
    SampleListBox->Model()->EditView(row).Encoding = true;
    SampleListBox->Model()->RowChanged(row);
    const int selected = SampleListBox->SelectedRow();
    if (selected < 0) {
        // With no row selected the details follow the pass, and so does the
        // picture: the sample as it is, its compressed form still to come.
        shownSample_ = row;
        ShowSampleDetails(row, true);
        WaveformView->ShowSample(Module->Samples[sample].get(), false);
        SampleListBox->ScrollToRow(row);
    } else if (selected == row) {
        ShowSampleDetails(row, true);
    }
}

void TForm1::OnSampleDone(uint64_t pass, size_t sample) {
    if (!pass_ || pass_->Id != pass) return;
    ApplyDone(sample);
}

void TForm1::ApplyDone(size_t sample) {
    tWindowPass& p = *pass_;
    if (p.Applied[sample]) return;
    p.Applied[sample] = true;
    ++p.AppliedCount;
    p.LastApplied = static_cast<int>(sample);
    const int row = static_cast<int>(sample);
    // The workers are done with it: it is the window's again.
    SampleListBox->Model()->EditView(row).InPass = false;
    RefreshRow(row);
    SampleListBox->SetChecked(row, TickAfterPass(*Module->Samples[sample]));
    PassProgressBar->setValue(p.AppliedCount);
    const int selected = SampleListBox->SelectedRow();
    if (selected == row) SampleListBoxClick();
    else if (selected < 0 && shownSample_ == row) ShowSampleDetails(row, true);
    UpdateTotals();
}

void TForm1::OnPassEnded(uint64_t pass) {
    if (!pass_ || pass_->Id != pass) return;
    FinishPass();
}

void TForm1::StopPass() {
    if (!pass_) return;
    pass_->StopAsked = true;
    pass_->Runner->Stop();
    FinishPass();
}

void TForm1::StopButtonClick() { StopPass(); }

void TForm1::FinishPass() {
    if (pass_->Thread.joinable()) pass_->Thread.join();
    // Samples done whose notice is still on its way are taken now; the
    // notices find no pass when they come.
    std::vector<size_t> done;
    {
        std::lock_guard<std::mutex> lock(pass_->Mutex);
        done = pass_->Done;
    }
    for (size_t sample : done) ApplyDone(sample);
    std::unique_ptr<tWindowPass> p = std::move(pass_);
    // A sample whose encoder was stopped has what it had before.
    for (size_t i : p->Samples) {
        SampleListBox->Model()->EditView(static_cast<int>(i)).InPass = false;
        RefreshRow(static_cast<int>(i));
    }
    const bool stopped = p->StopAsked || p->Result.Stopped;
    PassProgressBar->setFormat(stopped ? "%v of %m: stopped" : "%v of %m");
    if (p->Grade && !stopped) SetText(QualityLevelLabel, GradeLevelText(*p->Grade));
    // Some samples stored at the pass's quality and others not: the level says so.
    if (p->EverySample && (stopped || p->QualityChanged)) SetText(QualityLevelLabel, StoredQualityLevel());
    PassProgressBar->setValue(p->AppliedCount);
    PassProgressBar->hide();
    PlayersLabel->show();
    // The focus Stop had goes back to the table.
    const bool focusOnStop = StopButton->hasFocus() || !focusWidget() || focusWidget() == StopButton;
    StopButton->hide();
    if (focusOnStop) SampleListBox->setFocus(Qt::OtherFocusReason);
    // All Ogg or none, or plain XM, is known once every sample is done.
    std::exception_ptr failure = p->Failure;
    try {
        if (!p->Settings.Players.Empty()) TickAsAPassWould();
        else UpdateTotals();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // The details end on the last sample; on the last one done when the pass was stopped.
    if (p->EverySample) ShowPassEnd(stopped ? p->LastApplied : static_cast<int>(p->Samples.size()) - 1);
    else if (SampleListBox->SelectedRow() >= 0) SampleListBoxClick();
    UpdateControls();
    UpdatePlayer();
    emit PassEnded();
    if (failure) std::rethrow_exception(failure);
    // A fault that hit every sample (no encoder, no work files) ends the pass.
    if (!p->Result.Error.empty()) throw tError(p->Result.Error);
}

void TForm1::ShowPassEnd(int lastSample) {
    const int row = SampleListBox->SelectedRow();
    if (row >= 0) {
        SampleListBoxClick();
        return;
    }
    // The picture shows the sample the labels show.
    shownSample_ = lastSample >= 0 && lastSample < SampleListBox->count() ? lastSample : -1;
    SampleListBox->ScrollToRow(shownSample_);
    if (shownSample_ >= 0) {
        ShowSampleDetails(shownSample_, true);
        WaveformView->ShowSample(Module->Samples[static_cast<size_t>(shownSample_)].get());
    } else {
        ClearSampleDetails();
        WaveformView->ShowSample(nullptr);
    }
}

void TForm1::UpdateControls() {
    const bool passing = pass_ != nullptr;
    const bool partial = Module && !readFailure_.isEmpty();
    for (QWidget* w : {static_cast<QWidget*>(RecompressButton), static_cast<QWidget*>(TargetButton),
                       static_cast<QWidget*>(TargetNmrButton), static_cast<QWidget*>(GradeButton),
                       static_cast<QWidget*>(CompressButton), static_cast<QWidget*>(PlayersButton),
                       static_cast<QWidget*>(ExternalEncoderCheckBox)})
        w->setEnabled(!passing && !partial);
    for (QPushButton* b : {CheckAllButton, CheckNoneButton, CheckSmallestButton}) b->setEnabled(!partial);
    // What a save writes is not settled while the workers write the samples.
    SaveModButton->setEnabled(!passing);
    StopButton->setEnabled(passing);
}

// ---------------------------------------------------------------------------
// Listening

void TForm1::FillNotes() {
    const int row = SampleListBox->SelectedRow();
    const int chosen = NoteComboBox->currentData().isValid() ? NoteComboBox->currentData().toInt() : kBaseNote;
    NoteComboBox->clear();
    if (row < 0 || !Module) return;
    const tModSample& s = *Module->Samples[static_cast<size_t>(row)];
    const bool linear = LinearFrequencies(*Module);
    for (int note = kLowestNote; note <= kHighestNote; ++note) {
        const int32_t rate = NoteRate(note, s.RelativeNote, s.Finetune, linear);
        if (rate <= 0) continue;
        QString text = FromCore(NoteName(note)) + " \u00B7 " + QString::number(rate) + " Hz";
        if (note == kBaseNote) text += " (header)";
        if (s.Played.Count > 0 && note == s.Played.Lowest) text += " (lowest played)";
        if (s.Played.Count > 0 && note == s.Played.Highest && s.Played.Highest != s.Played.Lowest)
            text += " (highest played)";
        NoteComboBox->addItem(text, note);
    }
    const int at = NoteComboBox->findData(chosen);
    NoteComboBox->setCurrentIndex(at >= 0 ? at : std::max(0, NoteComboBox->findData(kBaseNote)));
}

void TForm1::UpdatePlayer() {
    const QString unavailable = Player->Unavailable();
    const bool can = unavailable.isEmpty() && Module;
    const int row = SampleListBox->SelectedRow();
    const auto playing = Player->Playing();
    PlaySampleButton->setEnabled(can && (row >= 0 || playing == tPlayer::tWhat::Sample));
    PlaySongButton->setEnabled(can && (readFailure_.isEmpty() || playing == tPlayer::tWhat::Song));
    NoteComboBox->setEnabled(can && row >= 0);
    PitchCaption->setEnabled(NoteComboBox->isEnabled());
    // A module read in part is never played whole: the button says why.
    PlaySongButton->setToolTip(
        Module && !readFailure_.isEmpty()
            ? "The song cannot be played: the module could not be read whole (" + readFailure_ + ")"
            : QString("Play the song (Space with no sample selected)"));
    ABButtonA->setEnabled(can);
    ABButtonB->setEnabled(can && (playing == tPlayer::tWhat::Nothing ? !pass_ : Player->HasB()));
    ABButtonA->setChecked(!Player->ChoosesB());
    ABButtonB->setChecked(Player->ChoosesB());
    PlaySampleButton->setText(playing == tPlayer::tWhat::Sample ? "Stop sam&ple" : "&Play sample");
    PlaySongButton->setText(playing == tPlayer::tWhat::Song ? "Stop son&g" : "Pla&y song");
    QString status;
    if (!unavailable.isEmpty()) {
        status = unavailable + ": nothing can be played";
    } else if (playing == tPlayer::tWhat::Song) {
        const bool b = Player->ChoosesB() && Player->HasB();
        status = "Song " + Clock(double(Player->FramesPlayed()) / kPlayRate) + " of " + Clock(songSeconds_) +
                 (b ? ", as it will be saved" : ", as it was") + (b && !songGrade_.isEmpty() ? ", grade " + songGrade_ : "");
    } else if (playing == tPlayer::tWhat::Sample) {
        status = "Sample at " + NoteComboBox->currentText().section(" (", 0, 0) +
                 (Player->ChoosesB() && Player->HasB() ? ", as it will be saved" : ", as it was");
    }
    SetText(PlayerLabel, status);
    PlayerLabel->setToolTip(unavailable.isEmpty() ? QString() : "Listening needs a sound card (Qt Multimedia found none)");
    if (playing == tPlayer::tWhat::Nothing) playerClock_.stop();
    else if (!playerClock_.isActive()) playerClock_.start();
    if (playing != tPlayer::tWhat::Sample) playheadClock_.stop();
    else if (!playheadClock_.isActive()) playheadClock_.start();
    UpdatePlayhead();
}

void TForm1::UpdatePlayhead() {
    // On the picture of the sample playing, where the player is in it.
    const bool shown = Player->Playing() == tPlayer::tWhat::Sample && playedVoice_ &&
                       SampleListBox->SelectedRow() == playedRow_;
    WaveformView->SetPlayhead(shown ? static_cast<int64_t>(playedVoice_->Position()) : -1);
}

void TForm1::PlaySampleButtonClick() {
    if (Player->Playing() == tPlayer::tWhat::Sample) Player->Stop();
    else PlaySelectedSample();
}

void TForm1::PlaySelectedSample() {
    const int row = SampleListBox->SelectedRow();
    if (row < 0 || !Module || !Player->Unavailable().isEmpty()) return;
    const tModSample& s = *Module->Samples[static_cast<size_t>(row)];
    const int note = NoteComboBox->currentData().isValid() ? NoteComboBox->currentData().toInt() : kBaseNote;
    const int32_t rate = NoteRate(note, s.RelativeNote, s.Finetune, LinearFrequencies(*Module));
    // Loop points count bytes; a stereo sample's halves each hold half the values.
    const int width = s.SixteenBit ? 2 : 1;
    auto voice = [&](std::vector<float> values) {
        std::vector<float> right;
        if (s.Stereo) {
            const size_t half = values.size() / 2;
            right.assign(values.begin() + static_cast<long>(half), values.end());
            values.resize(half);
        }
        return std::make_unique<tSampleVoice>(std::move(values), std::move(right), s.LoopType & 3,
                                              int64_t{s.LoopStart} / width, int64_t{s.LoopLength} / width,
                                              rate > 0 ? rate : s.SampleRate);
    };
    std::vector<float> original = ScaledValues(s.RawData.Memory(), s.RawData.GetSize(), s.SixteenBit);
    std::unique_ptr<tFrameSource> b;
    if (!RowView(row).InPass) {
        // As it will be stored: its decoded Ogg form when it is stored as
        // Ogg, else its values as they are.
        if (s.UseOgg && s.OggData.GetSize() > 0) {
            tMemoryStream decoded;
            DecodeOggData(s, decoded);
            std::vector<float> values = ScaledValues(decoded.Memory(), decoded.GetSize(), s.SixteenBit);
            values.resize(original.size());
            b = voice(std::move(values));
        } else {
            b = voice(original);
        }
    }
    auto a = voice(std::move(original));
    playedRow_ = row;
    playedVoice_ = a.get();
    Player->Play(tPlayer::tWhat::Sample, std::move(a), std::move(b));
    UpdatePlayer();
}

void TForm1::PlaySongButtonClick() {
    if (Player->Playing() == tPlayer::tWhat::Song) {
        Player->Stop();
        return;
    }
    if (!Module || !Player->Unavailable().isEmpty() || !readFailure_.isEmpty()) return;
    // A: the file as it was loaded. B: the file Save would write now, with
    // the ticked samples' Ogg forms; not while a pass writes the samples.
    auto a = std::make_unique<tSongStream>(Module->FileImage.Memory(), static_cast<size_t>(Module->FileImage.GetSize()));
    songSeconds_ = a->Seconds();
    std::unique_ptr<tFrameSource> b;
    if (!pass_) {
        tMemoryStream image;
        Module->SaveToStream(image);
        b = std::make_unique<tSongSource>(std::make_unique<tSongStream>(image.Memory(), static_cast<size_t>(image.GetSize())));
    }
    Player->Play(tPlayer::tWhat::Song, std::make_unique<tSongSource>(std::move(a)), std::move(b));
    UpdatePlayer();
}

void TForm1::PlayOrStop() {
    if (Player->Playing() != tPlayer::tWhat::Nothing) {
        Player->Stop();
        return;
    }
    if (SampleListBox->SelectedRow() >= 0) PlaySelectedSample();
    else PlaySongButtonClick();
}

QString TForm1::GradeLevelText(const tGradeReport& g) const {
    const QString target = FromCore(FormatGeneral(g.Target, Separator()));
    if (!g.Graded) return "target grade " + target;
    const QString grade = QString::number(g.Grade, 'f', 2).replace('.', QChar(Separator()));
    return g.Reached ? "target grade " + target + ": " + grade
                     : "grade " + grade + ", short of " + target + " even at q10";
}

QString TForm1::StoredQualityLevel() const {
    // The qualities the samples' Ogg forms are stored at, as the rows show them.
    std::optional<float> lowest, highest;
    bool asLoaded = false;
    for (const auto& s : Module->Samples) {
        if (s->Outcome.Kind == tSampleOutcome::AsLoaded) asLoaded = true;
        if (s->Outcome.Kind != tSampleOutcome::Encoded) continue;
        lowest = std::min(lowest.value_or(s->Outcome.Quality), s->Outcome.Quality);
        highest = std::max(highest.value_or(s->Outcome.Quality), s->Outcome.Quality);
    }
    if (lowest && *lowest == *highest && !asLoaded) return QualityText(*lowest);
    QString range;
    if (lowest) range = "q" + QualityText(*lowest) + (*lowest == *highest ? "" : "\u2013q" + QualityText(*highest));
    if (asLoaded) range += range.isEmpty() ? "as loaded" : ", as loaded";
    return range.isEmpty() ? QString("mixed") : "mixed: " + range;
}

// ---------------------------------------------------------------------------
// Selection and savings

void TForm1::UpdateTotals() {
    tTotals totals;
    if (Module) {
        // From the rows' views: a sample a pass still has counts with what it
        // had before (its UseOgg flag is the window's alone).
        std::vector<tStoredSizes> sizes;
        for (size_t i = 0; i < Module->Samples.size(); ++i) {
            const tRowView& v = RowView(static_cast<int>(i));
            sizes.push_back({v.WithoutOgg, v.OggSize});
        }
        std::vector<bool> useOgg;
        totals = StoredTotals(sizes, [this](int i) { return SampleListBox->Checked(i); }, useOgg);
        for (size_t i = 0; i < useOgg.size(); ++i) Module->Samples[i]->UseOgg = useOgg[i];
    }
    SetText(TotalSampleDataLabel, QString::number(totals.Raw));
    SetText(TotalWithOggLabel, QString::number(totals.WithOgg));
    // Nothing to save from nothing: a raw total of 0 shows 0.
    SetText(PercentSavingsLabel, QString::number(PercentSavings(totals.Raw, totals.WithOgg)));
    // Which players misplay it is known once no worker writes the samples.
    if (!pass_) ShowPlayers();
    ScheduleSongGrade();
}

void TForm1::ScheduleSongGrade() {
    SongGrading->Cancel();
    songGrade_.clear();
    const bool gradable = Module && !pass_ && readFailure_.isEmpty();
    SetText(SongGradeLabel, gradable ? "grading\u2026" : "");
    if (gradable) songGradeDelay_.start();
    else songGradeDelay_.stop();
}

void TForm1::StartSongGrade() {
    if (!Module || pass_ || !readFailure_.isEmpty()) return;
    tMemoryStream image;
    try {
        Module->SaveToStream(image);
    } catch (const std::exception& e) {
        SetText(SongGradeLabel, "-");
        SongGradeLabel->setToolTip(FromCore(e.what()));
        return;
    }
    const tMemoryStream& loaded = Module->FileImage;
    if (image.GetSize() == loaded.GetSize() &&
        std::equal(image.Memory(), image.Memory() + image.GetSize(), loaded.Memory())) {
        SetText(SongGradeLabel, "unchanged");
        return;
    }
    SongGrading->Start(std::vector<uint8_t>(loaded.Memory(), loaded.Memory() + loaded.GetSize()),
                       std::vector<uint8_t>(image.Memory(), image.Memory() + image.GetSize()));
}

void TForm1::ShowSongGrade(bool graded, double odg, const QString& why) {
    songGrade_ = graded ? QString::number(odg, 'f', 2) : QString();
    SetText(SongGradeLabel, graded ? songGrade_ : why.isEmpty() ? QString("not graded: too short") : QString("-"));
    if (!why.isEmpty()) SongGradeLabel->setToolTip(why);
    UpdatePlayer();
}

void TForm1::ShowPlayers() {
    const std::vector<tPlayerTrouble> troubles = Module ? PlayersThatMisplay(*Module) : std::vector<tPlayerTrouble>();
    QString text, tip;
    if (!troubles.empty()) {
        // "Saved mixed: libxmp 4.5 misplays it; played as noise by ...": the
        // first word of each player's trouble, the reasons in the tooltip.
        const bool mixed = std::any_of(Module->Samples.begin(), Module->Samples.end(), [](const auto& s) {
            return !s->UseOgg && s->RawData.GetSize() > 0;
        });
        std::vector<std::string> players, said;
        for (const tPlayerTrouble& t : troubles) {
            if (std::find(players.begin(), players.end(), t.Player) != players.end()) continue;
            players.push_back(t.Player);
            said.push_back(t.Text.substr(0, t.Text.find(':')));
        }
        std::string line;
        for (const std::string& part : said) line += (line.empty() ? "" : "; ") + part;
        text = (mixed ? "Saved mixed: " : "Saved all Ogg: ") + FromCore(line);
        tip = FromCore(PlayerTroubleText(troubles));
    } else if (written_.Form == tWrittenFor::Plain) {
        text = "All deltas for " + FromCore(written_.Players + ": " + written_.Why);
        tip = FromCore(written_.Why);
    }
    SetText(PlayersLabel, text);
    PlayersLabel->setToolTip(tip);
}

tPlayers TForm1::ChosenPlayers() const {
    tPlayers players;
    for (size_t i = 0; i < std::size(kPlayers); ++i)
        if (PlayerActions[i]->isChecked()) players.Add(kPlayers[i]);
    return players;
}

void TForm1::ShowChosenPlayers() {
    const tPlayers players = ChosenPlayers();
    const QString prefix = "&For players: ";
    const QString chosen = players.Empty() ? QString("any") : FromCore(players.Labels());
    // The menu's arrow takes the button's right end.
    const int room = PlayersButton->width() - PlayersButton->fontMetrics().horizontalAdvance("For players: ") - 40;
    PlayersButton->setText(prefix + PlayersButton->fontMetrics().elidedText(chosen, Qt::ElideRight, room));
    PlayersButton->setToolTip(players.Empty() ? PlayersButtonTip()
                                              : PlayersButtonTip() + "\nChosen: " + FromCore(players.Labels()));
}

void TForm1::TickAsAPassWould() {
    written_ = {};
    if (!Module) {
        UpdateTotals();
        return;
    }
    tCompressSettings settings;
    settings.Players = ChosenPlayers();
    const std::vector<bool> ticks = TicksAfterPass(*Module, settings, written_);
    for (int i = 0; i < static_cast<int>(ticks.size()); ++i) SampleListBox->SetChecked(i, ticks[static_cast<size_t>(i)]);
    UpdateTotals();
}

void TForm1::PlayersChosen() {
    ShowChosenPlayers();
    if (pass_) return;
    if (Module) unsaved_ = true;
    const tPlayers players = ChosenPlayers();
    // Samples the last pass left without a bitstream that the players now
    // want one of are encoded, on the workers, as that pass would have
    // encoded them; the ticks follow when they are done. For libxmp 4.5
    // those it kept as deltas only because they would not shrink; for any
    // players but those of plain XM, those it did not encode for plain XM.
    if (Module && lastPass_ && readFailure_.isEmpty() && !players.PlainXm()) {
        std::vector<size_t> kept;
        for (size_t i = 0; i < Module->Samples.size(); ++i) {
            const tModSample& s = *Module->Samples[i];
            const bool skipped = OnlyReason(s.Outcome, tReasonCode::NotEncodedForPlainXm);
            if ((s.Outcome.Kind == tSampleOutcome::Kept && !s.Outcome.Failed && NeverEncodeReason(s).empty() &&
                 (players.AllOggOrNone() || skipped)) ||
                (s.Outcome.Kind == tSampleOutcome::AsLoaded && skipped))
                kept.push_back(i);
        }
        if (!kept.empty()) {
            lastPass_->Players = players;
            StartPass(*lastPass_, std::move(kept), false);
            return;
        }
    }
    TickAsAPassWould();
}

void TForm1::SampleListBoxClickCheck() {
    written_ = {};
    if (Module) unsaved_ = true;
    UpdateTotals();
}

void TForm1::SetTicks(const std::function<bool(int row)>& tick) {
    written_ = {};
    if (Module) {
        unsaved_ = true;
        for (int i = 0; i < static_cast<int>(Module->Samples.size()); ++i) SampleListBox->SetChecked(i, tick(i));
    }
    UpdateTotals();
}

void TForm1::CheckAllButtonClick() {
    SetTicks([this](int row) { return SampleListBox->Available(row); });
}

void TForm1::CheckNoneButtonClick() {
    SetTicks([](int) { return false; });
}

void TForm1::CheckSmallestButtonClick() {
    SetTicks([this](int row) { return SampleListBox->Available(row) && RowView(row).Smaller; });
}

// ---------------------------------------------------------------------------
// Saving

int TForm1::CountChecked() const {
    int n = 0;
    for (int i = 0; i < SampleListBox->count(); ++i) n += SampleListBox->Checked(i) ? 1 : 0;
    return n;
}

void TForm1::SaveModButtonClick() {
    if (!Module || pass_) return;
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
    HideCompletion(*dialog);
    if (path.isEmpty()) return;
    // Written beside the target and renamed into place: a failed save never
    // damages the file that was there.
    SaveFileAtomically(PathToCore(path), [this](tStream& out) { Module->SaveToStream(out); }, {}, PathToCore(ModuleFileName));
    unsaved_ = false;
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
