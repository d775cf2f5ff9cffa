// What every tag writer shares when it replaces a file: the temporary copy it
// fills beside the file, whatever the file is called, and the copying into it.
//
// This program puts its own write() and pread() in front of the C library's.
// While `interrupting` is set, every other call to either (standard streams
// aside) is broken off by a signal before it moves a byte, and the others
// move at most a few bytes, as a slow disk or a network folder may.
//
// It also puts its own stat(), access() and fsync() there, so that a test
// can change a file at the moment a writer looks at it: stat() is how a
// writer first looks at the file it replaces, after it has read the tag,
// access() is what it asks next, before it opens the file to copy it, and
// fsync() is how it finishes the copy it then renames over the file.
#include "TagFixtures.h"

#include "track/AiffChunkTag.h"
#include "track/Mp3Tag.h"
#include "track/Mp4Tag.h"
#include "track/TagManager.h"
#include "track/WaveChunkTag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tagtest;

namespace
{
std::atomic<bool> interrupting { false };
std::atomic<long> interruptedCalls { 0 };
std::atomic<long> shortenedCalls { 0 };
constexpr size_t mostBytesPerCall = 7;

// True when this call is to be broken off; otherwise count is cut down.
bool interruptThisCall(int fd, size_t& count)
{
    static std::atomic<long> calls { 0 };
    if (!interrupting.load() || fd <= 2)
        return false;
    if (calls++ % 2 == 0)
    {
        ++interruptedCalls;
        return true;
    }
    if (count > mostBytesPerCall)
    {
        count = mostBytesPerCall;
        ++shortenedCalls;
    }
    return false;
}
} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    using WriteFn = ssize_t (*)(int, const void*, size_t);
    static const auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    if (interruptThisCall(fd, count))
    {
        errno = EINTR;
        return -1;
    }
    return realWrite(fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
    static const auto realPread = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
    if (interruptThisCall(fd, count))
    {
        errno = EINTR;
        return -1;
    }
    return realPread(fd, buffer, count, offset);
}

namespace
{
// When a change armed for a file is made: just before the writer looks at the
// file (its stat()), after it looked and before it opens it (its access()),
// or when its copy is complete and is flushed to disk (its fsync()).
enum class Moment
{
    none,
    looking,
    opening,
    finishing,
};

std::atomic<Moment> armedMoment { Moment::none };
std::string armedPath;
std::function<void()> armedChange;

// Makes the armed change, once, when path is the armed file at that moment.
void changeIfArmed(Moment moment, const char* path)
{
    if (armedMoment.load() != moment || path == nullptr || armedPath != path)
        return;
    armedMoment = Moment::none;
    const auto change = std::move(armedChange);
    armedChange = nullptr;
    change();
}
} // namespace

extern "C" int stat(const char* path, struct stat* info) noexcept
{
    using StatFn = int (*)(const char*, struct stat*);
    static const auto realStat = reinterpret_cast<StatFn>(dlsym(RTLD_NEXT, "stat"));
    changeIfArmed(Moment::looking, path);
    return realStat(path, info);
}

extern "C" int access(const char* path, int mode) noexcept
{
    using AccessFn = int (*)(const char*, int);
    static const auto realAccess = reinterpret_cast<AccessFn>(dlsym(RTLD_NEXT, "access"));
    changeIfArmed(Moment::opening, path);
    return realAccess(path, mode);
}

extern "C" int fsync(int fd)
{
    using FsyncFn = int (*)(int);
    static const auto realFsync = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
    // The copy being flushed is what the armed file is to be replaced with.
    changeIfArmed(Moment::finishing, armedPath.c_str());
    return realFsync(fd);
}

namespace
{
// Every entry of a folder, hidden ones included.
std::vector<std::string> entriesOf(const juce::File& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.getFullPathName().toStdString()))
        names.push_back(entry.path().filename().string());
    return names;
}

// Writes the file directly: juce's replaceWithData goes through a temporary
// file named after it, which a name of the longest length leaves no room for.
bool createFile(const juce::File& file, const juce::MemoryBlock& content)
{
    juce::FileOutputStream out(file);
    return out.openedOk() && out.write(content.getData(), content.getSize()) && (out.flush(), out.getStatus().wasOk());
}

juce::MemoryBlock atom(const char* name, const juce::MemoryBlock& body)
{
    return join({ bigEndian32(uint32_t(body.getSize() + 8)), text(name), body });
}

// The smallest files each writer takes, with the title "Old".
juce::MemoryBlock mp3File()
{
    return join({ tag(3, 0, frame("TIT2", latin1Body("Old")), 64), fakeAudio() });
}

juce::MemoryBlock chunkFile(bool aiff)
{
    auto size = [aiff](uint32_t v) {
        return aiff ? bigEndian32(v) : bytes({ int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24) });
    };
    auto chunk = [&size](const char* id, const juce::MemoryBlock& data) {
        return join({ text(id), size(uint32_t(data.getSize())), data });
    };
    const auto id3 = tag(3, 0, frame("TIT2", latin1Body("Old")), 1);
    const auto body = join({ text(aiff ? "AIFF" : "WAVE"),
                             chunk(aiff ? "COMM" : "fmt ", juce::MemoryBlock(aiff ? 18 : 16, true)),
                             chunk(aiff ? "SSND" : "data", juce::MemoryBlock(64, true)),
                             chunk("ID32", join({ id3, text("IDCH"), size(uint32_t(id3.getSize() + 8)) })) });
    return join({ text(aiff ? "FORM" : "RIFF"), size(uint32_t(body.getSize())), body });
}

juce::MemoryBlock m4aFile()
{
    const auto title = atom("\xA9nam", atom("data", join({ bigEndian32(1), bigEndian32(0), text("Old") })));
    const auto handler =
        atom("hdlr", join({ juce::MemoryBlock(8, true), text("mdirappl"), juce::MemoryBlock(9, true) }));
    const auto meta = atom("meta", join({ bigEndian32(0), handler, atom("ilst", title) }));
    auto brand = text("M4A ");
    brand.append("\0\0\0\0", 4);
    return join({ atom("ftyp", brand), atom("moov", atom("udta", meta)), atom("mdat", juce::MemoryBlock(64, true)) });
}

// A file name of exactly 255 bytes, the longest a name may be, in UTF-8
// characters of three bytes and one of two, ending in the extension (four
// bytes with its dot).
juce::String longestName(const char* extension)
{
    const juce::String name = juce::String::repeatedString(juce::CharPointer_UTF8("\xe6\x9b\xb2"), 83)
                            + juce::String(juce::CharPointer_UTF8("\xc3\xa9")) + extension;
    return name;
}

struct WriterFormat
{
    const char* format;
    const char* extension;
    juce::MemoryBlock content;
};

// Runs `check` for a file of each container the tag writers rewrite, once with
// a title that fits where the old one was and once with one that makes the
// file grow.
void forEachFormatAndTitle(const std::function<void(const WriterFormat&, const juce::String&)>& check)
{
    const WriterFormat formats[] = {
        { "MP3", ".mp3", mp3File() },
        { "WAV", ".wav", chunkFile(false) },
        { "AIFF", ".aif", chunkFile(true) },
        { "M4A", ".m4a", m4aFile() },
    };
    for (const auto& f : formats)
    {
        for (const juce::String& title : { juce::String("New"), juce::String::repeatedString("Longer title ", 15) })
        {
            SCOPED_TRACE(juce::String(f.format) + ", title of " + juce::String(title.length()) + " characters");
            check(f, title);
        }
    }
}
} // namespace

// A track whose name is as long as a name can be gets its tag like any other:
// the temporary file each writer fills beside it has a short name of its own,
// and none is left behind. Both a tag that fits where the old one was and one
// that makes the file grow.
TEST(TagFileWrite, TracksWithTheLongestNamesAreWritten)
{
    TagManager manager;
    forEachFormatAndTitle([&](const WriterFormat& f, const juce::String& title) {
        TempFolder temp;
        const auto file = temp.file(longestName(f.extension));
        ASSERT_EQ(file.getFileName().getNumBytesAsUTF8(), 255u);
        ASSERT_TRUE(createFile(file, f.content));
        ASSERT_EQ(manager.getTag(file.getFullPathName()).title, "Old");

        EXPECT_TRUE(writeTitle(file, title));
        EXPECT_EQ(manager.getTag(file.getFullPathName()).title, title);
        EXPECT_EQ(entriesOf(temp.get()), std::vector<std::string> { file.getFileName().toStdString() });
    });
}

// Interrupted and partial reads and writes are carried on until every byte
// is across: a write made that way leaves the same bytes as one that went
// through in one piece, for every writer, both when the tag fits where the
// old one was and when the file grows.
TEST(TagFileWrite, InterruptedAndPartialCopiesGiveTheSameFile)
{
    TagManager manager;
    forEachFormatAndTitle([&](const WriterFormat& f, const juce::String& title) {
        TempFolder temp;
        const auto plain = temp.file(juce::String("plain") + f.extension);
        const auto interrupted = temp.file(juce::String("interrupted") + f.extension);
        ASSERT_TRUE(createFile(plain, f.content));
        ASSERT_TRUE(createFile(interrupted, f.content));
        ASSERT_TRUE(writeTitle(plain, title));

        interruptedCalls = 0;
        shortenedCalls = 0;
        interrupting = true;
        const bool written = writeTitle(interrupted, title);
        interrupting = false;
        EXPECT_GT(interruptedCalls.load(), 0);
        EXPECT_GT(shortenedCalls.load(), 0);

        EXPECT_TRUE(written);
        EXPECT_TRUE(readFile(interrupted) == readFile(plain)) << "the files differ";
        EXPECT_EQ(manager.getTag(interrupted.getFullPathName()).title, title);
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 2) << "temporary file left";
    });
}

namespace
{
// The writer the tag manager picks for the extension, asked directly so that
// nothing but the writer looks at the file.
std::unique_ptr<ATagReadWriter> writerFor(const char* extension)
{
    const juce::String e(extension);
    if (e == ".mp3")
        return std::make_unique<Mp3Tag>();
    if (e == ".wav")
        return std::make_unique<WaveChunkTag>();
    if (e == ".aif")
        return std::make_unique<AiffChunkTag>();
    return std::make_unique<Mp4Tag>();
}

// What is at path, told apart well enough to see that nothing changed it: a
// missing entry, a folder, a link and where it points, or a file's bytes.
std::string stateOf(const juce::File& file)
{
    const std::string path = file.getFullPathName().toStdString();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "missing";
    if (S_ISLNK(info.st_mode))
        return "link to " + std::filesystem::read_symlink(path).string();
    if (S_ISDIR(info.st_mode))
        return "folder";
    const auto content = readFile(file);
    const std::string bytes(static_cast<const char*>(content.getData()), content.getSize());
    return "file of " + std::to_string(bytes.size()) + " bytes, hash "
         + std::to_string(std::hash<std::string> {}(bytes));
}

struct FileChange
{
    const char* name;
    std::function<void(const juce::File&)> apply;
};

const FileChange fileChanges[] = {
    { "bytes added at its end",
      [](const juce::File& f) { ASSERT_TRUE(f.appendData(juce::MemoryBlock(16, true).getData(), 16)); } },
    { "cut short",
      [](const juce::File& f) { ASSERT_EQ(::truncate(f.getFullPathName().toRawUTF8(), f.getSize() - 16), 0); } },
    { "removed", [](const juce::File& f) { ASSERT_TRUE(f.deleteFile()); } },
    { "replaced by a folder", [](const juce::File& f) { ASSERT_TRUE(f.deleteFile() && f.createDirectory()); } },
    { "replaced by a link to nothing",
      [](const juce::File& f) {
          ASSERT_TRUE(f.deleteFile());
          ASSERT_EQ(::symlink("nothing-here", f.getFullPathName().toRawUTF8()), 0);
      } },
};

// A file that changes after the writer read its tag and before it replaces
// it is not replaced: the writer's new file was made from what is no longer
// there. For each writer and each change, at the given moment, the write
// fails, the path holds what the change left and no temporary file stays.
void checkChangesAt(Moment moment)
{
    forEachFormatAndTitle([&](const WriterFormat& f, const juce::String& title) {
        for (const auto& change : fileChanges)
        {
            SCOPED_TRACE(change.name);
            TempFolder temp;
            const auto file = temp.file(juce::String("track") + f.extension);
            ASSERT_TRUE(createFile(file, f.content));

            std::string left;
            armedPath = file.getFullPathName().toStdString();
            armedChange = [&] {
                change.apply(file);
                left = stateOf(file);
            };
            armedMoment = moment;
            const auto c = titleChange(title);
            const bool written = writerFor(f.extension)->write(file, c.record, c.flags);
            const bool changed = armedMoment.load() == Moment::none;
            armedMoment = Moment::none;
            armedChange = nullptr;

            ASSERT_TRUE(changed) << "the writer never got to that moment";
            EXPECT_FALSE(written);
            EXPECT_EQ(stateOf(file), left);
            for (const auto& name : entriesOf(temp.get()))
                EXPECT_EQ(name, file.getFileName().toStdString()) << "left behind";
        }
    });
}
} // namespace

TEST(TagFileWrite, AFileChangedAfterItsTagWasReadIsNotReplaced)
{
    checkChangesAt(Moment::looking);
}

TEST(TagFileWrite, AFileChangedAfterTheWriterLookedAtItIsNotReplaced)
{
    checkChangesAt(Moment::opening);
}

TEST(TagFileWrite, AFileChangedWhileItsCopyWasMadeIsNotReplaced)
{
    checkChangesAt(Moment::finishing);
}

// The file that replaces a track keeps the track's owner, group and
// permission bits: a track of another user (or of a shared group) does not
// become the writer's, nor lose the access its group had. Only the superuser
// may hand a file to another owner, so only it can make such a track here.
TEST(TagFileWrite, AReplacedTrackKeepsItsOwnerGroupAndPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can give a file another owner";
    constexpr uid_t owner = 4321;
    constexpr gid_t group = 8765;
    forEachFormatAndTitle([&](const WriterFormat& f, const juce::String& title) {
        TempFolder temp;
        const auto file = temp.file(juce::String("track") + f.extension);
        ASSERT_TRUE(createFile(file, f.content));
        const std::string path = file.getFullPathName().toStdString();
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

        ASSERT_TRUE(writeTitle(file, title));
        EXPECT_EQ(TagManager().getTag(file.getFullPathName()).title, title);
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, owner);
        EXPECT_EQ(info.st_gid, group);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    });
}
