// Shared fixture for the QDX tests that work on a file set and its block
// caches directly (the qdx_core programs): the process-wide locks and the
// "fio" driver once per suite, a file set in a fresh temporary folder, and
// closing and reopening both so that blocks come back from the files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "support/QdxTestSupport.h"

namespace qdxtest
{
// The process-wide locks and the "fio" driver, set up once per suite.
template <class Base = ::testing::Test>
class FioDriverTest : public Base
{
protected:
    static void SetUpTestSuite()
    {
        qdx::locks_create();
        const FileDriverEntry e = makeFioDriver();
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    }
};

template <class Base = ::testing::Test>
class CoreFilesTest : public FioDriverTest<Base>
{
protected:

    // Creates the file set and its caches in a fresh folder named after
    // `prefix`, with the tuning values the fixture set before.
    void createFiles(const char* prefix)
    {
        dir_ = freshPath(::testing::TempDir(), prefix).string();
        driver_ = qdx::driver_find("fio");
        ASSERT_GE(driver_, 0);
        fs_ = qdx::fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << qdx::last_error();
        cs_ = qdx::cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << qdx::last_error();
    }

    // Closes the caches (writing what they hold) and the files, and opens
    // both again: everything read afterwards comes from the files.
    void reopenFiles()
    {
        ASSERT_EQ(qdx::cacheset_close(cs_), 0) << qdx::last_error();
        cs_ = nullptr;
        qdx::fileset_close(fs_);
        fs_ = qdx::fileset_open(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << qdx::last_error();
        cs_ = qdx::cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << qdx::last_error();
    }

    void TearDown() override
    {
        if (cs_ != nullptr) qdx::cacheset_close(cs_);
        if (fs_ != nullptr) qdx::fileset_close(fs_);
        cs_ = nullptr;
        fs_ = nullptr;
        if (!dir_.empty()) removeFolder(dir_);
    }

    std::string dir_;
    int driver_ = -1;
    qdx::FileSet* fs_ = nullptr;
    qdx::CacheSet* cs_ = nullptr;
};
} // namespace qdxtest
