// The database schema: the 49 indexes a database of each kind holds after
// createQdxSchema (read back from the workspace, against a table of the
// expected definitions typed here), completion of a damaged schema, the sort
// compare on every collated index after reopening, the index numbering, the
// track row, and the key and value encodings through real indexes.
#include <unistd.h>
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
// The nine fields of an index definition, in their stored order.
struct Def
{
    int type, positionWidth, fieldCount, reserved, unique, rowidWidth, dataType, stringLength, overflow;
};
bool operator==(const Def& a, const Def& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
std::ostream& operator<<(std::ostream& os, const Def& d)
{
    return os << "{" << d.type << "," << d.positionWidth << "," << d.fieldCount << "," << d.reserved << ","
              << d.unique << "," << d.rowidWidth << "," << d.dataType << "," << d.stringLength << ","
              << d.overflow << "}";
}
Def fromInfo(const QdxIndexInfo& i)
{
    return {i.type, i.position_width, i.field_count, i.reserved, i.unique,
            i.rowid_width, i.data_type, i.string_length, i.overflow_store};
}

const Def kSerial{5, 0, 0, 0, 0, 0, 15, 0, 0};
const Def kCallerKey{5, 0, 0, 0, 0, 0, 6, 0, 0};
const Def kTable{1, 0, 0, 0, 0, 4, 6, 0, 0};
const Def kSort{1, 0, 0, 0, 0, 4, 9, 256, 0};
const Def kKeyword{3, 2, 8, 0, 0, 4, 10, 256, 0};

// The schema every database must hold, by name.
std::map<std::string, Def> expectedSchema(int kind)
{
    std::map<std::string, Def> s;
    s["MSC_MST"] = kind == 2 ? kCallerKey : kSerial;
    for (const char* n : {"MSC_TITLE", "MSC_MEMO", "MSC_ISFILE"})
        s[n] = kCallerKey;
    for (const char* n : {"GNR_MST", "ART_MST", "ALB_MST", "PTH_MST", "CMM_MST", "MSK_MST", "LBL_MST", "FNM_MST"})
        s[n] = kSerial;
    for (const char* n : {"PTH_TBL", "CMM_TBL", "MSK_TBL", "GNR_TBL", "ART_TBL", "ALB_TBL", "BPM_TBL", "PBC_TBL",
                          "RYR_TBL", "DAD_TBL", "DRT_TBL", "TRN_TBL", "BTR_TBL", "LBL_TBL", "FNM_TBL", "MEM_TBL"})
        s[n] = kTable;
    for (const char* n : {"TTL_SRT", "ART_SRT", "ALB_SRT", "GNRSRT", "CMM_SRT", "MSK_SRT", "PTH_SRT", "LBL_SRT",
                          "FNM_SRT", "FPT_SRT", "TTL_UNQ_SRT", "ART_UNQ_SRT", "ALB_UNQ_SRT", "GNR_UNQ_SRT",
                          "CMM_UNQ_SRT", "MSK_UNQ_SRT", "PTH_UNQ_SRT", "LBL_UNQ_SRT", "FNM_UNQ_SRT",
                          "GNR_UNQ_USR_SRT"})
        s[n] = kSort;
    s["KEY_SCH"] = kKeyword;
    return s;
}

const std::vector<std::string> kCollated = {"TTL_SRT", "ART_SRT", "ALB_SRT", "GNRSRT", "CMM_SRT",
                                            "MSK_SRT", "PTH_SRT", "LBL_SRT", "FNM_SRT"};

// A database workspace in a temporary folder, with the library's own
// parameters: 16 KB blocks, 512 MB files, UTF-16 keys.
class SchemaDatabase : public librarytest::LibraryWorkspaceTest
{
protected:
    SchemaDatabase() : LibraryWorkspaceTest("ordane_schema_test") {}

    std::vector<std::string> indexList()
    {
        std::vector<char> buffer(256 * 32, 0);
        int count = -1;
        EXPECT_EQ(qdx_get_ixl(ws, buffer.data(), &count), 0);
        std::vector<std::string> names;
        const char* p = buffer.data();
        for (int i = 0; i < count; ++i)
        {
            names.emplace_back(p);
            p += names.back().size() + 1;
        }
        return names;
    }

    // Checks that the workspace holds exactly the schema of the kind.
    void expectSchema(int kind)
    {
        const auto expected = expectedSchema(kind);
        ASSERT_EQ(expected.size(), 49u);
        const auto names = indexList();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
        std::set<std::string> expectedNames;
        for (const auto& [name, def] : expected)
            expectedNames.insert(name);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expectedNames);
        for (const auto& [name, def] : expected)
        {
            QdxIndexInfo info{};
            ASSERT_EQ(qdx_get_ixi(ws, name.c_str(), &info), 0) << name << " missing";
            EXPECT_EQ(fromInfo(info), def) << name;
        }
    }
};

// ---- the schema of each kind ----------------------------------------------------

class SchemaOfKind : public SchemaDatabase, public ::testing::WithParamInterface<int>
{
};

TEST_P(SchemaOfKind, NewDatabaseHoldsExactlyTheSchemaAndReopensWithTheCollation)
{
    const int kind = GetParam();
    createAndOpen();
    std::vector<std::string> failed;
    ASSERT_EQ(createQdxSchema(ws, static_cast<QdxDatabaseKind>(kind), &failed), 0)
        << "failed: " << (failed.empty() ? std::string() : failed.front()) << " code " << qdx_get_err();
    EXPECT_TRUE(failed.empty());
    expectSchema(kind);

    // After closing and opening again the schema is the same, the collation
    // can be installed on every collated index, and running the set-up again
    // changes nothing.
    reopen();
    expectSchema(kind);
    for (const auto& name : kCollated)
    {
        QdxIndex* idx = qdx_opn_idx(ws, name.c_str(), 1);
        ASSERT_NE(idx, nullptr) << name;
        EXPECT_EQ(installSortCompare(idx), 0) << name << " code " << qdx_get_err();
        EXPECT_EQ(qdx_cls_idx(idx), 0);
    }
    EXPECT_EQ(createQdxSchema(ws, static_cast<QdxDatabaseKind>(kind)), 0);
    expectSchema(kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SchemaOfKind, ::testing::Values(0, 1, 2, 3, 4, 5));

// A database that lost some indexes gets them back; the others keep their
// contents.
TEST_F(SchemaDatabase, SetUpCompletesAMissingPartOfTheSchema)
{
    createAndOpen();
    ASSERT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), 0);

    QdxIndex* idx = qdx_opn_idx(ws, "ART_MST", 1);
    ASSERT_NE(idx, nullptr);
    const auto artist = encodeTextRecord("Artist");
    uint32_t key = 0;
    const void* keys[] = {&key, nullptr};
    ASSERT_EQ(qdx_ins_dat(idx, keys, artist.getData(), static_cast<int>(artist.getSize())), 0);
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    for (const char* name : {"TTL_SRT", "KEY_SCH", "MEM_TBL", "MSC_ISFILE"})
        ASSERT_EQ(qdx_del_idx(ws, name), 0) << name;
    ASSERT_EQ(indexList().size(), 45u);

    reopen();
    EXPECT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), 0);
    expectSchema(0);

    idx = qdx_opn_idx(ws, "ART_MST", 1);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(qdx_get_mtd(idx, &key, nullptr, 0), static_cast<int>(artist.getSize()));
    qdx_cls_idx(idx);
}

TEST_F(SchemaDatabase, SetUpWithoutAWorkspaceFailsForEveryIndex)
{
    std::vector<std::string> failed;
    EXPECT_EQ(createQdxSchema(nullptr, QdxDatabaseKind::Library, &failed), -1);
    EXPECT_EQ(failed.size(), 49u);
}

// A workspace without room for more indexes: the set-up creates those that
// fit and names each one it could not create, also when asked again.
TEST_F(SchemaDatabase, SetUpNamesEveryIndexItCouldNotCreate)
{
    createAndOpen();
    const QdxIndexInfo filler = indexDefinition(QdxDefinition::AttributeTable);
    int fillers = 0;
    while (qdx_cre_idx(ws, ("FILL" + std::to_string(fillers)).c_str(), &filler) == 0)
        ++fillers;
    ASSERT_GT(fillers, 2);
    // Room for the first two indexes of the schema.
    ASSERT_EQ(qdx_del_idx(ws, "FILL0"), 0);
    ASSERT_EQ(qdx_del_idx(ws, "FILL1"), 0);
    const auto schema = schemaIndexes(QdxDatabaseKind::Library);
    std::vector<std::string> notFitting;
    for (size_t i = 2; i < schema.size(); ++i)
        notFitting.emplace_back(schema[i].name);

    std::vector<std::string> failed;
    EXPECT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library, &failed), -1);
    EXPECT_EQ(failed, notFitting);
    QdxIndexInfo info{};
    EXPECT_EQ(qdx_get_ixi(ws, schema[0].name, &info), 0);
    EXPECT_EQ(qdx_get_ixi(ws, schema[1].name, &info), 0);
    // Without a list to fill the answer is the same.
    EXPECT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), -1);
}

// ---- rows and texts through real indexes ------------------------------------------

// The first track gets id 1, and its row reads back word for word.
TEST_F(SchemaDatabase, TrackRowGoesThroughTheTrackMaster)
{
    createAndOpen();
    ASSERT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), 0);
    QdxIndex* idx = qdx_opn_idx(ws, "MSC_MST", 1);
    ASSERT_NE(idx, nullptr);

    TrackMasterRow row;
    row[TrackMasterRow::GenreId] = 3;
    row[TrackMasterRow::FileNameId] = 0x01020304;
    row.setNumber(TrackMasterRow::Bpm, 128);
    row[TrackMasterRow::DateAdded] = encodeDateAdded(2014, 3, 5);
    const auto bytes = row.toBytes();

    uint32_t trackId = 0;
    const void* keys[] = {&trackId, nullptr};
    ASSERT_EQ(qdx_ins_dat(idx, keys, bytes.data(), static_cast<int>(bytes.size())), 0) << qdx_get_err();
    EXPECT_EQ(trackId, 1u);

    uint8_t stored[64] = {};
    ASSERT_EQ(qdx_get_mtd(idx, &trackId, stored, sizeof stored), 60);
    const auto back = TrackMasterRow::fromBytes(stored, 60);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->words, row.words);
    EXPECT_EQ(back->number(TrackMasterRow::Bpm), 128u);
    EXPECT_EQ(back->number(TrackMasterRow::Year), 0u);
    EXPECT_EQ(dateAddedText((*back)[TrackMasterRow::DateAdded]), "2014/3/5");
    qdx_cls_idx(idx);
}

// A title outside the Basic Multilingual Plane keeps all its units, and a
// title longer than a sort key is cut so that the index takes it.
TEST_F(SchemaDatabase, TextsGoThroughMasterAndSortIndexWhole)
{
    createAndOpen();
    ASSERT_EQ(createQdxSchema(ws, QdxDatabaseKind::Library), 0);

    const juce::String title = juce::String::fromUTF8("Caf\xc3\xa9 \xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb6");
    QdxIndex* master = qdx_opn_idx(ws, "MSC_TITLE", 1);
    ASSERT_NE(master, nullptr);
    uint32_t trackId = 7;
    const void* keys[] = {&trackId, nullptr};
    const auto record = encodeTextRecord(title);
    ASSERT_EQ(qdx_ins_dat(master, keys, record.getData(), static_cast<int>(record.getSize())), 0);
    char buffer[256] = {};
    const int length = qdx_get_mtd(master, &trackId, buffer, sizeof buffer);
    ASSERT_EQ(length, 2 * 9 + 4);
    EXPECT_EQ(decodeText(buffer, static_cast<size_t>(length)), title);
    qdx_cls_idx(master);

    // 300 characters: the whole text is refused by the index, its key is not.
    const juce::String longTitle = juce::String::repeatedString("x", 299) + juce::String::fromUTF8("\xf0\x9f\x8e\xb5");
    QdxIndex* sort = qdx_opn_idx(ws, "TTL_UNQ_SRT", 1);
    ASSERT_NE(sort, nullptr);
    uint32_t rowid = 7;
    const auto whole = encodeTextRecord(longTitle);
    const void* wholeKeys[] = {whole.getData(), nullptr};
    EXPECT_EQ(qdx_ins_dat(sort, wholeKeys, &rowid, 4), -1);
    const auto key = encodeTextKey(longTitle);
    EXPECT_TRUE(key.cut);
    const void* cutKeys[] = {key.data(), nullptr};
    EXPECT_EQ(qdx_ins_dat(sort, cutKeys, &rowid, 4), 0) << qdx_get_err();

    // Look-up by the key of the same long text finds the row.
    const auto lookup = encodeTextKey(longTitle);
    const void* operands[] = {lookup.data(), nullptr};
    QdxCursor* cur = qdx_pre_btc(sort, QDX_OP_EQ, operands);
    ASSERT_NE(cur, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
    EXPECT_EQ(qdx_get_cnt(cur), 1);
    qdx_cls_cur(cur);
    qdx_cls_idx(sort);
}

// ---- numbering and encodings ----------------------------------------------------------

TEST(QdxIndexNames, NumbersNameTheIndexesAndGapsNameNothing)
{
    const std::map<int, std::string> named = {
        {0, "MSC_MST"},     {1, "MSC_TITLE"},    {2, "GNR_MST"},      {3, "ART_MST"},      {4, "ALB_MST"},
        {5, "PTH_MST"},     {6, "CMM_MST"},      {7, "MSK_MST"},      {8, "LBL_MST"},      {9, "FNM_MST"},
        {10, "MSC_MEMO"},   {11, "MSC_ISFILE"},  {20, "PTH_TBL"},     {21, "CMM_TBL"},     {22, "MSK_TBL"},
        {23, "GNR_TBL"},    {24, "ART_TBL"},     {25, "ALB_TBL"},     {26, "BPM_TBL"},     {27, "PBC_TBL"},
        {28, "RYR_TBL"},    {29, "DAD_TBL"},     {30, "DRT_TBL"},     {31, "TRN_TBL"},     {32, "BTR_TBL"},
        {33, "LBL_TBL"},    {34, "FNM_TBL"},     {35, "MEM_TBL"},     {40, "TTL_SRT"},     {41, "ART_SRT"},
        {42, "ALB_SRT"},    {43, "GNRSRT"},      {44, "CMM_SRT"},     {45, "MSK_SRT"},     {46, "PTH_SRT"},
        {47, "LBL_SRT"},    {48, "FNM_SRT"},     {49, "FPT_SRT"},     {50, "GNR_NAME_SRT"}, {51, "ART_NAME_SRT"},
        {52, "ALB_NAME_SRT"}, {53, "TTL_UNQ_SRT"}, {54, "ART_UNQ_SRT"}, {55, "ALB_UNQ_SRT"}, {56, "GNR_UNQ_SRT"},
        {57, "CMM_UNQ_SRT"}, {58, "MSK_UNQ_SRT"}, {59, "PTH_UNQ_SRT"}, {60, "LBL_UNQ_SRT"}, {61, "FNM_UNQ_SRT"},
    };
    for (int id = -2; id < 100; ++id)
    {
        const auto it = named.find(id);
        EXPECT_STREQ(indexName(id), it == named.end() ? "" : it->second.c_str()) << id;
    }
    // One constant text per name.
    EXPECT_EQ(indexName(QdxIndexId::GNRSRT), indexName(43));

    // The schema never holds the three name-only indexes, and what it names
    // collated is exactly the nine collated indexes.
    std::set<std::string> collated;
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
    {
        const bool unnumbered = index.name == std::string("GNR_UNQ_USR_SRT") || index.name == std::string("KEY_SCH");
        if (unnumbered)
        {
            EXPECT_EQ(index.id, -1);
        }
        else
        {
            EXPECT_STREQ(indexName(index.id), index.name);
            EXPECT_EQ(index.collated, isCollatedSortIndex(static_cast<QdxIndexId>(index.id))) << index.name;
        }
        EXPECT_TRUE(index.id < 50 || index.id > 52) << index.name;
        if (index.collated)
            collated.insert(index.name);
        EXPECT_EQ(index.collated, isCollatedSortIndex(index.name)) << index.name;
    }
    EXPECT_EQ(collated, std::set<std::string>(kCollated.begin(), kCollated.end()));
}

// The three places of each text attribute and the row word that holds its id.
TEST(QdxValueSets, EachAttributeHasItsMasterTablesAndRowWord)
{
    struct Expect { int master, table, unique, sort, word; };
    const Expect expected[] = {
        {2, 23, 56, 43, 0}, {3, 24, 54, 41, 1}, {4, 25, 55, 42, 2}, {5, 20, 59, 46, 3},
        {6, 21, 57, 44, 4}, {7, 22, 58, 45, 5}, {8, 33, 60, 47, 13}, {9, 34, 61, 48, 14},
    };
    for (const auto& e : expected)
    {
        const auto set = valueSetOfMaster(static_cast<QdxIndexId>(e.master));
        ASSERT_TRUE(set.has_value()) << e.master;
        EXPECT_EQ(static_cast<int>(set->table), e.table);
        EXPECT_EQ(static_cast<int>(set->uniqueSort), e.unique);
        EXPECT_EQ(static_cast<int>(set->sort), e.sort);
        EXPECT_EQ(set->rowWord, e.word);
        EXPECT_EQ(static_cast<int>(*attributeTableOfRowWord(e.word)), e.table);
        EXPECT_EQ(static_cast<int>(*fullTextMasterOf(set->sort)), e.master);
        EXPECT_EQ(static_cast<int>(*fullTextMasterOf(set->uniqueSort)), e.master);
    }
    const int numberTables[] = {26, 27, 28, 29, 30, 31, 32};
    for (int w = 6; w <= 12; ++w)
        EXPECT_EQ(static_cast<int>(*attributeTableOfRowWord(w)), numberTables[w - 6]);
    EXPECT_FALSE(attributeTableOfRowWord(15).has_value());
    EXPECT_FALSE(valueSetOfMaster(QdxIndexId::MSC_MST).has_value());
    EXPECT_EQ(fullTextMasterOf(QdxIndexId::TTL_SRT), QdxIndexId::MSC_TITLE);
    EXPECT_FALSE(fullTextMasterOf(QdxIndexId::FPT_SRT).has_value());
}

TEST(TrackMasterRowLayout, EmptyRowAndByteOrder)
{
    const TrackMasterRow empty;
    const uint32_t expectedEmpty[15] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0};
    for (int w = 0; w < 15; ++w)
        EXPECT_EQ(empty.words[static_cast<size_t>(w)], expectedEmpty[w]) << w;

    TrackMasterRow row;
    row[TrackMasterRow::ArtistId] = 0x01020304;
    row[TrackMasterRow::FileNameId] = 0xA0B0C0D0;
    const auto bytes = row.toBytes();
    EXPECT_EQ(bytes[4], 0x04);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[56], 0xD0);
    EXPECT_EQ(bytes[59], 0xA0);
    EXPECT_EQ(bytes[24], 1); // BPM word: empty

    EXPECT_FALSE(TrackMasterRow::fromBytes(bytes.data(), 59).has_value());
    EXPECT_FALSE(TrackMasterRow::fromBytes(nullptr, 60).has_value());
}

// Numbers go to the plus-one words only: setNumber leaves the id words and
// the date word as they are, and number reads those as 0.
TEST(TrackMasterRowLayout, NumbersGoToThePlusOneWordsOnly)
{
    TrackMasterRow row;
    const uint32_t date = encodeDateAdded(2014, 3, 5);
    row[TrackMasterRow::DateAdded] = date;
    row[TrackMasterRow::LabelId] = 7;
    for (int w = 0; w < 15; ++w)
        row.setNumber(static_cast<TrackMasterRow::Word>(w), 41);
    const uint32_t expected[15] = {0, 0, 0, 0, 0, 0, 42, 42, 42, date, 42, 42, 42, 7, 0};
    for (int w = 0; w < 15; ++w)
    {
        EXPECT_EQ(row.words[static_cast<size_t>(w)], expected[w]) << w;
        EXPECT_EQ(row.number(static_cast<TrackMasterRow::Word>(w)), expected[w] == 42 ? 41u : 0u) << w;
    }
}

TEST(StoredNumbers, PlusOneWithoutWrappingRound)
{
    const struct { uint32_t value, stored; } cases[] = {
        {0, 1}, {1, 2}, {127, 128}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storedNumber(c.value), c.stored) << c.value;
    EXPECT_EQ(numberFromStored(1), 0u);
    EXPECT_EQ(numberFromStored(129), 128u);
    EXPECT_EQ(numberFromStored(0), 0u);
}

TEST(DateAdded, WordAndText)
{
    const struct { int y, m, d; uint32_t word; const char* text; } cases[] = {
        {2014, 3, 5, 2014u * 65536 + 2 * 256 + 5, "2014/3/5"},
        {2026, 12, 31, 2026u * 65536 + 11 * 256 + 31, "2026/12/31"},
        {2000, 1, 1, 2000u * 65536 + 0 * 256 + 1, "2000/1/1"},
        {2014, 13, 5, 0, ""},
        {2014, 0, 5, 0, ""},
        {2014, 3, 0, 0, ""},
        {2014, 3, 32, 0, ""},
        {70000, 3, 5, 0, ""},
    };
    for (const auto& c : cases)
    {
        const uint32_t word = encodeDateAdded(c.y, c.m, c.d);
        EXPECT_EQ(word, c.word) << c.y << "/" << c.m << "/" << c.d;
        EXPECT_EQ(dateAddedText(word), c.text);
    }
    // Stored words that hold no date read as the empty text.
    EXPECT_EQ(dateAddedText(2014u * 65536 + 12 * 256 + 5), "");
    EXPECT_EQ(dateAddedText(2014u * 65536 + 2 * 256 + 0), "");
}

std::vector<uint8_t> bytesOf(const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const uint8_t*>(block.getData());
    return {p, p + block.getSize()};
}

TEST(TextEncoding, UnitsLittleEndianAndFourZeroBytes)
{
    EXPECT_EQ(bytesOf(encodeTextRecord("Ab")), (std::vector<uint8_t>{0x41, 0, 0x62, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytesOf(encodeTextRecord("")), (std::vector<uint8_t>{0, 0, 0, 0}));
    // U+1F3B5 is a surrogate pair: both units are kept.
    EXPECT_EQ(bytesOf(encodeTextRecord(juce::String::fromUTF8("a\xf0\x9f\x8e\xb5"))),
              (std::vector<uint8_t>{0x61, 0, 0x3C, 0xD8, 0xB5, 0xDF, 0, 0, 0, 0}));
    EXPECT_EQ(utf16Length(juce::String::fromUTF8("a\xf0\x9f\x8e\xb5\xc3\xa9")), 4);
    // A text holding surrogate values of its own (the lowest and highest
    // of each half) stores U+FFFD for each: no lone half reaches the file.
    const juce::juce_wchar lone[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x41, 0};
    EXPECT_EQ(bytesOf(encodeTextRecord(juce::String(juce::CharPointer_UTF32(lone)))),
              (std::vector<uint8_t>{0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0x41, 0, 0, 0, 0, 0}));
}

TEST(TextEncoding, KeysAreCutAtAWholeCharacter)
{
    const juce::String note = juce::String::fromUTF8("\xf0\x9f\x8e\xb5");
    const struct { juce::String text; size_t units; bool cut; } cases[] = {
        {juce::String::repeatedString("a", 256), 256, false},
        {juce::String::repeatedString("a", 257), 256, true},
        {juce::String::repeatedString("a", 254) + note, 256, false},
        {juce::String::repeatedString("a", 255) + note, 255, true}, // the pair does not fit
        {juce::String::repeatedString("a", 255) + note + "b", 255, true},
        {juce::String::repeatedString(note, 200), 256, true},
    };
    for (const auto& c : cases)
    {
        const auto key = encodeTextKey(c.text);
        EXPECT_EQ(key.cut, c.cut) << c.text.length();
        ASSERT_EQ(key.bytes.getSize(), c.units * 2 + 4);
        const auto* p = static_cast<const uint8_t*>(key.data());
        const unsigned last = p[2 * c.units - 2] | p[2 * c.units - 1] << 8;
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "half a surrogate pair kept";
        EXPECT_EQ(p[2 * c.units] | p[2 * c.units + 1] | p[2 * c.units + 2] | p[2 * c.units + 3], 0);
        // The kept units are the text's own first units.
        EXPECT_TRUE(c.text.startsWith(decodeText(key.data(), key.bytes.getSize())));
    }
}

TEST(TextEncoding, DecodingStopsAtZeroAndAtTheEnd)
{
    const struct { std::vector<uint8_t> bytes; juce::String text; } cases[] = {
        {{0x41, 0, 0x42, 0, 0, 0, 0x43, 0}, "AB"},
        {{0x41, 0, 0x42, 0}, "AB"},               // no terminator: ends with the record
        {{0x41, 0, 0x42}, "A"},                   // odd last byte ignored
        {{}, ""},
        {{0x3C, 0xD8, 0xB5, 0xDF, 0, 0}, juce::String::fromUTF8("\xf0\x9f\x8e\xb5")},
        {{0x00, 0xD8, 0x00, 0xDC}, juce::String::fromUTF8("\xf0\x90\x80\x80")},   // the lowest pair
        {{0xFF, 0xDB, 0xFF, 0xDF}, juce::String::fromUTF8("\xf4\x8f\xbf\xbf")},   // the highest pair
        {{0xFF, 0xDF, 0x41, 0}, juce::String::fromUTF8("\xef\xbf\xbd") + "A"}, // the highest low surrogate alone
        {{0x3C, 0xD8, 0x41, 0}, juce::String::fromUTF8("\xef\xbf\xbd") + "A"}, // lone high surrogate
        {{0xB5, 0xDF, 0x41, 0}, juce::String::fromUTF8("\xef\xbf\xbd") + "A"}, // lone low surrogate
        {{0x41, 0, 0x3C, 0xD8}, juce::String::fromUTF8("A\xef\xbf\xbd")},      // pair cut by the end
        {{0xE9, 0x00, 0x42, 0x30}, juce::String::fromUTF8("\xc3\xa9\xe3\x81\x82")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeText(c.bytes.data(), c.bytes.size()), c.text);
}

TEST(DatabaseKinds, FoldersAndLimits)
{
    const struct { QdxDatabaseKind kind; const char* folder; int limit; bool sync; } cases[] = {
        {QdxDatabaseKind::Library, "qdxWork", 100000, true},
        {QdxDatabaseKind::Target, "qdxWork", 100000, true},
        {QdxDatabaseKind::ITunesWork, "qdxTunesWork", 100000, true},
        {QdxDatabaseKind::MassStorageWork, "qdxMassStrageWork", 0, false},
        {QdxDatabaseKind::HotListWork, "qdxHotListWork", 500, false},
        {QdxDatabaseKind::SeratoWork, "qdxSeratoWork", 100000, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(workspaceFolderName(c.kind), c.folder);
        EXPECT_EQ(trackLimit(c.kind), c.limit);
        EXPECT_EQ(syncsCache(c.kind), c.sync);
    }
}
} // namespace
