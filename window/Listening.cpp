// Listening: the selected sample at a chosen note, or the song, each as it
// was (A) and as it will be saved (B), and the player's line and playhead.
#include "window/FormCommon.h"

#include <algorithm>

#include "core/decide/Savings.h"
#include "core/xm/SongPatterns.h"
#include "render/PlaybackSources.h"

using namespace form;

namespace {

// "0:07" and "12:31".
QString Clock(double seconds) {
    // Truncates toward zero before splitting, so 751.9 seconds gives s = 751, then 751 / 60 = 12
    // minutes and 751 % 60 = 31 seconds, and the seconds are zero-padded to two digits.
    const int s = static_cast<int>(seconds);
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

}  // namespace

void TForm1::FillNotes() {
    const int row = SampleListBox->SelectedRow();
    // The current note is read before the list is cleared, so a refill keeps the user's choice;
    // with nothing selected it falls back to kBaseNote.
    const int chosen = NoteComboBox->currentData().isValid() ? NoteComboBox->currentData().toInt() : kBaseNote;
    NoteComboBox->clear();
    // The list stays empty with no selected row or no module.
    if (row < 0 || !Module) return;
    const tModSample& s = *Module->Samples[static_cast<size_t>(row)];
    const bool linear = LinearFrequencies(*Module);
    for (int note = kLowestNote; note <= kHighestNote; ++note) {
        const int32_t rate = NoteRate(note, s.RelativeNote, s.Finetune, linear);
        // Notes whose rate comes out zero or negative are left out of the list.
        if (rate <= 0) continue;
        QString text = FromCore(NoteName(note)) + " \u00B7 " + QString::number(rate) + " Hz";
        if (note == kBaseNote) text += " (header)";
        if (s.Played.Count > 0 && note == s.Played.Lowest) text += " (lowest played)";
        // A sample played at only one note gets just "(lowest played)", never both labels.
        if (s.Played.Count > 0 && note == s.Played.Highest && s.Played.Highest != s.Played.Lowest)
            text += " (highest played)";
        NoteComboBox->addItem(text, note);
    }
    const int at = NoteComboBox->findData(chosen);
    // Reselects the earlier note if it is still listed, else the base note; findData returns -1
    // when the base note is absent too, and std::max turns that into index 0.
    NoteComboBox->setCurrentIndex(at >= 0 ? at : std::max(0, NoteComboBox->findData(kBaseNote)));
}

void TForm1::UpdatePlayer() {
    const QString unavailable = Player->Unavailable();
    const bool can = unavailable.isEmpty() && Module;
    const int row = SampleListBox->SelectedRow();
    const auto playing = Player->Playing();
    // The button stays enabled while a sample plays even with no row selected, so playback can
    // always be stopped from it.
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
    // When idle, B can be chosen only outside a pass; while playing, only if the player was given
    // a B source.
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
        // Elapsed time is frames played divided by kPlayRate; the grade is shown only while the
        // saved form is heard.
        status = "Song " + Clock(double(Player->FramesPlayed()) / kPlayRate) + " of " + Clock(songSeconds_) +
                 (b ? ", as it will be saved" : ", as it was") + (b && !songGrade_.isEmpty() ? ", grade " + songGrade_ : "");
    } else if (playing == tPlayer::tWhat::Sample) {
        // Cutting at " (" drops labels such as " (header)" from the combo text, leaving the note
        // and its rate.
        status = "Sample at " + NoteComboBox->currentText().section(" (", 0, 0) +
                 (Player->ChoosesB() && Player->HasB() ? ", as it will be saved" : ", as it was");
    }
    SetText(PlayerLabel, status);
    PlayerLabel->setToolTip(unavailable.isEmpty() ? QString() : "Listening needs a sound card (Qt Multimedia found none)");
    // Each clock starts only if inactive, so repeated updates do not restart its interval; the
    // playhead clock runs only for samples.
    if (playing == tPlayer::tWhat::Nothing) playerClock_.stop();
    else if (!playerClock_.isActive()) playerClock_.start();
    if (playing != tPlayer::tWhat::Sample) playheadClock_.stop();
    else if (!playheadClock_.isActive()) playheadClock_.start();
    // Called last so the waveform drops its playhead as soon as sample playback ends.
    UpdatePlayhead();
}

void TForm1::UpdatePlayhead() {
    // On the picture of the sample playing, where the player is in it.
    const bool shown = Player->Playing() == tPlayer::tWhat::Sample && playheadVoice_ &&
                       SampleListBox->SelectedRow() == playedRow_;
    if (shown) {
        // The voice that plays is rendered ahead of the card: a twin of it
        // follows the frames the card has taken.
        std::vector<float> scratch;
        // Advances the twin by the frames the card has taken since the last update, in chunks of
        // at most 4096 frames: 10000 frames behind reads 4096, 4096 and then 1808.
        for (int64_t behind = Player->FramesPlayed() - playheadFrames_; behind > 0;) {
            const size_t step = static_cast<size_t>(std::min<int64_t>(behind, 4096));
            // Two floats per frame.
            scratch.resize(2 * step);
            const size_t read = playheadVoice_->Read(scratch.data(), step);
            playheadFrames_ += static_cast<int64_t>(step);
            behind -= static_cast<int64_t>(step);
            // A short read means the twin has ended, so no further chunks are requested.
            if (read < step) break;
        }
    }
    // -1 removes the playhead from the waveform.
    WaveformView->SetPlayhead(shown ? static_cast<int64_t>(playheadVoice_->Position()) : -1);
}

void TForm1::PlaySampleButtonClick() {
    if (Player->Playing() == tPlayer::tWhat::Sample) Player->Stop();
    else PlaySelectedSample();
}

void TForm1::PlaySelectedSample() {
    const int row = SampleListBox->SelectedRow();
    // Nothing plays without a selected row, a module or a sound card.
    if (row < 0 || !Module || !Player->Unavailable().isEmpty()) return;
    const tModSample& s = *Module->Samples[static_cast<size_t>(row)];
    const int note = NoteComboBox->currentData().isValid() ? NoteComboBox->currentData().toInt() : kBaseNote;
    const int32_t rate = NoteRate(note, s.RelativeNote, s.Finetune, LinearFrequencies(*Module));
    // B: as it will be stored; none while a pass has the sample.
    std::unique_ptr<tFrameSource> b;
    // While the sample is in a pass, b stays null, so the player has no B and UpdatePlayer
    // disables the B button.
    if (!RowView(row).InPass) b = MakeSampleVoice(s, SavedValues(s, Results[static_cast<size_t>(row)]), rate);
    auto a = MakeSampleVoice(s, LoadedValues(s), rate);
    playedRow_ = row;
    // A third voice built from the same loaded values only tracks position; its frame count
    // restarts at 0 so it keeps step with a.
    playheadVoice_ = MakeSampleVoice(s, LoadedValues(s), rate);
    playheadFrames_ = 0;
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
    // The song length comes from the loaded image and feeds the status line.
    songSeconds_ = a->Seconds();
    std::unique_ptr<tFrameSource> b;
    if (!pass_) {
        tMemoryStream image;
        // B is the image Save would write now, rendered from memory rather than from a file.
        SaveModule(*Module, Results, image);
        b = std::make_unique<tSongSource>(std::make_unique<tSongStream>(image.Memory(), static_cast<size_t>(image.GetSize())));
    }
    Player->Play(tPlayer::tWhat::Song, std::make_unique<tSongSource>(std::move(a)), std::move(b));
    UpdatePlayer();
}

void TForm1::PlayOrStop() {
    // With something playing this stops it; otherwise a selected row plays its sample, and with no
    // row selected the song plays.
    if (Player->Playing() != tPlayer::tWhat::Nothing) {
        Player->Stop();
        return;
    }
    if (SampleListBox->SelectedRow() >= 0) PlaySelectedSample();
    else PlaySongButtonClick();
}
