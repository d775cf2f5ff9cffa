/*
 * Keeps one mutable table of tuning entries, filled from a constant table of defaults at start-up
 * and again on reset. Reads and writes go through integer keys that index the table directly and
 * are checked against its size. Two kinds of lookup produce such keys: one from a block kind, one
 * from the name of an open option. A caller first gets the key and then reads or sets the value
 * with it.
 */
#include "tuning.h"

#include <array>
#include <cstring>

namespace qdx
{
namespace
{
// The position in this list is the key, so the order must follow enum TuningKey exactly. A list
// that is one entry short still compiles and leaves a last entry with a null name and value 0.
constexpr std::array<TuningEntry, KVT_ENTRY_COUNT> defaults = {{
    {"KVT_BLK_SIZE", 4096, "NUM  BYTE", 0},
    {"KVT_CACHE_SIZE_IDB", 64, "NUM  BLOCK", 0},
    {"KVT_CACHE_SIZE_ODB", 64, "NUM  BLOCK", 0},
    {"KVT_CACHE_SIZE_PDB", 64, "NUM  BLOCK", 0},
    {"KVT_CACHE_SIZE_MDB", 64, "NUM  BLOCK", 0},
    {"KVT_CACHE_SIZE_SDB", 64, "NUM  BLOCK", 0},
    {"KVT_CACHE_SIZE_BDB", 64, "NUM  BLOCK", 0},
    {"KVT_ERR_ABORT", 0, "STR  ON,OFF", 0},
    {"KVT_FILE_MAX_CREATE_COUNT", 16, "NUM  COUNT", 0},
    {"KVT_FILE_MAX_OPEN_COUNT", 16, "NUM  COUNT", 0},
    {"KVT_FILE_MAX_SIZE", 2000, "NUM  MB", 0},
    {"KVT_FTIO_MASTER", 8, "NUM", 0},
    {"KVT_FTIO_NGRAM", 2, "NUM", 0},
    {"KVT_FTIO_OVFL", 32, "NUM", 0},
    {"KVT_HASH_SIZE_IDB", 256, "NUM  COUNT", 0},
    {"KVT_HASH_SIZE_ODB", 256, "NUM  COUNT", 0},
    {"KVT_HASH_SIZE_PDB", 256, "NUM  COUNT", 0},
    {"KVT_HASH_SIZE_MDB", 256, "NUM  COUNT", 0},
    {"KVT_HASH_SIZE_SDB", 128, "NUM  COUNT", 0},
    {"KVT_HASH_SIZE_BDB", 256, "NUM  COUNT", 0},
    {"KVT_LIMIT_MODE", 0, "STR  ON,OFF", 0},
    {"KVT_LIMIT_SIZE_IDB", 0, "NUM  BLOCK", 0},
    {"KVT_LIMIT_SIZE_ODB", 0, "NUM  BLOCK", 0},
    {"KVT_LIMIT_SIZE_PDB", 0, "NUM  BLOCK", 0},
    {"KVT_LIMIT_SIZE_MDB", 0, "NUM  BLOCK", 0},
    {"KVT_LIMIT_SIZE_SDB", 0, "NUM  BLOCK", 0},
    {"KVT_LIMIT_SIZE_BDB", 0, "NUM  BLOCK", 0},
    {"KVT_LOCK_RETRY", 20, "NUM  COUNT", 0},
    {"KVT_LOCK_SLEEP", 100, "NUM  MSEC", 0},
    {"KVT_WKS_LANG", 0, "STR  LANG", 0},
    {"KVT_WRITE_MODE_CACHE", 1, "STR  ON,OFF", 0},
    {"KVT_WRITE_MODE_SYNC", 0, "STR  ON,OFF", 0},
    {"KVT_ZORDER_MASTER", 2, "NUM  COUNT", 0},
    {"KVT_ZORDER_OVFL", 32, "NUM  COUNT", 0},
    {"KVT_ORL_CBLK_CNT", 4, "NUM  COUNT", 0},
}};

// Process-wide and written without a lock: a value written for one workspace
// holds for every later operation.
std::array<TuningEntry, KVT_ENTRY_COUNT> table = defaults;

// Indexed by the stored block kind, whose order differs from the table's: kind 3 (BDB) gives cache
// key 6, hash key 19 and limit key 26. The keys are plain numbers, so a change to enum TuningKey
// must be carried over here by hand.
constexpr int cacheKeys[BLOCK_KIND_COUNT] = {5, 1, 2, 6, 3, 4};
constexpr int hashKeys[BLOCK_KIND_COUNT] = {18, 14, 15, 19, 16, 17};
constexpr int limitKeys[BLOCK_KIND_COUNT] = {25, 21, 22, 26, 23, 24};

struct OptionKey
{
    const char* name;
    int entry;
};
// Just these entries can be set by an open option; workspace_open refuses other names before it
// changes a value.
constexpr OptionKey optionKeys[] = {
    {"QDX_CACHE_SIZE_IDB", KVT_CACHE_SIZE_IDB}, {"QDX_CACHE_SIZE_ODB", KVT_CACHE_SIZE_ODB},
    {"QDX_CACHE_SIZE_PDB", KVT_CACHE_SIZE_PDB}, {"QDX_CACHE_SIZE_MDB", KVT_CACHE_SIZE_MDB},
    {"QDX_CACHE_SIZE_BDB", KVT_CACHE_SIZE_BDB}, {"QDX_ORL_CBLK_CNT", KVT_ORL_CBLK_CNT},
};
} // namespace

// A key out of range reads as 0, which a caller cannot tell from an entry set to 0.
int tuning_value(int key) { return (key >= 0 && key < KVT_ENTRY_COUNT) ? table[key].value : 0; }

// A key out of range is ignored without an error, and the value is stored as given, with no range
// check.
void set_tuning_value(int key, int value)
{
    if (key >= 0 && key < KVT_ENTRY_COUNT) table[key].value = value;
}

// A key out of range yields entry 0, the block size. The reference points into the live table, so
// later writes show through it.
const TuningEntry& tuning_entry(int key) { return table[(key >= 0 && key < KVT_ENTRY_COUNT) ? key : 0]; }

// The three per-kind lookups do not check their argument: kind must be 0 to 5.
int cache_size_key(int kind) { return cacheKeys[kind]; }
int hash_size_key(int kind) { return hashKeys[kind]; }
int limit_size_key(int kind) { return limitKeys[kind]; }

int option_tuning_key(const char* optionKey)
{
    if (optionKey == nullptr) return -1;
    for (const auto& o : optionKeys)
        if (std::strcmp(o.name, optionKey) == 0) return o.entry;
    return -1;
}

void reset_tuning_table()
{
    table = defaults;
}
} // namespace qdx
