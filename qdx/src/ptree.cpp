#include "ptree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "error.h"
#include "fileset.h"

namespace qdx
{
namespace
{
constexpr int kBadArgument = 10201;
constexpr int kTooDeep = 10202;
constexpr int kOutOfMemory = 1;

// Header fields, as byte offsets from the header offset.
constexpr int kPrev = 0;
constexpr int kNext = 4;
constexpr int kRight = 8;
constexpr int kCount = 12;

int32_t rd32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8
                                | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void wr32(uint8_t* p, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

int leafEntrySize(const TreeDesc* d) { return d->valueSize + d->keySize; }
int innerEntrySize(const TreeDesc* d) { return 4 + d->keySize; }

// A view of one pinned page.
struct Page
{
    const TreeDesc* d = nullptr;
    uint8_t* base = nullptr;

    uint8_t* hdr() const { return base + d->headerOffset; }
    int32_t get(int field) const { return rd32(hdr() + field); }
    void set(int field, int32_t v) const { wr32(hdr() + field, v); }
    int32_t prev() const { return get(kPrev); }
    int32_t next() const { return get(kNext); }
    int32_t right() const { return get(kRight); }
    int32_t count() const { return get(kCount); }
    bool leaf() const { return right() == 0; }
    int entrySize() const { return leaf() ? leafEntrySize(d) : innerEntrySize(d); }
    int keyOffset() const { return leaf() ? d->valueSize : 4; }
    uint8_t* entry(int i) const { return hdr() + TREE_HEADER_SIZE + i * entrySize(); }
    const uint8_t* key(int i) const { return entry(i) + keyOffset(); }
    int32_t child(int i) const { return rd32(entry(i)); }
    // Zeroes the header and every entry.
    void clear() const { std::memset(hdr(), 0, static_cast<size_t>(d->pageSize - d->headerOffset)); }
};

bool descValid(const TreeDesc* d)
{
    if (d == nullptr || d->newPage == nullptr || d->fetchPage == nullptr || d->releasePage == nullptr
        || d->writePage == nullptr || d->freePage == nullptr || d->compare == nullptr)
        return false;
    if (d->keySize <= 0 || d->valueSize < 0 || d->headerOffset < 0 || d->pageSize <= 0)
        return false;
    // Every page must be able to hold two entries of either kind, or a split
    // could not leave something in both halves.
    return tree_leaf_capacity(d) >= 2 && tree_interior_capacity(d) >= 2;
}

// A page read from a file is checked before anything in it is trusted: its
// entry count must fit the page and its rightmost child must be a block number.
bool pageSane(const Page& p)
{
    const int32_t right = p.right();
    if (right < 0) return false;
    const int cap = right == 0 ? tree_leaf_capacity(p.d) : tree_interior_capacity(p.d);
    const int32_t n = p.count();
    return n >= 0 && n <= cap;
}

bool fetch(const TreeDesc* d, int32_t block, Page& out)
{
    if (block <= 0) {
        set_error(kBadArgument);
        return false;
    }
    void* data = d->fetchPage(d, block);
    if (data == nullptr) return false;
    out.d = d;
    out.base = static_cast<uint8_t*>(data);
    if (!pageSane(out)) {
        d->releasePage(d, data);
        set_error(kBadArgument);
        return false;
    }
    return true;
}

bool release(const Page& p) { return p.d->releasePage(p.d, p.base) == 0; }
bool write(const Page& p) { return p.d->writePage(p.d, p.base) == 0; }

bool newPage(const TreeDesc* d, int32_t* block, Page& out)
{
    void* data = d->newPage(d, block);
    if (data == nullptr) return false;
    out.d = d;
    out.base = static_cast<uint8_t*>(data);
    out.clear();
    return true;
}

// Leave from the page store for one change to pin every page it changes at
// once, given back when the pins are all taken (pinned pages stay so).
// Without the store's function there is no leave to take, and the change
// pins what it can.
class PinLeave
{
public:
    explicit PinLeave(const TreeDesc* d)
        : d_(d), given_(d->allowPinsPastCapacity != nullptr && d->allowPinsPastCapacity(d, true) == 0),
          ok_(d->allowPinsPastCapacity == nullptr || given_)
    {
    }
    ~PinLeave()
    {
        if (given_) {
            const KeepCode keep;
            d_->allowPinsPastCapacity(d_, false);
        }
    }
    PinLeave(const PinLeave&) = delete;
    PinLeave& operator=(const PinLeave&) = delete;
    // False when the store has the function and refused the leave.
    bool ok() const { return ok_; }

private:
    const TreeDesc* d_;
    bool given_;
    bool ok_;
};

// Where the key stands in a page: *pos is the position of an equal entry, or
// the position a new entry would take. 1 equal, 0 not, -1 compare failure.
int locate(const Page& p, const void* key, int* pos)
{
    const TreeDesc* d = p.d;
    const int n = p.count();
    if (n == 0) {
        *pos = 0;
        return 0;
    }
    int c = 0;
    if (d->compare(key, p.key(n - 1), d->keySize, d->compareArg, &c) < 0) return -1;
    if (c > 0) {
        *pos = n;
        return 0;
    }
    if (c == 0) {
        *pos = n - 1;
        return 1;
    }
    int low = 0;
    int high = n - 2;
    while (low <= high) {
        const int mid = (low + high) / 2;
        if (d->compare(key, p.key(mid), d->keySize, d->compareArg, &c) < 0) return -1;
        if (c > 0)
            low = mid + 1;
        else if (c < 0)
            high = mid - 1;
        else {
            *pos = mid;
            return 1;
        }
    }
    *pos = low;
    return 0;
}

int searchPath(const TreeDesc* d, int32_t root, const void* key, void* valueOut, TreePath& path)
{
    path = TreePath{};
    path.root = root;
    int32_t block = root;
    for (int level = 0;; ++level) {
        if (level >= TREE_MAX_LEVELS) {
            set_error(kTooDeep);
            return -1;
        }
        Page p;
        if (!fetch(d, block, p)) return -1;
        int pos = 0;
        const int eq = locate(p, key, &pos);
        if (eq < 0) {
            release(p);
            return -1;
        }
        path.block[level] = block;
        path.pos[level] = pos;
        path.levels = level + 1;
        if (p.leaf()) {
            if (eq == 1 && valueOut != nullptr && d->valueSize > 0)
                std::memcpy(valueOut, p.entry(pos), static_cast<size_t>(d->valueSize));
            path.found = eq;
            if (!release(p)) return -1;
            return eq;
        }
        const int32_t child = pos == p.count() ? p.right() : p.child(pos);
        if (!release(p)) return -1;
        if (child <= 0) {
            set_error(kBadArgument);
            return -1;
        }
        block = child;
    }
}

// How many of the cap + 1 entries a full page's split divides (the new one
// at pos) form the left half: the owner's percentage of the old entries,
// kept within 1 .. cap - 1 so both halves get entries, and the new entry
// when it falls among them. An interior left half gives its last entry's
// child the rightmost place and drops the entry, so it takes two at least:
// with one it would keep none, a page of a single child, and such pages
// stacking up level on level make the tree deeper at every root split until
// it reaches the level limit. cap >= 2, so the right half still gets one.
int leftHalfCount(int cap, int percent, int pos, bool leaf)
{
    long l = static_cast<long>(cap) * percent / 100;
    if (l < 1) l = 1;
    if (l > cap - 1) l = cap - 1;
    const int count = static_cast<int>(l) + (pos < l ? 1 : 0);
    return leaf || count >= 2 ? count : 2;
}

// True when inserting along the path would split every page on it up to the
// root: the tree would then grow a level.
int rootWouldSplit(const TreeDesc* d, const TreePath& path)
{
    for (int level = path.levels - 1; level >= 0; --level) {
        Page p;
        if (!fetch(d, path.block[level], p)) return -1;
        const int cap = p.leaf() ? tree_leaf_capacity(d) : tree_interior_capacity(d);
        const bool full = p.count() >= cap;
        if (!release(p)) return -1;
        if (!full) return 0;
    }
    return 1;
}

// Sibling links come from files: before a neighbour named by a page's own
// link is rewritten, it must name that page back (field kNext of the page
// before it, kPrev of the page after it). Otherwise a damaged link would make
// a change in this tree cut the chain of another tree. 1 it does, 0 it does
// not (10201 recorded), -1 failure; the neighbour stays pinned in q on 1.
int pinLinkedBack(const TreeDesc* d, int32_t neighbour, int field, int32_t block, Page& q)
{
    if (!fetch(d, neighbour, q)) return -1;
    if (q.get(field) == block) return 1;
    release(q);
    set_error(kBadArgument);
    return 0;
}

// The same check with the neighbour released again: true when it links back.
bool linksBack(const TreeDesc* d, int32_t neighbour, int field, int32_t block)
{
    Page q;
    return pinLinkedBack(d, neighbour, field, block, q) == 1 && release(q);
}

// Copies the entry at the cursor's leaf position into out.
void copyEntry(const TreeDesc* d, const Page& p, int pos, void* out)
{
    if (out != nullptr) std::memcpy(out, p.entry(pos), static_cast<size_t>(leafEntrySize(d)));
}
} // namespace

int tree_leaf_capacity(const TreeDesc* d)
{
    const int room = d->pageSize - d->headerOffset - TREE_HEADER_SIZE;
    const int size = leafEntrySize(d);
    return room > 0 && size > 0 ? room / size : 0;
}

int tree_interior_capacity(const TreeDesc* d)
{
    const int room = d->pageSize - d->headerOffset - TREE_HEADER_SIZE;
    return room > 0 ? room / innerEntrySize(d) : 0;
}

namespace
{
// Gives back the page of a new tree whose write failed (no tree names it),
// keeping the failure's code. Returns 0: no root.
int32_t dropNewRoot(const TreeDesc* d, int32_t block)
{
    const KeepCode keep;
    void* data = d->fetchPage(d, block);
    if (data != nullptr) d->freePage(d, data);
    return 0;
}
} // namespace

int32_t tree_create(const TreeDesc* d)
{
    if (!descValid(d)) {
        set_error(kBadArgument);
        return 0;
    }
    int32_t block = 0;
    Page p;
    if (!newPage(d, &block, p)) return 0;
    if (!write(p)) return dropNewRoot(d, block);
    return block;
}

int32_t tree_create_filled(const TreeDesc* d, const void* entries, int n)
{
    if (!descValid(d) || entries == nullptr || n < 1 || n > tree_leaf_capacity(d)) {
        set_error(kBadArgument);
        return 0;
    }
    int32_t block = 0;
    Page p;
    if (!newPage(d, &block, p)) return 0;
    std::memcpy(p.entry(0), entries, static_cast<size_t>(n) * static_cast<size_t>(leafEntrySize(d)));
    p.set(kCount, n);
    if (!write(p)) return dropNewRoot(d, block);
    return block;
}

int tree_search(const TreeDesc* d, int32_t root, const void* key, void* valueOut, TreePath* path)
{
    if (!descValid(d) || root <= 0 || key == nullptr) {
        set_error(kBadArgument);
        return -1;
    }
    TreePath local;
    TreePath& use = path != nullptr ? *path : local;
    return searchPath(d, root, key, valueOut, use);
}

namespace
{
// One page an insert splits, worked out from the path before anything
// changes: the page's header as the insert found it, its entries with the new
// one in place, where they divide, and the blocks the split takes.
struct SplitPlan
{
    int32_t block = 0;
    int32_t prev = 0;
    int32_t next = 0;
    int32_t right = 0;
    int32_t count = 0;
    bool leaf = false;
    int pos = 0;               // where the new entry goes
    int size = 0;              // entry size at this level
    int total = 0;             // entries in merged (the page's capacity + 1)
    int leftCount = 0;         // merged entries [0, leftCount) form the left half
    uint8_t* merged = nullptr; // the old entries with the new one at pos
    int32_t leftBlock = 0;     // new block of the left half
    int32_t rightBlock = 0;    // new block of a root's right half
};

// Whether a block comes twice among the n a change reads (a damaged tree):
// true with 10201 recorded.
bool metTwice(const int32_t* blocks, int n)
{
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (blocks[i] == blocks[j]) {
                set_error(kBadArgument);
                return true;
            }
        }
    }
    return false;
}

bool sameHeader(const Page& p, const SplitPlan& s)
{
    return p.prev() == s.prev && p.next() == s.next && p.right() == s.right && p.count() == s.count;
}

// Gives back the blocks an insert took before it had to stop, newest first,
// keeping the code of the failure. A block that cannot be read back stays
// taken, named by no page.
void giveBack(const TreeDesc* d, const int32_t* blocks, int n)
{
    const int code = last_error();
    for (int i = n - 1; i >= 0; --i) {
        void* data = d->fetchPage(d, blocks[i]);
        if (data != nullptr) d->freePage(d, data);
    }
    set_error(code);
}

// Fills the left half of a worked-out split into a new page. The separator
// (the last key of the left half) goes up; an interior left half gives that
// entry's child its rightmost place and drops the entry.
void fillLeft(const SplitPlan& s, const Page& left, int32_t nextBlock)
{
    const uint8_t* lastLeft = s.merged + (s.leftCount - 1) * s.size;
    std::memcpy(left.entry(0), s.merged, static_cast<size_t>(s.leftCount) * static_cast<size_t>(s.size));
    if (s.leaf) {
        left.set(kCount, s.leftCount);
    } else {
        left.set(kRight, rd32(lastLeft));
        left.set(kCount, s.leftCount - 1);
        std::memset(left.entry(s.leftCount - 1), 0, static_cast<size_t>(s.size));
    }
    left.set(kPrev, s.prev);
    left.set(kNext, nextBlock);
}

// Fills the right half of a worked-out split into page `right` (cleared first).
void fillRight(const SplitPlan& s, const Page& right)
{
    const int rightCount = s.total - s.leftCount;
    right.clear();
    std::memcpy(right.hdr() + TREE_HEADER_SIZE, s.merged + s.leftCount * s.size,
                static_cast<size_t>(rightCount) * static_cast<size_t>(s.size));
    right.set(kRight, s.leaf ? 0 : s.right);
    right.set(kCount, rightCount);
    right.set(kPrev, s.leftBlock);
    right.set(kNext, s.next);
}
} // namespace

// A split that climbs changes pages on several levels, each new left half
// named only by the entry its parent takes. It is therefore worked out first,
// reading the path and changing nothing; then every old page it changes is
// pinned, and every block it needs is taken and filled (named by no page yet,
// they change nothing either), in the order the levels split from the leaf
// up; only then are the old pages rewritten, with no read left that could
// fail half-way. A failure before that point (a page that cannot be read or
// pinned, a block that cannot be had: the kind's size limit, the driver; a
// damaged page or link) gives the pins and the new blocks back and leaves
// the tree as it was.
int tree_insert(const TreeDesc* d, int32_t root, const void* key, const void* value, const TreePath* given)
{
    if (!descValid(d) || root <= 0 || key == nullptr || (value == nullptr && d->valueSize > 0)) {
        set_error(kBadArgument);
        return -1;
    }
    TreePath path;
    if (given != nullptr && given->root == root && given->levels >= 1 && given->levels <= TREE_MAX_LEVELS) {
        path = *given;
    } else if (searchPath(d, root, key, nullptr, path) < 0) {
        return -1;
    }
    if (path.found) return 1;

    // A tree of the deepest allowed height whose pages along the path are all
    // full would grow a ninth level, which no search could reach again.
    if (path.levels == TREE_MAX_LEVELS) {
        const int grows = rootWouldSplit(d, path);
        if (grows < 0) return -1;
        if (grows == 1) {
            set_error(kTooDeep);
            return -1;
        }
    }

    const int leafSize = leafEntrySize(d);
    const int innerSize = innerEntrySize(d);
    const int maxEntry = leafSize > innerSize ? leafSize : innerSize;
    const int maxCap = tree_leaf_capacity(d) > tree_interior_capacity(d) ? tree_leaf_capacity(d)
                                                                          : tree_interior_capacity(d);
    const size_t mergedBytes = static_cast<size_t>(maxCap + 1) * static_cast<size_t>(maxEntry);
    // The entry going into the current level; the combined entries of each
    // level's split are allocated only once a page splits.
    auto* entry = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(maxEntry)));
    uint8_t* merged = nullptr;
    if (entry == nullptr) {
        set_error(kOutOfMemory);
        return -1;
    }
    if (d->valueSize > 0) std::memcpy(entry, value, static_cast<size_t>(d->valueSize));
    std::memcpy(entry + d->valueSize, key, static_cast<size_t>(d->keySize));

    auto done = [&](int r) {
        std::free(entry);
        std::free(merged);
        return r;
    };

    // Works out the splits from the leaf up, changing nothing. `top` is the
    // page that takes the last separator; 0 when the root splits.
    SplitPlan plans[TREE_MAX_LEVELS];
    int splits = 0;
    int32_t top = 0;
    int topPos = 0;
    for (int level = path.levels - 1; level >= 0; --level) {
        const int32_t block = path.block[level];
        const int pos = path.pos[level];
        Page p;
        if (!fetch(d, block, p)) return done(-1);
        const bool atLeafLevel = level == path.levels - 1;
        const int n = p.count();
        if (p.leaf() != atLeafLevel || pos < 0 || pos > n) {
            // The path does not describe this tree (any more).
            release(p);
            set_error(kBadArgument);
            return done(-1);
        }
        const int size = p.entrySize();
        const int cap = atLeafLevel ? tree_leaf_capacity(d) : tree_interior_capacity(d);
        if (n < cap) {
            if (splits == 0) {
                std::memmove(p.entry(pos + 1), p.entry(pos), static_cast<size_t>(n - pos) * static_cast<size_t>(size));
                std::memcpy(p.entry(pos), entry, static_cast<size_t>(size));
                p.set(kCount, n + 1);
                return done(write(p) ? 0 : -1);
            }
            top = block;
            topPos = pos;
            if (!release(p)) return done(-1);
            break;
        }
        if (merged == nullptr) {
            merged = static_cast<uint8_t*>(std::malloc(mergedBytes * static_cast<size_t>(path.levels)));
            if (merged == nullptr) {
                release(p);
                set_error(kOutOfMemory);
                return done(-1);
            }
        }
        // All cap + 1 entries in order; the child of an interior level's new
        // entry (the left half below) is filled in once that has its block.
        SplitPlan& s = plans[splits++];
        s.block = block;
        s.prev = p.prev();
        s.next = p.next();
        s.right = p.right();
        s.count = n;
        s.leaf = atLeafLevel;
        s.pos = pos;
        s.size = size;
        s.total = cap + 1;
        s.merged = merged + static_cast<size_t>(splits - 1) * mergedBytes;
        std::memcpy(s.merged, p.entry(0), static_cast<size_t>(pos) * static_cast<size_t>(size));
        std::memcpy(s.merged + pos * size, entry, static_cast<size_t>(size));
        std::memcpy(s.merged + (pos + 1) * size, p.entry(pos), static_cast<size_t>(n - pos) * static_cast<size_t>(size));
        s.leftCount = leftHalfCount(cap, d->splitPercent, pos, atLeafLevel);
        if (!release(p)) return done(-1);
        // The split sets the next link of the page before this one (below
        // the root), which must link back to it: checked before any change.
        if (level >= 1 && s.prev == block) {
            set_error(kBadArgument);
            return done(-1);
        }
        if (level >= 1 && s.prev != 0 && !linksBack(d, s.prev, kNext, block)) return done(-1);
        // entry becomes {left half (filled in later), separator}, the entry
        // for the parent.
        const uint8_t* lastLeft = s.merged + (s.leftCount - 1) * size;
        wr32(entry, 0);
        std::memcpy(entry + 4, lastLeft + (atLeafLevel ? d->valueSize : 4), static_cast<size_t>(d->keySize));
    }
    const bool rootSplits = top == 0;

    // A page met twice (as a split page, a neighbour whose link is rewritten,
    // or the page taking the separator) is damage.
    {
        int32_t seen[2 * TREE_MAX_LEVELS + 1];
        int count = 0;
        for (int i = 0; i < splits; ++i) {
            seen[count++] = plans[i].block;
            if (!(rootSplits && i == splits - 1) && plans[i].prev != 0) seen[count++] = plans[i].prev;
        }
        if (!rootSplits) seen[count++] = top;
        if (metTwice(seen, count)) return done(-1);
    }

    // Every old page the split changes is pinned before anything is taken
    // or changed: each split page (still as worked out), the page before it
    // below the root (still linking back) and the page taking the
    // separator. A store too small to hold them all gives leave to pin past
    // its size; one that cannot fails the insert here, the tree as it was.
    Page held[TREE_MAX_LEVELS];
    Page before[TREE_MAX_LEVELS];
    Page topPage;
    int32_t made[TREE_MAX_LEVELS + 1];
    int madeCount = 0;
    // Gives back the pins and the new blocks taken so far.
    auto abandon = [&]() {
        {
            const KeepCode keep;
            for (int i = 0; i < splits; ++i) {
                if (before[i].base != nullptr) release(before[i]);
                if (held[i].base != nullptr) release(held[i]);
            }
            if (topPage.base != nullptr) release(topPage);
        }
        giveBack(d, made, madeCount);
        return done(-1);
    };
    {
        const PinLeave leave(d);
        if (!leave.ok()) return done(-1);
        for (int i = 0; i < splits; ++i) {
            const SplitPlan& s = plans[i];
            const bool isRoot = rootSplits && i == splits - 1;
            Page p;
            if (!fetch(d, s.block, p)) return abandon();
            held[i] = p;
            if (!sameHeader(p, s)) {
                set_error(kBadArgument);
                return abandon();
            }
            Page q;
            if (!isRoot && s.prev != 0) {
                if (pinLinkedBack(d, s.prev, kNext, s.block, q) != 1) return abandon();
                before[i] = q;
            }
        }
        if (!rootSplits) {
            Page p;
            if (!fetch(d, top, p)) return abandon();
            topPage = p;
            const int n = p.count();
            if (p.leaf() || topPos > n || n >= tree_interior_capacity(d)) {
                set_error(kBadArgument);
                return abandon();
            }
        }

        // The new blocks, from the leaf level up, each filled and written at
        // once. One that cannot be had gives back the ones taken, and the
        // pins.
        for (int i = 0; i < splits; ++i) {
            SplitPlan& s = plans[i];
            const bool isRoot = rootSplits && i == splits - 1;
            if (i > 0) wr32(s.merged + s.pos * s.size, plans[i - 1].leftBlock);
            Page left;
            if (!newPage(d, &s.leftBlock, left)) return abandon();
            Page right;
            if (isRoot && !newPage(d, &s.rightBlock, right)) {
                const int code = last_error();
                d->freePage(d, left.base);
                set_error(code);
                return abandon();
            }
            fillLeft(s, left, isRoot ? s.rightBlock : s.block);
            made[madeCount++] = s.leftBlock;
            bool ok = write(left);
            if (isRoot) {
                fillRight(s, right);
                made[madeCount++] = s.rightBlock;
                if (ok) {
                    ok = write(right);
                } else {
                    release(right);
                }
            }
            if (!ok) return abandon();
        }
    }

    // The old pages, from the leaf level up, all pinned: nothing is read
    // any more. A write that fails leaves its page changed (the page store
    // writes it again later): the remaining levels are still changed, so
    // that the tree stays whole, and the first failure is reported.
    FirstFailure first;
    for (int i = 0; i < splits; ++i) {
        const SplitPlan& s = plans[i];
        const bool isRoot = rootSplits && i == splits - 1;
        const Page p = held[i];
        held[i] = Page{};
        if (isRoot) {
            // The root keeps its block: it becomes an interior page over the halves.
            p.clear();
            p.set(kRight, s.rightBlock);
            p.set(kCount, 1);
            wr32(p.entry(0), s.leftBlock);
            std::memcpy(p.entry(0) + 4, entry + 4, static_cast<size_t>(d->keySize));
            first.note(write(p));
            break;
        }
        fillRight(s, p);
        first.note(write(p));
        if (before[i].base != nullptr) {
            before[i].set(kNext, s.leftBlock);
            first.note(write(before[i]));
            before[i] = Page{};
        }
    }
    if (!rootSplits) {
        const Page p = topPage;
        topPage = Page{};
        const int n = p.count();
        wr32(entry, plans[splits - 1].leftBlock);
        std::memmove(p.entry(topPos + 1), p.entry(topPos), static_cast<size_t>(n - topPos) * static_cast<size_t>(innerSize));
        std::memcpy(p.entry(topPos), entry, static_cast<size_t>(innerSize));
        p.set(kCount, n + 1);
        first.note(write(p));
    }
    return done(first.result());
}

namespace
{

// A page a delete frees, with its links as the plan read them and, while
// pinned, the page and the neighbours whose links it rewrites (base nullptr:
// no neighbour on that side, or given back).
struct FreedPage
{
    int32_t block = 0;
    int32_t prev = 0;
    int32_t next = 0;
    Page page;
    Page before;
    Page after;
};

// What a delete along a path changes: the pages it frees from the leaf up,
// then the page that only loses an entry (or the root left empty).
struct DeletePlan
{
    FreedPage freed[TREE_MAX_LEVELS];
    int freedCount = 0;
    int topLevel = -1;
    int32_t topBlock = 0;
    Page top;
};

// Gives back every pin the plan holds, keeping the current error code.
void releasePlan(DeletePlan& plan)
{
    const int code = last_error();
    for (int i = 0; i < plan.freedCount; ++i) {
        FreedPage& f = plan.freed[i];
        if (f.before.base != nullptr) release(f.before);
        if (f.after.base != nullptr) release(f.after);
        if (f.page.base != nullptr) release(f.page);
        f.before = f.after = f.page = Page{};
    }
    if (plan.top.base != nullptr) release(plan.top);
    plan.top = Page{};
    set_error(code);
}

// Reads every page a delete along the path changes, checks it and keeps it
// pinned in the plan: the path must describe the tree, each page to be freed
// must have neighbours that link back to it, and no page may be met twice.
// 0, or -1 with every pin given back and nothing changed.
int planDelete(const TreeDesc* d, const TreePath& path, DeletePlan& plan)
{
    plan = DeletePlan{};
    auto fail = [&]() {
        releasePlan(plan);
        return -1;
    };
    for (int level = path.levels - 1; level >= 0; --level) {
        const int32_t block = path.block[level];
        const int pos = path.pos[level];
        Page p;
        if (!fetch(d, block, p)) return fail();
        const bool atLeafLevel = level == path.levels - 1;
        const int n = p.count();
        // A leaf loses the entry at pos; an interior page the child at pos
        // (pos == n: its rightmost child).
        if (p.leaf() != atLeafLevel || pos < 0 || pos > n || (atLeafLevel && pos == n)) {
            // The path does not describe this tree (any more).
            release(p);
            set_error(kBadArgument);
            return fail();
        }
        const bool emptied = level != 0 && (atLeafLevel ? n == 1 : n == 0);
        if (!emptied) {
            plan.topLevel = level;
            plan.topBlock = block;
            plan.top = p;
            break;
        }
        FreedPage& f = plan.freed[plan.freedCount++];
        f.block = block;
        f.prev = p.prev();
        f.next = p.next();
        f.page = p;
        if ((f.prev != 0 && f.prev == f.next) || f.prev == block || f.next == block) {
            // A page cannot be its own neighbour, nor have one page on both sides.
            set_error(kBadArgument);
            return fail();
        }
        Page q;
        if (f.prev != 0) {
            if (pinLinkedBack(d, f.prev, kNext, block, q) != 1) return fail();
            f.before = q;
        }
        if (f.next != 0) {
            if (pinLinkedBack(d, f.next, kPrev, block, q) != 1) return fail();
            f.after = q;
        }
    }
    if (plan.topLevel < 0) {
        set_error(kBadArgument);
        return fail();
    }
    int32_t seen[3 * TREE_MAX_LEVELS + 1];
    int count = 0;
    for (int i = 0; i < plan.freedCount; ++i) {
        seen[count++] = plan.freed[i].block;
        if (plan.freed[i].prev != 0) seen[count++] = plan.freed[i].prev;
        if (plan.freed[i].next != 0) seen[count++] = plan.freed[i].next;
    }
    seen[count++] = plan.topBlock;
    return metTwice(seen, count) ? fail() : 0;
}
} // namespace

// A delete that empties a page frees it and removes its entry from the
// parent, which may be emptied in turn. Every page it changes (the emptied
// pages from the leaf up, their neighbours whose links are rewritten, and the
// first page above them that only loses an entry, or the root) is therefore
// read, checked and pinned before the first change: a page that cannot be
// read or pinned, or damage found in one, gives back every pin and fails with
// the tree as it was. A page store too small to pin them all at once gives
// leave to pin past its size for it. Then the emptied pages are unlinked from
// their neighbours, the entry is removed, and last the emptied pages, named
// by no page any more, are freed. A write that fails leaves its page changed
// (the page store writes it again later): the remaining changes are still
// made, so that the tree stays whole, and the first failure is reported.
int tree_delete(const TreeDesc* d, int32_t root, const void* key)
{
    if (!descValid(d) || root <= 0 || key == nullptr) {
        set_error(kBadArgument);
        return -1;
    }
    TreePath path;
    const int found = searchPath(d, root, key, nullptr, path);
    if (found < 0) return -1;
    if (found == 0) {
        set_error(kTreeKeyAbsent);
        return -1;
    }
    DeletePlan plan;
    {
        const PinLeave leave(d);
        if (!leave.ok() || planDelete(d, path, plan) < 0) return -1;
    }

    FirstFailure first;
    // The emptied pages leave their levels' chains, from the leaf up.
    for (int i = 0; i < plan.freedCount; ++i) {
        FreedPage& f = plan.freed[i];
        if (f.before.base != nullptr) {
            f.before.set(kNext, f.next);
            first.note(write(f.before));
            f.before = Page{};
        }
        if (f.after.base != nullptr) {
            f.after.set(kPrev, f.prev);
            first.note(write(f.after));
            f.after = Page{};
        }
    }
    const Page top = plan.top;
    plan.top = Page{};
    const int pos = path.pos[plan.topLevel];
    const int n = top.count();
    const int size = top.entrySize();
    if (!top.leaf() && n == 0) {
        // Nothing is left under the root: it becomes an empty leaf.
        top.clear();
    } else {
        if (!top.leaf() && pos == n) {
            top.set(kRight, top.child(n - 1));
        } else {
            std::memmove(top.entry(pos), top.entry(pos + 1), static_cast<size_t>(n - pos - 1) * static_cast<size_t>(size));
        }
        std::memset(top.entry(n - 1), 0, static_cast<size_t>(size));
        top.set(kCount, n - 1);
    }
    first.note(write(top));
    // Named by no page any more, the emptied pages are freed, from the leaf
    // up. One the page store cannot take back stays taken: the tree is whole
    // all the same and the delete is done.
    for (int i = 0; i < plan.freedCount; ++i) {
        FreedPage& f = plan.freed[i];
        d->freePage(d, f.page.base);
        f.page = Page{};
    }
    return first.result();
}

namespace
{
// Sibling links come from files: a damaged chain may loop. A tree over a
// cache set cannot have more pages than its kind can hold, so a cursor that
// follows more links than that is walking a cycle and fails.
int64_t siblingHopLimit(const TreeDesc* d)
{
    if (d->cache == nullptr) return INT64_MAX;
    const FileSet* fs = cacheset_files(d->cache);
    if (fs == nullptr) return INT64_MAX;
    return static_cast<int64_t>(fileset_max_files(fs)) * fileset_blocks_per_file(fs) + 1;
}

bool followSibling(TreeCursor* cursor)
{
    if (++cursor->hops <= siblingHopLimit(cursor->desc)) return true;
    set_error(kBadArgument);
    return false;
}

// Whether a leaf entered through a sibling link is one: a leaf of the tree
// names the leaf it was reached from as its neighbour the other way. A link
// into another tree, back to an earlier leaf or to the leaf itself fails
// here instead of handing out entries again (for ever, on a cycle).
bool siblingSane(const Page& q, int field, int32_t from)
{
    if (q.leaf() && q.get(field) == from) return true;
    set_error(kBadArgument);
    return false;
}

// Checks a leaf whose sibling link ends the walk: it must be the tree's last
// leaf (last) or its first, the one a descent along the rightmost children
// (the first children) reaches. A link cleared by damage would otherwise end
// the walk early as if the tree held no more. True when it is.
bool endLeafSane(const TreeDesc* d, int32_t root, int32_t leaf, bool last)
{
    int32_t block = root;
    for (int level = 0; level < TREE_MAX_LEVELS; ++level) {
        Page p;
        if (!fetch(d, block, p)) return false;
        const bool isLeaf = p.leaf();
        const int32_t child = last || p.count() == 0 ? p.right() : p.child(0);
        if (!release(p)) return false;
        if (isLeaf) {
            if (block == leaf) return true;
            set_error(kBadArgument);
            return false;
        }
        block = child;
    }
    set_error(kTooDeep);
    return false;
}
} // namespace

int tree_cursor_open(TreeCursor* cursor, const TreeDesc* d, int32_t root, bool atLast)
{
    if (cursor == nullptr || !descValid(d) || root <= 0) {
        set_error(kBadArgument);
        return -1;
    }
    int32_t block = root;
    for (int level = 0; level < TREE_MAX_LEVELS; ++level) {
        Page p;
        if (!fetch(d, block, p)) return -1;
        if (p.leaf()) {
            cursor->desc = d;
            cursor->root = root;
            cursor->leaf = block;
            cursor->pos = atLast ? p.count() : -1;
            cursor->hops = 0;
            return release(p) ? 0 : -1;
        }
        const int32_t child = atLast || p.count() == 0 ? p.right() : p.child(0);
        if (!release(p)) return -1;
        block = child;
    }
    set_error(kTooDeep);
    return -1;
}

int tree_cursor_next(TreeCursor* cursor, void* entryOut)
{
    if (cursor == nullptr || cursor->desc == nullptr || cursor->leaf <= 0) {
        set_error(kBadArgument);
        return -1;
    }
    const TreeDesc* d = cursor->desc;
    Page p;
    if (!fetch(d, cursor->leaf, p)) return -1;
    const int n = p.count();
    const int pos = cursor->pos < -1 ? -1 : cursor->pos;
    if (pos + 1 < n) {
        cursor->pos = pos + 1;
        copyEntry(d, p, cursor->pos, entryOut);
        return release(p) ? 1 : -1;
    }
    int32_t from = cursor->leaf;
    int32_t next = p.next();
    if (!release(p)) return -1;
    while (next != 0) {
        if (!followSibling(cursor)) return -1;
        Page q;
        if (!fetch(d, next, q)) return -1;
        if (!siblingSane(q, kPrev, from)) {
            release(q);
            return -1;
        }
        if (q.count() > 0) {
            cursor->leaf = next;
            cursor->pos = 0;
            copyEntry(d, q, 0, entryOut);
            return release(q) ? 1 : -1;
        }
        from = next;
        next = q.next();
        if (!release(q)) return -1;
    }
    if (!endLeafSane(d, cursor->root, from, true)) return -1;
    cursor->pos = n;
    return 0;
}

int tree_cursor_prev(TreeCursor* cursor, void* entryOut)
{
    if (cursor == nullptr || cursor->desc == nullptr || cursor->leaf <= 0) {
        set_error(kBadArgument);
        return -1;
    }
    const TreeDesc* d = cursor->desc;
    Page p;
    if (!fetch(d, cursor->leaf, p)) return -1;
    const int n = p.count();
    const int pos = cursor->pos > n ? n : cursor->pos;
    if (pos - 1 >= 0) {
        cursor->pos = pos - 1;
        copyEntry(d, p, cursor->pos, entryOut);
        return release(p) ? 1 : -1;
    }
    int32_t from = cursor->leaf;
    int32_t prev = p.prev();
    if (!release(p)) return -1;
    while (prev != 0) {
        if (!followSibling(cursor)) return -1;
        Page q;
        if (!fetch(d, prev, q)) return -1;
        if (!siblingSane(q, kNext, from)) {
            release(q);
            return -1;
        }
        const int m = q.count();
        if (m > 0) {
            cursor->leaf = prev;
            cursor->pos = m - 1;
            copyEntry(d, q, m - 1, entryOut);
            return release(q) ? 1 : -1;
        }
        from = prev;
        prev = q.prev();
        if (!release(q)) return -1;
    }
    if (!endLeafSane(d, cursor->root, from, false)) return -1;
    cursor->pos = -1;
    return 0;
}

void tree_cursor_close(TreeCursor* cursor)
{
    if (cursor != nullptr) *cursor = TreeCursor{};
}

int tree_walk(const TreeDesc* d, int32_t root, int limit, void* user)
{
    if (!descValid(d) || root <= 0 || d->visit == nullptr) {
        set_error(kBadArgument);
        return -1;
    }
    TreeCursor cursor;
    if (tree_cursor_open(&cursor, d, root, false) < 0) return -1;
    auto* entry = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(leafEntrySize(d))));
    if (entry == nullptr) {
        set_error(kOutOfMemory);
        return -1;
    }
    int result = 0;
    for (int visited = 0; limit <= 0 || visited < limit; ++visited) {
        const int r = tree_cursor_next(&cursor, entry);
        if (r <= 0) {
            result = r;
            break;
        }
        if (d->visit(entry, d->valueSize, d->keySize, user) < 0) {
            result = -1;
            break;
        }
    }
    std::free(entry);
    tree_cursor_close(&cursor);
    return result < 0 ? -1 : 0;
}

namespace
{
void* cacheNewPage(const TreeDesc* d, int32_t* blockOut)
{
    return cache_allocate(d->cache, d->kind, d->ownerTag, blockOut);
}

void* cacheFetchPage(const TreeDesc* d, int32_t block)
{
    return cache_fetch(d->cache, d->kind, block, d->ownerTag);
}

int cacheReleasePage(const TreeDesc* d, void* page) { return cache_release(d->cache, page, CACHE_UNPIN); }
int cacheWritePage(const TreeDesc* d, void* page) { return cache_release(d->cache, page, CACHE_WRITE); }
// A page whose free the cache refuses (pinned elsewhere too) stays taken,
// and the tree's pin on it goes back: the tree never releases a page it
// asked to free.
int cacheFreePage(const TreeDesc* d, void* page) { return cache_free_pinned(d->cache, page); }
int cacheAllowPins(const TreeDesc* d, bool allow) { return cache_allow_pins_past_capacity(d->cache, d->kind, allow); }
} // namespace

void tree_use_cache_pages(TreeDesc* desc)
{
    if (desc == nullptr) return;
    desc->newPage = cacheNewPage;
    desc->fetchPage = cacheFetchPage;
    desc->releasePage = cacheReleasePage;
    desc->writePage = cacheWritePage;
    desc->freePage = cacheFreePage;
    desc->allowPinsPastCapacity = cacheAllowPins;
}
} // namespace qdx
