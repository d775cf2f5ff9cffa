// The local-disk file driver: thin functions over POSIX file calls.
#include "kelta.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Callers build paths with "\" separators; on this system "/" separates.
// Doubled separators that the conversion leaves are folded into one.
std::string nativePath(const char* path)
{
    std::string out;
    if (path == nullptr) return out;
    for (const char* p = path; *p != '\0'; ++p)
    {
        const char c = (*p == '\\') ? '/' : *p;
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

// Interrupted system calls are repeated; nothing else is retried.
template <typename Call>
auto retryOnInterrupt(Call call)
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// Writes at least this large, made without a commit, start their writing
// back to the medium at once (see f_write).
constexpr int kEarlyWriteBack = 256 * 1024;

// The start of a file asked for when it is opened (see f_open): the header
// and the blocks right after it, which a block-structured file fills first
// with the structures made first (and looked at on every open). One device
// request of 48 KB costs little more than one of 16 KB.
constexpr off_t kOpenReadAhead = 48 * 1024;
} // namespace

extern "C" {

KELTA_API int f_mkdir(const char* path)
{
    if (path == nullptr) return -1;
    return ::mkdir(nativePath(path).c_str(), 0777) == 0 ? 0 : -1;
}

KELTA_API int f_rmdir(const char* path)
{
    if (path == nullptr) return -1;
    return ::rmdir(nativePath(path).c_str()) == 0 ? 0 : -1;
}

KELTA_API int f_create(const char* path, int /*mode*/)
{
    if (path == nullptr) return -1;
    // Opened for reading and writing, created when missing, never truncated.
    return retryOnInterrupt([&] { return ::open(nativePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
}

KELTA_API int f_remove(const char* path)
{
    if (path == nullptr) return -1;
    // Files only: the C runtime's remove also takes an empty folder here.
    return ::unlink(nativePath(path).c_str()) == 0 ? 0 : -1;
}

KELTA_API int f_open(const char* path, int /*mode*/)
{
    if (path == nullptr) return -1;
    const int fd = retryOnInterrupt([&] { return ::open(nativePath(path).c_str(), O_RDWR | O_CLOEXEC); });
    // Whoever opens a file reads its start first (a header, a file table):
    // the system is asked for it at once, so that the start of several files
    // opened one after the other comes from the device together.
    if (fd >= 0) ::posix_fadvise(fd, 0, kOpenReadAhead, POSIX_FADV_WILLNEED);
    return fd;
}

KELTA_API int f_close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

KELTA_API int f_read(int fd, void* buffer, int count)
{
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    return static_cast<int>(retryOnInterrupt([&] { return ::read(fd, buffer, static_cast<size_t>(count)); }));
}

KELTA_API int f_write(int fd, const void* buffer, int count, int sync)
{
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    // A large write without a commit is most often one of a series that a
    // commit closes (a database writing out its blocks run by run, a file
    // copy chunk by chunk): its writing back is started as soon as it is in
    // the system's cache, so that the device works while the caller prepares
    // the next one and the closing commit has little left to wait for. This
    // only starts the writing; what is committed, and when, is unchanged.
    const off_t at = (sync == 0 && count >= kEarlyWriteBack) ? ::lseek(fd, 0, SEEK_CUR) : -1;
    const auto written = retryOnInterrupt([&] { return ::write(fd, buffer, static_cast<size_t>(count)); });
    if (at >= 0 && written > 0) ::sync_file_range(fd, at, written, SYNC_FILE_RANGE_WRITE);
    // Only a complete write is committed to the medium, and only when asked.
    // fdatasync commits the data and whatever metadata reading it back needs
    // (the file size when the write extended the file); only the times are
    // left to the next full commit. A commit that fails fails the write: the
    // bytes may never reach the medium, and the caller must not count on them.
    if (written == count && sync != 0 && retryOnInterrupt([&] { return ::fdatasync(fd); }) != 0) return -1;
    return static_cast<int>(written);
}

KELTA_API long f_seek(int fd, long offset, int whence)
{
    // The driver's own order of origins: 0 current, 1 start, 2 end. Any other
    // value fails, as the system call fails for it elsewhere; here 3 and 4
    // would seek to data or to a hole and move the position.
    int origin = SEEK_SET;
    switch (whence)
    {
        case 0: origin = SEEK_CUR; break;
        case 1: origin = SEEK_SET; break;
        case 2: origin = SEEK_END; break;
        default: return -1L;
    }
    const off_t pos = ::lseek(fd, static_cast<off_t>(offset), origin);
    return pos < 0 ? -1L : static_cast<long>(pos);
}

KELTA_API int f_is_exist(const char* path)
{
    if (path == nullptr) return 0;
    struct stat st;
    return ::stat(nativePath(path).c_str(), &st) == 0 ? 1 : 0;
}

KELTA_API long f_get_size(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

} // extern "C"
