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

// A text as it reads back from the database after it was stored: the
// UTF-16 encoding turns what it cannot hold into U+FFFD.
juce::String storedForm(const juce::String& text)
{
    const auto record = encodeTextRecord(text);
    return decodeText(record.getData(), record.getSize());
}

// The plus-one key of a number text; negative and missing numbers are 0.
uint32_t numberKey(const juce::String& text)
{
    const auto value = text.trim().getLargeIntValue();
    return storedNumber(value <= 0 ? 0u : static_cast<uint32_t>(std::min<juce::int64>(value, 0xFFFFFFFELL)));
}
} // namespace

bool QdxApplication::removeFromAttributeTable(const TrackMasterRow& row, int t, uint32_t trackId)
{
    if (!isValidTrackId(trackId))
        return false;
    removeTableEntry(row, t, trackId, nullptr);
    return true;
}

void QdxApplication::removeTableEntry(const TrackMasterRow& row, int t, uint32_t trackId, const juce::String* valueText)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    for (const auto& set : valueSets())
    {
        if (static_cast<int>(set.table) != t)
            continue;
        const auto v = row.words[static_cast<size_t>(set.rowWord)];
        controller.deleteTableRow(indexName(t), v, trackId);
        dropValueIfUnused(set, v, valueText);
        return;
    }
    if (t >= 26 && t <= 32)
    {
        const auto word = row.words[static_cast<size_t>(t - 20)];
        if (word != 0)
            controller.deleteTableRow(indexName(t), word, trackId);
    }
    // MEM_TBL is keyed by the memo state, which deleteTrack removes itself.
}

void QdxApplication::updateAttribute(uint32_t trackId, int t, const juce::String& text, const TrackMasterRow& oldRow,
                                     TrackMasterRow& newRow)
{
    const auto table = updatableTable(t);
    if (table.word < 0 || !isValidTrackId(trackId))
        return;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    auto row = oldRow;
    replaceAttribute(trackId, t, text, row, nullptr);
    newRow.words[static_cast<size_t>(table.word)] = row.words[static_cast<size_t>(table.word)];
}

void QdxApplication::replaceAttribute(uint32_t trackId, int t, const juce::String& text, TrackMasterRow& row,
                                      juce::String* valueText)
{
    const auto table = updatableTable(t);
    if (table.word < 0)
        return;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto value = t == static_cast<int>(Id::BPM_TBL) ? roundedBpmText(text) : text;
    auto& word = row.words[static_cast<size_t>(table.word)];
    if (table.master == 0)
    {
        const auto key = numberKey(value);
        // The same number again: the track's entry stays as it is.
        if (key == word)
            return;
        removeTableEntry(row, t, trackId, nullptr);
        word = key;
        controller.insertTableRow(indexName(t), key, trackId);
        return;
    }

    const auto set = *valueSetOfMaster(static_cast<Id>(table.master));
    const auto trimmed = value.trim();
    // Looked up before the old value goes: the old value is not the one
    // looked for unless it is the same value, and then nothing changes (a
    // removal would drop a value only this track uses and make it anew).
    const auto found = findAttributeId(set, trimmed);
    if (found != 0 && found == word)
        return;
    removeTableEntry(row, t, trackId, valueText);
    const auto key = found != 0 ? found : createAttributeValue(set, trimmed);
    word = key;
    if (valueText != nullptr)
        *valueText = key != 0 ? storedForm(trimmed) : juce::String();
    if (key != 0)
        controller.insertTableRow(indexName(t), key, trackId);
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
    TrackMasterRow newRow = *oldRow;

    // The keyword entry and the title indexes need the texts the track is
    // stored with; a change of numbers alone reads none of them.
    bool textsChange = false;
    for (const int f : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                         TagChangeIndex::comment, TagChangeIndex::key, TagChangeIndex::label })
        textsChange |= flags[f] != 0;
    const auto oldTexts = textsChange ? readStoredTexts(trackId, *oldRow) : StoredTexts {};
    auto newTexts = oldTexts;

    // A title written again as it was changes nothing.
    const auto& oldTitle = oldTexts[static_cast<size_t>(Id::MSC_TITLE)];
    if (flags[TagChangeIndex::title] != 0 && record.title != oldTitle)
    {
        // The old title is the key the track is filed under in both title
        // indexes. Each text is encoded once for the calls that use it.
        const auto titleRecord = encodeTextRecord(record.title);
        const auto oldKey = encodeTextKey(oldTitle);
        const auto newKey = encodeTextKey(record.title);
        controller.updateRecord(name(Id::MSC_TITLE), trackId, titleRecord.getData(),
                                static_cast<int>(titleRecord.getSize()));
        controller.deleteSortKey(name(Id::TTL_SRT), oldKey, trackId);
        controller.deleteTextKey(name(Id::TTL_UNQ_SRT), oldKey, trackId);
        controller.insertSortKey(name(Id::TTL_SRT), newKey, trackId);
        controller.insertKey(name(Id::TTL_UNQ_SRT), newKey, trackId);
        // The title as it reads back (storedForm).
        newTexts[static_cast<size_t>(Id::MSC_TITLE)] = decodeText(titleRecord.getData(), titleRecord.getSize());
    }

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
    // Each field starts from the row as it was before its own change, so
    // that the old value of every field is the one removed. A text field
    // passes its old value's text along (to drop the value without reading
    // it again) and gets the new one's back.
    for (const auto& f : fields)
    {
        if (flags[f.flag] == 0)
            continue;
        const int master = updatableTable(static_cast<int>(f.table)).master;
        replaceAttribute(trackId, static_cast<int>(f.table), f.text, newRow,
                         master != 0 ? &newTexts[static_cast<size_t>(master)] : nullptr);
    }

    if (newRow.words != oldRow->words)
    {
        const auto bytes = newRow.toBytes();
        controller.updateRecord(name(Id::MSC_MST), trackId, bytes.data(), static_cast<int>(bytes.size()));
    }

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
        if (changed)
            controller.replaceKeywords(KEY_SCH, oldKeywords, newKeywords, trackId);
    }
    controller.setOpenModeShared();
    return true;
}

bool QdxApplication::deleteTrack(uint32_t trackId)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto row = getTrackMasterRow(trackId);
    if (!row)
    {
        appLog("deleteTrack", "no track " + juce::String(trackId));
        return false;
    }
    controller.setOpenModeExclusive();
    const auto stored = readStoredTexts(trackId, *row);
    const auto& title = stored[static_cast<size_t>(Id::MSC_TITLE)];

    if (controller.deleteKey(name(Id::MSC_MST), trackId) && trackCount > 0)
        --trackCount;
    controller.deleteKey(name(Id::MSC_TITLE), trackId);
    controller.deleteSortKey(name(Id::TTL_SRT), title, trackId);
    controller.deleteTextKey(name(Id::TTL_UNQ_SRT), title, trackId);
    controller.deleteTextKey(name(Id::FPT_SRT), filedFullPath(stored), trackId);
    const auto memoState = getMemoState(trackId);
    controller.deleteKey(name(Id::MSC_MEMO), trackId);
    controller.deleteTableRow(name(Id::MEM_TBL), memoState, trackId);
    controller.deleteKey(name(Id::MSC_ISFILE), trackId);
    controller.deleteKeywords(KEY_SCH, keywordTextsOf(stored), trackId);
    // A text value that this track alone used goes with its text as read.
    for (int t = 20; t <= 35; ++t)
    {
        const auto set = std::find_if(valueSets().begin(), valueSets().end(),
                                      [t](const QdxValueSet& v) { return static_cast<int>(v.table) == t; });
        removeTableEntry(*row, t, trackId,
                         set != valueSets().end() ? &stored[static_cast<size_t>(set->master)] : nullptr);
    }
    controller.setOpenModeShared();
    return true;
}

bool QdxApplication::setMemoState(uint32_t trackId, uint32_t state)
{
    if (!isValidTrackId(trackId))
        return false;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    if (!trackExists(trackId))
        return false;
    const auto old = getMemoState(trackId);
    controller.deleteTableRow(name(Id::MEM_TBL), old, trackId);
    const bool ok = controller.updateNumber(name(Id::MSC_MEMO), trackId, state) != 0;
    controller.insertTableRow(name(Id::MEM_TBL), state, trackId);
    return ok;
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
