#pragma once
// The schema-aware access object of one database.
//
// A QdxApplication knows the index names of the schema (QdxSchema.h) and
// turns track records into index operations of its QdxController: schema
// set-up, registration, reading a track back, look-ups by path, updating and
// deleting tracks, and the read-side lists (attribute values, keyword search,
// sorting, the row walk of MSC_MST). Log lines start with "QDX.APP->".
//
// Consistency
// - Registration, update and deletion hold the database lock for their whole
//   run, so that two threads never create the same attribute value twice
//   and a reader never sees half a track.
// - Each text attribute value lives in three places (master, _SRT,
//   _UNQ_SRT); a value is dropped from all three as soon as no track uses it,
//   also when a registration fails part-way.
// - Track ids that come from outside (the given id of an iTunes work
//   database, ids passed to update/delete) are checked: 0, ids at or beyond
//   kMaxTrackId (the size of the process-wide tables indexed by track id)
//   and, for a new track, ids already in use are refused.
// - The number of tracks is counted once and then kept up to date, so that
//   isDatabaseFull costs nothing per registration.
// - Nothing from the tag layer throws into this layer: the tag write of a
//   registration is fenced, and its failure is logged.
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class QdxApplication
{
public:
    using IdList = std::vector<uint32_t>;

    // Track ids must stay below this bound: the sort and the intersection
    // index process-wide tables directly by track id.
    static constexpr uint32_t kMaxTrackId = 1000000;

    // Free-space floors in bytes.
    static constexpr int64_t kFreeSpaceSmall = 104857600;  // volumes of at most 4 GiB
    static constexpr int64_t kFreeSpaceLarge = 524288000;  // larger volumes and the network

    // `controller` is not owned: its creator deletes this object first, then
    // closes and deletes the controller. A local database gets its schema
    // checked and completed (and the standard genres re-entered) here.
    QdxApplication(QdxController& controller, QdxDatabaseKind kind);
    ~QdxApplication() = default;

    QdxController& getController() const { return controller; }
    QdxDatabaseKind getKind() const { return kind; }

    //==========================================================================
    // Schema

    int64_t computeRequiredFreeSpace() const;
    int64_t getRequiredFreeSpace() const { return requiredFreeSpace; }

    int createVxIndexes();     // 0 / -1
    int createMasterIndexes(); // 0 / -1
    int createBrowseIndexes(); // 0 / -1
    int createSortIndexes();   // 0 / -1
    int createSearchIndex();   // 0 / -1
    void deleteAllIndexes();
    void cchSys();
    void synCch();

    //==========================================================================
    // Registration. Each returns the new track id, 0 when nothing was
    // registered (empty path, refused id, a failed insert: every insert that
    // had succeeded is undone then).

    // `givenId` is the MSC_MST key in an iTunes work database only.
    uint32_t registerTrack(const TrackTagInfo& record, uint32_t givenId = 0);
    // A record that holds only a full path.
    uint32_t registerTrackByPath(const TrackTagInfo& record);
    // An entry of a linked player's shared hotlist (playerId set).
    uint32_t registerPlayerTrack(const TrackTagInfo& record);

    // The id of a text in the master 2 to 9 (created when new); 0 for any
    // other master.
    uint32_t getOrCreateAttributeId(int masterId, const juce::String& text);
    // A new value: inserted into the master of sort index 41 to 48 and into
    // that collated sort index. 0 on failure.
    uint32_t insertAttributeValue(int sortId, const juce::String& text);

    bool addKeywords(uint32_t trackId, const TrackTagInfo& record);
    // Lower-cased title, genre, artist, album, comment, key, label and the
    // file name of the full path.
    static std::array<juce::String, 8> buildKeywordTexts(const TrackTagInfo& record);

    //==========================================================================
    // Reading one track

    TrackTagInfo getTrackRecord(uint32_t trackId);
    std::optional<TrackMasterRow> getTrackMasterRow(uint32_t trackId);
    uint32_t getTrackDuration(uint32_t trackId);
    juce::String getTrackFullPath(uint32_t trackId);
    uint32_t getMemoState(uint32_t trackId);
    uint32_t getTrackIsFile(uint32_t trackId);
    bool trackExists(uint32_t trackId);
    bool isDatabaseFull();
    // The number of tracks (rows of MSC_MST), counted once and kept.
    int getTrackCount();

    //==========================================================================
    // Look-ups by path

    uint32_t findTrackIdByPath(const juce::String& path);
    uint32_t findTrackIdByRecordPath(const TrackTagInfo& record);
    uint32_t findTrackIdByPathCollated(const juce::String& path);
    uint32_t findSameTrack(const TrackTagInfo& record);

    //==========================================================================
    // Paths, dates, durations

    juce::String getDatabasePath() const;
    juce::String getDatabaseDriveRoot() const;
    static juce::String getDriveRootOf(const juce::String& path);
    juce::String pathOnDatabaseDrive(const juce::String& path) const;
    static juce::String formatDate(uint32_t word);
    static juce::String formatDuration(uint32_t seconds);
    static uint32_t currentDateValue();

    bool isLoaded() const { return loaded; }
    void setLoaded(bool isLoaded) { loaded = isLoaded; }
    bool hasError() const { return controller.hasError(); }
    int getLastErrorCode() const { return controller.getLastErrorCode(); }
    void clearLastError() { controller.clearLastError(); }

    //==========================================================================
    // Updating and deleting. Ids without a track row are refused (false).
    // deleteTrack answers true when the track and every entry of it are
    // gone, false when one could not be removed.
    // updateTrack stores the whole change or, when a new entry cannot be
    // stored (an index is full or fails), none of it: false. It also answers
    // false, with the change stored, when an old entry could not be removed
    // or the keyword index did not open.

    bool updateTrack(uint32_t trackId, const TagChangeFlags& flags, const TrackTagInfo& record);
    // One field's new value (tables 21 to 28 and 30 to 33): the track filed
    // under it, its old entry removed, and newRow's word of the field set
    // (writing the row is the caller's). True when the track is filed under
    // the value, also when it had it already; false when it was refused or
    // the new entry could not be stored (newRow as it was), and, with the
    // change made, when the old entry could not be removed.
    bool updateAttribute(uint32_t trackId, int tableId, const juce::String& text, const TrackMasterRow& oldRow,
                         TrackMasterRow& newRow);
    bool removeFromAttributeTable(const TrackMasterRow& row, int tableId, uint32_t trackId);
    bool deleteTrack(uint32_t trackId);
    bool setMemoState(uint32_t trackId, uint32_t state);
    bool setTrackIsFile(uint32_t trackId, uint32_t flag);

    //==========================================================================
    // Lists, sorting, browsing, search

    int getIndexCount(int indexId);
    IdList getAllRowIds(int indexId);
    IdList getIndexKeys(int indexId);
    IdList getAttributeValues(int tableId);
    IdList getAttributeValueIds(int tableId, uint32_t value);
    juce::String searchMetadataIndex(int masterId, uint32_t key);
    IdList intersectIdLists(const IdList& first, const IdList& second);
    // Tracks whose keyword fields contain every word of the query (blanks
    // separate words; case does not matter). Bit j of `fieldMask` limits the
    // search to field j (0 title, 1 genre, 2 artist, 3 album, 4 comment,
    // 5 key, 6 label, 7 file name); 0 searches all eight.
    IdList searchKeyword(const juce::String& query, int fieldMask);
    IdList getSortedTrackIds(const IdList& ids, int sortId);
    IdList sortTrackIds(const IdList& ids, int tableId, int sortId);
    juce::StringArray getNonStandardGenres();

    // A walk over MSC_MST: it holds the database lock on the calling thread
    // from a successful openTrackIndex until closeCurrentIndex.
    bool openTrackIndex();
    std::optional<TrackMasterRow> readCurrentIndexRow(uint32_t key);
    void closeCurrentIndex();

private:
    enum class RegistrationMode
    {
        Tags,   // registerTrack
        Path,   // registerTrackByPath
        Player, // registerPlayerTrack
    };
    uint32_t registerTrackAs(const TrackTagInfo& record, uint32_t givenId, RegistrationMode mode);

    // Every row id filed under a text in a sort index (plain or collated).
    IdList rowIdsByText(const char* name, const juce::String& text);
    // The value id of a text in a value set, 0 when it has none; nothing
    // when a read of the look-up failed (the value may be there all the
    // same: making it anew would give the set the text twice).
    std::optional<uint32_t> findAttributeId(const QdxValueSet& set, const juce::String& text);
    // The text as the value of master 2 to 9 keeps it: trimmed of white space
    // at either end, except a folder (5) or a file name (9).
    static juce::String valueTextOf(int masterId, const juce::String& text);
    // The id of `value` (in the form its set keeps it) in its set, made when
    // the set does not hold it (`created` then true); 0 when the look-up or
    // the making failed (a look-up that failed may have missed the value, so
    // none is made then).
    uint32_t findOrCreateValue(const QdxValueSet& set, const juce::String& value, bool& created);
    // A value that its set does not hold yet (`value` trimmed as the set
    // keeps it): entered into the master and both sort indexes; 0 and nothing
    // left behind on failure.
    uint32_t createAttributeValue(const QdxValueSet& set, const juce::String& value);
    // Drops a value from its master and both sort indexes when no track of
    // its table uses it. `knownText`, when given, is the value's text as its
    // master holds it (saves reading it again).
    void dropValueIfUnused(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText = nullptr);
    // Drops a value that a registration or update made and then took back
    // after a failure, which no track row names, unless its table files a
    // track under it. A table the schema lacks (its set-up failed to create
    // it) files none: dropValueIfUnused cannot search it and would keep the
    // value for good, a value that no track uses.
    void dropCreatedValue(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText = nullptr);
    // Removes a value from its master and both sort indexes.
    void removeValue(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText);

    // Texts of a track by the id of the index that holds them: [1] the title
    // (MSC_TITLE), [2] to [9] the values of the masters GNR_MST to FNM_MST.
    using StoredTexts = std::array<juce::String, 10>;
    // The texts of a registered track as reading it back gives them (the
    // texts of its title and its value ids in `row`).
    StoredTexts readStoredTexts(uint32_t trackId, const TrackMasterRow& row);
    // The keyword entry of a track stored with these texts: what
    // buildKeywordTexts makes of the track read back.
    static std::array<juce::String, 8> keywordTextsOf(const StoredTexts& stored);
    // Removes a track row and its entries, the ones filed by text with the
    // texts given and its MEM_TBL entry under the memo state given; what
    // cannot be removed stays (a failed removal, or drop of a value no track
    // uses any more, is counted as a fault of the controller).
    void removeTrack(uint32_t trackId, const TrackMasterRow& row, const StoredTexts& stored, uint32_t memoState);
    // removeFromAttributeTable with the text of a text table's old value,
    // when known (nullptr: read when needed). False when the track's entry
    // could not be removed (nothing to remove counts as removed).
    bool removeTableEntry(const TrackMasterRow& row, int tableId, uint32_t trackId, const juce::String* valueText);
    // The track's row under the key in a table: false when it could not be
    // removed, true also when the table does not hold it.
    bool removeTableRow(const char* table, uint32_t key, uint32_t trackId);
    // One field's change of value in an update, made in steps (the track
    // filed under its new value beside the old one, the row rewritten, the
    // old entry removed) so that a failure can leave the track as it was.
    struct AttributeChange
    {
        int table = 0;
        uint32_t oldKey = 0;        // the row word before
        uint32_t newKey = 0;        // and after (oldKey: no change)
        bool createdValue = false;  // the new value was made for this change
        juce::String newText;       // a text value's text as its master keeps it
    };
    // Files the track under the value of `text` in the table beside its entry
    // under oldKey, making the value when its set lacks it. False, with
    // nothing left behind, when that cannot be stored.
    bool addAttributeEntry(uint32_t trackId, int tableId, const juce::String& text, uint32_t oldKey,
                           AttributeChange& change);
    // Takes back what addAttributeEntry filed (and the value it made).
    void takeBackAttributeEntry(uint32_t trackId, const AttributeChange& change);
    static bool isValidTrackId(uint32_t trackId) { return trackId != 0 && trackId < kMaxTrackId; }
    // Runs steps that must go through for the indexes to agree: the undo of
    // a change that failed, or the removals once a change is stored. When
    // one failed for another reason than that there was nothing to remove,
    // the change is left part-way through, and the controller is told
    // (noteIncompleteChange: the next start restores the backup). True when
    // every step went through.
    template <typename Steps> bool mustGoThrough(Steps&& steps)
    {
        const auto faultsBefore = controller.getFaultCount();
        steps();
        if (controller.getFaultCount() == faultsBefore)
            return true;
        controller.noteIncompleteChange();
        return false;
    }

    QdxController& controller;
    bool loaded = false;
    int64_t requiredFreeSpace = 0;
    QdxDatabaseKind kind;

    // Rows of MSC_MST; -1 until counted. Touched under the database lock.
    int trackCount = -1;

    JUCE_DECLARE_NON_COPYABLE(QdxApplication)
};
