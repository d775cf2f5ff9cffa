/*
 * Passes name and model to juce::TableListBox and adds no behaviour.
 */
#include "app/ExtendTableListBox.h"

ExtendTableListBox::ExtendTableListBox(const juce::String& componentName, juce::TableListBoxModel* model)
    : juce::TableListBox(componentName, model)
{
}

ExtendTableListBox::~ExtendTableListBox() = default;
