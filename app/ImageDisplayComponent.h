#pragma once
// An image view (the player panel's album art). It shows the image, or the
// default image when there is none, each as a copy scaled to the component's
// size at the moment it was set, centred. A later resize does not rescale.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class ImageDisplayComponent : public juce::Component
{
public:
    ImageDisplayComponent();
    ~ImageDisplayComponent() override;

    // The image shown when no image is set. With takeOwnership the component
    // deletes it when it is replaced or when the component goes. The scaled
    // copy is made now, for the current width and height.
    void setDefaultImage(juce::Image* image, bool takeOwnership);

    // The image to show (null for none); ownership and scaling as for the
    // default image.
    void setImage(juce::Image* image, bool takeOwnership);

    juce::Image* getDefaultImage() const noexcept { return defaultImage; }
    juce::Image* getImage() const noexcept { return image; }
    // The copies drawn by paint; null when there is none.
    const juce::Image* getScaledDefaultImage() const noexcept { return scaledDefaultImage.get(); }
    const juce::Image* getScaledImage() const noexcept { return scaledImage.get(); }

    void paint(juce::Graphics& g) override;

    // Scales an image so that it covers a box of the given size: an image no
    // larger than the box in both directions is copied as it is; a larger one
    // is rescaled (medium quality) by the factor that makes its side that is
    // shorter relative to the box equal to the box, so the other side may
    // exceed it. Sizes are truncated. False for a null image, an empty box or
    // a result of no pixels.
    static bool scaleImageToCover(juce::Image& out, int boxWidth, int boxHeight, const juce::Image& source);

private:
    // Replaces one image slot (the image, its scaled copy and its ownership).
    void replace(juce::Image*& slot, std::unique_ptr<juce::Image>& scaledSlot, bool& ownedSlot,
                 juce::Image* newImage, bool takeOwnership);

    juce::Image* defaultImage = nullptr;
    std::unique_ptr<juce::Image> scaledDefaultImage;
    bool defaultImageOwned = false;
    juce::Image* image = nullptr;
    std::unique_ptr<juce::Image> scaledImage;
    bool imageOwned = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ImageDisplayComponent)
};
