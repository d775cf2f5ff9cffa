// Tag reading speed of the tag manager against TagLib on the same files, in
// the same run, and a field-by-field comparison of what both read.
//
// One short MP3 is encoded with ffmpeg and copied into a temporary folder as
// many times as asked (10 000 by default); one mutagen run tags each copy
// with varied fields: ID3v2.3 or 2.4, Latin-1, UTF-8 or UTF-16 texts, with or
// without padding, a picture on some, a Serato object on some, non-Latin
// texts on some. Then every file's tags are read through
// TagManager::getTag, and through TagLib (MPEG::File without audio
// properties, the same fields from the ID3v2 tag). Each reader reads the set
// several times, alternating; the best time of each counts. The ratio is the
// tag manager's time over TagLib's (1.0 or less: at least as fast).
//
// The fields of both are compared on every file after the field limits of
// TagManager::clampFields are applied to TagLib's values too; the count of
// files with a difference is printed with the first few differences.
//
// Usage: bench_tags_vs_taglib [files, default 10000] [runs, default 3]
#include "track/TagManager.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{
const char* const tagScript = R"PY(
import sys, os, shutil, struct, base64
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TYER, TDRC, TBPM, COMM, TRCK, TKEY, TPUB, APIC, GEOB

source, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
JPEG = bytes.fromhex('ffd8ffe000104a46494600010100000100010000ffdbff00') + bytes(range(256)) * 8 + b'\xff\xd9'
GENRES = ['House', 'Techno', 'Deep House', 'Drum & Bass', 'Hip-Hop', 'Trance', 'Disco', 'Ambient']
KEYS = ['Am', 'C', 'F#m', 'Ebm', 'G', 'Bbm', '1A', '12B']
WORDS = ['Night', 'Drive', 'Echo', 'Sun', 'Velvet', 'Motion', 'Caf\u00e9', 'Gr\u00fcn']
WIDE = ['\u6771\u4eac', '\u0421\u0435\u0440\u0433\u0435\u0439', '\u0395\u03bb\u03bb\u03ac\u03b4\u03b1', '\U0001f303']

def serato():
    cue = struct.pack('>HIIBB', 1, 32000, 0x00CC0000, 0, 0) + b'Drop\x00'
    payload = b'\x01\x01' + b'CUE\x00' + struct.pack('>I', len(cue)) + cue
    return GEOB(encoding=0, mime='application/octet-stream', filename='', desc='Serato Markers2',
                data=b'\x01\x01' + base64.b64encode(payload) + b'\x00')

for i in range(count):
    path = os.path.join(folder, 'track%05d.mp3' % i)
    shutil.copyfile(source, path)
    version = 3 if i % 2 == 0 else 4
    enc = [0, 1, 3][i % 3] if version == 4 else (i // 2) % 2
    wide = enc != 0 and i % 5 == 0
    word = lambda k: WORDS[(i + k) % len(WORDS)] + (' ' + WIDE[(i + k) % len(WIDE)] if wide else '')
    t = ID3()
    t.add(TIT2(encoding=enc, text='%s %s %d' % (word(0), word(1), i)))
    t.add(TPE1(encoding=enc, text=word(2) + ' Artist'))
    if i % 7 != 0:
        t.add(TALB(encoding=enc, text=word(3) + ' Album'))
    t.add(TCON(encoding=enc, text=GENRES[i % len(GENRES)] if i % 6 else '(13)' if version == 3 else 'Pop'))
    t.add((TYER if version == 3 else TDRC)(encoding=enc, text=str(1990 + i % 35)))
    t.add(TBPM(encoding=enc, text=str(90 + i % 60) + ('.5' if i % 4 == 0 else '')))
    if i % 3 != 0:
        t.add(COMM(encoding=enc, lang='eng', desc='', text='Comment %d %s' % (i, word(4))))
    if i % 8 == 0:
        t.add(COMM(encoding=enc, lang='eng', desc='iTunNORM', text='0000 0001'))
    t.add(TRCK(encoding=enc, text=str(1 + i % 20) + ('/20' if i % 2 else '')))
    t.add(TKEY(encoding=enc, text=KEYS[i % len(KEYS)]))
    if i % 4 != 1:
        t.add(TPUB(encoding=enc, text=word(5) + ' Records'))
    if i % 5 == 2:
        t.add(APIC(encoding=enc, mime='image/jpeg', type=3, desc='', data=JPEG))
    if i % 9 == 4:
        t.add(serato())
    t.save(path, v2_version=version, padding=lambda info: [0, 256, 1024, 4096][i % 4])
)PY";

bool runQuietly(const juce::StringArray& args, juce::String* output = nullptr)
{
    juce::ChildProcess process;
    if (!process.start(args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    const auto text = process.readAllProcessOutput();
    if (output != nullptr)
        *output = text;
    process.waitForProcessToFinish(-1);
    return process.getExitCode() == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

juce::String fromTagLib(const TagLib::String& s)
{
    return juce::String::fromUTF8(s.toCString(true));
}

// The fields TagManager::getTag gives, read by TagLib from the ID3v2 tag.
TrackTagInfo readWithTagLib(const juce::String& path)
{
    TrackTagInfo r;
    TagLib::MPEG::File file(path.toRawUTF8(), false);
    auto* tag = file.ID3v2Tag(false);
    if (tag == nullptr)
        return r;
    auto text = [&](const char* id) {
        const auto frames = tag->frameList(id);
        return frames.isEmpty() ? juce::String() : fromTagLib(frames.front()->toString());
    };
    r.title = text("TIT2");
    r.artist = text("TPE1");
    r.album = text("TALB");
    r.genre = fromTagLib(tag->genre());
    r.year = text("TDRC");
    r.bpm = text("TBPM");
    r.trackNumber = text("TRCK");
    r.key = text("TKEY");
    r.label = text("TPUB");
    for (auto* frame : tag->frameList("COMM"))
        if (auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame); c != nullptr && c->description().isEmpty())
        {
            r.comment = fromTagLib(c->text());
            break;
        }
    const auto pictures = tag->frameList("APIC");
    if (!pictures.isEmpty())
        if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.back()))
            r.picture = juce::MemoryBlock(p->picture().data(), p->picture().size());
    r.fullPath = path;
    return TagManager::clampFields(r);
}

// Names of the fields in which two records differ.
juce::StringArray differences(const TrackTagInfo& a, const TrackTagInfo& b)
{
    juce::StringArray names;
    const std::pair<const char*, std::pair<const juce::String*, const juce::String*>> texts[] = {
        { "title", { &a.title, &b.title } },       { "artist", { &a.artist, &b.artist } },
        { "album", { &a.album, &b.album } },       { "genre", { &a.genre, &b.genre } },
        { "year", { &a.year, &b.year } },          { "bpm", { &a.bpm, &b.bpm } },
        { "comment", { &a.comment, &b.comment } }, { "trackNumber", { &a.trackNumber, &b.trackNumber } },
        { "key", { &a.key, &b.key } },             { "label", { &a.label, &b.label } },
    };
    for (const auto& [name, pair] : texts)
        if (*pair.first != *pair.second)
            names.add(juce::String(name) + ": \"" + *pair.first + "\" / \"" + *pair.second + "\"");
    if (a.picture != b.picture)
        names.add("picture: " + juce::String((int) a.picture.getSize()) + " / " + juce::String((int) b.picture.getSize())
                  + " bytes");
    return names;
}

// Standard output goes to /dev/null while the tag manager reads (it writes
// a trace line per file).
class QuietStdout
{
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout()
    {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }

private:
    int saved = -1;
};
} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("ordane-bench-tags-", "", false);
    if (!folder.createDirectory())
    {
        std::fprintf(stderr, "cannot create %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }
    struct Cleanup
    {
        juce::File folder;
        ~Cleanup() { folder.deleteRecursively(); }
    } cleanup { folder };

    // The files.
    const auto source = folder.getChildFile("source.mp3");
    const auto script = folder.getChildFile("tag.py");
    const auto tracks = folder.getChildFile("tracks");
    tracks.createDirectory();
    script.replaceWithText(tagScript);
    auto start = std::chrono::steady_clock::now();
    juce::String output;
    if (!runQuietly({ "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=0.3", "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0",
                      "-write_xing", "0", "-f", "mp3", source.getFullPathName() },
                    &output)
        || !runQuietly({ "/usr/bin/python3", script.getFullPathName(), source.getFullPathName(),
                         tracks.getFullPathName(), juce::String(count) },
                       &output))
    {
        std::fprintf(stderr, "making the files failed: %s\n", output.toRawUTF8());
        return 1;
    }
    std::vector<juce::String> paths;
    for (const auto& entry : juce::RangedDirectoryIterator(tracks, false, "*.mp3"))
        paths.push_back(entry.getFile().getFullPathName());
    std::sort(paths.begin(), paths.end());
    std::printf("%d tagged MP3 files made in %.1f s\n", (int) paths.size(), secondsSince(start));

    // The timed reads, alternating; the records of the last run are kept.
    std::vector<TrackTagInfo> ours(paths.size()), theirs(paths.size());
    double bestOurs = 1e30, bestTheirs = 1e30;
    for (int run = 0; run < runs; ++run)
    {
        {
            QuietStdout quiet;
            start = std::chrono::steady_clock::now();
            TagManager manager;
            for (size_t i = 0; i < paths.size(); ++i)
                ours[i] = manager.getTag(paths[i]);
            bestOurs = std::min(bestOurs, secondsSince(start));
        }
        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < paths.size(); ++i)
            theirs[i] = readWithTagLib(paths[i]);
        bestTheirs = std::min(bestTheirs, secondsSince(start));
    }

    int withTitle = 0, withPicture = 0, withMarkers = 0;
    for (const auto& r : ours)
    {
        withTitle += r.title.isNotEmpty() ? 1 : 0;
        withPicture += r.picture.getSize() > 0 ? 1 : 0;
        withMarkers += r.seratoMarkers.present ? 1 : 0;
    }
    std::printf("read by the tag manager: %d with a title, %d with a picture, %d with Serato markers\n", withTitle,
                withPicture, withMarkers);

    int mismatched = 0;
    for (size_t i = 0; i < paths.size(); ++i)
    {
        const auto diff = differences(ours[i], theirs[i]);
        if (diff.isEmpty())
            continue;
        if (++mismatched <= 5)
            std::printf("mismatch in %s: %s\n", juce::File(paths[i]).getFileName().toRawUTF8(),
                        diff.joinIntoString("; ").toRawUTF8());
    }

    std::printf("files: %d, best of %d runs\n", (int) paths.size(), runs);
    std::printf("TagManager::getTag: %.3f s (%.1f us per file)\n", bestOurs, 1e6 * bestOurs / (double) paths.size());
    std::printf("TagLib:             %.3f s (%.1f us per file)\n", bestTheirs, 1e6 * bestTheirs / (double) paths.size());
    std::printf("ratio (TagManager / TagLib): %.2f\n", bestOurs / bestTheirs);
    std::printf("files whose fields differ: %d\n", mismatched);
    return 0;
}
