// The main window: opening a module, the sample list, the compression pass,
// the savings figures and saving.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "container/ModSampleU.h"
#include "encoder/CompressSample.h"
#include "window/WaveformView.h"

// A numeric field (the quality, the target): free text, and a value parsed
// from it with the user's decimal separator (0 when it does not parse).
// Values that Allowed refuses never stay: leaving the field with one, or
// taking its value for a pass (Accept), puts back the last good value and
// raises Refused. Leaving it with text that does not parse puts back the
// last good value quietly. It takes no drops: a file dropped on it goes to
// the window.
class tFloatEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit tFloatEdit(QWidget* parent);
    double Value() const;
    void SetValue(double value);
    // Takes the value for use: false (after Refused) when it is refused.
    bool Accept();

    std::function<bool(double)> Allowed = [](double) { return true; };

signals:
    void Refused();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool Refuse();
    double good_ = 0;
};

// The sample list: rows with a text, a check box and the sample they stand
// for. A row whose sample cannot be ticked (CanTick) is drawn greyed and
// keeps no tick the user gives it; it can still be selected, so that its
// details can be read. Its tooltip is RowNote of its sample.
class tCheckList : public QListWidget {
    Q_OBJECT
public:
    explicit tCheckList(QWidget* parent);
    void AddRow(const QString& text, tModSample* sample);
    // Setting a check from the program raises no ClickCheck.
    void SetChecked(int row, bool checked);
    bool Checked(int row) const;
    tModSample* Sample(int row) const;
    int SelectedRow() const;
    // Whether the user may tick the row, by CanTick.
    bool Available(int row) const;

    std::function<bool(const tModSample&)> CanTick = [](const tModSample&) { return true; };
    std::function<QString(const tModSample&)> RowNote = [](const tModSample&) { return QString(); };

signals:
    // The user toggled a row's check (mouse or space bar), after the change.
    void ClickCheck(int row);

protected:
    // A click on a row's check box also selects the row.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void CheckRow(int row) const;
    bool programChange_ = false;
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

// What the window asks of the user; tests replace these.
struct tDialogSeams {
    // Runs a file dialog; returns the chosen path, empty when cancelled.
    std::function<QString(QFileDialog& dialog)> RunFileDialog;
    // Shows the error box.
    std::function<void(const QString& title, const QString& text)> ShowError;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    std::unique_ptr<tXMModule> Module;
    QString ModuleFileName;

    QPushButton* LoadModButton;
    QPushButton* SaveModButton;
    QPushButton* CheckAllButton;
    QPushButton* CheckNoneButton;
    QPushButton* CheckSmallestButton;
    tCheckList* SampleListBox;
    QGroupBox* SampleGroupBox;
    QGroupBox* SongGroupBox;
    QLabel *Label1, *Label2, *Label3, *Label4, *Label9, *Label10;
    QLabel *NameLabel, *LengthLabel, *OggedDataSizeLabel, *DataStartOffSetLabel, *BitsLabel, *SampleRateLabel;
    QLabel *Label15, *PlayedNotesLabel;  // the notes the song plays it with: lowest–highest, how many
    QLabel *Label16, *EncoderRateLabel;  // the rate the encoder is told (the rate the song plays it at)
    QLabel *Label12, *QualitySnrLabel;  // the quality it is stored at and its signal-to-noise ratio
    QLabel *Label13, *NoteLabel;        // why it is kept as deltas, or a note on its compressed form
    QLabel *Label5, *Label6, *Label7, *Label8, *Label11;
    QLabel *TotalSampleDataLabel, *TotalWithOggLabel, *PercentSavingsLabel, *QualityLevelLabel;
    QPushButton* RecompressButton;
    tFloatEdit* QualityEdit;
    QLabel* Label14;
    tFloatEdit* TargetSnrEdit;  // a floor in dB for each sample's quality
    QPushButton* TargetButton;
    QPushButton* TargetNmrButton;
    tFloatEdit* TargetNmrEdit;  // a perceptual floor: each sample's mean noise-to-mask ratio in dB
    tWaveformView* WaveformView;  // the selected sample, original and compressed
    // Every sample as Ogg or none (libxmp 4.5 misplays deltas beside Ogg
    // samples); the label beside the check buttons names the players that
    // would misplay the module as it would be saved now.
    QCheckBox* ForLibxmp45CheckBox;
    QLabel* PlayersLabel;
    QFileDialog* OpenDialog1;
    QFileDialog* SaveOXMDialog;
    QFileDialog* SaveXMDialog;
    tDropTarget* JvDragDrop1;

    tDialogSeams Dialogs;

    void OpenModule(const QString& path);
    void FillSampleList();
    // The pass: every sample compressed by the settings, ticked as the pass
    // leaves it, its details shown as it goes.
    void EncodeAllSamples(const tCompressSettings& settings);
    void UpdateTotals();
    int CountChecked() const;

    // Event handlers.
    void LoadModButtonClick();
    void SaveModButtonClick();
    void JvDragDrop1Drop(const QStringList& paths, const QPoint& point);
    void SampleListBoxClick();
    void SampleListBoxClickCheck();
    void CheckAllButtonClick();
    void CheckNoneButtonClick();
    void CheckSmallestButtonClick();
    void RecompressButtonClick();
    void TargetButtonClick();
    void TargetNmrButtonClick();
    void ForLibxmp45CheckBoxClick();

    // Called at each of a pass's event-handling points (tests drive the
    // window from here); empty by default.
    std::function<void(int sample)> OnPassEvents;

    // The error box for an error that escaped a handler.
    void ReportError(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowSampleDetails(const tModSample& sample, bool withOggSize);
    void ClearSampleDetails();
    // At the end of a pass: the selected row's sample in the details and the
    // picture, drawn from what the pass made; with no row selected, the
    // details of the sample the pass ended at (none: cleared) and no picture.
    void ShowPassEnd(int lastSample);
    // The quality field's value for a pass; false when it is refused.
    bool AcceptQuality();
    // Sets every row's tick (when a module is open), then the totals.
    void SetTicks(const std::function<bool(const tModSample&)>& tick);
    // The ticks a pass leaves, by the core's rule for the check box's mode.
    void TickAsAPassWould();
    // The players label from the samples' UseOgg flags and plainBecause_.
    void ShowPlayers();
    // Lets pending events run; false when the pass must end (another module
    // was opened, or the window closed).
    bool HandlePendingEvents(uint64_t generation, int sample);
    template <class F>
    auto Handler(F f);

    uint64_t moduleGeneration_ = 0;
    // Why the loaded module could not be read whole; such a module is never saved.
    QString readFailure_;
    // Why the check box's mode keeps the module all deltas, or empty.
    std::string plainBecause_;
    // The settings of the last pass over the module, for the samples the
    // libxmp 4.5 box asks to encode after it; none before the first pass.
    std::optional<tCompressSettings> lastPass_;
    int passDepth_ = 0;
    bool closing_ = false;
};

// The window instance.
extern TForm1* Form1;

// Text of the error box: the message, with a full stop added when it is not
// empty and its last character sorts above ".".
QString ErrorBoxText(const QString& message);
// The application's title from the executable's file name: up to the first
// ".", every letter after the first in lower case ("SHRINK.EXE" -> "Shrink").
QString ApplicationTitle(const QString& executablePath);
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
