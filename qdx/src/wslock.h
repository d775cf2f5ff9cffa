// Workspace and index locks: small lock nodes with a shared/exclusive state
// and a holder count, taken with bounded retry. Every look at a node happens
// under the process-wide lock-table lock, held for one attempt only and never
// while sleeping between attempts.
#pragma once

#include <cstdint>

struct QdxWorkspace;

namespace qdx
{
enum LockState : int32_t
{
    LOCK_FREE = 0,
    LOCK_SHARED = 1,
    LOCK_EXCLUSIVE = 2
};

struct LockNode
{
    int32_t state = LOCK_FREE;
    int32_t key = 0;        // index number (not used by the workspace lock)
    int32_t holders = 0;
    LockNode* next = nullptr;
};

// One attempt: 0 taken, 1 busy, -1 error. A shared request succeeds when the
// node is free or shared; an exclusive one only when it is free.
// Codes: 40401 null node, 40402 type neither LOCK_SHARED nor LOCK_EXCLUSIVE.
int lock_node_try(LockNode* node, int type);

// Up to KVT_LOCK_RETRY attempts (at least one), sleeping KVT_LOCK_SLEEP ms
// after each failed attempt when that is positive. 0 taken, 1 busy after the
// last attempt (nothing recorded: the caller records 140401 or 140402), -1
// error. attemptsOut, when given, receives the number of attempts made.
int lock_node_take(LockNode* node, int type, int* attemptsOut = nullptr);

// Below two holders the node becomes free (state 0, count 0); else one
// holder less. 0 / -1 (40401 null node).
int lock_node_release(LockNode* node);

// The workspace's lock node of an index number: the existing one, or a new
// free node added to the workspace's list. nullptr with 1 (no memory) or
// 40501 (no workspace).
LockNode* index_lock_find_or_make(QdxWorkspace* ws, int32_t indexNumber);

// Removes and frees the index's lock node. 0 / -1 (40501 no workspace,
// 40401 no node of that number).
int index_lock_remove(QdxWorkspace* ws, int32_t indexNumber);

// Frees every index lock node of a workspace (at close).
void index_locks_free_all(QdxWorkspace* ws);
} // namespace qdx
