#include "link/PlayerLink.h"

// The player-link server with its four slots, its network daemon and its
// monitors belongs to the player link itself; until it exists no player is
// ever linked, so these answer "none".
int getLinkedPlayers(std::vector<IQZPlayer*>* players)
{
    return players != nullptr ? static_cast<int>(players->size()) : 0;
}

IQZPlayer* getPlayerById(int) { return nullptr; }
IQZPlayer* getPlayerByCommandId(int) { return nullptr; }

// Starting the link always reports true; the server and the NFS daemon that it
// starts come with the player link.
bool startPlayerLink(const juce::String&) { return true; }

// Nothing was started, so nothing is left running.
bool stopPlayerLink() { return true; }

// Drive ejection comes with the drive layer of the player link; until then no
// drive is ejected.
bool ejectDrive(const char*) { return false; }
