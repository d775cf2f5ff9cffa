/*
 * Routes tag work on an audio file to a format-specific reader/writer picked from the file's
 * extension. Reading, writing and repairing share one held object: createReaderWriter swaps in a
 * fresh one for a supported type, and the call then runs on it inside a catch-all, so an exception
 * turns into a status or a false result. Reading records its outcome in the status and passes the
 * record through clampFields; writing and repairing leave the status alone and report by return
 * value.
 */
#include "track/TagManager.h"

#include "app/ODJAudioFileExtension.h"
#include "app/SystemUtilities.h"
#include "track/AacTag.h"
#include "track/AiffChunkTag.h"
#include "track/Mp3Tag.h"
#include "track/Mp4Tag.h"
#include "track/WaveChunkTag.h"

#include <iostream>


// Starting with an MP3 reader/writer keeps the pointer non-null, since getTag uses it even when
// the first file has an unsupported type and createReaderWriter changes nothing.
TagManager::TagManager() : readerWriter(std::make_unique<Mp3Tag>()) {}

TagManager::~TagManager() = default;

int TagManager::typeForFile(const juce::File& file)
{
    switch (ODJAudioFileExtension(file).getType())
    {
        case AudioFileType::m4a:
        case AudioFileType::mp4: return TagReaderWriterType::mp4;
        case AudioFileType::mp3: return TagReaderWriterType::mp3;
        case AudioFileType::aac: return TagReaderWriterType::aac;
        case AudioFileType::wav: return TagReaderWriterType::wave;
        case AudioFileType::aif:
        case AudioFileType::aiff: return TagReaderWriterType::aiff;
        default: return TagReaderWriterType::none;
    }
}

void TagManager::createReaderWriter(int type)
{
    switch (type)
    {
        case TagReaderWriterType::mp3: readerWriter = std::make_unique<Mp3Tag>(); break;
        case TagReaderWriterType::aac: readerWriter = std::make_unique<AacTag>(); break;
        case TagReaderWriterType::mp4: readerWriter = std::make_unique<Mp4Tag>(); break;
        case TagReaderWriterType::wave: readerWriter = std::make_unique<WaveChunkTag>(); break;
        case TagReaderWriterType::aiff: readerWriter = std::make_unique<AiffChunkTag>(); break;
        default: break;
    }
}

TrackTagInfo TagManager::getTag(const juce::String& path)
{
    std::cout << "TagManager::getTag( " << path << " )" << std::endl;
    status = statusOk;
    if (path.isEmpty())
    {
        status = statusEmptyPath;
        return {};
    }
    const juce::File file(path);
    if (!isRegularFile(file))
    {
        status = statusMissingFile;
        return {};
    }

    TrackTagInfo record;
    createReaderWriter(typeForFile(file));
    try
    {
        juce::FileInputStream stream(file);
        if (stream.openedOk())
            record = readerWriter->read(stream);
        else
            status = statusUnreadable;
    }
    catch (...)
    {
        // A reader that gives up on a malformed file: nothing of it is kept,
        // and the status tells the caller the tags are unknown, not absent.
        record = TrackTagInfo();
        status = statusUnreadable;
    }
    // Set after the catch block, which resets the whole record, so that a failed read still
    // returns the path.
    record.fullPath = path;
    return clampFields(record);
}

bool TagManager::writeTag(const juce::String& path, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    const juce::File file(path);
    if (path.isEmpty() || !isRegularFile(file))
        return false;
    // Unsupported types must be turned away before createReaderWriter, which would keep the object
    // of an earlier call and let it write a file of another format.
    const int type = typeForFile(file);
    if (type == TagReaderWriterType::none)
        return false;
    createReaderWriter(type);
    try
    {
        return readerWriter->write(file, record, flags);
    }
    catch (...)
    {
        return false;
    }
}

bool TagManager::repairTag(const juce::String& path)
{
    if (path.isEmpty())
        return true;
    const juce::File file(path);
    const int type = typeForFile(file);
    createReaderWriter(type);
    // Having nothing to repair counts as success; false is left for a repair that was tried and
    // failed or threw.
    if (type == TagReaderWriterType::none || !isRegularFile(file))
        return true;
    try
    {
        return readerWriter->repair(file);
    }
    catch (...)
    {
        return false;
    }
}

TrackTagInfo TagManager::clampFields(const TrackTagInfo& source)
{
    using namespace TagFieldLimits;
    TrackTagInfo r(source);
    // A number with a total, such as "3/12", becomes "3".
    if (r.trackNumber.containsChar('/'))
        r.trackNumber = r.trackNumber.upToFirstOccurrenceOf("/", false, false);
    if (r.key.length() > maxKeyLength)
        r.key = r.key.substring(0, maxKeyLength);
    // The limit and the kept length differ: "98.5" has four characters and stays whole, while
    // "128.00" has six and becomes "128".
    if (r.bpm.length() > maxBpmLength)
        r.bpm = r.bpm.substring(0, keptBpmLength);
    if (r.year.length() > maxYearLength)
        r.year = r.year.substring(0, maxYearLength);
    // The list holds pointers into the copy r, so each cut changes the returned record and not the
    // source; label is not among the fields limited here.
    for (auto* text : { &r.title, &r.album, &r.artist, &r.genre, &r.comment })
        if (text->length() > maxTextLength)
            *text = text->substring(0, maxTextLength);
    return r;
}
