#pragma once
// Pictures by number (tree item icons, waveform marker pictures): the owner
// adds each picture from embedded image data under a number of its own and
// looks it up later by that number.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>

class ImageListElement
{
public:
    // Decodes the picture from memory; no data, or 4 bytes or less, give a
    // null image.
    ImageListElement(int id, const void* data, std::size_t size);
    ImageListElement(const ImageListElement& other);
    ImageListElement& operator=(const ImageListElement& other);
    virtual ~ImageListElement();

    int getId() const noexcept { return id; }
    const juce::Image& getImage() const noexcept { return image; }

private:
    juce::int32 id = 0;
    juce::Image image;
};

class ImageList
{
public:
    ImageList();
    virtual ~ImageList();

    // Appends a picture under an id (ids need not be unique; the first wins).
    void addImage(int id, const void* data, std::size_t size);

    // The picture of the first element with that id, in the order of adding;
    // an empty (null) image when there is none.
    const juce::Image& getImage(int id) const;

    int getNumImages() const noexcept { return elements.size(); }

private:
    juce::Array<ImageListElement> elements;
    juce::Image emptyImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ImageList)
};
