#pragma once
// A timer that repaints one component at a frame rate (the waveform views).
// A subclass overrides update to do more on each frame; the option flags mean
// what the subclass gives them.
#include <juce_gui_basics/juce_gui_basics.h>

class ComponentHelper : public juce::Timer
{
public:
    ComponentHelper();
    ~ComponentHelper() override;

    // The component to repaint (not owned); the frame rate becomes 30.
    void attach(juce::Component* component);
    juce::Component* getAttachedComponent() const noexcept { return attached.getComponent(); }

    // Clamps to 1..60 frames per second and stores; a running timer restarts
    // with the new period.
    void setFrameRate(double framesPerSecond);
    double getFrameRate() const noexcept { return frameRate; }
    // 1000 / frame rate milliseconds, truncated.
    int getFramePeriodMs() const noexcept;

    void start();
    void stop();

    void setFlags(int newFlags) noexcept { flags = newFlags; }
    int getFlags() const noexcept { return flags; }

    void timerCallback() override;

    // One frame: repaints the attached component.
    virtual void update();

private:
    // A deleted component is forgotten rather than repainted.
    juce::Component::SafePointer<juce::Component> attached;
    double frameRate = 30.0;
    int flags = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ComponentHelper)
};
