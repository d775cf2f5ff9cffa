// The full-text index (type 3) through the public interface of libqdx.so:
// searches checked against SQLite's instr() over the same rows, in UTF-16
// and UTF-8 workspaces, with 2- and 4-byte positions, both overflow stores
// and 4- and 8-byte row ids; after deletes and after the workspace was
// closed and opened again. Then the definition checks, the row checks and
// the cursor walk over a result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "fulltext_oracle.h"
#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;
using ftoracle::Oracle;
using ftoracle::Row;
using ftoracle::Text;

namespace
{
using qdxtest::fullTextInfo;

class FullTextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_ft_");
        path_ = (root_ / "ws").string();
    }

    void TearDown() override
    {
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    void makeWorkspace(int language)
    {
        const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 64, language);
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void makeIndex(const QdxIndexInfo& def)
    {
        ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    void reopen()
    {
        ASSERT_EQ(qdx_cls_idx(idx_), 0);
        idx_ = nullptr;
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    int insertTexts(uint32_t rid, const std::vector<std::u32string>& fields, int language)
    {
        std::vector<Text> texts;
        for (const auto& f : fields) texts.emplace_back(f, language);
        std::vector<const void*> keys;
        for (const Text& t : texts) keys.push_back(t.ptr());
        keys.push_back(nullptr);
        return qdx_ins_dat(idx_, keys.data(), &rid, 0);
    }

    std::vector<uint32_t> search(const std::u32string& q, int language, const short* fields = nullptr)
    {
        const Text t(q, language);
        QdxCursor* cur = qdx_pre_ftc(idx_, t.ptr(), fields);
        std::vector<uint32_t> out;
        EXPECT_NE(cur, nullptr) << qdx_get_err();
        if (cur == nullptr) return out;
        EXPECT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
        {
            const void* id = nullptr;
            int w = 0;
            EXPECT_EQ(qdx_get_dat(cur, &id, &w), 0);
            uint32_t v = 0;
            std::memcpy(&v, id, 4);
            out.push_back(v);
        }
        qdx_cls_cur(cur);
        return out;
    }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
};

// ---- differential ------------------------------------------------------------------

struct Layout
{
    int language;
    int positionWidth;
    int overflowStore;
    int rowidWidth;
};

class FullTextDiffTest : public FullTextTest, public ::testing::WithParamInterface<Layout>
{
};

TEST_P(FullTextDiffTest, SearchesFindExactlyTheRowsHoldingTheText)
{
    const Layout s = GetParam();
    makeWorkspace(s.language);
    const int fields = 3;
    makeIndex(fullTextInfo(s.positionWidth, fields, s.rowidWidth, s.overflowStore));
    Oracle oracle(ws_, s.language, fields, s.rowidWidth);
    oracle.setIndex(idx_);

    std::mt19937 rng(1234 + s.language * 7 + s.positionWidth + s.overflowStore * 3 + s.rowidWidth);
    std::uniform_int_distribution<uint64_t> high(1, 0x7FFFFFFF);
    const int rowCount = 400;
    for (int i = 0; i < rowCount; ++i)
    {
        Row r;
        // 8-byte row ids use both words, so that their order is tested.
        r.rid = s.rowidWidth == 8 ? (high(rng) << 32) | static_cast<uint64_t>(i + 1) : static_cast<uint64_t>(i * 7 + 3);
        for (int j = 0; j < fields; ++j) r.fields.push_back(ftoracle::randomText(rng, 0, 24));
        // A few long texts: 4-byte positions hold them; 2-byte positions
        // cannot, and the row is refused whole.
        if (i % 97 == 5)
        {
            r.fields[static_cast<size_t>(i % fields)] = ftoracle::randomText(rng, 4300, 9000);
            if (s.positionWidth == 2)
            {
                ASSERT_EQ(oracle.insert(r), -1);
                ASSERT_EQ(qdx_get_err(), 150013);
                continue;
            }
        }
        ASSERT_EQ(oracle.insert(r), 0) << qdx_get_err();
    }
    oracle.checkAll(rng, 25, "after inserts");

    // Delete every third row through its texts, and a few by row id.
    for (size_t i = oracle.rows().size(); i-- > 0;)
        if (i % 3 == 1) oracle.remove(i);
    std::vector<uint64_t> ids;
    std::vector<const void*> ptrs;
    for (size_t i = 0; i < 10; ++i) ids.push_back(oracle.rows()[i * 5].rid);
    for (const uint64_t& id : ids) ptrs.push_back(&id);
    ASSERT_EQ(qdx_del_ids(idx_, ptrs.data(), static_cast<int>(ptrs.size())), 0) << qdx_get_err();
    for (size_t i = 10; i-- > 0;) oracle.forget(i * 5);
    oracle.checkAll(rng, 25, "after deletes");

    reopen();
    oracle.setIndex(idx_);
    oracle.checkAll(rng, 25, "after reopening");
}

// Two-byte row ids are matched with values of their own width, with either
// position width.
INSTANTIATE_TEST_SUITE_P(Workspaces, FullTextDiffTest,
                         ::testing::Values(Layout{QDX_LANG_UTF16, 4, 1, 4}, Layout{QDX_LANG_UTF16, 2, 0, 4},
                                           Layout{QDX_LANG_UTF8, 4, 0, 8}, Layout{QDX_LANG_UTF8, 2, 1, 4},
                                           Layout{QDX_LANG_UTF16, 2, 1, 2}, Layout{QDX_LANG_UTF8, 4, 0, 2}),
                         [](const auto& info) {
                             const Layout& s = info.param;
                             return std::string(s.language == QDX_LANG_UTF16 ? "Utf16" : "Utf8") + "_P"
                                    + std::to_string(s.positionWidth) + "_Store" + std::to_string(s.overflowStore)
                                    + "_W" + std::to_string(s.rowidWidth);
                         });

// With a caller's compare the grams of a query are not read straight from
// their leaves: every gram's rows are gathered through the tree's search and
// the lists are intersected with their positions. A compare that keeps the
// row's own order must find exactly what the index finds without one.
int rowOrder(const QdxCharsetOps* row, const void* a, const void* b) { return row->compare(a, b); }

class FullTextCompareTest : public FullTextTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FullTextCompareTest, CallersCompareFindsTheSameRows)
{
    const int language = GetParam();
    makeWorkspace(language);
    const int fields = 2;
    makeIndex(fullTextInfo(4, fields));
    ASSERT_EQ(qdx_set_sfn(idx_, rowOrder, nullptr), 0) << qdx_get_err();
    Oracle oracle(ws_, language, fields, 4);
    oracle.setIndex(idx_);
    std::mt19937 rng(77 + language);
    for (int i = 0; i < 300; ++i)
    {
        Row r;
        r.rid = static_cast<uint64_t>(i * 3 + 1);
        for (int j = 0; j < fields; ++j) r.fields.push_back(ftoracle::randomText(rng, 0, 30));
        ASSERT_EQ(oracle.insert(r), 0) << qdx_get_err();
    }
    oracle.checkAll(rng, 25, "with a compare");
    for (size_t i = oracle.rows().size(); i-- > 0;)
        if (i % 4 == 1) oracle.remove(i);
    oracle.checkAll(rng, 25, "with a compare, after deletes");
    reopen();
    ASSERT_EQ(qdx_set_sfn(idx_, rowOrder, nullptr), 0) << qdx_get_err();
    oracle.setIndex(idx_);
    oracle.checkAll(rng, 25, "with a compare, after reopening");
}

INSTANTIATE_TEST_SUITE_P(Languages, FullTextCompareTest, ::testing::Values(QDX_LANG_UTF16, QDX_LANG_UTF8),
                         [](const auto& info) { return std::string(info.param == QDX_LANG_UTF16 ? "Utf16" : "Utf8"); });

// When the overflow blocks run out part-way through a row, the insert fails
// and takes back the pairs it added, and only those: a row inserted again
// under its row id with more text keeps the pairs it held before. Every
// search then finds what SQLite finds for the rows stored whole.
TEST_F(FullTextTest, RowThatRunsOutOfSpaceLeavesNothingBehind)
{
    for (int store : {0, 1})
    {
        SCOPED_TRACE(store);
        if (store == 1)
        {
            TearDown();
            idx_ = nullptr;
            ws_ = nullptr;
            SetUp();
        }
        QdxWorkspaceInfo info{QDX_BLOCK_4K, 8, QDX_LANG_UTF16, 1, {8, 8, 1, 1, 8, 8}};  // 1 MB of overflow blocks
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        makeIndex(fullTextInfo(4, 2, 4, store));
        Oracle oracle(ws_, QDX_LANG_UTF16, 2, 4);
        oracle.setIndex(idx_);
        std::mt19937 rng(31 + store);
        const Row first{1, {U"keep these words", U"and these"}};
        ASSERT_EQ(oracle.insert(first), 0) << qdx_get_err();
        int rc = 0;
        uint64_t rid = 2;
        for (; rid < 100000 && rc == 0; ++rid)
        {
            const Row r{rid, {ftoracle::randomText(rng, 20, 60), ftoracle::randomText(rng, 20, 60)}};
            rc = oracle.insert(r);
        }
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(qdx_get_err(), 180013);
        EXPECT_GT(rid, 50u);
        // The first row again with more text: its old pairs are there
        // already, the new ones cannot all be stored.
        const Row again{1, {U"keep these words" + ftoracle::randomText(rng, 200, 300), U"and these"}};
        ASSERT_EQ(oracle.insert(again), -1);
        EXPECT_EQ(qdx_get_err(), 180013);
        oracle.checkAll(rng, 15, "after the refused rows");
        EXPECT_EQ(search(U"keep these", QDX_LANG_UTF16), std::vector<uint32_t>{1});
        // Every row stored whole can be deleted through its texts.
        for (size_t i = oracle.rows().size(); i-- > 0;)
            if (i % 2 == 0) oracle.remove(i);
        oracle.checkAll(rng, 15, "after deletes");
    }
}

// One word found in many rows: its posting lists grow past the inline ids
// into large overflow lists of both stores.
TEST_F(FullTextTest, CommonTextsInManyRows)
{
    for (int store : {0, 1})
    {
        SCOPED_TRACE(store);
        makeWorkspace(QDX_LANG_UTF16);
        makeIndex(fullTextInfo(2, 2, 4, store));
        Oracle oracle(ws_, QDX_LANG_UTF16, 2, 4);
        oracle.setIndex(idx_);
        std::mt19937 rng(77 + store);
        for (int i = 0; i < 3000; ++i)
        {
            Row r{static_cast<uint64_t>(i + 1), {U"", U""}};
            r.fields[static_cast<size_t>(i % 2)] = ftoracle::randomText(rng, 0, 6) + U"abc" + ftoracle::randomText(rng, 0, 6);
            ASSERT_EQ(oracle.insert(r), 0) << qdx_get_err();
        }
        for (const char32_t* q : {U"abc", U"ab", U"a", U"bc", U"c\u00e9", U"abca"})
        {
            EXPECT_EQ(oracle.found(q, nullptr), oracle.expected(q, nullptr)) << ftoracle::utf8(q);
            const std::vector<short> second = {1};
            EXPECT_EQ(oracle.found(q, &second), oracle.expected(q, &second)) << ftoracle::utf8(q);
        }
        for (size_t i = oracle.rows().size(); i-- > 0;)
            if (i % 4 != 0) oracle.remove(i);
        EXPECT_EQ(oracle.found(U"abc", nullptr), oracle.expected(U"abc", nullptr));
        EXPECT_EQ(oracle.found(U"b", nullptr), oracle.expected(U"b", nullptr));
        qdx_cls_idx(idx_);
        idx_ = nullptr;
        qdx_cls_wks(ws_);
        ws_ = nullptr;
        fs::remove_all(path_);
    }
}

// ---- the edge cases of the gram walk ------------------------------------------------------

TEST_F(FullTextTest, GramsStayInsideTheirField)
{
    makeWorkspace(QDX_LANG_UTF16);
    makeIndex(fullTextInfo(2, 2));
    ASSERT_EQ(insertTexts(1, {U"ABCD", U"EFGH"}, QDX_LANG_UTF16), 0);
    ASSERT_EQ(insertTexts(2, {U"ABXC", U"D"}, QDX_LANG_UTF16), 0);
    ASSERT_EQ(insertTexts(3, {U"", U"CDEF"}, QDX_LANG_UTF16), 0);
    const std::vector<uint32_t> none;
    struct Case
    {
        const char32_t* query;
        std::vector<uint32_t> rows;
    };
    const Case cases[] = {
        {U"ABC", {1}},       // AB, then BC one position later; ABXC does not match
        {U"ABCD", {1}},
        {U"C", {1, 2, 3}},   // one character: every row holding it
        {U"D", {1, 2, 3}},   // the last character of a field is a gram of its own
        {U"CDEF", {3}},      // not across the end of field 0 of row 1
        {U"DE", {3}},
        {U"XCD", none},      // not across the end of field 0 of row 2
        {U"ABCDE", none},
        {U"", none},         // an empty query finds nothing
    };
    for (const Case& c : cases) EXPECT_EQ(search(c.query, QDX_LANG_UTF16), c.rows) << ftoracle::utf8(c.query);
    const short second[] = {1, -1};
    const short none_[] = {-1};
    const short absent[] = {9, -1};
    EXPECT_EQ(search(U"C", QDX_LANG_UTF16, second), (std::vector<uint32_t>{3}));
    EXPECT_EQ(search(U"AB", QDX_LANG_UTF16, second), none);
    EXPECT_EQ(search(U"C", QDX_LANG_UTF16, none_), none);
    EXPECT_EQ(search(U"C", QDX_LANG_UTF16, absent), none);

    // Every row with at least one gram, once, ascending.
    QdxCursor* all = qdx_pre_all(idx_);
    ASSERT_NE(all, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(all), 0) << qdx_get_err();
    EXPECT_EQ(qdx_get_cnt(all), 3);
    qdx_cls_cur(all);
}

// With 2-byte positions an ordinal has 12 bits: a row that would need more is
// refused and leaves nothing behind; with 4-byte positions it is kept whole.
TEST_F(FullTextTest, PositionWidthBoundsTheRow)
{
    makeWorkspace(QDX_LANG_UTF16);
    makeIndex(fullTextInfo(2, 2));
    std::u32string fits(4095, U'a');  // last ordinal 4095
    fits[4093] = U'Q';
    ASSERT_EQ(insertTexts(1, {fits, U""}, QDX_LANG_UTF16), 0) << qdx_get_err();
    EXPECT_EQ(search(U"aQa", QDX_LANG_UTF16), (std::vector<uint32_t>{1}));

    // 4000 + gap + 94 characters end on ordinal 4096.
    std::u32string first(4000, U'b');
    std::u32string second(94, U'c');
    second[90] = U'Z';
    EXPECT_EQ(insertTexts(2, {first, second}, QDX_LANG_UTF16), -1);
    EXPECT_EQ(qdx_get_err(), 150013);
    EXPECT_TRUE(search(U"b", QDX_LANG_UTF16).empty());
    EXPECT_TRUE(search(U"cZ", QDX_LANG_UTF16).empty());

    ASSERT_EQ(qdx_cls_idx(idx_), 0);
    idx_ = nullptr;
    ASSERT_EQ(qdx_del_idx(ws_, "ft"), 0);
    makeIndex(fullTextInfo(4, 2));
    // Texts in which "xy" occurs only 4096 characters apart from the x.
    std::u32string wide(9000, U'b');
    wide[10] = U'x';
    wide[10 + 4096 + 1] = U'y';
    wide[8000] = U'x';
    wide[8001] = U'y';
    ASSERT_EQ(insertTexts(3, {wide, U"xy"}, QDX_LANG_UTF16), 0) << qdx_get_err();
    ASSERT_EQ(insertTexts(4, {wide.substr(0, 5000), U""}, QDX_LANG_UTF16), 0) << qdx_get_err();
    EXPECT_EQ(search(U"xy", QDX_LANG_UTF16), (std::vector<uint32_t>{3}));
    const short first_[] = {0, -1};
    EXPECT_EQ(search(U"bxyb", QDX_LANG_UTF16, first_), (std::vector<uint32_t>{3}));
    EXPECT_EQ(search(U"xyx", QDX_LANG_UTF16), (std::vector<uint32_t>{}));
}

// ---- definitions and rows --------------------------------------------------------------

TEST_F(FullTextTest, DefinitionChecks)
{
    makeWorkspace(QDX_LANG_UTF16);
    struct Case
    {
        QdxIndexInfo def;
        int code;  // 0: created
    };
    const Case cases[] = {
        {fullTextInfo(2, 8, 4, 1, QDX_DT_BYTE_VARCHAR), 150005},
        {fullTextInfo(2, 8, 4, 1, QDX_DT_I32), 150005},
        {fullTextInfo(1, 8), 150007},
        {fullTextInfo(5, 8), 150007},
        {fullTextInfo(2, 17), 150008},
        {fullTextInfo(3, 16), 0},
        {fullTextInfo(0, 0), 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string name = "ft" + std::to_string(n++);
        const int rc = qdx_cre_idx(ws_, name.c_str(), &c.def);
        if (c.code != 0)
        {
            EXPECT_EQ(rc, -1) << name;
            EXPECT_EQ(qdx_get_err(), c.code) << name;
            continue;
        }
        ASSERT_EQ(rc, 0) << name << " " << qdx_get_err();
        QdxIndexInfo out{};
        ASSERT_EQ(qdx_get_ixi(ws_, name.c_str(), &out), 0);
        EXPECT_EQ(out.type, QDX_IDX_FULL_TEXT);
        // Width 3 is kept as 4; below 1 the width is 2 and the count 1.
        EXPECT_EQ(out.position_width, c.def.position_width == 3 ? 4 : 2) << name;
        EXPECT_EQ(out.field_count, c.def.field_count < 1 ? 1 : c.def.field_count) << name;
    }
}

TEST_F(FullTextTest, RowChecks)
{
    makeWorkspace(QDX_LANG_UTF8);
    makeIndex(fullTextInfo(2, 3));
    const uint32_t rid = 7;
    std::vector<const void*> two = {"abc", "def", nullptr};
    std::vector<const void*> four = {"abc", "def", "ghi", "jkl", nullptr};
    std::vector<const void*> three = {"abc", "def", "ghi", nullptr};
    EXPECT_EQ(qdx_ins_dat(idx_, two.data(), &rid, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150020);
    EXPECT_EQ(qdx_ins_dat(idx_, four.data(), &rid, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150020);
    EXPECT_TRUE(search(U"abc", QDX_LANG_UTF8).empty());

    ASSERT_EQ(qdx_ins_dat(idx_, three.data(), &rid, 0), 0) << qdx_get_err();
    EXPECT_EQ(qdx_del_dat(idx_, three.data(), nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180011);
    EXPECT_EQ(qdx_del_dat(idx_, two.data(), &rid), -1);
    EXPECT_EQ(qdx_get_err(), 150020);
    std::vector<const void*> other = {"abc", "xyz", "ghi", nullptr};
    EXPECT_EQ(qdx_del_dat(idx_, other.data(), &rid), -1);
    EXPECT_EQ(qdx_get_err(), 150012);
    EXPECT_EQ(qdx_upd_mtd(idx_, three.data(), "r", 1), -1);
    EXPECT_EQ(qdx_get_err(), 180011);

    // Key conditions belong to B-tree and metadata indexes: on a full-text
    // index they build no cursor, even for a text the index holds.
    const void* word[] = {"abc", nullptr};
    EXPECT_EQ(qdx_pre_btc(idx_, QDX_OP_EQ, word), nullptr);
    EXPECT_EQ(qdx_get_err(), 180104);
    EXPECT_EQ(qdx_pre_mtc(idx_, QDX_OP_EQ, word), nullptr);
    EXPECT_EQ(qdx_get_err(), 180104);

    // Clearing empties the index and keeps it usable.
    ASSERT_EQ(qdx_cls_idx(idx_), 0);
    idx_ = nullptr;
    ASSERT_EQ(qdx_clr_idx(ws_, "ft"), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr);
    EXPECT_TRUE(search(U"g", QDX_LANG_UTF8).empty());
    ASSERT_EQ(qdx_ins_dat(idx_, three.data(), &rid, 0), 0) << qdx_get_err();
    EXPECT_EQ(search(U"hi", QDX_LANG_UTF8), (std::vector<uint32_t>{7}));
}

// The caller's convert function applies to the texts of inserts and deletes
// and to the searched text; a text it refuses fails the insert, which then
// leaves nothing behind.
const void* upperOrRefuse(const QdxCharsetOps* row, const void* key)
{
    static thread_local char buffer[1024];
    if (std::strchr(static_cast<const char*>(key), '!') != nullptr) return nullptr;
    if (std::strlen(static_cast<const char*>(key)) >= sizeof buffer) return nullptr;
    return row->ascii_small_to_capital(key, buffer);
}

TEST_F(FullTextTest, ConvertFunctionAppliesToTextsAndQueries)
{
    makeWorkspace(QDX_LANG_UTF8);
    makeIndex(fullTextInfo(2, 2));
    ASSERT_EQ(qdx_set_sfn(idx_, nullptr, upperOrRefuse), 0) << qdx_get_err();
    const uint32_t one = 1, two = 2;
    std::vector<const void*> first = {"mixed Case", "\xc3\xa9t\xc3\xa9", nullptr};
    std::vector<const void*> refused = {"quiet", "loud!", nullptr};
    ASSERT_EQ(qdx_ins_dat(idx_, first.data(), &one, 0), 0) << qdx_get_err();
    EXPECT_EQ(qdx_ins_dat(idx_, refused.data(), &two, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150015);
    EXPECT_EQ(search(U"CASE", QDX_LANG_UTF8), (std::vector<uint32_t>{1}));
    EXPECT_EQ(search(U"d c", QDX_LANG_UTF8), (std::vector<uint32_t>{1}));
    EXPECT_EQ(search(U"\u00e9T", QDX_LANG_UTF8), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(search(U"quiet", QDX_LANG_UTF8).empty());
    ASSERT_EQ(qdx_del_dat(idx_, first.data(), &one), 0) << qdx_get_err();
    EXPECT_TRUE(search(U"m", QDX_LANG_UTF8).empty());
}

// A cursor over a result walks it like a list: backward after forward gives
// the row before, and after the end the last row.
TEST_F(FullTextTest, CursorWalksTheResultBothWays)
{
    makeWorkspace(QDX_LANG_UTF16);
    makeIndex(fullTextInfo(4, 1));
    for (uint32_t rid : {5u, 2u, 9u, 7u}) ASSERT_EQ(insertTexts(rid, {U"x k\u00e9y"}, QDX_LANG_UTF16), 0);
    ASSERT_EQ(insertTexts(4, {U"other"}, QDX_LANG_UTF16), 0);
    const Text q(U"k\u00e9", QDX_LANG_UTF16);
    QdxCursor* cur = qdx_pre_ftc(idx_, q.ptr(), nullptr);
    ASSERT_NE(cur, nullptr);
    ASSERT_EQ(qdx_exe_cur(cur), 0);
    auto row = [&]() {
        const void* id = nullptr;
        int w = 0;
        EXPECT_EQ(qdx_get_dat(cur, &id, &w), 0);
        uint32_t v = 0;
        std::memcpy(&v, id, 4);
        return v;
    };
    const int moves[] = {QDX_MOVE_NEXT, QDX_MOVE_NEXT, QDX_MOVE_PREV, QDX_MOVE_NEXT, QDX_MOVE_NEXT, QDX_MOVE_NEXT,
                         QDX_MOVE_NEXT, QDX_MOVE_PREV, QDX_MOVE_PREV};
    const uint32_t rows[] = {2, 5, 2, 5, 7, 9, 0, 9, 7};
    for (size_t i = 0; i < std::size(moves); ++i)
    {
        const int r = qdx_mov_cur(cur, moves[i]);
        EXPECT_EQ(r, rows[i] != 0 ? 1 : 0) << "move " << i;
        if (r == 1)
        {
            EXPECT_EQ(row(), rows[i]) << "move " << i;
        }
    }
    ASSERT_GE(qdx_mov_cur(cur, QDX_MOVE_AFTER_LAST), 0);
    std::vector<uint32_t> back;
    while (qdx_mov_cur(cur, QDX_MOVE_PREV) == 1) back.push_back(row());
    EXPECT_EQ(back, (std::vector<uint32_t>{9, 7, 5, 2}));
    ASSERT_GE(qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST), 0);
    ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
    EXPECT_EQ(row(), 2u);
    qdx_cls_cur(cur);

    // A stop requested before the run makes it fail.
    cur = qdx_pre_ftc(idx_, q.ptr(), nullptr);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(qdx_int_cur(cur), 0);
    EXPECT_EQ(qdx_exe_cur(cur), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    qdx_cls_cur(cur);

    // Two conditions joined in row-id order.
    ASSERT_EQ(insertTexts(3, {U"k\u00e9 other"}, QDX_LANG_UTF16), 0);
    const Text o(U"ther", QDX_LANG_UTF16);
    QdxCursor* both = qdx_pre_and(qdx_pre_ftc(idx_, q.ptr(), nullptr), qdx_pre_ftc(idx_, o.ptr(), nullptr), 1);
    ASSERT_NE(both, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(both), 0) << qdx_get_err();
    std::vector<uint32_t> joined;
    while (qdx_mov_cur(both, QDX_MOVE_NEXT) == 1)
    {
        const void* id = nullptr;
        int w = 0;
        ASSERT_EQ(qdx_get_dat(both, &id, &w), 0);
        joined.push_back(*static_cast<const uint32_t*>(id));
    }
    EXPECT_EQ(joined, (std::vector<uint32_t>{3}));
    qdx_cls_cur(both);
}
} // namespace
