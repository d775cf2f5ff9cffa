#include "locks.h"

#include <atomic>
#include <mutex>
#include <new>

namespace qdx
{
namespace
{
constexpr int kLockCount = static_cast<int>(LockId::Count);

// Created and deleted only by qdx_ini_drv and qdx_tem_drv, which the caller
// makes before and after every other call.
std::atomic<std::recursive_mutex*> locks{nullptr};
} // namespace

int locks_create()
{
    if (locks.load() != nullptr) return 0;
    auto* made = new (std::nothrow) std::recursive_mutex[kLockCount];
    if (made == nullptr) return -1;
    locks.store(made);
    return 1;
}

void locks_destroy()
{
    delete[] locks.exchange(nullptr);
}

bool locks_exist() { return locks.load() != nullptr; }

void lock_take(LockId id)
{
    if (auto* l = locks.load()) l[static_cast<int>(id)].lock();
}

void lock_release(LockId id)
{
    if (auto* l = locks.load()) l[static_cast<int>(id)].unlock();
}
} // namespace qdx
