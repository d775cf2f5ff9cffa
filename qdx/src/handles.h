// The head shared by index handles, internal result sets and row-id list
// handles, so that qdx_pre_all can take either an open index or a row-id
// list and tell them apart by the first 16 bits.
#pragma once

#include <cstdint>

#include "qdx.h"

namespace qdx
{
enum HandleKind : int16_t
{
    HANDLE_BTREE = 0,      // index kinds 0 to 4
    HANDLE_FULL_TEXT = 1,
    HANDLE_KEY_TRIE = 2,
    HANDLE_ZORDER = 3,
    HANDLE_METADATA = 4,
    HANDLE_RESULT_SET = 5, // a cursor's own materialised result
    HANDLE_ROW_LIST = 6    // a caller's row-id list
};

struct HandleHead
{
    int16_t kind;          // HandleKind
    int16_t rowidWidth;    // width of the row ids in bytes
    QdxWorkspace* workspace;
};

// The stored definition of an index (nine int16): what the catalogue keeps
// for it and what an open index handle carries right after its head.
struct IndexDefinition
{
    int16_t kind;
    int16_t inlineCount;
    int16_t overflowParam;
    int16_t subtype;
    int16_t splitPercent;
    int16_t rowidWidth;
    int16_t dataType;      // low byte: the data type; high byte kept as given
    int16_t varcharLength;
    int16_t overflowStore;
};
static_assert(sizeof(IndexDefinition) == 18, "IndexDefinition is 18 bytes");

// Every open index handle begins with this; every row-id list handle and
// result set with a HandleHead.
struct IndexHead
{
    HandleHead head;
    IndexDefinition def;
};

inline int handle_kind(const void* handle)
{
    return static_cast<const HandleHead*>(handle)->kind;
}

inline bool is_index_kind(int kind) { return kind >= HANDLE_BTREE && kind <= HANDLE_METADATA; }

inline const IndexHead* index_head(const QdxIndex* idx)
{
    return reinterpret_cast<const IndexHead*>(idx);
}

// Data type of an open index (the low byte of its definition's data type).
inline int index_data_type(const QdxIndex* idx) { return index_head(idx)->def.dataType & 0xFF; }
} // namespace qdx

namespace qdx
{
struct RowList;
}

// A row-id list handle (kind 6) or a cursor's internal result set (kind 5):
// the common head, whose row-id width is the list's item size, then the
// list itself.
struct QdxRowList
{
    qdx::HandleHead head;
    qdx::RowList* list;
};
