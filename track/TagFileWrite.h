#pragma once
// Low-level file writing shared by the tag writers: complete writes that go
// on after short writes and interruptions, the temporary copy that replaces
// a file, and the whole replace (rewrite) built from them.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tagfile
{
// The file a tag writer must change when it is handed file: the path with
// every symbolic link resolved, along the whole chain (a link to a link to
// the audio file gives the audio file) and in the folders above it. A
// writer that replaces the file by renaming a temporary copy over it must
// rename over this path, never over a link, or the link would become a
// regular file and the audio file would keep its old tag. A path that does
// not resolve (it or a link on the way does not exist, a loop) comes back
// unchanged, so the writer fails on it as it would on the original path.
// Every tag writer that replaces files should use this one function.
juce::File resolvedTarget(const juce::File& file);

// The file that a symbolic link whose chain ends at a missing file names,
// so that a writer creating that file creates it there (as opening the link
// for writing would) and the link stays a link; a missing path that is no
// link comes back as itself. An empty File when the path is an existing file
// or folder, the chain loops, a link cannot be read, or the folder of the
// missing file does not exist.
juce::File missingFileOfLink(const juce::File& link);

// Writes all size bytes at the file's current position; false on an error
// or when nothing more can be written.
bool writeAll(int fd, const void* data, size_t size);

// Copies the bytes [from, to) of source to the current position of out; to
// = -1 copies up to the end of source. A source that ends before to is a
// failure.
bool copyRange(int source, int out, int64_t from, int64_t to);

// A new, hidden temporary file in folder for a tag writer to fill and rename
// over a file there: ".ordane-tag-" and six random characters, the same
// length whatever file it replaces, so that a track whose name is as long as
// a name can be still gets one. Opened for reading and writing and closed on
// exec; its path goes to temporary. -1 when none can be made (no such folder,
// one that may not be written, a full disk).
int makeTemporaryIn(const juce::File& folder, std::string& temporary);

// Gives the temporary file out the owner, group and permission bits of
// original, the file it is to replace. Only the superuser may give it
// another owner; anyone else still keeps the group when it is one of
// theirs. When neither can be kept the file stays the writer's, as any file
// the writer makes, and the write goes on. The permission bits are set
// after, since a change of owner clears the set-user-ID and set-group-ID
// bits. False when they could not be set.
bool keepOwnershipAndMode(int out, const struct stat& original);

// How rewrite() treats the file it replaces, beyond what every writer needs.
struct RewriteOptions
{
    // A file that does not exist is created (the fill gets no source)
    // instead of refused.
    bool createMissing = false;
    // A further check of the existing file before anything is made; a file
    // it refuses is left as it is.
    std::function<bool(const struct stat&)> accept;
    // Where the temporary file goes when none can be made beside the file;
    // asked only then.
    std::function<juce::File()> fallbackFolder;
};

// Fills the temporary file out from source, the file being replaced, opened
// for reading (-1 when it is being created). False on any failure.
using RewriteFill = std::function<bool(int source, int out)>;

// Replaces file with new contents through a temporary copy: follows its
// symbolic links to the file they name (the links stay links; a file that is
// created is created where a link to it points), refuses anything but an
// existing regular file that may be written (see options) and one that is
// no longer that file when it is opened or when the copy is complete, makes
// the temporary file beside it (or in the fallback folder), has fill write
// it and puts it in place with replaceWithTemporary, keeping the file's
// permission bits and, as far as the writer may, its owner and group.
// Returns whether the file now holds the new contents; when not, it is as it
// was and no temporary file is left.
bool rewrite(const juce::File& file, const RewriteFill& fill, const RewriteOptions& options = {});

// Finishes the temporary file out that was filled to replace path: when ok,
// flushes it to disk, closes it and renames it over path, unless path is no
// longer the file original (if not null) describes (the same file, of the
// same length); out is closed
// in every case and the temporary file removed when any step failed. Returns
// whether path now holds the new contents.
bool replaceWithTemporary(int out, bool ok, const struct stat* original, const std::string& temporary,
                          const std::string& path);
} // namespace tagfile
