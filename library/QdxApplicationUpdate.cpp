// Updating and deleting tracks: changed fields, the memo state, the
// file-present flag and the removal of a track from every index. A text
// value is dropped from its master and both sort indexes as soon as no track
// uses it.
#include "library/QdxApplication.h"

#include "library/GlobalHelpers.h"
#include "platform/DebugOutput.h"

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

// The text a track is filed under in FPT_SRT, as far as its record read
// back tells: the full path with slashes, without the drive where the
// database keeps paths without one. A track filed otherwise is still found
// by its row id.
juce::String filedFullPath(const TrackTagInfo& record, QdxDatabaseKind kind)
{
    return backslashesToSlashes(kind == QdxDatabaseKind::Target ? pathWithoutDrive(record.fullPath)
                                                                : record.fullPath);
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
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    for (const auto& set : valueSets())
    {
        if (static_cast<int>(set.table) != t)
            continue;
        const auto v = row.words[static_cast<size_t>(set.rowWord)];
        controller.deleteTableRow(indexName(t), v, trackId);
        dropValueIfUnused(set, v);
        return true;
    }
    if (t >= 26 && t <= 32)
    {
        const auto word = row.words[static_cast<size_t>(t - 20)];
        if (word != 0)
            controller.deleteTableRow(indexName(t), word, trackId);
    }
    // MEM_TBL is keyed by the memo state, which deleteTrack removes itself.
    return true;
}

void QdxApplication::updateAttribute(uint32_t trackId, int t, const juce::String& text, const TrackMasterRow& oldRow,
                                     TrackMasterRow& newRow)
{
    const auto table = updatableTable(t);
    if (table.word < 0)
        return;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto value = t == static_cast<int>(Id::BPM_TBL) ? roundedBpmText(text) : text;
    removeFromAttributeTable(oldRow, t, trackId);
    const uint32_t key = table.master != 0 ? getOrCreateAttributeId(table.master, value) : numberKey(value);
    newRow.words[static_cast<size_t>(table.word)] = key;
    if (key != 0)
        controller.insertTableRow(indexName(t), key, trackId);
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
    const auto oldRecord = getTrackRecord(trackId);

    // A title written again as it was changes nothing.
    if (flags[TagChangeIndex::title] != 0 && record.title != oldRecord.title)
    {
        // The old title is the key the track is filed under in both title
        // indexes.
        controller.updateText(name(Id::MSC_TITLE), trackId, record.title);
        controller.deleteSortKey(name(Id::TTL_SRT), oldRecord.title, trackId);
        controller.deleteTextKey(name(Id::TTL_UNQ_SRT), oldRecord.title, trackId);
        controller.insertSortKey(name(Id::TTL_SRT), record.title, trackId);
        controller.insertKey(name(Id::TTL_UNQ_SRT), record.title, trackId);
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
    // that the old value of every field is the one removed.
    for (const auto& f : fields)
        if (flags[f.flag] != 0)
            updateAttribute(trackId, static_cast<int>(f.table), f.text, newRow, newRow);

    const auto bytes = newRow.toBytes();
    controller.updateRecord(name(Id::MSC_MST), trackId, bytes.data(), static_cast<int>(bytes.size()));
    const auto newRecord = getTrackRecord(trackId);

    for (const int f : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                         TagChangeIndex::comment, TagChangeIndex::key, TagChangeIndex::label })
    {
        if (flags[f] != 0)
        {
            // The entry is built from these texts: when none of them
            // changed, removing and adding it again would leave it as it is.
            const auto oldTexts = buildKeywordTexts(oldRecord);
            if (oldTexts != buildKeywordTexts(newRecord))
            {
                controller.deleteKeywords(KEY_SCH, oldTexts, trackId);
                addKeywords(trackId, newRecord);
            }
            break;
        }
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
    const auto record = getTrackRecord(trackId);

    if (controller.deleteKey(name(Id::MSC_MST), trackId) && trackCount > 0)
        --trackCount;
    controller.deleteKey(name(Id::MSC_TITLE), trackId);
    controller.deleteSortKey(name(Id::TTL_SRT), record.title, trackId);
    controller.deleteTextKey(name(Id::TTL_UNQ_SRT), record.title, trackId);
    controller.deleteTextKey(name(Id::FPT_SRT), filedFullPath(record, kind), trackId);
    const auto memoState = getMemoState(trackId);
    controller.deleteKey(name(Id::MSC_MEMO), trackId);
    controller.deleteTableRow(name(Id::MEM_TBL), memoState, trackId);
    controller.deleteKey(name(Id::MSC_ISFILE), trackId);
    controller.deleteKeywords(KEY_SCH, buildKeywordTexts(record), trackId);
    for (int t = 20; t <= 35; ++t)
        removeFromAttributeTable(*row, t, trackId);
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
