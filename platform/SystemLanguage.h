#pragma once
#include <juce_core/juce_core.h>

namespace ordane::platform
{
// Primary language numbers as the program stores them.
constexpr int kPrimaryLanguageEnglish = 9;
constexpr int kPrimaryLanguageJapanese = 17;

// The locale name that decides the user-interface language: the first
// non-empty one of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG,
// or the empty text when none is set.
juce::String systemUiLocaleName();

// The primary language of a locale name: Japanese (17) for a name starting
// with "ja", English (9) for anything else (the empty name and "C" included).
int primaryLanguageOfLocale(const juce::String& localeName);

// The system's user-interface language: primaryLanguageOfLocale of
// systemUiLocaleName, read from the environment on every call.
int systemUiLanguage();
} // namespace ordane::platform
