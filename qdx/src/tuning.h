// The process-wide tuning table: sizes and switches of the library. A value
// written for one workspace holds for every later operation in the process.
#pragma once

namespace qdx
{
enum TuningKey
{
    KVT_BLK_SIZE, KVT_CACHE_SIZE_IDB, KVT_CACHE_SIZE_ODB, KVT_CACHE_SIZE_PDB, KVT_CACHE_SIZE_MDB,
    KVT_CACHE_SIZE_SDB, KVT_CACHE_SIZE_BDB, KVT_ERR_ABORT, KVT_FILE_MAX_CREATE_COUNT,
    KVT_FILE_MAX_OPEN_COUNT, KVT_FILE_MAX_SIZE, KVT_FTIO_MASTER, KVT_FTIO_NGRAM, KVT_FTIO_OVFL,
    KVT_HASH_SIZE_IDB, KVT_HASH_SIZE_ODB, KVT_HASH_SIZE_PDB, KVT_HASH_SIZE_MDB, KVT_HASH_SIZE_SDB,
    KVT_HASH_SIZE_BDB, KVT_LIMIT_MODE, KVT_LIMIT_SIZE_IDB, KVT_LIMIT_SIZE_ODB, KVT_LIMIT_SIZE_PDB,
    KVT_LIMIT_SIZE_MDB, KVT_LIMIT_SIZE_SDB, KVT_LIMIT_SIZE_BDB, KVT_LOCK_RETRY, KVT_LOCK_SLEEP,
    KVT_WKS_LANG, KVT_WRITE_MODE_CACHE, KVT_WRITE_MODE_SYNC, KVT_ZORDER_MASTER, KVT_ZORDER_OVFL,
    KVT_ORL_CBLK_CNT,
    KVT_ENTRY_COUNT
};

struct TuningEntry
{
    const char* name;
    int value;
    const char* type;
    int flags;
};

// Block kinds, in their stored numbering.
enum BlockKind { SDB = 0, IDB = 1, ODB = 2, BDB = 3, PDB = 4, MDB = 5, BLOCK_KIND_COUNT = 6 };

int tuning_value(int key);
void set_tuning_value(int key, int value);
const TuningEntry& tuning_entry(int key);

// Per-kind entries, indexed by block kind.
int cache_size_key(int kind);
int hash_size_key(int kind);
int limit_size_key(int kind);

// The tuning entry an open option names ("QDX_CACHE_SIZE_IDB" ...), or -1
// when the key is none of the six known ones.
int option_tuning_key(const char* optionKey);

// Puts every entry back to its default (tests only).
void reset_tuning_table();
} // namespace qdx
