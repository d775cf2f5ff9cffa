#include "track/Mp4Tag.h"

#include "library/SeratoMarkers.h"
#include "track/Id3Utility.h"
#include "track/TagFileWrite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{
// Nesting deeper than this is not a real movie atom; it only guards the
// recursion against crafted files.
constexpr int maxAtomDepth = 32;

// "data" type indicators.
constexpr uint32_t dataTypeImplicit = 0;
constexpr uint32_t dataTypeUtf8 = 1;
constexpr uint32_t dataTypeJpeg = 13;
constexpr uint32_t dataTypePng = 14;
constexpr uint32_t dataTypeInteger = 21;

// The atoms whose layout is known: leaf or container, and the bytes after
// the 8-byte header that belong to the header (version, flags, type).
struct Mp4AtomKind
{
    const char* name;
    bool leaf;
    uint32_t headerBytes;
};

const Mp4AtomKind mp4AtomTable[] = {
    { "ftyp", true, 0 },  { "moov", false, 0 }, { "trak", false, 0 }, { "mdia", false, 0 },
    { "minf", false, 0 }, { "stbl", false, 0 }, { "stco", true, 4 },  { "udta", false, 0 },
    { "meta", false, 4 }, { "ilst", false, 0 }, { "free", true, 0 },  { "data", true, 8 },
    { "mean", true, 4 },  { "name", true, 4 },
    // The 64-bit chunk-offset table is laid out like "stco".
    { "co64", true, 4 },
};

const Mp4AtomKind* findKind(const Mp4AtomName& name)
{
    for (const auto& kind : mp4AtomTable)
        if (std::memcmp(kind.name, name.data(), 4) == 0)
            return &kind;
    return nullptr;
}

uint32_t readBig32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t readBig64(const uint8_t* p)
{
    return (uint64_t(readBig32(p)) << 32) | readBig32(p + 4);
}

uint16_t readBig16(const uint8_t* p)
{
    return uint16_t((uint32_t(p[0]) << 8) | p[1]);
}

void writeBig32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void writeBig64(uint8_t* p, uint64_t v)
{
    writeBig32(p, uint32_t(v >> 32));
    writeBig32(p + 4, uint32_t(v));
}

// Reads exactly length bytes or throws: a stream that ends inside the movie
// atom is a truncated file.
void readExact(juce::InputStream& stream, void* destination, size_t length)
{
    auto* out = static_cast<char*>(destination);
    while (length > 0)
    {
        const int chunk = int(std::min<size_t>(length, size_t(1) << 30));
        if (stream.read(out, chunk) != chunk)
            throw Mp4TagError();
        out += chunk;
        length -= size_t(chunk);
    }
}

juce::String payloadText(const Mp4Atom& atom)
{
    return decodeUtf8Text(atom.payload.data(), atom.payload.size());
}

std::vector<juce::String> splitPath(const juce::String& path)
{
    std::vector<juce::String> names;
    juce::StringArray parts;
    parts.addTokens(path, ".", "");
    for (const auto& p : parts)
        names.push_back(p);
    return names;
}

// The size of every atom of the tree except the "free" atoms, headers
// included.
uint64_t contentSize(const Mp4Atom& atom)
{
    if (atom.isNamed("free"))
        return 0;
    uint64_t total = 8 + uint64_t(atom.headerExtraLength) + atom.payload.size();
    for (const auto& c : atom.children)
        total += contentSize(*c);
    return total;
}

// The "free" atoms in depth-first order.
void collectFree(Mp4Atom& atom, std::vector<Mp4Atom*>& list)
{
    if (atom.isNamed("free"))
        list.push_back(&atom);
    for (auto& c : atom.children)
        collectFree(*c, list);
}

// Reads the first top-level atom, which must be "ftyp", and leaves the
// stream behind it.
bool skipFileType(juce::InputStream& stream)
{
    const int64_t total = stream.getTotalLength();
    if (!stream.setPosition(0))
        return false;
    uint8_t header[8];
    if (stream.read(header, 8) != 8 || std::memcmp(header + 4, "ftyp", 4) != 0)
        return false;
    uint64_t size = readBig32(header);
    uint64_t headerSize = 8;
    if (size == 1)
    {
        uint8_t large[8];
        if (stream.read(large, 8) != 8)
            return false;
        size = readBig64(large);
        headerSize = 16;
    }
    if (size < headerSize || (total >= 0 && size > uint64_t(total)))
        return false;
    return stream.setPosition(int64_t(size));
}

// The first "data" child of ilst's first child of that name.
const Mp4Atom* itemData(const Mp4Atom& ilst, const char* item)
{
    const Mp4Atom* atom = ilst.child(item);
    return atom != nullptr ? atom->child("data") : nullptr;
}

juce::String itemText(const Mp4Atom& ilst, const char* item)
{
    const Mp4Atom* data = itemData(ilst, item);
    if (data == nullptr || data->dataType() != dataTypeUtf8)
        return {};
    return payloadText(*data);
}

void setTextItem(Mp4Atom& ilst, const char* item, const juce::String& text)
{
    Mp4Atom* data = ilst.findOrCreate(juce::String("ilst.") + item + ".data");
    data->setDataType(dataTypeUtf8);
    data->payload.assign(text.toRawUTF8(), text.getNumBytesAsUTF8());
    data->recomputeSize();
}

void setGenre(Mp4Atom& ilst, const juce::String& genre)
{
    int number = 0;
    for (int i = 0; i < id3GenreCount; ++i)
        if (genre == juce::String(id3GenreNames[i]))
        {
            number = i + 1;
            break;
        }

    // One genre item is kept; it switches between the text form and the
    // numbered form. Any other genre item goes: the reader prefers the text
    // item and takes the first of each name, so a leftover one could be read
    // instead of what was written.
    Mp4Atom* data = ilst.find("ilst.@gen.data");
    if (data == nullptr)
        data = ilst.findOrCreate("ilst.gnre.data");
    const Mp4Atom* kept = data->parent;
    auto& items = ilst.children;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [kept](const std::unique_ptr<Mp4Atom>& item) {
                                   return item.get() != kept && (item->isNamed("@gen") || item->isNamed("gnre"));
                               }),
                items.end());
    if (number == 0)
    {
        data->parent->name = mp4AtomName("@gen");
        data->setDataType(dataTypeUtf8);
        data->payload.assign(genre.toRawUTF8(), genre.getNumBytesAsUTF8());
    }
    else
    {
        data->parent->name = mp4AtomName("gnre");
        data->setDataType(dataTypeImplicit);
        const uint8_t value[2] = { uint8_t(number >> 8), uint8_t(number) };
        data->payload.assign(value, 2);
    }
    data->recomputeSize();
}

void setTrackNumber(Mp4Atom& ilst, const juce::String& text)
{
    Mp4Atom* data = ilst.findOrCreate("ilst.trkn.data");
    data->setDataType(dataTypeImplicit);
    uint8_t value[8] = {};
    writeBig32(value, uint32_t(text.getIntValue()));
    data->payload.assign(value, sizeof(value));
    data->recomputeSize();
}

void setTempo(Mp4Atom& ilst, const juce::String& text)
{
    Mp4Atom* data = ilst.findOrCreate("ilst.tmpo.data");
    data->setDataType(dataTypeInteger);
    const auto v = uint32_t(text.getIntValue());
    const uint8_t value[2] = { uint8_t(v >> 8), uint8_t(v) };
    data->payload.assign(value, 2);
    data->recomputeSize();
}

// The "data" type of a JPEG or PNG image; 0 for anything else.
uint32_t imageType(const juce::MemoryBlock& picture)
{
    const auto* p = static_cast<const uint8_t*>(picture.getData());
    const size_t n = picture.getSize();
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
        return dataTypeJpeg;
    static const uint8_t png[8] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
    if (n >= 8 && std::memcmp(p, png, 8) == 0)
        return dataTypePng;
    return 0;
}

void setPicture(Mp4Atom& ilst, const juce::MemoryBlock& picture)
{
    // An image of another format is not written, and no empty "covr" item
    // is left behind for it.
    const uint32_t type = imageType(picture);
    if (type == 0)
        return;
    Mp4Atom* data = ilst.findOrCreate("ilst.covr.data");
    data->setDataType(type);
    data->payload.assign(picture.getData(), picture.getSize());
    data->recomputeSize();
}

// Adds delta to every chunk offset of every track that points at or behind
// end, the end of the movie atom as it lies in the file: those chunks move
// with the bytes after the movie atom, the others (media data in front of
// it) stay. False when a table is malformed or an offset no longer fits.
bool shiftChunkOffsets(Mp4Atom& moov, uint64_t end, int64_t delta)
{
    for (auto& trak : moov.children)
    {
        if (!trak->isNamed("trak"))
            continue;
        Mp4Atom* stbl = trak->find("trak.mdia.minf.stbl");
        if (stbl == nullptr)
            continue;
        for (auto& table : stbl->children)
        {
            const bool wide = table->isNamed("co64");
            if (!wide && !table->isNamed("stco"))
                continue;
            const size_t entrySize = wide ? 8 : 4;
            uint8_t* p = table->payload.data();
            const size_t size = table->payload.size();
            if (size < 4)
                return false;
            const uint32_t count = readBig32(p);
            if ((size - 4) / entrySize < count)
                return false;
            for (uint32_t i = 0; i < count; ++i)
            {
                uint8_t* entry = p + 4 + size_t(i) * entrySize;
                const uint64_t offset = wide ? readBig64(entry) : readBig32(entry);
                if (offset < end)
                    continue;
                const uint64_t moved = uint64_t(int64_t(offset) + delta);
                if (wide)
                    writeBig64(entry, moved);
                else if (moved > 0xFFFFFFFFull)
                    return false;
                else
                    writeBig32(entry, uint32_t(moved));
            }
        }
    }
    return true;
}

// Replaces the movie atom of target (oldSize bytes at position) by movie,
// which may have another size (a whole-file rewrite) or the same size (an
// in-place change: the bytes around the movie atom keep their places). The
// new file is put together in a temporary file, beside the target or, when
// none can be made there, in the fallback folder, flushed to disk and then
// renamed over the target, so that a write that fails part-way (a full disk,
// an I/O error) leaves the target as it was. The target is never touched
// before the new file is complete; a rename that cannot be done (another
// file system) leaves it as it was too. A target whose length is no longer
// fileLength, the length it had when its movie atom was read, has changed
// since and is left as it is: the movie atom made from it may not fit it.
bool replaceMovie(const juce::File& target, int64_t position, uint32_t oldSize, const juce::MemoryBlock& movie,
                  int64_t fileLength)
{
    tagfile::RewriteOptions options;
    options.accept = [&](const struct stat& original) {
        return int64_t(original.st_size) == fileLength && fileLength >= position + int64_t(oldSize);
    };
    if (const auto provider = Mp4Tag::getFallbackFolderProvider())
        options.fallbackFolder = provider;
    return tagfile::rewrite(
        target,
        [&](int source, int out) {
            return tagfile::copyRange(source, out, 0, position)
                && tagfile::writeAll(out, movie.getData(), movie.getSize())
                && tagfile::copyRange(source, out, position + int64_t(oldSize), -1);
        },
        options);
}

// The handler that marks a metadata atom as holding iTunes-style items;
// other programs ignore a "meta" atom without it.
void addMetadataHandler(Mp4Atom& meta)
{
    auto hdlr = std::make_unique<Mp4Atom>();
    hdlr->parent = &meta;
    hdlr->name = mp4AtomName("hdlr");
    static const uint8_t body[25] = { 0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l',
                                      0, 0, 0, 0, 0, 0, 0, 0, 0 };
    hdlr->payload.assign(body, sizeof(body));
    hdlr->recomputeSize();
    meta.children.insert(meta.children.begin(), std::move(hdlr));
}

std::atomic<Mp4Tag::FallbackFolderProvider> fallbackFolderProvider { nullptr };
} // namespace

//==============================================================================
Mp4AtomName mp4AtomName(const juce::String& text)
{
    Mp4AtomName name { ' ', ' ', ' ', ' ' };
    if (text.length() != 4)
        return name;
    for (int i = 0; i < 4; ++i)
    {
        const juce::juce_wchar c = text[i];
        name[size_t(i)] = (i == 0 && c == '@') ? uint8_t(0xA9) : uint8_t(c);
    }
    return name;
}

juce::String mp4AtomNameText(const Mp4AtomName& name)
{
    juce::String text;
    for (size_t i = 0; i < 4; ++i)
        text += juce::String::charToString(name[i] == 0xA9 ? juce::juce_wchar('@') : juce::juce_wchar(name[i]));
    return text;
}

//==============================================================================
void Mp4Buffer::setSize(size_t newSize)
{
    if (newSize > bytes.capacity())
    {
        size_t slack = newSize <= 127 ? 64 : newSize <= 65535 ? newSize / 2 : newSize / 10;
        bytes.reserve(newSize + slack);
    }
    bytes.resize(newSize, 0);
}

void Mp4Buffer::assign(const void* source, size_t length)
{
    setSize(length);
    if (length > 0)
        std::memcpy(bytes.data(), source, length);
}

//==============================================================================
Mp4Atom* Mp4Atom::find(const juce::String& path)
{
    return const_cast<Mp4Atom*>(static_cast<const Mp4Atom*>(this)->find(path));
}

const Mp4Atom* Mp4Atom::find(const juce::String& path) const
{
    const auto names = splitPath(path);
    if (names.empty() || mp4AtomName(names[0]) != name)
        return nullptr;
    const Mp4Atom* atom = this;
    for (size_t i = 1; i < names.size() && atom != nullptr; ++i)
        atom = atom->child(names[i].toRawUTF8());
    return atom;
}

Mp4Atom* Mp4Atom::findOrCreate(const juce::String& path)
{
    const auto names = splitPath(path);
    if (names.empty() || mp4AtomName(names[0]) != name)
        return nullptr;
    Mp4Atom* atom = this;
    for (size_t i = 1; i < names.size(); ++i)
    {
        const Mp4AtomName childName = mp4AtomName(names[i]);
        Mp4Atom* next = nullptr;
        for (auto& c : atom->children)
            if (c->name == childName)
            {
                next = c.get();
                break;
            }
        atom = next != nullptr ? next : atom->addChild(childName);
    }
    return atom;
}

Mp4Atom* Mp4Atom::child(const char* childName) const
{
    const Mp4AtomName wanted = mp4AtomName(childName);
    for (const auto& c : children)
        if (c->name == wanted)
            return c.get();
    return nullptr;
}

Mp4Atom* Mp4Atom::addChild(const Mp4AtomName& childName)
{
    auto atom = std::make_unique<Mp4Atom>();
    atom->parent = this;
    atom->name = childName;
    if (const auto* kind = findKind(childName))
        atom->headerExtraLength = kind->headerBytes;
    atom->size = 8 + atom->headerExtraLength;
    children.push_back(std::move(atom));
    return children.back().get();
}

uint32_t Mp4Atom::recomputeSize()
{
    uint64_t total = 8 + uint64_t(headerExtraLength) + payload.size();
    for (auto& c : children)
        total += c->recomputeSize();
    if (total > 0xFFFFFFFFull)
        throw Mp4TagError();
    size = uint32_t(total);
    return size;
}

uint32_t Mp4Atom::dataType() const
{
    return headerExtraLength >= 4 ? readBig32(headerExtra.data()) : 0;
}

void Mp4Atom::setDataType(uint32_t type)
{
    if (headerExtraLength < 4)
        headerExtraLength = 8; // a "data" atom always carries type and locale
    writeBig32(headerExtra.data(), type);
}

//==============================================================================
uint32_t mp4ParseAtom(juce::InputStream& stream, Mp4Atom* parent, std::unique_ptr<Mp4Atom>* root,
                      uint64_t available, int depth)
{
    if (depth > maxAtomDepth || available < 8)
        throw Mp4TagError();

    const int64_t start = stream.getPosition();
    uint8_t header[8];
    readExact(stream, header, 8);
    const uint32_t size = readBig32(header);
    // Sizes 0 (to the end of the file) and 1 (a 64-bit size follows) are
    // not supported inside the movie atom; below 8 is no atom at all.
    if (size < 8 || size > available)
        throw Mp4TagError();
    const int64_t total = stream.getTotalLength();
    if (total >= 0 && start + int64_t(size) > total)
        throw Mp4TagError();

    auto owned = std::make_unique<Mp4Atom>();
    Mp4Atom* atom = owned.get();
    atom->size = size;
    std::memcpy(atom->name.data(), header + 4, 4);
    atom->parent = parent;
    if (parent != nullptr)
        parent->children.push_back(std::move(owned));
    else if (root != nullptr)
        *root = std::move(owned);
    else
        throw Mp4TagError();

    const Mp4AtomKind* kind = findKind(atom->name);
    bool leaf = true;
    uint32_t headerBytes = 0;
    if (kind != nullptr)
    {
        leaf = kind->leaf;
        headerBytes = kind->headerBytes;
    }
    else if (parent != nullptr && parent->isNamed("ilst"))
    {
        leaf = false; // a metadata item ("----" included)
    }

    const uint32_t body = size - 8;
    if (leaf && headerBytes > body)
        headerBytes = 0; // too short for its header bytes: kept as raw bytes
    if (!leaf && atom->isNamed("meta") && body >= 8)
    {
        // A QuickTime-style "meta" starts with its handler, without version
        // and flags.
        uint8_t peek[8];
        readExact(stream, peek, 8);
        if (std::memcmp(peek + 4, "hdlr", 4) == 0)
            headerBytes = 0;
        if (!stream.setPosition(start + 8))
            throw Mp4TagError();
    }
    if (headerBytes > body)
        throw Mp4TagError();

    atom->headerExtraLength = headerBytes;
    readExact(stream, atom->headerExtra.data(), headerBytes);

    if (leaf)
    {
        atom->payload.setSize(body - headerBytes);
        readExact(stream, atom->payload.data(), atom->payload.size());
    }
    else
    {
        uint64_t consumed = 8 + uint64_t(headerBytes);
        while (consumed < size)
            consumed += mp4ParseAtom(stream, atom, nullptr, size - consumed, depth + 1);
        if (consumed != size)
            throw Mp4TagError();
    }

    if (stream.getPosition() - start != int64_t(size))
        throw Mp4TagError();
    return size;
}

bool mp4FindTopLevel(juce::InputStream& stream, const char* name, uint64_t& atomSize)
{
    const Mp4AtomName wanted = mp4AtomName(name);
    const int64_t total = stream.getTotalLength();
    for (;;)
    {
        const int64_t start = stream.getPosition();
        if (total >= 0 && total - start < 8)
            return false;
        uint8_t header[8];
        if (stream.read(header, 8) != 8)
            return false;
        uint64_t size = readBig32(header);
        uint64_t headerSize = 8;
        if (size == 1)
        {
            uint8_t large[8];
            if (stream.read(large, 8) != 8)
                return false;
            size = readBig64(large);
            headerSize = 16;
        }
        else if (size == 0)
        {
            if (total < 0)
                return false;
            size = uint64_t(total - start);
        }
        if (size < headerSize)
            return false;
        if (std::memcmp(header + 4, wanted.data(), 4) == 0)
        {
            atomSize = size;
            return stream.setPosition(start);
        }
        if (total >= 0 && size > uint64_t(total - start))
            return false;
        if (size > uint64_t(INT64_MAX - start) || !stream.setPosition(start + int64_t(size)))
            return false;
    }
}

Mp4Movie mp4LoadMovie(juce::InputStream& stream)
{
    Mp4Movie movie;
    uint64_t size = 0;
    if (!mp4FindTopLevel(stream, "moov", size))
        return movie;
    movie.position = stream.getPosition();
    mp4ParseAtom(stream, nullptr, &movie.root, std::min<uint64_t>(size, 0xFFFFFFFFull));
    return movie;
}

bool mp4WriteAtom(juce::OutputStream& stream, const Mp4Atom& atom)
{
    bool ok = stream.writeIntBigEndian(int(atom.size)) && stream.write(atom.name.data(), 4)
              && stream.write(atom.headerExtra.data(), atom.headerExtraLength);
    for (const auto& c : atom.children)
        ok = ok && mp4WriteAtom(stream, *c);
    if (ok && atom.payload.size() > 0)
        ok = stream.write(atom.payload.data(), atom.payload.size());
    return ok;
}

//==============================================================================
void Mp4Tag::setFallbackFolderProvider(FallbackFolderProvider provider)
{
    fallbackFolderProvider.store(provider);
}

Mp4Tag::FallbackFolderProvider Mp4Tag::getFallbackFolderProvider()
{
    return fallbackFolderProvider.load();
}

TrackTagInfo Mp4Tag::read(juce::InputStream& stream)
{
    TrackTagInfo record;
    if (!skipFileType(stream))
        return record;
    const Mp4Movie movie = mp4LoadMovie(stream);
    if (movie.root == nullptr)
        return record;
    const Mp4Atom* ilst = movie.root->find("moov.udta.meta.ilst");
    if (ilst == nullptr)
        return record;

    record.album = itemText(*ilst, "@alb");
    record.artist = itemText(*ilst, "@ART");
    record.comment = itemText(*ilst, "@cmt");
    record.year = itemText(*ilst, "@day");
    record.title = itemText(*ilst, "@nam");

    record.genre = itemText(*ilst, "@gen");
    if (record.genre.isEmpty())
    {
        const Mp4Atom* data = itemData(*ilst, "gnre");
        if (data != nullptr && data->dataType() == dataTypeImplicit && data->payload.size() == 2)
        {
            const int index = int(readBig16(data->payload.data())) - 1;
            if (index >= 0 && index < id3GenreCount)
                record.genre = id3GenreNames[index];
        }
    }

    if (const Mp4Atom* data = itemData(*ilst, "trkn");
        data != nullptr && data->dataType() == dataTypeImplicit && data->payload.size() > 3)
        record.trackNumber = juce::String(readBig16(data->payload.data() + 2));

    if (const Mp4Atom* data = itemData(*ilst, "tmpo");
        data != nullptr && data->dataType() == dataTypeInteger && data->payload.size() > 1)
        record.bpm = juce::String(readBig16(data->payload.data()));

    if (const Mp4Atom* data = itemData(*ilst, "covr"); data != nullptr && data->payload.size() > 0)
        record.picture.replaceAll(data->payload.data(), data->payload.size());

    for (const auto& item : ilst->children)
    {
        if (!item->isNamed("----"))
            continue;
        const Mp4Atom* mean = item->child("mean");
        const Mp4Atom* name = item->child("name");
        const Mp4Atom* data = item->child("data");
        if (mean == nullptr || name == nullptr || data == nullptr)
            continue;
        if (payloadText(*mean) != "com.serato.dj")
            continue;
        parseSeratoMp4Atom(record.seratoMarkers, payloadText(*name), data->payload.data(), data->payload.size());
    }
    return record;
}

bool Mp4Tag::write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    using namespace TagChangeIndex;
    bool anyFlag = false;
    for (int index : { title, artist, album, genre, year, bpm, comment, trackNumber, picture })
        anyFlag = anyFlag || flags[index] != 0;
    if (!anyFlag)
        return true;

    // A link is written through to the file at the end of its chain, and
    // every link of the chain stays a link: the new file is renamed over
    // that file, not over a link.
    const juce::File target = tagfile::resolvedTarget(file);

    Mp4Movie movie;
    bool fragmented = false;
    int64_t fileLength = 0;
    {
        juce::FileInputStream in(target);
        if (!in.openedOk() || !skipFileType(in))
            return false;
        fileLength = in.getTotalLength();
        movie = mp4LoadMovie(in);
        if (movie.root == nullptr)
            return false;
        // Movie fragments and their random-access index address the file
        // in ways the chunk-offset tables do not cover.
        const int64_t behindMovie = movie.position + int64_t(movie.root->size);
        uint64_t size = 0;
        for (const char* name : { "moof", "mfra" })
            if (in.setPosition(behindMovie) && mp4FindTopLevel(in, name, size))
                fragmented = true;
    }

    Mp4Atom& moov = *movie.root;
    const uint32_t oldMoovSize = moov.size;

    const bool hadMeta = moov.find("moov.udta.meta") != nullptr;
    Mp4Atom* ilst = moov.findOrCreate("moov.udta.meta.ilst");
    if (!hadMeta)
        addMetadataHandler(*moov.find("moov.udta.meta"));

    if (flags[album] != 0)
        setTextItem(*ilst, "@alb", record.album);
    if (flags[artist] != 0)
        setTextItem(*ilst, "@ART", record.artist);
    if (flags[comment] != 0)
        setTextItem(*ilst, "@cmt", record.comment);
    if (flags[year] != 0)
        setTextItem(*ilst, "@day", record.year);
    if (flags[title] != 0)
        setTextItem(*ilst, "@nam", record.title);
    if (flags[genre] != 0)
        setGenre(*ilst, record.genre);
    if (flags[trackNumber] != 0)
        setTrackNumber(*ilst, record.trackNumber);
    if (flags[bpm] != 0)
        setTempo(*ilst, record.bpm);
    if (flags[picture] != 0)
        setPicture(*ilst, record.picture);

    const uint64_t newContent = contentSize(moov);
    // The free space is what the "free" atoms left after the changes hold: a
    // genre item dropped above may have taken one with it, and its bytes
    // then count as content that went, not as space still there.
    std::vector<Mp4Atom*> remainingFree;
    collectFree(moov, remainingFree);
    uint64_t freeSpace = 0;
    uint64_t freeAtoms = 0; // with their headers
    for (const Mp4Atom* f : remainingFree)
    {
        freeSpace += f->payload.size();
        freeAtoms += 8 + uint64_t(f->headerExtraLength) + f->payload.size();
    }
    const uint64_t oldContent = oldMoovSize - freeAtoms;

    bool inPlace = newContent < freeSpace + oldContent;
    bool createdFree = false;
    if (inPlace && oldMoovSize == oldContent)
    {
        // No "free" atom yet: one is made when the shrink leaves room for
        // its header.
        if (newContent + 8 < oldContent)
        {
            moov.findOrCreate("moov.udta.meta.free");
            createdFree = true;
        }
        else
        {
            inPlace = false;
        }
    }

    if (inPlace)
    {
        std::vector<Mp4Atom*> frees;
        collectFree(moov, frees);
        if (newContent < oldContent)
        {
            Mp4Atom* last = frees.back();
            const uint64_t grow = oldContent - newContent - (createdFree ? 8 : 0);
            last->payload.setSize(last->payload.size() + size_t(grow));
        }
        else if (newContent > oldContent)
        {
            uint64_t needed = newContent - oldContent;
            for (Mp4Atom* f : frees)
            {
                const uint64_t take = std::min<uint64_t>(needed, f->payload.size());
                f->payload.setSize(f->payload.size() - size_t(take));
                needed -= take;
                if (needed == 0)
                    break;
            }
        }
        if (moov.recomputeSize() != oldMoovSize)
            throw Mp4TagError();

        // The movie atom keeps its size, so the media data keeps its offsets
        // and no chunk-offset table changes. The file is still put together
        // in a temporary copy: writing over the old movie atom directly would
        // leave a half-written one behind when the write fails part-way.
        juce::MemoryOutputStream out;
        mp4WriteAtom(out, moov);
        return replaceMovie(target, movie.position, oldMoovSize, out.getMemoryBlock(), fileLength);
    }

    moov.recomputeSize();
    const int64_t delta = int64_t(moov.size) - int64_t(oldMoovSize);
    if (delta != 0)
    {
        if (fragmented)
            return false;
        if (!shiftChunkOffsets(moov, uint64_t(movie.position) + oldMoovSize, delta))
            return false;
    }
    juce::MemoryOutputStream out;
    mp4WriteAtom(out, moov);
    return replaceMovie(target, movie.position, oldMoovSize, out.getMemoryBlock(), fileLength);
}
