/*
 * Answers questions about tree items from their class and their place in the tree, finds the
 * well-known entries, and moves the selection. Lookups go from the main component to a pane's
 * tree, then to its root item and that root's direct children, and a missing step gives null.
 * Nothing found is cached, so results follow the current tree. Questions about an item's folder or
 * player first climb to its owning root through getOwningRoot.
 */
#include "tree/TreeItemHelpers.h"

#include "app/MainComponent.h"
#include "tree/ODJTreeViewItems.h"
#include "tree/TreePanes.h"

namespace
{
// Serialises a player's focus moves with the stopping of a player's folder
// search.
juce::CriticalSection& treeLock()
{
    // Built on first use, and the language makes that initialisation thread-safe.
    static juce::CriticalSection lock;
    return lock;
}

GenericTreeViewComponent* paneTree(int type)
{
    auto* main = TheMainComponent::getInstance();
    if (main == nullptr)
        return nullptr;
    return getTreeViewComponent(main->getComponent(type));
}

template <class T>
T* firstChildOf(juce::TreeViewItem* parent)
{
    if (parent == nullptr)
        return nullptr;
    // Looks at direct children only and takes the first match in tree order. The cast also accepts
    // derived classes, so a search for an iTunes item finds an ODJTreeViewITunesDummyItem too.
    for (int i = 0; i < parent->getNumSubItems(); ++i)
        if (auto* child = dynamic_cast<T*>(parent->getSubItem(i)))
            return child;
    return nullptr;
}

void selectAlone(juce::TreeViewItem* item)
{
    // Clearing first deselects the item as well if it was selected, so selecting it below counts
    // as a change and its notification is sent again. The item must not be null.
    if (auto* view = item->getOwnerView())
        view->clearSelectedItems();
    item->setSelected(true, true, juce::sendNotification);
}
} // namespace

int getTreeItemType(const juce::TreeViewItem* item)
{
    if (item == nullptr)
        return TreeItemType::none;
    // The unloaded "iTunes" entry derives from this class and is built as a root, so it reports
    // iTunesRoot.
    if (auto* it = dynamic_cast<const ODJTreeViewITunesItem*>(item))
        return it->isITunesRoot() ? TreeItemType::iTunesRoot : TreeItemType::iTunesList;
    if (auto* c = dynamic_cast<const ODJTreeViewCrateItem*>(item))
        return c->isRootCrate() ? TreeItemType::rootCrate : TreeItemType::crate;
    // The hotlist, history and recent items come with the library tree's
    // list items, the player lists and folder search with its player items.
    if (auto* p = dynamic_cast<const ODJTreeViewPlaylistItem*>(item))
        return p->isPlaylistRoot() ? TreeItemType::playlistRoot : TreeItemType::playlist;
    if (dynamic_cast<const ODJTreeViewPlayerItem*>(item) != nullptr)
        return TreeItemType::player;
    if (dynamic_cast<const ODJTreeViewTargetSubItem*>(item) != nullptr)
        return TreeItemType::targetRoot;
    // The hidden roots of the library and target trees end up here, as no test above matches them.
    return TreeItemType::none;
}

// A tree's root has 0 ancestors. For library root, root crate, crate, the counts are 0, 1 and 2,
// so canCreateSubCrate gets a depth of 2 - 1 = 1 for that crate.
int countAncestors(const juce::TreeViewItem* item)
{
    int count = 0;
    for (auto* p = item != nullptr ? item->getParentItem() : nullptr; p != nullptr; p = p->getParentItem())
        ++count;
    return count;
}

ODJTreeViewLibraryItem* getLibraryRootItem()
{
    auto* tree = paneTree(ComponentTypes::libraryTree);
    return tree != nullptr ? dynamic_cast<ODJTreeViewLibraryItem*>(tree->getRootItem()) : nullptr;
}

ODJTreeViewCrateItem* getLibraryCrateRoot() { return firstChildOf<ODJTreeViewCrateItem>(getLibraryRootItem()); }

ODJTreeViewPlaylistItem* getLibraryPlaylistRoot()
{
    return firstChildOf<ODJTreeViewPlaylistItem>(getLibraryRootItem());
}

ODJTreeViewITunesItem* getLibraryITunesItem() { return firstChildOf<ODJTreeViewITunesItem>(getLibraryRootItem()); }

ODJTreeViewTargetSubItem* getTargetRootItem(int index)
{
    auto* tree = paneTree(ComponentTypes::targetTree);
    auto* root = tree != nullptr ? tree->getRootItem() : nullptr;
    // Keeping 16 bits makes a separate test for negatives unnecessary: -1 becomes 65535, which the
    // range check below refuses in a tree with fewer entries.
    const int n = static_cast<std::uint16_t>(index);
    if (root == nullptr || n >= root->getNumSubItems())
        return nullptr;
    return dynamic_cast<ODJTreeViewTargetSubItem*>(root->getSubItem(n));
}

// Finds the library root, target drive or player that an item belongs to. Crates, iTunes lists and
// playlists may be nested, so each climbs through its own kind to the topmost entry, whose parent
// is then the candidate.
juce::TreeViewItem* getOwningRoot(const juce::TreeViewItem* item, bool playerParent)
{
    const int type = getTreeItemType(item);
    // The last test depends on the order of TreeItemType: a type numbered above targetRoot gets no
    // owner.
    if (type == TreeItemType::none || type == TreeItemType::reserved8 || type == TreeItemType::reserved9
        || type > TreeItemType::targetRoot)
        return nullptr;

    // The item is not changed here; the cast only lets callers with a const item receive a
    // modifiable root.
    auto* self = const_cast<juce::TreeViewItem*>(item);
    if (type == TreeItemType::targetRoot)
        return self;

    juce::TreeViewItem* candidate = nullptr;
    if (type == TreeItemType::rootCrate || type == TreeItemType::crate)
    {
        auto* c = dynamic_cast<ODJTreeViewCrateItem*>(self);
        // The climb ends with null as soon as a parent is not a crate, so a crate without a root
        // crate above it has no owner.
        while (c != nullptr && ! c->isRootCrate())
            c = dynamic_cast<ODJTreeViewCrateItem*>(c->getParentItem());
        if (c == nullptr)
            return nullptr;
        candidate = c->getParentItem();
    }
    else if (type == TreeItemType::iTunesRoot || type == TreeItemType::iTunesList)
    {
        auto* it = dynamic_cast<ODJTreeViewITunesItem*>(self);
        while (it != nullptr && ! it->isITunesRoot())
            it = dynamic_cast<ODJTreeViewITunesItem*>(it->getParentItem());
        candidate = it != nullptr ? it->getParentItem() : nullptr;
    }
    else if (type == TreeItemType::playlistRoot || type == TreeItemType::playlist)
    {
        auto* p = dynamic_cast<ODJTreeViewPlaylistItem*>(self);
        while (p != nullptr && ! p->isPlaylistRoot())
            p = dynamic_cast<ODJTreeViewPlaylistItem*>(p->getParentItem());
        candidate = p != nullptr ? p->getParentItem() : nullptr;
    }
    else
    {
        // A player entry is not nested in its own kind, so its direct parent is the candidate.
        candidate = self->getParentItem();
    }

    if (candidate == nullptr)
        return nullptr;
    // Only these known owners are accepted; an entry placed under any other kind of item yields
    // null.
    if (dynamic_cast<ODJTreeViewLibraryItem*>(candidate) != nullptr
        || dynamic_cast<ODJTreeViewTargetSubItem*>(candidate) != nullptr)
        return candidate;
    // For a playlist root under a player, true steps on to the player's parent, while false
    // returns the player itself.
    if (dynamic_cast<ODJTreeViewPlayerItem*>(candidate) != nullptr)
        return playerParent ? candidate->getParentItem() : candidate;
    return nullptr;
}

juce::File getRootFolderOf(const juce::TreeViewItem* item)
{
    // Passing true means that items under a player resolve to the folder of the library root
    // holding that player. An item without an owning root gives an empty File.
    auto* root = getOwningRoot(item, true);
    if (auto* library = dynamic_cast<ODJTreeViewLibraryItem*>(root))
        return juce::File(library->getFolder());
    if (auto* target = dynamic_cast<ODJTreeViewTargetSubItem*>(root))
        return juce::File(target->getFolder());
    return {};
}

std::uint16_t getPlayerIdOf(const juce::TreeViewItem* item)
{
    // Passing false keeps the player as the owner. Items owned by a library or target give 0xFEFE,
    // which is also the id a player item holds before setPlayerId.
    if (auto* player = dynamic_cast<ODJTreeViewPlayerItem*>(getOwningRoot(item, false)))
        return player->getPlayerId();
    return 0xFEFE;
}

ODJTreeViewPlayerItem* findPlayerItem(std::uint16_t playerId)
{
    auto* root = getLibraryRootItem();
    if (root == nullptr)
        return nullptr;
    // Players are expected directly under the library root; if two share an id, the first in tree
    // order wins.
    for (int i = 0; i < root->getNumSubItems(); ++i)
        if (auto* player = dynamic_cast<ODJTreeViewPlayerItem*>(root->getSubItem(i)))
            if (player->getPlayerId() == playerId)
                return player;
    return nullptr;
}

juce::TreeViewItem* getSelectedLibraryItem()
{
    auto* root = getLibraryRootItem();
    auto* view = root != nullptr ? root->getOwnerView() : nullptr;
    if (view == nullptr || view->getNumSelectedItems() == 0)
        return nullptr;
    // With several items selected, only the first one the view reports counts.
    return view->getSelectedItem(0);
}

int getSelectedLibraryItemType() { return getTreeItemType(getSelectedLibraryItem()); }

bool selectLibraryItemOfType(int type)
{
    auto* root = getLibraryRootItem();
    if (root == nullptr)
        return false;

    juce::TreeViewItem* target = nullptr;
    // Set for the list types, where the entry found is only the parent and its first child is to
    // be selected.
    bool firstChild = false;
    switch (type)
    {
        case TreeItemType::iTunesRoot: target = getLibraryITunesItem(); break;
        case TreeItemType::rootCrate: target = getLibraryCrateRoot(); break;
        case TreeItemType::playlistRoot: target = getLibraryPlaylistRoot(); break;
        case TreeItemType::iTunesList: target = getLibraryITunesItem(); firstChild = true; break;
        case TreeItemType::crate: target = getLibraryCrateRoot(); firstChild = true; break;
        case TreeItemType::playlist: target = getLibraryPlaylistRoot(); firstChild = true; break;
        // The shared hotlist, hotlist, history and recent entries come with
        // the library tree's list items; until then there is none to select.
        default: return false;
    }

    if (target == nullptr)
        return false;
    if (firstChild)
    {
        // Returns before anything is opened or deselected, so a failed call leaves the current
        // selection as it was.
        if (target->getNumSubItems() == 0)
            return false;
        // Opened first so that the child about to be selected is not hidden in a closed branch.
        target->setOpen(true);
        target = target->getSubItem(0);
    }
    selectAlone(target);
    return true;
}

bool focusLatestSelectedItem(std::uint16_t, int type)
{
    // Held through the selection notifications sent below. The lock is re-entrant, so a handler on
    // this thread may come back here, but it must not wait for another thread that needs the lock.
    const juce::ScopedLock lock(treeLock());
    // The latest selected crate, player crate and folder-search item are
    // remembered by those items, which come with the library tree. With none
    // remembered, a crate focus selects the library's root crate and a
    // folder-search focus tries the players' folder-search entries (none
    // exist before the player items).
    switch (type)
    {
        case TreeItemType::rootCrate:
        case TreeItemType::crate:
        case TreeItemType::playerRootCrate:
        case TreeItemType::playerCrate:
            if (auto* crateRoot = getLibraryCrateRoot())
                selectAlone(crateRoot);
            return true;

        case TreeItemType::playlist:
        case TreeItemType::playerPlaylist:
            if (auto* selected = getSelectedLibraryItem())
                selected->setSelected(true, false, juce::sendNotification);
            return false;

        case TreeItemType::folderSearchRoot:
        case TreeItemType::folder:
            return true;

        default:
            return false;
    }
}
