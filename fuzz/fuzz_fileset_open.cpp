// Opens a workspace whose file 0 (and file 1) come from the fuzz input and
// reads blocks and allocation records through it. Input layout: two bytes,
// little-endian, give the length of file 0; the bytes after it form file 1.
#include "driver.h"
#include "fileset.h"
#include "tuning.h"

#include "kelta.h"
#include "tests/support/QdxTestSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <filesystem>
#include <vector>

namespace
{
int driverIndex = -1;
std::string folder;
std::string tempRoot;

bool setUp()
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    if (qdx::drivers_register(&e, 1) != 0) return false;
    driverIndex = qdx::driver_find("fio");

    tempRoot = qdxtest::makeFolderRemovedAtExit("/tmp/fuzz_fileset_XXXXXX");
    if (tempRoot.empty()) return false;
    folder = tempRoot + "/ws";
    return true;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready || size < 2) return 0;

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);

    size_t first = static_cast<size_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    if (first > size) first = size;
    writeFile(folder + "/0.qdx", data, first);
    if (size > first) writeFile(folder + "/1.qdx", data + first, size - first);

    qdx::FileSet* set = qdx::fileset_open(folder.c_str(), driverIndex);
    if (set == nullptr) return 0;

    // The buffer is exactly one block, so any read past it is caught.
    std::vector<uint8_t> block(static_cast<size_t>(qdx::fileset_block_size(set)));
    const int c = qdx::fileset_blocks_per_file(set);
    for (int kind = 0; kind < qdx::BLOCK_KIND_COUNT; ++kind)
    {
        qdx::AllocRecord rec{};
        qdx::fileset_read_alloc(set, kind, &rec);
        const int blocks[] = {1, 2, c, c < INT32_MAX ? c + 1 : c, rec.lastBlock};
        for (int b : blocks) qdx::fileset_read_block(set, kind, b, block.data());
    }
    qdx::fileset_close(set);
    return 0;
}
