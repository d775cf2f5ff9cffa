#include "index_meta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "btree_internal.h"
#include "cache.h"
#include "driver.h"
#include "dump_file.h"
#include "error.h"
#include "fileset.h"
#include "heap.h"
#include "locks.h"
#include "tuning.h"
#include "workspace.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kMissing = 50101;
constexpr int kDamaged = 50109;
constexpr int kTypeNotAllowed = 150005;
constexpr int kNotFound = 150012;
constexpr int kTooLong = 150013;
constexpr int kBadSize = 150016;
constexpr int kBadDump = 180004;
constexpr int kNotSupported = 180011;
constexpr int kNotMetadata = 180104;

constexpr int kInnerRowidWidth = 4;  // a heap address
constexpr char kInnerSuffix[] = "_sysmt";
// A record's length field is 16 bits wide.
constexpr int kMaxDumpRecord = 65535;

static_assert(kCatalogRecordSize + sizeof(HeapDesc) == kMetaDescriptorSize, "descriptor layout");

int fail(int code)
{
    set_error(code);
    return -1;
}

// The open metadata index.
struct MetaContext
{
    CacheSet* cache = nullptr;
    int32_t owner = 0;            // index number: owner tag of every block
    int32_t descriptorBlock = 0;
    int dataType = 0;             // low byte of the index's data type
    bool serial = false;          // data type 15: the index numbers its keys
    QdxCatalogRecord inner{};     // the inner tree's record, as stored
    HeapDesc heap{};
    BTreeContext* tree = nullptr;
    // Serial indexes: the largest key present, kept while known. The context
    // is the only writer of its tree while the index is open (the index lock
    // is exclusive), so every change passes here: an insert raises it, a
    // delete or a clear makes it unknown and the next insert reads it again.
    bool largestKnown = false;
    uint32_t largest = 0;
    // The descriptor block does not hold the heap descriptor and the inner
    // record as they stand: its write at the end of a change failed (the
    // block could not be read into the cache). Written again at the next
    // change's end, before a sync and before the index is closed, so that
    // what the files hold names the records and the tree root the index uses.
    bool descriptorPending = false;
};

// One search: the inner tree's state and the buffer the records are read into.
struct MetaSearch
{
    MetaContext* meta = nullptr;
    BTreeSearchState* state = nullptr;
    uint8_t* record = nullptr;
    int recordSize = 0;
};

MetaContext* meta(void* ctx) { return static_cast<MetaContext*>(ctx); }

// Every change this kind makes to its inner tree is counted in the tree's
// kindWrites (before it is made), so that its walks may read ahead: a walk
// steps over a leaf in a copy of it while neither that count nor the tree's
// layout count moved (btree_search_read_ahead).
void counted(MetaContext* m)
{
    if (m->tree != nullptr) ++m->tree->kindWrites;
}
MetaSearch* search(void* state) { return static_cast<MetaSearch*>(state); }

uint32_t getAddress(const void* p)
{
    uint32_t a;
    std::memcpy(&a, p, 4);
    return a;
}

// The inner tree's record made from the index's record.
QdxCatalogRecord innerRecord(const QdxCatalogRecord& outer)
{
    QdxCatalogRecord r = outer;
    r.def.kind = 0;
    // One address per key: the keys of the inner tree are unique.
    r.def.inlineCount = 1;
    r.def.overflowParam = 0;
    r.def.rowidWidth = kInnerRowidWidth;
    r.def.overflowStore = 0;
    if ((r.def.dataType & 0xFF) == QDX_DT_SERIAL)
        r.def.dataType = static_cast<int16_t>((r.def.dataType & ~0xFF) | QDX_DT_UI32);
    r.secondaryWidth = 0;
    r.fieldCount = 1;
    r.root = 0;
    r.overflow = 0;
    // The name with the suffix, cut where the name field ends.
    std::memset(r.name, 0, sizeof r.name);
    const size_t length = strnlen(outer.name, kCatalogNameSize - 1);
    const size_t suffix = sizeof kInnerSuffix - 1;
    const size_t keep = std::min(length, static_cast<size_t>(kCatalogNameSize - 1) - suffix);
    std::memcpy(r.name, outer.name, keep);
    std::memcpy(r.name + keep, kInnerSuffix, suffix);
    return r;
}

// Writes the inner record and the heap descriptor into the descriptor block.
// A change that kept the heap's ends, lists and count and the inner tree's
// root (most in-place record updates) leaves the block as it stands: it is
// given back unchanged and not marked for writing.
int writeDescriptor(CacheSet* cs, int32_t owner, int32_t block, const QdxCatalogRecord& inner,
                    const HeapDesc& heap)
{
    auto* d = static_cast<uint8_t*>(cache_fetch(cs, IDB, block, owner));
    if (d == nullptr) return -1;
    if (std::memcmp(d, &inner, kCatalogRecordSize) == 0
        && std::memcmp(d + kCatalogRecordSize, &heap, sizeof heap) == 0)
        return cache_release(cs, d, CACHE_UNPIN) < 0 ? -1 : 0;
    std::memcpy(d, &inner, kCatalogRecordSize);
    std::memcpy(d + kCatalogRecordSize, &heap, sizeof heap);
    return cache_release(cs, d, CACHE_WRITE) < 0 ? -1 : 0;
}

int writeDescriptor(MetaContext* m)
{
    const int rc = writeDescriptor(m->cache, m->owner, m->descriptorBlock, m->inner, m->heap);
    m->descriptorPending = rc != 0;
    return rc;
}

// Ends a change of the heap: the descriptor is written back whether or not
// the change succeeded (a failed one may have moved the heap's end or its
// free lists); a failure keeps its own code. A change that was made reports
// success even when the descriptor block could not be read for its write:
// the index answers from the change already, and the write stays pending
// (descriptorPending) for the next change, the sync or the close, which
// report it when it fails again.
int finish(MetaContext* m, int rc)
{
    if (rc == 0)
    {
        writeDescriptor(m);
        return 0;
    }
    KeepCode keep;
    writeDescriptor(m);
    return -1;
}

// A VAR key must not have more characters than the varchar length; tested
// before the heap is touched.
int checkKey(const MetaContext* m, const void* key)
{
    if (key == nullptr) return fail(150015);
    const BTreeContext* t = m->tree;
    if (t->var)
    {
        if (t->charset->char_count(key) > t->rec.def.varcharLength) return fail(kTooLong);
        if (t->charset->byte_length(key, 1) > t->maxKeyBytes) return fail(kTooLong);
    }
    return 0;
}

// The largest key of a serial index, 0 when it is empty.
int largestSerial(MetaContext* m, uint32_t* out)
{
    if (m->largestKnown)
    {
        *out = m->largest;
        return 0;
    }
    BTreeSearchState* st = btree_search_new(m->tree);
    if (st == nullptr) return -1;
    int rc = btree_search_start(st, BTS_ALL, nullptr, nullptr);
    if (rc == 0) rc = btree_reposition(st, 3);
    if (rc == 0) rc = btree_set_direction(st, 1);
    uint32_t largest = 0;
    if (rc == 0)
    {
        const int r = btree_next_key(st);
        if (r < 0)
            rc = -1;
        else if (r == 1 && btree_get_key(st, &largest, sizeof largest) != static_cast<int>(sizeof largest))
            rc = fail(kDamaged);
    }
    btree_search_free(st);
    if (rc != 0) return -1;
    *out = largest;
    m->largest = largest;
    m->largestKnown = true;
    return 0;
}

// ---- slots -----------------------------------------------------------------------

int create(QdxWorkspace* ws, QdxCatalogRecord* rec)
{
    if (ws == nullptr || rec == nullptr) return fail(kMissing);
    const int dataType = rec->def.dataType & 0xFF;
    if (dataType == QDX_DT_CHAR_VARCHAR) return fail(kTypeNotAllowed);
    // A negative length would give every key a negative size.
    if (dataType == QDX_DT_BYTE_VARCHAR
        && (rec->def.varcharLength > kMetaIndexMaxVarchar || rec->def.varcharLength < 0))
        return fail(kTooLong);
    CacheSet* cs = workspace_caches(ws);
    const int32_t owner = rec->number;

    HeapDesc heap{};
    if (heap_create(cs, owner, MDB, 2, &heap) != 0) return -1;
    QdxCatalogRecord inner = innerRecord(*rec);
    if (btree_create(ws, &inner) != 0)
    {
        KeepCode keep;
        heap_destroy(cs, owner, &heap);
        return -1;
    }
    int32_t block = 0;
    auto* d = static_cast<uint8_t*>(cache_allocate(cs, IDB, owner, &block));
    if (d != nullptr)
    {
        std::memcpy(d, &inner, kCatalogRecordSize);
        std::memcpy(d + kCatalogRecordSize, &heap, sizeof heap);
    }
    if (d == nullptr || cache_release(cs, d, CACHE_WRITE) != 0)
    {
        KeepCode keep;
        btree_give_back(ws, &inner);
        heap_destroy(cs, owner, &heap);
        if (block > 0) cache_give_back(cs, IDB, block, owner);
        return -1;
    }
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
    auto* m = new (std::nothrow) MetaContext;
    if (m == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    m->cache = workspace_caches(ws);
    m->owner = idx->rec.number;
    m->descriptorBlock = idx->rec.root;
    m->dataType = idx->rec.def.dataType & 0xFF;
    m->serial = m->dataType == QDX_DT_SERIAL;
    // A tree made with its index has its root in the block just before the
    // descriptor, and a first search reads that root next: when both lie in
    // one file, one device read brings both. Not when the cache holds the
    // descriptor already (an index opened again).
    if (m->descriptorBlock > 1 && !cache_holds_block(m->cache, IDB, m->descriptorBlock))
        fileset_preread(cacheset_files(m->cache), IDB, m->descriptorBlock - 1, 2);
    const auto* d = m->descriptorBlock > 0
                        ? static_cast<const uint8_t*>(cache_fetch(m->cache, IDB, m->descriptorBlock, m->owner))
                        : nullptr;
    if (d == nullptr)
    {
        if (m->descriptorBlock <= 0) set_error(kMissing);
        delete m;
        return nullptr;
    }
    std::memcpy(&m->inner, d, kCatalogRecordSize);
    std::memcpy(&m->heap, d + kCatalogRecordSize, sizeof m->heap);
    cache_release(m->cache, const_cast<uint8_t*>(d), CACHE_UNPIN);
    // The descriptor comes from a file: it must describe the inner tree this
    // index makes (one 4-byte address per key, keys of the index's type).
    const QdxCatalogRecord expected = innerRecord(idx->rec);
    const IndexDefinition& got = m->inner.def;
    if (got.kind != 0 || got.inlineCount != 1 || got.overflowParam != 0 || got.rowidWidth != kInnerRowidWidth
        || got.dataType != expected.def.dataType || got.varcharLength != expected.def.varcharLength
        || m->inner.secondaryWidth != 0 || m->inner.number != m->owner || m->inner.root <= 0
        || m->heap.blockKind != MDB)
    {
        set_error(kDamaged);
        delete m;
        return nullptr;
    }
    m->tree = btree_open(ws, &m->inner);
    if (m->tree == nullptr)
    {
        delete m;
        return nullptr;
    }
    return m;
}

void closeIndex(void* ctx)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr) return;
    btree_close(m->tree);
    delete m;
}

int drop(void* ctx)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr) return fail(kMissing);
    m->largestKnown = false;
    // The descriptor block goes with the index: nothing is written to it.
    m->descriptorPending = false;
    counted(m);
    // Each part goes also when one before it failed, and the first failure
    // is returned: nothing names any of them once the index is dropped.
    FirstFailure first;
    first.note(btree_drop(m->tree));
    first.note(heap_destroy(m->cache, m->owner, &m->heap));
    first.note(cache_free_block(m->cache, IDB, m->descriptorBlock, m->owner));
    return first.result();
}

int clear(void* ctx)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr) return fail(kMissing);
    m->largestKnown = false;
    counted(m);
    // The keys go first: a tree whose clear fails may keep its keys, which
    // must not be left naming the records of a heap cleared under them. So
    // the heap is cleared only after a clear of the tree that succeeded; a
    // tree emptied by a clear that failed part-way, like a heap whose clear
    // fails after the keys went, leaves records no key names (until the next
    // clear).
    int rc = btree_clear(m->tree);
    if (rc == 0) rc = heap_clear(m->cache, m->owner, &m->heap);
    // The heap descriptor changed in any case.
    return finish(m, rc);
}

int setCompare(void* ctx, QdxCompareFn compare, QdxConvertFn convert)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr) return fail(kMissing);
    return btree_set_compare(m->tree, compare, convert);
}

// The heap address the inner tree files key under: 1 with *address, 0 when
// the key is absent or cannot be looked up.
int filedAddress(MetaContext* m, const void* key, uint32_t* address)
{
    uint8_t found[kInnerRowidWidth];
    if (btree_lookup(m->tree, key, found) != 0) return 0;
    *address = getAddress(found);
    return 1;
}

// Stores the record, assigns a serial key (written to *key) and enters the
// key with the record's address. A failed entry frees the record again once
// the key is known not to name it: an insert whose leaf write failed has
// filed the key all the same (the leaf stays dirty for a later write), and
// while the tree cannot be read the record is kept rather than freed under a
// key that may name it.
int insertRecord(MetaContext* m, void* key, const void* record, int size)
{
    if (size <= 0) return fail(kBadSize);
    if (record == nullptr) return fail(kMissing);
    if (checkKey(m, key) != 0) return -1;
    uint32_t serial = 0;
    if (m->serial)
    {
        if (largestSerial(m, &serial) != 0) return -1;
        ++serial;
    }
    const uint32_t address = heap_insert(m->cache, m->owner, &m->heap, record, size);
    if (address == 0) return finish(m, -1);
    const void* treeKey = key;
    if (m->serial) treeKey = &serial;
    counted(m);
    int rc = btree_insert(m->tree, treeKey, &address);
    if (rc != 0)
    {
        KeepCode keep;
        m->largestKnown = false;
        uint32_t filed = 0;
        const int found = filedAddress(m, treeKey, &filed);
        if (found == 1 ? filed != address : last_error() == kNotFound)
            heap_delete(m->cache, m->owner, &m->heap, address);
    }
    else if (m->serial)
    {
        std::memcpy(key, &serial, sizeof serial);
        // (1 past 0xFFFFFFFF is 0, which leaves the largest where it is.)
        if (serial > m->largest) m->largest = serial;
    }
    return finish(m, rc);
}

int insert(void* ctx, const void* const* keys, const void* value, int size, void*, int)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr || keys == nullptr) return fail(kMissing);
    // A serial key is the caller's own storage: the assigned number goes back there.
    return insertRecord(m, const_cast<void*>(keys[0]), value, size);
}

// Removes the key, then frees its record: a record is freed only once no key
// names it. A key delete that failed part-way may have removed the key all
// the same (a leaf whose write failed keeps the change): its record is then
// freed too, or nothing would name it; while the tree cannot be read the
// record stays. A record that could not be freed (its block could not be
// read; nothing changed) gets its key back for the same reason. The first
// failure is reported.
int removeKey(void* ctx, const void* const* keys, const void*, void*, int)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr || keys == nullptr) return fail(kMissing);
    uint8_t address[kInnerRowidWidth];
    if (btree_lookup(m->tree, keys[0], address) != 0) return -1;
    m->largestKnown = false;
    counted(m);
    FirstFailure first;
    first.note(btree_delete(m->tree, keys[0], address));
    if (first.rc != 0)
    {
        uint32_t filed = 0;
        if (filedAddress(m, keys[0], &filed) == 1 || last_error() != kNotFound) return first.result();
    }
    const int32_t live = m->heap.recordCount;
    first.note(heap_delete(m->cache, m->owner, &m->heap, getAddress(address)));
    if (m->heap.recordCount == live)
    {
        KeepCode keep;
        counted(m);
        btree_insert(m->tree, keys[0], address);
    }
    return finish(m, first.result());
}

int removeIds(void*, const void* const*, int, void*, int) { return fail(kNotSupported); }

// An update moved the key's record from oldAddress (freed by the move) to
// newAddress, and filing the key under the new address failed part-way (a
// block that could not be read or written). What the tree holds now decides:
// - the key names the new address: the change reached the leaf and only its
//   write failed (the block stays dirty and a later write carries it), so
//   the key reaches the new record;
// - the key still names the freed old address: it is removed and filed anew
//   under the new address;
// - when the key cannot be made to name the new record, the new record is
//   freed and the key must not stay behind naming the freed old address
//   either: it is removed, and the key with its record is lost.
// While the tree cannot be read at all (the device still failing) nothing
// is known of what the key names: the new record is kept rather than freed
// under a key that may name it, and the key keeps whichever address its
// leaf holds.
// The caller reports the first failure all the same.
void afterFailedRepoint(MetaContext* m, const void* key, uint32_t oldAddress, uint32_t newAddress)
{
    uint32_t filed = 0;
    if (filedAddress(m, key, &filed) == 1 && filed == newAddress) return;
    counted(m);
    if (filedAddress(m, key, &filed) == 1 && filed == oldAddress)
    {
        uint8_t old[kInnerRowidWidth];
        std::memcpy(old, &oldAddress, sizeof oldAddress);
        btree_delete(m->tree, key, old);
    }
    if (filedAddress(m, key, &filed) == 0) btree_insert(m->tree, key, &newAddress);
    const int found = filedAddress(m, key, &filed);
    if (found == 1 && filed == newAddress) return;
    // Whether the key is absent or the tree cannot be read, a lookup says 0:
    // the new record is freed only when the key is known to be elsewhere.
    const bool known = found == 1 || last_error() == kNotFound;
    if (!known) return;
    heap_delete(m->cache, m->owner, &m->heap, newAddress);
    if (found == 1 && filed == oldAddress)
    {
        uint8_t stale[kInnerRowidWidth];
        std::memcpy(stale, &filed, sizeof filed);
        btree_delete(m->tree, key, stale);
    }
}

int updateMetadata(void* ctx, const void* const* keys, const void* record, int size, void*, int)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr || keys == nullptr) return fail(kMissing);
    if (size <= 0) return fail(kBadSize);
    if (record == nullptr) return fail(kMissing);
    uint8_t old[kInnerRowidWidth];
    if (btree_lookup(m->tree, keys[0], old) != 0) return -1;
    const uint32_t oldAddress = getAddress(old);
    const uint32_t newAddress = heap_update(m->cache, m->owner, &m->heap, oldAddress, record, size);
    int rc = newAddress == 0 ? -1 : 0;
    if (rc == 0 && newAddress != oldAddress)
    {
        // The record moved: the key now names the new address.
        counted(m);
        rc = btree_replace_rowid(m->tree, keys[0], old, &newAddress);
        if (rc != 0)
        {
            KeepCode keep;
            m->largestKnown = false;
            afterFailedRepoint(m, keys[0], oldAddress, newAddress);
        }
    }
    return finish(m, rc);
}

// ---- searches ------------------------------------------------------------------

void* searchNew(void* ctx)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr)
    {
        set_error(kMissing);
        return nullptr;
    }
    auto* s = new (std::nothrow) MetaSearch;
    if (s == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    s->meta = m;
    s->record = static_cast<uint8_t*>(std::malloc(kMetaInitialRecordBuffer));
    s->recordSize = kMetaInitialRecordBuffer;
    if (s->record == nullptr)
    {
        delete s;
        set_error(kNoMemory);
        return nullptr;
    }
    s->state = btree_search_new(m->tree);
    if (s->state != nullptr && btree_search_read_ahead(s->state) != 0)
    {
        btree_search_free(s->state);
        s->state = nullptr;
    }
    if (s->state == nullptr)
    {
        std::free(s->record);
        delete s;
        return nullptr;
    }
    return s;
}

void searchFree(void* state)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return;
    btree_search_free(s->state);
    std::free(s->record);
    delete s;
}

int searchStart(void* state, int mode, const void* bound1, const void* bound2, const short*)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    return btree_search_start(s->state, mode, bound1, bound2);
}

// A search over one address per key has no long walk to stop.
void searchInterrupt(void*) {}

int nextKey(void* state)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    return btree_next_key(s->state);
}

int reposition(void* state, int where)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    return btree_reposition(s->state, where);
}

// Delivers the current key's record (valid until the next fetch or the
// state's release) and its length.
int nextRecord(void* state, const void** out, int* length)
{
    MetaSearch* s = search(state);
    if (s == nullptr || out == nullptr || length == nullptr) return fail(kMissing);
    const void* id = nullptr;
    int width = 0;
    const int r = btree_fetch_rowid(s->state, &id, &width);
    if (r != 1) return r;
    if (width != kInnerRowidWidth) return fail(kDamaged);
    MetaContext* m = s->meta;
    const uint32_t address = getAddress(id);
    int n = 0;
    // Most records fit the state's buffer: read at once; a longer one is
    // measured by the same read and read again into a bigger buffer.
    const int first = heap_read_fit(m->cache, m->owner, &m->heap, address, s->record, s->recordSize, &n);
    if (first < 0) return -1;
    if (first != 1 && first != 3) return fail(kDamaged);
    if (n <= 0) return fail(kDamaged);
    if (first == 1)
    {
        *out = s->record;
        *length = n;
        return 1;
    }
    if (n > s->recordSize)
    {
        auto* bigger = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
        if (bigger == nullptr) return fail(kNoMemory);
        std::free(s->record);
        s->record = bigger;
        s->recordSize = n;
    }
    const int read = heap_read(m->cache, m->owner, &m->heap, address, s->record, s->recordSize, &n, nullptr);
    if (read < 0) return -1;
    // The address of a key must hold a live record.
    if (read != 1) return fail(kDamaged);
    *out = s->record;
    *length = n;
    return 1;
}

int unused(void*) { return fail(kNotSupported); }

int getKey(void* state, void* buffer, int size, int)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    return btree_get_key(s->state, buffer, size);
}

int setDirection(void* state, int direction)
{
    MetaSearch* s = search(state);
    if (s == nullptr) return fail(kMissing);
    return btree_set_direction(s->state, direction);
}

// ---- dump files -------------------------------------------------------------------

int exportDump(void* ctx, int fd, int driver)
{
    const FileDriverEntry* d = driver_at(driver);
    if (ctx == nullptr || d == nullptr) return fail(kMissing);
    DumpFileSink sink{d, fd, {}};
    if (meta_index_export(ctx, DumpWriter{&DumpFileSink::write, &sink}) != 0) return -1;
    return sink.flush();
}

// The keys of the stream are inserted with the inner tree's own compare,
// which keeps the order right also when the index already holds keys.
int importDump(void* ctx, int fd, int driver, long start, const uint32_t*)
{
    const FileDriverEntry* d = driver_at(driver);
    if (ctx == nullptr || d == nullptr) return fail(kMissing);
    const long size = drv_size(d, fd);
    if (size < 0 || start < 0) return fail(kBadDump);
    DumpFileSource src{d, fd, start, size, {}, 0};
    return meta_index_import(ctx, DumpReader{&DumpFileSource::read, &src});
}

// Writes a descriptor whose write failed at the end of a change. Held for
// the whole flush, like the data calls: a sync comes from any thread, and a
// change running meanwhile rewrites the heap descriptor and the flag.
int flushPending(void* ctx)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr) return 0;
    LockGuard hold(LockId::BlockStore);
    if (!m->descriptorPending) return 0;
    return writeDescriptor(m);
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
    .remove = removeKey,
    .removeIds = removeIds,
    .updateMetadata = updateMetadata,
    .searchNew = searchNew,
    .searchStart = searchStart,
    .searchFree = searchFree,
    .searchInterrupt = searchInterrupt,
    .nextKey = nextKey,
    .reposition = reposition,
    .nextRowid = nextRecord,
    .unused = unused,
    .getKey = getKey,
    .setDirection = setDirection,
    .flushPending = flushPending,
};
} // namespace

const KindMethods& meta_index_methods() { return kMethods; }

BTreeContext* meta_index_inner_tree(void* ctx) { return ctx != nullptr ? meta(ctx)->tree : nullptr; }

BTreeSearchState* meta_search_inner_state(void* state) { return state != nullptr ? search(state)->state : nullptr; }

int meta_index_read(QdxIndex* idx, const void* key, void* buffer, int size)
{
    if (idx == nullptr || key == nullptr || idx->context == nullptr) return fail(180005);
    if (idx->head.head.kind != KIND_METADATA || idx->methods != &kMethods) return fail(kNotMetadata);
    MetaContext* m = meta(idx->context);
    // Held for the whole read, like the data calls (dispatch.cpp).
    LockGuard hold(LockId::BlockStore);
    // The key is looked for as the data calls store it: converted when the
    // index has a convert function.
    const void* keys[] = {key, nullptr};
    PreparedKeys prepared;
    if (prepared.prepare(idx, keys) != 0) return -1;
    uint8_t address[kInnerRowidWidth];
    if (btree_lookup(m->tree, prepared.keys()[0], address) != 0) return -1;
    if (buffer == nullptr)
    {
        // Measured without copying: a live record does not fit no buffer
        // (3 with its length); a free record (0) or the heap's end (2) under
        // a key is a damaged index.
        int length = 0;
        const int found = heap_read_fit(m->cache, m->owner, &m->heap, getAddress(address), nullptr, 0, &length);
        if (found < 0) return -1;
        if (found != 3 || length <= 0) return fail(kDamaged);
        return length;
    }
    // One read: a free record or the heap's end is a damaged index, a
    // buffer smaller than the record fails with 21103 before anything is
    // copied.
    int n = 0;
    const int read = heap_read(m->cache, m->owner, &m->heap, getAddress(address), buffer, size, &n, nullptr);
    if (read < 0)
    {
        if (last_error() == 21103) set_error(kTooLong);
        return -1;
    }
    if (read != 1 || n <= 0) return fail(kDamaged);
    return n;
}

int meta_index_export(void* ctx, const DumpWriter& out)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr || out.write == nullptr) return fail(kMissing);
    void* state = searchNew(m);
    if (state == nullptr) return -1;
    MetaSearch* s = search(state);
    std::vector<uint8_t> key(static_cast<size_t>(m->tree->blockSize) + 8);
    int rc = btree_search_start(s->state, BTS_ALL, nullptr, nullptr);
    if (rc == 0) rc = btree_set_direction(s->state, 0);
    while (rc == 0)
    {
        const int r = btree_next_key(s->state);
        if (r <= 0)
        {
            rc = r;
            break;
        }
        const int klen = btree_get_key(s->state, key.data(), static_cast<int>(key.size()));
        const void* record = nullptr;
        int length = 0;
        if (klen <= 0 || klen > 0xFFFF || nextRecord(state, &record, &length) != 1)
        {
            if (klen > 0xFFFF) set_error(kDamaged);
            rc = -1;
            break;
        }
        uint8_t head[3];
        head[0] = 1;
        bt_put16(head + 1, static_cast<uint16_t>(klen));
        uint8_t len[4];
        bt_put32(len, length);
        if (out.write(out.user, head, 3) < 0 || out.write(out.user, key.data(), klen) < 0
            || out.write(out.user, len, 4) < 0 || out.write(out.user, record, length) < 0)
            rc = -1;
    }
    searchFree(state);
    if (rc != 0) return -1;
    const uint8_t end = 0;
    return out.write(out.user, &end, 1) < 0 ? -1 : 0;
}

int meta_index_import(void* ctx, const DumpReader& in)
{
    MetaContext* m = meta(ctx);
    if (m == nullptr || in.read == nullptr) return fail(kMissing);
    const BTreeContext* t = m->tree;
    const int unit = t->unitSize;
    std::vector<uint8_t> key(static_cast<size_t>(t->blockSize) + 8);
    std::vector<uint8_t> record;
    for (;;)
    {
        uint8_t tag = 0;
        if (in.read(in.user, &tag, 1) < 0) return -1;
        if (tag == 0) return 0;
        if (tag != 1) return fail(kBadDump);
        uint8_t head[4];
        if (in.read(in.user, head, 2) < 0) return -1;
        const int klen = bt_get16(head);
        if (t->var ? (klen < unit || klen > t->maxKeyBytes || klen % unit != 0) : klen != t->keySize)
            return fail(kBadDump);
        if (in.read(in.user, key.data(), klen) < 0) return -1;
        std::memset(key.data() + klen, 0, 8);
        if (t->var)
            for (int u = 0; u < unit; ++u)
                if (key[static_cast<size_t>(klen - 1 - u)] != 0) return fail(kBadDump);
        if (in.read(in.user, head, 4) < 0) return -1;
        const int32_t length = bt_get32(head);
        if (length < 1 || length > kMaxDumpRecord) return fail(kBadDump);
        record.resize(static_cast<size_t>(length));
        if (in.read(in.user, record.data(), length) < 0) return -1;
        if (insertRecord(m, key.data(), record.data(), length) != 0) return -1;
    }
}
} // namespace qdx
