// Asking the system for the pages of fresh memory at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace qdx
{
// Makes the system back the pages under [p, p + bytes) now, in one call,
// without changing a byte of them. Memory that a process has not touched yet
// otherwise costs one page fault per page at its first use, and a fault costs
// far more than the call's share per page (most of all under virtualisation).
// For memory that is filled right after it is made (block buffers, read
// rooms); pages already there are left as they are. Without the system's
// support (Linux before 5.14) it does nothing: the pages then come on first
// touch as before.
inline void ask_pages(void* p, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    constexpr int kPopulateWrite = 23;
#endif
    if (p == nullptr || bytes == 0) return;
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + kPage - 1) & ~(kPage - 1);
    (void)madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
}
} // namespace qdx
