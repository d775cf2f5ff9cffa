// The manifest of a backup against the files it lists: every size and hash
// equals a plain FNV-1a over the workspace file, byte by byte, for files of
// many sizes and contents (block-sized and odd lengths, zero pages and zero
// chunks, constant bytes, random bytes), every copy holds the same bytes,
// and a restore accepts the backup and gives the same files back.
#include <gtest/gtest.h>

#include "library/BackupManager.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <vector>

namespace
{
uint64_t plainFnv1a(const juce::MemoryBlock& bytes)
{
    uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const uint8_t*>(bytes.getData());
    for (size_t i = 0; i < bytes.getSize(); ++i)
    {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

juce::MemoryBlock contentOf(const juce::File& file)
{
    juce::MemoryBlock block;
    EXPECT_TRUE(file.loadFileAsData(block)) << file.getFullPathName();
    return block;
}

class BackupHashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane-bkhash" + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(root.getChildFile("qdxWork").createDirectory());
    }
    void TearDown() override { root.deleteRecursively(); }

    // Writes the workspace files: name -> content.
    void writeWorkspace(const std::map<juce::String, juce::MemoryBlock>& files)
    {
        for (const auto& [name, content] : files)
        {
            const auto file = root.getChildFile("qdxWork").getChildFile(name);
            ASSERT_TRUE(file.getParentDirectory().createDirectory());
            // (Writing no bytes through replaceWithData would delete the file.)
            ASSERT_TRUE(content.getSize() == 0 ? file.deleteFile() && file.create().wasOk()
                                               : file.replaceWithData(content.getData(), content.getSize()));
        }
    }

    // Each manifest line "size hash path" by path.
    std::map<juce::String, std::pair<int64_t, juce::String>> manifest()
    {
        juce::StringArray lines;
        lines.addLines(root.getChildFile("qdxSub").getChildFile(BackupManager::manifestName()).loadFileAsString());
        lines.removeEmptyStrings();
        EXPECT_EQ(lines[0], "ordbk-backup 1");
        EXPECT_EQ(lines[lines.size() - 1], "end " + juce::String(lines.size() - 2));
        std::map<juce::String, std::pair<int64_t, juce::String>> result;
        for (int i = 1; i < lines.size() - 1; ++i)
        {
            const auto parts = juce::StringArray::fromTokens(lines[i], " ", "");
            result[parts[2]] = { parts[0].getLargeIntValue(), parts[1] };
        }
        return result;
    }

    juce::File root;
};

TEST_F(BackupHashTest, ManifestHashesAreThePlainHashOfEveryFileAndRestoreAcceptsThem)
{
    std::mt19937_64 rng(20261214);
    auto randomBytes = [&](size_t size) {
        juce::MemoryBlock block(size);
        auto* p = static_cast<uint8_t*>(block.getData());
        for (size_t i = 0; i < size; ++i)
            p[i] = static_cast<uint8_t>(rng());
        return block;
    };
    std::map<juce::String, juce::MemoryBlock> files;
    // Lengths around the widths the hash and the copy work in.
    for (const size_t size : { 0, 1, 7, 63, 64, 65, 127, 255, 256, 257, 4095, 4096, 4097, 65599, 300001 })
        files["random-" + juce::String(static_cast<int>(size))] = randomBytes(size);
    {
        // Blocks of data between zero pages, and a whole zero chunk of the
        // copy (left as a hole) between two data chunks.
        auto block = randomBytes((3u << 20) + 4096 * 3 + 11);
        auto* p = static_cast<uint8_t*>(block.getData());
        for (size_t page = 0; page < block.getSize() / 4096; page += 3)
            std::fill(p + page * 4096, p + page * 4096 + 4096, uint8_t(0));
        std::fill(p + (1u << 20), p + (2u << 20), uint8_t(0));
        files["blocks.qdx"] = block;
    }
    {
        // Bytes whose low bits repeat, and runs of a constant.
        juce::MemoryBlock counting(200000);
        auto* p = static_cast<uint8_t*>(counting.getData());
        for (size_t i = 0; i < counting.getSize(); ++i)
            p[i] = static_cast<uint8_t>(i * 7);
        files["counting"] = counting;
        juce::MemoryBlock ones(70000);
        ones.fillWith(0xFF);
        files["ones"] = ones;
        juce::MemoryBlock zeros(8192 + 100);
        zeros.fillWith(0);
        files["zeros"] = zeros;
    }
    {
        // Zero pages but for one byte at an edge: the last byte of a page,
        // the first byte of the next but one, and the last byte of the file,
        // which ends inside a page. A page is only a hole when all its bytes
        // are zero, the last one included.
        juce::MemoryBlock edges(4096 * 4 + 100, true);
        auto* p = static_cast<uint8_t*>(edges.getData());
        p[2 * 4096 - 1] = 0x5A;
        p[3 * 4096] = 0xA5;
        p[edges.getSize() - 1] = 0x01;
        files["page-edges"] = edges;
    }
    files["sub/inner.qdx"] = randomBytes(12345);
    writeWorkspace(files);

    BackupManager manager(root);
    ASSERT_TRUE(manager.backup());
    ASSERT_TRUE(manager.hasCompleteBackup());
    const auto listed = manifest();
    ASSERT_EQ(listed.size(), files.size());
    for (const auto& [name, content] : files)
    {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(listed.count(name), 1u);
        const auto& [size, hash] = listed.at(name);
        EXPECT_EQ(size, static_cast<int64_t>(content.getSize()));
        EXPECT_EQ(hash, juce::String::toHexString(static_cast<juce::int64>(plainFnv1a(content))).paddedLeft('0', 16));
        EXPECT_EQ(contentOf(root.getChildFile("qdxSub").getChildFile(name)), content);
    }

    // The workspace changes; a restore checks each file against the manifest
    // and brings the backed-up bytes back.
    root.getChildFile("qdxWork").deleteRecursively();
    writeWorkspace({ { "random-64", randomBytes(64) } });
    ASSERT_TRUE(manager.restore());
    for (const auto& [name, content] : files)
        EXPECT_EQ(contentOf(root.getChildFile("qdxWork").getChildFile(name)), content) << name;
}

// Each backup replaces the previous copy, whose removal may still run when
// backup() returns: the next backup and the end of the manager wait for it,
// and nothing of a replaced copy stays behind.
TEST_F(BackupHashTest, ConsecutiveBackupsReplaceTheCopyAndLeaveNoTemporaryFolder)
{
    std::map<juce::String, juce::MemoryBlock> files;
    {
        BackupManager manager(root);
        for (int round = 0; round < 4; ++round)
        {
            juce::MemoryBlock data(static_cast<size_t>(300000 + round * 4099));
            for (size_t i = 0; i < data.getSize(); ++i)
                static_cast<uint8_t*>(data.getData())[i] = static_cast<uint8_t>(i * (round + 3) + (i >> 9));
            files["1.qdx"] = data;
            files["round-" + juce::String(round)] = data;
            // A file the next copy will not find again.
            if (round > 0)
            {
                ASSERT_TRUE(root.getChildFile("qdxWork").getChildFile("round-" + juce::String(round - 1)).deleteFile());
            }
            files.erase("round-" + juce::String(round - 1));
            writeWorkspace({ { "1.qdx", data }, { "round-" + juce::String(round), data } });
            ASSERT_TRUE(manager.backup()) << round;
            const auto listed = manifest();
            EXPECT_EQ(listed.size(), files.size());
            for (const auto& [name, content] : files)
                EXPECT_EQ(contentOf(root.getChildFile("qdxSub").getChildFile(name)), content) << name;
        }
    }
    EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());
    EXPECT_FALSE(root.getChildFile("qdxSub.old").exists());
    EXPECT_EQ(root.findChildFiles(juce::File::findDirectories, false, "*").size(), 2);
}

// A backup file whose bytes changed after its manifest was written fails the
// restore's check and leaves the workspace as it was.
TEST_F(BackupHashTest, ChangedBackupFileIsRefusedByTheRestore)
{
    juce::MemoryBlock data(100000);
    for (size_t i = 0; i < data.getSize(); ++i)
        static_cast<uint8_t*>(data.getData())[i] = static_cast<uint8_t>(i * 31 + 5);
    writeWorkspace({ { "1.qdx", data } });
    BackupManager manager(root);
    ASSERT_TRUE(manager.backup());

    // One byte in the middle of a block, same size.
    const auto copy = root.getChildFile("qdxSub").getChildFile("1.qdx");
    auto damaged = data;
    static_cast<uint8_t*>(damaged.getData())[50001] ^= 0x40;
    ASSERT_TRUE(copy.replaceWithData(damaged.getData(), damaged.getSize()));

    juce::MemoryBlock current(10);
    current.fillWith(1);
    root.getChildFile("qdxWork").getChildFile("1.qdx").replaceWithData(current.getData(), current.getSize());
    EXPECT_FALSE(manager.restore());
    EXPECT_EQ(contentOf(root.getChildFile("qdxWork").getChildFile("1.qdx")), current);
}
// The block files of a workspace are pre-sized and mostly zeros: a copy
// leaves their zero chunks as holes, so the backup (and the workspace a
// restore writes back) takes the room of the data, not of the whole file.
TEST_F(BackupHashTest, ZeroChunksStayHolesInTheBackupAndTheRestore)
{
    const auto allocated = [](const juce::File& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.getFullPathName().toRawUTF8(), &st), 0) << file.getFullPathName();
        return static_cast<int64_t>(st.st_blocks) * 512;
    };
    constexpr int64_t mib = 1 << 20;
    {
        // Without holes on this file system there is nothing to show.
        const auto probe = root.getChildFile("probe");
        ASSERT_TRUE(probe.create().wasOk());
        ASSERT_EQ(::truncate(probe.getFullPathName().toRawUTF8(), 4 * mib), 0);
        if (allocated(probe) >= mib)
            GTEST_SKIP() << "the temporary folder's file system makes no holes";
        ASSERT_TRUE(probe.deleteFile());
    }
    // Four chunks of the copy: data at the first and last byte only.
    juce::MemoryBlock block(static_cast<size_t>(4 * mib), true);
    static_cast<uint8_t*>(block.getData())[0] = 0x11;
    static_cast<uint8_t*>(block.getData())[block.getSize() - 1] = 0x22;
    writeWorkspace({ { "blocks.qdx", block } });

    BackupManager manager(root);
    ASSERT_TRUE(manager.backup());
    const auto copy = root.getChildFile("qdxSub").getChildFile("blocks.qdx");
    EXPECT_EQ(contentOf(copy), block);
    EXPECT_LT(allocated(copy), 3 * mib);

    ASSERT_TRUE(root.getChildFile("qdxWork").deleteRecursively());
    ASSERT_TRUE(root.getChildFile("qdxWork").createDirectory());
    ASSERT_TRUE(manager.restore());
    const auto restored = root.getChildFile("qdxWork").getChildFile("blocks.qdx");
    EXPECT_EQ(contentOf(restored), block);
    EXPECT_LT(allocated(restored), 3 * mib);
}

} // namespace
