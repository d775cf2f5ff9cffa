// Layout arithmetic of the split layout, the horizontal cell layout and the
// controller that places components into cells.
#include "app/ComponentLayoutController.h"
#include "app/HorizontalLayout.h"
#include "app/SplitLayoutComponent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{
//==============================================================================
// Split layout

struct ContentSpec
{
    bool fixed;
    int length; // the content's own size along the stacking axis
    bool visible;
};

struct SplitCase
{
    const char* name;
    bool vertical;
    int size; // of the layout along the stacking axis
    int thickness;
    std::vector<ContentSpec> contents;
    std::vector<int> expectedStarts;  // per content, along the stacking axis
    std::vector<int> expectedLengths; // per content
};

// A split layout with its contents, sized 200 across the stacking axis.
struct SplitFixture
{
    SplitFixture(bool vertical, int size, int thickness, const std::vector<ContentSpec>& layouts)
        : layout(vertical, thickness)
    {
        for (const auto& layoutCase : layouts)
        {
            auto content = std::make_unique<juce::Component>();
            if (vertical)
                content->setBounds(0, 0, 200, layoutCase.length);
            else
                content->setBounds(0, 0, layoutCase.length, 200);
            content->setVisible(layoutCase.visible);
            layout.addComponent(content.get(), layoutCase.fixed);
            contents.push_back(std::move(content));
        }
        if (vertical)
            layout.setBounds(0, 0, 200, size);
        else
            layout.setBounds(0, 0, size, 200);
    }

    int start(int i) const { return layout.isVerticalLayout() ? contents[i]->getY() : contents[i]->getX(); }
    int length(int i) const
    {
        return layout.isVerticalLayout() ? contents[i]->getHeight() : contents[i]->getWidth();
    }

    // The layout's bars, in child order (contents and bars are its only children).
    std::vector<juce::Component*> bars() const
    {
        std::vector<juce::Component*> result;
        for (auto* child : layout.getChildren())
            if (dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(child) != nullptr)
                result.push_back(child);
        return result;
    }

    int visibleBars() const
    {
        int n = 0;
        for (auto* bar : bars())
            n += bar->isVisible() ? 1 : 0;
        return n;
    }

    std::vector<std::unique_ptr<juce::Component>> contents; // outlive the layout
    SplitLayoutComponent layout;
};

TEST(SplitLayout, SharesSpaceBetweenFixedAndSharedEntries)
{
    const SplitCase cases[] = {
        { "three shared in 300", true, 300, 3, { { false, 10, true }, { false, 10, true }, { false, 10, true } },
          { 0, 101, 202 }, { 98, 98, 98 } },
        { "remainder to the last", true, 301, 3, { { false, 10, true }, { false, 10, true }, { false, 10, true } },
          { 0, 101, 202 }, { 98, 98, 99 } },
        { "fixed wider than the row", false, 100, 3, { { true, 173, true }, { false, 50, true } }, { 0, 100 },
          { 97, 0 } },
        { "fixed keeps its size", false, 500, 3,
          { { true, 150, true }, { false, 10, true }, { false, 10, true } }, { 0, 153, 328 }, { 150, 172, 172 } },
        { "only fixed: the last takes the rest", true, 200, 3, { { true, 50, true }, { true, 60, true } },
          { 0, 53 }, { 50, 147 } },
        { "hidden middle entry takes no room", true, 300, 3,
          { { false, 10, true }, { false, 10, false }, { false, 10, true } }, { 0, -1, 151 }, { 148, -1, 149 } },
        { "hidden first entry: no bar before the second", true, 300, 3,
          { { false, 10, false }, { false, 10, true }, { false, 10, true } }, { -1, 0, 151 }, { -1, 148, 149 } },
        { "shared before fixed", false, 400, 4, { { false, 10, true }, { true, 100, true } }, { 0, 300 },
          { 296, 100 } },
        { "no room at all", true, 4, 3, { { true, 30, true }, { false, 30, true }, { false, 30, true } },
          { 0, 3, 6 }, { 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SplitFixture f(c.vertical, c.size, c.thickness, c.contents);
        f.layout.layoutAll();

        for (size_t i = 0; i < c.contents.size(); ++i)
        {
            SCOPED_TRACE(i);
            if (c.expectedLengths[i] < 0)
                continue; // hidden: not laid out
            EXPECT_EQ(f.start((int) i), c.expectedStarts[i]);
            EXPECT_EQ(f.length((int) i), c.expectedLengths[i]);
            // Across the stacking axis every content fills the layout.
            EXPECT_EQ(c.vertical ? f.contents[i]->getWidth() : f.contents[i]->getHeight(), 200);
        }
    }
}

TEST(SplitLayout, BarsSitBetweenVisibleNeighbours)
{
    SplitFixture f(true, 300, 3, { { false, 10, true }, { false, 10, true }, { false, 10, true } });
    f.layout.layoutAll();

    const auto bars = f.bars();
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_FALSE(bars[0]->isVisible()); // the first entry has no bar
    EXPECT_TRUE(bars[1]->isVisible());
    EXPECT_TRUE(bars[2]->isVisible());
    EXPECT_EQ(bars[1]->getBounds(), juce::Rectangle<int>(0, 98, 200, 3));
    EXPECT_EQ(bars[2]->getBounds(), juce::Rectangle<int>(0, 199, 200, 3));
}

TEST(SplitLayout, HidingContentsMovesBarsAndRelaysOut)
{
    SplitFixture f(true, 300, 3, { { false, 10, true }, { false, 10, true }, { false, 10, true } });
    f.layout.layoutAll();

    // Hiding the first content hides the second entry's bar and gives the
    // space to the others.
    f.contents[0]->setVisible(false);
    auto bars = f.bars();
    EXPECT_FALSE(bars[1]->isVisible());
    EXPECT_TRUE(bars[2]->isVisible());
    EXPECT_EQ(f.start(1), 0);
    EXPECT_EQ(f.length(1), 148);
    EXPECT_EQ(f.start(2), 151);
    EXPECT_EQ(f.length(2), 149);
    EXPECT_TRUE(f.layout.isVisible());

    // Hiding every content hides the layout; showing one shows it again.
    f.contents[1]->setVisible(false);
    f.contents[2]->setVisible(false);
    EXPECT_FALSE(f.layout.isVisible());
    EXPECT_EQ(f.visibleBars(), 0);

    f.contents[2]->setVisible(true);
    EXPECT_TRUE(f.layout.isVisible());
    EXPECT_EQ(f.visibleBars(), 0);
    EXPECT_EQ(f.start(2), 0);
    EXPECT_EQ(f.length(2), 300);
}

TEST(SplitLayout, VisibilityChangeWithoutRelayoutOnlyUpdatesBars)
{
    SplitFixture f(true, 300, 3, { { false, 10, true }, { false, 10, true } });
    f.layout.setRelayoutOnVisibilityChange(false);
    f.layout.layoutAll();

    f.contents[0]->setVisible(false);
    EXPECT_EQ(f.visibleBars(), 0);
    EXPECT_EQ(f.start(1), 151); // not moved
    EXPECT_EQ(f.length(1), 149);
}

TEST(SplitLayout, ResizeRelaysOutOnlyWhenAsked)
{
    SplitFixture f(false, 200, 3, { { false, 10, true }, { false, 10, true } });
    f.layout.layoutAll();
    ASSERT_EQ(f.length(1), 99);

    f.layout.setSize(400, 200);
    EXPECT_EQ(f.length(1), 99);

    f.layout.setRelayoutOnResize(true);
    f.layout.setSize(403, 200);
    EXPECT_EQ(f.start(1), 203);
    EXPECT_EQ(f.length(1), 200);
}

TEST(SplitLayout, AddingAtAnIndexAndRemoving)
{
    SplitFixture f(true, 300, 3, { { true, 40, true }, { false, 10, true } });
    juce::Component inserted, appended;
    inserted.setVisible(true);
    appended.setVisible(true);
    inserted.setSize(200, 60);

    // Index 0 inserts before everything; an index past the end appends.
    f.layout.addComponent(&inserted, 0, true);
    f.layout.addComponent(&appended, 99, false);
    f.layout.layoutAll();

    EXPECT_EQ(inserted.getY(), 0);
    EXPECT_EQ(inserted.getHeight(), 60);
    EXPECT_EQ(f.start(0), 63);
    EXPECT_EQ(f.length(0), 40);
    // 300 - 3 bars × 3 - 60 - 40 = 191 shared by two: 95 and 96.
    EXPECT_EQ(f.length(1), 95);
    EXPECT_EQ(appended.getY(), 204);
    EXPECT_EQ(appended.getHeight(), 96);
    EXPECT_EQ(f.bars().size(), 4u);

    // A content already in the layout is not added twice, whether it is the
    // first entry or a later one.
    f.layout.addComponent(&inserted, 2, false);
    f.layout.addComponent(&appended, false);
    EXPECT_EQ(f.bars().size(), 4u);
    f.layout.layoutAll();
    EXPECT_EQ(inserted.getY(), 0);
    EXPECT_EQ(appended.getY(), 204);

    // Removing takes the entry and its bar away; the content stays alive and
    // no longer drives the layout.
    f.layout.removeComponent(&inserted);
    EXPECT_EQ(f.bars().size(), 3u);
    EXPECT_EQ(f.visibleBars(), 2);
    f.layout.layoutAll();
    EXPECT_EQ(f.start(0), 0);
    EXPECT_EQ(inserted.getHeight(), 60);

    inserted.setVisible(false); // no longer listened to: nothing moves
    EXPECT_EQ(f.start(0), 0);
    EXPECT_EQ(f.visibleBars(), 2);

    f.layout.removeComponent(&inserted); // not in the layout: nothing happens
    EXPECT_EQ(f.bars().size(), 3u);
}

TEST(SplitLayout, ContentDeletedByItsOwnerLeavesTheLayout)
{
    SplitFixture f(true, 300, 3, { { false, 10, true }, { false, 10, true }, { false, 10, true } });
    f.contents[1].reset();
    EXPECT_EQ(f.bars().size(), 2u);

    f.layout.layoutAll();
    EXPECT_EQ(f.length(0), 148);
    EXPECT_EQ(f.start(2), 151);
}

TEST(SplitLayout, DeletedLayoutNoLongerListensToItsContents)
{
    // Contents owned elsewhere outlive the layout. Once it is gone, their
    // moves, visibility changes and deletion must not reach it: its storage
    // is cleared after the destructor so that a call through a listener left
    // behind crashes instead of landing in the old object's memory.
    auto a = std::make_unique<juce::Component>();
    auto b = std::make_unique<juce::Component>();
    a->setVisible(true);
    b->setVisible(true);

    alignas(SplitLayoutComponent) unsigned char storage[sizeof(SplitLayoutComponent)];
    auto* layout = new (storage) SplitLayoutComponent(true, 3);
    layout->addComponent(a.get(), false);
    layout->addComponent(b.get(), false);
    layout->setBounds(0, 0, 100, 200);
    layout->layoutAll();
    layout->~SplitLayoutComponent();
    std::memset(storage, 0, sizeof(storage));

    a->setBounds(5, 6, 70, 80);
    b->setVisible(false);
    b.reset();
    EXPECT_EQ(a->getBounds(), juce::Rectangle<int>(5, 6, 70, 80));
    EXPECT_EQ(a->getParentComponent(), nullptr);
}

// A drag of a bar's mouse from its press point by (dx, dy).
juce::MouseEvent dragEvent(juce::Component& bar, int dx, int dy)
{
    const juce::Point<float> down(1.0f, 1.0f);
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), down + juce::Point<float>((float) dx, (float) dy),
                            juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &bar, &bar, juce::Time::getCurrentTime(),
                            down, juce::Time::getCurrentTime(), 1, true);
}

struct DragCase
{
    const char* name;
    int barEntry;
    int dx;
    int expectedBarX;
    std::vector<int> expectedStarts;
    std::vector<int> expectedWidths;
};

TEST(SplitLayout, DraggingABarResizesItsNeighbours)
{
    // A row 600 wide: a fixed column of 200, a fixed tree of 150 and a shared
    // list, with bars 3 wide, none closer than 173 to the left edge.
    const std::vector<ContentSpec> layouts = { { true, 200, true }, { true, 150, true }, { false, 10, true } };

    const DragCase cases[] = {
        // Initially: 0..200 | bar 200 | 203..353 | bar 353 | 356..600.
        { "first bar right by 50", 1, 50, 250, { 0, 253, 406 }, { 250, 150, 194 } },
        { "first bar left stops at the margin", 1, -150, 173, { 0, 176, 329 }, { 173, 150, 271 } },
        { "first bar right stops before the last bar", 1, 500, 594, { 0, 597, 600 }, { 594, 0, 0 } },
        { "second bar left by 100", 2, -100, 253, { 0, 203, 256 }, { 200, 50, 344 } },
        { "second bar stops at the right edge", 2, 400, 597, { 0, 203, 600 }, { 200, 394, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SplitFixture f(false, 600, 3, layouts);
        f.layout.setDragMargins(173, 0, 0, 0);
        f.layout.layoutAll();

        auto* bar = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[(size_t) c.barEntry]);
        ASSERT_NE(bar, nullptr);
        f.layout.beginBarDrag(bar);
        f.layout.dragBar(bar, dragEvent(*bar, c.dx, 7));
        f.layout.endBarDrag();

        EXPECT_EQ(bar->getX(), c.expectedBarX);
        EXPECT_EQ(bar->getY(), 0); // never moves across the row
        for (size_t i = 0; i < layouts.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(f.start((int) i), c.expectedStarts[i]);
            EXPECT_EQ(f.length((int) i), c.expectedWidths[i]);
        }

        // After the drag has ended, moving the bar moves nothing else.
        const auto before = f.contents[0]->getBounds();
        bar->setTopLeftPosition(bar->getX() + 5, 0);
        EXPECT_EQ(f.contents[0]->getBounds(), before);
    }
}

TEST(SplitLayout, OnlyTheBarWhoseDragBeganMoves)
{
    // Drag events reach the layout from every bar's mouse; only the bar the
    // drag began on follows them.
    SplitFixture f(false, 600, 3, { { true, 200, true }, { true, 150, true }, { false, 10, true } });
    f.layout.layoutAll();
    auto* first = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[1]);
    auto* second = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[2]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const auto expectUnmoved = [&] {
        EXPECT_EQ(first->getX(), 200);
        EXPECT_EQ(second->getX(), 353);
        EXPECT_EQ(f.length(0), 200);
        EXPECT_EQ(f.start(1), 203);
        EXPECT_EQ(f.start(2), 356);
    };

    // No drag begun.
    f.layout.dragBar(first, dragEvent(*first, 50, 0));
    expectUnmoved();

    // A drag begun on the first bar: events from the second bar move nothing.
    f.layout.beginBarDrag(first);
    f.layout.dragBar(second, dragEvent(*second, -50, 0));
    expectUnmoved();
    f.layout.endBarDrag();
}

TEST(SplitLayout, DraggingInAColumnMovesAlongY)
{
    SplitFixture f(true, 300, 3, { { true, 100, true }, { false, 10, true } });
    f.layout.setDragMargins(173, 0, 0, 0); // applied to x: has no effect on a column bar's y
    f.layout.layoutAll();

    auto* bar = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[1]);
    ASSERT_NE(bar, nullptr);
    f.layout.beginBarDrag(bar);
    f.layout.dragBar(bar, dragEvent(*bar, 40, -60));
    f.layout.endBarDrag();

    EXPECT_EQ(bar->getBounds(), juce::Rectangle<int>(0, 40, 200, 3));
    EXPECT_EQ(f.start(0), 0);
    EXPECT_EQ(f.length(0), 40);
    EXPECT_EQ(f.start(1), 43);
    EXPECT_EQ(f.length(1), 257);
}

TEST(SplitLayout, ABarAsLongAsItsWholeAreaStaysInIt)
{
    // A row one pixel wide holds only the bar: dragging either way leaves it
    // where it is, inside the layout.
    for (int dx : { -5, 5 })
    {
        SplitFixture f(false, 1, 1, { { true, 0, true }, { false, 10, true } });
        f.layout.layoutAll();
        auto* bar = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[1]);
        ASSERT_NE(bar, nullptr);
        ASSERT_EQ(bar->getBounds(), juce::Rectangle<int>(0, 0, 1, 200));
        f.layout.beginBarDrag(bar);
        f.layout.dragBar(bar, dragEvent(*bar, dx, 0));
        f.layout.endBarDrag();
        EXPECT_EQ(bar->getBounds(), juce::Rectangle<int>(0, 0, 1, 200)) << dx;
    }
}

TEST(SplitLayout, RemovingContentDuringADragEndsOrKeepsTheDrag)
{
    // The mouse on a bar of a row: press, drag, release, as the bar sees it.
    // Content 1 is taken out of the layout while its bar is held; the drag
    // ends with it and the released bar's later moves touch nothing.
    struct Case
    {
        const char* name;
        bool deleteContent; // deleted by its owner rather than removed
    };
    for (const auto& c : { Case { "removed", false }, Case { "deleted", true } })
    {
        SCOPED_TRACE(c.name);
        SplitFixture f(false, 600, 3, { { true, 200, true }, { true, 150, true }, { false, 10, true } });
        f.layout.layoutAll();

        auto* bar1 = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[1]);
        ASSERT_NE(bar1, nullptr);
        bar1->mouseDown(dragEvent(*bar1, 0, 0));
        bar1->mouseDrag(dragEvent(*bar1, 20, 0));
        EXPECT_EQ(bar1->getX(), 220);
        EXPECT_EQ(f.length(0), 220);

        if (c.deleteContent)
            f.contents[1].reset();
        else
            f.layout.removeComponent(f.contents[1].get());
        ASSERT_EQ(f.bars().size(), 2u); // bar 1 went with its entry

        // The remaining bar sits between content 0 and content 2; moving it
        // by hand changes nothing else, since no drag is running.
        f.layout.layoutAll();
        auto* bar = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[1]);
        ASSERT_NE(bar, nullptr);
        const auto before = f.contents[0]->getBounds();
        bar->setTopLeftPosition(bar->getX() + 30, 0);
        EXPECT_EQ(f.contents[0]->getBounds(), before);

        // A new drag of that bar works as usual.
        f.layout.layoutAll();
        const int barX = bar->getX();
        bar->mouseDown(dragEvent(*bar, 0, 0));
        bar->mouseDrag(dragEvent(*bar, -40, 0));
        bar->mouseUp(dragEvent(*bar, -40, 0));
        EXPECT_EQ(bar->getX(), barX - 40);
        EXPECT_EQ(f.length(0), barX - 40);
        EXPECT_EQ(f.start(2), barX - 37);
        EXPECT_EQ(f.start(2) + f.length(2), 600);
    }

    // Removing another entry while a bar is held keeps that drag going.
    SplitFixture f(false, 600, 3, { { true, 200, true }, { true, 150, true }, { false, 10, true } });
    f.layout.layoutAll();
    auto* bar2 = dynamic_cast<SplitLayoutComponent::SplitBarComponent*>(f.bars()[2]);
    ASSERT_NE(bar2, nullptr);
    bar2->mouseDown(dragEvent(*bar2, 0, 0));
    f.layout.removeComponent(f.contents[0].get());
    bar2->mouseDrag(dragEvent(*bar2, -50, 0));
    bar2->mouseUp(dragEvent(*bar2, -50, 0));
    EXPECT_EQ(bar2->getX(), 303);
    EXPECT_EQ(f.start(2), 306);
    EXPECT_EQ(f.length(2), 294);
}

//==============================================================================
// Horizontal cells

struct CellCase
{
    const char* name;
    int cells;
    juce::Rectangle<int> bounds;
    int top, left, bottom, right, gap;
    bool rightToLeft;
    std::vector<juce::Rectangle<int>> expected;
};

TEST(HorizontalLayout, CellBounds)
{
    const CellCase cases[] = {
        { "101 over 5", 5, { 0, 0, 101, 10 }, 0, 0, 0, 0, 0, false,
          { { 0, 0, 20, 10 }, { 20, 0, 20, 10 }, { 40, 0, 20, 10 }, { 60, 0, 20, 10 }, { 80, 0, 21, 10 } } },
        { "103 over 5", 5, { 0, 0, 103, 10 }, 0, 0, 0, 0, 0, false,
          { { 0, 0, 20, 10 }, { 20, 0, 21, 10 }, { 41, 0, 20, 10 }, { 61, 0, 21, 10 }, { 82, 0, 21, 10 } } },
        { "103 over 5, right to left", 5, { 0, 0, 103, 10 }, 0, 0, 0, 0, 0, true,
          { { 82, 0, 21, 10 }, { 61, 0, 21, 10 }, { 41, 0, 20, 10 }, { 20, 0, 21, 10 }, { 0, 0, 20, 10 } } },
        { "margin 3, gap 6, offset bounds", 4, { 10, 20, 400, 100 }, 3, 3, 3, 3, 6, false,
          { { 13, 23, 94, 94 }, { 113, 23, 94, 94 }, { 213, 23, 94, 94 }, { 313, 23, 94, 94 } } },
        { "five columns, gap 3", 5, { 0, 0, 500, 300 }, 0, 0, 0, 0, 3, false,
          { { 0, 0, 97, 300 }, { 100, 0, 98, 300 }, { 201, 0, 97, 300 }, { 301, 0, 98, 300 }, { 402, 0, 98, 300 } } },
        { "uneven margins", 2, { 0, 0, 100, 50 }, 1, 2, 3, 4, 0, false, { { 2, 1, 47, 46 }, { 49, 1, 47, 46 } } },
        { "one cell", 1, { 5, 5, 77, 20 }, 0, 0, 0, 0, 9, false, { { 5, 5, 77, 20 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HorizontalLayout layout;
        layout.setNumCells(c.cells);
        layout.setBounds(c.bounds.getX(), c.bounds.getY(), c.bounds.getWidth(), c.bounds.getHeight());
        layout.setMargins(c.top, c.left, c.bottom, c.right);
        layout.setGap(c.gap);
        layout.setRightToLeft(c.rightToLeft);

        ASSERT_EQ(layout.getNumCells(), c.cells);
        for (int i = 0; i < c.cells; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(layout.getCellBounds(i), c.expected[(size_t) i]);
            const auto centre = layout.getCellCentre(i);
            EXPECT_FLOAT_EQ(centre.x, (float) c.expected[(size_t) i].getX() + (float) c.expected[(size_t) i].getWidth() * 0.5f);
            EXPECT_FLOAT_EQ(centre.y, (float) c.expected[(size_t) i].getY() + (float) c.expected[(size_t) i].getHeight() * 0.5f);
        }

        EXPECT_TRUE(layout.getCellBounds(-1).isEmpty());
        EXPECT_TRUE(layout.getCellBounds(c.cells).isEmpty());
    }
}

TEST(HorizontalLayout, WidthsAlwaysAddUpToTheInnerWidth)
{
    HorizontalLayout layout;
    layout.setMargin(2);
    layout.setGap(3);

    for (int cells = 1; cells <= 9; ++cells)
    {
        layout.setNumCells(cells);
        for (int width = 4 + (cells - 1) * 3; width <= 2000; ++width)
        {
            layout.setBounds(0, 0, width, 40);
            const int inner = width - (cells - 1) * 3 - 4;
            const int base = inner / cells;

            int total = 0;
            int expectedX = 2;
            for (int i = 0; i < cells; ++i)
            {
                const auto r = layout.getCellBounds(i);
                ASSERT_EQ(r.getX(), expectedX) << cells << " cells, width " << width << ", cell " << i;
                ASSERT_TRUE(r.getWidth() == base || r.getWidth() == base + 1)
                    << cells << " cells, width " << width << ", cell " << i << ": " << r.getWidth();
                total += r.getWidth();
                expectedX += r.getWidth() + 3;
            }
            ASSERT_EQ(total, inner) << cells << " cells, width " << width;
        }
    }
}

TEST(HorizontalLayout, NoCellsAndTooNarrowBounds)
{
    HorizontalLayout layout;
    layout.setBounds(0, 0, 100, 10);
    EXPECT_TRUE(layout.getCellBounds(0).isEmpty());

    // Margins and gaps wider than the bounds leave empty cells, not negative ones.
    layout.setNumCells(3);
    layout.setMargin(20);
    layout.setGap(40);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(layout.getCellBounds(i).getWidth(), 0) << i;
        EXPECT_GE(layout.getCellBounds(i).getHeight(), 0) << i;
    }
}

//==============================================================================
// Controller

// Four cells of 100 × 50 in a row, with the controller and components.
struct ControllerFixture
{
    ControllerFixture(int cells = 4, int components = 4)
    {
        layout.setNumCells(cells);
        layout.setBounds(0, 0, 400, 50);
        layout.dispatchPendingMessages();
        for (int i = 0; i < components; ++i)
        {
            items.push_back(std::make_unique<juce::Component>());
            controller.addComponent(items.back().get(), true, false);
        }
    }

    HorizontalLayout layout;
    std::vector<std::unique_ptr<juce::Component>> items;
    ComponentLayoutController controller { layout };
};

TEST(ComponentLayoutController, AddsIntoTheNextCellUntilFull)
{
    ControllerFixture f(4, 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(f.controller.getCellIndex(f.items[(size_t) i].get()), i);
        EXPECT_EQ(f.items[(size_t) i]->getBounds(), juce::Rectangle<int>(i * 100, 0, 100, 50));
    }

    juce::Component extra;
    EXPECT_FALSE(f.controller.addComponent(&extra, true, false));
    EXPECT_EQ(f.controller.getCellIndex(&extra), -1);
    EXPECT_TRUE(extra.getBounds().isEmpty());

    // Without place the component keeps its bounds until the next layout.
    ControllerFixture g(4, 0);
    juce::Component unplaced;
    unplaced.setBounds(1, 2, 3, 4);
    EXPECT_TRUE(g.controller.addComponent(&unplaced, false, false));
    EXPECT_EQ(unplaced.getBounds(), juce::Rectangle<int>(1, 2, 3, 4));
    g.controller.layoutAll(false);
    EXPECT_EQ(unplaced.getBounds(), juce::Rectangle<int>(0, 0, 100, 50));
}

TEST(ComponentLayoutController, RemovingMovesLaterComponentsBack)
{
    struct RemoveCase
    {
        int removed;
        std::vector<int> expectedCells; // per component, -1 for the removed one
    };
    const RemoveCase cases[] = {
        { 1, { 0, -1, 1, 2 } },
        { 0, { -1, 0, 1, 2 } },
        { 3, { 0, 1, 2, -1 } },
    };

    for (const bool animate : { false, true })
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.removed);
        SCOPED_TRACE(animate ? "animated" : "at once");
        ControllerFixture f;
        f.controller.removeComponent(f.items[(size_t) c.removed].get(), animate);

        // Animated moves end in the same cells.
        const auto allInPlace = [&] {
            for (size_t i = 0; i < 4; ++i)
                if (c.expectedCells[i] >= 0 && f.items[i]->getBounds() != f.layout.getCellBounds(c.expectedCells[i]))
                    return false;
            return true;
        };
        for (int i = 0; i < 200 && ! allInPlace(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);

        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_EQ(f.controller.getCellIndex(f.items[i].get()), c.expectedCells[i]) << i;
            if (c.expectedCells[i] >= 0)
            {
                EXPECT_EQ(f.items[i]->getBounds(), f.layout.getCellBounds(c.expectedCells[i])) << i;
            }
        }

        // The freed cell can be taken again: the new component goes last.
        juce::Component again;
        EXPECT_TRUE(f.controller.addComponent(&again, true, false));
        EXPECT_EQ(f.controller.getCellIndex(&again), 3);
        f.controller.removeAllComponents(false);
    }
}

TEST(ComponentLayoutController, AnimatedMovesSlideTheComponentsThemselves)
{
    // While they slide to their new cells the components stay shown and
    // reachable: none is hidden behind a picture of itself put in its parent.
    juce::Component parent;
    parent.setSize(400, 50);
    ControllerFixture f;
    for (auto& item : f.items)
        parent.addAndMakeVisible(*item);

    f.controller.removeComponent(f.items[0].get(), true);
    EXPECT_EQ(parent.getNumChildComponents(), 4);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(f.items[i]->isVisible()) << i;

    const auto allInPlace = [&] {
        for (size_t i = 1; i < 4; ++i)
            if (f.items[i]->getBounds() != f.layout.getCellBounds((int) i - 1))
                return false;
        return true;
    };
    for (int i = 0; i < 200 && ! allInPlace(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_TRUE(allInPlace());
    EXPECT_EQ(parent.getNumChildComponents(), 4);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(f.items[i]->isVisible()) << i;
}

TEST(ComponentLayoutController, ASecondMoveCarriesOnFromWhereTheComponentIs)
{
    // The last component starts sliding from cell 3 to cell 2; before it has
    // moved, a second removal sends it on to cell 1. It goes there from where
    // it is, without first jumping to the end of the move it was making.
    ControllerFixture f;
    f.controller.removeComponent(f.items[1].get(), true);
    ASSERT_EQ(f.items[3]->getBounds(), f.layout.getCellBounds(3));
    f.controller.removeComponent(f.items[0].get(), true);
    EXPECT_EQ(f.items[3]->getBounds(), f.layout.getCellBounds(3));
    EXPECT_EQ(f.controller.getCellIndex(f.items[3].get()), 1);

    for (int i = 0; i < 200 && f.items[3]->getBounds() != f.layout.getCellBounds(1); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_EQ(f.items[2]->getBounds(), f.layout.getCellBounds(0));
    EXPECT_EQ(f.items[3]->getBounds(), f.layout.getCellBounds(1));
}

TEST(ComponentLayoutController, RemoveAllAndUnmanagedComponents)
{
    ControllerFixture f;
    juce::Component stranger;
    f.controller.removeComponent(&stranger, false);
    EXPECT_EQ(f.controller.getCellIndex(f.items[3].get()), 3);
    EXPECT_EQ(f.controller.getCellIndex(nullptr), -1);

    f.controller.removeAllComponents(false);
    for (auto& item : f.items)
        EXPECT_EQ(f.controller.getCellIndex(item.get()), -1);
    EXPECT_TRUE(f.controller.addComponent(f.items[2].get(), true, false));
    EXPECT_EQ(f.controller.getCellIndex(f.items[2].get()), 0);
}

TEST(ComponentLayoutController, LayoutChangesPlaceComponentsAgain)
{
    ControllerFixture f;
    f.layout.setBounds(0, 10, 800, 60);
    f.layout.setMargin(5);
    f.layout.dispatchPendingMessages();

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(f.items[(size_t) i]->getBounds(), f.layout.getCellBounds(i)) << i;
    EXPECT_EQ(f.items[1]->getBounds(), juce::Rectangle<int>(202, 15, 198, 50));
}

TEST(ComponentLayoutController, DraggingOntoAnotherCellSwaps)
{
    struct DragCase
    {
        const char* name;
        int dragged;
        juce::Point<int> centre; // where the dragged component's centre is moved
        std::vector<int> expectedCells;
    };
    const DragCase cases[] = {
        { "onto cell 2", 0, { 250, 25 }, { 2, 1, 0, 3 } },
        { "nearer its own cell", 1, { 160, 40 }, { 0, 1, 2, 3 } },
        { "past the last cell", 1, { 700, 25 }, { 0, 3, 2, 1 } },
        { "halfway between cells 1 and 2: the later entry wins", 3, { 200, 25 }, { 0, 1, 3, 2 } },
        { "too far away", 0, { 20000, 25 }, { 0, 1, 2, 3 } },
        // The cut-off: a cell centre 10000 px away or more is out of reach.
        { "just under 10000 px past the last cell", 0, { 10349, 25 }, { 3, 1, 2, 0 } },
        { "exactly 10000 px past the last cell", 0, { 10350, 25 }, { 0, 1, 2, 3 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        auto& dragged = *f.items[(size_t) c.dragged];

        f.controller.beginDrag(&dragged);
        dragged.setCentrePosition(c.centre);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(f.controller.getCellIndex(f.items[i].get()), c.expectedCells[i]) << i;

        // The dragged component is not pulled back while the drag lasts.
        EXPECT_EQ(dragged.getBounds().getCentre(), c.centre);

        f.controller.endDrag();
        // The dragged component glides back into its (new) cell: it starts
        // from where it was let go.
        EXPECT_EQ(dragged.getBounds().getCentre(), c.centre);
        const auto home = f.layout.getCellBounds(c.expectedCells[(size_t) c.dragged]);
        for (int i = 0; i < 200 && dragged.getBounds() != home; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        EXPECT_EQ(dragged.getBounds(), home);

        // Ended: further moves swap nothing.
        dragged.setCentrePosition(50, 25);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(f.controller.getCellIndex(f.items[i].get()), c.expectedCells[i]) << i;

        f.controller.layoutAll(false);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(f.items[i]->getBounds(), f.layout.getCellBounds(c.expectedCells[i])) << i;
    }
}

TEST(ComponentLayoutController, StartingASecondDragEndsTheFirst)
{
    ControllerFixture f;
    auto& first = *f.items[0];
    auto& second = *f.items[1];

    // The first is held below the row, still nearest its own cell, when a
    // drag of the second begins.
    f.controller.beginDrag(&first);
    first.setCentrePosition(50, 200);
    ASSERT_EQ(f.controller.getCellIndex(&first), 0);
    f.controller.beginDrag(&second);

    // The first glides back into its cell as at the end of its drag.
    const auto home = f.layout.getCellBounds(0);
    for (int i = 0; i < 200 && first.getBounds() != home; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_EQ(first.getBounds(), home);

    // The second is the one dragged now.
    second.setCentrePosition(250, 25);
    EXPECT_EQ(f.controller.getCellIndex(&second), 2);
    EXPECT_EQ(f.controller.getCellIndex(f.items[2].get()), 1);
    f.controller.endDrag();
}

TEST(ComponentLayoutController, RemovingTheDraggedComponentEndsTheDrag)
{
    ControllerFixture f;
    f.controller.beginDrag(f.items[0].get());
    f.controller.removeComponent(f.items[0].get(), false);

    f.items[0]->setCentrePosition(350, 25); // not followed any more
    EXPECT_EQ(f.controller.getCellIndex(f.items[3].get()), 2);
    EXPECT_EQ(f.controller.getCellIndex(f.items[1].get()), 0);
}

TEST(ComponentLayoutController, ControllerDeletedDuringADragLetsGoOfTheComponent)
{
    HorizontalLayout layout;
    layout.setNumCells(2);
    layout.setBounds(0, 0, 400, 50);
    layout.dispatchPendingMessages();
    juce::Component a, b;
    {
        ComponentLayoutController controller(layout);
        controller.addComponent(&a, true, false);
        controller.addComponent(&b, true, false);
        controller.beginDrag(&a);
    }

    // The dragged component no longer reports its moves to the deleted
    // controller (that would crash), and nothing is placed any more.
    a.setCentrePosition(300, 25);
    EXPECT_EQ(a.getBounds().getCentre(), juce::Point<int>(300, 25));
    EXPECT_EQ(b.getX(), 200);
}

TEST(ComponentLayoutController, ComponentDeletedByItsOwnerIsSkipped)
{
    ControllerFixture f;
    f.items[1].reset();
    f.layout.setBounds(0, 0, 800, 50);
    f.layout.dispatchPendingMessages();
    EXPECT_EQ(f.items[2]->getBounds(), juce::Rectangle<int>(400, 0, 200, 50));
    f.controller.removeAllComponents(false);
    EXPECT_EQ(f.controller.getCellIndex(f.items[2].get()), -1);
}
} // namespace
