/*
 * Maps each player to the name --players takes and to the label messages use, parses a
 * comma-separated list into a tPlayers bit set, and turns a set back into names or joined labels.
 * PlayerNamed lowercases before comparing against PlayerName, so ParsePlayers accepts any case.
 * List walks kPlayers, so Names and Labels come in that fixed order whatever order players were
 * added in. ParsePlayers throws tError on an unknown word, or when no word names a player, and
 * either message ends with PlayersListMessage.
 */
#include "core/decide/Players.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/base/Streams.h"

const char* PlayerName(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt: return "libopenmpt";
        case tModulePlayer::Libxmp: return "libxmp";
        case tModulePlayer::Libxmp45: return "libxmp-4.5";
        case tModulePlayer::Libmodplug: return "libmodplug";
        case tModulePlayer::Dumb: return "dumb";
    }
    return "";
}

const char* PlayerLabel(tModulePlayer player) {
    switch (player) {
        case tModulePlayer::Libopenmpt: return "libopenmpt";
        case tModulePlayer::Libxmp: return "libxmp 4.6 or later";
        case tModulePlayer::Libxmp45: return "libxmp 4.5";
        case tModulePlayer::Libmodplug: return "libmodplug";
        case tModulePlayer::Dumb: return "DUMB";
    }
    return "";
}

std::optional<tModulePlayer> PlayerNamed(const std::string& name) {
    std::string lower = name;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
    // may hold as negative.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (tModulePlayer p : kPlayers)
        if (lower == PlayerName(p)) return p;
    return std::nullopt;
}

std::vector<tModulePlayer> tPlayers::List() const {
    std::vector<tModulePlayer> list;
    for (tModulePlayer p : kPlayers)
        if (Has(p)) list.push_back(p);
    return list;
}

std::vector<std::string> tPlayers::Names() const {
    std::vector<std::string> names;
    for (tModulePlayer p : List()) names.push_back(PlayerName(p));
    return names;
}

std::string tPlayers::Labels() const {
    const std::vector<tModulePlayer> list = List();
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        // Gives "a, b and c": with three labels, i=1 adds ", " and i=2 (i+1 == 3) adds " and ".
        // One label gets no separator, and an empty set gives "".
        if (i > 0) text += i + 1 == list.size() ? " and " : ", ";
        text += PlayerLabel(list[i]);
    }
    return text;
}

std::string PlayersListMessage() {
    std::string names;
    for (size_t i = 0; i < std::size(kPlayers); ++i) {
        // The same joining over all five players, so the message lists every name --players
        // accepts.
        if (i > 0) names += i + 1 == std::size(kPlayers) ? " and " : ", ";
        names += PlayerName(kPlayers[i]);
    }
    return "takes a list of " + names;
}

tPlayers ParsePlayers(const std::string& list) {
    tPlayers players;
    std::istringstream words(list);
    std::string word;
    bool any = false;
    // Splits on commas. "libxmp-4.5,,dumb" yields an empty middle word, which is skipped below,
    // and a trailing comma adds no word.
    while (std::getline(words, word, ',')) {
        // Blanks around a name are no part of it.
        const size_t first = word.find_first_not_of(" \t");
        // Trims spaces and tabs at both ends: " Dumb " becomes "Dumb". A word of blanks alone
        // becomes "" and is skipped.
        word = first == std::string::npos ? "" : word.substr(first, word.find_last_not_of(" \t") - first + 1);
        if (word.empty()) continue;
        const std::optional<tModulePlayer> player = PlayerNamed(word);
        if (!player) throw tError("no player " + word + "; " + PlayersListMessage());
        // A repeated name sets the same bit again, so duplicates are harmless.
        players.Add(*player);
        any = true;
    }
    // Reached for "", " , " and the like: every word was blank.
    if (!any) throw tError("names no player; " + PlayersListMessage());
    return players;
}
