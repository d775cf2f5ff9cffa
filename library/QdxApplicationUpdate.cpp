// Updating and deleting tracks: changed fields, the memo state, the
// file-present flag and the removal of a track from every index. A text
// value is dropped from its master and both sort indexes as soon as no track
// uses it.
#include "library/QdxApplication.h"

#include "library/GlobalHelpers.h"
#include "platform/DebugOutput.h"

#include <algorithm>
#include <cmath>

namespace
{
using Id = QdxIndexId;

const char* name(Id id) { return indexName(id); }

void appLog(const juce::String& function, const juce::String& text)
{
    ordane::platform::writeDebugOutput("QDX.APP->" + function.paddedRight(' ', 17) + ": " + text);
}

// The row word and the value master (0 for number tables) of a table that
// updateAttribute serves; word -1 for other tables.
struct UpdatableTable
{
    int word;
    int master;
};

UpdatableTable updatableTable(int table)
{
    switch (table)
    {
        case 21: return { 4, 6 };
        case 22: return { 5, 7 };
        case 23: return { 0, 2 };
        case 24: return { 1, 3 };
        case 25: return { 2, 4 };
        case 26: return { 6, 0 };
        case 27: return { 7, 0 };
        case 28: return { 8, 0 };
        case 30: return { 10, 0 };
        case 31: return { 11, 0 };
        case 32: return { 12, 0 };
        case 33: return { 13, 8 };
        default: return { -1, 0 };
    }
}

// A BPM text as a whole number: its value plus 0.0005, taken to single
// precision and rounded to the nearest integer, ties to even.
juce::String roundedBpmText(const juce::String& text)
{
    const float value = static_cast<float>(text.getDoubleValue() + 0.0005);
    if (!std::isfinite(value) || value <= 0.0f)
        return "0";
    const double rounded = std::nearbyint(static_cast<double>(value));
    return juce::String(static_cast<juce::int64>(std::min(rounded, 4294967294.0)));
}

// The text a track is filed under in FPT_SRT, as far as its stored texts
// tell: its folder and file name with slashes. That is its full path read
// back, less the drive that a target database puts in front (it keeps paths
// without one). A track filed otherwise is still found by its row id.
juce::String filedFullPath(const std::array<juce::String, 10>& stored)
{
    return backslashesToSlashes(stored[static_cast<size_t>(Id::PTH_MST)] + stored[static_cast<size_t>(Id::FNM_MST)]);
}

// The plus-one key of a number text; negative and missing numbers are 0.
uint32_t numberKey(const juce::String& text)
{
    const auto value = text.trim().getLargeIntValue();
    return storedNumber(value <= 0 ? 0u : static_cast<uint32_t>(std::min<juce::int64>(value, 0xFFFFFFFELL)));
}
} // namespace

bool QdxApplication::removeTableRow(const char* table, uint32_t key, uint32_t trackId)
{
    return controller.deleteTableRow(table, key, trackId)
           || controller.getLastErrorCode() == QdxController::kKeyNotFound;
}

bool QdxApplication::removeFromAttributeTable(const TrackMasterRow& row, int t, uint32_t trackId)
{
    if (!isValidTrackId(trackId))
        return false;
    removeTableEntry(row, t, trackId, nullptr);
    return true;
}

bool QdxApplication::removeTableEntry(const TrackMasterRow& row, int t, uint32_t trackId, const juce::String* valueText)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    for (const auto& set : valueSets())
    {
        if (static_cast<int>(set.table) != t)
            continue;
        const auto v = row.words[static_cast<size_t>(set.rowWord)];
        // Value ids start at 1: a row without a value has no entry.
        if (v == 0)
            return true;
        const bool removed = removeTableRow(indexName(t), v, trackId);
        dropValueIfUnused(set, v, valueText);
        return removed;
    }
    if (t >= 26 && t <= 32)
    {
        const auto word = row.words[static_cast<size_t>(t - 20)];
        if (word != 0)
            return removeTableRow(indexName(t), word, trackId);
    }
    // MEM_TBL is keyed by the memo state, which removeTrack removes itself.
    return true;
}

bool QdxApplication::updateAttribute(uint32_t trackId, int t, const juce::String& text, const TrackMasterRow& oldRow,
                                     TrackMasterRow& newRow)
{
    const auto table = updatableTable(t);
    if (table.word < 0 || !isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto word = static_cast<size_t>(table.word);
    AttributeChange change;
    // The new entry first: a value that cannot be stored leaves the track
    // under its old one.
    if (!addAttributeEntry(trackId, t, text, oldRow.words[word], change))
        return false;
    if (change.newKey == change.oldKey)
        return true;
    // As in updateTrack, an old entry left behind files the track under both
    // values: the change is made all the same, and reported as failed.
    bool removed = false;
    const bool wentThrough = mustGoThrough([&] { removed = removeTableEntry(oldRow, t, trackId, nullptr); });
    newRow.words[word] = change.newKey;
    return removed && wentThrough;
}

bool QdxApplication::addAttributeEntry(uint32_t trackId, int t, const juce::String& text, uint32_t oldKey,
                                       AttributeChange& change)
{
    change = {};
    change.table = t;
    change.oldKey = oldKey;
    change.newKey = oldKey;
    const auto table = updatableTable(t);
    if (table.word < 0)
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto value = t == static_cast<int>(Id::BPM_TBL) ? roundedBpmText(text) : text;
    // The new key differs from the old one (the same value again changes
    // nothing), so the track's entry under it is a pair of its own: it goes
    // in beside the old one, which stays until the row no longer names it.
    if (table.master == 0)
    {
        const auto key = numberKey(value);
        if (key == oldKey)
            return true;
        if (!controller.insertTableRow(indexName(t), key, trackId))
            return false;
        change.newKey = key;
        return true;
    }

    const auto set = *valueSetOfMaster(static_cast<Id>(table.master));
    const auto trimmed = value.trim();
    bool created = false;
    const auto key = findOrCreateValue(set, trimmed, created);
    if (key == 0)
        return false;
    if (!created && key == oldKey)
        return true;
    change.createdValue = created;
    change.newText = storedTextForm(trimmed);
    if (!controller.insertTableRow(indexName(t), key, trackId))
    {
        // A value made for this change and used by no track goes again.
        if (change.createdValue)
            mustGoThrough([&] { dropCreatedValue(set, key, &change.newText); });
        return false;
    }
    change.newKey = key;
    return true;
}

void QdxApplication::takeBackAttributeEntry(uint32_t trackId, const AttributeChange& change)
{
    if (change.newKey == change.oldKey)
        return;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    controller.deleteTableRow(indexName(change.table), change.newKey, trackId);
    const int master = updatableTable(change.table).master;
    if (change.createdValue && master != 0)
        dropCreatedValue(*valueSetOfMaster(static_cast<Id>(master)), change.newKey, &change.newText);
}

QdxApplication::StoredTexts QdxApplication::readStoredTexts(uint32_t trackId, const TrackMasterRow& row)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    StoredTexts texts;
    texts[static_cast<size_t>(Id::MSC_TITLE)] = controller.readMasterText(name(Id::MSC_TITLE), trackId);
    for (const auto& set : valueSets())
        texts[static_cast<size_t>(set.master)] =
            controller.readMasterText(name(set.master), row.words[static_cast<size_t>(set.rowWord)]);
    return texts;
}

bool QdxApplication::updateTrack(uint32_t trackId, const TagChangeFlags& flags, const TrackTagInfo& record)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto oldRow = getTrackMasterRow(trackId);
    if (!oldRow)
    {
        appLog("updateTrack", "no track " + juce::String(trackId));
        return false;
    }
    controller.setOpenModeExclusive();
    struct SharedAtEnd
    {
        QdxController& c;
        ~SharedAtEnd() { c.setOpenModeShared(); }
    } sharedAtEnd { controller };
    TrackMasterRow newRow = *oldRow;

    // The keyword entry and the title indexes need the texts the track is
    // stored with; a change of numbers alone reads none of them.
    bool textsChange = false;
    for (const int f : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                         TagChangeIndex::comment, TagChangeIndex::key, TagChangeIndex::label })
        textsChange |= flags[f] != 0;
    const auto failuresBefore = controller.getFailureCount();
    const auto oldTexts = textsChange ? readStoredTexts(trackId, *oldRow) : StoredTexts {};
    if (controller.getFailureCount() != failuresBefore)
    {
        // An old text read wrong (as empty) would leave the entries filed by
        // it behind (title keys, the keyword entry), answering searches for
        // what the track no longer holds.
        appLog("updateTrack", "track " + juce::String(trackId) + " not updated (its stored texts did not read)");
        return false;
    }
    auto newTexts = oldTexts;

    // The change is made so that a new entry that cannot be stored (an index
    // at its size limit) leaves the track as it was, found everywhere under
    // its old texts and values, and the update answers false:
    // 1. the track is filed under each field's new value beside the old one;
    // 2. the title is rewritten, its keys replaced in both title indexes;
    // 3. the row is rewritten to name the new values;
    // 4. the entries under the old values go (and values no track uses);
    // 5. the keyword entry is replaced.
    // A failure in steps 1 to 3 takes back what the steps before it did.
    std::vector<AttributeChange> changes;
    const auto takeBackFields = [&] {
        mustGoThrough([&] {
            for (auto c = changes.rbegin(); c != changes.rend(); ++c)
                takeBackAttributeEntry(trackId, *c);
        });
    };
    const auto notUpdated = [&](const juce::String& what) {
        appLog("updateTrack", "track " + juce::String(trackId) + " not updated (" + what + ")");
        return false;
    };

    const struct
    {
        int flag;
        Id table;
        const juce::String& text;
    } fields[] = {
        { TagChangeIndex::artist, Id::ART_TBL, record.artist },
        { TagChangeIndex::album, Id::ALB_TBL, record.album },
        { TagChangeIndex::genre, Id::GNR_TBL, record.genre },
        { TagChangeIndex::key, Id::MSK_TBL, record.key },
        { TagChangeIndex::comment, Id::CMM_TBL, record.comment },
        { TagChangeIndex::year, Id::RYR_TBL, record.year },
        { TagChangeIndex::bpm, Id::BPM_TBL, record.bpm },
        { TagChangeIndex::trackNumber, Id::TRN_TBL, record.trackNumber },
        { TagChangeIndex::playCount, Id::PBC_TBL, record.playCount },
        { TagChangeIndex::duration, Id::DRT_TBL, record.duration },
        { TagChangeIndex::bitRate, Id::BTR_TBL, record.bitRate },
        { TagChangeIndex::label, Id::LBL_TBL, record.label },
    };
    for (const auto& f : fields)
    {
        if (flags[f.flag] == 0)
            continue;
        const int t = static_cast<int>(f.table);
        const auto table = updatableTable(t);
        auto& word = newRow.words[static_cast<size_t>(table.word)];
        AttributeChange change;
        if (!addAttributeEntry(trackId, t, f.text, word, change))
        {
            takeBackFields();
            return notUpdated(indexName(t));
        }
        if (change.newKey == change.oldKey)
            continue;
        word = change.newKey;
        if (table.master != 0)
            newTexts[static_cast<size_t>(table.master)] = change.newText;
        changes.push_back(change);
    }

    // A title written again as it was changes nothing.
    const auto& oldTitle = oldTexts[static_cast<size_t>(Id::MSC_TITLE)];
    bool titleChanged = false;
    bool oldOutOfSort = false;
    bool oldOutOfUnique = false;
    // The old keys were filed where the removals looked for them: a key
    // that was not is not put back (the removals answer true all the same).
    bool oldWasInSort = false;
    bool oldWasInUnique = false;
    bool oldTitleKeyLeft = false; // a removal of an old title key failed
    QdxTextKey oldTitleKey, newTitleKey;
    juce::MemoryBlock oldTitleRecord;
    // Puts the old title back: its record, its keys where they were removed,
    // and none of the new keys that were filed.
    const auto restoreTitle = [&](bool newInSort, bool newInUnique) {
        mustGoThrough([&] {
            if (newInSort)
                controller.deleteSortKey(name(Id::TTL_SRT), newTitleKey, trackId);
            if (newInUnique)
                controller.deleteTextKey(name(Id::TTL_UNQ_SRT), newTitleKey, trackId);
            if (oldOutOfSort && oldWasInSort)
                controller.insertSortKey(name(Id::TTL_SRT), oldTitleKey, trackId);
            if (oldOutOfUnique && oldWasInUnique)
                controller.insertKey(name(Id::TTL_UNQ_SRT), oldTitleKey, trackId);
            controller.updateRecord(name(Id::MSC_TITLE), trackId, oldTitleRecord.getData(),
                                    static_cast<int>(oldTitleRecord.getSize()));
        });
    };
    if (flags[TagChangeIndex::title] != 0 && record.title != oldTitle)
    {
        // The old title is the key the track is filed under in both title
        // indexes. Its keys are removed before the new ones go in (the
        // collated index may call the two titles equal), and put back when
        // a new one cannot be stored; the removal freed their room.
        oldTitleKey = encodeTextKey(oldTitle);
        newTitleKey = encodeTextKey(record.title);
        oldTitleRecord = encodeTextRecord(oldTitle);
        const auto titleRecord = encodeTextRecord(record.title);
        if (controller.updateRecord(name(Id::MSC_TITLE), trackId, titleRecord.getData(),
                                    static_cast<int>(titleRecord.getSize()))
            == 0)
        {
            takeBackFields();
            return notUpdated(name(Id::MSC_TITLE));
        }
        const auto faultsBefore = controller.getFaultCount();
        oldOutOfSort = controller.deleteSortKey(name(Id::TTL_SRT), oldTitleKey, trackId, &oldWasInSort);
        oldOutOfUnique = controller.deleteTextKey(name(Id::TTL_UNQ_SRT), oldTitleKey, trackId, &oldWasInUnique);
        oldTitleKeyLeft = controller.getFaultCount() != faultsBefore;
        const bool newInSort = controller.insertSortKey(name(Id::TTL_SRT), newTitleKey, trackId);
        const bool newInUnique = newInSort && controller.insertKey(name(Id::TTL_UNQ_SRT), newTitleKey, trackId);
        if (!newInUnique)
        {
            restoreTitle(newInSort, false);
            takeBackFields();
            return notUpdated(name(newInSort ? Id::TTL_UNQ_SRT : Id::TTL_SRT));
        }
        titleChanged = true;
        // The title as it reads back (storedTextForm).
        newTexts[static_cast<size_t>(Id::MSC_TITLE)] = decodeText(titleRecord.getData(), titleRecord.getSize());
    }

    if (newRow.words != oldRow->words)
    {
        const auto bytes = newRow.toBytes();
        if (controller.updateRecord(name(Id::MSC_MST), trackId, bytes.data(), static_cast<int>(bytes.size())) == 0)
        {
            if (titleChanged)
                restoreTitle(true, true);
            takeBackFields();
            return notUpdated(name(Id::MSC_MST));
        }
    }

    // The change is stored. Each field's old entry goes now, a text value
    // with the text it was read with (to drop it without reading it again).
    // An old title key that could not be removed may still file the track
    // under its old title as well.
    bool ok = !titleChanged || (oldOutOfSort && oldOutOfUnique);
    if (titleChanged && oldTitleKeyLeft)
        controller.noteIncompleteChange();
    ok &= mustGoThrough([&] {
        for (const auto& c : changes)
        {
            const int master = updatableTable(c.table).master;
            ok &= removeTableEntry(*oldRow, c.table, trackId,
                                   master != 0 ? &oldTexts[static_cast<size_t>(master)] : nullptr);
        }
    });

    // The entry is rebuilt from the texts as stored before and after: when
    // none of them changed, removing and adding it again would leave it as
    // it is.
    if (textsChange)
    {
        const auto oldKeywords = keywordTextsOf(oldTexts);
        auto newKeywords = oldKeywords;
        // Entry fields 0 to 6 by the index that holds their text (the file
        // name, field 7, never changes here).
        const Id sources[] = { Id::MSC_TITLE, Id::GNR_MST, Id::ART_MST, Id::ALB_MST,
                               Id::CMM_MST,   Id::MSK_MST, Id::LBL_MST };
        bool changed = false;
        for (size_t i = 0; i < std::size(sources); ++i)
        {
            const auto s = static_cast<size_t>(sources[i]);
            if (newTexts[s] == oldTexts[s])
                continue;
            newKeywords[i] = lowerCaseText(newTexts[s]);
            changed |= newKeywords[i] != oldKeywords[i];
        }
        // A replacement that could not even be kept pending (the index did
        // not open) leaves the entry filed under the old texts.
        if (changed)
            ok &= mustGoThrough([&] { controller.replaceKeywords(KEY_SCH, oldKeywords, newKeywords, trackId); });
    }
    return ok;
}

bool QdxApplication::deleteTrack(uint32_t trackId)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto failuresBefore = controller.getFailureCount();
    const auto row = getTrackMasterRow(trackId);
    if (!row)
    {
        appLog("deleteTrack", "no track " + juce::String(trackId));
        return false;
    }
    controller.setOpenModeExclusive();
    const auto stored = readStoredTexts(trackId, *row);
    const auto memoState = getMemoState(trackId);
    if (controller.getFailureCount() != failuresBefore)
    {
        // The entries are found by the texts and the memo state the track is
        // stored with: one of them read wrong (as empty) would leave its
        // entries behind, filing a track that is gone.
        controller.setOpenModeShared();
        appLog("deleteTrack", "track " + juce::String(trackId) + " not deleted (what it is stored with did not read)");
        return false;
    }
    // Nothing takes back what went when a removal fails: the next start
    // restores the backup.
    const bool removed = mustGoThrough([&] { removeTrack(trackId, *row, stored, memoState); });
    controller.setOpenModeShared();
    if (!removed)
    {
        appLog("deleteTrack", "track " + juce::String(trackId) + " not wholly deleted (a removal failed)");
    }
    return removed;
}

void QdxApplication::removeTrack(uint32_t trackId, const TrackMasterRow& row, const StoredTexts& stored,
                                 uint32_t memoState)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto& title = stored[static_cast<size_t>(Id::MSC_TITLE)];
    if (controller.deleteKey(name(Id::MSC_MST), trackId))
    {
        if (trackCount > 0)
            --trackCount;
    }
    else
    {
        // A removal that reports failure may have taken the row out all the
        // same (its record could not be freed): the count is made again when
        // next asked for, rather than kept one too high.
        trackCount = -1;
    }
    controller.deleteKey(name(Id::MSC_TITLE), trackId);
    controller.deleteSortKey(name(Id::TTL_SRT), title, trackId);
    controller.deleteTextKey(name(Id::TTL_UNQ_SRT), title, trackId);
    controller.deleteTextKey(name(Id::FPT_SRT), filedFullPath(stored), trackId);
    controller.deleteKey(name(Id::MSC_MEMO), trackId);
    controller.deleteTableRow(name(Id::MEM_TBL), memoState, trackId);
    controller.deleteKey(name(Id::MSC_ISFILE), trackId);
    controller.deleteKeywords(KEY_SCH, keywordTextsOf(stored), trackId);
    // A text value that this track alone used goes with its text as read.
    for (int t = 20; t <= 35; ++t)
    {
        const auto set = std::find_if(valueSets().begin(), valueSets().end(),
                                      [t](const QdxValueSet& v) { return static_cast<int>(v.table) == t; });
        removeTableEntry(row, t, trackId,
                         set != valueSets().end() ? &stored[static_cast<size_t>(set->master)] : nullptr);
    }
}

bool QdxApplication::setMemoState(uint32_t trackId, uint32_t state)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    if (!trackExists(trackId))
        return false;
    // The state is kept twice: in the track's memo record and as the track's
    // row in MEM_TBL under it. Each of the three changes below may fail on
    // its own (a read part-way through); the ones made before a failure are
    // taken back, so that the two never disagree (the track filed under a
    // state it does not have, or under none).
    const auto failuresBefore = controller.getFailureCount();
    const auto old = getMemoState(trackId);
    if (controller.getFailureCount() != failuresBefore)
        return false;
    // A row that is not there (a library that lost it) is no failure: the
    // track ends up filed under its new state all the same.
    const bool oldRowRemoved = controller.deleteTableRow(name(Id::MEM_TBL), old, trackId);
    if (!oldRowRemoved && controller.getLastErrorCode() != QdxController::kKeyNotFound)
        return false;
    const auto putOldRowBack = [&] {
        if (oldRowRemoved)
            mustGoThrough([&] { controller.insertTableRow(name(Id::MEM_TBL), old, trackId); });
    };
    if (controller.updateNumber(name(Id::MSC_MEMO), trackId, state) == 0)
    {
        putOldRowBack();
        return false;
    }
    if (!controller.insertTableRow(name(Id::MEM_TBL), state, trackId))
    {
        mustGoThrough([&] { controller.updateNumber(name(Id::MSC_MEMO), trackId, old); });
        putOldRowBack();
        return false;
    }
    return true;
}

bool QdxApplication::setTrackIsFile(uint32_t trackId, uint32_t flag)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    if (!trackExists(trackId))
        return false;
    return controller.updateNumber(name(Id::MSC_ISFILE), trackId, flag) != 0;
}
