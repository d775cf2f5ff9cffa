// The library's five process-wide locks. The first qdx_ini_drv creates them,
// qdx_tem_drv deletes them, and a later qdx_ini_drv creates them anew.
#pragma once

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

// Re-entrant: a thread holding a lock may take it again. Taking or releasing
// a lock while none exist (before the first qdx_ini_drv or after
// qdx_tem_drv) does nothing.
void lock_take(LockId id);
void lock_release(LockId id);

class LockGuard
{
public:
    explicit LockGuard(LockId id) : id_(id), held_(locks_exist())
    {
        if (held_) lock_take(id_);
    }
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
