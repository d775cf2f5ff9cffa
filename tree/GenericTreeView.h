#pragma once
// The generic tree classes: a tree view with an in-place rename editor, an
// item with a name and four behaviour flags, and a component that owns a root
// item and a view.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class GenericTreeViewItem;

class GenericTreeView : public juce::TreeView
{
public:
    GenericTreeView();
    ~GenericTreeView() override;

    // Whether an item is being renamed.
    bool isRenaming() const noexcept { return itemBeingRenamed != nullptr; }
    // Starts the in-place rename editor on the item; nothing when item is
    // null or another item is being renamed.
    void startRename(GenericTreeViewItem* item);

private:
    GenericTreeViewItem* itemBeingRenamed = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GenericTreeView)
};

class GenericTreeViewItem : public juce::TreeViewItem
{
public:
    GenericTreeViewItem(const juce::String& name, bool popupMenuEnabled, bool renameOnDoubleClick,
                        bool draggable, bool acceptsDrops);
    ~GenericTreeViewItem() override;

    void setPopupMenuEnabled(bool on) noexcept { popupMenuEnabled = on; }
    void setRenameOnDoubleClick(bool on) noexcept { renameOnDoubleClick = on; }
    void setDraggable(bool on) noexcept { draggable = on; }
    void setAcceptsDrops(bool on) noexcept { acceptsDrops = on; }

    // Scrolls the item into view and starts its rename editor.
    static void showAndRename(GenericTreeViewItem* item);

    bool mightContainSubItems() override;
    juce::String getUniqueName() const override;
    int getItemHeight() const override;
    void paintItem(juce::Graphics& g, int width, int height) override;

    virtual int getIconWidth() const;
    virtual int getRowHeight() const;
    // Refuses an empty text (false), else stores it (true).
    virtual bool setName(const juce::String& newName);
    virtual juce::String getName() const;
    // The owner view when it is a GenericTreeView, else null.
    GenericTreeView* getOwnerGenericTreeView() const;
    bool isOwnerRenaming() const;

private:
    juce::String name;
    bool popupMenuEnabled;
    bool renameOnDoubleClick;
    bool draggable;
    bool acceptsDrops;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GenericTreeViewItem)
};

class GenericTreeViewComponent : public juce::Component,
                                 public juce::DragAndDropContainer
{
public:
    GenericTreeViewComponent();
    ~GenericTreeViewComponent() override;

    GenericTreeViewItem* getRootItem() const noexcept { return rootItem.get(); }
    GenericTreeView* getTreeView() const noexcept { return treeView.get(); }

    void resized() override;

protected:
    // No root, no view, size 600 x 400, then createRootItem (param) and
    // createTreeView. Called by the constructors of derived components.
    void initialise(void* param);

    virtual bool createRootItem(void* param);
    virtual void deleteRootItem();
    virtual bool createTreeView();
    virtual void deleteTreeView();

    std::unique_ptr<GenericTreeViewItem> rootItem;
    std::unique_ptr<GenericTreeView> treeView;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GenericTreeViewComponent)
};
