/*
 * Loads a Serato library from disk into memory. A database is read as a stream of tagged chunks
 * whose first chunk settles the byte order of the text; each later chunk becomes a track, indexed
 * by its path. The crate list is then read, and every crate file names its tracks by path, so
 * tracks must be loaded before crates. Tracks and crates refer back to their database through weak
 * pointers, which a crate locks to look its tracks up. Failures are printed to the error stream
 * and leave whatever was loaded up to then.
 */
#include "library/SeratoDB.h"

#include "app/SystemUtilities.h"

#include <cstring>
#include <iostream>
#include <string>

namespace SeratoDB
{
namespace
{
uint32_t readBigEndian32(const uint8_t* p)
{
    // Each byte is widened before the shift: a plain byte would become a signed int, and 0x80
    // shifted by 24 does not fit one. The bytes 00 00 01 02 give 258. The caller makes sure that
    // four bytes are there.
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

// A path given as text may be relative; it is taken from the working folder.
juce::File fileFromPath(const juce::String& path)
{
    // An absolute path passes through getChildFile unchanged; an empty one gives the working
    // folder itself.
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

// Reads a whole file, no more than its size; false when it is not a
// readable regular file.
bool readWholeFile(const juce::String& path, juce::MemoryBlock& block)
{
    const juce::File file = fileFromPath(path);
    if (!isRegularFile(file))
        return false;
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    // readIntoMemoryBlock appends to what the block already holds, so old content has to go first.
    block.reset();
    // A negative count would tell readIntoMemoryBlock to read to the end of the stream, so an
    // unknown size is refused before it is passed on.
    const juce::int64 size = in.getTotalLength();
    if (size < 0)
        return false;
    // A short read counts as failure. An empty file succeeds here with 0 bytes and is turned down
    // later by the check for the version chunk.
    return in.readIntoMemoryBlock(block, (ssize_t) size) == (size_t) size;
}

bool canOpen(const juce::String& path)
{
    // The stream is opened only as a test and closes on return, so the answer holds for this
    // moment; readWholeFile makes its own checks when the file is really read.
    const juce::File file = fileFromPath(path);
    if (!isRegularFile(file))
        return false;
    juce::FileInputStream in(file);
    return in.openedOk();
}

// Decodes UTF-16 code units into code points; unpaired surrogates become
// U+FFFD and an odd trailing byte is dropped.
std::u32string decodeUtf16(const uint8_t* data, size_t size, bool bigEndian)
{
    std::u32string out;
    const size_t units = size / 2;
    out.reserve(units);
    // The index counts 16-bit units, not bytes. The bytes 00 41 give U+0041 in big-endian order
    // and U+4100 in little-endian order.
    auto unitAt = [&](size_t i) -> char32_t {
        const uint8_t a = data[2 * i], b = data[2 * i + 1];
        return bigEndian ? (char32_t) ((a << 8) | b) : (char32_t) ((b << 8) | a);
    };
    for (size_t i = 0; i < units; ++i)
    {
        const char32_t u = unitAt(i);
        // A high surrogate in the last unit, or one without a low surrogate after it, falls
        // through to the replacement below. Only that one unit is used up, so D83D 0041 gives
        // U+FFFD and then "A".
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units)
        {
            const char32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of i keeps the low half from being decoded a second time.
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? (char32_t) 0xFFFD : u);
    }
    return out;
}

juce::String stringFromCodePoints(const std::u32string& text)
{
    // juce_wchar is a 32-bit code point on this platform.
    static_assert(sizeof(juce::juce_wchar) == sizeof(char32_t));
    // Only a pointer is passed, so the string ends at the first U+0000 in the text; a terminator
    // stored in the file and anything after it are dropped.
    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const juce::juce_wchar*>(text.c_str())));
}

// Reads the first chunk of a chunk stream, choosing the stream's text byte
// order from it. Null when the stream does not start with a whole chunk.
std::shared_ptr<Chunk> readVersionChunk(const uint8_t* data, size_t size, size_t& pos, bool& bigEndianText)
{
    pos = 0;
    bigEndianText = false;
    if (size < 8)
        return nullptr;
    // A chunk is a four-byte tag, a four-byte big-endian length and then the payload. The length
    // is compared with what is left after these 8 bytes: with 20 bytes in all it may be 12 at
    // most.
    const uint32_t length = readBigEndian32(data + 4);
    if (length > size - 8)
        return nullptr;
    // The order must be known before the chunk is read, because Chunk::read stores it in the
    // chunk. The read then moves pos past the version chunk, where the callers go on.
    bigEndianText = Chunk::looksBigEndian(data + 8, length);
    return Chunk::read(data, pos, size, bigEndianText);
}

// Only prints; the caller decides what to keep. Both loadTracks and SeratoCrate::readData stop at
// the damaged chunk and keep the tracks read before it.
void reportDamaged(const juce::String& path)
{
    std::cerr << "Damaged Serato data (a length passes its container) in: " << path.toStdString() << std::endl;
}
} // namespace

juce::String utf16ToString(const uint8_t* data, size_t size, bool bigEndian)
{
    return stringFromCodePoints(decodeUtf16(data, size, bigEndian));
}

//==============================================================================
std::shared_ptr<Chunk> Chunk::read(const uint8_t* data, size_t& pos, size_t end, bool bigEndianText, int depth)
{
    // The depth limit bounds the recursion on deeply nested input. pos is compared with end before
    // the subtraction, which is unsigned and would wrap to a huge number.
    if (depth >= maxDepth || pos > end || end - pos < 8)
        return nullptr;
    const uint32_t length = readBigEndian32(data + pos + 4);
    // Subtracting on the right avoids the overflow that adding a large length to pos could cause.
    // With pos 100 and end 150, the length may be 42 at most.
    if (length > end - pos - 8)
        return nullptr;

    auto chunk = std::make_shared<Chunk>();
    std::memcpy(chunk->tag, data + pos, 4);
    chunk->length = length;
    chunk->bigEndianText = bigEndianText;
    const size_t payloadStart = pos + 8;
    const size_t payloadEnd = payloadStart + length;

    if (chunk->isContainer())
    {
        // The children must fill the payload exactly: each read moves childPos past one child, and
        // 1 to 7 leftover bytes are too few for a header. One unreadable child makes the whole
        // container unreadable; a container of length 0 simply has no children.
        size_t childPos = payloadStart;
        while (childPos < payloadEnd)
        {
            auto child = read(data, childPos, payloadEnd, bigEndianText, depth + 1);
            if (child == nullptr)
                return nullptr;
            chunk->children.push_back(std::move(child));
        }
    }
    else
    {
        chunk->payload.assign(data + payloadStart, data + payloadEnd);
    }
    // pos moves only on success, and then by at least the 8 header bytes, so loops over chunks
    // come to an end. After a null result it still points at the bad chunk, and the caller has to
    // stop.
    pos = payloadEnd;
    return chunk;
}

juce::String Chunk::getTag() const
{
    juce::String s;
    // The byte is made unsigned before it is widened, so 0xE9 becomes U+00E9 and not a negative
    // value.
    for (char c : tag)
        s += juce::String::charToString((juce::juce_wchar) (uint8_t) c);
    return s;
}

juce::String Chunk::getPayloadAsText() const
{
    // Decodes the bytes whatever the tag says, in the order stored by read. A container gives an
    // empty text, as its payload is kept as children only.
    return utf16ToString(payload.data(), payload.size(), bigEndianText);
}

std::shared_ptr<Chunk> Chunk::getChild(const juce::String& childTag) const
{
    // Searches direct children only, in file order, so the first of several with the same tag
    // wins.
    for (const auto& child : children)
        if (child->getTag() == childTag)
            return child;
    return nullptr;
}

bool Chunk::looksBigEndian(const uint8_t* text, size_t size)
{
    // ASCII in UTF-16 has a zero high byte in every unit: first in big-endian
    // order, second in little-endian order.
    size_t zeroFirst = 0, zeroSecond = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
    {
        zeroFirst += text[i] == 0 ? 1 : 0;
        zeroSecond += text[i + 1] == 0 ? 1 : 0;
    }
    // "2.0" stored as 00 32 00 2E 00 30 counts 3 against 0 and is big-endian. A tie, as with an
    // empty text, counts as little-endian.
    return zeroFirst > zeroSecond;
}

//==============================================================================
SeratoFile::SeratoFile(std::shared_ptr<Chunk> c, std::weak_ptr<Database> db)
    : chunk(std::move(c)), database(std::move(db))
{
}

juce::String SeratoFile::getField(const juce::String& fieldTag, bool& found) const
{
    found = false;
    if (chunk == nullptr)
        return {};
    const auto child = chunk->getChild(fieldTag);
    const juce::juce_wchar first = fieldTag[0];
    // Only tags beginning with p, t or v are given out as text; for others found stays false even
    // when the child exists. found also tells an empty field from a missing one.
    if (child == nullptr || (first != 'p' && first != 't' && first != 'v'))
        return {};
    found = true;
    return child->getPayloadAsText();
}

juce::String SeratoFile::getField(const juce::String& fieldTag) const
{
    bool found = false;
    return getField(fieldTag, found);
}

//==============================================================================
SeratoCrate::SeratoCrate(const juce::String& crateName, const juce::String& cratePath, std::weak_ptr<Database> db)
    : path(cratePath), name(crateName), database(std::move(db))
{
}

// Adds to the tracks the crate already holds, so loadCrates calls it once for each crate it makes.
// When the file cannot be read, the crate stays in use without tracks.
void SeratoCrate::read()
{
    juce::MemoryBlock block;
    if (!readWholeFile(path, block))
    {
        std::cerr << "Couldn't open crate!" << std::endl;
        return;
    }
    readData(block.getData(), block.getSize());
}

void SeratoCrate::readData(const void* bytes, size_t size)
{
    const auto* data = static_cast<const uint8_t*>(bytes);
    // With size 0 the null pointer is never read, and the data is reported as lacking its version
    // chunk.
    if (data == nullptr)
        size = 0;

    size_t pos = 0;
    bool bigEndianText = false;
    const auto version = readVersionChunk(data, size, pos, bigEndianText);
    if (version == nullptr || version->getTag()[0] != 'v')
    {
        std::cerr << "Corrupted Serato crate did not start with Version info!" << std::endl;
        return;
    }

    // The lock keeps the database alive for the whole loop. When it is already gone, no track can
    // be resolved and each one is reported as not found.
    const auto db = database.lock();
    while (pos < size)
    {
        const auto chunk = Chunk::read(data, pos, size, bigEndianText);
        if (chunk == nullptr)
        {
            reportDamaged(path);
            return;
        }
        if (chunk->getTag() != "otrk")
            continue;
        const auto ptrk = chunk->getChild("ptrk");
        const juce::String trackPath = ptrk != nullptr ? ptrk->getPayloadAsText() : juce::String();
        // The path must match the database's text exactly. Tracks are shared with the database,
        // keep the crate's order and may appear more than once.
        auto track = (db != nullptr && ptrk != nullptr) ? db->findTrack(trackPath) : nullptr;
        if (track != nullptr)
            tracks.push_back(std::move(track));
        else
            std::cerr << "Couldn't find file referenced in crate: " << trackPath.toStdString() << std::endl;
    }
}

//==============================================================================
std::shared_ptr<Database> Database::create(const juce::String& rootText)
{
    std::shared_ptr<Database> db(new Database());
    // Must come before load: tracks and crates are given self when they are made, and a crate
    // locks it to find its tracks while loading is still going on.
    db->self = db;
    try
    {
        db->load(rootText);
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "Not enough memory to load the Serato Library at: " << rootText.toStdString() << std::endl;
    }
    // A library that was missing or only partly read still gives an object, so callers get an
    // empty or partial database and not null.
    return db;
}

std::shared_ptr<SeratoFile> Database::findTrack(const juce::String& path) const
{
    // The map holds positions in tracks, which stay valid because tracks are only ever appended
    // while loading.
    const auto it = trackByPath.find(path.toStdString());
    return it != trackByPath.end() ? tracks[it->second] : nullptr;
}

void Database::load(const juce::String& rootText)
{
    if (rootText.isNotEmpty())
    {
        root = rootText;
        loadFolder(rootText + "/_Serato_/");
        return;
    }
    root = "/";
    const juce::String music = juce::File::getSpecialLocation(juce::File::userMusicDirectory).getFullPathName();
    const juce::String folder = music + "/_Serato_/";
    // Tested first so that a user without a library in the music folder gets no error message; a
    // root given by the caller goes straight to loadFolder, which reports a missing one.
    if (canOpen(folder + "database V2"))
        loadFolder(folder);
}

void Database::loadFolder(const juce::String& folder)
{
    juce::MemoryBlock block;
    if (!readWholeFile(folder + "database V2", block))
    {
        std::cerr << "No Serato Library found at: " << folder.toStdString() << std::endl;
        return;
    }
    std::cout << "Loading Serato Library at: " << folder.toStdString() << std::endl;
    // Crates look their tracks up by path, so they are read only once the tracks are in. Damage
    // after the version chunk still returns true, and the crates are then matched against the
    // tracks that were read.
    if (loadTracks(static_cast<const uint8_t*>(block.getData()), block.getSize(), folder + "database V2"))
        loadCrates(folder);
}

std::shared_ptr<Database> Database::createFromData(const void* data, size_t size, const juce::String& source)
{
    std::shared_ptr<Database> db(new Database());
    db->self = db;
    try
    {
        // Reads tracks only; crates need a folder and stay empty here.
        db->loadTracks(static_cast<const uint8_t*>(data), data != nullptr ? size : 0, source);
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "Not enough memory to load the Serato Library at: " << source.toStdString() << std::endl;
    }
    return db;
}

bool Database::loadTracks(const uint8_t* data, size_t size, const juce::String& source)
{
    size_t pos = 0;
    bool bigEndianText = false;
    const auto version = readVersionChunk(data, size, pos, bigEndianText);
    if (version == nullptr || version->getTag()[0] != 'v')
    {
        std::cerr << "Corrupted Serato Database did not start with Version info!" << std::endl;
        return false;
    }
    std::cout << "Serato Database version: " << version->getPayloadAsText().toStdString() << std::endl;

    while (pos < size)
    {
        auto chunk = Chunk::read(data, pos, size, bigEndianText);
        if (chunk == nullptr)
        {
            reportDamaged(source);
            break;
        }
        auto track = std::make_shared<SeratoFile>(std::move(chunk), self);
        bool found = false;
        const juce::String path = track->getField("pfil", found);
        // Runs before the push_back below, so tracks.size() is the position this track is about to
        // take. A track without a path, or with one already known, is kept in the list but not
        // indexed.
        if (found)
            trackByPath.emplace(path.toStdString(), tracks.size()); // keeps the first track of a path
        tracks.push_back(std::move(track));
    }
    return true;
}

std::vector<juce::String> readNeworderLines(const void* bytes, size_t size)
{
    const auto* data = static_cast<const uint8_t*>(bytes);
    if (data == nullptr)
        size = 0;
    // Big-endian is assumed unless a byte order mark or a leading "[" stored as 5B 00 shows
    // little-endian. A mark is skipped, so that the first line can be compared as plain text.
    bool bigEndian = true;
    size_t start = 0;
    if (size >= 2)
    {
        if (data[0] == 0xFE && data[1] == 0xFF)
            start = 2;
        else if (data[0] == 0xFF && data[1] == 0xFE)
        {
            start = 2;
            bigEndian = false;
        }
        else if (data[0] == '[' && data[1] == 0)
            bigEndian = false;
    }
    const std::u32string text = decodeUtf16(data + start, size - start, bigEndian);

    std::vector<juce::String> lines;
    size_t lineStart = 0;
    // Runs one step past the last character so that a final line without a newline is closed too.
    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i == text.size() || text[i] == U'\n')
        {
            // A newline at the very end opens no further line: "a\nb" gives two lines and "a\n"
            // gives one. Empty text gives a single empty line.
            if (i < text.size() || lineStart < text.size() || lines.empty())
                lines.push_back(stringFromCodePoints(text.substr(lineStart, i - lineStart)));
            lineStart = i + 1;
        }
    }
    return lines;
}

void Database::loadCrates(const juce::String& folder)
{
    juce::MemoryBlock block;
    if (!readWholeFile(folder + "neworder.pref", block))
    {
        std::cerr << "No creates found at: " << folder.toStdString() << std::endl;
        return;
    }
    const auto lines = readNeworderLines(block.getData(), block.getSize());
    if (lines.empty() || lines.front() != "[begin record]")
    {
        // Written as UTF-8: wide output to a stream that already carries
        // narrow text is dropped, and the C locale cannot convert non-ASCII.
        const juce::String line = lines.empty() ? juce::String() : lines.front();
        std::cerr << "First line was not \"[begin record]\", but: \"" << line.toStdString() << "\"" << std::endl;
        return;
    }

    std::vector<std::shared_ptr<SeratoCrate>> kept;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const juce::String& line = lines[i];
        // "[crate]" is 7 characters long, so a line needs at least 8 to hold a name;
        // "[crate]House" names "House".
        if (line.length() <= 7 || !line.startsWith("[crate]"))
            continue;
        const juce::String crateName = line.substring(7);
        // A crate file lies directly in the crate folder, so a name holding a
        // path separator names none. It is not made into a path, which could
        // lead out of the library folder; the crate reads as a missing one
        // (its empty path opens no file).
        const bool namesAFile = !crateName.containsChar('/');
        juce::String cratePath = namesAFile ? folder + "SubCrates/" + crateName + ".crate" : juce::String();
        // The folder is also found spelt "Subcrates" on disks.
        if (namesAFile && !canOpen(cratePath) && canOpen(folder + "Subcrates/" + crateName + ".crate"))
            cratePath = folder + "Subcrates/" + crateName + ".crate";
        const juce::String smartPath = folder + "SmartCrates/" + crateName + ".scrate";

        // Checked before the plain crate file, so a name that has both kinds of file is skipped as
        // a smart crate.
        if (namesAFile && canOpen(smartPath))
        {
            std::cout << "Skipping smart crate" << crateName.toStdString() << std::endl;
            continue;
        }
        if (!namesAFile || !canOpen(cratePath))
            std::cerr << "Referenced crate " << crateName.toStdString() << " did not exist!" << std::endl;
        auto crate = std::make_shared<SeratoCrate>(crateName, cratePath, self);
        crate->read();
        // A crate whose file is missing is kept as well, without tracks, so that crates below it
        // still find their parent.
        kept.push_back(std::move(crate));
    }

    // A second pass, because a child may be listed before its parent; by now all the crates exist.
    for (const auto& crate : kept)
    {
        // The last "%%" parts a crate from its parent: "A%%B%%C" belongs under "A%%B". The
        // parent's name is always shorter than the child's, so no crate can end up below itself.
        const int split = crate->getName().lastIndexOf("%%");
        if (split < 0)
        {
            crates.push_back(crate);
            continue;
        }
        const juce::String parentName = crate->getName().substring(0, split);
        for (const auto& parent : kept)
            if (parent->getName() == parentName)
                parent->children.push_back(crate);
    }
}
} // namespace SeratoDB

std::shared_ptr<SeratoDB::SeratoDatabase> openSeratoLibrary(const juce::String& root)
{
    // An empty root makes load use the music folder of the user, so "/" stands for the home
    // library and not for a folder at the top of the disk.
    return std::make_shared<SeratoDB::SeratoDatabase>(SeratoDB::Database::create(root == "/" ? juce::String() : root));
}

std::shared_ptr<SeratoDB::SeratoManager> makeSeratoManager()
{
    return std::make_shared<SeratoDB::SeratoManager>();
}
