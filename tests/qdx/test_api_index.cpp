// Indexes through the public interface of libqdx.so: the definition checks
// of qdx_cre_idx, the catalogue seen through qdx_get_ixl / qdx_get_ixi (also
// after the workspace is closed and opened again), drop and clear, the rules
// of qdx_set_sfn, and inserts and deletes on plain B-tree indexes with their
// error codes, caller convert and compare functions included. The contents
// of the trees are checked by test_index_btree.cpp, which walks them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "support/QdxWorkspaceTest.h"

namespace fs = std::filesystem;

namespace
{
// Builds a definition from plain ints. The argument order differs from what a reader may expect:
// the row-id width comes before the unique flag, and the overflow store is last. So
// def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 1) is a 4-byte row id, not unique, no string length,
// overflow store 1. Each value is narrowed to 16 bits without a check.
QdxIndexInfo def(int type, int dataType, int rowidWidth = 4, int unique = 0, int stringLength = 0,
                 int overflowStore = 0)
{
    // Value-initialised so that a field not assigned below, such as reserved, is 0.
    QdxIndexInfo d{};
    d.type = static_cast<int16_t>(type);
    d.unique = static_cast<int16_t>(unique);
    d.rowid_width = static_cast<int16_t>(rowidWidth);
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = static_cast<int16_t>(stringLength);
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

// The names of a workspace's indexes as qdx_get_ixl writes them.
std::vector<std::string> listNames(QdxWorkspace* ws)
{
    // Room for 256 names of 31 characters plus a terminator, the largest list these tests can
    // build. The non-zero fill makes a name written without its terminator show up with extra
    // characters instead of looking right by luck.
    std::vector<char> buffer(256 * 32, '\x7f');
    // Starts below 0, so a failed call that leaves it alone gives an empty list instead of parsing
    // the fill bytes.
    int count = -1;
    EXPECT_EQ(qdx_get_ixl(ws, buffer.data(), &count), 0) << qdx_get_err();
    std::vector<std::string> names;
    size_t at = 0;
    for (int i = 0; i < count && at < buffer.size(); ++i)
    {
        names.emplace_back(buffer.data() + at);
        // The names lie back to back, each ended by a zero byte: after "hi" at offset 0 the next
        // name starts at offset 3.
        at += names.back().size() + 1;
    }
    return names;
}

// Inserts one key and returns the library's result, 0 or -1. The key travels in an array closed by
// a null pointer, so a null key here would look like an array without keys.
int ins(QdxIndex* idx, const void* key, const void* rowid)
{
    const void* keys[] = {key, nullptr};
    return qdx_ins_dat(idx, keys, rowid, 0);
}

// Counterpart of ins() for deletes. The row id is handed on as it is, and null has a meaning: it
// removes the key whatever row ids it has.
int del(QdxIndex* idx, const void* key, const void* rowid)
{
    const void* keys[] = {key, nullptr};
    return qdx_del_dat(idx, keys, rowid);
}

// Adds index helpers to the workspace fixture, whose ws_ holds the open workspace and whose path_
// is where it is opened again.
class ApiIndexTest : public qdxtest::WorkspaceTest
{
protected:
    ApiIndexTest() : WorkspaceTest("qdx_api_idx_") {}

    // Closes and opens the same workspace, so that what follows is read from storage. Index
    // handles opened before the call must not be used after it. An ASSERT here leaves only this
    // helper; a test that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
    void reopen()
    {
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    // Uses EXPECT because the ASSERT macros need a function returning void. A failure therefore
    // comes back as a null handle, which the calling test has to check before using it.
    QdxIndex* createAndOpen(const char* name, const QdxIndexInfo& d)
    {
        EXPECT_EQ(qdx_cre_idx(ws_, name, &d), 0) << name << " " << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        EXPECT_NE(idx, nullptr) << name << " " << qdx_get_err();
        return idx;
    }
};

// Each refusal is checked by its return value and error code, and the listing afterwards proves
// that no refused call left an entry behind.
TEST_F(ApiIndexTest, DefinitionChecksRefuseAndCreateNothing)
{
    const QdxIndexInfo good = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32);
    ASSERT_EQ(qdx_cre_idx(ws_, "taken", &good), 0) << qdx_get_err();

    // The two names straddle the limit: 31 characters are accepted further down, 32 are refused
    // with 150003.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    struct Case
    {
        const char* what;
        const char* name;
        QdxIndexInfo info;
        int code;
    };
    // Some rows break two rules at once and so pin the order of the checks. Type -1 with width 3
    // gives 180006, so the index type comes before the width; data type 99 with width 16 gives
    // 180007, so the width comes before the data type. The "taken" row uses a different definition
    // from the existing index, which shows that the name alone makes the clash. 0x0300 has a low
    // byte of 0 and is refused just as data type 0 is.
    const Case cases[] = {
        {"row-id width 3", "a", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 3), 180007},
        {"row-id width 0 of a Z-order", "a", def(QDX_IDX_ZORDER, QDX_DT_POINT, 0), 180007},
        {"width checked before the type", "a", def(QDX_IDX_BTREE, 99, 16), 180007},
        {"type 6", "a", def(6, QDX_DT_I32), 180006},
        {"type -1", "a", def(-1, QDX_DT_I32, 3), 180006},
        {"data type 0", "a", def(QDX_IDX_BTREE, 0), 180008},
        {"data type 16", "a", def(QDX_IDX_BTREE, 16), 180008},
        {"high byte alone", "a", def(QDX_IDX_BTREE, 0x0300), 180008},
        {"overflow store 2", "a", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 2), 180014},
        {"empty name", "", good, 150002},
        {"32-byte name", name32.c_str(), good, 150003},
        {"name exists", "taken", def(QDX_IDX_BTREE, QDX_DT_DOUBLE), 150004},
        {"character varchar in a B-tree", "a", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_CHAR_VARCHAR, 4, 0, 10), 150005},
        {"serial in a B-tree", "a", def(QDX_IDX_BTREE, QDX_DT_SERIAL), 150005},
        {"varchar of 513 characters", "a", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 513), 150013},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Most rows share the name "a". That works only while every creation fails, since a
        // success would put "a" into the listing checked below.
        EXPECT_EQ(qdx_cre_idx(ws_, c.name, &c.info), -1);
        EXPECT_EQ(qdx_get_err(), c.code);
    }
    // Each pointer argument is left out in turn while the other two are valid, so one check cannot
    // hide another.
    EXPECT_EQ(qdx_cre_idx(nullptr, "a", &good), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(qdx_cre_idx(ws_, nullptr, &good), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(qdx_cre_idx(ws_, "a", nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(listNames(ws_), std::vector<std::string>{"taken"});

    // The edges that are accepted: a 31-byte name, a 512-character varchar,
    // the high byte of the data type.
    EXPECT_EQ(qdx_cre_idx(ws_, name31.c_str(), &good), 0) << qdx_get_err();
    const QdxIndexInfo longest = def(QDX_IDX_BTREE, QDX_DT_BYTE_VARCHAR, 8, 0, 512, 1);
    EXPECT_EQ(qdx_cre_idx(ws_, "v512", &longest), 0) << qdx_get_err();
    // The low byte selects the data type and the high byte is accepted with it, unlike 0x0300
    // above, where the low byte is 0.
    const QdxIndexInfo highByte = def(QDX_IDX_BTREE, 0x0700 | QDX_DT_UI16, 2);
    EXPECT_EQ(qdx_cre_idx(ws_, "hi", &highByte), 0) << qdx_get_err();
    EXPECT_EQ(listNames(ws_), (std::vector<std::string>{"hi", name31, "taken", "v512"}));
}

// Fills the catalogue to its limit, then checks that the limit counts the indexes that exist now
// and not those ever created: one drop allows one more creation.
TEST_F(ApiIndexTest, AtMost256Indexes)
{
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32);
    std::set<std::string> expected;
    for (int i = 0; i < 256; ++i)
    {
        const std::string name = "ix" + std::to_string(i);
        ASSERT_EQ(qdx_cre_idx(ws_, name.c_str(), &d), 0) << i << " " << qdx_get_err();
        expected.insert(name);
    }
    EXPECT_EQ(qdx_cre_idx(ws_, "one_more", &d), -1);
    EXPECT_EQ(qdx_get_err(), 150001);
    int count = 0;
    // A null buffer asks for the count alone.
    ASSERT_EQ(qdx_get_ixl(ws_, nullptr, &count), 0);
    EXPECT_EQ(count, 256);

    // The limit holds across a reopen, and a drop makes room again.
    reopen();
    EXPECT_EQ(qdx_cre_idx(ws_, "one_more", &d), -1);
    EXPECT_EQ(qdx_get_err(), 150001);
    ASSERT_EQ(qdx_del_idx(ws_, "ix17"), 0) << qdx_get_err();
    expected.erase("ix17");
    ASSERT_EQ(qdx_cre_idx(ws_, "one_more", &d), 0) << qdx_get_err();
    expected.insert("one_more");
    const std::vector<std::string> names = listNames(ws_);
    // Comparing as sets reports missing or extra names regardless of their order; the order has
    // its own check below.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // Listed in byte order.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// A counters block whose index counter stands at the largest number (a
// damaged block 2) leaves no number for a new index: the creation is refused
// and the workspace still opens, instead of numbering the index past the
// largest int and storing a counter below the count.
TEST_F(ApiIndexTest, NoIndexIsNumberedPastTheLargestCounter)
{
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32);
    ASSERT_EQ(qdx_cre_idx(ws_, "first", &d), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
    // The handle is dead after the close. Clearing it keeps a failed assertion in the block below
    // from leaving a stale pointer in the fixture.
    ws_ = nullptr;
    {
        // Block 2 (4096-byte blocks): count 1, counter 0x7FFFFFFF.
        std::fstream f(fs::path(path_) / "0.qdx", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.is_open());
        // Two 32-bit numbers, low byte first: 1, 0, 0, 0 is the count 1, and FF FF FF 7F is
        // 0x7FFFFFFF.
        const unsigned char counters[8] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
        // Blocks are numbered from 0, so block 2 starts at byte 8192. The stream was opened for
        // reading and writing without truncation, which keeps the rest of the contents.
        f.seekp(2 * 4096);
        f.write(reinterpret_cast<const char*>(counters), sizeof counters);
        ASSERT_TRUE(f.good());
    }
    // The inner scope has ended, so the stream is flushed and closed before the library reads the
    // block.
    ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
    ASSERT_NE(ws_, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_cre_idx(ws_, "second", &d), -1);
    // The same code as for a full catalogue, although only one index exists here.
    EXPECT_EQ(qdx_get_err(), 150001);
    // The refused creation must not have changed the stored counters in a way that stops the next
    // open.
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(listNames(ws_), std::vector<std::string>{"first"});
}

// A counters block whose index count is below the catalogue's entries (a
// damaged block 2) still lets every index be dropped: the count stops at 0
// instead of going below it, which no open accepts, and the numbers of new
// indexes still follow the counter.
TEST_F(ApiIndexTest, DropsPastADamagedCountKeepTheWorkspaceOpenable)
{
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32);
    ASSERT_EQ(qdx_cre_idx(ws_, "first", &d), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cre_idx(ws_, "second", &d), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
    // Cleared for the same reason as in the test above: the block below can leave the test early.
    ws_ = nullptr;
    {
        // Block 2 (4096-byte blocks): count 1, counter 2.
        std::fstream f(fs::path(path_) / "0.qdx", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.is_open());
        // The count says 1 while the catalogue holds two entries; the counter 2 matches the two
        // creations.
        const unsigned char counters[8] = {1, 0, 0, 0, 2, 0, 0, 0};
        f.seekp(2 * 4096);
        f.write(reinterpret_cast<const char*>(counters), sizeof counters);
        ASSERT_TRUE(f.good());
    }
    ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
    ASSERT_NE(ws_, nullptr) << qdx_get_err();
    // This drop takes the count from 1 to 0. The next one finds an index still listed with the
    // count already at 0, which is the case under test.
    EXPECT_EQ(qdx_del_idx(ws_, "first"), 0) << qdx_get_err();
    EXPECT_EQ(qdx_del_idx(ws_, "second"), 0) << qdx_get_err();
    // Opening again reads back the counters as the two drops stored them.
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_TRUE(listNames(ws_).empty());
    // The second reopen below shows that a creation after those drops also leaves counters that an
    // open accepts, with the new index in the catalogue.
    ASSERT_EQ(qdx_cre_idx(ws_, "third", &d), 0) << qdx_get_err();
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(listNames(ws_), std::vector<std::string>{"third"});
}

// Creates definitions of several kinds and reads each one back twice, first in the workspace that
// created them and then after a reopen, so that what is kept in memory and what is stored must
// agree.
TEST_F(ApiIndexTest, ListAndDefinitionsRoundTrip)
{
    // An empty workspace lists nothing and leaves the buffer alone.
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int count = -1;
    ASSERT_EQ(qdx_get_ixl(ws_, untouched, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(untouched[0], 'x');

    struct Case
    {
        const char* name;
        QdxIndexInfo given;
        int reportedType;  // -1: the type field is not written
        int reportedLength;
    };
    // The expected type is -1 wherever the unique flag is not 0, for both index types, and a flag
    // of 7 acts like 1. The high byte 0x2A of a data type must come back unchanged.
    const Case cases[] = {
        {"unique", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4, 0), QDX_IDX_UNIQUE_BTREE, 0},
        {"unique_flagged", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_DATE, 2, 1), -1, 0},
        {"dups", def(QDX_IDX_BTREE, QDX_DT_DOUBLE, 8, 0, 0, 1), QDX_IDX_BTREE, 0},
        {"dups_flagged", def(QDX_IDX_BTREE, QDX_DT_TIMESTAMP, 4, 7), -1, 0},
        {"Text", def(QDX_IDX_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 40), QDX_IDX_BTREE, 40},
        // A string length given for a fixed-size type is not kept.
        {"a", def(QDX_IDX_UNIQUE_BTREE, 0x2A00 | QDX_DT_UI32, 8, 0, 77), QDX_IDX_UNIQUE_BTREE, 0},
    };
    for (const Case& c : cases) ASSERT_EQ(qdx_cre_idx(ws_, c.name, &c.given), 0) << c.name << qdx_get_err();

    // Round 0 reads the catalogue as created; the reopen at the end of the body makes round 1 read
    // the stored one.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "open" : "after reopen");
        // Capitals sort before small letters in byte order, so "Text" comes ahead of "a".
        EXPECT_EQ(listNames(ws_),
                  (std::vector<std::string>{"Text", "a", "dups", "dups_flagged", "unique", "unique_flagged"}));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            QdxIndexInfo got;
            // Fills the result with a pattern, so a field the call fails to write reads 0x1111 and
            // not a believable 0.
            std::memset(&got, 0x11, sizeof got);
            // 99 marks the type field: if it is still there after the call, the field was not
            // written.
            got.type = 99;
            ASSERT_EQ(qdx_get_ixi(ws_, c.name, &got), 0) << qdx_get_err();
            EXPECT_EQ(got.type, c.reportedType < 0 ? 99 : c.reportedType);
            EXPECT_EQ(got.reserved, 0);
            // The flag reads 0 even for definitions created with 1 or 7. A caller can notice a
            // flagged index only by the type field being left alone.
            EXPECT_EQ(got.unique, 0);
            EXPECT_EQ(got.rowid_width, c.given.rowid_width);
            EXPECT_EQ(got.data_type, c.given.data_type);
            // The length 77 given with a fixed-size type reads back as 0, while the varchar keeps
            // its 40.
            EXPECT_EQ(got.string_length, c.reportedLength);
            EXPECT_EQ(got.overflow_store, c.given.overflow_store);
        }
        QdxIndexInfo got{};
        EXPECT_EQ(qdx_get_ixi(ws_, "absent", &got), -1);
        EXPECT_EQ(qdx_get_err(), 150011);
        reopen();
    }
}

// Follows one index through its life. Its contents are probed by return codes alone: a repeated
// insert giving 150017 shows that the key is there, a delete giving 150012 that it is not.
TEST_F(ApiIndexTest, OpenCloseDropAndClear)
{
    const int32_t key = 42, rowid = 7;
    QdxIndex* idx = createAndOpen("ix", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32));
    ASSERT_NE(idx, nullptr);
    ASSERT_EQ(ins(idx, &key, &rowid), 0) << qdx_get_err();
    EXPECT_EQ(ins(idx, &key, &rowid), -1);
    EXPECT_EQ(qdx_get_err(), 150017);
    // The handle is closed before the index is cleared and dropped by name.
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    EXPECT_EQ(qdx_opn_idx(ws_, "nope", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 150011);
    EXPECT_EQ(qdx_clr_idx(ws_, "nope"), -1);
    EXPECT_EQ(qdx_get_err(), 150011);
    EXPECT_EQ(qdx_del_idx(ws_, "nope"), -1);
    EXPECT_EQ(qdx_get_err(), 150011);

    // Clear keeps the index but forgets its keys.
    ASSERT_EQ(qdx_clr_idx(ws_, "ix"), 0) << qdx_get_err();
    idx = qdx_opn_idx(ws_, "ix", 1);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    // The pair inserted before the clear is no longer found, and the insert below succeeds where a
    // surviving key would have given 150017.
    EXPECT_EQ(del(idx, &key, &rowid), -1);
    EXPECT_EQ(qdx_get_err(), 150012);
    ASSERT_EQ(ins(idx, &key, &rowid), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    // Drop removes it; an index of the same name made afterwards is empty.
    ASSERT_EQ(qdx_del_idx(ws_, "ix"), 0) << qdx_get_err();
    EXPECT_TRUE(listNames(ws_).empty());
    QdxIndexInfo got{};
    EXPECT_EQ(qdx_get_ixi(ws_, "ix", &got), -1);
    EXPECT_EQ(qdx_get_err(), 150011);
    EXPECT_EQ(qdx_opn_idx(ws_, "ix", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 150011);
    idx = createAndOpen("ix", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32));
    ASSERT_NE(idx, nullptr);
    // Had the dropped tree come back under its old name, this insert would fail with 150017.
    EXPECT_EQ(ins(idx, &key, &rowid), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    EXPECT_EQ(qdx_cls_idx(nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(qdx_opn_idx(ws_, nullptr, 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(qdx_del_idx(nullptr, "ix"), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    EXPECT_EQ(qdx_clr_idx(ws_, nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
}

// Leaves both indexes open while the workspace is closed, so the workspace close alone has to
// write their data and release them.
TEST_F(ApiIndexTest, ClosingTheWorkspaceClosesItsIndexesAndKeepsTheirData)
{
    QdxIndex* a = createAndOpen("a", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32));
    QdxIndex* b = createAndOpen("b", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 1));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // 2000 keys of 4 bytes with 4-byte row ids make 16000 bytes, more than one 4096-byte block can
    // hold, so each tree spans several blocks.
    for (int32_t k = 0; k < 2000; ++k)
    {
        const int32_t r = k + 1;
        ASSERT_EQ(ins(a, &k, &r), 0) << k << " " << qdx_get_err();
        ASSERT_EQ(ins(b, &k, &r), 0) << k << " " << qdx_get_err();
    }
    // Both indexes are still open here.
    ASSERT_NO_FATAL_FAILURE(reopen());
    // The old pointers ended with the workspace and are replaced before any use.
    a = qdx_opn_idx(ws_, "a", 0);
    b = qdx_opn_idx(ws_, "b", 0);
    ASSERT_TRUE(a != nullptr && b != nullptr) << qdx_get_err();
    // Samples 21 keys, 0 to 1940 in steps of 97. Both indexes refuse duplicates, so 150017 proves
    // that the key survived.
    for (int32_t k = 0; k < 2000; k += 97)
    {
        const int32_t r = k + 1;
        EXPECT_EQ(ins(a, &k, &r), -1) << k;
        EXPECT_EQ(qdx_get_err(), 150017);
        EXPECT_EQ(ins(b, &k, &r), -1) << k;
        EXPECT_EQ(qdx_get_err(), 150017);
    }
    EXPECT_EQ(qdx_cls_idx(a), 0);
    EXPECT_EQ(qdx_cls_idx(b), 0);
}

TEST_F(ApiIndexTest, UniqueAndDuplicateKeys)
{
    struct Case
    {
        const char* name;
        QdxIndexInfo info;
        bool keepsDuplicates;
    };
    // Duplicates are kept only by QDX_IDX_BTREE with a unique flag of 0, with either overflow
    // store. The flag on QDX_IDX_BTREE makes it refuse them, and QDX_IDX_UNIQUE_BTREE refuses them
    // with or without it.
    const Case cases[] = {
        {"type0", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4, 0), false},
        {"type0_flag", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4, 1), false},
        {"type1_flag", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 1), false},
        {"type1_chain", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 0), true},
        {"type1_tree", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 1), true},
    };
    const int32_t k1 = 10, k2 = 20, absent = 30;
    const int32_t r1 = 1, r2 = 2, r3 = 3;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QdxIndex* idx = createAndOpen(c.name, c.info);
        ASSERT_NE(idx, nullptr);
        ASSERT_EQ(ins(idx, &k1, &r1), 0) << qdx_get_err();
        ASSERT_EQ(ins(idx, &k2, &r2), 0) << qdx_get_err();
        EXPECT_EQ(del(idx, &absent, &r1), -1);
        EXPECT_EQ(qdx_get_err(), 150012);
        if (c.keepsDuplicates)
        {
            // With the two inserts here k1 holds the row ids 1, 2 and 3.
            ASSERT_EQ(ins(idx, &k1, &r2), 0) << qdx_get_err();
            ASSERT_EQ(ins(idx, &k1, &r3), 0) << qdx_get_err();
            const int32_t notThere = 99;
            EXPECT_EQ(del(idx, &k1, &notThere), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
            // Removes one pair and leaves row ids 1 and 3, so the null delete that follows has
            // more than one to take away.
            ASSERT_EQ(del(idx, &k1, &r2), 0) << qdx_get_err();
            // A null row id removes the key with every row id it still has.
            ASSERT_EQ(del(idx, &k1, nullptr), 0) << qdx_get_err();
            EXPECT_EQ(del(idx, &k1, &r1), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
            EXPECT_EQ(del(idx, &k1, &r3), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
        }
        else
        {
            // The refused insert must leave the first row id in place, so the delete with r2 below
            // finds no such pair.
            EXPECT_EQ(ins(idx, &k1, &r2), -1);
            EXPECT_EQ(qdx_get_err(), 150017);
            // The key exists with another row id.
            EXPECT_EQ(del(idx, &k1, &r2), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
            ASSERT_EQ(del(idx, &k1, nullptr), 0) << qdx_get_err();
            EXPECT_EQ(del(idx, &k1, &r1), -1);
            EXPECT_EQ(qdx_get_err(), 150012);
            // With the key gone, the row id refused earlier is accepted.
            EXPECT_EQ(ins(idx, &k1, &r2), 0) << qdx_get_err();
        }
        // k2 was never touched.
        EXPECT_EQ(del(idx, &k2, &r2), 0) << qdx_get_err();
        EXPECT_EQ(qdx_cls_idx(idx), 0);
    }
}

// Runs calls that must fail against one open index and checks the code of each. None of them may
// store anything or harm the handle, which is used for a valid insert at the end.
TEST_F(ApiIndexTest, DataCallArgumentsAndKindRefusals)
{
    QdxIndex* idx = createAndOpen("ix", def(QDX_IDX_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 5));
    ASSERT_NE(idx, nullptr);
    const int32_t r = 1;
    // An array whose first entry is null is a missing key, 150015; a null array is a missing
    // argument, 180005.
    const void* noKeys[] = {nullptr};
    const void* someKeys[] = {"k", nullptr};
    char chars[64];
    int count = 0;
    struct Case
    {
        const char* what;
        // The calls are stored and run later in the loop. They capture the locals by reference, so
        // those have to outlive the table.
        std::function<int()> call;
        int code;
    };
    const Case cases[] = {
        {"insert without index", [&] { return qdx_ins_dat(nullptr, someKeys, &r, 0); }, 180005},
        {"insert without keys", [&] { return qdx_ins_dat(idx, nullptr, &r, 0); }, 180005},
        {"insert without value", [&] { return ins(idx, "k", nullptr); }, 180005},
        {"insert of a missing key", [&] { return qdx_ins_dat(idx, noKeys, &r, 0); }, 150015},
        {"insert of 6 characters", [&] { return ins(idx, "sixsix", &r); }, 150013},
        {"delete without keys", [&] { return qdx_del_dat(idx, nullptr, &r); }, 180005},
        {"delete of a missing key", [&] { return qdx_del_dat(idx, noKeys, &r); }, 150015},
        {"delete of 6 characters", [&] { return del(idx, "sixsix", &r); }, 150013},
        {"delete ids without ids", [&] { return qdx_del_ids(idx, nullptr, 1); }, 180005},
        {"delete ids without index", [&] { return qdx_del_ids(nullptr, nullptr, 0); }, 180005},
        {"metadata update without record", [&] { return qdx_upd_mtd(idx, someKeys, nullptr, 4); }, 180005},
        {"metadata update on a B-tree", [&] { return qdx_upd_mtd(idx, someKeys, &r, 4); }, 180011},
        {"metadata read on a B-tree", [&] { return qdx_get_mtd(idx, "k", nullptr, 0); }, 180104},
        {"key-trie search on a B-tree",
         [&] { return qdx_sch_ton(idx, nullptr, 'k', QDX_TON_RESTART, chars, &count) == nullptr ? -1 : 0; }, 180009},
        {"diagnostic dump of an open index", [&] { return qdx_dbg_idx(idx, 1, 1); }, 180011},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The key-trie search returns a pointer, so its row turns null into -1 to fit this shared
        // check.
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(qdx_get_err(), c.code);
    }
    // Five characters fit.
    EXPECT_EQ(ins(idx, "fivef", &r), 0) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// Deletes by row id across all keys, then checks every original pair through single deletes, the
// removed ones first.
TEST_F(ApiIndexTest, DeleteIdsRemovesEveryPairOfTheIds)
{
    QdxIndex* idx = createAndOpen("ix", def(QDX_IDX_BTREE, QDX_DT_I32, 8, 0, 0, 1));
    ASSERT_NE(idx, nullptr);
    // Row ids 1..5 under keys 0..99, each key with three of them.
    for (int32_t k = 0; k < 100; ++k)
        for (int j = 0; j < 3; ++j)
        {
            // 64 bits wide because the index was created with 8-byte row ids. The three ids of a
            // key are distinct and wrap after 5: key 0 gets 1, 2, 3 and key 4 gets 5, 1, 2. Once 2
            // and 5 are removed, key 0 keeps 1 and 3, and key 4 keeps only 1.
            const int64_t r = 1 + (k + j) % 5;
            ASSERT_EQ(ins(idx, &k, &r), 0) << k << " " << qdx_get_err();
        }
    const int64_t gone1 = 2, gone2 = 5;
    const void* ids[] = {&gone1, &gone2};
    // The length of the list is passed as a number, so the array needs no closing null.
    ASSERT_EQ(qdx_del_ids(idx, ids, 2), 0) << qdx_get_err();
    // A count of 0 is a success, unlike a null list with a count of 1, which is refused with
    // 180005.
    EXPECT_EQ(qdx_del_ids(idx, ids, 0), 0) << qdx_get_err();
    // Every key kept one or two of its ids: a removed id is a missing pair
    // whether the key still has one id or several.
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t k = 0; k < 100; ++k)
            for (int j = 0; j < 3; ++j)
            {
                const int64_t r = 1 + (k + j) % 5;
                const bool gone = r == gone1 || r == gone2;
                // Pass 0 looks for the removed pairs while every key still has an id. Pass 1 then
                // deletes the rest, which proves they were kept. Doing both in one pass would
                // empty some keys before all their pairs were checked.
                if (pass == 0 && gone)
                {
                    EXPECT_EQ(del(idx, &k, &r), -1) << k << " " << r;
                    EXPECT_EQ(qdx_get_err(), 150012);
                }
                if (pass == 1 && !gone)
                {
                    EXPECT_EQ(del(idx, &k, &r), 0) << k << " " << r << " " << qdx_get_err();
                }
            }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// ---- caller key functions --------------------------------------------------------

std::vector<const void*> g_seenByCompare;
// The compare function has no argument for the test's own data, so the call count and the
// addresses seen are gathered in globals. They grow until a test clears them.
int g_compareCalls = 0;

// Orders zero-terminated keys without regard to ASCII case and records both addresses on every
// call. Returns -1, 0 or 1.
int caseBlindCompare(const QdxCharsetOps*, const void* a, const void* b)
{
    ++g_compareCalls;
    g_seenByCompare.push_back(a);
    g_seenByCompare.push_back(b);
    // Unsigned, because std::tolower is undefined for negative values other than EOF.
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (;; ++x, ++y)
    {
        const int cx = std::tolower(*x), cy = std::tolower(*y);
        // A key that ends first sorts first, as its 0 is below any other byte: "ab" comes before
        // "abc".
        if (cx != cy) return cx < cy ? -1 : 1;
        // The bytes are equal here, so a 0 means that both keys have ended.
        if (cx == 0) return 0;
    }
}

// Refuses keys beginning with "x"; turns every other key to capitals.
char g_converted[64];
// A null result refuses the key, and the tests see that as 150015. The capitals go to a global
// buffer because they are needed after the return; the next call overwrites them. Its 64 bytes are
// enough for the keys of at most 20 characters used with it.
const void* refuseXUpperRest(const QdxCharsetOps* row, const void* key)
{
    if (static_cast<const char*>(key)[0] == 'x') return nullptr;
    return row->ascii_small_to_capital(key, g_converted);
}

// Makes every key fail, so a test can tell whether the convert function is in force at all.
const void* refuseAll(const QdxCharsetOps*, const void*) { return nullptr; }

TEST_F(ApiIndexTest, SetFunctionsOnlyOnByteVarcharBTrees)
{
    QdxIndex* text = createAndOpen("text", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 20));
    QdxIndex* number = createAndOpen("number", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32));
    ASSERT_TRUE(text != nullptr && number != nullptr);

    EXPECT_EQ(qdx_set_sfn(nullptr, caseBlindCompare, nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180005);

    // Refused on an integer index, where neither function takes effect: keys
    // still go in as given, in the typed order.
    EXPECT_EQ(qdx_set_sfn(number, caseBlindCompare, refuseAll), -1);
    EXPECT_EQ(qdx_get_err(), 180011);
    const int32_t k = 5, r = 1;
    EXPECT_EQ(ins(number, &k, &r), 0) << qdx_get_err();
    EXPECT_EQ(del(number, &k, &r), 0) << qdx_get_err();

    // Accepted on a byte-varchar index; null functions restore the typed
    // compare and drop the convert.
    ASSERT_EQ(qdx_set_sfn(text, nullptr, refuseAll), 0) << qdx_get_err();
    EXPECT_EQ(ins(text, "abc", &r), -1);
    EXPECT_EQ(qdx_get_err(), 150015);
    // Clears the convert, so the same key "abc" that was just refused is accepted.
    ASSERT_EQ(qdx_set_sfn(text, nullptr, nullptr), 0) << qdx_get_err();
    EXPECT_EQ(ins(text, "abc", &r), 0) << qdx_get_err();
    const int32_t r2 = 2;
    EXPECT_EQ(ins(text, "ABC", &r2), 0) << qdx_get_err();  // another key under the typed compare

    EXPECT_EQ(qdx_cls_idx(text), 0);
    EXPECT_EQ(qdx_cls_idx(number), 0);
}

// Shows that the convert runs for inserts and deletes alike: a refused key fails both ways, and a
// delete finds its key in whatever case it is given.
TEST_F(ApiIndexTest, ConvertFunctionPreparesEveryKey)
{
    QdxIndex* idx = createAndOpen("ix", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 20));
    ASSERT_NE(idx, nullptr);
    ASSERT_EQ(qdx_set_sfn(idx, nullptr, refuseXUpperRest), 0) << qdx_get_err();
    const int32_t r1 = 1, r2 = 2;

    EXPECT_EQ(ins(idx, "xyz", &r1), -1);
    EXPECT_EQ(qdx_get_err(), 150015);
    EXPECT_EQ(del(idx, "xyz", &r1), -1);
    EXPECT_EQ(qdx_get_err(), 150015);

    // "abc" and "AbC" are one key once converted.
    ASSERT_EQ(ins(idx, "abc", &r1), 0) << qdx_get_err();
    // Both spellings become "ABC", so the unique index sees the same key twice.
    EXPECT_EQ(ins(idx, "AbC", &r2), -1);
    EXPECT_EQ(qdx_get_err(), 150017);
    // The caller's key is not changed by the conversion.
    char mine[] = "aBc";
    // Also converted to "ABC", which matches the pair stored with row id 1. This empties the index
    // before the convert is dropped.
    EXPECT_EQ(del(idx, mine, &r1), 0) << qdx_get_err();
    EXPECT_STREQ(mine, "aBc");

    // Without the convert, the stored capitals are a key of their own.
    ASSERT_EQ(qdx_set_sfn(idx, nullptr, nullptr), 0);
    // The index is empty here, so the two inserts are judged only against each other: "def" and
    // "DEF" differ in the typed order.
    ASSERT_EQ(ins(idx, "def", &r1), 0) << qdx_get_err();
    EXPECT_EQ(ins(idx, "DEF", &r2), 0) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// Checks that the caller's compare function is never handed the address of a key passed to an
// insert or delete, by recording the addresses on both sides.
TEST_F(ApiIndexTest, CallerCompareOnlySeesCopies)
{
    QdxIndex* idx = createAndOpen("ix", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 30));
    ASSERT_NE(idx, nullptr);
    // Set while the index is empty, so every stored key is ordered by this one compare.
    ASSERT_EQ(qdx_set_sfn(idx, caseBlindCompare, nullptr), 0) << qdx_get_err();
    g_seenByCompare.clear();
    g_compareCalls = 0;

    std::vector<std::string> keys;
    // 7919 and 1000 share no factor, so the 300 numbers are all different and come in scattered
    // order: 0, 919, 838, 757 and so on. No insert can clash, and the tree does not grow at one
    // end only.
    for (int i = 0; i < 300; ++i) keys.push_back("key number " + std::to_string(i * 7919 % 1000));
    // Addresses of the caller's own keys. The vector is complete before any address is taken, so
    // no string moves afterwards, and all of them live to the end of the test, so no other buffer
    // can share an address.
    std::set<const void*> mine;
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const int32_t r = static_cast<int32_t>(i + 1);
        ASSERT_EQ(ins(idx, keys[i].c_str(), &r), 0) << keys[i] << " " << qdx_get_err();
        mine.insert(keys[i].c_str());
    }
    // The compare is in force: another case of a stored key is the same key.
    std::string shouted = "KEY NUMBER 0";
    const int32_t r = 999;
    // Equals the first key, "key number 0", only when case is ignored; the typed compare would
    // have accepted it.
    EXPECT_EQ(ins(idx, shouted.c_str(), &r), -1);
    EXPECT_EQ(qdx_get_err(), 150017);
    mine.insert(shouted.c_str());
    const std::string mixed = "Key Number 0";
    mine.insert(mixed.c_str());
    // Row id 1 belongs to the first key, because the ids are i + 1.
    const int32_t first = 1;
    EXPECT_EQ(del(idx, mixed.c_str(), &first), 0) << qdx_get_err();

    // Without this the loop below would pass on an empty list, if the compare had not been called.
    ASSERT_GT(g_compareCalls, 300);
    for (const void* p : g_seenByCompare) EXPECT_EQ(mine.count(p), 0u);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}
} // namespace
