/*
 * Sets the tree's colours and gives items their loader support: starting a child's load, waiting
 * for it, naming the child and remembering browser selections. A parent's process() typically
 * starts a child, waits, then names it before adding it to the tree.
 */
#include "tree/ODJTreeView.h"

ODJTreeView::ODJTreeView()
{
    setColour(juce::TreeView::linesColourId, juce::Colour(0xff1a1a1b));
    setColour(juce::TreeView::dragAndDropIndicatorColourId, juce::Colour(0xff465dc0));
}

ODJTreeView::~ODJTreeView() = default;

//==============================================================================
ODJTreeViewItem::ODJTreeViewItem()
    : GenericTreeViewItem({}, true, true, true, true)
{
}

ODJTreeViewItem::~ODJTreeViewItem()
{
    // The loader works on this item, so it is stopped while the members still exist. Derived
    // classes with their own members do the same in their destructors.
    stop();
}

bool ODJTreeViewItem::startChildLoad(ODJTreeViewItem* child, void* param)
{
    return child != nullptr && child->start(param);
}

void ODJTreeViewItem::waitForChildLoad(ODJTreeViewItem* child, int stepMs)
{
    if (child == nullptr)
        return;

    while (child->isRunning())
    {
        if (isStopRequested())
        {
            child->stop();
            break;
        }
        // A child's loader may need the message manager lock, so waiting here without dispatching
        // messages could block both sides.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        juce::Thread::sleep(stepMs);
    }
}

bool ODJTreeViewItem::setChildName(ODJTreeViewItem* child, const juce::String& name)
{
    return child != nullptr && child->setName(name);
}

juce::Array<int> ODJTreeViewItem::getBrowseSelection(int column) const
{
    if (column < 0 || column >= static_cast<int>(browseSelections.size()))
        return {};
    return browseSelections[static_cast<size_t>(column)];
}

void ODJTreeViewItem::setBrowseSelection(int column, const juce::Array<int>& ids)
{
    juce::Logger::outputDebugString("SET :SIZE=" + juce::String(ids.size()));
    // The array holds five entries, so 4 is the last column accepted and 5 is ignored.
    if (column < 0 || column >= static_cast<int>(browseSelections.size()))
        return;
    browseSelections[static_cast<size_t>(column)] = ids;
}

void ODJTreeViewItem::process() {}
