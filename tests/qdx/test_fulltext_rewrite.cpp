// Updates of full-text rows (a delete of a row's old texts followed by an
// insert of its new texts under the same row id), which the index carries
// out by giving the grams that stay their new positions in place. Checked
// against a model of the rows: after every step each search must find what
// a brute-force substring search over the model finds, also after the
// workspace was closed and opened again, with whatever operation comes
// between the delete and the insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "dispatch.h"
#include "index_fulltext.h"
#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
using Fields = std::vector<std::u16string>;

// Texts from small alphabets of several scripts, so that grams repeat
// across many rows and within a row.
std::u16string randomText(std::mt19937& rng, int minLength, int maxLength)
{
    static const std::u16string alphabets[] = {u"abcab", u"\u3042\u3044\u3046\u3048", u"\u0430\u0431\u0432",
                                               u"xyz \u4e00\u4e8c"};
    const int length = std::uniform_int_distribution<int>(minLength, maxLength)(rng);
    const std::u16string& a = alphabets[std::uniform_int_distribution<int>(0, 3)(rng)];
    std::u16string out;
    for (int i = 0; i < length; ++i)
    {
        // Now and then a letter of another script.
        const bool other = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
        const std::u16string& from = other ? alphabets[std::uniform_int_distribution<int>(0, 3)(rng)] : a;
        out += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    }
    return out;
}

class FullTextRewriteTest : public ::testing::TestWithParam<std::tuple<int, int>>
{
protected:
    static constexpr int kFields = 3;

    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_ft_rewrite_");
        path_ = (root_ / "ws").string();
    }

    void TearDown() override
    {
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    void create(const QdxWorkspaceInfo& info)
    {
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        const QdxIndexInfo def = qdxtest::fullTextInfo(std::get<1>(GetParam()), kFields, 4, std::get<0>(GetParam()));
        ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    void reopenIndex()
    {
        ASSERT_EQ(qdx_cls_idx(idx_), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    void reopenWorkspace()
    {
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();  // closes the index too
        idx_ = nullptr;
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    static std::vector<const void*> keys(const Fields& f)
    {
        std::vector<const void*> k;
        for (const auto& t : f) k.push_back(t.c_str());
        k.push_back(nullptr);
        return k;
    }

    int insert(uint32_t rid, const Fields& f)
    {
        auto k = keys(f);
        const int rc = qdx_ins_dat(idx_, k.data(), &rid, 4);
        if (rc == 0) model_[rid] = f;
        return rc;
    }

    int remove(uint32_t rid)
    {
        auto k = keys(model_.at(rid));
        const int rc = qdx_del_dat(idx_, k.data(), &rid);
        if (rc == 0) model_.erase(rid);
        return rc;
    }

    std::vector<uint32_t> search(QdxIndex* idx, const std::u16string& q)
    {
        std::vector<uint32_t> out;
        QdxCursor* cur = qdx_pre_ftc(idx, q.c_str(), nullptr);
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
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<uint32_t> bruteForce(const std::u16string& q) const
    {
        std::vector<uint32_t> out;
        if (q.empty()) return out;
        for (const auto& [rid, f] : model_)
            for (const auto& t : f)
                if (t.find(q) != std::u16string::npos)
                {
                    out.push_back(rid);
                    break;
                }
        return out;
    }

    // Searches for pieces of the rows and random strings, each compared with
    // the model.
    void check(std::mt19937& rng, int queries, const std::string& when, QdxIndex* idx = nullptr)
    {
        if (idx == nullptr) idx = idx_;
        for (int i = 0; i < queries; ++i)
        {
            std::u16string q;
            if (!model_.empty() && i % 3 != 0)
            {
                auto it = model_.begin();
                std::advance(it, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng));
                const std::u16string& t = it->second[std::uniform_int_distribution<size_t>(0, kFields - 1)(rng)];
                if (t.empty()) continue;
                const size_t from = std::uniform_int_distribution<size_t>(0, t.size() - 1)(rng);
                q = t.substr(from, std::uniform_int_distribution<size_t>(1, 7)(rng));
            }
            else
                q = randomText(rng, 1, 4);
            ASSERT_EQ(search(idx, q), bruteForce(q)) << when << ", query of " << q.size() << " characters";
        }
    }

    // Every (gram, row id, position) the index holds, as the model says it
    // must: grams of two characters (fewer at a field's end), positions of
    // the field number and the ordinal counted across the fields.
    void checkPairs(const std::string& when)
    {
        using Pair = std::tuple<std::u16string, uint32_t, uint32_t>;
        std::vector<Pair> want;
        for (const auto& [rid, f] : model_)
        {
            uint32_t ordinal = 1;
            for (uint32_t j = 0; j < f.size(); ++j)
            {
                for (size_t i = 0; i < f[j].size(); ++i, ++ordinal)
                    want.emplace_back(f[j].substr(i, 2), rid, j | (ordinal << 4));
                ordinal += 2;
            }
        }
        qdx::BTreeContext* tree = qdx::fulltext_index_inner_tree(idx_->context);
        ASSERT_NE(tree, nullptr) << when;
        qdx::BTreeSearchState* st = qdx::btree_search_new(tree);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdx::btree_search_start(st, qdx::BTS_ALL, nullptr, nullptr), 0);
        ASSERT_EQ(qdx::btree_set_direction(st, 0), 0);
        const int P = std::get<1>(GetParam());
        std::vector<Pair> got;
        while (qdx::btree_next_key(st) == 1)
        {
            char16_t key[8] = {};
            ASSERT_GT(qdx::btree_get_key(st, key, sizeof key - 2), 0);
            const void* value = nullptr;
            int width = 0;
            while (qdx::btree_fetch_rowid(st, &value, &width) == 1)
            {
                ASSERT_EQ(width, 4 + P);
                uint32_t rid = 0;
                uint32_t position = 0;
                std::memcpy(&rid, value, 4);
                std::memcpy(&position, static_cast<const uint8_t*>(value) + 4, static_cast<size_t>(P));
                got.emplace_back(std::u16string(key), rid, position);
            }
        }
        qdx::btree_search_free(st);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), want.size()) << when;
        EXPECT_TRUE(got == want) << when << ": the stored pairs differ from the rows'";
    }

    // A new version of a row's texts: the same, one field changed, a field
    // longer or shorter, a field emptied, repeated grams.
    Fields changed(std::mt19937& rng, const Fields& old)
    {
        Fields f = old;
        const size_t j = std::uniform_int_distribution<size_t>(0, kFields - 1)(rng);
        switch (std::uniform_int_distribution<int>(0, 5)(rng))
        {
        case 0: break;
        case 1: f[j] = text(rng, static_cast<int>(f[j].size()), static_cast<int>(f[j].size())); break;
        case 2: f[j] += text(rng, 1, 6); break;
        case 3: f[j] = f[j].substr(0, f[j].size() / 2); break;
        case 4: f[j].clear(); break;
        default: f[j] = u"abababab" + f[j]; break;
        }
        return f;
    }

    void runUpdates(int rows, int steps, const std::u16string& narrow);

    // A random text, of the narrow alphabet when one is set.
    std::u16string text(std::mt19937& rng, int minLength, int maxLength)
    {
        if (narrow_.empty()) return randomText(rng, minLength, maxLength);
        std::u16string out(static_cast<size_t>(std::uniform_int_distribution<int>(minLength, maxLength)(rng)), u' ');
        for (auto& c : out) c = narrow_[std::uniform_int_distribution<size_t>(0, narrow_.size() - 1)(rng)];
        return out;
    }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
    std::map<uint32_t, Fields> model_;
    std::u16string narrow_;
};

// Random updates with the operations that may come between an update's
// delete and its insert, deletes of other rows and searches, checked after
// every step and after the workspace was opened again. Texts of several
// scripts, whose common grams' lists leave the inline ids for segments and
// chains or trees; then texts of two letters only, whose grams all have
// long lists of many blocks, with many values of one row in each.
TEST_P(FullTextRewriteTest, UpdatesMatchTheModel)
{
    runUpdates(1200, 300, u"");
}

TEST_P(FullTextRewriteTest, UpdatesOfRowsInLongLists)
{
    runUpdates(600, 200, u"ab");
}

void FullTextRewriteTest::runUpdates(int rows, int steps, const std::u16string& narrow)
{
    narrow_ = narrow;
    create(qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF16));
    std::mt19937 rng(1234 + std::get<0>(GetParam()) * 10 + std::get<1>(GetParam()));
    uint32_t next = 1;
    for (; next <= static_cast<uint32_t>(rows); ++next)
        ASSERT_EQ(insert(next, {text(rng, 0, 30), text(rng, 0, 30), text(rng, 0, 12)}), 0) << qdx_get_err();
    check(rng, 30, "after the first rows");
    for (int step = 0; step < steps; ++step)
    {
        auto it = model_.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng));
        const uint32_t rid = it->first;
        const Fields old = it->second;
        const Fields nu = changed(rng, old);
        const int between = std::uniform_int_distribution<int>(0, 14)(rng);
        std::string what = "step " + std::to_string(step) + ", between " + std::to_string(between);
        ASSERT_EQ(remove(rid), 0) << what << ": " << qdx_get_err();
        switch (between)
        {
        case 1: check(rng, 3, what + " (search after the delete)"); break;
        case 2:
            ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
            reopenWorkspace();
            check(rng, 3, what + " (reopened after the delete)");
            break;
        case 3:
            reopenIndex();
            check(rng, 3, what + " (index reopened after the delete)");
            break;
        case 4: ASSERT_EQ(insert(next++, changed(rng, old)), 0) << qdx_get_err(); break;
        case 5:
        {
            // Another row goes by its id.
            auto other = model_.begin();
            std::advance(other, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng));
            const uint32_t gone = other->first;
            const void* ids[] = {&gone};
            ASSERT_EQ(qdx_del_ids(idx_, ids, 1), 0) << qdx_get_err();
            model_.erase(gone);
            break;
        }
        case 6:
        {
            // A delete of texts the row does not hold fails as before.
            Fields wrong = old;
            wrong[0] += u"\u4e8c\u4e8c";
            auto k = keys(wrong);
            EXPECT_EQ(qdx_del_dat(idx_, k.data(), &rid), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
            break;
        }
        default: break;
        }
        ASSERT_EQ(insert(rid, nu), 0) << what << ": " << qdx_get_err();
        if (step % 7 == 0)
        {
            auto other = model_.begin();
            std::advance(other, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng));
            ASSERT_EQ(remove(other->first), 0) << qdx_get_err();
        }
        if (step % 5 == 0) check(rng, 6, what);
        if (step % 50 == 0) checkPairs(what);
        if (step % 60 == 59)
        {
            reopenWorkspace();
            check(rng, 20, what + " (reopened)");
        }
    }
    // The row's texts after the updates delete cleanly: every pair is where
    // the model says.
    for (auto it = model_.begin(); it != model_.end();)
    {
        const uint32_t rid = it->first;
        ++it;
        if (rid % 3 == 0)
        {
            ASSERT_EQ(remove(rid), 0) << qdx_get_err();
        }
    }
    check(rng, 30, "after the final deletes");
    checkPairs("after the final deletes");
    reopenWorkspace();
    check(rng, 30, "after the final reopen");
    checkPairs("after the final reopen");
}

// Updates in which a gram the row keeps is followed, in gram order, by old
// grams standing at the positions where the new text repeats the kept gram:
// only the kept gram's own pairs count as kept. The old grams after it go
// and the new repeats come in, so a search for an old piece no longer finds
// the row and a search for the new repeats does.
TEST_P(FullTextRewriteTest, KeptGramTakesOnlyItsOwnPairs)
{
    create(qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF16));
    struct Case
    {
        const char* name;
        std::u16string before, after;
        std::u16string gone, come;  // pieces only the old, only the new text holds
    };
    const Case cases[] = {
        {"aab to aaaa", u"aab", u"aaaa", u"ab", u"aaaa"},
        {"xxxy to xxxxx", u"xxxy", u"xxxxx", u"xy", u"xxxxx"},
    };
    uint32_t rid = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(insert(rid, {c.before, u"", u""}), 0) << qdx_get_err();
        ASSERT_EQ(remove(rid), 0) << qdx_get_err();
        ASSERT_EQ(insert(rid, {c.after, u"", u""}), 0) << qdx_get_err();
        EXPECT_EQ(search(idx_, c.gone), bruteForce(c.gone));
        EXPECT_EQ(search(idx_, c.come), bruteForce(c.come));
        checkPairs("after the update");
        ++rid;
    }
}

// A delete kept back is on the medium after a sync: a second workspace
// handle on the same files, opened after the sync, does not find the row.
TEST_P(FullTextRewriteTest, SyncCarriesOutTheDelete)
{
    create(qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF16));
    std::mt19937 rng(99);
    for (uint32_t rid = 1; rid <= 50; ++rid)
        ASSERT_EQ(insert(rid, {randomText(rng, 5, 20), randomText(rng, 5, 20), u"zzqq"}), 0);
    ASSERT_EQ(remove(7), 0);
    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    QdxWorkspace* second = qdx_opn_wks(path_.c_str(), nullptr, "fio");
    if (second == nullptr) GTEST_SKIP() << "a second handle on open files is refused: " << qdx_get_err();
    QdxIndex* other = qdx_opn_idx(second, "ft", 0);
    ASSERT_NE(other, nullptr) << qdx_get_err();
    check(rng, 20, "second handle", other);
    EXPECT_EQ(search(other, u"zzqq").size(), 49u);
    qdx_cls_idx(other);
    qdx_cls_wks(second);
    // The row comes back under its id with new texts.
    ASSERT_EQ(insert(7, {u"again", u"", u"zzqq"}), 0);
    check(rng, 20, "after the insert");
}

// An update whose insert runs out of overflow blocks part-way: the row ends
// up not indexed at all, as a delete followed by a failed insert leaves it,
// and the other rows keep their texts.
TEST_P(FullTextRewriteTest, FailedInsertOfAnUpdateLeavesTheRowOut)
{
    QdxWorkspaceInfo info{QDX_BLOCK_4K, 8, QDX_LANG_UTF16, 1, {8, 8, 1, 1, 8, 8}};  // 1 MB of overflow blocks
    create(info);
    std::mt19937 rng(5);
    ASSERT_EQ(insert(1, {u"keep these words", u"and these", u""}), 0);
    int rc = 0;
    uint32_t rid = 2;
    for (; rid < 100000 && rc == 0; ++rid)
        rc = insert(rid, {randomText(rng, 20, 60), randomText(rng, 20, 60), randomText(rng, 0, 10)});
    ASSERT_EQ(rc, -1);
    const int full = qdx_get_err();
    // Rows again with much more text until an update's insert cannot be
    // stored: each update that fits makes the index fuller.
    uint32_t failed = 0;
    Fields longer;
    for (int attempt = 0; attempt < 300 && failed == 0; ++attempt)
    {
        const uint32_t r =
            attempt == 0 ? 1 : std::next(model_.begin(), static_cast<long>(rng() % model_.size()))->first;
        longer = model_.at(r);
        for (auto& t : longer) t += randomText(rng, 150, 200);
        ASSERT_EQ(remove(r), 0) << qdx_get_err();
        auto k = keys(longer);
        uint32_t id = r;
        if (qdx_ins_dat(idx_, k.data(), &id, 4) == 0)
            model_[r] = longer;
        else
        {
            EXPECT_EQ(qdx_get_err(), full);
            failed = r;
        }
    }
    ASSERT_NE(failed, 0u);
    // Nothing of the row is found any more.
    EXPECT_EQ(search(idx_, longer[0]).size(), 0u);
    check(rng, 20, "after the failed update");
    checkPairs("after the failed update");
    reopenWorkspace();
    check(rng, 20, "after the failed update, reopened");
    // An update that fits goes through in the full index.
    auto some = std::next(model_.begin(), 5);
    const uint32_t r = some->first;
    const Fields nu = some->second;
    ASSERT_EQ(remove(r), 0);
    ASSERT_EQ(insert(r, nu), 0) << qdx_get_err();
    check(rng, 20, "after an update in the full index");
}

INSTANTIATE_TEST_SUITE_P(StoresAndPositions, FullTextRewriteTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(2, 4)));
} // namespace
