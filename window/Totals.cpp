// The module's totals from the ticked rows, and the grade of the song as
// Save would write it now.
#include "window/FormCommon.h"

#include <algorithm>

#include "core/decide/Savings.h"

using namespace form;

void TForm1::UpdateTotals() {
    tTotals totals;
    if (Module) {
        // From the rows' views: a sample a pass still has counts with what it
        // had before (the ticks, UseOgg, are the window's alone).
        std::vector<tStoredSizes> sizes;
        for (size_t i = 0; i < Module->Samples.size(); ++i) {
            const tRowView& v = RowView(static_cast<int>(i));
            sizes.push_back({v.WithoutOgg, v.OggSize});
        }
        std::vector<bool> useOgg;
        totals = StoredTotals(sizes, [this](int i) { return SampleListBox->Checked(i); }, useOgg);
        for (size_t i = 0; i < useOgg.size(); ++i) Results[i].UseOgg = useOgg[i];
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
    // A change after a save: the grade to come is no longer the saved file's.
    savedStatus_.clear();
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
        SaveModule(*Module, Results, image);
    } catch (const std::exception& e) {
        SetText(SongGradeLabel, "-");
        SongGradeLabel->setToolTip(FromCore(e.what()));
        return;
    }
    const tMemoryStream& loaded = Module->FileImage;
    if (image.GetSize() == loaded.GetSize() &&
        std::equal(image.Memory(), image.Memory() + image.GetSize(), loaded.Memory())) {
        SetText(SongGradeLabel, "unchanged");
        ShowSavedStatus();
        return;
    }
    SongGrading->Start(std::vector<uint8_t>(loaded.Memory(), loaded.Memory() + loaded.GetSize()),
                       std::vector<uint8_t>(image.Memory(), image.Memory() + image.GetSize()));
}

void TForm1::ShowSongGrade(bool graded, double odg, const QString& place, const QString& why) {
    songGrade_ = graded ? QString::number(odg, 'f', 2) : QString();
    const QString shown = place.isEmpty() ? songGrade_ : songGrade_ + " (" + place + ")";
    SetText(SongGradeLabel, graded ? shown : why.isEmpty() ? QString("not graded: too short") : QString("-"));
    if (!why.isEmpty()) SongGradeLabel->setToolTip(why);
    ShowSavedStatus();
    savedStatus_.clear();
    UpdatePlayer();
}
