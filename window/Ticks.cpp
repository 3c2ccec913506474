// The ticks (which samples are saved as Ogg) and the players the module is
// written for: the players menu, the ticks a pass leaves for them, and the
// label naming the players that would misplay the module.
#include "window/FormCommon.h"

#include <QMenu>
#include <algorithm>

#include "core/decide/PlayerLimits.h"
#include "core/decide/Reason.h"
#include "core/decide/Savings.h"

using namespace form;

namespace {

const QColor kTroubleColour(0xa0, 0x00, 0x00);

// A player's line in the players menu.
const char* PlayerChoiceText(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt: return "libopenmpt (and libopenmpt-modplug)";
        case tModulePlayer::Libxmp: return "libxmp 4.6 or later";
        case tModulePlayer::Libxmp45: return "For libxmp &4.5: all Ogg or none";
        case tModulePlayer::Libmodplug: return "libmodplug (SDL2_mixer in Debian 12): plain XM";
        case tModulePlayer::Dumb: return "DUMB: plain XM";
    }
    return "";
}

const char* PlayerChoiceTip(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt:
        case tModulePlayer::Libxmp: return "Plays every sample as Ogg or deltas: nothing changes for it";
        case tModulePlayer::Libxmp45:
            return "libxmp 4.5 (Debian 12's, and many games') misplays delta samples beside Ogg ones: "
                   "store every sample as Ogg, or the module as plain XM where that is smaller";
        case tModulePlayer::Libmodplug:
            return "libmodplug decodes no Ogg samples and plays them as noise: the module is saved as plain XM "
                   "(or link libopenmpt-modplug instead)";
        case tModulePlayer::Dumb:
            return "DUMB decodes no Ogg samples and plays them as noise: the module is saved as plain XM";
    }
    return "";
}

QString PlayersButtonTip() {
    return "The players you ship the module with: Tarvex writes what every one of them plays right "
           "(libxmp 4.5: every sample as Ogg or none; libmodplug and DUMB: plain XM)";
}

}  // namespace

// One action a player, ticked for the players the module is written for.
void TForm1::BuildPlayersMenu() {
    PlayersMenu = new QMenu(PlayersButton);
    PlayersMenu->setObjectName("PlayersMenu");
    PlayersMenu->setToolTipsVisible(true);
    for (size_t i = 0; i < std::size(kPlayers); ++i) {
        const tModulePlayer player = kPlayers[i];
        QAction* action = PlayersMenu->addAction(QString::fromUtf8(PlayerChoiceText(player)));
        action->setObjectName(QString("PlayerAction-") + PlayerName(player));
        action->setCheckable(true);
        action->setToolTip(QString::fromUtf8(PlayerChoiceTip(player)));
        PlayerActions[i] = action;
        if (player == tModulePlayer::Libxmp45) ForLibxmp45Action = action;
    }
    PlayersButton->setMenu(PlayersMenu);
}

void TForm1::ShowPlayers() {
    const std::vector<tPlayerTrouble> troubles =
        Module ? PlayersThatMisplay(*Module, Results) : std::vector<tPlayerTrouble>();
    QString text, tip;
    if (!troubles.empty()) {
        // "Saved mixed: libxmp 4.5 misplays it; played as noise by ...": the
        // first word of each player's trouble, the reasons in the tooltip.
        bool mixed = false;
        for (size_t i = 0; i < Module->Samples.size(); ++i)
            mixed = mixed || (StoredForm(*Module->Samples[i], Results[i]) != tStoredForm::Ogg &&
                              Module->Samples[i]->RawData.GetSize() > 0);
        std::vector<std::string> players, said;
        for (const tPlayerTrouble& t : troubles) {
            if (std::find(players.begin(), players.end(), t.Player) != players.end()) continue;
            players.push_back(t.Player);
            said.push_back(t.Text.substr(0, t.Text.find(':')));
        }
        std::string line;
        for (const std::string& part : said) line += (line.empty() ? "" : "; ") + part;
        text = (mixed ? "Saved mixed: " : "Saved all Ogg: ") + FromCore(line);
        tip = FromCore(PlayerTroubleText(troubles));
    } else if (written_.Form == tWrittenFor::Plain) {
        text = "All deltas for " + FromCore(written_.Players + ": " + written_.Why);
        tip = FromCore(written_.Why);
    }
    SetText(PlayersLabel, text);
    PlayersLabel->setToolTip(tip);
    // Red for players that would misplay the module; what the chosen
    // players have it written as is plain information.
    QPalette palette = PlayersButton->palette();
    if (!troubles.empty()) palette.setColor(QPalette::WindowText, kTroubleColour);
    PlayersLabel->setPalette(palette);
}

tPlayers TForm1::ChosenPlayers() const {
    tPlayers players;
    for (size_t i = 0; i < std::size(kPlayers); ++i)
        if (PlayerActions[i]->isChecked()) players.Add(kPlayers[i]);
    return players;
}

void TForm1::ShowChosenPlayers() {
    const tPlayers players = ChosenPlayers();
    const QString prefix = "&For players: ";
    const QString chosen = players.Empty() ? QString("any") : FromCore(players.Labels());
    // The menu's arrow takes the button's right end.
    const int room = PlayersButton->width() - PlayersButton->fontMetrics().horizontalAdvance("For players: ") - 40;
    PlayersButton->setText(prefix + PlayersButton->fontMetrics().elidedText(chosen, Qt::ElideRight, room));
    PlayersButton->setToolTip(players.Empty() ? PlayersButtonTip()
                                              : PlayersButtonTip() + "\nChosen: " + FromCore(players.Labels()));
}

void TForm1::TickAsAPassWould() {
    written_ = {};
    if (!Module) {
        UpdateTotals();
        return;
    }
    tCompressSettings settings;
    settings.Players = ChosenPlayers();
    const std::vector<bool> ticks = TicksAfterPass(*Module, Results, settings, written_);
    for (int i = 0; i < static_cast<int>(ticks.size()); ++i) SampleListBox->SetChecked(i, ticks[static_cast<size_t>(i)]);
    UpdateTotals();
}

void TForm1::PlayersChosen() {
    ShowChosenPlayers();
    if (pass_) return;
    const tPlayers players = ChosenPlayers();
    // Samples the last pass left without a bitstream that the players now
    // want one of are encoded, on the workers, as that pass would have
    // encoded them; the ticks follow when they are done.
    if (Module && lastPass_ && readFailure_.isEmpty()) {
        std::vector<size_t> kept = SamplesToEncodeFor(*Module, Results, players);
        if (!kept.empty()) {
            lastPass_->Players = players;
            StartPass(*lastPass_, std::move(kept), false);
            return;
        }
    }
    TickAsAPassWould();
}

bool TForm1::TicksRefused() {
    if (!Module) return false;
    const tWrittenFor plain = PlainBeforeEncoding(*Module, ChosenPlayers());
    if (plain.Form != tWrittenFor::Plain) return false;
    ShowStatus("No sample takes a tick: for " + FromCore(plain.Players) + " the module is saved as plain XM (" +
               FromCore(plain.Why) + "); untick them under For players to store samples as Ogg");
    return true;
}

void TForm1::SampleListBoxClickCheck() {
    if (TicksRefused()) {
        // The ticks stay as the players have them, and so does the label.
        for (int i = 0; i < SampleListBox->count(); ++i) SampleListBox->SetChecked(i, false);
        UpdateTotals();
        return;
    }
    written_ = {};
    UpdateTotals();
}

void TForm1::SetTicks(const std::function<bool(int row)>& tick) {
    if (Module && PlainBeforeEncoding(*Module, ChosenPlayers()).Form == tWrittenFor::Plain) {
        // The ticks stay as the players have them (none), and so does the label.
        bool asked = false;
        for (int i = 0; i < SampleListBox->count(); ++i) asked = tick(i) || asked;
        if (asked) TicksRefused();
        for (int i = 0; i < SampleListBox->count(); ++i) SampleListBox->SetChecked(i, false);
        UpdateTotals();
        return;
    }
    written_ = {};
    if (Module)
        for (int i = 0; i < static_cast<int>(Module->Samples.size()); ++i) SampleListBox->SetChecked(i, tick(i));
    UpdateTotals();
}

void TForm1::CheckAllButtonClick() {
    SetTicks([this](int row) { return SampleListBox->Available(row); });
}

void TForm1::CheckNoneButtonClick() {
    SetTicks([](int) { return false; });
}

void TForm1::CheckSmallestButtonClick() {
    SetTicks([this](int row) { return SampleListBox->Available(row) && RowView(row).Smaller; });
}
