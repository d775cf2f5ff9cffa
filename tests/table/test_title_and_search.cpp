// The title and search strip inside the main component: what its toggles do
// to the trees, the tree layout and the column browser, and its search field.
#include "app/MainComponent.h"
#include "table/TitleAndSearchComponent.h"
#include "support/LiveMainComponentTest.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
class TitleAndSearchTest : public LiveMainComponentTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LiveMainComponentTest::SetUp());
        main->setSize(1024, 720);
        strip = getTitleAndSearchComponent();
        ASSERT_NE(strip, nullptr);
        centre = dynamic_cast<CenterContentsComponent*>(main->getComponent(ComponentTypes::centreArea));
        ASSERT_NE(centre, nullptr);
    }

    // A click as the user makes it: the button's own click handling (state
    // toggling, radio group) runs, then the strip's listener.
    static void click(juce::Button& button)
    {
        button.triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    }

    TitleAndSearchComponent* strip = nullptr;
    CenterContentsComponent* centre = nullptr;
};

//==============================================================================
// Before any click the toggles show the panes as the main component starts
// them: both trees and the browser shown, the split layout.
TEST_F(TitleAndSearchTest, TogglesStartWithTheStateTheyShow)
{
    ASSERT_TRUE(pane(ComponentTypes::libraryTree).isVisible());
    ASSERT_TRUE(pane(ComponentTypes::targetTree).isVisible());
    ASSERT_TRUE(pane(ComponentTypes::browser).isVisible());
    ASSERT_FALSE(centre->isDualTreeLayout());

    struct Case
    {
        const char* name;
        juce::Button& toggle;
        bool on;
    };
    const Case cases[] = {
        { "trees", strip->getTreesToggle(), true },
        { "split", strip->getSplitToggle(), true },
        { "dual", strip->getDualToggle(), false },
        { "browser", strip->getBrowserToggle(), true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.toggle.getToggleState(), c.on) << c.name;
}

TEST_F(TitleAndSearchTest, LayoutTogglesSwitchBetweenSplitAndDual)
{
    ASSERT_EQ(strip->getViewMode(), 3);

    click(strip->getDualToggle());
    EXPECT_EQ(strip->getViewMode(), 4);
    EXPECT_TRUE(centre->isDualTreeLayout());
    EXPECT_TRUE(strip->getDualToggle().getToggleState());
    EXPECT_FALSE(strip->getSplitToggle().getToggleState());

    // Clicking the toggle of the mode in force keeps it.
    click(strip->getDualToggle());
    EXPECT_EQ(strip->getViewMode(), 4);
    EXPECT_TRUE(centre->isDualTreeLayout());
    EXPECT_TRUE(strip->getDualToggle().getToggleState());

    click(strip->getSplitToggle());
    EXPECT_EQ(strip->getViewMode(), 3);
    EXPECT_FALSE(centre->isDualTreeLayout());
    EXPECT_TRUE(strip->getSplitToggle().getToggleState());
    EXPECT_FALSE(strip->getDualToggle().getToggleState());
}

TEST_F(TitleAndSearchTest, TreesToggleHidesAndShowsBothTrees)
{
    for (bool shown : { false, true, false })
    {
        SCOPED_TRACE(shown);
        click(strip->getTreesToggle());
        EXPECT_EQ(pane(ComponentTypes::libraryTree).isVisible(), shown);
        EXPECT_EQ(pane(ComponentTypes::targetTree).isVisible(), shown);
        EXPECT_EQ(strip->getTreesToggle().getToggleState(), shown);
        EXPECT_EQ(strip->getDualToggle().isEnabled(), shown);
        EXPECT_EQ(strip->getSplitToggle().isEnabled(), shown);
        EXPECT_EQ(strip->getViewMode(), 3);
    }

    // With the trees hidden, choosing the dual layout shows them again,
    // stacked, and both layout toggles can be clicked again.
    strip->setViewMode(4);
    EXPECT_TRUE(pane(ComponentTypes::libraryTree).isVisible());
    EXPECT_TRUE(pane(ComponentTypes::targetTree).isVisible());
    EXPECT_TRUE(strip->getTreesToggle().getToggleState());
    EXPECT_TRUE(strip->getSplitToggle().isEnabled());
    EXPECT_TRUE(strip->getDualToggle().isEnabled());
    EXPECT_TRUE(centre->isDualTreeLayout());
}

TEST_F(TitleAndSearchTest, BrowserToggleHidesAndShowsTheBrowser)
{
    auto& browser = pane(ComponentTypes::browser);
    ASSERT_TRUE(browser.isVisible());
    ASSERT_TRUE(strip->getBrowserToggle().getToggleState());

    for (bool shown : { false, true, false })
    {
        SCOPED_TRACE(shown);
        click(strip->getBrowserToggle());
        EXPECT_EQ(browser.isVisible(), shown);
        EXPECT_EQ(strip->getBrowserToggle().getToggleState(), shown);
    }

    // The trees are left as they are.
    EXPECT_TRUE(pane(ComponentTypes::libraryTree).isVisible());
    EXPECT_EQ(strip->getViewMode(), 3);
}

TEST_F(TitleAndSearchTest, SearchFieldTextAndClearing)
{
    auto& editor = strip->getSearchEditor();
    EXPECT_TRUE(strip->isSearchEmpty());
    EXPECT_FALSE(strip->hasSearchText());

    struct Case
    {
        const char* typed;
        bool empty;
    };
    // Blanks are characters too.
    const Case cases[] = { { "abc", false }, { " ", false }, { "", true } };
    for (const auto& c : cases)
    {
        editor.setText(c.typed);
        EXPECT_EQ(strip->isSearchEmpty(), c.empty) << c.typed;
        EXPECT_EQ(strip->hasSearchText(), ! c.empty) << c.typed;
    }

    // Clearing empties the field and forgets what was typed: there is
    // nothing to undo afterwards.
    editor.setText("first");
    editor.insertTextAtCaret(" second");
    ASSERT_TRUE(strip->hasSearchText());
    strip->clearSearch();
    EXPECT_TRUE(strip->isSearchEmpty());
    EXPECT_FALSE(editor.undo());
    EXPECT_TRUE(editor.isEmpty());
}

// The search field keeps its place at the left and the browser toggle follows
// the right edge; both stay centred in the strip's height.
TEST(TitleAndSearchLayout, SearchAtTheLeftBrowserToggleAtTheRight)
{
    TitleAndSearchComponent strip;
    struct Case
    {
        int width, height;
        juce::Rectangle<int> search, browser;
    };
    const Case cases[] = {
        { 900, 40, { 25, 8, 128, 24 }, { 827, 13, 23, 14 } },
        { 1200, 50, { 25, 13, 128, 24 }, { 1127, 18, 23, 14 } },
    };
    for (const auto& c : cases)
    {
        strip.setSize(c.width, c.height);
        EXPECT_EQ(strip.getSearchEditor().getBounds(), c.search) << c.width;
        EXPECT_EQ(strip.getBrowserToggle().getBounds(), c.browser) << c.width;
    }
}

// The "FILTERS" caption by the browser toggle is set a size smaller than the
// captions of the tree layout toggles.
TEST(TitleAndSearchLayout, CaptionFonts)
{
    TitleAndSearchComponent strip;
    struct Case
    {
        const char* text;
        float height;
    };
    const Case cases[] = { { "COLLECTION", 12.0f }, { "SPLIT", 12.0f }, { "DUAL", 12.0f }, { "FILTERS", 11.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const juce::Label* caption = nullptr;
        for (auto* child : strip.getChildren())
            if (auto* label = dynamic_cast<juce::Label*>(child); label != nullptr && label->getText() == c.text)
                caption = label;
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->getFont().getHeight(), c.height);
    }
}
} // namespace
