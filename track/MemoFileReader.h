#pragma once
#include "app/AsyncProcessor.h"
#include "track/MemoFile.h"

#include <atomic>
#include <memory>

// What a MemoFileReader reads: the memo file and the bytes per read (at least
// 1024 are used).
struct MemoFileReaderParam
{
    juce::File memoFile;
    int bufferSize = 1024;
};

// A background job that reads one memo file into its member chunks.
//
// prepare (with a MemoFileReaderParam) resets the job, opens the file and
// creates every member with its default contents; process reads the file on
// the job's thread. Afterwards the members hold what the file held: a member
// the file lacks, or holds in a broken form, is unset (the UInt32 kinds) or
// null (WAVE, WVCL, BEAT, DVBR, DPIC). A file that does not begin with "MEMO",
// or that cannot be read to its end, leaves every member at its default and
// isMemo() false. Only regular files are opened.
class MemoFileReader : public MemoFile,
                       public AsyncProcessor
{
public:
    MemoFileReader();
    ~MemoFileReader() override;

    // param: a MemoFileReaderParam, which stays the caller's. Fails for a
    // null parameter, a file that does not exist or cannot be opened, or an
    // exhausted allocation; the job is then reset.
    bool prepare(void* param) override;
    void process() override;

    // Whether the file read began with the "MEMO" tag.
    bool isMemo() const { return memoFound.load(); }

private:
    void reset();
    void parse();

    std::unique_ptr<juce::FileInputStream> input;
    std::atomic<bool> memoFound { false };
    int bufferSize = 1024;
    std::vector<uint8_t> buffer;

    JUCE_DECLARE_NON_COPYABLE(MemoFileReader)
};
