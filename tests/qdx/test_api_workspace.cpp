// Workspaces through the public interface of libqdx.so: the header block as
// it lies in file 0, the parameters and version read back from a closed
// workspace, limit modes, and sync and close of an open workspace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
// A file that cannot be opened yields an empty vector rather than an error, so callers check the
// size before they index into the result.
std::vector<unsigned char> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Builds the value from its lowest byte up, whatever the host's byte order: 00 10 00 00 gives
// 4096. The bytes are widened to unsigned before the shifts so that a top byte of 0x80 or more
// does not shift into a sign bit. Nothing checks the range: at + 3 must lie inside b.
int32_t i32(const std::vector<unsigned char>& b, size_t at)
{
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

class ApiWorkspaceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        // Each test gets its own folder, so a name such as "missing" cannot be left over from
        // another test.
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_api_wks_");
    }

    void TearDown() override
    {
        qdxtest::removeFolder(root_);
    }

    std::string path(const char* name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(ApiWorkspaceTest, NullParametersGiveTheDefaultHeader)
{
    const std::string ws = path("defaults");
    ASSERT_EQ(qdx_cre_wks(ws.c_str(), nullptr, "fio"), 0) << qdx_get_err();

    // Block 1 of kind SDB lies in file 0 right after the 4096-byte slot 0.
    const std::vector<unsigned char> file0 = readFile(fs::path(ws) / "0.qdx");
    // Four blocks of 4096 bytes; the reads below go no further than byte 8199, inside the third.
    ASSERT_GE(file0.size(), 3u * 4096u + 4096u);
    const unsigned char version[4] = {2, 0, 3, 0};
    EXPECT_EQ(std::memcmp(&file0[4096], version, 4), 0);
    // In the order of QdxWorkspaceInfo: block size, file size in MB, language, limit mode, then
    // the six limits.
    const int32_t expected[10] = {4096, 512, 0, 2, 0, 0, 0, 0, 0, 0};
    // The integers follow the four version bytes, so the file size (i = 1) is read at 4104.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i32(file0, 4096 + 4 + 4 * i), expected[i]) << i;
    // The 40 bytes after the ten integers must be zero as well.
    for (int b = 40; b < 80; ++b) EXPECT_EQ(file0[4096 + 4 + b], 0) << b;
    // Block 2: no indexes, counter 0.
    EXPECT_EQ(i32(file0, 2 * 4096), 0);
    EXPECT_EQ(i32(file0, 2 * 4096 + 4), 0);

    QdxWorkspaceInfo info;
    // Filled with a nonzero pattern so that a field the call leaves unwritten fails the comparison
    // instead of passing as 0.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(qdx_get_wki(ws.c_str(), &info, "fio"), 0) << qdx_get_err();
    EXPECT_EQ(std::memcmp(&info, expected, sizeof info), 0);

    unsigned char major = 0, minor = 0, patch = 0;
    ASSERT_EQ(qdx_get_ver(ws.c_str(), "fio", &major, &minor, &patch), 0) << qdx_get_err();
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 3);
}

TEST_F(ApiWorkspaceTest, ParametersReadBackByLimitMode)
{
    struct Case
    {
        const char* name;
        int32_t limitMode;
        bool limitsKept;
    };
    // Mode 2 drops the limits: the 2 and the 8s passed in read back as 0. Modes 0 and 1 return
    // them as given.
    const Case cases[] = {{"mode1", 1, true}, {"mode2", 2, false}, {"mode0", 0, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QdxWorkspaceInfo given{16384, 8, 3, c.limitMode, {2, 8, 8, 8, 8, 8}};
        const std::string ws = path(c.name);
        ASSERT_EQ(qdx_cre_wks(ws.c_str(), &given, "fio"), 0) << qdx_get_err();
        QdxWorkspaceInfo got{};
        ASSERT_EQ(qdx_get_wki(ws.c_str(), &got, "fio"), 0) << qdx_get_err();
        EXPECT_EQ(got.block_size, 16384);
        EXPECT_EQ(got.file_size_mb, 8);
        EXPECT_EQ(got.language, 3);
        EXPECT_EQ(got.limit_mode, c.limitMode);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(got.limit[k], c.limitsKept ? given.limit[k] : 0) << k;
    }
}

TEST_F(ApiWorkspaceTest, HeaderOfAMissingWorkspace)
{
    QdxWorkspaceInfo info{};
    EXPECT_EQ(qdx_get_wki(path("missing").c_str(), &info, "fio"), -1);
    EXPECT_EQ(qdx_get_err(), 3);
    unsigned char v[3];
    EXPECT_EQ(qdx_get_ver(path("missing").c_str(), "fio", v, v + 1, v + 2), -1);
    EXPECT_EQ(qdx_get_err(), 3);
    // The workspace is missing here too, but the unknown driver name decides the error.
    EXPECT_EQ(qdx_get_wki(path("missing").c_str(), &info, "nope"), -1);
    EXPECT_EQ(qdx_get_err(), 110003);
}

TEST_F(ApiWorkspaceTest, SdbLimitOfZeroFailsAtTheHeaderBlock)
{
    // Mode 1 enforces the limits, and the 0 in first place leaves no room even for the header
    // block, which is of kind SDB.
    QdxWorkspaceInfo limited{4096, 8, 0, 1, {0, 8, 0, 0, 0, 0}};
    EXPECT_EQ(qdx_cre_wks(path("limited").c_str(), &limited, "fio"), -1);
    EXPECT_EQ(qdx_get_err(), 180013);
    // The next workspace, without limits, is not held back by that one.
    QdxWorkspaceInfo unlimited{4096, 8, 0, 2, {0, 0, 0, 0, 0, 0}};
    // The limits are all 0 here as well, yet creation succeeds because mode 2 does not apply them.
    ASSERT_EQ(qdx_cre_wks(path("free").c_str(), &unlimited, "fio"), 0) << qdx_get_err();
    QdxWorkspace* ws = qdx_opn_wks(path("free").c_str(), nullptr, "fio");
    ASSERT_NE(ws, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_syn_cch(ws), 0) << qdx_get_err();
    EXPECT_EQ(qdx_cls_wks(ws), 0) << qdx_get_err();
    EXPECT_EQ(qdx_del_wks(path("free").c_str(), "fio"), 0) << qdx_get_err();
    EXPECT_FALSE(fs::exists(path("free")));
}
} // namespace
