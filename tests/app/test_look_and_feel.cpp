// The program's look-and-feel: the default typeface and its fallback chain,
// and the drawing rules, checked at probed pixels of components painted into
// images (no window is shown).
#include "app/VxLookAndFeel.h"
#include "platform/Fonts.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// The name is spelled as escaped UTF-8 bytes and wrapped in CharPointer_UTF8 because
// juce::String's plain char constructor expects ASCII. The tests use it as the requested face that
// is not installed, so it is what sets the fallback chain going.
const juce::String kMsPGothic = juce::String(juce::CharPointer_UTF8(
    "\xef\xbc\xad\xef\xbc\xb3 \xef\xbc\xb0\xe3\x82\xb4\xe3\x82\xb7\xe3\x83\x83\xe3\x82\xaf"));

// Returns the colour with its alpha not multiplied in, as 0xAARRGGBB, so a pixel that nothing was
// drawn on reads 0. JUCE also gives 0 for a point outside the image, so a probe that must read 0
// has to lie inside it.
juce::uint32 argb(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getARGB();
}

// Paints a component (and its children) into a fresh, transparent image.
juce::Image render(juce::Component& c)
{
    // The image takes the component's size, so a caller must set that size first. The last
    // argument clears the memory to transparent, which lets a test tell "not painted" (alpha 0)
    // from "painted black".
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(image);
    // With false the component's own alpha is applied while painting, as it would be on screen.
    c.paintEntireComponent(g, false);
    return image;
}

// Runs a drawing call on a fresh image of the given size and colour.
template <typename Draw>
juce::Image draw(int w, int h, juce::Colour background, Draw&& drawCall)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    // With transparentBlack this leaves the cleared image as it was, so whatever the drawing call
    // does not touch still reads 0.
    g.fillAll(background);
    drawCall(g);
    return image;
}

// Number of pixels in an area whose brightness is above a threshold.
int brightPixels(const juce::Image& image, juce::Rectangle<int> area, float threshold = 0.3f)
{
    // The area is half open, so its right column and bottom row are left out, and a pixel exactly
    // at the threshold does not count. Brightness is worked out from red, green and blue without
    // alpha, so a faint white edge on a transparent image counts as bright.
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getPerceivedBrightness() > threshold)
                ++count;
    return count;
}

// Makes a look-and-feel the default for one test (fonts are resolved through
// the default look-and-feel) and puts JUCE's own back afterwards.
class DefaultLookAndFeel
{
public:
    // The look-and-feel is held by JUCE as a pointer and not copied, so it must outlive this
    // object. The tests declare it first, which makes it the later of the two to be destroyed.
    explicit DefaultLookAndFeel(juce::LookAndFeel& laf)
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&laf);
        // JUCE keeps resolved typefaces in a cache shared by the whole process. Without clearing
        // it, a font already looked up under the former default would keep that face and the new
        // look-and-feel would not be asked.
        juce::Typeface::clearTypefaceCache();
    }
    ~DefaultLookAndFeel()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        // Faces resolved during the test must not stay cached for the tests that run after it in
        // the same process.
        juce::Typeface::clearTypefaceCache();
    }
};
} // namespace

//==============================================================================
// The default typeface

TEST(DefaultTypeface, FallbackChainPicksAnInstalledFace)
{
    // The three lists take the chain apart: with both fallbacks present the first one wins,
    // without IPAPGothic the second is reached, and with neither of them the chain ends
    // empty-handed. Noto Mono is in every list as a face outside the chain.
    const juce::StringArray both { "DejaVu Sans", "IPAPGothic", "Noto Mono" };
    const juce::StringArray latinOnly { "DejaVu Sans", "Noto Mono" };
    const juce::StringArray neither { "Noto Mono" };

    struct Case
    {
        const char* what;
        juce::String requested;
        juce::StringArray installed;
        // An empty string means that no name was found and the choice stays with JUCE.
        juce::String expected;
    };
    // Two rows end in an empty result. "dejavu sans" differs from the chain's name in case, and
    // the list it is tried against holds just Noto Mono, so neither the request nor a fallback
    // matches. "Arial" fails against the same list in the same way.
    const Case cases[] = {
        { "installed name kept", "Noto Mono", both, "Noto Mono" },
        { "surrounding spaces and line end trimmed", "  Noto Mono \r\n", both, "Noto Mono" },
        { "missing default face falls back to IPAPGothic", kMsPGothic, both, "IPAPGothic" },
        { "then to DejaVu Sans", kMsPGothic, latinOnly, "DejaVu Sans" },
        { "empty font.ini falls back", "", both, "IPAPGothic" },
        { "blank font.ini falls back", " \n", latinOnly, "DejaVu Sans" },
        { "names compare exactly, as JUCE looks faces up", "dejavu sans", neither, "" },
        { "nothing of the chain installed leaves JUCE's choice", "Arial", neither, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ordane::platform::resolveTypefaceName(c.requested, c.installed), c.expected) << c.what;
}

TEST(DefaultTypeface, FontIniTextIsTakenWholeAndDefaultsWhenMissing)
{
    // A random name keeps test runs from sharing a folder. It also means font.ini does not exist
    // yet, which the first two checks depend on.
    auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getChildFile("ordane_look_" + juce::String::toHexString(juce::Random().nextInt64()));
    ASSERT_TRUE(folder.createDirectory());
    const auto ini = folder.getChildFile("font.ini");

    EXPECT_EQ(ordane::platform::readTypefaceNameFile(ini), kMsPGothic);
    EXPECT_EQ(ordane::platform::defaultRequestedTypefaceName(), kMsPGothic);

    ASSERT_TRUE(ini.replaceWithText(" DejaVu Sans\r\n"));
    // Reading hands back the text with its leading space and line end. Trimming is the work of
    // resolveTypefaceName, so the raw text and the cleaned name are checked one after the other.
    EXPECT_EQ(ordane::platform::readTypefaceNameFile(ini), " DejaVu Sans\r\n");
    // No list of installed faces is passed here, so the answer depends on the machine: DejaVu Sans
    // has to be installed for the name to be kept.
    EXPECT_EQ(ordane::platform::resolveTypefaceName(ordane::platform::readTypefaceNameFile(ini)), "DejaVu Sans");

    folder.deleteRecursively();
}

TEST(DefaultTypeface, MissingDefaultFaceResolvesToIPAPGothicOnThisMachine)
{
    // The fonts the program relies on must be known to JUCE under these names.
    ASSERT_TRUE(ordane::platform::isTypefaceInstalled("IPAPGothic"));
    ASSERT_TRUE(ordane::platform::isTypefaceInstalled("DejaVu Sans"));
    // The requested face has to be absent. If it were installed it would be used as asked, and the
    // checks below would not exercise the fallback.
    ASSERT_FALSE(ordane::platform::isTypefaceInstalled(kMsPGothic));

    VxLookAndFeel laf(kMsPGothic);
    EXPECT_EQ(laf.getRequestedTypefaceName(), kMsPGothic);
    // A font made from a height alone carries JUCE's sans-serif placeholder as its name, and that
    // placeholder is what the look-and-feel replaces with the resolved default face.
    const auto typeface = laf.getTypefaceForFont(juce::Font(12.0f));
    ASSERT_NE(typeface, nullptr);
    EXPECT_EQ(typeface->getName(), "IPAPGothic");
    // A named face that is missing ends at the same default as the placeholder, instead of
    // whatever substitute the system would pick.
    const auto substitute = laf.getTypefaceForFont(juce::Font("arial", 12.0f, juce::Font::plain));
    ASSERT_NE(substitute, nullptr);
    EXPECT_EQ(substitute->getName(), "IPAPGothic");
    // A face that is installed is used as asked, not replaced by the default.
    const auto kept = laf.getTypefaceForFont(juce::Font("DejaVu Sans", 12.0f, juce::Font::plain));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getName(), "DejaVu Sans");
    // The framework's serif placeholder still gets the framework's serif
    // face: only the sans-serif default is the requested one.
    const juce::Font serif(juce::Font::getDefaultSerifFontName(), 12.0f, juce::Font::plain);
    // A plain framework look-and-feel supplies the expected serif name. Which face that is differs
    // from one machine to another, so it is compared and not written down.
    juce::LookAndFeel_V4 framework;
    const auto serifFace = laf.getTypefaceForFont(serif);
    const auto frameworkSerifFace = framework.getTypefaceForFont(serif);
    ASSERT_NE(serifFace, nullptr);
    ASSERT_NE(frameworkSerifFace, nullptr);
    EXPECT_EQ(serifFace->getName(), frameworkSerifFace->getName());
    EXPECT_NE(serifFace->getName(), "IPAPGothic");
}

TEST(DefaultTypeface, TextIsDrawnWithTheRequestedFaceMissing)
{
    VxLookAndFeel laf(kMsPGothic);
    // Graphics resolves a font through the default look-and-feel, not through a local object, so
    // laf has to be installed as the default for the drawing below to use it.
    DefaultLookAndFeel scoped(laf);

    struct Case
    {
        const char* what;
        juce::Font font;
        juce::String text;
    };
    const Case cases[] = {
        { "English, default face", juce::Font(20.0f), "Ordane Library" },
        { "Japanese, default face", juce::Font(20.0f),
          juce::String(juce::CharPointer_UTF8("\xe3\x83\xa9\xe3\x82\xa4\xe3\x83\x96\xe3\x83\xa9\xe3\x83\xaa")) },
        { "English, a face not installed (the menu bar's)", juce::Font("arial", 20.0f, juce::Font::plain), "File" },
    };
    for (const auto& c : cases)
    {
        const auto image = draw(200, 40, juce::Colours::black, [&](juce::Graphics& g) {
            g.setColour(juce::Colours::white);
            g.setFont(c.font);
            g.drawText(c.text, 0, 0, 200, 40, juce::Justification::centred, false);
        });
        // The background is black and the text white, so bright pixels can come from glyphs alone.
        // Twenty is a low bar: it shows that something was drawn, not that the shapes are right.
        EXPECT_GT(brightPixels(image, image.getBounds()), 20) << c.what;
    }
}

//==============================================================================
// Colours

TEST(VxLookAndFeelColours, TableAndMenuOverride)
{
    VxLookAndFeel vx;
    MenuLookAndFeel menu;
    struct Case
    {
        juce::LookAndFeel* laf;
        int id;
        juce::uint32 expected;
    };
    // PopupMenu's background id appears under both objects with different values, 4B4B4B and
    // 282828, which shows that the menu class replaces the entry. The focused outline of a text
    // editor has alpha 0, so no focus ring is visible.
    const Case cases[] = {
        { &vx, juce::ResizableWindow::backgroundColourId, 0xFFFF0000 },
        { &vx, juce::PopupMenu::backgroundColourId, 0xFF4B4B4B },
        { &vx, juce::AlertWindow::backgroundColourId, 0xFF393939 },
        { &vx, juce::TextEditor::backgroundColourId, 0xFF0A29C3 },
        { &vx, juce::TextEditor::focusedOutlineColourId, 0x00000000 },
        { &vx, juce::ListBox::outlineColourId, 0xFF808080 },
        { &menu, juce::PopupMenu::backgroundColourId, 0xFF282828 },
        { &menu, juce::ComboBox::backgroundColourId, 0xFF838B8C },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.laf->findColour(c.id).getARGB(), c.expected) << "colour id 0x" << juce::String::toHexString(c.id);
}

//==============================================================================
// Buttons

TEST(VxLookAndFeelButtons, BackgroundByState)
{
    VxLookAndFeel laf;
    struct Case
    {
        const char* what;
        juce::Button::ButtonState state;
        bool enabled;
        // Gives the button an explicit buttonColourId. In the idle state the background is then
        // left out, so whatever lies behind the button shows through, while the pressed state is
        // still painted.
        bool ownColour;
        juce::uint32 expected; // on a transparent image
    };
    const Case cases[] = {
        { "idle", juce::Button::buttonNormal, true, false, 0xFF212122 },
        { "mouse over", juce::Button::buttonOver, true, false, 0xFF525252 },
        { "pressed", juce::Button::buttonDown, true, false, 0xFF5671F4 },
        { "own colour, idle: nothing drawn", juce::Button::buttonNormal, true, true, 0x00000000 },
        { "own colour, pressed", juce::Button::buttonDown, true, true, 0xFF5671F4 },
        { "disabled: 30% opacity", juce::Button::buttonNormal, false, false, juce::Colour(0xFF212122).withAlpha(0.3f).getARGB() },
    };
    for (const auto& c : cases)
    {
        juce::TextButton button("b");
        button.setLookAndFeel(&laf);
        button.setSize(80, 24);
        if (c.ownColour)
            button.setColour(juce::TextButton::buttonColourId, juce::Colours::green);
        button.setEnabled(c.enabled);
        button.setState(c.state);
        const auto image = render(button);
        // The point (2, 2) is close to the corner, away from the centred caption, so it shows the
        // background alone.
        const auto pixel = image.getPixelAt(2, 2);
        EXPECT_EQ(pixel.getAlpha(), juce::Colour(c.expected).getAlpha()) << c.what;
        // Full colours are compared for opaque results only. A translucent pixel is stored with
        // its alpha multiplied in, so at 30% a channel of 0x21 is kept as roughly 10, and turning
        // it back can be off by a little. For those cases the alpha check above has to do.
        if (c.expected >> 24 == 0xFF)
        {
            EXPECT_EQ(pixel.getARGB(), c.expected) << c.what;
        }
        // Detached before laf goes out of scope, because JUCE asserts when a look-and-feel is
        // destroyed while a component still refers to it.
        button.setLookAndFeel(nullptr);
    }
}

TEST(VxLookAndFeelButtons, TextTurnsBlackUnderTheMouse)
{
    VxLookAndFeel laf(kMsPGothic);
    DefaultLookAndFeel scoped(laf);

    // Distance of the pixel closest to a colour, over the text area.
    const auto closest = [](const juce::Image& image, juce::Colour colour) {
        // The distance is the sum of the three channel differences, which is at most 3 x 255 =
        // 765, so 1000 works as "nothing seen yet".
        int best = 1000;
        // The margins of 4 rows and 10 columns keep the button's edges out of the search.
        for (int y = 4; y < image.getHeight() - 4; ++y)
            for (int x = 10; x < image.getWidth() - 10; ++x)
            {
                const auto p = image.getPixelAt(x, y);
                best = juce::jmin(best, std::abs(p.getRed() - colour.getRed()) + std::abs(p.getGreen() - colour.getGreen())
                                            + std::abs(p.getBlue() - colour.getBlue()));
            }
        return best;
    };

    // Several wide letters with thick strokes give pixels fully covered by the text colour, not
    // just blended edges, so the closest distance can come near 0.
    juce::TextButton button("MMMM");
    button.setLookAndFeel(&laf);
    button.setSize(120, 30);

    const auto idle = render(button);
    // The idle background 212122 is 84 + 89 + 89 = 262 away from the text colour, so a distance
    // below 12 can only come from a glyph. The same background is 33 + 33 + 34 = 100 away from
    // black, which is why the next check can ask for more than 60.
    EXPECT_LT(closest(idle, juce::Colour(0xFF757A7B)), 12);
    EXPECT_GT(closest(idle, juce::Colours::black), 60);

    button.setState(juce::Button::buttonOver);
    const auto over = render(button);
    // The mouse-over background 525252 is 3 x 82 = 246 away from black, so a near-black pixel has
    // to belong to the caption.
    EXPECT_LT(closest(over, juce::Colours::black), 12);
    button.setLookAndFeel(nullptr);
}

TEST(VxLookAndFeelButtons, CaptionFontIsBoldTwelvePoints)
{
    VxLookAndFeel laf;
    juce::Component c;
    const auto font = laf.getCaptionFont(c);
    EXPECT_TRUE(font.isBold());
    EXPECT_FLOAT_EQ(font.getHeight(), 12.0f);
}

//==============================================================================
// Scroll bars

TEST(VxLookAndFeelScrollBars, OnlyTheThumbIsDrawn)
{
    VxLookAndFeel laf;
    EXPECT_EQ(laf.getDefaultScrollbarWidth(), 10);
    EXPECT_FALSE(laf.areScrollbarButtonsVisible());

    for (const bool vertical : { true, false })
    {
        juce::ScrollBar bar(vertical);
        bar.setLookAndFeel(&laf);
        bar.setAutoHide(false);
        // The limits come before the current range because a scroll bar fits the current range
        // into its limits. They start as 0 to 1, so 0 to 50 set first would be cut down.
        bar.setRangeLimits(0.0, 100.0);
        bar.setCurrentRange(0.0, 50.0);
        bar.setSize(vertical ? 10 : 200, vertical ? 200 : 10);

        const auto image = render(bar);
        // The current range covers half of the limits and there are no end buttons, so the thumb
        // takes about the first 100 of the 200 pixels. Position 20 is well inside it and 180 well
        // past it, which leaves room for rounding at the thumb's ends.
        const auto inThumb = vertical ? juce::Point<int>(5, 20) : juce::Point<int>(20, 5);
        const auto pastThumb = vertical ? juce::Point<int>(5, 180) : juce::Point<int>(180, 5);
        EXPECT_EQ(argb(image, inThumb.x, inThumb.y), 0xFF686C75u) << (vertical ? "vertical" : "horizontal");
        EXPECT_EQ(argb(image, pastThumb.x, pastThumb.y), 0u) << "no track, " << (vertical ? "vertical" : "horizontal");
        bar.setLookAndFeel(nullptr);
    }
}

//==============================================================================
// Title bars and windows

TEST(VxLookAndFeelWindows, TitleBarButtonsAreMadeByKind)
{
    VxLookAndFeel laf;
    // The numbers are the bits of DocumentWindow's title bar buttons: minimise 1, maximise 2,
    // close 4.
    const std::pair<int, const char*> kinds[] = { { 1, "minimise" }, { 2, "maximise" }, { 4, "close" } };
    for (const auto& [kind, name] : kinds)
    {
        // The method returns a new button that the caller owns, so it goes into a unique_ptr at
        // once and is freed even when an assertion ends the test early.
        std::unique_ptr<juce::Button> button(laf.createDocumentWindowButton(kind));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->getName(), name);
        auto* imageButton = dynamic_cast<VxLookAndFeel::DocumentWindowButton*>(button.get());
        ASSERT_NE(imageButton, nullptr) << name;
        ASSERT_NE(imageButton->getNormalImage().getWidth(), 0) << name;
        // The pictures are 24 pixels wide while the buttons are placed at 12 x 12, so they are
        // twice the size they are shown at.
        EXPECT_EQ(imageButton->getNormalImage().getWidth(), 24) << name;
        EXPECT_EQ(imageButton->getOverImage().getHeight(), 24) << name;
        EXPECT_EQ(imageButton->getDownImage().getHeight(), 24) << name;
    }
    // 0 and 8 stand for no known button and 3 is two bits at once. The method makes one button per
    // call and answers such values with null, so callers have to allow for null.
    for (const int kind : { 0, 3, 8 })
        EXPECT_EQ(std::unique_ptr<juce::Button>(laf.createDocumentWindowButton(kind)), nullptr) << kind;
}

TEST(VxLookAndFeelWindows, TitleBarButtonPlacement)
{
    VxLookAndFeel laf;
    // The final false keeps the window off the desktop, so no native window is made, and 0 asks
    // for no title bar buttons of its own.
    juce::DocumentWindow window("Ordane", juce::Colours::black, 0, false);
    std::unique_ptr<juce::Button> minimise(laf.createDocumentWindowButton(1));
    std::unique_ptr<juce::Button> maximise(laf.createDocumentWindowButton(2));
    std::unique_ptr<juce::Button> close(laf.createDocumentWindowButton(4));

    laf.positionDocumentWindowButtons(window, 0, 0, 1024, 31, minimise.get(), maximise.get(), close.get(), true);
    // The buttons are 12 pixels square and 21 apart, in the order maximise, minimise, close: 965,
    // 986, 1007. Close ends at 1019, five short of the bar's 1024. Vertically (31 - 12) / 2 is
    // 9.5, cut to 9. The last argument asks for buttons on the left, yet they are placed on the
    // right all the same.
    EXPECT_EQ(maximise->getBounds(), juce::Rectangle<int>(965, 9, 12, 12));
    EXPECT_EQ(minimise->getBounds(), juce::Rectangle<int>(986, 9, 12, 12));
    EXPECT_EQ(close->getBounds(), juce::Rectangle<int>(1007, 9, 12, 12));
    EXPECT_TRUE(close->isVisible());

    // Without the maximise button the other two close up to the right.
    laf.positionDocumentWindowButtons(window, 0, 0, 1024, 31, minimise.get(), nullptr, close.get(), false);
    // Maximise is the leftmost of the three, so leaving it out does not move the others: both keep
    // the coordinates they had before.
    EXPECT_EQ(minimise->getBounds(), juce::Rectangle<int>(986, 9, 12, 12));
    EXPECT_EQ(close->getBounds(), juce::Rectangle<int>(1007, 9, 12, 12));

    // A title bar no taller than the buttons hides them (full-screen mode).
    laf.positionDocumentWindowButtons(window, 0, 0, 1024, 0, minimise.get(), maximise.get(), close.get(), false);
    EXPECT_FALSE(close->isVisible());
    EXPECT_FALSE(maximise->isVisible());
}

TEST(VxLookAndFeelWindows, TitleBarShowsLogoOnlyForOrdaneWindows)
{
    VxLookAndFeel laf(kMsPGothic);
    DefaultLookAndFeel scoped(laf);

    // Pixels with the logo's blue (a strongly blue hue) in an area.
    const auto bluePixels = [](const juce::Image& image, juce::Rectangle<int> area) {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto p = image.getPixelAt(x, y);
                // Greys and white have nearly equal channels and fail the second condition, so
                // neither the bar nor the title text is counted as logo.
                if (p.getBlue() > 180 && p.getBlue() > p.getRed() + 80)
                    ++count;
            }
        return count;
    };

    struct Case
    {
        const char* name;
        bool logo;
    };
    for (const auto& c : { Case { "Ordane Library", true }, Case { "About this application.", false } })
    {
        juce::DocumentWindow window(c.name, juce::Colours::black, 0, false);
        const auto image = draw(400, 31, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawDocumentWindowTitleBar(window, g, 400, 31, 0, 400, nullptr, true);
        });
        // Row 0 is a lighter line along the top of the bar. The next probe, at (390, 20), lies in
        // the plain fill far to the right of the title.
        EXPECT_EQ(argb(image, 200, 0), 0xFF535757u) << c.name;
        EXPECT_EQ(argb(image, 390, 20), 0xFF353535u) << c.name;

        // The half-size logo spans x 7..143, y 5..27 on a 31-pixel bar.
        const juce::Rectangle<int> logoArea(7, 5, 136, 22);
        if (c.logo)
        {
            EXPECT_GT(bluePixels(image, logoArea), 20) << c.name;
            // Nothing of the logo may spill into the 7 pixels to its left.
            EXPECT_EQ(bluePixels(image, { 0, 0, 7, 31 }), 0) << c.name;
        }
        else
        {
            EXPECT_EQ(bluePixels(image, image.getBounds()), 0) << c.name;
            EXPECT_GT(brightPixels(image, { 5, 1, 200, 30 }, 0.8f), 30) << "title text, " << c.name;
        }
    }
}

TEST(VxLookAndFeelWindows, TitleTooLongForTheBarEndsInAnEllipsis)
{
    VxLookAndFeel laf(kMsPGothic);
    DefaultLookAndFeel scoped(laf);
    const int w = 300, h = 31;
    const auto titleBar = [&](const juce::String& title) {
        juce::DocumentWindow window(title, juce::Colours::black, 0, false);
        return draw(w, h, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawDocumentWindowTitleBar(window, g, w, h, 0, w, nullptr, true);
        });
    };
    // Rows holding title text in an 18-pixel wide strip of the bar.
    const auto inkRows = [&](const juce::Image& image, int x) {
        // Counts rows, not pixels, which measures how tall the ink in the strip is: a letter fills
        // many rows, a dot only a few. Row 0 is skipped because the bar's top line is there.
        int rows = 0;
        for (int y = 1; y < h; ++y)
            if (brightPixels(image, { x, y, 18, 1 }, 0.8f) > 0)
                ++rows;
        return rows;
    };

    // A title that fits leaves the end of the bar empty.
    EXPECT_EQ(inkRows(titleBar("About this application."), w - 18), 0);

    // Sixty letters are far wider than the bar: the title is cut short and
    // ends in dots on the baseline, not in a letter sliced by the edge. The
    // letters before the dots are far taller than the dots.
    const auto cut = titleBar(juce::String::repeatedString("M", 60));
    EXPECT_GT(inkRows(cut, w / 2), 8);
    // The last strip covers x 282 to 299. At least one row shows that the dots reach the end of
    // the bar, and at most four rules out a letter there, since the letters in the middle strip
    // take more than eight.
    const int rows = inkRows(cut, w - 18);
    EXPECT_GT(rows, 0);
    EXPECT_LE(rows, 4);
}

TEST(VxLookAndFeelWindows, WindowBackgroundHasADoubleBlackFrame)
{
    VxLookAndFeel laf;
    juce::DocumentWindow window("w", juce::Colours::black, 0, false);
    const auto image = draw(50, 40, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        laf.fillResizableWindowBackground(g, 50, 40, {}, window);
    });
    // On a 50 x 40 image the last column is 49 and the last row 39. The points test the outer
    // line, the inner line, the right edge, and a spot on both the inner right line and the bottom
    // edge.
    for (const auto& p : { juce::Point<int>(0, 0), juce::Point<int>(1, 1), juce::Point<int>(49, 20), juce::Point<int>(48, 39) })
        EXPECT_EQ(argb(image, p.x, p.y), 0xFF000000u) << p.toString();
    // The first pixel inside the frame, which shows that the frame is exactly two pixels thick at
    // this corner.
    EXPECT_EQ(argb(image, 2, 2), 0xFF353535u);
    EXPECT_EQ(argb(image, 25, 20), 0xFF353535u);
}

//==============================================================================
// Menus and combo boxes

TEST(VxLookAndFeelMenus, PopupBackgroundAndOutline)
{
    VxLookAndFeel vx;
    MenuLookAndFeel menu;
    const auto vxImage = draw(60, 40, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        vx.drawPopupMenuBackground(g, 60, 40);
    });
    EXPECT_EQ(argb(vxImage, 30, 20), 0xFF4B4B4Bu);
    EXPECT_EQ(argb(vxImage, 0, 20), 0xFF7F7F7Fu); // white text colour, each channel halved
    EXPECT_EQ(argb(vxImage, 59, 39), 0xFF7F7F7Fu);

    const auto menuImage = draw(60, 40, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        menu.drawPopupMenuBackground(g, 60, 40);
    });
    EXPECT_EQ(argb(menuImage, 30, 20), 0xFF282828u);
    EXPECT_EQ(argb(menuImage, 0, 20), juce::Colour(0xFF282828).brighter(0.2f).getARGB());
    // Makes the check above meaningful: if brightening gave the same colour as the fill, a missing
    // outline would go unnoticed.
    EXPECT_NE(argb(menuImage, 0, 20), 0xFF282828u);
}

TEST(VxLookAndFeelMenus, PopupItemsUseFifteenPointsPlain)
{
    VxLookAndFeel laf;
    const auto font = laf.getPopupMenuFont();
    EXPECT_FLOAT_EQ(font.getHeight(), 15.0f);
    EXPECT_FALSE(font.isBold());
    EXPECT_FALSE(font.isItalic());
}

TEST(VxLookAndFeelMenus, MenuBarItems)
{
    VxLookAndFeel vx(kMsPGothic);
    MenuLookAndFeel menu;
    DefaultLookAndFeel scoped(vx);
    juce::MenuBarComponent bar;

    EXPECT_EQ(menu.getDefaultMenuBarHeight(), 35);
    // The width is a constant and does not follow the text, so a long name gets the same 50 pixels
    // as a short one.
    EXPECT_EQ(menu.getMenuBarItemWidth(bar, 0, "A very long menu name"), 50);

    struct Case
    {
        const char* what;
        juce::LookAndFeel* laf;
        bool open;
        bool barEnabled;
        // Column 1 lies to the left of the text, so both probes see background only. Row 2 is
        // above the 25-pixel band and row 17 inside it, which tells a band from a fill of the
        // whole item.
        juce::uint32 atTop;    // pixel (1, 2)
        juce::uint32 atMiddle; // pixel (1, 17)
    };
    const Case cases[] = {
        { "Vx, open: whole item", &vx, true, true, 0xFF315774, 0xFF315774 },
        { "Vx, closed: nothing", &vx, false, true, 0x00000000, 0x00000000 },
        { "Menu, open: a band 25 high", &menu, true, true, 0x00000000, 0xFF455AC3 },
        { "Menu, open but bar disabled: no band", &menu, true, false, 0x00000000, 0x00000000 },
    };
    for (const auto& c : cases)
    {
        // One bar serves all the cases, so its enabled state is set again every time and does not
        // carry over from the case before.
        bar.setEnabled(c.barEnabled);
        const auto image = draw(50, 35, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            c.laf->drawMenuBarItem(g, 50, 35, 0, "File", false, c.open, false, bar);
        });
        EXPECT_EQ(argb(image, 1, 2), c.atTop) << c.what;
        EXPECT_EQ(argb(image, 1, 17), c.atMiddle) << c.what;
        // The name has to be drawn in all four cases, including the closed item and the disabled
        // bar. Brightness leaves alpha out, so text drawn at reduced opacity would pass as well.
        EXPECT_GT(brightPixels(image, { 10, 5, 30, 25 }, 0.6f), 5) << "text drawn: " << c.what;
    }

    // The menu look-and-feel's menu bar background draws nothing; the base fills.
    const auto vxBar = draw(20, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        vx.drawMenuBarBackground(g, 20, 20, false, bar);
    });
    const auto menuBar = draw(20, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        menu.drawMenuBarBackground(g, 20, 20, false, bar);
    });
    EXPECT_EQ(argb(vxBar, 10, 10), 0xFF202020u);
    EXPECT_EQ(argb(menuBar, 10, 10), 0u);
}

TEST(VxLookAndFeelComboBoxes, ArrowsOnlyWhenEnabled)
{
    VxLookAndFeel laf;
    juce::ComboBox box;
    box.setLookAndFeel(&laf);
    for (const bool enabled : { true, false })
    {
        box.setEnabled(enabled);
        const auto image = draw(100, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            // The arrow button is given as x 80, y 0, 20 x 20, so its centre column is 90. The
            // drawing method is called directly; the box only supplies its enabled state and
            // colours.
            laf.drawComboBox(g, 100, 20, false, 80, 0, 20, 20, box);
        });
        EXPECT_EQ(argb(image, 40, 10), 0xFF838B8Cu);
        // The same pixels are probed in both passes. When the box is disabled they must show the
        // plain background, so the arrows are left out and not merely dimmed.
        EXPECT_EQ(argb(image, 90, 7), enabled ? 0xFFFFFFFFu : 0xFF838B8Cu) << "up arrow";
        EXPECT_EQ(argb(image, 90, 12), enabled ? 0xFFFFFFFFu : 0xFF838B8Cu) << "down arrow";
        EXPECT_EQ(argb(image, 90, 10), 0xFF838B8Cu) << "gap between the arrows";
    }
    box.setLookAndFeel(nullptr);
}

//==============================================================================
// Table headers

TEST(VxLookAndFeelTableHeaders, SortTriangleHoverAndDivider)
{
    VxLookAndFeel laf;
    juce::TableHeaderComponent header;

    // 100 x 20: the triangle spans x 83.5..93.5 between y 7 and 13.
    struct Case
    {
        const char* what;
        int flags;
        bool hover;
        // The first two probes tell the triangle's direction. With the tip up at x 88.5, row 8 is
        // only about 2.5 pixels wide and misses x 85, while row 12 spans about 84 to 93 and covers
        // it. Pointing down, the two swap. The third probe, near the corner, shows whether a hover
        // fill was drawn.
        juce::uint32 at85_8, at85_12, at3_2;
    };
    const juce::uint32 text = 0xFF757A7B, none = 0x00000000, hot = 0xFF3C3C3C;
    const Case cases[] = {
        { "forwards points up", juce::TableHeaderComponent::sortedForwards, false, none, text, none },
        { "backwards points down", juce::TableHeaderComponent::sortedBackwards, false, text, none, none },
        { "unsorted, hovered", 0, true, hot, hot, hot },
    };
    for (const auto& c : cases)
    {
        const auto image = draw(100, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawTableHeaderColumn(g, header, "title", 1, 100, 20, c.hover, false, c.flags);
        });
        EXPECT_EQ(argb(image, 85, 8), c.at85_8) << c.what;
        EXPECT_EQ(argb(image, 85, 12), c.at85_12) << c.what;
        EXPECT_EQ(argb(image, 3, 2), c.at3_2) << c.what;
        EXPECT_EQ(argb(image, 99, 10), 0xFF000000u) << "divider, " << c.what;
        EXPECT_EQ(argb(image, 99, 2), c.hover ? hot : none) << "divider starts at y 4, " << c.what;
    }
}

TEST(VxLookAndFeelTableHeaders, BackgroundIsFilledDarkGrey)
{
    VxLookAndFeel laf;
    juce::TableHeaderComponent header;
    const auto image = draw(40, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
        // The header is not given a size, so the fill has to come from the area being drawn on and
        // not from the header's bounds. The probes at opposite corners and the centre show that it
        // covers the whole image.
        laf.drawTableHeaderBackground(g, header);
    });
    for (auto [x, y] : { std::pair { 0, 0 }, std::pair { 20, 10 }, std::pair { 39, 19 } })
        EXPECT_EQ(argb(image, x, y), 0xFF353535u) << x << "," << y;
}

//==============================================================================
// Progress bars

TEST(VxLookAndFeelProgressBars, FillWidthFollowsProgress)
{
    VxLookAndFeel laf;
    // ProgressBar keeps a reference to this variable, so it is declared first and outlives the
    // bar. The progress being tested is passed straight to the drawing method and does not come
    // from here.
    double value = 0.0;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&laf);

    struct Case
    {
        double progress;
        int lastFilledX; // -1: none
    };
    // Width 102: the fill is (1, 1, 100 x progress, 18).
    for (const auto& c : { Case { 0.5, 50 }, Case { 1.0, 100 }, Case { 2.0, 100 }, Case { -1.0, -1 }, Case { 0.0, -1 } })
    {
        const auto image = draw(102, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawProgressBar(g, bar, 102, 20, c.progress, {});
        });
        EXPECT_EQ(argb(image, 0, 10), 0xFF3F3F3Fu) << c.progress;
        if (c.lastFilledX >= 0)
        {
            EXPECT_NE(argb(image, c.lastFilledX, 10), 0xFF3F3F3Fu) << c.progress;
            EXPECT_NE(argb(image, 1, 1), 0xFF3F3F3Fu) << c.progress;
            // The fill shades from top to bottom only: each row is one colour.
            for (int y : { 2, 10, 17 })
                EXPECT_EQ(argb(image, 1, y), argb(image, c.lastFilledX, y)) << c.progress << ", row " << y;
        }
        // The first pixel past the fill is background again: x 51 at half, and x 101, the border
        // column, at full. With no fill, -1 + 1 gives x 0, which is also border.
        EXPECT_EQ(argb(image, c.lastFilledX + 1, 10), 0xFF3F3F3Fu) << c.progress;
    }
    bar.setLookAndFeel(nullptr);
}

TEST(VxLookAndFeelProgressBars, TextTooLongForTheBarShowsTheLettersThatFitWithoutAnEllipsis)
{
    VxLookAndFeel laf;
    double value = 0.0;
    juce::ProgressBar bar(value);
    const auto withText = [&](const juce::String& text) {
        return draw(100, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawProgressBar(g, bar, 100, 20, 0.0, text);
        });
    };
    const auto same = [](const juce::Image& a, const juce::Image& b) {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                    return false;
        return true;
    };

    // Forty letters are far wider than the bar: the picture is that of the
    // longest run of the same letters that fits (in the bar's font, 0.7 of
    // its height), centred.
    const auto cut = withText(juce::String::repeatedString("M", 40));
    // Guards the comparison at the end: if no text were drawn at all, two empty bars would be
    // equal and the test would pass for nothing.
    ASSERT_FALSE(same(cut, withText({})));
    const juce::Font font(14.0f);
    int fitting = 0;
    // A pixel of slack, as the text layout allows.
    while (font.getStringWidthFloat(juce::String::repeatedString("M", fitting + 1)) <= 101.0f)
        ++fitting;
    // The two bounds keep the result useful: more than three letters means there is real text to
    // compare, and fewer than forty means the long text was in fact shortened.
    ASSERT_GT(fitting, 3);
    ASSERT_LT(fitting, 40);
    EXPECT_TRUE(same(cut, withText(juce::String::repeatedString("M", fitting)))) << fitting;
}

TEST(VxLookAndFeelProgressBars, MemoBarStripesWhenProgressIsNotBelowOne)
{
    MemoProgressLookAndFeel laf;
    double value = 0.0;
    juce::ProgressBar bar(value);

    const auto row = [&](double progress) {
        const auto image = draw(200, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawProgressBar(g, bar, 200, 20, progress, {});
        });
        int orange = 0, background = 0;
        // Leaves out the border columns 0 and 199, so 198 pixels are counted. At half progress 198
        // x 0.5 = 99 of them are orange and 99 background.
        for (int x = 1; x < 199; ++x)
        {
            const auto p = argb(image, x, 10);
            orange += p == 0xFFF78B3C ? 1 : 0;
            background += p == 0xFF3F3F3F ? 1 : 0;
        }
        return std::pair<int, int>(orange, background);
    };

    // Half: 99 pixels of flat orange, the rest background.
    EXPECT_EQ(row(0.5), (std::pair<int, int>(99, 99)));
    // Nothing done yet is a known amount too: an empty bar, not the stripes
    // of an unknown one.
    EXPECT_EQ(row(0.0), (std::pair<int, int>(0, 198)));

    // Full progress is drawn with the stripes too, just like the negative value that stands for an
    // unknown amount.
    for (const double progress : { 1.0, -1.0 })
    {
        const auto [orange, background] = row(progress);
        EXPECT_EQ(orange, 0) << progress << ": no flat bar";
        EXPECT_GT(background, 20) << progress << ": gaps between the stripes";
        // Fewer than 178 of 198 background pixels means that more than 20 are covered by stripes.
        // The loose limits on both sides avoid tying the test to the exact place of the stripes.
        EXPECT_LT(background, 178) << progress << ": stripes drawn";
    }
}

TEST(VxLookAndFeelProgressBars, MemoBarWithNoWidthOrHeightDrawsOnlyItsBackground)
{
    // A bar a layout has squeezed to nothing is still painted: with progress
    // unknown it has no room for stripes (their width comes from the height)
    // and shows just its background.
    MemoProgressLookAndFeel laf;
    double value = 0.0;
    juce::ProgressBar bar(value);
    struct Case
    {
        int width, height;
    };
    for (const auto& c : { Case { 40, 0 }, Case { 0, 20 } })
    {
        // The image stays 40 x 20 while the bar is given a zero height or width. All 800 pixels
        // must still be the background colour, so the background fills the whole drawing area and
        // not just the size passed in.
        const auto image = draw(40, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawProgressBar(g, bar, c.width, c.height, -1.0, {});
        });
        int other = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x)
                other += argb(image, x, y) == 0xFF3F3F3Fu ? 0 : 1;
        EXPECT_EQ(other, 0) << c.width << " x " << c.height;
    }
}

TEST(VxLookAndFeelProgressBars, WaitingBarFadesWithProgress)
{
    struct Case
    {
        double progress;
        float alpha;
    };
    // The alpha rises from 0 to 1 at half progress and falls back, as 1 - |2p - 1| does: 0.25
    // gives 1 - 0.5 = 0.5, and so does 0.75. Both ends and values outside 0 to 1, such as 1.01 and
    // -1.0, give 0.
    for (const auto& c : { Case { 0.25, 0.5f }, Case { 0.5, 1.0f }, Case { 0.75, 0.5f }, Case { 1.01, 0.0f },
                           Case { 0.0, 0.0f }, Case { -1.0, 0.0f }, Case { 1.0, 0.0f } })
        EXPECT_FLOAT_EQ(WaitingProgressLookAndFeel::alphaForProgress(c.progress), c.alpha) << c.progress;

    WaitingProgressLookAndFeel laf;
    double value = 0.0;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&laf);
    const auto centre = [&](double progress) {
        const auto image = draw(100, 20, juce::Colours::transparentBlack, [&](juce::Graphics& g) {
            laf.drawProgressBar(g, bar, 100, 20, progress, {});
        });
        return argb(image, 50, 10);
    };
    // At 1.01 the alpha is 0, so the centre shows plain background. At 0.5 it is 1 and at 0.1 it
    // is 0.2, so the last two checks show that the alpha really reaches the drawing and that the
    // strength changes with progress.
    EXPECT_EQ(centre(1.01), 0xFF3F3F3Fu);
    EXPECT_NE(centre(0.5), 0xFF3F3F3Fu);
    EXPECT_NE(centre(0.5), centre(0.1));
    bar.setLookAndFeel(nullptr);
}
