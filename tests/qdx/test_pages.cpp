// Asking for the pages of fresh memory: exactly the pages under the range
// come in, and no byte of memory changes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pages.h"

namespace
{
constexpr size_t kPage = 4096;

struct Mapping
{
    explicit Mapping(size_t pages) : bytes(pages * kPage)
    {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
    }
    ~Mapping()
    {
        if (base != nullptr) munmap(base, bytes);
    }
    std::vector<bool> resident() const
    {
        std::vector<unsigned char> v(bytes / kPage);
        mincore(base, bytes, v.data());
        std::vector<bool> out;
        for (unsigned char c : v) out.push_back((c & 1) != 0);
        return out;
    }
    size_t bytes;
    unsigned char* base = nullptr;
};

bool systemPopulates()
{
    Mapping m(1);
#ifdef MADV_POPULATE_WRITE
    return m.base != nullptr && madvise(m.base, kPage, MADV_POPULATE_WRITE) == 0;
#else
    return m.base != nullptr && madvise(m.base, kPage, 23) == 0;
#endif
}
} // namespace

TEST(AskPages, BringsInExactlyThePagesUnderTheRange)
{
    if (!systemPopulates()) GTEST_SKIP() << "the system cannot populate pages on request";
    struct Case
    {
        size_t offset, length;
        std::vector<bool> expected; // over an 8-page mapping
    } cases[] = {
        {0, kPage, {1, 0, 0, 0, 0, 0, 0, 0}},
        {100, 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {kPage - 1, 2, {1, 1, 0, 0, 0, 0, 0, 0}},          // straddles a page boundary
        {64, 16384 + 64, {1, 1, 1, 1, 1, 0, 0, 0}},      // a block buffer behind its header
        {3 * kPage, 2 * kPage, {0, 0, 0, 1, 1, 0, 0, 0}}, // aligned at both ends
        {7 * kPage + 10, kPage - 10, {0, 0, 0, 0, 0, 0, 0, 1}},
        {2 * kPage, 0, {0, 0, 0, 0, 0, 0, 0, 0}},         // nothing asked
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        Mapping m(8);
        ASSERT_NE(m.base, nullptr);
        qdx::ask_pages(m.base + c.offset, c.length);
        EXPECT_EQ(m.resident(), c.expected);
        for (size_t i = 0; i < m.bytes; ++i)
            ASSERT_EQ(m.base[i], 0) << "byte " << i;
    }
}

TEST(AskPages, LeavesWrittenMemoryAsItWas)
{
    // Memory already in use, partly written: heap memory and a mapping whose
    // middle pages were written, the rest never touched.
    std::vector<unsigned char> heap(5 * kPage + 123);
    for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::vector<unsigned char> before = heap;
    qdx::ask_pages(heap.data() + 17, heap.size() - 17);
    EXPECT_EQ(heap, before);

    Mapping m(6);
    ASSERT_NE(m.base, nullptr);
    std::memset(m.base + 2 * kPage, 0x5A, 2 * kPage);
    qdx::ask_pages(m.base, m.bytes);
    for (size_t i = 0; i < m.bytes; ++i)
        ASSERT_EQ(m.base[i], i >= 2 * kPage && i < 4 * kPage ? 0x5A : 0) << "byte " << i;

    qdx::ask_pages(nullptr, 100); // nothing to ask for: no effect, no fault
}
