// Opens a library database whose files were overwritten in places by the
// fuzz input and runs the library's reads over it: every track record, the
// counts, the attribute values and their tracks, the keyword search, the
// orders of the sort indexes and attributes, the look-ups by path and the
// row walk of MSC_MST; then, when the input asks for it, one update or one
// deletion, and the close.
//
// A library database of some 30 tracks (texts in several scripts, several
// sharing their artist, album or genre) is built once through the library
// code and closed; each input starts again from a copy of its files. The
// input is one byte of action, then a list of patches:
//   byte 0      action: bit 0 update a track, bit 1 delete a track (the
//               update comes first), bits 2-7 pick the track
// and for each patch:
//   byte 0      target: the file (modulo the number of files); file 0's
//               first kHeaderBytes bytes are written only when the top four
//               bits are all set, so that most inputs get past the open
//   bytes 1-2   block number (of kBlockSize bytes), little-endian
//   bytes 3-4   offset within the block, little-endian
//   byte 5      length n
//   n bytes     the bytes written there
// Offsets are taken modulo the file's length; a patch does not grow a file.
//
// The workspace is opened without the backup logic, so that nothing is
// restored or moved aside: an input whose workspace does not open at all
// ends there (that open is fuzz_workspace_open's concern).
#include "tuning.h"

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "tests/support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace
{
using Id = QdxIndexId;
using IdList = QdxApplication::IdList;

constexpr size_t kBlockSize = 16384;
constexpr size_t kHeaderBytes = 512;

using qdxtest::StoredFile;

std::string root;        // drive C
std::string folder;      // the workspace folder
std::vector<StoredFile> files;
std::vector<TrackTagInfo> tracks; // as registered
uint32_t highestId = 0;

juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

constexpr int id(Id i) { return static_cast<int>(i); }

std::unique_ptr<QdxController> openController()
{
    return std::make_unique<QdxController>(juce::String(folder) + "/", false, false);
}

void closeAll(std::unique_ptr<QdxApplication>& app, std::unique_ptr<QdxController>& controller)
{
    app.reset();
    if (controller) controller->closeWorkspace();
    controller.reset();
}

TrackTagInfo makeTrack(int i)
{
    static const char* const titles[] = { "Night Drive", "été indien", "夜明けの歌", "ночь и день", "νύχτα",
                                          "Love & Mix", "Ärger", "さくら", "사랑해", "أغنية", "🎵 tune" };
    static const char* const artists[] = { "The Band", "Élodie", "山田太郎", "Группа", "Ωμέγα", "DJ 🎧" };
    static const char* const albums[] = { "First", "Второй", "三枚目", "Quatrième" };
    static const char* const genres[] = { "Rock", "Pop", "Techno", "民謡", "Électro" };
    TrackTagInfo t;
    t.title = utf8(titles[i % 11]) + (i >= 11 ? " " + juce::String(i) : juce::String());
    t.artist = utf8(artists[i % 6]);
    t.album = utf8(albums[(i / 3) % 4]);
    t.genre = utf8(genres[i % 5]);
    t.comment = i % 3 == 0 ? juce::String() : utf8("note ") + utf8(titles[(i + 4) % 11]);
    t.key = juce::String(1 + i % 12) + (i % 2 == 0 ? "A" : "B");
    t.label = i % 4 == 0 ? juce::String() : utf8(i % 2 == 0 ? "Label Ōne" : "レーベル");
    t.bpm = juce::String(80 + i * 3);
    t.year = juce::String(1990 + i % 7);
    t.trackNumber = juce::String(1 + i % 9);
    t.fullPath = utf8("C:\\Music\\") + t.artist + "\\" + t.album + "\\" + juce::String(i) + " " + t.title + ".mp3";
    return t;
}

bool setUp()
{
    const FileDriverEntry drivers[] = { qdxtest::makeFioDriver("fio"), qdxtest::makeFioDriver("fio_n") };
    if (qdx_ini_drv(drivers, 2) != 0) return false;
    root = qdxtest::makeFolderRemovedAtExit("/dev/shm/fuzz_library_XXXXXX");
    if (root.empty()) return false;
    // Drive C stands for this folder.
    ::setenv("ORDANE_SYSTEM_ROOT", root.c_str(), 1);
    folder = root + "/qdxWork";

    auto controller = openController();
    if (!controller->hasWorkspace()) return false;
    auto app = std::make_unique<QdxApplication>(*controller, QdxDatabaseKind::Library);
    for (int i = 0; i < 32; ++i)
    {
        auto t = makeTrack(i);
        const uint32_t trackId = app->registerTrack(t);
        if (trackId == 0) return false;
        t.trackId = static_cast<int32_t>(trackId);
        highestId = std::max(highestId, trackId);
        tracks.push_back(t);
    }
    // A gap in the ids and values used by no track any more.
    if (!app->deleteTrack(static_cast<uint32_t>(tracks[7].trackId))) return false;
    tracks.erase(tracks.begin() + 7);
    closeAll(app, controller);
    // File 0 comes first (the files are in the order of their names).
    if (!qdxtest::readFilesBelow(folder, files) || files.empty() || files[0].name != "0.qdx") return false;
    // FUZZ_LIBRARY_COPY=<folder> keeps a copy of the files built, for making
    // seeds and for reading a reduced input against them.
    if (const char* copy = std::getenv("FUZZ_LIBRARY_COPY"))
    {
        std::error_code ec;
        std::filesystem::copy(folder, copy,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                              ec);
    }
    return true;
}

// Writes the files, with the patches over them, afresh into the folder.
bool writePatchedFiles(const uint8_t* data, size_t size)
{
    auto patched = files;
    while (size >= 6)
    {
        const size_t target = data[0] % patched.size();
        const bool header = (data[0] & 0xF0) == 0xF0;
        const size_t block = static_cast<size_t>(data[1] | (data[2] << 8));
        const size_t within = static_cast<size_t>(data[3] | (data[4] << 8)) % kBlockSize;
        size_t n = data[5];
        data += 6;
        size -= 6;
        if (n > size) n = size;
        auto& bytes = patched[target].bytes;
        const size_t length = bytes.size();
        if (length > 0)
        {
            size_t offset = (block * kBlockSize + within) % length;
            if (target == 0 && !header && offset < kHeaderBytes && length > kHeaderBytes)
                offset += kHeaderBytes;
            const size_t count = std::min(n, length - offset);
            std::memcpy(bytes.data() + offset, data, count);
        }
        data += n;
        size -= n;
    }
    return qdxtest::writeFilesBelow(folder, patched);
}

// Whether the workspace opens at all, tried directly: the controller would
// move a workspace that does not open aside and create a new one.
bool workspaceOpens()
{
    QdxWorkspace* ws = qdx_opn_wks((folder + "/").c_str(), nullptr, "fio");
    if (ws == nullptr) return false;
    return qdx_cls_wks(ws) == 0;
}

void runReads(QdxApplication& app)
{
    const int count = app.getTrackCount();
    app.isDatabaseFull();
    for (const int index : { id(Id::MSC_MST), id(Id::MSC_TITLE), id(Id::ART_MST), id(Id::ART_TBL), id(Id::TTL_SRT),
                             id(Id::GNR_UNQ_SRT) })
        app.getIndexCount(index);

    // Every track the keys and the counts suggest, and ids no track has.
    IdList ids = app.getIndexKeys(id(Id::MSC_MST));
    const uint32_t upTo = std::min<uint32_t>(std::max<uint32_t>(static_cast<uint32_t>(std::max(count, 0)), highestId) + 2,
                                             highestId + 64);
    IdList probe;
    for (uint32_t i = 0; i <= upTo; ++i) probe.push_back(i);
    for (const uint32_t far : { QdxApplication::kMaxTrackId - 1, QdxApplication::kMaxTrackId, 0x7FFFFFFFu, 0xFFFFFFFFu })
        probe.push_back(far);
    for (size_t i = 0; i < ids.size() && i < 64; ++i) probe.push_back(ids[i]);
    for (const auto trackId : probe)
    {
        app.getTrackRecord(trackId);
        app.getTrackDuration(trackId);
        app.getMemoState(trackId);
        app.getTrackIsFile(trackId);
        app.trackExists(trackId);
    }

    // Attribute values, their tracks and their texts.
    for (int table = 20; table <= 35; ++table)
    {
        const auto values = app.getAttributeValues(table);
        for (size_t i = 0; i < values.size() && i < 4; ++i) app.getAttributeValueIds(table, values[i]);
    }
    for (int master = 2; master <= 9; ++master)
        for (const auto key : app.getIndexKeys(master)) app.searchMetadataIndex(master, key);
    app.getNonStandardGenres();

    // Keyword searches over words of several scripts.
    static const char* const queries[] = { "night", "été", "夜明け", "ночь", "νύχτα", "사랑", "🎵", "the band",
                                           "rock 民謡", "note", "mp3", "zzz" };
    int mask = 0;
    for (const char* q : queries)
    {
        app.searchKeyword(utf8(q), mask);
        mask = (mask * 5 + 3) & 0xFF;
    }

    // Orders of the sort indexes and the attributes, over the tracks found
    // and a few ids no track has.
    IdList some = ids;
    some.push_back(0);
    some.push_back(highestId + 1);
    some.push_back(QdxApplication::kMaxTrackId + 5);
    for (const int sortId : { 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 53, 54, 55, 56, 57, 58, 59, 60, 61 })
        app.getSortedTrackIds(some, sortId);
    for (const auto& [table, sortId] : { std::pair { 24, 41 }, std::pair { 25, 42 }, std::pair { 23, 43 },
                                         std::pair { 21, 44 }, std::pair { 22, 45 }, std::pair { 20, 46 },
                                         std::pair { 33, 47 }, std::pair { 34, 48 } })
        app.sortTrackIds(some, table, sortId);
    app.intersectIdLists(some, app.getAllRowIds(id(Id::ART_TBL)));
    app.intersectIdLists(app.getAllRowIds(id(Id::GNR_TBL)), app.getAllRowIds(id(Id::ALB_TBL)));

    // Look-ups by path.
    for (size_t i = 0; i < tracks.size(); i += 5)
    {
        app.findTrackIdByPath(tracks[i].fullPath);
        app.findTrackIdByPathCollated(tracks[i].fullPath);
        app.findSameTrack(tracks[i]);
    }

    // The row walk of MSC_MST.
    if (app.openTrackIndex())
    {
        for (size_t i = 0; i < ids.size() && i < 64; ++i) app.readCurrentIndexRow(ids[i]);
        app.readCurrentIndexRow(highestId + 3);
        app.closeCurrentIndex();
    }
}

void runChange(QdxApplication& app, uint8_t action)
{
    const auto& track = tracks[(action >> 2) % tracks.size()];
    const auto trackId = static_cast<uint32_t>(track.trackId);
    if ((action & 1) != 0)
    {
        TrackTagInfo changed = track;
        changed.title = utf8("新しい題 ") + track.title;
        changed.artist = tracks[(action >> 3) % tracks.size()].artist;
        changed.genre = utf8("Ambient");
        changed.bpm = "128";
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        flags[TagChangeIndex::artist] = 1;
        flags[TagChangeIndex::genre] = 1;
        flags[TagChangeIndex::bpm] = 1;
        app.updateTrack(trackId, flags, changed);
    }
    if ((action & 2) != 0) app.deleteTrack(trackId);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready)
    {
        std::fprintf(stderr, "fuzz_library_read: the library database could not be built\n");
        std::abort();
    }
    if (size < 1) return 0;
    const uint8_t action = data[0];
    if (!writePatchedFiles(data + 1, size - 1)) return 0;

    if (workspaceOpens())
    {
        auto controller = openController();
        std::unique_ptr<QdxApplication> app;
        if (controller->hasWorkspace())
        {
            app = std::make_unique<QdxApplication>(*controller, QdxDatabaseKind::Library);
            runReads(*app);
            runChange(*app, action);
            if ((action & 3) != 0) app->getTrackCount();
        }
        closeAll(app, controller);
    }
    // The tuning table is process-wide; an open must not carry anything over.
    qdx::reset_tuning_table();
    return 0;
}
