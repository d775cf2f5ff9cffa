// Index creation and drop while one device write fails. Each write the call
// makes is failed in turn, in two cache modes: every change written at once,
// and changes kept in small caches and written when a block is evicted. The
// workspace is then closed (the cache writes what it kept dirty) and opened
// again, and must be whole: the catalogue and the counters block agree, no
// two entries share a number, every free list is sound, and the index the
// call worked on exists with every block it had or is gone with all of them.
// Then a new index of the same kind is filled until it has taken every free
// block: if a block named by a live index was free, the filler overwrites it
// and that index's rows no longer read back. A B-tree index cleared while a
// write fails is checked the same way: it still opens, holds every key or
// none, and reads the same after the filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "catalog.h"
#include "fileset.h"
#include "kelta.h"
#include "qdx.h"
#include "tuning.h"
#include "workspace.h"
#include "support/QdxFullTextRows.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace fs = std::filesystem;

namespace
{
qdxtest::DriverFaults& g_fault = qdxtest::driverFaults();

constexpr int kKeepRows = 1500;   // rows of the indexes no call touches
constexpr int kVictimRows = 400;  // rows of the index a drop removes
// Rows and keys of the index a clear empties: many leaves below the root,
// and more row ids per key than the inline slots take.
constexpr uint32_t kClearKeys = 1000;
constexpr uint32_t kClearRows = 12 * kClearKeys;
constexpr int kPads = 50;                 // empty indexes that spread the catalogue over several pages

// ---- rows of each index type -----------------------------------------------------

QdxIndexInfo treeDef(int overflowStore)
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_BTREE;
    d.rowid_width = 4;
    d.data_type = QDX_DT_I32;
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

QdxIndexInfo metaDef()
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_METADATA;
    d.rowid_width = 4;
    d.data_type = QDX_DT_I32;
    return d;
}

// Row r of a B-tree index: key r % Keys (five row ids and more per key).
template <uint32_t Keys = 300>
int treeInsert(QdxIndex* idx, uint32_t r)
{
    const int32_t key = static_cast<int32_t>(r % Keys);
    const void* keys[] = {&key, nullptr};
    return qdx_ins_dat(idx, keys, &r, 0);
}

// The (key, row id) pairs a B-tree index reads, in key order.
std::vector<std::pair<int32_t, uint32_t>> rowsOf(QdxIndex* idx)
{
    std::vector<std::pair<int32_t, uint32_t>> got;
    const int32_t lowest = INT32_MIN;
    const void* ops[] = {&lowest, nullptr};
    QdxCursor* cur = qdx_pre_btc(idx, QDX_OP_GE, ops);
    EXPECT_NE(cur, nullptr) << qdx_get_err();
    if (cur == nullptr) return got;
    EXPECT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
    int m = 0;
    while ((m = qdx_mov_cur(cur, QDX_MOVE_NEXT)) == 1)
    {
        int32_t key = 0;
        const void* id = nullptr;
        int width = 0;
        EXPECT_EQ(qdx_get_key(cur, &key, 4), 0) << qdx_get_err();
        EXPECT_EQ(qdx_get_dat(cur, &id, &width), 0) << qdx_get_err();
        uint32_t r = 0;
        if (id != nullptr && width == 4) std::memcpy(&r, id, 4);
        got.emplace_back(key, r);
    }
    EXPECT_GE(m, 0) << qdx_get_err();
    qdx_cls_cur(cur);
    std::sort(got.begin(), got.end());
    return got;
}

template <uint32_t Keys = 300>
void treeVerify(QdxIndex* idx, uint32_t first, uint32_t last)
{
    std::vector<std::pair<int32_t, uint32_t>> want;
    for (uint32_t r = first; r < last; ++r) want.emplace_back(static_cast<int32_t>(r % Keys), r);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rowsOf(idx), want);
}

// Row r of a metadata index: key r, a record of 40 to 339 bytes made from r.
std::string metaRecord(uint32_t r)
{
    std::string s(40 + r % 300, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(r * 13 + i);
    return s;
}

int metaInsert(QdxIndex* idx, uint32_t r)
{
    const int32_t key = static_cast<int32_t>(r);
    const void* keys[] = {&key, nullptr};
    const std::string rec = metaRecord(r);
    return qdx_ins_dat(idx, keys, rec.data(), static_cast<int>(rec.size()));
}

void metaVerify(QdxIndex* idx, uint32_t first, uint32_t last)
{
    for (uint32_t r = first; r < last; ++r)
    {
        const int32_t key = static_cast<int32_t>(r);
        const std::string want = metaRecord(r);
        std::string got(want.size() + 8, '\0');
        const int n = qdx_get_mtd(idx, &key, got.data(), static_cast<int>(got.size()));
        ASSERT_EQ(n, static_cast<int>(want.size())) << "row " << r << " " << qdx_get_err();
        got.resize(static_cast<size_t>(n));
        ASSERT_EQ(got, want) << "row " << r;
    }
}

// Row r of a full-text index: 40 letters of an alphabet of 10.
constexpr char16_t kLetters[] = u"abcdefghij";

std::u16string ftText(uint32_t r)
{
    std::mt19937 rng(r);
    std::u16string t;
    for (int i = 0; i < 40; ++i) t += kLetters[rng() % 10];
    return t;
}

int ftInsert(QdxIndex* idx, uint32_t r)
{
    const std::u16string t = ftText(r);
    const void* keys[] = {t.c_str(), nullptr};
    return qdx_ins_dat(idx, keys, &r, 4);
}

void ftVerify(QdxIndex* idx, uint32_t first, uint32_t last)
{
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; b += 3)
        {
            const std::u16string q{kLetters[a], kLetters[b]};
            std::vector<uint32_t> want, got;
            for (uint32_t r = first; r < last; ++r)
                if (ftText(r).find(q) != std::u16string::npos) want.push_back(r);
            ASSERT_TRUE(qdxtest::fullTextRows(idx, q, &got)) << qdx_get_err();
            ASSERT_EQ(got, want) << "gram " << a << "," << b;
        }
}

struct IndexType
{
    const char* what;
    QdxIndexInfo def;
    int (*insert)(QdxIndex*, uint32_t);
    void (*verify)(QdxIndex*, uint32_t, uint32_t);
};

const IndexType kTypes[] = {
    {"B-tree, row ids in a tree store", treeDef(1), treeInsert<>, treeVerify<>},
    {"B-tree, row ids in a chain store", treeDef(0), treeInsert<>, treeVerify<>},
    {"metadata", metaDef(), metaInsert, metaVerify},
    {"full-text", qdxtest::fullTextInfo(2, 1), ftInsert, ftVerify},
};

// ---- the workspace ------------------------------------------------------------------

using InUse = std::array<int32_t, BLOCK_KIND_COUNT>;

enum class Call
{
    None,
    Create,
    Drop,
    Clear
};

// What one run left behind, read after the workspace was opened again.
struct Outcome
{
    int rc = 0;
    int writes = 0;
    int writesFailed = 0;
    bool exists = false;
    InUse inUse{};
};

class IndexCreateDropFaults : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFaultyFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override { root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_idx_cd_fault_"); }

    void TearDown() override
    {
        g_fault = qdxtest::DriverFaults{};
        closeWorkspace();
        reset_tuning_table();
        qdxtest::removeFolder(root_);
    }

    bool writeBack() const { return GetParam(); }

    void closeWorkspace()
    {
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        ws_ = nullptr;
    }

    void openWorkspace()
    {
        ws_ = qdx_opn_wks(path_.string().c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void fill(const IndexType& type, const char* name, uint32_t first, uint32_t last)
    {
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(idx, nullptr) << name << " " << qdx_get_err();
        for (uint32_t r = first; r < last; ++r) ASSERT_EQ(type.insert(idx, r), 0) << name << " " << qdx_get_err();
        ASSERT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
    }

    void verify(const IndexType& type, const char* name, uint32_t first, uint32_t last)
    {
        SCOPED_TRACE(name);
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(idx, nullptr) << qdx_get_err();
        type.verify(idx, first, last);
        EXPECT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
    }

    // The workspace every run starts from: two indexes with rows that no
    // call touches, empty ones that spread the catalogue over several pages,
    // and (withVictim) an index of the type under test with rows.
    void makeStart(const IndexType& type, bool withVictim, uint32_t victimRows = kVictimRows)
    {
        path_ = root_ / "ws";
        const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF16);
        ASSERT_EQ(qdx_cre_wks(path_.string().c_str(), &info, "fio"), 0) << qdx_get_err();
        ASSERT_NO_FATAL_FAILURE(openWorkspace());
        const QdxIndexInfo tree = kTypes[0].def;
        const QdxIndexInfo meta = kTypes[2].def;
        ASSERT_EQ(qdx_cre_idx(ws_, "keep_tree", &tree), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cre_idx(ws_, "keep_meta", &meta), 0) << qdx_get_err();
        for (int i = 0; i < kPads; ++i)
        {
            const std::string name = "pad" + std::to_string(100 + i);
            ASSERT_EQ(qdx_cre_idx(ws_, name.c_str(), &tree), 0) << qdx_get_err();
        }
        ASSERT_NO_FATAL_FAILURE(fill(kTypes[0], "keep_tree", 0, kKeepRows));
        ASSERT_NO_FATAL_FAILURE(fill(kTypes[2], "keep_meta", 0, kKeepRows));
        if (withVictim)
        {
            ASSERT_EQ(qdx_cre_idx(ws_, "subject", &type.def), 0) << qdx_get_err();
            ASSERT_NO_FATAL_FAILURE(fill(type, "subject", 0, victimRows));
        }
        closeWorkspace();
        ASSERT_TRUE(qdxtest::readFilesBelow(path_, start_));
    }

    // Blocks in use of each kind (last block less the free ones), with every
    // free list walked: its blocks distinct, within the kind, as many as
    // counted.
    InUse census()
    {
        InUse inUse{};
        CacheSet* cs = workspace_caches(ws_);
        for (int kind = 0; kind < BLOCK_KIND_COUNT; ++kind)
        {
            AllocRecord a{};
            EXPECT_EQ(fileset_read_alloc(cacheset_files(cs), kind, &a), 0) << qdx_get_err();
            std::set<int32_t> seen;
            for (int32_t b = a.firstFree; b != 0;)
            {
                if (b < 0 || b > a.lastBlock || !seen.insert(b).second)
                {
                    ADD_FAILURE() << "kind " << kind << ": free list broken at block " << b;
                    break;
                }
                void* data = cache_fetch(cs, kind, b, 0);
                if (data == nullptr)
                {
                    ADD_FAILURE() << "kind " << kind << ": free block " << b << " unreadable";
                    break;
                }
                std::memcpy(&b, data, 4);
                cache_release(cs, data, CACHE_UNPIN);
            }
            EXPECT_EQ(static_cast<int32_t>(seen.size()), a.freeCount) << "kind " << kind;
            inUse[kind] = a.lastBlock - a.freeCount;
        }
        return inUse;
    }

    // The catalogue and the counters block agree: one entry per counted
    // index, each with a number of its own, none past the counter.
    void expectCatalogueMatchesCounters()
    {
        std::vector<QdxCatalogRecord> recs;
        ASSERT_EQ(catalog_walk(
                      ws_,
                      [](const QdxCatalogRecord& rec, void* user) {
                          static_cast<std::vector<QdxCatalogRecord>*>(user)->push_back(rec);
                          return 0;
                      },
                      &recs),
                  0)
            << qdx_get_err();
        EXPECT_EQ(ws_->indexCount, static_cast<int32_t>(recs.size())) << "the counted indexes";
        std::set<int32_t> numbers;
        for (const QdxCatalogRecord& rec : recs)
        {
            EXPECT_TRUE(numbers.insert(rec.number).second) << rec.name << " shares number " << rec.number;
            EXPECT_GE(rec.number, 1) << rec.name;
            EXPECT_LE(rec.number, ws_->indexCounter) << rec.name << ": numbered past the counter";
        }
    }

    // One run from the start: opened in the cache mode under test, some rows
    // and an index added first (in write-back mode they leave dirty blocks
    // that the call's evictions write), then the call with write number
    // failAt failing (0: none), then closed with nothing failing and opened
    // again.
    Outcome run(const IndexType& type, Call call, int failAt)
    {
        Outcome out;
        EXPECT_TRUE(qdxtest::writeFilesBelow(path_, start_));
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack() ? 1 : 0);
        for (int kind = 0; kind < BLOCK_KIND_COUNT; ++kind) set_tuning_value(cache_size_key(kind), 3);
        openWorkspace();
        if (ws_ == nullptr) return out;
        fill(kTypes[0], "keep_tree", kKeepRows, kKeepRows + 50);
        fill(kTypes[2], "keep_meta", kKeepRows, kKeepRows + 50);
        const QdxIndexInfo tree = kTypes[0].def;
        // In write-back mode this leaves the new entry's catalogue page
        // dirty as the least recent buffer of the workspace blocks' cache,
        // with the counters block out of it: a creation's counters then
        // come only after that page is written.
        EXPECT_EQ(qdx_cre_idx(ws_, "a_pad", &tree), 0) << qdx_get_err();
        QdxIndexInfo info{};
        EXPECT_EQ(qdx_get_ixi(ws_, "a_pad", &info), 0) << qdx_get_err();
        EXPECT_EQ(qdx_get_ixi(ws_, "pad149", &info), 0) << qdx_get_err();

        g_fault = qdxtest::DriverFaults{};
        g_fault.writesArmed = true;
        g_fault.writeFailAt = failAt;
        if (call == Call::Create) out.rc = qdx_cre_idx(ws_, "subject", &type.def);
        if (call == Call::Drop) out.rc = qdx_del_idx(ws_, "subject");
        if (call == Call::Clear) out.rc = qdx_clr_idx(ws_, "subject");
        out.writes = g_fault.writes;
        out.writesFailed = g_fault.writesFailed;
        g_fault = qdxtest::DriverFaults{};

        EXPECT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = nullptr;
        reset_tuning_table();
        openWorkspace();
        if (ws_ == nullptr) return out;
        out.exists = catalog_lookup(ws_, "subject", nullptr) == 1;
        out.inUse = census();
        return out;
    }

    // After a run: the subject's rows (subjectRows, when it exists) and the
    // untouched indexes' rows read back, also after a new index of the same
    // type has been filled until it took every free block.
    void expectWholeAfterFilling(const IndexType& type, bool subjectExists, uint32_t subjectRows)
    {
        ASSERT_NO_FATAL_FAILURE(expectCatalogueMatchesCounters());
        ASSERT_EQ(qdx_cre_idx(ws_, "filler", &type.def), 0) << qdx_get_err();
        QdxIndex* filler = qdx_opn_idx(ws_, "filler", 0);
        ASSERT_NE(filler, nullptr) << qdx_get_err();
        uint32_t filled = 0;
        for (int round = 0; round < 40; ++round)
        {
            for (int i = 0; i < 200; ++i, ++filled) ASSERT_EQ(type.insert(filler, filled), 0) << qdx_get_err();
            ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
            int32_t free = 0;
            for (int kind = IDB; kind < BLOCK_KIND_COUNT; ++kind)
            {
                AllocRecord a{};
                ASSERT_EQ(fileset_read_alloc(cacheset_files(workspace_caches(ws_)), kind, &a), 0);
                free += a.freeCount;
            }
            if (free == 0) break;
        }
        ASSERT_EQ(qdx_cls_idx(filler), 0) << qdx_get_err();
        ASSERT_NO_FATAL_FAILURE(verify(type, "filler", 0, filled));
        ASSERT_NO_FATAL_FAILURE(verify(kTypes[0], "keep_tree", 0, kKeepRows + 50));
        ASSERT_NO_FATAL_FAILURE(verify(kTypes[2], "keep_meta", 0, kKeepRows + 50));
        if (subjectExists)
        {
            ASSERT_NO_FATAL_FAILURE(verify(type, "subject", 0, subjectRows));
        }
    }

    // One run of the sweep, with write failAt failing: the subject either
    // exists with the blocks of withSubject or is gone with those of
    // withoutSubject, as the call reported when it succeeded, and every
    // index reads back whole. A created subject takes rows first.
    void checkRun(const IndexType& type, Call call, int failAt, const InUse& withSubject,
                  const InUse& withoutSubject)
    {
        const Outcome o = run(type, call, failAt);
        ASSERT_NE(ws_, nullptr);
        ASSERT_EQ(o.writesFailed, 1);
        if (o.rc == 0)
        {
            EXPECT_EQ(o.exists, call == Call::Create) << "the call reported success";
        }
        if (o.exists || o.rc == 0)
        {
            EXPECT_EQ(o.inUse, o.exists ? withSubject : withoutSubject) << (o.exists ? "kept" : "gone");
        }
        else if (call == Call::Drop && !o.exists && !writeBack())
        {
            // Written at once, a free whose write fails has still put the
            // block on the free list in the cache (the close writes it), so
            // a drop that goes on past it gives back every block.
            EXPECT_EQ(o.inUse, withoutSubject) << "gone after a failed drop";
        }
        else
        {
            // A kind's structures that fail part-way through being made or
            // freed may leave blocks that nothing names: wasted, but never
            // more than the subject had.
            for (int kind = 0; kind < BLOCK_KIND_COUNT; ++kind)
            {
                EXPECT_GE(o.inUse[kind], std::min(withSubject[kind], withoutSubject[kind])) << "kind " << kind;
                EXPECT_LE(o.inUse[kind], std::max(withSubject[kind], withoutSubject[kind])) << "kind " << kind;
            }
        }
        uint32_t subjectRows = kVictimRows;
        if (call == Call::Create)
        {
            subjectRows = 300;
            if (o.exists)
            {
                ASSERT_NO_FATAL_FAILURE(fill(type, "subject", 0, subjectRows));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expectWholeAfterFilling(type, o.exists, subjectRows));
    }

    // Each index type: the call once with no fault, then once per write it
    // made with that write failing, each run checked against the blocks in
    // use with and without the index (a creation starts without it, a drop
    // with it).
    void sweepWrites(Call call)
    {
        const bool creates = call == Call::Create;
        for (const IndexType& type : kTypes)
        {
            SCOPED_TRACE(type.what);
            ASSERT_NO_FATAL_FAILURE(makeStart(type, !creates));
            Outcome before;
            ASSERT_NO_FATAL_FAILURE(before = run(type, Call::None, 0));
            ASSERT_NE(ws_, nullptr);
            closeWorkspace();
            Outcome clean;
            ASSERT_NO_FATAL_FAILURE(clean = run(type, call, 0));
            ASSERT_NE(ws_, nullptr);
            ASSERT_EQ(clean.rc, 0) << qdx_get_err();
            ASSERT_EQ(clean.exists, creates);
            ASSERT_GT(clean.writes, 0);
            closeWorkspace();
            const InUse& with = creates ? clean.inUse : before.inUse;
            const InUse& without = creates ? before.inUse : clean.inUse;
            for (int n = 1; n <= clean.writes; ++n)
            {
                SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(clean.writes) + " fails");
                EXPECT_NO_FATAL_FAILURE(checkRun(type, call, n, with, without));
                closeWorkspace();
            }
            qdxtest::removeFolder(path_);
        }
    }

    fs::path root_;
    fs::path path_;
    std::vector<qdxtest::StoredFile> start_;
    QdxWorkspace* ws_ = nullptr;
};

// A creation that fails leaves no trace; one that reports success, or whose
// catalogue entry stands, has every block of a new index, and takes rows.
TEST_P(IndexCreateDropFaults, CreationWhoseWriteFails)
{
    sweepWrites(Call::Create);
}

// A drop that fails leaves the index whole with every row, or gone with
// every block given back (written at once, all of them also when the call
// failed); never named by the catalogue with blocks on a free list.
TEST_P(IndexCreateDropFaults, DropWhoseWriteFails)
{
    sweepWrites(Call::Drop);
}

// The (key, row id) pairs the B-tree index name reads, in key order.
std::vector<std::pair<int32_t, uint32_t>> treeRows(QdxWorkspace* ws, const char* name)
{
    QdxIndex* idx = qdx_opn_idx(ws, name, 0);
    EXPECT_NE(idx, nullptr) << name << " " << qdx_get_err();
    if (idx == nullptr) return {};
    const std::vector<std::pair<int32_t, uint32_t>> got = rowsOf(idx);
    EXPECT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
    return got;
}

// A clear of a B-tree index whose write fails leaves the index holding every
// key (nothing of it freed) or none: never a root that still names blocks
// the clear gave back, which the next index to grow takes over.
TEST_P(IndexCreateDropFaults, ClearWhoseWriteFails)
{
    std::vector<std::pair<int32_t, uint32_t>> all;
    for (uint32_t r = 0; r < kClearRows; ++r) all.emplace_back(static_cast<int32_t>(r % kClearKeys), r);
    std::sort(all.begin(), all.end());
    const IndexType clearTypes[] = {
        {"B-tree, row ids in a tree store", treeDef(1), treeInsert<kClearKeys>, treeVerify<kClearKeys>},
        {"B-tree, row ids in a chain store", treeDef(0), treeInsert<kClearKeys>, treeVerify<kClearKeys>},
    };
    for (const IndexType& type : clearTypes)
    {
        SCOPED_TRACE(type.what);
        ASSERT_NO_FATAL_FAILURE(makeStart(type, true, kClearRows));
        Outcome kept;
        ASSERT_NO_FATAL_FAILURE(kept = run(type, Call::None, 0));
        ASSERT_NE(ws_, nullptr);
        closeWorkspace();
        Outcome clean;
        ASSERT_NO_FATAL_FAILURE(clean = run(type, Call::Clear, 0));
        ASSERT_NE(ws_, nullptr);
        ASSERT_EQ(clean.rc, 0) << qdx_get_err();
        ASSERT_TRUE(clean.exists);
        ASSERT_TRUE(treeRows(ws_, "subject").empty());
        // The root alone stays: the clear gives back several tree blocks and
        // overflow blocks.
        ASSERT_GE(kept.inUse[IDB] - clean.inUse[IDB], 5);
        ASSERT_GT(kept.inUse[ODB], clean.inUse[ODB]);
        closeWorkspace();
        for (int n = 1; n <= clean.writes; ++n)
        {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(clean.writes) + " fails");
            const Outcome o = run(type, Call::Clear, n);
            ASSERT_NE(ws_, nullptr);
            EXPECT_EQ(o.writesFailed, 1);
            EXPECT_TRUE(o.exists);
            const std::vector<std::pair<int32_t, uint32_t>> before = treeRows(ws_, "subject");
            const bool whole = before == all;
            EXPECT_TRUE(whole || before.empty()) << "reads " << before.size() << " of " << all.size() << " rows";
            if (o.rc == 0)
            {
                EXPECT_TRUE(before.empty()) << "the clear reported success";
            }
            if (whole)
            {
                EXPECT_EQ(o.inUse, kept.inUse) << "whole";
            }
            else
            {
                // Emptied: the root stays, and a block the clear could not
                // read stays wasted. (A row-id store whose clear failed may be
                // left without a data block, one fewer than a clean clear
                // leaves.)
                EXPECT_GE(o.inUse[IDB], clean.inUse[IDB]) << "emptied";
                EXPECT_LT(o.inUse[IDB], kept.inUse[IDB]) << "emptied";
            }
            EXPECT_NO_FATAL_FAILURE(expectWholeAfterFilling(type, true, whole ? kClearRows : 0));
            closeWorkspace();
        }
        qdxtest::removeFolder(path_);
    }
}

INSTANTIATE_TEST_SUITE_P(CacheModes, IndexCreateDropFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WriteBack") : std::string("WriteAtOnce");
                         });
} // namespace
