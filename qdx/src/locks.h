// The library's five process-wide locks. The first qdx_ini_drv creates them,
// qdx_tem_drv deletes them, and a later qdx_ini_drv creates them anew.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qdx
{
enum class LockId
{
    ErrorRecord = 0, // the error record
    Spare = 1,       // not used by any operation
    BlockStore = 2,  // every block-store operation of every workspace
    LockTable = 3,   // the workspace and index lock nodes
    OpenIndexes = 4, // the open-index list of a workspace, and cache sync
    Count = 5
};

// Creates the locks when they do not exist: 1 when it made them, 0 when they
// existed already, -1 when memory ran out (nothing recorded).
int locks_create();
// Deletes the locks. Nothing but locks_create may follow.
void locks_destroy();
bool locks_exist();

namespace detail
{
// The calling thread's id, never 0 while the thread runs: on x86-64 the
// thread's control block address, read in one load (the thread pointer
// register holds it at offset 0), instead of a call per take.
inline uintptr_t current_thread_id()
{
#if defined(__x86_64__) && defined(__linux__)
    uintptr_t self;
    asm("mov %%fs:0, %0" : "=r"(self));
    return self;
#else
    return static_cast<uintptr_t>(pthread_self());
#endif
}

// A re-entrant lock whose repeated takes by the holding thread cost a
// comparison and a count: the block caches take the block-store lock on
// every fetch and release, most often inside a call that holds it already.
// Only the holder writes its own id into owner, so a thread reading its own
// id there is the holder; any other thread reads someone else's id or 0.
struct ReentrantLock
{
    std::mutex mutex;
    std::atomic<uintptr_t> owner{0};
    int depth = 0;  // changed by the holder only

    void take()
    {
        const uintptr_t self = current_thread_id();
        if (owner.load(std::memory_order_relaxed) == self)
        {
            ++depth;
            return;
        }
        mutex.lock();
        owner.store(self, std::memory_order_relaxed);
        depth = 1;
    }

    void release()
    {
        if (--depth == 0)
        {
            owner.store(0, std::memory_order_relaxed);
            mutex.unlock();
        }
    }
};

// The locks while they exist (locks_create / locks_destroy).
extern std::atomic<ReentrantLock*> locks;
} // namespace detail

// Re-entrant: a thread holding a lock may take it again. Taking or releasing
// a lock while none exist (before the first qdx_ini_drv or after
// qdx_tem_drv) does nothing; lock_take tells whether it took the lock.
inline bool lock_take(LockId id)
{
    detail::ReentrantLock* l = detail::locks.load(std::memory_order_acquire);
    if (l == nullptr) return false;
    l[static_cast<int>(id)].take();
    return true;
}

inline void lock_release(LockId id)
{
    if (detail::ReentrantLock* l = detail::locks.load(std::memory_order_acquire))
        l[static_cast<int>(id)].release();
}

// Whether taking the lock now would only count one more take: this thread
// holds it already, or no locks exist. Code that runs entirely under such a
// lock (and takes nothing else) may then skip its own take and release.
inline bool lock_held_here(LockId id)
{
    detail::ReentrantLock* l = detail::locks.load(std::memory_order_acquire);
    return l == nullptr || l[static_cast<int>(id)].owner.load(std::memory_order_relaxed) == detail::current_thread_id();
}

class LockGuard
{
public:
    explicit LockGuard(LockId id) : id_(id), held_(lock_take(id)) {}
    ~LockGuard()
    {
        if (held_) lock_release(id_);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    LockId id_;
    bool held_;
};
} // namespace qdx
