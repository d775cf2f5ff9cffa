#pragma once
// Equal cells in one row, with margins around them and a gap between them,
// numbered left to right or, optionally, right to left.
#include "app/ComponentLayout.h"

#include <vector>

class HorizontalLayout : public ComponentLayout
{
public:
    HorizontalLayout() = default;
    ~HorizontalLayout() override;

    juce::Rectangle<int> getCellBounds(int index) const override;

    void setGap(int gap);
    // All four margins.
    void setMargin(int margin);
    void setMargins(int top, int left, int bottom, int right);
    void setRightToLeft(bool shouldBeRightToLeft);

private:
    // The widths of all cells, left to right.
    std::vector<int> getCellWidths() const;

    int topMargin = 0, rightMargin = 0, bottomMargin = 0, leftMargin = 0;
    int gap = 0;
    int rightToLeft = 0; // 1 means right to left
};
