// Read-side lists: counts, keys, attribute values and their tracks, keyword
// search, intersection, the orders of sort indexes and attributes, the
// genres that are not standard ones, and the row walk of MSC_MST.
#include "library/QdxApplication.h"

namespace
{
// The number tables (BPM to bit rate) hold their values plus one so that 1
// means empty; the date-added table holds the date word as the track row
// does, unshifted, so its keys are passed and returned as they are.
constexpr int kDateAddedTable = static_cast<int>(QdxIndexId::DAD_TBL);
bool isShiftedNumberTable(int table) { return table >= 26 && table <= 32 && table != kDateAddedTable; }
} // namespace

int QdxApplication::getIndexCount(int indexId) { return controller.countAll(indexName(indexId)); }

QdxApplication::IdList QdxApplication::getAllRowIds(int indexId) { return controller.getAllRowIds(indexName(indexId)); }

QdxApplication::IdList QdxApplication::getIndexKeys(int indexId) { return controller.getAllKeys(indexName(indexId)); }

QdxApplication::IdList QdxApplication::getAttributeValues(int tableId)
{
    if ((tableId >= 23 && tableId <= 25) || tableId == kDateAddedTable)
        return controller.getAllKeys(indexName(tableId));
    if (!isShiftedNumberTable(tableId))
        return {};
    auto keys = controller.getAllKeys(indexName(tableId));
    for (auto& k : keys)
        k = numberFromStored(k);
    return keys;
}

QdxApplication::IdList QdxApplication::getAttributeValueIds(int tableId, uint32_t value)
{
    if (tableId < 20 || tableId > 35)
        return {};
    return controller.getRowIdsByKey(indexName(tableId), isShiftedNumberTable(tableId) ? storedNumber(value) : value);
}

juce::String QdxApplication::searchMetadataIndex(int masterId, uint32_t key)
{
    return controller.readMasterText(indexName(masterId), key);
}

QdxApplication::IdList QdxApplication::intersectIdLists(const IdList& first, const IdList& second)
{
    return controller.intersectIds(first, second);
}

QdxApplication::IdList QdxApplication::searchKeyword(const juce::String& query, int fieldMask)
{
    // The index holds lower-case texts. Empty words (blanks in a row, blanks
    // at either end) ask for nothing and are left out by the controller.
    return controller.keywordSearch(KEY_SCH, query.toLowerCase(), fieldMask);
}

QdxApplication::IdList QdxApplication::getSortedTrackIds(const IdList& ids, int sortId)
{
    // One walk of the sort index kept to the given ids: the order a row-id
    // list of them gets from the index, without building the list.
    return controller.orderIdsByIndex(indexName(sortId), ids);
}

QdxApplication::IdList QdxApplication::sortTrackIds(const IdList& ids, int tableId, int sortId)
{
    return controller.sortByAttribute(ids, indexName(tableId), indexName(sortId));
}

juce::StringArray QdxApplication::getNonStandardGenres()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    // A look-up of the standard names that failed finds nothing, which is no
    // answer that the genre is not a standard one: the list is empty then.
    const auto failuresBefore = controller.getFailureCount();
    juce::StringArray result;
    for (const auto& genre : controller.getAllTextKeys(indexName(QdxIndexId::GNR_UNQ_SRT)))
        if (controller.findFirstRowIdByText(GNR_UNQ_USR_SRT, genre) == 0)
            result.add(genre);
    if (controller.getFailureCount() != failuresBefore)
        return {};
    return result;
}

bool QdxApplication::openTrackIndex() { return controller.openCurrentIndex(indexName(QdxIndexId::MSC_MST)); }

std::optional<TrackMasterRow> QdxApplication::readCurrentIndexRow(uint32_t key)
{
    const auto block = controller.readCurrentIndexRecord(key);
    return TrackMasterRow::fromBytes(block.getData(), block.getSize());
}

void QdxApplication::closeCurrentIndex() { controller.closeCurrentIndex(); }
