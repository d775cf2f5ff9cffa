// Shared set-up for the QDX tests and fuzz targets: the "fio" file driver
// built from KELTA's plain-file functions, and a temporary folder that is
// removed again at the end. Header-only and built on the public headers
// alone, so both the libqdx.so programs and the qdx_core programs can use it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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
}  // namespace qdxtest
