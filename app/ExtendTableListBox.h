#pragma once
// The list box of the track table and of the registration-error list: a
// juce::TableListBox under its own type, so that drop targets can recognise
// rows dragged out of the track table by their source component.
#include <juce_gui_basics/juce_gui_basics.h>

class ExtendTableListBox : public juce::TableListBox
{
public:
    explicit ExtendTableListBox(const juce::String& componentName = {}, juce::TableListBoxModel* model = nullptr);
    ~ExtendTableListBox() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ExtendTableListBox)
};
