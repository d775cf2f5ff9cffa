// Typed compare of the fifteen data types, key sizes, row-id order, and the
// plumbing around the caller's compare and convert functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "charset.h"
#include "error.h"
#include "typed.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Appends the bytes of v in host order. The old end of the buffer need not be aligned for T, so
// the value goes in with memcpy rather than through a cast pointer.
template <typename T>
void put(Bytes& b, T v)
{
    const size_t old = b.size();
    b.resize(old + sizeof(T));
    std::memcpy(b.data() + old, &v, sizeof(T));
}

// A 16-bit key takes 4 bytes; the last two carry junk that must not count.
Bytes i16(int16_t v, uint16_t junk = 0)
{
    Bytes b;
    put(b, v);
    put(b, junk);
    return b;
}

// Same layout as i16, but without a sign: 0xFFFF here has to rank above 1, while the same bits
// from i16(-1) rank below it.
Bytes u16(uint16_t v, uint16_t junk = 0)
{
    Bytes b;
    put(b, v);
    put(b, junk);
    return b;
}

// The type argument sets the key width, so callers spell it out: one<int8_t>(-1) is one byte,
// while a bare one(-1) would make four.
template <typename T>
Bytes one(T v)
{
    Bytes b;
    put(b, v);
    return b;
}

// Builds a four-byte key: year in two bytes, then month and day in one byte apiece.
Bytes date(int16_t y, uint8_t m, uint8_t d)
{
    Bytes b;
    put(b, y);
    put(b, m);
    put(b, d);
    return b;
}

// Extends date() to eight bytes. The pad byte fills the last place, so the microseconds added by
// stamp() start at offset 8.
Bytes moment(int16_t y, uint8_t mo, uint8_t d, int8_t h, int8_t mi, int8_t s, uint8_t pad = 0)
{
    Bytes b = date(y, mo, d);
    put(b, h);
    put(b, mi);
    put(b, s);
    put(b, pad);
    return b;
}

// Takes a key from moment(), not from date(): 8 bytes plus a 4-byte signed count give the 12 bytes
// that KeySizes expects of a timestamp.
Bytes stamp(const Bytes& t, int32_t micro)
{
    Bytes b = t;
    put(b, micro);
    return b;
}

Bytes point(int32_t x, int32_t y)
{
    Bytes b;
    put(b, x);
    put(b, y);
    return b;
}

// Keeps the terminator, so text("ab") is three bytes long. ConvertResultIsCopiedIntoLibraryStorage
// counts on this when it compares whole keys.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// Stores code units, not characters, and ends with a two-byte zero. U+1F600 becomes the pair D83D
// DE00, which ranks below FF71 by unit although its code point is higher.
Bytes utf16(std::u16string s)
{
    Bytes b;
    for (char16_t u : s) put(b, static_cast<uint16_t>(u));
    put(b, uint16_t(0));
    return b;
}

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One pair of keys with the sign expected for a against b. The test also swaps the keys and
// expects the negated sign, so a row need not be listed twice.
struct CompareCase
{
    const char* name;
    int language;
    // May carry bits above the low byte, as the last row does with 0x0100; the order must still be
    // that of the type in the low byte.
    int dataType;
    Bytes a, b;
    int expected;
};

// Runs a table of key pairs through typed_compare in both directions. The NaN rows fix a total
// order: NaN equals NaN whatever its sign bit and ranks below everything else, even minus
// infinity. Without that rule, a sorted page holding a NaN would have no stable order.
TEST(TypedCompare, OrderOfEveryDataType)
{
    const CompareCase cases[] = {
        {"i8 signed", 0, QDX_DT_I8, one<int8_t>(-1), one<int8_t>(1), -1},
        {"i8 extremes", 0, QDX_DT_I8, one<int8_t>(127), one<int8_t>(-128), 1},
        {"i16 -1 < 1", 0, QDX_DT_I16, i16(-1), i16(1), -1},
        {"i16 on the first two bytes", 0, QDX_DT_I16, i16(7, 0xFFFF), i16(7, 0), 0},
        {"i32 signed", 0, QDX_DT_I32, one<int32_t>(INT32_MIN), one<int32_t>(INT32_MAX), -1},
        {"ui8 unsigned", 0, QDX_DT_UI8, one<uint8_t>(0xFF), one<uint8_t>(1), 1},
        {"ui16 0xFFFF > 1", 0, QDX_DT_UI16, u16(0xFFFF), u16(1), 1},
        {"ui16 on the first two bytes", 0, QDX_DT_UI16, u16(3, 1), u16(3, 2), 0},
        {"ui32 unsigned", 0, QDX_DT_UI32, one<uint32_t>(0xFFFFFFFFu), one<uint32_t>(1), 1},
        {"float", 0, QDX_DT_FLOAT, one<float>(1.5f), one<float>(2.5f), -1},
        {"float -0 = +0", 0, QDX_DT_FLOAT, one<float>(-0.0f), one<float>(0.0f), 0},
        {"float NaN first", 0, QDX_DT_FLOAT, one<float>(kNanF), one<float>(1.0f), -1},
        {"float NaN second", 0, QDX_DT_FLOAT, one<float>(1.0f), one<float>(kNanF), 1},
        {"float NaN both", 0, QDX_DT_FLOAT, one<float>(kNanF), one<float>(kNanF), 0},
        {"double", 0, QDX_DT_DOUBLE, one<double>(-1e300), one<double>(1e-300), -1},
        {"double NaN below -inf", 0, QDX_DT_DOUBLE, one<double>(-kInf), one<double>(kNanD), 1},
        {"double NaN both", 0, QDX_DT_DOUBLE, one<double>(kNanD), one<double>(-kNanD), 0},
        {"date year", 0, QDX_DT_DATE, date(2010, 12, 31), date(2011, 1, 1), -1},
        {"date month", 0, QDX_DT_DATE, date(2011, 2, 1), date(2011, 1, 31), 1},
        {"date negative year", 0, QDX_DT_DATE, date(-1, 12, 31), date(0, 1, 1), -1},
        {"date equal", 0, QDX_DT_DATE, date(2024, 2, 29), date(2024, 2, 29), 0},
        {"date on its four bytes", 0, QDX_DT_DATE, moment(2024, 2, 29, 1, 0, 0), moment(2024, 2, 29, 2, 0, 0), 0},
        {"time date first", 0, QDX_DT_TIME, moment(2011, 1, 1, 23, 59, 59), moment(2011, 1, 2, 0, 0, 0), -1},
        {"time of day", 0, QDX_DT_TIME, moment(2011, 1, 1, 10, 0, 1), moment(2011, 1, 1, 9, 59, 59), 1},
        {"time pad byte ignored", 0, QDX_DT_TIME, moment(2011, 1, 1, 1, 2, 3, 1), moment(2011, 1, 1, 1, 2, 3, 9), 0},
        {"time bytes signed", 0, QDX_DT_TIME, moment(2011, 1, 1, -128, 0, 0), moment(2011, 1, 1, 0, 0, 0), -1},
        {"timestamp micro", 0, QDX_DT_TIMESTAMP, stamp(moment(2011, 1, 1, 1, 2, 3), 5),
         stamp(moment(2011, 1, 1, 1, 2, 3), 7), -1},
        {"timestamp micro signed", 0, QDX_DT_TIMESTAMP, stamp(moment(2011, 1, 1, 1, 2, 3), -1),
         stamp(moment(2011, 1, 1, 1, 2, 3), 0), -1},
        {"timestamp time first", 0, QDX_DT_TIMESTAMP, stamp(moment(2011, 1, 1, 1, 2, 4), 0),
         stamp(moment(2011, 1, 1, 1, 2, 3), 999999), 1},
        {"point x first", 0, QDX_DT_POINT, point(1, 100), point(2, 0), -1},
        {"point y signed", 0, QDX_DT_POINT, point(1, -5), point(1, 3), -1},
        {"point equal", 0, QDX_DT_POINT, point(-7, 9), point(-7, 9), 0},
        {"serial unsigned", 0, QDX_DT_SERIAL, one<uint32_t>(0x80000000u), one<uint32_t>(1), 1},
        {"byte varchar Shift_JIS", QDX_LANG_SJIS, QDX_DT_BYTE_VARCHAR, text("\xB1"), text("z"), 1},
        {"char varchar UTF-8", QDX_LANG_UTF8, QDX_DT_CHAR_VARCHAR, text("ab"), text("abc"), -1},
        {"varchar UTF-16 by unit", QDX_LANG_UTF16, QDX_DT_BYTE_VARCHAR, utf16(u"\U0001F600"), utf16(u"\uFF71"), -1},
        {"high byte of the type kept aside", 0, 0x0100 | QDX_DT_I16, i16(-1), i16(1), -1},
    };
    for (const CompareCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // 99 is none of the expected signs, so a call that returns 0 without storing a result is
        // noticed.
        int result = 99;
        qdx::clear_error();
        // An error here ends the whole test, so the remaining rows are not tried after it.
        ASSERT_EQ(qdx::typed_compare(c.language, c.dataType, c.a.data(), c.b.data(), &result), 0);
        EXPECT_EQ(result, c.expected);
        // Swapped keys must give the opposite sign: NaN against 1.0 gives -1, and 1.0 against NaN
        // gives 1.
        EXPECT_EQ(qdx::typed_compare(c.language, c.dataType, c.b.data(), c.a.data(), &result), 0);
        EXPECT_EQ(result, -c.expected) << "reversed";
        EXPECT_EQ(qdx::last_error(), 0);
    }
}

// A null key gives 30001 and an unknown type or language gives 30002. In both cases the result
// variable must stay as the caller left it.
TEST(TypedCompare, MissingValuesAndUnknownTypes)
{
    const Bytes v = one<int32_t>(1);
    struct Case
    {
        int language;
        int dataType;
        const void* a;
        const void* b;
        int code;
    };
    // 0x0110 has the low byte 0x10, which is 16, so it is refused even when the high byte is set
    // aside. The last row pairs a valid type with an unknown language and gets the same code.
    const Case cases[] = {
        {0, QDX_DT_I32, nullptr, v.data(), 30001},
        {0, QDX_DT_I32, v.data(), nullptr, 30001},
        {0, 0, v.data(), v.data(), 30002},
        {0, 16, v.data(), v.data(), 30002},
        {0, 0x0110, v.data(), v.data(), 30002},
        {7, QDX_DT_BYTE_VARCHAR, v.data(), v.data(), 30002},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.dataType);
        qdx::clear_error();
        // Checked again after the call: a refused compare must not write a sign that a caller
        // could mistake for an answer.
        int result = 99;
        EXPECT_EQ(qdx::typed_compare(c.language, c.dataType, c.a, c.b, &result), -1);
        EXPECT_EQ(qdx::last_error(), c.code);
        EXPECT_EQ(result, 99);
    }
}

// The second argument, 40, is the declared varchar length. It comes back for the two varchar
// types, 9 and 10, and has no influence on the fixed sizes.
TEST(TypedCompare, KeySizes)
{
    // Indexed by type number, so slot 0 is a filler that the loop skips. The 16-bit types take 4
    // bytes, not 2, which agrees with the junk bytes added by i16 and u16.
    const int expected[16] = {-1, 1, 4, 4, 1, 4, 4, 4, 8, 40, 40, 4, 8, 12, 8, 4};
    for (int type = 1; type <= 15; ++type)
        EXPECT_EQ(qdx::key_size(type, 40), expected[type]) << "type " << type;
    // 0x0100 has a low byte of 0, so it names no type even when the high byte is ignored.
    for (int type : {0, 16, 0x0100})
    {
        qdx::clear_error();
        EXPECT_EQ(qdx::key_size(type, 40), -1);
        EXPECT_EQ(qdx::last_error(), 30002);
    }
}

// ---- Row ids -------------------------------------------------------------------

Bytes id8(uint32_t first, uint32_t second)
{
    // The second word lies at offset 4 but weighs more in the compare: (1, 2) ranks above (2, 1).
    Bytes b;
    put(b, first);
    put(b, second);
    return b;
}

// Rows with secondary 0 go to rowid_compare, the others to rowid_compare_composite, where the row
// id decides first and the trailing part breaks ties.
TEST(RowIdOrder, UnsignedByWidthAndComposite)
{
    struct Case
    {
        const char* name;
        Bytes a, b;
        // Full key length, including the secondary part: 4 + 2 gives 6 and 8 + 1 gives 9.
        int width;
        int secondary; // 0: plain row id
        int expected;
    };
    Bytes id4pos2a = one<uint32_t>(7);
    put(id4pos2a, uint16_t(2));
    // 0x0100 is 256 and ranks above 2 as a number. On a little-endian host its first byte is 0, so
    // a byte-wise compare would give the opposite order.
    Bytes id4pos2b = one<uint32_t>(7);
    put(id4pos2b, uint16_t(0x0100));
    // Row id 1 with the largest secondary value must still rank below row id 2 with secondary 0.
    Bytes id4pos2c = one<uint32_t>(1);
    put(id4pos2c, uint16_t(0xFFFF));
    Bytes id4pos2d = one<uint32_t>(2);
    put(id4pos2d, uint16_t(0));
    // The part byte 0x80 must count as 128. Read as a signed char it would be -128 and rank below
    // the 0x01 of trieC, which has the same row id.
    Bytes trieA = id8(1, 2);
    trieA.push_back(0x80);
    Bytes trieB = id8(2, 1);
    trieB.push_back(0x01);
    Bytes trieC = id8(1, 2);
    trieC.push_back(0x01);

    const Case cases[] = {
        {"width 1", one<uint8_t>(0xFF), one<uint8_t>(1), 1, 0, 1},
        {"width 2", one<uint16_t>(0x00FF), one<uint16_t>(0x0100), 2, 0, -1},
        {"width 4 unsigned", one<uint32_t>(0x80000000u), one<uint32_t>(1), 4, 0, 1},
        {"width 4 equal", one<uint32_t>(42), one<uint32_t>(42), 4, 0, 0},
        {"width 8 second word first", id8(1, 2), id8(2, 1), 8, 0, 1},
        {"width 8 then first word", id8(5, 1), id8(4, 1), 8, 0, 1},
        {"width 8 unsigned", id8(0, 0x80000000u), id8(0xFFFFFFFFu, 1), 8, 0, 1},
        {"width 8 equal", id8(3, 4), id8(3, 4), 8, 0, 0},
        {"composite: row id decides", id4pos2c, id4pos2d, 6, 2, -1},
        {"composite: secondary as a number", id4pos2a, id4pos2b, 6, 2, -1},
        {"composite 8+1: row id decides", trieA, trieB, 9, 1, 1},
        {"composite 8+1: part byte", trieA, trieC, 9, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.secondary == 0)
        {
            EXPECT_EQ(qdx::rowid_compare(c.a.data(), c.b.data(), c.width), c.expected);
            EXPECT_EQ(qdx::rowid_compare(c.b.data(), c.a.data(), c.width), -c.expected);
        }
        else
        {
            EXPECT_EQ(qdx::rowid_compare_composite(c.a.data(), c.b.data(), c.width, c.secondary), c.expected);
            EXPECT_EQ(qdx::rowid_compare_composite(c.b.data(), c.a.data(), c.width, c.secondary), -c.expected);
        }
    }
}

// ---- Caller key functions ------------------------------------------------------

struct Seen
{
    // What the compare callback was given. The texts are copies because the next call reuses the
    // key buffers; the pointers are kept so their addresses can be checked.
    const QdxCharsetOps* row = nullptr;
    const void* key1 = nullptr;
    const void* key2 = nullptr;
    std::string text1, text2;
};
// The callback's signature has no user argument, so its findings travel through this variable.
// Tests reset it before the call they inspect.
Seen seen;

// Reverses the row's order and exaggerates the result, to show that only the
// sign is passed on.
int reverse_compare(const QdxCharsetOps* row, const void* k1, const void* k2)
{
    seen.row = row;
    seen.key1 = k1;
    seen.key2 = k2;
    // byte_length leaves out the terminator and counts bytes, so "apple" gives 5 in Shift_JIS and
    // 10 in UTF-16.
    seen.text1.assign(static_cast<const char*>(k1), row->byte_length(k1, 0));
    seen.text2.assign(static_cast<const char*>(k2), row->byte_length(k2, 0));
    return -37 * row->compare(k1, k2);
}

TEST(CallerKeyFunctions, CompareSeesOnlyTheTwoCopies)
{
    for (int lang : {QDX_LANG_SJIS, QDX_LANG_UTF16})
    {
        SCOPED_TRACE(lang);
        const QdxCharsetOps* row = qdx::charset_row(lang);
        const Bytes a = lang == QDX_LANG_UTF16 ? utf16(u"apple") : text("apple");
        const Bytes b = lang == QDX_LANG_UTF16 ? utf16(u"apricot") : text("apricot");
        // Belongs to the test and is passed in, so the addresses the callback saw can still be
        // compared after the call returns.
        qdx::CallerKeyBuffers buffers;
        seen = Seen{};
        // "apple" ranks below "apricot" at the third letter. The callback turns that into a
        // positive multiple of 37, and caller_compare must cut it down to 1.
        EXPECT_EQ(qdx::caller_compare(reverse_compare, row, a.data(), b.data(), buffers), 1);
        EXPECT_EQ(seen.row, row);
        EXPECT_EQ(seen.key1, static_cast<const void*>(buffers.first));
        EXPECT_EQ(seen.key2, static_cast<const void*>(buffers.second));
        // The expected text drops the terminator, which is two bytes in UTF-16 and one in
        // Shift_JIS.
        EXPECT_EQ(seen.text1, std::string(a.begin(), a.end() - (lang == QDX_LANG_UTF16 ? 2 : 1)));
        EXPECT_EQ(seen.text2, std::string(b.begin(), b.end() - (lang == QDX_LANG_UTF16 ? 2 : 1)));
        EXPECT_EQ(qdx::caller_compare(reverse_compare, row, b.data(), a.data(), buffers), -1);
        EXPECT_EQ(qdx::caller_compare(reverse_compare, row, a.data(), a.data(), buffers), 0);
    }
}

TEST(CallerKeyFunctions, OverlongKeysStayInsideTheirBuffers)
{
    // The guard directly follows the buffers, so a write past their end lands in it.
    struct Guarded
    {
        qdx::CallerKeyBuffers buffers;
        unsigned char guard[64];
    };
    for (int lang : {QDX_LANG_UTF8, QDX_LANG_UTF16})
    {
        SCOPED_TRACE(lang);
        const QdxCharsetOps* row = qdx::charset_row(lang);
        const int unit = lang == QDX_LANG_UTF16 ? 2 : 1;
        // 3000 characters of "a", the second key ending in "b".
        Bytes a, b;
        for (int i = 0; i < 3000; ++i)
        {
            a.push_back('a');
            b.push_back(i == 2999 ? 'b' : 'a');
            // The low byte goes first, which matches a little-endian host.
            if (unit == 2)
            {
                a.push_back(0);
                b.push_back(0);
            }
        }
        a.insert(a.end(), unit, 0);
        b.insert(b.end(), unit, 0);
        auto g = std::make_unique<Guarded>();
        // The fill is not zero, so a terminator written one place too far would change it.
        std::memset(g->guard, 0x5A, sizeof g->guard);
        seen = Seen{};
        // The returned sign is not checked: the keys differ in their last character alone, which
        // may be lost when they are cut to fit.
        qdx::caller_compare(reverse_compare, row, a.data(), b.data(), g->buffers);
        // The cut text fills the buffer except for one terminator. The length was read through
        // byte_length, so this also shows that the terminator is there.
        EXPECT_EQ(static_cast<int>(seen.text1.size()), qdx::kCallerKeyBufferSize - unit);
        EXPECT_EQ(static_cast<int>(seen.text2.size()), qdx::kCallerKeyBufferSize - unit);
        for (unsigned char c : g->guard) ASSERT_EQ(c, 0x5A);
    }
}

// Converts by upper-casing into one static buffer that every call reuses.
char convertBuffer[64];
const QdxCharsetOps* convertRow = nullptr;
// The result stays valid until the next call, because they share the 64-byte buffer. The test keys
// need far less: "mix3d" in UTF-16 takes 12 bytes with its terminator.
const void* upper_convert(const QdxCharsetOps* row, const void* key)
{
    convertRow = row;
    return row->ascii_small_to_capital(key, convertBuffer);
}
// Returning null is how a convert function turns a key down; convert_key reports that as 150015.
const void* refuse_convert(const QdxCharsetOps*, const void*) { return nullptr; }

TEST(CallerKeyFunctions, ConvertResultIsCopiedIntoLibraryStorage)
{
    for (int lang : {QDX_LANG_EUCJP, QDX_LANG_UTF16})
    {
        SCOPED_TRACE(lang);
        const QdxCharsetOps* row = qdx::charset_row(lang);
        const Bytes key = lang == QDX_LANG_UTF16 ? utf16(u"mix3d") : text("mix3d");
        const Bytes expected = lang == QDX_LANG_UTF16 ? utf16(u"MIX3D") : text("MIX3D");
        void* copy = qdx::convert_key(upper_convert, row, key.data());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(convertRow, row);
        EXPECT_NE(copy, static_cast<void*>(convertBuffer));
        // Converting this overwrites the start of the static buffer with "ZZ", so a result that
        // still pointed there would fail the compare below.
        const Bytes other = lang == QDX_LANG_UTF16 ? utf16(u"zz") : text("zz");
        upper_convert(row, other.data()); // the caller reuses its buffer
        EXPECT_EQ(Bytes(static_cast<unsigned char*>(copy), static_cast<unsigned char*>(copy) + expected.size()),
                  expected);
        // The copy is in library storage and goes back through the library's own release call.
        qdx::free_key_copy(copy);
    }
}

TEST(CallerKeyFunctions, RefusedOrMissingKeyRecords150015)
{
    const QdxCharsetOps* row = qdx::charset_row(QDX_LANG_UTF8);
    const Bytes key = text("k");
    qdx::clear_error();
    EXPECT_EQ(qdx::convert_key(refuse_convert, row, key.data()), nullptr);
    EXPECT_EQ(qdx::last_error(), 150015);
    // Cleared again so that the second 150015 cannot be left over from the first call.
    qdx::clear_error();
    EXPECT_EQ(qdx::convert_key(upper_convert, row, nullptr), nullptr);
    EXPECT_EQ(qdx::last_error(), 150015);
}
} // namespace
