#include "platform/SystemLanguage.h"

#include <cstdlib>

namespace ordane::platform
{
juce::String systemUiLocaleName()
{
    // The order in which the C library picks the messages' language.
    // LANGUAGE may hold a colon-separated list of preferences; the first one
    // is the language the user asked for.
    for (const char* variable : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0')
            continue;

        auto name = juce::String::fromUTF8(value);
        if (juce::StringRef(variable) == juce::StringRef("LANGUAGE"))
            name = name.upToFirstOccurrenceOf(":", false, false);

        name = name.trim();
        if (name.isNotEmpty())
            return name;
    }
    return {};
}

int primaryLanguageOfLocale(const juce::String& localeName)
{
    return localeName.startsWith("ja") ? kPrimaryLanguageJapanese : kPrimaryLanguageEnglish;
}

int systemUiLanguage()
{
    return primaryLanguageOfLocale(systemUiLocaleName());
}
} // namespace ordane::platform
