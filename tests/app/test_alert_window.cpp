// The alert window made by the look-and-feel and the About box: their
// buttons, keys, icon, close button and closing, checked on the components
// (the only modal runs are ended by posted key presses and clicks).
#include "app/AboutThisAppWindow.h"
#include "app/VxAlertWindow.h"
#include "app/VxLookAndFeel.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace
{
// The bytes are UTF-8 and go through CharPointer_UTF8, because juce::String's plain char
// constructor is meant for ASCII text.
const juce::String kMsPGothic = juce::String(juce::CharPointer_UTF8(
    "\xef\xbc\xad\xef\xbc\xb3 \xef\xbc\xb0\xe3\x82\xb4\xe3\x82\xb7\xe3\x83\x83\xe3\x82\xaf"));

// Every test runs with the program's look-and-feel as the default one, as the
// program does.
class AlertWindowTest : public ::testing::Test
{
protected:
    // laf is a member, so it is fully built before this body makes its address the default. The
    // typeface cache outlives a test and could hand over typefaces found under another
    // look-and-feel, so it is emptied.
    AlertWindowTest()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&laf);
        juce::Typeface::clearTypefaceCache();
    }
    // This body runs before laf is destroyed, so the default is taken away while the object still
    // exists; null brings back JUCE's own default look-and-feel.
    ~AlertWindowTest() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }

    // Asks the look-and-feel for a window and passes ownership to the caller. The pointer is
    // released after a successful cast only, so a window of another type is deleted here and the
    // caller gets null, which the tests check before going on.
    std::unique_ptr<VxAlertWindow> create(const juce::String& b1, const juce::String& b2, const juce::String& b3,
                                          juce::MessageBoxIconType icon, int numButtons)
    {
        std::unique_ptr<juce::AlertWindow> window(
            laf.createAlertWindow("Title", "A message", b1, b2, b3, icon, numButtons, nullptr));
        auto* vx = dynamic_cast<VxAlertWindow*>(window.get());
        if (vx != nullptr)
            window.release();
        return std::unique_ptr<VxAlertWindow>(vx);
    }

    // Runs the message loop until the condition holds (or a generous bound).
    template <typename Condition>
    static void pumpUntil(Condition&& done)
    {
        // 200 rounds of 10 ms give about two seconds at most. The condition is tested before a
        // round, so one that already holds costs no wait.
        for (int i = 0; i < 200 && !done(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }

    VxLookAndFeel laf { kMsPGothic };
};

juce::TextButton* findButton(juce::Component& window, const juce::String& text)
{
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            if (button->getButtonText() == text)
                return button;
    return nullptr;
}

juce::Image render(juce::Component& c)
{
    // The image starts fully transparent, so an opaque pixel in a test shows that something was
    // painted there.
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(image);
    c.paintEntireComponent(g, false);
    return image;
}
} // namespace

//==============================================================================
TEST_F(AlertWindowTest, ButtonsReturnValuesAndKeys)
{
    using juce::KeyPress;
    const KeyPress ret(KeyPress::returnKey), esc(KeyPress::escapeKey);

    struct Expected
    {
        juce::String text;
        int result;
        std::vector<KeyPress> keys;
        std::vector<KeyPress> notKeys;
    };
    struct Case
    {
        const char* what;
        int numButtons;
        juce::String b1, b2, b3;
        std::vector<Expected> buttons;
    };
    // The cases fix the rules for keys and results. A single button takes Return and Escape and
    // gives 0. Of two, the first gives 1 and takes Return, the second gives 0 and takes Escape,
    // and both take their initial unless the initials are equal regardless of case: "Save" keeps s
    // and "skip" goes without. Of three, the results are 1, 2 and 0, Return belongs to none, the
    // first two take their initials and the last takes Escape.
    const Case cases[] = {
        { "one button", 1, "OK", "", "", { { "OK", 0, { ret, esc }, { KeyPress('o') } } } },
        { "two buttons", 2, "OK", "Cancel", "",
          { { "OK", 1, { ret, KeyPress('o') }, { esc } }, { "Cancel", 0, { esc, KeyPress('c') }, { ret } } } },
        { "two buttons, same initial", 2, "Save", "skip", "",
          { { "Save", 1, { ret, KeyPress('s') }, {} }, { "skip", 0, { esc }, { KeyPress('s') } } } },
        { "three buttons", 3, "Yes", "No", "Cancel",
          { { "Yes", 1, { KeyPress('y') }, { ret, esc } },
            { "No", 2, { KeyPress('n') }, { ret, esc } },
            { "Cancel", 0, { esc }, { KeyPress('c') } } } },
    };

    for (const auto& c : cases)
    {
        auto window = create(c.b1, c.b2, c.b3, juce::MessageBoxIconType::QuestionIcon, c.numButtons);
        ASSERT_NE(window, nullptr) << c.what;
        EXPECT_EQ(window->getNumButtons(), c.numButtons) << c.what;
        EXPECT_EQ(window->getAlertType(), juce::MessageBoxIconType::QuestionIcon) << c.what;
        EXPECT_EQ(window->getName(), "Title") << c.what;

        for (const auto& e : c.buttons)
        {
            auto* button = findButton(*window, e.text);
            ASSERT_NE(button, nullptr) << c.what << ": " << e.text;
            // JUCE's alert window stores a button's return value as its command ID, so the result
            // can be read without running the window.
            EXPECT_EQ(button->getCommandID(), e.result) << c.what << ": " << e.text;
            EXPECT_EQ(button->getHeight(), 32) << c.what << ": " << e.text;
            for (const auto& key : e.keys)
                EXPECT_TRUE(button->isRegisteredForShortcut(key)) << c.what << ": " << e.text << " " << key.getTextDescription();
            for (const auto& key : e.notKeys)
                EXPECT_FALSE(button->isRegisteredForShortcut(key)) << c.what << ": " << e.text << " " << key.getTextDescription();
        }
    }
}

TEST_F(AlertWindowTest, CloseButtonSitsInTheTitleArea)
{
    auto window = create("OK", "Cancel", "", juce::MessageBoxIconType::NoIcon, 2);
    ASSERT_NE(window, nullptr);
    auto* close = window->getCloseButton();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->getName(), "close");
    EXPECT_FALSE(close->getWantsKeyboardFocus());
    EXPECT_TRUE(close->isVisible());
    EXPECT_EQ(close->getParentComponent(), window.get());

    // Two widths show that the button follows the right edge: at 400 it spans 383 to 395, at 520
    // it spans 503 to 515, both times ending 5 pixels from the edge.
    for (const int width : { 400, 520 })
    {
        window->setSize(width, 200);
        EXPECT_EQ(close->getBounds(), juce::Rectangle<int>(width - 17, 8, 12, 12)) << width;
    }
}

// Draws the title bar once without a title and once with one far too long, and takes the pixels
// that differ as the title's. The test so needs no knowledge of the font or the shading.
TEST_F(AlertWindowTest, TitleTooLongForTheBarStaysClearOfTheCloseButton)
{
    auto window = create("OK", "", "", juce::MessageBoxIconType::NoIcon, 1);
    ASSERT_NE(window, nullptr);
    window->setSize(400, 200);
    auto* close = window->getCloseButton();
    ASSERT_NE(close, nullptr);

    const auto titleBar = [&](const juce::String& title) {
        window->setName(title);
        juce::Image image(juce::Image::ARGB, 400, VxAlertWindow::titleBarHeight + 2, true);
        juce::Graphics g(image);
        window->drawTitleBar(g);
        return image;
    };
    const auto empty = titleBar({});
    const auto full = titleBar(juce::String::repeatedString("M", 80));

    // The title is drawn, up to the close button and not beyond it.
    int textColumns = 0, overButton = 0;
    for (int x = 0; x < 400; ++x)
        for (int y = 0; y < empty.getHeight(); ++y)
            if (full.getPixelAt(x, y) != empty.getPixelAt(x, y))
            {
                // A column counts once however many of its pixels differ, hence the break. Columns
                // from the close button's left edge on go to overButton, including the margin to
                // its right.
                ++(x < close->getX() ? textColumns : overButton);
                break;
            }
    // The button starts at x = 383, so more than 200 of the 383 columns before it must carry text;
    // a title that is missing or cut off early fails here.
    EXPECT_GT(textColumns, 200);
    EXPECT_EQ(overButton, 0);
}

TEST_F(AlertWindowTest, TitleBarIsShadedFromTopToBottomOnly)
{
    auto window = create("OK", "", "", juce::MessageBoxIconType::NoIcon, 1);
    ASSERT_NE(window, nullptr);
    window->setSize(400, 200);
    window->setName({});

    juce::Image image(juce::Image::ARGB, 400, VxAlertWindow::titleBarHeight + 2, true);
    {
        juce::Graphics g(image);
        window->drawTitleBar(g);
    }

    // The bar fills the title area inside the one-pixel frame; without a
    // title each of its rows is one colour across the whole width, darker
    // towards the bottom.
    const int top = 1, bottom = VxAlertWindow::titleBarHeight;
    // Row 0 and columns 0 and 399 belong to the frame, so the rows start at 1 and the columns run
    // from 1 to 398.
    for (int y = top; y <= bottom; ++y)
    {
        const auto first = image.getPixelAt(1, y);
        // A row that was not painted would be evenly transparent and pass the check for one
        // colour, so opacity is asserted first.
        ASSERT_TRUE(first.isOpaque()) << "row " << y;
        int differing = 0;
        for (int x = 2; x < 399; ++x)
            differing += image.getPixelAt(x, y) != first ? 1 : 0;
        EXPECT_EQ(differing, 0) << "row " << y;
    }
    EXPECT_GT(image.getPixelAt(1, top).getPerceivedBrightness(),
              image.getPixelAt(1, bottom).getPerceivedBrightness());
}

TEST_F(AlertWindowTest, CloseButtonHidesTheWindowAndEndsItsModalState)
{
    auto window = create("Cancel", "", "", juce::MessageBoxIconType::NoIcon, 1);
    ASSERT_NE(window, nullptr);

    // -1 stands for "no result yet"; 0 can't, because it is the value expected from the close
    // button.
    int result = -1;
    // The last argument leaves deletion to the unique_ptr. With true the window would be deleted
    // on dismissal and the checks below would use a dead object.
    window->enterModalState(false, juce::ModalCallbackFunction::create([&](int r) { result = r; }), false);
    ASSERT_TRUE(window->isCurrentlyModal());

    // triggerClick() posts the click as a message, so the message loop has to run before the
    // result can arrive.
    window->getCloseButton()->triggerClick();
    pumpUntil([&] { return result != -1; });

    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isCurrentlyModal());
    EXPECT_EQ(result, 0);
}

TEST_F(AlertWindowTest, AlertBoxDrawsIconOutlineAndKeepsTextClearOfTheIcon)
{
    struct Case
    {
        const char* what;
        juce::MessageBoxIconType icon;
        juce::uint32 iconColour; // 12 pixels left of the icon's centre, on its disc or triangle
    };
    const Case cases[] = {
        { "information", juce::MessageBoxIconType::InfoIcon, 0xFF2F9CBB },
        { "question", juce::MessageBoxIconType::QuestionIcon, 0xFF5671F4 },
        { "warning", juce::MessageBoxIconType::WarningIcon, 0xFFF7A93C },
    };

    for (const auto& c : cases)
    {
        auto window = create("OK", "", "", c.icon, 1);
        ASSERT_NE(window, nullptr) << c.what;
        window->setMessage("A message long enough to need the whole width of the box");
        const auto image = render(*window);
        const int w = image.getWidth(), h = image.getHeight();

        // The text area is (10, 10, w - 20, h - 10); the 48 x 48 icon sits at
        // x = 26, vertically centred on it.
        const int iconX = 26;
        // For a window 150 high this is 10 + 70 - 24 = 56, which puts the icon's centre at y = 80,
        // the middle of the area from 10 to 150.
        const int iconY = 10 + (h - 10) / 2 - 24;
        // This sample lies 12 pixels left of the icon's centre and 6 below it. The next one, 6
        // pixels left of the icon, must show the plain box background.
        EXPECT_EQ(image.getPixelAt(iconX + 24 - 12, iconY + 30).getARGB(), c.iconColour) << c.what;
        EXPECT_EQ(image.getPixelAt(iconX - 6, iconY + 24).getARGB(), 0xFF393939u) << c.what;
        EXPECT_EQ(image.getPixelAt(0, h / 2).getARGB(), 0xFF3C3C3Cu) << "outline, " << c.what;
        EXPECT_EQ(image.getPixelAt(w / 2, h - 1).getARGB(), 0xFF3C3C3Cu) << "outline, " << c.what;

        // No text left of x = 2 x 10 + 48 + 16 = 84, outside the icon.
        int textLeftOfIcon = 0;
        // Rows from iconY down are left out, since bright parts of the icon would count as text.
        // The background 0x39 has a brightness of about 0.22, well below the limit of 0.5.
        for (int y = 1; y < iconY; ++y)
            for (int x = 1; x < 84; ++x)
                if (image.getPixelAt(x, y).getPerceivedBrightness() > 0.5f)
                    ++textLeftOfIcon;
        EXPECT_EQ(textLeftOfIcon, 0) << c.what;

        // But there is text right of it.
        int textRightOfIcon = 0;
        for (int y = 1; y < iconY; ++y)
            for (int x = 84; x < w - 1; ++x)
                if (image.getPixelAt(x, y).getPerceivedBrightness() > 0.5f)
                    ++textRightOfIcon;
        EXPECT_GT(textRightOfIcon, 50) << c.what;
    }
}

TEST_F(AlertWindowTest, WithoutIconTheTextStaysCentred)
{
    auto window = create("OK", "", "", juce::MessageBoxIconType::NoIcon, 1);
    ASSERT_NE(window, nullptr);
    window->setMessage("Short");
    const auto image = render(*window);

    // Title and message, left of the close button (which ends 5 pixels from
    // the right edge).
    int left = image.getWidth(), right = 0;
    // left and right start crossed over, so without a bright pixel the ASSERT_LT below fails. The
    // last 20 columns are left out because the close button begins 17 pixels from the right edge.
    for (int y = 1; y < 60; ++y)
        for (int x = 1; x < image.getWidth() - 20; ++x)
            if (image.getPixelAt(x, y).getPerceivedBrightness() > 0.5f)
            {
                left = juce::jmin(left, x);
                right = juce::jmax(right, x);
            }
    ASSERT_LT(left, right);
    // In a window 400 wide, text from 120 to 279 has its middle at 199, one pixel off the window's
    // 200.
    EXPECT_NEAR((left + right) / 2, image.getWidth() / 2, 6);
}

TEST_F(AlertWindowTest, CloseButtonCancelsAProgressWindow)
{
    // A job that runs until it is told to stop.
    struct Job : juce::ThreadWithProgressWindow
    {
        Job() : juce::ThreadWithProgressWindow("Database Process", true, true, 10000) {}
        void run() override
        {
            // wait() sleeps for at most 5 ms, so the thread notices the exit signal soon.
            while (!threadShouldExit())
                wait(5);
        }
    };

    Job job;
    bool closed = false;
    // runThread() blocks in a modal loop, so the click is queued beforehand and runs inside that
    // loop, with the progress window up. job and closed outlive the loop, which keeps the captured
    // references valid.
    juce::MessageManager::callAsync([&] {
        auto* window = dynamic_cast<VxAlertWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
        if (window == nullptr || window->getCloseButton() == nullptr)
        {
            // Not the program's alert window: end the run without a cancel.
            job.signalThreadShouldExit();
            return;
        }
        closed = true;
        window->getCloseButton()->triggerClick();
    });

    // runThread() gives true when run() ends by itself and false when the user cancels. The
    // fallback above ends run() without a cancel and so fails here.
    EXPECT_FALSE(job.runThread()) << "the run reports a cancel";
    EXPECT_TRUE(closed);
    EXPECT_FALSE(job.isThreadRunning());
}

//==============================================================================
TEST_F(AlertWindowTest, AboutComponentLayoutAndVersionLine)
{
    AboutThisAppComponent about("1.5.2 Build 0009");
    EXPECT_EQ(about.getWidth(), 472);
    EXPECT_EQ(about.getHeight(), 335);

    auto& label = about.getVersionLabel();
    EXPECT_EQ(label.getName(), "LBL_version");
    EXPECT_EQ(label.getText(), AboutThisAppComponent::getRightsNotice() + " (v1.5.2 Build 0009)");
    EXPECT_TRUE(AboutThisAppComponent::getRightsNotice().isNotEmpty());
    // 264 + 71 = 335: the label reaches exactly to the bottom of the box.
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(0, 264, 472, 71));
    EXPECT_FALSE(label.isEditable());
    EXPECT_EQ(label.getJustificationType(), juce::Justification::centred);
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 14.0f);
    EXPECT_EQ(label.findColour(juce::Label::textColourId).getARGB(), 0xFFFFFFFFu);

    // The picture fills the box; the version line is drawn over it.
    const auto image = render(about);
    int bright = 0;
    for (int y = 264; y < 335; ++y)
        for (int x = 0; x < 472; ++x)
            if (image.getPixelAt(x, y).getPerceivedBrightness() > 0.7f)
                ++bright;
    EXPECT_GT(bright, 100) << "version text";
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 255);
    EXPECT_EQ(image.getPixelAt(471, 334).getAlpha(), 255);
}

TEST_F(AlertWindowTest, AboutBoxClosesOnEscapeAndReturnsZero)
{
    bool sawWindow = false;
    // showAboutBox() returns after the box has closed, so the checks and the key press are queued
    // first and run inside its modal loop. sawWindow proves that they met the expected window.
    juce::MessageManager::callAsync([&] {
        auto* modal = dynamic_cast<AboutThisAppWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
        if (modal == nullptr)
            return;
        sawWindow = true;
        EXPECT_EQ(modal->getName(), "About this application.");
        EXPECT_EQ(modal->getTitleBarHeight(), 0);
        EXPECT_FALSE(modal->isResizable());
        ASSERT_NE(modal->getContentComponent(), nullptr);
        EXPECT_EQ(modal->getContentComponent()->getWidth(), 472);
        EXPECT_EQ(modal->getContentComponent()->getHeight(), 335);
        // keyPressed() is public and virtual in juce::Component, so the call through the base
        // reaches the window's own handler whatever access the derived class gives it.
        static_cast<juce::Component*>(modal)->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    });
    EXPECT_EQ(showAboutBox(false, false), 0);
    EXPECT_TRUE(sawWindow);
}

TEST_F(AlertWindowTest, AboutBoxClosesOnAClickOnTheVersionLine)
{
    bool clicked = false;
    juce::MessageManager::callAsync([&] {
        auto* modal = dynamic_cast<AboutThisAppWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
        if (modal == nullptr || modal->getPeer() == nullptr)
            return;
        auto* about = dynamic_cast<AboutThisAppComponent*>(modal->getContentComponent());
        if (about == nullptr)
            return;

        // A real click through the window's peer onto the label.
        auto& label = about->getVersionLabel();
        auto* peer = modal->getPeer();
        // The peer takes positions relative to itself, so the label's centre is converted from
        // screen coordinates.
        const auto at = peer->globalToLocal(label.getScreenBounds().getCentre().toFloat());
        const auto now = juce::Time::currentTimeMillis();
        // A click is made of three events with rising times: the mouse arrives with no button
        // down, the left button goes down, and it is up again.
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(), 0.0f, 0.0f, now);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at,
                               juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, now + 1);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(), 0.0f, 0.0f,
                               now + 2);
        clicked = true;

        // Should the click not end the box, Escape ends it and the result
        // check below fails through the flag.
        if (modal->isCurrentlyModal())
        {
            clicked = false;
            static_cast<juce::Component*>(modal)->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
        }
    });
    EXPECT_EQ(showAboutBox(false, false), 0);
    EXPECT_TRUE(clicked);
}

TEST_F(AlertWindowTest, AboutBoxWithATitleBarClosesOnItsCloseButton)
{
    bool closedByButton = false;
    juce::MessageManager::callAsync([&] {
        auto* modal = dynamic_cast<AboutThisAppWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
        if (modal == nullptr)
            return;
        EXPECT_GT(modal->getTitleBarHeight(), 0);
        auto* close = modal->getCloseButton();
        ASSERT_NE(close, nullptr);
        close->triggerClick(); // delivered as a message, like a real click

        // After the click has been handled the box is hidden and no longer
        // modal. Should it still be up, Escape ends it and the flag fails
        // the check below.
        juce::Component::SafePointer<juce::Component> window(modal);
        // Messages run in the order they were posted, so this one comes after the click has been
        // handled. The SafePointer turns null if the box is deleted in between, where a plain
        // pointer would dangle.
        juce::MessageManager::callAsync([&closedByButton, window] {
            if (window == nullptr) // the box has already ended and gone
            {
                closedByButton = true;
                return;
            }
            closedByButton = ! window->isVisible() && ! window->isCurrentlyModal();
            if (! closedByButton)
                window->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
        });
    });
    EXPECT_EQ(showAboutBox(true, false), 0);
    EXPECT_TRUE(closedByButton);
}
