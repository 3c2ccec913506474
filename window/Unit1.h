// The main window: opening a module, the sample table, the compression pass,
// the savings figures, listening and saving.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/decide/CompressSample.h"
#include "core/pass/GradeReport.h"
#include "core/decide/PlayerLimits.h"
#include "window/Controls.h"
#include "window/Player.h"
#include "window/SampleTable.h"
#include "window/SongGrading.h"
#include "window/WaveformView.h"

// The answer to "save the changes first?".
enum class tUnsavedAnswer { Save, Discard, Cancel };

// What the window asks of the user; tests replace these.
struct tDialogSeams {
    // Runs a file dialog; returns the chosen path, empty when cancelled.
    std::function<QString(QFileDialog& dialog)> RunFileDialog;
    // Shows the error box.
    std::function<void(const QString& title, const QString& text)> ShowError;
    // Asks whether to save work that is not saved before it is discarded.
    std::function<tUnsavedAnswer(const QString& text)> AskUnsaved;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    std::unique_ptr<tXMModule> Module;
    // What passes made of its samples, one result per sample (as loaded
    // before the first pass).
    tSampleResults Results;
    QString ModuleFileName;

    // Along the top: the file, the players the module is written for and
    // what they make of it, and a pass on its way.
    QPushButton* LoadModButton;
    QPushButton* SaveModButton;
    // The players the module is written for (compress --players): its menu
    // ticks each; libxmp 4.5 takes every sample as Ogg or none (the action
    // "For libxmp 4.5: all Ogg or none", Alt+4 from anywhere), libmodplug
    // and DUMB plain XM. The label right of it names the players that would
    // misplay the module as it would be saved now (in two lines at most,
    // the whole text in its tooltip).
    QPushButton* PlayersButton;
    QMenu* PlayersMenu;
    QAction* PlayerActions[std::size(kPlayers)];
    QAction* ForLibxmp45Action;  // PlayerActions' libxmp 4.5
    tElidedLabel* PlayersLabel;
    // A pass on its way: "12 of 67", and the button (or Esc) that ends it;
    // both shown only while a pass runs.
    QProgressBar* PassProgressBar;
    QPushButton* StopButton;

    // Left, the sample table over the player; right, the pass's controls,
    // the module's totals and the selected sample's details. The splitters'
    // places and the table's column widths are kept across runs.
    QSplitter* MainSplitter;
    QSplitter* ListSplitter;
    QPushButton* CheckAllButton;
    QPushButton* CheckNoneButton;
    QPushButton* CheckSmallestButton;
    tSampleTable* SampleListBox;

    // Compressing: one of four passes, the value it takes, and the button
    // that runs it. Each choice keeps the caption and the mnemonic of the
    // button it was; the mnemonic chooses it and runs it.
    QGroupBox* CompressGroupBox;
    QRadioButton* RecompressButton;  // at the quality of QualityEdit
    QRadioButton* TargetButton;      // to the SNR floor of TargetSnrEdit
    QRadioButton* TargetNmrButton;   // to the perceptual floor of TargetNmrEdit
    QRadioButton* GradeButton;       // to the song's grade of GradeEdit
    QLabel* CompressValueLabel;      // what the field beside holds
    // The fields, one shown: the chosen pass's.
    QStackedWidget* CompressFields;
    tFloatEdit* QualityEdit;    // -1 to 10
    tFloatEdit* TargetSnrEdit;  // a floor in dB for each sample's quality
    tFloatEdit* TargetNmrEdit;  // a perceptual floor: each sample's mean noise-to-mask ratio in dB
    tFloatEdit* GradeEdit;      // the song's grade, -3 to 0
    QPushButton* CompressButton;
    // The external oggenc in place of libvorbisenc in this process.
    QCheckBox* ExternalEncoderCheckBox;

    // The module: its totals, the song's grade and the pass's quality.
    QGroupBox* SongGroupBox;
    QLabel *TotalSampleDataCaption, *TotalWithOggCaption, *PercentSavingsCaption, *QualityLevelCaption;
    tElidedLabel *TotalSampleDataLabel, *TotalWithOggLabel, *PercentSavingsLabel;
    // The quality of the last pass over the module, its target, or "mixed"
    // with the range of the qualities the samples are stored at.
    tElidedLabel* QualityLevelLabel;
    // The song as Save would write it now, graded against the song as loaded.
    QLabel* SongGradeCaption;
    tElidedLabel* SongGradeLabel;

    // The selected sample's details.
    QGroupBox* SampleGroupBox;
    QLabel *NameCaption, *LengthCaption, *OggedDataSizeCaption, *DataStartOffsetCaption, *BitsCaption,
        *SampleRateCaption;
    tElidedLabel *NameLabel, *LengthLabel, *OggedDataSizeLabel, *DataStartOffSetLabel, *BitsLabel, *SampleRateLabel;
    QLabel* PlayedNotesCaption;
    tElidedLabel* PlayedNotesLabel;  // the notes the song plays it with: lowest–highest, how many
    QLabel* EncoderRateCaption;
    tElidedLabel* EncoderRateLabel;  // the rate the encoder is told (the rate the song plays it at)
    QLabel* QualitySnrCaption;
    tElidedLabel* QualitySnrLabel;  // the quality it is stored at and its figures
    QLabel* NoteCaption;
    tElidedLabel* NoteLabel;  // why it is kept as deltas, or a note on its compressed form (3 lines)

    // Listening: the selected sample at a note, the song, each as it was (A)
    // and as it will be saved (B); the picture of the sample.
    QGroupBox* PlayerGroupBox;
    QPushButton* PlaySampleButton;
    QLabel* PitchCaption;
    QComboBox* NoteComboBox;
    QPushButton* PlaySongButton;
    QPushButton* ABButtonA;
    QPushButton* ABButtonB;
    tElidedLabel* PlayerLabel;
    tWaveformView* WaveformView;  // the selected sample, original and compressed
    tPlayer* Player;
    QFileDialog* OpenDialog1;
    QFileDialog* SaveOXMDialog;
    QFileDialog* SaveXMDialog;
    tDropTarget* JvDragDrop1;
    // Along the bottom: what the last save wrote, or why a tick was refused.
    tElidedLabel* StatusLabel;

    tDialogSeams Dialogs;
    // Encoders a pass runs at once.
    int Workers;

    void OpenModule(const QString& path);
    void FillSampleList();
    // Starts the pass: every sample compressed by the settings on the
    // workers, ticked as the pass leaves it, the rows and totals following
    // as each is done. Returns at once; the pass ends by itself, by Stop,
    // by another open or by closing.
    void EncodeAllSamples(const tCompressSettings& settings);
    // Stops a running pass: its encoders end, what is done stays.
    void StopPass();
    bool PassRunning() const { return pass_ != nullptr; }
    // An open waits in the event queue (a drop) or a pass runs.
    bool Busy() const { return pendingOpens_ > 0 || pass_ != nullptr; }
    // Saving would write something else than the file on disk (as opened,
    // or as last saved) and than what the open's own pass left; a pass the
    // user started counts while it runs.
    bool Unsaved() const;
    void UpdateTotals();
    int CountChecked() const;
    const tRowView& RowView(int row) const { return SampleListBox->Model()->View(row); }

    // Event handlers.
    void LoadModButtonClick();
    void SaveModButtonClick();
    void JvDragDrop1Drop(const QStringList& paths, const QPoint& point);
    void SampleListBoxClick();
    void SampleListBoxClickCheck();
    void CheckAllButtonClick();
    void CheckNoneButtonClick();
    void CheckSmallestButtonClick();
    // The passes of the Compress group's choices.
    void RecompressButtonClick();
    void TargetButtonClick();
    void TargetNmrButtonClick();
    void GradeButtonClick();
    // Runs the chosen pass.
    void CompressButtonClick();
    // The settings of the pass chosen in the Compress box, its field's value
    // taken (none when the value is refused: the field goes back to its last
    // good value). The pass an open runs, as a pass the user runs, is this one.
    std::optional<tCompressSettings> ChosenPass();
    // The chosen pass's choice, and choosing one (its field shown).
    QRadioButton* CompressChoice() const;
    void Choose(QRadioButton* choice);
    // "Quality Level" after a pass to a grade: "target grade -0.5: -0.43".
    QString GradeLevelText(const tGradeReport& grade) const;
    // A player of the menu ticked or unticked.
    void PlayersChosen();
    // The players the menu ticks.
    tPlayers ChosenPlayers() const;
    void StopButtonClick();
    void PlaySampleButtonClick();
    void PlaySongButtonClick();
    // Space in the table, the player or the picture: stops what plays, else
    // plays the selected sample, else the song.
    void PlayOrStop();

    // The splitters' places, the table's columns, the window's place, size
    // and maximised state, the chosen pass with the values of the Compress
    // box's fields, and the players chosen, kept with QSettings
    // (organisation and application "Tarvex") across runs.
    void SaveLayout() const;
    void RestoreLayout();

    // Called on a worker thread when the pass is done with a sample, before
    // the window hears of it (tests hold a worker here); empty by default.
    std::function<void(size_t sample)> OnWorkerSampleDone;

    // The error box for an error that escaped a handler.
    void ReportError(const QString& message);

signals:
    // A pass has ended (done, stopped, or failed), and the window shows its end.
    void PassEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The space bar on the player's box and the picture.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct tWindowPass;
    // The constructor's stages: the controls and their layout, what they do
    // and hold beyond it, the focus order, the dialogs, the connections.
    void BuildControls();
    QWidget* BuildTopRow();
    QWidget* BuildTablePane();
    QWidget* BuildPlayerBox();
    QWidget* BuildSideColumn();
    QGroupBox* BuildCompressBox(QWidget* side);
    QGroupBox* BuildModuleBox(QWidget* side);
    QGroupBox* BuildSampleBox(QWidget* side);
    void SetUpControls();
    // The players menu: an action a player, each ticked for the players the
    // module is written for.
    void BuildPlayersMenu();
    void SetTabOrder();
    void MakeDialogs();
    void ConnectSignals();
    void ConnectRefusals();
    void ShowSampleDetails(int row, bool withOggSize);
    void ClearSampleDetails();
    // At the end of a pass: the rows sorted once, and the selected row's
    // sample in the details and the picture (nothing with none selected).
    void ShowPassEnd();
    // Selects the row shown first, the table scrolled to the top.
    void SelectFirstRow();
    // The quality field's value for a pass; false when it is refused.
    bool AcceptQuality();
    // "Quality Level" once a pass was stopped or its quality changed on the
    // way: the quality the samples are stored at, or "mixed" and their range.
    QString StoredQualityLevel() const;
    // A new module: the pass's bar, its quality, the pitch and the picture
    // start afresh.
    void ResetForOpen();
    // The settings of a pass from the window's controls.
    tCompressSettings PassSettings() const;
    // everySample: a pass over the module (its quality shown, kept for a
    // later change of players); else only `samples`.
    void StartPass(const tCompressSettings& settings, std::vector<size_t> samples, bool everySample);
    // The chosen pass over every sample, each encoded anew.
    void RunChosenPass();
    void SetGradeTask(tWindowPass& pass);
    void OnSampleStarted(uint64_t pass, size_t sample);
    void OnSampleDone(uint64_t pass, size_t sample);
    // A song the grade search rendered and graded: the bar names the step
    // ("render 3 of at most 8 · song -0.61, aiming at -0.5") and the time left.
    void OnGradeStep(uint64_t pass, int renders, double aim, std::optional<double> grade);
    void OnPassEnded(uint64_t pass);
    void ApplyDone(size_t sample);
    void FinishPass();
    // Takes the row's view from its sample, unless a pass has it.
    void RefreshRow(int row);
    // The controls a pass, a module read in part or the sound card allow.
    void UpdateControls();
    void UpdatePlayer();
    void UpdatePlayhead();
    void FillNotes();
    void PlaySelectedSample();
    // Sets every row's tick (when a module is open), then the totals.
    void SetTicks(const std::function<bool(int row)>& tick);
    // The ticks a pass leaves, by the core's rule for the chosen players.
    void TickAsAPassWould();
    // The players label from the samples' UseOgg flags and written_.
    void ShowPlayers();
    // Grades the song as it would be saved, a moment after the last change
    // (ticks, a pass's end), on a thread of its own.
    void ScheduleSongGrade();
    void StartSongGrade();
    void ShowSongGrade(bool graded, double odg, const QString& place, const QString& why);
    // The button's caption from the chosen players.
    void ShowChosenPlayers();
    // The name the save dialog proposes: the opened file's with the
    // extension of what is written, or with "-2" (and on) before it where
    // that would be the opened file itself.
    QString ProposedName(bool ogg) const;
    // The status line: what the last save wrote, with the song's grade
    // once it is known; why a tick was refused.
    void ShowStatus(const QString& text);
    void ShowSavedStatus();
    // Ticks refused while the players chosen have the module saved as
    // plain XM: the status line says why; false when ticks are taken.
    bool TicksRefused();
    // Asks before unsaved work goes: false when the user keeps it.
    bool MayDiscard(const QString& before);
    void OpenDropped(const QString& path);
    template <class F>
    auto Handler(F f);

    std::unique_ptr<tWindowPass> pass_;
    uint64_t passCount_ = 0;
    int pendingOpens_ = 0;
    // The file on disk (as loaded, or as last saved), and what Save would
    // have written once the open's pass had ended (empty before it has).
    QByteArray diskImage_, openImage_;
    // The module as Save would write it now.
    QByteArray SavedImage() const;
    // Why the loaded module could not be read whole; such a module is never saved.
    QString readFailure_;
    // How the chosen players have the module written (plain XM, and why),
    // once the ticks were last set by their rule.
    tWrittenFor written_;
    // The settings of the last pass over the module, for the samples a
    // change of players asks to encode after it; none before the first pass.
    std::optional<tCompressSettings> lastPass_;
    QTimer playerClock_;
    // The sample playing (its row), for the picture's playhead, and the
    // clock that moves it.
    int playedRow_ = -1;
    // A twin of the A voice playing, kept at the frames the card has taken
    // (playheadFrames_), for the playhead.
    std::unique_ptr<tSampleVoice> playheadVoice_;
    int64_t playheadFrames_ = 0;
    QTimer playheadClock_;
    double songSeconds_ = 0;
    QTimer songGradeDelay_;
    tSongGrading* SongGrading;
    // The last grade of the song as it would be saved ("-0.42"), for the
    // player while it plays B; empty while none is known.
    QString songGrade_;
    // What the last save wrote ("Saved song.oxm: 81234 bytes"), until the
    // song's grade that follows it is shown; empty once anything changed.
    QString savedStatus_;
};

// The Stop button's caption, and its caption while a stopped pass ends.
inline constexpr const char* kStopCaption = "St&op";
inline constexpr const char* kStoppingCaption = "Stopping\u2026";

// The window instance.
extern TForm1* Form1;

// Text of the error box: the message, with a full stop added when it is not
// empty and its last character sorts above ".".
QString ErrorBoxText(const QString& message);
// The title of the error box and of the questions: the program's name.
inline constexpr const char* kApplicationTitle = "Tarvex";
// The file name in a path: the part after the last "/".
QString FileNameOf(const QString& path);
// A file name with its extension (from the last ".") replaced, or appended.
QString ChangeFileExt(const QString& name, const QString& extension);
// The folder holding a file: the path up to its last "/", or "/" for a file at the root.
QString FolderOf(const QString& path);

// The application: Tarvex's icon on every window, and an error that escapes
// any event handler shown in the error box, after which it goes on.
class tApplication : public QApplication {
public:
    tApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
