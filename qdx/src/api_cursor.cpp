// Exported condition builders and cursor functions.
#include "api_common.h"
#include "cursor.h"
#include "handles.h"
#include "qdx.h"

using namespace qdx;

namespace
{
int operand_count(const void* const* operands)
{
    int n = 0;
    while (operands[n] != nullptr) ++n;
    return n;
}

bool operand_count_fits(int op, int count)
{
    if (count == 0) return false;
    if (op == QDX_OP_ANY) return true;
    if (op == QDX_OP_BETWEEN || op == QDX_OP_RECT) return count == 2;
    return count == 1;
}

// The checks of a B-tree or metadata condition, in their order; records the
// code and returns false on the first that fails.
bool check_btree_condition(QdxIndex* idx, int op, const void* operands[])
{
    if (idx == nullptr || operands == nullptr)
    {
        set_error(180005);
        return false;
    }
    const int kind = handle_kind(idx);
    if (kind != HANDLE_BTREE && kind != HANDLE_METADATA)
    {
        set_error(180104);
        return false;
    }
    const int dataType = index_data_type(idx);
    if (op < QDX_OP_EQ || op > QDX_OP_BETWEEN ||
        (op == QDX_OP_PREFIX && dataType != QDX_DT_BYTE_VARCHAR && dataType != QDX_DT_CHAR_VARCHAR))
    {
        set_error(180102);
        return false;
    }
    if (!operand_count_fits(op, operand_count(operands)))
    {
        set_error(180103);
        return false;
    }
    return true;
}

// Codes that pass the checks but that no cursor accepts: the builder
// returns null without a further code.
bool no_cursor_accepts(int op) { return op == 102 || op == 109; }

// Bytes of a point of a Z-order condition: two 32-bit coordinates.
constexpr int kPointSize = 8;
} // namespace

extern "C" {

QDX_API QdxCursor* qdx_pre_btc(QdxIndex* idx, int op, const void* operands[])
{
    if (!check_btree_condition(idx, op, operands)) return nullptr;
    if (no_cursor_accepts(op)) return nullptr;
    return cursor_make(idx, op, operands, nullptr);
}

QDX_API QdxCursor* qdx_pre_mtc(QdxIndex* idx, int op, const void* operands[])
{
    if (idx == nullptr) return fail_null<QdxCursor>(180005);
    if (handle_kind(idx) != HANDLE_METADATA) return fail_null<QdxCursor>(180104);
    if (op == QDX_OP_ANY) return fail_null<QdxCursor>(180102);
    if (!check_btree_condition(idx, op, operands)) return nullptr;
    if (no_cursor_accepts(op)) return nullptr;
    return cursor_make(idx, op, operands, nullptr);
}

QDX_API QdxCursor* qdx_pre_ftc(QdxIndex* idx, const void* text, const short* fields)
{
    if (idx == nullptr || text == nullptr) return fail_null<QdxCursor>(180005);
    if (handle_kind(idx) != HANDLE_FULL_TEXT) return fail_null<QdxCursor>(180104);
    // A text search: the kind cuts the text into grams itself.
    const void* operands[] = {text, nullptr};
    return cursor_make(idx, QDX_OP_EQ, operands, fields);
}

QDX_API QdxCursor* qdx_pre_ktc(QdxTrieSearch* state)
{
    if (state == nullptr) return fail_null<QdxCursor>(180005);
    // completed with the key trie index, whose search state names the index
    return fail_null<QdxCursor>(kNotSupported);
}

QDX_API QdxCursor* qdx_pre_ztc(QdxIndex* idx, const void* point1, const void* point2)
{
    if (idx == nullptr || point1 == nullptr) return fail_null<QdxCursor>(180005);
    if (handle_kind(idx) != HANDLE_ZORDER) return fail_null<QdxCursor>(180104);
    // One point: the point itself; two: the rectangle of the two corners.
    const void* operands[] = {point1, point2, nullptr};
    return cursor_make(idx, point2 != nullptr ? QDX_OP_RECT : QDX_OP_EQ, operands, nullptr, kPointSize);
}

QDX_API QdxCursor* qdx_pre_all(void* source)
{
    if (source == nullptr) return fail_null<QdxCursor>(180005);
    const int kind = handle_kind(source);
    if (!is_index_kind(kind) && kind != HANDLE_ROW_LIST) return fail_null<QdxCursor>(kNotSupported);
    return cursor_make(source, QDX_OP_ALL, nullptr, nullptr);
}

QDX_API QdxCursor* qdx_pre_and(QdxCursor* a, QdxCursor* b, int mode)
{
    if (a == nullptr && b == nullptr) return fail_null<QdxCursor>(180005);
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return cursor_and(a, b, mode);
}

QDX_API int qdx_exe_cur(QdxCursor* cur)
{
    if (cur == nullptr) return fail(180005);
    return cursor_execute(cur);
}

QDX_API int qdx_int_cur(QdxCursor* cur)
{
    if (cur == nullptr) return fail(180005);
    return cursor_interrupt(cur);
}

QDX_API void qdx_cls_cur(QdxCursor* cur)
{
    if (cur == nullptr) return;
    cursor_close(cur);
}

QDX_API int qdx_mov_cur(QdxCursor* cur, int dir)
{
    if (cur == nullptr) return fail(180005);
    int r = 0;
    if (cursor_walk_step(cur, dir, &r)) return r;
    return cursor_move(cur, dir);
}

QDX_API int qdx_get_key(QdxCursor* cur, void* buffer, int size)
{
    if (cur == nullptr || buffer == nullptr) return fail(180005);
    if (cursor_key_ready(cur, buffer, size)) return 0;
    return cursor_get_key(cur, buffer, size);
}

QDX_API int qdx_get_dat(QdxCursor* cur, const void** rowid, int* width)
{
    if (cur == nullptr || rowid == nullptr || width == nullptr) return fail(180005);
    if (cursor_row_ready(cur, rowid, width)) return 0;
    return cursor_get_data(cur, rowid, width);
}

QDX_API int qdx_get_cnt(QdxCursor* cur)
{
    if (cur == nullptr) return fail(180005);
    return cursor_count(cur);
}

} // extern "C"
