// The exported interface of libqdx.so through its public header: the argument
// checks of every family with the code each records, the error record, the
// version, and the workspace creation, opening and deletion that run end to
// end over KELTA's plain-file driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelta.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace fs = std::filesystem;

namespace
{
// Reads the whole file as raw bytes. A file that can't be opened gives an empty vector instead of
// an error, so a caller must check the size before it indexes into the result.
std::vector<unsigned char> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian and without a bounds check: the bytes 00 20 give 0x00 | 0x20 << 8 = 8192. The
// caller makes sure that at + 1 lies inside the vector.
uint16_t u16(const std::vector<unsigned char>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
int32_t i32(const std::vector<unsigned char>& b, size_t at)
{
    // Each byte is widened to uint32_t before its shift, because a top byte of 0x80 or more
    // shifted by 24 would not fit a signed int. FF FF 01 00 reads as 131071.
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

// Puts a code into the error record that differs from the one a case
// expects, so that a case can only pass by recording its own code.
void primeErrorOtherThan(int expected)
{
    // Two refused calls with different codes are enough to differ from any expectation: a case
    // that expects 180005 starts from 180004, and one that expects 180004 starts from 180005.
    if (expected != 180004)
        qdx_cls_wks(nullptr);  // 180004
    else
        qdx_cre_idx(nullptr, nullptr, nullptr);  // 180005
    // A failed ASSERT leaves only this helper, not the test that called it, so the case still runs
    // after a failed priming and the failure is reported here.
    ASSERT_NE(qdx_get_err(), expected);
}

// Gives each test an empty directory of its own and a registered "fio" driver. Tests close the
// workspaces they open themselves; the teardown only ends the registration and deletes the files.
class QdxApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's files.
        root = fs::path(::testing::TempDir()) /
               ("qdx_api_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process id would make creations fail,
        // since creating over an existing workspace is refused.
        fs::remove_all(root);
        fs::create_directories(root);
        driver = qdxtest::makeFioDriver();
        // Must come before any call that names a driver, which would otherwise fail with 110002. A
        // failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(qdx_ini_drv(&driver, 1), 0);
    }

    void TearDown() override
    {
        // Also runs after a test that has terminated and registered drivers itself, so a test that
        // calls qdx_tem_drv registers again before it goes on.
        qdx_tem_drv();
        fs::remove_all(root);
    }

    // Returns a temporary string. Using its c_str() directly as a call argument is fine, since the
    // temporary lives until the call is over; a pointer kept longer needs a named string, as in
    // openFresh.
    std::string path(const char* name) const { return (root / name).string(); }

    // A workspace created with default parameters and opened.
    QdxWorkspace* openFresh(const char* name)
    {
        // Null means that either the creation or the opening failed, and qdx_get_err() tells which
        // code was recorded. On success the caller owns the handle and must pass it to
        // qdx_cls_wks.
        const std::string p = path(name);
        if (qdx_cre_wks(p.c_str(), nullptr, "fio") != 0) return nullptr;
        return qdx_opn_wks(p.c_str(), nullptr, "fio");
    }

    fs::path root;
    // Also handed to the two refused registrations at the end of the argument table, where the
    // count is the only thing wrong with the call.
    FileDriverEntry driver{};
};

// One refused call together with the code it has to leave in the error record. The call reports
// failure as a bool, so that functions returning -1 and functions returning a null handle fit the
// same table.
struct ArgCase
{
    const char* what;
    int expectedCode;
    // Makes the call; true when it reported failure (-1 or a null handle).
    std::function<bool(QdxWorkspace* ws, const std::string& dir)> call;
};

using qdxtest::workspaceInfo;

QdxIndexInfo indexDef(int type, int width, int dataType, int overflow = 0)
{
    // Value-initialised, so every field not set below is zero and a case differs from a valid
    // definition only in what it names.
    QdxIndexInfo d{};
    d.type = int16_t(type);
    // The cases show when the width counts: 3 is refused with 180007 for type 0 and 0 for type 4,
    // while types 5 and -1 with width 3 get past this check and fail on a later one.
    d.rowid_width = int16_t(width);
    // Only the low byte decides whether the data type is valid. 0x0300 has low byte 0 and is
    // refused with 180008; 0x0109 has low byte 9, passes, and the call fails on its overflow store
    // instead.
    d.data_type = int16_t(dataType);
    // Checked after the data type: data type 0 with overflow store 2 records 180008, and 180014
    // appears only once the data type is valid.
    d.overflow_store = int16_t(overflow);
    return d;
}
} // namespace

// Pins the layout callers compile against. A two-byte overflow_store at offset 16 ends at 18, the
// full size of QdxIndexInfo, so padding added anywhere in the record would show up here.
TEST(QdxApiRecords, PublicRecordsHaveTheirStoredSizes)
{
    EXPECT_EQ(sizeof(QdxWorkspaceInfo), 40u);
    EXPECT_EQ(sizeof(QdxIndexInfo), 18u);
    EXPECT_EQ(offsetof(QdxIndexInfo, rowid_width), 10u);
    EXPECT_EQ(offsetof(QdxIndexInfo, overflow_store), 16u);
    EXPECT_EQ(offsetof(QdxWorkspaceInfo, limit), 16u);
}

// Runs in a process of its own, so that nothing before it has touched the
// library.
TEST(QdxApiFreshProcess, ErrorRecordStartsEmptyAndDriverLookupNeedsRegistration)
{
    // The threadsafe style starts the test binary again for the child instead of only forking, so
    // the statement below meets a library that no earlier test has used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only a path to pass along: the deletion fails at the driver lookup, so the directory never
    // needs to exist.
    const std::string dir = (fs::path(::testing::TempDir()) / ("qdx_api_fresh_" + std::to_string(::getpid()))).string();
    // Expectations that fail inside the child would not reach the parent, so each check sets its
    // own bit in the exit code. An exit code of 6, for example, means that the lookup check (2)
    // and the registration check (4) failed and the first one passed.
    EXPECT_EXIT(
        {
            int failures = 0;
            if (qdx_get_err() != 0) failures |= 1;
            // No driver registered yet.
            if (qdx_del_wks(dir.c_str(), "fio") != -1 || qdx_get_err() != 110002) failures |= 2;
            // The first registration clears the record.
            FileDriverEntry e = qdxtest::makeFioDriver();
            if (qdx_ini_drv(&e, 1) != 0 || qdx_get_err() != 0) failures |= 4;
            qdx_tem_drv();
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs a table of refused calls against one open workspace. Where a call has two faults, the
// expected code shows which check comes first.
TEST_F(QdxApi, ArgumentChecksRecordTheirCodes)
{
    QdxWorkspace* ws = openFresh("open");
    ASSERT_NE(ws, nullptr) << qdx_get_err();

    // The first three definitions are wrong in one field each. blockAndLang is wrong in two, so
    // the 180002 expected for it proves that the block size is checked before the language.
    const QdxWorkspaceInfo block4097 = workspaceInfo(4097, 512, 0);
    const QdxWorkspaceInfo lang4 = workspaceInfo(4096, 512, 4);
    const QdxWorkspaceInfo langMinus = workspaceInfo(4096, 512, -1);
    const QdxWorkspaceInfo blockAndLang = workspaceInfo(4097, 512, 4);
    // Option lists end with a pair of nulls.
    const QdxOption unknown[] = {{"QDX_CACHE_SIZE_SDB", "100"}, {nullptr, nullptr}};
    // The second name differs from the accepted one only in case and must still be refused, so
    // option names are case-sensitive and the check goes on past a valid first entry.
    const QdxOption knownThenUnknown[] = {{"QDX_CACHE_SIZE_IDB", "100"}, {"qdx_cache_size_idb", "1"}, {nullptr, nullptr}};
    // The name is an accepted one, so the missing value alone causes the failure, with 180005
    // rather than the 180010 of an unknown name.
    const QdxOption nullValue[] = {{"QDX_ORL_CBLK_CNT", nullptr}, {nullptr, nullptr}};
    // From here on, valid stand-by arguments: with them in place, the null handle is the only
    // fault in a call. The lambdas capture them by reference, so they must outlive the table.
    const void* noOperands[] = {nullptr};
    unsigned char v[3];
    int count = 0;
    char chars[64];
    const void* rowid = nullptr;
    int width = 0;
    int64_t id = 1;
    const char* names[] = {nullptr};

    // Each lambda receives the open workspace and the test directory and ignores what it doesn't
    // need. The refused creations share the path "a", so one look after the loop covers them all.
    // A new case must not close the workspace or end the registration, because later cases rely on
    // both.
    const std::vector<ArgCase> cases = {
        // Workspaces: path, then driver, then block size, then language.
        {"cre_wks null path", 180001, [&](auto, auto) { return qdx_cre_wks(nullptr, nullptr, "fio") == -1; }},
        {"cre_wks empty path", 180001, [&](auto, auto) { return qdx_cre_wks("", nullptr, "fio") == -1; }},
        {"cre_wks path before driver", 180001, [&](auto, auto) { return qdx_cre_wks(nullptr, &block4097, "nope") == -1; }},
        {"cre_wks unknown driver", 110003, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), nullptr, "nope") == -1; }},
        {"cre_wks driver before block size", 110003, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), &block4097, "fi") == -1; }},
        {"cre_wks block size 4097", 180002, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), &block4097, "fio") == -1; }},
        {"cre_wks block size before language", 180002, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), &blockAndLang, "fio") == -1; }},
        {"cre_wks language 4", 180003, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), &lang4, "fio") == -1; }},
        {"cre_wks language -1", 180003, [&](auto, auto d) { return qdx_cre_wks((d + "/a").c_str(), &langMinus, "fio") == -1; }},
        {"del_wks null path", 180001, [&](auto, auto) { return qdx_del_wks(nullptr, "fio") == -1; }},
        {"del_wks empty path", 180001, [&](auto, auto) { return qdx_del_wks("", "fio") == -1; }},
        {"del_wks unknown driver", 110003, [&](auto, auto d) { return qdx_del_wks((d + "/open").c_str(), "fio_n") == -1; }},
        {"opn_wks null path", 180001, [&](auto, auto) { return qdx_opn_wks(nullptr, nullptr, "fio") == nullptr; }},
        {"opn_wks empty path", 180001, [&](auto, auto) { return qdx_opn_wks("", unknown, "fio") == nullptr; }},
        {"opn_wks unknown driver", 110003, [&](auto, auto d) { return qdx_opn_wks((d + "/open").c_str(), unknown, "FIO") == nullptr; }},
        {"opn_wks unknown option", 180010, [&](auto, auto d) { return qdx_opn_wks((d + "/open").c_str(), unknown, "fio") == nullptr; }},
        {"opn_wks unknown option after a known one", 180010,
         [&](auto, auto d) { return qdx_opn_wks((d + "/open").c_str(), knownThenUnknown, "fio") == nullptr; }},
        // The options are checked before anything is opened: a missing
        // workspace is not even looked at.
        {"opn_wks unknown option, no workspace", 180010,
         [&](auto, auto d) { return qdx_opn_wks((d + "/missing").c_str(), unknown, "fio") == nullptr; }},
        {"opn_wks option without value", 180005, [&](auto, auto d) { return qdx_opn_wks((d + "/open").c_str(), nullValue, "fio") == nullptr; }},
        {"cls_wks null", 180004, [&](auto, auto) { return qdx_cls_wks(nullptr) == -1; }},
        {"syn_cch null", 180004, [&](auto, auto) { return qdx_syn_cch(nullptr) == -1; }},
        {"get_wki null path", 180001, [&](auto, auto) { QdxWorkspaceInfo o; return qdx_get_wki(nullptr, &o, "fio") == -1; }},
        {"get_ver null outputs", 180005, [&](auto, auto) { return qdx_get_ver(nullptr, "fio", v, nullptr, v) == -1; }},
        {"get_ver unknown driver", 110003, [&](auto, auto d) { return qdx_get_ver((d + "/open").c_str(), "x", v, v + 1, v + 2) == -1; }},

        // Index definitions: nulls, row-id width (types 0-4), type, data
        // type, overflow store.
        {"cre_idx null ws", 180005, [&](auto, auto) { auto d = indexDef(0, 4, 3); return qdx_cre_idx(nullptr, "i", &d) == -1; }},
        {"cre_idx null name", 180005, [&](auto w, auto) { auto d = indexDef(0, 4, 3); return qdx_cre_idx(w, nullptr, &d) == -1; }},
        {"cre_idx null def", 180005, [&](auto w, auto) { return qdx_cre_idx(w, "i", nullptr) == -1; }},
        {"cre_idx width 3 before data type", 180007, [&](auto w, auto) { auto d = indexDef(0, 3, 0, 2); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx width 0 on a Z-order index", 180007, [&](auto w, auto) { auto d = indexDef(4, 0, 14); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx type 6", 180006, [&](auto w, auto) { auto d = indexDef(6, 4, 3); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx bad type, width not checked", 180006, [&](auto w, auto) { auto d = indexDef(-1, 3, 0); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx metadata width not checked", 180008, [&](auto w, auto) { auto d = indexDef(5, 3, 0); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx data type 0", 180008, [&](auto w, auto) { auto d = indexDef(1, 4, 0); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx data type 16", 180008, [&](auto w, auto) { auto d = indexDef(1, 4, 16); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx data type in the high byte only", 180008, [&](auto w, auto) { auto d = indexDef(1, 4, 0x0300); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx data type before overflow store", 180008, [&](auto w, auto) { auto d = indexDef(1, 8, 0, 2); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx overflow store 2, high data type byte kept", 180014,
         [&](auto w, auto) { auto d = indexDef(1, 2, 0x0109, 2); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"cre_idx overflow store -1", 180014, [&](auto w, auto) { auto d = indexDef(3, 4, 10, -1); return qdx_cre_idx(w, "i", &d) == -1; }},
        {"del_idx null ws", 180005, [&](auto, auto) { return qdx_del_idx(nullptr, "i") == -1; }},
        {"del_idx null name", 180005, [&](auto w, auto) { return qdx_del_idx(w, nullptr) == -1; }},
        {"clr_idx null name", 180005, [&](auto w, auto) { return qdx_clr_idx(w, nullptr) == -1; }},
        {"get_ixl null ws", 180005, [&](auto, auto) { return qdx_get_ixl(nullptr, nullptr, &count) == -1; }},
        {"get_ixi null ws", 180005, [&](auto, auto) { QdxIndexInfo o; return qdx_get_ixi(nullptr, "i", &o) == -1; }},
        {"opn_idx null ws", 180005, [&](auto, auto) { return qdx_opn_idx(nullptr, "i", 0) == nullptr; }},
        {"opn_idx null name", 180005, [&](auto w, auto) { return qdx_opn_idx(w, nullptr, 0) == nullptr; }},
        {"cls_idx null", 180005, [&](auto, auto) { return qdx_cls_idx(nullptr) == -1; }},
        {"set_sfn null", 180005, [&](auto, auto) { return qdx_set_sfn(nullptr, nullptr, nullptr) == -1; }},

        // Data and key-trie search with a null index.
        {"ins_dat null index", 180005, [&](auto, auto) { return qdx_ins_dat(nullptr, noOperands, &id, 4) == -1; }},
        {"del_dat null index", 180005, [&](auto, auto) { return qdx_del_dat(nullptr, noOperands, &id) == -1; }},
        {"upd_mtd null index", 180005, [&](auto, auto) { return qdx_upd_mtd(nullptr, noOperands, &id, 4) == -1; }},
        {"get_mtd null index", 180005, [&](auto, auto) { return qdx_get_mtd(nullptr, &id, nullptr, 0) == -1; }},
        {"sch_ton null trie", 180005, [&](auto, auto) { return qdx_sch_ton(nullptr, nullptr, 'A', 2, chars, &count) == nullptr; }},

        // Conditions and cursors.
        {"pre_btc null index", 180005, [&](auto, auto) { return qdx_pre_btc(nullptr, 101, noOperands) == nullptr; }},
        {"pre_mtc null index", 180005, [&](auto, auto) { return qdx_pre_mtc(nullptr, 101, noOperands) == nullptr; }},
        {"pre_ftc null index", 180005, [&](auto, auto) { return qdx_pre_ftc(nullptr, "a", nullptr) == nullptr; }},
        {"pre_ktc null state", 180005, [&](auto, auto) { return qdx_pre_ktc(nullptr) == nullptr; }},
        {"pre_ztc null index", 180005, [&](auto, auto) { return qdx_pre_ztc(nullptr, &id, nullptr) == nullptr; }},
        {"pre_all null", 180005, [&](auto, auto) { return qdx_pre_all(nullptr) == nullptr; }},
        {"pre_and two nulls", 180005, [&](auto, auto) { return qdx_pre_and(nullptr, nullptr, 1) == nullptr; }},
        {"exe_cur null", 180005, [&](auto, auto) { return qdx_exe_cur(nullptr) == -1; }},
        {"int_cur null", 180005, [&](auto, auto) { return qdx_int_cur(nullptr) == -1; }},
        {"mov_cur null", 180005, [&](auto, auto) { return qdx_mov_cur(nullptr, 0) == -1; }},
        {"get_key null", 180005, [&](auto, auto) { return qdx_get_key(nullptr, chars, sizeof chars) == -1; }},
        {"get_dat null", 180005, [&](auto, auto) { return qdx_get_dat(nullptr, &rowid, &width) == -1; }},
        {"get_cnt null", 180005, [&](auto, auto) { return qdx_get_cnt(nullptr) == -1; }},

        // Row-id lists and dumps.
        {"add_lst null", 180005, [&](auto, auto) { return qdx_add_lst(nullptr, &id) == -1; }},
        {"del_lst null", 180005, [&](auto, auto) { return qdx_del_lst(nullptr, &id) == -1; }},
        {"exp_dmp null workspace path", 180005, [&](auto, auto d) { return qdx_exp_dmp(nullptr, names, (d + "/x.dmp").c_str(), "fio") == -1; }},
        {"exp_dmp null dump path", 180005, [&](auto, auto d) { return qdx_exp_dmp((d + "/open").c_str(), names, nullptr, "fio") == -1; }},
        {"exp_dmp null driver", 180005, [&](auto, auto d) { return qdx_exp_dmp((d + "/open").c_str(), nullptr, (d + "/x.dmp").c_str(), nullptr) == -1; }},
        {"imp_dmp null workspace path", 180005, [&](auto, auto d) { return qdx_imp_dmp(nullptr, (d + "/x.dmp").c_str(), "fio") == -1; }},

        // Registration (last: a refused registration keeps the earlier one).
        {"ini_drv count 0", 110001, [&](auto, auto) { return qdx_ini_drv(&driver, 0) == -1; }},
        {"ini_drv count -1", 110001, [&](auto, auto) { return qdx_ini_drv(&driver, -1) == -1; }},
    };

    for (const ArgCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Without this, a call that failed without recording anything would pass whenever the case
        // before it had left the same code.
        primeErrorOtherThan(c.expectedCode);
        // EXPECT rather than ASSERT, so one wrong case doesn't hide the results of those after it.
        EXPECT_TRUE(c.call(ws, root.string()));
        EXPECT_EQ(qdx_get_err(), c.expectedCode);
    }
    // None of the refused creations left a workspace behind.
    EXPECT_FALSE(fs::exists(root / "a"));
    // The handle went through every refused call above and must still close normally.
    EXPECT_EQ(qdx_cls_wks(ws), 0);
}

TEST_F(QdxApi, ReleasingNothingIsIgnored)
{
    // Records 180004 on purpose. The last check expects that same code, which shows that none of
    // the calls in between wrote to the error record.
    qdx_cls_wks(nullptr);
    qdx_rel_lst(nullptr);
    qdx_cls_cur(nullptr);
    qdx_ton_end(nullptr);
    // Without an index the diagnostic dump has nothing to print: it succeeds.
    EXPECT_EQ(qdx_dbg_idx(nullptr, 1, 1), 0);
    EXPECT_EQ(qdx_get_err(), 180004);
}

TEST_F(QdxApi, ErrorCodeSurvivesLaterSuccesses)
{
    // Leaves 180001 behind. Getting the version, creating, opening and closing then all succeed
    // without resetting it, so callers have to look at the return value first and read the code
    // only after a failure.
    ASSERT_EQ(qdx_cre_wks(nullptr, nullptr, "fio"), -1);
    ASSERT_EQ(qdx_get_err(), 180001);

    unsigned char major = 0, minor = 0, patch = 0;
    EXPECT_EQ(qdx_get_ver(nullptr, "fio", &major, &minor, &patch), 0);
    QdxWorkspace* ws = openFresh("wks");
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(qdx_cls_wks(ws), 0);
    EXPECT_EQ(qdx_get_err(), 180001);
}

TEST_F(QdxApi, LibraryVersionWithoutPath)
{
    // Preset to values the version doesn't have, so an output the call leaves unwritten fails the
    // comparison.
    unsigned char major = 0xFF, minor = 0xFF, patch = 0xFF;
    // With no path there is no workspace to read, and a null driver name is accepted too.
    ASSERT_EQ(qdx_get_ver(nullptr, nullptr, &major, &minor, &patch), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 3);
}

// File 0 of a new workspace carries the creation parameters: header {magic,
// kind 0, format 2, ordinal 1}, then block size, file count limit, blocks per
// file, the limit flag and the limits in blocks.
TEST_F(QdxApi, CreationParametersReachTheControlRecord)
{
    struct Case
    {
        const char* what;
        // Serves twice: as the directory to create and as the name expected in the control record,
        // which holds the last path component and not the full path.
        const char* folder;
        // False passes a null pointer for the parameters, which asks for the defaults; params is
        // then unused.
        bool useParams;
        QdxWorkspaceInfo params;
        uint16_t blockSize;
        // The file size in MiB divided by the block size, less one: 8 MiB / 8192 = 1024 gives
        // 1023, and 512 MiB / 16384 = 32768 gives 32767.
        int32_t blocksPerFile;
        int32_t flags;
        // Converted like the file size: with 8192-byte blocks, a limit of 8 becomes 1023 and one
        // of 16 becomes 2047. Limits that are not set, or are switched off, are stored as 0.
        int32_t limits[6];
    };
    // The fourth argument switches the limits: 1 here leads to flag 1 in the file, while the 2
    // used below leads to flag 0.
    QdxWorkspaceInfo limited = workspaceInfo(8192, 8, 1, 1);
    limited.limit[0] = 8;  // SDB
    limited.limit[1] = 16; // IDB
    QdxWorkspaceInfo unlimited = workspaceInfo(16384, 512, 3, 2);
    // If it counted, 8 MiB in 16384-byte blocks would be stored as 511; the case expects 0.
    unlimited.limit[1] = 8; // ignored: limits are off
    const Case cases[] = {
        {"defaults", "dflt", false, {}, 4096, 131071, 0, {0, 0, 0, 0, 0, 0}},
        {"limits on", "lim", true, limited, 8192, 1023, 1, {1023, 2047, 0, 0, 0, 0}},
        // Limits set for the previous workspace do not carry over.
        {"limits off after limits on", "nolim", true, unlimited, 16384, 32767, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string p = path(c.folder);
        ASSERT_EQ(qdx_cre_wks(p.c_str(), c.useParams ? &c.params : nullptr, nullptr), 0) << qdx_get_err();
        // Read straight after the creation and before any opening, so the bytes checked are those
        // the creation wrote.
        const std::vector<unsigned char> f0 = readFile(fs::path(p) / "0.qdx");
        // Stops the test before u16 and i32, which don't check bounds, could read past the end of
        // a short file.
        ASSERT_GE(f0.size(), 184u);
        EXPECT_EQ(u16(f0, 0), 0x3535);
        EXPECT_EQ(u16(f0, 2), 0);
        EXPECT_EQ(u16(f0, 4), 2);
        EXPECT_EQ(u16(f0, 6), 1);
        EXPECT_EQ(u16(f0, 8), c.blockSize);
        EXPECT_EQ(u16(f0, 10), 16);
        EXPECT_EQ(i32(f0, 12), c.blocksPerFile);
        EXPECT_EQ(i32(f0, 16), c.flags);
        // The six limits fill bytes 20 to 43, the last one starting at 20 + 4 * 5 = 40, which puts
        // the name directly behind them at 44.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(i32(f0, 20 + 4 * k), c.limits[k]) << "kind " << k;
        EXPECT_STREQ(reinterpret_cast<const char*>(f0.data() + 44), c.folder);

        // The created workspace is closed: it opens, and a second creation
        // over it is refused.
        QdxWorkspace* ws = qdx_opn_wks(p.c_str(), nullptr, "fio");
        ASSERT_NE(ws, nullptr) << qdx_get_err();
        EXPECT_EQ(qdx_cls_wks(ws), 0);
        // Repeats the creation with the same valid parameters, so the existing workspace is the
        // only reason left to refuse it.
        EXPECT_EQ(qdx_cre_wks(p.c_str(), c.useParams ? &c.params : nullptr, "fio"), -1);
        EXPECT_EQ(qdx_get_err(), 20004);
    }
}

// 7 is one below the 8 that CreationParametersReachTheControlRecord creates a workspace with, so
// the lower bound is tested from both sides. Both ends of the range report the same code.
TEST_F(QdxApi, FileSizeOutsideItsRangeIsRefusedAtCreation)
{
    const QdxWorkspaceInfo tooSmall = workspaceInfo(4096, 7, 0);
    EXPECT_EQ(qdx_cre_wks(path("small").c_str(), &tooSmall, "fio"), -1);
    EXPECT_EQ(qdx_get_err(), 120003);
    const QdxWorkspaceInfo tooLarge = workspaceInfo(4096, 2001, 0);
    EXPECT_EQ(qdx_cre_wks(path("large").c_str(), &tooLarge, "fio"), -1);
    EXPECT_EQ(qdx_get_err(), 120003);
}

TEST_F(QdxApi, OpenWithKnownOptionsAndDelete)
{
    const std::string p = path("wks");
    ASSERT_EQ(qdx_cre_wks(p.c_str(), nullptr, "fio"), 0);
    // Both names are accepted and the numbers are passed as strings.
    const QdxOption options[] = {{"QDX_CACHE_SIZE_IDB", "128"}, {"QDX_ORL_CBLK_CNT", "6"}, {nullptr, nullptr}};
    QdxWorkspace* ws = qdx_opn_wks(p.c_str(), options, "fio");
    ASSERT_NE(ws, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_cls_wks(ws), 0);

    // The workspace is closed first. Deletion removes its directory as well, not just the files in
    // it.
    ASSERT_EQ(qdx_del_wks(p.c_str(), "fio"), 0) << qdx_get_err();
    EXPECT_FALSE(fs::exists(p));
    // With no options to refuse, the call gets as far as looking for the workspace and records 3;
    // an unknown option on a missing workspace records 180010 instead.
    EXPECT_EQ(qdx_opn_wks(p.c_str(), nullptr, "fio"), nullptr);
    EXPECT_EQ(qdx_get_err(), 3);
}

TEST_F(QdxApi, RegistrationAfterTerminationWorksAgain)
{
    // Ends the registration made in SetUp, so the two entries below are the only ones in force.
    qdx_tem_drv();
    FileDriverEntry entries[2] = {qdxtest::makeFioDriver(), qdxtest::makeFioDriver()};
    // Starts with the other entry's name, so a lookup that compared only a prefix could confuse
    // the two. The argument table covers the reverse: with only "fio" registered, "fi", "FIO" and
    // "fio_n" are all refused.
    std::strcpy(entries[1].name, "fio_n");
    ASSERT_EQ(qdx_ini_drv(entries, 2), 0);
    // Both names resolve; a null name takes the first record.
    ASSERT_EQ(qdx_cre_wks(path("w1").c_str(), nullptr, "fio_n"), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cre_wks(path("w2").c_str(), nullptr, nullptr), 0) << qdx_get_err();
    // Created under "fio_n" and opened under "fio": both entries are the same driver, so the
    // workspace is not tied to the name it was created with.
    QdxWorkspace* ws = qdx_opn_wks(path("w1").c_str(), nullptr, "fio");
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(qdx_cls_wks(ws), 0);
}
