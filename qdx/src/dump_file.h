// The dump file of an index: a sink that collects the export stream and
// appends it to the file in large pieces, and a source that reads the import
// stream back from an offset of the file. Shared by the kinds that dump.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver.h"
#include "error.h"

namespace qdx
{
constexpr int kDumpChunk = 64 * 1024;
constexpr int kDumpCutShort = 180004;

// Collects the stream in memory and appends it to the file in large pieces.
struct DumpFileSink
{
    const FileDriverEntry* driver;
    int fd;
    std::vector<uint8_t> pending;

    int flush()
    {
        if (pending.empty()) return 0;
        const int rc = drv_append(driver, fd, pending.data(), static_cast<int>(pending.size()));
        pending.clear();
        return rc < 0 ? -1 : 0;
    }
    static int write(void* user, const void* data, int size)
    {
        auto* s = static_cast<DumpFileSink*>(user);
        const auto* p = static_cast<const uint8_t*>(data);
        s->pending.insert(s->pending.end(), p, p + size);
        return static_cast<int>(s->pending.size()) >= kDumpChunk ? s->flush() : 0;
    }
};

// Reads the file from an offset in large pieces; a read past the end of the
// file fails with 180004 (the stream is cut short).
struct DumpFileSource
{
    const FileDriverEntry* driver;
    int fd;
    long offset;      // file offset of buffer[0]
    long size;        // file size
    std::vector<uint8_t> buffer;
    size_t at = 0;

    static int read(void* user, void* data, int size)
    {
        auto* s = static_cast<DumpFileSource*>(user);
        auto* out = static_cast<uint8_t*>(data);
        while (size > 0)
        {
            if (s->at >= s->buffer.size())
            {
                s->offset += static_cast<long>(s->buffer.size());
                s->buffer.clear();
                s->at = 0;
                const long left = s->size - s->offset;
                if (left <= 0)
                {
                    set_error(kDumpCutShort);
                    return -1;
                }
                const int n = static_cast<int>(std::min<long>(left, kDumpChunk));
                s->buffer.resize(static_cast<size_t>(n));
                if (drv_read_at(s->driver, s->fd, s->offset, s->buffer.data(), n) < 0)
                {
                    s->buffer.clear();
                    return -1;
                }
            }
            const size_t take = std::min(static_cast<size_t>(size), s->buffer.size() - s->at);
            std::memcpy(out, s->buffer.data() + s->at, take);
            s->at += take;
            out += take;
            size -= static_cast<int>(take);
        }
        return 0;
    }
};
} // namespace qdx
