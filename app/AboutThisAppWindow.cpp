/*
 * Builds the About box and runs it as a modal dialog. showAboutBox() keeps the window on its own
 * stack and hands it a heap-allocated content component to own, so both are gone when the function
 * returns. A click on the content ends the modal loop through exitModalState(0), while the close
 * button ends it by hiding the window.
 */
#include "app/AboutThisAppWindow.h"

#include <ordane_resources.h>

AboutThisAppComponent::AboutThisAppComponent(const juce::String& versionText)
    : versionLabel(std::make_unique<juce::Label>("LBL_version", getRightsNotice()))
{
    versionLabel->setFont(juce::Font(14.0f, juce::Font::plain));
    versionLabel->setJustificationType(juce::Justification::centred);
    versionLabel->setEditable(false, false, false);
    addAndMakeVisible(versionLabel.get());

    setColour(juce::Label::textColourId, juce::Colour(0xFFFFFFFF));
    setColour(juce::TextEditor::textColourId, juce::Colour(0xFFFFFFFF));
    setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x00000000));

    picture = juce::ImageCache::getFromMemory(OrdaneResources::about_png, OrdaneResources::about_pngSize);

    versionLabel->setText(versionLabel->getText() + " (v" + versionText + ")", juce::dontSendNotification);

    // Clicks on the label (and anything inside it) close the box too.
    for (auto* child : getChildren())
        child->addMouseListener(this, true);

    // Calls resized() at once, so the label must exist by now; setContentOwned() later fits the
    // window to this size.
    setSize(defaultWidth, defaultHeight);
}

AboutThisAppComponent::~AboutThisAppComponent()
{
    for (auto* child : getChildren())
        child->removeMouseListener(this);
}

juce::String AboutThisAppComponent::getRightsNotice()
{
    return "Copyright (C) 2026 Vexmoor. All rights reserved.";
}

void AboutThisAppComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::white);
    if (picture.isValid())
        g.drawImage(picture, 0, 0, defaultWidth, defaultHeight, 0, 0, picture.getWidth(), picture.getHeight());
}

void AboutThisAppComponent::resized()
{
    // With the default height of 335 the label covers y = 264 down to the bottom edge.
    versionLabel->setBounds(0, getHeight() - 71, defaultWidth, 71);
}

void AboutThisAppComponent::mouseDown(const juce::MouseEvent&)
{
    if (auto* parent = getParentComponent())
        parent->exitModalState(0);
}

//==============================================================================
AboutThisAppWindow::AboutThisAppWindow()
    : juce::DialogWindow("About this application.", juce::Colour(0xFF555555), true, true)
{
}

void AboutThisAppWindow::closeButtonPressed()
{
    // A modal component that gets hidden leaves its modal state, so runModalLoop() returns.
    setVisible(false);
}

//==============================================================================
juce::String getAboutBoxVersionText()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();
    return {};
}

int showAboutBox(bool withTitleBar, bool nativeTitleBar)
{
    AboutThisAppWindow window;

    // The title bar is settled before the content goes in, because the frame added to the
    // content's size depends on it.
    if (!withTitleBar)
        window.setTitleBarHeight(0);
    if (nativeTitleBar)
        window.setUsingNativeTitleBar(true);

    auto* content = new AboutThisAppComponent(getAboutBoxVersionText());
    window.setResizable(false, false);
    window.setContentOwned(content, true); // the window takes the content's size plus its frame
    window.centreWithSize(window.getWidth(), window.getHeight());

    // Also makes the window visible, which nothing above does.
    return window.runModalLoop();
}
