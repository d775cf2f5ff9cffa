/*
 * Supplies the interface texts in the system's language by two separate routes. For JUCE's own
 * translation, the language picks one of two embedded files, whose decoded text becomes the
 * current mappings. For the numbered texts, a constant UTF-8 table is copied once into the
 * singleton's array, and lookups by id then pick the English or the second text. Each route asks
 * for the language itself, so installing the translation and creating the singleton do not depend
 * on each other's order.
 */
#include "app/InternationalString.h"

#include "platform/SystemLanguage.h"

#include <ordane_resources.h>

int getSystemUiLanguage()
{
    // Only 0 is replaced here; any other number is returned as it came. The code below compares
    // with kLanguageJapanese alone, so a number that is neither 9 nor 17 still leads to the
    // English texts.
    const int language = ordane::platform::systemUiLanguage();
    return language == 0 ? kLanguageEnglish : language;
}

juce::String getTranslationFileText(int language)
{
    // Both files are UTF-16 little-endian with a byte-order mark, which
    // createStringFromData recognises and decodes.
    if (language == kLanguageJapanese)
        return juce::String::createStringFromData(OrdaneResources::translation_japanese_txt,
                                                  (int) OrdaneResources::translation_japanese_txtSize);

    // Reached for every number except 17, so no language is left without a text.
    return juce::String::createStringFromData(OrdaneResources::translation_english_txt,
                                              (int) OrdaneResources::translation_english_txtSize);
}

void installSystemTranslation()
{
    // The mappings object is created with new because setCurrentMappings takes ownership: it
    // deletes the object when another one, or nullptr, replaces it.
    const auto text = getTranslationFileText(getSystemUiLanguage());
    juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(text, true));
}

namespace
{
// One row of the constant table. The pointers refer to string literals, which live as long as the
// program, so nothing here is freed.
struct NumberedText
{
    // Lookups compare this number and not the row's position, so a row keeps its meaning wherever
    // it stands.
    int id;
    const char* english; // UTF-8
    // nullptr and "" differ: nullptr repeats the English text, while "" is a real, empty text. Row
    // 86 has "", so get(86) is empty when the language is Japanese.
    const char* second;  // UTF-8; nullptr when it is the English text
};

// The numbered texts in id order. Only three second texts differ from the
// English ones.
constexpr NumberedText numberedTexts[] = {
    { 0, "", nullptr },
    { 1, "test", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88" }, // テスト
    { 2, "Audio Settings", nullptr },
    { 3, "Untitled", nullptr },
    { 4, "Adjust Beat Point", nullptr },
    { 5, "Adjust Beat Point", nullptr },
    { 6, "Do you want to overwrite ?", nullptr },
    { 7, " already exists. Do you want to overwrite ?", nullptr },
    { 8, "OK", nullptr },
    { 9, "Cancel", nullptr },
    { 10, "Cancel", nullptr },
    { 11, "Are you sure ?", nullptr },
    { 12, "Click Ok to remove the selected track(s) from the current list", nullptr },
    { 13, "Click Ok to permanently remove the selected track(s) from the collection and hard drive.", nullptr },
    { 14, "Create New Crate", nullptr },
    { 15, "Delete", nullptr },
    { 16, "Rename", nullptr },
    { 17, "Rename", nullptr },
    { 18, " already exists. Do you want to overwrite ? Or, update the name ?", nullptr },
    { 19, "Overwrite", nullptr },
    { 20, "Rename", nullptr },
    { 21, "Rename", nullptr },
    { 22, "Please input a new name", nullptr },
    { 23, "Name", nullptr },
    { 24, "Warning", nullptr },
    { 25, "This is an illegal playlist name.", nullptr },
    { 26, "iTunes Analysis", nullptr },
    { 27, "Analyzing iTunes library", nullptr },
    { 28, "Import Playlist", nullptr },
    { 29, "Delete", nullptr },
    { 30, "Rename", nullptr },
    { 31, "Create New Playlist", nullptr },
    { 32, "Import Playlist", nullptr },
    { 33, "New Crate", nullptr },
    { 34, "New Playlist", nullptr },
    { 35, "File Information", nullptr },
    { 36, "Import ODJVX Database", nullptr },
    { 37, "Failed to add to list", nullptr },
    { 38, "Select iTunes Library XML", nullptr },
    { 39, "Warning", nullptr },
    { 40, "iTunes Library file not found. Click Setup from the toolbar menu above and choose Select iTunes "
          "Library XML... to update your iTunes Library XML location.", nullptr },
    { 41, "Warning", nullptr },
    { 42, "Unable to read the playlist.", nullptr },
    { 43, "Alert", nullptr },
    { 44, "Ordane is still analyzing, exit anyway?", nullptr },
    { 45, "Database Process", nullptr },
    { 46, "create delte file list", nullptr },
    { 47, "delte memo file", nullptr },
    { 48, "complete.", nullptr },
    { 49, "ExportCsv", nullptr },
    { 50, "Error: no disk space", nullptr },
    { 51, "Error: no disk space", nullptr },
    { 52, "OK", nullptr },
    { 53, "Database Process", nullptr },
    { 54, "Database Access...", nullptr },
    { 55, "Delete?", nullptr },
    { 56, "Delete?", nullptr },
    { 57, "Reanalyze", nullptr },
    { 58, "Reanalyze all files?", nullptr },
    { 59, "Delete Memo File", nullptr },
    { 60, "Delete All Memo Data", nullptr },
    { 61, "Delete all data?", nullptr },
    { 62, "Renumber", nullptr },
    { 63, "Reload File Info", nullptr },
    { 64, "File Information", nullptr },
    { 65, "Delete", nullptr },
    { 66, "Show in Explorer", nullptr },
    { 67, "Show in Finder", nullptr },
    { 68, "Re Analyze", nullptr },
    { 69, "Delete Memo Data", nullptr },
    { 70, "Caution!", nullptr },
    { 71, "This application requires Apple QuickTime.\nPlease install the latest Apple QuickTime.", nullptr },
    { 72, "OK", nullptr },
    { 73, "Caution", nullptr },
    { 74, "The operation can't be completed because the media's remaining size is not enough or an unknown "
          "system error occurred.\n", nullptr },
    { 75, "Database Error occurred.\n", nullptr },
    { 76, "OK", nullptr },
    { 77, "Create Ordane Library Database", nullptr },
    { 78, "Update Ordane Library Database", nullptr },
    { 79, "Create Ordane Target Database", nullptr },
    { 80, "Import Target to Ordane Library", nullptr },
    { 81, "Add File to Ordane Library", nullptr },
    { 82, "Add Folder to Ordane Library", nullptr },
    { 83, "Add File to Ordane Target", nullptr },
    { 84, "Add Folder to Ordane Target", nullptr },
    { 85, "Reset Playback Count", "Reset Playback Counts" },
    { 86, "Error: Import Ordane Database", "" },
    { 87, "Error: Could not read Ordane Database.", nullptr },
    { 88, "OK", nullptr },
    { 89, "Eject", nullptr },
};
} // namespace

// Defines the static holder behind getInstance. The false in the class's declaration allows a new
// instance to be made after the old one was deleted.
JUCE_IMPLEMENT_SINGLETON(InternationalString)

InternationalString::InternationalString()
    : language(getSystemUiLanguage())
{
    // Reserves room for all 90 rows at once, so the adds below do not have to grow the array.
    table.ensureStorageAllocated((int) std::size(numberedTexts));

    for (const auto& text : numberedTexts)
    {
        // The bytes must be wrapped as UTF-8, because juce::String's plain const char* constructor
        // expects ASCII. Row 1's nine bytes become three characters this way.
        const auto english = juce::String(juce::CharPointer_UTF8(text.english));
        const auto second = text.second != nullptr ? juce::String(juce::CharPointer_UTF8(text.second)) : english;
        table.add({ text.id, english, second });
    }
}

InternationalString::~InternationalString()
{
    // Empties the singleton's holder when it points to this object; otherwise a later getInstance
    // would return a deleted object.
    clearSingletonInstance();
}

juce::String InternationalString::get(int id) const
{
    // A linear search over 90 entries that stops at the first match. An unknown id such as -1 or
    // 90 runs through to the empty text below instead of reading outside the array.
    for (const auto& entry : table)
        if (entry.id == id)
            return language == kLanguageJapanese ? entry.second : entry.english;

    return {};
}
