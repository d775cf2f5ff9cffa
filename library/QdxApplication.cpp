// Schema set-up, registration, reading one track and the look-ups by path.
#include "library/QdxApplication.h"

#include "library/GlobalHelpers.h"
#include "platform/DebugOutput.h"
#include "platform/WindowsPaths.h"
#include "track/Id3Utility.h"
#include "track/TagManager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <set>

namespace
{
using Id = QdxIndexId;

void appLog(const juce::String& function, const juce::String& text)
{
    ordane::platform::writeDebugOutput("QDX.APP->" + function.paddedRight(' ', 17) + ": " + text);
}

void plainLog(const juce::String& text) { ordane::platform::writeDebugOutput(text); }

juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

const char* name(Id id) { return indexName(id); }

// The whole-number value of a text as registration reads it: its leading
// decimal number; negative values and texts without one give 0.
uint32_t textNumber(const juce::String& text)
{
    const auto value = text.trim().getLargeIntValue();
    if (value <= 0)
        return 0;
    return static_cast<uint32_t>(std::min<juce::int64>(value, 0xFFFFFFFELL));
}

// The master of a collated value sort index, 0 for other ids.
int masterOfSortIndex(int sortId)
{
    switch (sortId)
    {
        case 41: return 3;
        case 42: return 4;
        case 43: return 2;
        case 44: return 6;
        case 45: return 7;
        case 46: return 5;
        case 47: return 8;
        case 48: return 9;
        default: return 0;
    }
}

std::optional<QdxValueSet> valueSetOf(int master)
{
    if (master < 2 || master > 9)
        return std::nullopt;
    return valueSetOfMaster(static_cast<Id>(master));
}

// The number of distinct pairs (text, row id 1) that the standard genre
// names, as written and lower-cased, make in GNR_UNQ_USR_SRT.
int standardGenrePairCount()
{
    static const int count = [] {
        std::set<juce::String> texts;
        for (int i = 0; i < id3GenreCount; ++i)
        {
            const auto genre = utf8(id3GenreNames[i]);
            texts.insert(genre);
            texts.insert(genre.toLowerCase());
        }
        return static_cast<int>(texts.size());
    }();
    return count;
}

// A value created during one registration, dropped again when the
// registration fails.
struct CreatedValue
{
    QdxValueSet set;
    uint32_t id;
};

// The attribute tables a registration files the track in, in their order,
// each with the word of the track's row that holds its key: worked out once.
const std::vector<std::pair<Id, int>>& tableRowWords()
{
    static const std::vector<std::pair<Id, int>> tables = [] {
        std::vector<std::pair<Id, int>> result;
        for (const auto t : { Id::CMM_TBL, Id::MSK_TBL, Id::GNR_TBL, Id::ART_TBL, Id::ALB_TBL, Id::PTH_TBL, Id::BTR_TBL,
                              Id::FNM_TBL, Id::LBL_TBL, Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL, Id::BPM_TBL, Id::PBC_TBL,
                              Id::RYR_TBL })
        {
            int word = 0;
            for (int w = 0; w < TrackMasterRow::kWordCount; ++w)
                if (attributeTableOfRowWord(w) == t)
                    word = w;
            result.emplace_back(t, word);
        }
        return result;
    }();
    return tables;
}

// Whether a look-up by the key of a text may find other texts as well
// (keyMayMatchLongerTexts: a key of 255 UTF-16 units or more). Each unit
// takes at least one byte of UTF-8, so a text of fewer than 255 bytes never
// has one (sizeInBytes counts the terminator), and only longer ones are
// encoded to tell.
bool keyMayMatchOtherTexts(const juce::String& text)
{
    return text.getCharPointer().sizeInBytes() > 255 && keyMayMatchLongerTexts(encodeTextKey(text));
}
} // namespace

//==============================================================================
// Construction and schema

QdxApplication::QdxApplication(QdxController& c, QdxDatabaseKind k) : controller(c), kind(k)
{
    requiredFreeSpace = computeRequiredFreeSpace();
    if (!controller.isNetwork())
    {
        createVxIndexes();
        cchSys();
    }
}

int64_t QdxApplication::computeRequiredFreeSpace() const
{
    if (controller.isNetwork())
        return kFreeSpaceLarge;
    const auto path = controller.getPath();
    const juce::File folder = juce::File::isAbsolutePath(path) ? juce::File(path)
                                                               : ordane::platform::fileFromPathText(path);
    // The volume is asked through the nearest folder that exists.
    auto probe = folder;
    while (!probe.exists() && probe.getParentDirectory() != probe)
        probe = probe.getParentDirectory();
    const auto total = probe.getVolumeTotalSize();
    constexpr juce::int64 fourGiB = 4LL * 1024 * 1024 * 1024;
    return total <= fourGiB ? kFreeSpaceSmall : kFreeSpaceLarge;
}

int QdxApplication::createVxIndexes()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    trackCount = -1;
    // One catalogue listing answers whether each index exists.
    controller.rememberCatalogue();
    // All four run, also after a failure.
    const int masters = createMasterIndexes();
    const int browse = createBrowseIndexes();
    const int sorts = createSortIndexes();
    const int search = createSearchIndex();
    controller.forgetCatalogue();
    if (masters == 0 && browse == 0 && sorts == 0 && search == 0)
    {
        appLog("createVxIndexes", utf8("DB用QDXインデックスを生成"));
        return 0;
    }
    appLog("createVxIndexes", utf8("DB用QDXインデックスの生成に失敗"));
    return -1;
}

int QdxApplication::createMasterIndexes()
{
    bool ok = true;
    const int main = kind == QdxDatabaseKind::ITunesWork ? controller.createKeyMasterIndex(name(Id::MSC_MST))
                                                         : controller.createMTreeIndex(name(Id::MSC_MST));
    ok &= main == 0;
    for (const auto id : { Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE })
        ok &= controller.createKeyMasterIndex(name(id)) == 0;
    for (const auto id : { Id::GNR_MST, Id::ART_MST, Id::ALB_MST, Id::PTH_MST, Id::CMM_MST, Id::MSK_MST, Id::FNM_MST,
                           Id::LBL_MST })
        ok &= controller.createMTreeIndex(name(id)) == 0;
    if (ok)
        return 0;
    plainLog(utf8("qdx_appli:マスターインデックス生成に失敗"));
    return -1;
}

int QdxApplication::createBrowseIndexes()
{
    bool ok = true;
    for (const auto id : { Id::PTH_TBL, Id::CMM_TBL, Id::MSK_TBL, Id::GNR_TBL, Id::ART_TBL, Id::ALB_TBL, Id::BPM_TBL,
                           Id::PBC_TBL, Id::RYR_TBL, Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL, Id::FNM_TBL, Id::MEM_TBL,
                           Id::LBL_TBL, Id::BTR_TBL })
        ok &= controller.createBTreeIndex(name(id), false) == 0;
    if (ok)
        return 0;
    plainLog(utf8("qdx_appli:ブラウズインデックス生成に失敗"));
    return -1;
}

namespace
{
const Id kSortIndexOrder[] = { Id::TTL_SRT,     Id::GNRSRT,      Id::ART_SRT,     Id::ALB_SRT,     Id::CMM_SRT,
                               Id::MSK_SRT,     Id::PTH_SRT,     Id::LBL_SRT,     Id::FNM_SRT,     Id::FPT_SRT,
                               Id::TTL_UNQ_SRT, Id::GNR_UNQ_SRT, Id::ART_UNQ_SRT, Id::ALB_UNQ_SRT, Id::CMM_UNQ_SRT,
                               Id::MSK_UNQ_SRT, Id::PTH_UNQ_SRT, Id::LBL_UNQ_SRT, Id::FNM_UNQ_SRT };
}

int QdxApplication::createSortIndexes()
{
    bool ok = true;
    for (const auto id : kSortIndexOrder)
        ok &= controller.createBTreeIndex(name(id), true) == 0;
    const bool genresExisted = controller.indexExists(GNR_UNQ_USR_SRT);
    if (controller.createBTreeIndex(GNR_UNQ_USR_SRT, true) == 0)
    {
        // Entered when the index is new, and again whenever it holds fewer
        // pairs than the standard names make (an earlier set-up whose
        // inserts failed); a pair already present is refused by the index as
        // a duplicate and changes nothing. A complete index is left alone.
        if (!genresExisted || controller.countAll(GNR_UNQ_USR_SRT) < standardGenrePairCount())
        {
            for (int i = 0; i < id3GenreCount; ++i)
            {
                const auto genre = utf8(id3GenreNames[i]);
                controller.insertKey(GNR_UNQ_USR_SRT, genre, 1);
                controller.insertKey(GNR_UNQ_USR_SRT, genre.toLowerCase(), 1);
            }
        }
    }
    else
    {
        ok = false;
    }
    if (ok)
        return 0;
    plainLog(utf8("qdx_appli:ソートインデックス生成に失敗"));
    return -1;
}

int QdxApplication::createSearchIndex()
{
    if (controller.createKeywordIndex(KEY_SCH) == 0)
        return 0;
    plainLog(utf8("qdx_appli:サーチインデックス生成に失敗"));
    return -1;
}

void QdxApplication::deleteAllIndexes()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    trackCount = -1;
    for (const auto id : { Id::MSC_MST, Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE, Id::GNR_MST, Id::ART_MST,
                           Id::ALB_MST, Id::PTH_MST, Id::CMM_MST, Id::MSK_MST, Id::FNM_MST, Id::LBL_MST, Id::PTH_TBL,
                           Id::CMM_TBL, Id::MSK_TBL, Id::GNR_TBL, Id::ART_TBL, Id::ALB_TBL, Id::BPM_TBL, Id::PBC_TBL,
                           Id::RYR_TBL, Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL, Id::FNM_TBL, Id::MEM_TBL, Id::LBL_TBL,
                           Id::BTR_TBL })
        controller.dropIndex(name(id));
    for (const auto id : kSortIndexOrder)
        controller.dropIndex(name(id));
    controller.dropIndex(GNR_UNQ_USR_SRT);
    controller.dropIndex(KEY_SCH);
}

void QdxApplication::cchSys()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    appLog("cchSys", utf8("データベース確立用DB Close & Open"));
    trackCount = -1;
    controller.reopenWorkspace();
}

void QdxApplication::synCch()
{
    if (!syncsCache(kind))
        return;
    appLog("synCch", utf8("物理DBファイルに同期"));
    controller.syncCache();
}

//==============================================================================
// Attribute values

QdxApplication::IdList QdxApplication::rowIdsByText(const char* indexName, const juce::String& text)
{
    // The controller installs the collation whenever it opens a collated
    // index, so one walk serves both kinds of sort index.
    return controller.getRowIdsByText(indexName, text);
}

std::optional<uint32_t> QdxApplication::findAttributeId(const QdxValueSet& set, const juce::String& text)
{
    const auto uniqueName = indexName(set.uniqueSort);
    const auto failuresBefore = controller.getFailureCount();
    const auto found = [&]() -> uint32_t {
        if (!keyMayMatchOtherTexts(text))
            return controller.findFirstRowIdByText(uniqueName, text);
        // A key as long as the index keeps matches every value sharing those
        // units: the master holds the whole text that decides, as it reads
        // back (the text's key was encoded the same way).
        const auto wanted = storedTextForm(text);
        for (const auto id : rowIdsByText(uniqueName, text))
            if (controller.readMasterText(indexName(set.master), id) == wanted)
                return id;
        return 0;
    }();
    if (found == 0 && controller.getFailureCount() != failuresBefore)
        return std::nullopt;
    return found;
}

juce::String QdxApplication::valueTextOf(int masterId, const juce::String& text)
{
    // A folder or a file name is kept as given: blanks at either end are part
    // of the path.
    return (masterId == 5 || masterId == 9) ? text : text.trim();
}

uint32_t QdxApplication::findOrCreateValue(const QdxValueSet& set, const juce::String& value, bool& created)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    created = false;
    const auto found = findAttributeId(set, value);
    if (!found)
        return 0; // the look-up failed: making the value could make it twice
    if (*found != 0)
        return *found;
    // Not there (and nothing can add it while the lock is held): made
    // without a second look-up.
    const auto id = createAttributeValue(set, value);
    created = id != 0;
    return id;
}

uint32_t QdxApplication::getOrCreateAttributeId(int masterId, const juce::String& text)
{
    const auto set = valueSetOf(masterId);
    if (!set)
        return 0;
    bool created = false;
    return findOrCreateValue(*set, valueTextOf(masterId, text), created);
}

uint32_t QdxApplication::createAttributeValue(const QdxValueSet& set, const juce::String& value)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto id = insertAttributeValue(static_cast<int>(set.uniqueSort) - 13, value);
    if (id != 0 && !controller.insertKey(indexName(set.uniqueSort), value, id))
    {
        // A value that cannot be found again would be made anew by every
        // registration: take it back.
        mustGoThrough([&] {
            controller.deleteSortRowId(indexName(set.sort), id);
            controller.deleteKey(indexName(set.master), id);
        });
        return 0;
    }
    return id;
}

uint32_t QdxApplication::insertAttributeValue(int sortId, const juce::String& text)
{
    const int master = masterOfSortIndex(sortId);
    if (master == 0)
        return 0;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto key = controller.insertSerialText(indexName(master), text);
    if (key <= 0 || key > 0xFFFFFFFFLL)
        return 0;
    const auto id = static_cast<uint32_t>(key);
    if (!controller.insertSortKey(indexName(sortId), text, id))
    {
        mustGoThrough([&] { controller.deleteKey(indexName(master), id); });
        return 0;
    }
    return id;
}

void QdxApplication::dropValueIfUnused(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText)
{
    if (valueId == 0 || controller.mayHaveRowsWithKey(indexName(set.table), valueId))
        return;
    removeValue(set, valueId, knownText);
}

void QdxApplication::dropCreatedValue(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText)
{
    const auto table = indexName(set.table);
    if (valueId == 0 || (controller.mayHaveRowsWithKey(table, valueId) && !controller.indexIsMissing(table)))
        return;
    removeValue(set, valueId, knownText);
}

void QdxApplication::removeValue(const QdxValueSet& set, uint32_t valueId, const juce::String* knownText)
{
    // The value's entries are removed by their text and id (a keyed delete);
    // the controller falls back to a walk when the text does not find them.
    const auto text = knownText != nullptr ? *knownText : controller.readMasterText(indexName(set.master), valueId);
    controller.deleteSortKey(indexName(set.sort), text, valueId);
    controller.deleteTextKey(indexName(set.uniqueSort), text, valueId);
    controller.deleteKey(indexName(set.master), valueId);
}

//==============================================================================
// Keywords

std::array<juce::String, 8> QdxApplication::buildKeywordTexts(const TrackTagInfo& record)
{
    juce::String folder, fileName;
    splitPath(record.fullPath, folder, fileName);
    return { lowerCaseText(record.title),   lowerCaseText(record.genre), lowerCaseText(record.artist),
             lowerCaseText(record.album),   lowerCaseText(record.comment), lowerCaseText(record.key),
             lowerCaseText(record.label),   lowerCaseText(fileName) };
}

std::array<juce::String, 8> QdxApplication::keywordTextsOf(const StoredTexts& stored)
{
    // The full path reads back as the folder followed by the file name, every
    // "/" turned into a backslash; a drive a target database puts in front
    // changes nothing after the last separator, which is all the entry takes
    // from it. A file name without separators after a folder that is empty
    // or ends in one is that part by itself.
    const auto& storedFolder = stored[5];
    const auto& storedName = stored[9];
    juce::String fileName;
    const auto endsInSeparator = [](const juce::String& text) {
        const auto last = text.getLastCharacter();
        return last == '\\' || last == '/';
    };
    if (!storedName.containsChar('\\') && !storedName.containsChar('/')
        && (storedFolder.isEmpty() || endsInSeparator(storedFolder)))
    {
        fileName = storedName;
    }
    else
    {
        juce::String folder;
        splitPath(slashesToBackslashes(storedFolder + storedName), folder, fileName);
    }
    return { lowerCaseText(stored[1]), lowerCaseText(stored[2]), lowerCaseText(stored[3]), lowerCaseText(stored[4]),
             lowerCaseText(stored[6]), lowerCaseText(stored[7]), lowerCaseText(stored[8]), lowerCaseText(fileName) };
}

bool QdxApplication::addKeywords(uint32_t trackId, const TrackTagInfo& record)
{
    return controller.insertKeywords(KEY_SCH, buildKeywordTexts(record), trackId);
}

//==============================================================================
// Registration

uint32_t QdxApplication::registerTrack(const TrackTagInfo& record, uint32_t givenId)
{
    return registerTrackAs(record, givenId, RegistrationMode::Tags);
}

uint32_t QdxApplication::registerTrackByPath(const TrackTagInfo& record)
{
    return registerTrackAs(record, 0, RegistrationMode::Path);
}

uint32_t QdxApplication::registerPlayerTrack(const TrackTagInfo& record)
{
    return registerTrackAs(record, 0, RegistrationMode::Player);
}

uint32_t QdxApplication::registerTrackAs(const TrackTagInfo& record, uint32_t givenId, RegistrationMode mode)
{
    if (record.fullPath.isEmpty())
    {
        appLog("registerTrack", "no path: not registered");
        return 0;
    }
    const bool keyedMaster = kind == QdxDatabaseKind::ITunesWork && mode == RegistrationMode::Tags;
    if (kind == QdxDatabaseKind::ITunesWork && !keyedMaster)
    {
        // The iTunes work database files its tracks under the ids the import
        // gives; a path-only or player track has none to give.
        appLog("registerTrack", "path-only and player tracks have no id in an iTunes work database: not registered");
        return 0;
    }

    juce::String titleForTag; // a title made from the file name, to be written into the file
    uint32_t trackId = 0;
    {
        const juce::ScopedLock sl(QdxController::getDatabaseLock());
        if (keyedMaster && (!isValidTrackId(givenId) || trackExists(givenId)))
        {
            appLog("registerTrack", "track id " + juce::String(givenId) + " refused");
            return 0;
        }

        controller.setOpenModeExclusive();

        juce::String folder, fileName;
        splitPath(record.fullPath, folder, fileName);
        auto storedPath = record.fullPath; // the full path as FPT_SRT keeps it
        const bool dropDrive = (mode == RegistrationMode::Tags && kind == QdxDatabaseKind::Target)
                         || mode == RegistrationMode::Path;
        if (dropDrive)
        {
            folder = pathWithoutDrive(folder);
            storedPath = pathWithoutDrive(storedPath);
        }
        if (mode == RegistrationMode::Player)
            folder = juce::String(record.playerId) + ":" + folder;

        std::vector<CreatedValue> created;
        StoredTexts storedValue; // by master: the text as its master keeps it
        auto valueId = [&](int master, const juce::String& text) {
            const auto set = *valueSetOf(master);
            const auto& value = storedValue[static_cast<size_t>(master)] = valueTextOf(master, text);
            bool made = false;
            const auto id = findOrCreateValue(set, value, made); // 0 fails the registration
            if (made)
                created.push_back({ set, id });
            return id;
        };

        TrackMasterRow row;
        row[TrackMasterRow::ArtistId] = valueId(3, record.artist);
        row[TrackMasterRow::AlbumId] = valueId(4, record.album);
        row[TrackMasterRow::GenreId] = valueId(2, record.genre);
        row[TrackMasterRow::CommentId] = valueId(6, record.comment);
        row[TrackMasterRow::KeyId] = valueId(7, mode == RegistrationMode::Tags ? record.key : juce::String());
        row[TrackMasterRow::FolderId] = valueId(5, folder);
        row[TrackMasterRow::FileNameId] = valueId(9, fileName);
        row[TrackMasterRow::LabelId] = valueId(8, record.label);

        row.setNumber(TrackMasterRow::Bpm, record.bpm.isNotEmpty() ? textNumber(record.bpm) : 0);
        row.setNumber(TrackMasterRow::PlaybackCount, 0);
        row.setNumber(TrackMasterRow::Year,
                      mode == RegistrationMode::Tags && record.year.isNotEmpty() ? textNumber(record.year) : 0);
        row[TrackMasterRow::DateAdded] = currentDateValue();
        row.setNumber(TrackMasterRow::Duration, 0);
        row.setNumber(TrackMasterRow::TrackNumber, mode == RegistrationMode::Tags ? textNumber(record.trackNumber) : 0);
        row.setNumber(TrackMasterRow::BitRate, 0);

        // Every text attribute needs its value id (the empty text has one too).
        bool ok = true;
        for (const auto& set : valueSets())
            ok &= row.words[static_cast<size_t>(set.rowWord)] != 0;

        const auto bytes = row.toBytes();
        if (ok)
        {
            if (keyedMaster)
            {
                trackId = controller.insertKeyedRecord(name(Id::MSC_MST), givenId, bytes.data(),
                                                       static_cast<int>(bytes.size()));
            }
            else
            {
                const auto key = controller.insertSerialRecord(name(Id::MSC_MST), bytes.data(),
                                                               static_cast<int>(bytes.size()));
                trackId = key > 0 && key <= 0xFFFFFFFFLL ? static_cast<uint32_t>(key) : 0;
                if (trackId != 0 && !isValidTrackId(trackId))
                {
                    // Beyond the tables indexed by track id.
                    const auto beyond = trackId;
                    mustGoThrough([&] { controller.deleteKey(name(Id::MSC_MST), beyond); });
                    appLog("registerTrack", "track id " + juce::String(trackId) + " beyond the id tables");
                    trackId = 0;
                }
            }
        }

        if (trackId == 0)
        {
            // No track row and no table entry went in, and the lock kept
            // every other caller out: nothing files a track under the values
            // made here, and they go without asking their tables (which may
            // not read) and by the texts they were made with (their masters
            // may not read either).
            mustGoThrough([&] {
                for (const auto& v : created)
                {
                    const auto text = storedTextForm(storedValue[static_cast<size_t>(v.set.master)]);
                    removeValue(v.set, v.id, &text);
                }
            });
            controller.setOpenModeShared();
            appLog("registerTrack", "not registered: " + record.fullPath);
            return 0;
        }
        if (trackCount >= 0)
            ++trackCount;

        juce::String title = record.title;
        if (mode == RegistrationMode::Path || (mode != RegistrationMode::Tags && title.isEmpty()))
            title = textBeforeLastDot(fileName);
        else if (mode == RegistrationMode::Tags && title.isEmpty())
            title = titleForTag = textBeforeLastDot(fileName);

        const uint32_t memoState = mode == RegistrationMode::Tags ? 1 : 2;
        ok &= controller.insertKeyedText(name(Id::MSC_TITLE), trackId, title);
        ok &= controller.insertKeyedNumber(name(Id::MSC_MEMO), trackId, memoState);
        ok &= controller.insertTableRow(name(Id::MEM_TBL), memoState, trackId);
        ok &= controller.insertKeyedNumber(name(Id::MSC_ISFILE), trackId, 1);

        for (const auto& [t, word] : tableRowWords())
            ok &= controller.insertTableRow(name(t), row.words[static_cast<size_t>(word)], trackId);

        ok &= controller.insertSortKey(name(Id::TTL_SRT), title, trackId);
        ok &= controller.insertKey(name(Id::TTL_UNQ_SRT), title, trackId);
        ok &= controller.insertKey(name(Id::FPT_SRT), backslashesToSlashes(storedPath), trackId);
        // The keyword entry is built from the track as stored (trimmed values,
        // the title it got, the key it kept), the same texts that an update or
        // a deletion builds to remove it again; an entry built from the
        // record as received could never be removed and would keep answering
        // searches for an id that a later track may take over. While every
        // insert has succeeded, the stored texts are known here without
        // reading the track back; after a failure they are read, since the
        // undo removes the entry by what reads back.
        // (Characters that UTF-16 cannot hold read back as U+FFFD, and the
        // keyword keys are encoded the same way, so the entry is the same.)
        if (ok)
        {
            storedValue[1] = title;
            ok &= controller.insertKeywords(KEY_SCH, keywordTextsOf(storedValue), trackId);
        }
        else
        {
            ok &= addKeywords(trackId, getTrackRecord(trackId));
        }

        controller.setOpenModeShared();
        if (!ok)
        {
            // Half a track is worse than none: take back what went in.
            appLog("registerTrack", "registration failed, undone: " + record.fullPath);
            // Its MEM_TBL entry goes by the state it went in with: MSC_MEMO,
            // which a deletion reads it from, may not hold it.
            mustGoThrough([&] {
                if (const auto stored = getTrackMasterRow(trackId))
                {
                    controller.setOpenModeExclusive();
                    removeTrack(trackId, *stored, readStoredTexts(trackId, *stored), memoState);
                    controller.setOpenModeShared();
                }
                else
                {
                    appLog("registerTrack", "track " + juce::String(trackId) + " to take back does not read");
                }
                // The deletion keeps a value whose table it cannot search; one
                // made for this track alone goes once the track is gone.
                if (!trackExists(trackId))
                    for (const auto& v : created)
                        if (controller.recordExists(indexName(v.set.master), v.id))
                            dropCreatedValue(v.set, v.id);
            });
            return 0;
        }
    }

    if (titleForTag.isNotEmpty())
    {
        // The tag layer reports failures by its result; it is fenced all the
        // same, so that a fault in a tag writer never reaches the database.
        try
        {
            TagManager tags;
            TrackTagInfo withTitle = record;
            withTitle.title = titleForTag;
            TagChangeFlags flags;
            flags[TagChangeIndex::title] = 1;
            const auto file = ordane::platform::fileFromPathText(record.fullPath);
            if (!tags.writeTag(file.getFullPathName(), withTitle, flags))
                appLog("registerTrack", "title not written into the file: " + record.fullPath);
        }
        catch (const std::exception& e)
        {
            appLog("registerTrack", "title not written into the file: " + record.fullPath + " (" + e.what() + ")");
        }
        catch (...)
        {
            appLog("registerTrack", "title not written into the file: " + record.fullPath);
        }
    }
    return trackId;
}

//==============================================================================
// Reading one track

std::optional<TrackMasterRow> QdxApplication::getTrackMasterRow(uint32_t trackId)
{
    if (trackId == 0)
        return std::nullopt;
    const auto block = controller.readMasterRecord(name(Id::MSC_MST), trackId);
    return TrackMasterRow::fromBytes(block.getData(), block.getSize());
}

TrackTagInfo QdxApplication::getTrackRecord(uint32_t trackId)
{
    TrackTagInfo record;
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    // A text whose read failed would read as an empty one: the record would
    // show the track without it, and saving it back would store that.
    const auto failuresBefore = controller.getFailureCount();
    const auto row = getTrackMasterRow(trackId);
    if (!row)
        return record;
    auto numberText = [&row](TrackMasterRow::Word w) {
        const auto n = row->number(w);
        return n == 0 ? juce::String() : juce::String(n);
    };
    record.title = controller.readMasterText(name(Id::MSC_TITLE), trackId);
    const auto fileName = controller.readMasterText(name(Id::FNM_MST), (*row)[TrackMasterRow::FileNameId]);
    record.genre = controller.readMasterText(name(Id::GNR_MST), (*row)[TrackMasterRow::GenreId]);
    record.artist = controller.readMasterText(name(Id::ART_MST), (*row)[TrackMasterRow::ArtistId]);
    record.album = controller.readMasterText(name(Id::ALB_MST), (*row)[TrackMasterRow::AlbumId]);
    record.comment = controller.readMasterText(name(Id::CMM_MST), (*row)[TrackMasterRow::CommentId]);
    record.key = controller.readMasterText(name(Id::MSK_MST), (*row)[TrackMasterRow::KeyId]);
    record.label = controller.readMasterText(name(Id::LBL_MST), (*row)[TrackMasterRow::LabelId]);
    record.bpm = numberText(TrackMasterRow::Bpm);
    record.year = numberText(TrackMasterRow::Year);
    record.playCount = numberText(TrackMasterRow::PlaybackCount);
    record.trackNumber = numberText(TrackMasterRow::TrackNumber);
    record.bitRate = numberText(TrackMasterRow::BitRate);
    record.dateAdded = formatDate((*row)[TrackMasterRow::DateAdded]);
    record.duration = formatDuration(row->number(TrackMasterRow::Duration));
    const auto folder = controller.readMasterText(name(Id::PTH_MST), (*row)[TrackMasterRow::FolderId]);
    auto path = slashesToBackslashes(folder + fileName);
    if (kind == QdxDatabaseKind::Target)
        path = controller.getDrive() + "\\" + path;
    record.fullPath = path;
    record.trackId = static_cast<int32_t>(trackId);
    if (controller.getFailureCount() != failuresBefore)
        return {};
    return record;
}

uint32_t QdxApplication::getTrackDuration(uint32_t trackId)
{
    const auto row = getTrackMasterRow(trackId);
    return row ? row->number(TrackMasterRow::Duration) : 0;
}

juce::String QdxApplication::getTrackFullPath(uint32_t trackId)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    // Half a path (the folder or the file name whose read failed left out)
    // would name another file.
    const auto failuresBefore = controller.getFailureCount();
    const auto row = getTrackMasterRow(trackId);
    if (!row)
        return {};
    auto path = controller.readMasterText(name(Id::PTH_MST), (*row)[TrackMasterRow::FolderId])
                + controller.readMasterText(name(Id::FNM_MST), (*row)[TrackMasterRow::FileNameId]);
    if (controller.getFailureCount() != failuresBefore)
        return {};
    if (kind == QdxDatabaseKind::Target)
        path = controller.getDrive() + "\\" + path;
    return path;
}

uint32_t QdxApplication::getMemoState(uint32_t trackId)
{
    return trackId == 0 ? 0 : controller.readNumber(name(Id::MSC_MEMO), trackId);
}

uint32_t QdxApplication::getTrackIsFile(uint32_t trackId)
{
    return trackId == 0 ? 0 : controller.readNumber(name(Id::MSC_ISFILE), trackId);
}

bool QdxApplication::trackExists(uint32_t trackId)
{
    return trackId != 0 && controller.recordExists(name(Id::MSC_MST), trackId);
}

int QdxApplication::getTrackCount()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    if (trackCount < 0)
    {
        if (!controller.hasWorkspace() || !controller.indexExists(name(Id::MSC_MST)))
            return 0; // counted once there is something to count
        // A count whose reads failed is no count: kept, it would stay wrong
        // for the rest of the session (and the registrations would add to
        // it). It is counted again next time.
        const auto failuresBefore = controller.getFailureCount();
        const int counted = controller.countAll(name(Id::MSC_MST));
        if (controller.getFailureCount() != failuresBefore)
            return 0;
        trackCount = counted;
    }
    return trackCount;
}

bool QdxApplication::isDatabaseFull()
{
    const int limit = trackLimit(kind);
    return limit > 0 && getTrackCount() >= limit;
}

//==============================================================================
// Look-ups by path

uint32_t QdxApplication::findTrackIdByPath(const juce::String& path)
{
    const auto slashed = backslashesToSlashes(path);
    if (!keyMayMatchOtherTexts(slashed))
        return controller.findFirstRowIdByText(name(Id::FPT_SRT), slashed);
    // A key as long as the index keeps finds every path sharing those units;
    // the track's own path decides, compared as it reads back (the key was
    // encoded alike).
    const auto wanted = storedTextForm(slashed);
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    for (const auto id : rowIdsByText(name(Id::FPT_SRT), slashed))
    {
        auto stored = getTrackFullPath(id);
        if (kind == QdxDatabaseKind::Target)
            stored = pathWithoutDrive(stored);
        if (backslashesToSlashes(stored) == wanted)
            return id;
        // A player's track keeps its player number in front of the folder
        // ("3:E:\..."), not in its full path.
        const int colon = stored.indexOfChar(':');
        if (colon > 0 && stored.substring(0, colon).containsOnly("0123456789")
            && backslashesToSlashes(stored.substring(colon + 1)) == wanted)
            return id;
    }
    return 0;
}

uint32_t QdxApplication::findTrackIdByRecordPath(const TrackTagInfo& record)
{
    return findTrackIdByPath(record.fullPath);
}

uint32_t QdxApplication::findTrackIdByPathCollated(const juce::String& path)
{
    return controller.findFirstRowIdByCollatedText(name(Id::FPT_SRT), path);
}

uint32_t QdxApplication::findSameTrack(const TrackTagInfo& record)
{
    const auto slashed = backslashesToSlashes(record.fullPath);
    plainLog(utf8("比較パス ") + slashed);
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    const auto id = findTrackIdByPath(slashed);
    if (id == 0)
        return 0;
    return hasSameTags(getTrackRecord(id), record) ? id : 0;
}

//==============================================================================
// Paths, dates, durations

juce::String QdxApplication::getDatabasePath() const { return controller.getPath().dropLastCharacters(8); }

juce::String QdxApplication::getDatabaseDriveRoot() const
{
    const auto folder = getDatabasePath();
    const int slash = folder.indexOfChar('\\');
    if (slash >= 0)
        return folder.substring(0, slash + 1);
    const auto drive = controller.getDrive();
    return drive.isEmpty() ? juce::String() : drive + "\\";
}

juce::String QdxApplication::getDriveRootOf(const juce::String& path)
{
    const int slash = path.indexOfChar('\\');
    return slash < 0 ? juce::String() : path.substring(0, slash + 1);
}

juce::String QdxApplication::pathOnDatabaseDrive(const juce::String& path) const
{
    const int slash = path.indexOfChar('\\');
    return getDatabaseDriveRoot() + (slash < 0 ? path : path.substring(slash + 1));
}

juce::String QdxApplication::formatDate(uint32_t word)
{
    return juce::String(word >> 16) + "/" + juce::String(((word >> 8) & 255) + 1) + "/" + juce::String(word & 255);
}

juce::String QdxApplication::formatDuration(uint32_t s)
{
    if (s == 0)
        return {};
    const auto hours = s / 3600;
    const auto minutes = (s % 3600) / 60;
    const auto seconds = s % 60;
    juce::String text;
    if (hours != 0)
        text << juce::String(hours) << ":" << juce::String(minutes).paddedLeft('0', 2);
    else
        text << juce::String(minutes);
    text << ":" << juce::String(seconds).paddedLeft('0', 2);
    return text;
}

uint32_t QdxApplication::currentDateValue()
{
    // One conversion to local time for all three parts (and no chance of
    // taking them from two sides of midnight).
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr)
    {
        const auto time = juce::Time::getCurrentTime();
        return encodeDateAdded(time.getYear(), time.getMonth() + 1, time.getDayOfMonth());
    }
    return encodeDateAdded(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}
