// Helpers shared by the library tests: capturing standard error (where the
// debugger output goes), setting an environment variable for a while, and a
// library-shaped database workspace in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace librarytest
{
// Collects what is written to standard error while it lives; text() stops
// collecting and returns it.
class LogCapture
{
public:
    LogCapture()
    {
        file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("lib-log" + juce::String(static_cast<int>(::getpid())), ".txt");
        fflush(stderr);
        saved = ::dup(2);
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~LogCapture()
    {
        restore();
        file.deleteFile();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    juce::String text()
    {
        restore();
        return file.loadFileAsString();
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    juce::File file;
    int saved = -1;
};

// Sets an environment variable for its lifetime and puts the old value (or
// its absence) back afterwards.
class ScopedEnv
{
public:
    ScopedEnv(const char* n, const juce::String& value) : name(n)
    {
        if (const char* old = std::getenv(name))
            saved = std::string(old);
        ::setenv(name, value.toRawUTF8(), 1);
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

// A fixture around a database workspace in a temporary folder with the
// library's own parameters (16 KB blocks, 512 MB files, UTF-16 keys), reached
// through the "fio" driver. createAndOpen() makes and opens it.
class LibraryWorkspaceTest : public ::testing::Test
{
protected:
    explicit LibraryWorkspaceTest(const char* folderPrefix) : prefix(folderPrefix) {}

    static void SetUpTestSuite()
    {
        const FileDriverEntry fio = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&fio, 1), 0);
    }
    static void TearDownTestSuite() { qdx_tem_drv(); }

    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile(prefix + juce::String(static_cast<int>(::getpid())), "", false);
        ASSERT_TRUE(folder.createDirectory());
        path = folder.getChildFile("qdxWork").getFullPathName().toStdString();
    }

    void TearDown() override
    {
        if (ws != nullptr)
            qdx_cls_wks(ws);
        folder.deleteRecursively();
    }

    void createAndOpen()
    {
        QdxWorkspaceInfo params{16384, 512, QDX_LANG_UTF16, 2, {0, 0, 0, 0, 0, 0}};
        ASSERT_EQ(qdx_cre_wks(path.c_str(), &params, "fio"), 0) << qdx_get_err();
        reopen();
    }

    void reopen()
    {
        if (ws != nullptr)
        {
            ASSERT_EQ(qdx_cls_wks(ws), 0);
        }
        ws = qdx_opn_wks(path.c_str(), nullptr, "fio");
        ASSERT_NE(ws, nullptr) << qdx_get_err();
    }

    juce::File folder;
    std::string path;
    QdxWorkspace* ws = nullptr;

private:
    juce::String prefix;
};
}  // namespace librarytest
