// Full-text searches of several grams over value lists that the store does
// not keep in one ascending run. Rows are deleted and inserted again under
// their row ids, so that a returning id lands in the first chain block with
// room (the chain store orders ids within each block only); common grams
// hold long lists next to rare ones, so that a search looks a few matches up
// in long lists as well as merging lists of like size. Every search is
// checked against a plain substring scan of the rows, for both overflow
// stores, 2- and 4-byte positions and 4- and 8-byte row ids, with and without
// a field list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
constexpr int kFields = 2;

// A UTF-16 text with its terminator.
std::u16string terminated(const std::u16string& s) { return s + u'\0'; }

struct Layout
{
    int positionWidth;
    int overflowStore;
    int rowidWidth;
};

class FullTextSearchOrderTest : public ::testing::TestWithParam<Layout>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_ft_order_");
        const std::string path = (root_ / "ws").string();
        // Small blocks: long lists span many chain blocks.
        const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF16);
        ASSERT_EQ(qdx_cre_wks(path.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        const Layout l = GetParam();
        const QdxIndexInfo d = qdxtest::fullTextInfo(l.positionWidth, kFields, l.rowidWidth, l.overflowStore);
        ASSERT_EQ(qdx_cre_idx(ws_, "ft", &d), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    void TearDown() override
    {
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    struct Row
    {
        uint64_t rid = 0;
        std::u16string fields[kFields];
    };

    // Mostly the two common letters, now and then one of three rare ones.
    std::u16string randomText(int minLength, int maxLength)
    {
        std::uniform_int_distribution<int> length(minLength, maxLength);
        std::uniform_int_distribution<int> pick(0, 199);
        std::u16string s;
        for (int i = length(rng_); i > 0; --i)
        {
            const int p = pick(rng_);
            s += p < 2 ? u'x' : p < 4 ? u'y' : p < 5 ? u'\u3042' : p < 102 ? u'a' : u'b';
        }
        return s;
    }

    std::vector<const void*> keys(const Row& r, std::vector<std::u16string>& hold) const
    {
        hold.clear();
        for (const auto& f : r.fields) hold.push_back(terminated(f));
        std::vector<const void*> k;
        for (const auto& h : hold) k.push_back(h.c_str());
        k.push_back(nullptr);
        return k;
    }

    void insert(const Row& r)
    {
        std::vector<std::u16string> hold;
        std::vector<const void*> k = keys(r, hold);
        ASSERT_EQ(qdx_ins_dat(idx_, k.data(), &r.rid, 0), 0) << qdx_get_err();
    }

    void remove(const Row& r)
    {
        std::vector<std::u16string> hold;
        std::vector<const void*> k = keys(r, hold);
        ASSERT_EQ(qdx_del_dat(idx_, k.data(), &r.rid), 0) << qdx_get_err();
    }

    std::vector<uint64_t> expected(const std::u16string& q, int field) const
    {
        std::vector<uint64_t> out;
        for (const Row& r : rows_)
            for (int j = 0; j < kFields; ++j)
                if ((field < 0 || field == j) && r.fields[j].find(q) != std::u16string::npos)
                {
                    out.push_back(r.rid);
                    break;
                }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<uint64_t> found(const std::u16string& q, int field) const
    {
        const std::u16string t = terminated(q);
        const short fields[2] = {static_cast<short>(field), -1};
        QdxCursor* cur = qdx_pre_ftc(idx_, t.c_str(), field < 0 ? nullptr : fields);
        std::vector<uint64_t> out;
        EXPECT_NE(cur, nullptr) << qdx_get_err();
        if (cur == nullptr) return out;
        EXPECT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
        {
            const void* id = nullptr;
            int w = 0;
            EXPECT_EQ(qdx_get_dat(cur, &id, &w), 0);
            uint64_t v = 0;
            std::memcpy(&v, id, static_cast<size_t>(w));
            out.push_back(v);
        }
        qdx_cls_cur(cur);
        return out;
    }

    // Fixed queries of rare and common grams, and pieces of stored texts of
    // 3 to 9 characters.
    void checkSearches(const char* when)
    {
        std::vector<std::u16string> queries = {u"xab", u"abx", u"axb", u"abababx", u"bbax", u"y\u3042a",
                                               u"aba", u"abab", u"babba", u"aabba", u"xy", u"ba\u3042"};
        std::uniform_int_distribution<size_t> pickRow(0, rows_.size() - 1);
        std::uniform_int_distribution<int> pickLength(3, 9);
        for (int i = 0; i < 40; ++i)
        {
            const std::u16string& s = rows_[pickRow(rng_)].fields[i % kFields];
            const size_t length = static_cast<size_t>(pickLength(rng_));
            if (s.size() < length) continue;
            std::uniform_int_distribution<size_t> at(0, s.size() - length);
            queries.push_back(s.substr(at(rng_), length));
        }
        for (const auto& q : queries)
            for (int field = -1; field < kFields; ++field)
                ASSERT_EQ(found(q, field), expected(q, field))
                    << when << ": query of " << q.size() << " units, field " << field;
    }

    std::mt19937 rng_{20261213};
    fs::path root_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
    std::vector<Row> rows_;
};

TEST_P(FullTextSearchOrderTest, SearchesAfterRowsComeBackUnderTheirIds)
{
    const Layout l = GetParam();
    std::uniform_int_distribution<uint64_t> high(1, 0xFFFFFFF);
    for (int i = 0; i < 500; ++i)
    {
        Row r;
        // 8-byte row ids use both words, so that their order counts.
        r.rid = l.rowidWidth == 8 ? (high(rng_) << 32) | static_cast<uint64_t>(i + 1) : static_cast<uint64_t>(i * 3 + 1);
        for (auto& f : r.fields) f = randomText(10, 40);
        insert(r);
        rows_.push_back(r);
    }
    checkSearches("after inserts");
    // Rounds of rows taken out and inserted again with new texts: the
    // values of a returning row land among those of rows already there.
    std::uniform_int_distribution<size_t> pickRow(0, rows_.size() - 1);
    for (int round = 0; round < 6; ++round)
    {
        for (int i = 0; i < 60; ++i)
        {
            Row& r = rows_[pickRow(rng_)];
            remove(r);
            for (auto& f : r.fields) f = randomText(10, 40);
            insert(r);
        }
        checkSearches(("after round " + std::to_string(round + 1)).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullTextSearchOrderTest,
                         ::testing::Values(Layout{2, 0, 4}, Layout{4, 0, 8}, Layout{2, 1, 8}, Layout{4, 1, 4}),
                         [](const auto& info) {
                             const Layout& l = info.param;
                             return "P" + std::to_string(l.positionWidth) + "_Store" + std::to_string(l.overflowStore)
                                    + "_W" + std::to_string(l.rowidWidth);
                         });
} // namespace
