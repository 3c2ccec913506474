// The window's controls and their layout: along the top the file, the
// players and a running pass; below, left, the sample table over the player
// and its picture, and right the pass's controls, the module's totals and
// the selected sample's details. The table and the picture take what the
// window grows by; the splitters' places and the table's column widths are
// kept across runs.
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>

#include "core/decide/Players.h"
#include "window/Unit1.h"

namespace {

// Where QSettings keeps the layout.
constexpr const char* kOrganisation = "Tarvex";
constexpr const char* kApplication = "Tarvex";
constexpr const char* kMainSplitterKey = "window/mainSplitter";
constexpr const char* kListSplitterKey = "window/listSplitter";
constexpr const char* kTableKey = "window/sampleTable";
constexpr const char* kGeometryKey = "window/geometry";
constexpr const char* kPassKey = "compress/pass";
constexpr const char* kPlayersKey = "compress/players";

// The right-hand column's width at first.
constexpr int kSideWidth = 340;

template <class T>
T* Named(T* control, const char* name, const char* tip = nullptr) {
    control->setObjectName(name);
    if (tip) control->setToolTip(QString::fromUtf8(tip));
    return control;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, const char* tip = nullptr) {
    return Named(new QPushButton(QString::fromUtf8(text), parent), name, tip);
}

QLabel* Caption(QWidget* parent, const char* name, const char* text) {
    return Named(new QLabel(QString::fromUtf8(text), parent), name);
}

tElidedLabel* Value(QWidget* parent, const char* name, int lines = 1) {
    return Named(new tElidedLabel(parent, lines), name);
}

// A button as wide as the widest of its captions, so that a change of
// caption moves nothing.
void WidthForCaptions(QPushButton* button, const QStringList& captions) {
    const QString now = button->text();
    int width = 0;
    for (const QString& caption : captions) {
        button->setText(caption);
        width = std::max(width, button->sizeHint().width());
    }
    button->setText(now);
    button->setFixedWidth(width);
}

QFormLayout* Form(QGroupBox* box) {
    auto* form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(4);
    return form;
}

}  // namespace

void TForm1::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addWidget(BuildTopRow());

    MainSplitter = Named(new QSplitter(Qt::Horizontal, this), "MainSplitter");
    ListSplitter = Named(new QSplitter(Qt::Vertical, MainSplitter), "ListSplitter");
    ListSplitter->addWidget(BuildTablePane());
    ListSplitter->addWidget(BuildPlayerBox());
    MainSplitter->addWidget(ListSplitter);
    MainSplitter->addWidget(BuildSideColumn());
    for (QSplitter* splitter : {MainSplitter, ListSplitter}) {
        splitter->setChildrenCollapsible(false);
        splitter->setHandleWidth(6);
    }
    // Growing, the table and the player take the width; both share the height.
    MainSplitter->setStretchFactor(0, 1);
    MainSplitter->setStretchFactor(1, 0);
    ListSplitter->setStretchFactor(0, 1);
    ListSplitter->setStretchFactor(1, 1);
    layout->addWidget(MainSplitter, 1);
    StatusLabel = Value(this, "StatusLabel");
    layout->addWidget(StatusLabel);
}

QWidget* TForm1::BuildTopRow() {
    auto* row = Named(new QWidget(this), "TopRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    LoadModButton = Button(row, "LoadModButton", "&Load", "Open a module (Ctrl+O), or drop one on the window");
    SaveModButton = Button(row, "SaveModButton", "&Save", "Save the module with the ticked samples as Ogg (Ctrl+S)");
    PlayersButton = Button(row, "PlayersButton", "&For players: any");
    PlayersLabel = Value(row, "PlayersLabel", 2);
    PassProgressBar = Named(new QProgressBar(row), "PassProgressBar");
    StopButton = Button(row, "StopButton", kStopCaption,
                        "End the pass: the running encoders stop, the samples done keep their new forms (Esc)");
    layout->addWidget(LoadModButton);
    layout->addWidget(SaveModButton);
    layout->addSpacing(10);
    layout->addWidget(PlayersButton);
    // While a pass runs, its bar stands where the players' verdict does (a
    // verdict known again once the pass is done).
    layout->addWidget(PlayersLabel, 1);
    layout->addWidget(PassProgressBar, 1);
    layout->addWidget(StopButton);
    // The menu's arrow at the button's right end; the chosen players elided before it.
    PlayersButton->setFixedWidth(PlayersButton->fontMetrics().horizontalAdvance("For players: libxmp 4.6, libxmp 4.5") + 40);
    WidthForCaptions(StopButton, {kStopCaption, QString::fromUtf8(kStoppingCaption)});
    // Two lines always, so that the row keeps its height whatever it says.
    PlayersLabel->setMinimumHeight(2 * PlayersLabel->fontMetrics().lineSpacing());
    PlayersLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // And as tall while the pass's bar stands in its place.
    row->setMinimumHeight(std::max(PlayersLabel->minimumHeight(), LoadModButton->sizeHint().height()));
    return row;
}

QWidget* TForm1::BuildTablePane() {
    auto* pane = Named(new QWidget(this), "TablePane");
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    CheckAllButton = Button(pane, "CheckAllButton", "Check &all", "Tick every sample that has an Ogg form");
    CheckNoneButton = Button(pane, "CheckNoneButton", "Check &none", "Store every sample as deltas");
    CheckSmallestButton = Button(pane, "CheckSmallestButton", "Check S&mallest",
                                 "Tick the samples whose Ogg form is smaller than their deltas");
    buttons->addWidget(CheckAllButton);
    buttons->addWidget(CheckNoneButton);
    buttons->addWidget(CheckSmallestButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    SampleListBox = Named(new tSampleTable(pane), "SampleListBox");
    SampleListBox->SetPlaceholder("Drop an XM or OXM module here, or Load one (Ctrl+O)");
    layout->addWidget(SampleListBox, 1);
    return pane;
}

QWidget* TForm1::BuildPlayerBox() {
    PlayerGroupBox = Named(new QGroupBox("Listen", this), "PlayerGroupBox");
    auto* layout = new QVBoxLayout(PlayerGroupBox);
    layout->setSpacing(6);
    PlaySampleButton = Button(PlayerGroupBox, "PlaySampleButton", "&Play sample",
                              "Play the selected sample at the pitch beside, looping as it loops (Space)");
    PitchCaption = Caption(PlayerGroupBox, "PitchCaption", "P&itch:");
    NoteComboBox = Named(new QComboBox(PlayerGroupBox), "NoteComboBox",
                         "The note the sample plays at: the header's C-4, or any other (the notes the song "
                         "plays it with are marked)");
    PlaySongButton = Button(PlayerGroupBox, "PlaySongButton", "Pla&y song");
    ABButtonA = Button(PlayerGroupBox, "ABButtonA", "A: as it &was", "Hear the sample or the song as it was loaded");
    ABButtonB = Button(PlayerGroupBox, "ABButtonB", "B: as it will &be saved",
                       "Hear it as it will be saved: the ticked samples' Ogg forms (switches in place)");
    PlayerLabel = Value(PlayerGroupBox, "PlayerLabel");
    WaveformView = new tWaveformView(PlayerGroupBox);
    WaveformView->setObjectName("WaveformView");

    WidthForCaptions(PlaySampleButton, {"&Play sample", "Stop sam&ple"});
    WidthForCaptions(PlaySongButton, {"Pla&y song", "Stop son&g"});
    // The pitch box as wide as its longest line ("C#4 · 16726 Hz (highest played)"), whatever the sample.
    NoteComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    NoteComboBox->setMinimumContentsLength(30);
    NoteComboBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A and B side by side, as wide as each other.
    const int ab = std::max(ABButtonA->sizeHint().width(), ABButtonB->sizeHint().width());
    ABButtonA->setFixedWidth(ab);
    ABButtonB->setFixedWidth(ab);

    auto* play = new QHBoxLayout;
    play->setSpacing(6);
    play->addWidget(PlaySampleButton);
    play->addSpacing(6);
    play->addWidget(PitchCaption);
    play->addWidget(NoteComboBox);
    play->addSpacing(6);
    play->addWidget(PlaySongButton);
    play->addStretch(1);
    auto* ab_row = new QHBoxLayout;
    ab_row->setSpacing(6);
    ab_row->addWidget(ABButtonA);
    ab_row->addWidget(ABButtonB);
    ab_row->addSpacing(6);
    ab_row->addWidget(PlayerLabel, 1);
    layout->addLayout(play);
    layout->addLayout(ab_row);
    layout->addWidget(WaveformView, 1);
    WaveformView->setMinimumHeight(160);
    return PlayerGroupBox;
}

// Compressing: the four passes, the chosen one's value and its button.
QGroupBox* TForm1::BuildCompressBox(QWidget* side) {
    CompressGroupBox = Named(new QGroupBox("Compress", side), "CompressGroupBox");
    auto* compress = new QVBoxLayout(CompressGroupBox);
    compress->setSpacing(4);
    RecompressButton = Named(new QRadioButton("&Recompress at new quality", CompressGroupBox), "RecompressButton",
                             "Every sample at the quality beside, -1 to 10");
    TargetButton = Named(new QRadioButton("Compress to &target", CompressGroupBox), "TargetButton",
                         "Per sample, the lowest quality whose signal-to-noise ratio reaches the floor beside");
    TargetNmrButton = Named(new QRadioButton("&Compress to NMR (dB)", CompressGroupBox), "TargetNmrButton",
                            "Per sample, the lowest quality whose noise stays this far under what the sample masks "
                            "(mean noise-to-mask ratio), with no band lost");
    GradeButton = Named(new QRadioButton("Compress to gra&de", CompressGroupBox), "GradeButton",
                        "Per sample, the qualities for which the whole song, rendered and graded by PEAQ against the "
                        "original, grades at least the grade beside, in the fewest bytes the search finds");
    for (QRadioButton* choice : {RecompressButton, TargetButton, TargetNmrButton, GradeButton})
        compress->addWidget(choice);
    CompressValueLabel = Caption(CompressGroupBox, "CompressValueLabel", "Quality (-1 to 10)");
    CompressFields = Named(new QStackedWidget(CompressGroupBox), "CompressFields");
    QualityEdit = Named(new tFloatEdit(CompressFields), "QualityEdit",
                        "Quality -1 to 10; Enter recompresses (during a pass it holds from the next sample on)");
    TargetSnrEdit = Named(new tFloatEdit(CompressFields), "TargetSnrEdit",
                          "A floor in dB for every sample; Enter compresses to it");
    TargetNmrEdit = Named(new tFloatEdit(CompressFields), "TargetNmrEdit",
                          "A perceptual floor in dB (mean noise-to-mask ratio) for every sample; Enter compresses to it");
    GradeEdit = Named(new tFloatEdit(CompressFields), "GradeEdit",
                      "A grade for the song from -3 to 0 (0 imperceptible, -1 perceptible but not annoying); Enter "
                      "compresses to it");
    for (tFloatEdit* field : {QualityEdit, TargetSnrEdit, TargetNmrEdit, GradeEdit}) CompressFields->addWidget(field);
    CompressFields->setFixedWidth(QualityEdit->fontMetrics().horizontalAdvance("-0.125") + 24);
    CompressFields->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    CompressButton = Button(CompressGroupBox, "CompressButton", "Compr&ess", "Run the chosen pass (Enter in the field)");
    auto* value = new QHBoxLayout;
    value->setSpacing(6);
    value->addWidget(CompressValueLabel, 1);
    value->addWidget(CompressFields);
    value->addWidget(CompressButton);
    compress->addLayout(value);
    ExternalEncoderCheckBox = Named(new QCheckBox("Use the e&xternal encoder (oggenc)", CompressGroupBox),
                                    "ExternalEncoderCheckBox",
                                    "Run the oggenc program for each sample, through work files, instead of "
                                    "libvorbisenc in Tarvex itself: the same bytes, more slowly");
    compress->addWidget(ExternalEncoderCheckBox);
    return CompressGroupBox;
}

// The module's totals, the song's grade and the quality of the last pass.
QGroupBox* TForm1::BuildModuleBox(QWidget* side) {
    SongGroupBox = Named(new QGroupBox("Module", side), "SongGroupBox");
    QFormLayout* totals = Form(SongGroupBox);
    TotalSampleDataCaption = Caption(SongGroupBox, "TotalSampleDataCaption", "Total Raw Sample Data:");
    TotalSampleDataLabel = Value(SongGroupBox, "TotalSampleDataLabel");
    TotalWithOggCaption = Caption(SongGroupBox, "TotalWithOggCaption", "Total With Ogg");
    TotalWithOggLabel = Value(SongGroupBox, "TotalWithOggLabel");
    PercentSavingsCaption = Caption(SongGroupBox, "PercentSavingsCaption", "Percent Savings:");
    PercentSavingsLabel = Value(SongGroupBox, "PercentSavingsLabel");
    SongGradeCaption = Caption(SongGroupBox, "SongGradeCaption", "Song grade:");
    SongGradeLabel = Named(Value(SongGroupBox, "SongGradeLabel"), "SongGradeLabel",
                           "The song as it would be saved against the song as loaded, both rendered by libopenmpt, "
                           "graded by PEAQ: 0 imperceptible, -1 perceptible but not annoying, -2 slightly annoying, "
                           "-3 annoying, -4 very annoying");
    QualityLevelCaption = Caption(SongGroupBox, "QualityLevelCaption", "Quality Level:");
    // "grade -0.61, short of -0.5 even at q10" takes two lines.
    QualityLevelLabel = Value(SongGroupBox, "QualityLevelLabel", 2);
    QualityLevelCaption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    totals->addRow(TotalSampleDataCaption, TotalSampleDataLabel);
    totals->addRow(TotalWithOggCaption, TotalWithOggLabel);
    totals->addRow(PercentSavingsCaption, PercentSavingsLabel);
    totals->addRow(SongGradeCaption, SongGradeLabel);
    totals->addRow(QualityLevelCaption, QualityLevelLabel);
    return SongGroupBox;
}

// The selected sample's details.
QGroupBox* TForm1::BuildSampleBox(QWidget* side) {
    SampleGroupBox = Named(new QGroupBox("Sample Data", side), "SampleGroupBox");
    QFormLayout* details = Form(SampleGroupBox);
    const struct {
        QLabel** caption;
        const char* captionName;
        const char* text;
        tElidedLabel** value;
        const char* valueName;
    } rows[] = {
        {&NameCaption, "NameCaption", "Name:", &NameLabel, "NameLabel"},
        {&LengthCaption, "LengthCaption", "Length:", &LengthLabel, "LengthLabel"},
        {&OggedDataSizeCaption, "OggedDataSizeCaption", "Ogged Data Size:", &OggedDataSizeLabel, "OggedDataSizeLabel"},
        {&DataStartOffsetCaption, "DataStartOffsetCaption", "Data Start Offset:", &DataStartOffSetLabel,
         "DataStartOffSetLabel"},
        {&BitsCaption, "BitsCaption", "Bits:", &BitsLabel, "BitsLabel"},
        {&SampleRateCaption, "SampleRateCaption", "Sample Rate:", &SampleRateLabel, "SampleRateLabel"},
        {&PlayedNotesCaption, "PlayedNotesCaption", "Played notes:", &PlayedNotesLabel, "PlayedNotesLabel"},
        {&EncoderRateCaption, "EncoderRateCaption", "Encoder rate:", &EncoderRateLabel, "EncoderRateLabel"},
        {&QualitySnrCaption, "QualitySnrCaption", "Quality and grade:", &QualitySnrLabel, "QualitySnrLabel"},
    };
    for (const auto& row : rows) {
        *row.caption = Caption(SampleGroupBox, row.captionName, row.text);
        *row.value = Value(SampleGroupBox, row.valueName);
        details->addRow(*row.caption, *row.value);
    }
    // The note takes up to three lines, only as many as it needs.
    NoteCaption = Caption(SampleGroupBox, "NoteCaption", "Note:");
    NoteLabel = Value(SampleGroupBox, "NoteLabel", 3);
    NoteCaption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    details->addRow(NoteCaption, NoteLabel);
    return SampleGroupBox;
}

QWidget* TForm1::BuildSideColumn() {
    auto* side = Named(new QWidget(this), "SideColumn");
    auto* layout = new QVBoxLayout(side);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(BuildCompressBox(side));
    layout->addWidget(BuildModuleBox(side));
    layout->addWidget(BuildSampleBox(side));
    // The boxes as tall as what they hold; the room left stays below them.
    for (QGroupBox* box : {CompressGroupBox, SongGroupBox, SampleGroupBox})
        box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addStretch(1);
    return side;
}

// Tab goes along the top, through the table and its buttons, the player,
// then the pass's controls.
void TForm1::SetTabOrder() {
    QWidget* const order[] = {
        LoadModButton,      SaveModButton,   PlayersButton,   StopButton,      SampleListBox,
        CheckAllButton,     CheckNoneButton, CheckSmallestButton, PlaySampleButton, NoteComboBox,
        PlaySongButton,     ABButtonA,       ABButtonB,       RecompressButton, TargetButton,
        TargetNmrButton,    GradeButton,     QualityEdit,     TargetSnrEdit,   TargetNmrEdit,
        GradeEdit,          CompressButton,  ExternalEncoderCheckBox,
    };
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

namespace {

// The Compress box's choices and fields as the settings name them.
struct tPassSetting {
    const char* Name;
    QRadioButton* TForm1::*Choice;
    tFloatEdit* TForm1::*Field;
};
const tPassSetting kPassSettings[] = {
    {"quality", &TForm1::RecompressButton, &TForm1::QualityEdit},
    {"snr", &TForm1::TargetButton, &TForm1::TargetSnrEdit},
    {"nmr", &TForm1::TargetNmrButton, &TForm1::TargetNmrEdit},
    {"grade", &TForm1::GradeButton, &TForm1::GradeEdit},
};

QString FieldKey(const tPassSetting& pass) { return QString("compress/") + pass.Name; }

}  // namespace

void TForm1::SaveLayout() const {
    QSettings settings(kOrganisation, kApplication);
    settings.setValue(kMainSplitterKey, MainSplitter->saveState());
    settings.setValue(kListSplitterKey, ListSplitter->saveState());
    settings.setValue(kTableKey, SampleListBox->horizontalHeader()->saveState());
    settings.setValue(kGeometryKey, saveGeometry());
    for (const tPassSetting& pass : kPassSettings) {
        if ((this->*pass.Choice)->isChecked()) settings.setValue(kPassKey, pass.Name);
        settings.setValue(FieldKey(pass), (this->*pass.Field)->GoodValue());
    }
    QStringList players;
    for (const std::string& name : ChosenPlayers().Names()) players << QString::fromStdString(name);
    settings.setValue(kPlayersKey, players);
}

void TForm1::RestoreLayout() {
    // At first: the right-hand column at its width, the table and the player
    // sharing the height.
    MainSplitter->setSizes({width() - kSideWidth, kSideWidth});
    ListSplitter->setSizes({300, 340});
    QSettings settings(kOrganisation, kApplication);
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    MainSplitter->restoreState(settings.value(kMainSplitterKey).toByteArray());
    ListSplitter->restoreState(settings.value(kListSplitterKey).toByteArray());
    QHeaderView* header = SampleListBox->horizontalHeader();
    if (header->restoreState(settings.value(kTableKey).toByteArray()))
        SampleListBox->sortByColumn(header->sortIndicatorSection(), header->sortIndicatorOrder());
    // A value the field would refuse is not taken.
    const QString chosen = settings.value(kPassKey).toString();
    for (const tPassSetting& pass : kPassSettings) {
        tFloatEdit* field = this->*pass.Field;
        bool ok = false;
        const double value = settings.value(FieldKey(pass)).toDouble(&ok);
        if (ok && field->Allowed(value)) field->SetValue(value);
        if (chosen == pass.Name) Choose(this->*pass.Choice);
    }
    const QStringList players = settings.value(kPlayersKey).toStringList();
    for (size_t i = 0; i < std::size(kPlayers); ++i)
        PlayerActions[i]->setChecked(players.contains(QString::fromUtf8(PlayerName(kPlayers[i]))));
    ShowChosenPlayers();
}
