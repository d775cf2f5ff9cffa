#pragma once
// A horizontal level control (the player's volume): a thin bar filled from
// the left up to the value. Clicking or dragging with the left button sets the
// value from the mouse position; the wheel moves it by one step. Every change
// of the value sends a change message.
#include <juce_gui_basics/juce_gui_basics.h>

class VolumeControlComponent : public juce::Component,
                               public juce::ChangeBroadcaster
{
public:
    VolumeControlComponent();
    ~VolumeControlComponent() override;

    // Clamps to minimum..maximum and stores; sends a change message when the
    // stored value changed.
    void setValue(double newValue);
    double getValue() const noexcept { return value; }

    double getMinimum() const noexcept { return minimum; }
    double getMaximum() const noexcept { return maximum; }
    double getStep() const noexcept { return step; }

    // Pictures kept for the control (copies); they are not drawn.
    void setImage1(const juce::Image& image);
    void setImage2(const juce::Image& image);
    void setKnobImage(const juce::Image& image);
    void setImage4(const juce::Image& image);
    void setImage5(const juce::Image& image);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;

    static constexpr juce::uint32 trackColour = 0xFF353535;  // (53, 53, 53)
    static constexpr juce::uint32 levelColour = 0xFF5671F4;  // (86, 113, 244)

private:
    // Sets the value from the mouse position when the left button is (or,
    // for a release, was) held.
    void setValueFromMouse(const juce::MouseEvent& e);

    double value = 0.0;
    double minimum = 0.0;
    double maximum = 1.0;
    double step = 0.01;
    juce::Image image1, image2, knobImage, image4, image5;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VolumeControlComponent)
};
