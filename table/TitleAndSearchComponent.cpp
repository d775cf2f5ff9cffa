/*
 * Draws the strip with the search field and the view toggles, and turns clicks on the toggles into
 * changes of other panes. buttonClicked() maps a button to a view mode or to setBrowserVisible();
 * both look the panes up through the main component, show or hide them and set the toggles to
 * match. The strip keeps no copy of the panes' visibility but asks the panes; viewMode holds just
 * the tree layout in force, 3 or 4. A pane that the main component doesn't have is skipped.
 */
#include "table/TitleAndSearchComponent.h"

#include "app/MainComponent.h"

TitleAndSearchComponent::TitleAndSearchComponent()
{
    searchBox.setFont(juce::Font(15.0f));
    searchBox.setColour(juce::Label::backgroundColourId, juce::Colours::black);
    // Added before the editor, so it lies behind it; the editor's background is transparent and
    // lets this black box show through.
    addAndMakeVisible(searchBox);

    searchEditor.setMultiLine(false);
    searchEditor.setColour(juce::TextEditor::textColourId, juce::Colour(0xffcbcbcb));
    searchEditor.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    searchEditor.setColour(juce::CaretComponent::caretColourId, juce::Colours::white);
    searchEditor.setColour(juce::TextEditor::shadowColourId, juce::Colour(0x2a000000));
    addAndMakeVisible(searchEditor);

    for (auto* caption : { &collectionCaption, &splitCaption, &dualCaption, &filtersCaption })
    {
        caption->setFont(juce::Font(caption == &filtersCaption ? 11.0f : 12.0f));
        caption->setJustificationType(juce::Justification::centredLeft);
        caption->setColour(juce::Label::textColourId, juce::Colour(0xff757a7b));
        addAndMakeVisible(caption);
    }

    // Dual and split share a radio group, so switching one on switches the other off;
    // setViewMode() relies on this and sets just the chosen one.
    dualToggle.setRadioGroupId(1);
    splitToggle.setRadioGroupId(1);
    // These two show a state that only the strip sets.
    treesToggle.setClickingTogglesState(false);
    browserToggle.setClickingTogglesState(false);
    treesToggle.setToggleState(true, juce::dontSendNotification);
    splitToggle.setToggleState(true, juce::dontSendNotification);
    browserToggle.setToggleState(true, juce::dontSendNotification);
    for (auto* button : { &treesToggle, &dualToggle, &splitToggle, &browserToggle })
    {
        button->addListener(this);
        addAndMakeVisible(button);
    }

    // The 100 ms search timer with its field selector comes with the keyword
    // search of the track table; the field only holds the text until then.
    setSize(720, 40);
}

TitleAndSearchComponent::~TitleAndSearchComponent() = default;

// The search database is chosen from the session manager's library and
// iTunes work databases; the search itself comes with the track table.
void TitleAndSearchComponent::setSessionManager(QdxSessionManager* s) { session = s; }

void TitleAndSearchComponent::setViewMode(int mode)
{
    // viewMode starts at 3 and is never set to 0, so a first call with 3 ends here, while mode 0
    // goes on to toggle the trees.
    if (mode == viewMode)
        return;

    auto* main = TheMainComponent::getInstance();
    auto* libraryTree = main != nullptr ? main->getComponent(ComponentTypes::libraryTree) : nullptr;
    auto* targetTree = main != nullptr ? main->getComponent(ComponentTypes::targetTree) : nullptr;

    if (mode == 0)
    {
        // The library tree decides for both trees: if it is hidden or missing, the result is true.
        // The target tree then gets the same state, even if the two differed before.
        const bool visible = libraryTree == nullptr || ! libraryTree->isVisible();
        if (libraryTree != nullptr)
            libraryTree->setVisible(visible);
        if (targetTree != nullptr)
            targetTree->setVisible(visible);
        treesToggle.setToggleState(visible, juce::dontSendNotification);
        // Without the trees there is no layout to choose, so both layout toggles are off until the
        // trees return; viewMode keeps its value.
        dualToggle.setEnabled(visible);
        splitToggle.setEnabled(visible);
        return;
    }

    if (mode != 3 && mode != 4)
        return;

    if (libraryTree != nullptr)
        libraryTree->setVisible(true);
    if (targetTree != nullptr)
        targetTree->setVisible(true);
    (mode == 4 ? dualToggle : splitToggle).setToggleState(true, juce::dontSendNotification);
    treesToggle.setToggleState(true, juce::dontSendNotification);
    dualToggle.setEnabled(true);
    splitToggle.setEnabled(true);

    // The cast gives null for a missing centre pane or one of another type; viewMode still changes
    // then.
    if (auto* centre = dynamic_cast<CenterContentsComponent*>(
            main != nullptr ? main->getComponent(ComponentTypes::centreArea) : nullptr))
        centre->setDualTreeLayout(mode == 4);

    viewMode = mode;
}

void TitleAndSearchComponent::focusSearchEditor()
{
    searchEditor.grabKeyboardFocus();
}

void TitleAndSearchComponent::clearSearch()
{
    searchEditor.clear(); // also empties its undo history
}

bool TitleAndSearchComponent::isSearchEmpty() const { return searchEditor.isEmpty(); }
bool TitleAndSearchComponent::hasSearchText() const { return ! searchEditor.isEmpty(); }

// Changes the toggle together with the browser. Without a browser, or when it already has the
// wanted state, neither is touched.
void TitleAndSearchComponent::setBrowserVisible(bool visible)
{
    auto* main = TheMainComponent::getInstance();
    auto* browser = main != nullptr ? main->getComponent(ComponentTypes::browser) : nullptr;
    if (browser == nullptr || browser->isVisible() == visible)
        return;
    browser->setVisible(visible);
    browserToggle.setToggleState(visible, juce::dontSendNotification);
}

void TitleAndSearchComponent::buttonClicked(juce::Button* button)
{
    if (button == &treesToggle)
        setViewMode(0);
    else if (button == &dualToggle)
        setViewMode(4);
    else if (button == &splitToggle)
        setViewMode(3);
    else if (button == &browserToggle)
    {
        auto* main = TheMainComponent::getInstance();
        auto* browser = main != nullptr ? main->getComponent(ComponentTypes::browser) : nullptr;
        if (browser != nullptr)
            setBrowserVisible(! browser->isVisible());
    }
}

void TitleAndSearchComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(53, 53, 53));
}

void TitleAndSearchComponent::resized()
{
    // Rows are placed around the middle: at a height of 40, c is 20, the search box starts at y =
    // 8 and the toggles at y = 13.
    const int c = getHeight() / 2;
    const int w = getWidth();
    searchBox.setBounds(0, c - 12, 173, 25);
    searchEditor.setBounds(25, c - 12, 128, 24);
    treesToggle.setBounds(178, c - 7, 23, 14);
    collectionCaption.setBounds(208, c - 12, 70, 24);
    dualToggle.setBounds(296, c - 7, 23, 14);
    splitCaption.setBounds(326, c - 12, 60, 24);
    splitToggle.setBounds(381, c - 7, 23, 14);
    dualCaption.setBounds(411, c - 12, 60, 24);
    browserToggle.setBounds(w - 73, c - 7, 23, 14);
    filtersCaption.setBounds(w - 53, c - 12, 60, 24);
}
