// Opening a workspace whose file 0 is whole, short or damaged: the open
// brings the start of file 0 in with one read of its own before the file set
// checks it, and that read must change nothing of what the open finds or
// reports: the same handle contents for a whole file, the same refusal and
// code for a short or damaged one, and the caller's error code untouched by
// an open that succeeds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver.h"
#include "error.h"
#include "locks.h"
#include "tuning.h"
#include "workspace.h"
#include "support/QdxCoreTestSupport.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
class WorkspaceOpenTest : public qdxtest::FioDriverTest<>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_wopen_").string();
        dir_ = root_ + "/ws";
        driver_ = driver_find("fio");
        ASSERT_GE(driver_, 0);
    }

    void TearDown() override { qdxtest::removeFolder(root_); }

    void create(int blockSize)
    {
        std::filesystem::remove_all(dir_);
        QdxWorkspaceInfo info = default_workspace_info();
        info.block_size = blockSize;
        info.file_size_mb = 8;
        ASSERT_EQ(workspace_create(dir_.c_str(), info, driver_), 0) << last_error();
    }

    std::string file0() const { return dir_ + "/0.qdx"; }

    void cutFile0(long size) { std::filesystem::resize_file(file0(), static_cast<std::uintmax_t>(size)); }

    void patchFile0(long offset, const std::vector<unsigned char>& bytes)
    {
        FILE* f = std::fopen(file0().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    std::string root_;
    std::string dir_;
    int driver_ = -1;
};

// Block sizes whose file 0 is shorter than, as long as and longer than the
// start the open reads at once (64 KB: the control area and SDB blocks 1 to
// 3 of 16 KB blocks).
TEST_F(WorkspaceOpenTest, WholeWorkspacesOpenWithTheirParametersAndLeaveTheCallersCode)
{
    for (const int blockSize : { 4096, 16384, 32768 })
    {
        SCOPED_TRACE(blockSize);
        create(blockSize);
        set_error(777);
        QdxWorkspace* ws = workspace_open(dir_.c_str(), nullptr, driver_);
        ASSERT_NE(ws, nullptr) << last_error();
        EXPECT_EQ(last_error(), 777);
        EXPECT_EQ(workspace_block_size(ws), blockSize);
        EXPECT_EQ(workspace_language(ws), 0);
        EXPECT_EQ(ws->indexCount, 0);
        EXPECT_EQ(workspace_close(ws), 0);
    }
}

// A file 0 cut short or damaged at its start is refused where the file set
// or the workspace blocks refuse it, with their code, whatever the read of
// the file's start found before them: 3 the file does not open, 4 a read
// comes back short, 20006 the file header is not file 0's, 40501 a workspace
// block holds an impossible value.
TEST_F(WorkspaceOpenTest, ShortOrDamagedFileZeroIsRefusedWithItsCode)
{
    const long block = 16384;
    struct Case
    {
        const char* what;
        long cutTo;                       // -1: not cut
        long patchAt;                     // -1: not patched
        std::vector<unsigned char> bytes; // patched in
        bool missingFolder;
        int code;
    };
    const Case cases[] = {
        { "no workspace folder", -1, -1, {}, true, 3 },
        { "empty file 0", 0, -1, {}, false, 4 },
        { "cut inside the control area", 60, -1, {}, false, 4 },
        { "cut after the control area", 400, -1, {}, false, 4 },
        { "cut inside the counters block", 2 * block + 100, -1, {}, false, 4 },
        { "cut before the catalogue root", 3 * block, -1, {}, false, 4 },
        { "header of another kind", -1, 2, { 3, 0 }, false, 20006 },
        { "language out of range", -1, block + 4 + 8, { 9, 0, 0, 0 }, false, 40501 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        create(16384);
        if (c.missingFolder)
            std::filesystem::remove_all(dir_);
        if (c.cutTo >= 0)
            cutFile0(c.cutTo);
        if (c.patchAt >= 0)
            patchFile0(c.patchAt, c.bytes);
        set_error(0);
        QdxWorkspace* ws = workspace_open(dir_.c_str(), nullptr, driver_);
        EXPECT_EQ(ws, nullptr);
        EXPECT_EQ(last_error(), c.code);
        if (ws != nullptr)
            workspace_close(ws);
    }
}
} // namespace
