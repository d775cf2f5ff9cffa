// The driver table and the wrappers around the driver functions: each wrapper
// records its own code when the driver fails, and passes arguments through.
#include "driver.h"
#include "error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A driver whose results the test sets, and which records its calls.
struct Fake
{
    // The defaults describe a driver on which every call succeeds, so a test sets only the result
    // it wants to go wrong. Create and open give descriptor 7.
    int mkdirResult = 0, rmdirResult = 0, createResult = 7, removeResult = 0, openResult = 7;
    long seekResult = 0;
    // With a count of 64, a readShort of 1 makes the read return 63. It must not exceed the count,
    // because the difference becomes the size given to memset.
    int readShort = 0;   // bytes read = count - readShort
    int readResult = 0;  // used instead when readShort < 0
    int writeShort = 0;
    int existResult = 1;
    long sizeResult = 4096;

    // Names in the order the driver was called, which lets a test check that a seek came first or
    // that nothing followed a failure. The exist, size and init functions leave no entry here.
    std::vector<std::string> calls;
    // The starting values differ from what the tests expect to see recorded. closedFd starts at -2
    // because -1 is itself a descriptor that a test hands to drv_close.
    int lastMode = -1, lastSync = -1, lastWhence = -1, closedFd = -2;
    long lastOffset = -1;
    int inits = 0;
};
// Global because the driver table holds plain function pointers with no context argument, so the
// fake functions and the captureless lambdas below have no other way to reach the test's settings.
Fake fake;

void fakeInit() { ++fake.inits; }
int fakeMkdir(const char*) { fake.calls.push_back("mkdir"); return fake.mkdirResult; }
int fakeRmdir(const char*) { fake.calls.push_back("rmdir"); return fake.rmdirResult; }
int fakeCreate(const char*, int mode) { fake.calls.push_back("create"); fake.lastMode = mode; return fake.createResult; }
int fakeRemove(const char*) { fake.calls.push_back("remove"); return fake.removeResult; }
int fakeOpen(const char*, int mode) { fake.calls.push_back("open"); fake.lastMode = mode; return fake.openResult; }
int fakeClose(int fd) { fake.calls.push_back("close"); fake.closedFd = fd; return 0; }
// Fills only the bytes it reports as read. A negative readShort leaves the buffer untouched and
// returns readResult as it is, which is how an error (-1) and end of file (0) are simulated.
int fakeRead(int, void* buffer, int count)
{
    fake.calls.push_back("read");
    if (fake.readShort < 0) return fake.readResult;
    std::memset(buffer, 0xAB, static_cast<size_t>(count - fake.readShort));
    return count - fake.readShort;
}
int fakeWrite(int, const void*, int count, int sync)
{
    fake.calls.push_back("write");
    fake.lastSync = sync;
    return count - fake.writeShort;
}
// On success the requested offset comes back whatever the origin, so no file position is modelled.
// Only a negative seekResult has an effect, and the call is recorded even then.
long fakeSeek(int, long offset, int whence)
{
    fake.calls.push_back("seek");
    fake.lastOffset = offset;
    fake.lastWhence = whence;
    return fake.seekResult < 0 ? fake.seekResult : offset;
}
int fakeExist(const char*) { return fake.existResult; }
long fakeSize(int) { return fake.sizeResult; }

// The entry starts zeroed and strncpy stops one byte short of the field, so the name is terminated
// even when it has to be cut. Without an init argument the pointer stays null, which registration
// has to accept.
FileDriverEntry makeEntry(const char* name, void (*init)() = nullptr)
{
    FileDriverEntry e{};
    std::strncpy(e.name, name, sizeof(e.name) - 1);
    e.init = init;
    e.mkdir = fakeMkdir;
    e.rmdir = fakeRmdir;
    e.create = fakeCreate;
    e.remove = fakeRemove;
    e.open = fakeOpen;
    e.close = fakeClose;
    e.read = fakeRead;
    e.write = fakeWrite;
    e.seek = fakeSeek;
    e.is_exist = fakeExist;
    e.get_size = fakeSize;
    return e;
}

// A code no wrapper records: a successful call must leave it in place.
constexpr int kSentinel = 4242;

class DriverTest : public ::testing::Test
{
protected:
    // The fake and the recorded error are global and outlive a test, so both are reset here. The
    // error starts at the sentinel so that a test can tell "nothing recorded" from a recorded
    // code.
    void SetUp() override
    {
        fake = Fake{};
        entry = makeEntry("fake");
        qdx::set_error(kSentinel);
    }
    // Empties the driver table so that records do not reach the next test; the look-up failure
    // test relies on starting with nothing registered.
    void TearDown() override { qdx::drivers_clear(); }

    FileDriverEntry entry;
};

// One wrapper call under one driver behaviour. Both function pointers are filled from lambdas
// without captures, so they work through the global fake and buffer.
struct WrapperCase
{
    const char* label;
    void (*arrange)();
    int (*call)(const FileDriverEntry*);
    // What the wrapper returns, which can differ from the driver's own result: a driver result of
    // -5 from mkdir still comes out as -1.
    int expectedResult;
    int expectedCode;  // kSentinel when nothing is recorded
    std::vector<std::string> expectedCalls;
};

// Shared by the read and write cases, which ask for at most 64 bytes, its full size. The contents
// are not checked.
char buffer[64];

// The code tells which step failed: a failed seek gives 6 and must stop the call before any
// transfer, while a short transfer gives 4 for reads and 5 for writes. A read returning 0 of 64
// bytes counts as short too. Descriptor 0 is a success, so the create and open wrappers may not
// treat zero as failure.
const WrapperCase wrapperCases[] = {
    {"mkdir ok", [] {}, [](const FileDriverEntry* d) { return qdx::drv_mkdir(d, "x"); }, 0, kSentinel, {"mkdir"}},
    {"mkdir fails", [] { fake.mkdirResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_mkdir(d, "x"); }, -1, 7, {"mkdir"}},
    {"mkdir other negative", [] { fake.mkdirResult = -5; }, [](const FileDriverEntry* d) { return qdx::drv_mkdir(d, "x"); }, -1, 7, {"mkdir"}},
    {"rmdir fails", [] { fake.rmdirResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_rmdir(d, "x"); }, -1, 8, {"rmdir"}},
    {"rmdir ok", [] {}, [](const FileDriverEntry* d) { return qdx::drv_rmdir(d, "x"); }, 0, kSentinel, {"rmdir"}},
    {"create gives descriptor", [] { fake.createResult = 0; }, [](const FileDriverEntry* d) { return qdx::drv_create(d, "x"); }, 0, kSentinel, {"create"}},
    {"create fails", [] { fake.createResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_create(d, "x"); }, -1, 2, {"create"}},
    {"remove fails", [] { fake.removeResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_remove(d, "x"); }, -1, 8, {"remove"}},
    {"open gives descriptor", [] { fake.openResult = 12; }, [](const FileDriverEntry* d) { return qdx::drv_open(d, "x"); }, 12, kSentinel, {"open"}},
    {"open gives descriptor 0", [] { fake.openResult = 0; }, [](const FileDriverEntry* d) { return qdx::drv_open(d, "x"); }, 0, kSentinel, {"open"}},
    {"open fails", [] { fake.openResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_open(d, "x"); }, -1, 3, {"open"}},
    {"read ok", [] {}, [](const FileDriverEntry* d) { return qdx::drv_read_at(d, 3, 8192, buffer, 64); }, 0, kSentinel, {"seek", "read"}},
    {"read seek fails", [] { fake.seekResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_read_at(d, 3, 8192, buffer, 64); }, -1, 6, {"seek"}},
    {"read short", [] { fake.readShort = 1; }, [](const FileDriverEntry* d) { return qdx::drv_read_at(d, 3, 8192, buffer, 64); }, -1, 4, {"seek", "read"}},
    {"read error", [] { fake.readShort = -1; fake.readResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_read_at(d, 3, 8192, buffer, 64); }, -1, 4, {"seek", "read"}},
    {"read at end", [] { fake.readShort = -1; fake.readResult = 0; }, [](const FileDriverEntry* d) { return qdx::drv_read_at(d, 3, 8192, buffer, 64); }, -1, 4, {"seek", "read"}},
    {"write ok", [] {}, [](const FileDriverEntry* d) { return qdx::drv_write_at(d, 3, 4096, buffer, 64, 1); }, 0, kSentinel, {"seek", "write"}},
    {"write seek fails", [] { fake.seekResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_write_at(d, 3, 4096, buffer, 64, 0); }, -1, 6, {"seek"}},
    {"write short", [] { fake.writeShort = 10; }, [](const FileDriverEntry* d) { return qdx::drv_write_at(d, 3, 4096, buffer, 64, 0); }, -1, 5, {"seek", "write"}},
    {"append ok", [] {}, [](const FileDriverEntry* d) { return qdx::drv_append(d, 3, buffer, 64); }, 0, kSentinel, {"seek", "write"}},
    {"append seek fails", [] { fake.seekResult = -1; }, [](const FileDriverEntry* d) { return qdx::drv_append(d, 3, buffer, 64); }, -1, 6, {"seek"}},
    {"append short", [] { fake.writeShort = 64; }, [](const FileDriverEntry* d) { return qdx::drv_append(d, 3, buffer, 64); }, -1, 5, {"seek", "write"}},
};

TEST_F(DriverTest, WrappersRecordTheirCodeOnlyWhenTheDriverFails)
{
    for (const auto& c : wrapperCases)
    {
        SCOPED_TRACE(c.label);
        // Has to come before arrange, which changes only one or two settings; otherwise a failure
        // set by one row would carry over into the next, and the recorded calls would pile up.
        fake = Fake{};
        qdx::set_error(kSentinel);
        c.arrange();
        EXPECT_EQ(c.call(&entry), c.expectedResult);
        EXPECT_EQ(qdx::last_error(), c.expectedCode);
        EXPECT_EQ(fake.calls, c.expectedCalls);
    }
}

TEST_F(DriverTest, WrappersPassModeOriginsOffsetAndSync)
{
    qdx::drv_create(&entry, "x");
    EXPECT_EQ(fake.lastMode, 19);
    // Clears the 19 left by create, so the next check can pass only if open delivers the mode
    // itself.
    fake.lastMode = -1;
    qdx::drv_open(&entry, "x");
    EXPECT_EQ(fake.lastMode, 19);

    qdx::drv_read_at(&entry, 3, 12288, buffer, 16);
    EXPECT_EQ(fake.lastOffset, 12288);
    EXPECT_EQ(fake.lastWhence, 1);  // from the start, in the driver's order

    qdx::drv_write_at(&entry, 3, 8191, buffer, 1, 1);
    EXPECT_EQ(fake.lastOffset, 8191);
    EXPECT_EQ(fake.lastWhence, 1);
    EXPECT_EQ(fake.lastSync, 1);
    // Repeats the write with the flag off after it was seen as 1, which shows that the caller's
    // value is passed on and not a constant.
    qdx::drv_write_at(&entry, 3, 0, buffer, 1, 0);
    EXPECT_EQ(fake.lastSync, 0);

    qdx::drv_append(&entry, 3, buffer, 8);
    EXPECT_EQ(fake.lastOffset, 0);
    EXPECT_EQ(fake.lastWhence, 2);  // from the end
    EXPECT_EQ(fake.lastSync, 0);
}

// Cleanup code can therefore close a descriptor whose open failed. Zero marks the edge: it is a
// valid descriptor and must still reach the driver.
TEST_F(DriverTest, CloseNeverPassesAFailedDescriptorOn)
{
    qdx::drv_close(&entry, -1);
    EXPECT_TRUE(fake.calls.empty());
    qdx::drv_close(&entry, 0);
    EXPECT_EQ(fake.closedFd, 0);
}

TEST_F(DriverTest, ExistsAndSizeReportTheDriverWithoutRecording)
{
    fake.existResult = 0;
    EXPECT_FALSE(qdx::drv_exists(&entry, "x"));
    // Any nonzero answer should count as existing, so 2 is used to catch a comparison with exactly
    // 1.
    fake.existResult = 2;
    EXPECT_TRUE(qdx::drv_exists(&entry, "x"));
    fake.sizeResult = 123456789L;
    EXPECT_EQ(qdx::drv_size(&entry, 3), 123456789L);
    fake.sizeResult = -1;
    EXPECT_LT(qdx::drv_size(&entry, 3), 0);
    // Checked once at the end for all the calls above, including the negative size: the sentinel
    // from SetUp must still be there.
    EXPECT_EQ(qdx::last_error(), kSentinel);
}

TEST_F(DriverTest, MissingFunctionsFailWithTheirCode)
{
    // Zero-initialised, so every function pointer is null. The wrappers must test the pointer
    // before calling it and then fail as if the driver had. Positioned reads, writes and appends
    // give the seek code 6, since the seek is the first function they need.
    FileDriverEntry empty{};
    struct Case { int (*call)(const FileDriverEntry*); int code; } cases[] = {
        {[](const FileDriverEntry* d) { return qdx::drv_mkdir(d, "x"); }, 7},
        {[](const FileDriverEntry* d) { return qdx::drv_rmdir(d, "x"); }, 8},
        {[](const FileDriverEntry* d) { return qdx::drv_create(d, "x"); }, 2},
        {[](const FileDriverEntry* d) { return qdx::drv_remove(d, "x"); }, 8},
        {[](const FileDriverEntry* d) { return qdx::drv_open(d, "x"); }, 3},
        {[](const FileDriverEntry* d) { return qdx::drv_read_at(d, 1, 0, buffer, 1); }, 6},
        {[](const FileDriverEntry* d) { return qdx::drv_write_at(d, 1, 0, buffer, 1, 0); }, 6},
        {[](const FileDriverEntry* d) { return qdx::drv_append(d, 1, buffer, 1); }, 6},
    };
    for (const auto& c : cases)
    {
        qdx::set_error(kSentinel);
        EXPECT_EQ(c.call(&empty), -1);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
    qdx::drv_close(&empty, 1);  // nothing to call, nothing to crash
    // These two have no error code to record, so a missing function shows only in the result:
    // false, or a negative size.
    EXPECT_FALSE(qdx::drv_exists(&empty, "x"));
    EXPECT_LT(qdx::drv_size(&empty, 1), 0);
}

TEST_F(DriverTest, RegistrationCopiesRecordsAndCallsEachInitOnce)
{
    FileDriverEntry entries[3] = {makeEntry("fio", fakeInit), makeEntry("fio_n", fakeInit), makeEntry("plain")};
    ASSERT_EQ(qdx::drivers_register(entries, 3), 0);
    // Three records but two calls, because "plain" has a null init that must be skipped.
    EXPECT_EQ(fake.inits, 2);
    EXPECT_EQ(qdx::driver_count(), 3);

    // The library keeps its own copy.
    std::strcpy(entries[0].name, "changed");
    EXPECT_EQ(qdx::driver_find("fio"), 0);
    EXPECT_EQ(qdx::driver_find("changed"), -1);
    // The returned pointer leads to the library's own record, so the caller's array may be changed
    // or go away after registration.
    EXPECT_NE(qdx::driver_at(0), &entries[0]);

    // A null name selects the first record. Other names must match exactly: a difference in case,
    // a trailing space or a mere prefix such as "fi" gives -1 and 110003.
    struct Case { const char* name; int index; int code; } cases[] = {
        {"fio", 0, kSentinel}, {"fio_n", 1, kSentinel}, {"plain", 2, kSentinel}, {nullptr, 0, kSentinel},
        {"FIO", -1, 110003}, {"fio ", -1, 110003}, {"fi", -1, 110003}, {"", -1, 110003},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::driver_find(c.name), c.index);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
    // Index 3 is one past the last of three records, so both ends of the range are covered.
    EXPECT_EQ(qdx::driver_at(3), nullptr);
    EXPECT_EQ(qdx::driver_at(-1), nullptr);

    // A later registration replaces the records.
    FileDriverEntry other = makeEntry("other", fakeInit);
    ASSERT_EQ(qdx::drivers_register(&other, 1), 0);
    // Goes from 2 to 3: only the new record's init runs, and the replaced ones are not called
    // again.
    EXPECT_EQ(fake.inits, 3);
    EXPECT_EQ(qdx::driver_find("fio"), -1);
    EXPECT_EQ(qdx::last_error(), 110003);
    EXPECT_EQ(qdx::driver_find("other"), 0);
}

TEST_F(DriverTest, RegistrationAndLookUpFailures)
{
    EXPECT_EQ(qdx::driver_find("fio"), -1);
    EXPECT_EQ(qdx::last_error(), 110002);
    // With no drivers registered even the null name, which otherwise picks the first record,
    // fails, and with 110002 instead of the unknown-name code 110003.
    EXPECT_EQ(qdx::driver_find(nullptr), -1);
    EXPECT_EQ(qdx::last_error(), 110002);

    for (int count : {0, -1})
    {
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::drivers_register(&entry, count), -1);
        EXPECT_EQ(qdx::last_error(), 110001);
    }
    EXPECT_EQ(qdx::driver_count(), 0);

    // A name filling the whole field without a terminator is cut, never read past.
    FileDriverEntry full = makeEntry("");
    // Overwrites every byte of the field, including the terminator that makeEntry left.
    std::memset(full.name, 'a', sizeof(full.name));
    ASSERT_EQ(qdx::drivers_register(&full, 1), 0);
    // The stored name keeps 31 characters and gives the last byte to the terminator, so a search
    // for 31 matches and one for 32 does not.
    EXPECT_EQ(qdx::driver_find(std::string(31, 'a').c_str()), 0);
    EXPECT_EQ(qdx::driver_find(std::string(32, 'a').c_str()), -1);

    // Clearing returns the table to its unregistered state, so the null name that would have found
    // the record above now fails with 110002 again.
    qdx::drivers_clear();
    EXPECT_EQ(qdx::driver_find(nullptr), -1);
    EXPECT_EQ(qdx::last_error(), 110002);
}
} // namespace
