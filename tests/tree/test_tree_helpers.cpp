// The item helpers that reach the library and target trees through the main
// component: the standard children of the library root, the target drives by
// index, the players under the library root, and the selection moves of the
// commands and the player link.
#include "app/MainComponent.h"
#include "tree/ODJTreeViewItems.h"
#include "tree/TreeItemHelpers.h"
#include "tree/TreePanes.h"
#include "support/LiveMainComponentTest.h"
#include "TreeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

namespace
{
// The main component with its (empty) library and target trees; the tests
// hang the entries they need under the roots.
class TreeHelpersTest : public LiveMainComponentTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LiveMainComponentTest::SetUp());
        library = getLibraryRootItem();
        ASSERT_NE(library, nullptr);
        ASSERT_EQ(library->getNumSubItems(), 0);
        view = library->getOwnerView();
        ASSERT_NE(view, nullptr);
    }

    juce::TreeViewItem& targetRoot()
    {
        auto* tree = getTreeViewComponent(main->getComponent(ComponentTypes::targetTree));
        if (tree == nullptr || tree->getRootItem() == nullptr)
            throw std::runtime_error("no target tree");
        return *tree->getRootItem();
    }

    // Fills the library root in the usual order: the root crate with two
    // crates, the iTunes entry with one list, the playlist root with one
    // playlist, and players 2 and 3.
    void addStandardEntries()
    {
        rootCrate = addChild<ODJTreeViewCrateItem>(*library, "/lib/VADOZAZ2/.CRATE", true);
        crateA = addChild<ODJTreeViewCrateItem>(*rootCrate, "/lib/VADOZAZ2/.CRATE/a", false);
        crateB = addChild<ODJTreeViewCrateItem>(*rootCrate, "/lib/VADOZAZ2/.CRATE/b", false);
        iTunes = addChild<ODJTreeViewITunesItem>(*library, true);
        iTunesList = addChild<ODJTreeViewITunesItem>(*iTunes, false);
        playlistRoot = addChild<ODJTreeViewPlaylistItem>(*library, "/lib/VADOZAZ2/.PLAYLIST", true);
        playlist = addChild<ODJTreeViewPlaylistItem>(*playlistRoot, "p.dpl", false);
        player2 = addChild<ODJTreeViewPlayerItem>(*library);
        player2->setPlayerId(2);
        player3 = addChild<ODJTreeViewPlayerItem>(*library);
        player3->setPlayerId(3);
    }

    juce::Array<juce::TreeViewItem*> selectedItems() const
    {
        juce::Array<juce::TreeViewItem*> items;
        for (int i = 0; i < view->getNumSelectedItems(); ++i)
            items.add(view->getSelectedItem(i));
        return items;
    }

    ODJTreeViewLibraryItem* library = nullptr;
    juce::TreeView* view = nullptr;

    ODJTreeViewCrateItem* rootCrate = nullptr;
    ODJTreeViewCrateItem* crateA = nullptr;
    ODJTreeViewCrateItem* crateB = nullptr;
    ODJTreeViewITunesItem* iTunes = nullptr;
    ODJTreeViewITunesItem* iTunesList = nullptr;
    ODJTreeViewPlaylistItem* playlistRoot = nullptr;
    ODJTreeViewPlaylistItem* playlist = nullptr;
    ODJTreeViewPlayerItem* player2 = nullptr;
    ODJTreeViewPlayerItem* player3 = nullptr;
};

//==============================================================================
TEST_F(TreeHelpersTest, LibraryShortcutsFindTheFirstChildOfEachKind)
{
    // An empty library has none of them.
    EXPECT_EQ(getLibraryCrateRoot(), nullptr);
    EXPECT_EQ(getLibraryPlaylistRoot(), nullptr);
    EXPECT_EQ(getLibraryITunesItem(), nullptr);

    // Entries of other kinds before them are skipped; the first of a kind
    // wins over a later one.
    addChild<ODJTreeViewPlayerItem>(*library);
    addStandardEntries();
    addChild<ODJTreeViewCrateItem>(*library, "/other/.CRATE", true);
    addChild<ODJTreeViewPlaylistItem>(*library, "/other/.PLAYLIST", true);

    EXPECT_EQ(getLibraryRootItem()->getFolder(), getLibraryFolderPath());
    EXPECT_EQ(getLibraryCrateRoot(), rootCrate);
    EXPECT_EQ(getLibraryPlaylistRoot(), playlistRoot);
    EXPECT_EQ(getLibraryITunesItem(), iTunes);

    // The unloaded "iTunes" entry counts as the iTunes item.
    iTunes->getParentItem()->removeSubItem(iTunes->getIndexInParent());
    auto* dummy = new ODJTreeViewITunesDummyItem();
    library->addITunesItem(dummy);
    ASSERT_TRUE(dummy->attachTo(library, 1));
    EXPECT_EQ(getLibraryITunesItem(), dummy);
}

TEST_F(TreeHelpersTest, PlayersAreFoundByIdDirectlyUnderTheLibraryRoot)
{
    addStandardEntries();
    // A player item below another item is not one of the library's players.
    auto* nested = addChild<ODJTreeViewPlayerItem>(*rootCrate);
    nested->setPlayerId(4);

    EXPECT_EQ(findPlayerItem(2), player2);
    EXPECT_EQ(findPlayerItem(3), player3);
    EXPECT_EQ(findPlayerItem(4), nullptr);
    EXPECT_EQ(findPlayerItem(1), nullptr);
    EXPECT_EQ(findPlayerItem(0xFEFE), nullptr);
}

TEST_F(TreeHelpersTest, TargetDrivesByIndex)
{
    auto& targets = targetRoot();
    ASSERT_EQ(targets.getNumSubItems(), 0);
    EXPECT_EQ(getTargetRootItem(0), nullptr);

    auto* a = addChild<ODJTreeViewTargetSubItem>(targets, "/media/a/VADOZAZ2");
    auto* b = addChild<ODJTreeViewTargetSubItem>(targets, "/media/b/VADOZAZ2");

    struct Case
    {
        int index;
        ODJTreeViewTargetSubItem* item;
    };
    // The index is taken as an unsigned 16-bit number: negative indexes are
    // large and out of range, and only the low 16 bits of larger ones count.
    const Case cases[] = {
        { 0, a }, { 1, b }, { 2, nullptr }, { 1000, nullptr }, { -1, nullptr }, { 65536, a },
    };
    for (const auto& c : cases)
        EXPECT_EQ(getTargetRootItem(c.index), c.item) << c.index;
    EXPECT_EQ(getTargetRootItem(65537), b);
}

TEST_F(TreeHelpersTest, SelectedItemAndItsType)
{
    EXPECT_EQ(getSelectedLibraryItem(), nullptr);
    EXPECT_EQ(getSelectedLibraryItemType(), TreeItemType::none);

    addStandardEntries();
    EXPECT_EQ(getSelectedLibraryItem(), nullptr);

    playlist->setSelected(true, true);
    EXPECT_EQ(getSelectedLibraryItem(), playlist);
    EXPECT_EQ(getSelectedLibraryItemType(), TreeItemType::playlist);

    // With several selected, the first in tree order counts.
    crateB->setSelected(true, false);
    EXPECT_EQ(getSelectedLibraryItem(), crateB);
    EXPECT_EQ(getSelectedLibraryItemType(), TreeItemType::crate);
}

TEST_F(TreeHelpersTest, SelectLibraryItemOfType)
{
    // Without any entries nothing can be selected.
    for (int type = 0; type <= 23; ++type)
        EXPECT_FALSE(selectLibraryItemOfType(type)) << type;
    EXPECT_EQ(view->getNumSelectedItems(), 0);

    addStandardEntries();
    // Keep the parents closed so that selecting a first child has to open
    // them.
    rootCrate->setOpen(false);
    iTunes->setOpen(false);
    playlistRoot->setOpen(false);

    struct Case
    {
        int type;
        juce::TreeViewItem* selected;
        juce::TreeViewItem* opened;
    };
    const Case cases[] = {
        { TreeItemType::iTunesRoot, iTunes, nullptr },
        { TreeItemType::iTunesList, iTunesList, iTunes },
        { TreeItemType::rootCrate, rootCrate, nullptr },
        { TreeItemType::crate, crateA, rootCrate },
        { TreeItemType::playlistRoot, playlistRoot, nullptr },
        { TreeItemType::playlist, playlist, playlistRoot },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        // A selection of something else first: selecting deselects it.
        player3->setSelected(true, true);
        crateB->setSelected(true, false);

        EXPECT_TRUE(selectLibraryItemOfType(c.type));
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ c.selected }));
        if (c.opened != nullptr)
        {
            EXPECT_TRUE(c.opened->isOpen());
        }
    }

    // Types whose entries the library does not have, and the types of items
    // that never live at the library's top, select nothing and keep the
    // selection.
    playlist->setSelected(true, true);
    for (int type : std::initializer_list<int> { TreeItemType::none, TreeItemType::sharedHotlist, TreeItemType::hotlist, TreeItemType::history,
                      TreeItemType::reserved8, TreeItemType::reserved9, TreeItemType::recent, TreeItemType::player,
                      TreeItemType::playerCrate, TreeItemType::folder, TreeItemType::targetRoot, 23, -1 })
    {
        EXPECT_FALSE(selectLibraryItemOfType(type)) << type;
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ playlist })) << type;
    }
}

TEST_F(TreeHelpersTest, SelectingAFirstChildFailsWhenThereIsNone)
{
    // Each parent exists but is empty: the first-child types fail and leave
    // the selection alone; the parent types still succeed.
    auto* emptyCrates = addChild<ODJTreeViewCrateItem>(*library, "/lib/VADOZAZ2/.CRATE", true);
    auto* emptyPlaylists = addChild<ODJTreeViewPlaylistItem>(*library, "/lib/VADOZAZ2/.PLAYLIST", true);
    auto* dummy = new ODJTreeViewITunesDummyItem();
    library->addITunesItem(dummy);
    ASSERT_TRUE(dummy->attachTo(library, 0));

    emptyPlaylists->setSelected(true, true);
    for (int type : { TreeItemType::iTunesList, TreeItemType::crate, TreeItemType::playlist })
    {
        EXPECT_FALSE(selectLibraryItemOfType(type)) << type;
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ emptyPlaylists })) << type;
    }

    EXPECT_TRUE(selectLibraryItemOfType(TreeItemType::iTunesRoot));
    EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ dummy }));
    EXPECT_TRUE(selectLibraryItemOfType(TreeItemType::rootCrate));
    EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ emptyCrates }));
}

TEST_F(TreeHelpersTest, FocusLatestSelectedItem)
{
    // Nothing in the library: the crate kinds report success without a
    // crate to select, the playlist kinds report failure.
    EXPECT_TRUE(focusLatestSelectedItem(0, TreeItemType::rootCrate));
    EXPECT_FALSE(focusLatestSelectedItem(0, TreeItemType::playlist));
    EXPECT_EQ(view->getNumSelectedItems(), 0);

    addStandardEntries();

    // Crate kinds, for the library and for a player's crates: with no
    // remembered crate the library's root crate is selected alone.
    for (int type : { TreeItemType::rootCrate, TreeItemType::crate, TreeItemType::playerRootCrate,
                      TreeItemType::playerCrate })
    {
        SCOPED_TRACE(type);
        playlist->setSelected(true, true);
        crateB->setSelected(true, false);
        EXPECT_TRUE(focusLatestSelectedItem(type == TreeItemType::playerCrate ? 3 : 0, type));
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ rootCrate }));
    }

    // Playlist kinds keep the selection as it is (the first selected item is
    // selected again, others stay) and report false.
    for (int type : { TreeItemType::playlist, TreeItemType::playerPlaylist })
    {
        SCOPED_TRACE(type);
        crateA->setSelected(true, true);
        playlist->setSelected(true, false);
        EXPECT_FALSE(focusLatestSelectedItem(0, type));
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ crateA, playlist }));
    }

    // Folder-search kinds succeed even with no folder-search entry to
    // select; the selection stays.
    crateA->setSelected(true, true);
    EXPECT_TRUE(focusLatestSelectedItem(2, TreeItemType::folderSearchRoot));
    EXPECT_TRUE(focusLatestSelectedItem(2, TreeItemType::folder));
    EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ crateA }));

    // Every other kind does nothing and reports false.
    for (int type : std::initializer_list<int> { TreeItemType::none, TreeItemType::iTunesRoot, TreeItemType::iTunesList,
                      TreeItemType::sharedHotlist, TreeItemType::hotlist, TreeItemType::history,
                      TreeItemType::recent, TreeItemType::playlistRoot, TreeItemType::player,
                      TreeItemType::playerHistory, TreeItemType::playerRecent, TreeItemType::playerPlaylistRoot,
                      TreeItemType::targetRoot, 23, -1 })
    {
        EXPECT_FALSE(focusLatestSelectedItem(0, type)) << type;
        EXPECT_EQ(selectedItems(), juce::Array<juce::TreeViewItem*>({ crateA })) << type;
    }
}
} // namespace
