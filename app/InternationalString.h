#pragma once
// Words of the user interface.
//
// Dialog titles, buttons, questions and messages come from a table of numbered
// texts (ids 0 to 89), each with an English text and a second text used when
// the system's user-interface language is Japanese. A few other texts go
// through JUCE's translation mechanism (juce::translate / TRANS): at start-up
// one of two built-in translation files, chosen by the same language, becomes
// the current juce::LocalisedStrings.
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

// Language numbers (primary language identifiers).
constexpr int kLanguageEnglish = 9;
constexpr int kLanguageJapanese = 17;

// The primary language of the system's user-interface language: 17 for
// Japanese, 9 (English) for everything else.
int getSystemUiLanguage();

// The text of the built-in translation file for a language: the Japanese one
// for 17, the English one for any other language, decoded from UTF-16.
juce::String getTranslationFileText(int language);

// Builds a juce::LocalisedStrings (keys matched without regard to case) from
// the built-in translation of the system's user-interface language and makes
// it the current translation. Clear it with
// juce::LocalisedStrings::setCurrentMappings (nullptr).
void installSystemTranslation();

// One numbered text.
struct InternationalStringsElement
{
    int id = 0;
    juce::String english;
    juce::String second; // used when the language is Japanese
};

using InternationalStrings = juce::Array<InternationalStringsElement>;

// The table of numbered texts. A singleton, deleted at shutdown with the
// other DeletedAtShutdown objects. The language is read once, when the
// singleton is created; the table never changes afterwards.
class InternationalString : public juce::DeletedAtShutdown
{
public:
    InternationalString();
    ~InternationalString() override;

    // The text with this id in the current language; the empty text for an
    // id that has no entry (anything outside 0 to 89).
    juce::String get(int id) const;

    // The language the table was created with.
    int getLanguage() const noexcept { return language; }

    JUCE_DECLARE_SINGLETON(InternationalString, false)

private:
    int language;
    InternationalStrings table;

    JUCE_DECLARE_NON_COPYABLE(InternationalString)
};
