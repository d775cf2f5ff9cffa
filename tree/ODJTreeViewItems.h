#pragma once
// The item classes of the library, target and player trees that the rest of
// the program reaches.
#include "link/NFSFile.h"
#include "tree/ODJTreeView.h"

#include <cstdint>

// Base of the library root and of one target drive's root.
class ODJTreeViewRootItem : public ODJTreeViewItem
{
public:
    ODJTreeViewRootItem();
    ~ODJTreeViewRootItem() override;
};

class ODJTreeViewITunesDummyItem;

// The hidden root of the library tree, on one VADOZAZ2 library folder.
class ODJTreeViewLibraryItem : public ODJTreeViewRootItem
{
public:
    explicit ODJTreeViewLibraryItem(const juce::String& folder);
    ~ODJTreeViewLibraryItem() override;

    const juce::String& getFolder() const noexcept { return folder; }
    // Records an "iTunes" entry as owned by this root, which deletes it
    // whether or not it is attached to the tree then.
    void addITunesItem(ODJTreeViewITunesDummyItem* item);

    void process() override;

private:
    juce::String folder;
    juce::OwnedArray<ODJTreeViewITunesDummyItem> ownedITunesItems;
};

// One target drive: its root entry in the target tree.
class ODJTreeViewTargetSubItem : public ODJTreeViewRootItem
{
public:
    explicit ODJTreeViewTargetSubItem(const juce::String& folder);
    ~ODJTreeViewTargetSubItem() override;

    // The drive's VADOZAZ2 folder.
    juce::String getFolder() const { return folder; }

    void process() override;

private:
    juce::String folder;
};

// The hidden root of the target tree: one child per target drive.
class ODJTreeViewTargetItem : public ODJTreeViewItem
{
public:
    ODJTreeViewTargetItem(const juce::StringArray& folders, const juce::StringArray& names);
    ~ODJTreeViewTargetItem() override;

    // Removes the target whose folder lies on that drive and tells the track
    // table that the target is gone.
    void removeTargetOfDrive(const juce::File& drive);

    // Stops a load under way and deletes the drive entries, so that a new
    // load lists every drive once.
    bool prepare(void* param) override;
    void process() override;

private:
    juce::StringArray folders, names;
};

// A crate; the root crate ("Ordane Library", "Ordane Target") holds its own
// folder, the crates below it are its sub-folders.
class ODJTreeViewCrateItem : public ODJTreeViewItem
{
public:
    // A root crate on folder (isRoot true), or a crate below one.
    ODJTreeViewCrateItem(const juce::String& folder, bool isRoot);
    ~ODJTreeViewCrateItem() override;

    bool isRootCrate() const noexcept { return rootCrate; }
    const juce::String& getFolder() const noexcept { return folder; }

    // The crate lies at most 7 levels below its root crate and has at most
    // 999 sub-crates.
    bool canCreateSubCrate() const;
    void createCrate(const juce::String& name);
    void deleteSelectedCrates();

private:
    juce::String folder;
    bool rootCrate;
};

// The "Playlist" root (isRoot true) or one playlist.
class ODJTreeViewPlaylistItem : public ODJTreeViewItem
{
public:
    ODJTreeViewPlaylistItem(const juce::String& path, bool isRoot);
    ~ODJTreeViewPlaylistItem() override;

    bool isPlaylistRoot() const noexcept { return playlistRoot; }
    bool isListItem() const override { return ! playlistRoot; }

    void createPlaylist(const juce::String& name);
    void deleteSelectedPlaylists();

private:
    juce::String path;
    bool playlistRoot;
};

// The "iTunes" entry (isRoot true) or one of its lists.
class ODJTreeViewITunesItem : public ODJTreeViewItem
{
public:
    explicit ODJTreeViewITunesItem(bool isRoot);
    ~ODJTreeViewITunesItem() override;

    bool isITunesRoot() const noexcept { return iTunesRoot; }
    // Reads an iTunes XML, M3U or M3U8 playlist file chosen by the user and
    // adds it under the iTunes list.
    static void importPlaylistFile(ODJTreeViewITunesItem* item, int flags);

private:
    bool iTunesRoot;
};

// The unloaded "iTunes" entry of the library.
class ODJTreeViewITunesDummyItem : public ODJTreeViewITunesItem
{
public:
    ODJTreeViewITunesDummyItem();
    ~ODJTreeViewITunesDummyItem() override;

    bool isITunesDummyItem() const override { return true; }
    // Inserts the entry under parent at index, once: false when it is
    // attached already (or parent is null).
    bool attachTo(juce::TreeViewItem* parent, int index);

private:
    bool attached = false;
};

// A linked player's entry under the library root.
class ODJTreeViewPlayerItem : public ODJTreeViewItem
{
public:
    ODJTreeViewPlayerItem();
    ~ODJTreeViewPlayerItem() override;

    void setPlayerId(std::uint16_t id) noexcept { playerId = id; }
    std::uint16_t getPlayerId() const noexcept { return playerId; }
    void setRootFile(const NFSFile& file) { rootFile = file; }
    const NFSFile& getRootFile() const noexcept { return rootFile; }

    // Loads the player's crates, history, recent list and playlists.
    void process() override;

private:
    std::uint16_t playerId = 0xFEFE;
    NFSFile rootFile;
};
