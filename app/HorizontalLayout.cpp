#include "app/HorizontalLayout.h"

#include <algorithm>

HorizontalLayout::~HorizontalLayout() = default;

void HorizontalLayout::setGap(int newGap)
{
    gap = newGap;
    sendChangeMessage();
}

void HorizontalLayout::setMargin(int margin)
{
    topMargin = rightMargin = bottomMargin = leftMargin = margin;
    sendChangeMessage();
}

void HorizontalLayout::setMargins(int top, int left, int bottom, int right)
{
    topMargin = top;
    leftMargin = left;
    bottomMargin = bottom;
    rightMargin = right;
    sendChangeMessage();
}

void HorizontalLayout::setRightToLeft(bool shouldBeRightToLeft)
{
    rightToLeft = shouldBeRightToLeft ? 1 : 0;
    sendChangeMessage();
}

// The inner width is spread so that the widths add up to it exactly: every
// cell gets the integer part of the even share, and the fractional parts,
// summed cell by cell, give a cell one extra pixel whenever they reach one.
// A width lost to rounding goes to the last cell.
std::vector<int> HorizontalLayout::getCellWidths() const
{
    const int cells = numCells;
    if (cells <= 0)
        return {};

    // Margins and gaps wider than the bounds leave nothing, not a negative
    // width.
    const int inner = std::max(boundsWidth - (cells - 1) * gap - leftMargin - rightMargin, 0);

    const float share = (float) inner / (float) cells;
    const int base = (int) share;
    const float fraction = share - (float) base;

    std::vector<int> widths((size_t) cells, base);
    float running = 0.0f;
    int total = 0;

    for (int i = 0; i < cells; ++i)
    {
        if (running >= 1.0f)
            running -= 1.0f;
        running += fraction;

        if (running >= 1.0f)
            widths[(size_t) i] += 1;
        total += widths[(size_t) i];
    }

    if (inner - total > 0)
        widths.back() += 1;

    return widths;
}

juce::Rectangle<int> HorizontalLayout::getCellBounds(int index) const
{
    if (index < 0 || index >= numCells)
        return {};

    const int cell = rightToLeft == 1 ? numCells - 1 - index : index;
    const auto widths = getCellWidths();

    int x = boundsX + leftMargin;
    for (int i = 0; i < cell; ++i)
        x += widths[(size_t) i] + gap;

    return { x, boundsY + topMargin, widths[(size_t) cell], std::max(boundsHeight - bottomMargin - topMargin, 0) };
}
