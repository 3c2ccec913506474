// The sample table's rows from the samples, and the selected sample's
// details.
#include "window/FormCommon.h"

#include <algorithm>

#include "core/decide/Reason.h"
#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"

using namespace form;

namespace {

// Why a sample stays as deltas, or a note on its compressed form, as the core gives it.
QString OutcomeNote(const tSampleResult& r) { return FromCore(ReasonText(r.Outcome, Separator())); }

}  // namespace

void TForm1::FillSampleList() {
    tSampleTableModel& model = *SampleListBox->Model();
    model.SetReadWhole(readFailure_.isEmpty());
    if (!Module) {
        model.SetRows({}, {});
        return;
    }
    std::vector<tModSample*> samples;
    for (const auto& s : Module->Samples) samples.push_back(s.get());
    model.SetRows(std::move(samples), std::vector<tRowView>(Module->Samples.size()));
    for (int i = 0; i < model.Count(); ++i) RefreshRow(i);
}

void TForm1::SelectFirstRow() {
    SampleListBox->scrollToTop();
    if (SampleListBox->count() == 0) return;
    SampleListBox->setCurrentRow(SampleListBox->RowShownAt(0));
    SampleListBox->scrollToTop();
}

void TForm1::RefreshRow(int row) {
    tSampleTableModel& model = *SampleListBox->Model();
    tRowView& v = model.EditView(row);
    if (v.InPass) return;
    const tModSample& s = *Module->Samples.at(static_cast<size_t>(row));
    const tSampleResult& r = Results.at(static_cast<size_t>(row));
    const char separator = Separator();
    // Shown, never stored: the sample keeps the bytes it came with.
    v.Name = ShownSampleName(s.Name);
    v.Length = s.RawData.GetSize();
    v.SampleRate = s.SampleRate;
    v.PlayedNotes = QString::fromUtf8(PlayedNotesText(s.Played));
    v.PlayedCount = s.Played.Count;
    v.WithoutOgg = SizeWithoutOgg(s);
    v.OggSize = r.OggData.GetSize();
    v.Tickable = Tickable(s, r);
    v.Smaller = CompressedIsSmaller(s, r);
    v.EncoderRate = EncoderRateOf(s, r);
    v.Quality = QString::fromUtf8(StoredQualityText(r, separator));
    v.QualityOrder = r.Outcome.Kind == tSampleOutcome::Encoded    ? static_cast<double>(r.Outcome.Quality)
                     : r.Outcome.Kind == tSampleOutcome::AsLoaded ? 100.0
                                                                  : -100.0;
    v.Grade = QString::fromUtf8(GradeText(r, separator));
    v.GradeOrder = r.OggOdg ? *r.OggOdg : -100.0;
    v.Snr = QString::fromUtf8(SnrText(r, separator));
    v.Nmr = QString::fromUtf8(NmrText(r, separator));
    v.QualityLine = QString::fromUtf8(QualityLine(r, separator));
    v.Note = OutcomeNote(r);
    v.Encoding = false;
    v.InSearch = false;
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
    const auto sample = static_cast<size_t>(row);
    WaveformView->ShowSample(Module->Samples[sample].get(), RowView(row).InPass ? nullptr : &Results[sample].OggData);
    FillNotes();
    UpdatePlayer();
}
