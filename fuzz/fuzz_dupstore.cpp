// Damaged overflow stores: a row-id-chain store and a row-id-tree store are
// built once with lists of every form (small segments, large chains over
// several blocks, large trees over several pages). Each input patches bytes of
// their ODB and BDB blocks and of the lists' references, then every list is
// iterated both ways, counted, collected and shrunk; afterwards the blocks are
// put back as they were.
//
// Input: records of 5 bytes {selector byte, block index, offset low, offset
// high, value}. The selector byte picks ODB or BDB (bit 0; bit 4 keeps the
// offset within the first 32 bytes), or a list (bit 1 set: the block index
// picks the key of the store given by bit 7; bit 2 sets its count to the value
// (times 97 with bit 3), else the offset's low three bits pick the byte of its
// 8-byte reference).
#include "cache.h"
#include "driver.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "tests/support/QdxTestSupport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

using namespace qdx;

namespace
{
constexpr int32_t kIndex = 3;
constexpr int kWidth = 4;

struct Key
{
    uint8_t ref[8] = {};
    int32_t n = 0;
};

struct Store
{
    int selector = 0;
    int32_t address = 0;
    std::vector<Key> keys;
};

std::string tempRoot;
CacheSet* cs = nullptr;
FileSet* files = nullptr;
Store stores[2];
std::vector<int32_t> blocks[2];              // ODB, BDB block numbers in use
std::vector<std::vector<uint8_t>> saved[2];  // their bytes after the build
int blockSize = 0;

void removeTempRoot()
{
    if (cs != nullptr) cacheset_close(cs);
    if (files != nullptr) fileset_close(files);
    std::error_code ec;
    std::filesystem::remove_all(tempRoot, ec);
}

void buildStore(Store& st, int selector)
{
    st.selector = selector;
    st.address = dupstore_create(cs, selector, kWidth, 0, kIndex, 16);
    DupStore* s = dupstore_open(cs, selector, kWidth, 0, kIndex, st.address, 16);
    if (s == nullptr) std::abort();
    const int sizes[] = {1, 3, 17, 300, 1100, 1500};
    for (int size : sizes) {
        Key k;
        for (int i = 0; i < size; ++i) {
            uint8_t id[4];
            const uint32_t v = static_cast<uint32_t>(i * 7 + size);
            std::memcpy(id, &v, 4);
            if (dupstore_add(s, k.ref, k.n, id) == 0) ++k.n;
        }
        st.keys.push_back(k);
    }
    dupstore_close(s);
}

void snapshot()
{
    const int kinds[2] = {ODB, BDB};
    for (int k = 0; k < 2; ++k) {
        for (int32_t b = 1;; ++b) {
            void* p = cache_fetch(cs, kinds[k], b, kIndex);
            if (p == nullptr) break;  // past the kind's last block
            blocks[k].push_back(b);
            saved[k].emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + blockSize);
            cache_release(cs, p, CACHE_UNPIN);
        }
    }
}

void restore()
{
    const int kinds[2] = {ODB, BDB};
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < blocks[k].size(); ++i) {
            void* p = cache_fetch(cs, kinds[k], blocks[k][i], kIndex);
            if (p == nullptr) std::abort();  // a pin was left behind
            std::memcpy(p, saved[k][i].data(), static_cast<size_t>(blockSize));
            if (cache_release(cs, p, CACHE_WRITE) != 0) std::abort();
        }
}

bool setUp()
{
    locks_create();
    FileDriverEntry e = qdxtest::makeFioDriver();
    if (drivers_register(&e, 1) != 0) return false;
    char pattern[] = "/tmp/fuzz_dupstore_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return false;
    tempRoot = made;
    std::atexit(removeTempRoot);
    reset_tuning_table();
    set_tuning_value(KVT_ORL_CBLK_CNT, 2);
    // Caches large enough to hold every block: nothing goes to the files after the build.
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 512);
    files = fileset_create((tempRoot + "/ws").c_str(), driver_find("fio"));
    if (files == nullptr) return false;
    cs = cacheset_make(files);
    if (cs == nullptr) return false;
    blockSize = cache_block_size(cs);
    buildStore(stores[0], DUPSTORE_CHAIN);
    buildStore(stores[1], DUPSTORE_TREE);
    snapshot();
    return true;
}

void exercise(DupStore* s, Key k)
{
    uint8_t id[kWidth];
    DupIter it;
    for (int backward = 0; backward < 2; ++backward) {
        if (dupstore_iter_open(s, &it, k.ref, k.n, backward, nullptr) != 0) continue;
        const int32_t count = dupstore_iter_count(&it);
        for (int32_t i = 0; i < count; ++i)
            if (dupstore_iter_fetch(&it, backward ? count - 1 - i : i, id) < 0) break;
        dupstore_iter_fetch(&it, count / 2, id);
        dupstore_iter_close(&it);
    }
    dupstore_count(s, k.ref, k.n);
    if (k.n > 0 && k.n < 1 << 20) {
        std::vector<uint8_t> raw(static_cast<size_t>(k.n) * kWidth);
        dupstore_collect_raw(s, k.ref, k.n, raw.data(), nullptr);
    }
    // Shrink: remove a few ids (present or not), take the first, release.
    for (int i = 0; i < 4 && k.n > 0; ++i) {
        const uint32_t v = static_cast<uint32_t>(i * 7 + 3);
        std::memcpy(id, &v, 4);
        if (dupstore_remove(s, k.ref, k.n, id) == 0) --k.n;
    }
    if (k.n > 0 && dupstore_take_first(s, k.ref, k.n, id) == 0) --k.n;
    dupstore_release(s, k.ref);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready) return 0;
    Store copies[2] = {stores[0], stores[1]};
    const int kinds[2] = {ODB, BDB};
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const uint8_t sel = data[at];
        const size_t which = data[at + 1];
        const size_t offset = static_cast<size_t>(data[at + 2] | data[at + 3] << 8);
        const uint8_t value = data[at + 4];
        if (sel & 2) {
            Store& st = copies[sel >> 7];
            Key& k = st.keys[which % st.keys.size()];
            if (sel & 4)
                k.n = static_cast<int32_t>(value) * ((sel & 8) ? 97 : 1);
            else
                k.ref[offset & 7] = value;
            continue;
        }
        const int k = sel & 1;
        if (blocks[k].empty()) continue;
        void* p = cache_fetch(cs, kinds[k], blocks[k][which % blocks[k].size()], kIndex);
        if (p == nullptr) continue;
        // Bit 4 aims at the headers: block, chain-block and page headers.
        const size_t where = (sel & 16) ? offset % 32 : offset % static_cast<size_t>(blockSize);
        static_cast<uint8_t*>(p)[where] = value;
        cache_release(cs, p, CACHE_WRITE);
    }
    for (Store& st : copies) {
        DupStore* s = dupstore_open(cs, st.selector, kWidth, 0, kIndex, st.address, 16);
        if (s == nullptr) continue;
        for (const Key& k : st.keys) exercise(s, k);
        dupstore_close(s);
    }
    restore();
    return 0;
}
