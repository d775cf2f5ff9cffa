/*
 * Draws JUCE widgets as flat, mostly dark surfaces and builds the alert windows and title-bar
 * buttons that go with them. The constructor fills JUCE's colour table and sets the default
 * typeface; the drawing methods then read either that table, through findColour, or the constants
 * below, so check which of the two a widget uses before recolouring it. Each window made by
 * createAlertWindow asks the look-and-feel for its close button and has it positioned by
 * placeTitleBarButtons. MenuLookAndFeel builds on this class with other menu drawing, and two
 * further classes draw progress bars in their own way.
 */
#include "app/VxLookAndFeel.h"

#include "app/VxAlertWindow.h"
#include "platform/Fonts.h"

#include <ordane_resources.h>

namespace
{
using juce::Colour;

// Colours of the drawing rules that do not go through a colour id.
constexpr juce::uint32 kScrollThumb = 0xFF686C75;
constexpr juce::uint32 kButtonDown = 0xFF5671F4;
constexpr juce::uint32 kButtonOver = 0xFF525252;
constexpr juce::uint32 kButtonIdle = 0xFF212122;
constexpr juce::uint32 kMenuBarBackground = 0xFF202020;
constexpr juce::uint32 kMenuBarItemOpen = 0xFF315774;
constexpr juce::uint32 kMenuBarBandOpen = 0xFF455AC3;
constexpr juce::uint32 kMenuPopupBackground = 0xFF282828;
constexpr juce::uint32 kWindowBackground = 0xFF353535;
constexpr juce::uint32 kTitleBarTopLine = 0xFF535757;
constexpr juce::uint32 kHeaderBackground = 0xFF353535;
constexpr juce::uint32 kHeaderColumnHot = 0xFF3C3C3C;
constexpr juce::uint32 kHeaderText = 0xFF757A7B;
constexpr juce::uint32 kBubbleFill = 0xFF464646;
constexpr juce::uint32 kMemoBackground = 0xFF3F3F3F;
constexpr juce::uint32 kMemoForeground = 0xFFF78B3C;

constexpr float kDisabledOpacity = 0.3f;
constexpr int kTitleButtonSize = 12;
constexpr int kAlertIconGap = 16;

// The cache finds an image by the address of its bytes, so repeated paints do not decode the
// picture again. This suits data that stays at one address, such as the built-in resources.
juce::Image cachedImage(const void* data, int size)
{
    return juce::ImageCache::getFromMemory(data, size);
}

juce::Font menuBarFont()
{
    return juce::Font("arial", 14.0f, juce::Font::plain);
}

// JUCE's default font names are placeholders that it maps to a real face later. They are not
// installed faces themselves, so getTypefaceForFont must recognise them before asking the platform
// whether a name is installed.
bool isPlaceholderFace(const juce::String& name)
{
    return name == juce::Font::getDefaultSansSerifFontName() || name == juce::Font::getDefaultSerifFontName()
        || name == juce::Font::getDefaultMonospacedFontName();
}

// Shared by the progress bars, which call it last so that the text lies over the fill. setFont
// with a plain height keeps the current face and style and changes just the size.
void drawCentredText(juce::Graphics& g, const juce::String& text, int width, int height, float fontHeight)
{
    if (text.isEmpty())
        return;
    g.setColour(juce::Colours::white);
    g.setFont(fontHeight);
    g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
}
} // namespace

//==============================================================================
VxLookAndFeel::DocumentWindowButton::DocumentWindowButton(const juce::String& name) : juce::ImageButton(name) {}

//==============================================================================
VxLookAndFeel::VxLookAndFeel()
{
    // Static message boxes would be the system's own boxes where there are
    // any; JUCE has none on Linux, so every box is made by createAlertWindow.
    setUsingNativeAlertWindows(true);

    using namespace juce;
    // Entries with zero alpha, such as the text editor outlines, make that part invisible. The
    // ResizableWindow background entry does not reach fillResizableWindowBackground, which paints
    // a constant of its own.
    const std::pair<int, uint32> colours[] = {
        { ResizableWindow::backgroundColourId, 0xFFFF0000 },
        { ScrollBar::thumbColourId, 0xFFB3B3B3 },
        { ScrollBar::trackColourId, 0xFF4D4D4D },
        { PopupMenu::backgroundColourId, 0xFF4B4B4B },
        { PopupMenu::textColourId, 0xFFFFFFFF },
        { PopupMenu::highlightedBackgroundColourId, 0xFF5671F4 },
        { PopupMenu::highlightedTextColourId, 0xFFFFFFFF },
        { TextButton::textColourOnId, 0xFF757A7B },
        { TextButton::textColourOffId, 0xFF757A7B },
        { AlertWindow::backgroundColourId, 0xFF393939 },
        { AlertWindow::textColourId, 0xFFFFFFFF },
        { AlertWindow::outlineColourId, 0xFF3C3C3C },
        { ProgressBar::backgroundColourId, 0xFF3F3F3F },
        { ProgressBar::foregroundColourId, 0xFF5671F4 },
        { Label::textColourId, 0xFFFFFFFF },
        { ComboBox::backgroundColourId, 0xFF838B8C },
        { ComboBox::outlineColourId, 0xFFD1D1D1 },
        { TextEditor::textColourId, 0xFFE9E9E9 },
        { TextEditor::backgroundColourId, 0xFF0A29C3 },
        { TextEditor::highlightColourId, 0xFF353535 },
        { TextEditor::highlightedTextColourId, 0xFFE9E9E9 },
        { TextEditor::outlineColourId, 0x00000000 },
        { TextEditor::focusedOutlineColourId, 0x00000000 },
        { ListBox::outlineColourId, 0xFF808080 },
        { ListBox::backgroundColourId, 0xFF000000 },
    };
    for (const auto& [id, argb] : colours)
        setColour(id, Colour(argb));

    setDefaultTypefaceName(ordane::platform::defaultRequestedTypefaceName());
}

// The delegated constructor has already filled the colour table and chosen the platform's
// typeface, so just the typeface is replaced here.
VxLookAndFeel::VxLookAndFeel(const juce::String& typefaceName) : VxLookAndFeel()
{
    setDefaultTypefaceName(typefaceName);
}

VxLookAndFeel::~VxLookAndFeel() = default;

// Keeps the name as it was asked for and hands JUCE the resolved one, since the two may differ.
// JUCE then uses the resolved name wherever a font carries its sans-serif placeholder.
void VxLookAndFeel::setDefaultTypefaceName(const juce::String& requestedName)
{
    requestedTypefaceName = requestedName;
    setDefaultSansSerifTypefaceName(ordane::platform::resolveTypefaceName(requestedName));
}

juce::Typeface::Ptr VxLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    // A font that names a face which is not installed, for instance the "arial" of menuBarFont on
    // a system without it, is sent through the sans-serif placeholder and so ends up with the face
    // set in setDefaultTypefaceName. Working on a copy keeps the font's height and style and
    // leaves the caller's font alone. Empty names and placeholders go straight to the base class.
    const auto& name = font.getTypefaceName();
    if (name.isNotEmpty() && !isPlaceholderFace(name) && !ordane::platform::isTypefaceInstalled(name))
    {
        juce::Font substitute(font);
        substitute.setTypefaceName(juce::Font::getDefaultSansSerifFontName());
        return juce::LookAndFeel_V1::getTypefaceForFont(substitute);
    }
    return juce::LookAndFeel_V1::getTypefaceForFont(font);
}

//==============================================================================
// Scroll bars: no buttons, no track, only a flat thumb.

bool VxLookAndFeel::areScrollbarButtonsVisible()
{
    return false;
}

void VxLookAndFeel::drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int, int, int, bool, bool, bool) {}

int VxLookAndFeel::getDefaultScrollbarWidth()
{
    return 10;
}

void VxLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int, int, int width, int height,
                                  bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool, bool)
{
    // The thumb fills the full thickness of the bar; its start and size run along the scrolling
    // axis. A vertical bar 10 wide with start 40 and size 30 gets a block from y 40 to y 70.
    g.setColour(Colour(kScrollThumb));
    if (isScrollbarVertical)
        g.fillRect(0, thumbStartPosition, width, thumbSize);
    else
        g.fillRect(thumbStartPosition, 0, thumbSize, height);
}

//==============================================================================
// Buttons

void VxLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                         bool isMouseOverButton, bool isButtonDown)
{
    // The order of the tests matters: a pressed button usually has the mouse over it as well, so
    // the pressed state must be tested first. A button with its own colour skips the fill just
    // while idle; hovering or pressing still gives it the shared colours.
    Colour fill;
    if (isButtonDown)
        fill = Colour(kButtonDown);
    else if (isMouseOverButton)
        fill = Colour(kButtonOver);
    else if (button.isColourSpecified(juce::TextButton::buttonColourId))
        return; // the button draws its own colour
    else
        fill = Colour(kButtonIdle);

    g.setColour(fill);
    // This must come after setColour, which would bring back the colour's full alpha.
    if (!button.isEnabled())
        g.setOpacity(kDisabledOpacity);
    g.fillRect(button.getLocalBounds());
}

void VxLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool isMouseOverButton, bool)
{
    g.setFont(getCaptionFont(button));

    const bool enabled = button.isEnabled();
    auto colour = button.findColour(button.getToggleState() ? juce::TextButton::textColourOnId
                                                            : juce::TextButton::textColourOffId);
    // Hovering overrides the toggle state, so the on and off colours matter just while the mouse
    // is elsewhere.
    if (isMouseOverButton)
        colour = juce::Colours::black;
    g.setColour(colour.withMultipliedAlpha(enabled ? 1.0f : 0.5f));
    // setOpacity replaces the alpha set above instead of multiplying it, so disabled text is drawn
    // at 0.3.
    if (!enabled)
        g.setOpacity(kDisabledOpacity);

    const int width = button.getWidth();
    const int height = button.getHeight();
    // The indents keep the text off the ends, and less so on a side joined to another button. For
    // a free button of 80 by 24, yIndent is 4 and cornerSize 12, so each side loses 12 / 2 + 2 = 8
    // and the text gets 64 by 16. On a joined side the indent is 12 / 4 + 2 = 5.
    const int yIndent = juce::jmin(4, button.proportionOfHeight(0.3f));
    const int cornerSize = juce::jmin(width, height) / 2;
    const int leftIndent = juce::jmin(cornerSize / (button.isConnectedOnLeft() ? 4 : 2) + 2, height - 2 * yIndent);
    const int rightIndent = juce::jmin(cornerSize / (button.isConnectedOnRight() ? 4 : 2) + 2, height - 2 * yIndent);

    g.drawFittedText(button.getButtonText(), leftIndent, yIndent, width - leftIndent - rightIndent,
                     height - 2 * yIndent, juce::Justification::centred, 1);
}

juce::Font VxLookAndFeel::getCaptionFont(juce::Component&)
{
    return juce::Font(12.0f, juce::Font::bold);
}

//==============================================================================
// Alert windows

juce::AlertWindow* VxLookAndFeel::createAlertWindow(const juce::String& title, const juce::String& message,
                                                    const juce::String& button1, const juce::String& button2,
                                                    const juce::String& button3, juce::MessageBoxIconType iconType,
                                                    int numButtons, juce::Component* associatedComponent)
{
    using juce::KeyPress;
    // The caller takes ownership of the window. The button results follow one scheme: the last
    // button gives 0 and answers to Escape, the first of two or three gives 1, and the middle one
    // of three gives 2. A count outside 1 to 3 leaves the window without buttons.
    auto* window = new VxAlertWindow(title, message, iconType, associatedComponent);

    if (numButtons == 1)
    {
        window->addButton(button1, 0, KeyPress(KeyPress::escapeKey), KeyPress(KeyPress::returnKey));
        return window;
    }

    // The other buttons answer to the lower-case initial of their text; the
    // second gets none when it shares the first one's initial.
    const KeyPress initial1((int) juce::CharacterFunctions::toLowerCase(button1[0]), 0, 0);
    KeyPress initial2((int) juce::CharacterFunctions::toLowerCase(button2[0]), 0, 0);
    // With "Save" and "Skip" both initials are s, and one key cannot pick between them, so s stays
    // with the first button. Two empty texts also compare equal here.
    if (initial1 == initial2)
        initial2 = KeyPress();

    if (numButtons == 2)
    {
        // With "OK" and "Cancel", Return or o gives 1, while Escape or c gives 0.
        window->addButton(button1, 1, KeyPress(KeyPress::returnKey), initial1);
        window->addButton(button2, 0, KeyPress(KeyPress::escapeKey), initial2);
    }
    else if (numButtons == 3)
    {
        // With three buttons Return is not bound to any of them; the first answers to its initial
        // alone.
        window->addButton(button1, 1, initial1);
        window->addButton(button2, 2, initial2);
        window->addButton(button3, 0, KeyPress(KeyPress::escapeKey));
    }
    return window;
}

juce::Image VxLookAndFeel::getAlertIconImage(juce::MessageBoxIconType iconType)
{
    // NoIcon ends in an invalid image, so callers must test isValid before drawing.
    switch (iconType)
    {
    case juce::MessageBoxIconType::QuestionIcon:
        return cachedImage(OrdaneResources::alert_question_png, OrdaneResources::alert_question_pngSize);
    case juce::MessageBoxIconType::WarningIcon:
        return cachedImage(OrdaneResources::alert_warning_png, OrdaneResources::alert_warning_pngSize);
    case juce::MessageBoxIconType::InfoIcon:
        return cachedImage(OrdaneResources::alert_information_png, OrdaneResources::alert_information_pngSize);
    case juce::MessageBoxIconType::NoIcon:
        break;
    }
    return {};
}

juce::Image VxLookAndFeel::getLogoImage()
{
    return cachedImage(OrdaneResources::logo_png, OrdaneResources::logo_pngSize);
}

void VxLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                                 juce::TextLayout& textLayout)
{
    // This covers the whole window, the title area included, so it has to come before the icon,
    // the text and the outline.
    g.fillAll(alert.findColour(juce::AlertWindow::backgroundColourId));

    auto area = textArea;
    if (alert.getAlertType() != juce::MessageBoxIconType::NoIcon)
    {
        const auto icon = getAlertIconImage(alert.getAlertType());
        // An invalid image measures 0 by 0, so the text below still moves right by the gap even
        // when no icon can be drawn.
        const int iconW = icon.getWidth();
        const int iconH = icon.getHeight();
        if (icon.isValid())
            g.drawImageAt(icon, textArea.getX() + kAlertIconGap,
                          textArea.getY() + textArea.getHeight() / 2 - iconH / 2);

        // Keep the text clear of the icon: it starts right of the icon and
        // its right edge stays. (A centred text narrow enough to start right
        // of the icon could keep its place, but juce::AlertWindow lays out the
        // text of a box with an icon from the top left, so it always starts
        // at the left edge, under the icon.)
        const int iconSpace = textArea.getX() + iconW + kAlertIconGap;
        // With the text area at x 20 and 300 wide and an icon 40 wide, the icon covers 36 to 76.
        // iconSpace is 20 + 40 + 16 = 76, so the text starts at 96 and is 224 wide, which keeps
        // the right edge at 320. The limit of 0 prevents a negative width when the icon needs more
        // room than there is.
        area.setX(textArea.getX() + iconSpace);
        area.setWidth(juce::jmax(0, textArea.getWidth() - iconSpace));
    }

    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    textLayout.draw(g, area.toFloat());

    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRect(alert.getLocalBounds(), 1);
}

int VxLookAndFeel::getAlertWindowButtonHeight()
{
    return 32;
}

//==============================================================================
// Menus

void VxLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
    // The border follows the text colour: darker(1.0) halves each channel, so white text gives a
    // mid grey of 127.
    g.setColour(findColour(juce::PopupMenu::textColourId).darker(1.0f));
    g.drawRect(0, 0, width, height, 1);
}

juce::Font VxLookAndFeel::getPopupMenuFont()
{
    return juce::Font(15.0f, juce::Font::plain);
}

void VxLookAndFeel::drawMenuBarBackground(juce::Graphics& g, int, int, bool, juce::MenuBarComponent&)
{
    g.fillAll(Colour(kMenuBarBackground));
}

void VxLookAndFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int, const juce::String& itemText,
                                    bool isMouseOverItem, bool isMenuOpen, bool, juce::MenuBarComponent& menuBar)
{
    // A disabled menu bar gets no highlight, but its text keeps the same white.
    if (menuBar.isEnabled() && (isMenuOpen || isMouseOverItem))
        g.fillAll(Colour(kMenuBarItemOpen));

    g.setColour(juce::Colours::white);
    g.setFont(menuBarFont());
    g.drawFittedText(itemText, 2, 0, width - 4, height, juce::Justification::centred, 1);
}

//==============================================================================
// Combo boxes

void VxLookAndFeel::drawComboBox(juce::Graphics& g, int, int, bool, int buttonX, int buttonY, int buttonW,
                                 int buttonH, juce::ComboBox& box)
{
    g.fillAll(box.findColour(juce::ComboBox::backgroundColourId));

    // A disabled box shows its background alone; leaving out the arrows is what marks it as
    // disabled.
    if (!box.isEnabled())
        return;

    const float x = (float) buttonX, y = (float) buttonY, w = (float) buttonW, h = (float) buttonH;
    juce::Path arrows;
    // The two triangles point away from each other around the middle of the button. In a button of
    // 20 by 20 at the origin, the upper one has its tip at (10, 5) and its base at y 9 from x 6 to
    // 14; the lower one mirrors it with its base at y 11 and its tip at y 15.
    arrows.addTriangle(x + 0.5f * w, y + 0.25f * h, x + 0.7f * w, y + 0.45f * h, x + 0.3f * w, y + 0.45f * h);
    arrows.addTriangle(x + 0.5f * w, y + 0.75f * h, x + 0.7f * w, y + 0.55f * h, x + 0.3f * w, y + 0.55f * h);
    g.setColour(juce::Colours::white);
    g.fillPath(arrows);
}

//==============================================================================
// Windows

void VxLookAndFeel::fillResizableWindowBackground(juce::Graphics& g, int w, int h, const juce::BorderSize<int>&,
                                                  juce::ResizableWindow&)
{
    g.fillAll(Colour(kWindowBackground));
    g.setColour(juce::Colours::black);
    // The two one-pixel frames lie one inside the other and together make a two-pixel black
    // border.
    g.drawRect(0, 0, w, h, 1);
    g.drawRect(1, 1, w - 2, h - 2, 1);
}

void VxLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int,
                                               int, const juce::Image*, bool)
{
    g.setColour(Colour(kWindowBackground));
    g.fillRect(0, 0, w, h);
    g.setColour(Colour(kTitleBarTopLine));
    g.drawHorizontalLine(0, 0.0f, (float) w);

    const auto name = window.getName();
    // A window whose name has this prefix gets the logo in place of text. The return stands
    // outside the validity check, so the name is not written even when the logo fails to load.
    if (name.startsWith("Ordane"))
    {
        const auto logo = getLogoImage();
        if (logo.isValid())
        {
            const int logoH = logo.getHeight();
            // The logo is drawn at half size and centred, then lowered by one pixel. For a bar 26
            // high and a logo 30 high this gives 13 - 7.5 + 1 = 6.5, cut to 6.
            const int y = (int) ((double) h * 0.5 - (double) (logoH / 2) * 0.5 + 1.0);
            g.drawImage(logo, 7, y, logo.getWidth() / 2, logoH / 2, 0, 0, logo.getWidth(), logoH);
        }
        return;
    }

    g.setColour(juce::Colours::white);
    g.setFont(juce::Font((float) h * 0.65f, juce::Font::bold));
    g.drawText(name, 5, 0, w, h, juce::Justification::centredLeft, true);
}

// The caller owns the returned button. An unknown type gives null, so callers must check the
// result, as VxAlertWindow does.
juce::Button* VxLookAndFeel::createDocumentWindowButton(int buttonType)
{
    using namespace OrdaneResources;
    const char* name = nullptr;
    juce::Image normal, over;

    switch (buttonType)
    {
    case minimiseKind:
        name = "minimise";
        normal = cachedImage(title_minimise_png, title_minimise_pngSize);
        over = cachedImage(title_minimise_over_png, title_minimise_over_pngSize);
        break;
    case maximiseKind:
        name = "maximise";
        normal = cachedImage(title_maximise_png, title_maximise_pngSize);
        over = cachedImage(title_maximise_over_png, title_maximise_over_pngSize);
        break;
    case closeKind:
        name = "close";
        normal = cachedImage(title_close_png, title_close_pngSize);
        over = cachedImage(title_close_over_png, title_close_over_pngSize);
        break;
    default:
        return nullptr;
    }

    auto* button = new DocumentWindowButton(name);
    const auto none = juce::Colours::transparentBlack;
    // The first flag leaves the button's size alone, because placeTitleBarButtons sets it; the
    // next two scale the picture to the button and keep its proportions. The hover picture also
    // serves for the pressed state, and the transparent overlays leave the pictures untinted.
    button->setImages(false, true, true, normal, 1.0f, none, over, 1.0f, none, over, 1.0f, none);
    return button;
}

void VxLookAndFeel::placeTitleBarButtons(int titleBarX, int titleBarY, int titleBarW, int titleBarH,
                                         juce::Button* minimiseButton, juce::Button* maximiseButton,
                                         juce::Button* closeButton)
{
    // This is the order from left to right, with the close button outermost.
    juce::Button* const order[] = { maximiseButton, minimiseButton, closeButton };

    // Missing buttons must not be counted, or the others would start too far left and leave a gap
    // at the right end.
    int present = 0;
    for (auto* b : order)
        if (b != nullptr)
            ++present;

    // The space between two buttons equals y. For a bar at (0, 0) of 400 by 26 with three buttons,
    // y is 7 and step 19, so x starts at 400 + 4 - 57 = 347 and the buttons stand at 347, 366 and
    // 385. For the alert's area (1, 1, 398, 26) with the close button alone, y is 8, step 20 and x
    // 383.
    const int y = titleBarY + (titleBarH - kTitleButtonSize) / 2;
    const int step = y + kTitleButtonSize;
    int x = titleBarX + titleBarW + 4 - step * present;

    for (auto* b : order)
    {
        if (b == nullptr)
            continue;
        b->setVisible(titleBarH > b->getHeight());
        b->setBounds(x, y, kTitleButtonSize, kTitleButtonSize);
        x += step;
    }
}

void VxLookAndFeel::positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY,
                                                  int titleBarW, int titleBarH, juce::Button* minimiseButton,
                                                  juce::Button* maximiseButton, juce::Button* closeButton, bool)
{
    // The buttons always sit on the right.
    placeTitleBarButtons(titleBarX, titleBarY, titleBarW, titleBarH, minimiseButton, maximiseButton, closeButton);
}

//==============================================================================
// Table headers

void VxLookAndFeel::drawTableHeaderBackground(juce::Graphics& g, juce::TableHeaderComponent&)
{
    g.fillAll(Colour(kHeaderBackground));
}

void VxLookAndFeel::drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent&,
                                          const juce::String& columnName, int, int width, int height,
                                          bool isMouseOver, bool isMouseDown, int columnFlags)
{
    if (isMouseOver || isMouseDown)
        g.fillAll(Colour(kHeaderColumnHot));

    g.setColour(Colour(kHeaderText));

    // The right limit of the text, which moves left when a sort triangle takes up the end of the
    // column.
    int textRight = width - 4;
    const bool forwards = (columnFlags & juce::TableHeaderComponent::sortedForwards) != 0;
    const bool backwards = (columnFlags & juce::TableHeaderComponent::sortedBackwards) != 0;
    if (forwards || backwards)
    {
        const float h = (float) height;
        const float triangleW = h * 0.5f;
        // In a column 100 wide and 24 high the triangle starts at 100 - 4 - 15 = 81 and is 12
        // wide, so the text must end at 81 instead of 96. Ascending order puts the tip above the
        // base, descending order below it.
        const float x = (float) width - 4.0f - h * 0.625f;
        const float tipY = (forwards ? 0.35f : 0.65f) * h;
        const float baseY = (forwards ? 0.65f : 0.35f) * h;
        juce::Path triangle;
        triangle.addTriangle(x, baseY, x + triangleW, baseY, x + triangleW * 0.5f, tipY);
        g.fillPath(triangle);
        textRight = (int) x;
    }

    g.setFont(juce::Font(12.0f));
    // A long title may be squeezed to 0.7 of its normal width before it is shortened.
    g.drawFittedText(columnName.toUpperCase(), 9, 0, textRight - 9, height, juce::Justification::centredLeft, 1,
                     0.7f);

    g.setColour(juce::Colours::black);
    g.drawVerticalLine(width - 1, 4.0f, (float) height - 4.0f);
}

//==============================================================================
// Progress bars

void VxLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                    double progress, const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    const auto foreground = bar.findColour(juce::ProgressBar::foregroundColourId);
    // One pixel stays free on each side: a bar 102 wide at 0.25 is filled for 25 pixels. The
    // limits also take care of values outside 0 to 1, so a negative progress, which JUCE uses for
    // an unknown amount, draws no fill at all.
    const double fillWidth = juce::jlimit(0.0, width - 2.0, (width - 2.0) * progress);
    if (fillWidth > 0.0)
    {
        // The gradient runs from top to bottom, with the brightest shade at the top edge and the
        // plain foreground colour at 40 percent of the way down.
        juce::ColourGradient gradient(foreground.brighter(2.5f), 0.0f, 1.0f, foreground.brighter(0.5f), 0.0f,
                                      (float) height - 2.0f, false);
        gradient.addColour(0.4, foreground);
        g.setGradientFill(gradient);
        g.fillRect(juce::Rectangle<float>(1.0f, 1.0f, (float) fillWidth, (float) height - 2.0f));
    }

    drawCentredText(g, textToShow, width, height, (float) height * 0.7f);
}

//==============================================================================
// Bubble

void VxLookAndFeel::drawTipBubble(juce::Graphics& g, int tipX, int tipY, int boxX, int boxY, int boxW, int boxH)
{
    // The body stays two pixels inside the box, which leaves room for the outline stroked around
    // it.
    const juce::Rectangle<float> body((float) boxX + 2.0f, (float) boxY + 2.0f, (float) boxW - 4.0f,
                                      (float) boxH - 4.0f);
    const juce::Point<float> tip((float) tipX, (float) tipY);
    // The arrow's base is limited by the smaller side so that it fits a low box: 100 by 30 gives
    // min(30, 9, 15) = 9.
    const float arrowBase = juce::jmin((float) boxW * 0.3f, (float) boxH * 0.3f, 15.0f);

    juce::Path bubble;
    // The second rectangle is the area the whole bubble may take. It must include the tip, which
    // can lie outside the body.
    bubble.addBubble(body, body.getUnion(juce::Rectangle<float>(tip.x, tip.y, 1.0f, 1.0f)), tip, 5.0f, arrowBase);

    g.setColour(Colour(kBubbleFill).withAlpha(0.9f));
    g.fillPath(bubble);
    g.setColour(findColour(juce::TooltipWindow::textColourId).withAlpha(0.4f));
    g.strokePath(bubble, juce::PathStrokeType(1.33f));
}

//==============================================================================
MenuLookAndFeel::MenuLookAndFeel()
{
    setMenuColours();
}

MenuLookAndFeel::MenuLookAndFeel(const juce::String& typefaceName) : VxLookAndFeel(typefaceName)
{
    setMenuColours();
}

// Overwrites the popup background stored by the base constructor, so both constructors call it
// from their bodies, after the base part is complete.
void MenuLookAndFeel::setMenuColours()
{
    setColour(juce::PopupMenu::backgroundColourId, Colour(kMenuPopupBackground));
}

void MenuLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    const auto background = findColour(juce::PopupMenu::backgroundColourId);
    g.fillAll(background);
    // The border is derived from the background, so it stays slightly lighter when that colour id
    // is changed.
    g.setColour(background.brighter(0.2f));
    g.drawRect(0, 0, width, height, 1);
}

// Painting nothing here leaves what lies behind the menu bar visible.
void MenuLookAndFeel::drawMenuBarBackground(juce::Graphics&, int, int, bool, juce::MenuBarComponent&) {}

int MenuLookAndFeel::getDefaultMenuBarHeight()
{
    return 35;
}

int MenuLookAndFeel::getMenuBarItemWidth(juce::MenuBarComponent&, int, const juce::String&)
{
    // Each item has this width whatever its text is, so drawMenuBarItem has 50 - 4 = 46 pixels to
    // fit the text into.
    return 50;
}

void MenuLookAndFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int, const juce::String& itemText,
                                      bool isMouseOverItem, bool isMenuOpen, bool, juce::MenuBarComponent& menuBar)
{
    const bool enabled = menuBar.isEnabled();
    if (enabled && (isMenuOpen || isMouseOverItem))
    {
        // The highlight is a band of at most 25 pixels, centred in the item: at the default height
        // of 35 it starts at y 5 and ends at 30. A lower bar is filled completely.
        const int bandH = juce::jmin(height, 25);
        g.setColour(Colour(kMenuBarBandOpen));
        g.fillRect(0, (height - bandH) / 2, width, bandH);
        g.setColour(findColour(juce::PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour(findColour(juce::PopupMenu::textColourId).withMultipliedAlpha(enabled ? 1.0f : 0.5f));
    }

    g.setFont(menuBarFont());
    g.drawFittedText(itemText, 2, 0, width - 4, height, juce::Justification::centred, 1);
}

//==============================================================================
void MemoProgressLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar&, int width, int height,
                                              double progress, const juce::String& textToShow)
{
    g.fillAll(Colour(kMemoBackground));

    // Only values from 0 up to but not including 1 get a solid fill. A progress of 1 or more takes
    // the striped branch as well, just like a negative one. The size check on that branch matters
    // because a height of 0 would make stripeWidth 0, and the remainder below would divide by
    // zero.
    if (progress >= 0.0 && progress < 1.0)
    {
        const double fillWidth = juce::jlimit(0.0, width - 2.0, (width - 2.0) * progress);
        g.setColour(Colour(kMemoForeground));
        g.fillRect(juce::Rectangle<float>(1.0f, 1.0f, (float) fillWidth, (float) height - 2.0f));
    }
    else if (width > 0 && height > 0)
    {
        // Unknown progress: stripes moving to the right.
        const int stripeWidth = height * 2;
        // The offset changes by one pixel every 15 ms and wraps after one full stripe period,
        // where the pattern repeats, so no jump shows. A bar 20 high has a period of 40 pixels, or
        // 600 ms. Dividing before the cast keeps the counter within the range of int.
        const int offset = (int) (juce::Time::getMillisecondCounter() / 15) % stripeWidth;

        juce::Path stripes;
        // Each stripe is half a period wide and its lower edge is shifted left by the same amount.
        // The loop therefore runs one period past the right end, or the lower right corner would
        // stay empty.
        for (float x = (float) -offset; x < (float) (width + stripeWidth); x += (float) stripeWidth)
            stripes.addQuadrilateral(x, 0.0f, x + (float) stripeWidth * 0.5f, 0.0f, x, (float) height,
                                     x - (float) stripeWidth * 0.5f, (float) height);

        // The glossy shape is drawn once at the size of the bar and used as the fill of the
        // stripes, so the shine runs across the bar as a whole instead of starting again in each
        // stripe. The inner block ends the tile's Graphics before the tile is used.
        juce::Image tile(juce::Image::ARGB, width, height, true);
        {
            juce::Graphics tg(tile);
            drawGlassLozenge(tg, 1.0f, 1.0f, (float) (width - 2), (float) (height - 2), Colour(kMemoForeground),
                             0.5f, 0.0f, true, true, true, true);
        }
        g.setTiledImageFill(tile, 0, 0, 0.85f);
        g.fillPath(stripes);
    }

    drawCentredText(g, textToShow, width, height, (float) height * 0.75f);
}

//==============================================================================
float WaitingProgressLookAndFeel::alphaForProgress(double progress) noexcept
{
    // Rises to full strength at the middle and falls again: 0.25 gives 0.5, 0.5 gives 1, 0.75
    // gives 0.5 and 1 gives 0. Negative values keep the starting 0, and values above 1 turn
    // negative and are raised to 0.
    double alpha = 0.0;
    if (progress > 0.0 && progress < 0.5)
        alpha = 2.0 * progress;
    else if (progress >= 0.5)
        alpha = 2.0 * (1.0 - progress);
    return (float) juce::jmax(0.0, alpha);
}

void WaitingProgressLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                                 double progress, const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    const float alpha = alphaForProgress(progress);
    // Progress sets the strength of the shape, not its length: it spans the bar at each step, less
    // two pixels on every side, and fades in and out as the value runs from 0 to 1. At zero
    // strength the drawing is skipped and background and text remain.
    if (alpha > 0.0f)
        drawGlassLozenge(g, 2.0f, 2.0f, (float) (width - 4), (float) (height - 4),
                         bar.findColour(juce::ProgressBar::foregroundColourId).withAlpha(alpha), 0.5f, 0.5f, true,
                         true, true, true);

    drawCentredText(g, textToShow, width, height, (float) height * 0.6f);
}
