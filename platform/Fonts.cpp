/*
 * Picks a typeface name that is installed here, testing the request and then the fallbacks against
 * one list of families shared by the one-argument resolver and isTypefaceInstalled.
 */
#include "platform/Fonts.h"

namespace ordane::platform
{
juce::String defaultRequestedTypefaceName()
{
    // "ＭＳ Ｐゴシック" in full-width letters.
    return juce::String(juce::CharPointer_UTF8("\xef\xbc\xad\xef\xbc\xb3 \xef\xbc\xb0\xe3\x82\xb4\xe3\x82\xb7\xe3\x83\x83\xe3\x82\xaf"));
}

juce::StringArray fallbackTypefaceNames()
{
    return { "IPAPGothic", "DejaVu Sans" };
}

juce::String readTypefaceNameFile(const juce::File& fontIni)
{
    // An existing but empty file gives an empty name, not the default, so resolving it goes
    // straight to the fallbacks.
    if (fontIni.existsAsFile())
        return fontIni.loadFileAsString();
    return defaultRequestedTypefaceName();
}

juce::String resolveTypefaceName(const juce::String& requested, const juce::StringArray& installed)
{
    // File text such as "IPAPGothic\n" keeps its line break and would match no family untrimmed.
    const auto name = requested.trim();
    if (name.isNotEmpty() && installed.contains(name))
        return name;

    for (const auto& fallback : fallbackTypefaceNames())
        if (installed.contains(fallback))
            return fallback;

    return {};
}

juce::String resolveTypefaceName(const juce::String& requested)
{
    return resolveTypefaceName(requested, installedTypefaceNames());
}

const juce::StringArray& installedTypefaceNames()
{
    // Fonts are not installed or removed while the program runs; scanning the
    // font folders once is enough.
    static const juce::StringArray names = juce::Font::findAllTypefaceNames();
    // The list is static, so the reference outlives the call.
    return names;
}

bool isTypefaceInstalled(const juce::String& name)
{
    return installedTypefaceNames().contains(name);
}
} // namespace ordane::platform
