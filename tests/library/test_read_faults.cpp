// Failing reads through a library session. A short fixed script of work on
// an existing library opened the way the program opens it (the open, reading
// every track, the lists, counts and keyword searches, then registrations,
// updates and deletions that read before they write, a flush, more work, a
// close) is run once to count the reads it makes through the file driver,
// then again with each read in turn failing, as on a device that returns an
// error (a disk pulled out, a bad sector): that read alone, or every read from
// it on for a few steps of the script, after which reads work again. The
// script goes on as the program would, and the library is started again from
// its files. What must hold:
// - a call that only asks gives the right answer, or an empty one when one of
//   its own reads failed; once reads work again, every answer is right (a
//   block that failed to read is not kept as if it held what the buffer
//   held);
// - a registration, update or deletion whose reads failed reports failure or
//   does what it says, and never stores what a failed read left in place of
//   what the files hold (a value made twice, a wrong value id, a wrong count);
// - the next start from the files shows what the session committed.
#include "FaultSweepSupport.h"
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace faultsweep;

std::string idsText(std::vector<uint32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    std::string s;
    for (const auto v : ids)
        s += std::to_string(v) + " ";
    return s;
}

// The judge of a step that only asks: each answer is the right one or, when
// a read failed while it was asked, an empty one. A wrong answer with no
// failed read of its own comes from what an earlier failure left behind.
class Answers
{
public:
    explicit Answers(Session& s) : closed(!s.controller.hasWorkspace()) {}

    template <typename Ask>
    void check(const std::string& what, Ask&& ask, const std::string& expected, std::vector<std::string> empties)
    {
        const int failedBefore = readInjection.failed;
        const std::string got = ask();
        const bool empty = std::find(empties.begin(), empties.end(), got) != empties.end();
        judge(what, got == expected, closed || readInjection.failed != failedBefore, empty,
              "answers \"" + got + "\", expected \"" + expected + "\"");
    }

    void judge(const std::string& what, bool isRight, bool readFailed, bool empty, const std::string& detail)
    {
        if (isRight)
            return;
        right = false;
        EXPECT_TRUE(readFailed && empty) << what << " " << detail
                                         << (readFailed ? " or an empty answer" : " (none of its reads failed)");
    }

    bool right = true;

private:
    // The library is not open in this run (its open failed on reads that
    // went on failing): every answer is empty.
    bool closed;
};

const std::vector<std::string> kNoIds { "" };
const std::vector<std::string> kNoCount { "0", "-1" };
const std::vector<std::string> kNoTrack { "0" };

bool askTracks(Session& s)
{
    Answers a(s);
    std::vector<uint32_t> tracks;
    for (const auto& [t, m] : s.model)
        tracks.push_back(t);
    a.check("the track list", [&] { return idsText(s.app.getIndexKeys(id(Id::MSC_MST))); }, idsText(tracks), kNoIds);
    for (const auto& entry : s.model)
    {
        const auto t = entry.first;
        const auto& m = entry.second;
        const auto path = m.folder + m.fileName;
        const auto which = " of track " + std::to_string(t);
        a.check("the record" + which, [&] { return trackLine(s.app.getTrackRecord(t), 0, 0); },
                trackLine(recordOf(m), 0, 0), { trackLine(TrackTagInfo {}, 0, 0) });
        a.check("the memo state" + which, [&] { return std::to_string(s.app.getMemoState(t)); },
                std::to_string(m.memo), kNoTrack);
        a.check("the full path" + which, [&] { return str(s.app.getTrackFullPath(t)); }, str(path), { "" });
        a.check("the look-up by path" + which, [&] { return std::to_string(s.app.findTrackIdByPath(path)); },
                std::to_string(t), kNoTrack);
    }
    return a.right;
}

bool askCounts(Session& s)
{
    Answers a(s);
    const auto tracks = std::to_string(s.model.size());
    a.check("the track count", [&] { return std::to_string(s.app.getTrackCount()); }, tracks, kNoCount);
    for (const auto index : kCountedIndexes)
        a.check(std::string("the count of ") + indexName(index),
                [&] { return std::to_string(s.app.getIndexCount(id(index))); }, tracks, kNoCount);
    for (const auto& set : valueSets())
    {
        std::set<juce::String> texts;
        for (const auto& [t, m] : s.model)
            texts.insert(*modelText(m, set.master));
        for (const auto index : { set.master, set.sort, set.uniqueSort })
            a.check(std::string("the count of ") + indexName(index),
                    [&] { return std::to_string(s.app.getIndexCount(id(index))); }, std::to_string(texts.size()),
                    kNoCount);
    }
    return a.right;
}

bool askNumbers(Session& s)
{
    Answers a(s);
    for (const auto& n : kNumberTables)
    {
        std::multiset<uint32_t> values;
        for (const auto& [t, m] : s.model)
            values.insert(m.*(n.field));
        a.check(std::string("the values of ") + indexName(n.table),
                [&] {
                    const auto got = s.app.getAttributeValues(id(n.table));
                    return joined({ got.begin(), got.end() });
                },
                joined(values), kNoIds);
    }
    return a.right;
}

bool askKeywords(Session& s)
{
    Answers a(s);
    for (const auto& word : vocabulary)
    {
        std::vector<uint32_t> hits;
        for (const auto& [t, m] : s.model)
            for (const auto& field : keywordFields(m))
                if (field.contains(word))
                {
                    hits.push_back(t);
                    break;
                }
        a.check("the search for \"" + str(word) + "\"", [&] { return idsText(s.app.searchKeyword(word, 0)); },
                idsText(hits), kNoIds);
    }
    return a.right;
}

// Each value set's list of values, each value's text, the tracks its table
// files under it, and the value found again by its text. The ids of the
// values come from the library: the model knows the texts only.
bool askValues(Session& s)
{
    Answers a(s);
    for (const auto& set : valueSets())
    {
        std::map<std::string, std::vector<uint32_t>> filed;
        for (const auto& [t, m] : s.model)
            filed[str(*modelText(m, set.master))].push_back(t);
        const auto master = std::string(indexName(set.master));
        QdxApplication::IdList values;
        a.check("the number of values of " + master,
                [&] {
                    values = s.app.getIndexKeys(id(set.master));
                    return std::to_string(values.size());
                },
                std::to_string(filed.size()), kNoCount);
        for (const auto value : values)
        {
            const auto which = " of value " + std::to_string(value) + " of " + master;
            const int failedBefore = readInjection.failed;
            const auto text = str(s.app.searchMetadataIndex(id(set.master), value));
            const bool known = filed.count(text) != 0;
            a.judge("the text" + which, known, readInjection.failed != failedBefore, text.empty(),
                    "is \"" + text + "\", not a value of the model");
            if (!known)
                continue;
            a.check("the tracks filed" + which,
                    [&] { return idsText(s.app.getAttributeValueIds(id(set.table), value)); }, idsText(filed[text]),
                    kNoIds);
            a.check("the look-up by text" + which,
                    [&] {
                        return std::to_string(s.controller.findFirstRowIdByText(indexName(set.uniqueSort),
                                                                                juce::String::fromUTF8(text.c_str())));
                    },
                    std::to_string(value), kNoTrack);
        }
    }
    return a.right;
}

// The script. It starts on the library of the base tracks; every step that
// changes it reads first what it changes (the values a registration shares,
// the old values of an update, the row of a deletion). A session reads each
// block once, until its caches hold it: the steps that come first after the
// open do the reads of the files, so the script is run in two orders, the
// questions first and the changes first.
enum class Order
{
    AsksFirst,
    ChangesFirst,
};

std::vector<ScriptStep> makeReadScript(std::map<juce::String, uint32_t>& ids, Order order)
{
    for (const auto& r : kNew)
        learnWords(r);
    for (const auto& r : kBase)
        learnWords(r);
    const auto ask = [](const char* what, bool (*question)(Session&)) {
        return ScriptStep { what, question, false, true };
    };
    const auto update = [&ids](const char* title, const char* stem, const char* artist) {
        return ScriptStep { "update every field", [&ids, title, stem, artist](Session& s) {
                               const auto t = ids[title];
                               if (s.model.count(t) == 0)
                                   return false;
                               return updateStep(s, t, updateOfEveryField(s.model[t], stem, artist));
                           } };
    };
    const std::vector<ScriptStep> asks {
        ask("track records", askTracks), ask("counts", askCounts),         ask("value lists", askValues),
        ask("number lists", askNumbers), ask("keyword search", askKeywords),
    };
    const std::vector<ScriptStep> changes {
        // The artist, genre, album and label of Base One.
        { "register", [&ids](Session& s) { return registerStep(s, kNew[0], ids); } },
        // To the artist of Base Two, a value that is there already.
        update("Base One", "Changed", "Other Artist"),
        { "memo state",
          [&ids](Session& s) {
              const auto t = ids["Base Two"];
              if (s.model.count(t) == 0)
                  return false;
              const bool ok = s.app.setMemoState(t, 2);
              if (ok)
                  s.model[t].memo = 2;
              return ok;
          } },
        { "delete", [&ids](Session& s) { return deleteStep(s, ids["Base Two"]); } },
    };
    const std::vector<ScriptStep> moreChanges {
        { "register", [&ids](Session& s) { return registerStep(s, kNew[2], ids); } },
        // Back to a value that the registration before it made.
        update("New One", "Again", "Lonely Artist"),
        { "delete", [&ids](Session& s) { return deleteStep(s, ids["Base One"]); } },
    };
    const ScriptStep flush { "flush", [](Session& s) { return s.controller.syncCache() == 0; }, true };

    std::vector<ScriptStep> script;
    const auto add = [&script](const std::vector<ScriptStep>& steps) {
        script.insert(script.end(), steps.begin(), steps.end());
    };
    add(order == Order::AsksFirst ? asks : changes);
    add(order == Order::AsksFirst ? changes : asks);
    script.push_back(flush);
    add(moreChanges);
    add(asks);
    return script;
}

// What a registration undone while reads go on failing may leave: values it
// made that no track uses. Its undo removes the track's entries, but cannot
// read whether a table still files a track under a value it made, and keeps
// the value then (dropping a value in use would be worse). Apart from such
// values (each in its master and both sort indexes, filing no track), the
// library is the model.
bool sameButStrayValues(const View& got, const View& expected)
{
    View trimmed = got;
    for (const auto& set : valueSets())
    {
        const auto prefix = std::string(indexName(set.table)) + "[";
        int strays = 0;
        for (auto it = trimmed.filed.begin(); it != trimmed.filed.end();)
        {
            if (it->first.rfind(prefix, 0) == 0 && it->second.empty() && expected.filed.count(it->first) == 0)
            {
                it = trimmed.filed.erase(it);
                ++strays;
            }
            else
            {
                ++it;
            }
        }
        for (const auto index : { set.master, set.sort, set.uniqueSort })
            trimmed.counts[indexName(index)] -= strays;
    }
    return trimmed == expected;
}

class ReadFaultTest : public FaultSweepTest
{
protected:
    juce::String folderPrefix() const override { return "ordane-rfault"; }

    // The steps of the script (the open counts as one) through which a
    // failing stretch lasts, from the step of its first failed read on.
    static constexpr int kStretchSteps = 3;

    // Everything the open library shows must be what the model holds.
    void expectLibraryIsModel(QdxApplication& app, QdxController& c, const Model& model, const std::string& when)
    {
        const auto got = viewOf(app, c);
        EXPECT_TRUE(got == viewOf(model)) << when << "\n" << describe(got, viewOf(model));
    }

    // Runs the script on a copy of the base library with reads failing as
    // given, then closes the library as the program does.
    Outcome runScript(Order order, ReadFault fault, int failAt, const std::string& context)
    {
        SCOPED_TRACE(context);
        Outcome o;
        root.deleteRecursively();
        EXPECT_TRUE(pristine.copyDirectoryTo(root));
        readInjection = ReadInjection {};
        readInjection.fault = fault;
        readInjection.failAt = failAt;

        auto ids = baseIds;
        Model model = baseModel;
        o.before = model;
        std::unique_ptr<QdxController> c;
        std::unique_ptr<QdxApplication> app;
        int stepsFailing = 0;
        // After each step: the stretch ends once it has lasted its steps (a
        // read failing alone ends it at once), and from then on every answer
        // must be right.
        // With the smallest caches, an index handle closed while reads fail
        // (the keyword index is, before every search) may lose what it held
        // back: the keyword index holds a removal back until the row's next
        // insert or the next use, and a close that cannot carry it out drops
        // it with the handle, so the row is found by its old words for the
        // rest of the session. The controller logs it and fails every flush
        // and the close from then on, so that the next start restores the
        // backup. Keeping the removal past the handle needs a change of
        // design: such a run ends once reads work again (see Outcome::partial).
        std::optional<librarytest::LogCapture> log;
        if (partialChangesLetThrough)
            log.emplace();
        const auto lostHeldBackWork = [&] {
            return log.has_value() && log->text().contains("an index closed without what it kept pending");
        };
        // Answers whether the run ends here.
        const auto endOfStep = [&](const std::string& what) {
            if (readInjection.over || readInjection.failed == 0)
                return false;
            if (fault == ReadFault::Only || ++stepsFailing >= kStretchSteps)
            {
                readInjection.over = true;
                if (app == nullptr || !c->hasWorkspace())
                    return false;
                if (partialChangesLetThrough)
                {
                    const auto got = viewOf(*app, *c);
                    if (!(got == viewOf(model)) && lostHeldBackWork())
                    {
                        o.partial = got;
                        return true;
                    }
                }
                expectLibraryIsModel(*app, *c, model, "once reads work again after " + what);
            }
            return false;
        };

        c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        if (!c->hasWorkspace())
        {
            // An open whose reads fail leaves the library as it is for the
            // next start: it is neither replaced by a new one nor moved.
            EXPECT_FALSE(c->wasCreated());
            EXPECT_GT(readInjection.failed, 0);
            c.reset();
            o.reads = readInjection.reads;
            readInjection = ReadInjection {};
            return o;
        }
        app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        const bool endedAtOpen = endOfStep("the open");

        Session s { *c, *app, model };
        const auto script = makeReadScript(ids, order);
        for (size_t i = 0; i < script.size() && !endedAtOpen; ++i)
        {
            const auto step = "step " + std::to_string(i) + " (" + script[i].what + ")";
            // The library did not open in this run (the open, which closes
            // and opens the workspace again once the schema is checked, failed
            // on reads that went on failing): the questions get empty answers,
            // and the changes are left out, as the next start shows the
            // library as it was.
            if (!c->hasWorkspace() && !script[i].readOnly)
            {
                o.results.push_back(false);
                o.after.push_back(model);
                continue;
            }
            const int failedBefore = readInjection.failed;
            const bool ok = script[i].run(s);
            o.results.push_back(ok);
            o.after.push_back(model);
            if (ok && script[i].commits)
                o.lastCommit = static_cast<int>(i);
            // A change whose reads failed, or that reported failure, left the
            // library as the model holds it: what it says it did, whole, or
            // nothing.
            if (!script[i].readOnly && (!ok || readInjection.failed != failedBefore))
            {
                ReadsWork reads;
                const auto got = viewOf(*app, *c);
                if (!ok && fault == ReadFault::Stretch && std::string(script[i].what) == "register"
                    && !(got == viewOf(model)) && sameButStrayValues(got, viewOf(model)))
                {
                    // The library is the model but for values that no track
                    // uses: the run ends its script here (every later answer
                    // would count them), and the next start must show the
                    // same.
                    o.strayValues = true;
                    break;
                }
                if (partialChangesLetThrough && !(got == viewOf(model)))
                {
                    // A change left part-way through by a read that failed
                    // in the middle of it (see partialChangesLetThrough):
                    // the run ends here, and the next start must show the
                    // library as it is.
                    o.partial = got;
                    break;
                }
                EXPECT_TRUE(got == viewOf(model)) << "after " << step << (ok ? " reported success" : " failed")
                                                  << "\n"
                                                  << describe(got, viewOf(model));
            }
            if (endOfStep(step))
                break;
        }
        app.reset();
        const bool open = c->hasWorkspace();
        o.closed = c->closeWorkspace() == 0 && open;
        o.atClose = model;
        c.reset();
        o.reads = readInjection.reads;
        readInjection = ReadInjection {};
        return o;
    }
};

// A call on a fresh session of the base library (opened without a backup:
// the tests below look at one call), with each of its reads failing in turn:
// that read alone, or every read from it on until the call returns.
class OneCallTest : public ReadFaultTest
{
protected:
    struct Fresh
    {
        std::unique_ptr<QdxController> c;
        std::unique_ptr<QdxApplication> app;
        Model model;
        std::map<juce::String, uint32_t> ids;
    };

    Fresh open()
    {
        root.deleteRecursively();
        EXPECT_TRUE(pristine.copyDirectoryTo(root));
        readInjection = ReadInjection {};
        Fresh f;
        f.c = std::make_unique<QdxController>(workspacePathOf(root), false, false);
        EXPECT_TRUE(f.c->hasWorkspace());
        f.app = std::make_unique<QdxApplication>(*f.c, QdxDatabaseKind::Library);
        f.model = baseModel;
        f.ids = baseIds;
        return f;
    }

    // A session whose change was left part-way through (not whole, not
    // undone) fails its close, for the next start to restore the backup.
    // So may one whose undo failed to remove what may not have been there
    // (Close::Either): the library cannot tell.
    enum class Close
    {
        Succeeds,
        Fails,
        Either,
    };
    static void close(Fresh& f, Close expected = Close::Succeeds)
    {
        readInjection = ReadInjection {};
        f.app.reset();
        const int result = f.c->closeWorkspace();
        if (expected != Close::Either)
        {
            EXPECT_EQ(result, expected == Close::Fails ? -1 : 0);
        }
        f.c.reset();
    }

    // Runs call with its reads counted from 1 and failing as given.
    template <typename Call> static auto withFailingReads(ReadFault fault, int failAt, Call&& call)
    {
        readInjection = ReadInjection {};
        readInjection.fault = fault;
        readInjection.failAt = failAt;
        auto result = call();
        readInjection.over = true;
        return result;
    }

    // The reads of call on a fresh session.
    template <typename Call> int readsOf(Call&& call)
    {
        auto f = open();
        readInjection = ReadInjection {};
        call(f);
        const int reads = readInjection.reads;
        close(f);
        return reads;
    }

    static constexpr ReadFault kFaults[] = { ReadFault::Only, ReadFault::Stretch };

    void SetUp() override
    {
        ReadFaultTest::SetUp();
        makePristine();
    }
};

// A question whose read fails answers empty, never with what it read before
// the failure and nothing of what it could not read (a record without its
// title or a path without its folder, which saved back or opened would be
// taken for the track's own), and asked again once reads work, it answers
// right (a count that failed is not kept as the count).
TEST_F(OneCallTest, QuestionWhoseReadFailsAnswersEmptyAndThenRight)
{
    ASSERT_FALSE(HasFatalFailure());
    const auto one = baseIds["Base One"];
    const auto& m = baseModel.at(one);
    const struct
    {
        const char* what;
        std::function<std::string(QdxApplication&)> ask;
        std::string expected, empty;
    } cases[] = {
        { "the record", [one](QdxApplication& a) { return trackLine(a.getTrackRecord(one), 0, 0); },
          trackLine(recordOf(m), 0, 0), trackLine(TrackTagInfo {}, 0, 0) },
        { "the full path", [one](QdxApplication& a) { return str(a.getTrackFullPath(one)); },
          str(m.folder + m.fileName), "" },
        { "the track count", [](QdxApplication& a) { return std::to_string(a.getTrackCount()); },
          std::to_string(baseModel.size()), "0" },
        // Both genres of the base are standard ones: a look-up of the
        // standard names that failed must not list them.
        { "the genres that are not standard ones",
          [](QdxApplication& a) { return str(a.getNonStandardGenres().joinIntoString("|")); }, "", "" },
    };
    QuietStderr quiet;
    for (const auto& k : cases)
    {
        const int reads = readsOf([&](Fresh& f) { k.ask(*f.app); });
        ASSERT_GT(reads, 1) << k.what;
        for (const auto fault : kFaults)
            for (int n = 1; n <= reads; ++n)
            {
                SCOPED_TRACE(std::string(k.what) + (fault == ReadFault::Only ? ", only read " : ", reads from ")
                             + std::to_string(n) + " failing");
                auto f = open();
                const auto answer = withFailingReads(fault, n, [&] { return k.ask(*f.app); });
                EXPECT_TRUE(answer == k.expected || answer == k.empty) << answer;
                EXPECT_EQ(k.ask(*f.app), k.expected) << "asked again";
                close(f);
            }
    }
}

// A change whose reads fail reports failure with the library as it was, or
// success with the change made, never anything in between: a registration
// whose look-up of a value failed does not make the value a second time,
// nor does an update; an update or a deletion that could not read the texts
// the track is stored with leaves no entry filed under them; a registration
// taken back removes its memo entry; and the values made by a registration
// that stored no track go with it, whether or not their tables read.
TEST_F(OneCallTest, ChangeWhoseReadFailsStoresNothingWrong)
{
    ASSERT_FALSE(HasFatalFailure());
    auto unshared = kNew[2]; // its own values but the label, looked up last
    unshared.label = "Big Label";
    learnWords(unshared);
    const auto toOther = updateOfEveryField(baseModel.at(baseIds["Base One"]), "Changed", "Other Artist");
    const auto one = baseIds["Base One"];
    const auto two = baseIds["Base Two"];
    const struct
    {
        const char* what;
        std::function<bool(Session&, std::map<juce::String, uint32_t>&)> change;
        // An update or a deletion changes one index after another, and a
        // read that fails part-way through (an index that does not open)
        // leaves the indexes changed so far as they are: nothing takes them
        // back. Only the reads of what it looks up before its first change
        // fail here, the reads these questions make as well. Null: every
        // read of the change.
        std::function<void(Fresh&)> lookUps;
        std::vector<ReadFault> faults;
    } cases[] = {
        // A look-up that fails alone.
        { "a registration sharing values",
          [](Session& s, std::map<juce::String, uint32_t>& ids) { return registerStep(s, kNew[0], ids); }, nullptr,
          { ReadFault::Only } },
        // Values made before a look-up fails, whose tables no longer read.
        { "a registration of new values",
          [&unshared](Session& s, std::map<juce::String, uint32_t>& ids) { return registerStep(s, unshared, ids); },
          nullptr, { ReadFault::Stretch } },
        { "an update to values there already",
          [&toOther, one](Session& s, std::map<juce::String, uint32_t>&) { return updateStep(s, one, toOther); },
          [one](Fresh& f) {
              f.app->getTrackRecord(one);
              f.c->findFirstRowIdByText(indexName(Id::ART_UNQ_SRT), "Other Artist");
          },
          { ReadFault::Only, ReadFault::Stretch } },
        { "a deletion", [two](Session& s, std::map<juce::String, uint32_t>&) { return deleteStep(s, two); },
          [two](Fresh& f) {
              f.app->getTrackRecord(two);
              f.app->getMemoState(two);
          },
          { ReadFault::Only, ReadFault::Stretch } },
        // The state lives in the memo record and in MEM_TBL: a failure in
        // either change leaves both as they were.
        { "a memo state change",
          [one](Session& s, std::map<juce::String, uint32_t>&) {
              const bool ok = s.app.setMemoState(one, 3);
              if (ok)
                  s.model[one].memo = 3;
              return ok;
          },
          nullptr, { ReadFault::Only, ReadFault::Stretch } },
    };
    for (const auto& k : cases)
    {
        const int reads = k.lookUps != nullptr ? readsOf(k.lookUps) : readsOf([&](Fresh& f) {
            Session s { *f.c, *f.app, f.model };
            QuietStderr quiet;
            EXPECT_TRUE(k.change(s, f.ids));
        });
        ASSERT_GT(reads, 1) << k.what;
        for (const auto fault : k.faults)
            for (int n = 1; n <= reads; ++n)
            {
                SCOPED_TRACE(std::string(k.what) + (fault == ReadFault::Only ? ", only read " : ", reads from ")
                             + std::to_string(n) + " failing");
                auto f = open();
                Session s { *f.c, *f.app, f.model };
                librarytest::LogCapture log;
                const bool ok = withFailingReads(fault, n, [&] { return k.change(s, f.ids); });
                const auto lines = log.text();
                ReadsWork reads;
                const auto got = viewOf(*f.app, *f.c);
                // A registration that stored a track and took it back while
                // reads went on failing may keep the values it made (see
                // sameButStrayValues); one that stored none removes them.
                const bool undone = fault == ReadFault::Stretch && lines.contains("registration failed, undone");
                EXPECT_TRUE(undone ? sameButStrayValues(got, viewOf(f.model)) : got == viewOf(f.model))
                    << describe(got, viewOf(f.model));
                close(f, !(got == viewOf(f.model))               ? Close::Fails
                         : !ok && fault == ReadFault::Stretch ? Close::Either
                                                              : Close::Succeeds);
            }
    }
}

// The track count is kept in memory once counted, and a deletion takes one
// off when it removes the track's row. With the smallest caches the removal
// reads part-way through, and one whose later read fails may report failure
// with the row gone: the count is then made again, never kept one too high.
TEST_F(OneCallTest, TrackCountFollowsTheTracksWhateverReadOfADeletionFails)
{
    ASSERT_FALSE(HasFatalFailure());
    const CacheBlocks smallest(3);
    const auto two = baseIds["Base Two"];
    QuietStderr quiet;
    const int reads = readsOf([&](Fresh& f) {
        {
            ReadsWork counted;
            f.app->getTrackCount();
        }
        f.app->deleteTrack(two);
    });
    ASSERT_GT(reads, 1);
    for (int n = 1; n <= reads; ++n)
    {
        SCOPED_TRACE("only read " + std::to_string(n) + " of the deletion fails");
        auto f = open();
        {
            ReadsWork counted;
            ASSERT_EQ(f.app->getTrackCount(), static_cast<int>(baseModel.size()));
        }
        withFailingReads(ReadFault::Only, n, [&] { return f.app->deleteTrack(two); });
        ReadsWork reads;
        EXPECT_EQ(f.app->getTrackCount(), static_cast<int>(f.app->getIndexKeys(id(Id::MSC_MST)).size()));
        auto deleted = baseModel;
        deleted.erase(two);
        const auto got = viewOf(*f.app, *f.c);
        close(f, got == viewOf(baseModel) || got == viewOf(deleted) ? Close::Succeeds : Close::Fails);
    }
}

// A deletion's keyword removal is held back in the keyword index's handle,
// which a keyword search closes first. When the close cannot carry the
// removal out (reads failing), the removal goes with the handle and the
// deleted track is found again: the files lack part of a change, so no
// flush may report success (nor back them up) and the close must fail, for
// the next start to restore the backup.
TEST_F(OneCallTest, LostHeldBackRemovalFailsTheFlushAndTheClose)
{
    ASSERT_FALSE(HasFatalFailure());
    const CacheBlocks smallest(3);
    const auto two = baseIds["Base Two"];
    QuietStderr quiet;
    const auto deleted = [&](Fresh& f) {
        ReadsWork reads;
        return f.app->deleteTrack(two);
    };
    const int reads = readsOf([&](Fresh& f) {
        ASSERT_TRUE(deleted(f));
        f.app->searchKeyword("two", 0);
    });
    ASSERT_GT(reads, 1);
    int lost = 0;
    for (int n = 1; n <= reads; ++n)
    {
        SCOPED_TRACE("reads from " + std::to_string(n) + " of the search failing");
        auto f = open();
        ASSERT_TRUE(deleted(f));
        withFailingReads(ReadFault::Stretch, n, [&] { return f.app->searchKeyword("two", 0); });
        readInjection = ReadInjection {};
        if (f.app->searchKeyword("two", 0).empty())
        {
            close(f);
            continue;
        }
        ++lost;
        EXPECT_EQ(f.c->syncCache(), -1);
        f.app.reset();
        EXPECT_EQ(f.c->closeWorkspace(), -1);
        f.c.reset();
    }
    EXPECT_GT(lost, 0) << "no read of the search lost the removal: the case is not reached";
}

// Every read of a session fails in turn, alone and as the first of a
// stretch of failing reads that lasts a few steps of the script. Two cases
// are let through, as what they leave takes more than a fix in place: an
// open whose reads go on failing leaves the session without a library (the
// controller opens it once), so every answer of that run is empty; and a
// registration taken back while reads go on failing may keep values no
// track uses (its run ends there, see sameButStrayValues). The script runs
// with the library's caches and with the smallest ones (3 blocks), with
// which two more cases end a run, the next start then having to show the
// library as the run left it: a change left part-way through (see
// partialChangesLetThrough) and an index handle closed without what it held
// back (see runScript).
TEST_F(ReadFaultTest, FailingReadAtEveryPointGivesNoWrongAnswerAndStoresNothingWrong)
{
    makePristine();
    ASSERT_FALSE(HasFatalFailure());

    const struct
    {
        const char* what;
        ReadFault fault;
    } faults[] = { { "only read", ReadFault::Only }, { "every read for a few steps from", ReadFault::Stretch } };
    const struct
    {
        const char* what;
        Order order;
    } orders[] = { { "questions first", Order::AsksFirst }, { "changes first", Order::ChangesFirst } };
    // A session on the small library with the default caches reads each
    // block once, until its caches hold them all: some 190 reads, each of
    // which fails alone in a run of its own (a stride of 1). A stretch of
    // failing reads from N is much like one from N + 1 (both fail the same
    // calls but for one read), so the stretches start at every third read (a
    // stride of 3), which keeps the program under a minute on a busy machine
    // (each run copies the library, starts it, closes it with its backup copy
    // and starts it again).
    // With 3-block caches the same session reads its blocks again and again,
    // in the middle of changes too: some 910 reads in each order. Swept at
    // every read, that takes some five minutes, so the reads failing alone
    // are taken at every ninth read and the stretches at every sixteenth (a
    // stride of 9 and 16), which keeps the program under about 90 s.
    const struct
    {
        CacheSetting caches;
        int onlyStride, stretchStride;
    } settings[] = { { kCacheSettings[0], 1, 3 }, { kCacheSettings[1], 9, 16 } };

    QuietStderr quiet;
    const auto started = std::chrono::steady_clock::now();
    int points = 0;
    int runs = 0;
    int strayRuns = 0;
    int partialRuns = 0;
    for (const auto& setting : settings)
    {
        const CacheBlocks blocks(setting.caches.blocks);
        for (const auto& order : orders)
        {
            const auto name = std::string(setting.caches.what) + ", " + order.what;
            const auto clean = runScript(order.order, ReadFault::None, 0, name + ", clean run");
            ASSERT_FALSE(HasFailure());
            for (size_t i = 0; i < clean.results.size(); ++i)
                ASSERT_TRUE(clean.results[i]) << name << ": step " << i << " fails without a fault";
            ASSERT_TRUE(clean.closed);
            restartAndCheck(clean, name + ", clean run");
            ASSERT_GT(clean.reads, 10) << name << ": too few reads to sweep";
            points += clean.reads;
            RecordProperty(name + " reads", clean.reads);
            for (const auto& fault : faults)
            {
                const int stride = fault.fault == ReadFault::Only ? setting.onlyStride : setting.stretchStride;
                for (int n = 1; n <= clean.reads; n += stride)
                {
                    const auto context = name + ", " + fault.what + " " + std::to_string(n) + " fails";
                    const auto o = runScript(order.order, fault.fault, n, context);
                    if (HasFatalFailure())
                        return;
                    restartAndCheck(o, context, o.strayValues ? sameButStrayValues : nullptr);
                    strayRuns += o.strayValues ? 1 : 0;
                    partialRuns += o.partial.has_value() ? 1 : 0;
                    ++runs;
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("points", points);
    RecordProperty("runs", runs);
    RecordProperty("runs ended for values left unused", strayRuns);
    RecordProperty("runs ended at a change left part-way through", partialRuns);
    RecordProperty("seconds", std::to_string(seconds));
}
} // namespace
