#include "index_btree.h"

#include "btree.h"
#include "error.h"

namespace qdx
{
namespace
{
constexpr int kTypeNotAllowed = 150005;
constexpr int kTooLong = 150013;
constexpr int kNotSupported = 180011;

int fail(int code)
{
    set_error(code);
    return -1;
}

BTreeContext* tree(void* ctx) { return static_cast<BTreeContext*>(ctx); }
BTreeSearchState* search(void* state) { return static_cast<BTreeSearchState*>(state); }

// Every change this kind makes to its tree is counted in the tree's
// kindWrites (before it is made), so that its walks may read ahead: a walk
// steps over a leaf in a copy of it while neither that count nor the tree's
// layout count moved (btree_search_read_ahead).
void counted(void* ctx)
{
    if (ctx != nullptr) ++tree(ctx)->kindWrites;
}

int create(QdxWorkspace* ws, QdxCatalogRecord* rec)
{
    const int dataType = rec->def.dataType & 0xFF;
    // Character-by-character strings and serial numbers are the business of
    // the full-text and metadata kinds.
    if (dataType == QDX_DT_CHAR_VARCHAR || dataType == QDX_DT_SERIAL) return fail(kTypeNotAllowed);
    // A negative length would give every key a negative size.
    if (dataType == QDX_DT_BYTE_VARCHAR
        && (rec->def.varcharLength > kBtreeIndexMaxVarchar || rec->def.varcharLength < 0))
        return fail(kTooLong);
    return btree_create(ws, rec);
}

int exportDump(void* ctx, int fd, int driver) { return btree_export_file(tree(ctx), driver, fd); }

// The stream holds keys in ascending order; they are inserted with the
// tree's own compare, which keeps the order right also when the index
// already holds keys.
int importDump(void* ctx, int fd, int driver, long start, const uint32_t*)
{
    counted(ctx);
    return btree_import_file(tree(ctx), driver, fd, start);
}

int drop(void* ctx)
{
    counted(ctx);
    return btree_drop(tree(ctx));
}
int clear(void* ctx)
{
    counted(ctx);
    return btree_clear(tree(ctx));
}

void* openTree(QdxWorkspace* ws, QdxIndex* idx) { return btree_open(ws, &idx->rec); }
void closeTree(void* ctx) { btree_close(tree(ctx)); }

int setCompare(void* ctx, QdxCompareFn compare, QdxConvertFn convert)
{
    return btree_set_compare(tree(ctx), compare, convert);
}

int insert(void* ctx, const void* const* keys, const void* value, int, void*, int)
{
    counted(ctx);
    return btree_insert(tree(ctx), keys[0], value);
}

int removePair(void* ctx, const void* const* keys, const void* rowid, void*, int)
{
    counted(ctx);
    return btree_delete(tree(ctx), keys[0], rowid);
}

int removeIds(void* ctx, const void* const* rowids, int count, void*, int)
{
    BTreeContext* t = tree(ctx);
    if (t == nullptr) return fail(50101);
    if (count <= 0) return 0;
    counted(ctx);
    return btree_delete_ids(t, rowids, count, t->rowidWidth);
}

int updateMetadata(void*, const void* const*, const void*, int, void*, int) { return fail(kNotSupported); }

void* searchNew(void* ctx)
{
    BTreeSearchState* st = btree_search_new(tree(ctx));
    if (st != nullptr && btree_search_read_ahead(st) != 0)
    {
        btree_search_free(st);
        return nullptr;
    }
    return st;
}
int searchStart(void* state, int mode, const void* bound1, const void* bound2, const short*)
{
    return btree_search_start(search(state), mode, bound1, bound2);
}
void searchFree(void* state) { btree_search_free(search(state)); }
void searchInterrupt(void* state) { btree_stop(search(state)); }
int nextKey(void* state) { return btree_next_key(search(state)); }
int reposition(void* state, int where) { return btree_reposition(search(state), where); }
int nextRowid(void* state, const void** rowid, int* width) { return btree_fetch_rowid(search(state), rowid, width); }
int unused(void*) { return fail(kNotSupported); }
int getKey(void* state, void* buffer, int size, int) { return btree_get_key(search(state), buffer, size); }
int setDirection(void* state, int direction) { return btree_set_direction(search(state), direction); }

const KindMethods kMethods = {
    .create = create,
    .exportDump = exportDump,
    .importDump = importDump,
    .drop = drop,
    .clear = clear,
    .open = openTree,
    .close = closeTree,
    .setCompare = setCompare,
    .insert = insert,
    .remove = removePair,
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
    .flushPending = nullptr,
};
} // namespace

const KindMethods& btree_index_methods() { return kMethods; }
} // namespace qdx
