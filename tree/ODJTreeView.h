#pragma once
// The program's tree view and the base of its items. Every item is also its
// own loader job: process() builds its children on the item's thread.
#include "app/AsyncProcessor.h"
#include "tree/GenericTreeView.h"

#include <array>

class ODJTreeView : public GenericTreeView
{
public:
    ODJTreeView();
    ~ODJTreeView() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ODJTreeView)
};

class ODJTreeViewItem : public GenericTreeViewItem,
                        public AsyncProcessor
{
public:
    ODJTreeViewItem();
    ~ODJTreeViewItem() override;

    // The item is the unloaded "iTunes" entry of the library.
    virtual bool isITunesDummyItem() const { return false; }
    // Hotlist, shared hotlist, history, recent or playlist item.
    virtual bool isListItem() const { return false; }
    // A list of a linked player.
    virtual bool isPlayerListItem() const { return false; }

    // Starts the child's loader with the parameter; false for a null child or
    // when the child's prepare refuses.
    static bool startChildLoad(ODJTreeViewItem* child, void* param);
    // Returns when the child's loader has finished; stops it when this item's
    // own loader is asked to stop.
    void waitForChildLoad(ODJTreeViewItem* child, int stepMs);
    static bool setChildName(ODJTreeViewItem* child, const juce::String& name);

    // The browser selection remembered for column 0 to 4 (Genre, BPM,
    // Artist, Album, Key); empty for any other column.
    juce::Array<int> getBrowseSelection(int column) const;
    void setBrowseSelection(int column, const juce::Array<int>& ids);

    // The loader. The base builds nothing.
    void process() override;

private:
    std::array<juce::Array<int>, 5> browseSelections;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ODJTreeViewItem)
};
