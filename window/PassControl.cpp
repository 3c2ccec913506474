// The compression pass: the Compress group's choices, starting a pass on the
// runner, the rows and totals following each sample it hands back, stopping
// it, and what the window shows at its end.
#include "window/FormCommon.h"

#include "window/PassControl.h"

#include <algorithm>
#include <cmath>
#include <QMetaObject>

#include "core/base/AppDir.h"
#include "core/decide/Savings.h"
#include "render/CompressToGrade.h"

using namespace form;

bool TForm1::AcceptQuality() { return QualityEdit->Accept(); }

tCompressSettings TForm1::PassSettings() const {
    tCompressSettings settings;
    settings.Quality = static_cast<float>(QualityEdit->Value());
    settings.Players = ChosenPlayers();
    settings.Encoder = ExternalEncoderCheckBox->isChecked() ? tEncoderKind::Oggenc : tEncoderKind::Libvorbisenc;
    return settings;
}

std::optional<tCompressSettings> TForm1::ChosenPass() {
    tCompressSettings settings = PassSettings();
    QRadioButton* choice = CompressChoice();
    if (choice == TargetButton) {
        if (!TargetSnrEdit->Accept()) return std::nullopt;
        settings.TargetSnr = TargetSnrEdit->Value();
    } else if (choice == TargetNmrButton) {
        if (!TargetNmrEdit->Accept()) return std::nullopt;
        SetNmrTarget(settings, TargetNmrEdit->Value());
    } else if (choice == GradeButton) {
        if (!GradeEdit->Accept()) return std::nullopt;
        settings.TargetOdg = GradeEdit->Value();
    } else if (!AcceptQuality()) {
        return std::nullopt;
    }
    return settings;
}

// The user asks for new encodings: samples that came as Ogg are encoded again too.
void TForm1::RunChosenPass() {
    if (pass_) return;
    std::optional<tCompressSettings> settings = ChosenPass();
    if (!settings) return;
    settings->Reencode = true;
    EncodeAllSamples(*settings);
}

void TForm1::RecompressButtonClick() {
    Choose(RecompressButton);
    RunChosenPass();
}

void TForm1::TargetButtonClick() {
    Choose(TargetButton);
    RunChosenPass();
}

void TForm1::TargetNmrButtonClick() {
    Choose(TargetNmrButton);
    RunChosenPass();
}

void TForm1::GradeButtonClick() {
    Choose(GradeButton);
    RunChosenPass();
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

void TForm1::CompressButtonClick() { RunChosenPass(); }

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
    p.DoneOrder.assign(Module->Samples.size(), 0);
    p.Runner = std::make_unique<tPassRunner>(settings, Workers);
    // Playing keeps time however busy the pass keeps every core.
    p.Runner->SetLowerPriority(true);
    for (size_t i : samples) SampleListBox->Model()->EditView(static_cast<int>(i)).InPass = true;
    const uint64_t id = p.Id;
    const auto workerHook = OnWorkerSampleDone;
    tPassCallbacks callbacks;
    callbacks.SampleStarted = [this, id](size_t, size_t sample) {
        QMetaObject::invokeMethod(this, [this, id, sample] { OnSampleStarted(id, sample); }, Qt::QueuedConnection);
    };
    callbacks.SampleDone = [this, id, &p, workerHook](size_t, size_t sample) {
        p.DoneOrder[sample] = ++p.DoneCount;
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
    callbacks.Finished = [this, id] {
        QMetaObject::invokeMethod(this, [this, id] {
            try {
                OnPassEnded(id);
            } catch (const std::exception& e) {
                ReportError(FromCore(e.what()));
            }
        }, Qt::QueuedConnection);
    };
    p.Runner->SetCallbacks(callbacks);
    if (settings.TargetOdg) SetGradeTask(p);
    p.Clock.start();

    // The rows keep their places while the pass changes their figures.
    SampleListBox->HoldOrder(true);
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
    if (p.EverySample) p.Runner->StartModule(*Module, Results);
    else p.Runner->StartModule(*Module, Results, p.Samples);
}

// A pass to a grade: the runner's module task is the grade search, each song
// it renders and grades a step of the bar, and its rows wait for it.
void TForm1::SetGradeTask(tWindowPass& p) {
    const tGradeSteps steps = [this, id = p.Id](const tGradeReport& sofar, std::optional<double> grade) {
        QMetaObject::invokeMethod(this, [this, id, renders = sofar.Renders, aim = sofar.Aim, grade] {
            OnGradeStep(id, renders, aim, grade);
        }, Qt::QueuedConnection);
    };
    p.Runner->SetModuleTask([workers = Workers, steps](const tXMModule& m, tSampleResults& results,
                                                       const tCompressSettings& now, const std::string& base,
                                                       tPassFile& file) {
        file.Grade = CompressToGrade(m, results, now, base, workers, kDefaultRenderSeconds, steps);
    });
    for (size_t i : p.Samples) SampleListBox->Model()->EditView(static_cast<int>(i)).InSearch = true;
}

void TForm1::OnSampleStarted(uint64_t pass, size_t sample) {
    if (!pass_ || pass_->Id != pass || pass_->Applied[sample]) return;
    const int row = static_cast<int>(sample);
    SampleListBox->Model()->EditView(row).Encoding = true;
    SampleListBox->Model()->RowChanged(row);
    // The details and the picture stay on the selected row; it says it is being encoded.
    if (SampleListBox->SelectedRow() == row) ShowSampleDetails(row, true);
}

void TForm1::OnGradeStep(uint64_t pass, int renders, double aim, std::optional<double> grade) {
    if (!pass_ || pass_->Id != pass || pass_->StopAsked) return;
    const auto number = [](double v) { return FromCore(FormatGeneral(std::round(v * 100) / 100, Separator())); };
    QString text = QString("render %1 of at most %2").arg(renders).arg(kMaxRenders);
    if (grade) text += " \u00B7 song " + number(*grade) + ", aiming at " + number(aim);
    // The time left, once two renders tell how long one takes: at most the
    // renders still allowed.
    if (renders >= 2 && renders < kMaxRenders) {
        const double each = static_cast<double>(pass_->Clock.elapsed()) / 1000.0 / renders;
        text += QString(" \u00B7 at most %1 s left").arg(std::lround(each * (kMaxRenders - renders)));
    }
    PassProgressBar->setFormat(text);
    PassProgressBar->setToolTip("The grade search renders the song with the samples at the qualities it tries and "
                                "grades it against the original");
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
    const int row = static_cast<int>(sample);
    // The workers are done with it: it is the window's again.
    SampleListBox->Model()->EditView(row).InPass = false;
    RefreshRow(row);
    SampleListBox->SetChecked(row, TickAfterPass(*Module->Samples[sample], Results[sample]));
    PassProgressBar->setValue(p.AppliedCount);
    if (SampleListBox->SelectedRow() == row) SampleListBoxClick();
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

void TForm1::StopButtonClick() {
    if (!pass_ || pass_->StopAsked) return;
    // The encoders and the song's grading are told to end; the pass ends when
    // they have (OnPassEnded), and until then the window says so and stays free.
    pass_->StopAsked = true;
    pass_->Runner->Stop();
    StopButton->setText(kStoppingCaption);
    StopButton->setEnabled(false);
    PassProgressBar->setFormat(PassProgressBar->format() + ": stopping\u2026");
}

void TForm1::FinishPass() {
    tPassResult result;
    std::exception_ptr failure;
    try {
        result = pass_->Runner->Wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Samples done whose notice is still on its way are taken now, in the
    // order they were done; the notices find no pass when they come.
    std::vector<size_t> done;
    for (size_t i = 0; i < pass_->DoneOrder.size(); ++i)
        if (pass_->DoneOrder[i] > 0) done.push_back(i);
    std::sort(done.begin(), done.end(), [&](size_t a, size_t b) { return pass_->DoneOrder[a] < pass_->DoneOrder[b]; });
    for (size_t sample : done) ApplyDone(sample);
    std::unique_ptr<tWindowPass> p = std::move(pass_);
    // A sample whose encoder was stopped has what it had before.
    for (size_t i : p->Samples) {
        SampleListBox->Model()->EditView(static_cast<int>(i)).InPass = false;
        RefreshRow(static_cast<int>(i));
    }
    const bool stopped = p->StopAsked || result.Stopped;
    PassProgressBar->setFormat(stopped ? "%v of %m: stopped" : "%v of %m");
    PassProgressBar->setToolTip("");
    if (p->Grade && !stopped) SetText(QualityLevelLabel, GradeLevelText(*p->Grade));
    // Some samples stored at the pass's quality and others not: the level says so.
    if (p->EverySample && (stopped || p->QualityChanged)) SetText(QualityLevelLabel, StoredQualityLevel());
    // Every sample kept as it came: no quality of the pass's is stored.
    if (p->EverySample && StoredQualityLevel() == "as loaded") SetText(QualityLevelLabel, "as loaded");
    PassProgressBar->setValue(p->AppliedCount);
    PassProgressBar->hide();
    PlayersLabel->show();
    // The focus Stop had goes back to the table.
    const bool focusOnStop = StopButton->hasFocus() || !focusWidget() || focusWidget() == StopButton;
    StopButton->hide();
    StopButton->setText(kStopCaption);
    if (focusOnStop) SampleListBox->setFocus(Qt::OtherFocusReason);
    // All Ogg or none, or plain XM, is known once every sample is done.
    try {
        if (!p->Settings.Players.Empty()) TickAsAPassWould();
        else UpdateTotals();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // What the open's pass leaves is no change of the user's.
    if (p->FromOpen && Module && readFailure_.isEmpty()) {
        try {
            openImage_ = SavedImage();
        } catch (const std::exception&) {
            openImage_.clear();
        }
    }
    ShowPassEnd();
    UpdateControls();
    UpdatePlayer();
    emit PassEnded();
    if (failure) std::rethrow_exception(failure);
    // A fault that hit every sample (no encoder, no work files) ends the pass.
    if (!result.Error.empty()) throw tError(result.Error);
}

void TForm1::ShowPassEnd() {
    // The rows take the order of the sorted column once, now that their figures hold still.
    SampleListBox->HoldOrder(false);
    if (SampleListBox->SelectedRow() >= 0) {
        SampleListBoxClick();
        SampleListBox->ScrollToRow(SampleListBox->SelectedRow());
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
    for (const tSampleResult& r : Results) {
        if (r.Outcome.Kind == tSampleOutcome::AsLoaded) asLoaded = true;
        if (r.Outcome.Kind != tSampleOutcome::Encoded) continue;
        lowest = std::min(lowest.value_or(r.Outcome.Quality), r.Outcome.Quality);
        highest = std::max(highest.value_or(r.Outcome.Quality), r.Outcome.Quality);
    }
    if (lowest && *lowest == *highest && !asLoaded) return QualityText(*lowest);
    if (!lowest && asLoaded) return "as loaded";
    QString range;
    if (lowest) range = "q" + QualityText(*lowest) + (*lowest == *highest ? "" : "\u2013q" + QualityText(*highest));
    if (asLoaded) range += range.isEmpty() ? "as loaded" : ", as loaded";
    return range.isEmpty() ? QString("mixed") : "mixed: " + range;
}
