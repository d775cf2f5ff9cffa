#include "app/BlinkButtonComponent.h"

#include "app/VxLookAndFeel.h"

BlinkButtonComponent::BlinkButtonComponent() = default;

BlinkButtonComponent::~BlinkButtonComponent()
{
    stopTimer();
}

void BlinkButtonComponent::setLit(bool shouldBeLit)
{
    lit = shouldBeLit;
}

void BlinkButtonComponent::setLitColour(juce::Colour colour)
{
    litColour = colour;
    repaint();
}

void BlinkButtonComponent::setTextColour(juce::Colour colour)
{
    textColour = colour;
    repaint();
}

void BlinkButtonComponent::setText(const juce::String& text)
{
    caption = text;
    repaint();
}

void BlinkButtonComponent::setImages(const juce::Image& newActiveImage, const juce::Image& newIdleImage)
{
    activeImage = newActiveImage;
    idleImage = newIdleImage;
    repaint();
}

void BlinkButtonComponent::setButtonEnabled(bool shouldBeEnabled)
{
    setEnabled(shouldBeEnabled);
    repaint();
}

void BlinkButtonComponent::setBlinking(bool shouldBlink)
{
    if (shouldBlink == blinking)
        return;

    blinking = shouldBlink;

    if (blinking)
    {
        elapsedBlinkMs = 0;
        startTimer(blinkTimerIntervalMs);
    }
    else
    {
        stopTimer();
    }
}

bool BlinkButtonComponent::isShownLit() const noexcept
{
    if (! blinking)
        return lit;

    return blinkPeriodMs <= 0 || (elapsedBlinkMs / blinkPeriodMs) % 2 == 0;
}

void BlinkButtonComponent::timerCallback()
{
    // Wrap after an even number of periods so that the count never overflows
    // and the phase stays the same.
    elapsedBlinkMs += getTimerInterval();
    if (blinkPeriodMs > 0 && elapsedBlinkMs >= 2 * blinkPeriodMs * 1000)
        elapsedBlinkMs -= 2 * blinkPeriodMs * 1000;

    repaint();
}

// The mouse handlers ignore everything while the button (or a parent) is
// disabled.

void BlinkButtonComponent::mouseEnter(const juce::MouseEvent&)
{
    if (! isEnabled())
        return;

    mouseOver = true;
    repaint();
}

void BlinkButtonComponent::mouseExit(const juce::MouseEvent&)
{
    if (! isEnabled())
        return;

    mouseOver = false;
    repaint();
}

// The owner reads isPressed when it hears the change message, so the message
// is delivered before the next mouse event can change the state: an
// asynchronous one could merge a quick press and release into one message that
// only shows the release.

void BlinkButtonComponent::mouseDown(const juce::MouseEvent& e)
{
    if (! isEnabled())
        return;

    pressed = true;
    pressedWithRightButton = e.mods.isRightButtonDown();
    shiftAtPress = e.mods.isShiftDown();
    sendSynchronousChangeMessage();
    repaint();
}

// A press that was recorded is always released, even when the button (or a
// parent) was disabled while the mouse was held: otherwise the owner would
// never hear the release and the button would stay lit and pressed.
void BlinkButtonComponent::mouseUp(const juce::MouseEvent&)
{
    if (! pressed)
        return;

    pressed = false;
    sendSynchronousChangeMessage();
    repaint();
}

void BlinkButtonComponent::paint(juce::Graphics& g)
{
    const float opacity = isEnabled() ? 1.0f : disabledOpacity;
    const bool shownLit = isShownLit();
    const bool idle = ! pressed && ! shownLit && ! mouseOver;

    juce::Colour background;
    if (pressed || shownLit)
        background = litColour;
    else if (mouseOver)
        background = juce::Colour(mouseOverColour);
    else
        background = juce::Colour(idleColour);

    g.setColour(background.withAlpha(opacity));
    g.fillAll();

    if (activeImage.isValid())
    {
        const juce::Image& shown = idle ? idleImage : activeImage;
        const int w = activeImage.getWidth();
        const int h = activeImage.getHeight();
        const int x = getWidth() / 2 - w / 2;
        const int y = getHeight() / 2 - h / 2;

        if (shown.isValid())
        {
            g.setOpacity(opacity);
            g.drawImage(shown, x, y, w, h, 0, 0, w, h);
        }
    }

    if (caption.isNotEmpty())
    {
        if (auto* vx = dynamic_cast<VxLookAndFeel*>(&getLookAndFeel()))
            g.setFont(vx->getCaptionFont(*this));
        else
            g.setFont(juce::Font(12.0f, juce::Font::bold));

        const juce::Colour colour = idle ? textColour : juce::Colours::black;
        g.setColour(colour.withAlpha(textColour.getFloatAlpha() * opacity));
        g.drawText(caption, getLocalBounds(), juce::Justification::centred, true);
    }
}
