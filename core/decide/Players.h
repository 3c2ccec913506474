// The module players a file may be written for (compress --players, the
// window's player choice), by what each of them reads of an OXM:
//  - libopenmpt (and libopenmpt-modplug, its library of libmodplug's
//    interface) and libxmp from 4.6 on read every sample block on its own,
//    Ogg or deltas: they play every file Tarvex writes.
//  - libxmp 4.5 (Debian 12's, and many games') misplays delta samples
//    beside Ogg ones: every sample as Ogg, or none.
//  - libmodplug (SDL2_mixer's XM player in Debian 12, GStreamer's modplug
//    element) and DUMB decode no Ogg at all: plain XM only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class tModulePlayer : uint8_t { Libopenmpt, Libxmp, Libxmp45, Libmodplug, Dumb };
inline constexpr tModulePlayer kPlayers[] = {tModulePlayer::Libopenmpt, tModulePlayer::Libxmp, tModulePlayer::Libxmp45,
                                             tModulePlayer::Libmodplug, tModulePlayer::Dumb};

// The name --players takes: "libopenmpt", "libxmp", "libxmp-4.5",
// "libmodplug", "dumb".
const char* PlayerName(tModulePlayer player);
// The player as messages name it: "libopenmpt", "libxmp 4.6 or later",
// "libxmp 4.5", "libmodplug", "DUMB".
const char* PlayerLabel(tModulePlayer player);
// The player of a name --players takes (case matters not), or none.
std::optional<tModulePlayer> PlayerNamed(const std::string& name);

// A set of players: those a module is written for. Empty: any player that
// reads OXM files as libopenmpt does.
class tPlayers {
public:
    tPlayers() = default;
    tPlayers(std::initializer_list<tModulePlayer> players) {
        for (tModulePlayer p : players) Add(p);
    }
    void Add(tModulePlayer p) { bits_ |= Bit(p); }
    void Remove(tModulePlayer p) { bits_ &= static_cast<uint8_t>(~Bit(p)); }
    bool Has(tModulePlayer p) const { return (bits_ & Bit(p)) != 0; }
    bool Empty() const { return bits_ == 0; }
    bool operator==(const tPlayers&) const = default;

    // A listed player decodes no Ogg samples: the module is written as plain XM.
    bool PlainXm() const { return Has(tModulePlayer::Libmodplug) || Has(tModulePlayer::Dumb); }
    // libxmp 4.5 is listed (and none that takes plain XM only): every sample
    // as Ogg, or none.
    bool AllOggOrNone() const { return Has(tModulePlayer::Libxmp45) && !PlainXm(); }
    // The listed players, in kPlayers' order.
    std::vector<tModulePlayer> List() const;
    // Their names as --players takes them.
    std::vector<std::string> Names() const;
    // Their labels joined for a message: "libmodplug", "libmodplug and DUMB",
    // "libxmp 4.5, libmodplug and DUMB".
    std::string Labels() const;

private:
    static uint8_t Bit(tModulePlayer p) { return static_cast<uint8_t>(1u << static_cast<unsigned>(p)); }
    uint8_t bits_ = 0;
};

// The players of a list as --players takes it: names separated by commas
// ("libxmp-4.5,libmodplug"). Throws tError naming a word it does not know.
tPlayers ParsePlayers(const std::string& list);
// "takes a list of libopenmpt, libxmp, libxmp-4.5, libmodplug and dumb"
std::string PlayersListMessage();
