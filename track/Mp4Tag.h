#pragma once
// Tags of ".m4a" and ".mp4" files: the iTunes-style metadata items under
// "moov.udta.meta.ilst" and the Serato markers kept in "----" items of the
// "com.serato.dj" namespace.
//
// The movie atom ("moov") is loaded into a tree of atoms; every atom that is
// not changed is written back byte for byte. When the movie atom can keep its
// size by using its "free" atoms, it is written in its old place and every
// other byte of the file stays where it was; otherwise it grows or shrinks,
// and the chunk offsets of every track that point behind the movie atom move
// with it. Either way the new file is put together in a temporary file that
// is flushed and renamed over the original (the end of a chain of links), so
// a write that fails part-way leaves the original as it was.
//
// A malformed atom tree throws std::runtime_error("MP4 Tag Error"); the file
// is then left unchanged. TagManager catches it.
#include "track/ATagReadWriter.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// Four name bytes of an atom. In texts naming atoms, a leading "@" stands
// for the byte 0xA9 that begins the iTunes item names ("@nam" is A9 6E 61 6D).
using Mp4AtomName = std::array<uint8_t, 4>;

// The name of a four-character text, "@" first turned into 0xA9. A text of
// another length gives "    ".
Mp4AtomName mp4AtomName(const juce::String& text);

// The text of a name, 0xA9 shown as "@".
juce::String mp4AtomNameText(const Mp4AtomName& name);

// The error every malformed atom tree raises.
class Mp4TagError : public std::runtime_error
{
public:
    Mp4TagError() : std::runtime_error("MP4 Tag Error") {}
};

// A byte buffer that grows with slack (the needed size plus 64 bytes up to
// 127 bytes, plus half the size up to 65535, plus a tenth above), keeps its
// content and capacity when it shrinks and zeroes new bytes.
class Mp4Buffer
{
public:
    size_t size() const noexcept { return bytes.size(); }
    size_t capacity() const noexcept { return bytes.capacity(); }
    uint8_t* data() noexcept { return bytes.data(); }
    const uint8_t* data() const noexcept { return bytes.data(); }

    void setSize(size_t newSize);
    void assign(const void* source, size_t length);

private:
    std::vector<uint8_t> bytes;
};

// One node of the atom tree.
class Mp4Atom
{
public:
    Mp4Atom* parent = nullptr;
    uint32_t size = 8;                 // the whole atom, header included
    Mp4AtomName name {};
    uint32_t headerExtraLength = 0;    // version, flags, type indicators
    std::array<uint8_t, 12> headerExtra {};
    std::vector<std::unique_ptr<Mp4Atom>> children;
    Mp4Buffer payload;                 // a leaf's content after its header bytes

    bool isNamed(const char* text) const { return name == mp4AtomName(text); }

    // A dot-separated path: the first name must be this atom's own, each
    // further one is the first child of that name. Null when missing.
    Mp4Atom* find(const juce::String& path);
    const Mp4Atom* find(const juce::String& path) const;

    // As find, creating each missing atom as the last child (size 8, the
    // header bytes of its name, zeroed, no payload). Null only when the
    // first name is not this atom's.
    Mp4Atom* findOrCreate(const juce::String& path);

    // The first child of that name, or null.
    Mp4Atom* child(const char* childName) const;

    // Appends a new child and returns it.
    Mp4Atom* addChild(const Mp4AtomName& childName);

    // 8 + header bytes + payload + the recomputed sizes of the children,
    // stored into size. A tree larger than 32 bits throws Mp4TagError.
    uint32_t recomputeSize();

    // The big-endian type indicator of a "data" atom (its first 4 header bytes).
    uint32_t dataType() const;
    void setDataType(uint32_t type);
};

// Reads one atom with its subtree at the stream's position and adds it to
// parent (as the last child), or to root when parent is null. available is
// the room left in the parent; an atom that claims more, a size below 8, a
// 64-bit or to-the-end size, a truncated stream or a container whose
// children do not end exactly on its size throws Mp4TagError. Returns the
// bytes consumed.
uint32_t mp4ParseAtom(juce::InputStream& stream, Mp4Atom* parent, std::unique_ptr<Mp4Atom>* root,
                      uint64_t available, int depth = 0);

// Walks the top-level atoms from the stream's position and stops in front of
// the first one of that name, giving its size (an atom of size 0 reaches to
// the end of the stream; 64-bit sizes are followed). False when there is
// none or the walk meets a malformed size.
bool mp4FindTopLevel(juce::InputStream& stream, const char* name, uint64_t& atomSize);

// From the stream's position, the movie atom as a tree and its file
// position; a null root when there is no movie atom.
struct Mp4Movie
{
    std::unique_ptr<Mp4Atom> root;
    int64_t position = 0;
};
Mp4Movie mp4LoadMovie(juce::InputStream& stream);

// Serialises an atom: size, name, header bytes, children, payload.
bool mp4WriteAtom(juce::OutputStream& stream, const Mp4Atom& atom);

class Mp4Tag : public ATagReadWriter
{
public:
    Mp4Tag() = default;
    ~Mp4Tag() override = default;

    TrackTagInfo read(juce::InputStream& stream) override;

    // Writes the flagged title, artist, album, genre, year, BPM, comment,
    // track number and picture. True when the file holds them (or nothing
    // was flagged), false when nothing could be written.
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;

    // The folder for the temporary file of a whole-file rewrite when none
    // can be made beside the file: the program installs a provider that
    // gives the root folder of the library or target shown in the track
    // table (see track/Mp4TagFallbackFolder.h). Without a provider, or when
    // it gives no folder, such a rewrite writes nothing.
    using FallbackFolderProvider = juce::File (*)();
    static void setFallbackFolderProvider(FallbackFolderProvider provider);
    static FallbackFolderProvider getFallbackFolderProvider();

    JUCE_DECLARE_NON_COPYABLE(Mp4Tag)
};
