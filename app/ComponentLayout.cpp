/*
 * Stores the cell count and the bounds that a subclass divides into cells, and derives cell
 * centres from its getCellBounds. Both setters store first and then broadcast, so a listener reads
 * the new values.
 */
#include "app/ComponentLayout.h"

ComponentLayout::~ComponentLayout() = default;

void ComponentLayout::setNumCells(int n)
{
    numCells = n;
    sendChangeMessage();
}

int ComponentLayout::getNumCells() const { return numCells; }

juce::Point<float> ComponentLayout::getCellCentre(int index) const
{
    const auto r = getCellBounds(index);
    return { (float) r.getX() + (float) r.getWidth() * 0.5f, (float) r.getY() + (float) r.getHeight() * 0.5f };
}

void ComponentLayout::setBounds(int x, int y, int width, int height)
{
    boundsX = x;
    boundsY = y;
    boundsWidth = width;
    boundsHeight = height;
    sendChangeMessage();
}
