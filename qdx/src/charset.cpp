// The four character-set rows. Strings of the byte rows (Shift_JIS, EUC-JP,
// UTF-8) end with a 0 byte; UTF-16 strings are 16-bit units in machine order
// ended by a 0 unit, one unit per character. Keys may sit at any address in a
// block, so UTF-16 units are read and written through memcpy.
//
// Every walk stops at the terminator: a lead byte whose character would run
// past it counts as a character of the bytes before the terminator, so a
// damaged string is never read beyond its end.
#include "charset.h"

#include <cstdint>
#include <cstring>

#include "error.h"
#include "kana_tables.h"

namespace qdx
{
namespace
{
using u8 = uint8_t;

enum Lang
{
    SJIS = QDX_LANG_SJIS,
    EUCJP = QDX_LANG_EUCJP,
    UTF8 = QDX_LANG_UTF8,
    UTF16 = QDX_LANG_UTF16
};

constexpr int kInvalidCharacter = 131001;
constexpr uint32_t kNoCode = 0xFFFFFFFFu;

inline const u8* bytes(const void* p) { return static_cast<const u8*>(p); }
inline u8* bytes(void* p) { return static_cast<u8*>(p); }

inline uint16_t load16(const void* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }

inline int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// ---- Character boundaries of the byte rows --------------------------------

bool sjis_lead(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool sjis_valid_trail(u8 b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }
bool sjis_step_trail(u8 b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool euc_lead(u8 b) { return b == 0x8E || (b >= 0x90 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFE); }
bool euc_trail(u8 b) { return b >= 0xA0 && b <= 0xFE; }

int utf8_leading_ones(u8 b)
{
    int n = 0;
    while (n < 6 && (b & (0x80 >> n)) != 0) ++n;
    return n;
}

// Bytes of the character at p (p not at the terminator).
template <int L>
int char_len(const u8* p)
{
    if constexpr (L == SJIS)
    {
        return (sjis_lead(p[0]) && p[1] != 0) ? 2 : 1;
    }
    else if constexpr (L == EUCJP)
    {
        return (euc_lead(p[0]) && euc_trail(p[1])) ? 2 : 1;
    }
    else
    {
        const int n = utf8_leading_ones(p[0]);
        if (n < 2) return 1;
        int i = 1;
        while (i < n && p[i] != 0) ++i;
        return i;
    }
}

// ---- Slots 0 to 10, byte rows ---------------------------------------------

template <int L>
void* b_copy(void* dst, const void* src)
{
    std::memmove(dst, src, std::strlen(static_cast<const char*>(src)) + 1);
    return dst;
}

template <int L>
void* b_copy_n(void* dst, const void* src, int n)
{
    const u8* s = bytes(src);
    const u8* p = s;
    for (int i = 0; i < n && *p != 0; ++i) p += char_len<L>(p);
    const size_t len = static_cast<size_t>(p - s);
    std::memmove(dst, src, len);
    bytes(dst)[len] = 0;
    return dst;
}

template <int L>
int b_byte_length(const void* s, int withTerminator)
{
    return static_cast<int>(std::strlen(static_cast<const char*>(s))) + (withTerminator != 0 ? 1 : 0);
}

template <int L>
int b_char_count(const void* s)
{
    int count = 0;
    for (const u8* p = bytes(s); *p != 0; p += char_len<L>(p)) ++count;
    return count;
}

template <int L>
int b_compare(const void* a, const void* b)
{
    const u8* pa = bytes(a);
    const u8* pb = bytes(b);
    while (*pa != 0 && *pa == *pb)
    {
        ++pa;
        ++pb;
    }
    return sign(static_cast<int>(*pa) - static_cast<int>(*pb));
}

// Both strings are equal up to the current position, so their character
// boundaries coincide and the characters can be counted on the first one.
template <int L>
int b_compare_n(const void* a, const void* b, int n)
{
    const u8* pa = bytes(a);
    const u8* pb = bytes(b);
    for (int chars = 0;; ++chars)
    {
        if (chars >= n) return 0;
        if (*pa == 0 || *pb == 0) return sign(static_cast<int>(*pa) - static_cast<int>(*pb));
        const int len = char_len<L>(pa);
        for (int i = 0; i < len; ++i)
            if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
        pa += len;
        pb += len;
    }
}

template <int L>
void* b_append(void* dst, const void* src)
{
    b_copy<L>(bytes(dst) + std::strlen(static_cast<const char*>(dst)), src);
    return dst;
}

template <int L>
const void* b_next(const void* p)
{
    const u8* q = bytes(p);
    if (*q == 0) return nullptr;
    return q + char_len<L>(q);
}

// The byte rows can only look back from p: the caller passes a p that follows
// at least one character of its string.
const void* sjis_previous(const void* p)
{
    const u8* q = bytes(p);
    if (*q == 0) return nullptr;
    if (sjis_step_trail(q[-1]) && sjis_lead(q[-2])) return q - 2;
    return q - 1;
}

const void* euc_previous(const void* p)
{
    const u8* q = bytes(p);
    if (*q == 0) return nullptr;
    if (euc_trail(q[-1]) && euc_lead(q[-2])) return q - 2;
    return q - 1;
}

const void* utf8_previous(const void* p)
{
    const u8* q = bytes(p) - 1;
    // A character has at most five continuation bytes.
    for (int i = 0; i < 5 && (*q & 0xC0) == 0x80; ++i) --q;
    return q;
}

template <int L>
int b_at_end(const void* p)
{
    return *bytes(p) == 0 ? 1 : 0;
}

int invalid()
{
    set_error(kInvalidCharacter);
    return -1;
}

int sjis_validate(const void* s)
{
    for (const u8* p = bytes(s); *p != 0;)
    {
        const u8 b = *p;
        if (b < 0x80 || (b >= 0xA1 && b <= 0xDF))
            p += 1;
        else if (sjis_lead(b) && sjis_valid_trail(p[1]))
            p += 2;
        else
            return invalid();
    }
    return 0;
}

int euc_validate(const void* s)
{
    for (const u8* p = bytes(s); *p != 0;)
    {
        const u8 b = *p;
        if (b < 0x80)
            p += 1;
        else if (euc_lead(b) && euc_trail(p[1]))
            p += 2;
        else
            return invalid();
    }
    return 0;
}

int utf8_validate(const void* s)
{
    for (const u8* p = bytes(s); *p != 0;)
    {
        const u8 b = *p;
        int n;
        if (b < 0x80) n = 1;
        else if (b >= 0xC0 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) n = 3;
        else if (b >= 0xF0 && b <= 0xF7) n = 4;
        else if (b >= 0xF8 && b <= 0xFB) n = 5;
        else if (b >= 0xFC && b <= 0xFD) n = 6;
        else return invalid(); // a continuation byte where a lead belongs, 0xFE, 0xFF
        // The terminator is no continuation byte, so this stops at it.
        for (int i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return invalid();
        p += n;
    }
    return 0;
}

// ---- Slots 0 to 10, UTF-16 ------------------------------------------------

int u_units(const void* s)
{
    const u8* p = bytes(s);
    int n = 0;
    while (load16(p + 2 * n) != 0) ++n;
    return n;
}

void* u_copy(void* dst, const void* src)
{
    std::memmove(dst, src, 2 * (static_cast<size_t>(u_units(src)) + 1));
    return dst;
}

void* u_copy_n(void* dst, const void* src, int n)
{
    int len = 0;
    while (len < n && load16(bytes(src) + 2 * len) != 0) ++len;
    std::memmove(dst, src, 2 * static_cast<size_t>(len));
    store16(bytes(dst) + 2 * len, 0);
    return dst;
}

int u_byte_length(const void* s, int withTerminator) { return 2 * u_units(s) + (withTerminator != 0 ? 2 : 0); }

int u_char_count(const void* s) { return u_units(s); }

int u_compare_n(const void* a, const void* b, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const uint16_t ua = load16(bytes(a) + 2 * i);
        const uint16_t ub = load16(bytes(b) + 2 * i);
        if (ua != ub) return ua < ub ? -1 : 1;
        if (ua == 0) return 0;
    }
    return 0;
}

int u_compare(const void* a, const void* b)
{
    for (int i = 0;; ++i)
    {
        const uint16_t ua = load16(bytes(a) + 2 * i);
        const uint16_t ub = load16(bytes(b) + 2 * i);
        if (ua != ub) return ua < ub ? -1 : 1;
        if (ua == 0) return 0;
    }
}

void* u_append(void* dst, const void* src)
{
    u_copy(bytes(dst) + 2 * u_units(dst), src);
    return dst;
}

const void* u_next(const void* p) { return load16(p) == 0 ? nullptr : bytes(p) + 2; }
const void* u_previous(const void* p) { return bytes(p) - 2; }
int u_at_end(const void* p) { return load16(p) == 0 ? 1 : 0; }
int u_validate(const void*) { return 0; }

// ---- Conversions (slots 11 to 21) -----------------------------------------
//
// A character is handled by its code: in Shift_JIS and EUC-JP the byte value
// of a one-byte character or (first << 8 | second) of a two-byte one (EUC-JP
// half-width katakana are 0x8EA1 to 0x8EDF); in UTF-8 the code point, or
// kNoCode for a malformed sequence; in UTF-16 the unit. A character that a
// slot does not convert is copied as it stands.

struct CodeSpace
{
    uint32_t digitZero;     // FULLWIDTH DIGIT ZERO
    uint32_t capitalA;      // FULLWIDTH LATIN CAPITAL LETTER A
    uint32_t smallA;        // FULLWIDTH LATIN SMALL LETTER A
    uint32_t hiraganaFirst; // HIRAGANA LETTER SMALL A
    uint32_t hiraganaLast;  // HIRAGANA LETTER N
    uint32_t katakanaFirst; // KATAKANA LETTER SMALL A
    uint32_t ideoSpace;     // IDEOGRAPHIC SPACE
    uint32_t halfKanaFirst; // HALFWIDTH IDEOGRAPHIC FULL STOP
};

constexpr CodeSpace kCodes[4] = {
    {0x824F, 0x8260, 0x8281, 0x829F, 0x82F1, 0x8340, 0x8140, 0xA1},
    {0xA3B0, 0xA3C1, 0xA3E1, 0xA4A1, 0xA4F3, 0xA5A1, 0xA1A1, 0x8EA1},
    {0xFF10, 0xFF21, 0xFF41, 0x3041, 0x3093, 0x30A1, 0x3000, 0xFF61},
    {0xFF10, 0xFF21, 0xFF41, 0x3041, 0x3093, 0x30A1, 0x3000, 0xFF61},
};

constexpr int kHalfKanaCount = 63;
constexpr int kVoicedMark = 0xFF9E - 0xFF61;     // HALFWIDTH KATAKANA VOICED SOUND MARK
constexpr int kSemiVoicedMark = 0xFF9F - 0xFF61; // HALFWIDTH KATAKANA SEMI-VOICED SOUND MARK

struct Char
{
    int len;       // bytes (byte rows) or 1 unit (UTF-16)
    uint32_t code; // kNoCode when malformed
};

template <int L>
Char decode(const u8* p)
{
    const int len = char_len<L>(p);
    if constexpr (L == SJIS || L == EUCJP)
    {
        return {len, len == 2 ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : p[0]};
    }
    else
    {
        if (len == 1) return {1, p[0] < 0x80 ? p[0] : kNoCode};
        if (len != utf8_leading_ones(p[0]) || len > 4) return {len, kNoCode};
        uint32_t cp = p[0] & (0x7F >> len);
        for (int i = 1; i < len; ++i)
        {
            if ((p[i] & 0xC0) != 0x80) return {len, kNoCode};
            cp = cp << 6 | (p[i] & 0x3F);
        }
        return {len, cp};
    }
}

template <int L>
u8* encode(u8* d, uint32_t code)
{
    if constexpr (L == SJIS || L == EUCJP)
    {
        if (code > 0xFF) *d++ = static_cast<u8>(code >> 8);
        *d++ = static_cast<u8>(code);
    }
    else
    {
        if (code < 0x80)
        {
            *d++ = static_cast<u8>(code);
        }
        else if (code < 0x800)
        {
            *d++ = static_cast<u8>(0xC0 | code >> 6);
            *d++ = static_cast<u8>(0x80 | (code & 0x3F));
        }
        else
        {
            *d++ = static_cast<u8>(0xE0 | code >> 12);
            *d++ = static_cast<u8>(0x80 | ((code >> 6) & 0x3F));
            *d++ = static_cast<u8>(0x80 | (code & 0x3F));
        }
    }
    return d;
}

// Writes the bytes of a character that stays as it is; dst never runs ahead
// of src, so this also works in place.
inline u8* copy_raw(u8* d, const u8* s, int len)
{
    std::memmove(d, s, static_cast<size_t>(len));
    return d + len;
}

// One-to-one code maps; kNoCode leaves the character unchanged.
using CodeMap = uint32_t (*)(int lang, uint32_t code);

uint32_t in_range(uint32_t code, uint32_t first, uint32_t count)
{
    return code >= first && code < first + count ? code - first : kNoCode;
}

uint32_t map_digits(int lang, uint32_t c)
{
    const uint32_t i = in_range(c, kCodes[lang].digitZero, 10);
    return i == kNoCode ? kNoCode : '0' + i;
}

uint32_t map_capitals(int lang, uint32_t c)
{
    const uint32_t i = in_range(c, kCodes[lang].capitalA, 26);
    return i == kNoCode ? kNoCode : 'A' + i;
}

uint32_t map_smalls(int lang, uint32_t c)
{
    const uint32_t i = in_range(c, kCodes[lang].smallA, 26);
    return i == kNoCode ? kNoCode : 'a' + i;
}

uint32_t map_small_to_capital(int lang, uint32_t c)
{
    const uint32_t i = in_range(c, kCodes[lang].smallA, 26);
    return i == kNoCode ? kNoCode : kCodes[lang].capitalA + i;
}

uint32_t map_capital_to_small(int lang, uint32_t c)
{
    const uint32_t i = in_range(c, kCodes[lang].capitalA, 26);
    return i == kNoCode ? kNoCode : kCodes[lang].smallA + i;
}

uint32_t map_hiragana(int lang, uint32_t c)
{
    const CodeSpace& cs = kCodes[lang];
    const uint32_t i = in_range(c, cs.hiraganaFirst, cs.hiraganaLast - cs.hiraganaFirst + 1);
    if (i == kNoCode) return kNoCode;
    uint32_t k = cs.katakanaFirst + i;
    // Shift_JIS trail bytes skip 0x7F: katakana MI is 0x837E, MU 0x8380.
    if (lang == SJIS && k >= 0x837F) ++k;
    return k;
}

uint32_t map_tab(int, uint32_t c) { return c == '\t' ? ' ' : kNoCode; }
uint32_t map_ascii_upper(int, uint32_t c) { return c >= 'a' && c <= 'z' ? c - 0x20 : kNoCode; }
uint32_t map_ascii_lower(int, uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : kNoCode; }

template <int L, CodeMap F>
void* b_map(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* d = bytes(dst);
    while (*s != 0)
    {
        const Char c = decode<L>(s);
        const uint32_t m = c.code == kNoCode ? kNoCode : F(L, c.code);
        d = m == kNoCode ? copy_raw(d, s, c.len) : encode<L>(d, m);
        s += c.len;
    }
    *d = 0;
    return dst;
}

template <CodeMap F>
void* u_map(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* d = bytes(dst);
    for (;; s += 2, d += 2)
    {
        const uint16_t c = load16(s);
        if (c == 0) break;
        const uint32_t m = F(UTF16, c);
        store16(d, m == kNoCode ? c : static_cast<uint16_t>(m));
    }
    store16(d, 0);
    return dst;
}

// Index of a half-width katakana code (0 to 62), or -1.
template <int L>
int half_kana_index(const Char& c)
{
    if (c.code == kNoCode) return -1;
    const uint32_t i = in_range(c.code, kCodes[L].halfKanaFirst, kHalfKanaCount);
    if (i == kNoCode) return -1;
    if constexpr (L == SJIS)
        if (c.len != 1) return -1;
    return static_cast<int>(i);
}

template <int L>
uint32_t form_code(const KanaForm& f)
{
    if constexpr (L == SJIS) return f.sjis;
    else if constexpr (L == EUCJP) return f.eucjp;
    else return f.unicode;
}

// The full-width form of half-width character i, taking the sound mark that
// follows it (index next, or -1) when JIS X 0208 has the combined letter.
// Returns the form and sets consumed when the mark was taken.
const KanaForm& full_form(int i, int next, bool& consumed)
{
    const HalfWidthKana& k = kHalfWidthKana[i];
    consumed = false;
    if (next == kVoicedMark && k.voiced.unicode != 0)
    {
        consumed = true;
        return k.voiced;
    }
    if (next == kSemiVoicedMark && k.semiVoiced.unicode != 0)
    {
        consumed = true;
        return k.semiVoiced;
    }
    return k.full;
}

template <int L>
void* b_half_kana(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* d = bytes(dst);
    while (*s != 0)
    {
        const Char c = decode<L>(s);
        const int i = half_kana_index<L>(c);
        if (i < 0)
        {
            d = copy_raw(d, s, c.len);
            s += c.len;
            continue;
        }
        s += c.len;
        Char mark{0, kNoCode};
        int next = -1;
        if (*s != 0)
        {
            mark = decode<L>(s);
            next = half_kana_index<L>(mark);
        }
        bool consumed;
        const KanaForm& form = full_form(i, next, consumed);
        if (consumed) s += mark.len;
        d = encode<L>(d, form_code<L>(form));
    }
    *d = 0;
    return dst;
}

void* u_half_kana(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* d = bytes(dst);
    for (;;)
    {
        const uint16_t c = load16(s);
        if (c == 0) break;
        s += 2;
        const int i = half_kana_index<UTF16>(Char{1, c});
        if (i < 0)
        {
            store16(d, c);
            d += 2;
            continue;
        }
        const uint16_t n = load16(s);
        const int next = n == 0 ? -1 : half_kana_index<UTF16>(Char{1, n});
        bool consumed;
        const KanaForm& form = full_form(i, next, consumed);
        if (consumed) s += 2;
        store16(d, form.unicode);
        d += 2;
    }
    store16(d, 0);
    return dst;
}

// In UTF-8 every ideographic space becomes a space. In Shift_JIS and EUC-JP it
// becomes a space only when the output so far is empty or does not end with
// a space; otherwise it is dropped.
template <int L>
void* b_ideo_space(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* const start = bytes(dst);
    u8* d = start;
    while (*s != 0)
    {
        const Char c = decode<L>(s);
        if (c.code == kCodes[L].ideoSpace)
        {
            if (L == UTF8 || d == start || d[-1] != ' ') *d++ = ' ';
        }
        else
        {
            d = copy_raw(d, s, c.len);
        }
        s += c.len;
    }
    *d = 0;
    return dst;
}

void* u_ideo_space(const void* src, void* dst)
{
    const u8* s = bytes(src);
    u8* d = bytes(dst);
    for (;; s += 2, d += 2)
    {
        const uint16_t c = load16(s);
        if (c == 0) break;
        store16(d, c == 0x3000 ? uint16_t(' ') : c);
    }
    store16(d, 0);
    return dst;
}

template <int L>
constexpr QdxCharsetOps byte_row(const void* (*previous)(const void*), int (*validate)(const void*))
{
    return QdxCharsetOps{
        b_copy<L>,
        b_copy_n<L>,
        b_byte_length<L>,
        b_char_count<L>,
        b_compare<L>,
        b_compare_n<L>,
        b_append<L>,
        b_next<L>,
        previous,
        b_at_end<L>,
        validate,
        b_map<L, map_digits>,
        b_map<L, map_capitals>,
        b_map<L, map_smalls>,
        b_map<L, map_small_to_capital>,
        b_map<L, map_capital_to_small>,
        b_half_kana<L>,
        b_map<L, map_hiragana>,
        b_ideo_space<L>,
        b_map<L, map_tab>,
        b_map<L, map_ascii_upper>,
        b_map<L, map_ascii_lower>,
    };
}

} // namespace

const QdxCharsetOps kCharsetRows[4] = {
    byte_row<SJIS>(sjis_previous, sjis_validate),
    byte_row<EUCJP>(euc_previous, euc_validate),
    byte_row<UTF8>(utf8_previous, utf8_validate),
    QdxCharsetOps{
        u_copy,
        u_copy_n,
        u_byte_length,
        u_char_count,
        u_compare,
        u_compare_n,
        u_append,
        u_next,
        u_previous,
        u_at_end,
        u_validate,
        u_map<map_digits>,
        u_map<map_capitals>,
        u_map<map_smalls>,
        u_map<map_small_to_capital>,
        u_map<map_capital_to_small>,
        u_half_kana,
        u_map<map_hiragana>,
        u_ideo_space,
        u_map<map_tab>,
        u_map<map_ascii_upper>,
        u_map<map_ascii_lower>,
    },
};


int charset_language(const QdxCharsetOps* row)
{
    for (int i = 0; i < 4; ++i)
        if (row == &kCharsetRows[i]) return i;
    return -1;
}

int charset_unit_size(int language) { return language == UTF16 ? 2 : 1; }

int charset_bounded_copy(const QdxCharsetOps* row, void* dst, int dstSize, const void* src)
{
    const int lang = charset_language(row);
    if (lang < 0) return -1;
    const int unit = charset_unit_size(lang);
    if (dstSize < unit) return -1;
    const int need = row->byte_length(src, 1);
    if (need <= dstSize)
    {
        row->copy(dst, src);
        return need;
    }
    const u8* s = bytes(src);
    const u8* p = s;
    while (row->at_end(p) == 0)
    {
        const u8* n = bytes(row->next(p));
        if ((n - s) + unit > dstSize) break;
        p = n;
    }
    const size_t len = static_cast<size_t>(p - s);
    std::memcpy(dst, src, len);
    std::memset(bytes(dst) + len, 0, static_cast<size_t>(unit));
    return static_cast<int>(len) + unit;
}
} // namespace qdx
