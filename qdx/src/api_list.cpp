// Exported row-id list and dump functions.
#include <new>

#include "api_common.h"
#include "handles.h"
#include "qdx.h"
#include "rowlist.h"

using namespace qdx;

namespace
{
bool valid_rowid_width(int n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// Puts a list into a kind-6 handle; on failure frees the list and records 1.
QdxRowList* wrap_list(RowList* list, QdxWorkspace* ws, int width)
{
    if (list == nullptr) return nullptr;
    auto* handle = new (std::nothrow) QdxRowList{};
    if (handle == nullptr)
    {
        rowlist_free(list);
        return fail_null<QdxRowList>(1);
    }
    handle->head.kind = HANDLE_ROW_LIST;
    handle->head.rowidWidth = static_cast<int16_t>(width);
    handle->head.workspace = ws;
    handle->list = list;
    return handle;
}
} // namespace

extern "C" {

QDX_API QdxRowList* qdx_cre_lst(QdxWorkspace* ws, int item_size, int capacity, int grow, int sorted)
{
    // Any other width would make every later size computation meaningless.
    if (!valid_rowid_width(item_size)) return fail_null<QdxRowList>(180007);
    RowList* list = rowlist_make(item_size, 0, capacity, grow, sorted != 0 ? ROWLIST_SORTED : 0u);
    return wrap_list(list, ws, item_size);
}

QDX_API QdxRowList* qdx_cre_arr(QdxWorkspace* ws, int item_size, void* items, int count)
{
    if ((items == nullptr && count > 0) || count < 0) return fail_null<QdxRowList>(180005);
    if (!valid_rowid_width(item_size)) return fail_null<QdxRowList>(180007);
    return wrap_list(rowlist_make_over(item_size, items, count), ws, item_size);
}

QDX_API void qdx_rel_lst(QdxRowList* list)
{
    // Null and handles of any other kind (an index passed by mistake) are
    // left alone.
    if (list == nullptr || handle_kind(list) != HANDLE_ROW_LIST) return;
    rowlist_free(list->list);
    delete list;
}

QDX_API int qdx_add_lst(QdxRowList* list, const void* rowid)
{
    if (list == nullptr || rowid == nullptr) return fail(180005);
    if (handle_kind(list) != HANDLE_ROW_LIST) return fail(180011);
    return rowlist_add(list->list, rowid);
}

QDX_API int qdx_del_lst(QdxRowList* list, const void* rowid)
{
    if (list == nullptr || rowid == nullptr) return fail(180005);
    if (handle_kind(list) != HANDLE_ROW_LIST) return fail(180011);
    return rowlist_remove(list->list, rowid);
}

QDX_API int qdx_exp_dmp(const char* ws_path, const char* names[], const char* dump_path,
                        const char* driver)
{
    if (ws_path == nullptr || dump_path == nullptr || driver == nullptr) return fail(180005);
    // completed with the dump export
    return fail(kNotSupported);
}

QDX_API int qdx_imp_dmp(const char* ws_path, const char* dump_path, const char* driver)
{
    if (ws_path == nullptr || dump_path == nullptr || driver == nullptr) return fail(180005);
    // completed with the dump import
    return fail(kNotSupported);
}

} // extern "C"
