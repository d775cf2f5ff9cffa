// The shared hotlist's file helpers in the computer's library folder.
#include <unistd.h>
#include "link/NFSFile.h"
#include "link/SharedHotlist.h"
#include "tree/TreePanes.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
class SharedHotlistFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane_shared_hotlist" + juce::String(static_cast<int>(::getpid())), "", false);
        ASSERT_TRUE(root.createDirectory().wasOk());
        ::setenv("ORDANE_SYSTEM_ROOT", root.getFullPathName().toRawUTF8(), 1);
        library = root.getChildFile("VADOZAZ2");
    }

    void TearDown() override
    {
        ::unsetenv("ORDANE_SYSTEM_ROOT");
        root.deleteRecursively();
    }

    static juce::MemoryBlock words(std::initializer_list<int> values)
    {
        juce::MemoryOutputStream out;
        for (int v : values)
            out.writeInt(v);
        return out.getMemoryBlock();
    }

    static juce::MemoryBlock contentOf(const juce::File& f)
    {
        juce::MemoryBlock data;
        f.loadFileAsData(data);
        return data;
    }

    // Writes the bytes as the whole file, an empty file for no bytes.
    static bool writeFile(const juce::File& f, const juce::MemoryBlock& data)
    {
        f.deleteFile();
        juce::FileOutputStream out(f);
        return out.openedOk() && out.write(data.getData(), data.getSize());
    }

    juce::File root, library;
};

TEST_F(SharedHotlistFiles, LibraryFolderIsUnderTheSystemRoot)
{
    EXPECT_EQ(juce::File(getLibraryFolderPath()), library);
    EXPECT_EQ(getSharedHotlistHeaderFile(), library.getChildFile("SHRHTHDR.dat"));
    EXPECT_EQ(getSharedHotlistListFile(), library.getChildFile("SHRHTLST.dat"));
}

TEST_F(SharedHotlistFiles, CheckTellsTheHeaderStates)
{
    EXPECT_EQ(checkSharedHotlistFile(), 0); // no folder, no header

    ASSERT_TRUE(library.createDirectory().wasOk());
    EXPECT_EQ(checkSharedHotlistFile(), 0);

    struct Case
    {
        juce::MemoryBlock content;
        int state;
    };
    const Case cases[] = {
        { words({ 1, 5 }), 2 },
        { words({ 1 }), 2 },
        { words({ 0, 0 }), 1 },
        { words({ 7 }), 1 },
        { words({ 0x01000000 }), 1 }, // big-endian 1 is not 1
        { juce::MemoryBlock("\x01\x00", 2), 1 }, // too short for a word
        { juce::MemoryBlock(), 1 },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(writeFile(getSharedHotlistHeaderFile(), c.content));
        EXPECT_EQ(checkSharedHotlistFile(), c.state) << c.content.toBase64Encoding();
    }
}

TEST_F(SharedHotlistFiles, CreateWritesEmptyFilesOnlyWhenBothAreMissingOrEmpty)
{
    ASSERT_TRUE(createSharedHotlistFiles());
    ASSERT_TRUE(library.isDirectory());

    EXPECT_EQ(contentOf(getSharedHotlistHeaderFile()), words({ 0, 0 }));
    EXPECT_EQ(contentOf(getSharedHotlistListFile()), words({ 0 }));
    EXPECT_EQ(checkSharedHotlistFile(), 1);

    // Files that hold entries stay as they are.
    const auto kept = words({ 0, 1, 0x00000101 });
    ASSERT_TRUE(writeFile(getSharedHotlistHeaderFile(), kept));
    ASSERT_TRUE(createSharedHotlistFiles());
    EXPECT_EQ(contentOf(getSharedHotlistHeaderFile()), kept);

    // An empty header with a missing list is started afresh.
    ASSERT_TRUE(writeFile(getSharedHotlistHeaderFile(), {}));
    ASSERT_TRUE(getSharedHotlistHeaderFile().existsAsFile());
    ASSERT_TRUE(getSharedHotlistListFile().deleteFile());
    ASSERT_TRUE(createSharedHotlistFiles());
    EXPECT_EQ(contentOf(getSharedHotlistHeaderFile()), words({ 0, 0 }));
    EXPECT_EQ(contentOf(getSharedHotlistListFile()), words({ 0 }));

    // One file with entries is enough: neither is touched, so the entries
    // of the other are not overwritten and a missing one is not made.
    struct Case
    {
        const char* name;
        bool headerExists;
        juce::MemoryBlock header;
        bool listExists;
        juce::MemoryBlock list;
    };
    const Case cases[] = {
        { "list without header", false, {}, true, words({ 1, 0x00000101 }) },
        { "list with empty header", true, {}, true, words({ 1, 0x00000101 }) },
        { "header without list", true, kept, false, {} },
        { "header with empty list", true, kept, true, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto headerFile = getSharedHotlistHeaderFile();
        const auto listFile = getSharedHotlistListFile();
        ASSERT_TRUE(c.headerExists ? writeFile(headerFile, c.header) : headerFile.deleteFile());
        ASSERT_TRUE(c.listExists ? writeFile(listFile, c.list) : listFile.deleteFile());

        ASSERT_TRUE(createSharedHotlistFiles());
        EXPECT_EQ(headerFile.existsAsFile(), c.headerExists);
        EXPECT_EQ(contentOf(headerFile), c.header);
        EXPECT_EQ(listFile.existsAsFile(), c.listExists);
        EXPECT_EQ(contentOf(listFile), c.list);
    }
}

TEST_F(SharedHotlistFiles, DeleteRemovesBothAndCountsMissingAsGone)
{
    EXPECT_TRUE(deleteSharedHotlistFiles()); // nothing there

    ASSERT_TRUE(createSharedHotlistFiles());
    EXPECT_TRUE(deleteSharedHotlistFiles());
    EXPECT_FALSE(getSharedHotlistHeaderFile().exists());
    EXPECT_FALSE(getSharedHotlistListFile().exists());
    EXPECT_EQ(checkSharedHotlistFile(), 0);

    // Only the list left over.
    ASSERT_TRUE(getSharedHotlistListFile().replaceWithText("x"));
    EXPECT_TRUE(deleteSharedHotlistFiles());
    EXPECT_FALSE(getSharedHotlistListFile().exists());
}

// A header that cannot be deleted (here a folder with a file in it, which no
// user, not even root, can delete as a file) is reported, and the list is
// kept: it is deleted only once the header is gone.
TEST_F(SharedHotlistFiles, DeleteKeepsTheListWhenTheHeaderStays)
{
    ASSERT_TRUE(createSharedHotlistFiles());
    const auto header = getSharedHotlistHeaderFile();
    ASSERT_TRUE(header.deleteFile());
    ASSERT_TRUE(header.getChildFile("inside").create().wasOk());

    EXPECT_FALSE(deleteSharedHotlistFiles());
    EXPECT_TRUE(header.isDirectory());
    EXPECT_EQ(contentOf(getSharedHotlistListFile()), words({ 0 }));
}

// Without a library folder (the system root is missing or is a file) there
// is nothing to create: creating fails and makes nothing, deleting has
// nothing to do, and the header state is "none".
TEST_F(SharedHotlistFiles, NoLibraryFolderWithoutASystemRoot)
{
    const auto plainFile = root.getChildFile("plain");
    ASSERT_TRUE(plainFile.replaceWithText("x"));
    for (const auto& systemRoot : { root.getChildFile("missing"), plainFile })
    {
        SCOPED_TRACE(systemRoot.getFullPathName());
        ::setenv("ORDANE_SYSTEM_ROOT", systemRoot.getFullPathName().toRawUTF8(), 1);
        ASSERT_TRUE(getLibraryFolderPath().isEmpty());

        EXPECT_FALSE(createSharedHotlistFiles());
        EXPECT_TRUE(deleteSharedHotlistFiles());
        EXPECT_EQ(checkSharedHotlistFile(), 0);
    }
    EXPECT_FALSE(root.getChildFile("missing").exists());
    EXPECT_EQ(plainFile.loadFileAsString(), "x");
}

TEST(NFSFilePaths, BackslashesBecomeSlashes)
{
    const NFSFile file("P2\\VADOZAZ2\\.CRATE\\crate.dcl");
    EXPECT_EQ(file.getFullPathName(), "P2/VADOZAZ2/.CRATE/crate.dcl");
    EXPECT_EQ(file.getFileName(), "crate.dcl");
    // No player share is mounted: nothing is found on one.
    EXPECT_FALSE(file.exists());
    EXPECT_FALSE(file.isDirectory());
    EXPECT_EQ(file.createInputStream(), nullptr);

    NFSFile copy;
    EXPECT_TRUE(copy.isEmpty());
    copy = file;
    EXPECT_EQ(copy, file);
}
} // namespace
