// Building tree item hierarchies in tests.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>

// Makes a T from the arguments and adds it as the last child of `parent`,
// which owns it.
template <class T, class... Args>
T* addChild(juce::TreeViewItem& parent, Args&&... args)
{
    auto* child = new T(std::forward<Args>(args)...);
    parent.addSubItem(child);
    return child;
}
