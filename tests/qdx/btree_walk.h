// Starting a key walk of a B-tree in either direction, as the tree tests do
// it over and over.
#pragma once

#include "btree.h"

namespace qdxtest
{
// Starts a search and turns it to walk forward from its first key
// (direction 0) or backward from its last (direction 1). 0, or -1 from the
// first call that failed.
inline int startWalk(qdx::BTreeSearchState* st, int direction, int type = qdx::BTS_ALL, const void* op1 = nullptr,
                     const void* op2 = nullptr)
{
    int rc = qdx::btree_search_start(st, type, op1, op2);
    if (rc == 0 && direction != 0) rc = qdx::btree_reposition(st, 3);
    if (rc == 0) rc = qdx::btree_set_direction(st, direction);
    return rc;
}
} // namespace qdxtest
