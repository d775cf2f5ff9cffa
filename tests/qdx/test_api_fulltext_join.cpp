// Full-text search results as cursors see them, checked against a model of
// the rows (a row matches when a wanted field holds the text): joins of two
// searches in the three orders, joins with a row-id list, and walks of the
// results in both directions with repositioning, interruption and counting.
// The rows are many and short over a small alphabet, so that grams have long
// value lists over several blocks, and some rows are deleted and inserted
// again with new texts, so that a gram's values are no longer in row-id
// order across its blocks. 8-byte row ids spread over a wide range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
using Fields = std::vector<std::u32string>;

constexpr int kFields = 2;

std::string encode(const std::u32string& s, int language)
{
    std::string out;
    for (char32_t c : s)
    {
        if (language == QDX_LANG_UTF16)
        {
            const auto u = static_cast<char16_t>(c);  // the alphabet lies in the basic plane
            out.append(reinterpret_cast<const char*>(&u), 2);
        }
        else if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.append(4, '\0');
    return out;
}

std::u32string randomText(std::mt19937& rng, int maxLength)
{
    static const std::u32string alphabet = U"abcde \u00e9\u3042";
    std::uniform_int_distribution<int> len(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::u32string s;
    for (int i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
    return s;
}

struct Layout
{
    int language;
    int overflowStore;
    int rowidWidth;
};

class FullTextJoinTest : public ::testing::TestWithParam<Layout>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        layout_ = GetParam();
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_ftjoin_");
        const std::string path = (root_ / "ws").string();
        const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 64, layout_.language);
        ASSERT_EQ(qdx_cre_wks(path.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        const QdxIndexInfo d = qdxtest::fullTextInfo(2, kFields, layout_.rowidWidth, layout_.overflowStore);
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

    int dataCall(uint64_t rid, const Fields& fields, bool insert)
    {
        std::vector<std::string> texts;
        for (const auto& f : fields) texts.push_back(encode(f, layout_.language));
        std::vector<const void*> keys;
        for (const auto& t : texts) keys.push_back(t.data());
        keys.push_back(nullptr);
        return insert ? qdx_ins_dat(idx_, keys.data(), &rid, 0) : qdx_del_dat(idx_, keys.data(), &rid);
    }

    // 1500 rows; every fourth deleted, half of those inserted again with
    // other texts.
    void fill(std::mt19937& rng)
    {
        std::uniform_int_distribution<uint64_t> high(1, 0xFFFFFF);
        for (uint64_t i = 0; i < 1500; ++i)
        {
            const uint64_t rid = layout_.rowidWidth == 8 ? (high(rng) << 32) | (i + 1) : i * 3 + 1;
            Fields f;
            for (int j = 0; j < kFields; ++j) f.push_back(randomText(rng, 14));
            ASSERT_EQ(dataCall(rid, f, true), 0) << qdx_get_err();
            rows_[rid] = f;
        }
        std::vector<uint64_t> gone;
        int n = 0;
        for (auto it = rows_.begin(); it != rows_.end(); ++n)
        {
            if (n % 4 != 1)
            {
                ++it;
                continue;
            }
            ASSERT_EQ(dataCall(it->first, it->second, false), 0) << qdx_get_err();
            gone.push_back(it->first);
            it = rows_.erase(it);
        }
        for (size_t i = 0; i < gone.size(); i += 2)
        {
            Fields f;
            for (int j = 0; j < kFields; ++j) f.push_back(randomText(rng, 14));
            ASSERT_EQ(dataCall(gone[i], f, true), 0) << qdx_get_err();
            rows_[gone[i]] = f;
        }
    }

    // Rows a field in the list (all when empty) holds the text, ascending.
    std::vector<uint64_t> model(const std::u32string& q, const std::vector<short>& fields) const
    {
        std::vector<uint64_t> out;
        for (const auto& [rid, f] : rows_)
            for (int j = 0; j < kFields; ++j)
                if ((fields.empty() || std::count(fields.begin(), fields.end(), j) > 0)
                    && f[static_cast<size_t>(j)].find(q) != std::u32string::npos)
                {
                    out.push_back(rid);
                    break;
                }
        return out;
    }

    QdxCursor* search(const std::u32string& q, const std::vector<short>& fields)
    {
        queries_.push_back(encode(q, layout_.language));
        std::vector<short> f = fields;
        f.push_back(-1);
        QdxCursor* c = qdx_pre_ftc(idx_, queries_.back().data(), fields.empty() ? nullptr : f.data());
        EXPECT_NE(c, nullptr) << qdx_get_err();
        return c;
    }

    uint64_t row(QdxCursor* c)
    {
        const void* id = nullptr;
        int w = 0;
        EXPECT_EQ(qdx_get_dat(c, &id, &w), 0) << qdx_get_err();
        EXPECT_EQ(w, layout_.rowidWidth);
        uint64_t v = 0;
        if (id != nullptr) std::memcpy(&v, id, static_cast<size_t>(layout_.rowidWidth));
        return v;
    }

    // Walks an executed cursor forward, then backward from the end, then by
    // random moves checked against a position in want; and its count.
    void checkWalks(QdxCursor* c, const std::vector<uint64_t>& want, std::mt19937& rng, const std::string& what)
    {
        std::vector<uint64_t> got;
        ASSERT_EQ(qdx_mov_cur(c, QDX_MOVE_BEFORE_FIRST), 0) << what;
        while (qdx_mov_cur(c, QDX_MOVE_NEXT) == 1) got.push_back(row(c));
        ASSERT_EQ(got, want) << what << ": forward";
        got.clear();
        ASSERT_EQ(qdx_mov_cur(c, QDX_MOVE_AFTER_LAST), 0) << what;
        while (qdx_mov_cur(c, QDX_MOVE_PREV) == 1) got.push_back(row(c));
        ASSERT_EQ(got, std::vector<uint64_t>(want.rbegin(), want.rend())) << what << ": backward";
        const int n = static_cast<int>(want.size());
        int at = -1;
        ASSERT_EQ(qdx_mov_cur(c, QDX_MOVE_BEFORE_FIRST), 0);
        std::uniform_int_distribution<int> pick(0, 9);
        for (int step = 0; step < 40; ++step)
        {
            const int p = pick(rng);
            const int dir = p < 5 ? QDX_MOVE_NEXT : p < 9 ? QDX_MOVE_PREV : (p + step) % 2 == 0 ? QDX_MOVE_BEFORE_FIRST : QDX_MOVE_AFTER_LAST;
            const int r = qdx_mov_cur(c, dir);
            if (dir == QDX_MOVE_BEFORE_FIRST || dir == QDX_MOVE_AFTER_LAST)
            {
                at = dir == QDX_MOVE_BEFORE_FIRST ? -1 : n;
                ASSERT_EQ(r, 0) << what;
                continue;
            }
            at = dir == QDX_MOVE_NEXT ? std::min(at + 1, n) : std::max(at - 1, -1);
            const bool on = at >= 0 && at < n;
            ASSERT_EQ(r, on ? 1 : 0) << what << ": step " << step;
            if (on)
            {
                ASSERT_EQ(row(c), want[static_cast<size_t>(at)]) << what << ": step " << step;
            }
        }
        EXPECT_EQ(qdx_get_cnt(c), n) << what;
    }

    // Pieces of stored texts of 1 to 6 characters, and a few random strings.
    std::vector<std::u32string> queries(std::mt19937& rng) const
    {
        std::vector<std::u32string> q;
        std::vector<const std::u32string*> texts;
        for (const auto& [rid, f] : rows_)
            for (const auto& t : f)
                if (!t.empty()) texts.push_back(&t);
        std::uniform_int_distribution<size_t> pickText(0, texts.size() - 1);
        for (int length = 1; length <= 6; ++length)
            for (int i = 0; i < 6; ++i)
            {
                const std::u32string& s = *texts[pickText(rng)];
                if (s.size() < static_cast<size_t>(length)) continue;
                std::uniform_int_distribution<size_t> at(0, s.size() - static_cast<size_t>(length));
                q.push_back(s.substr(at(rng), static_cast<size_t>(length)));
            }
        for (int i = 0; i < 4; ++i)
        {
            std::u32string r = randomText(rng, 6);
            if (!r.empty()) q.push_back(r);
        }
        q.push_back(U"z");
        q.push_back(U"ab\u03a9c");
        return q;
    }

    Layout layout_{};
    fs::path root_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
    std::map<uint64_t, Fields> rows_;
    std::vector<std::string> queries_;
};

std::vector<uint64_t> common(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b)
{
    std::vector<uint64_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// One search, two searches joined in each order (a full-text result is in
// row-id order, so each order gives the rows ascending), each side with
// every field or one field, and a third search joined with a joined pair.
TEST_P(FullTextJoinTest, JoinsOfTwoSearchesFindTheRowsHoldingBothTexts)
{
    std::mt19937 rng(77 + layout_.language + layout_.overflowStore * 5 + layout_.rowidWidth);
    fill(rng);
    if (HasFatalFailure()) return;
    const std::vector<std::u32string> q = queries(rng);
    std::uniform_int_distribution<size_t> pickQuery(0, q.size() - 1);
    const std::vector<std::vector<short>> fieldLists = {{}, {0}, {1}};
    for (size_t i = 0; i < q.size(); ++i)
    {
        QdxCursor* one = search(q[i], {});
        ASSERT_EQ(qdx_exe_cur(one), 0) << qdx_get_err();
        checkWalks(one, model(q[i], {}), rng, "search " + std::to_string(i));
        qdx_cls_cur(one);
        if (HasFatalFailure()) return;
    }
    for (int pair = 0; pair < 60; ++pair)
    {
        const size_t ia = pickQuery(rng), ib = pickQuery(rng);
        const auto& fa = fieldLists[static_cast<size_t>(pair) % fieldLists.size()];
        const auto& fb = fieldLists[static_cast<size_t>(pair / 3) % fieldLists.size()];
        const std::vector<uint64_t> want = common(model(q[ia], fa), model(q[ib], fb));
        for (int mode : {QDX_AND_ROWID, QDX_AND_LEFT, QDX_AND_RIGHT})
        {
            QdxCursor* both = qdx_pre_and(search(q[ia], fa), search(q[ib], fb), mode);
            ASSERT_NE(both, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_exe_cur(both), 0) << qdx_get_err();
            checkWalks(both, want, rng,
                       "pair " + std::to_string(pair) + " (" + std::to_string(ia) + ", " + std::to_string(ib)
                           + ") mode " + std::to_string(mode));
            qdx_cls_cur(both);
            if (HasFatalFailure()) return;
        }
        // A third search joined with the joined pair, on either side.
        const size_t ic = pickQuery(rng);
        const std::vector<uint64_t> all = common(want, model(q[ic], {}));
        for (int side = 0; side < 2; ++side)
        {
            QdxCursor* pairCursor = qdx_pre_and(search(q[ia], fa), search(q[ib], fb), QDX_AND_ROWID);
            QdxCursor* third = search(q[ic], {});
            QdxCursor* three = side == 0 ? qdx_pre_and(pairCursor, third, QDX_AND_ROWID)
                                         : qdx_pre_and(third, pairCursor, QDX_AND_ROWID);
            ASSERT_NE(three, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_exe_cur(three), 0) << qdx_get_err();
            checkWalks(three, all, rng, "three-way join, pair " + std::to_string(pair));
            qdx_cls_cur(three);
            if (HasFatalFailure()) return;
        }
    }
}

// A search joined with a caller's row-id list given in no order: the rows of
// the search the list holds; the list itself is left as it was.
TEST_P(FullTextJoinTest, JoinWithARowIdListKeepsTheListedRows)
{
    std::mt19937 rng(5 + layout_.language + layout_.rowidWidth);
    fill(rng);
    if (HasFatalFailure()) return;
    std::vector<uint64_t> listed;
    for (const auto& [rid, f] : rows_)
        if (rng() % 3 == 0) listed.push_back(rid);
    std::shuffle(listed.begin(), listed.end(), rng);
    QdxRowList* list = qdx_cre_lst(ws_, layout_.rowidWidth, -1, 0, 0);
    ASSERT_NE(list, nullptr) << qdx_get_err();
    for (uint64_t rid : listed) ASSERT_EQ(qdx_add_lst(list, &rid), 0) << qdx_get_err();
    std::vector<uint64_t> sortedList = listed;
    std::sort(sortedList.begin(), sortedList.end());
    for (const std::u32string& q : queries(rng))
    {
        QdxCursor* both = qdx_pre_and(search(q, {}), qdx_pre_all(list), QDX_AND_ROWID);
        ASSERT_NE(both, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(both), 0) << qdx_get_err();
        checkWalks(both, common(model(q, {}), sortedList), rng, "list join");
        qdx_cls_cur(both);
        if (HasFatalFailure()) break;
    }
    // The caller's list keeps its order.
    QdxCursor* walk = qdx_pre_all(list);
    ASSERT_NE(walk, nullptr);
    ASSERT_EQ(qdx_exe_cur(walk), 0);
    std::vector<uint64_t> order;
    while (qdx_mov_cur(walk, QDX_MOVE_NEXT) == 1) order.push_back(row(walk));
    EXPECT_EQ(order, listed);
    qdx_cls_cur(walk);
    qdx_rel_lst(list);
}

// A stop requested on a join or on either side before the run makes the run
// fail with 150018; a join whose sides were never run can be closed.
TEST_P(FullTextJoinTest, InterruptedJoinFails)
{
    std::mt19937 rng(9);
    fill(rng);
    if (HasFatalFailure()) return;
    for (int which = 0; which < 3; ++which)
    {
        QdxCursor* a = search(U"ab", {});
        QdxCursor* b = search(U"c", {});
        if (which > 0)
        {
            ASSERT_EQ(qdx_int_cur(which == 1 ? a : b), 0);
        }
        QdxCursor* both = qdx_pre_and(a, b, QDX_AND_ROWID);
        ASSERT_NE(both, nullptr);
        if (which == 0)
        {
            ASSERT_EQ(qdx_int_cur(both), 0);
        }
        EXPECT_EQ(qdx_exe_cur(both), -1) << which;
        EXPECT_EQ(qdx_get_err(), 150018) << which;
        EXPECT_EQ(qdx_mov_cur(both, QDX_MOVE_NEXT), -1) << which;
        qdx_cls_cur(both);
    }
    // Not executed: nothing to walk.
    QdxCursor* both = qdx_pre_and(search(U"ab", {}), search(U"c", {}), QDX_AND_ROWID);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(qdx_mov_cur(both, QDX_MOVE_NEXT), 0);
    qdx_cls_cur(both);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullTextJoinTest,
                         ::testing::Values(Layout{QDX_LANG_UTF16, 0, 4}, Layout{QDX_LANG_UTF16, 1, 4},
                                           Layout{QDX_LANG_UTF8, 0, 8}, Layout{QDX_LANG_UTF8, 1, 8}),
                         [](const auto& info) {
                             const Layout& s = info.param;
                             return std::string(s.language == QDX_LANG_UTF16 ? "Utf16" : "Utf8") + "_Store"
                                    + std::to_string(s.overflowStore) + "_W" + std::to_string(s.rowidWidth);
                         });
} // namespace
