/*
 * Grants, retries and releases shared or exclusive holds on lock nodes, and keeps a workspace's
 * list of index lock nodes. Taking a lock repeats single attempts, each of which tests and changes
 * the node under one guard, so two threads cannot both find it free. The list functions use that
 * same guard, so a search never meets a half-linked or freed node.
 */
#include "wslock.h"

#include <chrono>
#include <new>
#include <thread>

#include "error.h"
#include "locks.h"
#include "tuning.h"
#include "workspace.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kNoNode = 40401;
constexpr int kBadType = 40402;
constexpr int kBadWorkspace = 40501;
} // namespace

int lock_node_try(LockNode* node, int type)
{
    if (node == nullptr)
    {
        set_error(kNoNode);
        return -1;
    }
    if (type != LOCK_SHARED && type != LOCK_EXCLUSIVE)
    {
        set_error(kBadType);
        return -1;
    }
    LockGuard table(LockId::LockTable);
    if (type == LOCK_SHARED)
    {
        if (node->state != LOCK_FREE && node->state != LOCK_SHARED) return 1;
        node->state = LOCK_SHARED;
        ++node->holders;
        return 0;
    }
    // The node does not record who holds it, so a shared holder asking for exclusive is also told
    // busy, even when it is the only holder.
    if (node->state != LOCK_FREE) return 1;
    node->state = LOCK_EXCLUSIVE;
    node->holders = 1;
    return 0;
}

int lock_node_take(LockNode* node, int type, int* attemptsOut)
{
    int attempts = tuning_value(KVT_LOCK_RETRY);
    if (attempts < 1) attempts = 1;
    const int sleepMs = tuning_value(KVT_LOCK_SLEEP);
    int made = 0;
    int result = 1;
    while (made < attempts)
    {
        ++made;
        result = lock_node_try(node, type);
        // Both success and error end the loop. With 3 attempts on a node that stays busy, made
        // ends at 3 after three sleeps, the last one included.
        if (result != 1) break;
        // The lock-table lock is not held here: other threads can release
        // the node while this one waits.
        if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    if (attemptsOut != nullptr) *attemptsOut = made;
    return result;
}

int lock_node_release(LockNode* node)
{
    if (node == nullptr)
    {
        set_error(kNoNode);
        return -1;
    }
    LockGuard table(LockId::LockTable);
    // Three shared holders go 3, 2, 1, then free. An exclusive hold counts 1, so one release frees
    // it; releasing a free node leaves it free and returns 0.
    if (node->holders < 2)
    {
        node->state = LOCK_FREE;
        node->holders = 0;
    }
    else
    {
        --node->holders;
    }
    return 0;
}

LockNode* index_lock_find_or_make(QdxWorkspace* ws, int32_t indexNumber)
{
    if (ws == nullptr)
    {
        set_error(kBadWorkspace);
        return nullptr;
    }
    LockGuard table(LockId::LockTable);
    // Search and insertion share one guard, so a number never gets two nodes.
    for (LockNode* n = ws->indexLocks; n != nullptr; n = n->next)
        if (n->key == indexNumber) return n;
    auto* node = new (std::nothrow) LockNode;
    if (node == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    node->key = indexNumber;
    node->next = ws->indexLocks;
    ws->indexLocks = node;
    return node;
}

int index_lock_remove(QdxWorkspace* ws, int32_t indexNumber)
{
    if (ws == nullptr)
    {
        set_error(kBadWorkspace);
        return -1;
    }
    LockGuard table(LockId::LockTable);
    // Walking the pointers that lead to nodes lets the head and later nodes be unlinked alike.
    for (LockNode** link = &ws->indexLocks; *link != nullptr; link = &(*link)->next)
    {
        LockNode* n = *link;
        if (n->key != indexNumber) continue;
        *link = n->next;
        delete n;
        return 0;
    }
    set_error(kNoNode);
    return -1;
}

void index_locks_free_all(QdxWorkspace* ws)
{
    if (ws == nullptr) return;
    LockGuard table(LockId::LockTable);
    LockNode* n = ws->indexLocks;
    ws->indexLocks = nullptr;
    while (n != nullptr)
    {
        LockNode* next = n->next;
        delete n;
        n = next;
    }
}
} // namespace qdx
