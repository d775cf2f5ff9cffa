// Exported index, data and key-trie search functions.
#include "api_common.h"
#include "dispatch.h"
#include "handles.h"
#include "index_meta.h"
#include "qdx.h"

using namespace qdx;

namespace
{
// The three widths are tested one by one because the range 2 to 8 would also admit 3, 5, 6 and 7.
bool valid_rowid_width(int width) { return width == 2 || width == 4 || width == 8; }
} // namespace

extern "C" {

// Checks run in a fixed order and the first failure decides the recorded code, so reordering them
// changes what a caller reads back when several fields are wrong.
QDX_API int qdx_cre_idx(QdxWorkspace* ws, const char* name, const QdxIndexInfo* def)
{
    if (ws == nullptr || name == nullptr || def == nullptr) return fail(180005);
    const int type = def->type;
    // The type range in this test leaves metadata indexes (type 5) free of the row-id width rule,
    // and lets an unknown type fall through to 180006. Type 1 with width 3 stops here with 180007;
    // type 5 with width 0 goes on.
    if (type >= QDX_IDX_UNIQUE_BTREE && type <= QDX_IDX_ZORDER && !valid_rowid_width(def->rowid_width))
        return fail(180007);
    if (type < QDX_IDX_UNIQUE_BTREE || type > QDX_IDX_METADATA) return fail(180006);
    // Only the low byte is range-checked, so 0x0109 is tested as 9 and passes; the definition
    // itself is handed on with its high byte intact.
    const int dataType = def->data_type & 0xFF;
    if (dataType < QDX_DT_I8 || dataType > QDX_DT_SERIAL) return fail(180008);
    if (def->overflow_store != 0 && def->overflow_store != 1) return fail(180014);
    return index_create(ws, name, definition_from_api(*def));
}

QDX_API int qdx_del_idx(QdxWorkspace* ws, const char* name)
{
    if (ws == nullptr || name == nullptr) return fail(180005);
    return index_drop(ws, name);
}

QDX_API int qdx_clr_idx(QdxWorkspace* ws, const char* name)
{
    if (ws == nullptr || name == nullptr) return fail(180005);
    return index_clear(ws, name);
}

// Only count is required besides the workspace; a null buffer is passed on to index_list rather
// than refused here.
QDX_API int qdx_get_ixl(QdxWorkspace* ws, char* buffer, int* count)
{
    if (ws == nullptr || count == nullptr) return fail(180005);
    return index_list(ws, buffer, count);
}

QDX_API int qdx_get_ixi(QdxWorkspace* ws, const char* name, QdxIndexInfo* out)
{
    if (ws == nullptr || name == nullptr || out == nullptr) return fail(180005);
    QdxCatalogRecord rec;
    // On failure out is left unwritten, and this function records no code of its own.
    if (index_record(ws, name, &rec) != 0) return -1;
    definition_to_api(rec.def, out);
    return 0;
}

QDX_API QdxIndex* qdx_opn_idx(QdxWorkspace* ws, const char* name, int mode)
{
    if (ws == nullptr || name == nullptr) return fail_null<QdxIndex>(180005);
    // The mode is accepted and not used: an index is always open for
    // exclusive use.
    (void)mode;
    return index_open(ws, name);
}

QDX_API int qdx_cls_idx(QdxIndex* idx)
{
    if (idx == nullptr) return fail(180005);
    return index_close(idx);
}

QDX_API int qdx_set_sfn(QdxIndex* idx, QdxCompareFn compare, QdxConvertFn convert)
{
    if (idx == nullptr) return fail(180005);
    // Either function pointer may be null here; both are passed on as given.
    return index_set_functions(idx, compare, convert);
}

QDX_API int qdx_dbg_idx(QdxIndex* idx, int detail, int inner)
{
    // Without an index there is nothing to print.
    if (idx == nullptr) return 0;
    // completed with the B-tree diagnostic dump
    return fail(kNotSupported);
}

QDX_API int qdx_ins_dat(QdxIndex* idx, const void* keys[], const void* value, int size)
{
    if (idx == nullptr || keys == nullptr || value == nullptr) return fail(180005);
    // An array whose first entry is null gets 150015, distinct from the 180005 of a missing array.
    if (keys[0] == nullptr) return fail(150015);
    return index_insert(idx, keys, value, size);
}

// Unlike the keys, rowid may be null at this level; index_delete receives it unchanged.
QDX_API int qdx_del_dat(QdxIndex* idx, const void* keys[], const void* rowid)
{
    if (idx == nullptr || keys == nullptr) return fail(180005);
    if (keys[0] == nullptr) return fail(150015);
    return index_delete(idx, keys, rowid);
}

QDX_API int qdx_del_ids(QdxIndex* idx, const void* rowids[], int count)
{
    // A null array is accepted when count is zero or negative.
    if (idx == nullptr || (rowids == nullptr && count > 0)) return fail(180005);
    return index_delete_ids(idx, rowids, count);
}

QDX_API int qdx_upd_mtd(QdxIndex* idx, const void* keys[], const void* record, int size)
{
    if (idx == nullptr || keys == nullptr || record == nullptr) return fail(180005);
    // Kinds other than metadata refuse with 180011.
    return index_update_metadata(idx, keys, record, size);
}

QDX_API int qdx_get_mtd(QdxIndex* idx, const void* key, void* buffer, int size)
{
    if (idx == nullptr || key == nullptr) return fail(180005);
    // The kind test keeps handles of other index kinds from reaching meta_index_read.
    if (handle_kind(idx) != HANDLE_METADATA) return fail(180104);
    return meta_index_read(idx, key, buffer, size);
}

QDX_API QdxTrieSearch* qdx_sch_ton(QdxIndex* trie, QdxTrieSearch* state, int ch, int mode,
                                   char* next_chars, int* count)
{
    // A null state is accepted only with QDX_TON_RESTART; the append and drop-last modes need an
    // existing one.
    if (trie == nullptr || (state == nullptr && mode != QDX_TON_RESTART) || next_chars == nullptr ||
        count == nullptr)
        return fail_null<QdxTrieSearch>(180005);
    // A wrong kind of index gives 180009 here, not the 180104 used by qdx_get_mtd.
    if (handle_kind(trie) != HANDLE_KEY_TRIE) return fail_null<QdxTrieSearch>(180009);
    // completed with the key trie index
    return fail_null<QdxTrieSearch>(kNotSupported);
}

QDX_API void qdx_ton_end(QdxTrieSearch* state)
{
    // A null state returns without touching the recorded error.
    if (state == nullptr) return;
    // completed with the key trie index
    set_error(kNotSupported);
}

} // extern "C"
