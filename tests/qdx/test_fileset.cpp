// The file set of a workspace over KELTA's plain-file driver: file names,
// headers, the control record in file 0 and block offsets, checked byte by
// byte on disk.
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "tuning.h"

#include "kelta.h"
#include "support/QdxTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace
{
// Every test starts with this value in the error record. Finding it there after a successful call
// shows that success records no error, and finding another code after a failing call shows that
// the call itself set it.
constexpr int kSentinel = 4242;

// Counts the sync flags of every write that reaches the plain-file driver.
int syncedWrites = 0;
int unsyncedWrites = 0;
int countingWrite(int fd, const void* buffer, int count, int sync)
{
    // The conditional picks the counter itself, not a copy of its value, because both arms are
    // plain int variables. The increment therefore lands in one of the two globals, and the write
    // is still passed on.
    ++(sync ? syncedWrites : unsyncedWrites);
    return f_write(fd, buffer, count, sync);
}

// Fails every 8-byte write (the header of a new data file) while set.
bool failHeaderWrites = false;
int headerFailingWrite(int fd, const void* buffer, int count, int sync)
{
    // The size is the sole test here, so the flag must be raised just around the call under study.
    // Otherwise it would also hit any other write of 8 bytes. Nothing reaches the disk on this
    // path, and the file set reports the -1 as code 5.
    if (failHeaderWrites && count == 8) return -1;
    return f_write(fd, buffer, count, sync);
}

// Fails the next write of the 36-byte file table of file 0 while set.
bool failTableWrite = false;
int tableFailingWrite(int fd, const void* buffer, int count, int sync)
{
    // 36 bytes is the stretch from offset 76 to 112 of file 0: a 2-byte file count, 2 bytes of
    // padding and 16 kinds of 2 bytes each.
    if (failTableWrite && count == 36)
    {
        // The flag clears itself before failing, so exactly one table write is lost. Whatever the
        // file set does next to undo the growth, and the retry in the test, goes through normally.
        failTableWrite = false;
        return -1;
    }
    return f_write(fd, buffer, count, sync);
}

Bytes readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. A file that cannot be opened gives an empty vector, so a comparison
    // with expected bytes fails instead of throwing.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes readAt(const fs::path& p, long offset, size_t count)
{
    std::ifstream in(p, std::ios::binary);
    in.seekg(offset);
    Bytes out(count);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    // Shrinks the result to what was really read. Without it, a read past the end of the file
    // would come back padded with zeros and could match an expected block of zeros.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void writeAt(const fs::path& p, long offset, const Bytes& bytes)
{
    // Opening for both input and output keeps the existing content and does not create a missing
    // file, so only the given bytes change and the file keeps its length unless the write runs
    // past the end.
    std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
// 24 would not fit in a signed int.
uint32_t le32(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24); }
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The 8 bytes at the start of a data file are four little-endian 16-bit fields: magic, kind,
// format 2, and the ordinal of the file within its kind. The ordinal counts from 1 and is not the
// file number, so the first file of a second kind has ordinal 1 again.
Bytes header(int kind, int ordinal)
{
    return {0x35, 0x35, uint8_t(kind), 0, 2, 0, uint8_t(ordinal), 0};
}

Bytes pattern(int size, uint8_t seed)
{
    Bytes b(static_cast<size_t>(size));
    // The bytes step by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. Two different seeds
    // differ at every position, which exposes a block stored in another block's slot.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

class FileSetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qdx::reset_tuning_table();
        FileDriverEntry e = qdxtest::makeFioDriver();
        // The driver must be registered before any file set is created, since the file set calls
        // take a driver index. Tests that need a failing or counting write register a changed
        // entry over this one and keep using the same index.
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
        driver = qdx::driver_find("fio");
        // The process id and the test name make the folder unique, so tests running in parallel do
        // not share a workspace. Leftovers from an earlier run with the same id are removed next.
        root = fs::path(::testing::TempDir()) /
               ("qdx_fileset_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Set last, so that nothing recorded during the setup above can hide the value the tests
        // look for.
        qdx::set_error(kSentinel);
    }

    void TearDown() override
    {
        qdx::drivers_clear();
        qdx::reset_tuning_table();
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not turn a passing test into a failure.
        fs::remove_all(root, ec);
    }

    // Small files: 4096-byte blocks and 8 MB files give c = 2047.
    void smallFiles(int blockSize = 4096, int fileMb = 8)
    {
        // 8 MB in 4096-byte blocks is 8 * 1048576 / 4096 = 2048 slots. Slot 0 holds the file
        // header, which leaves 2047 for blocks. Both values go into the tuning table, so this must
        // run before fileset_create.
        qdx::set_tuning_value(qdx::KVT_BLK_SIZE, blockSize);
        qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, fileMb);
    }

    // Names the folder without making it; fileset_create does that. Tests that start from an
    // existing folder make it themselves.
    fs::path ws(const char* name = "ws") const { return root / name; }
    // Joins with the platform's separator, while fileset_file_name puts a backslash before the
    // number. The tests find the files at these paths, so the backslash has to act as a folder
    // separator by the time a file is opened.
    static fs::path file(const fs::path& folder, int n) { return folder / (std::to_string(n) + ".qdx"); }

    fs::path root;
    int driver = -1;
};

TEST_F(FileSetTest, FileNamesUseBackslashAndFileNumber)
{
    char name[64];
    ASSERT_TRUE(qdx::fileset_file_name("C:\\db\\ws", 0, name, sizeof(name)));
    EXPECT_STREQ(name, "C:\\db\\ws\\0.qdx");
    ASSERT_TRUE(qdx::fileset_file_name("/tmp/ws", 15, name, sizeof(name)));
    EXPECT_STREQ(name, "/tmp/ws\\15.qdx");
    // The name has 14 characters: 7 for the folder, 1 backslash and 6 for the file. With the
    // closing zero it needs 15 bytes, so a buffer of 14 is one short and the call must refuse
    // instead of cutting the name.
    EXPECT_FALSE(qdx::fileset_file_name("/tmp/ws", 15, name, 14));  // would not fit
}

TEST_F(FileSetTest, CreationWritesFileZeroByteForByte)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    EXPECT_EQ(qdx::fileset_blocks_per_file(set), 2047);
    qdx::fileset_close(set);

    // The 184 bytes are the 8-byte header, the settings up to offset 44, a 32-byte name, the
    // 36-byte file table and six 12-byte allocation records from offset 112. Starting from zeros
    // also checks that unused fields are written as zero.
    Bytes expected(184, 0);
    const Bytes h = header(0, 1);
    std::copy(h.begin(), h.end(), expected.begin());
    expected[8] = 0x00; expected[9] = 0x10;                           // block size 4096
    expected[10] = 16;                                                 // maximum file count
    expected[12] = 0xFF; expected[13] = 0x07;                          // 2047 blocks per file
    std::memcpy(expected.data() + 44, "ws", 2);                        // folder name
    expected[76] = 1;                                                  // one data file, kind[0] = SDB
    EXPECT_EQ(readFile(file(ws(), 0)), expected);
    // A kind other than the first gets its file when its first block is written, so a new
    // workspace without limits consists of file 0 alone.
    EXPECT_FALSE(fs::exists(file(ws(), 1)));
    EXPECT_EQ(qdx::last_error(), kSentinel);
}

TEST_F(FileSetTest, BlocksPerFileFollowsBlockAndFileSize)
{
    // The expected count is the file size divided by the block size, less one slot for the header.
    // For 32768-byte blocks and 8 MB that is 256 - 1 = 255; for 4096-byte blocks and 2000 MB it is
    // 512000 - 1 = 511999.
    struct Case { int blockSize; int fileMb; int c; } cases[] = {
        {4096, 8, 2047}, {16384, 512, 32767}, {32768, 8, 255}, {8192, 2000, 255999}, {4096, 2000, 511999},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.blockSize) + "/" + std::to_string(c.fileMb));
        smallFiles(c.blockSize, c.fileMb);
        const std::string path = (root / ("c" + std::to_string(c.blockSize) + "_" + std::to_string(c.fileMb))).string();
        qdx::FileSet* set = qdx::fileset_create(path.c_str(), driver);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(qdx::fileset_blocks_per_file(set), c.c);
        EXPECT_EQ(qdx::fileset_block_size(set), c.blockSize);
        qdx::fileset_close(set);
        set = qdx::fileset_open(path.c_str(), driver);
        ASSERT_NE(set, nullptr) << qdx::last_error();
        EXPECT_EQ(qdx::fileset_blocks_per_file(set), c.c);
        qdx::fileset_close(set);
        const Bytes f0 = readFile(fs::path(path) / "0.qdx");
        // The block size is stored in 16 bits and must be read as unsigned: 32768 has the top bit
        // set and would come back negative from a signed field.
        EXPECT_EQ(le16(f0, 8), c.blockSize);
        EXPECT_EQ(le32(f0, 12), uint32_t(c.c));
    }
}

TEST_F(FileSetTest, BlocksMapToFileOrdinalAndOffset)
{
    smallFiles();  // c = 2047
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 1), b = pattern(4096, 2), s = pattern(4096, 3);
    // Blocks count from 1. The ordinal is (block - 1) / 2047 + 1 and the slot is (block - 1) %
    // 2047 + 1, so block 2047 gives ordinal 1 and slot 2047, while block 2048 gives ordinal 2 and
    // slot 1. These two writes sit on both sides of that edge.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2047, a.data()), 0);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, b.data()), 0);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::SDB, 1, s.data()), 0);
    EXPECT_EQ(qdx::fileset_kind_file_count(set, qdx::IDB), 2);
    EXPECT_EQ(qdx::fileset_kind_file_count(set, qdx::SDB), 1);  // the first kind counts its files too
    EXPECT_EQ(qdx::fileset_kind_file_count(set, qdx::PDB), 0);
    // A file number is global to the workspace and an ordinal is local to a kind. They agree here
    // only because IDB is the first kind to grow after file 0.
    EXPECT_EQ(qdx::fileset_file_number(set, qdx::IDB, 1), 1);
    EXPECT_EQ(qdx::fileset_file_number(set, qdx::IDB, 2), 2);
    // Ordinals the kind has no file for.
    EXPECT_EQ(qdx::fileset_file_number(set, qdx::IDB, 0), -1);
    EXPECT_EQ(qdx::fileset_file_number(set, qdx::IDB, 3), -1);
    EXPECT_EQ(qdx::fileset_file_number(set, qdx::PDB, 1), -1);
    // No kind outside the six, and no set, has files to count or number.
    for (const int kind : {-1, int(qdx::BLOCK_KIND_COUNT)})
    {
        EXPECT_EQ(qdx::fileset_kind_file_count(set, kind), 0) << kind;
        EXPECT_EQ(qdx::fileset_file_number(set, kind, 1), -1) << kind;
    }
    EXPECT_EQ(qdx::fileset_kind_file_count(nullptr, qdx::IDB), 0);
    EXPECT_EQ(qdx::fileset_file_number(nullptr, qdx::IDB, 1), -1);
    qdx::fileset_close(set);

    // Block 2047 is the last slot of the first IDB file, block 2048 the first
    // slot after the header of the second.
    EXPECT_EQ(readAt(file(ws(), 1), 2047L * 4096, 4096), a);
    EXPECT_EQ(readAt(file(ws(), 2), 4096, 4096), b);
    EXPECT_EQ(readAt(file(ws(), 1), 0, 8), header(1, 1));
    EXPECT_EQ(readAt(file(ws(), 2), 0, 8), header(1, 2));
    // The first IDB file has its full length; the newest ends at its last block.
    EXPECT_EQ(fs::file_size(file(ws(), 1)), 2048u * 4096);
    EXPECT_EQ(fs::file_size(file(ws(), 2)), 2u * 4096);
    // SDB block 1 follows the control record's slot in file 0, which is intact.
    const Bytes f0 = readFile(file(ws(), 0));
    // Slot 0 of file 0 holds the header and the control record together, so SDB block 1 starts at
    // offset 4096 like the first block of any other file. Writing it must leave the 184 bytes
    // before it alone.
    EXPECT_EQ(Bytes(f0.begin() + 4096, f0.begin() + 8192), s);
    EXPECT_EQ(le16(f0, 76), 3);           // three data files
    // The kind table starts at offset 80 with 2 bytes per file number, so the entry of file n is
    // at 80 + 2 * n.
    EXPECT_EQ(le16(f0, 80 + 2 * 1), 1);   // files 1 and 2 are IDB
    EXPECT_EQ(le16(f0, 80 + 2 * 2), 1);

    // Read back through a new open.
    set = qdx::fileset_open(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    Bytes got(4096);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2047, got.data()), 0);
    EXPECT_EQ(got, a);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2048, got.data()), 0);
    EXPECT_EQ(got, b);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::SDB, 1, got.data()), 0);
    EXPECT_EQ(got, s);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, GrowingAKindPresizesEveryFileButTheNewest)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 9);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::ODB, 1, a.data()), 0);        // file 1, short
    EXPECT_EQ(fs::file_size(file(ws(), 1)), 2u * 4096);
    // Block 3 * 2047 + 5 falls in ordinal 4, slot 5. This single write has to lengthen file 1,
    // create files 2 and 3 at full size, and create file 4, which then ends after slot 5.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::ODB, 3 * 2047 + 5, a.data()), 0);  // ordinal 4
    qdx::fileset_close(set);

    for (int n = 1; n <= 3; ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(fs::file_size(file(ws(), n)), 2048u * 4096);
        EXPECT_EQ(readAt(file(ws(), n), 0, 8), header(2, n));
    }
    // Slots 0 to 5 are six blocks. Only the newest file of a kind may be short.
    EXPECT_EQ(fs::file_size(file(ws(), 4)), 6u * 4096);
    EXPECT_EQ(readAt(file(ws(), 4), 5 * 4096, 4096), a);
    EXPECT_EQ(readAt(file(ws(), 1), 4096, 4096), a);  // block 1 survived the pre-sizing
}

TEST_F(FileSetTest, LimitModePresizesEachLimitedKind)
{
    qdx::set_tuning_value(qdx::KVT_BLK_SIZE, 4096);
    // The large file size keeps the limits apart from the file length: a file could hold 512 * 256
    // - 1 = 131071 blocks, so the lengths checked below can come only from the limits.
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 512);
    qdx::set_tuning_value(qdx::KVT_LIMIT_MODE, 1);
    qdx::set_tuning_value(qdx::KVT_LIMIT_SIZE_IDB, 8);
    qdx::set_tuning_value(qdx::KVT_LIMIT_SIZE_BDB, 1);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    EXPECT_TRUE(qdx::fileset_limits_on(set));
    // A limit is set in megabytes but kept in blocks, again less the header slot: 8 MB gives 2048
    // - 1 = 2047 and 1 MB gives 256 - 1 = 255. A kind without a setting reads as 0.
    EXPECT_EQ(qdx::fileset_limit(set, qdx::IDB), 2047);
    EXPECT_EQ(qdx::fileset_limit(set, qdx::BDB), 255);
    EXPECT_EQ(qdx::fileset_limit(set, qdx::SDB), 0);
    // No kind outside the six, and no set, has a limit to read.
    EXPECT_EQ(qdx::fileset_limit(set, -1), 0);
    EXPECT_EQ(qdx::fileset_limit(set, qdx::BLOCK_KIND_COUNT), 0);
    EXPECT_EQ(qdx::fileset_limit(nullptr, qdx::IDB), 0);
    qdx::fileset_close(set);

    const Bytes f0 = readFile(file(ws(), 0));
    EXPECT_EQ(le32(f0, 12), 131071u);      // blocks per file
    EXPECT_EQ(le32(f0, 16), 1u);           // limits on
    const uint32_t limits[6] = {0, 2047, 0, 255, 0, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(le32(f0, 20 + 4 * k), limits[k]) << k;
    // Limited kinds get their files at creation, before any block is written, and in the order of
    // the kinds: IDB takes file 1 and BDB file 2.
    EXPECT_EQ(le16(f0, 76), 3);            // files 0, 1 (IDB), 2 (BDB)
    EXPECT_EQ(le16(f0, 82), qdx::IDB);
    EXPECT_EQ(le16(f0, 84), qdx::BDB);

    // The IDB file ends with the last byte of block 2047: 8 MB.
    EXPECT_EQ(fs::file_size(file(ws(), 1)), 8u * 1048576);
    EXPECT_EQ(readAt(file(ws(), 1), 0, 8), header(qdx::IDB, 1));
    EXPECT_EQ(fs::file_size(file(ws(), 2)), 1u * 1048576);
    EXPECT_EQ(readAt(file(ws(), 2), 0, 8), header(qdx::BDB, 1));
}

TEST_F(FileSetTest, LimitsOffWritesNoLimits)
{
    smallFiles();
    qdx::set_tuning_value(qdx::KVT_LIMIT_MODE, 0);
    qdx::set_tuning_value(qdx::KVT_LIMIT_SIZE_IDB, 8);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(qdx::fileset_limits_on(set));
    EXPECT_EQ(qdx::fileset_limit(set, qdx::IDB), 0);
    qdx::fileset_close(set);
    // The limits start at offset 20 with 4 bytes per kind, so offset 24 is the one of IDB. With
    // the mode off, the size set above must reach neither this field nor the disk.
    EXPECT_EQ(le32(readFile(file(ws(), 0)), 24), 0u);
    EXPECT_FALSE(fs::exists(file(ws(), 1)));
}

TEST_F(FileSetTest, EarliestOpenedFileIsClosedFirstButNeverFileZero)
{
    smallFiles();
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_OPEN_COUNT, 8);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 4);
    // IDB ordinals 1..9 are files 1..9: ten data files in all.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 8 * 2047 + 1, a.data()), 0);
    // The write goes to ordinal 9 and creates the eight files before it on the way, with one file
    // more than the limit of 8 open files allows beside file 0.
    ASSERT_EQ(qdx::fileset_file_count(set), 10);
    EXPECT_LE(qdx::fileset_open_count(set), 8);
    EXPECT_TRUE(qdx::fileset_is_file_open(set, 0));
    qdx::fileset_close(set);

    set = qdx::fileset_open(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    // Opening opens files 0 to 7 at once.
    for (int n = 0; n < 10; ++n) EXPECT_EQ(qdx::fileset_is_file_open(set, n), n < 8) << n;

    Bytes got(4096);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 8 * 2047 + 1, got.data()), 0);  // file 9
    EXPECT_EQ(got, a);
    // Files 0 to 7 filled the limit, so opening file 9 had to close one. File 0 is passed over,
    // which makes file 1 the oldest candidate.
    EXPECT_EQ(qdx::fileset_open_count(set), 8);
    EXPECT_TRUE(qdx::fileset_is_file_open(set, 0));
    EXPECT_FALSE(qdx::fileset_is_file_open(set, 1));  // opened earliest
    EXPECT_TRUE(qdx::fileset_is_file_open(set, 9));

    // Using file 2 does not make it the latest: it is still closed next.
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2047 + 1, got.data()), 0);
    // Ordinal 8 is file 8, and opening it closes file 2 although file 2 was read just before. The
    // order is that of opening, not of use; a change to least recently used would close file 3
    // here instead.
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 7 * 2047 + 1, got.data()), 0);  // file 8
    EXPECT_FALSE(qdx::fileset_is_file_open(set, 2));
    EXPECT_TRUE(qdx::fileset_is_file_open(set, 8));
    // File 1 was closed earlier and joins the queue again at the end. The oldest file left is now
    // 3, so that one goes.
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 1, got.data()), 0);  // file 1 again
    EXPECT_FALSE(qdx::fileset_is_file_open(set, 3));
    EXPECT_TRUE(qdx::fileset_is_file_open(set, 0));
    EXPECT_EQ(qdx::fileset_open_count(set), 8);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, FileCountLimits)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 5);

    // A seventeenth file of one kind.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::MDB, 16 * 2047 + 1, a.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20008);
    EXPECT_EQ(qdx::fileset_file_count(set), 1);

    // Sixteen data files in all (file 0 and fifteen PDB files); the next is refused.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::PDB, 14 * 2047 + 1, a.data()), 0);
    EXPECT_EQ(qdx::fileset_file_count(set), 16);
    qdx::set_error(kSentinel);
    // Ordinal 16 is within the limit of the kind, but it would be the seventeenth file of the
    // workspace, so the code is that of the total and not of the kind.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::PDB, 15 * 2047 + 1, a.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20003);
    // The total is shared by all kinds, so IDB cannot even get its first file once PDB has used up
    // the numbers.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20003);
    // The blocks that fit stay usable.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::PDB, 15 * 2047, a.data()), 0);
    qdx::fileset_close(set);
    EXPECT_FALSE(fs::exists(file(ws(), 16)));
    EXPECT_EQ(le16(readFile(file(ws(), 0)), 76), 16);
}

TEST_F(FileSetTest, SmallerMaximumFileCount)
{
    smallFiles();
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_CREATE_COUNT, 8);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(qdx::fileset_max_files(set), 8);
    const Bytes a = pattern(4096, 6);
    // Unlike a block beyond the sixteenth ordinal, this one is refused only when the file numbers
    // run out. Files 1 to 7 have been created by then and are kept, which is why the count below
    // is 8.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 7 * 2047 + 1, a.data()), -1);  // ordinal 8 = file 8
    EXPECT_EQ(qdx::last_error(), 20003);
    EXPECT_EQ(qdx::fileset_file_count(set), 8);
    qdx::fileset_close(set);
    EXPECT_EQ(le16(readFile(file(ws(), 0)), 10), 8);
}

TEST_F(FileSetTest, ReadingDoesNotCreateFiles)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    Bytes got(4096);
    // A read does not grow a kind. IDB has no file at all yet, so the call fails with 20009 before
    // any offset is worked out.
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::IDB, 1, got.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20009);
    EXPECT_FALSE(fs::exists(file(ws(), 1)));
    // A block past the end of the newest file is a short read.
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::SDB, 5, got.data()), -1);
    EXPECT_EQ(qdx::last_error(), 4);
    // Block numbers start at 1, so 0 and negative numbers are outside the range of any kind, even
    // one that has a file.
    for (int block : {0, -1})
    {
        EXPECT_EQ(qdx::fileset_read_block(set, qdx::SDB, block, got.data()), -1);
        EXPECT_EQ(qdx::last_error(), 20008);
    }
    EXPECT_EQ(qdx::fileset_read_block(set, 6, 1, got.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20001);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, AllocationRecordsLiveInFileZero)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    // The four different bytes of the first number show the byte order on disk, and the negative
    // count shows that the field keeps its sign.
    ASSERT_EQ(qdx::fileset_write_alloc(set, qdx::BDB, {0x01020304, 7, -2}), 0);
    ASSERT_EQ(qdx::fileset_write_alloc(set, qdx::MDB, {9, 0, 0}), 0);
    qdx::fileset_close(set);

    const Bytes f0 = readFile(file(ws(), 0));
    // Allocation records are rewritten in place, so file 0 does not grow.
    ASSERT_EQ(f0.size(), 184u);
    const Bytes bdb = {4, 3, 2, 1, 7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    // Records start at offset 112 with 12 bytes per kind. BDB is kind 3, so its record begins 36
    // bytes in; MDB is kind 5 and begins 60 bytes in.
    EXPECT_EQ(Bytes(f0.begin() + 112 + 36, f0.begin() + 112 + 48), bdb);
    EXPECT_EQ(le32(f0, 112 + 60), 9u);
    EXPECT_EQ(le32(f0, 112), 0u);

    set = qdx::fileset_open(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    qdx::AllocRecord rec{};
    ASSERT_EQ(qdx::fileset_read_alloc(set, qdx::BDB, &rec), 0);
    EXPECT_EQ(rec.lastBlock, 0x01020304);
    EXPECT_EQ(rec.firstFree, 7);
    EXPECT_EQ(rec.freeCount, -2);
    EXPECT_EQ(qdx::fileset_read_alloc(set, -1, &rec), -1);
    EXPECT_EQ(qdx::last_error(), 20001);
    // All six at once: each kind's record in its place.
    qdx::AllocRecord all[qdx::BLOCK_KIND_COUNT];
    ASSERT_EQ(qdx::fileset_read_allocs(set, all), 0);
    for (int k = 0; k < qdx::BLOCK_KIND_COUNT; ++k)
    {
        ASSERT_EQ(qdx::fileset_read_alloc(set, k, &rec), 0);
        EXPECT_EQ(all[k].lastBlock, rec.lastBlock) << k;
        EXPECT_EQ(all[k].firstFree, rec.firstFree) << k;
        EXPECT_EQ(all[k].freeCount, rec.freeCount) << k;
    }
    // The loop only shows that the two ways of reading agree. This value, written before the
    // reopen, shows that they agree on what is really stored.
    EXPECT_EQ(all[qdx::MDB].lastBlock, 9);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, EveryWriteCarriesTheSyncFlag)
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.write = countingWrite;
    // The counts below depend on this entry taking over the index already held in driver. If it
    // were added beside the first one, the file set would go on using the uncounted write.
    ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    smallFiles();
    const Bytes a = pattern(4096, 7);

    for (int sync : {0, 1})
    {
        SCOPED_TRACE(sync);
        qdx::set_tuning_value(qdx::KVT_WRITE_MODE_SYNC, sync);
        syncedWrites = unsyncedWrites = 0;
        const std::string path = (root / ("sync" + std::to_string(sync))).string();
        qdx::FileSet* set = qdx::fileset_create(path.c_str(), driver);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(qdx::fileset_sync(set), sync);
        // Block 2048 makes the kind create two files, so the writes counted include headers, the
        // pre-sizing of file 1 and updates of file 0 as well as the block itself.
        ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, a.data()), 0);
        ASSERT_EQ(qdx::fileset_write_alloc(set, qdx::IDB, {2048, 0, 0}), 0);
        EXPECT_EQ(sync ? unsyncedWrites : syncedWrites, 0);
        EXPECT_GT(sync ? syncedWrites : unsyncedWrites, 4);

        // The caches switch the flag on for a synchronising flush.
        qdx::fileset_set_sync(set, 1 - sync);
        syncedWrites = unsyncedWrites = 0;
        ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), 0);
        EXPECT_EQ(sync ? syncedWrites : unsyncedWrites, 0);
        // File 1 already exists at full length, so writing its block 1 needs no growth and reaches
        // the driver as exactly one write.
        EXPECT_EQ(sync ? unsyncedWrites : syncedWrites, 1);
        qdx::fileset_close(set);
    }
}

TEST_F(FileSetTest, SizeSettingsAndPathsAreChecked)
{
    // Each value lies just outside a range: 8 to 16 files, 8 to 16 open files, 8 to 2000 MB and
    // blocks up to 32768 bytes. 6144 is no multiple of 4096, and 36864 is one, but too large.
    struct Case { const char* label; int key; int value; int code; } cases[] = {
        {"7 files", qdx::KVT_FILE_MAX_CREATE_COUNT, 7, 120001},
        {"17 files", qdx::KVT_FILE_MAX_CREATE_COUNT, 17, 120001},
        {"7 open", qdx::KVT_FILE_MAX_OPEN_COUNT, 7, 120002},
        {"17 open", qdx::KVT_FILE_MAX_OPEN_COUNT, 17, 120002},
        {"7 MB", qdx::KVT_FILE_MAX_SIZE, 7, 120003},
        {"2001 MB", qdx::KVT_FILE_MAX_SIZE, 2001, 120003},
        {"block 4095", qdx::KVT_BLK_SIZE, 4095, 120004},
        {"block 6144", qdx::KVT_BLK_SIZE, 6144, 120004},
        {"block 36864", qdx::KVT_BLK_SIZE, 36864, 120004},
        {"block 0", qdx::KVT_BLK_SIZE, 0, 120004},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Resetting first leaves one bad setting per case, so the code can be traced to it.
        qdx::reset_tuning_table();
        qdx::set_tuning_value(c.key, c.value);
        EXPECT_EQ(qdx::fileset_create(ws().c_str(), driver), nullptr);
        EXPECT_EQ(qdx::last_error(), c.code);
        // The settings are checked before the disk is touched, so a refused creation does not
        // leave an empty folder behind.
        EXPECT_FALSE(fs::exists(ws()));
    }

    // Boundaries that are accepted.
    qdx::reset_tuning_table();
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_CREATE_COUNT, 8);
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_OPEN_COUNT, 16);
    qdx::set_tuning_value(qdx::KVT_BLK_SIZE, 32768);
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 8);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    qdx::fileset_close(set);

    // Paths.
    qdx::set_error(kSentinel);
    EXPECT_EQ(qdx::fileset_create("", driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 20001);
    EXPECT_EQ(qdx::fileset_open(nullptr, driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 20001);
    // Cuts the path to exactly 256 bytes, one more than the longest accepted. All three calls that
    // take a path apply the same limit.
    const std::string longPath = (root / std::string(255, 'x')).string().substr(0, 256);
    ASSERT_EQ(longPath.size(), 256u);
    EXPECT_EQ(qdx::fileset_create(longPath.c_str(), driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 120006);
    EXPECT_EQ(qdx::fileset_open(longPath.c_str(), driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 120006);
    EXPECT_EQ(qdx::fileset_delete(longPath.c_str(), driver), -1);
    EXPECT_EQ(qdx::last_error(), 120006);

    // Opening checks the open count too.
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_OPEN_COUNT, 20);
    // The workspace created above is still on disk and intact, so the open count is the only
    // reason for this refusal.
    EXPECT_EQ(qdx::fileset_open(ws().c_str(), driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 120002);
}

TEST_F(FileSetTest, LongestAcceptedPathWorks)
{
    smallFiles();
    // Joining with an empty name adds the trailing separator, so the letters appended below form a
    // single new path element.
    const std::string base = (root / "").string();
    // With fewer than 200 bytes used, the last element has at least 56 letters, well over the 31
    // the name field can keep.
    ASSERT_LT(base.size(), 200u);
    // 255 bytes: the last element is cut to 31 bytes in the name field.
    const std::string longPath = base + std::string(255 - base.size(), 'p');
    qdx::FileSet* set = qdx::fileset_create(longPath.c_str(), driver);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    const Bytes a = pattern(4096, 8);
    // The file name comes on top of the 255 bytes of the folder, so this write and the delete
    // below show that the full path is not cut where the folder limit ends.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, a.data()), 0);  // file 2
    qdx::fileset_close(set);
    EXPECT_EQ(readAt(fs::path(longPath) / "2.qdx", 4096, 4096), a);
    EXPECT_EQ(qdx::fileset_delete(longPath.c_str(), driver), 0);
    EXPECT_FALSE(fs::exists(longPath));
}

TEST_F(FileSetTest, NameFieldHoldsTheLastPathElement)
{
    smallFiles();
    // Creation makes only the last folder of a path, so the parent of the nested cases has to
    // exist beforehand.
    fs::create_directories(root / "sub");
    const std::string rootText = root.string();
    // Both separators count, and one at the end is ignored. A name of 31 bytes fits exactly beside
    // its closing zero; one of 40 bytes is cut to 31, but the folder on disk keeps all 40.
    struct Case { std::string path; std::string name; fs::path folder; } cases[] = {
        {rootText + "/plain", "plain", root / "plain"},
        {rootText + "\\sub\\back", "back", root / "sub" / "back"},
        {rootText + "\\sub/mixed\\", "mixed", root / "sub" / "mixed"},
        {rootText + "/" + std::string(40, 'n'), std::string(31, 'n'), root / std::string(40, 'n')},
        {rootText + "/" + std::string(31, 'm'), std::string(31, 'm'), root / std::string(31, 'm')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        qdx::FileSet* set = qdx::fileset_create(c.path.c_str(), driver);
        ASSERT_NE(set, nullptr) << qdx::last_error();
        EXPECT_EQ(std::string(qdx::fileset_name(set)), c.name);
        qdx::fileset_close(set);

        const Bytes f0 = readFile(c.folder / "0.qdx");
        ASSERT_EQ(f0.size(), 184u);
        // Starting from zeros checks the rest of the field too: a shorter name must be followed by
        // zeros up to offset 76, where the file count begins.
        Bytes field(32, 0);
        std::memcpy(field.data(), c.name.data(), c.name.size());
        EXPECT_EQ(Bytes(f0.begin() + 44, f0.begin() + 76), field);
        EXPECT_EQ(le16(f0, 76), 1);  // the field did not spill into the file count

        set = qdx::fileset_open(c.path.c_str(), driver);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(std::string(qdx::fileset_name(set)), c.name);
        qdx::fileset_close(set);
    }
}

TEST_F(FileSetTest, CreationInAnExistingFolder)
{
    smallFiles();
    // A folder without a workspace is accepted.
    fs::create_directories(ws());
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    qdx::fileset_close(set);
    EXPECT_EQ(qdx::last_error(), kSentinel);

    // A second creation finds file 0 and writes nothing.
    writeAt(file(ws(), 0), 112, {0xAA});
    // The byte changed just before lies in the first allocation record, which a new workspace
    // holds as zero. A second creation that rewrote file 0 would wipe it and show up in the
    // comparison.
    const Bytes before = readFile(file(ws(), 0));
    EXPECT_EQ(qdx::fileset_create(ws().c_str(), driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 20004);
    EXPECT_EQ(readFile(file(ws(), 0)), before);

    // A folder that can be neither found nor made.
    const std::string missing = (root / "no" / "such" / "ws").string();
    // Two levels are missing, and only the last one would be made, so the call fails with code 7
    // and leaves neither.
    EXPECT_EQ(qdx::fileset_create(missing.c_str(), driver), nullptr);
    EXPECT_EQ(qdx::last_error(), 7);
    EXPECT_FALSE(fs::exists(root / "no"));
}

TEST_F(FileSetTest, GrowthRefusesAForeignFileInTheWay)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the file set tries to create file 1.
    std::ofstream(file(ws(), 1)) << "foreign";
    const Bytes a = pattern(4096, 10);
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20004);
    EXPECT_EQ(qdx::fileset_file_count(set), 1);
    qdx::fileset_close(set);
    // The refusal must neither truncate nor remove the file, since it does not belong to the
    // workspace. This differs from a file the growth made itself, which is removed when a later
    // step fails.
    EXPECT_EQ(readFile(file(ws(), 1)), Bytes({'f', 'o', 'r', 'e', 'i', 'g', 'n'}));
}

TEST_F(FileSetTest, NewFileWhoseHeaderCannotBeWrittenIsNotLeftBehind)
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.write = headerFailingWrite;
    ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    smallFiles();
    // The workspace is created while the flag is still off, so that only the growth below meets
    // the failing write.
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 17);

    failHeaderWrites = true;
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), -1);
    failHeaderWrites = false;
    EXPECT_EQ(qdx::last_error(), 5);
    EXPECT_EQ(qdx::fileset_file_count(set), 1);
    // A file left behind would block the kind for good, because growth refuses with 20004 when the
    // name is already taken.
    EXPECT_FALSE(fs::exists(file(ws(), 1)));

    // The kind can still grow.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), 0);
    qdx::fileset_close(set);
    EXPECT_EQ(readAt(file(ws(), 1), 4096, 4096), a);
}

TEST_F(FileSetTest, NewFileThatFileZeroCannotListIsForgotten)
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.write = tableFailingWrite;
    ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    smallFiles(); // 2047 blocks per file: block 2048 is in the kind's second file
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 17), b = pattern(4096, 99);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), 0);
    ASSERT_EQ(qdx::fileset_file_count(set), 2);

    // The table is written after the new file has been made, so this failure comes when file 2
    // already exists and has to be undone both on disk and in memory.
    failTableWrite = true;
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, b.data()), -1);
    EXPECT_EQ(qdx::last_error(), 5);
    EXPECT_EQ(qdx::fileset_file_count(set), 2);
    EXPECT_FALSE(fs::exists(file(ws(), 2)));

    // The kind grows again, and what is written then survives a reopen.
    EXPECT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, b.data()), 0);
    // The count goes from 2 to 3, so the retry got the same file number again and no gap was left
    // in the table.
    EXPECT_EQ(qdx::fileset_file_count(set), 3);
    qdx::fileset_close(set);
    // Only a reopen reads the table from file 0. If it had missed the new file, block 2048 could
    // be read until the close and would be lost after it.
    set = qdx::fileset_open(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(qdx::fileset_file_count(set), 3);
    Bytes back(4096);
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2048, back.data()), 0);
    EXPECT_EQ(back, b);
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::IDB, 1, back.data()), 0);
    EXPECT_EQ(back, a);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, DamagedHeadersAreRefused)
{
    smallFiles();
    // The offsets 0, 2, 4 and 6 are the four header fields, each with its own code. An offset of
    // -1 stands for cutting the file to 5 bytes, less than a header, and -2 for removing it.
    struct Case { const char* label; int file; long offset; Bytes bytes; int code; } cases[] = {
        {"magic of file 0", 0, 0, {0x36}, 20005},
        {"kind of file 0", 0, 2, {1}, 20006},
        {"format of file 0", 0, 4, {3}, 20007},
        {"ordinal of file 0", 0, 6, {2}, 20008},
        {"magic of file 1", 1, 1, {0x00}, 20005},
        {"kind of file 1", 1, 2, {2}, 20006},
        {"format of file 1", 1, 4, {1}, 20007},
        {"ordinal of file 1", 1, 6, {0}, 20008},
        {"ordinal of file 2", 2, 6, {1}, 20008},
        {"file 1 cut short", 1, -1, {}, 4},
        {"file 2 missing", 2, -2, {}, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(ws());
        qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
        ASSERT_NE(set, nullptr);
        const Bytes a = pattern(4096, 11);
        // Writing block 2048 creates files 1 and 2, so each case has its target file and file 2
        // has ordinal 2, not 1.
        ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, a.data()), 0);
        qdx::fileset_close(set);

        if (c.offset == -2)
            fs::remove(file(ws(), c.file));
        else if (c.offset < 0)
            fs::resize_file(file(ws(), c.file), 5);
        else
            writeAt(file(ws(), c.file), c.offset, c.bytes);
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::fileset_open(ws().c_str(), driver), nullptr);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
}

TEST_F(FileSetTest, DamagedHeaderOfALaterFileFailsTheBlockAccess)
{
    smallFiles();
    qdx::set_tuning_value(qdx::KVT_FILE_MAX_OPEN_COUNT, 8);
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 12);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 8 * 2047 + 1, a.data()), 0);  // files 1..9
    qdx::fileset_close(set);
    // Puts another valid kind into the header. The value alone is not wrong; it is refused because
    // the table in file 0 lists file 9 as IDB.
    writeAt(file(ws(), 9), 2, {qdx::ODB});

    // Opening checks only the files it opens, here 0 to 7, so the damage to file 9 stays unnoticed
    // until a block in it is needed.
    set = qdx::fileset_open(ws().c_str(), driver);  // file 9 is not opened yet
    ASSERT_NE(set, nullptr);
    Bytes got(4096);
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::IDB, 8 * 2047 + 1, got.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20006);
    // The file set stays usable.
    EXPECT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2047, got.data()), 0);
    qdx::fileset_close(set);
}

TEST_F(FileSetTest, DamagedControlRecordIsRefused)
{
    smallFiles();
    // The blocks per file are checked by the file size they imply together with the block size.
    // 0x06FF is 1791, and 1792 slots of 4096 bytes are 7 MB; 0x07D0FF is 512255, and 512256 slots
    // are 2001 MB. Both lie outside 8 to 2000 MB. A count of 3 lists a file 2 that is not on disk.
    struct Case { const char* label; long offset; Bytes bytes; int code; } cases[] = {
        {"block size 0", 8, {0, 0}, 120004},
        {"block size 5000", 8, {0x88, 0x13}, 120004},
        {"maximum files 17", 10, {17, 0}, 120001},
        {"maximum files 0", 10, {0, 0}, 120001},
        {"blocks per file 0", 12, {0, 0, 0, 0}, 120003},
        {"blocks per file negative", 12, {0, 0, 0, 0x80}, 120003},
        {"blocks per file of a 7 MB file", 12, {0xFF, 0x06, 0, 0}, 120003},
        {"blocks per file of a 2001 MB file", 12, {0xFF, 0xD0, 0x07, 0}, 120003},
        {"file count 0", 76, {0, 0}, 20009},
        {"file count 17", 76, {17, 0}, 20003},
        {"file count 65535", 76, {0xFF, 0xFF}, 20003},
        {"kind 6", 82, {6, 0}, 20006},
        {"file 0 not SDB", 80, {1, 0}, 20006},
        {"file 1 missing", 76, {3, 0}, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(ws());
        qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
        ASSERT_NE(set, nullptr);
        const Bytes a = pattern(4096, 13);
        // Gives the workspace a file 1, so the kind entry at offset 82 is in use and the count of
        // 2 can be raised by one.
        ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 1, a.data()), 0);
        qdx::fileset_close(set);
        writeAt(file(ws(), 0), c.offset, c.bytes);
        EXPECT_EQ(qdx::fileset_open(ws().c_str(), driver), nullptr);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
}

TEST_F(FileSetTest, DeleteRemovesFilesThenFolder)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 14);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2048, a.data()), 0);
    // A second kind adds file 3, so deletion has to cover files of several kinds and not just one
    // run of ordinals.
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::MDB, 1, a.data()), 0);
    qdx::fileset_close(set);

    EXPECT_EQ(qdx::fileset_delete(ws().c_str(), driver), 0);
    EXPECT_FALSE(fs::exists(ws()));
    EXPECT_EQ(qdx::last_error(), kSentinel);

    // Nothing left to delete: file 0 cannot be opened.
    EXPECT_EQ(qdx::fileset_delete(ws().c_str(), driver), -1);
    // Deletion starts by opening file 0, so a workspace that is already gone gives code 3, the
    // same as a missing file on opening, and not the code of a failed removal.
    EXPECT_EQ(qdx::last_error(), 3);
    EXPECT_EQ(qdx::fileset_delete("", driver), -1);
    EXPECT_EQ(qdx::last_error(), 20001);
}

TEST_F(FileSetTest, DeleteWithAForeignFileFailsAtTheFolder)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 15);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::ODB, 1, a.data()), 0);
    qdx::fileset_close(set);
    // This file is not in the table of file 0, so deletion does not touch it, and the folder
    // cannot be removed while it is there.
    std::ofstream(ws() / "notes.txt") << "mine";

    EXPECT_EQ(qdx::fileset_delete(ws().c_str(), driver), -1);
    EXPECT_EQ(qdx::last_error(), 8);
    // The failure comes only at the last step. The data files are already gone by then and are not
    // brought back, so -1 does not mean that the workspace is still usable.
    EXPECT_FALSE(fs::exists(file(ws(), 0)));
    EXPECT_FALSE(fs::exists(file(ws(), 1)));
    EXPECT_TRUE(fs::exists(ws() / "notes.txt"));
}

TEST_F(FileSetTest, DeleteStopsAtTheFirstMissingFile)
{
    smallFiles();
    qdx::FileSet* set = qdx::fileset_create(ws().c_str(), driver);
    ASSERT_NE(set, nullptr);
    const Bytes a = pattern(4096, 16);
    ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, 2 * 2047 + 1, a.data()), 0);  // files 1..3
    qdx::fileset_close(set);
    fs::remove(file(ws(), 2));

    // Files go in rising order of their numbers. File 1 is removed, file 2 cannot be, and the call
    // stops there with the same code 8 as for the folder, leaving file 3 in place.
    EXPECT_EQ(qdx::fileset_delete(ws().c_str(), driver), -1);
    EXPECT_EQ(qdx::last_error(), 8);
    EXPECT_FALSE(fs::exists(file(ws(), 1)));
    EXPECT_TRUE(fs::exists(file(ws(), 3)));
}

TEST_F(FileSetTest, UnknownDriverIndexIsRefused)
{
    // One driver is registered, so index 3 is out of range. With no driver registered at all the
    // code is a different one, and even index 0 is refused.
    EXPECT_EQ(qdx::fileset_create(ws().c_str(), 3), nullptr);
    EXPECT_EQ(qdx::last_error(), 110003);
    qdx::drivers_clear();
    EXPECT_EQ(qdx::fileset_open(ws().c_str(), 0), nullptr);
    EXPECT_EQ(qdx::last_error(), 110002);
}
} // namespace
