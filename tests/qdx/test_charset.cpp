// The four character-set rows: boundaries, measuring, comparing, validation
// and the conversions. Test strings are written as Unicode and encoded at
// test time with the C library's iconv (SHIFT_JIS, EUC-JP, UTF-8, UTF-16LE),
// so the expected bytes come from an encoder independent of the rows.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "error.h"

namespace
{
using qdx::charset_row;

constexpr int kLanguages[] = {QDX_LANG_SJIS, QDX_LANG_EUCJP, QDX_LANG_UTF8, QDX_LANG_UTF16};
const char* const kLanguageNames[] = {"Shift_JIS", "EUC-JP", "UTF-8", "UTF-16"};
const char* const kIconvNames[] = {"SHIFT_JIS", "EUC-JP", "UTF-8", "UTF-16LE"};

int unit_of(int lang) { return lang == QDX_LANG_UTF16 ? 2 : 1; }

// The bytes of text in the language, without a terminator.
std::string encode(const std::u32string& text, int lang)
{
    iconv_t cd = iconv_open(kIconvNames[lang], "UTF-32LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 4);
    std::string out(text.size() * 8 + 8, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size();
    size_t ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    EXPECT_NE(r, static_cast<size_t>(-1)) << "iconv cannot encode the text in " << kIconvNames[lang];
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// A string in memory as the rows see it: two zero bytes in front (so that a
// step back from the second character stays inside the buffer and UTF-16
// units stay aligned), the bytes, the terminator, and a non-zero guard after
// it that a walk past the terminator would run into.
struct Str
{
    std::vector<char> buf;
    int size = 0;

    Str(const std::string& bytes, int lang) : size(static_cast<int>(bytes.size()))
    {
        buf.assign(2, '\0');
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        buf.insert(buf.end(), unit_of(lang), '\0');
        buf.insert(buf.end(), 8, 'X');
    }
    char* p() { return buf.data() + 2; }
    const char* at(int offset) const { return buf.data() + 2 + offset; }
};

Str make(const std::u32string& text, int lang) { return Str(encode(text, lang), lang); }

// Output of a conversion slot; large enough for any of them.
std::string convert(void* (*slot)(const void*, void*), const std::string& in, int lang)
{
    Str src(in, lang);
    std::vector<char> dst(2 * in.size() + 16, 'Y');
    slot(src.p(), dst.data());
    const int len = charset_row(lang)->byte_length(dst.data(), 0);
    return std::string(dst.data(), static_cast<size_t>(len));
}

// The same conversion with the destination being the source.
std::string convert_in_place(void* (*slot)(const void*, void*), const std::string& in, int lang)
{
    Str s(in, lang);
    slot(s.p(), s.p());
    return std::string(s.p(), static_cast<size_t>(charset_row(lang)->byte_length(s.p(), 0)));
}

std::string hex(const std::string& s)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// ---- Boundaries ------------------------------------------------------------

struct WalkCase
{
    int lang;
    std::u32string text;
};

// Mixed texts: ASCII, half-width katakana, kanji, kana, full-width forms, the
// ideographic space and a half-width sound mark; UTF-8 adds two- and four-byte
// characters; in UTF-16 the surrogate pair counts as two characters. The
// Shift_JIS text avoids an ASCII byte right after a two-byte character whose
// second byte could itself start one, the case a backward step cannot tell.
const WalkCase kWalkCases[] = {
    {QDX_LANG_SJIS, U"Aｱｲｳa漢字かナ１ａ\u3000x-ﾞ"},
    {QDX_LANG_EUCJP, U"Aｱｲｳa漢字かナ１ａ\u3000x-ﾞ"},
    {QDX_LANG_UTF8, U"Aｱｲｳa漢字かナ１ａ\u3000x-ﾞé\U0001F600z"},
    {QDX_LANG_UTF16, U"Aｱｲｳa漢字かナ１ａ\u3000x-ﾞé\U0001F600z"},
};

TEST(CharsetRows, StepsOverEveryCharacterOfMixedText)
{
    for (const WalkCase& c : kWalkCases)
    {
        SCOPED_TRACE(kLanguageNames[c.lang]);
        const QdxCharsetOps* row = charset_row(c.lang);
        const int unit = unit_of(c.lang);
        // Character starts, from the length of each character encoded alone
        // (a UTF-16 surrogate pair is two characters of one unit each).
        std::vector<int> starts;
        int offset = 0;
        for (char32_t ch : c.text)
        {
            const int len = static_cast<int>(encode(std::u32string(1, ch), c.lang).size());
            for (int i = 0; i < len; i += (c.lang == QDX_LANG_UTF16 ? 2 : len))
                starts.push_back(offset + i);
            offset += len;
        }
        Str s = make(c.text, c.lang);
        ASSERT_EQ(s.size, offset);

        EXPECT_EQ(row->validate(s.p()), 0);
        EXPECT_EQ(row->char_count(s.p()), static_cast<int>(starts.size()));
        EXPECT_EQ(row->byte_length(s.p(), 0), s.size);
        EXPECT_EQ(row->byte_length(s.p(), 1), s.size + unit);

        const void* p = s.p();
        for (size_t i = 0; i < starts.size(); ++i)
        {
            ASSERT_EQ(static_cast<const char*>(p), s.at(starts[i])) << "character " << i;
            EXPECT_EQ(row->at_end(p), 0);
            p = row->next(p);
            ASSERT_NE(p, nullptr);
        }
        EXPECT_EQ(static_cast<const char*>(p), s.at(s.size));
        EXPECT_EQ(row->at_end(p), 1);
        EXPECT_EQ(row->next(p), nullptr);

        for (size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ(static_cast<const char*>(row->previous(s.at(starts[i]))), s.at(starts[i - 1]))
                << "back from character " << i;
        // At the terminator the double-byte rows give no previous character.
        const void* back = row->previous(s.at(s.size));
        if (c.lang == QDX_LANG_SJIS || c.lang == QDX_LANG_EUCJP)
            EXPECT_EQ(back, nullptr);
        else
            EXPECT_EQ(static_cast<const char*>(back), s.at(starts.back()));
    }
}

TEST(CharsetRows, DamagedStringsAreNotWalkedPastTheTerminator)
{
    // A lead byte (or UTF-8 lead) cut off by the terminator: the walk ends at
    // the terminator and never reaches the guard bytes behind it.
    struct Case
    {
        int lang;
        std::string bytes;
        int chars;
    };
    const Case cases[] = {
        {QDX_LANG_SJIS, "a\x81", 2},
        {QDX_LANG_EUCJP, "a\xA4", 2},
        {QDX_LANG_UTF8, "a\xE3\x82", 2},
        {QDX_LANG_UTF8, "\xFC\x80", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(hex(c.bytes));
        const QdxCharsetOps* row = charset_row(c.lang);
        Str s(c.bytes, c.lang);
        EXPECT_EQ(row->char_count(s.p()), c.chars);
        const void* p = s.p();
        for (int i = 0; i < c.chars; ++i) p = row->next(p);
        EXPECT_EQ(static_cast<const char*>(p), s.at(s.size));
        std::vector<char> dst(s.size + 16, 'Y');
        row->copy_n(dst.data(), s.p(), 100);
        EXPECT_EQ(std::string(dst.data()), c.bytes);
        EXPECT_EQ(row->compare_n(s.p(), s.p(), 100), 0);
    }
}

// A UTF-8 step back covers at most one lead and five continuation bytes, the
// longest character: over a run of stray continuation bytes it stops there,
// so from six of them at the start of a string it never leaves the string.
TEST(CharsetRows, Utf8StepBackStopsAfterFiveContinuationBytes)
{
    struct Case
    {
        std::string bytes;
        int back;  // offset previous() gives from the terminator
    };
    const Case cases[] = {
        {"\xFC\x84\x80\x80\x80\x80", 0},  // the six-byte form, whole
        {"a\x80\x80\x80\x80\x80\x80", 1},
        {"\x80\x80\x80\x80\x80\x80", 0},
        {"\x80\x80\x80\x80\x80\x80\x80", 1},
    };
    const QdxCharsetOps* row = charset_row(QDX_LANG_UTF8);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(hex(c.bytes));
        Str s(c.bytes, QDX_LANG_UTF8);
        EXPECT_EQ(static_cast<const char*>(row->previous(s.at(s.size))), s.at(c.back));
    }
}

// A double-byte step back takes a lead and a second byte together only when
// the second byte is one a character can end in: the table walks the edges of
// each range (for Shift_JIS 0x40-0x7E and 0x80-0xFC, for EUC-JP 0xA0-0xFE
// after the leads 0x8E and 0xA1-0xFE); a byte just outside them is a
// character of its own.
TEST(CharsetRows, DoubleByteStepBackKnowsTheEdgesOfEachByteRange)
{
    struct Case
    {
        int lang;
        std::string bytes;  // a character, then "z"
        int back;           // offset previous() gives from the "z"
    };
    const Case cases[] = {
        {QDX_LANG_SJIS, "\x81\x40z", 0},
        {QDX_LANG_SJIS, "\x81\x7Ez", 0},
        {QDX_LANG_SJIS, "\x81\x7Fz", 1},
        {QDX_LANG_SJIS, "\x81\x80z", 0},
        {QDX_LANG_SJIS, "\x9F\xFCz", 0},
        {QDX_LANG_SJIS, "\xE0\x9Fz", 0},
        {QDX_LANG_SJIS, "\xFC\xFCz", 0},
        {QDX_LANG_SJIS, "\xA0\x80z", 1},
        {QDX_LANG_EUCJP, "\x8E\xB1z", 0},
        {QDX_LANG_EUCJP, "\xA1\xA1z", 0},
        {QDX_LANG_EUCJP, "\xFE\xFEz", 0},
        {QDX_LANG_EUCJP, "\xA4\xA0z", 0},
        {QDX_LANG_EUCJP, "\xA4\x9Fz", 1},
        {QDX_LANG_EUCJP, "\xA0\xA4z", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(hex(c.bytes));
        const QdxCharsetOps* row = charset_row(c.lang);
        Str s(c.bytes, c.lang);
        EXPECT_EQ(static_cast<const char*>(row->previous(s.at(2))), s.at(c.back));
    }
}

// ---- Validation --------------------------------------------------------------

TEST(CharsetRows, ValidateRecords131001OnTheFirstInvalidByte)
{
    struct Case
    {
        int lang;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {QDX_LANG_SJIS, "\xB1", true},            // half-width A
        {QDX_LANG_SJIS, "a\x8A\xBF\x81\x40", true}, // kanji, ideographic space
        {QDX_LANG_SJIS, "\xFC\xFC", true},
        {QDX_LANG_SJIS, "\x80", false},
        {QDX_LANG_SJIS, "a\xA0", false},
        {QDX_LANG_SJIS, "\xFD\x40", false},
        {QDX_LANG_SJIS, "\x81\x7F", false}, // 0x7F is no trail byte
        {QDX_LANG_SJIS, "\x81\x3F", false},
        {QDX_LANG_SJIS, "\x81\xFD", false},
        {QDX_LANG_SJIS, "ab\x81", false}, // lead byte at the end
        {QDX_LANG_EUCJP, "\x8E\xB1\xA4\xA2", true},
        {QDX_LANG_EUCJP, "\x90\xA1", true},
        {QDX_LANG_EUCJP, "\xA4\xA0", true}, // 0xA0 is the lowest trail byte
        {QDX_LANG_EUCJP, "\x80", false},
        {QDX_LANG_EUCJP, "\x8F\xA1\xA1", false}, // three-byte JIS X 0212 is not accepted
        {QDX_LANG_EUCJP, "\xA4\x41", false},
        {QDX_LANG_EUCJP, "\xA4\xFF", false},
        {QDX_LANG_EUCJP, "a\xA4", false},
        {QDX_LANG_UTF8, "a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", true},
        {QDX_LANG_UTF8, "\xC2\x80\xDF\xBF", true}, // first and last well-formed two-byte leads
        {QDX_LANG_UTF8, "\xC0\x80\xC1\xBF", true}, // overlong two-byte forms: only the structure is checked
        {QDX_LANG_UTF8, "\xE0\xA0\x80\xEF\xBF\xBF", true}, // first and last three-byte leads
        {QDX_LANG_UTF8, "\xF7\xBF\xBF\xBF", true}, // last four-byte lead
        {QDX_LANG_UTF8, "\xF8\x88\x80\x80\x80", true}, // five-byte form is accepted
        {QDX_LANG_UTF8, "\xFC\x84\x80\x80\x80\x80", true},
        {QDX_LANG_UTF8, "\x80", false},
        {QDX_LANG_UTF8, "\x80" "abc", false},
        {QDX_LANG_UTF8, "a\xC3" "A", false},
        {QDX_LANG_UTF8, "a\xE3\x82", false},
        {QDX_LANG_UTF8, "\xFE", false},
        {QDX_LANG_UTF8, "\xFF", false},
        {QDX_LANG_UTF16, std::string("\x00\xD8", 2), true}, // a lone surrogate: anything goes
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(kLanguageNames[c.lang]) + ": " + hex(c.bytes));
        qdx::clear_error();
        Str s(c.bytes, c.lang);
        const int r = charset_row(c.lang)->validate(s.p());
        EXPECT_EQ(r, c.valid ? 0 : -1);
        EXPECT_EQ(qdx::last_error(), c.valid ? 0 : 131001);
    }
}

// ---- Compare, copy and append ------------------------------------------------

TEST(CharsetRows, CompareByUnsignedUnits)
{
    struct Case
    {
        std::u32string a, b;
        int expected[4]; // per language
    };
    const Case cases[] = {
        {U"abc", U"abd", {-1, -1, -1, -1}},
        {U"abc", U"abc", {0, 0, 0, 0}},
        {U"ab", U"abc", {-1, -1, -1, -1}},
        {U"", U"a", {-1, -1, -1, -1}},
        {U"ｱ", U"z", {1, 1, 1, 1}},  // bytes and units are unsigned
        {U"漢", U"ｱ", {-1, 1, -1, -1}}, // 8A BF < B1; B4 C1 > 8E B1; E6 < EF; 6F22 < FF71
        // UTF-16 orders by unit, so a surrogate pair sorts below U+FF71.
        {U"\U0001F600", U"ｱ", {0, 0, 1, -1}},
    };
    for (const Case& c : cases)
        for (int lang : kLanguages)
        {
            if (c.a[0] == U'\U0001F600' && lang < QDX_LANG_UTF8) continue;
            SCOPED_TRACE(kLanguageNames[lang]);
            Str a = make(c.a, lang);
            Str b = make(c.b, lang);
            const QdxCharsetOps* row = charset_row(lang);
            EXPECT_EQ(row->compare(a.p(), b.p()), c.expected[lang]);
            EXPECT_EQ(row->compare(b.p(), a.p()), -c.expected[lang]);
        }
}

TEST(CharsetRows, CompareNCountsCharacters)
{
    struct Case
    {
        std::u32string a, b;
        int n;
        int expected;
    };
    const Case cases[] = {
        {U"漢字A", U"漢字B", 2, 0},  {U"漢字A", U"漢字B", 3, -1}, {U"漢字A", U"漢字B", 50, -1},
        {U"漢", U"漢字", 1, 0},      {U"漢", U"漢字", 2, -1},     {U"ｱｲ", U"ｱｳ", 1, 0},
        {U"ｱｲ", U"ｱｳ", 2, -1},       {U"abc", U"abc", 9, 0},     {U"x", U"y", 0, 0},
    };
    for (int lang : kLanguages)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(kLanguageNames[lang]) + " n=" + std::to_string(c.n));
            Str a = make(c.a, lang);
            Str b = make(c.b, lang);
            EXPECT_EQ(charset_row(lang)->compare_n(a.p(), b.p(), c.n), c.expected);
        }
}

TEST(CharsetRows, CopyCopyNAndAppend)
{
    for (int lang : kLanguages)
    {
        SCOPED_TRACE(kLanguageNames[lang]);
        const QdxCharsetOps* row = charset_row(lang);
        Str src = make(U"漢字ｱb", lang);
        std::vector<char> dst(64, 'Y');
        auto result = [&](int unit) {
            return std::string(dst.data(), static_cast<size_t>(row->byte_length(dst.data(), 0) + unit));
        };
        const std::string term(unit_of(lang), '\0');

        EXPECT_EQ(row->copy(dst.data(), src.p()), dst.data());
        EXPECT_EQ(result(unit_of(lang)), encode(U"漢字ｱb", lang) + term);

        const std::pair<int, std::u32string> prefixes[] = {{0, U""}, {1, U"漢"}, {3, U"漢字ｱ"}, {99, U"漢字ｱb"}};
        for (const auto& [n, expected] : prefixes)
        {
            std::fill(dst.begin(), dst.end(), 'Y');
            EXPECT_EQ(row->copy_n(dst.data(), src.p(), n), dst.data());
            EXPECT_EQ(result(unit_of(lang)), encode(expected, lang) + term) << "n=" << n;
        }

        std::fill(dst.begin(), dst.end(), 'Y');
        Str head = make(U"ａ", lang);
        row->copy(dst.data(), head.p());
        EXPECT_EQ(row->append(dst.data(), src.p()), dst.data());
        EXPECT_EQ(result(unit_of(lang)), encode(U"ａ漢字ｱb", lang) + term);
    }
}

TEST(CharsetRows, BoundedCopyKeepsWholeCharacters)
{
    for (int lang : kLanguages)
    {
        SCOPED_TRACE(kLanguageNames[lang]);
        const QdxCharsetOps* row = charset_row(lang);
        Str src = make(U"a漢字", lang);
        const int unit = unit_of(lang);
        const std::string a = encode(U"a", lang);
        const std::string full = encode(U"a漢字", lang);
        std::vector<char> dst(64, 'Y');
        // Room for everything but the last byte of the terminator.
        const int tight = static_cast<int>(full.size()) + unit - 1;
        const int wrote = qdx::charset_bounded_copy(row, dst.data(), tight, src.p());
        EXPECT_LE(wrote, tight);
        EXPECT_EQ(std::string(dst.data(), wrote), encode(U"a漢", lang) + std::string(unit, '\0'));
        EXPECT_EQ(dst[tight], 'Y'); // nothing written beyond the given size
        EXPECT_EQ(qdx::charset_bounded_copy(row, dst.data(), 64, src.p()), static_cast<int>(full.size()) + unit);
        EXPECT_EQ(std::string(dst.data(), full.size()), full);
        // Less than one character's room: an empty string.
        EXPECT_EQ(qdx::charset_bounded_copy(row, dst.data(), static_cast<int>(a.size()) + unit - 1, src.p()), unit);
    }
}

// ---- Conversions -------------------------------------------------------------

using Slot = void* (*)(const void*, void*);

struct ConvCase
{
    const char* name;
    Slot QdxCharsetOps::*slot;
    std::u32string in;
    std::u32string out;
};

// Conversions that act the same in all four languages. ナ (83 69) and ア
// (83 41) have second bytes that read as ASCII letters in Shift_JIS.
const ConvCase kConversions[] = {
    {"digits", &QdxCharsetOps::fullwidth_digits_to_ascii, U"Ｘ０１９ｚ漢5", U"Ｘ019ｚ漢5"},
    {"capitals", &QdxCharsetOps::fullwidth_capitals_to_ascii, U"ＡＺａ０Ｍ", U"AZａ０M"},
    {"smalls", &QdxCharsetOps::fullwidth_small_to_ascii, U"ａｚＡｍ", U"azＡm"},
    {"small to capital", &QdxCharsetOps::fullwidth_small_to_capital, U"ａｚＡ漢ｍa", U"ＡＺＡ漢Ｍa"},
    {"capital to small", &QdxCharsetOps::fullwidth_capital_to_small, U"ＡＺａ漢ＭA", U"ａｚａ漢ｍA"},
    {"half-width kana", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ｶﾞﾊﾟｱ漢ｰ｡", U"ガパア漢ー。"},
    {"voiced KA", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ｶﾞ", U"ガ"},
    {"semi-voiced HA", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ﾊﾟ", U"パ"},
    {"voiced TA", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ﾀﾞ", U"ダ"},
    {"voiced U", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ｳﾞ", U"ヴ"},
    // A mark that cannot combine stays a mark of its own.
    {"lone marks", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ﾞxﾟ", U"゛x゜"},
    {"A with voiced mark", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ｱﾞ", U"ア゛"},
    {"KA with semi-voiced mark", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ｶﾟ", U"カ゜"},
    {"two marks", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"ﾊﾞﾞ", U"バ゛"},
    {"full-width KA, half-width mark", &QdxCharsetOps::halfwidth_kana_to_fullwidth, U"カﾞ", U"カ゛"},
    {"hiragana", &QdxCharsetOps::hiragana_to_katakana, U"ぁあみむんゝ漢カa", U"ァアミムンゝ漢カa"},
    {"ideographic space", &QdxCharsetOps::ideographic_space_to_space, U"a\u3000b", U"a b"},
    {"tabs", &QdxCharsetOps::tab_to_space, U"a\tb\t\t漢", U"a b  漢"},
    {"ASCII upper", &QdxCharsetOps::ascii_small_to_capital, U"az AZ{@`~\x7F\x01\tナアａ", U"AZ AZ{@`~\x7F\x01\tナアａ"},
    {"ASCII lower", &QdxCharsetOps::ascii_capital_to_small, U"AZaz [@]^\x7F\x01ナアＡ", U"azaz [@]^\x7F\x01ナアＡ"},
};

TEST(CharsetConversions, TableOfCasesInEveryLanguage)
{
    for (const ConvCase& c : kConversions)
        for (int lang : kLanguages)
        {
            SCOPED_TRACE(std::string(c.name) + " in " + kLanguageNames[lang]);
            const Slot slot = charset_row(lang)->*c.slot;
            const std::string in = encode(c.in, lang);
            const std::string expected = encode(c.out, lang);
            EXPECT_EQ(hex(convert(slot, in, lang)), hex(expected));
            const bool grows = lang == QDX_LANG_SJIS && c.slot == &QdxCharsetOps::halfwidth_kana_to_fullwidth;
            if (!grows)
            {
                EXPECT_EQ(hex(convert_in_place(slot, in, lang)), hex(expected)) << "in place";
            }
        }
}

TEST(CharsetConversions, IdeographicSpaceRulesDifferByLanguage)
{
    struct Case
    {
        std::u32string in;
        std::u32string doubleByte; // Shift_JIS, EUC-JP
        std::u32string unicode;    // UTF-8, UTF-16
    };
    const Case cases[] = {
        {U"\u3000\u3000", U" ", U"  "},
        {U"\u3000x", U" x", U" x"},
        {U"a \u3000b", U"a b", U"a  b"},
        {U"a\u3000\u3000\u3000b\u3000", U"a b ", U"a   b "},
    };
    for (const Case& c : cases)
        for (int lang : kLanguages)
        {
            SCOPED_TRACE(kLanguageNames[lang]);
            const bool dbcs = lang == QDX_LANG_SJIS || lang == QDX_LANG_EUCJP;
            const std::string expected = encode(dbcs ? c.doubleByte : c.unicode, lang);
            const Slot slot = charset_row(lang)->ideographic_space_to_space;
            EXPECT_EQ(hex(convert(slot, encode(c.in, lang), lang)), hex(expected));
            EXPECT_EQ(hex(convert_in_place(slot, encode(c.in, lang), lang)), hex(expected));
        }
}

TEST(CharsetConversions, MultiByteCharactersOutsideTheSlotAreCopiedUnchanged)
{
    // A UTF-8 sequence that does not decode is copied byte for byte.
    const std::string in = "a\xE3\x82" "b\xC3\xA9";
    Str s(in, QDX_LANG_UTF8);
    std::vector<char> dst(32, 'Y');
    charset_row(QDX_LANG_UTF8)->ascii_small_to_capital(s.p(), dst.data());
    EXPECT_EQ(hex(std::string(dst.data())), hex("A\xE3\x82" "b\xC3\xA9"));
}

// Made once with Python 3 (Unicode 14):
//   [ord(unicodedata.normalize('NFKC', chr(c))) for c in range(0xFF61, 0xFFA0)]
const uint32_t kNfkc[63] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3,
    0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC,
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF,
    0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF,
    0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD,
    0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF,
    0x30E0, 0x30E1, 0x30E2, 0x30E4, 0x30E6, 0x30E8, 0x30E9, 0x30EA,
    0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x3099, 0x309A,
};

// NFKC of each character followed by U+FF9E (voiced) and U+FF9F (semi-voiced)
// where that is one character that Shift_JIS and EUC-JP can hold, else 0:
//   n = unicodedata.normalize('NFKC', chr(c) + mark)
//   ord(n) if len(n) == 1 and n encodes with 'shift_jis' and 'euc_jp' else 0
const uint32_t kNfkcVoiced[63] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0x30F4, 0, 0, 0x30AC, 0x30AE, 0x30B0,
    0x30B2, 0x30B4, 0x30B6, 0x30B8, 0x30BA, 0x30BC, 0x30BE, 0x30C0,
    0x30C2, 0x30C5, 0x30C7, 0x30C9, 0, 0, 0, 0,
    0, 0x30D0, 0x30D3, 0x30D6, 0x30D9, 0x30DC, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
const uint32_t kNfkcSemiVoiced[63] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0x30D1, 0x30D4, 0x30D7, 0x30DA, 0x30DD, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// NFKC turns the lone half-width marks into the combining marks U+3099 and
// U+309A, which JIS X 0208 lacks; the rows give the spacing marks instead.
char32_t spacing(uint32_t cp)
{
    if (cp == 0x3099) return 0x309B;
    if (cp == 0x309A) return 0x309C;
    return cp;
}

TEST(CharsetConversions, HalfWidthKanaTableMatchesCompatibilityMapping)
{
    for (int lang : kLanguages)
    {
        SCOPED_TRACE(kLanguageNames[lang]);
        const Slot slot = charset_row(lang)->halfwidth_kana_to_fullwidth;
        for (int i = 0; i < 63; ++i)
        {
            const char32_t half = 0xFF61 + i;
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(half));
            const char32_t full = spacing(kNfkc[i]);
            EXPECT_EQ(hex(convert(slot, encode({half}, lang), lang)), hex(encode({full}, lang)));

            const std::u32string voiced =
                kNfkcVoiced[i] != 0 ? std::u32string{kNfkcVoiced[i]} : std::u32string{full, 0x309B};
            EXPECT_EQ(hex(convert(slot, encode({half, 0xFF9E}, lang), lang)), hex(encode(voiced, lang)));

            const std::u32string semi =
                kNfkcSemiVoiced[i] != 0 ? std::u32string{kNfkcSemiVoiced[i]} : std::u32string{full, 0x309C};
            EXPECT_EQ(hex(convert(slot, encode({half, 0xFF9F}, lang), lang)), hex(encode(semi, lang)));
        }
    }
}

} // namespace
