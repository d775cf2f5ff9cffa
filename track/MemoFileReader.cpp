#include "track/MemoFileReader.h"

#include "app/SystemUtilities.h"

#include <limits>
#include <new>


MemoFileReader::MemoFileReader() = default;

MemoFileReader::~MemoFileReader()
{
    stop();
}

void MemoFileReader::reset()
{
    stop();
    memoFound = false;
    deleteAllChunks();
    std::vector<uint8_t>().swap(buffer);
    input.reset();
}

bool MemoFileReader::prepare(void* param)
{
    // Every start, a refused one too, first ends the last run and forgets
    // what it read.
    reset();
    if (param == nullptr)
        return false;

    const auto& p = *static_cast<const MemoFileReaderParam*>(param);

    // A regular file only: opening a named pipe would block this thread until
    // something wrote to it.
    if (!isRegularFile(p.memoFile))
        return false;

    input = std::make_unique<juce::FileInputStream>(p.memoFile);
    if (!input->openedOk())
    {
        reset();
        return false;
    }

    // At least 1024 bytes per read; more than 16 MiB buys nothing for files
    // of this size.
    bufferSize = juce::jlimit(1024, 1 << 24, p.bufferSize);
    try
    {
        buffer.resize(size_t(bufferSize));
    }
    catch (const std::bad_alloc&)
    {
        reset();
        return false;
    }

    if (!createDefaultChunks())
    {
        reset();
        return false;
    }
    return true;
}

void MemoFileReader::process()
{
    if (input != nullptr && MemoFileExtension(input->getFile()).isSupported())
        parse();

    std::vector<uint8_t>().swap(buffer);
    input.reset();
}

void MemoFileReader::parse()
{
    if (input == nullptr || buffer.size() != size_t(bufferSize))
        return;
    for (int slot = 0; slot < numSlots; ++slot)
        if (getChunk(slot) == nullptr)
            return;

    uint8_t word[4];
    if (input->read(word, 4) != 4 || memo::readUInt32(word) != MemoData::tagValue)
        return;

    // The container length word is ignored: the payload is the rest of the
    // file, read a buffer at a time. Only a payload read to the file's end is
    // parsed: after a read error, a failed allocation, the length cap or a
    // stop, every member stays at its default and isMemo() false, so that a
    // caller never rewrites a memo file from a part of it.
    std::vector<uint8_t> payload;
    bool complete = true;
    if (input->read(word, 4) == 4)
    {
        complete = false;
        for (;;)
        {
            if (isStopRequested())
                break;

            const int got = input->read(buffer.data(), bufferSize);
            if (got > 0)
            {
                // A container cannot be longer than its 32-bit length allows.
                if (payload.size() + size_t(got) > size_t(std::numeric_limits<uint32_t>::max()))
                    break;
                try
                {
                    payload.insert(payload.end(), buffer.data(), buffer.data() + got);
                }
                catch (const std::bad_alloc&)
                {
                    break;
                }
            }
            if (got < bufferSize)
            {
                complete = true;
                break;
            }
        }
    }
    if (!complete || input->getStatus().failed())
        return;

    memoFound = true;
    readContainerPayload(payload.data(), payload.size());
}
