/*
 * Builds the hand cursors from embedded pictures and switches them on the attached component as
 * the mouse goes down and up. The component pointer is null while nothing is attached. attach
 * registers two listeners and detach removes both; the destructor and the deletion callback go
 * through detach too.
 */
#include "app/HandCursorDecorator.h"

#include <ordane_resources.h>

juce::MouseCursor makeHandCursor(int which)
{
    juce::Image image;

    if (which == 0)
        image = juce::ImageCache::getFromMemory(OrdaneResources::cursor_hand_0_png,
                                                (int) OrdaneResources::cursor_hand_0_pngSize);
    else if (which == 1)
        image = juce::ImageCache::getFromMemory(OrdaneResources::cursor_hand_1_png,
                                                (int) OrdaneResources::cursor_hand_1_pngSize);

    if (image.isNull())
        return juce::MouseCursor();

    // Integer division rounds the hot spot down: a width of 33 gives 16.
    return juce::MouseCursor(image, image.getWidth() / 2, image.getHeight() / 2);
}

HandCursorDecorator::HandCursorDecorator()
    : handCursor0(makeHandCursor(0)),
      handCursor1(makeHandCursor(1))
{
}

HandCursorDecorator::~HandCursorDecorator()
{
    detach();
}

void HandCursorDecorator::attach(juce::Component* newComponent)
{
    // This also runs when the same component is attached again, so its listeners are taken off
    // before being added anew.
    detach();

    if (newComponent == nullptr)
        return;

    component = newComponent;
    component->addComponentListener(this);
    component->addMouseListener(this, true);
    component->setMouseCursor(handCursor0);
}

void HandCursorDecorator::detach()
{
    if (component == nullptr)
        return;

    component->removeComponentListener(this);
    component->removeMouseListener(this);
    component->setMouseCursor(restoreCursor);
    component = nullptr;
}

void HandCursorDecorator::mouseDown(const juce::MouseEvent&)
{
    if (component != nullptr)
        component->setMouseCursor(handCursor1);
}

void HandCursorDecorator::mouseUp(const juce::MouseEvent&)
{
    if (component != nullptr)
        component->setMouseCursor(handCursor0);
}

void HandCursorDecorator::componentBeingDeleted(juce::Component& c)
{
    // JUCE calls this while the component can still be used, so detach may work on it and then
    // clears the pointer before it dangles.
    if (&c == component)
        detach();
}
