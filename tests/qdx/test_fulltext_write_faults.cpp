// A full-text index whose row removal was kept back, carried out by a sync
// while every block cache holds three blocks and one write of the driver
// fails. With caches that small, the removal's fetches write dirty blocks
// out to make room, and the one whose write fails fails with it: the sync
// reports failure and the removal stays pending. Rows inserted next (whose
// grams the removed row shared: lists of row ids that the removal emptied
// take ids again) and a second sync must then work, and every search must
// find exactly the rows that hold its text, in the open index and after the
// workspace was opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxFullTextRows.h"
#include "support/QdxTestSupport.h"
#include "tuning.h"

namespace fs = std::filesystem;

namespace
{
// The driver's writes: counted while armed, and write number writeFailAt
// fails (its first half lands).
qdxtest::DriverFaults& g_fault = qdxtest::driverFaults();

// Texts over a small alphabet: each of its 144 two-letter grams is in a
// dozen rows or so, many times over, so that most grams keep row ids past
// their leaf entry (in lists of the overflow store) and the removal of one
// row brings some of them back to their leaf alone.
constexpr char16_t kLetters[] = u"abcdefghijkl";
constexpr int kAlphabet = 12;
constexpr int kRows = 40;
constexpr int kNewRows = 8;
constexpr uint32_t kRemoved = 7;

std::u16string textOf(uint32_t row)
{
    std::mt19937 rng(row);
    std::u16string t;
    for (int i = 0; i < 60; ++i) t += kLetters[rng() % kAlphabet];
    return t;
}

QdxIndexInfo fullText(int overflowStore)
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_FULL_TEXT;
    d.position_width = 2;
    d.field_count = 1;
    d.rowid_width = 4;
    d.data_type = QDX_DT_CHAR_VARCHAR;
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

const QdxOption kSmallCaches[] = {
    { "QDX_CACHE_SIZE_IDB", "3" }, { "QDX_CACHE_SIZE_ODB", "3" }, { "QDX_CACHE_SIZE_BDB", "3" },
    { "QDX_CACHE_SIZE_MDB", "3" }, { "QDX_CACHE_SIZE_PDB", "3" }, { nullptr, nullptr },
};

// While it lives, every block change is written at once (not kept in the
// caches until a sync).
struct WriteEveryChangeAtOnce
{
    WriteEveryChangeAtOnce() { qdx::set_tuning_value(qdx::KVT_WRITE_MODE_CACHE, 0); }
    ~WriteEveryChangeAtOnce() { qdx::set_tuning_value(qdx::KVT_WRITE_MODE_CACHE, 1); }
};

class FullTextWriteFaults : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        FileDriverEntry e = qdxtest::makeFaultyFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override { root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_ft_wfault_"); }

    void TearDown() override
    {
        g_fault = qdxtest::DriverFaults{};
        closeAll();
        qdxtest::removeFolder(root_);
    }

    void closeAll()
    {
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        idx_ = nullptr;
        ws_ = nullptr;
    }

    void open(const fs::path& path, const QdxOption* options = kSmallCaches)
    {
        ws_ = qdx_opn_wks(path.string().c_str(), options, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    // A new workspace at path, opened with the given options, holding the
    // full-text index "ft" on the given overflow store, left open, with rows
    // first to last inserted, row r holding text(r).
    void create(const fs::path& path, const QdxOption* options, int overflowStore, uint32_t first, uint32_t last,
                const std::function<std::u16string(uint32_t)>& text)
    {
        const QdxWorkspaceInfo info{ 4096, 64, QDX_LANG_UTF16, 2, {} };
        ASSERT_EQ(qdx_cre_wks(path.string().c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path.string().c_str(), options, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        const QdxIndexInfo def = fullText(overflowStore);
        ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
        for (uint32_t r = first; r <= last; ++r) ASSERT_EQ(insert(r, text(r)), 0) << qdx_get_err();
    }

    // The workspace every run starts from: the rows, written out.
    void makeStart(int overflowStore)
    {
        start_ = root_ / ("start" + std::to_string(overflowStore));
        ASSERT_NO_FATAL_FAILURE(create(start_, kSmallCaches, overflowStore, 1, kRows, textOf));
        closeAll();
    }

    // The driver's write number failAt fails from now on (0: none).
    static void armWrites(int failAt)
    {
        g_fault = qdxtest::DriverFaults{};
        g_fault.writeFailAt = failAt;
        g_fault.writesArmed = true;
    }

    int insert(uint32_t row, const std::u16string& text)
    {
        const void* keys[] = { text.c_str(), nullptr };
        return qdx_ins_dat(idx_, keys, &row, 4);
    }

    // The rows a search finds, ascending; false when the search fails.
    bool search(const std::u16string& q, std::vector<uint32_t>* rows) { return qdxtest::fullTextRows(idx_, q, rows); }

    // Every two-letter gram finds exactly the rows whose text holds it.
    void expectSearches(const std::string& when)
    {
        SCOPED_TRACE(when);
        std::vector<uint32_t> rows;
        for (int a = 0; a < kAlphabet; ++a)
            for (int b = 0; b < kAlphabet; ++b) {
                const std::u16string q{ kLetters[a], kLetters[b] };
                std::vector<uint32_t> want;
                for (const auto& [r, text] : model_)
                    if (text.find(q) != std::u16string::npos) want.push_back(r);
                ASSERT_TRUE(search(q, &rows)) << qdx_get_err();
                ASSERT_EQ(rows, want) << "gram " << a << "," << b;
            }
    }

    // A call may fail only while the write that fails is made.
    void expectOnlyTheFailedWrite(int rc, int failedBefore, const std::string& call)
    {
        if (rc == 0) return;
        ++failedCalls_;
        EXPECT_GT(g_fault.writesFailed, failedBefore) << call << " failed (" << qdx_get_err()
                                                << ") though no write failed during it";
    }

    // From the start, armed: the sync that carries the kept-back removal
    // out, the new rows, and a second sync.
    void runScript()
    {
        int before = g_fault.writesFailed;
        expectOnlyTheFailedWrite(qdx_syn_cch(ws_), before, "the sync carrying the removal out");
        for (uint32_t r = kRows + 1; r <= kRows + kNewRows; ++r) {
            before = g_fault.writesFailed;
            const auto text = textOf(r);
            const int rc = insert(r, text);
            if (rc == 0) model_[r] = text;
            expectOnlyTheFailedWrite(rc, before, "insert of row " + std::to_string(r));
        }
        before = g_fault.writesFailed;
        expectOnlyTheFailedWrite(qdx_syn_cch(ws_), before, "the last sync");
    }

    // One run: the start copied, opened, the removal kept back, then the
    // script with write failAt failing (0: none).
    void run(int failAt)
    {
        const fs::path path = root_ / "run";
        fs::remove_all(path);
        fs::copy(start_, path, fs::copy_options::recursive);
        ASSERT_NO_FATAL_FAILURE(open(path));
        model_.clear();
        for (uint32_t r = 1; r <= kRows; ++r) model_[r] = textOf(r);
        const auto removed = textOf(kRemoved);
        const void* keys[] = { removed.c_str(), nullptr };
        ASSERT_EQ(qdx_del_dat(idx_, keys, &kRemoved), 0) << qdx_get_err();
        model_.erase(kRemoved);
        failedCalls_ = 0;
        armWrites(failAt);
        runScript();
        g_fault.writesArmed = false;
        ASSERT_NO_FATAL_FAILURE(expectSearches("in the open index"));
        ASSERT_EQ(qdx_cls_idx(idx_), 0) << qdx_get_err();
        idx_ = nullptr;
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(open(path));
        ASSERT_NO_FATAL_FAILURE(expectSearches("after the workspace was opened again"));
        closeAll();
    }

    // A sweep over the writes of a change of one row: for write 1, 2, ...
    // failing in turn, until a run in which no write failed, a new workspace
    // holds the index on the given overflow store with rows first to last,
    // each holding text; change() runs with that write failing (every block
    // change written at once) and says whether it and its sync worked;
    // expectRows(worked, when) then checks the rows in the open index and
    // after the workspace was opened again. failingRuns counts the runs in
    // which the change did not work.
    void sweep(int overflowStore, uint32_t first, uint32_t last, const std::u16string& text,
               const std::function<bool()>& change, const std::function<void(bool, const char*)>& expectRows,
               int* failingRuns)
    {
        const WriteEveryChangeAtOnce writeAtOnce;
        *failingRuns = 0;
        for (int failAt = 1;; ++failAt) {
            SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
            const fs::path path = root_ / "ws";
            fs::remove_all(path);
            ASSERT_NO_FATAL_FAILURE(
                create(path, nullptr, overflowStore, first, last, [&](uint32_t) { return text; }));

            armWrites(failAt);
            const bool worked = change();
            g_fault.writesArmed = false;
            const bool failed = g_fault.writesFailed > 0;

            ASSERT_NO_FATAL_FAILURE(expectRows(worked, "in the open index"));
            closeAll();
            ASSERT_NO_FATAL_FAILURE(open(path, nullptr));
            ASSERT_NO_FATAL_FAILURE(expectRows(worked, "after the workspace was opened again"));
            closeAll();
            if (!failed) break;
            if (!worked) ++*failingRuns;
        }
    }

    fs::path root_;
    fs::path start_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
    std::map<uint32_t, std::u16string> model_;
    int failedCalls_ = 0;
};

TEST_F(FullTextWriteFaults, KeptBackRemovalWhoseSyncMeetsOneFailedWrite)
{
    const struct
    {
        const char* what;
        int overflowStore;
    } stores[] = { { "row-id-chain store", 0 }, { "row-id-tree store", 1 } };
    for (const auto& s : stores) {
        SCOPED_TRACE(s.what);
        ASSERT_NO_FATAL_FAILURE(makeStart(s.overflowStore));
        ASSERT_NO_FATAL_FAILURE(run(0));
        ASSERT_EQ(failedCalls_, 0);
        const int writes = g_fault.writes;
        ASSERT_GT(writes, 10) << "the script must write blocks out to make room";
        RecordProperty(std::string(s.what) + " writes", writes);
        int failingRuns = 0;
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
            ASSERT_NO_FATAL_FAILURE(run(n));
            if (HasFailure()) return;
            if (failedCalls_ > 0) ++failingRuns;
        }
        // Most failing writes made a call fail.
        EXPECT_GT(failingRuns, writes / 2);
    }
}
// The removal of one row meets a failed block write, every block change
// written at once. A list change whose write failed stays in memory, so the
// leaf entry must follow it: the rows that share the removed row's grams
// must all still be found, whether the removed id stood in the leaf entry
// (an id of the overflow list then takes its place) or in the overflow list,
// in short lists and in long ones, and after the workspace was opened again.
TEST_F(FullTextWriteFaults, FailedWriteDuringARemovalKeepsTheOtherRows)
{
    const struct
    {
        const char* what;
        int overflowStore;
        uint32_t rows;
        uint32_t removed;
    } cases[] = {
        { "chain store, id in the leaf entry", 0, 12, 1 },
        { "chain store, id in the overflow list", 0, 12, 12 },
        { "chain store, long list", 0, 2000, 1 },
        { "tree store, id in the leaf entry", 1, 12, 1 },
        { "tree store, id in the overflow list", 1, 12, 12 },
        { "tree store, long list", 1, 2000, 1 },
    };
    const std::u16string text = u"ab";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto removal = [&] {
            const void* keys[] = { text.c_str(), nullptr };
            return qdx_del_dat(idx_, keys, &c.removed) == 0 && qdx_syn_cch(ws_) == 0;
        };
        const auto expectRows = [&](bool removed, const char* when) {
            SCOPED_TRACE(when);
            for (const std::u16string q : { u"ab", u"b" }) {
                std::vector<uint32_t> rows;
                ASSERT_TRUE(search(q, &rows)) << qdx_get_err();
                const bool hasRemoved = std::binary_search(rows.begin(), rows.end(), c.removed);
                if (removed) {
                    EXPECT_FALSE(hasRemoved);
                }
                rows.erase(std::remove(rows.begin(), rows.end(), c.removed), rows.end());
                ASSERT_EQ(rows.size(), c.rows - 1) << "rows of other ids lost";
            }
        };
        int failingRuns = 0;
        ASSERT_NO_FATAL_FAILURE(sweep(c.overflowStore, 1, c.rows, text, removal, expectRows, &failingRuns));
        EXPECT_GT(failingRuns, 0) << "no failed write made the removal fail";
    }
}
// The insert of one row meets a failed block write, every block change
// written at once. A list change whose write failed stays in memory, so the
// leaf entry must follow it: the rows that share the new row's grams must all
// still be found, whether the new id goes into the leaf entry or into the
// overflow list, in front of the other ids or after them, and the new row is
// found by all of its texts or by none, also after the workspace was opened
// again.
TEST_F(FullTextWriteFaults, FailedWriteDuringAnInsertKeepsTheOtherRows)
{
    const struct
    {
        const char* what;
        int overflowStore;
        uint32_t rows;   // rows 2 to rows + 1 hold the text
        uint32_t added;  // the new row
    } cases[] = {
        { "chain store, leaf entry with room", 0, 4, 1 },
        { "chain store, leaf entry full, lowest id", 0, 8, 1 },
        { "chain store, overflow list, lowest id", 0, 12, 1 },
        { "chain store, overflow list, highest id", 0, 12, 14 },
        { "chain store, long list, lowest id", 0, 2000, 1 },
        { "chain store, long list, highest id", 0, 2000, 2002 },
        { "tree store, leaf entry with room", 1, 4, 1 },
        { "tree store, leaf entry full, lowest id", 1, 8, 1 },
        { "tree store, overflow list, lowest id", 1, 12, 1 },
        { "tree store, overflow list, highest id", 1, 12, 14 },
        { "tree store, long list, lowest id", 1, 2000, 1 },
        { "tree store, long list, highest id", 1, 2000, 2002 },
    };
    const std::u16string text = u"ab";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto insertion = [&] { return insert(c.added, text) == 0 && qdx_syn_cch(ws_) == 0; };
        const auto expectRows = [&](bool inserted, const char* when) {
            SCOPED_TRACE(when);
            int foundBy = 0;
            for (const std::u16string q : { u"ab", u"b" }) {
                std::vector<uint32_t> rows;
                ASSERT_TRUE(search(q, &rows)) << qdx_get_err();
                const bool hasAdded = std::binary_search(rows.begin(), rows.end(), c.added);
                if (inserted) {
                    EXPECT_TRUE(hasAdded);
                }
                foundBy += hasAdded ? 1 : 0;
                rows.erase(std::remove(rows.begin(), rows.end(), c.added), rows.end());
                ASSERT_EQ(rows.size(), c.rows) << "rows of other ids lost";
            }
            EXPECT_NE(foundBy, 1) << "the new row is found by one of its texts only";
        };
        int failingRuns = 0;
        ASSERT_NO_FATAL_FAILURE(sweep(c.overflowStore, 2, c.rows + 1, text, insertion, expectRows, &failingRuns));
        EXPECT_GT(failingRuns, 0) << "no failed write made the insert fail";
    }
}
} // namespace
