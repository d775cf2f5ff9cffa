// The track table's state and column queries while it holds no database and
// no list box: what the commands read from an empty table.
#include "table/TableViewComponent.h"
#include "table/TableViewContainerComponent.h"

#include <gtest/gtest.h>

namespace
{
TEST(TrackTable, SortColumnTakesOnlyRealColumns)
{
    TableViewComponent table;
    EXPECT_EQ(table.getSortColumnId(), TrackColumnId::title);

    struct Case
    {
        int columnId;
        int sortColumn; // afterwards
    };
    // Column 0 is the hidden dummy column: nothing sorts by it.
    const Case cases[] = {
        { TrackColumnId::bpm, TrackColumnId::bpm },   { TrackColumnId::dummy, TrackColumnId::bpm },
        { TrackColumnId::order, TrackColumnId::order }, { -1, TrackColumnId::order },
        { TrackColumnId::path, TrackColumnId::path },   { TrackColumnId::path + 1, TrackColumnId::path },
        { 1000, TrackColumnId::path },
    };
    for (const auto& c : cases)
    {
        table.setSortColumn(c.columnId);
        EXPECT_EQ(table.getSortColumnId(), c.sortColumn) << c.columnId;
    }
}

TEST(TrackTable, ColumnQueriesBeforeTheListBoxExists)
{
    TableViewContainerComponent container;
    auto* table = container.getTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->getTableListBox(), nullptr);

    // Every real column is available; nothing outside them is.
    for (int id = TrackColumnId::dummy; id <= TrackColumnId::path; ++id)
        EXPECT_TRUE(table->isColumnAvailable(id)) << id;
    EXPECT_FALSE(table->isColumnAvailable(-1));
    EXPECT_FALSE(table->isColumnAvailable(TrackColumnId::path + 1));

    // Without a list box no column is visible and none can be shown.
    table->setColumnVisible(TrackColumnId::title, true);
    EXPECT_FALSE(table->isColumnVisible(TrackColumnId::title));

    // The layout lists are replaced, not appended to: stale content goes.
    juce::Array<int> ids { 3, 4, 5 };
    juce::Array<int> widths { 100, 120 };
    table->getColumnOrder(ids);
    table->getColumnWidths(widths);
    EXPECT_TRUE(ids.isEmpty());
    EXPECT_TRUE(widths.isEmpty());

    // An empty table: no rows, nothing to process, no item shown.
    EXPECT_EQ(table->getNumRows(), 0);
    EXPECT_FALSE(table->canProcessAllTracks());
    EXPECT_EQ(table->getCurrentItem(), nullptr);
    table->showItem(nullptr, {});
    EXPECT_EQ(table->getCurrentItem(), nullptr);
    // Neither a shown nor a target database: they count as the same.
    EXPECT_TRUE(table->isTargetDatabaseShown());
    // Nothing is selected, shown from a target or a player, or analysed.
    EXPECT_FALSE(table->isSelectionEditable());
    EXPECT_FALSE(table->canShowInExplorer());
    EXPECT_FALSE(table->isTargetListShown());
    EXPECT_FALSE(table->isPlayerListShown());
    EXPECT_FALSE(table->canAnalyzeSelected());
    EXPECT_FALSE(table->isAnalyzing());

    // The table ends 3 pixels inside the container at the top and the bottom.
    container.setSize(500, 300);
    EXPECT_EQ(table->getBounds(), juce::Rectangle<int>(0, 3, 500, 294));
}
} // namespace
