// Record heap: variable-length records in a chain of blocks of one kind, each
// named by a 32-bit address (block << shift) | (offset / 8). New records are
// appended at the heap's end; freed space is reused through 128 size-class
// free lists; records are rewritten in place while they still fit. A record
// may run from the end of one block on at offset 8 of the next.
//
// Block: {int32 previous block (0 first), int32 next block (0 last)}, then
// record bytes. Record, at an 8-byte unit boundary: byte tag 't' (live) or
// 'f' (free); uint16 length; a live record's data or a free record's uint32
// next-free address; zero padding up to its total size, 3 + length rounded up
// to a multiple of 8 (a free record's length field is its total size - 3).
//
// Every length, offset and link read from a block is checked against the
// block and the heap before use: the blocks come from files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qdx
{
struct CacheSet;

constexpr int HEAP_UNIT = 8;
constexpr int HEAP_CLASSES = 128;
constexpr int HEAP_BLOCK_HEADER = 8;

// The heap's descriptor, 544 bytes, kept by the owning index inside its own
// persistent descriptor (little-endian, laid out as declared).
struct HeapDesc
{
    int32_t firstBlock;   // first block of the chain
    int32_t lastBlock;    // block receiving appended records
    int32_t blockCount;   // blocks in the chain
    int32_t writeOffset;  // where the next appended record begins in the last block
    int32_t recordCount;  // live records
    int16_t unit;         // allocation unit, 8
    int16_t lengthWidth;  // size of a record's length field, 2
    int16_t shift;        // smallest s with 2^s >= block size / unit
    int16_t blockKind;
    int32_t freeCount;    // records on the free lists
    uint32_t freeHeads[HEAP_CLASSES];  // class i < 127: free records of i + 1 units; 127: 128 units or more
};
static_assert(sizeof(HeapDesc) == 544, "the heap descriptor is 544 bytes");
static_assert(offsetof(HeapDesc, unit) == 20 && offsetof(HeapDesc, freeCount) == 28
                  && offsetof(HeapDesc, freeHeads) == 32,
              "heap descriptor layout");
static_assert(std::endian::native == std::endian::little, "the descriptor is stored as laid out in memory");

// Codes: 21101 missing or bad argument (also a descriptor or address that
// cannot belong to a heap), 21102 record tag neither 't' nor 'f' or a record
// that does not fit its heap, 21103 buffer or free record too small, 21104
// record longer than 65535 bytes; cache codes pass through.

// Allocates the first block (zero header): write offset 8, one block. Only
// 2-byte lengths are supported. 0 / -1.
int heap_create(CacheSet* cs, int32_t ownerTag, int blockKind, int lengthWidth, HeapDesc* desc);
// Frees every block of the chain, writes and drops the kind's cached blocks
// with the owner tag, zeroes the descriptor. 0 / -1. The chain is checked
// whole before anything is freed: a block that does not name the one before
// it as its previous block, or a chain that does not reach the last block
// within the block count, fails with 21102 and nothing freed or changed. A
// cache failure once a block has been freed zeroes the descriptor all the
// same (the blocks not yet freed leak; none can be freed twice).
int heap_destroy(CacheSet* cs, int32_t ownerTag, HeapDesc* desc);
// A new empty heap of the same kind and length width in place of the old,
// whose blocks are freed as by destroy. 0 / -1. On failure the descriptor is
// either unchanged (nothing was freed) or names the new empty heap.
int heap_clear(CacheSet* cs, int32_t ownerTag, HeapDesc* desc);

// Address of the new record, 0 on failure.
uint32_t heap_insert(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, const void* data, int size);
// Address of the record after the update (a new one when it had to move), 0 on failure.
uint32_t heap_update(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, uint32_t address, const void* data,
                     int size);
// 0 / -1. A failed write of the record's block (which stays dirty in the
// cache) gives -1 with the record deleted all the same.
int heap_delete(CacheSet* cs, int32_t ownerTag, HeapDesc* desc, uint32_t address);

// 1: a live record, its data copied to buffer (which must hold it) and its
// length stored; 0: a free record; 2: the end of the heap; -1 failure. For 1
// and 0 the address of the following record goes to nextOut when given.
int heap_read(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, void* buffer,
              int bufferSize, int* lengthOut, uint32_t* nextOut);
// heap_read without the next address, where a live record longer than
// bufferSize is a result rather than a failure: 3 with its length stored,
// nothing copied and nothing recorded.
int heap_read_fit(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, void* buffer,
                  int bufferSize, int* lengthOut);
// 1 with the record's length field, 2 at the end of the heap, -1 failure.
int heap_length(CacheSet* cs, int32_t ownerTag, const HeapDesc* desc, uint32_t address, int* lengthOut);

// Where a walk over every record in address order begins: offset 8 of the first block.
uint32_t heap_first_address(const HeapDesc* desc);
} // namespace qdx
