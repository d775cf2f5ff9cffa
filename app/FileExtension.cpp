/*
 * Holds the file for the classifying subclasses and compares extension texts.
 */
#include "app/FileExtension.h"

FileExtension::FileExtension(const juce::File& f)
    : file(f)
{
}

bool FileExtension::equalsIgnoringAsciiCase(const juce::String& a, const juce::String& b)
{
    auto fold = [](juce::juce_wchar c) {
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    };

    auto pa = a.getCharPointer();
    auto pb = b.getCharPointer();
    for (;;)
    {
        // The terminating 0 takes part in the comparison, so "wav" against "wave" fails at 0
        // versus 'e' and neither pointer runs past its end.
        const juce::juce_wchar ca = pa.getAndAdvance();
        const juce::juce_wchar cb = pb.getAndAdvance();
        if (fold(ca) != fold(cb))
            return false;
        if (ca == 0)
            return true;
    }
}
