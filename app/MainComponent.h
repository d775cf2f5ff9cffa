#pragma once
// The content of the main window and the hub through which the panes find
// each other: it creates every pane, lays them out at fixed heights and hands
// them out by number (ComponentType). It is a process-wide singleton
// (TheMainComponent::getInstance); panes never hold references to each other
// but ask it each time.
#include "app/MainMenuAndCommands.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

class ODJAudioPlayerComponent;
class LibraryTreeComponent;
class TargetTreeComponent;
class BrowseComponent;
class TableViewContainerComponent;
class TitleAndSearchComponent;
class PlayerGroupComponent;
class SplitLayoutComponent;

// The number of a pane of the main component.
using ComponentType = std::int32_t;

namespace ComponentTypes
{
constexpr ComponentType playerPanel = 0;
constexpr ComponentType libraryTree = 1;
constexpr ComponentType targetTree = 2;
constexpr ComponentType fileCountLine = 4;
constexpr ComponentType browser = 5;
constexpr ComponentType tableContainer = 7;
constexpr ComponentType titleAndSearch = 8;
constexpr ComponentType playerGroup = 9;
constexpr ComponentType centreArea = 10;
constexpr ComponentType iTunesLibraryDialog = 11;
} // namespace ComponentTypes

//==============================================================================
// The line under the track table: the number of rows and their total
// duration, or the progress of the analysis.
class TotalFileNumInfoComponent : public juce::Component
{
public:
    TotalFileNumInfoComponent();
    ~TotalFileNumInfoComponent() override;

    // "m of " (only when m is not 0), n, " songs, ", then the duration of s:
    // "[d day(s), ][h:]m:ss". A negative duration counts as 0.
    void showTrackCount(int total, int selected, std::int64_t seconds);
    // "Analyze Process: " min(c, t) " of " t " tracks remaining...".
    void showAnalyzeProgress(int current, int total);

    juce::String getText() const { return label.getText(); }
    juce::Label& getLabel() noexcept { return label; }

    void resized() override;

private:
    juce::Label label { "num of total label", "0" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TotalFileNumInfoComponent)
};

//==============================================================================
// The file list: the column browser, the track table container and the
// file-count line.
class FileListContainerComponent : public juce::Component,
                                   public juce::ComponentListener
{
public:
    FileListContainerComponent();
    ~FileListContainerComponent() override;

    BrowseComponent* getBrowser() const noexcept { return browser.get(); }
    TableViewContainerComponent* getTableContainer() const noexcept { return tableContainer.get(); }
    TotalFileNumInfoComponent* getFileCountLine() const noexcept { return fileCountLine.get(); }

    void resized() override;
    void componentVisibilityChanged(juce::Component& component) override;

private:
    std::unique_ptr<BrowseComponent> browser;
    std::unique_ptr<TableViewContainerComponent> tableContainer;
    std::unique_ptr<TotalFileNumInfoComponent> fileCountLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FileListContainerComponent)
};

//==============================================================================
// The centre area: the library tree, the target tree and the file list in
// split layouts. Side by side (split), the row holds the library tree's
// column, the target tree and the file list; stacked (dual), the target tree
// sits below the library tree in the column.
class CenterContentsComponent : public juce::Component,
                                public juce::ComponentListener
{
public:
    CenterContentsComponent();
    ~CenterContentsComponent() override;

    // 1 library tree, 2 target tree, 4 file-count line, 5 browser, 7 track
    // table container; null for anything else.
    juce::Component* getComponent(ComponentType type) const;

    // Moves the target tree between the row (false) and the library tree's
    // column (true).
    void setDualTreeLayout(bool dual);
    bool isDualTreeLayout() const noexcept { return dual; }
    // The library tree's share of the column while the trees are stacked.
    float getSplitRatio() const noexcept { return splitRatio; }

    SplitLayoutComponent* getRowLayout() const noexcept { return rowLayout.get(); }
    SplitLayoutComponent* getColumnLayout() const noexcept { return columnLayout.get(); }

    void resized() override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged(juce::Component& component) override;

private:
    int columnSpace() const;
    void applySplitRatio();

    std::unique_ptr<TargetTreeComponent> targetTree;
    std::unique_ptr<LibraryTreeComponent> libraryTree;
    std::unique_ptr<FileListContainerComponent> fileList;
    std::unique_ptr<SplitLayoutComponent> rowLayout;
    std::unique_ptr<SplitLayoutComponent> columnLayout;
    bool dual = false;
    float splitRatio = 0.5f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CenterContentsComponent)
};

//==============================================================================
class MainComponent : public juce::Component,
                      public juce::DragAndDropContainer,
                      public MainMenuAndCommands,
                      public juce::Button::Listener,
                      public juce::ComponentListener
{
public:
    ~MainComponent() override;

    // The pane of that number, or null when there is none.
    juce::Component* getComponent(ComponentType type) const override;

    bool isLibraryBusy() const override { return libraryBusy; }

    // Registers the window's menu bar component (or none) and listens to it.
    void setMenuBarComponent(juce::MenuBarComponent* menuBar);
    juce::MenuBarComponent* getMenuBarComponent() const noexcept { return menuBarComponent; }
    // Makes the menu bar read texts, ticks and enabled states again.
    void refreshMenuBar();

    void setPlayerPanelVisible(bool visible);

    void resized() override;
    // Drags never leave the program as file drags.
    bool shouldDropFilesWhenDraggedExternally(const juce::DragAndDropTarget::SourceDetails& details,
                                              juce::StringArray& files, bool& canMoveFiles) override;
    void buttonClicked(juce::Button* button) override;
    void componentVisibilityChanged(juce::Component& component) override;
    void componentBeingDeleted(juce::Component& component) override;

protected:
    MainComponent();

private:
    juce::MenuBarComponent* menuBarComponent = nullptr;
    // The iTunes library chooser's content (pane 11) belongs to the library
    // database layer; until it exists there is none.
    std::unique_ptr<juce::Component> iTunesLibraryDialog;
    bool libraryBusy = false;
    std::unique_ptr<ODJAudioPlayerComponent> playerPanel;
    std::unique_ptr<TotalFileNumInfoComponent> ownFileCountLine;
    std::unique_ptr<TitleAndSearchComponent> titleAndSearch;
    std::unique_ptr<PlayerGroupComponent> playerGroup;
    std::unique_ptr<CenterContentsComponent> centreArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

// The concrete class of the singleton. Whoever takes it as content (the main
// window) deletes it; a later getInstance then creates a new one.
class TheMainComponent : public MainComponent
{
public:
    ~TheMainComponent() override;

    // The main component, created on first use. Always constructed on the
    // message thread: a call from another thread waits for the message thread
    // to answer. A call made while the creation is under way returns null.
    static TheMainComponent* getInstance();

private:
    TheMainComponent();
};

// Shorthands for getComponent of 5 and 8; null without a main component.
BrowseComponent* getBrowseComponent();
TitleAndSearchComponent* getTitleAndSearchComponent();
// Searches the component's children, last child first and depth first, for a
// title and search strip; null when there is none.
TitleAndSearchComponent* findTitleAndSearchComponent(juce::Component& root);
