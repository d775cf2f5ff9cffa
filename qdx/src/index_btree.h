// Index kind 0: one B-tree (btree.h) used directly. Its keys are the index
// keys and each key carries the row ids of the rows that have it; the open
// context is the BTreeContext and the search state the BTreeSearchState.
// Serves the API index types 0 (unique B-tree) and 1 (B-tree with
// duplicates).
#pragma once

#include "dispatch.h"

namespace qdx
{
// Longest varchar length (in characters) of a type-9 key.
constexpr int kBtreeIndexMaxVarchar = 512;

// The kind-0 row of the kind method table.
const KindMethods& btree_index_methods();
} // namespace qdx
