#include "locks.h"

#include <new>

namespace qdx
{
namespace detail
{
// Created and deleted only by qdx_ini_drv and qdx_tem_drv, which the caller
// makes before and after every other call.
std::atomic<ReentrantLock*> locks{nullptr};
} // namespace detail

namespace
{
constexpr int kLockCount = static_cast<int>(LockId::Count);
} // namespace

int locks_create()
{
    if (detail::locks.load() != nullptr) return 0;
    auto* made = new (std::nothrow) detail::ReentrantLock[kLockCount];
    if (made == nullptr) return -1;
    detail::locks.store(made);
    return 1;
}

void locks_destroy()
{
    delete[] detail::locks.exchange(nullptr);
}

bool locks_exist() { return detail::locks.load() != nullptr; }
} // namespace qdx
