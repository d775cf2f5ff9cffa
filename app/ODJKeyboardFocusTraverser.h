#pragma once
// The keyboard focus order of the main window: a fixed list of components
// (the search field, the two tree views, the browser's column lists, the track
// table) walked forwards or backwards with wrap-around, passing over entries
// that are disabled or not showing. Of the two tree views only the one that
// belongs to the database the track table shows takes part: the library
// tree's view is passed over while the table shows the target database, the
// target tree's view while it does not.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class ODJKeyboardFocusTraverser : public juce::KeyboardFocusTraverser
{
public:
    // What the pass-over rule of the tree views needs to know, read at each
    // move: the two tree views (null when there is none) and whether the
    // track table shows the target database.
    struct PaneState
    {
        juce::Component* libraryTreeView = nullptr;
        juce::Component* targetTreeView = nullptr;
        bool targetDatabaseShown = false;
    };
    using PaneStateProvider = std::function<PaneState()>;

    ODJKeyboardFocusTraverser();
    ~ODJKeyboardFocusTraverser() override;

    // Nothing for null. Index -1 appends; any other index is clamped to the
    // list (0..count - 1) and the component is inserted there, or appended
    // to an empty list.
    void addComponent(juce::Component* component, int index = -1);

    // The owner (the main window) supplies the panes' state; without it no
    // tree view is passed over.
    void setPaneStateProvider(PaneStateProvider provider);

    int getNumComponents() const;
    juce::Component* getComponent(int index) const;

    juce::Component* getNextComponent(juce::Component* current) override;
    juce::Component* getPreviousComponent(juce::Component* current) override;

private:
    juce::Component* findNeighbour(juce::Component* current, bool forward);
    // Walks from the entry at start in the direction, at most count steps;
    // null when no entry qualifies.
    juce::Component* walkFrom(int start, bool forward, const PaneState& state) const;
    static bool isUsable(juce::Component* c);
    static bool isCandidate(juce::Component* c, const PaneState& state);

    juce::CriticalSection lock;
    // Components deleted while listed read as null and are passed over.
    juce::Array<juce::Component::SafePointer<juce::Component>> order;
    PaneStateProvider paneState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ODJKeyboardFocusTraverser)
};
