// The catalogue of a workspace: a paged tree in SDB blocks, rooted at block
// 3, mapping index names to their 108-byte records. Keys are the names,
// NUL-terminated and zero-padded to 32 bytes, ordered byte-wise up to the
// terminator; pages split at 90 percent.
//
// Callers serialise changes with the exclusive workspace lock and look-ups
// with at least the shared one; the page accesses run under the block-store
// lock of the caches.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "handles.h"

struct QdxWorkspace;

namespace qdx
{
struct TreeDesc;
struct CacheSet;

constexpr int kCatalogNameSize = 32;     // key bytes; names are 1 to 31 bytes
constexpr int kCatalogRecordSize = 108;  // value bytes
constexpr int32_t kCatalogRoot = 3;
constexpr int kCatalogSplitPercent = 90;
constexpr int kCatalogKindBytes = 40;

// One index's catalogue value, stored as it lies in memory (little-endian).
struct QdxCatalogRecord
{
    IndexDefinition def;            // the 18-byte internal definition
    char name[kCatalogNameSize];    // NUL-terminated, zero-padded
    uint8_t reserved[2];
    int32_t root;                   // root or descriptor block of the kind
    int32_t overflow;               // overflow-store address
    int32_t number;                 // index number: counter + 1 at creation, the key of its lock
    int16_t fieldCount;             // 1 at creation unless the kind sets it
    int16_t secondaryWidth;         // 0 at creation
    uint8_t kindData[kCatalogKindBytes];  // belongs to the kind
};
static_assert(sizeof(QdxCatalogRecord) == kCatalogRecordSize, "a catalogue record is 108 bytes");
static_assert(offsetof(QdxCatalogRecord, name) == 18 && offsetof(QdxCatalogRecord, root) == 52
                  && offsetof(QdxCatalogRecord, number) == 60 && offsetof(QdxCatalogRecord, fieldCount) == 64
                  && offsetof(QdxCatalogRecord, kindData) == 68,
              "catalogue record layout");
static_assert(std::endian::native == std::endian::little, "records are stored in host order");

// Fills the catalogue tree's description over a workspace's caches.
void catalog_describe(TreeDesc* desc, CacheSet* cs);

// Byte-wise order of two catalogue keys, up to the terminator.
int catalog_compare(const void* a, const void* b, int keySize, int16_t arg, int* result);

// 1 found (the record copied to out when given), 0 not found (also for a
// name that cannot be in the catalogue: null, empty or 32 bytes or more), -1
// failure (40501 a damaged entry, tree and cache codes).
int catalog_lookup(QdxWorkspace* ws, const char* name, QdxCatalogRecord* out);

// Inserts rec under rec.name: 0 inserted, 1 the name exists already (nothing
// changed), -1 failure (40501 name empty or of 32 bytes or more).
int catalog_insert(QdxWorkspace* ws, const QdxCatalogRecord& rec);

// Removes the record of a name. 0 / -1 (10203 absent, 40501 bad name).
int catalog_delete(QdxWorkspace* ws, const char* name);

// Calls visit for every record in name order; the record's name is the
// entry's key, always terminated. A negative visit result stops the walk
// with failure. 0 / -1 (40501 a key without terminator, or more entries than
// a workspace can hold).
using CatalogVisitFn = int (*)(const QdxCatalogRecord& rec, void* user);
int catalog_walk(QdxWorkspace* ws, CatalogVisitFn visit, void* user);
} // namespace qdx
