// Metadata indexes (kind 4) from the inside: the search slots the cursors
// drive (records delivered in key order, both directions, every search
// mode, a walk going on past a record that could not be read), the dump
// stream written and read back (serial keys numbered anew), the blocks a
// drop gives back, a damaged descriptor refused at open, and an update whose
// key cannot be filed under the record's new address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "btree.h"
#include "cache.h"
#include "catalog.h"
#include "dispatch.h"
#include "error.h"
#include "driver.h"
#include "fileset.h"
#include "heap.h"
#include "index_meta.h"
#include "kelta.h"
#include "qdx.h"
#include "tuning.h"
#include "workspace.h"
#include "support/QdxTestSupport.h"
#include "support/QdxWorkspaceTest.h"

using namespace qdx;

namespace fs = std::filesystem;

namespace
{
using Bytes = std::string;

QdxIndexInfo metaDef(int dataType, int stringLength = 0)
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_METADATA;
    d.rowid_width = 4;
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = static_cast<int16_t>(stringLength);
    return d;
}

int insert(QdxIndex* idx, const void* key, const Bytes& record)
{
    const void* keys[] = {key, nullptr};
    return qdx_ins_dat(idx, keys, record.data(), static_cast<int>(record.size()));
}

Bytes u32(uint32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }

// A record that names its key and has a size of its own.
Bytes recordOf(uint32_t k) { return Bytes(static_cast<size_t>(1 + (k * 37) % 3000), static_cast<char>('a' + k % 26)); }

// Every (key, record) a search of a mode delivers, in delivery order.
using Rows = std::vector<std::pair<Bytes, Bytes>>;
Rows run(QdxIndex* idx, int mode, const void* b1, const void* b2, int direction, bool stringKeys)
{
    Rows rows;
    IndexSearch* s = index_search_new(idx);
    EXPECT_NE(s, nullptr) << qdx_get_err();
    if (s == nullptr) return rows;
    EXPECT_EQ(index_search_start(s, mode, b1, b2, nullptr), 0) << qdx_get_err();
    if (direction == 1)
    {
        EXPECT_EQ(index_search_reposition(s, 3), 0);
    }
    EXPECT_EQ(index_search_set_direction(s, direction), 0);
    for (;;)
    {
        const int r = index_search_next_key(s);
        EXPECT_GE(r, 0) << qdx_get_err();
        if (r != 1) break;
        char key[600];
        const int klen = index_search_get_key(s, key, sizeof key, 0);
        EXPECT_GT(klen, 0);
        const void* record = nullptr;
        int length = 0;
        EXPECT_EQ(index_search_next_rowid(s, &record, &length), 1) << qdx_get_err();
        if (record == nullptr) break;
        rows.emplace_back(stringKeys ? Bytes(key) : Bytes(key, static_cast<size_t>(klen)),
                          Bytes(static_cast<const char*>(record), static_cast<size_t>(length)));
        // One record per key.
        EXPECT_EQ(index_search_next_rowid(s, &record, &length), 0);
    }
    index_search_free(s);
    return rows;
}

// Block writes that reach the files (the "fio" driver's write, counted).
// While failHolding is set, a write of bytes that hold those 4 bytes fails.
// With readsFailAfter set, the first such failing write also makes every
// read fail from then on (a device that stops answering), until cleared.
std::atomic<int> driverWrites{0};
const uint32_t* failHolding = nullptr;
bool readsFailAfter = false;
bool readsFailing = false;
int countingWrite(int fd, const void* buffer, int count, int sync)
{
    ++driverWrites;
    if (failHolding != nullptr && count >= 4)
    {
        const auto* b = static_cast<const char*>(buffer);
        const auto* f = reinterpret_cast<const char*>(failHolding);
        if (std::search(b, b + count, f, f + 4) != b + count)
        {
            readsFailing = readsFailAfter;
            return -1;
        }
    }
    return f_write(fd, buffer, count, sync);
}

// Block reads from the files (the "fio" driver's read, counted). The read
// numbered failReadAt fails once (0: none fails); every read fails while
// readsFailing is set.
int driverReads = 0;
int failReadAt = 0;
int onceFailingRead(int fd, void* buffer, int count)
{
    if (++driverReads == failReadAt || readsFailing) return -1;
    return f_read(fd, buffer, count);
}

class IndexMetaTest : public qdxtest::WorkspaceTest
{
protected:
    IndexMetaTest() : WorkspaceTest("qdx_index_meta_") {}

    static void SetUpTestSuite()
    {
        FileDriverEntry e = qdxtest::makeFioDriver();
        e.write = countingWrite;
        e.read = onceFailingRead;
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void TearDown() override
    {
        failHolding = nullptr;
        failReadAt = 0;
        readsFailAfter = false;
        readsFailing = false;
        WorkspaceTest::TearDown();
        reset_tuning_table();
    }

    // The workspace opened anew with every block change written at once.
    void reopenWritingAtOnce()
    {
        set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    QdxIndex* createAndOpen(const char* name, const QdxIndexInfo& d)
    {
        EXPECT_EQ(qdx_cre_idx(ws_, name, &d), 0) << name << " " << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        EXPECT_NE(idx, nullptr) << name << " " << qdx_get_err();
        return idx;
    }

    // Closes the index and the workspace, and opens both again (the
    // workspace with the given options): what the files hold, read anew.
    void reopen(QdxIndex*& idx, const QdxOption* options = nullptr)
    {
        ASSERT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), options, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        idx = qdx_opn_idx(ws_, "meta", 0);
        ASSERT_NE(idx, nullptr) << qdx_get_err();
    }

    // The workspace opened again with the smallest index-block cache, and in
    // it a metadata index of keys up to 500 bytes: with long keys its tree is
    // deeper than the cache, so a walk down it reads its path anew.
    static constexpr QdxOption smallestIndexCache[] = {{"QDX_CACHE_SIZE_IDB", "3"}, {nullptr, nullptr}};
    QdxIndex* openLongKeyIndexWithTheSmallestCache()
    {
        EXPECT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), smallestIndexCache, "fio");
        EXPECT_NE(ws_, nullptr) << qdx_get_err();
        return ws_ != nullptr ? createAndOpen("meta", metaDef(QDX_DT_BYTE_VARCHAR, 500)) : nullptr;
    }

    AllocRecord alloc(int kind)
    {
        AllocRecord a{};
        EXPECT_EQ(cache_flush_all(ws_->caches, false), 0) << qdx_get_err();
        EXPECT_EQ(fileset_read_alloc(ws_->fileSet, kind, &a), 0) << qdx_get_err();
        return a;
    }
};

// Keys 10, 20, ..., 100 and a few above 2^31, which must sort as unsigned.
TEST_F(IndexMetaTest, SearchModesDeliverTheRecordsInKeyOrder)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::vector<uint32_t> keys;
    for (uint32_t k = 100; k >= 10; k -= 10) keys.push_back(k);
    keys.push_back(0x80000000u);
    keys.push_back(0xFFFFFFF0u);
    for (uint32_t k : keys) ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();

    auto rowsOf = [](std::initializer_list<uint32_t> ks) {
        Rows r;
        for (uint32_t k : ks) r.emplace_back(u32(k), recordOf(k));
        return r;
    };
    const uint32_t k30 = 30, k50 = 50, k55 = 55, k60 = 60;
    struct Case
    {
        const char* what;
        int mode;
        const void* b1;
        const void* b2;
        Rows expected;
    };
    const Case cases[] = {
        {"all", BTS_ALL, nullptr, nullptr,
         rowsOf({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 0x80000000u, 0xFFFFFFF0u})},
        {"equal", BTS_EQUAL, &k50, nullptr, rowsOf({50})},
        {"equal, absent", BTS_EQUAL, &k55, nullptr, {}},
        {"less", BTS_LESS, &k30, nullptr, rowsOf({10, 20})},
        {"less or equal", BTS_LESS_EQUAL, &k30, nullptr, rowsOf({10, 20, 30})},
        {"greater", BTS_GREATER, &k60, nullptr, rowsOf({70, 80, 90, 100, 0x80000000u, 0xFFFFFFF0u})},
        {"greater or equal", BTS_GREATER_EQUAL, &k55, nullptr,
         rowsOf({60, 70, 80, 90, 100, 0x80000000u, 0xFFFFFFF0u})},
        {"between", BTS_BETWEEN, &k30, &k60, rowsOf({30, 40, 50, 60})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(idx, c.mode, c.b1, c.b2, 0, false), c.expected);
        Rows backward(c.expected.rbegin(), c.expected.rend());
        EXPECT_EQ(run(idx, c.mode, c.b1, c.b2, 1, false), backward);
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A record fetch with nowhere to put the record or its length is refused with
// 50101 before anything is read: the key's record is still delivered next.
TEST_F(IndexMetaTest, RecordFetchWithoutItsOutputsIsRefused)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    const uint32_t k = 7;
    ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
    IndexSearch* s = index_search_new(idx);
    ASSERT_NE(s, nullptr) << qdx_get_err();
    ASSERT_EQ(index_search_start(s, BTS_EQUAL, &k, nullptr, nullptr), 0) << qdx_get_err();
    ASSERT_EQ(index_search_set_direction(s, 0), 0);
    ASSERT_EQ(index_search_next_key(s), 1) << qdx_get_err();
    const void* record = nullptr;
    int length = 0;
    EXPECT_EQ(index_search_next_rowid(s, nullptr, &length), -1);
    EXPECT_EQ(qdx_get_err(), 50101);
    EXPECT_EQ(index_search_next_rowid(s, &record, nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 50101);
    ASSERT_EQ(index_search_next_rowid(s, &record, &length), 1) << qdx_get_err();
    EXPECT_EQ(Bytes(static_cast<const char*>(record), static_cast<size_t>(length)), recordOf(k));
    index_search_free(s);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// The inner tree an open index's context hands out (to the diagnostic dump)
// is the one holding the index's keys: each key present is found in it under
// one record address of its own, an absent key is not, and a walk of it gives
// the keys in order. Without a context there is no tree.
TEST_F(IndexMetaTest, InnerTreeOfTheContextHoldsTheIndexKeys)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    const std::vector<uint32_t> keys = {5, 40, 0x80000001u};
    for (uint32_t k : keys) ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();

    BTreeContext* tree = meta_index_inner_tree(idx->context);
    ASSERT_NE(tree, nullptr);
    std::vector<uint32_t> addresses;
    for (uint32_t k : keys)
    {
        uint32_t address = 0;
        ASSERT_EQ(btree_lookup(tree, &k, &address), 0) << k << " " << qdx_get_err();
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 0) << k;
        addresses.push_back(address);
    }
    const uint32_t absent = 6;
    uint32_t address = 0;
    EXPECT_EQ(btree_lookup(tree, &absent, &address), -1);
    EXPECT_EQ(qdx_get_err(), 150012);

    BTreeSearchState* st = btree_search_new(tree);
    ASSERT_NE(st, nullptr) << qdx_get_err();
    ASSERT_EQ(btree_search_start(st, BTS_ALL, nullptr, nullptr), 0) << qdx_get_err();
    ASSERT_EQ(btree_set_direction(st, 0), 0);
    std::vector<uint32_t> walked;
    uint32_t k = 0;
    while (btree_next_key(st) == 1 && btree_get_key(st, &k, sizeof k) == static_cast<int>(sizeof k))
        walked.push_back(k);
    btree_search_free(st);
    EXPECT_EQ(walked, keys);

    EXPECT_EQ(meta_index_inner_tree(nullptr), nullptr);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// Records larger than the search's first buffer are delivered whole, and a
// record delivered earlier is not what a later fetch overwrites wrongly.
TEST_F(IndexMetaTest, LargeRecordsAndPrefixSearchOnStringKeys)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_BYTE_VARCHAR, 30));
    ASSERT_NE(idx, nullptr);
    const std::map<std::string, Bytes> rows = {
        {"alpha", Bytes(5000, 'A')}, {"alpine", Bytes(3, 'p')}, {"alps", Bytes(20000, 'S')},
        {"beta", Bytes(1024, 'B')},  {"al", Bytes(1025, 'l')},
    };
    for (const auto& [k, r] : rows) ASSERT_EQ(insert(idx, k.c_str(), r), 0) << qdx_get_err();

    Rows expected;
    for (const auto& [k, r] : rows) expected.emplace_back(k, r);
    EXPECT_EQ(run(idx, BTS_ALL, nullptr, nullptr, 0, true), expected);

    Rows prefixed;
    for (const auto& [k, r] : rows)
        if (k.rfind("alp", 0) == 0) prefixed.emplace_back(k, r);
    EXPECT_EQ(run(idx, BTS_PREFIX, "alp", nullptr, 0, true), prefixed);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// In a UTF-8 workspace a key of at most 512 characters can need more bytes
// than a tree entry holds. A key whose bytes (terminator included) are
// exactly the longest an entry may carry is stored and read back; one byte
// more is refused as too long, and no record is left under it.
TEST_F(IndexMetaTest, KeysUpToTheLongestEntryAreStoredInAUtf8Workspace)
{
    ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
    ws_ = nullptr;
    path_ = (root_ / "utf8").string();
    const QdxWorkspaceInfo info = qdxtest::workspaceInfo(4096, 64, QDX_LANG_UTF8);
    ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
    ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
    ASSERT_NE(ws_, nullptr) << qdx_get_err();
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_BYTE_VARCHAR, 512));
    ASSERT_NE(idx, nullptr);
    const BTreeContext* tree = meta_index_inner_tree(idx->context);
    ASSERT_NE(tree, nullptr);
    const int longest = tree->maxKeyBytes;

    // Four-byte characters, then ASCII up to the wanted byte count (the
    // terminator is the last byte); the first character tells keys apart.
    auto keyOf = [](char first, int bytesWithTerminator) {
        std::string k(1, first);
        while (static_cast<int>(k.size()) + 4 < bytesWithTerminator) k += "\xF0\x9F\x8E\xB5";
        k.append(static_cast<size_t>(bytesWithTerminator - 1) - k.size(), 'x');
        return k;
    };
    struct Case
    {
        int bytes;
        bool stored;
    };
    const Case cases[] = {{longest - 1, true}, {longest, true}, {longest + 1, false}, {longest + 4, false}};
    for (const Case& c : cases)
    {
        const std::string key = keyOf(static_cast<char>('a' + (&c - cases)), c.bytes);
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(static_cast<int>(key.size()) + 1, c.bytes);
        const Bytes record = "record of " + std::to_string(c.bytes);
        if (c.stored)
        {
            EXPECT_EQ(insert(idx, key.c_str(), record), 0) << qdx_get_err();
        }
        else
        {
            EXPECT_EQ(insert(idx, key.c_str(), record), -1);
            EXPECT_EQ(qdx_get_err(), 150013);
        }
    }
    reopen(idx);
    for (const Case& c : cases)
    {
        const std::string key = keyOf(static_cast<char>('a' + (&c - cases)), c.bytes);
        SCOPED_TRACE(c.bytes);
        char buffer[64] = {};
        const int n = qdx_get_mtd(idx, key.c_str(), buffer, sizeof buffer);
        if (c.stored)
            EXPECT_EQ(Bytes(buffer, static_cast<size_t>(std::max(n, 0))), "record of " + std::to_string(c.bytes));
        else
            EXPECT_EQ(n, -1);
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A record read that fails (its block cannot be read) leaves the cursor off
// the row, and the walk goes on from that key: the next move, forward or
// turning back, reaches the neighbouring key and its record.
TEST_F(IndexMetaTest, WalkGoesOnFromAKeyWhoseRecordReadFailed)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    for (uint32_t k = 1; k <= 5; ++k) ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
    for (const int dir : {QDX_MOVE_NEXT, QDX_MOVE_PREV})
    {
        SCOPED_TRACE(dir);
        ASSERT_NO_FATAL_FAILURE(reopen(idx));  // no record block cached
        QdxCursor* cur = qdx_pre_all(idx);
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1) << qdx_get_err();
        const void* record = nullptr;
        int length = 0;
        driverReads = 0;
        failReadAt = 1;
        EXPECT_EQ(qdx_get_dat(cur, &record, &length), -1);
        EXPECT_EQ(qdx_get_err(), 4);  // the driver's read failure, not a damaged index
        EXPECT_EQ(driverReads, 1);
        failReadAt = 0;
        EXPECT_EQ(qdx_get_dat(cur, &record, &length), -1);
        EXPECT_EQ(qdx_get_err(), 150012);
        ASSERT_EQ(qdx_mov_cur(cur, dir), 1) << qdx_get_err();
        const uint32_t expected = dir == QDX_MOVE_NEXT ? 4 : 2;
        uint32_t key = 0;
        ASSERT_EQ(qdx_get_key(cur, &key, sizeof key), 0) << qdx_get_err();
        EXPECT_EQ(key, expected);
        ASSERT_EQ(qdx_get_dat(cur, &record, &length), 0) << qdx_get_err();
        EXPECT_EQ(Bytes(static_cast<const char*>(record), static_cast<size_t>(length)), recordOf(expected));
        qdx_cls_cur(cur);
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// ---- dump stream ------------------------------------------------------------

struct MemoryStream
{
    Bytes data;
    size_t at = 0;
    static int write(void* user, const void* p, int n)
    {
        static_cast<MemoryStream*>(user)->data.append(static_cast<const char*>(p), static_cast<size_t>(n));
        return 0;
    }
    static int read(void* user, void* p, int n)
    {
        auto* s = static_cast<MemoryStream*>(user);
        if (s->data.size() - s->at < static_cast<size_t>(n)) return -1;
        std::memcpy(p, s->data.data() + s->at, static_cast<size_t>(n));
        s->at += static_cast<size_t>(n);
        return 0;
    }
};

Bytes exportOf(QdxIndex* idx)
{
    MemoryStream m;
    EXPECT_EQ(meta_index_export(idx->context, DumpWriter{&MemoryStream::write, &m}), 0) << qdx_get_err();
    return m.data;
}

int importInto(QdxIndex* idx, const Bytes& stream)
{
    MemoryStream m{stream};
    return meta_index_import(idx->context, DumpReader{&MemoryStream::read, &m});
}

TEST_F(IndexMetaTest, DumpStreamRoundTripsAndRenumbersSerialKeys)
{
    QdxIndex* serial = createAndOpen("serial", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(serial, nullptr);
    for (int i = 1; i <= 6; ++i)
    {
        uint32_t key = 0;
        ASSERT_EQ(insert(serial, &key, recordOf(static_cast<uint32_t>(i))), 0);
    }
    for (uint32_t gone : {1u, 3u, 4u})
    {
        const void* keys[] = {&gone, nullptr};
        ASSERT_EQ(qdx_del_dat(serial, keys, nullptr), 0);
    }
    const Bytes stream = exportOf(serial);
    // Keys 2, 5, 6 in order: the first record is tag 1, a 4-byte key 2.
    ASSERT_GE(stream.size(), 8u);
    EXPECT_EQ(stream[0], 1);
    EXPECT_EQ(stream.substr(1, 2), Bytes("\x04\x00", 2));
    EXPECT_EQ(stream.substr(3, 4), u32(2));
    EXPECT_EQ(stream.back(), 0);

    QdxIndex* copy = createAndOpen("copy", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(importInto(copy, stream), 0) << qdx_get_err();
    EXPECT_EQ(run(copy, BTS_ALL, nullptr, nullptr, 0, false),
              (Rows{{u32(1), recordOf(2)}, {u32(2), recordOf(5)}, {u32(3), recordOf(6)}}));

    // String keys come back as they were, next to the keys already present.
    QdxIndex* text = createAndOpen("text", metaDef(QDX_DT_BYTE_VARCHAR, 12));
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(insert(text, "m", "middle"), 0);
    ASSERT_EQ(insert(text, "z", Bytes(4000, 'z')), 0);
    const Bytes textStream = exportOf(text);
    QdxIndex* text2 = createAndOpen("text2", metaDef(QDX_DT_BYTE_VARCHAR, 12));
    ASSERT_NE(text2, nullptr);
    ASSERT_EQ(insert(text2, "a", "first"), 0);
    ASSERT_EQ(importInto(text2, textStream), 0) << qdx_get_err();
    EXPECT_EQ(run(text2, BTS_ALL, nullptr, nullptr, 0, true),
              (Rows{{"a", "first"}, {"m", "middle"}, {"z", Bytes(4000, 'z')}}));

    // Streams that do not hold together are refused.
    const Bytes oneKey = Bytes("\x01\x02\x00", 3) + "k" + Bytes(1, '\0');
    struct Bad
    {
        const char* what;
        Bytes stream;
        int code;
    };
    const Bad bad[] = {
        {"bad tag", Bytes("\x07", 1), 180004},
        {"key without terminator", Bytes("\x01\x02\x00", 3) + "kk" + u32(1) + "r" + Bytes(1, '\0'), 180004},
        {"record length 0", oneKey + u32(0) + Bytes(1, '\0'), 180004},
        {"record length negative", oneKey + u32(0xFFFFFFFFu) + Bytes(1, '\0'), 180004},
        {"key longer than the index allows", Bytes("\x01\x0e\x00", 3) + "thirteen-char" + Bytes(1, '\0') + u32(1) + "r"
                                                 + Bytes(1, '\0'),
         150013},
    };
    QdxIndex* target = createAndOpen("target", metaDef(QDX_DT_BYTE_VARCHAR, 12));
    ASSERT_NE(target, nullptr);
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(importInto(target, b.stream), -1);
        EXPECT_EQ(qdx_get_err(), b.code);
        EXPECT_TRUE(run(target, BTS_ALL, nullptr, nullptr, 0, true).empty());
    }
    for (QdxIndex* i : {serial, copy, text, text2, target}) EXPECT_EQ(qdx_cls_idx(i), 0);
}

// The kind's dump file: the stream is appended to the file in large chunks
// and read back from an offset of it (a dump file holds several indexes one
// after another). Records cross the chunks whole. A file cut short, or an
// offset outside the file, fails with 180004 and adds nothing.
TEST_F(IndexMetaTest, DumpFileRoundTripsFromAnOffset)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, Bytes> want;
    for (uint32_t k = 1; k <= 60; ++k)
    {
        // Every seventh record nearly fills a 64 KiB chunk: records cross chunks.
        want[k * 11] = k % 7 == 0 ? Bytes(60000 + k, static_cast<char>('A' + k % 26)) : recordOf(k);
        const uint32_t key = k * 11;
        ASSERT_EQ(insert(idx, &key, want[key]), 0) << qdx_get_err();
    }
    const int driver = driver_find("fio");
    ASSERT_GE(driver, 0);
    const FileDriverEntry* d = driver_at(driver);
    const std::string dump = (root_ / "dump").string();
    int fd = drv_create(d, dump.c_str());
    ASSERT_GE(fd, 0);
    const Bytes before = "another index's dump";
    ASSERT_GE(drv_append(d, fd, before.data(), static_cast<int>(before.size())), 0);
    ASSERT_EQ(idx->methods->exportDump(idx->context, fd, driver), 0) << qdx_get_err();
    const long size = drv_size(d, fd);
    drv_close(d, fd);
    ASSERT_GT(size, 8 * 60000L);

    Rows expected;
    for (const auto& [k, r] : want) expected.emplace_back(u32(k), r);
    QdxIndex* copy = createAndOpen("copy", metaDef(QDX_DT_UI32));
    ASSERT_NE(copy, nullptr);
    fd = drv_open(d, dump.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(copy->methods->importDump(copy->context, fd, driver, static_cast<long>(before.size()), nullptr), 0)
        << qdx_get_err();
    EXPECT_EQ(run(copy, BTS_ALL, nullptr, nullptr, 0, false), expected);

    QdxIndex* target = createAndOpen("target", metaDef(QDX_DT_UI32));
    ASSERT_NE(target, nullptr);
    for (const long start : {-1L, size, size + 100})
    {
        SCOPED_TRACE(start);
        EXPECT_EQ(target->methods->importDump(target->context, fd, driver, start, nullptr), -1);
        EXPECT_EQ(qdx_get_err(), 180004);
    }
    EXPECT_TRUE(run(target, BTS_ALL, nullptr, nullptr, 0, false).empty());
    drv_close(d, fd);

    // The same stream without its last byte (the end tag) is cut short.
    const std::string cut = (root_ / "cut").string();
    {
        std::string bytes(static_cast<size_t>(size), '\0');
        fd = drv_open(d, dump.c_str());
        ASSERT_GE(drv_read_at(d, fd, 0, bytes.data(), static_cast<int>(size)), 0);
        drv_close(d, fd);
        fd = drv_create(d, cut.c_str());
        ASSERT_GE(drv_append(d, fd, bytes.data(), static_cast<int>(size - 1)), 0);
        drv_close(d, fd);
    }
    fd = drv_open(d, cut.c_str());
    EXPECT_EQ(target->methods->importDump(target->context, fd, driver, static_cast<long>(before.size()), nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180004);
    drv_close(d, fd);
    for (QdxIndex* i : {idx, copy, target}) EXPECT_EQ(qdx_cls_idx(i), 0);
}

// ---- blocks ---------------------------------------------------------------------

TEST_F(IndexMetaTest, DropGivesBackEveryBlock)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    for (uint32_t k = 1; k <= 3000; ++k) ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
    const AllocRecord heapBefore = alloc(MDB);
    const AllocRecord treeBefore = alloc(IDB);
    EXPECT_GT(heapBefore.lastBlock, 100);  // about 4.5 MB of records
    EXPECT_GT(treeBefore.lastBlock, 3);    // descriptor, root and leaves
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    ASSERT_EQ(qdx_del_idx(ws_, "meta"), 0) << qdx_get_err();

    const AllocRecord heapAfter = alloc(MDB);
    const AllocRecord treeAfter = alloc(IDB);
    EXPECT_EQ(heapAfter.freeCount, heapAfter.lastBlock);
    EXPECT_EQ(treeAfter.freeCount, treeAfter.lastBlock);
}

// A caller holding the descriptor block pinned makes the cache refuse to free
// it: the drop fails with 20107 and gives back its own pin, so that once the
// caller lets go nothing holds the descriptor (a flush that drops the kind's
// unpinned buffers takes it out of the cache).
TEST_F(IndexMetaTest, DropWhileTheCallerHoldsTheDescriptor)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    const uint32_t key = 3;
    ASSERT_EQ(insert(idx, &key, "three"), 0) << qdx_get_err();
    const int32_t descriptor = idx->rec.root;
    const int32_t owner = idx->rec.number;
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    void* caller = cache_fetch(ws_->caches, IDB, descriptor, owner);
    ASSERT_NE(caller, nullptr) << qdx_get_err();
    clear_error();
    EXPECT_EQ(qdx_del_idx(ws_, "meta"), -1);
    EXPECT_EQ(qdx_get_err(), 20107);
    ASSERT_EQ(cache_release(ws_->caches, caller, CACHE_UNPIN), 0) << qdx_get_err();
    ASSERT_EQ(cache_flush(ws_->caches, IDB, 0, true), 0) << qdx_get_err();
    EXPECT_FALSE(cache_holds_block(ws_->caches, IDB, descriptor)) << "the drop kept its pin on the descriptor";
}

// The key a lookup takes, and how a message names it (the long text keys
// differ in their leading number).
const void* lookupKey(const uint32_t& key) { return &key; }
const void* lookupKey(const std::string& key) { return key.c_str(); }
std::string keyName(uint32_t key) { return std::to_string(key); }
std::string keyName(const std::string& key) { return key.substr(0, 6); }

// Every record of the model reads back whole under its key.
template <typename Key>
void expectRecordsOf(QdxIndex* idx, const std::map<Key, Bytes>& model, const char* when)
{
    std::vector<char> buffer(8192);
    for (const auto& [key, record] : model)
    {
        const int n = qdx_get_mtd(idx, lookupKey(key), buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_EQ(n, static_cast<int>(record.size()))
            << when << ", key " << keyName(key) << " error " << qdx_get_err();
        EXPECT_EQ(Bytes(buffer.data(), record.size()), record) << when << ", key " << keyName(key);
    }
}

// An update writes the blocks it changes, and only those: a record rewritten
// as it was leaves the heap's blocks and the descriptor block unwritten,
// while one that changes its bytes, grows (moves) or shrinks (frees its
// tail) reaches the files with the descriptor, as a reopened workspace
// shows, also when records are added after the reopen.
TEST_F(IndexMetaTest, UpdatesWriteOnlyTheBlocksTheyChange)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, Bytes> model;
    for (uint32_t k = 1; k <= 60; ++k)
    {
        ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
        model[k] = recordOf(k);
    }
    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    // What a synchronisation writes with nothing changed since the last.
    int before = driverWrites;
    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    const int idle = driverWrites - before;

    struct Case
    {
        const char* what;
        uint32_t key;
        Bytes record;
        bool writes;
    };
    Bytes otherByte = recordOf(20);
    otherByte[otherByte.size() / 2] ^= 1;
    const Case cases[] = {
        {"the same record", 10, recordOf(10), false},
        {"one byte changed", 20, otherByte, true},
        {"longer: moved", 30, Bytes(6000, 'L'), true},
        {"shorter: tail freed", 40, Bytes(5, 'S'), true},
        {"the moved record again", 30, Bytes(6000, 'L'), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const void* keys[] = {&c.key, nullptr};
        before = driverWrites;
        ASSERT_EQ(qdx_upd_mtd(idx, keys, c.record.data(), static_cast<int>(c.record.size())), 0)
            << qdx_get_err();
        ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
        if (c.writes)
            EXPECT_GT(driverWrites - before, idle);
        else
            EXPECT_EQ(driverWrites - before, idle);
        model[c.key] = c.record;
    }
    ASSERT_NO_FATAL_FAILURE(reopen(idx));
    // New records go where the heap's descriptor says there is room.
    for (uint32_t k = 61; k <= 80; ++k)
    {
        ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
        model[k] = recordOf(k);
    }
    expectRecordsOf(idx, model, "after the inserts");
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// Grows the record of `key` to 6000 bytes, so that it moves, while every
// write of a block holding the key's bytes fails: the update is refused.
// Returns the record the key names afterwards, as the leaf took the new
// address before its write failed.
Bytes growWhileTheKeyCannotBeWritten(QdxIndex* idx, const uint32_t& key)
{
    const Bytes moved(6000, 'M');
    const void* keys[] = {&key, nullptr};
    failHolding = &key;
    EXPECT_EQ(qdx_upd_mtd(idx, keys, moved.data(), static_cast<int>(moved.size())), -1);
    failHolding = nullptr;
    return moved;
}

// An update that moves a record and then fails to file its key under the
// new address (the write of the key's leaf fails) leaves no key naming freed
// heap space: the key reaches the new record, and every other key its own,
// also once the freed space is reused and after the workspace was opened
// again. Every block change is written at once, so the failing write stops
// the update.
TEST_F(IndexMetaTest, FailedRepointingLeavesNoKeyOnFreedSpace)
{
    ASSERT_NO_FATAL_FAILURE(reopenWritingAtOnce());
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, Bytes> model;
    // Bytes no record holds: of the blocks, only the key's leaf holds them.
    const uint32_t target = 0x5A17C0DEu;
    for (uint32_t k : {1u, 2u, 3u, target, 4u, 5u})
    {
        const Bytes r = k == target ? Bytes(40, 't') : recordOf(k);
        ASSERT_EQ(insert(idx, &k, r), 0) << qdx_get_err();
        model[k] = r;
    }

    // Grown: the record moves and its old place is freed. The leaf took the
    // new address before its write failed, and keeps it.
    model[target] = growWhileTheKeyCannotBeWritten(idx, target);
    expectRecordsOf(idx, model, "after the failed update");
    // New records take the freed space.
    for (uint32_t k = 10; k < 30; ++k)
    {
        ASSERT_EQ(insert(idx, &k, Bytes(40 + k, static_cast<char>('a' + k))), 0) << qdx_get_err();
        model[k] = Bytes(40 + k, static_cast<char>('a' + k));
    }
    expectRecordsOf(idx, model, "after the freed space was reused");
    ASSERT_NO_FATAL_FAILURE(reopen(idx));
    expectRecordsOf(idx, model, "after the workspace was opened again");
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// The same failure in a serial index opened anew (its largest key not yet
// read): the key the failed update leaves is still among the keys present, and
// the next insert is numbered from them, one past the largest, rather than
// from a largest key the index never read.
TEST_F(IndexMetaTest, SerialNumberingAfterFailedRepointingComesFromTheKeysPresent)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, Bytes> model;
    const uint32_t count = 300;
    for (uint32_t i = 1; i <= count; ++i)
    {
        uint32_t key = 0;
        const Bytes r(8, static_cast<char>('a' + i % 26));
        ASSERT_EQ(insert(idx, &key, r), 0) << qdx_get_err();
        ASSERT_EQ(key, i);
        model[key] = r;
    }
    set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
    ASSERT_NO_FATAL_FAILURE(reopen(idx));

    // Bytes no record holds: of the blocks, only the key's leaf holds them.
    const uint32_t target = 0xE7;
    // The leaf took the new address before its write failed: it was the
    // key's repointing that failed, not the record's move.
    model[target] = growWhileTheKeyCannotBeWritten(idx, target);

    uint32_t key = 0;
    ASSERT_EQ(insert(idx, &key, "new"), 0) << qdx_get_err();
    EXPECT_EQ(key, count + 1);
    model[key] = "new";
    expectRecordsOf(idx, model, "after the next insert");
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// An update that moves a record and then cannot reach the key's leaf again
// to file the new address (one block read on the way fails; the smallest
// index-block cache and long keys make the tree deeper than the cache, so the
// path is read anew) leaves the key naming the freed old place. The key is
// filed anew under the new address: whichever read fails, each key reaches
// its own record, the updated one its old or its new record, also once the
// freed space is reused and after the workspace was opened again.
TEST_F(IndexMetaTest, UpdateWhosePathReadFailsLeavesNoKeyOnFreedSpace)
{
    QdxIndex* idx = openLongKeyIndexWithTheSmallestCache();
    ASSERT_NE(idx, nullptr);
    auto keyOf = [](int k) {
        std::string key = std::to_string(100000 + k);
        key.resize(480, static_cast<char>('a' + k % 26));
        return key;
    };
    std::map<std::string, Bytes> model;
    const int keys = 700;
    for (int k = 0; k < keys; ++k)
    {
        const Bytes r = Bytes(20 + k % 50, static_cast<char>('A' + k % 26));
        ASSERT_EQ(insert(idx, keyOf(k).c_str(), r), 0) << qdx_get_err();
        model[keyOf(k)] = r;
    }
    std::vector<char> buffer(8192);
    auto check = [&](const std::string& updated, const Bytes& before, const Bytes& after, const char* when) {
        for (const auto& [key, record] : model)
        {
            const int n = qdx_get_mtd(idx, key.c_str(), buffer.data(), static_cast<int>(buffer.size()));
            const Bytes got = n < 0 ? Bytes() : Bytes(buffer.data(), static_cast<size_t>(n));
            if (key == updated)
                EXPECT_TRUE(got == before || got == after) << when << ", " << n << " bytes, error " << qdx_get_err();
            else
                EXPECT_EQ(got, record) << when << ", key " << key.substr(0, 6);
        }
    };

    int failedUpdates = 0;
    int next = keys;
    for (int n = 1; n <= 12; ++n)
    {
        SCOPED_TRACE("failing read " + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(reopen(idx, smallestIndexCache));
        // Grown: the record moves and its old place is freed.
        const std::string key = keyOf(n * 37);
        const Bytes before = model[key];
        const Bytes moved(3000 + n, static_cast<char>('a' + n));
        driverReads = 0;
        failReadAt = n;
        const void* k[] = {key.c_str(), nullptr};
        const int rc = qdx_upd_mtd(idx, k, moved.data(), static_cast<int>(moved.size()));
        failReadAt = 0;
        if (rc != 0) ++failedUpdates;
        check(key, before, moved, "after the update");
        // New records take the freed space.
        for (int i = 0; i < 4; ++i, ++next)
        {
            const Bytes r(20 + next % 50, static_cast<char>('a' + next % 26));
            ASSERT_EQ(insert(idx, keyOf(next).c_str(), r), 0) << qdx_get_err();
            model[keyOf(next)] = r;
        }
        check(key, before, moved, "after the freed space was reused");
        ASSERT_NO_FATAL_FAILURE(reopen(idx, smallestIndexCache));
        check(key, before, moved, "after the workspace was opened again");
        const int length = qdx_get_mtd(idx, key.c_str(), nullptr, 0);
        model[key] = length == static_cast<int>(moved.size()) ? moved : before;
    }
    // Some of the reads are those of the update's path.
    EXPECT_GT(failedUpdates, 0);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// An update that moves a record, whose key's leaf write then fails, after
// which the device answers no read until the update has returned: the leaf
// took the new address in the cache, and the lookups that would say what the
// key names all fail (the smallest index-block cache and long keys make the
// path longer than the cache). Nothing being known, the new record is kept:
// once the device works again the key reaches it, also after the space the
// move freed was reused and the workspace was opened again.
TEST_F(IndexMetaTest, RepointingWhoseTreeCannotBeReadAfterwardsKeepsTheNewRecord)
{
    set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
    QdxIndex* idx = openLongKeyIndexWithTheSmallestCache();
    ASSERT_NE(idx, nullptr);
    // Bytes no other key or record holds: of the blocks, only the key's
    // leaf holds them.
    const uint32_t marker = 0x4A235A51u; // "QZ#J"
    auto keyOf = [&](int k) {
        std::string key = std::to_string(100000 + k);
        if (k == 300) key.append(reinterpret_cast<const char*>(&marker), 4);
        key.resize(480, static_cast<char>('a' + k % 26));
        return key;
    };
    std::map<std::string, Bytes> model;
    for (int k = 0; k < 700; ++k)
    {
        const Bytes r(20 + k % 50, static_cast<char>('A' + k % 26));
        ASSERT_EQ(insert(idx, keyOf(k).c_str(), r), 0) << qdx_get_err();
        model[keyOf(k)] = r;
    }
    ASSERT_NO_FATAL_FAILURE(reopen(idx, smallestIndexCache));

    const std::string target = keyOf(300);
    const Bytes moved(3000, 'm');
    const void* k[] = {target.c_str(), nullptr};
    failHolding = &marker;
    readsFailAfter = true;
    EXPECT_EQ(qdx_upd_mtd(idx, k, moved.data(), static_cast<int>(moved.size())), -1);
    EXPECT_TRUE(readsFailing);
    failHolding = nullptr;
    readsFailAfter = false;
    readsFailing = false;
    model[target] = moved;

    expectRecordsOf(idx, model, "after the update");
    // New records take the space the move freed.
    for (int i = 700; i < 720; ++i)
    {
        const Bytes r(40 + i % 50, static_cast<char>('a' + i % 26));
        ASSERT_EQ(insert(idx, keyOf(i).c_str(), r), 0) << qdx_get_err();
        model[keyOf(i)] = r;
    }
    expectRecordsOf(idx, model, "after the freed space was reused");
    ASSERT_NO_FATAL_FAILURE(reopen(idx, smallestIndexCache));
    expectRecordsOf(idx, model, "after the workspace was opened again");
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// The heap of a metadata index as its descriptor block holds it, and the
// live and free records a walk over the heap meets.
struct HeapCensus
{
    HeapDesc desc{};
    int live = 0;
    int free = 0;
};

HeapCensus censusOf(QdxWorkspace* ws, QdxIndex* idx)
{
    HeapCensus c;
    auto* d = static_cast<uint8_t*>(cache_fetch(ws->caches, IDB, idx->rec.root, idx->rec.number));
    EXPECT_NE(d, nullptr) << last_error();
    if (d == nullptr) return c;
    std::memcpy(&c.desc, d + kCatalogRecordSize, sizeof c.desc);
    cache_release(ws->caches, d, CACHE_UNPIN);
    std::vector<uint8_t> buffer(70000);
    uint32_t a = heap_first_address(&c.desc);
    for (int guard = 0; guard < 100000; ++guard)
    {
        uint32_t next = 0;
        int length = 0;
        const int r = heap_read(ws->caches, idx->rec.number, &c.desc, a, buffer.data(),
                                static_cast<int>(buffer.size()), &length, &next);
        if (r == 2) return c;
        EXPECT_GE(r, 0) << "heap walk at " << a << ": " << last_error();
        if (r < 0) return c;
        ++(r == 1 ? c.live : c.free);
        a = next;
    }
    ADD_FAILURE() << "the heap walk does not end";
    return c;
}

// Inserts and removes that fail part-way: the write of the key's leaf fails
// (every block change is written at once), or one read fails, each in turn,
// in a workspace opened anew. Whatever fails, the key names its record or is
// absent (absent after a remove that succeeded, present after an insert that
// did), every other key its own record, and the heap holds one live record
// per key with its free records counted: no record is freed while a key
// names it, and none is left that no key names. Also once new records took
// the space freed and after the workspace was opened again.
TEST_F(IndexMetaTest, ChangesFailingPartWayKeepOneRecordPerKey)
{
    ASSERT_NO_FATAL_FAILURE(reopenWritingAtOnce());
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, Bytes> model;
    for (uint32_t k = 1; k <= 30; ++k)
    {
        ASSERT_EQ(insert(idx, &k, recordOf(k)), 0) << qdx_get_err();
        model[k] = recordOf(k);
    }
    auto checkAll = [&](const char* when) {
        expectRecordsOf(idx, model, when);
        const HeapCensus c = censusOf(ws_, idx);
        EXPECT_EQ(c.live, static_cast<int>(model.size())) << when << ": live records and keys differ";
        EXPECT_EQ(c.desc.recordCount, c.live) << when;
        EXPECT_EQ(c.desc.freeCount, c.free) << when;
    };

    // Keys of bytes no record holds: of the blocks, only the leaf of the keys
    // holds them; the anchor stays there when a key goes.
    const uint32_t anchor = 0x5A17BEEFu;
    ASSERT_EQ(insert(idx, &anchor, "anchor"), 0) << qdx_get_err();
    model[anchor] = "anchor";
    uint32_t marker = 0x5A17C000u;
    uint32_t filler = 1000;
    struct Change
    {
        const char* name;
        bool remove;
    };
    const Change changes[] = {{"insert", false}, {"remove", true}};
    for (const Change& change : changes)
    {
        const bool remove = change.remove;
        // 0: the write of the key's leaf fails; n: read n of the change fails.
        for (int failingRead = 0; failingRead <= 4; ++failingRead)
        {
            SCOPED_TRACE(std::string(change.name) + ", "
                         + (failingRead == 0 ? "leaf write fails" : "read " + std::to_string(failingRead) + " fails"));
            const uint32_t key = marker++;
            const Bytes record(40 + key % 64, 'T');
            if (remove)
            {
                ASSERT_EQ(insert(idx, &key, record), 0) << qdx_get_err();
                model[key] = record;
            }
            ASSERT_NO_FATAL_FAILURE(reopen(idx));
            driverReads = 0;
            failReadAt = failingRead;
            failHolding = failingRead == 0 ? &anchor : nullptr;
            const void* keys[] = {&key, nullptr};
            const int rc = remove ? qdx_del_dat(idx, keys, nullptr) : insert(idx, &key, record);
            failHolding = nullptr;
            failReadAt = 0;
            if (failingRead == 0)
            {
                EXPECT_EQ(rc, -1);
            }

            const int length = qdx_get_mtd(idx, &key, nullptr, 0);
            if (length < 0)
            {
                EXPECT_EQ(qdx_get_err(), 150012) << "the key names no live record";
                EXPECT_FALSE(rc == 0 && !remove) << "an insert that succeeded left no key";
                model.erase(key);
            }
            else
            {
                EXPECT_FALSE(rc == 0 && remove) << "a remove that succeeded left the key";
                model[key] = record;
            }
            checkAll("after the change");
            // New records take the space freed.
            for (int i = 0; i < 3; ++i, ++filler)
            {
                ASSERT_EQ(insert(idx, &filler, recordOf(filler % 40)), 0) << qdx_get_err();
                model[filler] = recordOf(filler % 40);
            }
            ASSERT_NO_FATAL_FAILURE(reopen(idx));
            checkAll("after the workspace was opened again");
        }
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A clear that fails part-way (one read fails, each in turn, in a workspace
// opened anew: of the descriptor, the tree or the heap) leaves every key
// naming its own record or gone, also once new records were added and after
// the workspace was opened again: no key is left on the space of a heap
// cleared under it.
TEST_F(IndexMetaTest, ClearFailingPartWayLeavesNoKeyOnClearedRecords)
{
    // A tree of several leaves over a heap of several blocks.
    auto recordFor = [](uint32_t k) { return Bytes(20 + k % 7, static_cast<char>('a' + k % 26)); };
    bool cleared = false;
    int failures = 0;
    for (int n = 1; n <= 300 && !cleared; ++n)
    {
        SCOPED_TRACE("read " + std::to_string(n) + " fails");
        if (n > 1)
        {
            ASSERT_EQ(qdx_del_idx(ws_, "meta"), 0) << qdx_get_err();
        }
        QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
        ASSERT_NE(idx, nullptr);
        std::map<uint32_t, Bytes> model;
        for (uint32_t k = 1; k <= 1500; ++k)
        {
            ASSERT_EQ(insert(idx, &k, recordFor(k)), 0) << qdx_get_err();
            model[k] = recordFor(k);
        }
        ASSERT_NO_FATAL_FAILURE(reopen(idx));
        ASSERT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();

        driverReads = 0;
        failReadAt = n;
        const int rc = qdx_clr_idx(ws_, "meta");
        failReadAt = 0;
        cleared = rc == 0;
        if (!cleared) ++failures;
        idx = qdx_opn_idx(ws_, "meta", 0);
        ASSERT_NE(idx, nullptr) << qdx_get_err();
        std::vector<char> buffer(100);
        for (auto it = model.begin(); it != model.end();)
        {
            const int length = qdx_get_mtd(idx, &it->first, buffer.data(), static_cast<int>(buffer.size()));
            if (length < 0 && qdx_get_err() == 150012)
            {
                it = model.erase(it);
                continue;
            }
            ASSERT_EQ(Bytes(buffer.data(), static_cast<size_t>(std::max(length, 0))), it->second)
                << "key " << it->first << ", error " << qdx_get_err();
            ++it;
        }
        if (cleared)
        {
            EXPECT_TRUE(model.empty()) << "keys outlived a clear that succeeded";
        }
        // New records take the space a clear freed.
        for (uint32_t k = 100000; k < 100020; ++k)
        {
            ASSERT_EQ(insert(idx, &k, recordFor(k)), 0) << qdx_get_err();
            model[k] = recordFor(k);
        }
        ASSERT_NO_FATAL_FAILURE(reopen(idx));
        expectRecordsOf(idx, model, "after new records and a reopen");
        ASSERT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
    }
    EXPECT_TRUE(cleared) << "the clear never succeeded";
    EXPECT_GT(failures, 0);
}

// The descriptor block comes from a file: one that does not describe the
// index's inner tree is refused at open rather than used.
// A creation whose descriptor block cannot be written fails as a whole: the
// heap and the inner tree the kind made are given back and no catalogue
// entry names them, also once the writes work again and the workspace was
// opened anew; the name can be created afterwards. Every block change is
// written at once.
TEST_F(IndexMetaTest, CreationWhoseDescriptorWriteFailsLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(reopenWritingAtOnce());
    // The descriptor holds the inner tree's record, which holds the name.
    static const char name[] = "Zq9~";
    uint32_t marker = 0;
    std::memcpy(&marker, name, 4);
    const AllocRecord idbBefore = alloc(IDB);
    const AllocRecord mdbBefore = alloc(MDB);
    failHolding = &marker;
    const QdxIndexInfo def = metaDef(QDX_DT_UI32);
    EXPECT_EQ(qdx_cre_idx(ws_, name, &def), -1);
    failHolding = nullptr;
    EXPECT_EQ(qdx_opn_idx(ws_, name, 0), nullptr);
    const AllocRecord idbAfter = alloc(IDB);
    const AllocRecord mdbAfter = alloc(MDB);
    EXPECT_EQ(idbAfter.lastBlock - idbAfter.freeCount, idbBefore.lastBlock - idbBefore.freeCount);
    EXPECT_EQ(mdbAfter.lastBlock - mdbAfter.freeCount, mdbBefore.lastBlock - mdbBefore.freeCount);

    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
    ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
    ASSERT_NE(ws_, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_opn_idx(ws_, name, 0), nullptr);
    QdxIndex* idx = createAndOpen(name, def);
    ASSERT_NE(idx, nullptr);
    const uint32_t key = 4;
    ASSERT_EQ(insert(idx, &key, "four"), 0) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

TEST_F(IndexMetaTest, DamagedDescriptorIsRefusedAtOpen)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    const int32_t descriptor = idx->rec.root;
    const int32_t owner = idx->rec.number;
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    auto* d = static_cast<uint8_t*>(cache_fetch(ws_->caches, IDB, descriptor, owner));
    ASSERT_NE(d, nullptr);
    QdxCatalogRecord inner;
    std::memcpy(&inner, d, sizeof inner);
    EXPECT_STREQ(inner.name, "meta_sysmt");
    EXPECT_EQ(inner.def.kind, 0);
    EXPECT_EQ(inner.def.rowidWidth, 4);
    inner.def.inlineCount = 2;  // would make keys carry several addresses
    std::memcpy(d, &inner, sizeof inner);
    ASSERT_EQ(cache_release(ws_->caches, d, CACHE_WRITE), 0);

    EXPECT_EQ(qdx_opn_idx(ws_, "meta", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 50109);
}

// A key whose address names a free record (a damaged index) has no record:
// asking only for the length fails as the read and the cursor fetch do,
// instead of reporting the free space's length as a record's.
TEST_F(IndexMetaTest, KeyOnAFreeRecordHasNoRecordToMeasure)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    const uint32_t key = 7;
    ASSERT_EQ(insert(idx, &key, "fiver"), 0) << qdx_get_err();
    ASSERT_EQ(qdx_get_mtd(idx, &key, nullptr, 0), 5) << qdx_get_err();

    // The record is the heap's first one (offset 8 of its first block); its
    // tag becomes the free tag, the length field left as a free record of
    // that size has it (5 bytes: 8 in all).
    HeapDesc heap{};
    auto* d = static_cast<uint8_t*>(cache_fetch(ws_->caches, IDB, idx->rec.root, idx->rec.number));
    ASSERT_NE(d, nullptr) << qdx_get_err();
    std::memcpy(&heap, d + kCatalogRecordSize, sizeof heap);
    ASSERT_EQ(cache_release(ws_->caches, d, CACHE_UNPIN), 0);
    auto* block = static_cast<uint8_t*>(cache_fetch(ws_->caches, MDB, heap.firstBlock, idx->rec.number));
    ASSERT_NE(block, nullptr) << qdx_get_err();
    ASSERT_EQ(block[8], 't');
    block[8] = 'f';
    ASSERT_EQ(cache_release(ws_->caches, block, CACHE_WRITE), 0);

    char buffer[16];
    EXPECT_EQ(qdx_get_mtd(idx, &key, buffer, sizeof buffer), -1);
    EXPECT_EQ(qdx_get_err(), 50109);
    EXPECT_EQ(qdx_get_mtd(idx, &key, nullptr, 0), -1);
    EXPECT_EQ(qdx_get_err(), 50109);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A catalogue entry whose descriptor block number is not a block (damaged
// catalogue) is refused at open with its own code, not a failure without one.
TEST_F(IndexMetaTest, EntryWithoutDescriptorBlockIsRefusedAtOpen)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    QdxCatalogRecord rec{};
    ASSERT_EQ(catalog_lookup(ws_, "meta", &rec), 1);
    for (const int32_t block : {0, -2})
    {
        SCOPED_TRACE(block);
        ASSERT_EQ(catalog_delete(ws_, "meta"), 0) << last_error();
        rec.root = block;
        ASSERT_EQ(catalog_insert(ws_, rec), 0) << last_error();
        clear_error();
        EXPECT_EQ(qdx_opn_idx(ws_, "meta", 0), nullptr);
        EXPECT_EQ(qdx_get_err(), 50101);
    }
}
} // namespace
