// btree_lookup (one descent, the leaf kept pinned) against a model of the
// tree: for keys present, deleted and never there, the result, the row id
// and the code, over leaves that split and merge.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
struct LookupConfig
{
    const char* name;
    int dataType;
    int varLen;
    int N;
    int overflowParam;
};

void PrintTo(const LookupConfig& c, std::ostream* os) { *os << c.name; }

class BTreeLookup : public qdxtest::CoreFilesTest<::testing::TestWithParam<LookupConfig>>
{
protected:
    void SetUp() override
    {
        const LookupConfig& c = GetParam();
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        createFiles("qdx_lookup_");
        if (cs_ == nullptr) return;
        QdxCatalogRecord rec{};
        rec.def.kind = 0;
        rec.def.inlineCount = static_cast<int16_t>(c.N);
        rec.def.overflowParam = static_cast<int16_t>(c.overflowParam);
        rec.def.rowidWidth = 4;
        rec.def.dataType = static_cast<int16_t>(c.dataType);
        rec.def.varcharLength = static_cast<int16_t>(c.varLen);
        rec.def.overflowStore = DUPSTORE_TREE;
        rec.number = 7;
        rec.fieldCount = 1;
        std::strcpy(rec.name, "l");
        ASSERT_EQ(btree_create(cs_, 2, &rec), 0) << last_error();
        ctx_ = btree_open(cs_, 2, &rec);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    void TearDown() override
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        CoreFilesTest::TearDown();
    }

    // A key in its stored form with the 8 zero bytes after it.
    std::string key(int v) const
    {
        std::string s;
        if (GetParam().dataType == QDX_DT_BYTE_VARCHAR)
        {
            s = "k" + std::to_string(v * 7919 % 100003) + std::string(static_cast<size_t>(v % 11), 'x');
            s.push_back('\0');
        }
        else
            s.assign(reinterpret_cast<const char*>(&v), 4);
        return s + std::string(8, '\0');
    }

    // Every key of the space: a key the model holds gives one of its row
    // ids (its only one, the first one inserted, when the tree keeps no
    // duplicates); any other is absent (150012).
    void expectModelLookups(int keySpace)
    {
        const bool dups = GetParam().N >= 2;
        for (int v = 0; v < keySpace; ++v)
        {
            const std::string k = key(v);
            uint32_t got = 0xA5A5A5A5u;
            set_error(0);
            const int r = btree_lookup(ctx_, k.data(), &got);
            const auto it = model_.find(v);
            if (it == model_.end())
            {
                ASSERT_EQ(r, -1) << v;
                ASSERT_EQ(last_error(), 150012) << v;
                continue;
            }
            ASSERT_EQ(r, 0) << v << " " << last_error();
            if (dups)
                ASSERT_EQ(it->second.count(got), 1u) << v << " " << got;
            else
                ASSERT_EQ(got, firstId_[v]) << v;
        }
    }

    std::map<int, std::set<uint32_t>> model_;
    std::map<int, uint32_t> firstId_;
    BTreeContext* ctx_ = nullptr;
};

TEST_P(BTreeLookup, FindsWhatTheModelHolds)
{
    const bool dups = GetParam().N >= 2;
    constexpr int kKeys = 6000;
    std::mt19937 rng(5);
    for (int i = 0; i < 8000; ++i)
    {
        const int v = static_cast<int>(rng() % kKeys);
        const std::string k = key(v);
        const uint32_t id = 1 + static_cast<uint32_t>(rng() % (dups ? 40 : 1000000));
        set_error(0);
        const int r = btree_insert(ctx_, k.data(), &id);
        ASSERT_TRUE(r == 0 || last_error() == 150017) << last_error();
        if (r == 0)
        {
            model_[v].insert(id);
            firstId_.emplace(v, id);
        }
    }
    expectModelLookups(kKeys);
    if (HasFatalFailure()) return;
    // Whole keys deleted: leaves merge and go.
    for (int v = 0; v < kKeys; v += 1 + static_cast<int>(rng() % 3))
    {
        const std::string k = key(v);
        set_error(0);
        ASSERT_TRUE(btree_delete(ctx_, k.data(), nullptr) == 0 || last_error() == 50103) << last_error();
        model_.erase(v);
        firstId_.erase(v);
    }
    expectModelLookups(kKeys);
}

TEST_P(BTreeLookup, ReplacingARowIdMatchesARemovalAndAnInsert)
{
    const bool dups = GetParam().N >= 2;
    constexpr int kKeys = 3000;
    std::mt19937 rng(11);
    for (int v = 0; v < kKeys; v += 2)
    {
        const std::string k = key(v);
        const uint32_t id = 1 + static_cast<uint32_t>(rng() % 1000);
        ASSERT_EQ(btree_insert(ctx_, k.data(), &id), 0) << last_error();
        model_[v].insert(id);
        firstId_.emplace(v, id);
    }
    for (int i = 0; i < 4000; ++i)
    {
        const int v = static_cast<int>(rng() % kKeys);
        const std::string k = key(v);
        const auto it = model_.find(v);
        const uint32_t to = 1 + static_cast<uint32_t>(rng() % 1000);
        // Mostly a row id the key has; sometimes one it does not have.
        uint32_t from = 5000 + static_cast<uint32_t>(rng() % 10);
        if (it != model_.end() && rng() % 8 != 0)
            from = *std::next(it->second.begin(), static_cast<long>(rng() % it->second.size()));
        set_error(0);
        const int r = btree_replace_rowid(ctx_, k.data(), &from, &to);
        if (it == model_.end())
        {
            ASSERT_EQ(r, -1);
            ASSERT_EQ(last_error(), 50103) << v;
        }
        else if (it->second.count(from) == 0)
        {
            ASSERT_EQ(r, -1);
            ASSERT_EQ(last_error(), dups && it->second.size() > 1 ? 50108 : 50110) << v;
        }
        else
        {
            ASSERT_EQ(r, 0) << v << " " << last_error();
            it->second.erase(from);
            it->second.insert(to);
            firstId_[v] = to;
        }
    }
    expectModelLookups(kKeys);
    if (HasFatalFailure()) return;
    // Every pair the model holds is there, and nothing else: each one
    // removes, and then no key is left.
    for (const auto& [v, ids] : model_)
        for (const uint32_t id : ids)
            ASSERT_EQ(btree_delete(ctx_, key(v).data(), &id), 0) << v << " " << id << " " << last_error();
    model_.clear();
    firstId_.clear();
    expectModelLookups(kKeys);
}

// A search type that needs an operand refuses to start without it (prefix
// searches with 50106, the others with 50101), whichever of two operands is
// missing, and leaves the state unstarted; the tree is not read through the
// missing operand.
TEST_P(BTreeLookup, SearchStartRefusesMissingOperands)
{
    for (int v = 0; v < 50; ++v)
    {
        const uint32_t id = static_cast<uint32_t>(v + 1);
        ASSERT_EQ(btree_insert(ctx_, key(v).data(), &id), 0) << last_error();
    }
    const std::string k = key(7);
    struct Case
    {
        const char* what;
        int type;
        const void* op1;
        const void* op2;
        int code;
    };
    const Case cases[] = {
        {"equal", BTS_EQUAL, nullptr, nullptr, 50101},
        {"between without its low bound", BTS_BETWEEN, nullptr, k.data(), 50101},
        {"between without its high bound", BTS_BETWEEN, k.data(), nullptr, 50101},
        {"less", BTS_LESS, nullptr, nullptr, 50101},
        {"less or equal", BTS_LESS_EQUAL, nullptr, nullptr, 50101},
        {"greater", BTS_GREATER, nullptr, nullptr, 50101},
        {"greater or equal", BTS_GREATER_EQUAL, nullptr, nullptr, 50101},
        {"prefix", BTS_PREFIX, nullptr, nullptr, 50106},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        set_error(0);
        EXPECT_EQ(btree_search_start(st, c.type, c.op1, c.op2), -1);
        EXPECT_EQ(last_error(), c.code);
        EXPECT_EQ(btree_next_key(st), -1);
        EXPECT_EQ(last_error(), 50116);
        btree_search_free(st);
    }
}

const LookupConfig kConfigs[] = {
    {"i32_unique", QDX_DT_I32, 0, 0, 0},
    {"i32_dups", QDX_DT_I32, 0, 2, 32},
    {"bytes_dups", QDX_DT_BYTE_VARCHAR, 40, 2, 32},
};

INSTANTIATE_TEST_SUITE_P(Configs, BTreeLookup, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<LookupConfig>& info) { return info.param.name; });
} // namespace
