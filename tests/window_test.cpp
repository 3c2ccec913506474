// The main window, driven headless: start-up, opening, the sample list, the
// check buttons and totals, the compression pass and saving.
#include <QDir>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <csignal>
#include <libopenmpt/libopenmpt.h>
#include <sys/resource.h>

#include "XmBuilder.h"
#include "container/Savings.h"
#include "vorbis/Snr.h"
#include "window/Unit1.h"

namespace {

// Four samples: two tones that shrink, a blank-named short one that does not,
// and one whose name ends in blanks.
XmPlan Song() {
    XmPlan plan;
    plan.title = "window song";
    InstrumentPlan a;
    a.samples = {ToneSample("Lead", 6000, false, 1), ToneSample("Pad", 3000, true, 2)};
    InstrumentPlan b;
    b.samples = {ToneSample("   ", 100, false, 3), ToneSample("Hat  ", 5000, false, 4)};
    plan.instruments = {a, InstrumentPlan{}, b};
    plan.trailing = {'x'};
    return plan;
}

std::unique_ptr<tXMModule> ModuleWithSizes(const std::vector<std::pair<int32_t, int32_t>>& rawAndOgg) {
    auto m = std::make_unique<tXMModule>();
    for (const auto& [raw, ogg] : rawAndOgg) {
        auto s = std::make_unique<tModSample>();
        s->Name = "s";
        s->SetDataLength(raw);
        s->OggData.SetSize(ogg);
        m->Samples.push_back(std::move(s));
    }
    return m;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form;
    std::unique_ptr<QTemporaryDir> tempDir;
    QStringList errors;
    QStringList errorTitles;
    QString nextPath;          // what the next file dialog returns
    QFileDialog* lastDialog = nullptr;

    QString Write(const QString& name, const Bytes& bytes) {
        const QString path = tempDir->filePath(name);
        WriteFileBytes(path.toStdString(), bytes);
        return path;
    }

    QStringList RowTexts() const {
        QStringList rows;
        for (int i = 0; i < form->SampleListBox->count(); ++i) rows << form->SampleListBox->item(i)->text();
        return rows;
    }

    // Every row stands for the sample of the same index of the current module.
    void VerifyRowsMatchModule() {
        const int n = form->Module ? static_cast<int>(form->Module->Samples.size()) : 0;
        QCOMPARE(form->SampleListBox->count(), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(form->SampleListBox->Sample(i), form->Module->Samples[static_cast<size_t>(i)].get());
    }

    void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

private slots:
    void init() {
        tempDir = std::make_unique<QTemporaryDir>();
        errors.clear();
        errorTitles.clear();
        nextPath.clear();
        lastDialog = nullptr;
        form = std::make_unique<TForm1>();
        form->Dialogs.RunFileDialog = [this](QFileDialog& d) {
            lastDialog = &d;
            return nextPath;
        };
        form->Dialogs.ShowError = [this](const QString& title, const QString& text) {
            errorTitles << title;
            errors << text;
        };
        form->show();
    }
    void cleanup() { form.reset(); }

    void startsAsDrawn() {
        QCOMPARE(form->windowTitle(), QString("Tarvex"));
        QCOMPARE(form->pos(), QPoint(232, 180));
        QCOMPARE(form->size(), QSize(550, 613));
        QCOMPARE(form->minimumWidth(), 550);
        QCOMPARE(form->maximumWidth(), 550);
        QVERIFY(!form->SampleGroupBox->isVisible());
        QVERIFY(!form->SongGroupBox->isVisible());
        QCOMPARE(form->SampleListBox->count(), 0);
        QCOMPARE(form->QualityEdit->text(), QString("0"));
        const std::pair<QPushButton*, const char*> buttons[] = {{form->LoadModButton, "Load"},
                                                                {form->SaveModButton, "Save"},
                                                                {form->CheckAllButton, "Check all"},
                                                                {form->CheckNoneButton, "Check none"},
                                                                {form->CheckSmallestButton, "Check Smallest"}};
        for (const auto& [button, caption] : buttons) {
            QVERIFY(button->isVisible());
            QCOMPARE(button->text(), QString(caption));
        }
        QCOMPARE(form->SampleListBox->geometry(), QRect(12, 80, 257, 487));
        QCOMPARE(form->SongGroupBox->geometry(), QRect(284, 272, 249, 297));
        QCOMPARE(form->OpenDialog1->nameFilters(),
                 QStringList({"All Modules (*.xm *.oxm)", "FastTracker Modules (*.xm)", "Ogged FastTracker Modules (*.oxm)"}));
        QCOMPARE(form->SaveOXMDialog->nameFilters(), QStringList({"Ogged FastTracker Module (*.oxm)"}));
        QCOMPARE(form->SaveXMDialog->nameFilters(), QStringList({"FastTracker Module (*.xm)"}));
        QCOMPARE(form->SaveXMDialog->defaultSuffix(), QString());
        // Every button responds with no module open.
        for (auto* b : {form->CheckAllButton, form->CheckNoneButton, form->CheckSmallestButton, form->SaveModButton})
            Click(b);
        QCOMPARE(form->PercentSavingsLabel->text(), QString("0"));
        QCOMPARE(form->TotalSampleDataLabel->text(), QString("0"));
        QVERIFY(lastDialog == nullptr);  // Save with nothing open asks nothing
        QVERIFY(errors.isEmpty());
    }

    void resizingMovesOnlyTheBottomAnchoredControls() {
        form->resize(550, 813);
        QCOMPARE(form->SampleListBox->geometry(), QRect(12, 80, 257, 687));
        QCOMPARE(form->SongGroupBox->geometry(), QRect(284, 272, 249, 497));
        QCOMPARE(form->SampleGroupBox->geometry(), QRect(284, 80, 249, 185));
        QCOMPARE(form->LoadModButton->geometry(), QRect(12, 8, 75, 25));
        form->resize(800, 613);
        QCOMPARE(form->width(), 550);
    }

    void opensThroughTheDialogAndListsSamples() {
        const QString path = Write("song.xm", BuildXm(Song()));
        nextPath = path;
        Click(form->LoadModButton);
        QCOMPARE(lastDialog, form->OpenDialog1);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->windowTitle(), QString("Tarvex - song.xm"));
        QCOMPARE(form->ModuleFileName, path);
        QVERIFY(form->SampleGroupBox->isVisible() && form->SongGroupBox->isVisible());
        QCOMPARE(RowTexts(), QStringList({"0. Lead", "1. Pad", "2. [Unnamed Sample]", "3. Hat  "}));
        VerifyRowsMatchModule();
        // Right after the open no row is selected and the labels show the last sample.
        QCOMPARE(form->SampleListBox->SelectedRow(), -1);
        QCOMPARE(form->NameLabel->text(), QString("Hat  "));
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->NameLabel->text(), QString("Pad"));
        QCOMPARE(form->LengthLabel->text(), QString("6000"));  // 3000 16-bit values
        QCOMPARE(form->BitsLabel->text(), QString("16"));
        QCOMPARE(form->SampleRateLabel->text(), QString("8363"));
        QCOMPARE(form->DataStartOffSetLabel->text(), QString::number(form->Module->Samples[1]->DataStart));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(form->Module->Samples[1]->OggData.GetSize()));
        form->SampleListBox->setCurrentRow(2);
        QCOMPARE(form->NameLabel->text(), QString("[Unnamed Sample]"));
        // A cancelled dialog changes nothing.
        nextPath.clear();
        Click(form->LoadModButton);
        QCOMPARE(form->SampleListBox->count(), 4);
    }

    void dropsOpenOneFileOnly() {
        const QString a = Write("a.xm", BuildXm(Song()));
        XmPlan other;
        other.instruments = {InstrumentPlan{{ToneSample("only", 100, false, 9)}}};
        const QString b = Write("b.weird", BuildXm(other));
        emit form->JvDragDrop1->Drop({a, b}, QPoint(5, 5));
        QCOMPARE(form->SampleListBox->count(), 0);
        QVERIFY(!form->Module);
        // A real drop event on the window, whatever the file's extension.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(b)});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        QCOMPARE(RowTexts(), QStringList({"0. only"}));
        QCOMPARE(form->windowTitle(), QString("Tarvex - b.weird"));
        // Opening a second module replaces everything of the first.
        emit form->JvDragDrop1->Drop({a}, QPoint());
        QCOMPARE(form->SampleListBox->count(), 4);
        QCOMPARE(form->ModuleFileName, a);
    }

    void errorBoxText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("path") << "Cannot open file /mods/song.xm" << "Cannot open file /mods/song.xm.";
        QTest::newRow("parenthesis") << "List index out of bounds (3)" << "List index out of bounds (3)";
        QTest::newRow("letter") << "Not a valid XM header" << "Not a valid XM header.";
        QTest::newRow("colon") << "Create Process Error #2:" << "Create Process Error #2:.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("blank") << "trailing " << "trailing ";
        QTest::newRow("empty") << "" << "";
    }
    void errorBoxText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(message), shown);
    }

    void applicationTitle() {
        QCOMPARE(ApplicationTitle("C/SHRINK.EXE"), QString("Shrink"));
        QCOMPARE(ApplicationTitle("/usr/bin/tarvex"), QString("tarvex"));
        QCOMPARE(ApplicationTitle("/opt/Tarvex.Bin.x"), QString("Tarvex"));
    }

    void windowIconIsTarvexOwn() {
        // Drawn from the SVG in the resources: a missing SVG image plugin
        // leaves the icon without pixels.
        const QImage icon = form->windowIcon().pixmap(64, 64).toImage();
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(icon.pixelColor(32, 6), QColor("#1d3557"));
        QCOMPARE(QGuiApplication::desktopFileName(), QString("tarvex"));
    }

    void anErrorEscapingAnyEventHandlerShowsTheBox() {
        struct Throwing : QObject {
            bool event(QEvent*) override { throw tError("Stream read error"); }
        } thrower;
        QEvent event(QEvent::User);
        QApplication::sendEvent(&thrower, &event);
        QCOMPARE(errors, QStringList({"Stream read error."}));
        // The window goes on working.
        Click(form->CheckAllButton);
        QCOMPARE(errors.size(), 1);
    }

    void failedOpensLeaveNoDanglingRows() {
        const QString good = Write("good.xm", BuildXm(Song()));
        emit form->JvDragDrop1->Drop({good}, QPoint());
        QCOMPARE(form->SampleListBox->count(), 4);
        emit form->JvDragDrop1->Drop({tempDir->filePath("missing.xm")}, QPoint());
        QCOMPARE(errors, QStringList({"Cannot open file " + tempDir->filePath("missing.xm") + "."}));
        QCOMPARE(errorTitles.value(0), QString("window_test"));  // the executable's name, letters after the first lowered
        QVERIFY(!form->Module);
        QCOMPARE(form->SampleListBox->count(), 0);
        QCOMPARE(form->windowTitle(), QString("Tarvex - good.xm"));  // unchanged
        // A file cut inside the last block: the samples read so far are listed.
        Bytes cut = BuildXm(Song());
        cut.resize(cut.size() - 100);
        const QString broken = Write("broken.xm", cut);
        emit form->JvDragDrop1->Drop({broken}, QPoint());
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[1].startsWith("Unexpected end of file: sample 1 of instrument 3"), qPrintable(errors[1]));
        QCOMPARE(form->windowTitle(), QString("Tarvex - broken.xm"));
        VerifyRowsMatchModule();
        QCOMPARE(form->SampleListBox->count(), 4);
        // The check buttons still work on what is there.
        Click(form->CheckAllButton);
        QCOMPARE(errors.size(), 2);
        // A folder is no module file.
        emit form->JvDragDrop1->Drop({tempDir->path()}, QPoint());
        QCOMPARE(errors.last(), "Cannot open file " + tempDir->path() + ".");
    }

    void qualityFieldRestoresItsValueOnLeaving() {
        QFocusEvent in(QEvent::FocusIn);
        QFocusEvent out(QEvent::FocusOut);
        form->QualityEdit->setText("2.5");
        QApplication::sendEvent(form->QualityEdit, &in);
        form->QualityEdit->setText("abc");
        QCOMPARE(form->QualityEdit->Value(), 0.0);
        QApplication::sendEvent(form->QualityEdit, &out);
        QCOMPARE(form->QualityEdit->text(), QString("2.5"));
        form->QualityEdit->setText("7");
        QApplication::sendEvent(form->QualityEdit, &out);
        QCOMPARE(form->QualityEdit->text(), QString("7"));
    }

    void totals_data() {
        QTest::addColumn<QList<qint64>>("sizes");  // raw, ogg, ticked; repeated
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("withOgg");
        QTest::addColumn<QString>("percent");
        QTest::newRow("1000/333") << QList<qint64>{1000, 333, 1} << "1000" << "333" << "67";
        QTest::newRow("3/2") << QList<qint64>{1, 0, 1, 2, 1, 1} << "3" << "2" << "34";
        QTest::newRow("none ticked") << QList<qint64>{1000, 333, 0} << "1000" << "1000" << "0";
        QTest::newRow("1000/1500") << QList<qint64>{1000, 1500, 1} << "1000" << "1500" << "-50";
        QTest::newRow("ticked without ogg") << QList<qint64>{500, 0, 1, 500, 100, 1} << "1000" << "600" << "40";
        QTest::newRow("30M/25M") << QList<qint64>{30000000, 25000000, 1} << "30000000" << "25000000" << "17";
        QTest::newRow("empty samples") << QList<qint64>{0, 10, 1} << "0" << "10" << "0";
    }
    void totals() {
        QFETCH(QList<qint64>, sizes);
        std::vector<std::pair<int32_t, int32_t>> samples;
        for (int i = 0; i < sizes.size(); i += 3) samples.push_back({int32_t(sizes[i]), int32_t(sizes[i + 1])});
        form->Module = ModuleWithSizes(samples);
        form->FillSampleList();
        for (int i = 0; i < sizes.size(); i += 3) form->SampleListBox->SetChecked(i / 3, sizes[i + 2] != 0);
        form->UpdateTotals();
        QTEST(form->TotalSampleDataLabel->text(), "raw");
        QTEST(form->TotalWithOggLabel->text(), "withOgg");
        QTEST(form->PercentSavingsLabel->text(), "percent");
        for (int i = 0; i < sizes.size(); i += 3)
            QCOMPARE(form->Module->Samples[size_t(i / 3)]->UseOgg, sizes[i + 2] != 0 && sizes[i + 1] != 0);
    }

    void overflowingTotalsShowTheErrorAndKeepTheLabels() {
        form->Module = ModuleWithSizes({{1500000000, 10}, {1500000000, 10}});
        form->FillSampleList();
        SetLabelsTo("keep");
        Click(form->CheckNoneButton);
        QCOMPARE(errors, QStringList({"Integer overflow."}));
        QCOMPARE(form->TotalSampleDataLabel->text(), QString("keep"));
    }
    void SetLabelsTo(const QString& t) {
        form->TotalSampleDataLabel->setText(t);
        form->TotalWithOggLabel->setText(t);
    }

    void checkButtonsAndUserToggles() {
        // Compressed forms 4 and 5 bytes shorter than the raw data: only the second is worth it.
        form->Module = ModuleWithSizes({{1000, 996}, {1000, 995}, {0, 0}});
        form->FillSampleList();
        QSignalSpy toggles(form->SampleListBox, &tCheckList::ClickCheck);
        Click(form->CheckSmallestButton);
        QCOMPARE(toggles.count(), 0);  // the program's ticks raise no event
        QVERIFY(!form->SampleListBox->Checked(0));
        QVERIFY(form->SampleListBox->Checked(1));
        QVERIFY(!form->SampleListBox->Checked(2));
        QCOMPARE(form->TotalWithOggLabel->text(), QString("1995"));
        Click(form->CheckAllButton);
        QCOMPARE(form->CountChecked(), 3);
        QCOMPARE(form->TotalWithOggLabel->text(), QString("1991"));
        Click(form->CheckNoneButton);
        QCOMPARE(form->CountChecked(), 0);
        QCOMPARE(form->TotalWithOggLabel->text(), QString("2000"));
        // The space bar toggles the selected row once and the totals follow.
        form->SampleListBox->setFocus();
        form->SampleListBox->setCurrentRow(0);
        QTest::keyClick(form->SampleListBox, Qt::Key_Space);
        QCOMPARE(toggles.count(), 1);
        QVERIFY(form->SampleListBox->Checked(0));
        QCOMPARE(form->TotalWithOggLabel->text(), QString("1996"));
        QCOMPARE(QString::fromStdString([&] {
                     try {
                         form->SampleListBox->Checked(3);
                     } catch (const tError& e) {
                         return std::string(e.what());
                     }
                     return std::string();
                 }()),
                 QString("List index out of bounds (3)"));
    }

    // ----- the compression pass, with the real encoder

    void passShowsEachSampleAndTicksTheSmallerOnes() {
        const QString path = Write("song.xm", BuildXm(Song()));
        form->QualityEdit->setText("3.3");
        QStringList sizeLabelAtFirstPoint;
        QStringList totalsAtSecondPoint;
        int point = 0;
        form->OnPassEvents = [&](int) {
            if (point++ % 2 == 0) sizeLabelAtFirstPoint << form->OggedDataSizeLabel->text();
            else totalsAtSecondPoint << form->TotalWithOggLabel->text();
        };
        emit form->JvDragDrop1->Drop({path}, QPoint());
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(sizeLabelAtFirstPoint, QStringList({"Encoding...", "Encoding...", "Encoding...", "Encoding..."}));
        QCOMPARE(form->QualityLevelLabel->text(), QString("3.3"));
        const auto& samples = form->Module->Samples;
        int64_t withOgg = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const tModSample& s = *samples[i];
            QVERIFY(s.OggData.GetSize() > 0);
            QCOMPARE(form->SampleListBox->Checked(int(i)), s.OggData.GetSize() + 4 < s.RawData.GetSize());
            QCOMPARE(s.UseOgg, form->SampleListBox->Checked(int(i)));
            withOgg += s.UseOgg ? s.OggData.GetSize() : s.RawData.GetSize();
            // Totals after sample i count the later ones raw.
            int64_t expected = 0;
            for (size_t k = 0; k < samples.size(); ++k)
                expected += (k <= i && samples[k]->UseOgg) ? samples[k]->OggData.GetSize() : samples[k]->RawData.GetSize();
            QCOMPARE(totalsAtSecondPoint[int(i)], QString::number(expected));
        }
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(withOgg));
        QVERIFY(form->SampleListBox->Checked(0));
        QVERIFY(!form->SampleListBox->Checked(2));  // 100 bytes never shrink
        QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(samples[3]->OggData.GetSize()));
        QCOMPARE(form->SampleListBox->SelectedRow(), -1);
    }

    void qualityFigureAndPictureFollowTheSelection() {
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(form->Label12->isVisible());
        QCOMPARE(form->Label12->text(), QString("Quality (SNR):"));
        // After the pass the row shows the last sample's figure.
        const auto& samples = form->Module->Samples;
        QCOMPARE(form->QualitySnrLabel->text(), QString::fromStdString(FormatSnr(samples[3]->OggSnr, '.')));
        QVERIFY(form->QualitySnrLabel->text().endsWith(" dB"));
        QVERIFY(form->WaveformView->Original().empty());  // nothing selected yet
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->QualitySnrLabel->text(), QString::fromStdString(FormatSnr(samples[1]->OggSnr, '.')));
        QCOMPARE(form->WaveformView->Original().size(), size_t(3000));  // 16-bit values
        QCOMPARE(form->WaveformView->Decoded().size(), size_t(3000));
        QVERIFY(form->WaveformView->isVisible());
        QVERIFY(form->WaveformView->geometry().top() >= form->RecompressButton->geometry().bottom());
        form->SampleListBox->setCurrentRow(2);
        QCOMPARE(form->WaveformView->Original().size(), size_t(100));
        // A sample without a compressed form shows its original only and no figure.
        form->Module->Samples[0]->OggData.Clear();
        form->Module->Samples[0]->OggSnr = tSnr{};
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(form->QualitySnrLabel->text(), QString("-"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(6000));
        QVERIFY(form->WaveformView->Decoded().empty());
        QImage picture = form->WaveformView->grab().toImage();
        QVERIFY(picture.pixelColor(picture.width() / 2, picture.height() / 2) != QColor(Qt::white));
        // Opening another module clears the picture.
        emit form->JvDragDrop1->Drop({tempDir->filePath("none.xm")}, QPoint());
        QVERIFY(form->WaveformView->Original().empty());
    }

    void unparsableQualityMeansZero() {
        const QString temps = QCoreApplication::applicationDirPath() + "/Temps";
        QDir(temps).removeRecursively();
        form->QualityEdit->setText("abc");
        Click(form->RecompressButton);  // no module: the label and the work folder only
        QCOMPARE(form->QualityLevelLabel->text(), QString("0"));
        QVERIFY(QDir(temps).exists());
        QVERIFY(errors.isEmpty());
    }

    void moduleWithoutSamples() {
        XmPlan empty;
        empty.instruments = {InstrumentPlan{}};
        form->QualityEdit->setText("2.5");
        emit form->JvDragDrop1->Drop({Write("empty.xm", BuildXm(empty))}, QPoint());
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->SampleListBox->count(), 0);
        QCOMPARE(form->QualityLevelLabel->text(), QString("2.5"));
        QCOMPARE(form->TotalSampleDataLabel->text(), QString());
        QCOMPARE(form->PercentSavingsLabel->text(), QString("PercentSavingsLabel"));
        QCOMPARE(form->NameLabel->text(), QString("NameLabel"));
    }

    void recompressReplacesEveryFormAndTick() {
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        std::vector<int32_t> before;
        for (const auto& s : form->Module->Samples) before.push_back(s->OggData.GetSize());
        Click(form->CheckNoneButton);
        form->QualityEdit->setText("8");
        Click(form->RecompressButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), QString("8"));
        for (size_t i = 0; i < before.size(); ++i) {
            const tModSample& s = *form->Module->Samples[i];
            QVERIFY2(s.OggData.GetSize() > before[i], qPrintable(QString::number(i)));
            QCOMPARE(form->SampleListBox->Checked(int(i)), CompressedIsSmaller(s));
        }
        QVERIFY(form->CountChecked() > 0);
    }

    void openingAnotherModuleInTheMiddleOfAPass() {
        const QString a = Write("a.xm", BuildXm(Song()));
        XmPlan other;
        other.instruments = {InstrumentPlan{{ToneSample("B one", 4000, false, 7), ToneSample("B two", 2000, true, 8)}}};
        const QString b = Write("b.xm", BuildXm(other));
        bool opened = false;
        form->OnPassEvents = [&](int sample) {
            if (!opened && sample == 1 && form->ModuleFileName == a) {
                opened = true;
                emit form->JvDragDrop1->Drop({b}, QPoint());  // as if dropped while the pass waits
            }
        };
        emit form->JvDragDrop1->Drop({a}, QPoint());
        QVERIFY(opened);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->ModuleFileName, b);
        QCOMPARE(RowTexts(), QStringList({"0. B one", "1. B two"}));
        VerifyRowsMatchModule();
        for (const auto& s : form->Module->Samples) QVERIFY(s->OggData.GetSize() > 0);
        QCOMPARE(form->NameLabel->text(), QString("B two"));
    }

    void nestedRecompressFinishesBothPasses() {
        int nested = 0;
        std::vector<int> visits;
        form->OnPassEvents = [&](int sample) {
            visits.push_back(sample);
            if (nested == 0 && sample == 1) {
                nested = 1;
                form->QualityEdit->setText("6");
                Click(form->RecompressButton);
            }
        };
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(errors.isEmpty());
        // Outer: 0,0,1 | nested: 0,0,1,1,2,2,3,3 | outer goes on: 1,2,2,3,3
        QCOMPARE(int(visits.size()), 8 + 8);
        QCOMPARE(form->QualityLevelLabel->text(), QString("6"));  // written by the nested pass at its start
        for (int i = 0; i < 4; ++i)
            QCOMPARE(form->SampleListBox->Checked(i), CompressedIsSmaller(*form->Module->Samples[size_t(i)]));
    }

    void closingTheWindowEndsThePassAtItsNextEventPoint() {
        form->OnPassEvents = [&](int sample) {
            if (sample == 1) form->close();
        };
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(errors.isEmpty());
        QVERIFY(!form->isVisible());
        QVERIFY(form->Module->Samples[0]->OggData.GetSize() > 0);
        QCOMPARE(form->Module->Samples[1]->OggData.GetSize(), 0);
        QCOMPARE(form->Module->Samples[3]->OggData.GetSize(), 0);
    }

    void encoderTroubleShowsTheErrorAndEndsThePass() {
        // The work folder taken by a plain file, and no cache folder to fall back to.
        const QString appDir = QCoreApplication::applicationDirPath();
        QDir(appDir + "/Temps").removeRecursively();
        WriteFileBytes((appDir + "/Temps").toStdString(), {1});
        const QByteArray home = qgetenv("HOME"), cache = qgetenv("XDG_CACHE_HOME");
        qputenv("HOME", "");
        qputenv("XDG_CACHE_HOME", "");
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        qputenv("HOME", home);
        qputenv("XDG_CACHE_HOME", cache);
        QFile::remove(appDir + "/Temps");
        QCOMPARE(errors, QStringList({"Cannot create file " + appDir + "/Temps/Encode.tmp."}));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString("Encoding..."));
        QCOMPARE(form->SampleListBox->count(), 4);
        QCOMPARE(form->CountChecked(), 0);
        // The window goes on working.
        Click(form->RecompressButton);
        QCOMPARE(errors.size(), 1);
        QVERIFY(form->CountChecked() > 0);
    }

    // ----- saving

    void proposedNames_data() {
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("oxm");
        QTest::addColumn<QString>("xm");
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "/mods/song.xm" << "song.oxm" << "song.xm" << "/mods";
        QTest::newRow("no extension") << "/mods/tune" << "tune.oxm" << "tune.xm" << "/mods";
        QTest::newRow("two dots") << "/mods/song.old.xm" << "song.old.oxm" << "song.old.xm" << "/mods";
        QTest::newRow("root") << "/song.xm" << "song.oxm" << "song.xm" << "/";
        QTest::newRow("dotted folder") << "/my.mods/tune" << "tune.oxm" << "tune.xm" << "/my.mods";
    }
    void proposedNames() {
        QFETCH(QString, opened);
        QTEST(ChangeFileExt(FileNameOf(opened), ".oxm"), "oxm");
        QTEST(ChangeFileExt(FileNameOf(opened), ".xm"), "xm");
        QTEST(FolderOf(opened), "folder");
    }

    void savingChoosesTheDialogByTheTicks() {
        const QString path = Write("song.old.xm", BuildXm(Song()));
        emit form->JvDragDrop1->Drop({path}, QPoint());
        QVERIFY(form->CountChecked() > 0);
        nextPath.clear();  // cancel
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveOXMDialog);
        QCOMPARE(form->SaveOXMDialog->directory().absolutePath(), tempDir->path());
        QCOMPARE(QFileInfo(form->SaveOXMDialog->selectedFiles().value(0)).fileName(), QString("song.old.oxm"));
        QCOMPARE(QDir(tempDir->path()).entryList(QDir::Files), QStringList({"song.old.xm"}));
        Click(form->CheckNoneButton);
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveXMDialog);
        QCOMPARE(QFileInfo(form->SaveXMDialog->selectedFiles().value(0)).fileName(), QString("song.old.xm"));
        // A ticked row without a compressed form still chooses the OXM dialog.
        form->Module->Samples[0]->OggData.Clear();
        form->SampleListBox->SetChecked(0, true);
        form->UpdateTotals();
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveOXMDialog);
    }

    void savedFilesOpenInLibopenmptAndInTarvex() {
        const Bytes original = BuildXm(Song());
        const QString path = Write("song.xm", original);
        emit form->JvDragDrop1->Drop({path}, QPoint());
        form->SampleListBox->SetChecked(3, false);  // the user keeps one tone raw
        form->UpdateTotals();
        nextPath = tempDir->filePath("out");  // typed without extension
        Click(form->SaveModButton);
        QVERIFY(errors.isEmpty());
        const Bytes saved = ReadFileBytes(nextPath.toStdString());
        QVERIFY(saved.size() < original.size());
        openmpt_module* mod = openmpt_module_create_from_memory2(saved.data(), saved.size(), nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr);
        QVERIFY(mod);
        QCOMPARE(openmpt_module_get_num_samples(mod), 4);
        openmpt_module_destroy(mod);
        // Saving leaves the open module as it was.
        QCOMPARE(form->windowTitle(), QString("Tarvex - song.xm"));
        const auto loaded = LoadBytes(saved);
        QVERIFY(IsStoredAsOgg(*loaded, *loaded->Samples[0]));
        QVERIFY(!IsStoredAsOgg(*loaded, *loaded->Samples[3]));

        emit form->JvDragDrop1->Drop({nextPath}, QPoint());
        QVERIFY(errors.isEmpty());
        QCOMPARE(RowTexts(), QStringList({"0. Lead", "1. Pad", "2. [Unnamed Sample]", "3. Hat  "}));
        const auto first = LoadBytes(original);
        for (size_t i = 0; i < 4; ++i) QCOMPARE(form->Module->Samples[i]->RawData.GetSize(), first->Samples[i]->RawData.GetSize());
        QCOMPARE(StreamBytes(form->Module->Samples[3]->RawData), StreamBytes(first->Samples[3]->RawData));

        // Saving over the opened file once the open has finished.
        nextPath = tempDir->filePath("out");
        Click(form->CheckNoneButton);
        Click(form->SaveModButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(ReadFileBytes(nextPath.toStdString()).size(), original.size());
    }

    void failedSavesKeepTheOldFile() {
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        nextPath = tempDir->filePath("missing/out.oxm");
        Click(form->SaveModButton);
        QCOMPARE(errors, QStringList({"Cannot create file " + nextPath + "."}));
        // A write that fails part way (the file size limit) leaves the old file whole.
        const QString target = Write("target.oxm", Bytes(10, 'k'));
        nextPath = target;
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 2000;
        setrlimit(RLIMIT_FSIZE, &small);
        Click(form->SaveModButton);
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[1], QString("Stream write error."));
        QCOMPARE(ReadFileBytes(target.toStdString()), Bytes(10, 'k'));
        QCOMPARE(QDir(tempDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList({"song.xm", "target.oxm"}));
    }
};

int main(int argc, char** argv) {
    tApplication app(argc, argv);
    WindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
