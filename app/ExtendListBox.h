#pragma once
// The list box of the browser's columns: a juce::ListBox that keeps mouse-wheel
// events reaching the list box itself to itself (its rows still scroll through
// the list's viewport) and repaints itself when it gains or loses the keyboard
// focus, so that the focused look follows the focus.
#include <juce_gui_basics/juce_gui_basics.h>

class ExtendListBox : public juce::ListBox
{
public:
    explicit ExtendListBox(const juce::String& componentName = {}, juce::ListBoxModel* model = nullptr);
    ~ExtendListBox() override;

    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void focusGained(FocusChangeType cause) override;
    void focusLost(FocusChangeType cause) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ExtendListBox)
};
