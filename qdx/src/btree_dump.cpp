// The dump stream of a B-tree: every key in ascending order with its row ids
// (export), and the insertion of such a stream into a tree (import).
#include <algorithm>
#include <cstring>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "driver.h"
#include "dump_file.h"
#include "error.h"

namespace qdx
{
namespace
{
// Writes a B-tree as a byte stream and rebuilds tree entries from one. The stream opens with the
// row-id width in two bytes; each key follows as a tag byte 1, a two-byte length, the key bytes, a
// four-byte id count and the ids, and a tag byte 0 closes it. Export walks the tree through a
// search state, while import checks each field against the receiving tree before inserting pair by
// pair. The file variants wrap a driver and descriptor in a sink or source and run the same two
// routines.
int fail(int code)
{
    set_error(code);
    return -1;
}
} // namespace

int btree_export(BTreeContext* ctx, const DumpWriter& out)
{
    if (ctx == nullptr || out.write == nullptr) return fail(kBtMissing);
    const int W = ctx->rowidWidth;
    uint8_t head[2];
    bt_put16(head, static_cast<uint16_t>(W));
    if (out.write(out.user, head, 2) < 0) return -1;
    std::vector<uint8_t> key(static_cast<size_t>(ctx->blockSize) + 8);
    std::vector<uint8_t> ids;
    const int rc = bt_walk_keys(ctx, [&](BTreeSearchState* st) {
        const int klen = btree_get_key(st, key.data(), static_cast<int>(key.size()));
        if (klen < 0) return -1;
        ids.clear();
        // The ids are gathered before anything of the record is written, because their count
        // precedes them: 18 bytes at width 6 give a count of 3.
        if (bt_each_rowid(st, [&](const uint8_t* p, int wd) { ids.insert(ids.end(), p, p + wd); }) < 0) return -1;
        uint8_t rec[3];
        rec[0] = 1;
        bt_put16(rec + 1, static_cast<uint16_t>(klen));
        uint8_t cnt[4];
        bt_put32(cnt, static_cast<int32_t>(ids.size() / static_cast<size_t>(W)));
        if (out.write(out.user, rec, 3) < 0 || out.write(out.user, key.data(), klen) < 0
            || out.write(out.user, cnt, 4) < 0
            || (!ids.empty() && out.write(out.user, ids.data(), static_cast<int>(ids.size())) < 0))
            return -1;
        return 0;
    });
    if (rc < 0) return -1;
    const uint8_t end = 0;
    return out.write(out.user, &end, 1);
}

int btree_import(BTreeContext* ctx, const DumpReader& in)
{
    if (ctx == nullptr || in.read == nullptr) return fail(kBtMissing);
    const int W = ctx->rowidWidth;
    uint8_t head[4];
    if (in.read(in.user, head, 2) < 0) return -1;
    // Ids are read below in steps of this tree's width, so a stream of another width would be cut
    // at the wrong places.
    if (bt_get16(head) != W) return fail(kBtBadDump);
    std::vector<uint8_t> key(static_cast<size_t>(ctx->blockSize) + 8);
    std::vector<uint8_t> id(static_cast<size_t>(W));
    const int unit = ctx->unitSize;
    for (;;)
    {
        uint8_t tag = 0;
        if (in.read(in.user, &tag, 1) < 0) return -1;
        // The zero tag is the only successful way out of the loop.
        if (tag == 0) return 0;
        if (tag != 1) return fail(kBtBadDump);
        if (in.read(in.user, head, 2) < 0) return -1;
        const int klen = bt_get16(head);
        // Checked before the key is read, as the length comes from the stream. With two-byte
        // units, 8 can pass but 7 cannot.
        if (ctx->var ? (klen < unit || klen > ctx->maxKeyBytes || klen % unit != 0) : klen != ctx->keySize)
            return fail(kBtBadDump);
        if (in.read(in.user, key.data(), klen) < 0) return -1;
        std::memset(key.data() + klen, 0, 8);
        // A variable key must end in a zero unit, which its length includes: for length 8 and unit
        // 2, bytes 7 and 6.
        if (ctx->var)
            for (int u = 0; u < unit; ++u)
                if (key[static_cast<size_t>(klen - 1 - u)] != 0) return fail(kBtBadDump);
        if (in.read(in.user, head, 4) < 0) return -1;
        const int32_t count = bt_get32(head);
        // A tree with fewer than two inline ids keeps exactly one row id per key.
        if (count < 1 || (ctx->inlineCount < 2 && count != 1)) return fail(kBtBadDump);
        for (int32_t i = 0; i < count; ++i)
        {
            if (in.read(in.user, id.data(), W) < 0) return -1;
            // A failure here ends the import without removing the pairs already inserted.
            if (btree_insert(ctx, key.data(), id.data()) < 0) return -1;
        }
    }
}

int btree_export_file(BTreeContext* ctx, int driver, int fd)
{
    const FileDriverEntry* d = driver_at(driver);
    if (ctx == nullptr || d == nullptr) return fail(kBtMissing);
    DumpFileSink sink{d, fd, {}};
    const DumpWriter w{&DumpFileSink::write, &sink};
    if (btree_export(ctx, w) < 0) return -1;
    // Flushed only once the end tag is written, and a failed flush fails the export.
    return sink.flush();
}

int btree_import_file(BTreeContext* ctx, int driver, int fd, long start)
{
    const FileDriverEntry* d = driver_at(driver);
    if (ctx == nullptr || d == nullptr) return fail(kBtMissing);
    const long size = drv_size(d, fd);
    if (size < 0 || start < 0) return fail(kBtBadDump);
    DumpFileSource src{d, fd, start, size, {}, 0};
    const DumpReader r{&DumpFileSource::read, &src};
    return btree_import(ctx, r);
}
} // namespace qdx
