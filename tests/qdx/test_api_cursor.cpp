// Search conditions and cursors through the public interface of libqdx.so,
// checked against SQLite: the same random rows go into plain B-tree indexes
// and into one SQLite table, and every condition, every intersection and
// every walk must give the same row ids in the same order as the equivalent
// SQL query.
//
// The order each cursor promises, and the ORDER BY that expresses it:
//   - an index search (101, 103 to 107, 110): keys ascending, and within a
//     key its row ids ascending when the index keeps them in the row-id-tree
//     store (or holds one row id per key):      ORDER BY key, rid.
//     With the row-id-chain store the row ids of one key come in the store's
//     own order, so such a result is compared key run by key run as sets.
//   - an any-of (108): ascending row id, a row once per matching value (a
//     value given twice delivers its rows twice): JOIN on the values list
//     (UNION ALL keeps repeats) ORDER BY rid.
//   - qdx_pre_and mode 1: ascending row id:     ORDER BY rid.
//     Modes 2 and 3: the order of the left / right condition, as above.
//   - qdx_pre_all over an index: every row, as condition 100 (key, rid);
//     over a row-id list: the list's own order.
// Moving backward walks exactly the reverse of the forward walk, and any mix
// of the four moves behaves as a position in the forward list.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace fs = std::filesystem;

namespace
{
QdxIndexInfo def(int type, int dataType, int overflowStore, int stringLength = 0, int rowidWidth = 4)
{
    QdxIndexInfo d{};
    d.type = static_cast<int16_t>(type);
    d.rowid_width = static_cast<int16_t>(rowidWidth);
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = static_cast<int16_t>(stringLength);
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

// One table row; rid is the row id in both worlds.
struct Row
{
    uint32_t rid;
    int32_t a;     // i32, many duplicates
    uint16_t u;    // ui16, values on both sides of 32768
    double d;      // double, negatives and fractions
    std::string s; // byte varchar
    int32_t q;     // i32, unique
};

// A key value as the library takes it (its bytes) and as SQL writes it.
struct Value
{
    std::vector<uint8_t> bytes;
    std::string sql;
};

Value i32Value(int32_t v)
{
    Value x;
    x.bytes.resize(4);
    std::memcpy(x.bytes.data(), &v, 4);
    x.sql = std::to_string(v);
    return x;
}
Value u16Value(uint16_t v)
{
    Value x;
    x.bytes.resize(2);
    std::memcpy(x.bytes.data(), &v, 2);
    x.sql = std::to_string(v);
    return x;
}
Value doubleValue(double v)
{
    Value x;
    x.bytes.resize(8);
    std::memcpy(x.bytes.data(), &v, 8);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    x.sql = buf;
    return x;
}
Value stringValue(const std::string& v)
{
    Value x;
    x.bytes.assign(v.begin(), v.end());
    x.bytes.push_back(0);
    x.sql = "'" + v + "'";
    return x;
}

// An indexed column: its index, its SQL column, how its values are made and
// whether its index keeps a key's row ids in row-id order.
struct Column
{
    const char* index;
    const char* column;
    QdxIndexInfo info;
    bool rowidOrdered;
    bool isString;
    std::function<Value(std::mt19937&)> randomValue;
    std::function<std::string(const Row&)> sqlOf;  // the row's value for look-ups by rid
};

// Values of the unique column (more than any test has rows).
constexpr int kQRange = 5000;

std::string randomWord(std::mt19937& rng)
{
    static const char letters[] = "abcd";
    const int n = 1 + static_cast<int>(rng() % 5);
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(letters[rng() % 4]);
    return s;
}

double randomDouble(std::mt19937& rng) { return (static_cast<int>(rng() % 81) - 40) / 4.0; }
uint16_t randomU16(std::mt19937& rng)
{
    const uint16_t base = static_cast<uint16_t>(rng() % 60);
    return rng() % 2 ? base : static_cast<uint16_t>(40000 + base);
}

std::vector<Column> columns()
{
    std::vector<Column> c;
    c.push_back({"a_tree", "a", def(QDX_IDX_BTREE, QDX_DT_I32, 1), true, false,
                 [](std::mt19937& r) { return i32Value(static_cast<int32_t>(r() % 50) - 25); },
                 [](const Row& row) { return std::to_string(row.a); }});
    c.push_back({"a_chain", "a", def(QDX_IDX_BTREE, QDX_DT_I32, 0), false, false,
                 [](std::mt19937& r) { return i32Value(static_cast<int32_t>(r() % 50) - 25); },
                 [](const Row& row) { return std::to_string(row.a); }});
    c.push_back({"u", "u", def(QDX_IDX_BTREE, QDX_DT_UI16, 1), true, false,
                 [](std::mt19937& r) { return u16Value(randomU16(r)); },
                 [](const Row& row) { return std::to_string(row.u); }});
    c.push_back({"d", "d", def(QDX_IDX_BTREE, QDX_DT_DOUBLE, 1), true, false,
                 [](std::mt19937& r) { return doubleValue(randomDouble(r)); },
                 [](const Row& row) { return doubleValue(row.d).sql; }});
    c.push_back({"s", "s", def(QDX_IDX_BTREE, QDX_DT_BYTE_VARCHAR, 1, 8), true, true,
                 [](std::mt19937& r) { return stringValue(randomWord(r)); },
                 [](const Row& row) { return "'" + row.s + "'"; }});
    c.push_back({"q", "q", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 0), true, false,
                 [](std::mt19937& r) { return i32Value(static_cast<int32_t>(r() % kQRange)); },
                 [](const Row& row) { return std::to_string(row.q); }});
    return c;
}

// A condition in both worlds.
struct Cond
{
    const Column* col;
    int op;
    std::vector<Value> values;
};

std::string sqlWhere(const Cond& c)
{
    const std::string k = c.col->column;
    switch (c.op)
    {
    case QDX_OP_EQ: return k + " = " + c.values[0].sql;
    case QDX_OP_LT: return k + " < " + c.values[0].sql;
    case QDX_OP_GT: return k + " > " + c.values[0].sql;
    case QDX_OP_LE: return k + " <= " + c.values[0].sql;
    case QDX_OP_GE: return k + " >= " + c.values[0].sql;
    case QDX_OP_PREFIX:
        return "substr(" + k + ", 1, length(" + c.values[0].sql + ")) = " + c.values[0].sql;
    case QDX_OP_BETWEEN:
    {
        // The library swaps reversed bounds.
        std::string lo = c.values[0].sql, hi = c.values[1].sql;
        return "(" + k + " BETWEEN " + lo + " AND " + hi + " OR " + k + " BETWEEN " + hi + " AND " + lo + ")";
    }
    case QDX_OP_ANY:
    {
        std::string in;
        for (const Value& v : c.values) in += (in.empty() ? "" : ", ") + v.sql;
        return k + " IN (" + in + ")";
    }
    default: return "1";
    }
}

// SQL giving the rows of a condition in the cursor's order.
std::string sqlFor(const Cond& c)
{
    const std::string k = c.col->column;
    if (c.op == QDX_OP_ANY)
    {
        std::string vals;
        for (const Value& v : c.values) vals += (vals.empty() ? "SELECT " : " UNION ALL SELECT ") + v.sql + " AS v";
        return "SELECT t.rid FROM t JOIN (" + vals + ") vals ON t." + k + " = vals.v ORDER BY t.rid";
    }
    return "SELECT rid FROM t WHERE " + sqlWhere(c) + " ORDER BY " + k + ", rid";
}

std::string orderOf(const Cond& c)
{
    return c.op == QDX_OP_ANY ? std::string("rid") : std::string(c.col->column) + ", rid";
}

class ApiCursorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_cur_");
        path_ = (root_ / "ws").string();
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), nullptr, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        exec("CREATE TABLE t(rid INTEGER, a INTEGER, u INTEGER, d REAL, s TEXT, q INTEGER)");
        cols_ = columns();
    }

    void TearDown() override
    {
        for (auto& [name, idx] : indexes_) qdx_cls_idx(idx);
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        sqlite3_close(db_);
        qdxtest::removeFolder(root_);
    }

    void exec(const std::string& sql)
    {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    }

    std::vector<uint32_t> query(const std::string& sql)
    {
        std::vector<uint32_t> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            out.push_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
        sqlite3_finalize(st);
        return out;
    }

    // Makes every index and fills it and the table with n random rows,
    // inserted in a shuffled order.
    void fill(int n, unsigned seed)
    {
        for (const Column& c : cols_)
        {
            ASSERT_EQ(qdx_cre_idx(ws_, c.index, &c.info), 0) << c.index << " " << qdx_get_err();
            QdxIndex* idx = qdx_opn_idx(ws_, c.index, 0);
            ASSERT_NE(idx, nullptr) << qdx_get_err();
            indexes_[c.index] = idx;
        }
        std::mt19937 rng(seed);
        std::vector<int32_t> qs(kQRange);
        for (int i = 0; i < kQRange; ++i) qs[static_cast<size_t>(i)] = i;
        std::shuffle(qs.begin(), qs.end(), rng);
        for (int i = 0; i < n; ++i)
        {
            Row r;
            r.rid = static_cast<uint32_t>(i + 1) * 7919u % 10007u + 1;  // distinct, not in row order
            r.a = static_cast<int32_t>(rng() % 50) - 25;
            r.u = randomU16(rng);
            r.d = randomDouble(rng);
            r.s = randomWord(rng);
            r.q = qs[static_cast<size_t>(i)];
            rows_[r.rid] = r;
        }
        std::vector<uint32_t> order;
        for (auto& [rid, r] : rows_) order.push_back(rid);
        std::shuffle(order.begin(), order.end(), rng);
        exec("BEGIN");
        for (uint32_t rid : order)
        {
            const Row& r = rows_[rid];
            insert("a_tree", &r.a, rid);
            insert("a_chain", &r.a, rid);
            insert("u", &r.u, rid);
            insert("d", &r.d, rid);
            insert("s", r.s.c_str(), rid);
            insert("q", &r.q, rid);
            exec("INSERT INTO t VALUES(" + std::to_string(rid) + ", " + std::to_string(r.a) + ", "
                 + std::to_string(r.u) + ", " + doubleValue(r.d).sql + ", '" + r.s + "', " + std::to_string(r.q)
                 + ")");
        }
        exec("COMMIT");
    }

    void insert(const char* index, const void* key, uint32_t rid)
    {
        const void* keys[] = {key, nullptr};
        ASSERT_EQ(qdx_ins_dat(indexes_[index], keys, &rid, 0), 0) << index << " " << qdx_get_err();
    }

    QdxIndex* idx(const char* name) { return indexes_[name]; }

    QdxCursor* make(const Cond& c)
    {
        std::vector<const void*> ops;
        for (const Value& v : c.values) ops.push_back(v.bytes.data());
        ops.push_back(nullptr);
        QdxCursor* cur = qdx_pre_btc(idx(c.col->index), c.op, ops.data());
        EXPECT_NE(cur, nullptr) << c.col->index << " op " << c.op << " code " << qdx_get_err();
        return cur;
    }

    // Every row of an executed cursor, walking forward (or backward) from the
    // matching end.
    static std::vector<uint32_t> walk(QdxCursor* cur, bool backward = false)
    {
        std::vector<uint32_t> out;
        EXPECT_EQ(qdx_mov_cur(cur, backward ? QDX_MOVE_AFTER_LAST : QDX_MOVE_BEFORE_FIRST), 0);
        for (;;)
        {
            const int r = qdx_mov_cur(cur, backward ? QDX_MOVE_PREV : QDX_MOVE_NEXT);
            EXPECT_GE(r, 0) << qdx_get_err();
            if (r != 1) break;
            out.push_back(current(cur));
        }
        if (backward) std::reverse(out.begin(), out.end());
        return out;
    }

    static uint32_t current(QdxCursor* cur)
    {
        const void* p = nullptr;
        int w = 0;
        EXPECT_EQ(qdx_get_dat(cur, &p, &w), 0) << qdx_get_err();
        EXPECT_EQ(w, 4);
        uint32_t v = 0;
        if (p != nullptr) std::memcpy(&v, p, 4);
        return v;
    }

    // The key-run check for indexes whose row ids within a key have no
    // promised order: same keys in the same sequence, each run the same set.
    void expectSameByKeyRuns(const Column& col, std::vector<uint32_t> got, std::vector<uint32_t> want,
                             const std::string& what)
    {
        ASSERT_EQ(got.size(), want.size()) << what;
        auto key = [&](uint32_t rid) { return col.sqlOf(rows_[rid]); };
        size_t i = 0;
        while (i < want.size())
        {
            size_t j = i;
            while (j < want.size() && key(want[j]) == key(want[i])) ++j;
            std::sort(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(j));
            std::sort(want.begin() + static_cast<long>(i), want.begin() + static_cast<long>(j));
            i = j;
        }
        EXPECT_EQ(got, want) << what;
    }

    // Random moves against a position in the forward list.
    static void randomWalk(QdxCursor* cur, const std::vector<uint32_t>& forward, std::mt19937& rng,
                           const std::string& what)
    {
        const int n = static_cast<int>(forward.size());
        int pos = -1;
        ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST), 0);
        for (int step = 0; step < 60; ++step)
        {
            const unsigned pick = rng() % 10;
            const int dir = pick < 4 ? 0 : pick < 8 ? 1 : pick == 8 ? 2 : 3;
            const int r = qdx_mov_cur(cur, dir);
            if (dir >= 2)
            {
                ASSERT_EQ(r, 0) << what;
                pos = dir == 2 ? -1 : n;
                continue;
            }
            if (dir == 0 && pos < n) ++pos;
            if (dir == 1 && pos >= 0) --pos;
            const bool on = pos >= 0 && pos < n;
            ASSERT_EQ(r, on ? 1 : 0) << what << " step " << step << " dir " << dir;
            if (on)
            {
                ASSERT_EQ(current(cur), forward[static_cast<size_t>(pos)]) << what << " step " << step;
            }
        }
    }

    // A random condition of op on a column.
    Cond randomCond(const Column& col, int op, std::mt19937& rng)
    {
        Cond c{&col, op, {}};
        const int n = op == QDX_OP_BETWEEN ? 2 : op == QDX_OP_ANY ? 1 + static_cast<int>(rng() % 4) : 1;
        for (int i = 0; i < n; ++i) c.values.push_back(col.randomValue(rng));
        if (op == QDX_OP_PREFIX)
        {
            // One or two letters: short prefixes match many keys.
            std::string p = std::string(reinterpret_cast<const char*>(c.values[0].bytes.data())).substr(0, 1 + rng() % 2);
            c.values[0] = stringValue(p);
        }
        return c;
    }

    const Column& col(const char* index)
    {
        for (const Column& c : cols_)
            if (std::strcmp(c.index, index) == 0) return c;
        return cols_.front();
    }

    fs::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;
    sqlite3* db_ = nullptr;
    std::vector<Column> cols_;
    std::map<std::string, QdxIndex*> indexes_;
    std::map<uint32_t, Row> rows_;
};

// Every condition on every column, forward, backward, counted and walked at
// random, against SQL.
TEST_F(ApiCursorTest, EveryConditionMatchesSql)
{
    fill(2500, 11);
    std::mt19937 rng(5);
    const int ops[] = {QDX_OP_EQ, QDX_OP_LT, QDX_OP_GT, QDX_OP_LE, QDX_OP_GE, QDX_OP_PREFIX, QDX_OP_ANY, QDX_OP_BETWEEN};
    int nonEmpty = 0;
    for (const Column& column : cols_)
        for (int op : ops)
        {
            if (op == QDX_OP_PREFIX && !column.isString) continue;
            for (int round = 0; round < 6; ++round)
            {
                const Cond c = randomCond(column, op, rng);
                const std::string what = std::string(column.index) + " " + sqlFor(c);
                QdxCursor* cur = make(c);
                ASSERT_NE(cur, nullptr);
                ASSERT_EQ(qdx_exe_cur(cur), 0) << what << " " << qdx_get_err();
                const std::vector<uint32_t> want = query(sqlFor(c));
                const std::vector<uint32_t> got = walk(cur);
                if (column.rowidOrdered || op == QDX_OP_ANY)
                    EXPECT_EQ(got, want) << what;
                else
                    expectSameByKeyRuns(column, got, want, what);
                EXPECT_EQ(walk(cur, true), got) << "backward " << what;
                EXPECT_EQ(qdx_get_cnt(cur), static_cast<int>(want.size())) << what;
                randomWalk(cur, got, rng, what);
                nonEmpty += want.empty() ? 0 : 1;
                qdx_cls_cur(cur);
            }
        }
    // The random values must exercise real results, not only empty ones.
    EXPECT_GT(nonEmpty, 150);
}

// Between with reversed bounds finds what the ordered bounds find; equal
// bounds act as equality; a value given twice to any-of delivers its rows
// twice.
TEST_F(ApiCursorTest, BetweenBoundsAndRepeatedAnyOf)
{
    fill(400, 3);
    for (const char* name : {"a_tree", "u", "d", "s"})
    {
        const Column& column = col(name);
        std::mt19937 rng(9);
        for (int round = 0; round < 5; ++round)
        {
            Value lo = column.randomValue(rng), hi = column.randomValue(rng);
            Cond forward{&column, QDX_OP_BETWEEN, {lo, hi}};
            Cond reversed{&column, QDX_OP_BETWEEN, {hi, lo}};
            Cond same{&column, QDX_OP_BETWEEN, {lo, lo}};
            Cond eq{&column, QDX_OP_EQ, {lo}};
            std::vector<std::vector<uint32_t>> results;
            for (const Cond* c : {&forward, &reversed, &same, &eq})
            {
                QdxCursor* cur = make(*c);
                ASSERT_NE(cur, nullptr);
                ASSERT_EQ(qdx_exe_cur(cur), 0);
                results.push_back(walk(cur));
                qdx_cls_cur(cur);
            }
            EXPECT_EQ(results[0], query(sqlFor(forward))) << name;
            EXPECT_EQ(results[1], results[0]) << name;
            EXPECT_EQ(results[2], results[3]) << name;
            EXPECT_EQ(results[3], query(sqlFor(eq))) << name;
        }
    }
    // Repeated values, on the chain store too (its searches are materialised
    // and sorted before the merge).
    for (const char* name : {"a_tree", "a_chain"})
    {
        Cond c{&col(name), QDX_OP_ANY, {i32Value(3), i32Value(-7), i32Value(3)}};
        QdxCursor* cur = make(c);
        ASSERT_EQ(qdx_exe_cur(cur), 0);
        const std::vector<uint32_t> want = query(sqlFor(c));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(walk(cur), want) << name;
        EXPECT_EQ(walk(cur, true), want) << name;
        qdx_cls_cur(cur);
    }
}

// qdx_pre_and in its three orders over pairs of conditions that take each
// road: both sides materialised, a list merged with a stream, two streams
// merged, nested intersections.
TEST_F(ApiCursorTest, IntersectionsMatchSqlInEachOrder)
{
    fill(800, 21);
    std::mt19937 rng(77);
    struct Pair
    {
        const char* left;
        int leftOp;
        const char* right;
        int rightOp;
    };
    const Pair pairs[] = {
        {"a_tree", QDX_OP_EQ, "u", QDX_OP_GE},       // stream with a list
        {"a_tree", QDX_OP_EQ, "s", QDX_OP_PREFIX},   // stream with a list
        {"a_tree", QDX_OP_ANY, "d", QDX_OP_LE},      // any-of with a list
        {"a_chain", QDX_OP_EQ, "u", QDX_OP_LT},      // chain store: materialised
        {"q", QDX_OP_LT, "d", QDX_OP_BETWEEN},       // two lists
        {"s", QDX_OP_GT, "a_tree", QDX_OP_ANY},      // list with an any-of
        {"a_tree", QDX_OP_ANY, "d", QDX_OP_ANY},     // two any-of streams merged
        {"q", QDX_OP_GE, "a_chain", QDX_OP_GT},
    };
    int nonEmpty = 0;
    for (const Pair& p : pairs)
        for (int mode : {1, 2, 3, 7})
            for (int round = 0; round < 5; ++round)
            {
                Cond a = randomCond(col(p.left), p.leftOp, rng);
                Cond b = randomCond(col(p.right), p.rightOp, rng);
                if (a.op == QDX_OP_ANY || b.op == QDX_OP_ANY)
                {
                    // Distinct values: a row matches a condition once.
                    for (Cond* c : {&a, &b})
                        if (c->op == QDX_OP_ANY)
                        {
                            std::sort(c->values.begin(), c->values.end(),
                                      [](const Value& x, const Value& y) { return x.sql < y.sql; });
                            c->values.erase(std::unique(c->values.begin(), c->values.end(),
                                                        [](const Value& x, const Value& y) { return x.sql == y.sql; }),
                                            c->values.end());
                        }
                }
                const bool byLeft = mode == 2;
                const bool byRight = mode == 3;
                const Cond& ordered = byLeft ? a : b;
                // A chain-store side gives no exact order of its own.
                if ((byLeft || byRight) && !ordered.col->rowidOrdered && ordered.op != QDX_OP_ANY) continue;
                const std::string order = byLeft ? orderOf(a) : byRight ? orderOf(b) : "rid";
                const std::string sql =
                    "SELECT rid FROM t WHERE " + sqlWhere(a) + " AND " + sqlWhere(b) + " ORDER BY " + order;
                QdxCursor* ca = make(a);
                QdxCursor* cb = make(b);
                QdxCursor* both = qdx_pre_and(ca, cb, mode);
                ASSERT_NE(both, nullptr) << qdx_get_err();
                ASSERT_EQ(qdx_exe_cur(both), 0) << sql << " " << qdx_get_err();
                const std::vector<uint32_t> want = query(sql);
                const std::vector<uint32_t> got = walk(both);
                EXPECT_EQ(got, want) << "mode " << mode << ": " << sql;
                EXPECT_EQ(walk(both, true), got) << "backward mode " << mode << ": " << sql;
                EXPECT_EQ(qdx_get_cnt(both), static_cast<int>(want.size())) << sql;
                randomWalk(both, got, rng, sql);
                nonEmpty += want.empty() ? 0 : 1;
                qdx_cls_cur(both);
            }
    EXPECT_GT(nonEmpty, 40);

    // Nested: (a AND b) AND c, each level in each order.
    for (int inner : {1, 2, 3})
        for (int outer : {1, 2, 3})
        {
            Cond a{&col("a_tree"), QDX_OP_GE, {i32Value(-10)}};
            Cond b{&col("u"), QDX_OP_LT, {u16Value(40030)}};
            Cond c{&col("s"), QDX_OP_GT, {stringValue("b")}};
            std::string innerOrder = inner == 2 ? "a, rid" : inner == 3 ? "u, rid" : "rid";
            std::string order = outer == 3 ? "s, rid" : outer == 2 ? innerOrder : "rid";
            QdxCursor* ab = qdx_pre_and(make(a), make(b), inner);
            QdxCursor* all = qdx_pre_and(ab, make(c), outer);
            ASSERT_NE(all, nullptr);
            ASSERT_EQ(qdx_exe_cur(all), 0) << qdx_get_err();
            const std::string sql = "SELECT rid FROM t WHERE " + sqlWhere(a) + " AND " + sqlWhere(b) + " AND "
                                    + sqlWhere(c) + " ORDER BY " + order;
            const std::vector<uint32_t> want = query(sql);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(walk(all), want) << inner << "/" << outer;
            qdx_cls_cur(all);
        }
}

// Two equality streams on row-id-ordered indexes are merged: the result, its
// walks in both directions and its count agree with SQL, with changes of
// direction in the middle.
TEST_F(ApiCursorTest, MergedStreamsWalkBothWays)
{
    fill(900, 8);
    std::mt19937 rng(4);
    int nonEmpty = 0;
    for (int round = 0; round < 40; ++round)
    {
        Cond a = randomCond(col("a_tree"), QDX_OP_ANY, rng);
        Cond b{&col("s"), QDX_OP_EQ, {stringValue(randomWord(rng).substr(0, 1))}};
        std::sort(a.values.begin(), a.values.end(), [](const Value& x, const Value& y) { return x.sql < y.sql; });
        a.values.erase(std::unique(a.values.begin(), a.values.end(),
                                   [](const Value& x, const Value& y) { return x.sql == y.sql; }),
                       a.values.end());
        QdxCursor* both = qdx_pre_and(make(a), make(b), 1);
        ASSERT_EQ(qdx_exe_cur(both), 0);
        const std::vector<uint32_t> want =
            query("SELECT rid FROM t WHERE " + sqlWhere(a) + " AND " + sqlWhere(b) + " ORDER BY rid");
        const std::vector<uint32_t> got = walk(both);
        EXPECT_EQ(got, want);
        randomWalk(both, got, rng, "merge");
        nonEmpty += want.empty() ? 0 : 1;
        qdx_cls_cur(both);
    }
    EXPECT_GT(nonEmpty, 5);
}

// qdx_pre_all over an index gives every row in key order; over a row-id list
// the list's own order; an intersection with a caller's array leaves the
// array as it was.
TEST_F(ApiCursorTest, AllOverIndexAndRowIdList)
{
    fill(300, 2);
    for (const Column& column : cols_)
    {
        QdxCursor* cur = qdx_pre_all(idx(column.index));
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0);
        const std::vector<uint32_t> want =
            query(std::string("SELECT rid FROM t ORDER BY ") + column.column + ", rid");
        if (column.rowidOrdered)
            EXPECT_EQ(walk(cur), want) << column.index;
        else
            expectSameByKeyRuns(column, walk(cur), want, column.index);
        EXPECT_EQ(qdx_get_cnt(cur), 300);
        qdx_cls_cur(cur);
    }

    std::vector<uint32_t> ids;
    for (auto& [rid, r] : rows_)
        if (rid % 3 == 0) ids.push_back(rid);
    std::mt19937 rng(1);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.push_back(424242);  // not in the table

    QdxRowList* list = qdx_cre_lst(ws_, 4, -1, 0, 0);
    ASSERT_NE(list, nullptr);
    for (uint32_t id : ids) ASSERT_EQ(qdx_add_lst(list, &id), 0);
    QdxCursor* cur = qdx_pre_all(list);
    ASSERT_NE(cur, nullptr) << qdx_get_err();
    ASSERT_EQ(qdx_exe_cur(cur), 0);
    EXPECT_EQ(walk(cur), ids);
    EXPECT_EQ(walk(cur, true), ids);
    EXPECT_EQ(qdx_get_cnt(cur), static_cast<int>(ids.size()));
    randomWalk(cur, ids, rng, "list");
    qdx_cls_cur(cur);

    // The list in an intersection: each order, and the caller's list and
    // array unchanged afterwards.
    std::vector<uint32_t> array = ids;
    const std::vector<uint32_t> arrayBefore = array;
    QdxRowList* fixed = qdx_cre_arr(ws_, 4, array.data(), static_cast<int>(array.size()));
    ASSERT_NE(fixed, nullptr);
    std::string in;
    for (uint32_t id : ids) in += (in.empty() ? "" : ",") + std::to_string(id);
    for (QdxRowList* source : {list, fixed})
        for (int mode : {1, 2, 3})
        {
            Cond b{&col("a_tree"), QDX_OP_LT, {i32Value(5)}};
            QdxCursor* both = qdx_pre_and(qdx_pre_all(source), make(b), mode);
            ASSERT_NE(both, nullptr);
            ASSERT_EQ(qdx_exe_cur(both), 0) << qdx_get_err();
            std::vector<uint32_t> want;
            if (mode == 2)
            {
                // The list's order: the ids in list order that b finds.
                const std::vector<uint32_t> hits = query("SELECT rid FROM t WHERE " + sqlWhere(b));
                for (uint32_t id : ids)
                    if (std::find(hits.begin(), hits.end(), id) != hits.end()) want.push_back(id);
            }
            else
                want = query("SELECT rid FROM t WHERE rid IN (" + in + ") AND " + sqlWhere(b) + " ORDER BY "
                             + (mode == 3 ? "a, rid" : "rid"));
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(walk(both), want) << "mode " << mode;
            qdx_cls_cur(both);
        }
    // A stop requested on either list side after the join, before the run,
    // makes the run (and a count) fail with 150018 in every order: the join must not
    // intersect the rows of a stopped side as if nothing had happened. Lists
    // kept in row id order need no sorting, so no sort notices the stop.
    QdxRowList* ordered = qdx_cre_lst(ws_, 4, -1, 0, 1);
    ASSERT_NE(ordered, nullptr);
    for (uint32_t id : ids) ASSERT_EQ(qdx_add_lst(ordered, &id), 0);
    for (int stoppedSide : {0, 1})
        for (int mode : {1, 2, 3})
        {
            QdxCursor* sides[] = {qdx_pre_all(ordered), qdx_pre_all(ordered)};
            QdxCursor* both = qdx_pre_and(sides[0], sides[1], mode);
            ASSERT_NE(both, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_int_cur(sides[stoppedSide]), 0);
            // Counting runs a copy of the join, which must not lose the stop.
            EXPECT_EQ(qdx_get_cnt(both), -1) << "side " << stoppedSide << " mode " << mode;
            EXPECT_EQ(qdx_get_err(), 150018) << "side " << stoppedSide << " mode " << mode;
            EXPECT_EQ(qdx_exe_cur(both), -1) << "side " << stoppedSide << " mode " << mode;
            EXPECT_EQ(qdx_get_err(), 150018) << "side " << stoppedSide << " mode " << mode;
            qdx_cls_cur(both);
        }
    qdx_rel_lst(ordered);
    EXPECT_EQ(array, arrayBefore);
    QdxCursor* again = qdx_pre_all(list);
    ASSERT_EQ(qdx_exe_cur(again), 0);
    EXPECT_EQ(walk(again), ids);
    qdx_cls_cur(again);
    qdx_rel_lst(fixed);
    qdx_rel_lst(list);
}

// qdx_get_key reads the current key of an index search; qdx_get_cnt leaves
// the cursor where it was.
TEST_F(ApiCursorTest, KeysAndCountKeepPosition)
{
    fill(200, 6);
    Cond c{&col("a_tree"), QDX_OP_GE, {i32Value(0)}};
    QdxCursor* cur = make(c);
    ASSERT_EQ(qdx_exe_cur(cur), 0);
    // Before the first row there is no key, even for a buffer that fits one.
    int32_t key = 0;
    EXPECT_EQ(qdx_get_key(cur, &key, 4), -1);
    EXPECT_EQ(qdx_get_err(), 150012);
    const std::vector<uint32_t> all = query(sqlFor(c));
    ASSERT_GT(all.size(), 4u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
    EXPECT_EQ(current(cur), all[2]);
    EXPECT_EQ(qdx_get_cnt(cur), static_cast<int>(all.size()));
    ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
    EXPECT_EQ(current(cur), all[3]);
    ASSERT_EQ(qdx_get_key(cur, &key, 4), 0);
    EXPECT_EQ(key, rows_[all[3]].a);
    EXPECT_EQ(qdx_get_key(cur, &key, 3), -1);
    EXPECT_EQ(qdx_get_err(), 180012);
    qdx_cls_cur(cur);

    Cond w{&col("s"), QDX_OP_PREFIX, {stringValue("b")}};
    cur = make(w);
    ASSERT_EQ(qdx_exe_cur(cur), 0);
    while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
    {
        char text[16] = {};
        ASSERT_EQ(qdx_get_key(cur, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), rows_[current(cur)].s);
    }
    qdx_cls_cur(cur);

    // Only index searches have keys.
    QdxCursor* both = qdx_pre_and(make(c), make(w), 1);
    ASSERT_EQ(qdx_exe_cur(both), 0);
    ASSERT_EQ(qdx_mov_cur(both, QDX_MOVE_NEXT), 1);
    EXPECT_EQ(qdx_get_key(both, &key, 4), -1);
    EXPECT_EQ(qdx_get_err(), 180011);
    qdx_cls_cur(both);
}

// The argument checks and edge cases of the condition builders and cursors.
TEST_F(ApiCursorTest, EdgeCases)
{
    fill(100, 4);
    const int32_t five = 5, six = 6;
    const void* one[] = {&five, nullptr};
    const void* two[] = {&five, &six, nullptr};
    const char* text = "ab";
    const void* word[] = {text, nullptr};
    QdxRowList* wide = qdx_cre_lst(ws_, 8, -1, 0, 0);
    QdxCursor* narrowAll = qdx_pre_all(idx("q"));
    QdxCursor* wideAll = qdx_pre_all(wide);
    // An intersection owns its sides: neither may come back as a side of an
    // intersection with it, at any depth.
    QdxCursor* inner = qdx_pre_all(idx("a_tree"));
    QdxCursor* pair = qdx_pre_and(inner, qdx_pre_all(idx("a_chain")), 1);
    QdxCursor* nested = qdx_pre_and(pair, qdx_pre_all(idx("u")), 2);
    ASSERT_NE(nested, nullptr) << qdx_get_err();
    struct Case
    {
        const char* what;
        std::function<QdxCursor*()> call;
        int code;  // 0: null without a new code
    };
    const Case cases[] = {
        {"between with one operand", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_BETWEEN, one); }, 180103},
        {"equality with two operands", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_EQ, two); }, 180103},
        {"prefix on i32", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_PREFIX, one); }, 180102},
        {"op 100 through btc", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_ALL, one); }, 180102},
        {"op 111 through btc", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_RECT, two); }, 180102},
        {"null index", [&] { return qdx_pre_btc(nullptr, QDX_OP_EQ, one); }, 180005},
        {"null operands", [&] { return qdx_pre_btc(idx("a_tree"), QDX_OP_EQ, nullptr); }, 180005},
        {"metadata condition on a B-tree", [&] { return qdx_pre_mtc(idx("a_tree"), QDX_OP_EQ, one); }, 180104},
        {"full-text condition on a B-tree", [&] { return qdx_pre_ftc(idx("s"), text, nullptr); }, 180104},
        {"Z-order condition on a B-tree", [&] { return qdx_pre_ztc(idx("q"), &five, nullptr); }, 180104},
        {"op 102", [&] { return qdx_pre_btc(idx("a_tree"), 102, one); }, 0},
        {"op 109", [&] { return qdx_pre_btc(idx("s"), 109, word); }, 0},
        {"and of two nulls", [&] { return qdx_pre_and(nullptr, nullptr, 1); }, 180005},
        {"all of null", [&] { return qdx_pre_all(nullptr); }, 180005},
        {"widths differ", [&] { return qdx_pre_and(narrowAll, wideAll, 1); }, 180105},
        // One cursor cannot be both sides (closing the pair would free it twice).
        {"one cursor on both sides", [&] { return qdx_pre_and(narrowAll, narrowAll, 1); }, 180011},
        {"an intersection and its own side", [&] { return qdx_pre_and(pair, inner, 1); }, 180011},
        {"a side and its own intersection", [&] { return qdx_pre_and(inner, pair, 3); }, 180011},
        {"a side two levels down", [&] { return qdx_pre_and(nested, inner, 1); }, 180011},
        {"an inner intersection and its outer", [&] { return qdx_pre_and(pair, nested, 2); }, 180011},
    };
    for (const Case& c : cases)
    {
        qdx_pre_all(nullptr);  // a known code before the call
        ASSERT_EQ(qdx_get_err(), 180005);
        if (c.code == 180005) qdx_pre_btc(idx("a_tree"), QDX_OP_PREFIX, one);  // a different known code
        const int before = qdx_get_err();
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(qdx_get_err(), c.code == 0 ? before : c.code) << c.what;
    }

    // One null side gives the other cursor itself.
    QdxCursor* c = qdx_pre_btc(idx("a_tree"), QDX_OP_EQ, one);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qdx_pre_and(nullptr, c, 2), c);
    EXPECT_EQ(qdx_pre_and(c, nullptr, 3), c);
    qdx_cls_cur(c);

    // Empty results: an equality on an absent key, and an intersection with
    // an empty list that never runs its other side.
    const int32_t absent = 999;
    const void* none[] = {&absent, nullptr};
    QdxCursor* empty = qdx_pre_btc(idx("a_tree"), QDX_OP_EQ, none);
    ASSERT_EQ(qdx_exe_cur(empty), 0);
    EXPECT_EQ(qdx_mov_cur(empty, QDX_MOVE_BEFORE_FIRST), 0);
    EXPECT_EQ(qdx_mov_cur(empty, QDX_MOVE_NEXT), 0);
    EXPECT_EQ(qdx_mov_cur(empty, QDX_MOVE_PREV), 0);
    EXPECT_EQ(qdx_get_cnt(empty), 0);
    const void* p = nullptr;
    int w = 0;
    EXPECT_EQ(qdx_get_dat(empty, &p, &w), -1);
    qdx_cls_cur(empty);
    QdxRowList* nothing = qdx_cre_lst(ws_, 4, -1, 0, 0);
    QdxCursor* side = qdx_pre_and(qdx_pre_all(nothing), qdx_pre_all(idx("a_chain")), 1);
    ASSERT_EQ(qdx_exe_cur(side), 0);
    EXPECT_EQ(qdx_mov_cur(side, QDX_MOVE_NEXT), 0);
    EXPECT_EQ(qdx_get_cnt(side), 0);
    qdx_cls_cur(side);
    qdx_rel_lst(nothing);

    // The empty result of such an intersection stays empty when the caller
    // fills its list afterwards: the rows added never met the other side's
    // condition (an absent key, which no row matches).
    const uint32_t someRow = rows_.begin()->first;
    for (bool listLeft : {true, false})
        for (int mode : {1, 2, 3})
        {
            SCOPED_TRACE(std::string(listLeft ? "list left" : "list right") + " mode " + std::to_string(mode));
            QdxRowList* later = qdx_cre_lst(ws_, 4, -1, 0, 0);
            ASSERT_NE(later, nullptr) << qdx_get_err();
            QdxCursor* listed = qdx_pre_all(later);
            QdxCursor* absentKey = qdx_pre_btc(idx("a_tree"), QDX_OP_EQ, none);
            QdxCursor* joined = listLeft ? qdx_pre_and(listed, absentKey, mode) : qdx_pre_and(absentKey, listed, mode);
            ASSERT_NE(joined, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_exe_cur(joined), 0) << qdx_get_err();
            ASSERT_EQ(qdx_add_lst(later, &someRow), 0) << qdx_get_err();
            EXPECT_EQ(qdx_mov_cur(joined, QDX_MOVE_BEFORE_FIRST), 0);
            EXPECT_EQ(qdx_mov_cur(joined, QDX_MOVE_NEXT), 0);
            EXPECT_EQ(qdx_get_cnt(joined), 0);
            qdx_cls_cur(joined);
            qdx_rel_lst(later);
        }

    // Before execute a search sees no rows; 2 then 0 gives the first row.
    QdxCursor* ge = qdx_pre_btc(idx("q"), QDX_OP_GE, one);
    EXPECT_EQ(qdx_mov_cur(ge, QDX_MOVE_NEXT), 0);
    ASSERT_EQ(qdx_exe_cur(ge), 0);
    EXPECT_EQ(qdx_exe_cur(ge), 0);  // a second execute changes nothing
    EXPECT_EQ(qdx_mov_cur(ge, QDX_MOVE_BEFORE_FIRST), 0);
    EXPECT_EQ(qdx_mov_cur(ge, QDX_MOVE_NEXT), 1);
    EXPECT_EQ(current(ge), query("SELECT rid FROM t WHERE q >= 5 ORDER BY q LIMIT 1").at(0));
    EXPECT_EQ(qdx_mov_cur(ge, 4), -1);
    qdx_cls_cur(ge);

    // A direction other than 0 to 3 is refused and moves nothing, whatever
    // the cursor did before: just executed, walked and put back before its
    // first row, or in the middle of a walk.
    const std::vector<uint32_t> allQ = query("SELECT rid FROM t ORDER BY q, rid");
    ASSERT_GT(allQ.size(), 2u);
    for (int bad : {-1, 4, -7})
        for (int before : {0, 1, 2})
        {
            SCOPED_TRACE(std::to_string(bad) + " after " + std::to_string(before));
            QdxCursor* walked = qdx_pre_all(idx("q"));
            ASSERT_NE(walked, nullptr) << qdx_get_err();
            ASSERT_EQ(qdx_exe_cur(walked), 0) << qdx_get_err();
            int at = -1;  // the row the cursor is on
            if (before >= 1)
            {
                while (qdx_mov_cur(walked, QDX_MOVE_NEXT) == 1) {}
                ASSERT_EQ(qdx_mov_cur(walked, QDX_MOVE_BEFORE_FIRST), 0);
            }
            if (before == 2)
            {
                ASSERT_EQ(qdx_mov_cur(walked, QDX_MOVE_NEXT), 1);
                at = 0;
            }
            qdx_pre_btc(idx("a_tree"), QDX_OP_PREFIX, one);  // another code before the call
            EXPECT_EQ(qdx_mov_cur(walked, bad), -1);
            EXPECT_EQ(qdx_get_err(), 180005);
            ASSERT_EQ(qdx_mov_cur(walked, QDX_MOVE_NEXT), 1);
            EXPECT_EQ(current(walked), allQ[static_cast<size_t>(at + 1)]);
            qdx_cls_cur(walked);
        }

    // Interrupting a cursor that never ran: every later call fails.
    QdxCursor* idle = qdx_pre_all(idx("a_tree"));
    EXPECT_EQ(qdx_int_cur(idle), 0);
    EXPECT_EQ(qdx_int_cur(idle), 0);
    EXPECT_EQ(qdx_exe_cur(idle), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    qdx_cls_cur(idle);

    EXPECT_EQ(qdx_exe_cur(nullptr), -1);
    EXPECT_EQ(qdx_get_err(), 180005);
    qdx_cls_cur(nullptr);
    // The refused pairings left their cursors as they were.
    ASSERT_EQ(qdx_exe_cur(narrowAll), 0) << qdx_get_err();
    EXPECT_EQ(qdx_mov_cur(narrowAll, QDX_MOVE_NEXT), 1);
    qdx_cls_cur(narrowAll);
    qdx_cls_cur(wideAll);
    qdx_rel_lst(wide);
    ASSERT_EQ(qdx_exe_cur(nested), 0) << qdx_get_err();
    EXPECT_EQ(qdx_get_cnt(nested), 100);
    qdx_cls_cur(nested);
}

// A cursor over a caller's list reads the list as it is at the read: rows
// the caller adds while the cursor stands on a row (which move the list's
// items elsewhere once it grows) leave that row readable, a removal before
// it shifts the next row into its place, and a row removed from under it is
// no longer one.
TEST_F(ApiCursorTest, ListCursorReadsTheCallersListAsItIs)
{
    struct Case
    {
        const char* what;
        std::vector<uint32_t> added;
        std::vector<uint32_t> removed;
        int read;       // qdx_get_dat's result
        uint32_t row;   // the row it reads
        int next;       // the next move's result
    };
    std::vector<uint32_t> many;
    for (uint32_t id = 1000; id < 1400; ++id) many.push_back(id);
    const Case cases[] = {
        {"grown far past its capacity", many, {}, 0, 20, 1},
        {"a row before it removed", {}, {10}, 0, 30, 0},
        {"cut short below it", {}, {20, 30}, -1, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        QdxRowList* list = qdx_cre_lst(ws_, 4, 3, 1, 0);
        ASSERT_NE(list, nullptr) << qdx_get_err();
        for (uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(qdx_add_lst(list, &id), 0);
        QdxCursor* cur = qdx_pre_all(list);
        ASSERT_NE(cur, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(cur), 0);
        ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
        ASSERT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), 1);
        for (uint32_t id : c.added) ASSERT_EQ(qdx_add_lst(list, &id), 0);
        for (uint32_t id : c.removed) ASSERT_EQ(qdx_del_lst(list, &id), 0);
        const void* p = nullptr;
        int w = 0;
        ASSERT_EQ(qdx_get_dat(cur, &p, &w), c.read) << qdx_get_err();
        if (c.read == 0)
        {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(w, 4);
            uint32_t v = 0;
            std::memcpy(&v, p, 4);
            EXPECT_EQ(v, c.row);
        }
        else
            EXPECT_EQ(qdx_get_err(), 150012);
        EXPECT_EQ(qdx_mov_cur(cur, QDX_MOVE_NEXT), c.next);
        if (c.next == 1)
        {
            EXPECT_EQ(current(cur), 30u);
        }
        qdx_cls_cur(cur);
        qdx_rel_lst(list);
    }
}

// An interrupt from another thread while the search runs: the run ends with
// 150018 and every later call on the cursor fails the same way.
std::atomic<QdxCursor*> g_watched{nullptr};
std::atomic<int> g_inside{0};
int slowCompare(const QdxCharsetOps*, const void* a, const void* b)
{
    QdxCursor* watched = g_watched.load();
    if (watched != nullptr && g_inside.exchange(1) == 0)
    {
        // Inside the execute: wait until the other thread's stop request is
        // visible on the cursor.
        const void* p = nullptr;
        int w = 0;
        while (!(qdx_get_dat(watched, &p, &w) == -1 && qdx_get_err() == 150018)) std::this_thread::yield();
    }
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

TEST_F(ApiCursorTest, InterruptFromAnotherThread)
{
    fill(300, 12);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(qdx_set_sfn(idx("s"), slowCompare, nullptr), 0) << qdx_get_err();
    const char* from = "b";
    const void* ops[] = {from, nullptr};
    QdxCursor* words = qdx_pre_btc(idx("s"), QDX_OP_GE, ops);
    QdxCursor* all = qdx_pre_all(idx("a_tree"));
    QdxCursor* both = qdx_pre_and(words, all, 2);
    ASSERT_NE(both, nullptr);
    g_inside = 0;
    g_watched = both;
    // The stopper also gives up once the execute is over: an execute that
    // never reaches the compare (a failed fill) fails the checks below
    // instead of leaving this thread waiting for ever.
    std::atomic<bool> over{false};
    std::thread stopper([both, &over] {
        while (g_inside.load() == 0 && !over.load()) std::this_thread::yield();
        if (g_inside.load() != 0)
        {
            EXPECT_EQ(qdx_int_cur(both), 0);
        }
    });
    const int r = qdx_exe_cur(both);
    const int code = qdx_get_err();
    over = true;
    stopper.join();
    g_watched = nullptr;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(code, 150018);
    const void* p = nullptr;
    int w = 0;
    EXPECT_EQ(qdx_exe_cur(both), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    EXPECT_EQ(qdx_mov_cur(both, QDX_MOVE_NEXT), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    EXPECT_EQ(qdx_get_cnt(both), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    EXPECT_EQ(qdx_get_dat(both, &p, &w), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    EXPECT_EQ(qdx_int_cur(both), 0);
    qdx_cls_cur(both);
    qdx_set_sfn(idx("s"), nullptr, nullptr);
}

// A running search holds the workspace lock shared: creating an index from
// another thread meanwhile fails with 140401, and succeeds once it is over.
std::atomic<int> g_hold{0};
std::atomic<int> g_held{0};
int holdingCompare(const QdxCharsetOps*, const void* a, const void* b)
{
    if (g_hold.load() != 0 && g_held.exchange(1) == 0)
        while (g_hold.load() != 0) std::this_thread::yield();
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
} // namespace

TEST_F(ApiCursorTest, SearchHoldsWorkspaceLockShared)
{
    fill(50, 13);
    ASSERT_EQ(qdx_set_sfn(idx("s"), holdingCompare, nullptr), 0) << qdx_get_err();
    const char* from = "b";
    const void* ops[] = {from, nullptr};
    QdxCursor* cur = qdx_pre_btc(idx("s"), QDX_OP_GE, ops);
    ASSERT_NE(cur, nullptr);
    g_held = 0;
    g_hold = 1;
    int created = 0;
    int code = 0;
    std::thread creator([&] {
        while (g_held.load() == 0) std::this_thread::yield();
        const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 0);
        created = qdx_cre_idx(ws_, "during", &d);
        code = qdx_get_err();
        g_hold = 0;
    });
    EXPECT_EQ(qdx_exe_cur(cur), 0);
    creator.join();
    EXPECT_EQ(created, -1);
    EXPECT_EQ(code, 140401);
    EXPECT_EQ(qdx_get_cnt(cur), static_cast<int>(query("SELECT rid FROM t WHERE s >= 'b'").size()));
    qdx_cls_cur(cur);
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 0);
    EXPECT_EQ(qdx_cre_idx(ws_, "during", &d), 0) << qdx_get_err();
    qdx_set_sfn(idx("s"), nullptr, nullptr);
}

// 8-byte row ids order by their high 32-bit word first, as 64-bit numbers
// do: merged and materialised intersections agree with SQL on such ids.
TEST_F(ApiCursorTest, WideRowIdsIntersectInNumericOrder)
{
    for (const char* name : {"x", "y"})
    {
        const QdxIndexInfo d = def(QDX_IDX_BTREE, QDX_DT_I32, 1, 0, 8);
        ASSERT_EQ(qdx_cre_idx(ws_, name, &d), 0) << qdx_get_err();
        indexes_[name] = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(indexes_[name], nullptr);
    }
    exec("CREATE TABLE w(rid INTEGER, x INTEGER, y INTEGER)");
    std::mt19937 rng(31);
    exec("BEGIN");
    for (int i = 0; i < 600; ++i)
    {
        // Low and high words chosen so that the low word alone orders wrongly.
        const uint64_t rid = (static_cast<uint64_t>(rng() % 40) << 32) | (rng() % 0xFFFFFFF0u);
        const int32_t x = static_cast<int32_t>(rng() % 6);
        const int32_t y = static_cast<int32_t>(rng() % 5);
        const void* kx[] = {&x, nullptr};
        const void* ky[] = {&y, nullptr};
        ASSERT_EQ(qdx_ins_dat(idx("x"), kx, &rid, 0), 0) << qdx_get_err();
        ASSERT_EQ(qdx_ins_dat(idx("y"), ky, &rid, 0), 0) << qdx_get_err();
        exec("INSERT INTO w VALUES(" + std::to_string(rid) + ", " + std::to_string(x) + ", " + std::to_string(y) + ")");
    }
    exec("COMMIT");
    auto rows = [](QdxCursor* cur) {
        std::vector<uint64_t> out;
        qdx_mov_cur(cur, QDX_MOVE_BEFORE_FIRST);
        while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
        {
            const void* p = nullptr;
            int w = 0;
            EXPECT_EQ(qdx_get_dat(cur, &p, &w), 0);
            EXPECT_EQ(w, 8);
            uint64_t v = 0;
            std::memcpy(&v, p, 8);
            out.push_back(v);
        }
        return out;
    };
    auto sql = [&](const std::string& q) {
        std::vector<uint64_t> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
        sqlite3_finalize(st);
        return out;
    };
    const int32_t two = 2, three = 3, four = 4;
    const void* eq[] = {&two, nullptr};
    const void* any[] = {&three, &two, nullptr};
    const void* ge[] = {&four, nullptr};
    struct Case
    {
        int leftOp;
        const void** left;
        int rightOp;
        const void** right;
        const char* where;
    };
    const Case cases[] = {
        {QDX_OP_EQ, eq, QDX_OP_EQ, eq, "x = 2 AND y = 2"},              // two streams
        {QDX_OP_ANY, any, QDX_OP_EQ, eq, "x IN (3, 2) AND y = 2"},      // any-of with a stream
        {QDX_OP_GE, ge, QDX_OP_ANY, any, "x >= 4 AND y IN (3, 2)"},     // a list with an any-of
        {QDX_OP_GE, ge, QDX_OP_GE, ge, "x >= 4 AND y >= 4"},            // two lists
    };
    for (const Case& c : cases)
    {
        QdxCursor* both = qdx_pre_and(qdx_pre_btc(idx("x"), c.leftOp, c.left),
                                      qdx_pre_btc(idx("y"), c.rightOp, c.right), 1);
        ASSERT_NE(both, nullptr) << qdx_get_err();
        ASSERT_EQ(qdx_exe_cur(both), 0) << qdx_get_err();
        const std::vector<uint64_t> want = sql(std::string("SELECT rid FROM w WHERE ") + c.where + " ORDER BY rid");
        EXPECT_FALSE(want.empty()) << c.where;
        EXPECT_EQ(rows(both), want) << c.where;
        qdx_cls_cur(both);
    }
}

// Many cursors over indexes of different key types and conditions of every
// kind live at once; they are made, stepped a few rows at a time, restarted
// and closed in random order, so that a search made after a close takes over
// what a closed one of another index left behind. Every row each delivers
// must be the row its own condition gives in SQL at that position.
TEST_F(ApiCursorTest, InterleavedCursorsKeepTheirOwnState)
{
    fill(1500, 21);
    std::mt19937 rng(9);
    const int ops[] = {QDX_OP_EQ, QDX_OP_LT, QDX_OP_GT, QDX_OP_LE, QDX_OP_GE, QDX_OP_PREFIX, QDX_OP_ANY, QDX_OP_BETWEEN};
    struct Live
    {
        Cond cond;
        QdxCursor* cur;
        std::vector<uint32_t> want;
        std::vector<uint32_t> got;  // rows since the last restart
        std::string what;
    };
    std::vector<Live> live;
    // The rows delivered so far against the expected ones: the same row at
    // each position, or for a row-id-chain index the same key there (its
    // rows of one key come in no promised order) and the same set per key
    // once the walk is complete.
    auto check = [&](const Live& l, bool complete) {
        const Column& c = *l.cond.col;
        ASSERT_LE(l.got.size(), l.want.size()) << l.what;
        if (c.rowidOrdered || l.cond.op == QDX_OP_ANY)
        {
            for (size_t i = 0; i < l.got.size(); ++i) ASSERT_EQ(l.got[i], l.want[i]) << l.what << " row " << i;
            return;
        }
        for (size_t i = 0; i < l.got.size(); ++i)
            ASSERT_EQ(c.sqlOf(rows_[l.got[i]]), c.sqlOf(rows_[l.want[i]])) << l.what << " row " << i;
        if (complete) expectSameByKeyRuns(c, l.got, l.want, l.what);
    };
    int made = 0, completed = 0, rowsSeen = 0;
    for (int step = 0; step < 3000; ++step)
    {
        const unsigned action = rng() % 10;
        if (live.empty() || (action < 3 && live.size() < 16))
        {
            const Column& column = cols_[rng() % cols_.size()];
            int op = ops[rng() % std::size(ops)];
            if (op == QDX_OP_PREFIX && !column.isString) op = QDX_OP_GE;
            Live l{randomCond(column, op, rng), nullptr, {}, {}, {}};
            l.what = std::string(column.index) + " " + sqlFor(l.cond);
            l.cur = make(l.cond);
            ASSERT_NE(l.cur, nullptr);
            ASSERT_EQ(qdx_exe_cur(l.cur), 0) << l.what << " " << qdx_get_err();
            l.want = query(sqlFor(l.cond));
            live.push_back(std::move(l));
            ++made;
            continue;
        }
        const size_t i = rng() % live.size();
        Live& l = live[i];
        if (action < 5)
        {
            // Closed part way (or at the end).
            check(l, false);
            qdx_cls_cur(l.cur);
            live.erase(live.begin() + static_cast<long>(i));
            continue;
        }
        if (action == 5)
        {
            ASSERT_EQ(qdx_mov_cur(l.cur, QDX_MOVE_BEFORE_FIRST), 0) << l.what;
            l.got.clear();
            continue;
        }
        for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k)
        {
            const int r = qdx_mov_cur(l.cur, QDX_MOVE_NEXT);
            ASSERT_GE(r, 0) << l.what << " " << qdx_get_err();
            if (r == 0)
            {
                ASSERT_EQ(l.got.size(), l.want.size()) << l.what;
                check(l, true);
                ++completed;
                ASSERT_EQ(qdx_mov_cur(l.cur, QDX_MOVE_BEFORE_FIRST), 0);
                l.got.clear();
                break;
            }
            l.got.push_back(current(l.cur));
            ++rowsSeen;
            check(l, false);
        }
    }
    for (Live& l : live)
    {
        check(l, false);
        qdx_cls_cur(l.cur);
    }
    // The mix must have had many cursors alive together and real rows, and
    // many walks run to their end (how many depends on the random mix: a
    // few dozen).
    EXPECT_GT(made, 300);
    EXPECT_GT(completed, 20);
    EXPECT_GT(rowsSeen, 2000);
}
