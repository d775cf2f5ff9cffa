// The main component: its panes by number, the fixed layout, the split and
// stacked tree layouts of the centre area, and the file-count texts.
#include "app/MainComponent.h"
#include "app/SplitLayoutComponent.h"
#include "link/PlayerGroupComponent.h"
#include "player/ODJAudioPlayerComponent.h"
#include "table/TableViewContainerComponent.h"
#include "table/TitleAndSearchComponent.h"
#include "tree/BrowseComponent.h"
#include "tree/TreePanes.h"
#include "support/LiveMainComponentTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using Rect = juce::Rectangle<int>;

// The bounds of a component in the coordinates of an ancestor.
Rect boundsIn(const juce::Component& ancestor, const juce::Component& c)
{
    return ancestor.getLocalArea(c.getParentComponent(), c.getBounds());
}

class MainComponentTest : public LiveMainComponentTest
{
protected:
    CenterContentsComponent& centre() { return dynamic_cast<CenterContentsComponent&>(pane(10)); }
    TitleAndSearchComponent& strip() { return dynamic_cast<TitleAndSearchComponent&>(pane(8)); }
};

//==============================================================================
TEST_F(MainComponentTest, HandsOutEveryPaneByNumber)
{
    struct Case
    {
        ComponentType type;
        const char* what;
        std::function<bool(juce::Component*)> isRightKind;
    };
    const Case cases[] = {
        { 0, "player panel", [](auto* c) { return dynamic_cast<ODJAudioPlayerComponent*>(c) != nullptr; } },
        { 1, "library tree", [](auto* c) { return dynamic_cast<LibraryTreeComponent*>(c) != nullptr; } },
        { 2, "target tree", [](auto* c) { return dynamic_cast<TargetTreeComponent*>(c) != nullptr; } },
        { 4, "file-count line", [](auto* c) {
             // The visible line of the file list, not the main component's own.
             return dynamic_cast<TotalFileNumInfoComponent*>(c) != nullptr
                    && dynamic_cast<FileListContainerComponent*>(c->getParentComponent()) != nullptr;
         } },
        { 5, "browser", [](auto* c) { return dynamic_cast<BrowseComponent*>(c) != nullptr; } },
        { 7, "table container", [](auto* c) {
             auto* t = dynamic_cast<TableViewContainerComponent*>(c);
             return t != nullptr && t->getTable() != nullptr;
         } },
        { 8, "title and search strip", [](auto* c) { return dynamic_cast<TitleAndSearchComponent*>(c) != nullptr; } },
        { 9, "player group", [](auto* c) { return dynamic_cast<PlayerGroupComponent*>(c) != nullptr; } },
        { 10, "centre area", [](auto* c) { return dynamic_cast<CenterContentsComponent*>(c) != nullptr; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto* component = main->getComponent(c.type);
        ASSERT_NE(component, nullptr);
        EXPECT_TRUE(c.isRightKind(component));
        EXPECT_TRUE(component->isVisible());
    }

    // Numbers without a pane, and the iTunes chooser that the library layer
    // has not made yet.
    for (ComponentType type : { 3, 6, 11, 12, -1, -100, 1000 })
        EXPECT_EQ(main->getComponent(type), nullptr) << type;

    EXPECT_EQ(getBrowseComponent(), main->getComponent(5));
    EXPECT_EQ(getTitleAndSearchComponent(), main->getComponent(8));
    EXPECT_EQ(findTitleAndSearchComponent(*main), main->getComponent(8));
    EXPECT_FALSE(main->isLibraryBusy());
}

TEST_F(MainComponentTest, LaysOutThePanesAtFixedHeights)
{
    struct Case
    {
        int w, h;
        bool playerShown;
        Rect player, strip, centre, group;
    };
    const Case cases[] = {
        { 1024, 720, true, { 3, 0, 1018, 205 }, { 3, 205, 1018, 31 }, { 3, 236, 1018, 421 }, { 3, 657, 1018, 60 } },
        { 1280, 800, true, { 3, 0, 1274, 205 }, { 3, 205, 1274, 31 }, { 3, 236, 1274, 501 }, { 3, 737, 1274, 60 } },
        // Without the player panel the strip moves to the top and the centre
        // runs from 6 px below it to 18 px above the player group.
        { 1024, 720, false, {}, { 3, 0, 1018, 31 }, { 3, 37, 1018, 611 }, { 3, 657, 1018, 60 } },
        { 1280, 800, false, {}, { 3, 0, 1274, 31 }, { 3, 37, 1274, 691 }, { 3, 737, 1274, 60 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.w) + "x" + juce::String(c.h) + (c.playerShown ? " with player" : " without"));
        main->setPlayerPanelVisible(c.playerShown);
        main->setSize(c.w, c.h);

        EXPECT_EQ(pane(0).isVisible(), c.playerShown);
        if (c.playerShown)
        {
            EXPECT_EQ(pane(0).getBounds(), c.player);
        }
        EXPECT_EQ(pane(8).getBounds(), c.strip);
        EXPECT_EQ(pane(10).getBounds(), c.centre);
        EXPECT_EQ(pane(9).getBounds(), c.group);
    }

    // The main component's own file-count line is always hidden; the file
    // list's is the one shown.
    int ownLines = 0;
    for (int i = 0; i < main->getNumChildComponents(); ++i)
    {
        if (auto* line = dynamic_cast<TotalFileNumInfoComponent*>(main->getChildComponent(i)))
        {
            ++ownLines;
            EXPECT_FALSE(line->isVisible());
        }
    }
    EXPECT_EQ(ownLines, 1);
    EXPECT_TRUE(pane(4).isVisible());
}

TEST_F(MainComponentTest, ShowingThePlayerPanelAgainRestoresTheFixedLayout)
{
    main->setSize(1024, 720);
    main->setPlayerPanelVisible(false);
    EXPECT_EQ(pane(10).getBounds(), Rect(3, 37, 1018, 611));

    main->setPlayerPanelVisible(true);
    EXPECT_EQ(pane(8).getBounds(), Rect(3, 205, 1018, 31));
    EXPECT_EQ(pane(10).getBounds(), Rect(3, 236, 1018, 421));
}

TEST_F(MainComponentTest, SplitLayoutPutsTheTreesSideBySide)
{
    main->setSize(1024, 720); // centre 1018 x 421
    auto& c = centre();
    EXPECT_FALSE(c.isDualTreeLayout());

    EXPECT_EQ(boundsIn(c, pane(1)), Rect(0, 0, 173, 421));
    EXPECT_EQ(boundsIn(c, pane(2)), Rect(176, 0, 173, 421));
    auto& fileList = *pane(7).getParentComponent();
    EXPECT_EQ(boundsIn(c, fileList), Rect(352, 0, 666, 421));

    // Inside the file list (666 x 421): browser, table container overlapping
    // its last 3 px, and the centred file-count line.
    EXPECT_EQ(pane(5).getBounds(), Rect(0, 0, 666, 140));
    EXPECT_EQ(pane(7).getBounds(), Rect(0, 137, 666, 262));
    EXPECT_EQ(pane(4).getBounds(), Rect(183, 396, 300, 25));
}

TEST_F(MainComponentTest, DualLayoutStacksTheTreesAndSwitchesBack)
{
    main->setSize(1024, 720); // centre 1018 x 421; column space 421 - 3
    auto& c = centre();

    c.setDualTreeLayout(true);
    EXPECT_TRUE(c.isDualTreeLayout());
    EXPECT_EQ(boundsIn(c, pane(1)), Rect(0, 0, 173, 209));
    EXPECT_EQ(boundsIn(c, pane(2)), Rect(0, 212, 173, 209));
    EXPECT_EQ(boundsIn(c, *pane(7).getParentComponent()), Rect(176, 0, 842, 421));
    EXPECT_FLOAT_EQ(c.getSplitRatio(), 0.5f);

    c.setDualTreeLayout(false);
    EXPECT_FALSE(c.isDualTreeLayout());
    EXPECT_EQ(boundsIn(c, pane(1)), Rect(0, 0, 173, 421));
    EXPECT_EQ(boundsIn(c, pane(2)), Rect(176, 0, 173, 421));
    EXPECT_EQ(boundsIn(c, *pane(7).getParentComponent()), Rect(352, 0, 666, 421));
}

TEST_F(MainComponentTest, SwitchingBackAndForthKeepsTheLibraryShare)
{
    // Column space 419: half of it does not round evenly.
    main->setSize(1024, 721);
    auto& c = centre();

    for (int i = 0; i < 5; ++i)
    {
        c.setDualTreeLayout(true);
        EXPECT_FLOAT_EQ(c.getSplitRatio(), 0.5f);
        EXPECT_EQ(pane(1).getHeight(), 210);
        EXPECT_EQ(pane(2).getHeight(), 209);
        c.setDualTreeLayout(false);
    }

    // A share set by moving the bar survives a switch to split and back.
    c.setDualTreeLayout(true);
    auto& library = pane(1);
    library.setSize(library.getWidth(), 100);
    c.getColumnLayout()->layoutAll();
    EXPECT_NEAR(c.getSplitRatio(), 100.0f / 419.0f, 1e-6);

    c.setDualTreeLayout(false);
    c.setDualTreeLayout(true);
    EXPECT_EQ(pane(1).getHeight(), 100);
    EXPECT_EQ(pane(2).getHeight(), 319);

    // Hiding one tree leaves the column to the other; showing it again
    // restores the share.
    pane(2).setVisible(false);
    EXPECT_EQ(pane(1).getHeight(), 422);
    pane(2).setVisible(true);
    EXPECT_EQ(pane(1).getHeight(), 100);
}

TEST_F(MainComponentTest, ViewModesOfTheStripDriveTheCentreArea)
{
    main->setSize(1024, 720);
    auto& s = strip();
    auto& c = centre();
    EXPECT_EQ(s.getViewMode(), 3);

    s.setViewMode(4);
    EXPECT_EQ(s.getViewMode(), 4);
    EXPECT_TRUE(c.isDualTreeLayout());
    EXPECT_TRUE(s.getDualToggle().getToggleState());
    EXPECT_FALSE(s.getSplitToggle().getToggleState());

    // Mode 0 hides both trees without changing the mode; the file list then
    // takes the whole centre.
    s.setViewMode(0);
    EXPECT_EQ(s.getViewMode(), 4);
    EXPECT_FALSE(pane(1).isVisible());
    EXPECT_FALSE(pane(2).isVisible());
    EXPECT_FALSE(s.getTreesToggle().getToggleState());
    EXPECT_FALSE(s.getDualToggle().isEnabled());
    EXPECT_EQ(boundsIn(c, *pane(7).getParentComponent()), Rect(0, 0, 1018, 421));

    // Mode 3 shows them again, side by side.
    s.setViewMode(3);
    EXPECT_EQ(s.getViewMode(), 3);
    EXPECT_TRUE(pane(1).isVisible());
    EXPECT_TRUE(pane(2).isVisible());
    EXPECT_FALSE(c.isDualTreeLayout());
    EXPECT_TRUE(s.getSplitToggle().getToggleState());
    EXPECT_EQ(boundsIn(c, pane(2)), Rect(176, 0, 173, 421));

    // Unknown modes change nothing.
    s.setViewMode(7);
    EXPECT_EQ(s.getViewMode(), 3);
    EXPECT_FALSE(c.isDualTreeLayout());
}

TEST_F(MainComponentTest, HidingTheBrowserGivesTheTableItsPlace)
{
    main->setSize(1024, 720); // file list 666 x 421
    pane(5).setVisible(false);
    EXPECT_EQ(pane(7).getBounds(), Rect(0, -3, 666, 402));
    pane(5).setVisible(true);
    EXPECT_EQ(pane(7).getBounds(), Rect(0, 137, 666, 262));
}

TEST_F(MainComponentTest, MenuBarRegistrationFollowsTheMenuBar)
{
    auto menuBar = std::make_unique<juce::MenuBarComponent>();
    main->setMenuBarComponent(menuBar.get());
    EXPECT_EQ(main->getMenuBarComponent(), menuBar.get());
    main->refreshMenuBar(); // a menu bar without a model is left alone

    // A menu bar deleted before it is unregistered is forgotten.
    menuBar.reset();
    EXPECT_EQ(main->getMenuBarComponent(), nullptr);
    main->refreshMenuBar();
}

//==============================================================================
TEST(MainComponentSingleton, ConcurrentFirstUseMakesOneObject)
{
    TempSystemRoot root { "ordane_main_component" };
    ASSERT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());

    constexpr int numThreads = 8;
    std::vector<TheMainComponent*> results(numThreads, nullptr);
    std::atomic<int> finished { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < numThreads; ++i)
        threads.emplace_back([&, i] {
            results[static_cast<size_t>(i)] = TheMainComponent::getInstance();
            ++finished;
        });

    // The threads wait for the message thread, which keeps dispatching.
    while (finished.load() < numThreads)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    for (auto& t : threads)
        t.join();

    // One object for everyone. A call that arrives while the panes are still
    // being built (their loaders keep the message loop running) gets null,
    // never a second object; the call that built it gets the object.
    auto* instance = TheMainComponent::getInstance();
    ASSERT_NE(instance, nullptr);
    int nonNull = 0;
    for (auto* r : results)
    {
        if (r != nullptr)
        {
            ++nonNull;
            EXPECT_EQ(r, instance);
        }
    }
    EXPECT_GE(nonNull, 1);

    // Whoever owns it deletes it; the next use makes a new one.
    delete instance;
    auto* again = TheMainComponent::getInstance();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(TheMainComponent::getInstance(), again);
    delete again;
}

//==============================================================================
TEST(TotalFileNumInfo, TrackCountTexts)
{
    struct Case
    {
        int total, selected;
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        { 12, 0, 187, "12 songs, 3:07" },
        { 40, 2, 93784, "2 of 40 songs, 1day, 2:03:04" },
        { 7, 0, 259200, "7 songs, 3days, 0:00" },
        { 0, 0, 0, "0 songs, 0:00" },
        { 1, 0, 3600, "1 songs, 1:00:00" },
        { 3, 3, 36659, "3 of 3 songs, 10:10:59" },
        { 5, 1, 86400 + 59, "1 of 5 songs, 1day, 0:59" },
        { 2, 0, -5, "2 songs, 0:00" },
    };

    TotalFileNumInfoComponent line;
    EXPECT_EQ(line.getText(), "0");
    for (const auto& c : cases)
    {
        line.showTrackCount(c.total, c.selected, c.seconds);
        EXPECT_EQ(line.getText(), juce::String(c.text)) << c.total << " " << c.selected << " " << c.seconds;
    }
}

TEST(TotalFileNumInfo, AnalyzeProgressNeverShowsMoreThanTheTotal)
{
    struct Case
    {
        int current, total;
        const char* text;
    };
    const Case cases[] = {
        { 3, 10, "Analyze Process: 3 of 10 tracks remaining..." },
        { 10, 10, "Analyze Process: 10 of 10 tracks remaining..." },
        { 12, 10, "Analyze Process: 10 of 10 tracks remaining..." },
        { 0, 0, "Analyze Process: 0 of 0 tracks remaining..." },
    };

    TotalFileNumInfoComponent line;
    for (const auto& c : cases)
    {
        line.showAnalyzeProgress(c.current, c.total);
        EXPECT_EQ(line.getText(), juce::String(c.text));
    }
}

TEST(TotalFileNumInfo, LabelSetUp)
{
    TotalFileNumInfoComponent line;
    auto& label = line.getLabel();
    EXPECT_EQ(line.getWidth(), 300);
    EXPECT_EQ(line.getHeight(), 25);
    EXPECT_EQ(label.getName(), "num of total label");
    EXPECT_FALSE(label.isEditable());
    EXPECT_EQ(label.getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 13.0f);
    EXPECT_EQ(label.findColour(juce::Label::textColourId), juce::Colours::white);
    // The label fills the width and 1.04 times the height.
    EXPECT_EQ(label.getBounds(), Rect(0, 0, 300, 26));
}
TEST(FindTitleAndSearch, FindsTheStripAsAnyChildAtAnyDepth)
{
    juce::Component root, first, second;
    TitleAndSearchComponent strip;
    root.addChildComponent(first);
    root.addChildComponent(second);
    EXPECT_EQ(findTitleAndSearchComponent(root), nullptr);

    struct Case
    {
        const char* where;
        juce::Component* parent;
        int index;
    };
    const Case cases[] = {
        { "first child of the root", &root, 0 },
        { "last child of the root", &root, -1 },
        { "only child of the root's first child", &first, 0 },
        { "only child of the root's last child", &second, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.where);
        c.parent->addChildComponent(strip, c.index);
        EXPECT_EQ(findTitleAndSearchComponent(root), &strip);
        c.parent->removeChildComponent(&strip);
    }
    EXPECT_EQ(findTitleAndSearchComponent(root), nullptr);
}

} // namespace
