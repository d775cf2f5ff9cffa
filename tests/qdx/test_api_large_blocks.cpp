// Workspaces of 16 and 32 KB blocks through the public interface: small
// fixed-size keys pack thousands of entries into one node, and a cache sync
// writes long runs of neighbouring blocks, some across the end of a data
// file. Every case is checked against an in-memory model after the
// workspace has been synchronised, closed and opened again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
QdxIndexInfo def(int type, int rowidWidth, int dataType)
{
    QdxIndexInfo d{};
    d.type = static_cast<int16_t>(type);
    d.rowid_width = static_cast<int16_t>(rowidWidth);
    d.data_type = static_cast<int16_t>(dataType);
    return d;
}

class LargeBlocksTest : public ::testing::TestWithParam<int>
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_large_");
        path_ = (root_ / "ws").string();
        // 8 MB files: a few hundred blocks per data file.
        const QdxWorkspaceInfo info = qdxtest::workspaceInfo(GetParam(), 8, QDX_LANG_UTF16);
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), &info, "fio"), 0) << qdx_get_err();
        open();
    }

    void TearDown() override
    {
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        qdxtest::removeFolder(root_);
    }

    void open()
    {
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void syncAndReopen()
    {
        ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = nullptr;
        open();
    }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
};

// (key, row id) pairs of a B-tree with duplicates, read back in index order.
std::multiset<std::pair<uint32_t, uint32_t>> walkPairs(QdxIndex* idx)
{
    std::multiset<std::pair<uint32_t, uint32_t>> out;
    QdxCursor* c = qdx_pre_all(idx);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return out;
    EXPECT_EQ(qdx_exe_cur(c), 0);
    uint32_t last = 0;
    while (qdx_mov_cur(c, QDX_MOVE_NEXT) == 1)
    {
        uint32_t key = 0;
        const void* rid = nullptr;
        int width = 0;
        EXPECT_EQ(qdx_get_key(c, &key, sizeof key), 0);
        EXPECT_EQ(qdx_get_dat(c, &rid, &width), 0);
        EXPECT_EQ(width, 4);
        EXPECT_GE(key, last) << "keys out of order";
        last = key;
        uint32_t r = 0;
        std::memcpy(&r, rid, 4);
        out.insert({key, r});
    }
    qdx_cls_cur(c);
    return out;
}

// Thousands of 32-bit keys: far more entries per leaf than a 4 KB block
// holds, both unique keys and keys repeated many times, with deletes that
// empty and merge nodes, and every equality search checked.
TEST_P(LargeBlocksTest, DenseFixedKeyNodesKeepEveryPair)
{
    for (int unique : {1, 0})
    {
        SCOPED_TRACE(unique ? "unique keys" : "duplicates");
        const char* name = unique ? "u" : "d";
        const QdxIndexInfo d = def(unique ? 0 : 1, 4, QDX_DT_UI32);
        ASSERT_EQ(qdx_cre_idx(ws_, name, &d), 0) << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(idx, nullptr);
        std::mt19937 rng(GetParam() + unique);
        std::multiset<std::pair<uint32_t, uint32_t>> model;
        const uint32_t n = 12000;
        for (uint32_t rid = 1; rid <= n; ++rid)
        {
            const uint32_t key = unique ? rid * 7919u % 1000003u : rng() % 300;
            const void* keys[] = {&key, nullptr};
            ASSERT_EQ(qdx_ins_dat(idx, keys, &rid, 4), 0) << qdx_get_err();
            model.insert({key, rid});
        }
        // Remove two thirds, from both ends and the middle of the key range.
        std::vector<std::pair<uint32_t, uint32_t>> all(model.begin(), model.end());
        for (size_t i = 0; i < all.size(); ++i)
        {
            if (i % 3 == 0) continue;
            const void* keys[] = {&all[i].first, nullptr};
            ASSERT_EQ(qdx_del_dat(idx, keys, &all[i].second), 0) << qdx_get_err();
            model.erase(model.find(all[i]));
        }
        ASSERT_EQ(qdx_cls_idx(idx), 0);
        syncAndReopen();
        idx = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(idx, nullptr);
        EXPECT_EQ(walkPairs(idx), model);
        for (uint32_t key : {all.front().first, all[all.size() / 2].first, all.back().first})
        {
            const void* ops[] = {&key, nullptr};
            QdxCursor* c = qdx_pre_btc(idx, QDX_OP_EQ, ops);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(qdx_exe_cur(c), 0);
            const auto expected = std::distance(model.lower_bound({key, 0}), model.upper_bound({key, UINT32_MAX}));
            EXPECT_EQ(qdx_get_cnt(c), static_cast<int>(expected));
            qdx_cls_cur(c);
        }
        ASSERT_EQ(qdx_cls_idx(idx), 0);
    }
}

// A metadata index of serial keys whose records fill many blocks of a data
// file and spill into the next: after a sync, close and open, every record
// reads back whole, also after updates that move records.
TEST_P(LargeBlocksTest, SyncedRecordsAcrossDataFilesReadBack)
{
    const QdxIndexInfo d = def(QDX_IDX_METADATA, 0, QDX_DT_SERIAL);
    ASSERT_EQ(qdx_cre_idx(ws_, "m", &d), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "m", 0);
    ASSERT_NE(idx, nullptr);
    std::map<uint32_t, std::vector<uint8_t>> model;
    auto record = [](uint32_t key, size_t size, uint8_t salt) {
        std::vector<uint8_t> r(size);
        for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(key * 31 + i * 7 + salt);
        return r;
    };
    // About 12 MB of records: more than one 8 MB data file.
    for (int i = 0; i < 3000; ++i)
    {
        uint32_t key = 0;
        const void* keys[] = {&key, nullptr};
        const std::vector<uint8_t> r = record(static_cast<uint32_t>(i + 1), 3000 + (i % 7) * 300, 0);
        ASSERT_EQ(qdx_ins_dat(idx, keys, r.data(), static_cast<int>(r.size())), 0) << qdx_get_err();
        model[key] = r;
        if (i == 1500)
        {
            ASSERT_EQ(qdx_syn_cch(ws_), 0) << qdx_get_err();  // a sync in the middle, too
        }
    }
    for (uint32_t key = 5; key <= 3000; key += 97)
    {
        const std::vector<uint8_t> r = record(key, 5000, 1);  // larger: moves the record
        const void* keys[] = {&key, nullptr};
        ASSERT_EQ(qdx_upd_mtd(idx, keys, r.data(), static_cast<int>(r.size())), 0) << qdx_get_err();
        model[key] = r;
    }
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    syncAndReopen();
    idx = qdx_opn_idx(ws_, "m", 0);
    ASSERT_NE(idx, nullptr);
    std::vector<uint8_t> buffer(8192);
    for (const auto& [key, r] : model)
    {
        const int n = qdx_get_mtd(idx, &key, buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_EQ(n, static_cast<int>(r.size())) << "key " << key << " error " << qdx_get_err();
        ASSERT_EQ(std::memcmp(buffer.data(), r.data(), r.size()), 0) << "key " << key;
    }
    ASSERT_EQ(qdx_cls_idx(idx), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, LargeBlocksTest, ::testing::Values(16384, 32768));
} // namespace
