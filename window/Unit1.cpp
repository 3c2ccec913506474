// The main window as a whole: its making (the controls' layout is in
// FormLayout.cpp), its connections, its events, the error box and the
// application. The jobs it does are in files of their own: OpenSave,
// SampleDetails, PassControl, Ticks, Totals and Listening.
#include "window/FormCommon.h"

#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QShortcut>
#include <QThread>
#include <algorithm>

#include "core/decide/CompressSample.h"
#include "render/CompressToGrade.h"
#include "window/PassControl.h"

using namespace form;

TForm1* Form1 = nullptr;

namespace {

QFont ArialPx(int pixels) {
    QFont f("Arial");
    f.setPixelSize(pixels);
    return f;
}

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
    BuildPlayersMenu();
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
    ConnectRefusals();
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

// A value refused: the box says why, and the status line what became of it.
void TForm1::ConnectRefusals() {
    const std::pair<tFloatEdit*, std::string (*)()> ranges[] = {{QualityEdit, QualityRangeMessage},
                                                                {TargetSnrEdit, TargetRangeMessage},
                                                                {TargetNmrEdit, TargetNmrRangeMessage},
                                                                {GradeEdit, TargetOdgRangeMessage}};
    for (const auto& range : ranges) {
        tFloatEdit* field = range.first;
        std::string (*message)() = range.second;
        connect(field, &tFloatEdit::Refused, this, [this, field, message] {
            ShowStatus(field->RefusedText() + " refused: " + FromCore(message()) + "; the field is back at " +
                       field->text());
            ReportError(Sentence(message()));
        });
    }
}

TForm1::~TForm1() {
    SaveLayout();
    // The workers write into the module: they end before it goes (the
    // runner stops its pass and waits for it).
    pass_.reset();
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

// ---------------------------------------------------------------------------
// Opening and the sample list

// ---------------------------------------------------------------------------
// The compression pass

// ---------------------------------------------------------------------------
// Listening

// ---------------------------------------------------------------------------
// Selection and savings

// ---------------------------------------------------------------------------
// Saving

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
