// Index kind 4, the metadata index: each key maps to one variable-length
// record. The records live in a record heap of block kind MDB (heap.h); an
// inner B-tree (btree.h) maps each key to the 4-byte heap address of its
// record, so keys are unique. A search over the kind delivers the records
// themselves where the other kinds deliver row ids.
//
// With data type 15 (serial) the index numbers its own keys: an insert takes
// the largest key present plus one (1 in an empty index) and writes it into
// the caller's key. The number is computed from the keys present, so after
// the largest key is deleted the next insert gets that number again.
//
// Descriptor block: one IDB block, the index's root block in the catalogue,
// holding at offset 0 the inner tree's catalogue record (108 bytes: the
// index's definition as kind 0 with 4-byte row ids, data type 15 stored as
// 6, the name with "_sysmt" appended) and at offset 108 the heap descriptor
// (544 bytes). It is rewritten after every change of the heap.
#pragma once

#include <cstdint>

#include "btree.h"
#include "dispatch.h"

namespace qdx
{
// Longest varchar length (in characters) of a type-9 key.
constexpr int kMetaIndexMaxVarchar = 512;
constexpr int kMetaDescriptorSize = 652;
constexpr int kMetaInitialRecordBuffer = 1024;

// The kind-4 row of the kind method table.
const KindMethods& meta_index_methods();

// Reads the record of a key of an open metadata index (the key converted
// when the index has a convert function). With a buffer the record is
// copied into it; without one only its length is returned. Returns the
// record's length, or -1 with 150012 (no such key), 150013 (a buffer smaller
// than the record), 180104 (not a metadata index) or a heap code.
int meta_index_read(QdxIndex* idx, const void* key, void* buffer, int size);

// The inner tree of an open metadata index's context (for the diagnostic
// dump of composite kinds), null for none.
BTreeContext* meta_index_inner_tree(void* ctx);

// The inner tree's search state of a metadata search state (the kind's
// search state, as its searchNew made it), null for none: a cursor walking
// the keys steps it directly. Each key of the inner tree carries exactly one
// record address.
BTreeSearchState* meta_search_inner_state(void* state);

// Dump stream of a metadata index (integers little-endian): per key in
// ascending order uint8 1, uint16 key length (data type 9: bytes with the
// terminator; otherwise the key size), the key, int32 record length, the
// record; then uint8 0. Import inserts each (key, record) as an insert
// would: serial keys are numbered anew in stream order. A stream that does
// not hold together (bad tag, key length or terminator, a record length
// outside 1 to 65535) fails with 180004.
int meta_index_export(void* ctx, const DumpWriter& out);
int meta_index_import(void* ctx, const DumpReader& in);
} // namespace qdx
