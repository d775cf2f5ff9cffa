// What the sweeps of failing writes and failing reads through a library
// session share: the file driver that counts the reads and writes of the
// "fio" and "fio_n" drivers and fails the chosen ones, the model of what the
// library holds, the view that an open library and a model are compared by,
// the steps of a session script, and the fixture that starts the library from
// a copy of a small one and starts it again from its files afterwards.
#pragma once

#include <gtest/gtest.h>

#include "kelta.h"
#include "LibraryModel.h"
#include "library/BackupManager.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace faultsweep
{
using Id = QdxIndexId;
constexpr int id(Id i) { return static_cast<int>(i); }

//==============================================================================
// The write driver: counts every write of the "fio" and "fio_n" drivers and
// fails the chosen ones.

enum class Fault
{
    None,
    Only,     // write N alone fails
    FromOn,   // every write from N on fails until the close
    FullDisk, // every write and backup copy from event N on fails (events: writes and the backup unit's write steps)
};

struct WriteInjection
{
    Fault fault = Fault::None;
    int failAt = 0;
    int writes = 0;   // writes asked for since the last reset
    int failed = 0;   // writes that were made to fail
    int events = 0;   // writes and write steps of the backup unit
    bool failCopies = false; // every backup copy fails
    // The events from which a full disk is worth sweeping: every write, and
    // the first write step of the backup unit after each write (a copy, or
    // the open state at the start: the copies run between writes, so a
    // copy's chunks share the count of writes before them). A full disk from
    // a later chunk of the same copy fails that copy just the same.
    std::vector<int> fullDiskPoints;
    int writesAtLastChunk = -1;
    int paused = 0; // while above 0, writes are neither counted nor failed
};
inline WriteInjection injection;

// Writes work, uncounted, while it lives: the checks a sweep makes between
// the steps of its script read what the library holds, and with the
// smallest caches those reads write blocks out to make room, which must not
// take a write point of the script (nor fail, making the check read wrong).
class WritesWork
{
public:
    WritesWork() { ++injection.paused; }
    ~WritesWork() { --injection.paused; }
    WritesWork(const WritesWork&) = delete;
    WritesWork& operator=(const WritesWork&) = delete;
};

inline bool diskIsFull()
{
    return injection.fault == Fault::FullDisk && injection.events >= injection.failAt;
}

inline bool copiesFail() { return injection.failCopies || diskIsFull(); }

// A file-size limit of one page makes the backup's copies fail as on a full
// disk: every workspace file holds blocks of 16 KB. The open-state file,
// whose four bytes are rewritten in place (which a full disk allows), stays
// below it.
inline void limitFileSize(bool limited)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limited ? 4096 : limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// The limit holds from a write step of the backup unit on to its next step
// of another kind (the removal of a failed copy). A copy's files are copied
// by several threads at once.
inline std::mutex backupStepMutex;

inline void backupStep(BackupManager::Step step)
{
    const std::lock_guard<std::mutex> guard(backupStepMutex);
    if (step == BackupManager::Step::WriteData)
    {
        ++injection.events;
        if (injection.writes != injection.writesAtLastChunk)
            injection.fullDiskPoints.push_back(injection.events);
        injection.writesAtLastChunk = injection.writes;
    }
    limitFileSize(step == BackupManager::Step::WriteData && copiesFail());
}

inline int injectedWrite(int fd, const void* buffer, int count, int sync)
{
    if (injection.paused > 0)
        return f_write(fd, buffer, count, sync);
    ++injection.writes;
    ++injection.events;
    injection.fullDiskPoints.push_back(injection.events);
    const bool fail = (injection.fault == Fault::Only && injection.writes == injection.failAt)
                      || (injection.fault == Fault::FromOn && injection.writes >= injection.failAt) || diskIsFull();
    if (fail)
    {
        // As a disk that fills up mid-write does, the first part lands.
        ++injection.failed;
        if (count > 1)
            f_write(fd, buffer, count / 2, sync);
        return -1;
    }
    return f_write(fd, buffer, count, sync);
}

//==============================================================================
// The read driver: counts every read of the same drivers and fails the chosen
// ones: read N alone, or every read from N on until the sweep ends the
// failing stretch (a device that comes back, as a disk plugged in again). A
// read that fails has filled the first half of the buffer, as a transfer cut
// off part-way does, and the rest holds what it held before.

enum class ReadFault
{
    None,
    Only,    // read N alone fails
    Stretch, // every read from N on fails until the stretch is ended
};

struct ReadInjection
{
    ReadFault fault = ReadFault::None;
    int failAt = 0;
    bool over = false; // the stretch was ended: reads work again
    int paused = 0;    // while above 0, reads are neither counted nor failed
    int reads = 0;     // reads asked for since the last reset
    int failed = 0;    // reads that were made to fail
};
inline ReadInjection readInjection;

inline int injectedRead(int fd, void* buffer, int count)
{
    if (readInjection.paused > 0)
        return f_read(fd, buffer, count);
    ++readInjection.reads;
    const auto& r = readInjection;
    const bool fail = !r.over
                      && ((r.fault == ReadFault::Only && r.reads == r.failAt)
                          || (r.fault == ReadFault::Stretch && r.reads >= r.failAt));
    if (!fail)
        return f_read(fd, buffer, count);
    ++readInjection.failed;
    if (count > 1)
        f_read(fd, buffer, count / 2);
    return -1;
}

// Reads work, uncounted, while it lives: the checks a sweep makes between
// the steps of its script read what the library holds without taking a read
// point of the script.
class ReadsWork
{
public:
    ReadsWork() { ++readInjection.paused; }
    ~ReadsWork() { --readInjection.paused; }
    ReadsWork(const ReadsWork&) = delete;
    ReadsWork& operator=(const ReadsWork&) = delete;
};

inline FileDriverEntry injectedDriver(const char* name)
{
    FileDriverEntry e = qdxtest::makeFioDriver(name);
    e.write = injectedWrite;
    e.read = injectedRead;
    return e;
}

// Standard error (where the library logs) goes to /dev/null while it lives.
class QuietStderr
{
public:
    QuietStderr()
    {
        fflush(stderr);
        saved = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr()
    {
        fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved = -1;
};

//==============================================================================
// The model: what the library holds, track by track.

using librarytest::keywordFields;
using librarytest::kNumberTables;
using librarytest::ModelTrack;
using librarytest::modelOf;
using librarytest::numberText;
using Model = std::map<uint32_t, ModelTrack>;

// Every word the script ever files: searched for in each check, so that an
// entry left behind by a deleted or changed track shows.
inline juce::StringArray vocabulary;

inline void addWords(const juce::String& text)
{
    juce::String letters;
    for (const auto ch : text.toLowerCase())
        letters += juce::CharacterFunctions::isLetterOrDigit(ch) ? juce::String::charToString(ch) : juce::String(" ");
    juce::StringArray words;
    words.addTokens(letters, " ", "");
    words.removeEmptyStrings();
    for (const auto& w : words)
        vocabulary.addIfNotAlreadyThere(w);
}

// What the library shows, in a form that the model can be turned into as
// well: two states are the same library when their views are equal.
struct View
{
    std::map<uint32_t, std::string> tracks;        // id -> every field read back
    std::map<std::string, int> counts;             // index -> rows
    std::map<std::string, std::set<uint32_t>> filed; // "index[value]" -> tracks filed under it
    std::map<std::string, std::string> numbers;    // number table -> its values in order
    std::map<std::string, uint32_t> byPath;        // full path -> the track it finds
    std::map<std::string, std::set<uint32_t>> found; // keyword -> tracks the search finds

    bool operator==(const View&) const = default;
};

inline std::string str(const juce::String& s) { return s.toStdString(); }

inline std::string trackLine(const TrackTagInfo& r, uint32_t memo, uint32_t isFile)
{
    return str(r.title + "|" + r.artist + "|" + r.album + "|" + r.genre + "|" + r.comment + "|" + r.key + "|" + r.label
               + "|" + r.fullPath + "|" + r.bpm + "|" + r.year + "|" + r.trackNumber + "|" + r.playCount + "|"
               + r.bitRate + "|" + r.duration + "|" + juce::String(memo) + "|" + juce::String(isFile));
}

const Id kCountedIndexes[] = { Id::MSC_MST, Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE, Id::TTL_SRT,
                               Id::TTL_UNQ_SRT, Id::FPT_SRT, Id::DAD_TBL, Id::MEM_TBL };

inline const juce::String* modelText(const ModelTrack& m, Id master)
{
    switch (master)
    {
        case Id::GNR_MST: return &m.genre;
        case Id::ART_MST: return &m.artist;
        case Id::ALB_MST: return &m.album;
        case Id::PTH_MST: return &m.folder;
        case Id::CMM_MST: return &m.comment;
        case Id::MSK_MST: return &m.key;
        case Id::LBL_MST: return &m.label;
        case Id::FNM_MST: return &m.fileName;
        default: return nullptr;
    }
}

inline std::string joined(std::multiset<uint32_t> values)
{
    std::string s;
    for (const auto v : values)
        s += std::to_string(v) + " ";
    return s;
}

// The record of a model track as reading it back gives it.
inline TrackTagInfo recordOf(const ModelTrack& m)
{
    TrackTagInfo r;
    r.title = m.title;
    r.artist = m.artist;
    r.album = m.album;
    r.genre = m.genre;
    r.comment = m.comment;
    r.key = m.key;
    r.label = m.label;
    r.fullPath = m.folder + m.fileName;
    r.bpm = numberText(m.bpm);
    r.year = numberText(m.year);
    r.trackNumber = numberText(m.trackNumber);
    r.playCount = numberText(m.playCount);
    r.bitRate = numberText(m.bitRate);
    r.duration = QdxApplication::formatDuration(m.duration);
    return r;
}

inline View viewOf(const Model& model)
{
    View v;
    for (const auto& [t, m] : model)
    {
        v.tracks[t] = trackLine(recordOf(m), m.memo, 1);
        v.byPath[str(m.folder + m.fileName)] = t;
        for (const auto& set : valueSets())
        {
            const auto text = *modelText(m, set.master);
            v.filed[std::string(indexName(set.table)) + "[" + str(text) + "]"].insert(t);
        }
        v.filed["MEM_TBL[" + std::to_string(m.memo) + "]"].insert(t);
    }
    for (const auto index : kCountedIndexes)
        v.counts[indexName(index)] = static_cast<int>(model.size());
    v.counts["trackCount"] = static_cast<int>(model.size());
    for (const auto& set : valueSets())
    {
        std::set<juce::String> texts;
        for (const auto& [t, m] : model)
            texts.insert(*modelText(m, set.master));
        for (const auto index : { set.master, set.sort, set.uniqueSort })
            v.counts[indexName(index)] = static_cast<int>(texts.size());
    }
    for (const auto& n : kNumberTables)
    {
        std::multiset<uint32_t> values;
        for (const auto& [t, m] : model)
            values.insert(m.*(n.field));
        v.numbers[indexName(n.table)] = joined(values);
    }
    for (const auto& word : vocabulary)
    {
        std::set<uint32_t> hits;
        for (const auto& [t, m] : model)
            for (const auto& field : keywordFields(m))
                if (field.contains(word))
                    hits.insert(t);
        v.found[str(word)] = hits;
    }
    return v;
}

// What the open library shows. Every track the master holds is read whole;
// each value a master keeps is read back with the tracks its table files
// under it (a value no track uses shows as an entry with no tracks), and the
// unique sort index must find it again by its text.
inline View viewOf(QdxApplication& app, QdxController& c)
{
    View v;
    for (const auto t : app.getIndexKeys(id(Id::MSC_MST)))
    {
        v.tracks[t] = trackLine(app.getTrackRecord(t), app.getMemoState(t), app.getTrackIsFile(t));
        v.byPath[str(app.getTrackFullPath(t))] = app.findTrackIdByPath(app.getTrackFullPath(t));
    }
    for (const auto index : kCountedIndexes)
        v.counts[indexName(index)] = app.getIndexCount(id(index));
    v.counts["trackCount"] = app.getTrackCount();
    for (const auto& set : valueSets())
    {
        for (const auto index : { set.master, set.sort, set.uniqueSort })
            v.counts[indexName(index)] = app.getIndexCount(id(index));
        for (const auto value : app.getIndexKeys(id(set.master)))
        {
            const auto text = app.searchMetadataIndex(id(set.master), value);
            const auto ids = app.getAttributeValueIds(id(set.table), value);
            auto& tracks = v.filed[std::string(indexName(set.table)) + "[" + str(text) + "]"];
            tracks.insert(ids.begin(), ids.end());
            if (c.findFirstRowIdByText(indexName(set.uniqueSort), text) != value)
                tracks.insert(0); // shows as a difference: the value is not found by its text
        }
    }
    for (uint32_t memo = 1; memo <= 3; ++memo)
    {
        const auto ids = app.getAttributeValueIds(id(Id::MEM_TBL), memo);
        if (!ids.empty())
            v.filed["MEM_TBL[" + std::to_string(memo) + "]"].insert(ids.begin(), ids.end());
    }
    for (const auto& n : kNumberTables)
    {
        const auto values = app.getAttributeValues(id(n.table));
        v.numbers[indexName(n.table)] = joined({ values.begin(), values.end() });
    }
    for (const auto& word : vocabulary)
    {
        const auto hits = app.searchKeyword(word, 0);
        v.found[str(word)] = { hits.begin(), hits.end() };
    }
    return v;
}

// Where two views differ, for a failure message.
template <typename Map> inline void describeMap(std::ostringstream& out, const char* what, const Map& a, const Map& b)
{
    for (const auto& [k, va] : a)
    {
        const auto it = b.find(k);
        if (it == b.end())
            out << what << " [" << k << "] only in the library\n";
        else if (!(it->second == va))
            out << what << " [" << k << "] differs\n";
    }
    for (const auto& [k, vb] : b)
        if (a.find(k) == a.end())
            out << what << " [" << k << "] missing from the library\n";
}

inline std::string describe(const View& got, const View& expected)
{
    std::ostringstream out;
    describeMap(out, "track", got.tracks, expected.tracks);
    describeMap(out, "count", got.counts, expected.counts);
    describeMap(out, "filed", got.filed, expected.filed);
    describeMap(out, "numbers", got.numbers, expected.numbers);
    describeMap(out, "path", got.byPath, expected.byPath);
    describeMap(out, "keyword", got.found, expected.found);
    for (const auto& [t, line] : got.tracks)
        if (expected.tracks.count(t) != 0 && expected.tracks.at(t) != line)
            out << "  track " << t << " reads " << line << "\n  expected   " << expected.tracks.at(t) << "\n";
    return out.str();
}

//==============================================================================
// The script

inline TrackTagInfo tags(const juce::String& file, const juce::String& title, const juce::String& artist,
                   const juce::String& genre, const juce::String& album, const juce::String& label)
{
    TrackTagInfo r;
    r.fullPath = "C:\\Music\\" + file;
    r.title = title;
    r.artist = artist;
    r.genre = genre;
    r.album = album;
    r.label = label;
    r.comment = "comment of " + title;
    r.key = "Am";
    r.bpm = "124";
    r.year = "2019";
    r.trackNumber = "3";
    return r;
}

inline void learnWords(const TrackTagInfo& r)
{
    for (const auto* text : { &r.title, &r.artist, &r.album, &r.genre, &r.comment, &r.key, &r.label, &r.fullPath })
        addWords(*text);
}

// An update of every kind of field: the six texts, the title and the six
// numbers, each to a value of its own.
struct Update
{
    TagChangeFlags flags;
    TrackTagInfo record;
    ModelTrack after;
};

inline Update updateOfEveryField(const ModelTrack& before, const juce::String& stem, const juce::String& artist)
{
    Update u;
    auto& r = u.record;
    u.after = before;
    const auto text = [&](int flag, juce::String& field, juce::String& modelField, const juce::String& value) {
        u.flags[flag] = 1;
        field = value;
        modelField = value.trim();
    };
    const auto number = [&](int flag, juce::String& field, uint32_t& modelField, uint32_t value) {
        u.flags[flag] = 1;
        field = juce::String(value);
        modelField = value;
    };
    text(TagChangeIndex::title, r.title, u.after.title, stem + " Title");
    text(TagChangeIndex::artist, r.artist, u.after.artist, artist);
    text(TagChangeIndex::album, r.album, u.after.album, stem + " Album ");
    text(TagChangeIndex::genre, r.genre, u.after.genre, stem + " Genre");
    text(TagChangeIndex::comment, r.comment, u.after.comment, "note " + stem);
    text(TagChangeIndex::key, r.key, u.after.key, stem + "m");
    text(TagChangeIndex::label, r.label, u.after.label, stem + " Records");
    number(TagChangeIndex::year, r.year, u.after.year, 1999);
    number(TagChangeIndex::bpm, r.bpm, u.after.bpm, 128);
    number(TagChangeIndex::trackNumber, r.trackNumber, u.after.trackNumber, 7);
    number(TagChangeIndex::playCount, r.playCount, u.after.playCount, 5);
    number(TagChangeIndex::duration, r.duration, u.after.duration, 245);
    number(TagChangeIndex::bitRate, r.bitRate, u.after.bitRate, 320);
    learnWords(r);
    return u;
}

//==============================================================================
// The caches a sweep runs its script with.

// Set while a sweep runs with the smallest caches, for what those runs let
// through: a change of a track (a registration, an update, a deletion, a
// memo state) changes one index after another, and its reads go to the
// files part-way through when a cache holds fewer blocks than the change
// touches. A read that fails there (or a write that fails to make room)
// leaves the indexes changed so far as they are: neither what the library
// held nor the whole change, as nothing in the change takes back what it did
// (with the default caches, the reads before its first change bring in
// every block it touches). Taking such a change back or making it whole
// needs a change of design; the run ends at it (see Outcome::partial).
inline bool partialChangesLetThrough = false;

// Every workspace the library opens while it lives has caches of the given
// number of blocks (the kinds the open options size); the default after.
class CacheBlocks
{
public:
    explicit CacheBlocks(int blocks)
    {
        QdxController::setCacheBlocks(blocks);
        partialChangesLetThrough = blocks < QdxController::kDefaultCacheBlocks;
    }
    ~CacheBlocks()
    {
        QdxController::setCacheBlocks(QdxController::kDefaultCacheBlocks);
        partialChangesLetThrough = false;
    }
    CacheBlocks(const CacheBlocks&) = delete;
    CacheBlocks& operator=(const CacheBlocks&) = delete;
};

// The library's own caches, and the smallest the workspace allows, with
// which a change that touches more blocks than a cache holds reads some of
// them again part-way through. The system blocks (the catalogue) keep their
// own cache: no open option sizes it.
struct CacheSetting
{
    const char* what;
    int blocks;
};
constexpr CacheSetting kCacheSettings[] = {
    { "default caches", QdxController::kDefaultCacheBlocks },
    { "3-block caches", 3 },
};

// One step of the script against the open library and the model of what it
// holds. It answers false when the library reported a failure.
struct Session
{
    QdxController& controller;
    QdxApplication& app;
    Model& model;
};
using Step = std::function<bool(Session&)>;

struct ScriptStep
{
    const char* what;
    Step run;
    bool commits = false; // a flush: what it reports decides what the next start shows
    bool readOnly = false; // it only asks: it changes nothing, whatever it reports
};

// The tracks of the library the sweep starts from.
const TrackTagInfo kBase[] = {
    tags("base one.mp3", "Base One", "Shared Artist", "House", "First Album", "Big Label"),
    tags("base two.mp3", "Base Two", "Other Artist", "Techno", "Second Album", "Small Label"),
};

const TrackTagInfo kNew[] = {
    tags("new one.mp3", "New One", "Shared Artist", "House", "First Album", "Big Label"),
    tags("sub\\new two.mp3", "New Two", "Shared Artist", "Deep", "Third Album", "Big Label"),
    tags("new three.mp3", "New Three", "Lonely Artist", "House", "Fourth Album", "Only Label"),
    tags("new four.mp3", "New Four", "Renamed Artist", "Disco", "First Album", "Small Label"),
};

// Registers a track: a track id means it is there whole, 0 that nothing of
// it is.
inline bool registerStep(Session& s, const TrackTagInfo& r, std::map<juce::String, uint32_t>& ids)
{
    const auto t = s.app.registerTrack(r);
    if (t == 0)
        return false;
    EXPECT_EQ(s.model.count(t), 0u) << "track id " << t << " given twice";
    s.model[t] = modelOf(r);
    ids[r.title] = t;
    return true;
}

// An update that reports success stored the whole change. One that reports
// failure may have stored all of it (an old entry that could not be
// removed), or none of it: the track as it reads back must be one of the two.
inline bool updateStep(Session& s, uint32_t t, const Update& u)
{
    if (t == 0 || s.model.count(t) == 0)
        return false;
    const bool ok = s.app.updateTrack(t, u.flags, u.record);
    if (ok)
    {
        s.model[t] = u.after;
        return true;
    }
    Model changed = s.model;
    changed[t] = u.after;
    ReadsWork reads;
    WritesWork writes;
    const auto got = viewOf(s.app, s.controller);
    if (got == viewOf(changed))
    {
        s.model = changed;
    }
    else if (!partialChangesLetThrough)
    {
        EXPECT_TRUE(got == viewOf(s.model)) << "a failed update left the library neither as it was nor changed:\n"
                                            << describe(got, viewOf(s.model));
    }
    return false;
}

inline bool deleteStep(Session& s, uint32_t t)
{
    if (t == 0 || s.model.count(t) == 0)
        return false;
    const bool ok = s.app.deleteTrack(t);
    if (ok)
        s.model.erase(t);
    return ok;
}

// The script. withBase: it starts on a library without the base tracks (a
// first start) and registers them first.
inline std::vector<ScriptStep> makeScript(std::map<juce::String, uint32_t>& ids, bool withBase)
{
    for (const auto& r : kNew)
        learnWords(r);
    for (const auto& r : kBase)
        learnWords(r);
    std::vector<ScriptStep> script;
    if (withBase)
        for (const auto& r : kBase)
            script.push_back({ "register", [&ids, &r](Session& s) { return registerStep(s, r, ids); } });
    for (int i = 0; i < 3; ++i)
        script.push_back({ "register", [&ids, i](Session& s) { return registerStep(s, kNew[i], ids); } });
    script.push_back({ "update every field", [&ids](Session& s) {
                          const auto t = ids["New One"];
                          if (s.model.count(t) == 0)
                              return false;
                          return updateStep(s, t, updateOfEveryField(s.model[t], "Changed", "Renamed Artist"));
                      } });
    script.push_back({ "memo state", [&ids](Session& s) {
                          const auto t = ids["New One"];
                          if (s.model.count(t) == 0)
                              return false;
                          const bool ok = s.app.setMemoState(t, 3);
                          if (ok)
                              s.model[t].memo = 3;
                          return ok;
                      } });
    // The only track of "Lonely Artist", "Only Label" and "Fourth Album".
    script.push_back({ "delete", [&ids](Session& s) { return deleteStep(s, ids["New Three"]); } });
    script.push_back({ "flush", [](Session& s) { return s.controller.syncCache() == 0; }, true });
    script.push_back({ "register", [&ids](Session& s) { return registerStep(s, kNew[3], ids); } });
    script.push_back({ "update every field", [&ids](Session& s) {
                          const auto t = ids["New Two"];
                          if (s.model.count(t) == 0)
                              return false;
                          // Back to a value the deletion left unused.
                          return updateStep(s, t, updateOfEveryField(s.model[t], "Again", "Lonely Artist"));
                      } });
    // A track of the library as it was: "Other Artist" goes with it.
    script.push_back({ "delete", [&ids](Session& s) { return deleteStep(s, ids["Base Two"]); } });
    return script;
}

//==============================================================================

inline juce::String workspacePathOf(const juce::File& root)
{
    return root.getChildFile("qdxWork").getFullPathName() + "/";
}

// The fixture of a sweep: the drivers that fail reads and writes, a folder of
// its own (drive C stands for it), the small library a session starts from
// (made once with makePristine), and the check of what the next start from
// the files shows.
class FaultSweepTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry drivers[] = { injectedDriver("fio"), injectedDriver("fio_n") };
        ASSERT_EQ(qdx_ini_drv(drivers, 2), 0);
        BackupManager::setStepHook(backupStep);
        // A write past the file-size limit fails instead of ending the process.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    static void TearDownTestSuite()
    {
        BackupManager::setStepHook(nullptr);
        std::signal(SIGXFSZ, previousHandler);
        qdx_tem_drv();
    }
    static inline void (*previousHandler)(int) = SIG_DFL;

    // The start of the name of the sweep's folder.
    virtual juce::String folderPrefix() const = 0;

    void SetUp() override
    {
        base = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile(folderPrefix() + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(base.createDirectory());
        root = base.getChildFile("lib");
        pristine = base.getChildFile("pristine");
        // Drive C stands for this folder.
        ::setenv("ORDANE_SYSTEM_ROOT", base.getFullPathName().toRawUTF8(), 1);
        injection = WriteInjection {};
        readInjection = ReadInjection {};
    }
    void TearDown() override
    {
        injection = WriteInjection {};
        readInjection = ReadInjection {};
        base.deleteRecursively();
    }

    // The library the sweep starts from: the base tracks, closed cleanly.
    void makePristine()
    {
        auto c = std::make_unique<QdxController>(workspacePathOf(pristine), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        Session s { *c, *app, baseModel };
        for (const auto& r : kBase)
        {
            learnWords(r);
            ASSERT_TRUE(registerStep(s, r, baseIds));
        }
        app.reset();
        ASSERT_EQ(c->closeWorkspace(), 0);
        c.reset();
        ASSERT_EQ(BackupManager(pristine).readOpenState(), 0);
    }

    struct Outcome
    {
        Model before;                  // the library the run starts from
        std::vector<bool> results;     // what each step reported
        std::vector<Model> after;      // the model after each step
        int lastCommit = -1;           // the last step whose flush reported success (-1: none)
        bool closed = false;           // the close of the open workspace reported success
        Model atClose;
        int writes = 0;
        int reads = 0;
        bool strayValues = false; // values no track uses were left behind (see the read sweep)
        // The run ended early, with the library showing this: at a change
        // left part-way through (see partialChangesLetThrough), or once an
        // index handle was closed without what it held back (see the sweeps).
        std::optional<View> partial;
        std::vector<int> fullDiskPoints;
    };

    // Starts the library again from its files (reads and writes no longer
    // fail) and checks what it shows: the state of the close when it
    // reported success; else the last flush that did, or a later state of
    // the script.
    // `same` (when given) judges the view of the start against each model's
    // in place of plain equality.
    void restartAndCheck(const Outcome& o, const std::string& context,
                         bool (*same)(const View&, const View&) = nullptr)
    {
        readInjection = ReadInjection {};
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        ASSERT_TRUE(c->hasWorkspace()) << context;
        // A library is created anew only when nothing of it was ever
        // committed: a first start whose close failed.
        if (!o.before.empty() || o.closed || o.lastCommit >= 0)
        {
            EXPECT_FALSE(c->wasCreated()) << context;
        }
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        const auto got = viewOf(*app, *c);
        std::vector<const Model*> allowed;
        if (o.closed)
        {
            allowed.push_back(&o.atClose);
        }
        else
        {
            allowed.push_back(o.lastCommit < 0 ? &o.before : &o.after[static_cast<size_t>(o.lastCommit)]);
            for (size_t i = static_cast<size_t>(o.lastCommit + 1); i < o.after.size(); ++i)
                allowed.push_back(&o.after[i]);
        }
        bool matched = false;
        // After a change left part-way through, the next start shows the
        // library as the run left it when its close succeeded; else what a
        // failed close leaves, or that.
        if (o.partial.has_value())
        {
            if (o.closed)
                allowed.clear();
            matched = got == *o.partial;
        }
        for (const auto* m : allowed)
            matched |= same != nullptr ? same(got, viewOf(*m)) : got == viewOf(*m);
        EXPECT_TRUE(matched) << context << ": the next start shows another library ("
                             << (o.closed ? "the close reported success" : "the close failed") << ", last flush step "
                             << o.lastCommit << ")\n"
                             << describe(got, allowed.empty() ? *o.partial : viewOf(*allowed.front()));
        app.reset();
        EXPECT_EQ(c->closeWorkspace(), 0) << context;
    }

    juce::File base, root, pristine;
    Model baseModel;
    std::map<juce::String, uint32_t> baseIds;
};
} // namespace faultsweep
