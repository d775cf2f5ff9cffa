// Opens a workspace whose file 0 (control record and workspace blocks: the
// header, the counters and the catalogue pages) was overwritten in places by
// the fuzz input, reads its header, walks and searches its catalogue, inserts
// and deletes one record and closes it.
//
// A valid workspace with a catalogue of three pages is built once; each input
// starts again from a copy of its file 0. The input is a list of patches:
//   byte 0      target: even = the control record (offset taken modulo its
//               184 bytes), odd = the workspace blocks (offset modulo their
//               bytes, from block 1 on)
//   bytes 1-2   offset, little-endian
//   byte 3      length n
//   n bytes     the bytes written there
#include "catalog.h"
#include "driver.h"
#include "tuning.h"
#include "workspace.h"

#include "kelta.h"
#include "tests/support/QdxTestSupport.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace
{
constexpr size_t kControlSize = 184;
constexpr size_t kBlockSize = 4096;

int driverIndex = -1;
std::string tempRoot;
std::string folder;
std::vector<uint8_t> file0;

bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    std::fclose(f);
    return ok;
}

int countRecord(const qdx::QdxCatalogRecord&, void* user)
{
    ++*static_cast<int*>(user);
    return 0;
}

bool setUp()
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    if (qdx::drivers_register(&e, 1) != 0) return false;
    driverIndex = qdx::driver_find("fio");

    tempRoot = qdxtest::makeFolderRemovedAtExit("/tmp/fuzz_workspace_XXXXXX");
    if (tempRoot.empty()) return false;
    folder = tempRoot + "/ws";

    QdxWorkspaceInfo info = qdx::default_workspace_info();
    info.file_size_mb = 8;
    if (qdx::workspace_create(folder.c_str(), info, driverIndex) != 0) return false;
    QdxWorkspace* ws = qdx::workspace_open(folder.c_str(), nullptr, driverIndex);
    if (ws == nullptr) return false;
    // Enough records for a root over two leaves.
    for (int i = 0; i < 40; ++i)
    {
        qdx::QdxCatalogRecord rec{};
        std::snprintf(rec.name, sizeof rec.name, "index_%02d", i);
        rec.def.kind = static_cast<int16_t>(i % 5);
        rec.def.rowidWidth = 4;
        rec.def.dataType = 3;
        rec.number = ++ws->indexCounter;
        rec.root = i + 4;
        rec.fieldCount = 1;
        if (qdx::catalog_insert(ws, rec) != 0) return false;
        ++ws->indexCount;
    }
    if (qdx::workspace_write_counters(ws) != 0 || qdx::workspace_close(ws) != 0) return false;
    return readFile(folder + "/0.qdx", file0) && file0.size() > kBlockSize;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready) return 0;

    std::vector<uint8_t> bytes = file0;
    const size_t blockBytes = bytes.size() - kBlockSize;
    while (size >= 4)
    {
        const bool blocks = (data[0] & 1) != 0;
        size_t offset = static_cast<size_t>(data[1] | (data[2] << 8));
        size_t n = data[3];
        data += 4;
        size -= 4;
        if (n > size) n = size;
        offset = blocks ? kBlockSize + offset % blockBytes : offset % kControlSize;
        for (size_t i = 0; i < n && offset + i < bytes.size(); ++i) bytes[offset + i] = data[i];
        data += n;
        size -= n;
    }

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    if (!writeFile(folder + "/0.qdx", bytes)) return 0;

    uint32_t version = 0;
    uint8_t params[qdx::kParamFieldSize];
    qdx::workspace_read_header(folder.c_str(), driverIndex, &version, params);

    QdxWorkspace* ws = qdx::workspace_open(folder.c_str(), nullptr, driverIndex);
    if (ws == nullptr) return 0;
    int count = 0;
    qdx::catalog_walk(ws, countRecord, &count);
    qdx::QdxCatalogRecord rec{};
    qdx::catalog_lookup(ws, "index_17", &rec);
    qdx::catalog_lookup(ws, "zzz", &rec);
    // Changes on a damaged catalogue must fail cleanly too.
    std::strcpy(rec.name, "index_20a");
    qdx::catalog_insert(ws, rec);
    qdx::catalog_delete(ws, "index_05");
    qdx::workspace_close(ws);
    // The tuning table is process-wide; an open must not carry anything over.
    qdx::reset_tuning_table();
    return 0;
}
