// Item types, owning roots and crate limits over small hand-built trees, the
// target tree's loader, and the browser's column order.
#include "tree/BrowseComponent.h"
#include "tree/ODJTreeViewItems.h"
#include "tree/TreeItemHelpers.h"
#include "tree/TreePanes.h"
#include "TreeTestSupport.h"
#include "support/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// A library root with a crate chain, a playlist, an iTunes list and a player
// holding a crate of its own.
struct LibraryFixture
{
    ODJTreeViewLibraryItem root { "/lib/VADOZAZ2" };
    ODJTreeViewCrateItem* rootCrate = addChild<ODJTreeViewCrateItem>(root, "/lib/VADOZAZ2/.CRATE", true);
    ODJTreeViewCrateItem* crate = addChild<ODJTreeViewCrateItem>(*rootCrate, "/lib/VADOZAZ2/.CRATE/a", false);
    ODJTreeViewCrateItem* subCrate = addChild<ODJTreeViewCrateItem>(*crate, "/lib/VADOZAZ2/.CRATE/a/b", false);
    ODJTreeViewITunesItem* iTunes = addChild<ODJTreeViewITunesItem>(root, true);
    ODJTreeViewITunesItem* iTunesList = addChild<ODJTreeViewITunesItem>(*iTunes, false);
    ODJTreeViewPlaylistItem* playlistRoot = addChild<ODJTreeViewPlaylistItem>(root, "/lib/VADOZAZ2/.PLAYLIST", true);
    ODJTreeViewPlaylistItem* playlist = addChild<ODJTreeViewPlaylistItem>(*playlistRoot, "p.dpl", false);
    ODJTreeViewPlayerItem* player = addChild<ODJTreeViewPlayerItem>(root);
    ODJTreeViewCrateItem* playerRootCrate = addChild<ODJTreeViewCrateItem>(*player, "P3/VADOZAZ2/.CRATE", true);
    ODJTreeViewCrateItem* playerCrate = addChild<ODJTreeViewCrateItem>(*playerRootCrate, "P3/x", false);

    LibraryFixture() { player->setPlayerId(3); }
};

TEST(TreeItems, TypeCodes)
{
    LibraryFixture t;
    ODJTreeViewTargetSubItem target("/media/usb/VADOZAZ2");
    ODJTreeViewITunesDummyItem dummy;

    struct Case
    {
        const juce::TreeViewItem* item;
        int type;
    };
    const Case cases[] = {
        { nullptr, 0 },
        { &t.root, 0 }, // the hidden library root
        { t.iTunes, 1 },
        { &dummy, 1 },
        { t.iTunesList, 2 },
        { t.rootCrate, 3 },
        { t.crate, 4 },
        { t.subCrate, 4 },
        { t.playlistRoot, 11 },
        { t.playlist, 12 },
        { t.player, 13 },
        { &target, 22 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(getTreeItemType(c.item), c.type);

    EXPECT_TRUE(dummy.isITunesDummyItem());
    EXPECT_FALSE(t.iTunes->isITunesDummyItem());
}

TEST(TreeItems, OwningRootsFoldersAndPlayers)
{
    LibraryFixture t;
    ODJTreeViewTargetSubItem target("/media/usb/VADOZAZ2");
    auto* targetCrateRoot = addChild<ODJTreeViewCrateItem>(target, "/media/usb/VADOZAZ2/.CRATE", true);
    auto* targetCrate = addChild<ODJTreeViewCrateItem>(*targetCrateRoot, "/media/usb/VADOZAZ2/.CRATE/c", false);

    EXPECT_EQ(getOwningRoot(t.subCrate, false), &t.root);
    EXPECT_EQ(getOwningRoot(t.playlist, false), &t.root);
    EXPECT_EQ(getOwningRoot(t.iTunesList, false), &t.root);
    EXPECT_EQ(getOwningRoot(targetCrate, false), &target);
    EXPECT_EQ(getOwningRoot(&target, false), &target);
    // A player's own lists hang under the player, which hangs under the
    // library root.
    EXPECT_EQ(getOwningRoot(t.playerCrate, false), t.player);
    EXPECT_EQ(getOwningRoot(t.playerCrate, true), &t.root);
    EXPECT_EQ(getOwningRoot(t.player, false), &t.root);
    EXPECT_EQ(getOwningRoot(&t.root, false), nullptr);

    EXPECT_EQ(getRootFolderOf(t.subCrate), juce::File("/lib/VADOZAZ2"));
    EXPECT_EQ(getRootFolderOf(targetCrate), juce::File("/media/usb/VADOZAZ2"));
    EXPECT_EQ(getRootFolderOf(nullptr), juce::File());

    EXPECT_EQ(getPlayerIdOf(t.playerCrate), 3);
    EXPECT_EQ(getPlayerIdOf(t.crate), 0xFEFE);
    EXPECT_EQ(getPlayerIdOf(nullptr), 0xFEFE);
}

TEST(TreeItems, SubCratesStopAtDepthSevenAndAThousandChildren)
{
    ODJTreeViewLibraryItem root("/lib");
    auto* crate = addChild<ODJTreeViewCrateItem>(root, "/lib/.CRATE", true);
    EXPECT_TRUE(crate->canCreateSubCrate());

    // Depth 1 to 7 below the root crate may still get sub-crates; depth 8
    // may not.
    for (int depth = 1; depth <= 8; ++depth)
    {
        crate = addChild<ODJTreeViewCrateItem>(*crate, "c", false);
        EXPECT_EQ(crate->canCreateSubCrate(), depth <= 7) << depth;
    }

    auto* wide = addChild<ODJTreeViewCrateItem>(*root.getSubItem(0), "wide", false);
    for (int i = 0; i < 999; ++i)
        addChild<ODJTreeViewCrateItem>(*wide, "w", false);
    EXPECT_TRUE(wide->canCreateSubCrate());
    addChild<ODJTreeViewCrateItem>(*wide, "w", false);
    EXPECT_FALSE(wide->canCreateSubCrate());

    // A crate outside any root crate has no depth to measure.
    ODJTreeViewCrateItem orphan("o", false);
    EXPECT_FALSE(orphan.canCreateSubCrate());
}

// An "iTunes" entry that counts its deletions in a counter the test owns.
class CountedITunesEntry : public ODJTreeViewITunesDummyItem
{
public:
    explicit CountedITunesEntry(int& deletionCount) : deletions(deletionCount) {}
    ~CountedITunesEntry() override { ++deletions; }

private:
    int& deletions;
};

TEST(TreeItems, ITunesEntryAttachesOnceAndIsDeletedOnceByTheLibrary)
{
    int attachedDeletions = 0;
    auto root = std::make_unique<ODJTreeViewLibraryItem>("/lib");
    auto* entry = new CountedITunesEntry(attachedDeletions);
    root->addITunesItem(entry);
    EXPECT_TRUE(entry->attachTo(root.get(), 0));
    EXPECT_FALSE(entry->attachTo(root.get(), 0));
    EXPECT_EQ(root->getNumSubItems(), 1);
    EXPECT_EQ(root->getSubItem(0), entry);

    // Deleting the root deletes the attached entry exactly once (a double
    // delete would crash here or under the sanitizer).
    root.reset();
    EXPECT_EQ(attachedDeletions, 1);

    // An entry the root owns is deleted with it even though no item holds
    // it as a child; handing the same entry over twice still deletes it once.
    int detachedDeletions = 0;
    auto other = std::make_unique<ODJTreeViewLibraryItem>("/lib");
    auto* detached = new CountedITunesEntry(detachedDeletions);
    other->addITunesItem(detached);
    other->addITunesItem(detached);
    EXPECT_EQ(detachedDeletions, 0);
    other.reset();
    EXPECT_EQ(detachedDeletions, 1);
}

TEST(TreeItems, BrowseSelectionsPerColumn)
{
    ODJTreeViewCrateItem item("c", true);
    item.setBrowseSelection(1, { 120, 128 });
    item.setBrowseSelection(5, { 1 });
    item.setBrowseSelection(-1, { 2 });
    EXPECT_EQ(item.getBrowseSelection(1), juce::Array<int>({ 120, 128 }));
    EXPECT_TRUE(item.getBrowseSelection(0).isEmpty());
    EXPECT_TRUE(item.getBrowseSelection(5).isEmpty());
    EXPECT_TRUE(item.getBrowseSelection(-1).isEmpty());

    // The first and the last column keep theirs too.
    item.setBrowseSelection(0, { 7 });
    item.setBrowseSelection(4, { 8, 9 });
    EXPECT_EQ(item.getBrowseSelection(0), juce::Array<int>({ 7 }));
    EXPECT_EQ(item.getBrowseSelection(4), juce::Array<int>({ 8, 9 }));
    EXPECT_EQ(item.getBrowseSelection(1), juce::Array<int>({ 120, 128 }));
}

TEST(TreePanes, TargetTreeListsEveryDriveGiven)
{
    ODJTreeViewComponent targets(juce::StringArray { "/media/a/VADOZAZ2", "/media/b/VADOZAZ2" },
                                 juce::StringArray { "a", "b" });
    auto* root = targets.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->getNumSubItems(), 2);

    auto* first = dynamic_cast<ODJTreeViewTargetSubItem*>(root->getSubItem(0));
    auto* second = dynamic_cast<ODJTreeViewTargetSubItem*>(root->getSubItem(1));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getFolder(), "/media/a/VADOZAZ2");
    EXPECT_EQ(first->getName(), "a");
    EXPECT_EQ(second->getName(), "b");
    EXPECT_EQ(getTreeViewComponent(&targets), nullptr); // not a pane
    ASSERT_NE(targets.getTreeView(), nullptr);
    EXPECT_FALSE(targets.getTreeView()->isRootItemVisible());

    // Loading the root again rebuilds the drive entries in place of the old
    // ones: each drive is still listed once, in the given order.
    auto* loader = dynamic_cast<ODJTreeViewTargetItem*>(root);
    ASSERT_NE(loader, nullptr);
    for (int reload = 1; reload <= 2; ++reload)
    {
        SCOPED_TRACE(reload);
        ASSERT_TRUE(loader->start(nullptr));
        loader->waitUntilDone();
        ASSERT_EQ(root->getNumSubItems(), 2);
        EXPECT_EQ(dynamic_cast<ODJTreeViewTargetSubItem*>(root->getSubItem(0))->getName(), "a");
        EXPECT_EQ(dynamic_cast<ODJTreeViewTargetSubItem*>(root->getSubItem(1))->getName(), "b");
    }
}

// Runs `check` on a new library pane and a new target pane, each with the
// tree view component it holds.
template <typename Check>
void forEachPaneAndItsTree(Check&& check)
{
    LibraryTreeComponent library;
    TargetTreeComponent targets;
    for (juce::Component* pane : { static_cast<juce::Component*>(&library), static_cast<juce::Component*>(&targets) })
    {
        auto* tree = getTreeViewComponent(pane);
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(tree->getTreeView(), nullptr);
        check(*pane, *tree);
    }
}

TEST(TreePanes, TheTreeFillsItsPane)
{
    forEachPaneAndItsTree([](juce::Component& pane, ODJTreeViewComponent& tree) {
        EXPECT_EQ(tree.getBounds(), juce::Rectangle<int>(0, 0, 230, 370));
        pane.setSize(300, 500);
        EXPECT_EQ(tree.getBounds(), juce::Rectangle<int>(0, 0, 300, 500));
        EXPECT_EQ(tree.getTreeView()->getBounds(), juce::Rectangle<int>(0, 0, 300, 500));
    });
}

// The keyboard stays with the tree: its scroll bars take no focus from Tab
// and a click on them does not take it from the tree, so the arrow keys keep
// moving the selection after the user scrolls with the mouse.
TEST(TreePanes, ScrollBarsLeaveTheKeyboardFocusWithTheTree)
{
    forEachPaneAndItsTree([](juce::Component&, ODJTreeViewComponent& tree) {
        auto* viewport = tree.getTreeView()->getViewport();
        ASSERT_NE(viewport, nullptr);
        for (juce::ScrollBar* bar : { &viewport->getVerticalScrollBar(), &viewport->getHorizontalScrollBar() })
        {
            SCOPED_TRACE(bar->isVertical() ? "vertical" : "horizontal");
            EXPECT_FALSE(bar->getWantsKeyboardFocus());
            EXPECT_FALSE(bar->getMouseClickGrabsKeyboardFocus());
        }
    });
}

// A scroll bar shows only when there is something to scroll in its
// direction: an empty tree shows neither, a tree of more rows than fit shows
// the vertical one only, and the rows keep the whole width.
TEST(TreePanes, ScrollBarsShowOnlyWhenTheTreeOverflows)
{
    forEachPaneAndItsTree([](juce::Component&, ODJTreeViewComponent& tree) {
        auto* viewport = tree.getTreeView()->getViewport();
        ASSERT_NE(viewport, nullptr);
        ASSERT_NE(tree.getRootItem(), nullptr);
        EXPECT_FALSE(viewport->getVerticalScrollBar().isVisible());
        EXPECT_FALSE(viewport->getHorizontalScrollBar().isVisible());
        EXPECT_EQ(viewport->getMaximumVisibleHeight(), tree.getHeight());

        for (int i = 0; i < 100; ++i)
            addChild<ODJTreeViewCrateItem>(*tree.getRootItem(), "c", false);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50); // the view lays out its new rows
        EXPECT_TRUE(viewport->getVerticalScrollBar().isVisible());
        EXPECT_FALSE(viewport->getHorizontalScrollBar().isVisible());
        EXPECT_EQ(viewport->getMaximumVisibleHeight(), tree.getHeight());
    });
}

// The library folder is "VADOZAZ2" in the system root folder, and there is
// none while that root is not an existing folder.
TEST(TreePanes, LibraryFolderOnlyInAnExistingSystemRootFolder)
{
    TempSystemRoot system { "ordane_tree_root" };
    const auto folder = system.folder;
    const auto plainFile = folder.getChildFile("root.txt");
    ASSERT_TRUE(plainFile.replaceWithText("not a folder"));

    const struct
    {
        juce::File root;
        juce::String expected;
    } cases[] = {
        { folder, folder.getChildFile("VADOZAZ2").getFullPathName() },
        { folder.getChildFile("missing"), {} },
        { plainFile, {} },
    };
    for (const auto& c : cases)
    {
        ::setenv("ORDANE_SYSTEM_ROOT", c.root.getFullPathName().toRawUTF8(), 1);
        EXPECT_EQ(getLibraryFolderPath(), c.expected) << c.root.getFullPathName();
    }
}

// Several entries can be selected at once: a command-click on a second crate
// adds it to the selection, and a plain click selects that crate alone.
TEST(TreePanes, ACommandClickAddsToTheSelection)
{
    forEachPaneAndItsTree([](juce::Component&, ODJTreeViewComponent& tree) {
        ASSERT_NE(tree.getRootItem(), nullptr);
        auto* first = addChild<ODJTreeViewCrateItem>(*tree.getRootItem(), "a", false);
        auto* second = addChild<ODJTreeViewCrateItem>(*tree.getRootItem(), "b", false);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50); // the view lays out its new rows
        auto* rows = tree.getTreeView()->getViewport()->getViewedComponent();
        ASSERT_NE(rows, nullptr);

        auto click = [rows](juce::TreeViewItem* item, juce::ModifierKeys mods) {
            const auto at = item->getItemPosition(false).getCentre().toFloat();
            const auto now = juce::Time::getCurrentTime();
            const juce::MouseEvent e(juce::Desktop::getInstance().getMainMouseSource(), at,
                                     mods.withFlags(juce::ModifierKeys::leftButtonModifier),
                                     juce::MouseInputSource::defaultPressure,
                                     juce::MouseInputSource::defaultOrientation,
                                     juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                     juce::MouseInputSource::defaultTiltY, rows, rows, now, at, now, 1, false);
            rows->mouseDown(e);
            rows->mouseUp(e);
        };

        click(first, {});
        click(second, juce::ModifierKeys::commandModifier);
        EXPECT_TRUE(first->isSelected());
        EXPECT_TRUE(second->isSelected());
        EXPECT_EQ(tree.getTreeView()->getNumSelectedItems(), 2);

        click(first, {});
        EXPECT_TRUE(first->isSelected());
        EXPECT_FALSE(second->isSelected());
    });
}

// The library pane remembers which hotlist its "Hotlist" entry stands for;
// it starts with the local one.
TEST(TreePanes, LibraryPaneSwitchesBetweenTheSharedAndTheLocalHotlist)
{
    LibraryTreeComponent library;
    EXPECT_FALSE(library.isHotlistShared());
    for (bool shared : { true, true, false, false, true })
    {
        library.setHotlistShared(shared);
        EXPECT_EQ(library.isHotlistShared(), shared) << shared;
    }
}

TEST(Browser, ColumnOrder)
{
    BrowseComponent browser;
    const char* headers[5] = { "Genre", "Artist", "Album", "BPM", "Key" };
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_NE(browser.getColumn(i), nullptr);
        EXPECT_EQ(browser.getColumn(i)->getHeaderText(), headers[i]);
        EXPECT_EQ(browser.getColumn(i)->getListBox()->getName(), "BrowseList");
    }
    EXPECT_EQ(browser.getColumn(5), nullptr);
    EXPECT_EQ(browser.getColumn(-1), nullptr);

    // Left to right: Genre, BPM, Artist, Album, Key.
    EXPECT_EQ(BrowseComponent::getDefaultColumnOrder(), juce::Array<int>({ 0, 3, 1, 2, 4 }));
    const int defaultCells[5] = { 0, 2, 3, 1, 4 };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(browser.getColumnPosition(i), defaultCells[i]) << i;

    ASSERT_TRUE(browser.setColumnOrder({ 4, 2, 0, 1, 3 }));
    const int cells[5] = { 2, 3, 1, 4, 0 };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(browser.getColumnPosition(i), cells[i]) << i;

    // Anything but a permutation of 0 to 4 changes nothing.
    const juce::Array<int> bad[] = { {}, { 0, 1, 2, 3 }, { 0, 1, 2, 3, 3 }, { 0, 1, 2, 3, 5 }, { 0, 1, 2, 3, 4, 0 } };
    for (const auto& order : bad)
    {
        EXPECT_FALSE(browser.setColumnOrder(order));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(browser.getColumnPosition(i), cells[i]);
    }

    // The columns sit in the cells of the layout, left to right.
    browser.setSize(785, 110);
    const int leftToRight[5] = { 4, 2, 0, 1, 3 };
    for (int i = 0; i + 1 < 5; ++i)
        EXPECT_LT(browser.getColumn(leftToRight[i])->getRight(), browser.getColumn(leftToRight[i + 1])->getX());

    // A resize moves them into the new cells at once (not over an animation):
    // together they span the new width, each as high as the browser.
    browser.setSize(1000, 150);
    EXPECT_EQ(browser.getColumn(leftToRight[0])->getX(), 0);
    EXPECT_EQ(browser.getColumn(leftToRight[4])->getRight(), 1000);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(browser.getColumn(i)->getHeight(), 150) << i;
}

// A column lets several of its values be picked at once, the way a list is
// clicked: a plain click picks one row, a command-click adds or removes a row
// and a shift-click picks the range from the last row picked.
TEST(Browser, ColumnsTakeSeveralValuesAtOnce)
{
    // A column with three values to pick from.
    struct ThreeValues : BrowseListBox
    {
        ThreeValues() : BrowseListBox("Genre", 0) {}
        int getNumRows() override { return 3; }
    } column;
    auto& list = *column.getListBox();
    list.updateContent();

    const auto plain = juce::ModifierKeys();
    const auto command = juce::ModifierKeys(juce::ModifierKeys::commandModifier);
    const auto shift = juce::ModifierKeys(juce::ModifierKeys::shiftModifier);
    struct Case
    {
        int row;
        juce::ModifierKeys mods;
        juce::Array<int> picked;
    };
    const Case cases[] = {
        { 0, plain, { 0 } },
        { 2, command, { 0, 2 } },
        { 0, command, { 2 } },
        { 0, shift, { 0, 1, 2 } },
        { 1, plain, { 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.row);
        list.selectRowsBasedOnModifierKeys(c.row, c.mods, true);
        juce::Array<int> picked;
        for (int row = 0; row < 3; ++row)
            if (list.isRowSelected(row))
                picked.add(row);
        EXPECT_EQ(picked, c.picked);
    }
}
} // namespace
