#include "library/SortKeyCollation.h"

#include <cstdint>

namespace
{
constexpr char16_t kBlank = 0x20;

int unitCount(const char16_t* key)
{
    int n = 0;
    while (key[n] != 0)
        ++n;
    return n;
}

// Upper-cases an ASCII letter. Article letters are ASCII, so a unit from
// U+0100 up never takes part in an article: it maps to 0, which matches no
// letter of an article (taking only its low byte would let, for example,
// U+0154 pass for a "T").
unsigned char articleByte(char16_t u)
{
    if (u >= 0x100)
        return 0;
    if (u >= 'a' && u <= 'z')
        return static_cast<unsigned char>(u - 0x20);
    return static_cast<unsigned char>(u);
}

// Low bytes of the punctuation that sorting ignores: blank, quotation mark,
// ampersand, apostrophe, parentheses, comma, hyphen-minus, full stop,
// solidus, colon, less-than, greater-than, square brackets, reverse solidus,
// low line and curly brackets.
constexpr unsigned kIgnoredBytes[] = { 0x20, 0x22, 0x26, 0x27, 0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F,
                                       0x3A, 0x3C, 0x3E, 0x5B, 0x5C, 0x5D, 0x5F, 0x7B, 0x7D };

// The bits of the ignored bytes from `from` to from + 63.
constexpr uint64_t ignoredBits(unsigned from)
{
    uint64_t bits = 0;
    for (const unsigned b : kIgnoredBytes)
        if (b >= from && b < from + 64)
            bits |= uint64_t { 1 } << (b - from);
    return bits;
}

constexpr uint64_t kIgnoredBelow64 = ignoredBits(0);
constexpr uint64_t kIgnoredFrom64 = ignoredBits(64);

bool isIgnoredPunctuation(unsigned lowByte)
{
    if (lowByte < 64)
        return ((kIgnoredBelow64 >> lowByte) & 1u) != 0;
    if (lowByte < 128)
        return ((kIgnoredFrom64 >> (lowByte - 64)) & 1u) != 0;
    return false;
}

// Writes into a destination of fixed capacity; units beyond it are not
// written, also the second unit of a two-unit replacement.
struct SortKeyWriter
{
    char16_t* out;
    int capacity;
    int written = 0;

    bool full() const { return written >= capacity; }
    void put(char16_t u)
    {
        if (written < capacity)
            out[written++] = u;
    }
};

// Normalises one unit at or above 160 (as a signed 16-bit number, that is
// U+00A0 to U+7FFF).
void putLatin1Unit(SortKeyWriter& w, char16_t u)
{
    if ((u >= 0xC0 && u <= 0xC5) || (u >= 0xE0 && u <= 0xE5))
        return w.put(u'A');
    if ((u >= 0xC8 && u <= 0xCB) || (u >= 0xE8 && u <= 0xEB))
        return w.put(u'E');
    if ((u >= 0xCC && u <= 0xCF) || (u >= 0xEC && u <= 0xEF))
        return w.put(u'I');
    if ((u >= 0xD2 && u <= 0xD6) || u == 0xD8 || (u >= 0xF2 && u <= 0xF6) || u == 0xF8)
        return w.put(u'O');
    if ((u >= 0xD9 && u <= 0xDC) || (u >= 0xF9 && u <= 0xFC))
        return w.put(u'U');
    if (u >= 0xA2 && u <= 0xA5)
        return w.put(u'$');
    switch (u)
    {
    case 0xC6: case 0xE6:
        w.put(u'A');
        w.put(u'E');
        return;
    case 0xC7: case 0xE7: case 0xA9:
        return w.put(u'C');
    case 0xD0: case 0xF0:
        w.put(u'D');
        w.put(u'H');
        return;
    case 0xDE: case 0xFE:
        w.put(u'T');
        w.put(u'H');
        return;
    case 0xDF: return w.put(u'S');
    case 0xA1: return w.put(u'!');
    case 0xBF: return w.put(u'?');
    case 0xB5: return w.put(u'u');
    case 0xD7: return w.put(u'*');
    case 0xF7: return w.put(u'/');
    case 0x20AC: return w.put(u'$');
    case 0xAB: case 0xB7: case 0xBB:
        return; // guillemets and middle dot are ignored
    default:
        return w.put(u);
    }
}

// Normalises one unit of a text into none, one or two units of its key.
void putNormalisedUnit(SortKeyWriter& w, char16_t u)
{
    // Compared as signed 16-bit numbers: every unit from U+8000 up counts as
    // below 160 and goes through the ASCII rules by its low byte (so, for
    // example, U+8A20 is ignored like a blank).
    const int s = static_cast<int16_t>(u);
    if (s >= 0x61 && s <= 0x7A)
        w.put(static_cast<char16_t>(u - 0x20));
    else if (s < 160)
    {
        if (!isIgnoredPunctuation(u & 0xFFu))
            w.put(u);
    }
    else
        putLatin1Unit(w, u);
}
} // namespace

int skipLeadingArticle(const char16_t* key)
{
    if (key == nullptr)
        return 0;
    // Most texts begin with neither a blank nor the first letter of an
    // article (T or A in either case; unit | 0x20 is 't' or 'a' for those
    // four units only).
    const unsigned lowered = static_cast<unsigned>(key[0]) | 0x20u;
    if (key[0] != kBlank && lowered != 't' && lowered != 'a')
        return 0;
    int i = 0;
    while (key[i] == kBlank)
        ++i;
    const int start = i;

    // The four units from i on; units past the end of the key read as 0.
    unsigned char head[4];
    bool ended = false;
    for (int k = 0; k < 4; ++k)
    {
        const char16_t u = ended ? char16_t(0) : key[i + k];
        ended = u == 0;
        head[k] = articleByte(u);
    }

    if (head[0] == 'T' && head[1] == 'H' && head[2] == 'E' && head[3] == ' ')
        i += 4;
    else if (head[0] == 'A' && head[1] == ' ')
        i += 2;
    else if (head[0] == 'A' && head[1] == 'N' && head[2] == ' ')
        i += 3;
    else
        return i;

    // Blanks after the article are skipped only up to the key's length less
    // the leading blanks (the length itself without leading blanks).
    const int length = unitCount(key);
    const int n = start < length ? length - start : length;
    while (i < n && key[i] == kBlank)
        ++i;
    return i;
}

int makeSortKey(char16_t* destination, const char16_t* source, int capacity)
{
    if (destination == nullptr || capacity < 0)
        return 0;
    for (int k = 0; k <= capacity; ++k)
        destination[k] = 0;
    if (source == nullptr)
        return 0;

    SortKeyWriter w{destination, capacity};
    for (const char16_t* p = source; *p != 0 && !w.full(); ++p)
    {
        putNormalisedUnit(w, *p);
    }
    // The destination was cleared, so a zero unit already follows the
    // written units, also when all `capacity` of them were used.
    return w.written;
}

namespace
{
// The units of a normalised key one by one, as makeSortKey writes them, so
// that a comparison stops at the first unit that differs instead of
// normalising both keys whole. Past the end (or past kSortKeyCapacity
// units) it gives 0, the unit makeSortKey's cleared destination holds
// there.
struct SortKeyReader
{
    const char16_t* p;
    int emitted = 0;
    char16_t pending = 0; // the second unit of a two-unit replacement

    explicit SortKeyReader(const char16_t* source) : p(source) {}

    char16_t next()
    {
        if (emitted >= kSortKeyCapacity)
            return 0;
        if (pending != 0)
        {
            const char16_t u = pending;
            pending = 0;
            ++emitted;
            return u;
        }
        for (; *p != 0; ++p)
        {
            const char16_t u = *p;
            // ASCII, the usual case, as putNormalisedUnit treats it:
            // small letters upper-cased, the ignored punctuation skipped.
            if (u < 0x80)
            {
                if (isIgnoredPunctuation(u))
                    continue;
                ++p;
                ++emitted;
                return u >= 'a' && u <= 'z' ? static_cast<char16_t>(u - 0x20) : u;
            }
            char16_t units[2] = { 0, 0 };
            SortKeyWriter w { units, 2 };
            putNormalisedUnit(w, *p);
            if (w.written == 0)
                continue;
            ++p;
            // A replacement cut by the capacity loses its second unit, as
            // in makeSortKey.
            if (w.written == 2 && emitted + 1 < kSortKeyCapacity)
                pending = units[1];
            ++emitted;
            return units[0];
        }
        return 0;
    }
};
} // namespace

namespace
{
// The number of key units (0 or 1) that a text unit gives wherever it
// stands, as putNormalisedUnit treats it; -1 for U+00A0 to U+00FF, whose
// replacements may have two units.
int plainWeight(char16_t u)
{
    if (u < 0x80)
        return isIgnoredPunctuation(u) ? 0 : 1;
    if (u < 0xA0)
        return 1; // below 160: kept, no ignored byte lies in 0x80..0x9F
    if (u < 0x100)
        return -1;
    if (u < 0x8000)
        return 1; // U+0100..U+7FFF: one unit (U+20AC gives "$")
    // From U+8000 up the unit counts as below 160: its low byte decides.
    return isIgnoredPunctuation(u & 0xFFu) ? 0 : 1;
}
} // namespace

int compareSortKeys(const QdxCharsetOps* /*ops*/, const void* key1, const void* key2)
{
    static const char16_t empty[1] = {0};
    const auto* a = key1 != nullptr ? static_cast<const char16_t*>(key1) : empty;
    const auto* b = key2 != nullptr ? static_cast<const char16_t*>(key2) : empty;

    // The comparison runs inside the index's tree descent: it allocates
    // nothing and shares no state between threads, and it normalises only
    // as far as the first difference.
    SortKeyReader first(a + skipLeadingArticle(a));
    SortKeyReader second(b + skipLeadingArticle(b));
    // A run of the same units read from the same state gives the same key
    // units in both: passed over together, counting what it gives. Units
    // of the Latin-1 letters and signs (which may give two key units) are
    // left to the readers.
    while (first.emitted < kSortKeyCapacity)
    {
        const char16_t u = *first.p;
        if (u != *second.p || u == 0)
            break;
        const int weight = plainWeight(u);
        if (weight < 0)
            break;
        first.emitted += weight;
        ++first.p;
        ++second.p;
    }
    second.emitted = first.emitted;
    for (;;)
    {
        const char16_t x = first.next();
        const char16_t y = second.next();
        if (x != y)
            return static_cast<int>(x) - static_cast<int>(y);
        if (x == 0)
            return 0;
    }
}
