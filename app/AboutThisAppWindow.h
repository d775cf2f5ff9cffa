#pragma once
// The About box: a modal dialog showing a picture with the rights notice and
// the program's version under it. A click anywhere in it, or Escape, closes
// it.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AboutThisAppComponent : public juce::Component
{
public:
    // versionText is the program's version text ("1.5.2 Build 0009").
    explicit AboutThisAppComponent(const juce::String& versionText);
    ~AboutThisAppComponent() override;

    void paint(juce::Graphics&) override;
    void resized() override;
    // Reached for clicks on the component and on any of its children.
    void mouseDown(const juce::MouseEvent&) override;

    // The line under the picture: the rights notice, then " (v", the version
    // and ")".
    juce::Label& getVersionLabel() noexcept { return *versionLabel; }

    // The rights notice shown before the version.
    static juce::String getRightsNotice();

    static constexpr int defaultWidth = 472;
    static constexpr int defaultHeight = 335;

private:
    std::unique_ptr<juce::Label> versionLabel;
    juce::Image picture;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutThisAppComponent)
};

class AboutThisAppWindow : public juce::DialogWindow
{
public:
    AboutThisAppWindow();
    void closeButtonPressed() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutThisAppWindow)
};

// The program's version text as the About box shows it: the running
// application's version, empty when no application object exists.
juce::String getAboutBoxVersionText();

// Builds the About box and runs it modally; returns the modal result (0 when
// closed by a click or Escape). Without a title bar the title-bar height is 0;
// with the native title bar the system draws it.
int showAboutBox(bool withTitleBar, bool nativeTitleBar);
