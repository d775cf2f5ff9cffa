#pragma once
// What the fuzz targets of the tag writers share: a scratch folder for the
// files of a run, the check that stops the run on a failed property, the
// check of the fields a write was and was not asked to change, and the quiet
// standard output. Each target includes it once.
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace tagfuzz
{
// The file being checked, for the report of a failed check.
inline const char* currentFile = "";

inline void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, currentFile,
                     *currentFile != 0 ? ": " : "", what);
        std::abort();
    }
}

// One folder per process (parallel fuzzing jobs each have their own), made
// on first use and removed at exit. TMPDIR, when set, names the folder it
// goes in (a memory file system makes the writers' flushes cheap).
inline const juce::File& folder(const char* prefix)
{
    struct Folder
    {
        explicit Folder(const char* prefix)
        {
            juce::File base = juce::File::getSpecialLocation(juce::File::tempDirectory);
            if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && juce::File(tmp).isDirectory())
                base = juce::File(tmp);
            // The process id keeps jobs that start together out of each
            // other's folders.
            dir = base.getNonexistentChildFile(juce::String(prefix) + juce::String(::getpid()) + "-", "", false);
            dir.createDirectory();
        }
        ~Folder() { dir.deleteRecursively(); }
        juce::File dir;
    };
    static const Folder folder(prefix);
    return folder.dir;
}

// The flagged fields read back as written, the others as before; the key
// and the label only where the format keeps them.
inline void checkFields(const TrackTagInfo& before, const TrackTagInfo& after, const TrackTagInfo& record,
                        const TagChangeFlags& flags, bool keyAndLabel)
{
    using namespace TagChangeIndex;
    const std::pair<int, juce::String TrackTagInfo::*> fields[] = {
        { title, &TrackTagInfo::title },     { artist, &TrackTagInfo::artist },
        { album, &TrackTagInfo::album },     { genre, &TrackTagInfo::genre },
        { year, &TrackTagInfo::year },       { bpm, &TrackTagInfo::bpm },
        { comment, &TrackTagInfo::comment }, { trackNumber, &TrackTagInfo::trackNumber },
        { key, &TrackTagInfo::key },         { label, &TrackTagInfo::label },
    };
    for (const auto& [index, member] : fields)
    {
        if (!keyAndLabel && (index == key || index == label))
            continue;
        const juce::String& expected = flags[index] != 0 ? record.*member : before.*member;
        if (after.*member != expected)
        {
            std::fprintf(stderr, "field %d (%s): expected \"%s\", read \"%s\"\n", index,
                         flags[index] != 0 ? "written" : "not written", expected.substring(0, 40).toRawUTF8(),
                         (after.*member).substring(0, 40).toRawUTF8());
            check(false, "a field does not read back as it should");
        }
    }
    check(after.picture == (flags[picture] != 0 ? record.picture : before.picture),
          "the picture does not read back as it should");
}
} // namespace tagfuzz

// The tag manager and the readers report what they read on standard output:
// every target of the tag writers sends it to /dev/null, so that the run
// shows libFuzzer's own output only.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}
