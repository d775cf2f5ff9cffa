// Searches and walks B-trees whose index blocks were overwritten in places
// by the fuzz input: every search type in both directions, the row ids of
// every key reached (inline and from the overflow stores), the same walks row
// by row, look-ups and the dump export. Nothing may read outside a buffer or
// loop without end.
//
// Three small trees are built once over one cache set (a VAR tree with
// duplicates in the row-id-tree store, a FIX unique tree and a VAR tree with
// duplicates in the row-id-chain store); each input patches IDB blocks in the
// cache, runs the reads, and puts the original blocks back. An input whose
// first byte is 0xD5 is instead a dump stream, imported into an emptied fourth
// tree (VAR keys with duplicates) that is then walked. Any other input is a
// list of patches:
//   byte 0      block (modulo the number of index blocks, from 1)
//   bytes 1-2   offset in the block, little-endian (modulo the block size)
//   byte 3      length n
//   n bytes     the bytes written there
#include "btree.h"
#include "cache.h"
#include "driver.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"

#include "kelta.h"
#include "tests/support/QdxTestSupport.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace
{
constexpr int kBlockSize = 4096;

std::string tempRoot;
qdx::CacheSet* caches = nullptr;
// Plain storage: the trees stay reachable until the process ends.
qdx::BTreeContext* trees[3] = {};
qdx::BTreeContext* importTarget = nullptr;
size_t treeCount = 0;
std::vector<std::vector<uint8_t>> pristine;  // IDB blocks 1..n as built
std::vector<std::string> textKeys;

qdx::QdxCatalogRecord record(int dataType, int varLen, int W, int N, int param, int selector, int number)
{
    qdx::QdxCatalogRecord r{};
    r.def.inlineCount = static_cast<int16_t>(N);
    r.def.overflowParam = static_cast<int16_t>(param);
    r.def.rowidWidth = static_cast<int16_t>(W);
    r.def.dataType = static_cast<int16_t>(dataType);
    r.def.varcharLength = static_cast<int16_t>(varLen);
    r.def.overflowStore = static_cast<int16_t>(selector);
    r.number = number;
    r.fieldCount = 1;
    return r;
}

bool setUp()
{
    qdx::locks_create();
    FileDriverEntry e = qdxtest::makeFioDriver();
    if (qdx::drivers_register(&e, 1) != 0) return false;
    const int driver = qdx::driver_find("fio");

    tempRoot = qdxtest::makeFolderRemovedAtExit("/tmp/fuzz_btree_XXXXXX");
    if (tempRoot.empty()) return false;
    qdx::set_tuning_value(qdx::KVT_BLK_SIZE, kBlockSize);
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 8);
    qdx::set_tuning_value(qdx::KVT_CACHE_SIZE_IDB, 256);
    qdx::FileSet* fs = qdx::fileset_create((tempRoot + "/ws").c_str(), driver);
    if (fs == nullptr) return false;
    caches = qdx::cacheset_make(fs);
    if (caches == nullptr) return false;

    const qdx::QdxCatalogRecord defs[] = {
        record(QDX_DT_BYTE_VARCHAR, 64, 4, 2, 32, qdx::DUPSTORE_TREE, 1),
        record(QDX_DT_I32, 0, 8, 0, 0, 0, 2),
        record(QDX_DT_BYTE_VARCHAR, 64, 4, 2, 32, qdx::DUPSTORE_CHAIN, 3),
    };
    for (const auto& d : defs)
    {
        qdx::QdxCatalogRecord rec = d;
        if (qdx::btree_create(caches, 2, &rec) != 0) return false;
        qdx::BTreeContext* ctx = qdx::btree_open(caches, 2, &rec);
        if (ctx == nullptr) return false;
        trees[treeCount++] = ctx;
    }
    for (int i = 0; i < 300; ++i)
    {
        char key[80];
        std::snprintf(key, sizeof key, "key-%03d-%.*s", i % 100, i % 40, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrst");
        const int32_t id = i * 13 + 1;
        const int64_t wide = i * 1000003LL;
        const int32_t ik = i * 7 - 900;
        if (qdx::btree_insert(trees[0], key, &id) != 0 || qdx::btree_insert(trees[1], &ik, &wide) != 0
            || qdx::btree_insert(trees[2], key, &id) != 0)
            return false;
        if (i < 100) textKeys.push_back(key);
    }
    // One key with enough row ids for large overflow lists in both stores.
    for (int32_t id = 1; id <= 1000; ++id)
        if (qdx::btree_insert(trees[0], "hot", &id) != 0 || qdx::btree_insert(trees[2], "hot", &id) != 0) return false;
    textKeys.push_back("hot");
    qdx::QdxCatalogRecord target = record(QDX_DT_BYTE_VARCHAR, 64, 4, 2, 32, qdx::DUPSTORE_TREE, 4);
    if (qdx::btree_create(caches, 2, &target) != 0) return false;
    importTarget = qdx::btree_open(caches, 2, &target);
    if (importTarget == nullptr) return false;
    if (qdx::cache_flush(caches, qdx::IDB, 0, false) != 0) return false;
    qdx::AllocRecord idb{};
    if (qdx::fileset_read_alloc(fs, qdx::IDB, &idb) != 0) return false;
    for (int32_t b = 1; b <= idb.lastBlock; ++b)
    {
        auto* d = static_cast<uint8_t*>(qdx::cache_fetch(caches, qdx::IDB, b, 0));
        if (d == nullptr) return false;
        pristine.emplace_back(d, d + kBlockSize);
        qdx::cache_release(caches, d, qdx::CACHE_UNPIN);
    }
    return !pristine.empty();
}

int sink(void*, const void*, int) { return 0; }

struct Input
{
    const uint8_t* data;
    size_t size;
    static int read(void* user, void* out, int n)
    {
        auto* in = static_cast<Input*>(user);
        if (n < 0 || static_cast<size_t>(n) > in->size) return -1;
        std::memcpy(out, in->data, static_cast<size_t>(n));
        in->data += n;
        in->size -= static_cast<size_t>(n);
        return 0;
    }
};

void walk(qdx::BTreeContext* ctx, int type, const void* a, const void* b, int direction)
{
    qdx::BTreeSearchState* st = qdx::btree_search_new(ctx);
    if (st == nullptr) return;
    if (qdx::btree_search_start(st, type, a, b) == 0)
    {
        if (direction == 1) qdx::btree_reposition(st, 3);
        qdx::btree_set_direction(st, direction);
        char key[kBlockSize + 8];
        for (int steps = 0; steps < 400 && qdx::btree_next_key(st) == 1; ++steps)
        {
            qdx::btree_get_key(st, key, sizeof key);
            const void* id;
            int w;
            for (int n = 0; n < 200 && qdx::btree_fetch_rowid(st, &id, &w) == 1; ++n)
            {
            }
        }
    }
    // The same range again, one row id per step.
    if (qdx::btree_search_start(st, type, a, b) == 0)
    {
        if (direction == 1) qdx::btree_reposition(st, 3);
        qdx::btree_set_direction(st, direction);
        const void* id;
        int w;
        for (int steps = 0; steps < 4000 && qdx::btree_next_row(st, &id, &w) == 1; ++steps)
        {
        }
    }
    qdx::btree_search_free(st);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready) return 0;

    if (size > 0 && data[0] == 0xD5)
    {
        qdx::btree_clear(importTarget);
        Input in{data + 1, size - 1};
        qdx::btree_import(importTarget, qdx::DumpReader{Input::read, &in});
        for (int dir = 0; dir < 2; ++dir) walk(importTarget, qdx::BTS_ALL, nullptr, nullptr, dir);
        walk(importTarget, qdx::BTS_PREFIX, "k", nullptr, 0);
        return 0;
    }

    std::vector<int32_t> touched;
    while (size >= 4)
    {
        const int32_t block = static_cast<int32_t>(data[0] % pristine.size()) + 1;
        const size_t offset = static_cast<size_t>(data[1] | (data[2] << 8)) % kBlockSize;
        size_t n = data[3];
        data += 4;
        size -= 4;
        if (n > size) n = size;
        auto* d = static_cast<uint8_t*>(qdx::cache_fetch(caches, qdx::IDB, block, 0));
        if (d == nullptr) break;
        for (size_t i = 0; i < n && offset + i < static_cast<size_t>(kBlockSize); ++i) d[offset + i] = data[i];
        qdx::cache_release(caches, d, qdx::CACHE_WRITE);
        touched.push_back(block);
        data += n;
        size -= n;
    }
    // The trees keep parses of their nodes: the blocks changed behind them.
    for (size_t t = 0; t < treeCount; ++t) qdx::btree_forget_parses(trees[t]);

    const int32_t ints[] = {-900, 0, 77, 3293};
    const char* texts[] = {textKeys[0].c_str(), textKeys[57].c_str(), "key-1", "hot", "zzz"};
    for (size_t t = 0; t < treeCount; ++t)
    {
        qdx::BTreeContext* ctx = trees[t];
        const bool text = t != 1;
        for (int type = qdx::BTS_EQUAL; type <= qdx::BTS_GREATER_EQUAL; ++type)
            for (int dir = 0; dir < 2; ++dir)
            {
                const void* a = text ? static_cast<const void*>(texts[(type + dir) % 5])
                                     : static_cast<const void*>(&ints[(type + dir) % 4]);
                const void* b = text ? static_cast<const void*>(texts[4]) : static_cast<const void*>(&ints[3]);
                walk(ctx, type, a, b, dir);
            }
        uint8_t out[8];
        if (text)
            qdx::btree_lookup(ctx, "hot", out);
        else
            qdx::btree_lookup(ctx, &ints[2], out);
        qdx::btree_export(ctx, qdx::DumpWriter{sink, nullptr});
    }

    for (int32_t block : touched)
    {
        auto* d = static_cast<uint8_t*>(qdx::cache_fetch(caches, qdx::IDB, block, 0));
        if (d == nullptr) continue;
        std::memcpy(d, pristine[static_cast<size_t>(block - 1)].data(), kBlockSize);
        qdx::cache_release(caches, d, qdx::CACHE_WRITE);
    }
    for (size_t t = 0; t < treeCount; ++t) qdx::btree_forget_parses(trees[t]);
    return 0;
}
