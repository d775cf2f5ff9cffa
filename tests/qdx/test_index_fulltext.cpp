// The full-text kind with the gram lengths the tuning table allows besides
// the default (1 and 3 characters; 2 is covered by test_api_fulltext): the
// gram length is fixed in the descriptor at creation, so the searches are
// checked against SQLite after the tuning value has changed back, and after
// the workspace was opened again. Also the descriptor checks at open, and a
// row removal kept back whose carrying out meets failing block writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache.h"
#include "dispatch.h"
#include "driver.h"
#include "error.h"
#include "fulltext_oracle.h"
#include "index_fulltext.h"
#include "kelta.h"
#include "qdx.h"
#include "rowlist.h"
#include "tuning.h"
#include "workspace.h"
#include "support/QdxFullTextRows.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;
using ftoracle::Oracle;
using ftoracle::Row;

namespace
{
QdxIndexInfo fullText(int positionWidth, int fields)
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_FULL_TEXT;
    d.position_width = static_cast<int16_t>(positionWidth);
    d.field_count = static_cast<int16_t>(fields);
    d.rowid_width = 4;
    d.data_type = QDX_DT_CHAR_VARCHAR;
    d.overflow_store = 1;
    return d;
}

class FullTextKindTest : public ::testing::TestWithParam<int>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_ft_kind_");
        path_ = (root_ / "ws").string();
        QdxWorkspaceInfo info{4096, 64, QDX_LANG_UTF16, 2, {}};
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void TearDown() override
    {
        qdx::set_tuning_value(qdx::KVT_FTIO_NGRAM, qdx::tuning_entry(qdx::KVT_FTIO_NGRAM).value);
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    void reopen()
    {
        ASSERT_EQ(qdx_cls_idx(idx_), 0);
        idx_ = nullptr;
        ASSERT_EQ(qdx_cls_wks(ws_), 0);
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
};

TEST_P(FullTextKindTest, SearchesWithEveryGramLength)
{
    const int gram = GetParam();
    const int saved = qdx::tuning_value(qdx::KVT_FTIO_NGRAM);
    qdx::set_tuning_value(qdx::KVT_FTIO_NGRAM, gram);
    const QdxIndexInfo def = fullText(4, 3);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    qdx::set_tuning_value(qdx::KVT_FTIO_NGRAM, saved);
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr) << qdx_get_err();

    Oracle oracle(ws_, QDX_LANG_UTF16, 3, 4);
    oracle.setIndex(idx_);
    std::mt19937 rng(99 + gram);
    for (int i = 0; i < 300; ++i)
    {
        Row r{static_cast<uint64_t>(i + 1), {}};
        for (int j = 0; j < 3; ++j) r.fields.push_back(ftoracle::randomText(rng, 0, 20));
        if (i == 17) r.fields[1] = ftoracle::randomText(rng, 4500, 6000);
        ASSERT_EQ(oracle.insert(r), 0) << qdx_get_err();
    }
    // Queries of every length up to 8 and the realigned last grams.
    for (const char32_t* q : {U"ab", U"abc", U"abcA", U"a b", U"\u00e9\u00fc\u3042", U"\U0001F600a"})
        EXPECT_EQ(oracle.found(q, nullptr), oracle.expected(q, nullptr)) << ftoracle::utf8(q);
    oracle.checkAll(rng, 20, "after inserts");
    for (size_t i = oracle.rows().size(); i-- > 0;)
        if (i % 2 == 0) oracle.remove(i);
    reopen();
    oracle.setIndex(idx_);
    oracle.checkAll(rng, 20, "after deletes and reopening");
}

INSTANTIATE_TEST_SUITE_P(Grams, FullTextKindTest, ::testing::Values(1, 3));

// The search over every row: the distinct row ids holding any text,
// ascending, also when the index holds more pairs than the gathered list
// keeps before it is sorted and reduced (2^20). The search state steps its
// result like keys with one row id each: a row once after each move, both
// ways, from either end.
TEST_F(FullTextKindTest, EveryRowSearchAndItsSteps)
{
    const QdxIndexInfo def = fullText(4, 1);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr) << qdx_get_err();
    auto insert = [&](uint32_t rid, const std::u16string& text) {
        const void* keys[] = {text.c_str(), nullptr};
        return qdx_ins_dat(idx_, keys, &rid, 4);
    };
    for (uint32_t rid : {5u, 2u, 9u}) ASSERT_EQ(insert(rid, u"some text"), 0) << qdx_get_err();
    ASSERT_EQ(insert(7, u""), 0) << qdx_get_err();  // no grams: not a row of the index

    qdx::IndexSearch* s = qdx::index_search_new(idx_);
    ASSERT_NE(s, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx::index_search_start(s, qdx::BTS_ALL, nullptr, nullptr, nullptr), 0) << qdx_get_err();
    auto walk = [&]() {
        std::vector<uint32_t> out;
        for (int guard = 0; guard < 10; ++guard)
        {
            const int k = qdx::index_search_next_key(s);
            EXPECT_GE(k, 0);
            if (k != 1) break;
            const void* id = nullptr;
            int width = 0;
            EXPECT_EQ(qdx::index_search_next_rowid(s, &id, &width), 1);
            EXPECT_EQ(width, 4);
            uint32_t v = 0;
            std::memcpy(&v, id, 4);
            out.push_back(v);
            EXPECT_EQ(qdx::index_search_next_rowid(s, &id, &width), 0);  // once per move
        }
        return out;
    };
    EXPECT_EQ(walk(), (std::vector<uint32_t>{2, 5, 9}));
    EXPECT_EQ(qdx::index_search_next_key(s), 0);  // stays past the end
    ASSERT_EQ(qdx::index_search_reposition(s, 3), 0);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{9, 5, 2}));
    ASSERT_EQ(qdx::index_search_reposition(s, 2), 0);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{2, 5, 9}));
    EXPECT_EQ(qdx::index_search_reposition(s, 1), -1);
    qdx::index_search_free(s);

    // More than 2^20 rows of keys: rows of 40 characters of 20, each row
    // under some 37 of the 400 keys.
    // Caches that hold the whole index keep this quick.
    for (const int kind : {qdx::IDB, qdx::ODB, qdx::BDB})
        qdx::set_tuning_value(qdx::cache_size_key(kind), 8192);
    reopen();
    for (const int kind : {qdx::IDB, qdx::ODB, qdx::BDB})
        qdx::set_tuning_value(qdx::cache_size_key(kind), qdx::tuning_entry(qdx::cache_size_key(kind)).value);
    std::mt19937 rng(3);
    std::vector<uint32_t> rows;
    for (uint32_t rid = 100; rid < 100 + 30000; ++rid)
    {
        std::u16string text;
        for (int i = 0; i < 40; ++i) text += static_cast<char16_t>(0x4E00 + rng() % 20);
        ASSERT_EQ(insert(rid, text), 0) << qdx_get_err();
        rows.push_back(rid);
    }
    rows.insert(rows.begin(), {2, 5, 9});
    s = qdx::index_search_new(idx_);
    ASSERT_NE(s, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx::index_search_start(s, qdx::BTS_ALL, nullptr, nullptr, nullptr), 0) << qdx_get_err();
    const qdx::RowList* result = qdx::index_search_result(s);
    ASSERT_NE(result, nullptr);
    std::vector<uint32_t> got;
    for (int i = 0; i < result->count; ++i)
    {
        uint32_t v = 0;
        std::memcpy(&v, qdx::rowlist_item(result, i), 4);
        got.push_back(v);
    }
    EXPECT_EQ(got, rows);
    qdx::index_search_free(s);
}

// A tuning value outside 1 to 3 gives grams of 2 characters.
TEST_F(FullTextKindTest, DescriptorRecordsTheGramLength)
{
    struct Case
    {
        int tuned;
        int stored;
    };
    const Case cases[] = {{3, 3}, {1, 1}, {0, 2}, {4, 2}};
    int n = 0;
    for (const Case& c : cases)
    {
        qdx::set_tuning_value(qdx::KVT_FTIO_NGRAM, c.tuned);
        const std::string name = "ft" + std::to_string(n++);
        const QdxIndexInfo def = fullText(2, 1);
        ASSERT_EQ(qdx_cre_idx(ws_, name.c_str(), &def), 0) << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name.c_str(), 0);
        ASSERT_NE(idx, nullptr);
        auto* d = static_cast<uint8_t*>(
            qdx::cache_fetch(qdx::workspace_caches(ws_), qdx::IDB, idx->rec.root, idx->rec.number));
        ASSERT_NE(d, nullptr);
        uint16_t magic = 0, stored = 0, width = 0;
        std::memcpy(&magic, d, 2);
        std::memcpy(&stored, d + 2, 2);
        std::memcpy(&width, d + 8, 2);
        qdx::cache_release(qdx::workspace_caches(ws_), d, qdx::CACHE_UNPIN);
        EXPECT_EQ(magic, 0x4444);
        EXPECT_EQ(stored, c.stored) << c.tuned;
        EXPECT_EQ(width, 2);
        ASSERT_EQ(qdx_cls_idx(idx), 0);
    }
}

// A caller holding the descriptor block pinned makes the cache refuse to free
// it: the drop fails with 20107 and gives back its own pin, so that once the
// caller lets go nothing holds the descriptor (a flush that drops the kind's
// unpinned buffers takes it out of the cache).
TEST_F(FullTextKindTest, DropWhileTheCallerHoldsTheDescriptor)
{
    const QdxIndexInfo def = fullText(2, 1);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    const int32_t descriptor = idx->rec.root;
    const int32_t owner = idx->rec.number;
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    qdx::CacheSet* cs = qdx::workspace_caches(ws_);
    void* caller = qdx::cache_fetch(cs, qdx::IDB, descriptor, owner);
    ASSERT_NE(caller, nullptr) << qdx_get_err();
    qdx::clear_error();
    EXPECT_EQ(qdx_del_idx(ws_, "ft"), -1);
    EXPECT_EQ(qdx_get_err(), 20107);
    ASSERT_EQ(qdx::cache_release(cs, caller, qdx::CACHE_UNPIN), 0) << qdx_get_err();
    ASSERT_EQ(qdx::cache_flush(cs, qdx::IDB, 0, true), 0) << qdx_get_err();
    EXPECT_FALSE(qdx::cache_holds_block(cs, qdx::IDB, descriptor)) << "the drop kept its pin on the descriptor";
}

// A damaged descriptor is refused at open with 50304 and nothing is read
// through it.
TEST_F(FullTextKindTest, DamagedDescriptorIsRefused)
{
    const QdxIndexInfo def = fullText(2, 2);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx, nullptr);
    const int32_t root = idx->rec.root;
    const int32_t owner = idx->rec.number;
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    struct Case
    {
        const char* what;
        int offset;
        uint16_t value;
    };
    // The inner tree's catalogue record starts at byte 12 of the descriptor;
    // its root and index number are the low halves of 32-bit fields.
    constexpr int kInner = 12;
    const Case cases[] = {
        {"magic", 0, 0x4445},
        {"gram length", 2, 7},
        {"position width", 8, 3},
        {"inner kind", kInner + 0, 1},
        {"inner row-id width", kInner + 10, 9},
        {"inner data type", kInner + 12, QDX_DT_I32},
        {"inner string length below the gram length", kInner + 14, 1},
        {"inner root 0", kInner + 52, 0},
        {"inner root on the descriptor", kInner + 52, static_cast<uint16_t>(root)},
        {"inner index number", kInner + 60, static_cast<uint16_t>(owner + 1)},
        {"inner position width", kInner + 66, 4},
    };
    // Hands the descriptor block to `edit` and writes it back.
    auto editDescriptor = [&](const std::function<void(uint8_t*)>& edit) {
        qdx::CacheSet* cs = qdx::workspace_caches(ws_);
        auto* d = static_cast<uint8_t*>(qdx::cache_fetch(cs, qdx::IDB, root, owner));
        ASSERT_NE(d, nullptr);
        edit(d);
        ASSERT_EQ(qdx::cache_release(cs, d, qdx::CACHE_WRITE), 0);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        uint16_t old = 0;
        ASSERT_NO_FATAL_FAILURE(editDescriptor([&](uint8_t* d) {
            std::memcpy(&old, d + c.offset, 2);
            std::memcpy(d + c.offset, &c.value, 2);
        }));
        QdxIndex* opened = qdx_opn_idx(ws_, "ft", 0);
        EXPECT_EQ(opened, nullptr) << c.offset;
        if (opened == nullptr)
            EXPECT_EQ(qdx_get_err(), 50304) << c.offset;
        else
            qdx_cls_idx(opened);  // so that the cases after it meet no open index
        ASSERT_NO_FATAL_FAILURE(editDescriptor([&](uint8_t* d) { std::memcpy(d + c.offset, &old, 2); }));
    }
    // An inner string length of exactly the gram length still holds every
    // gram: such a descriptor opens.
    {
        uint16_t gram = 0, old = 0;
        ASSERT_NO_FATAL_FAILURE(editDescriptor([&](uint8_t* d) {
            std::memcpy(&gram, d + 2, 2);
            std::memcpy(&old, d + kInner + 14, 2);
            if (old > gram)
                std::memcpy(d + kInner + 14, &gram, 2);
        }));
        ASSERT_GT(old, gram);
        QdxIndex* opened = qdx_opn_idx(ws_, "ft", 0);
        EXPECT_NE(opened, nullptr) << qdx_get_err();
        if (opened != nullptr)
        {
            EXPECT_EQ(qdx_cls_idx(opened), 0);
        }
        ASSERT_NO_FATAL_FAILURE(editDescriptor([&](uint8_t* d) { std::memcpy(d + kInner + 14, &old, 2); }));
    }
    idx = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx), 0);
}

// The stored pairs: with n = 2, ABCD in field 0 gives AB, BC, CD and D at
// ordinals 1 to 4 and the next field begins at ordinal 7; the position holds
// the field number in its low 4 bits.
TEST_F(FullTextKindTest, StoredPositions)
{
    const QdxIndexInfo def = fullText(2, 2);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr);
    const ftoracle::Text a(U"ABCD", QDX_LANG_UTF16), b(U"EF", QDX_LANG_UTF16);
    const void* keys[] = {a.ptr(), b.ptr(), nullptr};
    const uint32_t rid = 0x01020304;
    ASSERT_EQ(qdx_ins_dat(idx_, keys, &rid, 0), 0) << qdx_get_err();

    qdx::BTreeContext* tree = qdx::fulltext_index_inner_tree(idx_->context);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->rowidWidth, 6);
    EXPECT_EQ(tree->secondaryWidth, 2);
    struct Case
    {
        const char16_t* gram;
        uint16_t position;
    };
    const Case cases[] = {{u"AB", 1 << 4}, {u"BC", 2 << 4}, {u"CD", 3 << 4}, {u"D", 4 << 4},
                          {u"EF", 1 | (7 << 4)}, {u"F", 1 | (8 << 4)}};
    qdx::BTreeSearchState* st = qdx::btree_search_new(tree);
    ASSERT_NE(st, nullptr);
    for (const Case& c : cases)
    {
        ASSERT_EQ(qdx::btree_search_start(st, qdx::BTS_EQUAL, c.gram, nullptr), 0);
        ASSERT_EQ(qdx::btree_set_direction(st, 0), 0);
        ASSERT_EQ(qdx::btree_next_key(st), 1) << static_cast<int>(c.position);
        const void* value = nullptr;
        int width = 0;
        ASSERT_EQ(qdx::btree_fetch_rowid(st, &value, &width), 1);
        ASSERT_EQ(width, 6);
        uint32_t gotRid = 0;
        uint16_t gotPosition = 0;
        std::memcpy(&gotRid, value, 4);
        std::memcpy(&gotPosition, static_cast<const uint8_t*>(value) + 4, 2);
        EXPECT_EQ(gotRid, rid);
        EXPECT_EQ(gotPosition, c.position);
        EXPECT_EQ(qdx::btree_fetch_rowid(st, &value, &width), 0);
    }
    qdx::btree_search_free(st);
}

// Export through slot 1 and import through slot 2 into another index give
// the same search results.
TEST_F(FullTextKindTest, ExportAndImportKeepTheSearches)
{
    const QdxIndexInfo def = fullText(2, 2);
    ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cre_idx(ws_, "copy", &def), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr);
    Oracle oracle(ws_, QDX_LANG_UTF16, 2, 4);
    oracle.setIndex(idx_);
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(oracle.insert(Row{static_cast<uint64_t>(i + 1),
                                    {ftoracle::randomText(rng, 0, 30), ftoracle::randomText(rng, 0, 30)}}),
                  0);

    const int driver = qdx::driver_find("fio");
    ASSERT_GE(driver, 0);
    const FileDriverEntry* d = qdx::driver_at(driver);
    const std::string dump = (root_ / "dump").string();
    int fd = qdx::drv_create(d, dump.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(idx_->methods->exportDump(idx_->context, fd, driver), 0) << qdx_get_err();
    qdx::drv_close(d, fd);

    QdxIndex* copy = qdx_opn_idx(ws_, "copy", 0);
    ASSERT_NE(copy, nullptr);
    fd = qdx::drv_open(d, dump.c_str());
    ASSERT_GE(fd, 0);
    const uint32_t version = 0x02000300;
    ASSERT_EQ(copy->methods->importDump(copy->context, fd, driver, 0, &version), 0) << qdx_get_err();
    qdx::drv_close(d, fd);
    ASSERT_EQ(qdx_cls_idx(idx_), 0);
    idx_ = copy;
    oracle.setIndex(idx_);
    oracle.checkAll(rng, 15, "imported");
}
// Block writes of the "fio" driver fail while failWrites is set.
bool failWrites = false;
int failingWrite(int fd, const void* buffer, int count, int sync)
{
    if (failWrites) return -1;
    return f_write(fd, buffer, count, sync);
}

// Every block change written at once (no write-back), so that a failing
// write stops the change that makes it.
class FullTextFailedWriteTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        FileDriverEntry e = qdxtest::makeFioDriver();
        e.write = failingWrite;
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        qdx::set_tuning_value(qdx::KVT_WRITE_MODE_CACHE, 0);
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_ft_failed_write_");
        path_ = (root_ / "ws").string();
        QdxWorkspaceInfo info{4096, 64, QDX_LANG_UTF16, 2, {}};
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        // The row-id-chain store, with which removals are kept back for an
        // insert of the same row id.
        QdxIndexInfo def = fullText(2, 1);
        def.overflow_store = 0;
        ASSERT_EQ(qdx_cre_idx(ws_, "ft", &def), 0) << qdx_get_err();
        idx_ = qdx_opn_idx(ws_, "ft", 0);
        ASSERT_NE(idx_, nullptr) << qdx_get_err();
    }

    void TearDown() override
    {
        failWrites = false;
        if (idx_ != nullptr) qdx_cls_idx(idx_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdx::reset_tuning_table();
        qdxtest::removeFolder(root_);
    }

    int insert(uint32_t rid, const std::u16string& text)
    {
        const void* keys[] = {text.c_str(), nullptr};
        return qdx_ins_dat(idx_, keys, &rid, 4);
    }

    // The rows a search finds, ascending; false when the search fails.
    bool search(const std::u16string& q, std::vector<uint32_t>* rows) { return qdxtest::fullTextRows(idx_, q, rows); }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* idx_ = nullptr;
};

// A removal kept back whose deletion fails stays pending: every search fails
// while the writes fail, and once they work again the next search carries
// the removal out, so that neither the removed row nor the next row under
// its id is found by the removed texts. The removed row has grams on several
// leaves, so that the failed deletion leaves most of its pairs behind.
TEST_F(FullTextFailedWriteTest, FailedRemovalIsCarriedOutLater)
{
    std::u16string removed;
    for (int i = 0; i < 800; ++i) removed += static_cast<char16_t>(0x4E00 + i);
    const std::u16string kept = u"other words";
    ASSERT_EQ(insert(1, removed), 0) << qdx_get_err();
    ASSERT_EQ(insert(2, kept), 0) << qdx_get_err();

    {
        const void* keys[] = {removed.c_str(), nullptr};
        const uint32_t rid = 1;
        ASSERT_EQ(qdx_del_dat(idx_, keys, &rid), 0) << qdx_get_err();
    }
    // The removal was kept back: the search that carries it out is the one
    // that writes, and fails.
    failWrites = true;
    std::vector<uint32_t> rows;
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_FALSE(search(kept, &rows)) << "attempt " << attempt << " while writes fail";
    failWrites = false;

    // Pieces from every part of the removed text, and the other row.
    struct Case
    {
        std::u16string query;
        std::vector<uint32_t> rows;
    };
    std::vector<Case> cases;
    for (size_t at = 0; at + 2 <= removed.size(); at += 37) cases.push_back({removed.substr(at, 2), {}});
    cases.push_back({removed.substr(790), {}});
    cases.push_back({u"words", {2}});
    auto check = [&](const char* when) {
        for (const Case& c : cases)
        {
            ASSERT_TRUE(search(c.query, &rows)) << when << ": " << qdx_get_err();
            EXPECT_EQ(rows, c.rows) << when << ", query at " << (c.query[0] - 0x4E00);
        }
    };
    check("after the writes work again");
    ASSERT_EQ(insert(1, u"fresh text"), 0) << qdx_get_err();
    cases.push_back({u"fresh", {1}});
    check("after the row id was given to new texts");
    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx_), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr) << qdx_get_err();
    check("after the index was opened again");
}

// A sync and a close carry out a removal kept back: while the writes fail
// both report the failure (the close still gives the handle up); a sync once
// the writes work carries the removal out, and the removed row is not found
// after the index is opened again.
TEST_F(FullTextFailedWriteTest, SyncAndCloseReportAFailedPendingRemoval)
{
    std::u16string removed;
    for (int i = 0; i < 800; ++i) removed += static_cast<char16_t>(0x4E00 + i);
    ASSERT_EQ(insert(1, removed), 0) << qdx_get_err();
    ASSERT_EQ(insert(2, u"other words"), 0) << qdx_get_err();
    const void* keys[] = {removed.c_str(), nullptr};
    const uint32_t rid = 1;
    ASSERT_EQ(qdx_del_dat(idx_, keys, &rid), 0) << qdx_get_err();

    failWrites = true;
    EXPECT_EQ(qdx_syn_cch(ws_), -1);
    EXPECT_NE(qdx_get_err(), 0);
    failWrites = false;
    ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx_), 0) << qdx_get_err();
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr) << qdx_get_err();
    std::vector<uint32_t> rows;
    for (size_t at = 0; at + 2 <= removed.size(); at += 97)
    {
        ASSERT_TRUE(search(removed.substr(at, 2), &rows)) << qdx_get_err();
        EXPECT_TRUE(rows.empty()) << "query at " << at;
    }
    ASSERT_TRUE(search(u"words", &rows));
    EXPECT_EQ(rows, (std::vector<uint32_t>{2}));

    // Another removal kept back, and the index closed while the writes fail.
    ASSERT_EQ(insert(3, removed), 0) << qdx_get_err();
    const uint32_t three = 3;
    ASSERT_EQ(qdx_del_dat(idx_, keys, &three), 0) << qdx_get_err();
    failWrites = true;
    EXPECT_EQ(qdx_cls_idx(idx_), -1);
    idx_ = nullptr;
    failWrites = false;
    idx_ = qdx_opn_idx(ws_, "ft", 0);
    ASSERT_NE(idx_, nullptr) << qdx_get_err();
    ASSERT_TRUE(search(u"words", &rows)) << qdx_get_err();
    EXPECT_EQ(rows, (std::vector<uint32_t>{2}));
}
} // namespace
