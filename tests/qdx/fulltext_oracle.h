// Differential check of full-text indexes against SQLite, through the public
// interface only: the same rows go into a full-text index and into an SQLite
// table, and every search must deliver exactly the rows whose chosen fields
// contain the searched text (instr(field, text) > 0), in ascending row-id
// order.
//
// Texts are generated as code points and stored in the workspace's language
// (UTF-16 or UTF-8) in QDX and as UTF-8 in SQLite; for valid text a substring
// of code units is a substring of code points, so the two agree.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qdx.h"

namespace ftoracle
{
inline std::string utf8(const std::u32string& s)
{
    std::string out;
    for (char32_t c : s)
    {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline std::u16string utf16(const std::u32string& s)
{
    std::u16string out;
    for (char32_t c : s)
    {
        if (c < 0x10000)
            out += static_cast<char16_t>(c);
        else
        {
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 | (v >> 10));
            out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
        }
    }
    return out;
}

// A text in the workspace's language, NUL-terminated, as the library reads it.
struct Text
{
    std::string bytes;  // UTF-8 text or UTF-16 units, followed by a terminator
    Text() = default;
    Text(const std::u32string& s, int language)
    {
        if (language == QDX_LANG_UTF16)
        {
            const std::u16string u = utf16(s);
            bytes.assign(reinterpret_cast<const char*>(u.data()), u.size() * 2);
            bytes.append(4, '\0');
        }
        else
        {
            bytes = utf8(s);
            bytes.append(4, '\0');
        }
    }
    const void* ptr() const { return bytes.data(); }
};

struct Row
{
    uint64_t rid;
    std::vector<std::u32string> fields;
};

// A small alphabet, so that short searches hit often: ASCII, accented
// Latin, Japanese, emoji outside the basic plane (surrogate pairs in UTF-16).
inline const std::u32string& alphabet()
{
    static const std::u32string a = U"abcA \u00e9\u00fc\u3042\u30ab\u6f22\U0001F600\U0001F3B5";
    return a;
}

inline std::u32string randomText(std::mt19937& rng, int minLength, int maxLength)
{
    std::uniform_int_distribution<int> len(minLength, maxLength);
    std::uniform_int_distribution<size_t> pick(0, alphabet().size() - 1);
    std::u32string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) s += alphabet()[pick(rng)];
    return s;
}

// The index, the table and the rows both hold.
class Oracle
{
public:
    Oracle(QdxWorkspace* ws, int language, int fieldCount, int rowidWidth)
        : ws_(ws), language_(language), fields_(fieldCount), width_(rowidWidth)
    {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        std::string sql = "CREATE TABLE t(rid INTEGER PRIMARY KEY";
        for (int j = 0; j < fields_; ++j) sql += ", f" + std::to_string(j) + " TEXT";
        sql += ")";
        exec(sql);
    }
    ~Oracle() { sqlite3_close(db_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    void setIndex(QdxIndex* idx) { idx_ = idx; }
    const std::vector<Row>& rows() const { return rows_; }

    void exec(const std::string& sql)
    {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " " << sql;
        sqlite3_free(err);
    }

    std::vector<const void*> keys(const std::vector<Text>& texts) const
    {
        std::vector<const void*> k;
        for (const Text& t : texts) k.push_back(t.ptr());
        k.push_back(nullptr);
        return k;
    }

    std::vector<Text> texts(const Row& row) const
    {
        std::vector<Text> t;
        for (const auto& f : row.fields) t.emplace_back(f, language_);
        return t;
    }

    // Inserts a row into both; returns the library's result.
    int insert(const Row& row)
    {
        const std::vector<Text> t = texts(row);
        std::vector<const void*> k = keys(t);
        const int rc = qdx_ins_dat(idx_, k.data(), &row.rid, 0);
        if (rc != 0) return rc;
        rows_.push_back(row);
        std::string sql = "INSERT INTO t VALUES(?1";
        for (int j = 0; j < fields_; ++j) sql += ", ?" + std::to_string(j + 2);
        sql += ")";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(row.rid));
        for (int j = 0; j < fields_; ++j)
        {
            const std::string s = utf8(row.fields[static_cast<size_t>(j)]);
            sqlite3_bind_text(st, j + 2, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        return 0;
    }

    // Deletes row i from both (the index through its texts).
    void remove(size_t i)
    {
        const Row row = rows_[i];
        const std::vector<Text> t = texts(row);
        std::vector<const void*> k = keys(t);
        ASSERT_EQ(qdx_del_dat(idx_, k.data(), &row.rid), 0) << qdx_get_err();
        forget(i);
    }

    // Removes row i from the table and the model only (after qdx_del_ids).
    void forget(size_t i)
    {
        exec("DELETE FROM t WHERE rid = " + std::to_string(rows_[i].rid));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // The rows SQLite finds: a field in the list holds the text.
    std::vector<uint64_t> expected(const std::u32string& query, const std::vector<short>* fields)
    {
        std::vector<int> chosen;
        for (int j = 0; j < fields_; ++j)
            if (fields == nullptr || std::find(fields->begin(), fields->end(), j) != fields->end())
                chosen.push_back(j);
        std::vector<uint64_t> out;
        if (chosen.empty() || query.empty()) return out;
        std::string sql = "SELECT rid FROM t WHERE ";
        for (size_t c = 0; c < chosen.size(); ++c)
            sql += (c > 0 ? " OR " : "") + std::string("instr(f") + std::to_string(chosen[c]) + ", ?1) > 0";
        sql += " ORDER BY rid";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        const std::string q = utf8(query);
        sqlite3_bind_text(st, 1, q.c_str(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
        sqlite3_finalize(st);
        return out;
    }

    uint64_t rowid(const void* p) const
    {
        uint64_t v = 0;
        std::memcpy(&v, p, static_cast<size_t>(width_));
        return v;
    }

    // The rows a full-text cursor delivers, walking forward.
    std::vector<uint64_t> found(const std::u32string& query, const std::vector<short>* fields, int* count = nullptr)
    {
        std::vector<uint64_t> out;
        const Text t(query, language_);
        std::vector<short> f;
        if (fields != nullptr)
        {
            f = *fields;
            f.push_back(-1);
        }
        QdxCursor* cur = qdx_pre_ftc(idx_, t.ptr(), fields != nullptr ? f.data() : nullptr);
        EXPECT_NE(cur, nullptr) << qdx_get_err();
        if (cur == nullptr) return out;
        EXPECT_EQ(qdx_exe_cur(cur), 0) << qdx_get_err();
        while (qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
        {
            const void* id = nullptr;
            int w = 0;
            EXPECT_EQ(qdx_get_dat(cur, &id, &w), 0);
            EXPECT_EQ(w, width_);
            out.push_back(rowid(id));
        }
        if (count != nullptr) *count = qdx_get_cnt(cur);
        qdx_cls_cur(cur);
        return out;
    }

    // The queries of a data set: pieces of the stored texts of 1, 2, 3 and 8
    // characters, whole words, pieces that span the end of one field and the
    // start of the next, pieces of long texts beyond 4096 characters, random
    // strings (mostly absent) and strings with a character no text holds.
    std::vector<std::u32string> queries(std::mt19937& rng, int perKind) const
    {
        std::vector<std::u32string> q;
        if (rows_.empty()) return q;
        std::uniform_int_distribution<size_t> pickRow(0, rows_.size() - 1);
        std::uniform_int_distribution<int> pickField(0, fields_ - 1);
        auto piece = [&](const std::u32string& s, size_t at, size_t n) { return s.substr(at, n); };
        for (int length : {1, 2, 3, 8})
            for (int i = 0; i < perKind; ++i)
            {
                const auto& s = rows_[pickRow(rng)].fields[static_cast<size_t>(pickField(rng))];
                if (s.size() < static_cast<size_t>(length)) continue;
                std::uniform_int_distribution<size_t> at(0, s.size() - static_cast<size_t>(length));
                q.push_back(piece(s, at(rng), static_cast<size_t>(length)));
            }
        for (int i = 0; i < perKind; ++i)
        {
            const auto& s = rows_[pickRow(rng)].fields[static_cast<size_t>(pickField(rng))];
            size_t from = 0;
            while (from < s.size())
            {
                const size_t space = s.find(U' ', from);
                const size_t end = space == std::u32string::npos ? s.size() : space;
                if (end > from) q.push_back(s.substr(from, end - from));
                from = end + 1;
            }
        }
        for (int i = 0; i < perKind && fields_ > 1; ++i)
        {
            const Row& r = rows_[pickRow(rng)];
            const int j = pickField(rng) % (fields_ - 1);
            const auto& a = r.fields[static_cast<size_t>(j)];
            const auto& b = r.fields[static_cast<size_t>(j + 1)];
            if (a.size() < 2 || b.size() < 2) continue;
            q.push_back(a.substr(a.size() - 2) + b.substr(0, 2));
            q.push_back(a.substr(a.size() - 1) + b.substr(0, 1));
        }
        for (const Row& r : rows_)
            for (const auto& s : r.fields)
            {
                if (s.size() <= 4200) continue;
                for (size_t at : {size_t{4090}, size_t{4094}, size_t{4095}, size_t{4096}, s.size() - 60})
                    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{50}}) q.push_back(s.substr(at, n));
            }
        for (int i = 0; i < perKind; ++i) q.push_back(randomText(rng, 1, 8));
        q.push_back(U"z");
        q.push_back(U"a\u03a9");
        q.push_back(U"\U0001F600");
        q.push_back(U"\U0001F600\U0001F3B5");
        return q;
    }

    // Runs every query with every field list and compares.
    void checkAll(std::mt19937& rng, int perKind, const char* stage)
    {
        std::vector<std::vector<short>> lists = {{0}, {static_cast<short>(fields_ - 1)}, {static_cast<short>(fields_ + 5)}};
        if (fields_ > 2) lists.push_back({1, 2});
        lists.push_back({});  // names no field
        int compared = 0;
        for (const auto& query : queries(rng, perKind))
        {
            const std::vector<uint64_t> want = expected(query, nullptr);
            int count = -2;
            const std::vector<uint64_t> got = found(query, nullptr, &count);
            ASSERT_EQ(got, want) << stage << ": all fields, query \"" << utf8(query) << "\"";
            ASSERT_EQ(count, static_cast<int>(want.size())) << stage;
            for (const auto& list : lists)
            {
                ASSERT_EQ(found(query, &list), expected(query, &list))
                    << stage << ": " << list.size() << " fields from " << (list.empty() ? -1 : list[0])
                    << ", query \"" << utf8(query) << "\"";
            }
            ++compared;
        }
        EXPECT_GT(compared, 20 * 4) << stage;
    }

private:
    QdxWorkspace* ws_;
    int language_;
    int fields_;
    int width_;
    QdxIndex* idx_ = nullptr;
    sqlite3* db_ = nullptr;
    std::vector<Row> rows_;
};
} // namespace ftoracle
