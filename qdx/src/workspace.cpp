#include "workspace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache.h"
#include "catalog.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kDamaged = 40501;
constexpr int kWorkspaceBusy = 140401;
constexpr const char* kChainBlocksOption = "QDX_ORL_CBLK_CNT";

// Block 1: the version word, then the parameter field.
constexpr int kVersionOffset = 0;
constexpr int kParamsOffset = 4;
// Offsets within the parameter field (the QdxWorkspaceInfo).
constexpr int kLanguageOffset = 8;
constexpr int kInfoSize = static_cast<int>(sizeof(QdxWorkspaceInfo));
static_assert(kInfoSize == 40 && kInfoSize <= kParamFieldSize, "parameter field layout");

std::atomic<OpenIndexCloser> indexCloser{nullptr};
std::atomic<OpenIndexFlusher> indexFlusher{nullptr};

// Chain blocks a new row-id-chain store takes at once, by block size.
int chain_blocks_for(int blockSize)
{
    if (blockSize == 4096) return 8;
    if (blockSize == 16384 || blockSize == 32768) return 2;
    return 4;
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Closes the caches and then the file set of a workspace being created or
// opened; 0 / -1 with the first failure's code.
int closeStores(CacheSet* cs, FileSet* fs)
{
    int result = 0;
    if (cs != nullptr && cacheset_close(cs) != 0) result = -1;
    if (fs != nullptr)
    {
        LockGuard blockStore(LockId::BlockStore);
        fileset_close(fs);
    }
    return result;
}

// Allocates the next SDB block, which must come out as `expected`, fills it
// and writes it. 0 / -1.
int writeNewBlock(CacheSet* cs, int32_t expected, const uint8_t* bytes, int size)
{
    int32_t block = 0;
    auto* data = static_cast<uint8_t*>(cache_allocate(cs, SDB, 0, &block));
    if (data == nullptr) return -1;
    if (block != expected)
    {
        cache_release(cs, data, CACHE_UNPIN);
        set_error(kDamaged);
        return -1;
    }
    std::memcpy(data, bytes, static_cast<size_t>(size));
    return cache_release(cs, data, CACHE_WRITE);
}

// Copies the first `size` bytes of SDB block `block` out of the cache.
int readBlockStart(CacheSet* cs, int32_t block, uint8_t* out, int size)
{
    auto* data = static_cast<uint8_t*>(cache_fetch(cs, SDB, block, 0));
    if (data == nullptr) return -1;
    std::memcpy(out, data, static_cast<size_t>(size));
    return cache_release(cs, data, CACHE_UNPIN);
}

// Frees a handle whose stores are closed already.
void freeHandle(QdxWorkspace* ws)
{
    index_locks_free_all(ws);
    delete ws;
}
} // namespace

QdxWorkspaceInfo default_workspace_info()
{
    QdxWorkspaceInfo info{};
    info.block_size = 4096;
    info.file_size_mb = 512;
    info.language = 0;
    info.limit_mode = 2;
    return info;
}

int workspace_create(const char* path, const QdxWorkspaceInfo& info, int driver)
{
    // The creation settings go through the process-wide tuning table, where
    // they stay for every later operation.
    set_tuning_value(KVT_BLK_SIZE, info.block_size);
    set_tuning_value(KVT_FILE_MAX_SIZE, info.file_size_mb);
    set_tuning_value(KVT_WKS_LANG, info.language);
    if (info.limit_mode == 1)
    {
        set_tuning_value(KVT_LIMIT_MODE, 1);
        for (int kind = 0; kind < BLOCK_KIND_COUNT; ++kind)
            set_tuning_value(limit_size_key(kind), info.limit[kind]);
    }
    else
    {
        set_tuning_value(KVT_LIMIT_MODE, 0);
    }

    FileSet* fs = nullptr;
    {
        LockGuard blockStore(LockId::BlockStore);
        fs = fileset_create(path, driver);
    }
    if (fs == nullptr) return -1;
    CacheSet* cs = cacheset_make(fs);
    if (cs == nullptr)
    {
        closeStores(nullptr, fs);
        return -1;
    }

    // Block 1: the version word and the parameter field, the 40 given bytes
    // followed by 40 reserved zero bytes.
    uint8_t header[kParamsOffset + kParamFieldSize] = {};
    put32(header + kVersionOffset, kWorkspaceVersion);
    std::memcpy(header + kParamsOffset, &info, kInfoSize);
    // Block 2: no indexes, counter 0.
    const uint8_t counters[8] = {};

    bool ok = writeNewBlock(cs, kHeaderBlock, header, sizeof header) == 0
              && writeNewBlock(cs, kCountersBlock, counters, sizeof counters) == 0;
    if (ok)
    {
        TreeDesc desc;
        catalog_describe(&desc, cs);
        const int32_t root = tree_create(&desc);
        if (root != kCatalogRoot)
        {
            if (root > 0) set_error(kDamaged);
            ok = false;
        }
    }
    // Closing writes every dirty block; a failed write fails the creation.
    if (closeStores(cs, fs) != 0) ok = false;
    return ok ? 0 : -1;
}

QdxWorkspace* workspace_open(const char* path, const QdxOption* options, int driver)
{
    bool chainBlocksGiven = false;
    if (options != nullptr)
    {
        for (const QdxOption* o = options; o->key != nullptr; ++o)
        {
            if (option_tuning_key(o->key) < 0)
            {
                set_error(180010);
                return nullptr;
            }
            if (o->value == nullptr)
            {
                set_error(180005);
                return nullptr;
            }
        }
        for (const QdxOption* o = options; o->key != nullptr; ++o)
        {
            set_tuning_value(option_tuning_key(o->key), std::atoi(o->value));
            if (std::strcmp(o->key, kChainBlocksOption) == 0) chainBlocksGiven = true;
        }
    }

    auto* ws = new (std::nothrow) QdxWorkspace;
    if (ws == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    ws->driver = driver;
    {
        LockGuard blockStore(LockId::BlockStore);
        ws->fileSet = fileset_open(path, driver);
    }
    if (ws->fileSet == nullptr)
    {
        freeHandle(ws);
        return nullptr;
    }
    ws->caches = cacheset_make(ws->fileSet);
    auto failOpen = [ws](int code) -> QdxWorkspace* {
        if (code != 0) set_error(code);
        // The stores are closed without writing anything the open changed:
        // nothing was changed, so nothing is dirty.
        closeStores(ws->caches, ws->fileSet);
        freeHandle(ws);
        return nullptr;
    };
    if (ws->caches == nullptr) return failOpen(0);

    // The header, the counters and the catalogue root are read next, one
    // after the other: one device read brings all three, unless the start of
    // file 0 that the file set's open read holds them already.
    static_assert(kCountersBlock == kHeaderBlock + 1 && kCatalogRoot == kHeaderBlock + 2, "adjacent blocks");
    if ((kCatalogRoot + 1) * cache_block_size(ws->caches) > kFileZeroHead)
        fileset_preread(ws->fileSet, SDB, kHeaderBlock, 3);
    uint8_t header[kParamsOffset + kParamFieldSize];
    uint8_t counters[8];
    if (readBlockStart(ws->caches, kHeaderBlock, header, sizeof header) != 0
        || readBlockStart(ws->caches, kCountersBlock, counters, sizeof counters) != 0)
        return failOpen(0);
    // The version word is not checked; the parameters and counters come from
    // a file and are checked before anything relies on them.
    std::memcpy(ws->params, header + kParamsOffset, kParamFieldSize);
    ws->indexCount = static_cast<int32_t>(get32(counters));
    ws->indexCounter = static_cast<int32_t>(get32(counters + 4));
    const int language = workspace_language(ws);
    if (language < 0 || language > 3) return failOpen(kDamaged);
    if (ws->indexCount < 0 || ws->indexCount > kMaxIndexes || ws->indexCounter < ws->indexCount)
        return failOpen(kDamaged);

    catalog_describe(&ws->catalog, ws->caches);
    ws->catalogRoot = kCatalogRoot;
    // The catalogue root must exist.
    void* root = cache_fetch(ws->caches, SDB, kCatalogRoot, 0);
    if (root == nullptr) return failOpen(0);
    if (cache_release(ws->caches, root, CACHE_UNPIN) != 0) return failOpen(0);

    if (!chainBlocksGiven)
        set_tuning_value(KVT_ORL_CBLK_CNT, chain_blocks_for(cache_block_size(ws->caches)));
    return ws;
}

int workspace_close(QdxWorkspace* ws)
{
    if (ws == nullptr) return 0;
    int result = 0;
    // Every index still open is closed; the closer removes it from the list.
    for (;;)
    {
        OpenIndexLink* link = nullptr;
        {
            LockGuard open(LockId::OpenIndexes);
            link = ws->openIndexes;
        }
        if (link == nullptr) break;
        const OpenIndexCloser closer = indexCloser.load();
        if (closer != nullptr && closer(link) != 0) result = -1;
        // A closer that left the index in the list must not stop the close.
        LockGuard open(LockId::OpenIndexes);
        if (ws->openIndexes == link) workspace_remove_open_index(ws, link);
    }
    if (closeStores(ws->caches, ws->fileSet) != 0) result = -1;
    ws->caches = nullptr;
    ws->fileSet = nullptr;
    freeHandle(ws);
    return result;
}

int workspace_delete(const char* path, int driver)
{
    LockGuard blockStore(LockId::BlockStore);
    return fileset_delete(path, driver);
}

int workspace_read_header(const char* path, int driver, uint32_t* version, uint8_t params[kParamFieldSize])
{
    LockGuard blockStore(LockId::BlockStore);
    FileSet* fs = fileset_open(path, driver);
    if (fs == nullptr) return -1;
    int result = -1;
    AllocRecord sdb{};
    if (fileset_read_alloc(fs, SDB, &sdb) == 0)
    {
        if (sdb.lastBlock < kHeaderBlock)
        {
            // Creation stopped before the header was written.
            set_error(20103);
        }
        else
        {
            // The block size was checked by the open: it holds the header.
            auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(fileset_block_size(fs))));
            if (block == nullptr)
            {
                set_error(kNoMemory);
            }
            else
            {
                if (fileset_read_block(fs, SDB, kHeaderBlock, block) == 0)
                {
                    if (version != nullptr) *version = get32(block + kVersionOffset);
                    if (params != nullptr) std::memcpy(params, block + kParamsOffset, kParamFieldSize);
                    result = 0;
                }
                std::free(block);
            }
        }
    }
    fileset_close(fs);
    return result;
}

int workspace_version(const char* path, int driver, unsigned char* major, unsigned char* minor,
                      unsigned char* patch)
{
    uint32_t version = 0;
    if (workspace_read_header(path, driver, &version, nullptr) != 0) return -1;
    *major = static_cast<unsigned char>(version);
    *minor = static_cast<unsigned char>(version >> 8);
    *patch = static_cast<unsigned char>(version >> 16);
    return 0;
}

int workspace_sync(QdxWorkspace* ws)
{
    if (ws == nullptr || ws->caches == nullptr)
    {
        set_error(kDamaged);
        return -1;
    }
    LockGuard open(LockId::OpenIndexes);
    // What an open index keeps pending goes into its blocks first; a failure
    // there is reported after everything else was written.
    int pending = 0;
    int code = 0;
    const OpenIndexFlusher flusher = indexFlusher.load();
    for (OpenIndexLink* link = ws->openIndexes; flusher != nullptr && link != nullptr; link = link->next)
        if (flusher(link) != 0 && pending == 0)
        {
            pending = -1;
            code = last_error();
        }
    // The workspace blocks (header, counters, catalogue) are written too, after
    // the index blocks, so that what is on the medium is a workspace whose
    // catalogue describes the indexes synchronised with it.
    const int rc = cache_flush_all(ws->caches, true, true);
    if (rc == 0 && pending != 0) set_error(code);
    return rc != 0 ? rc : pending;
}

int workspace_write_counters(QdxWorkspace* ws)
{
    uint8_t* data = workspace_hold_counters(ws);
    if (data == nullptr) return -1;
    return workspace_put_counters(ws, data);
}

uint8_t* workspace_hold_counters(QdxWorkspace* ws)
{
    if (ws == nullptr || ws->caches == nullptr)
    {
        set_error(kDamaged);
        return nullptr;
    }
    return static_cast<uint8_t*>(cache_fetch(ws->caches, SDB, kCountersBlock, 0));
}

int workspace_put_counters(QdxWorkspace* ws, uint8_t* held)
{
    put32(held, static_cast<uint32_t>(ws->indexCount));
    put32(held + 4, static_cast<uint32_t>(ws->indexCounter));
    return cache_release(ws->caches, held, CACHE_WRITE);
}

void workspace_release_counters(QdxWorkspace* ws, uint8_t* held)
{
    const KeepCode keep;
    cache_release(ws->caches, held, CACHE_UNPIN);
}

int workspace_lock_take(QdxWorkspace* ws, int type)
{
    if (ws == nullptr)
    {
        set_error(40401);
        return -1;
    }
    const int r = lock_node_take(&ws->lock, type);
    if (r == 1) set_error(kWorkspaceBusy);
    return r == 0 ? 0 : -1;
}

int workspace_lock_release(QdxWorkspace* ws)
{
    return lock_node_release(ws != nullptr ? &ws->lock : nullptr);
}

CacheSet* workspace_caches(const QdxWorkspace* ws) { return ws != nullptr ? ws->caches : nullptr; }

int workspace_language(const QdxWorkspace* ws)
{
    return ws != nullptr ? static_cast<int>(get32(ws->params + kLanguageOffset)) : -1;
}

int workspace_block_size(const QdxWorkspace* ws)
{
    return ws != nullptr && ws->caches != nullptr ? cache_block_size(ws->caches) : 0;
}

void workspace_add_open_index(QdxWorkspace* ws, OpenIndexLink* link)
{
    if (ws == nullptr || link == nullptr) return;
    LockGuard open(LockId::OpenIndexes);
    link->prev = nullptr;
    link->next = ws->openIndexes;
    if (ws->openIndexes != nullptr) ws->openIndexes->prev = link;
    ws->openIndexes = link;
}

void workspace_remove_open_index(QdxWorkspace* ws, OpenIndexLink* link)
{
    if (ws == nullptr || link == nullptr) return;
    LockGuard open(LockId::OpenIndexes);
    if (link->prev != nullptr)
        link->prev->next = link->next;
    else if (ws->openIndexes == link)
        ws->openIndexes = link->next;
    else
        return;  // not in this list
    if (link->next != nullptr) link->next->prev = link->prev;
    link->prev = link->next = nullptr;
}

void workspace_set_index_closer(OpenIndexCloser closer) { indexCloser.store(closer); }
void workspace_set_index_flusher(OpenIndexFlusher flusher) { indexFlusher.store(flusher); }
} // namespace qdx
