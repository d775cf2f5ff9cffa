// The four character-set rows (Shift_JIS, EUC-JP, UTF-8, UTF-16) through
// which the index kinds measure, copy, compare, step through, validate and
// convert character-string keys. The workspace language selects the row.
#pragma once

#include "qdx.h"

namespace qdx
{
// The rows in language order.
extern const QdxCharsetOps kCharsetRows[4];

// The row of a workspace language (0 Shift_JIS, 1 EUC-JP, 2 UTF-8,
// 3 UTF-16), or null for any other value. Inline: every string compare of
// the trees looks its row up.
inline const QdxCharsetOps* charset_row(int language)
{
    return language >= 0 && language < 4 ? &kCharsetRows[language] : nullptr;
}

// The language of a row returned by charset_row, -1 for any other pointer.
int charset_language(const QdxCharsetOps* row);

// Size in bytes of one code unit and of the terminator: 2 for UTF-16, else 1.
int charset_unit_size(int language);

// Copies src into dst of dstSize bytes (at least one terminator's size): the
// whole string when it fits with its terminator, otherwise as many whole
// characters as fit before a terminator. Returns the bytes written,
// terminator included. Never reads past src's terminator.
int charset_bounded_copy(const QdxCharsetOps* row, void* dst, int dstSize, const void* src);
} // namespace qdx
