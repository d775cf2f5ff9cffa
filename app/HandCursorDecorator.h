#pragma once
// Hand cursors: an open hand (0) and a grabbing hand (1), made from two small
// embedded pictures. A HandCursorDecorator attached to a component shows the
// open hand over it and the grabbing hand while a mouse button is held on it.
#include <juce_gui_basics/juce_gui_basics.h>

// 0 and 1 are the two hand cursors, their hot spot at the picture's centre;
// any other value (or a picture that cannot be read) gives the default cursor.
juce::MouseCursor makeHandCursor(int which);

class HandCursorDecorator : public juce::ComponentListener,
                            public juce::MouseListener
{
public:
    HandCursorDecorator();
    ~HandCursorDecorator() override;

    // Listens to the component (its presses, also those on its children, and
    // its deletion) and gives it hand cursor 0. A component already attached
    // is detached first; null only detaches.
    void attach(juce::Component* component);
    // Stops listening and gives the component the default cursor back.
    void detach();

    juce::Component* getComponent() const noexcept { return component; }
    // Hand cursor 0 or 1 as made at construction (0 for any other value).
    const juce::MouseCursor& getHandCursor(int which) const noexcept
    {
        return which == 1 ? handCursor1 : handCursor0;
    }

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void componentBeingDeleted(juce::Component& c) override;

private:
    juce::Component* component = nullptr;
    juce::MouseCursor handCursor0;
    juce::MouseCursor handCursor1;
    juce::MouseCursor restoreCursor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HandCursorDecorator)
};
