#include "tree/ODJTreeViewItems.h"

#include "tree/TreeItemHelpers.h"

ODJTreeViewRootItem::ODJTreeViewRootItem()
{
    setPopupMenuEnabled(false);
}

ODJTreeViewRootItem::~ODJTreeViewRootItem() = default;

//==============================================================================
ODJTreeViewLibraryItem::ODJTreeViewLibraryItem(const juce::String& f)
    : folder(f)
{
}

ODJTreeViewLibraryItem::~ODJTreeViewLibraryItem()
{
    stop();

    // An attached "iTunes" entry is a child of some item, which would delete
    // it as well: take it out of its parent first, then delete it here once.
    for (auto* entry : ownedITunesItems)
    {
        if (auto* parent = entry->getParentItem())
        {
            for (int i = parent->getNumSubItems(); --i >= 0;)
                if (parent->getSubItem(i) == entry)
                    parent->removeSubItem(i, false);
        }
    }
    ownedITunesItems.clear();
}

void ODJTreeViewLibraryItem::addITunesItem(ODJTreeViewITunesDummyItem* item)
{
    if (item != nullptr && ! ownedITunesItems.contains(item))
        ownedITunesItems.add(item);
}

// The standard entries ("Ordane Library", "iTunes", "Hotlist", "History",
// "Recent", "Playlist") are built by the library tree's loaders, which read
// the crate and list files; until then the library root stays empty.
void ODJTreeViewLibraryItem::process() {}

//==============================================================================
ODJTreeViewTargetSubItem::ODJTreeViewTargetSubItem(const juce::String& f)
    : folder(f)
{
    setPopupMenuEnabled(true);
    setRenameOnDoubleClick(false);
    setDraggable(false);
    setAcceptsDrops(false);
}

ODJTreeViewTargetSubItem::~ODJTreeViewTargetSubItem()
{
    stop();
}

// The target's crates and lists are built by the target tree's loaders;
// until then a drive entry has no children.
void ODJTreeViewTargetSubItem::process() {}

//==============================================================================
ODJTreeViewTargetItem::ODJTreeViewTargetItem(const juce::StringArray& f, const juce::StringArray& n)
    : folders(f), names(n)
{
}

ODJTreeViewTargetItem::~ODJTreeViewTargetItem()
{
    stop();
}

bool ODJTreeViewTargetItem::prepare(void*)
{
    stop();
    // The load appends one entry per drive; the entries of an earlier load go
    // first. A root already shown in a view changes only on the message
    // thread.
    const juce::MessageManagerLock lock;
    clearSubItems();
    return true;
}

void ODJTreeViewTargetItem::process()
{
    for (int i = 0; i < folders.size(); ++i)
    {
        if (isStopRequested())
            return;

        auto child = std::make_unique<ODJTreeViewTargetSubItem>(folders[i]);
        startChildLoad(child.get(), nullptr);
        waitForChildLoad(child.get(), 1);
        setChildName(child.get(), names[i]);

        if (isStopRequested())
            return;

        // A root already shown in a view changes only on the message thread.
        const juce::MessageManagerLock lock(this);
        if (! lock.lockWasGained())
            return;
        addSubItem(child.release());
    }
}

void ODJTreeViewTargetItem::removeTargetOfDrive(const juce::File&)
{
    // Removing a drive's target and detaching it from the track table come
    // with the target tree and the drive monitor.
}

//==============================================================================
ODJTreeViewCrateItem::ODJTreeViewCrateItem(const juce::String& f, bool isRoot)
    : folder(f), rootCrate(isRoot)
{
}

ODJTreeViewCrateItem::~ODJTreeViewCrateItem()
{
    stop();
}

bool ODJTreeViewCrateItem::canCreateSubCrate() const
{
    // The root crate is the nearest crate at or above this one that holds
    // its own folder.
    const ODJTreeViewCrateItem* root = this;
    while (root != nullptr && ! root->isRootCrate())
        root = dynamic_cast<const ODJTreeViewCrateItem*>(root->getParentItem());
    if (root == nullptr)
        return false;

    const int depth = countAncestors(this) - countAncestors(root);
    if (depth < 0 || depth > 7)
        return false;

    int subCrates = 0;
    for (int i = 0; i < getNumSubItems(); ++i)
        if (dynamic_cast<ODJTreeViewCrateItem*>(getSubItem(i)) != nullptr)
            ++subCrates;
    return subCrates <= 999;
}

// Creating and deleting crates write crate folders and list files through the
// list-file jobs; both come with the library tree's crate items.
void ODJTreeViewCrateItem::createCrate(const juce::String&) {}
void ODJTreeViewCrateItem::deleteSelectedCrates() {}

//==============================================================================
ODJTreeViewPlaylistItem::ODJTreeViewPlaylistItem(const juce::String& p, bool isRoot)
    : path(p), playlistRoot(isRoot)
{
}

ODJTreeViewPlaylistItem::~ODJTreeViewPlaylistItem()
{
    stop();
}

// Creating and deleting playlists write list files through the list-file
// jobs; both come with the library tree's playlist items.
void ODJTreeViewPlaylistItem::createPlaylist(const juce::String&) {}
void ODJTreeViewPlaylistItem::deleteSelectedPlaylists() {}

//==============================================================================
ODJTreeViewITunesItem::ODJTreeViewITunesItem(bool isRoot)
    : iTunesRoot(isRoot)
{
}

ODJTreeViewITunesItem::~ODJTreeViewITunesItem()
{
    stop();
}

// The playlist import reads through the iTunes readers of the library
// database layer; it comes with the library tree's iTunes items.
void ODJTreeViewITunesItem::importPlaylistFile(ODJTreeViewITunesItem*, int) {}

//==============================================================================
ODJTreeViewITunesDummyItem::ODJTreeViewITunesDummyItem()
    : ODJTreeViewITunesItem(true)
{
}

ODJTreeViewITunesDummyItem::~ODJTreeViewITunesDummyItem() = default;

bool ODJTreeViewITunesDummyItem::attachTo(juce::TreeViewItem* parent, int index)
{
    if (attached || parent == nullptr)
        return false;
    parent->addSubItem(this, index);
    attached = true;
    return true;
}

//==============================================================================
ODJTreeViewPlayerItem::ODJTreeViewPlayerItem() = default;

ODJTreeViewPlayerItem::~ODJTreeViewPlayerItem()
{
    stop();
}

// A player's lists are read over the NFS client of the player link; until
// then a player item has no children.
void ODJTreeViewPlayerItem::process() {}
