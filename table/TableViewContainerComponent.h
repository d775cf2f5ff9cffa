#pragma once
// The pane that holds the track table (pane 7 of the main component).
#include "table/TableViewComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

class TableViewContainerComponent : public juce::Component
{
public:
    TableViewContainerComponent();
    ~TableViewContainerComponent() override;

    // Never null while the container exists.
    TableViewComponent* getTable() const noexcept { return table.get(); }
    // The browser's filtered ids, forwarded to the table.
    void setShownIds(const juce::Array<int>& ids);

    void resized() override;

private:
    std::unique_ptr<TableViewComponent> table;
    juce::StretchableLayoutManager layout;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TableViewContainerComponent)
};
