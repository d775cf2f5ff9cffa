// The program's library database layer (QdxApplication over QdxController,
// as the program opens its library: local "fio" driver, with backup) timed
// against SQLite holding the same data in an equivalent schema, in one run.
//
// N synthetic tracks are generated in memory (no audio files: registration
// only needs the path text), with deterministic texts in Latin, accented
// Latin, Japanese, Cyrillic and Greek. Workloads, each timed on both engines:
//   register   every track, then one flush (QDX: syncCache with its backup;
//              SQLite: one transaction, COMMIT, then an online backup copy)
//   search     keyword queries of 1, 2, 3 and 8 characters and two words
//   sorted     every track id listed in title order
//   browse     the values of an attribute (artist, genre) with their names,
//              and the tracks of a set of values
//   update     1000 updates of title, genre and BPM
//   flush      the flush of those updates with its backup
//   open       close, evict the files from the page cache, reopen the
//              database and read one whole track; the same without the
//              eviction is printed below the table as a reference (the
//              cost of the open's own steps, with no disk read)
// SQLite schema: a tracks table (attribute ids, numbers, title, a lower-cased
// title sort key, the full path) with an index per attribute column, on the
// sort key, the title and the path; one table per text attribute (id, name
// unique, lower-cased sort key indexed); the eight lower-cased keyword fields
// in an FTS5 table with the trigram tokenizer (case-sensitive), SQLite's own
// substring index and the counterpart of the library's keyword index: words
// of three or more characters are matched through it as quoted phrases,
// shorter words (which trigrams cannot answer) with instr() over the fields.
// `-t scan` keeps the fields in a plain table instead, every word matched
// with instr(). The counts each workload finds are compared and every
// mismatch is printed.
//
// Usage: bench_library_db [-n TRACKS] [-d WORK_FOLDER] [-t fts|scan] [-r REPEATS] [-k]
//   -k keeps the databases after the run.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kelta.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using Id = QdxIndexId;
constexpr int id(Id i) { return static_cast<int>(i); }

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- generator

struct Rng
{
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

const char* const kWords[] = {
    // Latin
    "midnight", "love", "night", "dance", "river", "shadow", "remix", "original", "groove", "summer",
    "electric", "dream", "heart", "fire", "city", "lights", "mix", "deep", "house", "soul",
    // accented Latin
    "été", "cœur", "señorita", "café", "naïve", "über", "mañana", "légère",
    // Japanese
    "夜明け", "さくら", "東京", "ミックス", "ひかり", "恋の歌", "ダンス", "夢",
    // Cyrillic
    "ночь", "любовь", "город", "танец", "река", "мечта",
    // Greek
    "νύχτα", "αγάπη", "χορός", "ποτάμι", "όνειρο",
};
constexpr int kWordCount = static_cast<int>(std::size(kWords));

juce::String word(Rng& r) { return juce::String(juce::CharPointer_UTF8(kWords[r.below(kWordCount)])); }

juce::String phrase(Rng& r, int minWords, int maxWords)
{
    const int n = minWords + static_cast<int>(r.below(static_cast<uint32_t>(maxWords - minWords + 1)));
    juce::String s;
    for (int i = 0; i < n; ++i)
    {
        auto w = word(r);
        if (i == 0 || r.below(3) == 0)
            w = w.substring(0, 1).toUpperCase() + w.substring(1);
        s << (i ? " " : "") << w;
    }
    return s;
}

struct Pools
{
    juce::StringArray genres, artists, albums, comments, keys, labels, folders;
};

Pools makePools(int n)
{
    Rng r { 0x9E3779B97F4A7C15ULL };
    Pools p;
    auto fill = [&r](juce::StringArray& a, int count, int minW, int maxW, const char* suffix) {
        for (int i = 0; i < count; ++i)
            a.add(phrase(r, minW, maxW) + suffix + juce::String(i));
    };
    fill(p.genres, 40, 1, 2, " g");
    fill(p.artists, std::max(10, n / 10), 1, 3, " ");
    fill(p.albums, std::max(10, n / 8), 2, 3, " ");
    fill(p.comments, 200, 2, 4, " c");
    for (const char* k : { "1A", "1B", "2A", "2B", "3A", "3B", "4A", "4B", "5A", "5B", "6A", "6B", "7A", "7B", "8A", "8B",
                           "9A", "9B", "10A", "10B", "11A", "11B", "12A", "12B" })
        p.keys.add(k);
    fill(p.labels, 300, 1, 2, " Records ");
    for (int i = 0; i < std::max(10, n / 12); ++i)
        p.folders.add("C:\\Music\\" + phrase(r, 1, 2) + " " + juce::String(i));
    return p;
}

std::vector<TrackTagInfo> makeTracks(int n, const Pools& p)
{
    Rng r { 0xC0FFEE1234567ULL };
    std::vector<TrackTagInfo> tracks(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        auto& t = tracks[static_cast<size_t>(i)];
        t.title = phrase(r, 2, 4) + " " + juce::String(i);
        t.artist = p.artists[static_cast<int>(r.below(static_cast<uint32_t>(p.artists.size())))];
        t.album = p.albums[static_cast<int>(r.below(static_cast<uint32_t>(p.albums.size())))];
        t.genre = p.genres[static_cast<int>(r.below(static_cast<uint32_t>(p.genres.size())))];
        t.comment = p.comments[static_cast<int>(r.below(static_cast<uint32_t>(p.comments.size())))];
        t.key = p.keys[static_cast<int>(r.below(static_cast<uint32_t>(p.keys.size())))];
        t.label = p.labels[static_cast<int>(r.below(static_cast<uint32_t>(p.labels.size())))];
        t.year = juce::String(1960 + static_cast<int>(r.below(65)));
        t.bpm = juce::String(70 + static_cast<int>(r.below(110)));
        t.trackNumber = juce::String(1 + static_cast<int>(r.below(20)));
        t.fullPath = p.folders[static_cast<int>(r.below(static_cast<uint32_t>(p.folders.size())))] + "\\"
                     + juce::String(i).paddedLeft('0', 6) + " " + word(r) + ".mp3";
    }
    return tracks;
}

std::vector<juce::String> makeQueries()
{
    const char* const q[] = {
        // one character
        "a", "の", "о",
        // two characters
        "ni", "ки", "ός",
        // three characters
        "mix", "ミック", "ноч",
        // eight characters
        "midnight", "electric", "original",
        // two words
        "love night", "dance ночь", "summer 東京",
    };
    std::vector<juce::String> result;
    for (const char* text : q)
        result.push_back(juce::String::fromUTF8(text));
    return result;
}

// ---------------------------------------------------------------- results

struct Row
{
    std::string name;
    double qdx = 0, sqlite = 0; // seconds
    double items = 0;           // tracks the workload handles, for the rate
};
std::vector<Row> rows;
int mismatches = 0;

void check(const std::string& what, long long q, long long s)
{
    if (q != s)
    {
        ++mismatches;
        std::printf("  MISMATCH %-40s QDX %lld  SQLite %lld\n", what.c_str(), q, s);
    }
}

// Drops the pages of every file below `dir` from the OS page cache.
void evictFolder(const fs::path& dir)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
    {
        if (!it->is_regular_file(ec))
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// ---------------------------------------------------------------- QDX side

struct QdxDb
{
    juce::String workPath;
    std::unique_ptr<QdxController> controller;
    std::unique_ptr<QdxApplication> app;

    bool open()
    {
        controller = std::make_unique<QdxController>(workPath, false, true);
        if (!controller->hasWorkspace())
            return false;
        app = std::make_unique<QdxApplication>(*controller, QdxDatabaseKind::Library);
        return true;
    }
    void close()
    {
        app.reset();
        if (controller)
            controller->closeWorkspace();
        controller.reset(); // the clean close copies the backup
    }
};

// ---------------------------------------------------------------- SQLite side

struct Stmt
{
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
            std::exit(2);
        }
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt& text(int i, const juce::String& v)
    {
        sqlite3_bind_text(s, i, v.toRawUTF8(), -1, SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& integer(int i, long long v)
    {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    bool row() { return sqlite3_step(s) == SQLITE_ROW; }
    long long col(int i) { return sqlite3_column_int64(s, i); }
    bool run()
    {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }
    void reset() { sqlite3_reset(s); }
};

void exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s\n%s\n", err ? err : "?", sql.c_str());
        sqlite3_free(err);
        std::exit(2);
    }
}

// The eight text attributes: table name and tracks column.
const char* const kAttr[] = { "genre", "artist", "album", "folder", "comment", "mkey", "label", "filename" };

void sqlitePragmas(sqlite3* db)
{
    exec(db, "PRAGMA page_size=16384");
    exec(db, "PRAGMA cache_size=100000");
}

bool gSqliteScan = false; // -t scan: keyword fields without a substring index

void sqliteSchema(sqlite3* db)
{
    std::string sql = "CREATE TABLE tracks(id INTEGER PRIMARY KEY, title TEXT, title_key TEXT, path TEXT";
    for (auto* a : kAttr)
        sql += std::string(", ") + a + "_id INTEGER";
    sql += ", bpm INTEGER, play_count INTEGER, year INTEGER, date_added INTEGER, duration INTEGER, track_no INTEGER,"
           " bit_rate INTEGER, memo INTEGER, is_file INTEGER);";
    for (auto* a : kAttr)
    {
        sql += std::string("CREATE TABLE ") + a + "s(id INTEGER PRIMARY KEY, name TEXT UNIQUE, sort_key TEXT);";
        sql += std::string("CREATE INDEX ix_") + a + "s_sort ON " + a + "s(sort_key);";
        sql += std::string("CREATE INDEX ix_t_") + a + " ON tracks(" + a + "_id);";
    }
    for (auto* c : { "bpm", "play_count", "year", "date_added", "duration", "track_no", "bit_rate", "memo" })
        sql += std::string("CREATE INDEX ix_t_") + c + " ON tracks(" + c + ");";
    sql += "CREATE INDEX ix_t_title_key ON tracks(title_key, id);"
           "CREATE INDEX ix_t_title ON tracks(title);"
           "CREATE INDEX ix_t_path ON tracks(path);";
    sql += gSqliteScan ? "CREATE TABLE kw(f0 TEXT, f1 TEXT, f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT);"
                       : "CREATE VIRTUAL TABLE kw USING fts5(f0, f1, f2, f3, f4, f5, f6, f7, "
                         "tokenize=\"trigram case_sensitive 1\");";
    exec(db, sql);
}

std::string kwWordCondition(int param)
{
    std::string c = "(";
    for (int f = 0; f < 8; ++f)
        c += (f ? " OR " : "") + std::string("instr(f") + std::to_string(f) + ", ?" + std::to_string(param) + ")>0";
    return c + ")";
}

// The keyword rows holding every word, and the texts to bind in
// order: the words the trigram index can answer go into one MATCH
// expression of quoted phrases (?1), the others are scanned with instr().
std::string kwCountQuery(const juce::StringArray& words, std::vector<juce::String>& binds)
{
    juce::String match;
    std::vector<juce::String> scanned;
    for (const auto& w : words)
    {
        if (!gSqliteScan && w.length() >= 3)
            match << (match.isEmpty() ? "" : " AND ") << "\"" << w.replace("\"", "\"\"") << "\"";
        else
            scanned.push_back(w);
    }
    std::string sql = "SELECT rowid FROM kw WHERE ";
    binds.clear();
    if (match.isNotEmpty())
    {
        binds.push_back(match);
        sql += "kw MATCH ?1";
    }
    for (const auto& w : scanned)
    {
        binds.push_back(w);
        sql += std::string(binds.size() > 1 ? " AND " : "") + kwWordCondition(static_cast<int>(binds.size()));
    }
    return sql;
}

bool sqliteBackup(sqlite3* db, const std::string& path)
{
    fs::remove(path + ".tmp");
    sqlite3* dest = nullptr;
    if (sqlite3_open((path + ".tmp").c_str(), &dest) != SQLITE_OK)
        return false;
    auto* b = sqlite3_backup_init(dest, "main", db, "main");
    bool ok = b != nullptr;
    if (b)
    {
        sqlite3_backup_step(b, -1);
        ok = sqlite3_backup_finish(b) == SQLITE_OK;
    }
    sqlite3_close(dest);
    std::error_code ec;
    fs::rename(path + ".tmp", path, ec); // swapped in whole, as the program's backup is
    return ok && !ec;
}

struct Lite
{
    sqlite3* db = nullptr;
    std::string path;
    std::unique_ptr<Stmt> findAttr[8], insAttr[8];

    void prepareAttr()
    {
        for (int a = 0; a < 8; ++a)
        {
            findAttr[a] = std::make_unique<Stmt>(db, std::string("SELECT id FROM ") + kAttr[a] + "s WHERE name=?1");
            insAttr[a] = std::make_unique<Stmt>(db, std::string("INSERT INTO ") + kAttr[a]
                                                        + "s(name, sort_key) VALUES(?1, ?2)");
        }
    }
    long long attrId(int a, const juce::String& text)
    {
        auto& f = *findAttr[a];
        f.text(1, text);
        long long v = f.row() ? f.col(0) : 0;
        f.reset();
        if (v)
            return v;
        insAttr[a]->text(1, text).text(2, text.toLowerCase()).run();
        return sqlite3_last_insert_rowid(db);
    }
    void close()
    {
        for (auto& s : findAttr)
            s.reset();
        for (auto& s : insAttr)
            s.reset();
        sqlite3_close(db);
        db = nullptr;
    }
};

void splitPath(const juce::String& path, juce::String& folder, juce::String& file)
{
    const int i = path.lastIndexOfChar('\\');
    folder = path.substring(0, i + 1);
    file = path.substring(i + 1);
}

} // namespace

int main(int argc, char** argv)
{
    int n = 100000;
    int repeats = 3;
    fs::path base;
    bool keep = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "-n" && i + 1 < argc)
            n = std::max(100, std::atoi(argv[++i]));
        else if (a == "-d" && i + 1 < argc)
            base = argv[++i];
        else if (a == "-t" && i + 1 < argc)
            gSqliteScan = std::string(argv[++i]) == "scan";
        else if (a == "-r" && i + 1 < argc)
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (a == "-k")
            keep = true;
        else
        {
            std::fprintf(stderr, "usage: %s [-n TRACKS] [-d WORK_FOLDER] [-t fts|scan] [-r REPEATS] [-k]\n", argv[0]);
            return 2;
        }
    }
    if (base.empty())
        base = fs::temp_directory_path() / ("ordane-bench-library-" + std::to_string(::getpid()));
    fs::create_directories(base);
    ::setenv("ORDANE_SYSTEM_ROOT", base.c_str(), 1);
    // The application layer logs through the debug output: keep it quiet.
    juce::Logger::setCurrentLogger(nullptr);

    const FileDriverEntry drivers[] = { qdxtest::makeFioDriver("fio"), qdxtest::makeFioDriver("fio_n") };
    if (qdx_ini_drv(drivers, 2) != 0)
    {
        std::fprintf(stderr, "driver registration failed\n");
        return 1;
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("bench_library_db: %d tracks, SQLite %s, folder %s, SQLite keyword fields %s\n", n, sqlite3_libversion(),
                base.c_str(), gSqliteScan ? "in a plain table (no substring index)" : "in an FTS5 trigram index");
    std::printf("Searches, listing, browsing and the cold open: the fastest of %d runs of each side; registration, "
                "updates and the flush run once.\n", repeats);
    // The fastest of `repeats` runs of a read-only workload, in seconds.
    const auto fastest = [repeats](auto&& work) {
        double best = 1e300;
        for (int k = 0; k < repeats; ++k)
        {
            const double t0 = now();
            work();
            best = std::min(best, now() - t0);
        }
        return best;
    };
    const auto pools = makePools(n);
    const auto tracks = makeTracks(n, pools);
    const auto queries = makeQueries();

    QdxDb q;
    q.workPath = juce::String((base / "lib").c_str()) + "/qdxWork/";
    fs::create_directories(base / "lib");
    Lite s;
    s.path = (base / "sqlite.db").string();
    const std::string sqliteBackupPath = (base / "sqlite-backup.db").string();

    // ---- register. The two engines take turns, a batch of 1000 tracks
    // each, so that both run under the same load of the (shared) machine;
    // each side's time is the sum of its own batches.
    std::vector<uint32_t> qIds(static_cast<size_t>(n));
    {
        Row r { "register + flush/backup", 0, 0, static_cast<double>(n) };
        double t0 = now();
        if (!q.open())
        {
            std::fprintf(stderr, "QDX workspace did not open\n");
            return 1;
        }
        r.qdx = now() - t0;
        t0 = now();
        sqlite3_open(s.path.c_str(), &s.db);
        sqlitePragmas(s.db);
        sqliteSchema(s.db);
        s.prepareAttr();
        std::string cols = "title, title_key, path", vals = "?1, ?2, ?3";
        int p = 4;
        for (auto* a : kAttr)
        {
            cols += std::string(", ") + a + "_id";
            vals += ", ?" + std::to_string(p++);
        }
        cols += ", bpm, play_count, year, date_added, duration, track_no, bit_rate, memo, is_file";
        vals += ", ?12, 0, ?13, ?14, 0, ?15, 0, 1, 1";
        auto ins = std::make_unique<Stmt>(s.db, "INSERT INTO tracks(" + cols + ") VALUES(" + vals + ")");
        auto kw = std::make_unique<Stmt>(
            s.db, "INSERT INTO kw(rowid, f0, f1, f2, f3, f4, f5, f6, f7) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        const long long date = QdxApplication::currentDateValue();
        exec(s.db, "BEGIN");
        r.sqlite = now() - t0;

        int failed = 0;
        double qReg = 0, sReg = 0;
        constexpr int kBatch = 1000;
        for (int from = 0; from < n; from += kBatch)
        {
            const int to = std::min(n, from + kBatch);
            t0 = now();
            for (int i = from; i < to; ++i)
                if ((qIds[static_cast<size_t>(i)] = q.app->registerTrack(tracks[static_cast<size_t>(i)])) == 0)
                    ++failed;
            qReg += now() - t0;

            t0 = now();
            for (int i = from; i < to; ++i)
            {
                const auto& t = tracks[static_cast<size_t>(i)];
                juce::String folder, file;
                splitPath(t.fullPath, folder, file);
                const juce::String texts[8] = { t.genre, t.artist, t.album, folder, t.comment, t.key, t.label, file };
                ins->text(1, t.title).text(2, t.title.toLowerCase()).text(3, t.fullPath);
                for (int a = 0; a < 8; ++a)
                    ins->integer(4 + a, s.attrId(a, texts[a]));
                ins->integer(12, t.bpm.getIntValue()).integer(13, t.year.getIntValue()).integer(14, date);
                ins->integer(15, t.trackNumber.getIntValue());
                ins->run();
                const long long tid = sqlite3_last_insert_rowid(s.db);
                kw->integer(1, tid).text(2, t.title.toLowerCase()).text(3, t.genre.toLowerCase());
                kw->text(4, t.artist.toLowerCase()).text(5, t.album.toLowerCase()).text(6, t.comment.toLowerCase());
                kw->text(7, t.key.toLowerCase()).text(8, t.label.toLowerCase()).text(9, file.toLowerCase());
                kw->run();
            }
            sReg += now() - t0;
        }
        t0 = now();
        const int sync = q.controller->syncCache();
        const double qFlush = now() - t0;
        t0 = now();
        ins.reset();
        kw.reset();
        exec(s.db, "COMMIT");
        sqliteBackup(s.db, sqliteBackupPath);
        const double sFlush = now() - t0;
        r.qdx += qReg + qFlush;
        r.sqlite += sReg + sFlush;
        std::printf("  QDX: registration %.3f s, flush+backup %.3f s, %d refused, sync %d\n", qReg, qFlush, failed,
                    sync);
        std::printf("  SQLite: registration %.3f s, commit+backup %.3f s\n", sReg, sFlush);

        Stmt c(s.db, "SELECT count(*) FROM tracks");
        c.row();
        check("track count", q.app->getTrackCount(), c.col(0));
        rows.push_back(r);
    }

    // ---- keyword search
    {
        Row r { "keyword search (" + std::to_string(queries.size()) + " queries)", 0, 0, 0 };
        for (const auto& query : queries)
        {
            juce::StringArray words;
            words.addTokens(query.toLowerCase(), " ", "");
            words.removeEmptyStrings();
            std::vector<juce::String> binds;
            Stmt st(s.db, kwCountQuery(words, binds)); // prepared outside the timing
            QdxApplication::IdList found;
            const double tq = fastest([&] { found = q.app->searchKeyword(query, 0); });
            std::vector<long long> ids;
            const double ts = fastest([&] {
                for (size_t w = 0; w < binds.size(); ++w)
                    st.text(static_cast<int>(w + 1), binds[w]);
                // The ids are collected, as searchKeyword returns them.
                ids.clear();
                while (st.row())
                    ids.push_back(st.col(0));
                st.reset();
            });
            const long long count = static_cast<long long>(ids.size());
            r.qdx += tq;
            r.sqlite += ts;
            r.items += n;
            const juce::String quoted = "\"" + query + "\"";
            std::printf("  search %-14s %7zu hits  QDX %8.2f ms  SQLite %8.2f ms  ratio %5.2f\n", quoted.toRawUTF8(),
                        found.size(), tq * 1e3, ts * 1e3, tq / ts);
            check("search " + quoted.toStdString(), static_cast<long long>(found.size()), count);
        }
        rows.push_back(r);
    }

    // ---- title-sorted listing of every track
    {
        Row r { "title-sorted listing", 0, 0, static_cast<double>(n) };
        QdxApplication::IdList sorted;
        r.qdx = fastest([&] {
            const auto all = q.app->getIndexKeys(id(Id::MSC_MST));
            sorted = q.app->getSortedTrackIds(all, id(Id::TTL_SRT));
        });
        std::vector<uint32_t> lite;
        r.sqlite = fastest([&] {
            lite.clear();
            lite.reserve(static_cast<size_t>(n));
            Stmt st(s.db, "SELECT id FROM tracks ORDER BY title_key, id");
            while (st.row())
                lite.push_back(static_cast<uint32_t>(st.col(0)));
        });
        check("sorted listing", static_cast<long long>(sorted.size()), static_cast<long long>(lite.size()));
        rows.push_back(r);
    }

    // ---- attribute browsing: the values of an attribute with their names, and
    // the tracks of a sample of values
    const struct
    {
        Id table, master;
        int attr;
        const char* label;
    } browse[] = { { Id::ART_TBL, Id::ART_MST, 1, "artist" }, { Id::GNR_TBL, Id::GNR_MST, 0, "genre" } };
    for (const auto& b : browse)
    {
        Row values { std::string("browse ") + b.label + " values+names", 0, 0, 0 };
        Row members { std::string("browse tracks of 200 ") + b.label + "s", 0, 0, 0 };
        // The table gives one key per track, in key order: the browser shows
        // each value once.
        QdxApplication::IdList keys;
        juce::StringArray qNames;
        values.qdx = fastest([&] {
            keys = q.app->getAttributeValues(id(b.table));
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            qNames.clear();
            for (const auto k : keys)
                qNames.add(q.app->searchMetadataIndex(id(b.master), k));
        });

        std::vector<long long> liteKeys;
        juce::StringArray liteNames;
        values.sqlite = fastest([&] {
            liteKeys.clear();
            liteNames.clear();
            const std::string a = kAttr[b.attr];
            Stmt st(s.db, "SELECT DISTINCT " + a + "_id FROM tracks ORDER BY " + a + "_id");
            Stmt nm(s.db, "SELECT name FROM " + a + "s WHERE id=?1");
            while (st.row())
            {
                liteKeys.push_back(st.col(0));
                nm.integer(1, st.col(0));
                if (nm.row())
                    liteNames.add(juce::String::fromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(nm.s, 0))));
                nm.reset();
            }
        });
        values.items = static_cast<double>(n); // every track's value is visited
        check(std::string(b.label) + " values", static_cast<long long>(keys.size()),
              static_cast<long long>(liteKeys.size()));

        // The same 200 (or fewer) values on both sides, chosen by name.
        juce::StringArray pick;
        const int step = std::max(1, qNames.size() / 200);
        for (int i = 0; i < qNames.size() && pick.size() < 200; i += step)
            pick.add(qNames[i]);
        // Resolving names to ids is not timed: the browser already holds them.
        std::vector<uint32_t> qPick;
        std::vector<long long> sPick;
        {
            Stmt f(s.db, std::string("SELECT id FROM ") + kAttr[b.attr] + "s WHERE name=?1");
            for (const auto& name : pick)
            {
                for (size_t i = 0; i < keys.size(); ++i)
                    if (qNames[static_cast<int>(i)] == name)
                        qPick.push_back(keys[i]);
                f.text(1, name);
                sPick.push_back(f.row() ? f.col(0) : 0);
                f.reset();
            }
        }
        long long qTotal = 0, sTotal = 0;
        members.qdx = fastest([&] {
            qTotal = 0;
            for (const auto k : qPick)
                qTotal += static_cast<long long>(q.app->getAttributeValueIds(id(b.table), k).size());
        });
        members.sqlite = fastest([&] {
            sTotal = 0;
            Stmt st(s.db, std::string("SELECT id FROM tracks WHERE ") + kAttr[b.attr] + "_id=?1");
            for (const auto k : sPick)
            {
                st.integer(1, k);
                while (st.row())
                    ++sTotal;
                st.reset();
            }
        });
        members.items = static_cast<double>(qTotal);
        check(std::string("tracks of ") + b.label + " sample", qTotal, sTotal);
        rows.push_back(values);
        rows.push_back(members);
    }

    // ---- 1000 updates: title, genre, BPM
    {
        const int count = std::min(1000, n);
        Row r { "1000 updates (title, genre, bpm)", 0, 0, static_cast<double>(count) };
        std::vector<TrackTagInfo> changes(static_cast<size_t>(count));
        std::vector<int> which(static_cast<size_t>(count));
        Rng rng { 0x5EED5EEDULL };
        for (int i = 0; i < count; ++i)
        {
            const int t = static_cast<int>((static_cast<long long>(i) * n) / count);
            which[static_cast<size_t>(i)] = t;
            auto c = tracks[static_cast<size_t>(t)];
            c.title = "Updated " + phrase(rng, 1, 3) + " " + juce::String(i);
            c.genre = pools.genres[static_cast<int>(rng.below(static_cast<uint32_t>(pools.genres.size())))];
            c.bpm = juce::String(70 + static_cast<int>(rng.below(110)));
            changes[static_cast<size_t>(i)] = c;
        }
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        flags[TagChangeIndex::genre] = 1;
        flags[TagChangeIndex::bpm] = 1;
        int qOk = 0, sOk = 0;
        Stmt oldGenre(s.db, "SELECT genre_id FROM tracks WHERE id=?1");
        Stmt up(s.db, "UPDATE tracks SET title=?2, title_key=?3, genre_id=?4, bpm=?5 WHERE id=?1");
        Stmt upKw(s.db, "UPDATE kw SET f0=?2, f1=?3 WHERE rowid=?1");
        Stmt drop(s.db, "DELETE FROM genres WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM tracks WHERE genre_id=?1)");
        exec(s.db, "BEGIN");
        // The engines take turns, 100 updates each.
        for (int from = 0; from < count; from += 100)
        {
            const int to = std::min(count, from + 100);
            double t0 = now();
            for (int i = from; i < to; ++i)
                qOk += q.app->updateTrack(qIds[static_cast<size_t>(which[static_cast<size_t>(i)])], flags,
                                          changes[static_cast<size_t>(i)])
                           ? 1
                           : 0;
            r.qdx += now() - t0;

            t0 = now();
            for (int i = from; i < to; ++i)
            {
                const auto& c = changes[static_cast<size_t>(i)];
                const long long tid = which[static_cast<size_t>(i)] + 1;
                oldGenre.integer(1, tid);
                const long long old = oldGenre.row() ? oldGenre.col(0) : 0;
                oldGenre.reset();
                const auto g = s.attrId(0, c.genre);
                up.integer(1, tid).text(2, c.title).text(3, c.title.toLowerCase()).integer(4, g);
                up.integer(5, c.bpm.getIntValue());
                const bool ok = up.run() && sqlite3_changes(s.db) == 1;
                upKw.integer(1, tid).text(2, c.title.toLowerCase()).text(3, c.genre.toLowerCase()).run();
                if (old != g)
                    drop.integer(1, old).run();
                sOk += ok ? 1 : 0;
            }
            r.sqlite += now() - t0;
        }
        check("updates done", qOk, sOk);
        rows.push_back(r);
    }

    // ---- flush with backup
    {
        Row r { "flush + backup", 0, 0, static_cast<double>(n) };
        double t0 = now();
        const int rc = q.controller->syncCache();
        r.qdx = now() - t0;
        t0 = now();
        exec(s.db, "COMMIT");
        const bool ok = sqliteBackup(s.db, sqliteBackupPath);
        r.sqlite = now() - t0;
        check("flush succeeded", rc == 0, ok ? 1 : 0);
        // Both see the new titles.
        const auto hit = q.app->searchKeyword("updated", 1);
        Stmt c(s.db, "SELECT count(*) FROM kw WHERE instr(f0, 'updated')>0");
        c.row();
        check("updated titles found", static_cast<long long>(hit.size()), c.col(0));
        rows.push_back(r);
    }

    // ---- cold open: close, evict, open, read one track (the fastest of the
    // runs of each side, each after closing both and evicting every file).
    // The same with every file left in the page cache is printed below the
    // table for reference: it is what the open costs without any disk read.
    const uint32_t pickIndex = static_cast<uint32_t>(n / 2 + 1);
    const auto openAndRead = [&](Row& r, bool evict) {
        juce::String qTitle, sTitle;
        for (int run = 0; run < repeats; ++run)
        {
            double t0 = now();
            q.close();
            const double qClose = now() - t0;
            s.close();
            if (evict)
                evictFolder(base);
            t0 = now();
            qTitle = {};
            double tController = 0, tApplication = 0;
            q.controller = std::make_unique<QdxController>(q.workPath, false, true);
            tController = now() - t0;
            if (q.controller->hasWorkspace())
            {
                q.app = std::make_unique<QdxApplication>(*q.controller, QdxDatabaseKind::Library);
                tApplication = now() - t0 - tController;
                const auto record = q.app->getTrackRecord(qIds[pickIndex]);
                qTitle = record.title + "|" + record.artist;
            }
            const double tq = now() - t0;
            r.qdx = std::min(r.qdx, tq);
            if (evict)
                std::printf("  QDX open: controller %.4f s, application (schema check) %.4f s, read %.4f s; "
                            "close before it (with backup copy) %.3f s\n",
                            tController, tApplication, tq - tController - tApplication, qClose);
            t0 = now();
            sTitle = {};
            sqlite3_open_v2(s.path.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr);
            sqlitePragmas(s.db);
            {
                std::string sql = "SELECT t.title";
                for (auto* a : kAttr)
                    sql += std::string(", ") + a + "s.name";
                sql += ", t.bpm, t.year, t.date_added, t.track_no FROM tracks t";
                for (auto* a : kAttr)
                    sql += std::string(" JOIN ") + a + "s ON " + a + "s.id=t." + a + "_id";
                sql += " WHERE t.id=?1";
                Stmt st(s.db, sql);
                st.integer(1, pickIndex + 1);
                if (st.row())
                    sTitle = juce::String::fromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0))) + "|"
                             + juce::String::fromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 2)));
            }
            r.sqlite = std::min(r.sqlite, now() - t0);
        }
        if (qTitle != sTitle || qTitle.isEmpty())
        {
            ++mismatches;
            std::printf("  MISMATCH reopened track: QDX [%s] SQLite [%s]\n", qTitle.toRawUTF8(), sTitle.toRawUTF8());
        }
    };
    {
        Row r { "cold open + read one track", 1e300, 1e300, 1 };
        openAndRead(r, true);
        rows.push_back(r);
    }
    Row warm { "open + read one track, files cached", 1e300, 1e300, 1 };
    openAndRead(warm, false);

    // ---- report
    std::printf("\n%-38s %10s %12s %10s %12s %7s\n", "workload", "QDX s", "QDX trk/s", "SQLite s", "SQLite trk/s",
                "ratio");
    int over = 0;
    for (const auto& r : rows)
    {
        const double ratio = r.sqlite > 0 ? r.qdx / r.sqlite : 0;
        over += ratio > 1.0 ? 1 : 0;
        std::printf("%-38s %10.4f %12.0f %10.4f %12.0f %7.2f%s\n", r.name.c_str(), r.qdx,
                    r.qdx > 0 ? r.items / r.qdx : 0, r.sqlite, r.sqlite > 0 ? r.items / r.sqlite : 0, ratio,
                    ratio > 1.0 ? "  > 1" : "");
    }
    std::printf("\n%d workloads above ratio 1.0; %d count mismatches\n", over, mismatches);
    std::printf("reference, %s: QDX %.4f s, SQLite %.4f s, ratio %.2f\n", warm.name.c_str(), warm.qdx, warm.sqlite,
                warm.sqlite > 0 ? warm.qdx / warm.sqlite : 0);

    q.close();
    s.close();
    qdx_tem_drv();
    if (!keep)
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    return mismatches == 0 ? 0 : 1;
}
