// A metadata index writes its descriptor (the heap's ends and free lists, the
// inner tree's record) back at the end of every change. With the smallest
// index-block cache the descriptor block has left the cache by then, and its
// read can fail after the record and its key went in: whichever read of an
// insert fails, what the index answers before the workspace is closed is
// what it answers after it is opened again, and further inserts do not
// overwrite a record it holds; and the insert reports success exactly when
// the record went in.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace
{
using Bytes = std::string;

// Reads left before the driver's reads fail (negative: they never do), and
// the reads made.
int& readsLeft = qdxtest::driverFaults().readsLeft;
int& readsMade = qdxtest::driverFaults().reads;

QdxIndexInfo metaDef()
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_METADATA;
    d.rowid_width = 4;
    d.data_type = QDX_DT_UI32;
    return d;
}

Bytes recordOf(uint32_t k) { return Bytes(static_cast<size_t>(40 + (k * 37) % 900), static_cast<char>('a' + k % 26)); }

int insert(QdxIndex* idx, uint32_t key, const Bytes& record)
{
    const void* keys[] = {&key, nullptr};
    return qdx_ins_dat(idx, keys, record.data(), static_cast<int>(record.size()));
}

// The record of a key, empty when it is not there.
Bytes read(QdxIndex* idx, uint32_t key)
{
    const int length = qdx_get_mtd(idx, &key, nullptr, 0);
    if (length <= 0) return {};
    Bytes out(static_cast<size_t>(length), '\0');
    if (qdx_get_mtd(idx, &key, out.data(), length) != length) return {};
    return out;
}

class MetaDescriptorReadFaults : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        FileDriverEntry e = qdxtest::makeFaultyFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override { root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_meta_descriptor_"); }

    void TearDown() override
    {
        readsLeft = -1;
        if (meta_ != nullptr) qdx_cls_idx(meta_);
        if (other_ != nullptr) qdx_cls_idx(other_);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    // Opens the workspace with three buffers for index blocks and for
    // record blocks, and both indexes.
    void open()
    {
        static const QdxOption options[] = {
            {"QDX_CACHE_SIZE_IDB", "3"}, {"QDX_CACHE_SIZE_MDB", "3"}, {nullptr, nullptr}};
        ws_ = qdx_opn_wks(path_.c_str(), options, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        meta_ = qdx_opn_idx(ws_, "meta", 0);
        other_ = qdx_opn_idx(ws_, "other", 0);
        ASSERT_NE(meta_, nullptr) << qdx_get_err();
        ASSERT_NE(other_, nullptr) << qdx_get_err();
    }

    void close()
    {
        EXPECT_EQ(qdx_cls_idx(meta_), 0) << qdx_get_err();
        EXPECT_EQ(qdx_cls_idx(other_), 0) << qdx_get_err();
        EXPECT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        meta_ = other_ = nullptr;
        ws_ = nullptr;
    }

    // A fresh workspace with "meta" holding keys 1 to 4 and "other" key 1,
    // opened with the small caches, the blocks of "other" read last: the
    // descriptor of "meta" is no longer cached.
    void start(int run)
    {
        path_ = (root_ / ("ws" + std::to_string(run))).string();
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), nullptr, "fio"), 0) << qdx_get_err();
        QdxWorkspace* ws = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws, nullptr) << qdx_get_err();
        const QdxIndexInfo d = metaDef();
        ASSERT_EQ(qdx_cre_idx(ws, "meta", &d), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cre_idx(ws, "other", &d), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cls_wks(ws), 0) << qdx_get_err();
        ASSERT_NO_FATAL_FAILURE(open());
        for (uint32_t k = 1; k <= 4; ++k) ASSERT_EQ(insert(meta_, k, recordOf(k)), 0) << qdx_get_err();
        ASSERT_EQ(insert(other_, 1, recordOf(100)), 0) << qdx_get_err();
    }

    std::map<uint32_t, Bytes> answers(uint32_t last)
    {
        std::map<uint32_t, Bytes> got;
        for (uint32_t k = 1; k <= last; ++k) got[k] = read(meta_, k);
        return got;
    }

    std::filesystem::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    QdxIndex* meta_ = nullptr;
    QdxIndex* other_ = nullptr;
};

TEST_F(MetaDescriptorReadFaults, InsertWhoseDescriptorReadFailsKeepsWhatItAnswersAcrossAReopen)
{
    // The reads of the insert when none fails.
    ASSERT_NO_FATAL_FAILURE(start(0));
    readsMade = 0;
    ASSERT_EQ(insert(meta_, 5, recordOf(5)), 0) << qdx_get_err();
    const int reads = readsMade;
    ASSERT_GE(reads, 2) << "the insert must read its blocks again";
    close();

    for (int n = 0; n < reads; ++n)
    {
        SCOPED_TRACE("reads before the failure: " + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(start(n + 1));
        readsLeft = n;
        const int inserted = insert(meta_, 5, recordOf(5));
        readsLeft = -1;
        const auto before = answers(5);
        for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(before.at(k), recordOf(k)) << "key " << k;
        // It reports what it did: the record is there whole, or not at all.
        EXPECT_EQ(before.at(5), inserted == 0 ? recordOf(5) : Bytes());
        close();

        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_EQ(answers(5), before);
        // Records made now take room the index does not use.
        for (uint32_t k = 6; k <= 9; ++k) ASSERT_EQ(insert(meta_, k, recordOf(k)), 0) << qdx_get_err();
        auto expected = before;
        for (uint32_t k = 6; k <= 9; ++k) expected[k] = recordOf(k);
        EXPECT_EQ(answers(9), expected);
        close();
    }
}

// An index opened and only read since has no descriptor to write back:
// with every read of the device failing and its descriptor out of the
// cache, a sync and its close succeed without reading anything.
TEST_F(MetaDescriptorReadFaults, IndexOnlyReadSyncsAndClosesWithoutReads)
{
    ASSERT_NO_FATAL_FAILURE(start(0));
    close();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(read(meta_, 1), recordOf(1));
    EXPECT_EQ(read(other_, 1), recordOf(100));
    readsLeft = 0;
    readsMade = 0;
    EXPECT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(meta_), 0) << qdx_get_err();
    meta_ = nullptr;
    EXPECT_EQ(readsMade, 0);
}
} // namespace
