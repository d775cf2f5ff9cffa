// Shared set-up for the QDX tests and fuzz targets: the "fio" file driver
// built from KELTA's plain-file functions, and a temporary folder that is
// removed again at the end. Header-only and built on the public headers
// alone, so both the libqdx.so programs and the qdx_core programs can use it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kelta.h"
#include "qdx.h"

namespace qdxtest
{
// A driver entry (named "fio" unless told otherwise) with every operation
// served by KELTA's plain-file f_ functions; tests that need to watch or
// break one operation replace that member on the copy they get.
inline FileDriverEntry makeFioDriver(const char* name = "fio")
{
    FileDriverEntry e{};
    std::strcpy(e.name, name);
    e.mkdir = f_mkdir;
    e.rmdir = f_rmdir;
    e.create = f_create;
    e.remove = f_remove;
    e.open = f_open;
    e.close = f_close;
    e.read = f_read;
    e.write = f_write;
    e.seek = f_seek;
    e.is_exist = f_is_exist;
    e.get_size = f_get_size;
    return e;
}

// Device errors for sweeps that fail each read or write in turn: the "fio"
// driver of makeFaultyFioDriver counts its reads and fails every read once
// `readsLeft` reaches 0 (negative: none fails), and, while `writesArmed`,
// counts its writes and fails write number `writeFailAt` with its first half
// landed, as on a disk that fills up mid-write.
struct DriverFaults
{
    int readsLeft = -1;
    int reads = 0;
    bool writesArmed = false;
    int writes = 0;
    int writeFailAt = 0;  // 0: none fails
    int writesFailed = 0;
};

inline DriverFaults& driverFaults()
{
    static DriverFaults faults;
    return faults;
}

// The two faults a sweep makes in turn: arm(n) sets the n-th chance (from 1)
// to fail, count() the chances a run without a fault met.
struct DriverFaultKind
{
    const char* what;
    void (*arm)(int n);
    int (*count)();
};
inline const DriverFaultKind kDriverFaultKinds[] = {
    {"one write fails", [](int n) { driverFaults().writeFailAt = n; }, [] { return driverFaults().writes; }},
    {"every read fails", [](int n) { driverFaults().readsLeft = n - 1; }, [] { return driverFaults().reads; }},
};

inline int faultyRead(int fd, void* buffer, int count)
{
    DriverFaults& f = driverFaults();
    ++f.reads;
    if (f.readsLeft == 0) return -1;
    if (f.readsLeft > 0) --f.readsLeft;
    return f_read(fd, buffer, count);
}

inline int faultyWrite(int fd, const void* buffer, int count, int sync)
{
    DriverFaults& f = driverFaults();
    if (f.writesArmed && ++f.writes == f.writeFailAt)
    {
        ++f.writesFailed;
        if (count > 1) f_write(fd, buffer, count / 2, sync);
        return -1;
    }
    return f_write(fd, buffer, count, sync);
}

inline FileDriverEntry makeFaultyFioDriver()
{
    FileDriverEntry e = makeFioDriver();
    e.read = faultyRead;
    e.write = faultyWrite;
    return e;
}

// A path <base>/<prefix><pid>_<n> where nothing is: unique within the process
// (the counter) and across test processes running side by side (the pid).
// Whatever an earlier run left there is removed.
// The settings of a new workspace: block size, data file size (in MB),
// language and limit mode (2: no size limits per kind).
inline QdxWorkspaceInfo workspaceInfo(int blockSize, int fileSizeMb, int language, int limitMode = 2)
{
    QdxWorkspaceInfo info{};
    info.block_size = blockSize;
    info.file_size_mb = fileSizeMb;
    info.language = language;
    info.limit_mode = limitMode;
    return info;
}

// The definition of a full-text index of `fields` text fields (UTF-16 or
// UTF-8 by the workspace's language, texts of up to 256 characters).
inline QdxIndexInfo fullTextInfo(int positionWidth, int fields, int rowidWidth = 4, int overflowStore = 1,
                                 int dataType = QDX_DT_CHAR_VARCHAR)
{
    QdxIndexInfo d{};
    d.type = QDX_IDX_FULL_TEXT;
    d.position_width = static_cast<int16_t>(positionWidth);
    d.field_count = static_cast<int16_t>(fields);
    d.rowid_width = static_cast<int16_t>(rowidWidth);
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = 256;
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

inline std::filesystem::path freshPath(const std::filesystem::path& base, const std::string& prefix)
{
    static int counter = 0;
    const std::filesystem::path path =
        base / (prefix + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(path);
    return path;
}

// Makes a fresh, empty folder at freshPath(base, prefix) and returns its
// path; removeFolder() takes it away again.
inline std::filesystem::path freshFolder(const std::filesystem::path& base, const std::string& prefix)
{
    const std::filesystem::path path = freshPath(base, prefix);
    std::filesystem::create_directories(path);
    return path;
}

// Removes a folder and everything in it; a failure is ignored.
inline void removeFolder(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Makes a fresh folder from a mkdtemp pattern ("/tmp/name_XXXXXX") that is
// removed with everything in it when the process exits; "" when none can be
// made. For programs, like the fuzz targets, that keep one folder all along.
inline std::string makeFolderRemovedAtExit(const char* pattern)
{
    static std::string folder;
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) return {};
    folder = name;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return folder;
}

// A file below a folder, kept in memory: its path relative to the folder
// and its bytes.
struct StoredFile
{
    std::string name;
    std::string bytes;
};

// Reads every regular file below `folder`, in the order of their names
// (a workspace's "0.qdx" first); false when one cannot be read.
inline bool readFilesBelow(const std::filesystem::path& folder, std::vector<StoredFile>& files)
{
    files.clear();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        if (!it->is_regular_file()) continue;
        StoredFile f;
        f.name = std::filesystem::relative(it->path(), folder).string();
        FILE* in = std::fopen(it->path().c_str(), "rb");
        if (in == nullptr) return false;
        char chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) f.bytes.append(chunk, n);
        const bool readWhole = std::ferror(in) == 0;
        std::fclose(in);
        if (!readWhole) return false;
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
    return !ec;
}

// Makes `folder` anew holding exactly the files; false when one could not
// be written.
inline bool writeFilesBelow(const std::filesystem::path& folder, const std::vector<StoredFile>& files)
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    for (const auto& f : files)
    {
        const auto path = folder / f.name;
        std::filesystem::create_directories(path.parent_path(), ec);
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) return false;
        const bool written = std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
        if (std::fclose(out) != 0 || !written) return false;
    }
    return true;
}
}  // namespace qdxtest
