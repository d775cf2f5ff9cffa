// Registers, updates, searches and deletes tracks whose tag texts come from
// the fuzz input, and checks every answer of the library database against a
// small model of the tracks kept here.
//
// Each input is a short program over a new library database (made in a
// temporary folder, without the backup logic). Its bytes are read in order;
// when they run out, every read gives 0. Per operation, one byte picks it:
//   0-2  register a track: one text for each of title, artist, album, genre,
//        comment, key, label, BPM, year, track number and the full path
//   3-4  update a track: a track byte, two bytes of change flags, then a
//        text for each flagged field
//   5    delete a track (a track byte; some pick ids that have no track)
//   6    keyword search: a word cut from a track's title or a query text,
//        and a field-mask byte
//   7    check the whole database against the model
// A text is one shape byte and what it asks for:
//   00xxxxxx  x units, one byte each (see unitOf)
//   01xxxxxx  a text made before (x picks it), changed by one more byte:
//             blanks around it, its case or a unit added at its end
//   10xxxxxx  long: a piece of x % 8 + 1 units repeated up to a 16-bit
//             length (at most 40000 units), then up to 7 units more
//   11xxxxxx  200 to 455 units: a piece repeated around the 256 units at
//             which sort and keyword keys are cut, then x % 4 units more
// Texts go into the strings as code points; a zero unit ends a string, as a
// NUL ends a tag text, and a surrogate without its partner stays a lone
// surrogate code point.
//
// What the model says:
// - A track reads back with its title as given (or, when it has none, the
//   file name less its extension), the other texts without blanks at either
//   end, the full path with "/" as "\", and the numbers as the leading whole
//   number of their texts (0, shown empty, for none or a negative one; at
//   most 0xFFFFFFFE). A BPM changed by an update is rounded to a whole
//   number. Characters UTF-16 cannot hold read back as U+FFFD.
// - A keyword search finds the tracks in which one of the asked fields
//   holds each word of the query (blanks part words), case aside; the
//   fields are the first 256 units of each lower-cased text.
// - Every track is listed once in the title and attribute orders, in the
//   collation's order; every value of a text attribute is used by a live
//   track and no two values of one attribute have the same text.
// - A registration or an update with a text too long for one record of its
//   master (more than 32765 UTF-16 units) is refused whole and leaves the
//   database as it was; the id of a deleted track may be given again.
// At the end every track is deleted and the database must be empty.
// FUZZ_REGISTER_TRACE=1 prints each operation; FUZZ_REGISTER_LOG=1 keeps the
// library's own log lines.
#include "library/GlobalHelpers.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"
#include "qdx.h"
#include "tests/support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace
{
using Id = QdxIndexId;
using IdList = QdxApplication::IdList;

// FUZZ_REGISTER_TRACE=1 prints every operation (for reading a reduced input).
const bool tracing = std::getenv("FUZZ_REGISTER_TRACE") != nullptr;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_library_register: MODEL MISMATCH: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond, what)                                                                                              \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
            fail(std::string(what) + " [" #cond "]");                                                                  \
    } while (0)

std::string show(const juce::String& s)
{
    std::string out;
    auto p = s.getCharPointer();
    int n = 0;
    for (juce::juce_wchar c = p.getAndAdvance(); c != 0 && n < 80; c = p.getAndAdvance(), ++n)
    {
        char buf[16];
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
        {
            std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    if (n < 80)
        return "\"" + out + "\"";
    // Long texts: their start, their length and their last characters.
    return "\"" + out + "...\"(" + std::to_string(s.length()) + ", ends " + show(s.getLastCharacters(12)) + ")";
}

//==============================================================================
// Reading the input

struct Reader
{
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16()
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
    bool done() const { return n == 0; }
};

// Units a byte stands for: letters of several scripts and cases, blanks of
// several kinds, separators, digits, the parts of surrogate pairs and lone
// surrogates, a combining mark, NUL.
const char16_t kUnits[] = {
    u'a',    u'b',    u'x',    u'A',    u'B',    u'Z',    u' ',    u' ',    u'\t',   u'\n',   0x00A0, 0x3000,
    0x2028,  u'T',    u'h',    u'e',    u'.',    u',',    u'!',    u'-',    u'\'',   u'\\',   u'/',   u':',
    0x00E9,  0x00C9,  0x00DF,  0x0130,  0x0131,  0x0301,  0x3042,  0x30A2,  0xFF21,  0xFF71,  0x4E00, 0xAC00,
    0xD800,  0xDBFF,  0xDC00,  0xDFFF,  0xD83C,  0xDFB5,  0xFFFD,  0xFEFF,  0xFFFF,  0,      u'0',   u'1',
    u'9',    u'n',    u'N',    0x0391,  0x03B1,  0x0410,  0x0430,  u'_',    u'*',    u'"',   u'?',   u'|',
};
constexpr size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

char16_t unitOf(Reader& in)
{
    const uint8_t b = in.byte();
    if (b >= 0xF0)
        return static_cast<char16_t>(in.u16());
    return kUnits[b % kUnitCount];
}

// The string of UTF-16 units as a text reader makes it: pairs become one
// code point, a lone surrogate stays as it is, a zero unit ends the text.
juce::String stringOfUnits(const std::vector<char16_t>& units)
{
    std::vector<juce::juce_wchar> cps;
    for (size_t i = 0; i < units.size(); ++i)
    {
        const uint32_t u = units[i];
        if (u == 0)
            break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        {
            cps.push_back(static_cast<juce::juce_wchar>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
            continue;
        }
        cps.push_back(static_cast<juce::juce_wchar>(u));
    }
    cps.push_back(0);
    return juce::String(juce::CharPointer_UTF32(cps.data()));
}

std::vector<char16_t> unitsOf(const juce::String& s)
{
    std::vector<char16_t> units;
    auto p = s.getCharPointer();
    for (juce::juce_wchar c = p.getAndAdvance(); c != 0; c = p.getAndAdvance())
    {
        const auto cp = static_cast<uint32_t>(c);
        if (cp >= 0x10000 && cp <= 0x10FFFF)
        {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        else
            units.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
    return units;
}

struct TextMaker
{
    std::vector<juce::String> pool;

    juce::String make(Reader& in)
    {
        const uint8_t shape = in.byte();
        const int x = shape & 0x3F;
        std::vector<char16_t> units;
        juce::String text;
        switch (shape >> 6)
        {
            case 0:
                for (int i = 0; i < x; ++i)
                    units.push_back(unitOf(in));
                text = stringOfUnits(units);
                break;
            case 1:
            {
                if (pool.empty())
                    return {};
                text = pool[static_cast<size_t>(x) % pool.size()];
                const uint8_t change = in.byte();
                switch (change & 7)
                {
                    case 0: break;
                    case 1: text = " " + text; break;
                    case 2: text = text + "  "; break;
                    case 3: text = text.toUpperCase(); break;
                    case 4: text = text.toLowerCase(); break;
                    case 5: text = text + juce::String::charToString(static_cast<juce::juce_wchar>(unitOf(in))); break;
                    case 6: text = "\t" + text + juce::String::charToString(0x00A0); break;
                    default: text = text.substring(0, text.length() - 1); break;
                }
                break;
            }
            case 2:
            {
                std::vector<char16_t> piece;
                const int pieceLength = x % 8 + 1;
                for (int i = 0; i < pieceLength; ++i)
                    piece.push_back(unitOf(in));
                const size_t length = std::min<size_t>(in.u16(), 40000);
                while (units.size() < length)
                    units.push_back(piece[units.size() % piece.size()]);
                const int tail = in.byte() % 8;
                for (int i = 0; i < tail; ++i)
                    units.push_back(unitOf(in));
                text = stringOfUnits(units);
                break;
            }
            default:
            {
                std::vector<char16_t> piece;
                const int pieceLength = in.byte() % 4 + 1;
                for (int i = 0; i < pieceLength; ++i)
                    piece.push_back(unitOf(in));
                const size_t length = 200 + static_cast<size_t>(in.byte());
                while (units.size() < length)
                    units.push_back(piece[units.size() % piece.size()]);
                for (int i = 0; i < x % 4; ++i)
                    units.push_back(unitOf(in));
                text = stringOfUnits(units);
                break;
            }
        }
        if (pool.size() < 16)
            pool.push_back(text);
        else
            pool[shape % 16] = text;
        return text;
    }

    // A full path below a drive folder of this process: "C:\M\" and the
    // text, with ".." taken apart so that no path leads out of the folder
    // (a registration without a title writes one into the file).
    juce::String makePath(Reader& in)
    {
        const auto body = make(in);
        if (body.isEmpty() && (in.byte() & 3) == 0)
            return {}; // a track without a path is not registered
        return "C:\\M\\" + body.replace("..", "._");
    }
};

//==============================================================================
// The model

// The text as the database keeps it: what UTF-16 cannot hold (a lone
// surrogate) becomes U+FFFD.
juce::String stored(const juce::String& s)
{
    std::vector<juce::juce_wchar> cps;
    auto p = s.getCharPointer();
    for (juce::juce_wchar c = p.getAndAdvance(); c != 0; c = p.getAndAdvance())
    {
        const auto cp = static_cast<uint32_t>(c);
        cps.push_back(cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : c);
    }
    cps.push_back(0);
    return juce::String(juce::CharPointer_UTF32(cps.data()));
}

// The leading whole number of a text (blanks around it aside, a sign
// allowed): 0 for none and for a negative one; larger ones than 0xFFFFFFFE
// are that.
uint32_t numberOf(const juce::String& text)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9')
    {
        any = true;
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*p - '0'), 0xFFFFFFFFFFull);
        ++p;
    }
    if (!any || negative || value == 0)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFEu));
}

// A BPM text of an update: its decimal value plus 0.0005, to single
// precision, rounded to the nearest whole number (ties to even).
uint32_t bpmOf(const juce::String& text)
{
    const float value = static_cast<float>(text.getDoubleValue() + 0.0005);
    if (!std::isfinite(value) || value <= 0.0f)
        return 0;
    return static_cast<uint32_t>(std::min(std::nearbyint(static_cast<double>(value)), 4294967294.0));
}

// Whether a text fits one record of a master (its UTF-16 units, two bytes
// each, and the terminator within the 65535 bytes of a record): yes, no or
// maybe (near the limit, where the record's own header decides).
enum class Fits
{
    yes,
    no,
    maybe
};
Fits fitsRecord(const juce::String& text)
{
    const size_t units = unitsOf(text).size();
    return units > 32765 ? Fits::no : units < 32000 ? Fits::yes : Fits::maybe;
}

Fits fitsAll(std::initializer_list<juce::String> texts)
{
    Fits result = Fits::yes;
    for (const auto& t : texts)
    {
        const auto f = fitsRecord(t);
        if (f == Fits::no)
            return Fits::no;
        if (f == Fits::maybe)
            result = Fits::maybe;
    }
    return result;
}

juce::String numberText(uint32_t n) { return n == 0 ? juce::String() : juce::String(n); }

struct Track
{
    uint32_t id = 0;
    juce::String rawPath; // as registered
    // As they read back.
    juce::String title, artist, album, genre, comment, key, label, fullPath;
    uint32_t bpm = 0, year = 0, trackNumber = 0, playCount = 0, duration = 0, bitRate = 0;
};

// The text after the last "\" of a path.
juce::String fileNameOf(const juce::String& path)
{
    return path.substring(path.lastIndexOfChar('\\') + 1);
}

// The keyword text of one field: lower-cased, as stored, cut to the first
// 256 units (never inside a pair).
std::vector<char16_t> keywordUnits(const juce::String& text)
{
    auto units = unitsOf(stored(text.toLowerCase()));
    if (units.size() > 256)
    {
        size_t cut = 256;
        if (units[255] >= 0xD800 && units[255] <= 0xDBFF)
            cut = 255;
        units.resize(cut);
    }
    return units;
}

std::array<juce::String, 8> keywordFields(const Track& t)
{
    // The file name is what follows the last separator of either kind.
    const auto path = t.rawPath.replaceCharacter('/', '\\');
    return { t.title, t.genre, t.artist, t.album, t.comment, t.key, t.label, fileNameOf(path) };
}

bool contains(const std::vector<char16_t>& hay, const std::vector<char16_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

//==============================================================================
// The database

std::string base;   // a temporary folder of this process
std::string folder; // the workspace folder

std::unique_ptr<QdxController> controller;
std::unique_ptr<QdxApplication> app;

// The files of a new, empty library database, made once; every input
// starts from a copy of them.
std::vector<qdxtest::StoredFile> emptyFiles;

void closeAll();
void openController();

bool setUp()
{
    const FileDriverEntry drivers[] = { qdxtest::makeFioDriver("fio"), qdxtest::makeFioDriver("fio_n") };
    if (qdx_ini_drv(drivers, 2) != 0)
        return false;
    base = qdxtest::makeFolderRemovedAtExit("/dev/shm/fuzz_register_XXXXXX");
    if (base.empty())
        return false;
    // Drive C is a folder of its own, empty: a registration without a title
    // tries to write one into the file of the track, and none is there.
    std::error_code ec;
    std::filesystem::create_directories(base + "/driveC", ec);
    ::setenv("ORDANE_SYSTEM_ROOT", (base + "/driveC").c_str(), 1);
    std::filesystem::create_directories(base + "/db", ec);
    folder = base + "/db/qdxWork";
    // The library's log lines go to std::cerr; FUZZ_REGISTER_LOG keeps them.
    if (std::getenv("FUZZ_REGISTER_LOG") == nullptr)
        std::cerr.rdbuf(nullptr);

    openController();
    closeAll();
    return qdxtest::readFilesBelow(folder, emptyFiles) && !emptyFiles.empty();
}


void openController()
{
    controller = std::make_unique<QdxController>(juce::String(folder) + "/", false, false);
    if (!controller->hasWorkspace())
        fail("no workspace");
    app = std::make_unique<QdxApplication>(*controller, QdxDatabaseKind::Library);
}

void openFresh()
{
    if (!qdxtest::writeFilesBelow(folder, emptyFiles))
        fail("cannot write the files of " + folder);
    openController();
}

void closeAll()
{
    app.reset();
    if (controller)
        controller->closeWorkspace();
    controller.reset();
}

//==============================================================================
// The program

struct Run
{
    TextMaker texts;
    std::vector<Track> live;
    std::vector<uint32_t> gone;

    std::string where(const Track& t) const { return "track " + std::to_string(t.id); }

    void checkRecord(const Track& t)
    {
        const auto r = app->getTrackRecord(t.id);
        const auto w = where(t);
        CHECK(r.trackId == static_cast<int32_t>(t.id), w + " reads back");
        CHECK(r.title == t.title, w + " title " + show(r.title) + " != " + show(t.title));
        CHECK(r.artist == t.artist, w + " artist " + show(r.artist) + " != " + show(t.artist));
        CHECK(r.album == t.album, w + " album " + show(r.album) + " != " + show(t.album));
        CHECK(r.genre == t.genre, w + " genre " + show(r.genre) + " != " + show(t.genre));
        CHECK(r.comment == t.comment, w + " comment " + show(r.comment) + " != " + show(t.comment));
        CHECK(r.key == t.key, w + " key " + show(r.key) + " != " + show(t.key));
        CHECK(r.label == t.label, w + " label " + show(r.label) + " != " + show(t.label));
        CHECK(r.fullPath == t.fullPath, w + " path " + show(r.fullPath) + " != " + show(t.fullPath));
        CHECK(r.bpm == numberText(t.bpm), w + " bpm " + show(r.bpm) + " != " + std::to_string(t.bpm));
        CHECK(r.year == numberText(t.year), w + " year " + show(r.year) + " != " + std::to_string(t.year));
        CHECK(r.trackNumber == numberText(t.trackNumber),
              w + " track number " + show(r.trackNumber) + " != " + std::to_string(t.trackNumber));
        CHECK(r.playCount == numberText(t.playCount), w + " play count " + show(r.playCount));
        CHECK(r.bitRate == numberText(t.bitRate), w + " bit rate " + show(r.bitRate));
        CHECK(r.duration == QdxApplication::formatDuration(t.duration), w + " duration " + show(r.duration));
        CHECK(app->trackExists(t.id), w + " exists");
    }

    Track* pick(uint8_t b)
    {
        return live.empty() ? nullptr : &live[b % live.size()];
    }

    void registerOne(Reader& in)
    {
        TrackTagInfo info;
        info.title = texts.make(in);
        info.artist = texts.make(in);
        info.album = texts.make(in);
        info.genre = texts.make(in);
        info.comment = texts.make(in);
        info.key = texts.make(in);
        info.label = texts.make(in);
        info.bpm = texts.make(in);
        info.year = texts.make(in);
        info.trackNumber = texts.make(in);
        info.fullPath = texts.makePath(in);

        const uint32_t id = app->registerTrack(info);
        if (tracing)
            std::fprintf(stderr, "register -> %u: title %s artist %s album %s genre %s comment %s key %s label %s "
                                 "bpm %s year %s number %s path %s\n",
                         id, show(info.title).c_str(), show(info.artist).c_str(), show(info.album).c_str(),
                         show(info.genre).c_str(), show(info.comment).c_str(), show(info.key).c_str(),
                         show(info.label).c_str(), show(info.bpm).c_str(), show(info.year).c_str(),
                         show(info.trackNumber).c_str(), show(info.fullPath).c_str());
        if (info.fullPath.isEmpty())
        {
            CHECK(id == 0, "a track without a path was registered");
            return;
        }
        // A text too long for a record of its master refuses the whole
        // track, and leaves nothing of it behind.
        const auto folderEnd = info.fullPath.lastIndexOfChar('\\') + 1;
        const auto fits = fitsAll({ info.title, info.artist.trim(), info.album.trim(), info.genre.trim(),
                                    info.comment.trim(), info.key.trim(), info.label.trim(),
                                    info.fullPath.substring(0, folderEnd), info.fullPath.substring(folderEnd) });
        if (id == 0 && fits != Fits::yes)
        {
            checkAll();
            return;
        }
        CHECK(fits != Fits::no, "a track with a text too long for a record was registered");
        CHECK(id != 0, "registration failed for path " + show(info.fullPath));
        for (const auto& t : live)
            CHECK(t.id != id, "id " + std::to_string(id) + " given twice");
        // The id of the last track may be given again once it is deleted.
        gone.erase(std::remove(gone.begin(), gone.end(), id), gone.end());
        Track t;
        t.id = id;
        t.rawPath = info.fullPath;
        t.fullPath = stored(info.fullPath).replaceCharacter('/', '\\');
        juce::String title = info.title;
        if (title.isEmpty())
        {
            const auto name = fileNameOf(info.fullPath);
            const int dot = name.lastIndexOfChar('.');
            title = dot < 0 ? juce::String() : name.substring(0, dot);
        }
        t.title = stored(title);
        t.artist = stored(info.artist.trim());
        t.album = stored(info.album.trim());
        t.genre = stored(info.genre.trim());
        t.comment = stored(info.comment.trim());
        t.key = stored(info.key.trim());
        t.label = stored(info.label.trim());
        t.bpm = numberOf(info.bpm);
        t.year = numberOf(info.year);
        t.trackNumber = numberOf(info.trackNumber);
        live.push_back(t);
        checkRecord(live.back());
    }

    void updateOne(Reader& in)
    {
        const uint8_t which = in.byte();
        const uint16_t bits = in.u16();
        TrackTagInfo info;
        TagChangeFlags flags;
        const int fieldFlags[] = { TagChangeIndex::title,   TagChangeIndex::artist,      TagChangeIndex::album,
                                   TagChangeIndex::genre,   TagChangeIndex::year,        TagChangeIndex::bpm,
                                   TagChangeIndex::comment, TagChangeIndex::trackNumber, TagChangeIndex::key,
                                   TagChangeIndex::playCount, TagChangeIndex::bitRate,   TagChangeIndex::label,
                                   TagChangeIndex::duration };
        juce::String* fieldTexts[] = { &info.title,   &info.artist,    &info.album,       &info.genre, &info.year,
                                       &info.bpm,     &info.comment,   &info.trackNumber, &info.key,
                                       &info.playCount, &info.bitRate, &info.label,       &info.duration };
        for (size_t i = 0; i < std::size(fieldFlags); ++i)
        {
            if ((bits >> i & 1) == 0)
                continue;
            flags[fieldFlags[i]] = 1;
            *fieldTexts[i] = texts.make(in);
        }

        Track* t = pick(which);
        if (t == nullptr || (which & 0xE0) == 0xE0)
        {
            // An id without a track.
            const uint32_t id = gone.empty() || (which & 1) ? QdxApplication::kMaxTrackId + (which & 1) : gone[which % gone.size()];
            CHECK(!app->updateTrack(id, flags, info), "update of id " + std::to_string(id) + " without a track");
            return;
        }
        // A text too long for a record of its master refuses the whole
        // change, which leaves the track as it was.
        std::initializer_list<juce::String> changed = {
            flags[TagChangeIndex::title] ? info.title : juce::String(),
            flags[TagChangeIndex::artist] ? info.artist.trim() : juce::String(),
            flags[TagChangeIndex::album] ? info.album.trim() : juce::String(),
            flags[TagChangeIndex::genre] ? info.genre.trim() : juce::String(),
            flags[TagChangeIndex::comment] ? info.comment.trim() : juce::String(),
            flags[TagChangeIndex::key] ? info.key.trim() : juce::String(),
            flags[TagChangeIndex::label] ? info.label.trim() : juce::String(),
        };
        const auto fits = fitsAll(changed);
        const bool updated = app->updateTrack(t->id, flags, info);
        if (tracing)
        {
            std::string what;
            for (size_t i = 0; i < std::size(fieldFlags); ++i)
                if ((bits >> i & 1) != 0)
                    what += " [" + std::to_string(fieldFlags[i]) + "] " + show(*fieldTexts[i]);
            std::fprintf(stderr, "update %u ->%s:%s\n", t->id, updated ? "" : " refused", what.c_str());
        }
        if (!updated && fits != Fits::yes)
        {
            checkAll();
            return;
        }
        CHECK(fits != Fits::no, where(*t) + " updated with a text too long for a record");
        CHECK(updated, where(*t) + " not updated");
        if (flags[TagChangeIndex::title])
            t->title = stored(info.title);
        if (flags[TagChangeIndex::artist])
            t->artist = stored(info.artist.trim());
        if (flags[TagChangeIndex::album])
            t->album = stored(info.album.trim());
        if (flags[TagChangeIndex::genre])
            t->genre = stored(info.genre.trim());
        if (flags[TagChangeIndex::comment])
            t->comment = stored(info.comment.trim());
        if (flags[TagChangeIndex::key])
            t->key = stored(info.key.trim());
        if (flags[TagChangeIndex::label])
            t->label = stored(info.label.trim());
        if (flags[TagChangeIndex::year])
            t->year = numberOf(info.year);
        if (flags[TagChangeIndex::bpm])
            t->bpm = bpmOf(info.bpm);
        if (flags[TagChangeIndex::trackNumber])
            t->trackNumber = numberOf(info.trackNumber);
        if (flags[TagChangeIndex::playCount])
            t->playCount = numberOf(info.playCount);
        if (flags[TagChangeIndex::bitRate])
            t->bitRate = numberOf(info.bitRate);
        if (flags[TagChangeIndex::duration])
            t->duration = numberOf(info.duration);
        checkRecord(*t);
    }

    void deleteOne(const Track& t)
    {
        const auto id = t.id;
        if (tracing)
            std::fprintf(stderr, "delete %u\n", id);
        CHECK(app->deleteTrack(id), where(t) + " not deleted");
        live.erase(std::find_if(live.begin(), live.end(), [id](const Track& x) { return x.id == id; }));
        gone.push_back(id);
        CHECK(!app->trackExists(id), "deleted track " + std::to_string(id) + " exists");
        CHECK(app->getTrackRecord(id).trackId == 0, "deleted track " + std::to_string(id) + " reads back");
    }

    void deleteOp(Reader& in)
    {
        const uint8_t which = in.byte();
        Track* t = pick(which);
        if (t == nullptr || (which & 0xE0) == 0xE0)
        {
            const uint32_t id = gone.empty() || (which & 1) ? 0 : gone[which % gone.size()];
            CHECK(!app->deleteTrack(id), "deletion of id " + std::to_string(id) + " without a track");
            return;
        }
        deleteOne(*t);
    }

    // The tracks the model says a search finds.
    IdList expectedSearch(const juce::String& query, int mask)
    {
        juce::StringArray words;
        words.addTokens(query.toLowerCase(), " ", {});
        words.removeEmptyStrings(false);
        IdList ids;
        if (words.isEmpty())
            return ids;
        std::vector<std::vector<char16_t>> needles;
        for (const auto& w : words)
            needles.push_back(keywordUnits(w));
        for (const auto& t : live)
        {
            const auto fields = keywordFields(t);
            std::array<std::vector<char16_t>, 8> hay;
            for (size_t j = 0; j < 8; ++j)
                hay[j] = keywordUnits(fields[j]);
            bool all = true;
            for (const auto& needle : needles)
            {
                bool found = false;
                for (size_t j = 0; j < 8 && !found; ++j)
                    if (mask == 0 || (mask >> j & 1) != 0)
                        found = contains(hay[j], needle);
                all &= found;
            }
            if (all)
                ids.push_back(t.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    void search(const juce::String& query, int mask, uint32_t mustFind)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        auto got = app->searchKeyword(query, mask);
        if (tracing)
            std::fprintf(stderr, "search %s mask %d: %zu found in %.1f ms\n", show(query).c_str(), mask, got.size(),
                         juce::Time::getMillisecondCounterHiRes() - started);
        std::sort(got.begin(), got.end());
        const auto expected = expectedSearch(query, mask);
        std::string what = "search " + show(query) + " mask " + std::to_string(mask) + ": got";
        for (const auto id : got)
            what += " " + std::to_string(id);
        what += ", expected";
        for (const auto id : expected)
            what += " " + std::to_string(id);
        CHECK(got == expected, what);
        if (mustFind != 0)
            CHECK(std::binary_search(got.begin(), got.end(), mustFind), what + " (word of its title)");
    }

    void searchOp(Reader& in)
    {
        const uint8_t how = in.byte();
        const int mask = (how & 0x80) ? in.byte() | ((how & 0x40) ? 0x100 : 0) : 0;
        Track* t = pick(in.byte());
        if ((how & 1) == 0 && t != nullptr)
        {
            // A word cut from the title's keyword text, on whole characters.
            const auto lowered = t->title.toLowerCase();
            const int length = std::min(lowered.length(), 200);
            if (length == 0)
                return;
            const int start = in.byte() % length;
            const int count = 1 + in.byte() % std::min(length - start, 12);
            const auto word = lowered.substring(start, start + count);
            const bool blank = word.containsChar(' ');
            search(word, mask, !blank && (mask == 0 || (mask & 1)) ? t->id : 0);
            return;
        }
        search(texts.make(in), mask, 0);
    }

    //==========================================================================

    IdList liveIds() const
    {
        IdList ids;
        for (const auto& t : live)
            ids.push_back(t.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    const Track& byId(uint32_t id) const
    {
        for (const auto& t : live)
            if (t.id == id)
                return t;
        fail("id " + std::to_string(id) + " of no live track");
    }

    static int collate(const juce::String& a, const juce::String& b)
    {
        const auto ka = encodeTextKey(a);
        const auto kb = encodeTextKey(b);
        return compareSortKeys(nullptr, ka.data(), kb.data());
    }

    void checkOrder(const IdList& got, const char* what, juce::String Track::*field)
    {
        auto sorted = got;
        std::sort(sorted.begin(), sorted.end());
        CHECK(sorted == liveIds(), std::string(what) + ": not every live track once");
        if (field == nullptr)
            return;
        for (size_t i = 1; i < got.size(); ++i)
        {
            const auto& a = byId(got[i - 1]).*field;
            const auto& b = byId(got[i]).*field;
            CHECK(collate(a, b) <= 0, std::string(what) + ": " + show(a) + " listed before " + show(b));
        }
    }

    void checkAll()
    {
        const auto ids = liveIds();
        const int count = static_cast<int>(ids.size());
        CHECK(app->getTrackCount() == count, "track count");
        auto keys = app->getIndexKeys(static_cast<int>(Id::MSC_MST));
        std::sort(keys.begin(), keys.end());
        CHECK(keys == ids, "MSC_MST keys");
        for (const auto& t : live)
            checkRecord(t);
        for (const auto index : { Id::MSC_MST, Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE, Id::TTL_SRT,
                                  Id::TTL_UNQ_SRT, Id::FPT_SRT, Id::MEM_TBL, Id::BPM_TBL, Id::PBC_TBL, Id::RYR_TBL,
                                  Id::DAD_TBL, Id::DRT_TBL, Id::TRN_TBL, Id::BTR_TBL })
            CHECK(app->getIndexCount(static_cast<int>(index)) == count,
                  std::string("entries of ") + indexName(index) + ": " +
                      std::to_string(app->getIndexCount(static_cast<int>(index))) + " for " + std::to_string(count));

        // Every value of a text attribute is used by a live track, once.
        std::map<uint32_t, TrackMasterRow> rows;
        for (const auto id : ids)
        {
            const auto row = app->getTrackMasterRow(id);
            CHECK(row.has_value(), "row of track " + std::to_string(id));
            rows[id] = *row;
        }
        for (const auto& set : valueSets())
        {
            const std::string name = indexName(set.master);
            std::map<uint32_t, IdList> used;
            for (const auto& [id, row] : rows)
                used[row.words[static_cast<size_t>(set.rowWord)]].push_back(id);
            auto values = app->getIndexKeys(static_cast<int>(set.master));
            std::sort(values.begin(), values.end());
            IdList usedValues;
            for (const auto& [v, tracks] : used)
                usedValues.push_back(v);
            std::string list;
            for (const auto v : values)
                list += " " + std::to_string(v);
            CHECK(values == usedValues, name + ": values" + list + " are not the ones in use");
            std::map<juce::String, uint32_t> texts;
            for (const auto v : values)
            {
                const auto text = app->searchMetadataIndex(static_cast<int>(set.master), v);
                CHECK(texts.emplace(text, v).second, name + ": values " + std::to_string(texts[text]) + " and " +
                                                         std::to_string(v) + " have one text " + show(text));
                auto tracks = app->getAttributeValueIds(static_cast<int>(set.table), v);
                std::sort(tracks.begin(), tracks.end());
                CHECK(tracks == used[v], name + ": tracks of value " + std::to_string(v));
            }
            const int n = static_cast<int>(values.size());
            CHECK(app->getIndexCount(static_cast<int>(set.sort)) == n, name + ": entries of its sort index");
            CHECK(app->getIndexCount(static_cast<int>(set.uniqueSort)) == n, name + ": entries of its text index");
            CHECK(app->getIndexCount(static_cast<int>(set.table)) == count, name + ": entries of its table");
        }

        // Orders: the ids asked for that have a track, each once.
        IdList asked = ids;
        asked.push_back(0);
        asked.insert(asked.end(), gone.begin(), gone.end());
        asked.push_back(QdxApplication::kMaxTrackId + 7);
        checkOrder(app->getSortedTrackIds(asked, static_cast<int>(Id::TTL_SRT)), "title order", &Track::title);
        checkOrder(app->getSortedTrackIds(asked, static_cast<int>(Id::TTL_UNQ_SRT)), "title list", nullptr);
        checkOrder(app->getSortedTrackIds(asked, static_cast<int>(Id::FPT_SRT)), "path list", nullptr);
        checkOrder(app->sortTrackIds(ids, static_cast<int>(Id::ART_TBL), static_cast<int>(Id::ART_SRT)),
                   "artist order", &Track::artist);
        checkOrder(app->sortTrackIds(ids, static_cast<int>(Id::GNR_TBL), static_cast<int>(Id::GNRSRT)),
                   "genre order", &Track::genre);

        // Look-ups by path find a track with that path.
        for (const auto& t : live)
        {
            const auto found = app->findTrackIdByPath(t.rawPath);
            CHECK(found != 0, where(t) + " not found by its path " + show(t.rawPath));
            CHECK(byId(found).fullPath == t.fullPath, where(t) + " path finds track " + std::to_string(found));
        }
    }

    void deleteAll()
    {
        while (!live.empty())
            deleteOne(live.front());
        CHECK(app->getTrackCount() == 0, "tracks left");
        for (int index = 0; index <= 61; ++index)
        {
            if (indexName(index)[0] == 0 || index == static_cast<int>(Id::GNR_NAME_SRT)
                || index == static_cast<int>(Id::ART_NAME_SRT) || index == static_cast<int>(Id::ALB_NAME_SRT))
                continue;
            CHECK(app->getIndexCount(index) == 0, std::string(indexName(index)) + " not empty after every deletion: " +
                                                      std::to_string(app->getIndexCount(index)));
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready)
    {
        std::fprintf(stderr, "fuzz_library_register: set-up failed\n");
        std::abort();
    }
    openFresh();
    Reader in { data, size };
    Run run;
    for (int op = 0; op < 24 && !in.done(); ++op)
    {
        switch (in.byte() % 8)
        {
            case 0:
            case 1:
            case 2: run.registerOne(in); break;
            case 3:
            case 4: run.updateOne(in); break;
            case 5: run.deleteOp(in); break;
            case 6: run.searchOp(in); break;
            default: run.checkAll(); break;
        }
    }
    run.checkAll();
    // Words of the titles, searched once more after the tracks are gone.
    std::vector<juce::String> words;
    for (const auto& t : run.live)
        if (t.title.isNotEmpty())
            words.push_back(t.title.substring(0, 6));
    run.deleteAll();
    for (const auto& w : words)
        run.search(w, 0, 0);
    closeAll();
    return 0;
}
