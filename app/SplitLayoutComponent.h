#pragma once
// A container that stacks child components in a column (vertical) or a row,
// with a draggable bar between neighbours. Fixed children keep their own size
// along the stacking axis; the others share what is left. Hidden children and
// their bars take no room.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SplitLayoutComponent : public juce::Component,
                             public juce::ComponentListener
{
public:
    // The bar between two neighbours; pressing and dragging it moves the
    // boundary between them.
    class SplitBarComponent : public juce::Component
    {
    public:
        explicit SplitBarComponent(SplitLayoutComponent& owner);

        void paint(juce::Graphics& g) override;
        void mouseEnter(const juce::MouseEvent& e) override;
        void mouseExit(const juce::MouseEvent& e) override;
        void mouseDown(const juce::MouseEvent& e) override;
        void mouseDrag(const juce::MouseEvent& e) override;
        void mouseUp(const juce::MouseEvent& e) override;

    private:
        SplitLayoutComponent& layout;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SplitBarComponent)
    };

    // vertical: true stacks top to bottom, false left to right.
    SplitLayoutComponent(bool vertical, int barThickness);
    ~SplitLayoutComponent() override;

    // Appends a content (not owned).
    void addComponent(juce::Component* component, bool fixed);
    // Inserts a content at index; an index below 0 or not below the count
    // appends.
    void addComponent(juce::Component* component, int index, bool fixed);
    // Takes a content out of the layout; the component stays with its owner.
    void removeComponent(juce::Component* component);

    void setRelayoutOnResize(bool shouldRelayout);
    void setRelayoutOnVisibilityChange(bool shouldRelayout);
    // Only the first value is applied: the smallest x a bar may be dragged to.
    void setDragMargins(int first, int second, int third, int fourth);

    int getBarThickness() const noexcept { return barThickness; }
    bool isVerticalLayout() const noexcept { return vertical; }

    // Lays out every entry in the layout's local bounds.
    void layoutAll();

    void beginBarDrag(SplitBarComponent* bar);
    void dragBar(SplitBarComponent* bar, const juce::MouseEvent& e);
    void endBarDrag();

    void resized() override;
    void componentVisibilityChanged(juce::Component& component) override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    void componentBeingDeleted(juce::Component& component) override;

private:
    struct Entry
    {
        std::unique_ptr<SplitBarComponent> bar;
        juce::Component* content = nullptr;
        bool fixed = false;
        int x = 0, y = 0, width = 0, height = 0; // working rectangle
    };

    struct BarDragger
    {
        int startX = 0, startY = 0;             // bar position when pressed
        int x = 0, y = 0, width = 0, height = 0; // where the bar must stay
    };

    int indexOfContent(const juce::Component* component) const;
    int indexOfBar(const juce::Component* bar) const;
    void updateBars();
    void layoutEntries(int start, int end, juce::Rectangle<int> area);
    juce::Rectangle<int> dragRectangleFor(int entryIndex) const;
    int countVisibleBars(int first, int last) const;
    void removeEntry(int index);

    juce::OwnedArray<Entry> entries;
    Entry* draggedEntry = nullptr;
    BarDragger dragger;
    int barThickness;
    bool relayoutOnResize = false;
    bool relayoutOnVisibilityChange = true;
    bool vertical;
    int dragMargins[4] = { 0, 0, 0, 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SplitLayoutComponent)
};
