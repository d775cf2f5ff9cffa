#include "tree/TreePanes.h"

#include "platform/SystemPaths.h"
#include "tree/ODJTreeViewItems.h"

namespace
{
const juce::Colour treeBackground(0xff1a1a1b);
}

ODJTreeViewComponent::ODJTreeViewComponent(const juce::String& libraryFolder)
{
    CreateRootItemParam param;
    param.library = true;
    param.folders.add(libraryFolder);
    initialise(&param);
}

ODJTreeViewComponent::ODJTreeViewComponent(const juce::StringArray& folders, const juce::StringArray& names)
{
    CreateRootItemParam param;
    param.folders = folders;
    param.names = names;
    initialise(&param);
}

ODJTreeViewComponent::~ODJTreeViewComponent()
{
    deleteTreeView();
    deleteRootItem();
}

bool ODJTreeViewComponent::createRootItem(void* p)
{
    auto* param = static_cast<CreateRootItemParam*>(p);
    if (param == nullptr)
        return false;

    std::unique_ptr<ODJTreeViewItem> root;
    if (param->library)
        root = std::make_unique<ODJTreeViewLibraryItem>(param->folders[0]);
    else
        root = std::make_unique<ODJTreeViewTargetItem>(param->folders, param->names);

    deleteRootItem();
    root->setOpen(true);

    // The whole tree is loaded before the view is created.
    if (root->start(nullptr))
        root->waitUntilDone();

    rootItem = std::move(root);
    return true;
}

bool ODJTreeViewComponent::createTreeView()
{
    deleteTreeView();
    treeView = std::make_unique<ODJTreeView>();

    auto& viewport = *treeView->getViewport();
    viewport.setScrollBarsShown(true, true, false, false);
    viewport.getVerticalScrollBar().setAutoHide(true);
    viewport.getHorizontalScrollBar().setAutoHide(true);
    viewport.getVerticalScrollBar().setWantsKeyboardFocus(false);
    viewport.getHorizontalScrollBar().setWantsKeyboardFocus(false);
    viewport.getVerticalScrollBar().setMouseClickGrabsKeyboardFocus(false);
    viewport.getHorizontalScrollBar().setMouseClickGrabsKeyboardFocus(false);

    addAndMakeVisible(treeView.get());
    treeView->setRootItem(rootItem.get());
    treeView->setRootItemVisible(false);
    treeView->setMultiSelectEnabled(true);
    resized();
    return true;
}

void ODJTreeViewComponent::importPlaylist()
{
    if (dynamic_cast<ODJTreeViewLibraryItem*>(rootItem.get()) == nullptr)
        return;
    // The chooser hands its file to the library's iTunes entry, which reads
    // it through the iTunes readers; both come with the library tree's
    // iTunes items.
}

void ODJTreeViewComponent::paint(juce::Graphics& g)
{
    g.fillAll(treeBackground);
}

//==============================================================================
LibraryTreeComponent::LibraryTreeComponent()
{
    treeComponent = std::make_unique<ODJTreeViewComponent>(getLibraryFolderPath());
    addAndMakeVisible(treeComponent.get());
    treeComponent->setExplicitFocusOrder(1);
    setSize(230, 370);
}

LibraryTreeComponent::~LibraryTreeComponent() = default;

void LibraryTreeComponent::setHotlistShared(bool shared)
{
    if (shared == hotlistShared)
        return;
    hotlistShared = shared;
    // Swapping the "Hotlist" entry for the shared hotlist (and back) comes
    // with the library tree's hotlist items and the track table.
}

void LibraryTreeComponent::resized()
{
    if (treeComponent != nullptr)
        treeComponent->setBounds(getLocalBounds());
}

//==============================================================================
TargetTreeComponent::TargetTreeComponent()
{
    // The drive lister of the player link names the USB drives; until it
    // exists no drive is listed and the target tree is empty.
    treeComponent = std::make_unique<ODJTreeViewComponent>(juce::StringArray(), juce::StringArray());
    addAndMakeVisible(treeComponent.get());
    treeComponent->setExplicitFocusOrder(1);
    setSize(230, 370);
}

TargetTreeComponent::~TargetTreeComponent() = default;

bool TargetTreeComponent::startDriveMonitor(void*)
{
    if (treeComponent == nullptr || dynamic_cast<ODJTreeViewTargetItem*>(treeComponent->getRootItem()) == nullptr)
        return false;
    // The drive monitor comes with the drive layer of the player link.
    return false;
}

void TargetTreeComponent::paint(juce::Graphics& g)
{
    g.fillAll(treeBackground);
}

void TargetTreeComponent::resized()
{
    if (treeComponent != nullptr)
        treeComponent->setBounds(getLocalBounds());
}

//==============================================================================
ODJTreeViewComponent* getTreeViewComponent(juce::Component* pane)
{
    if (auto* library = dynamic_cast<LibraryTreeComponent*>(pane))
        return library->getTreeViewComponent();
    if (auto* target = dynamic_cast<TargetTreeComponent*>(pane))
        return target->getTreeViewComponent();
    return nullptr;
}

juce::String getLibraryFolderPath()
{
    const auto root = ordane::platform::systemRootFolder();
    if (root == juce::File() || ! root.isDirectory())
        return {};
    return root.getChildFile("VADOZAZ2").getFullPathName();
}
