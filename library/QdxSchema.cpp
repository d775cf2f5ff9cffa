/*
 * Turns fixed tables of index names, value sets and row words into the answers and byte layouts
 * the database works with. Creating a schema runs from the list of indexes through their
 * definitions to the library's create call. Lookups between masters, sort indexes and attribute
 * tables read the same constant tables, so a number, a name and a role stay in step. Rows and
 * texts are packed and unpacked by pairs of functions that must mirror each other, since stored
 * bytes depend on both. Nothing here changes shared state, and failures come back as -1, false, an
 * empty text or an empty optional.
 */
#include "library/QdxSchema.h"

#include "library/SortKeyCollation.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
// Sizes the name table and bounds indexName, so it must equal the largest QdxIndexId. The table is
// positional: a name left out shifts every later one, and missing entries at the end would be null
// pointers rather than empty texts.
constexpr int kHighestIndexId = 61;

// Index names by QdxIndexId; the empty text where a number names nothing.
const char* const kIndexNames[kHighestIndexId + 1] = {
    "MSC_MST", "MSC_TITLE", "GNR_MST", "ART_MST", "ALB_MST", "PTH_MST", "CMM_MST", "MSK_MST",
    "LBL_MST", "FNM_MST", "MSC_MEMO", "MSC_ISFILE",
    "", "", "", "", "", "", "", "", // 12 to 19
    "PTH_TBL", "CMM_TBL", "MSK_TBL", "GNR_TBL", "ART_TBL", "ALB_TBL", "BPM_TBL", "PBC_TBL",
    "RYR_TBL", "DAD_TBL", "DRT_TBL", "TRN_TBL", "BTR_TBL", "LBL_TBL", "FNM_TBL", "MEM_TBL",
    "", "", "", "", // 36 to 39
    "TTL_SRT", "ART_SRT", "ALB_SRT", "GNRSRT", "CMM_SRT", "MSK_SRT", "PTH_SRT", "LBL_SRT",
    "FNM_SRT", "FPT_SRT", "GNR_NAME_SRT", "ART_NAME_SRT", "ALB_NAME_SRT", "TTL_UNQ_SRT",
    "ART_UNQ_SRT", "ALB_UNQ_SRT", "GNR_UNQ_SRT", "CMM_UNQ_SRT", "MSK_UNQ_SRT", "PTH_UNQ_SRT",
    "LBL_UNQ_SRT", "FNM_UNQ_SRT",
};

// The arguments are positional and all int, so a swapped pair compiles without complaint. Each is
// narrowed to 16 bits and must fit there.
QdxIndexInfo makeInfo(int type, int positionWidth, int fieldCount, int unique, int rowidWidth,
                      int dataType, int stringLength, int overflowStore)
{
    QdxIndexInfo info{};
    info.type = static_cast<int16_t>(type);
    info.position_width = static_cast<int16_t>(positionWidth);
    info.field_count = static_cast<int16_t>(fieldCount);
    info.reserved = 0;
    info.unique = static_cast<int16_t>(unique);
    info.rowid_width = static_cast<int16_t>(rowidWidth);
    info.data_type = static_cast<int16_t>(dataType);
    info.string_length = static_cast<int16_t>(stringLength);
    info.overflow_store = static_cast<int16_t>(overflowStore);
    return info;
}

using Id = QdxIndexId;

// Takes the name from the table by number, so the two cannot disagree. The id must lie within the
// table, because it is not checked here.
QdxSchemaIndex entry(Id id, QdxDefinition definition, bool collated = false)
{
    return {kIndexNames[static_cast<int>(id)], static_cast<int>(id), definition, collated};
}

// The columns follow QdxValueSet: master, attribute table, plain sort, collated sort, row word.
// The first four share one type, so the compiler does not notice the two sort indexes being
// exchanged.
const std::array<QdxValueSet, 8> kValueSets = {{
    {Id::GNR_MST, Id::GNR_TBL, Id::GNR_UNQ_SRT, Id::GNRSRT, TrackMasterRow::GenreId},
    {Id::ART_MST, Id::ART_TBL, Id::ART_UNQ_SRT, Id::ART_SRT, TrackMasterRow::ArtistId},
    {Id::ALB_MST, Id::ALB_TBL, Id::ALB_UNQ_SRT, Id::ALB_SRT, TrackMasterRow::AlbumId},
    {Id::PTH_MST, Id::PTH_TBL, Id::PTH_UNQ_SRT, Id::PTH_SRT, TrackMasterRow::FolderId},
    {Id::CMM_MST, Id::CMM_TBL, Id::CMM_UNQ_SRT, Id::CMM_SRT, TrackMasterRow::CommentId},
    {Id::MSK_MST, Id::MSK_TBL, Id::MSK_UNQ_SRT, Id::MSK_SRT, TrackMasterRow::KeyId},
    {Id::LBL_MST, Id::LBL_TBL, Id::LBL_UNQ_SRT, Id::LBL_SRT, TrackMasterRow::LabelId},
    {Id::FNM_MST, Id::FNM_TBL, Id::FNM_UNQ_SRT, Id::FNM_SRT, TrackMasterRow::FileNameId},
}};

// Attribute table of each word of the track row.
const Id kRowWordTables[TrackMasterRow::kWordCount] = {
    Id::GNR_TBL, Id::ART_TBL, Id::ALB_TBL, Id::PTH_TBL, Id::CMM_TBL, Id::MSK_TBL, Id::BPM_TBL,
    Id::PBC_TBL, Id::RYR_TBL, Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL, Id::BTR_TBL, Id::LBL_TBL,
    Id::FNM_TBL,
};

// Relies on the order of the Word enum: the range 6 to 12 without 9 leaves words 6, 7, 8, 10, 11
// and 12. A new word placed inside that range would be treated as stored plus one.
bool isPlusOneWord(TrackMasterRow::Word w)
{
    return w >= TrackMasterRow::Bpm && w <= TrackMasterRow::BitRate && w != TrackMasterRow::DateAdded;
}

// Each byte is widened to unsigned before its shift; a plain uint8_t would be promoted to int, and
// a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8
           | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A text's code point as UTF-16 carries it: one it cannot carry (a
// surrogate value or one above U+10FFFF) becomes U+FFFD. Those from
// U+10000 take two units.
uint32_t utf16CodePoint(juce::juce_wchar c)
{
    // The unsigned cast turns a negative character value into one above 0x10FFFF, so it is
    // replaced as well.
    const auto cp = static_cast<uint32_t>(c);
    return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp;
}

// The UTF-16LE units of a text, at most `limit` of them and never the first
// half of a surrogate pair without its second, followed by four zero bytes;
// `cut` tells whether units were left out. Written straight into the block:
// a text never has more units than bytes of UTF-8, so one block holds it.
juce::MemoryBlock encodeUnits(const juce::String& text, size_t limit, bool& cut)
{
    auto p = text.getCharPointer();
    // The size in bytes counts the terminator, hence the minus one. For a text of one two-byte
    // character the room is 2 units and the block 8 bytes; one unit is written and the block
    // shrinks to 6.
    const size_t room = std::min(p.sizeInBytes() - 1, limit);
    juce::MemoryBlock block(room * 2 + 4, true);
    auto* out = static_cast<uint8_t*>(block.getData());
    size_t count = 0;
    auto put = [&](uint32_t unit) {
        out[2 * count] = static_cast<uint8_t>(unit & 0xFF);
        out[2 * count + 1] = static_cast<uint8_t>(unit >> 8);
        ++count;
    };
    cut = false;
    for (juce::juce_wchar c = p.getAndAdvance(); c != 0; c = p.getAndAdvance())
    {
        uint32_t cp = utf16CodePoint(c);
        const size_t width = cp >= 0x10000 ? 2 : 1;
        // Stops at the first character that does not fit, even if a narrower one follows, so the
        // result is always a prefix. With a limit of 256 and 255 units written, a character of two
        // units ends the key at 255.
        if (count + width > limit)
        {
            cut = true;
            break;
        }
        if (width == 2)
        {
            // U+1F600 becomes 0xF600 here; its upper ten bits, 0x3D, give 0xD83D and its lower
            // ten, 0x200, give 0xDE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        }
        else
        {
            put(cp);
        }
    }
    if (count != room)
        block.setSize(count * 2 + 4); // the bytes kept are zero beyond the units
    return block;
}

} // namespace

// ---- kinds --------------------------------------------------------------------------

const char* workspaceFolderName(QdxDatabaseKind kind)
{
    switch (kind)
    {
    case QdxDatabaseKind::Library:
    case QdxDatabaseKind::Target: return "qdxWork";
    case QdxDatabaseKind::ITunesWork: return "qdxTunesWork";
    case QdxDatabaseKind::MassStorageWork: return "qdxMassStrageWork";
    case QdxDatabaseKind::HotListWork: return "qdxHotListWork";
    case QdxDatabaseKind::SeratoWork: return "qdxSeratoWork";
    }
    return "";
}

int trackLimit(QdxDatabaseKind kind)
{
    // The 0 means no limit and has to be tested before a count is compared with it, or every count
    // would look full. A value that names no kind gets the general limit.
    switch (kind)
    {
    case QdxDatabaseKind::MassStorageWork: return 0;
    case QdxDatabaseKind::HotListWork: return 500;
    default: return 100000;
    }
}

bool syncsCache(QdxDatabaseKind kind)
{
    return kind != QdxDatabaseKind::MassStorageWork && kind != QdxDatabaseKind::HotListWork;
}

// ---- indexes ------------------------------------------------------------------------

const char* indexName(int id)
{
    // Numbers in the gaps, such as 12 or 36, pass this check and get the empty text from the table
    // itself, so the result is never null.
    if (id < 0 || id > kHighestIndexId)
        return "";
    return kIndexNames[id];
}

const char* indexName(QdxIndexId id) { return indexName(static_cast<int>(id)); }

// The arguments to makeInfo are, in order, type, position width, field count, unique, row id
// width, data type, string length and overflow store. A value outside the enum yields a record of
// zeros.
QdxIndexInfo indexDefinition(QdxDefinition definition)
{
    switch (definition)
    {
    case QdxDefinition::SerialMaster: return makeInfo(5, 0, 0, 0, 0, QDX_DT_SERIAL, 0, 0);
    case QdxDefinition::CallerKeyMaster: return makeInfo(5, 0, 0, 0, 0, QDX_DT_UI32, 0, 0);
    case QdxDefinition::AttributeTable: return makeInfo(1, 0, 0, 0, 4, QDX_DT_UI32, 0, 0);
    case QdxDefinition::SortIndex: return makeInfo(1, 0, 0, 0, 4, QDX_DT_BYTE_VARCHAR, 256, 0);
    case QdxDefinition::KeywordIndex: return makeInfo(3, 2, 8, 0, 4, QDX_DT_CHAR_VARCHAR, 256, 0);
    }
    return QdxIndexInfo{};
}

std::vector<QdxSchemaIndex> schemaIndexes(QdxDatabaseKind kind)
{
    using D = QdxDefinition;
    // Only the key source of MSC_MST depends on the kind; everything pushed below is the same for
    // all of them.
    const D rowMaster = kind == QdxDatabaseKind::ITunesWork ? D::CallerKeyMaster : D::SerialMaster;
    std::vector<QdxSchemaIndex> s;
    s.reserve(49);

    // Masters.
    s.push_back(entry(Id::MSC_MST, rowMaster));
    for (Id id : {Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE})
        s.push_back(entry(id, D::CallerKeyMaster));
    for (Id id : {Id::GNR_MST, Id::ART_MST, Id::ALB_MST, Id::PTH_MST, Id::CMM_MST, Id::MSK_MST,
                  Id::FNM_MST, Id::LBL_MST})
        s.push_back(entry(id, D::SerialMaster));

    // Attribute tables.
    for (Id id : {Id::PTH_TBL, Id::CMM_TBL, Id::MSK_TBL, Id::GNR_TBL, Id::ART_TBL, Id::ALB_TBL,
                  Id::BPM_TBL, Id::PBC_TBL, Id::RYR_TBL, Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL,
                  Id::FNM_TBL, Id::MEM_TBL, Id::LBL_TBL, Id::BTR_TBL})
        s.push_back(entry(id, D::AttributeTable));

    // Sort indexes: the collated ones, then the plain ones.
    for (Id id : {Id::TTL_SRT, Id::GNRSRT, Id::ART_SRT, Id::ALB_SRT, Id::CMM_SRT, Id::MSK_SRT,
                  Id::PTH_SRT, Id::LBL_SRT, Id::FNM_SRT})
        s.push_back(entry(id, D::SortIndex, true));
    for (Id id : {Id::FPT_SRT, Id::TTL_UNQ_SRT, Id::GNR_UNQ_SRT, Id::ART_UNQ_SRT, Id::ALB_UNQ_SRT,
                  Id::CMM_UNQ_SRT, Id::MSK_UNQ_SRT, Id::PTH_UNQ_SRT, Id::LBL_UNQ_SRT, Id::FNM_UNQ_SRT})
        s.push_back(entry(id, D::SortIndex));
    // The indexes without a number are written out by hand, because entry would use -1 as a
    // position in the name table.
    s.push_back({GNR_UNQ_USR_SRT, -1, D::SortIndex, false});

    // Keywords.
    s.push_back({KEY_SCH, -1, D::KeywordIndex, false});
    return s;
}

bool isCollatedSortIndex(QdxIndexId id)
{
    const int n = static_cast<int>(id);
    // Depends on the collated indexes holding the unbroken range 40 to 48. FPT_SRT at 49 falls
    // outside it, as do the plain sort indexes.
    return n >= static_cast<int>(Id::TTL_SRT) && n <= static_cast<int>(Id::FNM_SRT);
}

bool isCollatedSortIndex(const char* name)
{
    if (name == nullptr)
        return false;
    // Compares the characters, not the pointers, so a name from any source is recognised. The
    // range has no gaps, so an empty name never matches.
    for (int id = static_cast<int>(Id::TTL_SRT); id <= static_cast<int>(Id::FNM_SRT); ++id)
        if (std::strcmp(name, kIndexNames[id]) == 0)
            return true;
    return false;
}

int createQdxSchema(QdxWorkspace* workspace, QdxDatabaseKind kind, std::vector<std::string>* failed)
{
    const auto indexes = schemaIndexes(kind);
    // Without a workspace every index counts as failed. Names are appended to the caller's list,
    // which is not cleared first.
    if (workspace == nullptr)
    {
        if (failed != nullptr)
            for (const auto& index : indexes)
                failed->emplace_back(index.name);
        return -1;
    }
    int result = 0;
    for (const auto& index : indexes)
    {
        QdxIndexInfo existing{};
        // A result of 0 means the index is there. Any other result leads to an attempt to create
        // it, and that outcome decides, so a repeated call tries only what is still lacking.
        if (qdx_get_ixi(workspace, index.name, &existing) == 0)
            continue;
        const QdxIndexInfo definition = indexDefinition(index.definition);
        if (qdx_cre_idx(workspace, index.name, &definition) != 0)
        {
            result = -1;
            if (failed != nullptr)
                failed->emplace_back(index.name);
        }
    }
    return result;
}

int installSortCompare(QdxIndex* index) { return qdx_set_sfn(index, compareSortKeys, nullptr); }

// ---- value sets ---------------------------------------------------------------------

const std::array<QdxValueSet, 8>& valueSets() { return kValueSets; }

std::optional<QdxValueSet> valueSetOfMaster(QdxIndexId master)
{
    for (const auto& set : kValueSets)
        if (set.master == master)
            return set;
    return std::nullopt;
}

std::optional<QdxIndexId> attributeTableOfRowWord(int word)
{
    // The bounds are checked because the number comes in as a plain int. The table is needed since
    // row words and attribute tables are numbered in different orders: word 0 belongs to table 23,
    // word 3 to table 20.
    if (word < 0 || word >= TrackMasterRow::kWordCount)
        return std::nullopt;
    return kRowWordTables[word];
}

std::optional<QdxIndexId> fullTextMasterOf(QdxIndexId sortIndex)
{
    // Titles are not a value set, so they are handled before the search. Both the plain and the
    // collated index of a set lead to the same master.
    if (sortIndex == Id::TTL_SRT || sortIndex == Id::TTL_UNQ_SRT)
        return Id::MSC_TITLE;
    for (const auto& set : kValueSets)
        if (set.sort == sortIndex || set.uniqueSort == sortIndex)
            return set.master;
    return std::nullopt;
}

// ---- the track row --------------------------------------------------------------------

TrackMasterRow::TrackMasterRow()
{
    // The array has no initial values of its own, so all words are cleared first. Words 6, 7, 8,
    // 10, 11 and 12 then become 1, while ids and the date stay 0.
    words.fill(0);
    for (int w = Bpm; w <= BitRate; ++w)
        if (w != DateAdded)
            words[static_cast<size_t>(w)] = storedNumber(0);
}

void TrackMasterRow::setNumber(Word w, uint32_t value)
{
    // Ids and the date are silently left unchanged here; they are written through the index
    // operator, which adds nothing.
    if (isPlusOneWord(w))
        words[static_cast<size_t>(w)] = storedNumber(value);
}

uint32_t TrackMasterRow::number(Word w) const
{
    return isPlusOneWord(w) ? numberFromStored(words[static_cast<size_t>(w)]) : 0;
}

std::array<uint8_t, TrackMasterRow::kByteSize> TrackMasterRow::toBytes() const
{
    std::array<uint8_t, kByteSize> bytes{};
    // Shifting fixes the byte order whatever the machine's own is: 0x12345678 is written as 78 56
    // 34 12. Changing this means changing readLe32 too.
    for (size_t i = 0; i < words.size(); ++i)
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return bytes;
}

std::optional<TrackMasterRow> TrackMasterRow::fromBytes(const void* data, size_t size)
{
    if (data == nullptr || size < kByteSize)
        return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(data);
    TrackMasterRow row;
    // Replaces every default the constructor set. The words are taken as they are, without
    // checking that ids or dates make sense.
    for (size_t i = 0; i < row.words.size(); ++i)
        row.words[i] = readLe32(p + 4 * i);
    return row;
}

// 120 is stored as 121. Both 0xFFFFFFFE and 0xFFFFFFFF are stored as 0xFFFFFFFF, which reads back
// as 0xFFFFFFFE.
uint32_t storedNumber(uint32_t value) { return value >= 0xFFFFFFFEu ? 0xFFFFFFFFu : value + 1; }

uint32_t numberFromStored(uint32_t stored) { return stored == 0 ? 0 : stored - 1; }

uint32_t encodeDateAdded(int year, int month, int day)
{
    // The day is checked against 31 only, not against the length of the month. As a valid day is
    // at least 1, no accepted date encodes to 0, which keeps 0 free to mean no date.
    if (year < 0 || year > 0xFFFF || month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    // 2014/3/5 becomes 0x07DE0205: year 0x07DE, month 2 counted from zero, day 5. With the year on
    // top, words compare as numbers in calendar order.
    return static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(month - 1) << 8
           | static_cast<uint32_t>(day);
}

bool decodeDateAdded(uint32_t word, int& year, int& month, int& day)
{
    const int y = static_cast<int>(word >> 16);
    const int m = static_cast<int>((word >> 8) & 0xFF);
    const int d = static_cast<int>(word & 0xFF);
    // The stored month counts from zero, so 11 is December. The caller's variables are untouched
    // when this returns false.
    if (word == 0 || m > 11 || d < 1 || d > 31)
        return false;
    year = y;
    month = m + 1;
    day = d;
    return true;
}

juce::String dateAddedText(uint32_t word)
{
    int year = 0, month = 0, day = 0;
    if (!decodeDateAdded(word, year, month, day))
        return {};
    return juce::String(year) + "/" + juce::String(month) + "/" + juce::String(day);
}

// ---- texts ------------------------------------------------------------------------------

juce::MemoryBlock encodeTextRecord(const juce::String& text)
{
    bool cut = false;
    // With the largest possible limit nothing is cut, so the flag is dropped. An empty text gives
    // just the four zero bytes.
    return encodeUnits(text, std::numeric_limits<size_t>::max(), cut);
}

QdxTextKey encodeTextKey(const juce::String& text, int maxUnits)
{
    QdxTextKey key;
    // A limit of zero or less leaves only the four zero bytes, and any text that is not empty then
    // counts as cut. At the default limit a key has at most 516 bytes.
    key.bytes = encodeUnits(text, maxUnits > 0 ? static_cast<size_t>(maxUnits) : 0, key.cut);
    return key;
}

bool keyMayMatchLongerTexts(const QdxTextKey& key)
{
    // A cut key keeps all its units, or one less when the next character is
    // a pair.
    const size_t units = key.bytes.getSize() >= 4 ? (key.bytes.getSize() - 4) / 2 : 0;
    // A key of 516 bytes has 256 units and one of 514 has 255, and both may match longer texts.
    // One of 512 bytes has 254 and matches only its own text unless it was cut.
    return key.cut || units >= static_cast<size_t>(kTextKeyUnits - 1);
}

int utf16Length(const juce::String& text)
{
    int units = 0;
    auto p = text.getCharPointer();
    // Uses the same replacement rule as encodeUnits, so the result equals the number of units
    // encodeTextRecord writes before the zeros.
    for (juce::juce_wchar c = p.getAndAdvance(); c != 0; c = p.getAndAdvance())
        units += utf16CodePoint(c) >= 0x10000 ? 2 : 1;
    return units;
}

juce::String decodeText(const void* data, size_t size)
{
    if (data == nullptr)
        return {};
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t count = size / 2;
    std::vector<juce::juce_wchar> chars;
    chars.reserve(count + 1);
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t u = static_cast<uint32_t>(p[2 * i]) | static_cast<uint32_t>(p[2 * i + 1]) << 8;
        if (u == 0)
            break;
        // The second unit is read only if it lies within the data. If it is no low surrogate, this
        // one becomes U+FFFD and the next is judged by itself in the following round.
        if (isHighSurrogate(u) && i + 1 < count)
        {
            const uint32_t v = static_cast<uint32_t>(p[2 * i + 2]) | static_cast<uint32_t>(p[2 * i + 3]) << 8;
            if (isLowSurrogate(v))
            {
                chars.push_back(static_cast<juce::juce_wchar>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (isHighSurrogate(u) || isLowSurrogate(u))
            chars.push_back(0xFFFD);
        else
            chars.push_back(static_cast<juce::juce_wchar>(u));
    }
    // The string constructor gets a bare pointer and finds the end by this zero, so it is needed
    // even when no character was decoded.
    chars.push_back(0);
    return juce::String(juce::CharPointer_UTF32(chars.data()));
}

juce::String storedTextForm(const juce::String& text)
{
    // Going through the real encoder and decoder keeps this form equal to what the database
    // returns, also if their rules change.
    const auto record = encodeTextRecord(text);
    return decodeText(record.getData(), record.getSize());
}
