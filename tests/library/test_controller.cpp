// The database controller over a real library database in a temporary
// folder: create/open and the created flag, the re-entrant database lock and
// the walks that keep it, every wrapped operation through the schema's own
// indexes, the failure logging, keyword search, intersection and the sort
// by attribute.
#include <gtest/gtest.h>

#include "kelta.h"
#include "ApplicationTestSupport.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "platform/DebugOutput.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace
{
using librarytest::LogCapture;

class ControllerTest : public librarytest::DriversTest
{
protected:

    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("ordane-ctrl" + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(root.createDirectory());
    }
    void TearDown() override { root.deleteRecursively(); }

    juce::String workspacePath(const char* name = "qdxWork") const
    {
        return root.getChildFile(name).getFullPathName() + "/";
    }

    // A library database with the whole schema, made through the controller.
    std::unique_ptr<QdxController> makeLibrary()
    {
        auto c = std::make_unique<QdxController>(workspacePath(), false, false);
        EXPECT_TRUE(c->hasWorkspace());
        for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
        {
            int r = -1;
            switch (index.definition)
            {
                case QdxDefinition::SerialMaster: r = c->createMTreeIndex(index.name); break;
                case QdxDefinition::CallerKeyMaster: r = c->createKeyMasterIndex(index.name); break;
                case QdxDefinition::AttributeTable: r = c->createBTreeIndex(index.name, false); break;
                case QdxDefinition::SortIndex: r = c->createBTreeIndex(index.name, true); break;
                case QdxDefinition::KeywordIndex: r = c->createKeywordIndex(index.name); break;
            }
            EXPECT_EQ(r, 0) << index.name;
        }
        return c;
    }

    juce::File root;
};

const char* name(QdxIndexId id) { return indexName(id); }

// --------------------------------------------------------------------------
// Workspace

TEST_F(ControllerTest, LocalDatabaseIsCreatedOnceThenOpened)
{
    // Missing folder and empty folder both give a new workspace.
    for (const bool makeFolderFirst : { false, true })
    {
        const auto path = workspacePath(makeFolderFirst ? "empty" : "missing");
        if (makeFolderFirst)
        {
            ASSERT_TRUE(root.getChildFile("empty").createDirectory());
        }
        {
            QdxController c(path, false, false);
            EXPECT_TRUE(c.hasWorkspace());
            EXPECT_TRUE(c.wasCreated());
            EXPECT_EQ(c.createMTreeIndex("KEEP"), 0);
            EXPECT_EQ(c.closeWorkspace(), 0);
        }
        QdxController again(path, false, false);
        EXPECT_TRUE(again.hasWorkspace());
        EXPECT_FALSE(again.wasCreated());
        EXPECT_EQ(again.getLastResult(), 0);
        // An open of the open workspace answers that it is open.
        EXPECT_TRUE(again.openWorkspace());
        EXPECT_TRUE(again.hasWorkspace());
        EXPECT_TRUE(again.indexExists("KEEP"));
        EXPECT_EQ(again.closeWorkspace(), 0);
    }
}

TEST_F(ControllerTest, NetworkDatabaseThatDoesNotOpenIsNotCreated)
{
    LogCapture log;
    QdxController c(workspacePath("net"), true, false);
    EXPECT_FALSE(c.hasWorkspace());
    EXPECT_EQ(c.getLastResult(), -1);
    EXPECT_FALSE(c.wasCreated());
    EXPECT_FALSE(root.getChildFile("net").exists());
    // Every operation fails as when its index does not open.
    EXPECT_EQ(c.insertSerialText(name(QdxIndexId::ART_MST), "x"), -1);
    EXPECT_TRUE(c.getAllRowIds(name(QdxIndexId::TTL_SRT)).empty());
    EXPECT_FALSE(c.reopenWorkspace());
    // A path in Windows form names its drive before the first backslash.
    EXPECT_EQ(QdxController("E:\\VADOZAZ2\\qdxWork\\", true, false).getDrive(), "E:");
    const auto text = log.text();
    EXPECT_TRUE(text.contains("QDX.CTR->openWorkspace    : " + workspacePath("net") + " (net)"));
    EXPECT_TRUE(text.contains("QDX.CTR->openWorkspace    : no workspace"));
    EXPECT_FALSE(text.contains("createWorkspace"));
}

TEST_F(ControllerTest, CreateIndexReportsAnExistingIndexAndFailures)
{
    auto c = makeLibrary();
    LogCapture log;
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::ART_TBL), false), 0);
    EXPECT_EQ(c->createMTreeIndex(name(QdxIndexId::ART_MST)), 0);
    EXPECT_EQ(c->createKeywordIndex(KEY_SCH), 0);
    // A name of 32 bytes is refused by the library.
    EXPECT_EQ(c->createBTreeIndex("N234567890123456789012345678901X", true), -1);
    EXPECT_EQ(c->getLastErrorCode(), 150003);
    const auto text = log.text();
    EXPECT_TRUE(text.contains("QDX.CTR->createBTreeIndex : ART_TBL already exists\n"
                              "QDX.CTR->createBTreeIndex : success"));
    EXPECT_TRUE(text.contains("QDX.CTR->createMTreeIndex : ART_MST already exists"));
    EXPECT_TRUE(text.contains("QDX-ERR code 150003"));
    EXPECT_TRUE(text.contains("QDX.CTR->createBTreeIndex : failure"));
    EXPECT_EQ(c->dropIndex(name(QdxIndexId::ART_TBL)), 0);
    EXPECT_FALSE(c->indexExists(name(QdxIndexId::ART_TBL)));
    c->closeWorkspace();
}

TEST_F(ControllerTest, SchemaCheckWritesEveryLineInOrderAlsoAroundAFailure)
{
    // During a schema check (between rememberCatalogue and forgetCatalogue)
    // the lines of indexes found in place are written together: the output
    // must still hold every line once, in the order of the calls, with a
    // failure's lines after the lines before it.
    auto c = makeLibrary();
    const char* tooLong = "N234567890123456789012345678901X";
    LogCapture log;
    c->rememberCatalogue();
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::ART_TBL), false), 0);
    EXPECT_EQ(c->createMTreeIndex(name(QdxIndexId::ART_MST)), 0);
    EXPECT_EQ(c->createBTreeIndex("NEW_TBL", false), 0);
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::GNR_TBL), false), 0);
    EXPECT_EQ(c->createBTreeIndex(tooLong, true), -1);
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::ALB_TBL), false), 0);
    // The caller reports the failure on its own line, written straight to
    // the output as the application's lines are: once anything failed, the
    // lines of the check so far are already out, so the report follows them.
    ordane::platform::writeDebugOutput("caller: the schema check failed");
    c->forgetCatalogue();
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::PTH_TBL), false), 0);
    const auto text = log.text();

    const juce::String b = "QDX.CTR->createBTreeIndex : ", m = "QDX.CTR->createMTreeIndex : ";
    const juce::String expected[] = {
        b + "ART_TBL already exists", b + "success", m + "ART_MST already exists", m + "success",
        b + "NEW_TBL ",               b + "success", b + "GNR_TBL already exists", b + "success",
        b + tooLong + " ",            "QDX-ERR code 150003", b + "failure", b + "ALB_TBL already exists",
        b + "success",                "caller: the schema check failed",
        b + "PTH_TBL already exists", b + "success",
    };
    juce::StringArray lines;
    lines.addLines(text);
    lines.removeEmptyStrings();
    ASSERT_EQ(lines.size(), static_cast<int>(std::size(expected))) << text;
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << i;
    EXPECT_TRUE(c->indexExists("NEW_TBL"));

    // A check after which nothing else is written: its lines go out when it
    // ends, not with whatever line comes next.
    LogCapture quiet;
    c->rememberCatalogue();
    EXPECT_EQ(c->createBTreeIndex(name(QdxIndexId::ART_TBL), false), 0);
    c->forgetCatalogue();
    EXPECT_EQ(quiet.text(), b + "ART_TBL already exists\n" + b + "success\n");
    c->closeWorkspace();
}

// --------------------------------------------------------------------------
// Data operations

TEST_F(ControllerTest, MastersStoreRecordsNumbersAndTexts)
{
    auto c = makeLibrary();
    const char* artists = name(QdxIndexId::ART_MST);
    const char* memo = name(QdxIndexId::MSC_MEMO);
    const char* tracks = name(QdxIndexId::MSC_MST);

    // Serial masters number their records from 1.
    EXPECT_EQ(c->insertSerialText(artists, "Alpha"), 1);
    EXPECT_EQ(c->insertSerialText(artists, juce::String(juce::CharPointer_UTF8("Bj\xc3\xb6rk \xf0\x9f\x8e\xb5"))), 2);
    EXPECT_EQ(c->readText(artists, 1), "Alpha");
    EXPECT_EQ(c->readText(artists, 2), juce::String(juce::CharPointer_UTF8("Bj\xc3\xb6rk \xf0\x9f\x8e\xb5")));
    EXPECT_EQ(c->updateText(artists, 1, "Alpha Beta"), 1);
    EXPECT_EQ(c->readText(artists, 1), "Alpha Beta");
    EXPECT_EQ(c->readText(artists, 9), "");
    EXPECT_EQ(c->getAllKeys(artists), (QdxController::IdList { 1, 2 }));

    TrackMasterRow row;
    row[TrackMasterRow::ArtistId] = 2;
    row.setNumber(TrackMasterRow::Bpm, 128);
    const auto bytes = row.toBytes();
    EXPECT_EQ(c->insertSerialRecord(tracks, bytes.data(), static_cast<int>(bytes.size())), 1);
    const auto back = c->readRecord(tracks, 1);
    ASSERT_EQ(back.getSize(), bytes.size());
    EXPECT_EQ(std::memcmp(back.getData(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(c->readRecord(tracks, 2).getSize(), 0u);

    // Caller's-key masters.
    EXPECT_TRUE(c->insertKeyedNumber(memo, 7, 1));
    EXPECT_TRUE(c->recordExists(memo, 7));
    EXPECT_EQ(c->readNumber(memo, 7), 1u);
    EXPECT_EQ(c->updateNumber(memo, 7, 3), 7u);
    EXPECT_EQ(c->readNumber(memo, 7), 3u);
    EXPECT_FALSE(c->insertKeyedNumber(memo, 7, 1)); // duplicate key
    EXPECT_EQ(c->getLastErrorCode(), 150017);
    EXPECT_TRUE(c->insertKeyedText(name(QdxIndexId::MSC_TITLE), 7, "Title"));
    EXPECT_EQ(c->readText(name(QdxIndexId::MSC_TITLE), 7), "Title");
    EXPECT_TRUE(c->deleteKey(memo, 7));
    EXPECT_FALSE(c->recordExists(memo, 7));
    // A key the master does not hold reads as 0, and is no failure.
    c->clearLastError();
    const auto failuresBefore = c->getFailureCount();
    EXPECT_EQ(c->readNumber(memo, 7), 0u);
    EXPECT_FALSE(c->hasError());
    EXPECT_EQ(c->getFailureCount(), failuresBefore);
    EXPECT_EQ(c->updateNumber(memo, 7, 3), 0u);
    c->closeWorkspace();
}

TEST_F(ControllerTest, TablesAndSortIndexesStoreRowIds)
{
    auto c = makeLibrary();
    const char* table = name(QdxIndexId::GNR_TBL);
    for (const uint32_t id : { 3u, 1u, 2u })
        EXPECT_TRUE(c->insertTableRow(table, 7, id));
    EXPECT_TRUE(c->insertTableRow(table, 9, 4));
    auto ids = c->getRowIdsByKey(table, 7);
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), (std::set<uint32_t> { 1, 2, 3 }));
    EXPECT_EQ(c->countByKey(table, 7), 3);
    EXPECT_EQ(c->countAll(table), 4);
    EXPECT_EQ(c->getAllKeys(table), (QdxController::IdList { 7, 7, 7, 9 }));
    EXPECT_TRUE(c->deleteTableRow(table, 7, 2));
    EXPECT_EQ(c->countByKey(table, 7), 2);
    EXPECT_TRUE(c->deleteRowId(table, 4));
    EXPECT_EQ(c->countByKey(table, 9), 0);
    EXPECT_TRUE(c->getRowIdsByKey(table, 9).empty());

    // The collated title index orders by the collation: articles and case
    // do not count; the plain one keeps the library's order of units.
    const char* titles = name(QdxIndexId::TTL_SRT);
    const char* plain = name(QdxIndexId::TTL_UNQ_SRT);
    const std::pair<const char*, uint32_t> entries[] = { { "Zebra", 1 }, { "The Apple", 2 }, { "banana", 3 } };
    for (const auto& [text, id] : entries)
    {
        EXPECT_TRUE(c->insertSortKey(titles, text, id));
        EXPECT_TRUE(c->insertKey(plain, text, id));
    }
    EXPECT_EQ(c->getAllRowIds(titles), (QdxController::IdList { 2, 3, 1 }));
    EXPECT_EQ(c->getAllRowIds(plain), (QdxController::IdList { 2, 1, 3 }));
    EXPECT_EQ(c->getAllTextKeys(plain), (juce::StringArray { "The Apple", "Zebra", "banana" }));
    EXPECT_EQ(c->findFirstRowIdByText(plain, "Zebra"), 1u);
    EXPECT_EQ(c->findFirstRowIdByText(plain, "zebra"), 0u);
    EXPECT_EQ(c->findFirstRowIdByCollatedText(titles, "apple"), 2u);

    // A list in the order of an index: ids absent from the index are dropped.
    ASSERT_TRUE(c->createIdList(3));
    EXPECT_EQ(c->insertRowIds({ 1, 3, 42 }), 0);
    EXPECT_EQ(c->getListOrderedByIndex(titles), (QdxController::IdList { 3, 1 }));
    c->releaseIdList();

    // Removal from the collated index finds its keys in collated order.
    EXPECT_TRUE(c->deleteSortRowId(titles, 3));
    EXPECT_EQ(c->getAllRowIds(titles), (QdxController::IdList { 2, 1 }));
    EXPECT_TRUE(c->insertSortKey(titles, "apricot", 5));
    EXPECT_EQ(c->getAllRowIds(titles), (QdxController::IdList { 2, 5, 1 }));
    c->closeWorkspace();
}

// A list takes more ids than it was made for, and the ordered list has
// every one of them that the index holds, in the index's order.
TEST_F(ControllerTest, IdListGrowsPastItsFirstCapacity)
{
    auto c = makeLibrary();
    const char* titles = name(QdxIndexId::TTL_UNQ_SRT);
    QdxController::IdList listed, expected;
    for (uint32_t id = 1; id <= 3000; ++id)
    {
        ASSERT_TRUE(c->insertKey(titles, "t" + juce::String(10000 - id), id));
        listed.push_back(id);
    }
    for (uint32_t id = 3000; id >= 1; --id)
        if (id % 3 != 0)
            expected.push_back(id);
    listed.erase(std::remove_if(listed.begin(), listed.end(), [](uint32_t id) { return id % 3 == 0; }), listed.end());
    listed.push_back(5000); // not in the index
    ASSERT_TRUE(c->createIdList(2));
    EXPECT_EQ(c->insertRowIds(listed), 0);
    EXPECT_EQ(c->getListOrderedByIndex(titles), expected);
    c->releaseIdList();
    c->closeWorkspace();
}

// A close ends a list walk left under way: after the reopen there is no
// list to order.
TEST_F(ControllerTest, CloseEndsTheListWalkUnderWay)
{
    auto c = makeLibrary();
    const char* titles = name(QdxIndexId::TTL_UNQ_SRT);
    ASSERT_TRUE(c->insertKey(titles, "t", 1));
    ASSERT_TRUE(c->createIdList(4));
    ASSERT_EQ(c->insertRowIds({ 1 }), 0);
    ASSERT_EQ(c->closeWorkspace(), 0);
    ASSERT_TRUE(c->openWorkspace());
    EXPECT_TRUE(c->getListOrderedByIndex(titles).empty());
    c->closeWorkspace();
}

// A close ends an index walk left under way as well: after the reopen there
// is no current index to read, and the next walk opens, ends and lets the
// workspace close cleanly.
TEST_F(ControllerTest, CloseEndsTheIndexWalkUnderWay)
{
    auto c = makeLibrary();
    const char* artists = name(QdxIndexId::ART_MST);
    ASSERT_EQ(c->insertSerialText(artists, "Alpha"), 1);
    ASSERT_TRUE(c->openCurrentIndex(artists));
    ASSERT_GT(c->readCurrentIndexRecord(1).getSize(), 0u);
    ASSERT_EQ(c->closeWorkspace(), 0);
    ASSERT_TRUE(c->openWorkspace());
    EXPECT_EQ(c->readCurrentIndexRecord(1).getSize(), 0u);
    ASSERT_TRUE(c->openCurrentIndex(artists));
    EXPECT_GT(c->readCurrentIndexRecord(1).getSize(), 0u);
    EXPECT_EQ(c->closeCurrentIndex(), 0);
    EXPECT_EQ(c->closeWorkspace(), 0);
}

// While the catalogue is remembered, the controller's own drops and creates
// keep its answers right: a dropped index is missing, a created one exists,
// one whose creation failed is still missing.
TEST_F(ControllerTest, RememberedCatalogueFollowsDropsAndCreates)
{
    auto c = makeLibrary();
    const char* artists = name(QdxIndexId::ART_TBL);
    c->rememberCatalogue();
    EXPECT_TRUE(c->indexExists(artists));
    EXPECT_FALSE(c->indexIsMissing(artists));
    EXPECT_EQ(c->dropIndex(artists), 0);
    EXPECT_FALSE(c->indexExists(artists));
    EXPECT_TRUE(c->indexIsMissing(artists));
    EXPECT_EQ(c->createBTreeIndex(artists, false), 0);
    EXPECT_TRUE(c->indexExists(artists));
    EXPECT_FALSE(c->indexIsMissing(artists));
    // A drop the library refuses (the caller holds the index open) leaves
    // the index where it was.
    QdxIndex* own = c->openIndex(artists);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(c->dropIndex(artists), -1);
    EXPECT_TRUE(c->indexExists(artists));
    EXPECT_FALSE(c->indexIsMissing(artists));
    EXPECT_EQ(qdx_cls_idx(own), 0);
    // A create the library refuses (a name of 32 bytes) leaves the name
    // missing, through either way of creating.
    const char* tooLong = "N234567890123456789012345678901X";
    EXPECT_EQ(c->createBTreeIndex(tooLong, false), -1);
    EXPECT_FALSE(c->indexExists(tooLong));
    EXPECT_TRUE(c->indexIsMissing(tooLong));
    EXPECT_EQ(c->createKeywordIndex(tooLong), -1);
    EXPECT_FALSE(c->indexExists(tooLong));
    EXPECT_TRUE(c->indexIsMissing(tooLong));
    EXPECT_EQ(c->dropIndex(artists), 0);
    c->forgetCatalogue();
    // The catalogue itself agrees.
    EXPECT_FALSE(c->indexExists(artists));
    EXPECT_TRUE(c->indexIsMissing(artists));
    c->closeWorkspace();
}

// The listing of the catalogue names every index of the workspace once and
// nothing else: no empty name follows the last one, so an empty name is no
// index for the remembered catalogue either. A workspace without indexes
// lists none.
TEST_F(ControllerTest, IndexListingNamesEachIndexOnceAndNothingElse)
{
    {
        QdxController bare(workspacePath("bare"), false, false);
        ASSERT_TRUE(bare.hasWorkspace());
        EXPECT_TRUE(bare.getIndexNames().empty());
        bare.closeWorkspace();
    }
    auto c = makeLibrary();
    std::vector<std::string> expected;
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
        expected.emplace_back(index.name);
    auto names = c->getIndexNames();
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    c->rememberCatalogue();
    EXPECT_FALSE(c->indexExists(""));
    EXPECT_TRUE(c->indexExists(name(QdxIndexId::ART_TBL)));
    c->forgetCatalogue();
    c->closeWorkspace();
}

// A null name is neither an index nor a missing one, whether the catalogue
// is remembered or asked; and operations on it find no index, also while
// other indexes are kept open.
TEST_F(ControllerTest, NoNameIsNeitherAnIndexNorMissing)
{
    auto c = makeLibrary();
    ASSERT_TRUE(c->insertTableRow(name(QdxIndexId::GNR_TBL), 1, 1));
    ASSERT_TRUE(c->insertKey(name(QdxIndexId::TTL_UNQ_SRT), "t", 1));
    for (const bool remembered : { false, true })
    {
        SCOPED_TRACE(remembered ? "remembered" : "asked");
        if (remembered)
            c->rememberCatalogue();
        EXPECT_FALSE(c->indexExists(nullptr));
        EXPECT_FALSE(c->indexIsMissing(nullptr));
        EXPECT_FALSE(c->insertTableRow(nullptr, 1, 2));
        EXPECT_TRUE(c->getAllRowIds(nullptr).empty());
        EXPECT_EQ(c->countAll(nullptr), 0);
        EXPECT_EQ(c->readText(nullptr, 1), "");
    }
    c->forgetCatalogue();
    EXPECT_EQ(c->getRowIdsByKey(name(QdxIndexId::GNR_TBL), 1), (QdxController::IdList { 1 }));
    c->closeWorkspace();
}

// Kept indexes are found by the address of the name first. A caller's
// buffer that names one index and then another finds each by its text.
TEST_F(ControllerTest, ReusedNameBufferFindsTheIndexItNowNames)
{
    auto c = makeLibrary();
    const char* genres = name(QdxIndexId::GNR_TBL);
    const char* artists = name(QdxIndexId::ART_TBL);
    char buffer[32] = {};
    for (uint32_t id = 1; id <= 3; ++id)
    {
        std::strcpy(buffer, genres);
        ASSERT_TRUE(c->insertTableRow(buffer, 1, id));
        std::strcpy(buffer, artists);
        ASSERT_TRUE(c->insertTableRow(buffer, 1, id + 100));
    }
    const auto sorted = [](QdxController::IdList ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(sorted(c->getRowIdsByKey(genres, 1)), (QdxController::IdList { 1, 2, 3 }));
    EXPECT_EQ(sorted(c->getRowIdsByKey(artists, 1)), (QdxController::IdList { 101, 102, 103 }));
    c->closeWorkspace();
}

// Operations keep their indexes open between calls: what they read through
// those handles after many changes (a key with hundreds of row ids, which
// go to the overflow store, with removals in between) is what a newly
// opened workspace reads; and a kept handle makes way for a caller's own
// handle, a walk and a drop of its index.
TEST_F(ControllerTest, IndexesKeptOpenReadAsAfterReopenAndYieldToOtherUses)
{
    auto c = makeLibrary();
    const char* table = name(QdxIndexId::GNR_TBL);
    const char* plain = name(QdxIndexId::ART_UNQ_SRT);
    std::set<uint32_t> underSeven, underText;
    for (uint32_t id = 1; id <= 600; ++id)
    {
        ASSERT_TRUE(c->insertTableRow(table, 7, id));
        ASSERT_TRUE(c->insertKey(plain, "Shared", id));
        underSeven.insert(id);
        underText.insert(id);
        if (id % 3 == 0)
        {
            ASSERT_TRUE(c->deleteTableRow(table, 7, id / 3));
            ASSERT_TRUE(c->deleteTextKey(plain, "Shared", id / 2));
            underSeven.erase(id / 3);
            underText.erase(id / 2);
        }
    }
    const auto asSet = [](const QdxController::IdList& ids) { return std::set<uint32_t>(ids.begin(), ids.end()); };
    const auto expectContents = [&](const char* when) {
        EXPECT_EQ(asSet(c->getRowIdsByKey(table, 7)), underSeven) << when;
        EXPECT_EQ(c->countByKey(table, 7), static_cast<int>(underSeven.size())) << when;
        EXPECT_EQ(asSet(c->getRowIdsByText(plain, "Shared")), underText) << when;
        EXPECT_TRUE(c->mayHaveRowsWithKey(table, 7)) << when;
        EXPECT_FALSE(c->mayHaveRowsWithKey(table, 8)) << when;
    };
    expectContents("kept");
    ASSERT_EQ(c->closeWorkspace(), 0);
    ASSERT_TRUE(c->openWorkspace());
    expectContents("reopened");

    // The caller's handle, a walk and a drop each get the index.
    QdxIndex* own = c->openIndex(table);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(qdx_cls_idx(own), 0);
    EXPECT_TRUE(c->insertTableRow(table, 8, 1));
    EXPECT_TRUE(c->mayHaveRowsWithKey(table, 8));
    ASSERT_TRUE(c->openCurrentIndex(table));
    EXPECT_EQ(c->closeCurrentIndex(), 0);
    EXPECT_EQ(c->getRowIdsByKey(table, 8), (QdxController::IdList { 1 }));
    EXPECT_EQ(c->dropIndex(table), 0);
    EXPECT_FALSE(c->indexExists(table));
    EXPECT_TRUE(c->getRowIdsByKey(table, 7).empty());
    EXPECT_EQ(c->createBTreeIndex(table, false), 0);
    EXPECT_TRUE(c->getRowIdsByKey(table, 7).empty());
    EXPECT_EQ(c->closeWorkspace(), 0);
}

// Keyed removal of one (text, row id) pair from a plain and a collated index
// that file several row ids under one text, under texts equal for the
// collation and under texts cut to the key length; a text the pair is not
// filed under still removes that row id (and only it).
TEST_F(ControllerTest, KeyedRemovalTakesOnlyItsRowId)
{
    auto c = makeLibrary();
    const juce::String longStart = juce::String::repeatedString("x", 256);
    const std::pair<juce::String, uint32_t> entries[] = {
        { "Same", 1 }, { "Same", 2 }, { "The Same", 3 }, { "SAME", 4 }, { "Same", 5 },
        { longStart + "a", 6 }, { longStart + "b", 7 }, { "Other", 8 },
    };
    for (const bool collated : { false, true })
    {
        const char* index = name(collated ? QdxIndexId::TTL_SRT : QdxIndexId::TTL_UNQ_SRT);
        for (const auto& [text, id] : entries)
            ASSERT_TRUE(collated ? c->insertSortKey(index, text, id) : c->insertKey(index, text, id)) << id;
        auto remove = [&](const juce::String& text, uint32_t id) {
            return collated ? c->deleteSortKey(index, text, id) : c->deleteTextKey(index, text, id);
        };
        auto left = [&] {
            const auto ids = c->getAllRowIds(index);
            return std::multiset<uint32_t>(ids.begin(), ids.end());
        };
        EXPECT_TRUE(remove("Same", 2));
        EXPECT_TRUE(remove(longStart + "b", 7));
        EXPECT_EQ(left(), (std::multiset<uint32_t> { 1, 3, 4, 5, 6, 8 })) << index;
        // Filed under another text than the one given.
        EXPECT_TRUE(remove("Nothing like it", 4));
        EXPECT_EQ(left(), (std::multiset<uint32_t> { 1, 3, 5, 6, 8 })) << index;
        // The remaining duplicates are still found under their text.
        const auto found = collated ? c->findFirstRowIdByCollatedText(index, "the same")
                                    : c->findFirstRowIdByText(index, "Same");
        EXPECT_TRUE(found == 1 || found == 5 || (collated && found == 3)) << found;
        for (const auto& [text, id] : entries)
            remove(text, id);
        EXPECT_EQ(c->countAll(index), 0) << index;
    }
    c->closeWorkspace();
}

TEST_F(ControllerTest, CollatedIndexKeepsItsOrderAcrossReopen)
{
    const char* titles = name(QdxIndexId::TTL_SRT);
    {
        auto c = makeLibrary();
        for (const auto& [text, id] : { std::pair { "b", 1u }, { "A", 2u }, { "The C", 3u }, { "a", 4u } })
            ASSERT_TRUE(c->insertSortKey(titles, text, id));
        c->closeWorkspace();
    }
    QdxController c(workspacePath(), false, false);
    // Every open of the collated index installs the collation, so an insert
    // through the plain insert of keys still lands in collated order.
    EXPECT_TRUE(c.insertKey(titles, "the b", 5));
    const auto ids = c.getAllRowIds(titles);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.begin() + 2), (std::set<uint32_t> { 2, 4 }));
    EXPECT_EQ(std::set<uint32_t>(ids.begin() + 2, ids.begin() + 4), (std::set<uint32_t> { 1, 5 }));
    EXPECT_EQ(ids[4], 3u);
    EXPECT_EQ(c.findFirstRowIdByCollatedText(titles, "C"), 3u);
    c.closeWorkspace();
}

TEST_F(ControllerTest, WorkspaceWhoseHeaderNamesAnotherLanguageGetsNoCollation)
{
    // The sort-key collation reads keys as UTF-16 units up to a zero unit.
    // In a workspace whose header names a one-byte language, the library
    // ends (and copies) keys at their first zero byte, so the collation
    // would read past them: such a header is damage, and the collated
    // indexes are used without it.
    const char* titles = name(QdxIndexId::TTL_SRT);
    {
        auto c = makeLibrary();
        for (const auto& [text, id] : { std::pair { "b", 1u }, { "A", 2u }, { "The C", 3u } })
            ASSERT_TRUE(c->insertSortKey(titles, text, id));
        c->closeWorkspace();
    }
    // The header keeps the creation parameters: block size, file size,
    // language, limit mode.
    const auto file0 = root.getChildFile("qdxWork").getChildFile("0.qdx");
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file0.loadFileAsData(bytes));
    const int32_t params[] = { 16384, 512, QDX_LANG_UTF16, 2 };
    const auto* data = static_cast<const char*>(bytes.getData());
    const auto* at = std::search(data, data + bytes.getSize(), reinterpret_cast<const char*>(params),
                                 reinterpret_cast<const char*>(params) + sizeof params);
    ASSERT_NE(at, data + bytes.getSize());
    const size_t language = static_cast<size_t>(at - data) + 8;

    for (const int32_t damaged : { 0, 2 }) // Shift_JIS, UTF-8
    {
        SCOPED_TRACE(damaged);
        std::memcpy(static_cast<char*>(bytes.getData()) + language, &damaged, sizeof damaged);
        ASSERT_TRUE(file0.replaceWithData(bytes.getData(), bytes.getSize()));
        LogCapture log;
        QdxController c(workspacePath(), false, false);
        ASSERT_TRUE(c.hasWorkspace());
        // Reads of the collated index run, in the library's order.
        EXPECT_EQ(c.getAllRowIds(titles).size(), 3u);
        c.findFirstRowIdByCollatedText(titles, "C");
        c.closeWorkspace();
        EXPECT_TRUE(log.text().contains("are not UTF-16 (language " + juce::String(damaged) + ")"));
    }

    // An undamaged header gets the collation, and no such line.
    const int32_t utf16 = QDX_LANG_UTF16;
    std::memcpy(static_cast<char*>(bytes.getData()) + language, &utf16, sizeof utf16);
    ASSERT_TRUE(file0.replaceWithData(bytes.getData(), bytes.getSize()));
    LogCapture log;
    QdxController c(workspacePath(), false, false);
    ASSERT_TRUE(c.hasWorkspace());
    EXPECT_EQ(c.findFirstRowIdByCollatedText(titles, "c"), 3u);
    c.closeWorkspace();
    EXPECT_FALSE(log.text().contains("not UTF-16"));
}

TEST_F(ControllerTest, FailuresAreLoggedAndKept)
{
    auto c = makeLibrary();
    LogCapture log;
    // Every failure logged counts once, whichever way it is logged.
    const auto failuresBefore = c->getFailureCount();
    // A missing index yields the failure value without an error.
    EXPECT_EQ(c->insertSerialText("NO_SUCH", "x"), -1);
    EXPECT_EQ(c->updateText("NO_SUCH", 1, "x"), -1);
    EXPECT_FALSE(c->insertTableRow("NO_SUCH", 1, 1));
    const std::array<juce::String, 8> texts { "title", "", "", "", "", "", "", "a.mp3" };
    EXPECT_FALSE(c->insertKeywords("NO_SUCH", texts, 1));
    EXPECT_FALSE(c->deleteKeywords("NO_SUCH", texts, 1));
    EXPECT_FALSE(c->hasError());
    EXPECT_EQ(c->getFailureCount(), failuresBefore);
    // A library failure: a record of size 0.
    EXPECT_EQ(c->insertKeyedRecord(name(QdxIndexId::MSC_MEMO), 1, "x", 0), 0u);
    EXPECT_EQ(c->getLastErrorCode(), 150016);
    EXPECT_TRUE(c->hasError());
    EXPECT_EQ(c->getFailureCount(), failuresBefore + 1);
    c->clearLastError();
    EXPECT_FALSE(c->hasError());
    // An index that does not open as the current index: the own code.
    EXPECT_FALSE(c->openCurrentIndex("NO_SUCH"));
    EXPECT_EQ(c->getLastErrorCode(), QdxController::kIndexNotOpened);
    EXPECT_EQ(c->getFailureCount(), failuresBefore + 2);
    const auto text = log.text();
    EXPECT_TRUE(text.contains("QDX-ERR code 150016"));
    EXPECT_TRUE(text.contains("QDX-ERR code(other)900002"));
    c->closeWorkspace();
}

// --------------------------------------------------------------------------
// Locking

TEST_F(ControllerTest, DatabaseLockIsReentrantAndExcludesOtherThreads)
{
    auto c = makeLibrary();
    auto& lock = QdxController::getDatabaseLock();
    auto otherThreadGetsLock = [&lock] {
        std::atomic<bool> got { false };
        std::thread t([&] {
            if (lock.tryEnter())
            {
                got = true;
                lock.exit();
            }
        });
        t.join();
        return got.load();
    };

    {
        const juce::ScopedLock outer(lock);
        // Operations inside a held lock take it again without blocking.
        EXPECT_EQ(c->insertSerialText(name(QdxIndexId::GNR_MST), "Rock"), 1);
        EXPECT_FALSE(otherThreadGetsLock());
    }
    EXPECT_TRUE(otherThreadGetsLock());

    // A walk of the current index keeps the lock from open to close.
    ASSERT_TRUE(c->openCurrentIndex(name(QdxIndexId::GNR_MST)));
    EXPECT_FALSE(otherThreadGetsLock());
    ASSERT_TRUE(c->openCurrentIndex(name(QdxIndexId::ART_MST))); // a second open replaces the first
    EXPECT_FALSE(otherThreadGetsLock());
    c->closeCurrentIndex();
    EXPECT_TRUE(otherThreadGetsLock());
    // A walk after an ended one holds the lock again.
    ASSERT_TRUE(c->openCurrentIndex(name(QdxIndexId::GNR_MST)));
    EXPECT_FALSE(otherThreadGetsLock());
    c->closeCurrentIndex();
    EXPECT_TRUE(otherThreadGetsLock());

    // So does a row-id list from creation to release.
    ASSERT_TRUE(c->createIdList(4));
    EXPECT_FALSE(otherThreadGetsLock());
    ASSERT_TRUE(c->createIdList(4)); // a second list replaces the first
    EXPECT_FALSE(otherThreadGetsLock());
    c->releaseIdList();
    EXPECT_TRUE(otherThreadGetsLock());
    ASSERT_TRUE(c->createIdList(4));
    EXPECT_FALSE(otherThreadGetsLock());
    c->releaseIdList();
    EXPECT_TRUE(otherThreadGetsLock());

    // A failed open of the current index holds nothing.
    EXPECT_FALSE(c->openCurrentIndex("NO_SUCH"));
    EXPECT_TRUE(otherThreadGetsLock());
    // A failed open ends the walk under way, and the next walk holds the
    // lock as the first did.
    ASSERT_TRUE(c->openCurrentIndex(name(QdxIndexId::GNR_MST)));
    EXPECT_FALSE(c->openCurrentIndex("NO_SUCH"));
    EXPECT_TRUE(otherThreadGetsLock());
    ASSERT_TRUE(c->openCurrentIndex(name(QdxIndexId::ART_MST)));
    EXPECT_FALSE(otherThreadGetsLock());
    c->closeCurrentIndex();
    EXPECT_TRUE(otherThreadGetsLock());
    c->closeWorkspace();
}

TEST_F(ControllerTest, TwoThreadsWorkOnOneIndexWithoutCollisions)
{
    // The library refuses a second open of an open index (busy); the
    // controller's lock keeps the two threads' operations apart.
    auto c = makeLibrary();
    const char* genres = name(QdxIndexId::GNR_MST);
    constexpr int perThread = 150;
    std::atomic<int> failures { 0 };
    auto work = [&](const char* prefix) {
        for (int i = 0; i < perThread; ++i)
        {
            const auto key = c->insertSerialText(genres, prefix + juce::String(i));
            if (key <= 0 || c->readText(genres, static_cast<uint32_t>(key)) != prefix + juce::String(i))
                ++failures;
        }
    };
    std::thread a(work, "a");
    std::thread b(work, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto keys = c->getAllKeys(genres);
    ASSERT_EQ(keys.size(), static_cast<size_t>(2 * perThread));
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], i + 1);
    c->closeWorkspace();
}

// --------------------------------------------------------------------------
// Search, intersection, sort

TEST_F(ControllerTest, KeywordSearchMatchesEveryWordAndIgnoresEmptyWords)
{
    auto c = makeLibrary();
    // Fields: title, genre, artist, album, comment, key, label, file name.
    using Texts = std::array<juce::String, 8>;
    ASSERT_TRUE(c->insertKeywords(KEY_SCH, Texts { "blue monday", "synth", "new order", "", "", "", "", "a.mp3" }, 1));
    ASSERT_TRUE(c->insertKeywords(KEY_SCH, Texts { "monday blues", "rock", "order", "", "", "", "", "b.mp3" }, 2));
    ASSERT_TRUE(c->insertKeywords(KEY_SCH, Texts { "order", "blue", "x", "", "", "", "", "c.mp3" }, 3));

    struct Case
    {
        const char* query;
        int mask;
        QdxController::IdList expected;
    };
    const Case cases[] = {
        { "blue", 0, { 1, 2, 3 } },
        { "blue order", 0, { 1, 2, 3 } },
        { "blue  order", 0, { 1, 2, 3 } },   // two blanks: no empty word
        { "  monday   new  ", 0, { 1 } },    // blanks at both ends and in a row
        { "blue", 1, { 1, 2 } },              // title only
        { "order", 5, { 1, 2, 3 } },          // title and artist
        { "order", 4, { 1, 2 } },             // artist only
        { "blue rock", 0, { 2 } },
        { "blue rock blue rock  blue", 0, { 2 } }, // repeated words: the same rows
        { "order order", 4, { 1, 2 } },
        { "zzz", 0, {} },
        { "blue zzz blue", 0, {} },
        { "   ", 0, {} },
    };
    for (const auto& k : cases)
        EXPECT_EQ(c->keywordSearch(KEY_SCH, k.query, k.mask), k.expected) << "\"" << k.query << "\" mask " << k.mask;

    LogCapture log;
    c->keywordSearch(KEY_SCH, "blue", 5);
    const auto text = log.text();
    EXPECT_TRUE(text.contains("SEARCH ->checkbyte  = 1\nSEARCH ->add frag!\nSEARCH ->checkbyte  = 2\n"
                              "SEARCH ->checkbyte  = 4\nSEARCH ->add frag!"));
    EXPECT_TRUE(text.contains("SEARCH ->checkbyte  = 256"));
    EXPECT_TRUE(text.contains("SEARCH ->filter[i] = 0\nSEARCH ->filter[i] = 2\n"));
    EXPECT_FALSE(text.contains("Index Close Error")) << text;
    EXPECT_FALSE(text.contains("QDX-ERR")) << text;

    // Deleted keywords are found no more.
    EXPECT_TRUE(c->deleteKeywords(KEY_SCH, Texts { "order", "blue", "x", "", "", "", "", "c.mp3" }, 3));
    EXPECT_EQ(c->keywordSearch(KEY_SCH, "blue", 0), (QdxController::IdList { 1, 2 }));
    // An entry that is not there is not deleted: false, as for any key.
    EXPECT_FALSE(c->deleteKeywords(KEY_SCH, Texts { "order", "blue", "x", "", "", "", "", "c.mp3" }, 3));
    c->closeWorkspace();
}

// A query's words, each once: a word repeated (a pasted text, a word typed
// twice) is searched once instead of once for every time it appears, which
// made a text of a few words pasted over and over thousands of searches.
TEST(KeywordQueryWords, EachWordOnceInTheOrderOfItsFirstAppearance)
{
    struct Case
    {
        juce::String query;
        juce::StringArray expected;
    };
    const juce::String many = juce::String::repeatedString(" .a , .a ,", 2000) + "\t\t";
    const Case cases[] = {
        { "blue", { "blue" } },
        { "blue blue", { "blue" } },
        { "  monday   new  monday ", { "monday", "new" } },
        { "b a b a c a", { "b", "a", "c" } },
        { "Blue blue BLUE", { "Blue", "blue", "BLUE" } }, // the query comes lower-cased: cases differ here
        { "blue blues blue", { "blue", "blues" } },
        { many, { ".a", ",", ",\t\t" } },
        { "   ", {} },
        { "", {} },
    };
    for (const auto& k : cases)
        EXPECT_EQ(QdxController::keywordQueryWords(k.query), k.expected) << k.query.substring(0, 40);
}

TEST_F(ControllerTest, IntersectionKeepsTheOrderOfTheFirstList)
{
    auto c = makeLibrary();
    using L = QdxController::IdList;
    struct Case
    {
        L first, second, expected;
    };
    const Case cases[] = {
        { { 5, 1, 9, 3 }, { 3, 5, 7 }, { 5, 3 } },
        { { 1, 2 }, {}, {} },
        { {}, { 1, 2 }, {} },
        { { 999999, 1000000, 4000000000u, 7 }, { 4000000000u, 1000000, 999999 }, { 999999, 1000000, 4000000000u } },
    };
    for (const auto& k : cases)
        EXPECT_EQ(c->intersectIds(k.first, k.second), k.expected);
    // Nothing of one intersection is left for the next.
    EXPECT_EQ(c->intersectIds({ 5, 3, 999999 }, { 1 }), L {});
    c->closeWorkspace();
}

// Ordering ids by an index keeps those asked for that the index holds, in
// its order, however large they are: ids beyond the flag table are told
// apart as the others are, whether asked for or only in the index, and
// nothing of one ordering is left for the next. Without a workspace or a
// name there is no index to order by, logged as one that did not open.
TEST_F(ControllerTest, OrderingByAnIndexKeepsTheIdsAskedForWhateverTheirSize)
{
    auto c = makeLibrary();
    const char* titles = name(QdxIndexId::TTL_UNQ_SRT);
    const std::pair<const char*, uint32_t> rows[] = {
        { "a", 4000000000u }, { "b", 7 }, { "c", 1000000 }, { "d", 2500000 }, { "e", 999999 }, { "f", 3 },
    };
    for (const auto& [text, id] : rows)
        ASSERT_TRUE(c->insertKey(titles, text, id));
    using L = QdxController::IdList;
    const struct
    {
        L asked, expected;
    } cases[] = {
        { { 7, 4000000000u, 999999, 1000000, 42 }, { 4000000000u, 7, 1000000, 999999 } },
        { { 3, 7 }, { 7, 3 } },
        { { 2500000, 5000000, 3 }, { 2500000, 3 } },
        { { 4000000000u }, { 4000000000u } },
    };
    for (const auto& k : cases)
        EXPECT_EQ(c->orderIdsByIndex(titles, k.asked), k.expected);

    c->clearLastError();
    EXPECT_TRUE(c->orderIdsByIndex(nullptr, { 7 }).empty());
    EXPECT_EQ(c->getLastErrorCode(), QdxController::kIndexNotOpened);
    ASSERT_EQ(c->closeWorkspace(), 0);
    c->clearLastError();
    EXPECT_TRUE(c->orderIdsByIndex(titles, { 7 }).empty());
    EXPECT_EQ(c->getLastErrorCode(), QdxController::kIndexNotOpened);
}

TEST_F(ControllerTest, SortByAttributeGroupsByCollatedValueThenTitle)
{
    auto c = makeLibrary();
    const char* genreMaster = name(QdxIndexId::GNR_MST);
    const char* genreSort = name(QdxIndexId::GNRSRT);
    const char* genreTable = name(QdxIndexId::GNR_TBL);
    const char* titles = name(QdxIndexId::TTL_SRT);

    // Genres: 1 "rock", 2 "Ambient", 3 "the Jazz" (collated: Ambient, Jazz, rock).
    for (const char* g : { "rock", "Ambient", "the Jazz" })
    {
        const auto id = c->insertSerialText(genreMaster, g);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(c->insertSortKey(genreSort, g, static_cast<uint32_t>(id)));
    }
    struct Track
    {
        uint32_t id;
        uint32_t genre;
        const char* title;
    };
    const Track tracks[] = { { 1, 1, "b" }, { 2, 2, "z" }, { 3, 1, "A" }, { 4, 3, "m" }, { 5, 2, "The Cat" }, { 6, 1, "c" } };
    for (const auto& t : tracks)
    {
        ASSERT_TRUE(c->insertTableRow(genreTable, t.genre, t.id));
        ASSERT_TRUE(c->insertSortKey(titles, t.title, t.id));
    }
    // Track 7 is in the table but has no title entry; track 8 in no table.
    ASSERT_TRUE(c->insertTableRow(genreTable, 3, 7));

    using L = QdxController::IdList;
    EXPECT_EQ(c->sortByAttribute({ 1, 2, 3, 4, 5, 6, 7, 8 }, genreTable, genreSort), (L { 5, 2, 4, 7, 3, 1, 6 }));
    EXPECT_EQ(c->sortByAttribute({ 6, 4 }, genreTable, genreSort), (L { 4, 6 }));
    // An earlier sort leaves no rank behind: after track 3 loses its title,
    // it follows the titled tracks of its genre.
    ASSERT_TRUE(c->deleteSortRowId(titles, 3));
    EXPECT_EQ(c->sortByAttribute({ 1, 3, 6 }, genreTable, genreSort), (L { 1, 6, 3 }));
    // Track ids from just past the rank table up to the largest are placed
    // by their titles as the others are.
    for (const auto& t : { Track { 1000001, 2, "Aa" }, Track { 4000000000u, 2, "d" }, Track { 1000000, 2, "zz" } })
    {
        ASSERT_TRUE(c->insertTableRow(genreTable, t.genre, t.id));
        ASSERT_TRUE(c->insertSortKey(titles, t.title, t.id));
    }
    EXPECT_EQ(c->sortByAttribute({ 2, 5, 1000000, 1000001, 4000000000u }, genreTable, genreSort),
              (L { 1000001, 5, 4000000000u, 2, 1000000 }));
    c->closeWorkspace();
}
} // namespace
