// Opening a module (a file dialog or a drop), asking before unsaved work
// goes, and saving the module beside its old file.
#include "window/FormCommon.h"

#include "window/PassControl.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <optional>

#include "core/base/SafeFile.h"

using namespace form;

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
    Results.clear();
    lastPass_.reset();
    readFailure_.clear();
    written_ = {};
    diskImage_.clear();
    openImage_.clear();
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
        Results = ResultsAsLoaded(*Module);
        FillSampleList();
        SelectFirstRow();
        UpdateTotals();
        UpdateControls();
        throw;
    }
    file.reset();  // the module works from its own copy of the file
    diskImage_ = QByteArray(reinterpret_cast<const char*>(Module->FileImage.Memory()), Module->FileImage.GetSize());
    Results = ResultsAsLoaded(*Module);
    FillSampleList();
    SelectFirstRow();
    UpdateTotals();
    UpdateControls();
    // The pass chosen and shown in the Compress box; a bitstream that came
    // with the file stays as it came. A refused value goes back to the last
    // good one, which the pass then uses.
    std::optional<tCompressSettings> settings = ChosenPass();
    if (!settings) settings = ChosenPass();
    StartPass(settings ? *settings : PassSettings(), {}, true);
    if (pass_) pass_->FromOpen = true;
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

QByteArray TForm1::SavedImage() const {
    tMemoryStream image;
    SaveModule(*Module, Results, image);
    return QByteArray(reinterpret_cast<const char*>(image.Memory()), image.GetSize());
}

bool TForm1::Unsaved() const {
    if (!Module || !readFailure_.isEmpty()) return false;
    if (pass_) return !pass_->FromOpen;
    try {
        const QByteArray now = SavedImage();
        return now != diskImage_ && now != openImage_;
    } catch (const std::exception&) {
        return true;  // what it would write is not known: ask
    }
}

bool TForm1::MayDiscard(const QString& before) {
    if (!Unsaved()) return true;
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
            return !Unsaved();  // a cancelled or failed save keeps the work
    }
    return false;
}

QString TForm1::ProposedName(bool ogg) const {
    // The opened file's name with the extension of what is written; never
    // the opened file itself, which a save would replace unasked.
    const QString folder = FolderOf(ModuleFileName);
    const QString name = ChangeFileExt(FileNameOf(ModuleFileName), SavedExtension(ogg));
    const auto inFolder = [&](const QString& n) { return QDir(folder).filePath(n); };
    if (QFileInfo(inFolder(name)) != QFileInfo(ModuleFileName)) return name;
    const QString base = ChangeFileExt(name, ""), extension = name.mid(base.size());
    for (int n = 2;; ++n) {
        const QString other = base + "-" + QString::number(n) + extension;
        if (!QFileInfo::exists(inFolder(other))) return other;
    }
}

void TForm1::ShowSavedStatus() {
    if (savedStatus_.isEmpty()) return;
    const QString grade = SongGradeLabel->text();
    ShowStatus(savedStatus_ + (grade == "unchanged" ? QString(", the song unchanged") : ", song grade " + grade));
}

void TForm1::ShowStatus(const QString& text) {
    SetText(StatusLabel, text);
    StatusLabel->setToolTip(text);
}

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
    dialog->selectFile(ProposedName(ogg));
    const QString path = Dialogs.RunFileDialog(*dialog);
    HideCompletion(*dialog);
    if (path.isEmpty()) return;
    // Written beside the target and renamed into place: a failed save never
    // damages the file that was there.
    SaveFileAtomically(PathToCore(path), [this](tStream& out) { SaveModule(*Module, Results, out); }, {},
                       tSaveSource(PathToCore(ModuleFileName), Module->ReadFrom));
    // Saved over the opened file: a later save over it checks against this one.
    const tFileIdentity opened = FileIdentityAt(PathToCore(ModuleFileName));
    if (opened.SameFile(FileIdentityAt(PathToCore(path)))) Module->ReadFrom = opened;
    diskImage_ = SavedImage();
    openImage_.clear();
    savedStatus_ = "Saved " + FileNameOf(path) + ": " + QString::number(QFileInfo(path).size()) + " bytes";
    ShowSavedStatus();
}
