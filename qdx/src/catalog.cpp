/*
 * Keeps a workspace's index records in a paged tree of SDB blocks, keyed by index name. Look-up,
 * insertion and deletion check the workspace, turn the name into a zero-padded 32-byte key and
 * pass it to the tree functions with the description in ws->catalog, which must be filled
 * beforehand. A walk runs on its own copy of that description, so its visitor is set without
 * changing the shared one.
 */
#include "catalog.h"

#include <cstddef>
#include <cstring>

#include "cache.h"
#include "error.h"
#include "ptree.h"
#include "tuning.h"
#include "workspace.h"

namespace qdx
{
namespace
{
constexpr int kDamaged = 40501;

// The 32-byte key of a name: false when the name is null, empty or too long
// to leave room for its terminator.
bool makeKey(const char* name, char (&key)[kCatalogNameSize])
{
    std::memset(key, 0, sizeof key);
    if (name == nullptr) return false;
    // The scan stops after 32 bytes, so a name field without a terminator is not read past its
    // end: length 31 passes, 32 is refused.
    const size_t length = strnlen(name, kCatalogNameSize);
    if (length == 0 || length >= static_cast<size_t>(kCatalogNameSize)) return false;
    std::memcpy(key, name, length);
    return true;
}

// A key read from a page: it must hold a terminator and at least one byte.
bool keyValid(const uint8_t* key)
{
    return key[0] != 0 && std::memchr(key, 0, kCatalogNameSize) != nullptr;
}

// The record of an entry, its name taken from the key (always terminated).
void decodeRecord(const uint8_t* value, const char* key, QdxCatalogRecord* out)
{
    std::memcpy(out, value, sizeof *out);
    // Clearing 32 bytes and copying at most 31 keeps the last byte 0, whatever the key holds.
    std::memset(out->name, 0, sizeof out->name);
    std::memcpy(out->name, key, strnlen(key, kCatalogNameSize - 1));
}

struct WalkState
{
    CatalogVisitFn visit;
    void* user;
    int seen;
};

int visitEntry(const void* entry, int valueSize, int keySize, void* user)
{
    auto* state = static_cast<WalkState*>(user);
    if (valueSize != kCatalogRecordSize || keySize != kCatalogNameSize) return -1;
    const auto* bytes = static_cast<const uint8_t*>(entry);
    // An entry holds its value first, so the key starts at byte 108.
    const uint8_t* key = bytes + kCatalogRecordSize;
    // A workspace holds at most kMaxIndexes records; more entries than that
    // come only from damaged pages (for instance a leaf chain that loops).
    if (!keyValid(key) || ++state->seen > kMaxIndexes)
    {
        set_error(kDamaged);
        return -1;
    }
    // The record lives only for this call; a visitor that needs it later must copy it.
    QdxCatalogRecord rec;
    decodeRecord(bytes, reinterpret_cast<const char*>(key), &rec);
    return state->visit(rec, state->user) < 0 ? -1 : 0;
}

bool workspaceUsable(QdxWorkspace* ws)
{
    // Block numbers start at 1, so a root of 0 or less names no block.
    if (ws == nullptr || ws->caches == nullptr || ws->catalogRoot <= 0)
    {
        set_error(kDamaged);
        return false;
    }
    return true;
}
} // namespace

int catalog_compare(const void* a, const void* b, int keySize, int16_t, int* result)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    *result = 0;
    for (int i = 0; i < keySize; ++i)
    {
        if (x[i] != y[i])
        {
            *result = x[i] < y[i] ? -1 : 1;
            return 0;
        }
        // The bytes are equal here, so a 0 ends both names. "ab" against "abc" is settled above at
        // the third byte, 0 against 'c', giving -1.
        if (x[i] == 0) return 0;
    }
    return 0;
}

void catalog_describe(TreeDesc* desc, CacheSet* cs)
{
    *desc = TreeDesc{};
    desc->cache = cs;
    desc->kind = SDB;
    desc->ownerTag = 0;
    desc->keySize = kCatalogNameSize;
    desc->compareArg = 0;
    desc->valueSize = kCatalogRecordSize;
    desc->pageSize = cs != nullptr ? cache_block_size(cs) : 0;
    desc->headerOffset = 0;
    desc->splitPercent = kCatalogSplitPercent;
    desc->compare = catalog_compare;
    tree_use_cache_pages(desc);
}

int catalog_lookup(QdxWorkspace* ws, const char* name, QdxCatalogRecord* out)
{
    if (!workspaceUsable(ws)) return -1;
    char key[kCatalogNameSize];
    // Unlike insertion and deletion, an impossible name is a plain miss here and records no error.
    if (!makeKey(name, key)) return 0;
    uint8_t value[kCatalogRecordSize];
    const int found = tree_search(&ws->catalog, ws->catalogRoot, key, value, nullptr);
    // out is written only on a hit; a miss or failure leaves it untouched.
    if (found == 1 && out != nullptr) decodeRecord(value, key, out);
    return found;
}

int catalog_insert(QdxWorkspace* ws, const QdxCatalogRecord& rec)
{
    if (!workspaceUsable(ws)) return -1;
    char key[kCatalogNameSize];
    if (!makeKey(rec.name, key))
    {
        set_error(kDamaged);
        return -1;
    }
    // Rebuilding the name from the key keeps stray bytes after the caller's terminator out of the
    // stored record.
    QdxCatalogRecord stored = rec;
    std::memcpy(stored.name, key, sizeof key);
    std::memset(stored.reserved, 0, sizeof stored.reserved);
    return tree_insert(&ws->catalog, ws->catalogRoot, key, &stored, nullptr);
}

int catalog_delete(QdxWorkspace* ws, const char* name)
{
    if (!workspaceUsable(ws)) return -1;
    char key[kCatalogNameSize];
    if (!makeKey(name, key))
    {
        set_error(kDamaged);
        return -1;
    }
    return tree_delete(&ws->catalog, ws->catalogRoot, key);
}

int catalog_walk(QdxWorkspace* ws, CatalogVisitFn visit, void* user)
{
    if (!workspaceUsable(ws) || visit == nullptr)
    {
        // workspaceUsable has already recorded its own failures; only a missing visitor still
        // needs a code.
        if (ws != nullptr && visit == nullptr) set_error(kDamaged);
        return -1;
    }
    TreeDesc desc = ws->catalog;
    desc.visit = visitEntry;
    WalkState state{visit, user, 0};
    return tree_walk(&desc, ws->catalogRoot, 0, &state);
}
} // namespace qdx
