#pragma once
// An image button with a caption and a lit state (the player's transport and
// hot-cue buttons). It sends a change message when it is pressed and when it
// is released; its owner then asks isPressed and wasShiftDown. While blinking,
// the lit look is switched on and off every blink period.
#include <juce_gui_basics/juce_gui_basics.h>

class BlinkButtonComponent : public juce::Component,
                             public juce::ChangeBroadcaster,
                             public juce::Timer
{
public:
    BlinkButtonComponent();
    ~BlinkButtonComponent() override;

    // True while a mouse button is held on the button.
    bool isPressed() const noexcept { return pressed; }
    // Whether Shift was held at the last press.
    bool wasShiftDown() const noexcept { return shiftAtPress; }
    // Whether the last press used the right mouse button.
    bool wasRightButtonDown() const noexcept { return pressedWithRightButton; }
    bool isMouseOverButton() const noexcept { return mouseOver; }

    // The lit flag; drawn with the next repaint.
    void setLit(bool shouldBeLit);
    bool isLit() const noexcept { return lit; }

    void setLitColour(juce::Colour colour);
    juce::Colour getLitColour() const noexcept { return litColour; }
    void setTextColour(juce::Colour colour);
    juce::Colour getTextColour() const noexcept { return textColour; }
    void setText(const juce::String& text);
    const juce::String& getText() const noexcept { return caption; }
    // The image shown while pressed, lit or under the mouse, and the one shown
    // otherwise; both of one size.
    void setImages(const juce::Image& activeImage, const juce::Image& idleImage);

    // Enables or disables the button and repaints it.
    void setButtonEnabled(bool shouldBeEnabled);

    // Switching on restarts the blink time and runs a 33 ms timer; switching
    // off stops the timer.
    void setBlinking(bool shouldBlink);
    bool isBlinking() const noexcept { return blinking; }
    int getBlinkPeriod() const noexcept { return blinkPeriodMs; }
    int getElapsedBlinkTime() const noexcept { return elapsedBlinkMs; }

    // Whether the button is drawn lit now: while blinking, during the first,
    // third, fifth... blink period; otherwise the lit flag.
    bool isShownLit() const noexcept;

    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void timerCallback() override;

    static constexpr int blinkTimerIntervalMs = 33;
    static constexpr juce::uint32 defaultLitColour = 0xFF5671F4;   // (86, 113, 244)
    static constexpr juce::uint32 mouseOverColour = 0xFF525252;    // (82, 82, 82)
    static constexpr juce::uint32 idleColour = 0xFF212122;         // (33, 33, 34)
    static constexpr float disabledOpacity = 0.3f;

private:
    bool pressedWithRightButton = false;
    bool mouseOver = false;
    bool pressed = false;
    bool shiftAtPress = false;
    juce::Image activeImage;
    juce::Image idleImage;
    bool lit = false;
    bool blinking = false;
    int blinkPeriodMs = 500;
    int elapsedBlinkMs = 0;
    juce::String caption;
    juce::Colour textColour { 255, 255, 255 };
    juce::Colour litColour { defaultLitColour };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BlinkButtonComponent)
};
