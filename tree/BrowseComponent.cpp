#include "tree/BrowseComponent.h"

namespace
{
// Slot of each column index: index 0 Genre, 1 Artist, 2 Album, 3 BPM, 4 Key;
// slot 0 Genre, 1 BPM, 2 Artist, 3 Album, 4 Key.
constexpr int slotOfColumn[5] = { 0, 2, 3, 1, 4 };
} // namespace

BrowseListBox::BrowseListBox(const juce::String& text, int s)
    : headerText(text), slot(s)
{
    header.setText(headerText, juce::dontSendNotification);
    header.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(header);
    listBox.setMultipleSelectionEnabled(true);
    addAndMakeVisible(listBox);
}

BrowseListBox::~BrowseListBox() = default;

// The values of a column are read from the current database, which the
// browser gets from the session manager of the library database layer; until
// then a column lists nothing, not even its "All" row.
int BrowseListBox::getNumRows() { return 0; }

void BrowseListBox::paintListBoxItem(int, juce::Graphics&, int, int, bool) {}

void BrowseListBox::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void BrowseListBox::resized()
{
    header.setBounds(0, 0, getWidth(), 20);
    listBox.setBounds(0, 20, getWidth(), std::max(getHeight() - 20, 0));
}

//==============================================================================
BrowseComponent::BrowseComponent()
{
    const char* headers[5] = { "Genre", "BPM", "Artist", "Album", "Key" };
    layout.setNumCells(5);
    layout.setGap(3);
    layout.setMargin(0);

    for (int s = 0; s < 5; ++s)
    {
        columns[static_cast<size_t>(s)] = std::make_unique<BrowseListBox>(headers[s], s);
        addAndMakeVisible(columns[static_cast<size_t>(s)].get());
        controller.addComponent(columns[static_cast<size_t>(s)].get(), true, false);
    }
    setSize(785, 110);
}

BrowseComponent::~BrowseComponent()
{
    controller.removeAllComponents(false);
}

void BrowseComponent::setDatabaseSession(QdxSessionManager* s)
{
    // The columns' kinds and values come with the database layer's session
    // manager; the browser keeps it for them.
    session = s;
}

BrowseListBox* BrowseComponent::getColumn(int columnIndex) const
{
    if (columnIndex < 0 || columnIndex > 4)
        return nullptr;
    return columns[static_cast<size_t>(slotOfColumn[columnIndex])].get();
}

int BrowseComponent::getColumnPosition(int columnIndex) const
{
    auto* column = getColumn(columnIndex);
    return column != nullptr ? controller.getCellIndex(column) : -1;
}

juce::Array<int> BrowseComponent::getDefaultColumnOrder()
{
    return { genreColumn, bpmColumn, artistColumn, albumColumn, keyColumn };
}

bool BrowseComponent::setColumnOrder(const juce::Array<int>& order)
{
    if (order.size() != 5)
        return false;
    for (int i = 0; i < 5; ++i)
        if (! order.contains(i))
            return false;

    controller.removeAllComponents(false);
    for (int columnIndex : order)
        controller.addComponent(getColumn(columnIndex), false, false);
    controller.layoutAll(false);
    return true;
}

void BrowseComponent::resized()
{
    layout.setBounds(0, 0, getWidth(), getHeight());
    controller.layoutAll(false);
}
