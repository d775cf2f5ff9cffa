// Typed values: the comparison and key size of the fifteen data types, the
// order of row ids, and the plumbing around the caller's key functions
// (QdxCompareFn, QdxConvertFn) that qdx_set_sfn installs on an index.
#pragma once

#include "qdx.h"

namespace qdx
{
// Compares two keys of a data type (the low byte of dataType is used; the
// high byte of a definition's data type is not interpreted). Strings (types 9
// and 10) use slot 4 of the language's character-set row. Returns 0 with
// *result -1, 0 or 1; -1 after recording 30001 when a value (or result) is
// missing, 30002 for an unknown data type (or, for strings, an unknown
// language).
//
// float and double: NaN sorts below every number and equal to another NaN,
// so that the order stays total and a NaN key can be found again.
int typed_compare(int language, int dataType, const void* a, const void* b, int* result);

// Bytes of a key of the data type: 1 for i8 and ui8; 8 for double, time and
// point; 12 for timestamp; stringLength for the varchar types; 4 for the
// others (16-bit values take 4 bytes in a key). -1 with 30002 for an unknown
// type.
int key_size(int dataType, int stringLength);

// Row-id order: unsigned by width. Widths 1, 2 and 4 compare the whole value;
// width 8 compares the second 32-bit word first and then the first (which is
// the order of the little-endian 64-bit value); any other width compares the
// bytes as one little-endian unsigned number. Returns -1, 0 or 1.
int rowid_compare(const void* a, const void* b, int width);

// A composite row id of width bytes whose last secondary bytes are a
// secondary part: the first width - secondary bytes as a row id of that
// width, and when they are equal the last secondary bytes as a row id of
// width secondary.
int rowid_compare_composite(const void* a, const void* b, int width, int secondary);

// The fixed buffers into which keys are copied before a caller compare, so
// that the compare never sees the caller's own key pointers and nothing is
// allocated per compare. An open index owns one.
//
// `probe` holds the copy of the key one operation compares against again
// and again (the probe of a tree walk), made once when the operation
// prepares that key: probeAt is the operation's own prepared key whose copy
// `probe` is, nullptr while no operation has one. The operation clears it
// before its prepared key goes away.
constexpr int kCallerKeyBufferSize = 2048;
struct CallerKeyBuffers
{
    alignas(8) unsigned char first[kCallerKeyBufferSize];
    alignas(8) unsigned char second[kCallerKeyBufferSize];
    alignas(8) unsigned char probe[kCallerKeyBufferSize];
    const void* probeAt = nullptr;
};

// Copies a and b with slot 0 of the row (one of charset_row) into the two buffers and calls the
// caller's compare with the row and the copies; returns its sign (-1, 0, 1).
// A key of 2048 bytes or more (terminator included) is cut to the whole
// characters that fit, rather than overrunning its buffer. A key at
// buffers.probeAt is passed as its copy in buffers.probe.
int caller_compare(QdxCompareFn compare, const QdxCharsetOps* row, const void* a, const void* b,
                   CallerKeyBuffers& buffers);

// caller_compare of a key stored in the library's own block (terminated
// within its first storedBytes bytes) and a probe: the stored key is passed
// where it lies when it would be copied whole (storedBytes within a buffer)
// and is aligned like a buffer for its code units (unit 1 or 2 bytes), so
// the compare sees the same bytes without the copy.
int caller_compare_stored(QdxCompareFn compare, const QdxCharsetOps* row, const void* stored, int storedBytes,
                          int unit, const void* probe, CallerKeyBuffers& buffers);

// Makes the prepared key at `key` the probe of buffers (see CallerKeyBuffers).
void caller_set_probe(const QdxCharsetOps* row, const void* key, CallerKeyBuffers& buffers);

// Applies the caller's convert function to a key and returns a copy of the
// result in storage of the library (sized with slot 2, terminator included,
// and copied with slot 0); release it with free_key_copy. A null key or a
// null result records 150015, a failed allocation 1, a null function or row
// 50001; each returns null.
void* convert_key(QdxConvertFn convert, const QdxCharsetOps* row, const void* key);
void free_key_copy(void* copy);
} // namespace qdx
