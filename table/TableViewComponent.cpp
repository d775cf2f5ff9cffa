#include "table/TableViewComponent.h"

#include <algorithm>

// The rows, their database reads, sorting, editing, drag and drop, the
// "DB Process" runs, the target and player databases and the analysis
// manager come with the track table itself. Until then no list is ever shown
// and no database is held: every test below answers for an empty table, and
// every command is the one it performs on an empty table: nothing.

TableViewComponent::TableViewComponent() = default;
TableViewComponent::~TableViewComponent() = default;

// The table list box is created here with the databases, from the session
// manager of the library database layer.
void TableViewComponent::setDatabases(QdxSessionManager*) {}

bool TableViewComponent::isSelectionEditable() const { return false; }
bool TableViewComponent::canShowInExplorer() const { return false; }

bool TableViewComponent::isColumnVisible(int columnId) const
{
    return table != nullptr && table->getHeader().isColumnVisible(columnId);
}

// With neither the folder-search nor the shared-hotlist view shown, every
// column is available.
bool TableViewComponent::isColumnAvailable(int columnId) const
{
    return columnId >= TrackColumnId::dummy && columnId <= TrackColumnId::path;
}

bool TableViewComponent::canProcessAllTracks() const { return shownRowCount > 0; }
bool TableViewComponent::canDeleteSelectedMemo() const { return false; }
bool TableViewComponent::isAutoAnalyzeOn() const { return autoAnalyze; }
bool TableViewComponent::canAnalyzeSelected() const { return false; }
bool TableViewComponent::isTargetListShown() const { return false; }
bool TableViewComponent::isPlayerListShown() const { return false; }
bool TableViewComponent::isAnalyzing() const { return false; }
bool TableViewComponent::isAutoBackupOn() const { return autoBackup.load(); }

// Neither a shown database nor an opened target database is set.
bool TableViewComponent::isTargetDatabaseShown() const { return true; }

void TableViewComponent::editSelectedTrackInfo() {}
void TableViewComponent::reloadSelectedFileInfo() {}
void TableViewComponent::showSelectedInExplorer() {}
void TableViewComponent::autoSizeAllColumns() {}
void TableViewComponent::deleteAllMemoData() {}
void TableViewComponent::deleteSelectedMemoData() {}
void TableViewComponent::reanalyzeAll() {}
void TableViewComponent::analyzeSelected() {}
void TableViewComponent::resetTargetDatabase() {}
void TableViewComponent::restartAnalysis() {}
void TableViewComponent::storeSharedHotlistInLibrary() {}
void TableViewComponent::closeTargetDatabase() {}
void TableViewComponent::clearDatabases() {}

// Registration runs the "DB Process" job of the library database layer.
void TableViewComponent::addFilesToLibrary(const juce::StringArray&, const juce::String&) {}
// The dialog of refused files comes with the failed-registration report.
void TableViewComponent::showRegistrationErrors(const juce::StringArray&, const juce::StringArray&) {}
void TableViewComponent::exportCsv(const juce::String&) {}
void TableViewComponent::filesDropped(const juce::StringArray&, int, int) {}

void TableViewComponent::showItem(ODJTreeViewItem* item, const juce::Array<int>&)
{
    // Showing an item's rows reads them from its database; until then only
    // "show nothing" (a null item) changes what the table holds.
    if (item == nullptr)
        currentItem = nullptr;
}

void TableViewComponent::setShownIds(const juce::Array<int>&) {}
void TableViewComponent::detachDrive(const juce::String&) {}

juce::String TableViewComponent::getLibraryRootPath() const { return {}; }
juce::String TableViewComponent::getTargetDatabaseFolder() const { return {}; }

void TableViewComponent::setSortColumn(int columnId)
{
    if (columnId > TrackColumnId::dummy && columnId <= TrackColumnId::path)
        sortColumnId = columnId;
}

void TableViewComponent::setColumnVisible(int columnId, bool visible)
{
    if (table != nullptr)
        table->getHeader().setColumnVisible(columnId, visible);
}

void TableViewComponent::setAutoAnalyze(bool on) { autoAnalyze = on; }
void TableViewComponent::setAutoBackup(bool on) { autoBackup.store(on); }

void TableViewComponent::getColumnOrder(juce::Array<int>& ids) const
{
    ids.clearQuick();
    if (table == nullptr)
        return;
    auto& header = table->getHeader();
    for (int i = 0; i < header.getNumColumns(false); ++i)
    {
        const int id = header.getColumnIdOfIndex(i, false);
        ids.add(header.isColumnVisible(id) ? id : 0);
    }
}

void TableViewComponent::getColumnWidths(juce::Array<int>& widths) const
{
    widths.clearQuick();
    if (table == nullptr)
        return;
    auto& header = table->getHeader();
    for (int i = 0; i < header.getNumColumns(false); ++i)
        widths.add(header.getColumnWidth(header.getColumnIdOfIndex(i, false)));
}

void TableViewComponent::applyColumnLayout(const juce::Array<int>&, const juce::Array<int>&) {}

void TableViewComponent::onTrackAnalyzed(int) {}
void TableViewComponent::repaintAnalyzingRow(int) {}
void TableViewComponent::updateStatusTotals() {}
void TableViewComponent::reloadLoadedTrackIfSame(int) {}
void TableViewComponent::prepareForPlayerLinkUpdate(bool) {}

void TableViewComponent::setSharedHotlistHistoryIds(const juce::Array<int>& ids) { sharedHotlistIds = ids; }

int TableViewComponent::getNumRows() { return std::max(shownRowCount, 0); }

void TableViewComponent::paintRowBackground(juce::Graphics& g, int, int, int, bool)
{
    g.fillAll(juce::Colours::black);
}

void TableViewComponent::paintCell(juce::Graphics&, int, int, int, int, bool) {}

void TableViewComponent::resized()
{
    if (table != nullptr)
        table->setBounds(getLocalBounds());
}

// The iTunes work database belongs to the session manager of the library
// database layer.
void clearITunesWorkDatabase() {}
