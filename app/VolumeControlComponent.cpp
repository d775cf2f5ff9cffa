/*
 * Turns clicks, drags and wheel moves into a clamped value and paints it as a filled bar. Changes
 * go through setValue, which notifies the listeners; the mouse handlers repaint, setValue itself
 * does not.
 */
#include "app/VolumeControlComponent.h"

#include <cmath>

VolumeControlComponent::VolumeControlComponent() = default;

VolumeControlComponent::~VolumeControlComponent() = default;

void VolumeControlComponent::setValue(double newValue)
{
    // A NaN would never compare equal again and would stick; keep the value.
    if (std::isnan(newValue))
        return;

    // Because the clamped result is what gets compared, repeated steps past either end send no
    // further messages.
    const double clamped = juce::jlimit(minimum, maximum, newValue);
    if (clamped == value)
        return;

    value = clamped;
    sendChangeMessage();
}

// A juce::Image shares its pixels when assigned, so createCopy keeps later edits by the caller
// out.
void VolumeControlComponent::setImage1(const juce::Image& image) { image1 = image.createCopy(); }
void VolumeControlComponent::setImage2(const juce::Image& image) { image2 = image.createCopy(); }
void VolumeControlComponent::setKnobImage(const juce::Image& image) { knobImage = image.createCopy(); }
void VolumeControlComponent::setImage4(const juce::Image& image) { image4 = image.createCopy(); }
void VolumeControlComponent::setImage5(const juce::Image& image) { image5 = image.createCopy(); }

void VolumeControlComponent::setValueFromMouse(const juce::MouseEvent& e)
{
    // For a release JUCE reports the buttons as they were just before it.
    if (! e.mods.isLeftButtonDown())
        return;

    // A control of no width has no position to map.
    if (getWidth() > 0)
        setValue(juce::jlimit(0.0, 1.0, (double) e.x / (double) getWidth()));

    repaint();
}

void VolumeControlComponent::mouseDown(const juce::MouseEvent& e) { setValueFromMouse(e); }
void VolumeControlComponent::mouseDrag(const juce::MouseEvent& e) { setValueFromMouse(e); }
void VolumeControlComponent::mouseUp(const juce::MouseEvent& e) { setValueFromMouse(e); }

void VolumeControlComponent::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Only the sign of deltaY counts: large and small movements both change the value by one step.
    if (wheel.deltaY > 0.0f)
        setValue(value + step);
    else if (wheel.deltaY < 0.0f)
        setValue(value - step);

    repaint();
}

void VolumeControlComponent::paint(juce::Graphics& g)
{
    const int top = getHeight() / 2 - 1;

    g.setColour(juce::Colour(trackColour));
    g.fillRect(0, top, getWidth(), 3);

    g.setColour(juce::Colour(levelColour));
    // The fill needs a value within 0 to 1: width 200 and value 0.25 give 50 pixels.
    g.fillRect(0, top, (int) (getWidth() * value), 3);
}
