#pragma once
// Low-level file writing shared by the tag writers: complete writes that go
// on after short writes and interruptions, and putting a finished temporary
// copy in place of the original file.
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tagfile
{
// Writes all size bytes at the file's current position; false on an error
// or when nothing more can be written.
bool writeAll(int fd, const void* data, size_t size);

// Writes all size bytes at position without moving the file position.
bool writeAllAt(int fd, const void* data, size_t size, off_t position);

// Finishes the temporary file out that was filled to replace path: when ok,
// gives it the permission bits of originalMode (if not null), flushes it to
// disk, closes it and renames it over path; out is closed in every case and
// the temporary file removed when any step failed. Returns whether path now
// holds the new contents.
bool replaceWithTemporary(int out, bool ok, const mode_t* originalMode, const std::string& temporary,
                          const std::string& path);
} // namespace tagfile
