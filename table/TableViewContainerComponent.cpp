/*
 * Owns a single track table, passes the shown ids on to it and stretches it over the pane whenever
 * the size changes.
 */
#include "table/TableViewContainerComponent.h"

TableViewContainerComponent::TableViewContainerComponent()
{
    table = std::make_unique<TableViewComponent>();
    table->setName("table");
    addAndMakeVisible(table.get());
    setSize(600, 400);
    // Negative sizes are proportions, so minimum, maximum and preferred size are 100% of the
    // available length.
    layout.setItemLayout(0, -1.0, -1.0, -1.0);
}

TableViewContainerComponent::~TableViewContainerComponent() = default;

void TableViewContainerComponent::setShownIds(const juce::Array<int>& ids)
{
    table->setShownIds(ids);
}

void TableViewContainerComponent::resized()
{
    table->setBounds(getLocalBounds());
    // The table ends 3 pixels inside at the top and the bottom.
    juce::Component* items[] = { table.get() };
    layout.layOutComponents(items, 1, 0, 3, getWidth(), getHeight() - 6, false, true);
}
