#include "app/ImageDisplayComponent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

ImageDisplayComponent::ImageDisplayComponent() = default;

ImageDisplayComponent::~ImageDisplayComponent()
{
    setImage(nullptr, false);
    setDefaultImage(nullptr, false);
}

bool ImageDisplayComponent::scaleImageToCover(juce::Image& out, int boxWidth, int boxHeight,
                                              const juce::Image& source)
{
    if (source.isNull() || boxWidth <= 0 || boxHeight <= 0)
        return false;

    const int w = source.getWidth();
    const int h = source.getHeight();

    if (w <= boxWidth && h <= boxHeight)
    {
        out = source.createCopy();
        return out.isValid();
    }

    // The side that is shorter relative to the box becomes the box's own
    // length and the other is scaled in whole numbers: in doubles,
    // w * (boxWidth / w) can come out just below boxWidth, and the floor then
    // leaves the copy a pixel short of the box (no copy at all for a box one
    // pixel across).
    const bool fitHeight = (std::int64_t) w * boxHeight > (std::int64_t) boxWidth * h;
    const double factor = fitHeight ? (double) boxHeight / (double) h : (double) boxWidth / (double) w;
    const double scaledWidth = fitHeight ? (double) ((std::int64_t) w * boxHeight / h) : (double) boxWidth;
    const double scaledHeight = fitHeight ? (double) boxHeight : (double) ((std::int64_t) h * boxWidth / w);

    if (scaledWidth < 1.0 || scaledHeight < 1.0)
        return false;

    // A picture much longer one way than the other covers the box with a copy
    // whose long side is the box times that ratio: an embedded 65535 x 1
    // picture would ask for billions of pixels. The copy is drawn from its
    // top-left corner, so a long side beyond kMaxScaledSide (or the box, if
    // larger) is never seen: only the part of the picture that lands inside
    // that length is rescaled. Ordinary pictures are not affected.
    constexpr double kMaxScaledSide = 8192.0;
    const double widthLimit = std::max(kMaxScaledSide, (double) boxWidth);
    const double heightLimit = std::max(kMaxScaledSide, (double) boxHeight);
    juce::Rectangle<int> part = source.getBounds();
    if (scaledWidth > widthLimit)
        part.setWidth(juce::jlimit(1, w, (int) std::ceil(widthLimit / factor)));
    if (scaledHeight > heightLimit)
        part.setHeight(juce::jlimit(1, h, (int) std::ceil(heightLimit / factor)));

    const int newWidth = (int) std::min(scaledWidth, widthLimit);
    const int newHeight = (int) std::min(scaledHeight, heightLimit);
    const juce::Image shown = part == source.getBounds() ? source : source.getClippedImage(part);
    out = shown.rescaled(newWidth, newHeight, juce::Graphics::mediumResamplingQuality);
    return out.isValid();
}

void ImageDisplayComponent::replace(juce::Image*& slot, std::unique_ptr<juce::Image>& scaledSlot,
                                    bool& ownedSlot, juce::Image* newImage, bool takeOwnership)
{
    scaledSlot.reset();

    // Setting the image already held must not delete it before it is kept.
    if (ownedSlot && slot != newImage)
        delete slot;

    slot = newImage;
    ownedSlot = newImage != nullptr && takeOwnership;

    if (newImage == nullptr)
        return;

    juce::Image scaled;
    if (scaleImageToCover(scaled, getWidth(), getHeight(), *newImage))
        scaledSlot = std::make_unique<juce::Image>(scaled);
}

void ImageDisplayComponent::setDefaultImage(juce::Image* newImage, bool takeOwnership)
{
    replace(defaultImage, scaledDefaultImage, defaultImageOwned, newImage, takeOwnership);
}

void ImageDisplayComponent::setImage(juce::Image* newImage, bool takeOwnership)
{
    replace(image, scaledImage, imageOwned, newImage, takeOwnership);
}

void ImageDisplayComponent::paint(juce::Graphics& g)
{
    const juce::Image* shown = scaledImage != nullptr ? scaledImage.get() : scaledDefaultImage.get();
    if (shown == nullptr)
        return;

    const int x = shown->getWidth() > getWidth() ? 0 : (getWidth() - shown->getWidth()) / 2;
    const int y = shown->getHeight() > getHeight() ? 0 : (getHeight() - shown->getHeight()) / 2;
    g.drawImageAt(*shown, x, y);
}
