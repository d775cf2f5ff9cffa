// The small widgets the panes are built from: value arithmetic of the volume
// control, scaling and placing of the image view, the blink button's states,
// the frame timer, the image list, the browser's list box and the hand-cursor
// decorator. Components are painted into images and driven by calling their
// handlers with made-up mouse events; no window is shown.
#include "app/BlinkButtonComponent.h"
#include "app/ComponentHelper.h"
#include "app/ExtendListBox.h"
#include "app/ExtendTableListBox.h"
#include "app/HandCursorDecorator.h"
#include "app/ImageDisplayComponent.h"
#include "app/ImageList.h"
#include "app/VolumeControlComponent.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
using Mods = juce::ModifierKeys;

// Modifier sets handed to the made-up events. kNone stands for a hover, or for a drag that arrives
// with no button held.
const Mods kLeft { Mods::leftButtonModifier };
const Mods kRight { Mods::rightButtonModifier };
const Mods kNone {};

// Position and mouse-down position are the same point and both times are now, so the event carries
// one click and no drag distance. Passing it straight to a handler skips JUCE's own dispatch: the
// component's enabled state is not checked first and no mouse listener is told. x and y are in the
// component's own coordinates.
juce::MouseEvent mouseEvent(juce::Component& c, float x, float y, Mods mods)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { x, y }, mods,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &c, &c, now, { x, y }, now, 1, false);
}

// A plain notched wheel turn in the vertical direction. deltaX stays zero, so a deltaY of 0 gives
// an event with no movement at all.
juce::MouseWheelDetails wheel(float deltaY)
{
    juce::MouseWheelDetails w {};
    w.deltaX = 0.0f;
    w.deltaY = deltaY;
    w.isReversed = false;
    w.isSmooth = false;
    w.isInertial = false;
    return w;
}

// The image starts fully transparent, so an alpha of 0 in the result means that neither the
// component nor its children painted there. Passing false to paintEntireComponent keeps the
// component's own alpha level in the result.
juce::Image render(juce::Component& c)
{
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(image);
    c.paintEntireComponent(g, false);
    return image;
}

juce::Image solidImage(int w, int h, juce::Colour colour)
{
    // The pixels may start uninitialised (false) because the clear on the next line covers the
    // whole image.
    juce::Image image(juce::Image::ARGB, w, h, false);
    image.clear(image.getBounds(), colour);
    return image;
}

// PNG is lossless, so a decoded picture has exactly the colour and size given here and tests can
// compare pixels for equality. The returned block is a copy that outlives the stream.
juce::MemoryBlock pngData(int w, int h, juce::Colour colour)
{
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(solidImage(w, h, colour), out);
    return out.getMemoryBlock();
}

juce::uint32 argb(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getARGB();
}

// Counts deliveries, not sends. A JUCE ChangeBroadcaster posts its message asynchronously and
// merges several pending ones into one, so tests using this call dispatchPendingMessages after
// each action to get an exact count.
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
};
} // namespace

//==============================================================================
// ImageDisplayComponent

TEST(ImageDisplay, ScalesToCoverAndCentresWithinTheComponent)
{
    // An image that fits the box in both directions keeps its size. Otherwise the larger of the
    // two ratios is used, so that both sides reach the box: 300x200 in 100x100 has ratios 1/3 and
    // 1/2, and 1/2 gives 150x100. The draw position is half the spare room, rounded down, or 0
    // when there is none: (101 - 50) / 2 = 25.
    struct Case
    {
        int boxW, boxH, imageW, imageH;
        int scaledW, scaledH;
        int drawX, drawY;
    };
    const Case cases[] = {
        { 100, 100, 50, 20, 50, 20, 25, 40 },    // smaller: kept, centred
        { 100, 100, 100, 100, 100, 100, 0, 0 },  // exactly the box
        { 100, 100, 100, 50, 100, 50, 0, 25 },   // as wide as the box, lower: kept, centred
        { 100, 100, 300, 200, 150, 100, 0, 0 },  // wider: height fits, width exceeds
        { 100, 100, 200, 400, 100, 200, 0, 0 },  // taller: width fits, height exceeds
        { 100, 50, 120, 40, 150, 50, 0, 0 },     // wider in one direction only: scaled up to cover
        { 100, 100, 40, 300, 100, 750, 0, 0 },   // narrow and tall
        { 101, 101, 50, 20, 50, 20, 25, 40 },    // odd room: integer halves
        // 100 / 161 * 161 is a hair under 100 in doubles: the copy still
        // reaches the box's right edge.
        { 100, 100, 161, 200, 100, 124, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String::formatted("box %dx%d image %dx%d", c.boxW, c.boxH, c.imageW, c.imageH)
                         .toStdString());
        // A red picture with a green block in its top-left fifth, so that the
        // drawn position shows which part of the picture is where.
        auto source = solidImage(c.imageW, c.imageH, juce::Colours::red);
        // The block is a fifth of each side, so after scaling it must cover a fifth of the copy:
        // 300 / 5 = 60 source pixels at 1/2 are 30, which is also 150 / 5.
        source.clear({ 0, 0, c.imageW / 5, c.imageH / 5 }, juce::Colours::lime);

        ImageDisplayComponent view;
        // The size has to be set before the image, because the scaled copy is made inside setImage
        // for the size the view has at that moment.
        view.setSize(c.boxW, c.boxH);
        view.setImage(new juce::Image(source), true);

        ASSERT_NE(view.getScaledImage(), nullptr);
        EXPECT_EQ(view.getScaledImage()->getWidth(), c.scaledW);
        EXPECT_EQ(view.getScaledImage()->getHeight(), c.scaledH);

        // Rescaled edges blend, so colours are probed a few pixels inside.
        const auto painted = render(view);
        // Classifies a pixel as transparent, red or green. A blend of the two colours gives '?',
        // which matches no expectation, so a probe that lands on a smeared edge fails instead of
        // passing by chance.
        const auto colourAt = [&](int x, int y) {
            const auto p = painted.getPixelAt(x, y);
            if (p.getAlpha() < 0xE0)
                return 'T';
            if (p.getRed() > 0xE0 && p.getGreen() < 0x20)
                return 'R';
            if (p.getGreen() > 0xE0 && p.getRed() < 0x20)
                return 'G';
            return '?';
        };
        const int markW = c.scaledW / 5, markH = c.scaledH / 5;
        // Last column and row that are both part of the copy and inside the box. For the 150x100
        // copy in a 100x100 box the copy would end at 149, but the view ends at 99.
        const int lastX = std::min(c.drawX + c.scaledW, c.boxW) - 1;
        const int lastY = std::min(c.drawY + c.scaledH, c.boxH) - 1;

        EXPECT_EQ(colourAt(c.drawX + 1, c.drawY + 1), 'G');
        // The block can be taller than the view: a 750 pixel high copy has a block of 150 rows,
        // and row 147 lies below the box, so the probe falls back to the last visible row, 99.
        EXPECT_EQ(colourAt(c.drawX + markW - 3, std::min(c.drawY + markH - 3, lastY)), 'G');
        EXPECT_EQ(colourAt(c.drawX + markW + 3, c.drawY + 1), 'R');
        EXPECT_EQ(colourAt(lastX - 1, lastY - 1), 'R');
        // A margin exists only when the copy is smaller than the box in that direction. Both sides
        // of it are probed, so a copy drawn one pixel off to the left or right is noticed.
        if (c.drawX > 0)
        {
            EXPECT_EQ(colourAt(c.drawX - 1, c.drawY + 1), 'T');
            EXPECT_EQ(colourAt(c.drawX + c.scaledW, c.drawY + 1), 'T');
        }
        if (c.drawY > 0)
        {
            EXPECT_EQ(colourAt(c.drawX + 1, c.drawY - 1), 'T');
            EXPECT_EQ(colourAt(c.drawX + 1, c.drawY + c.scaledH), 'T');
        }
    }
}

TEST(ImageDisplay, AVeryLongPictureIsCutToTheLengthThatCanBeShownInsteadOfScaledToBillionsOfPixels)
{
    // Covering the box scales the short side to the box; the long side then
    // grows by the same factor. Beyond 8192 pixels (or the box, if larger)
    // only the part from the top-left corner, the part that is drawn, is kept.
    struct Case
    {
        // The length limit is the larger of 8192 and the box's own side. For 65535x1 in 300x300
        // the factor is 300, which would give 19,660,500 columns; 8192 are kept. In a box 9000
        // wide, 10000x1 at factor 10 would be 100,000 wide and 9000 are kept.
        int boxW, boxH, imageW, imageH;
        int scaledW, scaledH;
    };
    const Case cases[] = {
        { 100, 100, 20000, 2, 8192, 100 },     // factor 50: a million pixels wide
        { 300, 300, 65535, 1, 8192, 300 },     // the largest picture a tag's image holds
        { 300, 300, 1, 65535, 300, 8192 },
        { 9000, 10, 10000, 1, 9000, 10 },      // the box itself is longer than the limit: it is filled
        { 100, 100, 400, 5, 8000, 100 },       // just under the limit: the whole picture, as before
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String::formatted("box %dx%d image %dx%d", c.boxW, c.boxH, c.imageW, c.imageH)
                         .toStdString());
        // Green along the first 4 % of the long side, red after it.
        const bool wide = c.imageW >= c.imageH;
        auto source = solidImage(c.imageW, c.imageH, juce::Colours::red);
        // std::max keeps the band at least one pixel long, since an integer division by 25 gives 0
        // for any side shorter than 25.
        source.clear(wide ? juce::Rectangle<int>(0, 0, std::max(1, c.imageW / 25), c.imageH)
                          : juce::Rectangle<int>(0, 0, c.imageW, std::max(1, c.imageH / 25)),
                     juce::Colours::lime);

        juce::Image scaled;
        ASSERT_TRUE(ImageDisplayComponent::scaleImageToCover(scaled, c.boxW, c.boxH, source));
        EXPECT_EQ(scaled.getWidth(), c.scaledW);
        EXPECT_EQ(scaled.getHeight(), c.scaledH);

        // The kept part is the picture's start at the same scale: the green
        // band keeps its scaled length (4 % of the uncut length).
        const int band = (int) ((wide ? (double) c.boxH / c.imageH * c.imageW : (double) c.boxW / c.imageW * c.imageH)
                                / 25);
        // Reads a pixel at position i of the long side, halfway across the short side, so that the
        // same checks serve wide and tall pictures and stay clear of the short side's edges.
        const auto along = [&](int i) {
            const int across = (wide ? c.scaledH : c.scaledW) / 2;
            return scaled.getPixelAt(wide ? i : across, wide ? across : i);
        };
        const int length = wide ? c.scaledW : c.scaledH;
        // Probes the middle of the green part that is still in the copy. For 400x5 the band is 20
        // * 400 / 25 = 320 pixels, so the probe is at 159; for 20000x2 the band is 40000, longer
        // than the copy, and the probe is at 8191 / 2 = 4095.
        EXPECT_GT(along(std::min(band - 2, length - 1) / 2).getGreen(), 0xE0);
        // Red can be expected only if the band ends inside the kept part. In the 9000 wide box the
        // band is 4000 long and the probe is at 4003 + 2500 = 6503. Had the whole picture been
        // squeezed into 9000 columns instead of cut, the band would be 360 long and the green
        // probe at 1999 would hit red.
        if (band + 3 < length)
        {
            EXPECT_GT(along(std::min(band + 3 + (length - band) / 2, length - 1)).getRed(), 0xE0);
        }
    }
}

TEST(ImageDisplay, ABoxOnePixelAcrossStillGetsACopy)
{
    // Covering a box one pixel across leaves a copy one pixel across.
    struct Case
    {
        // In the last row the ratios are 10 / 491 and 1 / 49. The second is slightly larger, so
        // the height becomes 1 and the width 491 / 49 = 10.02, rounded down to 10.
        int boxW, boxH, imageW, imageH;
        int scaledW, scaledH;
    };
    const Case cases[] = {
        { 1, 10, 2, 20, 1, 10 },
        { 10, 1, 20, 2, 10, 1 },
        // 1 / 49 * 49 falls just short of 1: the side must not floor to 0.
        { 1, 10, 49, 490, 1, 10 },
        { 10, 1, 491, 49, 10, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String::formatted("box %dx%d image %dx%d", c.boxW, c.boxH, c.imageW, c.imageH)
                         .toStdString());
        juce::Image scaled;
        ASSERT_TRUE(ImageDisplayComponent::scaleImageToCover(scaled, c.boxW, c.boxH,
                                                             solidImage(c.imageW, c.imageH, juce::Colours::red)));
        EXPECT_EQ(scaled.getWidth(), c.scaledW);
        EXPECT_EQ(scaled.getHeight(), c.scaledH);
        // Checks that the copy was really drawn into and not just allocated with the right size.
        EXPECT_GT(scaled.getPixelAt(0, 0).getRed(), 0xE0);
    }
}

TEST(ImageDisplay, NothingIsScaledForANullImageOrAnEmptyBox)
{
    const auto picture = solidImage(50, 20, juce::Colours::red);
    struct Case
    {
        // scaleImageToCover reports these inputs by returning false, so a caller can tell that it
        // has no copy to draw. Each row has a single reason to fail; the picture itself is valid
        // in the four rows about the box.
        const char* name;
        int boxW, boxH;
        bool nullImage;
    };
    const Case cases[] = {
        { "null image", 100, 100, true },
        { "no width", 0, 100, false },
        { "no height", 100, 0, false },
        { "negative width", -5, 100, false },
        { "negative height", 100, -5, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::Image scaled;
        EXPECT_FALSE(ImageDisplayComponent::scaleImageToCover(scaled, c.boxW, c.boxH,
                                                              c.nullImage ? juce::Image() : picture));

        // A view of that size keeps the image but has no copy to draw.
        ImageDisplayComponent view;
        // A view cannot have a negative size, so the negative rows become views of zero width or
        // height here. The negative numbers themselves are tested by the direct call above.
        view.setSize(std::max(c.boxW, 0), std::max(c.boxH, 0));
        if (! c.nullImage)
        {
            // The original is kept even though no copy could be made, so getImage and
            // getScaledImage can disagree: one gives the picture, the other null.
            view.setImage(new juce::Image(picture), true);
            EXPECT_NE(view.getImage(), nullptr);
            EXPECT_EQ(view.getScaledImage(), nullptr);
        }
    }
}

TEST(ImageDisplay, ShowsTheImageElseTheDefaultElseNothing)
{
    ImageDisplayComponent view;
    view.setSize(20, 20);
    // With neither image set the view paints nothing, not even a background, so whatever lies
    // behind it shows through.
    EXPECT_EQ(render(view).getPixelAt(10, 10).getAlpha(), 0);

    view.setDefaultImage(new juce::Image(solidImage(20, 20, juce::Colours::blue)), true);
    EXPECT_EQ(argb(render(view), 10, 10), 0xFF0000FFu);

    view.setImage(new juce::Image(solidImage(20, 20, juce::Colours::lime)), true);
    EXPECT_EQ(argb(render(view), 10, 10), 0xFF00FF00u);

    // Setting null drops the scaled copy as well. The default image set earlier was kept while the
    // other one hid it, and it shows again without being set a second time.
    view.setImage(nullptr, false);
    EXPECT_EQ(view.getScaledImage(), nullptr);
    EXPECT_EQ(argb(render(view), 10, 10), 0xFF0000FFu);
}

TEST(ImageDisplay, DeletesOnlyOwnedImagesAndKeepsAnImageSetTwice)
{
    // Each juce::Image handed over shares the pixels of `base`, so the pixel
    // data's reference count shows how many of them are still alive.
    const juce::Image base = solidImage(8, 8, juce::Colours::red);
    // The counts below are base itself plus each living juce::Image that shares its pixels, so the
    // test must start from exactly 1.
    ASSERT_EQ(base.getReferenceCount(), 1);

    ImageDisplayComponent view;
    view.setSize(10, 10);

    auto* owned = new juce::Image(base);
    // Passing true hands the pointer to the view, which then deletes it. The count of 2 is base
    // and this image: the view's scaled copy has pixels of its own, even though an 8x8 image in a
    // 10x10 view needs no scaling.
    view.setImage(owned, true);
    EXPECT_EQ(base.getReferenceCount(), 2);

    // The same owned image again must stay alive and shown.
    view.setImage(owned, true);
    // Deleting the old image without comparing pointers would free the very object just passed in;
    // the count would fall to 1 and the view would hold a dangling pointer.
    EXPECT_EQ(base.getReferenceCount(), 2);
    EXPECT_EQ(view.getImage(), owned);
    EXPECT_EQ(argb(render(view), 5, 5), 0xFFFF0000u);

    // This local shares the pixels too and raises the count to 3 until setImage replaces the owned
    // image. Back at 2, the holders are base and notOwned.
    juce::Image notOwned(base);
    view.setImage(&notOwned, false);
    EXPECT_EQ(base.getReferenceCount(), 2) << "the owned image was deleted, the new one kept";

    view.setImage(nullptr, false);
    EXPECT_EQ(base.getReferenceCount(), 2) << "an image that is not owned is never deleted";

    {
        // The two heap images raise the count to 4. The block's end destroys the view and must
        // bring it back to 2, so neither the default nor the shown image may be left behind.
        ImageDisplayComponent other;
        other.setSize(10, 10);
        other.setDefaultImage(new juce::Image(base), true);
        other.setImage(new juce::Image(base), true);
        EXPECT_EQ(base.getReferenceCount(), 4);
    }
    EXPECT_EQ(base.getReferenceCount(), 2) << "the destructor deletes both owned images";
}

TEST(ImageDisplay, ScalesOnlyWhenTheImageIsSet)
{
    ImageDisplayComponent view;

    // No size yet: no copy can be made and nothing is drawn.
    view.setImage(new juce::Image(solidImage(50, 50, juce::Colours::red)), true);
    EXPECT_EQ(view.getScaledImage(), nullptr);
    // Getting a size does not make the copy that setImage could not make earlier. The image has to
    // be set again after the resize.
    view.setSize(100, 100);
    EXPECT_EQ(view.getScaledImage(), nullptr);
    EXPECT_EQ(render(view).getPixelAt(50, 50).getAlpha(), 0);

    view.setImage(new juce::Image(solidImage(200, 200, juce::Colours::red)), true);
    ASSERT_NE(view.getScaledImage(), nullptr);
    EXPECT_EQ(view.getScaledImage()->getWidth(), 100);

    view.setSize(40, 40);
    // The copy is now wider than the view. An owner that resizes the view and wants a fitting
    // picture must set the image again.
    EXPECT_EQ(view.getScaledImage()->getWidth(), 100) << "a resize does not rescale";

    // Here the pointer is valid but the juce::Image behind it has no pixels, and the view must
    // treat that like having no image. The object is a local, so it is passed as not owned; the
    // view must not delete it.
    juce::Image nullImage;
    view.setImage(&nullImage, false);
    EXPECT_EQ(view.getScaledImage(), nullptr);
}

//==============================================================================
// VolumeControlComponent

TEST(VolumeControl, MouseMapsThePositionAndReportsOnlyChanges)
{
    enum Action { down, drag, up };
    // The steps run in order on one control, so each row starts from the value the previous one
    // left, and messages is a running total. A row cannot be moved or removed without adjusting
    // those after it.
    struct Step
    {
        Action action;
        float x;
        Mods mods;
        double value;
        int messages; // total so far
    };
    // The value is the position divided by the width of 200, held to 0..1: 50 / 200 = 0.25, 300 /
    // 200 is held at 1 and 199 / 200 = 0.995. A change and a message need the left button in the
    // event, on release too.
    const Step steps[] = {
        { down, 50, kLeft, 0.25, 1 },
        { down, 50, kLeft, 0.25, 1 },   // same place: no change, no message
        { drag, 300, kLeft, 1.0, 2 },   // beyond the right edge
        { drag, -20, kLeft, 0.0, 3 },   // beyond the left edge
        { down, 100, kRight, 0.0, 3 },  // right button: ignored
        { drag, 100, kNone, 0.0, 3 },   // no button: ignored
        { up, 150, kLeft, 0.75, 4 },    // release of the left button
        { up, 30, kRight, 0.75, 4 },
        { down, 199, kLeft, 0.995, 5 },
    };

    VolumeControlComponent volume;
    volume.setSize(200, 16);
    ChangeCounter counter;
    volume.addChangeListener(&counter);

    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto& s = steps[i];
        const auto e = mouseEvent(volume, s.x, 8, s.mods);
        if (s.action == down)
            volume.mouseDown(e);
        else if (s.action == drag)
            volume.mouseDrag(e);
        else
            volume.mouseUp(e);
        // Delivers the pending message now. Without this no message would arrive during the test,
        // and changes from several steps would be merged into one.
        volume.dispatchPendingMessages();

        EXPECT_DOUBLE_EQ(volume.getValue(), s.value);
        EXPECT_EQ(counter.count, s.messages);
    }
    volume.removeChangeListener(&counter);
}

TEST(VolumeControl, WheelStepsAndClamps)
{
    // The size of deltaY does not matter, only its sign: 0.2 and 0.1 both move the value by one
    // step of 0.01. Results are held to 0..1, so 0.995 + 0.01 ends at 1 and 0.004 - 0.01 at 0. A
    // message is due only when the value really moved.
    struct Case
    {
        double start;
        float deltaY;
        double expected;
        bool message;
    };
    const Case cases[] = {
        { 0.5, 0.2f, 0.51, true },
        { 0.5, -0.2f, 0.49, true },
        { 0.995, 0.1f, 1.0, true },  // clamped
        { 1.0, 0.1f, 1.0, false },
        { 0.0, -0.1f, 0.0, false },
        { 0.004, -0.1f, 0.0, true },
        { 0.5, 0.0f, 0.5, false },   // horizontal wheel only
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.start).toStdString() + " by " + juce::String(c.deltaY).toStdString());
        VolumeControlComponent volume;
        volume.setSize(200, 16);
        volume.setValue(c.start);
        // Any message caused by setting the start value is delivered before the counter is added,
        // so the count below belongs to the wheel alone.
        volume.dispatchPendingMessages();
        ChangeCounter counter;
        volume.addChangeListener(&counter);

        volume.mouseWheelMove(mouseEvent(volume, 10, 8, kNone), wheel(c.deltaY));
        volume.dispatchPendingMessages();

        // Compared with a tolerance because 0.01 has no exact binary form and adding it can leave
        // a rounding error in the last digits.
        EXPECT_NEAR(volume.getValue(), c.expected, 1e-12);
        EXPECT_EQ(counter.count, c.message ? 1 : 0);
        volume.removeChangeListener(&counter);
    }
}

TEST(VolumeControl, SetValueClampsToTheRange)
{
    VolumeControlComponent volume;
    EXPECT_EQ(volume.getMinimum(), 0.0);
    EXPECT_EQ(volume.getMaximum(), 1.0);
    EXPECT_EQ(volume.getStep(), 0.01);

    volume.setValue(-3.0);
    EXPECT_EQ(volume.getValue(), 0.0);
    volume.setValue(7.0);
    EXPECT_EQ(volume.getValue(), 1.0);
    // NaN compares false with everything, so a clamp made of plain comparisons could let it
    // through into the value. The result has to be 1.0, the value stored just before.
    volume.setValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(volume.getValue(), 1.0);
}

TEST(VolumeControl, ZeroWidthIgnoresTheMouse)
{
    // A control of no width has no position for any point of the mouse, on
    // it or either side of it.
    for (float x : { 0.0f, 5.0f, -5.0f })
    {
        // Dividing these positions by a width of 0 would give NaN for 0, plus infinity for 5 and
        // minus infinity for -5. The last two would clamp to 1 and 0, so the three positions
        // together cover each wrong value that could replace 0.4.
        SCOPED_TRACE(x);
        VolumeControlComponent volume;
        volume.setSize(0, 16);
        volume.setValue(0.4);
        volume.mouseDown(mouseEvent(volume, x, 8, kLeft));
        volume.mouseDrag(mouseEvent(volume, x, 8, kLeft));
        EXPECT_EQ(volume.getValue(), 0.4);
    }
}

TEST(VolumeControl, PaintsTrackAndLevel)
{
    VolumeControlComponent volume;
    volume.setSize(200, 11); // bar rows 4..6
    // 0.505 * 200 = 101, so columns 0 to 100 show the level and column 101 is the first of the
    // track. The probes at 100 and 101 sit on both sides of that border.
    volume.setValue(0.505);  // 101 pixels of level

    const auto painted = render(volume);
    EXPECT_EQ(argb(painted, 0, 4), VolumeControlComponent::levelColour);
    EXPECT_EQ(argb(painted, 100, 6), VolumeControlComponent::levelColour);
    EXPECT_EQ(argb(painted, 101, 5), VolumeControlComponent::trackColour);
    EXPECT_EQ(argb(painted, 199, 5), VolumeControlComponent::trackColour);
    // Rows 3 and 7 are the neighbours of the three-row bar. They must stay transparent, since the
    // control paints no background of its own.
    EXPECT_EQ(painted.getPixelAt(50, 3).getAlpha(), 0);
    EXPECT_EQ(painted.getPixelAt(50, 7).getAlpha(), 0);
}

//==============================================================================
// BlinkButtonComponent

namespace
{
// Records the button's pressed state at every change message.
struct PressRecorder : juce::ChangeListener
{
    // The state is read when the message arrives, not when it was sent. If a press and its release
    // were merged into one message, just a single false would be recorded. The tests never
    // dispatch pending messages, so they also require the button to deliver each one at once.
    BlinkButtonComponent& button;
    std::vector<bool> pressedAtMessage;
    // Registers itself for its whole lifetime and unregisters in the destructor, so the button
    // must outlive the recorder.
    explicit PressRecorder(BlinkButtonComponent& b) : button(b) { button.addChangeListener(this); }
    ~PressRecorder() override { button.removeChangeListener(this); }
    void changeListenerCallback(juce::ChangeBroadcaster*) override { pressedAtMessage.push_back(button.isPressed()); }
};
} // namespace

TEST(BlinkButton, PressAndReleaseEachReachTheOwnerWithTheirState)
{
    BlinkButtonComponent button;
    button.setSize(40, 30);
    PressRecorder recorder(button);

    // The press carries right button and shift, the release below just the right button. The two
    // flags describe the press and are still set after the release, so an owner can ask for them
    // while handling either message.
    button.mouseDown(mouseEvent(button, 5, 5, Mods(Mods::rightButtonModifier | Mods::shiftModifier)));
    button.mouseUp(mouseEvent(button, 5, 5, kRight));
    EXPECT_EQ(recorder.pressedAtMessage, (std::vector<bool> { true, false }));
    EXPECT_TRUE(button.wasShiftDown());
    EXPECT_TRUE(button.wasRightButtonDown());

    button.mouseDown(mouseEvent(button, 5, 5, kLeft));
    EXPECT_TRUE(button.isPressed());
    // A new press replaces both flags; nothing remains from the shift and right-button press
    // before it.
    EXPECT_FALSE(button.wasShiftDown());
    EXPECT_FALSE(button.wasRightButtonDown());
    EXPECT_EQ(recorder.pressedAtMessage.size(), 3u);
}

// A button inside a parent (which can disable it), with its owner.
struct ButtonInParent
{
    ButtonInParent()
    {
        parent.setSize(100, 100);
        button.setSize(40, 30);
        parent.addAndMakeVisible(button);
    }
    // The order of the members matters. They are destroyed from last to first, so the recorder
    // unregisters while the button still exists, and the button leaves the parent before the
    // parent goes. The structured bindings in the tests also take the members in this order.
    juce::Component parent;
    BlinkButtonComponent button;
    PressRecorder recorder { button };
};

TEST(BlinkButton, DisabledButtonIgnoresTheMouseAndIsDrawnFaded)
{
    ButtonInParent f;
    auto& [parent, button, recorder] = f;

    // JUCE counts a component as disabled when any of its parents is, so the button must ask for
    // that combined state and not just look at its own switch.
    parent.setEnabled(false); // disabled through its parent
    button.mouseEnter(mouseEvent(button, 5, 5, kNone));
    button.mouseDown(mouseEvent(button, 5, 5, kLeft));
    EXPECT_FALSE(button.isPressed());
    EXPECT_FALSE(button.isMouseOverButton());
    EXPECT_TRUE(recorder.pressedAtMessage.empty());

    const auto faded = render(button);
    // 0.3 * 255 = 76.5, and the tolerance accepts 75 to 78 whichever way the blend rounds. The
    // pixel lies on the background, which is opaque when the button is enabled.
    EXPECT_NEAR(faded.getPixelAt(20, 2).getAlpha(), 0.3 * 255, 1.5);

    parent.setEnabled(true);
    // The second way to disable the button, with the parent enabled again: its own switch must be
    // enough to ignore a press.
    button.setButtonEnabled(false);
    button.mouseDown(mouseEvent(button, 5, 5, kLeft));
    EXPECT_FALSE(button.isPressed());

    button.setButtonEnabled(true);
    EXPECT_EQ(render(button).getPixelAt(20, 2).getAlpha(), 255);
}

TEST(BlinkButton, PressHeldWhileTheButtonIsDisabledIsStillReleased)
{
    ButtonInParent f;
    auto& [parent, button, recorder] = f;

    // Both rounds use the same button, so the recorder is cleared at the start and both switches
    // are turned on again at the end. A disabled button left over from the first round would
    // ignore the second round's press.
    for (const bool throughParent : { false, true })
    {
        SCOPED_TRACE(throughParent ? "disabled through its parent" : "disabled itself");
        recorder.pressedAtMessage.clear();
        button.mouseDown(mouseEvent(button, 5, 5, kLeft));
        if (throughParent)
            parent.setEnabled(false);
        else
            button.setButtonEnabled(false);
        // A press is refused while disabled, but the release of a press that was already accepted
        // must go through. Otherwise the button would stay pressed and the owner, having seen the
        // press, would never be told that it ended.
        button.mouseUp(mouseEvent(button, 5, 5, kLeft));
        EXPECT_FALSE(button.isPressed());
        EXPECT_EQ(recorder.pressedAtMessage, (std::vector<bool> { true, false }));

        // A release without a press (still disabled) tells the owner nothing.
        button.mouseUp(mouseEvent(button, 5, 5, kLeft));
        EXPECT_EQ(recorder.pressedAtMessage.size(), 2u);
        parent.setEnabled(true);
        button.setButtonEnabled(true);
    }
}

TEST(BlinkButton, BackgroundFollowsTheState)
{
    // "left": the mouse came over the button and went away again.
    struct Case
    {
        // The flags are applied in the order lit, over, left, pressed. Lit and pressed both give
        // the lit colour and win over the mouse-over colour, which in turn wins over idle.
        bool lit, over, left, pressed;
        juce::uint32 expected;
    };
    // A colour of its own for the lit look shows that setLitColour is used, and not a built-in lit
    // colour.
    const juce::uint32 customLit = 0xFF10E020;
    const Case cases[] = {
        { false, false, false, false, BlinkButtonComponent::idleColour },
        { false, true, false, false, BlinkButtonComponent::mouseOverColour },
        { false, true, true, false, BlinkButtonComponent::idleColour },
        { false, true, false, true, customLit },
        { true, false, false, false, customLit },
        { true, true, false, false, customLit },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "lit " << c.lit << " over " << c.over << " left " << c.left
                                        << " pressed " << c.pressed);
        BlinkButtonComponent button;
        button.setSize(40, 30);
        button.setLitColour(juce::Colour(customLit));
        button.setLit(c.lit);
        if (c.over)
            button.mouseEnter(mouseEvent(button, 5, 5, kNone));
        if (c.left)
            button.mouseExit(mouseEvent(button, 45, 5, kNone));
        if (c.pressed)
            button.mouseDown(mouseEvent(button, 5, 5, kLeft));
        EXPECT_EQ(button.isMouseOverButton(), c.over && ! c.left);
        EXPECT_EQ(argb(render(button), 1, 1), c.expected);
    }
}

TEST(BlinkButton, DrawsTheIdleOrActiveImageCentred)
{
    BlinkButtonComponent button;
    button.setSize(41, 31); // image at (20 - 5, 15 - 5)
    // The first image is the active one (red), the second the idle one (lime). The probes below
    // depend on that order.
    button.setImages(solidImage(10, 10, juce::Colours::red), solidImage(10, 10, juce::Colours::lime));

    auto painted = render(button);
    EXPECT_EQ(argb(painted, 15, 10), 0xFF00FF00u) << "idle image when idle";
    // A 10x10 image placed at (15, 10) ends at (24, 19). These two corners are its own pixels, and
    // the points one column outside them must show the background.
    EXPECT_EQ(argb(painted, 24, 19), 0xFF00FF00u);
    EXPECT_EQ(argb(painted, 14, 10), BlinkButtonComponent::idleColour);
    EXPECT_EQ(argb(painted, 25, 19), BlinkButtonComponent::idleColour);

    button.mouseEnter(mouseEvent(button, 5, 5, kNone));
    EXPECT_EQ(argb(render(button), 15, 10), 0xFFFF0000u) << "active image under the mouse";

    button.mouseExit(mouseEvent(button, 5, 5, kNone));
    button.setLit(true);
    EXPECT_EQ(argb(render(button), 15, 10), 0xFFFF0000u) << "active image when lit";
}

TEST(BlinkButton, BlinkingAlternatesTheLitLookEveryPeriod)
{
    BlinkButtonComponent button;
    EXPECT_EQ(button.getBlinkPeriod(), 500);
    EXPECT_FALSE(button.isShownLit());

    button.setBlinking(true);
    EXPECT_TRUE(button.isTimerRunning());
    // The interval is 33 ms, and each callback adds exactly 33 to the elapsed time without reading
    // a clock. That is why the test can call timerCallback itself and get exact numbers.
    EXPECT_EQ(button.getTimerInterval(), 33);
    EXPECT_EQ(button.getElapsedBlinkTime(), 0);

    // (ticks so far, elapsed ms, shown lit)
    struct Tick
    {
        // The button is shown lit while elapsed / 500, rounded down, is even. 15 ticks are 495 ms,
        // period 0, lit; 16 ticks are 528 ms, period 1, dark; 31 ticks are 1023 ms, period 2, lit
        // again; 46 ticks are 1518 ms, period 3, dark.
        int ticks, elapsed;
        bool shownLit;
    };
    const Tick ticks[] = { { 0, 0, true }, { 15, 495, true }, { 16, 528, false },
                           { 30, 990, false }, { 31, 1023, true }, { 46, 1518, false } };
    // Carried over from row to row, since ticks in the table counts from the start of the blinking
    // and not from the previous row.
    int done = 0;
    for (const auto& t : ticks)
    {
        while (done < t.ticks)
        {
            button.timerCallback();
            ++done;
        }
        SCOPED_TRACE(t.ticks);
        EXPECT_EQ(button.getElapsedBlinkTime(), t.elapsed);
        EXPECT_EQ(button.isShownLit(), t.shownLit);
    }

    // Switching it on again while on changes nothing.
    button.setBlinking(true);
    EXPECT_EQ(button.getElapsedBlinkTime(), 1518);

    button.setBlinking(false);
    EXPECT_FALSE(button.isTimerRunning());
    // Stopping returns to the plain lit flag, which is still false here, whatever phase the blink
    // was in.
    EXPECT_FALSE(button.isShownLit());
    button.setLit(true);
    EXPECT_TRUE(button.isShownLit());

    button.setBlinking(true);
    EXPECT_EQ(button.getElapsedBlinkTime(), 0) << "a new blink starts from the beginning";
}

TEST(BlinkButton, LongBlinkingKeepsItsPhase)
{
    // The elapsed time wraps so that it never overflows; the lit look goes
    // on as if it had counted on: lit in even 500 ms periods.
    BlinkButtonComponent button;
    button.setBlinking(true);
    // Counts the same time without wrapping, as the reference for the phase.
    long long unwrapped = 0;
    int wraps = 0;
    for (int tick = 1; tick <= 70000; ++tick)
    {
        const int before = button.getElapsedBlinkTime();
        button.timerCallback();
        unwrapped += 33;
        // The elapsed time grows at every tick, so a smaller value than before means that it
        // wrapped.
        if (button.getElapsedBlinkTime() < before)
            ++wraps;
        ASSERT_GE(button.getElapsedBlinkTime(), 0) << tick;
        ASSERT_LT(button.getElapsedBlinkTime(), 1000000) << tick;
        // The wrap has to keep the remainder. Tick 30304 reaches 1,000,032 ms, and starting again
        // at 0 instead of 32 would go wrong 15 ticks later: the true time is then 1,000,527 ms, a
        // dark period, while the count would be 495, still lit.
        ASSERT_EQ(button.isShownLit(), (unwrapped / 500) % 2 == 0) << tick;
    }
    // 70000 * 33 = 2,310,000 ms, which passes the limit of 1,000,000 twice. This also proves that
    // the loop ran long enough to test the wrap.
    EXPECT_EQ(wraps, 2);
    button.setBlinking(false);
}

TEST(BlinkButton, CaptionIsBlackUnlessIdle)
{
    // A red caption: drawn red while idle, black over the mouse-over and
    // lit backgrounds.
    struct Case
    {
        const char* what;
        bool over, lit;
        bool redText;
    };
    const Case cases[] = {
        { "idle", false, false, true },
        { "mouse over", true, false, false },
        { "lit", false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        BlinkButtonComponent button;
        button.setSize(80, 30);
        // Several wide letters with upright strokes give enough pixels in the pure text colour;
        // thin text might consist largely of blended edges.
        button.setText("MMMM");
        button.setTextColour(juce::Colours::red);
        // White cannot be mistaken for black or red text in the counts below.
        button.setLitColour(juce::Colours::white);
        button.setLit(c.lit);
        if (c.over)
            button.mouseEnter(mouseEvent(button, 5, 5, kNone));
        const auto image = render(button);

        // Both limits are strict, so blended pixels at the edges of the letters mostly fall into
        // neither count. More than 20 pixels of a colour therefore means real strokes of it, and
        // none at all means that the caption was not drawn in it.
        int red = 0, black = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 80; ++x)
            {
                const auto p = image.getPixelAt(x, y);
                if (p.getRed() > 150 && p.getGreen() < 80 && p.getBlue() < 80)
                    ++red;
                if (p.getRed() < 20 && p.getGreen() < 20 && p.getBlue() < 20)
                    ++black;
            }
        if (c.redText)
        {
            EXPECT_GT(red, 20);
        }
        else
        {
            EXPECT_EQ(red, 0);
            EXPECT_GT(black, 20);
        }
        // Outside the centred text only the background shows.
        EXPECT_EQ(argb(image, 1, 1), c.lit ? 0xFFFFFFFFu
                                           : (c.over ? BlinkButtonComponent::mouseOverColour
                                                     : BlinkButtonComponent::idleColour));
    }
}

TEST(BlinkButton, ACaptionTooLongForTheButtonEndsInDots)
{
    // The caption is cut to the glyphs that fit and ends in "...": the right
    // end of the drawn text is dots on the baseline, not the full-height
    // stroke of an "M" cut off without a sign that text is missing.
    BlinkButtonComponent button;
    button.setSize(60, 30);
    button.setText("MMMMMMMMMMMMMMMM");
    button.setTextColour(juce::Colours::red);
    const auto image = render(button);

    // Compares red with green instead of testing for pure red, so that the partly blended edges of
    // a small dot still count as text. The grey levels of a background have no such difference.
    auto isText = [&](int x, int y) {
        const auto p = image.getPixelAt(x, y);
        return p.getRed() > p.getGreen() + 60;
    };
    // The start values lie outside the image, so the first text pixel replaces all of them, and
    // right stays -1 if no text was drawn.
    int top = 30, bottom = -1, right = -1;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 60; ++x)
            if (isText(x, y))
            {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0) << "no caption drawn";
    // With text only a few rows high the middle row would not separate a dot from a full stroke,
    // and the last check would mean nothing.
    ASSERT_GT(bottom - top, 4);

    // The highest text row in the rightmost text column. If the text spans rows 10 to 20, an "M"
    // there starts at about row 10, while a dot on the baseline starts below the middle row, 15.
    int rightTop = 30;
    for (int y = 0; y < 30; ++y)
        if (isText(right, y))
            rightTop = std::min(rightTop, y);
    EXPECT_GT(rightTop, (top + bottom) / 2) << "text from row " << top << " to " << bottom << ", its right end from row "
                                            << rightTop;
}

//==============================================================================
// ComponentHelper

namespace
{
// Replaces the per-tick work with a counter, which shows that timerCallback calls the virtual
// update and that a derived class needs to override nothing else.
struct CountingHelper : ComponentHelper
{
    int updates = 0;
    void update() override { ++updates; }
};
} // namespace

TEST(ComponentHelperTimer, FrameRateIsClampedAndGivesThePeriod)
{
    struct Case
    {
        // The rate is held to 1..60 frames a second and the period is 1000 / rate in whole
        // milliseconds, rounded down: 1000 / 30 gives 33 and 1000 / 60 gives 16. NaN ends at the
        // lower limit, so the period cannot become zero or undefined.
        double requested, stored;
        int periodMs;
    };
    const Case cases[] = {
        { 0.0, 1.0, 1000 }, { -5.0, 1.0, 1000 }, { 0.5, 1.0, 1000 }, { 25.0, 25.0, 40 },
        { 30.0, 30.0, 33 }, { 60.0, 60.0, 16 }, { 100.0, 60.0, 16 },
        { std::numeric_limits<double>::quiet_NaN(), 1.0, 1000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.requested);
        ComponentHelper helper;
        helper.setFrameRate(c.requested);
        EXPECT_EQ(helper.getFrameRate(), c.stored);
        EXPECT_FALSE(helper.isTimerRunning()) << "a stopped timer stays stopped";
        // Starting works with no component attached, and it uses the rate stored beforehand.
        helper.start();
        EXPECT_EQ(helper.getTimerInterval(), c.periodMs);
    }
}

TEST(ComponentHelperTimer, RunningTimerTakesTheNewRateAndAttachResetsIt)
{
    juce::Component view;
    CountingHelper helper;
    helper.setFrameRate(10.0);
    helper.attach(&view);
    // attach puts the rate back to 30, so the 10 set before it is lost. A caller that wants
    // another rate has to set it after attaching.
    EXPECT_EQ(helper.getFrameRate(), 30.0);
    EXPECT_EQ(helper.getAttachedComponent(), &view);

    helper.start();
    EXPECT_EQ(helper.getTimerInterval(), 33);
    // While the timer runs, a new rate takes effect at once and needs no stop and start. 100 is
    // held to 60, hence 16 ms.
    helper.setFrameRate(100.0);
    EXPECT_EQ(helper.getTimerInterval(), 16);
    helper.stop();
    EXPECT_FALSE(helper.isTimerRunning());

    helper.timerCallback();
    helper.timerCallback();
    EXPECT_EQ(helper.updates, 2) << "each tick goes through update";

    helper.setFlags(0x5a);
    EXPECT_EQ(helper.getFlags(), 0x5a);
}

TEST(ComponentHelperTimer, ForgetsADeletedComponent)
{
    ComponentHelper helper;
    auto view = std::make_unique<juce::Component>();
    helper.attach(view.get());
    // Nobody tells the helper to detach; its link to the component must become null by itself when
    // the component is deleted.
    view.reset();
    EXPECT_EQ(helper.getAttachedComponent(), nullptr);
    helper.timerCallback(); // must not touch the deleted component
}

//==============================================================================
// ImageList

TEST(ImageListLookup, FirstElementOfAnIdWinsAndUnknownIdsGiveTheEmptyImage)
{
    // The three pictures differ in size as well as colour, so a width alone tells which of them a
    // lookup returned.
    const auto red = pngData(2, 2, juce::Colours::red);
    const auto green = pngData(4, 1, juce::Colours::lime);
    const auto blue = pngData(3, 3, juce::Colours::blue);
    // Just the first bytes of a PNG signature, so there is no picture to decode. Such an element
    // must give a null image and no error.
    const unsigned char tiny[] = { 0x89, 'P', 'N', 'G' };

    ImageList list;
    list.addImage(3, red.getData(), red.getSize());
    list.addImage(7, green.getData(), green.getSize());
    list.addImage(3, blue.getData(), blue.getSize());
    list.addImage(9, tiny, sizeof(tiny));
    // The size claims 100 bytes behind a null pointer; the pointer has to be checked before
    // anything is read.
    list.addImage(10, nullptr, 100);
    // The second element with id 3 and the two without a usable picture are counted too. Adding
    // neither rejects nor replaces, so this number can be larger than the number of ids that give
    // an image.
    ASSERT_EQ(list.getNumImages(), 5);

    EXPECT_EQ(list.getImage(3).getWidth(), 2);
    EXPECT_EQ(list.getImage(3).getPixelAt(0, 0).getARGB(), 0xFFFF0000u);
    EXPECT_EQ(list.getImage(7).getWidth(), 4);
    EXPECT_EQ(list.getImage(7).getHeight(), 1);
    EXPECT_TRUE(list.getImage(9).isNull());
    EXPECT_TRUE(list.getImage(10).isNull());

    // Held by reference, because the check below compares addresses: every unknown id must lead to
    // the same shared object, not to a fresh temporary whose reference would dangle.
    const juce::Image& missing = list.getImage(42);
    EXPECT_TRUE(missing.isNull());
    EXPECT_EQ(&missing, &list.getImage(-1)) << "one empty image for every unknown id";
}

TEST(ImageListLookup, CopiedElementKeepsIdAndImage)
{
    const auto red = pngData(2, 2, juce::Colours::red);
    ImageListElement original(5, red.getData(), red.getSize());
    ImageListElement copy(original);
    EXPECT_EQ(copy.getId(), 5);
    EXPECT_EQ(copy.getImage().getPixelAt(1, 1).getARGB(), 0xFFFF0000u);
}

//==============================================================================
// ExtendListBox and ExtendTableListBox

namespace
{
struct Rows : juce::ListBoxModel
{
    int getNumRows() override { return 100; }
    void paintListBoxItem(int, juce::Graphics&, int, int, bool) override {}
};

// By default a JUCE component passes a wheel event it does not use on to its parent. As the parent
// of the list, this one shows whether the event was passed on or swallowed.
struct WheelRecorder : juce::Component
{
    int wheelEvents = 0;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheelEvents; }
};

// The same list in the same parent for any list box type, so that the extended box and JUCE's own
// can be compared on equal terms.
template <typename ListBoxType>
struct WheelFixture
{
    Rows rows;
    WheelRecorder parent;
    // The list keeps the address of rows, so rows must be declared before it: it is then built
    // earlier and destroyed later than the list.
    ListBoxType list { "BrowseList", &rows };
    WheelFixture()
    {
        parent.setSize(200, 200);
        list.setRowHeight(20);
        list.setBounds(0, 0, 100, 100); // 5 of 100 rows: the list can scroll
        parent.addAndMakeVisible(list);
        // Makes the list read the row count now. 100 rows of 20 pixels are 2000 pixels of content
        // in a view of 100, so a wheel turn has somewhere to go.
        list.updateContent();
    }
};
} // namespace

TEST(ExtendListBoxWheel, WheelOnTheListBoxItselfIsDropped)
{
    WheelFixture<ExtendListBox> extended;
    extended.list.mouseWheelMove(mouseEvent(extended.list, 50, 50, kNone), wheel(-1.0f));
    EXPECT_EQ(extended.list.getVerticalScrollBar().getCurrentRangeStart(), 0.0);
    EXPECT_EQ(extended.list.getViewport()->getViewPositionY(), 0);
    // The event is dropped altogether: the list does not scroll, and the parent does not get it to
    // scroll something else.
    EXPECT_EQ(extended.parent.wheelEvents, 0);

    // The base list box would scroll for the same event.
    WheelFixture<juce::ListBox> plain;
    plain.list.mouseWheelMove(mouseEvent(plain.list, 50, 50, kNone), wheel(-1.0f));
    // Shows that the event and the set-up are able to scroll a list, so the zeros above come from
    // ExtendListBox and not from an event without effect.
    EXPECT_GT(plain.list.getVerticalScrollBar().getCurrentRangeStart(), 0.0);
}

TEST(ExtendListBoxWheel, RowsStillScrollThroughTheViewport)
{
    WheelFixture<ExtendListBox> extended;
    auto* viewport = extended.list.getViewport();
    // The viewport is a child of the list box and handles the wheel itself. Dropping the event in
    // the list box therefore does not stop scrolling over the rows.
    viewport->mouseWheelMove(mouseEvent(*viewport, 50, 50, kNone), wheel(-1.0f));
    EXPECT_GT(viewport->getViewPositionY(), 0);
    EXPECT_EQ(extended.parent.wheelEvents, 0);
}

TEST(ExtendTableListBoxBasics, ConstructsLikeItsBase)
{
    // Declared before the table because the table keeps a pointer to it and must be destroyed
    // first.
    struct TableRows : juce::TableListBoxModel
    {
        int getNumRows() override { return 3; }
        void paintRowBackground(juce::Graphics&, int, int, int, bool) override {}
        void paintCell(juce::Graphics&, int, int, int, int, bool) override {}
    } model;

    ExtendTableListBox table("vxTable", &model);
    EXPECT_EQ(table.getName(), "vxTable");
    EXPECT_EQ(table.getModel(), &model);
    EXPECT_NE(dynamic_cast<juce::TableListBox*>(&table), nullptr);
}

//==============================================================================
// Hand cursors

TEST(HandCursor, MakesTwoHandCursorsAndTheDefaultForAnythingElse)
{
    // Index 0 is the open hand and 1 the grabbing hand, the same numbers getHandCursor takes in
    // the tests below. Other values, negative ones included, give the normal cursor.
    EXPECT_NE(makeHandCursor(0), juce::MouseCursor::NormalCursor);
    EXPECT_NE(makeHandCursor(1), juce::MouseCursor::NormalCursor);
    for (int which : { -1, 2, 100 })
        EXPECT_EQ(makeHandCursor(which), juce::MouseCursor::NormalCursor) << which;
}

TEST(HandCursor, PressShowsTheGrabbingHandAndReleaseTheOpenHand)
{
    juce::Component target;
    target.setSize(50, 50);
    {
        HandCursorDecorator decorator;
        decorator.attach(&target);
        EXPECT_EQ(decorator.getComponent(), &target);
        // Attaching sets the open hand at once, before any mouse event.
        EXPECT_EQ(target.getMouseCursor(), decorator.getHandCursor(0));

        decorator.mouseDown(mouseEvent(target, 5, 5, kLeft));
        EXPECT_EQ(target.getMouseCursor(), decorator.getHandCursor(1));
        decorator.mouseUp(mouseEvent(target, 5, 5, kLeft));
        EXPECT_EQ(target.getMouseCursor(), decorator.getHandCursor(0));
    }
    // The inner block destroys the decorator while target lives on. Its destructor has to give the
    // normal cursor back, or the component would keep a hand that nothing updates any more.
    EXPECT_EQ(target.getMouseCursor(), juce::MouseCursor::NormalCursor) << "destroyed while attached";
}

TEST(HandCursor, PressOnAChildOfTheComponentShowsTheGrabbingHand)
{
    // A real press and release through the window's peer on a child that
    // covers the decorated component.
    juce::Component target;
    juce::Component child;
    target.setBounds(0, 0, 60, 60);
    // The child covers 10 to 49 in both directions, so the point (30, 30) used below is on it and
    // JUCE delivers the press to the child, not to target. The decorator hears of it only if it
    // also listens to the events of nested children.
    child.setBounds(10, 10, 40, 40);
    target.addAndMakeVisible(child);
    // A component has a peer of its own only once it is on the desktop, and the peer is the entry
    // point for the events sent below.
    target.addToDesktop(0);
    target.setVisible(true);
    auto* peer = target.getPeer();
    ASSERT_NE(peer, nullptr);

    HandCursorDecorator decorator;
    decorator.attach(&target);
    const juce::Point<float> onChild(30.0f, 30.0f);
    const auto now = juce::Time::currentTimeMillis();
    // Feeds an event in where the platform's window code would, so JUCE itself finds the component
    // under the point and works out from the change of buttons whether it is a move, a press or a
    // release.
    const auto send = [&](juce::ModifierKeys mods, juce::int64 time) {
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, onChild, mods, 0.0f, 0.0f, time);
    };
    // First a move without buttons, so that the mouse is over the child before it is pressed. The
    // times rise by 1 ms to keep the events in order.
    send(juce::ModifierKeys(), now);
    send(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), now + 1);
    EXPECT_EQ(target.getMouseCursor(), decorator.getHandCursor(1));
    send(juce::ModifierKeys(), now + 2);
    EXPECT_EQ(target.getMouseCursor(), decorator.getHandCursor(0));

    // Detached while target still has its window, so the decorator is out of the way before the
    // window is removed.
    decorator.detach();
    target.removeFromDesktop();
}

TEST(HandCursor, ForgetsAComponentBeingDeleted)
{
    HandCursorDecorator decorator;
    auto target = std::make_unique<juce::Component>();
    decorator.attach(target.get());
    // The component is deleted without a detach. The decorator must drop its pointer in time, as
    // its own destructor runs later and would otherwise touch freed memory.
    target.reset();
    EXPECT_EQ(decorator.getComponent(), nullptr);

    // Moving to another component leaves the first one with the default cursor.
    juce::Component first, second;
    decorator.attach(&first);
    // Attaching to a second component has to undo the first attachment completely. Both components
    // are declared after the decorator and so destroyed before it, which means that second goes
    // away while still attached.
    decorator.attach(&second);
    EXPECT_EQ(first.getMouseCursor(), juce::MouseCursor::NormalCursor);
    EXPECT_EQ(second.getMouseCursor(), decorator.getHandCursor(0));
}
