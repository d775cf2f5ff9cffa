/*
 * Both focus handlers let juce::ListBox react first and then request a repaint, which also covers
 * parts the base class may not redraw. The wheel handler ends the event.
 */
#include "app/ExtendListBox.h"

ExtendListBox::ExtendListBox(const juce::String& componentName, juce::ListBoxModel* model)
    : juce::ListBox(componentName, model)
{
}

ExtendListBox::~ExtendListBox() = default;

void ExtendListBox::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
    // Ignored: neither scrolled here nor passed on to the parents.
}

void ExtendListBox::focusGained(FocusChangeType cause)
{
    juce::ListBox::focusGained(cause);
    repaint();
}

void ExtendListBox::focusLost(FocusChangeType cause)
{
    juce::ListBox::focusLost(cause);
    repaint();
}
