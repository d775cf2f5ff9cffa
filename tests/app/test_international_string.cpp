// Numbered texts, the system user-interface language and the built-in
// translations, with the language chosen through the environment.
#include "app/InternationalString.h"
#include "platform/SystemLanguage.h"

#include <ordane_resources.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace
{
// The position in this array is the link between a name and its value: setLocale() pairs its
// arguments with these names by index, and TearDown() pairs the entries of saved the same way.
// Reordering the names means reordering the arguments of setLocale() too.
const char* const localeVariables[] = { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" };

// The wrapper makes JUCE decode the bytes as UTF-8. The plain const char* constructor of
// juce::String is meant for ASCII only and would not give the Japanese characters.
juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

// Saves the locale variables, lets a test set them, and restores them (and
// drops the numbered-text singleton and the current translation) afterwards.
class LanguageEnvironment : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so saved starts empty here and gets
    // exactly one entry per variable.
    void SetUp() override
    {
        for (const char* name : localeVariables)
        {
            // The value is copied into a std::string at once, because the pointer from getenv may
            // no longer be valid after a later setenv. An unset variable is kept as nullopt, which
            // is not the same as a variable set to an empty text.
            const char* value = std::getenv(name);
            saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        // An instance left over from earlier code would keep the language it was created with.
        // After this, the first getInstance() in the test reads the variables the test has set.
        InternationalString::deleteInstance();
    }

    void TearDown() override
    {
        // Both the numbered texts and the JUCE mappings are process-wide, so they are dropped here
        // or later tests would run in the language of this one.
        InternationalString::deleteInstance();
        juce::LocalisedStrings::setCurrentMappings(nullptr);

        for (size_t i = 0; i < saved.size(); ++i)
        {
            // A variable that was unset before the test is removed again instead of being left
            // behind with an empty value.
            if (saved[i].has_value())
                setenv(localeVariables[i], saved[i]->c_str(), 1);
            else
                unsetenv(localeVariables[i]);
        }
    }

    // Sets the four variables; nullptr unsets one.
    static void setLocale(const char* language, const char* lcAll, const char* lcMessages, const char* lang)
    {
        // Same order as localeVariables. For example setLocale(nullptr, "C", nullptr,
        // "ja_JP.UTF-8") sets LC_ALL and LANG and removes LANGUAGE and LC_MESSAGES, whatever the
        // machine or the previous case had there.
        const char* values[] = { language, lcAll, lcMessages, lang };
        for (size_t i = 0; i < 4; ++i)
        {
            if (values[i] != nullptr)
                setenv(localeVariables[i], values[i], 1);
            else
                unsetenv(localeVariables[i]);
        }
    }

    // The other three variables are removed because each of them can override LANG; a value
    // inherited from the shell would otherwise decide the result.
    static void setLang(const char* lang) { setLocale(nullptr, nullptr, nullptr, lang); }

    // One entry per name in localeVariables, in that order; nullopt stands for a variable that was
    // not set.
    std::vector<std::optional<std::string>> saved;
};

//==============================================================================
struct LocaleCase
{
    // In these four fields nullptr unsets the variable, while an empty string sets it to an empty
    // value; the table uses both.
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    // 17 where Japanese is chosen and 9 for everything else, so German ("de_DE.UTF-8") also
    // expects 9.
    int expected;
};

TEST_F(LanguageEnvironment, SystemLanguageComesFromTheLocaleVariables)
{
    // The LANGUAGE rows show that only the first entry of the list decides: "en_US:ja" gives 9
    // although Japanese is second in the list and LANG is Japanese too, and "ja:en" gives 17
    // although LANG is "C".
    const LocaleCase cases[] = {
        { nullptr, nullptr, nullptr, "ja_JP.UTF-8", 17 },
        { nullptr, nullptr, nullptr, "ja", 17 },
        { nullptr, nullptr, nullptr, "C", 9 },
        { nullptr, nullptr, nullptr, "en_US.UTF-8", 9 },
        { nullptr, nullptr, nullptr, "de_DE.UTF-8", 9 },
        { nullptr, nullptr, nullptr, nullptr, 9 },
        { nullptr, nullptr, nullptr, "", 9 },
        { nullptr, "C", nullptr, "ja_JP.UTF-8", 9 },           // LC_ALL comes before LANG
        { nullptr, "ja_JP.UTF-8", nullptr, "C", 17 },
        { nullptr, nullptr, "ja_JP.eucJP", "en_GB.UTF-8", 17 }, // LC_MESSAGES before LANG
        { nullptr, "", "", "ja_JP.UTF-8", 17 },                 // empty values are skipped
        { "ja:en", nullptr, nullptr, "C", 17 },                 // LANGUAGE: first preference
        { "en_US:ja", nullptr, nullptr, "ja_JP.UTF-8", 9 },
        { "", nullptr, nullptr, "ja_JP.UTF-8", 17 },
    };

    // Nothing is reset between the cases, so both functions have to look at the environment on
    // each call; a remembered result would fail at the first change of language.
    for (const auto& c : cases)
    {
        setLocale(c.language, c.lcAll, c.lcMessages, c.lang);
        // The "(unset)" texts keep null pointers out of the string concatenation and let a failure
        // message tell an unset variable from an empty one.
        SCOPED_TRACE(juce::String("LANGUAGE=") + (c.language ? c.language : "(unset)") + " LC_ALL="
                     + (c.lcAll ? c.lcAll : "(unset)") + " LC_MESSAGES=" + (c.lcMessages ? c.lcMessages : "(unset)")
                     + " LANG=" + (c.lang ? c.lang : "(unset)"));
        EXPECT_EQ(ordane::platform::systemUiLanguage(), c.expected);
        EXPECT_EQ(getSystemUiLanguage(), c.expected);
    }
}

//==============================================================================
struct TextCase
{
    // The number passed to InternationalString::get(); the tests below walk the valid range 0 to
    // 89.
    int id;
    const char* english;
    const char* japanese; // UTF-8
};

// Texts whose exact spelling matters: leading spaces, line breaks, the kept
// misspellings, and the three that differ in the Japanese interface.
const TextCase textCases[] = {
    { 0, "", "" },
    { 1, "test", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88" },
    { 2, "Audio Settings", "Audio Settings" },
    { 5, "Adjust Beat Point", "Adjust Beat Point" },
    { 7, " already exists. Do you want to overwrite ?", " already exists. Do you want to overwrite ?" },
    { 8, "OK", "OK" },
    { 9, "Cancel", "Cancel" },
    { 10, "Cancel", "Cancel" },
    { 13, "Click Ok to permanently remove the selected track(s) from the collection and hard drive.",
      "Click Ok to permanently remove the selected track(s) from the collection and hard drive." },
    { 18, " already exists. Do you want to overwrite ? Or, update the name ?",
      " already exists. Do you want to overwrite ? Or, update the name ?" },
    { 40,
      "iTunes Library file not found. Click Setup from the toolbar menu above and choose Select iTunes Library "
      "XML... to update your iTunes Library XML location.",
      "iTunes Library file not found. Click Setup from the toolbar menu above and choose Select iTunes Library "
      "XML... to update your iTunes Library XML location." },
    { 43, "Alert", "Alert" },
    { 44, "Ordane is still analyzing, exit anyway?", "Ordane is still analyzing, exit anyway?" },
    { 46, "create delte file list", "create delte file list" },
    { 47, "delte memo file", "delte memo file" },
    { 71, "This application requires Apple QuickTime.\nPlease install the latest Apple QuickTime.",
      "This application requires Apple QuickTime.\nPlease install the latest Apple QuickTime." },
    { 74,
      "The operation can't be completed because the media's remaining size is not enough or an unknown system "
      "error occurred.\n",
      "The operation can't be completed because the media's remaining size is not enough or an unknown system "
      "error occurred.\n" },
    { 75, "Database Error occurred.\n", "Database Error occurred.\n" },
    { 85, "Reset Playback Count", "Reset Playback Counts" },
    { 86, "Error: Import Ordane Database", "" },
    { 87, "Error: Could not read Ordane Database.", "Error: Could not read Ordane Database." },
    { 89, "Eject", "Eject" },
};

TEST_F(LanguageEnvironment, NumberedTextsFollowTheLanguage)
{
    struct LanguageCase
    {
        const char* lang;
        // Selects both the expected language number (17 or 9) and the column of textCases to
        // compare with.
        bool japanese;
    };
    const LanguageCase languages[] = { { "C", false }, { "ja_JP.UTF-8", true } };

    for (const auto& language : languages)
    {
        SCOPED_TRACE(language.lang);
        setLang(language.lang);
        // The language has to be set before the instance is made, and the old instance has to go
        // first. Without this the second pass would still get the English table from the first
        // one.
        InternationalString::deleteInstance();
        auto* texts = InternationalString::getInstance();
        EXPECT_EQ(texts->getLanguage(), language.japanese ? 17 : 9);

        for (const auto& c : textCases)
        {
            SCOPED_TRACE(c.id);
            // The expected text goes through utf8() because the Japanese column can hold non-ASCII
            // bytes, as for id 1.
            EXPECT_EQ(texts->get(c.id), utf8(language.japanese ? c.japanese : c.english));
        }
    }
}

TEST_F(LanguageEnvironment, EveryIdHasItsTextAndOnlyThreeDifferInJapanese)
{
    // No deleteInstance() is needed here, since SetUp() has just dropped the instance.
    setLang("C");
    // The English texts are collected as strings of their own because the English table is deleted
    // before the Japanese one can be made. Ids are added from 0 upwards, so english[id] is the
    // text of that id.
    juce::StringArray english;
    for (int id = 0; id <= 89; ++id)
        english.add(InternationalString::getInstance()->get(id));

    setLang("ja_JP.UTF-8");
    InternationalString::deleteInstance();
    // Fetched only after the delete above; a pointer taken earlier would refer to the deleted
    // instance.
    auto* japanese = InternationalString::getInstance();

    for (int id = 0; id <= 89; ++id)
    {
        SCOPED_TRACE(id);
        // Only id 0 is empty in English.
        EXPECT_EQ(english[id].isEmpty(), id == 0);

        // Comparing the two tables over all ids also catches a translation added or lost by
        // accident: each id besides 1, 85 and 86 must read the same in both languages.
        const bool differs = japanese->get(id) != english[id];
        EXPECT_EQ(differs, id == 1 || id == 85 || id == 86);
    }
}

TEST_F(LanguageEnvironment, IdsOutsideTheTableGiveTheEmptyText)
{
    for (const char* lang : { "C", "ja_JP.UTF-8" })
    {
        SCOPED_TRACE(lang);
        setLang(lang);
        InternationalString::deleteInstance();
        auto* texts = InternationalString::getInstance();

        // -1 and 90 are the nearest ids outside 0 to 89, and the two INT limits catch a range
        // check that overflows or converts the id to a narrower type.
        for (int id : { -1, 90, 91, 1000, INT_MIN, INT_MAX })
            EXPECT_TRUE(texts->get(id).isEmpty()) << id;
    }
}

TEST_F(LanguageEnvironment, LanguageIsReadOnceWhenTheTableIsCreated)
{
    setLang("ja_JP.UTF-8");
    auto* texts = InternationalString::getInstance();
    ASSERT_EQ(texts->get(1), utf8("\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"));

    // Deliberately not followed by deleteInstance(): the existing table must stay as it is when
    // the environment changes under it.
    setLang("C");
    EXPECT_EQ(InternationalString::getInstance(), texts);
    EXPECT_EQ(texts->get(1), utf8("\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"));
    // A second text that differs between the languages: an English table would give "Reset
    // Playback Count" without the final s.
    EXPECT_EQ(texts->get(85), "Reset Playback Counts");
}

//==============================================================================
// The keys the program passes to the translate function.
const char* const programKeys[] = { "_AboutThisApplicationContent", "_About_Velmo_Vexmoor", "_URL_SITE_LINK" };

TEST_F(LanguageEnvironment, TranslationFilesAreUtf16WithByteOrderMark)
{
    struct FileCase
    {
        const unsigned char* data;
        size_t size;
    };
    const FileCase files[] = { { OrdaneResources::translation_japanese_txt, OrdaneResources::translation_japanese_txtSize },
                               { OrdaneResources::translation_english_txt, OrdaneResources::translation_english_txtSize } };

    for (const auto& f : files)
    {
        // An ASSERT, since the lines below index the data. Four bytes are the two-byte mark and at
        // least one UTF-16 unit.
        ASSERT_GE(f.size, 4u);
        // The bytes FF FE in this order are the little-endian byte order mark; big-endian text
        // would begin with FE FF.
        EXPECT_EQ(f.data[0], 0xff);
        EXPECT_EQ(f.data[1], 0xfe);
        // UTF-16 units take two bytes each, so an odd size would mean a cut-off file.
        EXPECT_EQ(f.size % 2, 0u);
    }
}

TEST_F(LanguageEnvironment, TranslationFilesHoldTheirHeadersAndEntries)
{
    struct EntryCase
    {
        int language;
        const char* key;
        // For a key without an entry this is the key itself, because translate() returns its
        // argument when it finds nothing.
        const char* value; // UTF-8
    };
    const EntryCase entries[] = {
        { 17, "hello", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf" },
        { 17, "About this application",
          "\xe3\x81\x93\xe3\x81\xae\xe3\x82\xa2\xe3\x83\x97\xe3\x83\xaa\xe3\x82\xb1\xe3\x83\xbc\xe3\x82\xb7\xe3\x83\xa7"
          "\xe3\x83\xb3\xe3\x81\xab\xe3\x81\xa4\xe3\x81\x84\xe3\x81\xa6" },
        { 17, "_AboutThisApplicationContent",
          "\xe3\x81\x93\xe3\x81\xae\xe3\x82\xa2\xe3\x83\x97\xe3\x83\xaa\xe3\x82\xb1\xe3\x83\xbc\xe3\x82\xb7\xe3\x83\xa7"
          "\xe3\x83\xb3\xe3\x81\xaf..." },
        { 17, "_About_Velmo_Vexmoor", "ordane \xe3\x81\xab\xe3\x81\xa4\xe3\x81\x84\xe3\x81\xa6..." },
        { 9, "_AboutThisApplicationContent", "This application is...\n\n<-line break" },
        { 9, "_About_Velmo_Vexmoor", "About ordane..." },
        // Keys are matched without regard to case.
        { 9, "_about_velmo_vexmoor", "About ordane..." },
        { 17, "HELLO", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf" },
        // The English file has no entry for these: they come back unchanged.
        { 9, "hello", "hello" },
        { 9, "Choose Folder to Add.", "Choose Folder to Add." },
        { 17, "Collecting files.", "Collecting files." },
    };

    for (const auto& e : entries)
    {
        SCOPED_TRACE(juce::String(e.language) + " " + e.key);
        // The second argument makes the keys ignore letter case; the "HELLO" and lower-case rows
        // depend on it.
        juce::LocalisedStrings strings(getTranslationFileText(e.language), true);
        EXPECT_EQ(strings.translate(e.key), utf8(e.value));
    }

    juce::LocalisedStrings japanese(getTranslationFileText(17), true);
    EXPECT_EQ(japanese.getLanguageName(), "Japanese");
    EXPECT_EQ(japanese.getCountryCodes(), juce::StringArray("jp"));

    juce::LocalisedStrings english(getTranslationFileText(9), true);
    EXPECT_EQ(english.getLanguageName(), "English");
    // The arrays are compared element by element, so the order of the codes in the file header
    // counts as well.
    EXPECT_EQ(english.getCountryCodes(), juce::StringArray("gb", "us"));
    // The counts pin the files: English holds just the three keys in programKeys, and Japanese
    // holds these plus "hello" and "About this application". Adding an entry to a file means
    // changing its count here.
    EXPECT_EQ(english.getMappings().size(), 3);
    EXPECT_EQ(japanese.getMappings().size(), 5);

    // Every language other than Japanese gets the English file.
    for (int language : { 0, 9, 12, 16, 18, -1 })
        EXPECT_EQ(getTranslationFileText(language), getTranslationFileText(9)) << language;
}

TEST_F(LanguageEnvironment, EveryProgramKeyIsInBothFiles)
{
    juce::LocalisedStrings japanese(getTranslationFileText(17), true);
    juce::LocalisedStrings english(getTranslationFileText(9), true);

    for (const char* key : programKeys)
    {
        SCOPED_TRACE(key);
        // The mappings are asked directly because translate() would hide a missing entry by
        // returning the key.
        EXPECT_TRUE(japanese.getMappings().containsKey(key));
        EXPECT_TRUE(english.getMappings().containsKey(key));
    }

    // Checked in one direction only, as the Japanese file has two entries more than the English
    // one.
    for (const auto& key : english.getMappings().getAllKeys())
        EXPECT_TRUE(japanese.getMappings().containsKey(key)) << key;

    // Command 8236 opens the site link: the same, well-formed web address in
    // both languages.
    const auto site = english.translate("_URL_SITE_LINK");
    // Equality alone would also hold if both files lacked the entry, since both would return the
    // key; the prefix check that follows rules that out.
    EXPECT_EQ(japanese.translate("_URL_SITE_LINK"), site);
    EXPECT_TRUE(site.startsWith("https://"));
    EXPECT_TRUE(juce::URL(site).isWellFormed());
}

TEST_F(LanguageEnvironment, InstalledTranslationFollowsTheSystemLanguage)
{
    struct InstallCase
    {
        const char* lang;
        const char* aboutName; // UTF-8
    };
    const InstallCase cases[] = {
        { "C", "About ordane..." },
        { "en_US.UTF-8", "About ordane..." },
        { "ja_JP.UTF-8", "ordane \xe3\x81\xab\xe3\x81\xa4\xe3\x81\x84\xe3\x81\xa6..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lang);
        setLang(c.lang);
        // Called again for each language, and it must replace the mappings installed by the
        // previous pass.
        installSystemTranslation();

        EXPECT_EQ(TRANS("_About_Velmo_Vexmoor"), utf8(c.aboutName));
        // The lower-case key shows that the installed mappings ignore letter case too, not only
        // those built by hand in the tests above.
        EXPECT_EQ(juce::translate("_about_velmo_vexmoor"), utf8(c.aboutName));
        // A text without an entry comes back unchanged.
        EXPECT_EQ(TRANS("Choose Audiofile to Add."), "Choose Audiofile to Add.");
    }

    // With no mappings set, TRANS returns its argument, which shows that the texts above came from
    // the installed file.
    juce::LocalisedStrings::setCurrentMappings(nullptr);
    EXPECT_EQ(TRANS("_About_Velmo_Vexmoor"), "_About_Velmo_Vexmoor");
}
} // namespace
