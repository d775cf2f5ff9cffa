// Paged B+-tree and growable buffer, over in-memory pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "growbuf.h"
#include "locks.h"
#include "ptree.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
int32_t rd32(const uint8_t* p)
{
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void wr32(uint8_t* p, int32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

constexpr int16_t kCompareArg = 0x55;
// The code a failing fetch of the in-memory pages records (a read failure).
constexpr int kFetchFailure = 4711;

// Keys and values are little-endian int32. The compare function refuses any
// other compare argument, so a tree that does not pass it through fails.
int compareInt(const void* a, const void* b, int keySize, int16_t arg, int* result)
{
    if (arg != kCompareArg || keySize != 4) return -1;
    const int32_t x = rd32(static_cast<const uint8_t*>(a));
    const int32_t y = rd32(static_cast<const uint8_t*>(b));
    *result = x < y ? -1 : (x > y ? 1 : 0);
    return 0;
}

// Pages held in memory: block number -> page bytes. Every pin is counted so a
// tree operation that leaves a page pinned, or unpins one it does not hold, is
// caught; freed blocks are reused like a cache's free list.
struct MemTree : TreeDesc
{
    std::map<int32_t, std::vector<uint8_t>> pages;
    std::map<const void*, int32_t> blockOf;
    std::map<int32_t, int> pins;
    std::vector<int32_t> freeList;
    int32_t lastBlock = 0;
    int frees = 0;
    int calls = 0;
    int failAtCall = -1;  // the page-function call that fails (counting from 0)
    int news = 0;
    int failNewAt = -1;   // the new-page call that fails (counting from 0)
    int fetches = 0;
    int failFetchAt = -1; // the fetch that fails (counting from 0), recording kFetchFailure
    int maxPinned = 0;    // > 0: a fetch needing one more pinned page than this fails with 20109
    int leaves = 0;       // leave given to pin past maxPinned (see onLeave), not yet taken back
    int freeCalls = 0;
    int failFreeAt = -1;  // the free that fails, giving the pin up (counting from 0 at freeCalls)
    std::vector<std::string> faults;

    MemTree(int keyBytes, int valueBytes, int capacityBytes, int headerOff, int split)
    {
        keySize = keyBytes;
        valueSize = valueBytes;
        headerOffset = headerOff;
        pageSize = headerOff + TREE_HEADER_SIZE + capacityBytes;
        splitPercent = split;
        compareArg = kCompareArg;
        compare = compareInt;
        newPage = &MemTree::onNew;
        fetchPage = &MemTree::onFetch;
        releasePage = &MemTree::onRelease;
        writePage = &MemTree::onWrite;
        freePage = &MemTree::onFree;
    }

    static MemTree* self(const TreeDesc* d) { return const_cast<MemTree*>(static_cast<const MemTree*>(d)); }

    bool failNow() { return calls++ == failAtCall; }

    static void* onNew(const TreeDesc* d, int32_t* blockOut)
    {
        MemTree* t = self(d);
        if (t->failNow() || t->news++ == t->failNewAt) return nullptr;
        int32_t b;
        if (!t->freeList.empty()) {
            b = t->freeList.back();
            t->freeList.pop_back();
        } else {
            b = ++t->lastBlock;
        }
        auto& page = t->pages[b];
        page.assign(static_cast<size_t>(d->pageSize), 0);
        t->blockOf[page.data()] = b;
        t->pins[b] = 1;
        *blockOut = b;
        return page.data();
    }

    static void* onFetch(const TreeDesc* d, int32_t block)
    {
        MemTree* t = self(d);
        if (t->failNow()) return nullptr;
        if (t->fetches++ == t->failFetchAt) {
            set_error(kFetchFailure);
            return nullptr;
        }
        if (t->maxPinned > 0 && t->leaves == 0 && t->pins[block] == 0 && t->pinnedPages() >= t->maxPinned) {
            set_error(20109);
            return nullptr;
        }
        auto it = t->pages.find(block);
        if (it == t->pages.end()) {
            t->faults.push_back("fetch of block " + std::to_string(block) + " that is not in use");
            return nullptr;
        }
        t->pins[block] += 1;
        return it->second.data();
    }

    // Leave to pin past maxPinned, for a store that gives it (set as the
    // description's allowPinsPastCapacity).
    static int onLeave(const TreeDesc* d, bool allow)
    {
        MemTree* t = self(d);
        if (allow) {
            ++t->leaves;
        } else if (t->leaves > 0) {
            --t->leaves;
        } else {
            t->faults.push_back("leave taken back that was not given");
            return -1;
        }
        return 0;
    }

    int unpin(void* page, const char* what)
    {
        auto it = blockOf.find(page);
        if (it == blockOf.end() || pins[it->second] < 1) {
            faults.push_back(std::string(what) + " of a page that is not pinned");
            return -1;
        }
        pins[it->second] -= 1;
        return 0;
    }

    static int onRelease(const TreeDesc* d, void* page) { return self(d)->unpin(page, "release"); }

    static int onWrite(const TreeDesc* d, void* page)
    {
        MemTree* t = self(d);
        if (t->failNow()) {
            t->unpin(page, "write");
            return -1;
        }
        return t->unpin(page, "write");
    }

    static int onFree(const TreeDesc* d, void* page)
    {
        MemTree* t = self(d);
        if (t->freeCalls++ == t->failFreeAt) {
            set_error(kFetchFailure);
            t->unpin(page, "failed free");
            return -1;
        }
        auto it = t->blockOf.find(page);
        if (it == t->blockOf.end() || t->pins[it->second] != 1) {
            t->faults.push_back("free of a page not pinned exactly once");
            return -1;
        }
        const int32_t b = it->second;
        t->pins.erase(b);
        t->blockOf.erase(it);
        t->pages.erase(b);
        t->freeList.push_back(b);
        t->frees += 1;
        return 0;
    }

    int pinnedPages() const
    {
        int n = 0;
        for (const auto& [b, p] : pins) n += p > 0 ? 1 : 0;
        return n;
    }

    int pinnedTotal() const
    {
        int n = 0;
        for (const auto& [b, p] : pins) n += p;
        return n;
    }

    // Header fields of a page.
    const uint8_t* hdr(int32_t b) const { return pages.at(b).data() + headerOffset; }
    int32_t prevOf(int32_t b) const { return rd32(hdr(b)); }
    int32_t nextOf(int32_t b) const { return rd32(hdr(b) + 4); }
    int32_t rightOf(int32_t b) const { return rd32(hdr(b) + 8); }
    int32_t countOf(int32_t b) const { return rd32(hdr(b) + 12); }
    const uint8_t* entryOf(int32_t b, int i) const
    {
        const int size = rightOf(b) == 0 ? valueSize + keySize : 4 + keySize;
        return hdr(b) + TREE_HEADER_SIZE + i * size;
    }
    int32_t keyOf(int32_t b, int i) const { return rd32(entryOf(b, i) + (rightOf(b) == 0 ? valueSize : 4)); }
};

int insertKV(MemTree& t, int32_t root, int32_t key, int32_t value)
{
    uint8_t k[4], v[4];
    wr32(k, key);
    wr32(v, value);
    return tree_insert(&t, root, k, v, nullptr);
}

int deleteK(MemTree& t, int32_t root, int32_t key)
{
    uint8_t k[4];
    wr32(k, key);
    return tree_delete(&t, root, k);
}

int searchK(MemTree& t, int32_t root, int32_t key, int32_t* value, TreePath* path = nullptr)
{
    uint8_t k[4], v[4] = {};
    wr32(k, key);
    const int r = tree_search(&t, root, k, v, path);
    *value = rd32(v);
    return r;
}

// Checks the whole structure against the model: key order within and across
// pages, child key ranges, all leaves at one depth, no empty non-root leaf,
// previous/next links at every level, and every page in use reachable (no
// leaked blocks). Returns the depth in levels.
int checkTree(const MemTree& t, int32_t root, const std::map<int32_t, int32_t>& model)
{
    std::map<int, std::vector<int32_t>> levelPages;
    std::set<int32_t> seen;
    std::vector<std::pair<int32_t, int32_t>> entries;
    int leafDepth = -1;

    struct Walker
    {
        const MemTree& t;
        std::map<int, std::vector<int32_t>>& levelPages;
        std::set<int32_t>& seen;
        std::vector<std::pair<int32_t, int32_t>>& entries;
        int& leafDepth;
        int32_t root;

        void walk(int32_t b, int level, std::optional<int32_t> lo, std::optional<int32_t> hi)
        {
            ASSERT_TRUE(t.pages.count(b)) << "child " << b << " is not a page in use";
            ASSERT_TRUE(seen.insert(b).second) << "page " << b << " reached twice";
            ASSERT_LT(level, TREE_MAX_LEVELS);
            levelPages[level].push_back(b);
            const int n = t.countOf(b);
            std::optional<int32_t> prevKey = lo;
            for (int i = 0; i < n; ++i) {
                const int32_t k = t.keyOf(b, i);
                if (prevKey) {
                    ASSERT_GT(k, *prevKey) << "order in page " << b;
                }
                if (hi) {
                    ASSERT_LE(k, *hi) << "key above its parent's bound in page " << b;
                }
                prevKey = k;
            }
            if (t.rightOf(b) == 0) {
                if (b != root) {
                    ASSERT_GT(n, 0) << "empty non-root leaf " << b;
                }
                if (leafDepth < 0) leafDepth = level;
                ASSERT_EQ(leafDepth, level) << "leaves at different depths";
                for (int i = 0; i < n; ++i) entries.emplace_back(t.keyOf(b, i), rd32(t.entryOf(b, i)));
                return;
            }
            std::optional<int32_t> low = lo;
            for (int i = 0; i < n; ++i) {
                const int32_t k = t.keyOf(b, i);
                walk(rd32(t.entryOf(b, i)), level + 1, low, k);
                if (::testing::Test::HasFatalFailure()) return;
                low = k;
            }
            walk(t.rightOf(b), level + 1, low, hi);
        }
    } walker{t, levelPages, seen, entries, leafDepth, root};

    walker.walk(root, 0, std::nullopt, std::nullopt);
    if (::testing::Test::HasFatalFailure()) return -1;

    for (const auto& [level, list] : levelPages) {
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(t.prevOf(list[i]), i == 0 ? 0 : list[i - 1]) << "previous link, level " << level;
            EXPECT_EQ(t.nextOf(list[i]), i + 1 == list.size() ? 0 : list[i + 1]) << "next link, level " << level;
        }
    }
    EXPECT_EQ(seen.size(), t.pages.size()) << "pages in use that the tree does not reach";
    const std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
    EXPECT_EQ(entries, expected);
    return leafDepth + 1;
}

void expectClean(const MemTree& t)
{
    EXPECT_EQ(t.pinnedTotal(), 0) << "unbalanced pins";
    EXPECT_EQ(t.leaves, 0) << "leave to pin past the store's size not given back";
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
}

struct ModelCase
{
    const char* name;
    int capacityBytes;  // entry area of a page (entries are 8 bytes)
    int headerOffset;
    int split;
    int keyRange;
    int steps;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class TreeModel : public ::testing::TestWithParam<ModelCase> {};

// Random inserts, deletes, searches and cursor runs against std::map, on pages
// so small that the tree grows many levels deep.
TEST_P(TreeModel, MatchesMap)
{
    const ModelCase c = GetParam();
    MemTree t(4, 4, c.capacityBytes, c.headerOffset, c.split);
    const int32_t root = tree_create(&t);
    ASSERT_GT(root, 0);
    std::map<int32_t, int32_t> model;
    std::mt19937 rng(1234);
    int maxDepth = 0;
    std::vector<uint8_t> entry(8);

    for (int step = 0; step < c.steps; ++step) {
        const int32_t key = static_cast<int32_t>(rng() % static_cast<unsigned>(c.keyRange)) - c.keyRange / 2;
        const unsigned op = rng() % 10;
        if (op < 6) {
            const int32_t value = static_cast<int32_t>(rng());
            const int r = insertKV(t, root, key, value);
            if (r == -1 && last_error() == 10202) {
                ADD_FAILURE() << "tree reached the level limit in the model run";
                break;
            }
            ASSERT_EQ(r, model.count(key) ? 1 : 0) << "insert " << key;
            model.emplace(key, value);
        } else if (op < 9) {
            const int r = deleteK(t, root, key);
            if (model.erase(key)) {
                ASSERT_EQ(r, 0) << "delete " << key;
            } else {
                ASSERT_EQ(r, -1);
                ASSERT_EQ(last_error(), 10203);
            }
        } else {
            int32_t value = 0;
            TreePath path;
            const int r = searchK(t, root, key, &value, &path);
            auto it = model.find(key);
            ASSERT_EQ(r, it != model.end() ? 1 : 0);
            if (it != model.end()) {
                ASSERT_EQ(value, it->second);
            }
            ASSERT_EQ(path.block[0], root);
            maxDepth = std::max(maxDepth, path.levels);
        }
        ASSERT_EQ(t.pinnedTotal(), 0) << "unbalanced pins after step " << step;
        if (step % 97 == 0) {
            const int depth = checkTree(t, root, model);
            ASSERT_FALSE(HasFailure()) << "after step " << step;
            maxDepth = std::max(maxDepth, depth);
        }
        if (step % 211 == 0) {
            // A random walk of the cursor, mirrored by an index into the model
            // (-1 before the first entry, size after the last).
            std::vector<std::pair<int32_t, int32_t>> flat(model.begin(), model.end());
            const bool atLast = rng() % 2;
            TreeCursor cur;
            ASSERT_EQ(tree_cursor_open(&cur, &t, root, atLast), 0);
            long idx = atLast ? static_cast<long>(flat.size()) : -1;
            for (int move = 0; move < 200; ++move) {
                const bool forward = rng() % 3 != 0;
                const int r = forward ? tree_cursor_next(&cur, entry.data()) : tree_cursor_prev(&cur, entry.data());
                if (forward) idx = std::min<long>(idx + 1, static_cast<long>(flat.size()));
                else idx = std::max<long>(idx - 1, -1);
                const bool onEntry = idx >= 0 && idx < static_cast<long>(flat.size());
                ASSERT_EQ(r, onEntry ? 1 : 0) << "cursor move " << move;
                if (onEntry) {
                    ASSERT_EQ(rd32(entry.data()), flat[idx].second);
                    ASSERT_EQ(rd32(entry.data() + 4), flat[idx].first);
                }
            }
            tree_cursor_close(&cur);
        }
    }
    maxDepth = std::max(maxDepth, checkTree(t, root, model));

    // Full runs in both directions.
    std::vector<int32_t> forward, backward;
    TreeCursor cur;
    ASSERT_EQ(tree_cursor_open(&cur, &t, root, false), 0);
    while (tree_cursor_next(&cur, entry.data()) == 1) forward.push_back(rd32(entry.data() + 4));
    ASSERT_EQ(tree_cursor_open(&cur, &t, root, true), 0);
    while (tree_cursor_prev(&cur, entry.data()) == 1) backward.insert(backward.begin(), rd32(entry.data() + 4));
    std::vector<int32_t> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    EXPECT_EQ(forward, keys);
    EXPECT_EQ(backward, keys);

    // Deleting everything leaves the root as an empty leaf and frees every other page.
    for (const auto& [k, v] : std::map<int32_t, int32_t>(model)) ASSERT_EQ(deleteK(t, root, k), 0);
    EXPECT_EQ(t.pages.size(), 1u);
    EXPECT_EQ(t.countOf(root), 0);
    EXPECT_EQ(t.rightOf(root), 0);
    expectClean(t);
    EXPECT_GE(maxDepth, 5) << "pages too large to exercise deep trees";
    RecordProperty("max_depth", maxDepth);
    std::printf("%s: deepest tree %d levels\n", c.name, maxDepth);
}

INSTANTIATE_TEST_SUITE_P(
    SmallPages, TreeModel,
    ::testing::Values(ModelCase{"cap3_split70_offset8", 24, 8, 70, 1200, 6000},
                      ModelCase{"cap4_split90", 32, 0, 90, 1500, 6000},
                      ModelCase{"cap5_split50_offset4", 40, 4, 50, 2000, 6000},
                      ModelCase{"cap2_split50", 16, 0, 50, 150, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// Inserts alone never leave an interior page without an entry of its own:
// a split of a full interior page keeps at least one entry on each side
// whatever the owner's split share, so every interior page has two children
// and the tree stays no deeper than log2 of its entries plus one. (A left
// half of one entry would give that entry's child the rightmost place and
// keep nothing, and chains of one-child pages reach the level limit after a
// few dozen keys on small pages.)
TEST(Tree, InteriorSplitsKeepAnEntryOnEachSide)
{
    const struct
    {
        int capacityBytes;  // entries are 8 bytes
        int split;
    } cases[] = {{16, 0}, {16, 50}, {16, 100}, {24, 0}, {24, 50}, {24, 65}, {24, 100}, {32, 25}, {40, 10}};
    enum Order { Ascending, Descending, Shuffled };
    for (const auto& c : cases) {
        for (const Order order : {Ascending, Descending, Shuffled}) {
            SCOPED_TRACE(::testing::Message() << c.capacityBytes / 8 << " entries a page, split " << c.split
                                              << ", order " << order);
            MemTree t(4, 4, c.capacityBytes, 0, c.split);
            const int32_t root = tree_create(&t);
            ASSERT_GT(root, 0);
            std::vector<int32_t> keys(120);
            for (int i = 0; i < 120; ++i) keys[i] = order == Descending ? 1000 - i * 3 : i * 3;
            if (order == Shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(c.capacityBytes + c.split));
            std::map<int32_t, int32_t> model;
            for (const int32_t key : keys) {
                ASSERT_EQ(insertKV(t, root, key, key + 1), 0) << "insert " << key << ": " << last_error();
                model[key] = key + 1;
            }
            const int depth = checkTree(t, root, model);
            ASSERT_FALSE(::testing::Test::HasFailure());
            EXPECT_LE(depth, 7) << "120 entries in a tree of two-child interior pages";
            std::vector<int32_t> pending{root};
            while (!pending.empty()) {
                const int32_t b = pending.back();
                pending.pop_back();
                if (t.rightOf(b) == 0) continue;
                EXPECT_GT(t.countOf(b), 0) << "interior page " << b << " with its rightmost child alone";
                for (int i = 0; i < t.countOf(b); ++i) pending.push_back(rd32(t.entryOf(b, i)));
                pending.push_back(t.rightOf(b));
            }
            expectClean(t);
        }
    }
}

// Leaves holding 10 entries, split 90%: ascending keys leave every leaf but
// the last with 9 entries, and the root keeps its block throughout.
TEST(Tree, AscendingInsertFillsLeavesToSplitPoint)
{
    MemTree t(4, 4, 80, 0, 90);
    ASSERT_EQ(tree_leaf_capacity(&t), 10);
    const int32_t root = tree_create(&t);
    std::map<int32_t, int32_t> model;
    for (int32_t k = 1; k <= 100; ++k) {
        ASSERT_EQ(insertKV(t, root, k, k * 3), 0);
        model[k] = k * 3;
        int32_t v = 0;
        TreePath path;
        ASSERT_EQ(searchK(t, root, k, &v, &path), 1);
        ASSERT_EQ(path.block[0], root);
    }
    checkTree(t, root, model);
    // Follow the leaf chain from the leftmost leaf.
    int32_t b = root;
    while (t.rightOf(b) != 0) b = t.countOf(b) > 0 ? rd32(t.entryOf(b, 0)) : t.rightOf(b);
    std::vector<int32_t> counts;
    for (; b != 0; b = t.nextOf(b)) counts.push_back(t.countOf(b));
    ASSERT_EQ(counts.size(), 11u);
    for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 9) << "leaf " << i;
    EXPECT_EQ(counts.back(), 10);
    expectClean(t);
}

TEST(Tree, PageBytesAreLaidOutAtTheHeaderOffset)
{
    MemTree t(4, 4, 80, 12, 90);
    const int32_t root = tree_create(&t);
    ASSERT_EQ(insertKV(t, root, 0x01020304, 0x0A0B0C0D), 0);
    ASSERT_EQ(insertKV(t, root, -2, 7), 0);
    const std::vector<uint8_t>& page = t.pages.at(root);
    const std::vector<uint8_t> expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,           // before the header offset
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,  // prev, next, rightmost, count
        7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,           // {value 7, key -2}
        0x0D, 0x0C, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01,
    };
    ASSERT_GE(page.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + expected.size()), expected);

    // After a root split the root is interior: {int32 child, key} entries and a rightmost child.
    for (int32_t k = 100; k < 110; ++k) ASSERT_EQ(insertKV(t, root, k, k), 0);
    EXPECT_NE(t.rightOf(root), 0);
    EXPECT_EQ(t.countOf(root), 1);
    const int32_t left = rd32(t.entryOf(root, 0));
    EXPECT_EQ(t.keyOf(root, 0), t.keyOf(left, t.countOf(left) - 1)) << "separator is the left half's last key";
    expectClean(t);
}

TEST(Tree, InsertOfExistingKeyChangesNothing)
{
    MemTree t(4, 4, 24, 0, 70);
    const int32_t root = tree_create(&t);
    for (int32_t k = 0; k < 40; ++k) ASSERT_EQ(insertKV(t, root, k * 2, k), 0);
    const auto before = t.pages;
    for (int32_t k : {0, 38, 78}) {
        EXPECT_EQ(insertKV(t, root, k, -1), 1);
        // Also with the path of a search that found it.
        uint8_t key[4], v[4];
        wr32(key, k);
        TreePath path;
        ASSERT_EQ(tree_search(&t, root, key, v, &path), 1);
        EXPECT_EQ(tree_insert(&t, root, key, v, &path), 1);
    }
    EXPECT_TRUE(t.pages == before);
    expectClean(t);
}

TEST(Tree, InsertWithPathFromSearch)
{
    MemTree t(4, 4, 24, 0, 70);
    const int32_t root = tree_create(&t);
    std::map<int32_t, int32_t> model;
    for (int32_t k = 0; k < 60; ++k) {
        const int32_t key = (k * 37) % 61;
        uint8_t kb[4], vb[4];
        wr32(kb, key);
        wr32(vb, k);
        TreePath path;
        ASSERT_EQ(tree_search(&t, root, kb, nullptr, &path), 0);
        ASSERT_EQ(tree_insert(&t, root, kb, vb, &path), 0);
        model[key] = k;
    }
    checkTree(t, root, model);
    expectClean(t);

    // A path found in another tree (another root) is not used: the insert
    // finds its own place, whether or not the other tree has the key.
    MemTree u(4, 4, 24, 0, 70);
    const int32_t first = tree_create(&u);
    const int32_t second = tree_create(&u);
    ASSERT_EQ(insertKV(u, first, 7, 70), 0);
    for (const int32_t key : {7, 8}) {
        uint8_t kb[4], vb[4];
        wr32(kb, key);
        wr32(vb, key * 100);
        TreePath foreign;
        ASSERT_EQ(tree_search(&u, first, kb, nullptr, &foreign), key == 7 ? 1 : 0);
        EXPECT_EQ(tree_insert(&u, second, kb, vb, &foreign), 0) << key;
        int32_t value = 0;
        EXPECT_EQ(searchK(u, second, key, &value), 1) << key;
        EXPECT_EQ(value, key * 100) << key;
    }
    int32_t value = 0;
    EXPECT_EQ(searchK(u, first, 7, &value), 1);
    EXPECT_EQ(value, 70);
    EXPECT_EQ(searchK(u, first, 8, &value), 0);
    expectClean(u);
}

// Deleting pages: a non-root leaf that loses its only key is freed and its
// parent entry removed (middle child or rightmost child); a root leaf stays.
TEST(Tree, DeleteFreesEmptiedPages)
{
    struct Case
    {
        const char* name;
        int keys;                    // 1..keys inserted ascending (leaves of 9 after splits)
        std::vector<int32_t> remove; // deleted in this order
        int freed;
        int rootCount;               // entries left in the root
        bool rootIsLeaf;
    };
    const std::vector<Case> cases = {
        {"rightmost leaf", 11, {10, 11}, 1, 0, false},
        {"middle leaf", 20, {10, 11, 12, 13, 14, 15, 16, 17, 18}, 1, 1, false},
        {"first leaf", 20, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 1, false},
        {"only key of root leaf", 1, {1}, 0, 0, true},
        {"everything under an interior root", 20, {}, 3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemTree t(4, 4, 80, 0, 90);
        const int32_t root = tree_create(&t);
        std::map<int32_t, int32_t> model;
        for (int32_t k = 1; k <= c.keys; ++k) {
            ASSERT_EQ(insertKV(t, root, k, k), 0);
            model[k] = k;
        }
        std::vector<int32_t> remove = c.remove;
        if (remove.empty())
            for (int32_t k = 1; k <= c.keys; ++k) remove.push_back(k);
        const int freesBefore = t.frees;
        for (int32_t k : remove) {
            ASSERT_EQ(deleteK(t, root, k), 0) << k;
            model.erase(k);
        }
        EXPECT_EQ(t.frees - freesBefore, c.freed);
        EXPECT_EQ(t.countOf(root), c.rootCount);
        EXPECT_EQ(t.rightOf(root) == 0, c.rootIsLeaf);
        EXPECT_TRUE(t.pages.count(root)) << "the root block stays";
        checkTree(t, root, model);
        expectClean(t);
    }
}

TEST(Tree, ArgumentAndMissingKeyErrors)
{
    MemTree t(4, 4, 80, 0, 90);
    const int32_t root = tree_create(&t);
    ASSERT_EQ(insertKV(t, root, 5, 5), 0);
    uint8_t key[4] = {1, 0, 0, 0}, v[4] = {};
    TreeCursor cur;

    struct Case
    {
        const char* name;
        std::function<int()> call;
        int code;
    };
    MemTree noCompare(4, 4, 80, 0, 90);
    noCompare.compare = nullptr;
    MemTree tiny(4, 4, 8, 0, 90);  // one entry per page cannot split
    const std::vector<Case> cases = {
        {"search null desc", [&] { return tree_search(nullptr, root, key, v, nullptr); }, 10201},
        {"search root 0", [&] { return tree_search(&t, 0, key, v, nullptr); }, 10201},
        {"search null key", [&] { return tree_search(&t, root, nullptr, v, nullptr); }, 10201},
        {"insert null key", [&] { return tree_insert(&t, root, nullptr, v, nullptr); }, 10201},
        {"insert null value", [&] { return tree_insert(&t, root, key, nullptr, nullptr); }, 10201},
        {"delete null key", [&] { return tree_delete(&t, root, nullptr); }, 10201},
        {"delete absent key", [&] { return tree_delete(&t, root, key); }, 10203},
        {"no compare function", [&] { return tree_create(&noCompare) == 0 ? -1 : 0; }, 10201},
        {"page below two entries", [&] { return tree_create(&tiny) == 0 ? -1 : 0; }, 10201},
        {"create filled with 0", [&] { return tree_create_filled(&t, v, 0) == 0 ? -1 : 0; }, 10201},
        {"create filled beyond a leaf", [&] { std::vector<uint8_t> e(88); return tree_create_filled(&t, e.data(), 11) == 0 ? -1 : 0; }, 10201},
        {"cursor null", [&] { return tree_cursor_open(nullptr, &t, root, false); }, 10201},
        {"walk without visit", [&] { return tree_walk(&t, root, 0, nullptr); }, 10201},
    };
    for (const Case& c : cases) {
        set_error(0);
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(last_error(), c.code) << c.name;
    }
    int32_t value = 0;
    EXPECT_EQ(searchK(t, root, 5, &value), 1);
    EXPECT_EQ(value, 5);
    expectClean(t);

    // A description without one of its page functions, or with a size that
    // cannot describe a page, makes no tree (and takes no page).
    struct Spoiled
    {
        const char* name;
        std::function<void(MemTree&)> spoil;
    };
    const std::vector<Spoiled> spoiled = {
        {"no new-page function", [](MemTree& m) { m.newPage = nullptr; }},
        {"no fetch function", [](MemTree& m) { m.fetchPage = nullptr; }},
        {"no release function", [](MemTree& m) { m.releasePage = nullptr; }},
        {"no write function", [](MemTree& m) { m.writePage = nullptr; }},
        {"no free function", [](MemTree& m) { m.freePage = nullptr; }},
        {"key size 0", [](MemTree& m) { m.keySize = 0; }},
        {"negative value size", [](MemTree& m) { m.valueSize = -4; }},
        {"negative header offset", [](MemTree& m) { m.headerOffset = -4; }},
        {"page size 0", [](MemTree& m) { m.pageSize = 0; }},
    };
    for (const Spoiled& s : spoiled) {
        MemTree m(4, 4, 80, 0, 90);
        s.spoil(m);
        set_error(0);
        EXPECT_EQ(tree_create(&m), 0) << s.name;
        EXPECT_EQ(last_error(), 10201) << s.name;
        EXPECT_TRUE(m.pages.empty()) << s.name;
    }
}

TEST(Tree, CreateFilledAndCursorEnds)
{
    MemTree t(4, 4, 80, 0, 90);
    std::vector<uint8_t> entries(5 * 8);
    for (int i = 0; i < 5; ++i) {
        wr32(entries.data() + i * 8, 100 + i);
        wr32(entries.data() + i * 8 + 4, i * 10);
    }
    const int32_t root = tree_create_filled(&t, entries.data(), 5);
    ASSERT_GT(root, 0);
    std::map<int32_t, int32_t> model;
    for (int i = 0; i < 5; ++i) model[i * 10] = 100 + i;
    checkTree(t, root, model);

    uint8_t e[8];
    TreeCursor cur;
    // At the first entry, stepping back reports the end at once, and stays there.
    ASSERT_EQ(tree_cursor_open(&cur, &t, root, false), 0);
    EXPECT_EQ(tree_cursor_prev(&cur, e), 0);
    EXPECT_EQ(tree_cursor_prev(&cur, e), 0);
    EXPECT_EQ(tree_cursor_next(&cur, e), 1);
    EXPECT_EQ(rd32(e + 4), 0);
    EXPECT_EQ(tree_cursor_prev(&cur, e), 0);
    // At the last entry, stepping forward reports the end; back gives the last.
    ASSERT_EQ(tree_cursor_open(&cur, &t, root, true), 0);
    EXPECT_EQ(tree_cursor_next(&cur, e), 0);
    EXPECT_EQ(tree_cursor_prev(&cur, e), 1);
    EXPECT_EQ(rd32(e + 4), 40);
    // An empty tree has no entry either way.
    const int32_t empty = tree_create(&t);
    ASSERT_EQ(tree_cursor_open(&cur, &t, empty, false), 0);
    EXPECT_EQ(tree_cursor_next(&cur, e), 0);
    EXPECT_EQ(tree_cursor_prev(&cur, e), 0);
    // A closed cursor steps nowhere; closing none is harmless.
    ASSERT_EQ(tree_cursor_open(&cur, &t, root, false), 0);
    tree_cursor_close(&cur);
    for (int back = 0; back < 2; ++back) {
        set_error(0);
        EXPECT_EQ(back == 0 ? tree_cursor_next(&cur, e) : tree_cursor_prev(&cur, e), -1) << back;
        EXPECT_EQ(last_error(), 10201) << back;
    }
    tree_cursor_close(nullptr);
    expectClean(t);

    // A whole leaf's worth of entries (80 bytes of 8-byte entries: 10) makes
    // one full leaf, which the next insert splits.
    MemTree whole(4, 4, 80, 0, 90);
    ASSERT_EQ(tree_leaf_capacity(&whole), 10);
    std::vector<uint8_t> full(10 * 8);
    std::map<int32_t, int32_t> fullModel;
    for (int i = 0; i < 10; ++i) {
        wr32(full.data() + i * 8, 500 + i);
        wr32(full.data() + i * 8 + 4, i * 2);
        fullModel[i * 2] = 500 + i;
    }
    const int32_t fullRoot = tree_create_filled(&whole, full.data(), 10);
    ASSERT_GT(fullRoot, 0) << last_error();
    EXPECT_EQ(checkTree(whole, fullRoot, fullModel), 1);
    ASSERT_EQ(insertKV(whole, fullRoot, 7, 77), 0);
    fullModel[7] = 77;
    EXPECT_EQ(checkTree(whole, fullRoot, fullModel), 2);
    expectClean(whole);
}

struct Visits
{
    std::vector<int32_t> keys;
    int failAt = -1;
};

int visitKey(const void* entry, int valueSize, int keySize, void* user)
{
    auto* v = static_cast<Visits*>(user);
    if (static_cast<int>(v->keys.size()) == v->failAt) return -1;
    v->keys.push_back(rd32(static_cast<const uint8_t*>(entry) + valueSize));
    return 0;
}

TEST(Tree, WalkVisitsInOrderWithLimit)
{
    MemTree t(4, 4, 24, 0, 70);
    t.visit = visitKey;
    const int32_t root = tree_create(&t);
    std::vector<int32_t> all;
    for (int32_t k = 0; k < 50; ++k) ASSERT_EQ(insertKV(t, root, (k * 7) % 50, k), 0);
    for (int32_t k = 0; k < 50; ++k) all.push_back(k);

    struct Case
    {
        int limit;
        int failAt;
        int result;
        size_t visited;
    };
    for (const Case& c : {Case{0, -1, 0, 50}, Case{-3, -1, 0, 50}, Case{7, -1, 0, 7}, Case{100, -1, 0, 50},
                          Case{0, 20, -1, 20}}) {
        Visits v;
        v.failAt = c.failAt;
        EXPECT_EQ(tree_walk(&t, root, c.limit, &v), c.result) << c.limit;
        EXPECT_EQ(v.keys, std::vector<int32_t>(all.begin(), all.begin() + static_cast<long>(c.visited)));
    }
    expectClean(t);
}

// A tree at the level limit refuses the insert that would add a ninth level
// and is left exactly as it was.
TEST(Tree, RefusesToGrowBeyondEightLevels)
{
    MemTree t(4, 4, 16, 0, 50);  // two entries per page
    const int32_t root = tree_create(&t);
    std::map<int32_t, int32_t> model;
    int32_t k = 0;
    int r = 0;
    for (; k < 100000; ++k) {
        const auto before = t.pages;
        r = insertKV(t, root, k, k);
        if (r != 0) {
            EXPECT_TRUE(t.pages == before);
            break;
        }
        model[k] = k;
    }
    ASSERT_EQ(r, -1);
    EXPECT_EQ(last_error(), 10202);
    EXPECT_EQ(checkTree(t, root, model), TREE_MAX_LEVELS);
    // Only a full root refuses: while the root has room it takes the entry
    // that the full pages below it push up, and the tree keeps its height.
    EXPECT_EQ(t.countOf(root), tree_interior_capacity(&t));
    // Every key is still found, and keys that fit a page with room go in.
    int32_t v = 0;
    for (const auto& [key, val] : model) ASSERT_EQ(searchK(t, root, key, &v), 1);
    ASSERT_EQ(deleteK(t, root, k - 1), 0);
    model.erase(k - 1);
    EXPECT_EQ(insertKV(t, root, k - 1, 1), 0);
    expectClean(t);
}

// Pages come from files: a page whose count does not fit fails the operation
// instead of reading past the page.
TEST(Tree, CorruptedPageIsRefused)
{
    struct Case
    {
        const char* name;
        int field;  // header byte offset
        int32_t value;
    };
    for (const Case& c : {Case{"count above capacity", 12, 11}, Case{"negative count", 12, -1},
                          Case{"negative rightmost child", 8, -5}}) {
        MemTree t(4, 4, 80, 0, 90);
        const int32_t root = tree_create(&t);
        for (int32_t k = 1; k <= 30; ++k) ASSERT_EQ(insertKV(t, root, k, k), 0);
        const int32_t leaf = rd32(t.entryOf(root, 0));
        wr32(t.pages.at(leaf).data() + c.field, c.value);
        int32_t v = 0;
        set_error(0);
        EXPECT_EQ(searchK(t, root, 1, &v), -1) << c.name;
        EXPECT_EQ(last_error(), 10201) << c.name;
        EXPECT_EQ(insertKV(t, root, 0, 0), -1) << c.name;
        EXPECT_EQ(t.pinnedTotal(), 0) << c.name;
    }
}

// A page function failing at any point ends the operation with -1 and leaves
// no page pinned.
TEST(Tree, PageFunctionFailureKeepsPinsBalanced)
{
    for (int failAt = 0; failAt < 12; ++failAt) {
        MemTree t(4, 4, 24, 0, 70);
        const int32_t root = tree_create(&t);
        for (int32_t k = 0; k < 30; ++k) ASSERT_EQ(insertKV(t, root, k * 2, k), 0);
        t.calls = 0;
        t.failAtCall = failAt;
        // Insert into a full leaf (splits up the path), then delete a whole leaf.
        insertKV(t, root, 57, 0);
        t.failAtCall = -1;
        EXPECT_EQ(t.pinnedTotal(), 0) << "insert, failing call " << failAt;
        t.calls = 0;
        t.failAtCall = failAt;
        deleteK(t, root, 0);
        deleteK(t, root, 2);
        EXPECT_EQ(t.pinnedTotal(), 0) << "delete, failing call " << failAt;
        for (const std::string& f : t.faults) EXPECT_EQ(f.find("pinned"), std::string::npos) << f;
    }
}

// Keys of a tree through a cursor, forward or backward; stops on a failure.
std::vector<int32_t> cursorKeys(MemTree& t, int32_t root, bool backward)
{
    TreeCursor cur;
    std::vector<int32_t> keys;
    uint8_t e[8];
    if (tree_cursor_open(&cur, &t, root, backward) != 0) return keys;
    for (int guard = 0; guard < 100000; ++guard) {
        const int r = backward ? tree_cursor_prev(&cur, e) : tree_cursor_next(&cur, e);
        if (r != 1) break;
        keys.push_back(rd32(e + 4));
    }
    if (backward) std::reverse(keys.begin(), keys.end());
    return keys;
}

// Block of the page at `up` levels above the leaf on the search path of key.
int32_t pageOnPath(MemTree& t, int32_t root, int32_t key, int up)
{
    int32_t v = 0;
    TreePath path;
    searchK(t, root, key, &v, &path);
    return path.levels > up ? path.block[path.levels - 1 - up] : 0;
}

// Puts 120 distinct keys from `rng` (each with the value key + 1) into the
// tree, which must then have at least four levels, and gives them back in
// `order`, shuffled by `rng`, for a test to delete them in that order.
void fillForDeletes(MemTree& t, int32_t root, std::mt19937& rng, std::map<int32_t, int32_t>& model,
                    std::vector<int32_t>& order)
{
    while (model.size() < 120) {
        const int32_t key = static_cast<int32_t>(rng() % 5000);
        if (model.count(key)) continue;
        ASSERT_EQ(insertKV(t, root, key, key + 1), 0);
        model[key] = key + 1;
    }
    ASSERT_GE(checkTree(t, root, model), 4);
    for (const auto& [k, v] : model) order.push_back(k);
    std::shuffle(order.begin(), order.end(), rng);
}

// An insert whose split climbs, with each of the new pages it takes failing
// in turn (the first, the parent's, the root's two): the insert fails, every
// key accepted before is still there with its value, the failed key is not,
// the new pages taken before the failure are given back (no page in use that
// the tree does not reach), and the same insert then goes through.
TEST(Tree, FailedNewPageOnAClimbingSplitChangesNothing)
{
    for (const int split : {50, 70, 90}) {
        SCOPED_TRACE(split);
        MemTree t(4, 4, 24, 4, split);  // three entries a page
        const int32_t root = tree_create(&t);
        std::map<int32_t, int32_t> model;
        std::mt19937 rng(static_cast<unsigned>(split));
        int mostPages = 0;
        for (int step = 0; step < 150; ++step) {
            const int32_t key = static_cast<int32_t>(rng() % 5000);
            if (model.count(key)) continue;
            for (int failAt = 0;; ++failAt) {
                ASSERT_LT(failAt, 2 * TREE_MAX_LEVELS);
                t.news = 0;
                t.failNewAt = failAt;
                const int r = insertKV(t, root, key, key + 1);
                t.failNewAt = -1;
                if (r == 0) {
                    model[key] = key + 1;
                    mostPages = std::max(mostPages, t.news);
                    break;
                }
                ASSERT_EQ(r, -1) << "key " << key << ", failing new page " << failAt;
                ASSERT_EQ(t.news, failAt + 1) << "pages taken after the failing one";
                ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model)) << "key " << key << ", failing new page " << failAt;
                ASSERT_NO_FATAL_FAILURE(expectClean(t));
            }
        }
        ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model));
        EXPECT_GE(checkTree(t, root, model), 4);
        EXPECT_GE(mostPages, 4) << "no insert split three levels";
        EXPECT_EQ(cursorKeys(t, root, true).size(), model.size());
    }
}

// A delete frees a page it empties and, climbing, each parent left without
// a child, then removes the entry from the first page above that keeps
// others. Each page read of every delete fails in turn (among them the read
// of a parent after the page below it was emptied): the delete fails with
// the read's code, every page is as before (keys, values, links), none is
// freed and none stays pinned, and the same delete then goes through. The
// keys go in random order, so that deletes free one, two and three levels.
TEST(Tree, FailedFetchOnADeleteChangesNothing)
{
    for (const int split : {50, 90}) {
        SCOPED_TRACE(split);
        MemTree t(4, 4, 24, 4, split);  // three entries a page
        const int32_t root = tree_create(&t);
        std::map<int32_t, int32_t> model;
        std::mt19937 rng(static_cast<unsigned>(split) + 7);
        std::vector<int32_t> order;
        ASSERT_NO_FATAL_FAILURE(fillForDeletes(t, root, rng, model, order));
        int mostFreed = 0;
        for (const int32_t key : order) {
            for (int failAt = 0;; ++failAt) {
                ASSERT_LT(failAt, 8 * TREE_MAX_LEVELS);
                const auto before = t.pages;
                const int freesBefore = t.frees;
                t.fetches = 0;
                t.failFetchAt = failAt;
                set_error(0);
                const int r = deleteK(t, root, key);
                t.failFetchAt = -1;
                if (r == 0) {
                    model.erase(key);
                    mostFreed = std::max(mostFreed, t.frees - freesBefore);
                    break;
                }
                ASSERT_EQ(r, -1) << "key " << key << ", failing fetch " << failAt;
                ASSERT_EQ(last_error(), kFetchFailure) << "key " << key << ", failing fetch " << failAt;
                ASSERT_TRUE(t.pages == before) << "key " << key << ", failing fetch " << failAt;
                ASSERT_EQ(t.frees, freesBefore) << "key " << key << ", failing fetch " << failAt;
                ASSERT_NO_FATAL_FAILURE(expectClean(t));
            }
            ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model)) << "after deleting " << key;
        }
        EXPECT_EQ(t.pages.size(), 1u);
        EXPECT_EQ(t.countOf(root), 0);
        EXPECT_EQ(t.rightOf(root), 0);
        EXPECT_GE(mostFreed, 3) << "no delete freed three levels";
    }
}

// A page store that cannot take an emptied page back (its free fails, as a
// store that must read to free it may) comes last: the page is named by no
// page by then, so the delete is done and the tree is whole, with that one
// page left taken. Each free of a delete freeing two levels fails in turn.
TEST(Tree, FailedFreeLeavesTheTreeWhole)
{
    for (const int failAt : {0, 1}) {
        SCOPED_TRACE(failAt);
        MemTree t(4, 4, 24, 4, 90);  // three entries a page
        const int32_t root = tree_create(&t);
        std::map<int32_t, int32_t> model;
        for (int32_t k = 1; k <= 60; ++k) {
            ASSERT_EQ(insertKV(t, root, k, k), 0);
            model[k] = k;
        }
        // Empties a leaf down to its last key under a parent with that leaf only.
        int32_t key = 0;
        for (const auto& [k, v] : model) {
            const int32_t parent = pageOnPath(t, root, k, 1);
            if (parent != root && t.countOf(parent) == 0 && t.countOf(pageOnPath(t, root, k, 0)) == 1) {
                key = k;
                break;
            }
        }
        if (key == 0) {
            // Make one: delete the keys under the parent of key 30 but the last.
            const int32_t parent = pageOnPath(t, root, 30, 1);
            std::vector<int32_t> under;
            for (const auto& [k, v] : model)
                if (pageOnPath(t, root, k, 1) == parent) under.push_back(k);
            key = under.back();
            under.pop_back();
            for (const int32_t k : under) {
                ASSERT_EQ(deleteK(t, root, k), 0);
                model.erase(k);
            }
        }
        const int32_t leaf = pageOnPath(t, root, key, 0);
        const int32_t parent = pageOnPath(t, root, key, 1);
        ASSERT_EQ(t.countOf(parent), 0);
        t.freeCalls = 0;
        t.failFreeAt = failAt;
        EXPECT_EQ(deleteK(t, root, key), 0);
        t.failFreeAt = -1;
        model.erase(key);
        const int32_t kept = failAt == 0 ? leaf : parent;
        ASSERT_TRUE(t.pages.count(kept)) << "the page whose free failed stays taken";
        EXPECT_EQ(t.pages.count(failAt == 0 ? parent : leaf), 0u) << "the other page is freed";
        ASSERT_NO_FATAL_FAILURE(expectClean(t));
        t.pages.erase(kept);  // the one page in use the tree does not reach
        ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model));
        std::vector<int32_t> keys;
        for (const auto& [k, v] : model) keys.push_back(k);
        EXPECT_EQ(cursorKeys(t, root, false), keys);
        EXPECT_EQ(cursorKeys(t, root, true), keys);
    }
}

// A page store that can pin no more than three pages at once (the smallest
// cache) cannot hold every page a delete or a climbing split changes. One
// that gives leave to pin past that lets every delete and insert through,
// freeing and splitting several levels, and gets its leave back; one that has
// no leave to give fails those changes with its code before changing any
// page (they go through once it can pin them all), the others go through.
TEST(Tree, SmallPageStoreGivesLeaveOrRefusesBeforeTheFirstChange)
{
    for (const bool leave : {true, false}) {
        SCOPED_TRACE(leave ? "leave given" : "no leave");
        MemTree t(4, 4, 24, 4, 50);  // three entries a page
        const int32_t root = tree_create(&t);
        std::map<int32_t, int32_t> model;
        std::mt19937 rng(99);
        std::vector<int32_t> order;
        ASSERT_NO_FATAL_FAILURE(fillForDeletes(t, root, rng, model, order));
        if (leave) t.allowPinsPastCapacity = &MemTree::onLeave;
        t.maxPinned = 3;
        int refused = 0;
        // A change the store refuses leaves every page as it was.
        auto change = [&](const char* what, int32_t key, const std::function<int()>& op) {
            const auto before = t.pages;
            if (op() == 0) return;
            ASSERT_FALSE(leave) << what << " " << key << ": " << last_error();
            ASSERT_EQ(last_error(), 20109) << what << " " << key;
            ASSERT_TRUE(t.pages == before) << what << " " << key;
            ASSERT_NO_FATAL_FAILURE(expectClean(t));
            ++refused;
            t.maxPinned = 0;
            ASSERT_EQ(op(), 0) << what << " " << key << ": " << last_error();
            t.maxPinned = 3;
        };
        int mostFreed = 0;
        for (const int32_t key : order) {
            const int freesBefore = t.frees;
            ASSERT_NO_FATAL_FAILURE(change("delete", key, [&]() { return deleteK(t, root, key); }));
            mostFreed = std::max(mostFreed, t.frees - freesBefore);
            model.erase(key);
            ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model)) << "after deleting " << key;
            ASSERT_NO_FATAL_FAILURE(expectClean(t));
        }
        EXPECT_EQ(t.pages.size(), 1u);
        EXPECT_GE(mostFreed, 3) << "no delete freed three levels";
        // The same keys go in again, splitting up to the root.
        for (const int32_t key : order) {
            ASSERT_NO_FATAL_FAILURE(change("insert", key, [&]() { return insertKV(t, root, key, key + 1); }));
            model[key] = key + 1;
            ASSERT_NO_FATAL_FAILURE(checkTree(t, root, model)) << "after inserting " << key;
            ASSERT_NO_FATAL_FAILURE(expectClean(t));
        }
        EXPECT_GE(checkTree(t, root, model), 4);
        if (leave) {
            EXPECT_EQ(refused, 0);
        } else {
            EXPECT_GT(refused, 0);
        }
    }
}

// Two trees in one page store. A delete or split in tree A rewrites the
// neighbours its page's own sibling links name; a damaged link naming a page
// of tree B must not make it rewrite B's page. Each operation fails with the
// damaged-page code before changing any page, B still walks all its entries
// both ways, and A is whole again once the link is mended.
TEST(Tree, DamagedSiblingLinkChangesNoOtherPage)
{
    enum Op
    {
        DeleteLast,  // delete the last key of a leaf (and of its parent when `up` is 1)
        Split,       // insert a key that splits the leaf (and its parent when `up` is 1)
    };
    const struct
    {
        const char* name;
        Op op;
        int up;          // the damaged page: 0 the leaf, 1 its parent
        int field;       // header offset of the damaged link
        bool bLastLeaf;  // the link names B's last leaf (else its first)
    } cases[] = {
        {"freed leaf, previous link", DeleteLast, 0, 0, false},
        {"freed leaf, next link", DeleteLast, 0, 4, true},
        {"freed parent, previous link", DeleteLast, 1, 0, false},
        {"freed parent, next link", DeleteLast, 1, 4, true},
        {"split leaf, previous link", Split, 0, 0, false},
        {"split parent, previous link", Split, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemTree t(4, 4, 32, 0, 50);  // four entries a page
        const int32_t a = tree_create(&t);
        const int32_t b = tree_create(&t);
        std::map<int32_t, int32_t> modelA;
        std::vector<int32_t> keysB;
        for (int32_t k = 1; k <= 60; ++k) {
            ASSERT_EQ(insertKV(t, a, k * 100, k), 0);
            modelA[k * 100] = k;
            ASSERT_EQ(insertKV(t, b, k, k), 0);
            keysB.push_back(k);
        }

        // Shape tree A so that the operation on key `key` frees or splits
        // the page `up` levels above the leaf, a page with both neighbours.
        int32_t key = 0;
        if (c.op == DeleteLast) {
            // The leaf (or every leaf under the parent) of a key in the middle
            // is emptied down to its largest key.
            const int32_t page = pageOnPath(t, a, 3000, c.up);
            std::vector<int32_t> under;
            for (const auto& [k, v] : modelA)
                if (pageOnPath(t, a, k, c.up) == page) under.push_back(k);
            ASSERT_GE(under.size(), 1u);
            key = under.back();
            under.pop_back();
            for (int32_t k : under) {
                ASSERT_EQ(deleteK(t, a, k), 0) << k;
                modelA.erase(k);
            }
        } else {
            // Keys go in after 3000 until the next one would split the leaf
            // and, for a parent, the parent as well.
            for (key = 3001;; ++key) {
                ASSERT_LT(key, 3100) << "no split found";
                const int32_t leaf = pageOnPath(t, a, key, 0);
                const int32_t parent = pageOnPath(t, a, key, 1);
                const bool leafFull = t.countOf(leaf) == tree_leaf_capacity(&t);
                const bool parentFull = t.countOf(parent) == tree_interior_capacity(&t);
                if (leafFull && parentFull == (c.up == 1)) break;
                ASSERT_EQ(insertKV(t, a, key, 0), 0);
                modelA[key] = 0;
            }
        }
        const int32_t damaged = pageOnPath(t, a, key, c.up);
        ASSERT_NE(damaged, a) << "the page must not be the root";
        ASSERT_NE(t.prevOf(damaged), 0);
        ASSERT_NE(t.nextOf(damaged), 0);
        const std::vector<int32_t> bLeaves = {pageOnPath(t, b, 1, 0), pageOnPath(t, b, 60, 0)};
        const int32_t stranger = c.bLastLeaf ? bLeaves[1] : bLeaves[0];
        uint8_t* link = t.pages.at(damaged).data() + c.field;
        const int32_t saved = rd32(link);
        wr32(link, stranger);
        const auto before = t.pages;

        set_error(0);
        const int r = c.op == DeleteLast ? deleteK(t, a, key) : insertKV(t, a, key, 0);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(last_error(), 10201);
        EXPECT_TRUE(t.pages == before) << "a page changed";
        EXPECT_EQ(cursorKeys(t, b, false), keysB) << "tree B forward";
        EXPECT_EQ(cursorKeys(t, b, true), keysB) << "tree B backward";
        expectClean(t);

        if (t.pages.count(damaged) == 0) continue;  // freed after all: reported above
        wr32(t.pages.at(damaged).data() + c.field, saved);
        std::vector<int32_t> keysA;
        for (const auto& [k, v] : modelA) keysA.push_back(k);
        EXPECT_EQ(cursorKeys(t, a, false), keysA) << "tree A forward";
        EXPECT_EQ(cursorKeys(t, a, true), keysA) << "tree A backward";
    }
}

// A damaged sibling link between leaves ends a cursor's walk with an error,
// after the entries of the leaves before it: a link that was cleared is no
// end of the tree when the tree has leaves after it, and a link that leads
// anywhere but to the leaf that names the one before it back would revisit
// leaves (for ever, on a cycle) or step into another tree.
TEST(Tree, DamagedLeafLinkEndsTheWalkWithAnError)
{
    enum Target
    {
        Cleared,
        Itself,
        FirstLeaf,
        OtherTree,
    };
    const struct
    {
        const char* name;
        bool backward;
        Target target;
    } cases[] = {
        {"forward, cleared", false, Cleared},   {"backward, cleared", true, Cleared},
        {"forward, to itself", false, Itself},  {"backward, to itself", true, Itself},
        {"forward, back to the first leaf", false, FirstLeaf},
        {"forward, into another tree", false, OtherTree}, {"backward, into another tree", true, OtherTree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemTree t(4, 4, 32, 0, 50);  // four entries a page
        t.visit = visitKey;
        const int32_t a = tree_create(&t);
        const int32_t b = tree_create(&t);
        for (int32_t k = 1; k <= 40; ++k) {
            ASSERT_EQ(insertKV(t, a, k, k), 0);
            ASSERT_EQ(insertKV(t, b, k, k), 0);
        }
        std::vector<int32_t> leaves;  // in the walk's order
        for (int32_t l = pageOnPath(t, a, 1, 0); l != 0; l = t.nextOf(l)) leaves.push_back(l);
        ASSERT_GE(leaves.size(), 5u);
        if (c.backward) std::reverse(leaves.begin(), leaves.end());
        // The link out of the third leaf of the walk is damaged.
        const int32_t cut = leaves[2];
        std::vector<int32_t> before;
        for (size_t i = 0; i <= 2; ++i)
            for (int32_t j = 1; j <= 40; ++j) {
                const int32_t k = c.backward ? 41 - j : j;
                if (pageOnPath(t, a, k, 0) == leaves[i]) before.push_back(k);
            }
        const int32_t to = c.target == Cleared    ? 0
                           : c.target == Itself   ? cut
                           : c.target == FirstLeaf ? leaves[0]
                                                   : pageOnPath(t, b, c.backward ? 40 : 1, 0);
        wr32(t.pages.at(cut).data() + (c.backward ? 0 : 4), to);

        TreeCursor cur;
        ASSERT_EQ(tree_cursor_open(&cur, &t, a, c.backward), 0);
        std::vector<int32_t> keys;
        uint8_t e[8];
        int r = 1;
        set_error(0);
        for (int guard = 0; guard < 1000 && r == 1; ++guard) {
            r = c.backward ? tree_cursor_prev(&cur, e) : tree_cursor_next(&cur, e);
            if (r == 1) keys.push_back(rd32(e + 4));
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(last_error(), 10201);
        EXPECT_EQ(keys, before) << "the entries before the damaged link, once each";
        if (!c.backward && c.target == Cleared) {
            // A walk of the whole tree (the catalogue's listing) fails too.
            Visits v;
            EXPECT_EQ(tree_walk(&t, a, 0, &v), -1);
            EXPECT_EQ(v.keys, before);
        }
        expectClean(t);
    }
}

TEST(GrowBuf, ReserveRoundsAndGrows)
{
    GrowBuf* g = growbuf_create(64, GROWBUF_GROWING);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->capacity, 0);
    auto* a = static_cast<uint8_t*>(growbuf_reserve(g, 5));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(g->used, 8);
    EXPECT_EQ(g->capacity, 64);
    growbuf_free(g);

    // Growth keeps the data and the capacity is a multiple of the unit.
    g = growbuf_create(64, GROWBUF_GROWING);
    std::vector<uint8_t> expect;
    for (int i = 0; i < 100; ++i) {
        uint8_t chunk[12];
        for (int j = 0; j < 12; ++j) chunk[j] = static_cast<uint8_t>(i * 12 + j);
        ASSERT_NE(growbuf_append(g, chunk, 12), nullptr);
        expect.insert(expect.end(), chunk, chunk + 12);
    }
    EXPECT_EQ(g->used, 1200);
    EXPECT_EQ(g->capacity % 64, 0);
    EXPECT_GT(g->capacity, 1200);
    EXPECT_EQ(std::vector<uint8_t>(g->data, g->data + 1200), expect);
    growbuf_free(g);
}

TEST(GrowBuf, FixedAndErrors)
{
    GrowBuf* f = growbuf_create(16, GROWBUF_FIXED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->capacity, 16);
    void* first = growbuf_reserve(f, 8);
    EXPECT_EQ(first, f->data);
    set_error(0);
    EXPECT_EQ(growbuf_reserve(f, 8), nullptr) << "8 + 8 reaches the capacity";
    EXPECT_EQ(last_error(), 10103);
    EXPECT_EQ(f->used, 8);
    EXPECT_NE(growbuf_reserve(f, 3), nullptr) << "8 + 4 after rounding stays below 16";
    EXPECT_EQ(f->used, 12);
    growbuf_free(f);

    struct Case
    {
        const char* name;
        std::function<bool()> fails;
        int code;
    };
    GrowBuf* g = growbuf_create(32, GROWBUF_GROWING);
    GrowBuf bad = *g;
    bad.magic = 0x1234;
    const std::vector<Case> cases = {
        {"create size 0", [] { return growbuf_create(0, GROWBUF_GROWING) == nullptr; }, 10101},
        {"create negative", [] { return growbuf_create(-4, GROWBUF_FIXED) == nullptr; }, 10101},
        {"reserve 0", [&] { return growbuf_reserve(g, 0) == nullptr; }, 10101},
        {"reserve null buffer", [] { return growbuf_reserve(nullptr, 4) == nullptr; }, 10101},
        {"reserve bad magic", [&] { return growbuf_reserve(&bad, 4) == nullptr; }, 10102},
    };
    for (const Case& c : cases) {
        set_error(0);
        EXPECT_TRUE(c.fails()) << c.name;
        EXPECT_EQ(last_error(), c.code) << c.name;
    }
    growbuf_free(&bad);  // without the magic: left alone (it is not heap memory)
    growbuf_free(g);
}

int compareNames(const void* a, const void* b, int keySize, int16_t, int* result)
{
    *result = std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), static_cast<size_t>(keySize));
    return 0;
}

// The 32-byte name "index_" and n in five digits, zeros after: the key of the
// catalogue-shaped trees below.
std::vector<char> indexName(int n)
{
    std::vector<char> k(32, 0);
    std::snprintf(k.data(), k.size(), "index_%05d", n);
    return k;
}

// A catalogue-shaped tree (32-byte names, 108-byte values, header at 0, split
// 90%, kind SDB) on a real cache set through the cache page functions: it
// survives closing and reopening the files, and deleting every name frees
// every page but the root.
// Files of kind SDB in a new folder, a cache set whose SDB cache holds
// `cacheBlocks` blocks, and a catalogue-shaped tree description (32-byte
// names, 108-byte values, header at 0) over it through the cache page
// functions.
struct CatalogueTreeFiles
{
    std::string dir;
    FileSet* fs = nullptr;
    CacheSet* cs = nullptr;
    TreeDesc d;

    void open(const char* prefix, int cacheBlocks, int splitPercent)
    {
        locks_create();
        FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(drivers_register(&e, 1), 0);
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(cache_size_key(SDB), cacheBlocks);
        dir = ::testing::TempDir() + prefix + std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        fs = fileset_create(dir.c_str(), driver_find("fio"));
        ASSERT_NE(fs, nullptr) << last_error();
        cs = cacheset_make(fs);
        ASSERT_NE(cs, nullptr) << last_error();
        d = TreeDesc{};
        d.cache = cs;
        d.kind = SDB;
        d.keySize = 32;
        d.valueSize = 108;
        d.pageSize = cache_block_size(cs);
        d.headerOffset = 0;
        d.splitPercent = splitPercent;
        d.compare = compareNames;
        tree_use_cache_pages(&d);
    }

    // Every page but the root went back to the kind's free list.
    void expectOnlyTheRootTaken()
    {
        AllocRecord rec{};
        ASSERT_EQ(cache_flush(cs, SDB, 0, false), 0);
        ASSERT_EQ(fileset_read_alloc(fs, SDB, &rec), 0);
        EXPECT_EQ(rec.freeCount, rec.lastBlock - 1) << "every page but the root is free";
    }

    void close()
    {
        ASSERT_EQ(cacheset_close(cs), 0);
        fileset_close(fs);
        std::filesystem::remove_all(dir);
    }
};

TEST(TreeOnCache, CatalogueShapedTreePersists)
{
    CatalogueTreeFiles files;
    // Pages go to the file and come back.
    ASSERT_NO_FATAL_FAILURE(files.open("qdx_ptree_", 4, 90));
    TreeDesc& d = files.d;
    EXPECT_EQ(tree_leaf_capacity(&d), 29);
    EXPECT_EQ(tree_interior_capacity(&d), 113);

    const int32_t root = tree_create(&d);
    ASSERT_GT(root, 0) << last_error();
    auto name = [](int i) { return indexName((i * 7919) % 2000); };
    auto value = [](int i) {
        std::vector<uint8_t> v(108);
        for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<uint8_t>(i * 31 + static_cast<int>(j));
        return v;
    };
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(tree_insert(&d, root, name(i).data(), value(i).data(), nullptr), 0) << last_error();

    ASSERT_EQ(cacheset_close(files.cs), 0);
    fileset_close(files.fs);
    files.fs = fileset_open(files.dir.c_str(), driver_find("fio"));
    ASSERT_NE(files.fs, nullptr);
    files.cs = cacheset_make(files.fs);
    ASSERT_NE(files.cs, nullptr);
    d.cache = files.cs;

    std::vector<uint8_t> v(108);
    TreePath path;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(tree_search(&d, root, name(i).data(), v.data(), &path), 1) << i;
        ASSERT_EQ(v, value(i));
    }
    EXPECT_EQ(path.levels, 3);
    // Names come back in order from the cursor.
    TreeCursor cur;
    ASSERT_EQ(tree_cursor_open(&cur, &d, root, false), 0);
    std::vector<uint8_t> entry(140);
    std::string previous;
    int count = 0;
    while (tree_cursor_next(&cur, entry.data()) == 1) {
        const std::string n(reinterpret_cast<const char*>(entry.data() + 108));
        EXPECT_LT(previous, n);
        previous = n;
        ++count;
    }
    EXPECT_EQ(count, 2000);

    // A damaged file whose first leaf links back to itself: the cursor fails
    // instead of walking the loop for ever, handing out no entry twice, and
    // the tree is usable again once the link is mended.
    ASSERT_EQ(tree_cursor_open(&cur, &d, root, false), 0);
    ASSERT_EQ(tree_cursor_next(&cur, entry.data()), 1);
    const int32_t firstLeaf = cur.leaf;
    auto* page = static_cast<uint8_t*>(cache_fetch(files.cs, SDB, firstLeaf, 0));
    ASSERT_NE(page, nullptr);
    int32_t savedNext = 0;
    std::memcpy(&savedNext, page + 4, 4);
    int32_t firstLeafCount = 0;
    std::memcpy(&firstLeafCount, page + 12, 4);
    std::memcpy(page + 4, &firstLeaf, 4);
    ASSERT_EQ(cache_release(files.cs, page, CACHE_WRITE), 0);
    set_error(0);
    int r = 0;
    int64_t steps = 0;
    while ((r = tree_cursor_next(&cur, entry.data())) == 1) ++steps;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(last_error(), 10201);
    EXPECT_EQ(steps, firstLeafCount - 1) << "the rest of the first leaf, once";
    page = static_cast<uint8_t*>(cache_fetch(files.cs, SDB, firstLeaf, 0));
    ASSERT_NE(page, nullptr);
    std::memcpy(page + 4, &savedNext, 4);
    ASSERT_EQ(cache_release(files.cs, page, CACHE_WRITE), 0);

    for (int i = 0; i < 2000; ++i) ASSERT_EQ(tree_delete(&d, root, name(i).data()), 0) << last_error();
    ASSERT_NO_FATAL_FAILURE(files.expectOnlyTheRootTaken());
    files.close();
}

// The cache page functions give the tree leave to pin past the cache's size:
// with the smallest cache (three buffers), a split that climbs and a delete
// that frees pages pin more pages than that, and every one goes through.
TEST(TreeOnCache, ChangesOfSeveralPagesPinPastASmallCache)
{
    CatalogueTreeFiles files;
    ASSERT_NO_FATAL_FAILURE(files.open("qdx_ptree_pins_", 3, 50));
    TreeDesc& d = files.d;
    const int32_t root = tree_create(&d);
    ASSERT_GT(root, 0) << last_error();
    auto name = [](int i) { return indexName((i * 7919) % 3000); };
    const std::vector<uint8_t> value(108, 0x5a);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(tree_insert(&d, root, name(i).data(), value.data(), nullptr), 0) << i << ": " << last_error();
    TreePath path;
    ASSERT_EQ(tree_search(&d, root, name(0).data(), nullptr, &path), 1);
    EXPECT_EQ(path.levels, 3);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(tree_delete(&d, root, name((i * 1009) % 3000).data()), 0) << i << ": " << last_error();
    ASSERT_NO_FATAL_FAILURE(files.expectOnlyTheRootTaken());
    files.close();
}

// A page a delete empties is freed; when another holder has it pinned the
// cache refuses the free and the page stays taken (the delete is done all
// the same), but the tree's own pin goes back: once the other holder lets
// go nothing holds the page, and a flush that drops the kind's unpinned
// buffers takes it out of the cache.
TEST(TreeOnCache, DeleteGivesBackItsPinOnAPageWhoseFreeIsRefused)
{
    CatalogueTreeFiles files;
    ASSERT_NO_FATAL_FAILURE(files.open("qdx_ptree_held_", 64, 90));
    TreeDesc& d = files.d;
    const int32_t root = tree_create(&d);
    ASSERT_GT(root, 0) << last_error();
    const std::vector<uint8_t> value(108, 0x5a);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(tree_insert(&d, root, indexName(i).data(), value.data(), nullptr), 0) << last_error();
    auto leafOf = [&](int i) {
        TreePath path;
        EXPECT_EQ(tree_search(&d, root, indexName(i).data(), nullptr, &path), 1) << last_error();
        return path.levels > 1 ? path.block[path.levels - 1] : 0;
    };
    // Every key of the leaf holding key 40 but the last one goes.
    const int32_t leaf = leafOf(40);
    ASSERT_GT(leaf, 0);
    ASSERT_NE(leaf, root);
    std::vector<int> keys;
    for (int i = 0; i < 100; ++i)
        if (leafOf(i) == leaf) keys.push_back(i);
    ASSERT_GE(keys.size(), 2u);
    for (size_t j = 0; j + 1 < keys.size(); ++j) ASSERT_EQ(tree_delete(&d, root, indexName(keys[j]).data()), 0) << last_error();

    void* held = cache_fetch(files.cs, SDB, leaf, 0);
    ASSERT_NE(held, nullptr) << last_error();
    EXPECT_EQ(tree_delete(&d, root, indexName(keys.back()).data()), 0) << last_error();
    EXPECT_EQ(tree_search(&d, root, indexName(keys.back()).data(), nullptr, nullptr), 0);
    ASSERT_EQ(cache_release(files.cs, held, CACHE_UNPIN), 0) << last_error();
    ASSERT_EQ(cache_flush(files.cs, SDB, 0, true), 0) << last_error();
    EXPECT_FALSE(cache_holds_block(files.cs, SDB, leaf)) << "the delete kept its pin on the page";
    files.close();
}

// ---- splits that cannot have their blocks, on a cache set -------------------

int compareBytes(const void* a, const void* b, int keySize, int16_t, int* result)
{
    const int c = std::memcmp(a, b, static_cast<size_t>(keySize));
    *result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return 0;
}

struct SplitFailureCase
{
    const char* name;
    int keySize;
    int valueSize;
    int splitPercent;
    int limitMb;            // > 0: the kind's blocks are limited to this; 0: the driver's create fails
    int failingAllocation;  // the new block of the insert that cannot be had (from 1)
    int minDepth;           // the tree has at least these levels before that insert
    bool rootSplits;        // the insert's split reaches the root (which takes two new blocks)
};

void PrintTo(const SplitFailureCase& c, std::ostream* os) { *os << c.name; }

// An insert whose split climbs more than one level, where a block one of the
// upper levels needs cannot be had (the kind's size limit, or the driver
// failing to create the data file the block lies in), fails with nothing
// changed: every key accepted before is found with its value, the failed key
// is not, no block is lost, and the tree goes on taking deletes and inserts,
// also after the files are closed and opened again.
class TreeSplitFailure : public qdxtest::SplitFailureTest<SplitFailureCase>
{
protected:
    void describe(const SplitFailureCase& c)
    {
        desc_ = TreeDesc{};
        desc_.cache = cs_;
        desc_.kind = SDB;
        desc_.keySize = c.keySize;
        desc_.valueSize = c.valueSize;
        desc_.pageSize = cache_block_size(cs_);
        desc_.splitPercent = c.splitPercent;
        desc_.compare = compareBytes;
        tree_use_cache_pages(&desc_);
    }

    // New files and tree; `padding` blocks of the kind are taken before the
    // tree's own, which moves every block of the tree up by as many.
    void start(const SplitFailureCase& c, int padding, bool limits) override
    {
        ASSERT_NO_FATAL_FAILURE(startFiles("qdx_ptsplit_", SDB, cacheBlocks_, c.limitMb, limits, padding));
        describe(c);
        root_ = tree_create(&desc_);
        ASSERT_GT(root_, 0) << last_error();
    }

    void reopen(const SplitFailureCase& c)
    {
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        describe(c);
    }

    // Key i: distinct, in no order; value i: bytes derived from i.
    static std::vector<uint8_t> key(const SplitFailureCase& c, int i)
    {
        std::vector<uint8_t> k(static_cast<size_t>(c.keySize), static_cast<uint8_t>('a' + i % 26));
        char head[16];
        std::snprintf(head, sizeof head, "%06d-", (i * 7919) % 100000);
        std::memcpy(k.data(), head, std::min(k.size(), std::strlen(head)));
        return k;
    }

    static std::vector<uint8_t> value(const SplitFailureCase& c, int i)
    {
        std::vector<uint8_t> v(static_cast<size_t>(c.valueSize));
        for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<uint8_t>(i * 13 + static_cast<int>(j));
        return v;
    }

    int insert(const SplitFailureCase& c, int i) override
    {
        return tree_insert(&desc_, root_, key(c, i).data(), value(c, i).data(), nullptr);
    }

    int erase(const SplitFailureCase& c, int i) override { return tree_delete(&desc_, root_, key(c, i).data()); }

    int depth(const SplitFailureCase& c) override
    {
        TreePath path;
        return tree_search(&desc_, root_, key(c, 0).data(), nullptr, &path) >= 0 ? path.levels : -1;
    }

    // Every key of `present` is found with its value, no key of `absent` is,
    // and the leaves walked both ways hold exactly `present` in order.
    void expectKeys(const SplitFailureCase& c, const std::vector<int>& present,
                    const std::vector<int>& absent) override
    {
        std::vector<std::vector<uint8_t>> want;
        std::vector<uint8_t> v(static_cast<size_t>(c.valueSize) + 1);
        for (const int i : present) {
            ASSERT_EQ(tree_search(&desc_, root_, key(c, i).data(), v.data(), nullptr), 1)
                << "key " << i << " lost: " << last_error();
            v.resize(static_cast<size_t>(c.valueSize));
            EXPECT_EQ(v, value(c, i)) << i;
            v.resize(v.size() + 1);
            want.push_back(key(c, i));
        }
        for (const int i : absent) EXPECT_EQ(tree_search(&desc_, root_, key(c, i).data(), nullptr, nullptr), 0) << "key " << i << " present";
        std::sort(want.begin(), want.end());
        for (const bool backward : {false, true}) {
            std::vector<std::vector<uint8_t>> got;
            TreeCursor cur;
            ASSERT_EQ(tree_cursor_open(&cur, &desc_, root_, backward), 0) << last_error();
            std::vector<uint8_t> e(static_cast<size_t>(c.valueSize + c.keySize));
            int r = 0;
            while ((r = backward ? tree_cursor_prev(&cur, e.data()) : tree_cursor_next(&cur, e.data())) == 1)
                got.emplace_back(e.begin() + c.valueSize, e.end());
            EXPECT_EQ(r, 0) << last_error();
            if (backward) std::reverse(got.begin(), got.end());
            EXPECT_EQ(got.size(), want.size()) << (backward ? "backward" : "forward");
            EXPECT_TRUE(got == want) << "the " << (backward ? "backward" : "forward") << " walk does not meet the accepted keys";
        }
    }

    // Builds the case's tree, makes the chosen insert fail and checks that it
    // changed nothing. Deletes still go through, and so do later inserts, as
    // far as the limit lets them (one that it stops changes nothing either).
    void failedInsertChangesNothing(const SplitFailureCase& c)
    {
        int target = -1;
        std::vector<int> kept;
        std::vector<int> gone;
        ASSERT_NO_FATAL_FAILURE(failInsertThenDelete(c, 20000, target, kept, gone));
        for (int i = target + 1; i < target + 4; ++i) {
            if (insert(c, i) == 0) {
                kept.push_back(i);
                continue;
            }
            ASSERT_GT(c.limitMb, 0) << i << ": " << last_error();
            ASSERT_EQ(last_error(), 180013) << i;
            gone.push_back(i);
        }
        ASSERT_NO_FATAL_FAILURE(expectKeys(c, kept, gone));
        // Everything holds from the files.
        ASSERT_NO_FATAL_FAILURE(reopen(c));
        ASSERT_NO_FATAL_FAILURE(expectKeys(c, kept, gone));
    }

    int cacheBlocks_ = 3;
    TreeDesc desc_;
    int32_t root_ = 0;
};

// With the fewest buffers a cache may have, and with enough for every page a
// split changes to stay in memory.
TEST_P(TreeSplitFailure, FailedInsertChangesNothing)
{
    for (const int cacheBlocks : {3, 64}) {
        SCOPED_TRACE(cacheBlocks);
        cacheBlocks_ = cacheBlocks;
        ASSERT_NO_FATAL_FAILURE(failedInsertChangesNothing(GetParam()));
    }
}

// 4096-byte pages: keys of 1000 bytes give a page four entries, keys of 1900
// bytes two; a split below the root takes one new block a level, the root's
// two (both halves move). The catalogue's shape (32-byte names, 108-byte
// values, 90% split) and a value-less tree like the duplicate-key store's.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeSplitFailure,
    ::testing::Values(SplitFailureCase{"Limit_TwoLevels_ParentBlock", 1000, 16, 50, 1, 2, 3, false},
                      SplitFailureCase{"Limit_ThreeLevels_TopBlock", 1900, 0, 50, 1, 3, 4, false},
                      SplitFailureCase{"Limit_RootSplit_FirstRootBlock", 1000, 16, 70, 1, 2, 2, true},
                      SplitFailureCase{"Limit_RootSplit_SecondRootBlock", 1900, 0, 50, 1, 3, 2, true},
                      SplitFailureCase{"Limit_CatalogueShape_ParentBlock", 32, 108, 90, 1, 2, 3, false},
                      SplitFailureCase{"Create_TwoLevels_ParentBlock", 1000, 16, 50, 0, 2, 3, false},
                      SplitFailureCase{"Create_RootSplit_SecondRootBlock", 1900, 0, 50, 0, 4, 3, true}),
    [](const ::testing::TestParamInfo<SplitFailureCase>& info) { return info.param.name; });
} // namespace
