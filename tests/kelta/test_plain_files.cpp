// KELTA's plain-file driver: the f_ functions over real files in a
// temporary folder.
#include "kelta.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Drives the f_ file functions over real files and checks their effects mostly through standard
// streams and std::filesystem, so a fault in the driver can't hide itself. The fixture gives each
// test its own empty folder under the system's temporary one and deletes it afterwards. A test
// typically lays down files with makeFile, passes p() paths to the driver, and compares return
// values, the position and what contents() reads back. Several tests run a table of steps on one
// descriptor or folder, where a row depends on the rows before it, so their order matters.
class PlainFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name together keep runs at the same time, and tests within
        // one run, out of each other's folders.
        root = fs::path(::testing::TempDir()) /
               ("kelta_plain_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and process ids get reused, so a folder of
        // this name may already exist with old files in it.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override
    {
        // With an error code the removal reports failure without throwing, so a failed cleanup
        // doesn't fail the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Returns a temporary string: its c_str() is valid only until the end of the full expression,
    // so pass it straight into the call, as the tests do.
    std::string p(const std::string& name) const { return (root / name).string(); }

    // Byte i holds i modulo 256, so in a small file the value read tells the offset it came from.
    void makeFile(const std::string& name, size_t size) const
    {
        std::ofstream out(root / name, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
    }

    // A file that can't be opened gives an empty string, the same as an empty file.
    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path root;
};

TEST_F(PlainFilesTest, SeekUsesTheDriversOriginOrder)
{
    makeFile("f.bin", 100);
    const int fd = f_open(p("f.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f_get_size(fd), 100);

    // Steps applied in order: {offset, whence, expected position}.
    struct Step { long offset; int whence; long expected; } steps[] = {
        {0, 1, 0},     // from the start
        {10, 1, 10},
        {5, 0, 15},    // from the current position
        {-3, 0, 12},
        {0, 2, 100},   // from the end: the size
        {-10, 2, 90},
        {0, 0, 90},
        {-1, 1, -1},   // before the start fails
        {0, 0, 90},    // and leaves the position alone
        {0, 99, -1},   // an unknown origin fails
        {0, 3, -1},    // (3 and 4 would seek to data and holes here)
        {0, 4, -1},
        {0, 0, 90},    // and leaves the position alone
    };
    // The rows share one descriptor and its position. For example, 10 from the start, then 5 from
    // the current position gives 15, then -3 gives 12. Inserting or reordering rows changes the
    // expected values of the relative ones after them.
    for (const auto& s : steps)
    {
        SCOPED_TRACE(std::to_string(s.offset) + "," + std::to_string(s.whence));
        EXPECT_EQ(f_seek(fd, s.offset, s.whence), s.expected);
    }

    // Reading and writing happen at the position seek set.
    unsigned char b[4] = {};
    // makeFile stored each offset as its value, so four bytes read from 42 must be 42 to 45.
    ASSERT_EQ(f_seek(fd, 42, 1), 42);
    ASSERT_EQ(f_read(fd, b, 4), 4);
    EXPECT_EQ(b[0], 42);
    EXPECT_EQ(b[3], 45);
    ASSERT_EQ(f_seek(fd, 0, 2), 100);
    // Reading at the end is no error: it returns 0, not -1.
    EXPECT_EQ(f_read(fd, b, 4), 0);
    // Seeking past the end is allowed and doesn't grow the file by itself; the one byte written at
    // 199 makes the size 200.
    ASSERT_EQ(f_seek(fd, 199, 1), 199);
    ASSERT_EQ(f_write(fd, "z", 1, 0), 1);
    EXPECT_EQ(f_get_size(fd), 200);
    EXPECT_EQ(f_close(fd), 0);
}

TEST_F(PlainFilesTest, CreateOpensWithoutTruncating)
{
    makeFile("old.bin", 100);
    const int fd = f_create(p("old.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f_get_size(fd), 100);
    // Moving to the end makes the write append: 100 old bytes plus 4 give the 104 checked below,
    // and byte 99 shows that the old contents survived.
    ASSERT_EQ(f_seek(fd, 0, 2), 100);
    ASSERT_EQ(f_write(fd, "tail", 4, 0), 4);
    f_close(fd);
    const std::string c = contents(root / "old.bin");
    ASSERT_EQ(c.size(), 104u);
    EXPECT_EQ(c[99], char(99));
    EXPECT_EQ(c.substr(100), "tail");

    // A missing file is created empty, readable and writable.
    const int nfd = f_create(p("new.bin").c_str(), 19);
    ASSERT_GE(nfd, 0);
    EXPECT_EQ(f_get_size(nfd), 0);
    ASSERT_EQ(f_write(nfd, "abc", 3, 1), 3);
    // The write left the position after its three bytes, so it has to go back to the start before
    // they can be read.
    ASSERT_EQ(f_seek(nfd, 0, 1), 0);
    char back[3];
    ASSERT_EQ(f_read(nfd, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    f_close(nfd);
    EXPECT_TRUE(fs::is_regular_file(root / "new.bin"));
}

TEST_F(PlainFilesTest, PathAndFolderFunctions)
{
    makeFile("file.bin", 3);
    fs::create_directories(root / "full");
    makeFile("full/inside", 1);

    // The cases run in order and build on each other: "made" is created, refused a second time,
    // found, removed and then missing, and "file.bin" has to outlast the rows that need it.
    // Descriptor numbers aren't predictable, so the open and create rows reduce success to 1.
    struct Case { const char* label; int (*call)(const std::string&); std::string arg; int expected; } cases[] = {
        {"open missing file", [](const std::string& s) { return f_open(s.c_str(), 19) >= 0 ? 1 : -1; }, p("missing"), -1},
        {"create in missing folder", [](const std::string& s) { return f_create(s.c_str(), 19) >= 0 ? 1 : -1; }, p("nope/x"), -1},
        {"mkdir new", [](const std::string& s) { return f_mkdir(s.c_str()); }, p("made"), 0},
        {"mkdir existing", [](const std::string& s) { return f_mkdir(s.c_str()); }, p("made"), -1},
        {"mkdir over a file", [](const std::string& s) { return f_mkdir(s.c_str()); }, p("file.bin"), -1},
        {"exists folder", [](const std::string& s) { return f_is_exist(s.c_str()); }, p("made"), 1},
        {"exists file", [](const std::string& s) { return f_is_exist(s.c_str()); }, p("file.bin"), 1},
        {"exists missing", [](const std::string& s) { return f_is_exist(s.c_str()); }, p("missing"), 0},
        {"rmdir non-empty", [](const std::string& s) { return f_rmdir(s.c_str()); }, p("full"), -1},
        {"rmdir empty", [](const std::string& s) { return f_rmdir(s.c_str()); }, p("made"), 0},
        {"rmdir gone", [](const std::string& s) { return f_rmdir(s.c_str()); }, p("made"), -1},
        {"exists after rmdir", [](const std::string& s) { return f_is_exist(s.c_str()); }, p("made"), 0},
        {"remove file", [](const std::string& s) { return f_remove(s.c_str()); }, p("file.bin"), 0},
        {"remove missing", [](const std::string& s) { return f_remove(s.c_str()); }, p("file.bin"), -1},
        {"mkdir to remove", [](const std::string& s) { return f_mkdir(s.c_str()); }, p("kept"), 0},
        {"remove a folder", [](const std::string& s) { return f_remove(s.c_str()); }, p("kept"), -1},
        {"folder still there", [](const std::string& s) { return f_is_exist(s.c_str()); }, p("kept"), 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(c.arg), c.expected);
    }
    // The refused rmdir must have left the folder's contents alone. Both results are checked
    // without going through f_is_exist.
    EXPECT_TRUE(fs::exists(root / "full" / "inside"));
    EXPECT_FALSE(fs::exists(root / "file.bin"));

    EXPECT_EQ(f_close(-1), -1);
    EXPECT_EQ(f_open(nullptr, 19), -1);
    // A null path counts as not existing and gives 0, where f_open reports -1.
    EXPECT_EQ(f_is_exist(nullptr), 0);
    EXPECT_EQ(f_get_size(-1), -1);
}

TEST_F(PlainFilesTest, BackslashSeparatedPathsWork)
{
    // On a POSIX system a backslash is an ordinary character in a name. Without translation, the
    // mkdir below would make one entry with a backslash in its name beside the root folder, which
    // the is_directory check would catch.
    const std::string base = root.string();
    ASSERT_EQ(f_mkdir((base + "\\sub").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "sub"));
    ASSERT_EQ(f_mkdir((base + "\\sub\\\\deeper\\").c_str()), 0);  // doubled and trailing separators
    EXPECT_TRUE(fs::is_directory(root / "sub" / "deeper"));

    const int fd = f_create((base + "\\sub\\deeper\\0.qdx").c_str(), 19);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(f_write(fd, "qdx", 3, 0), 3);
    f_close(fd);
    EXPECT_EQ(contents(root / "sub" / "deeper" / "0.qdx"), "qdx");

    // The form the database library builds: a "/" folder path, "\", the file.
    EXPECT_EQ(f_is_exist((base + "/sub/deeper\\0.qdx").c_str()), 1);
    const int rfd = f_open((base + "/sub//deeper\\0.qdx").c_str(), 19);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(f_get_size(rfd), 3);
    f_close(rfd);
    // The file goes first because f_rmdir refuses a folder that isn't empty.
    EXPECT_EQ(f_remove((base + "\\sub\\deeper\\0.qdx").c_str()), 0);
    EXPECT_EQ(f_rmdir((base + "\\sub\\deeper").c_str()), 0);
    EXPECT_FALSE(fs::exists(root / "sub" / "deeper"));
}

// Large writes (which start their writing back at once) land where the
// position says, leave the position after them, and read back whole, with
// and without a commit, also over older contents and past the end.
TEST_F(PlainFilesTest, LargeWritesLandAtThePositionAndMoveIt)
{
    const int fd = f_create(p("large.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    // An in-memory model of the file, 3 MiB of zeros. The zeros also stand for the gap that no
    // case writes: the second ends at 4096 + 1048583 = 1052679 and the third starts at 2097052,
    // and such a hole reads back as zeros.
    std::string expected(3 << 20, '\0');
    struct Case
    {
        long at;
        int size;
        int sync;
        char fill;
    };
    const Case cases[] = {
        {0, 1 << 20, 0, 'a'},         // large, no commit
        {4096, (1 << 20) + 7, 0, 'b'}, // over older contents, odd size
        {(2 << 20) - 100, 1 << 20, 1, 'c'}, // past the end, with a commit
        {100, (256 << 10) - 1, 0, 'd'}, // just below the large size
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fill);
        const std::string data(static_cast<size_t>(c.size), c.fill);
        ASSERT_EQ(f_seek(fd, c.at, 1), c.at);
        ASSERT_EQ(f_write(fd, data.data(), c.size, c.sync), c.size);
        // Seeking by 0 from the current position reports it without moving it.
        EXPECT_EQ(f_seek(fd, 0, 0), c.at + c.size);
        expected.replace(static_cast<size_t>(c.at), data.size(), data);
    }
    // The third case reaches furthest, to 2097052 + 1048576 = 3145628, so the model loses its last
    // 100 bytes to match the file's size.
    expected.resize(static_cast<size_t>((2 << 20) - 100 + (1 << 20)));
    f_close(fd);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(contents(root / "large.bin") == expected);
}

TEST_F(PlainFilesTest, WriteReturnsWhatWasWrittenWithOrWithoutSync)
{
    const int fd = f_create(p("w.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    const std::string data(5000, 'd');
    // The 7 shows that any non-zero sync value is accepted, not just 1.
    for (int sync : {0, 1, 7})
    {
        SCOPED_TRACE(sync);
        // Going back to the start makes each round overwrite the last; otherwise the size would
        // grow to 10000 in the second round.
        ASSERT_EQ(f_seek(fd, 0, 1), 0);
        EXPECT_EQ(f_write(fd, data.data(), static_cast<int>(data.size()), sync), 5000);
        EXPECT_EQ(f_get_size(fd), 5000);
    }
    EXPECT_EQ(f_write(fd, data.data(), 0, 1), 0);
    EXPECT_EQ(f_write(fd, data.data(), -1, 1), -1);
    EXPECT_EQ(f_write(-1, data.data(), 10, 1), -1);
    EXPECT_EQ(f_read(fd, nullptr, 10), -1);
    f_close(fd);
    EXPECT_EQ(contents(root / "w.bin"), data);
}

// A request for no bytes needs no buffer: it succeeds with 0 and leaves the
// file and the position alone. A missing buffer for some bytes, or a negative
// count, fails.
TEST_F(PlainFilesTest, BufferIsNeededOnlyForSomeBytes)
{
    makeFile("b.bin", 10);
    const int fd = f_open(p("b.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    // A position in the middle of the file, so that a move in either direction shows up in the
    // check after each case.
    ASSERT_EQ(f_seek(fd, 4, 1), 4);
    char buffer[4] = {};
    struct Case
    {
        const char* what;
        bool read;
        bool withBuffer;
        int count;
        int expected;
    };
    const Case cases[] = {
        {"read nothing into no buffer", true, false, 0, 0},
        {"read nothing into a buffer", true, true, 0, 0},
        {"read bytes into no buffer", true, false, 1, -1},
        {"read a negative count", true, true, -1, -1},
        {"write nothing from no buffer", false, false, 0, 0},
        {"write bytes from no buffer", false, false, 1, -1},
        {"write a negative count", false, true, -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The rows that pass the buffer ask for 0 or -1 bytes, so its size of 4 is never put to
        // use.
        void* b = c.withBuffer ? buffer : nullptr;
        EXPECT_EQ(c.read ? f_read(fd, b, c.count) : f_write(fd, b, c.count, 1), c.expected);
        EXPECT_EQ(f_seek(fd, 0, 0), 4);
    }
    f_close(fd);
    EXPECT_EQ(contents(root / "b.bin").size(), 10u);
}

TEST_F(PlainFilesTest, FailedCommitFailsTheWrite)
{
    // Descriptors the system writes to but cannot commit (EINVAL from the
    // commit): a write asked to commit must not report the bytes as written.
    int pipeEnds[2];
    // The read end stays open until the cases are done, since writing to a pipe without a reader
    // raises SIGPIPE. Nobody reads, but 64 bytes a case fit in the pipe's own buffer, so the
    // writes don't block.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int devNull = f_open("/dev/null", 19);
    ASSERT_GE(devNull, 0);
    struct Case
    {
        const char* what;
        int fd;
        int sync;
        int expected;
    };
    const Case cases[] = {
        {"pipe, no commit", pipeEnds[1], 0, 64},
        {"pipe, commit", pipeEnds[1], 1, -1},
        {"device, no commit", devNull, 0, 64},
        {"device, commit", devNull, 1, -1},
        {"device, any non-zero sync", devNull, 7, -1},
    };
    const std::string data(64, 'x');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f_write(c.fd, data.data(), 64, c.sync), c.expected);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    f_close(devNull);
}

TEST_F(PlainFilesTest, ShortWriteIsReturnedWithoutRetry)
{
    // A file-size limit makes the system write only part of the bytes.
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The soft limit can't be set above the hard one, so a very low hard limit leaves no room for
    // this test.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4096) GTEST_SKIP() << "file size limit too low";
    struct sigaction ignore{}, previous{};
    // By default SIGXFSZ ends the process. Once it is ignored, a write at the limit fails with an
    // error instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);

    const int fd = f_create(p("short.bin").c_str(), 19);
    ASSERT_GE(fd, 0);
    // Only the soft limit is lowered. An unprivileged process can't raise its hard limit again, so
    // lowering that would last for the rest of the run.
    struct rlimit limited = old;
    limited.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string data(3000, 's');
    // Only 1000 of the 3000 bytes fit, and that count is the result. The next write starts at
    // 1000, where not one byte fits, so it returns -1.
    const int shortWrite = f_write(fd, data.data(), 3000, 1);
    const int atLimit = f_write(fd, data.data(), 10, 1);
    // The limit covers every file the process writes, a test report included. The results are
    // therefore kept in variables and checked only after the limit and the signal handler are
    // restored.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(shortWrite, 1000);
    EXPECT_EQ(atLimit, -1);
    EXPECT_EQ(f_get_size(fd), 1000);
    f_close(fd);
}
} // namespace
