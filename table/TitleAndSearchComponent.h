#pragma once
// The strip above the library view: the view toggles of the trees and the
// browser, and the search field (pane 8 of the main component).
#include <juce_gui_basics/juce_gui_basics.h>

class QdxSessionManager;

class TitleAndSearchComponent : public juce::Component,
                                public juce::Button::Listener
{
public:
    TitleAndSearchComponent();
    ~TitleAndSearchComponent() override;

    // Takes the library and iTunes work databases.
    void setSessionManager(QdxSessionManager* session);

    // 3 the trees side by side ("SPLIT"), 4 stacked ("DUAL").
    int getViewMode() const noexcept { return viewMode; }
    // 0 shows or hides both trees; 3 and 4 show them and choose the layout;
    // other modes, and the mode in force, change nothing.
    void setViewMode(int mode);

    void focusSearchEditor();
    // Empties the search field and its undo history.
    void clearSearch();
    bool isSearchEmpty() const;
    bool hasSearchText() const;

    juce::TextEditor& getSearchEditor() noexcept { return searchEditor; }
    juce::Button& getTreesToggle() noexcept { return treesToggle; }
    juce::Button& getDualToggle() noexcept { return dualToggle; }
    juce::Button& getSplitToggle() noexcept { return splitToggle; }
    juce::Button& getBrowserToggle() noexcept { return browserToggle; }

    void buttonClicked(juce::Button* button) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void setBrowserVisible(bool visible);

    QdxSessionManager* session = nullptr;
    int viewMode = 3;

    juce::Label searchBox { "new label" };
    juce::TextEditor searchEditor { "seachEditor" };
    juce::ToggleButton treesToggle { "CollectionToggle" };
    juce::Label collectionCaption { {}, "COLLECTION" };
    juce::ToggleButton dualToggle;   // view mode 4
    juce::Label splitCaption { {}, "SPLIT" };
    juce::ToggleButton splitToggle;  // view mode 3
    juce::Label dualCaption { {}, "DUAL" };
    juce::ToggleButton browserToggle { "btBrowse" };
    juce::Label filtersCaption { {}, "FILTERS" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TitleAndSearchComponent)
};
