#pragma once
// A layout of numbered cells inside a bounds rectangle. Every change of its
// settings sends a change message, so that a ComponentLayoutController can
// place its components again.
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

class ComponentLayout : public juce::ChangeBroadcaster
{
public:
    ComponentLayout() = default;
    virtual ~ComponentLayout();

    virtual void setNumCells(int n);
    virtual int getNumCells() const;
    // The bounds of cell index; an empty rectangle for an index outside the
    // cells.
    virtual juce::Rectangle<int> getCellBounds(int index) const = 0;
    // The centre of getCellBounds (index).
    virtual juce::Point<float> getCellCentre(int index) const;

    void setBounds(int x, int y, int width, int height);
    juce::Rectangle<int> getBounds() const noexcept { return { boundsX, boundsY, boundsWidth, boundsHeight }; }

protected:
    int numCells = 0;
    int boundsX = 0, boundsY = 0, boundsWidth = 0, boundsHeight = 0;

private:
    JUCE_DECLARE_NON_COPYABLE(ComponentLayout)
};
