// Metadata indexes (index type 5) through the public interface of
// libqdx.so: random inserts, updates, deletes and reads against an ordered
// model, with serial keys and with caller keys, across closing and opening
// the workspace; the numbering of serial keys; the error codes of the
// metadata calls; clear and drop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "support/QdxWorkspaceTest.h"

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

int insert(QdxIndex* idx, void* key, const Bytes& record)
{
    const void* keys[] = {key, nullptr};
    return qdx_ins_dat(idx, keys, record.data(), static_cast<int>(record.size()));
}

int update(QdxIndex* idx, const void* key, const Bytes& record)
{
    const void* keys[] = {key, nullptr};
    return qdx_upd_mtd(idx, keys, record.data(), static_cast<int>(record.size()));
}

int remove(QdxIndex* idx, const void* key)
{
    const void* keys[] = {key, nullptr};
    return qdx_del_dat(idx, keys, nullptr);
}

// The record of a key read with qdx_get_mtd: first its length (no buffer),
// then the record into a buffer of exactly that length. Empty when absent.
Bytes read(QdxIndex* idx, const void* key)
{
    const int length = qdx_get_mtd(idx, key, nullptr, 0);
    if (length < 0) return {};
    Bytes out(static_cast<size_t>(length), '\0');
    EXPECT_EQ(qdx_get_mtd(idx, key, out.data(), length), length);
    return out;
}

// A record whose bytes tell it apart from every other (a running tag and
// the size), so that a record delivered for the wrong key shows.
Bytes makeRecord(std::mt19937& rng, int tag)
{
    // Mostly small records, some spanning several 4096-byte blocks.
    std::uniform_int_distribution<int> pick(0, 9);
    const int kind = pick(rng);
    int size = kind < 6 ? 1 + static_cast<int>(rng() % 64) : kind < 9 ? 64 + static_cast<int>(rng() % 1500)
                                                                       : 1500 + static_cast<int>(rng() % 9000);
    Bytes r(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i) r[static_cast<size_t>(i)] = static_cast<char>((tag * 131 + i * 7) ^ (i >> 8));
    return r;
}

class ApiMetadataTest : public qdxtest::WorkspaceTest
{
protected:
    ApiMetadataTest() : WorkspaceTest("qdx_api_meta_") {}

    // Closes the index and the workspace, opens both again.
    QdxIndex* reopen(QdxIndex* idx, const char* name)
    {
        EXPECT_EQ(qdx_cls_idx(idx), 0) << qdx_get_err();
        EXPECT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        EXPECT_NE(ws_, nullptr) << qdx_get_err();
        if (ws_ == nullptr) return nullptr;
        QdxIndex* again = qdx_opn_idx(ws_, name, 0);
        EXPECT_NE(again, nullptr) << qdx_get_err();
        return again;
    }

    QdxIndex* createAndOpen(const char* name, const QdxIndexInfo& d)
    {
        EXPECT_EQ(qdx_cre_idx(ws_, name, &d), 0) << name << " " << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        EXPECT_NE(idx, nullptr) << name << " " << qdx_get_err();
        return idx;
    }
};

// ---- random changes against a model ---------------------------------------------

enum class Keys
{
    Serial,
    Ui32,
    ByteVarchar
};

struct ModelConfig
{
    const char* name;
    Keys keys;
};

// Cases print by name (the default would print the struct's bytes, padding
// included).
void PrintTo(const ModelConfig& c, std::ostream* os) { *os << c.name; }

class ApiMetadataModelTest : public ApiMetadataTest, public ::testing::WithParamInterface<ModelConfig>
{
};

TEST_P(ApiMetadataModelTest, RandomChangesMatchTheModelAcrossReopen)
{
    const ModelConfig& c = GetParam();
    const QdxIndexInfo d = c.keys == Keys::Serial  ? metaDef(QDX_DT_SERIAL)
                           : c.keys == Keys::Ui32 ? metaDef(QDX_DT_UI32)
                                                  : metaDef(QDX_DT_BYTE_VARCHAR, 40);
    QdxIndex* idx = createAndOpen("meta", d);
    ASSERT_NE(idx, nullptr);

    // Keys as their stored bytes: 4-byte numbers, or strings with their terminator.
    std::map<Bytes, Bytes> model;
    std::mt19937 rng(c.keys == Keys::Serial ? 7 : c.keys == Keys::Ui32 ? 11 : 13);
    auto callerKey = [&](uint32_t n) -> Bytes {
        if (c.keys == Keys::ByteVarchar)
        {
            const std::string s = "key-" + std::to_string(n * 2654435761u % 1000003u) + std::string(n % 23, 'x');
            return Bytes(s.c_str(), s.size() + 1);
        }
        // Spread over the whole unsigned range, so that the order is unsigned.
        const uint32_t v = n * 2654435761u;
        return Bytes(reinterpret_cast<const char*>(&v), 4);
    };
    auto anyModelKey = [&]() {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it->first;
    };
    auto expectedNextSerial = [&]() -> uint32_t {
        uint32_t largest = 0;
        for (const auto& [k, r] : model)
        {
            uint32_t v = 0;
            std::memcpy(&v, k.data(), 4);
            largest = std::max(largest, v);
        }
        return largest + 1;
    };

    int tag = 0;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int step = 0; step < 500; ++step)
        {
            const int op = static_cast<int>(rng() % 10);
            if (op < 5 || model.empty())
            {
                const Bytes record = makeRecord(rng, ++tag);
                if (c.keys == Keys::Serial)
                {
                    const uint32_t expected = expectedNextSerial();
                    uint32_t key = 0xDEADBEEF;  // overwritten with the assigned number
                    ASSERT_EQ(insert(idx, &key, record), 0) << qdx_get_err();
                    ASSERT_EQ(key, expected);
                    model[Bytes(reinterpret_cast<const char*>(&key), 4)] = record;
                }
                else
                {
                    Bytes key = callerKey(static_cast<uint32_t>(rng() % 3000));
                    const bool present = model.count(key) != 0;
                    const int rc = insert(idx, key.data(), record);
                    if (present)
                    {
                        ASSERT_EQ(rc, -1);
                        ASSERT_EQ(qdx_get_err(), 150017);
                    }
                    else
                    {
                        ASSERT_EQ(rc, 0) << qdx_get_err();
                        model[key] = record;
                    }
                }
            }
            else if (op < 7)
            {
                const Bytes key = anyModelKey();
                const Bytes record = makeRecord(rng, ++tag);
                ASSERT_EQ(update(idx, key.data(), record), 0) << qdx_get_err();
                model[key] = record;
            }
            else if (op < 9)
            {
                const Bytes key = anyModelKey();
                ASSERT_EQ(remove(idx, key.data()), 0) << qdx_get_err();
                model.erase(key);
                ASSERT_EQ(qdx_get_mtd(idx, key.data(), nullptr, 0), -1);
                ASSERT_EQ(qdx_get_err(), 150012);
            }
            else
            {
                const Bytes key = anyModelKey();
                ASSERT_EQ(read(idx, key.data()), model[key]);
            }
        }
        // Every record reads back whole, before and after reopening.
        for (const auto& [k, r] : model) ASSERT_EQ(read(idx, k.data()), r);
        idx = reopen(idx, "meta");
        ASSERT_NE(idx, nullptr);
        for (const auto& [k, r] : model) ASSERT_EQ(read(idx, k.data()), r);
    }
    EXPECT_GT(model.size(), 50u);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, ApiMetadataModelTest,
                         ::testing::Values(ModelConfig{"serial", Keys::Serial}, ModelConfig{"ui32", Keys::Ui32},
                                           ModelConfig{"byte_varchar", Keys::ByteVarchar}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- serial keys ----------------------------------------------------------------

// A serial key is the largest key present plus one (1 in an empty index),
// written into the caller's key. The number comes from the keys present:
// after the largest key is deleted, the next insert gets that number again.
TEST_F(ApiMetadataTest, SerialKeysAreTheLargestPresentPlusOne)
{
    QdxIndex* idx = createAndOpen("serial", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(idx, nullptr);
    auto add = [&](const Bytes& record) -> uint32_t {
        uint32_t key = 777;  // whatever the caller passes is replaced
        EXPECT_EQ(insert(idx, &key, record), 0) << qdx_get_err();
        return key;
    };
    for (uint32_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(add("r" + std::to_string(expected)), expected);

    uint32_t three = 3;
    ASSERT_EQ(remove(idx, &three), 0);
    EXPECT_EQ(add("r6"), 6u);  // a gap below the largest is not filled

    uint32_t six = 6;
    ASSERT_EQ(remove(idx, &six), 0);
    EXPECT_EQ(add("again6"), 6u);  // the largest was deleted: its number comes back

    idx = reopen(idx, "serial");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(add("r7"), 7u);
    uint32_t seven = 7;
    EXPECT_EQ(read(idx, &seven), "r7");
    EXPECT_EQ(read(idx, &six), "again6");
    EXPECT_EQ(qdx_get_mtd(idx, &three, nullptr, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150012);

    // A failed insert assigns nothing and leaves the caller's key alone.
    uint32_t untouched = 777;
    const void* keys[] = {&untouched, nullptr};
    EXPECT_EQ(qdx_ins_dat(idx, keys, "x", 0), -1);
    EXPECT_EQ(untouched, 777u);
    EXPECT_EQ(add("r8"), 8u);

    // Emptied by deletes, the index numbers from 1 again.
    for (uint32_t k : {1u, 2u, 4u, 5u, 6u, 7u, 8u}) ASSERT_EQ(remove(idx, &k), 0) << k;
    EXPECT_EQ(add("first again"), 1u);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// ---- error codes ------------------------------------------------------------------

TEST_F(ApiMetadataTest, ErrorCodesAndUnchangedState)
{
    QdxIndex* meta = createAndOpen("meta", metaDef(QDX_DT_UI32));
    QdxIndex* text = createAndOpen("text", metaDef(QDX_DT_BYTE_VARCHAR, 5));
    QdxIndexInfo btreeDef = metaDef(QDX_DT_UI32);
    btreeDef.type = QDX_IDX_UNIQUE_BTREE;
    QdxIndex* btree = createAndOpen("btree", btreeDef);
    ASSERT_TRUE(meta != nullptr && text != nullptr && btree != nullptr);

    uint32_t k1 = 1, absent = 99;
    ASSERT_EQ(insert(meta, &k1, "twelve bytes"), 0);
    ASSERT_EQ(insert(text, const_cast<char*>("five5"), "v"), 0);
    char small[11];
    const void* k1Keys[] = {&k1, nullptr};
    const void* ids[] = {&k1, nullptr};
    QdxIndexInfo charVarchar = metaDef(QDX_DT_CHAR_VARCHAR, 10);
    QdxIndexInfo longVarchar = metaDef(QDX_DT_BYTE_VARCHAR, 513);

    struct Case
    {
        const char* what;
        std::function<int()> call;
        int code;
    };
    const Case cases[] = {
        {"read into a buffer one byte short", [&] { return qdx_get_mtd(meta, &k1, small, sizeof small); }, 150013},
        {"read into a buffer of negative size", [&] { return qdx_get_mtd(meta, &k1, small, -1); }, 150013},
        {"insert of a six-character key", [&] { return insert(text, const_cast<char*>("sixsix"), "v"); }, 150013},
        {"varchar length above 512", [&] { return qdx_cre_idx(ws_, "long", &longVarchar); }, 150013},
        {"insert of size 0", [&] { return qdx_ins_dat(meta, k1Keys, "x", 0); }, 150016},
        {"insert of negative size", [&] { return qdx_ins_dat(meta, k1Keys, "x", -5); }, 150016},
        {"update to size 0", [&] { return qdx_upd_mtd(meta, k1Keys, "x", 0); }, 150016},
        {"delete by row ids", [&] { return qdx_del_ids(meta, ids, 1); }, 180011},
        {"compare function on ui32 keys", [&] { return qdx_set_sfn(meta, nullptr, nullptr); }, 180011},
        {"metadata read on a B-tree", [&] { return qdx_get_mtd(btree, &k1, nullptr, 0); }, 180104},
        {"metadata update on a B-tree", [&] { return qdx_upd_mtd(btree, k1Keys, "x", 1); }, 180011},
        {"read of an absent key", [&] { return qdx_get_mtd(meta, &absent, nullptr, 0); }, 150012},
        {"update of an absent key", [&] { return update(meta, &absent, "x"); }, 150012},
        {"delete of an absent key", [&] { return remove(meta, &absent); }, 150012},
        {"insert of an existing key", [&] { return insert(meta, &k1, "other"); }, 150017},
        {"character varchar keys", [&] { return qdx_cre_idx(ws_, "chars", &charVarchar); }, 150005},
        {"read without key", [&] { return qdx_get_mtd(meta, nullptr, nullptr, 0); }, 180005},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(qdx_get_err(), c.code);
    }
    // None of the refused calls changed anything.
    EXPECT_EQ(read(meta, &k1), "twelve bytes");
    char exact[12];
    EXPECT_EQ(qdx_get_mtd(meta, &k1, exact, sizeof exact), 12);
    EXPECT_EQ(Bytes(exact, 12), "twelve bytes");
    EXPECT_EQ(read(text, "five5"), "v");
    EXPECT_EQ(qdx_get_mtd(text, "sixsix", nullptr, 0), -1);
    int count = 0;
    ASSERT_EQ(qdx_get_ixl(ws_, nullptr, &count), 0);
    EXPECT_EQ(count, 3);  // neither "long" nor "chars" was made

    EXPECT_EQ(qdx_cls_idx(meta), 0);
    EXPECT_EQ(qdx_cls_idx(text), 0);
    EXPECT_EQ(qdx_cls_idx(btree), 0);
}

// ---- definition, clear, drop --------------------------------------------------------

TEST_F(ApiMetadataTest, DefinitionClearAndDrop)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(idx, nullptr);
    QdxIndexInfo info{};
    ASSERT_EQ(qdx_get_ixi(ws_, "meta", &info), 0);
    EXPECT_EQ(info.type, QDX_IDX_METADATA);
    EXPECT_EQ(info.data_type, QDX_DT_SERIAL);

    const Bytes big(9000, 'b');
    for (int i = 0; i < 20; ++i)
    {
        uint32_t key = 0;
        ASSERT_EQ(insert(idx, &key, big), 0) << qdx_get_err();
    }
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    ASSERT_EQ(qdx_clr_idx(ws_, "meta"), 0) << qdx_get_err();
    idx = qdx_opn_idx(ws_, "meta", 0);
    ASSERT_NE(idx, nullptr);
    uint32_t one = 1;
    EXPECT_EQ(qdx_get_mtd(idx, &one, nullptr, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150012);
    uint32_t key = 0;
    ASSERT_EQ(insert(idx, &key, "after clear"), 0);
    EXPECT_EQ(key, 1u);
    idx = reopen(idx, "meta");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(read(idx, &one), "after clear");
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    ASSERT_EQ(qdx_del_idx(ws_, "meta"), 0) << qdx_get_err();
    EXPECT_EQ(qdx_opn_idx(ws_, "meta", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 150011);
    // The name is free again, and the new index starts empty.
    idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(qdx_get_mtd(idx, &one, nullptr, 0), -1);
    EXPECT_EQ(qdx_get_err(), 150012);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A record growing past its place moves, a shrinking one stays; either way
// the key keeps reaching it, also after reopening, and its neighbours are
// untouched.
TEST_F(ApiMetadataTest, UpdatesThatGrowAndShrink)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    uint32_t keys[] = {10, 20, 30};
    for (uint32_t& k : keys) ASSERT_EQ(insert(idx, &k, "v" + std::to_string(k)), 0);
    const Bytes sizes[] = {Bytes(5, 'a'), Bytes(3000, 'b'), Bytes(1, 'c'), Bytes(12000, 'd'), Bytes(7, 'e')};
    for (const Bytes& s : sizes)
    {
        ASSERT_EQ(update(idx, &keys[1], s), 0) << qdx_get_err();
        EXPECT_EQ(read(idx, &keys[1]), s);
        EXPECT_EQ(read(idx, &keys[0]), "v10");
        EXPECT_EQ(read(idx, &keys[2]), "v30");
    }
    idx = reopen(idx, "meta");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(read(idx, &keys[1]), sizes[4]);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// A sync may come from another thread while records go in: it writes back
// a descriptor that a change left pending, which the change running at the
// same time rewrites. Every record reads back after the workspace is closed
// and opened again.
TEST_F(ApiMetadataTest, SyncOnAnotherThreadDuringInsertsKeepsEveryRecord)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_UI32));
    ASSERT_NE(idx, nullptr);
    std::mt19937 rng(17);
    std::map<uint32_t, Bytes> model;
    std::atomic<bool> done{false};
    std::atomic<int> failedSyncs{0};
    std::thread syncer([&] {
        while (!done.load())
            if (qdx_syn_cch(ws_) != 0) ++failedSyncs;
    });
    for (uint32_t k = 1; k <= 300; ++k)
    {
        model[k] = makeRecord(rng, static_cast<int>(k));
        ASSERT_EQ(insert(idx, &k, model[k]), 0) << k << " " << qdx_get_err();
    }
    done = true;
    syncer.join();
    EXPECT_EQ(failedSyncs.load(), 0);
    idx = reopen(idx, "meta");
    ASSERT_NE(idx, nullptr);
    for (auto& [k, record] : model)
    {
        uint32_t key = k;
        EXPECT_EQ(read(idx, &key), record) << k;
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// When the record blocks reach the workspace's size limit, the insert that
// needs one more fails with 180013 and the index stays whole: every record
// stored before reads back (also after reopening) and freed space is used
// again.
TEST_F(ApiMetadataTest, SizeLimitRefusesTheInsertAndKeepsTheIndex)
{
    ASSERT_EQ(qdx_cls_wks(ws_), 0);
    ws_ = nullptr;
    const std::string limited = (root_ / "limited").string();
    QdxWorkspaceInfo info{QDX_BLOCK_4K, 8, QDX_LANG_SJIS, 1, {8, 8, 8, 8, 8, 1}};  // 1 MB of record blocks
    ASSERT_EQ(qdx_cre_wks(limited.c_str(), &info, "fio"), 0) << qdx_get_err();
    path_ = limited;
    ws_ = qdx_opn_wks(limited.c_str(), nullptr, "fio");
    ASSERT_NE(ws_, nullptr) << qdx_get_err();
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(idx, nullptr);

    std::mt19937 rng(5);
    std::map<uint32_t, Bytes> stored;
    int rc = 0;
    for (int i = 1; i < 1000 && rc == 0; ++i)
    {
        const Bytes record(static_cast<size_t>(2000 + rng() % 2000), static_cast<char>(i));
        uint32_t key = 0;
        rc = insert(idx, &key, record);
        if (rc == 0) stored[key] = record;
    }
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(qdx_get_err(), 180013);
    EXPECT_GT(stored.size(), 200u);
    const uint32_t next = static_cast<uint32_t>(stored.size()) + 1;
    EXPECT_EQ(qdx_get_mtd(idx, &next, nullptr, 0), -1);

    idx = reopen(idx, "meta");
    ASSERT_NE(idx, nullptr);
    for (const auto& [k, r] : stored) ASSERT_EQ(read(idx, &k), r) << k;
    // A deleted record's space takes a smaller one.
    uint32_t victim = 10;
    ASSERT_EQ(remove(idx, &victim), 0);
    stored.erase(victim);
    uint32_t key = 0;
    ASSERT_EQ(insert(idx, &key, Bytes(100, 's')), 0) << qdx_get_err();
    EXPECT_EQ(key, next);
    stored[key] = Bytes(100, 's');
    for (const auto& [k, r] : stored) ASSERT_EQ(read(idx, &k), r) << k;
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

// With a convert function the keys are stored converted, and a read looks
// for the converted key too.
TEST_F(ApiMetadataTest, ConvertFunctionAppliesToReads)
{
    QdxIndex* idx = createAndOpen("meta", metaDef(QDX_DT_BYTE_VARCHAR, 20));
    ASSERT_NE(idx, nullptr);
    static char converted[64];
    const QdxConvertFn upper = [](const QdxCharsetOps*, const void* key) -> const void* {
        const char* s = static_cast<const char*>(key);
        size_t i = 0;
        for (; s[i] != '\0' && i + 1 < sizeof converted; ++i)
            converted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        converted[i] = '\0';
        return converted;
    };
    ASSERT_EQ(qdx_set_sfn(idx, nullptr, upper), 0) << qdx_get_err();
    ASSERT_EQ(insert(idx, const_cast<char*>("Track"), "record"), 0);
    EXPECT_EQ(read(idx, "TRACK"), "record");
    EXPECT_EQ(read(idx, "track"), "record");
    ASSERT_EQ(update(idx, "tRaCk", "changed"), 0) << qdx_get_err();
    EXPECT_EQ(read(idx, "Track"), "changed");
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}
// ---- searching through cursors --------------------------------------------------

// The records a cursor delivers from its current position on, moving in a
// direction, with their keys.
std::vector<std::pair<Bytes, Bytes>> drain(QdxCursor* cur, int dir, bool stringKeys)
{
    std::vector<std::pair<Bytes, Bytes>> rows;
    for (;;)
    {
        const int r = qdx_mov_cur(cur, dir);
        EXPECT_GE(r, 0) << qdx_get_err();
        if (r != 1) break;
        const void* record = nullptr;
        int length = 0;
        EXPECT_EQ(qdx_get_dat(cur, &record, &length), 0) << qdx_get_err();
        char key[64] = {};
        EXPECT_EQ(qdx_get_key(cur, key, sizeof key), 0) << qdx_get_err();
        rows.emplace_back(stringKeys ? Bytes(key) : Bytes(key, 4),
                          Bytes(static_cast<const char*>(record), static_cast<size_t>(length)));
    }
    return rows;
}

TEST_F(ApiMetadataTest, CursorsDeliverTheRecords)
{
    QdxIndex* serial = createAndOpen("serial", metaDef(QDX_DT_SERIAL));
    QdxIndex* text = createAndOpen("text", metaDef(QDX_DT_BYTE_VARCHAR, 20));
    ASSERT_TRUE(serial != nullptr && text != nullptr);
    std::vector<std::pair<Bytes, Bytes>> all;
    for (uint32_t i = 1; i <= 40; ++i)
    {
        // Records larger than a cursor's first buffer among small ones.
        const Bytes record(static_cast<size_t>(i % 4 == 0 ? 3000 + i : i), static_cast<char>('a' + i % 26));
        uint32_t key = 0;
        ASSERT_EQ(insert(serial, &key, record), 0) << qdx_get_err();
        all.emplace_back(Bytes(reinterpret_cast<const char*>(&key), 4), record);
    }
    auto slice = [&](size_t from, size_t to) {  // keys from + 1 to to
        return std::vector<std::pair<Bytes, Bytes>>(all.begin() + static_cast<long>(from),
                                                    all.begin() + static_cast<long>(to));
    };
    const uint32_t k10 = 10, k20 = 20, k33 = 33, k99 = 99;
    struct Case
    {
        const char* what;
        int op;
        std::vector<const void*> operands;
        std::vector<std::pair<Bytes, Bytes>> expected;
    };
    const Case cases[] = {
        {"every row (qdx_pre_all)", QDX_OP_ALL, {}, all},
        {"equal", QDX_OP_EQ, {&k33}, slice(32, 33)},
        {"equal, absent", QDX_OP_EQ, {&k99}, {}},
        {"less", QDX_OP_LT, {&k10}, slice(0, 9)},
        {"less or equal", QDX_OP_LE, {&k10}, slice(0, 10)},
        {"greater", QDX_OP_GT, {&k33}, slice(33, 40)},
        {"greater or equal", QDX_OP_GE, {&k33}, slice(32, 40)},
        {"between", QDX_OP_BETWEEN, {&k10, &k20}, slice(9, 20)},
        {"between, bounds swapped", QDX_OP_BETWEEN, {&k20, &k10}, slice(9, 20)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<const void*> operands = c.operands;
        operands.push_back(nullptr);
        QdxCursor* cur = c.op == QDX_OP_ALL ? qdx_pre_all(serial) : qdx_pre_mtc(serial, c.op, operands.data());
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        EXPECT_EQ(qdx_get_cnt(cur), static_cast<int>(c.expected.size()));
        EXPECT_EQ(drain(cur, QDX_MOVE_NEXT, false), c.expected);
        ASSERT_GE(qdx_mov_cur(cur, QDX_MOVE_AFTER_LAST), 0);
        const std::vector<std::pair<Bytes, Bytes>> backward(c.expected.rbegin(), c.expected.rend());
        EXPECT_EQ(drain(cur, QDX_MOVE_PREV, false), backward);
        qdx_cls_cur(cur);
    }

    for (const char* k : {"rock", "rocksteady", "rap", "roll", "ro"})
        ASSERT_EQ(insert(text, const_cast<char*>(k), Bytes("of ") + k), 0) << qdx_get_err();
    const void* prefix[] = {"roc", nullptr};
    QdxCursor* cur = qdx_pre_mtc(text, QDX_OP_PREFIX, prefix);
    ASSERT_NE(cur, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
    EXPECT_EQ(drain(cur, QDX_MOVE_NEXT, true),
              (std::vector<std::pair<Bytes, Bytes>>{{"rock", "of rock"}, {"rocksteady", "of rocksteady"}}));
    qdx_cls_cur(cur);

    // Refusals of the metadata condition.
    const void* one[] = {&k10, nullptr};
    EXPECT_EQ(qdx_pre_mtc(serial, QDX_OP_ANY, one), nullptr);
    EXPECT_EQ(qdx_get_err(), 180102);
    EXPECT_EQ(qdx_pre_mtc(serial, QDX_OP_PREFIX, one), nullptr);
    EXPECT_EQ(qdx_get_err(), 180102);
    EXPECT_EQ(qdx_cls_idx(serial), 0);
    EXPECT_EQ(qdx_cls_idx(text), 0);
}

// A cursor's move steps the keys and the record is read only when asked
// for: random walks that read the key, the record (once or twice) or
// nothing at each row, and turn around at random, against the model; then
// any-of searches, whose sub-cursors run one after another.
TEST_F(ApiMetadataTest, RecordsReadOnlyWhenAskedMatchTheModel)
{
    QdxIndex* serial = createAndOpen("serial", metaDef(QDX_DT_SERIAL));
    ASSERT_NE(serial, nullptr);
    std::mt19937 rng(7);
    std::vector<Bytes> records;
    for (int i = 0; i < 120; ++i)
    {
        uint32_t key = 0;
        records.push_back(makeRecord(rng, i));
        ASSERT_EQ(insert(serial, &key, records.back()), 0) << qdx_get_err();
        ASSERT_EQ(key, static_cast<uint32_t>(i + 1));
    }
    const int n = static_cast<int>(records.size());
    auto recordAt = [](QdxCursor* cur) {
        const void* record = nullptr;
        int length = 0;
        EXPECT_EQ(qdx_get_dat(cur, &record, &length), 0) << qdx_get_err();
        return record != nullptr ? Bytes(static_cast<const char*>(record), static_cast<size_t>(length)) : Bytes();
    };
    for (int walk = 0; walk < 6; ++walk)
    {
        SCOPED_TRACE(walk);
        QdxCursor* cur = qdx_pre_all(serial);
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        int at = -1;  // -1 before the first row, n after the last
        int dir = QDX_MOVE_NEXT;
        for (int step = 0; step < 400; ++step)
        {
            if (rng() % 7 == 0) dir = dir == QDX_MOVE_NEXT ? QDX_MOVE_PREV : QDX_MOVE_NEXT;
            const int r = qdx_mov_cur(cur, dir);
            ASSERT_GE(r, 0) << qdx_get_err();
            at = dir == QDX_MOVE_NEXT ? std::min(at + 1, n) : std::max(at - 1, -1);
            ASSERT_EQ(r, at >= 0 && at < n ? 1 : 0) << at;
            if (r != 1)
            {
                const void* record = nullptr;
                int length = 0;
                EXPECT_EQ(qdx_get_dat(cur, &record, &length), -1);
                EXPECT_EQ(qdx_get_err(), 150012);
                continue;
            }
            switch (rng() % 4)
            {
            case 0:
                break;  // only moved past
            case 1:
            {
                uint32_t key = 0;
                ASSERT_EQ(qdx_get_key(cur, &key, sizeof key), 0) << qdx_get_err();
                EXPECT_EQ(key, static_cast<uint32_t>(at + 1));
                break;
            }
            case 2:
                EXPECT_EQ(recordAt(cur), records[static_cast<size_t>(at)]) << at;
                break;
            default:
                EXPECT_EQ(recordAt(cur), records[static_cast<size_t>(at)]) << at;
                EXPECT_EQ(recordAt(cur), records[static_cast<size_t>(at)]) << at;
                break;
            }
        }
        // Counting reads the keys only and leaves the position alone.
        EXPECT_EQ(qdx_get_cnt(cur), n);
        qdx_cls_cur(cur);
    }

    // A direction other than 0 to 3 is refused and moves nothing, also right
    // after the run and after the cursor was put back before its first key.
    for (int bad : {-1, 4})
        for (bool walkedFirst : {false, true})
        {
            SCOPED_TRACE(std::to_string(bad) + (walkedFirst ? " after a walk" : " after the run"));
            QdxCursor* cur = qdx_pre_all(serial);
            ASSERT_NE(cur, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
            if (walkedFirst)
            {
                while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1) {}
                ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST), 0);
            }
            EXPECT_EQ(qdx_mov_cur(cur, bad), -1);
            EXPECT_EQ(qdx_get_err(), 180005);
            ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
            EXPECT_EQ(recordAt(cur), records[0]);
            qdx_cls_cur(cur);
        }

    const uint32_t k5 = 5, k77 = 77, k200 = 200, k9 = 9;
    const void* operands[] = {&k77, &k200, &k5, &k9, nullptr};
    QdxCursor* any = qdx_pre_btc(serial, QDX_OP_ANY, operands);
    ASSERT_NE(any, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(any), 0) << qdx_get_err();
    std::vector<Bytes> got;
    while (qdx_mov_cur(any, QDX_MOVE_NEXT) == 1) got.push_back(recordAt(any));
    EXPECT_EQ(got, (std::vector<Bytes>{records[76], records[4], records[8]}));

    // Cursors that deliver records have no row ids to intersect: a walk and
    // an any-of search over a metadata index are refused on either side of
    // a join in every mode, and stay usable.
    QdxCursor* all = qdx_pre_all(serial);
    ASSERT_NE(all, nullptr) << qdx_get_err();
    QdxRowList* rows = qdx_cre_lst(ws_, 4, -1, 0, 0);
    ASSERT_NE(rows, nullptr) << qdx_get_err();
    QdxCursor* list = qdx_pre_all(rows);
    ASSERT_NE(list, nullptr) << qdx_get_err();
    for (QdxCursor* delivering : {all, any})
        for (int mode = 1; mode <= 3; ++mode)
        {
            SCOPED_TRACE(mode);
            EXPECT_EQ(qdx_pre_and(delivering, list, mode), nullptr);
            EXPECT_EQ(qdx_get_err(), 180011);
            EXPECT_EQ(qdx_pre_and(list, delivering, mode), nullptr);
            EXPECT_EQ(qdx_get_err(), 180011);
        }
    ASSERT_EQ(qdx_mov_cur(any, QDX_MOVE_BEFORE_FIRST), 0);
    got.clear();
    while (qdx_mov_cur(any, QDX_MOVE_NEXT) == 1) got.push_back(recordAt(any));
    EXPECT_EQ(got, (std::vector<Bytes>{records[76], records[4], records[8]}));
    qdx_cls_cur(list);
    qdx_rel_lst(rows);
    qdx_cls_cur(all);
    qdx_cls_cur(any);
    EXPECT_EQ(qdx_cls_idx(serial), 0);
}

} // namespace
