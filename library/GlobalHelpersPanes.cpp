// The helpers that reach the panes of the main window. They live apart from
// the text helpers so that code using only those does not link the panes.
#include "library/GlobalHelpers.h"

#include "app/MainComponent.h"
#include "platform/WindowsPaths.h"
#include "table/TableViewContainerComponent.h"
#include "tree/TreePanes.h"

juce::String getLibraryFolderPathWithSeparator()
{
    // The library tree is built for getLibraryFolderPath; the helpers work on
    // Windows paths, so the folder is given in that form ("C:\VADOZAZ2").
    const auto folder = getLibraryFolderPath();
    const auto windows = folder.isEmpty() ? juce::String() : ordane::platform::toWindowsPath(juce::File(folder));
    return windows + "\\";
}

TableViewComponent* getTrackTable()
{
    auto* main = TheMainComponent::getInstance();
    if (main == nullptr)
        return nullptr;
    auto* container = dynamic_cast<TableViewContainerComponent*>(main->getComponent(ComponentTypes::tableContainer));
    return container != nullptr ? container->getTable() : nullptr;
}
