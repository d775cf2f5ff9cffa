#pragma once
// The alert window of every box JUCE builds itself (progress windows, message
// boxes, the playlist import): JUCE's AlertWindow in the program's look, with
// a title-bar close button that hides the window. Hiding a modal window ends
// its modal state, so for a progress window the close button acts like its
// cancel button.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class VxAlertWindow : public juce::AlertWindow
{
public:
    // Forwards clicks of the close button to its window.
    class ButtonListenerProxy : public juce::Button::Listener
    {
    public:
        explicit ButtonListenerProxy(VxAlertWindow& owner) : window(owner) {}
        void buttonClicked(juce::Button* button) override;

    private:
        VxAlertWindow& window;
    };

    VxAlertWindow(const juce::String& title, const juce::String& message, juce::MessageBoxIconType iconType,
                  juce::Component* associatedComponent = nullptr);
    ~VxAlertWindow() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    // Draws the 26-pixel title band: a grey gradient with the window's name.
    // The window's own paint does not use it (the alert box covers the band).
    virtual void drawTitleBar(juce::Graphics&);

    // Hides the window, which ends its modal state.
    virtual void closeButtonPressed();

    // The close button in the title area; null when the look-and-feel makes
    // none.
    juce::Button* getCloseButton() const noexcept { return closeButton.get(); }

    // The title area: (1, 1, width - 2, 26).
    juce::Rectangle<int> getTitleArea() const;

    static constexpr int titleBarHeight = 26;

private:
    std::unique_ptr<juce::Button> closeButton;
    bool buttonsOnLeft = false;
    std::unique_ptr<ButtonListenerProxy> listener;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VxAlertWindow)
};
