#pragma once
#include "app/AsyncProcessor.h"
#include "app/Progress.h"
#include "track/MemoFile.h"

#include <atomic>

// A background job that writes its member chunks as one memo file.
//
// The file is written to a temporary file beside it and then renamed over it,
// so a failed or interrupted write never leaves a half-written memo file and
// never loses the old one: the old file stays as it was until the new one is
// complete on disk. The new file keeps the old one's permission bits and, as
// far as the writer may, its owner and group. A memo file that is a symbolic
// link is written through to the file the link names, and the link stays a
// link. wasWritten() tells the owner, in its change callback, whether the new
// file took the old one's place.
class MemoFileWriter : public MemoFile,
                       public AsyncProcessor,
                       public Progress
{
public:
    // With a source, every member present in it (and its unknown chunks) is
    // copied into the writer; without one the writer starts with no chunks.
    // The caller may replace members through the setters before it starts
    // the job.
    explicit MemoFileWriter(const MemoFile* source = nullptr);
    ~MemoFileWriter() override;

    // param: a juce::File, the memo file to write, which stays the caller's.
    // Stops a run under way, resets the progress, creates the memo folder
    // when it is missing (marking it hidden) and opens a new temporary file
    // in it. Fails for a null or empty path, a path that is a folder, a
    // folder that cannot be created, a symbolic link that loops or names a
    // file in a missing folder, or a temporary file that cannot be made.
    bool prepare(void* param) override;

    // Builds the whole file in memory, writes it to the temporary file,
    // flushes it to disk and renames it over the memo file. Any failure
    // removes the temporary file and leaves the old memo file untouched.
    void process() override;

    // Whether the last run replaced the memo file with the new one.
    bool wasWritten() const { return written.load(); }

    juce::File getMemoFile() const { return target; }

private:
    void discardTemporary();

    juce::File target;
    juce::File destination; // target with its symbolic links followed: the file the rename replaces
    juce::File temporary;
    int output = -1; // descriptor of the temporary file, -1 when none
    std::atomic<bool> written { false };

    JUCE_DECLARE_NON_COPYABLE(MemoFileWriter)
};
