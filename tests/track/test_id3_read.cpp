// The ID3 reader: tags made by mutagen and the ID3 tools read as mutagen
// reports them; hand-built tags cover ID3v2.2, unsynchronisation, extended
// headers, frame flags and damaged tags.
#include "TagFixtures.h"

#include "track/AId3V.h"
#include "track/AacTag.h"
#include "track/Mp3Tag.h"
#include "track/TagManager.h"

#include <gtest/gtest.h>

using namespace tagtest;

namespace
{
// Tags a file with mutagen (or only reports an existing tag) and prints
// mutagen's view of the tag as JSON.
const std::string fixtureScript = std::string(R"PY(
import sys, json, base64, struct
from mutagen.id3 import (ID3, TIT2, TPE1, TALB, TCON, TDRC, TBPM, COMM, TRCK, TKEY, TPUB, APIC, GEOB, TYER,
                         ParseID3v1)

)PY") + tagtest::mutagenFixtures + R"PY(
def v23utf16(t):
    t.add(TIT2(encoding=1, text='T\u00eftle \u2603 \U0001d11e'))
    t.add(TPE1(encoding=1, text='\u00c4rtist'))
    t.add(TALB(encoding=1, text='\u00c4lbum'))
    t.add(TCON(encoding=1, text='(13)'))
    t.add(TYER(encoding=1, text='2011'))
    t.add(TBPM(encoding=1, text='128.50'))
    t.add(COMM(encoding=1, lang='eng', desc='iTunNORM', text='0000 0001'))
    t.add(COMM(encoding=1, lang='eng', desc='', text='C\u00f6mment'))
    t.add(TRCK(encoding=1, text='03/12'))
    t.add(TKEY(encoding=1, text='Abm'))
    t.add(TPUB(encoding=1, text='L\u00e4nd Label'))
    t.add(APIC(encoding=1, mime='image/jpeg', type=3, desc='', data=JPEG))
    t.add(serato())
    return 3

def v24latin1(t):
    t.add(TIT2(encoding=0, text='Caf\u00e9'))
    t.add(TPE1(encoding=3, text='M\u00f6tley \u2713'))
    t.add(TALB(encoding=0, text='Gr\u00fcn'))
    t.add(TCON(encoding=0, text='Deep House'))
    t.add(TDRC(encoding=0, text='2011-03-01'))
    t.add(TBPM(encoding=0, text='99.5'))
    t.add(COMM(encoding=0, lang='deu', desc='', text='Plain \u00e9'))
    t.add(TRCK(encoding=0, text='5'))
    t.add(TKEY(encoding=3, text='F#m'))
    t.add(TPUB(encoding=0, text='Pub'))
    t.add(APIC(encoding=1, mime='image/png', type=3, desc='cover', data=PNG))
    return 4

def v24utf16be(t):
    t.add(TIT2(encoding=2, text='Big \u00e9ndian'))
    t.add(TPE1(encoding=2, text='\u65e5\u672c'))
    t.add(COMM(encoding=2, lang='eng', desc='', text='BE comment'))
    t.add(APIC(encoding=3, mime='image/jpg', type=0, desc='front', data=JPEG))
    return 4

CASES = {'v23utf16': v23utf16, 'v24latin1': v24latin1, 'v24utf16be': v24utf16be}

def first_text(frames):
    return str(frames[0].text[0]) if frames and frames[0].text else ''

def view(path):
    with open(path, 'rb') as f:
        data = f.read()
    if not data.startswith(b'ID3') and data[-128:-125] == b'TAG':
        frames = ParseID3v1(data[-128:])
        get = lambda fid: [frames[fid]] if fid in frames else []
        version = 1
    else:
        t = ID3(path, translate=False)
        get = t.getall
        version = t.version[1]
    out = {'version': version}
    for key, fid in [('title', 'TIT2'), ('artist', 'TPE1'), ('album', 'TALB'), ('bpm', 'TBPM'),
                     ('trackNumber', 'TRCK'), ('key', 'TKEY'), ('label', 'TPUB')]:
        out[key] = first_text(get(fid))
    out['year'] = first_text(get('TYER')) if version == 3 else first_text(get('TDRC'))
    genres = get('TCON')
    out['genre'] = genres[0].genres[0] if genres and genres[0].genres else ''
    plain = [c for c in get('COMM') if c.desc == '']
    if version == 1:
        plain = get('COMM')
    out['comment'] = str(plain[0].text[0]) if plain and plain[0].text else ''
    pictures = get('APIC')
    known = pictures and pictures[-1].mime in ('image/jpeg', 'image/jpg', 'image/png')
    out['picture'] = pictures[-1].data.hex() if known else ''
    out['serato'] = bool(get('GEOB'))
    return out

mode, path = sys.argv[1], sys.argv[2]
if mode in CASES:
    tags = ID3()
    version = CASES[mode](tags)
    tags.save(path, v2_version=version)
sys.stdout.buffer.write(json.dumps(view(path), ensure_ascii=False).encode('utf-8'))
)PY";

// The mutagen tests compare two readings of one file: tagWithMutagen() writes or only inspects a
// tag and returns mutagen's view as JSON, readMp3() or readAac() gives the project's own reading,
// and expectMatches() compares them field by field. SetUp() must have written the script before
// tagWithMutagen() is called.
class Id3ReadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip inside SetUp() also keeps gtest from running the test body, so a machine without
        // the tools reports a skip and not a failure.
        if (!toolExists("/usr/bin/ffmpeg") || !toolExists("/usr/bin/python3"))
            GTEST_SKIP() << "ffmpeg or /usr/bin/python3 missing";
        script = temp.file("fixture.py");
        ASSERT_TRUE(script.replaceWithText(fixtureScript));
    }

    // Tags a copy of a fresh audio file by the named mutagen case and
    // returns mutagen's view.
    juce::var tagWithMutagen(const juce::File& target, const juce::String& mode)
    {
        // A mode that is no key of CASES in the script, such as "view", leaves the file as it is
        // and only reports the tag already there.
        const auto r = run({ "/usr/bin/python3", script.getFullPathName(), mode, target.getFullPathName() });
        // ASSERT_TRUE needs a function that returns void, so a failure here is recorded and the
        // function goes on. The output is added to the message because it is the only trace of a
        // Python error.
        EXPECT_TRUE(r.started && r.exitCode == 0) << r.output;
        auto view = juce::JSON::parse(r.output);
        EXPECT_TRUE(view.isObject()) << r.output;
        return view;
    }

    // Strings are compared in their UTF-8 form. A field that mutagen does not find is an empty
    // string in the view, so a field missing from the tag must be empty in the reader's result as
    // well.
    static void expectMatches(const TrackTagInfo& tag, const juce::var& view)
    {
        // The names are the keys of the script's JSON object. A field added here needs the same
        // key in view() there, or it is compared with an empty string.
        const std::pair<const char*, juce::String> fields[] = {
            { "title", tag.title },   { "artist", tag.artist },   { "album", tag.album },
            { "genre", tag.genre },   { "year", tag.year },       { "bpm", tag.bpm },
            { "comment", tag.comment }, { "trackNumber", tag.trackNumber }, { "key", tag.key },
            { "label", tag.label },
        };
        for (const auto& [name, value] : fields)
            EXPECT_EQ(value.toStdString(), view[name].toString().toStdString()) << name;
        // Group size 0 writes the hex digits without spaces, as Python's hex() does. For a picture
        // type the script does not know, the view holds an empty string, and the reader must then
        // give no picture.
        EXPECT_EQ(juce::String::toHexString(tag.picture.getData(), (int) tag.picture.getSize(), 0).toStdString(),
                  view["picture"].toString().toStdString());
        // Fields that only the database fills.
        EXPECT_TRUE(tag.playCount.isEmpty() && tag.dateAdded.isEmpty() && tag.duration.isEmpty()
                    && tag.bitRate.isEmpty() && tag.fullPath.isEmpty());
        EXPECT_EQ(tag.trackId, 0);
    }

    static TrackTagInfo readMp3(const juce::File& file)
    {
        juce::FileInputStream in(file);
        EXPECT_TRUE(in.openedOk());
        Mp3Tag reader;
        return reader.read(in);
    }

    static TrackTagInfo readAac(const juce::File& file)
    {
        juce::FileInputStream in(file);
        EXPECT_TRUE(in.openedOk());
        AacTag reader;
        return reader.read(in);
    }

    static TrackTagInfo readBytesAsMp3(const juce::MemoryBlock& content)
    {
        juce::MemoryInputStream in(content, false);
        Mp3Tag reader;
        return reader.read(in);
    }

    // gtest makes a new fixture object for each test, so every test works with its own TempFolder
    // and its own copy of the script.
    TempFolder temp;
    juce::File script;
};
} // namespace

// Each mode tags its own copy of one encoded file, so no case can pick up a tag that another case
// wrote, and ffmpeg runs only once.
TEST_F(Id3ReadTest, ReadsMutagenTagsOfEveryVersionAndEncoding)
{
    const auto audio = temp.file("tone.mp3");
    ASSERT_TRUE(makeAudio(audio, "mp3"));
    for (const char* mode : { "v23utf16", "v24latin1", "v24utf16be" })
    {
        SCOPED_TRACE(mode);
        const auto file = temp.file(juce::String(mode) + ".mp3");
        ASSERT_TRUE(audio.copyFileTo(file));
        const auto view = tagWithMutagen(file, mode);
        const auto tag = readMp3(file);
        expectMatches(tag, view);
        // Each of the three modes stores a JPEG or PNG. Without this check, a picture missing on
        // both sides would pass as a match.
        EXPECT_TRUE(tag.picture.getSize() > 0);
        // Only the v23utf16 mode adds a GEOB frame, so the other two modes check that the markers
        // are not reported without one.
        EXPECT_EQ(tag.seratoMarkers.present, (bool) view["serato"]);
        // Through the tag manager: the same fields within their limits.
        TagManager manager;
        // The reader hands out the stored text whole, while the manager shortens it: "03/12"
        // becomes "03" and "2011-03-01" becomes "2011". The manager also fills fullPath, which the
        // bare reader leaves empty.
        const auto managed = manager.getTag(file.getFullPathName());
        EXPECT_EQ(managed.title, tag.title);
        EXPECT_EQ(managed.fullPath, file.getFullPathName());
        EXPECT_EQ(managed.trackNumber, tag.trackNumber.upToFirstOccurrenceOf("/", false, false));
        EXPECT_EQ(managed.year, tag.year.substring(0, 4));
        if ((bool) view["serato"])
        {
            // The JSON view only tells whether a GEOB frame exists, not what is in it, so the
            // cue's values are written out here. They have to agree with the serato() helper of
            // the shared fixtures.
            const auto cue = tag.seratoMarkers.getCue(3);
            EXPECT_EQ(cue.index, 3);
            EXPECT_EQ(cue.positionMs, 1500);
            EXPECT_EQ(cue.name, "Drop");
        }
    }
}

TEST_F(Id3ReadTest, ReadsId3v1TrailersMadeByTheTools)
{
    if (!toolExists("/usr/bin/id3v2"))
        GTEST_SKIP() << "id3v2 missing";
    const auto file = temp.file("v1.mp3");
    ASSERT_TRUE(makeAudio(file, "mp3"));
    // The option -1 makes the tool write the ID3v1 trailer only. Genre 17 is stored as a number,
    // and both readers must turn it into its name.
    const auto r = run({ "/usr/bin/id3v2", "-1", "-a", "Artist", "-A", "Album", "-t", "Title", "-c", "Comment",
                         "-g", "17", "-y", "1999", "-T", "7", file.getFullPathName() });
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    const auto view = tagWithMutagen(file, "view");
    // The script looks at the trailer only when the file does not begin with "ID3". Version 1
    // proves that it did so; with an ID3v2 tag in front, the comparison below would say nothing
    // about trailers.
    ASSERT_EQ((int) view["version"], 1);
    expectMatches(readMp3(file), view);

    // The same trailer behind an ID3v2.4 tag: the ID3v2 tag wins.
    const auto both = temp.file("both.mp3");
    ASSERT_TRUE(file.copyFileTo(both));
    ASSERT_TRUE(writeFile(both, join({ tag(4, 0, frame("TIT2", latin1Body("V2 title"), true), 20), readFile(file) })));
    const auto tag = readMp3(both);
    EXPECT_EQ(tag.title, "V2 title");
    // The trailer does hold an artist. That it stays out shows that the trailer is not used to
    // fill fields the ID3v2 tag lacks.
    EXPECT_TRUE(tag.artist.isEmpty());
}

// An AAC tag is looked for in two ways, at the very start of the file and within a stretch at its
// end. The cases below put the same small tag inside and outside these places.
TEST_F(Id3ReadTest, ReadsAacFilesWithTheTagAtTheStartOrNearTheEnd)
{
    const auto audio = temp.file("tone.aac");
    ASSERT_TRUE(makeAudio(audio, "adts"));

    // mutagen writes its tag at the start of the file.
    const auto start = temp.file("start.aac");
    ASSERT_TRUE(audio.copyFileTo(start));
    const auto view = tagWithMutagen(start, "v23utf16");
    expectMatches(readAac(start), view);

    // This system's writer appends the tag: an ID3v2.3 tag 100 bytes before
    // the end is found, an ID3v2.4 tag is not.
    const auto tagBytes = [&](int version) {
        // The tag is built once to learn its length and again with the padding that brings it to
        // 100 bytes in all. Its distance from the end of the file is its own length, so longer
        // texts here must still fit into the 100 bytes.
        auto rest = join({ frame("TIT2", latin1Body("Appended"), version == 4),
                           frame("TPE1", latin1Body("Tail"), version == 4) });
        const auto t = tag(version, 0, rest);
        const auto padding = 100 - (int) t.getSize();
        return tag(version, 0, rest, padding);
    };
    const auto appended = temp.file("appended.aac");
    ASSERT_TRUE(writeFile(appended, join({ readFile(audio), tagBytes(3) })));
    auto tag = readAac(appended);
    EXPECT_EQ(tag.title, "Appended");
    EXPECT_EQ(tag.artist, "Tail");

    // The texts, the total length and the place in the file are those of the case before; only the
    // tag version differs.
    const auto appended24 = temp.file("appended24.aac");
    ASSERT_TRUE(writeFile(appended24, join({ readFile(audio), tagBytes(4) })));
    tag = readAac(appended24);
    EXPECT_TRUE(tag.title.isEmpty());

    // Only the last 0x40001 bytes are searched for an appended tag, but a
    // tag at the very start of a long file is found too.
    juce::MemoryBlock longAudio(0x50000, true);
    const auto farTag = temp.file("far.aac");
    ASSERT_TRUE(writeFile(farTag, join({ tagBytes(3), longAudio })));
    EXPECT_EQ(readAac(farTag).title, "Appended");
    const auto buried = temp.file("buried.aac");
    // Two bytes in front move the tag to offset 2. It is then neither at the very start nor within
    // the searched end, so it must not be found.
    ASSERT_TRUE(writeFile(buried, join({ bytes({ 0xFF, 0xF1 }), tagBytes(3), longAudio })));
    EXPECT_TRUE(readAac(buried).title.isEmpty());
    const auto late = temp.file("late.aac");
    // The two bytes behind the tag put its start 102 bytes before the end of the file. It must
    // still be found, so the reader cannot rely on a fixed distance of 100 bytes.
    ASSERT_TRUE(writeFile(late, join({ longAudio, tagBytes(3), bytes({ 0xFF, 0xF1 }) })));
    EXPECT_EQ(readAac(late).title, "Appended");
}

// ------------------------------------------------------------ hand-built tags

namespace
{
// This is a free function because the hand-built tests use no fixture: they need neither ffmpeg
// nor Python and are never skipped for want of them. The stream reads the caller's block without
// copying it, so the block has to outlive the stream.
TrackTagInfo readAsMp3(const juce::MemoryBlock& content)
{
    juce::MemoryInputStream in(content, false);
    Mp3Tag reader;
    return reader.read(in);
}

// The bytes hold no 00 00 pair, so a search for a UTF-16 terminator cannot stop inside this image.
// ReadsPicturesAfterAnyDescription uses images that do hold such pairs.
juce::MemoryBlock jpegImage()
{
    return bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0xFF, 0xD9 });
}

// The body is the encoding byte, the MIME type with its 00, picture type 3, an empty description
// and the image. Encoding 1 gets a byte-order mark and a two-byte terminator; any other value gets
// a single 00, which does not suit UTF-16BE (encoding 2).
juce::MemoryBlock apicBody(const char* mime, const juce::MemoryBlock& image, int encoding = 0)
{
    return join({ bytes({ encoding }), text(mime), bytes({ 0, 3 }),
                  encoding == 1 ? bytes({ 0xFF, 0xFE, 0, 0 }) : bytes({ 0 }), image });
}

juce::MemoryBlock seratoBody()
{
    // A Markers2 object holding cue 2 at 750 ms, its payload in base64.
    juce::MemoryBlock cue = join({ bytes({ 0, 2 }), bigEndian32(750), bigEndian32(0), bytes({ 0, 0 }), text("A"),
                                   bytes({ 0 }) });
    // The length stored after "CUE" counts the entry's data alone, without the name and the length
    // word: 2 + 4 + 4 + 2 + 1 + 1 = 14 bytes here.
    juce::MemoryBlock payload = join({ bytes({ 1, 1 }), text("CUE"), bytes({ 0 }),
                                       bigEndian32((uint32_t) cue.getSize()), cue });
    const auto base64 = juce::Base64::toBase64(payload.getData(), payload.getSize());
    // The first 00 after the MIME type ends it and the second is an empty file name. Since the
    // encoding takes byte 0, the MIME type starts at byte 1, which ReadsSeratoObjectsInAnyFrame
    // relies on.
    return join({ bytes({ 0 }), text("application/octet-stream"), bytes({ 0, 0 }), text("Serato Markers2"),
                  bytes({ 0, 1, 1 }), text(base64.toRawUTF8()), bytes({ 0 }) });
}
} // namespace

// The three-letter frames must land in the same fields as their four-letter successors. The second
// TT2 at the end shows that the first title is kept.
TEST(Id3HandBuiltTags, ReadsId3v22)
{
    const auto content = join({ tag(2, 0, join({ frame22("TT2", latin1Body("Old title")),
                                                 frame22("TP1", latin1Body("Old artist")),
                                                 frame22("TAL", latin1Body("Old album")),
                                                 frame22("TCO", latin1Body("(17)")),
                                                 frame22("TYE", latin1Body("1998")),
                                                 frame22("TBP", latin1Body("120")),
                                                 frame22("COM", join({ bytes({ 0 }), text("eng"), bytes({ 0 }),
                                                                       text("Note") })),
                                                 frame22("TRK", latin1Body("4/9")),
                                                 frame22("TKE", latin1Body("Cm")),
                                                 frame22("TPB", latin1Body("Label 22")),
                                                 frame22("PIC", join({ bytes({ 0 }), text("JPG"), bytes({ 3 }),
                                                                       text("d"), bytes({ 0 }), jpegImage() })),
                                                 frame22("TT2", latin1Body("Second title")) }),
                                    32),
                                fakeAudio() });
    const auto t = readAsMp3(content);
    EXPECT_EQ(t.title, "Old title");
    EXPECT_EQ(t.artist, "Old artist");
    EXPECT_EQ(t.album, "Old album");
    // The stored text is "(17)", a reference into the numbered genre list, and the reader gives
    // the name in its place.
    EXPECT_EQ(t.genre, "Rock");
    EXPECT_EQ(t.year, "1998");
    EXPECT_EQ(t.bpm, "120");
    EXPECT_EQ(t.comment, "Note");
    EXPECT_EQ(t.trackNumber, "4/9");
    EXPECT_EQ(t.key, "Cm");
    EXPECT_EQ(t.label, "Label 22");
    EXPECT_EQ(hex(t.picture), hex(jpegImage()));

    // The ID3v2.2 compression bit: the tag is ignored whole.
    auto compressed = content;
    // Byte 5 of the tag header holds the flags, after "ID3" and two version bytes. The frames are
    // the ones just read, so only this bit can make the title disappear.
    compressed[5] = (char) 0x40;
    EXPECT_TRUE(readAsMp3(compressed).title.isEmpty());
}

TEST(Id3HandBuiltTags, UndoesUnsynchronisation)
{
    const Id3Utility util;
    // ÿà in Latin-1 is FF E0: a false sync inside the title. A comment body
    // of 255 bytes puts FF into a frame size, which unsynchronisation also
    // changes.
    juce::MemoryBlock longComment = join({ bytes({ 0 }), text("eng"), bytes({ 0 }) });
    // Five bytes are there already, the encoding, the language and the empty description, so 250
    // letters are added. That is the comment length expected below.
    while (longComment.getSize() < 255)
        longComment.append("c", 1);
    // The title literal is split before the B because a hex escape takes in every hex digit that
    // follows, and "\xE0B" would be read as one number.
    const auto frames = join({ frame("COMM", longComment), frame("TIT2", latin1Body("A\xFF\xE0" "B")),
                               frame("TPE1", latin1Body("After")) });
    const auto stored = util.unsynchronise(frames);
    // If unsynchronise() had inserted nothing, the checks below would pass without testing the
    // reversal at all.
    ASSERT_GT(stored.getSize(), frames.getSize());
    // The tag size counts the stored bytes, after unsynchronisation.
    const auto content = join({ tag(3, 0x80, stored), fakeAudio() });
    auto t = readAsMp3(content);
    EXPECT_EQ(t.title.toStdString(), "A\xc3\xbf\xc3\xa0" "B");
    // The artist comes after both changed frames. It is found only if the reader restores the
    // bytes before it uses the frame sizes; otherwise it would look for this frame at the wrong
    // offset.
    EXPECT_EQ(t.artist, "After");
    EXPECT_EQ(t.comment.length(), 250);

    // ID3v2.4: unsynchronisation per frame, the frame size counting the
    // stored bytes; a data-length indicator comes before the text.
    const auto body = latin1Body("X\xFF\xE0Y");
    const auto storedBody = util.unsynchronise(body);
    // The indicator gives the length before unsynchronisation. A syncsafe number has the top bit
    // of each byte clear, so it never contains 0xFF and can stand in front of the stored body
    // unchanged.
    const auto withLength = join({ syncsafe((uint32_t) body.getSize()), storedBody });
    // Format flag 0x02 marks an unsynchronised frame and 0x01 a data-length indicator, so 0x03 is
    // both. The tag's own flags are 0: the reversal has to follow each frame's flags, and TALB,
    // which has none, must stay as it is.
    const auto content24 = join({ tag(4, 0, join({ frame("TIT2", storedBody, true, 0x02),
                                                   frame("TPE1", withLength, true, 0x03),
                                                   frame("TALB", latin1Body("Plain"), true) })),
                                  fakeAudio() });
    t = readAsMp3(content24);
    EXPECT_EQ(t.title.toStdString(), "X\xc3\xbf\xc3\xa0Y");
    EXPECT_EQ(t.artist.toStdString(), "X\xc3\xbf\xc3\xa0Y");
    EXPECT_EQ(t.album, "Plain");
}

// Tag flag 0x40 announces the extended header. The two versions count its size differently, so a
// reader that mixed them up would start reading frames four bytes too early or too late.
TEST(Id3HandBuiltTags, SkipsExtendedHeaders)
{
    const auto frames = join({ frame("TIT2", latin1Body("Behind extended header")) });
    // ID3v2.3: size 6 not counting itself, 2 flag bytes, 4 bytes padding size.
    const auto ext23 = join({ bigEndian32(6), bytes({ 0, 0, 0, 0, 0, 0 }) });
    EXPECT_EQ(readAsMp3(join({ tag(3, 0x40, join({ ext23, frames })), fakeAudio() })).title,
              "Behind extended header");
    // ID3v2.4: syncsafe size 6 counting itself, 1 flag-byte count, flags.
    const auto ext24 = join({ syncsafe(6), bytes({ 1, 0 }) });
    const auto frames24 = frame("TIT2", latin1Body("Behind extended header"), true);
    EXPECT_EQ(readAsMp3(join({ tag(4, 0x40, join({ ext24, frames24 })), fakeAudio() })).title,
              "Behind extended header");
    // An extended header larger than the tag: nothing is read.
    const auto huge = join({ bigEndian32(5000), bytes({ 0, 0 }) });
    EXPECT_TRUE(readAsMp3(join({ tag(3, 0x40, join({ huge, frames })), fakeAudio() })).title.isEmpty());
    // The shortest extended header is its size word alone (ID3v2.3 size 0,
    // ID3v2.4 size 4): the frames after it are read. An ID3v2.4 size shorter
    // than the size word itself is damage: nothing is read.
    EXPECT_EQ(readAsMp3(join({ tag(3, 0x40, join({ bigEndian32(0), frames })), fakeAudio() })).title,
              "Behind extended header");
    EXPECT_EQ(readAsMp3(join({ tag(4, 0x40, join({ syncsafe(4), frames24 })), fakeAudio() })).title,
              "Behind extended header");
    // Three bytes from its start, the header would end inside its own four-byte size word, and the
    // first frame would be read one byte too early.
    EXPECT_TRUE(readAsMp3(join({ tag(4, 0x40, join({ syncsafe(3), frames24 })), fakeAudio() })).title.isEmpty());
}

TEST(Id3HandBuiltTags, KeepsFirstTextsAndLastPicture)
{
    const auto png = join({ bytes({ 0x89 }), text("PNG"), bytes({ 0x0D, 0x0A, 0x1A, 0x0A }), text("IEND"),
                            bytes({ 1, 2, 3, 4 }) });
    // All four fields are checked in each case. An empty value therefore also states that the
    // frames must not put anything into that field.
    struct Case
    {
        const char* name;
        juce::MemoryBlock frames;
        // The first title that is not empty counts: an empty TIT2 followed by "Second" gives
        // "Second".
        const char* title;
        // A number in brackets is looked up, so "(13)" gives "Pop", and a plain name is passed on
        // as it is.
        const char* genre;
        // Only a comment with an empty description is read. UTF-16 descriptions have to be walked
        // in two-byte steps: in 41 00 00 00 68 00 a bytewise search finds 00 00 at offset 1, while
        // the real units are "A" and then the terminator at offset 2.
        const char* comment;
        // The last picture frame decides, even if its type is unknown: a GIF after a JPEG leaves
        // no picture.
        juce::MemoryBlock picture;
    } cases[] = {
        { "two titles", join({ frame("TIT2", latin1Body("First")), frame("TIT2", latin1Body("Second")) }), "First", "",
          "", {} },
        { "empty first title", join({ frame("TIT2", latin1Body("")), frame("TIT2", latin1Body("Second")) }),
          "Second", "", "", {} },
        { "genre reference", frame("TCON", latin1Body("(13)")), "", "Pop", "", {} },
        { "genre name", frame("TCON", latin1Body("Pop")), "", "Pop", "", {} },
        { "comment with description",
          frame("COMM", join({ bytes({ 0 }), text("eng"), text("desc"), bytes({ 0 }), text("hidden") })), "", "", "",
          {} },
        { "described then plain comment",
          join({ frame("COMM", join({ bytes({ 0 }), text("eng"), text("d"), bytes({ 0 }), text("hidden") })),
                 frame("COMM", join({ bytes({ 0 }), text("eng"), bytes({ 0 }), text("shown") })) }),
          "", "", "shown", {} },
        { "UTF-16 comment",
          frame("COMM", join({ bytes({ 1 }), text("eng"), bytes({ 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'h', 0, 'i', 0 }) })),
          "", "", "hi", {} },
        // A one-letter description puts a 00 00 pair within the first bytes
        // too; the comment is still a described one and is not read.
        { "UTF-16 comment with a one-letter description",
          frame("COMM", join({ bytes({ 1 }), text("eng"), bytes({ 0xFF, 0xFE, 'A', 0, 0, 0, 0xFF, 0xFE, 'h', 0 }) })),
          "", "", "", {} },
        { "UTF-16 comment without a byte-order mark and with a one-letter description",
          frame("COMM", join({ bytes({ 1 }), text("eng"), bytes({ 'A', 0, 0, 0, 'h', 0 }) })), "", "", "", {} },
        { "UTF-16BE comment with a one-letter description",
          frame("COMM", join({ bytes({ 2 }), text("eng"), bytes({ 0, 'A', 0, 0, 0, 'h' }) })), "", "", "", {} },
        { "UTF-16BE comment",
          frame("COMM", join({ bytes({ 2 }), text("eng"), bytes({ 0, 0, 0, 'h', 0, 'i' }) })), "", "", "hi", {} },
        { "two pictures",
          join({ frame("APIC", apicBody("image/png", png)), frame("APIC", apicBody("image/jpeg", jpegImage())) }),
          "", "", "", jpegImage() },
        { "PNG after a UTF-16 description", frame("APIC", apicBody("image/png", png, 1)), "", "", "", png },
        { "unknown picture type last",
          join({ frame("APIC", apicBody("image/jpeg", jpegImage())), frame("APIC", apicBody("image/gif", png)) }),
          "", "", "", {} },
        // A grouped picture frame that holds nothing but its group byte is
        // no picture at all: it does not take the place of the one before.
        { "picture frame of only its group byte last",
          join({ frame("APIC", apicBody("image/jpeg", jpegImage())), frame("APIC", bytes({ 0x07 }), false, 0x20) }),
          "", "", "", jpegImage() },
    };
    for (const auto& c : cases)
    {
        const auto t = readAsMp3(join({ tag(3, 0, c.frames, 16), fakeAudio() }));
        EXPECT_EQ(t.title, c.title) << c.name;
        EXPECT_EQ(t.genre, c.genre) << c.name;
        EXPECT_EQ(t.comment, c.comment) << c.name;
        EXPECT_EQ(hex(t.picture), hex(c.picture)) << c.name;
    }
}

// Picture frames whose description ends in any of the ways writers end it:
// the whole image is read whichever the encoding byte says.
TEST(Id3HandBuiltTags, ReadsPicturesAfterAnyDescription)
{
    // A JFIF start as encoders write it: 0x00 0x00 pairs inside the image.
    const auto jpeg = bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00,
                              0x00, 0x48, 0x00, 0x48, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0xFF, 0xD9 });
    // The zeroed IHDR data and the chunk lengths give this image 00 00 pairs too, so a search for
    // a terminator that runs on into the image would cut it short.
    const auto png = join({ bytes({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }), bigEndian32(13), text("IHDR"),
                            juce::MemoryBlock(13, true), bytes({ 1, 2, 3, 4 }), bigEndian32(0), text("IEND"),
                            bytes({ 0xAE, 0x42, 0x60, 0x82 }) });
    struct Description
    {
        const char* name;
        // The encoding byte may disagree with the terminator that follows. For encoding 1 with a
        // single 00, a reader that insists on 00 00 would first find it at bytes 13 and 14 of the
        // JPEG above and return the image from byte 15 on.
        int encoding;
        juce::MemoryBlock described; // the description with its terminator
    } descriptions[] = {
        { "UTF-16 description, 00 00", 1, bytes({ 0xFF, 0xFE, 'c', 0, 'v', 0, 0, 0 }) },
        { "UTF-16 empty description, 00 00", 1, bytes({ 0xFF, 0xFE, 0, 0 }) },
        { "UTF-16 empty description, single 00", 1, bytes({ 0 }) },
        { "UTF-16BE description, 00 00", 2, bytes({ 0, 'c', 0, 0 }) },
        { "Latin-1 description", 0, join({ text("cover"), bytes({ 0 }) }) },
        { "Latin-1 empty description", 0, bytes({ 0 }) },
        // "\xFF\xD8\xFF" is the start of a JPEG: the image is looked for only
        // after the description.
        { "Latin-1 description of the bytes of a JPEG start", 0, bytes({ 0xFF, 0xD8, 0xFF, 0 }) },
    };
    // Seven descriptions, two image types and two frame layouts give 28 combinations. The message
    // has to name all three, since nothing else tells which one failed.
    for (const auto& d : descriptions)
        for (const bool isJpeg : { true, false })
            for (const bool v22 : { false, true })
            {
                const auto& image = isJpeg ? jpeg : png;
                // PIC has a fixed three-letter format without a terminator, whereas APIC has a
                // MIME type that ends in 00.
                const auto format = v22 ? text(isJpeg ? "JPG" : "PNG")
                                        : join({ text(isJpeg ? "image/jpeg" : "image/png"), bytes({ 0 }) });
                const auto body = join({ bytes({ d.encoding }), format, bytes({ 3 }), d.described, image });
                const auto frames = v22 ? frame22("PIC", body) : frame("APIC", body);
                const auto t = readAsMp3(join({ tag(v22 ? 2 : 3, 0, frames, 16), fakeAudio() }));
                EXPECT_EQ(hex(t.picture), hex(image))
                    << d.name << (isJpeg ? ", JPEG" : ", PNG") << (v22 ? ", PIC" : ", APIC");
            }
}

TEST(Id3HandBuiltTags, FrameFlagsAndYearFrames)
{
    // A compressed frame is passed over; the frames after it are read.
    auto t = readAsMp3(join({ tag(3, 0, join({ frame("TIT2", latin1Body("x\x9c garbage"), false, 0x80),
                                                frame("TIT2", latin1Body("Plain title")),
                                                frame("TYER", latin1Body("2011")),
                                                frame("TDRC", latin1Body("1990")) })),
                              fakeAudio() }));
    EXPECT_EQ(t.title, "Plain title");
    // The year frame is chosen by tag version, not by position. Here a rule of "the last one wins"
    // would give 1990, and in the ID3v2.4 tag below "the first one wins" would do the same.
    EXPECT_EQ(t.year, "2011");
    t = readAsMp3(join({ tag(4, 0, join({ frame("TYER", latin1Body("1990"), true),
                                         frame("TDRC", latin1Body("2011-03-01"), true) })),
                         fakeAudio() }));
    EXPECT_EQ(t.year, "2011-03-01");
}

TEST(Id3HandBuiltTags, GroupBytesAndDataLengthIndicatorsComeBeforeTheText)
{
    // A grouped frame starts with its group byte; an ID3v2.4 frame may add a
    // four-byte data-length indicator after it. Neither is part of the text.
    const auto text = latin1Body("Grouped");
    const auto dli = syncsafe(uint32_t(text.getSize()));
    const struct
    {
        const char* what;
        int version;
        // The bits depend on the version: the group byte is 0x20 in ID3v2.3 and 0x40 in ID3v2.4.
        // In ID3v2.4, 0x01 adds the indicator and 0x02 unsynchronisation, so 0x43 is all three
        // together.
        int formatFlags;
        juce::MemoryBlock body;
    } cases[] = {
        { "ID3v2.3 group byte", 3, 0x20, join({ bytes({ 0x07 }), text }) },
        { "ID3v2.4 group byte", 4, 0x40, join({ bytes({ 0x07 }), text }) },
        { "ID3v2.4 data-length indicator", 4, 0x01, join({ dli, text }) },
        { "ID3v2.4 group byte and indicator", 4, 0x41, join({ bytes({ 0x07 }), dli, text }) },
        // Unsynchronisation covers the group byte too: the 0x00 after a
        // group byte 0xFF is the inserted one.
        { "ID3v2.4 unsynchronised group byte 0xFF", 4, 0x43, join({ bytes({ 0xFF, 0x00 }), dli, text }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const bool v24 = c.version == 4;
        const auto t = readAsMp3(join({ tag(c.version, 0, join({ frame("TIT2", c.body, v24, c.formatFlags),
                                                                frame("TPE1", latin1Body("Artist"), v24) })),
                                        fakeAudio() }));
        EXPECT_EQ(t.title, "Grouped");
        // The frame size includes the group byte and the indicator. If the reader left them out
        // when it moves on, it would miss this second frame.
        EXPECT_EQ(t.artist, "Artist");
    }
}

// Damage inside the frames ends the reading but keeps the fields already filled, while a header
// the reader does not accept gives nothing at all. The artist frame comes last in each case and
// shows whether reading went on.
TEST(Id3HandBuiltTags, DamagedTagsKeepWhatWasReadBefore)
{
    const auto good = frame("TIT2", latin1Body("Kept"));
    const auto artist = frame("TPE1", latin1Body("Lost"));
    auto oversized = artist;
    // Byte 7 is the lowest byte of the frame size, which thus becomes 127. Audio follows the tag,
    // so the limit has to be the end of the tag and not the end of the file.
    oversized[7] = (char) 0x7F; // the frame claims more than the tag holds
    auto badId = artist;
    // An ID holds capital letters and digits only. The first byte stays a letter, so this is a
    // damaged ID and not the start of padding.
    badId[1] = (char) 0x01;
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        const char* title;
        const char* artist;
    } cases[] = {
        { "frame past the tag", join({ tag(3, 0, join({ good, oversized })), fakeAudio() }), "Kept", "" },
        { "bad frame id", join({ tag(3, 0, join({ good, badId, artist })), fakeAudio() }), "Kept", "" },
        { "footer flag", join({ tag(4, 0x10, join({ good, artist })), fakeAudio() }), "", "" },
        { "undefined flag", join({ tag(3, 0x01, join({ good, artist })), fakeAudio() }), "", "" },
        { "unknown version", join({ tag(5, 0, join({ good, artist })), fakeAudio() }), "", "" },
        { "zero-size frame skipped", join({ tag(3, 0, join({ frame("TIT2", {}), good, artist })), fakeAudio() }),
          "Kept", "Lost" },
        { "padding ends the frames", join({ tag(3, 0, join({ good, bytes({ 0, 0, 0, 0 }), artist })), fakeAudio() }),
          "Kept", "" },
    };
    for (const auto& c : cases)
    {
        const auto t = readAsMp3(c.content);
        EXPECT_EQ(t.title, c.title) << c.name;
        EXPECT_EQ(t.artist, c.artist) << c.name;
    }

    // A tag whose size runs past the end of the file, and a file that ends
    // inside the header, a frame header or a frame body.
    const auto whole = tag(3, 0, join({ good, artist }), 4000);
    // The header still claims 4000 bytes of padding, of which 100 remain. Both frames are
    // complete, so a tag size that runs past the end of the file is no reason to drop them.
    const juce::MemoryBlock cutPadding(whole.getData(), whole.getSize() - 3900);
    auto t = readAsMp3(cutPadding);
    EXPECT_EQ(t.title, "Kept");
    EXPECT_EQ(t.artist, "Lost");
    // The cut goes through every length from an empty file to one byte short of the artist frame's
    // end, with 10 bytes for the tag header. So the artist is never complete and must stay empty.
    for (size_t cut = 0; cut < 10 + good.getSize() + artist.getSize(); ++cut)
    {
        const juce::MemoryBlock part(whole.getData(), cut);
        t = readAsMp3(part);
        // From this length on the title frame is whole. One byte less and no title may appear, not
        // even the part of the text that is there.
        if (cut < 10 + good.getSize())
            EXPECT_TRUE(t.title.isEmpty()) << cut;
        else
            EXPECT_EQ(t.title, "Kept") << cut;
        EXPECT_TRUE(t.artist.isEmpty()) << cut;
    }
}

TEST(Id3HandBuiltTags, ReadsSeratoObjectsInAnyFrame)
{
    // "XGOB" is no standard frame ID. The object has to be recognised by what its body holds,
    // whatever the frame is called.
    for (const char* id : { "GEOB", "XGOB" })
    {
        const auto t = readAsMp3(join({ tag(3, 0, join({ frame(id, seratoBody()), frame("TIT2", latin1Body("T")) })),
                                        fakeAudio() }));
        EXPECT_TRUE(t.seratoMarkers.present) << id;
        EXPECT_EQ(t.seratoMarkers.getCue(2).positionMs, 750) << id;
        EXPECT_EQ(t.title, "T");
    }
    // Another MIME type is not a Serato object.
    auto other = seratoBody();
    // This changes the first letter of the MIME type, since byte 0 is the encoding. Nothing else
    // differs, so the type alone must rule the object out.
    other[1] = 'b';
    const auto t = readAsMp3(join({ tag(3, 0, frame("GEOB", other)), fakeAudio() }));
    EXPECT_FALSE(t.seratoMarkers.present);
}

TEST(Id3HandBuiltTags, ReadsId3v1Trailers)
{
    // Builds the 128-byte trailer with its fixed offsets: title 3, artist 33, album 63, year 93,
    // comment 97 and genre 127. The block starts zeroed, and the zeros end the texts that are
    // shorter than their fields.
    auto trailer = [](int byte125, int byte126, int genre) {
        juce::MemoryBlock t(128, true);
        std::memcpy(t.getData(), "TAG", 3);
        std::memcpy((char*) t.getData() + 3, "Title\xE9", 6);
        std::memcpy((char*) t.getData() + 33, "Artist", 6);
        std::memcpy((char*) t.getData() + 63, "Album", 5);
        std::memcpy((char*) t.getData() + 93, "1999", 4);
        // The 28 letters fill bytes 97 to 124 and leave the last two of the 30-byte comment field
        // to the caller.
        std::memset((char*) t.getData() + 97, 'c', 28);
        t[125] = (char) byte125;
        t[126] = (char) byte126;
        t[127] = (char) genre;
        return join({ fakeAudio(), t });
    };
    struct Case
    {
        // A zero in byte 125 makes byte 126 a track number, and a track number of 0 means none.
        // Any other value in byte 125 makes both bytes the end of the comment, as with 'x' and
        // 'y'.
        int byte125, byte126, genre;
        // 28 if the last two bytes are kept for the track, 30 if they belong to the comment.
        int commentLength;
        const char* track;
        const char* genreName;
    } cases[] = {
        { 0, 7, 17, 28, "7", "Rock" },
        { 0, 255, 255, 28, "255", "" },
        { 0, 0, 0, 28, "", "Blues" },
        { 0, 1, 127, 28, "1", "Drum & Bass" },
        // 128 and above: no genre, although the list goes on to 147.
        { 0, 1, 128, 28, "1", "" },
        { 'x', 'y', 131, 30, "", "" },
        { 0, 1, 147, 28, "1", "" },
    };
    for (const auto& c : cases)
    {
        const auto t = readAsMp3(trailer(c.byte125, c.byte126, c.genre));
        EXPECT_EQ(t.title.toStdString(), "Title\xc3\xa9");
        EXPECT_EQ(t.artist, "Artist");
        EXPECT_EQ(t.album, "Album");
        EXPECT_EQ(t.year, "1999");
        EXPECT_EQ(t.comment.length(), c.commentLength);
        // The value 255 must come out as "255": the byte is unsigned, although the trailer is
        // filled through char.
        EXPECT_EQ(t.trackNumber, c.track) << c.byte126;
        EXPECT_EQ(t.genre, c.genreName) << c.genre;
    }
    // Shorter than a trailer: nothing.
    EXPECT_TRUE(readAsMp3(text("TAG")).title.isEmpty());
}

// The bytes from a given position up to the stream's current one; the stream
// is left where it was, whatever the position asked for.
TEST(Id3HandBuiltTags, ReadRangeGivesTheBytesUpToThePosition)
{
    Id3V23 reader;
    juce::MemoryInputStream stream("0123456789", 10, false);
    // The range runs from the given position up to, but not including, position 7: from 2 it gives
    // the five bytes "23456". A start at 7, behind it or below zero gives an empty block.
    const std::pair<int64_t, const char*> cases[] = {
        { 2, "23456" }, { 0, "0123456" }, { 6, "6" }, { 7, "" }, { 9, "" }, { -1, "" },
    };
    for (const auto& [from, expected] : cases)
    {
        // The position is set anew for each case, so that one case which moves the stream does not
        // make the following ones fail as well.
        ASSERT_TRUE(stream.setPosition(7));
        EXPECT_EQ(reader.readRange(stream, from).toString(), expected) << from;
        EXPECT_EQ(stream.getPosition(), 7) << from;
    }
}
