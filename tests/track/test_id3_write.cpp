// The ID3 tag writer: a table of changes written into MP3 and AAC files
// tagged by mutagen and by hand (ID3v2.2, 2.3, 2.4, Latin-1, UTF-8 and
// UTF-16 texts, with and without padding, pictures, a Serato object,
// unsynchronised tags, no tag, only an ID3v1 trailer). Every written file is
// read back by mutagen, by TagLib and by this system's reader; the fields
// not written must stay, and everything outside the tag (the audio) must be
// byte for byte what it was.
//
// This program puts its own pwrite() and fsync() in front of the C
// library's, so that a test can make the next call fail, or the next pwrite()
// move fewer bytes than asked, as a full or failing disk does.
#include "TagFixtures.h"

#include "track/AId3V.h"
#include "track/AacTag.h"
#include "track/Id3VersionSelector.h"
#include "track/Mp3Tag.h"
#include "track/TagManager.h"

#include <gtest/gtest.h>

#if ORDANE_HAVE_TAGLIB
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The failure the next pwrite() or fsync() is to meet; none once it was met.
enum class DiskFault
{
    none,
    pwriteFails,
    pwriteShort, // half of the bytes are written
    fsyncFails,
};

std::atomic<DiskFault> armedFault { DiskFault::none };

// True, once, when fault is the armed one.
bool takeFault(DiskFault fault)
{
    auto expected = fault;
    return armedFault.compare_exchange_strong(expected, DiskFault::none);
}
} // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto realPwrite = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
    if (takeFault(DiskFault::pwriteFails))
    {
        errno = EIO;
        return -1;
    }
    if (count > 1 && takeFault(DiskFault::pwriteShort))
        count /= 2;
    return realPwrite(fd, buffer, count, offset);
}

extern "C" int fsync(int fd)
{
    using FsyncFn = int (*)(int);
    static const auto realFsync = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
    if (takeFault(DiskFault::fsyncFails))
    {
        errno = EIO;
        return -1;
    }
    return realFsync(fd);
}

using namespace tagtest;

namespace
{
// Tags a file (mode "tag") or prints the views of files, each given as
// path:offset of the ID3v2 tag to look at, as one JSON list.
const std::string mutagenScript = std::string(R"PY(
import sys, io, json, base64, struct
from mutagen.id3 import (ID3, TIT2, TPE1, TALB, TCON, TYER, TDRC, TBPM, COMM, TRCK, TKEY, TPUB, APIC, GEOB,
                         ParseID3v1)

)PY") + tagtest::mutagenFixtures + R"PY(
# version, encoding, padding, picture, Serato object, comment language
MODES = {
    'v23utf16pad': (3, 1, 1024, ('image/jpeg', JPEG), True, 'eng'),
    'v23latin1': (3, 0, 0, None, False, 'eng'),
    'v24utf8pad': (4, 3, 512, ('image/png', PNG), True, 'eng'),
    'v24latin1': (4, 0, 0, ('image/jpeg', JPEG), False, 'deu'),
}

def tag(mode, path):
    version, enc, padding, picture, geob, lang = MODES[mode]
    wide = enc != 0
    t = ID3()
    t.add(TIT2(encoding=enc, text='Old T\u00eftle' + (' \u2603' if wide else '')))
    t.add(TPE1(encoding=enc, text='\u00c4rtist'))
    t.add(TALB(encoding=enc, text='Album ' + mode))
    t.add(TCON(encoding=enc, text='(13)' if version == 3 else 'Deep House'))
    t.add((TYER if version == 3 else TDRC)(encoding=enc, text='2011'))
    t.add(TBPM(encoding=enc, text='128.50'))
    t.add(COMM(encoding=enc, lang='eng', desc='iTunNORM', text='0000 0001'))
    t.add(COMM(encoding=enc, lang=lang, desc='', text='Old c\u00f6mment'))
    t.add(TRCK(encoding=enc, text='03/12'))
    t.add(TKEY(encoding=enc, text='Abm'))
    t.add(TPUB(encoding=enc, text='Old L\u00e4bel'))
    if picture:
        t.add(APIC(encoding=enc, mime=picture[0], type=3, desc='cover' if wide else '', data=picture[1]))
    if geob:
        t.add(serato())
    t.save(path, v2_version=version, padding=lambda info: padding)

def first_text(frames):
    return str(frames[0].text[0]) if frames and frames[0].text else ''

def view(path, offset):
    with open(path, 'rb') as f:
        data = f.read()
    out = {'version': 0}
    if data[offset:offset + 3] == b'ID3':
        t = ID3(io.BytesIO(data[offset:]), load_v1=False)
        out['version'] = t.version[1]
        get = t.getall
        plain = [c for c in get('COMM') if c.desc == '']
        described = [c for c in get('COMM') if c.desc != '']
    elif offset == 0 and data[-128:-125] == b'TAG':
        frames = ParseID3v1(data[-128:])
        get = lambda fid: [frames[fid]] if fid in frames else []
        out['version'] = 1
        plain, described = get('COMM'), []
    else:
        get = lambda fid: []
        plain, described = [], []
    for key, fid in [('title', 'TIT2'), ('artist', 'TPE1'), ('album', 'TALB'), ('bpm', 'TBPM'), ('year', 'TDRC'),
                     ('trackNumber', 'TRCK'), ('key', 'TKEY'), ('label', 'TPUB')]:
        out[key] = first_text(get(fid))
    genres = get('TCON')
    out['genre'] = genres[0].genres[0] if genres and genres[0].genres else ''
    out['comment'] = str(plain[0].text[0]) if plain and plain[0].text else ''
    out['described'] = ';'.join('%s=%s' % (c.desc, c.text[0] if c.text else '') for c in described)
    pictures = get('APIC')
    out['picture'] = pictures[-1].data.hex() if pictures else ''
    out['pictures'] = str(len(pictures))
    out['geob'] = ''.join(g.data.hex() for g in get('GEOB'))
    return out

if sys.argv[1] == 'tag':
    tag(sys.argv[2], sys.argv[3])
else:
    views = []
    for arg in sys.argv[2:]:
        path, offset = arg.rsplit(':', 1)
        views.append(view(path, int(offset)))
    sys.stdout.buffer.write(json.dumps(views, ensure_ascii=False).encode('utf-8'))
)PY";

using Fields = std::map<std::string, std::string>;

const char* const fieldKeys[] = { "title", "artist", "album",       "genre", "year",  "bpm",
                                  "comment", "trackNumber", "key", "label", "picture" };

std::string hexOf(const void* data, size_t size)
{
    return juce::String::toHexString(data, (int) size, 0).toStdString();
}

juce::MemoryBlock jpegA()
{
    return bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0xFF, 0xD9 });
}

juce::MemoryBlock jpegB()
{
    return bytes({ 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0x45, 0x78, 0x69, 0x66, 0xFF, 0xE0, 0x7F, 0xFF, 0xD9 });
}

juce::MemoryBlock pngImage()
{
    return join({ bytes({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }), bigEndian32(13), text("IHDR"),
                  juce::MemoryBlock(13, true), bytes({ 1, 2, 3, 4 }), bigEndian32(0), text("IEND"),
                  bytes({ 0xAE, 0x42, 0x60, 0x82 }) });
}

// A UTF-16 text frame body with byte-order mark.
juce::MemoryBlock utf16Body(const juce::String& s)
{
    juce::MemoryBlock b = bytes({ 1, 0xFF, 0xFE });
    for (auto* p = s.toUTF16().getAddress(); *p != 0; ++p)
        b.append(bytes({ *p & 0xFF, *p >> 8 }).getData(), 2);
    b.append("\0\0", 2);
    return b;
}

juce::MemoryBlock commentBody(const char* lang, const char* description, const char* s)
{
    return join({ bytes({ 0 }), text(lang), text(description), bytes({ 0 }), text(s) });
}

// The 128-byte ID3v1.1 trailer.
juce::MemoryBlock id3v1Trailer()
{
    juce::MemoryBlock t(128, true);
    auto* p = static_cast<char*>(t.getData());
    std::memcpy(p, "TAG", 3);
    std::memcpy(p + 3, "V1 Title", 8);
    std::memcpy(p + 33, "V1 Artist", 9);
    std::memcpy(p + 63, "V1 Album", 8);
    std::memcpy(p + 93, "1999", 4);
    std::memcpy(p + 97, "V1 comment", 10);
    p[126] = 7;
    p[127] = 17;
    return t;
}

uint32_t syncsafeAt(const juce::MemoryBlock& b, size_t at)
{
    const auto* p = static_cast<const uint8_t*>(b.getData()) + at;
    return (uint32_t(p[0]) << 21) | (uint32_t(p[1]) << 14) | (uint32_t(p[2]) << 7) | p[3];
}

// The length of the ID3v2 tag (header included) at the offset, 0 for none.
size_t tagLengthAt(const juce::MemoryBlock& content, size_t offset)
{
    if (content.getSize() < offset + 10 || std::memcmp(static_cast<const char*>(content.getData()) + offset, "ID3", 3) != 0)
        return 0;
    return 10 + syncsafeAt(content, offset + 6);
}

int64_t aacTagOffset(const juce::File& f)
{
    juce::FileInputStream in(f);
    AacTag finder;
    return finder.find(in);
}

Fields ourView(const juce::File& f, bool aac)
{
    juce::FileInputStream in(f);
    TrackTagInfo t;
    if (aac)
        t = AacTag().read(in);
    else
        t = Mp3Tag().read(in);
    return { { "title", t.title.toStdString() },
             { "artist", t.artist.toStdString() },
             { "album", t.album.toStdString() },
             { "genre", t.genre.toStdString() },
             { "year", t.year.toStdString() },
             { "bpm", t.bpm.toStdString() },
             { "comment", t.comment.toStdString() },
             { "trackNumber", t.trackNumber.toStdString() },
             { "key", t.key.toStdString() },
             { "label", t.label.toStdString() },
             { "picture", hexOf(t.picture.getData(), t.picture.getSize()) },
             { "serato", t.seratoMarkers.present ? "1" : "0" } };
}

#if ORDANE_HAVE_TAGLIB
Fields taglibView(const juce::File& f, int64_t offset)
{
    Fields v;
    for (const char* key : fieldKeys)
        v[key] = "";
    v["described"] = v["geob"] = "";
    v["pictures"] = "0";
    const auto content = readFile(f);
    TagLib::MPEG::File file(f.getFullPathName().toRawUTF8(), false);
    if (tagLengthAt(content, (size_t) offset) > 0)
    {
        TagLib::ID3v2::Tag tag(&file, offset);
        v["version"] = std::to_string(tag.header()->majorVersion());
        auto textOf = [&](const char* id) {
            const auto frames = tag.frameList(id);
            return frames.isEmpty() ? std::string() : frames.front()->toString().to8Bit(true);
        };
        for (const auto& [key, id] : std::map<std::string, const char*> {
                 { "title", "TIT2" }, { "artist", "TPE1" }, { "album", "TALB" }, { "year", "TDRC" },
                 { "bpm", "TBPM" }, { "trackNumber", "TRCK" }, { "key", "TKEY" }, { "label", "TPUB" } })
            v[key] = textOf(id);
        v["genre"] = tag.genre().to8Bit(true);
        bool plainSeen = false;
        for (auto* frame : tag.frameList("COMM"))
        {
            auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
            if (c == nullptr)
                continue;
            if (c->description().isEmpty())
            {
                if (!plainSeen)
                    v["comment"] = c->text().to8Bit(true);
                plainSeen = true;
            }
            else
            {
                v["described"] += (v["described"].empty() ? "" : ";") + c->description().to8Bit(true) + "="
                                  + c->text().to8Bit(true);
            }
        }
        const auto pictures = tag.frameList("APIC");
        v["pictures"] = std::to_string(pictures.size());
        if (!pictures.isEmpty())
            if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.back()))
                v["picture"] = hexOf(p->picture().data(), p->picture().size());
        for (auto* frame : tag.frameList("GEOB"))
            if (auto* g = dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame))
                v["geob"] += hexOf(g->object().data(), g->object().size());
    }
    else if (offset == 0 && file.hasID3v1Tag())
    {
        auto* t = file.ID3v1Tag();
        v["version"] = "1";
        v["title"] = t->title().to8Bit(true);
        v["artist"] = t->artist().to8Bit(true);
        v["album"] = t->album().to8Bit(true);
        v["comment"] = t->comment().to8Bit(true);
        v["genre"] = t->genre().to8Bit(true);
        v["year"] = t->year() != 0 ? std::to_string(t->year()) : "";
        v["trackNumber"] = t->track() != 0 ? std::to_string(t->track()) : "";
    }
    return v;
}
#endif

Fields fromJson(const juce::var& view)
{
    Fields v;
    if (auto* object = view.getDynamicObject())
        for (const auto& p : object->getProperties())
            v[p.name.toString().toStdString()] = p.value.toString().toStdString();
    return v;
}

// One change of the table: the fields it sets in the record, their flags, and
// the text each reader must then give.
struct Change
{
    const char* name;
    std::function<void(TrackTagInfo&, TagChangeFlags&, Fields&)> apply;
};

void setText(TrackTagInfo& r, TagChangeFlags& flags, Fields& expected, int index, juce::String TrackTagInfo::*field,
             const char* key, const juce::String& value)
{
    r.*field = value;
    flags[index] = 1;
    expected[key] = value.toStdString();
}

void setPicture(TrackTagInfo& r, TagChangeFlags& flags, Fields& expected, const juce::MemoryBlock& picture)
{
    r.picture = picture;
    flags[TagChangeIndex::picture] = 1;
    expected["picture"] = hexOf(picture.getData(), picture.getSize());
    expected["pictures"] = picture.getSize() > 0 ? "1" : "0";
}

std::vector<Change> changeTable()
{
    using T = TrackTagInfo;
    auto text = [](int index, juce::String T::*field, const char* key, const char* value) {
        return [=](T& r, TagChangeFlags& f, Fields& e) { setText(r, f, e, index, field, key, juce::CharPointer_UTF8(value)); };
    };
    const juce::String longText = juce::String::repeatedString(juce::CharPointer_UTF8("L\xc3\xa4nger text "), 250);
    return {
        { "title", text(TagChangeIndex::title, &T::title, "title", "New title") },
        { "artist", text(TagChangeIndex::artist, &T::artist, "artist", "New artist") },
        { "album", text(TagChangeIndex::album, &T::album, "album", "New album") },
        { "genre", text(TagChangeIndex::genre, &T::genre, "genre", "Techno") },
        { "year", text(TagChangeIndex::year, &T::year, "year", "2024") },
        { "bpm",
          [](T& r, TagChangeFlags& f, Fields& e) {
              setText(r, f, e, TagChangeIndex::bpm, &T::bpm, "bpm", "126.8");
              e["bpm"] = "126"; // the integer value is written
          } },
        { "comment", text(TagChangeIndex::comment, &T::comment, "comment", "New comment") },
        { "trackNumber", text(TagChangeIndex::trackNumber, &T::trackNumber, "trackNumber", "7/12") },
        { "key", text(TagChangeIndex::key, &T::key, "key", "Ebm") },
        { "label", text(TagChangeIndex::label, &T::label, "label", "New label") },
        { "picture", [](T& r, TagChangeFlags& f, Fields& e) { setPicture(r, f, e, jpegB()); } },
        { "png picture", [](T& r, TagChangeFlags& f, Fields& e) { setPicture(r, f, e, pngImage()); } },
        { "no picture", [](T& r, TagChangeFlags& f, Fields& e) { setPicture(r, f, e, {}); } },
        { "several, not Latin",
          [](T& r, TagChangeFlags& f, Fields& e) {
              setText(r, f, e, TagChangeIndex::title, &T::title, "title",
                      juce::CharPointer_UTF8("\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c \xf0\x9f\x8c\x83"));
              setText(r, f, e, TagChangeIndex::artist, &T::artist, "artist",
                      juce::CharPointer_UTF8("\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb3\xd0\xb5\xd0\xb9"));
              setText(r, f, e, TagChangeIndex::album, &T::album, "album",
                      juce::CharPointer_UTF8("\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1"));
              setText(r, f, e, TagChangeIndex::comment, &T::comment, "comment",
                      juce::CharPointer_UTF8("\xe3\x82\xb3\xe3\x83\xa1\xe3\x83\xb3\xe3\x83\x88 \xe2\x9c\x93"));
              setText(r, f, e, TagChangeIndex::genre, &T::genre, "genre", "J-Pop");
              setText(r, f, e, TagChangeIndex::key, &T::key, "key", "F#m");
              setText(r, f, e, TagChangeIndex::label, &T::label, "label", juce::CharPointer_UTF8("L\xc3\xa4" "bel \xc3\xbf"));
              setPicture(r, f, e, jpegA());
          } },
        { "grows beyond the padding",
          [longText](T& r, TagChangeFlags& f, Fields& e) {
              setText(r, f, e, TagChangeIndex::comment, &T::comment, "comment", longText);
              setText(r, f, e, TagChangeIndex::title, &T::title, "title", longText.substring(0, 300));
          } },
        { "shrinks",
          [](T& r, TagChangeFlags& f, Fields& e) {
              setText(r, f, e, TagChangeIndex::title, &T::title, "title", "T");
              setText(r, f, e, TagChangeIndex::artist, &T::artist, "artist", "");
              setText(r, f, e, TagChangeIndex::key, &T::key, "key", "A");
          } },
        { "fields no tag holds",
          [](T& r, TagChangeFlags& f, Fields&) {
              r.playCount = "12";
              r.duration = "300";
              r.bitRate = "320";
              for (int i : { TagChangeIndex::playCount, TagChangeIndex::bitRate, TagChangeIndex::duration,
                             TagChangeIndex::unused })
                  f[i] = 1;
          } },
    };
}

struct Fixture
{
    juce::String name;
    bool aac = false;
    bool fromTrailer = false; // only an ID3v1 trailer: the new tag takes the record's fields
    juce::File file;
};

class Id3WriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!toolExists("/usr/bin/ffmpeg") || !toolExists("/usr/bin/python3"))
            GTEST_SKIP() << "ffmpeg or /usr/bin/python3 missing";
        script = temp.file("views.py");
        ASSERT_TRUE(script.replaceWithText(mutagenScript));
        mp3 = temp.file("tone.mp3");
        aac = temp.file("tone.aac");
        ASSERT_TRUE(makeAudio(mp3, "mp3", 0.5));
        ASSERT_TRUE(makeAudio(aac, "adts", 0.5));
    }

    void tagWithMutagen(const juce::File& f, const char* mode)
    {
        const auto r = run({ "/usr/bin/python3", script.getFullPathName(), "tag", mode, f.getFullPathName() });
        ASSERT_TRUE(r.started && r.exitCode == 0) << r.output;
    }

    // mutagen's views of the tags at the given offsets.
    std::vector<Fields> mutagenViews(const std::vector<std::pair<juce::File, int64_t>>& files)
    {
        juce::StringArray args { "/usr/bin/python3", script.getFullPathName(), "view" };
        for (const auto& [f, offset] : files)
            args.add(f.getFullPathName() + ":" + juce::String(offset));
        const auto r = run(args);
        EXPECT_TRUE(r.started && r.exitCode == 0) << r.output;
        std::vector<Fields> views;
        const auto parsed = juce::JSON::parse(r.output);
        if (auto* list = parsed.getArray())
            for (const auto& v : *list)
                views.push_back(fromJson(v));
        EXPECT_EQ(views.size(), files.size()) << r.output;
        views.resize(files.size());
        return views;
    }

    // The digests of the audio packets as ffmpeg demuxes them, one ffmpeg run
    // for all the files.
    std::vector<std::string> audioDigests(const std::vector<juce::File>& files)
    {
        juce::StringArray args { "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y" };
        for (const auto& f : files)
            args.addArray({ "-i", f.getFullPathName() });
        std::vector<juce::File> outputs;
        for (size_t i = 0; i < files.size(); ++i)
        {
            outputs.push_back(temp.file("digest" + juce::String((int) i) + ".md5"));
            args.addArray({ "-map", juce::String((int) i) + ":a", "-c", "copy", "-f", "md5",
                            outputs.back().getFullPathName() });
        }
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 0u) << r.output;
        std::vector<std::string> digests;
        for (const auto& out : outputs)
        {
            const auto text = out.loadFileAsString().trim();
            digests.push_back(text.startsWith("MD5=") ? text.toStdString() : "no digest");
            out.deleteFile();
        }
        return digests;
    }

    int64_t tagOffsetOf(const Fixture& fx, const juce::File& f) const
    {
        return fx.aac ? aacTagOffset(f) : 0;
    }

    juce::File fixtureFile(const char* name) { return temp.file(juce::String(name) + ".fixture"); }

    std::vector<Fixture> makeFixtures()
    {
        std::vector<Fixture> fixtures;
        auto add = [&](const char* name, bool isAac, const juce::MemoryBlock& content, bool fromTrailer = false) {
            const auto f = temp.file(juce::String(name) + (isAac ? ".aac" : ".mp3"));
            EXPECT_TRUE(writeFile(f, content));
            fixtures.push_back({ name, isAac, fromTrailer, f });
            return f;
        };
        const auto mp3Audio = readFile(mp3);
        const auto aacAudio = readFile(aac);
        for (const char* mode : { "v23utf16pad", "v23latin1", "v24utf8pad", "v24latin1" })
            tagWithMutagen(add(mode, false, mp3Audio), mode);
        // An ID3v1 trailer behind the ID3v2.4 tag: the ID3v2 tag is the one
        // written, the trailer stays as it is.
        {
            auto& withTrailer = fixtures.back();
            withTrailer.name += "+v1";
            EXPECT_TRUE(withTrailer.file.appendData(id3v1Trailer().getData(), 128));
        }
        for (const char* mode : { "v23utf16pad", "v24utf8pad" })
            tagWithMutagen(add((juce::String("aac-") + mode).toRawUTF8(), true, aacAudio), mode);
        add("aac-none", true, aacAudio);
        add("none", false, mp3Audio);
        add("v1-only", false, join({ mp3Audio, id3v1Trailer() }), true);

        // ID3v2.2 with padding and a described comment.
        add("v22", false,
            join({ tag(2, 0,
                       join({ frame22("TT2", latin1Body("Old title")), frame22("TP1", latin1Body("Old artist")),
                              frame22("TAL", latin1Body("Old album")), frame22("TCO", latin1Body("(17)")),
                              frame22("TYE", latin1Body("1998")), frame22("TBP", latin1Body("120")),
                              frame22("COM", commentBody("eng", "iTunNORM", "0001")),
                              frame22("COM", commentBody("eng", "", "Old note")),
                              frame22("TRK", latin1Body("4/9")), frame22("TKE", latin1Body("Cm")),
                              frame22("TPB", latin1Body("Old label 22")),
                              frame22("PIC", join({ bytes({ 0 }), text("JPG"), bytes({ 3, 0 }), jpegA() })) }),
                       64),
                   mp3Audio }));

        // Unsynchronised ID3v2.3: the whole tag after the header; false syncs
        // in a Latin-1 title (\xFF\xE0), the UTF-16 byte-order marks and the
        // picture. The tag size counts the stored bytes.
        const Id3Utility util;
        const auto frames23 = join({ frame("TIT2", latin1Body("A\xFF\xE0" "B")), frame("TPE1", utf16Body("Old artist")),
                                     frame("TALB", utf16Body("Old album")), frame("COMM", commentBody("eng", "", "Old note")),
                                     frame("TKEY", latin1Body("Dm")),
                                     frame("APIC", join({ bytes({ 0 }), text("image/jpeg"), bytes({ 0, 3, 0 }), jpegA() })),
                                     juce::MemoryBlock(48, true) });
        add("unsync23", false, join({ text("ID3"), bytes({ 3, 0, 0x80 }), syncsafe((uint32_t) util.unsynchronise(frames23).getSize()),
                                      util.unsynchronise(frames23), mp3Audio }));

        // Unsynchronised ID3v2.4: each frame's data, the frame sizes counting
        // the stored bytes.
        auto frame24 = [&](const char* id, const juce::MemoryBlock& body) {
            return frame(id, util.unsynchronise(body), true, 0x02);
        };
        add("unsync24", false,
            tag(4, 0x80,
                join({ frame24("TIT2", latin1Body("X\xFF\xE0Y")), frame24("TPE1", utf16Body("Old artist")),
                       frame24("TCON", latin1Body("Disco")), frame24("COMM", commentBody("eng", "", "Old note")),
                       frame24("APIC", join({ bytes({ 0 }), text("image/jpeg"), bytes({ 0, 3, 0 }), jpegA() })) }),
                40));
        // The 2.4 tag built above is followed by the audio.
        {
            auto& last = fixtures.back();
            EXPECT_TRUE(writeFile(last.file, join({ readFile(last.file), mp3Audio })));
        }
        return fixtures;
    }

    TempFolder temp;
    juce::File script, mp3, aac;
};

// Checks one reader's view after a write against its view before.
void expectView(const char* reader, const Fields& before, const Fields& after, const Fields& expected,
                const std::vector<std::string>& keptKeys)
{
    for (const char* key : fieldKeys)
    {
        const auto e = expected.find(key);
        const std::string want = e != expected.end() ? e->second : before.count(key) ? before.at(key) : "";
        EXPECT_EQ(after.count(key) ? after.at(key) : "<missing>", want) << reader << " " << key;
    }
    for (const auto& key : keptKeys)
    {
        const auto e = expected.find(key);
        const std::string want = e != expected.end() ? e->second : before.count(key) ? before.at(key) : "";
        EXPECT_EQ(after.count(key) ? after.at(key) : "<missing>", want) << reader << " " << key;
    }
}
} // namespace

TEST_F(Id3WriteTest, EveryChangeReadsBackInEveryReaderWithTheAudioUnchanged)
{
    const auto fixtures = makeFixtures();
    const auto changes = changeTable();
    ASSERT_FALSE(HasFailure());

    struct Written
    {
        const Fixture* fixture;
        const Change* change;
        juce::File file;
        Fields expected;
        bool ok;
    };
    std::vector<Written> written;
    std::vector<std::pair<juce::File, int64_t>> toView;

    for (const auto& fx : fixtures)
    {
        toView.push_back({ fx.file, tagOffsetOf(fx, fx.file) });
        const auto before = ourView(fx.file, fx.aac);
        for (const auto& change : changes)
        {
            const auto target = temp.file(fx.name + " " + change.name + (fx.aac ? ".aac" : ".mp3"));
            EXPECT_TRUE(fx.file.copyFileTo(target));
            // The record as the program has it: read from the file, then
            // edited.
            TrackTagInfo record;
            {
                juce::FileInputStream in(fx.file);
                record = fx.aac ? AacTag().read(in) : Mp3Tag().read(in);
            }
            TagChangeFlags flags;
            Fields expected;
            change.apply(record, flags, expected);
            TagManager manager;
            const bool ok = manager.writeTag(target.getFullPathName(), record, flags);
            written.push_back({ &fx, &change, target, expected, ok });
            toView.push_back({ target, tagOffsetOf(fx, target) });
        }
    }

    // Each fixture and its written copies in one ffmpeg run.
    std::map<const Written*, std::string> digestAfter;
    std::map<const Fixture*, std::string> digestBefore;
    for (const auto& fx : fixtures)
    {
        std::vector<juce::File> files { fx.file };
        std::vector<const Written*> owners;
        for (const auto& w : written)
            if (w.fixture == &fx)
            {
                files.push_back(w.file);
                owners.push_back(&w);
            }
        const auto digests = audioDigests(files);
        digestBefore[&fx] = digests[0];
        EXPECT_TRUE(juce::String(digests[0]).startsWith("MD5=")) << fx.name;
        for (size_t i = 0; i < owners.size(); ++i)
            digestAfter[owners[i]] = digests[i + 1];
    }

    const auto views = mutagenViews(toView);
    ASSERT_EQ(views.size(), toView.size());
    std::map<const Fixture*, Fields> mutagenBefore;
    size_t next = 0;
    for (const auto& fx : fixtures)
    {
        mutagenBefore[&fx] = views[next];
        next += 1 + changes.size();
    }

    for (const auto& w : written)
    {
        const auto& fx = *w.fixture;
        SCOPED_TRACE((fx.name + " / " + w.change->name).toStdString());
        EXPECT_TRUE(w.ok);
        const size_t index = static_cast<size_t>(&w - written.data());
        const size_t fixtureIndex = static_cast<size_t>(&fx - fixtures.data());
        const auto& mutagenAfter = views[fixtureIndex * (1 + changes.size()) + 1 + index % changes.size()];

        // Where the tag stands. A file with only an ID3v1 trailer gets a new
        // tag that holds the record's fields; this system's reader gave them.
        const auto oursBefore = ourView(fx.file, fx.aac);
        Fields base = mutagenBefore[&fx];
        Fields taglibBase;
#if ORDANE_HAVE_TAGLIB
        taglibBase = taglibView(fx.file, tagOffsetOf(fx, fx.file));
#endif
        if (fx.fromTrailer)
        {
            for (const char* key : fieldKeys)
                base[key] = taglibBase[key] = oursBefore.at(key);
            base["described"] = taglibBase["described"] = base["geob"] = taglibBase["geob"] = "";
            base["pictures"] = taglibBase["pictures"] = "0";
        }
        const std::vector<std::string> kept { "described", "geob", "pictures" };
        expectView("mutagen", base, mutagenAfter, w.expected, kept);
#if ORDANE_HAVE_TAGLIB
        expectView("TagLib", taglibBase, taglibView(w.file, tagOffsetOf(fx, w.file)), w.expected, kept);
#endif
        expectView("reader", oursBefore, ourView(w.file, fx.aac), w.expected, { "serato" });

        // Everything outside the tag is what it was: the bytes before it (the
        // audio of an AAC file whose tag is appended) and after it (the audio
        // and an ID3v1 trailer), and ffmpeg's digest of the audio packets.
        const auto oldContent = readFile(fx.file);
        const auto newContent = readFile(w.file);
        const auto offset = static_cast<size_t>(tagOffsetOf(fx, fx.file));
        const size_t oldTag = tagLengthAt(oldContent, offset);
        const size_t newTag = tagLengthAt(newContent, offset);
        if (newTag < oldTag || newContent.getSize() - newTag != oldContent.getSize() - oldTag)
        {
            ADD_FAILURE() << "the tag of " << oldTag << " bytes became " << newTag << " bytes, the file of "
                          << oldContent.getSize() << " bytes " << newContent.getSize();
            continue;
        }
        EXPECT_EQ(std::memcmp(oldContent.getData(), newContent.getData(), offset), 0);
        EXPECT_EQ(std::memcmp(static_cast<const char*>(oldContent.getData()) + offset + oldTag,
                              static_cast<const char*>(newContent.getData()) + offset + newTag,
                              oldContent.getSize() - offset - oldTag),
                  0);
        EXPECT_EQ(digestAfter[&w], digestBefore[&fx]);

        // The writer never shortens a file, and a change no tag holds
        // changes no byte (a file with only the trailer gets its new tag).
        EXPECT_GE(newContent.getSize(), oldContent.getSize());
        if (std::string(w.change->name) == "fields no tag holds" && !fx.fromTrailer)
        {
            EXPECT_TRUE(newContent == oldContent);
        }
        if (std::string(w.change->name) == "shrinks" && oldTag > 0)
        {
            EXPECT_EQ(newContent.getSize(), oldContent.getSize());
        }
    }
}

// ------------------------------------------------------------ hand-built tags

namespace
{
juce::MemoryBlock slice(const juce::MemoryBlock& b, size_t from, size_t to = SIZE_MAX)
{
    to = std::min(to, b.getSize());
    return from < to ? juce::MemoryBlock(static_cast<const char*>(b.getData()) + from, to - from) : juce::MemoryBlock();
}

bool allZeroBytes(const juce::MemoryBlock& b, size_t from, size_t to)
{
    const auto part = slice(b, from, to);
    const auto* p = static_cast<const uint8_t*>(part.getData());
    return part.getSize() == to - from && std::all_of(p, p + part.getSize(), [](uint8_t x) { return x == 0; });
}

// An ID3v2.4 tag with a footer: the header repeated as "3DI" after the frames.
juce::MemoryBlock tagWithFooter(const juce::MemoryBlock& frames)
{
    const auto t = tag(4, 0x10, frames);
    return join({ t, text("3DI"), slice(t, 3, 10) });
}

struct FrameInfo
{
    std::string id;
    juce::MemoryBlock body;
};

// The frames of the ID3v2 tag at the start of the content (no
// unsynchronisation, no extended header).
std::vector<FrameInfo> framesOf(const juce::MemoryBlock& content)
{
    std::vector<FrameInfo> frames;
    const auto* p = static_cast<const uint8_t*>(content.getData());
    const int version = p[3];
    const size_t idLength = version == 2 ? 3 : 4;
    const size_t headerLength = version == 2 ? 6 : 10;
    const size_t end = std::min(tagLengthAt(content, 0), content.getSize());
    size_t pos = 10;
    while (pos + headerLength <= end && p[pos] != 0)
    {
        const uint8_t* n = p + pos + idLength;
        const uint32_t size = version == 2 ? (uint32_t(n[0]) << 16 | uint32_t(n[1]) << 8 | n[2])
                            : version == 4 ? syncsafeAt(content, pos + 4)
                                           : (uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3]);
        if (size > end - pos - headerLength)
            break;
        frames.push_back({ std::string(reinterpret_cast<const char*>(p + pos), idLength),
                           juce::MemoryBlock(p + pos + headerLength, size) });
        pos += headerLength + size;
    }
    return frames;
}

TrackTagInfo readMp3File(const juce::File& f)
{
    juce::FileInputStream in(f);
    return Mp3Tag().read(in);
}

juce::MemoryBlock utf16Frame(const char* id, const char* s, bool v24 = false)
{
    return frame(id, utf16Body(s), v24);
}

} // namespace

TEST(Id3WriteInPlace, PaddingTakesUpShrinkingAndGrowingTagsAndOnlyAnOverflowGrowsTheFile)
{
    TempFolder temp;
    const auto f = temp.file("song.mp3");
    const auto audio = fakeAudio(4000);
    // A 20-character title and 1000 bytes of padding.
    ASSERT_TRUE(writeFile(f, join({ tag(3, 0, join({ utf16Frame("TIT2", "Twenty char title..."),
                                                     utf16Frame("TPE1", "Kept artist") }),
                                       1000),
                                   audio })));
    const auto original = readFile(f);
    const size_t tagLength = tagLengthAt(original, 0);

    // Shorter and longer titles within the padding: the tag keeps its size,
    // the title stays in place, the audio where it was.
    for (const char* title : { "Short", "A title longer than before but within the padding" })
    {
        SCOPED_TRACE(title);
        ASSERT_TRUE(writeTitle(f, title));
        const auto content = readFile(f);
        EXPECT_EQ(content.getSize(), original.getSize());
        EXPECT_EQ(tagLengthAt(content, 0), tagLength);
        EXPECT_EQ(hex(slice(content, tagLength)), hex(audio));
        const auto frames = framesOf(content);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].id, "TIT2");
        EXPECT_EQ(hex(frames[0].body), hex(utf16Body(title)));
        EXPECT_EQ(frames[1].id, "TPE1");
        EXPECT_EQ(hex(frames[1].body), hex(utf16Body("Kept artist")));
        const size_t framesEnd = 10 + 20 + frames[0].body.getSize() + frames[1].body.getSize();
        EXPECT_TRUE(allZeroBytes(content, framesEnd, tagLength));
        EXPECT_EQ(readMp3File(f).title, title);
    }

    // A title longer than frames and padding together: the tag becomes
    // exactly as long as its frames, and nothing is left beside the file.
    const auto longTitle = juce::String::repeatedString("x", 1200);
    ASSERT_TRUE(writeTitle(f, longTitle));
    const auto content = readFile(f);
    const auto frames = framesOf(content);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(tagLengthAt(content, 0), 10 + 20 + frames[0].body.getSize() + frames[1].body.getSize());
    EXPECT_EQ(hex(slice(content, tagLengthAt(content, 0))), hex(audio));
    EXPECT_EQ(readMp3File(f).title, longTitle);
    EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
}

TEST(Id3WriteInPlace, AFileWithoutTagGetsAHeaderItsFramesAndThenAllItsOldBytes)
{
    TempFolder temp;
    const auto f = temp.file("bare.mp3");
    const auto audio = fakeAudio(3000);
    ASSERT_TRUE(writeFile(f, audio));
    ASSERT_TRUE(writeTitle(f, "Hi"));
    const auto titleFrame = utf16Frame("TIT2", "Hi");
    EXPECT_EQ(hex(readFile(f)),
              hex(join({ text("ID3"), bytes({ 3, 0, 0 }), syncsafe((uint32_t) titleFrame.getSize()), titleFrame, audio })));

    // Nothing to store: the file stays as it is.
    const auto g = temp.file("untouched.mp3");
    ASSERT_TRUE(writeFile(g, audio));
    TrackTagInfo r;
    TagChangeFlags flags;
    flags[TagChangeIndex::picture] = 1; // no picture to store, none to remove
    flags[TagChangeIndex::playCount] = 1;
    TagManager manager;
    EXPECT_TRUE(manager.writeTag(g.getFullPathName(), r, flags));
    EXPECT_EQ(hex(readFile(g)), hex(audio));

    // Every field flagged at once is a change too, and is stored.
    const auto h = temp.file("everything.mp3");
    ASSERT_TRUE(writeFile(h, audio));
    TagChange all = titleChange("All");
    for (int index : { TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre, TagChangeIndex::year,
                       TagChangeIndex::bpm, TagChangeIndex::comment, TagChangeIndex::trackNumber, TagChangeIndex::key,
                       TagChangeIndex::label, TagChangeIndex::picture })
        all.flags[index] = 1;
    ASSERT_TRUE(writeChange(h, all));
    const auto stored = hex(readFile(h));
    EXPECT_EQ(stored.rfind(hex(text("ID3")), 0), 0u) << stored;
    EXPECT_NE(stored.find(hex(utf16Frame("TIT2", "All"))), std::string::npos) << stored;
}

TEST(Id3WriteInPlace, NewFramesFollowTheKeptOnesAndDescribedCommentsStay)
{
    TempFolder temp;
    const auto audio = fakeAudio(1000);
    for (int version : { 3, 4 })
    {
        SCOPED_TRACE(version);
        const bool v24 = version == 4;
        const auto f = temp.file("v" + juce::String(version) + ".mp3");
        const auto described = frame("COMM", commentBody("eng", "iTunNORM", "0000 0001"), v24);
        ASSERT_TRUE(writeFile(f, join({ tag(version, 0, join({ frame("TIT2", latin1Body("Title"), v24), described }), 100),
                                        audio })));
        TrackTagInfo r;
        r.artist = "Artist";
        r.comment = "Plain comment";
        r.bpm = "128.7";
        r.key = "Abm";
        TagChangeFlags flags;
        for (int i : { TagChangeIndex::artist, TagChangeIndex::comment, TagChangeIndex::bpm, TagChangeIndex::key })
            flags[i] = 1;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), r, flags));

        const auto frames = framesOf(readFile(f));
        std::vector<std::string> ids;
        for (const auto& fr : frames)
            ids.push_back(fr.id);
        EXPECT_EQ(ids, (std::vector<std::string> { "TIT2", "COMM", "TPE1", "COMM", "TBPM", "TKEY" }));
        ASSERT_EQ(ids.size(), 6u);
        EXPECT_EQ(hex(frames[1].body), hex(commentBody("eng", "iTunNORM", "0000 0001")));
        // The plain comment: UTF-16, language eng, an empty description.
        EXPECT_EQ(hex(frames[3].body), hex(join({ bytes({ 1 }), text("eng"), bytes({ 0xFF, 0xFE, 0, 0 }),
                                                  slice(utf16Body("Plain comment"), 1) })));
        // The BPM as its integer: UTF-8 in ID3v2.4, Latin-1 where UTF-8 does
        // not exist.
        EXPECT_EQ(hex(frames[4].body), hex(join({ bytes({ v24 ? 3 : 0 }), text("128"), bytes({ 0 }) })));
        const auto read = readMp3File(f);
        EXPECT_EQ(read.comment, "Plain comment");
        EXPECT_EQ(read.bpm, "128");
        EXPECT_EQ(read.key, "Abm");
        EXPECT_EQ(read.title, "Title");
    }
}

TEST(Id3WriteInPlace, GroupedCommentsAreToldApartByTheirTextNotTheirGroupByte)
{
    // A comment frame with a group byte (and, in ID3v2.4, a data-length
    // indicator): the writer must look past them to tell a described comment,
    // which stays as it is, from the plain one, which the change replaces.
    TempFolder temp;
    const auto audio = fakeAudio(1000);
    for (int version : { 3, 4 })
    {
        SCOPED_TRACE(version);
        const bool v24 = version == 4;
        const int flags = v24 ? 0x41 : 0x20;
        auto grouped = [&](const juce::MemoryBlock& body) {
            return v24 ? join({ bytes({ 0x05 }), syncsafe(uint32_t(body.getSize())), body })
                       : join({ bytes({ 0x05 }), body });
        };
        const auto described = frame("COMM", grouped(commentBody("eng", "iTunNORM", "0000 0001")), v24, flags);
        const auto plain = frame("COMM", grouped(commentBody("eng", "", "Old note")), v24, flags);
        const auto f = temp.file("grouped" + juce::String(version) + ".mp3");
        ASSERT_TRUE(writeFile(f, join({ tag(version, 0, join({ described, plain }), 100), audio })));
        EXPECT_EQ(readMp3File(f).comment, "Old note");

        TrackTagInfo r;
        r.comment = "New note";
        TagChangeFlags change;
        change[TagChangeIndex::comment] = 1;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), r, change));

        const auto content = readFile(f);
        const auto frames = framesOf(content);
        ASSERT_EQ(frames.size(), 2u);
        // The described comment byte for byte, flags and group byte included.
        EXPECT_EQ(hex(slice(content, 10, 10 + described.getSize())), hex(described));
        EXPECT_EQ(frames[1].id, "COMM");
        EXPECT_EQ(readMp3File(f).comment, "New note");
    }
}

TEST(Id3WriteInPlace, AChangedFieldKeepsOneFrameSoThatAClearedFieldReadsEmpty)
{
    // Tags that hold a field twice. The reader takes the first frame that
    // holds a text, so the write must not leave the second one behind: a
    // cleared field would read back as the old second text.
    TempFolder temp;
    const auto audio = fakeAudio(800);
    const auto plain = [](const char* s) { return commentBody("eng", "", s); };
    struct Case
    {
        const char* name;
        int version;
        juce::MemoryBlock frames;
        int flag;
        juce::String value;
        std::vector<std::string> ids; // after the write
    };
    const Case cases[] = {
        { "title cleared, ID3v2.3", 3,
          join({ frame("TIT2", latin1Body("First")), frame("TPE1", latin1Body("Artist")),
                 frame("TIT2", latin1Body("Second")) }),
          TagChangeIndex::title, "", { "TIT2", "TPE1" } },
        { "plain comments, the described one stays, ID3v2.4", 4,
          join({ frame("COMM", plain("First"), true), frame("COMM", commentBody("eng", "iTunNORM", "1"), true),
                 frame("COMM", plain("Second"), true) }),
          TagChangeIndex::comment, "", { "COMM", "COMM" } },
        // The shortest plain comment (no description, no text) is replaced,
        // not followed by a second one.
        { "an empty plain comment set, ID3v2.3", 3,
          join({ frame("COMM", plain("")), frame("TIT2", latin1Body("Title")) }), TagChangeIndex::comment, "New",
          { "COMM", "TIT2" } },
        { "album set, ID3v2.2", 2,
          join({ frame22("TAL", latin1Body("First")), frame22("TAL", latin1Body("Second")),
                 frame22("TT2", latin1Body("Title")) }),
          TagChangeIndex::album, "New", { "TAL", "TT2" } },
        // A frame id may end in a space; the frames after it are still
        // frames of the tag, not the rest behind it.
        { "title cleared behind a frame whose id holds a space, ID3v2.3", 3,
          join({ frame("XYZ ", latin1Body("Other")), frame("TIT2", latin1Body("Old")) }), TagChangeIndex::title, "",
          { "XYZ ", "TIT2" } },
        // A comment with a one-letter UTF-16 description is a described one:
        // it stays, and the plain comment is added.
        { "a comment with a one-letter description stays, ID3v2.3", 3,
          join({ frame("COMM", join({ bytes({ 1 }), text("eng"), bytes({ 0xFF, 0xFE, 'A', 0, 0, 0, 0xFF, 0xFE, 'x', 0 }) })),
                 frame("TIT2", latin1Body("Title")) }),
          TagChangeIndex::comment, "New", { "COMM", "TIT2", "COMM" } },
        // A compressed comment cannot be looked into, so it is not known to
        // be the plain one: it stays, and the plain comment is added.
        { "a compressed comment stays, ID3v2.3", 3,
          join({ frame("COMM", bytes({ 0, 0, 0, 20, 0x78, 0x9C, 0x01, 0x02 }), false, 0x80),
                 frame("TIT2", latin1Body("Title")) }),
          TagChangeIndex::comment, "New", { "COMM", "TIT2", "COMM" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("twice.mp3");
        ASSERT_TRUE(writeFile(f, join({ tag(c.version, 0, c.frames, 40), audio })));
        TrackTagInfo r;
        r.title = r.comment = r.album = c.value;
        TagChangeFlags flags;
        flags[c.flag] = 1;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), r, flags));

        const auto content = readFile(f);
        std::vector<std::string> ids;
        for (const auto& fr : framesOf(content))
            ids.push_back(fr.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(hex(slice(content, tagLengthAt(content, 0))), hex(audio));
        const auto read = readMp3File(f);
        const juce::String back = c.flag == TagChangeIndex::title ? read.title
                                : c.flag == TagChangeIndex::comment ? read.comment
                                                                    : read.album;
        EXPECT_EQ(back, c.value);
    }
}

TEST(Id3WriteInPlace, RebuildsATagInMemory)
{
    // ID3v2.3 with an extended header (size 6, flags, padding size), a
    // Latin-1 title, a UTF-16 artist, a described Latin-1 comment, padding.
    const auto ext = join({ bigEndian32(6), bytes({ 0, 0, 0, 0, 0, 20 }) });
    const auto described = frame("COMM", commentBody("eng", "iTunNORM", "1"));
    const auto old = tag(3, 0x40, join({ ext, frame("TIT2", latin1Body("Old")), utf16Frame("TPE1", "Old artist"), described }), 20);

    struct Case
    {
        const char* title;
        int titleEncoding;
    };
    // A replaced frame keeps its encoding when the text fits it.
    for (const auto& c : { Case { "Caf\xc3\xa9", 0 }, Case { "\xe6\x97\xa5\xe6\x9c\xac", 1 } })
    {
        SCOPED_TRACE(c.title);
        TrackTagInfo r;
        r.title = juce::CharPointer_UTF8(c.title);
        r.artist = "New artist";
        r.comment = "New comment";
        TagChangeFlags flags;
        for (int i : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::comment })
            flags[i] = 1;
        Id3V23 writer;
        const auto rebuilt = writer.rebuild(old, r, flags);

        // Header, flags and extended header as they were; the size counts
        // exactly the frames that follow.
        ASSERT_GT(rebuilt.getSize(), 24u);
        EXPECT_EQ(hex(slice(rebuilt, 0, 6)), hex(slice(old, 0, 6)));
        EXPECT_EQ(hex(slice(rebuilt, 10, 20)), hex(ext));
        EXPECT_EQ(syncsafeAt(rebuilt, 6), rebuilt.getSize() - 10);

        const auto* p = static_cast<const uint8_t*>(rebuilt.getData());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 20), 4), "TIT2");
        EXPECT_EQ(p[30], c.titleEncoding);
        juce::MemoryInputStream in(rebuilt, false);
        Id3V23 reader;
        const auto read = reader.read(in);
        EXPECT_EQ(read.title, juce::String(juce::CharPointer_UTF8(c.title)));
        EXPECT_EQ(read.artist, "New artist");
        EXPECT_EQ(read.comment, "New comment");
        // The described comment is kept byte for byte.
        EXPECT_GE(juce::String::toHexString(rebuilt.getData(), (int) rebuilt.getSize(), 0).indexOf(
                      juce::String::toHexString(described.getData(), (int) described.getSize(), 0)),
                  0);
    }

    // A replaced frame whose encoding cannot be known is written in UTF-16,
    // and so is the new frame after it: neither text may be lost to an
    // encoding that cannot hold it. Its encoding byte may be no ID3 encoding
    // (a damaged frame), or its body cannot be looked into: a compressed
    // ID3v2.3 frame starts with the size of its decompressed data, whose
    // first byte is no encoding byte (0 here, which would read as Latin-1).
    const struct
    {
        const char* name;
        juce::MemoryBlock old;
    } unknownEncodings[] = {
        { "encoding byte 7", tag(3, 0, frame("TIT2", join({ bytes({ 7 }), text("Old") }))) },
        { "compressed", tag(3, 0, frame("TIT2", bytes({ 0, 0, 0, 8, 0x78, 0x9C, 0x01, 0x02 }), false, 0x80)) },
    };
    for (const auto& c : unknownEncodings)
    {
        SCOPED_TRACE(c.name);
        TrackTagInfo r;
        r.title = "New";
        r.album = "Album";
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = flags[TagChangeIndex::album] = 1;
        const auto rebuilt = Id3V23().rebuild(c.old, r, flags);
        const auto frames = framesOf(rebuilt);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].id, "TIT2");
        EXPECT_EQ(hex(frames[0].body), hex(utf16Body("New")));
        EXPECT_EQ(frames[1].id, "TALB");
        EXPECT_EQ(hex(frames[1].body), hex(utf16Body("Album")));
    }

    // An extended header that fills the tag to its last byte (no frames, no
    // padding) still fits: the tag is taken apart and the new frame follows
    // the extended header, which is kept.
    {
        const auto change = titleChange("New");
        const auto rebuilt = Id3V23().rebuild(tag(3, 0x40, ext), change.record, change.flags);
        ASSERT_GT(rebuilt.getSize(), 10 + ext.getSize());
        EXPECT_EQ(hex(slice(rebuilt, 10, 10 + ext.getSize())), hex(ext));
        juce::MemoryInputStream in(rebuilt, false);
        EXPECT_EQ(Id3V23().read(in).title, "New");
    }

    // No old tag: a header and the new frames, in UTF-16.
    TrackTagInfo r;
    r.album = "Album";
    TagChangeFlags flags;
    flags[TagChangeIndex::album] = 1;
    Id3V23 writer;
    EXPECT_EQ(hex(writer.rebuild({}, r, flags)),
              hex(join({ text("ID3"), bytes({ 3, 0, 0 }), syncsafe((uint32_t) utf16Frame("TALB", "Album").getSize()),
                         utf16Frame("TALB", "Album") })));
}

// A frame with an empty body is a frame like any other: it is kept byte for
// byte, also as the very last bytes of a tag without padding, both when the
// tag is rewritten in a file (and shrinks) and when it is rebuilt in memory.
TEST(Id3WriteInPlace, AnEmptyFrameIsKeptAlsoAtTheEndOfTheTag)
{
    const auto frames = join({ frame("TPE1", {}), frame("TIT2", latin1Body("A title that gets shorter")),
                               frame("TCON", {}) });
    const auto old = tag(3, 0, frames);
    const auto change = titleChange("Short");
    auto idsOf = [](const std::vector<FrameInfo>& found) {
        std::vector<std::string> out;
        for (const auto& fr : found)
            out.push_back(fr.id + (fr.body.getSize() == 0 ? " (empty)" : ""));
        return out;
    };
    const std::vector<std::string> expected { "TPE1 (empty)", "TIT2", "TCON (empty)" };

    TempFolder temp;
    const auto audio = fakeAudio(400);
    const auto f = temp.file("empty-frames.mp3");
    ASSERT_TRUE(writeFile(f, join({ old, audio })));
    ASSERT_TRUE(writeChange(f, change));
    const auto content = readFile(f);
    EXPECT_EQ(idsOf(framesOf(content)), expected);
    EXPECT_EQ(tagLengthAt(content, 0), old.getSize());
    EXPECT_EQ(hex(slice(content, old.getSize())), hex(audio));
    EXPECT_EQ(readMp3File(f).title, "Short");

    Id3V23 writer;
    const auto rebuilt = writer.rebuild(old, change.record, change.flags);
    EXPECT_EQ(idsOf(framesOf(rebuilt)), expected);
    juce::MemoryInputStream in(rebuilt, false);
    EXPECT_EQ(Id3V23().read(in).title, "Short");
}

TEST(Id3WriteFailures, AFailedWriteReturnsFalseAndLeavesTheFileAsItWas)
{
    TempFolder temp;
    const auto audio = fakeAudio(20000);
    const auto f = temp.file("song.mp3");
    ASSERT_TRUE(writeFile(f, join({ tag(3, 0, join({ utf16Frame("TIT2", "Old title"), utf16Frame("TPE1", "Artist") }), 200),
                                    audio })));
    const auto original = readFile(f);

    // Writes that break off part-way (no file may grow beyond the limit):
    // the original stays whole, the failure is reported and nothing is left
    // beside the file. A title of the same length changes only bytes inside
    // the tag, and the limit falls in the middle of them.
    struct Case
    {
        const char* name;
        juce::String title;
        rlim_t limit;
    };
    const Case cases[] = {
        { "the tag grows", juce::String::repeatedString("long ", 100), (rlim_t) original.getSize() },
        { "the tag keeps its length", "New title", 40 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool ok = writeTitle(f, c.title);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(readFile(f) == original);
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
    }
    // Without the limit the same-length write goes through.
    ASSERT_TRUE(writeTitle(f, "New title"));
    EXPECT_EQ(readMp3File(f).title, "New title");
    EXPECT_EQ(readFile(f).getSize(), original.getSize());

    // A missing file, and a folder in place of the file.
    EXPECT_FALSE(writeTitle(temp.file("missing.mp3"), "x"));
    EXPECT_FALSE(temp.file("missing.mp3").exists());
    const auto folder = temp.file("folder.mp3");
    ASSERT_TRUE(folder.createDirectory());
    EXPECT_FALSE(writeTitle(folder, "x"));
    EXPECT_TRUE(folder.isDirectory());
    // The AAC writer looks for the tag before it writes: a missing file is
    // a failed write there too, and no file is made.
    const auto missingChange = titleChange("x");
    EXPECT_FALSE(AacTag().write(temp.file("missing.aac"), missingChange.record, missingChange.flags));
    EXPECT_FALSE(temp.file("missing.aac").exists());

    // Tags the writer cannot take apart are left alone rather than buried
    // under a new tag: an ID3v2.4 tag with a footer, a compressed ID3v2.2
    // tag.
    const std::pair<const char*, juce::MemoryBlock> unreadable[] = {
        { "footer.mp3", join({ tagWithFooter(frame("TIT2", latin1Body("Old"), true)), audio }) },
        { "compressed.mp3", join({ tag(2, 0x40, frame22("TT2", latin1Body("Old"))), audio }) },
    };
    for (const auto& [name, content] : unreadable)
    {
        SCOPED_TRACE(name);
        const auto g = temp.file(name);
        ASSERT_TRUE(writeFile(g, content));
        EXPECT_FALSE(writeTitle(g, "New"));
        EXPECT_EQ(hex(readFile(g)), hex(content));
    }

    // Nor is an ID3v1 trailer written: its writer, asked directly, reports
    // the change as not made.
    juce::MemoryBlock trailer(128, true);
    trailer.copyFrom("TAGOld", 0, 6);
    const auto withTrailer = join({ audio, trailer });
    const auto g = temp.file("trailer.mp3");
    ASSERT_TRUE(writeFile(g, withTrailer));
    const auto change = titleChange("New");
    EXPECT_FALSE(Id3V11().write(g, change.record, change.flags));
    EXPECT_EQ(hex(readFile(g)), hex(withTrailer));
}

TEST(Id3WriteDamagedTags, TheDamagedRestStaysBehindTheNewFrames)
{
    TempFolder temp;
    const auto audio = fakeAudio(2000);
    const auto title = frame("TIT2", latin1Body("Old title"));
    const auto overlong = join({ text("TPE1"), bigEndian32(5000), bytes({ 0, 0 }), latin1Body("Cut") });
    const auto junk = join({ bytes({ 0x01, 0x02, 0x03, 0x04, 0x05 }), text("junk") });
    struct Case
    {
        const char* name;
        juce::MemoryBlock tagBody; // the frames and what follows them
        juce::MemoryBlock rest;    // what must follow the new frames
    };
    const Case cases[] = {
        { "a frame running past the tag", join({ title, overlong }), overlong },
        { "a frame id that is no text", join({ title, junk, juce::MemoryBlock(20, true) }),
          join({ junk, juce::MemoryBlock(20, true) }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("damaged.mp3");
        ASSERT_TRUE(writeFile(f, join({ tag(3, 0, c.tagBody), audio })));
        const auto before = readFile(f);
        ASSERT_TRUE(writeTitle(f, "New title"));
        const auto after = readFile(f);
        const auto newTitle = utf16Frame("TIT2", "New title");
        EXPECT_EQ(hex(slice(after, 10, 10 + newTitle.getSize() + c.rest.getSize())), hex(join({ newTitle, c.rest })));
        EXPECT_EQ(hex(slice(after, tagLengthAt(after, 0))), hex(audio));
        EXPECT_GE(after.getSize(), before.getSize());
        EXPECT_EQ(readMp3File(f).title, "New title");
    }

    // A tag size beyond the end of the file: the tag ends with the file, and
    // what followed the frames (here the audio) stays behind them.
    const auto f = temp.file("long-size.mp3");
    auto content = join({ tag(3, 0, title), audio });
    content.copyFrom(syncsafe(100000).getData(), 6, 4);
    ASSERT_TRUE(writeFile(f, content));
    ASSERT_TRUE(writeTitle(f, "New title"));
    const auto after = readFile(f);
    const auto newTitle = utf16Frame("TIT2", "New title");
    EXPECT_EQ(tagLengthAt(after, 0), after.getSize());
    EXPECT_EQ(hex(slice(after, 10 + newTitle.getSize(), 10 + newTitle.getSize() + audio.getSize())), hex(audio));
    EXPECT_EQ(readMp3File(f).title, "New title");
}

TEST(Id3WriteDamagedTags, AShrinkingTagKeepsTheDamagedRestAtItsEndSoNoFrameTakesInThePadding)
{
    // The last frame claims 4 bytes more than the tag holds: the reader
    // stops there. Clearing the title frees 5 bytes, which the tag keeps as
    // zeros; placed after the damaged frame they would complete it, and an
    // artist never stored would read back.
    TempFolder temp;
    const auto audio = fakeAudio(600);
    const auto overrun = join({ text("TPE1"), bigEndian32(15), bytes({ 0, 0 }), latin1Body("Cut artist") });
    const auto frames = join({ frame("TIT2", latin1Body("Old title")), overrun });
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        juce::MemoryBlock after; // what follows the tag
    };
    auto cutByTheFile = tag(3, 0, frames);
    cutByTheFile.copyFrom(syncsafe(300).getData(), 6, 4);
    const Case cases[] = {
        { "audio after the tag", join({ tag(3, 0, frames), audio }), audio },
        { "a tag size beyond the end of the file", cutByTheFile, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("overrun.mp3");
        ASSERT_TRUE(writeFile(f, c.content));
        ASSERT_EQ(readMp3File(f).artist, "");
        ASSERT_TRUE(writeTitle(f, ""));
        const auto content = readFile(f);
        const size_t length = std::min(tagLengthAt(content, 0), content.getSize());
        EXPECT_EQ(length, 10 + frames.getSize());
        EXPECT_EQ(hex(slice(content, length - overrun.getSize(), length)), hex(overrun));
        EXPECT_EQ(hex(slice(content, length)), hex(c.after));
        const auto read = readMp3File(f);
        EXPECT_EQ(read.title, "");
        EXPECT_EQ(read.artist, "");
    }
}

TEST(Id3WriteDamagedTags, RandomDamageNeverShortensTheFileOrLosesTheNewTitle)
{
    TempFolder temp;
    const auto audio = fakeAudio(1500);
    const auto good = join({ tag(3, 0, join({ frame("TIT2", latin1Body("Old")), utf16Frame("TPE1", "Artist"),
                                               frame("COMM", commentBody("eng", "", "Note")),
                                               frame("APIC", join({ bytes({ 0 }), text("image/jpeg"), bytes({ 0, 3, 0 }), jpegA() })) }),
                                  64),
                             audio });
    juce::Random random(42);
    const auto f = temp.file("random.mp3");
    for (int i = 0; i < 300; ++i)
    {
        auto content = good;
        auto* p = static_cast<uint8_t*>(content.getData());
        for (int n = 1 + random.nextInt(4); n > 0; --n)
            p[3 + random.nextInt(200)] = static_cast<uint8_t>(random.nextInt(256));
        ASSERT_TRUE(writeFile(f, content));
        TrackTagInfo r;
        r.title = "New";
        r.picture = jpegB();
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = flags[TagChangeIndex::picture] = 1;
        TagManager manager;
        const bool ok = manager.writeTag(f.getFullPathName(), r, flags);
        const auto after = readFile(f);
        EXPECT_GE(after.getSize(), content.getSize()) << i;
        // Whatever follows the tag as its header claims it is never touched.
        uint64_t claimed = 0;
        for (int k = 6; k < 10; ++k)
            claimed = claimed * 128 + p[k];
        const auto oldEnd = static_cast<size_t>(std::min<uint64_t>(10 + claimed, content.getSize()));
        const auto suffix = slice(content, oldEnd);
        EXPECT_TRUE(slice(after, after.getSize() - suffix.getSize()) == suffix) << i;
        if (ok)
        {
            const auto read = readMp3File(f);
            if (p[3] == 3 && (p[5] & 0x1F) == 0) // still an ID3v2.3 tag the reader takes
            {
                EXPECT_EQ(read.title, "New") << i;
            }
        }
        else
        {
            EXPECT_TRUE(after == content) << i;
        }
    }
}

// ------------------------------------------------------------ refusals

namespace
{
// A minimal PCM WAV file: mono, 8 kHz, 16 bits, the given number of zero
// sample bytes.
juce::MemoryBlock wavFile(uint32_t dataBytes)
{
    auto le32 = [](uint32_t v) { return bytes({ int(v & 0xFF), int(v >> 8) & 0xFF, int(v >> 16) & 0xFF, int(v >> 24) }); };
    const auto fmt = join({ text("fmt "), le32(16), bytes({ 1, 0, 1, 0 }), le32(8000), le32(16000), bytes({ 2, 0, 16, 0 }) });
    const auto data = join({ text("data"), le32(dataBytes), juce::MemoryBlock(dataBytes, true) });
    return join({ text("RIFF"), le32((uint32_t) (4 + fmt.getSize() + data.getSize())), text("WAVE"), fmt, data });
}

int64_t indexOf(const juce::MemoryBlock& b, const juce::MemoryBlock& needle)
{
    const auto* p = static_cast<const char*>(b.getData());
    for (size_t i = 0; i + needle.getSize() <= b.getSize(); ++i)
        if (std::memcmp(p + i, needle.getData(), needle.getSize()) == 0)
            return (int64_t) i;
    return -1;
}

std::unique_ptr<AId3V> writerFor(int version)
{
    if (version == 2)
        return std::make_unique<Id3V22>();
    if (version == 4)
        return std::make_unique<Id3V24>();
    return std::make_unique<Id3V23>();
}
} // namespace

TEST(Id3WriteFailures, ATagOrPictureThatCannotBeWrittenIsRefusedAndNothingIsStored)
{
    const juce::MemoryBlock gif = text("GIF89a\x01\x00\x01\x00\x00\x00\x00;");

    // The in-memory rebuild, as the WAV and AIFF chunk writers use it: every
    // refusal gives no tag at all, never the old tag back as if written.
    struct RebuildCase
    {
        const char* name;
        int writerVersion;
        juce::MemoryBlock oldTag;
        bool withPicture; // a GIF picture flagged as well as the title
    };
    const RebuildCase rebuilds[] = {
        { "undefined header flag", 3, tag(3, 0x10, frame("TIT2", latin1Body("Old"))), false },
        { "ID3v2.4 footer", 4, tagWithFooter(frame("TIT2", latin1Body("Old"), true)), false },
        { "extended header longer than the tag", 3,
          tag(3, 0x40, join({ bigEndian32(5000), bytes({ 0, 0, 0, 0, 0, 0 }), frame("TIT2", latin1Body("Old")) })), false },
        { "compressed ID3v2.2", 2, tag(2, 0x40, frame22("TT2", latin1Body("Old"))), false },
        { "another version", 3, tag(4, 0, frame("TIT2", latin1Body("Old"), true)), false },
        { "GIF picture", 3, tag(3, 0, frame("TIT2", latin1Body("Old")), 20), true },
        { "GIF picture, no old tag", 3, {}, true },
    };
    for (const auto& c : rebuilds)
    {
        SCOPED_TRACE(c.name);
        const auto change = titleChange("New", c.withPicture ? &gif : nullptr);
        EXPECT_EQ(writerFor(c.writerVersion)->rebuild(c.oldTag, change.record, change.flags).getSize(), 0u);
    }

    // Through the files: a WAV whose ID3 chunk holds a tag with an undefined
    // header flag, and a GIF picture for a WAV and an MP3. Each write
    // reports failure and leaves the file as it was.
    TempFolder temp;
    const auto wav = temp.file("song.wav");
    ASSERT_TRUE(writeFile(wav, wavFile(2000)));
    ASSERT_TRUE(writeTitle(wav, "First"));
    const auto tagged = readFile(wav);
    const auto at = indexOf(tagged, join({ text("ID3"), bytes({ 3, 0, 0 }) }));
    ASSERT_GE(at, 0);
    auto flagged = tagged;
    static_cast<uint8_t*>(flagged.getData())[at + 5] = 0x10;

    const auto mp3 = join({ tag(3, 0, frame("TIT2", latin1Body("Old")), 100), fakeAudio(1000) });
    struct FileCase
    {
        const char* name;
        const char* fileName;
        juce::MemoryBlock content;
        bool withPicture;
    };
    const FileCase files[] = {
        { "WAV, undefined header flag", "flag.wav", flagged, false },
        { "WAV, GIF picture", "gif.wav", tagged, true },
        { "MP3, GIF picture", "gif.mp3", mp3, true },
    };
    for (const auto& c : files)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file(c.fileName);
        ASSERT_TRUE(writeFile(f, c.content));
        EXPECT_FALSE(writeChange(f, titleChange("Second", c.withPicture ? &gif : nullptr)));
        EXPECT_EQ(hex(readFile(f)), hex(c.content));
    }

    // A tag offset outside the file (one found before the file got shorter)
    // is refused, not reported as written.
    const auto audio = fakeAudio(600);
    for (const int64_t offset : { (int64_t) audio.getSize() + 1, (int64_t) -1 })
    {
        SCOPED_TRACE("tag offset " + std::to_string(offset));
        const auto f = temp.file("short.aac");
        ASSERT_TRUE(writeFile(f, audio));
        auto writer = writerFor(3);
        writer->setTagOffset(offset);
        const auto change = titleChange("New");
        EXPECT_FALSE(writer->write(f, change.record, change.flags));
        EXPECT_EQ(hex(readFile(f)), hex(audio));
    }
}

TEST(Id3WriteFailures, AnAacTagIsWrittenOnlyWhereItsReaderFindsItAgain)
{
    // The reader of an ".aac" file looks for a tag away from the file's
    // start only within the last AacTag::searchLength bytes. A write that
    // would put the tag's start farther from the end (a large picture, or a
    // grown tag with audio after it) is refused and the file left as it
    // was: written, its fields could never be read or changed again.
    auto jpeg = [](size_t size) {
        juce::MemoryBlock b(size, true);
        b.fillWith(0x11);
        auto* p = static_cast<uint8_t*>(b.getData());
        p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[3] = 0xE0, p[size - 2] = 0xFF, p[size - 1] = 0xD9;
        return b;
    };
    constexpr size_t reach = (size_t) AacTag::searchLength;
    const auto audio = fakeAudio(4000);
    const auto oldTag = tag(3, 0, frame("TIT2", latin1Body("Old")), 100);
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        size_t pictureSize;
        bool written;
    };
    const Case cases[] = {
        { "no tag: a new tag at the end within reach", audio, reach - 1000, true },
        { "no tag: a new tag at the end beyond reach", audio, reach + 1000, false },
        { "a tag at the end that grows within reach", join({ audio, oldTag }), reach - 1000, true },
        { "a tag with audio after it that grows beyond reach", join({ audio, oldTag, fakeAudio(reach / 2) }),
          reach / 2, false },
        { "a tag at the start, found whatever its length", join({ oldTag, audio }), reach + 1000, true },
    };
    TempFolder temp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("song.aac");
        ASSERT_TRUE(writeFile(f, c.content));
        const auto picture = jpeg(c.pictureSize);
        EXPECT_EQ(writeChange(f, titleChange("New", &picture)), c.written);
        juce::FileInputStream in(f);
        const auto record = AacTag().read(in);
        if (c.written)
        {
            EXPECT_EQ(record.title, "New");
            EXPECT_TRUE(record.picture == picture);
        }
        else
        {
            EXPECT_TRUE(readFile(f) == c.content);
        }
    }
}

// ------------------------------------------------------------ pictures

TEST(Id3WritePictures, APictureChangeReplacesOnlyTheCoverAndKeepsEveryOtherPicture)
{
    // Distinct images for the front cover (type 3), the back cover (4) and
    // the artist (8).
    auto jpeg = [](int n) {
        return bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, n, 0xFF, 0xD9 });
    };
    auto pictureBody = [](int version, int type, const char* description, const juce::MemoryBlock& image) {
        return join({ bytes({ 0 }), version == 2 ? text("JPG") : join({ text("image/jpeg"), bytes({ 0 }) }),
                      bytes({ type }), text(description), bytes({ 0 }), image });
    };
    const auto newPicture = jpegB();

    struct Case
    {
        int version;
        bool inMemory;     // the chunk writers' rebuild instead of the file writer
        bool emptyPicture; // the picture removed
    };
    std::vector<Case> cases;
    for (int version : { 2, 3, 4 })
        for (bool inMemory : { false, true })
            for (bool emptyPicture : { false, true })
                cases.push_back({ version, inMemory, emptyPicture });

    TempFolder temp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE("ID3v2." + std::to_string(c.version) + (c.inMemory ? " in memory" : " file")
                     + (c.emptyPicture ? ", picture removed" : ", new picture"));
        const bool v22 = c.version == 2, v24 = c.version == 4;
        const char* picId = v22 ? "PIC" : "APIC";
        auto makeFrame = [&](const char* id, const juce::MemoryBlock& body) {
            return v22 ? frame22(id, body) : frame(id, body, v24);
        };
        const auto back = pictureBody(c.version, 4, "back", jpeg(4));
        const auto artist = pictureBody(c.version, 8, "artist", jpeg(8));
        const auto oldTag = tag(c.version, 0,
                                join({ makeFrame(v22 ? "TT2" : "TIT2", latin1Body("Title")),
                                       makeFrame(picId, pictureBody(c.version, 3, "front", jpeg(3))),
                                       makeFrame(picId, back), makeFrame(picId, artist) }),
                                40);

        TrackTagInfo r;
        if (!c.emptyPicture)
            r.picture = newPicture;
        TagChangeFlags flags;
        flags[TagChangeIndex::picture] = 1;

        juce::MemoryBlock result;
        TrackTagInfo read;
        if (c.inMemory)
        {
            result = writerFor(c.version)->rebuild(oldTag, r, flags);
            juce::MemoryInputStream in(result, false);
            read = writerFor(c.version)->read(in);
        }
        else
        {
            const auto f = temp.file("pictures.mp3");
            ASSERT_TRUE(writeFile(f, join({ oldTag, fakeAudio(1000) })));
            TagManager manager;
            ASSERT_TRUE(manager.writeTag(f.getFullPathName(), r, flags));
            result = readFile(f);
            read = readMp3File(f);
        }

        // The back cover and the artist picture byte for byte; exactly one
        // cover, the new one, as the last picture, so that readers that take
        // the last picture show it; the title untouched.
        std::vector<std::string> otherPictures, covers;
        std::string lastPicture, title;
        for (const auto& fr : framesOf(result))
        {
            if (fr.id == picId)
            {
                const auto body = hex(fr.body);
                lastPicture = body;
                if (body == hex(back) || body == hex(artist))
                    otherPictures.push_back(body);
                else
                    covers.push_back(body);
            }
            else
            {
                title = hex(fr.body);
            }
        }
        EXPECT_EQ(otherPictures, (std::vector<std::string> { hex(back), hex(artist) }));
        EXPECT_EQ(title, hex(latin1Body("Title")));
        if (c.emptyPicture)
        {
            EXPECT_TRUE(covers.empty());
            EXPECT_EQ(hex(read.picture), hex(jpeg(8)));
        }
        else
        {
            ASSERT_EQ(covers.size(), 1u);
            EXPECT_EQ(lastPicture, covers[0]);
            EXPECT_TRUE(covers[0].size() > hex(newPicture).size()
                        && covers[0].compare(covers[0].size() - hex(newPicture).size(), std::string::npos, hex(newPicture)) == 0);
            EXPECT_EQ(hex(read.picture), hex(newPicture));
        }
        EXPECT_EQ(read.title, "Title");
    }
}

// ------------------------------------------------------------ symbolic links

TEST(Id3WritePictures, AnId3v1OnlyFileTakesAChangeAndCarriesTheRecordsPictureOnlyWhenATagCanHoldIt)
{
    // An MP3 with only an ID3v1 trailer gets a new tag that carries the
    // record's fields. A picture nobody asked to change is carried when it is
    // a JPEG; one a tag cannot hold (a GIF) is left out, and the title change
    // that was asked for is still made.
    const juce::MemoryBlock gif = text("GIF89a\x01\x00\x01\x00\x00\x00\x00;");
    struct Case
    {
        const char* name;
        juce::MemoryBlock picture;
        bool carried;
    };
    const Case cases[] = {
        { "JPEG", jpegA(), true },
        { "GIF", gif, false },
    };
    TempFolder temp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file(juce::String("v1only-") + c.name + ".mp3");
        ASSERT_TRUE(writeFile(f, join({ fakeAudio(1000), id3v1Trailer() })));
        auto change = titleChange("New title");
        change.record.artist = "Record Artist";
        change.record.picture = c.picture;
        ASSERT_TRUE(writeChange(f, change));
        const auto back = readMp3File(f);
        EXPECT_EQ(back.title, "New title");
        EXPECT_EQ(back.artist, "Record Artist");
        EXPECT_EQ(back.picture.getSize() > 0, c.carried);
        if (c.carried)
        {
            EXPECT_TRUE(back.picture.matches(c.picture.getData(), c.picture.getSize()));
        }
    }

    // Whether a tag can hold the picture is told by its leading bytes: the
    // three-byte start of a JPEG is enough, two of them are not.
    const std::pair<juce::MemoryBlock, const char*> formats[] = {
        { bytes({ 0xFF, 0xD8, 0xFF }), "JPEG" },
        { bytes({ 0xFF, 0xD8 }), "" },
        { gif, "" },
    };
    for (const auto& [picture, format] : formats)
        EXPECT_EQ(AId3V::pictureFormat(picture), juce::String(format)) << picture.getSize() << " bytes";
}

TEST(Id3WriteLinks, AChainOfLinksIsWrittenThroughToTheFileAndStaysLinks)
{
    TempFolder temp;
    ASSERT_TRUE(temp.file("music").createDirectory());
    const auto real = temp.file("music").getChildFile("real.mp3");
    const auto link1 = temp.file("link1.mp3");
    const auto link2 = temp.file("link2.mp3");
    const auto audio = fakeAudio(1000);
    ASSERT_TRUE(writeFile(real, join({ tag(3, 0, utf16Frame("TIT2", "Old title"), 200), audio })));
    ASSERT_TRUE(real.createSymbolicLink(link1, true));
    ASSERT_TRUE(link1.createSymbolicLink(link2, true));

    // A title that fits the padding, then one that grows the tag.
    for (const juce::String& title : { juce::String("New title"), juce::String::repeatedString("longer ", 60) })
    {
        SCOPED_TRACE(title.substring(0, 12));
        ASSERT_TRUE(writeTitle(link2, title));
        EXPECT_TRUE(link1.isSymbolicLink());
        EXPECT_TRUE(link2.isSymbolicLink());
        EXPECT_EQ(readMp3File(real).title, title);
        const auto content = readFile(real);
        EXPECT_EQ(hex(slice(content, tagLengthAt(content, 0))), hex(audio));
        // No temporary file left in either folder.
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 3);
        EXPECT_EQ(temp.file("music").getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
    }
}

// ------------------------------------------------------------ long recordings

namespace
{
// Bytes that stand for a long recording: a pseudo-random sequence, so that a
// piece of a copy buffer written twice, left out or put in the wrong place
// shows as a difference.
juce::MemoryBlock recording(size_t size, uint32_t seed)
{
    juce::MemoryBlock block(size, false);
    auto* p = static_cast<uint8_t*>(block.getData());
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1664525u + 1013904223u;
        p[i] = static_cast<uint8_t>(x >> 24);
    }
    return block;
}

bool sameBytes(const juce::MemoryBlock& content, size_t at, const juce::MemoryBlock& expected)
{
    const auto* p = static_cast<const char*>(content.getData());
    // An empty block has no data pointer to compare.
    return content.getSize() >= at + expected.getSize()
           && (expected.getSize() == 0 || std::memcmp(p + at, expected.getData(), expected.getSize()) == 0);
}

// The title of the ID3v2.3 tag at the offset.
juce::String titleAt(const juce::File& f, int64_t offset)
{
    juce::FileInputStream in(f);
    Id3V23 reader;
    reader.setTagOffset(offset);
    return reader.read(in).title;
}
} // namespace

TEST(Id3WriteLongRecordings, TheRecordingAroundTheTagIsCopiedWholeAcrossManyCopyBuffers)
{
    // Recordings of several copy buffers (1 MiB) before and after the tag,
    // and not a whole number of them.
    const size_t longSize = 3 * 1024 * 1024 + 12345;
    const auto oldTag = tag(3, 0, utf16Frame("TIT2", "Old title"), 64);
    const auto longTitle = juce::String::repeatedString("A longer title ", 20);
    struct Case
    {
        const char* name;
        const char* fileName; // the extension picks the writer
        size_t before;        // the recording's bytes before the tag
        juce::MemoryBlock tag;
        size_t after; // and after it
        juce::String title;
        bool keepsLength; // the title fits the old tag's padding
        // Written by the ID3v2.3 writer with the tag at offset before, as in
        // a container whose tag stands between other data.
        bool direct;
    };
    const Case cases[] = {
        { "an MP3 tag grows", "grows.mp3", 0, oldTag, longSize, longTitle, false, false },
        { "an MP3 without tag gets one", "bare.mp3", 0, {}, longSize, longTitle, false, false },
        { "an AAC file without tag gets one at its end", "bare.aac", longSize, {}, 0, longTitle, false, false },
        { "a tag inside the file grows", "inside.bin", longSize, oldTag, longSize + 777, longTitle, false, true },
        { "a tag inside the file keeps its length", "inside-same.bin", longSize, oldTag, longSize, "Same", true, true },
    };
    TempFolder temp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file(c.fileName);
        const auto before = recording(c.before, 1);
        const auto after = recording(c.after, 2);
        ASSERT_TRUE(writeFile(f, join({ before, c.tag, after })));

        const auto change = titleChange(c.title);
        bool ok = false;
        if (c.direct)
        {
            Id3V23 writer;
            writer.setTagOffset(static_cast<int64_t>(c.before));
            ok = writer.write(f, change.record, change.flags);
        }
        else
        {
            ok = writeChange(f, change);
        }
        ASSERT_TRUE(ok);

        const auto content = readFile(f);
        const size_t newTag = tagLengthAt(content, c.before);
        ASSERT_GT(newTag, 0u);
        if (c.keepsLength)
        {
            EXPECT_EQ(newTag, c.tag.getSize());
        }
        else
        {
            EXPECT_GT(newTag, c.tag.getSize());
        }
        EXPECT_EQ(content.getSize(), c.before + newTag + c.after);
        EXPECT_TRUE(sameBytes(content, 0, before));
        EXPECT_TRUE(sameBytes(content, c.before + newTag, after));
        EXPECT_EQ(titleAt(f, static_cast<int64_t>(c.before)), c.title);
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"),
                  static_cast<int>(&c - cases) + 1); // no temporary file left
    }
}

// ------------------------------------------------------------ repair

namespace
{
// Frame headers of the audio kinds that follow an ID3 tag.
juce::MemoryBlock mpeg1Layer3() { return bytes({ 0xFF, 0xFB, 0x90, 0x64 }); }
juce::MemoryBlock mpeg2Layer3() { return bytes({ 0xFF, 0xF3, 0x48, 0xC4 }); }
juce::MemoryBlock mpeg25Layer3() { return bytes({ 0xFF, 0xE3, 0x18, 0xC4 }); }
juce::MemoryBlock mpeg1Layer2() { return bytes({ 0xFF, 0xFD, 0x94, 0x04 }); }
// ADTS, 44.1 kHz stereo, a frame of 371 bytes, without and with CRC.
juce::MemoryBlock adts() { return bytes({ 0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC }); }
juce::MemoryBlock adtsWithCrc() { return bytes({ 0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x12, 0x34 }); }

// Audio that starts with the frame header and has, further on, the bytes
// FF FB 90 64: a chance MPEG-1 frame header, as audio data holds them.
juce::MemoryBlock audioAfter(const juce::MemoryBlock& frameHeader)
{
    juce::MemoryBlock filler(700, false);
    filler.fillWith(0x55);
    return join({ frameHeader, filler, mpeg1Layer3(), filler });
}

uint32_t repairedSize(const juce::File& f)
{
    return syncsafeAt(readFile(f), 6);
}
} // namespace

TEST(Id3Repair, ACorrectTagBeforeAnyKindOfAudioFrameIsLeftAlone)
{
    TempFolder temp;
    const auto title = frame("TIT2", latin1Body("Title"));
    // A tag whose last byte is 0xFF (the end of a private frame).
    const auto endingInFF = tag(3, 0, join({ title, frame("PRIV", join({ text("owner"), bytes({ 0, 1, 2, 0xFF }) })) }));
    struct Case
    {
        const char* name;
        const char* fileName;
        juce::MemoryBlock content;
    };
    const Case cases[] = {
        { "MPEG-1 Layer III", "a.mp3", join({ tag(3, 0, title, 100), audioAfter(mpeg1Layer3()) }) },
        { "MPEG-2 Layer III", "b.mp3", join({ tag(3, 0, title, 100), audioAfter(mpeg2Layer3()) }) },
        { "MPEG-2.5 Layer III", "c.mp3", join({ tag(3, 0, title, 100), audioAfter(mpeg25Layer3()) }) },
        { "MPEG-1 Layer II", "d.mp3", join({ tag(3, 0, title, 100), audioAfter(mpeg1Layer2()) }) },
        { "ID3v2.4 before MPEG-2", "e.mp3", join({ tag(4, 0, frame("TIT2", latin1Body("Title"), true), 100), audioAfter(mpeg2Layer3()) }) },
        { "ADTS", "f.aac", join({ tag(3, 0, title, 100), audioAfter(adts()) }) },
        { "ADTS with CRC", "g.aac", join({ tag(3, 0, title, 100), audioAfter(adtsWithCrc()) }) },
        { "tag ending in 0xFF", "h.mp3", join({ endingInFF, audioAfter(mpeg1Layer3()) }) },
        // A second tag right behind the first, whose UTF-16 text starts with
        // FF FE, bytes a frame header test takes for MPEG audio.
        { "a second tag behind it", "j.mp3",
          join({ tag(3, 0, title, 100), tag(3, 0, utf16Frame("TIT2", "Second"), 20), audioAfter(mpeg1Layer3()) }) },
        // No tag at all: a first frame header whose fourth byte is 4, as an
        // ID3v2.4 version byte would be, followed by zero bytes.
        { "no tag", "i.mp3", join({ mpeg1Layer2(), bytes({ 0, 0, 0, 0, 0, 0, 0x55 }), audioAfter(mpeg1Layer2()) }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file(c.fileName);
        ASSERT_TRUE(writeFile(f, c.content));
        TagManager().repairTag(f.getFullPathName());
        EXPECT_EQ(hex(readFile(f)), hex(c.content));
    }

    // Audio as the encoders make it: MPEG-2 and MPEG-2.5 Layer III (22.05
    // and 11.025 kHz), and ADTS.
    if (!toolExists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct Encoded
    {
        const char* fileName;
        juce::StringArray codec;
    };
    const Encoded encoded[] = {
        { "22k.mp3", { "anoisesrc=duration=3:sample_rate=22050", "-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version",
                       "0", "-write_xing", "0", "-f", "mp3" } },
        { "11k.mp3", { "anoisesrc=duration=3:sample_rate=11025", "-c:a", "libmp3lame", "-b:a", "16k", "-id3v2_version",
                       "0", "-write_xing", "0", "-f", "mp3" } },
        { "noise.aac", { "anoisesrc=duration=3", "-c:a", "aac", "-f", "adts" } },
    };
    for (const auto& e : encoded)
    {
        SCOPED_TRACE(e.fileName);
        const auto f = temp.file(e.fileName);
        juce::StringArray args { "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i" };
        args.addArray(e.codec);
        args.add(f.getFullPathName());
        ASSERT_EQ(run(args).exitCode, 0u);
        const auto content = join({ tag(3, 0, title, 100), readFile(f) });
        ASSERT_TRUE(writeFile(f, content));
        TagManager().repairTag(f.getFullPathName());
        EXPECT_EQ(hex(readFile(f)), hex(content));
    }
}

TEST(Id3Repair, AWrongSizeIsSetToTheFirstValidFrameHeader)
{
    TempFolder temp;
    // The tag's frames fill realSize bytes (2048 unless given); the audio
    // starts right after them.
    auto broken = [](uint32_t claimed, const juce::MemoryBlock& inside, const juce::MemoryBlock& audio, uint32_t realSize,
                     int version) {
        juce::MemoryBlock body(realSize, true);
        const auto title = version == 2 ? frame22("TT2", latin1Body("Repaired")) : frame("TIT2", latin1Body("Repaired"));
        body.copyFrom(title.getData(), 0, title.getSize());
        // Bytes that look like a sync but are no valid frame header, inside
        // the tag where a scan passes them.
        body.copyFrom(inside.getData(), 1000, inside.getSize());
        return join({ text("ID3"), bytes({ version, 0, 0 }), syncsafe(claimed), body, audio });
    };
    struct Case
    {
        const char* name;
        const char* fileName;
        uint32_t claimed;
        juce::MemoryBlock inside;
        juce::MemoryBlock audio;
        uint32_t realSize = 2048;
        int version = 3;
    };
    const Case cases[] = {
        { "too small, MPEG-2", "a.mp3", 100, {}, audioAfter(mpeg2Layer3()) },
        { "too small, MPEG-2.5", "b.mp3", 100, {}, audioAfter(mpeg25Layer3()) },
        { "too small, ADTS", "c.aac", 100, {}, audioAfter(adts()) },
        // An ADTS frame whose length is just its 7-byte header still starts
        // the audio.
        { "too small, ADTS frame of only its header", "n.aac", 100, {},
          audioAfter(bytes({ 0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC })) },
        { "counts the header, MPEG-2", "d.mp3", 2058, {}, audioAfter(mpeg2Layer3()) },
        { "bitrate index 15 in the tag", "e.mp3", 100, bytes({ 0xFF, 0xFB, 0xF0, 0x00 }), audioAfter(mpeg1Layer3()) },
        { "sample-rate index 3 in the tag", "f.mp3", 100, bytes({ 0xFF, 0xFB, 0x9C, 0x00 }), audioAfter(mpeg1Layer3()) },
        { "reserved layer and version in the tag", "g.mp3", 100, bytes({ 0xFF, 0xE1, 0x00, 0xFF, 0xEB, 0x90, 0x00 }),
          audioAfter(mpeg2Layer3()) },
        { "ADTS with a reserved rate in the tag", "h.aac", 100, bytes({ 0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC }),
          audioAfter(adts()) },
        // Frame lengths of 7 and 8 bytes: too short for a header with CRC
        // (9 bytes), enough for one without (7 bytes).
        { "ADTS with CRC and a frame shorter than its header in the tag", "l.aac", 100,
          bytes({ 0xFF, 0xF0, 0x50, 0x80, 0x00, 0xE0, 0xFF, 0xF0, 0x50, 0x80, 0x01, 0x00 }), audioAfter(adts()) },
        // A sync byte whose next byte lacks the sync bits, followed by what
        // would pass as the rest of an MPEG or an ADTS header.
        { "sync byte without the sync bits after it in the tag", "m.mp3", 100,
          bytes({ 0xFF, 0x02, 0x50, 0x80, 0x2E, 0x7F }), audioAfter(mpeg1Layer3()) },
        // The audio starts across the end of the first 64 KiB the scan reads.
        { "audio far behind the claimed end", "i.mp3", 100, {}, audioAfter(mpeg2Layer3()), 65630 },
        // A file cut short three bytes into its first frame: those three
        // bytes are all an MPEG header test looks at.
        { "too small, audio cut after three header bytes", "o.mp3", 100, {}, bytes({ 0xFF, 0xFB, 0x90 }) },
        // The same repair for the other tag versions.
        { "too small, ID3v2.2", "j.mp3", 100, {}, audioAfter(mpeg1Layer3()), 2048, 2 },
        { "too small, ID3v2.4", "k.mp3", 100, {}, audioAfter(mpeg2Layer3()), 2048, 4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file(c.fileName);
        const auto original = broken(c.claimed, c.inside, c.audio, c.realSize, c.version);
        ASSERT_TRUE(writeFile(f, original));
        TagManager manager;
        manager.repairTag(f.getFullPathName());
        EXPECT_EQ(repairedSize(f), c.realSize);
        // Only the size field changed.
        const auto after = readFile(f);
        EXPECT_EQ(hex(slice(after, 10)), hex(slice(original, 10)));
        EXPECT_EQ(hex(slice(after, 0, 6)), hex(slice(original, 0, 6)));
        EXPECT_EQ(manager.getTag(f.getFullPathName()).title, "Repaired");
    }
}

// The new size is written over the old one in place, which cannot be undone
// when the write breaks off: a write that fails, moves only part of the size
// or is not flushed to disk is reported, and nothing else is.
TEST(Id3Repair, AFailedWriteOfTheNewSizeIsReported)
{
    TempFolder temp;
    juce::MemoryBlock body(2048, true);
    const auto title = frame("TIT2", latin1Body("Title"));
    body.copyFrom(title.getData(), 0, title.getSize());
    // A tag whose frames fill 2048 bytes under a header that claims 100.
    const auto content = join({ text("ID3"), bytes({ 3, 0, 0 }), syncsafe(100), body, audioAfter(mpeg1Layer3()) });
    struct Case
    {
        const char* name;
        DiskFault fault;
        bool reported;     // repairTag gives false
        int64_t sizeAfter; // the size field afterwards; 100 is the old one, -1 not looked at
    };
    const Case cases[] = {
        { "no fault", DiskFault::none, false, 2048 },
        { "the write fails", DiskFault::pwriteFails, true, 100 },
        { "the write moves half of the size", DiskFault::pwriteShort, true, -1 },
        { "the flush fails", DiskFault::fsyncFails, true, 2048 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("broken.mp3");
        ASSERT_TRUE(writeFile(f, content));
        armedFault = c.fault;
        const bool result = TagManager().repairTag(f.getFullPathName());
        const auto missed = armedFault.exchange(DiskFault::none);
        EXPECT_EQ(missed, DiskFault::none) << "the repair did not meet the fault";
        EXPECT_EQ(result, !c.reported);
        if (c.sizeAfter >= 0)
        {
            EXPECT_EQ(repairedSize(f), uint32_t(c.sizeAfter));
        }
    }
}

// A tag whose extended header cannot be read (larger than the whole file,
// or an ID3v2.4 size too small to count its own size word) cannot be taken
// apart, so nothing shows that its size is what is wrong: the file is left
// exactly as it is, though audio follows where a size repair would look.
TEST(Id3Repair, ATagWhoseExtendedHeaderCannotBeReadIsLeftAlone)
{
    TempFolder temp;
    struct Case
    {
        const char* name;
        int version;
        juce::MemoryBlock extendedHeader;
    };
    const Case cases[] = {
        { "ID3v2.3, larger than the file", 3, join({ bigEndian32(0x00100000), bytes({ 0, 0, 0, 0, 0, 0 }) }) },
        { "ID3v2.4, larger than the file", 4, join({ syncsafe(0x00100000), bytes({ 1, 0 }) }) },
        { "ID3v2.4, smaller than its size word", 4, join({ syncsafe(2), bytes({ 1, 0 }) }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The frames fill 2048 bytes, but the header claims 100.
        juce::MemoryBlock body(2048, true);
        const auto inside = join({ c.extendedHeader, frame("TIT2", latin1Body("Title"), c.version == 4) });
        body.copyFrom(inside.getData(), 0, inside.getSize());
        const auto original = join({ text("ID3"), bytes({ c.version, 0, 0x40 }), syncsafe(100), body,
                                     audioAfter(mpeg1Layer3()) });
        const auto f = temp.file("extended.mp3");
        ASSERT_TRUE(writeFile(f, original));
        TagManager().repairTag(f.getFullPathName());
        EXPECT_EQ(hex(readFile(f)), hex(original));
    }
}

// The largest size a tag can state is repaired like any other, and a tag
// whose audio starts beyond it is left alone (its size cannot be stored).
// The files are sparse: only their first and last bytes take room.
TEST(Id3Repair, TheLargestTagSizeIsRepairedAndNoLargerOne)
{
    TempFolder temp;
    constexpr uint32_t largest = 0x0FFFFFFF;
    struct Case
    {
        const char* name;
        int64_t audioAt;   // where the first audio frame starts
        uint32_t expected; // the size field afterwards
    };
    const Case cases[] = {
        { "audio right after the largest tag", 10 + int64_t(largest), largest },
        { "audio one byte further", 11 + int64_t(largest), largest - 100 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("largest.mp3");
        ASSERT_TRUE(writeFile(f, join({ text("ID3"), bytes({ 3, 0, 0 }), syncsafe(largest - 100),
                                        frame("TIT2", latin1Body("Repaired")) })));
        const auto audio = audioAfter(mpeg1Layer3());
        const int fd = ::open(f.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool placed = ::pwrite(fd, audio.getData(), audio.getSize(), (off_t) c.audioAt) == (ssize_t) audio.getSize();
        ::close(fd);
        ASSERT_TRUE(placed);

        TagManager().repairTag(f.getFullPathName());
        juce::FileInputStream in(f);
        juce::MemoryBlock header;
        ASSERT_EQ(in.readIntoMemoryBlock(header, 10), (size_t) 10);
        EXPECT_EQ(syncsafeAt(header, 6), c.expected);
        EXPECT_EQ(f.getSize(), c.audioAt + (int64_t) audio.getSize());
    }
}

namespace
{
// The versions found decide which tag a write updates, so they are read from
// the bytes alone, whatever the stream's length: a stream that is no more
// than a tag header still names its version, and a trailer needs all of its
// 128 bytes.
TEST(Id3Detection, VersionsOfTheHeaderAndTheTrailer)
{
    const std::string trailer = "TAG" + std::string(125, ' ');
    struct Case
    {
        const char* name;
        std::string bytes;
        int versions;
    };
    const Case cases[] = {
        { "v2.2 header alone", std::string("ID3\x02", 4), Id3VersionFlags::v22 },
        { "v2.3 header alone", std::string("ID3\x03", 4), Id3VersionFlags::v23 },
        { "v2.4 header alone", std::string("ID3\x04", 4), Id3VersionFlags::v24 },
        { "unknown major version", std::string("ID3\x05", 4), Id3VersionFlags::none },
        { "magic cut short", "ID3", Id3VersionFlags::none },
        { "trailer alone", trailer, Id3VersionFlags::v11 },
        { "trailer one byte short", trailer.substr(0, 127), Id3VersionFlags::none },
        { "header and trailer", std::string("ID3\x03", 4) + trailer, Id3VersionFlags::v23 | Id3VersionFlags::v11 },
        { "header and 128 bytes without a trailer", std::string("ID3\x03", 4) + std::string(128, 'x'), Id3VersionFlags::v23 },
        { "trailer magic not in the last 128 bytes", trailer + "x", Id3VersionFlags::none },
    };
    for (const auto& c : cases)
    {
        juce::MemoryInputStream stream(c.bytes.data(), c.bytes.size(), false);
        Id3VersionSelector selector;
        selector.setFoundVersions(Id3VersionFlags::v24);
        selector.detect(stream);
        EXPECT_EQ(selector.getFoundVersions(), c.versions) << c.name;
    }
}

// Only the four version flags select a tag version. Any other value keeps
// the version selected before, and a read or write for a set of versions
// that holds none of the four neither reads nor writes a tag.
TEST(Id3Selection, OnlyTheFourVersionFlagsSelectATagVersion)
{
    TempFolder temp;
    const auto f = temp.file("song.mp3");
    const auto original = join({ tag(3, 0, utf16Frame("TIT2", "Old title")), fakeAudio() });
    ASSERT_TRUE(writeFile(f, original));

    struct Case
    {
        int version;
        bool selects;
    };
    const Case cases[] = {
        { Id3VersionFlags::v11, true },   { Id3VersionFlags::v22, true },
        { Id3VersionFlags::v23, true },   { Id3VersionFlags::v24, true },
        { Id3VersionFlags::none, false }, { Id3VersionFlags::v22 | Id3VersionFlags::v23, false },
        { 16, false },                    { -1, false },
    };
    for (const auto& c : cases)
    {
        Id3VersionSelector selector;
        ASSERT_TRUE(selector.select(Id3VersionFlags::v22));
        EXPECT_EQ(selector.select(c.version), c.selects) << c.version;
        EXPECT_EQ(dynamic_cast<Id3V22*>(&selector.getCurrent()) != nullptr,
                  ! c.selects || c.version == Id3VersionFlags::v22)
            << c.version;
    }

    // The file's tag read and written as version 2.3, then with sets of
    // versions that name none of the four.
    auto readTitle = [&f](int found) {
        juce::FileInputStream in(f);
        Id3VersionSelector selector;
        selector.setFoundVersions(found);
        return selector.read(in).title;
    };
    auto write = [&f](int mask) {
        Id3VersionSelector selector;
        selector.setWriteMask(mask);
        const auto change = titleChange("New title");
        return selector.write(f, change.record, change.flags);
    };
    EXPECT_EQ(readTitle(Id3VersionFlags::v23), "Old title");
    for (int none : { int(Id3VersionFlags::none), 16, 0x100 })
    {
        EXPECT_EQ(readTitle(none), "") << none;
        EXPECT_FALSE(write(none)) << none;
        EXPECT_EQ(hex(readFile(f)), hex(original)) << none;
    }
    EXPECT_TRUE(write(Id3VersionFlags::v23));
    EXPECT_EQ(readTitle(Id3VersionFlags::v23), "New title");
}

// A selector that last read a tag further into a stream (as one inside a
// file chunk is read) still repairs an ID3v2 tag at the start of a file, of
// any version: the repair takes the version the file carries and works at its
// start. A file without a tag at its start is left alone, even when the
// place of the tag read before holds one.
TEST(Id3Selection, ARepairWorksAtTheFileStartAfterAReadAtAnOffset)
{
    TempFolder temp;
    const auto padding = std::string(40, '\0');
    // A tag of the version whose frames fill 2048 bytes under a header that
    // claims 100, followed by audio.
    auto brokenTag = [](int version) {
        juce::MemoryBlock body(2048, true);
        const auto title = version == 2 ? frame22("TT2", latin1Body("Title")) : frame("TIT2", latin1Body("Title"));
        body.copyFrom(title.getData(), 0, title.getSize());
        return join({ text("ID3"), bytes({ version, 0, 0 }), syncsafe(100), body });
    };
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        bool repaired; // the size at the start becomes 2048; otherwise the file is unchanged
    };
    const Case cases[] = {
        { "ID3v2.2 at the start", join({ brokenTag(2), audioAfter(mpeg1Layer3()) }), true },
        { "ID3v2.3 at the start", join({ brokenTag(3), audioAfter(mpeg1Layer3()) }), true },
        { "ID3v2.4 at the start", join({ brokenTag(4), audioAfter(mpeg1Layer3()) }), true },
        { "no tag at the start, one where the read was",
          join({ juce::MemoryBlock(padding.size(), true), brokenTag(3), audioAfter(mpeg1Layer3()) }),
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f = temp.file("start.mp3");
        ASSERT_TRUE(writeFile(f, c.content));

        const auto chunk = padding + std::string("ID3\x03\0\0\0\0\0\0", 10);
        juce::MemoryInputStream chunkStream(chunk.data(), chunk.size(), false);
        Id3VersionSelector selector;
        selector.setTagOffset(static_cast<int64_t>(padding.size()));
        selector.setFoundVersions(Id3VersionFlags::v23);
        selector.read(chunkStream);

        selector.repair(f);
        if (c.repaired)
            EXPECT_EQ(repairedSize(f), 2048u);
        else
            EXPECT_TRUE(readFile(f) == c.content) << "the file was changed: " << hex(slice(readFile(f), 0, 64));
    }
}
} // namespace
