// Whole-index walks through the public cursor calls while the index changes
// between moves, against an ordered model. A walk over a B-tree or metadata
// index steps along a leaf in a copy of its entries (taken under the
// block-store lock) for as long as the index has not changed since; every
// insert and delete between two moves must therefore show in the rows that
// follow, also a row id added to or removed from a key further along the
// same leaf (a write of that entry alone, which leaves the leaf's layout as
// it is). Checked per move:
//   - no change since the move before: exactly the model's next row;
//   - a key the walk comes to: a key of the model with a row id it holds, and
//     when nothing changed while the walk was on it, exactly its row ids;
//   - a stop request ends the walk's moves with 150018.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace
{
constexpr int kStopped = 150018;

struct WalkCase
{
    const char* name;
    int type;      // QDX_IDX_UNIQUE_BTREE or QDX_IDX_BTREE
    int keySpace;  // keys drawn from 0 .. keySpace - 1
    int idSpace;   // row ids drawn from 1 .. idSpace
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ApiWalk : public ::testing::TestWithParam<WalkCase>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_walk_");
        const std::string path = (root_ / "ws").string();
        ASSERT_EQ(qdx_cre_wks(path.c_str(), nullptr, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void TearDown() override
    {
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    void open(int type, int dataType)
    {
        QdxIndexInfo d{};
        d.type = static_cast<int16_t>(type);
        d.rowid_width = type == QDX_IDX_METADATA ? 0 : 4;
        d.data_type = static_cast<int16_t>(dataType);
        d.overflow_store = type == QDX_IDX_BTREE ? 1 : 0;  // a key's row ids ascending
        ASSERT_EQ(qdx_cre_idx(ws_, "w", &d), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "w", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    std::filesystem::path root_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
};

// Keys and their row ids; the walk goes by key, backward in reverse.
using Model = std::map<int32_t, std::set<uint32_t>>;
using Row = std::pair<int32_t, uint32_t>;

TEST_P(ApiWalk, ChangesBetweenMovesNeverDeliverStaleRows)
{
    const WalkCase& c = GetParam();
    open(c.type, QDX_DT_I32);
    if (HasFatalFailure()) return;
    const bool dups = c.type == QDX_IDX_BTREE;
    std::mt19937 rng(4242);
    Model m;
    auto insert = [&](int32_t k, uint32_t id) {
        auto it = m.find(k);
        if (it != m.end() && (!dups || it->second.count(id) != 0)) return;
        const void* keys[] = {&k, nullptr};
        ASSERT_EQ(qdx_ins_dat(idx_, keys, &id, 0), 0) << qdx_get_err();
        m[k].insert(id);
    };
    auto eraseNear = [&](int32_t k) {
        auto it = m.lower_bound(k);
        if (it == m.end()) return;
        // One row id of the key: with duplicates a write of its entry alone
        // while others stay.
        const uint32_t id = *std::next(it->second.begin(), static_cast<long>(rng() % it->second.size()));
        const int32_t key = it->first;
        const void* keys[] = {&key, nullptr};
        ASSERT_EQ(qdx_del_dat(idx_, keys, &id), 0) << qdx_get_err();
        it->second.erase(id);
        if (it->second.empty()) m.erase(it);
    };
    for (int i = 0; i < 6000; ++i)
    {
        insert(static_cast<int32_t>(rng() % c.keySpace), 1 + static_cast<uint32_t>(rng() % c.idSpace));
        if (HasFatalFailure()) return;
    }

    QdxCursor* cur = nullptr;
    int direction = 0;
    uint64_t changes = 0, startedAt = 0, lastMoveAt = 0;
    bool havePrev = false;
    Row prev{};
    // The key the walk is on: the rows it gave and the change count when it came there.
    bool onKey = false;
    int32_t visitKey = 0;
    uint64_t visitAt = 0;
    std::vector<uint32_t> visitIds;
    int moves = 0, exact = 0, fullVisits = 0, restarts = 0;

    auto closeVisit = [&]() {
        if (onKey && visitAt == changes)
        {
            // Nothing changed while the walk was on the key: all its row ids.
            const auto it = m.find(visitKey);
            ASSERT_NE(it, m.end());
            std::vector<uint32_t> got = visitIds;
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, std::vector<uint32_t>(it->second.begin(), it->second.end())) << "key " << visitKey;
            ++fullVisits;
        }
        onKey = false;
        visitIds.clear();
    };
    auto restart = [&]() {
        if (cur != nullptr) qdx_cls_cur(cur);
        cur = qdx_pre_all(idx_);
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        direction = static_cast<int>(rng() % 2);
        ASSERT_EQ(qdx_mov_cur(cur, direction == 0 ? QDX_MOVE_BEFORE_FIRST : QDX_MOVE_AFTER_LAST), 0);
        startedAt = lastMoveAt = changes;
        havePrev = onKey = false;
        visitIds.clear();
        ++restarts;
    };
    restart();
    for (int step = 0; step < 40000 && !HasFatalFailure(); ++step)
    {
        const unsigned action = rng() % 100;
        if (action < 6)
        {
            // Row ids added to and removed from keys just ahead of the walk.
            const int32_t near = havePrev ? prev.first + (direction == 0 ? 1 : -3) : 0;
            for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
            {
                if (rng() % 2 != 0)
                    insert(near + static_cast<int32_t>(rng() % 4), 1 + static_cast<uint32_t>(rng() % c.idSpace));
                else
                    eraseNear(near + static_cast<int32_t>(rng() % 4));
                if (HasFatalFailure()) return;
            }
            ++changes;
        }
        else if (action < 8)
        {
            // Many changes anywhere: leaves split, merge and go.
            for (int n = static_cast<int>(rng() % 200); n > 0; --n)
            {
                if (rng() % 2 != 0 || m.size() < 500)
                    insert(static_cast<int32_t>(rng() % c.keySpace), 1 + static_cast<uint32_t>(rng() % c.idSpace));
                else
                    eraseNear(static_cast<int32_t>(rng() % c.keySpace));
                if (HasFatalFailure()) return;
            }
            ++changes;
        }
        else if (action < 9)
            restart();
        else
        {
            const int r = qdx_mov_cur(cur, direction == 0 ? QDX_MOVE_NEXT : QDX_MOVE_PREV);
            ++moves;
            const bool changedSinceMove = lastMoveAt != changes;
            lastMoveAt = changes;
            if (r < 0)
            {
                // A position in a leaf that was freed and set up anew, or a
                // key's row-id store that went with the key, is refused as a
                // failure, never read as rows; only after changes.
                ASSERT_NE(startedAt, changes) << qdx_get_err();
                restart();
                continue;
            }
            if (r == 0)
            {
                closeVisit();
                if (HasFatalFailure()) break;
                if (startedAt == changes)
                {
                    // A true end: no key beyond the last one.
                    ASSERT_TRUE(havePrev ? (direction == 0 ? m.upper_bound(prev.first) == m.end()
                                                           : m.lower_bound(prev.first) == m.begin())
                                         : m.empty());
                }
                restart();
                continue;
            }
            int32_t key = 0;
            const void* data = nullptr;
            int width = 0;
            ASSERT_EQ(qdx_get_key(cur, &key, 4), 0) << qdx_get_err();
            ASSERT_EQ(qdx_get_dat(cur, &data, &width), 0) << qdx_get_err();
            ASSERT_EQ(width, 4);
            uint32_t id = 0;
            std::memcpy(&id, data, 4);
            // Whether the walk has been on its key since before the last
            // change (nothing changed while it was there): a walk goes by
            // position, so only then is the next key the model's next one.
            const bool cleanVisit = havePrev && onKey && visitAt == changes;
            if (!onKey || key != visitKey)
            {
                closeVisit();
                if (HasFatalFailure()) break;
                // A key the walk comes to is read as it is now.
                const auto it = m.find(key);
                ASSERT_NE(it, m.end()) << "key " << key << " move " << moves;
                ASSERT_EQ(it->second.count(id), 1u) << "key " << key << " id " << id << " move " << moves;
                onKey = true;
                visitKey = key;
                visitAt = changes;
            }
            visitIds.push_back(id);
            if (!changedSinceMove && (cleanVisit || (!havePrev && startedAt == changes)))
            {
                // The next row: another row id of the key (a key's row ids
                // come in the order of its store, checked as a whole when the
                // walk leaves the key), or the next key.
                if (havePrev && key == prev.first)
                {
                    // (A key changed while the walk is on it may hand out the
                    // row ids it had when the walk came there: not checked.)
                    if (visitAt == changes)
                    {
                        ASSERT_EQ(std::count(visitIds.begin(), visitIds.end(), id), 1) << "move " << moves;
                    }
                }
                else
                {
                    ASSERT_FALSE(m.empty());
                    int32_t want = direction == 0 ? m.begin()->first : m.rbegin()->first;
                    if (havePrev)
                    {
                        const auto at = m.find(prev.first);
                        ASSERT_NE(at, m.end()) << "move " << moves;
                        ASSERT_NE(direction == 0 ? std::next(at) : at, direction == 0 ? m.end() : m.begin());
                        want = direction == 0 ? std::next(at)->first : std::prev(at)->first;
                    }
                    ASSERT_EQ(key, want) << "move " << moves << " direction " << direction;
                }
                ++exact;
            }
            prev = {key, id};
            havePrev = true;
        }
    }
    if (cur != nullptr) qdx_cls_cur(cur);
    EXPECT_GT(exact, 15000);
    EXPECT_GT(fullVisits, 3000);
    EXPECT_GT(changes, 2000u);
    EXPECT_GT(restarts, 300);
}

// A stop request between moves of a walk ends it: the next move fails
// with 150018, as does every later one.
TEST_P(ApiWalk, StopRequestEndsTheWalk)
{
    const WalkCase& c = GetParam();
    open(c.type, QDX_DT_I32);
    if (HasFatalFailure()) return;
    for (int32_t k = 0; k < 3000; ++k)
    {
        const uint32_t id = static_cast<uint32_t>(k + 1);
        const void* keys[] = {&k, nullptr};
        ASSERT_EQ(qdx_ins_dat(idx_, keys, &id, 0), 0) << qdx_get_err();
    }
    for (int direction = 0; direction < 2; ++direction)
    {
        QdxCursor* cur = qdx_pre_all(idx_);
        ASSERT_NE(cur, nullptr);
        ASSERT_EQ(qdx_exe_cur(cur), 0);
        ASSERT_EQ(qdx_mov_cur(cur, direction == 0 ? QDX_MOVE_BEFORE_FIRST : QDX_MOVE_AFTER_LAST), 0);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(qdx_mov_cur(cur, direction), 1);
        ASSERT_EQ(qdx_int_cur(cur), 0);
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(qdx_mov_cur(cur, direction), -1);
            EXPECT_EQ(qdx_get_err(), kStopped);
        }
        qdx_cls_cur(cur);
    }
}

const WalkCase kCases[] = {
    {"unique", QDX_IDX_UNIQUE_BTREE, 20000, 1000000},
    {"duplicates", QDX_IDX_BTREE, 2500, 12},
};

INSTANTIATE_TEST_SUITE_P(Trees, ApiWalk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// A walk over the keys of a metadata index, with records inserted, removed
// and rewritten (in place or moved to a longer one) between moves: a key the
// walk comes to is one the index holds, and its record is the current one.
TEST_F(ApiWalk, MetadataKeysWalkReadsCurrentRecords)
{
    open(QDX_IDX_METADATA, QDX_DT_UI32);
    if (HasFatalFailure()) return;
    std::mt19937 rng(99);
    std::map<uint32_t, std::string> m;
    auto put = [&](uint32_t k) {
        const std::string rec = "r" + std::to_string(rng() % 1000) + std::string(rng() % 40, 'x');
        const void* keys[] = {&k, nullptr};
        if (m.count(k) != 0)
        {
            ASSERT_EQ(qdx_upd_mtd(idx_, keys, rec.data(), static_cast<int>(rec.size())), 0) << qdx_get_err();
        }
        else
        {
            ASSERT_EQ(qdx_ins_dat(idx_, keys, rec.data(), static_cast<int>(rec.size())), 0) << qdx_get_err();
        }
        m[k] = rec;
    };
    for (int i = 0; i < 4000; ++i)
    {
        put(static_cast<uint32_t>(rng() % 8000));
        if (HasFatalFailure()) return;
    }
    QdxCursor* cur = qdx_pre_all(idx_);
    ASSERT_NE(cur, nullptr);
    ASSERT_EQ(qdx_exe_cur(cur), 0);
    ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST), 0);
    bool havePrev = false, changed = false, changedSinceStart = false;
    uint32_t prev = 0;
    int rows = 0, exact = 0, walks = 0;
    for (int step = 0; step < 30000 && !HasFatalFailure(); ++step)
    {
        if (rng() % 10 == 0)
        {
            const uint32_t k = havePrev ? prev + 1 + static_cast<uint32_t>(rng() % 3) : 0;
            if (rng() % 3 == 0 && m.count(k) != 0)
            {
                const void* keys[] = {&k, nullptr};
                ASSERT_EQ(qdx_del_dat(idx_, keys, nullptr), 0) << qdx_get_err();
                m.erase(k);
            }
            else
                put(k);
            changed = changedSinceStart = true;
            continue;
        }
        const int r = qdx_mov_cur(cur, QDX_MOVE_NEXT);
        if (r <= 0)
        {
            ASSERT_EQ(r, 0) << qdx_get_err();
            if (!changedSinceStart)
            {
                ASSERT_TRUE(havePrev ? m.upper_bound(prev) == m.end() : m.empty());
            }
            // A new walk: the range of a walk is fixed when it starts.
            qdx_cls_cur(cur);
            cur = qdx_pre_all(idx_);
            ASSERT_NE(cur, nullptr);
            ASSERT_EQ(qdx_exe_cur(cur), 0);
            ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST), 0);
            havePrev = changed = changedSinceStart = false;
            ++walks;
            continue;
        }
        uint32_t key = 0;
        ASSERT_EQ(qdx_get_key(cur, &key, 4), 0) << qdx_get_err();
        const auto it = m.find(key);
        ASSERT_NE(it, m.end()) << key;
        if (!changed)
        {
            const auto want = havePrev ? m.upper_bound(prev) : m.begin();
            ASSERT_EQ(key, want->first);
            ++exact;
        }
        if (rng() % 2 == 0)
        {
            const void* rec = nullptr;
            int size = 0;
            ASSERT_EQ(qdx_get_dat(cur, &rec, &size), 0) << qdx_get_err();
            ASSERT_EQ(std::string(static_cast<const char*>(rec), static_cast<size_t>(size)), it->second) << key;
        }
        prev = key;
        havePrev = true;
        changed = false;
        ++rows;
    }
    qdx_cls_cur(cur);
    EXPECT_GT(exact, 15000);
    EXPECT_GT(walks, 3);
}

// An any-of over a metadata index delivers the record of each value that has
// one, value after value in the order given (a value without a key adds
// nothing): backward in the reverse order, from either end after a
// reposition, and a change of direction mid-walk steps back from where the
// walk stands, across the border between two values too. Neither it nor a
// search of the metadata index may be a side of an intersection.
TEST_F(ApiWalk, MetadataAnyOfWalksItsValuesInBothDirections)
{
    open(QDX_IDX_METADATA, QDX_DT_UI32);
    if (HasFatalFailure()) return;
    for (uint32_t k = 1; k <= 10; ++k)
    {
        const std::string rec = "r" + std::to_string(k);
        const void* keys[] = {&k, nullptr};
        ASSERT_EQ(qdx_ins_dat(idx_, keys, rec.data(), static_cast<int>(rec.size())), 0) << qdx_get_err();
    }
    const uint32_t seven = 7, three = 3, absent = 99, five = 5;
    const void* values[] = {&seven, &absent, &three, &five, nullptr};
    QdxCursor* cur = qdx_pre_btc(idx_, QDX_OP_ANY, values);
    ASSERT_NE(cur, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
    // The record the cursor is on after a move of dir, "" at an end.
    auto move = [&](int dir) {
        const int r = qdx_mov_cur(cur, dir);
        EXPECT_GE(r, 0) << qdx_get_err();
        if (r != 1) return std::string();
        const void* rec = nullptr;
        int size = 0;
        EXPECT_EQ(qdx_get_dat(cur, &rec, &size), 0) << qdx_get_err();
        if (rec == nullptr) return std::string("?");
        return std::string(static_cast<const char*>(rec), static_cast<size_t>(size));
    };
    struct Step
    {
        int dir;
        const char* record;  // "" at an end (or after a reposition)
    };
    const Step steps[] = {
        {QDX_MOVE_BEFORE_FIRST, ""}, {QDX_MOVE_NEXT, "r7"}, {QDX_MOVE_NEXT, "r3"}, {QDX_MOVE_NEXT, "r5"},
        {QDX_MOVE_NEXT, ""},         {QDX_MOVE_PREV, "r5"}, {QDX_MOVE_PREV, "r3"}, {QDX_MOVE_PREV, "r7"},
        {QDX_MOVE_PREV, ""},         {QDX_MOVE_NEXT, "r7"}, {QDX_MOVE_NEXT, "r3"}, {QDX_MOVE_PREV, "r7"},
        {QDX_MOVE_NEXT, "r3"},       {QDX_MOVE_AFTER_LAST, ""}, {QDX_MOVE_PREV, "r5"}, {QDX_MOVE_PREV, "r3"},
        {QDX_MOVE_NEXT, "r5"},       {QDX_MOVE_BEFORE_FIRST, ""}, {QDX_MOVE_NEXT, "r7"},
    };
    int at = 0;
    for (const Step& s : steps)
    {
        SCOPED_TRACE("step " + std::to_string(at++));
        if (s.dir >= QDX_MOVE_BEFORE_FIRST)
        {
            EXPECT_EQ(qdx_mov_cur(cur, s.dir), 0) << qdx_get_err();
            continue;
        }
        EXPECT_EQ(move(s.dir), s.record);
    }
    EXPECT_EQ(qdx_get_cnt(cur), 3);
    // Records are no row ids: neither a metadata search nor this any-of joins
    // an intersection, and both stay usable.
    QdxCursor* all = qdx_pre_all(idx_);
    ASSERT_NE(all, nullptr);
    for (const auto& [a, b] : {std::pair{all, cur}, std::pair{cur, all}})
    {
        EXPECT_EQ(qdx_pre_and(a, b, 1), nullptr);
        EXPECT_EQ(qdx_get_err(), 180011);
    }
    ASSERT_EQ(qdx_exe_cur(all), 0) << qdx_get_err();
    EXPECT_EQ(qdx_get_cnt(all), 10);
    EXPECT_EQ(move(QDX_MOVE_NEXT), "r3");  // on from r7, where the steps left it
    qdx_cls_cur(all);
    qdx_cls_cur(cur);
}
} // namespace
