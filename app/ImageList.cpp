/*
 * Decodes each picture once, when it is added, and finds it later by a linear search over the ids.
 */
#include "app/ImageList.h"

ImageListElement::ImageListElement(int elementId, const void* data, std::size_t size)
    : id(elementId)
{
    // Anything up to 4 bytes cannot hold a picture header of a known format.
    if (data != nullptr && size > 4)
        image = juce::ImageFileFormat::loadFrom(data, size);
}

ImageListElement::ImageListElement(const ImageListElement& other) = default;
ImageListElement& ImageListElement::operator=(const ImageListElement& other) = default;
ImageListElement::~ImageListElement() = default;

ImageList::ImageList() = default;
ImageList::~ImageList() = default;

void ImageList::addImage(int id, const void* data, std::size_t size)
{
    // Copying the element into the array is cheap, since juce::Image copies share their pixel
    // data.
    elements.add(ImageListElement(id, data, size));
}

const juce::Image& ImageList::getImage(int id) const
{
    // The reference returned points into the array, so a later addImage may invalidate it.
    for (const auto& element : elements)
        if (element.getId() == id)
            return element.getImage();

    return emptyImage;
}
