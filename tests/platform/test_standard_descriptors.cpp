// Keeping descriptors 0 to 2 taken: run in a child process whose standard
// descriptors are closed as each case says, so the test's own stay intact.
#include "platform/StandardDescriptors.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Exit codes of the child: 0 when all held, else the number of the first
// check that failed.
int runInChild(const std::vector<int>& toClose)
{
    // Made before the fork: the child only opens and reads.
    const auto file = juce::File::createTempFile(".txt");
    if (! file.replaceWithText("held"))
        return -2;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        struct stat before[3] {};
        for (int fd = 0; fd <= 2; ++fd)
            ::fstat(fd, &before[fd]);
        for (int fd : toClose)
            ::close(fd);
        if (! keepStandardDescriptorsTaken())
            ::_exit(1);
        struct stat nullStatus {};
        if (::stat("/dev/null", &nullStatus) != 0)
            ::_exit(2);
        for (int fd = 0; fd <= 2; ++fd)
        {
            struct stat now {};
            if (::fstat(fd, &now) != 0)
                ::_exit(3);
            const bool closed = std::find(toClose.begin(), toClose.end(), fd) != toClose.end();
            const struct stat& expected = closed ? nullStatus : before[fd];
            if (now.st_ino != expected.st_ino || now.st_dev != expected.st_dev)
                ::_exit(4);
        }
        // A file opened now gets a number above the three, and the
        // framework's stream reads it.
        const int probe = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY);
        const bool above = probe > 2;
        ::close(probe);
        const bool read = file.loadFileAsString() == "held";
        ::_exit(! above ? 6 : ! read ? 7 : 0);
    }
    int status = 0;
    const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    file.deleteFile();
    return ended ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(StandardDescriptors, ClosedOnesAreHeldOnDevNullAndOpenOnesKept)
{
    const std::vector<std::vector<int>> cases = { {}, { 0 }, { 1 }, { 0, 2 }, { 0, 1, 2 } };
    for (const auto& toClose : cases)
    {
        juce::String name;
        for (int fd : toClose)
            name << fd << " ";
        SCOPED_TRACE("closed: " + name);
        EXPECT_EQ(runInChild(toClose), 0);
    }
}
