// MP4 metadata items: reading what mutagen wrote, writing in place and by
// whole-file rewrites (checked by mutagen, ffprobe and the per-stream audio
// checksums), and malformed atom trees.
//
// Audio fixtures are made by ffmpeg and tagged by mutagen at test time; a
// small Python helper (written into the temporary folder) dumps what mutagen
// reads, lists the metadata items and chunk offsets, and edits the movie atom
// independently of the code under test (removing "free" atoms, turning
// "stco" into "co64", dropping "udta", adding raw items).
#include "TagFixtures.h"

#include "track/Id3Utility.h"
#include "track/Mp4Tag.h"
#include "track/TagManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tagtest;

namespace
{
const char* const python = "/usr/bin/python3";

const char* const helperScript = R"PY(
import sys, json, struct, base64
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm

CONT = {b"moov": 0, b"trak": 0, b"mdia": 0, b"minf": 0, b"stbl": 0, b"udta": 0, b"meta": 4, b"ilst": 0}

def parse(buf, pos, end, parent=None):
    out = []
    while pos < end:
        size, name = struct.unpack(">I4s", buf[pos:pos + 8])
        assert size >= 8 and pos + size <= end
        if name in CONT and parent != b"ilst":
            skip = CONT[name]
            out.append([name, buf[pos + 8:pos + 8 + skip], parse(buf, pos + 8 + skip, pos + size, name)])
        else:
            out.append([name, buf[pos + 8:pos + size], None])
        pos += size
    return out

def render(atoms):
    b = b""
    for name, head, kids in atoms:
        body = head + (render(kids) if kids is not None else b"")
        b += struct.pack(">I4s", 8 + len(body), name) + body
    return b

def toplevel(buf):
    pos, res = 0, []
    while pos + 8 <= len(buf):
        size, name = struct.unpack(">I4s", buf[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", buf[pos + 8:pos + 16])[0]
        elif size == 0:
            size = len(buf) - pos
        res.append((name, pos, size))
        pos += size
    return res

def child(atom, name):
    for c in atom[2] or []:
        if c[0] == name:
            return c
    return None

def path(atom, *names):
    for n in names:
        atom = child(atom, n) if atom else None
    return atom

def load(fn):
    buf = open(fn, "rb").read()
    _, pos, size = [t for t in toplevel(buf) if t[0] == b"moov"][0]
    return buf, pos, size, parse(buf, pos, pos + size)[0]

def tables(moov):
    for trak in moov[2]:
        if trak[0] != b"trak":
            continue
        stbl = path(trak, b"mdia", b"minf", b"stbl")
        for t in (stbl[2] if stbl else []):
            if t[0] in (b"stco", b"co64"):
                yield trak, t

def offsets(moov):
    res = []
    for trak, t in tables(moov):
        wide = t[0] == b"co64"
        n = struct.unpack(">I", t[1][4:8])[0]
        fmt = ">%d%s" % (n, "Q" if wide else "I")
        res.append(list(struct.unpack(fmt, t[1][8:8 + n * (8 if wide else 4)])))
    return res

def set_offsets(moov, values):
    i = 0
    for trak, t in tables(moov):
        wide = t[0] == b"co64"
        t[1] = t[1][:8] + struct.pack(">%d%s" % (len(values[i]), "Q" if wide else "I"), *values[i])
        i += 1

def surgery(fn, op, arg):
    buf, pos, size, moov = load(fn)
    before = offsets(moov)
    if op == "strip-free":
        def strip(a):
            if a[2] is not None:
                a[2] = [c for c in a[2] if c[0] != b"free"]
                for c in a[2]:
                    strip(c)
        strip(moov)
    elif op == "strip-udta":
        moov[2] = [c for c in moov[2] if c[0] != b"udta"]
    elif op == "co64":
        for trak, t in tables(moov):
            if t[0] == b"stco":
                n = struct.unpack(">I", t[1][4:8])[0]
                vals = struct.unpack(">%dI" % n, t[1][8:8 + 4 * n])
                t[0] = b"co64"
                t[1] = t[1][:8] + struct.pack(">%dQ" % n, *vals)
    elif op == "add-item":
        ilst = path(moov, b"udta", b"meta", b"ilst")
        raw = bytes.fromhex(arg)
        ilst[2].append([raw[4:8], raw[8:], None])
    delta = len(render([moov])) - size
    set_offsets(moov, [[v + delta if v >= pos + size else v for v in o] for o in before])
    open(fn, "wb").write(buf[:pos] + render([moov]) + buf[pos + size:])

def serato(cue, name, index):
    def entry(n, d):
        return n + b"\0" + struct.pack(">I", len(d)) + d
    payload = b"\x01\x01" + entry(b"CUE", struct.pack(">HIIBB", index, cue, 0, 0, 0) + name.encode() + b"\0") + b"\0"
    obj = b"application/octet-stream\0\0\0" + b"\x01\x01" + base64.b64encode(payload) + b"\0"
    return base64.b64encode(obj)

def tag(fn, fields):
    m = MP4(fn)
    if m.tags is None:
        m.add_tags()
    for k, v in fields.items():
        key = k.replace("@", "\xa9")
        if k == "padding":
            continue
        elif k == "trkn":
            m.tags[key] = [tuple(p) for p in v]
        elif k == "covr":
            m.tags[key] = [MP4Cover(open(v["file"], "rb").read(), imageformat=v["format"])]
        elif k == "serato":
            for s in v:
                m.tags["----:%s:markersv2" % s["mean"]] = [MP4FreeForm(serato(s["cue"], s["name"], s["index"]))]
        else:
            m.tags[key] = v
    pad = fields.get("padding", 1024)
    m.save(padding=lambda info: pad)

def dump(fn):
    out = {"tags": {}, "items": [], "frees": []}
    m = MP4(fn)
    for k, v in (m.tags or {}).items():
        key = k.replace("\xa9", "@")
        if k == "covr":
            out["tags"][key] = [{"format": int(c.imageformat), "data": base64.b64encode(bytes(c)).decode()} for c in v]
        elif k.startswith("----"):
            out["tags"][key] = [base64.b64encode(bytes(x)).decode() for x in v]
        elif k in ("trkn", "disk"):
            out["tags"][key] = [list(p) for p in v]
        else:
            out["tags"][key] = list(v)
    buf, pos, size, moov = load(fn)
    out["moov"] = [pos, size]
    out["length"] = len(buf)
    out["offsets"] = offsets(moov)
    ilst = path(moov, b"udta", b"meta", b"ilst")
    for item in (ilst[2] if ilst else []):
        sub = parse(item[1], 0, len(item[1]))
        data = [d for d in sub if d[0] == b"data"]
        entry = {"name": item[0].replace(b"\xa9", b"@").decode("latin-1")}
        if data:
            entry["type"] = struct.unpack(">I", data[0][1][:4])[0]
            entry["data"] = data[0][1][8:].hex()
        out["items"].append(entry)
    def frees(a, p):
        for c in a[2] or []:
            if c[0] == b"free":
                out["frees"].append([p + "." + "free", 8 + len(c[1])])
            frees(c, p + "." + c[0].decode("latin-1"))
    frees(moov, "moov")
    print(json.dumps(out))

cmd = sys.argv[1]
if cmd == "tag":
    tag(sys.argv[2], json.loads(sys.argv[3]))
elif cmd == "dump":
    dump(sys.argv[2])
elif cmd == "surgery":
    surgery(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
)PY";

bool toolsPresent()
{
    return toolExists("/usr/bin/ffmpeg") && toolExists("/usr/bin/ffprobe") && toolExists(python)
           && run({ python, "-c", "import mutagen.mp4" }).exitCode == 0;
}

// The fixtures, made once for all tests and copied by each.
class Mp4Fixtures
{
public:
    Mp4Fixtures()
    {
        script = folder.file("mp4tool.py");
        script.replaceWithText(helperScript);
        const juce::String sine1 = "sine=frequency=440:duration=1";
        const juce::String sine2 = "sine=frequency=660:duration=1";
        const juce::StringArray head { "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y" };
        auto make = [&](juce::StringArray args, const char* name) {
            juce::StringArray all = head;
            all.addArray(args);
            all.add(folder.file(name).getFullPathName());
            const auto r = run(all);
            ok = ok && r.started && r.exitCode == 0 && folder.file(name).getSize() > 0;
            if (!(r.started && r.exitCode == 0))
                failure += r.output;
        };
        make({ "-f", "lavfi", "-i", sine1, "-c:a", "aac", "-b:a", "64k" }, "plain.m4a");
        make({ "-f", "lavfi", "-i", sine1, "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart" }, "fast.m4a");
        make({ "-f", "lavfi", "-i", sine1, "-f", "lavfi", "-i", sine2, "-map", "0", "-map", "1", "-c:a", "aac",
               "-b:a", "64k", "-movflags", "+faststart" },
             "two.mp4");
        make({ "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1" }, "cover.png");
        make({ "-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1" }, "cover.jpg");
    }

    juce::File file(const char* name) const { return folder.file(name); }

    TempFolder folder;
    juce::File script;
    bool ok = true;
    juce::String failure;
};

Mp4Fixtures* fixtures = nullptr;

class Mp4Tags : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (toolsPresent() && fixtures == nullptr)
            fixtures = new Mp4Fixtures();
    }
    static void TearDownTestSuite()
    {
        delete fixtures;
        fixtures = nullptr;
    }

    void SetUp() override
    {
        if (fixtures == nullptr)
            GTEST_SKIP() << "ffmpeg, ffprobe or /usr/bin/python3 with mutagen missing";
        ASSERT_TRUE(fixtures->ok) << fixtures->failure;
    }

    // A copy of a fixture under a new name.
    juce::File copy(const char* fixture, const juce::String& name)
    {
        const juce::File target = work.file(name);
        EXPECT_TRUE(fixtures->file(fixture).copyFileTo(target));
        return target;
    }

    ProcessResult tool(juce::StringArray args)
    {
        args.insert(0, fixtures->script.getFullPathName());
        args.insert(0, python);
        return run(args);
    }

    void tag(const juce::File& file, const juce::var& fields)
    {
        const auto r = tool({ "tag", file.getFullPathName(), juce::JSON::toString(fields, true) });
        ASSERT_EQ(r.exitCode, 0u) << r.output;
    }

    void surgery(const juce::File& file, const juce::String& op, const juce::String& arg = {})
    {
        const auto r = tool({ "surgery", file.getFullPathName(), op, arg });
        ASSERT_EQ(r.exitCode, 0u) << r.output;
    }

    // What mutagen and the helper see in the file.
    juce::var dump(const juce::File& file)
    {
        const auto r = tool({ "dump", file.getFullPathName() });
        EXPECT_EQ(r.exitCode, 0u) << r.output;
        return juce::JSON::parse(r.output);
    }

    // The MD5 of audio stream n, copied out without decoding.
    juce::String streamMd5(const juce::File& file, int n)
    {
        const auto r = run({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.getFullPathName(), "-map",
                             "0:a:" + juce::String(n), "-c", "copy", "-f", "md5", "-" });
        EXPECT_EQ(r.exitCode, 0u) << r.output;
        EXPECT_TRUE(r.output.startsWith("MD5=")) << r.output;
        return r.output.trim();
    }

    int audioStreams(const juce::File& file)
    {
        const auto r = run({ "/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                             "stream=index", "-of", "csv=p=0", file.getFullPathName() });
        return r.exitCode == 0 ? juce::StringArray::fromLines(r.output.trim()).size() : -1;
    }

    // The title ffprobe reads; "<error>" when it fails on the file.
    juce::String probeTitle(const juce::File& file)
    {
        const auto r = run({ "/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                             "default=nw=1:nk=1", file.getFullPathName() });
        if (r.exitCode != 0 || r.output.contains("rror"))
            return "<error>";
        return r.output.trim();
    }

    TempFolder work;
};

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [k, v] : fields)
        o->setProperty(k, v);
    return juce::var(o);
}

juce::var list(std::initializer_list<juce::var> values)
{
    juce::Array<juce::var> a;
    for (const auto& v : values)
        a.add(v);
    return a;
}

juce::var item(const juce::var& d, const juce::String& name)
{
    for (const auto& i : *d["items"].getArray())
        if (i["name"].toString() == name)
            return i;
    return {};
}

juce::MemoryBlock fromBase64(const juce::String& text)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertFromBase64(out, text);
    return out.getMemoryBlock();
}

// The full set of items that the reading tests expect.
juce::var fullTags(const juce::File& cover, int padding)
{
    return object({
        { "@nam", list({ juce::String(juce::CharPointer_UTF8("\xc3\x89t\xc3\xa9")) }) },
        { "@ART", list({ "The Artist" }) },
        { "@alb", list({ "An Album" }) },
        { "@day", list({ "2011" }) },
        { "@cmt", list({ "A comment" }) },
        { "@gen", list({ "Deep Something" }) },
        { "tmpo", list({ 128 }) },
        { "trkn", list({ list({ 5, 12 }) }) },
        { "covr", object({ { "file", cover.getFullPathName() }, { "format", 14 } }) },
        { "serato", list({ object({ { "mean", "com.serato.dj" }, { "cue", 1500 }, { "name", "Intro" }, { "index", 3 } }),
                           object({ { "mean", "com.other.app" }, { "cue", 9000 }, { "name", "Other" }, { "index", 5 } }) }) },
        { "padding", padding },
    });
}

TrackTagInfo readWithManager(const juce::File& file)
{
    TagManager manager;
    return manager.getTag(file.getFullPathName());
}
} // namespace

TEST_F(Mp4Tags, ReadsEveryFieldAsMutagenReportsIt)
{
    for (const char* fixture : { "plain.m4a", "fast.m4a", "two.mp4" })
    {
        SCOPED_TRACE(fixture);
        const juce::File f = copy(fixture, juce::String("read-") + fixture);
        tag(f, fullTags(fixtures->file("cover.png"), 1024));
        const juce::var d = dump(f);
        const juce::var& t = d["tags"];

        const TrackTagInfo r = readWithManager(f);
        EXPECT_EQ(r.title, t["@nam"][0].toString());
        EXPECT_EQ(r.title, juce::String(juce::CharPointer_UTF8("\xc3\x89t\xc3\xa9")));
        EXPECT_EQ(r.artist, t["@ART"][0].toString());
        EXPECT_EQ(r.album, t["@alb"][0].toString());
        EXPECT_EQ(r.year, t["@day"][0].toString());
        EXPECT_EQ(r.comment, t["@cmt"][0].toString());
        EXPECT_EQ(r.genre, t["@gen"][0].toString());
        EXPECT_EQ(r.bpm, t["tmpo"][0].toString());
        EXPECT_EQ(r.trackNumber, t["trkn"][0][0].toString());
        EXPECT_EQ(r.picture, fromBase64(t["covr"][0]["data"].toString()));
        EXPECT_GT(r.picture.getSize(), 0u);

        // Only the item of the Serato namespace is read.
        EXPECT_TRUE(r.seratoMarkers.present);
        EXPECT_EQ(r.seratoMarkers.cues[3].index, 3);
        EXPECT_EQ(r.seratoMarkers.cues[3].positionMs, 1500);
        EXPECT_EQ(r.seratoMarkers.cues[3].name, "Intro");
        EXPECT_EQ(r.seratoMarkers.cues[5].index, -1);
        EXPECT_TRUE(t.hasProperty("----:com.other.app:markersv2"));
    }
}

TEST_F(Mp4Tags, ReadsNumberedGenres)
{
    // "gnre" items: type 0, two bytes; the value is the genre number + 1; outside 1 to 148 there is none.
    const std::pair<int, const char*> cases[] = { { 18, "Rock" }, { 1, "Blues" }, { 148, id3GenreNames[147] },
                                                  { 0, "" }, { 149, "" } };
    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE(value);
        const juce::File f = copy("plain.m4a", "genre" + juce::String(value) + ".m4a");
        tag(f, object({ { "@nam", list({ "x" }) } }));
        // gnre (26 bytes) holding data (18 bytes): type 0, locale 0, the value.
        surgery(f, "add-item",
                "0000001a676e7265" "0000001264617461" "0000000000000000"
                    + juce::String::toHexString(value).paddedLeft('0', 4));
        const juce::var d = dump(f);
        EXPECT_EQ(readWithManager(f).genre, juce::String(expected));
        if (*expected != 0)
        {
            EXPECT_TRUE(d["tags"]["@gen"][0].toString().equalsIgnoreCase(expected));
        }
    }
}

TEST_F(Mp4Tags, EveryFieldWrittenIsReadByMutagen)
{
    for (const char* image : { "cover.png", "cover.jpg" })
    {
        SCOPED_TRACE(image);
        const juce::File f = copy("fast.m4a", juce::String("fields-") + image + ".m4a");
        const juce::String md5 = streamMd5(f, 0);

        TrackTagInfo record;
        record.title = juce::String(juce::CharPointer_UTF8("Caf\xc3\xa9 Title"));
        record.artist = "Artist";
        record.album = "Album";
        record.year = "1999";
        record.comment = "Comment";
        record.genre = "Rock";
        record.bpm = "126";
        record.trackNumber = "5";
        ASSERT_TRUE(fixtures->file(image).loadFileAsData(record.picture));
        TagChangeFlags flags;
        for (int i : { 0, 1, 2, 3, 4, 5, 6, 7, 14 })
            flags[i] = 1;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));

        const juce::var d = dump(f);
        const juce::var& t = d["tags"];
        EXPECT_EQ(t["@nam"][0].toString(), record.title);
        EXPECT_EQ(t["@ART"][0].toString(), "Artist");
        EXPECT_EQ(t["@alb"][0].toString(), "Album");
        EXPECT_EQ(t["@day"][0].toString(), "1999");
        EXPECT_EQ(t["@cmt"][0].toString(), "Comment");
        EXPECT_EQ(t["@gen"][0].toString(), "Rock");
        EXPECT_EQ(int(t["tmpo"][0]), 126);
        EXPECT_EQ(int(t["trkn"][0][0]), 5);
        EXPECT_EQ(fromBase64(t["covr"][0]["data"].toString()), record.picture);
        EXPECT_EQ(int(t["covr"][0]["format"]), juce::String(image).endsWith("png") ? 14 : 13);
        // The raw items: numbered genre, track number and tempo layouts.
        EXPECT_EQ(int(item(d, "gnre")["type"]), 0);
        EXPECT_EQ(item(d, "gnre")["data"].toString(), "0012");
        EXPECT_EQ(item(d, "trkn")["data"].toString(), "0000000500000000");
        EXPECT_EQ(int(item(d, "tmpo")["type"]), 21);
        EXPECT_EQ(item(d, "tmpo")["data"].toString(), "007e");

        EXPECT_EQ(probeTitle(f), record.title);
        EXPECT_EQ(streamMd5(f, 0), md5);

        const TrackTagInfo back = manager.getTag(f.getFullPathName());
        EXPECT_EQ(back.title, record.title);
        EXPECT_EQ(back.genre, "Rock");
        EXPECT_EQ(back.trackNumber, "5");
        EXPECT_EQ(back.bpm, "126");
        EXPECT_EQ(back.picture, record.picture);
    }
}

TEST_F(Mp4Tags, GenreSwitchesBetweenTextAndNumber)
{
    const juce::File f = copy("fast.m4a", "switch.m4a");
    tag(f, object({ { "@gen", list({ "Deep Something" }) } }));
    TagManager manager;
    TagChangeFlags flags;
    flags[TagChangeIndex::genre] = 1;
    TrackTagInfo record;

    const struct
    {
        const char* genre;
        const char* item;
        const char* absent;
        int type;
    } steps[] = { { "Rock", "gnre", "@gen", 0 }, { "My Genre", "@gen", "gnre", 1 }, { "Blues", "gnre", "@gen", 0 } };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.genre);
        record.genre = s.genre;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
        const juce::var d = dump(f);
        EXPECT_EQ(int(item(d, s.item)["type"]), s.type);
        EXPECT_TRUE(item(d, s.absent).isVoid());
        EXPECT_EQ(d["tags"]["@gen"][0].toString(), s.genre);
        EXPECT_EQ(manager.getTag(f.getFullPathName()).genre, s.genre);
    }
}

// Title writes that fit the free space, and those that make the whole file
// be rewritten. The audio of every stream must come out unchanged, every
// item but the title as it was, and the chunk offsets of every track moved
// exactly when they point behind the movie atom.
TEST_F(Mp4Tags, TitleWritesInPlaceAndByRewrite)
{
    const juce::String base = juce::String::repeatedString("T", 40);
    const struct
    {
        const char* what;
        const char* fixture;
        const char* prepare; // surgery done before the write
        int padding;
        int titleLength;
        bool sameLength;     // in place
        int freeInMeta;      // size of the new "free" atom in moov.udta.meta, 0 for none
    } cases[] = {
        { "shorter, free space", "fast.m4a", "", 1024, 20, true, 0 },
        { "longer than the free space, moov first", "fast.m4a", "", 1024, 2040, false, 0 },
        { "longer, media data first", "plain.m4a", "", 1024, 2040, false, 0 },
        { "longer, two tracks", "two.mp4", "", 1024, 2040, false, 0 },
        { "longer, two tracks, co64", "two.mp4", "co64", 1024, 2040, false, 0 },
        { "20 shorter, no free atom", "fast.m4a", "strip-free", 0, 20, true, 20 },
        { "8 shorter, no free atom", "fast.m4a", "strip-free", 0, 32, false, 0 },
        { "9 shorter, no free atom", "two.mp4", "strip-free", 0, 31, true, 9 },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::File f = copy(c.fixture, "title" + juce::String(n++) + juce::File(c.fixture).getFileExtension());
        auto fields = fullTags(fixtures->file("cover.png"), c.padding);
        fields.getDynamicObject()->setProperty("@nam", list({ base }));
        tag(f, fields);
        if (*c.prepare != 0)
            surgery(f, c.prepare);

        const juce::var before = dump(f);
        const int streams = audioStreams(f);
        ASSERT_GE(streams, 1);
        juce::StringArray md5;
        for (int s = 0; s < streams; ++s)
            md5.add(streamMd5(f, s));

        const auto change = titleChange(juce::String::repeatedString("T", c.titleLength));
        const auto& record = change.record;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, change.flags));

        const juce::var after = dump(f);
        EXPECT_EQ(after["tags"]["@nam"][0].toString(), record.title);
        auto* otherBefore = before["tags"].getDynamicObject();
        for (const auto& p : otherBefore->getProperties())
        {
            if (p.name.toString() != "@nam")
            {
                EXPECT_EQ(juce::JSON::toString(after["tags"][p.name]), juce::JSON::toString(p.value))
                    << p.name.toString();
            }
        }
        EXPECT_EQ(probeTitle(f), record.title);
        EXPECT_EQ(audioStreams(f), streams);
        for (int s = 0; s < streams; ++s)
            EXPECT_EQ(streamMd5(f, s), md5[s]) << "stream " << s;

        const juce::int64 oldMoovPos = before["moov"][0], oldMoovSize = before["moov"][1];
        const juce::int64 newMoovSize = after["moov"][1];
        const juce::int64 growth = (juce::int64) after["length"] - (juce::int64) before["length"];
        EXPECT_EQ(juce::int64(after["moov"][0]), oldMoovPos);
        if (c.sameLength)
        {
            EXPECT_EQ(growth, 0);
        }
        else
        {
            EXPECT_NE(growth, 0);
        }
        EXPECT_EQ(newMoovSize - oldMoovSize, growth);

        // Chunk offsets: moved by the growth when behind the movie atom.
        const auto* tablesBefore = before["offsets"].getArray();
        const auto* tablesAfter = after["offsets"].getArray();
        ASSERT_EQ(tablesAfter->size(), tablesBefore->size());
        ASSERT_EQ(tablesBefore->size(), streams);
        for (int t = 0; t < tablesBefore->size(); ++t)
        {
            const auto* b = (*tablesBefore)[t].getArray();
            const auto* a = (*tablesAfter)[t].getArray();
            ASSERT_EQ(a->size(), b->size());
            for (int i = 0; i < b->size(); ++i)
            {
                const juce::int64 old = (*b)[i];
                EXPECT_EQ(juce::int64((*a)[i]), old + (old >= oldMoovPos + oldMoovSize ? growth : 0)) << t << "/" << i;
            }
        }

        // A new "free" atom takes up the shrink when the movie had none.
        juce::int64 newFree = 0;
        for (const auto& fr : *after["frees"].getArray())
            if (fr[0].toString() == "moov.udta.meta.free")
                newFree = fr[1];
        if (c.freeInMeta != 0)
        {
            EXPECT_EQ(newFree, c.freeInMeta);
        }
        if (juce::String(c.prepare) == "strip-free" && c.freeInMeta == 0)
        {
            EXPECT_EQ(after["frees"].getArray()->size(), 0);
        }
        if (c.sameLength && c.freeInMeta == 0)
        {
            // The free space grew by what the title lost.
            juce::int64 freeBefore = 0, freeAfter = 0;
            for (const auto& fr : *before["frees"].getArray())
                freeBefore += (juce::int64) fr[1];
            for (const auto& fr : *after["frees"].getArray())
                freeAfter += (juce::int64) fr[1];
            EXPECT_EQ(freeAfter - freeBefore, base.length() - c.titleLength);
        }

        // The tag manager cuts titles to 255 characters.
        EXPECT_EQ(manager.getTag(f.getFullPathName()).title, record.title.substring(0, 255));
        // No temporary file is left beside the track.
        EXPECT_EQ(work.get().getNumberOfChildFiles(juce::File::findFiles | juce::File::ignoreHiddenFiles, "*"),
                  work.get().getNumberOfChildFiles(juce::File::findFiles, "*"));
    }
}

TEST_F(Mp4Tags, CreatesTheMetadataAtomsWhenMissing)
{
    // No "udta" at all: the writer makes udta, meta (with its handler, or
    // other programs ignore it) and ilst.
    for (const char* fixture : { "plain.m4a", "fast.m4a" })
    {
        SCOPED_TRACE(fixture);
        const juce::File f = copy(fixture, juce::String("bare-") + fixture);
        surgery(f, "strip-udta");
        ASSERT_TRUE(readWithManager(f).title.isEmpty());
        const juce::String md5 = streamMd5(f, 0);

        TrackTagInfo record;
        record.title = "Fresh";
        record.bpm = "99";
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        flags[TagChangeIndex::bpm] = 1;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
        const juce::var d = dump(f);
        EXPECT_EQ(d["tags"]["@nam"][0].toString(), "Fresh");
        EXPECT_EQ(int(d["tags"]["tmpo"][0]), 99);
        EXPECT_EQ(probeTitle(f), "Fresh");
        EXPECT_EQ(streamMd5(f, 0), md5);
        EXPECT_EQ(manager.getTag(f.getFullPathName()).bpm, "99");
    }
}

TEST_F(Mp4Tags, PictureOfAnotherFormatIsNotWritten)
{
    const juce::File f = copy("fast.m4a", "gif.m4a");
    TrackTagInfo record;
    record.picture = juce::MemoryBlock("GIF89a\x01\x00\x01\x00", 10);
    TagChangeFlags flags;
    flags[TagChangeIndex::picture] = 1;
    TagManager manager;
    EXPECT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
    const juce::var d = dump(f);
    EXPECT_FALSE(d["tags"].hasProperty("covr"));
    EXPECT_TRUE(item(d, "covr").isVoid());
}

namespace
{
// Where the bytes of what first occur in block; -1 when they do not.
juce::int64 findBytes(const juce::MemoryBlock& block, const juce::String& what)
{
    const auto* begin = static_cast<const char*>(block.getData());
    const auto* end = begin + block.getSize();
    const auto* needle = what.toRawUTF8();
    const auto* at = std::search(begin, end, needle, needle + what.getNumBytesAsUTF8());
    return at == end ? -1 : juce::int64(at - begin);
}

// The bytes of block outside [from, from + length).
juce::MemoryBlock without(const juce::MemoryBlock& block, juce::int64 from, juce::int64 length)
{
    juce::MemoryBlock out(block.getData(), size_t(from));
    out.append(static_cast<const char*>(block.getData()) + from + length, block.getSize() - size_t(from + length));
    return out;
}
} // namespace

// A title write that fits the free space of the movie atom: the audio and
// everything outside the movie atom keep their bytes and places, and a disk
// write that fails part-way (here at the file-size limit, as on a full disk)
// leaves the file exactly as it was.
TEST_F(Mp4Tags, InPlaceWriteKeepsTheFileWholeWhenTheDiskFails)
{
    const juce::String oldTitle = juce::String::repeatedString("T", 40);
    const juce::File f = copy("fast.m4a", "inplace.m4a");
    auto fields = fullTags(fixtures->file("cover.png"), 1024);
    fields.getDynamicObject()->setProperty("@nam", list({ oldTitle }));
    tag(f, fields);
    ASSERT_EQ(::chmod(f.getFullPathName().toRawUTF8(), 0640), 0);
    const juce::MemoryBlock original = readFile(f);
    const juce::var before = dump(f);
    const juce::int64 titleAt = findBytes(original, oldTitle);
    ASSERT_GT(titleAt, 0);

    TrackTagInfo record;
    record.title = juce::String::repeatedString("T", 20);
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    TagManager manager;

    // The limit falls inside the bytes that the shorter title moves, so a
    // write over the old movie atom would leave it half old, half new.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlim_t limit = rlim_t(titleAt + 30);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit)
        GTEST_SKIP() << "file-size limit already below the test's needs";
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool written = manager.writeTag(f.getFullPathName(), record, flags);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_TRUE(readFile(f) == original) << "a failed write changed the file";
    EXPECT_EQ(work.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1) << "temporary file left";
    EXPECT_EQ(manager.getTag(f.getFullPathName()).title, oldTitle);

    // Without the limit the same write succeeds in place.
    ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
    const juce::MemoryBlock now = readFile(f);
    const juce::var after = dump(f);
    const juce::int64 moovAt = before["moov"][0], moovSize = before["moov"][1];
    ASSERT_EQ(now.getSize(), original.getSize());
    EXPECT_EQ(juce::int64(after["moov"][0]), moovAt);
    EXPECT_EQ(juce::int64(after["moov"][1]), moovSize);
    EXPECT_TRUE(without(now, moovAt, moovSize) == without(original, moovAt, moovSize))
        << "bytes outside the movie atom changed";
    EXPECT_EQ(juce::JSON::toString(after["offsets"]), juce::JSON::toString(before["offsets"]));
    juce::int64 freeBefore = 0, freeAfter = 0;
    for (const auto& fr : *before["frees"].getArray())
        freeBefore += (juce::int64) fr[1];
    for (const auto& fr : *after["frees"].getArray())
        freeAfter += (juce::int64) fr[1];
    EXPECT_EQ(freeAfter - freeBefore, 20);
    for (const auto& p : before["tags"].getDynamicObject()->getProperties())
    {
        if (p.name.toString() != "@nam")
        {
            EXPECT_EQ(juce::JSON::toString(after["tags"][p.name]), juce::JSON::toString(p.value)) << p.name.toString();
        }
    }
    EXPECT_EQ(after["tags"]["@nam"][0].toString(), record.title);
    struct stat st {};
    ASSERT_EQ(::stat(f.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(work.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1) << "temporary file left";
}

// A chain of links (one relative, one absolute) is followed to the end, both
// when the write fits in place and when the whole file is rewritten: the
// links stay links and the file they lead to gets the new title.
TEST_F(Mp4Tags, ChainOfLinksIsWrittenThrough)
{
    const struct
    {
        const char* what;
        int titleLength;
    } cases[] = { { "in place", 20 }, { "whole-file rewrite", 2040 } };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::File media = work.file("media" + juce::String(n));
        ASSERT_TRUE(media.createDirectory());
        const juce::File real = media.getChildFile("real.m4a");
        ASSERT_TRUE(fixtures->file("fast.m4a").copyFileTo(real));
        tag(real, object({ { "@nam", list({ juce::String::repeatedString("T", 40) }) }, { "padding", 1024 } }));
        const juce::MemoryBlock original = readFile(real);

        // second -> media<n>/real.m4a (relative), first -> second (absolute).
        const juce::File second = work.file("second" + juce::String(n) + ".m4a");
        const juce::File first = work.file("first" + juce::String(n) + ".m4a");
        const std::string relative = ("media" + juce::String(n) + "/real.m4a").toStdString();
        ASSERT_EQ(::symlink(relative.c_str(), second.getFullPathName().toRawUTF8()), 0);
        ASSERT_EQ(::symlink(second.getFullPathName().toRawUTF8(), first.getFullPathName().toRawUTF8()), 0);
        ++n;

        const auto change = titleChange(juce::String::repeatedString("N", c.titleLength));
        const auto& record = change.record;
        TagManager manager;
        ASSERT_TRUE(manager.writeTag(first.getFullPathName(), record, change.flags));

        EXPECT_TRUE(first.isSymbolicLink());
        EXPECT_TRUE(second.isSymbolicLink());
        char link[4096] = {};
        EXPECT_GT(::readlink(second.getFullPathName().toRawUTF8(), link, sizeof(link) - 1), 0);
        EXPECT_EQ(std::string(link), relative);
        EXPECT_FALSE(real.isSymbolicLink());
        EXPECT_EQ(manager.getTag(real.getFullPathName()).title, record.title.substring(0, 255));
        EXPECT_EQ(dump(real)["tags"]["@nam"][0].toString(), record.title);
        EXPECT_EQ(real.getSize() == juce::int64(original.getSize()), c.titleLength == 20);
        EXPECT_EQ(media.getNumberOfChildFiles(juce::File::findFiles, "*"), 1) << "temporary file left";
    }
    EXPECT_EQ(work.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 2 * n) << "temporary file left";
}

//==============================================================================
// Hand-made files for the malformed atom trees.
namespace
{
juce::MemoryBlock atom(const char* name, const juce::MemoryBlock& body)
{
    juce::MemoryBlock n(name, 4);
    if (static_cast<uint8_t>(name[0]) == '@')
        static_cast<uint8_t*>(n.getData())[0] = 0xA9;
    return join({ bigEndian32(uint32_t(8 + body.getSize())), n, body });
}

// An atom whose size field says something else than its length.
juce::MemoryBlock atomSized(uint32_t size, const char* name, const juce::MemoryBlock& body)
{
    return join({ bigEndian32(size), text(name), body });
}

juce::MemoryBlock dataAtom(uint32_t type, const juce::MemoryBlock& value)
{
    return atom("data", join({ bigEndian32(type), bigEndian32(0), value }));
}

juce::MemoryBlock fileType()
{
    return atom("ftyp", join({ text("M4A "), bigEndian32(0), text("M4A isom") }));
}

juce::MemoryBlock handler()
{
    return atom("hdlr", join({ juce::MemoryBlock(8, true), text("mdirappl"), juce::MemoryBlock(9, true) }));
}

juce::MemoryBlock ilstWith(const juce::MemoryBlock& items)
{
    return atom("udta", atom("meta", join({ bigEndian32(0), handler(), atom("ilst", items) })));
}

juce::MemoryBlock titleItem()
{
    return atom("@nam", dataAtom(1, text("Title")));
}

// One track whose only chunk lies at offset.
juce::MemoryBlock track(const juce::MemoryBlock& chunkTable)
{
    return atom("trak", atom("mdia", atom("minf", atom("stbl", chunkTable))));
}

juce::MemoryBlock stco(uint32_t count, std::initializer_list<uint32_t> entries)
{
    juce::MemoryBlock body = join({ bigEndian32(0), bigEndian32(count) });
    for (auto e : entries)
        body.append(bigEndian32(e).getData(), 4);
    return atom("stco", body);
}

juce::MemoryBlock movie(const juce::MemoryBlock& inner)
{
    return atom("moov", inner);
}

const juce::MemoryBlock audioBytes = juce::MemoryBlock(64, true);

// ftyp, moov (with a track whose chunk is the mdat payload), mdat.
// A file of the file type, the movie `build` makes for the chunk offset it
// is given, and the media data that offset points at.
template <typename BuildMovie>
juce::MemoryBlock fileWithMovie(const BuildMovie& build)
{
    const auto ftyp = fileType();
    const size_t moovSize = build(0).getSize();
    const auto moov = build(uint32_t(ftyp.getSize() + moovSize + 8));
    return join({ ftyp, moov, atom("mdat", audioBytes) });
}

juce::MemoryBlock wellFormed(const juce::MemoryBlock& items, bool badTable = false)
{
    return fileWithMovie([&](uint32_t offset) {
        return movie(join({ track(badTable ? stco(50, { offset }) : stco(1, { offset })), ilstWith(items) }));
    });
}

// The chunk offset of the first "stco" in the bytes, found by scanning.
uint32_t firstChunkOffset(const juce::MemoryBlock& file)
{
    const auto* p = static_cast<const uint8_t*>(file.getData());
    for (size_t i = 0; i + 16 <= file.getSize(); ++i)
        if (std::memcmp(p + i, "stco", 4) == 0)
            return (uint32_t(p[i + 12]) << 24) | (uint32_t(p[i + 13]) << 16) | (uint32_t(p[i + 14]) << 8) | p[i + 15];
    return 0;
}

// Where the chunk offset points: the 64 audio bytes must be found there.
bool chunkPointsAtAudio(const juce::MemoryBlock& file)
{
    const uint32_t offset = firstChunkOffset(file);
    return offset != 0 && offset + audioBytes.getSize() <= file.getSize()
           && std::memcmp(static_cast<const char*>(file.getData()) + offset - 8, "\x00\x00\x00\x48mdat", 8) == 0;
}

juce::MemoryBlock nested(int depth)
{
    juce::MemoryBlock b = titleItem();
    for (int i = 0; i < depth; ++i)
        b = atom("udta", b);
    return b;
}
} // namespace

TEST(Mp4TagsMalformed, AtomTreesAreReadSafelyOrRefused)
{
    const auto ftyp = fileType();
    const auto good = wellFormed(titleItem());
    juce::MemoryBlock truncated = good;
    truncated.setSize(ftyp.getSize() + 60);
    juce::MemoryBlock largeMdatFirst = join({ ftyp, bigEndian32(1), text("mdat"), bigEndian32(0),
                                              bigEndian32(16 + 32), juce::MemoryBlock(32, true),
                                              movie(ilstWith(titleItem())) });
    juce::MemoryBlock openMdatLast = join({ ftyp, movie(ilstWith(titleItem())), bigEndian32(0), text("mdat"),
                                            juce::MemoryBlock(40, true) });
    juce::MemoryBlock largeFileType = join({ bigEndian32(1), text("ftyp"), bigEndian32(0), bigEndian32(16 + 16),
                                             text("M4A "), bigEndian32(0), text("M4A isom"),
                                             movie(ilstWith(titleItem())) });
    // A 64-bit file type size of 12, below its own 16-byte header: read from
    // there, its low half and the brand would pass as an atom of 12 bytes
    // that ends where the movie starts.
    juce::MemoryBlock fileTypeBelowItsHeader = join({ bigEndian32(1), text("ftyp"), bigEndian32(0), bigEndian32(12),
                                                      text("M4A "), bigEndian32(0), movie(ilstWith(titleItem())) });
    // Movie fragments after the movie: their offsets are not in the chunk
    // tables, so the movie atom must not change its size.
    const juce::MemoryBlock fragment = join({ atom("moof", atom("mfhd", juce::MemoryBlock(8, true))),
                                              atom("mdat", juce::MemoryBlock(16, true)) });
    juce::MemoryBlock fragmented = join({ good, fragment });
    juce::MemoryBlock randomAccessIndex = join({ good, atom("mfra", atom("mfro", juce::MemoryBlock(8, true))) });
    // A 32-bit chunk offset behind the movie that a growing movie would push
    // past what 32 bits hold.
    juce::MemoryBlock offsetAtTheLimit = join({ ftyp, movie(join({ track(stco(1, { 0xFFFFFF00u })), ilstWith(titleItem()) })),
                                                atom("mdat", audioBytes) });

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
        const char* title;  // what the reader gives
        bool writes;        // whether a write succeeds
    } cases[] = {
        { "well formed", good, "Title", true },
        { "64-bit media data before the movie", largeMdatFirst, "Title", true },
        { "media data up to the end (size 0)", openMdatLast, "Title", true },
        { "file type with a 64-bit size", largeFileType, "Title", true },
        { "movie fragments after the movie", fragmented, "Title", false },
        { "fragment index after the movie", randomAccessIndex, "Title", false },
        { "chunk offset that would pass 32 bits", offsetAtTheLimit, "Title", false },
        { "size 0 inside the movie", wellFormed(join({ titleItem(), atomSized(0, "abcd", {}) })), "", false },
        { "64-bit size inside the movie",
          join({ ftyp, movie(join({ atomSized(1, "udta", join({ bigEndian32(0), bigEndian32(16) })),
                                    ilstWith(titleItem()) })) }),
          "", false },
        { "size below 8", wellFormed(join({ titleItem(), atomSized(4, "abcd", {}) })), "", false },
        { "item past its parent", wellFormed(atomSized(200, "@nam", dataAtom(1, text("Title")))), "", false },
        { "data shorter than its header", wellFormed(atom("@nam", atom("data", text("Tit")))), "", true },
        // A "----" item needs all three parts to be read; one without its
        // "mean" is passed over.
        { "freeform item without its mean",
          wellFormed(join({ titleItem(), atom("----", join({ atom("name", join({ bigEndian32(0), text("n") })),
                                                             dataAtom(1, text("v")) })) })),
          "Title", true },
        // Only a "meta" is looked into for a handler without version and
        // flags; a value whose locale bytes happen to spell "hdlr" keeps its
        // type and locale.
        { "data whose locale spells a handler",
          wellFormed(atom("@nam", atom("data", join({ bigEndian32(1), text("hdlr"), text("Title") })))), "Title", true },
        { "text ends at a NUL, before a cut sequence", wellFormed(atom("@nam", dataAtom(1, bytes({ 'A', 0, 0xF0 })))),
          "A", true },
        { "invalid UTF-8 byte", wellFormed(atom("@nam", dataAtom(1, bytes({ 'A', 0xFF, 'B', 0xE2, 0x82 })))),
          "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD", true },
        // An overlong form is no character: taken as one, C0 80 would be a NUL
        // that ends the text.
        { "overlong UTF-8 form", wellFormed(atom("@nam", dataAtom(1, bytes({ 'A', 0xC0, 0x80, 'B' })))),
          "A\xEF\xBF\xBD\xEF\xBF\xBD" "B", true },
        { "movie past the end of the file", truncated, "", false },
        { "movie atom alone, cut", join({ ftyp, atomSized(400, "moov", ilstWith(titleItem())) }), "", false },
        { "nesting too deep", join({ ftyp, movie(nested(200)) }), "", false },
        { "chunk table longer than its atom", wellFormed(titleItem(), true), "Title", false },
        { "no ftyp first", join({ movie(ilstWith(titleItem())), ftyp }), "", false },
        // Whatever stands first in place of the file type, the atoms after it
        // are not taken for a movie.
        { "another atom where ftyp belongs", join({ atom("free", text("M4A isom")), movie(ilstWith(titleItem())) }), "",
          false },
        { "no movie", join({ ftyp, atom("mdat", audioBytes) }), "", false },
        { "ftyp of size 0", join({ atomSized(0, "ftyp", text("M4A ")), movie(ilstWith(titleItem())) }), "", false },
        { "file type with a 64-bit size below its header", fileTypeBelowItsHeader, "", false },
        { "empty file", juce::MemoryBlock(), "", false },
    };

    TempFolder folder;
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::File f = folder.file("case" + juce::String(n++) + ".m4a");
        ASSERT_TRUE(c.bytes.isEmpty() ? f.create().wasOk() : f.replaceWithData(c.bytes.getData(), c.bytes.getSize()));

        TagManager manager;
        const TrackTagInfo r = manager.getTag(f.getFullPathName());
        EXPECT_EQ(r.title, juce::String::fromUTF8(c.title));
        EXPECT_EQ(r.fullPath, f.getFullPathName());

        // A long title does not fit: the whole file is rewritten.
        TrackTagInfo record;
        record.title = juce::String::repeatedString("N", 300);
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        const bool wrote = manager.writeTag(f.getFullPathName(), record, flags);
        EXPECT_EQ(wrote, c.writes);
        juce::MemoryBlock now;
        ASSERT_TRUE(f.loadFileAsData(now));
        if (!c.writes)
        {
            EXPECT_EQ(now, c.bytes) << "a refused write changed the file";
        }
        else
        {
            EXPECT_EQ(manager.getTag(f.getFullPathName()).title, record.title.substring(0, 255));
            EXPECT_GT(now.getSize(), c.bytes.getSize());
        }
        if (c.writes && firstChunkOffset(c.bytes) != 0)
        {
            EXPECT_TRUE(chunkPointsAtAudio(now));
        }
        EXPECT_EQ(folder.get().getNumberOfChildFiles(juce::File::findFiles, "*"), n) << "temporary file left";
    }
}

// A chunk offset behind the movie moves by as much as the movie grows: up to
// 0xFFFFFFFF, the largest value a 32-bit table holds, the rewrite goes
// through; one more and it is refused with the file left as it was.
TEST(Mp4TagsMalformed, ChunkOffsetMovesUpToTheLargest32BitValue)
{
    auto fileWithOffset = [](uint32_t offset) {
        return join({ fileType(), movie(join({ track(stco(1, { offset })), ilstWith(titleItem()) })),
                      atom("mdat", audioBytes) });
    };
    TempFolder folder;
    const juce::File f = folder.file("far.m4a");
    TrackTagInfo record;
    record.title = juce::String::repeatedString("N", 300);
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    auto write = [&](uint32_t offset) {
        const auto bytes = fileWithOffset(offset);
        EXPECT_TRUE(f.replaceWithData(bytes.getData(), bytes.getSize()));
        return TagManager().writeTag(f.getFullPathName(), record, flags);
    };
    auto offsetNow = [&] {
        juce::MemoryBlock now;
        EXPECT_TRUE(f.loadFileAsData(now));
        return firstChunkOffset(now);
    };

    constexpr uint32_t start = 0x10000;
    ASSERT_TRUE(write(start));
    const uint32_t growth = offsetNow() - start;
    ASSERT_GT(growth, 0u);

    EXPECT_TRUE(write(0xFFFFFFFFu - growth));
    EXPECT_EQ(offsetNow(), 0xFFFFFFFFu);

    EXPECT_FALSE(write(0xFFFFFFFFu - growth + 1));
    EXPECT_EQ(offsetNow(), 0xFFFFFFFFu - growth + 1);
}

TEST(Mp4TagsMalformed, ParserThrowsTheTagError)
{
    // The reader itself reports a malformed tree by the tag error; only the
    // tag manager turns it into an empty record.
    const auto bytes = wellFormed(join({ titleItem(), atomSized(0, "abcd", {}) }));
    juce::MemoryInputStream in(bytes, false);
    Mp4Tag tag;
    try
    {
        tag.read(in);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "MP4 Tag Error");
    }
}

TEST(Mp4TagsMalformed, WellFormedTreeIsWrittenBackByteForByte)
{
    // Unknown atoms and items, the "----" item and a QuickTime-style "meta"
    // without version come out as they went in; so does such a "meta" that
    // holds nothing but an empty handler atom, eight bytes in all.
    const auto freeform = atom("----", join({ atom("mean", join({ bigEndian32(0), text("com.x") })),
                                             atom("name", join({ bigEndian32(0), text("n") })),
                                             dataAtom(1, text("v")) }));
    const auto inner = join({ atom("mvhd", juce::MemoryBlock(100, true)), ilstWith(join({ titleItem(), freeform, atom("zzzz", dataAtom(0, text("raw"))) })),
                              atom("meta", join({ handler(), atom("keys", juce::MemoryBlock(8, true)) })),
                              atom("meta", atom("hdlr", {})), atom("wide", {}) });
    const auto moov = movie(inner);
    juce::MemoryInputStream in(moov, false);
    const Mp4Movie m = mp4LoadMovie(in);
    ASSERT_NE(m.root, nullptr);
    juce::MemoryOutputStream out;
    ASSERT_TRUE(mp4WriteAtom(out, *m.root));
    EXPECT_EQ(out.getMemoryBlock(), moov);
    EXPECT_EQ(m.root->recomputeSize(), moov.getSize());
}

TEST(Mp4TagsMalformed, AChangeOfNoFieldTheFileHoldsSucceedsAndLeavesItAlone)
{
    // MP4 items hold no key and no label: a change of only those, or of
    // nothing, is done (there is nothing to store) and the file stays as it was.
    // A movie without metadata atoms gets none either: they are made only
    // for a field that is written.
    const auto noMetadata = fileWithMovie([](uint32_t offset) { return movie(track(stco(1, { offset }))); });
    const struct
    {
        const char* name;
        juce::MemoryBlock original;
    } files[] = { { "title item", wellFormed(titleItem()) }, { "no metadata atoms", noMetadata } };
    TrackTagInfo record;
    record.title = "Changed";
    record.key = "Am";
    record.label = "Label";
    for (const auto& file : files)
    {
        TempFolder folder;
        const juce::File f = folder.file("nothing.m4a");
        ASSERT_TRUE(writeFile(f, file.original));
        ASSERT_TRUE(chunkPointsAtAudio(file.original)) << file.name;
        for (const bool keyAndLabel : { false, true })
        {
            SCOPED_TRACE(juce::String(file.name) + (keyAndLabel ? ", key and label" : ", no field"));
            TagChangeFlags flags;
            if (keyAndLabel)
                flags[TagChangeIndex::key] = flags[TagChangeIndex::label] = 1;
            TagManager manager;
            EXPECT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
            EXPECT_EQ(hex(readFile(f)), hex(file.original));
        }
    }
}

TEST(Mp4TagsMalformed, GenreWriteLeavesOneGenreItem)
{
    // A file may hold both genre items; the text one is read first. Whatever
    // is written must be what is read back, from the only genre item left.
    const auto numbered = atom("gnre", dataAtom(0, bytes({ 0, 1 }))); // Blues
    const auto named = atom("@gen", dataAtom(1, text("Foo")));
    const struct
    {
        const char* what;
        juce::MemoryBlock items;
    } files[] = { { "number first", join({ numbered, titleItem(), named }) },
                  { "text first", join({ named, titleItem(), numbered }) } };
    const struct
    {
        const char* genre;
        const char* item;
    } writes[] = { { "Rock", "gnre" }, { "My Genre", "@gen" } };

    TempFolder folder;
    int n = 0;
    for (const auto& file : files)
        for (const auto& w : writes)
        {
            SCOPED_TRACE(juce::String(file.what) + ", " + w.genre);
            const juce::File f = folder.file("genre" + juce::String(n++) + ".m4a");
            ASSERT_TRUE(writeFile(f, wellFormed(file.items)));
            TagManager manager;
            ASSERT_EQ(manager.getTag(f.getFullPathName()).genre, "Foo");

            TrackTagInfo record;
            record.genre = w.genre;
            TagChangeFlags flags;
            flags[TagChangeIndex::genre] = 1;
            ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
            const TrackTagInfo back = manager.getTag(f.getFullPathName());
            EXPECT_EQ(back.genre, juce::String(w.genre));
            EXPECT_EQ(back.title, "Title");

            juce::FileInputStream in(f);
            const Mp4Movie m = mp4LoadMovie(in);
            ASSERT_NE(m.root, nullptr);
            const Mp4Atom* ilst = m.root->find("moov.udta.meta.ilst");
            ASSERT_NE(ilst, nullptr);
            juce::StringArray genreItems;
            for (const auto& c : ilst->children)
                if (c->isNamed("gnre") || c->isNamed("@gen"))
                    genreItems.add(mp4AtomNameText(c->name));
            EXPECT_EQ(genreItems.joinIntoString(","), juce::String(w.item));
        }
}

TEST(Mp4TagsMalformed, GenreItemDroppedWithTheFreeSpaceItHeld)
{
    // The genre item that goes may hold a "free" atom. Its bytes leave the
    // movie with it, so the free space left is what the atoms that stay
    // hold: the movie atom keeps its size all the same and the file its
    // length, whether or not any "free" atom is left to take up the slack.
    const auto numberedWithFree =
        atom("gnre", join({ dataAtom(0, bytes({ 0, 1 })), atom("free", juce::MemoryBlock(20, true)) }));
    const auto named = atom("@gen", dataAtom(1, text("Foo")));
    const struct
    {
        const char* what;
        juce::MemoryBlock items;
    } files[] = { { "no other free atom", join({ named, titleItem(), numberedWithFree }) },
                  { "another free atom",
                    join({ named, titleItem(), numberedWithFree, atom("free", juce::MemoryBlock(40, true)) }) } };

    TempFolder folder;
    int n = 0;
    for (const auto& file : files)
        for (const char* genre : { "Rock", "My Genre" })
        {
            SCOPED_TRACE(juce::String(file.what) + ", " + genre);
            const juce::File f = folder.file("dropped" + juce::String(n++) + ".m4a");
            const auto original = wellFormed(file.items);
            ASSERT_TRUE(writeFile(f, original));

            TrackTagInfo record;
            record.genre = genre;
            TagChangeFlags flags;
            flags[TagChangeIndex::genre] = 1;
            TagManager manager;
            ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
            const TrackTagInfo back = manager.getTag(f.getFullPathName());
            EXPECT_EQ(back.genre, juce::String(genre));
            EXPECT_EQ(back.title, "Title");
            const auto now = readFile(f);
            EXPECT_EQ(now.getSize(), original.getSize());
            EXPECT_TRUE(chunkPointsAtAudio(now));
        }
}

TEST(Mp4TagsMalformed, PictureWriteReplacesTheCoverThatIsRead)
{
    // A "covr" item may hold several images. The first one is the picture
    // read, so a new picture takes its place and the others stay after it.
    const juce::MemoryBlock pngSignature = bytes({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A });
    const auto jpeg = bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 0xFF, 0xD9 });
    const auto png = join({ pngSignature, text("second") });
    const auto covers = atom("covr", join({ dataAtom(13, jpeg), dataAtom(14, png) }));
    TempFolder folder;
    const juce::File f = folder.file("covers.m4a");
    ASSERT_TRUE(writeFile(f, wellFormed(join({ titleItem(), covers }))));
    TagManager manager;
    ASSERT_EQ(hex(manager.getTag(f.getFullPathName()).picture), hex(jpeg));

    TrackTagInfo record;
    record.picture = join({ pngSignature, text("new picture") });
    TagChangeFlags flags;
    flags[TagChangeIndex::picture] = 1;
    ASSERT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
    const TrackTagInfo back = manager.getTag(f.getFullPathName());
    EXPECT_EQ(hex(back.picture), hex(record.picture));
    EXPECT_EQ(back.title, "Title");

    juce::FileInputStream in(f);
    const Mp4Movie m = mp4LoadMovie(in);
    ASSERT_NE(m.root, nullptr);
    const Mp4Atom* covr = m.root->find("moov.udta.meta.ilst.covr");
    ASSERT_NE(covr, nullptr);
    ASSERT_EQ(covr->children.size(), 2u);
    const auto& second = covr->children[1];
    EXPECT_EQ(second->dataType(), 14u);
    EXPECT_EQ(hex(juce::MemoryBlock(second->payload.data(), second->payload.size())), hex(png));
}

TEST(Mp4TagsMalformed, PictureOfAnotherFormatLeavesTheCoverAsItWas)
{
    // Only JPEG and PNG pictures are written, each with its own data type;
    // bytes that merely share part of a signature are neither.
    const auto jpeg = bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 0xFF, 0xD9 });
    const struct
    {
        const char* what;
        juce::MemoryBlock picture;
    } pictures[] = {
        { "GIF", text("GIF89a") },
        { "JPEG marker one byte late", bytes({ 0x00, 0xD8, 0xFF, 0xE0, 1, 2, 0xFF, 0xD9 }) },
        { "JPEG start without its marker", bytes({ 0xFF, 0x00, 0xFF, 0xE0, 1, 2, 0xFF, 0xD9 }) },
        { "PNG signature cut short", bytes({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A }) },
    };
    TempFolder folder;
    const auto original = wellFormed(join({ titleItem(), atom("covr", dataAtom(13, jpeg)) }));
    for (const auto& p : pictures)
    {
        SCOPED_TRACE(p.what);
        const juce::File f = folder.file("cover.m4a");
        ASSERT_TRUE(writeFile(f, original));
        TrackTagInfo record;
        record.picture = p.picture;
        TagChangeFlags flags;
        flags[TagChangeIndex::picture] = 1;
        TagManager manager;
        EXPECT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
        EXPECT_EQ(hex(readFile(f)), hex(original));
        EXPECT_EQ(hex(manager.getTag(f.getFullPathName()).picture), hex(jpeg));
    }
}

TEST(Mp4TagsMalformed, TrackWithTheLongestNameIsRewritten)
{
    // The temporary file beside the track must not take its name from it.
    TempFolder folder;
    const auto bytes = wellFormed(titleItem());
    const juce::File f = folder.file(juce::String::repeatedString("n", 251) + ".m4a");
    ASSERT_TRUE(f.appendData(bytes.getData(), bytes.getSize()));
    TrackTagInfo record;
    record.title = juce::String::repeatedString("N", 200);
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    TagManager manager;
    EXPECT_TRUE(manager.writeTag(f.getFullPathName(), record, flags));
    EXPECT_EQ(manager.getTag(f.getFullPathName()).title, record.title);
    EXPECT_GT(f.getSize(), juce::int64(bytes.getSize()));
    EXPECT_EQ(folder.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1);
}

TEST(Mp4TagsMalformed, RefusedRewriteLeavesNoTemporaryFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    TempFolder folder, fallback;
    const juce::File dir = folder.file("ro");
    ASSERT_TRUE(dir.createDirectory());
    const auto bytes = wellFormed(titleItem());
    const juce::File f = dir.getChildFile("t.m4a");
    ASSERT_TRUE(f.replaceWithData(bytes.getData(), bytes.getSize()));
    ASSERT_TRUE(dir.setReadOnly(true));

    static juce::File fallbackFolder;
    fallbackFolder = fallback.get();
    Mp4Tag::setFallbackFolderProvider([] { return fallbackFolder; });
    TrackTagInfo record;
    record.title = juce::String::repeatedString("N", 300);
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    TagManager manager;
    // The temporary file can only be made in the fallback folder, and the
    // rename into the read-only folder fails: nothing changes.
    EXPECT_FALSE(manager.writeTag(f.getFullPathName(), record, flags));
    Mp4Tag::setFallbackFolderProvider(nullptr);
    dir.setReadOnly(false);
    juce::MemoryBlock now;
    ASSERT_TRUE(f.loadFileAsData(now));
    EXPECT_EQ(now, bytes);
    EXPECT_EQ(fallback.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 0);
}

TEST(Mp4TagsMalformed, PayloadBufferGrowsWithSlack)
{
    const struct
    {
        size_t size;
        size_t capacity;
    } cases[] = { { 10, 74 }, { 127, 191 }, { 128, 192 }, { 65535, 98302 }, { 65536, 72089 } };
    for (const auto& c : cases)
    {
        Mp4Buffer b;
        b.setSize(c.size);
        EXPECT_EQ(b.capacity(), c.capacity) << c.size;
        b.setSize(1);
        EXPECT_EQ(b.capacity(), c.capacity) << "shrinking keeps the capacity";
    }
}

TEST(Mp4TagsMalformed, LoadedAtomNamesReadAsTheirFourCharacters)
{
    // The text of a name is its four characters and nothing of the atom
    // around it, whether the atom has version bytes and flags ("meta",
    // "data", "stco") or not; 0xA9 reads as '@'.
    const auto file = wellFormed(titleItem());
    juce::MemoryInputStream in(file, false);
    const Mp4Movie m = mp4LoadMovie(in);
    ASSERT_NE(m.root, nullptr);
    const struct
    {
        const char* path;
        const char* name;
    } cases[] = {
        { "moov", "moov" },
        { "moov.udta.meta", "meta" },
        { "moov.udta.meta.ilst.@nam", "@nam" },
        { "moov.udta.meta.ilst.@nam.data", "data" },
        { "moov.trak.mdia.minf.stbl.stco", "stco" },
    };
    for (const auto& c : cases)
    {
        const Mp4Atom* a = m.root->find(c.path);
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(mp4AtomNameText(a->name), juce::String(c.name)) << c.path;
        EXPECT_EQ(mp4AtomName(mp4AtomNameText(a->name)), a->name) << c.path;
    }
}
