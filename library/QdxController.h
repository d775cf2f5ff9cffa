#pragma once
// The program's caller of the embedded database library.
//
// One controller holds one open workspace: the library database, a work
// database, a target drive's database or a database on a linked player. It
// fixes the workspace and index parameters, opens or creates the workspace,
// and wraps every library call into one operation that takes the
// process-wide database lock, finds the index by name (opened once and kept,
// see Open indexes), makes the call and logs a failure ("QDX.CTR->..." lines,
// "QDX-ERR code N").
//
// Locking
// - getDatabaseLock() is one re-entrant lock for the whole process. Every
//   operation holds it from start to end, so an operation may call others.
// - A walk that spans several calls holds it from its first call to its
//   last, on the thread that began it: from a successful openCurrentIndex to
//   closeCurrentIndex (or closeCursorAndIndex), and from a successful
//   createIdList to releaseIdList. That thread must end the walk.
// - The rank, scratch, row-id and flag tables of the sort and the
//   intersection are process-wide and touched only under the lock.
//
// Open indexes
// - An operation opens its index on first use and keeps it open for the
//   operations that follow, until the workspace is closed: opening an index
//   builds its kind's state afresh (catalogue look-up, lock, buffers, the
//   summaries of its row-id lists), which costs more than most single
//   inserts and look-ups. Every kept index belongs to this controller's
//   workspace and is only used under the database lock.
// - A kept index is closed before anything that needs the index to itself:
//   dropIndex, openIndex (whose caller closes the handle), the walks of
//   openCurrentIndex, and closeWorkspace (which closes all of them).
// - An index that does not open is not kept: the next operation tries
//   again and logs again.
// - A keyword search runs on a handle opened for it (the kept one is closed
//   first), so that what it finds never depends on the state that earlier
//   inserts and removals left in a handle.
//
// Pending keyword changes
// - replaceKeywords removes a row's old entry from a keyword index and adds
//   the new one. Removing an entry checks every (gram, row, position) pair
//   of the old texts in place, on posting lists spread all over the index:
//   most of an update's time. So the change is recorded in memory instead,
//   per index and row id, and carried out later as the same removal and
//   insert (failures logged as then), in ascending row-id order. A second
//   change of a row still pending keeps the first one's old texts and the
//   second one's new texts; one that brings the row back to its old texts
//   cancels the change.
// - Pending changes exist only while the index is kept open, and are
//   carried out before any other use of the index: every operation finds
//   the index through keptIndex, and everything that needs the index to
//   itself or closes it goes through closeKeptIndex / closeKeptIndexes
//   (openIndex, openCurrentIndex, dropIndex, closeWorkspace and with it
//   reopenWorkspace and the destructor). syncCache carries them out before
//   the flush, so whatever is written out or backed up holds every change.
// - A change whose new entry cannot be inserted (the index is full) puts the
//   row's old entry back, so the row stays found by its old words. The
//   failure is logged, and the flush or close that follows (syncCache,
//   closeWorkspace) reports failure; a keyword search that carried it out
//   runs on what the index holds.
// - Their texts are bounded by kPendingKeywordBudget.
//
// Collated sort indexes (TTL_SRT and the eight value _SRT indexes) get the
// sort-key collation installed every time they are opened, so that no
// insert, search or removal ever compares their keys in another order;
// except in a workspace whose header names a language other than UTF-16
// (damaged: the controller creates every workspace in UTF-16), whose keys
// the collation cannot read.
//
// Opening the library (a local controller with the backup flag):
//   undo a swap of folders a crash interrupted, restore from the backup
//   when the open state says the last run did not close the database, mark
//   it open (a mark that cannot be written is tried again before each flush
//   and close of the workspace), then open the workspace. A workspace
//   folder that is gone or holds nothing at all (deleted or emptied outside
//   the program) is replaced by a complete backup before the open, when
//   there is one;
//   without one, a new empty workspace is created, as at the first start.
//   When that backup cannot be restored or its copy does not open, a new
//   empty workspace is created and the backup is held for the rest of the
//   run (the open state stays 1, so the next start restores it again): the
//   empty workspace never replaces it. An open that fails in the file driver
//   (a file that could not be opened, read or sought) says nothing certain
//   about the files: it is tried again, and when it keeps failing the
//   workspace is left as it is, with no workspace in this run and the open
//   state put back to what the last run left; unless a file the workspace
//   needs (file 0, or a data file that file 0's table lists) is missing or
//   cut short, which the file system reports without doubt (no entry of its
//   name in a workspace folder that is there and readable, or a plain file
//   shorter than its header): that is damage, as below.
//   A workspace that exists but cannot be opened for what its files hold,
//   or that lacks such a file, is moved aside (logged, kept) and replaced by
//   a complete backup, or, when there is none or it does not open either, by
//   a new empty workspace; so neither the workspace nor the backup is ever
//   replaced by an empty database or lost. The restored copy's open is
//   judged as the workspace's was: a failure in the driver is tried again,
//   and when it lasts with every file there, the copy is left in place with
//   no workspace in this run (the open state stays 1) and nothing is created.
//
// A close that fails leaves the files possibly inconsistent: the workspace
// is not opened again in this run (a reopen answers false), the backup is
// held as it is and the open state stays 1, so the next start restores it.
#include "library/BackupManager.h"
#include "qdx.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct QdxTextKey;

class QdxController
{
public:
    using IdList = std::vector<uint32_t>;

    // `path` is the workspace folder ("…/qdxWork/"); for a network controller
    // the path as the "fio_n" driver knows it.
    QdxController(const juce::String& path, bool network, bool backup);
    // For the library: the log line "DatabasePath = …", the backup copy and
    // the clean-close mark, when the workspace was closed cleanly. A workspace
    // still open is closed first.
    ~QdxController();

    // The process-wide re-entrant database lock.
    static juce::CriticalSection& getDatabaseLock();

    //==========================================================================
    // Workspace

    bool openWorkspace();       // true when a workspace is open afterwards
    // The blocks each cache of a workspace opened from now on holds, for the
    // five block kinds the open options size (the system blocks keep the
    // library's own size): kDefaultCacheBlocks unless set (tests set the
    // smallest, 3, to make changes read their blocks again part-way through).
    // Process-wide, as the library's tuning table is.
    static void setCacheBlocks(int blocks);
    static int getCacheBlocks();
    static constexpr int kDefaultCacheBlocks = 100000;
    // 0 / -1. A creation that fails in a local folder that held nothing
    // removes what it wrote there.
    int createWorkspace();
    int closeWorkspace();       // 0 / -1; 0 when none was open
    // Close and open again (nothing for a network controller); the library's
    // backup is refreshed in between when the close succeeded. When the close
    // fails, nothing is opened again: false, with no workspace.
    bool reopenWorkspace();
    // Flush every dirty block; for the library, back up after a successful
    // flush. 0 / -1 (the flush's result; -1 also when a pending keyword
    // change could not be stored, see Pending keyword changes, and when the
    // library's backup copy failed: the previous backup, which a start after
    // a crash or a failed close restores, does not hold this flush).
    int syncCache();

    bool hasWorkspace() const;
    bool wasCreated() const;   // the workspace was created by this controller
    bool isNetwork() const { return network; }
    bool hasBackup() const { return backupFlag; }
    juce::String getPath() const;
    // The drive of the workspace path: the text before its first backslash
    // for a path in Windows form, else the drive letter and ":" of the volume
    // that holds the folder (empty when none does).
    juce::String getDrive() const;
    BackupManager* getBackupManager() const { return backupManager.get(); }

    void setOpenModeShared();
    void setOpenModeExclusive();
    int getOpenMode() const;

    bool hasError() const;
    int getLastErrorCode() const;
    void clearLastError();
    int getLastResult() const;
    // The number of failures logged so far (logLastError, logOwnError): a
    // caller that puts one answer together from several reads compares it
    // before and after, to learn whether one of them failed.
    uint64_t getFailureCount() const;
    // A change of the library was left part-way through: a step that must go
    // through for the indexes to agree (the undo of a change that failed, or
    // a removal once the change is stored) failed, and the library answers
    // from indexes that disagree. As after an index closed without what it
    // kept pending, no flush backs up the files from then on and the close
    // counts as failed, so that the next start restores the backup (the last
    // flush that reported success).
    void noteIncompleteChange();
    // The number of those failures that were not an absent key
    // (kKeyNotFound): a change compares it before and after a step that
    // must go through, since a removal of what is not there leaves the
    // library as it should be, and any other failure does not.
    uint64_t getFaultCount() const;

    // The code of the last library failure becomes the last error code and is
    // logged as "QDX-ERR code N"; nothing when `result` is 0.
    void logLastError(int result);
    // A master read's result: a read that failed is logged, a key the master
    // does not hold (kKeyNotFound) is an answer and is not.
    void logFailedRead(int result);
    // An own code (900002: an index did not open or a list was not created)
    // becomes the last error code and is logged as "QDX-ERR code(other)N".
    void logOwnError(int code);
    static constexpr int kIndexNotOpened = 900002;
    // The library's code of a key (or a key and row id) an index does not
    // hold: an answer, not a failure of the device.
    static constexpr int kKeyNotFound = 150012;

    //==========================================================================
    // Indexes

    bool indexExists(const char* name);
    // The catalogue answers that the index does not exist (a schema whose
    // set-up failed to create it). False when it exists, and when the
    // look-up failed for any other reason.
    bool indexIsMissing(const char* name);
    // The schema set-up asks whether each of its indexes exists: between
    // these two calls the answers come from one catalogue listing, kept up
    // to date by the controller's own creates and drops. The log lines of
    // indexes found in place are written together when the set-up ends (or
    // before any other line of the controller, and at once after a failure).
    void rememberCatalogue();
    void forgetCatalogue();
    // The names of every index of the workspace, from one catalogue listing
    // (empty without a workspace or when the listing fails, logged).
    std::vector<std::string> getIndexNames();
    // Opens an existing index (none without error when it does not exist;
    // 900002 when the library refuses). The caller closes it with qdx_cls_idx
    // under the database lock. A kept handle of the index is closed first.
    QdxIndex* openIndex(const char* name);
    // The current index of a walk (see Locking).
    bool openCurrentIndex(const char* name);
    int closeCurrentIndex();
    juce::MemoryBlock readCurrentIndexRecord(uint32_t key);

    int createBTreeIndex(const char* name, bool sortIndex);
    int createMTreeIndex(const char* name);
    int createKeyMasterIndex(const char* name);
    int createKeywordIndex(const char* name);
    int dropIndex(const char* name);

    //==========================================================================
    // Data. Texts are stored in UTF-16LE followed by four zero bytes.

    // The assigned key; 0 when the insert failed; -1 when the index did not open.
    int64_t insertSerialRecord(const char* name, const void* record, int size);
    int64_t insertSerialText(const char* name, const juce::String& text);
    uint32_t insertKeyedRecord(const char* name, uint32_t key, const void* record, int size);
    bool insertKeyedNumber(const char* name, uint32_t key, uint32_t value);
    bool insertKeyedText(const char* name, uint32_t key, const juce::String& text);
    bool insertTableRow(const char* name, uint32_t key, uint32_t rowId);
    bool insertSortKey(const char* name, const juce::String& text, uint32_t rowId);
    bool insertKey(const char* name, const juce::String& text, uint32_t rowId);
    bool insertKeywords(const char* name, const std::array<juce::String, 8>& texts, uint32_t rowId);
    // Removes the row's entry (false when it is not filed under these
    // texts); what the row is filed under otherwise goes by row id then.
    bool deleteKeywords(const char* name, const std::array<juce::String, 8>& texts, uint32_t rowId);
    // deleteKeywords with oldTexts, then insertKeywords with newTexts, kept
    // as a pending change of the row (see Pending keyword changes) when the
    // index is open: true then. When the index does not open, false, logged
    // as the two calls log it.
    bool replaceKeywords(const char* name, const std::array<juce::String, 8>& oldTexts,
                         const std::array<juce::String, 8>& newTexts, uint32_t rowId);
    // The bytes of text the pending keyword changes hold (for the budget).
    size_t getPendingKeywordBytes() const;
    // The pending keyword changes are carried out once their texts exceed
    // this many bytes. It bounds the memory they take and, more to the
    // point, the time the next search or flush spends carrying them out: a
    // row takes some 0.1 ms, and 1 MB is about 2000 rows of ordinary tags,
    // so a large batch edit pays for its changes as it goes, in steps of a
    // fraction of a second, instead of leaving seconds of work to a search.
    static constexpr size_t kPendingKeywordBudget = size_t { 1 } << 20;
    bool deleteKey(const char* name, uint32_t key);
    bool deleteTableRow(const char* name, uint32_t key, uint32_t rowId);
    bool deleteRowId(const char* name, uint32_t rowId);
    bool deleteSortRowId(const char* name, uint32_t rowId);
    // Remove the pair (text, row id) from a text index, plain or collated,
    // found by its key; when the pair is not under that text (a text that
    // no longer reads back as it was filed), every pair of the row id is
    // removed as deleteRowId / deleteSortRowId do.
    bool deleteTextKey(const char* name, const juce::String& text, uint32_t rowId);
    bool deleteSortKey(const char* name, const juce::String& text, uint32_t rowId);
    // The text operations with the text's key encoded by the caller
    // (encodeTextKey), for a key used more than once. `pairWasFiled`, when
    // given, is set false when the index answered that it does not hold the
    // pair under that text (what the removal by row id took, if anything,
    // was filed otherwise), true otherwise (a keyed removal that failed for
    // another reason cannot tell).
    bool insertSortKey(const char* name, const QdxTextKey& key, uint32_t rowId);
    bool insertKey(const char* name, const QdxTextKey& key, uint32_t rowId);
    bool deleteTextKey(const char* name, const QdxTextKey& key, uint32_t rowId, bool* pairWasFiled = nullptr);
    bool deleteSortKey(const char* name, const QdxTextKey& key, uint32_t rowId, bool* pairWasFiled = nullptr);
    uint32_t updateRecord(const char* name, uint32_t key, const void* record, int size);
    uint32_t updateNumber(const char* name, uint32_t key, uint32_t value);
    // The key, 0 when the update failed, -1 when the index did not open.
    int64_t updateText(const char* name, uint32_t key, const juce::String& text);

    juce::MemoryBlock readRecord(const char* name, uint32_t key);
    uint32_t readNumber(const char* name, uint32_t key);
    bool recordExists(const char* name, uint32_t key);
    juce::String readText(const char* name, uint32_t key);

    IdList getAllRowIds(const char* name);
    IdList getAllKeys(const char* name);
    juce::StringArray getAllTextKeys(const char* name);
    IdList getRowIdsByKey(const char* name, uint32_t key);
    // Every row id filed under the text in a text index (plain or collated).
    IdList getRowIdsByText(const char* name, const juce::String& text);
    // Whether the index may file a row under the key: false only when it was
    // searched and holds none. An index that does not open or a search that
    // fails (logged) answers true, so that a value still in use is never
    // taken for an unused one.
    bool mayHaveRowsWithKey(const char* name, uint32_t key);
    uint32_t findFirstRowIdByText(const char* name, const juce::String& text);
    uint32_t findFirstRowIdByCollatedText(const char* name, const juce::String& text);
    int countAll(const char* name);
    int countByKey(const char* name, uint32_t key);

    //==========================================================================
    // Row-id lists and cursors

    // The current list of a walk (see Locking). False and 900002 on failure.
    bool createIdList(int capacity);
    int insertRowIds(const IdList& ids);
    void releaseIdList();
    // The ids of the current list in the order of the index.
    IdList getListOrderedByIndex(const char* name);

    // Row ids of `value` in an open index, written to `buffer`; their number.
    int findRowIds(QdxIndex* index, uint32_t value, std::vector<uint32_t>& buffer);

    int moveCursor(int direction);
    int executeCursor();
    void closeCursor();
    void closeCursorAndIndex();

    //==========================================================================
    // Search, intersection, sort

    // Rows of the keyword index matching every word of the query (words are
    // separated by blanks; empty words are ignored). `fieldMask` bit j limits
    // the search to field j; 0 searches all fields.
    IdList keywordSearch(const char* indexName, const juce::String& query, int fieldMask);
    // The words a keyword search looks for in a query (as given): every
    // blank ends a word, empty words are left out and a repeated word is
    // looked for once, in the order of their first appearance.
    static juce::StringArray keywordQueryWords(const juce::String& query);
    // The ids of `first`, in their order, that are also in `second`.
    IdList intersectIds(const IdList& first, const IdList& second);
    // `ids` ordered by the collated value of an attribute, ties in collated
    // title order; ids absent from the table are dropped.
    IdList sortByAttribute(const IdList& ids, const char* tableName, const char* sortIndexName);

    //==========================================================================
    // Batched reads: the same results as the operations above, with fewer
    // library calls (the direct master reads in QdxControllerReads.cpp).

    // readRecord / readText of a master index in one direct record read (no
    // cursor). An index that does not open gives the empty result, logged as
    // openIndex logs it; when the direct read finds nothing or fails (absent
    // key, a record longer than its buffer), readRecord / readText answer,
    // so the results and the logged errors stay theirs.
    juce::MemoryBlock readMasterRecord(const char* name, uint32_t key);
    juce::String readMasterText(const char* name, uint32_t key);
    // The ids of `ids` in the order of the index `name`, each as often as the
    // index files it: what a row-id list of `ids` ordered by the index
    // (createIdList, insertRowIds, getListOrderedByIndex) gives, from one
    // walk of the index that keeps the ids as it meets them (through the
    // intersection's flag table, under the database lock), without building
    // the list.
    IdList orderIdsByIndex(const char* name, const IdList& ids);

private:
    // A master record read in one call into buffer: its length; 0 or less
    // when the record is absent or longer than size, or the read failed
    // (which the general reads then tell apart). With no such index, false
    // in found (already logged).
    int readMasterInto(const char* name, uint32_t key, uint8_t* buffer, int size, bool& found);
    // Creates the index unless it exists already, with the controller's
    // "<function>" log lines around the call.
    int createLoggedIndex(const char* function, const char* name, const QdxIndexInfo& definition);
    // Creates the index unless it exists already, logging only a failure.
    int createIndexIfMissing(const char* name, const QdxIndexInfo& definition);

    // Whether the sort-key collation can read the open workspace's keys
    // (collationUsable, read from its header at the first need after an
    // open; logged when they are not UTF-16).
    bool collationIsUsable();
    void restoreBackup();
    // Marks the library open (open state 1) unless this run marked it
    // already; false when the mark could not be written (logged).
    bool markOpen();
    // After a failed open at start: true when a workspace is open, or when a
    // new one is to be created in place of the folder (moved aside); false
    // when there is to be no workspace, with leftAsItIs set when the folder
    // was not touched.
    bool recoverUnopenableWorkspace(bool& leftAsItIs);
    // Opens the workspace again while the last open failed in the file
    // driver (`code`, updated after each try), up to kOpenRetries times after
    // a pause; true when it opened.
    bool retryOpen(int& code);
    bool workspaceFolderHoldsFiles() const;
    // The workspace folder does not exist, or is a folder that holds no file
    // or folder at all (the file system answers without doubt).
    bool workspaceFolderIsGoneOrEmpty() const;
    // At start, before the open: a workspace folder that is gone or empty is
    // replaced by a complete backup, when there is one (logged).
    void restoreMissingWorkspace();
    juce::File localFolder() const;
    // Opens an index; a failure is logged (900002), except when
    // quietWhenMissing is set and the index does not exist.
    QdxIndex* openIndexNoCheck(const char* name, bool quietWhenMissing = false);
    // The kept handle of the index, opened (as openIndex opens) and kept on
    // first use; null when it does not open. Used under the database lock.
    QdxIndex* keptIndex(const char* name, bool quietWhenMissing = true);
    // keptIndex without carrying out the index's pending keyword changes:
    // for replaceKeywords and the carry-out itself.
    QdxIndex* findKeptIndex(const char* name, bool quietWhenMissing = true);
    // Closes the kept handle of one index / of all indexes, if any, after
    // carrying out their pending keyword changes. closeKeptIndexes returns
    // false when a keyword change could not be stored since the last flush
    // or close that reported (takeKeywordChangeFailure).
    void closeKeptIndex(const char* name);
    bool closeKeptIndexes();
    // Carries out the pending keyword changes of the index `name` / of every
    // index, if any. A change that could not be stored keeps its row's old
    // entry. lastResult stays as it was: failures are logged, leave their
    // code as the last error and are noted (keywordChangeFailed) for the
    // next flush or close to report.
    void carryOutPendingKeywords(const char* name);
    void carryOutAllPendingKeywords();
    // Whether a keyword change failed since the last call; clears the note.
    bool takeKeywordChangeFailure();
    // The removal and insert of one keyword change, as replaceKeywords made
    // them at once: the insert's result. When the insert fails after the
    // removal went through, the old entry is put back.
    bool applyKeywordChange(const char* name, const std::array<juce::String, 8>& oldTexts,
                            const std::array<juce::String, 8>& newTexts, uint32_t rowId);
    // Closes a handle; a close that fails could not carry out what the
    // index kept pending (indexWorkLost).
    void closeIndex(QdxIndex* index);
    // Steps an executed cursor from before its first row to its end, calling
    // `row` at each row. False when a step failed (a read of the index): the
    // rows met so far are then only part of the answer, which the caller
    // drops; the failure is logged, for callers to tell it from no rows.
    template <typename Fn> bool stepRows(QdxCursor* cursor, Fn&& row);
    template <typename Fn> IdList walkRows(QdxCursor* cursor, Fn&& take);
    // Walks the cursor as walkRows does, then closes it.
    template <typename Fn> IdList walkCursor(QdxCursor* cursor, Fn&& take);
    // The number of rows the cursor finds (0 on failure); closes the cursor.
    int countCursor(QdxCursor* cursor);
    // Runs `body` on the index `name` under the database lock and closes the
    // index afterwards; `missing` when the index cannot be opened.
    template <typename R, typename Fn> R withIndex(const char* name, R missing, Fn&& body);
    // Runs `body` with the sort collation installed on the open index `name`.
    // An index kept in the library's own order (the full-path index, which
    // one look-up searches collated) gets its own compare back afterwards:
    // its handle stays open for later operations, which must file and find
    // keys in the order the index is stored in.
    template <typename Fn> auto withCollation(const char* name, QdxIndex* index, Fn&& body);
    // Keeps a library call's result as the last result and logs a failure.
    int noteResult(int result);
    uint32_t findFirstRowId(const char* name, const juce::String& text, bool collated);
    bool deleteTextPair(const char* name, const QdxTextKey& key, uint32_t rowId, bool collated,
                        bool* pairWasFiled = nullptr);
    void endWalks();
    // Ends openCurrentIndex / createIdList, entered with one entry of the
    // database lock: a walk that opened keeps that entry (one per walk), a
    // failed open also ends the walk that was under way (walkHoldsLock).
    // Returns opened.
    bool settleWalkLock(bool opened, bool& walkHoldsLock);

    // Order of the data model.
    juce::String path;
    QdxWorkspace* workspace = nullptr;
    QdxIndex* currentIndex = nullptr;
    juce::String currentIndexName;
    struct KeptIndex
    {
        std::string name;
        QdxIndex* index;
        const char* given; // the name's text as first asked for (the schema's constants)
    };
    std::vector<KeptIndex> keptIndexes;
    // Where keptIndex found the index it was last asked for: looked at first
    // (and checked like any other entry) by the next call.
    size_t lastKept = 0;
    // Where keptIndex found the index a name's address asked for, by a hash
    // of that address: the place + 1 (0 none), checked like any other entry
    // before it is taken.
    std::array<uint16_t, 64> keptSlots {};
    // The pending keyword changes, by index (see Pending keyword changes).
    struct PendingKeywordChange
    {
        std::array<juce::String, 8> oldTexts;
        std::array<juce::String, 8> newTexts;
    };
    struct PendingKeywordIndex
    {
        std::string name;
        std::map<uint32_t, PendingKeywordChange> rows; // by row id
        size_t bytes = 0;                              // what they count against the budget
    };
    std::vector<PendingKeywordIndex> pendingKeywords;
    // A carried-out keyword change could not be stored, not reported yet.
    bool keywordChangeFailed = false;
    // An index was closed without what it kept pending (a write of its
    // descriptor, a removal held back) because a block could not be read, or
    // a change was left part-way through (noteIncompleteChange): the files
    // lack part of a change the library already answers from. No
    // flush backs them up from then on, and the close counts as failed (the
    // next start restores the backup).
    bool indexWorkLost = false;
    // Rows whose keyword change could not be stored and that got their old
    // entry back, by index and row id: the texts the entry holds, which are
    // no longer the texts the caller keeps for the row. The row's next
    // change or removal starts from them, so that it removes exactly what is
    // filed.
    std::map<std::string, std::map<uint32_t, std::array<juce::String, 8>>> restoredKeywords;
    // Takes the row's restored texts out of restoredKeywords into `texts`;
    // false when the row has none.
    bool takeRestoredKeywords(const char* name, uint32_t rowId, std::array<juce::String, 8>& texts);
    // The pending changes' bytes over every index, and an index's entry in
    // pendingKeywords (end() for none).
    size_t pendingBytes() const;
    std::vector<PendingKeywordIndex>::iterator findPendingKeywords(const char* name);
    // The catalogue's names between rememberCatalogue and forgetCatalogue.
    std::vector<std::string> catalogueNames;
    bool catalogueRemembered = false;
    QdxRowList* currentList = nullptr;
    QdxCursor* currentCursor = nullptr;
    QdxWorkspaceInfo parameters {};
    QdxIndexInfo serialMasterDefinition {};
    QdxIndexInfo keyMasterDefinition {};
    QdxIndexInfo tableDefinition {};
    QdxIndexInfo sortDefinition {};
    QdxIndexInfo keywordDefinition {};
    bool network = false;
    bool backupFlag = false;
    int openMode = 1;
    int lastResult = 0;
    int lastErrorCode = 0;
    uint64_t failureCount = 0;
    uint64_t faultCount = 0;
    bool created = false;
    std::unique_ptr<BackupManager> backupManager;

    // The workspace was opened by this controller and then closed without a
    // failure, with nothing opened since: only then are its files a database
    // worth a backup copy.
    bool closedCleanly = false;
    // At start, the workspace folder was gone or empty and a complete backup
    // was restored in its place (or failed to be).
    bool restoreOfMissingWorkspaceTried = false;
    // A close of the workspace failed in this run: it is not opened again.
    bool closeFailed = false;
    // The open state was put back to what the library found at start,
    // because this run left the workspace unopened and untouched.
    bool openStateRestored = false;
    // This run wrote the open state 1. While it could not, a crash or a
    // failed close would leave the state the last run left (0), and the next
    // start would open files written part-way instead of restoring the
    // backup: the mark is tried again before each flush and close.
    bool openStateMarked = false;
    // The sort-key collation reads UTF-16 keys: it is installed only on the
    // indexes of a workspace whose texts are UTF-16 (a damaged header may
    // name another language, whose keys it would read past their end).
    // Unknown until a collated index needs it after an open.
    std::optional<bool> collationUsable;
    // The walks that hold the database lock.
    bool indexWalkHoldsLock = false;
    bool listWalkHoldsLock = false;

    JUCE_DECLARE_NON_COPYABLE(QdxController)
};
