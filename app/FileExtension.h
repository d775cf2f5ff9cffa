#pragma once
#include <juce_core/juce_core.h>

// Classifies a file by its extension. Every subclass shares the convention of
// the type codes: 0 the file has no extension, 1 an extension that the
// subclass does not know, 2 and up the kinds it knows.
class FileExtension
{
public:
    explicit FileExtension(const juce::File& file);
    virtual ~FileExtension() = default;

    virtual int getType() const = 0;
    virtual bool isSupported() const = 0;

    const juce::File& getFile() const { return file; }

    // Whether two texts are equal when ASCII letters are folded to one case.
    // File names compare case-sensitively on Linux, so extensions are
    // compared with this rather than with the file system's rules.
    static bool equalsIgnoringAsciiCase(const juce::String& a, const juce::String& b);

protected:
    juce::File file;
};
