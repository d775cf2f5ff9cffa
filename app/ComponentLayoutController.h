#pragma once
// Places components into the cells of a ComponentLayout, animates them there,
// and lets the user drag one onto another cell to swap the two.
#include "app/ComponentLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

class ComponentLayoutController : public juce::ChangeListener,
                                  public juce::ComponentListener
{
public:
    // The layout is not owned and must outlive the controller.
    explicit ComponentLayoutController(ComponentLayout& layout);
    ~ComponentLayoutController() override;

    // Puts the component into the next free cell (and, with place, at its
    // bounds). False, adding nothing, when every cell is taken.
    bool addComponent(juce::Component* component, bool place, bool animate);
    // Takes the component out; the components of later cells move one cell
    // back.
    void removeComponent(juce::Component* component, bool animate);
    void removeAllComponents(bool animate);

    // The cell of the component, -1 when it is not managed.
    int getCellIndex(juce::Component* component) const;

    // Places every component into its cell.
    void layoutAll(bool animate);

    // While a component is dragged (its owner moves it), it swaps cells with
    // the component whose cell centre is nearest to its own centre.
    void beginDrag(juce::Component* component);
    // Puts the dragged component back into its cell, animated.
    void endDrag();

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

private:
    struct Entry
    {
        juce::Component::SafePointer<juce::Component> component;
        int cellIndex = 0;
    };

    int indexOf(const juce::Component* component) const;
    void place(Entry& entry, bool animate);

    juce::CriticalSection lock;
    ComponentLayout& layout;
    juce::ComponentAnimator animator;
    int animationTime = 250;
    Entry* dragged = nullptr;
    juce::OwnedArray<Entry> entries;

    JUCE_DECLARE_NON_COPYABLE(ComponentLayoutController)
};
