// The same library workloads through QDX and through SQLite.
//
// A deterministic generator makes N tracks shaped like the program's library:
// a 60-byte row per track, eight attribute tables whose keys repeat (genre,
// artist, album, folder, BPM, year, date added, label), a title sort index and
// a keyword index of eight lower-case text fields (title, genre, artist,
// album, comment, key, label, file name). Texts mix Latin, accented Latin,
// Japanese, Cyrillic and Greek, all inside the Basic Multilingual Plane so
// that one UTF-16 unit is one character in both engines.
//
// QDX: a 16384-byte-block UTF-16 workspace opened with the program's cache
// options (100000 blocks per kind), the indexes defined as the program's
// schema defines them. SQLite: a file database with 16384-byte pages and a
// cache of 100000 pages, a track table with an index per attribute column
// and on the title, and the keyword fields in an FTS5 table with the trigram
// tokenizer (case-sensitive): SQLite's own substring index, the counterpart
// of QDX's n-gram index, maintained in W1 and W5 as QDX maintains its index.
// Searches of three or more characters use it (a quoted phrase of trigrams is
// an exact substring match within one field); shorter ones, which trigrams
// cannot answer, scan the fields with instr(). `-t scan` gives the older
// reference instead: a plain keyword table with no substring index, every
// search a scan with instr().
//
// Workloads:
//   W1 register every track, syncing every 1000 rows (qdx_syn_cch / COMMIT)
//   W2 substring searches of 1, 2, 3 and 8 characters and a two-word search
//   W3 the whole library listed in title order, reading each track's row
//   W4 counting the rows of one attribute value (repeated over many values)
//   W5 1000 updates (genre, BPM, title) and 1000 deletions, one batch each
//   W6 cold open: a new process, the database files' pages evicted from the
//      OS page cache (fsync + posix_fadvise DONTNEED), open and read one row
//
// Each engine runs in a child process of its own so that the peak resident
// size (getrusage ru_maxrss) belongs to that engine alone; W6 runs in a
// further child. The counts each workload finds are compared between the
// engines and every mismatch is printed.
//
// Usage: bench_qdx_vs_sqlite [-n TRACKS] [-d WORK_FOLDER] [-e qdx|sqlite|both] [-r REPEATS] [-t fts|scan] [-k]
//   -r runs W2 to W4 that many times (default 3) and reports the fastest run;
//   -k keeps the databases after the run.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
// ---------------------------------------------------------------- generator

struct Rng
{
    // The whole generator state. Equal seeds give equal sequences, so the library, the changes and
    // the queries are each built from their own fixed seed.
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    // SplitMix64: the state just steps by an odd constant, so it passes through all 2^64 values
    // before repeating, and the mixing is done on a copy. Adding or removing one draw anywhere
    // shifts every later value taken from the same Rng.
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be 0, since the modulo would then divide by zero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // Keeps the top 53 bits and divides by 2^53, which a double holds exactly, so the result is at
    // least 0 and stays below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Skewed pick: a few values are common, most are rare.
    uint32_t skewed(uint32_t n) { double u = unit(); return std::min<uint32_t>(n - 1, static_cast<uint32_t>(n * u * u * u)); }
};

using U16 = std::u16string;

// Syllables for script 0, also mixed into accented words. Entries in this and the following tables
// must stay inside the Basic Multilingual Plane, because utf8() encodes one UTF-16 unit at a time
// and does not join surrogate pairs.
const std::vector<U16> kLatinSyl = {u"ka", u"lo", u"ren", u"mi", u"sto", u"ar", u"del", u"ve", u"no",
                                    u"tra", u"sin", u"gu", u"per", u"ol", u"ba", u"zen", u"qui", u"mar",
                                    u"fe", u"lux", u"dor", u"an", u"te", u"wi", u"hol", u"cy", u"ost", u"pre"};
const std::vector<U16> kAccentSyl = {u"é", u"ça", u"ü", u"ño", u"ø", u"år", u"lé", u"grü", u"ß", u"fê", u"cò", u"má"};
const std::vector<U16> kKanaSyl = {u"か", u"さ", u"た", u"な", u"は", u"ま", u"や", u"ら", u"わ", u"き", u"し",
                                   u"ち", u"に", u"ひ", u"み", u"り", u"ア", u"イ", u"ウ", u"エ", u"オ", u"カ",
                                   u"サ", u"タ", u"ナ", u"ハ", u"マ", u"ラ", u"夜", u"空", u"海", u"風", u"花",
                                   u"光", u"音", u"愛", u"夢", u"星", u"雨", u"月"};
const std::vector<U16> kCyrSyl = {u"ка", u"ло", u"рен", u"ми", u"сто", u"ар", u"дел", u"ве", u"но", u"тра",
                                  u"син", u"гу", u"пер", u"ол", u"ба", u"зен", u"жи", u"ща", u"ы", u"ёж"};
const std::vector<U16> kGreekSyl = {u"κα", u"λο", u"ρεν", u"μι", u"στο", u"αρ", u"δελ", u"βε", u"νο",
                                    u"τρα", u"σιν", u"γυ", u"περ", u"ολ", u"φω", u"ψυ", u"ωμ", u"ηλ"};

// Joins 2 or 3 syllables of one script. Since no table holds an empty syllable, a word is never
// empty, which makeQueries needs when it takes the first word of a text.
U16 word(Rng& r, int script)
{
    const std::vector<U16>* syl = &kLatinSyl;
    int parts = 2 + static_cast<int>(r.below(2));
    switch (script)
    {
    case 1: syl = &kAccentSyl; break;
    // These syllables are one character each, so the length is drawn again to give words of 2 to 4
    // characters. Two-character words matter later: they are too short for SQLite's trigram index
    // and take the instr() path.
    case 2: syl = &kKanaSyl; parts = 2 + static_cast<int>(r.below(3)); break;
    case 3: syl = &kCyrSyl; break;
    case 4: syl = &kGreekSyl; break;
    default: break;
    }
    U16 w;
    for (int i = 0; i < parts; ++i)
    {
        // Accented words still lean on Latin syllables around their accents.
        if (script == 1 && (i % 2) == 0) w += kLatinSyl[r.below(static_cast<uint32_t>(kLatinSyl.size()))];
        else w += (*syl)[r.below(static_cast<uint32_t>(syl->size()))];
    }
    return w;
}

// Turns one draw of 0 to 99 into a script by cumulative limits: 55% Latin, 10% accented Latin, 20%
// Japanese, 10% Cyrillic and 5% Greek. A draw of 70, for example, passes the first two limits and
// gives script 2.
int pickScript(Rng& r)
{
    const uint32_t p = r.below(100);
    if (p < 55) return 0;
    if (p < 65) return 1;
    if (p < 85) return 2;
    if (p < 95) return 3;
    return 4;
}

// Covers the basic Latin, Cyrillic and Greek letters, whose cases lie a fixed distance apart.
// Final sigma (0x3C2) is left out because 0x3A2 is not a letter. Other characters, such as é or ё,
// are returned as they are.
char16_t upper(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    return c;
}
// Undoes each change that upper() can make, so a capitalised text comes back to its generated
// form. The length does not change, since one unit maps to one unit.
char16_t lower(char16_t c)
{
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
    return c;
}
// Keyword texts are folded to lower case before they reach either engine. Both can then compare
// exactly, and differing case rules cannot make their counts differ.
U16 lowerText(const U16& s)
{
    U16 o = s;
    for (auto& c : o) c = lower(c);
    return o;
}

// The script is picked once, so the words of a phrase share it. With capital set, just the first
// character of each word is raised. With words at 1 or more the result is not empty.
U16 phrase(Rng& r, int words, bool capital)
{
    const int script = pickScript(r);
    U16 out;
    for (int i = 0; i < words; ++i)
    {
        if (i) out += u' ';
        U16 w = word(r, script);
        if (capital && !w.empty()) w[0] = upper(w[0]);
        out += w;
    }
    return out;
}

// Encodes each UTF-16 unit as one, two or three bytes. For example U+00E9 becomes C3 A9 and U+304B
// becomes E3 81 8B. A surrogate pair would come out as two wrong three-byte sequences, so the
// generator's texts must not contain one.
std::string utf8(const U16& s)
{
    std::string o;
    for (char16_t c : s)
    {
        if (c < 0x80) o += static_cast<char>(c);
        else if (c < 0x800)
        {
            o += static_cast<char>(0xC0 | (c >> 6));
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            o += static_cast<char>(0xE0 | (c >> 12));
            o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o;
}

// One attribute: its value texts, ids 1 upwards (index 0 is id 1).
struct ValueSet
{
    // Phrases are drawn independently, so two ids may carry the same text. Counts by id and counts
    // by text can therefore differ.
    std::vector<U16> texts;
};

// Draws a word count from minWords to maxWords, both included, for each value. maxWords must not
// be less than minWords: one less would call below(0). Equal limits give below(1), which is 0.
ValueSet makeValues(Rng& r, int count, int minWords, int maxWords, bool capital)
{
    ValueSet v;
    v.texts.reserve(count);
    for (int i = 0; i < count; ++i)
        v.texts.push_back(phrase(r, minWords + static_cast<int>(r.below(maxWords - minWords + 1)), capital));
    return v;
}

struct Track
{
    // 15 words of 4 bytes make the 60 bytes that QDX stores as one block, while SQLite gets one
    // column per word. The order here must agree with kAttrWord and kRowColumns.
    uint32_t row[15];     // the 60-byte row: genre, artist, album, folder, comment, key, bpm+1, ...
    U16 title;
    U16 fileName;
    // The order is title, genre, artist, album, comment, key, label, file name. makeChanges and
    // SQLite's update rely on title being 0 and genre being 1; makeQueries relies on artist being
    // 2.
    U16 kw[8];            // keyword fields, lower case
};

// Words 0..14 of the row; the eight attribute tables take these words.
const int kAttrWord[8] = {0, 1, 2, 3, 6, 8, 9, 13};
// Runs parallel to kAttrWord: table i is keyed by row word kAttrWord[i]. So entry 4, BPM_TBL,
// takes word 6, and W5 reaches the genre and BPM tables as entries 0 and 4.
const char* const kAttrTable[8] = {"GNR_TBL", "ART_TBL", "ALB_TBL", "PTH_TBL", "BPM_TBL", "RYR_TBL", "DAD_TBL", "LBL_TBL"};
// Used to name and create SQLite's indexes; each entry must also be a name in kRowColumns.
const char* const kAttrColumn[8] = {"genre", "artist", "album", "folder", "bpm", "year", "dateadded", "label"};
// Column i holds row word i. The insert binds by this position, and the W3 query depends on genre
// being the first of these columns.
const char* const kRowColumns[15] = {"genre", "artist", "album", "folder", "comment", "mkey", "bpm", "playcount",
                                     "year", "dateadded", "duration", "tracknum", "bitrate", "label", "filename"};

struct Library
{
    ValueSet genres, artists, albums, folders, comments, keys, labels;
    std::vector<Track> tracks; // track id = index + 1
};

// Draws the attribute ids first and then builds the texts from them, so the row and the keyword
// fields of a track describe the same values. Ids are index + 1, hence the additions here and the
// subtraction wherever a text is looked up again.
void fillTrack(Rng& r, const Library& lib, Track& t, uint32_t id)
{
    const uint32_t g = lib.genres.texts.empty() ? 0 : r.skewed(static_cast<uint32_t>(lib.genres.texts.size()));
    const uint32_t a = r.skewed(static_cast<uint32_t>(lib.artists.texts.size()));
    const uint32_t al = r.skewed(static_cast<uint32_t>(lib.albums.texts.size()));
    const uint32_t f = r.below(static_cast<uint32_t>(lib.folders.texts.size()));
    const uint32_t c = r.skewed(static_cast<uint32_t>(lib.comments.texts.size()));
    const uint32_t k = r.below(static_cast<uint32_t>(lib.keys.texts.size()));
    const uint32_t l = r.skewed(static_cast<uint32_t>(lib.labels.texts.size()));
    t.row[0] = g + 1;
    t.row[1] = a + 1;
    t.row[2] = al + 1;
    t.row[3] = f + 1;
    t.row[4] = c + 1;
    t.row[5] = k + 1;
    // Gives 71 to 180, that is 110 different keys, so with 100000 tracks one BPM key holds about
    // 900 rows.
    t.row[6] = 70 + r.below(110) + 1;
    t.row[7] = r.below(50) + 1;
    t.row[8] = 1960 + r.below(66) + 1;
    // Packs a date into one number: the year in the upper 16 bits, 0 to 11 in the next byte and a
    // day of 1 to 28 in the lowest. Year 2012, middle byte 3 and day 5 give 2012 * 65536 + 3 * 256
    // + 5 = 131859205. There are at most 16 * 12 * 28 = 5376 different keys.
    t.row[9] = (2010 + r.below(16)) * 65536 + r.below(12) * 256 + 1 + r.below(28);
    t.row[10] = 90 + r.below(500) + 1;
    t.row[11] = r.below(20) + 1;
    t.row[12] = (r.below(2) ? 320 : 192) + 1;
    t.row[13] = l + 1;
    t.row[14] = id; // file-name id: unique per track
    t.title = phrase(r, 1 + static_cast<int>(r.below(4)), true);
    // Two digits, a space and the closing zero that U16(num) needs to find the end. Word 11 is 1
    // to 20, so the number shown is 0 to 19: a stored 15 gives "14 ".
    char16_t num[4] = {static_cast<char16_t>(u'0' + (t.row[11] - 1) / 10), static_cast<char16_t>(u'0' + (t.row[11] - 1) % 10), u' ', 0};
    t.fileName = U16(num) + lib.artists.texts[a] + u" - " + t.title + u".mp3";
    // Fields 1 to 6 are copies of shared value texts and repeat across tracks. Field 7 contains
    // the artist and the title again, so a word of either occurs in at least two fields of the
    // same row.
    t.kw[0] = lowerText(t.title);
    t.kw[1] = lowerText(lib.genres.texts[g]);
    t.kw[2] = lowerText(lib.artists.texts[a]);
    t.kw[3] = lowerText(lib.albums.texts[al]);
    t.kw[4] = lowerText(lib.comments.texts[c]);
    t.kw[5] = lowerText(lib.keys.texts[k]);
    t.kw[6] = lowerText(lib.labels.texts[l]);
    t.kw[7] = lowerText(t.fileName);
}

// The value pools grow with the library but hold at least 10 entries. For 100000 tracks they are
// 20000 artists, 25000 albums, 5000 folders, 2000 comments and 1000 labels; for 100 tracks the
// folders, comments and labels are raised to 10.
Library makeLibrary(int count)
{
    Rng r(0x0DDA11E5u);
    Library lib;
    lib.genres = makeValues(r, 150, 1, 2, true);
    lib.artists = makeValues(r, std::max(10, count / 5), 1, 3, true);
    lib.albums = makeValues(r, std::max(10, count / 4), 1, 4, true);
    lib.folders = makeValues(r, std::max(10, count / 20), 2, 4, false);
    lib.comments = makeValues(r, std::max(10, count / 50), 1, 4, false);
    lib.keys.texts.clear();
    for (const char16_t* k : {u"1a", u"1b", u"2a", u"2b", u"3a", u"3b", u"4a", u"4b", u"5a", u"5b", u"6a", u"6b", u"7a",
                              u"7b", u"8a", u"8b", u"9a", u"9b", u"10a", u"10b", u"11a", u"11b", u"12a", u"12b"})
        lib.keys.texts.push_back(k);
    lib.labels = makeValues(r, std::max(10, count / 100), 1, 2, true);
    lib.tracks.resize(count);
    // Ids run from 1 to count in insertion order. qdxRegister checks that QDX hands out the same
    // numbers.
    for (int i = 0; i < count; ++i) fillTrack(r, lib, lib.tracks[i], static_cast<uint32_t>(i + 1));
    return lib;
}

// The changes of W5: which tracks are updated (and to what) and deleted.
struct Changes
{
    std::vector<uint32_t> updated; // track ids
    std::vector<Track> newValues;  // same order
    std::vector<uint32_t> deleted; // track ids, none of them updated
};

// Picks distinct tracks to update and others to delete. Each batch is at most a quarter of the
// library, so at least half of the ids stay unused and pick() soon finds a free one. 100 tracks
// give 25 updates and 25 deletions; from 4000 tracks on the asked 1000 are reached.
Changes makeChanges(const Library& lib, int count)
{
    Rng r(0xC4A9E5u);
    Changes c;
    const uint32_t n = static_cast<uint32_t>(lib.tracks.size());
    // Indexed by track id, which starts at 1, hence the extra element.
    std::vector<uint8_t> used(n + 1, 0);
    auto pick = [&] {
        for (;;)
        {
            const uint32_t id = 1 + r.below(n);
            if (!used[id]) { used[id] = 1; return id; }
        }
    };
    const int each = std::min<int>(count, static_cast<int>(n / 4));
    for (int i = 0; i < each; ++i)
    {
        const uint32_t id = pick();
        // Starts from a full copy, so the words and fields not set below keep their old values.
        Track t = lib.tracks[id - 1];
        // Drawn evenly, unlike the skewed first assignment, and it may hit the old genre again.
        // QDX then deletes and reinserts the same key.
        t.row[0] = 1 + r.below(static_cast<uint32_t>(lib.genres.texts.size()));
        t.row[6] = 70 + r.below(110) + 1;
        t.title = phrase(r, 1 + static_cast<int>(r.below(4)), true);
        // These two fields must follow the new title and genre. The file name and its keyword
        // field keep the old title, which is why SQLite's W5 has to update just f0 and f1.
        t.kw[0] = lowerText(t.title);
        t.kw[1] = lowerText(lib.genres.texts[t.row[0] - 1]);
        c.updated.push_back(id);
        c.newValues.push_back(std::move(t));
    }
    // Taken through the same pick(), so a deleted track was not updated before. W5 can therefore
    // use the values in the library as the keys to delete.
    for (int i = 0; i < each; ++i) c.deleted.push_back(pick());
    return c;
}

struct Query
{
    const char* label;
    U16 a, b; // b empty unless a two-word search
};

// Builds 25 searches, five of each kind, out of text that is in the library, so each has at least
// one matching row as long as W2 runs before the changes of W5.
std::vector<Query> makeQueries(const Library& lib)
{
    Rng r(0x5EA4C4u);
    std::vector<Query> q;
    auto sample = [&](size_t len) {
        for (;;)
        {
            const Track& t = lib.tracks[r.below(static_cast<uint32_t>(lib.tracks.size()))];
            const U16& f = t.kw[r.below(8)];
            // Short fields, such as the keys of two or three characters, cannot supply long
            // samples. The loop still ends, because file names are longer than 8 characters.
            if (f.size() < len) continue;
            // The + 1 lets the sample end on the last character: a field of 10 and a length of 8
            // allow starts 0 to 2.
            U16 s = f.substr(r.below(static_cast<uint32_t>(f.size() - len + 1)), len);
            // Samples of 1 to 3 characters must lie within one word; a lone space would match
            // almost everything. Samples of 8 may span words.
            if (s.find(u' ') != U16::npos && len < 8) continue;
            return s;
        }
    };
    for (int i = 0; i < 5; ++i) q.push_back({"1 char", sample(1), {}});
    for (int i = 0; i < 5; ++i) q.push_back({"2 chars", sample(2), {}});
    for (int i = 0; i < 5; ++i) q.push_back({"3 chars", sample(3), {}});
    for (int i = 0; i < 5; ++i) q.push_back({"8 chars", sample(8), {}});
    for (int i = 0; i < 5; ++i)
    {
        // Two words of one track's keyword texts, so that rows with both exist.
        const Track& t = lib.tracks[r.below(static_cast<uint32_t>(lib.tracks.size()))];
        // For a text of one word find() gives npos, and substr(0, npos) then takes the whole text.
        U16 w1 = t.kw[2].substr(0, t.kw[2].find(u' '));
        U16 w2 = t.kw[0].substr(0, t.kw[0].find(u' '));
        q.push_back({"two words", w1, w2});
    }
    return q;
}

// ------------------------------------------------------------------ results

double now()
{
    // The steady clock does not jump when the system time is set, so differences between two calls
    // are real durations.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one run hands back. The names are the link between the engines: runQdx and runSqlite must
// use identical strings, or a workload gets two table lines and a count is reported as a mismatch.
struct Result
{
    std::map<std::string, double> seconds;
    std::map<std::string, long long> counts;
    // Filled in by parse() from the child's own reading; the workload functions leave it at 0.
    long maxRssKb = 0;
    bool failed = false;
    std::string failure;
};

// Read-only workloads (W2 to W4) run this many times; the fastest run
// counts, which keeps other load on the machine out of the figures.
int gRepeats = 3;
bool gSqliteScan = false; // -t scan: SQLite's keyword fields without a substring index

// Stores the time if the name is new or the run was faster. In W2 the value passed is already the
// sum over the searches of one kind, so the best whole pass counts, not a mix of the best single
// searches.
void keepMin(Result& r, const std::string& name, double seconds)
{
    auto it = r.seconds.find(name);
    if (it == r.seconds.end() || seconds < it->second) r.seconds[name] = seconds;
}

// Results travel from a child to the parent as lines "T name seconds",
// "C name count", "M kb", "F text".
void emit(FILE* out, const Result& r)
{
    // Names contain spaces, so the number must stay the last item on the line; parse() splits
    // there.
    for (auto& [k, v] : r.seconds) std::fprintf(out, "T %s %.9f\n", k.c_str(), v);
    for (auto& [k, v] : r.counts) std::fprintf(out, "C %s %lld\n", k.c_str(), v);
    struct rusage ru{};
    // Read after the workload, so it holds the highest resident size that the child reached, in
    // kilobytes on Linux. Library pages shared with the parent since the fork are part of it.
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(out, "M %ld\n", ru.ru_maxrss);
    if (r.failed) std::fprintf(out, "F %s\n", r.failure.c_str());
    std::fflush(out);
}

// Rebuilds a Result from the lines of emit(). Lines it cannot split are skipped, so the output of
// a child that died early still gives whatever did arrive.
Result parse(const std::string& text)
{
    Result r;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // The letter and the space after it are needed for the substr(2) below.
        if (line.size() < 2) continue;
        const std::string rest = line.substr(2);
        if (line[0] == 'F') { r.failed = true; r.failure = rest; continue; }
        if (line[0] == 'M') { r.maxRssKb = std::atol(rest.c_str()); continue; }
        // Splits at the last space: "T W2 search 1 char 0.012000000" gives the name "W2 search 1
        // char" and the value 0.012.
        const size_t sp = rest.rfind(' ');
        if (sp == std::string::npos) continue;
        const std::string name = rest.substr(0, sp);
        if (line[0] == 'T') r.seconds[name] = std::atof(rest.c_str() + sp + 1);
        else if (line[0] == 'C') r.counts[name] = std::atoll(rest.c_str() + sp + 1);
    }
    return r;
}

// Runs fn in a child process and returns what it emitted.
template <typename Fn>
Result inChild(Fn fn)
{
    // The child works on a copy of the parent's memory, so nothing that fn changes is visible
    // here. The pipe is the one way back for its result.
    int p[2];
    if (pipe(p) != 0) { Result r; r.failed = true; r.failure = "pipe"; return r; }
    // Text still buffered at the fork would exist in both processes. A child that leaves through
    // std::exit, as Stmt does on a failed prepare, would print it a second time.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(p[0]);
        FILE* out = fdopen(p[1], "w");
        Result r = fn();
        emit(out, r);
        std::fclose(out);
        // _exit skips the exit handlers and static destructors copied from the parent. It also
        // flushes no streams, so out has to be closed first.
        _exit(0);
    }
    // The parent must drop its own write end, or read() below would wait for an end of file that
    // cannot come.
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // The pipe is drained before waitpid(). In the other order a child with more output than the
    // pipe holds would block in its write while the parent waits for its end.
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r = parse(text);
    // Catches a signal and a nonzero exit code alike, even when some result lines came through. A
    // reason sent by the child is kept; otherwise the raw status is reported.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        r.failed = true;
        if (r.failure.empty()) r.failure = "child ended abnormally (status " + std::to_string(status) + ")";
    }
    return r;
}

// Writes every file under a folder to disk and evicts its pages from the
// OS page cache, so that the next open reads from the device.
void evictFolder(const fs::path& dir)
{
    // With an error code a missing folder gives an empty walk instead of an exception.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
    {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        // POSIX_FADV_DONTNEED drops clean pages and leaves dirty ones cached, so the data has to
        // be written out first.
        fdatasync(fd);
        // Offset 0 with length 0 means the whole file. No database process is running at this
        // point, as the child has already been waited for.
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// ---------------------------------------------------------------------- QDX

QdxIndexInfo qdef(int type, int posWidth, int fields, int rowid, int dataType, int strLen)
{
    // Value initialisation zeroes whatever fields are not set below.
    QdxIndexInfo d{};
    d.type = static_cast<int16_t>(type);
    d.position_width = static_cast<int16_t>(posWidth);
    d.field_count = static_cast<int16_t>(fields);
    d.rowid_width = static_cast<int16_t>(rowid);
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = static_cast<int16_t>(strLen);
    return d;
}

// The pair of null pointers ends the list. The workload run and the cold open both pass it, so
// they open the workspace with equal cache sizes.
const QdxOption kQdxOptions[] = {{"QDX_CACHE_SIZE_IDB", "100000"}, {"QDX_CACHE_SIZE_ODB", "100000"},
                                 {"QDX_CACHE_SIZE_BDB", "100000"}, {"QDX_CACHE_SIZE_MDB", "100000"},
                                 {"QDX_CACHE_SIZE_PDB", "100000"}, {nullptr, nullptr}};

// The open workspace and its eleven index handles. There is no destructor: a successful run calls
// close(), while a failed one returns with the workspace open and leaves the rest to the end of
// the child process.
struct QdxDb
{
    QdxWorkspace* ws = nullptr;
    QdxIndex* mst = nullptr;
    QdxIndex* attr[8] = {};
    QdxIndex* title = nullptr;
    QdxIndex* kw = nullptr;
    std::string error;

    // Reads the QDX error code at the moment of the call, so use it directly after the failing
    // function. It returns false so that callers can write return fail(...).
    bool fail(const char* what)
    {
        error = std::string(what) + ": QDX error " + std::to_string(qdx_get_err());
        return false;
    }

    // Opens the indexes by the names that create() gave them. attr[i] follows kAttrTable, which
    // the loops over kAttrWord depend on. It stops at the first failure with ws still set, so
    // close() can be used afterwards.
    bool open(const std::string& path)
    {
        ws = qdx_opn_wks(path.c_str(), kQdxOptions, "fio");
        if (!ws) return fail("qdx_opn_wks");
        if (!(mst = qdx_opn_idx(ws, "MSC_MST", 0))) return fail("open MSC_MST");
        for (int i = 0; i < 8; ++i)
            if (!(attr[i] = qdx_opn_idx(ws, kAttrTable[i], 0))) return fail(kAttrTable[i]);
        if (!(title = qdx_opn_idx(ws, "TTL_SRT", 0))) return fail("open TTL_SRT");
        if (!(kw = qdx_opn_idx(ws, "KEY_SCH", 0))) return fail("open KEY_SCH");
        return true;
    }

    // Makes the workspace and defines the indexes, then closes it and goes through open(), so W1
    // begins on a workspace opened in the ordinary way.
    bool create(const std::string& path)
    {
        QdxWorkspaceInfo info{};
        info.block_size = QDX_BLOCK_16K;
        info.file_size_mb = 2000;
        info.language = QDX_LANG_UTF16;
        info.limit_mode = 2;
        if (qdx_cre_wks(path.c_str(), &info, "fio") != 0) return fail("qdx_cre_wks");
        ws = qdx_opn_wks(path.c_str(), kQdxOptions, "fio");
        if (!ws) return fail("qdx_opn_wks");
        // These definitions must agree with the calls that fill the indexes. The three with a row
        // id width of 4 receive a 4-byte track id as data, and the keyword index has 8 fields for
        // the eight texts of keywordKeys().
        const QdxIndexInfo serial = qdef(5, 0, 0, 0, 15, 0);
        const QdxIndexInfo table = qdef(1, 0, 0, 4, 6, 0);
        const QdxIndexInfo sort = qdef(1, 0, 0, 4, 9, 256);
        const QdxIndexInfo keyword = qdef(3, 2, 8, 4, 10, 256);
        if (qdx_cre_idx(ws, "MSC_MST", &serial) != 0) return fail("create MSC_MST");
        for (auto* n : kAttrTable)
            if (qdx_cre_idx(ws, n, &table) != 0) return fail(n);
        if (qdx_cre_idx(ws, "TTL_SRT", &sort) != 0) return fail("create TTL_SRT");
        if (qdx_cre_idx(ws, "KEY_SCH", &keyword) != 0) return fail("create KEY_SCH");
        // The handle is dead after the close, so it is cleared before open() sets a new one.
        qdx_cls_wks(ws);
        ws = nullptr;
        return open(path);
    }

    void close()
    {
        // qdx_cls_wks closes every index still open.
        if (ws) qdx_cls_wks(ws);
        // Makes a second call do nothing. The index pointers are not cleared and must not be used
        // after this.
        ws = nullptr;
    }
};

// Null-ended key arrays for the keyword index's eight texts.
void keywordKeys(const Track& t, const void* keys[9])
{
    // The array borrows pointers into the track's strings, so the track has to stay alive and
    // unchanged until the QDX call that takes the array is done.
    for (int i = 0; i < 8; ++i) keys[i] = t.kw[i].c_str();
    keys[8] = nullptr;
}

// Inserts one track into all eleven indexes. The row goes first because its insert supplies the
// serial number that the ten other entries carry as their data.
bool qdxRegister(QdxDb& db, const Track& t, uint32_t expectId)
{
    uint32_t id = 0;
    // The key slot is an output here: it points at id, which the insert fills with the serial
    // number.
    const void* k1[2] = {&id, nullptr};
    if (qdx_ins_dat(db.mst, k1, t.row, 60) != 0) return db.fail("insert MSC_MST");
    // The rest of the program takes a track's id to be its position + 1: W5 addresses tracks that
    // way, and SQLite is given those ids explicitly. A gap would make the comparison meaningless,
    // so it ends the run.
    if (id != expectId) { db.error = "serial key " + std::to_string(id) + " for track " + std::to_string(expectId); return false; }
    for (int i = 0; i < 8; ++i)
    {
        const void* k[2] = {&t.row[kAttrWord[i]], nullptr};
        // The attribute value is the key and the track id the data, so tracks sharing a genre
        // become several entries under one key.
        if (qdx_ins_dat(db.attr[i], k, &id, 4) != 0) return db.fail(kAttrTable[i]);
    }
    const void* kt[2] = {t.title.c_str(), nullptr};
    if (qdx_ins_dat(db.title, kt, &id, 4) != 0) return db.fail("insert TTL_SRT");
    const void* kk[9];
    keywordKeys(t, kk);
    if (qdx_ins_dat(db.kw, kk, &id, 4) != 0) return db.fail("insert KEY_SCH");
    return true;
}

// Runs a cursor and counts its rows by stepping. It takes over the cursor and closes it on each
// path. A null cursor gives -1, so the result of a qdx_pre_ function can be passed in unchecked.
long long qdxWalk(QdxCursor* c)
{
    if (!c) return -1;
    if (qdx_exe_cur(c) != 0) { qdx_cls_cur(c); return -1; }
    long long n = 0;
    // Placing the cursor before the first row makes the first NEXT land on row one, so that row is
    // counted too.
    qdx_mov_cur(c, QDX_MOVE_BEFORE_FIRST);
    while (qdx_mov_cur(c, QDX_MOVE_NEXT) == 1) ++n;
    qdx_cls_cur(c);
    return n;
}

// Creates the workspace and runs W1 to W5 on it. W5 has to stay last, since it changes the rows
// that the searches, the listing and the counts of W2 to W4 read. Any failure returns at once with
// the times and counts gathered so far.
Result runQdx(const std::string& path, const Library& lib, const Changes& ch, const std::vector<Query>& queries)
{
    Result res;
    auto failWith = [&](const std::string& what) { res.failed = true; res.failure = what; return res; };
    const FileDriverEntry e = qdxtest::makeFioDriver();
    // Must come before create(), which asks for the driver by its name "fio".
    if (qdx_ini_drv(&e, 1) != 0) return failWith("qdx_ini_drv");
    QdxDb db;
    if (!db.create(path)) return failWith(db.error);

    // W1
    double t0 = now();
    for (size_t i = 0; i < lib.tracks.size(); ++i)
    {
        if (!qdxRegister(db, lib.tracks[i], static_cast<uint32_t>(i + 1))) return failWith("W1: " + db.error);
        // Syncs after rows 1000, 2000 and so on, the same points at which SQLite commits.
        if ((i + 1) % 1000 == 0 && qdx_syn_cch(db.ws) != 0) return failWith("W1 sync");
    }
    // Covers the rows after the last full thousand, for example the last 500 of 2500, and lies
    // inside the measured time.
    if (qdx_syn_cch(db.ws) != 0) return failWith("W1 sync");
    res.seconds["W1 register"] = now() - t0;
    res.counts["W1 rows"] = static_cast<long long>(lib.tracks.size());

    for (int rep = 0; rep < gRepeats; ++rep)
    {
    // W2
    double total = 0;
    // Starts empty in each repeat, so keepMin() compares complete passes.
    std::map<std::string, double> perKind;
    for (size_t qi = 0; qi < queries.size(); ++qi)
    {
        const Query& q = queries[qi];
        // The clock covers preparing, running and walking the search, just as the SQLite side
        // times binding and stepping.
        t0 = now();
        QdxCursor* c = qdx_pre_ftc(db.kw, q.a.c_str(), nullptr);
        if (!c) return failWith("W2 qdx_pre_ftc: " + std::to_string(qdx_get_err()));
        if (!q.b.empty())
        {
            // Both words search the whole keyword index and are joined on the row id. After this c
            // stands for the combined cursor, the one that qdxWalk() runs and closes.
            QdxCursor* c2 = qdx_pre_ftc(db.kw, q.b.c_str(), nullptr);
            c = qdx_pre_and(c, c2, QDX_AND_ROWID);
            if (!c) return failWith("W2 qdx_pre_and: " + std::to_string(qdx_get_err()));
        }
        const long long n = qdxWalk(c);
        const double dt = now() - t0;
        if (n < 0) return failWith("W2 search: " + std::to_string(qdx_get_err()));
        // The query number keeps the five searches of a kind apart. Repeats overwrite the entry
        // with the result of the same search.
        res.counts["W2 q" + std::to_string(qi) + " (" + q.label + ")"] = n;
        perKind[q.label] += dt;
        total += dt;
    }
    for (auto& [k, v] : perKind) keepMin(res, "W2 search " + k, v);
    keepMin(res, "W2 search all", total);

    // W3: every track in title order with its row.
    t0 = now();
    {
        QdxCursor* c = qdx_pre_all(db.title);
        if (!c || qdx_exe_cur(c) != 0) return failWith("W3 cursor");
        long long n = 0, sum = 0;
        uint32_t row[15];
        // Titles have at most 4 words of up to 9 characters, 39 with the spaces, so 300 units are
        // ample. The size passed to qdx_get_key is in bytes, here 600.
        char16_t key[300];
        qdx_mov_cur(c, QDX_MOVE_BEFORE_FIRST);
        while (qdx_mov_cur(c, QDX_MOVE_NEXT) == 1)
        {
            const void* rid = nullptr;
            int w = 0;
            // The title itself is not used, but reading it belongs to the work of a listing;
            // SQLite's loop fetches its title column for the same reason.
            if (qdx_get_dat(c, &rid, &w) != 0 || qdx_get_key(c, key, sizeof key) != 0) return failWith("W3 read");
            uint32_t id;
            // The data comes back as a pointer to bytes. Copying them avoids assuming that the
            // address is aligned for a 4-byte integer.
            std::memcpy(&id, rid, 4);
            // One lookup by track id per listed row. A return value other than the 60 bytes of a
            // full row counts as failure.
            if (qdx_get_mtd(db.mst, &id, row, sizeof row) != 60) return failWith("W3 row");
            // The sum of the genre ids acts as a checksum: the engines agree on it only if the
            // rows read add up alike, not merely if their number is the same.
            sum += row[0];
            ++n;
        }
        qdx_cls_cur(c);
        res.counts["W3 rows"] = n;
        res.counts["W3 genre sum"] = sum;
    }
    keepMin(res, "W3 list by title", now() - t0);

    // W4: count the rows of each of 150 genres and 200 artists.
    t0 = now();
    {
        long long total4 = 0, top = 0;
        for (int kind = 0; kind < 2; ++kind)
        {
            // 150 is the full genre pool. Small libraries have fewer than 200 artists, for example
            // 20 with 100 tracks, and the values beyond that simply count 0 in both engines.
            const uint32_t nValues = kind == 0 ? 150u : 200u;
            for (uint32_t v = 1; v <= nValues; ++v)
            {
                const void* ops[2] = {&v, nullptr};
                QdxCursor* c = qdx_pre_btc(db.attr[kind], QDX_OP_EQ, ops);
                if (!c || qdx_exe_cur(c) != 0) return failWith("W4 cursor");
                // Takes the count from the executed cursor without stepping through the rows.
                const int n = qdx_get_cnt(c);
                qdx_cls_cur(c);
                if (n < 0) return failWith("W4 count");
                total4 += n;
                // Genre 1 is the most common one. The skewed pick gives index 0 when u * u * u *
                // 150 is below 1, so for u below about 0.188, which is nearly 19% of the tracks.
                if (kind == 0 && v == 1) top = n;
            }
        }
        res.counts["W4 genre 1"] = top;
        res.counts["W4 total"] = total4;
    }
    keepMin(res, "W4 count value x350", now() - t0);
    }

    // W5: updates then deletions, each batch followed by a sync.
    t0 = now();
    for (size_t i = 0; i < ch.updated.size(); ++i)
    {
        uint32_t id = ch.updated[i];
        // The library is left unchanged by W5, so it still holds the exact old keys that the
        // deletions below need.
        const Track& old = lib.tracks[id - 1];
        const Track& nu = ch.newValues[i];
        const void* k1[2] = {&id, nullptr};
        // The row is not part of any key, so it is replaced in place. The attribute, title and
        // keyword entries are keyed by the changed values and have to be deleted and inserted
        // again.
        if (qdx_upd_mtd(db.mst, k1, nu.row, 60) != 0) return failWith("W5 upd_mtd");
        for (int a : {0, 4}) // genre and BPM tables
        {
            const void* ko[2] = {&old.row[kAttrWord[a]], nullptr};
            const void* kn[2] = {&nu.row[kAttrWord[a]], nullptr};
            // Many tracks share this key, so the id is passed along to name the one entry to
            // remove.
            if (qdx_del_dat(db.attr[a], ko, &id) != 0) return failWith("W5 del attr");
            if (qdx_ins_dat(db.attr[a], kn, &id, 4) != 0) return failWith("W5 ins attr");
        }
        const void* to[2] = {old.title.c_str(), nullptr};
        const void* tn[2] = {nu.title.c_str(), nullptr};
        if (qdx_del_dat(db.title, to, &id) != 0) return failWith("W5 del title");
        if (qdx_ins_dat(db.title, tn, &id, 4) != 0) return failWith("W5 ins title");
        const void* kk[9];
        // The eight old texts are taken out and the eight new ones put in, although just title and
        // genre differ. The array is filled twice, so the deletion must be done before it is
        // refilled.
        keywordKeys(old, kk);
        if (qdx_del_dat(db.kw, kk, &id) != 0) return failWith("W5 del keywords " + std::to_string(qdx_get_err()));
        keywordKeys(nu, kk);
        if (qdx_ins_dat(db.kw, kk, &id, 4) != 0) return failWith("W5 ins keywords");
    }
    // Part of the measured time, as the COMMIT is on the SQLite side.
    if (qdx_syn_cch(db.ws) != 0) return failWith("W5 sync");
    res.seconds["W5a update x1000"] = now() - t0;
    t0 = now();
    for (uint32_t id : ch.deleted)
    {
        const Track& t = lib.tracks[id - 1];
        const void* k1[2] = {&id, nullptr};
        // The serial key belongs to one row, so no row id is needed to tell entries apart, unlike
        // in the deletions that follow.
        if (qdx_del_dat(db.mst, k1, nullptr) != 0) return failWith("W5 del row");
        for (int a = 0; a < 8; ++a)
        {
            const void* k[2] = {&t.row[kAttrWord[a]], nullptr};
            if (qdx_del_dat(db.attr[a], k, &id) != 0) return failWith("W5 del attr");
        }
        const void* kt[2] = {t.title.c_str(), nullptr};
        if (qdx_del_dat(db.title, kt, &id) != 0) return failWith("W5 del title");
        const void* kk[9];
        keywordKeys(t, kk);
        if (qdx_del_dat(db.kw, kk, &id) != 0) return failWith("W5 del keywords");
    }
    if (qdx_syn_cch(db.ws) != 0) return failWith("W5 sync");
    res.seconds["W5b delete x1000"] = now() - t0;
    {
        QdxCursor* c = qdx_pre_all(db.mst);
        // Should equal the library size less the deletions: 99000 for 100000 tracks.
        res.counts["W5 rows left"] = qdxWalk(c);
        // Looks up the first updated title in its lower-case form, which is what the index holds.
        // Being a substring search, it may also count other tracks that contain the same text.
        const void* kk[2] = {ch.newValues.empty() ? u"" : ch.newValues[0].kw[0].c_str(), nullptr};
        res.counts["W5 new title found"] = qdxWalk(qdx_pre_ftc(db.kw, kk[0], nullptr));
    }
    // The workspace is closed before the driver layer under it is shut down.
    db.close();
    qdx_tem_drv();
    return res;
}

// Measures driver start, workspace open, one index open and one row read in a process that has
// nothing cached. A failed open leaves null handles, which turn into n = -1 and then into a
// failure.
Result coldQdx(const std::string& path, uint32_t id)
{
    Result res;
    const double t0 = now();
    const FileDriverEntry e = qdxtest::makeFioDriver();
    qdx_ini_drv(&e, 1);
    QdxWorkspace* ws = qdx_opn_wks(path.c_str(), kQdxOptions, "fio");
    QdxIndex* mst = ws ? qdx_opn_idx(ws, "MSC_MST", 0) : nullptr;
    uint32_t row[15] = {};
    const int n = mst ? qdx_get_mtd(mst, &id, row, sizeof row) : -1;
    res.seconds["W6 cold open+read"] = now() - t0;
    if (n != 60) { res.failed = true; res.failure = "W6 read: " + std::to_string(qdx_get_err()); }
    res.counts["W6 genre"] = row[0];
    if (ws) qdx_cls_wks(ws);
    qdx_tem_drv();
    return res;
}

// ------------------------------------------------------------------- SQLite

struct Stmt
{
    // Owned by this object and finalised in the destructor. Do not copy a Stmt, as both copies
    // would finalise the same statement. It must also be destroyed before sqlite3_close(), which
    // refuses to close a database with open statements; the blocks in runSqlite see to that.
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(db), sql);
            // Ends the child process with code 3, which inChild() reports as an abnormal end.
            std::exit(3);
        }
    }
    ~Stmt() { sqlite3_finalize(s); }
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass temporaries such as
    // the result of utf8(). The length is in bytes.
    Stmt& text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); return *this; }
    Stmt& integer(int i, long long v) { sqlite3_bind_int64(s, i, v); return *this; }
    int step() { return sqlite3_step(s); }
    // For statements that return no rows. The reset makes the statement ready for the next
    // execution; the bound values remain until they are bound again.
    bool run() { const int rc = sqlite3_step(s); sqlite3_reset(s); return rc == SQLITE_DONE; }
    void reset() { sqlite3_reset(s); }
};

bool exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s\n%s\n", err ? err : "?", sql);
        // The message is allocated by SQLite and has to go back through sqlite3_free.
        sqlite3_free(err);
        return false;
    }
    return true;
}

// The page size takes effect only while the database is still empty, so this must run before the
// schema is created. The cache size belongs to the connection and is not stored, so the cold open
// has to set it again; a positive number counts pages.
void sqlitePragmas(sqlite3* db)
{
    exec(db, "PRAGMA page_size=16384");
    exec(db, "PRAGMA cache_size=100000");
}

// Whether SQLite's trigram index can answer a search for this text.
bool useTrigrams(const U16& text) { return !gSqliteScan && text.size() >= 3; }

// An FTS5 phrase holding the text exactly (double quotes doubled).
std::string ftsPhrase(const U16& text)
{
    // The loop can work on bytes, since a quote byte never occurs inside a multi-byte UTF-8
    // character. The text a"b becomes "a""b" in the expression.
    std::string q = "\"";
    for (char c : utf8(text))
    {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

// Builds a test that is true when any of the eight fields contains the text. The numbered
// parameter is repeated, so one bind serves all fields, and a row matching in several fields is
// still returned once. The outer parentheses let the caller join two such tests with AND.
std::string kwCondition(int param)
{
    std::string s = "(";
    for (int i = 0; i < 8; ++i)
    {
        if (i) s += " OR ";
        s += "instr(f" + std::to_string(i) + ", ?" + std::to_string(param) + ") > 0";
    }
    return s + ")";
}

// The SQLite counterpart of runQdx, with the same order of workloads and the same result names.
// Each prepared statement lives in a block that ends before the database is closed.
Result runSqlite(const std::string& path, const Library& lib, const Changes& ch, const std::vector<Query>& queries)
{
    Result res;
    auto failWith = [&](const std::string& what) { res.failed = true; res.failure = what; return res; };
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return failWith("sqlite3_open");
    sqlitePragmas(db);
    std::string create = "CREATE TABLE tracks(id INTEGER PRIMARY KEY";
    for (auto* c : kRowColumns) create += std::string(", ") + c + " INTEGER";
    create += ", title TEXT);";
    // Both forms of kw accept the same statements: in the plain table tid is an INTEGER PRIMARY
    // KEY and so an alias of rowid, the name that the queries use.
    if (gSqliteScan)
        create += "CREATE TABLE kw(tid INTEGER PRIMARY KEY, f0 TEXT, f1 TEXT, f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT);";
    else
        create += "CREATE VIRTUAL TABLE kw USING fts5(f0, f1, f2, f3, f4, f5, f6, f7, "
                  "tokenize=\"trigram case_sensitive 1\");";
    for (auto* c : kAttrColumn) create += std::string("CREATE INDEX ix_") + c + " ON tracks(" + c + ");";
    create += "CREATE INDEX ix_title ON tracks(title);";
    if (!exec(db, create.c_str())) return failWith("schema");

    // W1
    double t0 = now();
    {
        std::string ins = "INSERT INTO tracks(id";
        for (auto* c : kRowColumns) ins += std::string(", ") + c;
        ins += ", title) VALUES(?1";
        // Adds ?2 to ?17: fifteen row words and then the title, after the id in ?1.
        for (int i = 0; i < 16; ++i) ins += ", ?" + std::to_string(i + 2);
        ins += ")";
        Stmt st(db, ins.c_str());
        Stmt sk(db, "INSERT INTO kw(rowid, f0, f1, f2, f3, f4, f5, f6, f7) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        // Without an open transaction each insert would be committed on its own, and the rows
        // would not be grouped as QDX's syncs group them.
        exec(db, "BEGIN");
        for (size_t i = 0; i < lib.tracks.size(); ++i)
        {
            const Track& t = lib.tracks[i];
            const long long id = static_cast<long long>(i + 1);
            st.integer(1, id);
            for (int w = 0; w < 15; ++w) st.integer(w + 2, t.row[w]);
            st.text(17, utf8(t.title));
            if (!st.run()) return failWith(std::string("W1 insert: ") + sqlite3_errmsg(db));
            sk.integer(1, id);
            for (int f = 0; f < 8; ++f) sk.text(f + 2, utf8(t.kw[f]));
            if (!sk.run()) return failWith(std::string("W1 insert kw: ") + sqlite3_errmsg(db));
            if ((i + 1) % 1000 == 0)
            {
                exec(db, "COMMIT");
                // A transaction is open again after each commit, so the COMMIT after the loop has
                // one to close even if the track count is a multiple of 1000.
                exec(db, "BEGIN");
            }
        }
        exec(db, "COMMIT");
    }
    res.seconds["W1 register"] = now() - t0;
    res.counts["W1 rows"] = static_cast<long long>(lib.tracks.size());

    for (int rep = 0; rep < gRepeats; ++rep)
    {
    // W2
    {
        // The rows of each search are stepped through, as QDX walks its
        // cursor over every row. One statement per case of which words the
        // trigram index answers; two indexed words go into one MATCH
        // expression. (A plain keyword table of -t scan takes no MATCH:
        // there the trigram statements are never used and hold the scans.)
        const std::string scan1 = "SELECT rowid FROM kw WHERE " + kwCondition(1);
        // Works as the plain two-word search and as the filler for the statements that cannot be
        // prepared against a table without FTS5.
        const std::string scan2 = scan1 + " AND " + kwCondition(2);
        auto fts = [&](const std::string& sql) { return gSqliteScan ? scan2 : sql; };
        Stmt one(db, scan1.c_str());
        Stmt oneFts(db, fts("SELECT rowid FROM kw WHERE kw MATCH ?1").c_str());
        Stmt two(db, scan2.c_str());
        Stmt twoFirst(db, fts("SELECT rowid FROM kw WHERE kw MATCH ?1 AND " + kwCondition(2)).c_str());
        // The first word stays in ?1 and the second in ?2 in the two-word statements that take
        // them separately. Here the second goes to the index and the first is tested on the rows
        // found.
        Stmt twoSecond(db, fts("SELECT rowid FROM kw WHERE kw MATCH ?2 AND " + kwCondition(1)).c_str());
        Stmt twoBoth(db, fts("SELECT rowid FROM kw WHERE kw MATCH ?1").c_str());
        double total = 0;
        std::map<std::string, double> perKind;
        for (size_t qi = 0; qi < queries.size(); ++qi)
        {
            const Query& q = queries[qi];
            t0 = now();
            // Decided per word: "karen" goes to the index, while a Japanese word of two characters
            // is too short and is looked for with instr().
            const bool ftsA = useTrigrams(q.a), ftsB = !q.b.empty() && useTrigrams(q.b);
            Stmt& s = q.b.empty() ? (ftsA ? oneFts : one)
                                  : (ftsA && ftsB ? twoBoth : ftsA ? twoFirst : ftsB ? twoSecond : two);
            if (ftsA && ftsB)
                s.text(1, ftsPhrase(q.a) + " AND " + ftsPhrase(q.b));
            else
            {
                // MATCH needs the quoted phrase, whereas instr() needs the bare text. Quotes given
                // to instr() would be searched for as characters.
                s.text(1, ftsA ? ftsPhrase(q.a) : utf8(q.a));
                if (!q.b.empty()) s.text(2, ftsB ? ftsPhrase(q.b) : utf8(q.b));
            }
            // Every matching row is stepped through, as QDX's cursor walks
            // every row of its result.
            long long n = 0;
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) ++n;
            s.reset();
            // Any ending other than SQLITE_DONE means that the search broke off, so its count
            // would be too low.
            if (rc != SQLITE_DONE) return failWith("W2 step");
            const double dt = now() - t0;
            res.counts["W2 q" + std::to_string(qi) + " (" + q.label + ")"] = n;
            perKind[q.label] += dt;
            total += dt;
        }
        for (auto& [k, v] : perKind) keepMin(res, "W2 search " + k, v);
        keepMin(res, "W2 search all", total);
    }

    // W3
    t0 = now();
    {
        std::string sel = "SELECT id, title";
        for (auto* c : kRowColumns) sel += std::string(", ") + c;
        // SQLite orders by the UTF-8 bytes of the title. The two engines' orders are not compared,
        // just the number of rows and the sum of their genres.
        sel += " FROM tracks ORDER BY title";
        Stmt s(db, sel.c_str());
        long long n = 0, sum = 0;
        while (s.step() == SQLITE_ROW)
        {
            (void)sqlite3_column_text(s.s, 1);
            // Columns count from 0: id, title, then the row words, so 2 is the genre.
            sum += sqlite3_column_int64(s.s, 2);
            ++n;
        }
        res.counts["W3 rows"] = n;
        res.counts["W3 genre sum"] = sum;
    }
    keepMin(res, "W3 list by title", now() - t0);

    // W4
    t0 = now();
    {
        // The index on the column holds what an equality count needs, so SQLite does not have to
        // read the track rows.
        Stmt g(db, "SELECT count(*) FROM tracks WHERE genre = ?1");
        Stmt a(db, "SELECT count(*) FROM tracks WHERE artist = ?1");
        long long total4 = 0, top = 0;
        for (int kind = 0; kind < 2; ++kind)
        {
            Stmt& s = kind == 0 ? g : a;
            const uint32_t nValues = kind == 0 ? 150u : 200u;
            for (uint32_t v = 1; v <= nValues; ++v)
            {
                s.integer(1, v);
                if (s.step() != SQLITE_ROW) return failWith("W4 step");
                const long long n = sqlite3_column_int64(s.s, 0);
                // The count query is left after its single row, so it must be reset before the
                // next value is bound.
                s.reset();
                total4 += n;
                if (kind == 0 && v == 1) top = n;
            }
        }
        res.counts["W4 genre 1"] = top;
        res.counts["W4 total"] = total4;
    }
    keepMin(res, "W4 count value x350", now() - t0);
    }

    // W5
    t0 = now();
    {
        // The parameters are numbered, so the id is ?1 although it stands last. These three
        // columns are the ones that makeChanges alters.
        Stmt up(db, "UPDATE tracks SET genre = ?2, bpm = ?3, title = ?4 WHERE id = ?1");
        Stmt uk(db, "UPDATE kw SET f0 = ?2, f1 = ?3 WHERE rowid = ?1");
        // One transaction for the whole batch, matching the single sync of the QDX run.
        exec(db, "BEGIN");
        for (size_t i = 0; i < ch.updated.size(); ++i)
        {
            const Track& nu = ch.newValues[i];
            up.integer(1, ch.updated[i]).integer(2, nu.row[0]).integer(3, nu.row[6]).text(4, utf8(nu.title));
            if (!up.run()) return failWith("W5 update");
            uk.integer(1, ch.updated[i]).text(2, utf8(nu.kw[0])).text(3, utf8(nu.kw[1]));
            if (!uk.run()) return failWith("W5 update kw");
        }
        exec(db, "COMMIT");
    }
    res.seconds["W5a update x1000"] = now() - t0;
    t0 = now();
    {
        Stmt dt(db, "DELETE FROM tracks WHERE id = ?1");
        Stmt dk(db, "DELETE FROM kw WHERE rowid = ?1");
        exec(db, "BEGIN");
        for (uint32_t id : ch.deleted)
        {
            dt.integer(1, id);
            dk.integer(1, id);
            // A DELETE that finds no row also ends with SQLITE_DONE. A missing track would
            // therefore show up in the count of rows left, not here.
            if (!dt.run() || !dk.run()) return failWith("W5 delete");
        }
        exec(db, "COMMIT");
    }
    res.seconds["W5b delete x1000"] = now() - t0;
    {
        Stmt c(db, "SELECT count(*) FROM tracks");
        c.step();
        res.counts["W5 rows left"] = sqlite3_column_int64(c.s, 0);
        c.reset();
        const U16 title = ch.newValues.empty() ? U16() : ch.newValues[0].kw[0];
        // The temporary string behind c_str() lives until the constructor returns, and by then the
        // statement is prepared and no longer needs the text.
        Stmt f(db, useTrigrams(title) ? "SELECT count(*) FROM kw WHERE kw MATCH ?1"
                                      : ("SELECT count(*) FROM kw WHERE " + kwCondition(1)).c_str());
        f.text(1, useTrigrams(title) ? ftsPhrase(title) : utf8(title));
        f.step();
        res.counts["W5 new title found"] = sqlite3_column_int64(f.s, 0);
        f.reset();
    }
    sqlite3_close(db);
    return res;
}

// Opened without the create flag, so a missing file is an error instead of a new empty database.
// Genre ids start at 1, which leaves -1 free to mean that no row was read.
Result coldSqlite(const std::string& path, uint32_t id)
{
    Result res;
    const double t0 = now();
    sqlite3* db = nullptr;
    long long genre = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    {
        sqlitePragmas(db);
        Stmt s(db, "SELECT genre FROM tracks WHERE id = ?1");
        s.integer(1, id);
        if (s.step() == SQLITE_ROW) genre = sqlite3_column_int64(s.s, 0);
    }
    res.seconds["W6 cold open+read"] = now() - t0;
    if (genre < 0) { res.failed = true; res.failure = "W6 read"; }
    res.counts["W6 genre"] = genre;
    sqlite3_close(db);
    return res;
}

// Takes a single file or a folder. A path that does not exist gives 0, which is what the table
// shows for an engine that was not run.
uint64_t folderBytes(const fs::path& p)
{
    uint64_t total = 0;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
    for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) total += e.file_size(ec);
    return total;
}

} // namespace

// Generates the data, runs the engines in child processes, then prints times, memory, sizes and
// the comparison of counts. Returns 0 on success, 1 after a failed workload run or a mismatch, and
// 2 for wrong arguments.
int main(int argc, char** argv)
{
    int tracks = 100000;
    std::string dir;
    std::string engines = "both";
    bool keep = false;
    // Set with -R: how often the whole sequence is run on fresh databases, while -r repeats just
    // W2 to W4 within one run.
    int rounds = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option that needs a value is accepted only if another argument follows. A trailing -n
        // falls through to the usage message.
        if (a == "-n" && i + 1 < argc) tracks = std::atoi(argv[++i]);
        else if (a == "-d" && i + 1 < argc) dir = argv[++i];
        else if (a == "-e" && i + 1 < argc) engines = argv[++i];
        else if (a == "-k") keep = true;
        else if (a == "-r" && i + 1 < argc) gRepeats = std::max(1, std::atoi(argv[++i]));
        else if (a == "-R" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "-t" && i + 1 < argc) gSqliteScan = std::string(argv[++i]) == "scan";
        else
        {
            std::fprintf(stderr, "usage: %s [-n TRACKS] [-d WORK_FOLDER] [-e qdx|sqlite|both] [-r REPEATS] [-R ROUNDS] [-k]\n", argv[0]);
            return 2;
        }
    }
    // Keeps the value pools, the quarter-sized batches of W5 and the query samples from running
    // empty.
    if (tracks < 100) tracks = 100;
    if (dir.empty()) dir = (fs::temp_directory_path() / ("qdx_vs_sqlite_" + std::to_string(getpid()))).string();
    // The work folder is wiped here and, without -k, removed at the end. A folder given with -d
    // must therefore hold nothing that is still needed.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string qdxPath = (fs::path(dir) / "qdxWork").string();
    const std::string sqlPath = (fs::path(dir) / "library.sqlite").string();

    std::printf("Generating %d tracks...\n", tracks);
    const double g0 = now();
    // Built once, before any fork. The children inherit it, so both engines work on identical
    // tracks, changes and queries.
    const Library lib = makeLibrary(tracks);
    const Changes ch = makeChanges(lib, 1000);
    const std::vector<Query> queries = makeQueries(lib);
    // W6 reads a track that W5 left in place.
    uint32_t coldId = static_cast<uint32_t>(tracks / 2) | 1u;
    while (std::find(ch.deleted.begin(), ch.deleted.end(), coldId) != ch.deleted.end()) coldId += 2;
    std::printf("  done in %.2f s (the generator's memory is in both children's peak)\n", now() - g0);
    {
        size_t chars = 0;
        for (auto& t : lib.tracks)
            for (auto& k : t.kw) chars += k.size();
        std::printf("  keyword text: %.1f characters per track over 8 fields\n", static_cast<double>(chars) / tracks);
    }

    // Tests for the other engine's name, so any word but "qdx" and "sqlite" runs both.
    const bool doQdx = engines != "sqlite", doSql = engines != "qdx";
    // rq and rs hold W1 to W5, cq and cs the cold opens, since those come from separate processes
    // with their own peak memory.
    Result rq, rs, cq, cs;
    // Each round runs both engines one after the other on fresh databases;
    // with several rounds each workload keeps its fastest time and each
    // process its largest peak, so that a slow moment of the shared machine
    // does not decide a ratio.
    const auto keepBest = [](Result& best, const Result& got, bool first) {
        // A failed round replaces the earlier good result, and the first failure is the one kept,
        // so the report shows what went wrong first.
        if (first || got.failed)
        {
            if (first || !best.failed) best = got;
            return;
        }
        for (auto& [k, v] : got.seconds)
            best.seconds[k] = best.seconds.count(k) ? std::min(best.seconds[k], v) : v;
        // Data and queries are the same in each round, so the latest counts can stand for all of
        // them.
        best.counts = got.counts;
        best.maxRssKb = std::max(best.maxRssKb, got.maxRssKb);
    };
    for (int round = 0; round < rounds; ++round)
    {
        const bool first = round == 0;
        if (doQdx)
        {
            std::printf("Running QDX%s...\n", rounds > 1 ? (" (round " + std::to_string(round + 1) + ")").c_str() : "");
            // Removes the workspace of the previous round, so that create() starts from nothing.
            fs::remove_all(qdxPath);
            keepBest(rq, inChild([&] { return runQdx(qdxPath, lib, ch, queries); }), first);
            // Runs after the child has ended, so its files are closed when their pages are
            // dropped.
            evictFolder(qdxPath);
            if (!rq.failed) keepBest(cq, inChild([&] { return coldQdx(qdxPath, coldId); }), first);
        }
        if (doSql)
        {
            std::printf("Running SQLite%s...\n",
                        rounds > 1 ? (" (round " + std::to_string(round + 1) + ")").c_str() : "");
            fs::remove(sqlPath);
            // A rollback journal left behind could be taken for one that belongs to the new
            // database. Removing a file that does not exist is not an error.
            fs::remove(sqlPath + "-journal");
            keepBest(rs, inChild([&] { return runSqlite(sqlPath, lib, ch, queries); }), first);
            evictFolder(dir); // the SQLite file lies directly in the folder
            if (!rs.failed) keepBest(cs, inChild([&] { return coldSqlite(sqlPath, coldId); }), first);
        }
        if (rq.failed || rs.failed) break;
    }
    // Moves the W6 figures into the main results once the rounds are over, so they appear in the
    // table and their counts are compared. Peak memory is not merged and gets a line of its own.
    for (auto* r : {&cq, &cs})
        for (auto& [k, v] : r->seconds) (r == &cq ? rq : rs).seconds[k] = v;
    for (auto* r : {&cq, &cs})
        for (auto& [k, v] : r->counts) (r == &cq ? rq : rs).counts[k] = v;

    std::printf("\n%d tracks; QDX: 16 KB blocks, UTF-16, cache 100000 blocks per kind; SQLite %s: 16 KB pages, "
                "cache 100000 pages, journal DELETE, synchronous FULL, keyword fields %s\n",
                tracks, sqlite3_libversion(),
                gSqliteScan ? "in a plain table (no substring index)" : "in an FTS5 trigram index");
    std::printf("W2 to W4: the fastest of %d runs per round; W1, W5 and W6 once per round; %d round(s), each "
                "workload's fastest shown.\n", gRepeats, rounds);
    std::printf("W6 cold = a new process after fdatasync + posix_fadvise(DONTNEED) on every database file "
                "(the OS page cache of those files dropped; the device's own cache is not).\n\n");
    std::printf("%-26s %12s %12s %10s\n", "workload", "QDX s", "SQLite s", "QDX/SQLite");
    std::vector<std::string> names;
    // Collects the names of both engines without duplicates, so a workload that only one of them
    // finished is still listed.
    for (auto& [k, v] : rq.seconds) names.push_back(k);
    for (auto& [k, v] : rs.seconds)
        if (!rq.seconds.count(k)) names.push_back(k);
    std::sort(names.begin(), names.end());
    for (auto& n : names)
    {
        // -1 marks a time that is missing; the ratio column then stays "-".
        const double a = rq.seconds.count(n) ? rq.seconds[n] : -1;
        const double b = rs.seconds.count(n) ? rs.seconds[n] : -1;
        char ratio[32] = "-";
        // Below 1 means that QDX was faster: 2 s against 4 s gives 0.50. The test on b also
        // prevents a division by zero.
        if (a >= 0 && b > 0) std::snprintf(ratio, sizeof ratio, "%.2f", a / b);
        std::printf("%-26s %12.4f %12.4f %10s\n", n.c_str(), a, b, ratio);
    }
    std::printf("%-26s %12ld %12ld %10.2f\n", "peak RSS KB (W1-W5)", rq.maxRssKb, rs.maxRssKb,
                rs.maxRssKb > 0 ? static_cast<double>(rq.maxRssKb) / rs.maxRssKb : 0.0);
    std::printf("%-26s %12ld %12ld\n", "peak RSS KB (W6 process)", cq.maxRssKb, cs.maxRssKb);
    // Measured after the deletions of W5 and before the folder is removed.
    std::printf("%-26s %12.1f %12.1f\n", "database size MB", folderBytes(qdxPath) / 1048576.0,
                folderBytes(sqlPath) / 1048576.0);
    if (rq.failed) std::printf("QDX FAILED: %s\n", rq.failure.c_str());
    if (cq.failed) std::printf("QDX W6 FAILED: %s\n", cq.failure.c_str());
    if (rs.failed) std::printf("SQLite FAILED: %s\n", rs.failure.c_str());
    if (cs.failed) std::printf("SQLite W6 FAILED: %s\n", cs.failure.c_str());

    int mismatches = 0;
    if (doQdx && doSql)
    {
        std::printf("\nCounts (QDX / SQLite):\n");
        for (auto& [k, v] : rq.counts)
        {
            const bool has = rs.counts.count(k) != 0;
            // A count that SQLite did not report is shown as -1 and counted as a mismatch.
            const long long o = has ? rs.counts[k] : -1;
            const bool same = has && o == v;
            if (!same) ++mismatches;
            std::printf("  %-28s %10lld %10lld%s\n", k.c_str(), v, o, same ? "" : "   MISMATCH");
        }
        std::printf("%d mismatch(es)\n", mismatches);
    }
    if (!keep) fs::remove_all(dir);
    else std::printf("databases kept in %s\n", dir.c_str());
    // A mismatch also gives a nonzero exit code, so a script can notice differing results without
    // reading the output.
    return (rq.failed || rs.failed || mismatches) ? 1 : 0;
}
