// btree_lookup_once (one descent, the leaf kept pinned) against btree_lookup
// on the same trees: for keys present, deleted and never there, the same
// result, the same row id and the same code, over leaves that split and merge.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "btree.h"
#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
// One tree shape to test. N becomes the record's inlineCount, and the test treats N of 2 or more
// as a tree that keeps several row ids for a key.
struct LookupConfig
{
    const char* name;
    int dataType;
    int varLen;
    int N;
    int overflowParam;
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const LookupConfig& c, std::ostream* os) { *os << c.name; }

class BTreeLookupOnce : public ::testing::TestWithParam<LookupConfig>
{
protected:
    // Runs once before the first test, since SetUp looks the driver up by the name "fio" and needs
    // it registered by then.
    static void SetUpTestSuite()
    {
        locks_create();
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(drivers_register(&e, 1), 0);
    }

    void SetUp() override
    {
        const LookupConfig& c = GetParam();
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        dir_ = qdxtest::freshPath(::testing::TempDir(), "qdx_lookup_once_").string();
        const int driver = driver_find("fio");
        ASSERT_GE(driver, 0);
        fs_ = fileset_create(dir_.c_str(), driver);
        ASSERT_NE(fs_, nullptr) << last_error();
        cs_ = cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << last_error();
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
        // Closed in the reverse order of creation: tree, cache, files, then the folder. TearDown
        // also runs when an assertion cuts SetUp short, so the cache and file set may still be
        // null.
        btree_close(ctx_);
        if (cs_ != nullptr) cacheset_close(cs_);
        if (fs_ != nullptr) fileset_close(fs_);
        qdxtest::removeFolder(dir_);
    }

    // A key in its stored form with the 8 zero bytes after it.
    std::string key(int v) const
    {
        std::string s;
        if (GetParam().dataType == QDX_DT_BYTE_VARCHAR)
        {
            // 100003 is prime, so different v below it give different numbers, in scattered order.
            // The run of x varies the length: v = 13 gives 102947 % 100003 = 2944 and two x, so
            // "k2944xx".
            s = "k" + std::to_string(v * 7919 % 100003) + std::string(static_cast<size_t>(v % 11), 'x');
            s.push_back('\0');
        }
        else
            s.assign(reinterpret_cast<const char*>(&v), 4);
        return s + std::string(8, '\0');
    }

    void expectSameLookups(int keySpace)
    {
        for (int v = 0; v < keySpace; ++v)
        {
            const std::string k = key(v);
            // Both outputs start from the same pattern, so a lookup that writes a row id on a miss
            // differs from one that leaves it alone.
            uint32_t a = 0xA5A5A5A5u, b = 0xA5A5A5A5u;
            // Cleared before each call, and read right after it, so that a code left by one lookup
            // is not taken for the other's.
            set_error(0);
            const int ra = btree_lookup(ctx_, k.data(), &a);
            const int ca = last_error();
            set_error(0);
            const int rb = btree_lookup_once(ctx_, k.data(), &b);
            const int cb = last_error();
            ASSERT_EQ(rb, ra) << v;
            ASSERT_EQ(cb, ca) << v;
            ASSERT_EQ(b, a) << v;
        }
    }

    std::string dir_;
    FileSet* fs_ = nullptr;
    CacheSet* cs_ = nullptr;
    BTreeContext* ctx_ = nullptr;
};

TEST_P(BTreeLookupOnce, SameResultsAsTheLookup)
{
    const bool dups = GetParam().N >= 2;
    constexpr int kKeys = 6000;
    // The fixed seed makes each run draw the same keys and ids.
    std::mt19937 rng(5);
    for (int i = 0; i < 8000; ++i)
    {
        const std::string k = key(static_cast<int>(rng() % kKeys));
        // Only 40 ids with duplicates, so that a key can also draw an id it already has.
        const uint32_t id = 1 + static_cast<uint32_t>(rng() % (dups ? 40 : 1000000));
        set_error(0);
        const int r = btree_insert(ctx_, k.data(), &id);
        // Draws repeat, so a refusal with 150017 is accepted; any other code fails.
        ASSERT_TRUE(r == 0 || last_error() == 150017) << last_error();
    }
    expectSameLookups(kKeys);
    // A failed ASSERT in the helper returns only from the helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    // Whole keys deleted: leaves merge and go.
    for (int v = 0; v < kKeys; v += 1 + static_cast<int>(rng() % 3))
    {
        const std::string k = key(v);
        set_error(0);
        // Some keys were never drawn by the inserts, so 50103 is accepted here.
        ASSERT_TRUE(btree_delete(ctx_, k.data(), nullptr) == 0 || last_error() == 50103) << last_error();
    }
    expectSameLookups(kKeys);
}

const LookupConfig kConfigs[] = {
    {"i32_unique", QDX_DT_I32, 0, 0, 0},
    {"i32_dups", QDX_DT_I32, 0, 2, 32},
    {"bytes_dups", QDX_DT_BYTE_VARCHAR, 40, 2, 32},
};

// The lambda makes the config's name the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configs, BTreeLookupOnce, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<LookupConfig>& info) { return info.param.name; });
} // namespace
