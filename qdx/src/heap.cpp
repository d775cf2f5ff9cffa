#include "heap.h"

#include <cstring>
#include <vector>

#include "cache.h"
#include "error.h"

namespace qdx
{
namespace
{
constexpr int kBadArgument = 21101;
constexpr int kBadRecord = 21102;
constexpr int kTooSmall = 21103;
constexpr int kTooLong = 21104;

constexpr uint8_t kLive = 't';
constexpr uint8_t kFree = 'f';
constexpr int kRecordHeader = 3;       // tag and 2-byte length
constexpr int kFreeHeader = 7;         // tag, length and next-free address
constexpr int kMaxTotal = 65535;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void wr16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t rd32u(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
           | static_cast<uint32_t>(p[3]) << 24;
}

int32_t rd32(const uint8_t* p) { return static_cast<int32_t>(rd32u(p)); }

void wr32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Puts n bytes of src (zeros when src is null) at p; false when p held them
// already, so that a block whose bytes are unchanged need not be written.
bool putBytes(uint8_t* p, const uint8_t* src, int n)
{
    const auto k = static_cast<size_t>(n);
    if (src != nullptr) {
        if (std::memcmp(p, src, k) == 0) return false;
        std::memcpy(p, src, k);
        return true;
    }
    bool zero = true;
    for (size_t i = 0; i < k && zero; ++i) zero = p[i] == 0;
    if (zero) return false;
    std::memset(p, 0, k);
    return true;
}

// Total size of a record of n data bytes: header, data and padding to the unit.
int totalFor(int n) { return (kRecordHeader + n + HEAP_UNIT - 1) / HEAP_UNIT * HEAP_UNIT; }

int shiftFor(int blockSize)
{
    int s = 0;
    while ((1 << s) < blockSize / HEAP_UNIT) ++s;
    return s;
}

// A byte position in the chain: a block and an offset within it.
struct Pos
{
    int32_t block = 0;
    int off = 0;
};

// The state of one heap operation.
struct Heap
{
    CacheSet* cs;
    int32_t tag;
    HeapDesc* d;
    int bs;

    uint8_t* fetch(int32_t block) const
    {
        return static_cast<uint8_t*>(cache_fetch(cs, d->blockKind, block, tag));
    }
    bool unpin(uint8_t* p) const { return cache_release(cs, p, CACHE_UNPIN) == 0; }
    bool write(uint8_t* p) const { return cache_release(cs, p, CACHE_WRITE) == 0; }

    uint32_t encode(Pos p) const
    {
        return static_cast<uint32_t>(p.block) << d->shift | static_cast<uint32_t>(p.off / HEAP_UNIT);
    }

    // An address names a unit after the block header of a block.
    bool decode(uint32_t a, Pos* p) const
    {
        const uint32_t mask = (1u << d->shift) - 1;
        p->block = static_cast<int32_t>(a >> d->shift);
        p->off = static_cast<int>(a & mask) * HEAP_UNIT;
        return p->block >= 1 && p->off >= HEAP_BLOCK_HEADER && p->off < bs;
    }

    // Bytes of the heap a block holds: up to the write offset in the last block.
    int limitOf(int32_t block) const { return block == d->lastBlock ? d->writeOffset : bs; }

    bool atEnd(Pos p) const { return p.block == d->lastBlock && p.off >= d->writeOffset; }

    // True when len bytes from p lie inside the heap (before the write
    // offset), following next links across block ends. The chain is linked
    // both ways: a block entered through a link must name the block it was
    // entered from as the one before it, or the link was damaged (it may
    // lead back into the chain or into another heap's blocks, whose bytes
    // would be read or written as the record's).
    int regionFits(Pos p, int len) const
    {
        int32_t from = 0;  // the block whose link led to p.block, 0 for the first
        for (;;) {
            const bool fits = p.off + len <= limitOf(p.block);
            if (fits && from == 0) return 1;
            if (!fits && p.block == d->lastBlock) return 0;
            uint8_t* data = fetch(p.block);
            if (data == nullptr) return -1;
            const int32_t previous = rd32(data);
            const int32_t next = rd32(data + 4);
            if (!unpin(data)) return -1;
            if (from != 0 && previous != from) return 0;
            if (fits) return 1;
            len -= bs - p.off;
            if (next <= 0) return 0;
            from = p.block;
            p = Pos{next, HEAP_BLOCK_HEADER};
        }
    }

    // Whether block `next`, reached through the link of block `from`, names
    // `from` as the block before it (see regionFits); records 21102 if not.
    bool linkedBack(int32_t next, int32_t from) const
    {
        uint8_t* data = fetch(next);
        if (data == nullptr) return false;
        const int32_t previous = rd32(data);
        if (!unpin(data)) return false;
        if (previous == from) return true;
        set_error(kBadRecord);
        return false;
    }

    // Moves p on by len bytes along the chain; an exact block end becomes
    // offset 8 of the next block. False on a broken chain.
    bool advance(Pos& p, int len) const
    {
        for (;;) {
            if (p.off + len < bs) {
                p.off += len;
                return true;
            }
            len -= bs - p.off;
            uint8_t* data = fetch(p.block);
            if (data == nullptr) return false;
            const int32_t next = rd32(data + 4);
            if (!unpin(data)) return false;
            if (next <= 0) {
                set_error(kBadRecord);
                return false;
            }
            if (!linkedBack(next, p.block)) return false;
            p = Pos{next, HEAP_BLOCK_HEADER};
        }
    }

    // Copies len bytes of the chain from p (checked with regionFits first).
    bool readBytes(Pos p, uint8_t* dst, int len) const
    {
        while (len > 0) {
            uint8_t* data = fetch(p.block);
            if (data == nullptr) return false;
            const int k = len < bs - p.off ? len : bs - p.off;
            std::memcpy(dst, data + p.off, static_cast<size_t>(k));
            const int32_t next = rd32(data + 4);
            if (!unpin(data)) return false;
            dst += k;
            len -= k;
            if (len > 0) {
                if (next <= 0) {
                    set_error(kBadRecord);
                    return false;
                }
                p = Pos{next, HEAP_BLOCK_HEADER};
            }
        }
        return true;
    }

    // Writes len bytes (zeros when src is null) into the chain from p, which
    // moves on past them (an exact block end goes on to the next block). A
    // block whose bytes there are those already (a record rewritten as it
    // was, padding that is zero) is given back unchanged, not marked for
    // writing. 1 when all is written. A block whose write fails keeps the
    // change in the cache (dirty, for a later write), so the bytes after it
    // go on into their blocks, leaving the cached blocks with the whole
    // change: 0 then, with the first failure's code. -1 when a block could
    // not be had or the chain ended: only the bytes before it are in.
    int writeBytes(Pos& p, const uint8_t* src, int len) const
    {
        FirstFailure first;
        while (len > 0) {
            uint8_t* data = fetch(p.block);
            if (data == nullptr) return -1;
            const int k = len < bs - p.off ? len : bs - p.off;
            const bool changed = putBytes(data + p.off, src, k);
            if (src != nullptr) src += k;
            const int32_t next = rd32(data + 4);
            if (changed) {
                first.note(write(data));
            } else if (!unpin(data)) {
                return -1;
            }
            len -= k;
            p.off += k;
            if (p.off == bs && next > 0) {
                p = Pos{next, HEAP_BLOCK_HEADER};
            } else if (p.off == bs && len > 0) {
                set_error(kBadRecord);
                return -1;
            }
        }
        return first.result() == 0 ? 1 : 0;
    }

    // Writes a whole live record at p: tag, length, data, zero padding.
    // Results as writeBytes.
    int writeRecord(Pos p, const void* data, int n) const
    {
        uint8_t header[kRecordHeader] = {kLive, 0, 0};
        wr16(header + 1, static_cast<uint16_t>(n));
        FirstFailure first;
        const int pieces[3] = {kRecordHeader, n, totalFor(n) - kRecordHeader - n};
        const uint8_t* sources[3] = {header, static_cast<const uint8_t*>(data), nullptr};
        for (int i = 0; i < 3; ++i) {
            const int r = writeBytes(p, sources[i], pieces[i]);
            if (r < 0) return -1;
            first.note(r == 1);
        }
        return first.result() == 0 ? 1 : 0;
    }

    // Rewrites the live record of `old` bytes at p in place with n bytes of
    // data (totalFor(n) <= old); the rest of its region, when a unit or more,
    // becomes a free record. Every block the changed bytes lie in is pinned
    // before the first of them changes (with leave to pin past the cache's
    // capacity, as a record may span more blocks than a small cache holds):
    // a block that cannot be read then fails the rewrite with the record as
    // it was, instead of leaving its new length over a mix of old and new
    // data. Results as writeBytes.
    int rewrite(Pos p, int old, const void* data, int n) const
    {
        const int t = totalFor(n);
        const int rest = old - t >= HEAP_UNIT ? old - t : 0;
        const int cls = classOf(rest);
        // The new bytes: the record (tag, length, data, zero padding), then
        // the free header of the rest.
        uint8_t head[kRecordHeader] = {kLive, 0, 0};
        wr16(head + 1, static_cast<uint16_t>(n));
        uint8_t freeHead[kFreeHeader] = {kFree};
        wr16(freeHead + 1, static_cast<uint16_t>(rest - kRecordHeader));
        wr32(freeHead + 3, d->freeHeads[cls]);
        struct Piece
        {
            const uint8_t* src;  // null: zeros
            int len;
        };
        const Piece pieces[4] = {{head, kRecordHeader},
                                 {static_cast<const uint8_t*>(data), n},
                                 {nullptr, t - kRecordHeader - n},
                                 {freeHead, rest > 0 ? kFreeHeader : 0}};
        const int len = t + pieces[3].len;
        // Calls fn(at, src, k) for the new bytes [from, from + k), at counted from `from`.
        auto eachPiece = [&pieces](int from, int k, auto&& fn) {
            int start = 0;
            for (const Piece& piece : pieces) {
                const int lo = from > start ? from : start;
                const int hi = from + k < start + piece.len ? from + k : start + piece.len;
                if (lo < hi) fn(lo - from, piece.src == nullptr ? nullptr : piece.src + (lo - start), hi - lo);
                start += piece.len;
            }
        };

        // A record spans at most 17 blocks of 4096 bytes (see append).
        constexpr int kMaxHeld = 72;
        uint8_t* held[kMaxHeld];
        int32_t heldBlock[kMaxHeld];
        int heldOff[kMaxHeld];
        int heldLen[kMaxHeld];
        int count = 0;
        Pos restAt;
        if (cache_allow_pins_past_capacity(cs, d->blockKind, true) != 0) return -1;
        bool ok = true;
        Pos q = p;
        for (int from = 0; from < len;) {
            bool seen = count == kMaxHeld;
            for (int i = 0; i < count && !seen; ++i) seen = heldBlock[i] == q.block;
            if (seen) {
                // A chain that comes back to a block cannot hold a record.
                set_error(kBadRecord);
                ok = false;
                break;
            }
            uint8_t* block = fetch(q.block);
            if (block == nullptr) {
                ok = false;
                break;
            }
            const int k = len - from < bs - q.off ? len - from : bs - q.off;
            if (rest > 0 && from <= t && t < from + k) restAt = Pos{q.block, q.off + (t - from)};
            held[count] = block;
            heldBlock[count] = q.block;
            heldOff[count] = q.off;
            heldLen[count] = k;
            ++count;
            from += k;
            if (from < len) {
                const int32_t next = rd32(block + 4);
                if (next <= 0) {
                    set_error(kBadRecord);
                    ok = false;
                    break;
                }
                q = Pos{next, HEAP_BLOCK_HEADER};
            }
        }
        if (!ok) {
            const int code = last_error();
            for (int i = 0; i < count; ++i) unpin(held[i]);
            cache_allow_pins_past_capacity(cs, d->blockKind, false);
            set_error(code);
            return -1;
        }

        // Every block is held: the bytes go in. A block whose bytes there are
        // those already is given back unchanged (see writeBytes); one whose
        // write fails keeps the change in the cache, and the rest go on.
        FirstFailure first;
        for (int i = 0, from = 0; i < count; from += heldLen[i], ++i) {
            uint8_t* at = held[i] + heldOff[i];
            bool changed = false;
            eachPiece(from, heldLen[i], [&](int off, const uint8_t* src, int k) {
                changed = putBytes(at + off, src, k) || changed;
            });
            if (changed) first.note(write(held[i]));
            else unpin(held[i]);
        }
        if (cache_allow_pins_past_capacity(cs, d->blockKind, false) != 0) first.note(false);
        if (rest > 0) {
            d->freeHeads[cls] = encode(restAt);
            d->freeCount += 1;
        }
        return first.result() == 0 ? 1 : 0;
    }

    // Reads the tag and length of the record at p (both always lie in one
    // block: records start on a unit and blocks are whole units).
    bool readHeader(Pos p, uint8_t* tag, int* length, uint32_t* nextFree) const
    {
        uint8_t* data = fetch(p.block);
        if (data == nullptr) return false;
        *tag = data[p.off];
        *length = rd16(data + p.off + 1);
        if (nextFree != nullptr) *nextFree = rd32u(data + p.off + 3);
        return unpin(data);
    }

    // Total size of the record at p after checking its tag and length against
    // the heap; 0 on failure. want: the tag required, or 0 for either.
    int checkedTotal(Pos p, uint8_t want, uint8_t* tagOut, int* lengthOut, uint32_t* nextFree) const
    {
        uint8_t tag = 0;
        int length = 0;
        if (!readHeader(p, &tag, &length, nextFree)) return 0;
        if ((tag != kLive && tag != kFree) || (want != 0 && tag != want)) {
            set_error(kBadRecord);
            return 0;
        }
        int total;
        if (tag == kFree) {
            total = length + kRecordHeader;
            if (total < HEAP_UNIT || total % HEAP_UNIT != 0) {
                set_error(kBadRecord);
                return 0;
            }
        } else {
            total = totalFor(length);
            if (total > kMaxTotal) {
                set_error(kBadRecord);
                return 0;
            }
        }
        const int fits = regionFits(p, total);
        if (fits <= 0) {
            if (fits == 0) set_error(kBadRecord);
            return 0;
        }
        if (tagOut != nullptr) *tagOut = tag;
        if (lengthOut != nullptr) *lengthOut = length;
        return total;
    }

    // heap_read of a record that lies inside its block, from one fetch of
    // that block, with the checks and results of the general path; -2 when
    // the record runs on into the next block (nothing recorded then).
    int readInBlock(Pos p, void* buffer, int bufferSize, int* lengthOut, uint32_t* nextOut,
                    bool smallIsResult = false) const
    {
        uint8_t* data = fetch(p.block);
        if (data == nullptr) return -1;
        const uint8_t tag = data[p.off];
        const int length = rd16(data + p.off + 1);
        int result = -1;
        int total = 0;
        int32_t linkedTo = 0;  // the next block an exact block end leads to
        if (tag == kFree) {
            total = length + kRecordHeader;
            if (total < HEAP_UNIT || total % HEAP_UNIT != 0) total = -1;
        } else if (tag == kLive) {
            total = totalFor(length);
            if (total > kMaxTotal) total = -1;
        } else {
            total = -1;
        }
        if (total < 0) {
            set_error(kBadRecord);
        } else if (p.off + total > limitOf(p.block)) {
            result = -2;
        } else if (tag == kLive && length > 0 && (buffer == nullptr || bufferSize < length)) {
            if (smallIsResult) {
                *lengthOut = length;
                result = 3;
            } else {
                set_error(kTooSmall);
            }
        } else {
            bool ok = true;
            if (tag == kLive && length > 0)
                std::memcpy(buffer, data + p.off + kRecordHeader, static_cast<size_t>(length));
            if (nextOut != nullptr) {
                // An exact block end continues at offset 8 of the next block
                // (checked below, once this block is unpinned).
                Pos next{p.block, p.off + total};
                if (next.off >= bs) {
                    const int32_t link = rd32(data + 4);
                    if (link <= 0) {
                        set_error(kBadRecord);
                        ok = false;
                    }
                    next = Pos{link, HEAP_BLOCK_HEADER};
                    linkedTo = link;
                }
                if (ok) *nextOut = encode(next);
            }
            if (ok) {
                if (lengthOut != nullptr) *lengthOut = tag == kLive ? length : 0;
                result = tag == kLive ? 1 : 0;
            }
        }
        if (!unpin(data)) return -1;
        if (result >= 0 && linkedTo != 0 && !linkedBack(linkedTo, p.block)) return -1;
        return result;
    }

    // Makes the region of t bytes at p a free record at the head of its
    // class: 1. The header lies in one block (see readHeader). A write of that
    // block that fails leaves the header in the cached block all the same
    // (dirty, for a later write), so the region is listed then too, or the
    // blocks would hold a free record no list names: 0. -1 when the block
    // could not be had, with nothing changed. `replaced`, when given,
    // receives the bytes the header went over.
    int freeRegion(Pos p, int t, uint8_t* replaced = nullptr) const
    {
        const int cls = classOf(t);
        uint8_t header[kFreeHeader] = {kFree};
        wr16(header + 1, static_cast<uint16_t>(t - kRecordHeader));
        wr32(header + 3, d->freeHeads[cls]);
        uint8_t* data = fetch(p.block);
        if (data == nullptr) return -1;
        if (replaced != nullptr) std::memcpy(replaced, data + p.off, kFreeHeader);
        const bool written = putBytes(data + p.off, header, kFreeHeader) ? write(data) : unpin(data);
        d->freeHeads[cls] = encode(p);
        d->freeCount += 1;
        return written ? 1 : 0;
    }

    // Size class of a free record of t bytes.
    static int classOf(int t)
    {
        const int units = t / HEAP_UNIT;
        return units >= 1 && units <= HEAP_CLASSES ? units - 1 : HEAP_CLASSES - 1;
    }

    // Undoes a freeRegion(p, t) that listed the region although its write
    // failed, with nothing listed since: the bytes its header went over come
    // back (the block stays dirty should that write fail too) and the region
    // leaves the head of its class. False when the block cannot be had: the
    // region stays listed.
    bool unfree(Pos p, int t, const uint8_t* replaced) const
    {
        uint8_t* data = fetch(p.block);
        if (data == nullptr) return false;
        const uint32_t next = rd32u(data + p.off + 3);
        std::memcpy(data + p.off, replaced, kFreeHeader);
        write(data);
        d->freeHeads[classOf(t)] = next;
        d->freeCount -= 1;
        return true;
    }

    // Takes a free region of at least t bytes from the size-class lists:
    // 1 with its position, 0 when no class has one, -1 failure.
    int takeFree(int t, Pos* out) const
    {
        if (d->freeCount <= 0 || t > HEAP_CLASSES * HEAP_UNIT) return 0;
        for (int cls = t / HEAP_UNIT - 1; cls < HEAP_CLASSES; ++cls) {
            if (d->freeHeads[cls] == 0) continue;
            Pos p;
            if (!decode(d->freeHeads[cls], &p)) {
                set_error(kBadRecord);
                return -1;
            }
            uint32_t nextFree = 0;
            const int total = checkedTotal(p, kFree, nullptr, nullptr, &nextFree);
            if (total == 0) return -1;
            if (total < t) {
                set_error(kTooSmall);
                return -1;
            }
            const uint32_t head = d->freeHeads[cls];
            d->freeHeads[cls] = nextFree;
            d->freeCount -= 1;
            // The record goes at the front; a remainder of a unit or more stays free.
            if (total - t >= HEAP_UNIT) {
                Pos rest = p;
                const int freed = advance(rest, t) ? freeRegion(rest, total - t) : -1;
                if (freed < 0) {
                    // Nothing is listed for the remainder, and the free
                    // record's own header still says it is whole: it goes
                    // back at the head of its class, or its space is lost.
                    d->freeHeads[cls] = head;
                    d->freeCount += 1;
                    return -1;
                }
                if (freed == 0) {
                    // The remainder is listed (only its write failed): the
                    // front goes back as a free record of its own.
                    KeepCode keep;
                    freeRegion(p, t);
                    return -1;
                }
            }
            *out = p;
            return 1;
        }
        return 0;
    }

    // Appends a record of n bytes at the write offset, first linking in the
    // new blocks it needs (a record that ends exactly at a block end is
    // followed by a new block, so the write offset never sits at a block end).
    bool append(const void* data, int n, Pos* out) const
    {
        const int t = totalFor(n);
        const int room = bs - d->writeOffset;
        int needed = 0;
        if (t >= room) needed = (t - room) / (bs - HEAP_BLOCK_HEADER) + 1;
        int32_t added[64];  // a record of at most 65535 bytes spans 17 blocks of 4096 bytes
        if (needed > 64) {
            set_error(kBadArgument);
            return false;
        }

        int32_t last = d->lastBlock;
        int addedCount = 0;
        for (int i = 0; i < needed; ++i) {
            int32_t block = 0;
            auto* fresh = static_cast<uint8_t*>(cache_allocate(cs, d->blockKind, tag, &block));
            bool ok = fresh != nullptr;
            if (ok && static_cast<uint32_t>(block) > (0xFFFFFFFFu >> d->shift)) {
                // Beyond what an address can name.
                cache_release(cs, fresh, CACHE_FREE);
                set_error(kBadArgument);
                ok = false;
            }
            uint8_t* prev = ok ? fetch(last) : nullptr;
            if (ok && prev == nullptr) {
                cache_release(cs, fresh, CACHE_FREE);
                ok = false;
            }
            if (!ok) {
                undoAppend(added, addedCount);
                return false;
            }
            wr32(fresh, static_cast<uint32_t>(last));
            wr32(fresh + 4, 0);
            wr32(prev + 4, static_cast<uint32_t>(block));
            // Both blocks are written whatever the first write gives.
            const bool freshWritten = write(fresh);
            const bool prevWritten = write(prev);
            const bool written = freshWritten && prevWritten;
            added[addedCount++] = block;
            if (!written) {
                undoAppend(added, addedCount);
                return false;
            }
            last = block;
        }
        Pos p{d->lastBlock, d->writeOffset};
        const Pos start = p;
        uint8_t header[kRecordHeader] = {kLive, 0, 0};
        wr16(header + 1, static_cast<uint16_t>(n));
        if (writeBytes(p, header, kRecordHeader) != 1 || writeBytes(p, static_cast<const uint8_t*>(data), n) != 1
            || writeBytes(p, nullptr, t - kRecordHeader - n) != 1) {
            // The descriptor never names the blocks linked in above: they go
            // back, or nothing would ever free them.
            undoAppend(added, addedCount);
            return false;
        }
        d->lastBlock = last;
        d->blockCount += addedCount;
        d->writeOffset = p.off;
        *out = start;
        return true;
    }

    // Cuts the chain after the heap's last block again and gives back the
    // blocks a failed append linked in. The link is cut first: when the last
    // block cannot be read (it has left the cache during a long append), its
    // link still leads to the new blocks, which then stay taken (lost) rather
    // than freed for another owner while a link of the heap names them. A
    // new block that cannot be read is lost likewise.
    void undoAppend(const int32_t* added, int count) const
    {
        if (count == 0) return;
        uint8_t* data = fetch(d->lastBlock);
        if (data == nullptr) return;
        wr32(data + 4, 0);
        // A failed write keeps the cut in the cached block (dirty).
        write(data);
        for (int i = count - 1; i >= 0; --i) {
            if (uint8_t* fresh = fetch(added[i])) cache_release(cs, fresh, CACHE_FREE);
        }
    }

    // A record of n bytes: from the free lists when one fits, else appended.
    bool place(const void* data, int n, Pos* out) const
    {
        const int t = totalFor(n);
        const int r = takeFree(t, out);
        if (r < 0) return false;
        if (r == 0) return append(data, n, out);
        if (writeRecord(*out, data, n) == 1) return true;
        // The region is off its list: it goes back as a free record, or its
        // space is lost (and a record the cache holds whole there would be
        // live with nothing naming or counting it).
        KeepCode keep;
        freeRegion(*out, t);
        return false;
    }
};

// The descriptor comes from a block of the owning index: it is checked before
// any of its numbers is used.
bool descValid(CacheSet* cs, const HeapDesc* d, int* blockSize)
{
    if (cs == nullptr || d == nullptr) return false;
    const int bs = cache_block_size(cs);
    if (bs < 64 || bs % HEAP_UNIT != 0) return false;
    *blockSize = bs;
    return d->unit == HEAP_UNIT && d->lengthWidth == 2 && d->shift == shiftFor(bs) && d->blockKind >= 0
           && d->blockKind <= 5 && d->firstBlock >= 1 && d->lastBlock >= 1 && d->blockCount >= 1
           && d->writeOffset >= HEAP_BLOCK_HEADER && d->writeOffset < bs && d->writeOffset % HEAP_UNIT == 0
           && d->freeCount >= 0;
}

bool open(CacheSet* cs, int32_t tag, const HeapDesc* desc, Heap* h)
{
    int bs = 0;
    if (!descValid(cs, desc, &bs)) {
        set_error(kBadArgument);
        return false;
    }
    *h = Heap{cs, tag, const_cast<HeapDesc*>(desc), bs};
    return true;
}

bool sizeValid(const void* data, int n)
{
    if (n < 0 || (data == nullptr && n > 0)) {
        set_error(kBadArgument);
        return false;
    }
    if (n > kMaxTotal || totalFor(n) > kMaxTotal) {
        set_error(kTooLong);
        return false;
    }
    return true;
}
} // namespace

int heap_create(CacheSet* cs, int32_t ownerTag, int blockKind, int lengthWidth, HeapDesc* desc)
{
    if (cs == nullptr || desc == nullptr || blockKind < 0 || blockKind > 5 || lengthWidth != 2) {
        set_error(kBadArgument);
        return -1;
    }
    const int bs = cache_block_size(cs);
    if (bs < 64 || bs % HEAP_UNIT != 0) {
        set_error(kBadArgument);
        return -1;
    }
    int32_t block = 0;
    void* data = cache_allocate(cs, blockKind, ownerTag, &block);
    if (data == nullptr) return -1;
    if (static_cast<uint32_t>(block) > (0xFFFFFFFFu >> shiftFor(bs))) {
        // Beyond what an address can name.
        cache_release(cs, data, CACHE_FREE);
        set_error(kBadArgument);
        return -1;
    }
    if (cache_release(cs, data, CACHE_WRITE) != 0) {
        // The block is taken also when its write failed, and nothing names
        // it yet: it goes back, with the write's code kept.
        cache_give_back(cs, blockKind, block, ownerTag);
        return -1;
    }
    std::memset(desc, 0, sizeof *desc);
    desc->firstBlock = block;
    desc->lastBlock = block;
    desc->blockCount = 1;
    desc->writeOffset = HEAP_BLOCK_HEADER;
    desc->unit = HEAP_UNIT;
    desc->lengthWidth = static_cast<int16_t>(lengthWidth);
    desc->shift = static_cast<int16_t>(shiftFor(bs));
    desc->blockKind = static_cast<int16_t>(blockKind);
    return 0;
}

namespace
{

// Checks the whole chain of a heap before anything of it is freed: from the
// first block through the next links, each block names the one before it as
// its previous block (the first none), and the walk reaches the descriptor's
// last block within its block count. A damaged link (one leading into another
// chain, back into this one, or to no block before the last) records 21102.
// Nothing is changed; one block is pinned at a time. The chain's blocks, in
// order, go to *blocks (each once: every block names the one before it).
bool chainIntact(const Heap& h, std::vector<int32_t>* blocks)
{
    const HeapDesc* d = h.d;
    int32_t block = d->firstBlock;
    int32_t previous = 0;
    for (int i = 0; i < d->blockCount; ++i) {
        if (block <= 0) break;
        uint8_t* data = h.fetch(block);
        if (data == nullptr) return false;
        const int32_t linkedPrevious = rd32(data);
        const int32_t next = rd32(data + 4);
        if (!h.unpin(data)) return false;
        if (linkedPrevious != previous) break;
        blocks->push_back(block);
        if (block == d->lastBlock) return true;
        previous = block;
        block = next;
    }
    set_error(kBadRecord);
    return false;
}
} // namespace

int heap_destroy(CacheSet* cs, int32_t ownerTag, HeapDesc* desc)
{
    Heap h;
    if (!open(cs, ownerTag, desc, &h)) return -1;
    // A damaged chain fails the destroy before any block is freed: the
    // descriptor then still names exactly the blocks it owns, and a retry
    // cannot put a block on the free list twice (which would later hand it
    // out to two owners).
    std::vector<int32_t> blocks;
    if (!chainIntact(h, &blocks)) return -1;
    // Every block of the checked chain is freed even after one failed, and
    // the first failure is returned: a free whose write fails has freed the
    // block all the same (the cache writes it later), and a block that
    // cannot be read, or that the cache refuses to free, stays (wasted) while
    // the blocks after it, whose numbers the check took, still go.
    bool freedAny = false;
    FirstFailure first;
    for (const int32_t block : blocks) {
        uint8_t* data = h.fetch(block);
        if (data == nullptr) {
            first.note(-1);
            continue;
        }
        if (cache_free_pinned(cs, data) != 0) {
            first.note(-1);
            // Refused without freeing (the pin went back). Any other failure
            // has freed the block already.
            if (last_error() == kCacheFreeNotPinnedOnce) continue;
        }
        freedAny = true;
    }
    int rc = first.result();
    if (rc == 0 && cache_flush(cs, desc->blockKind, ownerTag, true) != 0) rc = -1;
    // Once a block is free the descriptor must not name it again, even when
    // the rest could not be freed: the blocks left over leak rather than
    // being freed twice by a retry.
    if (rc == 0 || freedAny) std::memset(desc, 0, sizeof *desc);
    return rc;
}

int heap_clear(CacheSet* cs, int32_t ownerTag, HeapDesc* desc)
{
    Heap h;
    if (!open(cs, ownerTag, desc, &h)) return -1;
    // The new heap's first block is taken before the old chain is freed: a
    // clear that cannot have it fails with nothing changed, rather than
    // leaving a descriptor that names no heap at all.
    HeapDesc fresh{};
    if (heap_create(cs, ownerTag, desc->blockKind, desc->lengthWidth, &fresh) != 0) return -1;
    if (heap_destroy(cs, ownerTag, desc) == 0) {
        *desc = fresh;
        return 0;
    }
    if (desc->firstBlock != 0) {
        // Nothing was freed: the old heap stays, the new block goes back.
        cache_give_back(cs, fresh.blockKind, fresh.firstBlock, ownerTag);
        return -1;
    }
    // The old chain is forgotten (what was not freed of it leaks).
    *desc = fresh;
    return -1;
}

uint32_t heap_insert(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, const void* data, int size)
{
    Heap h;
    if (!open(cs, ownerTag, desc, &h) || !sizeValid(data, size)) return 0;
    Pos p;
    if (!h.place(data, size, &p)) return 0;
    desc->recordCount += 1;
    return h.encode(p);
}

uint32_t heap_update(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, uint32_t address, const void* data,
                     int size)
{
    Heap h;
    if (!open(cs, ownerTag, desc, &h) || !sizeValid(data, size)) return 0;
    Pos a;
    if (!h.decode(address, &a) || h.atEnd(a)) {
        set_error(kBadArgument);
        return 0;
    }
    const int old = h.checkedTotal(a, kLive, nullptr, nullptr, nullptr);
    if (old == 0) return 0;
    const int t = totalFor(size);
    if (old < t) {
        Pos moved;
        if (!h.place(data, size, &moved)) return 0;
        // The new copy's first block is held while the old record is freed:
        // a fetch of the old record's block that fails must not have pushed
        // it out of the cache first, or the copy could not be given back.
        uint8_t* held = moved.block != a.block ? h.fetch(moved.block) : nullptr;
        uint8_t replaced[kFreeHeader];
        const int freed = h.freeRegion(a, old, replaced);
        if (held != nullptr) h.unpin(held);
        if (freed == 1) return h.encode(moved);
        // On failure the caller keeps the old address: the old record stays
        // live there (made live again when only the write of its free header
        // failed), and the new copy, which nothing names, goes back.
        // Should the old record's block (just changed in the cache) be lost
        // too, the old record is free for good and the new one is the record.
        KeepCode keep;
        if (freed == 0 && !h.unfree(a, old, replaced)) return h.encode(moved);
        h.freeRegion(moved, t);
        return 0;
    }
    // Only a write failed (0): the new record and the free record after it
    // are whole in the cached blocks, but the failure is reported.
    return h.rewrite(a, old, data, size) == 1 ? address : 0;
}

int heap_delete(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, uint32_t address)
{
    Heap h;
    if (!open(cs, ownerTag, desc, &h)) return -1;
    Pos a;
    if (!h.decode(address, &a) || h.atEnd(a)) {
        set_error(kBadArgument);
        return -1;
    }
    const int total = h.checkedTotal(a, kLive, nullptr, nullptr, nullptr);
    if (total == 0) return -1;
    const int freed = h.freeRegion(a, total);
    if (freed < 0) return -1;
    // The record is free in the cached block even when the write failed.
    desc->recordCount -= 1;
    return freed == 1 ? 0 : -1;
}

namespace
{
// Opens the heap and decodes a record address: 0 with h and a set, 2 at the
// end of the heap, -1 on failure (an address that does not decode records
// the argument code).
int openRecord(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, Heap* h, Pos* a)
{
    if (!open(cs, ownerTag, desc, h)) return -1;
    if (!h->decode(address, a)) {
        set_error(kBadArgument);
        return -1;
    }
    return h->atEnd(*a) ? 2 : 0;
}
} // namespace

int heap_read(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, void* buffer,
              int bufferSize, int* lengthOut, uint32_t* nextOut)
{
    Heap h;
    Pos a;
    if (const int at = openRecord(cs, ownerTag, desc, address, &h, &a); at != 0) return at;
    const int quick = h.readInBlock(a, buffer, bufferSize, lengthOut, nextOut);
    if (quick != -2) return quick;
    uint8_t tag = 0;
    int length = 0;
    const int total = h.checkedTotal(a, 0, &tag, &length, nullptr);
    if (total == 0) return -1;
    if (tag == kLive) {
        if (length > 0 && (buffer == nullptr || bufferSize < length)) {
            set_error(kTooSmall);
            return -1;
        }
        Pos at = a;
        if (!h.advance(at, kRecordHeader)
            || !h.readBytes(at, static_cast<uint8_t*>(buffer), length))
            return -1;
    }
    if (nextOut != nullptr) {
        Pos next = a;
        if (!h.advance(next, total)) return -1;
        *nextOut = h.encode(next);
    }
    if (lengthOut != nullptr) *lengthOut = tag == kLive ? length : 0;
    return tag == kLive ? 1 : 0;
}

int heap_read_fit(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, void* buffer,
                  int bufferSize, int* lengthOut)
{
    if (lengthOut == nullptr) {
        set_error(kBadArgument);
        return -1;
    }
    Heap h;
    Pos a;
    if (const int at = openRecord(cs, ownerTag, desc, address, &h, &a); at != 0) return at;
    const int quick = h.readInBlock(a, buffer, bufferSize, lengthOut, nullptr, true);
    if (quick != -2) return quick;
    // A record running on into the next block: measured first.
    uint8_t tag = 0;
    int length = 0;
    if (h.checkedTotal(a, 0, &tag, &length, nullptr) == 0) return -1;
    if (tag == kLive && length > 0 && (buffer == nullptr || bufferSize < length)) {
        *lengthOut = length;
        return 3;
    }
    return heap_read(cs, ownerTag, desc, address, buffer, bufferSize, lengthOut, nullptr);
}

int heap_length(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, int* lengthOut)
{
    if (lengthOut == nullptr) {
        set_error(kBadArgument);
        return -1;
    }
    Heap h;
    Pos a;
    if (const int at = openRecord(cs, ownerTag, desc, address, &h, &a); at != 0) return at;
    uint8_t tag = 0;
    int length = 0;
    if (h.checkedTotal(a, 0, &tag, &length, nullptr) == 0) return -1;
    *lengthOut = length;
    return 1;
}

uint32_t heap_first_address(const HeapDesc* desc)
{
    if (desc == nullptr || desc->firstBlock < 1) return 0;
    return static_cast<uint32_t>(desc->firstBlock) << desc->shift | (HEAP_BLOCK_HEADER / HEAP_UNIT);
}
} // namespace qdx
