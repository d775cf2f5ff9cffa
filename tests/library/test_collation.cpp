// The sort-key collation: its table of examples (articles, blanks,
// punctuation, case, Latin-1 folds, units from U+8000 up, long keys), the
// normalised form and the article skip, and a list of titles sorted by a
// real collated index of the database.
#include <unistd.h>
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
int sign(int v) { return (v > 0) - (v < 0); }

int compare(const std::u16string& a, const std::u16string& b)
{
    return sign(compareSortKeys(nullptr, a.c_str(), b.c_str()));
}

// ---- the table of examples ----------------------------------------------------------

struct CompareCase
{
    const char* what;
    std::u16string a;
    std::u16string b;
    int expected; // sign of compare(a, b)
};

const std::u16string k255a(255, u'a');

const CompareCase kCompareCases[] = {
    // Articles and leading blanks.
    {"THE and a blank are skipped", u"The Beatles", u"Beatles", 0},
    {"article in any case", u"tHe beatles", u"BEATLES", 0},
    {"A and a blank are skipped", u"A Tribe", u"Tribe", 0},
    {"AN and a blank are skipped", u"An Apple", u"apple", 0},
    {"ANOTHER keeps its first word", u"Another", u"Other", -1},
    {"AN OTHER loses it", u"An Other", u"Other", 0},
    {"ANOTHER sorts under A", u"Another Day", u"Apple", -1},
    {"THEM is no article", u"Them", u"M", 1},
    {"THE without a blank is a word", u"The", u"", 1},
    {"article after leading blanks", u"   The Who", u"Who", 0},
    {"blanks after the article", u"The    Who", u"Who", 0},
    {"only the first article is skipped", u"The The", u"The", 0},
    {"an article alone is empty", u"The ", u"", 0},
    {"leading blanks only are empty", u"     ", u"", 0},
    {"A alone is a letter", u"A", u"", 1},
    {"a unit above U+00FF is no article letter", u"\u0154HE X", u"X", 1},
    {"U+8A20 after THE is no blank", u"THE\u8A20X", u"X", -1},
    // Case and punctuation.
    {"letters without case", u"abc", u"ABC", 0},
    {"solidus ignored", u"AB/CD", u"ABCD", 0},
    {"comma, parentheses, blanks ignored", u"Ab, (c) d", u"ABCD", 0},
    {"quotes, ampersand, hyphen, full stop", u"\"R&B\" - Mix.", u"RBMIX", 0},
    {"colon, angle and square brackets", u"a:b<c>d[e]f", u"ABCDEF", 0},
    {"reverse solidus, low line, curly brackets", u"a\\b_c{d}", u"ABCD", 0},
    {"other punctuation counts", u"AB!CD", u"ABCD", -1},
    {"digits before letters", u"123", u"A", -1},
    {"upper-case letters keep their order", u"ABD", u"ABC", 1},
    {"low line counts as nothing, not as a unit", u"_Z", u"A", 1},
    // Latin-1 folds.
    {"acute A is A", u"\u00C1", u"a", 0},
    {"ring a is A", u"\u00E5", u"A", 0},
    {"A with every accent, both cases", u"\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5",
     u"AAAAAAAAAAAA", 0},
    {"E with accents", u"\u00C9\u00E8\u00CA\u00EB", u"EEEE", 0},
    {"I with accents", u"\u00CC\u00ED\u00CE\u00EF", u"IIII", 0},
    {"O with accents and stroke", u"\u00D2\u00F3\u00D4\u00F5\u00D6\u00D8\u00F8", u"OOOOOOO", 0},
    {"U with accents", u"\u00D9\u00FA\u00DB\u00FC", u"UUUU", 0},
    // Every letter of each folded run, both cases: the first and last of a
    // run must fold like the rest.
    {"E with every accent, both cases", u"\u00C8\u00C9\u00CA\u00CB\u00E8\u00E9\u00EA\u00EB", u"EEEEEEEE", 0},
    {"I with every accent, both cases", u"\u00CC\u00CD\u00CE\u00CF\u00EC\u00ED\u00EE\u00EF", u"IIIIIIII", 0},
    {"O with every accent, both cases",
     u"\u00D2\u00D3\u00D4\u00D5\u00D6\u00F2\u00F3\u00F4\u00F5\u00F6", u"OOOOOOOOOO", 0},
    {"U with every accent, both cases", u"\u00D9\u00DA\u00DB\u00DC\u00F9\u00FA\u00FB\u00FC", u"UUUUUUUU", 0},
    {"AE ligature", u"\u00C6on", u"AEON", 0},
    {"small ae ligature", u"\u00E6", u"ae", 0},
    {"thorn is TH", u"\u00DE", u"TH", 0},
    {"small thorn is TH", u"\u00FE", u"th", 0},
    {"eth is DH", u"\u00D0", u"DH", 0},
    {"small eth is DH", u"\u00F0", u"dh", 0},
    {"sharp s is S", u"Stra\u00DFe", u"STRASE", 0},
    {"cedilla is C", u"\u00C7a \u00E7a", u"CACA", 0},
    {"copyright sign is C", u"\u00A9", u"C", 0},
    {"inverted exclamation mark", u"\u00A1Hola!", u"!HOLA!", 0},
    {"inverted question mark", u"\u00BFQue?", u"?QUE?", 0},
    {"multiplication sign is asterisk", u"2\u00D72", u"2*2", 0},
    {"micro sign is small u", u"\u00B5", u"u", 1},
    {"micro sign after every upper-case letter", u"\u00B5", u"ZZZ", 1},
    {"micro sign before N tilde", u"\u00B5", u"\u00D1", -1},
    {"cent, pound, yen, euro are dollar", u"\u00A2\u00A3\u00A5\u20AC", u"$$$$", 0},
    {"currency sign is dollar", u"\u00A4", u"$", 0},
    {"guillemets and middle dot ignored", u"\u00ABa\u00B7b\u00BB", u"AB", 0},
    {"N tilde is not folded", u"\u00D1", u"N", 1},
    {"N tilde after the letters", u"\u00D1", u"ZZZ", 1},
    {"small n tilde is not folded either", u"\u00F1", u"\u00D1", 1},
    {"y acute and y diaeresis unchanged", u"\u00FD", u"\u00FF", -1},
    {"no-break space counts", u"A\u00A0B", u"AB", 1},
    // Units compared as signed numbers: from U+8000 up, the low byte decides.
    {"CJK unit with low byte blank ignored", u"A\u8A20B", u"AB", 0},
    {"CJK unit with low byte solidus ignored", u"\u9A2F", u"", 0},
    {"CJK unit with low byte comma ignored", u"X\u8F2C", u"X", 0},
    {"below U+8000 the low byte does not matter", u"\u4E2C", u"", 1},
    {"CJK unit with other low byte counts", u"\u8A41", u"A", 1},
    {"lower-case rule only below U+0080", u"\u8A61", u"\u8A41", 1},
    {"unit from U+0100 to U+7FFF unchanged", u"\u3042", u"\u3044", -1},
    {"hiragana before units from U+8000 up", u"\u3042", u"\u8A41", -1},
    // Long keys.
    {"255 units against one more", k255a, k255a + u"a", -1},
    {"the 256th unit decides", k255a + u"a", k255a + u"b", -1},
    {"units past 256 do not count", k255a + u"aX", k255a + u"aY", 0},
    {"ignored punctuation does not take room", u"/////" + k255a + u"b", k255a + u"a", 1},
    {"a ligature at the limit keeps its first unit", k255a + u"\u00C6", k255a + u"AZ", 0},
};

TEST(SortKeyCollation, TableOfExamples)
{
    for (const auto& c : kCompareCases)
    {
        EXPECT_EQ(compare(c.a, c.b), c.expected) << c.what;
        EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.what << " (swapped)";
    }
}

TEST(SortKeyCollation, NormalisedForm)
{
    const struct { std::u16string source; std::u16string key; } cases[] = {
        {u"The Beatles", u"THEBEATLES"}, // the article is the caller's skip, not the normaliser's
        {u"\u00C6on, \u00DEor & \u00D0al", u"AEONTHORDHAL"},
        {u"\u00F7/\u00D7", u"/*"},
        {u"x\u20ACy", u"X$Y"},
        {u"\u00B5\u00DFa", u"uSA"},
        {u"\x01\x7F\x9F", u"\x01\x7F\x9F"},
        {u"\u8A20\u8A41", u"\u8A41"},
        {u"", u""},
    };
    for (const auto& c : cases)
    {
        char16_t out[kSortKeyCapacity + 1];
        std::fill(std::begin(out), std::end(out), char16_t(0xAAAA));
        const int n = makeSortKey(out, c.source.c_str());
        EXPECT_EQ(std::u16string(out, static_cast<size_t>(n)), c.key);
        EXPECT_EQ(out[n], 0);
    }

    // The capacity bounds what is written, the second unit of a pair too.
    char16_t small[5];
    EXPECT_EQ(makeSortKey(small, u"abc\u00C6z", 4), 4);
    EXPECT_EQ(std::u16string(small, 4), u"ABCA");
    EXPECT_EQ(small[4], 0);

    const std::u16string longSource(400, u'q');
    char16_t full[kSortKeyCapacity + 1];
    EXPECT_EQ(makeSortKey(full, longSource.c_str()), kSortKeyCapacity);
    EXPECT_EQ(full[kSortKeyCapacity], 0);

    // No destination, or a negative capacity: nothing is written and no
    // unit is counted, whatever the capacity or source.
    EXPECT_EQ(makeSortKey(nullptr, u"abc", 4), 0);
    EXPECT_EQ(makeSortKey(nullptr, u"abc", 0), 0);
    char16_t untouched[2] = {u'#', u'#'};
    EXPECT_EQ(makeSortKey(untouched, u"abc", -1), 0);
    EXPECT_EQ(std::u16string(untouched, 2), u"##");
}

TEST(SortKeyCollation, ArticleSkip)
{
    const struct { std::u16string key; int index; } cases[] = {
        {u"The Who", 4}, {u"THE WHO", 4}, {u"  the   who", 8}, {u"A Day", 2}, {u"an  Apple", 4},
        {u"Another", 0}, {u"Them", 0},    {u"   Them", 3},    {u"   ", 3},    {u"", 0},
        {u"A", 0},       {u"AN", 0},      {u"THE", 0},        {u"The ", 4},   {u"\u0154HE X", 0},
        {u"A\u8A20B", 0},
        // Blanks after an article are skipped up to the length less the
        // leading blanks.
        {u"  A   x", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skipLeadingArticle(c.key.c_str()), c.index) << std::string(c.key.begin(), c.key.end());
}

// The comparison against the whole normalised forms of both keys: same
// value (not only the same sign) for random keys made of the units every
// rule treats differently, around and beyond the key capacity, where a
// two-unit replacement can be cut.
TEST(SortKeyCollation, CompareMatchesWholeNormalisedForms)
{
    auto reference = [](const std::u16string& a, const std::u16string& b) {
        char16_t x[kSortKeyCapacity + 1];
        char16_t y[kSortKeyCapacity + 1];
        makeSortKey(x, a.c_str() + skipLeadingArticle(a.c_str()));
        makeSortKey(y, b.c_str() + skipLeadingArticle(b.c_str()));
        for (int i = 0; i <= kSortKeyCapacity; ++i)
            if (x[i] != y[i] || x[i] == 0)
                return static_cast<int>(x[i]) - static_cast<int>(y[i]);
        return 0;
    };
    const std::u16string alphabet = u"aAbZz \"&'(),-./:<>[\\]_{}\u00C6\u00E6\u00D0\u00DE\u00FE\u00DF\u00E9\u00C0"
                                    u"\u00AB\u00B7\u00A9\u20AC\u0154\u8A20\u8A41\uFF21\u00A0\x7F\x9F"
                                    u"\u0080\u043E\u03C2\u30DF\u6771\u8A2C\u7F5B\U0001F3B5";
    const std::u16string heads[] = { u"", u"The ", u"  a  ", u"An ", u"THE", u"   " };
    juce::Random random(1234);
    auto make = [&](int length) {
        std::u16string text = heads[random.nextInt(6)];
        for (int i = 0; i < length; ++i)
            text += alphabet[static_cast<size_t>(random.nextInt(static_cast<int>(alphabet.size())))];
        return text;
    };
    for (int round = 0; round < 20000; ++round)
    {
        const int length = round % 4 == 0 ? 240 + random.nextInt(40) : random.nextInt(12);
        const auto a = make(length);
        // Half of the pairs share a long common start, so that the
        // difference lies deep in the keys or beyond the capacity.
        auto b = round % 2 == 0 ? a.substr(0, static_cast<size_t>(random.nextInt(static_cast<int>(a.size()) + 1))) + make(random.nextInt(8))
                                : make(length);
        ASSERT_EQ(compareSortKeys(nullptr, a.c_str(), b.c_str()), reference(a, b))
            << "round " << round << " lengths " << a.size() << "/" << b.size();
    }
    // A two-unit replacement at the last unit of the capacity keeps only
    // its first unit: what follows it does not count.
    const std::u16string filler(kSortKeyCapacity - 1, u'b');
    EXPECT_EQ(compareSortKeys(nullptr, (filler + u"\u00C6x").c_str(), (filler + u"A").c_str()), 0);
    EXPECT_LT(compareSortKeys(nullptr, (filler.substr(1) + u"\u00C6A").c_str(), (filler.substr(1) + u"AF").c_str()), 0);

    // Long runs the two keys share: what each unit gives decides where the
    // capacity ends (ignored units give nothing, the others one unit each).
    const struct
    {
        std::u16string shared;
        char16_t a, b;
        int sign;
    } runs[] = {
        { std::u16string(300, u'\u8A20'), u'a', u'b', -1 },              // ignored by their low byte
        { std::u16string(300, u'-'), u'b', u'a', 1 },                      // ignored ASCII
        { std::u16string(255, u'\u6771') + u"\u8A2C\u8A2C", u'a', u'b', -1 }, // the 256th unit differs
        { std::u16string(256, u'\u043E'), u'a', u'b', 0 },                // past the capacity
        { std::u16string(256, u'\u0080'), u'a', u'b', 0 },
        { std::u16string(256, u'\u8A41'), u'a', u'b', 0 },
    };
    for (const auto& r : runs)
    {
        const int c = compareSortKeys(nullptr, (r.shared + r.a).c_str(), (r.shared + r.b).c_str());
        EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), r.sign) << "run of " << r.shared.size() << " units";
        EXPECT_EQ(c, reference(r.shared + r.a, r.shared + r.b));
    }
}

// ---- sorting through a collated index of a database ----------------------------------

class CollatedIndex : public librarytest::LibraryWorkspaceTest
{
protected:
    CollatedIndex() : LibraryWorkspaceTest("ordane_collation_test") {}

    void SetUp() override
    {
        LibraryWorkspaceTest::SetUp();
        if (HasFatalFailure())
            return;
        createAndOpen();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), 0) << qdx_get_err();
    }

    QdxIndex* openCollated(const char* name)
    {
        QdxIndex* idx = qdx_opn_idx(ws, name, 1);
        EXPECT_NE(idx, nullptr) << qdx_get_err();
        if (idx != nullptr)
        {
            EXPECT_EQ(installSortCompare(idx), 0) << qdx_get_err();
        }
        return idx;
    }

    // The row ids of a cursor in its order.
    static std::vector<uint32_t> walk(QdxCursor* cur)
    {
        std::vector<uint32_t> ids;
        EXPECT_NE(cur, nullptr) << qdx_get_err();
        if (cur == nullptr)
            return ids;
        EXPECT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST);
        while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
        {
            const void* rowid = nullptr;
            int width = 0;
            if (qdx_get_dat(cur, &rowid, &width) != 0 || width != 4)
            {
                ADD_FAILURE() << "row id unreadable";
                break;
            }
            uint32_t id = 0;
            std::memcpy(&id, rowid, 4);
            ids.push_back(id);
        }
        qdx_cls_cur(cur);
        return ids;
    }
};

TEST_F(CollatedIndex, TitlesComeOutInCollatedOrder)
{
    // Row id i + 1 is titles[i]; the expected order is typed by hand.
    const std::vector<juce::String> titles = {
        "The Zombies", "abba", juce::String::fromUTF8("\xc3\x89" "clair"), "AC/DC", "An Apple",
        "Another Day", "  Beatles", juce::String::fromUTF8("\xc3\x91" "and\xc3\xba"),
        juce::String::fromUTF8("\xc2\xb5-Ziq"), "Zed", "(Intro)", juce::String::fromUTF8("\xc3\x86on"), "123",
        "a Tribe Called Quest",
    };
    // 123, ABBA, ACDC, AEON, ANOTHERDAY, APPLE, BEATLES, ECLAIR, INTRO,
    // TRIBECALLEDQUEST, ZED, ZOMBIES, uZIQ, (N tilde)ANDU
    const std::vector<uint32_t> expected = {13, 2, 4, 12, 6, 5, 7, 3, 11, 14, 10, 1, 9, 8};

    QdxIndex* idx = openCollated("TTL_SRT");
    ASSERT_NE(idx, nullptr);
    for (size_t i = 0; i < titles.size(); ++i)
    {
        const auto key = encodeTextKey(titles[i]);
        const void* keys[] = {key.data(), nullptr};
        const uint32_t rowid = static_cast<uint32_t>(i + 1);
        ASSERT_EQ(qdx_ins_dat(idx, keys, &rowid, 4), 0) << qdx_get_err();
    }
    EXPECT_EQ(walk(qdx_pre_all(idx)), expected);

    // A search with the collation finds a title by its sort form.
    const auto beatles = encodeTextKey("THE beatles");
    const void* operands[] = {beatles.data(), nullptr};
    EXPECT_EQ(walk(qdx_pre_btc(idx, QDX_OP_EQ, operands)), std::vector<uint32_t>{7});
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    // The order is kept on disk: after reopening, with the collation
    // installed again, the walk is the same and new titles go into place.
    ASSERT_EQ(qdx_cls_wks(ws), 0);
    ws = qdx_opn_wks(path.c_str(), nullptr, "fio");
    ASSERT_NE(ws, nullptr);
    idx = openCollated("TTL_SRT");
    ASSERT_NE(idx, nullptr);
    const auto late = encodeTextKey("The B-52's");
    const void* lateKeys[] = {late.data(), nullptr};
    const uint32_t lateId = 15;
    ASSERT_EQ(qdx_ins_dat(idx, lateKeys, &lateId, 4), 0) << qdx_get_err();
    auto withLate = expected;
    withLate.insert(withLate.begin() + 6, 15); // B52S sorts between APPLE and BEATLES
    EXPECT_EQ(walk(qdx_pre_all(idx)), withLate);
    qdx_cls_idx(idx);
}
} // namespace
