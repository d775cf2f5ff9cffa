/*
 * Provides the base classes for the program's trees: a component that owns a root item and the
 * view showing it, and items that paint a name row. The view only borrows the root pointer, so
 * each teardown path here detaches the root before freeing it. Setup runs the other way: the root
 * is made first, because making the view hands it over. Items find their way back to the view
 * through a cast of their owner view.
 */
#include "tree/GenericTreeView.h"

#include <algorithm>

GenericTreeView::GenericTreeView() = default;

GenericTreeView::~GenericTreeView()
{
    setRootItem(nullptr);
}

void GenericTreeView::startRename(GenericTreeViewItem* item)
{
    if (item == nullptr || isRenaming())
        return;
    // The rename editor with its commit and cancel handling comes with the
    // library tree; until then no rename starts.
}

//==============================================================================
GenericTreeViewItem::GenericTreeViewItem(const juce::String& n, bool popup, bool renameOnDouble, bool drag,
                                         bool drops)
    : name(n), popupMenuEnabled(popup), renameOnDoubleClick(renameOnDouble), draggable(drag), acceptsDrops(drops)
{
}

GenericTreeViewItem::~GenericTreeViewItem() = default;

void GenericTreeViewItem::showAndRename(GenericTreeViewItem* item)
{
    // An item that is not yet shown in a GenericTreeView is left alone, since there is nothing to
    // scroll.
    if (item == nullptr)
        return;

    if (auto* view = item->getOwnerGenericTreeView())
    {
        view->scrollToKeepItemVisible(item);
        view->startRename(item);
    }
}

bool GenericTreeViewItem::mightContainSubItems()
{
    // Judged from the children present now, so an item filled by a later load reports false until
    // its first child is added.
    return getNumSubItems() > 0 && ! isOwnerRenaming();
}

juce::String GenericTreeViewItem::getUniqueName() const { return getName(); }
int GenericTreeViewItem::getItemHeight() const { return getRowHeight(); }
int GenericTreeViewItem::getIconWidth() const { return 0; }
int GenericTreeViewItem::getRowHeight() const { return 20; }

bool GenericTreeViewItem::setName(const juce::String& newName)
{
    if (newName.isEmpty())
        return false;
    name = newName;
    return true;
}

juce::String GenericTreeViewItem::getName() const { return name; }

GenericTreeView* GenericTreeViewItem::getOwnerGenericTreeView() const
{
    return dynamic_cast<GenericTreeView*>(getOwnerView());
}

bool GenericTreeViewItem::isOwnerRenaming() const
{
    auto* view = getOwnerGenericTreeView();
    return view != nullptr && view->isRenaming();
}

void GenericTreeViewItem::paintItem(juce::Graphics& g, int width, int height)
{
    if (isSelected())
    {
        g.setColour(juce::Colour(0xff465dc0).withAlpha(0.5f));
        g.fillRect(0, 0, width, height);
    }
    g.setColour(juce::Colour(0xffa7a7a7));
    g.setFont(juce::Font(14.0f));
    const int x = getIconWidth() + 8;
    // The width is clamped at 0 for rows narrower than the icon: a width of 10 with an icon of 16
    // gives 10 - 20 = -10, drawn as 0.
    g.drawText(name, x, 0, std::max(width - (getIconWidth() + 4), 0), height,
               juce::Justification::centredLeft, true);
}

//==============================================================================
GenericTreeViewComponent::GenericTreeViewComponent() = default;

GenericTreeViewComponent::~GenericTreeViewComponent()
{
    // Virtual calls in a destructor reach this class's versions, not overrides in derived classes,
    // whose parts are already destroyed.
    deleteTreeView();
    deleteRootItem();
}

void GenericTreeViewComponent::initialise(void* param)
{
    deleteTreeView();
    deleteRootItem();
    // This can call resized() while no view exists, which is why resized() checks for null.
    setSize(600, 400);
    // The result is not checked: without a root, the view is still created and simply holds a null
    // root.
    createRootItem(param);
    createTreeView();
}

bool GenericTreeViewComponent::createRootItem(void*) { return false; }

void GenericTreeViewComponent::deleteRootItem()
{
    // Covers a call made while the view is still alive, which would otherwise keep a pointer to
    // the deleted item.
    if (treeView != nullptr)
        treeView->setRootItem(nullptr);
    rootItem.reset();
}

bool GenericTreeViewComponent::createTreeView()
{
    deleteTreeView();
    treeView = std::make_unique<GenericTreeView>();
    addAndMakeVisible(treeView.get());
    treeView->setRootItem(rootItem.get());
    // Adding a child does not change this component's size, so the new view gets its bounds only
    // through this call.
    resized();
    return true;
}

void GenericTreeViewComponent::deleteTreeView()
{
    // The root item itself survives, so createTreeView can replace the view and show the same root
    // again.
    if (treeView != nullptr)
        treeView->setRootItem(nullptr);
    treeView.reset();
}

void GenericTreeViewComponent::resized()
{
    if (treeView != nullptr)
        treeView->setBounds(getLocalBounds());
}
