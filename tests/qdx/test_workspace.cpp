// Workspaces over KELTA's plain files: creation, open, close and sync, the
// header and counters blocks, the catalogue, the workspace and index locks,
// and the checks on workspace blocks read back from damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "catalog.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "workspace.h"
#include "wslock.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
// ---- a plain-file driver whose writes can be made to fail --------------------

std::atomic<bool> failWrites{false};

// Returns 0 without touching the file while failWrites is set. The cache then keeps its unwritten
// blocks and the tests see error 5 from close or sync.
int maybeFailingWrite(int fd, const void* buffer, int count, int sync)
{
    if (failWrites) return 0;
    return f_write(fd, buffer, count, sync);
}

// The plain-file driver with its write entry alone replaced, so reads and file handling work
// normally while writes fail.
FileDriverEntry testDriver()
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.write = maybeFailingWrite;
    return e;
}

// Contents written into block b of a kind.
void fillPattern(unsigned char* p, int size, int kind, int32_t block)
{
    // The byte at i is block * 31 + kind * 7 + i, cut to 8 bits. Block 2 of kind 1 starts 69, 70,
    // 71, so a block that is swapped with its neighbour or shifted is noticed.
    for (int i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(block * 31 + kind * 7 + i);
}

bool hasPattern(const unsigned char* p, int size, int kind, int32_t block)
{
    for (int i = 0; i < size; ++i)
        if (p[i] != static_cast<unsigned char>(block * 31 + kind * 7 + i)) return false;
    return true;
}

// A catalogue record whose every field derives from its name and number.
QdxCatalogRecord makeRecord(const std::string& name, int32_t number)
{
    // Starting from zeroes matters twice: it terminates the name, and it gives unused fields equal
    // bytes for the memcmp in sameRecord.
    QdxCatalogRecord r{};
    r.def.kind = static_cast<int16_t>(number % 5);
    r.def.inlineCount = 1;
    r.def.rowidWidth = 4;
    r.def.dataType = 9;
    r.def.varcharLength = static_cast<int16_t>(name.size());
    // Copies no terminator. A name of up to 31 characters leaves the last byte of the field zero.
    std::memcpy(r.name, name.data(), name.size());
    r.root = number * 7;
    r.overflow = number * 11;
    r.number = number;
    r.fieldCount = 1;
    // Repeats the name over the field and adds the position. The name must not be empty, since its
    // length is the divisor.
    for (int i = 0; i < kCatalogKindBytes; ++i) r.kindData[i] = static_cast<uint8_t>(name[i % name.size()] + i);
    return r;
}

bool sameRecord(const QdxCatalogRecord& a, const QdxCatalogRecord& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Walk callback; user points to the vector to fill, and returning 0 lets the walk go on.
int collect(const QdxCatalogRecord& rec, void* user)
{
    static_cast<std::vector<QdxCatalogRecord>*>(user)->push_back(rec);
    return 0;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed walk the
// caller still gets the records collected so far.
std::vector<QdxCatalogRecord> walkAll(QdxWorkspace* ws)
{
    std::vector<QdxCatalogRecord> out;
    EXPECT_EQ(catalog_walk(ws, collect, &out), 0) << last_error();
    return out;
}

// Stands for the index layer: registers an index the way creation does.
int addIndex(QdxWorkspace* ws, const std::string& name)
{
    // Takes the next number without raising the counter yet, so the first index gets 1 and a
    // refused insert leaves the counters alone.
    const QdxCatalogRecord rec = makeRecord(name, ws->indexCounter + 1);
    // A name that already exists makes catalog_insert return 1, which counts as a failure here
    // too.
    if (catalog_insert(ws, rec) != 0) return -1;
    ++ws->indexCount;
    ++ws->indexCounter;
    return workspace_write_counters(ws);
}

// Lowers the count but not indexCounter, so the number of a dropped index is not handed out again.
int dropIndex(QdxWorkspace* ws, const std::string& name)
{
    if (catalog_delete(ws, name.c_str()) != 0) return -1;
    --ws->indexCount;
    return workspace_write_counters(ws);
}

// ---- fixture ---------------------------------------------------------------

class WorkspaceTest : public ::testing::Test
{
protected:
    // LockTest inherits this, so with both suites in one process it runs twice, and registering
    // the same driver again must still return 0.
    static void SetUpTestSuite()
    {
        locks_create();
        const FileDriverEntry e = testDriver();
        ASSERT_EQ(drivers_register(&e, 1), 0);
    }

    void SetUp() override
    {
        // The tuning table is shared by the whole process, and opening with options writes into
        // it; without the reset one test's values would reach the next.
        reset_tuning_table();
        failWrites = false;
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_wks_").string();
        // The folder itself is not made here; workspace_create has to make it.
        dir_ = root_ + "/ws";
        driver_ = driver_find("fio");
        ASSERT_GE(driver_, 0);
    }

    void TearDown() override
    {
        // Must come before the close, which may still have changed blocks to write.
        failWrites = false;
        if (ws_ != nullptr) workspace_close(ws_);
        qdxtest::removeFolder(root_);
    }

    static QdxWorkspaceInfo info(int blockSize = 4096, int fileMb = 8)
    {
        QdxWorkspaceInfo i = default_workspace_info();
        i.block_size = blockSize;
        i.file_size_mb = fileMb;
        return i;
    }

    // A failed ASSERT in this helper, or in open and close below, leaves the helper but not the
    // test that called it.
    void create(const QdxWorkspaceInfo& i) { ASSERT_EQ(workspace_create(dir_.c_str(), i, driver_), 0) << last_error(); }

    void open(const QdxOption* options = nullptr)
    {
        ws_ = workspace_open(dir_.c_str(), options, driver_);
        ASSERT_NE(ws_, nullptr) << last_error();
    }

    void close()
    {
        ASSERT_EQ(workspace_close(ws_), 0) << last_error();
        // Cleared so that TearDown does not close the handle a second time.
        ws_ = nullptr;
    }

    // Overwrites bytes of a workspace file.
    void patchFile(int fileNumber, long offset, const void* bytes, size_t n)
    {
        // The "r+b" mode changes bytes in place and keeps the file length. The workspace should be
        // closed first, or a cached block could hide the patch or overwrite it later.
        const std::string name = dir_ + "/" + std::to_string(fileNumber) + ".qdx";
        FILE* f = std::fopen(name.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes, 1, n, f), n);
        std::fclose(f);
    }

    std::string root_;
    // LimitModes points this at a second folder. Both lie under root_, so TearDown removes them
    // together.
    std::string dir_;
    int driver_ = -1;
    QdxWorkspace* ws_ = nullptr;
};

// ---- creation and open -------------------------------------------------------

TEST_F(WorkspaceTest, NewWorkspaceHasHeaderCountersAndEmptyCatalogue)
{
    QdxWorkspaceInfo i = info();
    i.language = 2;
    i.limit_mode = 7;
    i.limit[3] = 99;  // stored as given even though limits are off
    create(i);

    uint32_t version = 0;
    uint8_t params[kParamFieldSize];
    // The fill shows whether the zero tail checked below was really read from the header.
    std::memset(params, 0xEE, sizeof params);
    ASSERT_EQ(workspace_read_header(dir_.c_str(), driver_, &version, params), 0) << last_error();
    // From the lowest byte up this is 2, 0, 3, the major, minor and patch numbers that
    // workspace_version returns below.
    EXPECT_EQ(version, 0x00030002u);
    EXPECT_EQ(std::memcmp(params, &i, sizeof i), 0);
    for (int b = 40; b < kParamFieldSize; ++b) EXPECT_EQ(params[b], 0) << b;

    // The starting values differ from the expected ones, so an output that is not written cannot
    // pass.
    unsigned char major = 0, minor = 9, patch = 0;
    ASSERT_EQ(workspace_version(dir_.c_str(), driver_, &major, &minor, &patch), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 3);

    open();
    EXPECT_EQ(ws_->indexCount, 0);
    EXPECT_EQ(ws_->indexCounter, 0);
    EXPECT_EQ(workspace_language(ws_), 2);
    EXPECT_EQ(workspace_block_size(ws_), 4096);
    EXPECT_TRUE(walkAll(ws_).empty());
    // The result is 0 for absent, 1 for found and -1 for an error. A null record asks for presence
    // alone.
    EXPECT_EQ(catalog_lookup(ws_, "nothing", nullptr), 0);
}

TEST_F(WorkspaceTest, CreateInExistingEmptyFolderButNotOverAWorkspace)
{
    std::filesystem::create_directories(dir_);
    create(info());
    // The folder being there is no obstacle, as the first creation shows; a workspace inside it
    // is, with 20004.
    EXPECT_EQ(workspace_create(dir_.c_str(), info(), driver_), -1);
    EXPECT_EQ(last_error(), 20004);
    open();  // the first workspace is untouched
    EXPECT_TRUE(walkAll(ws_).empty());
}

TEST_F(WorkspaceTest, BlocksAndCatalogueSurviveSyncCloseAndReopen)
{
    // Small caches force evictions while the blocks are written.
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 8);
    create(info());
    open();
    CacheSet* cs = workspace_caches(ws_);
    const int bs = workspace_block_size(ws_);

    // cache_allocate picks the block numbers, so they are noted here for the check after
    // reopening. The map serves as a set and its values are unused.
    std::map<std::pair<int, int32_t>, bool> written;  // (kind, block)
    for (int kind = SDB; kind < BLOCK_KIND_COUNT; ++kind)
    {
        for (int n = 0; n < 20; ++n)
        {
            int32_t block = 0;
            auto* data = static_cast<unsigned char*>(cache_allocate(cs, kind, 0, &block));
            ASSERT_NE(data, nullptr) << last_error();
            fillPattern(data, bs, kind, block);
            // Releasing before the next allocation lets the cache evict: 20 blocks of a kind pass
            // through a capacity of 8.
            ASSERT_EQ(cache_release(cs, data, CACHE_WRITE), 0);
            written[{kind, block}] = true;
        }
    }
    // More names than one catalogue page holds, inserted out of order.
    std::vector<std::string> names;
    // 37 and 70 share no factor, so i * 37 % 70 meets the numbers 0 to 69 once apiece, in the
    // order 0, 37, 4, 41 and so on.
    for (int i = 0; i < 70; ++i) names.push_back("idx_" + std::to_string((i * 37) % 70));
    for (const std::string& n : names) ASSERT_EQ(addIndex(ws_, n), 0) << n << " " << last_error();
    // The number 999 would show up in the record comparison after reopening if this refused insert
    // had replaced the stored record.
    EXPECT_EQ(catalog_insert(ws_, makeRecord(names[5], 999)), 1);  // exists: unchanged

    ASSERT_EQ(workspace_sync(ws_), 0) << last_error();
    close();

    open();
    EXPECT_EQ(ws_->indexCount, 70);
    EXPECT_EQ(ws_->indexCounter, 70);
    const std::vector<QdxCatalogRecord> walked = walkAll(ws_);
    // Text order, as in the catalogue: "idx_10" comes before "idx_2".
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(walked.size(), sorted.size());
    std::map<std::string, int32_t> numbers;
    // Rebuilds the number addIndex gave out, which is the insertion position plus one. "idx_42"
    // went in at i = 56, so its number is 57.
    for (size_t i = 0; i < names.size(); ++i) numbers[names[i]] = static_cast<int32_t>(i + 1);
    for (size_t i = 0; i < walked.size(); ++i)
    {
        EXPECT_EQ(std::string(walked[i].name), sorted[i]);
        EXPECT_TRUE(sameRecord(walked[i], makeRecord(sorted[i], numbers[sorted[i]]))) << sorted[i];
    }
    QdxCatalogRecord found{};
    ASSERT_EQ(catalog_lookup(ws_, "idx_42", &found), 1);
    EXPECT_TRUE(sameRecord(found, makeRecord("idx_42", numbers["idx_42"])));

    // The reopened workspace has its own caches; the pointer taken before the close is no longer
    // valid.
    cs = workspace_caches(ws_);
    for (const auto& [key, unused] : written)
    {
        auto* data = static_cast<unsigned char*>(cache_fetch(cs, key.first, key.second, 0));
        ASSERT_NE(data, nullptr) << key.first << "/" << key.second;
        EXPECT_TRUE(hasPattern(data, bs, key.first, key.second)) << key.first << "/" << key.second;
        // Unpinned straight after the check, since more blocks are fetched than the cache can hold
        // at once.
        cache_release(cs, data, CACHE_UNPIN);
    }
}

TEST_F(WorkspaceTest, CountersFollowIndexCreationAndDrop)
{
    create(info());
    open();
    ASSERT_EQ(addIndex(ws_, "alpha"), 0);
    ASSERT_EQ(addIndex(ws_, "beta"), 0);
    ASSERT_EQ(addIndex(ws_, "gamma"), 0);
    ASSERT_EQ(dropIndex(ws_, "beta"), 0);
    // Called directly rather than through dropIndex; a second delete fails with 10203 and the
    // counters stay as they were.
    EXPECT_EQ(catalog_delete(ws_, "beta"), -1);
    EXPECT_EQ(last_error(), 10203);
    close();

    open();
    EXPECT_EQ(ws_->indexCount, 2);
    EXPECT_EQ(ws_->indexCounter, 3);
    const auto walked = walkAll(ws_);
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_STREQ(walked[0].name, "alpha");
    EXPECT_EQ(walked[0].number, 1);
    EXPECT_STREQ(walked[1].name, "gamma");
    EXPECT_EQ(walked[1].number, 3);
    ASSERT_EQ(addIndex(ws_, "delta"), 0);  // numbers are never reused
    QdxCatalogRecord rec{};
    ASSERT_EQ(catalog_lookup(ws_, "delta", &rec), 1);
    EXPECT_EQ(rec.number, 4);
}

TEST_F(WorkspaceTest, CatalogueNames)
{
    create(info());
    open();
    // 31 characters is the longest name that fits, as the field's 32nd byte holds the terminator.
    const std::string longest(31, 'n');
    ASSERT_EQ(addIndex(ws_, longest), 0);
    QdxCatalogRecord tooLong = makeRecord(std::string(31, 'x'), 9);
    tooLong.name[31] = 'x';  // no room left for the terminator
    EXPECT_EQ(catalog_insert(ws_, tooLong), -1);
    EXPECT_EQ(last_error(), 40501);
    // One character longer than a stored name. It must not match, as it would if the lookup cut
    // its argument to the field size.
    EXPECT_EQ(catalog_lookup(ws_, (longest + "n").c_str(), nullptr), 0);
    EXPECT_EQ(catalog_lookup(ws_, "", nullptr), 0);
    // Names order byte-wise: "B" < "a" < "ab" < "\xC3".
    ASSERT_EQ(addIndex(ws_, "ab"), 0);
    ASSERT_EQ(addIndex(ws_, "\xC3"), 0);
    ASSERT_EQ(addIndex(ws_, "a"), 0);
    ASSERT_EQ(addIndex(ws_, "B"), 0);
    std::vector<std::string> got;
    for (const auto& r : walkAll(ws_)) got.emplace_back(r.name);
    // The name of n's falls between "ab" and 0xC3. Bytes compare as unsigned; as signed chars 0xC3
    // would be negative and come first.
    EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "ab", longest, "\xC3"}));
}

// The catalogue calls refuse a handle that cannot reach its catalogue (no
// handle, its caches gone, no catalogue root) with 40501 and change nothing.
TEST_F(WorkspaceTest, CatalogueCallsRefuseAHandleWithoutItsStores)
{
    create(info());
    open();
    ASSERT_EQ(addIndex(ws_, "kept"), 0);
    const QdxCatalogRecord other = makeRecord("other", 9);
    // Kept aside because the cases overwrite the handle's own fields.
    CacheSet* const caches = ws_->caches;
    const int32_t root = ws_->catalogRoot;
    struct Case
    {
        const char* what;
        QdxWorkspace* ws;
        CacheSet* caches;
        int32_t root;
    };
    const Case cases[] = {
        {"caches gone", ws_, nullptr, root},
        {"no catalogue root", ws_, caches, 0},
        {"no handle", nullptr, caches, root},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ws_->caches = c.caches;
        ws_->catalogRoot = c.root;
        // Reset before the call so that 40501 is known to come from it and not from the one
        // before.
        set_error(0);
        EXPECT_EQ(catalog_lookup(c.ws, "kept", nullptr), -1);
        EXPECT_EQ(last_error(), 40501);
        set_error(0);
        EXPECT_EQ(catalog_insert(c.ws, other), -1);
        EXPECT_EQ(last_error(), 40501);
        set_error(0);
        EXPECT_EQ(catalog_delete(c.ws, "kept"), -1);
        EXPECT_EQ(last_error(), 40501);
        std::vector<QdxCatalogRecord> seen;
        set_error(0);
        EXPECT_EQ(catalog_walk(c.ws, collect, &seen), -1);
        EXPECT_EQ(last_error(), 40501);
        EXPECT_TRUE(seen.empty());
        // Put back at the end of the pass: the walk after the loop and the close in TearDown both
        // need the real caches and root.
        ws_->caches = caches;
        ws_->catalogRoot = root;
    }
    std::vector<std::string> names;
    for (const auto& r : walkAll(ws_)) names.emplace_back(r.name);
    // Shows that the refused insert added nothing and the refused delete removed nothing.
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(WorkspaceTest, OpenOptionsAndChainBlockCount)
{
    struct Case
    {
        int blockSize;
        const char* chainOption;  // nullptr: not given
        int expected;
    };
    // Without the option the chain count is 32768 divided by the block size, but at least 2: 4096
    // gives 8, and 32768 gives 2 rather than 1. An option given by the caller takes precedence, as
    // the last row shows.
    const Case cases[] = {{4096, nullptr, 8}, {8192, nullptr, 4}, {16384, nullptr, 2},
                          {32768, nullptr, 2}, {16384, "6", 6}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.blockSize);
        // Creation refuses a folder that already holds a workspace, so the one from the previous
        // case has to go.
        std::filesystem::remove_all(dir_);
        create(info(c.blockSize));
        // 77 is no expected count, so opening must replace the table's value rather than keep it.
        set_tuning_value(KVT_ORL_CBLK_CNT, 77);
        // A null key ends the list. Without a chain option the second entry itself becomes the end
        // marker.
        QdxOption options[] = {{"QDX_CACHE_SIZE_IDB", "12"}, {c.chainOption ? "QDX_ORL_CBLK_CNT" : nullptr, c.chainOption},
                               {nullptr, nullptr}};
        open(options);
        EXPECT_EQ(tuning_value(KVT_ORL_CBLK_CNT), c.expected);
        EXPECT_EQ(tuning_value(KVT_CACHE_SIZE_IDB), 12);
        EXPECT_EQ(workspace_block_size(ws_), c.blockSize);
        close();
    }

    // An unknown key opens nothing and writes nothing into the table.
    set_tuning_value(KVT_CACHE_SIZE_ODB, 64);
    QdxOption bad[] = {{"QDX_CACHE_SIZE_ODB", "9"}, {"QDX_CACHE_SIZE_SDB", "9"}, {nullptr, nullptr}};
    EXPECT_EQ(workspace_open(dir_.c_str(), bad, driver_), nullptr);
    EXPECT_EQ(last_error(), 180010);
    // Had the first option been applied before the second was checked, this would read 9.
    EXPECT_EQ(tuning_value(KVT_CACHE_SIZE_ODB), 64);
    // A capacity below 3 is refused by the caches and the open fails cleanly.
    QdxOption tiny[] = {{"QDX_CACHE_SIZE_PDB", "2"}, {nullptr, nullptr}};
    EXPECT_EQ(workspace_open(dir_.c_str(), tiny, driver_), nullptr);
    EXPECT_EQ(last_error(), 120005);
}

TEST_F(WorkspaceTest, LimitModes)
{
    // Limits on with an SDB limit of 0: not even the header block fits.
    QdxWorkspaceInfo limited = info();
    limited.limit_mode = 1;
    limited.limit[SDB] = 0;
    limited.limit[IDB] = 8;
    EXPECT_EQ(workspace_create(dir_.c_str(), limited, driver_), -1);
    EXPECT_EQ(last_error(), 180013);
    // The mode has already reached the process-wide table although the creation failed.
    EXPECT_EQ(tuning_value(KVT_LIMIT_MODE), 1);

    // The failed creation leaves its folder behind, so it is removed before the next try.
    std::filesystem::remove_all(dir_);
    limited.limit[SDB] = 1;
    create(limited);
    open();
    EXPECT_TRUE(fileset_limits_on(ws_->fileSet));
    // 8 MB in blocks of 4096 bytes is 2048 blocks, and the limit is one less.
    EXPECT_EQ(fileset_limit(ws_->fileSet, IDB), 2047);
    close();

    // A second workspace with mode 2 in the same process has no limits.
    const std::string first = dir_;
    dir_ = root_ + "/second";
    QdxWorkspaceInfo unlimited = info();
    // With limits on, this 0 would stop the creation as it did above; here it must be ignored.
    unlimited.limit[SDB] = 0;
    create(unlimited);
    EXPECT_EQ(tuning_value(KVT_LIMIT_MODE), 0);
    open();
    EXPECT_FALSE(fileset_limits_on(ws_->fileSet));
    int32_t block = 0;
    void* data = cache_allocate(workspace_caches(ws_), SDB, 0, &block);
    ASSERT_NE(data, nullptr) << last_error();
    // Creation has already used SDB blocks 1 to 3, for the header, the counters and the first
    // catalogue leaf.
    EXPECT_EQ(block, 4);
    cache_release(workspace_caches(ws_), data, CACHE_UNPIN);
}

TEST_F(WorkspaceTest, CloseReportsBlocksThatCouldNotBeWritten)
{
    create(info());
    open();
    ASSERT_EQ(addIndex(ws_, "pending"), 0);  // dirty SDB blocks in the cache
    failWrites = true;
    EXPECT_EQ(workspace_close(ws_), -1);
    EXPECT_EQ(last_error(), 5);
    // The handle counts as gone even though the close reported a failure, so TearDown must not see
    // it.
    ws_ = nullptr;

    // A failed sync reports the failure too, and a later one succeeds.
    failWrites = false;
    open();
    ASSERT_EQ(addIndex(ws_, "again"), 0);
    failWrites = true;
    EXPECT_EQ(workspace_sync(ws_), -1);
    EXPECT_EQ(last_error(), 5);
    failWrites = false;
    // The failed sync must leave the blocks marked as unwritten, or this one would have nothing to
    // write. The lookup after reopening proves that the record reached the file.
    EXPECT_EQ(workspace_sync(ws_), 0) << last_error();
    close();
    open();
    EXPECT_EQ(catalog_lookup(ws_, "again", nullptr), 1);
}

TEST_F(WorkspaceTest, CloseClosesOpenIndexesThroughTheIndexLayer)
{
    // These are static because the closer is a plain function pointer, and a lambda that captures
    // cannot become one.
    static std::vector<OpenIndexLink*> closed;
    static QdxWorkspace* owner = nullptr;
    closed.clear();
    create(info());
    open();
    owner = ws_;
    workspace_set_index_closer([](OpenIndexLink* link) {
        closed.push_back(link);
        workspace_remove_open_index(owner, link);
        return 0;
    });
    OpenIndexLink a, b, c;
    workspace_add_open_index(ws_, &a);
    workspace_add_open_index(ws_, &b);
    workspace_add_open_index(ws_, &c);
    workspace_remove_open_index(ws_, &b);
    close();
    // The closer is set for the whole process, so it is taken out before another test closes a
    // workspace.
    workspace_set_index_closer(nullptr);
    // New links go to the head of the list. After adding a, b and c and removing b, closing from
    // the head meets c and then a.
    EXPECT_EQ(closed, (std::vector<OpenIndexLink*>{&c, &a}));
}

// Removing a link with no handle or no link, or a link that is not in the
// list, leaves the list of open indexes as it was.
TEST_F(WorkspaceTest, RemovingALinkNotInTheListChangesNothing)
{
    create(info());
    open();
    OpenIndexLink a, b, stranger;
    workspace_add_open_index(ws_, &a);
    workspace_add_open_index(ws_, &b);
    // The list should read b, then a. Checking both directions catches a removal that changed one
    // side of a link alone.
    auto expectBothListed = [&](const char* after) {
        EXPECT_EQ(ws_->openIndexes, &b) << after;
        EXPECT_EQ(b.prev, nullptr) << after;
        EXPECT_EQ(b.next, &a) << after;
        EXPECT_EQ(a.prev, &b) << after;
        EXPECT_EQ(a.next, nullptr) << after;
    };
    workspace_remove_open_index(nullptr, &a);
    expectBothListed("a listed link without a handle");
    workspace_remove_open_index(ws_, &stranger);
    expectBothListed("a link not in the list");
    workspace_remove_open_index(ws_, nullptr);
    expectBothListed("no link");
    workspace_remove_open_index(nullptr, &stranger);
    expectBothListed("neither");
    // The links are local to the test and gone before TearDown closes the workspace, so the list
    // has to be empty by then.
    workspace_remove_open_index(ws_, &a);
    workspace_remove_open_index(ws_, &b);
    EXPECT_EQ(ws_->openIndexes, nullptr);
}

// ---- damaged workspace blocks ------------------------------------------------

TEST_F(WorkspaceTest, DamagedWorkspaceBlocksAreRefused)
{
    // With 4096-byte blocks, SDB block n starts at n * 4096. Block 1 holds the header, block 2 the
    // counters and block 3 the catalogue leaf.
    const long block1 = 4096;  // file 0 offset of SDB block 1
    const long block2 = 8192;
    const long block3 = 12288;
    struct Case
    {
        const char* what;
        long offset;
        std::vector<unsigned char> bytes;
        bool opens;      // the open itself fails when false
        int code;        // code of the open or of the catalogue walk
    };
    // Numbers are little-endian. In the header a 4-byte version comes before the parameters, and
    // the language lies 8 bytes into them. In the counters the index count comes first and the
    // counter second: {1, 1, 0, 0} is a count of 257, while 2 followed by 1 puts the counter below
    // the count. The leaf starts with the previous and next leaf numbers, and its entry count is
    // at offset 12.
    const Case cases[] = {
        {"language 4", block1 + 4 + 8, {4, 0, 0, 0}, false, 40501},
        {"negative language", block1 + 4 + 8, {0xFF, 0xFF, 0xFF, 0xFF}, false, 40501},
        {"negative index count", block2, {0xFF, 0xFF, 0xFF, 0xFF}, false, 40501},
        {"index count over the maximum", block2, {1, 1, 0, 0}, false, 40501},
        {"counter below count", block2, {2, 0, 0, 0, 1, 0, 0, 0}, false, 40501},
        {"catalogue missing", 112, {2, 0, 0, 0}, false, 20103},
        {"entry count beyond the page", block3 + 12, {0xFF, 0, 0, 0}, true, 10201},
        {"key without terminator", block3 + 16 + 108,
         std::vector<unsigned char>(32, 'k'), true, 40501},
        // The leaf does not name itself as the leaf before it: the paged
        // tree refuses the link.
        {"leaf linked to itself", block3 + 4, {3, 0, 0, 0}, true, 10201},
        // Linked to itself both ways, the tree takes the leaf again: the
        // walk meets the same name twice.
        {"leaf linked to itself both ways", block3, {3, 0, 0, 0, 3, 0, 0, 0}, true, 40501},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Starts afresh for each case, so the damage from one does not carry over to the next.
        std::filesystem::remove_all(dir_);
        create(info());
        open();
        ASSERT_EQ(addIndex(ws_, "first"), 0);
        close();
        patchFile(0, c.offset, c.bytes.data(), c.bytes.size());

        // Called directly because the open() helper would report an expected refusal as a failure.
        ws_ = workspace_open(dir_.c_str(), nullptr, driver_);
        if (!c.opens)
        {
            EXPECT_EQ(ws_, nullptr);
            EXPECT_EQ(last_error(), c.code);
            continue;
        }
        ASSERT_NE(ws_, nullptr) << last_error();
        std::vector<QdxCatalogRecord> out;
        // The damage lies inside a catalogue page, which the open accepted, so the walk is the
        // first call to report it.
        EXPECT_EQ(catalog_walk(ws_, collect, &out), -1);
        EXPECT_EQ(last_error(), c.code);
        close();
    }
}

TEST_F(WorkspaceTest, HeaderOfMissingOrUnfinishedWorkspace)
{
    uint8_t params[kParamFieldSize];
    // A null version pointer means the caller does not want the version. With no workspace folder
    // the error is 3, unlike the 20103 for an unfinished one below.
    EXPECT_EQ(workspace_read_header(dir_.c_str(), driver_, nullptr, params), -1);
    EXPECT_EQ(last_error(), 3);
    // Creation stopped before block 1 (SDB limit 0): no header to read.
    QdxWorkspaceInfo limited = info();
    // The SDB limit is not set here, so the case relies on it being 0 in the default info.
    limited.limit_mode = 1;
    EXPECT_EQ(workspace_create(dir_.c_str(), limited, driver_), -1);
    EXPECT_EQ(workspace_read_header(dir_.c_str(), driver_, nullptr, params), -1);
    EXPECT_EQ(last_error(), 20103);
}

// ---- locks -------------------------------------------------------------------

class LockTest : public WorkspaceTest
{
};

// Walks one node through its states. A try returns 0 when the lock is taken and 1 when it is busy.
// Shared holders are counted, and the node becomes free when the last of them releases it.
TEST_F(LockTest, SharedAndExclusiveRules)
{
    LockNode n;
    EXPECT_EQ(lock_node_try(&n, LOCK_SHARED), 0);
    EXPECT_EQ(lock_node_try(&n, LOCK_SHARED), 0);
    EXPECT_EQ(n.state, LOCK_SHARED);
    EXPECT_EQ(n.holders, 2);
    EXPECT_EQ(lock_node_try(&n, LOCK_EXCLUSIVE), 1);
    EXPECT_EQ(lock_node_release(&n), 0);
    EXPECT_EQ(n.state, LOCK_SHARED);
    EXPECT_EQ(n.holders, 1);
    EXPECT_EQ(lock_node_release(&n), 0);
    EXPECT_EQ(n.state, LOCK_FREE);
    EXPECT_EQ(n.holders, 0);
    EXPECT_EQ(lock_node_release(&n), 0);  // releasing a free node leaves it free
    EXPECT_EQ(n.holders, 0);

    EXPECT_EQ(lock_node_try(&n, LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(lock_node_try(&n, LOCK_SHARED), 1);
    EXPECT_EQ(lock_node_try(&n, LOCK_EXCLUSIVE), 1);
    EXPECT_EQ(lock_node_release(&n), 0);
    EXPECT_EQ(n.state, LOCK_FREE);

    EXPECT_EQ(lock_node_take(nullptr, LOCK_SHARED), -1);
    EXPECT_EQ(last_error(), 40401);
    EXPECT_EQ(lock_node_release(nullptr), -1);
    EXPECT_EQ(last_error(), 40401);
    int attempts = 0;
    EXPECT_EQ(lock_node_take(&n, 3, &attempts), -1);
    EXPECT_EQ(last_error(), 40402);
    // A lock type that does not exist is refused on the first attempt; trying again could not
    // help.
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(lock_node_take(&n, 0), -1);
    EXPECT_EQ(last_error(), 40402);
}

TEST_F(LockTest, RetryLimitsAcrossThreads)
{
    set_tuning_value(KVT_LOCK_RETRY, 5);
    set_tuning_value(KVT_LOCK_SLEEP, 1);
    // All cases share this node, so a case has to leave it free, which the last check in the loop
    // confirms.
    LockNode n;
    struct Case
    {
        int held;      // type the first thread holds
        int wanted;    // type the second thread asks for
        int result;    // of the second thread's take
        int attempts;
    };
    const Case cases[] = {{LOCK_EXCLUSIVE, LOCK_EXCLUSIVE, 1, 5},
                          {LOCK_EXCLUSIVE, LOCK_SHARED, 1, 5},
                          {LOCK_SHARED, LOCK_EXCLUSIVE, 1, 5},
                          {LOCK_SHARED, LOCK_SHARED, 0, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.held) + "/" + std::to_string(c.wanted));
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            // EXPECT rather than ASSERT matters here: an early return would leave held false and
            // the main thread would spin forever.
            EXPECT_EQ(lock_node_take(&n, c.held), 0);
            held = true;
            while (!done) std::this_thread::yield();
            EXPECT_EQ(lock_node_release(&n), 0);
        });
        while (!held) std::this_thread::yield();
        int attempts = 0;
        int result = -2;
        std::thread second([&] { result = lock_node_take(&n, c.wanted, &attempts); });
        // Joined while the first thread still holds the lock, so the attempts all meet the same
        // state. After the join the plain ints can be read without a race.
        second.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(attempts, c.attempts);
        // Releases what the second thread took; a node counts holders and does not tie them to
        // threads.
        if (result == 0) lock_node_release(&n);
        done = true;
        holder.join();
        EXPECT_EQ(n.state, LOCK_FREE);
    }

    // A retry count below one still makes one attempt.
    set_tuning_value(KVT_LOCK_RETRY, 0);
    ASSERT_EQ(lock_node_try(&n, LOCK_EXCLUSIVE), 0);
    int attempts = 0;
    EXPECT_EQ(lock_node_take(&n, LOCK_EXCLUSIVE, &attempts), 1);
    EXPECT_EQ(attempts, 1);
    lock_node_release(&n);
}

TEST_F(LockTest, WaiterGetsTheLockOnceReleased)
{
    // With up to a million attempts the waiter will not give up before the main thread gets to its
    // release.
    set_tuning_value(KVT_LOCK_RETRY, 1000000);
    set_tuning_value(KVT_LOCK_SLEEP, 1);
    LockNode n;
    ASSERT_EQ(lock_node_try(&n, LOCK_EXCLUSIVE), 0);
    // Says that the thread is running, not that it has tried the lock. The release may come first,
    // so the check below asks for one attempt, not two.
    std::atomic<bool> started{false};
    int result = -2;
    int attempts = 0;
    std::thread waiter([&] {
        started = true;
        result = lock_node_take(&n, LOCK_EXCLUSIVE, &attempts);
    });
    while (!started) std::this_thread::yield();
    // The waiter sleeps outside the lock table, so this release goes through.
    EXPECT_EQ(lock_node_release(&n), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(attempts, 1);
    EXPECT_EQ(n.state, LOCK_EXCLUSIVE);
    EXPECT_EQ(n.holders, 1);
}

TEST_F(LockTest, WorkspaceAndIndexLocks)
{
    set_tuning_value(KVT_LOCK_RETRY, 3);
    set_tuning_value(KVT_LOCK_SLEEP, 0);
    create(info());
    open();
    ASSERT_EQ(workspace_lock_take(ws_, LOCK_SHARED), 0);
    ASSERT_EQ(workspace_lock_take(ws_, LOCK_SHARED), 0);
    // A busy workspace lock comes back as -1 with 140401, whereas lock_node_take reports a busy
    // node as 1.
    EXPECT_EQ(workspace_lock_take(ws_, LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(last_error(), 140401);
    EXPECT_EQ(workspace_lock_release(ws_), 0);
    EXPECT_EQ(workspace_lock_release(ws_), 0);
    EXPECT_EQ(workspace_lock_take(ws_, LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(workspace_lock_release(ws_), 0);

    LockNode* a = index_lock_find_or_make(ws_, 1);
    LockNode* b = index_lock_find_or_make(ws_, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The same index number must lead to the same node, or two users of one index would lock
    // different nodes.
    EXPECT_EQ(index_lock_find_or_make(ws_, 1), a);
    EXPECT_EQ(a->key, 1);
    ASSERT_EQ(lock_node_take(a, LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(lock_node_take(a, LOCK_EXCLUSIVE), 1);  // also within one thread
    EXPECT_EQ(lock_node_take(b, LOCK_EXCLUSIVE), 0);
    // Removal works although the node is still held. The pointer a must not be used after this.
    EXPECT_EQ(index_lock_remove(ws_, 1), 0);
    EXPECT_EQ(index_lock_remove(ws_, 1), -1);
    EXPECT_EQ(last_error(), 40401);
    LockNode* again = index_lock_find_or_make(ws_, 1);
    ASSERT_NE(again, nullptr);
    // The new node starts free and does not inherit the exclusive state of the one removed.
    EXPECT_EQ(again->state, LOCK_FREE);
    // Close frees the remaining nodes.
}

// ---- crash -----------------------------------------------------------------

// A child process writes and synchronises a workspace, then is killed before
// it closes anything; whatever the sync wrote is there when the parent opens.
TEST_F(WorkspaceTest, SyncedWorkSurvivesAKilledProcess)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        // The child cannot report through the test framework, so it sends one byte: 'k' when
        // everything up to the sync worked, otherwise 'x'.
        char status = 'x';
        QdxWorkspace* ws = nullptr;
        if (workspace_create(dir_.c_str(), info(), driver_) == 0
            && (ws = workspace_open(dir_.c_str(), nullptr, driver_)) != nullptr)
        {
            CacheSet* cs = workspace_caches(ws);
            bool ok = true;
            // Starts at IDB because creation already uses SDB blocks. In the other kinds the first
            // three blocks are 1 to 3, which the parent relies on.
            for (int kind = IDB; kind < BLOCK_KIND_COUNT && ok; ++kind)
            {
                for (int n = 0; n < 3 && ok; ++n)
                {
                    int32_t block = 0;
                    auto* data = static_cast<unsigned char*>(cache_allocate(cs, kind, 0, &block));
                    ok = data != nullptr;
                    if (ok)
                    {
                        fillPattern(data, 4096, kind, block);
                        ok = cache_release(cs, data, CACHE_WRITE) == 0;
                    }
                }
            }
            for (int i = 0; i < 40 && ok; ++i) ok = addIndex(ws, "crash_" + std::to_string(i)) == 0;
            if (ok && qdx_syn_cch(ws) == 0) status = 'k';
        }
        (void)!::write(ready[1], &status, 1);
        for (;;) ::pause();  // killed here, with the workspace still open
    }
    ::close(ready[1]);
    char status = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // Checked after the kill and the wait, so a failure here leaves no child process behind.
    ASSERT_EQ(status, 'k');
    // Confirms that the child ended by the signal and did not exit normally, which could have
    // closed the workspace.
    ASSERT_TRUE(WIFSIGNALED(wstatus));

    open();
    EXPECT_EQ(ws_->indexCount, 40);
    EXPECT_EQ(ws_->indexCounter, 40);
    const auto walked = walkAll(ws_);
    ASSERT_EQ(walked.size(), 40u);
    // The number is rebuilt from the name: "crash_12" without its first six characters gives 12,
    // and the thirteenth index got number 13.
    for (const auto& r : walked)
        EXPECT_TRUE(sameRecord(r, makeRecord(r.name, std::stoi(std::string(r.name).substr(6)) + 1))) << r.name;
    CacheSet* cs = workspace_caches(ws_);
    for (int kind = IDB; kind < BLOCK_KIND_COUNT; ++kind)
    {
        for (int32_t block = 1; block <= 3; ++block)
        {
            auto* data = static_cast<unsigned char*>(cache_fetch(cs, kind, block, 0));
            ASSERT_NE(data, nullptr) << kind << "/" << block << " " << last_error();
            EXPECT_TRUE(hasPattern(data, 4096, kind, block)) << kind << "/" << block;
            cache_release(cs, data, CACHE_UNPIN);
        }
    }
}
} // namespace
