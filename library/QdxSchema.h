#pragma once
// The schema of every database of the program: the 49 indexes each
// workspace holds, the numbers (QdxIndexId) by which the application layer
// addresses them, the definitions they are created with, the per-track row
// TrackMasterRow, and the encodings of keys and values.
//
// Encodings:
// - A text key or text record is the text in UTF-16LE followed by four zero
//   bytes. Lengths are counted in UTF-16 units, and a text is never cut
//   between the two units of a surrogate pair.
// - Track ids and attribute value ids are unsigned 32-bit numbers from 1 up;
//   0 means no track or no value.
// - Numbers in the row and in the number tables are stored plus one, so
//   that 1 means empty.
// - The date added is year << 16 | (month - 1) << 8 | day, not shifted.

#include "qdx.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- kinds of database ---------------------------------------------------------

// The kind of database a database access object serves.
enum class QdxDatabaseKind : int
{
    Library = 0,         // the library database
    Target = 1,          // a target on a removable drive
    ITunesWork = 2,      // iTunes work database: track ids given by the caller
    MassStorageWork = 3, // mass-storage work database
    HotListWork = 4,     // hotlist work database
    SeratoWork = 5,      // Serato work database
};

// The workspace folder of a kind ("qdxWork" for the library and targets,
// which lies in the library folder of their drive); empty for a value that
// names no kind.
const char* workspaceFolderName(QdxDatabaseKind kind);

// Number of tracks at which a database of the kind is full; 0 for a kind
// that is never full (the mass-storage work database).
int trackLimit(QdxDatabaseKind kind);

// False for the kinds whose cache sync does nothing (mass-storage and
// hotlist work databases).
bool syncsCache(QdxDatabaseKind kind);

// ---- indexes -----------------------------------------------------------------------

// The numbers by which the application layer addresses the indexes: 0 to 11
// masters, 20 to 35 attribute tables, 40 to 61 sort indexes. Other numbers
// name nothing. The three *_NAME_SRT indexes are known by name only and are
// never created.
enum class QdxIndexId : int
{
    MSC_MST = 0,
    MSC_TITLE = 1,
    GNR_MST = 2,
    ART_MST = 3,
    ALB_MST = 4,
    PTH_MST = 5,
    CMM_MST = 6,
    MSK_MST = 7,
    LBL_MST = 8,
    FNM_MST = 9,
    MSC_MEMO = 10,
    MSC_ISFILE = 11,

    PTH_TBL = 20,
    CMM_TBL = 21,
    MSK_TBL = 22,
    GNR_TBL = 23,
    ART_TBL = 24,
    ALB_TBL = 25,
    BPM_TBL = 26,
    PBC_TBL = 27,
    RYR_TBL = 28,
    DAD_TBL = 29,
    DRT_TBL = 30,
    TRN_TBL = 31,
    BTR_TBL = 32,
    LBL_TBL = 33,
    FNM_TBL = 34,
    MEM_TBL = 35,

    TTL_SRT = 40,
    ART_SRT = 41,
    ALB_SRT = 42,
    GNRSRT = 43,
    CMM_SRT = 44,
    MSK_SRT = 45,
    PTH_SRT = 46,
    LBL_SRT = 47,
    FNM_SRT = 48,
    FPT_SRT = 49,
    GNR_NAME_SRT = 50,
    ART_NAME_SRT = 51,
    ALB_NAME_SRT = 52,
    TTL_UNQ_SRT = 53,
    ART_UNQ_SRT = 54,
    ALB_UNQ_SRT = 55,
    GNR_UNQ_SRT = 56,
    CMM_UNQ_SRT = 57,
    MSK_UNQ_SRT = 58,
    PTH_UNQ_SRT = 59,
    LBL_UNQ_SRT = 60,
    FNM_UNQ_SRT = 61,
};

// The two indexes without a number, addressed by name.
inline constexpr char GNR_UNQ_USR_SRT[] = "GNR_UNQ_USR_SRT"; // the standard genre names
inline constexpr char KEY_SCH[] = "KEY_SCH";                 // the keyword index

// The name of an index; the empty text for a number that names nothing.
// Every name is one constant text for the whole process.
const char* indexName(QdxIndexId id);
const char* indexName(int id);

// The five index definitions.
enum class QdxDefinition : int
{
    SerialMaster,    // metadata index; the library assigns the key (data type 15)
    CallerKeyMaster, // metadata index; 32-bit key given by the caller (data type 6)
    AttributeTable,  // B-tree with duplicates, 32-bit unsigned keys, 4-byte row ids
    SortIndex,       // B-tree with duplicates over texts of up to 256 units
    KeywordIndex,    // full-text index of 8 text fields with 2-byte positions
};

QdxIndexInfo indexDefinition(QdxDefinition definition);

// One index of the schema. `id` is -1 for the two indexes without a number.
struct QdxSchemaIndex
{
    const char* name;
    int id;
    QdxDefinition definition;
    bool collated; // ordered by compareSortKeys, installed with installSortCompare
};

// The 49 indexes of a database of the kind, in creation order: the 12
// masters, the 16 attribute tables, the 20 sort indexes and KEY_SCH. In an
// iTunes work database MSC_MST is a caller's-key master; otherwise the kinds
// hold the same schema.
std::vector<QdxSchemaIndex> schemaIndexes(QdxDatabaseKind kind);

// True for TTL_SRT and the eight value sort indexes ART_SRT to FNM_SRT, whose
// order is the collation's.
bool isCollatedSortIndex(QdxIndexId id);
bool isCollatedSortIndex(const char* name);

// Creates every index of the schema that the open workspace does not hold
// yet; indexes that exist already are kept as they are. Every index is
// tried, also after a failure. Returns 0 when all 49 exist afterwards, -1
// otherwise; the names that could not be created go to `failed` when given.
// The library's error record keeps the code of the last failure.
int createQdxSchema(QdxWorkspace* workspace, QdxDatabaseKind kind,
                    std::vector<std::string>* failed = nullptr);

// Installs the collation on an open collated sort index (qdx_set_sfn with
// compareSortKeys and no convert function). 0 / -1.
int installSortCompare(QdxIndex* index);

// ---- the value sets -----------------------------------------------------------------

// One of the eight text attributes: one text has one id, held in the master
// (id to text), the plain sort index (exact text to id) and the collated
// sort index (text to id in collated order); the track row holds the id in
// word `rowWord`, and the attribute table maps the id to the tracks.
struct QdxValueSet
{
    QdxIndexId master;
    QdxIndexId table;
    QdxIndexId uniqueSort;
    QdxIndexId sort;
    int rowWord;
};

// Genre, artist, album, folder, comment, key, label, file name.
const std::array<QdxValueSet, 8>& valueSets();

// The value set of a master (GNR_MST to FNM_MST), if it is one.
std::optional<QdxValueSet> valueSetOfMaster(QdxIndexId master);

// The attribute table keyed by word `word` (0 to 14) of the track row.
std::optional<QdxIndexId> attributeTableOfRowWord(int word);

// The master that holds the full text behind a key of a sort index:
// MSC_TITLE for the title indexes, the value master for the value indexes.
// FPT_SRT has none (its full path is the folder text and the file name).
std::optional<QdxIndexId> fullTextMasterOf(QdxIndexId sortIndex);

// ---- the track row ----------------------------------------------------------------------

// The 60-byte record stored in MSC_MST under the track id: fifteen unsigned
// 32-bit little-endian words. Word k is also the key of the track in the
// attribute table attributeTableOfRowWord(k).
struct TrackMasterRow
{
    enum Word : int
    {
        GenreId = 0,
        ArtistId = 1,
        AlbumId = 2,
        FolderId = 3,
        CommentId = 4,
        KeyId = 5,
        Bpm = 6,           // whole beats per minute, stored plus one
        PlaybackCount = 7, // stored plus one
        Year = 8,          // stored plus one
        DateAdded = 9,     // year << 16 | (month - 1) << 8 | day
        Duration = 10,     // seconds, stored plus one
        TrackNumber = 11,  // stored plus one
        BitRate = 12,      // stored plus one
        LabelId = 13,
        FileNameId = 14,
    };
    static constexpr int kWordCount = 15;
    static constexpr size_t kByteSize = 60;

    // A row of no values: ids 0, numbers empty (stored 1), no date.
    TrackMasterRow();

    std::array<uint32_t, kWordCount> words;

    uint32_t& operator[](Word w) { return words[static_cast<size_t>(w)]; }
    uint32_t operator[](Word w) const { return words[static_cast<size_t>(w)]; }

    // The number of a plus-one word (Bpm to BitRate except DateAdded):
    // setNumber stores value + 1, number gives the value, 0 when empty.
    void setNumber(Word w, uint32_t value);
    uint32_t number(Word w) const;

    std::array<uint8_t, kByteSize> toBytes() const;
    // Reads a stored record; nothing when it is shorter than 60 bytes (bytes
    // beyond the fifteen words are ignored).
    static std::optional<TrackMasterRow> fromBytes(const void* data, size_t size);
};

// A number as stored: value + 1, so that 1 means empty. The largest value
// that fits is 0xFFFFFFFE; larger values are stored as that one rather than
// wrapping round to 0.
uint32_t storedNumber(uint32_t value);
// The value of a stored number; 0 for empty (1) and for a damaged 0.
uint32_t numberFromStored(uint32_t stored);

// The date added word of a calendar date (month 1 to 12, day 1 to 31, year
// 0 to 65535); 0 when the date is out of range.
uint32_t encodeDateAdded(int year, int month, int day);
// The date of a date added word; false for 0 and for a word whose month or
// day is out of range.
bool decodeDateAdded(uint32_t word, int& year, int& month, int& day);
// The date as the text year "/" month "/" day without leading zeros
// (2014/3/5); the empty text when the word holds no valid date.
juce::String dateAddedText(uint32_t word);

// ---- texts --------------------------------------------------------------------------------

// A text record (value of a master): the whole text in UTF-16LE followed by
// four zero bytes.
juce::MemoryBlock encodeTextRecord(const juce::String& text);

// A text key for a sort index or the keyword index.
//
// The library refuses keys longer than the index's 256 units, so a longer
// text is cut to the whole characters that fit (never between the two units
// of a surrogate pair); stored keys and look-up keys are cut alike, so that
// the sort order comes from the first 256 units.
//
// A look-up by a cut key (`cut` true) must compare the full text: an equal
// search on a sort index with such a key returns every row whose text shares
// the first 256 units, so the caller reads the full text of each candidate
// from the master that holds it (fullTextMasterOf: MSC_TITLE for titles, the
// value master for value ids; for FPT_SRT the folder and file-name masters
// of the track's row) and keeps only the candidates whose full text equals
// the text looked for. So must a look-up by a whole text as long as a cut
// key can be (256 units, or 255 where the cut stopped before a surrogate
// pair): it equals the cut keys of the longer texts that start with it
// (keyMayMatchLongerTexts). Shorter keys are whole texts that only the same
// text matches.
struct QdxTextKey
{
    juce::MemoryBlock bytes; // UTF-16LE units followed by four zero bytes
    bool cut = false;        // the text was longer than the key

    const void* data() const { return bytes.getData(); }
};
// The length of the library's text keys, in UTF-16 units.
constexpr int kTextKeyUnits = 256;
QdxTextKey encodeTextKey(const juce::String& text, int maxUnits = kTextKeyUnits);

// Whether an equal search by a key of encodeTextKey's default length may
// also find texts other than the one it was made from: the key was cut, or
// it is at least 255 units long, as long as the cut key of a longer text.
bool keyMayMatchLongerTexts(const QdxTextKey& key);

// The number of UTF-16 units of a text (two for each character outside the
// Basic Multilingual Plane).
int utf16Length(const juce::String& text);

// Decodes a stored text: UTF-16LE up to the first zero unit or the end of the
// `size` bytes (an odd last byte is ignored). A surrogate unit without its
// partner reads as U+FFFD.
juce::String decodeText(const void* data, size_t size);

// A text as it reads back once stored: the characters that UTF-16 cannot
// hold (a lone surrogate, a value beyond U+10FFFF) become U+FFFD. A text
// compared with one read back from the database is compared in this form.
juce::String storedTextForm(const juce::String& text);
