#pragma once
// The two tree panes of the main window (the library tree, pane 1, and the
// target tree, pane 2) and the tree component inside each.
#include "tree/GenericTreeView.h"

#include <juce_gui_basics/juce_gui_basics.h>

// What a tree component's root is built from: the library flag with one
// folder, or the target drives' folders with one display name each.
struct CreateRootItemParam
{
    bool library = false;
    juce::StringArray folders;
    juce::StringArray names;
};

class ODJTreeViewComponent : public GenericTreeViewComponent
{
public:
    // The library tree of one library folder.
    explicit ODJTreeViewComponent(const juce::String& libraryFolder);
    // The target tree of the given drives.
    ODJTreeViewComponent(const juce::StringArray& folders, const juce::StringArray& names);
    ~ODJTreeViewComponent() override;

    // The "Import Playlist" file chooser (library tree only).
    void importPlaylist();

    void paint(juce::Graphics& g) override;

protected:
    bool createRootItem(void* param) override;
    bool createTreeView() override;
};

// A component is already a mouse listener of its own.
class LibraryTreeComponent : public juce::Component
{
public:
    LibraryTreeComponent();
    ~LibraryTreeComponent() override;

    ODJTreeViewComponent* getTreeViewComponent() const noexcept { return treeComponent.get(); }
    // Switches the library's "Hotlist" entry between the shared hotlist and
    // the local hotlist.
    void setHotlistShared(bool shared);
    bool isHotlistShared() const noexcept { return hotlistShared; }

    void resized() override;

private:
    std::unique_ptr<ODJTreeViewComponent> treeComponent;
    bool hotlistShared = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LibraryTreeComponent)
};

class TargetTreeComponent : public juce::Component
{
public:
    TargetTreeComponent();
    ~TargetTreeComponent() override;

    ODJTreeViewComponent* getTreeViewComponent() const noexcept { return treeComponent.get(); }
    // Starts the target root's drive monitor on the window; false when it
    // cannot be started.
    bool startDriveMonitor(void* nativeWindowHandle);

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    std::unique_ptr<ODJTreeViewComponent> treeComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TargetTreeComponent)
};

// The tree component of a library or target tree pane, null for anything
// else.
ODJTreeViewComponent* getTreeViewComponent(juce::Component* pane);

// The computer's library folder: the root of the system drive followed by
// "VADOZAZ2", without a trailing separator; empty when there is none.
juce::String getLibraryFolderPath();
