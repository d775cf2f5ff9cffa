// ID3 chunks of WAV and AIFF files: the chunk walk and the locator, reading
// what another tagger wrote, writing with the container kept valid and the
// audio untouched, and files whose chunk tables are damaged.
#include "TagFixtures.h"

#include "track/AiffChunkTag.h"
#include "track/TagManager.h"
#include "track/WaveChunkTag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tagtest;

namespace
{
const char* const python = "/usr/bin/python3";

// Tags a WAV or AIFF file with mutagen: path, "wave"/"aiff", ID3 version,
// a new id for the ID3 chunk ("-" keeps it), the fields as JSON.
const char* const tagScript = R"PY(
import sys, json, struct
import mutagen.wave, mutagen.aiff
from mutagen.id3 import TIT2, TPE1, TALB, TCON, TDRC, TYER, TBPM, COMM, TRCK, TKEY, TPUB, APIC
path, kind, version, rename, fields = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
f = (mutagen.wave.WAVE if kind == 'wave' else mutagen.aiff.AIFF)(path)
if f.tags is None:
    f.add_tags()
t = f.tags
# The year frame of the tag's version: mutagen keeps what it is given.
simple = {'title': TIT2, 'artist': TPE1, 'album': TALB, 'genre': TCON, 'year': TYER if version == 3 else TDRC, 'bpm': TBPM,
          'track': TRCK, 'key': TKEY, 'label': TPUB}
for name, cls in simple.items():
    if name in fields:
        t.add(cls(encoding=1, text=fields[name]))
if 'comment' in fields:
    t.add(COMM(encoding=1, lang='eng', desc='', text=fields['comment']))
if 'picture' in fields:
    t.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=bytes.fromhex(fields['picture'])))
f.save(v2_version=version)
if rename != '-':
    data = bytearray(open(path, 'rb').read())
    fmt = '<I' if data[:4] == b'RIFF' else '>I'
    pos = 12
    while pos + 8 <= len(data):
        cid = bytes(data[pos:pos + 4])
        size = struct.unpack(fmt, data[pos + 4:pos + 8])[0]
        if cid.strip().lower() == b'id3':
            data[pos:pos + 4] = rename.encode()
            break
        pos += 8 + size + (size & 1)
    open(path, 'wb').write(data)
)PY";

// Reports, as JSON, the chunk list of a WAV or AIFF file walked by the
// standard rules (pad byte after odd sizes), whether mutagen's own parser
// accepts the file, and the fields mutagen reads from the first ID3 chunk
// ("ID32", "id3 " or "ID3 ").
const char* const dumpScript = R"PY(
import sys, json, struct, io
import mutagen.wave, mutagen.aiff
from mutagen.id3 import ID3
path = sys.argv[1]
data = open(path, 'rb').read()
wave = data[:4] == b'RIFF'
fmt = '<I' if wave else '>I'
out = {'chunks': [], 'aligned': False, 'parsed': False}
pos, found = 12, None
while pos + 8 <= len(data):
    cid = data[pos:pos + 4]
    size = struct.unpack(fmt, data[pos + 4:pos + 8])[0]
    out['chunks'].append(cid.decode('latin-1'))
    if found is None and cid in (b'ID32', b'id3 ', b'ID3 '):
        found = (pos, cid, size)
    pos += 8 + size + (size & 1)
out['aligned'] = pos == len(data)
try:
    (mutagen.wave.WAVE if wave else mutagen.aiff.AIFF)(path)
    out['parsed'] = True
except Exception as e:
    out['error'] = str(e)
if found:
    pos, cid, size = found
    tags = ID3(io.BytesIO(data[pos + 8:pos + 8 + size]))
    def text(key):
        frame = tags.get(key)
        return str(frame.text[0]) if frame is not None and frame.text else ''
    pictures = tags.getall('APIC')
    out.update({'chunk': cid.decode('latin-1'), 'title': text('TIT2'), 'artist': text('TPE1'),
                'album': text('TALB'), 'year': text('TDRC'), 'bpm': text('TBPM'),
                'comment': text('COMM::eng'), 'track': text('TRCK'), 'key': text('TKEY'), 'label': text('TPUB'),
                'genre': tags['TCON'].genres[0] if 'TCON' in tags and tags['TCON'].genres else '',
                'picture': pictures[-1].data.hex() if pictures else ''})
print(json.dumps(out))
)PY";

bool toolsPresent()
{
    return toolExists("/usr/bin/ffmpeg") && toolExists("/usr/bin/ffprobe") && toolExists("/usr/bin/sox")
        && toolExists("/usr/bin/soxi") && toolExists(python);
}

bool ran(const juce::StringArray& args, juce::String* output = nullptr)
{
    const auto r = run(args);
    if (output != nullptr)
        *output = r.output;
    return r.started && r.exitCode == 0;
}

// Source of a fixture: ffmpeg WAV (16 or 24 bit), ffmpeg AIFF (COMM, SSND
// only), sox AIFF (a "COMT" chunk before COMM).
enum class Source
{
    wav16,
    wav24,
    ffmpegAiff,
    soxAiff,
    soxAiff24
};

bool makeFixture(const juce::File& target, Source source)
{
    const juce::String path = target.getFullPathName();
    switch (source)
    {
        case Source::wav16:
        case Source::wav24:
            return ran({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=0.4", "-ac", "2", "-c:a",
                         source == Source::wav16 ? "pcm_s16le" : "pcm_s24le", path });
        case Source::ffmpegAiff:
            return ran({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=0.4", path });
        case Source::soxAiff:
        case Source::soxAiff24:
            return ran({ "/usr/bin/sox", "-n", "-r", "44100", "-c", source == Source::soxAiff ? "2" : "1", "-b",
                         source == Source::soxAiff ? "16" : "24", path, "synth", "0.3", "sine", "440" });
    }
    return false;
}

juce::String makeJpeg(const TempFolder& temp)
{
    const auto jpeg = temp.file("cover.jpg");
    if (!ran({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v",
               "1", jpeg.getFullPathName() }))
        return {};
    const auto data = readFile(jpeg);
    return juce::String::toHexString(data.getData(), (int) data.getSize(), 0);
}

bool tagWithMutagen(const juce::File& file, bool aiff, int version, const juce::String& rename, const juce::var& fields)
{
    return ran({ python, "-c", tagScript, file.getFullPathName(), aiff ? "aiff" : "wave", juce::String(version), rename,
                 juce::JSON::toString(fields, true) });
}

juce::var dump(const juce::File& file)
{
    juce::String output;
    if (!ran({ python, "-c", dumpScript, file.getFullPathName() }, &output))
        return {};
    return juce::JSON::parse(output);
}

juce::String audioMd5(const juce::File& file)
{
    juce::String output;
    if (!ran({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.getFullPathName(), "-map", "0:a", "-f", "md5",
               "-" },
             &output))
        return {};
    return output.trim();
}

juce::String frameCount(const juce::File& file)
{
    juce::String output;
    return ran({ "/usr/bin/soxi", "-s", file.getFullPathName() }, &output) ? output.trim() : juce::String();
}

bool ffprobeReadsAudio(const juce::File& file)
{
    juce::String output;
    return ran({ "/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                 file.getFullPathName() },
               &output)
        && output.contains("audio");
}

std::unique_ptr<AChunkTag> taggerFor(bool aiff)
{
    if (aiff)
        return std::make_unique<AiffChunkTag>();
    return std::make_unique<WaveChunkTag>();
}

TrackTagInfo readTags(const juce::File& file, bool aiff)
{
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return {};
    return taggerFor(aiff)->read(in);
}

// Writes one text field through the chunk layer, every other field left
// as it is.
bool writeField(const juce::File& file, bool aiff, int flagIndex, juce::String TrackTagInfo::*field,
                const juce::String& value)
{
    TrackTagInfo record;
    record.*field = value;
    TagChangeFlags flags;
    flags[flagIndex] = 1;
    return taggerFor(aiff)->write(file, record, flags);
}

uint32_t containerSize(const juce::MemoryBlock& file, bool aiff)
{
    if (file.getSize() < 8)
        return 0;
    const auto* p = static_cast<const uint8_t*>(file.getData()) + 4;
    return aiff ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

// The fields mutagen writes into the fixtures, and how they read back.
struct Field
{
    const char* json;
    juce::String TrackTagInfo::*member;
};

const Field textFields[] = {
    { "title", &TrackTagInfo::title },   { "artist", &TrackTagInfo::artist }, { "album", &TrackTagInfo::album },
    { "genre", &TrackTagInfo::genre },   { "year", &TrackTagInfo::year },     { "bpm", &TrackTagInfo::bpm },
    { "comment", &TrackTagInfo::comment }, { "track", &TrackTagInfo::trackNumber }, { "key", &TrackTagInfo::key },
    { "label", &TrackTagInfo::label },
};

void expectRecordEqualsDump(const TrackTagInfo& record, const juce::var& reported)
{
    for (const auto& f : textFields)
        EXPECT_EQ(record.*(f.member), reported[f.json].toString()) << f.json;
    EXPECT_EQ(juce::String::toHexString(record.picture.getData(), (int) record.picture.getSize(), 0),
              reported["picture"].toString());
}

// ------------------------------------------------------------------ hand-made files

// Builds a RIFF/WAVE or FORM/AIFF file chunk by chunk; sizes in the
// container's byte order.
class FileBuilder
{
public:
    explicit FileBuilder(bool aiffFile, const char* container = nullptr, const char* form = nullptr) : aiff(aiffFile)
    {
        content.append(container != nullptr ? container : (aiff ? "FORM" : "RIFF"), 4);
        append(size(0));
        content.append(form != nullptr ? form : (aiff ? "AIFF" : "WAVE"), 4);
    }

    juce::MemoryBlock size(uint32_t v) const
    {
        return aiff ? bigEndian32(v) : tagtest::bytes({ int(v) & 0xFF, int(v >> 8) & 0xFF, int(v >> 16) & 0xFF, int(v >> 24) & 0xFF });
    }

    // A chunk; returns its offset. A declared size other than -1 is written
    // in place of the data's length.
    int64_t chunk(const char* id, const juce::MemoryBlock& data, bool pad = true, int64_t declared = -1)
    {
        const auto offset = (int64_t) content.getSize();
        content.append(id, 4);
        append(size(declared >= 0 ? (uint32_t) declared : (uint32_t) data.getSize()));
        append(data);
        if (pad && (data.getSize() & 1) != 0)
            content.append("\0", 1);
        return offset;
    }

    // An ID3 chunk holding the tag, with the "IDCH" locator after it.
    int64_t id3Chunk(const char* id, const juce::MemoryBlock& tag, bool locator = true)
    {
        if (!locator)
            return chunk(id, tag);
        return chunk(id, join({ tag, text("IDCH"), size((uint32_t) tag.getSize() + 8) }));
    }

    void append(const juce::MemoryBlock& block) { content.append(block.getData(), block.getSize()); }

    // The container size set to cover the whole file.
    juce::MemoryBlock finish()
    {
        auto s = size((uint32_t) content.getSize() - 8);
        content.copyFrom(s.getData(), 4, 4);
        return content;
    }

private:
    bool aiff;
    juce::MemoryBlock content;
};

juce::MemoryBlock titleTag(const char* title, int padding = 0)
{
    return tag(3, 0, frame("TIT2", latin1Body(title)), padding);
}

juce::MemoryBlock formatChunk()
{
    return juce::MemoryBlock(16, true);
}

juce::MemoryBlock sound(size_t size = 64)
{
    juce::MemoryBlock b(size);
    for (size_t i = 0; i < size; ++i)
        static_cast<uint8_t*>(b.getData())[i] = uint8_t(0x41 + i % 23);
    return b;
}

// The format chunk of either container (COMM, or "fmt "); an AIFF file also
// gets its sound chunk, which follows the format chunk there.
void addFormat(FileBuilder& b, bool aiff)
{
    if (aiff)
    {
        b.chunk("COMM", juce::MemoryBlock(18, true));
        b.chunk("SSND", sound());
    }
    else
    {
        b.chunk("fmt ", formatChunk());
    }
}

// The chunks of a file walked by the standard rules; ok when the walk ends
// exactly at the end of the file and the container size covers the file.
struct Walk
{
    bool ok = false;
    std::vector<std::pair<std::string, juce::MemoryBlock>> chunks;
};

Walk walkStrictly(const juce::MemoryBlock& file, bool aiff)
{
    Walk w;
    const auto* p = static_cast<const uint8_t*>(file.getData());
    const auto total = (int64_t) file.getSize();
    if (total < 12 || containerSize(file, aiff) != uint32_t(total - 8))
        return w;
    int64_t pos = 12;
    while (pos + 8 <= total)
    {
        juce::MemoryBlock header(p + pos + 4, 4);
        juce::MemoryBlock wrapped = join({ text("XXXX"), header });
        const int64_t size = containerSize(wrapped, aiff);
        if (pos + 8 + size > total)
            return w;
        w.chunks.emplace_back(std::string(reinterpret_cast<const char*>(p + pos), 4),
                              juce::MemoryBlock(p + pos + 8, (size_t) size));
        pos += 8 + size + (size & 1);
    }
    w.ok = pos == total;
    return w;
}

ino_t inodeOf(const juce::File& file)
{
    struct stat st {};
    return ::stat(file.getFullPathName().toRawUTF8(), &st) == 0 ? st.st_ino : 0;
}

// Writes a raw tag through the chunk layer and checks where it went.
bool writeRawTag(const juce::File& file, bool aiff, const juce::MemoryBlock& tag, AChunkTag::ChunkPlan& plan)
{
    auto tagger = taggerFor(aiff);
    {
        juce::FileInputStream in(file);
        if (!in.openedOk() || !tagger->planWrite(in, plan))
            return false;
    }
    return tagger->commit(file, plan, tag);
}
} // namespace

// ------------------------------------------------------------------ reading

TEST(ChunkTags, ReadsEveryFieldAsMutagenReportsIt)
{
    if (!toolsPresent())
        GTEST_SKIP() << "ffmpeg, sox or /usr/bin/python3 missing";
    TempFolder temp;
    const auto jpeg = makeJpeg(temp);
    ASSERT_TRUE(jpeg.isNotEmpty());

    juce::DynamicObject::Ptr fields = new juce::DynamicObject();
    fields->setProperty("title", juce::String::fromUTF8("T\xc3\xadtulo \xe2\x98\x83"));
    fields->setProperty("artist", "Artist");
    fields->setProperty("album", juce::String::fromUTF8("\xe3\x82\xa2\xe3\x83\xab\xe3\x83\x90\xe3\x83\xa0"));
    fields->setProperty("genre", "(13)");
    fields->setProperty("year", "2011");
    fields->setProperty("bpm", "128");
    fields->setProperty("comment", "A comment");
    fields->setProperty("track", "03/12");
    fields->setProperty("key", "Am");
    fields->setProperty("label", "Label");
    fields->setProperty("picture", jpeg);

    struct Case
    {
        const char* name;
        Source source;
        int version;
        const char* rename; // new id of mutagen's ID3 chunk
        bool found;
    };
    const Case cases[] = {
        { "16-bit WAV, id3 chunk, ID3v2.3", Source::wav16, 3, "-", true },
        { "24-bit WAV, id3 chunk, ID3v2.4", Source::wav24, 4, "-", true },
        { "24-bit WAV, chunk renamed ID32", Source::wav24, 3, "ID32", true },
        { "AIFF COMM SSND, chunk renamed ID32", Source::ffmpegAiff, 3, "ID32", true },
        { "AIFF COMM SSND, ID3v2.4 renamed ID32", Source::ffmpegAiff, 4, "ID32", true },
        // Not walked (COMT comes first) and no locator.
        { "sox AIFF, ID32 without locator", Source::soxAiff, 3, "ID32", false },
        // "ID3 " is not an ID3 chunk id in AIFF files.
        { "AIFF with an ID3 chunk", Source::ffmpegAiff, 3, "-", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool aiff = c.source == Source::ffmpegAiff || c.source == Source::soxAiff;
        const auto file = temp.file(juce::String("read-") + juce::String((int) (&c - cases)) + (aiff ? ".aif" : ".wav"));
        ASSERT_TRUE(makeFixture(file, c.source));
        ASSERT_TRUE(tagWithMutagen(file, aiff, c.version, c.rename, juce::var(fields.get())));
        const auto reported = dump(file);
        ASSERT_TRUE(reported.isObject());
        ASSERT_EQ(reported["title"].toString(), fields->getProperty("title").toString());
        EXPECT_EQ(reported["genre"].toString(), "Pop");

        const auto record = readTags(file, aiff);
        if (c.found)
            expectRecordEqualsDump(record, reported);
        else
            expectRecordEqualsDump(record, juce::var(new juce::DynamicObject()));
    }
}

// ------------------------------------------------------------------ writing

TEST(ChunkTags, WritesAreReadBackByMutagenAndKeepTheAudio)
{
    if (!toolsPresent())
        GTEST_SKIP() << "ffmpeg, sox or /usr/bin/python3 missing";
    TempFolder temp;
    const auto jpegHex = makeJpeg(temp);
    ASSERT_TRUE(jpegHex.isNotEmpty());
    juce::MemoryBlock jpeg;
    jpeg.loadFromHexString(jpegHex);

    TrackTagInfo record;
    record.title = juce::String::fromUTF8("Neu \xc3\xa9t\xc3\xa9");
    record.artist = "New Artist";
    record.album = "New Album";
    record.genre = "House";
    record.year = "2024";
    record.bpm = "128.7";
    record.comment = "New comment";
    record.trackNumber = "7";
    record.key = "F#m";
    record.label = "New Label";
    record.picture = jpeg;
    TagChangeFlags all;
    for (int i : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                   TagChangeIndex::year, TagChangeIndex::bpm, TagChangeIndex::comment, TagChangeIndex::trackNumber,
                   TagChangeIndex::key, TagChangeIndex::label, TagChangeIndex::picture })
        all[i] = 1;

    juce::DynamicObject::Ptr oldFields = new juce::DynamicObject();
    oldFields->setProperty("title", "An old title that is rather long");
    oldFields->setProperty("artist", "Old Artist");
    oldFields->setProperty("comment", "Old comment");

    struct Case
    {
        const char* name;
        Source source;
        int mutagenVersion; // 0: untagged
        const char* id3Chunk; // the ID3 chunk id after the write
        bool foreignChunkStays; // mutagen's "ID3 " chunk of an AIFF file stays beside ours
    };
    const Case cases[] = {
        { "untagged 16-bit WAV", Source::wav16, 0, "ID32", false },
        { "24-bit WAV with mutagen's id3 chunk", Source::wav24, 3, "id3 ", false },
        { "16-bit WAV with an ID3v2.4 id3 chunk", Source::wav16, 4, "id3 ", false },
        { "untagged ffmpeg AIFF", Source::ffmpegAiff, 0, "ID32", false },
        { "untagged sox AIFF (COMT first)", Source::soxAiff, 0, "ID32", false },
        { "untagged 24-bit sox AIFF", Source::soxAiff24, 0, "ID32", false },
        { "AIFF with mutagen's ID3 chunk", Source::ffmpegAiff, 3, "ID32", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool aiff = c.source == Source::ffmpegAiff || c.source == Source::soxAiff || c.source == Source::soxAiff24;
        const auto file = temp.file(juce::String("write-") + juce::String((int) (&c - cases)) + (aiff ? ".aiff" : ".wav"));
        ASSERT_TRUE(makeFixture(file, c.source));
        if (c.mutagenVersion != 0)
        {
            ASSERT_TRUE(tagWithMutagen(file, aiff, c.mutagenVersion, "-", juce::var(oldFields.get())));
        }
        const auto md5 = audioMd5(file);
        const auto frames = frameCount(file);
        ASSERT_TRUE(md5.startsWith("MD5="));
        ASSERT_TRUE(frames.isNotEmpty());

        TagManager manager;
        ASSERT_TRUE(manager.writeTag(file.getFullPathName(), record, all));

        auto reported = dump(file);
        ASSERT_TRUE(reported.isObject());
        EXPECT_TRUE((bool) reported["aligned"]);
        EXPECT_TRUE((bool) reported["parsed"]) << reported["error"].toString();
        const auto content = readFile(file);
        EXPECT_EQ(containerSize(content, aiff), uint32_t(content.getSize() - 8));
        EXPECT_TRUE(ffprobeReadsAudio(file));
        EXPECT_EQ(audioMd5(file), md5);
        EXPECT_EQ(frameCount(file), frames);

        // The ID3 chunk now holding the tag: the first one of the walk, or,
        // beside a foreign "ID3 " chunk, the last one.
        const auto* chunks = reported["chunks"].getArray();
        ASSERT_NE(chunks, nullptr);
        if (c.foreignChunkStays)
        {
            EXPECT_TRUE(chunks->contains("ID3 "));
            EXPECT_EQ(chunks->getLast().toString(), "ID32");
            EXPECT_EQ(reported["title"].toString(), oldFields->getProperty("title").toString());
        }
        else
        {
            EXPECT_EQ(reported["chunk"].toString(), c.id3Chunk);
            EXPECT_EQ(reported["title"].toString(), record.title);
            EXPECT_EQ(reported["artist"].toString(), record.artist);
            EXPECT_EQ(reported["album"].toString(), record.album);
            EXPECT_EQ(reported["genre"].toString(), record.genre);
            EXPECT_EQ(reported["year"].toString(), record.year);
            EXPECT_EQ(reported["bpm"].toString(), "128");
            EXPECT_EQ(reported["comment"].toString(), record.comment);
            EXPECT_EQ(reported["track"].toString(), record.trackNumber);
            EXPECT_EQ(reported["key"].toString(), record.key);
            EXPECT_EQ(reported["label"].toString(), record.label);
            EXPECT_EQ(reported["picture"].toString(), jpegHex);
        }
        // The reader finds what was written, whichever way it reaches it.
        auto back = manager.getTag(file.getFullPathName());
        EXPECT_EQ(back.title, record.title);
        EXPECT_EQ(back.artist, record.artist);
        EXPECT_EQ(back.comment, record.comment);
        EXPECT_EQ(back.year, record.year);
        EXPECT_EQ(back.picture, record.picture);

        // A shorter title keeps the file's length; a longer one makes it
        // grow, and both keep the file valid.
        const auto length = file.getSize();
        TagChangeFlags titleOnly;
        titleOnly[TagChangeIndex::title] = 1;
        TrackTagInfo shorter;
        shorter.title = "S";
        ASSERT_TRUE(manager.writeTag(file.getFullPathName(), shorter, titleOnly));
        EXPECT_EQ(file.getSize(), length);
        EXPECT_EQ(manager.getTag(file.getFullPathName()).title, "S");
        EXPECT_EQ(manager.getTag(file.getFullPathName()).artist, record.artist);

        TrackTagInfo longer;
        longer.title = juce::String::repeatedString("L", 700);
        ASSERT_TRUE(manager.writeTag(file.getFullPathName(), longer, titleOnly));
        EXPECT_GT(file.getSize(), length);
        reported = dump(file);
        EXPECT_TRUE((bool) reported["aligned"]);
        EXPECT_TRUE((bool) reported["parsed"]) << reported["error"].toString();
        if (!c.foreignChunkStays)
        {
            EXPECT_EQ(reported["title"].toString(), longer.title);
        }
        EXPECT_EQ(readTags(file, aiff).title, longer.title);
        EXPECT_EQ(audioMd5(file), md5);
        EXPECT_EQ(frameCount(file), frames);
        EXPECT_TRUE(ffprobeReadsAudio(file));
    }
}

// The chunk layer alone, with hand-made tags: where the chunk goes and how
// it is laid out.
TEST(ChunkTags, NewChunkGoesAtTheEndWithItsLocator)
{
    TempFolder temp;
    for (bool aiff : { false, true })
    {
        SCOPED_TRACE(aiff ? "AIFF" : "WAV");
        FileBuilder b(aiff);
        addFormat(b, aiff);
        if (!aiff)
            b.chunk("data", sound());
        const auto original = b.finish();
        const auto file = temp.file(aiff ? "new.aif" : "new.wav");
        ASSERT_TRUE(writeFile(file, original));
        const auto originalInode = inodeOf(file);

        // 27 bytes: padded to 28 so that the chunk keeps an even length.
        const auto rawTag = titleTag("Hello!");
        ASSERT_EQ(rawTag.getSize(), 27u);
        AChunkTag::ChunkPlan plan;
        ASSERT_TRUE(writeRawTag(file, aiff, rawTag, plan));
        EXPECT_FALSE(plan.found);
        EXPECT_EQ(plan.insertAt, (int64_t) original.getSize());

        FileBuilder expected(aiff);
        expected.append(juce::MemoryBlock(static_cast<const char*>(original.getData()) + 12, original.getSize() - 12));
        auto padded = titleTag("Hello!", 1);
        expected.id3Chunk("ID32", padded);
        const auto content = readFile(file);
        EXPECT_EQ(hex(content), hex(expected.finish()));
        EXPECT_EQ(containerSize(content, aiff), uint32_t(content.getSize() - 8));
        EXPECT_EQ(readTags(file, aiff).title, "Hello!");

        // The new content went to a temporary file that replaced the
        // original; nothing else is left in the folder.
        EXPECT_NE(inodeOf(file), originalInode);
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);

        // A file that changed after the plan is not written.
        auto tagger = taggerFor(aiff);
        {
            juce::FileInputStream in(file);
            ASSERT_TRUE(tagger->planWrite(in, plan));
        }
        ASSERT_TRUE(file.appendData("\0\0", 2));
        const auto changed = readFile(file);
        EXPECT_FALSE(tagger->commit(file, plan, titleTag("Late")));
        EXPECT_EQ(hex(readFile(file)), hex(changed));

        // Nor is a block that is not an ID3v2.2 to 2.4 tag: it would make a
        // chunk that no reader takes for a tag.
        {
            juce::FileInputStream in(file);
            ASSERT_TRUE(tagger->planWrite(in, plan));
        }
        const auto titleFrames = frame("TIT2", latin1Body("Odd"));
        const struct
        {
            const char* what;
            juce::MemoryBlock tag;
        } notTags[] = {
            { "version 5", tag(5, 0, titleFrames) },
            { "version 1", tag(1, 0, titleFrames) },
            { "no ID3 mark", join({ text("XY3"), bytes({ 3, 0, 0 }), syncsafe((uint32_t) titleFrames.getSize()), titleFrames }) },
            { "header cut short", text("ID3") },
        };
        for (const auto& n : notTags)
        {
            EXPECT_FALSE(tagger->commit(file, plan, n.tag)) << n.what;
            EXPECT_EQ(hex(readFile(file)), hex(changed)) << n.what;
        }
        file.deleteFile();
    }
}

// A chunk added to a file follows its last chunk, after a pad byte exactly
// when that chunk's odd size left its own pad byte out. The file's length
// does not tell: an earlier chunk without its pad byte makes it odd after a
// whole last chunk, or even after one that lacks its pad byte. A zero byte
// in the wrong place stands where a walk of the file looks for the new
// chunk's header, and the tag could only be found through the locator. A
// container without any chunk gets the new chunk right after its header.
TEST(ChunkTags, AddedChunkIsPaddedAfterTheLastChunkNotByTheFileLength)
{
    TempFolder temp;
    struct Case
    {
        const char* name;
        bool earlierOdd;      // an odd chunk without its pad byte before the last one
        bool lastOdd;         // the last chunk is odd, without its pad byte
        bool noChunk = false; // the container header alone
    };
    const Case cases[] = {
        { "earlier odd chunk, whole last chunk (odd length)", true, false },
        { "odd last chunk (odd length)", false, true },
        { "earlier odd chunk and odd last chunk (even length)", true, true },
        { "no chunk at all", false, false, true },
    };
    for (bool aiff : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(aiff ? "AIFF, " : "WAV, ") + c.name);
            FileBuilder b(aiff);
            if (!c.noChunk)
            {
                addFormat(b, aiff);
                if (c.earlierOdd)
                    b.chunk("odd ", text("12345"), false);
                b.chunk(aiff ? "APPL" : "data", sound(c.lastOdd ? 63 : 64), false);
            }
            const auto original = b.finish();
            const auto file = temp.file(aiff ? "pad.aif" : "pad.wav");
            ASSERT_TRUE(writeFile(file, original));

            AChunkTag::ChunkPlan plan;
            ASSERT_TRUE(writeRawTag(file, aiff, titleTag("Hello!"), plan));
            EXPECT_EQ(plan.insertAt, (int64_t) original.getSize());
            FileBuilder expected(aiff);
            expected.append(juce::MemoryBlock(static_cast<const char*>(original.getData()) + 12, original.getSize() - 12));
            if (c.lastOdd)
                expected.append(bytes({ 0 }));
            expected.id3Chunk("ID32", titleTag("Hello!", 1));
            EXPECT_EQ(hex(readFile(file)), hex(expected.finish()));
            EXPECT_EQ(readTags(file, aiff).title, "Hello!");
            file.deleteFile();
        }
    }
}

TEST(ChunkTags, RewritingKeepsOrGrowsTheChunkAndShiftsWhatFollows)
{
    TempFolder temp;
    for (bool aiff : { false, true })
    {
        SCOPED_TRACE(aiff ? "AIFF" : "WAV");
        FileBuilder b(aiff);
        b.chunk(aiff ? "COMM" : "fmt ", aiff ? juce::MemoryBlock(18, true) : formatChunk());
        b.chunk(aiff ? "SSND" : "data", sound());
        const auto id3At = b.id3Chunk("ID32", titleTag("A rather long title", 40));
        b.chunk("KEEP", text("bytes after the tag"), true);
        const auto original = b.finish();
        const auto file = temp.file(aiff ? "grow.aif" : "grow.wav");
        ASSERT_TRUE(writeFile(file, original));
        ASSERT_EQ(readTags(file, aiff).title, "A rather long title");

        // Shorter: the chunk keeps its length; the tag is padded.
        AChunkTag::ChunkPlan plan;
        ASSERT_TRUE(writeRawTag(file, aiff, titleTag("Short"), plan));
        EXPECT_TRUE(plan.found);
        EXPECT_EQ(plan.insertAt, id3At);

        // The plan is made from the file, wherever its stream stood before.
        {
            ASSERT_TRUE(writeFile(file, original));
            auto tagger = taggerFor(aiff);
            AChunkTag::ChunkPlan fromStart, fromEnd;
            juce::FileInputStream in(file);
            ASSERT_TRUE(tagger->planWrite(in, fromStart));
            ASSERT_TRUE(in.setPosition(in.getTotalLength() - 5));
            ASSERT_TRUE(tagger->planWrite(in, fromEnd));
            EXPECT_TRUE(fromEnd.found);
            EXPECT_EQ(fromEnd.insertAt, fromStart.insertAt);
            EXPECT_EQ(fromEnd.oldLength, fromStart.oldLength);
            EXPECT_EQ(fromEnd.oldTagLength, fromStart.oldTagLength);
            EXPECT_EQ(hex(fromEnd.oldTag), hex(fromStart.oldTag));
        }
        ASSERT_TRUE(writeRawTag(file, aiff, titleTag("Short"), plan));
        auto content = readFile(file);
        EXPECT_EQ(content.getSize(), original.getSize());
        auto walk = walkStrictly(content, aiff);
        ASSERT_TRUE(walk.ok);
        ASSERT_EQ(walk.chunks.size(), 4u);
        EXPECT_EQ(walk.chunks[2].first, "ID32");
        EXPECT_EQ(walk.chunks[3].first, "KEEP");
        EXPECT_EQ(walk.chunks[3].second, text("bytes after the tag"));
        EXPECT_EQ(readTags(file, aiff).title, "Short");

        // Longer: the chunks after it move towards the end by the growth.
        const auto longTitle = juce::String::repeatedString("x", 120);
        ASSERT_TRUE(writeRawTag(file, aiff, titleTag(longTitle.toRawUTF8()), plan));
        content = readFile(file);
        const auto newTagLength = titleTag(longTitle.toRawUTF8()).getSize() + 1; // padded to even
        const auto oldTagLength = titleTag("A rather long title", 40).getSize();
        EXPECT_EQ(content.getSize(), original.getSize() + newTagLength - oldTagLength);
        walk = walkStrictly(content, aiff);
        ASSERT_TRUE(walk.ok);
        ASSERT_EQ(walk.chunks.size(), 4u);
        EXPECT_EQ(walk.chunks[3].second, text("bytes after the tag"));
        EXPECT_EQ(readTags(file, aiff).title, longTitle);
    }
}

// Damaged and unusual chunk tables: what is read, and what a write replaces
// (or whether it refuses).
TEST(ChunkTags, MalformedChunkTables)
{
    TempFolder temp;
    const juce::MemoryBlock keep = text("KEEP-these-bytes");
    constexpr int64_t refused = -1, atEnd = -2;

    struct Case
    {
        std::string name;
        bool aiff;
        juce::MemoryBlock file;
        juce::String title;      // what the reader finds; empty for nothing
        int64_t insertAt;        // where the write puts the chunk, or refused / atEnd
        bool validAfter = true;  // the file walks cleanly after the write
    };
    std::vector<Case> cases;

    for (bool aiff : { false, true })
    {
        for (uint32_t declared : { 0x7FFFFFF0u, 0xFFFFFFFFu })
        {
            // The sound chunk claims more bytes than the file has (a cut
            // recording; a WAV written to a pipe says 0xFFFFFFFF): a chunk
            // appended after it would be played as sound, so nothing is
            // written.
            FileBuilder b(aiff);
            b.chunk(aiff ? "COMM" : "fmt ", aiff ? juce::MemoryBlock(18, true) : formatChunk());
            b.chunk(aiff ? "SSND" : "data", sound(), true, declared);
            cases.push_back({ std::string(aiff ? "AIFF" : "WAV") + ", sound chunk size past the end, "
                                  + std::to_string(declared),
                              aiff, b.finish(), "", refused });
        }
    }
    {
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("odd ", text("12345"), true);
        const auto at = b.id3Chunk("id3 ", titleTag("Old"), false);
        cases.push_back({ "odd chunk with its pad byte", false, b.finish(), "Old", at });
    }
    {
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("odd ", text("12345"), false);
        const auto at = b.id3Chunk("id3 ", titleTag("Old"), false);
        cases.push_back({ "odd chunk without its pad byte", false, b.finish(), "Old", at, false });
    }
    {
        // Another tagger's chunk: no locator, a chunk right after it.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", sound());
        const auto at = b.id3Chunk("id3 ", titleTag("Old", 6), false);
        b.chunk("KEEP", keep);
        cases.push_back({ "id3 chunk without locator before another chunk", false, b.finish(), "Old", at });
    }
    {
        // An empty ID3 chunk before the one that holds the tag: the bytes
        // after its header are the next chunk's id, not a tag of its own.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", sound());
        b.chunk("id3 ", {});
        const auto at = b.id3Chunk("ID32", titleTag("Old"), false);
        cases.push_back({ "empty id3 chunk before the tagged one", false, b.finish(), "Old", at });
    }
    {
        // Odd size with its pad byte, then another chunk.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        const auto oddTag = titleTag("Odds");
        EXPECT_EQ(oddTag.getSize() & 1, 1u);
        const auto at = b.id3Chunk("id3 ", oddTag, false);
        b.chunk("KEEP", keep);
        cases.push_back({ "odd id3 chunk with pad byte before another chunk", false, b.finish(), "Odds", at });
    }
    {
        // The ID3 header claims more than the chunk holds; the next chunk
        // looks like an artist frame and must not be read as one.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        auto tagBytes = titleTag("Old");
        auto* p = static_cast<uint8_t*>(tagBytes.getData());
        p[8] = 0x10; // size 0x800 + the real size
        const auto at = b.id3Chunk("id3 ", tagBytes, false);
        b.append(join({ text("TPE1"), bigEndian32(5), bytes({ 0, 0 }), latin1Body("Evil") }));
        cases.push_back({ "tag larger than its chunk", false, b.finish(), "Old", at, false });
    }
    {
        // Read through its locator, but never patched as a RIFF file.
        FileBuilder b(false, "RIFX");
        b.chunk("fmt ", formatChunk());
        b.id3Chunk("id3 ", titleTag("Old"));
        cases.push_back({ "not RIFF", false, b.finish(), "Old", refused });
    }
    {
        // A RIFF file of another type is not walked as a WAV file either: its
        // ID3 chunk would be found only through a locator, and it has none.
        FileBuilder b(false, "RIFF", "AVI ");
        b.chunk("fmt ", formatChunk());
        b.id3Chunk("id3 ", titleTag("Old"), false);
        cases.push_back({ "RIFF of another type, no locator", false, b.finish(), "", refused });
    }
    {
        // Not a RIFF file, but it ends in an ID3 chunk and its locator.
        auto mp3 = join({ fakeAudio(100), text("ID32"),
                          FileBuilder(false).size((uint32_t) titleTag("Loc").getSize() + 8), titleTag("Loc"),
                          text("IDCH"), FileBuilder(false).size((uint32_t) titleTag("Loc").getSize() + 8) });
        cases.push_back({ "not RIFF, with a locator", false, mp3, "Loc", refused });
    }
    {
        // A locator that leads into the audio, where no ID3 chunk is.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", join({ sound(), text("IDCH"), FileBuilder(false).size(40) }));
        cases.push_back({ "locator into the audio", false, b.finish(), "", atEnd });
    }
    {
        // The file ends inside the ID3 chunk.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", sound());
        const auto at = b.chunk("ID32", join({ titleTag("Cut"), juce::MemoryBlock(6, true) }), true, 400);
        cases.push_back({ "truncated ID3 chunk", false, b.finish(), "Cut", at });
    }
    {
        // An ID3 chunk that holds only its locator (its tag was emptied),
        // after an empty one: the locator names it, and the write takes its
        // place rather than the first ID3 chunk's.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", sound());
        b.chunk("id3 ", {});
        const auto at = b.id3Chunk("ID32", juce::MemoryBlock());
        cases.push_back({ "ID3 chunk holding only its locator", false, b.finish(), "", at });
    }
    for (int sizeBytes : { 2, 3 })
    {
        // The file ends inside a chunk header that names an ID3 chunk. A
        // chunk appended there would complete that header, and with three of
        // its size bytes present the damaged chunk would then take in the
        // new one and be read in its place: such a file is not written.
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        b.chunk("data", sound());
        const uint8_t size[] = { 0x25, 0, 0 };
        b.append(join({ text("ID32"), juce::MemoryBlock(size, (size_t) sizeBytes) }));
        cases.push_back({ "partial ID3 chunk header at the end, " + std::to_string(sizeBytes) + " size bytes", false,
                          b.finish(), "", refused });
    }
    cases.push_back({ "shorter than a header", false, text("RIFF\x04"), "", refused });
    cases.push_back({ "empty", false, juce::MemoryBlock(), "", refused });
    for (bool locator : { false, true })
    {
        // The ID3 chunk is the 11th after SSND: found only through the
        // locator.
        FileBuilder b(true);
        b.chunk("COMM", juce::MemoryBlock(18, true));
        b.chunk("SSND", sound());
        for (int i = 0; i < 10; ++i)
            b.chunk("APPL", text("app data"));
        const auto at = b.id3Chunk("ID32", titleTag("Far"), locator);
        cases.push_back({ std::string("AIFF, ID32 as 11th chunk, ") + (locator ? "with" : "without") + " locator", true,
                          b.finish(), locator ? "Far" : "", locator ? at : atEnd });
    }
    {
        FileBuilder b(true);
        b.chunk("COMM", juce::MemoryBlock(18, true));
        b.chunk("SSND", sound());
        const auto at = b.id3Chunk("ID32", titleTag("Near"));
        cases.push_back({ "AIFF, ID32 after SSND", true, b.finish(), "Near", at });
    }
    {
        FileBuilder b(true);
        b.chunk("COMT", text("comment chunk first"));
        b.chunk("COMM", juce::MemoryBlock(18, true));
        b.chunk("SSND", sound());
        const auto at = b.id3Chunk("ID32", titleTag("Loc"));
        cases.push_back({ "AIFF, COMT first, locator", true, b.finish(), "Loc", at });
    }
    {
        FileBuilder b(true);
        b.chunk("COMM", juce::MemoryBlock(18, true));
        b.chunk("SSND", sound());
        b.id3Chunk("ID3 ", titleTag("Foreign"), false);
        cases.push_back({ "AIFF, ID3 chunk with a space", true, b.finish(), "", atEnd });
    }
    {
        FileBuilder b(true, "FORM", "WAVE");
        b.chunk("COMM", juce::MemoryBlock(18, true));
        cases.push_back({ "FORM of another type", true, b.finish(), "", refused });
    }
    {
        FileBuilder b(false);
        b.chunk("fmt ", formatChunk());
        cases.push_back({ "WAV file with a RIFF header in AIFF clothing", true, b.finish(), "", refused });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = temp.file(juce::String("case") + (c.aiff ? ".aif" : ".wav"));
        if (c.file.isEmpty())
            ASSERT_TRUE(file.deleteFile() && file.create().wasOk());
        else
            ASSERT_TRUE(writeFile(file, c.file));
        ASSERT_TRUE(file.existsAsFile());
        EXPECT_EQ(readTags(file, c.aiff).title, c.title);
        EXPECT_TRUE(readTags(file, c.aiff).artist.isEmpty());

        AChunkTag::ChunkPlan plan;
        const bool written = writeRawTag(file, c.aiff, titleTag("Fresh"), plan);
        const auto content = readFile(file);
        if (c.insertAt == refused)
        {
            EXPECT_FALSE(written);
            EXPECT_EQ(hex(content), hex(c.file));
            // Refused when planned already: no plan is offered for a file
            // that cannot take the chunk.
            auto tagger = taggerFor(c.aiff);
            juce::FileInputStream in(file);
            EXPECT_FALSE(tagger->planWrite(in, plan));
            continue;
        }
        ASSERT_TRUE(written);
        EXPECT_EQ(plan.insertAt, c.insertAt == atEnd ? (int64_t) c.file.getSize() : c.insertAt);
        EXPECT_EQ(containerSize(content, c.aiff), uint32_t(content.getSize() - 8));
        EXPECT_EQ(readTags(file, c.aiff).title, "Fresh");
        // Everything before the chunk is kept but the container size.
        const auto before = (size_t) plan.insertAt;
        ASSERT_GE(content.getSize(), before);
        EXPECT_EQ(hex(juce::MemoryBlock(static_cast<const char*>(content.getData()) + 8, before - 8)),
                  hex(juce::MemoryBlock(static_cast<const char*>(c.file.getData()) + 8, before - 8)));
        // A chunk that followed the old ID3 chunk is there, intact.
        const auto* original = static_cast<const char*>(c.file.getData());
        if (std::search(original, original + c.file.getSize(), keep.begin(), keep.end()) != original + c.file.getSize())
        {
            const auto walk = walkStrictly(content, c.aiff);
            ASSERT_TRUE(walk.ok);
            EXPECT_EQ(walk.chunks.back().first, "KEEP");
            EXPECT_EQ(walk.chunks.back().second, keep);
        }
        if (c.validAfter)
        {
            EXPECT_TRUE(walkStrictly(content, c.aiff).ok);
        }
    }
}

// A tag whose last frame runs past the tag's size, up to its locator or to
// the end of its chunk: the reader does not read that frame. Writing another
// field keeps it unread; the rebuilt tag is made from what the size covers,
// the bytes after it are padding. A size byte with its top bit set is not
// masked off by the reader, so such a size runs past the chunk and the tag
// is read to the chunk's end: the write then keeps that last frame as well.
TEST(ChunkTags, FramesPastTheTagSizeStayUnreadAfterAWrite)
{
    struct Case
    {
        const char* name;
        bool topBitSet;
        const char* title;
    };
    const Case cases[] = {
        { "size one byte short", false, "" },
        { "size one byte short, top bit of its first byte set", true, "Seed" },
    };
    TempFolder temp;
    for (const auto& c : cases)
    {
        for (bool aiff : { false, true })
        {
            for (bool locator : { true, false })
            {
                SCOPED_TRACE(std::string(c.name) + (aiff ? ", AIFF, " : ", WAV, ") + (locator ? "locator" : "no locator"));
                auto cut = tag(3, 0, join({ frame("TPE1", latin1Body("Old artist")), frame("TIT2", latin1Body("Seed")) }));
                cut.copyFrom(syncsafe(uint32_t(cut.getSize() - 10 - 1)).getData(), 6, 4);
                if (c.topBitSet)
                    static_cast<uint8_t*>(cut.getData())[6] |= 0x80;
                FileBuilder b(aiff);
                addFormat(b, aiff);
                b.id3Chunk(aiff ? "ID32" : "id3 ", cut, locator);
                const auto file = temp.file(aiff ? "cut.aif" : "cut.wav");
                ASSERT_TRUE(writeFile(file, b.finish()));
                const auto before = readTags(file, aiff);
                ASSERT_EQ(before.artist, "Old artist");
                ASSERT_EQ(before.title, c.title);

                ASSERT_TRUE(writeField(file, aiff, TagChangeIndex::album, &TrackTagInfo::album, "New"));
                const auto after = readTags(file, aiff);
                EXPECT_EQ(after.album, "New");
                EXPECT_EQ(after.artist, "Old artist");
                EXPECT_EQ(after.title, c.title);
                file.deleteFile();
            }
        }
    }
}

// A locator at the end of the file naming an ID3 chunk that starts inside
// the format chunk: a format chunk holds no other chunk, so the named one is
// not the file's tag. Taking it would make a write overwrite the format.
TEST(ChunkTags, LocatorNamingAChunkInsideTheFormatChunkIsNotTaken)
{
    TempFolder temp;
    // An ID3 chunk of 33 bytes holding the title "Seed", and the locator
    // naming it (sizes big-endian in AIFF, little-endian in WAV).
    const std::vector<uint8_t> tagBody = { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0x0f, 'T', 'I', 'T', '2', 0,
                                           0,   0,   5,   0, 0, 0, 'S', 'e', 'e', 'd' };
    const auto header = [](const char* id, bool aiff) {
        std::vector<uint8_t> h(id, id + 4);
        const std::vector<uint8_t> size = aiff ? std::vector<uint8_t> { 0, 0, 0, 33 } : std::vector<uint8_t> { 33, 0, 0, 0 };
        h.insert(h.end(), size.begin(), size.end());
        return h;
    };
    const auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<uint8_t> eight = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const struct
    {
        const char* what;
        bool aiff;
        std::vector<uint8_t> file;
        size_t ownFrom, ownTo; // the format chunk
    } cases[] = {
        // The walk stops after the format chunk: no sound chunk follows.
        { "AIFF, inside the format chunk", true,
          join({ { 'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18 }, eight,
                 header("ID32", true), tagBody, header("IDCH", true) }),
          12, 38 },
        { "WAV, inside the format chunk", false,
          join({ { 'R', 'I', 'F', 'F', 0, 0, 0, 0 }, { 'W', 'A', 'V', 'E' }, { 'f', 'm', 't', ' ', 52, 0, 0, 0 },
                 { 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0 }, { 9, 10, 11 }, header("ID32", false),
                 tagBody, header("IDCH", false) }),
          12, 72 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto bytes = c.file;
        bytes[c.aiff ? 7 : 4] = static_cast<uint8_t>(bytes.size() - 8); // the container's size
        const auto file = temp.file(c.aiff ? "inside.aif" : "inside.wav");
        ASSERT_TRUE(writeFile(file, juce::MemoryBlock(bytes.data(), bytes.size())));
        EXPECT_EQ(readTags(file, c.aiff).title, "");

        if (writeField(file, c.aiff, TagChangeIndex::title, &TrackTagInfo::title, "New"))
        {
            EXPECT_EQ(readTags(file, c.aiff).title, "New");
        }
        // Whatever the write did, the format chunk is whole.
        const auto after = readFile(file);
        ASSERT_GE(after.getSize(), c.ownTo);
        EXPECT_EQ(0, std::memcmp(static_cast<const char*>(after.getData()) + c.ownFrom, bytes.data() + c.ownFrom,
                                 c.ownTo - c.ownFrom));
        file.deleteFile();
    }
}

// "IDCH" inside a frame of a tag is text, not the locator where the tag
// ends: the tag is read whole (as far as its header says when it fits in its
// chunk, else to the end of the chunk), and a write of another field keeps
// that frame. A locator that ends a chunk holds the chunk's size; the bytes
// after the name hold something else, or, in a tag that fits its chunk, even
// that size: such a tag is not searched for a locator at all.
TEST(ChunkTags, LocatorNameInsideAFrameIsText)
{
    TempFolder temp;
    struct Case
    {
        const char* name;
        bool fits;
        bool ownSize; // "IDCH" in the frame is followed by the size a locator there would hold
    };
    const Case cases[] = {
        { "the tag fits", true, false },
        { "the tag claims more", false, false },
        { "the tag fits, the name followed by a locator's size", true, true },
    };
    for (bool aiff : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(aiff ? "AIFF, " : "WAV, ") + c.name);
            FileBuilder b(aiff);
            // "IDCH" stands after the tag header, the frame header, the
            // encoding byte and "Old": 24 bytes into the chunk.
            const auto body = c.ownSize ? join({ latin1Body("OldIDCH"), b.size(24 + 8) }) : latin1Body("OldIDCH!!!");
            auto id3 = tag(3, 0, frame("TPE1", body), 4);
            if (!c.fits)
                id3.copyFrom(syncsafe(uint32_t(id3.getSize() - 10 + 100)).getData(), 6, 4);
            addFormat(b, aiff);
            b.chunk(aiff ? "SSND" : "data", sound(64));
            b.chunk(aiff ? "ID32" : "id3 ", id3);
            const auto file = temp.file(aiff ? "text.aif" : "text.wav");
            ASSERT_TRUE(writeFile(file, b.finish()));
            const auto artist = readTags(file, aiff).artist;
            ASSERT_TRUE(artist.startsWith("OldIDCH")) << artist;
            if (!c.ownSize)
            {
                ASSERT_EQ(artist, "OldIDCH!!!");
            }

            ASSERT_TRUE(writeField(file, aiff, TagChangeIndex::title, &TrackTagInfo::title, "New"));
            const auto after = readTags(file, aiff);
            EXPECT_EQ(after.title, "New");
            EXPECT_EQ(after.artist, artist);
            file.deleteFile();
        }
    }
}

// An ID3 chunk whose size runs past the end of the file, with the sound
// after it: the old chunk is bounded by its tag, and the sound is kept.
TEST(ChunkTags, IdChunkSizePastTheEndKeepsTheChunksAfterIt)
{
    TempFolder temp;
    const auto pcm = sound(4000);
    const auto oldTag = tag(3, 0, frame("TIT2", latin1Body("Old")), 20);
    ASSERT_EQ(oldTag.getSize() & 1, 0u);
    const auto oddTag = titleTag("Odds");
    ASSERT_EQ(oddTag.getSize() & 1, 1u);
    // An ID3v2.4 tag with a footer (header flag 0x10, then a copy of the
    // header under "3DI" after the frames) is not read, so it is not rebuilt
    // either: the write is refused and the file left as it was. The chunk
    // layer still takes the footer and the locator after it as part of the
    // chunk: a tag put in its place leaves no stray bytes before the sound.
    const auto footedHead = tag(4, 0x10, frame("TIT2", latin1Body("Old"), true));
    const auto footed = join({ footedHead, text("3DI"), bytes({ 4, 0, 0x10 }),
                               syncsafe(uint32_t(footedHead.getSize() - 10)) });
    ASSERT_EQ(footed.getSize() & 1, 0u);

    struct Case
    {
        const char* name;
        juce::MemoryBlock content; // the ID3 chunk's data before the sound chunk
        bool written;
        bool planned; // the chunk layer finds where the chunk ends
    };
    for (bool aiff : { false, true })
    {
        const FileBuilder sizes(aiff);
        const Case cases[] = {
            { "tag, then the sound chunk", oldTag, true, true },
            { "tag, locator", join({ oldTag, text("IDCH"), sizes.size((uint32_t) oldTag.getSize() + 8) }), true, true },
            { "odd tag, pad byte and zeros", join({ oddTag, juce::MemoryBlock(7, true) }), true, true },
            // Zero padding after the tag that takes more than one read to skip.
            { "tag, zeros past a read buffer", join({ oldTag, juce::MemoryBlock(70000, true) }), true, true },
            { "tag with footer", footed, false, true },
            { "tag with footer, locator", join({ footed, text("IDCH"), sizes.size((uint32_t) footed.getSize() + 8) }),
              false, true },
            { "no ID3 header", join({ text("junk"), oldTag }), false, false },
            { "no ID3 header, zeros where a tag's size would be",
              join({ text("junk"), juce::MemoryBlock(6, true), oldTag }), false, false },
            { "tag size past the end too",
              join({ juce::MemoryBlock(oldTag.getData(), 6), syncsafe(90000),
                     juce::MemoryBlock(static_cast<const char*>(oldTag.getData()) + 10, oldTag.getSize() - 10) }),
              false, false },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(aiff ? "AIFF, " : "WAV, ") + c.name);
            FileBuilder b(aiff);
            addFormat(b, aiff);
            b.chunk(aiff ? "ID32" : "id3 ", c.content, false, 100000);
            b.chunk(aiff ? "APPL" : "data", pcm);
            const auto original = b.finish();
            const auto file = temp.file(aiff ? "long.aif" : "long.wav");
            ASSERT_TRUE(writeFile(file, original));

            AChunkTag::ChunkPlan plan;
            EXPECT_EQ(writeRawTag(file, aiff, titleTag("Fresh"), plan), c.planned);
            if (c.planned)
            {
                const auto walk = walkStrictly(readFile(file), aiff);
                ASSERT_TRUE(walk.ok);
                ASSERT_EQ(walk.chunks.size(), aiff ? 4u : 3u);
                EXPECT_EQ(hex(walk.chunks.back().second), hex(pcm));
                EXPECT_EQ(readTags(file, aiff).title, "Fresh");
            }
            ASSERT_TRUE(writeFile(file, original));

            const bool written = writeField(file, aiff, TagChangeIndex::title, &TrackTagInfo::title, "New");
            const auto content = readFile(file);
            if (!c.written)
            {
                EXPECT_FALSE(written);
                EXPECT_EQ(hex(content), hex(original));
                continue;
            }
            ASSERT_TRUE(written);
            EXPECT_EQ(readTags(file, aiff).title, "New");
            const auto walk = walkStrictly(content, aiff);
            ASSERT_TRUE(walk.ok);
            ASSERT_FALSE(walk.chunks.empty());
            EXPECT_EQ(walk.chunks.back().first, aiff ? "APPL" : "data");
            EXPECT_EQ(hex(walk.chunks.back().second), hex(pcm));
            EXPECT_EQ(walk.chunks[walk.chunks.size() - 2].first, aiff ? "ID32" : "id3 ");
        }
    }
}

// An ID3 chunk at the end of the file whose size runs past it (a file cut
// short after its tag): the tag's own header bounds the chunk, down to a tag
// that is only its header, and the write replaces the chunk with the new tag.
TEST(ChunkTags, LastIdChunkSizePastTheEndIsBoundedByItsTag)
{
    TempFolder temp;
    const auto pcm = sound(4000);
    const struct
    {
        const char* name;
        juce::MemoryBlock content;
    } cases[] = {
        { "tag that is only its header", tag(3, 0, {}) },
        { "tag with a frame", tag(3, 0, frame("TIT2", latin1Body("Old"))) },
    };
    for (bool aiff : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(aiff ? "AIFF, " : "WAV, ") + c.name);
            FileBuilder b(aiff);
            addFormat(b, aiff);
            b.chunk(aiff ? "APPL" : "data", pcm);
            b.chunk(aiff ? "ID32" : "id3 ", c.content, false, 100000);
            const auto file = temp.file(aiff ? "cut.aif" : "cut.wav");
            ASSERT_TRUE(writeFile(file, b.finish()));

            ASSERT_TRUE(writeField(file, aiff, TagChangeIndex::title, &TrackTagInfo::title, "New"));
            EXPECT_EQ(readTags(file, aiff).title, "New");
            const auto walk = walkStrictly(readFile(file), aiff);
            ASSERT_TRUE(walk.ok);
            ASSERT_GE(walk.chunks.size(), 2u);
            EXPECT_EQ(walk.chunks.back().first, aiff ? "ID32" : "id3 ");
            const auto& sound = walk.chunks[walk.chunks.size() - 2];
            EXPECT_EQ(sound.first, aiff ? "APPL" : "data");
            EXPECT_EQ(hex(sound.second), hex(pcm));
        }
    }
}

// A chunk holding an ID3v2.2 tag is rebuilt as ID3v2.2: its three-letter
// frames are understood and kept, and the changed one replaced in place. An
// ID3v2.4 tag without frames stays ID3v2.4 when its first frame is added.
TEST(ChunkTags, ATagIsRebuiltInItsOwnVersion)
{
    TempFolder temp;
    struct Case
    {
        const char* name;
        juce::MemoryBlock oldTag;
        const char* oldTitle;
        int version;
        const char* titleId;
        const char* artist; // read back after the write
        bool locator = false; // the chunk is the last one, named by the locator at the end of the file
    };
    const Case cases[] = {
        { "ID3v2.2", tag(2, 0, join({ frame22("TT2", latin1Body("Old")), frame22("TP1", latin1Body("Artist")) }), 20), "Old",
          2, "TT2", "Artist" },
        // A tag that is no more than its header is still a tag of its version.
        { "ID3v2.4 header alone", tag(4, 0, {}), "", 4, "TIT2", "" },
        // A chunk found through its locator that holds no ID3 tag is replaced
        // by a new ID3v2.3 tag: the byte where a version would stand is not
        // taken for one.
        { "no tag, a 4 where the version would be", join({ text("XY3"), bytes({ 4, 0, 0, 0, 0, 0, 0 }), text("not a tag!") }),
          "", 3, "TIT2", "", true },
    };
    for (const auto& c : cases)
    {
        for (bool aiff : { false, true })
        {
            SCOPED_TRACE(juce::String(c.name) + (aiff ? " in AIFF" : " in WAV"));
            FileBuilder b(aiff);
            addFormat(b, aiff);
            if (!aiff && c.locator)
                b.chunk("data", sound());
            b.id3Chunk(aiff ? "ID32" : "id3 ", c.oldTag, c.locator);
            if (!aiff && !c.locator)
                b.chunk("data", sound());
            const auto file = temp.file(aiff ? "old.aif" : "old.wav");
            ASSERT_TRUE(writeFile(file, b.finish()));
            ASSERT_EQ(readTags(file, aiff).title, c.oldTitle);

            ASSERT_TRUE(writeField(file, aiff, TagChangeIndex::title, &TrackTagInfo::title, "New"));

            const auto read = readTags(file, aiff);
            EXPECT_EQ(read.title, "New");
            EXPECT_EQ(read.artist, c.artist);
            const auto content = readFile(file);
            const auto* p = static_cast<const uint8_t*>(content.getData());
            int64_t at = -1;
            for (size_t i = 0; i + 10 <= content.getSize() && at < 0; ++i)
                if (std::memcmp(p + i, "ID3", 3) == 0 && p[i + 3] >= 2 && p[i + 3] <= 4) // not the AIFF chunk id "ID32"
                    at = int64_t(i);
            ASSERT_GE(at, 0);
            EXPECT_EQ(p[at + 3], c.version) << "tag version";
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + at + 10), strlen(c.titleId)), c.titleId);
        }
    }
}

// A rebuilt tag writes a changed comment in the encoding of the comment it
// replaces, with that encoding's terminator after the empty description.
TEST(ChunkTags, AReplacedCommentKeepsItsEncoding)
{
    TempFolder temp;
    const struct
    {
        const char* what;
        int version;
        juce::MemoryBlock oldBody;
        const char* newBody; // hex of the frame body written, the text terminated
    } cases[] = {
        { "Latin-1", 3, join({ bytes({ 0 }), text("eng"), bytes({ 0 }), text("Old") }), "00 65 6e 67 00 4e e9 00" },
        { "UTF-16BE", 4, join({ bytes({ 2 }), text("eng"), bytes({ 0, 0, 0, 'O' }) }), "02 65 6e 67 00 00 00 4e 00 e9 00 00" },
        { "UTF-8", 4, join({ bytes({ 3 }), text("eng"), bytes({ 0 }), text("Old") }), "03 65 6e 67 00 4e c3 a9 00" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const bool v24 = c.version == 4;
        FileBuilder b(false);
        addFormat(b, false);
        b.chunk("id3 ", tag(c.version, 0, join({ frame("TIT2", latin1Body("Title"), v24), frame("COMM", c.oldBody, v24) }), 40));
        b.chunk("data", sound());
        const auto file = temp.file("comment.wav");
        ASSERT_TRUE(writeFile(file, b.finish()));

        const auto comment = juce::String::fromUTF8("N\xc3\xa9");
        ASSERT_TRUE(writeField(file, false, TagChangeIndex::comment, &TrackTagInfo::comment, comment));
        const auto read = readTags(file, false);
        EXPECT_EQ(read.comment, comment);
        EXPECT_EQ(read.title, "Title");

        const auto content = readFile(file);
        const auto* p = static_cast<const uint8_t*>(content.getData());
        size_t at = 0;
        for (size_t i = 0; i + 10 <= content.getSize() && at == 0; ++i)
            if (std::memcmp(p + i, "COMM", 4) == 0)
                at = i;
        ASSERT_NE(at, 0u);
        const uint32_t size = v24 ? (uint32_t(p[at + 4]) << 21 | uint32_t(p[at + 5]) << 14 | uint32_t(p[at + 6]) << 7 | p[at + 7])
                                  : (uint32_t(p[at + 4]) << 24 | uint32_t(p[at + 5]) << 16 | uint32_t(p[at + 6]) << 8 | p[at + 7]);
        ASSERT_LE(at + 10 + size, content.getSize());
        EXPECT_EQ(hex(juce::MemoryBlock(p + at + 10, size)), c.newBody);
        file.deleteFile();
    }
}

// Writing through symbolic links changes the file at the end of the chain;
// every link stays a link.
TEST(ChunkTags, WritesThroughChainsOfLinks)
{
    TempFolder temp;
    FileBuilder b(false);
    b.chunk("fmt ", formatChunk());
    b.chunk("data", sound());
    b.id3Chunk("ID32", titleTag("Old"));
    const auto original = b.finish();

    ASSERT_TRUE(temp.file("sub").createDirectory().wasOk());
    for (int links : { 1, 2, 3 })
    {
        SCOPED_TRACE(std::to_string(links) + " links");
        const auto real = temp.file("sub").getChildFile("real.wav");
        ASSERT_TRUE(writeFile(real, original));
        // link1 -> link2 -> ... -> sub/real.wav, the last through a
        // relative target in another folder.
        std::vector<juce::File> chain;
        for (int i = 1; i <= links; ++i)
            chain.push_back(temp.file("link" + juce::String(i) + ".wav"));
        ASSERT_EQ(::symlink("sub/real.wav", chain.back().getFullPathName().toRawUTF8()), 0);
        for (int i = links - 1; i >= 1; --i)
            ASSERT_TRUE(chain[(size_t) i].createSymbolicLink(chain[(size_t) i - 1], true));

        TrackTagInfo record;
        record.title = "Through links";
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        EXPECT_TRUE(WaveChunkTag().write(chain.front(), record, flags));
        for (const auto& link : chain)
            EXPECT_TRUE(link.isSymbolicLink()) << link.getFileName();
        EXPECT_EQ(readTags(real, false).title, "Through links");
        EXPECT_EQ(temp.file("sub").getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
        for (const auto& link : chain)
            ASSERT_TRUE(link.deleteFile());
    }

    // A link to nothing is not turned into a file.
    const auto dangling = temp.file("dangling.wav");
    ASSERT_EQ(::symlink("sub/missing.wav", dangling.getFullPathName().toRawUTF8()), 0);
    TrackTagInfo record;
    record.title = "Nowhere";
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    EXPECT_FALSE(WaveChunkTag().write(dangling, record, flags));
    EXPECT_TRUE(dangling.isSymbolicLink());
    EXPECT_FALSE(temp.file("sub").getChildFile("missing.wav").exists());
}

TEST(ChunkTags, TagManagerReadsAndWritesThroughTheChunkTags)
{
    TempFolder temp;
    TagManager manager;
    for (bool aiff : { false, true })
    {
        SCOPED_TRACE(aiff ? "AIFF" : "WAV");
        FileBuilder b(aiff);
        b.chunk(aiff ? "COMM" : "fmt ", aiff ? juce::MemoryBlock(18, true) : formatChunk());
        b.chunk(aiff ? "SSND" : "data", sound());
        b.id3Chunk("ID32", tag(3, 0, join({ frame("TIT2", latin1Body("Managed")), frame("TRCK", latin1Body("05/12")) })));
        const auto file = temp.file(aiff ? "song.AIFF" : "song.WAV");
        ASSERT_TRUE(writeFile(file, b.finish()));
        const auto record = manager.getTag(file.getFullPathName());
        EXPECT_EQ(record.title, "Managed");
        EXPECT_EQ(record.trackNumber, "05");

        // A file of another kind under the extension is refused.
        const auto fake = temp.file(aiff ? "fake.aif" : "fake.wav");
        const auto mp3 = join({ titleTag("Mp3"), fakeAudio() });
        ASSERT_TRUE(writeFile(fake, mp3));
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        TrackTagInfo change;
        change.title = "Changed";
        EXPECT_FALSE(manager.writeTag(fake.getFullPathName(), change, flags));
        EXPECT_EQ(hex(readFile(fake)), hex(mp3));
        // Nor is its ID3 tag size "repaired" as an MP3 file's would be.
        const auto damaged = join({ tag(3, 0, frame("TIT2", latin1Body("Mp3")), 100), fakeAudio() });
        auto wrongSize = damaged;
        wrongSize[9] = 5;
        ASSERT_TRUE(writeFile(fake, wrongSize));
        manager.repairTag(fake.getFullPathName());
        EXPECT_EQ(hex(readFile(fake)), hex(wrongSize));
    }
}
