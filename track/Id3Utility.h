#pragma once
#include "app/Utf8Text.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// The number of ID3v1 genres: the ID3v1 list (0 to 79) and its extensions
// (80 to 147).
constexpr int id3GenreCount = 148;

// The genre names indexed by the ID3v1 genre number.
extern const char* const id3GenreNames[id3GenreCount];

// The image files offered for a record's picture.
extern const char* const id3PictureFilePattern; // "*.jpg;*.jpeg;*.png"

// ID3 text encodings: the first byte of a text frame body.
namespace Id3TextEncoding
{
enum
{
    ansi = 0,      // the ANSI code page (platform/AnsiCodePage.h)
    utf16Bom = 1,  // UTF-16 with byte-order mark
    utf16Be = 2,   // UTF-16 big-endian without mark
    utf8 = 3
};
}

// Byte and text routines shared by the ID3 readers and writers. Holds no
// state; every member may be called from any thread.
class Id3Utility
{
public:
    Id3Utility() = default;

    // "(17)" becomes "Rock". Only a text that begins with "(" and ends with
    // ")" is looked at: the number between the first "(" and the following
    // ")" names a genre when it is 1 to 147; 0 only for the exact text
    // "(0)". Every other text is returned unchanged.
    juce::String genreFromReference(const juce::String& text) const;

    // Reads n bytes (at most 4 are significant) as a number, most
    // significant first: 7 bits per byte when syncsafe (value * 128 + byte,
    // without masking the top bit), else 8.
    uint32_t readSize(juce::InputStream& stream, int n, bool syncsafe) const;

    // The same number from n bytes in memory. Every reader of an ID3 size
    // (the tag reader, the writers, the chunk planner) goes through this one
    // rule, so that they all see a tag end at the same byte.
    static uint32_t decodeSize(const uint8_t* bytes, int n, bool syncsafe);

    // A big-endian number of n bytes; with the flag, a 0x00 that follows a
    // byte 0xFF is dropped and the next byte is read in its place.
    uint32_t readSizeUnsynchronised(juce::InputStream& stream, int n, bool unsynchronised) const;

    // Delivers count bytes into destination; with the flag, every 0x00 that
    // follows a delivered 0xFF is dropped. Bytes past the end of the stream
    // are delivered as 0.
    void readBytes(juce::InputStream& stream, void* destination, int count, bool unsynchronised) const;

    // Four bytes in file order as a little-endian number.
    uint32_t readRawInt32(juce::InputStream& stream) const;

    juce::MemoryBlock encodeSyncsafe32(uint32_t value) const;
    juce::MemoryBlock encodeBigEndian24(uint32_t value) const;
    juce::MemoryBlock encodeBigEndian32(uint32_t value) const;
    juce::MemoryBlock encodeLittleEndian32(uint32_t value) const;

    // ID3v2 unsynchronisation: a 0x00 is inserted after every 0xFF that is
    // followed by 0x00 or by a byte of 0xE0 and above.
    juce::MemoryBlock unsynchronise(const juce::MemoryBlock& block) const;

    // The reverse: every 0x00 that follows a 0xFF is dropped.
    juce::MemoryBlock resynchronise(const void* bytes, size_t length) const;

    // Bytes in the ANSI code page, up to the first 0x00.
    juce::String decodeAnsi(const void* bytes, size_t length) const;

    // A text frame body after its encoding byte, decoded by that byte; an
    // unknown encoding gives the empty text. Texts end at their terminator.
    juce::String decodeText(int encoding, const void* bytes, size_t length) const;

    // The encoding byte followed by the text in that encoding and its
    // terminator (none for an empty UTF-8 text); an empty block for an
    // unknown encoding.
    juce::MemoryBlock encodeText(int encoding, const juce::String& text) const;

    // The JPEG image from its start-of-image marker (FF D8) at or after start
    // to the end of the block; empty when there is no marker.
    juce::MemoryBlock extractJpeg(const juce::MemoryBlock& block, size_t start) const;

    // The PNG image from start up to and including its IEND chunk (type and
    // CRC), cut at the block's end; empty when there is no "IEND".
    juce::MemoryBlock extractPng(const juce::MemoryBlock& block, size_t start) const;

    // Replaces the first block.getSize() bytes of the file by the block; the
    // bytes of a longer file beyond the block stay. The new content goes to a
    // temporary file beside the original that is then renamed over it, so a
    // failure leaves the original untouched. A file that does not exist is
    // created. Returns false when anything failed.
    bool writeWholeFile(const juce::File& file, const juce::MemoryBlock& block) const;

    // Replaces the length bytes at offset in an existing file by the block:
    // the file becomes its bytes before offset, the block, then its bytes
    // from offset + length to its end. Those bytes are copied from the file
    // itself a piece at a time, so the memory used does not grow with the
    // file. Only a file that is still expectedLength bytes long is written
    // (one changed since it was read is left alone); the new content goes
    // through a temporary file renamed over it, so a failure leaves the
    // original untouched. Returns false when anything failed or the range
    // does not lie inside expectedLength bytes.
    bool replaceFileRange(const juce::File& file, int64_t offset, int64_t length, const juce::MemoryBlock& block,
                          int64_t expectedLength) const;

    JUCE_DECLARE_NON_COPYABLE(Id3Utility)
};

// Deletes the utility and sets the holder's pointer to null.
void releaseId3Utility(Id3Utility*& utility);
