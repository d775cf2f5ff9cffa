#pragma once
// The track table: one row per shown track, one column per TrackColumnId.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>

class QdxSessionManager;
class ODJTreeViewItem;

// The track table's columns.
namespace TrackColumnId
{
enum : int
{
    dummy = 0,
    order = 1,
    status = 2,
    title = 3,
    artist = 4,
    album = 5,
    genre = 6,
    bpm = 7,
    year = 8,
    date = 9,
    comment = 10,
    playbackCount = 11,
    track = 12,
    key = 13,
    duration = 14,
    bitRate = 15,
    labelName = 16,
    fileName = 17,
    path = 18
};
}

class TableViewComponent : public juce::Component,
                           public juce::TableListBoxModel
{
public:
    TableViewComponent();
    ~TableViewComponent() override;

    // Takes the library and work databases and creates the analysis manager.
    void setDatabases(QdxSessionManager* session);

    // State tests for the commands.
    bool isSelectionEditable() const;
    bool canShowInExplorer() const;
    bool isColumnVisible(int columnId) const;
    bool isColumnAvailable(int columnId) const;
    bool canProcessAllTracks() const;
    bool canDeleteSelectedMemo() const;
    bool isAutoAnalyzeOn() const;
    bool canAnalyzeSelected() const;
    bool isTargetListShown() const;
    bool isPlayerListShown() const;
    bool isAnalyzing() const;
    // Read by the "DB Process" job from its own thread.
    bool isAutoBackupOn() const;
    bool isTargetDatabaseShown() const;

    // Commands.
    void editSelectedTrackInfo();
    void reloadSelectedFileInfo();
    void showSelectedInExplorer();
    void autoSizeAllColumns();
    void deleteAllMemoData();
    void deleteSelectedMemoData();
    void reanalyzeAll();
    void analyzeSelected();
    void resetTargetDatabase();
    void restartAnalysis();
    void storeSharedHotlistInLibrary();
    void closeTargetDatabase();
    void clearDatabases();

    void addFilesToLibrary(const juce::StringArray& paths, const juce::String& skipFolder);
    void showRegistrationErrors(const juce::StringArray& files, const juce::StringArray& reasons);
    void exportCsv(const juce::String& path);
    void filesDropped(const juce::StringArray& paths, int x, int y);

    // The tree item whose tracks are shown, or null.
    ODJTreeViewItem* getCurrentItem() const noexcept { return currentItem; }
    void showItem(ODJTreeViewItem* item, const juce::Array<int>& ids);
    // The browser's filtered ids of the shown item.
    void setShownIds(const juce::Array<int>& ids);
    void detachDrive(const juce::String& path);

    juce::String getLibraryRootPath() const;
    juce::String getTargetDatabaseFolder() const;

    int getSortColumnId() const noexcept { return sortColumnId; }
    void setSortColumn(int columnId);
    void setColumnVisible(int columnId, bool visible);
    void setAutoAnalyze(bool on);
    void setAutoBackup(bool on);

    // Column ids (0 for hidden) and widths in display order.
    void getColumnOrder(juce::Array<int>& ids) const;
    void getColumnWidths(juce::Array<int>& widths) const;
    void applyColumnLayout(const juce::Array<int>& ids, const juce::Array<int>& widths);
    // The list box named "vxTable"; null until the table is created by
    // setDatabases.
    juce::TableListBox* getTableListBox() const noexcept { return table.get(); }

    // Hooks of the analysis manager.
    void onTrackAnalyzed(int trackId);
    void repaintAnalyzingRow(int trackId);
    void updateStatusTotals();
    void reloadLoadedTrackIfSame(int trackId);

    void prepareForPlayerLinkUpdate(bool linked);
    void setSharedHotlistHistoryIds(const juce::Array<int>& ids);

    // TableListBoxModel
    int getNumRows() override;
    void paintRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell(juce::Graphics& g, int row, int columnId, int width, int height, bool selected) override;

    void resized() override;

private:
    std::unique_ptr<juce::TableListBox> table;
    ODJTreeViewItem* currentItem = nullptr;
    juce::Array<int> sharedHotlistIds;
    int shownRowCount = 0;
    int sortColumnId = TrackColumnId::title;
    bool autoAnalyze = true;
    std::atomic<bool> autoBackup { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TableViewComponent)
};

// Drops and recreates the iTunes work database's indexes when it has been
// filled.
void clearITunesWorkDatabase();
