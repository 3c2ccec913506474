// The main window, driven headless: start-up, opening, the sample list, the
// check buttons and totals, the compression pass and saving.
#include <QDir>
#include <QAudioDevice>
#include <QHeaderView>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QCompleter>
#include <QMediaDevices>
#include <QScrollBar>
#include <QSemaphore>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <csignal>
#include <functional>
#include <set>
#include <libopenmpt/libopenmpt.h>
#include <sys/resource.h>

#include "XmBuilder.h"
#include "core/decide/Savings.h"
#include "core/decide/CompressSample.h"
#include "core/measure/Snr.h"
#include "core/xm/SongPatterns.h"
#include "render/CompressToGrade.h"
#include "render/SongGrade.h"
#include "render/SongRender.h"
#include "core/ogg/OggDecoder.h"
#include "window/Unit1.h"

namespace {

// How long a test waits for what it needs before it fails: long enough for
// a busy machine, short of CTest's limit. Nothing waits for time to pass.
constexpr int kEventWait = 120000;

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

// The song cut inside its third sample's block, before the fourth: a module
// read only in part (a file cut inside its last sample loads whole, padded
// with silence, as players load it).
Bytes CutSong() {
    Bytes b = BuildXm(Song());
    b.resize(static_cast<size_t>(LoadBytes(b)->Samples[2]->DataStart) + 50);
    return b;
}

// The window's quality line of a sample, from the core.
QString QualityLineOf(const tSampleResult& r) { return QString::fromUtf8(QualityLine(r, '.')); }

// The encoder's message when it refuses a sample.
const char kRefusal[] = "Mode initialisation failed: invalid parameters for quality";

// Samples the pass keeps as deltas, each for its reason, between two that
// compress: "refused" plays at 16726 Hz, the rate the fake encoder of
// FakeEncoderRefusing16726 fails on.
XmPlan KeptSamplesSong() {
    SamplePlan stereo{"stereo", false, StereoDeltaBlock(TonePcm(3000, false, 4), TonePcm(3000, false, 5), false)};
    stereo.stereo = true;
    SamplePlan adpcm{"packed", false, Bytes(16 + 1500, 0x21)};
    adpcm.reserved = 0xAD;
    adpcm.lengthField = 3000;
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("tone", 6000, false, 1), ToneSample("refused", 6000, false, 2, 12),
                                        SamplePlan{"empty", false, {}}, stereo, adpcm, ToneSample("after", 5000, false, 3)}}};
    return plan;
}

// A module of samples of those raw sizes, and its results with compressed
// forms of those sizes (0: none).
std::unique_ptr<tXMModule> ModuleWithSizes(const std::vector<std::pair<int32_t, int32_t>>& rawAndOgg,
                                           tSampleResults& results) {
    auto m = std::make_unique<tXMModule>();
    results = tSampleResults(rawAndOgg.size());
    for (size_t i = 0; i < rawAndOgg.size(); ++i) {
        const auto [raw, ogg] = rawAndOgg[i];
        auto s = std::make_unique<tModSample>();
        s->Name = "s";
        s->SetDataLength(raw);
        results[i].OggData.SetSize(ogg);
        m->Samples.push_back(std::move(s));
    }
    return m;
}

// A sound card that records: the test takes the frames the player hands it.
class tRecordingSink : public tAudioSink {
public:
    QString Why;
    tPull Pull;
    QString Unavailable() const override { return Why; }
    void Start(tPull pull) override { Pull = std::move(pull); }
    void Stop() override { Pull = nullptr; }
    bool Started() const { return bool(Pull); }
    // The next frames the card would take; once none come, the card drains.
    std::vector<float> Take(size_t frames) {
        std::vector<float> out(frames * 2);
        const size_t n = Pull ? Pull(out.data(), frames) : 0;
        out.resize(n * 2);
        if (n == 0 && Drained) Drained();
        return out;
    }
};

// Frames [from, from + count) of a source, as a flat list of values.
std::vector<float> FramesOf(tFrameSource& source, size_t from, size_t count) {
    std::vector<float> skip(from * 2), out(count * 2);
    source.Read(skip.data(), from);
    out.resize(source.Read(out.data(), count) * 2);
    return out;
}
std::vector<float> Slice(const std::vector<float>& v, size_t fromFrame, size_t frames) {
    return {v.begin() + long(fromFrame * 2), v.begin() + long(std::min(v.size(), (fromFrame + frames) * 2))};
}

// A song that plays two tones on two channels, long enough to switch A and B in.
XmPlan PlayableSong() {
    XmPlan plan;
    plan.playable = true;
    plan.channels = 2;
    Bytes pattern;
    for (const auto& cell : std::vector<Bytes>{{0x83, 49, 1}, {0x83, 49, 2}, {0x80}, {0x80}, {0x81, 56}, {0x80}, {0x80}, {0x80}})
        pattern.insert(pattern.end(), cell.begin(), cell.end());
    PatternPlan p;
    p.data = pattern;
    p.rows = 4;
    plan.patterns = {p};
    plan.orders = {0, 0, 0};
    plan.instruments = {InstrumentPlan{{ToneSample("one", 20000, false, 1)}}, InstrumentPlan{{ToneSample("two", 12000, true, 2)}}};
    return plan;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form;
    std::unique_ptr<QTemporaryDir> tempDir;
    QTemporaryDir settingsDir;
    QStringList errors;
    QStringList errorTitles;
    QString nextPath;          // what the next file dialog returns
    QFileDialog* lastDialog = nullptr;
    QByteArray oldPath;        // PATH before a fake encoder went first on it
    QStringList questions;     // asked before unsaved work would go
    tUnsavedAnswer answer = tUnsavedAnswer::Discard;

    // An oggenc of the test's own first on PATH, chosen in the window: a
    // case of the rate ($4, "-R16726") runs first, then the real encoder.
    void FakeEncoder(const std::string& rateCase) {
        QDir(tempDir->path()).mkdir("bin");
        const QString script = tempDir->filePath("bin/oggenc");
        const std::string body = "#!/bin/sh\ncase \"$4\" in\n  " + rateCase + "\nesac\nexec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(script.toStdString(), Bytes(body.begin(), body.end()));
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        oldPath = qgetenv("PATH");
        qputenv("PATH", tempDir->filePath("bin").toLocal8Bit() + ":" + oldPath);
        form->ExternalEncoderCheckBox->setChecked(true);
    }
    // It refuses samples at 16726 Hz with the real encoder's message.
    void FakeEncoderRefusing16726() { FakeEncoder(std::string("-R16726) echo '") + kRefusal + "' >&2; exit 1;;"); }

    // Holds the pass's worker once it is done with one of these samples,
    // before the window hears of it, until Release (at most kEventWait).
    std::unique_ptr<QSemaphore> arrived, released;
    void HoldAt(std::set<size_t> samples) {
        form->OnWorkerSampleDone = [this, samples, a = arrived.get(), r = released.get()](size_t sample) {
            if (!samples.count(sample)) return;
            a->release();
            r->tryAcquire(1, kEventWait);
        };
    }
    bool WaitHeld() { return QTest::qWaitFor([&] { return arrived->tryAcquire(); }, kEventWait); }
    void Release() { released->release(); }

    // The note row's text on one line.
    QString Note() const { return form->NoteLabel->text().replace('\n', ' '); }

    // The darkest pixel of a row's name as drawn.
    int DarkestText(int row) {
        tSampleTable* table = form->SampleListBox;
        const QRect r = table->visualRect(table->IndexOf(row, tSampleTableModel::NameColumn));
        const QImage image = table->viewport()->grab(r).toImage();
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
        return darkest;
    }

    // A left click in the middle of a row's check box.
    void ClickCheckBox(int row) {
        tSampleTable* table = form->SampleListBox;
        const QModelIndex index = table->IndexOf(row, tSampleTableModel::TickColumn);
        table->scrollTo(index);
        QStyleOptionViewItem option;
        option.initFrom(table->viewport());
        option.rect = table->visualRect(index);
        option.features = QStyleOptionViewItem::HasCheckIndicator;
        const QRect box = table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, box.center());
    }

    // What a cell of the sample's row shows, and its tooltip.
    QString Cell(int row, int column, int role = Qt::DisplayRole) const {
        return form->SampleListBox->IndexOf(row, column).data(role).toString();
    }

    // A click on a choice of the Compress group, on its caption.
    void ClickChoice(QRadioButton* choice) {
        QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(8, choice->height() / 2));
        QVERIFY(choice->isChecked() || !choice->isEnabled());
    }
    // Runs a pass of the Compress group: its choice, then Compress.
    void Compress(QRadioButton* choice) {
        ClickChoice(choice);
        Click(form->CompressButton);
    }

    QString Write(const QString& name, const Bytes& bytes) {
        const QString path = tempDir->filePath(name);
        WriteFileBytes(path.toStdString(), bytes);
        return path;
    }

    // "index. name" for each row, in the samples' order.
    QStringList RowTexts() const {
        QStringList rows;
        for (int i = 0; i < form->SampleListBox->count(); ++i)
            rows << Cell(i, tSampleTableModel::IndexColumn) + ". " + Cell(i, tSampleTableModel::NameColumn);
        return rows;
    }

    // Every row stands for the sample of the same index of the current module.
    void VerifyRowsMatchModule() {
        const int n = form->Module ? static_cast<int>(form->Module->Samples.size()) : 0;
        QCOMPARE(form->SampleListBox->count(), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(form->SampleListBox->Sample(i), form->Module->Samples[static_cast<size_t>(i)].get());
    }

    // The open a drop queued and the pass it started, or a pass a button
    // started, run to their end.
    void WaitIdle() { QVERIFY(QTest::qWaitFor([&] { return !form->Busy(); }, kEventWait)); }
    void Click(QAbstractButton* b) {
        QTest::mouseClick(b, Qt::LeftButton);
        WaitIdle();
    }
    // Ticks or unticks a player in the players menu, as a click on its line does.
    void ChoosePlayer(tModulePlayer player) {
        for (QAction* action : form->PlayerActions)
            if (action->objectName() == QString("PlayerAction-") + PlayerName(player)) action->trigger();
        WaitIdle();
    }
    void Drop(const QStringList& paths, QPoint at = {}) {
        emit form->JvDragDrop1->Drop(paths, at);
        WaitIdle();
    }
    void OpenNow(const QString& path) {
        form->OpenModule(path);
        WaitIdle();
    }

    // A window with the test's seams, shown.
    void MakeForm() {
        form = std::make_unique<TForm1>();
        form->Dialogs.RunFileDialog = [this](QFileDialog& d) {
            lastDialog = &d;
            return nextPath;
        };
        form->Dialogs.ShowError = [this](const QString& title, const QString& text) {
            errorTitles << title;
            errors << text;
        };
        form->Dialogs.AskUnsaved = [this](const QString& text) {
            questions << text;
            return answer;
        };
        form->show();
    }

    // Every control a user sees: the visible widgets under the window's
    // panes, group boxes, stacks and splitters, each taken whole (a table or
    // a combo box is one control, whatever it is made of).
    QList<QWidget*> Controls() const {
        QList<QWidget*> controls;
        std::function<void(QWidget*)> walk = [&](QWidget* parent) {
            for (auto* w : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (w->isWindow() || !w->isVisible() || qobject_cast<QSplitterHandle*>(w)) continue;
                if (qobject_cast<QGroupBox*>(w) || qobject_cast<QSplitter*>(w) || qobject_cast<QStackedWidget*>(w) ||
                    w->metaObject() == &QWidget::staticMetaObject)
                    walk(w);
                else
                    controls << w;
            }
        };
        walk(form.get());
        return controls;
    }
    QRect InWindow(const QWidget* w) const { return {w->mapTo(form.get(), QPoint(0, 0)), w->size()}; }

    // The room a control's caption needs beside its text: a check box's or
    // radio button's indicator, a push button's margins and menu arrow, a
    // field's frame, a combo box's arrow.
    static int Chrome(const QWidget* w) {
        const QStyle* style = w->style();
        if (qobject_cast<const QCheckBox*>(w))
            return style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                   style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
        if (qobject_cast<const QRadioButton*>(w))
            return style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                   style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
        if (auto* b = qobject_cast<const QPushButton*>(w))
            return style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w) +
                   2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w) +
                   (b->menu() ? style->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, w) : 0);
        if (qobject_cast<const QLineEdit*>(w)) return 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w) + 4;
        if (qobject_cast<const QComboBox*>(w)) return 24;
        return 0;
    }

    // No two controls overlap, each lies inside the window, and every
    // caption, title, header and value shows whole.
    void VerifyLayout(const QString& when) {
        QApplication::processEvents();
        const QList<QWidget*> controls = Controls();
        QVERIFY2(controls.size() > 40, qPrintable(when));
        for (int i = 0; i < controls.size(); ++i) {
            const QString name = when + ": " + controls[i]->objectName();
            QVERIFY2(form->rect().contains(InWindow(controls[i])), qPrintable(name));
            for (int k = i + 1; k < controls.size(); ++k)
                QVERIFY2(!InWindow(controls[i]).intersects(InWindow(controls[k])),
                         qPrintable(name + " / " + controls[k]->objectName()));
            QWidget* w = controls[i];
            const QFontMetrics metrics = w->fontMetrics();
            QString text;
            int room = w->width() - Chrome(w);
            if (auto* label = qobject_cast<tElidedLabel*>(w)) {
                QVERIFY2(!label->Elided(), qPrintable(name + ": " + label->text()));
                continue;
            }
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            else if (auto* l = qobject_cast<QLabel*>(w)) text = l->text(), room = l->contentsRect().width();
            else if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
            else if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
            text.remove('&');
            QVERIFY2(metrics.horizontalAdvance(text) <= room,
                     qPrintable(name + ": \"" + text + "\" in " + QString::number(room)));
        }
        for (QGroupBox* box : form->findChildren<QGroupBox*>())
            QVERIFY2(box->fontMetrics().horizontalAdvance(box->title()) + 16 <= box->width(), qPrintable(box->title()));
        // The table's headers, beside their sort arrows.
        QHeaderView* header = form->SampleListBox->horizontalHeader();
        for (int c = 0; c < tSampleTableModel::kColumns; ++c) {
            const QString title = form->SampleListBox->model()->headerData(c, Qt::Horizontal).toString();
            QVERIFY2(header->fontMetrics().horizontalAdvance(title) + 20 <= header->sectionSize(c),
                     qPrintable(when + ": column " + title + " " + QString::number(header->sectionSize(c))));
        }
    }

private slots:
    void initTestCase() {
        // The layout the window keeps goes to the test's own folder, never to the user's settings.
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    }
    void init() {
        arrived = std::make_unique<QSemaphore>();
        released = std::make_unique<QSemaphore>();
        tempDir = std::make_unique<QTemporaryDir>();
        errors.clear();
        errorTitles.clear();
        nextPath.clear();
        lastDialog = nullptr;
        questions.clear();
        answer = tUnsavedAnswer::Discard;
        // Each test starts from the first layout.
        QSettings("Tarvex", "Tarvex").clear();
        MakeForm();
    }
    void cleanup() {
        released->release(100);  // a worker a failed test left held goes on
        form.reset();
        if (!oldPath.isNull()) qputenv("PATH", oldPath);
        oldPath.clear();
    }

    void startsEmptyAtItsSmallestSize() {
        QCOMPARE(form->windowTitle(), QString("Tarvex"));
        QCOMPARE(form->pos(), QPoint(232, 180));
        // The window starts at its smallest size, which shows every control
        // whole, and grows from there.
        QCOMPARE(form->size(), QSize(981, 708));
        QCOMPARE(form->minimumSize(), QSize(981, 708));
        QCOMPARE(form->maximumWidth(), QWIDGETSIZE_MAX);
        form->resize(500, 400);
        QCOMPARE(form->size(), QSize(981, 708));
        QCOMPARE(form->SampleListBox->count(), 0);
        // The pass's bar and its Stop show only while a pass runs.
        QVERIFY(!form->PassProgressBar->isVisible());
        QVERIFY(!form->StopButton->isVisible());
        const bool noDevice = !form->Player->Unavailable().isEmpty();
        // Each control's caption (without the mnemonic's "&") or starting value.
        const std::pair<const char*, QString> captions[] = {
            {"LoadModButton", "Load"},
            {"SaveModButton", "Save"},
            {"PlayersButton", "For players: any"},
            {"PlayersLabel", ""},
            {"CheckAllButton", "Check all"},
            {"CheckNoneButton", "Check none"},
            {"CheckSmallestButton", "Check Smallest"},
            {"CompressGroupBox", "Compress"},
            {"RecompressButton", "Recompress at new quality"},
            {"TargetButton", "Compress to target"},
            {"TargetNmrButton", "Compress to NMR (dB)"},
            {"GradeButton", "Compress to grade"},
            {"CompressValueLabel", "Quality (-1 to 10)"},
            {"QualityEdit", "0"},
            {"TargetSnrEdit", "30"},
            {"TargetNmrEdit", QString::number(kDefaultTargetNmr)},  // the calibrated default
            {"GradeEdit", QString::number(kDefaultTargetOdg)},
            {"CompressButton", "Compress"},
            {"ExternalEncoderCheckBox", "Use the external encoder (oggenc)"},
            {"SongGroupBox", "Module"},
            {"TotalSampleDataCaption", "Total Raw Sample Data:"},
            {"TotalWithOggCaption", "Total With Ogg"},
            {"PercentSavingsCaption", "Percent Savings:"},
            {"SongGradeCaption", "Song grade:"},
            {"QualityLevelCaption", "Quality Level:"},
            {"SampleGroupBox", "Sample Data"},
            {"NameCaption", "Name:"},
            {"LengthCaption", "Length:"},
            {"OggedDataSizeCaption", "Ogged Data Size:"},
            {"DataStartOffsetCaption", "Data Start Offset:"},
            {"BitsCaption", "Bits:"},
            {"SampleRateCaption", "Sample Rate:"},
            {"PlayedNotesCaption", "Played notes:"},
            {"EncoderRateCaption", "Encoder rate:"},
            {"QualitySnrCaption", "Quality and grade:"},
            {"NoteCaption", "Note:"},
            {"PlayerGroupBox", "Listen"},
            {"PlaySampleButton", "Play sample"},
            {"PitchCaption", "Pitch:"},
            {"PlaySongButton", "Play song"},
            {"ABButtonA", "A: as it was"},
            {"ABButtonB", "B: as it will be saved"},
            // What plays, or that nothing can be played here.
            {"PlayerLabel", noDevice ? "No audio output device: nothing can be played" : ""},
            {"StopButton", "Stop"},
        };
        for (const auto& [name, caption] : captions) {
            auto* w = form->findChild<QWidget*>(name);
            QVERIFY2(w, name);
            QString shown;
            if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
            else if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
            else if (auto* e = qobject_cast<QLineEdit*>(w)) shown = e->text();
            else if (auto* g = qobject_cast<QGroupBox*>(w)) shown = g->title();
            QCOMPARE(shown.remove('&'), caption);
        }
        // The quality's field is the one shown, the choice made.
        QVERIFY(form->RecompressButton->isChecked());
        QVERIFY(form->QualityEdit->isVisible());
        for (QWidget* hidden : {form->TargetSnrEdit, form->TargetNmrEdit, form->GradeEdit}) QVERIFY(!hidden->isVisible());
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

    void layoutHoldsAtEverySize_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest, 981 x 708") << QSize(981, 708);
        QTest::newRow("full HD, 1920 x 1080") << QSize(1920, 1080);
    }
    // Before a module is open, with one open and a sample selected, and
    // while a pass runs (its bar and Stop shown). ctest runs the suite a
    // second time at twice the scale (QT_SCALE_FACTOR=2).
    void layoutHoldsAtEverySize() {
        QFETCH(QSize, size);
        form->resize(size);
        QCOMPARE(form->size(), size);
        VerifyLayout("empty");
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);
        QVERIFY(form->QualitySnrLabel->text().startsWith("q0 \u00B7 "));
        QVERIFY(!form->PlayersLabel->text().isEmpty());
        VerifyLayout("open");
        // The pass's bar and Stop, a row being encoded, and the longest
        // quality level the window writes; nothing else moves for them.
        QList<QRect> places;
        for (QWidget* w : Controls()) places << InWindow(w);
        form->Workers = 1;
        HoldAt({0});
        QTest::mouseClick(form->CompressButton, Qt::LeftButton);
        QVERIFY(WaitHeld());
        QVERIFY(form->PassProgressBar->isVisible() && form->StopButton->isVisible());
        for (QWidget* w : {static_cast<QWidget*>(form->SampleListBox), static_cast<QWidget*>(form->WaveformView),
                           static_cast<QWidget*>(form->CompressButton), static_cast<QWidget*>(form->NameLabel)})
            QVERIFY2(places.contains(InWindow(w)), qPrintable(w->objectName()));
        form->QualityLevelLabel->setText("grade -0.61, short of -0.5 even at q10");
        VerifyLayout("passing");
        Release();
        WaitIdle();
        QVERIFY(errors.isEmpty());
    }

    // Grown, the window gives the room to the table and the picture; the
    // buttons, the pitch box and the column of the pass's controls and the
    // details keep their sizes, A and B as wide as each other, and no box
    // holds empty room.
    void growingTheWindowGrowsTheTableAndThePicture() {
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);
        QApplication::processEvents();
        const QSize table = form->SampleListBox->size(), picture = form->WaveformView->size();
        QList<QWidget*> fixed = {form->ABButtonA, form->ABButtonB, form->NoteComboBox, form->PlaySampleButton,
                                 form->PlaySongButton, form->CompressGroupBox, form->SongGroupBox, form->SampleGroupBox,
                                 form->LoadModButton, form->SaveModButton, form->PlayersButton, form->CheckAllButton};
        QList<QSize> sizes;
        for (QWidget* w : fixed) sizes << w->size();
        form->resize(1920, 1080);
        QApplication::processEvents();
        QVERIFY2(form->SampleListBox->width() > table.width() + 800, qPrintable(QString::number(form->SampleListBox->width())));
        QVERIFY(form->SampleListBox->height() > table.height() + 150);
        QVERIFY(form->WaveformView->width() > picture.width() + 800);
        QVERIFY(form->WaveformView->height() > picture.height() + 150);
        for (int i = 0; i < fixed.size(); ++i) QCOMPARE(fixed[i]->size(), sizes[i]);
        QCOMPARE(form->ABButtonA->width(), form->ABButtonB->width());
        // The picture stands right under the A and B buttons.
        QVERIFY(form->WaveformView->y() - form->ABButtonA->geometry().bottom() <= 12);
        // Every box as tall as what it holds.
        for (QGroupBox* box : {form->CompressGroupBox, form->SongGroupBox, form->SampleGroupBox}) {
            const int needed = box->hasHeightForWidth() ? box->heightForWidth(box->width()) : box->sizeHint().height();
            QVERIFY2(box->height() <= needed, qPrintable(box->objectName()));
        }
        // The note's row takes the lines its text needs and no more.
        QCOMPARE(form->NoteLabel->height(), form->NoteLabel->fontMetrics().lineSpacing());
    }

    // The splitters' places, the table's column widths and its order are
    // kept across runs, in the test's own settings.
    void theSplittersAndTheColumnsAreKeptAcrossRuns() {
        QVERIFY(QSettings("Tarvex", "Tarvex").fileName().startsWith(settingsDir.path()));
        QHeaderView* header = form->SampleListBox->horizontalHeader();
        const int defaultLength = header->sectionSize(tSampleTableModel::LengthColumn);
        const int across = form->MainSplitter->sizes().value(0) + form->MainSplitter->sizes().value(1);
        form->MainSplitter->setSizes({across - 360, 360});
        const int down = form->ListSplitter->sizes().value(0) + form->ListSplitter->sizes().value(1);
        form->ListSplitter->setSizes({200, down - 200});
        header->resizeSection(tSampleTableModel::LengthColumn, defaultLength + 37);
        form->SampleListBox->sortByColumn(tSampleTableModel::StoredColumn, Qt::DescendingOrder);
        const QList<int> main = form->MainSplitter->sizes(), list = form->ListSplitter->sizes();
        QCOMPARE(main.value(1), 360);
        QCOMPARE(list.value(0), 200);
        form.reset();
        MakeForm();
        QApplication::processEvents();
        header = form->SampleListBox->horizontalHeader();
        QCOMPARE(form->MainSplitter->sizes(), main);
        QCOMPARE(form->ListSplitter->sizes(), list);
        QCOMPARE(header->sectionSize(tSampleTableModel::LengthColumn), defaultLength + 37);
        QCOMPARE(header->sortIndicatorSection(), int(tSampleTableModel::StoredColumn));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        // And the rows come in that order.
        Drop({Write("song.xm", BuildXm(Song()))});
        const QAbstractItemModel* shown = form->SampleListBox->model();
        for (int r = 1; r < shown->rowCount(); ++r)
            QVERIFY(shown->index(r - 1, tSampleTableModel::StoredColumn).data().toInt() >=
                    shown->index(r, tSampleTableModel::StoredColumn).data().toInt());
        // Settings it cannot read leave the first layout.
        form.reset();
        QSettings("Tarvex", "Tarvex").setValue("window/sampleTable", QByteArray("junk"));
        MakeForm();
        QCOMPARE(form->SampleListBox->horizontalHeader()->sectionSize(tSampleTableModel::LengthColumn), defaultLength);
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
        // Right after the open the first row is selected and the labels show its sample.
        QCOMPARE(form->SampleListBox->SelectedRow(), 0);
        QCOMPARE(form->NameLabel->text(), QString("Lead"));
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->NameLabel->text(), QString("Pad"));
        QCOMPARE(form->LengthLabel->text(), QString("6000"));  // 3000 16-bit values
        QCOMPARE(form->BitsLabel->text(), QString("16"));
        QCOMPARE(form->SampleRateLabel->text(), QString("8363"));
        QCOMPARE(form->DataStartOffSetLabel->text(), QString::number(form->Module->Samples[1]->DataStart));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(form->Results[1].OggData.GetSize()));
        form->SampleListBox->setCurrentRow(2);
        QCOMPARE(form->NameLabel->text(), QString("[Unnamed Sample]"));
        // Shown, not stored: the sample keeps its name's bytes for Save.
        QCOMPARE(form->Module->Samples[2]->Name, std::string("   "));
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
        Drop({a, b}, QPoint(5, 5));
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
        WaitIdle();
        QCOMPARE(RowTexts(), QStringList({"0. only"}));
        QCOMPARE(form->windowTitle(), QString("Tarvex - b.weird"));
        // Opening a second module replaces everything of the first.
        Drop({a});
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

    void theErrorBoxIsTitledTarvexWhateverTheProgramIsCalled() {
        form->ReportError("Stream read error");
        QCOMPARE(errorTitles, QStringList({"Tarvex"}));
        QCOMPARE(QFileInfo(QCoreApplication::applicationFilePath()).fileName(), QString("window_test"));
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
        Drop({good});
        QCOMPARE(form->SampleListBox->count(), 4);
        Drop({tempDir->filePath("missing.xm")});
        QCOMPARE(errors, QStringList({"Cannot open file " + tempDir->filePath("missing.xm") + ": No such file or directory."}));
        QCOMPARE(errorTitles.value(0), QString("Tarvex"));
        QVERIFY(!form->Module);
        QCOMPARE(form->SampleListBox->count(), 0);
        QCOMPARE(form->windowTitle(), QString("Tarvex"));  // no module is open: the title names none
        // A file cut inside a block: the samples read so far are listed.
        const QString broken = Write("broken.xm", CutSong());
        Drop({broken});
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[1].startsWith("Unexpected end of file: sample 0 of instrument 3"), qPrintable(errors[1]));
        QCOMPARE(form->windowTitle(), QString("Tarvex - broken.xm"));
        VerifyRowsMatchModule();
        QCOMPARE(form->SampleListBox->count(), 4);
        // The check buttons still work on what is there.
        Click(form->CheckAllButton);
        QCOMPARE(errors.size(), 2);
        // A folder is no module file.
        Drop({tempDir->path()});
        QCOMPARE(errors.last(), "Cannot open file " + tempDir->path() + ": Is a directory.");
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
        form->Module = ModuleWithSizes(samples, form->Results);
        form->FillSampleList();
        for (int i = 0; i < sizes.size(); i += 3) form->SampleListBox->SetChecked(i / 3, sizes[i + 2] != 0);
        form->UpdateTotals();
        QTEST(form->TotalSampleDataLabel->text(), "raw");
        QTEST(form->TotalWithOggLabel->text(), "withOgg");
        QTEST(form->PercentSavingsLabel->text(), "percent");
        for (int i = 0; i < sizes.size(); i += 3)
            QCOMPARE(form->Results[size_t(i / 3)].UseOgg, sizes[i + 2] != 0 && sizes[i + 1] != 0);
    }

    void overflowingTotalsShowTheErrorAndKeepTheLabels() {
        form->Module = ModuleWithSizes({{1500000000, 10}, {1500000000, 10}}, form->Results);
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
        form->Module = ModuleWithSizes({{1000, 996}, {1000, 995}, {0, 0}}, form->Results);
        form->FillSampleList();
        QSignalSpy toggles(form->SampleListBox, &tSampleTable::ClickCheck);
        Click(form->CheckSmallestButton);
        QCOMPARE(toggles.count(), 0);  // the program's ticks raise no event
        QVERIFY(!form->SampleListBox->Checked(0));
        QVERIFY(form->SampleListBox->Checked(1));
        QVERIFY(!form->SampleListBox->Checked(2));
        QCOMPARE(form->TotalWithOggLabel->text(), QString("1995"));
        Click(form->CheckAllButton);
        QCOMPARE(form->CountChecked(), 2);  // the third row has no compressed form
        QVERIFY(!form->SampleListBox->Checked(2));
        QCOMPARE(form->TotalWithOggLabel->text(), QString("1991"));
        Click(form->CheckNoneButton);
        QCOMPARE(form->CountChecked(), 0);
        QCOMPARE(form->TotalWithOggLabel->text(), QString("2000"));
        // T toggles the selected row once and the totals follow.
        form->SampleListBox->setFocus();
        form->SampleListBox->setCurrentRow(0);
        QTest::keyClick(form->SampleListBox, Qt::Key_T);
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

    void passShowsEachSampleAsItGoesAndTicksTheSmallerOnes() {
        const QString path = Write("song.xm", BuildXm(Song()));
        form->QualityEdit->setText("3.3");
        form->Workers = 1;  // one sample after another, the largest first: 0, 1, 3, 2
        HoldAt({0, 1});
        emit form->JvDragDrop1->Drop({path}, QPoint());
        QVERIFY(!form->Module);  // the drop returns before anything is opened
        QVERIFY(form->Busy());
        QVERIFY(WaitHeld());  // sample 0 is done; the window does not know yet
        QVERIFY(QTest::qWaitFor([&] { return form->RowView(0).Encoding; }, kEventWait));
        // The row being encoded is highlighted; it is the row selected at
        // the open, and the details say so, its figures blank until it is done.
        QVERIFY(form->SampleListBox->Busy(0));
        QCOMPARE(form->NameLabel->text(), QString("Lead"));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString("Encoding..."));
        QCOMPARE(form->QualitySnrLabel->text(), QString());
        QCOMPARE(form->NoteLabel->text(), QString());
        // The picture shows the sample the labels show, with no compressed form yet.
        const tModSample& lead = *form->Module->Samples[0];
        QCOMPARE(form->WaveformView->Original().size(), size_t(lead.RawData.GetSize() / (lead.SixteenBit ? 2 : 1)));
        QVERIFY(form->WaveformView->Decoded().empty());
        QCOMPARE(form->PassProgressBar->text(), QString("0 of 4"));
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(6000 + 6000 + 100 + 5000));
        // The pass's buttons wait for its end; Stop ends it.
        for (QWidget* w : {static_cast<QWidget*>(form->RecompressButton), static_cast<QWidget*>(form->TargetButton),
                           static_cast<QWidget*>(form->PlayersButton),
                           static_cast<QWidget*>(form->ExternalEncoderCheckBox), static_cast<QWidget*>(form->SaveModButton)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        QVERIFY(form->StopButton->isEnabled());
        QVERIFY(form->LoadModButton->isEnabled());
        Release();
        QVERIFY(WaitHeld());  // sample 1 is done
        QVERIFY(QTest::qWaitFor([&] { return form->PassProgressBar->text() == "1 of 4"; }, kEventWait));
        // Sample 0 is the window's again: ticked, counted at its Ogg size; the others still count raw.
        const auto& samples = form->Module->Samples;
        QVERIFY(!form->SampleListBox->Busy(0));
        QVERIFY(form->SampleListBox->Checked(0));
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(form->Results[0].OggData.GetSize() + 6000 + 100 + 5000));
        Release();
        WaitIdle();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->QualityLevelLabel->text(), QString("3.3"));
        QCOMPARE(form->PassProgressBar->text(), QString("4 of 4"));
        int64_t withOgg = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const tModSample& s = *samples[i];
            const tSampleResult& r = form->Results[i];
            // 100 bytes are less than any bitstream: never sent to the encoder.
            QCOMPARE(r.OggData.GetSize() > 0, i != 2);
            QCOMPARE(form->SampleListBox->Checked(int(i)), r.OggData.GetSize() > 0 && r.OggData.GetSize() + 4 < s.RawData.GetSize());
            QCOMPARE(r.UseOgg, form->SampleListBox->Checked(int(i)));
            QVERIFY(!form->SampleListBox->Busy(int(i)));
            withOgg += r.UseOgg ? r.OggData.GetSize() : s.RawData.GetSize();
        }
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(withOgg));
        QVERIFY(form->SampleListBox->Checked(0));
        QVERIFY(!form->SampleListBox->Checked(2));  // 100 bytes never shrink
        // The labels and the picture show the selected sample.
        QCOMPARE(form->NameLabel->text(), QString("Lead"));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(form->Results[0].OggData.GetSize()));
        QCOMPARE(form->WaveformView->Original().size(), size_t(6000));
        QCOMPARE(form->WaveformView->Decoded().size(), size_t(6000));
        QCOMPARE(form->SampleListBox->SelectedRow(), 0);
        QVERIFY(form->RecompressButton->isEnabled() && form->SaveModButton->isEnabled());
        QVERIFY(!form->StopButton->isEnabled());
        QVERIFY(!form->Unsaved());  // an open's own pass leaves nothing to save
    }

    void qualityFigureAndPictureFollowTheSelection() {
        Drop({Write("song.xm", BuildXm(Song()))});
        QVERIFY(form->QualitySnrCaption->isVisible());
        QCOMPARE(form->QualitySnrCaption->text(), QString("Quality and grade:"));
        // After the pass the row shows the selected sample's quality and
        // figures: the whole line in the tooltip, as much as fits in the label.
        QCOMPARE(form->SampleListBox->SelectedRow(), 0);
        QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(form->Results[0]));
        QVERIFY(QualityLineOf(form->Results[0]).startsWith("q0 \u00B7 grade "));
        QVERIFY(QualityLineOf(form->Results[0]).endsWith(" dB SNR"));
        // The row is wide enough for the whole line.
        QCOMPARE(form->QualitySnrLabel->text(), QualityLineOf(form->Results[0]));
        // The picture shows the sample the labels show.
        QCOMPARE(form->WaveformView->Original().size(), size_t(6000));
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(form->Results[1]));
        QCOMPARE(form->WaveformView->Original().size(), size_t(3000));  // 16-bit values
        QCOMPARE(form->WaveformView->Decoded().size(), size_t(3000));
        QVERIFY(form->WaveformView->isVisible());
        QCOMPARE(form->WaveformView->parentWidget(), form->PlayerGroupBox);
        form->SampleListBox->setCurrentRow(2);
        QCOMPARE(form->WaveformView->Original().size(), size_t(100));
        // A sample without a compressed form shows its original only and no figure.
        form->Results[0].OggData.Clear();
        form->Results[0].OggSnr = tSnr{};
        form->Results[0].Outcome = tSampleOutcome{};
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(form->QualitySnrLabel->text(), QString("-"));
        QCOMPARE(form->QualitySnrLabel->toolTip(), QString("-"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(6000));
        QVERIFY(form->WaveformView->Decoded().empty());
        QImage picture = form->WaveformView->grab().toImage();
        QVERIFY(picture.pixelColor(picture.width() / 2, picture.height() / 2) != QColor(Qt::white));
        // Opening another module clears the picture.
        Drop({tempDir->filePath("none.xm")});
        QVERIFY(form->WaveformView->Original().empty());
    }

    void detailsShowThePlayedNotesAndTheEncoderRate() {
        // Instrument 1 plays its sample at C-3 and G-3, twice each; the
        // second instrument's sample is never played.
        XmPlan plan;
        plan.playable = true;
        plan.channels = 2;
        Bytes pattern;
        for (const auto& cell : std::vector<Bytes>{{0x83, 37, 1}, {0x80}, {0x81, 44}, {0x80}})
            pattern.insert(pattern.end(), cell.begin(), cell.end());
        PatternPlan p;
        p.data = pattern;
        p.rows = 2;
        plan.patterns = {p};
        plan.orders = {0, 0};
        plan.instruments = {InstrumentPlan{{ToneSample("played", 6000, false, 1, 12)}},
                            InstrumentPlan{{ToneSample("silent", 6000, false, 2)}}};
        OpenNow(Write("song.xm", BuildXm(plan)));
        QVERIFY(errors.isEmpty());
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(form->PlayedNotesLabel->text(), QString::fromUtf8("C-3\u2013G-3, 4 notes"));
        // G-3 on a sample one octave up plays at 12530 Hz, the highest rate
        // the song plays it at; the header's rate stays 16726.
        QCOMPARE(form->SampleRateLabel->text(), QString("16726"));
        QCOMPARE(form->EncoderRateLabel->text(), QString::number(NoteRate(44, 12, 0, true)));
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->PlayedNotesLabel->text(), QString("not played in the song"));
        QCOMPARE(form->EncoderRateLabel->text(), QString("8363"));
        // Opening another module clears them with the other details.
        OpenNow(Write("empty.xm", BuildXm(XmPlan{})));
        QCOMPARE(form->PlayedNotesLabel->text(), QString());
        QCOMPARE(form->EncoderRateLabel->text(), QString());
    }

    void unparsableQualityMeansZero() {
        const QString temps = QCoreApplication::applicationDirPath() + "/Temps";
        QDir(temps).removeRecursively();
        form->QualityEdit->setText("abc");
        Compress(form->RecompressButton);  // no module: the label only; libvorbisenc needs no work folder
        QCOMPARE(form->QualityLevelLabel->text(), QString("0"));
        QVERIFY(!QDir(temps).exists());
        form->QualityEdit->setText("abc");
        form->ExternalEncoderCheckBox->setChecked(true);
        Compress(form->RecompressButton);  // oggenc's work folder is made sure of
        QCOMPARE(form->QualityLevelLabel->text(), QString("0"));
        QVERIFY(QDir(temps).exists());
        QVERIFY(errors.isEmpty());
    }

    void moduleWithoutSamples() {
        XmPlan empty;
        empty.instruments = {InstrumentPlan{}};
        form->QualityEdit->setText("2.5");
        Drop({Write("empty.xm", BuildXm(empty))});
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->SampleListBox->count(), 0);
        QCOMPARE(form->QualityLevelLabel->text(), QString("2.5"));
        // Totals of nothing, and no details.
        QCOMPARE(form->TotalSampleDataLabel->text(), QString("0"));
        QCOMPARE(form->PercentSavingsLabel->text(), QString("0"));
        QCOMPARE(form->NameLabel->text(), QString());
    }

    void recompressReplacesEveryFormAndTick() {
        Drop({Write("song.xm", BuildXm(Song()))});
        std::vector<int32_t> before;
        for (const tSampleResult& r : form->Results) before.push_back(r.OggData.GetSize());
        Click(form->CheckNoneButton);
        form->QualityEdit->setText("8");
        Compress(form->RecompressButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), QString("8"));
        for (size_t i = 0; i < before.size(); ++i) {
            const tModSample& s = *form->Module->Samples[i];
            const tSampleResult& r = form->Results[i];
            if (i == 2) {
                QCOMPARE(r.OggData.GetSize(), 0);  // too small for any bitstream
            } else {
                QVERIFY2(r.OggData.GetSize() > before[i], qPrintable(QString::number(i)));
            }
            QCOMPARE(form->SampleListBox->Checked(int(i)), TickAfterPass(s, r));
        }
        QVERIFY(form->CountChecked() > 0);
    }

    void openingAnotherModuleInTheMiddleOfAPassStopsIt() {
        // Sample 1 of a.xm plays at 16726 Hz, where the encoder runs until it is stopped.
        FakeEncoder("-R16726) sleep 3600;;");  // until it is stopped
        form->ExternalEncoderCheckBox->setChecked(true);
        XmPlan slow;
        slow.instruments = {InstrumentPlan{{ToneSample("fast", 6000, false, 1), ToneSample("slow", 5000, false, 2, 12)}}};
        const QString a = Write("a.xm", BuildXm(slow));
        XmPlan other;
        other.instruments = {InstrumentPlan{{ToneSample("B one", 4000, false, 7), ToneSample("B two", 2000, true, 8)}}};
        const QString b = Write("b.xm", BuildXm(other));
        emit form->JvDragDrop1->Drop({a}, QPoint());
        QVERIFY(QTest::qWaitFor([&] { return form->Module && form->RowView(1).Encoding; }, kEventWait));
        Drop({b});
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->ModuleFileName, b);
        QCOMPARE(RowTexts(), QStringList({"0. B one", "1. B two"}));
        VerifyRowsMatchModule();
        QCOMPARE(form->Results.size(), form->Module->Samples.size());
        for (const tSampleResult& r : form->Results) QVERIFY(r.OggData.GetSize() > 0);
        QCOMPARE(form->NameLabel->text(), QString("B one"));  // its first row, selected
    }

    void aPassButtonOrEnterDuringAPassStartsNoSecondOne() {
        form->Workers = 1;
        HoldAt({0});
        form->QualityEdit->setText("2");
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(WaitHeld());
        QVERIFY(QTest::qWaitFor([&] { return form->RowView(0).Encoding; }, kEventWait));
        form->QualityEdit->setText("6");
        QTest::mouseClick(form->CompressButton, Qt::LeftButton);  // disabled: nothing
        form->QualityEdit->setFocus();
        QTest::keyClick(form->QualityEdit, Qt::Key_Return);  // takes the value only
        QTest::keyClick(form->TargetSnrEdit, Qt::Key_Return);
        Release();
        WaitIdle();
        QVERIFY(errors.isEmpty());
        // One pass, as it began, the quality taken on the way from the next sample on.
        QCOMPARE(form->QualityLevelLabel->text(), QString("mixed: q2\u2013q6"));
        for (int i : {0, 1, 3}) QVERIFY(form->Results[size_t(i)].Outcome.Kind == tSampleOutcome::Encoded);
        QCOMPARE(form->Results[0].Outcome.Quality, 2.0f);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(form->SampleListBox->Checked(i), TickAfterPass(*form->Module->Samples[size_t(i)], form->Results[size_t(i)]));
        QVERIFY(!form->Unsaved());
    }

    void editingTheQualityDuringAPassHoldsFromTheNextSampleOn() {
        form->QualityEdit->setText("1");
        form->Workers = 1;  // 0, then 1 and 3
        HoldAt({0});
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(WaitHeld());
        // Typed and taken with Enter while the worker is between samples.
        form->QualityEdit->setFocus();
        form->QualityEdit->selectAll();
        QTest::keyClicks(form->QualityEdit, "4");
        QTest::keyClick(form->QualityEdit, Qt::Key_Return);
        Release();
        WaitIdle();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->Results[0].Outcome.Quality, 1.0f);
        QCOMPARE(form->Results[1].Outcome.Quality, 4.0f);
        QCOMPARE(form->Results[3].Outcome.Quality, 4.0f);
        // The level says the samples differ, and each row says its own.
        QCOMPARE(form->QualityLevelLabel->text(), QString("mixed: q1\u2013q4"));
        QCOMPARE(Cell(0, tSampleTableModel::QualityColumn), QString("q1"));
        QCOMPARE(Cell(1, tSampleTableModel::QualityColumn), QString("q4"));
        QCOMPARE(Cell(2, tSampleTableModel::QualityColumn), QString("-"));
    }

    // A real drop on the window, then a close while the encoder works: the
    // drop's event returns before the open, the close stops the encoder and
    // its work files go.
    void aDropThenACloseDuringThePassStopsTheEncoders() {
        FakeEncoder("-R16726) sleep 3600;;");  // until it is stopped
        form->ExternalEncoderCheckBox->setChecked(true);
        XmPlan slow;
        slow.instruments = {InstrumentPlan{{ToneSample("fast", 6000, false, 1), ToneSample("slow", 5000, false, 2, 12)}}};
        const QString path = Write("slow.xm", BuildXm(slow));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        QVERIFY(drop.isAccepted());
        QVERIFY(!form->Module);
        QVERIFY(QTest::qWaitFor([&] { return form->Module && form->RowView(1).Encoding; }, kEventWait));
        QVERIFY(QTest::qWaitFor([&] { return !form->RowView(0).InPass; }, kEventWait));
        const QString workFolder = QCoreApplication::applicationDirPath() + "/Temps";
        const QString ours = "Encode-" + QString::number(QCoreApplication::applicationPid()) + "-*";
        QVERIFY(!QDir(workFolder).entryList({ours}, QDir::Files).isEmpty());
        QVERIFY(form->close());
        QVERIFY(errors.isEmpty());
        QVERIFY(!form->isVisible());
        QVERIFY(!form->PassRunning());
        QCOMPARE(QDir(workFolder).entryList({ours}, QDir::Files), QStringList());
        // What was done stays; the sample whose encoder was stopped has what it had.
        QVERIFY(form->Results[0].OggData.GetSize() > 0);
        QCOMPARE(form->Results[1].OggData.GetSize(), 0);
        QCOMPARE(form->Results[1].Outcome.Kind, tSampleOutcome::Pending);
    }

    void stopAndEscEndTheRunningEncodersAndKeepWhatIsDone_data() {
        QTest::addColumn<bool>("esc");
        QTest::newRow("Stop") << false;
        QTest::newRow("Esc") << true;
    }
    void stopAndEscEndTheRunningEncodersAndKeepWhatIsDone() {
        QFETCH(bool, esc);
        FakeEncoder("-R16726) sleep 3600;;");  // until it is stopped
        form->ExternalEncoderCheckBox->setChecked(true);
        form->Workers = 1;
        XmPlan slow;
        slow.instruments = {InstrumentPlan{{ToneSample("fast", 6000, false, 1), ToneSample("slow", 5000, false, 2, 12)}}};
        emit form->JvDragDrop1->Drop({Write("slow.xm", BuildXm(slow))}, QPoint());
        QVERIFY(QTest::qWaitFor([&] { return form->Module && form->RowView(1).Encoding; }, kEventWait));
        if (esc) {
            form->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(form.get()));
            QTest::keyClick(form.get(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(form->StopButton, Qt::LeftButton);
        }
        // Until the encoders have ended, the window says it is stopping.
        QCOMPARE(form->StopButton->text(), QString("Stopping\u2026"));
        QVERIFY(!form->StopButton->isEnabled());
        QVERIFY2(form->PassProgressBar->text().endsWith(": stopping\u2026"), qPrintable(form->PassProgressBar->text()));
        WaitIdle();
        QCOMPARE(form->StopButton->text(), QString("St&op"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->PassProgressBar->text(), QString("1 of 2: stopped"));
        QVERIFY(form->SampleListBox->Checked(0));
        QVERIFY(form->Results[0].UseOgg);
        QCOMPARE(form->Results[1].OggData.GetSize(), 0);
        QVERIFY(!form->SampleListBox->Checked(1));
        QVERIFY(!form->SampleListBox->Busy(1));
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(form->Results[0].OggData.GetSize() + 5000));
        QVERIFY(form->RecompressButton->isEnabled());
    }

    void encoderTroubleShowsTheErrorAndEndsThePass() {
        // The work folder taken by a plain file, and no cache folder to fall back to.
        const QString appDir = QCoreApplication::applicationDirPath();
        QDir(appDir + "/Temps").removeRecursively();
        WriteFileBytes((appDir + "/Temps").toStdString(), {1});
        const QByteArray home = qgetenv("HOME"), cache = qgetenv("XDG_CACHE_HOME");
        qputenv("HOME", "");
        qputenv("XDG_CACHE_HOME", "");
        form->ExternalEncoderCheckBox->setChecked(true);
        Drop({Write("song.xm", BuildXm(Song()))});
        qputenv("HOME", home);
        qputenv("XDG_CACHE_HOME", cache);
        QFile::remove(appDir + "/Temps");
        QCOMPARE(errors.size(), 1);
        const QString workFile = appDir + "/Temps/Encode-" + QString::number(QCoreApplication::applicationPid()) + "-";
        QVERIFY2(errors[0].startsWith("Cannot create file " + workFile) && errors[0].endsWith(".tmp: Not a directory."),
                 qPrintable(errors[0]));
        // The details show the selected sample as it is; the totals count every sample raw.
        QCOMPARE(form->NameLabel->text(), QString("Lead"));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString("0"));
        QCOMPARE(form->QualitySnrLabel->text(), QString("-"));
        QCOMPARE(form->TotalSampleDataLabel->text(), QString::number(6000 + 6000 + 100 + 5000));
        QCOMPARE(form->TotalWithOggLabel->text(), form->TotalSampleDataLabel->text());
        QCOMPARE(form->PercentSavingsLabel->text(), QString("0"));
        QCOMPARE(form->SampleListBox->count(), 4);
        QCOMPARE(form->CountChecked(), 0);
        // The window goes on working.
        Compress(form->RecompressButton);
        QCOMPARE(errors.size(), 1);
        QVERIFY(form->CountChecked() > 0);
    }

    // ----- samples kept as deltas, loaded bitstreams, the quality fields and quality by target

    void samplesKeptAsDeltasSayWhyAndCannotBeTicked() {
        FakeEncoderRefusing16726();
        Drop({Write("kept.xm", BuildXm(KeptSamplesSong()))});
        // The encoder's failure on one sample is that sample's alone: no error box, the pass goes on.
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        struct Row {
            bool available;
            QString note;
        };
        const Row rows[] = {
            {true, "-"},
            {false, QString("encoder failed: ") + kRefusal},
            {false, "empty"},
            {false, "stereo: kept as deltas"},
            {false, "ADPCM: kept as stored"},
            {true, "-"},
        };
        tSampleTable* list = form->SampleListBox;
        QCOMPARE(list->count(), 6);
        for (int i = 0; i < 6; ++i) {
            const tSampleResult& r = form->Results[size_t(i)];
            QCOMPARE(list->Available(i), rows[i].available);
            QCOMPARE(r.OggData.GetSize() > 0, rows[i].available);
            QCOMPARE(list->Checked(i), rows[i].available);  // the tones shrink
            list->setCurrentRow(i);
            QCOMPARE(Note(), rows[i].note);
            QCOMPARE(form->NoteLabel->toolTip(), rows[i].note == "-" ? QString() : rows[i].note);
            QCOMPARE(Cell(i, tSampleTableModel::NameColumn, Qt::ToolTipRole), form->NoteLabel->toolTip());
            if (!rows[i].available) QCOMPARE(form->QualitySnrLabel->text(), QString("-"));
        }
        QVERIFY(form->Results[1].Outcome.Failed);
        // Rows that cannot be ticked are drawn greyed, the others in the text colour.
        list->clearSelection();
        QVERIFY2(DarkestText(0) < 60, qPrintable(QString::number(DarkestText(0))));
        for (int i : {1, 2, 3, 4}) QVERIFY2(DarkestText(i) > DarkestText(0) + 60, qPrintable(QString::number(i)));
        // A tick by mouse or space bar on such a row does not stay, and raises no toggle.
        QSignalSpy toggles(list, &tSampleTable::ClickCheck);
        ClickCheckBox(1);
        QVERIFY(!list->Checked(1));
        QCOMPARE(list->SelectedRow(), 1);  // selected, so that its note shows
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        QVERIFY(!list->Checked(1));
        QCOMPARE(toggles.count(), 0);
        QVERIFY(!form->Results[1].UseOgg);
        // Check all and Check Smallest tick only rows that can be ticked.
        Click(form->CheckNoneButton);
        for (auto* button : {form->CheckAllButton, form->CheckSmallestButton}) {
            Click(button);
            for (int i = 0; i < 6; ++i) QCOMPARE(list->Checked(i), rows[i].available);
        }
        QVERIFY(errors.isEmpty());
    }

    void clickingACheckBoxAlsoSelectsTheRow() {
        Drop({Write("song.xm", BuildXm(Song()))});
        tSampleTable* list = form->SampleListBox;
        list->setCurrentRow(-1);
        QCOMPARE(list->SelectedRow(), -1);
        QVERIFY(list->Checked(1));
        QSignalSpy toggles(list, &tSampleTable::ClickCheck);
        ClickCheckBox(1);
        QCOMPARE(toggles.count(), 1);
        QVERIFY(!list->Checked(1));
        QCOMPARE(list->SelectedRow(), 1);
        QCOMPARE(form->NameLabel->text(), QString("Pad"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(3000));
        ClickCheckBox(0);
        QCOMPARE(toggles.count(), 2);
        QCOMPARE(list->SelectedRow(), 0);
        QCOMPARE(form->NameLabel->text(), QString("Lead"));
    }

    void theEndOfAPassShowsOneSampleEverywhere_data() {
        QTest::addColumn<int>("before");  // row selected before the pass, -1 none
        QTest::addColumn<int>("during");  // row the user selects during it, -1 none
        QTest::addColumn<int>("shown");   // the sample the labels show at its end
        QTest::addColumn<bool>("picture");
        QTest::newRow("selected before") << 1 << -1 << 1 << true;
        QTest::newRow("selected during") << 1 << 0 << 0 << true;
        QTest::newRow("nothing selected") << -1 << -1 << -1 << false;  // nothing in the labels or the picture
    }
    void theEndOfAPassShowsOneSampleEverywhere() {
        QFETCH(int, before);
        QFETCH(int, during);
        QFETCH(int, shown);
        QFETCH(bool, picture);
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(before);
        form->QualityEdit->setText("8");
        form->Workers = 1;
        HoldAt({0});
        QTest::mouseClick(form->CompressButton, Qt::LeftButton);  // at the quality, the first choice
        QVERIFY(WaitHeld());
        if (during >= 0) form->SampleListBox->setCurrentRow(during);
        Release();
        WaitIdle();
        QVERIFY(errors.isEmpty());
        QVERIFY(form->Unsaved());  // a pass the user asked for, at another quality
        QCOMPARE(form->SampleListBox->SelectedRow(), shown);
        if (!picture) {
            QCOMPARE(form->NameLabel->text(), QString());
            QVERIFY(form->WaveformView->Original().empty());
            return;
        }
        const tModSample& s = *form->Module->Samples[size_t(shown)];
        const tSampleResult& r = form->Results[size_t(shown)];
        QCOMPARE(form->NameLabel->text(), QString::fromLatin1(s.Name.c_str()));
        QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(r.OggData.GetSize()));
        QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(r));
        QVERIFY(QualityLineOf(r).startsWith("q8 \u00B7 "));
        // The picture is drawn from this pass's compressed form, and shows the sample the labels show.
        tWaveformView fresh(nullptr);
        fresh.ShowSample(&s, &r.OggData);
        QVERIFY(!fresh.Decoded().empty());
        QCOMPARE(form->WaveformView->Original(), fresh.Original());
        QCOMPARE(form->WaveformView->Decoded(), fresh.Decoded());
    }

    void qualityOutsideTheRangeIsRefused_data() {
        QTest::addColumn<QString>("field");  // "quality" or "target"
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("when");  // "leaving", "pass" (its button) or "opening"
        QTest::addColumn<QString>("error");  // empty: taken
        const QString quality = "Quality must be from -1 to 10.";
        const QString target = "Target must be above 0 and at most 200 dB.";
        QTest::newRow("10.5 left") << "quality" << "10.5" << "leaving" << quality;
        QTest::newRow("-1.5 recompressed") << "quality" << "-1.5" << "pass" << quality;
        QTest::newRow("11 then a module opened") << "quality" << "11" << "opening" << quality;
        QTest::newRow("-1 left") << "quality" << "-1" << "leaving" << "";
        QTest::newRow("10 recompressed") << "quality" << "10" << "pass" << "";
        QTest::newRow("target 0 left") << "target" << "0" << "leaving" << target;
        QTest::newRow("target -5 compressed") << "target" << "-5" << "pass" << target;
        QTest::newRow("target 250 compressed") << "target" << "250" << "pass" << target;
        QTest::newRow("target 45 left") << "target" << "45" << "leaving" << "";
    }
    void qualityOutsideTheRangeIsRefused() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, when);
        QFETCH(QString, error);
        tFloatEdit* edit = field == "quality" ? form->QualityEdit : form->TargetSnrEdit;
        QRadioButton* choice = field == "quality" ? form->RecompressButton : form->TargetButton;
        const QString good = field == "quality" ? "2.5" : "30";
        edit->setText(good);
        QFocusEvent in(QEvent::FocusIn), out(QEvent::FocusOut);
        QApplication::sendEvent(edit, &in);
        edit->setText(typed);
        if (when == "leaving") QApplication::sendEvent(edit, &out);
        else if (when == "pass") Compress(choice);
        else Drop({Write("song.xm", BuildXm(Song()))});
        QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList({error}));
        QCOMPARE(edit->text(), error.isEmpty() ? typed : good);
        // The status line says what became of the value, after the box has gone.
        const QString why = error.left(1).toLower() + error.mid(1, error.size() - 2);
        QCOMPARE(form->StatusLabel->text(),
                 error.isEmpty() ? QString() : typed + " refused: " + why + "; the field is back at " + good);
        if (when == "pass") QCOMPARE(form->QualityLevelLabel->text().isEmpty(), !error.isEmpty());  // no pass when refused
        if (when == "opening") {
            // The module's pass runs at the last good quality.
            QCOMPARE(form->QualityLevelLabel->text(), good);
            QCOMPARE(form->Results[0].Outcome.Kind, tSampleOutcome::Encoded);
            QCOMPARE(form->Results[0].Outcome.Quality, 2.5f);
        }
    }

    void loadedBitstreamsStayUntilTheUserAsksForNewOnes() {
        const Bytes tone8 = TonePcm(20000, false, 7), tone16 = TonePcm(15000, true, 8);
        const Bytes ogg8 = OggencBitstream(tone8, false, 1, tempDir->path().toStdString());
        const Bytes ogg16 = OggencBitstream(tone16, true, 1, tempDir->path().toStdString());
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{SamplePlan{"ogg 8", false, OggBlock(20000, ogg8)},
                                            SamplePlan{"ogg 16", true, OggBlock(30000, ogg16)}}}};
        const Bytes file = BuildXm(plan);
        const QString path = Write("song.oxm", file);
        Drop({path});
        QVERIFY(errors.isEmpty());
        QCOMPARE(StreamBytes(form->Results[0].OggData), ogg8);
        QCOMPARE(StreamBytes(form->Results[1].OggData), ogg16);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(form->SampleListBox->Checked(i));
            form->SampleListBox->setCurrentRow(i);
            QCOMPARE(form->QualitySnrLabel->text(), QString("as loaded"));
            QCOMPARE(form->OggedDataSizeLabel->text(), QString::number(form->Results[size_t(i)].OggData.GetSize()));
        }
        // Saved as opened: every block as it came.
        nextPath = tempDir->filePath("again.oxm");
        Click(form->SaveModButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(ReadFileBytes(nextPath.toStdString()), file);
        // Recompress encodes them anew, from their decoded values.
        form->QualityEdit->setText("1");
        Compress(form->RecompressButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->Results[0].Outcome.Kind, tSampleOutcome::Encoded);
        QVERIFY(StreamBytes(form->Results[0].OggData) != ogg8);
        QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(form->Results[1]));
        QVERIFY(QualityLineOf(form->Results[1]).startsWith("q1 \u00B7 "));
        // So does a pass to a target.
        Drop({path});
        form->TargetSnrEdit->setText("20");
        Compress(form->TargetButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->Results.size(), size_t(2));
        for (const tSampleResult& r : form->Results) QCOMPARE(r.Outcome.Kind, tSampleOutcome::Encoded);
    }

    void aTargetGivesEachSampleTheQualityThatMeetsIt() {
        Drop({Write("song.xm", BuildXm(Song()))});
        form->TargetSnrEdit->setText("24");
        Compress(form->TargetButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), QString("target 24 dB"));
        const auto& results = form->Results;
        for (int i : {0, 1, 3}) {
            const tSampleResult& r = results[size_t(i)];
            QCOMPARE(r.Outcome.Kind, tSampleOutcome::Encoded);
            QVERIFY(r.OggSnr.Kind == tSnr::Exact || r.OggSnr.Db >= 24);
            QVERIFY(form->SampleListBox->Checked(i));
            form->SampleListBox->setCurrentRow(i);
            QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(r));
            QVERIFY(QualityLineOf(r).startsWith(QString::fromStdString(StoredQualityText(r, '.') + " \u00B7 ")));
        }
        // 100 bytes cannot hold a bitstream: kept as deltas, and the row says so.
        form->SampleListBox->setCurrentRow(2);
        QVERIFY(!form->SampleListBox->Available(2));
        QVERIFY(!form->SampleListBox->Checked(2));
        QCOMPARE(Note(), QString("does not shrink: too small for a bitstream"));
    }

    void aPerceptualTargetGivesEachSampleTheQualityThatMeetsIt() {
        Drop({Write("song.xm", BuildXm(Song()))});
        form->TargetNmrEdit->setText("-3");
        Compress(form->TargetNmrButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), QString("target NMR -3 dB"));
        const auto& results = form->Results;
        for (int i : {0, 1, 3}) {
            const tSampleResult& r = results[size_t(i)];
            QCOMPARE(r.Outcome.Kind, tSampleOutcome::Encoded);
            QVERIFY(r.OggPerceptual.Kind == tPerceptual::Exact ||
                    (r.OggPerceptual.MeanNmrDb <= -3 && r.OggPerceptual.BandLossDb >= -kDefaultBandLossLimit));
            QVERIFY(r.OggSnr.Kind == tSnr::Exact || r.OggSnr.Db >= kNmrSnrFloor);
            QVERIFY(form->SampleListBox->Checked(i));
            form->SampleListBox->setCurrentRow(i);
            QCOMPARE(form->QualitySnrLabel->toolTip(), QualityLineOf(r));
        }
        QCOMPARE(Note(), QString("-"));
        // A stricter target never picks a lower quality.
        std::vector<float> loose;
        for (const tSampleResult& r : results) loose.push_back(r.Outcome.Quality);
        form->TargetNmrEdit->setText("-12");
        Compress(form->TargetNmrButton);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), QString("target NMR -12 dB"));
        // (Or it is kept: no quality that meets it shrinks the sample.)
        for (int i : {0, 1, 3}) {
            const tSampleResult& r = results[size_t(i)];
            if (r.Outcome.Kind == tSampleOutcome::Encoded) QVERIFY(r.Outcome.Quality >= loose[size_t(i)]);
            else QVERIFY2(ReasonText(r.Outcome).rfind("does not shrink", 0) == 0, ReasonText(r.Outcome).c_str());
        }
        QCOMPARE(form->Results[1].Outcome.Kind, tSampleOutcome::Encoded);
        QVERIFY(form->Results[1].Outcome.Quality > loose[1]);
        // Out of its range the field is refused and no pass runs.
        const QString label = form->QualityLevelLabel->text();
        form->TargetNmrEdit->setText("31");
        Compress(form->TargetNmrButton);
        QCOMPARE(errors, QStringList({"Target NMR must be from -60 to 30 dB."}));
        QCOMPARE(form->TargetNmrEdit->text(), QString("-12"));
        QCOMPARE(form->QualityLevelLabel->text(), label);
    }

    // ----- opening: drops, the dialog, failed opens

    void dropsOnTheNumberFieldsOpenTheFile_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("quality") << "QualityEdit";
        QTest::newRow("target") << "TargetSnrEdit";
        QTest::newRow("perceptual target") << "TargetNmrEdit";
    }
    void dropsOnTheNumberFieldsOpenTheFile() {
        QFETCH(QString, field);
        auto* edit = form->findChild<QLineEdit*>(field);
        const QString before = edit->text();
        XmPlan one;
        one.instruments = {InstrumentPlan{{ToneSample("only", 100, false, 9)}}};
        const QString path = Write("one.xm", BuildXm(one));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        mime.setText(QUrl::fromLocalFile(path).toString());
        const QPoint middle = edit->rect().center();
        QDragEnterEvent enter(middle, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(middle, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        WaitIdle();
        QCOMPARE(edit->text(), before);
        QCOMPARE(RowTexts(), QStringList({"0. only"}));
        QCOMPARE(form->ModuleFileName, path);
    }

    void theOpenDialogStartsInTheLastModulesFolder() {
        const QString path = Write("song.xm", BuildXm(Song()));
        nextPath = path;
        Click(form->LoadModButton);
        QCOMPARE(form->ModuleFileName, path);
        // The dialog's name box as a user's choice leaves it.
        auto* nameBox = form->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(nameBox);
        nameBox->setText(path);
        QVERIFY(QDir::currentPath() != tempDir->path());
        QString folder = "not run", name = "not run";
        form->Dialogs.RunFileDialog = [&](QFileDialog& d) {
            folder = d.directory().absolutePath();
            name = nameBox->text();
            return QString();
        };
        Click(form->LoadModButton);
        QCOMPARE(folder, tempDir->path());
        QCOMPARE(name, QString());
    }

    void opensThatLeaveNothingShowNoDetailsAndZeroTotals_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("bytes");  // empty: no such file
        QTest::addColumn<int>("errorCount");
        XmPlan empty;
        empty.instruments = {InstrumentPlan{}};
        Bytes cut = BuildXm(Song());
        cut.resize(100);  // inside the song header
        QTest::newRow("no such file") << "missing.xm" << Bytes() << 1;
        QTest::newRow("cut before any sample") << "cut.xm" << cut << 1;
        QTest::newRow("no samples") << "empty.xm" << BuildXm(empty) << 0;
    }
    void opensThatLeaveNothingShowNoDetailsAndZeroTotals() {
        QFETCH(QString, name);
        QFETCH(Bytes, bytes);
        QFETCH(int, errorCount);
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);
        const QString path = bytes.empty() ? tempDir->filePath(name) : Write(name, bytes);
        Drop({path});
        QCOMPARE(errors.size(), errorCount);
        QCOMPARE(form->SampleListBox->count(), 0);
        for (QLabel* value : {form->NameLabel, form->LengthLabel, form->OggedDataSizeLabel, form->DataStartOffSetLabel,
                              form->BitsLabel, form->SampleRateLabel, form->QualitySnrLabel, form->NoteLabel})
            QVERIFY2(value->text().isEmpty(), qPrintable(value->objectName() + ": " + value->text()));
        for (QLabel* total : {form->TotalSampleDataLabel, form->TotalWithOggLabel, form->PercentSavingsLabel})
            QCOMPARE(total->text(), QString("0"));
        QVERIFY(form->WaveformView->Original().empty());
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

    // libxmp 4.5 misplays deltas beside Ogg samples: the label says so of a
    // module that would be saved mixed, and its choice in the players menu
    // makes every sample Ogg (the short blank one too) or none. libmodplug
    // and DUMB play any Ogg sample as noise: the label says so of every
    // module saved with one.
    void forLibxmp45StoresEverySampleAsOggOrNone() {
        const QString noise = "played as noise by libmodplug (SDL2_mixer in Debian 12) and DUMB";
        const QString path = Write("song.xm", BuildXm(Song()));
        Drop({path});
        QVERIFY(!form->SampleListBox->Checked(2));
        QCOMPARE(form->PlayersLabel->text(), "Saved mixed: libxmp 4.5 misplays it; " + noise);
        QVERIFY2(form->PlayersLabel->toolTip().endsWith("; " + noise + ": they decode no Ogg samples"),
                 qPrintable(form->PlayersLabel->toolTip()));
        // The choice keeps the caption and the shortcut of the check box it was.
        QCOMPARE(form->ForLibxmp45Action->text(), QString("For libxmp &4.5: all Ogg or none"));

        ChoosePlayer(tModulePlayer::Libxmp45);
        QVERIFY(form->ForLibxmp45Action->isChecked());
        QCOMPARE(form->PlayersButton->text(), QString("&For players: libxmp 4.5"));
        for (int i = 0; i < 4; ++i) QVERIFY(form->SampleListBox->Checked(i));
        QCOMPARE(form->PlayersLabel->text(), "Saved all Ogg: " + noise);
        nextPath = tempDir->filePath("all.oxm");
        Click(form->SaveModButton);
        QVERIFY(errors.isEmpty());
        const auto saved = LoadBytes(ReadFileBytes(nextPath.toStdString()));
        for (const auto& s : saved->Samples) QVERIFY(IsStoredAsOgg(*saved, *s));

        // Ticking by hand still shows what a save would be.
        ClickCheckBox(1);
        QVERIFY(form->PlayersLabel->text().startsWith("Saved mixed: "));
        // Alt+4 unticks the choice, from anywhere in the window.
        QTest::keyClick(form.get(), Qt::Key_4, Qt::AltModifier);
        WaitIdle();
        QVERIFY(!form->ForLibxmp45Action->isChecked());
        QCOMPARE(form->PlayersButton->text(), QString("&For players: any"));
        QVERIFY(!form->SampleListBox->Checked(2));
        QVERIFY(form->SampleListBox->Checked(1));

        // A pass in the mode: a target encodes the short sample as well.
        QTest::keyClick(form.get(), Qt::Key_4, Qt::AltModifier);
        WaitIdle();
        QVERIFY(form->ForLibxmp45Action->isChecked());
        Compress(form->TargetButton);
        QCOMPARE(int(form->Results[2].Outcome.Kind), int(tSampleOutcome::Encoded));
        for (int i = 0; i < 4; ++i) QVERIFY(form->SampleListBox->Checked(i));
    }

    void forLibxmp45KeepsAModuleWithACrowdedInstrumentPlainAndSaysWhy() {
        XmPlan plan;
        std::vector<SamplePlan> crowd;
        for (int i = 0; i < 17; ++i) crowd.push_back(ToneSample("crowd", 4000, false, static_cast<unsigned>(i)));
        plan.instruments = {InstrumentPlan{crowd}};
        ChoosePlayer(tModulePlayer::Libxmp45);
        Drop({Write("crowd.xm", BuildXm(plan))});
        QCOMPARE(form->CountChecked(), 0);
        QVERIFY2(form->PlayersLabel->toolTip().startsWith("instrument 1 has 17 samples"), qPrintable(form->PlayersLabel->toolTip()));
        QVERIFY(form->PlayersLabel->text().startsWith("All deltas for libxmp 4.5: "));
        // Decided before the pass: nothing was encoded.
        QCOMPARE(form->Results.size(), size_t(17));
        for (const tSampleResult& r : form->Results) QCOMPARE(r.Outcome.Encodes, 0);
        // Without the mode the samples are encoded and shrink, and the label says libxmp 4.5 refuses the file.
        ChoosePlayer(tModulePlayer::Libxmp45);
        QCOMPARE(form->CountChecked(), 17);
        QVERIFY2(form->PlayersLabel->toolTip().startsWith("libxmp 4.5 refuses it: instrument 1 has 17 samples"),
                 qPrintable(form->PlayersLabel->toolTip()));
    }

    // A game whose engine plays modules through libmodplug (SDL2_mixer from
    // Debian 12) ships plain XM: chosen, the module's samples are not
    // encoded and the label says why; unchosen, the pass encodes them.
    void forLibmodplugTheModuleStaysPlainXm() {
        ChoosePlayer(tModulePlayer::Libmodplug);
        QCOMPARE(form->PlayersButton->text(), QString("&For players: libmodplug"));
        Drop({Write("song.xm", BuildXm(Song()))});
        QCOMPARE(form->CountChecked(), 0);
        QCOMPARE(form->PlayersLabel->text(), QString("All deltas for libmodplug: it decodes no Ogg samples"));
        QCOMPARE(form->Results.size(), form->Module->Samples.size());
        for (const tSampleResult& r : form->Results) {
            QCOMPARE(r.Outcome.Encodes, 0);
            QCOMPARE(r.OggData.GetSize(), 0);
        }
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(Note(), QString(kNotEncodedForPlainXm));
        nextPath = tempDir->filePath("plain.xm");
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveXMDialog);
        QVERIFY(ReadFileBytes(nextPath.toStdString()) == BuildXm(Song()));
        // DUMB too: the label names both.
        ChoosePlayer(tModulePlayer::Dumb);
        QCOMPARE(form->PlayersLabel->text(), QString("All deltas for libmodplug and DUMB: they decode no Ogg samples"));
        ChoosePlayer(tModulePlayer::Dumb);
        ChoosePlayer(tModulePlayer::Libmodplug);
        QCOMPARE(form->PlayersButton->text(), QString("&For players: any"));
        QVERIFY(form->SampleListBox->Checked(0));
        QVERIFY(form->Results[0].Outcome.Encodes > 0);
        QVERIFY(form->PlayersLabel->text().startsWith("Saved mixed: "));
    }

    void savingChoosesTheDialogByTheTicks() {
        const QString path = Write("song.old.xm", BuildXm(Song()));
        Drop({path});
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
        // Never the opened file itself (savingSaysWhatItWroteAndNeverProposesTheOpenedFile).
        QCOMPARE(QFileInfo(form->SaveXMDialog->selectedFiles().value(0)).fileName(), QString("song.old-2.xm"));
        // A ticked row without a compressed form still chooses the OXM dialog.
        form->Results[0].OggData.Clear();
        form->SampleListBox->SetChecked(0, true);
        form->UpdateTotals();
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveOXMDialog);
    }

    void savedFilesOpenInLibopenmptAndInTarvex() {
        const Bytes original = BuildXm(Song());
        const QString path = Write("song.xm", original);
        Drop({path});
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

        Drop({nextPath});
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

    void aModuleReadOnlyInPartIsNeverSaved() {
        Drop({Write("broken.xm", CutSong())});
        QCOMPARE(errors.size(), 1);
        QCOMPARE(form->SampleListBox->count(), 4);
        nextPath = tempDir->filePath("out.xm");
        Click(form->SaveModButton);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[1].startsWith("Cannot save broken.xm: it could not be read whole (" + errors[0].chopped(1) +
                                      "), and saving it would lose what was not read"),
                 qPrintable(errors[1]));
        QVERIFY(lastDialog == nullptr);
        QVERIFY(!QFile::exists(nextPath));
        // A module read whole saves again.
        Drop({Write("song.xm", BuildXm(Song()))});
        Click(form->SaveModButton);
        QCOMPARE(errors.size(), 2);
        QVERIFY(QFile::exists(nextPath));
    }

    void failedSavesKeepTheOldFile() {
        Drop({Write("song.xm", BuildXm(Song()))});
        nextPath = tempDir->filePath("missing/out.oxm");
        Click(form->SaveModButton);
        QCOMPARE(errors, QStringList({"Cannot create file " + nextPath + ": No such file or directory."}));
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
        QCOMPARE(errors[1], QString("Stream write error: " + target + ": File too large."));
        QCOMPARE(ReadFileBytes(target.toStdString()), Bytes(10, 'k'));
        QCOMPARE(QDir(tempDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList({"song.xm", "target.oxm"}));
    }
    // ----- listening

    void theSelectedSampleReachesTheSinkAsItWasAndAsItWillBeSavedSwitchedInPlace() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);  // Pad: 16-bit, stored as Ogg
        const tModSample& s = *form->Module->Samples[1];
        const tSampleResult& r = form->Results[1];
        QVERIFY(r.UseOgg);
        // At C-5, an octave above the header's C-4.
        QVERIFY(form->NoteComboBox->currentText().startsWith("C-4 \u00B7 8363 Hz (header)"));
        form->NoteComboBox->setCurrentIndex(form->NoteComboBox->findData(kBaseNote + 12));
        QVERIFY(form->PlaySampleButton->isEnabled());
        Click(form->PlaySampleButton);
        QVERIFY(sink->Started());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Sample);
        const int rate = NoteRate(kBaseNote + 12, s.RelativeNote, s.Finetune, true);
        QCOMPARE(rate, 16726);
        // It loops as its header says (forward, over values 5 to 14).
        QCOMPARE(int(s.LoopType), 1);
        tSampleVoice a(ScaledValues(s.RawData.Memory(), s.RawData.GetSize(), true), {}, 1, s.LoopStart / 2, s.LoopLength / 2, rate);
        tMemoryStream decoded;
        DecodeOggData(s, r.OggData, decoded);
        tSampleVoice b(ScaledValues(decoded.Memory(), decoded.GetSize(), true), {}, 1, s.LoopStart / 2, s.LoopLength / 2, rate);
        const std::vector<float> expectedA = FramesOf(a, 0, 3000), expectedB = FramesOf(b, 0, 3000);
        QCOMPARE(sink->Take(1000), Slice(expectedA, 0, 1000));
        Click(form->ABButtonB);  // in place: the next frames are B's from the same place
        QVERIFY(form->ABButtonB->isChecked());
        const std::vector<float> heardB = sink->Take(1000);
        QCOMPARE(heardB, Slice(expectedB, 1000, 1000));
        QVERIFY(heardB != Slice(expectedA, 1000, 1000));
        Click(form->ABButtonA);
        QCOMPARE(sink->Take(500), Slice(expectedA, 2000, 500));
        QCOMPARE(form->PlaySampleButton->text().remove('&'), QString("Stop sample"));
        Click(form->PlaySampleButton);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QVERIFY(!sink->Started());
        // A sample that does not loop ends after its last value, and the player with it.
        form->Module->Samples[1]->LoopType = 0;
        Click(form->PlaySampleButton);
        while (!sink->Take(4096).empty()) {}
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QCOMPARE(form->PlaySampleButton->text().remove('&'), QString("Play sample"));
        QVERIFY(errors.isEmpty());
    }

    void thePlayheadFollowsTheSamplePlayingOnItsPicture() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);  // Pad: 16-bit, looping over values 5 to 14
        const tModSample& s = *form->Module->Samples[1];
        QCOMPARE(form->WaveformView->Playhead(), int64_t{-1});
        Click(form->PlaySampleButton);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Sample);
        const int rate = NoteRate(form->NoteComboBox->currentData().toInt(), s.RelativeNote, s.Finetune, true);
        tSampleVoice voice(ScaledValues(s.RawData.Memory(), s.RawData.GetSize(), true), {}, 1, s.LoopStart / 2,
                           s.LoopLength / 2, rate);
        // The player's place is where the frames handed to the card end, in the loop once it turns.
        for (size_t frames : {size_t(1), size_t(200), size_t(3000)}) {
            sink->Take(frames);
            FramesOf(voice, 0, frames);
            const auto expected = static_cast<int64_t>(voice.Position());
            QVERIFY(QTest::qWaitFor([&] { return form->WaveformView->Playhead() == expected; }, kEventWait));
        }
        QVERIFY(form->WaveformView->Playhead() >= 5 && form->WaveformView->Playhead() < 15);
        // Not on the picture of another sample; back when it is shown again.
        form->SampleListBox->setCurrentRow(0);
        QVERIFY(QTest::qWaitFor([&] { return form->WaveformView->Playhead() == -1; }, kEventWait));
        QTest::qWait(100);
        QCOMPARE(form->WaveformView->Playhead(), int64_t{-1});
        form->SampleListBox->setCurrentRow(1);
        QVERIFY(QTest::qWaitFor([&] { return form->WaveformView->Playhead() >= 5; }, kEventWait));
        // Stopped: gone.
        Click(form->PlaySampleButton);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QCOMPARE(form->WaveformView->Playhead(), int64_t{-1});
    }

    void theSongReachesTheSinkAsItWasAndAsItWillBeSavedSwitchedInPlace() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        QVERIFY(form->CountChecked() > 0);
        Click(form->PlaySongButton);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Song);
        const tPcm original = RenderModule(form->Module->FileImage.Memory(), size_t(form->Module->FileImage.GetSize()));
        tMemoryStream image;
        SaveModule(*form->Module, form->Results, image);
        const tPcm saved = RenderModule(image.Memory(), size_t(image.GetSize()));
        QVERIFY(original.Frames() > 8000);
        QCOMPARE(sink->Take(4000), Slice(original.Values, 0, 4000));
        Click(form->ABButtonB);
        const std::vector<float> heardB = sink->Take(4000);
        QCOMPARE(heardB, Slice(saved.Values, 4000, 4000));
        QVERIFY(heardB != Slice(original.Values, 4000, 4000));
        QVERIFY(form->PlayerLabel->text().startsWith("Song 0:00 of 0:0"));
        // Space stops it.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->PlaySongButton->setFocus();
        QTest::keyClick(form->PlaySongButton, Qt::Key_Space);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QVERIFY(!sink->Started());
    }

    // The song as it would be saved is graded against the song as loaded,
    // on a thread of its own, after each pass and tick; the player names the
    // grade while it plays B.
    void theSongsGradeFollowsThePassesAndTheTicks() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        QVERIFY(form->CountChecked() > 0);
        bool number = false;
        QTRY_VERIFY_WITH_TIMEOUT((form->SongGradeLabel->text().toDouble(&number), number), kEventWait);
        tMemoryStream image;
        SaveModule(*form->Module, form->Results, image);
        const tSongGrade expected = GradeModules(form->Module->FileImage.Memory(), size_t(form->Module->FileImage.GetSize()),
                                                 image.Memory(), size_t(image.GetSize()));
        QCOMPARE(form->SongGradeLabel->text(), QString::number(expected.Peaq.Odg, 'f', 2));
        Click(form->PlaySongButton);
        Click(form->ABButtonB);
        QVERIFY(form->PlayerLabel->text().endsWith(", as it will be saved, grade " + form->SongGradeLabel->text()));
        Click(form->ABButtonA);
        QVERIFY(form->PlayerLabel->text().endsWith(", as it was"));
        Click(form->PlaySongButton);
        // Nothing ticked: the file Save writes is the file as loaded.
        Click(form->CheckNoneButton);
        QTRY_COMPARE_WITH_TIMEOUT(form->SongGradeLabel->text(), QString("unchanged"), kEventWait);
        // Another module takes its own.
        OpenNow(Write("empty.xm", BuildXm(XmPlan{})));
        QTRY_COMPARE_WITH_TIMEOUT(form->SongGradeLabel->text(), QString("unchanged"), kEventWait);
    }

    // The space bar plays and stops from the table, the player's box and
    // the picture; a focused button or check box takes it as its own, a
    // field as a blank.
    void spacePlaysFromTheTableThePlayerAndThePictureOnly() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Nothing selected: the song, from the picture and from the player's box.
        form->SampleListBox->setCurrentRow(-1);
        for (QWidget* w : {static_cast<QWidget*>(form->WaveformView), static_cast<QWidget*>(form->PlayerGroupBox)}) {
            w->setFocus();
            QCOMPARE(QApplication::focusWidget(), w);
            QTest::keyClick(w, Qt::Key_Space);
            QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Song);
            QTest::keyClick(w, Qt::Key_Space);
            QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        }
        // A focused check box toggles; nothing plays.
        form->ExternalEncoderCheckBox->setFocus();
        QTest::keyClick(form->ExternalEncoderCheckBox, Qt::Key_Space);
        QVERIFY(form->ExternalEncoderCheckBox->isChecked());
        QTest::keyClick(form->ExternalEncoderCheckBox, Qt::Key_Space);
        QVERIFY(!form->ExternalEncoderCheckBox->isChecked());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // A focused button is pressed: B is chosen, nothing plays.
        form->ABButtonB->setFocus();
        QTest::keyClick(form->ABButtonB, Qt::Key_Space);
        QVERIFY(form->Player->ChoosesB());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        form->ABButtonA->setFocus();
        QTest::keyClick(form->ABButtonA, Qt::Key_Space);
        QVERIFY(!form->Player->ChoosesB());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // A choice of the Compress group is chosen, and nothing runs.
        form->TargetButton->setFocus();
        QTest::keyClick(form->TargetButton, Qt::Key_Space);
        QVERIFY(form->TargetButton->isChecked());
        QVERIFY(!form->PassRunning());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // In the table the space bar plays the selected sample and stops it
        // (on the tick column too: tabLeavesTheTableSpacePlaysAndTTicks);
        // Enter plays it too.
        tSampleTable* table = form->SampleListBox;
        table->setFocus();
        table->setCurrentRow(0);
        const bool ticked = table->Checked(0);
        table->setCurrentIndex(table->IndexOf(0, tSampleTableModel::NameColumn));
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Sample);
        QCOMPARE(table->Checked(0), ticked);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Sample);
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // A field takes the blank as text.
        ClickChoice(form->RecompressButton);
        form->QualityEdit->setFocus();
        form->QualityEdit->setText("1");
        QTest::keyClick(form->QualityEdit, Qt::Key_Space);
        QCOMPARE(form->QualityEdit->text(), QString("1 "));
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        QVERIFY(errors.isEmpty());
    }

    void withoutASoundCardTheControlsSaySoAndStayOff() {
        auto* sink = new tRecordingSink;
        sink->Why = "No audio output device";
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(form->PlayerLabel->text(), QString("No audio output device: nothing can be played"));
        for (QWidget* w : {static_cast<QWidget*>(form->PlaySampleButton), static_cast<QWidget*>(form->PlaySongButton),
                           static_cast<QWidget*>(form->NoteComboBox), static_cast<QWidget*>(form->ABButtonA),
                           static_cast<QWidget*>(form->ABButtonB)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        form->PlayOrStop();
        QVERIFY(!sink->Started());
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // Qt's own output says so exactly where Qt Multimedia finds no device.
        QCOMPARE(MakeQtAudioSink()->Unavailable().isEmpty(), !QMediaDevices::audioOutputs().isEmpty());
    }

    // ----- what else tripped users up

    void askBeforeDiscardingUnsavedWork() {
        const QString a = Write("a.xm", BuildXm(Song())), b = Write("b.xm", BuildXm(Song()));
        Drop({a});
        QVERIFY(!form->Unsaved());  // the open's own pass is no work of the user's
        Drop({b});
        QCOMPARE(questions.size(), 0);
        // A tick changed by hand: asked before a drop replaces it.
        ClickCheckBox(1);
        QVERIFY(form->Unsaved());
        answer = tUnsavedAnswer::Cancel;
        Drop({a});
        QCOMPARE(questions, QStringList({"The changes to b.xm are not saved. Save them before opening a.xm?"}));
        QCOMPARE(form->ModuleFileName, b);
        QVERIFY(!form->SampleListBox->Checked(1));
        // ... and before the open dialog's choice replaces it.
        nextPath = a;
        Click(form->LoadModButton);
        QCOMPARE(questions.size(), 2);
        QCOMPARE(form->ModuleFileName, b);
        answer = tUnsavedAnswer::Discard;
        Drop({a});
        QCOMPARE(form->ModuleFileName, a);
        // A pass the user asked for is work too: asked before closing.
        form->QualityEdit->setText("4");
        Compress(form->RecompressButton);
        QVERIFY(form->Unsaved());
        answer = tUnsavedAnswer::Cancel;
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QCOMPARE(questions.last(), QString("The changes to a.xm are not saved. Save them before closing?"));
        // Save: the save dialog, then the window closes.
        answer = tUnsavedAnswer::Save;
        nextPath = tempDir->filePath("kept.oxm");
        QVERIFY(form->close());
        QVERIFY(QFile::exists(nextPath));
        QVERIFY(!form->Unsaved());
        QVERIFY(errors.isEmpty());
    }

    void aSaveThatIsCancelledKeepsTheWindowOpen() {
        Drop({Write("a.xm", BuildXm(Song()))});
        ClickCheckBox(1);
        answer = tUnsavedAnswer::Save;
        nextPath.clear();  // the save dialog cancelled
        QVERIFY(!form->close());
        QVERIFY(form->Unsaved());
    }

    void theQualityFieldIsCheckedOnlyWhenTheFocusMovesWithinTheWindow() {
        form->QualityEdit->setText("2");
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(form->QualityEdit, &in);
        form->QualityEdit->setText("12");
        // Another program's window takes the focus: no box, the text stays.
        QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(form->QualityEdit, &away);
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityEdit->text(), QString("12"));
        // ... and a drop from there is taken.
        Drop({Write("song.xm", BuildXm(Song()))});
        QCOMPARE(errors, QStringList({"Quality must be from -1 to 10."}));  // the pass checks it
        QCOMPARE(form->QualityEdit->text(), QString("2"));
        QCOMPARE(form->SampleListBox->count(), 4);
        // Tab to the next control checks it.
        form->QualityEdit->setText("-3");
        QFocusEvent tab(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(form->QualityEdit, &tab);
        QCOMPARE(errors.size(), 2);
        QCOMPARE(form->QualityEdit->text(), QString("2"));
    }

    void enterInAFieldRunsItsPass() {
        Drop({Write("song.xm", BuildXm(Song()))});
        form->QualityEdit->setFocus();
        form->QualityEdit->setText("5");
        QTest::keyClick(form->QualityEdit, Qt::Key_Return);
        WaitIdle();
        QCOMPARE(form->QualityLevelLabel->text(), QString("5"));
        QCOMPARE(form->Results[0].Outcome.Quality, 5.0f);
        QVERIFY(form->Unsaved());
        // Each choice's field runs its own pass.
        ClickChoice(form->TargetButton);
        form->TargetSnrEdit->setFocus();
        form->TargetSnrEdit->setText("22");
        QTest::keyClick(form->TargetSnrEdit, Qt::Key_Enter);
        WaitIdle();
        QCOMPARE(form->QualityLevelLabel->text(), QString("target 22 dB"));
        QVERIFY(errors.isEmpty());
        // The grade's field compresses the song to its grade, and the level
        // says what it reached.
        Drop({Write("played.xm", BuildXm(PlayableSong()))});
        ClickChoice(form->GradeButton);
        form->GradeEdit->setFocus();
        form->GradeEdit->setText("-1");
        QTest::keyClick(form->GradeEdit, Qt::Key_Return);
        WaitIdle();
        QVERIFY2(form->QualityLevelLabel->text().startsWith("target grade -1: "), qPrintable(form->QualityLevelLabel->text()));
        bool number = false;
        QVERIFY(form->QualityLevelLabel->text().section(": ", 1).toDouble(&number) >= -1 && number);
        form->GradeEdit->setText("-4");
        QTest::keyClick(form->GradeEdit, Qt::Key_Return);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.front(), QString("Target grade must be from -3 to 0."));
    }

    // Each choice of the Compress group keeps the mnemonic of the button it
    // was: Alt and its letter choose it, show its field and run its pass.
    void eachChoicesMnemonicChoosesItAndRunsItsPass_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("level");  // how "Quality Level" starts after it
        QTest::newRow("Alt+T, to a target") << "TargetButton" << "TargetSnrEdit" << "22" << int(Qt::Key_T) << "target 22 dB";
        QTest::newRow("Alt+C, to an NMR") << "TargetNmrButton" << "TargetNmrEdit" << "-3" << int(Qt::Key_C)
                                          << "target NMR -3 dB";
        QTest::newRow("Alt+D, to a grade") << "GradeButton" << "GradeEdit" << "-1" << int(Qt::Key_D) << "target grade -1";
        QTest::newRow("Alt+R, at a quality") << "RecompressButton" << "QualityEdit" << "5" << int(Qt::Key_R) << "5";
    }
    void eachChoicesMnemonicChoosesItAndRunsItsPass() {
        QFETCH(QString, choice);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, key);
        QFETCH(QString, level);
        auto* button = form->findChild<QRadioButton*>(choice);
        auto* edit = form->findChild<tFloatEdit*>(field);
        QVERIFY(button && edit);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        // The other choice first, so that the mnemonic has something to change.
        ClickChoice(button == form->RecompressButton ? form->GradeButton : form->RecompressButton);
        QVERIFY(!edit->isVisible());
        edit->setText(value);
        QTest::keyClick(form.get(), Qt::Key(key), Qt::AltModifier);
        QVERIFY(button->isChecked());
        QVERIFY(edit->isVisible());
        WaitIdle();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QVERIFY2(form->QualityLevelLabel->text().startsWith(level), qPrintable(form->QualityLevelLabel->text()));
        QVERIFY(form->Unsaved());
        // During a pass the choices wait for its end.
        form->Workers = 1;
        HoldAt({0});
        QTest::mouseClick(form->CompressButton, Qt::LeftButton);
        QVERIFY(WaitHeld());
        for (QRadioButton* other : {form->RecompressButton, form->TargetButton, form->TargetNmrButton, form->GradeButton})
            QVERIFY(!other->isEnabled());
        QVERIFY(!form->CompressButton->isEnabled());
        Release();
        WaitIdle();
    }

    // A pass takes the focus to Stop before it turns the controls off, and
    // gives it back to the table at its end: no field is left with its text
    // selected to be typed over by the next key.
    void aPassTakesTheFocusToStopAndGivesItBackToTheTable() {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        Drop({Write("song.xm", BuildXm(Song()))});
        QCOMPARE(QApplication::focusWidget(), form->SampleListBox);  // the open's own pass ended
        for (bool byKey : {false, true}) {
            form->Workers = 1;
            HoldAt({0});
            if (byKey) {
                form->QualityEdit->setFocus();
                QTest::keyClick(form->QualityEdit, Qt::Key_Return);
            } else {
                form->CompressButton->setFocus();
                QTest::keyClick(form->CompressButton, Qt::Key_Space);
            }
            QVERIFY(WaitHeld());
            QCOMPARE(QApplication::focusWidget(), form->StopButton);
            QVERIFY(form->StopButton->isVisible() && form->PassProgressBar->isVisible());
            Release();
            WaitIdle();
            QCOMPARE(QApplication::focusWidget(), form->SampleListBox);
            QVERIFY(!form->StopButton->isVisible() && !form->PassProgressBar->isVisible());
            for (tFloatEdit* field : {form->QualityEdit, form->TargetSnrEdit, form->TargetNmrEdit, form->GradeEdit})
                QVERIFY2(!field->hasSelectedText(), qPrintable(field->objectName()));
        }
        // Tab into the field: the cursor at the end, nothing selected.
        form->CompressButton->setFocus();
        QTest::keyClick(form->CompressButton, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), form->QualityEdit);
        QVERIFY(!form->QualityEdit->hasSelectedText());
        QCOMPARE(form->QualityEdit->cursorPosition(), form->QualityEdit->text().size());
        QVERIFY(errors.isEmpty());
    }

    // A pass stopped half way leaves samples at two qualities: "Quality
    // Level" says so, and each row says its own.
    void aStoppedPassShowsTheQualitiesItLeft() {
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{ToneSample("fast", 6000, false, 1), ToneSample("slow", 5000, false, 2, 12)}}};
        Drop({Write("slow.xm", BuildXm(plan))});
        QCOMPARE(form->QualityLevelLabel->text(), QString("0"));
        // Sample 1 plays at 16726 Hz, where the fake external encoder runs until it is stopped.
        FakeEncoder("-R16726) sleep 3600;;");  // until it is stopped
        form->Workers = 1;
        form->QualityEdit->setText("6");
        QTest::mouseClick(form->CompressButton, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form->RowView(1).Encoding; }, kEventWait));
        QCOMPARE(Cell(1, tSampleTableModel::QualityColumn), QString("encoding"));
        Click(form->StopButton);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("|")));
        QCOMPARE(form->PassProgressBar->text(), QString("1 of 2: stopped"));
        QCOMPARE(form->QualityLevelLabel->text(), QString("mixed: q0\u2013q6"));
        QCOMPARE(Cell(0, tSampleTableModel::QualityColumn), QString("q6"));
        QCOMPARE(Cell(1, tSampleTableModel::QualityColumn), QString("q0"));
        // A pass that ends by itself says its quality again.
        qputenv("PATH", oldPath);
        oldPath.clear();
        Compress(form->RecompressButton);
        QCOMPARE(form->QualityLevelLabel->text(), QString("6"));
    }

    // A new module starts with the pass's bar, "Quality Level", the pitch
    // box and the picture afresh, whether it opens or not.
    void openingAModuleStartsTheBarTheLevelThePitchAndThePictureAfresh() {
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);
        form->NoteComboBox->setCurrentIndex(form->NoteComboBox->findData(kBaseNote + 7));
        QCOMPARE(form->PassProgressBar->text(), QString("4 of 4"));
        QCOMPARE(form->QualityLevelLabel->text(), QString("0"));
        QVERIFY(!form->WaveformView->Original().empty());
        Bytes cut = BuildXm(Song());
        cut.resize(100);  // inside the song header
        Drop({Write("cut.xm", cut)});
        QCOMPARE(errors.size(), 1);
        QCOMPARE(form->PassProgressBar->text(), QString());
        QCOMPARE(form->PassProgressBar->value(), 0);
        QVERIFY(!form->PassProgressBar->isVisible());
        QCOMPARE(form->QualityLevelLabel->text(), QString());
        QCOMPARE(form->NoteComboBox->count(), 0);
        QVERIFY(form->WaveformView->Original().empty());
        // The next module's pitch is its header's again.
        Drop({Write("song.xm", BuildXm(Song()))});
        form->SampleListBox->setCurrentRow(1);
        QCOMPARE(form->NoteComboBox->currentData().toInt(), kBaseNote);
    }

    // Each row shows what the core says of its sample; its tick and stored
    // size follow a click on its check box.
    void theTableShowsEachSamplesFigures_data() {
        QTest::addColumn<Bytes>("module");
        QTest::newRow("kept and shrunk") << BuildXm(Song());
        QTest::newRow("played") << BuildXm(PlayableSong());
    }
    void theTableShowsEachSamplesFigures() {
        QFETCH(Bytes, module);
        Drop({Write("song.xm", module)});
        QVERIFY(errors.isEmpty());
        const auto& samples = form->Module->Samples;
        QCOMPARE(form->SampleListBox->model()->rowCount(), int(samples.size()));
        bool someGrade = false;
        auto verifyRow = [&](int i) {
            const tModSample& s = *samples[size_t(i)];
            const tSampleResult& r = form->Results[size_t(i)];
            QCOMPARE(Cell(i, tSampleTableModel::IndexColumn), QString::number(i));
            QCOMPARE(Cell(i, tSampleTableModel::NameColumn), ShownSampleName(s.Name));
            QCOMPARE(Cell(i, tSampleTableModel::LengthColumn), QString::number(s.RawData.GetSize()));
            QCOMPARE(Cell(i, tSampleTableModel::RateColumn), QString::number(s.SampleRate));
            QCOMPARE(Cell(i, tSampleTableModel::PlayedColumn), QString::fromUtf8(PlayedNotesText(s.Played)));
            QCOMPARE(Cell(i, tSampleTableModel::StoredColumn),
                     QString::number(r.UseOgg ? r.OggData.GetSize() : SizeWithoutOgg(s)));
            QCOMPARE(Cell(i, tSampleTableModel::QualityColumn), QString::fromStdString(StoredQualityText(r, '.')));
            QCOMPARE(Cell(i, tSampleTableModel::GradeColumn), QString::fromStdString(GradeText(r, '.')));
            if (r.OggData.GetSize() > 0)
                QCOMPARE(Cell(i, tSampleTableModel::GradeColumn, Qt::ToolTipRole),
                         QString::fromUtf8("SNR " + SnrText(r, '.') + " \u00B7 NMR " + NmrText(r, '.')));
            QCOMPARE(form->SampleListBox->IndexOf(i, tSampleTableModel::TickColumn).data(Qt::CheckStateRole).toInt(),
                     int(r.UseOgg ? Qt::Checked : Qt::Unchecked));
            someGrade = someGrade || r.OggOdg.has_value();
        };
        for (int i = 0; i < int(samples.size()); ++i) verifyRow(i);
        QVERIFY(someGrade);
        QVERIFY(form->Results[0].UseOgg);
        ClickCheckBox(0);
        QVERIFY(!form->Results[0].UseOgg);
        verifyRow(0);
        QCOMPARE(Cell(0, tSampleTableModel::StoredColumn), QString::number(SizeWithoutOgg(*samples[0])));
    }

    // Sorted by any column, the rows keep their samples' ticks, and a tick
    // given on a sorted row goes to its own sample.
    void sortingKeepsTicksWithTheirSamples() {
        Drop({Write("song.xm", BuildXm(Song()))});
        ClickCheckBox(1);  // Pad unticked by hand
        const auto& samples = form->Module->Samples;
        tSampleTable* table = form->SampleListBox;
        const QAbstractItemModel* shown = table->model();
        auto verifyOrder = [&](int column, Qt::SortOrder order) {
            table->sortByColumn(column, order);
            QVariant previous;
            for (int r = 0; r < shown->rowCount(); ++r) {
                const int i = table->Proxy()->mapToSource(shown->index(r, 0)).row();
                const tModSample& s = *samples[size_t(i)];
                QCOMPARE(shown->index(r, tSampleTableModel::NameColumn).data().toString(), ShownSampleName(s.Name));
                QCOMPARE(shown->index(r, tSampleTableModel::TickColumn).data(Qt::CheckStateRole).toInt(),
                         int(form->Results[size_t(i)].UseOgg ? Qt::Checked : Qt::Unchecked));
                const QVariant key = shown->index(r, column).data(tSampleTableModel::kSortRole);
                if (r > 0)
                    QVERIFY2(QVariant::compare(previous, key) != (order == Qt::AscendingOrder ? QPartialOrdering::Greater
                                                                                             : QPartialOrdering::Less),
                             qPrintable(QString::number(column) + " row " + QString::number(r)));
                previous = key;
            }
        };
        for (int column : {int(tSampleTableModel::StoredColumn), int(tSampleTableModel::NameColumn),
                           int(tSampleTableModel::TickColumn), int(tSampleTableModel::GradeColumn)})
            for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) verifyOrder(column, order);
        table->sortByColumn(tSampleTableModel::StoredColumn, Qt::DescendingOrder);
        QVERIFY(table->IndexOf(1, 0).row() != 1 || table->IndexOf(0, 0).row() != 0);  // the order changed
        // A click on Pad's check box, wherever its row stands, ticks Pad.
        ClickCheckBox(1);
        QVERIFY(form->Results[1].UseOgg);
        QVERIFY(table->Checked(1));
        verifyOrder(tSampleTableModel::StoredColumn, Qt::DescendingOrder);
        // T on Hat's row unticks Hat.
        table->setFocus();
        table->setCurrentIndex(table->IndexOf(3, tSampleTableModel::TickColumn));
        QTest::keyClick(table, Qt::Key_T);
        QVERIFY(!form->Results[3].UseOgg);
        QCOMPARE(table->SelectedRow(), 3);
        QCOMPARE(form->NameLabel->text(), QString("Hat  "));
        // The check buttons work on the samples, whatever the order.
        Click(form->CheckNoneButton);
        Click(form->CheckSmallestButton);
        for (int i = 0; i < 4; ++i) QCOMPARE(table->Checked(i), table->Available(i) && CompressedIsSmaller(*samples[size_t(i)], form->Results[size_t(i)]));
        verifyOrder(tSampleTableModel::TickColumn, Qt::AscendingOrder);
    }

    void shortcutsAndMnemonics() {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        nextPath = Write("song.xm", BuildXm(Song()));
        QTest::keyClick(form.get(), Qt::Key_O, Qt::ControlModifier);
        WaitIdle();
        QCOMPARE(lastDialog, form->OpenDialog1);
        QCOMPARE(form->SampleListBox->count(), 4);
        nextPath.clear();
        QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(lastDialog, form->SaveOXMDialog);
        // Alt+N: Check none.
        QVERIFY(form->CountChecked() > 0);
        QTest::keyClick(form.get(), Qt::Key_N, Qt::AltModifier);
        QVERIFY(QTest::qWaitFor([&] { return form->CountChecked() == 0; }, kEventWait));  // a mnemonic clicks as the mouse would, shown
        // Every button, box and labelled field has a mnemonic of its own.
        QStringList letters;
        for (auto* b : form->findChildren<QAbstractButton*>()) {
            if (b->window() != form.get() || form->SampleListBox->isAncestorOf(b)) continue;
            const QKeySequence key = QKeySequence::mnemonic(b->text());
            QVERIFY2(!key.isEmpty(), qPrintable(b->objectName()));
            letters << key.toString();
        }
        letters << QKeySequence::mnemonic(form->PitchCaption->text()).toString();
        QStringList unique = letters;
        unique.removeDuplicates();
        QCOMPARE(unique.size(), letters.size());
    }

    void totalsCountASampleKeptAsStoredAtItsStoredSize() {
        Drop({Write("kept.xm", BuildXm(KeptSamplesSong()))});
        const tModSample& adpcm = *form->Module->Samples[4];
        QCOMPARE(adpcm.RawData.GetSize(), 3000);
        QCOMPARE(adpcm.StoredLength, 16 + 1500);
        int64_t raw = 0;
        for (const auto& s : form->Module->Samples) raw += s->LoadedForm == tModSample::tForm::Adpcm ? s->StoredLength : s->RawData.GetSize();
        QCOMPARE(form->TotalSampleDataLabel->text(), QString::number(raw));
        Click(form->CheckNoneButton);
        QCOMPARE(form->TotalWithOggLabel->text(), QString::number(raw));
        // What a plain save writes holds exactly that much sample data.
        nextPath = tempDir->filePath("plain.xm");
        Click(form->SaveModButton);
        const auto saved = LoadBytes(ReadFileBytes(nextPath.toStdString()));
        int64_t stored = 0;
        for (const auto& s : saved->Samples) stored += s->StoredLength;
        QCOMPARE(stored, raw);
    }

    void aModuleReadOnlyInPartSaysWhichRowsAreNotReadAndTakesNoPassOrTicks() {
        form->Player->SetSink(std::make_unique<tRecordingSink>());
        Drop({Write("broken.xm", CutSong())});  // inside the third sample's block
        QCOMPARE(errors.size(), 1);
        QCOMPARE(form->SampleListBox->count(), 4);
        for (int i : {2, 3}) QCOMPARE(Cell(i, tSampleTableModel::NameColumn, Qt::ToolTipRole), QString("not read: the file ends early"));
        form->SampleListBox->setCurrentRow(3);
        QCOMPARE(Note(), QString("not read: the file ends early"));
        for (int i = 0; i < 2; ++i) QCOMPARE(Cell(i, tSampleTableModel::NameColumn, Qt::ToolTipRole), QString());
        for (QWidget* w : {static_cast<QWidget*>(form->RecompressButton), static_cast<QWidget*>(form->TargetButton),
                           static_cast<QWidget*>(form->CompressButton), static_cast<QWidget*>(form->CheckAllButton),
                           static_cast<QWidget*>(form->CheckNoneButton),
                           static_cast<QWidget*>(form->CheckSmallestButton), static_cast<QWidget*>(form->PlayersButton)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        for (int i = 0; i < 4; ++i) QVERIFY(!form->SampleListBox->Available(i));
        QVERIFY(!form->PassRunning());
        QCOMPARE(form->Results.size(), form->Module->Samples.size());
        for (const tSampleResult& r : form->Results) QCOMPARE(r.OggData.GetSize(), 0);
        // The song's notes are not known, not missing; the song is not played, and its button says why.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(Cell(i, tSampleTableModel::PlayedColumn), QString("not known: the file ends early"));
        QCOMPARE(form->PlayedNotesLabel->text(), QString("not known: the file ends early"));
        QVERIFY(form->PlaySampleButton->isEnabled());
        QVERIFY(!form->PlaySongButton->isEnabled());
        QCOMPARE(form->PlaySongButton->toolTip(),
                 "The song cannot be played: the module could not be read whole (" + errors[0].chopped(1) + ")");
        // A module read whole turns them on again.
        Drop({Write("song.xm", BuildXm(Song()))});
        QVERIFY(form->RecompressButton->isEnabled() && form->CheckAllButton->isEnabled());
        QVERIFY(form->PlaySongButton->isEnabled());
        QCOMPARE(form->PlaySongButton->toolTip(), QString("Play the song (Space with no sample selected)"));
        form->SampleListBox->setCurrentRow(0);
        QCOMPARE(form->PlayedNotesLabel->text(), QString(kNotPlayedText));
    }

    void theWaveformHasALegendAMarginAndJoinsTheValuesOfShortSamples() {
        QCOMPARE(tWaveformView::Legend().size(), size_t(4));
        QCOMPARE(tWaveformView::Legend()[0].Name, QString("original"));
        QCOMPARE(tWaveformView::Legend()[1].Name, QString("decoded"));
        QCOMPARE(tWaveformView::Legend()[2].Name, QString("difference"));
        QCOMPARE(tWaveformView::Legend()[3].Name, QString("loop"));
        tWaveformView view(nullptr);
        view.resize(200, 100);
        const QColor original = tWaveformView::Legend()[0].Colour;
        auto columnHas = [&](const QImage& image, int x, int fromY, int toY) {
            for (int y = fromY; y < toY; ++y)
                if (image.pixelColor(x, y) == original) return true;
            return false;
        };
        // Full scale both ways, many values: strokes from top to bottom, kept inside the margin.
        tModSample loud;
        Bytes square;
        for (int i = 0; i < 2000; ++i) square.push_back(i % 2 ? 255 : 0);
        FillSample(loud, square, false, 8363);
        view.ShowSample(&loud);
        QImage image = view.grab().toImage();
        const int top = tWaveformView::kLegendHeight + tWaveformView::kMargin;
        const int bottom = image.height() - 1 - tWaveformView::kMargin;
        QVERIFY(columnHas(image, 100, top, top + 2));
        QVERIFY(columnHas(image, 100, bottom - 1, bottom + 1));
        QVERIFY(!columnHas(image, 100, tWaveformView::kLegendHeight, top));
        QVERIFY(!columnHas(image, 100, bottom + 1, image.height()));
        // The legend is drawn in the colours of what is drawn: the original
        // alone, without a compressed form or a loop.
        QCOMPARE(view.ShownLegend().size(), size_t(1));
        for (const auto& entry : tWaveformView::Legend()) {
            bool found = false;
            for (int y = 0; y < tWaveformView::kLegendHeight && !found; ++y)
                for (int x = 0; x < image.width() && !found; ++x) found = image.pixelColor(x, y) == entry.Colour;
            QVERIFY2(found == (entry.Name == "original"), qPrintable(entry.Name));
        }
        // Three values: a line joins them, also midway between two.
        tModSample tiny;
        FillSample(tiny, Bytes{0, 255, 0}, false, 8363);
        view.ShowSample(&tiny);
        image = view.grab().toImage();
        bool drawn = false;
        for (int y = top; y <= bottom && !drawn; ++y) drawn = qGray(image.pixel(50, y)) < 230;
        QVERIFY(drawn);
    }

    void theOpenDialogsCompletionListGoesWithIt() {
        QWidget* popup = nullptr;
        form->Dialogs.RunFileDialog = [&](QFileDialog& d) {
            auto* name = d.findChild<QLineEdit*>("fileNameEdit");
            if (name && name->completer()) {
                popup = name->completer()->popup();
                popup->show();  // as it stands when Enter accepts a name
            }
            return QString();
        };
        Click(form->LoadModButton);
        QVERIFY(popup);
        QVERIFY(!popup->isVisible());
    }

    // ----- a window that never surprises

    void theChosenPassItsValueThePlayersAndTheWindowAreKeptAcrossRuns() {
        ClickChoice(form->TargetNmrButton);
        form->TargetNmrEdit->setText("-3");
        form->QualityEdit->SetValue(4);
        form->PlayerActions[3]->setChecked(true);  // libmodplug, as its line in the menu ticks it
        QCOMPARE(form->PlayerActions[3]->objectName(), QString("PlayerAction-libmodplug"));
        form->resize(1100, 760);
        form->move(300, 200);
        QApplication::processEvents();
        form.reset();
        MakeForm();
        QVERIFY(form->TargetNmrButton->isChecked());
        QCOMPARE(form->CompressFields->currentWidget(), form->TargetNmrEdit);
        QCOMPARE(form->TargetNmrEdit->text(), QString("-3"));
        QCOMPARE(form->QualityEdit->text(), QString("4"));
        QCOMPARE(form->ChosenPlayers().Names(), std::vector<std::string>({"libmodplug"}));
        QVERIFY(form->PlayersButton->text().contains("libmodplug"));
        QCOMPARE(form->size(), QSize(1100, 760));
        QCOMPARE(form->pos(), QPoint(300, 200));
        // Maximised, it comes back maximised.
        form->showMaximized();
        QVERIFY(QTest::qWaitFor([&] { return form->isMaximized(); }, kEventWait));
        form.reset();
        MakeForm();
        QVERIFY(QTest::qWaitFor([&] { return form->isMaximized(); }, kEventWait));
        // A value the field refuses is not taken from the settings.
        form.reset();
        QSettings("Tarvex", "Tarvex").setValue("compress/quality", 12);
        QSettings("Tarvex", "Tarvex").setValue("compress/pass", "nonsense");
        MakeForm();
        QCOMPARE(form->QualityEdit->text(), QString("0"));
        QVERIFY(form->RecompressButton->isChecked());  // nor a pass it does not know: the first one
        QVERIFY(errors.isEmpty());
    }

    void anOpenRunsThePassChosenAndShown_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("level");
        QTest::newRow("quality") << "RecompressButton" << "2.5" << "2.5";
        QTest::newRow("SNR") << "TargetButton" << "25" << "target 25 dB";
        QTest::newRow("NMR") << "TargetNmrButton" << "-3" << "target NMR -3 dB";
    }
    void anOpenRunsThePassChosenAndShown() {
        QFETCH(QString, choice);
        QFETCH(QString, value);
        QFETCH(QString, level);
        auto* button = form->findChild<QRadioButton*>(choice);
        QVERIFY(button);
        ClickChoice(button);
        auto* field = qobject_cast<tFloatEdit*>(form->CompressFields->currentWidget());
        field->setText(value);
        form->QualityEdit->SetValue(9);  // hidden unless chosen: never the open's quality
        if (choice == "RecompressButton") form->QualityEdit->setText(value);
        Drop({Write("song.xm", BuildXm(Song()))});
        QVERIFY(errors.isEmpty());
        QCOMPARE(form->QualityLevelLabel->text(), level);
        for (const tSampleResult& r : form->Results)
            if (r.Outcome.Kind == tSampleOutcome::Encoded) QVERIFY(r.Outcome.Quality != 9.0f);
        QVERIFY(form->Results[0].Outcome.Kind == tSampleOutcome::Encoded);
        QVERIFY(!form->Unsaved());
    }

    void theDetailsAndThePictureShowTheSelectedRow() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        XmPlan plan = KeptSamplesSong();
        for (int i = 0; i < 30; ++i)
            plan.instruments.push_back(InstrumentPlan{{ToneSample("more " + std::to_string(i), 400 + 10 * i, false, 7)}});
        // Shown last sample first: the row at the top is the last sample.
        form->SampleListBox->sortByColumn(tSampleTableModel::IndexColumn, Qt::DescendingOrder);
        form->Workers = 1;
        HoldAt({0});
        emit form->JvDragDrop1->Drop({Write("many.xm", BuildXm(plan))}, QPoint());
        QVERIFY(WaitHeld());
        const int last = form->SampleListBox->count() - 1;
        QCOMPARE(form->SampleListBox->SelectedRow(), last);
        QCOMPARE(form->SampleListBox->verticalScrollBar()->value(), 0);
        QCOMPARE(form->NameLabel->text(), QString("more 29"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(400 + 10 * 29));
        QVERIFY(form->PlaySampleButton->isEnabled());
        // The pass works on another sample: the details and the picture stay.
        QVERIFY(QTest::qWaitFor([&] { return form->RowView(0).Encoding; }, kEventWait));
        QCOMPARE(form->NameLabel->text(), QString("more 29"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(400 + 10 * 29));
        QCOMPARE(form->SampleListBox->verticalScrollBar()->value(), 0);
        // Esc stops it; they stay still.
        QTest::keyClick(form.get(), Qt::Key_Escape);
        Release();
        WaitIdle();
        QCOMPARE(form->SampleListBox->SelectedRow(), last);
        QCOMPARE(form->NameLabel->text(), QString("more 29"));
        QCOMPARE(form->WaveformView->Original().size(), size_t(400 + 10 * 29));
        // Ctrl+Tab leaves the selection and the current row together.
        tSampleTable* table = form->SampleListBox;
        table->setFocus();
        QKeyEvent ctrlTab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier);
        QApplication::sendEvent(table, &ctrlTab);
        QVERIFY(!ctrlTab.isAccepted());
        QCOMPARE(table->SelectedRow(), last);
        QCOMPARE(table->Proxy()->mapToSource(table->currentIndex()).row(), last);
        // An empty sample says so in the picture; a sample with values does not.
        table->setCurrentRow(2);
        QCOMPARE(form->NameLabel->text(), QString("empty"));
        QCOMPARE(form->WaveformView->Message(), QString("Empty sample: it holds no values"));
        table->setCurrentRow(0);
        QVERIFY(form->WaveformView->Message().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void theTableHoldsStillDuringAPassAndSortsAtItsEnd() {
        tSampleTable* table = form->SampleListBox;
        // By stored bytes: before the pass every sample counts raw; after
        // it the shrunk ones come first.
        table->sortByColumn(tSampleTableModel::StoredColumn, Qt::AscendingOrder);
        form->Workers = 1;  // the largest first: 0, 1, 3, 2
        HoldAt({1});
        emit form->JvDragDrop1->Drop({Write("song.xm", BuildXm(Song()))}, QPoint());
        QVERIFY(WaitHeld());
        auto order = [&] {
            QList<int> rows;
            for (int place = 0; place < table->count(); ++place) rows << table->RowShownAt(place);
            return rows;
        };
        const QList<int> before = order();
        QCOMPARE(before, QList<int>({2, 3, 0, 1}));  // 100, 5000, 6000, 6000 bytes
        QVERIFY(QTest::qWaitFor([&] { return form->PassProgressBar->value() == 1; }, kEventWait));  // sample 0 shrank
        QVERIFY(form->SampleListBox->Model()->StoredSize(0) < 5000);
        QCOMPARE(order(), before);
        Release();
        WaitIdle();
        const QList<int> after = order();
        QVERIFY(after != before);
        for (int place = 1; place < table->count(); ++place)
            QVERIFY(form->SampleListBox->Model()->StoredSize(after[place - 1]) <=
                    form->SampleListBox->Model()->StoredSize(after[place]));
        QCOMPARE(table->verticalScrollBar()->value(), 0);
        QVERIFY(errors.isEmpty());
    }

    void tabLeavesTheTableSpacePlaysAndTTicks() {
        auto* sink = new tRecordingSink;
        form->Player->SetSink(std::unique_ptr<tAudioSink>(sink));
        Drop({Write("song.xm", BuildXm(PlayableSong()))});
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        tSampleTable* table = form->SampleListBox;
        table->setFocus();
        table->setCurrentIndex(table->IndexOf(0, tSampleTableModel::TickColumn));
        // The space bar plays and stops on every column, the tick's too; it ticks nothing.
        const bool ticked = table->Checked(0);
        for (int column : {int(tSampleTableModel::TickColumn), int(tSampleTableModel::NameColumn)}) {
            table->setCurrentIndex(table->IndexOf(0, column));
            QTest::keyClick(table, Qt::Key_Space);
            QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Sample);
            QTest::keyClick(table, Qt::Key_Space);
            QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
            QCOMPARE(table->Checked(0), ticked);
        }
        // T ticks and unticks the selected row, as a click on its box does.
        QTest::keyClick(table, Qt::Key_T);
        QCOMPARE(table->Checked(0), !ticked);
        QVERIFY(form->Unsaved());
        QTest::keyClick(table, Qt::Key_T);
        QCOMPARE(table->Checked(0), ticked);
        QCOMPARE(form->Player->Playing(), tPlayer::tWhat::Nothing);
        // The current cell is framed while the table has the focus.
        auto darkestOfTopEdge = [&] {
            const QRect r = table->visualRect(table->currentIndex());
            const QImage image = table->viewport()->grab(QRect(r.left(), r.top(), r.width(), 1)).toImage();
            int darkest = 255;
            for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, 0)));
            return darkest;
        };
        table->setCurrentIndex(table->IndexOf(0, tSampleTableModel::NameColumn));
        const int framed = darkestOfTopEdge();
        // Tab leaves the table (the current cell stays), Shift+Tab comes back.
        QTest::keyClick(table, Qt::Key_Tab);
        QVERIFY(!table->hasFocus());
        QCOMPARE(table->currentIndex().column(), int(tSampleTableModel::NameColumn));
        QVERIFY(darkestOfTopEdge() > framed + 40);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QVERIFY(table->hasFocus());
        QCOMPARE(table->SelectedRow(), 0);
        QVERIFY(errors.isEmpty());
    }

    void aPlayersChoiceOfPlainXmRefusesTicksAndSaysWhy() {
        Drop({Write("song.xm", BuildXm(Song()))});
        QVERIFY(form->CountChecked() > 0);
        const QColor plain = form->palette().color(QPalette::WindowText);
        ChoosePlayer(tModulePlayer::Libmodplug);
        QCOMPARE(form->CountChecked(), 0);
        const QString label = form->PlayersLabel->text();
        QVERIFY2(label.startsWith("All deltas for libmodplug: "), qPrintable(label));
        QCOMPARE(form->PlayersLabel->palette().color(QPalette::WindowText), plain);  // information, not a problem
        // A click on a check box, T, Check all and Check Smallest: no tick, the reason said.
        const QString why = "No sample takes a tick: for libmodplug the module is saved as plain XM";
        ClickCheckBox(0);
        QCOMPARE(form->CountChecked(), 0);
        QVERIFY2(form->StatusLabel->text().startsWith(why), qPrintable(form->StatusLabel->text()));
        QCOMPARE(form->PlayersLabel->text(), label);
        form->StatusLabel->clear();
        form->SampleListBox->setFocus();
        QTest::keyClick(form->SampleListBox, Qt::Key_T);
        QCOMPARE(form->CountChecked(), 0);
        QVERIFY(form->StatusLabel->text().startsWith(why));
        for (QPushButton* b : {form->CheckAllButton, form->CheckSmallestButton}) {
            form->StatusLabel->clear();
            Click(b);
            QCOMPARE(form->CountChecked(), 0);
            QVERIFY2(form->StatusLabel->text().startsWith(why), qPrintable(b->objectName()));
            QCOMPARE(form->PlayersLabel->text(), label);
        }
        form->StatusLabel->clear();
        Click(form->CheckNoneButton);
        QVERIFY(form->StatusLabel->text().isEmpty());
        QCOMPARE(form->PlayersLabel->text(), label);
        nextPath.clear();
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveXMDialog);
        // Any player again: the Ogg samples libmodplug would play as noise are a real problem, said in red.
        ChoosePlayer(tModulePlayer::Libmodplug);
        QVERIFY(form->CountChecked() > 0);
        QVERIFY2(form->PlayersLabel->text().contains("libmodplug"), qPrintable(form->PlayersLabel->text()));
        QVERIFY(form->PlayersLabel->palette().color(QPalette::WindowText) != plain);
        QVERIFY(errors.isEmpty());
    }

    void savingSaysWhatItWroteAndNeverProposesTheOpenedFile() {
        const QString path = Write("song.xm", BuildXm(Song()));
        Drop({path});
        // All deltas: the XM dialog, with a name of its own beside the opened file.
        Click(form->CheckNoneButton);
        nextPath.clear();
        Click(form->SaveModButton);
        QCOMPARE(lastDialog, form->SaveXMDialog);
        QCOMPARE(QFileInfo(form->SaveXMDialog->selectedFiles().value(0)).fileName(), QString("song-2.xm"));
        Write("song-2.xm", {});
        Click(form->SaveModButton);
        QCOMPARE(QFileInfo(form->SaveXMDialog->selectedFiles().value(0)).fileName(), QString("song-3.xm"));
        // Ticked: the OXM beside it, a name the opened file does not have.
        Click(form->CheckSmallestButton);
        nextPath = tempDir->filePath("out.oxm");
        Click(form->SaveModButton);
        QCOMPARE(QFileInfo(form->SaveOXMDialog->selectedFiles().value(0)).fileName(), QString("song.oxm"));
        const QString saved = "Saved out.oxm: " + QString::number(QFileInfo(nextPath).size()) + " bytes, song grade ";
        QVERIFY2(form->StatusLabel->text().startsWith(saved), qPrintable(form->StatusLabel->text()));
        // The song's grade follows once known.
        QVERIFY(QTest::qWaitFor([&] { return !form->StatusLabel->text().endsWith("grading\u2026"); }, kEventWait));
        QCOMPARE(form->StatusLabel->text(), saved + form->SongGradeLabel->text());
        // An OXM opened and ticked as loaded proposes a new name too.
        Drop({nextPath});
        QVERIFY(form->CountChecked() > 0);
        nextPath.clear();
        Click(form->SaveModButton);
        QCOMPARE(QFileInfo(form->SaveOXMDialog->selectedFiles().value(0)).fileName(), QString("out-2.oxm"));
        QVERIFY(errors.isEmpty());
    }

    void askedExactlyWhenSavingWouldWriteSomethingElse() {
        const QString a = Write("a.xm", BuildXm(Song())), b = Write("b.xm", BuildXm(Song()));
        Drop({a});
        QVERIFY(!form->Unsaved());
        // Plain XM for libmodplug writes the file as it is on disk: nothing to ask.
        ChoosePlayer(tModulePlayer::Libmodplug);
        QCOMPARE(form->CountChecked(), 0);
        QVERIFY(!form->Unsaved());
        // Back to any player: the ticks the open left, nothing to ask.
        ChoosePlayer(tModulePlayer::Libmodplug);
        QVERIFY(form->CountChecked() > 0);
        QVERIFY(!form->Unsaved());
        Drop({b});
        QVERIFY(questions.isEmpty());
        // A tick changed, and changed back.
        ClickCheckBox(0);
        QVERIFY(form->Unsaved());
        ClickCheckBox(0);
        QVERIFY(!form->Unsaved());
        // The same pass again writes the same bytes; another quality does not.
        Compress(form->RecompressButton);
        QVERIFY(!form->Unsaved());
        form->QualityEdit->setText("5");
        Compress(form->RecompressButton);
        QVERIFY(form->Unsaved());
        answer = tUnsavedAnswer::Cancel;
        QVERIFY(!form->close());
        QCOMPARE(questions, QStringList({"The changes to b.xm are not saved. Save them before closing?"}));
        // Saved: the file on disk is what Save writes; asked no more.
        nextPath = tempDir->filePath("b5.oxm");
        Click(form->SaveModButton);
        QVERIFY(!form->Unsaved());
        ClickCheckBox(0);
        QVERIFY(form->Unsaved());
        ClickCheckBox(0);
        QVERIFY(!form->Unsaved());
        QVERIFY(form->close());
        QCOMPARE(questions.size(), 1);
        QVERIFY(errors.isEmpty());
    }

    void afterASplitterDragTheTableTakesTheGrowthAndTheScaleNeverOverlaps() {
        Drop({Write("song.xm", BuildXm(Song()))});
        QApplication::processEvents();
        // The handle between the table and the right-hand column, dragged 60 px left.
        QSplitterHandle* handle = form->MainSplitter->handle(1);
        const QPoint middle(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, middle);
        QMouseEvent move(QEvent::MouseMove, QPointF(middle - QPoint(60, 0)), handle->mapToGlobal(QPointF(middle - QPoint(60, 0))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, middle - QPoint(60, 0));
        QApplication::processEvents();
        const int side = form->MainSplitter->widget(1)->width(), table = form->SampleListBox->width();
        form->resize(form->width() + 300, form->height() + 100);
        QApplication::processEvents();
        QCOMPARE(form->MainSplitter->widget(1)->width(), side);
        QCOMPARE(form->SampleListBox->width(), table + 300);
        // The difference lane's scale at every height the picture takes: no
        // two labels overlap, and 0 dB and the floor are always named.
        form->SampleListBox->setCurrentRow(0);
        for (int down : {0, 150, 300, 450}) {
            const QList<int> sizes = form->ListSplitter->sizes();
            form->ListSplitter->setSizes({sizes[0] + sizes[1] - 200 - down, 200 + down});
            QApplication::processEvents();
            const auto labels = form->WaveformView->DifferenceLabels();
            QVERIFY2(labels.size() >= 2, qPrintable(QString::number(form->WaveformView->height())));
            QCOMPARE(labels.front().Db, 0);
            QCOMPARE(labels.back().Db, int(tWaveformView::kFloorDb));
            for (size_t i = 1; i < labels.size(); ++i) QVERIFY(!labels[i].Box.intersects(labels[i - 1].Box));
            if (down == 450) QCOMPARE(labels.size(), size_t(4));
        }
    }

};

int main(int argc, char** argv) {
    tApplication app(argc, argv);
    WindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
