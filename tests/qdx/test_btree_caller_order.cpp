// A B-tree of text keys ordered by a caller's compare function, against an
// ordered model: single and batched inserts, deletes and look-ups, with keys
// short and long (past the 2048 bytes a compare sees of a key), in a byte
// and a UTF-16 character set. The compare function checks on every call what
// the index promises it: it never receives the caller's own key pointers,
// every key it receives ends within 2048 bytes, and the key an operation
// looks for reaches it as exactly that key (cut to the whole characters
// that fit), never as a key of an earlier operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "driver.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "typed.h"
#include "btree_walk.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
using Bytes = std::string;

// What the compare function checks against; set by the test around each call.
struct Watch
{
    int unit = 1;
    std::set<const void*> callerKeys;  // pointers the test handed to the tree
    Bytes probe;                       // the operation's key as the compare must see it (cut)
    bool checkProbe = false;
    int calls = 0;
    int failures = 0;
    std::string firstFailure;
};
Watch watch;

// Length in bytes of a terminated key of the watched unit, terminator
// excluded; limit + 1 when no terminator starts below limit.
size_t keyBytes(const void* key, size_t limit)
{
    const auto* p = static_cast<const unsigned char*>(key);
    size_t n = 0;
    while (n + static_cast<size_t>(watch.unit) <= limit)
    {
        bool zero = true;
        for (int i = 0; i < watch.unit; ++i) zero = zero && p[n + static_cast<size_t>(i)] == 0;
        if (zero) return n;
        n += static_cast<size_t>(watch.unit);
    }
    return limit + 1;
}

void fault(const std::string& what)
{
    if (watch.failures++ == 0) watch.firstFailure = what;
}

// Case-blind order of ASCII letters (units read little-endian), ignoring a
// leading "the ": a collation unlike the tree's own order of the bytes.
int unitAt(const void* key, size_t i)
{
    const auto* p = static_cast<const unsigned char*>(key);
    int u = watch.unit == 2 ? p[2 * i] | (p[2 * i + 1] << 8) : p[i];
    if (u >= 'A' && u <= 'Z') u += 'a' - 'A';
    return u;
}

size_t skipArticle(const void* key)
{
    const char* the = "the ";
    for (size_t i = 0; i < 4; ++i)
        if (unitAt(key, i) != the[i]) return 0;
    return 4;
}

int collate(const QdxCharsetOps*, const void* a, const void* b)
{
    ++watch.calls;
    // A key's text and its terminator fit in the compare's room.
    const size_t room = static_cast<size_t>(kCallerKeyBufferSize - watch.unit);
    const size_t la = keyBytes(a, kCallerKeyBufferSize);
    const size_t lb = keyBytes(b, kCallerKeyBufferSize);
    if (la > room || lb > room) fault("a key without its terminator within the compare's room");
    if (watch.callerKeys.count(a) != 0 || watch.callerKeys.count(b) != 0) fault("the caller's own key pointer");
    if (watch.checkProbe && Bytes(static_cast<const char*>(b), std::min(lb, room)) != watch.probe)
        fault("the probe is not the operation's key");
    size_t i = skipArticle(a);
    size_t j = skipArticle(b);
    for (;; ++i, ++j)
    {
        const int x = unitAt(a, i);
        const int y = unitAt(b, j);
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
}

// A key of `text` in the unit size, terminated.
Bytes encode(const std::string& text, int unit)
{
    Bytes out;
    for (char c : text)
    {
        out.push_back(c);
        if (unit == 2) out.push_back('\0');
    }
    out.append(static_cast<size_t>(unit), '\0');
    return out;
}

// The model's key: the collation's view of what the compare sees of a key
// (its first 2048 bytes less the terminator, cut to whole units).
std::string modelKey(const std::string& text, int unit)
{
    const size_t fits = static_cast<size_t>((kCallerKeyBufferSize - unit) / unit);
    std::string t = text.substr(0, std::min(text.size(), fits));
    std::string low;
    for (char c : t) low.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (low.compare(0, 4, "the ") == 0) low.erase(0, 4);
    return low;
}

struct Config
{
    const char* name;
    int language;
    int unit;
    int inlineCount;  // 0: unique keys; 2: keys with several row ids (overflow list)
};

// Cases print by name (the default would print the struct's bytes, padding
// included).
void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

// The tuning these tests share: a small file size limit, caches of 16
// blocks of each kind and blocks of 8 KB.
void useSmallFiles()
{
    reset_tuning_table();
    set_tuning_value(KVT_FILE_MAX_SIZE, 64);
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 16);
    set_tuning_value(KVT_BLK_SIZE, 8192);
}

class CallerOrderTest : public qdxtest::CoreFilesTest<::testing::TestWithParam<Config>>
{
protected:
    void SetUp() override
    {
        useSmallFiles();
        createFiles("qdx_caller_order_");
        if (cs_ == nullptr) return;
        const Config& c = GetParam();
        rec_ = QdxCatalogRecord{};
        rec_.def.inlineCount = static_cast<int16_t>(c.inlineCount);
        rec_.def.overflowParam = static_cast<int16_t>(c.inlineCount >= 2 ? 8 : 0);
        rec_.def.rowidWidth = 4;
        rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
        rec_.def.varcharLength = 2500;
        rec_.def.overflowStore = static_cast<int16_t>(DUPSTORE_CHAIN);
        rec_.number = 7;
        rec_.fieldCount = 1;
        std::strcpy(rec_.name, "t");
        ASSERT_EQ(btree_create(cs_, c.language, &rec_), 0) << last_error();
        ctx_ = btree_open(cs_, c.language, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
        ASSERT_EQ(btree_set_compare(ctx_, collate, nullptr), 0) << last_error();
        watch = Watch{};
        watch.unit = c.unit;
    }

    void TearDown() override
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        CoreFilesTest::TearDown();
        watch = Watch{};
    }

    // Hands a key to the tree for one call: the compare must see its bytes
    // (cut) but never this pointer.
    void expectProbe(const Bytes& key)
    {
        const int unit = GetParam().unit;
        const size_t room = static_cast<size_t>(kCallerKeyBufferSize - unit);
        watch.callerKeys = {key.data()};
        watch.probe = key.substr(0, std::min(key.size() - static_cast<size_t>(unit), room));
        watch.checkProbe = true;
    }

    void endProbe()
    {
        watch.checkProbe = false;
        watch.callerKeys.clear();
    }

    // The model's keys in the tree's order, each with its sorted row ids.
    std::vector<std::pair<std::string, std::vector<int32_t>>> walk()
    {
        std::vector<std::pair<std::string, std::vector<int32_t>>> out;
        BTreeSearchState* st = btree_search_new(ctx_);
        EXPECT_NE(st, nullptr);
        if (st == nullptr) return out;
        EXPECT_EQ(btree_search_start(st, BTS_ALL, nullptr, nullptr), 0);
        EXPECT_EQ(btree_set_direction(st, 0), 0);
        const int unit = GetParam().unit;
        while (btree_next_key(st) == 1)
        {
            std::vector<char> kb(8192);
            const int n = btree_get_key(st, kb.data(), static_cast<int>(kb.size()));
            std::string text;
            for (int i = 0; i + unit <= n; i += unit)
                if (kb[static_cast<size_t>(i)] != 0) text.push_back(kb[static_cast<size_t>(i)]);
            std::vector<int32_t> ids;
            const void* id;
            int w;
            while (btree_fetch_rowid(st, &id, &w) == 1)
            {
                int32_t v;
                std::memcpy(&v, id, 4);
                ids.push_back(v);
            }
            std::sort(ids.begin(), ids.end());
            out.emplace_back(modelKey(text, unit), ids);
        }
        btree_search_free(st);
        return out;
    }

    BTreeContext* ctx_ = nullptr;
    QdxCatalogRecord rec_{};
};

// Texts that often collate alike: a few stems in mixed case, with and
// without the article, some of them long enough to pass the compare's room.
std::string randomText(std::mt19937& rng, int unit)
{
    static const char* stems[] = {"alpha", "Beta", "gamma", "DELTA", "echo", "fox"};
    std::string t;
    if (rng() % 4 == 0) t = (rng() % 2 != 0) ? "The " : "the ";
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) t += stems[rng() % 6];
    t += std::to_string(rng() % 40);
    // Long texts pass the compare's room of 2048 bytes in either unit size.
    if (rng() % 10 == 0) t += std::string(2100 / unit + rng() % 300, static_cast<char>('a' + rng() % 3));
    for (char& c : t)
        if (rng() % 5 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return t;
}

TEST_P(CallerOrderTest, MatchesAnOrderedModelThroughSingleAndBatchedChanges)
{
    const Config& cfg = GetParam();
    const bool dups = cfg.inlineCount >= 2;
    std::mt19937 rng(20261214);
    // model key -> row ids; a unique tree refuses a key equal under the order.
    std::map<std::string, std::set<int32_t>> model;
    // A stored text for each model key, for deletes and look-ups by another
    // spelling that collates alike.
    std::map<std::string, std::string> spelled;
    int32_t nextId = 0;

    for (int round = 0; round < 600; ++round)
    {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5 || model.empty())
        {
            const std::string text = randomText(rng, cfg.unit);
            const std::string mk = modelKey(text, cfg.unit);
            const Bytes key = encode(text, cfg.unit);
            const int32_t id = ++nextId;
            expectProbe(key);
            const int rc = btree_insert(ctx_, key.data(), &id);
            endProbe();
            if (!dups && model.count(mk) != 0)
            {
                ASSERT_EQ(rc, -1) << text;
                ASSERT_EQ(last_error(), 150017);
                continue;
            }
            ASSERT_EQ(rc, 0) << text << " " << last_error();
            model[mk].insert(id);
            spelled.emplace(mk, text);
        }
        else if (op < 7)
        {
            // Delete one pair by a spelling that collates alike.
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            std::string text = spelled[it->first];
            for (char& c : text)
                if (c >= 'a' && c <= 'z' && rng() % 2 != 0) c = static_cast<char>(c - 32);
            const Bytes key = encode(text, cfg.unit);
            const int32_t id = *it->second.begin();
            expectProbe(key);
            ASSERT_EQ(btree_delete(ctx_, key.data(), &id), 0) << text << " " << last_error();
            endProbe();
            it->second.erase(id);
            if (it->second.empty())
            {
                spelled.erase(it->first);
                model.erase(it);
            }
        }
        else if (op < 8)
        {
            // Look-up of a present key and of one the tree does not hold.
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            const Bytes key = encode(spelled[it->first], cfg.unit);
            int32_t out = 0;
            expectProbe(key);
            ASSERT_EQ(btree_lookup(ctx_, key.data(), &out), 0) << last_error();
            endProbe();
            EXPECT_EQ(it->second.count(out), 1u);
            const Bytes absent = encode("zz-absent", cfg.unit);
            expectProbe(absent);
            EXPECT_EQ(btree_lookup(ctx_, absent.data(), &out), -1);
            endProbe();
        }
        else if (dups)
        {
            // A batch of pairs in the tree's order (several ids per key),
            // added and then half of them taken out again in one call each.
            std::vector<std::string> texts;
            for (int i = 0; i < 12; ++i) texts.push_back(randomText(rng, cfg.unit));
            std::sort(texts.begin(), texts.end(), [&](const std::string& x, const std::string& y) {
                return modelKey(x, cfg.unit) < modelKey(y, cfg.unit);
            });
            std::vector<Bytes> keys;
            std::vector<int32_t> ids;
            for (const std::string& t : texts)
            {
                keys.push_back(encode(t, cfg.unit));
                ids.push_back(++nextId);
            }
            std::vector<const void*> kp;
            std::vector<const void*> ip;
            watch.callerKeys.clear();
            for (size_t i = 0; i < keys.size(); ++i)
            {
                kp.push_back(keys[i].data());
                ip.push_back(&ids[i]);
                watch.callerKeys.insert(keys[i].data());
            }
            std::vector<uint8_t> added(keys.size());
            int done = 0;
            ASSERT_EQ(btree_insert_sorted(ctx_, kp.data(), ip.data(), static_cast<int>(kp.size()), added.data(),
                                          &done),
                      0)
                << last_error();
            ASSERT_EQ(done, static_cast<int>(kp.size()));
            for (size_t i = 0; i < texts.size(); ++i)
            {
                const std::string mk = modelKey(texts[i], cfg.unit);
                model[mk].insert(ids[i]);
                spelled.emplace(mk, texts[i]);
            }
            std::vector<const void*> dk;
            std::vector<const void*> di;
            for (size_t i = 0; i < keys.size(); i += 2)
            {
                dk.push_back(kp[i]);
                di.push_back(ip[i]);
            }
            int absent = 0;
            ASSERT_EQ(btree_delete_sorted(ctx_, dk.data(), di.data(), static_cast<int>(dk.size()), &absent), 0)
                << last_error();
            EXPECT_EQ(absent, 0);
            watch.callerKeys.clear();
            for (size_t i = 0; i < keys.size(); i += 2)
            {
                const std::string mk = modelKey(texts[i], cfg.unit);
                model[mk].erase(ids[i]);
                if (model[mk].empty())
                {
                    model.erase(mk);
                    spelled.erase(mk);
                }
            }
        }
        ASSERT_EQ(watch.failures, 0) << watch.firstFailure << " (round " << round << ")";
    }

    const auto tree = walk();
    std::vector<std::pair<std::string, std::vector<int32_t>>> want;
    for (const auto& [k, ids] : model) want.emplace_back(k, std::vector<int32_t>(ids.begin(), ids.end()));
    ASSERT_EQ(tree.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
    {
        EXPECT_EQ(tree[i].first, want[i].first) << "entry " << i;
        EXPECT_EQ(tree[i].second, want[i].second) << want[i].first;
    }
    EXPECT_GT(watch.calls, 1000);
    EXPECT_EQ(watch.failures, 0) << watch.firstFailure;
}

INSTANTIATE_TEST_SUITE_P(Sets, CallerOrderTest,
                         ::testing::Values(Config{"BytesUnique", QDX_LANG_UTF8, 1, 0},
                                           Config{"Utf16Unique", QDX_LANG_UTF16, 2, 0},
                                           Config{"BytesDuplicates", QDX_LANG_UTF8, 1, 2},
                                           Config{"Utf16Duplicates", QDX_LANG_UTF16, 2, 2}),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

// A tree filled under its own byte order and opened later with a caller's
// compare that calls some of its distinct keys equal ("0007A" and "0007a"):
// a walk in either direction meets such equal neighbours, also where one leaf
// ends and the next begins, and must take them as in order rather than as a
// damaged tree.
class CallerEqualNeighboursTest : public qdxtest::CoreFilesTest<::testing::Test>
{
protected:
    void SetUp() override
    {
        useSmallFiles();
        createFiles("qdx_caller_equal_");
        if (cs_ == nullptr) return;
        rec_ = QdxCatalogRecord{};
        rec_.def.rowidWidth = 4;
        rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
        rec_.def.varcharLength = 400;
        rec_.number = 7;
        rec_.fieldCount = 1;
        std::strcpy(rec_.name, "t");
        ASSERT_EQ(btree_create(cs_, QDX_LANG_UTF8, &rec_), 0) << last_error();
        ctx_ = btree_open(cs_, QDX_LANG_UTF8, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
        watch = Watch{};
    }

    void TearDown() override
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        CoreFilesTest::TearDown();
        watch = Watch{};
    }

    // Long keys of uneven lengths spread the pairs over a few dozen leaves,
    // so that leaves begin and end between the two spellings of one key and
    // at a pair's first key. The texts in the tree's own order.
    std::vector<std::string> insertPairs()
    {
        const int pairs = 400;
        std::vector<std::string> texts;
        for (int i = 0; i < pairs; ++i)
        {
            char head[16];
            std::snprintf(head, sizeof head, "%04d", i);
            const std::string tail(static_cast<size_t>(100 + i * 37 % 200), 'x');
            for (const char* variant : {"A", "a"}) texts.push_back(std::string(head) + variant + tail);
        }
        int32_t id = 0;
        for (const std::string& t : texts)
        {
            const Bytes key = encode(t, 1);
            ++id;
            EXPECT_EQ(btree_insert(ctx_, key.data(), &id), 0) << t << " " << last_error();
        }
        EXPECT_EQ(btree_set_compare(ctx_, collate, nullptr), 0) << last_error();
        return texts;
    }

    // The keys a started search steps over, and the code of its last step.
    static std::vector<std::string> keysOf(BTreeSearchState* st, int& rc)
    {
        std::vector<std::string> keys;
        while ((rc = btree_next_key(st)) == 1)
        {
            std::vector<char> kb(512);
            const int n = btree_get_key(st, kb.data(), static_cast<int>(kb.size()));
            keys.emplace_back(kb.data(), static_cast<size_t>(std::max(n - 1, 0)));
        }
        return keys;
    }

    BTreeContext* ctx_ = nullptr;
    QdxCatalogRecord rec_{};
};

TEST_F(CallerEqualNeighboursTest, WalksPastKeysTheCompareCallsEqualInBothDirections)
{
    const std::vector<std::string> texts = insertPairs();
    ASSERT_FALSE(HasFailure());
    for (const int direction : {0, 1})
    {
        SCOPED_TRACE(direction == 0 ? "forward" : "backward");
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdxtest::startWalk(st, direction), 0);
        int rc = 0;
        const std::vector<std::string> seen = keysOf(st, rc);
        EXPECT_EQ(rc, 0) << last_error();
        btree_search_free(st);
        std::vector<std::string> want = texts;
        if (direction == 1) std::reverse(want.begin(), want.end());
        EXPECT_EQ(seen, want);
    }
}

// An equality search with either key of a pair finds both, whichever leaves
// they lie in.
TEST_F(CallerEqualNeighboursTest, EqualitySearchFindsBothKeysOfAPairAcrossLeaves)
{
    const std::vector<std::string> texts = insertPairs();
    ASSERT_FALSE(HasFailure());
    BTreeSearchState* st = btree_search_new(ctx_);
    ASSERT_NE(st, nullptr);
    for (size_t i = 0; i < texts.size(); ++i)
    {
        const Bytes probe = encode(texts[i], 1);
        ASSERT_EQ(btree_search_start(st, BTS_EQUAL, probe.data(), nullptr), 0) << last_error();
        ASSERT_EQ(btree_set_direction(st, 0), 0);
        int rc = 0;
        const std::vector<std::string> found = keysOf(st, rc);
        ASSERT_EQ(rc, 0) << last_error();
        const size_t first = i - i % 2;
        ASSERT_EQ(found, (std::vector<std::string>{texts[first], texts[first + 1]})) << texts[i].substr(0, 5);
    }
    btree_search_free(st);
}
} // namespace
