#pragma once
// What kind an item is (TreeItemType), the roots an item belongs to, the
// standard children of the library root and the selection moves that the
// commands and the player link use.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class ODJTreeViewLibraryItem;
class ODJTreeViewCrateItem;
class ODJTreeViewPlaylistItem;
class ODJTreeViewITunesItem;
class ODJTreeViewPlayerItem;
class ODJTreeViewTargetSubItem;

// The type code of a tree item.
namespace TreeItemType
{
enum : int
{
    none = 0,
    iTunesRoot = 1,
    iTunesList = 2,
    rootCrate = 3,
    crate = 4,
    sharedHotlist = 5,
    hotlist = 6,
    history = 7,
    reserved8 = 8,
    reserved9 = 9,
    recent = 10,
    playlistRoot = 11,
    playlist = 12,
    player = 13,
    playerRootCrate = 14,
    playerCrate = 15,
    playerHistory = 16,
    playerRecent = 17,
    playerPlaylistRoot = 18,
    playerPlaylist = 19,
    folderSearchRoot = 20,
    folder = 21,
    targetRoot = 22
};
}

// The code of an item; 0 for null, a hidden root or an unlisted class.
int getTreeItemType(const juce::TreeViewItem* item);

// The number of items above the item.
int countAncestors(const juce::TreeViewItem* item);

ODJTreeViewLibraryItem* getLibraryRootItem();
ODJTreeViewCrateItem* getLibraryCrateRoot();
ODJTreeViewPlaylistItem* getLibraryPlaylistRoot();
ODJTreeViewITunesItem* getLibraryITunesItem();
// The index-th target drive item, null when the index is out of range.
ODJTreeViewTargetSubItem* getTargetRootItem(int index);

// The library root, target or player under which the item's list hangs; with
// playerParent a player is replaced by its parent (the library root).
juce::TreeViewItem* getOwningRoot(const juce::TreeViewItem* item, bool playerParent);
// The VADOZAZ2 folder of the library or target that holds the item, found
// through getOwningRoot(item, true): items of a player or of the iTunes list
// (both hang under the library root) give the library's folder. An empty File
// when neither a library nor a target holds the item.
juce::File getRootFolderOf(const juce::TreeViewItem* item);
// The id of the player that holds the item, 0xFEFE when none.
std::uint16_t getPlayerIdOf(const juce::TreeViewItem* item);

// The player's item under the library root, or null.
ODJTreeViewPlayerItem* findPlayerItem(std::uint16_t playerId);

juce::TreeViewItem* getSelectedLibraryItem();
int getSelectedLibraryItemType();
bool selectLibraryItemOfType(int type);

// Re-selects, under the tree lock, the latest selected item of that kind for
// the library (player 0) or a player.
bool focusLatestSelectedItem(std::uint16_t playerId, int type);
