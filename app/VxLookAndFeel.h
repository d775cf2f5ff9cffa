#pragma once
// The program's visual style: VxLookAndFeel, built on JUCE's LookAndFeel_V1,
// and four thin subclasses for particular places (the main window's menu bar,
// the browser's columns, the analysis progress bar and the "Searching..." bar).
// Everything not overridden here is drawn as LookAndFeel_V1 draws it.
// Colours are ARGB, 0xAARRGGBB.
#include <juce_gui_basics/juce_gui_basics.h>

class VxLookAndFeel : public juce::LookAndFeel_V1
{
public:
    // The title-bar button kinds of juce::DocumentWindow.
    enum TitleBarButtonKind
    {
        minimiseKind = 1,
        maximiseKind = 2,
        closeKind = 4
    };

    // The title-bar button made by createDocumentWindowButton: an image button
    // with normal, mouse-over and pressed images. The main window sets its
    // toggled flag while it is maximised; the flag changes nothing visible.
    class DocumentWindowButton : public juce::ImageButton
    {
    public:
        explicit DocumentWindowButton(const juce::String& name);

        void setToggledFlag(bool toggled) noexcept { toggledFlag = toggled; }
        bool getToggledFlag() const noexcept { return toggledFlag; }

    private:
        bool toggledFlag = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DocumentWindowButton)
    };

    // Starts with the face the program asks for without "font.ini"
    // ("ＭＳ Ｐゴシック", resolved as setDefaultTypefaceName does).
    VxLookAndFeel();

    // Starts with the default sans-serif face resolved from typefaceName.
    explicit VxLookAndFeel(const juce::String& typefaceName);

    ~VxLookAndFeel() override;

    // Makes the face asked for (the text of "font.ini", or its default) the
    // default sans-serif face. A face that is not installed is replaced by the
    // first installed one of the fallback chain (ordane::platform::Fonts.h),
    // because JUCE on Linux draws no text with a missing face.
    void setDefaultTypefaceName(const juce::String& requestedName);

    // The face name asked for last, as given.
    const juce::String& getRequestedTypefaceName() const noexcept { return requestedTypefaceName; }

    // Resolves fonts naming a face that is not installed (the menu bar's
    // "arial", for one) to the default sans-serif face, so that their text is
    // drawn.
    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

    // Scroll bars
    bool areScrollbarButtonsVisible() override;
    void drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int width, int height, int buttonDirection,
                             bool isScrollbarVertical, bool isMouseOverButton, bool isButtonDown) override;
    int getDefaultScrollbarWidth() override;
    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height,
                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                       bool isMouseDown) override;

    // Buttons
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool isMouseOverButton, bool isButtonDown) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool isMouseOverButton, bool isButtonDown) override;

    // Alert windows
    juce::AlertWindow* createAlertWindow(const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType,
                                         int numButtons, juce::Component* associatedComponent) override;
    void drawAlertBox(juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                      juce::TextLayout&) override;
    int getAlertWindowButtonHeight() override;

    // Menus
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;
    void drawMenuBarBackground(juce::Graphics&, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent&) override;
    void drawMenuBarItem(juce::Graphics&, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent&) override;

    // Combo boxes
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;

    // Windows
    void fillResizableWindowBackground(juce::Graphics&, int w, int h, const juce::BorderSize<int>&,
                                       juce::ResizableWindow&) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton(int buttonType) override;
    void positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY, int titleBarW,
                                       int titleBarH, juce::Button* minimiseButton,
                                       juce::Button* maximiseButton, juce::Button* closeButton,
                                       bool positionTitleBarButtonsOnLeft) override;

    // The placement of positionDocumentWindowButtons, usable for any title
    // area (the alert window places its close button with it): each present
    // button becomes a 12 x 12 square, vertically centred, in the order
    // maximise, minimise, close from the left, ending near the right edge.
    // A button is shown only while the title bar is taller than the button.
    static void placeTitleBarButtons(int titleBarX, int titleBarY, int titleBarW, int titleBarH,
                                     juce::Button* minimiseButton, juce::Button* maximiseButton,
                                     juce::Button* closeButton);

    // Table headers
    void drawTableHeaderBackground(juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn(juce::Graphics&, juce::TableHeaderComponent&, const juce::String& columnName,
                               int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                               int columnFlags) override;

    // Progress bars
    void drawProgressBar(juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // The caption font of text buttons and blink buttons: bold, 12 points.
    virtual juce::Font getCaptionFont(juce::Component&);

    // A speech bubble with its body in the box and its tip at (tipX, tipY).
    virtual void drawTipBubble(juce::Graphics&, int tipX, int tipY, int boxX, int boxY, int boxW, int boxH);

    // The picture of an alert window's icon (48 x 48); invalid for NoIcon.
    static juce::Image getAlertIconImage(juce::MessageBoxIconType iconType);

    // The title-bar logo (272 x 44), drawn at half size.
    static juce::Image getLogoImage();

private:
    juce::String requestedTypefaceName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VxLookAndFeel)
};

// The browser's columns.
class BrowseLookAndFeel : public VxLookAndFeel
{
public:
    using VxLookAndFeel::VxLookAndFeel;
};

// The main window and its menu bar: a darker pop-up menu and a taller menu
// bar with fixed-width items.
class MenuLookAndFeel : public VxLookAndFeel
{
public:
    MenuLookAndFeel();
    explicit MenuLookAndFeel(const juce::String& typefaceName);

    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawMenuBarBackground(juce::Graphics&, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent&) override;
    int getDefaultMenuBarHeight() override;
    int getMenuBarItemWidth(juce::MenuBarComponent&, int itemIndex, const juce::String& itemText) override;
    void drawMenuBarItem(juce::Graphics&, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent&) override;

private:
    void setMenuColours();
};

// The analysis progress bar: an orange bar, or moving stripes while the
// progress is unknown.
class MemoProgressLookAndFeel : public VxLookAndFeel
{
public:
    using VxLookAndFeel::VxLookAndFeel;

    void drawProgressBar(juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                         const juce::String& textToShow) override;
};

// The "Searching..." bar: a lozenge that fades in and out with the progress.
class WaitingProgressLookAndFeel : public VxLookAndFeel
{
public:
    using VxLookAndFeel::VxLookAndFeel;

    void drawProgressBar(juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // The lozenge's alpha for a progress value: rising over the first half,
    // falling over the second, 0 outside (0, 1) and never negative.
    static float alphaForProgress(double progress) noexcept;
};
