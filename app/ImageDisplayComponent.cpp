#include "app/ImageDisplayComponent.h"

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

    const double imageAspect = (double) w / (double) h;
    const double boxAspect = (double) boxWidth / (double) boxHeight;
    const double factor = imageAspect > boxAspect ? (double) boxHeight / (double) h
                                                  : (double) boxWidth / (double) w;
    const int newWidth = (int) (w * factor);
    const int newHeight = (int) (h * factor);

    if (newWidth <= 0 || newHeight <= 0)
        return false;

    out = source.rescaled(newWidth, newHeight, juce::Graphics::mediumResamplingQuality);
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
