#include "dispatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "charset.h"
#include "error.h"
#include "index_btree.h"
#include "index_fulltext.h"
#include "index_meta.h"
#include "locks.h"
#include "typed.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kBadArgument = 50001;
constexpr int kTooMany = 150001;
constexpr int kEmptyName = 150002;
constexpr int kLongName = 150003;
constexpr int kNameExists = 150004;
constexpr int kBadKind = 150006;
constexpr int kUnknownName = 150011;
constexpr int kKeyNotFound = 150012;
constexpr int kMissingKey = 150015;
constexpr int kIndexBusy = 140402;
constexpr int kDamagedEntry = 40501;
constexpr int kNotSupported = 180011;
constexpr int kNullArgument = 180005;

int fail(int code)
{
    set_error(code);
    return -1;
}

// ---- the rows of the kinds not built into this library: every slot refuses

int noCreate(QdxWorkspace*, QdxCatalogRecord*) { return fail(kNotSupported); }
int noExport(void*, int, int) { return fail(kNotSupported); }
int noImport(void*, int, int, long, const uint32_t*) { return fail(kNotSupported); }
int noContextCall(void*) { return fail(kNotSupported); }
void* noOpen(QdxWorkspace*, QdxIndex*)
{
    set_error(kNotSupported);
    return nullptr;
}
void noRelease(void*) {}
int noSetCompare(void*, QdxCompareFn, QdxConvertFn) { return fail(kNotSupported); }
int noInsert(void*, const void* const*, const void*, int, void*, int) { return fail(kNotSupported); }
int noRemove(void*, const void* const*, const void*, void*, int) { return fail(kNotSupported); }
int noRemoveIds(void*, const void* const*, int, void*, int) { return fail(kNotSupported); }
void* noSearchNew(void*)
{
    set_error(kNotSupported);
    return nullptr;
}
int noSearchStart(void*, int, const void*, const void*, const short*) { return fail(kNotSupported); }
int noReposition(void*, int) { return fail(kNotSupported); }
int noNextRowid(void*, const void**, int*) { return fail(kNotSupported); }
int noGetKey(void*, void*, int, int) { return fail(kNotSupported); }

const KindMethods kUnavailable = {
    noCreate,    noExport,      noImport,       noContextCall, noContextCall, noOpen,
    noRelease,   noSetCompare,  noInsert,       noRemove,      noRemoveIds,   noInsert,
    noSearchNew, noSearchStart, noRelease,      noRelease,     noContextCall, noReposition,
    noNextRowid, noContextCall, noGetKey,       noReposition,  nullptr,
};

// ---- helpers -------------------------------------------------------------------

QdxIndex* indexOfLink(OpenIndexLink* link)
{
    return reinterpret_cast<QdxIndex*>(reinterpret_cast<char*>(link) - offsetof(QdxIndex, link));
}

// Closes an index that the workspace is closing.
int closeLinkedIndex(OpenIndexLink* link) { return index_close(indexOfLink(link)); }

// Carries out what an open index keeps pending, before a sync.
int flushLinkedIndex(OpenIndexLink* link)
{
    QdxIndex* idx = indexOfLink(link);
    if (idx->methods == nullptr || idx->methods->flushPending == nullptr || idx->context == nullptr) return 0;
    return idx->methods->flushPending(idx->context);
}

// Whether an open index of another name holds the lock node: its catalogue
// record and the one being opened share an index number. Each index gets its
// own number from the workspace's counter, so only a damaged record does
// that; waiting for the lock would only wait out every retry, on every open.
bool lockHeldByOtherName(QdxWorkspace* ws, const LockNode* node, const char* name)
{
    LockGuard open(LockId::OpenIndexes);
    for (OpenIndexLink* link = ws->openIndexes; link != nullptr; link = link->next)
    {
        const QdxIndex* other = indexOfLink(link);
        if (other->lock == node && std::strncmp(other->rec.name, name, kCatalogNameSize) != 0) return true;
    }
    return false;
}

// A handle of index rec of ws with its kind's row, not yet opened (no
// context, no lock); null when no memory is left.
QdxIndex* newHandle(QdxWorkspace* ws, const QdxCatalogRecord& rec, const KindMethods* methods)
{
    auto* idx = new (std::nothrow) QdxIndex{};
    if (idx == nullptr) return nullptr;
    idx->head.head.kind = rec.def.kind;
    idx->head.head.rowidWidth = rec.def.rowidWidth;
    idx->head.head.workspace = ws;
    idx->head.def = rec.def;
    idx->rec = rec;
    idx->methods = methods;
    return idx;
}

// An open index without its workspace lock: the caller holds the workspace
// lock (shared or exclusive) for the catalogue look-up.
QdxIndex* openUnderWorkspaceLock(QdxWorkspace* ws, const char* name)
{
    QdxCatalogRecord rec;
    const int found = catalog_lookup(ws, name, &rec);
    if (found < 0) return nullptr;
    if (found == 0)
    {
        set_error(kUnknownName);
        return nullptr;
    }
    const KindMethods* methods = kind_methods(rec.def.kind);
    if (methods == nullptr)
    {
        set_error(kBadArgument);
        return nullptr;
    }
    LockNode* node = index_lock_find_or_make(ws, rec.number);
    if (node == nullptr) return nullptr;
    if (lockHeldByOtherName(ws, node, name))
    {
        set_error(kDamagedEntry);
        return nullptr;
    }
    const int taken = lock_node_take(node, LOCK_EXCLUSIVE);
    if (taken != 0)
    {
        if (taken == 1) set_error(kIndexBusy);
        return nullptr;
    }
    QdxIndex* idx = newHandle(ws, rec, methods);
    if (idx == nullptr)
    {
        lock_node_release(node);
        set_error(kNoMemory);
        return nullptr;
    }
    idx->lock = node;
    idx->context = methods->open(ws, idx);
    if (idx->context == nullptr)
    {
        lock_node_release(node);
        delete idx;
        return nullptr;
    }
    // Closing the workspace closes the indexes still open on it.
    workspace_set_index_closer(closeLinkedIndex);
    workspace_set_index_flusher(flushLinkedIndex);
    workspace_add_open_index(ws, &idx->link);
    return idx;
}

// Frees the structures a kind made for a record that could not be entered
// into the catalogue, so that its blocks are not lost. Failures here are
// ignored: the code of the first failure stays the recorded one.
void discardStructures(QdxWorkspace* ws, const KindMethods* methods, const QdxCatalogRecord& rec)
{
    const int code = last_error();
    QdxIndex* idx = newHandle(ws, rec, methods);
    if (idx != nullptr)
    {
        idx->context = methods->open(ws, idx);
        if (idx->context != nullptr)
        {
            methods->drop(idx->context);
            methods->close(idx->context);
        }
        delete idx;
    }
    set_error(code);
}

// Whether a catalogue entry is there after a change of it failed: a write
// that fails leaves the change in the cached page (the cache writes it again
// later), so the entry may stand after a failed insert or be gone after a
// failed delete. A look-up that fails too counts as the entry being there.
bool entryThere(QdxWorkspace* ws, const char* name)
{
    const KeepCode keep;
    return catalog_lookup(ws, name, nullptr) != 0;
}

struct ListState
{
    char* buffer;
    int count;
    size_t used;
};

int listName(const QdxCatalogRecord& rec, void* user)
{
    auto* state = static_cast<ListState*>(user);
    if (state->buffer != nullptr)
    {
        const size_t length = strnlen(rec.name, kCatalogNameSize - 1);
        std::memcpy(state->buffer + state->used, rec.name, length);
        state->buffer[state->used + length] = '\0';
        state->used += length + 1;
    }
    ++state->count;
    return 0;
}

// The work buffer of the data calls: one per thread, zero from the start and
// kept zero (no kind leaves anything in it), so that a data call costs no
// allocation and no clearing of 8 KB.
struct WorkBuffer
{
    void* data = threadBuffer();

private:
    static void* threadBuffer()
    {
        alignas(16) static thread_local unsigned char buffer[kWorkBufferSize];
        return buffer;
    }
};

// A data call holds the block-store lock for its whole run: the kind's
// many block fetches and releases then take it again re-entrantly, which
// costs a comparison instead of a mutex each. Nothing in a data call waits
// for another thread or takes any lock but the error record's.
struct BlockStoreHold : LockGuard
{
    BlockStoreHold() : LockGuard(LockId::BlockStore) {}
};

bool usable(const QdxIndex* idx)
{
    if (idx == nullptr || idx->methods == nullptr || idx->context == nullptr)
    {
        set_error(kNullArgument);
        return false;
    }
    return true;
}
} // namespace

// ---- definitions ------------------------------------------------------------------

const KindMethods* kind_methods(int kind)
{
    if (kind == KIND_BTREE) return &btree_index_methods();
    if (kind == KIND_FULL_TEXT) return &fulltext_index_methods();
    if (kind == KIND_METADATA) return &meta_index_methods();
    if (kind > KIND_BTREE && kind < kKindCount) return &kUnavailable;
    return nullptr;
}

IndexDefinition definition_from_api(const QdxIndexInfo& info)
{
    IndexDefinition d{};
    const bool unique = info.unique != 0;
    switch (info.type)
    {
    case QDX_IDX_UNIQUE_BTREE:
        d.kind = KIND_BTREE;
        d.inlineCount = unique ? 0 : 1;
        d.overflowParam = 0;
        break;
    case QDX_IDX_BTREE:
        d.kind = KIND_BTREE;
        d.inlineCount = unique ? 0 : 2;
        d.overflowParam = unique ? 0 : 32;
        break;
    case QDX_IDX_KEY_TRIE:
        d.kind = KIND_KEY_TRIE;
        d.inlineCount = 2;
        d.overflowParam = 32;
        break;
    case QDX_IDX_FULL_TEXT:
        d.kind = KIND_FULL_TEXT;
        d.inlineCount = info.position_width < 1 ? 2 : info.position_width;
        d.overflowParam = info.field_count < 1 ? 1 : info.field_count;
        break;
    case QDX_IDX_ZORDER:
        d.kind = KIND_ZORDER;
        d.inlineCount = 2;
        d.overflowParam = 32;
        break;
    case QDX_IDX_METADATA:
        d.kind = KIND_METADATA;
        d.inlineCount = 1;
        d.overflowParam = 0;
        break;
    default:
        // Refused by the argument checks before it gets here; a kind outside
        // 0 to 4 is refused by the creation.
        d.kind = -1;
        break;
    }
    d.subtype = 0;
    d.splitPercent = 0;
    d.rowidWidth = info.rowid_width;
    d.dataType = info.data_type;
    const int dataType = info.data_type & 0xFF;
    d.varcharLength =
        dataType == QDX_DT_BYTE_VARCHAR || dataType == QDX_DT_CHAR_VARCHAR ? info.string_length : 0;
    d.overflowStore = info.overflow_store;
    return d;
}

void definition_to_api(const IndexDefinition& def, QdxIndexInfo* out)
{
    out->position_width = 0;
    out->field_count = 0;
    out->string_length = def.varcharLength;
    switch (def.kind)
    {
    case KIND_BTREE:
        // A unique-flagged B-tree (inline count and overflow parameter both
        // 0) is stored alike for the two types, so its type is not written.
        if (def.inlineCount == 1 && def.overflowParam == 0)
            out->type = QDX_IDX_UNIQUE_BTREE;
        else if (def.inlineCount != 1 && def.overflowParam != 0)
            out->type = QDX_IDX_BTREE;
        break;
    case KIND_FULL_TEXT:
        out->type = QDX_IDX_FULL_TEXT;
        out->position_width = def.inlineCount;
        out->field_count = def.overflowParam;
        break;
    case KIND_KEY_TRIE: out->type = QDX_IDX_KEY_TRIE; break;
    case KIND_ZORDER:
        out->type = QDX_IDX_ZORDER;
        out->string_length = 8;
        break;
    case KIND_METADATA: out->type = QDX_IDX_METADATA; break;
    default: break;
    }
    out->reserved = 0;
    out->unique = 0;
    out->rowid_width = def.rowidWidth;
    out->data_type = def.dataType;
    out->overflow_store = def.overflowStore;
}

// ---- indexes by name -----------------------------------------------------------------

int index_create(QdxWorkspace* ws, const char* name, const IndexDefinition& def)
{
    if (ws == nullptr || name == nullptr) return fail(kNullArgument);
    const size_t length = strnlen(name, kCatalogNameSize);
    if (length == 0) return fail(kEmptyName);
    if (length >= static_cast<size_t>(kCatalogNameSize)) return fail(kLongName);
    if (ws->indexCount >= kMaxIndexes) return fail(kTooMany);
    const KindMethods* methods = kind_methods(def.kind);
    if (methods == nullptr) return fail(kBadKind);
    if (workspace_lock_take(ws, LOCK_EXCLUSIVE) != 0) return -1;

    auto failLocked = [ws](int code) {
        if (code != 0) set_error(code);
        const int recorded = last_error();
        workspace_lock_release(ws);
        set_error(recorded);
        return -1;
    };
    // Another holder may have created indexes since the count was read. A
    // counter at the largest number (only a damaged block 2 holds one) has
    // no number left to give.
    if (ws->indexCount >= kMaxIndexes || ws->indexCounter == INT32_MAX) return failLocked(kTooMany);
    const int found = catalog_lookup(ws, name, nullptr);
    if (found < 0) return failLocked(0);
    if (found == 1) return failLocked(kNameExists);

    QdxCatalogRecord rec{};
    rec.def = def;
    std::memcpy(rec.name, name, length);
    rec.number = ws->indexCounter + 1;
    rec.fieldCount = 1;
    rec.secondaryWidth = 0;
    // The counters block is held before anything is made: once the entry
    // is in the catalogue its count and number must reach block 2, and a
    // fetch of the block that failed then would leave them behind (the
    // number given again by the next creation).
    uint8_t* counters = workspace_hold_counters(ws);
    if (counters == nullptr) return failLocked(0);
    auto failHeld = [&]() {
        workspace_release_counters(ws, counters);
        return failLocked(0);
    };
    if (methods->create(ws, &rec) != 0) return failHeld();
    // An entry whose page write failed stands: the index is counted and
    // keeps its structures, and the failure is reported.
    FirstFailure first;
    const int inserted = catalog_insert(ws, rec);
    if (inserted == 1 || (inserted != 0 && !entryThere(ws, rec.name)))
    {
        if (inserted == 1) set_error(kNameExists);
        discardStructures(ws, methods, rec);
        return failHeld();
    }
    first.note(inserted);
    ++ws->indexCount;
    ++ws->indexCounter;
    first.note(workspace_put_counters(ws, counters));
    if (first.result() != 0) return failLocked(0);
    workspace_lock_release(ws);
    return 0;
}

QdxIndex* index_open(QdxWorkspace* ws, const char* name)
{
    if (ws == nullptr || name == nullptr)
    {
        set_error(kNullArgument);
        return nullptr;
    }
    if (workspace_lock_take(ws, LOCK_SHARED) != 0) return nullptr;
    QdxIndex* idx = openUnderWorkspaceLock(ws, name);
    const int code = last_error();
    workspace_lock_release(ws);
    if (idx == nullptr) set_error(code);
    return idx;
}

int index_close(QdxIndex* idx)
{
    if (idx == nullptr) return fail(kNullArgument);
    QdxWorkspace* ws = idx->head.head.workspace;
    // What the index kept pending is carried out first; a failure is
    // reported, and the index is closed all the same.
    int result = 0;
    if (idx->methods != nullptr && idx->methods->flushPending != nullptr && idx->context != nullptr
        && idx->methods->flushPending(idx->context) != 0)
        result = -1;
    const int code = last_error();
    workspace_remove_open_index(ws, &idx->link);
    if (idx->methods != nullptr && idx->context != nullptr) idx->methods->close(idx->context);
    idx->context = nullptr;
    // The lock goes last, so that a new open of the index never meets the
    // context of this one still being closed.
    if (idx->lock != nullptr) lock_node_release(idx->lock);
    delete idx;
    if (result != 0) set_error(code);
    return result;
}

int index_clear(QdxWorkspace* ws, const char* name)
{
    QdxIndex* idx = index_open(ws, name);
    if (idx == nullptr) return -1;
    const int rc = idx->methods->clear(idx->context);
    const int code = last_error();
    index_close(idx);
    if (rc != 0)
    {
        set_error(code);
        return -1;
    }
    return 0;
}

int index_drop(QdxWorkspace* ws, const char* name)
{
    if (ws == nullptr || name == nullptr) return fail(kNullArgument);
    if (workspace_lock_take(ws, LOCK_EXCLUSIVE) != 0) return -1;
    auto failLocked = [ws]() {
        const int recorded = last_error();
        workspace_lock_release(ws);
        set_error(recorded);
        return -1;
    };
    QdxIndex* idx = openUnderWorkspaceLock(ws, name);
    if (idx == nullptr) return failLocked();
    // The entry leaves the catalogue before the blocks are freed: a failure
    // up to its removal leaves the index whole, one after it at worst blocks
    // that nothing names. The other order could leave an entry naming freed
    // blocks, which the next allocation hands to a second owner.
    auto keepIndex = [&]() {
        const int code = last_error();
        index_close(idx);
        set_error(code);
        return failLocked();
    };
    uint8_t* counters = workspace_hold_counters(ws);
    if (counters == nullptr) return keepIndex();
    const QdxCatalogRecord rec = idx->rec;
    FirstFailure first;
    first.note(catalog_delete(ws, rec.name));
    if (first.rc != 0 && entryThere(ws, rec.name))
    {
        workspace_release_counters(ws, counters);
        return keepIndex();
    }
    // A count below the catalogue's entries (a damaged block 2) stops at 0:
    // below it no open would accept the workspace.
    if (ws->indexCount > 0) --ws->indexCount;
    first.note(workspace_put_counters(ws, counters));
    first.note(idx->methods->drop(idx->context));
    // The handle goes without releasing its lock: the lock node itself is
    // removed, since no index of that number exists any more.
    workspace_remove_open_index(ws, &idx->link);
    idx->methods->close(idx->context);
    delete idx;
    index_lock_remove(ws, rec.number);
    if (first.result() != 0) return failLocked();
    workspace_lock_release(ws);
    return 0;
}

int index_list(QdxWorkspace* ws, char* buffer, int* count)
{
    if (ws == nullptr || count == nullptr) return fail(kNullArgument);
    if (workspace_lock_take(ws, LOCK_EXCLUSIVE) != 0) return -1;
    ListState state{buffer, 0, 0};
    const int rc = catalog_walk(ws, listName, &state);
    const int code = last_error();
    workspace_lock_release(ws);
    if (rc != 0)
    {
        set_error(code);
        return -1;
    }
    *count = state.count;
    return 0;
}

int index_record(QdxWorkspace* ws, const char* name, QdxCatalogRecord* out)
{
    if (ws == nullptr || name == nullptr || out == nullptr) return fail(kNullArgument);
    if (workspace_lock_take(ws, LOCK_EXCLUSIVE) != 0) return -1;
    const int found = catalog_lookup(ws, name, out);
    if (found == 0) set_error(kUnknownName);
    const int code = last_error();
    workspace_lock_release(ws);
    if (found != 1)
    {
        set_error(code);
        return -1;
    }
    return 0;
}

// ---- calls on an open index --------------------------------------------------------

int index_set_functions(QdxIndex* idx, QdxCompareFn compare, QdxConvertFn convert)
{
    if (!usable(idx)) return -1;
    if (idx->methods->setCompare(idx->context, compare, convert) != 0) return -1;
    const int dataType = idx->rec.def.dataType & 0xFF;
    const int kind = idx->rec.def.kind;
    if ((dataType == QDX_DT_BYTE_VARCHAR || dataType == QDX_DT_CHAR_VARCHAR)
        && (kind == KIND_BTREE || kind == KIND_FULL_TEXT || kind == KIND_METADATA))
    {
        idx->convert = convert;
        return 0;
    }
    idx->methods->setCompare(idx->context, nullptr, nullptr);
    idx->convert = nullptr;
    return fail(kNotSupported);
}

PreparedKeys::~PreparedKeys() { release(); }

void PreparedKeys::release()
{
    for (int i = 0; i < copyCount_; ++i) free_key_copy(const_cast<void*>(copies_[i]));
    copyCount_ = 0;
    copies_[0] = nullptr;
    keys_ = nullptr;
}

int PreparedKeys::prepare(const QdxIndex* idx, const void* const* keys)
{
    release();
    if (idx == nullptr) return fail(kNullArgument);
    if (keys == nullptr || keys[0] == nullptr) return fail(kMissingKey);
    if (idx->convert == nullptr)
    {
        keys_ = keys;
        return 0;
    }
    const QdxCharsetOps* row = index_charset(idx);
    for (int i = 0; i < kMaxPreparedKeys && keys[i] != nullptr; ++i)
    {
        void* copy = convert_key(idx->convert, row, keys[i]);
        if (copy == nullptr)
        {
            const int code = last_error();
            release();
            set_error(code);
            return -1;
        }
        copies_[copyCount_++] = copy;
    }
    copies_[copyCount_] = nullptr;
    keys_ = copies_;
    return 0;
}

int index_insert(QdxIndex* idx, const void* const* keys, const void* value, int size)
{
    BlockStoreHold hold;
    if (!usable(idx)) return -1;
    PreparedKeys prepared;
    if (prepared.prepare(idx, keys) != 0) return -1;
    WorkBuffer work;
    return idx->methods->insert(idx->context, prepared.keys(), value, size, work.data, 0);
}

int index_delete(QdxIndex* idx, const void* const* keys, const void* rowid)
{
    BlockStoreHold hold;
    if (!usable(idx)) return -1;
    PreparedKeys prepared;
    if (prepared.prepare(idx, keys) != 0) return -1;
    WorkBuffer work;
    if (idx->methods->remove(idx->context, prepared.keys(), rowid, work.data, 0) == 0) return 0;
    // The B-tree's "no such key", "the key has another row id" (a key with
    // one row id) and "the row id is not among the key's" (a key with
    // several) are, for the caller, all a pair that is not there.
    const int code = last_error();
    if (code == 50103 || code == 50110 || code == 50108) set_error(kKeyNotFound);
    return -1;
}

int index_delete_ids(QdxIndex* idx, const void* const* rowids, int count)
{
    BlockStoreHold hold;
    if (!usable(idx)) return -1;
    WorkBuffer work;
    return idx->methods->removeIds(idx->context, rowids, count, work.data, 0);
}

int index_update_metadata(QdxIndex* idx, const void* const* keys, const void* record, int size)
{
    BlockStoreHold hold;
    if (!usable(idx)) return -1;
    PreparedKeys prepared;
    if (prepared.prepare(idx, keys) != 0) return -1;
    WorkBuffer work;
    return idx->methods->updateMetadata(idx->context, prepared.keys(), record, size, work.data, 0);
}

int index_language(const QdxIndex* idx)
{
    return idx != nullptr ? workspace_language(idx->head.head.workspace) : -1;
}

const QdxCharsetOps* index_charset(const QdxIndex* idx) { return charset_row(index_language(idx)); }

// ---- search states ----------------------------------------------------------------------

namespace
{
bool hasState(const IndexSearch* s)
{
    if (s == nullptr || s->methods == nullptr || s->state == nullptr)
    {
        set_error(kBadArgument);
        return false;
    }
    return true;
}
} // namespace

IndexSearch* index_search_new(QdxIndex* idx)
{
    if (!usable(idx)) return nullptr;
    auto* s = new (std::nothrow) IndexSearch;
    if (s == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    s->index = idx;
    s->methods = idx->methods;
    s->state = idx->methods->searchNew(idx->context);
    if (s->state == nullptr)
    {
        delete s;
        return nullptr;
    }
    return s;
}

int index_search_start(IndexSearch* s, int mode, const void* bound1, const void* bound2, const short* fields)
{
    if (!hasState(s)) return -1;
    return s->methods->searchStart(s->state, mode, bound1, bound2, fields);
}

void index_search_free(IndexSearch* s)
{
    if (s == nullptr) return;
    if (s->methods != nullptr && s->state != nullptr) s->methods->searchFree(s->state);
    delete s;
}

int index_search_interrupt(IndexSearch* s)
{
    if (!hasState(s)) return -1;
    s->methods->searchInterrupt(s->state);
    return 0;
}

int index_search_next_key(IndexSearch* s)
{
    if (!hasState(s)) return -1;
    return s->methods->nextKey(s->state);
}

int index_search_reposition(IndexSearch* s, int where)
{
    if (!hasState(s)) return -1;
    return s->methods->reposition(s->state, where);
}

int index_search_next_rowid(IndexSearch* s, const void** rowid, int* width)
{
    if (!hasState(s)) return -1;
    return s->methods->nextRowid(s->state, rowid, width);
}

namespace
{
bool isFullText(const IndexSearch* s)
{
    return s != nullptr && s->state != nullptr && s->methods == &fulltext_index_methods();
}
} // namespace

int64_t index_search_estimate(IndexSearch* s, const void* query)
{
    return isFullText(s) ? fulltext_search_estimate(s->state, query) : -1;
}

int index_search_start_within(IndexSearch* s, const void* query, const short* fields, const RowList* within)
{
    if (!isFullText(s)) return fail(kNotSupported);
    return fulltext_search_start_within(s->state, query, fields, within);
}

const RowList* index_search_result(IndexSearch* s)
{
    return isFullText(s) ? fulltext_search_result(s->state) : nullptr;
}

int index_search_get_key(IndexSearch* s, void* buffer, int size, int flag)
{
    if (!hasState(s)) return -1;
    return s->methods->getKey(s->state, buffer, size, flag);
}

int index_search_set_direction(IndexSearch* s, int direction)
{
    if (!hasState(s)) return -1;
    return s->methods->setDirection(s->state, direction);
}
} // namespace qdx
