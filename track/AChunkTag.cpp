#include "track/AChunkTag.h"
#include "track/TagFileWrite.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int id3HeaderLength = 10;
constexpr int locatorLength = 8;
const char* const locatorId = "IDCH";

// The locator is looked for this many bytes into a chunk whose tag size does
// not lead to it.
constexpr int locatorSearchSteps = 200;

// Largest chunk data rewritten in memory; an ID3 chunk larger than this is
// not an ordinary tag and is left alone.
constexpr int64_t maxChunkData = int64_t(256) << 20;

// Largest ID3 tag body a syncsafe size can describe.
constexpr int64_t maxId3TagSize = (int64_t(1) << 28) - 1;

// Largest container size field.
constexpr int64_t maxContainerSize = 0xFFFFFFFFll;

// The tag body's size in an ID3v2 header (4 syncsafe bytes at offset 6), as
// the tag reader takes it: a size byte with its top bit set is not masked,
// so such a size runs to the end of the chunk for the planner as well as
// for the reader.
int64_t tagBodySize(const uint8_t* header)
{
    return Id3Utility::decodeSize(header + 6, 4, true);
}

void putSyncsafe(juce::MemoryBlock& tag, int64_t size)
{
    const auto bytes = Id3Utility().encodeSyncsafe32(static_cast<uint32_t>(size));
    tag.copyFrom(bytes.getData(), 6, bytes.getSize());
}

int versionFlagOfMajor(int major)
{
    switch (major)
    {
        case 2: return Id3VersionFlags::v22;
        case 4: return Id3VersionFlags::v24;
        default: return Id3VersionFlags::v23;
    }
}

bool isId3Header(const juce::MemoryBlock& tag)
{
    if (tag.getSize() < static_cast<size_t>(id3HeaderLength))
        return false;
    const auto* p = static_cast<const uint8_t*>(tag.getData());
    return std::memcmp(p, "ID3", 3) == 0 && p[3] >= 2 && p[3] <= 4;
}

using tagfile::writeAll;
} // namespace

AChunkTag::AChunkTag() : utility(std::make_unique<Id3Utility>())
{
    record.clear();
}

AChunkTag::~AChunkTag() = default;

bool AChunkTag::repair(const juce::File&)
{
    return true;
}

bool AChunkTag::readChunkHeader(juce::InputStream& stream, int64_t pos, char* id, uint32_t& size)
{
    if (pos < 0 || stream.getTotalLength() - pos < chunkHeaderLength || !stream.setPosition(pos))
        return false;
    if (stream.read(id, chunkIdLength) != chunkIdLength)
        return false;
    size = readChunkSize(stream);
    return true;
}

int64_t AChunkTag::nextChunk(juce::InputStream& stream, int64_t pos, uint32_t size)
{
    int64_t next = pos + chunkHeaderLength + static_cast<int64_t>(size);
    if ((size & 1) != 0 && next < stream.getTotalLength() && stream.setPosition(next) && stream.readByte() == 0)
        ++next;
    return next;
}

void AChunkTag::beginWalk(juce::InputStream& stream)
{
    namedChunkStart = -1;
    namedChunkSize = 0;
    namedChunkInsideAnother = false;
    const int64_t total = stream.getTotalLength();
    char id[4] = {};
    uint32_t size = 0;
    if (readChunkHeader(stream, total - locatorLength, id, size) && std::memcmp(id, locatorId, 4) == 0)
    {
        namedChunkStart = total - locatorLength - static_cast<int64_t>(size);
        namedChunkSize = size;
    }
}

void AChunkTag::noteFormatChunk(int64_t pos, uint32_t size)
{
    const int64_t end = pos + chunkHeaderLength + static_cast<int64_t>(size);
    if (namedChunkStart > pos && namedChunkStart < end)
        namedChunkInsideAnother = true;
}

bool AChunkTag::findByLocator(juce::InputStream& stream)
{
    // The locator was read when the walk began (beginWalk).
    // Its size covers at least the locator itself; the chunk it names must be
    // an ID3 chunk of that same size, or the locator is not trusted.
    if (namedChunkInsideAnother || namedChunkStart < 0 || namedChunkSize < static_cast<uint32_t>(locatorLength))
        return false;
    char chunkId[4] = {};
    uint32_t chunkSize = 0;
    if (!readChunkHeader(stream, namedChunkStart, chunkId, chunkSize) || !isId3ChunkId(chunkId)
        || chunkSize != namedChunkSize)
        return false;
    chunkOffset = namedChunkStart;
    return true;
}

int AChunkTag::versionOfTagAt(juce::InputStream& stream, int64_t pos)
{
    uint8_t start[4] = {};
    if (pos < 0 || !stream.setPosition(pos) || stream.read(start, 4) != 4 || std::memcmp(start, "ID3", 3) != 0)
        return Id3VersionFlags::v23;
    return versionFlagOfMajor(start[3]);
}

bool AChunkTag::isSoundId3Chunk(juce::InputStream& stream, int64_t pos, uint32_t size)
{
    const int64_t dataStart = pos + chunkHeaderLength;
    char start[3] = {};
    return dataStart + static_cast<int64_t>(size) <= stream.getTotalLength() && size >= 3
        && stream.setPosition(dataStart) && stream.read(start, 3) == 3 && std::memcmp(start, "ID3", 3) == 0;
}

bool AChunkTag::finishWalk(juce::InputStream& stream, int64_t candidate)
{
    if (findByLocator(stream))
        return true;
    if (candidate < 0)
        return false;
    chunkOffset = candidate;
    return true;
}

bool AChunkTag::locate(juce::InputStream& stream)
{
    const int64_t remembered = stream.getPosition();
    if (findId3Chunk(stream))
        return true;
    stream.setPosition(remembered);
    chunkOffset = 0;
    return false;
}

TrackTagInfo AChunkTag::read(juce::InputStream& stream)
{
    record.clear();
    if (!locate(stream))
        return record;

    // The tag is read within the chunk: its size field bounds it (the file's
    // end when that comes first), so a tag that claims more never reads
    // into the chunks after it.
    const int64_t total = stream.getTotalLength();
    char id[4] = {};
    uint32_t size = 0;
    if (!readChunkHeader(stream, chunkOffset, id, size))
        return record;
    const int64_t end = std::min<int64_t>(total, chunkOffset + chunkHeaderLength + static_cast<int64_t>(size));

    // The tag is read in its own version: ID3v2.3 as a rule, but other
    // taggers write ID3v2.4 (or 2.2) tags into these chunks.
    juce::SubregionStream bounded(&stream, 0, end, false);
    selector->setTagOffset(chunkOffset + chunkHeaderLength);
    selector->setFoundVersions(versionOfTagAt(bounded, chunkOffset + chunkHeaderLength));
    record = selector->read(bounded);
    return record;
}

int64_t AChunkTag::cutChunkLength(juce::InputStream& stream, int64_t dataStart, int64_t available,
                                  int64_t& tagLength)
{
    // The tag as its header describes it: without a header, or with a tag
    // that runs past the end of the file too, nothing says where the chunk
    // ends.
    uint8_t header[id3HeaderLength] = {};
    if (available < id3HeaderLength || !stream.setPosition(dataStart)
        || stream.read(header, id3HeaderLength) != id3HeaderLength
        || !isId3Header(juce::MemoryBlock(header, sizeof(header))))
        return -1;
    const int64_t tagSize = tagBodySize(header);
    tagLength = id3HeaderLength + tagSize;
    if (tagLength > available)
        return -1;

    auto bytesAt = [&](int64_t pos, const char* expected, int length) {
        char found[4] = {};
        return pos + length <= available && stream.setPosition(dataStart + pos) && stream.read(found, length) == length
            && std::memcmp(found, expected, static_cast<size_t>(length)) == 0;
    };

    // An ID3v2.4 footer, then the locator, belong to the chunk.
    int64_t end = tagLength;
    constexpr uint8_t footerFlag = 0x10;
    if (header[3] == 4 && (header[5] & footerFlag) != 0 && bytesAt(end, "3DI", 3))
        end += id3HeaderLength;
    if (bytesAt(end, locatorId, 4))
        end += locatorLength;

    // Zero bytes after it are padding and a pad byte of the chunk (no chunk
    // id starts with one); the first other byte starts what follows the
    // chunk.
    if (!stream.setPosition(dataStart + end))
        return -1;
    std::vector<uint8_t> buffer(1 << 16);
    while (end < available)
    {
        const int want = static_cast<int>(std::min<int64_t>(available - end, static_cast<int64_t>(buffer.size())));
        const int n = stream.read(buffer.data(), want);
        if (n <= 0)
            return -1;
        const auto* nonZero = std::find_if(buffer.data(), buffer.data() + n, [](uint8_t b) { return b != 0; });
        end += nonZero - buffer.data();
        if (nonZero != buffer.data() + n)
            break;
    }
    return end;
}

bool AChunkTag::planWrite(juce::InputStream& stream, ChunkPlan& plan)
{
    plan = ChunkPlan();
    const int64_t total = stream.getTotalLength();
    plan.fileLength = total;

    uint8_t header[12] = {};
    if (total < 12 || !stream.setPosition(0) || stream.read(header, 12) != 12 || !isContainer(header))
        return false;

    if (!locate(stream))
    {
        // A file that ends in a chunk header cut short is not written: the
        // new chunk would complete that header, and the damaged chunk would
        // then take in the new one, so the tag written could not be found.
        int64_t pos = 12;
        char id[4] = {};
        uint32_t size = 0;
        // Nor is a file whose last chunk claims more bytes than the file
        // holds (a recording cut short, or one written to a pipe with its
        // sizes left at their largest): a chunk appended there would lie
        // inside that chunk and be played as part of it.
        bool padLeftOut = false;
        while (readChunkHeader(stream, pos, id, size))
        {
            const int64_t next = nextChunk(stream, pos, size);
            padLeftOut = (size & 1) != 0 && next == pos + chunkHeaderLength + static_cast<int64_t>(size);
            pos = next;
        }
        if (pos != total)
            return false;
        // A new chunk at the end of the file, after a pad byte when the last
        // chunk of the file left its pad byte out. The file's length alone
        // does not tell: after an earlier chunk without its pad byte, an odd
        // length ends in a whole chunk, and a zero byte put there would stand
        // where the walk looks for the new chunk's header.
        plan.insertAt = total;
        plan.leadingPad = padLeftOut ? 1 : 0;
        return true;
    }

    // The old chunk: it never reaches past its own size, plus its pad byte
    // after an odd size. A chunk whose size runs past the end of the file is
    // bounded by its tag instead (cutChunkLength), so that the chunks after
    // it are kept.
    char id[4] = {};
    uint32_t ownSize = 0;
    if (chunkOffset < 12 || !readChunkHeader(stream, chunkOffset, id, ownSize))
        return false;
    const int64_t dataStart = chunkOffset + chunkHeaderLength;
    const bool sizeTooLarge = static_cast<int64_t>(ownSize) > total - dataStart;
    int64_t cutTagLength = 0;
    const int64_t dataLength = sizeTooLarge ? cutChunkLength(stream, dataStart, total - dataStart, cutTagLength)
                                            : static_cast<int64_t>(ownSize);
    if (dataLength < 0 || dataLength > maxChunkData)
        return false;
    int64_t oldLength = chunkHeaderLength + dataLength;
    if ((dataLength & 1) != 0 && dataLength == static_cast<int64_t>(ownSize) && dataStart + dataLength < total
        && stream.setPosition(dataStart + dataLength) && stream.readByte() == 0)
        ++oldLength;

    juce::MemoryBlock data(static_cast<size_t>(dataLength), true);
    if (!stream.setPosition(dataStart) || stream.read(data.getData(), static_cast<int>(dataLength)) != dataLength)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data.getData());
    auto locatorAt = [&](int64_t pos) {
        return pos >= 0 && pos + locatorLength <= dataLength && std::memcmp(bytes + pos, locatorId, 4) == 0;
    };

    // The old tag ends where its locator starts: after the tag that the ID3
    // header describes, else the first locator near the chunk's start. A
    // chunk without a locator is all tag.
    int64_t tagLength = dataLength;
    if (sizeTooLarge)
    {
        tagLength = cutTagLength;
    }
    else if (isId3Header(data))
    {
        const int64_t tagSize = tagBodySize(bytes);
        if (locatorAt(id3HeaderLength + tagSize))
        {
            tagLength = id3HeaderLength + tagSize;
        }
        else
        {
            // A tag that fits in the chunk is read whole as its header
            // describes it: "IDCH" in its frames is text, not the locator.
            // A locator found by the search names the chunk it ends: its size
            // is the tag before it plus itself. "IDCH" followed by anything
            // else is text of a frame that the reader reads.
            const int64_t searchFrom = id3HeaderLength + tagSize <= dataLength ? id3HeaderLength + tagSize : 0;
            for (int64_t i = searchFrom; i < locatorSearchSteps; ++i)
            {
                const auto ownSizeBytes = encodeChunkSize(static_cast<uint32_t>(i + locatorLength));
                if (locatorAt(i) && std::memcmp(bytes + i + 4, ownSizeBytes.getData(), 4) == 0)
                {
                    tagLength = i;
                    break;
                }
            }
        }
    }

    plan.found = true;
    plan.insertAt = chunkOffset;
    plan.oldLength = oldLength;
    std::memcpy(plan.chunkId, id, 4);
    plan.oldTagLength = tagLength;
    if (tagLength >= id3HeaderLength && isId3Header(data))
    {
        // The reader reads a tag only as far as its size says, so that is
        // all the rebuilt tag is made from: the bytes after it, up to where
        // the tag is taken to end (its locator, or the end of the chunk),
        // would bring back frames the reader did not give. They become
        // padding, as the new tag still fills oldTagLength. The footer of an
        // ID3v2.4 tag stays with its tag.
        const int64_t declared = id3HeaderLength + tagBodySize(bytes);
        constexpr uint8_t footerFlag = 0x10;
        const bool footer = bytes[3] == 4 && (bytes[5] & footerFlag) != 0 && declared + id3HeaderLength <= tagLength
                         && std::memcmp(bytes + declared, "3DI", 3) == 0;
        const int64_t rebuiltFrom = std::min(tagLength, declared + (footer ? id3HeaderLength : 0));
        plan.oldTag = juce::MemoryBlock(bytes, static_cast<size_t>(rebuiltFrom));
        putSyncsafe(plan.oldTag, rebuiltFrom - id3HeaderLength);
        plan.id3Version = versionFlagOfMajor(bytes[3]);
    }
    return true;
}

bool AChunkTag::commit(const juce::File& file, const ChunkPlan& plan, const juce::MemoryBlock& newTag)
{
    if (!isId3Header(newTag))
        return false;

    // The tag keeps at least its old length and fills the whole old chunk;
    // the added bytes are ID3 padding. An even length keeps every chunk after
    // it word-aligned without a pad byte.
    juce::MemoryBlock tag(newTag);
    int64_t tagLength = static_cast<int64_t>(tag.getSize());
    tagLength = std::max(tagLength, plan.oldTagLength);
    tagLength = std::max(tagLength, plan.oldLength - chunkHeaderLength - locatorLength);
    tagLength += tagLength & 1;
    if (tagLength - id3HeaderLength > maxId3TagSize)
        return false;
    tag.setSize(static_cast<size_t>(tagLength), true);
    putSyncsafe(tag, tagLength - id3HeaderLength);

    const auto chunkSize = static_cast<uint32_t>(tagLength + locatorLength);
    const auto sizeBytes = encodeChunkSize(chunkSize);
    juce::MemoryBlock chunk;
    chunk.append(plan.chunkId, 4);
    chunk.append(sizeBytes.getData(), sizeBytes.getSize());
    chunk.append(tag.getData(), tag.getSize());
    chunk.append(locatorId, 4);
    chunk.append(sizeBytes.getData(), sizeBytes.getSize());

    const int64_t restStart = plan.insertAt + plan.oldLength;
    const int64_t restLength = plan.fileLength - restStart;
    if (plan.insertAt < 12 || restLength < 0)
        return false;
    const int64_t newLength = plan.insertAt + plan.leadingPad + static_cast<int64_t>(chunk.getSize()) + restLength;
    if (newLength - 8 > maxContainerSize)
        return false;
    const auto containerSize = encodeChunkSize(static_cast<uint32_t>(newLength - 8));

    // Written through symbolic links (however many lead to it) to the file
    // they name, so that the links stay links. A file that changed length
    // since the plan was made is not written.
    tagfile::RewriteOptions options;
    options.accept = [&plan](const struct stat& original) { return original.st_size == plan.fileLength; };
    return tagfile::rewrite(
        file,
        [&](int source, int out) {
            static const char zero = 0;
            return tagfile::copyRange(source, out, 0, plan.insertAt)
                && ::pwrite(out, containerSize.getData(), 4, formSizeOffset) == 4
                && ::lseek(out, 0, SEEK_END) == plan.insertAt
                && (plan.leadingPad == 0 || writeAll(out, &zero, 1))
                && writeAll(out, chunk.getData(), chunk.getSize())
                && tagfile::copyRange(source, out, restStart, restStart + restLength);
        },
        options);
}

bool AChunkTag::write(const juce::File& file, const TrackTagInfo& newRecord, const TagChangeFlags& flags)
{
    ChunkPlan plan;
    {
        juce::FileInputStream in(file);
        if (!in.openedOk() || !planWrite(in, plan))
            return false;
    }

    selector->setTagOffset(chunkOffset + chunkHeaderLength);
    // An old tag is rebuilt in its own version, so that its frames are
    // understood; a new tag is ID3v2.3.
    selector->select(plan.oldTag.isEmpty() ? Id3VersionFlags::v23 : plan.id3Version);

    // Without an old tag the new one starts from an empty header, so only
    // the flagged fields go into it.
    juce::MemoryBlock oldTag = plan.oldTag;
    if (oldTag.isEmpty())
    {
        oldTag = selector->buildHeader();
        if (!isId3Header(oldTag))
            return false;
        putSyncsafe(oldTag, 0);
    }
    const juce::MemoryBlock tag = selector->rebuild(oldTag, newRecord, flags);
    return commit(file, plan, tag);
}
