/*
 * Builds the main window's content as nested containers, each of which owns its panes, places them
 * by fixed pixel arithmetic and listens to some of them so that hiding a pane closes the gap. A
 * request for a pane by number goes from the main component down through the centre area to the
 * file list. The centre area also moves the target tree between two split layouts and remembers
 * how the stacked trees share their column. All of this hangs on one lazily created instance,
 * guarded by an atomic pointer, a lock and a busy flag, which the lookup helpers at the end go
 * through.
 */
#include "app/MainComponent.h"

#include "app/SplitLayoutComponent.h"
#include "link/PlayerGroupComponent.h"
#include "player/ODJAudioPlayerComponent.h"
#include "table/TableViewContainerComponent.h"
#include "table/TitleAndSearchComponent.h"
#include "tree/BrowseComponent.h"
#include "tree/TreePanes.h"

#include <algorithm>
#include <atomic>

//==============================================================================
TotalFileNumInfoComponent::TotalFileNumInfoComponent()
{
    label.setFont(juce::Font(13.0f, juce::Font::plain));
    label.setJustificationType(juce::Justification::centred);
    label.setEditable(false, false, false);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setColour(juce::Label::textWhenEditingColourId, juce::Colours::black);
    label.setColour(juce::Label::backgroundWhenEditingColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(label);
    // Comes after the label is added: the size change calls resized, which gives the label its
    // bounds.
    setSize(300, 25);
}

TotalFileNumInfoComponent::~TotalFileNumInfoComponent() = default;

// Splits the seconds into days, hours, minutes and seconds and leaves out leading parts that are
// 0. For 12 tracks, 3 selected and 93784 seconds, that is 1 day, 2 hours, 3 minutes and 4 seconds,
// shown as "3 of 12 songs, 1day, 2:03:04".
void TotalFileNumInfoComponent::showTrackCount(int total, int selected, std::int64_t seconds)
{
    // A duration below 0 would only come from a damaged record; it shows as
    // 0 rather than as negative minutes and seconds.
    const std::int64_t s = std::max<std::int64_t>(seconds, 0);
    const std::int64_t days = s / 86400;
    const std::int64_t hours = (s - days * 86400) / 3600;
    const std::int64_t rest = s - days * 86400 - hours * 3600;
    const std::int64_t minutes = rest / 60;
    const std::int64_t secs = rest % 60;

    juce::String text;
    if (selected != 0)
        text << selected << " of ";
    text << total << " songs, ";
    if (days != 0)
        text << days << "day" << (days > 1 ? "s" : "") << ", ";
    // Minutes get their leading zero only after an hours part: 3723 seconds show as 1:02:03, but
    // 123 seconds as 2:03.
    if (hours != 0)
        text << hours << ":" << (minutes < 10 ? "0" : "");
    text << minutes << ":" << (secs < 10 ? "0" : "") << secs;

    label.setText(text, juce::dontSendNotification);
}

void TotalFileNumInfoComponent::showAnalyzeProgress(int current, int total)
{
    // The smaller number is shown so that the count cannot pass the total: 12 of 10 appears as "10
    // of 10".
    label.setText("Analyze Process: " + juce::String(std::min(current, total)) + " of " + juce::String(total)
                      + " tracks remaining...",
                  juce::dontSendNotification);
}

void TotalFileNumInfoComponent::resized()
{
    // The product is cut to a whole number: at the height of 25 the label becomes 26 pixels high,
    // one more than the component itself.
    label.setBounds(0, 0, getWidth(), static_cast<int>(getHeight() * 1.04));
}

//==============================================================================
FileListContainerComponent::FileListContainerComponent()
{
    browser = std::make_unique<BrowseComponent>();
    tableContainer = std::make_unique<TableViewContainerComponent>();
    fileCountLine = std::make_unique<TotalFileNumInfoComponent>();
    addAndMakeVisible(browser.get());
    addAndMakeVisible(tableContainer.get());
    addAndMakeVisible(fileCountLine.get());
    browser->addComponentListener(this);
    // Must stay last, because resized uses all three panes without checking for null.
    setSize(600, 600);
}

FileListContainerComponent::~FileListContainerComponent()
{
    // Members are destroyed in reverse order, so the browser goes last. Unregistering first keeps
    // it from calling resized when the other two are already gone.
    browser->removeComponentListener(this);
}

void FileListContainerComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    browser->setBounds(0, 0, w, 140);
    // The table container overlaps the browser's last 3 pixels.
    tableContainer->setBounds(0, 137, w, h - 159);
    fileCountLine->setBounds(w / 2 - 150, h - 25, 300, 25);

    if (! browser->isVisible())
        tableContainer->setBounds(tableContainer->getX(), -3, tableContainer->getWidth(), h - 19);
}

void FileListContainerComponent::componentVisibilityChanged(juce::Component& component)
{
    // Reacts to the browser alone, the one pane whose visibility changes the arithmetic in
    // resized.
    if (&component == browser.get())
        resized();
}

//==============================================================================
CenterContentsComponent::CenterContentsComponent()
{
    constexpr int bar = 3;
    rowLayout = std::make_unique<SplitLayoutComponent>(false, bar);
    columnLayout = std::make_unique<SplitLayoutComponent>(true, bar);
    targetTree = std::make_unique<TargetTreeComponent>();
    libraryTree = std::make_unique<LibraryTreeComponent>();
    fileList = std::make_unique<FileListContainerComponent>();
    targetTree->setVisible(true);
    libraryTree->setVisible(true);
    fileList->setVisible(true);
    columnLayout->setVisible(true);

    // Both start 173 pixels wide, the same number as the row's left drag margin below.
    targetTree->setBounds(0, 0, 173, 200);
    columnLayout->setBounds(0, 0, 173, 200);

    columnLayout->addComponent(libraryTree.get(), true);
    columnLayout->setRelayoutOnResize(true);
    columnLayout->setRelayoutOnVisibilityChange(true);

    // The order of these calls is the order in the row: library column, target tree, file list.
    // setDualTreeLayout relies on it when it puts the target tree back at position 1.
    rowLayout->addComponent(columnLayout.get(), true);
    rowLayout->addComponent(targetTree.get(), true);
    rowLayout->addComponent(fileList.get(), false);
    rowLayout->setRelayoutOnResize(true);
    rowLayout->setRelayoutOnVisibilityChange(true);
    // A bar of the row cannot be dragged closer than 173 px to its left edge.
    rowLayout->setDragMargins(173, 0, 0, 0);

    addAndMakeVisible(rowLayout.get());
}

CenterContentsComponent::~CenterContentsComponent()
{
    // The trees have this listener only while stacked; removing one that is not registered does
    // nothing. It has to happen before the members go, since columnLayout is destroyed before the
    // trees and the callbacks use it.
    libraryTree->removeComponentListener(this);
    targetTree->removeComponentListener(this);
}

juce::Component* CenterContentsComponent::getComponent(ComponentType type) const
{
    // MainComponent::getComponent passes on the numbers it cannot answer itself, so the null of
    // the default case is the final answer to a caller.
    switch (type)
    {
        case ComponentTypes::libraryTree: return libraryTree.get();
        case ComponentTypes::targetTree: return targetTree.get();
        case ComponentTypes::fileCountLine: return fileList->getFileCountLine();
        case ComponentTypes::browser: return fileList->getBrowser();
        case ComponentTypes::tableContainer: return fileList->getTableContainer();
        default: return nullptr;
    }
}

int CenterContentsComponent::columnSpace() const
{
    // The height the two stacked trees share, without the bar between them: a column of 503 with a
    // bar of 3 leaves 500. A column without height gives a negative number.
    return columnLayout->getHeight() - columnLayout->getBarThickness();
}

void CenterContentsComponent::applySplitRatio()
{
    // Sets only the library tree's height, for example 150 for a share of 0.3 of 500. Both callers
    // run columnLayout->layoutAll afterwards to bring the rest of the column into line.
    const auto b = libraryTree->getBounds();
    libraryTree->setBounds(b.withHeight(juce::roundToInt(columnSpace() * splitRatio)));
}

void CenterContentsComponent::setDualTreeLayout(bool shouldBeDual)
{
    if (shouldBeDual == dual)
        return;
    // Changed before any tree moves. On the way back to the row the listeners are still
    // registered, and their callbacks return at once because dual is already false, so the
    // remembered share survives.
    dual = shouldBeDual;

    if (dual)
    {
        applySplitRatio();
        rowLayout->removeComponent(targetTree.get());
        targetTree->setBounds(libraryTree->getBounds());
        columnLayout->addComponent(targetTree.get(), 1, false);
        // Registered only after the trees were moved, so the temporary bounds set above are not
        // taken for a new share.
        libraryTree->addComponentListener(this);
        targetTree->addComponentListener(this);
    }
    else
    {
        columnLayout->removeComponent(targetTree.get());
        targetTree->setBounds(libraryTree->getBounds());
        // Position 1 lies between the library tree's column and the file list, where the
        // constructor first put the tree.
        rowLayout->addComponent(targetTree.get(), 1, true);
        libraryTree->removeComponentListener(this);
        targetTree->removeComponentListener(this);
    }

    // One layout has lost a tree and the other has gained one, so both are laid out again.
    columnLayout->layoutAll();
    rowLayout->layoutAll();
}

void CenterContentsComponent::resized()
{
    rowLayout->setBounds(getLocalBounds());
}

void CenterContentsComponent::componentMovedOrResized(juce::Component& component, bool, bool wasResized)
{
    // Moves without a change of size cannot alter the share, and side by side there is no share to
    // keep.
    if (! dual || ! wasResized)
        return;
    if (&component != libraryTree.get() && &component != targetTree.get())
        return;
    // With one tree hidden, the library tree's height says nothing about the split, so the share
    // stays as it was for the time both are visible again.
    if (! libraryTree->isVisible() || ! targetTree->isVisible())
        return;

    // Traced with a space of 400 and a share of 0.3: a height of 120 is what the share itself
    // yields and changes nothing, while a bar dragged to 160 makes the share 0.4. The check for 0
    // or less protects the division.
    const int space = columnSpace();
    if (space <= 0)
        return;

    // A layout made from the ratio leaves it as it is, so that switching the
    // layout back and forth never lets rounding creep into the share; any
    // other height (a dragged bar, a resized column) sets a new share.
    if (juce::roundToInt(space * splitRatio) != libraryTree->getHeight())
        splitRatio = static_cast<float>(libraryTree->getHeight()) / static_cast<float>(space);
}

void CenterContentsComponent::componentVisibilityChanged(juce::Component& component)
{
    if (! dual || (&component != libraryTree.get() && &component != targetTree.get()))
        return;
    // When the second tree comes back, the remembered share is restored before the layout runs.
    // The resize this causes matches the share, so componentMovedOrResized leaves it alone.
    if (libraryTree->isVisible() && targetTree->isVisible())
        applySplitRatio();
    columnLayout->layoutAll();
}

//==============================================================================
namespace
{
// Holds the finished singleton or null. It is atomic because getInstance first reads it without
// the lock.
std::atomic<TheMainComponent*> mainInstance { nullptr };
// Set while the singleton is being built or torn down: a first use then
// gets null. Guarded by mainInstanceLock.
bool mainInstanceBusy = false;

juce::CriticalSection& mainInstanceLock()
{
    // A function's static is built at its first use, so the lock is ready however early it is
    // needed. juce::CriticalSection is re-entrant: a nested getInstance on the thread that is
    // creating the object gets past the lock to the busy check instead of blocking.
    static juce::CriticalSection lock;
    return lock;
}
} // namespace

//==============================================================================
MainComponent::MainComponent()
{
    playerPanel = std::make_unique<ODJAudioPlayerComponent>(nullptr, true);
    addAndMakeVisible(playerPanel.get());

    // The visible file-count line is the file list container's; the layout
    // hides this one at once.
    ownFileCountLine = std::make_unique<TotalFileNumInfoComponent>();
    addAndMakeVisible(ownFileCountLine.get());

    titleAndSearch = std::make_unique<TitleAndSearchComponent>();
    addAndMakeVisible(titleAndSearch.get());
    playerGroup = std::make_unique<PlayerGroupComponent>();
    addAndMakeVisible(playerGroup.get());
    centreArea = std::make_unique<CenterContentsComponent>();
    addAndMakeVisible(centreArea.get());

    libraryBusy = false;
    // Registered after addAndMakeVisible, so the panel's first appearance does not call resized
    // while other panes are still missing.
    playerPanel->addComponentListener(this);
    // Last step, because resized uses every pane created above.
    setSize(1024, 720);
}

MainComponent::~MainComponent()
{
    // While the panes go, nothing may reach this object through the
    // singleton, nor create a new one.
    bool wasTheInstance = false;
    {
        // The lock is held just for this switch and not while the panes are destroyed; the busy
        // flag covers that longer time.
        const juce::ScopedLock lock(mainInstanceLock());
        if (static_cast<MainComponent*>(mainInstance.load()) == this)
        {
            mainInstance.store(nullptr);
            mainInstanceBusy = true;
            wasTheInstance = true;
        }
    }

    // Without this, callbacks from components that are going or that outlive this object could
    // still reach it.
    playerPanel->removeComponentListener(this);
    if (menuBarComponent != nullptr)
        menuBarComponent->removeComponentListener(this);

    // The panes are released here and not left to the members' own destruction, which would come
    // only after the busy flag is cleared below.
    centreArea.reset();
    playerPanel.reset();
    ownFileCountLine.reset();
    titleAndSearch.reset();
    playerGroup.reset();
    iTunesLibraryDialog.reset();

    // Only the object that set the flag clears it. From then on getInstance may build a new main
    // component.
    if (wasTheInstance)
    {
        const juce::ScopedLock lock(mainInstanceLock());
        mainInstanceBusy = false;
    }
}

juce::Component* MainComponent::getComponent(ComponentType type) const
{
    // A number whose pane is null leaves the switch and ends at the centre area, which answers
    // null for it. The checks matter during destruction, when a pane may ask for another that is
    // already gone.
    switch (type)
    {
        case ComponentTypes::playerPanel:
            if (playerPanel != nullptr)
                return playerPanel.get();
            break;
        case ComponentTypes::titleAndSearch:
            if (titleAndSearch != nullptr)
                return titleAndSearch.get();
            break;
        case ComponentTypes::playerGroup:
            if (playerGroup != nullptr)
                return playerGroup.get();
            break;
        case ComponentTypes::centreArea:
            if (centreArea != nullptr)
                return centreArea.get();
            break;
        case ComponentTypes::iTunesLibraryDialog:
            if (iTunesLibraryDialog != nullptr)
                return iTunesLibraryDialog.get();
            break;
        default:
            break;
    }
    return centreArea != nullptr ? centreArea->getComponent(type) : nullptr;
}

void MainComponent::setMenuBarComponent(juce::MenuBarComponent* menuBar)
{
    // The old bar is unregistered before the pointer changes, so at most one bar reports here. The
    // bar is not owned; listening to it lets componentBeingDeleted clear the pointer in time.
    if (menuBarComponent != nullptr)
        menuBarComponent->removeComponentListener(this);
    menuBarComponent = menuBar;
    if (menuBarComponent != nullptr)
        menuBarComponent->addComponentListener(this);
}

void MainComponent::refreshMenuBar()
{
    // menuItemsChanged only triggers an asynchronous update, so several calls in a row can end in
    // a single refresh of the bar.
    if (menuBarComponent != nullptr)
        if (auto* model = menuBarComponent->getModel())
            model->menuItemsChanged();
}

void MainComponent::setPlayerPanelVisible(bool visible)
{
    // No layout call is needed here: a real change of visibility comes back through
    // componentVisibilityChanged, which calls resized.
    if (playerPanel != nullptr)
        playerPanel->setVisible(visible);
}

void MainComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    // At a height of 720 the player panel ends at 205, the strip at 236, the centre area at 657
    // and the player group at 717, which leaves 3 pixels free.
    playerPanel->setBounds(3, 0, w - 6, 205);
    titleAndSearch->setBounds(3, 205, w - 6, 31);
    centreArea->setBounds(3, 236, w - 6, h - 299);
    playerGroup->setBounds(3, h - 63, w - 6, 60);
    ownFileCountLine->setVisible(false);

    if (! playerPanel->isVisible())
    {
        // Without the panel the strip moves up to 0 and the centre area takes the space: at 720 it
        // starts at 37 and is 611 high, ending at 648, 9 pixels above the player group.
        auto strip = titleAndSearch->getBounds().withY(playerPanel->getY());
        titleAndSearch->setBounds(strip);
        centreArea->setBounds(strip.getX(), strip.getBottom() + 6, strip.getWidth(),
                              h - strip.getHeight() - strip.getY() - playerGroup->getHeight() - 18);
    }
}

bool MainComponent::shouldDropFilesWhenDraggedExternally(const juce::DragAndDropTarget::SourceDetails&,
                                                         juce::StringArray&, bool&)
{
    return false;
}

// Button::Listener declares this pure virtual, so the class needs a body although no click is
// handled.
void MainComponent::buttonClicked(juce::Button*) {}

void MainComponent::componentVisibilityChanged(juce::Component& component)
{
    // The menu bar reports here too, since setMenuBarComponent registers this same listener; its
    // visibility does not affect the layout.
    if (playerPanel != nullptr && &component == playerPanel.get())
        resized();
}

void MainComponent::componentBeingDeleted(juce::Component& component)
{
    // The window may delete its menu bar before it unregisters it.
    if (&component == menuBarComponent)
        menuBarComponent = nullptr;
}


TheMainComponent::TheMainComponent() = default;

TheMainComponent::~TheMainComponent() = default;

TheMainComponent* TheMainComponent::getInstance()
{
    // The usual path, without a lock. The acquire pairs with the release store below, so whoever
    // sees the pointer also sees the fully built object.
    if (auto* existing = mainInstance.load(std::memory_order_acquire))
        return existing;

    // Components are made on the message thread only. Another thread asks
    // the message thread and waits for its answer without holding the lock,
    // so the message thread never waits for a thread that waits for it.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager there is no thread to hand the work to, and the object is built on
    // the calling thread.
    if (mm != nullptr && ! mm->isThisTheMessageThread())
        return static_cast<TheMainComponent*>(
            mm->callFunctionOnMessageThread([](void*) -> void* { return TheMainComponent::getInstance(); }, nullptr));

    const juce::ScopedLock lock(mainInstanceLock());
    // Looked up again under the lock, because another caller may have finished the object since
    // the first look.
    if (auto* existing = mainInstance.load(std::memory_order_acquire))
        return existing;

    // A nested first use while the panes are being built (their loaders keep
    // the message loop running) or torn down gets null instead of a second
    // object.
    if (mainInstanceBusy)
        return nullptr;

    mainInstanceBusy = true;
    auto* created = new TheMainComponent();
    mainInstanceBusy = false;
    // Published only after the constructor has returned, so the unlocked read above cannot hand
    // out a half-built object.
    mainInstance.store(created, std::memory_order_release);
    return created;
}

//==============================================================================
BrowseComponent* getBrowseComponent()
{
    // getInstance creates the main component when none exists, so asking for a pane can build the
    // whole content. The null check covers calls made while it is being built or torn down.
    auto* main = TheMainComponent::getInstance();
    return main != nullptr ? dynamic_cast<BrowseComponent*>(main->getComponent(ComponentTypes::browser)) : nullptr;
}

TitleAndSearchComponent* getTitleAndSearchComponent()
{
    auto* main = TheMainComponent::getInstance();
    return main != nullptr
               ? dynamic_cast<TitleAndSearchComponent*>(main->getComponent(ComponentTypes::titleAndSearch))
               : nullptr;
}

TitleAndSearchComponent* findTitleAndSearchComponent(juce::Component& root)
{
    // The root itself is not tested. Each child is checked before its own children are searched,
    // and the first match ends the search at every level. No singleton is involved, so this also
    // works on a component that is not the main instance.
    for (int i = root.getNumChildComponents(); --i >= 0;)
    {
        auto* child = root.getChildComponent(i);
        if (auto* strip = dynamic_cast<TitleAndSearchComponent*>(child))
            return strip;
        if (auto* found = findTitleAndSearchComponent(*child))
            return found;
    }
    return nullptr;
}
