// Index kind 1, the full-text n-gram index: finds the rows whose text fields
// contain a given string.
//
// Each row brings one text per field (1 to 16 fields, data type 10 in the
// workspace's character set). At every character position of every field
// the next n characters (fewer at the end of the text) form a gram, which is
// stored in an inner B-tree (btree.h, VAR keys) with the value (row id,
// position). The position (P = 2 or 4 bytes, little-endian) holds the field
// number in bits 0 to 3 and the gram's ordinal above them. Ordinals count
// character positions from 1 across the fields in order; after each field the
// next field's first ordinal is the last one + 3, so no match can run from
// one field into the next.
//
// A search cuts the query into consecutive grams of n characters (the last
// one moved back so that it ends with the query) and keeps the rows in which
// every gram occurs at the ordinal that its offset in the query asks for: a
// substring search. A query shorter than n is a prefix search over the grams.
// The result is the distinct row ids, ascending.
//
// An update of a row is a delete of its old texts followed by an insert of
// its new ones under the same row id. The delete checks that every pair of
// the row is there and keeps the removal back; the insert then gives each
// gram that the row still holds its new positions where the old values
// stand (the row's values of a gram lie together, since values are ordered
// by row id first), and removes and adds only the pairs of the other grams.
// Any other operation on the index, a close and a sync of the workspace
// carry a removal kept back out first. The stored blocks are those the
// delete and insert would leave, up to the order in which values were
// placed.
//
// Ordinals are stored exactly: with P = 2 an ordinal has 12 bits, so a row
// whose last ordinal would exceed 4095 is refused (150013) rather than stored
// with wrapped ordinals, which would make searches find rows that do not hold
// the text; with P = 4 the limit is 2^28 - 1.
//
// Descriptor block: one IDB block, the index's root block in the catalogue;
// 120 bytes at offset 0:
//   0   uint16 magic 0x4444
//   2   uint16 gram length n in characters (1 to 3)
//   4   uint16 inline count of the inner tree
//   6   uint16 overflow parameter of the inner tree
//   8   uint16 position width P (2 or 4)
//   10  uint16 0
//   12  the inner tree's catalogue record (108 bytes): kind 0, row-id width
//       W + P with a secondary part of P bytes, data type 9 of up to 32
//       characters, the index's name, number and overflow store selector.
#pragma once

#include <cstdint>

#include "btree.h"
#include "dispatch.h"

namespace qdx
{
constexpr uint16_t kFullTextMagic = 0x4444;
constexpr int kFullTextDescriptorSize = 120;
constexpr int kFullTextMaxFields = 16;
constexpr int kFullTextGramVarchar = 32;

// The kind-1 row of the kind method table.
const KindMethods& fulltext_index_methods();

// The inner tree of an open full-text index's context (for the diagnostic
// dump of composite kinds), null for none.
BTreeContext* fulltext_index_inner_tree(void* ctx);

// Largest ordinal a position of width P can hold (4095 for 2, 2^28 - 1 for 4).
constexpr int64_t fulltext_max_ordinal(int positionWidth)
{
    return positionWidth == 2 ? 0xFFF : 0xFFFFFFF;
}
} // namespace qdx
