// Walks and counts over indexes of many blocks (the track list, the rows of a
// value, a sort, the track count) with one read failing, as on a device that
// returns an error for one block. A walk steps from block to block as it
// goes, so a read can fail after some rows were met: the answer must then be
// empty, with the failure logged, never the rows met so far given as the
// whole answer (which looks like a smaller library, and makes a value whose
// rows lie further on look unused). A count whose read failed is logged as
// well, so that it is not taken (and kept) for a count of 0.
#include "FaultSweepSupport.h"

#include <gtest/gtest.h>

#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace faultsweep;

constexpr uint32_t kTracks = 20000;
constexpr uint32_t kValues = 50;

const char* const kMaster = "ALL_MST";   // one text per track, keys 1..kTracks
const char* const kTable = "ATT_TBL";    // value id -> track ids
const char* const kValueSort = "ATT_SRT"; // value text -> value id
const char* const kSame = "SAM_SRT";     // one text filed for every track

juce::String title(uint32_t t) { return "title " + juce::String(kTracks + 1 - t).paddedLeft('0', 6); }
juce::String valueText(uint32_t v) { return "value " + juce::String(kValues + 1 - v).paddedLeft('0', 3); }
uint32_t valueOf(uint32_t t) { return t % kValues + 1; }

std::string text(const QdxController::IdList& ids)
{
    std::string s;
    for (const auto id : ids)
        s += std::to_string(id) + " ";
    return s;
}

std::string countText(int count) { return count == 0 ? std::string() : std::to_string(count); }

class WalkReadFaultTest : public FaultSweepTest
{
protected:
    juce::String folderPrefix() const override { return "ordane-walkfault"; }

    void makeLibrary()
    {
        ASSERT_TRUE(root.createDirectory());
        QdxController c(workspacePathOf(root), false, false);
        ASSERT_TRUE(c.hasWorkspace());
        const char* titles = indexName(QdxIndexId::TTL_SRT);
        ASSERT_EQ(c.createMTreeIndex(kMaster), 0);
        ASSERT_EQ(c.createBTreeIndex(kTable, false), 0);
        ASSERT_EQ(c.createBTreeIndex(kValueSort, true), 0);
        ASSERT_EQ(c.createBTreeIndex(titles, true), 0);
        ASSERT_EQ(c.createBTreeIndex(kSame, true), 0);
        for (uint32_t v = 1; v <= kValues; ++v)
            ASSERT_TRUE(c.insertSortKey(kValueSort, valueText(v), v));
        for (uint32_t t = 1; t <= kTracks; ++t)
        {
            ASSERT_EQ(c.insertSerialText(kMaster, title(t)), static_cast<int64_t>(t));
            ASSERT_TRUE(c.insertTableRow(kTable, valueOf(t), t));
            ASSERT_TRUE(c.insertSortKey(titles, title(t), t));
            ASSERT_TRUE(c.insertSortKey(kSame, juce::String("same"), t));
        }
        ASSERT_EQ(c.closeWorkspace(), 0);
    }

    struct Case
    {
        const char* what;
        std::function<std::string(QdxController&)> ask;
        std::string expected;
    };

    // Asks the question once with every read working, then once with each of
    // its reads failing alone: the answer is the expected one, or empty with
    // the failure logged.
    void sweepReads(const Case& k, int minimumReads)
    {
        int reads = 0;
        int partial = 0;
        for (int n = 0; n == 0 || n <= reads; ++n)
        {
            QdxController c(workspacePathOf(root), false, false);
            ASSERT_TRUE(c.hasWorkspace());
            const auto failuresBefore = c.getFailureCount();
            readInjection = ReadInjection {};
            readInjection.fault = n == 0 ? ReadFault::None : ReadFault::Only;
            readInjection.failAt = n;
            std::string got;
            {
                QuietStderr quiet;
                got = k.ask(c);
            }
            const bool failed = readInjection.failed != 0;
            if (n == 0)
                reads = readInjection.reads;
            readInjection = ReadInjection {};
            const bool logged = c.getFailureCount() != failuresBefore;
            if (n == 0)
            {
                EXPECT_EQ(got, k.expected) << k.what;
                EXPECT_FALSE(logged) << k.what;
            }
            else if (got != k.expected)
            {
                partial += got.empty() ? 0 : 1;
                EXPECT_TRUE(failed && got.empty() && logged)
                    << k.what << " with read " << n << " of " << reads << " failing gives "
                    << (got.empty() ? "nothing" : "part of the answer") << (logged ? "" : ", nothing logged");
            }
            EXPECT_EQ(c.closeWorkspace(), 0) << k.what;
        }
        // The question reads several blocks (a walk block after block): a
        // failure can come after part of the answer was met.
        EXPECT_GT(reads, minimumReads) << k.what;
        EXPECT_EQ(partial, 0) << k.what;
    }
};

TEST_F(WalkReadFaultTest, AWalkOrCountWhoseReadFailsGivesNoAnswerAndLogsTheFailure)
{
    makeLibrary();
    const char* titles = indexName(QdxIndexId::TTL_SRT);
    QdxController::IdList everyTrack, byTitle, everyOther;
    for (uint32_t t = 1; t <= kTracks; ++t)
    {
        everyTrack.push_back(t);
        byTitle.push_back(kTracks + 1 - t);
        if (t % 2 == 0)
            everyOther.push_back(t);
    }
    // By value text (value kValues first), then by title within a value.
    QdxController::IdList byValue;
    for (uint32_t v = kValues; v >= 1; --v)
        for (uint32_t t = kTracks; t >= 1; --t)
            if (valueOf(t) == v && t % 2 == 0)
                byValue.push_back(t);
    QdxController::IdList ofValue7;
    for (uint32_t t = 1; t <= kTracks; ++t)
        if (valueOf(t) == 7)
            ofValue7.push_back(t);
    QdxController::IdList everyOtherByTitle;
    for (const auto t : byTitle)
        if (t % 2 == 0)
            everyOtherByTitle.push_back(t);
    juce::StringArray titleTexts;
    for (const auto t : byTitle)
        titleTexts.add(title(t));

    const Case cases[] = {
        { "the keys of a master", [](QdxController& c) { return text(c.getAllKeys(kMaster)); }, text(everyTrack) },
        { "the rows of a sort index", [&](QdxController& c) { return text(c.getAllRowIds(titles)); }, text(byTitle) },
        { "the rows of a value", [](QdxController& c) { return text(c.getRowIdsByKey(kTable, 7)); }, text(ofValue7) },
        { "the rows of a text", [](QdxController& c) { return text(c.getRowIdsByText(kSame, "same")); },
          text(everyTrack) },
        { "the texts of a sort index",
          [&](QdxController& c) { return c.getAllTextKeys(titles).joinIntoString("|").toStdString(); },
          titleTexts.joinIntoString("|").toStdString() },
        { "ids in the order of an index", [&](QdxController& c) { return text(c.orderIdsByIndex(titles, everyOther)); },
          text(everyOtherByTitle) },
        // A count of 0 is the empty answer of a count.
        { "the count of a master", [](QdxController& c) { return countText(c.countAll(kMaster)); },
          std::to_string(kTracks) },
        { "the count of a sort index", [&](QdxController& c) { return countText(c.countAll(titles)); },
          std::to_string(kTracks) },
        { "the count of a value", [](QdxController& c) { return countText(c.countByKey(kTable, 7)); },
          std::to_string(kTracks / kValues) },
        { "ids sorted by a value",
          [&](QdxController& c) { return text(c.sortByAttribute(everyOther, kTable, kValueSort)); }, text(byValue) },
    };
    for (const auto& k : cases)
        sweepReads(k, 3);
}

// A read of one record of a master: one whose read fails is told from a key
// the master does not hold by the failure logged, and an absent key is no
// failure.
TEST_F(WalkReadFaultTest, ARecordReadThatFailsIsLoggedAndAnAbsentKeyIsNot)
{
    makeLibrary();
    const auto textOf = [](const juce::MemoryBlock& b) { return decodeText(b.getData(), b.getSize()).toStdString(); };
    const auto yes = [](bool b) { return std::string(b ? "yes" : ""); };
    const std::string expected = title(15000).toStdString();
    const Case cases[] = {
        { "a record", [&](QdxController& c) { return textOf(c.readRecord(kMaster, 15000)); }, expected },
        { "a record, direct", [&](QdxController& c) { return textOf(c.readMasterRecord(kMaster, 15000)); }, expected },
        { "a text", [](QdxController& c) { return c.readText(kMaster, 15000).toStdString(); }, expected },
        { "a text, direct", [](QdxController& c) { return c.readMasterText(kMaster, 15000).toStdString(); }, expected },
        { "whether a record is there", [&](QdxController& c) { return yes(c.recordExists(kMaster, 15000)); }, "yes" },
        { "a record in a walk",
          [&](QdxController& c) {
              if (!c.openCurrentIndex(kMaster))
                  return std::string();
              const auto record = c.readCurrentIndexRecord(15000);
              c.closeCurrentIndex();
              return textOf(record);
          },
          expected },
        { "an absent record", [&](QdxController& c) { return textOf(c.readRecord(kMaster, kTracks + 1)); }, "" },
        { "an absent record, direct",
          [&](QdxController& c) { return textOf(c.readMasterRecord(kMaster, kTracks + 1)); }, "" },
        { "whether an absent record is there",
          [&](QdxController& c) { return yes(c.recordExists(kMaster, kTracks + 1)); }, "" },
    };
    for (const auto& k : cases)
        sweepReads(k, 1);
}
} // namespace
