#pragma once
// Collation of the sorted text indexes: the order in which a music library
// lists titles, artists, albums and the other texts. Leading blanks and a
// leading English article ("THE ", "A ", "AN ") are ignored, letters compare
// without case, Latin-1 letters with accents compare as their plain letters,
// and blanks and some punctuation are ignored.
//
// Keys are UTF-16 texts in machine order (little-endian here) ended by a zero
// unit, as the database keeps them. compareSortKeys has the signature of the
// database library's caller compare, so that it can be installed on an open
// index with qdx_set_sfn; it allocates nothing and keeps no state between
// calls, so any number of threads may run it at once.

#include "qdx.h"

// Units of a normalised key (its zero unit not counted); the sort indexes
// hold keys of up to this many units.
constexpr int kSortKeyCapacity = 256;

// The index of the first unit of `key` that counts for sorting: past leading
// blanks and, when the text begins with one of the articles THE, A or AN
// followed by a blank (in any case), past the article and the blanks after
// it. `key` is ended by a zero unit; nothing past it is read.
int skipLeadingArticle(const char16_t* key);

// Writes the normalised form of `source` (ended by a zero unit) into
// `destination` and returns the number of units written. At most `capacity`
// units are written, followed by a zero unit, so `destination` must hold
// capacity + 1 units. A source longer than that is cut: only its first
// `capacity` normalised units take part in the comparison.
int makeSortKey(char16_t* destination, const char16_t* source, int capacity = kSortKeyCapacity);

// Compares two keys in the collation's order: negative when key1 sorts
// before key2, 0 when they are equal for sorting, positive otherwise. The
// character-set operations are not used.
int compareSortKeys(const QdxCharsetOps* ops, const void* key1, const void* key2);
