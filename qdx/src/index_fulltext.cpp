#include "index_fulltext.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "btree_internal.h"
#include "cache.h"
#include "charset.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "rowlist.h"
#include "tuning.h"
#include "workspace.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kBadArgument = 50001;
constexpr int kMissing = 50101;
constexpr int kBadDescriptor = 50304;
constexpr int kTypeNotAllowed = 150005;
constexpr int kBadPositionWidth = 150007;
constexpr int kBadFieldCount = 150008;
constexpr int kTooLong = 150013;
constexpr int kMissingKey = 150015;
constexpr int kStopped = 150018;
constexpr int kTextCount = 150020;
constexpr int kNotSupported = 180011;

// Initial capacities of the posting lists of one gram and of a prefix search.
constexpr int kGramListCapacity = 100000;
constexpr int kPrefixListCapacity = 400000;
// Values collected between two tests of the stop flag.
constexpr int kStopCheckEvery = 4096;
// Room for one gram: at most 3 characters of at most 6 bytes and a terminator.
constexpr int kGramBuffer = 64;

int fail(int code)
{
    set_error(code);
    return -1;
}

uint16_t get16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The position stored after the row id of a value (W bytes of row id, P of
// position).
uint32_t valuePosition(const uint8_t* value, int W, int P)
{
    uint32_t position = 0;
    if (P == 2)
        position = get16(value + W);
    else
        std::memcpy(&position, value + W, 4);
    return position;
}

// The (gram, value) pairs of one row in the inner tree's key order, so that
// the pairs that land on one leaf of the inner tree share one walk down it.
// Kept with the index for the next row.
struct SortItem
{
    uint64_t key[3];    // the gram's leading bytes
    uint32_t position;  // the value's position
    uint32_t index;     // the pair's place in grams and values
};
// Room for one gram among the pairs: its bytes (at most 3 characters of at
// most 6 bytes) and terminator.
constexpr int kGramSlot = 32;
struct RowPairs
{
    // Room for `room` pairs: grams and values are written in place and only
    // ever grow, so a row costs no allocation once a longer one was seen.
    size_t room = 0;
    std::vector<uint8_t> grams;   // kGramSlot bytes per pair
    std::vector<uint8_t> values;  // kValueBytes per pair
    std::vector<SortItem> order;
    // The sort keys of the usual rows in one word each: the gram's first 4
    // key bytes, the 16-bit position and the pair's place (see collectPairs).
    std::vector<uint64_t> packed;
    std::vector<const void*> keys;  // in key order
    std::vector<const void*> ids;
    std::vector<uint8_t> added;
    // The sort key (SortItem::key) of each pair, in key order.
    std::vector<const uint64_t*> sortKeys;
};
constexpr int kValueBytes = 16;

// A row removal kept back: the row's pairs in key order, as collectPairs
// gave them. An insert of the same row id right after it (an update) gives
// the grams that keep their number of pairs new positions where their
// values stand instead of removing and adding them; anything else that
// looks at the index carries the removal out first.
struct PendingRemoval
{
    bool active = false;
    size_t count = 0;
    std::vector<uint8_t> grams;    // kGramSlot bytes per pair
    std::vector<uint8_t> values;   // kValueBytes per pair
    std::vector<uint64_t> sortKeys;  // 3 words per pair
    std::vector<const void*> keys;   // into grams; pairs of one gram share one
    std::vector<const void*> ids;    // into values
    std::vector<BtPlace> places;     // where each value stands in the tree
    // A carrying out of the removal failed part-way: some of its pairs may be
    // gone, so the places above no longer hold and an insert of the row id
    // does not rewrite in place; the removal is carried out first.
    bool interrupted = false;
};

// The open index.
struct FtContext
{
    CacheSet* cache = nullptr;
    int32_t owner = 0;              // index number: owner tag of every block
    int32_t descriptorBlock = 0;
    int gram = 2;                   // n
    int positionWidth = 2;          // P
    int rowidWidth = 4;             // W
    int fieldCount = 1;
    const QdxCharsetOps* charset = nullptr;
    QdxCatalogRecord inner{};       // the inner tree's record, as stored
    BTreeContext* tree = nullptr;
    RowPairs pairs;
    // A removal kept back, read and changed under the block-store lock (which
    // a data call holds for its whole run): a sync of the workspace from
    // another thread may carry it out.
    PendingRemoval pending;
    // Whether removals are kept back: they are while the last removal was
    // followed by an insert of its row id, and not after one that something
    // else carried out (a run of removals then pays no look-ups for nothing).
    bool updating = true;
    uint8_t lastRemoved[8] = {};
    bool hasLastRemoved = false;
    // Scratch of an update.
    std::vector<uint8_t> oldDone, newDone, handled;
    std::vector<BtPlace> places;
    std::vector<BtRun> runs;
    std::vector<size_t> runStarts;  // each run's first old pair
    std::vector<uint8_t> runDone;
    std::vector<const void*> work[6];
};

// Carries out a pending removal (the caller holds the block-store lock). A
// pair of it that is gone already is passed over. The removal stays pending
// until its deletion went through: after a failure (a block that could not
// be read or written) the next call that carries pending work out tries
// again, instead of leaving the row findable under texts it no longer has.
int applyPending(FtContext* ft)
{
    const LockGuard hold(LockId::BlockStore);
    PendingRemoval& p = ft->pending;
    if (!p.active) return 0;
    ft->updating = false;
    int absent = 0;
    if (btree_delete_sorted(ft->tree, p.keys.data(), p.ids.data(), static_cast<int>(p.count), &absent) != 0)
    {
        p.interrupted = true;
        return -1;
    }
    p.active = false;
    return 0;
}

// One search: the result, the walk over it and the inner tree's state used
// while the result is gathered.
struct FtSearch
{
    FtContext* ft = nullptr;
    BTreeSearchState* inner = nullptr;
    RowList* result = nullptr;      // distinct row ids, ascending
    int index = -1;                 // the current position in the result
    bool fresh = false;             // the row at index has not been delivered since the index moved there
    int direction = 0;              // 0 forward, 1 backward
    std::atomic<int> stop{0};
};

FtContext* context(void* ctx) { return static_cast<FtContext*>(ctx); }
FtSearch* search(void* state) { return static_cast<FtSearch*>(state); }

// Normalised parameters of the descriptor, from the tuning table.
int tuned(int key, int low, int high, int fallback)
{
    const int v = tuning_value(key);
    return v < low || v > high ? fallback : v;
}

// The inner tree's record made from the index's record.
QdxCatalogRecord innerRecord(const QdxCatalogRecord& outer, int positionWidth, int inlineCount, int overflowParam)
{
    QdxCatalogRecord r{};
    r.def.kind = 0;
    r.def.inlineCount = static_cast<int16_t>(inlineCount);
    r.def.overflowParam = static_cast<int16_t>(overflowParam);
    r.def.subtype = 0;
    r.def.splitPercent = 0;
    r.def.rowidWidth = static_cast<int16_t>(outer.def.rowidWidth + positionWidth);
    r.def.dataType = QDX_DT_BYTE_VARCHAR;
    r.def.varcharLength = kFullTextGramVarchar;
    r.def.overflowStore = outer.def.overflowStore;
    std::memcpy(r.name, outer.name, sizeof r.name);
    r.number = outer.number;
    r.fieldCount = 1;
    r.secondaryWidth = static_cast<int16_t>(positionWidth);
    return r;
}

void writeDescriptor(uint8_t* d, int gram, int inlineCount, int overflowParam, int positionWidth,
                     const QdxCatalogRecord& inner)
{
    std::memset(d, 0, kFullTextDescriptorSize);
    put16(d + 0, kFullTextMagic);
    put16(d + 2, static_cast<uint16_t>(gram));
    put16(d + 4, static_cast<uint16_t>(inlineCount));
    put16(d + 6, static_cast<uint16_t>(overflowParam));
    put16(d + 8, static_cast<uint16_t>(positionWidth));
    put16(d + 10, 0);
    std::memcpy(d + 12, &inner, kCatalogRecordSize);
}

// The texts of one row, one per field, walked gram by gram.
struct RowTexts
{
    const void* const* texts = nullptr;
    int count = 0;
};

// Checks the number of texts against the field count (150020) and that the
// row's last ordinal fits a position of the index's width (150013).
int checkRow(const FtContext* ft, const void* const* keys, RowTexts* out)
{
    int count = 0;
    while (count <= kFullTextMaxFields && keys[count] != nullptr) ++count;
    if (count != ft->fieldCount) return fail(kTextCount);
    int64_t ordinal = 1;
    int64_t last = 0;
    for (int j = 0; j < count; ++j)
    {
        const int64_t length = ft->charset->char_count(keys[j]);
        if (length > 0) last = ordinal + length - 1;
        ordinal += length + 2;
    }
    if (last > fulltext_max_ordinal(ft->positionWidth)) return fail(kTooLong);
    out->texts = keys;
    out->count = count;
    return 0;
}

// Calls visit(gram, value) for every gram of the row, in field order. The
// value is the row id followed by the position. Stops at the first negative
// result of visit and returns it.
template <typename Visit>
int walkRow(const FtContext* ft, const RowTexts& row, const void* rowid, Visit&& visit)
{
    const int W = ft->rowidWidth;
    const int P = ft->positionWidth;
    uint8_t value[16] = {};
    std::memcpy(value, rowid, static_cast<size_t>(W));
    alignas(2) uint8_t gram[kGramBuffer];
    const QdxCharsetOps* cs = ft->charset;
    uint32_t ordinal = 1;
    for (int j = 0; j < row.count; ++j)
    {
        const void* p = row.texts[j];
        while (p != nullptr && !cs->at_end(p))
        {
            cs->copy_n(gram, p, ft->gram);
            const uint32_t position = static_cast<uint32_t>(j) | (ordinal << 4);
            if (P == 2)
                put16(value + W, static_cast<uint16_t>(position));
            else
                std::memcpy(value + W, &position, 4);
            if (visit(static_cast<const void*>(gram), static_cast<const void*>(value)) < 0) return -1;
            ++ordinal;
            p = cs->next(p);
        }
        ordinal += 2;
    }
    return 0;
}

// ---- slots -----------------------------------------------------------------------

int create(QdxWorkspace* ws, QdxCatalogRecord* rec)
{
    if (ws == nullptr || rec == nullptr) return fail(kMissing);
    if ((rec->def.dataType & 0xFF) != QDX_DT_CHAR_VARCHAR) return fail(kTypeNotAllowed);
    int P = rec->def.inlineCount;
    if (P == 3) P = 4;
    if (P != 2 && P != 4) return fail(kBadPositionWidth);
    int fields = rec->def.overflowParam;
    if (fields < 0 || fields > kFullTextMaxFields) return fail(kBadFieldCount);
    if (fields == 0) fields = 1;

    const int gram = tuned(KVT_FTIO_NGRAM, 1, 3, 2);
    const int inlineCount = tuned(KVT_FTIO_MASTER, 2, 16, 8);
    const int overflowParam = tuned(KVT_FTIO_OVFL, 8, 32, 32);
    CacheSet* cs = workspace_caches(ws);
    QdxCatalogRecord inner = innerRecord(*rec, P, inlineCount, overflowParam);
    if (btree_create(ws, &inner) != 0) return -1;

    int32_t block = 0;
    auto* d = static_cast<uint8_t*>(cache_allocate(cs, IDB, rec->number, &block));
    if (d != nullptr) writeDescriptor(d, gram, inlineCount, overflowParam, P, inner);
    if (d == nullptr || cache_release(cs, d, CACHE_WRITE) != 0)
    {
        btree_give_back(ws, &inner);
        if (block > 0) cache_give_back(cs, IDB, block, rec->number);
        return -1;
    }
    rec->def.inlineCount = static_cast<int16_t>(P);
    rec->def.overflowParam = static_cast<int16_t>(fields);
    rec->fieldCount = static_cast<int16_t>(fields);
    rec->root = block;
    rec->overflow = 0;
    return 0;
}

void* openIndex(QdxWorkspace* ws, QdxIndex* idx)
{
    if (ws == nullptr || idx == nullptr)
    {
        set_error(kMissing);
        return nullptr;
    }
    auto* ft = new (std::nothrow) FtContext;
    if (ft == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    ft->cache = workspace_caches(ws);
    ft->owner = idx->rec.number;
    ft->descriptorBlock = idx->rec.root;
    ft->rowidWidth = idx->rec.def.rowidWidth;
    ft->fieldCount = idx->rec.def.overflowParam < 1 ? 1 : idx->rec.def.overflowParam;
    ft->charset = charset_row(workspace_language(ws));
    if (ft->charset == nullptr || ft->fieldCount > kFullTextMaxFields
        || (ft->rowidWidth != 2 && ft->rowidWidth != 4 && ft->rowidWidth != 8))
    {
        set_error(kBadDescriptor);
        delete ft;
        return nullptr;
    }
    const auto* d = ft->descriptorBlock > 0
                        ? static_cast<const uint8_t*>(cache_fetch(ft->cache, IDB, ft->descriptorBlock, ft->owner))
                        : nullptr;
    if (d == nullptr)
    {
        if (ft->descriptorBlock <= 0) set_error(kMissing);
        delete ft;
        return nullptr;
    }
    const uint16_t magic = get16(d);
    ft->gram = get16(d + 2);
    ft->positionWidth = get16(d + 8);
    std::memcpy(&ft->inner, d + 12, kCatalogRecordSize);
    cache_release(ft->cache, const_cast<uint8_t*>(d), CACHE_UNPIN);
    // The descriptor comes from a file: it must describe the inner tree this
    // index makes before anything is read through it.
    const IndexDefinition& got = ft->inner.def;
    const int P = ft->positionWidth;
    if (magic != kFullTextMagic || ft->gram < 1 || ft->gram > 3 || (P != 2 && P != 4) || got.kind != 0
        || got.rowidWidth != ft->rowidWidth + P || ft->inner.secondaryWidth != P
        || (got.dataType & 0xFF) != QDX_DT_BYTE_VARCHAR || got.varcharLength < ft->gram
        || ft->inner.number != ft->owner || ft->inner.root <= 0 || ft->inner.root == ft->descriptorBlock)
    {
        set_error(kBadDescriptor);
        delete ft;
        return nullptr;
    }
    ft->tree = btree_open(ws, &ft->inner);
    if (ft->tree == nullptr)
    {
        delete ft;
        return nullptr;
    }
    return ft;
}

void closeIndex(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return;
    {
        KeepCode keep;
        applyPending(ft);
    }
    btree_close(ft->tree);
    delete ft;
}

int exportDump(void* ctx, int fd, int driver)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    if (applyPending(ft) != 0) return -1;
    return btree_export_file(ft->tree, driver, fd);
}

// The stream holds the grams in ascending order; they are inserted with the
// inner tree's own compare, which keeps the order right also when the index
// already holds grams.
int importDump(void* ctx, int fd, int driver, long start, const uint32_t*)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    if (applyPending(ft) != 0) return -1;
    return btree_import_file(ft->tree, driver, fd, start);
}

int drop(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    const LockGuard hold(LockId::BlockStore);
    // The blocks go anyway: what was kept back goes with them.
    ft->pending.active = false;
    // The descriptor block goes also when the tree's blocks could not all be
    // freed; the first failure is returned.
    FirstFailure first;
    first.note(btree_drop(ft->tree));
    first.note(cache_free_block(ft->cache, IDB, ft->descriptorBlock, ft->owner));
    return first.result();
}

int clear(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    const LockGuard hold(LockId::BlockStore);
    ft->pending.active = false;
    return btree_clear(ft->tree);
}

int setCompare(void* ctx, QdxCompareFn compare, QdxConvertFn convert)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    if (applyPending(ft) != 0) return -1;
    return btree_set_compare(ft->tree, compare, convert);
}

// A pair's sort item in one word, for rows whose keys fit in their first
// four bytes and whose positions and pair numbers fit in 16 bits: the key's
// four bytes, the position, the pair's number.
inline uint64_t packedSortWord(uint64_t key, uint32_t position, size_t pair)
{
    return (key & 0xFFFFFFFF00000000u) | (static_cast<uint64_t>(position & 0xFFFF) << 16) | (pair & 0xFFFF);
}

// collectPairs' walk over UTF-16 texts, in which every code unit is one
// character: the grams, values and sort keys are written straight from the
// texts, as walkRow and the general walk in collectPairs would write them
// (each gram slot holds the gram, its terminator and zeros).
template <typename MakeRoom>
void collectUtf16(FtContext* ft, const RowTexts& row, const void* rowid, MakeRoom& makeRoom, bool& packable,
                  size_t& count)
{
    RowPairs& rp = ft->pairs;
    const int W = ft->rowidWidth;
    const int P = ft->positionWidth;
    const size_t n = static_cast<size_t>(ft->gram);
    uint8_t value[kValueBytes] = {};
    std::memcpy(value, rowid, static_cast<size_t>(W));
    uint32_t ordinal = 1;
    for (int j = 0; j < row.count; ++j)
    {
        const auto* t = static_cast<const uint8_t*>(row.texts[j]);
        size_t len = 0;
        if (t != nullptr)
            while (get16(t + 2 * len) != 0) ++len;
        makeRoom(count + len);
        // Through data(): before the first row with text the buffers are
        // still empty, and indexing an empty vector is undefined.
        uint8_t* g = rp.grams.data() + count * kGramSlot;
        uint8_t* v = rp.values.data() + count * kValueBytes;
        for (size_t i = 0; i < len; ++i, ++count, ++ordinal, g += kGramSlot, v += kValueBytes)
        {
            const size_t take = std::min(n, len - i);
            uint64_t units[3] = {0, 0, 0};
            for (size_t k = 0; k < take; ++k) units[k] = get16(t + 2 * (i + k));
            const uint64_t key = units[0] << 48 | units[1] << 32 | units[2] << 16;
            const uint32_t position = static_cast<uint32_t>(j) | (ordinal << 4);
            SortItem& item = rp.order[count];
            item.key[0] = key;
            item.key[1] = item.key[2] = 0;
            item.position = P == 2 ? (position & 0xFFFF) : position;
            item.index = static_cast<uint32_t>(count);
            if (take > 2) packable = false;
            rp.packed[count] = packedSortWord(key, position, count);
            std::memset(g, 0, kGramSlot);
            std::memcpy(g, t + 2 * i, 2 * take);
            if (P == 2)
                put16(value + W, static_cast<uint16_t>(position));
            else
                std::memcpy(value + W, &position, 4);
            std::memcpy(v, value, kValueBytes);
        }
        ordinal += 2;
    }
}

// Collects the pairs of a row into ft->pairs, ordered by gram, then by
// position. The grams are ordered by their code units (the inner tree's own
// order unless a caller's compare replaced it; any order stays correct, the
// tree order only lets more pairs share a walk), through keys of their
// leading bytes with each unit stored high byte first. Pairs of one gram get
// the same key pointer, which tells the tree that the key is the one it has
// just prepared.
void collectPairs(FtContext* ft, const RowTexts& row, const void* rowid)
{
    RowPairs& rp = ft->pairs;
    const int unit = ft->tree->unitSize;
    const int W = ft->rowidWidth;
    const int P = ft->positionWidth;
    auto makeRoom = [&](size_t pairs) {
        if (pairs <= rp.room) return;
        rp.room = std::max(pairs, rp.room * 2);
        rp.grams.resize(rp.room * kGramSlot);
        rp.values.resize(rp.room * kValueBytes);
        rp.order.resize(rp.room);
        rp.packed.resize(rp.room);
    };
    // Every key in one word: each gram's key bytes beyond the fourth are
    // zero and positions take 16 bits (pairs are counted below 2^16).
    bool packable = P == 2;
    size_t count = 0;
    if (unit == 2 && charset_language(ft->charset) == QDX_LANG_UTF16 && ft->gram >= 1 && ft->gram <= 3)
        collectUtf16(ft, row, rowid, makeRoom, packable, count);
    else
    {
        // A row has one gram per character.
        size_t expect = 0;
        for (int j = 0; j < row.count; ++j)
            if (row.texts[j] != nullptr) expect += static_cast<size_t>(ft->charset->char_count(row.texts[j]));
        makeRoom(expect);
        walkRow(ft, row, rowid, [&](const void* gram, const void* pair) {
            const auto* g = static_cast<const uint8_t*>(gram);
            const auto* v = static_cast<const uint8_t*>(pair);
            makeRoom(count + 1);
            SortItem& item = rp.order[count];
            item.key[0] = item.key[1] = item.key[2] = 0;
            // Up to 24 key bytes of the gram (3 characters take at most 18),
            // each unit high byte first.
            int bytes = 0;
            if (unit == 2)
            {
                for (; bytes + 2 <= 24; bytes += 2)
                {
                    const uint16_t u = get16(g + bytes);
                    if (u == 0) break;
                    item.key[bytes / 8] |= static_cast<uint64_t>(u) << (48 - 8 * (bytes % 8));
                }
            }
            else
            {
                for (; bytes < 24; ++bytes)
                {
                    if (g[bytes] == 0) break;
                    item.key[bytes / 8] |= static_cast<uint64_t>(g[bytes]) << (56 - 8 * (bytes % 8));
                }
            }
            item.position = valuePosition(v, W, P);
            item.index = static_cast<uint32_t>(count);
            if (bytes > 4) packable = false;
            rp.packed[count] = packedSortWord(item.key[0], item.position, count);
            std::memcpy(&rp.grams[count * kGramSlot], g, kGramSlot);
            std::memcpy(&rp.values[count * kValueBytes], v, kValueBytes);
            ++count;
            return 0;
        });
    }
    if (count > 0xFFFF) packable = false;
    rp.keys.resize(count);
    rp.ids.resize(count);
    rp.sortKeys.resize(count);
    const void* prevKey = nullptr;
    if (packable)
    {
        // The same order as the full keys below: the words compare as
        // (key bytes, position), and positions differ within a row.
        std::sort(rp.packed.begin(), rp.packed.begin() + static_cast<std::ptrdiff_t>(count));
        uint64_t prevGram = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const uint64_t word = rp.packed[i];
            const size_t at = word & 0xFFFF;
            const uint64_t gramBits = word & 0xFFFFFFFF00000000u;
            rp.keys[i] = i > 0 && gramBits == prevGram ? prevKey : &rp.grams[at * kGramSlot];
            rp.ids[i] = &rp.values[at * kValueBytes];
            rp.sortKeys[i] = rp.order[at].key;
            prevKey = rp.keys[i];
            prevGram = gramBits;
        }
        return;
    }
    std::sort(rp.order.begin(), rp.order.begin() + static_cast<std::ptrdiff_t>(count),
              [](const SortItem& a, const SortItem& b) {
                  if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
                  if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
                  if (a.key[2] != b.key[2]) return a.key[2] < b.key[2];
                  return a.position < b.position;
              });
    for (size_t i = 0; i < count; ++i)
    {
        const SortItem& item = rp.order[i];
        const size_t at = item.index;
        const bool same = i > 0 && std::memcmp(item.key, rp.order[i - 1].key, sizeof item.key) == 0;
        rp.keys[i] = same ? prevKey : &rp.grams[at * kGramSlot];
        rp.ids[i] = &rp.values[at * kValueBytes];
        rp.sortKeys[i] = item.key;
        prevKey = rp.keys[i];
    }
}


// Whether an update of this index may keep a row's removal back for the
// insert after it: the tree keeps duplicates in the stores whose lists take
// new row ids in place, and orders its keys by its own compare (a caller's
// compare may call different grams equal).
bool mayKeepBack(const FtContext* ft)
{
    const BTreeContext* t = ft->tree;
    return t->inlineCount >= 2 && t->compare == nullptr
           && (t->overflow == nullptr || dupstore_selector(t->overflow) == DUPSTORE_CHAIN);
}

// Keeps the removal of the row whose pairs ft->pairs holds back when every
// pair is in the index: 0 kept back, 1 not (the caller removes it now), -1
// on failure.
int keepBack(FtContext* ft)
{
    if (!mayKeepBack(ft)) return 1;
    RowPairs& rp = ft->pairs;
    const size_t count = rp.keys.size();
    if (count == 0) return 1;
    ft->handled.resize(count);
    PendingRemoval& p = ft->pending;
    p.places.resize(count);
    if (btree_rewrite_sorted(ft->tree, rp.keys.data(), rp.ids.data(), nullptr, static_cast<int>(count),
                             ft->handled.data(), p.places.data()) != 0)
        return -1;
    for (size_t i = 0; i < count; ++i)
        if (ft->handled[i] == 0) return 1;
    p.grams.resize(count * kGramSlot);
    p.values.resize(count * kValueBytes);
    p.sortKeys.resize(count * 3);
    p.keys.resize(count);
    p.ids.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t* g = &p.grams[i * kGramSlot];
        if (i > 0 && rp.keys[i] == rp.keys[i - 1])
            p.keys[i] = p.keys[i - 1];
        else
        {
            std::memcpy(g, rp.keys[i], kGramSlot);
            p.keys[i] = g;
        }
        std::memcpy(&p.values[i * kValueBytes], rp.ids[i], kValueBytes);
        p.ids[i] = &p.values[i * kValueBytes];
        std::memcpy(&p.sortKeys[i * 3], rp.sortKeys[i], 3 * sizeof(uint64_t));
    }
    p.count = count;
    p.active = true;
    p.interrupted = false;
    return 0;
}

int compareSortKeys(const uint64_t* a, const uint64_t* b)
{
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The insert of an update: the pending removal holds the row's old pairs,
// ft->pairs its new ones. A gram with as many new pairs as old ones gets the
// new positions where its old values stand; the other grams lose their old
// pairs and gain their new ones as a removal and an insert would. A failure
// part-way leaves the row out of the index, as a removal followed by a
// failed insert does.
int updateRow(FtContext* ft)
{
    PendingRemoval& p = ft->pending;
    RowPairs& rp = ft->pairs;
    const size_t no = p.count;
    const size_t nn = rp.keys.size();
    p.active = false;
    ft->oldDone.assign(no, 0);
    ft->newDone.assign(nn, 0);
    std::vector<const void*>& rk = ft->work[0];
    std::vector<const void*>& ro = ft->work[1];
    std::vector<const void*>& rn = ft->work[2];
    rk.clear();
    ro.clear();
    rn.clear();
    ft->places.clear();
    ft->runs.clear();
    ft->runStarts.clear();
    // A new pair's place in the row's values.
    auto newIndex = [&](const void* id) {
        return static_cast<size_t>(static_cast<const uint8_t*>(id) - rp.values.data()) / kValueBytes;
    };
    const size_t valueBytes = static_cast<size_t>(ft->rowidWidth + ft->positionWidth);
    // The grams of both rows, in key order.
    size_t a = 0;
    size_t b = 0;
    while (a < no && b < nn)
    {
        const uint64_t* ka = &p.sortKeys[a * 3];
        const int c = compareSortKeys(ka, rp.sortKeys[b]);
        if (c < 0)
        {
            ++a;
            continue;
        }
        if (c > 0)
        {
            ++b;
            continue;
        }
        size_t a2 = a + 1;
        while (a2 < no && p.keys[a2] == p.keys[a]) ++a2;
        size_t b2 = b + 1;
        while (b2 < nn && rp.keys[b2] == rp.keys[b]) ++b2;
        // Equal sort keys are equal grams (they hold every byte of a gram).
        bool same = a2 - a == b2 - b;
        for (size_t t = 0; same && t < a2 - a; ++t)
            same = std::memcmp(p.ids[a + t], rp.ids[b + t], valueBytes) == 0;
        if (same)
        {
            // The gram keeps its values: nothing to write.
            for (size_t t = a; t < a2; ++t) ft->oldDone[t] = 1;
            for (size_t t = b; t < b2; ++t) ft->newDone[newIndex(rp.ids[t])] = 1;
        }
        else if (a2 - a == b2 - b)
        {
            for (size_t t = 0; t < a2 - a; ++t)
            {
                rk.push_back(rp.keys[b]);
                ro.push_back(p.ids[a + t]);
                rn.push_back(rp.ids[b + t]);
                ft->places.push_back(p.places[a + t]);
            }
            ft->oldDone[a] = 2;  // marks the start of a rewritten group: its pairs follow
        }
        else
        {
            // Another number of values: they replace the old ones where
            // those stand when the list has room.
            BtRun run;
            run.key = rp.keys[b];
            run.olds = &p.ids[a];
            run.oldCount = static_cast<int>(a2 - a);
            run.news = &rp.ids[b];
            run.newCount = static_cast<int>(b2 - b);
            run.places = &p.places[a];
            ft->runs.push_back(run);
            ft->runStarts.push_back(a);
        }
        a = a2;
        b = b2;
    }
    const int m = static_cast<int>(rk.size());
    ft->handled.assign(static_cast<size_t>(m), 0);
    // Nothing changed the tree since the removal looked its values up: they
    // are taken where that look-up found them.
    int rc = btree_rewrite_sorted(ft->tree, rk.data(), ro.data(), rn.data(), m, ft->handled.data(),
                                  ft->places.data());
    if (rc == 0 && !ft->runs.empty())
    {
        ft->runDone.assign(ft->runs.size(), 0);
        rc = btree_replace_runs(ft->tree, ft->runs.data(), static_cast<int>(ft->runs.size()), ft->runDone.data());
        for (size_t r = 0; r < ft->runs.size(); ++r)
        {
            if (ft->runDone[r] == 0) continue;
            const BtRun& run = ft->runs[r];
            for (int t = 0; t < run.oldCount; ++t) ft->oldDone[ft->runStarts[r] + static_cast<size_t>(t)] = 1;
            for (int t = 0; t < run.newCount; ++t) ft->newDone[newIndex(run.news[t])] = 1;
        }
    }
    // Which old and new pairs took part, by walking the groups again.
    {
        int r = 0;
        std::vector<uint8_t>& od = ft->oldDone;
        for (size_t i = 0; i < no; ++i)
        {
            if (od[i] != 2) continue;
            // The group of old pairs that starts at i.
            const void* key = p.keys[i];
            size_t e = i;
            while (e < no && p.keys[e] == key) ++e;
            for (size_t t = i; t < e; ++t, ++r) od[t] = ft->handled[static_cast<size_t>(r)];
            i = e - 1;
        }
        // The new pairs: rn holds pointers into rp.values in order.
        for (int t = 0; t < m; ++t)
            if (ft->handled[static_cast<size_t>(t)] != 0) ft->newDone[newIndex(rn[static_cast<size_t>(t)])] = 1;
    }
    // The pairs left to remove and to add, in key order.
    std::vector<const void*>& dk = ft->work[3];
    std::vector<const void*>& di = ft->work[4];
    dk.clear();
    di.clear();
    for (size_t i = 0; i < no; ++i)
        if (ft->oldDone[i] != 1)
        {
            dk.push_back(p.keys[i]);
            di.push_back(p.ids[i]);
        }
    std::vector<const void*>& ik = ft->work[5];
    std::vector<const void*>& insIds = rk;  // rk is free again
    ik.clear();
    insIds.clear();
    for (size_t i = 0; i < nn; ++i)
    {
        if (ft->newDone[newIndex(rp.ids[i])] == 1) continue;
        ik.push_back(rp.keys[i]);
        insIds.push_back(rp.ids[i]);
    }
    int done = 0;
    rp.added.assign(insIds.size(), 0);
    if (rc == 0)
    {
        int absent = 0;
        rc = btree_delete_sorted(ft->tree, dk.data(), di.data(), static_cast<int>(dk.size()), &absent);
    }
    bool deleted = rc == 0;
    if (rc == 0)
        rc = btree_insert_sorted(ft->tree, ik.data(), insIds.data(), static_cast<int>(ik.size()), rp.added.data(),
                                 &done);
    if (rc == 0) return 0;
    // Out again: every old pair, the new pairs that took old places, and the
    // ones this call added.
    KeepCode keep;
    std::vector<const void*> ck;
    std::vector<const void*> ci;
    for (size_t i = 0; i < no; ++i)
    {
        ck.push_back(p.keys[i]);
        ci.push_back(p.ids[i]);
    }
    for (size_t i = 0; i < nn; ++i)
    {
        // Before the removal went through, any group may be rewritten in
        // part: every new pair of a gram that was to be rewritten goes.
        if (ft->newDone[newIndex(rp.ids[i])] == 1 || !deleted)
        {
            ck.push_back(rp.keys[i]);
            ci.push_back(rp.ids[i]);
        }
    }
    for (int i = 0; i < done; ++i)
        if (rp.added[static_cast<size_t>(i)] != 0)
        {
            ck.push_back(ik[static_cast<size_t>(i)]);
            ci.push_back(insIds[static_cast<size_t>(i)]);
        }
    btree_delete_sorted(ft->tree, ck.data(), ci.data(), static_cast<int>(ck.size()), nullptr);
    return -1;
}

// Inserts every gram of the row. A failure part-way takes the pairs this
// call added out again, so that a row is either indexed whole or not at all.
int insert(void* ctx, const void* const* keys, const void* value, int, void*, int)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr || keys == nullptr) return fail(kMissing);
    if (value == nullptr) return fail(kMissingKey);
    const LockGuard hold(LockId::BlockStore);
    PendingRemoval& pend = ft->pending;
    const bool update = pend.active && !pend.interrupted
                        && std::memcmp(pend.values.data(), value, static_cast<size_t>(ft->rowidWidth)) == 0;
    if (!pend.active && ft->hasLastRemoved
        && std::memcmp(ft->lastRemoved, value, static_cast<size_t>(ft->rowidWidth)) == 0)
        ft->updating = true;  // an update whose removal was not kept back
    ft->hasLastRemoved = false;
    if (!update && applyPending(ft) != 0) return -1;
    RowTexts row;
    if (checkRow(ft, keys, &row) != 0)
    {
        // The removal the update began still happens.
        KeepCode keep;
        applyPending(ft);
        return -1;
    }
    collectPairs(ft, row, value);
    if (update) return updateRow(ft);
    RowPairs& rp = ft->pairs;
    const int count = static_cast<int>(rp.keys.size());
    rp.added.assign(static_cast<size_t>(count), 0);
    int done = 0;
    if (btree_insert_sorted(ft->tree, rp.keys.data(), rp.ids.data(), count, rp.added.data(), &done) == 0) return 0;
    KeepCode keep;
    // Only the pairs this call added go; a pair that was there before stays.
    int kept = 0;
    for (int i = 0; i < done; ++i)
    {
        if (rp.added[static_cast<size_t>(i)] == 0) continue;
        rp.keys[static_cast<size_t>(kept)] = rp.keys[static_cast<size_t>(i)];
        rp.ids[static_cast<size_t>(kept)] = rp.ids[static_cast<size_t>(i)];
        ++kept;
    }
    btree_delete_sorted(ft->tree, rp.keys.data(), rp.ids.data(), kept, nullptr);
    return -1;
}

// Deletes every gram of the row. A pair that is not in the index does not
// stop the deletion, so that as much of the row as was indexed goes; the
// delete then fails with 150012.
int removeRow(void* ctx, const void* const* keys, const void* rowid, void*, int)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr || keys == nullptr) return fail(kMissing);
    if (rowid == nullptr) return fail(kNotSupported);
    const LockGuard hold(LockId::BlockStore);
    if (applyPending(ft) != 0) return -1;
    RowTexts row;
    if (checkRow(ft, keys, &row) != 0) return -1;
    collectPairs(ft, row, rowid);
    RowPairs& rp = ft->pairs;
    std::memcpy(ft->lastRemoved, rowid, static_cast<size_t>(ft->rowidWidth));
    ft->hasLastRemoved = true;
    const int rc = ft->updating ? keepBack(ft) : 1;
    if (rc <= 0) return rc;
    int absent = 0;
    if (btree_delete_sorted(ft->tree, rp.keys.data(), rp.ids.data(), static_cast<int>(rp.keys.size()), &absent) != 0)
        return -1;
    // Some pair of the row was not in the index: the row was not indexed
    // with these texts.
    if (absent != 0) return fail(150012);
    return 0;
}

int removeIds(void* ctx, const void* const* rowids, int count, void*, int)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    const LockGuard hold(LockId::BlockStore);
    if (applyPending(ft) != 0) return -1;
    if (count <= 0) return 0;
    // Every value whose first W bytes are one of the row ids.
    return btree_delete_ids(ft->tree, rowids, count, ft->rowidWidth);
}

int updateMetadata(void*, const void* const*, const void*, int, void*, int) { return fail(kNotSupported); }

// ---- searches ------------------------------------------------------------------

void* searchNew(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr)
    {
        set_error(kMissing);
        return nullptr;
    }
    {
        if (applyPending(ft) != 0) return nullptr;
    }
    auto* s = new (std::nothrow) FtSearch;
    if (s == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    s->ft = ft;
    s->inner = btree_search_new(ft->tree);
    s->result = rowlist_make(ft->rowidWidth, 0, 0, 0, ROWLIST_SORTED);
    if (s->inner == nullptr || s->result == nullptr)
    {
        btree_search_free(s->inner);
        rowlist_free(s->result);
        delete s;
        return nullptr;
    }
    return s;
}

void searchFree(void* state)
{
    FtSearch* s = search(state);
    if (s == nullptr) return;
    btree_search_free(s->inner);
    rowlist_free(s->result);
    delete s;
}

void searchInterrupt(void* state)
{
    FtSearch* s = search(state);
    if (s == nullptr) return;
    s->stop.store(1);
    btree_stop(s->inner);
}

bool stopped(const FtSearch* s) { return s->stop.load() != 0; }

int failStopped() { return fail(kStopped); }

bool fieldWanted(const short* fields, int field)
{
    if (fields == nullptr) return true;
    for (int i = 0; i < kFullTextMaxFields * 4 && fields[i] >= 0; ++i)
        if (fields[i] == field) return true;
    return false;
}

// Sorts a list, turning a stop of the sort into 150018.
template <typename Sort>
int sortList(FtSearch* s, RowList* list, Sort sort)
{
    if (sort(list) == 0) return 0;
    if (stopped(s)) return failStopped();
    return -1;
}

// Removes the repeats of a list sorted by row id (no payload).
void dedupeSorted(RowList* list)
{
    const int W = list->itemSize;
    int kept = 0;
    for (int i = 0; i < list->count; ++i)
    {
        const uint8_t* item = rowlist_item(list, i);
        if (kept > 0 && std::memcmp(rowlist_item(list, kept - 1), item, static_cast<size_t>(W)) == 0) continue;
        if (kept != i) std::memmove(list->items + static_cast<size_t>(kept) * W, item, static_cast<size_t>(W));
        ++kept;
    }
    list->count = kept;
}

// Calls take(value) for every value of the keys the inner search delivers
// (type and operand as for btree_search_start).
template <typename Take>
int walkValues(FtSearch* s, int type, const void* operand, Take&& take)
{
    const int width = s->ft->rowidWidth + s->ft->positionWidth;
    if (btree_search_start(s->inner, type, operand, nullptr) != 0) return -1;
    if (btree_set_direction(s->inner, 0) != 0) return -1;
    int sinceCheck = 0;
    for (;;)
    {
        if (stopped(s)) return failStopped();
        const int k = btree_next_key(s->inner);
        if (k < 0) return -1;
        if (k == 0) return 0;
        const void* value = nullptr;
        int w = 0;
        int f;
        while ((f = btree_fetch_rowid(s->inner, &value, &w)) == 1)
        {
            if (w != width) return fail(kBadDescriptor);
            if (take(static_cast<const uint8_t*>(value)) != 0) return -1;
            if (++sinceCheck >= kStopCheckEvery)
            {
                sinceCheck = 0;
                if (stopped(s)) return failStopped();
            }
        }
        if (f < 0) return -1;
    }
}

// The posting list of one gram: (row id, the ordinal at which a match of the
// whole query would start, i.e. the gram's ordinal minus its offset in the
// query), for the values in the wanted fields; sorted by row id and that
// ordinal. *out is null when the gram is absent.
int gramList(FtSearch* s, int type, const void* gram, int offset, const short* fields, RowList** out)
{
    *out = nullptr;
    const FtContext* ft = s->ft;
    const int W = ft->rowidWidth;
    const int P = ft->positionWidth;
    const int capacity = type == BTS_PREFIX ? kPrefixListCapacity : kGramListCapacity;
    RowList* list = rowlist_make(W, 4, capacity, capacity, 0, nullptr, nullptr, nullptr, &s->stop);
    if (list == nullptr) return -1;
    uint8_t item[16];
    const int rc = walkValues(s, type, gram, [&](const uint8_t* value) {
        const uint32_t position = valuePosition(value, W, P);
        if (!fieldWanted(fields, static_cast<int>(position & 0xF))) return 0;
        const int64_t start = static_cast<int64_t>(position >> 4) - offset;
        if (start < 1) return 0;  // the query would begin before the text
        const uint32_t ordinal = static_cast<uint32_t>(start);
        std::memcpy(item, value, static_cast<size_t>(W));
        std::memcpy(item + W, &ordinal, 4);
        return rowlist_add(list, item);
    });
    if (rc != 0 || sortList(s, list, rowlist_sort_by_rowid_payload) != 0)
    {
        rowlist_free(list);
        return -1;
    }
    if (list->count == 0)
    {
        rowlist_free(list);
        return 0;
    }
    *out = list;
    return 0;
}

// Replaces the result by the distinct row ids of a list sorted by row id.
int takeRows(FtSearch* s, const RowList* list)
{
    const int W = s->ft->rowidWidth;
    RowList* result = rowlist_make(W, 0, list->count, 0, ROWLIST_SORTED);
    if (result == nullptr) return -1;
    int kept = 0;
    for (int i = 0; i < list->count; ++i)
    {
        const uint8_t* id = rowlist_item(list, i);
        if (kept > 0 && std::memcmp(result->items + static_cast<size_t>(kept - 1) * W, id, static_cast<size_t>(W)) == 0)
            continue;
        std::memcpy(result->items + static_cast<size_t>(kept) * W, id, static_cast<size_t>(W));
        ++kept;
    }
    result->count = kept;
    rowlist_free(s->result);
    s->result = result;
    return 0;
}

// The grams of a query: each starts n characters after the one before; a
// last piece shorter than n is replaced by the full gram that ends with the
// query (a query shorter than n is one short gram).
struct QueryGram
{
    alignas(2) uint8_t text[kGramBuffer];
    int offset;  // characters from the start of the query
    bool shortGram;
};

int cutQuery(const FtContext* ft, const void* query, std::vector<QueryGram>& grams)
{
    const QdxCharsetOps* cs = ft->charset;
    const int n = ft->gram;
    // The start of every character.
    std::vector<const void*> starts;
    for (const void* p = query; p != nullptr && !cs->at_end(p); p = cs->next(p)) starts.push_back(p);
    const int length = static_cast<int>(starts.size());
    for (int at = 0; at < length; at += n)
    {
        QueryGram g{};
        if (length - at < n && at > 0)
        {
            g.offset = length - n;
        }
        else
        {
            g.offset = at;
            g.shortGram = length - at < n;
        }
        cs->copy_n(g.text, starts[static_cast<size_t>(g.offset)], n);
        grams.push_back(g);
    }
    return 0;
}

// ---- queries of several grams, read straight from the grams' leaf entries

// The fields a search wants as a mask of the 16 field numbers (no list: all).
uint32_t fieldMask(const short* fields)
{
    if (fields == nullptr) return 0xFFFF;
    uint32_t mask = 0;
    for (int i = 0; i < kFullTextMaxFields * 4 && fields[i] >= 0; ++i)
        if (fields[i] < 16) mask |= 1u << fields[i];
    return mask;
}

// A gram of the query as its entry in the inner tree holds it: its number of
// values, the overflow reference and the inline values.
struct GramEntry
{
    const QueryGram* gram = nullptr;
    int32_t count = 0;
    uint8_t ref[DUPSTORE_REF_SIZE] = {};
    std::vector<uint8_t> inlineValues;
};

// Whether `count` values of `width` bytes can be in the workspace's files at
// all. A search makes room for a gram's values before it reads them, so a
// count a damaged entry names is checked against what exists first.
bool countFitsFiles(BTreeContext* t, int32_t count, int width)
{
    const FileSet* fs = t->cache != nullptr ? cacheset_files(t->cache) : nullptr;
    if (fs == nullptr) return true;
    const int64_t bytes = static_cast<int64_t>(fileset_file_count(fs)) * fileset_blocks_per_file(fs)
                          * fileset_block_size(fs);
    return static_cast<int64_t>(count) * width <= bytes;
}

// Reads a gram's entry from the leaf a descent of the inner tree reaches:
// 1 found, 0 the gram is absent, 2 when the entry is not read this way (a
// caller's compare, which may call several grams equal, or a descent that
// ends past its leaf's last entry: the tree walk handles those), -1 on
// failure.
int findGram(FtSearch* s, const QueryGram& g, GramEntry* e)
{
    BTreeContext* t = s->ft->tree;
    const int N = t->inlineCount;
    const int V = t->rowidWidth;
    if (t->compare != nullptr || !t->var || N < 2) return 2;
    BtNode* leaf = new (std::nothrow) BtNode;
    if (leaf == nullptr) return fail(kNoMemory);
    BtPath path;
    uint8_t* data = nullptr;
    int rc = bt_descend(t, g.text, BT_LOWER, path, leaf, &data);
    if (rc == 0)
    {
        const int pos = path.pos[path.depth - 1];
        if (pos >= leaf->count)
            rc = 2;
        else if (bt_compare_entry(t, *leaf, pos, g.text) != 0)
            rc = 0;
        else
        {
            const uint8_t* rec = bt_prefix(t, *leaf, pos);
            const int32_t C = bt_get32(rec);
            if (C < 1 || (C > N && (t->overflow == nullptr || !countFitsFiles(t, C - N, V))))
                rc = fail(kBtDamaged);
            else
            {
                e->gram = &g;
                e->count = C;
                std::memcpy(e->ref, rec + 4, DUPSTORE_REF_SIZE);
                const uint8_t* ids = rec + BTREE_DUP_HEADER;
                e->inlineValues.assign(ids, ids + static_cast<size_t>(std::min(C, N)) * V);
                rc = 1;
            }
        }
    }
    if (data != nullptr) bt_release(t, data, false);
    delete leaf;
    return rc;
}

// The values of a found gram into out (room for its count of values), the
// inline ones first, then its overflow list in the store's order.
int gramValues(FtSearch* s, const GramEntry& e, uint8_t* out)
{
    BTreeContext* t = s->ft->tree;
    const int N = t->inlineCount;
    const size_t V = static_cast<size_t>(t->rowidWidth);
    std::memcpy(out, e.inlineValues.data(), e.inlineValues.size());
    if (e.count <= N) return 0;
    const int32_t rest = e.count - N;
    const int32_t got = dupstore_collect_raw(t->overflow, e.ref, rest, out + N * V, &s->stop);
    if (got < 0) return -1;
    if (got != rest) return fail(kBtDamaged);  // the list holds fewer values than the key counts
    return 0;
}

template <int W>
uint64_t loadRowid(const uint8_t* v)
{
    if constexpr (W == 2)
        return get16(v);
    else if constexpr (W == 4)
    {
        uint32_t x;
        std::memcpy(&x, v, 4);
        return x;
    }
    else
    {
        uint64_t x;
        std::memcpy(&x, v, 8);
        return x;
    }
}

// A value as one number that orders as the store orders values: the row id
// above the position (the ordinal above the field number).
template <typename Key, int W, int P>
Key valueKey(const uint8_t* v)
{
    uint32_t position;
    if constexpr (P == 2)
        position = get16(v + W);
    else
        std::memcpy(&position, v + W, 4);
    return static_cast<Key>(loadRowid<W>(v)) << 32 | position;
}

// Ascending runs of a gram's values the lookups of matchGrams take at most.
constexpr size_t kMaxRuns = 64;

// The working memory of matchGrams, kept by each thread for its next search:
// the value lists of common grams are large, and memory fresh from the
// system for each search costs a page fault per page. Beyond kKeepBytes a
// buffer is let go after the search.
constexpr size_t kKeepBytes = size_t{16} << 20;
// Marks an entry of the row table of matchGrams without a key.
constexpr uint32_t kNoKey = 0xFFFFFFFF;
// The row ids a row table of matchGrams may span: up to 8 per key or up to
// kMinTableRows, whichever is more, and never more than kMaxTableRows (16 MB
// of table). Keys spread wider are matched without the table.
constexpr uint64_t kMinTableRows = uint64_t{1} << 20;
constexpr uint64_t kMaxTableRows = uint64_t{1} << 22;
// Leaves the elements a resize adds uninitialised: the keys are written
// before they are read, and zeroing a gram's worth of them first is waste.
template <typename T>
struct UninitAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename Key>
using KeyVector = std::vector<Key, UninitAllocator<Key>>;

template <typename Key>
struct MatchScratch
{
    std::vector<uint8_t> values;
    KeyVector<Key> keys;
    std::vector<uint8_t> hit;
    std::vector<size_t> runs;
    // Per row id from the lowest row of the keys: the index of the row's
    // first key, kNoKey for none. Every entry is kNoKey between uses.
    std::vector<uint32_t> table;
};
// Not inlined: inlined, the compiler may look the thread's copy up again at
// each use inside the loops instead of keeping its address.
template <typename Key>
[[gnu::noinline]] MatchScratch<Key>& matchScratch()
{
    thread_local MatchScratch<Key> scratch;
    return scratch;
}
template <typename Key>
struct ScratchTrim
{
    MatchScratch<Key>& scratch;
    ~ScratchTrim()
    {
        if (scratch.values.capacity() > kKeepBytes) std::vector<uint8_t>().swap(scratch.values);
        if (scratch.keys.capacity() * sizeof(Key) > kKeepBytes) KeyVector<Key>().swap(scratch.keys);
        if (scratch.hit.capacity() > kKeepBytes) std::vector<uint8_t>().swap(scratch.hit);
        if (scratch.table.capacity() * sizeof(uint32_t) > kKeepBytes) std::vector<uint32_t>().swap(scratch.table);
    }
};

// Makes the result the distinct row ids of count match keys in ascending
// order.
template <typename Key, int W>
int setResult(FtSearch* s, const Key* keys, size_t count)
{
    RowList* result = rowlist_make(W, 0, static_cast<int>(std::max<size_t>(count, 1)), 0, ROWLIST_SORTED);
    if (result == nullptr) return -1;
    int kept = 0;
    uint64_t previous = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const uint64_t id = static_cast<uint64_t>(keys[i] >> 32);
        if (kept > 0 && id == previous) continue;
        std::memcpy(result->items + static_cast<size_t>(kept) * W, &id, W);
        previous = id;
        ++kept;
    }
    result->count = kept;
    rowlist_free(s->result);
    s->result = result;
    return 0;
}

// Keeps the keys whose hit flag is set, in their order; false when none is
// left.
template <typename Keys>
bool keepHits(Keys& keys, const std::vector<uint8_t>& hit)
{
    size_t kept = 0;
    for (size_t j = 0; j < keys.size(); ++j)
        if (hit[j] != 0) keys[kept++] = keys[j];
    keys.resize(kept);
    return kept != 0;
}

// Keeps the rows in which every gram of the query occurs at its offset from
// one common start ordinal. The key of a match is the value of its first gram
// moved back to the start: the row id above (start ordinal, field). All grams
// of a match lie in one field (the grams of a query follow each other without
// a gap, and two ordinals without grams part the fields), so the gram at
// offset o holds, for each match, exactly the value key + (o << 4).
// The gram with the fewest values gives the first keys, sorted. Each further
// gram keeps the keys whose value it holds: when the keys are few against its
// values, its values are cut into their ascending runs (the chain store
// orders ids within each block only) and each key is looked up by binary
// search in every run; otherwise its values are merged against the keys, a
// value out of order being looked up among the keys instead.
//
// within (or null): a list of distinct row ids in ascending order; the first
// gram then gives keys only in those rows, when their span suits the row
// table (*filtered tells whether it did).
template <typename Key, int W, int P>
int matchGrams(FtSearch* s, std::vector<GramEntry>& grams, const short* fields, const RowList* within,
               bool* filtered)
{
    constexpr size_t V = W + P;
    constexpr uint64_t kTopPosition = P == 2 ? 0xFFFF : 0xFFFFFFFF;
    const uint32_t mask = fieldMask(fields);
    MatchScratch<Key>& scratch = matchScratch<Key>();
    const ScratchTrim<Key> trim{scratch};
    // Room for the values of the largest gram (the last one).
    std::vector<uint8_t>& values = scratch.values;
    const size_t room = static_cast<size_t>(grams.back().count) * V;
    if (values.size() < room) values.resize(room);
    KeyVector<Key>& keys = scratch.keys;
    std::vector<uint8_t>& hit = scratch.hit;
    std::vector<size_t>& runs = scratch.runs;
    keys.clear();
    auto at = [&values](size_t i) { return valueKey<Key, W, P>(values.data() + i * V); };
    auto rowOf = [](Key k) { return static_cast<uint64_t>(k >> 32); };
    for (size_t gi = 0; gi < grams.size(); ++gi)
    {
        if (stopped(s)) return failStopped();
        if (gramValues(s, grams[gi], values.data()) != 0) return -1;
        const uint32_t offset = static_cast<uint32_t>(grams[gi].gram->offset);
        const Key shift = static_cast<Key>(offset) << 4;
        const size_t n = static_cast<size_t>(grams[gi].count);
        if (gi == 0)
        {
            keys.resize(n);
            size_t used = 0;
            bool sorted = true;
            // The rows of within marked in the row table (entry 0).
            std::vector<uint32_t>& table = scratch.table;
            uint64_t baseRow = 0;
            uint64_t span = 0;
            if (within != nullptr && within->count > 0 && within->itemSize == W)
            {
                baseRow = loadRowid<W>(rowlist_item(within, 0));
                // Compared before adding 1, which would wrap for the widest span.
                span = loadRowid<W>(rowlist_item(within, within->count - 1)) - baseRow;
                if (span++ < kMaxTableRows
                    && span <= std::max<uint64_t>(kMinTableRows, 8 * static_cast<uint64_t>(within->count)))
                {
                    if (table.size() < span) table.resize(static_cast<size_t>(span), kNoKey);
                    for (int j = 0; j < within->count; ++j)
                        table[static_cast<size_t>(loadRowid<W>(rowlist_item(within, j)) - baseRow)] = 0;
                    *filtered = true;
                }
                else
                    span = 0;
            }
            const uint32_t* inWithin = table.data();
            Key* key = keys.data();
            const uint8_t* v = values.data();
            for (size_t i = 0; i < n; ++i, v += V)
            {
                if (span != 0)
                {
                    // A row within leaves out: its position is not even read.
                    const uint64_t d = loadRowid<W>(v) - baseRow;
                    if (d >= span || inWithin[static_cast<size_t>(d)] == kNoKey) continue;
                }
                const Key value = valueKey<Key, W, P>(v);
                const auto position = static_cast<uint32_t>(value);
                // A field not wanted, or the query would begin before the text.
                if ((mask >> (position & 0xF) & 1) == 0 || (position >> 4) <= offset) continue;
                const Key k = value - shift;
                if (used > 0 && k <= key[used - 1]) sorted = false;
                key[used++] = k;
            }
            if (span != 0)
                for (int j = 0; j < within->count; ++j)
                    table[static_cast<size_t>(loadRowid<W>(rowlist_item(within, j)) - baseRow)] = kNoKey;
            keys.resize(used);
            if (!sorted)
            {
                std::sort(keys.begin(), keys.end());
                keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            }
            if (keys.empty()) return 0;
            continue;
        }
        const size_t m = keys.size();
        hit.assign(m, 0);
        // The rows of the keys span few enough row ids for a table: each
        // value finds the keys of its row at once, in whatever order the
        // values come.
        const uint64_t baseRow = rowOf(keys.front());
        const uint64_t last = rowOf(keys.back()) - baseRow;
        const uint64_t span = last + 1;
        if (last < kMaxTableRows && span <= std::max<uint64_t>(kMinTableRows, 8 * static_cast<uint64_t>(m)))
        {
            std::vector<uint32_t>& table = scratch.table;
            if (table.size() < span) table.resize(static_cast<size_t>(span), kNoKey);
            for (size_t j = m; j-- > 0;) table[static_cast<size_t>(rowOf(keys[j]) - baseRow)] = static_cast<uint32_t>(j);
            // Plain pointers: the byte stores into hit would otherwise make
            // the compiler reload the vectors' data at every value.
            const uint32_t* rowKey = table.data();
            const Key* key = keys.data();
            uint8_t* hits = hit.data();
            const uint8_t* v = values.data();
            for (size_t i = 0; i < n; ++i, v += V)
            {
                const uint64_t d = loadRowid<W>(v) - baseRow;
                if (d >= span) continue;
                size_t j = rowKey[static_cast<size_t>(d)];
                if (j == kNoKey) continue;
                const Key value = valueKey<Key, W, P>(v);
                if ((static_cast<uint32_t>(value) >> 4) <= offset) continue;  // no match starts before the text
                const Key k = value - shift;
                // The row's keys ascend and the next row's keys lie above k.
                while (j < m && key[j] < k) ++j;
                if (j < m && key[j] == k) hits[j] = 1;
            }
            for (size_t j = 0; j < m; ++j) table[static_cast<size_t>(rowOf(keys[j]) - baseRow)] = kNoKey;
            if (!keepHits(keys, hit)) return 0;
            continue;
        }
        // The runs, when the keys are few enough for lookups to pay.
        runs.clear();
        if (m * 8 < n)
        {
            runs.push_back(0);
            Key previous = at(0);
            for (size_t i = 1; i < n; ++i)
            {
                const Key value = at(i);
                if (value < previous)
                {
                    if (runs.size() == kMaxRuns) break;
                    runs.push_back(i);
                }
                previous = value;
            }
            if (runs.size() == kMaxRuns || m * runs.size() * 8 >= n) runs.clear();
        }
        if (!runs.empty())
        {
            runs.push_back(n);
            for (size_t r = 0; r + 1 < runs.size(); ++r)
            {
                size_t low = runs[r];
                const size_t end = runs[r + 1];
                for (size_t j = 0; j < m && low < end; ++j)
                {
                    if ((static_cast<uint64_t>(keys[j]) & 0xFFFFFFFF) + (offset << 4) > kTopPosition) continue;
                    const Key want = keys[j] + shift;
                    // The first value of the run at or above want.
                    size_t high = end;
                    while (low < high)
                    {
                        const size_t mid = low + (high - low) / 2;
                        if (at(mid) < want)
                            low = mid + 1;
                        else
                            high = mid;
                    }
                    if (low < end && at(low) == want) hit[j] = 1;
                }
            }
        }
        else
        {
            const Key first = keys.front();
            const Key back = keys.back();
            size_t j = 0;  // every key before j is below last
            Key last = 0;
            for (size_t i = 0; i < n; ++i)
            {
                const Key value = at(i);
                if ((static_cast<uint32_t>(value) >> 4) <= offset) continue;  // no match starts before the text
                const Key k = value - shift;
                if (k < first || k > back) continue;
                if (k >= last)
                {
                    last = k;
                    while (keys[j] < k) ++j;  // stops at the last key at the latest
                    if (keys[j] == k) hit[j] = 1;
                }
                else
                {
                    const auto found = std::lower_bound(keys.begin(), keys.end(), k);
                    if (*found == k) hit[static_cast<size_t>(found - keys.begin())] = 1;
                }
            }
        }
        if (!keepHits(keys, hit)) return 0;
    }
    return setResult<Key, W>(s, keys.data(), keys.size());
}

// The full grams of a query of more than n characters at every offset, 0 to
// length - n.
void everyGram(const FtContext* ft, const void* query, std::vector<QueryGram>& grams)
{
    const QdxCharsetOps* cs = ft->charset;
    std::vector<const void*> starts;
    for (const void* p = query; p != nullptr && !cs->at_end(p); p = cs->next(p)) starts.push_back(p);
    for (size_t at = 0; at + static_cast<size_t>(ft->gram) <= starts.size(); ++at)
    {
        QueryGram g{};
        g.offset = static_cast<int>(at);
        cs->copy_n(g.text, starts[at], ft->gram);
        grams.push_back(g);
    }
}

// A query of several grams through matchGrams: 1 when done (the result set),
// 2 when a gram's entry is not read straight from its leaf (the caller then
// takes the tree walk), -1 on failure.
//
// Any set of the query's grams that covers each of its characters finds the
// same rows: the first and the last gram, and no two grams taken one after
// the other more than n characters apart. Every gram of the query is looked
// up, and the cover with the fewest values in all is taken (a shortest path
// over the offsets), which passes over common grams where rarer ones overlap
// them.
int directSearch(FtSearch* s, const void* text, const short* fields, const RowList* within, bool* filtered)
{
    std::vector<QueryGram> query;
    everyGram(s->ft, text, query);
    const size_t count = query.size();
    if (count < 2) return 2;
    std::vector<GramEntry> found(count);
    for (size_t i = 0; i < count; ++i)
    {
        const int r = findGram(s, query[i], &found[i]);
        if (r < 0) return -1;
        if (r == 2) return 2;
        if (r == 0) return 1;  // a gram that is absent: no row holds the query
    }
    // total[i]: the fewest values of a cover of the query up to gram i that
    // takes gram i; from[i] the gram taken before it.
    const size_t n = static_cast<size_t>(s->ft->gram);
    std::vector<int64_t> total(count);
    std::vector<size_t> from(count, 0);
    total[0] = found[0].count;
    for (size_t i = 1; i < count; ++i)
    {
        size_t best = i - 1;
        for (size_t p = i > n ? i - n : 0; p < i - 1; ++p)
            if (total[p] < total[best]) best = p;
        total[i] = total[best] + found[i].count;
        from[i] = best;
    }
    // The rarest gram joins the cover when it is not in it: it costs few
    // values and leaves few keys for the larger grams to be matched against.
    size_t rarest = 0;
    for (size_t i = 1; i < count; ++i)
        if (found[i].count < found[rarest].count) rarest = i;
    std::vector<GramEntry> grams;
    bool hasRarest = false;
    for (size_t i = count - 1;; i = from[i])
    {
        hasRarest = hasRarest || i == rarest;
        grams.push_back(std::move(found[i]));
        if (i == 0) break;
    }
    if (!hasRarest) grams.push_back(std::move(found[rarest]));
    std::stable_sort(grams.begin(), grams.end(),
                     [](const GramEntry& a, const GramEntry& b) { return a.count < b.count; });
    const int W = s->ft->rowidWidth;
    const int P = s->ft->positionWidth;
    int rc;
    if (W == 2)
        rc = P == 2 ? matchGrams<uint64_t, 2, 2>(s, grams, fields, within, filtered)
                    : matchGrams<uint64_t, 2, 4>(s, grams, fields, within, filtered);
    else if (W == 4)
        rc = P == 2 ? matchGrams<uint64_t, 4, 2>(s, grams, fields, within, filtered)
                    : matchGrams<uint64_t, 4, 4>(s, grams, fields, within, filtered);
    else
        rc = P == 2 ? matchGrams<unsigned __int128, 8, 2>(s, grams, fields, within, filtered)
                    : matchGrams<unsigned __int128, 8, 4>(s, grams, fields, within, filtered);
    return rc < 0 ? -1 : 1;
}

int distinctRows(FtSearch* s, int type, const void* operand, int offset, const short* fields);

// Keeps the rows of the result that within (distinct row ids, ascending)
// holds.
int restrictResult(FtSearch* s, const RowList* within)
{
    if (s->result->count == 0) return 0;
    RowList* both = nullptr;
    if (rowlist_intersect(s->result, within, &both) != 0) return -1;
    if (both == nullptr)
    {
        s->result->count = 0;
        return 0;
    }
    rowlist_free(s->result);
    s->result = both;
    return 0;
}

int textSearchAll(FtSearch* s, const void* query, const short* fields, const RowList* within, bool* filtered);

// The rows holding the query; with within (or null) only those of its rows.
int textSearch(FtSearch* s, const void* query, const short* fields, const RowList* within = nullptr)
{
    bool filtered = false;
    const int rc = textSearchAll(s, query, fields, within, &filtered);
    if (rc != 0 || within == nullptr || filtered) return rc;
    return restrictResult(s, within);
}

int textSearchAll(FtSearch* s, const void* query, const short* fields, const RowList* within, bool* filtered)
{
    std::vector<QueryGram> grams;
    cutQuery(s->ft, query, grams);
    if (grams.empty()) return 0;  // an empty query finds nothing
    // A query of one gram wants only the rows that hold it: no ordinals to
    // match up.
    if (grams.size() == 1)
        return distinctRows(s, grams[0].shortGram ? BTS_PREFIX : BTS_EQUAL, grams[0].text, grams[0].offset, fields);
    const int direct = directSearch(s, query, fields, within, filtered);
    if (direct != 2) return direct < 0 ? -1 : 0;
    RowList* current = nullptr;
    for (const QueryGram& g : grams)
    {
        if (stopped(s))
        {
            rowlist_free(current);
            return failStopped();
        }
        RowList* next = nullptr;
        if (gramList(s, g.shortGram ? BTS_PREFIX : BTS_EQUAL, g.text, g.offset, fields, &next) != 0)
        {
            rowlist_free(current);
            return -1;
        }
        if (next == nullptr)
        {
            rowlist_free(current);
            return 0;
        }
        if (current == nullptr)
        {
            current = next;
            continue;
        }
        RowList* both = nullptr;
        if (rowlist_intersect_in_place(current, next, &both) != 0)
        {
            KeepCode keep;
            rowlist_free(current);
            rowlist_free(next);
            return -1;
        }
        current = both;
        if (current == nullptr) return 0;
    }
    const int rc = takeRows(s, current);
    rowlist_free(current);
    return rc;
}

// The distinct row ids, ascending, of the values of the keys a search of a
// type and operand delivers (BTS_ALL: every key) whose field is wanted and
// whose ordinal is above offset. A row's values of one key lie together, so
// a row id equal to the one before is passed over at once; the list is
// sorted and reduced whenever it has doubled, so that it stays near the
// number of rows.
int distinctRows(FtSearch* s, int type, const void* operand, int offset, const short* fields)
{
    const int W = s->ft->rowidWidth;
    const int P = s->ft->positionWidth;
    RowList* list = rowlist_make(W, 0, kGramListCapacity, kGramListCapacity, 0, nullptr, nullptr, nullptr, &s->stop);
    if (list == nullptr) return -1;
    int reduceAt = 1 << 20;
    const bool all = type == BTS_ALL;
    int rc = walkValues(s, type, operand, [&](const uint8_t* value) {
        if (!all)
        {
            const uint32_t position = valuePosition(value, W, P);
            if (!fieldWanted(fields, static_cast<int>(position & 0xF))) return 0;
            if (static_cast<int64_t>(position >> 4) - offset < 1) return 0;  // the query would begin before the text
        }
        if (list->count > 0
            && std::memcmp(rowlist_item(list, list->count - 1), value, static_cast<size_t>(W)) == 0)
            return 0;
        if (rowlist_add(list, value) != 0) return -1;
        if (list->count < reduceAt) return 0;
        if (sortList(s, list, rowlist_sort_unflagged) != 0) return -1;
        dedupeSorted(list);
        reduceAt = std::max(reduceAt, list->count * 2);
        return 0;
    });
    if (rc == 0) rc = sortList(s, list, rowlist_sort_unflagged);
    if (rc == 0) rc = takeRows(s, list);
    rowlist_free(list);
    return rc;
}

// Every row id of every gram, distinct and ascending.
int allRows(FtSearch* s) { return distinctRows(s, BTS_ALL, nullptr, 0, nullptr); }

int searchStart(void* state, int mode, const void* bound1, const void*, const short* fields)
{
    FtSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    s->result->count = 0;
    s->index = -1;
    s->fresh = false;
    s->direction = 0;
    if (stopped(s)) return failStopped();
    if (applyPending(s->ft) != 0) return -1;
    if (mode == BTS_ALL) return allRows(s);
    if (bound1 == nullptr) return fail(kBadArgument);
    return textSearch(s, bound1, fields);
}

int nextKey(void* state)
{
    FtSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    const int count = s->result->count;
    if (s->direction == 0)
        s->index = std::min(s->index + 1, count);
    else
        s->index = std::max(s->index - 1, -1);
    s->fresh = s->index >= 0 && s->index < count;
    return s->fresh ? 1 : 0;
}

int reposition(void* state, int where)
{
    FtSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    if (where == 2)
    {
        s->index = -1;
        s->direction = 0;
    }
    else if (where == 3)
    {
        s->index = s->result->count;
        s->direction = 1;
    }
    else
        return fail(kBadArgument);
    s->fresh = false;
    return 0;
}

// The row at the index, once after each move of the index: a second fetch,
// also after a change of direction, gives 0 so that the cursor moves on.
int nextRowid(void* state, const void** rowid, int* width)
{
    FtSearch* s = search(state);
    if (s == nullptr || rowid == nullptr || width == nullptr) return fail(kMissing);
    if (!s->fresh || s->index < 0 || s->index >= s->result->count) return 0;
    s->fresh = false;
    *rowid = rowlist_item(s->result, s->index);
    *width = s->ft->rowidWidth;
    return 1;
}

int unused(void*) { return fail(kNotSupported); }

int flushPending(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return fail(kMissing);
    return applyPending(ft);
}
int getKey(void*, void*, int, int) { return fail(kNotSupported); }

int setDirection(void* state, int direction)
{
    FtSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    s->direction = direction != 0 ? 1 : 0;
    return 0;
}

// The number of values of the query's rarest gram, 0 when a gram is absent,
// -1 when the query is shorter than a gram or its grams are not read from
// their leaves.
int64_t rarestGram(FtSearch* s, const void* query)
{
    std::vector<QueryGram> grams;
    everyGram(s->ft, query, grams);
    if (grams.empty()) return -1;
    int64_t fewest = -1;
    for (const QueryGram& g : grams)
    {
        GramEntry e;
        const int r = findGram(s, g, &e);
        if (r < 0 || r == 2) return -1;
        if (r == 0) return 0;
        if (fewest < 0 || e.count < fewest) fewest = e.count;
    }
    return fewest;
}

const KindMethods kMethods = {
    .create = create,
    .exportDump = exportDump,
    .importDump = importDump,
    .drop = drop,
    .clear = clear,
    .open = openIndex,
    .close = closeIndex,
    .setCompare = setCompare,
    .insert = insert,
    .remove = removeRow,
    .removeIds = removeIds,
    .updateMetadata = updateMetadata,
    .searchNew = searchNew,
    .searchStart = searchStart,
    .searchFree = searchFree,
    .searchInterrupt = searchInterrupt,
    .nextKey = nextKey,
    .reposition = reposition,
    .nextRowid = nextRowid,
    .unused = unused,
    .getKey = getKey,
    .setDirection = setDirection,
    .flushPending = flushPending,
};
} // namespace

const KindMethods& fulltext_index_methods() { return kMethods; }

int64_t fulltext_search_estimate(void* state, const void* query)
{
    FtSearch* s = search(state);
    if (s == nullptr || query == nullptr) return -1;
    const int code = last_error();
    // A removal kept back is carried out by the search that follows, which
    // reports its failure; until then there is no estimate.
    {
        const LockGuard hold(LockId::BlockStore);
        if (s->ft->pending.active) return -1;
    }
    const int64_t r = rarestGram(s, query);
    if (r < 0) set_error(code);  // an estimate that is not there is no failure
    return r;
}

int fulltext_search_start_within(void* state, const void* query, const short* fields, const RowList* within)
{
    FtSearch* s = search(state);
    if (s == nullptr || within == nullptr) return fail(kMissing);
    s->result->count = 0;
    s->index = -1;
    s->fresh = false;
    s->direction = 0;
    if (stopped(s)) return failStopped();
    if (query == nullptr) return fail(kBadArgument);
    if (applyPending(s->ft) != 0) return -1;
    if (within->count == 0) return 0;
    return textSearch(s, query, fields, within);
}

const RowList* fulltext_search_result(void* state)
{
    FtSearch* s = search(state);
    return s != nullptr ? s->result : nullptr;
}

BTreeContext* fulltext_index_inner_tree(void* ctx)
{
    FtContext* ft = context(ctx);
    if (ft == nullptr) return nullptr;
    // A tree that is looked at holds no removal kept back.
    if (applyPending(ft) != 0) return nullptr;
    return ft->tree;
}
} // namespace qdx
