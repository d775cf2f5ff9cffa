#pragma once
// The column browser above the track table: five columns (Genre, BPM,
// Artist, Album, Key) that narrow the tracks the table shows.
#include "app/ComponentLayoutController.h"
#include "app/HorizontalLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class QdxSessionManager;

// One column of the browser: a header and a list box named "BrowseList".
class BrowseListBox : public juce::Component,
                      public juce::ListBoxModel
{
public:
    BrowseListBox(const juce::String& header, int slot);
    ~BrowseListBox() override;

    juce::ListBox* getListBox() noexcept { return &listBox; }
    int getSlot() const noexcept { return slot; }
    const juce::String& getHeaderText() const noexcept { return headerText; }

    // Row 0 is "All"; the values come with the database layer.
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::String headerText;
    int slot;
    juce::Label header;
    juce::ListBox listBox { "BrowseList", this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowseListBox)
};

class BrowseComponent : public juce::Component
{
public:
    // Column indexes of the public operations.
    enum ColumnIndex
    {
        genreColumn = 0,
        artistColumn = 1,
        albumColumn = 2,
        bpmColumn = 3,
        keyColumn = 4
    };

    BrowseComponent();
    ~BrowseComponent() override;

    // Takes the library, iTunes work and Serato work databases and gives
    // every column its kind.
    void setDatabaseSession(QdxSessionManager* session);

    // The column of an index 0 to 4, null for any other.
    BrowseListBox* getColumn(int columnIndex) const;
    // The cell the column occupies, -1 for a bad index.
    int getColumnPosition(int columnIndex) const;
    // The column indexes in the default left-to-right order: 0, 3, 1, 2, 4.
    static juce::Array<int> getDefaultColumnOrder();
    // Applies an order given as a permutation of 0 to 4 (left to right);
    // false, changing nothing, for any other list.
    bool setColumnOrder(const juce::Array<int>& columnIndexes);

    void resized() override;

private:
    // Columns in slot order: 0 Genre, 1 BPM, 2 Artist, 3 Album, 4 Key.
    std::array<std::unique_ptr<BrowseListBox>, 5> columns;
    HorizontalLayout layout;
    ComponentLayoutController controller { layout };
    QdxSessionManager* session = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowseComponent)
};
