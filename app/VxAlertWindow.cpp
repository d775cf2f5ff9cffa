/*
 * Adds a close button to JUCE's alert box and keeps it placed as the window changes size. The
 * look-and-feel creates and positions the button, a listener proxy passes its click to
 * closeButtonPressed, and hiding the window ends the dialog. If the look-and-feel returns no
 * button, the window works without one.
 */
#include "app/VxAlertWindow.h"

#include "app/VxLookAndFeel.h"

namespace
{
constexpr int kCloseButtonKind = 4; // juce::DocumentWindow::closeButton
const juce::Colour kTitleTop(84, 84, 84);
const juce::Colour kTitleBottom(48, 48, 48);
constexpr juce::uint32 kTitleText = 0xFF353535;
} // namespace

void VxAlertWindow::ButtonListenerProxy::buttonClicked(juce::Button* button)
{
    if (button != nullptr && button == window.closeButton.get())
        window.closeButtonPressed();
}

VxAlertWindow::VxAlertWindow(const juce::String& title, const juce::String& message,
                             juce::MessageBoxIconType iconType, juce::Component* associatedComponent)
    : juce::AlertWindow(title, message, iconType, associatedComponent),
      listener(std::make_unique<ButtonListenerProxy>(*this))
{
    // The proxy already exists here because the initialiser list makes it before this body runs.
    closeButton.reset(getLookAndFeel().createDocumentWindowButton(kCloseButtonKind));
    if (closeButton != nullptr)
    {
        closeButton->setWantsKeyboardFocus(false);
        closeButton->addListener(listener.get());
        addAndMakeVisible(closeButton.get());
    }
    // While the base class is being constructed its virtual calls cannot reach this override, so
    // the new button needs this explicit first placement.
    resized();
}

VxAlertWindow::~VxAlertWindow()
{
    // Members are destroyed in reverse order of declaration, so the proxy would go before the
    // button; detaching it first leaves the button no dangling listener.
    if (closeButton != nullptr)
    {
        closeButton->removeListener(listener.get());
        removeChildComponent(closeButton.get());
    }
}

juce::Rectangle<int> VxAlertWindow::getTitleArea() const
{
    return { 1, 1, getWidth() - 2, titleBarHeight };
}

void VxAlertWindow::resized()
{
    juce::AlertWindow::resized();
    if (closeButton == nullptr)
        return;

    // The same placement as the look-and-feel's title-bar buttons, for the
    // title area and the close button alone.
    const auto area = getTitleArea();
    VxLookAndFeel::placeTitleBarButtons(area.getX(), area.getY(), area.getWidth(), area.getHeight(), nullptr,
                                        nullptr, closeButton.get());
}

void VxAlertWindow::paint(juce::Graphics& g)
{
    // VxLookAndFeel's drawAlertBox covers this black with its own background.
    g.fillAll(juce::Colours::black);
    juce::AlertWindow::paint(g);
}

void VxAlertWindow::closeButtonPressed()
{
    setVisible(false);
}

void VxAlertWindow::drawTitleBar(juce::Graphics& g)
{
    const auto area = getTitleArea();
    const int width = getWidth();

    // The span the title may use, clear of the close button.
    int spanStart = 6;
    int spanEnd = area.getWidth() - 6;
    if (closeButton != nullptr)
    {
        const int bx = closeButton->getX();
        const int bw = closeButton->getWidth();
        if (buttonsOnLeft)
        {
            spanStart = (width - bw - bx) / 8 + bw + bx;
            if (spanStart < 7)
                spanStart = 6;
        }
        else
        {
            // In a 400-pixel window the button sits at x 383, so the title ends at 383 - 47 = 336
            // rather than at 392.
            spanEnd = juce::jmin(bx - bx / 8, area.getWidth() - 6);
        }
    }

    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(area);
    g.setOrigin(area.getPosition());

    const bool active = isActiveWindow();
    const auto top = active ? kTitleTop : kTitleTop.interpolatedWith(kTitleBottom, 0.6f);
    g.setGradientFill(juce::ColourGradient(top, 0.0f, 0.0f, kTitleBottom, 0.0f, (float) titleBarHeight, false));
    g.fillRect(0, 0, area.getWidth(), titleBarHeight);

    const juce::Font font((float) titleBarHeight * 0.65f, juce::Font::bold);
    const auto name = getName();
    const int textWidth = juce::jmin(font.getStringWidth(name), spanEnd - spanStart);
    int x = (width - textWidth) / 2;
    if (buttonsOnLeft || x < spanStart)
        x = spanStart;
    // In that window a title 300 wide would centre at 50 and end at 350, so it moves left to 36 to
    // stay clear.
    if (x + textWidth > spanEnd)
        x = spanEnd - textWidth;

    g.setFont(font);
    g.setColour(juce::Colour(kTitleText).withMultipliedAlpha(active ? 0.7f : 0.4f));
    g.drawText(name, x, 0, textWidth, titleBarHeight, juce::Justification::centredLeft, true);
}
