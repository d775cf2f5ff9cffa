#pragma once
#include "track/ATagReadWriter.h"
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

#include <memory>

// Reader/writer types, chosen by the audio type of the file's extension.
namespace TagReaderWriterType
{
enum
{
    mp4 = 0,  // ".m4a", ".mp4"
    mp3 = 1,  // ".mp3"
    aac = 2,  // ".aac"
    wave = 3, // ".wav"
    aiff = 4, // ".aif", ".aiff"
    none = 5  // anything else
};
}

// Field limits of the records that TagManager::getTag returns.
namespace TagFieldLimits
{
constexpr int maxKeyLength = 3;
constexpr int maxBpmLength = 4;      // longer BPM texts keep 3 characters
constexpr int keptBpmLength = 3;
constexpr int maxYearLength = 4;
constexpr int maxTextLength = 255;   // title, album, artist, genre, comment
}

// The one entry point through which tags of audio files are read, written
// and repaired. Each user creates its own; one thread at a time.
// Nothing throws out of it.
class TagManager
{
public:
    // Status of the last getTag.
    enum Status
    {
        statusOk = 0,
        statusEmptyPath = 1,
        statusMissingFile = 2,
        // The file's tags could not be read; the record holds only the path.
        statusUnreadable = 3
    };

    TagManager();
    ~TagManager();

    static int typeForFile(const juce::File& file);

    // For types 0 to 4 replaces the reader/writer by a new one of that type;
    // any other value keeps the current one.
    void createReaderWriter(int type);

    // The tags of the file, with fullPath set to the path as given and the
    // field limits applied. An empty path gives a default record (status 1),
    // a path that is not an existing regular file too (status 2: folders,
    // pipes and devices are refused). A damaged file whose reader stops early
    // gives what was read before the damage (status 0); a file that cannot be
    // opened, or whose reader gives up on it, gives a record holding only the
    // path (status 3). A file of an unsupported type is read by the
    // reader/writer of the previous call.
    TrackTagInfo getTag(const juce::String& path);

    // Writes the flagged fields into the file; false when the file does not
    // exist as a regular file, its type is not supported or the write failed.
    bool writeTag(const juce::String& path, const TrackTagInfo& record, const TagChangeFlags& flags);

    // Corrects the size of a damaged ID3v2 tag at the start of the file;
    // does nothing unless the path names a regular file. False when a wrong
    // size was found and writing the right one failed (the file may then
    // hold part of the new size), or the repair was broken off.
    bool repairTag(const juce::String& path);

    // The field limits: the track number up to its first "/", the key cut
    // to 3 characters, a BPM longer than 4 characters cut to 3, the year cut
    // to 4, title, album, artist, genre and comment cut to 255.
    static TrackTagInfo clampFields(const TrackTagInfo& record);

    int getStatus() const { return status; }

private:
    std::unique_ptr<ATagReadWriter> readerWriter;
    int status = statusOk;

    JUCE_DECLARE_NON_COPYABLE(TagManager)
};
