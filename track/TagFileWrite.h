#pragma once
// Low-level file writing shared by the tag writers: complete writes that go
// on after short writes and interruptions, and putting a finished temporary
// copy in place of the original file.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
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

// Writes all size bytes at the file's current position; false on an error
// or when nothing more can be written.
bool writeAll(int fd, const void* data, size_t size);

// Copies the bytes [from, to) of source to the current position of out; to
// = -1 copies up to the end of source. A source that ends before to is a
// failure.
bool copyRange(int source, int out, int64_t from, int64_t to);

// A new temporary file beside target, hidden and named after it ("." + the
// file name + a unique suffix); its path goes to temporary. -1 when none
// can be made.
int makeTemporaryBeside(const juce::File& target, std::string& temporary);

// Finishes the temporary file out that was filled to replace path: when ok,
// gives it the permission bits of originalMode (if not null), flushes it to
// disk, closes it and renames it over path; out is closed in every case and
// the temporary file removed when any step failed. Returns whether path now
// holds the new contents.
bool replaceWithTemporary(int out, bool ok, const mode_t* originalMode, const std::string& temporary,
                          const std::string& path);
} // namespace tagfile
