#pragma once
#include <juce_core/juce_core.h>

// Marks a file hidden. False when the file does not exist; true at once when
// it is already hidden (a leading dot in its name); otherwise whether the
// platform could mark it.
bool setFileHidden(const juce::File& file);

// Whether the path names a regular file, links followed. Readers of outside
// files ask this before opening: a named pipe, a device or a socket in its
// place would block the open or never end.
bool isRegularFile(const juce::File& file);

// Stores the operating system's major and minor version into whichever
// pointer is not null. False when both are null.
bool getWindowsVersionNumbers(unsigned int* major, unsigned int* minor);

// (major << 8) | (minor & 0xff), -1 when the query fails. Callers compare it
// with 0x501 (greater: later than XP) and with 0x400 to 0x4FF (the 9x line).
int getWindowsVersion();
