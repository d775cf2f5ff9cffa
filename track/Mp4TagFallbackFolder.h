#pragma once
// Where a whole-file MP4 tag rewrite puts its temporary file when none can be
// made beside the audio file: the root folder (VADOZAZ2) of the library or
// target whose tracks the track table shows.
//
// This reaches into the main component, the track table and the library
// tree, so it lives in a header that only the program includes; the tag code
// itself (and its tests) link without those panes. The program calls
// installMp4TagFallbackFolder() once at start-up.
#include "app/MainComponent.h"
#include "table/TableViewComponent.h"
#include "table/TableViewContainerComponent.h"
#include "track/Mp4Tag.h"
#include "tree/ODJTreeView.h"
#include "tree/TreeItemHelpers.h"

// The root folder of the list the track table shows; an empty File when the
// main component, the table container, its table or its item is missing, or
// the item belongs to a player or to iTunes.
inline juce::File mp4TagFallbackFolder()
{
    auto* main = TheMainComponent::getInstance();
    if (main == nullptr)
        return {};
    auto* container = dynamic_cast<TableViewContainerComponent*>(main->getComponent(ComponentTypes::tableContainer));
    if (container == nullptr)
        return {};
    auto* table = container->getTable();
    if (table == nullptr)
        return {};
    auto* item = table->getCurrentItem();
    if (item == nullptr)
        return {};
    return getRootFolderOf(item);
}

inline void installMp4TagFallbackFolder()
{
    Mp4Tag::setFallbackFolderProvider(&mp4TagFallbackFolder);
}
