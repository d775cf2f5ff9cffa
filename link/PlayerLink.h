#pragma once
// The player link as the rest of the program sees it: the read-only view of
// one linked player and the process-wide entry points.
#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

class TrackTagInfo;

namespace PlayerLink
{
// The read-only view of one player slot for the user interface.
class IQZPlayer
{
public:
    virtual ~IQZPlayer() = default;

    virtual bool isLinked() = 0;
    virtual std::uint16_t getPlayerId() = 0;
    // Bits of the player's last request: 0x04 play state, 0x08 source (share
    // mounted or unmounted), 0x10 volume name, 0x20 title.
    virtual int getChangeFlags() = 0;
    // 0 none, 1 play, 2 pause, 3 cue up.
    virtual int getPlayState() = 0;
    virtual juce::String getTitle() = 0;
    virtual int getSource() = 0;
    virtual juce::String getVolumeName() = 0;
    // The slot's mount name, "P1" to "P4".
    virtual juce::String getName() = 0;
    virtual juce::String getMountPath() = 0;
    virtual bool loadTrackFile(const juce::String& path) = 0;
    virtual bool loadTrack(const TrackTagInfo& record) = 0;
    virtual bool disconnect() = 0;
};
} // namespace PlayerLink

using IQZPlayer = PlayerLink::IQZPlayer;

// The player id that stands for no player.
constexpr std::uint16_t kNoPlayerId = 0xFEFE;

// The number of linked players; with a list, their views are appended in id
// order and the list's size is returned.
int getLinkedPlayers(std::vector<IQZPlayer*>* players);
// The slot of id 1 to 4, null for other ids or without a running link.
IQZPlayer* getPlayerById(int playerId);
// The player that last caused that screen command (8310 to 8323), or null.
IQZPlayer* getPlayerByCommandId(int commandId);

// Starts the player link with the program's command line; always true.
bool startPlayerLink(const juce::String& commandLine);
// Stops it: unmounts the players and ends the network daemon.
bool stopPlayerLink();

// Ejects the drive whose letter is the text's first character.
bool ejectDrive(const char* drive);
